/*
 * Runs the set-up of a new account as a chain of asynchronous steps, each started by a signal of
 * the wizard dialog or by the result of the previous network job. The address is checked first,
 * directly or behind permanent redirects, then the login type is determined, the login is tested
 * with a WebDAV request, and the local and remote folders are prepared. The steps share the
 * account object held by the dialog, so an address corrected in one step is what the next one
 * uses. At the end the account is registered before its first folder, which needs the account's
 * state. A single answer goes to the caller through fernwoldWizardDone, guarded by a flag because
 * closing the dialog can report a second time.
 */
#include "fernwoldsetupwizard.h"

#include <QDir>
#include <QMessageBox>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTimer>
#include <QUuid>

#include "account.h"
#include "accountmanager.h"
#include "clientproxy.h"
#include "configfile.h"
#include "creds/abstractcredentials.h"
#include "creds/credentialsfactory.h"
#include "platform/favoritelinks.h"
#include "filesystembase.h"
#include "folderdefinition.h"
#include "folderman.h"
#include "navigationpanehelper.h"
#include "networkjobs.h"
#include "theme.h"
#include "utility.h"
#include "vfs.h"

namespace VYC {

namespace {

// The one set-up in progress. As a QPointer it turns null by itself when the set-up object is
// deleted, and that is what lets runWizard start another.
QPointer<FernwoldSetupWizard> wiz = nullptr;
// Milliseconds; zero leaves the ordinary timeouts of startServerCheck in force.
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
    // Without a folder manager there is nothing to pause, so the call does nothing beyond logging.
    if (auto *folderMan = FolderMan::instance())
        folderMan->setSyncEnabled(enabled);
}

} // namespace

// Connects the dialog's requests to the slots that carry them out. The dialog is created without a
// parent, so this object owns it and has to release it in the destructor.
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
    // However the dialog ends, the set-up object goes with it. The deletion waits for the event
    // loop, so a slot that closes the dialog can still emit fernwoldWizardDone afterwards.
    connect(_fernwoldWizard, &QDialog::finished, this, &QObject::deleteLater);
    connect(_fernwoldWizard, &FernwoldWizard::skipFolderConfiguration, this, &FernwoldSetupWizard::slotSkipFolderConfiguration);
}

FernwoldSetupWizard::~FernwoldSetupWizard()
{
    // Deferred, because the dialog may still be handling an event of its own when the set-up
    // object goes away.
    _fernwoldWizard->deleteLater();
}

// Starts a set-up, or raises the one already running; in that case obj is not connected and gets
// no result from this call. The member must be a SLOT() string that accepts an int, the dialog's
// result code.
void FernwoldSetupWizard::runWizard(QObject *obj, const char *amember, QWidget *parent)
{
    ConfigFile cfg;
    const QString overrideUrl = cfg.overrideServerUrl();
    // A configured server address overrides the theme's values. This comes before the test for a
    // running set-up, so the theme is updated even when no new wizard is made.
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
    // Paused after the early return above, so a second call that merely raises the window does not
    // pause syncing again.
    setScheduledSyncEnabled(false);
    wiz->showWizardForNewAccount();
}

// The test is whether a set-up exists, not whether its window is visible. True means that the
// window was raised and the caller need not start anything.
bool FernwoldSetupWizard::bringWizardToFrontIfVisible()
{
    if (wiz.isNull())
        return false;
    wiz->_fernwoldWizard->raiseWizard();
    return true;
}

// The dialog belongs to the set-up and goes with it, so callers should ask again rather than keep
// the pointer.
FernwoldWizard *FernwoldSetupWizard::runningWizard()
{
    return wiz.isNull() ? nullptr : wiz->_fernwoldWizard;
}

// Gives the dialog a fresh account with dummy credentials and the default folders, then shows it.
// The account is not known to the account manager yet; registerNewAccount adds it at the end.
void FernwoldSetupWizard::showWizardForNewAccount()
{
    AccountPtr account = AccountManager::createAccount();
    account->setCredentials(CredentialsFactory::create(QStringLiteral("dummy")));
    account->setUrl(QUrl(Theme::instance()->overrideServerUrl()));
    _fernwoldWizard->setAccount(account);
    _fernwoldWizard->setEnteredServerUrl(account->url().toString());

    // Set up the local and remote folder defaults.
    _remoteFolder = Theme::instance()->defaultServerFolder();
    // A relative default is placed below the home directory: "Files" with the home /home/u becomes
    // /home/u/Files, while an absolute path is kept.
    QString localFolder = Theme::instance()->defaultClientFolder();
    if (!QDir(localFolder).isAbsolute())
        localFolder = QDir::homePath() + QLatin1Char('/') + localFolder;
    _fernwoldWizard->setProperty("localFolder", localFolder);
    // Set after the theme's default so that it wins. It is taken as configured, without the step
    // that puts a relative path below the home directory.
    const QString overrideLocalDir = ConfigFile().overrideLocalDir();
    if (!overrideLocalDir.isEmpty())
        _fernwoldWizard->setProperty("localFolder", overrideLocalDir);
    _fernwoldWizard->setRemoteFolder(_remoteFolder);

    // The start page has to be set before restart(), which goes to whatever page is the start page
    // at that moment.
    _fernwoldWizard->setStartId(WizardCommon::Page_ServerSetup);
    _fernwoldWizard->restart();
    _fernwoldWizard->adjustWizardSize();
    // open() returns at once, unlike exec(); the rest of the set-up runs from signals in the
    // ordinary event loop.
    _fernwoldWizard->open();
    _fernwoldWizard->raise();
}

// Prepares the dialog's account for a new address and then sets up its proxy, which leads on to
// slotFindServer. It may run many times in one set-up, once for each address the user tries.
void FernwoldSetupWizard::slotCheckServer(const QString &urlString)
{
    QString fixedUrl = urlString;
    // A bare host name comes out of fromUserInput with the http scheme, so the next step raises it
    // to https. Plain http is used when the user typed it explicitly.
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
    // setCaCertificates replaces the whole list. The system's authorities are therefore taken
    // first and those that came with the client certificate appended; setting the latter alone
    // would make ordinary server certificates fail.
    auto caCerts = sslConfiguration.systemCaCertificates();
    caCerts.append(_fernwoldWizard->_clientSslCaCertificates);
    sslConfiguration.setCaCertificates(caCerts);
    account->setSslConfiguration(sslConfiguration);
    // Drops cached connections and authentication data, so that the next request makes a new TLS
    // handshake with the configuration just set.
    account->networkAccessManager()->clearAccessCache();

    // Both continuations are passed by name, so renaming either slot means changing the strings
    // here; the compiler does not notice a mismatch. The system proxy lookup ends in
    // slotFindServer as well, by way of slotSystemProxyLookupDone.
    ClientProxy::setupAccountProxy(account.data(), this, SLOT(slotSystemProxyLookupDone(QNetworkProxy)), "slotFindServer");
}

void FernwoldSetupWizard::slotSystemProxyLookupDone(const QNetworkProxy &proxy)
{
    // The proxy has to be in place before slotFindServer sends the first request.
    ClientProxy::useSystemProxy(_fernwoldWizard->account().data(), proxy);
    slotFindServer();
}

void FernwoldSetupWizard::slotFindServer()
{
    AccountPtr account = _fernwoldWizard->account();
    // Nothing of an earlier login goes to the server being checked.
    account->setCredentials(CredentialsFactory::create(QStringLiteral("dummy")));

    // First pass: a failure leads to the redirect probe instead of an error on the page.
    startServerCheck(false);
}

// Looks for a server at the account's current address. The check runs at most twice for one
// address: when the first pass finds nothing, slotFindServerBehindRedirect probes for a new
// address and calls this again with true, and a second failure is then shown to the user. A
// timeout ends the check in either pass.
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
    // 30 seconds for https, 10 for any other scheme. The scheme is read from the account on each
    // pass, so a redirect from http to https also brings the longer limit.
    int timeout = account->url().scheme() == QLatin1String("https") ? 30 * 1000 : 10 * 1000;
    if (serverCheckTimeoutForTesting > 0)
        timeout = serverCheckTimeoutForTesting;
    job->setTimeout(timeout);
    job->start();
}

// The value applies to the whole process and stays until it is set back to zero.
void FernwoldSetupWizard::setServerCheckTimeoutForTesting(int msec)
{
    serverCheckTimeoutForTesting = msec;
}

// Sends a plain GET to the address and lets the account follow permanent redirects, then repeats
// the server check with whatever address the account has by then.
void FernwoldSetupWizard::slotFindServerBehindRedirect()
{
    AccountPtr account = _fernwoldWizard->account();

    // Only an unbroken chain of permanent redirects from the address itself
    // says where the server now lives.
    auto *redirectCheckJob = account->sendRequest(QByteArrayLiteral("GET"), account->url());
    // Caps the probe at two seconds; a job with a shorter timeout keeps its own.
    redirectCheckJob->setTimeout(qMin(2000LL, redirectCheckJob->timeoutMsec()));

    // Counts the redirects accepted so far. It is shared because the handler runs after this
    // function has returned, and has to keep its value from one redirect to the next.
    auto permanentRedirects = std::make_shared<int>(0);
    connect(redirectCheckJob, &AbstractNetworkJob::redirected, this,
        [permanentRedirects, account](QNetworkReply *reply, const QUrl &targetUrl, int count) {
            const int httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // The account's address moves with each accepted redirect, so the comparison is with
            // the latest accepted address, not the one first typed.
            const bool downgrade = account->url().scheme() == QLatin1String("https") && targetUrl.scheme() != QLatin1String("https");
            // The counter rises only with an accepted redirect, so after one refusal it lags
            // behind and all later ones are ignored. With counts 0, 1, 2 and the answers 301, 302,
            // 301, the first is taken, the second refused, and at the third the counter is still
            // 1, so the account keeps the first target.
            if (count == *permanentRedirects && (httpCode == 301 || httpCode == 308) && !downgrade) {
                qCInfo(lcWizard) << account->url().toDisplayString(QUrl::RemoveUserInfo) << " was redirected to"
                                 << targetUrl.toDisplayString(QUrl::RemoveUserInfo);
                account->setUrl(targetUrl.adjusted(QUrl::RemoveUserInfo));
                *permanentRedirects += 1;
            }
        });

    // Passing true makes the next failure final; with false, a server that is not found would be
    // probed over and over.
    connect(redirectCheckJob, &SimpleNetworkJob::finishedSignal, this, [this]() { startServerCheck(true); });
}

// Records the version and the address at which the server was found, then asks for the login type.
void FernwoldSetupWizard::slotFoundServer(const QUrl &url, const QJsonObject &info)
{
    const QString serverVersion = CheckServerJob::version(info);

    // The log text is markup, so the address and the strings sent by the server are escaped before
    // they are put into it.
    _fernwoldWizard->appendToConfigurationLog(tr("<font color=\"green\">Successfully connected to %1: %2 version %3 (%4)</font><br/><br/>")
                                                  .arg(Utility::escape(url.toString(QUrl::RemoveUserInfo)),
                                                      Utility::escape(Theme::instance()->appNameGUI()),
                                                      Utility::escape(CheckServerJob::versionString(info)),
                                                      Utility::escape(serverVersion)));

    AccountPtr account = _fernwoldWizard->account();
    account->setServerVersion(serverVersion);

    // The answer may have come from another address than the one asked. The account takes it over,
    // without user name or password, so that the following requests go there directly.
    if (url != account->url()) {
        qCInfo(lcWizard) << account->url().toDisplayString(QUrl::RemoveUserInfo) << " was redirected to"
                         << url.toDisplayString(QUrl::RemoveUserInfo);
        account->setUrl(url.adjusted(QUrl::RemoveUserInfo));
    }

    slotDetermineAuthType();
}

// Shows why the second pass failed. The message comes from the check job when it is the sender,
// and from the reply otherwise.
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
    // Decides whether the page may suggest trying plain http instead.
    const bool isDowngradeAdvised = isHttpRetryAdvisable(reply);

    _fernwoldWizard->showPageError(msg, isDowngradeAdvised);

    // Certificates the user refused are asked about again on the next try.
    account->resetRejectedCertificates();
}

void FernwoldSetupWizard::slotNoServerFoundTimeout(const QUrl &url)
{
    // The last argument is false: after a mere timeout the page does not suggest plain http.
    _fernwoldWizard->showPageError(tr("Timeout while trying to connect to %1 at %2.")
                                       .arg(Utility::escape(Theme::instance()->appNameGUI()),
                                           Utility::escape(url.toString(QUrl::RemoveUserInfo))),
        false);
}

// The result goes straight to the dialog, not through this class. The set-up continues here when
// the dialog emits connectToVYUrl.
void FernwoldSetupWizard::slotDetermineAuthType()
{
    auto *job = new DetermineAuthTypeJob(_fernwoldWizard->account(), this);
    connect(job, &DetermineAuthTypeJob::authType, _fernwoldWizard, &FernwoldWizard::setAuthType);
    job->start();
}

// Puts the credentials entered by the user into the account, fetches the user's id and display
// name, and then tests the login with a WebDAV request.
void FernwoldSetupWizard::slotConnectToVYUrl(const QString &url)
{
    qCInfo(lcWizard) << "Connect to url: " << QUrl(url).toDisplayString(QUrl::RemoveUserInfo);
    AbstractCredentials *creds = _fernwoldWizard->getCredentials();
    _fernwoldWizard->account()->setCredentials(creds);
    // Each login attempt starts with the full allowance of redirects; testAuthenticatedConnection
    // must not reset it, since slotAuthError calls that again after every redirect.
    _authedRedirects = 0;

    const auto fetchUserNameJob = new JsonApiJob(_fernwoldWizard->account()->sharedFromThis(), QStringLiteral("/ocs/v1.php/cloud/user"));
    connect(fetchUserNameJob, &JsonApiJob::jsonReceived, this, [this, url](const QJsonDocument &json, int statusCode) {
        // A failed lookup does not stop the set-up: the names are then read from whatever JSON
        // arrived, and the login test that follows decides.
        if (statusCode != 100)
            qCWarning(lcWizard) << "Could not fetch username.";

        sender()->deleteLater();

        // Looks for ocs, then data, then id and display-name. A missing level yields an empty
        // object and a missing value an empty string, so no step needs a check of its own.
        const auto objData = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
        const auto userId = objData.value(QStringLiteral("id")).toString(QString());
        const auto displayName = objData.value(QStringLiteral("display-name")).toString(QString());
        // Set before the login test, so that the test runs on an account that already has its DAV
        // user.
        _fernwoldWizard->account()->setDavUser(userId);
        _fernwoldWizard->account()->setDavDisplayName(displayName);

        // Read from the account rather than from the url argument, because the server check may
        // have moved the account to another address.
        const QString accountUrl = _fernwoldWizard->account()->url().toString(QUrl::RemoveUserInfo);
        _fernwoldWizard->setField(QStringLiteral("VYUrl"), accountUrl);
        _fernwoldWizard->appendToConfigurationLog(tr("Trying to connect to %1 at %2 …").arg(Theme::instance()->appNameGUI(), accountUrl));

        testAuthenticatedConnection();
    });
    fetchUserNameJob->start();
}

// Asks for one property of the DAV root, the smallest request that shows whether the login works.
// Success moves the dialog on; failures and redirects go to slotAuthError, which may change the
// address and call this again.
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

    // The job is found through sender(), so this slot works only when a PropfindJob's signal
    // invokes it; a plain call returns without showing anything.
    auto *job = qobject_cast<PropfindJob *>(sender());
    if (!job) {
        qCWarning(lcWizard) << "Cannot check for authed redirects. This slot should be invoked from PropfindJob!";
        return;
    }
    QNetworkReply *reply = job->reply();
    AccountPtr account = _fernwoldWizard->account();

    const QUrl redirectUrl = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!redirectUrl.isEmpty()) {
        // The target may be relative, so it is resolved against the address that was requested.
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
        // Redirects are accepted while the counter is 0 to 9; the eleventh in one login attempt
        // falls through to the error message.
        if (path.endsWith(expectedPath) && !downgrade && _authedRedirects < maxAuthedRedirects) {
            // Cuts the DAV path off to get the server's base address. With a DAV path of "/dav/"
            // and a target path of "/cloud/dav/", five characters go and "/cloud" remains.
            path.chop(expectedPath.size());
            // A query or fragment belongs to the one redirected request and would otherwise become
            // part of the account's address.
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
        // Separates a refused login, where the user is sent to the browser to verify access, from
        // other errors, where the server's explanation is shown.
        if (!account->credentials()->stillValid(reply)) {
            errorMsg = tr("Access forbidden by server. To verify that you have proper access, "
                          "<a href=\"%1\">click here</a> to access the service with your browser.")
                           .arg(Utility::escape(account->url().toString(QUrl::RemoveUserInfo)));
        } else {
            // The server's own words: shown as text, never as markup.
            errorMsg = Utility::escape(job->errorStringParsingBody());
        }
    } else {
        // Neither a redirect nor a network error: the reply arrived, but the job could not use it
        // as a WebDAV answer.
        errorMsg = tr("There was an invalid response to an authenticated WebDAV request");
    }

    _fernwoldWizard->raiseWizard();
    const int current = _fernwoldWizard->currentId();
    if (current == WizardCommon::Page_OAuthCreds || current == WizardCommon::Page_Flow2AuthCreds
        || current == WizardCommon::Page_WebView) {
        // These pages show no errors: the address page does.
        _fernwoldWizard->back();
    }
    // The page is read again because back() may have changed it. Plain http is suggested only
    // where the user can edit the address.
    const bool isDowngradeAdvised = _fernwoldWizard->currentId() == WizardCommon::Page_ServerSetup && isHttpRetryAdvisable(reply);
    _fernwoldWizard->showPageError(errorMsg, isDowngradeAdvised);
}

// Tells whether a failed https request might succeed over plain http. False without a reply and
// for any other scheme, where there is nothing to step down from.
bool FernwoldSetupWizard::isHttpRetryAdvisable(QNetworkReply *reply)
{
    if (!reply || reply->url().scheme() != QLatin1String("https"))
        return false;

    // In these cases http would not help: the host name does not resolve under either scheme, or
    // the server did answer over https. Other errors, such as a refused connection or a failed TLS
    // handshake, go on to the header test.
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

// Prepares the local folder first and then asks the server for the remote one. If the local folder
// cannot be created, no request is sent and the step ends as failed.
void FernwoldSetupWizard::slotCreateLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder)
{
    qCInfo(lcWizard) << "Setup local sync folder for new account:" << localFolder;
    const QDir fi(localFolder);
    if (fi.exists()) {
        FileSystem::setFolderMinimumPermissions(localFolder);
        Utility::setupFavLink(localFolder);
        _fernwoldWizard->appendToConfigurationLog(
            tr("Local sync folder %1 already exists, setting it up for sync.<br/><br/>").arg(Utility::escape(localFolder)));
    } else {
        QString res = tr("Creating local sync folder %1 …").arg(localFolder);
        // mkpath also creates missing parent directories.
        const bool created = fi.mkpath(localFolder);
        if (created) {
            FileSystem::setFolderMinimumPermissions(localFolder);
            Utility::setupFavLink(localFolder);
            res += tr("OK");
        } else {
            res += tr("failed.");
            qCWarning(lcWizard) << "Failed to create " << fi.path();
            _fernwoldWizard->showPageError(tr("Could not create local folder %1").arg(Utility::escape(localFolder)), false);
        }
        _fernwoldWizard->appendToConfigurationLog(res);
        // Tested after the log entry, so that the log shows the "failed." line before the summary
        // that concludeFolderSetup adds.
        if (!created) {
            concludeFolderSetup(false);
            return;
        }
    }

    // Strips slashes from both ends so that the parts join with exactly one between them:
    // "/dav/u1/" and "/Docs/" give "dav/u1/Docs". The unstripped path is used for the debug log
    // alone.
    const auto trimmed = [](QString path) {
        while (path.startsWith(QLatin1Char('/')))
            path.remove(0, 1);
        while (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        return path;
    };
    const QString rawPath = _fernwoldWizard->account()->davPath() + remoteFolder;
    const QString newUrlPath = trimmed(_fernwoldWizard->account()->davPath()) + QLatin1Char('/') + trimmed(remoteFolder);
    qCDebug(lcWizard) << "Sanitize got URL path:" << rawPath;
    qCDebug(lcWizard) << "Sanitized to URL path:" << newUrlPath;

    auto *job = new EntityExistsJob(_fernwoldWizard->account(), newUrlPath, this);
    connect(job, &EntityExistsJob::exists, this, &FernwoldSetupWizard::slotRemoteFolderExists);
    job->start();
}

// A folder that is there completes the step, a missing one is created if a name is set, and any
// other error leaves the user on the page with a message.
void FernwoldSetupWizard::slotRemoteFolderExists(QNetworkReply *reply)
{
    auto *job = qobject_cast<EntityExistsJob *>(sender());
    bool ok = true;
    QString error;
    const QNetworkReply::NetworkError errId = reply->error();

    if (errId == QNetworkReply::NoError) {
        qCInfo(lcWizard) << "Remote folder found, all cool!";
    } else if (errId == QNetworkReply::ContentNotFoundError) {
        if (_remoteFolder.isEmpty()) {
            error = tr("No remote folder specified!");
            ok = false;
        } else {
            // The creation job reports its own outcome through concludeFolderSetup, so this slot
            // returns; going on would conclude the step before the folder exists.
            startRemoteFolderCreation();
            return;
        }
    } else {
        error = tr("Error: %1").arg(job ? job->errorString() : reply->errorString());
        ok = false;
    }

    if (!error.isEmpty())
        _fernwoldWizard->showPageError(Utility::escape(error), false);

    concludeFolderSetup(ok);
}

// Both outcomes end in concludeFolderSetup: success directly, an error by way of
// slotCreateRemoteFolderFinished.
void FernwoldSetupWizard::startRemoteFolderCreation()
{
    AccountPtr account = _fernwoldWizard->account();

    _fernwoldWizard->appendToConfigurationLog(tr("creating folder on Skarvelin: %1").arg(_remoteFolder));

    auto *job = new MkColJob(account, _remoteFolder, this);
    connect(job, &MkColJob::finishedWithError, this, &FernwoldSetupWizard::slotCreateRemoteFolderFinished);
    connect(job, &MkColJob::finishedWithoutError, this, [this] {
        _fernwoldWizard->appendToConfigurationLog(tr("Remote folder %1 created successfully.").arg(_remoteFolder));
        concludeFolderSetup(true);
    });
    job->start();
}

void FernwoldSetupWizard::slotCreateRemoteFolderFinished(QNetworkReply *reply)
{
    const auto error = reply->error();
    qCDebug(lcWizard) << "** webdav mkdir request finished " << error;

    // The branches compare Qt's error numbers, not HTTP codes. "Not permitted" is 202 and counts
    // as success; 404 arrives as 203 and 409 as 206, inside the range up to 301; 403 arrives as
    // 201, below that range, and so reaches the last branch.
    bool success = false;
    if (error == QNetworkReply::ContentOperationNotPermittedError) {
        // 405: the collection is there already.
        _fernwoldWizard->appendToConfigurationLog(
            tr("The remote folder %1 already exists. Connecting it for syncing.").arg(_remoteFolder));
        success = true;
    } else if (error > QNetworkReply::ContentOperationNotPermittedError && error < QNetworkReply::ProtocolUnknownError) {
        // Any other refusal (404, 409 and the like) leaves no folder to
        // synchronise with: the user stays on the page and may try again.
        const QString message = tr("The folder creation resulted in HTTP error code %1").arg(static_cast<int>(error));
        _fernwoldWizard->showPageError(message, false);
        _fernwoldWizard->appendToConfigurationLog(message);
    } else if (error == QNetworkReply::OperationCanceledError) {
        _fernwoldWizard->showPageError(tr("The remote folder creation failed because the provided credentials "
                                          "are wrong!"
                                          "<br/>Please go back and check your credentials.</p>"),
            false);
        _fernwoldWizard->appendToConfigurationLog(tr("<p><font color=\"red\">Remote folder creation failed probably because the provided credentials are wrong.</font>"
                                                     "<br/>Please go back and check your credentials.</p>"));
    } else {
        const QString message = tr("Remote folder %1 creation failed with error <tt>%2</tt>.")
                                    .arg(Utility::escape(_remoteFolder))
                                    .arg(static_cast<int>(error));
        _fernwoldWizard->appendToConfigurationLog(message);
        _fernwoldWizard->showPageError(message, false);
    }
    // The remote folder stays as chosen: trying again tries the same one.

    concludeFolderSetup(success);
}

// Closes the folder step. On success the dialog moves on; on failure only the log is written, so
// the caller must already have shown the error on the page.
void FernwoldSetupWizard::concludeFolderSetup(bool success)
{
    const QString localFolder = _fernwoldWizard->property("localFolder").toString();
    if (success) {
        // The summary names both ends, so it is left out when either is empty.
        if (!(localFolder.isEmpty() || _remoteFolder.isEmpty())) {
            _fernwoldWizard->appendToConfigurationLog(
                tr("A sync connection from %1 to remote directory %2 was set up.").arg(localFolder, _remoteFolder));
        }
        _fernwoldWizard->appendToConfigurationLog(QStringLiteral(" "));
        _fernwoldWizard->appendToConfigurationLog(QStringLiteral("<p><font color=\"green\"><b>")
            + tr("Successfully connected to %1!").arg(Theme::instance()->appNameGUI()) + QStringLiteral("</b></font></p>"));
        _fernwoldWizard->successfulStep();
    } else {
        _fernwoldWizard->appendToConfigurationLog(QStringLiteral("<p><font color=\"red\">")
            + tr("Connection to %1 could not be established. Please check again.").arg(Theme::instance()->appNameGUI())
            + QStringLiteral("</font></p>"));
    }
}

// Takes the account over from the dialog into the account manager and saves it. The returned state
// is what addFirstFolder needs to attach a folder.
AccountState *FernwoldSetupWizard::registerNewAccount()
{
    // The registered account leaves the wizard, which keeps a fresh one.
    AccountPtr newAccount = _fernwoldWizard->account();
    _fernwoldWizard->setAccount(AccountManager::createAccount());

    auto *manager = AccountManager::instance();
    auto *newAccountState = manager->addAccount(newAccount);
    // Saved after the account was added, since otherwise the new account would not be among those
    // written.
    manager->save(true);
    return newAccountState;
}

// Finishes the set-up with an account but no folder. The caller gets Accepted, just as after a
// complete set-up.
void FernwoldSetupWizard::slotSkipFolderConfiguration()
{
    // The one report of this set-up; whatever the closing below triggers
    // registers nothing more.
    if (_doneEmitted)
        return;
    // Set before anything else, because closing the dialog can bring control back into this class
    // before this slot has returned.
    _doneEmitted = true;

    registerNewAccount();

    disconnect(_fernwoldWizard, &FernwoldWizard::basicSetupFinished, this, &FernwoldSetupWizard::slotAssistantFinished);
    _fernwoldWizard->close();

    emit fernwoldWizardDone(QDialog::Accepted);
}

// Ends the set-up: on acceptance it registers the account and adds the first folder, on rejection
// it adds nothing. The caller is told in both cases, since scheduled syncing stays paused until
// its slot has run.
void FernwoldSetupWizard::slotAssistantFinished(int result)
{
    // One answer per set-up: finishing the dialog below (and closing it)
    // finishes it once more, and that second notice must neither report
    // nor register anything.
    if (_doneEmitted)
        return;
    _doneEmitted = true;

    if (result == QDialog::Rejected) {
        qCInfo(lcWizard) << "Rejected the new config, use the old!";
    } else if (result == QDialog::Accepted) {
        AccountState *newAccountState = registerNewAccount();
        addFirstFolder(newAccountState);
    }

    // QWizard::done is protected; through QDialog the call reaches it all the same.
    static_cast<QDialog *>(_fernwoldWizard)->done(QDialog::Accepted);
    // Passes on the user's own result. The dialog itself was closed as Accepted even after a
    // rejection, so its result code does not tell the two apart.
    emit fernwoldWizardDone(result);
}

// Creates the first sync folder of an account that is already registered. Leaving early therefore
// loses the folder but not the account.
void FernwoldSetupWizard::addFirstFolder(AccountState *accountState)
{
    auto *folderMan = FolderMan::instance();
    const QString localFolder = FolderDefinition::prepareLocalPath(_fernwoldWizard->localFolder());

    if (_fernwoldWizard->field(QStringLiteral("VYSyncFromScratch")).toBool()) {
        // Repeats until the old folder is out of the way or the user gives up. Any answer but
        // Retry returns without adding a folder, so no sync starts on a directory the user wanted
        // replaced.
        while (!folderMan->startFromScratch(localFolder)) {
            const auto button = QMessageBox::question(nullptr, tr("Folder rename failed"),
                tr("Cannot remove and back up the folder because the folder or a file in it is open in another program."
                   " Please close the folder or file and hit retry or cancel the setup."),
                QMessageBox::Retry | QMessageBox::Abort, QMessageBox::Retry);
            if (button != QMessageBox::Retry)
                return;
        }
    }

    qCInfo(lcWizard) << "Adding folder definition for" << localFolder << _remoteFolder;
    FolderDefinition folderDefinition;
    folderDefinition.localPath = localFolder;
    folderDefinition.targetPath = FolderDefinition::prepareTargetPath(_remoteFolder);
    folderDefinition.ignoreHiddenFiles = folderMan->ignoreHiddenFiles();
    if (_fernwoldWizard->virtualFilesChosen())
        folderDefinition.virtualFilesMode = bestAvailableVfsMode();
    // The id is created only when folders are shown in the file manager's navigation pane;
    // otherwise it stays unset.
    if (folderMan->navigationPaneHelper().showInExplorerNavigationPane())
        folderDefinition.navigationPaneClsid = QUuid::createUuid();

    auto *folder = folderMan->addFolder(accountState, folderDefinition);
    if (!folder) {
        // The account stays; the user learns that its folder is missing.
        qCWarning(lcWizard) << "Could not add the folder" << localFolder << "of the new account";
        // Shown without blocking, so the set-up can finish behind it. The box has no parent and
        // outlives this object; WA_DeleteOnClose frees it when the user closes it.
        auto *box = new QMessageBox(QMessageBox::Warning, tr("Folder not added"),
            tr("The account was added, but its local folder %1 could not be set up for synchronisation.")
                .arg(Utility::escape(QDir::toNativeSeparators(localFolder))),
            QMessageBox::Ok);
        box->setTextFormat(Qt::RichText);
        box->setObjectName(QStringLiteral("folderNotAddedBox"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
        return;
    }

    // Both conditions count: the user may have chosen virtual files while the best available mode
    // is Off, and then there is no root state to set.
    if (folderDefinition.virtualFilesMode != Vfs::Off && _fernwoldWizard->virtualFilesChosen())
        folder->setRootPinState(PinState::OnlineOnly);
    // The lists go into the folder's own journal, so they can be written only once addFolder has
    // returned a folder.
    folder->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, _fernwoldWizard->selectiveSyncBlackList());
    // When the user does not want to be asked about big folders, the root goes on the white list,
    // which covers everything below it.
    if (!_fernwoldWizard->bigFolderConfirmationWanted())
        folder->journalDb()->setSelectiveSyncList(SyncJournalDb::WhiteList, QStringList() << QStringLiteral("/"));

    _fernwoldWizard->appendToConfigurationLog(
        tr("<font color=\"green\"><b>Local sync folder %1 successfully created!</b></font>").arg(localFolder));
}

} // namespace VYC
