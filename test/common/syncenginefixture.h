#pragma once

// A whole sync set-up for engine tests: the Skarvelin test server answered
// in-process, an account that talks to it, a local folder, a journal kept
// outside the folder and a SyncEngine. Helpers make files on either side and
// compare the two trees.

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "accessmanager.h"
#include "account.h"
#include "creds/abstractcredentials.h"
#include "davtree.h"
#include "quarn_exclude.h"
#include "configfile.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "testserver.h"
#include "testservernam.h"
#include "vfs.h"

namespace VYC {
namespace Test {

    // Adds the user's basic credentials to every request, as the account's
    // real access manager does.
    class AuthenticatingTestServerNam : public TestServerNam
    {
    public:
        AuthenticatingTestServerNam(TestServer *server, const QString &user, const QString &password)
            : TestServerNam(server)
            , _auth("Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64())
        {
        }

    protected:
        QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
        {
            QNetworkRequest req(request);
            req.setRawHeader("Authorization", _auth);
            return TestServerNam::createRequest(op, req, outgoingData);
        }

    private:
        QByteArray _auth;
    };

    class TestServerCredentials : public AbstractCredentials
    {
    public:
        TestServerCredentials(TestServer *server, const QString &user, const QString &password)
            : _server(server)
            , _user(user)
            , _password(password)
        {
        }
        QString authType() const override { return QStringLiteral("basic"); }
        QString user() const override { return _user; }
        QString password() const override { return _password; }
        QNetworkAccessManager *createQNAM() const override { return new AuthenticatingTestServerNam(_server, _user, _password); }
        bool ready() const override { return true; }
        void fetchFromKeychain() override
        {
            _wasFetched = true;
            emit fetched();
        }
        void askFromUser() override { emit asked(); }
        bool stillValid(QNetworkReply *reply) override { return reply->error() != QNetworkReply::AuthenticationRequiredError; }
        void persist() override {}
        void invalidateToken() override {}
        void forgetSensitiveData() override {}

    private:
        TestServer *_server;
        QString _user;
        QString _password;
    };

    // Basic credentials over real HTTP, for runs in a child process that talk
    // to a server hosted by the test.
    class HttpBasicAccessManager : public AccessManager
    {
    public:
        HttpBasicAccessManager(const QString &user, const QString &password)
            : _auth("Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64())
        {
        }

    protected:
        QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
        {
            QNetworkRequest req(request);
            req.setRawHeader("Authorization", _auth);
            return AccessManager::createRequest(op, req, outgoingData);
        }

    private:
        QByteArray _auth;
    };

    class HttpTestCredentials : public TestServerCredentials
    {
    public:
        HttpTestCredentials(const QString &user, const QString &password)
            : TestServerCredentials(nullptr, user, password)
        {
        }
        QNetworkAccessManager *createQNAM() const override { return new HttpBasicAccessManager(user(), password()); }
    };

    // The account's capabilities as the test server announces them, without
    // the push channel (no socket in these tests).
    inline QVariantMap capabilitiesOf(const TestServer &server)
    {
        QJsonObject caps = server.capabilities();
        caps.remove(QStringLiteral("notify_push"));
        return caps.toVariantMap();
    }

    inline AccountPtr accountFor(TestServer *server, const QString &user = QStringLiteral("alice"),
        const QString &password = QStringLiteral("secret"))
    {
        auto account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://cloud.example")));
        account->setDavUser(user);
        account->setCredentials(new TestServerCredentials(server, user, password));
        account->setServerVersion(server->version());
        account->setCapabilities(capabilitiesOf(*server));
        return account;
    }

    inline void writeFile(const QString &path, const QByteArray &content, qint64 mtime = 0)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
        f.write(content);
        f.close();
        if (mtime > 0) {
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(QDateTime::fromSecsSinceEpoch(mtime), QFileDevice::FileModificationTime));
        }
    }

    inline QByteArray readFile(const QString &path)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return QByteArray("<missing>");
        return f.readAll();
    }

    // path -> content ("" for a directory, marked with a trailing "/").
    using TreeContents = QMap<QString, QByteArray>;

    inline TreeContents localTree(const QString &root)
    {
        TreeContents tree;
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QString rel = QDir(root).relativeFilePath(it.filePath());
            if (it.fileInfo().isDir())
                tree.insert(rel + QLatin1Char('/'), QByteArray());
            else
                tree.insert(rel, readFile(it.filePath()));
        }
        return tree;
    }

    inline void collectServerTree(const DavTree &tree, const DavNode *node, const QString &prefix, TreeContents &out)
    {
        for (const auto &child : node->children) {
            const DavNode *c = child.second.get();
            const QString path = prefix.isEmpty() ? c->name : prefix + QLatin1Char('/') + c->name;
            if (c->isDir) {
                out.insert(path + QLatin1Char('/'), QByteArray());
                collectServerTree(tree, c, path, out);
            } else {
                out.insert(path, tree.readFile(tree.pathOf(c)));
            }
        }
    }

    inline TreeContents serverTree(const DavTree &tree, const QString &folder = QString())
    {
        TreeContents out;
        const DavNode *node = folder.isEmpty() ? tree.root() : tree.find(folder);
        if (node)
            collectServerTree(tree, node, QString(), out);
        return out;
    }

    class SyncFixture
    {
    public:
        explicit SyncFixture(const QString &remoteFolder = QStringLiteral("/"))
            : server(new TestServer)
        {
            server->addUser(QStringLiteral("alice"), QStringLiteral("secret"));
            account = accountFor(server.get());
            localPath = localDir.path() + QLatin1Char('/');
            journal.reset(new SyncJournalDb(journalDir.path() + QStringLiteral("/journal.db")));
            SyncOptions options;
            options._vfs = QSharedPointer<Vfs>(new VfsOff);
            engine.reset(new SyncEngine(account, localPath, options, remoteFolder, journal.get()));
            // The programs load the system exclude list that lies beside
            // them; so do the tests, from the build's program folder.
            engine->excludedFiles().addExcludeFilePath(ConfigFile::excludeFileFromSystem());
            engine->excludedFiles().reloadExcludeFiles();
            // The engine refuses uploads of files written just now; tests
            // write and sync at once.
            SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
        }

        ~SyncFixture()
        {
            engine.reset();
            journal.reset();
        }

        DavTree &remote() const { return *server->files(QStringLiteral("alice")); }
        QString local(const QString &relative) const { return localPath + relative; }

#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer build runs several times slower.
        static constexpr int runBoundMs = 120000;
#else
        static constexpr int runBoundMs = 30000;
#endif

        // One whole run; the result passed to finished. A run that never
        // ends fails the test at once with a message, and every later call
        // returns false without waiting again, so a test of several runs
        // does not wait out its whole time-out.
        bool sync()
        {
            if (hungRun) {
                qWarning("not started: an earlier run of this engine never ended");
                return false;
            }
            QSignalSpy finished(engine.get(), &SyncEngine::finished);
            engine->startSync();
            if (finished.isEmpty() && !finished.wait(runBoundMs)) {
                hungRun = true;
                QTest::qFail(qPrintable(QStringLiteral("the sync run did not end within %1 s").arg(runBoundMs / 1000)), __FILE__, __LINE__);
                return false;
            }
            return finished.first().first().toBool();
        }

        // Runs until the sync reports success and wants no follow-up.
        bool syncUntilStable(int maxRuns = 4)
        {
            for (int i = 0; i < maxRuns && !hungRun; ++i) {
                const bool ok = sync();
                if (ok && engine->isAnotherSyncNeeded() == SyncEngine::NoFollowUp)
                    return true;
            }
            return false;
        }

        std::unique_ptr<TestServer> server;
        AccountPtr account;
        QTemporaryDir localDir;
        QTemporaryDir journalDir;
        QString localPath;
        std::unique_ptr<SyncJournalDb> journal;
        std::unique_ptr<SyncEngine> engine;
        bool hungRun = false;
    };

} // namespace Test
} // namespace VYC
