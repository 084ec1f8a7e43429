#include "fernwoldsetupwizard.h"

#include <QDir>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTimer>

#include "account.h"
#include "accountmanager.h"
#include "clientproxy.h"
#include "configfile.h"
#include "creds/abstractcredentials.h"
#include "creds/credentialsfactory.h"
#include "folderman.h"
#include "networkjobs.h"
#include "theme.h"
#include "utility.h"

namespace VYC {

namespace {

QPointer<FernwoldSetupWizard> wiz = nullptr;
int serverCheckTimeoutForTesting = 0;

// How often an authenticated request may move the account to another
// address before the set-up gives up: a server that keeps redirecting
// would otherwise be followed for ever.
const int maxAuthedRedirects = 10;

// Scheduled syncing is off while the set-up runs, so that no run starts
// under an account that is half made; the application's slot for the
// wizard's result switches it on again.
void setScheduledSyncEnabled(bool enabled)
{
    qCInfo(lcWizard) << "Scheduled syncing" << (enabled ? "resumed" : "paused") << "for the account set-up";
    if (auto *folderMan = FolderMan::instance())
        folderMan->setSyncEnabled(enabled);
}

} // namespace

FernwoldSetupWizard::FernwoldSetupWizard(QObject *parent)
    : QObject(parent)
    , _fernwoldWizard(new FernwoldWizard)
    , _remoteFolder()
{
    connect(_fernwoldWizard, &FernwoldWizard::determineAuthType, this, &FernwoldSetupWizard::slotCheckServer);
    connect(_fernwoldWizard, &FernwoldWizard::connectToVYUrl, this, &FernwoldSetupWizard::slotConnectToVYUrl);
    connect(_fernwoldWizard, &FernwoldWizard::createLocalAndRemoteFolders, this, &FernwoldSetupWizard::slotCreateLocalAndRemoteFolders);
    // A queued call: it runs after the wizard has handled the step that
    // finished it.
    connect(_fernwoldWizard, &FernwoldWizard::basicSetupFinished, this, &FernwoldSetupWizard::slotAssistantFinished, Qt::QueuedConnection);
    connect(_fernwoldWizard, &QDialog::finished, this, &QObject::deleteLater);
    connect(_fernwoldWizard, &FernwoldWizard::skipFolderConfiguration, this, &FernwoldSetupWizard::slotSkipFolderConfiguration);
}

FernwoldSetupWizard::~FernwoldSetupWizard()
{
    _fernwoldWizard->deleteLater();
}

void FernwoldSetupWizard::runWizard(QObject *obj, const char *amember, QWidget *parent)
{
    ConfigFile cfg;
    const QString overrideUrl = cfg.overrideServerUrl();
    if (!overrideUrl.isEmpty()) {
        Theme::instance()->setOverrideServerUrl(overrideUrl);
        Theme::instance()->setForceOverrideServerUrl(true);
        Theme::instance()->setVfsEnabled(cfg.isVfsEnabled());
        Theme::instance()->setStartLoginFlowAutomatically(true);
    }
    if (!wiz.isNull()) {
        bringWizardToFrontIfVisible();
        return;
    }

    wiz = new FernwoldSetupWizard(parent);
    connect(wiz, SIGNAL(fernwoldWizardDone(int)), obj, amember);
    setScheduledSyncEnabled(false);
    wiz->showWizardForNewAccount();
}

bool FernwoldSetupWizard::bringWizardToFrontIfVisible()
{
    if (wiz.isNull())
        return false;
    wiz->_fernwoldWizard->raiseWizard();
    return true;
}

FernwoldWizard *FernwoldSetupWizard::runningWizard()
{
    return wiz.isNull() ? nullptr : wiz->_fernwoldWizard;
}

void FernwoldSetupWizard::showWizardForNewAccount()
{
    AccountPtr account = AccountManager::createAccount();
    account->setCredentials(CredentialsFactory::create(QStringLiteral("dummy")));
    account->setUrl(QUrl(Theme::instance()->overrideServerUrl()));
    _fernwoldWizard->setAccount(account);
    _fernwoldWizard->setEnteredServerUrl(account->url().toString());

    // Set up the local and remote folder defaults.
    _remoteFolder = Theme::instance()->defaultServerFolder();
    QString localFolder = Theme::instance()->defaultClientFolder();
    if (!QDir(localFolder).isAbsolute())
        localFolder = QDir::homePath() + QLatin1Char('/') + localFolder;
    _fernwoldWizard->setProperty("localFolder", localFolder);
    const QString overrideLocalDir = ConfigFile().overrideLocalDir();
    if (!overrideLocalDir.isEmpty())
        _fernwoldWizard->setProperty("localFolder", overrideLocalDir);
    _fernwoldWizard->setRemoteFolder(_remoteFolder);

    _fernwoldWizard->setStartId(WizardCommon::Page_ServerSetup);
    _fernwoldWizard->restart();
    _fernwoldWizard->adjustWizardSize();
    _fernwoldWizard->open();
    _fernwoldWizard->raise();
}

void FernwoldSetupWizard::slotCheckServer(const QString &urlString)
{
    QString fixedUrl = urlString;
    QUrl url = QUrl::fromUserInput(fixedUrl);
    if (!fixedUrl.startsWith(QLatin1String("http://")) && !fixedUrl.startsWith(QLatin1String("https://")))
        url.setScheme(QStringLiteral("https"));
    // A name and password typed into the address belong into the login
    // fields, never into the account's URL, its requests or the settings.
    url = url.adjusted(QUrl::RemoveUserInfo);
    AccountPtr account = _fernwoldWizard->account();
    account->setUrl(url);

    // Every check starts clean: no proxy or TLS settings from an earlier
    // attempt with another address.
    account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));

    // The client certificate chosen on the address page goes into the TLS
    // configuration of the check; later the credentials carry it.
    account->setSslConfiguration(QSslConfiguration());
    QSslConfiguration sslConfiguration = account->getOrCreateSslConfig();
    if (!_fernwoldWizard->_clientSslCertificate.isNull()) {
        sslConfiguration.setLocalCertificate(_fernwoldWizard->_clientSslCertificate);
        sslConfiguration.setPrivateKey(_fernwoldWizard->_clientSslKey);
    }
    auto caCerts = sslConfiguration.systemCaCertificates();
    caCerts.append(_fernwoldWizard->_clientSslCaCertificates);
    sslConfiguration.setCaCertificates(caCerts);
    account->setSslConfiguration(sslConfiguration);
    account->networkAccessManager()->clearAccessCache();

    ClientProxy::setupAccountProxy(account.data(), this, SLOT(slotSystemProxyLookupDone(QNetworkProxy)), "slotFindServer");
}

void FernwoldSetupWizard::slotSystemProxyLookupDone(const QNetworkProxy &proxy)
{
    ClientProxy::useSystemProxy(_fernwoldWizard->account().data(), proxy);
    slotFindServer();
}

void FernwoldSetupWizard::slotFindServer()
{
    AccountPtr account = _fernwoldWizard->account();
    // Nothing of an earlier login goes to the server being checked.
    account->setCredentials(CredentialsFactory::create(QStringLiteral("dummy")));

    startServerCheck(false);
}

void FernwoldSetupWizard::startServerCheck(bool afterRedirectProbe)
{
    AccountPtr account = _fernwoldWizard->account();
    auto *job = new CheckServerJob(account, this);
    job->setIgnoreCredentialFailure(true);
    connect(job, &CheckServerJob::instanceFound, this, &FernwoldSetupWizard::slotFoundServer);
    if (afterRedirectProbe)
        connect(job, &CheckServerJob::instanceNotFound, this, &FernwoldSetupWizard::slotNoServerFound);
    else
        connect(job, &CheckServerJob::instanceNotFound, this, &FernwoldSetupWizard::slotFindServerBehindRedirect);
    connect(job, &CheckServerJob::timeout, this, &FernwoldSetupWizard::slotNoServerFoundTimeout);
    int timeout = account->url().scheme() == QLatin1String("https") ? 30 * 1000 : 10 * 1000;
    if (serverCheckTimeoutForTesting > 0)
        timeout = serverCheckTimeoutForTesting;
    job->setTimeout(timeout);
    job->start();
}

void FernwoldSetupWizard::setServerCheckTimeoutForTesting(int msec)
{
    serverCheckTimeoutForTesting = msec;
}

void FernwoldSetupWizard::slotFindServerBehindRedirect()
{
    AccountPtr account = _fernwoldWizard->account();

    // Only an unbroken chain of permanent redirects from the address itself
    // says where the server now lives.
    auto *redirectCheckJob = account->sendRequest(QByteArrayLiteral("GET"), account->url());
    redirectCheckJob->setTimeout(qMin(2000LL, redirectCheckJob->timeoutMsec()));

    auto permanentRedirects = std::make_shared<int>(0);
    connect(redirectCheckJob, &AbstractNetworkJob::redirected, this,
        [permanentRedirects, account](QNetworkReply *reply, const QUrl &targetUrl, int count) {
            const int httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const bool downgrade = account->url().scheme() == QLatin1String("https") && targetUrl.scheme() != QLatin1String("https");
            if (count == *permanentRedirects && (httpCode == 301 || httpCode == 308) && !downgrade) {
                qCInfo(lcWizard) << account->url().toDisplayString(QUrl::RemoveUserInfo) << " was redirected to"
                                 << targetUrl.toDisplayString(QUrl::RemoveUserInfo);
                account->setUrl(targetUrl.adjusted(QUrl::RemoveUserInfo));
                *permanentRedirects += 1;
            }
        });

    connect(redirectCheckJob, &SimpleNetworkJob::finishedSignal, this, [this]() { startServerCheck(true); });
}

void FernwoldSetupWizard::slotFoundServer(const QUrl &url, const QJsonObject &info)
{
    const QString serverVersion = CheckServerJob::version(info);

    _fernwoldWizard->appendToConfigurationLog(tr("<font color=\"green\">Successfully connected to %1: %2 version %3 (%4)</font><br/><br/>")
                                                  .arg(Utility::escape(url.toString(QUrl::RemoveUserInfo)),
                                                      Utility::escape(Theme::instance()->appNameGUI()),
                                                      Utility::escape(CheckServerJob::versionString(info)),
                                                      Utility::escape(serverVersion)));

    AccountPtr account = _fernwoldWizard->account();
    account->setServerVersion(serverVersion);

    if (url != account->url()) {
        qCInfo(lcWizard) << account->url().toDisplayString(QUrl::RemoveUserInfo) << " was redirected to"
                         << url.toDisplayString(QUrl::RemoveUserInfo);
        account->setUrl(url.adjusted(QUrl::RemoveUserInfo));
    }

    slotDetermineAuthType();
}

void FernwoldSetupWizard::slotNoServerFound(QNetworkReply *reply)
{
    auto *job = qobject_cast<CheckServerJob *>(sender());
    AccountPtr account = _fernwoldWizard->account();

    QString msg;
    if (!account->url().isValid()) {
        msg = tr("Invalid URL");
    } else {
        msg = tr("Failed to connect to %1 at %2:<br/>%3")
                  .arg(Utility::escape(Theme::instance()->appNameGUI()),
                      Utility::escape(account->url().toString(QUrl::RemoveUserInfo)),
                      Utility::escape(job ? job->errorString() : reply->errorString()));
    }
    const bool isDowngradeAdvised = isHttpRetryAdvisable(reply);

    _fernwoldWizard->showPageError(msg, isDowngradeAdvised);

    // Certificates the user refused are asked about again on the next try.
    account->resetRejectedCertificates();
}

void FernwoldSetupWizard::slotNoServerFoundTimeout(const QUrl &url)
{
    _fernwoldWizard->showPageError(tr("Timeout while trying to connect to %1 at %2.")
                                       .arg(Utility::escape(Theme::instance()->appNameGUI()),
                                           Utility::escape(url.toString(QUrl::RemoveUserInfo))),
        false);
}

void FernwoldSetupWizard::slotDetermineAuthType()
{
    auto *job = new DetermineAuthTypeJob(_fernwoldWizard->account(), this);
    connect(job, &DetermineAuthTypeJob::authType, _fernwoldWizard, &FernwoldWizard::setAuthType);
    job->start();
}

void FernwoldSetupWizard::slotConnectToVYUrl(const QString &url)
{
    qCInfo(lcWizard) << "Connect to url: " << QUrl(url).toDisplayString(QUrl::RemoveUserInfo);
    AbstractCredentials *creds = _fernwoldWizard->getCredentials();
    _fernwoldWizard->account()->setCredentials(creds);
    _authedRedirects = 0;

    const auto fetchUserNameJob = new JsonApiJob(_fernwoldWizard->account()->sharedFromThis(), QStringLiteral("/ocs/v1.php/cloud/user"));
    connect(fetchUserNameJob, &JsonApiJob::jsonReceived, this, [this, url](const QJsonDocument &json, int statusCode) {
        if (statusCode != 100)
            qCWarning(lcWizard) << "Could not fetch username.";

        sender()->deleteLater();

        const auto objData = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
        const auto userId = objData.value(QStringLiteral("id")).toString(QString());
        const auto displayName = objData.value(QStringLiteral("display-name")).toString(QString());
        _fernwoldWizard->account()->setDavUser(userId);
        _fernwoldWizard->account()->setDavDisplayName(displayName);

        const QString accountUrl = _fernwoldWizard->account()->url().toString(QUrl::RemoveUserInfo);
        _fernwoldWizard->setField(QStringLiteral("VYUrl"), accountUrl);
        _fernwoldWizard->appendToConfigurationLog(tr("Trying to connect to %1 at %2 …").arg(Theme::instance()->appNameGUI(), accountUrl));

        testAuthenticatedConnection();
    });
    fetchUserNameJob->start();
}

void FernwoldSetupWizard::testAuthenticatedConnection()
{
    auto *job = new PropfindJob(_fernwoldWizard->account(), QStringLiteral("/"), this);
    job->setIgnoreCredentialFailure(true);
    // A redirect is judged by slotAuthError, not followed.
    job->setFollowRedirects(false);
    job->setProperties(QList<QByteArray>() << "getlastmodified");
    connect(job, &PropfindJob::result, _fernwoldWizard, &FernwoldWizard::successfulStep);
    connect(job, &PropfindJob::finishedWithError, this, &FernwoldSetupWizard::slotAuthError);
    job->start();
}

void FernwoldSetupWizard::slotAuthError()
{
    QString errorMsg;

    auto *job = qobject_cast<PropfindJob *>(sender());
    if (!job) {
        qCWarning(lcWizard) << "Cannot check for authed redirects. This slot should be invoked from PropfindJob!";
        return;
    }
    QNetworkReply *reply = job->reply();
    AccountPtr account = _fernwoldWizard->account();

    const QUrl redirectUrl = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!redirectUrl.isEmpty()) {
        const QUrl target = reply->url().resolved(redirectUrl);
        qCInfo(lcWizard) << "Authed request was redirected to" << target.toDisplayString(QUrl::RemoveUserInfo);

        // A redirect may move the account to another address below which
        // the DAV path lives, a bounded number of times and never from
        // https to plain http.
        // The DAV path begins with "/" itself: the target's path ends with it
        // when the server moved as a whole.
        QString path = target.path(QUrl::FullyDecoded);
        const QString expectedPath = account->davPath();
        const bool downgrade = account->url().scheme() == QLatin1String("https") && target.scheme() != QLatin1String("https");
        if (path.endsWith(expectedPath) && !downgrade && _authedRedirects < maxAuthedRedirects) {
            path.chop(expectedPath.size());
            QUrl redirectedUrl = target.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
            redirectedUrl.setPath(path);
            ++_authedRedirects;
            qCInfo(lcWizard) << "Setting account url to" << redirectedUrl.toDisplayString();
            account->setUrl(redirectedUrl);
            testAuthenticatedConnection();
            return;
        }
        errorMsg = tr("The authenticated request to the server was redirected to "
                      "\"%1\". The URL is bad, the server is misconfigured.")
                       .arg(Utility::escape(target.toString(QUrl::RemoveUserInfo)));
    } else if (reply->error() == QNetworkReply::ContentNotFoundError) {
        // Refused as missing, not as unauthorised: the login holds.
        _fernwoldWizard->successfulStep();
        return;
    } else if (reply->error() != QNetworkReply::NoError) {
        if (!account->credentials()->stillValid(reply)) {
            errorMsg = tr("Access forbidden by server. To verify that you have proper access, "
                          "<a href=\"%1\">click here</a> to access the service with your browser.")
                           .arg(Utility::escape(account->url().toString(QUrl::RemoveUserInfo)));
        } else {
            errorMsg = job->errorStringParsingBody();
        }
    } else {
        errorMsg = tr("There was an invalid response to an authenticated WebDAV request");
    }

    _fernwoldWizard->raiseWizard();
    const int current = _fernwoldWizard->currentId();
    if (current == WizardCommon::Page_OAuthCreds || current == WizardCommon::Page_Flow2AuthCreds
        || current == WizardCommon::Page_WebView) {
        // These pages show no errors: the address page does.
        _fernwoldWizard->back();
    }
    const bool isDowngradeAdvised = _fernwoldWizard->currentId() == WizardCommon::Page_ServerSetup && isHttpRetryAdvisable(reply);
    _fernwoldWizard->showPageError(errorMsg, isDowngradeAdvised);
}

bool FernwoldSetupWizard::isHttpRetryAdvisable(QNetworkReply *reply)
{
    if (!reply || reply->url().scheme() != QLatin1String("https"))
        return false;

    switch (reply->error()) {
    case QNetworkReply::NoError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
        return false;
    default:
        break;
    }
    // A server that demands https has said so.
    return !reply->hasRawHeader("Strict-Transport-Security");
}

void FernwoldSetupWizard::slotCreateLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder)
{
    // The folder step comes with the advanced setup page.
    Q_UNUSED(localFolder)
    Q_UNUSED(remoteFolder)
}

void FernwoldSetupWizard::slotSkipFolderConfiguration()
{
    // Registering the account comes with the folder step.
}

void FernwoldSetupWizard::slotAssistantFinished(int result)
{
    // One answer per set-up: a second finish of the dialog (the end of a
    // successful set-up finishes it again) reports nothing more.
    if (_doneEmitted)
        return;
    _doneEmitted = true;
    if (result == QDialog::Rejected)
        qCInfo(lcWizard) << "Rejected the new account config.";
    emit fernwoldWizardDone(result);
}

} // namespace VYC
