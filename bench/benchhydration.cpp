// On-demand hydration of one large placeholder through the cloud-files
// plug-in (system fetch request, hydration job, the two local sockets, the
// block alignment, the stand-in's transfer) next to a plain download of the
// same file from the same brennova-testserver over loopback HTTP in the same
// run (one GET into a file, as the engine's download does it). Prints both
// throughputs, their ratio, and the peak memory before and after the
// hydration.
//
// Usage: benchhydration <path to brennova-testserver> [MiB] [rounds]
// Defaults: 1024 MiB, three rounds (median).

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <future>

#include "accessmanager.h"
#include "account.h"
#include "benchcommon.h"
#include "benchhttpcredentials.h"
#include "platform/cloudfiles.h"
#include "propagatedownload.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "testserver.h"
#include "vfs.h"

using namespace VYC;

namespace {

// Measures the same stored file two ways and compares the times. The main routine starts the
// server, uploads one file, then in each round times a plain GET and a hydration. Both timing
// functions return milliseconds, or -1 for a failed round, and the median passes such a failure on
// to the printed rows and the exit code. All network work uses one account, and the event loops
// run on the main thread.
const QString user = QStringLiteral("bench");
const QString password = QStringLiteral("bench-pw");

// Ties the process to the credentials above, so the server, the account and curl log in with the
// same pair. The base destructor terminates the process and waits for it.
class Server : public BenchCommon::ServerProcess
{
public:
    Server()
        : BenchCommon::ServerProcess(user, password)
    {
    }
};

AccountPtr accountFor(const QString &url)
{
    return BenchCommon::httpAccount(url, user, password);
}

// Blocks until curl ends, with no time limit. The -f option turns an HTTP error into a non-zero
// exit code; without it a refused upload would look like success.
bool upload(const Server &server, const QString &file)
{
    QProcess curl;
    curl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    curl.start(QStringLiteral("curl"), { QStringLiteral("-sS"), QStringLiteral("-f"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                           QStringLiteral("-u"), user + QLatin1Char(':') + password, QStringLiteral("-T"), file,
                                           server.davRoot() + QStringLiteral("/large.bin") });
    return curl.waitForFinished(-1) && curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0;
}

// One GET of the file into a local file: the reference.
qint64 timePlainDownload(const AccountPtr &account, const QString &target, qint64 size)
{
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return -1;
    QElapsedTimer t;
    t.start();
    // The job writes through the pointer to out, so the file has to stay open until the loop has
    // ended.
    auto job = new GETFileJob(account, QStringLiteral("/large.bin"), &out, {}, {}, 0);
    QEventLoop loop;
    bool ok = false;
    QObject::connect(job, &GETFileJob::finishedSignal, &loop, [&] {
        ok = job->reply() && job->reply()->error() == QNetworkReply::NoError;
        loop.quit();
    });
    job->start();
    loop.exec();
    const qint64 elapsed = t.elapsed();
    out.close();
    // The size is checked after the close, once buffered data has been written out. A short body
    // therefore counts as a failure even if the reply reported no error.
    if (!ok || QFileInfo(target).size() != size)
        return -1;
    QFile::remove(target);
    return elapsed;
}

// A fresh folder whose first run makes the placeholder, then one fetch
// request of the system, timed until the file is hydrated.
qint64 timeHydration(const AccountPtr &account, const QString &folder, const QString &journalPath, qint64 size)
{
    // Folder and journal are both removed, so each round starts without a local copy or a record
    // of the file. Otherwise a second round would meet the file the first had already hydrated.
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    QFile::remove(journalPath);
    SyncJournalDb journal(journalPath);
    // Ownership passes from the pointer returned by the loader to the shared pointer, which the
    // sync options also hold.
    auto vfs = QSharedPointer<Vfs>(createVfsFromPlugin(Vfs::WindowsCfApi).release());
    if (!vfs)
        return -1;
    VfsSetupParams params;
    params.filesystemPath = folder + QLatin1Char('/');
    params.displayName = QStringLiteral("bench");
    params.alias = QStringLiteral("bench");
    params.remotePath = QStringLiteral("/");
    params.account = account;
    params.journal = &journal;
    params.providerName = QStringLiteral("BrennovaBench");
    params.providerVersion = QStringLiteral("1");
    vfs->start(params);
    // Set before the run below first meets large.bin. The measurement goes ahead only if that run
    // leaves the file dehydrated.
    vfs->setPinState(QString(), PinState::Unspecified);

    // Stays -1 unless every step succeeds. The block below ends the engine's life before the
    // plug-in is stopped.
    qint64 elapsed = -1;
    {
        SyncOptions options;
        options._vfs = vfs;
        SyncEngine engine(account, params.filesystemPath, options, QStringLiteral("/"), &journal);
        QEventLoop loop;
        bool synced = false;
        QObject::connect(&engine, &SyncEngine::finished, &loop, [&](bool ok) {
            synced = ok;
            loop.quit();
        });
        // Started from inside the loop, because a quit that came before exec would be lost and the
        // loop would then wait forever.
        QTimer::singleShot(0, &engine, &SyncEngine::startSync);
        loop.exec();
        const QString file = params.filesystemPath + QStringLiteral("large.bin");
        if (synced && vfs->isDehydratedPlaceholder(file)) {
            QElapsedTimer t;
            t.start();
            // The request gets a thread of its own, so this thread's event loop keeps turning
            // while the fetch is under way. The async policy matters: a deferred task would never
            // become ready for the poll below.
            auto fetch = std::async(std::launch::async, [file] { return CloudFiles::requestFetch(file); });
            QEventLoop wait;
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, &wait, [&] {
                if (fetch.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                    wait.quit();
            });
            // Polling every 5 ms can add about that much to the measured time, which matters only
            // for very small files.
            poll.start(5);
            wait.exec();
            const auto outcome = fetch.get();
            if (outcome.status == CloudFiles::Ok && QFileInfo(file).size() == size)
                elapsed = t.elapsed();
            else
                std::fprintf(stderr, "hydration failed: %s\n", qPrintable(CloudFiles::statusText(outcome.status)));
        }
    }
    // The plug-in was given a pointer to the journal, so it is stopped and unregistered before the
    // journal is closed.
    vfs->stop();
    vfs->unregisterFolder();
    journal.close();
    return elapsed;
}

// Sorts its own copy. One failed round fails the whole series; otherwise 900, 1300 and 1000 ms
// give 1000. With an even count the upper of the two middle values is taken.
qint64 median(QVector<qint64> runs)
{
    if (runs.isEmpty() || std::any_of(runs.cbegin(), runs.cend(), [](qint64 ms) { return ms < 0; }))
        return -1;
    std::sort(runs.begin(), runs.end());
    return runs.at(runs.size() / 2);
}

void printRow(const char *what, qint64 ms, qint64 bytes)
{
    if (ms < 0) {
        std::printf("  %-28s failed\n", what);
        return;
    }
    // Bytes per millisecond divided by 1000 are decimal megabytes per second: 1073741824 bytes in
    // 2000 ms print as 536.9 MB/s.
    std::printf("  %-28s %9.2f s  %8.1f MB/s\n", what, ms / 1000.0, ms > 0 ? bytes / 1000.0 / ms : 0.0);
}

}

int main(int argc, char **argv)
{
    qputenv("FERNWOLD_TEST_CLOUDFILES", "1");
    QCoreApplication app(argc, argv);
    // Figures only: the per-request log lines and the download's back-off
    // notices would drown them.
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.debug=false\nskarvelin.sync.networkjob.get.warning=false"));
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: %s <brennova-testserver> [MiB] [rounds]\n", argv[0]);
        return 2;
    }
    const qint64 mib = args.size() > 2 ? args.at(2).toLongLong() : 1024;
    const int rounds = qMax(1, args.size() > 3 ? args.at(3).toInt() : 3);
    const qint64 size = mib * 1024 * 1024;

    // Declared before the server, so these folders are deleted only after the server process,
    // whose data lies in work, has been stopped.
    QTemporaryDir work;
    QTemporaryDir registry;
    QTemporaryDir runtime;
    qputenv("FERNWOLD_REGISTRY_ROOT", QFile::encodeName(registry.path()));
    // The XDG specification requires the runtime directory to be accessible to its owner alone.
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    const QString source = work.filePath(QStringLiteral("source.bin"));
    if (!BenchCommon::writeTestFile(source, mib)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(source));
        return 1;
    }
    if (!CloudFiles::supportsAttributes(work.path())) {
        std::fprintf(stderr, "%s keeps no user extended attributes\n", qPrintable(work.path()));
        return 1;
    }

    Server server;
    // The order counts: the upload address is built from the URL that start reads from the
    // server's output.
    if (!server.start(args.at(1), work.filePath(QStringLiteral("server"))) || !upload(server, source)) {
        std::fprintf(stderr, "cannot start the server or upload the file\n");
        return 1;
    }
    QFile::remove(source);
    auto account = accountFor(server.url());

    QVector<qint64> plain, hydration;
    long peakBefore = 0;
    for (int i = 0; i < rounds; ++i) {
        plain.append(timePlainDownload(account, work.filePath(QStringLiteral("plain.bin")), size));
        // Peak memory never falls, so the first figure has to be taken before the first hydration.
        if (i == 0)
            peakBefore = BenchCommon::peakRssKiB();
        hydration.append(timeHydration(account, work.filePath(QStringLiteral("folder")), work.filePath(QStringLiteral("journal.db")), size));
    }
    const long peakAfter = BenchCommon::peakRssKiB();

    std::printf("Hydration of a %lld MiB placeholder, median of %d rounds:\n", mib, rounds);
    const qint64 p = median(plain);
    const qint64 h = median(hydration);
    printRow("plain download (GET)", p, size);
    printRow("hydration", h, size);
    // Throughput is the inverse of time, so plain time over hydration time gives the ratio: 2000
    // ms against 2500 ms is 0.80.
    if (p > 0 && h > 0)
        std::printf("  throughput ratio hydration/plain: %.2f (target >= 0.70)\n", double(p) / double(h));
    std::printf("  peak memory: %ld KiB after the plain downloads, %ld KiB after the hydrations\n", peakBefore, peakAfter);
    // The exit code says whether both series were measured. A ratio below the target still returns
    // 0.
    return p > 0 && h > 0 ? 0 : 1;
}
