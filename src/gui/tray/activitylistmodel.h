#pragma once

#include <QAbstractListModel>
#include <QJsonDocument>
#include <QPointer>
#include <QSet>

#include <functional>

#include "activity.h"

namespace VYC {

class AccountState;
class CaseClashFilenameDialog;
class ConflictDialog;
class InvalidFilenameDialog;

// One account's activity list for the tray window: server activities
// fetched page by page, server notifications, sync results, file rows and
// errors, in one flat list of rows that are only appended and removed one at
// a time (display order comes from SortedActivityListModel). Owned by the
// account's User (or by QML); the per-file activity list derives from it and
// replaces startFetchJob. GUI thread only.
class ActivityListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(quint32 maxActionButtons READ maxActionButtons CONSTANT)
    Q_PROPERTY(VYC::AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(bool hasSyncConflicts READ hasSyncConflicts NOTIFY hasSyncConflictsChanged)
    Q_PROPERTY(VYC::ActivityList allConflicts READ allConflicts NOTIFY allConflictsChanged)

public:
    enum DataRole {
        DarkIconRole = Qt::UserRole + 1,
        LightIconRole,
        AccountRole,
        ObjectTypeRole,
        ObjectIdRole,
        ObjectNameRole,
        ActionsLinksRole,
        ActionsLinksContextMenuRole,
        ActionsLinksForActionButtonsRole,
        ActionTextRole,
        ActionTextColorRole,
        ActionRole,
        MessageRole,
        DisplayPathRole,
        PathRole,
        OpenablePathRole,
        DisplayLocationRole,
        LinkRole,
        PointInTimeRole,
        AccountConnectedRole,
        DisplayActions,
        ShowFileDetailsRole,
        ShareableRole,
        DismissableRole,
        IsCurrentUserFileActivityRole,
        ThumbnailRole,
        ParloNotificationConversationTokenRole,
        ParloNotificationMessageIdRole,
        ParloNotificationMessageSentRole,
        ParloNotificationUserAvatarRole,
        ActivityIndexRole,
        ActivityRole,
        // The row's chat reply: its field is open and the text typed into
        // it (both writable from QML), a reply is being sent, the server's
        // refusal of the last one.
        ParloReplyFieldOpenRole,
        ParloReplySendingRole,
        ParloReplyRefusalRole,
        ParloReplyDraftRole,
    };
    Q_ENUM(DataRole)

    enum class ErrorType {
        SyncError,
        NetworkError,
    };
    Q_ENUM(ErrorType)

    explicit ActivityListModel(QObject *parent = nullptr);
    explicit ActivityListModel(AccountState *accountState, QObject *parent = nullptr);
    ~ActivityListModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    void fetchMore(const QModelIndex &parent) override;
    bool canFetchMore(const QModelIndex &parent) const override;
    QHash<int, QByteArray> roleNames() const override;
    // Only the open state of a row's reply field and its text are set by
    // views.
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;

    static constexpr quint32 maxActionButtonsCount = 3;
    // The newest rows of synchronised files kept per account; older ones
    // leave the list as newer arrive, so a sync of many files costs a
    // fixed amount of memory. The server's activity app keeps the history.
    static constexpr int maxSyncFileRows = 100;
    // Ignored files listed at most, one row each.
    static constexpr int maxIgnoredFileRows = 100;
    quint32 maxActionButtons() const { return maxActionButtonsCount; }
    AccountState *accountState() const { return _accountState; }
    bool hasSyncConflicts() const { return _hasSyncConflicts; }
    ActivityList allConflicts() const;

    void triggerCaseClashAction(Activity activity);

    const ActivityList &activityList() const { return _finalList; }
    // The activity ActivityRole gives for a row (a default one for a row
    // whose account is gone), without the copies a QVariant makes: the
    // sorted view compares rows far more often than it shows them.
    const Activity &rowActivity(int row) const;
    const ActivityList &errorsList() const { return _errorActivities; }
    const ActivityList &serverActivities() const { return _serverActivities; }
    bool isCurrentlyFetching() const { return _currentlyFetching; }
    bool isDoneFetching() const { return _doneFetching; }
    qint64 currentItem() const { return _currentItem; }

    // The clock the rows' ages are told by, in milliseconds since the
    // epoch; tests set it (the account's User reads the same clock).
    static void setClockForTests(std::function<qint64()> clock);
    static qint64 currentMSecsSinceEpoch();

    // The local path of a row (file rows and server activities about a file
    // of a synchronised folder), empty when the file is not a plain file
    // inside one of the account's folders.
    QString localPathOf(const Activity &activity) const;

signals:
    void accountStateChanged();
    void hasSyncConflictsChanged();
    void allConflictsChanged();
    void activityJobStatusCode(int statusCode);
    void sendNotificationRequest(const QString &accountName, const QString &link, const QByteArray &verb, int row);

public slots:
    void addNotificationToActivityList(const VYC::Activity &activity);
    void addErrorToActivityList(const VYC::Activity &activity, VYC::ActivityListModel::ErrorType type);
    void addIgnoredFileToList(const VYC::Activity &newActivity);
    void addSyncFileItemToActivityList(const VYC::Activity &activity);
    // Rows of many synchronised files at once, oldest first: one insertion
    // for the lot, so a view lays itself out once rather than per file.
    void addSyncFileItemsToActivityList(const VYC::ActivityList &activities);
    void removeActivityFromActivityList(int row);
    void removeActivityFromActivityList(const VYC::Activity &activity);
    void checkAndRemoveSeenActivities(const VYC::ActivityList &newActivities);
    void setAccountState(VYC::AccountState *state);
    void setReplyMessageSent(int activityIndex, const QString &message);
    // The same for the row of that activity (equal kind, id and account),
    // wherever it stands now; nothing when it has left the list.
    void setReplyMessageSent(const VYC::Activity &activity, const QString &message);
    // A reply from that row is on its way: its field hides, the last
    // refusal goes.
    void setReplySending(int activityIndex);
    // The server did not take the reply from the row of that activity: the
    // field shows again, text kept, with the reason.
    void setReplyRefused(const VYC::Activity &activity, const QString &reason);
    // Tells views that every row's age ("dateTime") is due again; the list
    // view calls it once a minute while its window is shown.
    void refreshAges();
    void setCurrentItem(qint64 currentItem);

    void slotRefreshActivity();
    void slotRefreshActivityInitial();
    void slotRemoveAccount();

    void slotTriggerDefaultAction(int activityIndex);
    void slotTriggerAction(int activityIndex, int actionIndex);
    void slotTriggerDismiss(int activityIndex);

protected slots:
    void setDisplayActions(bool value);
    void setFinalList(const VYC::ActivityList &finalList);
    virtual void startFetchJob();
    void activitiesReceived(const QJsonDocument &json, int statusCode);
    void setAndRefreshCurrentlyFetching(bool value);
    void setDoneFetching(bool value);
    void setHideOldActivities(bool value);

private slots:
    void addEntriesToActivityList(const VYC::ActivityList &activityList);
    void relabelNetworkErrorRows();

private:
    // The subject of a network error row, for the account's state now.
    QString networkErrorSubject() const;
    void followAccountState();
    void addNewActivities(const ActivityList &activities);
    void insertOrRemoveDummyFetchingActivity();
    void appendMoreActivitiesAvailableEntry();
    void updateHasSyncConflicts();
    void removeRowAt(int row);
    void removeRowsAt(int first, int count);
    void dropOldestSyncFileRows();
    void showConflictDialog(const Activity &activity);
    void showInvalidFilenameDialog(const Activity &activity);
    QString displayPathOf(const Activity &activity) const;
    AccountState *rowAccountState(const Activity &activity) const;
    QStringList candidatePaths(const Activity &activity, const QString &path) const;
    int replyRowOf(const Activity &activity) const;
    void replyRowChanged(int row);

    ActivityList _finalList;
    ActivityList _serverActivities;
    ActivityList _ignoredFileActivities;
    ActivityList _errorActivities;
    Activity _fetchingPlaceholder;
    QSet<qint64> _presentedActivityIds;
    int _syncFileRowCount = 0; // rows of synchronised files in _finalList

    bool _displayActions = true;
    qint64 _currentItem = 0;
    int _activityCountLimit = 100;
    int _activityAgeLimitDays = 30;
    bool _showMoreActivitiesRow = false;

    QPointer<ConflictDialog> _conflictDialog;
    QPointer<InvalidFilenameDialog> _invalidFilenameDialog;
    QPointer<CaseClashFilenameDialog> _caseClashDialog;

    AccountState *_accountState = nullptr;
    bool _currentlyFetching = false;
    bool _doneFetching = false;
    bool _hideOldActivities = true;
    bool _hasSyncConflicts = false;
};

} // namespace VYC

Q_DECLARE_METATYPE(VYC::ActivityListModel::ErrorType)
