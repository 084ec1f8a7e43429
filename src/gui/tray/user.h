#pragma once

#include <QColor>
#include <QImage>
#include <QMimeDatabase>
#include <QSet>
#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QVariantList>

#include <chrono>
#include <functional>

#include "accountstate.h"
#include "activity.h"
#include "progressdispatcher.h"
#include "trayfolderinfo.h"

class QNetworkReply;

namespace VYC {

class ActivityListModel;
class Folder;
class UnifiedSearchResultsListModel;

// The tray window's view of one account: what its header and account rows
// show, its group folders, and the timer that keeps the server's
// notifications fresh while push notifications do not. GUI thread only.
class User : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString name READ name NOTIFY nameChanged)
    Q_PROPERTY(QString server READ server CONSTANT)
    Q_PROPERTY(QColor headerColor READ headerColor NOTIFY headerColorChanged)
    Q_PROPERTY(QColor headerTextColor READ headerTextColor NOTIFY headerTextColorChanged)
    Q_PROPERTY(QColor accentColor READ accentColor NOTIFY accentColorChanged)
    Q_PROPERTY(bool serverHasUserStatus READ serverHasUserStatus CONSTANT)
    Q_PROPERTY(QUrl statusIcon READ statusIcon NOTIFY statusChanged)
    Q_PROPERTY(QString statusEmoji READ statusEmoji NOTIFY statusChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusChanged)
    Q_PROPERTY(bool desktopNotificationsAllowed READ isDesktopNotificationsAllowed NOTIFY desktopNotificationsAllowedChanged)
    Q_PROPERTY(bool hasLocalFolder READ hasLocalFolder NOTIFY hasLocalFolderChanged)
    Q_PROPERTY(bool serverHasParlo READ serverHasParlo NOTIFY serverHasParloChanged)
    Q_PROPERTY(QString avatar READ avatarUrl NOTIFY avatarChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY accountStateChanged)
    Q_PROPERTY(QVariantList groupFolders READ groupFolders NOTIFY groupFoldersChanged)
    Q_PROPERTY(VYC::UnifiedSearchResultsListModel *unifiedSearchResultsListModel READ getUnifiedSearchResultsListModel CONSTANT)

public:
    User(AccountStatePtr account, bool isCurrent = false, QObject *parent = nullptr);

    AccountStatePtr accountState() const { return _account; }
    AccountPtr account() const { return _account ? _account->account() : AccountPtr(); }

    bool isCurrentUser() const { return _isCurrentUser; }
    void setCurrentUser(bool isCurrent) { _isCurrentUser = isCurrent; }

    QString name() const;
    QString server(bool shortened = true) const;
    QColor headerColor() const;
    QColor headerTextColor() const;
    QColor accentColor() const;
    bool serverHasUserStatus() const;
    QUrl statusIcon() const;
    QString statusEmoji() const;
    QString statusMessage() const;
    bool isDesktopNotificationsAllowed() const;
    bool hasLocalFolder() const { return getFolder() != nullptr; }
    bool serverHasParlo() const;
    QImage avatar() const;
    QString avatarUrl() const;
    bool isConnected() const;
    QVariantList groupFolders() const { return _trayFolderInfos; }
    UnifiedSearchResultsListModel *getUnifiedSearchResultsListModel() const { return _unifiedSearchListModel; }
    ActivityListModel *getActivityModel() const { return _activityModel; }

    // The account's first synchronised folder in alias order; null without one.
    Folder *getFolder() const;
    void openFolderLocallyOrInBrowser(const QString &fullRemotePath);

    bool isNotificationTimerActive() const { return _notificationCheckTimer.isActive(); }
    std::chrono::milliseconds notificationTimerInterval() const { return std::chrono::milliseconds(_notificationCheckTimer.interval()); }
    // Whether the tray window is open, asked by the refresh rules; tests set it.
    static void setTrayOpenProbe(std::function<bool()> probe);

    // Whether a desktop pop-up for this id may show now.
    bool canShowNotification(qint64 id);
    void processCompletedSyncItem(const Folder *folder, const SyncFileItemPtr &item);
    int runningNotificationRequests() const { return _notificationRequestsRunning; }
    bool isNotificationFetchRunning() const { return _isNotificationFetchRunning; }
    bool isExpiredActivitiesTimerActive() const { return _expiredActivitiesCheckTimer.isActive(); }
    // The clock of the rows' expiry and of the pop-ups' memory, in
    // milliseconds since the epoch; tests set it.
    static void setClockForTests(std::function<qint64()> clock);
    // Lifetime of the error rows of addErrorToGui, and the expiry check's interval.
    static constexpr qint64 errorRowLifetimeMs = 600000;
    static constexpr int expiredActivitiesCheckIntervalMs = 60000;
    static constexpr int syncFileRowsIntervalMs = 500;

signals:
    void nameChanged();
    void hasLocalFolderChanged();
    void serverHasParloChanged();
    void avatarChanged();
    void accountStateChanged();
    void statusChanged();
    void desktopNotificationsAllowedChanged();
    void headerColorChanged();
    void headerTextColorChanged();
    void accentColorChanged();
    void groupFoldersChanged();
    // The activity row's reply to a chat message; emitted by the row's
    // reply field and answered by slotSendReplyMessage.
    void sendReplyMessage(int activityIndex, const QString &conversationToken, const QString &message, const QString &replyTo);

public slots:
    // The account's activity rows, desktop pop-ups and calls.
    void slotItemCompleted(const QString &folder, const VYC::SyncFileItemPtr &item);
    void slotProgressInfo(const QString &folder, const VYC::ProgressInfo &progress);
    void slotAddError(const QString &folderAlias, const QString &message, VYC::ErrorCategory category);
    void slotAddErrorToGui(const QString &folderAlias, VYC::SyncFileItem::Status status, const QString &errorMessage,
        const QString &subject, VYC::ErrorCategory category);
    void slotNotificationRequestFinished(int statusCode);
    void slotNotifyNetworkError(QNetworkReply *reply);
    void slotEndNotificationRequest(int replyCode);
    void slotNotifyServerFinished(const QString &reply, int replyCode);
    void slotSendNotificationRequest(const QString &accountName, const QString &link, const QByteArray &verb, int row);
    void slotBuildNotificationDisplay(const VYC::ActivityList &list);
    void slotNotificationFetchFinished();
    void slotBuildIncomingCallDialogs(const VYC::ActivityList &list);
    // Posts a reply to a chat message; the row then shows the text the
    // server stored.
    void slotSendReplyMessage(int activityIndex, const QString &conversationToken, const QString &message, const QString &replyTo);

    void slotRefreshNotifications();
    void slotRefreshActivitiesInitial();
    void slotRefreshActivities();
    void slotRefresh();
    void slotRefreshUserStatus();
    void slotRefreshImmediately();
    void setNotificationRefreshInterval(std::chrono::milliseconds interval);
    void slotRebuildNavigationAppList();
    // Runs the account's first folder next, ahead of the queue.
    void forceSyncNow() const;
    void slotAccountCapabilitiesChangedRefreshGroupFolders();
    void slotFetchGroupFolders();

private slots:
    void slotPushNotificationsReady();
    void slotDisconnectPushNotifications();
    void slotReceivedPushNotification(VYC::Account *account);
    void slotReceivedPushActivity(VYC::Account *account);
    void slotGroupFoldersFetched(QNetworkReply *reply);
    void slotCheckExpiredActivities();
    void checkNotifiedNotifications();
    void showDesktopNotification(const QString &title, const QString &message, qint64 notificationId);
    void showDesktopNotification(const VYC::Activity &activity);
    void showDesktopNotification(const VYC::ActivityList &activityList);
    void showDesktopParloNotification(const VYC::Activity &activity);

private:
    bool checkPushNotificationsAreReady();
    void connectPushNotifications();
    bool trayIsOpen() const;
    Activity completedItemRow(const Folder *folder, const SyncFileItemPtr &item, qint64 completedMsecs) const;
    Activity syncFileRow(const Folder *folder, const SyncFileItemPtr &item, qint64 completedMsecs);
    void addSyncFileRow(const Folder *folder, const SyncFileItemPtr &item, qint64 completedMsecs);
    void flushSyncFileRows();

    AccountStatePtr _account;
    bool _isCurrentUser = false;
    ActivityListModel *_activityModel = nullptr;
    QSet<qint32> _notifiedNotifications;
    qint64 _lastGuiLogMsecs = -1; // when the last desktop pop-up showed
    // Files with invalid names are found again at every run: each name pops
    // up once while the program runs (folder alias, "/", path), and each
    // has its row.
    QSet<QString> _invalidNamesPoppedUp;
    qint64 _lastInvalidNamePopUpMsecs = -1;
    static constexpr qint64 invalidNameBurstMs = 5000;
    // Records the name; true when it is news worth a pop-up of its own.
    bool isNewInvalidName(const QString &name);
    QTimer _expiredActivitiesCheckTimer;
    // Rows of synchronised files go to the list at most every
    // syncFileRowsIntervalMs: the first at once, those that follow within
    // the interval together at its end.
    struct PendingSyncFileRow {
        QString folderAlias;
        SyncFileItemPtr item;
        qint64 completedMsecs = 0;
    };
    QList<PendingSyncFileRow> _pendingSyncFileRows;
    QTimer _syncFileRowsTimer;
    int _notificationRequestsRunning = 0;
    int _lastChatNotificationsReceivedCount = 0;
    bool _isNotificationFetchRunning = false;
    FileTypeLookup _fileTypes;
    QVariantList _trayFolderInfos;
    QTimer _notificationCheckTimer;
    qint64 _lastCheckMsecs = -1; // the last notification check; -1 before the first
    QMetaObject::Connection _pushDisabledConnection;
    QMetaObject::Connection _pushNotificationsConnection;
    UnifiedSearchResultsListModel *_unifiedSearchListModel = nullptr;
    QMetaObject::Connection _pushActivitiesConnection;
};

} // namespace VYC
