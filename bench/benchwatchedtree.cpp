// The GUI thread while a synchronised folder hears of a whole tree at once,
// two cases over one folder whose journal knows every file:
// - a tree of files put back (moved into the folder from beside it);
// - the removal of a tree of files (as rm -rf does it).
// The folder's real watcher reports the changes; a 5 ms timer on the GUI
// thread measures its longest lateness (the longest stall) until the
// folder has taken up every path. The reference, in the same run and on
// the same tree, is what the GUI thread does with such a batch in one go:
// the listing of the tree and each path handed to the folder in turn, as
// the watcher's report was handled before it was split into slices.
// Prints the longest stall, the reference's time and their ratio, with the
// target (a stall under 100 ms whatever the tree).
//
// Usage: benchwatchedtree [files put back] [files removed] [files per directory]
// Default: 20 000 files put back, 10 000 removed, 100 per directory.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <thread>

#include <utime.h>

#include "accountmanager.h"
#include "accountstate.h"
#include "common/syncjournaldb.h"
#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "folderwatcher.h"

using namespace VYC;

namespace {

// Older than any age a file must reach before it goes up.
const qint64 treeMtime = 1600000000;

class QuietAccountState : public AccountState
{
public:
    using AccountState::AccountState;
    void checkConnectivity() override {}
};

bool writeFile(const QString &path, const QByteArray &content)
{
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return false;
    }
    const struct utimbuf times { treeMtime, treeMtime };
    return ::utime(QFile::encodeName(path).constData(), &times) == 0;
}

// Writes files below root (relative paths below prefix returned), and
// records each in the journal as synced with another time: each is a
// change the folder must take up.
QStringList makeTree(const QString &root, const QString &prefix, int files, int perDir, SyncJournalDb *journal)
{
    QStringList relative;
    for (int i = 0; i < files; ++i) {
        const QString dir = prefix + QStringLiteral("/d%1").arg(i / perDir);
        if (i % perDir == 0) {
            QDir().mkpath(root + QLatin1Char('/') + dir);
            relative.append(dir);
        }
        const QString file = dir + QStringLiteral("/f%1.txt").arg(i);
        const QByteArray content = QByteArray::number(i);
        if (!writeFile(root + QLatin1Char('/') + file, content))
            return {};
        SyncJournalFileRecord record;
        record._path = file.toUtf8();
        record._type = ItemTypeFile;
        record._fileSize = content.size();
        record._modtime = treeMtime - 100;
        record._etag = "e";
        record._fileId = QByteArray::number(i);
        record._remotePerm = RemotePermissions::fromDbValue("WDNVR");
        if (!journal->setFileRecord(record))
            return {};
        relative.append(file);
    }
    journal->commit(QStringLiteral("bench tree"));
    return relative;
}

struct StallProbe
{
    QTimer timer;
    QElapsedTimer since;
    qint64 longest = 0;

    StallProbe()
    {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            longest = std::max(longest, since.restart() - timer.interval());
        });
    }
    void start()
    {
        longest = 0;
        since.start();
        timer.start();
    }
    qint64 stop()
    {
        timer.stop();
        return std::max(longest, since.elapsed() - timer.interval());
    }
};

// Runs the event loop until heard reaches expected, or nothing came for
// quietMs; true when it reached expected.
bool waitForPaths(const int &heard, int expected, int quietMs = 5000)
{
    QElapsedTimer quiet;
    quiet.start();
    int last = heard;
    while (heard < expected) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (heard != last) {
            last = heard;
            quiet.restart();
        } else if (quiet.elapsed() > quietMs) {
            return false;
        }
    }
    return true;
}

// What the GUI thread did with the watcher's report of paths in one go.
qint64 referenceInOneGo(Folder *folder, const QString &listedDir, const QStringList &paths)
{
    QElapsedTimer timer;
    timer.start();
    QStringList all = paths;
    if (!listedDir.isEmpty()) {
        all = QStringList{ listedDir };
        FolderWatcher::appendSubPaths(QDir(listedDir), all);
    }
    for (const auto &path : qAsConst(all))
        folder->slotWatchedPathChanged(path, Folder::ChangeReason::Other);
    return timer.elapsed();
}

void print(const char *what, int paths, qint64 stall, qint64 reference)
{
    std::printf("%-28s %6d paths: longest GUI stall %5lld ms, in one go %6lld ms, ratio %.3f (target: stall < 100 ms)\n",
        what, paths, static_cast<long long>(stall), static_cast<long long>(reference),
        reference > 0 ? double(stall) / double(reference) : 0.0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int putBack = args.size() > 1 ? args.at(1).toInt() : 20000;
    const int removed = args.size() > 2 ? args.at(2).toInt() : 10000;
    const int perDir = args.size() > 3 ? std::max(1, args.at(3).toInt()) : 100;

    QTemporaryDir work;
    const QString dir = work.path();
    qputenv("HOME", QFile::encodeName(dir + QStringLiteral("/home")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir + QStringLiteral("/home/.config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir + QStringLiteral("/home/.local/share")));
    QDir().mkpath(dir + QStringLiteral("/home"));
    ConfigFile::setConfDir(dir + QStringLiteral("/conf"));
    ConfigFile();

    // Outlives the manager and its folders.
    auto account = AccountManager::createAccount();
    account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:9/")));
    const AccountStatePtr state(new QuietAccountState(account));
    FolderMan folderMan;
    folderMan.setSyncEnabled(false);

    const QString local = dir + QStringLiteral("/Sync");
    QDir().mkpath(local);
    FolderDefinition definition;
    definition.alias = QStringLiteral("bench");
    definition.localPath = FolderDefinition::prepareLocalPath(local);
    definition.targetPath = QStringLiteral("/");
    definition.ignoreHiddenFiles = true;
    Folder *folder = folderMan.addFolder(state.data(), definition);
    if (!folder) {
        std::fprintf(stderr, "no folder\n");
        return 1;
    }
    folder->registerFolderWatcher();
    for (int i = 0; i < 200 && !(folder->folderWatcher() && folder->folderWatcher()->isReady()); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!folder->folderWatcher() || !folder->folderWatcher()->isReady()) {
        std::fprintf(stderr, "the folder's watcher does not start\n");
        return 1;
    }
    const QString root = folder->path(); // with its trailing '/'

    int heard = 0;
    QObject::connect(folder, &Folder::watchedFileChangedExternally, &app, [&heard] { ++heard; });
    StallProbe probe;

    // A tree put back: made beside the folder, its files in the journal,
    // then moved in.
    {
        const QString beside = dir + QStringLiteral("/beside");
        const QStringList paths = makeTree(beside, QStringLiteral("Back"), putBack, perDir, folder->journalDb());
        if (paths.isEmpty())
            return 1;
        heard = 0;
        probe.start();
        if (!QDir().rename(beside + QStringLiteral("/Back"), root + QStringLiteral("Back")))
            return 1;
        // The tree's own folder is reported with what it holds.
        const bool all = waitForPaths(heard, paths.size() + 1);
        const qint64 stall = probe.stop();
        if (!all)
            std::fprintf(stderr, "put back: the folder took up %d of %d paths\n", heard, int(paths.size()) + 1);
        const qint64 reference = referenceInOneGo(folder, root + QStringLiteral("Back"), {});
        print("tree put back", paths.size() + 1, stall, reference);
    }

    // A tree removed with rm -rf.
    {
        const QStringList paths = makeTree(root, QStringLiteral("Gone"), removed, perDir, folder->journalDb());
        if (paths.isEmpty())
            return 1;
        // Its own creation is reported first: let it pass.
        waitForPaths(heard, std::numeric_limits<int>::max(), 2000);
        heard = 0;
        probe.start();
        // Removed by another thread, as by another program: starting a
        // process from here would stall the GUI thread itself.
        std::thread rm([gone = root + QStringLiteral("Gone")] { QDir(gone).removeRecursively(); });
        // Each file and directory removed is a change the journal knows.
        const bool all = waitForPaths(heard, paths.size() + 1);
        const qint64 stall = probe.stop();
        rm.join();
        if (!all)
            std::fprintf(stderr, "removal: the folder took up %d of %d paths\n", heard, int(paths.size()) + 1);
        QStringList absolute{ root + QStringLiteral("Gone") };
        for (const auto &path : paths)
            absolute.append(root + path);
        const qint64 reference = referenceInOneGo(folder, {}, absolute);
        print("tree removed", paths.size() + 1, stall, reference);
    }
    return 0;
}
