/*
 * Sets up an account as a chain of asynchronous steps, where each step either starts the next one
 * or reports the outcome and returns. The account object carries the state from step to step, and
 * its URL may change on the way when the server redirects. Network checks come first and lasting
 * changes last, so an early failure has nothing to undo, while later ones undo exactly what was
 * made before them. All outcomes go through one reporting method, which acts once and then ends
 * the program from the event loop.
 */
#include "accountsetupfromcommandlinejob.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>
#include <QUuid>

#include <cstdio>

#include "accountmanager.h"
#include "accountstate.h"
#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "vfs.h"
#include "creds/abstractcredentials.h"
#include "creds/webflowcredentials.h"
#include "filesystembase.h"
#include "networkjobs.h"
#include "platform/favoritelinks.h"
#include "systray.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcAccountSetupCommandLineJob, "skarvelin.gui.accountsetupcommandlinejob", QtInfoMsg)

AccountSetupFromCommandLineJob::AccountSetupFromCommandLineJob(QString appPassword, QString userId, QUrl serverUrl,
    QString localDirPath, bool isVfsEnabled, QString remoteDirPath, QObject *parent)
    : QObject(parent)
    , _appPassword(std::move(appPassword))
    , _userId(std::move(userId))
    , _serverUrl(std::move(serverUrl))
    , _localDirPath(std::move(localDirPath))
    , _isVfsEnabled(isVfsEnabled)
    , _remoteDirPath(std::move(remoteDirPath))
{
}

void AccountSetupFromCommandLineJob::handleAccountSetupFromCommandLine()
{
    // The key holds neither port nor path: user "anna" on host "cloud" with port 8443 gives
    // "anna@cloud". Both values go in with a single arg() call, so a "%2" inside the user id is
    // not replaced.
    const QString key = QStringLiteral("%1@%2").arg(_userId, _serverUrl.host(QUrl::FullyDecoded));
    if (AccountManager::instance()->accountFromUserId(key)) {
        printAccountSetupFromCommandLineStatusAndExit(
            QStringLiteral("Account %1 already exists!").arg(QDir::toNativeSeparators(_userId)), true);
        return;
    }

    // The local folder is only checked here; it is created once the login
    // has succeeded, so that a refused login leaves nothing behind.
    if (!_localDirPath.isEmpty()) {
        const QFileInfo info(_localDirPath);
        const QString nativePath = QDir::toNativeSeparators(_localDirPath);
        if (auto *folderMan = FolderMan::instance()) {
            // The user name goes into a copy, so the URL later given to the account stays as it
            // was entered.
            QUrl userUrl = _serverUrl;
            userUrl.setUserName(_userId);
            const auto validity = folderMan->checkPathValidityForNewFolder(_localDirPath, userUrl);
            // A missing folder is judged by its parent, which the creation
            // below reports in its own words.
            if (validity.first != FolderMan::PathOk && (validity.first != FolderMan::PathUnusable || info.exists())) {
                // PathUnusable gets this far only for a path that exists. Its text is wrapped to
                // name the folder, while the other results are shown in their own words.
                const QString message = validity.first == FolderMan::PathUnusable
                    ? QStringLiteral("Local folder %1 cannot be used: %2").arg(nativePath, validity.second)
                    : validity.second;
                printAccountSetupFromCommandLineStatusAndExit(message, true);
                return;
            }
        } else if (info.exists() && !info.isDir()) {
            // Without a FolderMan this is the only check of the path before the test for
            // emptiness.
            printAccountSetupFromCommandLineStatusAndExit(
                QStringLiteral("Local folder %1 cannot be used: The selected path is not a folder!").arg(nativePath), true);
            return;
        }
        // Hidden and system entries count, so a folder that holds nothing but a dot file is
        // refused. A missing folder passes.
        if (info.exists() && !QDir(_localDirPath).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            printAccountSetupFromCommandLineStatusAndExit(
                QStringLiteral("Local folder %1 already exists and is non-empty!").arg(nativePath), true);
            return;
        }
    }

    auto *credentials = new WebFlowCredentials(_userId, _appPassword);
    // The account joins the AccountManager only in slotAppPasswordStored(), so failures before
    // that point have no account to delete.
    _account = AccountManager::createAccount();
    _account->setCredentials(credentials);
    _account->setUrl(_serverUrl);
    fetchUserName();
}

void AccountSetupFromCommandLineJob::fetchUserName()
{
    auto *job = new JsonApiJob(_account, QStringLiteral("/ocs/v1.php/cloud/user"), this);
    connect(job, &JsonApiJob::jsonReceived, this, [this, job](const QJsonDocument &json, int statusCode) {
        job->deleteLater();
        // This is the status in the OCS answer, where version 1 of the API uses 100 for success.
        // It is not the HTTP status, which is read separately below.
        if (statusCode != 100) {
            qCWarning(lcAccountSetupCommandLineJob) << "Could not fetch username.";
            // Whoever runs the set-up needs to know whether to check the
            // address or the login.
            QNetworkReply *reply = job->reply();
            // Stays 0 when no HTTP answer arrived at all, which together with a network error
            // means that the server was not reached. A 401 or 403 points to the login, and
            // anything else keeps the general message.
            const int httpStatus = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
            QString message = QStringLiteral("Could not fetch username.");
            if (httpStatus == 0 && reply && reply->error() != QNetworkReply::NoError) {
                message = QStringLiteral("Could not reach the server %1: %2")
                              .arg(_account->url().toDisplayString(QUrl::RemoveUserInfo), reply->errorString());
            } else if (httpStatus == 401 || httpStatus == 403) {
                message = QStringLiteral("Could not fetch username. The server refused the user id or the app password.");
            }
            printAccountSetupFromCommandLineStatusAndExit(message, true);
            return;
        }
        const auto data = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
        // From here on the DAV user is the id the server reports, which need not be spelled like
        // the user id from the command line. It is set before the WebDAV check starts.
        _account->setDavUser(data.value(QStringLiteral("id")).toString());
        _account->setDavDisplayName(data.value(QStringLiteral("display-name")).toString());
        checkLastModifiedWithPropfind();
    });
    job->start();
}

// Runs once after the user's identity is known and again after each accepted redirect, each time
// with a new job and the URL the account has by then.
void AccountSetupFromCommandLineJob::checkLastModifiedWithPropfind()
{
    auto *job = new PropfindJob(_account, QStringLiteral("/"), this);
    job->setIgnoreCredentialFailure(true);
    // A redirect is examined below instead: it may move the account.
    job->setFollowRedirects(false);
    // One small property is enough, because only success or failure matters; the success slot does
    // not read the values.
    job->setProperties({ QByteArrayLiteral("getlastmodified") });
    connect(job, &PropfindJob::result, this, &AccountSetupFromCommandLineJob::accountSetupFromCommandLinePropfindHandleSuccess);
    connect(job, &PropfindJob::finishedWithError, this, &AccountSetupFromCommandLineJob::accountSetupFromCommandLinePropfindHandleFailure);
    job->start();
}

bool AccountSetupFromCommandLineJob::redirectStaysWithServer(const QUrl &target) const
{
    // The credentials follow the account to its new address, so the server
    // may move it only within its own host, never from https to http.
    const QUrl current = _account->url();
    if (target.host().compare(current.host(), Qt::CaseInsensitive) != 0)
        return false;
    // A change from http to https may also change the port. Without that change, scheme and port
    // must both stay the same. port(-1) yields -1 when the URL names no port, so an address
    // without one and the same address with ":443" count as different.
    const bool upgraded = current.scheme() == QLatin1String("http") && target.scheme() == QLatin1String("https");
    if (!upgraded && (target.scheme() != current.scheme() || target.port(-1) != current.port(-1)))
        return false;
    return true;
}

void AccountSetupFromCommandLineJob::accountSetupFromCommandLinePropfindHandleFailure()
{
    // sender() is null when the slot is called directly, so it has to be reached through the job's
    // signal.
    auto *job = qobject_cast<PropfindJob *>(sender());
    if (!job) {
        printAccountSetupFromCommandLineStatusAndExit(
            QStringLiteral("Cannot check for authed redirects. This slot should be invoked from PropfindJob!"), true);
        return;
    }
    QNetworkReply *reply = job->reply();
    QString errorMessage;

    QUrl target = reply ? reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl() : QUrl();
    if (!target.isEmpty()) {
        // The server may send a relative target, which has a host and scheme to compare only after
        // it is resolved against the address of the request.
        target = reply->url().resolved(target);
        qCInfo(lcAccountSetupCommandLineJob) << "Authed request was redirected to" << target.toDisplayString(QUrl::RemoveUserInfo);

        // The account's DAV path already starts with "/".
        QString path = target.path();
        const QString davPath = _account->davPath();
        // The target must still end in the account's DAV path, or no base address can be derived
        // from it. The counter ends redirect loops: values 0 to 9 let ten moves through, and the
        // eleventh redirect is reported as an error.
        if (path.endsWith(davPath) && redirectStaysWithServer(target) && _redirects < maxAccountRedirects) {
            ++_redirects;
            // What remains is the new base path: with a DAV path of "/dav/anna", a target path of
            // "/cloud/dav/anna" leaves "/cloud".
            path.chop(davPath.size());
            QUrl newUrl = target;
            newUrl.setPath(path);
            // Query and fragment belong to this one request and would otherwise become part of the
            // account's address.
            newUrl.setQuery(QString());
            newUrl.setFragment(QString());
            qCInfo(lcAccountSetupCommandLineJob) << "Setting account url to" << newUrl.toDisplayString(QUrl::RemoveUserInfo);
            _account->setUrl(newUrl);
            checkLastModifiedWithPropfind();
            return;
        }
        errorMessage = QStringLiteral("The authenticated request to the server was redirected to \"%1\". The URL is bad, the server is misconfigured.")
                           .arg(Utility::escape(target.toDisplayString(QUrl::RemoveUserInfo)));
    } else if (reply && reply->error() == QNetworkReply::ContentNotFoundError) {
        // The account can be used even if the root of its files is not
        // found.
        accountSetupFromCommandLinePropfindHandleSuccess();
        return;
    } else if (reply && reply->error() != QNetworkReply::NoError) {
        auto *credentials = _account->credentials();
        // If the credentials still count as valid for this reply, the cause lies elsewhere and the
        // server's own explanation is used. Otherwise, or without credentials, the user is told
        // that access was refused.
        if (credentials && credentials->stillValid(reply)) {
            errorMessage = job->errorStringParsingBody();
        } else {
            errorMessage = QStringLiteral("Access forbidden by server. To verify that you have proper access, <a href=\"%1\">click here</a> to access the service with your browser.")
                               .arg(Utility::escape(_account->url().toString()));
        }
    } else {
        // The job reported a failure although there was neither a redirect nor a network error, or
        // there is no reply to look at.
        errorMessage = QStringLiteral("There was an invalid response to an authenticated WebDAV request");
    }
    printAccountSetupFromCommandLineStatusAndExit(
        QStringLiteral("Account %1 setup from command line failed with error: %2.").arg(_account->displayName(), errorMessage),
        true);
}

void AccountSetupFromCommandLineJob::accountSetupFromCommandLinePropfindHandleSuccess()
{
    // The failure slot also calls this directly when the root is not found, so sender() must not
    // be relied on here. createLocalFolder() has already reported its own failure when it returns
    // false.
    if (!_localDirPath.isEmpty() && !createLocalFolder())
        return;
    storeAppPassword();
}

bool AccountSetupFromCommandLineJob::createLocalFolder()
{
    const QFileInfo info(_localDirPath);
    if (!info.exists()) {
        qCInfo(lcAccountSetupCommandLineJob) << "Creating folder" << _localDirPath;
        // The outermost missing level is what a failure removes again.
        QString outermost = info.absoluteFilePath();
        // Must run before mkpath(), after which no level is missing any more. If "/home/anna"
        // exists and "/home/anna/a/b/c" is wanted, the walk goes from c to b to a, stops at the
        // existing parent and leaves "/home/anna/a".
        for (QFileInfo parent(QFileInfo(outermost).absolutePath()); !parent.exists() && !parent.isRoot();
             parent = QFileInfo(parent.absolutePath()))
            outermost = parent.absoluteFilePath();
        if (!QDir().mkpath(_localDirPath)) {
            printAccountSetupFromCommandLineStatusAndExit(
                QStringLiteral("Folder creation failed. Could not create local folder %1").arg(QDir::toNativeSeparators(_localDirPath)),
                true);
            return false;
        }
        // Stays empty when the folder was already there, and removeCreatedLocalFolder() then
        // leaves that folder alone.
        _createdLocalDir = outermost;
    } else if (!info.isDir()) {
        // Checked before the login; something replaced the folder since.
        printAccountSetupFromCommandLineStatusAndExit(
            QStringLiteral("Local folder %1 cannot be used: The selected path is not a folder!").arg(QDir::toNativeSeparators(_localDirPath)),
            true);
        return false;
    }
    // Applies to an existing empty folder as well as to a new one.
    FileSystem::setFolderMinimumPermissions(_localDirPath);
    return true;
}

void AccountSetupFromCommandLineJob::removeCreatedLocalFolder()
{
    if (_createdLocalDir.isEmpty())
        return;
    // Only the empty levels this job made go; anything put there meanwhile
    // stays.
    QDir dir(_localDirPath);
    // Both paths are cleaned so that they compare as text, and so that a trailing slash does not
    // make the first step up return the same folder.
    const QString outermost = QDir::cleanPath(_createdLocalDir);
    for (QString path = QDir::cleanPath(dir.absolutePath()); path.startsWith(outermost);
         path = QFileInfo(path).absolutePath()) {
        // rmdir() removes only empty folders, so the walk goes from the deepest level outwards and
        // ends at the first one that holds something. With "/home/anna/a" as the outermost level,
        // c, b and a go, and "/home/anna" is never touched.
        if (!QDir().rmdir(path) || path == outermost)
            break;
    }
    _createdLocalDir.clear();
}

// The app password goes to the keychain before the account is saved: an
// account whose password could not be stored would only fail later, and a
// second try would find it "already exists".
void AccountSetupFromCommandLineJob::storeAppPassword()
{
    auto *credentials = qobject_cast<WebFlowCredentials *>(_account->credentials());
    if (!credentials) {
        // Credentials of another type take the same path as a failed keychain write, so the local
        // folder is cleaned up there as well.
        slotAppPasswordStored(false);
        return;
    }
    // The id is set here because the password is stored before the account is added.
    // slotAppPasswordStored() later compares it with the id the account ends up with.
    _account->setProperty("id", AccountManager::instance()->generateFreeAccountId());
    // Connected before persist(), so that an answer given during that call is not lost.
    connect(credentials, &WebFlowCredentials::persisted, this, &AccountSetupFromCommandLineJob::slotAppPasswordStored);
    credentials->persist();
}

void AccountSetupFromCommandLineJob::slotAppPasswordStored(bool ok)
{
    // Once: a later save of the account stores the password again.
    if (auto *credentials = _account->credentials())
        disconnect(credentials, nullptr, this, nullptr);
    if (!ok) {
        removeCreatedLocalFolder();
        printAccountSetupFromCommandLineStatusAndExit(
            QStringLiteral("Account %1 setup from command line failed, the app password could not be stored in the keychain.")
                .arg(_account->displayName()),
            true);
        return;
    }

    auto *accountManager = AccountManager::instance();
    // Read before addAccount(), which may give the account another id. If "3" becomes "4", save()
    // gets true; if the id stays the same, it gets false.
    const QString storedId = _account->id();
    auto *accountState = accountManager->addAccount(_account);
    // The credentials put their plain settings into the account when they
    // stored the password; written again only when the identifier moved.
    accountManager->save(_account->id() != storedId);

    if (!_localDirPath.isEmpty()) {
        setupLocalSyncFolder(accountState);
        return;
    }
    qCInfo(lcAccountSetupCommandLineJob) << "Set up a new account without a folder.";
    printAccountSetupFromCommandLineStatusAndExit(
        QStringLiteral("Account %1 setup from command line success.").arg(_account->displayName()), false);
}

void AccountSetupFromCommandLineJob::setupLocalSyncFolder(AccountState *accountState)
{
    auto *folderMan = FolderMan::instance();
    Folder *folder = nullptr;
    if (folderMan) {
        FolderDefinition definition;
        definition.localPath = FolderDefinition::prepareLocalPath(_localDirPath);
        // Without a remote path the folder syncs with the root of the user's files.
        definition.targetPath = FolderDefinition::prepareTargetPath(_remoteDirPath.isEmpty() ? QStringLiteral("/") : _remoteDirPath);
        definition.virtualFilesMode = _isVfsEnabled ? bestAvailableVfsMode() : Vfs::Off;
        definition.ignoreHiddenFiles = folderMan->ignoreHiddenFiles();
        definition.alias = QString::number(folderMan->map().size());
        if (ConfigFile().showInExplorerNavigationPane())
            definition.navigationPaneClsid = QUuid::createUuid();

        // Switched off before the folder is added, so that its pin state and selective-sync list
        // can be set before it syncs. Nothing in this job switches syncing on again, as the
        // program is about to end.
        folderMan->setSyncEnabled(false);
        folder = folderMan->addFolder(accountState, definition);
    }

    if (folder) {
        if (folder->virtualFilesEnabled())
            folder->setRootPinState(PinState::OnlineOnly);
        folder->journalDb()->setSelectiveSyncList(SyncJournalDb::WhiteList, { QStringLiteral("/") });
        // Done only once the folder exists, so the failure path below has no bookmark to remove.
        Utility::setupFavLink(_localDirPath);
        qCInfo(lcAccountSetupCommandLineJob) << QStringLiteral("Folder %1 setup from command line success.").arg(_localDirPath);
        printAccountSetupFromCommandLineStatusAndExit(
            QStringLiteral("Account %1 setup from command line success.").arg(_account->displayName()), false);
        return;
    }
    // Reached without a FolderMan or when the folder could not be added. The account is already
    // saved by now, so unlike in the earlier failures it has to be deleted, or the next try would
    // stop at "already exists".
    AccountManager::instance()->deleteAccount(accountState);
    removeCreatedLocalFolder();
    printAccountSetupFromCommandLineStatusAndExit(
        QStringLiteral("Account %1 setup from command line failed, due to folder creation failure.").arg(_account->displayName()),
        true);
}

void AccountSetupFromCommandLineJob::printAccountSetupFromCommandLineStatusAndExit(QString message, bool isError)
{
    // The first outcome wins: later calls change neither the message nor the exit code.
    if (_finished)
        return;
    _finished = true;
    if (isError)
        qCWarning(lcAccountSetupCommandLineJob) << message;
    else
        qCInfo(lcAccountSetupCommandLineJob) << message;

    // The set-up runs without a window: whoever started it reads the
    // outcome where they started it.
    std::fprintf(isError ? stderr : stdout, "%s\n", message.toLocal8Bit().constData());
    // Output to a pipe or file is usually buffered, so it is flushed to be readable before the
    // program ends.
    std::fflush(isError ? stderr : stdout);
    // The program ends a moment later, so that the message can be read.
    int endDelayMs = 0;
    if (_showOutcomeInTray) {
        qCInfo(lcAccountSetupCommandLineJob) << "Showing the outcome in the tray";
        if (auto *tray = Systray::instance())
            tray->showMessage(tr("Account set-up"), message, isError ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information);
        endDelayMs = 3000;
    }

    // Even a delay of 0 goes through the event loop. This matters because a failure may be
    // reported before the loop runs, and QCoreApplication::exit() has no effect until then.
    QTimer::singleShot(endDelayMs, this, [this, isError] {
        deleteLater();
        if (isError)
            QCoreApplication::exit(1);
        else
            QCoreApplication::quit();
    });
}

} // namespace VYC
