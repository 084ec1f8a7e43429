#include <QtTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "abstractnetworkjob.h"
#include "httpfrontend.h"
#include "syncenginefixture.h"
#include "testfiles.h"
#include "testservernam.h"

using namespace VYC;
using namespace VYC::Test;

// File transfers against a server that answers wrongly on purpose: it
// redirects them to another server, sends bodies longer or shorter than the
// file, or closes the connection in the middle of a chunked body. No local
// file is lost or replaced by something else, no run waits for the network
// time-out, and once the server behaves the next runs carry everything over.
// Every case runs against the in-process server and over HTTP on 127.0.0.1.
namespace {

const qint64 mtime = 1700000000;

// The sync fixture, reached over HTTP when asked, and a second server on
// another origin that answers every request as if it had done the work.
class HostileSetup
{
public:
    bool start(bool overHttp)
    {
        fx = std::make_unique<SyncFixture>();
        foreign.addUser(QStringLiteral("alice"), QStringLiteral("secret"));
        QString error;
        if (overHttp) {
            front = std::make_unique<HttpFrontEnd>(fx->server.get());
            foreignFront = std::make_unique<HttpFrontEnd>(&foreign);
            if (!front->listen(0, &error) || !foreignFront->listen(0, &error)) {
                qWarning() << error;
                return false;
            }
            fx->account->setUrl(front->url());
            fx->account->setCredentials(new HttpTestCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
            foreignOrigin = foreignFront->url();
        } else {
            foreignOrigin = QUrl(QStringLiteral("https://elsewhere.example"));
            auto *nam = qobject_cast<TestServerNam *>(fx->account->networkAccessManager());
            if (!nam)
                return false;
            nam->addOrigin(foreignOrigin, &foreign);
        }
        return true;
    }

    void setChunkSize(qint64 size)
    {
        SyncOptions options = fx->engine->syncOptions();
        options._initialChunkSize = size;
        options._minChunkSize = size / 2;
        options._maxChunkSize = size;
        fx->engine->setSyncOptions(options);
    }

    // The own server answers requests of `method` on paths matching
    // `pathPattern` with a redirect to the same path on the other origin.
    void redirectElsewhere(const QByteArray &method, const QString &pathPattern, int status)
    {
        FaultRule rule;
        rule.method = method;
        rule.path = QRegularExpression(pathPattern);
        rule.status = status;
        rule.body = "moved";
        rule.headers.append(qMakePair(QByteArrayLiteral("Location"),
            foreignOrigin.toEncoded() + "/remote.php/dav/files/alice/elsewhere.bin"));
        fx->server->addFault(rule);
    }

    // The other server takes every upload and hands out `content` on GET,
    // with the headers of a successful answer.
    void foreignAnswersEverything(const QByteArray &content, const QStringList &bulkPaths = {})
    {
        const HeaderList success { { "ETag", "\"foreign-etag\"" }, { "VY-ETag", "\"foreign-etag\"" },
            { "VY-FileID", "00099999ocforeign" }, { "X-VY-MTime", "accepted" } };
        QJsonObject bulk;
        for (const QString &path : bulkPaths) {
            bulk.insert(path,
                QJsonObject { { QStringLiteral("error"), false }, { QStringLiteral("etag"), QStringLiteral("\"foreign-etag\"") },
                    { QStringLiteral("fileid"), QStringLiteral("00099999ocforeign") } });
        }
        const struct
        {
            const char *method;
            int status;
            QByteArray body;
        } answers[] = {
            { "PUT", 201, "stored" },
            { "MOVE", 201, "stored" },
            { "POST", 200, QJsonDocument(bulk).toJson(QJsonDocument::Compact) },
            { "GET", 200, content },
        };
        for (const auto &a : answers) {
            FaultRule rule;
            rule.method = a.method;
            rule.path = QRegularExpression(QStringLiteral(".*"));
            rule.status = a.status;
            rule.body = a.body;
            rule.headers = success;
            foreign.addFault(rule);
        }
    }

    void addFault(const QString &text)
    {
        FaultRule rule;
        QString error;
        QVERIFY2(FaultRule::parse(text, &rule, &error), qPrintable(error));
        fx->server->addFault(rule);
    }

    // One run; false when it did not end within the wait, which is far
    // shorter than the network time-out.
    bool runEnds(bool *result = nullptr)
    {
        QSignalSpy finished(fx->engine.get(), &SyncEngine::finished);
        fx->engine->startSync();
        if (finished.isEmpty() && !finished.wait(30000))
            return false;
        if (result)
            *result = finished.first().first().toBool();
        return true;
    }

    // One run that ends in failure; `errors` gets the run's error texts,
    // a line each.
    bool runFails(QString *errors)
    {
        QSignalSpy reported(fx->engine.get(), &SyncEngine::syncError);
        bool ok = true;
        if (!runEnds(&ok) || ok)
            return false;
        QStringList texts;
        for (const auto &e : reported)
            texts.append(e.first().toString());
        *errors = texts.join(QLatin1Char('\n'));
        return true;
    }

    // The fault is gone and the user asks for a sync now.
    bool settles()
    {
        fx->server->clearFaults();
        fx->journal->wipeErrorBlacklist();
        return fx->syncUntilStable(6);
    }

    std::unique_ptr<SyncFixture> fx;
    TestServer foreign;
    std::unique_ptr<HttpFrontEnd> front;
    std::unique_ptr<HttpFrontEnd> foreignFront;
    QUrl foreignOrigin;
};

// Limits the size of files this process may write, as a full disk would:
// a write beyond it fails (the signal it would raise is ignored).
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &_previous);
        _previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = _previous;
        limited.rlim_cur = bytes;
        _active = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &_previous);
        std::signal(SIGXFSZ, _previousHandler);
    }
    bool active() const { return _active; }

private:
    struct rlimit _previous;
    void (*_previousHandler)(int) = nullptr;
    bool _active = false;
};

// Writes to files below a folder that take bytes only up to a count and
// then fail with the given errno, as a full disk or a used-up disk quota
// does: the write that reaches the end takes what fits and ends short.
struct FullDisk
{
    static std::atomic<int> error;
    static std::atomic<qint64> room;
    static char folder[4096];

    static bool matches(int fd)
    {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char target[4096];
        const int saved = errno;
        const ssize_t n = readlink(link, target, sizeof target - 1);
        errno = saved;
        if (n <= 0)
            return false;
        target[n] = 0;
        return std::strncmp(target, folder, std::strlen(folder)) == 0;
    }
};
std::atomic<int> FullDisk::error { 0 };
std::atomic<qint64> FullDisk::room { 0 };
char FullDisk::folder[4096] = {};

class DiskFullBelow
{
public:
    DiskFullBelow(const QString &folder, int error, qint64 room)
    {
        const QByteArray path = QFile::encodeName(QFileInfo(folder).canonicalFilePath() + QLatin1Char('/'));
        qstrncpy(FullDisk::folder, path.constData(), sizeof FullDisk::folder);
        FullDisk::room = room;
        FullDisk::error = error;
    }
    ~DiskFullBelow() { FullDisk::error = 0; }
};

// A row of the case name on one transport, its first column filled in.
QTestData &transportRow(const QString &name, bool overHttp)
{
    return QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(name,
               overHttp ? QStringLiteral("over HTTP") : QStringLiteral("in-process"))))
        << overHttp;
}

void addTransportRows(const char *name)
{
    for (bool overHttp : { false, true })
        transportRow(QLatin1String(name), overHttp);
}

} // namespace

// Every write of this process passes here; only those to the folder of a
// DiskFullBelow meet the full disk.
extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void *data, size_t count)
{
    const int error = FullDisk::error;
    if (error != 0 && fd > 2 && FullDisk::matches(fd)) {
        const qint64 room = FullDisk::room;
        if (room <= 0) {
            errno = error;
            return -1;
        }
        count = size_t(qMin<qint64>(qint64(count), room));
        const auto written = ssize_t(syscall(SYS_write, fd, data, count));
        if (written > 0)
            FullDisk::room -= written;
        return written;
    }
    return ssize_t(syscall(SYS_write, fd, data, count));
}

class TestHostileTransfers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        // The time-out a cut transfer must not wait for.
        AbstractNetworkJob::httpTimeout = 300;
    }

    void uploadRedirectedElsewhereIsNotSent_data()
    {
        QTest::addColumn<bool>("overHttp");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("chunkSize");

        struct Kind
        {
            const char *name;
            const char *method;
            const char *path;
            int status;
            int size;
            int chunkSize;
        };
        const Kind kinds[] = {
            { "single PUT, 302", "PUT", "^/remote.php/dav/files/alice/up.bin$", 302, 1500 * 1000, 2000 * 1000 },
            { "single PUT, 307", "PUT", "^/remote.php/dav/files/alice/up.bin$", 307, 1500 * 1000, 2000 * 1000 },
            // Over HTTP a PUT this large goes on a connection of its own.
            { "large single PUT, 307", "PUT", "^/remote.php/dav/files/alice/up.bin$", 307, 5 * 1024 * 1024, 8 * 1000 * 1000 },
            { "chunk PUT, 307", "PUT", "^/remote.php/dav/uploads/", 307, 3500 * 1000, 2000 * 1000 },
            { "large chunk PUT, 307", "PUT", "^/remote.php/dav/uploads/", 307, 9 * 1000 * 1000, 4500 * 1000 },
            { "assembling MOVE, 302", "MOVE", "^/remote.php/dav/uploads/", 302, 3500 * 1000, 2000 * 1000 },
            { "bulk POST, 307", "POST", "^/remote.php/dav/bulk", 307, 100, 2000 * 1000 },
        };
        for (const auto &k : kinds) {
            for (bool overHttp : { false, true }) {
                transportRow(QLatin1String(k.name), overHttp)
                    << QByteArray(k.method) << QString::fromLatin1(k.path) << k.status << k.size << k.chunkSize;
            }
        }
    }

    // Before, the file went to the other server, its "201" counted as done,
    // and the next run deleted the local file that the own server never
    // had: the file was lost on both sides.
    void uploadRedirectedElsewhereIsNotSent()
    {
        QFETCH(bool, overHttp);
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(int, size);
        QFETCH(int, chunkSize);

        HostileSetup s;
        QVERIFY(s.start(overHttp));
        s.setChunkSize(chunkSize);
        QVERIFY(s.fx->syncUntilStable());

        const QByteArray content = TestFiles::pseudoRandom(size, 17);
        writeFile(s.fx->local(QStringLiteral("up.bin")), content, mtime);
        s.redirectElsewhere(method, path, status);
        s.foreignAnswersEverything(QByteArray(), { QStringLiteral("/up.bin"), QStringLiteral("up.bin") });

        // Two runs while the server redirects: the second would delete a
        // file that the first took for uploaded. (A file refused in a bulk
        // upload goes up on its own in the next run, which may succeed.)
        for (int run = 0; run < 2; ++run) {
            bool ok = true;
            QVERIFY(s.runEnds(&ok));
            if (run == 0)
                QVERIFY(!ok);
            QCOMPARE(readFile(s.fx->local(QStringLiteral("up.bin"))), content);
            // Recorded as synced only once the own server holds the file.
            SyncJournalFileRecord record;
            QVERIFY(s.fx->journal->getFileRecord(QStringLiteral("up.bin"), &record));
            if (record.isValid())
                QCOMPARE(s.fx->remote().readFile(QStringLiteral("up.bin")), content);
            else
                QVERIFY(!s.fx->remote().find(QStringLiteral("up.bin")));
        }
        // Nothing of the file, and no request at all, reached the other server.
        QCOMPARE(s.foreign.requestLog().size(), 0);

        QVERIFY(s.settles());
        QCOMPARE(s.fx->remote().readFile(QStringLiteral("up.bin")), content);
        QCOMPARE(readFile(s.fx->local(QStringLiteral("up.bin"))), content);
    }

    void writeRedirectedOnTheSameServerIsNotFollowed_data()
    {
        QTest::addColumn<bool>("overHttp");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path"); // of the redirected request
        QTest::addColumn<int>("change"); // what the user did locally
        const struct
        {
            const char *name;
            const char *method;
            const char *path;
            int change;
        } kinds[] = {
            { "PUT of a new file", "PUT", "^/remote.php/dav/files/alice/up.bin$", 0 },
            { "bulk POST", "POST", "^/remote.php/dav/bulk", 1 },
            { "MKCOL", "MKCOL", "^/remote.php/dav/files/alice/newdir/?$", 2 },
            { "DELETE", "DELETE", "^/remote.php/dav/files/alice/gone.bin$", 3 },
            { "MOVE", "MOVE", "^/remote.php/dav/files/alice/a.bin$", 4 },
        };
        for (const auto &k : kinds) {
            for (bool overHttp : { false, true })
                transportRow(QLatin1String(k.name), overHttp) << QByteArray(k.method) << QString::fromLatin1(k.path) << k.change;
        }
    }

    // Before, a 307 for the PUT of up.bin to up-elsewhere.bin was followed
    // and recorded as the upload of up.bin, and the next run renamed the
    // user's file. A change the server redirects fails and is made again
    // under its own name later; the redirect's target is never touched.
    void writeRedirectedOnTheSameServerIsNotFollowed()
    {
        QFETCH(bool, overHttp);
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(int, change);

        HostileSetup s;
        QVERIFY(s.start(overHttp));
        s.setChunkSize(2000 * 1000);
        const QByteArray target = TestFiles::pseudoRandom(500, 31);
        QVERIFY(s.fx->remote().putFile(QStringLiteral("up-elsewhere.bin"), target, mtime));
        QVERIFY(s.fx->remote().putFile(QStringLiteral("gone.bin"), "gone", mtime));
        QVERIFY(s.fx->remote().putFile(QStringLiteral("a.bin"), "moved", mtime));
        QVERIFY(s.fx->syncUntilStable());

        switch (change) {
        case 0:
            writeFile(s.fx->local(QStringLiteral("up.bin")), TestFiles::pseudoRandom(1500 * 1000, 32), mtime);
            break;
        case 1:
            writeFile(s.fx->local(QStringLiteral("small.txt")), "small", mtime);
            break;
        case 2:
            QVERIFY(QDir(s.fx->localPath).mkdir(QStringLiteral("newdir")));
            break;
        case 3:
            QVERIFY(QFile::remove(s.fx->local(QStringLiteral("gone.bin"))));
            break;
        case 4:
            QVERIFY(QFile::rename(s.fx->local(QStringLiteral("a.bin")), s.fx->local(QStringLiteral("b.bin"))));
            break;
        }
        FaultRule rule;
        rule.method = method;
        rule.path = QRegularExpression(path);
        rule.status = 307;
        rule.headers.append(qMakePair(QByteArrayLiteral("Location"),
            s.fx->account->url().toEncoded() + "/remote.php/dav/files/alice/up-elsewhere.bin"));
        s.fx->server->addFault(rule);

        const int mark = s.fx->server->requestLog().size();
        bool ok = true;
        QVERIFY(s.runEnds(&ok));
        QVERIFY(!ok);
        for (int i = mark; i < s.fx->server->requestLog().size(); ++i) {
            const auto &r = s.fx->server->requestLog().at(i);
            QVERIFY2(!r.path.endsWith(QLatin1String("/up-elsewhere.bin")) || r.method == "PROPFIND" || r.method == "GET",
                qPrintable(QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path));
        }
        QCOMPARE(s.fx->remote().readFile(QStringLiteral("up-elsewhere.bin")), target);

        // Once the server behaves, the change is made under its own name.
        QVERIFY(s.settles());
        QCOMPARE(serverTree(s.fx->remote()), localTree(s.fx->localPath));
        QCOMPARE(s.fx->remote().readFile(QStringLiteral("up-elsewhere.bin")), target);
    }

    void propfindRedirectLoopIsNamed_data()
    {
        QTest::addColumn<bool>("overHttp");
        QTest::addColumn<QString>("next"); // where the folder's listing is sent on
        for (bool overHttp : { false, true }) {
            transportRow(QStringLiteral("to itself"), overHttp) << QStringLiteral("A/");
            transportRow(QStringLiteral("between two names"), overHttp) << QStringLiteral("B/");
        }
    }

    // A listing that redirects for ever is reported as a redirect loop, not
    // as a reply in the wrong format.
    void propfindRedirectLoopIsNamed()
    {
        QFETCH(bool, overHttp);
        QFETCH(QString, next);
        HostileSetup s;
        QVERIFY(s.start(overHttp));
        QVERIFY(s.fx->remote().mkpath(QStringLiteral("A")));
        QVERIFY(s.fx->syncUntilStable());
        QVERIFY(s.fx->remote().putFile(QStringLiteral("A/new.txt"), "new", mtime));
        s.addFault(QStringLiteral("PROPFIND ^/remote.php/dav/files/alice/A/?$ status=302 header=Location:/remote.php/dav/files/alice/") + next);
        s.addFault(QStringLiteral("PROPFIND ^/remote.php/dav/files/alice/B/?$ status=302 header=Location:/remote.php/dav/files/alice/A/"));

        QString all;
        QVERIFY(s.runFails(&all));
        QVERIFY2(all.contains(QLatin1String("loop")) && !all.contains(QLatin1String("not XML formatted")), qPrintable(all));
    }

    // A listing that trickles in for longer than a listing may take ends
    // the run with the reason, not as if the user had cancelled it.
    void listingPastItsDeadlineIsNamed()
    {
        HostileSetup s;
        QVERIFY(s.start(true));
        QVERIFY(s.fx->remote().mkpath(QStringLiteral("A")));
        QVERIFY(s.fx->syncUntilStable());
        QVERIFY(s.fx->remote().putFile(QStringLiteral("A/new.txt"), "new", mtime));
        s.addFault(QStringLiteral("PROPFIND ^/remote.php/dav/files/alice/A/?$ pad=1000000 trickle=100 times=1"));
        const int savedTimeout = AbstractNetworkJob::httpTimeout;
        AbstractNetworkJob::httpTimeout = 2;
        auto restore = qScopeGuard([savedTimeout] { AbstractNetworkJob::httpTimeout = savedTimeout; });

        QString all;
        QVERIFY(s.runFails(&all));
        QVERIFY2(all.contains(QLatin1String("Connection timed out")) && !all.contains(QLatin1String("canceled")), qPrintable(all));
    }

    void uploadWithoutEtagIsNotRecorded_data()
    {
        QTest::addColumn<bool>("overHttp");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("size");
        const struct
        {
            const char *name;
            const char *method;
            const char *path;
            const char *body;
            int size;
        } kinds[] = {
            { "single PUT", "PUT", "^/remote.php/dav/files/alice/up.bin$", "", 1500 * 1000 },
            { "bulk POST", "POST", "^/remote.php/dav/bulk", R"({"/up.bin":{"error":false,"message":""}})", 100 },
        };
        for (const auto &k : kinds) {
            for (bool overHttp : { false, true }) {
                transportRow(QLatin1String(k.name), overHttp)
                    << QByteArray(k.method) << QString::fromLatin1(k.path) << QByteArray(k.body) << k.size;
            }
        }
    }

    // A success answer without the new etag does not say that the server
    // stored the file. Before, a bulk upload recorded the file as synced,
    // and the next run deleted it here since the server did not have it.
    void uploadWithoutEtagIsNotRecorded()
    {
        QFETCH(bool, overHttp);
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(int, size);

        HostileSetup s;
        QVERIFY(s.start(overHttp));
        s.setChunkSize(2000 * 1000);
        QVERIFY(s.fx->syncUntilStable());
        const QByteArray content = TestFiles::pseudoRandom(size, 23);
        writeFile(s.fx->local(QStringLiteral("up.bin")), content, mtime);

        // The server answers success, stores nothing and gives no etag.
        FaultRule rule;
        rule.method = method;
        rule.path = QRegularExpression(path);
        rule.status = 200;
        rule.body = body.isEmpty() ? QByteArray("stored") : body;
        s.fx->server->addFault(rule);

        for (int run = 0; run < 2; ++run) {
            bool ok = true;
            QVERIFY(s.runEnds(&ok));
            if (run == 0)
                QVERIFY(!ok);
            QCOMPARE(readFile(s.fx->local(QStringLiteral("up.bin"))), content);
            SyncJournalFileRecord record;
            QVERIFY(s.fx->journal->getFileRecord(QStringLiteral("up.bin"), &record));
            if (record.isValid())
                QCOMPARE(s.fx->remote().readFile(QStringLiteral("up.bin")), content);
        }

        QVERIFY(s.settles());
        QCOMPARE(s.fx->remote().readFile(QStringLiteral("up.bin")), content);
    }

    void downloadRedirectedElsewhereIsNotStored_data()
    {
        QTest::addColumn<bool>("overHttp");
        QTest::addColumn<int>("status");
        for (int status : { 302, 307 }) {
            for (bool overHttp : { false, true }) {
                transportRow(QString::number(status), overHttp) << status;
            }
        }
    }

    // Before, the other server's body took the file's place, and the run
    // recorded it as the server's new version.
    void downloadRedirectedElsewhereIsNotStored()
    {
        QFETCH(bool, overHttp);
        QFETCH(int, status);

        HostileSetup s;
        QVERIFY(s.start(overHttp));
        const QByteArray v1 = TestFiles::pseudoRandom(3000, 1);
        const QByteArray v2 = TestFiles::pseudoRandom(3000, 2);
        const QByteArray forged = TestFiles::pseudoRandom(3000, 3); // as long as the file
        QVERIFY(s.fx->remote().putFile(QStringLiteral("down.bin"), v1, mtime));
        QVERIFY(s.fx->remote().putFile(QStringLiteral("new.bin"), v2, mtime));
        QVERIFY(s.fx->syncUntilStable());
        QVERIFY(QFile::remove(s.fx->local(QStringLiteral("new.bin"))));
        QVERIFY(s.fx->remote().putFile(QStringLiteral("down.bin"), v2, mtime + 10));
        QVERIFY(s.fx->remote().putFile(QStringLiteral("new.bin"), v1, mtime + 10));

        s.redirectElsewhere("GET", QStringLiteral("^/remote.php/dav/files/alice/"), status);
        s.foreignAnswersEverything(forged);

        bool ok = true;
        QVERIFY(s.runEnds(&ok));
        QVERIFY(!ok);
        QCOMPARE(readFile(s.fx->local(QStringLiteral("down.bin"))), v1);
        QVERIFY(!QFileInfo::exists(s.fx->local(QStringLiteral("new.bin"))));
        QCOMPARE(s.foreign.requestLog().size(), 0);

        QVERIFY(s.settles());
        QCOMPARE(readFile(s.fx->local(QStringLiteral("down.bin"))), v2);
        QCOMPARE(readFile(s.fx->local(QStringLiteral("new.bin"))), v1);
    }

    void directDownloadUrlElsewhereIsUsed_data()
    {
        QTest::addColumn<bool>("overHttp");
        addTransportRows("direct download");
    }

    // The one exception: a download URL that the server itself names in
    // the listing may lie on another origin.
    void directDownloadUrlElsewhereIsUsed()
    {
        QFETCH(bool, overHttp);

        HostileSetup s;
        QVERIFY(s.start(overHttp));
        const QByteArray content = TestFiles::pseudoRandom(3000, 4);
        DavNode *node = s.fx->remote().putFile(QStringLiteral("direct.bin"), content, mtime);
        QVERIFY(node);
        node->downloadUrl = s.foreignOrigin.toString() + QStringLiteral("/direct/direct.bin");
        s.foreignAnswersEverything(content);

        QVERIFY(s.fx->syncUntilStable());
        QCOMPARE(readFile(s.fx->local(QStringLiteral("direct.bin"))), content);
        const auto log = s.foreign.requestLog();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log.first().path, QStringLiteral("/direct/direct.bin"));
    }

    void downloadOfWrongLengthIsNotStored_data()
    {
        QTest::addColumn<bool>("overHttp");
        QTest::addColumn<QString>("fault");
        const struct
        {
            const char *name;
            const char *fault;
        } kinds[] = {
            { "closed early without Content-Length", "nolength drop=1000" },
            { "honest short Content-Length", "truncate=1000" },
            { "longer body", "pad=10" },
            { "longer body without Content-Length", "nolength pad=10" },
            { "longer chunked body", "chunked pad=10" },
        };
        for (const auto &k : kinds) {
            for (bool overHttp : { false, true }) {
                transportRow(QLatin1String(k.name), overHttp) << QString::fromLatin1(k.fault);
            }
        }
    }

    // No checksum is sent, so only the size the listing gave can tell. Before,
    // such a body was stored as the new version and never repaired.
    void downloadOfWrongLengthIsNotStored()
    {
        QFETCH(bool, overHttp);
        QFETCH(QString, fault);

        HostileSetup s;
        QVERIFY(s.start(overHttp));
        const QByteArray v1 = TestFiles::pseudoRandom(2500, 5);
        const QByteArray v2 = TestFiles::pseudoRandom(3000, 6);
        QVERIFY(s.fx->remote().putFile(QStringLiteral("file.bin"), v1, mtime));
        QVERIFY(s.fx->syncUntilStable());
        QVERIFY(s.fx->remote().putFile(QStringLiteral("file.bin"), v2, mtime + 10));
        QVERIFY(s.fx->remote().find(QStringLiteral("file.bin"))->checksums.isEmpty());

        s.addFault(QStringLiteral("GET ^/remote.php/dav/files/alice/file.bin$ ") + fault);
        for (int run = 0; run < 2; ++run) {
            bool ok = true;
            QVERIFY(s.runEnds(&ok));
            QVERIFY(!ok);
            QCOMPARE(readFile(s.fx->local(QStringLiteral("file.bin"))), v1);
            // Soft: tried again by the next run, without waiting.
            QVERIFY(s.fx->engine->isAnotherSyncNeeded() != SyncEngine::NoFollowUp);
        }

        s.fx->server->clearFaults();
        QVERIFY(s.fx->syncUntilStable());
        QCOMPARE(readFile(s.fx->local(QStringLiteral("file.bin"))), v2);
    }

    void downloadFarLargerThanListedStopsEarly_data()
    {
        QTest::addColumn<bool>("overHttp");
        QTest::addColumn<QString>("fault");
        const struct
        {
            const char *name;
            const char *fault;
        } kinds[] = {
            { "announced 1 GiB", "pad=1073741824" },
            { "1 GiB without length", "nolength pad=1073741824" },
            { "1 GiB in chunks", "chunked pad=1073741824" },
        };
        for (const auto &k : kinds) {
            for (bool overHttp : { false, true }) {
                transportRow(QLatin1String(k.name), overHttp) << QString::fromLatin1(k.fault);
            }
        }
    }

    // The server lists 1000 bytes and keeps sending. Before, the client
    // wrote until the disk was full and left the hidden temporary file,
    // which then stopped every later run for want of space.
    void downloadFarLargerThanListedStopsEarly()
    {
        QFETCH(bool, overHttp);
        QFETCH(QString, fault);

        HostileSetup s;
        QVERIFY(s.start(overHttp));
        const QByteArray v1 = TestFiles::pseudoRandom(800, 9);
        const QByteArray v2 = TestFiles::pseudoRandom(1000, 10);
        QVERIFY(s.fx->remote().putFile(QStringLiteral("file.bin"), v1, mtime));
        QVERIFY(s.fx->syncUntilStable());
        QVERIFY(s.fx->remote().putFile(QStringLiteral("file.bin"), v2, mtime + 10));

        s.addFault(QStringLiteral("GET ^/remote.php/dav/files/alice/file.bin$ ") + fault);
        QString itemError;
        connect(s.fx->engine.get(), &SyncEngine::itemCompleted, this, [&itemError](const SyncFileItemPtr &item, ErrorCategory) {
            if (item->_file == QLatin1String("file.bin"))
                itemError = item->_errorString;
        });
        bool ok = true;
        {
            // A client reading on would meet this limit long before the
            // body ends, and fail writing instead of refusing the body.
            FileSizeLimit disk(16 * 1024 * 1024);
            QVERIFY(disk.active());
            QVERIFY2(s.runEnds(&ok), "the run read on");
        }
        QVERIFY(!ok);
        QVERIFY2(itemError.startsWith(QLatin1String("The server sent more")) || itemError.startsWith(QLatin1String("The server announced")),
            qPrintable(itemError));
        // Neither the body nor its temporary file is kept.
        QCOMPARE(localTree(s.fx->localPath), (TreeContents { { QStringLiteral("file.bin"), v1 } }));
        QVERIFY(!s.fx->journal->getDownloadInfo(QStringLiteral("file.bin"))._valid);
        QVERIFY(s.fx->engine->isAnotherSyncNeeded() != SyncEngine::NoFollowUp);

        QVERIFY(s.settles());
        QCOMPARE(readFile(s.fx->local(QStringLiteral("file.bin"))), v2);
    }

    // A file system that refuses the bytes (here: the file-size limit of the
    // process, as a full disk would) leaves no temporary file behind, so the
    // next run has the room again.
    void localWriteErrorLeavesNoTemporaryFile()
    {
        HostileSetup s;
        QVERIFY(s.start(false));
        const QByteArray content = TestFiles::pseudoRandom(3 * 1024 * 1024, 11);
        QVERIFY(s.fx->remote().putFile(QStringLiteral("big.bin"), content, mtime));

        bool ok = true;
        {
            FileSizeLimit disk(1024 * 1024);
            QVERIFY(disk.active());
            QVERIFY(s.runEnds(&ok));
        }
        QVERIFY(!ok);
        QCOMPARE(localTree(s.fx->localPath), TreeContents());

        QVERIFY(s.settles());
        QCOMPARE(readFile(s.fx->local(QStringLiteral("big.bin"))), content);
    }

    void localWriteErrorNamesItsCause_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("text");
        const QString full = QStringLiteral("The local disk is full: free some space to download this file");
        QTest::newRow("disk full") << QStringLiteral("ENOSPC") << full;
        QTest::newRow("disk quota used up") << QStringLiteral("EDQUOT") << full;
        QTest::newRow("file size limit") << QStringLiteral("EFBIG") << QString::fromLocal8Bit(std::strerror(EFBIG));
    }

    // A write the disk takes only in part gives no error text of its own;
    // the file's error names the cause instead of "Unknown error", and the
    // partial file is gone all the same.
    void localWriteErrorNamesItsCause()
    {
        QFETCH(QString, fault);
        QFETCH(QString, text);

        HostileSetup s;
        QVERIFY(s.start(false));
        const QByteArray content = TestFiles::pseudoRandom(3 * 1024 * 1024, 12);
        QVERIFY(s.fx->remote().putFile(QStringLiteral("big.bin"), content, mtime));
        QString itemError;
        connect(s.fx->engine.get(), &SyncEngine::itemCompleted, this, [&itemError](const SyncFileItemPtr &item, ErrorCategory) {
            if (item->_file == QLatin1String("big.bin"))
                itemError = item->_errorString;
        });

        bool ok = true;
        const qint64 room = 1024 * 1024 + 100;
        if (fault == QLatin1String("EFBIG")) {
            FileSizeLimit disk(room);
            QVERIFY(disk.active());
            QVERIFY(s.runEnds(&ok));
        } else {
            DiskFullBelow disk(s.fx->localPath, fault == QLatin1String("ENOSPC") ? ENOSPC : EDQUOT, room);
            QVERIFY(s.runEnds(&ok));
        }
        QVERIFY(!ok);
        QCOMPARE(itemError, text);
        QCOMPARE(localTree(s.fx->localPath), TreeContents());

        QVERIFY(s.settles());
        QCOMPARE(readFile(s.fx->local(QStringLiteral("big.bin"))), content);
    }

    void chunkedDownloadCutEndsAtOnce_data()
    {
        QTest::addColumn<bool>("overHttp");
        QTest::addColumn<QString>("fault");
        const struct
        {
            const char *name;
            const char *fault;
        } kinds[] = {
            { "chunked, cut after 1 byte", "chunked drop=1" },
            { "chunked, cut after 16384 bytes", "chunked drop=16384" },
            { "chunked, cut after 70000 bytes", "chunked drop=70000" },
            { "chunked, cut after 150000 bytes", "chunked drop=150000" },
            { "with length, cut after 70000 bytes", "drop=70000" },
        };
        for (const auto &k : kinds) {
            for (bool overHttp : { false, true }) {
                transportRow(QLatin1String(k.name), overHttp) << QString::fromLatin1(k.fault);
            }
        }
    }

    // A connection that is gone ends the download at once, without waiting
    // for the network time-out (minutes).
    void chunkedDownloadCutEndsAtOnce()
    {
        QFETCH(bool, overHttp);
        QFETCH(QString, fault);

        HostileSetup s;
        QVERIFY(s.start(overHttp));
        const QByteArray v1 = TestFiles::pseudoRandom(100000, 7);
        const QByteArray v2 = TestFiles::pseudoRandom(200000, 8);
        QVERIFY(s.fx->remote().putFile(QStringLiteral("file.bin"), v1, mtime));
        QVERIFY(s.fx->syncUntilStable());
        QVERIFY(s.fx->remote().putFile(QStringLiteral("file.bin"), v2, mtime + 10));

        s.addFault(QStringLiteral("GET ^/remote.php/dav/files/alice/file.bin$ ") + fault);
        bool ok = true;
        QVERIFY2(s.runEnds(&ok), "the run waited for the network time-out");
        QVERIFY(!ok);
        QCOMPARE(readFile(s.fx->local(QStringLiteral("file.bin"))), v1);

        QVERIFY(s.settles());
        QCOMPARE(readFile(s.fx->local(QStringLiteral("file.bin"))), v2);
    }
};

QTEST_GUILESS_MAIN(TestHostileTransfers)
#include "testhostiletransfers.moc"
