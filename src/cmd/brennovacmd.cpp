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

// Sends one OCS request of the set-up and waits for its answer on a local
// loop. The job reports also when the request failed, so the wait ends.
// Returns whether the reply carried a network error.
bool runSetupRequest(const AccountPtr &account, const QString &path,
    const std::function<void(const QJsonObject &data)> &handler)
{
    QEventLoop loop;
    bool failed = true;
    auto *job = new JsonApiJob(account, path);
    QObject::connect(job, &JsonApiJob::jsonReceived, &loop, [&, job](const QJsonDocument &json, int) {
        failed = !job->reply() || job->reply()->error() != QNetworkReply::NoError;
        handler(json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject());
        loop.quit();
    });
    job->start();
    loop.exec();
    return failed;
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

// One synchronisation run; its exit code (0 success, 1 failure). The engine
// tells through anotherSyncNeeded whether a follow-up run should come.
int runOnce(QCoreApplication &app, const CmdOptions &options, const AccountPtr &account, const QUrl &credentialFreeUrl,
    const QString &user, bool *anotherSyncNeeded)
{
    *anotherSyncNeeded = false;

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
    engine.setIgnoreHiddenFiles(options.ignoreHiddenFiles);
    engine.setNetworkLimits(options.uplimit, options.downlimit);
    QObject::connect(&engine, &SyncEngine::finished, &app, [&app](bool ok) { app.exit(ok ? 0 : 1); });
    QObject::connect(&engine, &SyncEngine::transmissionProgress, &cmd, &Cmd::transmissionProgressSlot);
    QObject::connect(&engine, &SyncEngine::syncError, &app,
        [](const QString &message, ErrorCategory) { qCWarning(lcCmd) << "Sync error:" << message; });
    // A run that would remove every file waits for an answer. The console
    // has nobody to ask, so it declines: nothing is removed and the run
    // fails. Answered at once and exactly once, or the run would wait for
    // good.
    QObject::connect(&engine, &SyncEngine::aboutToRemoveAllFiles, &app,
        [&options](SyncFileItem::Direction direction, const std::function<void(bool)> &callback) {
            writeErr(removeAllFilesDeclinedText(direction, options.source_dir).toLocal8Bit());
            callback(true);
        });

    // A given exclude file comes first; the system list is added after it
    // only when it is there, but always without one.
    const QString systemExcludeFile = ConfigFile::excludeFileFromSystem();
    if (!options.exclude.isEmpty()) {
        engine.excludedFiles().addExcludeFilePath(options.exclude);
        if (QFile::exists(systemExcludeFile))
            engine.excludedFiles().addExcludeFilePath(systemExcludeFile);
    } else {
        engine.excludedFiles().addExcludeFilePath(systemExcludeFile);
    }
    if (!engine.excludedFiles().reloadExcludeFiles()) {
        qCCritical(lcCmd) << "Cannot load system exclude list or list supplied via --exclude";
        return 1;
    }

    QMetaObject::invokeMethod(&engine, "startSync", Qt::QueuedConnection);
    const int result = app.exec();
    *anotherSyncNeeded = engine.isAnotherSyncNeeded() != SyncEngine::NoFollowUp;
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    // Libraries are never looked up in the current directory here, so there
    // is no search path to narrow before start-up.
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

    // "--silent" discards every message, so a debug log would only print
    // the lines logged while it is being switched on.
    if (options.logDebug && !options.silent) {
        Logger::instance()->setLogFile(QStringLiteral("-"));
        Logger::instance()->setLogDebug(true);
    }
    if (options.silent) {
        qInstallMessageHandler(discardMessage);
    } else {
        qSetMessagePattern(QStringLiteral("%{time MM-dd hh:mm:ss:zzz} [ %{type} %{category} ]%{if-debug}\t[ %{function} ]%{endif}:\t%{message}"));
    }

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

    const bool capabilitiesFailed = runSetupRequest(account, QStringLiteral("ocs/v1.php/cloud/capabilities"),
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
    if (capabilitiesFailed) {
        writeOut(QByteArrayLiteral("Error connecting to server\n"));
        return 1;
    }

    runSetupRequest(account, QStringLiteral("ocs/v1.php/cloud/user"), [&account](const QJsonObject &data) {
        account->setDavUser(data.value(QStringLiteral("id")).toString());
        account->setDavDisplayName(data.value(QStringLiteral("display-name")).toString());
    });

    // Files changed just before the run are uploaded in it.
    SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);

    int restartCount = 0;
    int result = 1;
    for (;;) {
        bool anotherSyncNeeded = false;
        result = runOnce(app, options, account, credentialFreeUrl, user, &anotherSyncNeeded);
        if (!anotherSyncNeeded)
            break;
        if (restartCount >= options.restartTimes) {
            qCWarning(lcCmd) << "Another sync is needed, but not done because restart count is exceeded" << restartCount;
            break;
        }
        ++restartCount;
        qCDebug(lcCmd) << "Restarting Sync, because another sync is needed" << restartCount;
    }
    return result;
}
