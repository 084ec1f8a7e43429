#include <QtTest>

#include <sqlite3.h>

#include "abstractnetworkjob.h"
#include "syncenginefixture.h"
#include "syncmodel.h"

using namespace VYC;
using namespace VYC::Test;

// Every kind of request a run makes, failing in every way a server or a
// network fails: while the fault lasts the run ends without harm to the
// local files or the journal, and once it clears the next runs carry
// everything over.
namespace {

const qint64 mtime = 1700000000;
// Below the bulk limit, between the bulk limit and the chunk size, and
// above the chunk size.
const int smallSize = 100;
const int singleSize = 1500 * 1000;
const int chunkedSize = 3500 * 1000;

QByteArray content(char fill, int size, const QByteArray &tag)
{
    QByteArray c = tag;
    c += QByteArray(size - tag.size(), fill);
    return c;
}

// The journal indexes rows by their parent's hash; the check recomputes
// every index entry, so it needs the same function.
void parentHash(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
    const QByteArray path(text ? text : "", text ? sqlite3_value_bytes(argv[0]) : 0);
    const int slash = path.lastIndexOf('/');
    sqlite3_result_int64(ctx, SyncJournalDb::getPHash(slash < 0 ? QByteArray() : path.left(slash)));
}

void checkJournalIsSound(const QString &path)
{
    QVERIFY2(QFileInfo::exists(path), qPrintable(path));
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_create_function(db, "parent_hash", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &parentHash, nullptr, nullptr);
    sqlite3_stmt *stmt = nullptr;
    QByteArray answer;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        answer = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
    else
        answer = QByteArray("error: ") + sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    QCOMPARE(answer, QByteArray("ok"));
}

} // namespace

class TestSyncFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        // A stalled request is given up after this many seconds.
        AbstractNetworkJob::httpTimeout = 2;
    }

    void faultClearsAndNothingIsLost_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("transport"); // 0 none, 1 stall, 2 dropped mid-body

        struct Kind
        {
            const char *name;
            const char *method;
            const char *path;
        };
        const Kind kinds[] = {
            { "listing", "PROPFIND", "^/remote.php/dav/files/alice/sub/?$" },
            { "GET", "GET", "^/remote.php/dav/files/alice/" },
            { "PUT", "PUT", "^/remote.php/dav/files/alice/" },
            { "chunk PUT", "PUT", "^/remote.php/dav/uploads/" },
            { "assembling MOVE", "MOVE", "^/remote.php/dav/uploads/" },
            { "MOVE", "MOVE", "^/remote.php/dav/files/alice/" },
            { "MKCOL", "MKCOL", "^/remote.php/dav/files/alice/" },
            { "DELETE", "DELETE", "^/remote.php/dav/files/alice/" },
            { "bulk POST", "POST", "^/remote.php/dav/bulk" },
        };
        struct Fault
        {
            const char *name;
            int status;
            QByteArray body;
            int transport;
        };
        const Fault faults[] = {
            { "500", 500, QByteArray(), 0 },
            { "503 service unavailable", 503,
                davErrorBody("Sabre\\DAV\\Exception\\ServiceUnavailable", QStringLiteral("System in maintenance mode.")), 0 },
            { "507", 507, QByteArray(), 0 },
            { "423", 423, QByteArray(), 0 },
            { "412", 412, QByteArray(), 0 },
            { "stall", 0, QByteArray(), 1 },
            { "dropped mid-body", 0, QByteArray(), 2 },
        };
        for (const auto &k : kinds) {
            for (const auto &f : faults) {
                QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(QString::fromLatin1(k.name), QString::fromLatin1(f.name))))
                    << QByteArray(k.method) << QString::fromLatin1(k.path) << f.status << f.body << f.transport;
            }
        }
    }

    void faultClearsAndNothingIsLost()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, transport);

        SyncFixture fx;
        SyncOptions options = fx.engine->syncOptions();
        options._initialChunkSize = 2000 * 1000;
        options._minChunkSize = 1000 * 1000;
        options._maxChunkSize = 2000 * 1000;
        fx.engine->setSyncOptions(options);

        // A synced start.
        QVERIFY(fx.remote().putFile(QStringLiteral("keep.txt"), "kept content", mtime));
        QVERIFY(fx.remote().putFile(QStringLiteral("gone.txt"), "to be deleted", mtime));
        QVERIFY(fx.remote().putFile(QStringLiteral("sub/x.txt"), "x v1", mtime));
        QVERIFY(fx.syncUntilStable());

        // One change for every kind of request.
        const QByteArray serverNew = content('s', singleSize, "from the server");
        const QByteArray single = content('p', singleSize, "single upload");
        const QByteArray chunked = content('c', chunkedSize, "chunked upload");
        const QByteArray small = content('b', smallSize, "bulk upload");
        QVERIFY(fx.remote().putFile(QStringLiteral("down/new.bin"), serverNew, mtime + 10));
        QVERIFY(fx.remote().putFile(QStringLiteral("sub/x.txt"), "x v2 from the server", mtime + 10));
        writeFile(fx.local(QStringLiteral("single.bin")), single, mtime + 20);
        writeFile(fx.local(QStringLiteral("chunked.bin")), chunked, mtime + 20);
        writeFile(fx.local(QStringLiteral("newdir/small.txt")), small, mtime + 20);
        QVERIFY(QFile::rename(fx.local(QStringLiteral("keep.txt")), fx.local(QStringLiteral("renamed.txt"))));
        QVERIFY(QFile::remove(fx.local(QStringLiteral("gone.txt"))));
        TreeContents expected {
            { QStringLiteral("renamed.txt"), "kept content" },
            { QStringLiteral("sub/"), QByteArray() },
            { QStringLiteral("sub/x.txt"), "x v2 from the server" },
            { QStringLiteral("down/"), QByteArray() },
            { QStringLiteral("down/new.bin"), serverNew },
            { QStringLiteral("single.bin"), single },
            { QStringLiteral("chunked.bin"), chunked },
            { QStringLiteral("newdir/"), QByteArray() },
            { QStringLiteral("newdir/small.txt"), small },
        };

        FaultRule rule;
        rule.method = method;
        rule.path = QRegularExpression(path);
        rule.status = status;
        rule.body = body;
        rule.transport.stall = transport == 1;
        rule.transport.dropAfterBytes = transport == 2 ? 5 : -1;
        fx.server->addFault(rule);

        // The run with the fault ends, one way or the other; a folder it
        // could not list is its failure, whatever the server answered.
        const bool faultyRunOk = fx.sync();
        if (method == "PROPFIND")
            QVERIFY2(!faultyRunOk, "the run reports success although a folder could not be listed");
        // Every local content is still there (a refused rename may be put
        // back), and nothing half-downloaded took a file's place.
        const TreeContents during = localTree(fx.localPath);
        const QSet<QByteArray> held = contentsOf(during);
        for (const auto &c : { single, chunked, small, QByteArray("kept content") })
            QVERIFY2(held.contains(c), c.left(20).constData());
        for (auto it = during.cbegin(); it != during.cend(); ++it) {
            if (expected.contains(it.key()) && !it.key().endsWith(QLatin1Char('/')) && it.key() != QLatin1String("sub/x.txt"))
                QCOMPARE(it.value(), expected.value(it.key()));
        }
        fx.journal->close();
        checkJournalIsSound(fx.journal->databaseFilePath());
        if (QTest::currentTestFailed())
            return;

        // The fault clears; the user asks for a sync now, so failed items
        // are tried again at once.
        fx.server->clearFaults();
        fx.journal->wipeErrorBlacklist();
        QVERIFY(fx.syncUntilStable(6));

        const TreeContents localAll = localTree(fx.localPath);
        const TreeContents serverAll = serverTree(fx.remote());
        const TreeContents local = withoutConflictCopies(localAll, serverAll);
        const TreeContents server = withoutConflictCopies(serverAll, localAll);
        if (method == "MOVE" && !local.contains(QStringLiteral("renamed.txt"))) {
            // A rename the server refused is put back, and the old name stays.
            expected.insert(QStringLiteral("keep.txt"), expected.take(QStringLiteral("renamed.txt")));
        }
        if (local != expected || server != expected)
            report(QStringLiteral("local tree:\n%1\nserver tree:\n%2").arg(describeTree(local), describeTree(server)));
        QCOMPARE(local, expected);
        QCOMPARE(server, expected);
        checkNextRunIsQuiet(fx, expected);
        if (QTest::currentTestFailed())
            return;
        checkJournalAgrees(fx, expected);
        fx.journal->close();
        checkJournalIsSound(fx.journal->databaseFilePath());
    }
};

QTEST_GUILESS_MAIN(TestSyncFaults)
#include "testsyncfaults.moc"
