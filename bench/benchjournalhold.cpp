// How long the calling thread (the GUI thread in the program) is held by
// two pieces of journal work: the reset of the folders' etags before a
// careful run, in a journal of 20 000 records, and a run's last commit
// after 100 000 files were recorded. Each is done as the program does it
// at that point, and next to it the time until a read made right after it
// returns, which waits for the work wherever it runs: the work itself.
//   build/bin/benchjournalhold [rounds]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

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
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    std::vector<Hold> resets;
    std::vector<Hold> commits;
    for (int round = 0; round < rounds; ++round) {
        resets.push_back(etagReset(dir.path(), round));
        commits.push_back(lastCommit(dir.path(), round));
    }
    std::printf("%d rounds\n", rounds);
    report("etag reset, 20 000 records:", resets);
    report("last commit of a run, 100 000:", commits);
    return 0;
}
