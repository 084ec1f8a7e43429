#include "accountstate.h"
#include "remotewipe.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSettings>
#include <QSslConfiguration>

#include "configfile.h"
#include "creds/abstractcredentials.h"
#include "creds/httpcredentials.h"
#include "networkjobs.h"
#include "ocsnavigationappsjob.h"
#include "pushnotifications.h"
#include "userstatusconnector.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcAccountState, "skarvelin.gui.account.state", QtInfoMsg)

namespace {

AccountState::Timing currentTiming;

// Key of the account's settings group: the user logged out (absent: no).
const QString signedOutC()
{
    return QStringLiteral("signedOut");
}

// A failing account waits one more check interval per failure, at most
// eight of them (62 s .. 496 s).
constexpr int maxBackoffIntervals = 8;

QString statusName(ConnectionValidator::Status status)
{
    return QString::fromLatin1(QMetaEnum::fromType<ConnectionValidator::Status>().valueToKey(status));
}

}

void AccountState::setTiming(const Timing &timing)
{
    currentTiming = timing;
}

AccountState::Timing AccountState::timing()
{
    return currentTiming;
}

AccountState::AccountState(AccountPtr account)
    : QObject()
    , _account(account)
{
    const qint64 spread = currentTiming.maintenanceDelaySpread.count();
    _maintenanceToConnectedDelay = currentTiming.maintenanceDelayBase.count()
        + (spread > 0 ? static_cast<qint64>(QRandomGenerator::global()->generate() % static_cast<quint64>(spread)) : 0);

    qRegisterMetaType<AccountState *>("AccountState*");
    qRegisterMetaType<AccountState *>("VYC::AccountState *");

    _remoteWipe = new RemoteWipe(_account);
    connect(account.data(), &Account::invalidCredentials, this, &AccountState::slotHandleRemoteWipeCheck);
    connect(account.data(), &Account::credentialsFetched, this, &AccountState::slotCredentialsFetched);
    connect(account.data(), &Account::credentialsAsked, this, &AccountState::slotCredentialsAsked);
    connect(account.data(), &Account::pushNotificationsReady, this, &AccountState::slotPushNotificationsReady);
    connect(account.data(), &Account::serverUserStatusChanged, this, &AccountState::slotServerUserStatusChanged);

    connect(this, &AccountState::isConnectedChanged, this, [this] {
        if (state() == Connected)
            fetchNavigationApps();
    });

    connect(&_checkConnectionTimer, &QTimer::timeout, this, &AccountState::slotCheckConnection);
    _checkConnectionTimer.start(static_cast<int>(currentTiming.checkInterval.count()));

    connect(&_checkServerAvailibilityTimer, &QTimer::timeout, this, &AccountState::slotCheckServerAvailibility);
    _checkServerAvailibilityTimer.start(static_cast<int>(currentTiming.serverAvailabilityInterval.count()));

    _maintenanceOverTimer.setSingleShot(true);
    connect(&_maintenanceOverTimer, &QTimer::timeout, this, &AccountState::checkConnectivity);

    QTimer::singleShot(0, this, &AccountState::slotCheckConnection);
}

AccountState::~AccountState()
{
    qDeleteAll(_apps);
}

AccountState *AccountState::loadFromSettings(AccountPtr account, QSettings &settings)
{
    auto *state = new AccountState(account);
    // An account the user logged out of stays signed out: its credentials
    // are neither read nor asked for, and nothing is sent for it.
    if (settings.value(signedOutC(), false).toBool()) {
        state->_signedOutByUser = true;
        state->setState(SignedOut);
    }
    return state;
}

void AccountState::saveToSettings(QSettings &settings) const
{
    if (_signedOutByUser)
        settings.setValue(signedOutC(), true);
    else
        settings.remove(signedOutC());
}

AccountPtr AccountState::account() const
{
    return _account;
}

ConnectionValidator::Status AccountState::connectionStatus() const
{
    return _connectionStatus;
}

QStringList AccountState::connectionErrors() const
{
    return _connectionErrors;
}

AccountState::State AccountState::state() const
{
    return _state;
}

qint64 AccountState::nowMs() const
{
    if (currentTiming.clock)
        return currentTiming.clock().count();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void AccountState::setState(State state)
{
    if (_state != state) {
        qCInfo(lcAccountState) << "AccountState state change: " << stateString(_state) << "->" << stateString(state);
        const State oldState = _state;
        _state = state;

        // One truth for "connected": the status of the last check says
        // connected exactly while the state does, whatever made the state
        // change (a check, the push channel, a forced reconnect).
        if (_state == Connected && _connectionStatus != ConnectionValidator::Connected) {
            qCInfo(lcAccountState) << "AccountState connection status change: " << statusName(_connectionStatus) << "->"
                                   << statusName(ConnectionValidator::Connected);
            _connectionStatus = ConnectionValidator::Connected;
            _connectionErrors.clear();
        } else if (_state != Connected && _connectionStatus == ConnectionValidator::Connected) {
            _connectionStatus = ConnectionValidator::Undefined;
        }

        if (_state == SignedOut) {
            _connectionStatus = ConnectionValidator::Undefined;
            _connectionErrors.clear();
        } else if (oldState == SignedOut && _state == Disconnected) {
            // Signing in again checks at once instead of at the next tick.
            checkConnectivity();
        } else if (_state == ServiceUnavailable || _state == RedirectDetected) {
            // A new check follows at once; the one running is forgotten and
            // ends on its own, without reporting here.
            if (_connectionValidator)
                _connectionValidator->disconnect(this);
            _connectionValidator = nullptr;
            checkConnectivity();
        }
        if (oldState == Connected || _state == Connected)
            emit isConnectedChanged();
        if (_state == Connected)
            _retryCount = 0;
    }

    // Also when unchanged: listeners re-read status and error texts.
    emit stateChanged(_state);
}

QString AccountState::stateString(State state)
{
    switch (state) {
    case SignedOut:
        return tr("Signed out");
    case Disconnected:
        return tr("Disconnected");
    case Connected:
        return tr("Connected");
    case ServiceUnavailable:
        return tr("Service unavailable");
    case RedirectDetected:
        return tr("Redirect detected");
    case MaintenanceMode:
        return tr("Maintenance mode");
    case NetworkError:
        return tr("Network error");
    case ConfigurationError:
        return tr("Configuration error");
    case AskingCredentials:
        return tr("Asking Credentials");
    }
    return tr("Unknown account state");
}

bool AccountState::isSignedOut() const
{
    return _state == SignedOut;
}

void AccountState::signOut()
{
    if (auto *creds = _account->credentials())
        creds->forgetSensitiveData();
    _account->clearCookieJar();
    setState(SignedOut);
    if (!_signedOutByUser) {
        _signedOutByUser = true;
        emit signedOutByUserChanged(this);
    }
}

void AccountState::signIn()
{
    if (_state == SignedOut) {
        _waitingForNewCredentials = false;
        if (_signedOutByUser) {
            _signedOutByUser = false;
            emit signedOutByUserChanged(this);
        }
        setState(Disconnected);
    }
}

void AccountState::trySignIn()
{
    if (isSignedOut() && _account) {
        _account->resetRejectedCertificates();
        signIn();
    }
}

bool AccountState::isConnected() const
{
    return _state == Connected;
}

void AccountState::forceReconnect()
{
    if (isConnected())
        setState(Disconnected);
    checkConnectivity();
}

void AccountState::triggerQueuedConnectionCheck()
{
    QMetaObject::invokeMethod(this, "slotCheckConnection", Qt::QueuedConnection);
}

void AccountState::checkConnectionAtOnce()
{
    // An account that is not connected is already checked by its timer and
    // back-off, or waits for the user.
    if (!isConnected())
        return;
    // The server's answer outweighs a recent ETag request.
    _timeOfLastETagCheck = QDateTime();
    checkConnectivity();
}

QByteArray AccountState::notificationsEtagResponseHeader() const
{
    return _notificationsEtagResponseHeader;
}

void AccountState::setNotificationsEtagResponseHeader(const QByteArray &value)
{
    _notificationsEtagResponseHeader = value;
}

void AccountState::recordSuccessfulEtagRequest(const QDateTime &time)
{
    _timeOfLastETagCheck = time;
}

std::unique_ptr<QSettings> AccountState::settings()
{
    auto s = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
    s->beginGroup(_account->id());
    return s;
}

bool AccountState::isDesktopNotificationsAllowed() const
{
    return _isDesktopNotificationsAllowed;
}

void AccountState::checkConnectivity()
{
    qCInfo(lcAccountState) << "check connectivity";

    if (_removed || isSignedOut() || _waitingForNewCredentials)
        return;

    if (_connectionValidator) {
        qCWarning(lcAccountState) << "ConnectionValidator already running, ignoring" << _account->displayName();
        return;
    }

    // Never check with credentials that were not read yet (the password or
    // a client certificate may be missing); the check resumes once fetched.
    if (!_account->credentials()) {
        qCWarning(lcAccountState) << "No credentials for" << _account->url().toDisplayString() << "- not checking";
        return;
    }
    if (!_account->credentials()->wasFetched()) {
        _waitingForNewCredentials = true;
        _account->credentials()->fetchFromKeychain();
        return;
    }

    // A recent successful ETag request of a connected account stands in for
    // a connection check.
    const ConfigFile cfg;
    const auto pollIntervalSecs = cfg.remotePollInterval().count() / 1000;
    const qint64 elapsed = _timeOfLastETagCheck.isValid() ? _timeOfLastETagCheck.secsTo(QDateTime::currentDateTimeUtc()) : 0;
    if (isConnected() && _timeOfLastETagCheck.isValid() && elapsed <= pollIntervalSecs) {
        qCDebug(lcAccountState) << _account->displayName() << "The last ETag check succeeded within the last "
                                << pollIntervalSecs << "s (" << elapsed << "s). No connection check needed!";
        return;
    }

    auto *conValidator = new ConnectionValidator(AccountStatePtr(this));
    _connectionValidator = conValidator;
    connect(conValidator, &ConnectionValidator::connectionResult, this, &AccountState::slotConnectionValidatorResult);
    if (isConnected()) {
        // Connected: the authenticated PROPFIND alone is enough.
        conValidator->checkAuthentication();
    } else {
        // A fresh access manager, so no connection or cached answer of an
        // earlier failure is reused.
        _account->resetNetworkAccessManager();
        // A fresh TLS configuration: the server may have changed its
        // certificate or its TLS set-up since the last check.
        _account->setSslConfiguration(QSslConfiguration());
        conValidator->checkServerAndAuth();
    }
}

void AccountState::slotCheckConnection()
{
    if (_lastCheckConnectionTime >= 0) {
        const qint64 interval = qBound<qint64>(currentTiming.checkInterval.count(),
            _retryCount * currentTiming.checkInterval.count(), maxBackoffIntervals * currentTiming.checkInterval.count());
        const qint64 elapsed = nowMs() - _lastCheckConnectionTime;
        // The failure was counted when its check ended, a little after the
        // tick that started it, and a coarse timer may fire up to 5% early:
        // a tick that short of the interval is the one the back-off waits
        // for. Skipping it would wait a whole interval more.
        const qint64 tolerance = currentTiming.checkInterval.count() / 20;
        if (elapsed < interval - tolerance) {
            qCInfo(lcAccountState) << "timer has not expired: do not check now" << elapsed << interval;
            return;
        }
    }

    const auto currentState = state();
    const auto *push = _account->pushNotifications();
    const bool isPushNotificationsReady = push && push->isReady();

    // A ready push channel stands in for the periodic check of a connected
    // account; one that is not connected is checked all the same, or a check
    // that failed while the channel came back would stand for good.
    if (currentState != SignedOut && currentState != ConfigurationError && currentState != AskingCredentials
        && !(isPushNotificationsReady && currentState == Connected)) {
        checkConnectivity();
    } else if (currentState == SignedOut && _lastConnectionValidatorStatus == ConnectionValidator::SslError
        && !_signedOutByUser) {
        qCWarning(lcAccountState) << "Account is signed out due to SSL Handshake error. Going to perform a sign-in attempt...";
        trySignIn();
    }
}

void AccountState::slotConnectionValidatorResult(ConnectionValidator::Status status, const QStringList &errors)
{
    if (isSignedOut()) {
        qCWarning(lcAccountState) << "Signed out, ignoring" << statusName(status) << _account->url().toDisplayString();
        return;
    }
    _lastConnectionValidatorStatus = status;

    // After a 503, a maintenance period or a redirect the account returns
    // only after a delay, so that not every client comes back at once.
    if (status == ConnectionValidator::Connected
        && (_connectionStatus == ConnectionValidator::ServiceUnavailable
            || _connectionStatus == ConnectionValidator::MaintenanceMode
            || _connectionStatus == ConnectionValidator::StatusRedirect)) {
        if (_maintenanceToConnectedTime < 0) {
            qCInfo(lcAccountState) << "AccountState reconnection: delaying for" << _maintenanceToConnectedDelay << "ms";
            _maintenanceToConnectedTime = nowMs();
            _maintenanceOverTimer.start(static_cast<int>(_maintenanceToConnectedDelay + 100));
            return;
        }
        const qint64 elapsed = nowMs() - _maintenanceToConnectedTime;
        if (elapsed < _maintenanceToConnectedDelay) {
            // A timer may fire early; the periodic check may come meanwhile.
            // Either way the check that ends the wait must still come, or the
            // account stays in maintenance until a later periodic tick.
            qCInfo(lcAccountState) << "AccountState reconnection: only" << elapsed << "ms have passed";
            _maintenanceOverTimer.start(static_cast<int>(_maintenanceToConnectedDelay - elapsed + 100));
            return;
        }
    }

    if (_connectionStatus != status) {
        qCInfo(lcAccountState) << "AccountState connection status change: " << statusName(_connectionStatus) << "->"
                               << statusName(status);
        _connectionStatus = status;
        // The state stays; the status and its texts changed.
        emit stateChanged(_state);
    }
    _connectionErrors = errors;

    switch (status) {
    case ConnectionValidator::Connected:
        if (_state != Connected) {
            setState(Connected);
            qCInfo(lcAccountState) << "reset retry count";
            _retryCount = 0;
            _lastCheckConnectionTime = nowMs();
            fetchNavigationApps();
            _account->trySetupPushNotifications();
        }
        break;
    case ConnectionValidator::Undefined:
    case ConnectionValidator::NotConfigured:
        setState(Disconnected);
        countFailure();
        break;
    case ConnectionValidator::ServerVersionMismatch:
        setState(ConfigurationError);
        break;
    case ConnectionValidator::StatusNotFound:
        setState(NetworkError);
        countFailure();
        break;
    case ConnectionValidator::CredentialsNotReady:
    case ConnectionValidator::CredentialsWrong:
        handleInvalidCredentials();
        break;
    case ConnectionValidator::SslError:
        // A handshake that failed is not retried on its own; the next
        // timer tick tries to sign in again.
        setState(SignedOut);
        break;
    case ConnectionValidator::ServiceUnavailable:
        _maintenanceToConnectedTime = -1;
        setState(ServiceUnavailable);
        break;
    case ConnectionValidator::MaintenanceMode:
        _maintenanceToConnectedTime = -1;
        setState(MaintenanceMode);
        break;
    case ConnectionValidator::StatusRedirect:
        _maintenanceToConnectedTime = -1;
        setState(RedirectDetected);
        break;
    case ConnectionValidator::Timeout:
        setState(NetworkError);
        countFailure();
        break;
    }
}

void AccountState::countFailure()
{
    ++_retryCount;
    qCInfo(lcAccountState) << "connection retry count" << _retryCount;
    _lastCheckConnectionTime = nowMs();
}

void AccountState::slotCheckServerAvailibility()
{
    const auto currentState = state();
    if (currentState == SignedOut || currentState == Connected || currentState == MaintenanceMode
        || currentState == AskingCredentials) {
        qCInfo(lcAccountState) << "Skipping server availibility check for account" << _account->davUser() << "with state"
                               << currentState;
        return;
    }
    qCInfo(lcAccountState) << "Checking server availibility for account" << _account->davUser();
    auto *job = _account->sendRequest(QByteArrayLiteral("GET"),
        Utility::concatUrlPath(_account->url(), QStringLiteral("/index.php/204")));
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this](QNetworkReply *reply) {
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 204)
            return;
        qCInfo(lcAccountState) << "Server is now available for account" << _account->davUser();
        _lastCheckConnectionTime = -1;
        _retryCount = 0;
        QMetaObject::invokeMethod(this, "slotCheckConnection", Qt::QueuedConnection);
    });
}

void AccountState::handleInvalidCredentials()
{
    if (isSignedOut() || _waitingForNewCredentials)
        return;

    qCInfo(lcAccountState) << "Invalid credentials for" << _account->url().toDisplayString() << "asking user";

    _waitingForNewCredentials = true;
    setState(AskingCredentials);

    AbstractCredentials *creds = _account->credentials();
    if (creds->ready())
        creds->invalidateToken();
    if (auto *httpCreds = qobject_cast<HttpCredentials *>(creds)) {
        // A refresh under way reports through the account's signals.
        if (httpCreds->refreshAccessToken())
            return;
    }
    creds->askFromUser();
}

void AccountState::slotCredentialsFetched(AbstractCredentials *)
{
    // The check runs whether or not the credentials are complete: the
    // server and TLS are checked before the user is asked for anything.
    qCInfo(lcAccountState) << "Fetched credentials for" << _account->url().toDisplayString() << "attempting to connect";
    _waitingForNewCredentials = false;
    checkConnectivity();
}

void AccountState::slotCredentialsAsked(AbstractCredentials *creds)
{
    qCInfo(lcAccountState) << "Credentials asked for" << _account->url().toDisplayString() << "are they ready?"
                           << creds->ready();

    _waitingForNewCredentials = false;

    if (!creds->ready()) {
        // The user cancelled.
        setState(SignedOut);
        return;
    }

    if (_connectionValidator) {
        // New credentials restart the check; the old one must not report.
        _connectionValidator->disconnect(this);
        _connectionValidator->deleteLater();
        _connectionValidator = nullptr;
    }

    checkConnectivity();
}

void AccountState::slotHandleRemoteWipeCheck()
{
    // The remote wipe check decides what happens next: a wipe removes the
    // account, anything else asks the user for credentials. Signing out here
    // would delete the app password before the check has read it, and leave
    // the user signed out without being asked.
    qCInfo(lcAccountState) << "Invalid credentials for" << _account->url().toDisplayString()
                           << "checking for remote wipe request";
}

void AccountState::slotPushNotificationsReady()
{
    // A running check decides: it ends only after the encryption set-up,
    // which the account's folders must not run ahead of. Otherwise the
    // account is connected, in its state and in its connection status.
    if (state() == Connected || _connectionValidator)
        return;
    // The push channel logging in says nothing of the server's files: a
    // server in maintenance (or unavailable, or redirecting) stays so until
    // a check finds it answering normally again.
    const auto currentState = state();
    if (currentState == MaintenanceMode || currentState == ServiceUnavailable || currentState == RedirectDetected
        || _connectionStatus == ConnectionValidator::MaintenanceMode
        || _connectionStatus == ConnectionValidator::ServiceUnavailable
        || _connectionStatus == ConnectionValidator::StatusRedirect) {
        qCInfo(lcAccountState) << "Push notifications are ready, but the server is still" << stateString(currentState);
        return;
    }
    setState(Connected);
}

void AccountState::slotServerUserStatusChanged()
{
    const auto connector = _account->userStatusConnector();
    const bool allowed = !connector || connector->userStatus().state() != UserStatus::OnlineStatus::DoNotDisturb;
    if (allowed == _isDesktopNotificationsAllowed)
        return;
    _isDesktopNotificationsAllowed = allowed;
    emit desktopNotificationsAllowedChanged();
}

void AccountState::endForRemoval()
{
    _removed = true;
    _checkConnectionTimer.stop();
    _maintenanceOverTimer.stop();
    if (_connectionValidator) {
        // A check still running must not report: its result would connect
        // the account again and fetch for it.
        _connectionValidator->disconnect(this);
        _connectionValidator->deleteLater();
        _connectionValidator = nullptr;
    }
}

void AccountState::fetchNavigationApps()
{
    if (_removed)
        return;
    // Without credentials the account has no access manager to ask with.
    if (!_account->credentials() || !_account->networkAccessManager()) {
        qCInfo(lcAccountState) << "No credentials for" << _account->url().toDisplayString() << "- no navigation apps";
        return;
    }
    auto *job = new OcsNavigationAppsJob(_account);
    job->addRawHeader(QByteArrayLiteral("If-None-Match"), _navigationAppsEtagResponseHeader);
    connect(job, &OcsNavigationAppsJob::appsJobFinished, this, &AccountState::slotNavigationAppsFetched);
    connect(job, &OcsNavigationAppsJob::etagResponseHeaderReceived, this, &AccountState::slotEtagResponseHeaderReceived);
    connect(job, &OcsNavigationAppsJob::ocsError, this, &AccountState::slotOcsError);
    job->getNavigationApps();
}

void AccountState::slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode)
{
    if (statusCode == 200) {
        qCDebug(lcAccountState) << "New navigation apps ETag Response Header received " << value;
        _navigationAppsEtagResponseHeader = value;
    }
}

void AccountState::slotOcsError(int statusCode, const QString &message)
{
    qCDebug(lcAccountState) << "Error " << statusCode << " while fetching new navigation apps: " << message;
}

void AccountState::clearAppList()
{
    // Whoever read appList() may still hold the pointers until the event
    // loop turns.
    for (auto *app : qAsConst(_apps))
        app->deleteLater();
    _apps.clear();
}

void AccountState::slotNavigationAppsFetched(const QJsonDocument &reply, int statusCode)
{
    if (!_account)
        return;

    if (statusCode == 304) {
        qCWarning(lcAccountState) << "Status code " << statusCode << " Not Modified - No new navigation apps.";
        return;
    }

    clearAppList();

    if (!reply.isEmpty()) {
        const auto element = reply.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data"));
        const auto navLinks = element.toArray();
        for (const QJsonValue &value : navLinks) {
            if (!value.isObject()) {
                qCWarning(lcAccountState) << "Skipping a navigation app that is not a JSON object:" << value;
                continue;
            }
            const auto navLink = value.toObject();
            _apps << new AccountApp(navLink.value(QStringLiteral("name")).toString(),
                QUrl(navLink.value(QStringLiteral("href")).toString()), navLink.value(QStringLiteral("id")).toString(),
                QUrl(navLink.value(QStringLiteral("icon")).toString()));
        }
    }

    emit hasFetchedNavigationApps();
}

AccountAppList AccountState::appList() const
{
    return _apps;
}

AccountApp *AccountState::findApp(const QString &appId) const
{
    if (appId.isEmpty())
        return nullptr;
    for (auto *app : _apps) {
        if (app->id() == appId)
            return app;
    }
    return nullptr;
}

}
