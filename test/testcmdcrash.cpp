#include <QtTest>

#include <QProcess>

#include <csignal>
#include <functional>
#include <random>

#include "davtree.h"
#include "httpfrontend.h"
#include "syncmodel.h"
#include "testserver.h"

using namespace VYC;
using namespace VYC::Test;

// The console program killed at random points of its runs (SIGKILL, so
// nothing is cleaned up): running it again must converge, and nothing
// either side held or wrote may be lost.
namespace {

const QString user = QStringLiteral("alice");
const QString password = QStringLiteral("secret");

// The local tree without the program's journal, which lives in the folder.
TreeContents syncedFiles(const QString &root)
{
    TreeContents tree = localTree(root);
    for (auto it = tree.begin(); it != tree.end();) {
        if (it.key().startsWith(QLatin1String(".sync_")))
            it = tree.erase(it);
        else
            ++it;
    }
    return tree;
}

void writeTree(const QString &root, const TreeContents &files, qint64 mtime)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        writeFile(root + it.key(), it.value(), mtime);
}

// A local folder and the test server over HTTP with the test user.
struct ServerAndFolder
{
    QTemporaryDir dir;
    const QString local = dir.path() + QStringLiteral("/sync/");
    TestServer server;
    HttpFrontEnd front { &server };

    bool start(QString *error)
    {
        if (!QDir().mkpath(local)) {
            *error = QStringLiteral("cannot create ") + local;
            return false;
        }
        server.addUser(user, password);
        return front.listen(0, error);
    }
    DavTree &remote() { return *server.files(user); }
};

} // namespace

class TestCmdCrash : public QObject
{
    Q_OBJECT

    QString _program;

    // One run of the program; killed once the server handled `killAfter`
    // requests (0: never). Returns whether it ended by itself with success.
    bool run(TestServer &server, const QUrl &url, const QString &local, int killAfter)
    {
        int handled = 0;
        return run(server, url, local, [&](const LoggedRequest &) { return killAfter > 0 && ++handled == killAfter; });
    }

    // One run of the program, killed as soon as the server handled a
    // request for which killWhen is true. The server answers after the
    // signal, so the program never sees that answer.
    bool run(TestServer &server, const QUrl &url, const QString &local, const std::function<bool(const LoggedRequest &)> &killWhen)
    {
        QProcess proc;
        proc.setStandardOutputFile(QProcess::nullDevice());
        proc.setStandardErrorFile(QProcess::nullDevice());
        bool killed = false;
        connect(&server, &TestServer::requestHandled, &proc, [&](const LoggedRequest &request) {
            if (!killed && killWhen(request)) {
                killed = true;
                ::kill(pid_t(proc.processId()), SIGKILL);
            }
        });
        proc.start(_program, { QStringLiteral("--non-interactive"), QStringLiteral("-u"), user, QStringLiteral("-p"), password, local,
                                 url.toString() });
        if (!proc.waitForStarted(10000))
            return false;
        QSignalSpy done(&proc, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
        if (!done.wait(120000) && done.isEmpty()) {
            proc.kill();
            proc.waitForFinished();
            return false;
        }
        return proc.exitStatus() == QProcess::NormalExit && proc.exitCode() == 0;
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<QProcess::ExitStatus>("QProcess::ExitStatus");
        _program = qEnvironmentVariable("BRENNOVACMD");
        QVERIFY2(QFileInfo(_program).isExecutable(), "BRENNOVACMD must name the console program");
    }

    void killedRunsConvergeWithoutLoss_data()
    {
        QTest::addColumn<quint32>("seed");
        for (quint32 seed : { 1u, 2u, 3u, 4u, 5u, 6u })
            QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
    }

    void killedRunsConvergeWithoutLoss()
    {
        QFETCH(quint32, seed);
        std::mt19937 rng(seed);

        ServerAndFolder fixture;
        QString error;
        QVERIFY2(fixture.start(&error), qPrintable(error));
        const QString &local = fixture.local;
        TestServer &server = fixture.server;
        const HttpFrontEnd &front = fixture.front;
        DavTree &remote = fixture.remote();

        // A synced start, then changes on both sides.
        const qint64 t0 = 1700000000;
        QVERIFY(remote.putFile(QStringLiteral("keep.txt"), "kept", t0));
        QVERIFY(remote.putFile(QStringLiteral("edit/server.txt"), "server v1", t0));
        writeTree(local, { { QStringLiteral("edit/local.txt"), "local v1" } }, t0);
        QVERIFY(run(server, front.url(), local, 0));

        TreeContents written;
        for (int i = 0; i < 6; ++i) {
            const QByteArray down = "server file " + QByteArray::number(i) + QByteArray(int(rng() % 3000), 's');
            const QByteArray up = "local file " + QByteArray::number(i) + QByteArray(int(rng() % 3000), 'l');
            QVERIFY(remote.putFile(QStringLiteral("down/f%1.txt").arg(i), down, t0 + 10));
            writeFile(local + QStringLiteral("up/g%1.txt").arg(i), up, t0 + 10);
            written.insert(QStringLiteral("down/f%1.txt").arg(i), down);
            written.insert(QStringLiteral("up/g%1.txt").arg(i), up);
        }
        QVERIFY(remote.putFile(QStringLiteral("edit/server.txt"), "server v2", t0 + 20));
        // Saved as a user saves, with the times of its write: a time set
        // afterwards would make it a copy put back, kept beside the server's.
        writeFile(local + QStringLiteral("edit/local.txt"), "local v2");
        written.insert(QStringLiteral("edit/server.txt"), "server v2");
        written.insert(QStringLiteral("edit/local.txt"), "local v2");
        written.insert(QStringLiteral("keep.txt"), "kept");

        // Killed runs at random points, then runs to the end.
        QStringList kills;
        int killed = 0;
        for (int k = 0; k < 3; ++k) {
            const int after = 1 + int(rng() % 10);
            kills.append(QString::number(after));
            if (!run(server, front.url(), local, after))
                ++killed;
        }
        // The runs are long enough that the first kill always lands.
        QVERIFY(killed > 0);
        bool ok = false;
        for (int i = 0; i < 4 && !ok; ++i)
            ok = run(server, front.url(), local, 0);
        QVERIFY2(ok, qPrintable(QStringLiteral("no successful run after kills at ") + kills.join(QStringLiteral(", "))));

        const TreeContents localAll = syncedFiles(local);
        const TreeContents serverAll = serverTree(remote);
        const TreeContents l = withoutConflictCopies(localAll, serverAll);
        const TreeContents s = withoutConflictCopies(serverAll, localAll);
        if (l != s)
            report(QStringLiteral("kills at %1\nlocal tree:\n%2\nserver tree:\n%3")
                       .arg(kills.join(QStringLiteral(", ")), describeTree(l), describeTree(s)));
        QCOMPARE(l, s);
        for (auto it = written.cbegin(); it != written.cend(); ++it)
            QCOMPARE(l.value(it.key(), "<missing>"), it.value());
        // Nothing was edited on both sides, so no conflict copy may appear.
        QCOMPARE(syncedFiles(local).size(), l.size());
    }

    // Many small downloads, killed after the server answered a given number
    // of them: at that moment some files are in place with their records not
    // yet committed, some temporary files are named in the journal, and
    // requests are in flight. The next run must end the download with each
    // file exactly once, no conflict copy, no temporary file left behind and
    // nothing sent back to the server.
    void killedDuringManySmallDownloadsLosesNothing_data()
    {
        QTest::addColumn<QList<int>>("killAfter"); // files answered before each kill
        QTest::newRow("first answer") << QList<int> { 1 };
        QTest::newRow("early") << QList<int> { 17 };
        QTest::newRow("middle") << QList<int> { 90 };
        QTest::newRow("last answer") << QList<int> { 200 };
        QTest::newRow("twice") << QList<int> { 40, 70 };
    }

    void killedDuringManySmallDownloadsLosesNothing()
    {
        QFETCH(QList<int>, killAfter);

        ServerAndFolder fixture;
        QString error;
        QVERIFY2(fixture.start(&error), qPrintable(error));
        const QString &local = fixture.local;
        TestServer &server = fixture.server;
        const HttpFrontEnd &front = fixture.front;
        DavTree &remote = fixture.remote();

        const qint64 t0 = 1700000000;
        TreeContents expected;
        for (int i = 0; i < 200; ++i) {
            const QString name = QStringLiteral("many/f%1.bin").arg(i, 3, 10, QLatin1Char('0'));
            const QByteArray content = "file " + QByteArray::number(i) + QByteArray(4096 - 9, char('a' + i % 26));
            QVERIFY(remote.putFile(name, content, t0));
            expected.insert(name, content);
        }
        expected.insert(QStringLiteral("many/"), QByteArray());

        const auto isFileGet = [](const LoggedRequest &r) {
            return r.method == "GET" && r.path.contains(QLatin1String("/many/f"));
        };
        for (int after : killAfter) {
            int answered = 0;
            const bool ended = run(server, front.url(), local, [&](const LoggedRequest &r) { return isFileGet(r) && ++answered == after; });
            // The last answer may come after the program finished on its own.
            QVERIFY(!ended || after == 200);
        }

        int changes = 0;
        connect(&server, &TestServer::requestHandled, this, [&changes](const LoggedRequest &r) {
            if (r.method != "GET" && r.method != "PROPFIND")
                ++changes;
        });
        QVERIFY(run(server, front.url(), local, 0));
        QCOMPARE(changes, 0);

        const TreeContents l = syncedFiles(local);
        const TreeContents s = serverTree(remote);
        if (l != expected || s != expected)
            report(QStringLiteral("local tree:\n%1\nserver tree:\n%2").arg(describeTree(l), describeTree(s)));
        QCOMPARE(l, expected);
        QCOMPARE(s, expected);
    }

    // Killed after the server stored an upload and before the journal
    // recorded it; the user then deletes, renames or edits the file. The
    // next run must know the server's file for the one it sent itself.
    void ownUploadIsRecognisedAfterAKill_data()
    {
        QTest::addColumn<bool>("known"); // synced before, and edited here
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("then");
        for (bool known : { false, true }) {
            // Small files go up in one bulk request, larger ones each in a
            // PUT, and files above the chunk size (lowered for the test) in
            // chunks that a MOVE puts together.
            for (int size : { 200, 1500 * 1000, 2500 * 1000 }) {
                const char *how = size < 1000 * 1000 ? "bulk" : size < 2000 * 1000 ? "PUT" : "chunks";
                for (const char *then : { "delete", "rename", "edit" }) {
                    QTest::addRow("%s, %s, then %s", known ? "edited file" : "new file", how, then)
                        << known << size << QString::fromLatin1(then);
                }
            }
        }
    }

    void ownUploadIsRecognisedAfterAKill()
    {
        QFETCH(bool, known);
        QFETCH(int, size);
        QFETCH(QString, then);

        // The program reads the chunk size from its environment.
        struct ChunkSize
        {
            explicit ChunkSize(bool small)
            {
                if (small)
                    qputenv("FERNWOLD_CHUNK_SIZE", "1000000");
            }
            ~ChunkSize() { qunsetenv("FERNWOLD_CHUNK_SIZE"); }
        } chunkSize(size >= 2000 * 1000);

        ServerAndFolder fixture;
        QString error;
        QVERIFY2(fixture.start(&error), qPrintable(error));
        const QString &local = fixture.local;
        TestServer &server = fixture.server;
        const HttpFrontEnd &front = fixture.front;
        DavTree &remote = fixture.remote();

        auto content = [size](const QByteArray &tag) -> QByteArray { return tag + QByteArray(size - tag.size(), 'x'); };
        const qint64 t0 = 1700000000;
        // Another file stays, so the run never asks to remove every file.
        writeFile(local + QStringLiteral("keep.txt"), "kept", t0);
        if (known)
            writeFile(local + QStringLiteral("f.txt"), content("version 1"), t0);
        QVERIFY(run(server, front.url(), local, 0));

        // Edits are saves, with the times of their write: a time set
        // afterwards would make them copies put back.
        const QByteArray sent = content("version 2");
        writeFile(local + QStringLiteral("f.txt"), sent);
        // The request that puts the whole content in place; chunks of an
        // upload in parts go elsewhere first.
        QByteArray killedAt;
        const auto storesContent = [&killedAt](const LoggedRequest &r) {
            const bool whole = (r.method == "PUT" && r.path.startsWith(QLatin1String("/remote.php/dav/files/")))
                || (r.method == "POST" && r.path.startsWith(QLatin1String("/remote.php/dav/bulk")))
                || (r.method == "MOVE" && r.path.startsWith(QLatin1String("/remote.php/dav/uploads/")));
            if (whole && r.status >= 200 && r.status < 300)
                killedAt = r.method;
            return !killedAt.isEmpty();
        };
        QVERIFY(!run(server, front.url(), local, storesContent));
        QCOMPARE(remote.readFile(QStringLiteral("f.txt")), sent);
        QCOMPARE(killedAt, QByteArray(size < 1000 * 1000 ? "POST" : size < 2000 * 1000 ? "PUT" : "MOVE"));

        TreeContents expected { { QStringLiteral("keep.txt"), "kept" } };
        if (then == QLatin1String("delete")) {
            QVERIFY(QFile::remove(local + QStringLiteral("f.txt")));
        } else if (then == QLatin1String("rename")) {
            QVERIFY(QFile::rename(local + QStringLiteral("f.txt"), local + QStringLiteral("g.txt")));
            expected.insert(QStringLiteral("g.txt"), sent);
        } else {
            writeFile(local + QStringLiteral("f.txt"), content("version 3"));
            expected.insert(QStringLiteral("f.txt"), content("version 3"));
        }

        QVERIFY(run(server, front.url(), local, 0));
        const TreeContents l = syncedFiles(local);
        const TreeContents s = serverTree(remote);
        if (l != expected || s != expected)
            report(QStringLiteral("local tree:\n%1\nserver tree:\n%2").arg(describeTree(l), describeTree(s)));
        QCOMPARE(l, expected);
        QCOMPARE(s, expected);
    }
};

QTEST_GUILESS_MAIN(TestCmdCrash)
#include "testcmdcrash.moc"
