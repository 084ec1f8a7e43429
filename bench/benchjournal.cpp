// Journal throughput for a folder of 100 000 items: insert, look up by path
// and list the children of every directory, next to a plain SQLite loop of
// prepared statements doing the same work on the same schema in this run.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>

#include "benchcommon.h"
#include "syncjournaldb.h"

#include <sqlite3.h>

#include <cstdio>

using namespace VYC;

namespace {

// Runs the same three timed phases, insert, lookup and list, once through the journal class and
// once through bare SQLite calls, and prints the ratio of the averages. Both sides build their
// records with the same helpers and use the same path hash, so the database work is comparable.
// The inserts have to come first, because the later phases read those rows. The number of rows
// listed is the check that both sides did equal work.
constexpr int directoryCount = 1000;
constexpr int filesPerDirectory = 99; // plus the directory itself: 100 000 rows

// Folders sit at the top level, so their parent is the empty path.
QByteArray dirPath(int d)
{
    return "Folder " + QByteArray::number(d);
}

QByteArray filePath(int d, int f)
{
    return dirPath(d) + "/document-" + QByteArray::number(f) + ".odt";
}

// Insert and lookup are averages in microseconds per record, while listing is per directory. The
// row count is a check on the work, not a timing.
struct Figures
{
    double insertUs = 0;
    double lookupUs = 0;
    double listUs = 0;
    qint64 rowsListed = 0;
};

// 1000 * (99 + 1) = 100000, the divisor for the insert and lookup averages.
constexpr int rowCount = directoryCount * (filesPerDirectory + 1);

Figures runJournal(const QString &path)
{
    Figures fig;
    SyncJournalDb db(path);
    // Opened before the clock starts, so setting up the database is not part of the insert figure.
    db.open();
    QElapsedTimer t;

    t.start();
    // All inserts share one transaction, and its commit falls inside the timed span, as BEGIN and
    // COMMIT do in the plain loop.
    db.commitIfNeededAndStartNewTransaction(QStringLiteral("bench"));
    quint64 inode = 1;
    for (int d = 0; d < directoryCount; ++d) {
        db.setFileRecord(BenchCommon::makeRecord(dirPath(d), ItemTypeDirectory, inode++));
        for (int f = 0; f < filesPerDirectory; ++f)
            db.setFileRecord(BenchCommon::makeRecord(filePath(d, f), ItemTypeFile, inode++));
    }
    db.commit(QStringLiteral("bench"), false);
    // Nanoseconds to microseconds, then per record: a phase of one second gives 10 us.
    fig.insertUs = t.nsecsElapsed() / 1000.0 / rowCount;

    t.restart();
    SyncJournalFileRecord rec;
    // Looks the paths up in the order they were inserted, so each one should be found; misses are
    // not measured.
    for (int d = 0; d < directoryCount; ++d) {
        db.getFileRecord(dirPath(d), &rec);
        for (int f = 0; f < filesPerDirectory; ++f)
            db.getFileRecord(filePath(d, f), &rec);
    }
    fig.lookupUs = t.nsecsElapsed() / 1000.0 / rowCount;

    t.restart();
    for (int d = 0; d < directoryCount; ++d)
        db.listFilesInPath(dirPath(d), [&fig](const SyncJournalFileRecord &) { ++fig.rowsListed; });
    // Divided by directories, not rows, so the figure covers the reading of 99 children.
    fig.listUs = t.nsecsElapsed() / 1000.0 / directoryCount;
    return fig;
}

// SQL function giving the hash of a path's parent. "Folder 3/document-7.odt" yields the hash of
// "Folder 3"; "Folder 3" has no slash and yields the hash of the empty path.
void parentHash(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const QByteArray path(reinterpret_cast<const char *>(sqlite3_value_text(argv[0])), sqlite3_value_bytes(argv[0]));
    const int slash = path.lastIndexOf('/');
    sqlite3_result_int64(ctx, SyncJournalDb::getPHash(slash < 0 ? QByteArray() : path.left(slash)));
}

// The same schema, settings and statements, without the journal's layers.
Figures runRaw(const QString &path)
{
    Figures fig;
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Registered before the schema is created, because the metadata_parent index is built on this
    // function. SQLite accepts only functions marked deterministic in an index.
    sqlite3_create_function(db, "parent_hash", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &parentHash, nullptr, nullptr);
    sqlite3_exec(db,
        "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
        "CREATE TABLE metadata(phash INTEGER(8),pathlen INTEGER,path VARCHAR(4096),inode INTEGER,uid INTEGER,gid INTEGER,mode INTEGER,"
        "modtime INTEGER(8),type INTEGER,md5 VARCHAR(32),fileid VARCHAR(128),remotePerm VARCHAR(128),filesize BIGINT,ignoredChildrenRemote INT,"
        "contentChecksum TEXT,contentChecksumTypeId INTEGER,e2eMangledName TEXT,isE2eEncrypted INTEGER,isShared INTEGER,"
        "lastShareStateFetchedTimestmap INTEGER,sharedByMe INTEGER,lock INTEGER,lockType INTEGER,lockOwnerDisplayName TEXT,lockOwnerId TEXT,"
        "lockOwnerEditor TEXT,lockTime INTEGER,lockTimeout INTEGER,PRIMARY KEY(phash));"
        "CREATE TABLE checksumtype(id INTEGER PRIMARY KEY,name TEXT UNIQUE);"
        "INSERT INTO checksumtype(name) VALUES ('SHA1');"
        "CREATE INDEX metadata_fileid ON metadata(fileid); CREATE INDEX metadata_inode ON metadata(inode);"
        "CREATE INDEX metadata_path ON metadata(path); CREATE INDEX metadata_parent ON metadata(parent_hash(path));"
        "CREATE INDEX metadata_e2e_id ON metadata(e2eMangledName);",
        nullptr, nullptr, nullptr);

    // Statements are prepared once, after the tables exist, since SQLite resolves table and column
    // names when it prepares. Preparing them is not timed.
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db,
        "INSERT OR REPLACE INTO metadata (phash, pathlen, path, inode, uid, gid, mode, modtime, type, md5, fileid, remotePerm, filesize, "
        "ignoredChildrenRemote, contentChecksum, contentChecksumTypeId, e2eMangledName, isE2eEncrypted, lock, lockType, lockOwnerDisplayName, "
        "lockOwnerId, lockOwnerEditor, lockTime, lockTimeout, isShared, lastShareStateFetchedTimestmap, sharedByMe) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23,?24,?25,?26,?27,?28);",
        -1, &insert, nullptr);
    // Yields 22 columns, the count the row reader below relies on. The left join keeps a record
    // even when its checksum type has no row.
    const char *columns = "SELECT path, inode, modtime, type, md5, fileid, remotePerm, filesize, ignoredChildrenRemote, "
                          "contentchecksumtype.name || ':' || contentChecksum, e2eMangledName, isE2eEncrypted, lock, lockOwnerDisplayName, "
                          "lockOwnerId, lockType, lockOwnerEditor, lockTime, lockTimeout, isShared, lastShareStateFetchedTimestmap, sharedByMe "
                          "FROM metadata LEFT JOIN checksumtype as contentchecksumtype ON metadata.contentChecksumTypeId == contentchecksumtype.id";
    sqlite3_stmt *lookup = nullptr;
    sqlite3_prepare_v2(db, QByteArray(QByteArray(columns) + " WHERE phash=?1").constData(), -1, &lookup, nullptr);
    sqlite3_stmt *list = nullptr;
    // The condition repeats the expression of the metadata_parent index, which lets SQLite find
    // the children without scanning the table.
    sqlite3_prepare_v2(db, QByteArray(QByteArray(columns) + " WHERE parent_hash(path) = ?1 ORDER BY path||'/' ASC").constData(), -1, &list, nullptr);

    auto insertRow = [&](const SyncJournalFileRecord &rec) {
        const QByteArray perm = rec._remotePerm.toDbValue();
        // Drops the five characters of a prefix such as "SHA1:". The type is stored apart as id 1,
        // the first row of checksumtype, and the SELECT joins the two again.
        const QByteArray checksum = rec._checksumHeader.mid(5);
        sqlite3_bind_int64(insert, 1, SyncJournalDb::getPHash(rec._path));
        sqlite3_bind_int(insert, 2, rec._path.size());
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the bound bytes need not outlive the
        // call.
        sqlite3_bind_text(insert, 3, rec._path.constData(), rec._path.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 4, qint64(rec._inode));
        sqlite3_bind_int(insert, 5, 0);
        sqlite3_bind_int(insert, 6, 0);
        sqlite3_bind_int(insert, 7, 0);
        sqlite3_bind_int64(insert, 8, rec._modtime);
        sqlite3_bind_int(insert, 9, rec._type);
        sqlite3_bind_text(insert, 10, rec._etag.constData(), rec._etag.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 11, rec._fileId.constData(), rec._fileId.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 12, perm.constData(), perm.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 13, rec._fileSize);
        sqlite3_bind_int(insert, 14, 0);
        sqlite3_bind_text(insert, 15, checksum.constData(), checksum.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 16, 1);
        sqlite3_bind_text(insert, 17, "", 0, SQLITE_TRANSIENT);
        // Parameters 18 to 20 are the encryption flag, the lock flag and the lock type. The three
        // lock owner texts after them are null, and the lock times and share fields are zero.
        for (int i = 18; i <= 20; ++i)
            sqlite3_bind_int(insert, i, 0);
        for (int i = 21; i <= 23; ++i)
            sqlite3_bind_null(insert, i);
        for (int i = 24; i <= 28; ++i)
            sqlite3_bind_int(insert, i, 0);
        sqlite3_step(insert);
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(insert);
        sqlite3_clear_bindings(insert);
    };
    auto readRow = [](sqlite3_stmt *stmt) {
        // Volatile keeps the compiler from dropping the column reads. Asking for the byte length
        // also makes SQLite convert numbers to text.
        volatile qint64 sink = 0;
        for (int c = 0; c < 22; ++c)
            sink = sink + sqlite3_column_bytes(stmt, c);
    };

    QElapsedTimer t;
    t.start();
    // Without this transaction each insert would commit on its own, and the loop would mostly
    // measure commits.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    quint64 inode = 1;
    for (int d = 0; d < directoryCount; ++d) {
        insertRow(BenchCommon::makeRecord(dirPath(d), ItemTypeDirectory, inode++));
        for (int f = 0; f < filesPerDirectory; ++f)
            insertRow(BenchCommon::makeRecord(filePath(d, f), ItemTypeFile, inode++));
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    fig.insertUs = t.nsecsElapsed() / 1000.0 / rowCount;

    auto lookupRow = [&](const QByteArray &path) {
        sqlite3_bind_int64(lookup, 1, SyncJournalDb::getPHash(path));
        if (sqlite3_step(lookup) == SQLITE_ROW)
            readRow(lookup);
        // Only a reset is needed here, as the next bind overwrites the single parameter.
        sqlite3_reset(lookup);
    };
    t.restart();
    for (int d = 0; d < directoryCount; ++d) {
        lookupRow(dirPath(d));
        for (int f = 0; f < filesPerDirectory; ++f)
            lookupRow(filePath(d, f));
    }
    fig.lookupUs = t.nsecsElapsed() / 1000.0 / rowCount;

    t.restart();
    for (int d = 0; d < directoryCount; ++d) {
        sqlite3_bind_int64(list, 1, SyncJournalDb::getPHash(dirPath(d)));
        while (sqlite3_step(list) == SQLITE_ROW) {
            readRow(list);
            ++fig.rowsListed;
        }
        sqlite3_reset(list);
    }
    fig.listUs = t.nsecsElapsed() / 1000.0 / directoryCount;

    // Statements are finalized first, because sqlite3_close refuses to close a connection that
    // still has any.
    sqlite3_finalize(insert);
    sqlite3_finalize(lookup);
    sqlite3_finalize(list);
    sqlite3_close(db);
    return fig;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The journal's per-record log lines would measure the logger instead.
    QLoggingCategory::setFilterRules(QStringLiteral("skarvelin.*=false"));

    QTemporaryDir dir;
    // Each side gets its own database file in the temporary folder, so neither sees the other's
    // rows.
    const Figures raw = runRaw(dir.filePath(QStringLiteral("raw.db")));
    const Figures journal = runJournal(dir.filePath(QStringLiteral(".sync_bench.db")));

    QTextStream out(stdout);
    out << "journal benchmark: " << rowCount << " records in " << directoryCount << " directories\n";
    out << QStringLiteral("%1 %2 %3 %4\n").arg(QStringLiteral("operation"), -28).arg(QStringLiteral("journal"), 12).arg(QStringLiteral("plain SQLite"), 14).arg(QStringLiteral("ratio"), 8);
    // The ratio is journal over plain, so above 1 the journal is slower: 30 us against 12 us
    // prints 2.50x.
    auto line = [&out](const QString &what, double j, double r, const QString &unit) {
        out << QStringLiteral("%1 %2 %3 %4\n")
                   .arg(what, -28)
                   .arg(QString::number(j, 'f', 2) + unit, 12)
                   .arg(QString::number(r, 'f', 2) + unit, 14)
                   .arg(QString::number(j / r, 'f', 2) + QStringLiteral("x"), 8);
    };
    line(QStringLiteral("insert per record"), journal.insertUs, raw.insertUs, QStringLiteral(" us"));
    line(QStringLiteral("lookup by path per record"), journal.lookupUs, raw.lookupUs, QStringLiteral(" us"));
    line(QStringLiteral("list children per directory"), journal.listUs, raw.listUs, QStringLiteral(" us"));
    out << "rows listed: journal " << journal.rowsListed << ", plain " << raw.rowsListed << "\n";
    out << "target: every ratio within 3x\n";
    out.flush();

    // Both sides must list 1000 * 99 = 99000 rows, which also exposes inserts that failed
    // unnoticed. The 3x target is only printed and does not affect the exit code.
    const bool sameWork = journal.rowsListed == raw.rowsListed && journal.rowsListed == qint64(directoryCount) * filesPerDirectory;
    return sameWork ? 0 : 1;
}
