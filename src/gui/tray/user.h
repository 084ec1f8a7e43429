#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QVariantList>

#include <chrono>
#include <functional>

#include "accountstate.h"
#include "trayfolderinfo.h"

class QNetworkReply;

namespace VYC {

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

    // The account's first synchronised folder in alias order; null without one.
    Folder *getFolder() const;
    void openFolderLocallyOrInBrowser(const QString &fullRemotePath);

    bool isNotificationTimerActive() const { return _notificationCheckTimer.isActive(); }
    std::chrono::milliseconds notificationTimerInterval() const { return std::chrono::milliseconds(_notificationCheckTimer.interval()); }
    // Whether the tray window is open, asked by the refresh rules; tests set it.
    static void setTrayOpenProbe(std::function<bool()> probe);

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

public slots:
    void slotRefreshNotifications();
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
    void slotGroupFoldersFetched(QNetworkReply *reply);

private:
    bool checkPushNotificationsAreReady();
    void connectPushNotifications();
    bool trayIsOpen() const;

    AccountStatePtr _account;
    bool _isCurrentUser = false;
    QVariantList _trayFolderInfos;
    QTimer _notificationCheckTimer;
    QElapsedTimer _lastCheck;
    QMetaObject::Connection _pushDisabledConnection;
    QMetaObject::Connection _pushNotificationsConnection;
    UnifiedSearchResultsListModel *_unifiedSearchListModel = nullptr;
};

} // namespace VYC
