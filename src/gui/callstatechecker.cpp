/*
 * Polls the participants of one call and emits stopNotifying once a reply shows that the user has
 * joined or that the list is empty, or once the time limit runs out. A new token or account goes
 * through reset(), which restarts both timers. A tick of the repeating timer with no request
 * pending leads to startCallStateCheck(), whose job hands its answer to slotCallStateReceived(). A
 * check that can't be sent, or a status other than 200, leaves the timers running, so a later tick
 * tries again.
 */
#include "callstatechecker.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QQmlEngine>

#include "account.h"
#include "creds/abstractcredentials.h"
#include "networkjobs.h"
#include "networkutil_p.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcCallStateChecker, "skarvelin.gui.callstatechecker", QtInfoMsg)

namespace {
int statusCheckIntervalMs = 5000;
int notificationTimeoutMs = 60000;
} // namespace

void CallStateChecker::setIntervalsForTests(int checkMs, int limitMs)
{
    // The constructor copies these values into its timers, so this has to be called before the
    // checker is created; one that already exists keeps its intervals.
    statusCheckIntervalMs = checkMs;
    notificationTimeoutMs = limitMs;
}

CallStateChecker::CallStateChecker(QObject *parent)
    : QObject(parent)
{
    // This timer repeats, and its first tick comes one interval after the start: with 5000 ms the
    // checks begin at 5 s, not at once.
    _statusCheckTimer.setInterval(statusCheckIntervalMs);
    connect(&_statusCheckTimer, &QTimer::timeout, this, &CallStateChecker::slotStatusCheckTimerElapsed);
    _notificationTimer.setInterval(notificationTimeoutMs);
    _notificationTimer.setSingleShot(true);
    connect(&_notificationTimer, &QTimer::timeout, this, &CallStateChecker::slotNotificationTimerElapsed);
}

QString CallStateChecker::tokenForLog() const
{
    return NetworkUtil::shortTokenHash(_token);
}

void CallStateChecker::setToken(const QString &token)
{
    _token = token;
    emit tokenChanged();
    reset();
}

void CallStateChecker::setAccountState(AccountState *accountState)
{
    // The account state belongs to the account manager: QML's collector
    // must never take it for its own.
    if (accountState)
        QQmlEngine::setObjectOwnership(accountState, QQmlEngine::CppOwnership);
    _accountState = accountState;
    emit accountStateChanged();
    reset();
}

void CallStateChecker::reset()
{
    qCInfo(lcCallStateChecker) << "Resetting call check";
    setChecking(false);
    setChecking(true);
}

void CallStateChecker::setChecking(bool checking)
{
    if (checking) {
        qCInfo(lcCallStateChecker) << "Starting to check state of call with token:" << tokenForLog();
        // QTimer::start() on a running timer begins its interval anew, so switching checking on
        // twice also restarts the time limit.
        _notificationTimer.start();
        _statusCheckTimer.start();
    } else {
        qCInfo(lcCallStateChecker) << "Stopping checking of call state for call with token:" << tokenForLog();
        _notificationTimer.stop();
        _statusCheckTimer.stop();
        _stateCheckJob.clear();
    }
    _isChecking = checking;
    emit checkingChanged();
}

void CallStateChecker::slotNotificationTimerElapsed()
{
    qCInfo(lcCallStateChecker) << "Notification timer elapsed, stopping call checking of call with token:" << tokenForLog();
    setChecking(false);
    emit stopNotifying();
}

void CallStateChecker::slotStatusCheckTimerElapsed()
{
    // One request at a time: a tick that finds the last one unanswered waits.
    if (_stateCheckJob)
        return;
    startCallStateCheck();
}

// The request path and the key read from the reply both hang on this answer, so they have to
// change together: 21.0.0 gives api/v1 and userId, 22.0.0 gives api/v4 and actorId. Without an
// account the older pair is used.
bool CallStateChecker::isAccountServerVersion22OrLater() const
{
    if (!_accountState || !_accountState->account())
        return false;
    return _accountState->account()->serverVersionInt() >= Account::makeServerVersion(22, 0, 0);
}

void CallStateChecker::startCallStateCheck()
{
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    // Returning here doesn't stop the timers: an account that connects within the time limit is
    // picked up by a later tick.
    if (!_accountState || !_accountState->isConnected() || !account || !account->credentials()
        || !account->credentials()->ready()) {
        qCInfo(lcCallStateChecker) << "Could not connect, can't check call state.";
        return;
    }
    if (_token.isEmpty()) {
        qCInfo(lcCallStateChecker) << "No call token set, can't check without it.";
        return;
    }
    qCInfo(lcCallStateChecker) << "Checking state of call with token: " << tokenForLog();

    // The token comes from the server: it goes into the path as one segment.
    const QString callApiPath = isAccountServerVersion22OrLater() ? QStringLiteral("api/v4/call/") : QStringLiteral("api/v1/call/");
    // A token a/b is sent as a%2Fb, so its slash can't add a path segment.
    const QString path = QStringLiteral("ocs/v2.php/apps/parvex/") + callApiPath
        + QString::fromUtf8(QUrl::toPercentEncoding(_token));
    _stateCheckJob = new JsonApiJob(account, path, this);
    _stateCheckJob->setVerb(SimpleApiJob::Verb::Get);
    connect(_stateCheckJob.data(), &JsonApiJob::jsonReceived, this, &CallStateChecker::slotCallStateReceived);
    _stateCheckJob->start();
}

void CallStateChecker::slotCallStateReceived(const QJsonDocument &json, int statusCode)
{
    if (statusCode != 200) {
        qCInfo(lcCallStateChecker) << "Failed to retrieve call state data. Server returned status code: " << statusCode;
        return;
    }
    // Qt's JSON getters return an empty value for a missing key or a wrong type, so a reply with
    // status 200 but no ocs.data list also counts as a call without participants.
    const QJsonArray participants = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
    if (participants.isEmpty()) {
        qCInfo(lcCallStateChecker) << "Call has no participants and has therefore been abandoned.";
        emit stopNotifying();
        setChecking(false);
        return;
    }
    const QString idKey = isAccountServerVersion22OrLater() ? QStringLiteral("actorId") : QStringLiteral("userId");
    const QString ownId = _accountState && _accountState->account() ? _accountState->account()->davUser() : QString();
    for (const auto &participant : participants) {
        const QString id = participant.toObject().value(idKey).toString();
        // An entry without the key yields an empty id, which would match an empty own ID; hence
        // the first test.
        if (!ownId.isEmpty() && id == ownId) {
            qCInfo(lcCallStateChecker) << "Found own account ID in participants list, meaning call has been joined.";
            emit stopNotifying();
            setChecking(false);
            return;
        }
    }
}

} // namespace VYC
