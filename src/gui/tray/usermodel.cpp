#include "usermodel.h"

#include <QDesktopServices>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QNetworkReply>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>
#include <QUrlQuery>

#include <algorithm>

#include "account.h"
#include "accountapp.h"
#include "accountmanager.h"
#include "capabilities.h"
#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "guiutility.h"
#include "networkjobs.h"
#include "pushnotifications.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "userstatusconnector.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcActivity, "skarvelin.gui.activity", QtInfoMsg)

namespace {
// Between two notification checks without push notifications.
constexpr qint64 minimumCheckIntervalMs = 15000;
const QString parloAppId = QStringLiteral("parvex");

std::function<bool()> &trayOpenProbe()
{
    static std::function<bool()> probe;
    return probe;
}

std::function<bool(const QString &)> &confirmRemovalAnswer()
{
    static std::function<bool(const QString &)> answer;
    return answer;
}
} // namespace

// ---- User ------------------------------------------------------------------

User::User(AccountStatePtr account, bool isCurrent, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _isCurrentUser(isCurrent)
{
    connect(&_notificationCheckTimer, &QTimer::timeout, this, &User::slotRefresh);

    AccountState *state = _account.data();
    connect(state, &AccountState::stateChanged, state, [this] {
        if (_account && _account->connectionStatus() == ConnectionValidator::Connected)
            slotRefreshImmediately();
    }, Qt::DirectConnection);
    connect(state, &AccountState::stateChanged, this, &User::accountStateChanged);
    connect(state, &AccountState::hasFetchedNavigationApps, this, &User::slotRebuildNavigationAppList);

    const AccountPtr acc = account->account();
    connect(acc.data(), &Account::accountChangedDisplayName, this, &User::nameChanged);
    if (auto *folderMan = FolderMan::instance())
        connect(folderMan, &FolderMan::folderListChanged, this, &User::hasLocalFolderChanged);
    connect(acc.data(), &Account::accountChangedAvatar, this, &User::avatarChanged);
    connect(acc.data(), &Account::userStatusChanged, this, &User::statusChanged);
    connect(state, &AccountState::desktopNotificationsAllowedChanged, this, &User::desktopNotificationsAllowedChanged);

    connect(acc.data(), &Account::capabilitiesChanged, this, &User::headerColorChanged);
    connect(acc.data(), &Account::capabilitiesChanged, this, &User::headerTextColorChanged);
    connect(acc.data(), &Account::capabilitiesChanged, this, &User::accentColorChanged);
    connect(acc.data(), &Account::capabilitiesChanged, this, &User::slotAccountCapabilitiesChangedRefreshGroupFolders);
}

void User::setTrayOpenProbe(std::function<bool()> probe)
{
    trayOpenProbe() = std::move(probe);
}

bool User::trayIsOpen() const
{
    return trayOpenProbe() ? trayOpenProbe()() : false;
}

QString User::name() const
{
    return account() ? account()->prettyName() : QString();
}

QString User::server(bool shortened) const
{
    if (!account())
        return QString();
    QString url = account()->url().toString();
    if (shortened) {
        url.remove(QStringLiteral("https://"));
        url.remove(QStringLiteral("http://"));
    }
    return url;
}

QColor User::headerColor() const
{
    return account() ? account()->headerColor() : QColor();
}

QColor User::headerTextColor() const
{
    return account() ? account()->headerTextColor() : QColor();
}

QColor User::accentColor() const
{
    return account() ? account()->accentColor() : QColor();
}

bool User::serverHasUserStatus() const
{
    return account() && account()->capabilities().userStatus();
}

QUrl User::statusIcon() const
{
    const auto connector = account() ? account()->userStatusConnector() : nullptr;
    return connector ? connector->userStatus().stateIcon() : QUrl();
}

QString User::statusEmoji() const
{
    const auto connector = account() ? account()->userStatusConnector() : nullptr;
    return connector ? connector->userStatus().icon() : QString();
}

QString User::statusMessage() const
{
    const auto connector = account() ? account()->userStatusConnector() : nullptr;
    return connector ? connector->userStatus().message() : QString();
}

bool User::isDesktopNotificationsAllowed() const
{
    return _account && _account->isDesktopNotificationsAllowed();
}

bool User::serverHasParlo() const
{
    return _account && _account->findApp(parloAppId);
}

QImage User::avatar() const
{
    const QImage image = account() ? account()->avatar() : QImage();
    return image.isNull() ? image : AvatarJob::makeCircularAvatar(image);
}

QString User::avatarUrl() const
{
    if (avatar().isNull())
        return QString();
    return QStringLiteral("image://avatars/") + account()->id();
}

bool User::isConnected() const
{
    return _account && _account->connectionStatus() == ConnectionValidator::Connected;
}

Folder *User::getFolder() const
{
    auto *folderMan = FolderMan::instance();
    if (!folderMan)
        return nullptr;
    for (Folder *folder : folderMan->map()) {
        if (folder->accountState() == _account.data())
            return folder;
    }
    return nullptr;
}

bool User::checkPushNotificationsAreReady()
{
    const AccountPtr acc = account();
    if (!acc)
        return false;
    const auto types = acc->capabilities().availablePushNotifications();
    PushNotifications *push = acc->pushNotifications();
    if (types.testFlag(PushNotificationType::Activities) && types.testFlag(PushNotificationType::Notifications) && push
        && push->isReady()) {
        connectPushNotifications();
        return true;
    }
    connect(acc.data(), &Account::pushNotificationsReady, this, &User::slotPushNotificationsReady, Qt::UniqueConnection);
    return false;
}

void User::connectPushNotifications()
{
    const AccountPtr acc = account();
    if (!_pushDisabledConnection)
        _pushDisabledConnection = connect(acc.data(), &Account::pushNotificationsDisabled, this, &User::slotDisconnectPushNotifications);
    if (!_pushNotificationsConnection && acc->pushNotifications()) {
        _pushNotificationsConnection =
            connect(acc->pushNotifications(), &PushNotifications::notificationsChanged, this, &User::slotReceivedPushNotification);
    }
}

void User::slotPushNotificationsReady()
{
    qCInfo(lcActivity) << "Push notifications are ready";
    if (_notificationCheckTimer.isActive())
        _notificationCheckTimer.stop();
    connectPushNotifications();
}

void User::slotDisconnectPushNotifications()
{
    disconnect(_pushDisabledConnection);
    disconnect(_pushNotificationsConnection);
    _pushDisabledConnection = {};
    _pushNotificationsConnection = {};
    setNotificationRefreshInterval(ConfigFile().notificationRefreshInterval());
}

void User::setNotificationRefreshInterval(std::chrono::milliseconds interval)
{
    if (checkPushNotificationsAreReady())
        return;
    qCDebug(lcActivity) << "Starting Notification refresh timer with " << interval.count() / 1000 << " sec interval";
    _notificationCheckTimer.start(static_cast<int>(interval.count()));
}

void User::slotReceivedPushNotification(Account *account)
{
    if (account && this->account() && account->id() == this->account()->id())
        slotRefreshNotifications();
}

void User::slotRefreshUserStatus()
{
    if (_account && _account->isConnected()) {
        if (const auto connector = account()->userStatusConnector())
            connector->fetchUserStatus();
    }
}

void User::slotRefresh()
{
    slotRefreshUserStatus();
    if (checkPushNotificationsAreReady()) {
        // Push tells of new notifications; the activity list of an open
        // window is refreshed by its own model.
        _lastCheck.invalidate();
        return;
    }
    if (!_lastCheck.isValid() || _lastCheck.elapsed() >= minimumCheckIntervalMs) {
        if (_account && _account->isConnected()) {
            slotRefreshNotifications();
            _lastCheck.start();
        }
    } else {
        qCDebug(lcActivity) << "Do not check as last check is only secs ago: " << _lastCheck.elapsed() / 1000;
    }
}

void User::slotRefreshImmediately()
{
    slotRefreshNotifications();
}

void User::slotRefreshNotifications()
{
    // The server's notifications are fetched by the notification handler of
    // the activity list; until it is part of the program nothing is fetched.
    qCDebug(lcActivity) << "Notification check for" << name();
}

void User::slotRebuildNavigationAppList()
{
    emit serverHasParloChanged();
    UserAppsModel::instance()->buildAppList();
}

void User::slotAccountCapabilitiesChangedRefreshGroupFolders()
{
    const AccountPtr acc = account();
    if (acc && acc->capabilities().groupFoldersAvailable()) {
        slotFetchGroupFolders();
        return;
    }
    if (!_trayFolderInfos.isEmpty()) {
        _trayFolderInfos.clear();
        emit groupFoldersChanged();
    }
}

void User::slotFetchGroupFolders()
{
    const AccountPtr acc = account();
    if (!acc)
        return;
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    query.addQueryItem(QStringLiteral("applicable"), QStringLiteral("1"));
    QNetworkRequest request;
    request.setRawHeader("OCS-APIREQUEST", "true");
    auto *job = acc->sendRequest("GET", Utility::concatUrlPath(acc->url(), QStringLiteral("/index.php/apps/groupfolders/folders"), query), request);
    connect(job, &SimpleNetworkJob::finishedSignal, this, &User::slotGroupFoldersFetched);
}

void User::slotGroupFoldersFetched(QNetworkReply *reply)
{
    if (!reply) {
        qCWarning(lcActivity) << "Group folders fetch error";
        return;
    }
    const QVariantList old = _trayFolderInfos;
    _trayFolderInfos.clear();
    const QByteArray body = reply->readAll();

    if (reply->error() != QNetworkReply::NoError) {
        if (old.size() != _trayFolderInfos.size())
            emit groupFoldersChanged();
        qCWarning(lcActivity) << "Group folders fetch error" << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()
                              << body.left(1024);
        return;
    }
    QJsonParseError error;
    const auto json = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        qCWarning(lcActivity) << "Group folders JSON parse error" << error.error << error.errorString();
        if (old.size() != _trayFolderInfos.size())
            emit groupFoldersChanged();
        return;
    }

    QList<TrayFolderInfo> entries;
    const auto data = json.toVariant().toMap().value(QStringLiteral("ocs")).toMap().value(QStringLiteral("data")).toMap();
    for (const auto &value : data) {
        const QString mountPoint = value.toMap().value(QStringLiteral("mount_point")).toString();
        const QStringList parts = mountPoint.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (parts.isEmpty())
            continue;
        entries.append(TrayFolderInfo(parts.last(), parts.mid(0, parts.size() - 1).join(QLatin1Char('/')), mountPoint,
            TrayFolderInfo::GroupFolder));
    }
    std::sort(entries.begin(), entries.end(), [](const TrayFolderInfo &a, const TrayFolderInfo &b) { return a._fullPath < b._fullPath; });

    if (!entries.isEmpty()) {
        if (Folder *folder = getFolder()) {
            QStringList parts = folder->path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
            if (!parts.isEmpty())
                parts.removeLast();
            const QString parent = parts.isEmpty() ? QStringLiteral("/") : parts.join(QLatin1Char('/'));
            entries.prepend(TrayFolderInfo(folder->shortGuiLocalPath(), parent, folder->path(), TrayFolderInfo::Folder));
        }
    }
    for (const auto &entry : qAsConst(entries))
        _trayFolderInfos.append(QVariant::fromValue(entry));

    bool changed = old.size() != _trayFolderInfos.size();
    for (int i = 0; !changed && i < old.size(); ++i) {
        const auto a = old.at(i).value<TrayFolderInfo>();
        const auto b = _trayFolderInfos.at(i).value<TrayFolderInfo>();
        changed = a._fullPath != b._fullPath || a.folderType() != b.folderType();
    }
    if (changed)
        emit groupFoldersChanged();
}

void User::openFolderLocallyOrInBrowser(const QString &fullRemotePath)
{
    Folder *folder = getFolder();
    if (!folder)
        return;
    // Only a path inside the folder's remote path can be a local file.
    QString relative;
    bool inside = false;
    if (folder->remotePath() == QLatin1String("/")) {
        relative = fullRemotePath;
        inside = true;
    } else {
        const QString base = folder->remotePathTrailingSlash();
        QString withSlash = fullRemotePath.startsWith(QLatin1Char('/')) ? fullRemotePath : QLatin1Char('/') + fullRemotePath;
        if (withSlash.startsWith(base)) {
            relative = withSlash.mid(base.size());
            inside = true;
        }
    }
    if (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    const bool traversal = relative.split(QLatin1Char('/')).contains(QStringLiteral(".."));

    SyncJournalFileRecord record;
    if (inside && !traversal && !relative.isEmpty() && folder->journalDb()->getFileRecord(relative, &record) && record.isValid()) {
        qCInfo(lcActivity) << "Opening locally a folder" << fullRemotePath;
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder->path() + QString::fromUtf8(record._path)));
        return;
    }

    QUrl url = Utility::concatUrlPath(account()->url(), QStringLiteral("/index.php/apps/files/"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("dir"), fullRemotePath);
    url.setQuery(query);
    if (!url.scheme().startsWith(QLatin1String("http")))
        url.setScheme(QStringLiteral("https"));
    qCInfo(lcActivity) << "Opening in browser a folder" << fullRemotePath;
    Utility::openBrowser(url);
}

// ---- UserModel -------------------------------------------------------------

UserModel *UserModel::instance()
{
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

void UserModel::buildUserList()
{
    for (const auto &state : AccountManager::instance()->accounts())
        addUser(state, false);
    if (_init && !_users.isEmpty()) {
        _users.first()->setCurrentUser(true);
        _init = false;
    }
}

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
    auto *u = new User(user, isCurrent);
    // The user's row at the time of the change: removing an account moves
    // the rows after it up.
    auto changed = [this, u](QVector<int> roles) {
        const int at = _users.indexOf(u);
        if (at >= 0)
            emit dataChanged(index(at, 0), index(at, 0), roles);
    };
    connect(u, &User::avatarChanged, this, [changed] { changed({ AvatarRole }); });
    connect(u, &User::statusChanged, this, [changed] { changed({ StatusIconRole, StatusEmojiRole, StatusMessageRole }); });
    connect(u, &User::desktopNotificationsAllowedChanged, this, [changed] { changed({ DesktopNotificationsAllowedRole }); });
    connect(u, &User::accountStateChanged, this, [changed] { changed({ IsConnectedRole }); });
    _users.append(u);
    if (isCurrent || _currentUserId < 0)
        setCurrentUserId(_users.size() - 1);
    endInsertRows();
    u->setNotificationRefreshInterval(ConfigFile().notificationRefreshInterval());
    emit currentUserChanged();
}

User *UserModel::currentUser() const
{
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
        emit currentUserChanged();
    }
}

int UserModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : _users.size();
}

QVariant UserModel::data(const QModelIndex &index, int role) const
{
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
    state->account()->resetRejectedCertificates();
    state->signIn();
}

void UserModel::logout(int id)
{
    if (validRow(id))
        _users.at(id)->accountState()->signOut();
}

void UserModel::removeAccount(int id)
{
    if (!validRow(id))
        return;
    const QString name = _users.at(id)->name();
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
    _users.removeAt(id);
    endRemoveRows();

    if (_users.size() > 1) {
        if (id < _currentUserId)
            setCurrentUserId(_currentUserId - 1);
        else if (id == _currentUserId)
            setCurrentUserId(std::min(id, int(_users.size()) - 1));
    } else if (_users.size() == 1) {
        setCurrentUserId(0);
    } else {
        setCurrentUserId(-1);
    }
}

// ---- UserAppsModel -----------------------------------------------------------

UserAppsModel *UserAppsModel::instance()
{
    static auto *model = new UserAppsModel;
    return model;
}

void UserAppsModel::buildAppList()
{
    if (rowCount() > 0) {
        beginRemoveRows(QModelIndex(), 0, rowCount() - 1);
        _apps.clear();
        endRemoveRows();
    }
    User *u = UserModel::instance()->currentUser();
    if (!u)
        return;
    const auto apps = u->accountState()->appList();
    if (apps.isEmpty())
        return;
    AccountApp *parlo = u->accountState()->findApp(parloAppId);
    for (AccountApp *app : apps) {
        if (parlo && app->id() == parlo->id())
            continue;
        beginInsertRows(QModelIndex(), rowCount(), rowCount());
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
    case IconUrlRole:
        return app->iconUrl().toString();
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

QImage ImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    Q_UNUSED(size);
    Q_UNUSED(requestedSize);
    if (id == QLatin1String("fallbackWhite") || id == QLatin1String("fallbackBlack")) {
        const QString file = id == QLatin1String("fallbackWhite") ? QStringLiteral(":/client/theme/white/user.svg")
                                                                  : QStringLiteral(":/client/theme/black/user.svg");
        QImage image(128, 128, QImage::Format_ARGB32);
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
        if (u->account() && u->account()->id() == QString::number(accountId))
            return u->avatar();
    }
    return {};
}

} // namespace VYC
