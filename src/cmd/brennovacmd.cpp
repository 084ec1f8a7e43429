// brennovacmd: synchronises one local folder with one server folder and
// exits; for scripts and scheduled jobs.

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QSet>

#include <chrono>
#include <cstdio>
#include <functional>

#include "account.h"
#include "cmd.h"
#include "cmdoptions.h"
#include "cmdsetup.h"
#include "configfile.h"
#include "consoleinput.h"
#include "httpcredentialstext.h"
#include "logger.h"
#include "netrcparser.h"
#include "networkjobs.h"
#include "quarn_exclude.h"
#include "simplesslerrorhandler.h"
#include "syncengine.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "theme.h"

using namespace VYC;

namespace {

Q_LOGGING_CATEGORY(lcCmd, "skarvelin.cmd", QtInfoMsg)

void discardMessage(QtMsgType, const QMessageLogContext &, const QString &)
{
}

void writeOut(const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
}

void writeErr(const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}

// The one line on standard error that names why a run failed. It is written
// also with "--silent", which only silences the log.
void reportFailure(QString cause)
{
    cause.replace(QLatin1Char('\n'), QLatin1Char(' '));
    writeErr(QByteArrayLiteral("Error: ") + cause.toLocal8Bit() + '\n');
}

// Why a set-up request failed, in words for the user; the URL carries no
// user information.
QString connectionFailureCause(QNetworkReply::NetworkError error, int httpStatus, const QString &errorText,
    const QUrl &serverUrl, const QString &user)
{
    const QString server = serverUrl.toString(QUrl::RemoveUserInfo);
    if (httpStatus == 401 || error == QNetworkReply::AuthenticationRequiredError)
        return QStringLiteral("the server %1 refused the login of user '%2': wrong user name or password").arg(server, user);
    if (error == QNetworkReply::SslHandshakeFailedError)
        return QStringLiteral("the certificate of %1 was refused (%2); use --trust to accept it").arg(server, errorText);
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return QStringLiteral("cannot reach the server %1: %2").arg(server, errorText);
    default:
        break;
    }
    return QStringLiteral("the server %1 did not answer as a Skarvelin server does: %2").arg(server, errorText);
}

// The outcome of one set-up request.
struct SetupResult
{
    QNetworkReply::NetworkError error = QNetworkReply::UnknownNetworkError;
    int httpStatus = 0;
    QString errorText;
    bool failed() const { return error != QNetworkReply::NoError; }
};

// Sends one OCS request of the set-up and waits for its answer on a local
// loop. The job reports also when the request failed, so the wait ends.
SetupResult runSetupRequest(const AccountPtr &account, const QString &path,
    const std::function<void(const QJsonObject &data)> &handler)
{
    QEventLoop loop;
    SetupResult result;
    auto *job = new JsonApiJob(account, path);
    QObject::connect(job, &JsonApiJob::jsonReceived, &loop, [&, job](const QJsonDocument &json, int) {
        if (QNetworkReply *reply = job->reply()) {
            result.error = reply->error();
            result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            result.errorText = reply->errorString();
        }
        handler(json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject());
        loop.quit();
    });
    job->start();
    loop.exec();
    return result;
}

// What the console says when a run would remove every file it knows.
QString removeAllFilesDeclinedText(SyncFileItem::Direction direction, const QString &localDir)
{
    const QString what = direction == SyncFileItem::Down
        ? QStringLiteral("All files in the sync folder \"%1\" were deleted on the server.").arg(localDir)
        : QStringLiteral("All the files in your local sync folder \"%1\" were deleted.").arg(localDir);
    return what
        + QStringLiteral(" Removing every file needs a confirmation that brennovacmd cannot ask for, so nothing was"
                         " removed and the synchronisation was cancelled.\n");
}

// The HTTP status of a PROPFIND of the server folder; asked only after a
// failed run, to tell a missing folder from other failures.
int serverFolderStatus(const AccountPtr &account, const QString &remotePath)
{
    QEventLoop loop;
    int status = 0;
    auto *job = new RequestEtagJob(account, remotePath);
    QObject::connect(job, &RequestEtagJob::finishedWithResult, &loop, [&](const HttpResult<QByteArray> &result) {
        status = result ? 207 : result.error().code;
        loop.quit();
    });
    job->start();
    loop.exec();
    return status;
}

// Whether the exclude list named with "--exclude" can be read; when not,
// the cause is reported. Syncing without its patterns could upload what
// the user meant to keep here.
bool excludeFileReadable(const QString &path)
{
    QFile file(path);
    const QFileInfo info(path);
    if (info.isFile() && file.open(QIODevice::ReadOnly))
        return true;
    const QString reason = !info.exists() ? QStringLiteral("no such file")
        : !info.isFile()                  ? QStringLiteral("not a file")
                                          : file.errorString();
    qCCritical(lcCmd) << "Cannot load system exclude list or list supplied via --exclude";
    reportFailure(QStringLiteral("cannot read the exclude list '%1': %2").arg(path, reason));
    return false;
}

// What one synchronisation run ended with.
struct RunOutcome
{
    int exitCode = 1; // 0 success, 1 failure
    bool anotherSyncNeeded = false; // the engine asks for a follow-up run
    QString firstError; // the first error the engine reported
    bool reported = false; // the cause is on standard error already
    bool encryptedFolderSkipped = false;
    bool otherItemFailed = false;
};

// The engine skips an end-to-end encrypted folder it cannot read; the
// console never loads the keys, so it never can.
bool isSkippedEncryptedFolder(const SyncFileItem &item)
{
    return item.isDirectory() && item.isEncrypted() && item._instruction == QUARN_INSTRUCTION_IGNORE
        && item._status == SyncFileItem::NormalError;
}

bool isFailure(SyncFileItem::Status status)
{
    switch (status) {
    case SyncFileItem::FatalError:
    case SyncFileItem::NormalError:
    case SyncFileItem::SoftError:
    case SyncFileItem::DetailError:
    case SyncFileItem::BlacklistedError:
        return true;
    default:
        return false;
    }
}

// `skippedFolders` holds the encrypted folders reported by earlier runs of
// this program: a repeated run does not report them again.
RunOutcome runOnce(QCoreApplication &app, const CmdOptions &options, const LocalTree::RootPtr &root,
    const AccountPtr &account, const QUrl &credentialFreeUrl, const QString &user, QSet<QString> &skippedFolders)
{
    RunOutcome outcome;

    // Read anew for every run, so a changed file takes effect on a repetition.
    QStringList selectiveSyncList;
    if (!options.unsyncedfolders.isEmpty()) {
        bool opened = false;
        selectiveSyncList = readUnsyncedFolders(options.unsyncedfolders, &opened);
    }

    Cmd cmd;
    const QString dbPath = options.source_dir
        + SyncJournalDb::makeDbName(options.source_dir, credentialFreeUrl, options.remotePath, user);
    SyncJournalDb db(dbPath);

    // An empty list, also from an unreadable file, keeps the stored one.
    if (!selectiveSyncList.isEmpty())
        selectiveSyncFixup(&db, selectiveSyncList);

    SyncOptions opt;
    opt.fillFromEnvironmentVariables();
    opt.verifyChunkSizes();

    SyncEngine engine(account, options.source_dir, opt, options.remotePath, &db);
    engine.setLocalRoot(root);
    engine.setIgnoreHiddenFiles(options.ignoreHiddenFiles);
    engine.setNetworkLimits(options.uplimit, options.downlimit);
    QObject::connect(&engine, &SyncEngine::finished, &app, [&app](bool ok) { app.exit(ok ? 0 : 1); });
    QObject::connect(&engine, &SyncEngine::transmissionProgress, &cmd, &Cmd::transmissionProgressSlot);
    QObject::connect(&engine, &SyncEngine::syncError, &app, [&outcome](const QString &message, ErrorCategory) {
        qCWarning(lcCmd) << "Sync error:" << message;
        if (outcome.firstError.isEmpty())
            outcome.firstError = message;
    });
    QObject::connect(&engine, &SyncEngine::itemCompleted, &app,
        [&outcome, &skippedFolders](const SyncFileItemPtr &item, ErrorCategory) {
        if (isSkippedEncryptedFolder(*item)) {
            if (!skippedFolders.contains(item->_file)) {
                skippedFolders.insert(item->_file);
                writeErr(QByteArrayLiteral("skipping end-to-end encrypted folder '") + item->_file.toLocal8Bit()
                    + QByteArrayLiteral("': the console client cannot decrypt it\n"));
            }
            outcome.encryptedFolderSkipped = true;
        } else if (isFailure(item->_status)) {
            outcome.otherItemFailed = true;
        }
    });
    // A run that would remove every file waits for an answer. The console
    // has nobody to ask, so it declines: nothing is removed and the run
    // fails. Answered at once and exactly once, or the run would wait for
    // good.
    QObject::connect(&engine, &SyncEngine::aboutToRemoveAllFiles, &app,
        [&options, &outcome](SyncFileItem::Direction direction, const std::function<void(bool)> &callback) {
            writeErr(removeAllFilesDeclinedText(direction, options.source_dir).toLocal8Bit());
            outcome.reported = true;
            callback(true);
        });

    // A given exclude file comes first, then the system list. The given one
    // is checked again: it is read anew for every run.
    if (!options.exclude.isEmpty()) {
        if (!excludeFileReadable(options.exclude)) {
            outcome.reported = true;
            return outcome;
        }
        engine.excludedFiles().addExcludeFilePath(options.exclude);
    }
    const QString systemExcludeFile = ConfigFile::excludeFileFromSystem();
    const bool systemListFound = QFileInfo::exists(systemExcludeFile);
    if (systemListFound)
        engine.excludedFiles().addExcludeFilePath(systemExcludeFile);
    if (!engine.excludedFiles().reloadExcludeFiles()) {
        qCCritical(lcCmd) << "Cannot load system exclude list or list supplied via --exclude";
        reportFailure(QStringLiteral("cannot read the exclude lists"));
        outcome.reported = true;
        return outcome;
    }
    if (!systemListFound) {
        // The client's own temporary download files must never go up,
        // whatever the lists say.
        writeErr(QByteArrayLiteral("Warning: the system exclude list ") + systemExcludeFile.toLocal8Bit()
            + QByteArrayLiteral(" is missing; only the client's own files and the given lists are excluded\n"));
        engine.excludedFiles().addManualExclude(QStringLiteral("].*.~*"));
    }

    QMetaObject::invokeMethod(&engine, "startSync", Qt::QueuedConnection);
    outcome.exitCode = app.exec();
    // A file left because it was changed a moment ago wants another run too.
    outcome.anotherSyncNeeded = engine.isAnotherSyncNeeded() != SyncEngine::NoFollowUp
        || !engine.filesTooYoungToUpload().isEmpty();
    // The run failed only for the skipped folders: their lines say why.
    if (outcome.exitCode != 0 && outcome.encryptedFolderSkipped && !outcome.otherItemFailed && outcome.firstError.isEmpty())
        outcome.reported = true;
    return outcome;
}

} // namespace

int main(int argc, char **argv)
{
    // Libraries are never looked up in the current directory here, so there
    // is no search path to narrow before start-up.
    // Nothing the console program runs needs GLib's main loop (it never
    // opens the keychain, whose library answers through that loop), so it
    // takes Qt's own event loop, which wakes itself once for a batch of
    // posted events instead of once per event: a run over thousands of
    // files posts several per file. A user's own choice stands.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    // Without a TZ of its own the C library looks at the system's time zone
    // file again for every local time it works out (the server's date of
    // each download, each log line's time). Naming that same file reads it
    // once; a run is too short to see the zone change. Again a user's own
    // choice stands.
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
    QCoreApplication app(argc, argv);

    // A TLS configuration shipped beside the program applies to it; without
    // one the system's configuration stays in force.
    const QString opensslConf = QCoreApplication::applicationDirPath() + QStringLiteral("/openssl.cnf");
    if (QFileInfo::exists(opensslConf))
        qputenv("OPENSSL_CONF", opensslConf.toLocal8Bit());

    CmdOptions options;
    switch (parseOptions(app.arguments(), &options)) {
    case CmdParseResult::ShowHelp:
        writeOut(cmdHelpText().toLocal8Bit());
        return 0;
    case CmdParseResult::ShowVersion:
        writeOut(Theme::instance()->versionSwitchOutput().toUtf8());
        return 0;
    case CmdParseResult::SourceDirMissing:
        writeErr(QByteArrayLiteral("Source dir '") + options.source_dir.toLocal8Bit()
            + QByteArrayLiteral("' does not exist.\n"));
        return 1;
    case CmdParseResult::Run:
        break;
    }
    // Every run of this program works in the folder found here, whatever
    // takes its path later.
    QString rootError;
    const LocalTree::RootPtr localRoot = LocalTree::Root::open(options.source_dir, &rootError);
    if (!localRoot) {
        writeErr(QByteArrayLiteral("Source dir '") + options.source_dir.toLocal8Bit() + QByteArrayLiteral("' cannot be opened: ")
            + rootError.toLocal8Bit() + QByteArrayLiteral("\n"));
        return 1;
    }

    // "--silent" discards every message, so a debug log would only print
    // the lines logged while it is being switched on.
    if (options.logDebug && !options.silent) {
        Logger::instance()->setLogFile(QStringLiteral("-"));
        Logger::instance()->setLogDebug(true);
    }
    if (options.silent) {
        qInstallMessageHandler(discardMessage);
        // Switched off as well, so that no message is formatted only to be
        // thrown away: a run over a large tree logs a line for every file.
        QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
    } else {
        qSetMessagePattern(QStringLiteral("%{time MM-dd hh:mm:ss:zzz} [ %{type} %{category} ]%{if-debug}\t[ %{function} ]%{endif}:\t%{message}"));
    }

    // Before the server is contacted: a run could not go ahead anyway.
    if (!options.exclude.isEmpty() && !excludeFileReadable(options.exclude))
        return 1;

    AccountPtr account = Account::create();
    if (!account) {
        qCCritical(lcCmd) << "Could not initialize account!";
        return 1;
    }

    if (serverUrlNamesDavPath(options.server_url)) {
        qCWarning(lcCmd) << "Dav or webdav in server URL.";
        writeErr(QByteArrayLiteral("Error! Please specify only the base URL of your host with username and password. Example:\n"
                                   "http(s)://username:password@cloud.example.com\n"));
        return 1;
    }

    QUrl url = parseServerUrl(options.server_url);

    QString user = url.userName(QUrl::FullyDecoded);
    QString password = url.password(QUrl::FullyDecoded);
    if (!options.user.isEmpty())
        user = options.user;
    if (!options.password.isEmpty())
        password = options.password;

    if (options.useNetrc) {
        NetrcParser parser;
        if (parser.parse()) {
            const NetrcParser::LoginPair pair = parser.find(url.host());
            user = pair.first;
            password = pair.second;
        }
    }

    if (options.interactive) {
        if (user.isEmpty()) {
            writeOut(QByteArrayLiteral("Please enter username: "));
            user = readConsoleLine();
        }
        if (password.isEmpty())
            password = queryPassword(user);
    }

    rewriteClientScheme(&url);
    // The account keeps the URL without user name and password: the
    // credentials carry them, and the stored URL ends up in logs and names.
    const QUrl credentialFreeUrl = urlWithoutCredentials(url);

    if (!options.proxy.isNull()) {
        QString host;
        quint16 port = 0;
        if (!parseHttpProxy(options.proxy, &host, &port)) {
            qCCritical(lcCmd) << "Could not read httpproxy. The proxy should have the format \"http://hostname:port\".";
            return 1;
        }
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, host, port));
    }

    auto *sslErrorHandler = new SimpleSslErrorHandler;
    auto *credentials = new HttpCredentialsText(user, password);
    account->setCredentials(credentials);
    if (options.trustSSL)
        credentials->setSSLTrusted(true);
    account->setUrl(credentialFreeUrl);
    account->setSslErrorHandler(sslErrorHandler);
    account->setTrustCertificates(options.trustSSL);

    const SetupResult capabilities = runSetupRequest(account, QStringLiteral("ocs/v1.php/cloud/capabilities"),
        [&account](const QJsonObject &data) {
            const QJsonObject caps = data.value(QStringLiteral("capabilities")).toObject();
            qCDebug(lcCmd) << "Server capabilities" << caps;
            account->setCapabilities(caps.toVariantMap());
            account->setServerVersion(caps.value(QStringLiteral("core"))
                                          .toObject()
                                          .value(QStringLiteral("status"))
                                          .toObject()
                                          .value(QStringLiteral("version"))
                                          .toString());
        });
    if (capabilities.failed()) {
        writeOut(QByteArrayLiteral("Error connecting to server\n"));
        reportFailure(connectionFailureCause(capabilities.error, capabilities.httpStatus, capabilities.errorText,
            credentialFreeUrl, user));
        return 1;
    }

    runSetupRequest(account, QStringLiteral("ocs/v1.php/cloud/user"), [&account](const QJsonObject &data) {
        account->setDavUser(data.value(QStringLiteral("id")).toString());
        account->setDavDisplayName(data.value(QStringLiteral("display-name")).toString());
    });

    // Files changed just before the run are uploaded in it.
    SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);

    int restartCount = 0;
    RunOutcome outcome;
    QSet<QString> skippedFolders;
    for (;;) {
        outcome = runOnce(app, options, localRoot, account, credentialFreeUrl, user, skippedFolders);
        if (!outcome.anotherSyncNeeded)
            break;
        if (restartCount >= options.restartTimes) {
            qCWarning(lcCmd) << "Another sync is needed, but not done because restart count is exceeded" << restartCount;
            break;
        }
        ++restartCount;
        qCDebug(lcCmd) << "Restarting Sync, because another sync is needed" << restartCount;
    }
    if (outcome.exitCode != 0 && !outcome.reported) {
        if (serverFolderStatus(account, options.remotePath) == 404)
            reportFailure(QStringLiteral("the server folder '%1' does not exist").arg(options.remotePath));
        else if (!outcome.firstError.isEmpty())
            reportFailure(QStringLiteral("the synchronisation failed: %1").arg(outcome.firstError));
        else
            reportFailure(QStringLiteral("the synchronisation failed; --logdebug shows why"));
    }
    return outcome.exitCode;
}
