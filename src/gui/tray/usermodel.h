#pragma once

#include <QAbstractListModel>
#include <QImage>
#include <QQuickImageProvider>

#include <functional>
#include <memory>

#include "accountstate.h"
#include "user.h"

namespace VYC {

class AccountApp;
class UserStatusConnector;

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
    // The account the apps are of: their icons are asked for as it.
    QString _accountId;
};

// "image://avatars/<account id>" and the two fallback pictures.
class ImageProvider : public QQuickImageProvider
{
public:
    ImageProvider();
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

} // namespace VYC
