/*
 * Keeps one User per account in a flat list model for the tray window, remembers which row is
 * current, and forwards actions on the current account or on a given row to the User or its
 * account state. Rows come from the AccountManager, at first use and at each accountAdded signal,
 * and go through removeAccount. The current account is held twice, as a row number and as a flag
 * on the User, and setCurrentUserId brings the two together. The apps model reads the current user
 * when it is rebuilt and keeps that account's id for icon requests. The image provider finds a
 * user's avatar by account id.
 */
#include "usermodel.h"

#include <QDesktopServices>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>

#include <algorithm>

#include "account.h"
#include "accountapp.h"
#include "accountmanager.h"
#include "configfile.h"
#include "folder.h"
#include "guiutility.h"
#include "tray/svgimageprovider.h"
#include "userstatusconnector.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcActivity, "skarvelin.gui.activity", QtInfoMsg)

namespace {
// The id by which the chat app is looked up, both to open it and to leave it out of the apps list.
const QString parloAppId = QStringLiteral("parvex");

// Holds the replacement for the removal question. It is empty until a test sets it, and while it
// is empty removeAccount shows its message box.
std::function<bool(const QString &)> &confirmRemovalAnswer()
{
    static std::function<bool(const QString &)> answer;
    return answer;
}
} // namespace

// ---- UserModel -------------------------------------------------------------

UserModel *UserModel::instance()
{
    // The list is filled once, by the first caller. Later accounts arrive through accountAdded,
    // which scans all accounts again rather than passing on the new one.
    static UserModel *model = [] {
        auto *m = new UserModel;
        if (!AccountManager::instance()->accounts().isEmpty())
            m->buildUserList();
        connect(AccountManager::instance(), &AccountManager::accountAdded, m, &UserModel::buildUserList);
        return m;
    }();
    return model;
}

UserModel::UserModel()
    : QAbstractListModel(nullptr)
{
}

void UserModel::setConfirmRemovalForTests(std::function<bool(const QString &)> answer)
{
    confirmRemovalAnswer() = std::move(answer);
}

// Can run repeatedly, because addUser skips accounts that already have a row. Only the first run
// that finds a user flags row 0 as current; later runs leave the choice as it is.
void UserModel::buildUserList()
{
    for (const auto &state : AccountManager::instance()->accounts())
        addUser(state, false);
    if (_init && !_users.isEmpty()) {
        _users.first()->setCurrentUser(true);
        _init = false;
    }
}

// Null states, states without an account and accounts already listed are ignored. Duplicates are
// recognised by the account pointer, whereas findUserIdForAccount compares ids.
void UserModel::addUser(AccountStatePtr user, bool isCurrent)
{
    if (!user || !user->account())
        return;
    for (User *existing : qAsConst(_users)) {
        if (existing->account() == user->account())
            return;
    }
    const int row = _users.size();
    beginInsertRows(QModelIndex(), row, row);
    // The User gets no parent, so the list is its owner until removeAccount takes it out and
    // deletes it.
    auto *u = new User(user, isCurrent);
    // The user's row at the time of the change: removing an account moves
    // the rows after it up.
    auto changed = [this, u](QVector<int> roles) {
        const int at = _users.indexOf(u);
        // A removed User lives on until its deferred deletion. A signal from it in that time finds
        // no row and is dropped.
        if (at >= 0)
            emit dataChanged(index(at, 0), index(at, 0), roles);
    };
    connect(u, &User::avatarChanged, this, [changed] { changed({ AvatarRole }); });
    connect(u, &User::statusChanged, this, [changed] { changed({ StatusIconRole, StatusEmojiRole, StatusMessageRole }); });
    connect(u, &User::desktopNotificationsAllowedChanged, this, [changed] { changed({ DesktopNotificationsAllowedRole }); });
    connect(u, &User::accountStateChanged, this, [changed] { changed({ IsConnectedRole }); });
    _users.append(u);
    // With no current user (-1) the new one becomes current even when isCurrent is false. This
    // must follow the append, since setCurrentUserId ignores ids beyond the end of the list.
    if (isCurrent || _currentUserId < 0)
        setCurrentUserId(_users.size() - 1);
    endInsertRows();
    u->setNotificationRefreshInterval(ConfigFile().notificationRefreshInterval());
    emit currentUserChanged();
}

User *UserModel::currentUser() const
{
    // The row check gives null for -1, and also while removeAccount has taken out the last row but
    // not yet chosen a new current one.
    return validRow(_currentUserId) ? _users.at(_currentUserId) : nullptr;
}

int UserModel::findUserIdForAccount(AccountState *account) const
{
    if (!account || !account->account())
        return -1;
    for (int i = 0; i < _users.size(); ++i) {
        if (_users.at(i)->account() && _users.at(i)->account()->id() == account->account()->id())
            return i;
    }
    return -1;
}

// A negative id means no current user and leaves the users' flags alone; an id past the end is
// ignored. Otherwise the flag moves first and then the number, so that receivers of
// currentUserChanged see both in agreement.
void UserModel::setCurrentUserId(int id)
{
    if (id < 0) {
        if (id != _currentUserId) {
            _currentUserId = id;
            emit currentUserChanged();
        }
        return;
    }
    if (id >= _users.size())
        return;
    bool flagChanged = false;
    if (!_users.at(id)->isCurrentUser()) {
        for (User *u : qAsConst(_users))
            u->setCurrentUser(false);
        _users.at(id)->setCurrentUser(true);
        flagChanged = true;
    }
    if (id != _currentUserId) {
        _currentUserId = id;
        emit currentUserChanged();
    } else if (flagChanged) {
        // The same number can stand for another user: with three accounts and row 1 current,
        // removing row 1 moves the third account to row 1. The id stays 1, but the flag had to be
        // set, so the change is still announced.
        emit currentUserChanged();
    }
}

int UserModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : _users.size();
}

QVariant UserModel::data(const QModelIndex &index, int role) const
{
    // An invalid index has row -1 and is turned away here too.
    if (!validRow(index.row()))
        return {};
    const User *u = _users.at(index.row());
    switch (role) {
    case NameRole:
        return u->name();
    case ServerRole:
        return u->server();
    case ServerHasUserStatusRole:
        return u->serverHasUserStatus();
    case StatusIconRole:
        return u->statusIcon();
    case StatusEmojiRole:
        return u->statusEmoji();
    case StatusMessageRole:
        return u->statusMessage();
    case DesktopNotificationsAllowedRole:
        return u->isDesktopNotificationsAllowed();
    case AvatarRole:
        return u->avatarUrl();
    case IsCurrentUserRole:
        return u->isCurrentUser();
    case IsConnectedRole:
        return u->isConnected();
    case IdRole:
        // This is the row number, the id that login, logout and removeAccount take, and not the
        // account's own id. It changes when an earlier account is removed.
        return index.row();
    default:
        return {};
    }
}

QHash<int, QByteArray> UserModel::roleNames() const
{
    return {
        { NameRole, "name" },
        { ServerRole, "server" },
        { ServerHasUserStatusRole, "serverHasUserStatus" },
        { StatusIconRole, "statusIcon" },
        { StatusEmojiRole, "statusEmoji" },
        { StatusMessageRole, "statusMessage" },
        { DesktopNotificationsAllowedRole, "desktopNotificationsAllowed" },
        { AvatarRole, "avatar" },
        { IsCurrentUserRole, "isCurrentUser" },
        { IsConnectedRole, "isConnected" },
        { IdRole, "id" },
    };
}

QString UserModel::currentUserServer() const
{
    return currentUser() ? currentUser()->server() : QString();
}

bool UserModel::isUserConnected(int id) const
{
    return validRow(id) && _users.at(id)->isConnected();
}

std::shared_ptr<UserStatusConnector> UserModel::userStatusConnector(int id) const
{
    return validRow(id) && _users.at(id)->account() ? _users.at(id)->account()->userStatusConnector() : nullptr;
}

void UserModel::fetchCurrentActivityModel()
{
    if (User *u = currentUser())
        u->slotRefresh();
}

void UserModel::openCurrentAccountLocalFolder()
{
    User *u = currentUser();
    Folder *folder = u ? u->getFolder() : nullptr;
    if (folder)
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder->path()));
}

void UserModel::openCurrentAccountParlo()
{
    User *u = currentUser();
    if (!u)
        return;
    if (AccountApp *app = u->accountState()->findApp(parloAppId))
        Utility::openBrowser(app->url());
    else
        qCWarning(lcActivity) << "The Parlo app is not enabled on" << u->server();
}

void UserModel::openCurrentAccountServer()
{
    User *u = currentUser();
    if (!u)
        return;
    QString url = u->server(false);
    // Without a scheme QUrl would read a bare host name as a relative path, so https is put in
    // front.
    if (!url.startsWith(QLatin1String("http://")) && !url.startsWith(QLatin1String("https://")))
        url = QStringLiteral("https://") + url;
    QDesktopServices::openUrl(QUrl(url));
}

void UserModel::openCurrentAccountFolderFromTrayInfo(const QString &fullRemotePath)
{
    if (User *u = currentUser())
        u->openFolderLocallyOrInBrowser(fullRemotePath);
}

void UserModel::login(int id)
{
    if (!validRow(id))
        return;
    const auto state = _users.at(id)->accountState();
    // Done before signIn, so that the attempt starts without the earlier rejections.
    state->account()->resetRejectedCertificates();
    state->signIn();
}

void UserModel::logout(int id)
{
    if (validRow(id))
        _users.at(id)->accountState()->signOut();
}

// Asks first, then deletes the account, saves the account list, takes out the row and picks a new
// current user. A refusal leaves everything unchanged.
void UserModel::removeAccount(int id)
{
    if (!validRow(id))
        return;
    // Accounts of one user name on several servers differ only by server:
    // named as the account menu shows them.
    const User *user = _users.at(id);
    // The two-argument arg fills both places in one pass, so a user name containing %2 is not
    // itself replaced.
    const QString name = tr("%1 on %2").arg(user->name(), user->server());
    bool confirmed = false;
    if (confirmRemovalAnswer()) {
        confirmed = confirmRemovalAnswer()(name);
    } else {
        QMessageBox box(QMessageBox::Question, tr("Confirm Account Removal"),
            tr("<p>Do you really want to remove the connection to the account <i>%1</i>?</p>"
               "<p><b>Note:</b> This will <b>not</b> delete any files.</p>")
                .arg(name.toHtmlEscaped()),
            QMessageBox::NoButton);
        QPushButton *yes = box.addButton(tr("Remove connection"), QMessageBox::YesRole);
        box.addButton(tr("Cancel"), QMessageBox::NoRole);
        box.exec();
        // Anything but the remove button counts as a refusal, closing the box included.
        confirmed = box.clickedButton() == yes;
    }
    if (!confirmed)
        return;

    // The app password is revoked while the credentials still hold it; the
    // sign-out afterwards only stops the account's connection checks.
    const AccountStatePtr state = _users.at(id)->accountState();
    AccountManager::instance()->deleteAccount(state.data());
    state->signOut();
    AccountManager::instance()->save();

    beginRemoveRows(QModelIndex(), id, id);
    User *removed = _users.takeAt(id);
    endRemoveRows();

    // The row is already gone here, so sizes and rows are the new ones. If row 0 goes while row 2
    // is current, the number drops to 1 and the user stays the same. If the current row goes, its
    // successor takes over, or the new last row when there is none: of three rows with 2 current,
    // removing 2 selects 1.
    if (_users.size() > 1) {
        if (id < _currentUserId)
            setCurrentUserId(_currentUserId - 1);
        else if (id == _currentUserId)
            setCurrentUserId(std::min(id, int(_users.size()) - 1));
    } else if (_users.size() == 1) {
        setCurrentUserId(0);
    } else {
        // Back to -1, which lets addUser make the next account current.
        setCurrentUserId(-1);
    }
    // Its timers would go on asking for an account that is gone. Deleted
    // once the window, told of the new current user above, lets go of it.
    removed->deleteLater();
}

// ---- UserAppsModel -----------------------------------------------------------

UserAppsModel *UserAppsModel::instance()
{
    // Starts empty and does not follow the current user by itself; buildAppList has to be called
    // to fill or refresh it.
    static auto *model = new UserAppsModel;
    return model;
}

void UserAppsModel::buildAppList()
{
    // beginRemoveRows needs a last row that is not before the first, so an empty list skips this
    // step. The old rows go even if there is no user or app to replace them.
    if (rowCount() > 0) {
        beginRemoveRows(QModelIndex(), 0, rowCount() - 1);
        _apps.clear();
        endRemoveRows();
    }
    User *u = UserModel::instance()->currentUser();
    if (!u)
        return;
    _accountId = u->account() ? u->account()->id() : QString();
    const auto apps = u->accountState()->appList();
    if (apps.isEmpty())
        return;
    AccountApp *parlo = u->accountState()->findApp(parloAppId);
    for (AccountApp *app : apps) {
        if (parlo && app->id() == parlo->id())
            continue;
        beginInsertRows(QModelIndex(), rowCount(), rowCount());
        // The pointer itself is stored and data() reads through it, so the app must stay alive
        // until the next rebuild.
        _apps.append(app);
        endInsertRows();
    }
}

int UserAppsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : _apps.size();
}

QVariant UserAppsModel::data(const QModelIndex &index, int role) const
{
    if (index.row() < 0 || index.row() >= _apps.size())
        return {};
    const AccountApp *app = _apps.at(index.row());
    switch (role) {
    case NameRole:
        return app->name();
    case UrlRole:
        return app->url();
    case IconUrlRole: {
        // Through the tray's image provider, which decodes it in a process
        // of its own: the window's engine never loads a server's picture.
        // Only one on the account's server, with the usual icon should it
        // fail or lie elsewhere.
        if (app->iconUrl().isEmpty())
            return QString();
        const QString icon = TrayImageProvider::serverPictureUrl(
            _accountId, app->iconUrl().toString(QUrl::FullyEncoded), QStringLiteral(":/client/theme/black/more-apps.svg"));
        // The same icon under its other spelling: Qt's file classes take the ":/" path, while QML
        // needs a qrc URL.
        return icon.isEmpty() ? QStringLiteral("qrc:///client/theme/black/more-apps.svg") : icon;
    }
    default:
        return {};
    }
}

QHash<int, QByteArray> UserAppsModel::roleNames() const
{
    return { { NameRole, "appName" }, { UrlRole, "appUrl" }, { IconUrlRole, "appIconUrl" } };
}

void UserAppsModel::openAppUrl(const QUrl &url)
{
    Utility::openBrowser(url);
}

// ---- ImageProvider -----------------------------------------------------------

ImageProvider::ImageProvider()
    : QQuickImageProvider(QQuickImageProvider::Image)
{
}

// Answers the two fallback names first and reads any other id as an account number. Text that is
// not a number, or a number without a user, gives a null image.
QImage ImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    Q_UNUSED(size);
    Q_UNUSED(requestedSize);
    if (id == QLatin1String("fallbackWhite") || id == QLatin1String("fallbackBlack")) {
        const QString file = id == QLatin1String("fallbackWhite") ? QStringLiteral(":/client/theme/white/user.svg")
                                                                  : QStringLiteral(":/client/theme/black/user.svg");
        QImage image(128, 128, QImage::Format_ARGB32);
        // A new QImage has undefined pixels, so it is cleared before the SVG is drawn over it.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        QSvgRenderer renderer(file);
        renderer.render(&painter);
        return image;
    }
    bool ok = false;
    const int accountId = id.toInt(&ok);
    if (!ok)
        return {};
    for (User *u : UserModel::instance()->users()) {
        // Ids are compared as decimal text after parsing, so "07" becomes 7 and matches the
        // account "7".
        if (u->account() && u->account()->id() == QString::number(accountId))
            return u->avatar();
    }
    return {};
}

} // namespace VYC
