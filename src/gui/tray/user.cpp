/*
 * Ties one account to what the tray shows of it: activity rows, desktop pop-ups, call windows,
 * status, and group folders. Sync events arrive from the shared ProgressDispatcher and become rows
 * in the activity model, while server notifications arrive by push or, without it, by a timer.
 * Fetched notifications are compared with the ids already shown, then listed, popped up one by one
 * or grouped. Actions on rows go back to the server as jobs, and a counter of running jobs holds
 * off new fetches until they end. Rows leave by answer, expiry or a later sync.
 */
#include "user.h"

#include <algorithm>

#include <QDesktopServices>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QUrlQuery>

#include "account.h"
#include "accountmanager.h"
#include "activitylistmodel.h"
#include "capabilities.h"
#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "filesystembase.h"
#include "guiutility.h"
#include "logger.h"
#include "notificationconfirmjob.h"
#include "notificationhandler.h"
#include "parloreply.h"
#include "networkjobs.h"
#include "pushnotifications.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "systray.h"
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

// A function-local static is built on first use, so the order in which source files initialise
// their globals doesn't matter. The one probe is shared by the users of all accounts.
std::function<bool()> &trayOpenProbe()
{
    static std::function<bool()> probe;
    return probe;
}

// One clock for the rows' expiry, the pop-ups' memory, the minimum between
// checks and the rows' ages.
qint64 nowMsecs()
{
    return ActivityListModel::currentMSecsSinceEpoch();
}

// Without a pop-up for this long, ids shown before may show again.
constexpr qint64 notifiedIdsMemoryMs = 3600000;
// From this many notifications at once, one grouped pop-up.
constexpr int groupedPopUpThreshold = 3;

// The row's button that opens the conflict's resolution.
void appendResolveConflictLink(Activity &activity)
{
    // Call this after _link is set: the button copies its text at this moment and doesn't follow
    // later changes.
    ActivityLink resolve;
    resolve._label = User::tr("Resolve conflict");
    resolve._link = activity._link.toString();
    resolve._verb = "FIX_CONFLICT_LOCALLY";
    resolve._primary = true;
    activity._links.append(resolve);
}

// The id of an error row: the negated hash of what it says.
qint64 errorRowId(const QString &subject, const QString &message)
{
    // The fixed seed 0 gives the same text the same id each time, so a repeated error is
    // recognised as one already popped up. The hash is cut to 32 bits and widened before the minus
    // sign, because negating the smallest 32-bit value would overflow in 32 bits.
    return -static_cast<qint64>(static_cast<qint32>(qHash(subject + message, 0)));
}
} // namespace

User::User(AccountStatePtr account, bool isCurrent, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _isCurrentUser(isCurrent)
    , _activityModel(new ActivityListModel(account.data(), this))
    , _unifiedSearchListModel(new UnifiedSearchResultsListModel(account.data(), this))
{
    // The dispatcher reports for the folders of all accounts, so the slots that make rows from it
    // first check that the folder belongs to this one.
    auto *dispatcher = ProgressDispatcher::instance();
    // A direct connection runs the slot inside the emitter's call, so slotProgressInfo reads the
    // sync engine's discovery state as it is at that step and not after the run has moved on.
    connect(dispatcher, &ProgressDispatcher::progressInfo, this, &User::slotProgressInfo, Qt::DirectConnection);
    connect(dispatcher, &ProgressDispatcher::itemCompleted, this, &User::slotItemCompleted);
    connect(dispatcher, &ProgressDispatcher::syncError, this, &User::slotAddError);
    connect(this, &User::sendReplyMessage, this, &User::slotSendReplyMessage);
    connect(dispatcher, &ProgressDispatcher::addErrorToGui, this, &User::slotAddErrorToGui);

    connect(&_notificationCheckTimer, &QTimer::timeout, this, &User::slotRefresh);
    connect(&_expiredActivitiesCheckTimer, &QTimer::timeout, this, &User::slotCheckExpiredActivities);
    // Only the interval is set here. addSyncFileRow starts the timer with the first row of a
    // burst, and flushSyncFileRows stops it again.
    _syncFileRowsTimer.setInterval(syncFileRowsIntervalMs);
    connect(&_syncFileRowsTimer, &QTimer::timeout, this, &User::flushSyncFileRows);

    AccountState *state = _account.data();
    // A fresh connection refreshes at once instead of waiting for the check timer. Other state
    // changes pass through here without effect, as the status is tested first.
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

    // The colours are read from the account on demand, so bindings have to be told to read them
    // again when new capabilities arrive.
    connect(acc.data(), &Account::capabilitiesChanged, this, &User::headerColorChanged);
    connect(acc.data(), &Account::capabilitiesChanged, this, &User::headerTextColorChanged);
    connect(acc.data(), &Account::capabilitiesChanged, this, &User::accentColorChanged);
    connect(acc.data(), &Account::capabilitiesChanged, this, &User::slotAccountCapabilitiesChangedRefreshGroupFolders);

    // Buttons on rows reach the server by this path: the model emits the link, verb and row, and
    // slotSendNotificationRequest turns them into a job.
    connect(_activityModel, &ActivityListModel::sendNotificationRequest, this, &User::slotSendNotificationRequest);
}

void User::setTrayOpenProbe(std::function<bool()> probe)
{
    trayOpenProbe() = std::move(probe);
}

bool User::trayIsOpen() const
{
    // A probe that is set takes the place of the system tray's answer. Setting an empty function
    // brings the tray's own answer back.
    return trayOpenProbe() ? trayOpenProbe()() : Systray::instance()->isOpen();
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
    // Takes off the scheme for display; a port or path in the address stays.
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
    // The connector may be missing even with an account, so both are tested; without one the icon
    // is an empty QUrl. The emoji and message getters below follow the same pattern.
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
    // A null image goes back as it is, so callers can still tell by isNull() that there is no
    // avatar; avatarUrl relies on this.
    return image.isNull() ? image : AvatarJob::makeCircularAvatar(image);
}

QString User::avatarUrl() const
{
    if (avatar().isNull())
        return QString();
    // The account id is the key under which the image provider is asked for the picture.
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
    // With several folders on this account the first in the map's order wins. Callers get null
    // when there is none and must test for it.
    for (Folder *folder : folderMan->map()) {
        if (folder->accountState() == _account.data())
            return folder;
    }
    return nullptr;
}

// More than a query: when push is ready it also connects its signals, and when it isn't it
// arranges to be told once it is. Ready means that the server offers both activities and
// notifications and that the push object exists and is ready; one of the two kinds alone leaves
// polling in charge.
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
    // Polling comes through here again on each timeout. Without the unique connection, every pass
    // would add another one, and slotPushNotificationsReady would run that many times for one
    // signal.
    connect(acc.data(), &Account::pushNotificationsReady, this, &User::slotPushNotificationsReady, Qt::UniqueConnection);
    return false;
}

// May be called repeatedly: the stored connection handles tell what is already connected, so a
// push message isn't handled twice. It needs an account, which it doesn't test for. The push
// object is tested separately, as it can be absent while the account is there.
void User::connectPushNotifications()
{
    const AccountPtr acc = account();
    if (!_pushDisabledConnection)
        _pushDisabledConnection = connect(acc.data(), &Account::pushNotificationsDisabled, this, &User::slotDisconnectPushNotifications);
    if (!_pushNotificationsConnection && acc->pushNotifications()) {
        _pushNotificationsConnection =
            connect(acc->pushNotifications(), &PushNotifications::notificationsChanged, this, &User::slotReceivedPushNotification);
    }
    if (!_pushActivitiesConnection && acc->pushNotifications()) {
        _pushActivitiesConnection =
            connect(acc->pushNotifications(), &PushNotifications::activitiesChanged, this, &User::slotReceivedPushActivity);
    }
}

void User::slotPushNotificationsReady()
{
    qCInfo(lcActivity) << "Push notifications are ready";
    // Push now brings the news, so the periodic check would only ask the server for the same
    // again.
    if (_notificationCheckTimer.isActive())
        _notificationCheckTimer.stop();
    connectPushNotifications();
}

void User::slotDisconnectPushNotifications()
{
    disconnect(_pushDisabledConnection);
    disconnect(_pushNotificationsConnection);
    disconnect(_pushActivitiesConnection);
    // The handles are emptied because connectPushNotifications takes a set handle for a live
    // connection; left as they were, they could keep push from being connected again.
    _pushDisabledConnection = {};
    _pushNotificationsConnection = {};
    _pushActivitiesConnection = {};
    // Falls back to polling at the configured interval, unless the check inside finds push ready
    // again.
    setNotificationRefreshInterval(ConfigFile().notificationRefreshInterval());
}

void User::setNotificationRefreshInterval(std::chrono::milliseconds interval)
{
    // With push ready no timer is started. The check has connected the push signals by then, so
    // nothing more is needed.
    if (checkPushNotificationsAreReady())
        return;
    qCDebug(lcActivity) << "Starting Notification refresh timer with " << interval.count() / 1000 << " sec interval";
    _notificationCheckTimer.start(static_cast<int>(interval.count()));
}

void User::slotReceivedPushNotification(Account *account)
{
    // Accounts are compared by id, so the test doesn't depend on both sides holding the same
    // object.
    if (account && this->account() && account->id() == this->account()->id())
        slotRefreshNotifications();
}

void User::slotReceivedPushActivity(Account *account)
{
    // Activities are fetched just for an open tray. With the tray closed the message is passed
    // over here, unlike a notification message, which is followed up whether or not the tray is
    // open.
    if (account && this->account() && account->id() == this->account()->id() && _account->isConnected() && trayIsOpen())
        _activityModel->slotRefreshActivity();
}

void User::slotRefreshActivities()
{
    if (_account && _account->isConnected() && trayIsOpen())
        _activityModel->slotRefreshActivity();
}

void User::slotRefreshActivitiesInitial()
{
    // Same conditions as slotRefreshActivities, but through the model's initial refresh, which the
    // periodic check uses.
    if (_account && _account->isConnected() && trayIsOpen())
        _activityModel->slotRefreshActivityInitial();
}

void User::slotRefreshUserStatus()
{
    // The status needs a connection but no open tray, in contrast to the activities.
    if (_account && _account->isConnected()) {
        if (const auto connector = account()->userStatusConnector())
            connector->fetchUserStatus();
    }
}

void User::slotRefresh()
{
    // The user status stands outside the minimum interval below, so it is asked for on each call
    // while connected, with push or without.
    slotRefreshUserStatus();
    if (checkPushNotificationsAreReady()) {
        // Push tells of new notifications; only an empty activity list of
        // an open window is filled here.
        slotRefreshActivitiesInitial();
        // Forgets the last check, so that if push goes away the first poll afterwards runs at once
        // and isn't held back by an old time.
        _lastCheckMsecs = -1;
        return;
    }
    // A clock set back counts as time gone by, or checks would stop until
    // it caught up.
    const qint64 sinceLastCheck = nowMsecs() - _lastCheckMsecs;
    // Example: after a check at 100000 ms, a call at 110000 ms is 10000 ms later and is skipped,
    // while one at 115000 ms reaches the 15000 ms minimum and runs. A negative last check means
    // none is on record.
    if (_lastCheckMsecs < 0 || sinceLastCheck < 0 || sinceLastCheck >= minimumCheckIntervalMs) {
        if (_account && _account->isConnected()) {
            slotRefreshActivitiesInitial();
            slotRefreshNotifications();
            // Stored only when a check was really made. A call while offline leaves the old time,
            // so it doesn't delay the first check after reconnecting.
            _lastCheckMsecs = nowMsecs();
        }
    } else {
        qCDebug(lcActivity) << "Do not check as last check is only secs ago: " << sinceLastCheck / 1000;
    }
}

void User::slotRefreshImmediately()
{
    // Goes past the minimum interval and doesn't store a check time. The guards in
    // slotRefreshNotifications still keep two fetches from running side by side.
    slotRefreshActivities();
    slotRefreshNotifications();
}

void User::slotRefreshNotifications()
{
    // While an answer to a notification is on its way, a fetched list could still contain the one
    // being answered. The counter has to return to exactly zero before fetching goes on, so each
    // started request must be ended once and no more.
    if (_notificationRequestsRunning != 0) {
        qCWarning(lcActivity) << "Notification request counter not zero.";
        return;
    }
    if (_isNotificationFetchRunning) {
        qCDebug(lcActivity) << "Notification fetch is already running.";
        return;
    }
    auto *handler = new ServerNotificationHandler(_account.data());
    connect(handler, &ServerNotificationHandler::newNotificationList, this, &User::slotBuildNotificationDisplay);
    connect(handler, &ServerNotificationHandler::newIncomingCallsList, this, &User::slotBuildIncomingCallDialogs);
    connect(handler, &ServerNotificationHandler::jobFinished, this, &User::slotNotificationFetchFinished);
    // The flag follows whether the handler reports a started fetch. If it reports none, the flag
    // stays down and the next refresh may try again.
    _isNotificationFetchRunning = handler->startFetchNotifications();
}

void User::slotNotificationFetchFinished()
{
    // Lets the next refresh through; until then slotRefreshNotifications turns callers away.
    _isNotificationFetchRunning = false;
}

void User::setClockForTests(std::function<qint64()> clock)
{
    // The model holds the one clock that nowMsecs reads, so replacing it there moves expiry,
    // pop-up memory and check intervals together.
    ActivityListModel::setClockForTests(std::move(clock));
}

void User::checkNotifiedNotifications()
{
    // The age counts from the last recorded pop-up, not per id, and the whole set goes at once.
    // Example: with pop-ups recorded at minute 0 and minute 50, the first id is still known at
    // minute 80, as only 30 of the 60 minutes have passed since the last.
    if (_lastGuiLogMsecs < 0 || nowMsecs() - _lastGuiLogMsecs > notifiedIdsMemoryMs)
        _notifiedNotifications.clear();
}

bool User::canShowNotification(qint64 id)
{
    // Two switches must both be on: the setting of this client and the permission held by the
    // account state.
    if (!ConfigFile().optionalServerNotifications() || !isDesktopNotificationsAllowed())
        return false;
    checkNotifiedNotifications();
    // The set holds 32-bit ids. Lookups and inserts in this class use the same cast; one that left
    // it out could miss an id that is already stored.
    return !_notifiedNotifications.contains(static_cast<qint32>(id));
}

void User::showDesktopNotification(const QString &title, const QString &message, qint64 notificationId)
{
    if (!canShowNotification(notificationId))
        return;
    // Remembered so that the next fetch, which may list the same notification again, doesn't pop
    // it up a second time.
    _notifiedNotifications.insert(static_cast<qint32>(notificationId));
    Logger::instance()->postGuiLog(title, message);
    _lastGuiLogMsecs = nowMsecs();
}

void User::showDesktopNotification(const Activity &activity)
{
    // The account's name is worth showing only when there are several accounts to tell apart; with
    // exactly one the text stays empty.
    const QString message = AccountManager::instance()->accounts().size() == 1 ? QString() : activity._accountName;
    // Only notifications with actions are listed; others just pop up.
    if (!activity._links.isEmpty())
        _activityModel->addNotificationToActivityList(activity);
    if (!canShowNotification(activity._id))
        return;
    _notifiedNotifications.insert(static_cast<qint32>(activity._id));
    Logger::instance()->postGuiLog(activity._subject, message);
    _lastGuiLogMsecs = nowMsecs();
}

void User::showDesktopNotification(const ActivityList &activityList)
{
    // Listed whether or not they pop up, as single notifications are: with
    // pop-ups off three new ones at once would otherwise never be listed.
    for (const auto &activity : activityList)
        _activityModel->addNotificationToActivityList(activity);
    // The count becomes the title, so four new notifications give "4 notifications". The id for
    // the check below is made from that text, as the group has no id of its own.
    const QString subject = QStringLiteral("%1 notifications").arg(activityList.size());
    if (!canShowNotification(-static_cast<qint64>(static_cast<qint32>(qHash(subject, 0)))))
        return;
    const QString message = AccountManager::instance()->accounts().size() < 2 || activityList.isEmpty() ? QString() : activityList.first()._accountName;
    Logger::instance()->postGuiLog(subject, message);
    // The single ids are remembered, so on the next fetch slotBuildNotificationDisplay recognises
    // the members of the group one by one.
    for (const auto &activity : activityList)
        _notifiedNotifications.insert(static_cast<qint32>(activity._id));
}

void User::showDesktopParloNotification(const Activity &activity)
{
    if (!canShowNotification(activity._id)) {
        // Pop-ups are off: a message that can be answered is still listed,
        // as other notifications with actions are.
        if (!activity._parloNotificationData._messageId.isEmpty())
            _activityModel->addNotificationToActivityList(activity);
        return;
    }
    // Without a message id there is nothing to reply to, so it becomes a plain pop-up without a
    // row. The called overload makes its own check and remembers the id, which is why neither is
    // done here.
    if (activity._parloNotificationData._messageId.isEmpty()) {
        showDesktopNotification(activity._subject, activity._message, activity._id);
        return;
    }
    _notifiedNotifications.insert(static_cast<qint32>(activity._id));
    _activityModel->addNotificationToActivityList(activity);
    // The message id and conversation token go along with the account so that a reply from the
    // pop-up can be addressed to the right message.
    Systray::instance()->showParloMessage(activity._subject, activity._message, activity._parloNotificationData._messageId,
        activity._parloNotificationData._conversationToken, _account);
    _lastGuiLogMsecs = nowMsecs();
}

// Sorts a fetched list into what is already known, what is to stay quiet and what is new, then
// picks the form of the pop-up by the number of new ones.
void User::slotBuildNotificationDisplay(const ActivityList &list)
{
    int chatCount = 0;
    for (const auto &activity : list)
        chatCount += activity._objectType == QLatin1String("chat") ? 1 : 0;
    // Fewer chat notifications than last time, say two after three, means that some were dealt
    // with elsewhere, so the model compares its rows with the new list. The count is stored
    // afterwards, as the comparison needs the old one.
    if (chatCount < _lastChatNotificationsReceivedCount)
        _activityModel->checkAndRemoveSeenActivities(list);
    _lastChatNotificationsReceivedCount = chatCount;

    ActivityList toNotify;
    for (const auto &activity : list) {
        if (_notifiedNotifications.contains(static_cast<qint32>(activity._id))) {
            qCInfo(lcActivity) << "Activity already notified, skip";
            // No second pop-up, but its row shows what the server lists
            // under the id now: a server that starts afresh gives its ids
            // out again, and the row's actions go to that id.
            if (_activityModel->activityList().contains(activity))
                _activityModel->addNotificationToActivityList(activity);
            continue;
        }
        if (!activity._shouldNotify) {
            qCDebug(lcActivity) << "Activity should not be notified";
            continue;
        }
        toNotify.append(activity);
    }
    // Two new notifications give two pop-ups, three give one grouped pop-up. Below the limit chat
    // messages take their own path, because they can carry a reply field.
    if (toNotify.size() < groupedPopUpThreshold) {
        for (const auto &activity : qAsConst(toNotify)) {
            if (activity._objectType == QLatin1String("chat"))
                showDesktopParloNotification(activity);
            else
                showDesktopNotification(activity);
        }
    } else {
        showDesktopNotification(toNotify);
    }
}

void User::slotBuildIncomingCallDialogs(const ActivityList &list)
{
    const AccountPtr acc = account();
    const auto connector = acc ? acc->userStatusConnector() : nullptr;
    // Do not disturb silences calls before the settings are read. Without a connector the status
    // is unknown, and calls go on to the next checks.
    if (connector && connector->userStatus().state() == UserStatus::OnlineStatus::DoNotDisturb)
        return;
    const ConfigFile cfg;
    // Calls have a switch of their own in addition to the two that other notifications need.
    if (!cfg.optionalServerNotifications() || !cfg.showCallNotifications() || !isDesktopNotificationsAllowed())
        return;
    ActivityList calls;
    for (const auto &activity : list) {
        if (!activity._shouldNotify) {
            qCDebug(lcActivity) << "Activity should not be notified";
            continue;
        }
        calls.append(activity);
    }
    // Only the newest few ring, the tray host keeps no more windows open:
    // a window for an older one would only be made to be closed again.
    std::stable_sort(calls.begin(), calls.end(), [](const Activity &a, const Activity &b) {
        // Newest first; when two calls have the same time, the higher id counts as the newer,
        // which keeps the order the same from one fetch to the next.
        return a._dateTime != b._dateTime ? a._dateTime > b._dateTime : a._id > b._id;
    });
    if (calls.size() > Systray::maxOpenCallDialogs) {
        qCDebug(lcActivity) << "The server lists" << calls.size() << "calls; the newest" << Systray::maxOpenCallDialogs << "ring";
        // Were the limit 2, calls from 10:00, 10:05 and 10:10 would be cut to 10:10 and 10:05. The
        // loop below runs backwards, so it opens 10:05 first and 10:10 after it.
        calls.erase(calls.begin() + Systray::maxOpenCallDialogs, calls.end());
    }
    // The newest last, on top of the others. The tray host shows each call
    // once.
    for (auto it = calls.crbegin(); it != calls.crend(); ++it)
        Systray::instance()->createCallDialog(*it, _account);
}

void User::slotSendReplyMessage(int activityIndex, const QString &conversationToken, const QString &message, const QString &replyTo)
{
    // The row is known by its activity: rows before it may go while the
    // server answers, and its index with them.
    const ActivityList &rows = _activityModel->activityList();
    // The index comes from the view and may be out of date, so it is checked against the list as
    // it is now.
    if (activityIndex < 0 || activityIndex >= rows.size()) {
        qCWarning(lcActivity) << "Couldn't trigger action on activity at index" << activityIndex << "/ final list size:" << rows.size();
        return;
    }
    // A copy, not a reference: the lambda below keeps it until the server has answered, when the
    // list may look quite different.
    const Activity activity = rows.at(activityIndex);
    // The index can still be used here, since nothing has happened between the check and this
    // call. After the answer the row is looked up by the activity.
    _activityModel->setReplySending(activityIndex);
    auto *reply = new ParloReply(_account.data(), this);
    // The reply reports from its own signal, so it is alive in the handler.
    connect(reply, &ParloReply::replyMessageSent, this, [this, activity, reply](const QString &sent) {
        // An empty text is the sign of failure: the row then gets the reason from the reply
        // object, otherwise the message that was sent.
        if (sent.isEmpty())
            _activityModel->setReplyRefused(activity, reply->refusal());
        else
            _activityModel->setReplyMessageSent(activity, sent);
    });
    reply->sendReplyMessage(conversationToken, message, replyTo);
}

void User::slotSendNotificationRequest(const QString &accountName, const QString &link, const QByteArray &verb, int row)
{
    qCInfo(lcActivity) << "Server Notification Request " << verb << link << "on account" << accountName;
    static const QList<QByteArray> validVerbs = { "GET", "PUT", "POST", "DELETE" };
    if (verb.isEmpty() && row >= 0 && row < _activityModel->activityList().size()) {
        // The retry action of a folder short of server space carries the
        // folder's path and no verb: it runs the folder again.
        const Activity activity = _activityModel->activityList().at(row);
        // If the row isn't a sync result or its folder is gone, control falls through to the verb
        // check, where the empty verb is turned away.
        if (activity._type == Activity::SyncResultType) {
            if (Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(activity._folderAlias) : nullptr) {
                FolderMan::instance()->forceSyncForFolder(folder);
                return;
            }
        }
    }
    // The comparison is exact, so verbs must come in capitals. This stands before the job is made,
    // so a refused verb doesn't touch the request counter.
    if (!validVerbs.contains(verb)) {
        qCWarning(lcActivity) << "Notification Links: Invalid verb:" << verb;
        return;
    }
    const AccountStatePtr state = AccountManager::instance()->account(accountName);
    // The account manager is asked first. If it doesn't know the name, this user's own account is
    // taken, provided its display name matches.
    AccountState *target = state ? state.data() : (account() && account()->displayName() == accountName ? _account.data() : nullptr);
    if (!target || !target->account())
        return;
    auto *job = new NotificationConfirmJob(target->account());
    job->setLinkAndVerb(QUrl(link), verb);
    // What the answer removes is the activity, not whatever stands at its
    // row by then: earlier rows may be dismissed or expire meanwhile.
    if (row >= 0 && row < _activityModel->activityList().size())
        job->setProperty("activity", QVariant::fromValue(_activityModel->activityList().at(row)));
    // Both outcomes are connected before the job starts, so neither signal can be missed.
    connect(job, &AbstractNetworkJob::networkError, this, &User::slotNotifyNetworkError);
    connect(job, &NotificationConfirmJob::jobFinished, this, &User::slotNotifyServerFinished);
    job->start();
    // Paired with the decrement in slotEndNotificationRequest. While the count isn't zero,
    // slotRefreshNotifications fetches nothing.
    ++_notificationRequestsRunning;
}

void User::slotNotifyServerFinished(const QString &reply, int replyCode)
{
    // The job is found through sender(), so this slot works only when called by a job's signal; a
    // direct call from elsewhere returns here.
    auto *job = qobject_cast<NotificationConfirmJob *>(sender());
    if (!job)
        return;
    qCInfo(lcActivity) << "Server Notification reply code" << replyCode << reply;
    // One job can report both a network error and its end. The mark makes the first report count
    // and the second do nothing; otherwise the counter would drop to -1, which isn't zero either,
    // and would block later fetches.
    if (job->property("requestEnded").toBool())
        return;
    job->setProperty("requestEnded", true);
    slotEndNotificationRequest(replyCode);
}

void User::slotNotifyNetworkError(QNetworkReply *reply)
{
    auto *job = qobject_cast<NotificationConfirmJob *>(sender());
    if (!job || !reply)
        return;
    // Without an HTTP answer, for instance when the host can't be reached, the attribute is empty
    // and the code becomes 0, which is treated as a failure further on.
    const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    qCWarning(lcActivity) << "Server notify job failed with code " << code;
    if (job->property("requestEnded").toBool())
        return;
    job->setProperty("requestEnded", true);
    slotEndNotificationRequest(code);
}

void User::slotEndNotificationRequest(int replyCode)
{
    // Lowered for success and failure alike, since a failed request must not hold up fetching
    // either.
    --_notificationRequestsRunning;
    slotNotificationRequestFinished(replyCode);
}

void User::slotNotificationRequestFinished(int statusCode)
{
    // The call chain from the job's signal is direct, so sender() is still the job here, and with
    // it the activity stored when it was started.
    const QVariant activity = sender() ? sender()->property("activity") : QVariant();
    // Other codes leave the row in place, so the user can try again.
    if (statusCode == 100 || statusCode == 200 || statusCode == 202) {
        qCWarning(lcActivity) << "Notification Request to Server succeeded, rebuilding list.";
        // The property is missing if the request was started without a valid row. Then there is
        // nothing to remove, and the conversion test fails.
        if (activity.canConvert<Activity>())
            _activityModel->removeActivityFromActivityList(activity.value<Activity>());
    } else {
        qCWarning(lcActivity) << "Notification Request to Server failed, leave notification visible.";
    }
}

void User::slotItemCompleted(const QString &folderAlias, const SyncFileItemPtr &item)
{
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(folderAlias) : nullptr;
    // Skips items of other accounts' folders and of folders that are no longer known, as every
    // user hears about every item.
    if (!folder || folder->accountState() != _account.data() || !item)
        return;
    // Only the conflict copy itself makes a conflict row.
    if (item->_status == SyncFileItem::Conflict && !Utility::isConflictFile(item->_file))
        return;
    qCWarning(lcActivity) << "Item " << item->_file << " retrieved resulted in " << item->_errorString;
    processCompletedSyncItem(folder, item);
}

// The part that success and error rows share. The time is handed in because a row may be made well
// after its item was completed. An account must be present, as its address and name are read
// without a test.
Activity User::completedItemRow(const Folder *folder, const SyncFileItemPtr &item, qint64 completedMsecs) const
{
    Activity activity;
    activity._type = Activity::SyncFileItemType;
    activity._objectType = QStringLiteral("files");
    activity._syncItemStatus = item->_status;
    activity._dateTime = QDateTime::fromMSecsSinceEpoch(completedMsecs);
    activity._message = item->_originalFile;
    activity._link = account()->url();
    activity._accountName = account()->displayName();
    activity._filePath = item->_file;
    activity._folderAlias = folder->alias();
    // Instructions other than remove, new and rename count as a change, so the event type is set
    // in every case.
    if (item->_instruction == QUARN_INSTRUCTION_REMOVE)
        activity._eventType = QStringLiteral("file_deleted");
    else if (item->_instruction == QUARN_INSTRUCTION_NEW)
        activity._eventType = QStringLiteral("file_created");
    else if (item->_instruction == QUARN_INSTRUCTION_RENAME)
        activity._eventType = QStringLiteral("file_renamed");
    else
        activity._eventType = QStringLiteral("file_changed");
    if (activity._eventType == QLatin1String("file_renamed"))
        activity._renamedFilePath = item->_renameTarget;

    return activity;
}

// Splits finished items into two streams: successes, which can come in great numbers, go through
// the throttled addSyncFileRow, while problems get a row at once.
void User::processCompletedSyncItem(const Folder *folder, const SyncFileItemPtr &item)
{
    // The time is read cheaply here: a row is made of it only when shown.
    const qint64 completedMsecs = QDateTime::currentMSecsSinceEpoch();
    if (item->_status == SyncFileItem::NoStatus || item->_status == SyncFileItem::Success) {
        qCDebug(lcActivity) << "Item " << item->_file << " retrieved successfully.";
        addSyncFileRow(folder, item, completedMsecs);
        return;
    }

    Activity activity = completedItemRow(folder, item, completedMsecs);
    qCWarning(lcActivity) << "Item " << item->_file << " retrieved resulted in error " << item->_errorString;
    activity._subject = item->_errorString;
    // The subject must be set first, as the id is made from it and the message. The same error on
    // the same file thus keeps its id from one run to the next.
    activity._id = errorRowId(activity._subject, activity._message);
    switch (item->_status) {
    case SyncFileItem::Conflict:
    case SyncFileItem::FileNameClash: {
        appendResolveConflictLink(activity);
        _activityModel->addErrorToActivityList(activity, ActivityListModel::ErrorType::SyncError);
        break;
    }
    case SyncFileItem::FileIgnored:
        _activityModel->addIgnoredFileToList(activity);
        break;
    case SyncFileItem::FileNameInvalid:
        // The name check stands first and records the name even if the pop-up is then not allowed.
        // The folder's alias is part of the key, so one file name in two folders counts as two
        // names.
        if (isNewInvalidName(folder->alias() + QLatin1Char('/') + item->_file) && canShowNotification(activity._id)) {
            _lastInvalidNamePopUpMsecs = nowMsecs();
            _notifiedNotifications.insert(static_cast<qint32>(activity._id));
            Logger::instance()->postGuiLog(item->_file, item->_errorString);
            _lastGuiLogMsecs = nowMsecs();
        }
        _activityModel->addErrorToActivityList(activity, ActivityListModel::ErrorType::SyncError);
        break;
    default:
        _activityModel->addErrorToActivityList(activity, ActivityListModel::ErrorType::SyncError);
        break;
    }
}

bool User::isNewInvalidName(const QString &name)
{
    // Names seen before give false for as long as the set holds them, so a bad name that turns up
    // in each sync run doesn't pop up again and again.
    if (_invalidNamesPoppedUp.contains(name))
        return false;
    _invalidNamesPoppedUp.insert(name);
    // A run finds all bad names of a folder at once, and the first start
    // finds them all: the names that come with a pop-up just shown are
    // told by it and their rows, not each by a pop-up of its own.
    return _lastInvalidNamePopUpMsecs < 0 || nowMsecs() - _lastInvalidNamePopUpMsecs > invalidNameBurstMs;
}

// Makes the finished row for a successful item: the shared part first, then a readable message in
// place of the file path, and a file type icon where there is a local file to show.
Activity User::syncFileRow(const Folder *folder, const SyncFileItemPtr &item, qint64 completedMsecs)
{
    Activity activity = completedItemRow(folder, item, completedMsecs);
    const QString fileName = QFileInfo(item->_originalFile).fileName();
    // Uploads are worded as the user's own doing, by kind of event. For other directions the kind
    // isn't told, just that the file was synced.
    if (item->_direction == SyncFileItem::Up) {
        if (activity._eventType == QLatin1String("file_renamed"))
            activity._message = tr("You renamed %1").arg(fileName);
        else if (activity._eventType == QLatin1String("file_deleted"))
            activity._message = tr("You deleted %1").arg(fileName);
        else if (activity._eventType == QLatin1String("file_created"))
            activity._message = tr("You created %1").arg(fileName);
        else
            activity._message = tr("You changed %1").arg(fileName);
    } else {
        activity._message = tr("Synced %1").arg(fileName);
    }

    // Deleted files are left out, as no local file remains, and so are virtual files, which are
    // placeholders without local content.
    if (activity._eventType != QLatin1String("file_deleted") && !item->_file.isEmpty()
        && item->_type != ItemTypeVirtualFile && item->_type != ItemTypeVirtualFileDownload) {
        // The folder is known, so its local file is found without a walk
        // over every folder; a path that would leave the folder gets none.
        const QString localPath = FileSystem::pathInsideFolder(folder->path(), item->destination());
        if (!localPath.isEmpty()) {
            PreviewData preview;
            preview._mimeType = _fileTypes.mimeTypeNameForFile(localPath);
            preview._filename = fileName;
            preview._isMimeTypeIcon = true;
            // The icon comes from the server by address. Directories have a fixed one; files get
            // theirs by the MIME type found from the local path.
            preview._source = account()->url().toString()
                + (item->isDirectory() ? QStringLiteral("/index.php/apps/theming/img/core/filetypes/folder.svg")
                                       : _fileTypes.iconPathForMimeTypeName(preview._mimeType));
            activity._previews.append(preview);
        }
    }
    return activity;
}

void User::addSyncFileRow(const Folder *folder, const SyncFileItemPtr &item, qint64 completedMsecs)
{
    // A sync of many files completes them by the hundred a second; each row
    // on its own would lay the open list out again. The first row goes to
    // the list at once, those that follow within the interval together at
    // its end. The list keeps only the newest rows, so only those wait, and
    // they are made when they go.
    if (!_syncFileRowsTimer.isActive()) {
        _activityModel->addSyncFileItemToActivityList(syncFileRow(folder, item, completedMsecs));
        _syncFileRowsTimer.start();
        return;
    }
    // Stores the folder's alias instead of its pointer, since the folder may be deleted before the
    // timer fires. flushSyncFileRows looks it up again.
    _pendingSyncFileRows.append(PendingSyncFileRow{ folder->alias(), item, completedMsecs });
    // Drops the oldest waiting item once the limit is passed, so the queue stays bounded however
    // many files a sync completes.
    if (_pendingSyncFileRows.size() > ActivityListModel::maxSyncFileRows)
        _pendingSyncFileRows.removeFirst();
}

void User::flushSyncFileRows()
{
    // An interval without new items ends the burst. Stopping the timer is what lets the next item
    // go to the list at once again.
    if (_pendingSyncFileRows.isEmpty()) {
        _syncFileRowsTimer.stop();
        return;
    }
    // The queue is emptied before the rows are made, so items that are added from here on wait for
    // the next tick and aren't lost or shown twice.
    const QList<PendingSyncFileRow> pending = std::exchange(_pendingSyncFileRows, {});
    ActivityList rows;
    rows.reserve(pending.size());
    for (const auto &p : pending) {
        // A folder removed meanwhile, or moved to another account, makes
        // no row.
        const Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(p.folderAlias) : nullptr;
        if (folder && folder->accountState() == _account.data())
            rows.append(syncFileRow(folder, p.item, p.completedMsecs));
    }
    // One call for the whole batch, in the order of completion, so the list changes once per
    // interval. The timer goes on running to collect what follows.
    _activityModel->addSyncFileItemsToActivityList(rows);
}

// Makes a row for an error of the whole sync run, so its type is SyncResultType and its message is
// the folder's path instead of a file's.
void User::slotAddError(const QString &folderAlias, const QString &message, ErrorCategory category)
{
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(folderAlias) : nullptr;
    if (!folder || folder->accountState() != _account.data())
        return;
    qCWarning(lcActivity) << "Item " << folder->shortGuiLocalPath() << " retrieved resulted in " << message;
    Activity activity;
    activity._type = Activity::SyncResultType;
    activity._syncRunStatus = SyncResult::Error;
    // The way through ISO text and back drops the milliseconds: 12:00:05.730 becomes 12:00:05.
    activity._dateTime = QDateTime::fromString(QDateTime::currentDateTime().toString(Qt::ISODate), Qt::ISODate);
    activity._subject = message;
    activity._message = folder->shortGuiLocalPath();
    activity._link = QUrl(folder->shortGuiLocalPath());
    activity._accountName = account()->displayName();
    activity._folderAlias = folderAlias;
    if (category == ErrorCategory::InsufficientRemoteStorage) {
        ActivityLink retry;
        retry._label = tr("Retry all uploads");
        // The link holds the local folder path and the verb is left unset. That combination, on a
        // SyncResultType row, is what slotSendNotificationRequest takes as the order to sync the
        // folder again.
        retry._link = folder->path();
        retry._primary = true;
        activity._links.append(retry);
    }
    _activityModel->addErrorToActivityList(activity, category == ErrorCategory::NetworkError ? ActivityListModel::ErrorType::NetworkError
                                                                                              : ActivityListModel::ErrorType::SyncError);
}

void User::slotAddErrorToGui(const QString &folderAlias, SyncFileItem::Status status, const QString &errorMessage, const QString &subject,
    ErrorCategory category)
{
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(folderAlias) : nullptr;
    if (!folder || folder->accountState() != _account.data())
        return;
    qCWarning(lcActivity) << "Item " << folder->shortGuiLocalPath() << " retrieved resulted in " << errorMessage;
    Activity activity;
    activity._type = Activity::SyncFileItemType;
    activity._syncItemStatus = status;
    activity._dateTime = QDateTime::fromString(QDateTime::currentDateTime().toString(Qt::ISODate), Qt::ISODate);
    // Gives the row an end. slotCheckExpiredActivities removes it after that time, and
    // slotProgressInfo leaves rows with an end alone.
    activity._expiryMsecs = nowMsecs() + errorRowLifetimeMs;
    // Without a subject of its own the error is headed by the folder's path.
    activity._subject = subject.isEmpty() ? folder->shortGuiLocalPath() : subject;
    activity._message = errorMessage;
    activity._link = QUrl(folder->shortGuiLocalPath());
    activity._accountName = account()->displayName();
    activity._folderAlias = folderAlias;
    if (status == SyncFileItem::Conflict || status == SyncFileItem::FileNameClash) {
        appendResolveConflictLink(activity);
    }
    // Comes after the subject and message are final, as the id is made from both, and before the
    // pop-up, which checks and stores it.
    activity._id = errorRowId(activity._subject, activity._message);
    _activityModel->addErrorToActivityList(activity, category == ErrorCategory::NetworkError ? ActivityListModel::ErrorType::NetworkError
                                                                                              : ActivityListModel::ErrorType::SyncError);
    showDesktopNotification(activity);
    // Started just when idle: restarting a running timer with each new error would push its
    // timeout back, and a steady flow of errors could keep expired rows in the list.
    if (!_expiredActivitiesCheckTimer.isActive())
        _expiredActivitiesCheckTimer.start(expiredActivitiesCheckIntervalMs);
}

void User::slotCheckExpiredActivities()
{
    const qint64 now = nowMsecs();
    // A copy of the list, so rows can be removed from the model while the loop goes on.
    const ActivityList errors = _activityModel->errorsList();
    for (const auto &activity : errors) {
        // Only a positive time counts as an expiry. Rows from other sources, without one, stay
        // until something else removes them.
        if (activity._expiryMsecs > 0 && activity._expiryMsecs <= now)
            _activityModel->removeActivityFromActivityList(activity);
    }
    // Nothing is left to expire, so the timer rests until slotAddErrorToGui starts it again.
    if (_activityModel->errorsList().isEmpty())
        _expiredActivitiesCheckTimer.stop();
}

void User::slotProgressInfo(const QString &folderAlias, const ProgressInfo &progress)
{
    // At reconcile the local discovery is over, so old errors it has looked at again can go; those
    // that still hold are reported anew later in the run.
    if (progress.status() == ProgressInfo::Reconcile) {
        Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(folderAlias) : nullptr;
        if (!folder)
            return;
        const auto &engine = folder->syncEngine();
        const auto style = engine.lastLocalDiscoveryStyle();
        // Copied for the same reason as in slotCheckExpiredActivities: the loop removes rows from
        // the list it came from.
        const ActivityList errors = _activityModel->errorsList();
        for (const auto &activity : errors) {
            // Rows with an expiry time belong to the timer, and rows of other folders aren't
            // touched by this run.
            if (activity._expiryMsecs != -1 || activity._folderAlias != folder->alias())
                continue;
            // This style reads the whole folder from disk, so old errors needn't be matched with
            // single directories.
            if (style == LocalDiscoveryStyle::FilesystemOnly) {
                _activityModel->removeActivityFromActivityList(activity);
                continue;
            }
            const QString path = FileSystem::pathInsideFolder(folder->path(), activity._filePath);
            // An error about a file that no longer exists, or whose path doesn't lie inside the
            // folder, has nothing left to refer to.
            if (path.isEmpty() || !QFileInfo::exists(path)) {
                _activityModel->removeActivityFromActivityList(activity);
                continue;
            }
            // The engine is asked about the file's directory: "docs/a.txt" gives "docs". For
            // "a.txt" Qt returns ".", while the folder's root is written here as an empty string,
            // hence the change below.
            QString dir = QFileInfo(activity._filePath).path();
            if (dir == QLatin1String("."))
                dir.clear();
            if (engine.shouldDiscoverLocally(dir))
                _activityModel->removeActivityFromActivityList(activity);
        }
    } else if (progress.status() == ProgressInfo::Done) {
        // Collected at the end of the run, after the reconcile step has taken out old rows, from
        // those error rows that still stand for a conflict in this folder.
        QStringList conflicts;
        for (const auto &activity : _activityModel->errorsList()) {
            if (activity._folderAlias == folderAlias && activity._syncItemStatus == SyncFileItem::Conflict)
                conflicts << activity._filePath;
        }
        emit ProgressDispatcher::instance()->folderConflicts(folderAlias, conflicts);
    }
}

void User::slotRebuildNavigationAppList()
{
    emit serverHasParloChanged();
    UserAppsModel::instance()->buildAppList();
}

void User::slotAccountCapabilitiesChangedRefreshGroupFolders()
{
    const AccountPtr acc = account();
    // If the server still offers group folders, the old list stays until the answer arrives, so
    // the tray doesn't go blank in between.
    if (acc && acc->capabilities().groupFoldersAvailable()) {
        slotFetchGroupFolders();
        return;
    }
    // The signal goes out only if there was something to clear, so a repeated change of
    // capabilities doesn't make the view rebuild an empty list.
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
    // The handler reads the answer as JSON, so that format has to be asked for.
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    query.addQueryItem(QStringLiteral("applicable"), QStringLiteral("1"));
    QNetworkRequest request;
    request.setRawHeader("OCS-APIREQUEST", "true");
    auto *job = acc->sendRequest("GET", Utility::concatUrlPath(acc->url(), QStringLiteral("/index.php/apps/groupfolders/folders"), query), request);
    connect(job, &SimpleNetworkJob::finishedSignal, this, &User::slotGroupFoldersFetched);
}

void User::slotGroupFoldersFetched(QNetworkReply *reply)
{
    // Without a reply object the list is left as it was, unlike the error cases below, which empty
    // it.
    if (!reply) {
        qCWarning(lcActivity) << "Group folders fetch error";
        return;
    }
    // The old list is kept for comparison, as groupFoldersChanged is to be sent only on a real
    // change. In the error cases the new list is empty, so there the size test asks whether the
    // old one had entries.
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
    // A level that is missing or of another type becomes an empty map, so an unexpected answer
    // ends in no entries. That includes a "data" that is an array instead of an object.
    const auto data = json.toVariant().toMap().value(QStringLiteral("ocs")).toMap().value(QStringLiteral("data")).toMap();
    for (const auto &value : data) {
        const QString mountPoint = value.toMap().value(QStringLiteral("mount_point")).toString();
        // Empty parts are skipped, so slashes at either end or doubled don't matter.
        // "/Team/Docs/Plans" gives the name "Plans" and the parent "Team/Docs"; a mount point of
        // just "/" gives no parts and is left out.
        const QStringList parts = mountPoint.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (parts.isEmpty())
            continue;
        entries.append(TrayFolderInfo(parts.last(), parts.mid(0, parts.size() - 1).join(QLatin1Char('/')), mountPoint,
            TrayFolderInfo::GroupFolder));
    }
    // The map comes ordered by its keys as text, where "10" stands before "2". Sorting by path
    // gives a useful order and one that the comparison by position below can rely on.
    std::sort(entries.begin(), entries.end(), [](const TrayFolderInfo &a, const TrayFolderInfo &b) { return a._fullPath < b._fullPath; });

    // The account's own sync folder is put in front after sorting, so it stays first whatever its
    // path. Without group folders it isn't listed either, and the list remains empty.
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
    // Runs only when both lists have the same size, so one index fits both, and ends at the first
    // difference. Path and type decide; the other fields aren't compared.
    for (int i = 0; !changed && i < old.size(); ++i) {
        const auto a = old.at(i).value<TrayFolderInfo>();
        const auto b = _trayFolderInfos.at(i).value<TrayFolderInfo>();
        changed = a._fullPath != b._fullPath || a.folderType() != b.folderType();
    }
    if (changed)
        emit groupFoldersChanged();
}

// Shows a server folder in the local file manager if the sync journal knows it, and otherwise in
// the web interface. With no sync folder for this account it does nothing.
void User::openFolderLocallyOrInBrowser(const QString &fullRemotePath)
{
    Folder *folder = getFolder();
    if (!folder)
        return;
    // Only a path inside the folder's remote path can be a local file.
    QString relative;
    bool inside = false;
    // A folder that syncs the server's root contains every remote path, so there is no prefix to
    // take off.
    if (folder->remotePath() == QLatin1String("/")) {
        relative = fullRemotePath;
        inside = true;
    } else {
        const QString base = folder->remotePathTrailingSlash();
        QString withSlash = fullRemotePath.startsWith(QLatin1Char('/')) ? fullRemotePath : QLatin1Char('/') + fullRemotePath;
        // The base ends in a slash, so for the remote path "/Team" the path "/Team/Docs" gives
        // "Docs", while "/Teamwork" doesn't match. "/Team" itself doesn't match either and is
        // opened in the browser.
        if (withSlash.startsWith(base)) {
            relative = withSlash.mid(base.size());
            inside = true;
        }
    }
    if (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    // Looks for ".." as a whole path part, so a name such as "a..b" is still allowed.
    const bool traversal = relative.split(QLatin1Char('/')).contains(QStringLiteral(".."));

    SyncJournalFileRecord record;
    // The journal is asked last, after the cheap tests. An empty relative path means the root, for
    // which the browser is used. The record must also be valid, as a successful lookup alone
    // doesn't mean an entry was found.
    if (inside && !traversal && !relative.isEmpty() && folder->journalDb()->getFileRecord(relative, &record) && record.isValid()) {
        qCInfo(lcActivity) << "Opening locally a folder" << fullRemotePath;
        // The local path is built from the path in the journal record, not from the one passed in.
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder->path() + QString::fromUtf8(record._path)));
        return;
    }

    // The full remote path goes into the query, not the part relative to the sync folder, since
    // the web interface starts from the server's root.
    QUrl url = Utility::concatUrlPath(account()->url(), QStringLiteral("/index.php/apps/files/"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("dir"), fullRemotePath);
    url.setQuery(query);
    // Both http and https pass this test. Another scheme, or none, is replaced, so that what is
    // opened is a web page.
    if (!url.scheme().startsWith(QLatin1String("http")))
        url.setScheme(QStringLiteral("https"));
    qCInfo(lcActivity) << "Opening in browser a folder" << fullRemotePath;
    Utility::openBrowser(url);
}

} // namespace VYC
