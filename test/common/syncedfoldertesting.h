#pragma once

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <memory>

#include "accountstatetesting.h"
#include "configfile.h"
#include "folder.h"
#include "folderdefinition.h"
#include "folderman.h"
#include "httpfrontend.h"
#include "syncenginefixture.h"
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

} // namespace Test
} // namespace VYC
