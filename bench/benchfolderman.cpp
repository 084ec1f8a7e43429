// The GUI program's folder layer against the console program: the initial
// download of many small files, once run by FolderMan through a Folder in
// this process and once by brennovacmd, both from the same
// brennova-testserver (files in memory) on loopback, in the same run.
// Prints the wall time of each (best of three) and the ratio.
//
// Usage: test/common/with-keyring.sh benchfolderman <brennova-testserver> <brennovacmd> [files]
// (the account reads its password back from a keyring, here one of its own)
// Default: 10 000 files of 4 KiB.

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

#include "accountmanager.h"
#include "configfile.h"
#include "creds/webflowcredentials.h"
#include "folder.h"
#include "folderman.h"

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

// The resident memory of this process now, in KiB; -1 when unknown.
long currentRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// Wall seconds of one run of the console program; negative on failure.
double runCmd(const QString &cmd, const QString &local, const QString &url)
{
    QElapsedTimer timer;
    timer.start();
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(cmd, { QStringLiteral("--silent"), QStringLiteral("--non-interactive"), QStringLiteral("-u"), user, QStringLiteral("-p"),
                           password, QStringLiteral("--path"), QStringLiteral("/small"), local, url });
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return -1;
    return timer.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: %s <brennova-testserver> <brennovacmd> [files]\n", argv[0]);
        return 2;
    }
    const QString serverProgram = args.at(1);
    const QString cmd = QFileInfo(args.at(2)).absoluteFilePath();
    const int count = args.size() > 3 ? args.at(3).toInt() : 10000;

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
    QProcess::execute(QStringLiteral("curl"), { QStringLiteral("-sS"), QStringLiteral("-u"), user + QLatin1Char(':') + password,
                                                  QStringLiteral("-X"), QStringLiteral("MKCOL"),
                                                  url + QStringLiteral("/remote.php/dav/files/") + user + QStringLiteral("/small") });
    std::fprintf(stderr, "uploading %d files\n", count);
    if (runCmd(cmd, source, url) < 0)
        return 1;

    FolderMan folderMan;
    auto account = AccountManager::createAccount();
    account->setUrl(QUrl(url));
    account->setCredentials(new WebFlowCredentials(user, password));
    AccountState *state = AccountManager::instance()->addAccount(account);
    // Connecting reads the password back from the keychain.
    AccountManager::instance()->save();
    QObject::connect(state, &AccountState::stateChanged, &folderMan, &FolderMan::slotAccountStateChanged);
    for (int i = 0; i < 200 && !state->isConnected(); ++i) {
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < 100)
            app.processEvents(QEventLoop::AllEvents, 100);
    }
    if (!state->isConnected()) {
        std::fprintf(stderr, "the account does not connect\n");
        return 1;
    }

    double bestCmd = -1;
    double bestFolder = -1;
    long residentKiB = -1;
    for (int round = 0; round < 3; ++round) {
        const QString cmdTarget = dir + QStringLiteral("/cmd-%1/").arg(round);
        QDir().mkpath(cmdTarget);
        const double cmdSeconds = runCmd(cmd, cmdTarget, url);
        if (cmdSeconds < 0 || QDir(cmdTarget).entryList(QDir::Files).size() != count) {
            std::fprintf(stderr, "brennovacmd's download failed\n");
            return 1;
        }
        if (bestCmd < 0 || cmdSeconds < bestCmd)
            bestCmd = cmdSeconds;

        const QString target = dir + QStringLiteral("/folder-%1/").arg(round);
        QDir().mkpath(target);
        FolderDefinition definition;
        definition.alias = QStringLiteral("bench%1").arg(round);
        definition.localPath = FolderDefinition::prepareLocalPath(target);
        definition.targetPath = QStringLiteral("/small");
        Folder *folder = folderMan.addFolder(state, definition);
        if (!folder)
            return 1;
        bool done = false;
        QElapsedTimer timer;
        // The run is over when its result is set; the folder's finished
        // signal follows 200 ms later by design and is not counted.
        QObject::connect(folder, &Folder::syncStateChange, &app, [&] {
            const auto status = folder->syncResult().status();
            if (status == SyncResult::Success || status == SyncResult::Problem || status == SyncResult::Error)
                done = true;
        });
        timer.start();
        folderMan.scheduleFolderForImmediateSync(folder);
        while (!done)
            app.processEvents(QEventLoop::WaitForMoreEvents);
        const double seconds = timer.nsecsElapsed() / 1e9;
        if (folder->syncResult().status() != SyncResult::Success || QDir(target).entryList(QDir::Files).size() != count) {
            std::fprintf(stderr, "the folder's download failed: %s\n", qPrintable(folder->syncResult().statusString()));
            return 1;
        }
        if (bestFolder < 0 || seconds < bestFolder)
            bestFolder = seconds;
        residentKiB = currentRssKiB();
        folderMan.unloadAndDeleteAllFolders();
    }

    std::printf("initial download of %d files of 4 KiB (best of 3):\n", count);
    std::printf("  %-40s %8.2f s wall\n", "FolderMan through a Folder", bestFolder);
    std::printf("  %-40s %8.2f s wall\n", "brennovacmd", bestCmd);
    std::printf("  ratio FolderMan / brennovacmd: %.2f (target at most 1.2)\n", bestFolder / bestCmd);
    // The folder layer alone: no window, no QML engine, no tray.
    std::printf("  resident memory of this process after the last folder's run: %ld MiB\n", residentKiB / 1024);
    AccountManager::instance()->shutdown();
    server.terminate();
    server.waitForFinished(10000);
    return 0;
}
