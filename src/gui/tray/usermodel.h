#pragma once

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QImage>
#include <QMetaObject>
#include <QPointer>
#include <QQuickImageProvider>
#include <QTimer>
#include <QVariantList>

#include <chrono>
#include <memory>

#include "accountstate.h"
#include "trayfolderinfo.h"

class QNetworkReply;

namespace VYC {

class AccountApp;
class Folder;
class UserStatusConnector;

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
};

// The accounts of the tray window's account menu, one User each, and the
// current one. A singleton; also the QML singleton "UserModel".
class UserModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(VYC::User *currentUser READ currentUser NOTIFY currentUserChanged)
    Q_PROPERTY(int currentUserId READ currentUserId WRITE setCurrentUserId NOTIFY currentUserChanged)

public:
    enum UserRoles {
        NameRole = Qt::UserRole + 1,
        ServerRole,
        ServerHasUserStatusRole,
        StatusIconRole,
        StatusEmojiRole,
        StatusMessageRole,
        DesktopNotificationsAllowedRole,
        AvatarRole,
        IsCurrentUserRole,
        IsConnectedRole,
        IdRole
    };

    static UserModel *instance();

    void addUser(AccountStatePtr user, bool isCurrent = false);
    void buildUserList();
    User *currentUser() const;
    int currentUserId() const { return _currentUserId; }
    int findUserIdForAccount(AccountState *account) const;
    const QList<User *> &users() const { return _users; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    Q_INVOKABLE int numUsers() const { return _users.size(); }
    Q_INVOKABLE QString currentUserServer() const;
    Q_INVOKABLE bool isUserConnected(int id) const;
    std::shared_ptr<UserStatusConnector> userStatusConnector(int id) const;

    // The removal question; tests answer it.
    static void setConfirmRemovalForTests(std::function<bool(const QString &accountName)> answer);

signals:
    void addAccount();
    void currentUserChanged();

public slots:
    void fetchCurrentActivityModel();
    void openCurrentAccountLocalFolder();
    void openCurrentAccountParlo();
    void openCurrentAccountServer();
    void openCurrentAccountFolderFromTrayInfo(const QString &fullRemotePath);
    void setCurrentUserId(int id);
    void login(int id);
    void logout(int id);
    void removeAccount(int id);

private:
    UserModel();
    bool validRow(int id) const { return id >= 0 && id < _users.size(); }

    QList<User *> _users;
    int _currentUserId = -1;
    bool _init = true;
};

// The current account's web apps for the tray window's apps menu, without
// the chat app, which has its own button. Also the QML singleton "UserAppsModel".
class UserAppsModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum UserAppsRoles { NameRole = Qt::UserRole + 1, UrlRole, IconUrlRole };

    static UserAppsModel *instance();
    void buildAppList();

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

public slots:
    void openAppUrl(const QUrl &url);

private:
    UserAppsModel() = default;
    QList<AccountApp *> _apps;
};

// "image://avatars/<account id>" and the two fallback pictures.
class ImageProvider : public QQuickImageProvider
{
public:
    ImageProvider();
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

} // namespace VYC
