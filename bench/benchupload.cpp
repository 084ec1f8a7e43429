// Upload through the sync engine to brennova-testserver over loopback HTTP:
// many small files (the bulk request) and one large file (NG chunks), next to
// `rclone copy` (plain WebDAV remote, its default transfers) and a single
// `curl -T` of the large file to the same server in the same run; curl also
// goes through the chunked steps (MKCOL, one chunk, MOVE), which shows the
// server's share of the time apart from the client's.
//
// Usage: benchupload <path to brennova-testserver> [small files] [large MiB] [rounds]
// Defaults: 10000 files of 4 KiB and one file of 1024 MiB, five rounds of the
// large file.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonObject>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include "accessmanager.h"
#include "account.h"
#include "benchhttpcredentials.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "testserver.h"
#include "utility.h"
#include "vfs.h"

using namespace VYC;

namespace {

const QString user = QStringLiteral("bench");
const QString password = QStringLiteral("bench-pw");

bool writeRandomFile(const QString &path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    auto *rng = QRandomGenerator::global();
    qint64 left = size;
    while (left > 0) {
        const int n = int(qMin<qint64>(left, block.size()));
        rng->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        if (f.write(block.constData(), n) != n)
            return false;
        left -= n;
    }
    if (!f.flush())
        return false;
    // Old enough for the client to send it at once: a file written just now
    // is taken for one still being written.
    return f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime);
}

// Writes back what earlier steps left in the page cache, so that no row pays
// for the disk writes of the one before (the test files are written just
// before the first rows).
void settleDisk()
{
    ::sync();
}

// Milliseconds a command took, or -1 when it failed.
qint64 timeCommand(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAllStandardOutput().constData());
        return -1;
    }
    return t.elapsed();
}

bool mkcol(AccountPtr account, const QString &path)
{
    auto reply = account->sendRawRequest("MKCOL", Utility::concatUrlPath(account->davUrl(), path), QNetworkRequest(),
        QByteArray());
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    const bool ok = reply->error() == QNetworkReply::NoError;
    reply->deleteLater();
    return ok;
}

// One sync run of localDir against remoteFolder; its milliseconds, or -1.
qint64 timeSync(AccountPtr account, const QString &localDir, const QString &remoteFolder, const QString &journalPath)
{
    SyncJournalDb journal(journalPath);
    SyncOptions options;
    options._vfs = QSharedPointer<Vfs>(new VfsOff);
    options.fillFromEnvironmentVariables();
    options.verifyChunkSizes();
    SyncEngine engine(account, localDir, options, remoteFolder, &journal);
    bool ok = false;
    QEventLoop loop;
    QObject::connect(&engine, &SyncEngine::finished, &loop, [&](bool success) {
        ok = success;
        loop.quit();
    });
    QElapsedTimer t;
    t.start();
    QTimer::singleShot(0, &engine, &SyncEngine::startSync);
    loop.exec();
    const qint64 elapsed = t.elapsed();
    journal.close();
    return ok ? elapsed : -1;
}

// A fresh server for one measurement, so every tool starts from an empty
// tree. It keeps the files in memory: on disk it rewrites its whole metadata
// file after every change, and disk write-back would swamp the transfer.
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

// The client's sync run of localDir into a new server folder.
qint64 timeClient(const QString &program, const QString &dataDir, const QString &localDir, const QString &journalPath)
{
    Server server;
    if (!server.start(program, dataDir))
        return -1;
    auto account = accountFor(server.url());
    if (!mkcol(account, QStringLiteral("target")))
        return -1;
    return timeSync(account, localDir, QStringLiteral("/target/"), journalPath);
}

QString rcloneRemote(const Server &server)
{
    QProcess obscure;
    obscure.start(QStringLiteral("rclone"), { QStringLiteral("obscure"), password });
    obscure.waitForFinished();
    return QStringLiteral(":webdav,url='%1',vendor=other,user=%2,pass=%3:")
        .arg(server.davRoot(), user, QString::fromUtf8(obscure.readAllStandardOutput().trimmed()));
}

// rclone's small-file time is set by rclone itself, not by the server: it
// spaces its HTTP calls about 10 ms apart across all its transfers and makes
// three per new file (MKCOL of the parent, PUT, PROPFIND), while each answer
// takes well under a millisecond; Apache's mod_dav gives the same time.
qint64 timeRclone(const QString &program, const QString &dataDir, const QString &localDir)
{
    Server server;
    if (!server.start(program, dataDir))
        return -1;
    return timeCommand(QStringLiteral("rclone"), { QStringLiteral("copy"), localDir, rcloneRemote(server) + QStringLiteral("target") });
}

qint64 timeCurl(const QString &program, const QString &dataDir, const QString &file)
{
    Server server;
    if (!server.start(program, dataDir))
        return -1;
    return timeCommand(QStringLiteral("curl"),
        { QStringLiteral("-sS"), QStringLiteral("-f"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-u"),
            user + QLatin1Char(':') + password, QStringLiteral("-T"), file, server.davRoot() + QStringLiteral("/large.bin") });
}

// The same server steps the client takes for a chunked upload, done by
// curl: MKCOL, the whole file as one chunk, and the assembling MOVE with the
// content checksum the client sends (computed before the clock starts). It
// shows what the server's side of the protocol costs on top of a plain PUT.
qint64 timeCurlChunked(const QString &program, const QString &dataDir, const QString &file)
{
    QFile f(file);
    QCryptographicHash sha1(QCryptographicHash::Sha1);
    if (!f.open(QIODevice::ReadOnly) || !sha1.addData(&f))
        return -1;
    Server server;
    if (!server.start(program, dataDir))
        return -1;
    const QString auth = user + QLatin1Char(':') + password;
    const QString collection = server.url() + QStringLiteral("/remote.php/dav/uploads/") + user + QStringLiteral("/4711");
    const QStringList common = { QStringLiteral("-sS"), QStringLiteral("-f"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
        QStringLiteral("-u"), auth };
    QElapsedTimer t;
    t.start();
    for (const QStringList &step : {
             QStringList{ QStringLiteral("-X"), QStringLiteral("MKCOL"), collection },
             QStringList{ QStringLiteral("-T"), file, collection + QStringLiteral("/0000000000000000") },
             QStringList{ QStringLiteral("-X"), QStringLiteral("MOVE"), QStringLiteral("-H"),
                 QStringLiteral("Destination: ") + server.davRoot() + QStringLiteral("/large.bin"), QStringLiteral("-H"),
                 QStringLiteral("VY-Checksum: SHA1:") + QString::fromLatin1(sha1.result().toHex()),
                 collection + QStringLiteral("/.file") } }) {
        if (timeCommand(QStringLiteral("curl"), common + step) < 0)
            return -1;
    }
    return t.elapsed();
}

// The middle value; -1 when any run failed.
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
        std::printf("  %-34s failed\n", what);
        return;
    }
    std::printf("  %-34s %9.2f s  %8.1f MB/s\n", what, ms / 1000.0, ms > 0 ? bytes / 1000.0 / ms : 0.0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: %s <brennova-testserver> [small files] [large MiB] [rounds]\n", argv[0]);
        return 2;
    }
    const int smallCount = args.size() > 2 ? args.at(2).toInt() : 10000;
    const qint64 largeSize = (args.size() > 3 ? args.at(3).toLongLong() : 1024) * 1024 * 1024;
    const qint64 smallSize = 4096;
    const int rounds = qMax(1, args.size() > 4 ? args.at(4).toInt() : 5);

    QTemporaryDir work;
    const QString dir = work.path();
    const QString smallDir = dir + QStringLiteral("/small/");
    const QString largeDir = dir + QStringLiteral("/large/");
    QDir().mkpath(smallDir);
    QDir().mkpath(largeDir);
    for (int i = 0; i < smallCount; ++i) {
        if (!writeRandomFile(smallDir + QStringLiteral("f%1.bin").arg(i), smallSize))
            return 1;
    }
    if (!writeRandomFile(largeDir + QStringLiteral("large.bin"), largeSize))
        return 1;

    qputenv("RCLONE_CONFIG", "/dev/null");
    const QString program = args.at(1);
    const qint64 smallBytes = smallCount * smallSize;

    settleDisk();
    const qint64 clientSmall = timeClient(program, QString(), smallDir, dir + QStringLiteral("/small.db"));
    settleDisk();
    const qint64 rcloneSmall = timeRclone(program, QString(), smallDir);
    // One large transfer varies by a factor of two from run to run on a
    // shared machine; the tools take turns, and each row is a median.
    QVector<qint64> clientRuns, rcloneRuns, curlRuns, curlChunkedRuns;
    for (int round = 0; round < rounds; ++round) {
        settleDisk();
        clientRuns.append(timeClient(program, QString(), largeDir, dir + QStringLiteral("/large-%1.db").arg(round)));
        settleDisk();
        rcloneRuns.append(timeRclone(program, QString(), largeDir));
        settleDisk();
        curlRuns.append(timeCurl(program, QString(), largeDir + QStringLiteral("large.bin")));
        settleDisk();
        curlChunkedRuns.append(timeCurlChunked(program, QString(), largeDir + QStringLiteral("large.bin")));
    }
    const qint64 clientLarge = median(clientRuns);
    const qint64 rcloneLarge = median(rcloneRuns);
    const qint64 curlLarge = median(curlRuns);
    const qint64 curlChunked = median(curlChunkedRuns);

    std::printf("%d files of %lld bytes:\n", smallCount, smallSize);
    printRow("brennova (sync run)", clientSmall, smallBytes);
    printRow("rclone copy", rcloneSmall, smallBytes);
    if (clientSmall >= 0 && rcloneSmall > 0)
        std::printf("  time ratio brennova / rclone: %.2f (target at most 0.5)\n", double(clientSmall) / rcloneSmall);

    std::printf("one file of %lld bytes (median of %d rounds):\n", largeSize, rounds);
    printRow("brennova (sync run)", clientLarge, largeSize);
    printRow("rclone copy", rcloneLarge, largeSize);
    printRow("curl -T (loopback limit)", curlLarge, largeSize);
    printRow("curl MKCOL, one chunk, MOVE", curlChunked, largeSize);
    if (clientLarge > 0 && curlLarge >= 0)
        std::printf("  throughput ratio brennova / curl: %.2f (target at least 0.8)\n", double(curlLarge) / clientLarge);
    return clientSmall < 0 || clientLarge < 0 ? 1 : 0;
}
