#include <QtTest>

#include "accountstatetesting.h"
#include "folder.h"
#include "folderman.h"
#include "folderwatcher.h"
#include "httpfrontend.h"
#include "logger.h"
#include "messagecapture.h"
#include "platform/dirwatcher.h"
#include "syncengine.h"
#include "testserver.h"
#include "davtree.h"
#include "quarn_exclude.h"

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

int requestsWith(const TestServer &server, const QByteArray &method)
{
    int n = 0;
    for (const auto &entry : server.requestLog())
        n += entry.method == method ? 1 : 0;
    return n;
}

} // namespace

class TestFolderWatching : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> server;
    std::unique_ptr<HttpFrontEnd> front;
    AccountPtr account;
    QExplicitlySharedDataPointer<IdleAccountState> state;
    std::unique_ptr<FolderMan> folderMan;
    std::unique_ptr<QTemporaryDir> dir;
    QString root; // the folder's path(): canonical, ending with '/'
    std::unique_ptr<Folder> folder;
    std::unique_ptr<MessageCapture> log;

    void makeFolder()
    {
        FolderDefinition definition;
        definition.alias = QStringLiteral("f");
        definition.localPath = root;
        definition.journalPath = QStringLiteral(".sync_journal.db");
        definition.targetPath = QStringLiteral("/");
        folder = std::make_unique<Folder>(definition, state.data(), createVfsFromPlugin(Vfs::Off));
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
        // The logger installs its own message handler when first used; the
        // capture of each test goes on top of it.
        Logger::instance();
        SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(300);
        FolderWatcher::Intervals intervals;
        intervals.readyRetry = std::chrono::milliseconds(20);
        intervals.notificationTest = std::chrono::milliseconds(500);
        FolderWatcher::setIntervalsForTesting(intervals);
    }

    void init()
    {
        log = std::make_unique<MessageCapture>();
        server = std::make_unique<TestServer>();
        QVERIFY(server->addUser(userName, password, QStringLiteral("Alice A.")));
        withoutPushChannel(*server);
        front = std::make_unique<HttpFrontEnd>(server.get());
        QString error;
        QVERIFY2(front->listen(0, &error), qPrintable(error));
        account = Account::create();
        account->setUrl(front->url());
        account->setDavUser(userName);
        account->setCredentials(new TestCredentials(userName, password));
        account->setCapabilities(server->capabilities().toVariantMap());
        state = QExplicitlySharedDataPointer<IdleAccountState>(new IdleAccountState(account));
        state->setState(AccountState::Connected);
        folderMan = std::make_unique<FolderMan>();
        folderMan->setEtagPollInterval(std::chrono::hours(1));
        dir = std::make_unique<QTemporaryDir>();
        root = QDir(dir->path()).canonicalPath() + QStringLiteral("/sync/");
        QVERIFY(QDir().mkpath(root));
        Platform::DirWatcher::setWatchLimitForTesting(-1);
        makeFolder();
    }

    void cleanup()
    {
        folder.reset();
        folderMan.reset();
        state.reset();
        account.clear();
        front.reset();
        server.reset();
        dir.reset();
        log.reset();
        Platform::DirWatcher::setWatchLimitForTesting(-1);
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
        // Unheard: the directory has no watch; the full run finds it.
        writeFile(root + QStringLiteral("deep/er/file"), "two!");
        log->clear();
        runOnce();
        QVERIFY2(log->contains(QStringLiteral("Forbidding local discovery to read from the database")), qPrintable(log->lines().filter(QStringLiteral("discovery")).join(QLatin1Char('\n'))));
        QCOMPARE(server->files(userName)->readFile(QStringLiteral("deep/er/file")), QByteArray("two!"));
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
};

QTEST_GUILESS_MAIN(TestFolderWatching)
#include "testfolderwatching.moc"
