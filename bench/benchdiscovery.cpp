// Discovery of an unchanged tree: 100 000 files in 5 000 folders, present
// on the local disk and on the in-process test server, with the journal a
// first run would have written. Prints the time and peak memory of the run
// and, in the same run, the time `find` needs to walk and stat the same
// local tree, as a ratio.
//
//   build/bin/benchdiscovery [files-per-folder] [top-folders] [subfolders-per-top]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

#include "account.h"
#include "benchcommon.h"
#include "benchcredentials.h"
#include "davtree.h"
#include "discovery.h"
#include "discoveryphase.h"
#include "quarn_exclude.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "testserver.h"
#include "utility.h"
#include "vfs.h"
#include "vio/quarn_vio_local.h"

using namespace VYC;
using namespace BenchCommon;

namespace {

const QString user = QStringLiteral("admin");
const QString password = QStringLiteral("secret");
const qint64 mtime = 1600000000;

// Counts the listings the discovery asks for.
class CountingNam : public AuthNam
{
public:
    using AuthNam::AuthNam;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
    {
        if (request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray() == "PROPFIND")
            ++listings;
        return AuthNam::createRequest(op, request, outgoingData);
    }

public:
    static int listings;
};
int CountingNam::listings = 0;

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

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write(content);
    f.flush();
    // The time is set on the open file once its content is written.
    return f.setFileTime(QDateTime::fromSecsSinceEpoch(mtime), QFileDevice::FileModificationTime);
}

// One discovery run over the folder; returns the number of items and the
// elapsed milliseconds.
struct RunResult
{
    qint64 ms = 0;
    int items = 0;
    int actions = 0;
    bool ok = false;
};

RunResult runDiscovery(const AccountPtr &account, SyncJournalDb *journal, const QString &localDir, ExcludedFiles *excludes)
{
    RunResult result;
    SyncOptions options;
    options._vfs = QSharedPointer<Vfs>(new VfsOff);
    DiscoveryPhase phase;
    phase._account = account;
    phase._statedb = journal;
    phase._localDir = localDir;
    phase._remoteFolder = QStringLiteral("/");
    phase._syncOptions = options;
    phase._excludes = excludes;
    // The engine keeps every item; so does the benchmark.
    SyncFileItemVector items;
    items.reserve(110000);
    QObject::connect(&phase, &DiscoveryPhase::itemDiscovered, &phase, [&](const SyncFileItemPtr &item) {
        items.append(item);
        if (item->_instruction != QUARN_INSTRUCTION_NONE)
            ++result.actions;
    });
    QEventLoop loop;
    QObject::connect(&phase, &DiscoveryPhase::finished, &loop, [&] {
        result.ok = true;
        loop.quit();
    });
    QObject::connect(&phase, &DiscoveryPhase::fatalError, &loop, [&](const QString &message) {
        std::fprintf(stderr, "discovery failed: %s\n", qPrintable(message));
        loop.quit();
    });
    QElapsedTimer timer;
    timer.start();
    phase.startJob(new ProcessDirectoryJob(&phase, PinState::AlwaysLocal, 0, &phase));
    loop.exec();
    result.ms = timer.elapsed();
    result.items = items.size();
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    const int filesPerFolder = argc > 1 ? QByteArray(argv[1]).toInt() : 20;
    const int topFolders = argc > 2 ? QByteArray(argv[2]).toInt() : 100;
    const int subFolders = argc > 3 ? QByteArray(argv[3]).toInt() : 49;
    const int folders = topFolders * (1 + subFolders);
    const int files = folders * filesPerFolder;

    QTemporaryDir tmp;
    const QString localDir = tmp.path() + QStringLiteral("/sync/");
    QDir().mkpath(localDir);

    TestServer server;
    server.addUser(user, password);
    DavTree *tree = server.files(user);

    std::printf("tree: %d files in %d folders\n", files, folders);
    QElapsedTimer setup;
    setup.start();
    QStringList folderPaths;
    for (int t = 0; t < topFolders; ++t) {
        const QString top = QStringLiteral("top%1").arg(t, 3, 10, QLatin1Char('0'));
        folderPaths.append(top);
        for (int s = 0; s < subFolders; ++s)
            folderPaths.append(top + QStringLiteral("/sub%1").arg(s, 2, 10, QLatin1Char('0')));
    }
    for (const QString &folder : qAsConst(folderPaths)) {
        QDir().mkpath(localDir + folder);
        tree->mkpath(folder);
        for (int f = 0; f < filesPerFolder; ++f) {
            const QString path = folder + QStringLiteral("/file%1.txt").arg(f, 2, 10, QLatin1Char('0'));
            const QByteArray content = path.toUtf8();
            DavNode *node = tree->putFile(path, content, mtime);
            if (!writeFile(localDir + path, content) || !node) {
                std::fprintf(stderr, "cannot create %s\n", qPrintable(path));
                return 1;
            }
            // The server keeps the large buffer it read the content into; a
            // fresh copy holds only the bytes (and gives the mapping back).
            node->content = QByteArray(node->content.constData(), node->content.size());
        }
    }

    const long rssTree = currentRssKiB();

    // The journal of the first run.
    SyncJournalDb journal(tmp.path() + QStringLiteral("/journal.db"));
    std::function<void(const DavNode *)> record = [&](const DavNode *node) {
        for (const auto &c : node->children) {
            const DavNode *n = c.second.get();
            const QString path = tree->pathOf(n);
            quarn_file_stat_s st;
            if (quarn_vio_local_stat(localDir + path, &st) != 0) {
                std::fprintf(stderr, "cannot stat %s\n", qPrintable(path));
                std::exit(1);
            }
            SyncJournalFileRecord rec;
            rec._path = path.toUtf8();
            rec._inode = st.inode;
            rec._modtime = n->isDir ? st.modtime : n->mtime;
            rec._type = n->isDir ? ItemTypeDirectory : ItemTypeFile;
            rec._etag = Utility::normalizeEtag(n->etag);
            rec._fileId = tree->fileIdOf(n).toUtf8();
            rec._fileSize = n->isDir ? 0 : n->size;
            rec._remotePerm = RemotePermissions::fromServerString(n->effectivePermissions());
            if (!journal.setFileRecord(rec)) {
                std::fprintf(stderr, "cannot record %s\n", qPrintable(path));
                std::exit(1);
            }
            if (n->isDir)
                record(n);
        }
    };
    record(tree->root());
    journal.commit(QStringLiteral("benchmark set-up"));
    std::printf("set-up: %lld ms; resident: %ld MiB after building both trees, %ld MiB after writing the journal\n",
        static_cast<long long>(setup.elapsed()), rssTree / 1024, currentRssKiB() / 1024);

    auto account = Account::create();
    account->setUrl(QUrl(QStringLiteral("http://cloud.test")));
    account->setDavUser(user);
    account->setCredentials(new BenchCredentials<CountingNam>(&server, user, password));
    ExcludedFiles excludes(localDir);

    // Reference: walk and stat the same tree with find. Run twice; the
    // second, warm run is the one compared, as discovery also reads a warm
    // tree.
    qint64 findMs = 0;
    for (int i = 0; i < 2; ++i) {
        QProcess find;
        find.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer timer;
        timer.start();
        find.start(QStringLiteral("find"), { localDir, QStringLiteral("-printf"), QStringLiteral("%i %s %T@ %y %p\n") });
        find.waitForFinished(-1);
        findMs = timer.elapsed();
        if (find.exitCode() != 0) {
            std::fprintf(stderr, "find failed\n");
            return 1;
        }
    }

    const long rssBefore = currentRssKiB();
    const long peakBefore = peakRssKiB();
    RunResult warmup = runDiscovery(account, &journal, localDir, &excludes);
    CountingNam::listings = 0;
    RunResult run = runDiscovery(account, &journal, localDir, &excludes);
    if (!warmup.ok || !run.ok)
        return 1;
    const long peakAfter = peakRssKiB();

    std::printf("find -printf (walk + stat): %lld ms\n", static_cast<long long>(findMs));
    std::printf("discovery, unchanged tree: %lld ms, %d items, %d actions, %d server listings\n",
        static_cast<long long>(run.ms), run.items, run.actions, CountingNam::listings);
    std::printf("ratio discovery / find: %.2f (target <= 3)\n", findMs > 0 ? double(run.ms) / double(findMs) : 0.0);
    // The test server's tree lives in this process; what discovery itself
    // needs is the growth of the peak over the resident size before it.
    std::printf("memory: discovery added %ld MiB (peak %ld MiB, resident before %ld MiB, earlier peak %ld MiB; "
                "target < 500 MiB)\n",
        (peakAfter - rssBefore) / 1024, peakAfter / 1024, rssBefore / 1024, peakBefore / 1024);

    // For comparison: the same run when every folder must be listed on the
    // server again (as after a forced remote discovery).
    journal.forceRemoteDiscoveryNextSync();
    CountingNam::listings = 0;
    RunResult full = runDiscovery(account, &journal, localDir, &excludes);
    if (!full.ok)
        return 1;
    std::printf("discovery with every folder listed on the server: %lld ms, %d items, %d server listings, peak %ld MiB\n",
        static_cast<long long>(full.ms), full.items, CountingNam::listings, peakRssKiB() / 1024);
    return run.actions == 0 ? 0 : 2;
}
