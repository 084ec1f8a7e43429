#include <algorithm>
#include <QtTest>

#include "davtree.h"
#include "lockwatcher.h"
#include "messagecapture.h"
#include "pushnotifications.h"
#include "pushserver.h"
#include "quarn_exclude.h"
#include "settingswriter.h"
#include "syncedfoldertesting.h"

#include <sys/stat.h>
#include <utime.h>

using namespace VYC;

// A synchronised folder that notices change: real file operations in the
// folder reach it through its watcher, against the test server over HTTP.
namespace {

const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("secret");

// Written with a time in the past, each one a second later than the one
// before: old enough for the next run to upload, and never the time a file
// had before.
void writeFile(const QString &path, const QByteArray &data = "data")
{
    static qint64 age = 1000;
    {
        QFile file(path);
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
        file.write(data);
    }
    const qint64 mtime = QDateTime::currentSecsSinceEpoch() - age--;
    struct utimbuf times { mtime, mtime };
    QCOMPARE(::utime(QFile::encodeName(path).constData(), &times), 0);
}

// Everything below from, hidden entries included, copied below to: what a
// move to another file system does before it removes the source.
void copyTree(const QString &from, const QString &to)
{
    Test::copyTree(from, to, false);
}

int requestsWith(const TestServer &server, const QByteArray &method)
{
    int n = 0;
    for (const auto &entry : server.requestLog())
        n += entry.method == method ? 1 : 0;
    return n;
}

} // namespace

// The folder is made outside the manager's map (root is its path()).
class TestFolderWatching : public QObject, public Test::LiveAccountFixture
{
    Q_OBJECT

    std::unique_ptr<Folder> folder;
    std::unique_ptr<MessageCapture> log;
    FolderMan::Timing baseTiming;

    void makeFolder()
    {
        FolderDefinition definition;
        definition.alias = QStringLiteral("f");
        definition.localPath = root;
        definition.journalPath = QStringLiteral(".sync_journal.db");
        definition.targetPath = QStringLiteral("/");
        folder = std::make_unique<Folder>(definition, state.data(), createVfsFromPlugin(Vfs::Off));
        Test::reportToManager(folder.get(), folderMan.get());
        QCOMPARE(folder->path(), root);
    }

    void watch()
    {
        folder->registerFolderWatcher();
        QVERIFY(folder->folderWatcher());
        QTRY_VERIFY(folder->folderWatcher()->isReady());
    }

    void runOnce()
    {
        QSignalSpy finished(folder.get(), &Folder::syncFinished);
        folder->startSync();
        QVERIFY(finished.wait(20000));
    }

    // Waits until the folder heard of marker; what it heard before stays
    // in the spy for the caller's negative checks.
    void waitForMarker(QSignalSpy &heard, const QString &name)
    {
        writeFile(root + name);
        QTRY_VERIFY(std::any_of(heard.begin(), heard.end(),
            [&](const QList<QVariant> &args) { return args.at(0).toString() == root + name; }));
    }

    // The ends of the runs that start from now on. A run asked for while
    // the folder is gone never starts: it ends at once, with an error.
    struct StartedRuns
    {
        QObject context;
        bool started = false;
        QList<SyncResult> ends;

        explicit StartedRuns(Folder *folder)
        {
            QObject::connect(folder, &Folder::syncStarted, &context, [this] { started = true; });
            QObject::connect(folder, &Folder::syncFinished, &context, [this](const SyncResult &result) {
                if (started)
                    ends.append(result);
            });
        }
    };

    static QStringList heardPaths(const QSignalSpy &heard)
    {
        QStringList paths;
        for (const auto &args : heard)
            paths.append(args.at(0).toString());
        return paths;
    }

private slots:
    void initTestCase()
    {
        // No folder is queued by time while these tests watch the queue; a
        // lost sync folder is looked for often.
        setUpWatching(std::chrono::milliseconds(300), std::chrono::milliseconds(100));
        baseTiming = FolderMan::timing();
        // Files held by other programs are checked at once, not every 20 s.
        baseTiming.lockCheckInterval = std::chrono::milliseconds(50);
        FolderMan::setTiming(baseTiming);
    }

    void init()
    {
        log = std::make_unique<MessageCapture>();
        startAccount(userName, password);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(QDir().mkpath(root));
        makeFolder();
    }

    void cleanup()
    {
        folder.reset();
        stopAccount();
        log.reset();
        Platform::DirWatcher::setWatchLimitForTesting(-1);
    }

    // A folder removed while its run goes on, as the folder manager removes
    // it, reacts to nothing from then on: neither its watcher's report of
    // the journal's files going nor a later change, an ETag answer or the
    // end of its run reaches the journal or the virtual-file instance, and
    // nothing brings the journal or the folder's settings back. The run had
    // an error before: its end shows no pop-up about it.
    void removedFolderReactsToNothing()
    {
        watch();
        runOnce();
        const QString db = folder->journalDb()->databaseFilePath();
        QVERIFY(QFileInfo::exists(db));
        for (int i = 0; i < 5; ++i)
            server->files(userName)->putFile(QStringLiteral("f%1").arg(i), "x");
        // One download fails at once; the others wait at the server until
        // the end of the test.
        server->addFault(rule(QStringLiteral("GET f0$ status=403 times=1")));
        server->addFault(rule(QStringLiteral("GET f[1-9]$ hold")));
        auto release = qScopeGuard([this] { server->releaseHeld(); });
        QSignalSpy finished(folder.get(), &Folder::syncFinished);
        QSignalSpy heard(folder.get(), &Folder::watchedFileChangedExternally);
        QSignalSpy scheduled(folder.get(), &Folder::scheduleRequested);
        QSignalSpy popups(Logger::instance(), &Logger::optionalGuiLog);
        folder->startSync();
        QTRY_VERIFY(folder->syncEngine().isSyncRunning());
        QTRY_COMPARE_WITH_TIMEOUT(folder->syncResult().numErrorItems(), 1, 20000);
        QVERIFY(folder->syncEngine().isSyncRunning());

        folder->slotTerminateSync();
        folder->setSyncPaused(true);
        folder->wipeForRemoval();
        folder->removeFromSettings();
        QVERIFY(folder->isBeingRemoved());
        QVERIFY(!folder->folderWatcher());
        // Reports already on their way: the journal's own file (excluded)
        // and a file of the user's.
        folder->slotWatchedPathChanged(db + QStringLiteral("-wal"), Folder::ChangeReason::Other);
        writeFile(root + QStringLiteral("late.txt"));
        folder->slotWatchedPathChanged(root + QStringLiteral("late.txt"), Folder::ChangeReason::Other);
        folder->slotWatchedPathChanged(root + QStringLiteral("late.txt"), Folder::ChangeReason::UnLock);
        folder->etagRetrieved("changed-etag", QDateTime::currentDateTimeUtc());
        folder->setSyncPaused(false);
        QCOMPARE(folder->downloadInfoCount(), 0);
        QCOMPARE(folder->errorBlackListEntryCount(), 0);

        QVERIFY(finished.wait(30000));
        QVERIFY(!folder->isBusy());
        QVERIFY(folder->syncPaused());
        QCOMPARE(popups.count(), 0);
        QCOMPARE(heard.count(), 0);
        QCOMPARE(scheduled.count(), 0);
        QCOMPARE(folderMan->scheduleQueue(), QList<Folder *>());
        for (const QString &suffix : { QString(), QStringLiteral("-wal"), QStringLiteral("-shm") })
            QVERIFY2(!QFileInfo::exists(db + suffix), qPrintable(db + suffix));
        const auto settings = state->settings();
        for (const QString &key : settings->allKeys())
            QVERIFY2(!key.contains(QLatin1String("Folders")), qPrintable(key));
        // The local files stay.
        QVERIFY(QFileInfo::exists(root + QStringLiteral("late.txt")));
    }

    // The sync folder moved to another disk and back while the program
    // runs: each move copies, then removes, so what comes back is a new
    // folder of the same name. Gone, the folder stops and says so (nothing
    // reports it synced); back with its journal, it is watched again and
    // resumes by itself, and new files in it go up.
    void rootReplacedByANewFolderOfTheSameNameIsWatchedAgain()
    {
        watch();
        writeFile(root + QStringLiteral("a.txt"));
        runOnce();
        QVERIFY(server->files(userName)->find(QStringLiteral("a.txt")));

        const QString away = dir->path() + QStringLiteral("/away");
        copyTree(root, away);
        QVERIFY(QDir(root).removeRecursively());
        QTRY_VERIFY(folder->isLocalRootLost());
        QCOMPARE(folder->syncResult().status(), SyncResult::Error);
        QVERIFY(folder->syncResult().errorString().contains(QStringLiteral("the sync folder was moved or removed")));
        QVERIFY(!folder->canSync());

        // A run asked for before it is back (by a change the watcher
        // reported as it went) ends in an error: only the run it resumes
        // with starts.
        StartedRuns runs(folder.get());
        copyTree(away, root);
        QVERIFY(QDir(away).removeRecursively());
        QTRY_VERIFY_WITH_TIMEOUT(!folder->isLocalRootLost(), 20000);
        QTRY_VERIFY(folder->folderWatcher()->isReady());
        // The run it resumes with ends (files put back a moment ago go up
        // in the one that comes once they are old enough); from then on
        // only the watcher brings new files to a run.
        const auto succeeded = [&] {
            return std::any_of(runs.ends.cbegin(), runs.ends.cend(),
                [](const SyncResult &result) { return result.status() == SyncResult::Success; });
        };
        QTRY_VERIFY_WITH_TIMEOUT(succeeded() && !folder->isBusy(), 20000);
        for (const SyncResult &result : qAsConst(runs.ends))
            QVERIFY2(result.status() != SyncResult::Error, qPrintable(result.errorString()));

        QVERIFY(QDir().mkpath(root + QStringLiteral("new")));
        writeFile(root + QStringLiteral("new/b.txt"));
        writeFile(root + QStringLiteral("c.txt"));
        // The watcher's report queues the folder; the manager, which hears
        // of the folder's runs, may start it at once.
        QTRY_VERIFY(folderMan->scheduleQueue() == QList<Folder *>{ folder.get() } || folder->isBusy());
        if (!folder->isBusy())
            runOnce();
        QTRY_VERIFY_WITH_TIMEOUT(server->files(userName)->find(QStringLiteral("new/b.txt"))
                && server->files(userName)->find(QStringLiteral("c.txt")),
            20000);
        QCOMPARE(requestsWith(*server, "DELETE"), 0);
    }

    // The sync folder copied back file by file, its journal first, as a
    // copy from another disk arrives: with the journal there, the folder
    // is back but not whole, and a run then would take every file not
    // copied yet for removed here. Each file that arrives restarts the
    // wait: the folder resumes once the copy has ended and nothing came
    // for a while, and no file goes from the server.
    void rootCopiedBackFileByFileResumesOnceTheCopyEnded()
    {
        // The folder waits a second after the last change; a file comes
        // every quarter of that, for several seconds.
        const std::chrono::milliseconds quiet(1000);
        Folder::setLocalRootCheckIntervalForTesting(quiet);
        const auto restore = qScopeGuard([] { Folder::setLocalRootCheckIntervalForTesting(std::chrono::milliseconds(100)); });
        QStringList files;
        for (int i = 0; i < 15; ++i)
            files.append(QStringLiteral("f%1.txt").arg(i, 2, 10, QLatin1Char('0')));
        watch();
        for (const QString &name : qAsConst(files))
            writeFile(root + name, name.toUtf8());
        runOnce();
        for (const QString &name : qAsConst(files))
            QVERIFY2(server->files(userName)->find(name), qPrintable(name));

        const QString away = dir->path() + QStringLiteral("/away");
        copyTree(root, away);
        QVERIFY(QDir(root).removeRecursively());
        QTRY_VERIFY(folder->isLocalRootLost());

        bool copied = false;
        bool startedMidCopy = false;
        QObject context;
        connect(folder.get(), &Folder::syncStarted, &context, [&] { startedMidCopy |= !copied; });
        StartedRuns runs(folder.get());

        // The journal's files first, then the rest one at a time, each
        // once the folder's watcher told of the one before.
        QVERIFY(QDir().mkpath(root));
        const QStringList journalFiles = QDir(away).entryList({ QStringLiteral(".sync_journal.db*") }, QDir::Files | QDir::Hidden);
        QVERIFY(journalFiles.contains(QStringLiteral(".sync_journal.db")));
        for (const QString &name : journalFiles)
            QVERIFY(QFile::copy(away + QLatin1Char('/') + name, root + name));
        // The folder takes the new directory at its next look, and its
        // watcher starts that one afresh: what is copied before is read
        // whole by the first run, not told file by file.
        QTRY_VERIFY(log->contains(QStringLiteral("is back at")));
        QTRY_VERIFY(folder->folderWatcher() && folder->folderWatcher()->isReady());
        QSignalSpy heard(folder->folderWatcher(), &FolderWatcher::pathChanged);
        for (const QString &name : qAsConst(files)) {
            QTest::qWait(int(quiet.count() / 4));
            QVERIFY2(folder->isLocalRootLost(), qPrintable(QStringLiteral("resumed before %1 was copied").arg(name)));
            QVERIFY(QFile::copy(away + QLatin1Char('/') + name, root + name));
            QTRY_VERIFY(std::any_of(heard.begin(), heard.end(),
                [&](const QList<QVariant> &args) { return args.at(0).toString() == root + name; }));
        }
        copied = true;
        QVERIFY(folder->isLocalRootLost());

        // A run on a busy machine may take long; it is its end that counts.
        QTRY_VERIFY_WITH_TIMEOUT(!folder->isLocalRootLost(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!runs.ends.isEmpty() && !folder->isBusy(), 60000);
        QVERIFY(!startedMidCopy);
        QCOMPARE(runs.ends.first().status(), SyncResult::Success);
        QCOMPARE(requestsWith(*server, "DELETE"), 0);
        for (const QString &name : qAsConst(files)) {
            QVERIFY2(server->files(userName)->find(name), qPrintable(name));
            QCOMPARE(server->files(userName)->readFile(name), name.toUtf8());
        }
    }

    void noWatcherWithoutTheDirectory()
    {
        folder.reset();
        QVERIFY(QDir(root).removeRecursively());
        makeFolder();
        folder->registerFolderWatcher();
        QVERIFY(!folder->folderWatcher());
    }

    void burstSchedulesTheFolderOnceAfterTheFirstChange()
    {
        watch();
        QSignalSpy queued(folderMan.get(), &FolderMan::scheduleQueueChanged);
        QSignalSpy heard(folder.get(), &Folder::watchedFileChangedExternally);
        for (int i = 0; i < 10; ++i)
            writeFile(root + QStringLiteral("f%1").arg(i));
        QTRY_COMPARE(heard.count(), 10);
        QTRY_COMPARE(queued.count(), 1);
        QCOMPARE(folderMan->scheduleQueue(), QList<Folder *>{ folder.get() });
        for (const auto &path : heardPaths(heard))
            QVERIFY2(path.startsWith(root) && !path.endsWith(QLatin1Char('/')), qPrintable(path));
    }

    void excludedNamesAndTheWatchersTestFileScheduleNothing()
    {
        folder->syncEngine().excludedFiles().addManualExclude(QStringLiteral("*.tmp"));
        watch();
        // The watcher's own test file has been written by now.
        QTRY_VERIFY(QFileInfo::exists(root + QStringLiteral(".skarvelinsync.log")));
        QSignalSpy heard(folder.get(), &Folder::watchedFileChangedExternally);
        writeFile(root + QStringLiteral("scratch.tmp"));
        waitForMarker(heard, QStringLiteral("marker"));
        QCOMPARE(heardPaths(heard), QStringList{ root + QStringLiteral("marker") });

        // The test file never reaches the server.
        runOnce();
        QVERIFY(server->files(userName)->find(QStringLiteral("marker")));
        QVERIFY(!server->files(userName)->find(QStringLiteral(".skarvelinsync.log")));
        QVERIFY(!server->files(userName)->find(QStringLiteral("scratch.tmp")));
    }

    void ownChangesAndUnchangedSavesScheduleNothing()
    {
        writeFile(root + QStringLiteral("local.txt"), "local");
        server->files(userName)->putFile(QStringLiteral("remote.txt"), "remote");
        watch();
        runOnce();
        QVERIFY(QFileInfo::exists(root + QStringLiteral("remote.txt")));
        QVERIFY(server->files(userName)->find(QStringLiteral("local.txt")));

        QSignalSpy heard(folder.get(), &Folder::watchedFileChangedExternally);
        // Saved again with the same content and time.
        const QByteArray localPath = QFile::encodeName(root + QStringLiteral("local.txt"));
        struct stat st;
        QCOMPARE(::stat(localPath.constData(), &st), 0);
        writeFile(root + QStringLiteral("local.txt"), "local");
        struct utimbuf times { st.st_atime, st.st_mtime };
        QCOMPARE(::utime(localPath.constData(), &times), 0);
        waitForMarker(heard, QStringLiteral("marker"));
        // Neither the download the run made nor the unchanged save.
        QCOMPARE(heardPaths(heard), QStringList{ root + QStringLiteral("marker") });

        // The same path released by another program is a change all the same.
        folder->slotWatchedPathChanged(root + QStringLiteral("local.txt"), Folder::ChangeReason::UnLock);
        QCOMPARE(heard.count(), 2);
    }

    // Another file put in a synced file's place with its size and time (a
    // conflict copy kept, a file put back by hand) is a change: the folder
    // hears of it, and the run that follows uploads it.
    void anotherFileInPlaceIsAChange()
    {
        folder->syncEngine().excludedFiles().addManualExclude(QStringLiteral("*.tmp"));
        writeFile(root + QStringLiteral("doc.txt"), "the first");
        watch();
        runOnce();
        QCOMPARE(server->files(userName)->readFile(QStringLiteral("doc.txt")), QByteArray("the first"));

        QSignalSpy heard(folder.get(), &Folder::watchedFileChangedExternally);
        const QByteArray docPath = QFile::encodeName(root + QStringLiteral("doc.txt"));
        const QByteArray tmpPath = QFile::encodeName(root + QStringLiteral("doc.tmp"));
        struct stat st;
        QCOMPARE(::stat(docPath.constData(), &st), 0);
        writeFile(root + QStringLiteral("doc.tmp"), "the other");
        struct utimbuf times { st.st_atime, st.st_mtime };
        QCOMPARE(::utime(tmpPath.constData(), &times), 0);
        QCOMPARE(::rename(tmpPath.constData(), docPath.constData()), 0);
        waitForMarker(heard, QStringLiteral("marker"));
        QVERIFY2(heardPaths(heard).contains(root + QStringLiteral("doc.txt")), qPrintable(heardPaths(heard).join(QLatin1Char(' '))));

        runOnce();
        QCOMPARE(server->files(userName)->readFile(QStringLiteral("doc.txt")), QByteArray("the other"));
    }

    void changedPathOutsideTheFolderIsIgnored()
    {
        QSignalSpy heard(folder.get(), &Folder::watchedFileChangedExternally);
        folder->slotWatchedPathChanged(QDir(dir->path()).canonicalPath() + QStringLiteral("/other"),
            Folder::ChangeReason::Other);
        // The folder's path without its separator is not inside it either.
        folder->slotWatchedPathChanged(root.chopped(1) + QStringLiteral("x"), Folder::ChangeReason::Other);
        QCOMPARE(heard.count(), 0);
    }

    void reliableWatcherLetsRunsReadOnlyTouchedPaths()
    {
        watch();
        runOnce();
        log->clear();
        writeFile(root + QStringLiteral("new.txt"));
        QTRY_COMPARE(folderMan->scheduleQueue().size(), 1);
        runOnce();
        QVERIFY(log->contains(QStringLiteral("Allowing local discovery to read from the database")));
        QVERIFY(server->files(userName)->find(QStringLiteral("new.txt")));

        // Lost changes: the next run reads the whole tree.
        QSignalSpy lost(folder->folderWatcher(), &FolderWatcher::lostChanges);
        Platform::DirWatcher::simulateOverflowForTesting();
        QTRY_COMPARE(lost.count(), 1);
        log->clear();
        runOnce();
        QVERIFY2(log->contains(QStringLiteral("Forbidding local discovery to read from the database")), qPrintable(log->lines().filter(QStringLiteral("discovery")).join(QLatin1Char('\n'))));
    }

    void watchLimitPostsTheNoticeAndRunsReadTheWholeTree()
    {
        QVERIFY(QDir(root).mkpath(QStringLiteral("deep/er")));
        writeFile(root + QStringLiteral("deep/er/file"), "one");
        QSignalSpy notices(Logger::instance(), &Logger::guiLog);
        Platform::DirWatcher::setWatchLimitForTesting(1);
        watch();
        QTRY_COMPARE(notices.count(), 1);
        const QString notice = notices.at(0).at(1).toString();
        QVERIFY(notice.startsWith(QStringLiteral("Changes in synchronized folders could not be tracked reliably.")));
        QVERIFY(notice.contains(QStringLiteral("fs.inotify.max_user_watches")));
        QVERIFY(!folder->folderWatcher()->isReliable());

        runOnce();
        // Unheard: the directory has no watch; the full run finds it. Saved
        // now (a time set afterwards would let the content decide), it goes
        // up once old enough, in the run the folder starts for it then.
        {
            QFile file(root + QStringLiteral("deep/er/file"));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("two!");
        }
        log->clear();
        runOnce();
        QVERIFY2(log->contains(QStringLiteral("Forbidding local discovery to read from the database")), qPrintable(log->lines().filter(QStringLiteral("discovery")).join(QLatin1Char('\n'))));
        QTRY_COMPARE_WITH_TIMEOUT(server->files(userName)->readFile(QStringLiteral("deep/er/file")), QByteArray("two!"), 10000);
    }

    void silentWatcherPostsTheNotice()
    {
        QSignalSpy notices(Logger::instance(), &Logger::guiLog);
        // The watcher's test file is not heard when its directory cannot
        // be watched at all.
        Platform::DirWatcher::setWatchLimitForTesting(0);
        folder->registerFolderWatcher();
        QTRY_VERIFY(std::any_of(notices.begin(), notices.end(), [](const QList<QVariant> &args) {
            return args.at(1).toString().endsWith(QStringLiteral("The watcher did not receive a test notification."));
        }));
    }

    void deletedOfficeLockFileReleasesTheServerLock_data()
    {
        QTest::addColumn<bool>("lockedByThisUser");
        QTest::newRow("locked by this user") << true;
        QTest::newRow("not locked") << false;
    }

    void deletedOfficeLockFileReleasesTheServerLock()
    {
        QFETCH(bool, lockedByThisUser);
        writeFile(root + QStringLiteral("report.odt"), "document");
        writeFile(root + QStringLiteral(".~lock.report.odt#"), "lock");
        watch();
        runOnce();
        if (lockedByThisUser) {
            QSignalSpy locked(account.data(), &Account::lockFileSuccess);
            account->setLockFileState(QStringLiteral("/report.odt"), folder->journalDb(), SyncFileItem::LockStatus::LockedItem);
            QVERIFY(locked.wait());
        }
        server->clearRequestLog();
        QVERIFY(QFile::remove(root + QStringLiteral(".~lock.report.odt#")));
        if (lockedByThisUser) {
            QTRY_COMPARE(requestsWith(*server, "UNLOCK"), 1);
            for (const auto &entry : server->requestLog()) {
                if (entry.method == "UNLOCK")
                    QCOMPARE(entry.header("X-User-Lock"), QByteArray("1"));
            }
            QTRY_COMPARE(folderMan->scheduleQueue(), QList<Folder *>{ folder.get() });
        } else {
            QSignalSpy heard(folder.get(), &Folder::watchedFileChangedExternally);
            waitForMarker(heard, QStringLiteral("marker"));
            QCOMPARE(requestsWith(*server, "UNLOCK"), 0);
        }
    }

    // Folders of the manager, one per server directory, for the remote checks.
    QList<Folder *> managedFolders(AccountState *accountState, const QStringList &aliases)
    {
        QList<Folder *> result;
        for (const auto &alias : aliases) {
            FolderDefinition definition;
            definition.alias = alias;
            definition.localPath = FolderDefinition::prepareLocalPath(dir->path() + QLatin1Char('/') + alias);
            QDir().mkpath(definition.localPath);
            definition.targetPath = QLatin1Char('/') + alias;
            definition.journalPath = QStringLiteral(".sync_journal.db");
            server->files(userName)->mkpath(alias);
            result.append(folderMan->addFolder(accountState, definition));
        }
        return result;
    }

    void etagRequestsRunOneAtATimeInAliasOrder()
    {
        // Every folder is past its poll time.
        auto timing = FolderMan::timing();
        timing.msecSinceLastSync = [](const Folder *) { return qint64(1) << 40; };
        FolderMan::setTiming(timing);
        const auto folders = managedFolders(state.data(), { QStringLiteral("c"), QStringLiteral("a"), QStringLiteral("b") });
        server->addFault(rule(QStringLiteral("PROPFIND .* delay=150")));
        server->clearRequestLog();

        for (auto *f : folders)
            folderMan->runEtagJobIfPossible(f);
        // The ETag request's own body; the runs that follow ask for more.
        const auto etagRequests = [this] {
            QVector<LoggedRequest> result;
            for (const auto &entry : server->requestLog()) {
                if (entry.method == "PROPFIND" && entry.body.contains("<d:getetag/>\n    <d:resourcetype/>\n  </d:prop>"))
                    result.append(entry);
            }
            return result;
        };
        QTRY_VERIFY_WITH_TIMEOUT(etagRequests().size() >= 3, 10000);

        QStringList order;
        QVector<QDateTime> times;
        for (const auto &entry : etagRequests().mid(0, 3)) {
            order.append(entry.path.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty));
            times.append(entry.time);
        }
        QCOMPARE(order, (QStringList{ QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") }));
        // Each began after the one before had its answer.
        for (int i = 1; i < times.size(); ++i)
            QVERIFY2(times.at(i - 1).msecsTo(times.at(i)) >= 140, qPrintable(QString::number(times.at(i - 1).msecsTo(times.at(i)))));

        // A queued, a paused and a recently run folder get no request. The
        // runs the answers asked for end first: a folder still running is
        // refused for that.
        QTRY_VERIFY_WITH_TIMEOUT(!folderMan->currentEtagJob() && folderMan->scheduleQueue().isEmpty()
                && std::none_of(folders.cbegin(), folders.cend(), [](Folder *f) { return f->isBusy(); }),
            30000);
        log->clear();
        folderMan->scheduleFolder(folders.at(1));
        folderMan->runEtagJobIfPossible(folders.at(1));
        QVERIFY(log->contains(QStringLiteral("Can not run etag job: Folder is already scheduled")));
        const auto fresh = managedFolders(state.data(), { QStringLiteral("d"), QStringLiteral("e") });
        fresh.at(0)->setSyncPaused(true);
        folderMan->runEtagJobIfPossible(fresh.at(0));
        QVERIFY(log->contains(QStringLiteral("Can not run etag job: Folder is disabled")));
        timing.msecSinceLastSync = [](const Folder *) { return qint64(10000); };
        FolderMan::setTiming(timing);
        folderMan->runEtagJobIfPossible(fresh.at(1));
        QVERIFY(log->contains(QStringLiteral("Can not run etag job: Polltime not reached")));
        FolderMan::setTiming(baseTiming);
    }

    // A files notice names no paths: a folder of the account runs when its
    // server ETag says something below it changed, once however many
    // notices came meanwhile. A folder of the account with nothing new and
    // a folder of another account do not run; this program's own upload
    // brings its folder at most one run after it. Polling leaves the push
    // account alone until the channel is gone.
    void filesPushRunsTheAccountsChangedFoldersAndReplacesPolling()
    {
        PushServer push(server.get());
        push.attach(front.get());

        // A second account without push, with a folder of its own.
        const QString otherUser = QStringLiteral("bob");
        QVERIFY(server->addUser(otherUser, password, QStringLiteral("Bob")));
        auto otherAccount = Account::create();
        otherAccount->setUrl(front->url());
        otherAccount->setDavUser(otherUser);
        otherAccount->setCredentials(new TestCredentials(otherUser, password));
        otherAccount->setCapabilities(server->capabilities().toVariantMap());
        QExplicitlySharedDataPointer<IdleAccountState> otherState(new IdleAccountState(otherAccount));
        otherState->setState(AccountState::Connected);

        const auto folders = managedFolders(state.data(), { QStringLiteral("a"), QStringLiteral("b") });
        Folder *a = folders.at(0);
        Folder *b = folders.at(1);
        FolderDefinition otherDefinition;
        otherDefinition.alias = QStringLiteral("o");
        otherDefinition.localPath = FolderDefinition::prepareLocalPath(dir->path() + QStringLiteral("/o"));
        QDir().mkpath(otherDefinition.localPath);
        otherDefinition.targetPath = QStringLiteral("/");
        otherDefinition.journalPath = QStringLiteral(".sync_journal.db");
        Folder *o = folderMan->addFolder(otherState.data(), otherDefinition);
        QVERIFY(o);

        QHash<Folder *, int> runs;
        for (auto *f : { a, b, o })
            connect(f, &Folder::syncStarted, this, [&runs, f] { ++runs[f]; });
        const auto settled = [&] {
            return folderMan->scheduleQueue().isEmpty() && !folderMan->isAnySyncRunning() && !folderMan->currentEtagJob()
                && !a->etagJob() && !b->etagJob() && !a->isScheduledSoon() && !b->isScheduledSoon();
        };

        // The account's server offers the files push channel at the test's
        // WebSocket server.
        QJsonObject caps = TestServer::defaultCapabilities();
        QJsonObject notifyPush = caps.value(QStringLiteral("notify_push")).toObject();
        QJsonObject endpoints = notifyPush.value(QStringLiteral("endpoints")).toObject();
        endpoints.insert(QStringLiteral("websocket"), push.url().toString());
        notifyPush.insert(QStringLiteral("endpoints"), endpoints);
        caps.insert(QStringLiteral("notify_push"), notifyPush);
        account->setCapabilities(caps.toVariantMap());
        emit folderMan->folderListChanged(folderMan->map());
        QTRY_VERIFY_WITH_TIMEOUT(account->pushNotifications() && account->pushNotifications()->isReady(), 20000);

        // Connecting brings one notice of its own: the folders that never
        // ran run once.
        QTRY_COMPARE_WITH_TIMEOUT(runs.value(a), 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(runs.value(b), 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
        runs.clear();

        // A change on the server in a's folder (the server announces it
        // itself), announced four times more.
        server->files(userName)->putFile(QStringLiteral("a/new.txt"), "new");
        for (int i = 0; i < 4; ++i)
            push.notifyFile(userName);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(a->path() + QStringLiteral("new.txt")), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
        QCOMPARE(runs.value(a), 1);
        QCOMPARE(runs.value(b), 0);
        QCOMPARE(runs.value(o), 0);
        runs.clear();

        // This program's own upload comes back as a notice.
        writeFile(a->path() + QStringLiteral("mine.txt"), "mine");
        a->slotWatchedPathChanged(a->path() + QStringLiteral("mine.txt"), Folder::ChangeReason::Other);
        QTRY_COMPARE_WITH_TIMEOUT(server->files(userName)->readFile(QStringLiteral("a/mine.txt")), QByteArray("mine"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
        QVERIFY2(runs.value(a) >= 1 && runs.value(a) <= 2, qPrintable(QString::number(runs.value(a))));
        QCOMPARE(runs.value(b), 0);
        runs.clear();

        // Unanswered, the ETag request says nothing: the notice is taken at
        // its word.
        server->addFault(rule(QStringLiteral("PROPFIND /b$ status=500 times=1")));
        // Put straight into the server's tree, the change is announced by
        // the test: the server announces only what a request changed.
        server->files(userName)->putFile(QStringLiteral("b/new.txt"), "new");
        push.notifyFile(userName);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(b->path() + QStringLiteral("new.txt")), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);

        // Polling leaves the push account's folders alone.
        log->clear();
        folderMan->setEtagPollInterval(std::chrono::milliseconds(20));
        QTRY_VERIFY(log->contains(QStringLiteral("Number of folders that don't use push notifications: 1")));

        // Without the channel they are polled again.
        push.dropConnections();
        QTRY_VERIFY_WITH_TIMEOUT(!account->pushNotifications()->isReady(), 20000);
        log->clear();
        QTRY_VERIFY(log->contains(QStringLiteral("Number of folders that don't use push notifications: 3")));
        folderMan->setEtagPollInterval(std::chrono::hours(1));
    }

    // A file another program holds (util-linux flock in a child process):
    // the run leaves it on this side and reports it; the lock watcher checks
    // it at its interval until the lock is gone, then hands it back to its
    // folder as a change that is never taken for spurious, and that run
    // uploads it.
    void fileHeldByAnotherProgramIsRetriedOnceReleased()
    {
        const QString localPath = FolderDefinition::prepareLocalPath(dir->path() + QStringLiteral("/l"));
        QVERIFY(QDir().mkpath(localPath));
        const QString path = QDir(localPath).canonicalPath() + QStringLiteral("/doc.txt");
        writeFile(path, "text");
        QProcess holder;
        holder.start(QStringLiteral("flock"), { path, QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("echo locked; read line") });
        QVERIFY(holder.waitForReadyRead());

        Folder *held = managedFolders(state.data(), { QStringLiteral("l") }).first();
        QCOMPARE(held->path() + QStringLiteral("doc.txt"), path);
        QSignalSpy reported(&held->syncEngine(), &SyncEngine::seenLockedFile);
        QSignalSpy heard(held, &Folder::watchedFileChangedExternally);
        SyncFileItemPtr failed;
        connect(&held->syncEngine(), &SyncEngine::itemCompleted, this, [&failed](const SyncFileItemPtr &item, ErrorCategory) {
            if (item->_file == QStringLiteral("doc.txt") && !failed)
                failed = item;
        });
        folderMan->scheduleFolder(held);
        QTRY_VERIFY_WITH_TIMEOUT(!reported.isEmpty(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!folderMan->isAnySyncRunning() && folderMan->scheduleQueue().isEmpty(), 20000);
        QCOMPARE(reported.first().first().toString(), path);
        QCOMPARE(folderMan->lockWatcher()->watchedFiles(), QSet<QString>{ path });
        QVERIFY(!server->files(userName)->find(QStringLiteral("l/doc.txt")));
        QVERIFY(failed);
        QVERIFY2(failed->_errorString.contains(QStringLiteral("is locked by another program")), qPrintable(failed->_errorString));

        // A check while the lock is held keeps the file watched.
        QVERIFY(QMetaObject::invokeMethod(folderMan->lockWatcher(), "checkFiles"));
        QCOMPARE(folderMan->lockWatcher()->watchedFiles(), QSet<QString>{ path });
        QCOMPARE(heard.count(), 0);

        // Released: the watcher's own timer (its interval shortened for the
        // test) finds it, and the folder's next run uploads it.
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished());
        QTRY_COMPARE(heard.count(), 1);
        QCOMPARE(heard.at(0).at(0).toString(), path);
        QVERIFY(folderMan->lockWatcher()->watchedFiles().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(server->files(userName)->find(QStringLiteral("l/doc.txt")), 20000);
        QCOMPARE(server->files(userName)->readFile(QStringLiteral("l/doc.txt")), QByteArray("text"));
        disconnect(&held->syncEngine(), &SyncEngine::itemCompleted, this, nullptr);
    }

    // Virtual files in the folder: downloads on demand take the folder
    // over, a placeholder asked for is downloaded by the next run, and a
    // switch without a plug-in changes nothing.
    void hydrationTakesTheFolderOverAndEndsARunSilently()
    {
        QSignalSpy started(folder.get(), &Folder::syncStarted);
        QSignalSpy finished(folder.get(), &Folder::syncFinished);
        emit folder->vfs().beginHydrating();
        QCOMPARE(started.count(), 1);
        QCOMPARE(folder->syncResult().status(), SyncResult::SyncRunning);
        emit folder->vfs().doneHydrating();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);

        // During a run: the run ends and the folder is queued again.
        for (int i = 0; i < 5; ++i)
            server->files(userName)->putFile(QStringLiteral("f%1").arg(i), "x");
        server->addFault(rule(QStringLiteral("GET .* delay=300")));
        QSignalSpy engineDone(&folder->syncEngine(), &SyncEngine::finished);
        folder->startSync();
        QTRY_VERIFY(folder->syncEngine().isSyncRunning());
        emit folder->vfs().beginHydrating();
        QTRY_COMPARE(engineDone.count(), 1);
        QTRY_COMPARE(folderMan->scheduleQueue(), QList<Folder *>{ folder.get() });
    }

    void implicitHydrationMarksThePlaceholderForTheNextRun()
    {
        SyncJournalFileRecord record;
        record._path = "doc.txt";
        record._type = ItemTypeVirtualFile;
        record._fileSize = 4;
        record._modtime = 1000;
        record._etag = "e";
        record._fileId = "1";
        QVERIFY(folder->journalDb()->setFileRecord(record));
        SyncJournalFileRecord plain = record;
        plain._path = "plain.txt";
        plain._type = ItemTypeFile;
        QVERIFY(folder->journalDb()->setFileRecord(plain));

        folder->implicitlyHydrateFile(QStringLiteral("plain.txt"));
        QVERIFY(folderMan->scheduleQueue().isEmpty());
        QVERIFY(folder->journalDb()->getFileRecord(QByteArray("plain.txt"), &plain));
        QCOMPARE(plain._type, ItemTypeFile);

        folder->implicitlyHydrateFile(QStringLiteral("doc.txt"));
        QVERIFY(folder->journalDb()->getFileRecord(QByteArray("doc.txt"), &record));
        QCOMPARE(record._type, ItemTypeVirtualFileDownload);
        QCOMPARE(folderMan->scheduleQueue(), QList<Folder *>{ folder.get() });
    }

    void switchWithoutPluginOrToTheSameModeChangesNothing()
    {
        Vfs *before = &folder->vfs();
        const auto settingsBytes = [] {
            SettingsWriter::instance()->waitForDone();
            QFile file(ConfigFile().configFile());
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        const QByteArray settingsBefore = settingsBytes();
        // Switching on finds nothing to switch to only where no plug-in is
        // installed; switching off an off folder is always a no-op.
        if (bestAvailableVfsMode() == Vfs::Off)
            folder->setVirtualFilesEnabled(true);
        folder->setVirtualFilesEnabled(false);
        QCOMPARE(&folder->vfs(), before);
        QVERIFY(!folder->virtualFilesEnabled());
        QCOMPARE(settingsBytes(), settingsBefore);
    }
};

QTEST_GUILESS_MAIN(TestFolderWatching)
#include "testfolderwatching.moc"
