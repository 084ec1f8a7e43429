/*
 * Keeps an account's user name, display name, quota and, if asked, avatar up to date.
 * slotFetchInfo requests the user record, slotUpdateLastInfo stores it and starts the timer for
 * the next round, and a failure starts the same timer with the retry interval. canGetInfo gates
 * the requests, and account state changes or setActive re-evaluate it. fetchedLastInfo closes a
 * successful round, after the avatar when one is fetched.
 */
#include "userinfo.h"

#include <QJsonObject>
#include <QLoggingCategory>

#include "accountstate.h"
#include "creds/abstractcredentials.h"
#include "networkjobs.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcUserInfo, "skarvelin.gui.userinfo", QtInfoMsg)

namespace {
// Shared by all UserInfo objects and read whenever a timer or request is set up; a timer already
// running keeps its old interval.
UserInfo::Intervals currentIntervals;
}

void UserInfo::setIntervals(const Intervals &intervals)
{
    currentIntervals = intervals;
}

UserInfo::Intervals UserInfo::intervals()
{
    return currentIntervals;
}

UserInfo::UserInfo(AccountState *accountState, bool allowDisconnectedAccountState, bool fetchAvatarImage, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
    , _allowDisconnectedAccountState(allowDisconnectedAccountState)
    , _fetchAvatarImage(fetchAvatarImage)
{
    if (accountState)
        connect(accountState, &AccountState::stateChanged, this, &UserInfo::slotAccountStateChanged);
    connect(&_jobRestartTimer, &QTimer::timeout, this, &UserInfo::slotFetchInfo);
    // Single-shot, because each outcome picks its own delay for the next round: refresh after
    // success, retry after failure.
    _jobRestartTimer.setSingleShot(true);
}

void UserInfo::setActive(bool active)
{
    _active = active;
    // Activating fetches at once or schedules the rest of the interval; deactivating makes
    // canGetInfo() false, which stops the timer. A request already under way is not cancelled.
    slotAccountStateChanged();
}

bool UserInfo::canGetInfo() const
{
    if (!_accountState || !_active)
        return false;
    const AccountPtr account = _accountState->account();
    return (_accountState->isConnected() || _allowDisconnectedAccountState) && account && account->credentials()
        && account->credentials()->ready();
}

void UserInfo::slotAccountStateChanged()
{
    if (!canGetInfo()) {
        _jobRestartTimer.stop();
        return;
    }
    const qint64 refreshMs = currentIntervals.refresh.count();
    // With a refresh of 60000 ms and an answer 20000 ms old, the timer gets the remaining 40000
    // ms. Without any answer yet the fetch is immediate.
    const qint64 elapsed = _lastInfoReceived.isNull() ? refreshMs : _lastInfoReceived.msecsTo(QDateTime::currentDateTimeUtc());
    if (_lastInfoReceived.isNull() || elapsed >= refreshMs)
        slotFetchInfo();
    else
        _jobRestartTimer.start(static_cast<int>(refreshMs - elapsed));
}

void UserInfo::slotRequestFailed()
{
    // With the remembered quota at zero, the next good answer emits quotaUpdated even if its
    // nonzero numbers match those before the failure. Nothing is emitted here, so listeners keep
    // the last values.
    _lastQuotaTotalBytes = 0;
    _lastQuotaUsedBytes = 0;
    _jobRestartTimer.start(static_cast<int>(currentIntervals.retry.count()));
}

void UserInfo::slotFetchInfo()
{
    // The timer calls this directly, so the conditions are tested again here.
    if (!canGetInfo())
        return;

    if (_job) {
        // The earlier answer is no longer wanted.
        _job->disconnect(this);
        // Disconnected first, as the old job could still deliver its answer before the event loop
        // deletes it.
        _job->deleteLater();
    }

    auto *job = new JsonApiJob(_accountState->account(), QStringLiteral("ocs/v1.php/cloud/user"), this);
    job->setTimeout(currentIntervals.requestTimeout.count());
    connect(job, &JsonApiJob::jsonReceived, this, [this, job](const QJsonDocument &json, int) {
        // A request that failed on the network ends here too, after
        // networkError has already scheduled the retry.
        if (job->reply() && job->reply()->error() != QNetworkReply::NoError)
            return;
        // Only a 200 carries the user's record; anything else (a redirect
        // target's page, 201, 204) is retried like a failure and changes nothing.
        const int httpStatus = job->reply() ? job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        // Without a reply the status counts as 0 and so as a failure too.
        if (httpStatus != 200) {
            qCWarning(lcUserInfo) << "The user data request of" << job->account()->displayName() << "answered" << httpStatus;
            slotRequestFailed();
            return;
        }
        if (!json.isObject()) {
            qCWarning(lcUserInfo) << "The user data of" << job->account()->displayName() << "is not a JSON object";
            slotRequestFailed();
            return;
        }
        slotUpdateLastInfo(json);
    });
    connect(job, &AbstractNetworkJob::networkError, this, &UserInfo::slotRequestFailed);
    _job = job;
    job->start();
}

void UserInfo::slotUpdateLastInfo(const QJsonDocument &json)
{
    // A missing or mistyped level yields an empty object, so the lookups below then give empty
    // strings and zeros instead of failing.
    const auto objData = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();

    AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    if (!account)
        return;

    // An empty id or display name leaves the account's present one untouched.
    const QString user = objData.value(QStringLiteral("id")).toString();
    if (!user.isEmpty())
        account->setDavUser(user);
    const QString displayName = objData.value(QStringLiteral("display-name")).toString();
    if (!displayName.isEmpty())
        account->setDavDisplayName(displayName);

    const auto objQuota = objData.value(QStringLiteral("quota")).toObject();
    const auto used = static_cast<qint64>(objQuota.value(QStringLiteral("used")).toDouble());
    const auto total = static_cast<qint64>(objQuota.value(QStringLiteral("quota")).toDouble());
    // The first answer is reported even if both numbers are 0. This test relies on
    // _lastInfoReceived being set only further down.
    if (_lastInfoReceived.isNull() || _lastQuotaUsedBytes != used || _lastQuotaTotalBytes != total) {
        _lastQuotaUsedBytes = used;
        _lastQuotaTotalBytes = total;
        emit quotaUpdated(_lastQuotaTotalBytes, _lastQuotaUsedBytes);
    }

    _jobRestartTimer.start(static_cast<int>(currentIntervals.refresh.count()));
    _lastInfoReceived = QDateTime::currentDateTimeUtc();

    if (_fetchAvatarImage) {
        // The avatar is requested for davUser(), so the id from this answer has to be stored
        // first. fetchedLastInfo is then left to slotAvatarImage.
        auto *job = new AvatarJob(account, account->davUser(), 128, this);
        job->setTimeout(currentIntervals.requestTimeout.count());
        connect(job, &AvatarJob::avatarPixmap, this, &UserInfo::slotAvatarImage);
        job->start();
    } else {
        emit fetchedLastInfo(this);
    }
}

void UserInfo::slotAvatarImage(const QImage &img)
{
    // The image arrives later than the user record, so the account is checked anew; the signal
    // goes out even without one.
    if (_accountState && _accountState->account())
        _accountState->account()->setAvatar(img);
    emit fetchedLastInfo(this);
}

}
