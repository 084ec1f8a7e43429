#include "user.h"

#include <QDesktopServices>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QUrlQuery>

#include "account.h"
#include "capabilities.h"
#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "guiutility.h"
#include "networkjobs.h"
#include "pushnotifications.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "unifiedsearchresultslistmodel.h"
#include "usermodel.h"
#include "userstatusconnector.h"
#include "utility.h"

namespace VYC {

Q_DECLARE_LOGGING_CATEGORY(lcActivity)

namespace {
// Between two notification checks without push notifications.
constexpr qint64 minimumCheckIntervalMs = 15000;
const QString parloAppId = QStringLiteral("parvex");

std::function<bool()> &trayOpenProbe()
{
    static std::function<bool()> probe;
    return probe;
}
} // namespace

User::User(AccountStatePtr account, bool isCurrent, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _isCurrentUser(isCurrent)
    , _unifiedSearchListModel(new UnifiedSearchResultsListModel(account.data(), this))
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

void User::forceSyncNow() const
{
    auto *folderMan = FolderMan::instance();
    Folder *folder = getFolder();
    if (folderMan && folder)
        folderMan->forceSyncForFolder(folder);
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

} // namespace VYC
