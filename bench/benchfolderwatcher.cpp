// The folder watcher on a large tree, three figures over one tree:
// - arming the inotify watches of every directory against
//   `find DIR -type d` over the same tree, in the same run;
// - the time the GUI thread spends expanding an overflow (the whole tree
//   listed below the root);
// - a run of a synchronised folder (FolderMan, a Folder, a
//   brennova-testserver process over HTTP on loopback) after one file was
//   edited and its watcher reported it, against the same run forced to a
//   full local discovery. The quick run reads from disk only the
//   directories on the way to the touched file; both upload the file.
// Prints each time (best of three) and the ratios with their targets.
//
// Usage: benchfolderwatcher <brennova-testserver> [directories] [files per directory]
// Default: 5 000 directories of 20 files (100 000 files), 100 per level-one
// directory. The watches count against fs.inotify.max_user_watches; the
// folder's watcher and the measured ones are never armed at once.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include <utime.h>

#include "accountstate.h"
#include "benchhttpcredentials.h"
#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "folderwatcher.h"
#include "logger.h"
#include "platform/dirwatcher.h"
#include "syncengine.h"

using namespace VYC;

namespace {

const QString user = QStringLiteral("bench");
const QString password = QStringLiteral("bench-pw");
// The time of every file of the tree, on both sides: equal size and time
// make the first run take the server's files for the local ones.
const qint64 treeMtime = 1600000000;

qint64 bestOf(int runs, const std::function<qint64()> &measure)
{
    qint64 best = -1;
    for (int i = 0; i < runs; ++i) {
        const qint64 t = measure();
        if (t < 0)
            return -1;
        best = best < 0 ? t : std::min(best, t);
    }
    return best;
}

bool writeFile(const QString &path, const QByteArray &content, qint64 mtime)
{
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return false;
    }
    const struct utimbuf times { mtime, mtime };
    return ::utime(QFile::encodeName(path).constData(), &times) == 0;
}

QString directoryOf(int d)
{
    return QStringLiteral("d%1/e%2").arg(d / 100).arg(d);
}

// The account is connected and stays so: no connection checks run.
class ConnectedAccountState : public AccountState
{
public:
    explicit ConnectedAccountState(AccountPtr account)
        : AccountState(std::move(account))
    {
        setState(Connected);
    }
    void checkConnectivity() override {}
};

// What the discovery of a run read from disk, from its log: a directory job
// starts with a local listing unless the folder's list of touched paths
// tells it the directory has not changed. Every message goes on to the
// program's logger, as it would without the benchmark.
struct DiscoveryLog
{
    QMutex mutex;
    QStringList started; // directory jobs that were to list the local side
    QSet<QString> adjusted; // of those, the ones the touched paths spared
    bool partial = false;
    bool full = false;

    void clear()
    {
        QMutexLocker lock(&mutex);
        started.clear();
        adjusted.clear();
        partial = full = false;
    }
    // The directories listed on disk.
    QStringList listed()
    {
        QMutexLocker lock(&mutex);
        QStringList result;
        for (const auto &dir : qAsConst(started)) {
            if (!adjusted.contains(dir))
                result.append(dir);
        }
        return result;
    }
};

DiscoveryLog discoveryLog;
QtMessageHandler programHandler = nullptr;

void countingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QLatin1String category(context.category ? context.category : "");
    if (category == QLatin1String("skarvelin.sync.discovery")) {
        // The query modes are printed by name ("...::NormalQuery").
        static const QRegularExpression starting(QStringLiteral("^STARTING \"(.*)\" \\S+ \"(.*)\" \\S*NormalQuery$"));
        static const QRegularExpression adjusted(QStringLiteral("^adjusted discovery policy \"(.*)\"$"));
        const auto start = starting.match(message);
        const auto adjust = adjusted.match(message);
        QMutexLocker lock(&discoveryLog.mutex);
        if (start.hasMatch())
            discoveryLog.started.append(start.captured(2));
        else if (adjust.hasMatch())
            discoveryLog.adjusted.insert(adjust.captured(1));
    } else if (category == QLatin1String("skarvelin.gui.folder")) {
        QMutexLocker lock(&discoveryLog.mutex);
        if (message.startsWith(QLatin1String("Allowing local discovery to read from the database")))
            discoveryLog.partial = true;
        else if (message.startsWith(QLatin1String("Forbidding local discovery to read from the database")))
            discoveryLog.full = true;
    }
    if (programHandler)
        programHandler(type, context, message);
}

// Processes events until done() holds; false after the time limit.
bool waitFor(const std::function<bool()> &done, int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// The folder and what surrounds it; runs are started by the folder manager
// as in the program: the watcher's report schedules the folder.
class SyncedFolder
{
public:
    SyncedFolder(FolderMan &folderMan, Folder *folder, const QString &dataDir)
        : _folderMan(folderMan)
        , _folder(folder)
        , _serverFiles(dataDir + QLatin1Char('/') + user + QLatin1Char('/'))
    {
        QObject::connect(folder, &Folder::syncStateChange, folder, [this] {
            const auto status = _folder->syncResult().status();
            if (status == SyncResult::SyncPrepare && !_runTimer.isValid()) {
                _runTimer.start();
            } else if (_runTimer.isValid()
                && (status == SyncResult::Success || status == SyncResult::Problem || status == SyncResult::Error)) {
                _runMs = _runTimer.elapsed();
                _runTimer.invalidate();
                ++_runsDone;
            }
        });
        QObject::connect(folder, &Folder::watchedFileChangedExternally, folder,
            [this](const QString &path) { _heard.insert(path); });
        QObject::connect(&folder->syncEngine(), &SyncEngine::itemCompleted, folder,
            [this](const SyncFileItemPtr &item, ErrorCategory) {
                if (item->_direction == SyncFileItem::Up && item->_status == SyncFileItem::Success)
                    _uploaded.append(item->_file);
            });
    }

    // The run that follows from now; its time from the start of the run to
    // its result, or -1.
    qint64 nextRun(int limitMs)
    {
        const int before = _runsDone;
        if (!waitFor([&] { return _runsDone > before; }, limitMs))
            return -1;
        return _runMs;
    }

    // Nothing runs, is queued or asks for the server's ETag for a second:
    // the run's follow-ups (the ETag request after a change, the run it
    // schedules) are over.
    bool settle()
    {
        QElapsedTimer quiet;
        quiet.start();
        return waitFor(
            [&] {
                if (_folder->isBusy() || _folderMan.currentSyncFolder() || _folderMan.currentEtagJob()
                    || !_folderMan.scheduleQueue().isEmpty()) {
                    quiet.start();
                }
                return quiet.elapsed() >= 1000;
            },
            120000);
    }

    struct Result
    {
        qint64 ms = -1;
        QStringList listed;
        bool partial = false;
        bool full = false;
        bool uploaded = false;
    };

    // Edits one file, waits for the watcher to report it and times the run
    // the folder manager starts for it.
    Result editAndRun(const QString &relativePath, bool forceFull, QString *error)
    {
        Result result;
        static int edit = 0;
        ++edit;
        if (forceFull)
            _folder->slotNextSyncFullLocalDiscovery();
        discoveryLog.clear();
        _uploaded.clear();
        _heard.clear();
        const QString localPath = _folder->path() + relativePath;
        const QByteArray content = QByteArray("edited ") + QByteArray::number(edit);
        // Older than the minimum age for an upload, and a time the file
        // never had.
        if (!writeFile(localPath, content, treeMtime + 1000 + edit)) {
            *error = QStringLiteral("cannot write %1").arg(localPath);
            return result;
        }
        if (!waitFor([&] { return _heard.contains(localPath); }, 20000)) {
            *error = QStringLiteral("the watcher did not report %1").arg(localPath);
            return result;
        }
        result.ms = nextRun(600000);
        if (result.ms < 0) {
            *error = QStringLiteral("no run followed the edit of %1").arg(relativePath);
            return result;
        }
        if (_folder->syncResult().status() != SyncResult::Success) {
            *error = QStringLiteral("the run failed: %1").arg(_folder->syncResult().statusString());
            result.ms = -1;
            return result;
        }
        result.listed = discoveryLog.listed();
        {
            QMutexLocker lock(&discoveryLog.mutex);
            result.partial = discoveryLog.partial;
            result.full = discoveryLog.full;
        }
        QFile serverFile(_serverFiles + relativePath);
        result.uploaded = _uploaded == QStringList{ relativePath } && serverFile.open(QIODevice::ReadOnly)
            && serverFile.readAll() == content;
        if (!settle()) {
            *error = QStringLiteral("the folder does not come to rest after the run");
            result.ms = -1;
        }
        return result;
    }

private:
    FolderMan &_folderMan;
    Folder *_folder;
    QString _serverFiles;
    QElapsedTimer _runTimer;
    qint64 _runMs = -1;
    int _runsDone = 0;
    QSet<QString> _heard;
    QStringList _uploaded;
};

// The ancestors of a path relative to the folder, the root ("") first.
QStringList ancestorsOf(const QString &relativePath)
{
    QStringList result{ QString() };
    const auto parts = relativePath.split(QLatin1Char('/'));
    for (int i = 1; i < parts.size(); ++i)
        result.append(parts.mid(0, i).join(QLatin1Char('/')));
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: %s <brennova-testserver> [directories] [files per directory]\n", argv[0]);
        return 2;
    }
    const QString serverProgram = args.at(1);
    const int directories = args.size() > 2 ? args.at(2).toInt() : 5000;
    const int filesPerDirectory = args.size() > 3 ? args.at(3).toInt() : 20;
    if (directories < 3 || filesPerDirectory < 1) {
        std::fprintf(stderr, "at least 3 directories of 1 file\n");
        return 2;
    }

    QTemporaryDir work;
    const QString workDir = QDir(work.path()).canonicalPath();
    // The folder's settings and the program's logs stay below this home.
    qputenv("HOME", QFile::encodeName(workDir + QStringLiteral("/home")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(workDir + QStringLiteral("/home/.config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(workDir + QStringLiteral("/home/.local/share")));
    qunsetenv("XDG_CACHE_HOME");
    QDir().mkpath(workDir + QStringLiteral("/home"));
    ConfigFile::setConfDir(workDir + QStringLiteral("/conf"));

    // The tree twice: the synchronised folder, and the server's copy in its
    // data directory, which the server reads at start.
    const QString root = workDir + QStringLiteral("/sync");
    const QString dataDir = workDir + QStringLiteral("/data");
    const QString serverRoot = dataDir + QLatin1Char('/') + user;
    std::fprintf(stderr, "writing the tree\n");
    for (int d = 0; d < directories; ++d) {
        for (const QString &base : { root, serverRoot }) {
            const QString dir = base + QLatin1Char('/') + directoryOf(d);
            QDir().mkpath(dir);
            for (int f = 0; f < filesPerDirectory; ++f) {
                if (!writeFile(dir + QStringLiteral("/f%1").arg(f), "x", treeMtime)) {
                    std::fprintf(stderr, "cannot write in %s\n", qPrintable(dir));
                    return 1;
                }
            }
        }
    }

    // 1. Arming against find, and the overflow's expansion.
    const qint64 findMs = bestOf(3, [&] {
        QElapsedTimer timer;
        timer.start();
        QProcess find;
        find.setStandardOutputFile(QProcess::nullDevice());
        find.start(QStringLiteral("find"), { root, QStringLiteral("-type"), QStringLiteral("d") });
        if (!find.waitForFinished(-1) || find.exitCode() != 0)
            return qint64(-1);
        return timer.elapsed();
    });

    int watches = 0;
    bool unreliable = false;
    const qint64 armMs = bestOf(3, [&] {
        Platform::DirWatcher watcher(root);
        if (!watcher.open())
            return qint64(-1);
        QElapsedTimer timer;
        qint64 elapsed = -1;
        Platform::DirWatcher::Sink sink;
        sink.ready = [&] {
            elapsed = timer.elapsed();
            watcher.stop();
        };
        sink.unreliable = [&](const QString &) { unreliable = true; };
        timer.start();
        std::thread thread([&] { watcher.run(sink); });
        thread.join();
        watches = watcher.watchCount();
        return elapsed;
    });

    const qint64 expandMs = bestOf(3, [&] {
        QElapsedTimer timer;
        timer.start();
        QStringList paths{ root };
        FolderWatcher::appendSubPaths(QDir(root), paths);
        return timer.elapsed();
    });

    // 2. A run after one edit heard by a reliable watcher, against a run
    // forced to read the whole tree.
    Logger::instance();
    programHandler = qInstallMessageHandler(countingHandler);
    FolderMan::Timing timing = FolderMan::timing();
    // Runs start from the edits alone, not from the clock.
    timing.timeSchedulerInterval = std::chrono::hours(1);
    FolderMan::setTiming(timing);

    BenchCommon::ServerProcess server(user, password);
    if (!server.start(serverProgram, dataDir)) {
        std::fprintf(stderr, "cannot start %s\n", qPrintable(serverProgram));
        return 1;
    }
    auto account = BenchCommon::httpAccount(server.url(), user, password);
    QExplicitlySharedDataPointer<AccountState> state(new ConnectedAccountState(account));
    FolderMan folderMan;
    folderMan.setEtagPollInterval(std::chrono::hours(1));

    FolderDefinition definition;
    definition.alias = QStringLiteral("bench");
    definition.localPath = FolderDefinition::prepareLocalPath(root);
    definition.targetPath = QStringLiteral("/");
    Folder *folder = folderMan.addFolder(state.data(), definition);
    if (!folder) {
        std::fprintf(stderr, "cannot add the folder\n");
        return 1;
    }
    SyncedFolder synced(folderMan, folder, dataDir);
    if (!waitFor([&] { return folder->folderWatcher() && folder->folderWatcher()->isReady(); }, 120000)
        || !folder->folderWatcher()->isReliable()) {
        std::fprintf(stderr, "the folder's watcher is not ready and reliable\n");
        return 1;
    }

    std::fprintf(stderr, "first run over the tree\n");
    QElapsedTimer initial;
    initial.start();
    folderMan.scheduleFolderForImmediateSync(folder);
    if (synced.nextRun(1800000) < 0 || folder->syncResult().status() != SyncResult::Success || !synced.settle()) {
        std::fprintf(stderr, "the first run failed: %s\n", qPrintable(folder->syncResult().statusString()));
        return 1;
    }
    std::fprintf(stderr, "first run: %lld ms\n", initial.elapsed());

    // Directories the edits spread over: each edit touches another file.
    const int editDirs[] = { directories / 2, directories / 3, directories - 1, directories / 5 };
    auto editPath = [&](int round) -> QString {
        return directoryOf(editDirs[round % 4]) + QStringLiteral("/f%1").arg(round % filesPerDirectory);
    };

    QString error;
    // One quick run not counted: the first run's own traces settle.
    if (synced.editAndRun(editPath(3), false, &error).ms < 0) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }

    const int expectedFullListings = 1 + (directories + 99) / 100 + directories;
    qint64 bestQuick = -1;
    qint64 bestFull = -1;
    int quickListings = 0;
    int fullListings = 0;
    for (int round = 0; round < 3; ++round) {
        const QString quickPath = editPath(round);
        const auto quick = synced.editAndRun(quickPath, false, &error);
        if (quick.ms < 0) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        QStringList expected = ancestorsOf(quickPath);
        QStringList listed = quick.listed;
        std::sort(expected.begin(), expected.end());
        std::sort(listed.begin(), listed.end());
        if (!quick.partial || quick.full || listed != expected) {
            std::fprintf(stderr, "the quick run did not read just the touched path: read from disk %s\n",
                qPrintable(listed.join(QStringLiteral(", "))));
            return 1;
        }
        if (!quick.uploaded) {
            std::fprintf(stderr, "the quick run did not upload %s\n", qPrintable(quickPath));
            return 1;
        }

        const QString fullPath = editPath(round + 1);
        const auto full = synced.editAndRun(fullPath, true, &error);
        if (full.ms < 0) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        if (!full.full || full.partial || full.listed.size() != expectedFullListings) {
            std::fprintf(stderr, "the forced run did not read the whole tree: %d of %d directories\n",
                int(full.listed.size()), expectedFullListings);
            return 1;
        }
        if (!full.uploaded) {
            std::fprintf(stderr, "the forced run did not upload %s\n", qPrintable(fullPath));
            return 1;
        }
        std::fprintf(stderr, "round %d: quick %lld ms, full %lld ms\n", round + 1, quick.ms, full.ms);
        if (bestQuick < 0 || quick.ms < bestQuick)
            bestQuick = quick.ms;
        if (bestFull < 0 || full.ms < bestFull)
            bestFull = full.ms;
        quickListings = quick.listed.size();
        fullListings = full.listed.size();
    }

    printf("tree: %d directories, %d files\n", directories, directories * filesPerDirectory);
    printf("find -type d:            %lld ms\n", findMs);
    printf("arming the watcher:      %lld ms (%d watches%s)\n", armMs, watches,
        unreliable ? ", watch limit reached" : "");
    if (findMs > 0 && armMs >= 0)
        printf("ratio arming / find:     %.2f (target at most 3)\n", double(armMs) / double(findMs));
    printf("overflow expansion on the GUI thread: %lld ms\n", expandMs);
    printf("run after one edit, reliable watcher:  %lld ms (%d directories read from disk)\n", bestQuick,
        quickListings);
    printf("run forced to a full local discovery:  %lld ms (%d directories read from disk)\n", bestFull,
        fullListings);
    if (bestFull > 0)
        printf("ratio watched / full:    %.2f (target at most 0.2)\n", double(bestQuick) / double(bestFull));

    folderMan.unloadAndDeleteAllFolders();
    qInstallMessageHandler(programHandler);
    return 0;
}
