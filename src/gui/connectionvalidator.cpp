/*
 * Walks an account through a chain of asynchronous network steps, where a finished step starts the
 * next and a failure ends the chain with a status. checkServerAndAuth enters at the top;
 * checkAuthentication is both a later link of that chain and the entry of the short check, and
 * _isCheckingServerAndAuth tells the two apart once the PROPFIND succeeds. The address, server
 * version and capabilities learned on the way go straight into the shared account, so a check that
 * fails late has still updated it. Results go out through reportResult, which latches _reported so
 * that late replies change nothing.
 */
#include "connectionvalidator.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "accountstate.h"
#include "clientproxy.h"
#include "clientsideencryption.h"
#include "creds/abstractcredentials.h"
#include "networkjobs.h"
#include "theme.h"
#include "userinfo.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcConnectionValidator, "skarvelin.sync.connectionvalidator", QtInfoMsg)

namespace {

// 5 s less than the account state's 62 s check interval, so a check is over
// before the next one is due.
std::chrono::milliseconds requestTimeout{ 57000 };

// A check ends in time: after requestTimeout without data, and (the job
// kinds' own deadline) after requestTimeout however slowly a reply trickles in.
void boundInTime(AbstractNetworkJob *job)
{
    job->setTimeout(requestTimeout.count());
}

QString networkErrorName(QNetworkReply::NetworkError error)
{
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error));
}

QJsonObject objectAt(const QJsonObject &object, std::initializer_list<const char *> keys)
{
    // A missing key or a value that is not an object turns into an empty object, and the walk goes
    // on from there. Without "core", for example, the path core, status yields an empty object
    // whose "version" reads as an empty string, so callers need no checks in between.
    QJsonObject current = object;
    for (const char *key : keys)
        current = current.value(QLatin1String(key)).toObject();
    return current;
}

}

// The value is shared by all validators and read when a request is started; requests already
// running keep the limit they were given.
void ConnectionValidator::setTimeout(std::chrono::milliseconds timeout)
{
    requestTimeout = timeout;
}

std::chrono::milliseconds ConnectionValidator::timeout()
{
    return requestTimeout;
}

// The account is taken from the state once, here. A null state leaves it null, which
// checkServerAndAuth reports as NotConfigured.
ConnectionValidator::ConnectionValidator(AccountStatePtr accountState, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
    , _account(accountState ? accountState->account() : AccountPtr())
{
    qRegisterMetaType<ConnectionValidator::Status>("VYC::ConnectionValidator::Status");
    _stepDeadline.setSingleShot(true);
    connect(&_stepDeadline, &QTimer::timeout, this, [this] {
        qCWarning(lcConnectionValidator) << "The user's data of" << (_account ? _account->url().toDisplayString() : QString())
                                         << "did not arrive in time";
        _errors.append(tr("Timeout"));
        reportResult(Timeout);
    });
}

ConnectionValidator::~ConnectionValidator() = default;

void ConnectionValidator::checkServerAndAuth()
{
    if (!_account) {
        _errors << tr("No Skarvelin account configured");
        reportResult(NotConfigured);
        return;
    }
    qCDebug(lcConnectionValidator) << "Checking server and authentication";

    // Read in slotAuthSuccess: without it the check would stop as Connected after the PROPFIND and
    // never fetch the capabilities.
    _isCheckingServerAndAuth = true;

    // Both continuations are handed over as strings resolved at run time, so renaming either slot
    // still compiles and only fails when the check runs.
    ClientProxy::setupAccountProxy(_account.data(), this, SLOT(systemProxyLookupDone(QNetworkProxy)), "slotCheckRedirectCostFreeUrl");
}

void ConnectionValidator::systemProxyLookupDone(const QNetworkProxy &proxy)
{
    // The lookup result can arrive between the report and the deferred deletion.
    if (_reported)
        return;
    if (!_account) {
        qCWarning(lcConnectionValidator) << "Bailing out, Account had been deleted";
        return;
    }

    ClientProxy::useSystemProxy(_account.data(), proxy);

    slotCheckRedirectCostFreeUrl();
}

void ConnectionValidator::slotCheckRedirectCostFreeUrl()
{
    if (_reported)
        return;
    auto *job = new CheckRedirectCostFreeUrlJob(_account, this);
    boundInTime(job);
    job->setIgnoreCredentialFailure(true);
    connect(job, &CheckRedirectCostFreeUrlJob::timeout, this, &ConnectionValidator::slotJobTimeout);
    connect(job, &CheckRedirectCostFreeUrlJob::jobFinished, this, &ConnectionValidator::slotCheckRedirectCostFreeUrlFinished);
    job->start();
}

void ConnectionValidator::slotCheckRedirectCostFreeUrlFinished(int statusCode)
{
    if (_reported)
        return;
    // Both ends count: 301, 302 and 307 end the check here, while 200 goes on to status.php.
    if (statusCode >= 301 && statusCode <= 307) {
        reportResult(StatusRedirect);
        return;
    }
    slotCheckServerAndAuth();
}

void ConnectionValidator::slotCheckServerAndAuth()
{
    if (_reported)
        return;
    auto *checkJob = new CheckServerJob(_account, this);
    boundInTime(checkJob);
    checkJob->setIgnoreCredentialFailure(true);
    connect(checkJob, &CheckServerJob::instanceFound, this, &ConnectionValidator::slotStatusFound);
    connect(checkJob, &CheckServerJob::instanceNotFound, this, &ConnectionValidator::slotNoStatusFound);
    connect(checkJob, &CheckServerJob::timeout, this, &ConnectionValidator::slotJobTimeout);
    checkJob->start();
}

void ConnectionValidator::slotStatusFound(const QUrl &url, const QJsonObject &info)
{
    if (_reported)
        return;
    const QString version = CheckServerJob::version(info);
    qCInfo(lcConnectionValidator) << "** Application: Fernwold found: " << url.toDisplayString() << " with version "
                                  << CheckServerJob::versionString(info) << "(" << version << ")";

    // The address differs when status.php was reached through a redirect. An account on https
    // follows to another https address but keeps its own when the target has any other scheme; an
    // account on http follows to either. In the refused case the check carries on against the old
    // address.
    if (url != _account->url()) {
        // Only a secure account may move, and only to a secure address: the
        // credentials follow the account URL.
        if (_account->url().scheme() == QLatin1String("https") && url.scheme() != QLatin1String("https")) {
            qCWarning(lcConnectionValidator) << "status.php was redirected to" << url.toDisplayString()
                                             << "which is not secure; keeping" << _account->url().toDisplayString();
        } else {
            qCInfo(lcConnectionValidator) << "status.php was redirected to" << url.toDisplayString();
            _account->setUrl(url);
            emit _account->wantsAccountSaved(_account.data());
        }
    }

    // On false the result has already been reported, so returning is all that is left. An empty
    // version skips the test here; the capabilities may still supply one.
    if (!version.isEmpty() && !setAndCheckServerVersion(version))
        return;

    if (info.value(QStringLiteral("maintenance")).toBool()) {
        reportResult(MaintenanceMode);
        return;
    }

    // Going through the event loop lets this slot and the job's signal return before the next
    // request starts.
    QTimer::singleShot(0, this, &ConnectionValidator::checkAuthentication);
}

void ConnectionValidator::slotNoStatusFound(QNetworkReply *reply)
{
    if (_reported)
        return;
    auto *job = qobject_cast<AbstractNetworkJob *>(sender());
    const QString jobError = job ? job->errorString() : QString();
    qCWarning(lcConnectionValidator) << networkErrorName(reply->error()) << reply->errorString() << jobError
                                     << reply->peek(1024);

    if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
        reportResult(SslError);
        return;
    }

    // Refused credentials only change the text; the status is StatusNotFound either way.
    if (_account->credentials() && !_account->credentials()->stillValid(reply))
        _errors.append(tr("Authentication error: Either username or password are wrong."));
    else
        _errors.append(jobError);
    reportResult(StatusNotFound);
}

void ConnectionValidator::slotJobTimeout(const QUrl &url)
{
    Q_UNUSED(url);
    if (_reported)
        return;
    _errors.append(tr("Timeout"));
    reportResult(Timeout);
}

void ConnectionValidator::checkAuthentication()
{
    if (_reported)
        return;
    AbstractCredentials *creds = _account->credentials();
    // No request goes out without usable credentials, so a missing login is not mistaken for a
    // wrong one.
    if (!creds || !creds->ready()) {
        reportResult(CredentialsNotReady);
        return;
    }

    qCDebug(lcConnectionValidator) << "# Check whether authenticated propfind works.";
    auto *job = new PropfindJob(_account, QStringLiteral("/"), this);
    boundInTime(job);
    job->setProperties(QList<QByteArray>() << QByteArrayLiteral("getlastmodified"));
    connect(job, &PropfindJob::result, this, &ConnectionValidator::slotAuthSuccess);
    connect(job, &PropfindJob::finishedWithError, this, &ConnectionValidator::slotAuthFailed);
    job->start();
}

void ConnectionValidator::slotAuthFailed(QNetworkReply *reply)
{
    if (_reported)
        return;
    auto *job = qobject_cast<AbstractNetworkJob *>(sender());
    // Timeout is also the fallback: it stands for a missing reply and for errors that no branch
    // below gives a status of their own. A 500 reply, for instance, reports Timeout with its error
    // text, unless the credentials object rejects the reply.
    Status status = Timeout;

    if (!reply) {
        // A failure without a reply carries no error of its own.
    } else if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
        _errors << (job ? job->errorStringParsingBody() : reply->errorString());
        status = SslError;
    } else if (reply->error() == QNetworkReply::AuthenticationRequiredError
        || (_account->credentials() && !_account->credentials()->stillValid(reply))) {
        qCWarning(lcConnectionValidator) << "******** Password is wrong!" << reply->error() << (job ? job->errorString() : QString());
        _errors << tr("The provided credentials are not correct");
        status = CredentialsWrong;
    } else if (reply->error() != QNetworkReply::NoError) {
        _errors << (job ? job->errorStringParsingBody() : reply->errorString());

        const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A 503 gets a status of its own, and the text collected just above is dropped again.
        if (httpStatus == 503) {
            _errors.clear();
            status = ServiceUnavailable;
        }
    }

    reportResult(status);
}

void ConnectionValidator::slotAuthSuccess()
{
    if (_reported)
        return;
    _errors.clear();
    if (!_isCheckingServerAndAuth) {
        reportResult(Connected);
        return;
    }

    auto *job = new JsonApiJob(_account, QStringLiteral("ocs/v1.php/cloud/capabilities"), this);
    boundInTime(job);
    connect(job, &JsonApiJob::jsonReceived, this, &ConnectionValidator::slotCapabilitiesRecieved);
    job->start();
}

void ConnectionValidator::slotCapabilitiesRecieved(const QJsonDocument &json)
{
    if (_reported)
        return;
    const auto caps = objectAt(json.object(), { "ocs", "data", "capabilities" });
    qCInfo(lcConnectionValidator) << "Server capabilities" << caps;
    _account->setCapabilities(caps.toVariantMap());

    // The second chance to learn the version: if status.php named none, the minimum is enforced
    // here for the first time.
    const QString serverVersion = objectAt(caps, { "core", "status" }).value(QStringLiteral("version")).toString();
    if (!serverVersion.isEmpty() && !setAndCheckServerVersion(serverVersion))
        return;

    const auto directEditing = objectAt(caps, { "files", "directEditing" });
    const QUrl directEditingURL(directEditing.value(QStringLiteral("url")).toString());
    const QString directEditingETag = directEditing.value(QStringLiteral("etag")).toString();
    _account->fetchDirectEditors(directEditingURL, directEditingETag);

    fetchUser();
}

void ConnectionValidator::fetchUser()
{
    auto *userInfo = new UserInfo(_accountState.data(), true, true, this);
    connect(userInfo, &UserInfo::fetchedLastInfo, this, &ConnectionValidator::slotUserFetched);
    // The fetcher retries a failing request on its own for as long as it is
    // active; the check must end all the same.
    _stepDeadline.start(static_cast<int>(requestTimeout.count()));
    // Activated after the timer is running: should the data come at once, slotUserFetched then
    // stops a timer that has started.
    userInfo->setActive(true);
}

void ConnectionValidator::slotUserFetched(UserInfo *userInfo)
{
    if (_reported)
        return;
    // Left running, the deadline could cut off the encryption set-up with a Timeout.
    _stepDeadline.stop();
    if (userInfo) {
        // Deactivating ends the fetcher's retries; deletion is deferred because its own signal is
        // still being delivered.
        userInfo->setActive(false);
        userInfo->deleteLater();
    }

    ClientSideEncryption *e2e = _account->e2e();
    connect(e2e, &ClientSideEncryption::initializationFinished, this, &ConnectionValidator::finishAsConnected);
    e2e->initialize(_account);
}

// Returns false after having reported ServerVersionMismatch itself. Must be called directly from a
// job's slot, because it finds the job through sender().
bool ConnectionValidator::setAndCheckServerVersion(const QString &version)
{
    qCInfo(lcConnectionValidator) << _account->url().toDisplayString() << "has server version" << version;
    _account->setServerVersion(version);

    // A version number of 0 passes, as does 7.0.0 itself; 6.9.9 is turned down.
    if (_account->serverVersionInt() != 0 && _account->serverVersionInt() < Account::makeServerVersion(7, 0, 0)) {
        _errors.append(tr("The configured server for this client is too old"));
        _errors.append(tr("Please update to the latest server and restart the client."));
        reportResult(ServerVersionMismatch);
        return false;
    }

    // The sender is the status.php job or the capabilities job, depending on the calling slot; its
    // reply tells whether HTTP/2 was in use.
    if (auto *job = qobject_cast<AbstractNetworkJob *>(sender())) {
        if (auto *reply = job->reply())
            _account->setHttp2Supported(reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool());
    }
    return true;
}

void ConnectionValidator::finishAsConnected()
{
    reportResult(Connected);
}

void ConnectionValidator::reportResult(Status status)
{
    if (_reported)
        return;
    // Set before the signal, so that a receiver whose code leads back here cannot cause a second
    // report.
    _reported = true;
    _stepDeadline.stop();
    // The encryption object is the account's and can outlive this check; its finish must not reach
    // an object about to go.
    if (_account)
        disconnect(_account->e2e(), nullptr, this, nullptr);
    emit connectionResult(status, _errors);
    // Deferred, since this often runs inside a signal of one of the child jobs, which die with
    // this object.
    deleteLater();
}

}
