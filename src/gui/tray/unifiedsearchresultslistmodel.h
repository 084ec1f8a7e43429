/*
 * Declares the list model behind the tray's search. The view sets searchTerm, reads the rows
 * through the roles, and follows a search through properties that each have a notify signal.
 * Server answers come in through the two slots that take a JSON document and a status code, and
 * end up in the private provider and result containers. A search counts as running while a job
 * connection is held, so the connections map is bookkeeping and visible state at once.
 */
#pragma once

#include <QAbstractListModel>
#include <QJsonDocument>
#include <QMap>
#include <QMetaObject>
#include <QTimer>
#include <QVector>

#include "unifiedsearchresult.h"

namespace VYC {

class AccountState;

// The results of the tray's server search for one account: the server's
// search providers, asked once, then one search per provider after the user
// stops typing, with paging per provider. Owned by the account's User; GUI
// thread only.
class UnifiedSearchResultsListModel : public QAbstractListModel
{
    Q_OBJECT

    Q_PROPERTY(bool isSearchInProgress READ isSearchInProgress NOTIFY isSearchInProgressChanged)
    Q_PROPERTY(QString currentFetchMoreInProgressProviderId READ currentFetchMoreInProgressProviderId NOTIFY
            currentFetchMoreInProgressProviderIdChanged)
    Q_PROPERTY(QString errorString READ errorString NOTIFY errorStringChanged)
    Q_PROPERTY(QString searchTerm READ searchTerm WRITE setSearchTerm NOTIFY searchTermChanged)
    Q_PROPERTY(bool waitingForSearchTermEditEnd READ waitingForSearchTermEditEnd NOTIFY waitingForSearchTermEditEndChanged)

public:
    // Roles start one above Qt::UserRole, so they can't collide with Qt's own, such as
    // Qt::DisplayRole. The values run on in this order, from ProviderNameRole at Qt::UserRole + 1
    // to TypeAsStringRole at Qt::UserRole + 14.
    enum DataRole {
        ProviderNameRole = Qt::UserRole + 1,
        ProviderIdRole,
        DarkImagePlaceholderRole,
        LightImagePlaceholderRole,
        DarkIconsRole,
        LightIconsRole,
        DarkIconsIsThumbnailRole,
        LightIconsIsThumbnailRole,
        TitleRole,
        SublineRole,
        ResourceUrlRole,
        RoundedRole,
        TypeRole,
        TypeAsStringRole,
    };

    explicit UnifiedSearchResultsListModel(AccountState *accountState, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Derived from the connections map, not stored as a flag, so the two can't disagree. Code that
    // adds the first connection or removes the last must emit isSearchInProgressChanged itself, or
    // bindings keep the old value.
    bool isSearchInProgress() const { return !_searchJobConnections.isEmpty(); }
    QString currentFetchMoreInProgressProviderId() const { return _currentFetchMoreInProgressProviderId; }
    QString errorString() const { return _errorString; }
    QString searchTerm() const { return _searchTerm; }
    bool waitingForSearchTermEditEnd() const { return _waitingForSearchTermEditEnd; }

    Q_INVOKABLE void resultClicked(const QString &providerId, const QUrl &resourceUrl) const;
    Q_INVOKABLE void fetchMoreTriggerClicked(const QString &providerId);

    // (icon sources, whether they are a thumbnail) for a result.
    static QPair<QString, bool> iconsFromThumbnailAndFallbackIcon(const QString &thumbnailUrl,
        const QString &fallbackIcon, const QUrl &serverUrl, bool darkMode);
    // The pause after the last keystroke before searching; tests shorten it.
    static void setTypingPauseForTests(int milliseconds);

signals:
    void currentFetchMoreInProgressProviderIdChanged();
    void isSearchInProgressChanged();
    void errorStringChanged();
    void searchTermChanged();
    void waitingForSearchTermEditEndChanged();

public slots:
    void setSearchTerm(const QString &term);

private slots:
    void slotSearchTermEditingFinished();
    void slotFetchProvidersFinished(const QJsonDocument &json, int statusCode);
    void slotSearchForProviderFinished(const QJsonDocument &json, int statusCode);

private:
    void startSearch();
    void startSearchForProvider(const QString &providerId, qint32 cursor = -1);
    void parseResultsForProvider(const QJsonObject &data, const QString &providerId, bool fetchedMore);
    // Takes the results by value and so has a list of its own to change; appendResultsToProvider
    // reads the caller's.
    void appendResults(QVector<UnifiedSearchResult> results, const UnifiedSearchProvider &provider);
    void appendResultsToProvider(const QVector<UnifiedSearchResult> &results, const UnifiedSearchProvider &provider);
    void removeFetchMoreTrigger(const QString &providerId);
    void disconnectAndClearSearchJobs();
    void clearCurrentFetchMoreInProgressProviderId();
    void appendError(const QString &error);
    QUrl serverUrl() const;
    // `icons` (sources for the tray's image provider) named as asked for as
    // this model's account.
    QString asThisAccount(const QString &icons) const;

    QMap<QString, UnifiedSearchProvider> _providers;
    QVector<UnifiedSearchResult> _results;
    QString _searchTerm;
    QString _errorString;
    bool _waitingForSearchTermEditEnd = false;
    QString _currentFetchMoreInProgressProviderId;
    QMap<QString, QMetaObject::Connection> _searchJobConnections;
    // Held by value, so a pending timeout ends with the model.
    QTimer _unifiedSearchTextEditingFinishedTimer;
    // A plain pointer, which doesn't keep the account state alive. User hands over its own state
    // and makes itself the model's parent.
    AccountState *_accountState = nullptr;
};

} // namespace VYC
