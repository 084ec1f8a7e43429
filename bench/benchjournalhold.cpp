// How long the calling thread (the GUI thread in the program) is held by
// journal work: the reset of the folders' etags before a careful run, in a
// journal of 20 000 records, and a run's last commit after 100 000 files
// were recorded. Each is done as the program does it at that point, and
// next to it the time until a read made right after it returns, which
// waits for the work wherever it runs: the work itself. Then the commits
// of a run that uploads 20 000 files, which reach a checkpoint of the log
// every few dozen files: the longest hold of the calling thread by one
// file's calls, and how many held it over 100 ms.
//   build/bin/benchjournalhold [rounds] [ms the server takes per 100 files]
// What the checkpoints cost is the disk's waits: for a busy disk, where
// every sync waits SLOW_SYNC_MS more, preload bench/slowsync.c:
//   cc -shared -fPIC -O2 -o /tmp/slowsync.so bench/slowsync.c -ldl
//   SLOW_SYNC_MS=200 LD_PRELOAD=/tmp/slowsync.so build/bin/benchjournalhold 1 2>/dev/null

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include "benchcommon.h"
#include "syncjournaldb.h"

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace VYC;

namespace {

constexpr int filesPerDirectory = 19; // plus the directory itself

// Records of a tree of directories of 19 files each, rows in all; the
// directories' etags carry the round so that each round changes them.
void writeTree(SyncJournalDb &db, int rows, int round)
{
    quint64 inode = 1;
    for (int d = 0; int(inode) <= rows; ++d) {
        const QByteArray dir = "Folder " + QByteArray::number(d);
        auto dirRecord = BenchCommon::makeRecord(dir, ItemTypeDirectory, inode++);
        dirRecord._etag += "-" + QByteArray::number(round);
        db.setFileRecord(dirRecord);
        for (int f = 0; f < filesPerDirectory && int(inode) <= rows; ++f)
            db.setFileRecord(BenchCommon::makeRecord(dir + "/document-" + QByteArray::number(f) + ".odt", ItemTypeFile, inode++));
    }
}

// The run's last commit as the engine makes it: on the journal's own
// thread where the journal offers that, else on the caller's.
template <typename Db>
auto lastCommitOfARun(Db &db, int) -> decltype(db.commitInBackground(QString(), false), void())
{
    db.commitInBackground(QStringLiteral("All Finished."), false);
}
template <typename Db>
void lastCommitOfARun(Db &db, long)
{
    db.commit(QStringLiteral("All Finished."), false);
}

struct Hold
{
    double callMs = 0; // the calling thread held
    double doneMs = 0; // until a read right after it returns
};

// A read that finds the work done: it waits for it, wherever it runs.
double readAfter(SyncJournalDb &db, const QElapsedTimer &since)
{
    SyncJournalFileRecord rec;
    db.getFileRecord(QByteArrayLiteral("Folder 0"), &rec);
    return since.nsecsElapsed() / 1e6;
}

Hold etagReset(const QString &dir, int round)
{
    const QString path = dir + QStringLiteral("/reset-") + QString::number(round) + QStringLiteral(".db");
    {
        SyncJournalDb db(path);
        db.open();
        db.commitIfNeededAndStartNewTransaction(QStringLiteral("bench"));
        writeTree(db, 20000, round);
        db.commit(QStringLiteral("bench"), false);
    }
    // As after a start of the program: the journal opened afresh.
    SyncJournalDb db(path);
    db.open();
    Hold hold;
    QElapsedTimer t;
    t.start();
    db.forceRemoteDiscoveryNextSync();
    hold.callMs = t.nsecsElapsed() / 1e6;
    hold.doneMs = readAfter(db, t);
    return hold;
}

Hold lastCommit(const QString &dir, int round)
{
    const QString path = dir + QStringLiteral("/run-") + QString::number(round) + QStringLiteral(".db");
    SyncJournalDb db(path);
    db.open();
    // A first run of 100 000 files: its records, in the transaction the
    // run keeps open, wait for the last commit.
    db.commitIfNeededAndStartNewTransaction(QStringLiteral("bench"));
    writeTree(db, 100000, round);
    Hold hold;
    QElapsedTimer t;
    t.start();
    lastCommitOfARun(db, 0);
    hold.callMs = t.nsecsElapsed() / 1e6;
    hold.doneMs = readAfter(db, t);
    return hold;
}

struct RunHolds
{
    double longestMs = 0; // one file's calls, the longest
    int over100Ms = 0; // files whose calls held the thread over 100 ms
    double runMs = 0; // the whole run, the server's answers included
};

// The run's files lie in folders of 100.
QString uploadName(int i)
{
    return QStringLiteral("d%1/f%2.txt").arg(i / 100, 3, 10, QLatin1Char('0')).arg(i, 5, 10, QLatin1Char('0'));
}

// A run's commits as the propagator makes them for an upload of small
// files in bulks of 100: each file's upload info stored and committed
// before the bulk goes out; once the server answered (after serverMs), each
// file's record stored, its upload info cleared and committed.
RunHolds commitsOfARun(const QString &dir, int round, int files, int serverMs)
{
    const QString path = dir + QStringLiteral("/upload-") + QString::number(round) + QStringLiteral(".db");
    SyncJournalDb db(path);
    db.open();
    db.commitIfNeededAndStartNewTransaction(QStringLiteral("Discovery start"));
    RunHolds holds;
    QElapsedTimer run;
    run.start();
    const auto timed = [&holds](const auto &calls) {
        QElapsedTimer t;
        t.start();
        calls();
        const double ms = t.nsecsElapsed() / 1e6;
        holds.longestMs = std::max(holds.longestMs, ms);
        holds.over100Ms += ms > 100;
    };
    constexpr int bulk = 100;
    for (int first = 0; first < files; first += bulk) {
        const int end = std::min(files, first + bulk);
        for (int i = first; i < end; ++i) {
            timed([&] {
                SyncJournalDb::UploadInfo info;
                info._valid = true;
                info._size = 200;
                info._modtime = 1700000000 + i;
                info._contentChecksum = "SHA1:0beec7b5ea3f0fdbc95d0dd47f3c5bc275da8a33";
                db.setUploadInfo(uploadName(i), info);
                db.commit(QStringLiteral("Upload info"));
            });
        }
        QThread::msleep(serverMs);
        for (int i = first; i < end; ++i) {
            timed([&] {
                db.setFileRecord(BenchCommon::makeRecord(uploadName(i).toUtf8(), ItemTypeFile, quint64(i) + 1));
                db.setUploadInfo(uploadName(i), SyncJournalDb::UploadInfo());
                db.commit(QStringLiteral("upload file start"));
            });
        }
    }
    db.commitInBackground(QStringLiteral("All Finished."), false);
    db.queuedWork().waitForFinished();
    holds.runMs = run.nsecsElapsed() / 1e6;
    return holds;
}

void report(const char *what, std::vector<Hold> holds)
{
    double longest = 0;
    std::vector<double> done;
    for (const auto &h : holds) {
        longest = std::max(longest, h.callMs);
        done.push_back(h.doneMs);
    }
    std::sort(done.begin(), done.end());
    std::printf("%-34s calling thread held longest %8.1f ms   work done after (median) %8.1f ms\n", what, longest,
        done[done.size() / 2]);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const int serverMs = argc > 2 ? std::max(0, atoi(argv[2])) : 50;
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    std::vector<Hold> resets;
    std::vector<Hold> commits;
    std::vector<RunHolds> runs;
    for (int round = 0; round < rounds; ++round) {
        resets.push_back(etagReset(dir.path(), round));
        commits.push_back(lastCommit(dir.path(), round));
        runs.push_back(commitsOfARun(dir.path(), round, 20000, serverMs));
    }
    std::printf("%d rounds\n", rounds);
    report("etag reset, 20 000 records:", resets);
    report("last commit of a run, 100 000:", commits);
    double longest = 0;
    std::vector<int> over;
    std::vector<double> runMs;
    for (const auto &r : runs) {
        longest = std::max(longest, r.longestMs);
        over.push_back(r.over100Ms);
        runMs.push_back(r.runMs);
    }
    std::sort(over.begin(), over.end());
    std::sort(runMs.begin(), runMs.end());
    std::printf("%-34s calling thread held longest %8.1f ms   over 100 ms (median) %5d   run (median) %8.0f ms\n",
        "commits of a run, 20 000 uploads:", longest, over[over.size() / 2], runMs[runMs.size() / 2]);
    return 0;
}
