#pragma once

#include <QAbstractListModel>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <QVector>

#include "sharee.h"

namespace VYC {

class AccountState;

// The recipients that match the text typed into the sharing page's search
// field, asked of the server after each pause in typing, without those that
// already have a share on the item, and ending with an entry that offers a
// search on the global lookup server. Created by QML, one per search field;
// the account state is borrowed. GUI thread only.
class ShareeModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(VYC::AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(bool shareItemIsFolder READ shareItemIsFolder WRITE setShareItemIsFolder NOTIFY shareItemIsFolderChanged)
    Q_PROPERTY(QString searchString READ searchString WRITE setSearchString NOTIFY searchStringChanged)
    Q_PROPERTY(bool fetchOngoing READ fetchOngoing NOTIFY fetchOngoingChanged)
    Q_PROPERTY(LookupMode lookupMode READ lookupMode WRITE setLookupMode NOTIFY lookupModeChanged)
    Q_PROPERTY(QVariantList shareeBlocklist READ shareeBlocklist WRITE setShareeBlocklist NOTIFY shareeBlocklistChanged)

public:
    enum class LookupMode {
        LocalSearch = 0,
        GlobalSearch = 1,
    };
    Q_ENUM(LookupMode)

    enum Roles {
        ShareeRole = Qt::UserRole + 1,
        AutoCompleterStringMatchRole,
        TypeRole,
        IconRole,
    };
    Q_ENUM(Roles)

    // The pause in typing after which the server is asked.
    static constexpr int searchDelayMs = 500;
    // Recipients asked for per search; only the first page is read.
    static constexpr int pageSize = 50;

    explicit ShareeModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    AccountState *accountState() const { return _accountState; }
    bool shareItemIsFolder() const { return _shareItemIsFolder; }
    QString searchString() const { return _searchString; }
    bool fetchOngoing() const { return _fetchOngoing; }
    LookupMode lookupMode() const { return _lookupMode; }
    QVariantList shareeBlocklist() const;

signals:
    void accountStateChanged();
    void shareItemIsFolderChanged();
    void searchStringChanged();
    void fetchOngoingChanged();
    void lookupModeChanged();
    void shareeBlocklistChanged();
    void shareesReady();
    void displayErrorMessage(int code, const QString &message);

public slots:
    void setAccountState(VYC::AccountState *accountState);
    void setShareItemIsFolder(bool shareItemIsFolder);
    void setSearchString(const QString &searchString);
    void setLookupMode(VYC::ShareeModel::LookupMode lookupMode);
    void setShareeBlocklist(const QVariantList &shareeBlocklist);
    void searchGlobally();
    void fetch();

private slots:
    void shareesFetched(const QJsonDocument &reply);
    void insertSearchGloballyItem(const QVector<VYC::ShareePtr> &newShareesFetched);
    void filterSharees();
    void slotDarkModeChanged();

private:
    ShareePtr parseSharee(const QJsonObject &data) const;
    bool isBlocked(const ShareePtr &sharee) const;
    void setFetchOngoing(bool ongoing);
    void resetRows();
    // A reply or error of an earlier request: it must not change the rows.
    bool finishRequest(quint64 generation);

    QTimer _searchDelay;
    // The page that set it may outlive the account.
    QPointer<AccountState> _accountState;
    QString _searchString;
    bool _shareItemIsFolder = false;
    bool _fetchOngoing = false;
    LookupMode _lookupMode = LookupMode::LocalSearch;
    QVector<ShareePtr> _sharees;
    QVector<ShareePtr> _shareeBlocklist;
    ShareePtr _searchGloballyItem;
    // Each search string and each request gets a new generation; only the
    // answer to the latest request may fill the rows.
    quint64 _generation = 0;
    int _requestsInFlight = 0;
};

}
