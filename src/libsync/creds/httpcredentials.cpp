#include "creds/httpcredentials.h"

#include <QAuthenticator>
#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrlQuery>

#include <qt5keychain/keychain.h>

#include "abstractnetworkjob.h"
#include "accessmanager.h"
#include "account.h"
#include "asserts.h"
#include "configfile.h"
#include "networkutil_p.h"
#include "networkjobs.h"
#include "theme.h"
#include "utility.h"

Q_LOGGING_CATEGORY(lcHttpCredentials, "skarvelin.sync.credentials.http", QtInfoMsg)

namespace VYC {

namespace {

const char userC[] = "user";
const char isOAuthC[] = "oauth";
const char clientCertBundleC[] = "clientCertPkcs12";
const char clientCertPasswordC[] = "_clientCertPassword";
const char clientCertificatePEMC[] = "_clientCertificatePEM";
const char clientKeyPEMC[] = "_clientKeyPEM";
const char authenticationFailedC[] = "fernwold-authentication-failed";
const char needRetryC[] = "fernwold-need-retry";
// Set on a job that was already re-sent after a token refresh: a second
// rejection of the same job means the credentials are bad, not stale.
const char retriedAfterRefreshC[] = "fernwold-retried-after-refresh";
const char tokenGenerationC[] = "fernwold-token-generation";

} // namespace

// The access manager of an account with HTTP credentials: adds the
// Authorization header and the client certificate to the account's requests.
class HttpCredentialsAccessManager : public AccessManager
{
public:
    HttpCredentialsAccessManager(const HttpCredentials *cred, QObject *parent = nullptr)
        : AccessManager(parent)
        , _cred(cred)
    {
    }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
    {
        QNetworkRequest req(request);
        // Credentials and the client certificate go only to the account's
        // own scheme, host and port, never where a redirect or a link points.
        const bool toAccount = _cred && _cred->_account && NetworkUtil::sameOrigin(_cred->_account->url(), req.url());

        bool bearer = false;
        if (!req.attribute(HttpCredentials::DontAddCredentialsAttribute).toBool()) {
            // A re-sent request (a retry, a redirect) still carries the header
            // of its first sending; whether it gets one, and which, is decided
            // anew, so no stale token and nothing for another host goes out.
            req.setRawHeader("Authorization", QByteArray());
            if (_cred && toAccount && !_cred->password().isEmpty()) {
                if (_cred->isUsingOAuth()) {
                    req.setRawHeader("Authorization", "Bearer " + _cred->password().toUtf8());
                    bearer = true;
                } else {
                    const QByteArray credHash = QByteArray(_cred->user().toUtf8() + ':' + _cred->password().toUtf8()).toBase64();
                    req.setRawHeader("Authorization", "Basic " + credHash);
                }
            } else if (!req.url().password().isEmpty()) {
                // Credentials written into the URL belong to that URL's host.
                const QByteArray credHash = req.url().userInfo(QUrl::FullyDecoded).toUtf8().toBase64();
                req.setRawHeader("Authorization", "Basic " + credHash);
            }
        }

        if (_cred && toAccount && !_cred->_clientSslKey.isNull() && !_cred->_clientSslCertificate.isNull()) {
            QSslConfiguration sslConfiguration = req.sslConfiguration();
            sslConfiguration.setLocalCertificate(_cred->_clientSslCertificate);
            sslConfiguration.setPrivateKey(_cred->_clientSslKey);
            req.setSslConfiguration(sslConfiguration);
        }

        auto *reply = AccessManager::createRequest(op, req, outgoingData);

        if (_cred && _cred->_isRenewingOAuthToken) {
            // Sent with a token that is being replaced: if it fails, retry it
            // once the new token is there.
            reply->setProperty(needRetryC, true);
        }

        if (bearer) {
            const quint64 generation = _cred->_tokenGeneration;
            reply->setProperty(tokenGenerationC, generation);
            QPointer<const HttpCredentials> cred = _cred;
            connect(reply, &QNetworkReply::finished, reply, [cred, reply, generation] {
                if (cred && generation == cred->_tokenGeneration
                    && reply->error() != QNetworkReply::AuthenticationRequiredError
                    && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 401) {
                    cred->_tokenWorked = true;
                }
            });
        }

        return reply;
    }

private:
    QPointer<const HttpCredentials> _cred;
};

HttpCredentials::HttpCredentials() = default;

HttpCredentials::HttpCredentials(const QString &user, const QString &password, const QByteArray &clientCertBundle,
    const QByteArray &clientCertPassword)
    : _user(user)
    , _password(password)
    , _ready(true)
    , _clientCertBundle(clientCertBundle)
    , _clientCertPassword(clientCertPassword)
{
    if (!unpackClientCertBundle())
        ASSERT(false, "pkcs12 client cert bundle passed to HttpCredentials must be valid");
}

QString HttpCredentials::authType() const
{
    return QStringLiteral("http");
}

QString HttpCredentials::user() const
{
    return _user;
}

QString HttpCredentials::password() const
{
    return _password;
}

void HttpCredentials::setAccount(Account *account)
{
    AbstractCredentials::setAccount(account);
    if (_user.isEmpty())
        fetchUser();
}

QNetworkAccessManager *HttpCredentials::createQNAM() const
{
    auto *qnam = new HttpCredentialsAccessManager(this);
    connect(qnam, &QNetworkAccessManager::authenticationRequired, this, &HttpCredentials::slotAuthentication);
    return qnam;
}

bool HttpCredentials::ready() const
{
    return _ready;
}

QString HttpCredentials::fetchUser()
{
    _user = _account->credentialSetting(QLatin1String(userC)).toString();
    return _user;
}

QString HttpCredentials::keychainKeyFor(const QString &name, bool withAccountId) const
{
    return keychainKey(_account->url().toString(), name, withAccountId ? _account->id() : QString());
}

void HttpCredentials::startReadJob(const QString &key, void (HttpCredentials::*slot)(QKeychain::Job *))
{
    auto *job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    auto settings = ConfigFile::settingsWithGroup(Theme::instance()->appName());
    settings->setParent(job);
    job->setSettings(settings.release());
    job->setInsecureFallback(false);
    job->setKey(key);
    connect(job, &QKeychain::Job::finished, this, slot);
    job->start();
}

void HttpCredentials::startWriteJob(const QString &key, const QByteArray &data, bool asText,
    void (HttpCredentials::*slot)(QKeychain::Job *))
{
    auto *job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    auto settings = ConfigFile::settingsWithGroup(Theme::instance()->appName());
    settings->setParent(job);
    job->setSettings(settings.release());
    job->setInsecureFallback(false);
    job->setKey(key);
    if (asText)
        job->setTextData(QString::fromUtf8(data));
    else
        job->setBinaryData(data);
    connect(job, &QKeychain::Job::finished, this, slot);
    job->start();
}

void HttpCredentials::startDeleteJob(const QString &key)
{
    auto *job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
    auto settings = ConfigFile::settingsWithGroup(Theme::instance()->appName());
    settings->setParent(job);
    job->setSettings(settings.release());
    // On for deletes: a copy an older client left in the fallback store goes too.
    job->setInsecureFallback(true);
    job->setKey(key);
    job->start();
}

void HttpCredentials::fetchFromKeychain()
{
    _wasFetched = true;

    fetchUser();

    if (ready()) {
        emit fetched();
    } else if (!_refreshToken.isEmpty()) {
        refreshAccessToken();
    } else {
        _keychainMigration = false;
        fetchFromKeychainHelper();
    }
}

void HttpCredentials::fetchFromKeychainHelper()
{
    _clientCertBundle = _account->credentialSetting(QLatin1String(clientCertBundleC)).toByteArray();
    if (!_clientCertBundle.isEmpty()) {
        // The bundle password is always stored with the account id.
        startReadJob(keychainKeyFor(_user + QLatin1String(clientCertPasswordC), true),
            &HttpCredentials::slotReadClientCertPasswordJobDone);
        return;
    }

    startReadJob(keychainKeyFor(_user + QLatin1String(clientCertificatePEMC), !_keychainMigration),
        &HttpCredentials::slotReadClientCertPEMJobDone);
}

void HttpCredentials::slotReadClientCertPasswordJobDone(QKeychain::Job *job)
{
    auto *readJob = qobject_cast<QKeychain::ReadPasswordJob *>(job);
    if (readJob && readJob->error() == QKeychain::NoError) {
        _clientCertPassword = readJob->binaryData();
    } else {
        qCWarning(lcHttpCredentials) << "Could not retrieve client cert password from keychain" << job->errorString();
    }

    if (!unpackClientCertBundle())
        qCWarning(lcHttpCredentials) << "Could not unpack client cert bundle";
    _clientCertBundle.clear();
    _clientCertPassword.clear();

    slotReadPasswordFromKeychain();
}

void HttpCredentials::slotReadClientCertPEMJobDone(QKeychain::Job *job)
{
    auto *readJob = qobject_cast<QKeychain::ReadPasswordJob *>(job);
    if (readJob && readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        const QList<QSslCertificate> sslCertificateList = QSslCertificate::fromData(readJob->binaryData(), QSsl::Pem);
        if (!sslCertificateList.isEmpty())
            _clientSslCertificate = sslCertificateList.at(0);
    }

    startReadJob(keychainKeyFor(_user + QLatin1String(clientKeyPEMC), !_keychainMigration),
        &HttpCredentials::slotReadClientKeyPEMJobDone);
}

void HttpCredentials::slotReadClientKeyPEMJobDone(QKeychain::Job *job)
{
    auto *readJob = qobject_cast<QKeychain::ReadPasswordJob *>(job);
    if (readJob && readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        const QByteArray clientKeyPEM = readJob->binaryData();
        for (const auto algorithm : { QSsl::Rsa, QSsl::Dsa, QSsl::Ec }) {
            _clientSslKey = QSslKey(clientKeyPEM, algorithm);
            if (!_clientSslKey.isNull())
                break;
        }
        if (_clientSslKey.isNull())
            qCWarning(lcHttpCredentials) << "Could not load SSL key into Qt!";
    }

    slotReadPasswordFromKeychain();
}

void HttpCredentials::slotReadPasswordFromKeychain()
{
    startReadJob(keychainKeyFor(_user, !_keychainMigration), &HttpCredentials::slotReadJobDone);
}

bool HttpCredentials::keychainUnavailableRetryLater(QKeychain::ReadPasswordJob *)
{
    return false;
}

void HttpCredentials::slotReadJobDone(QKeychain::Job *incoming)
{
    auto *job = qobject_cast<QKeychain::ReadPasswordJob *>(incoming);
    const QKeychain::Error error = incoming->error();

    if (!_keychainMigration && error == QKeychain::EntryNotFound) {
        qCWarning(lcHttpCredentials) << "Could not find keychain entries, attempting to read from legacy locations";
        _keychainMigration = true;
        fetchFromKeychainHelper();
        return;
    }

    if (keychainUnavailableRetryLater(job))
        return;

    const QString secret = job ? job->textData() : QString();
    if (_account->credentialSetting(QLatin1String(isOAuthC)).toBool())
        _refreshToken = secret;
    else
        _password = secret;

    if (_user.isEmpty())
        qCWarning(lcHttpCredentials) << "Strange: User is empty!";

    if (!_refreshToken.isEmpty() && error == QKeychain::NoError) {
        refreshAccessToken();
    } else if (!_password.isEmpty() && error == QKeychain::NoError) {
        _ready = true;
        emit fetched();
    } else {
        _fetchErrorString = error == QKeychain::EntryNotFound ? QString() : incoming->errorString();
        _password = QString();
        _ready = false;
        emit fetched();
    }

    // An entry found only under the older key form moves to the current one.
    if (_keychainMigration && _ready) {
        persist();
        deleteOldKeychainEntries();
        qCWarning(lcHttpCredentials) << "Migrated old keychain entries";
    }
}

bool HttpCredentials::refreshAccessToken()
{
    if (_refreshToken.isEmpty())
        return false;

    const QUrl requestToken = Utility::concatUrlPath(_account->url(), QStringLiteral("/index.php/apps/oauth2/api/v1/token"), {});
    QNetworkRequest req;
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    const QString basicAuth = QStringLiteral("%1:%2").arg(Theme::instance()->oauthClientId(), Theme::instance()->oauthClientSecret());
    req.setRawHeader("Authorization", "Basic " + basicAuth.toUtf8().toBase64());
    req.setAttribute(DontAddCredentialsAttribute, true);

    auto requestBody = new QBuffer;
    const QUrlQuery arguments(QStringLiteral("grant_type=refresh_token&refresh_token=%1").arg(_refreshToken));
    requestBody->setData(arguments.query(QUrl::FullyEncoded).toLatin1());

    auto job = _account->sendRequest("POST", requestToken, req, requestBody);
    requestBody->setParent(job);
    job->setTimeout(qMin(30LL * 1000LL, job->timeoutMsec()));
    connect(job, &SimpleNetworkJob::finishedSignal, this, &HttpCredentials::onRefreshFinished);
    _isRenewingOAuthToken = true;
    return true;
}

void HttpCredentials::onRefreshFinished(QNetworkReply *reply)
{
    const QByteArray body = reply->readAll();
    QJsonParseError jsonParseError;
    const QJsonObject json = QJsonDocument::fromJson(body, &jsonParseError).object();
    const QString accessToken = json.value(QStringLiteral("access_token")).toString();

    if (jsonParseError.error != QJsonParseError::NoError || json.isEmpty()) {
        // The body is left out: it may hold tokens.
        qCWarning(lcHttpCredentials) << "Error while refreshing the token" << reply->errorString() << "body of"
                                     << body.size() << "bytes" << jsonParseError.errorString();
        // Without a usable answer the old access token is not known to be
        // good: stop sending it, so that waiting requests end with an
        // authentication error instead of starting refresh after refresh.
        // The refresh token stays for a later attempt.
        _password = QString();
        _ready = false;
    } else if (accessToken.isEmpty()) {
        qCDebug(lcHttpCredentials) << "Expired refresh token. Logging out";
        // The access token is as dead as the refresh token; neither may go
        // out again, in particular not as a Basic password.
        _refreshToken = QString();
        _password = QString();
        _ready = false;
    } else {
        _ready = true;
        _password = accessToken;
        _refreshToken = json.value(QStringLiteral("refresh_token")).toString();
        ++_tokenGeneration;
        _tokenWorked = false;
        persist();
    }

    _isRenewingOAuthToken = false;
    for (const auto &job : qAsConst(_retryQueue)) {
        if (job)
            job->retry();
    }
    _retryQueue.clear();
    emit fetched();
}

void HttpCredentials::slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator)
{
    Q_UNUSED(authenticator)
    if (!_ready)
        return;
    // Requests that carry no account credentials (the token refresh itself
    // above all) say nothing about our token; retrying them would wait for
    // a refresh that can never end.
    if (reply->request().attribute(DontAddCredentialsAttribute).toBool())
        return;

    qCWarning(lcHttpCredentials) << "Stop request: Authentication failed for " << reply->url().toString(QUrl::RemoveUserInfo);
    reply->setProperty(authenticationFailedC, true);

    if (_isRenewingOAuthToken) {
        reply->setProperty(needRetryC, true);
    } else if (isUsingOAuth() && !reply->property(needRetryC).toBool()) {
        const QVariant generation = reply->property(tokenGenerationC);
        if (generation.isValid() && generation.toULongLong() != _tokenGeneration) {
            // Sent with a token that has been replaced since: just re-send.
            reply->setProperty(needRetryC, true);
        } else if (_tokenGeneration > 0 && !_tokenWorked) {
            qCWarning(lcHttpCredentials) << "The server refused a freshly renewed token; not renewing again";
            _password = QString();
            _ready = false;
        } else {
            reply->setProperty(needRetryC, true);
            qCInfo(lcHttpCredentials) << "Refreshing token";
            refreshAccessToken();
        }
    }
}

bool HttpCredentials::retryIfNeeded(AbstractNetworkJob *job)
{
    auto *reply = job->reply();
    if (!reply || !reply->property(needRetryC).toBool())
        return false;
    // One refresh-and-retry per job: a job rejected again after a fresh
    // token fails and reports the credentials as invalid.
    if (job->property(retriedAfterRefreshC).toBool())
        return false;
    job->setProperty(retriedAfterRefreshC, true);

    if (_isRenewingOAuthToken)
        _retryQueue.append(job);
    else
        job->retry();
    return true;
}

bool HttpCredentials::stillValid(QNetworkReply *reply)
{
    if (reply->error() == QNetworkReply::AuthenticationRequiredError)
        return false;
    if (reply->error() == QNetworkReply::OperationCanceledError)
        return !reply->property(authenticationFailedC).toBool();
    return true;
}

void HttpCredentials::invalidateToken()
{
    if (!_password.isEmpty())
        _previousPassword = _password;
    _password = QString();
    _ready = false;

    fetchUser();
    const QString kck = keychainKeyFor(_user, true);
    if (kck.isEmpty()) {
        qCWarning(lcHttpCredentials) << "InvalidateToken: User is empty, bailing out!";
        return;
    }

    _account->clearCookieJar();

    // With a refresh token the entry holds that token, which stays valid.
    if (!_refreshToken.isEmpty())
        return;

    startDeleteJob(kck);
    // Let the access manager forget credentials it cached, later from the event loop.
    QTimer::singleShot(0, _account, &Account::clearQNAMCache);
}

void HttpCredentials::forgetSensitiveData()
{
    _refreshToken = QString();
    invalidateToken();
    _previousPassword.clear();
}

void HttpCredentials::removeFromKeychain()
{
    forgetSensitiveData();
    if (_user.isEmpty())
        return;
    // A sign-out keeps the client certificate; a removed account keeps nothing.
    for (const char *suffix : { clientCertPasswordC, clientCertificatePEMC, clientKeyPEMC })
        startDeleteJob(keychainKeyFor(_user + QLatin1String(suffix), true));
}

void HttpCredentials::deleteOldKeychainEntries()
{
    const QStringList names { _user, _user + QLatin1String(clientKeyPEMC), _user + QLatin1String(clientCertificatePEMC) };
    for (const QString &name : names)
        startDeleteJob(keychainKeyFor(name, false));
}

bool HttpCredentials::unpackClientCertBundle()
{
    if (_clientCertBundle.isEmpty())
        return true;

    QBuffer certBuffer(&_clientCertBundle);
    certBuffer.open(QIODevice::ReadOnly);
    QList<QSslCertificate> clientCaCertificates;
    return QSslCertificate::importPkcs12(&certBuffer, &_clientSslKey, &_clientSslCertificate, &clientCaCertificates,
        _clientCertPassword);
}

void HttpCredentials::persist()
{
    if (_user.isEmpty())
        return;

    _account->setCredentialSetting(QLatin1String(userC), _user);
    _account->setCredentialSetting(QLatin1String(isOAuthC), isUsingOAuth());
    if (!_clientCertBundle.isEmpty() && _clientCertPassword.isEmpty()) {
        // A bundle without a password is the private key in the clear: it
        // stays out of the settings file, and its certificate and key go to
        // the keychain like any other client certificate.
        _clientCertBundle.clear();
    }
    if (!_clientCertBundle.isEmpty())
        _account->setCredentialSetting(QLatin1String(clientCertBundleC), _clientCertBundle);
    emit _account->wantsAccountSaved(_account);

    if (!_clientCertBundle.isEmpty()) {
        const QByteArray password = _clientCertPassword;
        // The bundle is in the settings now; its secret goes to the keychain.
        _clientCertBundle.clear();
        _clientCertPassword.clear();
        startWriteJob(keychainKeyFor(_user + QLatin1String(clientCertPasswordC), true), password, false,
            &HttpCredentials::slotWriteClientCertPasswordJobDone);
        return;
    }

    if (!_account->credentialSetting(QLatin1String(clientCertBundleC)).isValid() && !_clientSslCertificate.isNull()) {
        startWriteJob(keychainKeyFor(_user + QLatin1String(clientCertificatePEMC), true), _clientSslCertificate.toPem(),
            false, &HttpCredentials::slotWriteClientCertPEMJobDone);
        return;
    }

    slotWritePasswordToKeychain();
}

void HttpCredentials::slotWriteClientCertPasswordJobDone(QKeychain::Job *finishedJob)
{
    if (finishedJob && finishedJob->error() != QKeychain::NoError) {
        qCWarning(lcHttpCredentials) << "Could not write client cert password to credentials" << finishedJob->error()
                                     << finishedJob->errorString();
    }
    slotWritePasswordToKeychain();
}

void HttpCredentials::slotWriteClientCertPEMJobDone(QKeychain::Job *finishedJob)
{
    if (finishedJob && finishedJob->error() != QKeychain::NoError) {
        qCWarning(lcHttpCredentials) << "Could not write client cert to credentials" << finishedJob->error()
                                     << finishedJob->errorString();
    }

    if (!_clientSslKey.isNull()) {
        startWriteJob(keychainKeyFor(_user + QLatin1String(clientKeyPEMC), true), _clientSslKey.toPem(), false,
            &HttpCredentials::slotWriteClientKeyPEMJobDone);
    } else {
        slotWritePasswordToKeychain();
    }
}

void HttpCredentials::slotWriteClientKeyPEMJobDone(QKeychain::Job *finishedJob)
{
    if (finishedJob && finishedJob->error() != QKeychain::NoError) {
        qCWarning(lcHttpCredentials) << "Could not write client key to credentials" << finishedJob->error()
                                     << finishedJob->errorString();
    }
    slotWritePasswordToKeychain();
}

void HttpCredentials::slotWritePasswordToKeychain()
{
    // Only a secret that was read back or given is written: credentials
    // whose secret was never loaded in this run would empty the stored one.
    if ((isUsingOAuth() ? _refreshToken : _password).isEmpty())
        return;
    startWriteJob(keychainKeyFor(_user, true), (isUsingOAuth() ? _refreshToken : _password).toUtf8(), true,
        &HttpCredentials::slotWriteJobDone);
}

void HttpCredentials::slotWriteJobDone(QKeychain::Job *job)
{
    if (job && job->error() != QKeychain::NoError)
        qCWarning(lcHttpCredentials) << "Error while writing password" << job->error() << job->errorString();
}

}
