/*
 * Exercises the SQLite wrapper classes against a real database file in a temporary directory.
 * init() removes that file before each test, so tables do not carry over. Statements run through
 * SqlQuery or come from a PreparedSqlQueryManager, and results that must have reached the file are
 * read back by peek() over a connection of its own. Several tests cover the opening of a file that
 * is broken, unreadable, locked or absent: only a broken one opened for writing may be replaced.
 */
#include <QtTest>

#include "faultysqlitevfs.h"
#include "messagecapture.h"
#include "preparedsqlquerymanager.h"
#include "sqldatabase.h"
#include "testfiles.h"

#include <sqlite3.h>

using namespace VYC;
using TestFiles::makeFile;
using VYC::Test::FaultySqliteVfs;

namespace {
// Reads one value with a separate connection, as another program would.
QVariant peek(const QString &dbPath, const char *sql)
{
    // An invalid QVariant comes back when opening, preparing or the first step fails, or when
    // there is no row. SQL NULL becomes a marker text instead, so the two cannot be confused.
    // Integers come back as qint64, so expected values need that type too.
    sqlite3 *db = nullptr;
    QVariant result;
    if (sqlite3_open_v2(dbPath.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            switch (sqlite3_column_type(stmt, 0)) {
            case SQLITE_NULL:
                result = QVariant(QStringLiteral("<NULL>"));
                break;
            case SQLITE_INTEGER:
                result = QVariant(qint64(sqlite3_column_int64(stmt, 0)));
                break;
            default:
                result = QVariant(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0))));
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return result;
}

}

class TestSqlDatabase : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    QString dbPath() const { return _dir.filePath(QStringLiteral("test.db")); }

private slots:
    void init()
    {
        // QtTest runs init() before each data row too. The directory lasts for the whole run, so
        // without this a table t from one test would make the next CREATE TABLE t fail.
        QFile::remove(dbPath());
    }

    // Row-producing statements are stepped by next(), so exec() leaves them alone.
    void execLeavesRowStatementsToNext_data()
    {
        QTest::addColumn<QByteArray>("sql");
        QTest::newRow("lower-case select") << QByteArray("select 42");
        QTest::newRow("mixed-case pragma") << QByteArray("Pragma user_version");
        QTest::newRow("leading blanks") << QByteArray("   SELECT 42  ");
    }
    void execLeavesRowStatementsToNext()
    {
        QFETCH(QByteArray, sql);
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(dbPath()));
        SqlQuery query(sql, db);
        QVERIFY(query.exec());
        // The blanks at both ends are gone: "   SELECT 42  " is kept as "SELECT 42".
        QCOMPARE(query.lastQuery(), sql.trimmed());
        // Had exec() already stepped the statement, its single row would be used up and this call
        // would find none.
        const auto row = query.next();
        QVERIFY(row.succeeded);
        QVERIFY(row.hasRow);
        QVERIFY(!query.next().hasRow);
    }

    void execReportsCompletionOnlyForStatementsWithoutRows()
    {
        MessageCapture log;
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(dbPath()));
        SqlQuery create(QByteArrayLiteral("CREATE TABLE t(a INTEGER)"), db);
        QVERIFY(create.exec());
        SqlQuery insert(QByteArrayLiteral("INSERT INTO t VALUES (1)"), db);
        QVERIFY(insert.exec());
        QCOMPARE(insert.numRowsAffected(), 1);

        // Yields a row although it does not begin with SELECT.
        SqlQuery withRow(QByteArrayLiteral("WITH x AS (SELECT 1) SELECT * FROM x"), db);
        // exec() tells row statements by how the text begins, so this one is stepped, gets
        // SQLITE_ROW where completion was expected, and returns false. It does so without the
        // error log entry.
        QVERIFY(!withRow.exec());
        QCOMPARE(withRow.errorId(), SQLITE_ROW);
        QVERIFY(!log.contains(QStringLiteral("Sqlite exec statement error")));
    }

    void blankStatementIsNeverRun()
    {
        MessageCapture log;
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(dbPath()));
        SqlQuery query(db);
        // SQLite compiles blank text without error but yields no statement, so a result of 0 does
        // not mean that there is something to run.
        QCOMPARE(query.prepare(QByteArrayLiteral("   ")), 0);
        QVERIFY(!query.exec());
        QVERIFY(log.contains(QStringLiteral("Can't exec query, statement unprepared.")));
    }

    void failingStatementKeepsCodeAndMessage()
    {
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(dbPath()));
        SqlQuery query(db);
        QVERIFY(query.prepare(QByteArrayLiteral("SELECT * FROM missing_table"), true) != SQLITE_OK);
        // The message is SQLite's own and names the table; after such a failure exec() has no
        // statement and must return false.
        QVERIFY(query.error().contains(QStringLiteral("missing_table")));
        QVERIFY(!query.exec());
    }

    void valuesAreStoredAsTheirSqlForm_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QVariant>("stored");

        // A null QString and an empty one are kept apart, NULL against empty text, whereas a null
        // QByteArray is stored as empty text.
        QTest::newRow("null string is NULL") << QVariant(QString()) << QVariant(QStringLiteral("<NULL>"));
        QTest::newRow("empty string is text") << QVariant(QStringLiteral("")) << QVariant(QStringLiteral(""));
        QTest::newRow("null bytes are empty text") << QVariant(QByteArray()) << QVariant(QStringLiteral(""));
        QTest::newRow("non-ASCII string") << QVariant(QStringLiteral("Grüße/日本.txt")) << QVariant(QStringLiteral("Grüße/日本.txt"));
        QTest::newRow("bytes as UTF-8") << QVariant(QByteArray("caf\xc3\xa9")) << QVariant(QStringLiteral("café"));
        QTest::newRow("bool") << QVariant(true) << QVariant(qint64(1));
        // Larger than 2147483647, the top of a signed 32-bit integer, so binding it as an int
        // would lose the upper bits.
        QTest::newRow("64-bit beyond 2038") << QVariant(qint64(4102444800)) << QVariant(qint64(4102444800));
        QTest::newRow("unsigned 64-bit inode") << QVariant(quint64(0xFFFFFFFFFFull)) << QVariant(qint64(0xFFFFFFFFFFll));
        QTest::newRow("date-time") << QVariant(QDateTime(QDate(2023, 8, 19), QTime(12, 30, 5, 7))) << QVariant(QStringLiteral("2023-08-19T12:30:05.007"));
    }
    void valuesAreStoredAsTheirSqlForm()
    {
        QFETCH(QVariant, value);
        QFETCH(QVariant, stored);
        {
            // The block closes the connection before peek() opens the file; insert is declared
            // after db, so it is destroyed first.
            SqlDatabase db;
            QVERIFY(db.openOrCreateReadWrite(dbPath()));
            // The column has no declared type, so SQLite applies no conversion and the value keeps
            // the form in which it was bound.
            SqlQuery(QByteArrayLiteral("CREATE TABLE t(v)"), db).exec();
            SqlQuery insert(QByteArrayLiteral("INSERT INTO t VALUES (?1)"), db);
            insert.bindValue(1, value);
            QVERIFY(insert.exec());
        }
        QCOMPARE(peek(dbPath(), "SELECT v FROM t"), stored);
    }

    void columnsReadBackAsWritten()
    {
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(dbPath()));
        // The blob holds a zero byte, hence the explicit length of 2 in the expected value.
        // 9000000000 does not fit in 32 bits and checks that the column is read at full width.
        SqlQuery query(QByteArrayLiteral("SELECT 'Grüße', x'00ff', NULL, 9000000000"), db);
        QVERIFY(query.next().hasRow);
        QCOMPARE(query.stringValue(0), QStringLiteral("Grüße"));
        QCOMPARE(query.baValue(1), QByteArray("\x00\xff", 2));
        QVERIFY(query.nullValue(2));
        QCOMPARE(query.int64Value(3), quint64(9000000000));
    }

    // A broken journal is replaced by an empty one. Its write-ahead log and
    // rollback journal go too, or SQLite would replay them into the new file.
    void brokenFileIsReplacedWithItsCompanions_data()
    {
        QTest::addColumn<bool>("damagedPage");
        QTest::newRow("not a database at all") << false;
        QTest::newRow("damaged page") << true;
    }
    void brokenFileIsReplacedWithItsCompanions()
    {
        QFETCH(bool, damagedPage);
        if (damagedPage) {
            {
                SqlDatabase db;
                QVERIFY(db.openOrCreateReadWrite(dbPath()));
                SqlQuery(QByteArrayLiteral("CREATE TABLE t(v TEXT)"), db).exec();
                SqlQuery(QByteArrayLiteral("CREATE INDEX t_v ON t(v)"), db).exec();
                QVERIFY(db.transaction());
                SqlQuery insert(QByteArrayLiteral("INSERT INTO t VALUES (?1)"), db);
                for (int i = 0; i < 2000; ++i) {
                    // SQLite rejects bindings on a statement that has been stepped and not reset.
                    insert.reset_and_clear_bindings();
                    insert.bindValue(1, QStringLiteral("row %1 with some text to fill pages").arg(i));
                    QVERIFY(insert.exec());
                }
                QVERIFY(db.commit());
            }
            QFile f(dbPath());
            QVERIFY(f.open(QIODevice::ReadWrite));
            // Makes sure that the bytes written below overwrite existing pages and do not just
            // lengthen the file.
            QVERIFY(f.size() > 4096 * 4);
            // With 4096-byte pages this is offset 12388, inside the fourth page, and 2000 bytes
            // end before 16384. The first page with the file header stays intact, so SQLite still
            // recognises the file and it takes a check of the contents to find the damage.
            f.seek(4096 * 3 + 100);
            f.write(QByteArray(2000, '\x5a'));
        } else {
            makeFile(dbPath(), QByteArray(8192, 'x'));
        }
        makeFile(dbPath() + QStringLiteral("-wal"), "stale log");
        makeFile(dbPath() + QStringLiteral("-shm"), "stale index");
        makeFile(dbPath() + QStringLiteral("-journal"), "stale journal");

        MessageCapture log;
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(dbPath()));
        QVERIFY(log.contains(QStringLiteral("Consistency check failed, removing broken db")));
        QVERIFY(!QFile::exists(dbPath() + QStringLiteral("-wal")));
        QVERIFY(!QFile::exists(dbPath() + QStringLiteral("-shm")));
        QVERIFY(!QFile::exists(dbPath() + QStringLiteral("-journal")));
        // sqlite_master lists tables and indexes, so 0 shows that the new file is empty, with t
        // and t_v gone in the damaged case.
        SqlQuery tables(QByteArrayLiteral("SELECT count(*) FROM sqlite_master"), db);
        QVERIFY(tables.next().hasRow);
        QCOMPARE(tables.intValue(0), 0);
    }

    // A journal that cannot be read for another reason than damage (a
    // failing disk, a full one, no memory) is not known to be broken: the
    // open fails with SQLite's reason, and the file stays as it was.
    void fileThatCannotBeCheckedIsKept_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<qint64>("fromOffset");
        // Offset 0 makes the first page unreadable. Offset 4096 spares it, so the open gets
        // further and the error arrives while the contents are checked.
        QTest::newRow("read error at the first page") << int(SQLITE_IOERR_READ) << qint64(0);
        QTest::newRow("read error during the check") << int(SQLITE_IOERR_READ) << qint64(4096);
        QTest::newRow("disk full") << int(SQLITE_FULL) << qint64(0);
        QTest::newRow("disk full during the check") << int(SQLITE_FULL) << qint64(4096);
        QTest::newRow("out of memory") << int(SQLITE_NOMEM) << qint64(0);
        QTest::newRow("out of memory during the check") << int(SQLITE_NOMEM) << qint64(4096);
    }

    void fileThatCannotBeCheckedIsKept()
    {
        QFETCH(int, code);
        QFETCH(qint64, fromOffset);
        {
            SqlDatabase db;
            QVERIFY(db.openOrCreateReadWrite(dbPath()));
            SqlQuery(QByteArrayLiteral("CREATE TABLE t(v TEXT)"), db).exec();
            QVERIFY(db.transaction());
            SqlQuery insert(QByteArrayLiteral("INSERT INTO t VALUES (?1)"), db);
            for (int i = 0; i < 500; ++i) {
                insert.reset_and_clear_bindings();
                insert.bindValue(1, QStringLiteral("row %1 with some text to fill pages").arg(i));
                QVERIFY(insert.exec());
            }
            QVERIFY(db.commit());
        }
        QFile file(dbPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();
        // There have to be pages past offset 4096, or the rows with that offset would meet no
        // fault.
        QVERIFY(before.size() > 4096 * 2);

        MessageCapture log;
        {
            // Declared before db, so the connection is closed before the faulty VFS goes away. The
            // faults end with this block, and the open further down succeeds.
            FaultySqliteVfs vfs;
            vfs.failReads(code, fromOffset);
            SqlDatabase db;
            QVERIFY(!db.openOrCreateReadWrite(dbPath()));
            QVERIFY(!db.isOpen());
            // SQLite may report an extended code, with the primary one in its low byte:
            // SQLITE_IOERR_READ is 266, and 266 & 0xff gives 10, SQLITE_IOERR. Only that part is
            // compared.
            QCOMPARE(db.errorId() & 0xff, code & 0xff);
            QVERIFY(!db.error().isEmpty());
        }
        QVERIFY(!log.contains(QStringLiteral("removing broken db")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
        file.close();

        // Once the disk answers again, everything is there.
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(dbPath()));
        SqlQuery count(QByteArrayLiteral("SELECT count(*) FROM t"), db);
        QVERIFY(count.next().hasRow);
        QCOMPARE(count.intValue(0), 500);
    }

    // Slow: it waits out every retry (about 100 s), so it runs only in the
    // "slow" CTest entry.
    void journalLockedByAnotherProcessIsNotDeleted()
    {
        if (qEnvironmentVariableIsEmpty("BRENNOVA_SLOW_TESTS"))
            QSKIP("set BRENNOVA_SLOW_TESTS to run");
        {
            SqlDatabase db;
            QVERIFY(db.openOrCreateReadWrite(dbPath()));
            SqlQuery(QByteArrayLiteral("CREATE TABLE t(v)"), db).exec();
            SqlQuery(QByteArrayLiteral("INSERT INTO t VALUES ('precious')"), db).exec();
        }
        sqlite3 *holder = nullptr;
        QCOMPARE(sqlite3_open(dbPath().toUtf8().constData(), &holder), SQLITE_OK);
        // The second connection stands for the other process. Its open exclusive transaction keeps
        // readers and writers out, so the database cannot even be checked.
        QCOMPARE(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO t VALUES ('more');", nullptr, nullptr, nullptr), SQLITE_OK);

        MessageCapture log;
        SqlDatabase db;
        QVERIFY(!db.openOrCreateReadWrite(dbPath()));
        QVERIFY(!log.contains(QStringLiteral("removing broken db")));

        sqlite3_exec(holder, "COMMIT;", nullptr, nullptr, nullptr);
        // In exclusive locking mode the lock outlasts the COMMIT, so the holder has to close
        // before peek() can read.
        sqlite3_close(holder);
        // The row written at the start and the one the holder added are both there.
        QCOMPARE(peek(dbPath(), "SELECT count(*) FROM t"), QVariant(qint64(2)));
    }

    void brokenFileIsLeftAloneReadOnly()
    {
        makeFile(dbPath(), QByteArray(8192, 'x'));
        MessageCapture log;
        SqlDatabase db;
        QVERIFY(!db.openReadOnly(dbPath()));
        QVERIFY(!db.isOpen());
        QVERIFY(log.contains(QStringLiteral("Consistency check failed in readonly mode, giving up")));
        QCOMPARE(QFileInfo(dbPath()).size(), 8192);
    }

    void missingFileCannotBeOpenedReadOnly()
    {
        SqlDatabase db;
        QVERIFY(!db.openReadOnly(_dir.filePath(QStringLiteral("absent.db"))));
        QVERIFY(!QFile::exists(_dir.filePath(QStringLiteral("absent.db"))));
        QVERIFY(!db.error().isEmpty());
    }

    void closingFinishesCachedStatementsAndReopeningPreparesThemAgain()
    {
        SqlDatabase db;
        PreparedSqlQueryManager cache;
        QVERIFY(db.openOrCreateReadWrite(dbPath()));
        SqlQuery(QByteArrayLiteral("CREATE TABLE t(v)"), db).exec();
        const QByteArray sql = QByteArrayLiteral("INSERT INTO t VALUES (?1)");
        {
            const auto q = cache.get(PreparedSqlQueryManager::SetKeyValueStoreQuery, sql, db);
            QVERIFY(q);
            q->bindValue(1, 1);
            QVERIFY(q->exec());
        }
        // A live statement would make closing fail with SQLITE_BUSY.
        db.close();
        QCOMPARE(db.errorId(), SQLITE_OK);
        QVERIFY(db.openOrCreateReadWrite(dbPath()));
        {
            // The key and the text are unchanged, yet the old statement belonged to the closed
            // connection, so the manager has to compile it anew for this one.
            const auto q = cache.get(PreparedSqlQueryManager::SetKeyValueStoreQuery, sql, db);
            QVERIFY(q);
            q->bindValue(1, 2);
            QVERIFY(q->exec());
        }
        db.close();
        QCOMPARE(peek(dbPath(), "SELECT count(*) FROM t"), QVariant(qint64(2)));
    }

    void cachedStatementStartsEachUseWithoutBindings()
    {
        SqlDatabase db;
        PreparedSqlQueryManager cache;
        QVERIFY(db.openOrCreateReadWrite(dbPath()));
        SqlQuery(QByteArrayLiteral("CREATE TABLE t(a, b)"), db).exec();
        const QByteArray sql = QByteArrayLiteral("INSERT INTO t VALUES (?1, ?2)");
        {
            const auto q = cache.get(PreparedSqlQueryManager::SetKeyValueStoreQuery, sql, db);
            q->bindValue(1, 1);
            q->bindValue(2, 2);
            QVERIFY(q->exec());
        }
        {
            const auto q = cache.get(PreparedSqlQueryManager::SetKeyValueStoreQuery, sql, db);
            // Parameter 2 is left out. Had the 2 of the first use stayed bound, b would be 2;
            // SQLite takes an unbound parameter as NULL.
            q->bindValue(1, 3);
            QVERIFY(q->exec());
        }
        db.close();
        QCOMPARE(peek(dbPath(), "SELECT b FROM t WHERE a = 3"), QVariant(QStringLiteral("<NULL>")));
    }

    void transactionIsVisibleToOthersOnlyAfterCommit()
    {
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(dbPath()));
        SqlQuery(QByteArrayLiteral("CREATE TABLE t(v)"), db).exec();
        QVERIFY(db.transaction());
        SqlQuery(QByteArrayLiteral("INSERT INTO t VALUES (1)"), db).exec();
        // The table was created before the transaction began, so the other connection finds it,
        // but with no rows yet.
        QCOMPARE(peek(dbPath(), "SELECT count(*) FROM t"), QVariant(qint64(0)));
        QVERIFY(db.commit());
        QCOMPARE(peek(dbPath(), "SELECT count(*) FROM t"), QVariant(qint64(1)));
        QVERIFY(!db.commit()); // nothing open any more
    }
};

QTEST_GUILESS_MAIN(TestSqlDatabase)
#include "testsqldatabase.moc"
