#pragma once

#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utime.h>

#include "accountstatetesting.h"
#include "configfile.h"
#include "folder.h"
#include "folderdefinition.h"
#include "folderman.h"
#include "folderwatcher.h"
#include "httpfrontend.h"
#include "logger.h"
#include "platform/dirwatcher.h"
#include "syncengine.h"
#include "syncenginefixture.h"
#include "syncjournaldb.h"
#include "testserver.h"

// An account of the test server's HTTP front end that counts as connected,
// folders of it, and a fixture that sets both up around each test function:
// what the tests of the file-details window, its models and the dialogs for
// a file of a synced folder stand on.
namespace VYC {
namespace Test {

    inline AccountStatePtr connectedAccountState(const TestServer &server, const QUrl &url, const QString &user,
        const QString &password, const QString &displayName = QString())
    {
        auto account = Account::create();
        account->setUrl(url);
        account->setDavUser(user);
        if (!displayName.isEmpty())
            account->setDavDisplayName(displayName);
        account->setCredentials(new HttpTestCredentials(user, password));
        account->setServerVersion(server.version());
        account->setCapabilities(capabilitiesOf(server));
        auto *idle = new IdleAccountState(account);
        idle->setState(AccountState::Connected);
        return AccountStatePtr(idle);
    }

    // Creates the local folder and adds it, named after its last part, as a
    // folder of that server folder.
    inline Folder *addSyncedFolder(FolderMan &folderMan, AccountState *state, const QString &localPath, const QString &remotePath)
    {
        QDir().mkpath(localPath);
        FolderDefinition def;
        def.alias = QDir(localPath).dirName();
        def.localPath = FolderDefinition::prepareLocalPath(localPath);
        def.targetPath = FolderDefinition::prepareTargetPath(remotePath);
        return folderMan.addFolder(state, def);
    }

    // The same for the server's root.
    inline Folder *addRootFolder(FolderMan &folderMan, AccountState *state, const QString &localPath)
    {
        return addSyncedFolder(folderMan, state, localPath, QStringLiteral("/"));
    }

    // A fresh test server without the push channel behind its HTTP front end
    // on 127.0.0.1; the caller stops when QTest::currentTestFailed().
    inline void startServerOverHttp(std::unique_ptr<TestServer> &server, std::unique_ptr<HttpFrontEnd> &front)
    {
        server = std::make_unique<TestServer>();
        withoutPushChannel(*server);
        front = std::make_unique<HttpFrontEnd>(server.get());
        QString error;
        QVERIFY2(front->listen(0, &error), qPrintable(error));
    }

    // What a test of a synced folder stands on: the configuration in a
    // folder of the test's own, a fresh test server behind its HTTP front
    // end on 127.0.0.1 for each test function, and a folder manager that
    // starts no run by itself. The test class derives from it, calls its
    // steps from its own init and cleanup functions and connects the account
    // and folders it needs. All of it lives on the main thread.
    class SyncedFolderFixture
    {
    protected:
        // For initTestCase: folders wait an hour before a run of their own,
        // so only the runs a test starts happen.
        void setUpTestCase()
        {
            QStandardPaths::setTestModeEnabled(true);
            QVERIFY(ConfigFile::setConfDir(_confDir.path()));
            FolderMan::Timing timing;
            timing.startDelay = [](std::chrono::milliseconds) { return std::chrono::milliseconds(std::chrono::hours(1)); };
            FolderMan::setTiming(timing);
        }

        void tearDownTestCase() { FolderMan::setTiming({}); }

        // For init: a server without users or files, answering over HTTP,
        // and a folder manager with syncing switched off.
        void startServer()
        {
            _work = std::make_unique<QTemporaryDir>();
            startServerOverHttp(_server, _front);
            if (QTest::currentTestFailed())
                return;
            _folderMan = std::make_unique<FolderMan>();
            _folderMan->setSyncEnabled(false);
        }

        // Makes _state the connected account of that user of the server.
        void connectAccount(const QString &user, const QString &password, const QString &displayName = QString())
        {
            _state = connectedAccountState(*_server, _front->url(), user, password, displayName);
        }

        // A folder of the account for a server folder, in a local folder of
        // that name below the test's work folder.
        Folder *addFolder(const QString &name, const QString &remotePath = QStringLiteral("/"))
        {
            return addSyncedFolder(*_folderMan, _state.data(), _work->filePath(name), remotePath);
        }

        // For cleanup: folders, account, server and work folder go, in that
        // order.
        void stopServer()
        {
            if (_folderMan)
                _folderMan->unloadAndDeleteAllFolders();
            _folderMan.reset();
            _folder = nullptr;
            _state.reset();
            _front.reset();
            _server.reset();
            _work.reset();
        }

        // One run of the folder; false when it did not end within 30 s.
        static bool sync(Folder *folder)
        {
            QSignalSpy finished(folder, &Folder::syncFinished);
            folder->prepareToSync();
            folder->startSync();
            return finished.wait(30000);
        }

        QTemporaryDir _confDir;
        std::unique_ptr<QTemporaryDir> _work;
        std::unique_ptr<TestServer> _server;
        std::unique_ptr<HttpFrontEnd> _front;
        std::unique_ptr<FolderMan> _folderMan;
        AccountStatePtr _state;
        Folder *_folder = nullptr;
    };

    // ---- a folder of the program that is watched, lost and found again ----

    inline void setMtime(const QString &path, qint64 mtime)
    {
        struct utimbuf times { mtime, mtime };
        QCOMPARE(::utime(QFile::encodeName(path).constData(), &times), 0);
    }

    inline qint64 mtimeOf(const QString &path)
    {
        return QFileInfo(path).lastModified().toSecsSinceEpoch();
    }

    // The entries below from, relative and sorted, hidden ones included.
    inline QStringList entriesBelow(const QString &from)
    {
        QStringList entries;
        QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            entries.append(QDir(from).relativeFilePath(it.next()));
        entries.sort();
        return entries;
    }

    // One file copied as "cp -a" copies it (keepTime), else as "cp -r".
    inline void copyFile(const QString &source, const QString &target, bool keepTime = true)
    {
        QFile::remove(target);
        QVERIFY2(QFile::copy(source, target), qPrintable(source));
        if (keepTime)
            setMtime(target, mtimeOf(source));
    }

    // A copy of the tree, or of the entries of it named in only; keepTimes
    // as "cp -a" does, else as "cp -r".
    inline void copyTree(const QString &from, const QString &to, bool keepTimes = true, const QStringList &only = QStringList())
    {
        QVERIFY(QDir().mkpath(to));
        for (const auto &entry : entriesBelow(from)) {
            if (!only.isEmpty() && !only.contains(entry))
                continue;
            const QString source = from + QLatin1Char('/') + entry;
            const QString target = to + QLatin1Char('/') + entry;
            if (QFileInfo(source).isDir()) {
                QVERIFY(QDir().mkpath(target));
                continue;
            }
            QVERIFY(QDir().mkpath(QFileInfo(target).absolutePath()));
            copyFile(source, target, keepTimes);
            if (QTest::currentTestFailed())
                return;
        }
    }

    // The paths of the server's requests of that method, in their order.
    inline QStringList requestsWith(const TestServer &server, const QByteArray &method)
    {
        QStringList paths;
        for (const auto &entry : server.requestLog()) {
            if (entry.method == method)
                paths.append(entry.path);
        }
        return paths;
    }

    // A folder the test made itself, outside the manager's map, wired to the
    // manager as one of its own: its wishes to run go to the manager's
    // queue, and the manager hears of the end of each run and of a start its
    // engine refused. Told of neither, the manager would wait for good and
    // start no run of any folder again.
    inline void reportToManager(Folder *folder, FolderMan *folderMan)
    {
        QVERIFY(QObject::connect(folder, &Folder::scheduleRequested, folderMan, &FolderMan::scheduleFolder));
        QVERIFY(QObject::connect(folder, &Folder::immediateSyncRequested, folderMan, &FolderMan::scheduleFolderForImmediateSync));
        // The manager's own slots, private to it.
        QVERIFY(QObject::connect(folder, SIGNAL(syncFinished(VYC::SyncResult)), folderMan, SLOT(slotFolderSyncFinished(VYC::SyncResult))));
        QVERIFY(QObject::connect(folder, SIGNAL(syncStartRefused()), folderMan, SLOT(slotFolderSyncStartRefused())));
    }

    // What a test of a watched folder of the program stands on: a user of a
    // fresh test server behind its HTTP front end, that user's account
    // connected, a folder manager that queues and starts runs as it does for
    // the user, and a work folder (base) that holds the folder's path (root).
    // The test class derives from it and calls its steps from its own slots.
    class LiveAccountFixture
    {
    protected:
        // For initTestCase: no folder is queued by time, a watcher says soon
        // whether it is ready, files go up once minimumFileAge old, and a
        // lost folder is looked for every localRootCheck (the time a folder
        // must stand still before removals found in it go to the server).
        static void setUpWatching(std::chrono::milliseconds minimumFileAge, std::chrono::milliseconds localRootCheck)
        {
            auto timing = FolderMan::timing();
            timing.timeSchedulerInterval = std::chrono::hours(1);
            FolderMan::setTiming(timing);
            // The logger installs its own message handler when first used;
            // what a test captures goes on top of it.
            Logger::instance();
            SyncEngine::minimumFileAgeForUpload = minimumFileAge;
            FolderWatcher::Intervals intervals;
            intervals.readyRetry = std::chrono::milliseconds(20);
            intervals.notificationTest = std::chrono::milliseconds(2000);
            FolderWatcher::setIntervalsForTesting(intervals);
            Folder::setLocalRootCheckIntervalForTesting(localRootCheck);
            // Removals found here wait as long for the folder to stand still.
            Folder::setRemovalQuietIntervalForTesting(localRootCheck);
        }

        // For init. The account starts with no folder in its settings, also
        // when an earlier run of the program left some there.
        void startAccount(const QString &user, const QString &password)
        {
            server = std::make_unique<TestServer>();
            QVERIFY(server->addUser(user, password, QStringLiteral("Alice A.")));
            withoutPushChannel(*server);
            front = std::make_unique<HttpFrontEnd>(server.get());
            QString error;
            QVERIFY2(front->listen(0, &error), qPrintable(error));
            account = Account::create();
            account->setUrl(front->url());
            account->setDavUser(user);
            account->setCredentials(new TestCredentials(user, password));
            account->setCapabilities(server->capabilities().toVariantMap());
            state = QExplicitlySharedDataPointer<IdleAccountState>(new IdleAccountState(account));
            state->setState(AccountState::Connected);
            state->settings()->remove(QString());
            folderMan = std::make_unique<FolderMan>();
            folderMan->setEtagPollInterval(std::chrono::hours(1));
            dir = std::make_unique<QTemporaryDir>();
            base = QDir(dir->path()).canonicalPath();
            root = base + QStringLiteral("/sync/");
            Platform::DirWatcher::setWatchLimitForTesting(-1);
        }

        // For cleanup, once the test's folder is gone: the manager, the
        // account, the server and the work folder, in that order.
        void stopAccount()
        {
            folderMan.reset();
            state.reset();
            account.clear();
            front.reset();
            server.reset();
            dir.reset();
        }

        std::unique_ptr<TestServer> server;
        std::unique_ptr<HttpFrontEnd> front;
        AccountPtr account;
        QExplicitlySharedDataPointer<IdleAccountState> state;
        std::unique_ptr<FolderMan> folderMan;
        std::unique_ptr<QTemporaryDir> dir;
        QString base; // canonical, without trailing '/'
        QString root; // the folder's configured path: base + "/sync/"
    };

    // The same, with the folder in the manager's map as the user sets one
    // up, and the steps of the tests that take it away and bring it back.
    class ManagedFolderFixture : public LiveAccountFixture
    {
    protected:
        // For cleanup.
        void stopFolder()
        {
            finished.reset();
            folder = nullptr;
            stopAccount();
        }

        QString cleanRoot() const { return QDir::cleanPath(root); }

        // The name of the folder's journal file.
        QString folderJournalName() const { return QFileInfo(folder->journalDb()->databaseFilePath()).fileName(); }

        // The folder's journal file, in a folder's directory.
        QString journalIn(const QString &folderPath) const { return folderPath + QLatin1Char('/') + folderJournalName(); }

        // The journal's file and its companions in the folder at path.
        QStringList journalFilesIn(const QString &path) const
        {
            return entriesBelow(path).filter(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(folderJournalName())));
        }

        // The journal's file and its companions, moved from one folder to
        // another, as a user moves "all the files" of a folder; the first
        // failure goes to *error (a step run at a log line cannot stop the
        // test itself).
        void moveJournalFiles(const QString &from, const QString &to, QString *error) const
        {
            for (const auto &entry : journalFilesIn(from)) {
                const QString source = from + QLatin1Char('/') + entry;
                const QString target = to + QLatin1Char('/') + entry;
                if (std::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) != 0
                    && error->isEmpty())
                    *error = QStringLiteral("rename %1 -> %2: %3").arg(source, target, QString::fromLocal8Bit(std::strerror(errno)));
            }
        }

        // The folder as the manager adds it when the user sets one up.
        void makeFolder(const QString &localPath)
        {
            FolderDefinition definition;
            definition.alias = QStringLiteral("f");
            definition.localPath = localPath;
            definition.targetPath = QStringLiteral("/");
            definition.ignoreHiddenFiles = true;
            folder = folderMan->addFolder(state.data(), definition);
            QVERIFY(folder);
            finished = std::make_unique<QSignalSpy>(folder, &Folder::syncFinished);
        }

        void watch()
        {
            folder->registerFolderWatcher();
            QVERIFY(folder->folderWatcher());
            QTRY_VERIFY(folder->folderWatcher()->isReady());
        }

        // Both, at localPath, made first if need be: where a test of the
        // folder starts. The caller stops when QTest::currentTestFailed().
        void makeWatchedFolder(const QString &localPath)
        {
            QVERIFY(QDir().mkpath(localPath));
            makeFolder(localPath);
            if (QTest::currentTestFailed())
                return;
            watch();
        }

        // A run through the manager's queue, as the scheduler starts every
        // one, that starts after this call. The folder tells a run's end a
        // moment after its engine stopped: a run under way or one whose end
        // is still to come (a follow-up, or a retry) ends first, so that its
        // end is not taken for this run's. The manager holds the folder as
        // its current one until the end is told.
        void runOnce()
        {
            QTRY_VERIFY_WITH_TIMEOUT(!folder->isBusy() && folderMan->currentSyncFolder() != folder, 30000);
            const int before = finished->count();
            folderMan->scheduleFolder(folder);
            QTRY_VERIFY_WITH_TIMEOUT(
                finished->count() > before && !folder->isBusy() && folderMan->currentSyncFolder() != folder, 30000);
        }

        bool lastRunSucceeded() const
        {
            if (finished->isEmpty())
                return false;
            // A conflict copy kept makes a run end with a problem, not an error.
            const auto status = finished->last().first().value<SyncResult>().status();
            return status == SyncResult::Success || status == SyncResult::Problem;
        }

        // The folder syncs (at path, canonical with '/'): a run after the
        // first runsBefore ones ended well, and nothing more is queued.
        void waitUntilSyncingAt(const QString &path, int runsBefore)
        {
            QTRY_VERIFY_WITH_TIMEOUT(!folder->isLocalRootLost() && folder->path() == path && !folder->isBusy()
                    && finished->count() > runsBefore && lastRunSucceeded() && folderMan->scheduleQueue().isEmpty(),
                30000);
        }

        Folder *folder = nullptr; // the manager's
        // The folder's finished runs, from its construction.
        std::unique_ptr<QSignalSpy> finished;
    };

} // namespace Test
} // namespace VYC
