/*
 * Drives a FernwoldPropagator over a real temporary folder and journal, with its requests answered
 * by a TestServer in the same process. A test prepares local files, journal rows and sync items,
 * then hands the items to run(), which builds a new propagator, waits for its finished signal and
 * gathers the completed items. The account's requests pass through ServerCredentials to
 * AuthenticatingServerNam, which adds the login and counts the open ones. Folder, journal, server
 * and counter live as long as the fixture, so a second run starts from what the first one left.
 * Options, excludes and the bulk blacklist are handed over when a propagator is made and must be
 * set before run().
 */
#pragma once

// A propagator run against the in-process Skarvelin test server: a local
// folder in a temporary directory, its journal, an account whose requests
// the test server answers without sockets, and helpers to build items and
// files. Used by the propagation tests on the test's main thread.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "account.h"
#include "creds/abstractcredentials.h"
#include "davtree.h"
#include "fernwoldpropagator.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "testserver.h"
#include "testservernam.h"
#include "vfs.h"

namespace VYC {
namespace Test {

    // Requests the client has open at once, as the server would see them.
    struct RequestCounter
    {
        int inFlight = 0;
        // The high-water mark of inFlight. It never falls, and run() does not reset it: two
        // requests opened, one finished and one more opened leave it at 2.
        int maxInFlight = 0;
    };

    // Sends every request to the in-process server with the user's
    // password, the way the real credentials would.
    class AuthenticatingServerNam : public TestServerNam
    {
    public:
        // The counter may be null, and then nothing is counted. Server and counter are borrowed
        // and must outlive this object.
        AuthenticatingServerNam(TestServer *server, const QByteArray &authorization, RequestCounter *counter)
            : TestServerNam(server)
            , _authorization(authorization)
            , _counter(counter)
        {
        }

    protected:
        QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
        {
            QNetworkRequest req(request);
            // The account marks requests to other origins: they go without.
            if (!req.attribute(QNetworkRequest::User).toBool())
                req.setRawHeader("Authorization", _authorization);
            QNetworkReply *reply = TestServerNam::createRequest(op, req, outgoingData);
            if (_counter) {
                RequestCounter *counter = _counter;
                // Counted once the request has been handed over and taken back on the reply's
                // finished signal, whether it succeeded or failed.
                counter->inFlight++;
                counter->maxInFlight = qMax(counter->maxInFlight, counter->inFlight);
                connect(reply, &QNetworkReply::finished, this, [counter] { counter->inFlight--; });
            }
            return reply;
        }

    private:
        QByteArray _authorization;
        RequestCounter *_counter;
    };

    // A fixed login that is ready from the start, so the account never waits for a keychain or a
    // prompt, and there is nothing to store or forget.
    class ServerCredentials : public AbstractCredentials
    {
    public:
        ServerCredentials(TestServer *server, const QString &user, const QString &password, RequestCounter *counter)
            : _server(server)
            , _user(user)
            , _password(password)
            , _counter(counter)
        {
        }
        QString authType() const override { return QStringLiteral("basic"); }
        QString user() const override { return _user; }
        QString password() const override { return _password; }
        // Each call makes a new manager, but they all share the one counter, so requests sent
        // through different managers add up. User and password are joined with a colon and turned
        // into UTF-8 before the base64 step.
        QNetworkAccessManager *createQNAM() const override
        {
            return new AuthenticatingServerNam(
                _server, "Basic " + (_user + QLatin1Char(':') + _password).toUtf8().toBase64(), _counter);
        }
        bool ready() const override { return true; }
        // The signal fires inside the call, so a receiver has to be connected before it asks. The
        // same holds for askFromUser().
        void fetchFromKeychain() override { emit fetched(); }
        void askFromUser() override { emit asked(); }
        // Only a reply that demands authentication counts against the login; other errors, such as
        // a missing file or a server fault, leave it valid.
        bool stillValid(QNetworkReply *reply) override
        {
            return reply->error() != QNetworkReply::AuthenticationRequiredError;
        }
        void persist() override {}
        void invalidateToken() override {}
        void forgetSensitiveData() override {}

    private:
        TestServer *_server;
        QString _user;
        QString _password;
        RequestCounter *_counter;
    };

    // The marker text lets a comparison tell a file that cannot be opened from an empty one, which
    // gives an empty array.
    inline QByteArray readFile(const QString &path)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return QByteArray("<missing>");
        return f.readAll();
    }

    class PropagatorFixture
    {
    public:
        PropagatorFixture()
        {
            server = std::make_unique<TestServer>();
            server->addUser(QStringLiteral("admin"), QStringLiteral("secret"), QStringLiteral("Ada Admin"));
            account = Account::create();
            account->setUrl(QUrl(QStringLiteral("http://cloud.example")));
            account->setDavUser(QStringLiteral("admin"));
            account->setDavDisplayName(QStringLiteral("Ada Admin"));
            // The credentials keep plain pointers to the server and to `requests`, so the server
            // has to exist by now, and both are declared before `account` so that they are
            // destroyed after it.
            account->setCredentials(new ServerCredentials(server.get(), QStringLiteral("admin"), QStringLiteral("secret"), &requests));
            setCapabilities(initialCapabilities());

            // The database lies inside the synced folder itself, so a test that lists the folder
            // finds it next to its own files.
            journal = std::make_unique<SyncJournalDb>(localDir.path() + QStringLiteral("/.sync_test.db"));
            options._vfs = QSharedPointer<Vfs>(new VfsOff);
            options._parallelNetworkJobs = 6;
        }

        ~PropagatorFixture()
        {
            // The propagator works with a plain pointer to the journal, so it has to go before the
            // journal is closed.
            propagator.reset();
            journal->close();
        }

        // The capabilities every new fixture starts with; a test program
        // may change them once, in its initTestCase.
        static QJsonObject &initialCapabilities()
        {
            // One object for the whole process, returned by reference: a change reaches the
            // fixtures constructed after it, while existing ones keep what they were given.
            static QJsonObject caps = TestServer::defaultCapabilities();
            return caps;
        }

        // The default capabilities without bulk upload: every small file
        // then goes up in a request of its own.
        static QJsonObject capabilitiesWithoutBulkUpload()
        {
            QJsonObject caps = TestServer::defaultCapabilities();
            // value() returns a copy, so the shortened object has to be inserted again below;
            // removing the key here alone would leave `caps` as it was.
            QJsonObject dav = caps.value(QStringLiteral("dav")).toObject();
            dav.remove(QStringLiteral("bulkupload"));
            caps.insert(QStringLiteral("dav"), dav);
            return caps;
        }

        void setCapabilities(const QJsonObject &caps)
        {
            account->setCapabilities(caps.toVariantMap());
        }

        DavTree *remote() const { return server->files(QStringLiteral("admin")); }
        QString localPath(const QString &relative = QString()) const
        {
            return localDir.path() + QLatin1Char('/') + relative;
        }

        // Creates missing parent folders and replaces an existing file. With mtime 0 the file
        // keeps the time of writing. A failed QVERIFY leaves this helper only, and the calling
        // test goes on with the failure recorded.
        void makeLocalFile(const QString &relative, const QByteArray &content, qint64 mtime = 0)
        {
            const QString path = localPath(relative);
            QDir().mkpath(QFileInfo(path).path());
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(content);
            f.close();
            if (mtime > 0) {
                // The time is set on a second opening, after the content has been flushed, since a
                // later write would move it again. ReadWrite keeps the content, where WriteOnly
                // alone would truncate it.
                QVERIFY(f.open(QIODevice::ReadWrite));
                QVERIFY(f.setFileTime(QDateTime::fromSecsSinceEpoch(mtime), QFileDevice::FileModificationTime));
            }
        }

        // A journal row for a local file as it is on disk now.
        void recordLocalFile(const QString &relative, const QByteArray &etag = "etag1")
        {
            // Call this after the last write to the file: the row holds the time in whole seconds
            // and the size found now, and does not follow later changes. A path that does not
            // exist is recorded as a file of size 0.
            const QFileInfo info(localPath(relative));
            SyncJournalFileRecord rec;
            rec._path = relative.toUtf8();
            rec._type = info.isDir() ? ItemTypeDirectory : ItemTypeFile;
            rec._modtime = info.lastModified().toSecsSinceEpoch();
            rec._fileSize = info.isDir() ? 0 : info.size();
            rec._etag = etag;
            rec._fileId = "fid-" + relative.toUtf8();
            rec._remotePerm = RemotePermissions::fromServerString(QString());
            QVERIFY(journal->setFileRecord(rec));
        }

        void recordDirectory(const QString &relative)
        {
            // Unlike recordLocalFile() this never looks at the disk, so the folder need not exist.
            // The time is the same fixed one that item() gives.
            SyncJournalFileRecord rec;
            rec._path = relative.toUtf8();
            rec._type = ItemTypeDirectory;
            rec._modtime = 1600000000;
            rec._etag = "dir-etag";
            rec._fileId = "fid-" + relative.toUtf8();
            QVERIFY(journal->setFileRecord(rec));
        }

        // Fills only what these arguments decide; size, etag and the like stay at their defaults
        // for the test to set. For a local file to agree with the item's time, pass 1600000000 as
        // mtime to makeLocalFile().
        static SyncFileItemPtr item(const QString &file, SyncInstructions instruction, SyncFileItem::Direction direction,
            ItemType type = ItemTypeFile)
        {
            SyncFileItemPtr i(new SyncFileItem);
            i->_file = file;
            i->_originalFile = file;
            i->_instruction = instruction;
            i->_direction = direction;
            i->_type = type;
            i->_modtime = 1600000000;
            return i;
        }

        static SyncFileItemPtr renameItem(const QString &from, const QString &to, SyncFileItem::Direction direction,
            ItemType type = ItemTypeFile)
        {
            auto i = item(from, QUARN_INSTRUCTION_RENAME, direction, type);
            // Only the target carries the new name; _file and _originalFile both keep the old
            // path.
            i->_renameTarget = to;
            return i;
        }

        FernwoldPropagator *makePropagator()
        {
            // The new propagator is constructed first, and reset() then deletes the previous one,
            // so a pointer from an earlier call is dangling afterwards.
            propagator.reset(new FernwoldPropagator(account, localDir.path(), QString(), journal.get(), bulkBlackList));
            propagator->setSyncOptions(options);
            propagator->setExcludedFiles(excludes);
            // The propagator is also the context object, so the connection ends with it. The list
            // holds shared pointers, so a test sees the state an item finally reached, in order of
            // completion.
            QObject::connect(propagator.get(), &FernwoldPropagator::itemCompleted, propagator.get(),
                [this](const SyncFileItemPtr &item, ErrorCategory) { completed.append(item); });
            return propagator.get();
        }

        // Runs the items through a new propagator; true when the run
        // reported success. finishedCount counts the finished signals.
        bool run(SyncFileItemVector items, int timeoutMs = 20000)
        {
            completed.clear();
            auto p = makePropagator();
            // The spy is in place before start(), so a finish signalled from within start() is
            // recorded too. wait() reports only signals that arrive while it waits, hence the
            // extra look at the spy below.
            QSignalSpy finished(p, &FernwoldPropagator::finished);
            p->start(std::move(items));
            if (!finished.wait(timeoutMs) && finished.isEmpty())
                return false;
            // The count is taken after settling, so a propagator that reports twice leaves 2 in
            // finishedCount. A run that times out returns earlier and leaves the previous count.
            settle();
            finishedCount = finished.count();
            return finished.first().first().toBool();
        }

        // Runs what the finished run left queued (queued calls, deferred
        // deletes), so that a second report would show.
        static void settle()
        {
            // Deferred deletes are sent explicitly because processEvents() does not reliably
            // deliver them outside a running event loop. A delete may queue a call and a call may
            // queue a delete, so several rounds are made.
            for (int i = 0; i < 3; ++i) {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                QCoreApplication::processEvents();
            }
        }

        void addFault(const QString &ruleText)
        {
            FaultRule rule;
            QString error;
            // A rule that does not parse fails the test with the parser's message and is not
            // added.
            QVERIFY2(FaultRule::parse(ruleText, &rule, &error), qPrintable(error));
            server->addFault(rule);
        }

        // Looks through the server's whole log, which run() does not clear. The method is compared
        // exactly, including its case.
        QVector<LoggedRequest> requestsWithMethod(const QByteArray &method) const
        {
            QVector<LoggedRequest> result;
            for (const auto &r : server->requestLog()) {
                if (r.method == method)
                    result.append(r);
            }
            return result;
        }

        // A renamed item can be found by its old path or its destination. The first match in
        // completion order wins, and a null pointer means that no such item completed.
        SyncFileItemPtr completedItem(const QString &file) const
        {
            for (const auto &i : completed) {
                if (i->_file == file || i->destination() == file)
                    return i;
            }
            return {};
        }

        // Declared first and so destroyed last: the folder is removed only after the journal and
        // the propagator using it are gone.
        QTemporaryDir localDir;
        RequestCounter requests;
        std::unique_ptr<TestServer> server;
        AccountPtr account;
        std::unique_ptr<SyncJournalDb> journal;
        SyncOptions options;
        // The exclude rules the run's local jobs see (none when null).
        ExcludedFiles *excludes = nullptr;
        QSet<QString> bulkBlackList;
        std::unique_ptr<FernwoldPropagator> propagator;
        SyncFileItemVector completed;
        int finishedCount = 0;
    };

// The journal row of a path; a read failure shows as an impossible path.
inline SyncJournalFileRecord recordOf(SyncJournalDb &journal, const QString &path)
{
    SyncJournalFileRecord rec;
    // Only a false return sets the marker; otherwise the record goes back just as the journal left
    // it.
    if (!journal.getFileRecord(path, &rec))
        rec._path = "<read failed>";
    return rec;
}

} // namespace Test
} // namespace VYC
