// The first run after a synced folder was restored from a backup by a copy
// that gives every file a new time (cp -r), journal and all: the run
// compares the folder with the server afresh, so each file is compared by
// content with its record, and nothing goes up. What is measured is the
// thread the engine runs on, which in the program is the GUI thread: its
// longest stall (the longest time a timer of that thread could not fire,
// and the thread's own CPU time in it, which a busy machine does not
// lengthen) and its CPU time, against the process's CPU time in the same
// run. The test server runs in a process of its own over loopback HTTP,
// as a server does for the program, so its work is not counted as the
// engine thread's.
//
// Reference, measured in the same process over the same tree: an ordinary
// run of the same engine that finds nothing changed (every file as
// recorded), which reads the same listings and records and compares no
// content. The journal's call that makes every server folder be listed
// again, made by the program on the GUI thread before such a run, is
// timed with the run. Opening the journal, which checks the whole file, is
// timed on its own: the program does it when it sets a folder up, and when
// it takes a journal found anew, before the run.
//
//   build/bin/benchfreshcomparison [files] [files-per-folder] [bytes]
// Defaults: 100000 files in folders of 1000, 64 bytes each.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <ctime>

#include "account.h"
#include "benchhttpcredentials.h"
#include "benchsynctree.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "testserver.h"
#include "vfs.h"

using namespace VYC;
using namespace BenchCommon;

namespace {

const QString user = QStringLiteral("bench");
const QString password = QStringLiteral("bench-pw");

double cpuMs(clockid_t clock)
{
    timespec ts {};
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

struct RunFigures
{
    bool ok = false;
    double openMs = 0;
    double openCpuMs = 0;
    int transfers = 0;
    qint64 wallMs = 0;
    double longestStallMs = 0;
    double longestBusyMs = 0;
    double threadCpuMs = 0;
    double processCpuMs = 0;
};

class Setup
{
public:
    Setup(int files, int filesPerFolder, int bytes)
    {
        // The server in a process of its own, as in the program: what the
        // engine's thread does is the client's work alone.
        _ok = _server.start(QCoreApplication::applicationDirPath() + QStringLiteral("/brennova-testserver"), QString());
        _account = httpAccount(_server.url(), user, password);
        _account->setServerVersion(TestServer().version());
        _localPath = _localDir.path() + QLatin1Char('/');
        _journalPath = _journalDir.path() + QStringLiteral("/journal.db");

        const qint64 old = QDateTime::currentSecsSinceEpoch() - 86400;
        _files = writeTree(_localPath, files, filesPerFolder, bytes, old, 4, 6);
        _ok = _ok && _files.size() == qMax(0, files);
    }

    bool ok() const { return _ok; }

    // Every file written anew with its own bytes and the time of now, as
    // cp -r puts a backup back.
    bool copyBackWithNewTimes()
    {
        for (const QString &path : qAsConst(_files)) {
            QFile in(_localPath + path);
            if (!in.open(QIODevice::ReadOnly))
                return false;
            const QByteArray content = in.readAll();
            in.close();
            if (!writeFileAt(_localPath + path, content, 0))
                return false;
        }
        return true;
    }

    // One sync run with a fresh journal connection and engine.
    RunFigures run(bool fresh)
    {
        RunFigures figures;
        SyncJournalDb journal(_journalPath);
        // Opened before the run, as the program opens a folder's journal
        // when it sets the folder up or takes a journal found anew; the
        // open checks the whole file, and is shown on its own.
        QElapsedTimer openTime;
        openTime.start();
        const double openCpuStart = cpuMs(CLOCK_THREAD_CPUTIME_ID);
        if (!journal.open())
            return figures;
        figures.openMs = openTime.nsecsElapsed() / 1e6;
        figures.openCpuMs = cpuMs(CLOCK_THREAD_CPUTIME_ID) - openCpuStart;
        SyncOptions options;
        options._vfs = QSharedPointer<Vfs>(new VfsOff);
        options._freshComparison = fresh;
        SyncEngine engine(_account, _localPath, options, QStringLiteral("/"), &journal);
        QObject::connect(&engine, &SyncEngine::aboutToPropagate, [&figures](const SyncFileItemVector &items) {
            for (const auto &item : items) {
                if (!item->isDirectory()
                    && (item->_instruction == QUARN_INSTRUCTION_NEW || item->_instruction == QUARN_INSTRUCTION_SYNC
                        || item->_instruction == QUARN_INSTRUCTION_CONFLICT || item->_instruction == QUARN_INSTRUCTION_REMOVE))
                    ++figures.transfers;
            }
        });

        // The thread's stalls: the longest gap between two ticks of a
        // 1 ms timer, less the interval; and the thread's own CPU time in
        // that gap, which a busy machine's scheduling does not lengthen.
        QElapsedTimer sinceTick;
        qint64 longestGapNs = 0;
        double cpuAtTick = 0;
        double longestBusyMs = 0;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longestGapNs = qMax(longestGapNs, sinceTick.nsecsElapsed());
            sinceTick.restart();
            const double cpu = cpuMs(CLOCK_THREAD_CPUTIME_ID);
            longestBusyMs = qMax(longestBusyMs, cpu - cpuAtTick);
            cpuAtTick = cpu;
        });

        QEventLoop loop;
        QObject::connect(&engine, &SyncEngine::finished, &loop, [&](bool success) {
            figures.ok = success;
            loop.quit();
        });
        const double threadStart = cpuMs(CLOCK_THREAD_CPUTIME_ID);
        const double processStart = cpuMs(CLOCK_PROCESS_CPUTIME_ID);
        QElapsedTimer wall;
        wall.start();
        QTimer::singleShot(0, &engine, [&] {
            sinceTick.start();
            cpuAtTick = cpuMs(CLOCK_THREAD_CPUTIME_ID);
            ticker.start();
            // As the folder does before a run that compares afresh.
            if (fresh)
                journal.forceRemoteDiscoveryNextSync();
            engine.startSync();
        });
        loop.exec();
        ticker.stop();
        figures.wallMs = wall.elapsed();
        figures.threadCpuMs = cpuMs(CLOCK_THREAD_CPUTIME_ID) - threadStart;
        figures.processCpuMs = cpuMs(CLOCK_PROCESS_CPUTIME_ID) - processStart;
        figures.longestStallMs = qMax<double>(0, longestGapNs / 1e6 - 1.0);
        figures.longestBusyMs = longestBusyMs;
        journal.close();
        return figures;
    }

private:
    bool _ok = true;
    ServerProcess _server { user, password };
    AccountPtr _account;
    QTemporaryDir _localDir;
    QTemporaryDir _journalDir;
    QString _localPath;
    QString _journalPath;
    QStringList _files;
};

void print(const char *what, const RunFigures &f)
{
    std::printf("  %-40s wall %7lld ms  longest stall %7.1f ms (busy %6.1f ms)  engine thread CPU %8.1f ms  process CPU %8.1f ms"
                " (%.0f%% on the engine thread); journal opened before it in %.1f ms (%.1f ms CPU)\n",
        what, static_cast<long long>(f.wallMs), f.longestStallMs, f.longestBusyMs, f.threadCpuMs, f.processCpuMs,
        f.processCpuMs > 0 ? 100.0 * f.threadCpuMs / f.processCpuMs : 0.0, f.openMs, f.openCpuMs);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    const int files = argc > 1 ? QByteArray(argv[1]).toInt() : 100000;
    const int filesPerFolder = argc > 2 ? QByteArray(argv[2]).toInt() : 1000;
    const int bytes = qMax(1, argc > 3 ? QByteArray(argv[3]).toInt() : 64);
    SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);

    Setup setup(files, filesPerFolder, bytes);
    if (!setup.ok()) {
        std::fprintf(stderr, "cannot start the server or write the tree\n");
        return 1;
    }
    // The first run uploads everything; the next ones take in the folders'
    // new ETags until a run finds nothing to send.
    for (int run = 0;; ++run) {
        const auto figures = setup.run(false);
        if (!figures.ok || run > 4) {
            std::fprintf(stderr, "the set-up sync failed (%d files still to send)\n", figures.transfers);
            return 1;
        }
        if (figures.transfers == 0)
            break;
    }

    const auto reference = setup.run(false);
    if (!setup.copyBackWithNewTimes()) {
        std::fprintf(stderr, "cannot put the files back\n");
        return 1;
    }
    const auto fresh = setup.run(true);
    if (!reference.ok || !fresh.ok || reference.transfers != 0 || fresh.transfers != 0) {
        std::fprintf(stderr, "a measured run failed or sent files (%d, %d)\n", reference.transfers, fresh.transfers);
        return 1;
    }
    // The run after it trusts the journal again and finds nothing to do.
    const auto after = setup.run(false);
    if (!after.ok || after.transfers != 0) {
        std::fprintf(stderr, "the run after the fresh comparison sent files (%d)\n", after.transfers);
        return 1;
    }

    std::printf("fresh comparison after cp -r of a backup, %d files of %d bytes in folders of %d\n", files, bytes, filesPerFolder);
    print("reference: ordinary run, nothing changed", reference);
    print("run comparing afresh, every file read", fresh);
    std::printf("  longest stall: %.1f ms, of it busy %.1f ms (reference %.1f ms, busy %.1f ms; ratio of the busy times %.2f);"
                " engine thread CPU ratio %.2f\n",
        fresh.longestStallMs, fresh.longestBusyMs, reference.longestStallMs, reference.longestBusyMs,
        reference.longestBusyMs > 0 ? fresh.longestBusyMs / reference.longestBusyMs : 0.0,
        reference.threadCpuMs > 0 ? fresh.threadCpuMs / reference.threadCpuMs : 0.0);
    return 0;
}
