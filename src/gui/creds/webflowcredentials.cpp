#include "webflowcredentials.h"

#include <QAuthenticator>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>

#include <qt5keychain/keychain.h>

#include "accessmanager.h"
#include "accountlifetime.h"
#include "account.h"
#include "configfile.h"
#include "creds/keychainchunk.h"
#include "creds/webflowcredentialsdialog.h"
#include "networkjobs.h"
#include "networkutil_p.h"
#include "theme.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcWebFlowCredentials, "skarvelin.sync.credentials.webflow", QtInfoMsg)

namespace {
const char clientCertificatePEMC[] = "_clientCertificatePEM";
const char clientKeyPEMC[] = "_clientKeyPEM";
const char clientCaCertificatePEMC[] = "_clientCaCertificatePEM";

template <typename Job>
Job *newKeychainJob()
{
    auto *job = new Job(Theme::instance()->appName());
    auto settings = ConfigFile::settingsWithGroup(Theme::instance()->appName());
    settings->setParent(job);
    job->setSettings(settings.release());
    job->setInsecureFallback(false);
    return job;
}
} // namespace

class WebFlowCredentialsAccessManager : public AccessManager
{
public:
    explicit WebFlowCredentialsAccessManager(const WebFlowCredentials *cred, QObject *parent = nullptr)
        : AccessManager(parent)
        , _cred(cred)
    {
    }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
    {
        QNetworkRequest req(request);
        // The password and the client certificate go only to the account's
        // own scheme, host and port, never where a redirect or a link points.
        const bool toAccount = _cred && _cred->_account && NetworkUtil::sameOrigin(_cred->_account->url(), req.url());
        if (!req.attribute(WebFlowCredentials::DontAddCredentialsAttribute).toBool()) {
            // A re-sent request (a redirect, a retry) still carries the
            // header of its first sending: decided anew for this target.
            req.setRawHeader("Authorization", QByteArray());
            if (toAccount && !_cred->password().isEmpty()) {
                const QByteArray credHash =
                    QByteArray(_cred->user().toUtf8() + ':' + _cred->password().toUtf8()).toBase64();
                req.setRawHeader("Authorization", "Basic " + credHash);
            }
        }

        if (toAccount && !_cred->_clientSslKey.isNull() && !_cred->_clientSslCertificate.isNull()) {
            QSslConfiguration sslConfiguration = req.sslConfiguration();
            sslConfiguration.setLocalCertificate(_cred->_clientSslCertificate);
            sslConfiguration.setPrivateKey(_cred->_clientSslKey);
            auto caCertificates = QSslConfiguration::systemCaCertificates();
            caCertificates.append(_cred->_clientSslCaCertificates);
            sslConfiguration.setCaCertificates(caCertificates);
            req.setSslConfiguration(sslConfiguration);
        }

        return AccessManager::createRequest(op, req, outgoingData);
    }

private:
    // The credentials may go before the manager the account still holds.
    QPointer<const WebFlowCredentials> _cred;
};

WebFlowCredentials::WebFlowCredentials() = default;

WebFlowCredentials::WebFlowCredentials(const QString &user, const QString &password,
    const QSslCertificate &certificate, const QSslKey &key, const QList<QSslCertificate> &caCertificates)
    : _user(user)
    , _password(password)
    , _clientSslKey(key)
    , _clientSslCertificate(certificate)
    , _clientSslCaCertificates(caCertificates)
    , _ready(true)
    , _credentialsValid(true)
{
}

void WebFlowCredentials::setAccount(Account *account)
{
    AbstractCredentials::setAccount(account);
    if (_user.isEmpty())
        fetchUser();
}

QString WebFlowCredentials::authType() const
{
    return QStringLiteral("webflow");
}

QString WebFlowCredentials::user() const
{
    return _user;
}

QString WebFlowCredentials::password() const
{
    return _password;
}

QNetworkAccessManager *WebFlowCredentials::createQNAM() const
{
    qCInfo(lcWebFlowCredentials) << "Get QNAM";
    auto *qnam = new WebFlowCredentialsAccessManager(this);
    connect(qnam, &QNetworkAccessManager::authenticationRequired, this, &WebFlowCredentials::slotAuthentication);
    // Read in the manager's own thread: a manager of another thread may
    // delete the reply before a queued call would reach these credentials.
    connect(qnam, &QNetworkAccessManager::finished, this, &WebFlowCredentials::slotFinished, Qt::DirectConnection);
    return qnam;
}

bool WebFlowCredentials::ready() const
{
    return _ready;
}

QString WebFlowCredentials::fetchUser()
{
    _user = _account->credentialSetting(QStringLiteral("user")).toString();
    return _user;
}

WebFlowCredentials::~WebFlowCredentials()
{
    // The re-login window and its browser login are the account's: they
    // end with its credentials.
    delete _askDialog.data();
}

void WebFlowCredentials::askFromUser()
{
    // A little later: the account drops its connections first (see
    // invalidateToken), which would stall requests already sent on them.
    // The wait, the question to the server and the window all end when
    // the account is removed meanwhile.
    auto *delay = new QTimer(this);
    delay->setSingleShot(true);
    connect(delay, &QTimer::timeout, this, &WebFlowCredentials::askFromUserAsync);
    connect(delay, &QTimer::timeout, delay, &QObject::deleteLater);
    AccountLifetime::bind(delay, _account);
    delay->start(100);
}

void WebFlowCredentials::askFromUserAsync()
{
    // The server decides again how its users log in.
    auto *job = new DetermineAuthTypeJob(_account->sharedFromThis(), this);
    AccountLifetime::bind(job, _account);
    connect(job, &DetermineAuthTypeJob::authType, this, [this](DetermineAuthTypeJob::AuthType type) {
        // Only servers that ask for the older web login get the web view.
        const bool useFlow2 = type != DetermineAuthTypeJob::WebViewFlow;

        if (_askDialog)
            _askDialog->deleteLater();
        _askDialog = new WebFlowCredentialsDialog(_account, useFlow2);
        AccountLifetime::bind(_askDialog.data(), _account);

        if (!useFlow2) {
            QUrl url = _account->url();
            url.setPath(url.path() + QStringLiteral("/index.php/login/flow"));
            _askDialog->setUrl(url);
        }

        _askDialog->setInfo(tr("You have been logged out of your account %1 at %2. Please login again.")
                                .arg(_account->prettyName(), _account->url().toDisplayString()));
        _askDialog->show();

        connect(_askDialog.data(), &WebFlowCredentialsDialog::urlCatched, this, &WebFlowCredentials::slotAskFromUserCredentialsProvided);
        connect(_askDialog.data(), &WebFlowCredentialsDialog::onClose, this, &WebFlowCredentials::slotAskFromUserCancelled);
    });
    job->start();
    qCDebug(lcWebFlowCredentials) << "User needs to reauth!";
}

void WebFlowCredentials::slotAskFromUserCredentialsProvided(const QString &user, const QString &password, const QString &host)
{
    Q_UNUSED(host)
    if (!_askDialog)
        return;

    // The login must be the account's own user; the letter case may differ.
    if (QString::compare(_user, user, Qt::CaseInsensitive) != 0) {
        qCInfo(lcWebFlowCredentials) << "Authed with the wrong user!";
        _askDialog->setError(tr("Please login with the account: %1").arg(_account->prettyName()));
        if (!_askDialog->isUsingFlow2()) {
            QUrl url = _account->url();
            url.setPath(url.path() + QStringLiteral("/index.php/login/flow"));
            _askDialog->setUrl(url);
        }
        return;
    }

    _user = user;
    qCInfo(lcWebFlowCredentials) << "Obtained a new password";
    _password = password;
    _ready = true;
    _credentialsValid = true;
    persist();
    emit asked();

    // Closing would report a cancel: this dialog's end is handled here.
    disconnect(_askDialog.data(), nullptr, this, nullptr);
    _askDialog->close();
    _askDialog->deleteLater();
    _askDialog = nullptr;
}

void WebFlowCredentials::slotAskFromUserCancelled()
{
    qCDebug(lcWebFlowCredentials) << "User cancelled reauth!";
    // The server refused the password and the user gave no new one: ready
    // credentials would only be checked, refused and asked for again.
    _ready = false;
    emit asked();
    if (_askDialog) {
        _askDialog->deleteLater();
        _askDialog = nullptr;
    }
}

bool WebFlowCredentials::stillValid(QNetworkReply *reply)
{
    if (reply->error() != QNetworkReply::NoError) {
        qCWarning(lcWebFlowCredentials) << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error());
        // The network stack's text quotes the URL, which may carry a secret.
        qCWarning(lcWebFlowCredentials) << NetworkUtil::withoutUrlSecrets(reply->errorString(), reply->request().url());
    }
    return reply->error() != QNetworkReply::AuthenticationRequiredError;
}

void WebFlowCredentials::slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator)
{
    if (!_ready || !_credentialsValid)
        return;
    // Another server asking for a login gets nothing of this account.
    if (!NetworkUtil::sameOrigin(_account->url(), reply->url()))
        return;
    qCDebug(lcWebFlowCredentials) << "Requires authentication";
    authenticator->setUser(_user);
    authenticator->setPassword(_password);
    // Offered once: the next challenge before a success means it was refused.
    _credentialsValid = false;
}

void WebFlowCredentials::slotFinished(QNetworkReply *reply)
{
    qCInfo(lcWebFlowCredentials) << "request finished";
    if (reply->error() != QNetworkReply::NoError)
        return;
    // The state itself changes in the credentials' thread.
    QMetaObject::invokeMethod(this, [this] {
        _credentialsValid = true;
        if (_account)
            _account->writeAppPasswordOnce(_password);
    });
}

void WebFlowCredentials::startReadChunk(const QString &key,
    void (WebFlowCredentials::*slot)(VYC::KeychainChunk::ReadJob *))
{
    auto *job = new KeychainChunk::ReadJob(_account, key, _keychainMigration, this);
    connect(job, &KeychainChunk::ReadJob::finished, this, slot);
    job->start();
}

// Reading: certificate, key, CA slots, then the app password.
void WebFlowCredentials::fetchFromKeychain()
{
    _wasFetched = true;
    fetchUser();
    if (_ready) {
        emit fetched();
        return;
    }
    qCInfo(lcWebFlowCredentials) << "Fetch from keychain!";
    fetchFromKeychainHelper();
}

void WebFlowCredentials::fetchFromKeychainHelper()
{
    startReadChunk(_user + QLatin1String(clientCertificatePEMC), &WebFlowCredentials::slotReadClientCertPEMJobDone);
}

void WebFlowCredentials::slotReadClientCertPEMJobDone(KeychainChunk::ReadJob *readJob)
{
    if (readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        const auto certs = QSslCertificate::fromData(readJob->binaryData(), QSsl::Pem);
        if (!certs.isEmpty())
            _clientSslCertificate = certs.first();
    }
    startReadChunk(_user + QLatin1String(clientKeyPEMC), &WebFlowCredentials::slotReadClientKeyPEMJobDone);
}

void WebFlowCredentials::slotReadClientKeyPEMJobDone(KeychainChunk::ReadJob *readJob)
{
    if (readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        QByteArray clientKeyPEM = readJob->binaryData();
        _clientSslKey = QSslKey(clientKeyPEM, QSsl::Rsa);
        if (_clientSslKey.isNull())
            _clientSslKey = QSslKey(clientKeyPEM, QSsl::Dsa);
        if (_clientSslKey.isNull())
            _clientSslKey = QSslKey(clientKeyPEM, QSsl::Ec);
        if (_clientSslKey.isNull())
            qCWarning(lcWebFlowCredentials) << "Could not load SSL key into Qt!";
        clientKeyPEM.fill('\0');
        clientKeyPEM.clear();
    } else {
        qCWarning(lcWebFlowCredentials) << "Unable to read client key" << readJob->errorString();
    }

    _clientSslCaCertificates.clear();
    readSingleClientCaCertPEM();
}

void WebFlowCredentials::readSingleClientCaCertPEM()
{
    if (_clientSslCaCertificates.count() >= maxCaCertificates) {
        qCWarning(lcWebFlowCredentials) << "Maximum client CA cert count exceeded while reading, ignoring after"
                                        << maxCaCertificates;
        slotReadClientCaCertsPEMJobDone(nullptr);
        return;
    }
    startReadChunk(_user + QLatin1String(clientCaCertificatePEMC) + QString::number(_clientSslCaCertificates.count()),
        &WebFlowCredentials::slotReadClientCaCertsPEMJobDone);
}

void WebFlowCredentials::slotReadClientCaCertsPEMJobDone(KeychainChunk::ReadJob *readJob)
{
    if (readJob) {
        if (readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
            const auto certs = QSslCertificate::fromData(readJob->binaryData(), QSsl::Pem);
            // A slot that holds no certificate ends the list: reading it again
            // would never get further.
            if (!certs.isEmpty()) {
                _clientSslCaCertificates.append(certs.first());
                readSingleClientCaCertPEM();
                return;
            }
        } else if (readJob->error() != QKeychain::EntryNotFound || _clientSslCaCertificates.isEmpty()) {
            qCWarning(lcWebFlowCredentials) << "Unable to read client CA cert slot" << _clientSslCaCertificates.count()
                                            << readJob->errorString();
        }
    }

    auto *job = newKeychainJob<QKeychain::ReadPasswordJob>();
    job->setKey(keychainKey(_account->url().toString(), _user, _keychainMigration ? QString() : _account->id()));
    connect(job, &QKeychain::Job::finished, this, &WebFlowCredentials::slotReadPasswordJobDone);
    job->start();
}

void WebFlowCredentials::slotReadPasswordJobDone(QKeychain::Job *incomingJob)
{
    auto *job = qobject_cast<QKeychain::ReadPasswordJob *>(incomingJob);
    const QKeychain::Error error = job->error();

    // Entries of older clients lack the account id: read them all again.
    if (!_keychainMigration && error == QKeychain::EntryNotFound) {
        _keychainMigration = true;
        fetchFromKeychainHelper();
        return;
    }

    if (_user.isEmpty())
        qCWarning(lcWebFlowCredentials) << "Strange: User is empty!";

    if (error == QKeychain::NoError) {
        _password = job->textData();
        _credentialsValid = true;
    }
    _ready = error == QKeychain::NoError;

    emit fetched();

    if (_keychainMigration && _ready) {
        _keychainMigration = false;
        persist();
        deleteKeychainEntries(true);
        qCInfo(lcWebFlowCredentials) << "Migrated old keychain entries";
    }
}

// Writing: certificate, key, CA slots, then the app password, one after the other.
void WebFlowCredentials::persist()
{
    if (_user.isEmpty())
        return;

    _account->setCredentialSetting(QStringLiteral("user"), _user);
    emit _account->wantsAccountSaved(_account);

    if (_clientSslCertificate.isNull()) {
        slotWriteClientCertPEMJobDone(nullptr);
        return;
    }
    auto *job = new KeychainChunk::WriteJob(_account, _user + QLatin1String(clientCertificatePEMC),
        _clientSslCertificate.toPem(), this);
    connect(job, &KeychainChunk::WriteJob::finished, this, &WebFlowCredentials::slotWriteClientCertPEMJobDone);
    job->start();
}

void WebFlowCredentials::slotWriteClientCertPEMJobDone(KeychainChunk::WriteJob *writeJob)
{
    Q_UNUSED(writeJob);
    if (_clientSslKey.isNull()) {
        slotWriteClientKeyPEMJobDone(nullptr);
        return;
    }
    auto *job = new KeychainChunk::WriteJob(_account, _user + QLatin1String(clientKeyPEMC), _clientSslKey.toPem(), this);
    connect(job, &KeychainChunk::WriteJob::finished, this, &WebFlowCredentials::slotWriteClientKeyPEMJobDone);
    job->start();
}

void WebFlowCredentials::slotWriteClientKeyPEMJobDone(KeychainChunk::WriteJob *writeJob)
{
    Q_UNUSED(writeJob);
    _clientSslCaCertificatesWriteQueue.clear();
    if (_clientSslCaCertificates.isEmpty()) {
        slotWriteClientCaCertsPEMJobDone(nullptr);
        return;
    }
    _clientSslCaCertificatesWriteQueue = _clientSslCaCertificates;
    writeSingleClientCaCertPEM();
}

void WebFlowCredentials::writeSingleClientCaCertPEM()
{
    if (_clientSslCaCertificatesWriteQueue.isEmpty()) {
        slotWriteClientCaCertsPEMJobDone(nullptr);
        return;
    }
    const auto cert = _clientSslCaCertificatesWriteQueue.takeFirst();
    const int index = _clientSslCaCertificates.count() - _clientSslCaCertificatesWriteQueue.count() - 1;
    if (index > maxCaCertificates - 1) {
        qCWarning(lcWebFlowCredentials) << "Maximum client CA cert count exceeded while writing slot" << index
                                        << "cutting off after" << maxCaCertificates << "certs";
        _clientSslCaCertificatesWriteQueue.clear();
        slotWriteClientCaCertsPEMJobDone(nullptr);
        return;
    }
    auto *job = new KeychainChunk::WriteJob(_account,
        _user + QLatin1String(clientCaCertificatePEMC) + QString::number(index), cert.toPem(), this);
    connect(job, &KeychainChunk::WriteJob::finished, this, &WebFlowCredentials::slotWriteClientCaCertsPEMJobDone);
    job->start();
}

void WebFlowCredentials::slotWriteClientCaCertsPEMJobDone(KeychainChunk::WriteJob *writeJob)
{
    if (writeJob && !_clientSslCaCertificates.isEmpty()) {
        if (writeJob->error() != QKeychain::NoError)
            qCWarning(lcWebFlowCredentials) << "Error while writing client CA cert" << writeJob->errorString();
        if (!_clientSslCaCertificatesWriteQueue.isEmpty()) {
            writeSingleClientCaCertPEM();
            return;
        }
    }

    // Only a password that was read back or given is written: credentials
    // whose secret was never loaded in this run would empty the stored one.
    if (!_ready || _password.isEmpty()) {
        emit persisted(true);
        return;
    }
    auto *job = newKeychainJob<QKeychain::WritePasswordJob>();
    job->setKey(keychainKey(_account->url().toString(), _user, _account->id()));
    job->setTextData(_password);
    connect(job, &QKeychain::Job::finished, this, &WebFlowCredentials::slotWriteJobDone);
    job->start();
}

void WebFlowCredentials::slotWriteJobDone(QKeychain::Job *job)
{
    // The settings object the job carries is its child and goes with it.
    if (job->error() != QKeychain::NoError)
        qCWarning(lcWebFlowCredentials) << "Error while writing password" << job->errorString();
    emit persisted(job->error() == QKeychain::NoError);
}

void WebFlowCredentials::invalidateToken()
{
    _account->clearCookieJar();
    // Clearing the cache from inside a reply handler would pull the
    // connection from under that reply.
    QTimer::singleShot(0, _account, &Account::clearQNAMCache);
}

void WebFlowCredentials::forgetSensitiveData()
{
    _password.clear();
    _ready = false;
    fetchUser();

    _account->deleteAppPassword();

    const QString kck = keychainKey(_account->url().toString(), _user, _account->id());
    if (kck.isEmpty()) {
        qCDebug(lcWebFlowCredentials) << "InvalidateToken: User is empty, bailing out!";
        return;
    }

    auto *job = newKeychainJob<QKeychain::DeletePasswordJob>();
    job->setKey(kck);
    job->start();

    invalidateToken();
    deleteKeychainEntries();
}

void WebFlowCredentials::deleteKeychainEntries(bool oldKeychainEntries)
{
    const auto startDelete = [this, oldKeychainEntries](const QString &key) {
        auto *job = new KeychainChunk::DeleteJob(_account, key, oldKeychainEntries, this);
        job->start();
    };

    startDelete(_user);

    // A plain sign-out keeps the client certificate; a remote wipe removes it.
    if (_account->isRemoteWipeRequested_HACK())
        deleteClientCertificateEntries(0, oldKeychainEntries);
}

void WebFlowCredentials::removeFromKeychain()
{
    const bool wipe = _account->isRemoteWipeRequested_HACK();
    forgetSensitiveData();
    if (!wipe && !_user.isEmpty())
        deleteClientCertificateEntries(0, false);
}

void WebFlowCredentials::deleteClientCertificateEntries(int firstCaSlot, bool oldKeychainEntries)
{
    if (firstCaSlot == 0) {
        for (const char *suffix : { clientKeyPEMC, clientCertificatePEMC }) {
            auto *job = new KeychainChunk::DeleteJob(_account, _user + QLatin1String(suffix), oldKeychainEntries, this);
            job->start();
        }
    }
    if (firstCaSlot >= maxCaCertificates)
        return;
    // The CA slots are written from 0 without gaps, and may be more than
    // this run read: deleted one after the other up to the first missing one.
    auto *job = new KeychainChunk::DeleteJob(_account,
        _user + QLatin1String(clientCaCertificatePEMC) + QString::number(firstCaSlot), oldKeychainEntries, this);
    connect(job, &KeychainChunk::DeleteJob::finished, this,
        [this, firstCaSlot, oldKeychainEntries](KeychainChunk::DeleteJob *done) {
            if (done->error() == QKeychain::NoError)
                deleteClientCertificateEntries(firstCaSlot + 1, oldKeychainEntries);
        });
    job->start();
}

} // namespace VYC
