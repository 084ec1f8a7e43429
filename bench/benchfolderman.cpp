// The GUI program's folder layer against the console program, both with
// the same brennova-testserver (files in memory) on loopback, in the same
// run: the initial download of many small files and their initial upload,
// each run by FolderMan through a Folder in this process and by
// brennovacmd. Prints the wall time of each (best of three) and the ratios:
// like for like, with the folder layer's log switched off as brennovacmd's
// "--silent" does; and with the folder layer logging as the GUI program
// does by default (info level, into its log directory). The folder's sync
// is started at once: the scheduler's delay before a run is not counted.
// After the last upload, with that folder still loaded, it prints the
// resident memory, the heap in use, and the CPU this process uses idle
// once the folder has settled.
//
// Usage: test/common/with-keyring.sh benchfolderman <brennova-testserver> <brennovacmd> [files] [idle seconds]
// (the account reads its password back from a keyring, here one of its own)
// Defaults: 10 000 files of 4 KiB; 30 s of idle measurement.

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

#include <malloc.h>

#include <unistd.h>

#include "accountmanager.h"
#include "configfile.h"
#include "creds/webflowcredentials.h"
#include "folder.h"
#include "folderman.h"
#include "logger.h"
#include "platform/networkchanges.h"

using namespace VYC;

namespace {

const QString user = QStringLiteral("bench");
const QString password = QStringLiteral("bench-pw");

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size() || !f.flush())
        return false;
    // Old enough to be uploaded at once.
    return f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime);
}

// A figure of this process's memory now (the resident total by default),
// in KiB; -1 when unknown.
long currentRssKiB(const QByteArray &field = QByteArrayLiteral("VmRSS:"))
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// CPU seconds (user and system) this process has used so far.
double ownCpuSeconds()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the whole line.
    return (fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// Runs the event loop for the given time, asleep while nothing happens.
void runEventLoopFor(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Wall seconds of one run of the console program; negative on failure.
double runCmd(const QString &cmd, const QString &local, const QString &url, const QString &remotePath)
{
    QElapsedTimer timer;
    timer.start();
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(cmd, { QStringLiteral("--silent"), QStringLiteral("--non-interactive"), QStringLiteral("-u"), user, QStringLiteral("-p"),
                           password, QStringLiteral("--path"), remotePath, local, url });
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return -1;
    return timer.nsecsElapsed() / 1e9;
}

// MKCOL or DELETE of a folder below the user's root, through curl.
void remoteFolder(const QString &url, const QByteArray &verb, const QString &name)
{
    QProcess::execute(QStringLiteral("curl"), { QStringLiteral("-sS"), QStringLiteral("-u"), user + QLatin1Char(':') + password,
                                                  QStringLiteral("-X"), QString::fromLatin1(verb),
                                                  url + QStringLiteral("/remote.php/dav/files/") + user + QLatin1Char('/') + name });
}

// A copy of the files of one folder, with their times.
bool copyFiles(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    for (const QFileInfo &info : QDir(from).entryInfoList(QDir::Files)) {
        const QString target = to + info.fileName();
        if (!QFile::copy(info.filePath(), target))
            return false;
        QFile copy(target);
        if (!copy.open(QIODevice::ReadWrite) || !copy.setFileTime(info.lastModified(), QFileDevice::FileModificationTime))
            return false;
    }
    return true;
}

// The heap in use and the heap held by the allocator, in KiB.
void heapKiB(long *inUse, long *held)
{
    const struct mallinfo2 info = mallinfo2();
    *inUse = long((info.uordblks + info.hblkhd) / 1024);
    *held = long((info.arena + info.hblkhd) / 1024);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // As the GUI program starts: network changes come from the kernel's
    // announcements, not from a poll of the interfaces.
    Platform::NetworkChanges::replaceConfigurationPolling();
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: %s <brennova-testserver> <brennovacmd> [files]\n", argv[0]);
        return 2;
    }
    const QString serverProgram = args.at(1);
    const QString cmd = QFileInfo(args.at(2)).absoluteFilePath();
    const int count = args.size() > 3 ? args.at(3).toInt() : 10000;
    const int idleSeconds = args.size() > 4 ? args.at(4).toInt() : 30;
    const int settleSeconds = 40;

    QTemporaryDir work;
    const QString dir = work.path();
    // Both programs keep their settings and logs below this home.
    qputenv("HOME", QFile::encodeName(dir + QStringLiteral("/home")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir + QStringLiteral("/home/.config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir + QStringLiteral("/home/.local/share")));
    qunsetenv("XDG_CACHE_HOME");
    QDir().mkpath(dir + QStringLiteral("/home"));
    ConfigFile::setConfDir(dir + QStringLiteral("/conf"));
    // The settings name the application; the keychain keys use the name.
    ConfigFile();

    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(serverProgram, { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--user"), user + QLatin1Char(':') + password });
    if (!server.waitForReadyRead(20000)) {
        std::fprintf(stderr, "cannot start %s\n", qPrintable(serverProgram));
        return 1;
    }
    const QString url = QString::fromUtf8(server.readLine().trimmed()).section(QLatin1Char(' '), -1);

    // The files reach the server by an upload of the console program.
    const QString source = dir + QStringLiteral("/up/");
    QDir().mkpath(source);
    for (int i = 0; i < count; ++i) {
        QByteArray content(4096, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
        if (!writeFile(source + QStringLiteral("f%1.bin").arg(i, 5, 10, QLatin1Char('0')), content))
            return 1;
    }
    remoteFolder(url, "MKCOL", QStringLiteral("small"));
    std::fprintf(stderr, "uploading %d files\n", count);
    if (runCmd(cmd, source, url, QStringLiteral("/small")) < 0)
        return 1;

    FolderMan folderMan;
    auto account = AccountManager::createAccount();
    account->setUrl(QUrl(url));
    account->setCredentials(new WebFlowCredentials(user, password));
    AccountState *state = AccountManager::instance()->addAccount(account);
    // Connecting reads the password back from the keychain.
    AccountManager::instance()->save();
    QObject::connect(state, &AccountState::stateChanged, &folderMan, &FolderMan::slotAccountStateChanged);
    for (int i = 0; i < 200 && !state->isConnected(); ++i)
        runEventLoopFor(100);
    if (!state->isConnected()) {
        std::fprintf(stderr, "the account does not connect\n");
        return 1;
    }

    // The GUI program's default log: info level, into the log directory
    // of its configuration, as its start-up sets it up.
    const ConfigFile cfg;
    Logger *logger = Logger::instance();
    logger->setLogDir(cfg.logDir());
    logger->setLogExpire(cfg.logExpire());
    logger->setLogFlush(cfg.logFlush());
    logger->setLogDebug(cfg.logDebug());

    // One folder run; the seconds, or negative on failure. With keep, the
    // folder stays loaded afterwards.
    int folderRuns = 0;
    auto runFolder = [&](const QString &local, const QString &remotePath, bool keep) -> double {
        FolderDefinition definition;
        definition.alias = QStringLiteral("bench%1").arg(folderRuns++);
        definition.localPath = FolderDefinition::prepareLocalPath(local);
        definition.targetPath = remotePath;
        Folder *folder = folderMan.addFolder(state, definition);
        if (!folder)
            return -1;
        bool done = false;
        QElapsedTimer timer;
        // The run is over when its result is set; the folder's finished
        // signal follows 200 ms later by design and is not counted.
        const auto watch = QObject::connect(folder, &Folder::syncStateChange, &app, [&] {
            const auto status = folder->syncResult().status();
            if (status == SyncResult::Success || status == SyncResult::Problem || status == SyncResult::Error)
                done = true;
        });
        timer.start();
        folderMan.scheduleFolderForImmediateSync(folder);
        while (!done)
            app.processEvents(QEventLoop::WaitForMoreEvents);
        const double seconds = timer.nsecsElapsed() / 1e9;
        // A kept folder syncs again later; this run's locals are gone then.
        QObject::disconnect(watch);
        if (folder->syncResult().status() != SyncResult::Success) {
            std::fprintf(stderr, "the folder's run failed: %s\n", qPrintable(folder->syncResult().statusString()));
            return -1;
        }
        if (!keep)
            folderMan.unloadAndDeleteAllFolders();
        return seconds;
    };
    auto silent = [] { QLoggingCategory::setFilterRules(QStringLiteral("*=false")); }; // as "--silent" does
    auto logged = [logger] {
        logger->setLogRules(logger->logRules());
        logger->enterNextLogFile();
    };
    auto keepBest = [](double seconds, double *best) {
        if (seconds >= 0 && (*best < 0 || seconds < *best))
            *best = seconds;
        return seconds >= 0;
    };
    auto complete = [count](const QString &local) { return QDir(local).entryList(QDir::Files).size() == count; };

    const long startKiB = currentRssKiB();
    const int rounds = 3;
    double downCmd = -1, downSilent = -1, downLogged = -1;
    double upCmd = -1, upSilent = -1, upLogged = -1;
    for (int round = 0; round < rounds; ++round) {
        // Download: every target starts empty.
        const QString prefix = dir + QStringLiteral("/r%1-").arg(round);
        for (const char *name : { "down-cmd/", "down-silent/", "down-logged/" })
            QDir().mkpath(prefix + QLatin1String(name));
        if (!keepBest(runCmd(cmd, prefix + QStringLiteral("down-cmd/"), url, QStringLiteral("/small")), &downCmd)
            || !complete(prefix + QStringLiteral("down-cmd/"))) {
            std::fprintf(stderr, "brennovacmd's download failed\n");
            return 1;
        }
        silent();
        const bool silentOk = keepBest(runFolder(prefix + QStringLiteral("down-silent/"), QStringLiteral("/small"), false), &downSilent);
        logged();
        const bool loggedOk = keepBest(runFolder(prefix + QStringLiteral("down-logged/"), QStringLiteral("/small"), false), &downLogged);
        if (!silentOk || !loggedOk || !complete(prefix + QStringLiteral("down-silent/")) || !complete(prefix + QStringLiteral("down-logged/")))
            return 1;

        // Upload: the same files into an empty server folder each, removed
        // again afterwards (the server holds them in memory).
        const bool last = round == rounds - 1;
        struct Upload { const char *name; double *best; };
        for (const Upload &upload : { Upload { "up-cmd", &upCmd }, Upload { "up-silent", &upSilent }, Upload { "up-logged", &upLogged } }) {
            const QString remote = QStringLiteral("r%1-%2").arg(round).arg(QLatin1String(upload.name));
            const QString local = prefix + QLatin1String(upload.name) + QLatin1Char('/');
            if (!copyFiles(source, local))
                return 1;
            remoteFolder(url, "MKCOL", remote);
            double seconds = -1;
            if (upload.best == &upCmd) {
                seconds = runCmd(cmd, local, url, QLatin1Char('/') + remote);
            } else {
                upload.best == &upSilent ? silent() : logged();
                seconds = runFolder(local, QLatin1Char('/') + remote, last && upload.best == &upLogged);
            }
            if (!keepBest(seconds, upload.best)) {
                std::fprintf(stderr, "the upload %s failed\n", upload.name);
                return 1;
            }
            if (!(last && upload.best == &upLogged))
                remoteFolder(url, "DELETE", remote);
        }
    }

    // The last upload's folder stays loaded (watcher, timers, its engine)
    // as in the GUI program after its first sync.
    const long afterRunKiB = currentRssKiB();
    long heapInUseKiB = 0, heapHeldKiB = 0;
    heapKiB(&heapInUseKiB, &heapHeldKiB);
    // The server's answer to the upload changes the folder's etag: the
    // folder's next check and the run that may follow are not idle time.
    runEventLoopFor(settleSeconds * 1000);
    const double cpuBefore = ownCpuSeconds();
    QElapsedTimer idle;
    idle.start();
    runEventLoopFor(idleSeconds * 1000);
    const double idleCpuPercent = 100 * (ownCpuSeconds() - cpuBefore) / (idle.nsecsElapsed() / 1e9);
    const long afterIdleKiB = currentRssKiB();
    const long afterIdleAnonKiB = currentRssKiB(QByteArrayLiteral("RssAnon:"));
    folderMan.unloadAndDeleteAllFolders();
    const long unloadedKiB = currentRssKiB();

    std::printf("%d files of 4 KiB (best of %d), the scheduler's delay not counted:\n", count, rounds);
    std::printf("  %-58s %8.2f s wall\n", "download: FolderMan through a Folder, log off as --silent", downSilent);
    std::printf("  %-58s %8.2f s wall\n", "download: FolderMan through a Folder, the GUI's default log", downLogged);
    std::printf("  %-58s %8.2f s wall\n", "download: brennovacmd --silent", downCmd);
    std::printf("  %-58s %8.2f s wall\n", "upload: FolderMan through a Folder, log off as --silent", upSilent);
    std::printf("  %-58s %8.2f s wall\n", "upload: FolderMan through a Folder, the GUI's default log", upLogged);
    std::printf("  %-58s %8.2f s wall\n", "upload: brennovacmd --silent", upCmd);
    std::printf("  ratio download FolderMan / brennovacmd, like for like: %.2f (target at most 1.2); with the GUI's default log: %.2f\n",
        downSilent / downCmd, downLogged / downCmd);
    std::printf("  ratio upload FolderMan / brennovacmd, like for like: %.2f (target at most 1.2); with the GUI's default log: %.2f\n",
        upSilent / upCmd, upLogged / upCmd);
    // The folder layer alone: no window, no QML engine, no tray.
    std::printf("  resident memory of this process: %ld MiB before the runs, %ld MiB after the last upload (heap in use %ld MiB,"
                " held by the allocator %ld MiB), %ld MiB after %d s idle (%ld MiB of it anonymous), %ld MiB with the folder unloaded\n",
        startKiB / 1024, afterRunKiB / 1024, heapInUseKiB / 1024, heapHeldKiB / 1024, afterIdleKiB / 1024, settleSeconds + idleSeconds, afterIdleAnonKiB / 1024,
        unloadedKiB / 1024);
    std::printf("  idle CPU after the last upload, its folder loaded, over %d s from %d s after the run: %.3f %% of a core\n",
        idleSeconds, settleSeconds, idleCpuPercent);
    // Removing the work folder takes a while; the figures come first.
    std::fflush(stdout);
    AccountManager::instance()->shutdown();
    server.terminate();
    server.waitForFinished(10000);
    return 0;
}
