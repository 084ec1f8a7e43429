/*
 * Drives SyncJournalDb through opening, migration, loss of its file, commits on its own thread and
 * the round trip of its tables. The usual path is to make a Journal, write through db(), close or
 * reopen it, and read back through a new connection or as plain SQL with rows(). By default an
 * open journal keeps other connections out, so close() or reopen() comes before sql() and rows().
 * Environment values and the FaultySqliteVfs have to be in place before the journal opens. Threads
 * other than the caller's are held or joined explicitly, so that results do not hang on timing.
 */
#include <QtTest>

#include "faultysqlitevfs.h"
#include "messagecapture.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

using namespace VYC;

namespace {

// The one fixture of these tests: a journal file in its own folder, plus
// direct SQL access to it as any other program would have.
class Journal
{
public:
    // Picks just the name; no file is made until the journal is first opened or sql() creates one.
    Journal()
    {
        _path = _dir.filePath(QStringLiteral(".sync_test.db"));
    }
    // Makes the SyncJournalDb on first use and hands out the same one afterwards. The reference
    // ends with reopen(), so it must not be kept across that call.
    SyncJournalDb &db()
    {
        if (!_db)
            _db = std::make_unique<SyncJournalDb>(_path);
        return *_db;
    }
    // Destroys the object, which closes its connection, and opens nothing itself: the next db()
    // starts with a new object that knows nothing from memory. Until then the file is closed, so
    // reopen() followed by rows() reads what really reached the file.
    void reopen() { _db.reset(); }
    QString path() const { return _path; }
    QString folder() const { return _dir.path(); }

    // Runs SQL on a connection of its own; the journal must be closed or in
    // a locking mode that lets others in.
    bool sql(const QByteArray &statements) const
    {
        sqlite3 *db = nullptr;
        // sqlite3_open creates the file if there is none, which is how
        // olderJournalIsMigratedOnOpen builds its old journal. It also hands back a handle on most
        // failures, so the close below runs on success and failure alike.
        bool ok = sqlite3_open(_path.toUtf8().constData(), &db) == SQLITE_OK;
        char *error = nullptr;
        ok = ok && sqlite3_exec(db, statements.constData(), nullptr, nullptr, &error) == SQLITE_OK;
        if (error) {
            qWarning() << "fixture SQL failed:" << error;
            // The message was allocated by sqlite3_exec and belongs to the caller, who has to
            // release it with sqlite3_free.
            sqlite3_free(error);
        }
        sqlite3_close(db);
        return ok;
    }
    // The first column of every row, as text.
    QStringList rows(const QByteArray &query) const
    {
        QStringList result;
        sqlite3 *db = nullptr;
        // Read-only, so that looking cannot create the file: with none at the path the result is
        // an empty list.
        if (sqlite3_open_v2(_path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            // No waiting for a lock: a journal that keeps others out has to show up as an error at
            // once.
            sqlite3_busy_timeout(db, 0);
            sqlite3_stmt *stmt = nullptr;
            if (sqlite3_prepare_v2(db, query.constData(), -1, &stmt, nullptr) == SQLITE_OK) {
                while (sqlite3_step(stmt) == SQLITE_ROW) {
                    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
                    result.append(text ? QString::fromUtf8(text) : QStringLiteral("<NULL>"));
                }
            } else {
                // Preparing a statement reads the schema, so a locked database or an unknown table
                // can already fail here. The error becomes a row of its own, which callers can
                // tell from data by its "<ERROR>" prefix.
                result.append(QStringLiteral("<ERROR> ") + QString::fromUtf8(sqlite3_errmsg(db)));
            }
            // Finalized before the close, as sqlite3_close refuses with SQLITE_BUSY while a
            // statement is left. A null statement is harmless here.
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return result;
    }

private:
    // Declared before _db, so destroyed after it: the connection is closed before the folder is
    // removed from under it.
    QTemporaryDir _dir;
    QString _path;
    std::unique_ptr<SyncJournalDb> _db;
};

// A complete record whose ids follow from the path, so records of different paths can be told
// apart by file id. The path, type and etag are what the tests vary; the other fields are the same
// each time.
SyncJournalFileRecord fileRecord(const QByteArray &path, ItemType type = ItemTypeFile, const QByteArray &etag = "etag")
{
    SyncJournalFileRecord rec;
    rec._path = path;
    rec._type = type;
    rec._etag = etag;
    // Widened before adding 1, so that a 32-bit hash cannot wrap round to 0. An inode of 0 is what
    // avoidingRenamesForgetsIdsBelowThePath expects of a forgotten one.
    rec._inode = quint64(qHash(path)) + 1;
    rec._modtime = 1700000000;
    rec._fileSize = 3;
    rec._fileId = "id-" + path;
    rec._remotePerm = RemotePermissions::fromServerString(QStringLiteral("WDNV"));
    return rec;
}

// Stops at the first record that fails. QVERIFY returns from this helper alone: the test counts as
// failed, but its own lines go on running.
void store(SyncJournalDb &db, const QList<SyncJournalFileRecord> &records)
{
    for (const auto &rec : records)
        QVERIFY(db.setFileRecord(rec));
}

// Keeps the order in which the journal reports the rows. Callers compare the list unsorted, so
// that order is part of what they check.
QByteArrayList pathsBelow(SyncJournalDb &db, const QByteArray &path)
{
    QByteArrayList paths;
    db.getFilesBelowPath(path, [&paths](const SyncJournalFileRecord &rec) { paths.append(rec._path); });
    return paths;
}

QByteArrayList childrenOf(SyncJournalDb &db, const QByteArray &path)
{
    QByteArrayList paths;
    db.listFilesInPath(path, [&paths](const SyncJournalFileRecord &rec) { paths.append(rec._path); });
    return paths;
}

// A path without a row leaves the fresh record's etag empty, so comparing with a real etag fails
// as it should. The lookup's own result is not looked at here.
QByteArray etagOf(SyncJournalDb &db, const QByteArray &path)
{
    SyncJournalFileRecord rec;
    db.getFileRecord(path, &rec);
    return rec._etag;
}

// Drops empty items, unlike QByteArray::split, which makes one empty item of an empty text:
// split("") gives an empty list here. Blanks are kept, so "A b,A" gives "A b" and "A".
QByteArrayList split(const char *list)
{
    QByteArrayList result;
    for (const auto &item : QByteArray(list).split(','))
        if (!item.isEmpty())
            result.append(item);
    return result;
}

// The write-ahead-log flag of an SQLite file header.
bool fileIsInWalMode(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // Bytes 18 and 19 of the header are the file's write and read versions, both 2 in
    // write-ahead-log mode. The flag lies in the file itself, so it can still be read after the
    // journal is closed. A file shorter than 20 bytes counts as not in that mode.
    const QByteArray header = f.read(20);
    return header.size() == 20 && header.at(18) == 2 && header.at(19) == 2;
}

// A file's bytes, or a marker when there is none.
QByteArray bytesAt(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("<no file>");
    // An empty file gives empty bytes, not the marker, so comparing contents before and after also
    // tells a file that appeared or went away.
    return file.readAll();
}

// Sets an environment variable for as long as the object lives and unsets it afterwards. A null
// value, such as a default QByteArray, unsets it from the start; this is how rows named "unset" or
// "default" are run. It has to be declared before the journal is opened, which is when the tests
// expect the value to be read.
class EnvironmentValue
{
public:
    EnvironmentValue(const char *name, const QByteArray &value)
        : _name(name)
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~EnvironmentValue() { qunsetenv(_name); }

private:
    // The pointer is kept, not the text: the name has to outlive the object, as the string
    // literals passed in do.
    const char *_name;
};

} // namespace

// The class has no data members, so the slots share just what belongs to the process, such as the
// environment and the logging rules; a slot that changes one of these resets it before it ends.
class TestSyncJournalDb : public QObject
{
    Q_OBJECT

private slots:
    // ---- journal file -------------------------------------------------

    void journalNameIdentifiesUserServerAndPath_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("remotePath");
        QTest::addColumn<QString>("name");
        // User, server and remote path lead to a fixed name. If the derivation changed, a journal
        // already lying in a folder would no longer be found under its name.
        QTest::newRow("folder") << QStringLiteral("alice") << QStringLiteral("https://cloud.example.com") << QStringLiteral("/Photos")
                                << QStringLiteral(".sync_fa530189a9f1.db");
        QTest::newRow("server below a path, empty remote path")
            << QStringLiteral("bob") << QStringLiteral("https://cloud.example.com/skarvelin") << QString() << QStringLiteral(".sync_9fd5fcb7f131.db");
    }
    void journalNameIdentifiesUserServerAndPath()
    {
        QFETCH(QString, user);
        QFETCH(QString, url);
        QFETCH(QString, remotePath);
        QFETCH(QString, name);
        QTemporaryDir dir;
        QCOMPARE(SyncJournalDb::makeDbName(dir.path(), QUrl(url), remotePath, user), name);
        // The writability probe leaves nothing behind.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

    // A link another program put in the place of the journal, or of a file
    // SQLite keeps beside it, is never followed: the journal is not opened,
    // with a message that says why, and nothing is made where it leads.
    void linkInPlaceOfTheJournalIsNotFollowed_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("journal") << QString();
        QTest::newRow("write-ahead log") << QStringLiteral("-wal");
        QTest::newRow("shared memory") << QStringLiteral("-shm");
        QTest::newRow("rollback journal") << QStringLiteral("-journal");
    }
    void linkInPlaceOfTheJournalIsNotFollowed()
    {
        QFETCH(QString, suffix);
        Journal journal;
        // For the files beside the journal a proper journal is made first, so that the link is the
        // one thing wrong. With an empty suffix the link takes the place of the journal itself.
        if (!suffix.isEmpty()) {
            // A journal of its own exists, closed cleanly.
            QVERIFY(journal.db().open());
            journal.reopen();
            QVERIFY(QFile::exists(journal.path()));
        }
        QTemporaryDir outside;
        const QString target = outside.filePath(QStringLiteral("elsewhere.db"));
        const QString link = journal.path() + suffix;
        // QFile::link does not overwrite, so whatever has the name goes first. Often nothing does,
        // which is why the result is not checked.
        QFile::remove(link);
        QVERIFY(QFile::link(target, link));

        // An object of its own on the same path; the fixture's db() is not used from here on.
        SyncJournalDb db(journal.path());
        QVERIFY(!db.open());
        QVERIFY2(db.lastDatabaseError().contains(QStringLiteral("symbolic link")), qPrintable(db.lastDatabaseError()));
        QVERIFY2(db.lastDatabaseError().contains(link), qPrintable(db.lastDatabaseError()));
        // The link's target does not exist, so opening through the link would have created it. An
        // empty folder shows that nothing was made there.
        QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        // The link is left as it was found, not replaced by a journal.
        QCOMPARE(QFileInfo(link).symLinkTarget(), target);
    }

    // The folder holding the journal may itself be reached through a link.
    void journalInAFolderReachedThroughALinkOpens()
    {
        Journal journal;
        QTemporaryDir links;
        const QString linked = links.filePath(QStringLiteral("folder"));
        QVERIFY(QFile::link(journal.folder(), linked));
        {
            // In a block of its own, so that the object is gone before the file is read by other
            // means.
            SyncJournalDb db(linked + QStringLiteral("/.sync_test.db"));
            QVERIFY2(db.open(), qPrintable(db.lastDatabaseError()));
            QVERIFY(db.setFileRecord(fileRecord("a.txt")));
            db.close();
        }
        // Looks under the folder's real path: the journal made through the link has to be a plain
        // file there.
        QVERIFY(QFileInfo(journal.path()).isFile());
        QVERIFY(!journal.rows("SELECT path FROM metadata").isEmpty());
    }

    void journalNameIsGivenAlsoForAnUnwritableFolder()
    {
        // Permission bits do not hold root back, so the probe would find the folder writable.
        if (::geteuid() == 0)
            QSKIP("root writes into read-only folders");
        QTemporaryDir dir;
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner);
        MessageCapture log;
        // The same user, server and remote path as the "folder" row of
        // journalNameIdentifiesUserServerAndPath, hence the same name: neither the folder nor its
        // permissions enter into it. What differs is the warning in the log.
        QCOMPARE(SyncJournalDb::makeDbName(dir.path(), QUrl(QStringLiteral("https://cloud.example.com")), QStringLiteral("/Photos"), QStringLiteral("alice")),
            QStringLiteral(".sync_fa530189a9f1.db"));
        QVERIFY(log.contains(QStringLiteral("Could not find a writable database path")));
        // Write permission goes back so that the temporary folder can be cleaned up.
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void pathHashMatchesKnownValues_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<qint64>("hash");
        // Both expected hashes have their top bit set, so they are negative as qint64. The cast
        // keeps the bits, which matters because SQLite integers are signed 64-bit numbers.
        QTest::newRow("empty") << QByteArray() << qint64(0x8db63936938575bfULL);
        QTest::newRow("abc") << QByteArray("abc") << qint64(0x9cb12e2bfea87243ULL);
    }
    void pathHashMatchesKnownValues()
    {
        QFETCH(QByteArray, path);
        QFETCH(qint64, hash);
        // The hash is the primary key of the metadata table. A function that gave another value
        // for the same path would not find the rows stored before.
        QCOMPARE(SyncJournalDb::getPHash(path), hash);
    }

    void newJournalHasTheFullSchemaForOtherPrograms()
    {
        const QString sqlite3 = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
        if (sqlite3.isEmpty())
            QSKIP("the sqlite3 program is not installed");

        Journal j;
        QVERIFY(j.db().open());
        // Closed first: while open, the journal would keep the sqlite3 program out.
        j.db().close();
        QVERIFY(fileIsInWalMode(j.path()));

        // Starts the program anew for each command and returns its trimmed output. If it cannot
        // run, the text is empty and the comparison that uses it fails.
        auto cli = [&](const QString &command) {
            QProcess p;
            p.start(sqlite3, { j.path(), command });
            p.waitForFinished();
            return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        };
        QCOMPARE(cli(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;")).split(QLatin1Char('\n')),
            QStringList({ QStringLiteral("async_poll"), QStringLiteral("blacklist"), QStringLiteral("caseconflicts"), QStringLiteral("checksumtype"),
                QStringLiteral("conflicts"), QStringLiteral("datafingerprint"), QStringLiteral("downloadinfo"), QStringLiteral("e2EeLockedFolders"),
                QStringLiteral("flags"), QStringLiteral("key_value_store"), QStringLiteral("metadata"), QStringLiteral("selectivesync"),
                QStringLiteral("uploadinfo"), QStringLiteral("version") }));
        // The sqlite3 program separates columns with "|": major 3, minor 9, patch 3 and the custom
        // text 20230819.
        QCOMPARE(cli(QStringLiteral("SELECT * FROM version;")), QStringLiteral("3|9|3|20230819"));
        QCOMPARE(cli(QStringLiteral("SELECT group_concat(name, ',') FROM pragma_table_info('metadata');")),
            QStringLiteral("phash,pathlen,path,inode,uid,gid,mode,modtime,type,md5,fileid,remotePerm,filesize,ignoredChildrenRemote,"
                           "contentChecksum,contentChecksumTypeId,e2eMangledName,isE2eEncrypted,isShared,lastShareStateFetchedTimestmap,"
                           "sharedByMe,lock,lockType,lockOwnerDisplayName,lockOwnerId,lockOwnerEditor,lockTime,lockTimeout,contentSeenAt,changetimeNs"));
        QCOMPARE(cli(QStringLiteral("SELECT group_concat(name, ',') FROM pragma_table_info('blacklist');")),
            QStringLiteral("path,lastTryEtag,lastTryModtime,retrycount,errorstring,lastTryTime,ignoreDuration,renameTarget,errorCategory,requestId"));
        QCOMPARE(cli(QStringLiteral("SELECT group_concat(name, ',') FROM pragma_table_info('conflicts');")),
            QStringLiteral("path,baseFileId,baseEtag,baseModtime,basePath"));
        // Indexes that SQLite makes by itself for a primary key have no SQL text. The condition
        // leaves them out, and the six explicitly created ones remain.
        QCOMPARE(cli(QStringLiteral("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name;")).split(QLatin1Char('\n')),
            QStringList({ QStringLiteral("blacklist_index"), QStringLiteral("metadata_e2e_id"), QStringLiteral("metadata_fileid"),
                QStringLiteral("metadata_inode"), QStringLiteral("metadata_parent"), QStringLiteral("metadata_path") }));
    }

    // An old journal is brought up to date by opening it: missing columns
    // are added, rows survive, and directories a flawed old client may
    // have recorded are listed on the server again.
    void olderJournalIsMigratedOnOpen_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<bool>("invalidatesDirectories");
        // 2.2.5 still has its directories invalidated and 2.5.0 no longer does; the rows leave
        // open where between the two the line lies.
        QTest::newRow("1.8.0") << QByteArray("1, 8, 0") << true;
        QTest::newRow("1.8.1") << QByteArray("1, 8, 1") << true;
        QTest::newRow("2.2.5") << QByteArray("2, 2, 5") << true;
        QTest::newRow("2.5.0") << QByteArray("2, 5, 0") << false;
        QTest::newRow("3.4.0") << QByteArray("3, 4, 0") << false;
    }
    void olderJournalIsMigratedOnOpen()
    {
        QFETCH(QByteArray, version);
        QFETCH(bool, invalidatesDirectories);

        Journal j;
        // phash is the key of the table, so the rows need the very hash the journal computes for
        // their paths; with an invented number the lookups below could not find them.
        const QByteArray dirHash = QByteArray::number(SyncJournalDb::getPHash("Docs"));
        const QByteArray fileHash = QByteArray::number(SyncJournalDb::getPHash("Docs/a.txt"));
        // This metadata table has 10 columns against the 30 expected after opening. The etag is in
        // md5, pathlen is 4 for "Docs" and 10 for "Docs/a.txt", and type is 2 for the directory
        // and 0 for the file. conflicts lacks basePath, uploadinfo lacks contentChecksum, and
        // several tables do not exist at all.
        QVERIFY(j.sql("CREATE TABLE metadata(phash INTEGER(8),pathlen INTEGER,path VARCHAR(4096),inode INTEGER,uid INTEGER,gid INTEGER,"
                      "mode INTEGER,modtime INTEGER(8),type INTEGER,md5 VARCHAR(32),PRIMARY KEY(phash));"
                      "CREATE TABLE blacklist (path VARCHAR(4096),lastTryEtag VARCHAR[32],lastTryModtime INTEGER[8],retrycount INTEGER,"
                      "errorstring VARCHAR[4096],PRIMARY KEY(path));"
                      "CREATE TABLE uploadinfo(path VARCHAR(4096),chunk INTEGER,transferid INTEGER,errorcount INTEGER,size INTEGER(8),"
                      "modtime INTEGER(8),PRIMARY KEY(path));"
                      "CREATE TABLE conflicts(path TEXT PRIMARY KEY,baseFileId TEXT,baseEtag TEXT,baseModtime INTEGER);"
                      "CREATE TABLE version(major INTEGER(8),minor INTEGER(8),patch INTEGER(8),custom VARCHAR(256));"
                      "INSERT INTO version VALUES (" + version + ", '');"
                      "INSERT INTO metadata VALUES (" + dirHash + ", 4, 'Docs', 11, 0, 0, 0, 1500000000, 2, 'dir-etag');"
                      "INSERT INTO metadata VALUES (" + fileHash + ", 10, 'Docs/a.txt', 12, 0, 0, 0, 4102444800, 0, 'file-etag');"
                      "INSERT INTO blacklist VALUES ('Docs/b.txt', 'e', 5, 2, 'Server said no');"));

        QVERIFY(j.db().open());

        // Invalidation concerns directories alone: the file's etag below stays "file-etag" for
        // every one of the versions.
        QCOMPARE(etagOf(j.db(), "Docs"), invalidatesDirectories ? QByteArray("_invalid_") : QByteArray("dir-etag"));
        SyncJournalFileRecord file;
        QVERIFY(j.db().getFileRecord(QByteArray("Docs/a.txt"), &file));
        QCOMPARE(file._etag, QByteArray("file-etag"));
        QCOMPARE(file._modtime, qint64(4102444800));
        // A column added to an existing row holds NULL. For permissions that reads as not known,
        // which differs from known to allow nothing.
        QVERIFY(file._remotePerm.isNull());
        QVERIFY(file._checksumHeader.isEmpty());
        // When its content was seen is not known: taken as long before its
        // file time, so the file is not read to check it.
        QCOMPARE(file._contentSeenAt, qint64(0));
        QVERIFY(!file.isContentUnsure(4102444800));

        const auto blacklisted = j.db().errorBlacklistEntry(QStringLiteral("Docs/b.txt"));
        QCOMPARE(blacklisted._errorString, QStringLiteral("Server said no"));
        // The old table had no lastTryTime, so the entry reads as 0. It is still returned with its
        // text, though blacklistValidity does not accept an entry that was never tried as valid.
        QCOMPARE(blacklisted._lastTryTime, 0);

        // Rows added now use the new columns.
        auto rec = fileRecord("Docs/c.txt");
        rec._checksumHeader = "SHA1:abc";
        QVERIFY(j.db().setFileRecord(rec));
        j.db().setUploadInfo(QStringLiteral("Docs/c.txt"), { 1, 7, 3, 5, 0, true, "SHA1:abc" });
        j.db().setConflictRecord({ "Docs/c (conflicted copy).txt", "id", 5, "etag", "Docs/c.txt" });
        // Closed so that the SQL below can read the file, and so that it sees what was stored
        // rather than what the connection holds.
        j.db().close();

        QCOMPARE(j.rows("SELECT major || '.' || minor || '.' || patch || ' ' || custom FROM version"), QStringList(QStringLiteral("3.9.3 20230819")));
        // The 20 columns the old table lacked were added and the 10 old ones kept.
        QCOMPARE(j.rows("SELECT count(*) FROM pragma_table_info('metadata')"), QStringList(QStringLiteral("30")));
        QCOMPARE(j.rows("SELECT contentChecksum FROM uploadinfo"), QStringList(QStringLiteral("SHA1:abc")));
        QCOMPARE(j.rows("SELECT basePath FROM conflicts"), QStringList(QStringLiteral("Docs/c.txt")));
        QCOMPARE(j.rows("SELECT count(*) FROM sqlite_master WHERE name = 'blacklist_index'"), QStringList(QStringLiteral("1")));
    }

    void brokenJournalIsRecreated()
    {
        Journal j;
        // The companion files are filled with the same bytes: a new journal must not take over a
        // log that belonged to the broken one.
        for (const auto &suffix : { QString(), QStringLiteral("-wal"), QStringLiteral("-shm") }) {
            QFile f(j.path() + suffix);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(4096, '\x17'));
        }
        // Something still reads the broken file (a backup, say): its inode
        // stays taken once it is removed, and the new file gets another.
        QFile reader(j.path());
        QVERIFY(reader.open(QIODevice::ReadOnly));

        MessageCapture log;
        QVERIFY(j.db().open());
        QVERIFY(log.contains(QStringLiteral("Consistency check failed, removing broken db")));
        store(j.db(), { fileRecord("a.txt") });
        // Reading through a new object shows that the record went into the file at the path, not
        // into the removed one that the reader still holds open.
        j.reopen();
        QCOMPARE(etagOf(j.db(), "a.txt"), QByteArray("etag"));
    }

    void oldJournalNameIsMigrated_data()
    {
        QTest::addColumn<bool>("withCompanions");
        QTest::addColumn<bool>("newFileExists");
        QTest::newRow("closed cleanly") << false << false;
        QTest::newRow("with write-ahead log") << true << false;
        // In this row the old journal has no log while the new name has one. The stale log must go
        // too, or it would lie beside a database it does not belong to.
        QTest::newRow("replaces a fresh new journal") << false << true;
    }
    void oldJournalNameIsMigrated()
    {
        QFETCH(bool, withCompanions);
        QFETCH(bool, newFileExists);
        QTemporaryDir dir;
        const QString folder = dir.path() + QLatin1Char('/');
        const QString oldName = folder + QStringLiteral(".quarn_journal.db");
        const QString newName = folder + QStringLiteral(".sync_0123456789ab.db");

        // The contents are plain words, not databases: what is checked is which file ends up under
        // which name. The file is closed when the lambda returns, so its bytes are written by the
        // time the migration runs.
        auto write = [](const QString &path, const QByteArray &content) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        };
        write(oldName, "old journal");
        if (withCompanions) {
            write(oldName + QStringLiteral("-wal"), "old wal");
            write(oldName + QStringLiteral("-shm"), "old shm");
        }
        if (newFileExists) {
            write(newName, "empty new journal");
            write(newName + QStringLiteral("-wal"), "new wal");
        }

        QVERIFY(SyncJournalDb::maybeMigrateDb(folder, newName));
        QVERIFY(!QFile::exists(oldName));
        QFile moved(newName);
        QVERIFY(moved.open(QIODevice::ReadOnly));
        QCOMPARE(moved.readAll(), QByteArray("old journal"));
        // With withCompanions the old files have moved along; without it no log may be left, not
        // even the one written under the new name above.
        QCOMPARE(QFile::exists(newName + QStringLiteral("-wal")), withCompanions);
        QCOMPARE(QFile::exists(newName + QStringLiteral("-shm")), withCompanions);

        // The old name is gone by now. Having nothing to migrate counts as success, so the call
        // can be made at every start.
        QVERIFY(SyncJournalDb::maybeMigrateDb(folder, newName));
    }

    // Outside a transaction a write right after the deletion notices it (it
    // would be lost in the unlinked file); a read, which finds what the
    // journal held a moment before, notices within a short while. A journal
    // that was there and is gone is not made anew (its folder was moved or
    // removed: an empty journal would take the whole server for new): every
    // operation fails until the file is back, or until the user allows a
    // new one.
    void journalDeletedUnderAnOpenConnectionIsNotMadeAnew_data()
    {
        QTest::addColumn<bool>("write");
        QTest::addColumn<bool>("putBack"); // else the user allows a new journal
        QTest::newRow("write, put back") << true << true;
        QTest::newRow("read, put back") << false << true;
        QTest::newRow("write, new journal allowed") << true << false;
        QTest::newRow("read, new journal allowed") << false << false;
    }

    void journalDeletedUnderAnOpenConnectionIsNotMadeAnew()
    {
        QFETCH(bool, write);
        QFETCH(bool, putBack);
        Journal j;
        store(j.db(), { fileRecord("a.txt") });
        // Closing folds the log into the main file, so copying that one file gives a complete
        // journal.
        j.db().close();
        const QString saved = j.folder() + QStringLiteral("/saved.db");
        QVERIFY(QFile::copy(j.path(), saved));
        SyncJournalFileRecord rec;
        // An operation after close() opens the journal again. From here on a connection is open on
        // the file about to be removed.
        QVERIFY(j.db().getFileRecord(QByteArray("a.txt"), &rec));
        QVERIFY(rec.isValid());
        QSignalSpy lost(&j.db(), &SyncJournalDb::lost);
        QVERIFY(QFile::remove(j.path()));
        // The log goes along with the journal; it need not exist, so the result is not checked.
        QFile::remove(j.path() + QStringLiteral("-wal"));

        MessageCapture log;
        if (write) {
            QVERIFY(!j.db().setFileRecord(fileRecord("c.txt")));
        } else {
            bool noticed = false;
            // The macro evaluates its expression again and again. `noticed` remembers the first
            // failed read, so no further read runs after it and the checks below see the state
            // that one left.
            QTRY_VERIFY_WITH_TIMEOUT(noticed || (noticed = !j.db().getFileRecord(QByteArray("a.txt"), &rec)), 5000);
        }
        QVERIFY(log.contains(QStringLiteral("Database open, but file")));
        QVERIFY(j.db().isLost());
        // Told once, when the loss is noticed; the operations refused further down add no second
        // signal.
        QCOMPARE(lost.count(), 1);

        // Neither a read nor a write makes a new file.
        QVERIFY(!j.db().getFileRecord(QByteArray("a.txt"), &rec));
        QVERIFY(!j.db().setFileRecord(fileRecord("b.txt")));
        QVERIFY(!j.db().open());
        QVERIFY(!QFile::exists(j.path()));
        QCOMPARE(lost.count(), 1);

        if (putBack) {
            QVERIFY(QFile::copy(saved, j.path()));
            // The file put back is the journal once its owner takes it.
            QVERIFY(j.db().adoptFileAtPath());
            QVERIFY(j.db().getFileRecord(QByteArray("a.txt"), &rec));
            // The saved copy was made after a.txt was stored, so the record is back along with the
            // file.
            QVERIFY(rec.isValid());
            QVERIFY(!j.db().isLost());
        } else {
            j.db().allowNewJournal();
            QVERIFY(!j.db().isLost());
            // Here the read itself makes the new journal. It succeeds although the record does not
            // exist: the return value tells whether the journal could be read, isValid() whether a
            // row was found.
            QVERIFY(j.db().getFileRecord(QByteArray("a.txt"), &rec));
            QVERIFY(!rec.isValid());
            QVERIFY(QFile::exists(j.path()));
        }
        store(j.db(), { fileRecord("b.txt") });
        QCOMPARE(etagOf(j.db(), "b.txt"), QByteArray("etag"));
        // c.txt is the record whose write was refused in the "write" rows; it must not turn up
        // later in either journal.
        QVERIFY(j.db().getFileRecord(QByteArray("c.txt"), &rec));
        QVERIFY(!rec.isValid());

        // The journal goes again, after it came back: noticed again.
        QVERIFY(QFile::remove(j.path()));
        QFile::remove(j.path() + QStringLiteral("-wal"));
        QVERIFY(!j.db().setFileRecord(fileRecord("d.txt")));
        // The second loss counts separately: recovering by either way makes the journal watch for
        // a loss and report it afresh.
        QTRY_COMPARE(lost.count(), 2);
        QVERIFY(!QFile::exists(j.path()));
    }

    // A sync run keeps a transaction open and looks for the file less
    // often; a deleted journal is still noticed within a short while.
    void journalDeletedDuringATransactionIsNoticed()
    {
        Journal j;
        store(j.db(), { fileRecord("a.txt") });
        // The true leaves a new transaction open after the commit, which is the state a sync run
        // works in.
        j.db().commit(QStringLiteral("test"), true);
        QVERIFY(QFile::remove(j.path()));
        QFile::remove(j.path() + QStringLiteral("-wal"));

        MessageCapture log;
        SyncJournalFileRecord rec;
        // Each look may reopen the journal: stop at the first that noticed.
        bool noticed = false;
        QTRY_VERIFY_WITH_TIMEOUT(noticed || (noticed = !j.db().getFileRecord(QByteArray("a.txt"), &rec)), 5000);
        QVERIFY(log.contains(QStringLiteral("Database open, but file")));
        QVERIFY(j.db().isLost());
        // Once lost, the journal keeps refusing, and no new file appears at the path.
        QVERIFY(!j.db().getFileRecord(QByteArray("a.txt"), &rec));
        QVERIFY(!QFile::exists(j.path()));
    }

    // A second name given to the journal file while it is open (a backup
    // made with hard links, or the file linked into another folder): every
    // write, and the log folded in when closing, would change that copy too.
    // The connection lets go at the next look, the write fails, and the file
    // under the other name keeps its bytes, also after closing.
    void journalHardLinkedWhileOpenIsNotWrittenOn_data()
    {
        QTest::addColumn<QString>("step");
        QTest::newRow("write") << QStringLiteral("write");
        QTest::newRow("write during a run") << QStringLiteral("run");
        QTest::newRow("read") << QStringLiteral("read");
    }

    void journalHardLinkedWhileOpenIsNotWrittenOn()
    {
        QFETCH(QString, step);
        Journal j;
        store(j.db(), { fileRecord("a.txt") });
        // Ends the transaction without starting another, so that "write" and "read" happen outside
        // one; "run" starts its own below.
        j.db().commit(QStringLiteral("test"), false);
        if (step == QLatin1String("run"))
            j.db().commitIfNeededAndStartNewTransaction(QStringLiteral("run"));
        QVERIFY(j.db().isOpen());
        const QString backup = j.folder() + QStringLiteral("/backup");
        QVERIFY(QDir().mkpath(backup));
        const QString linked = backup + QStringLiteral("/.sync_test.db");
        // The system's link() gives the same file a second name. QFile::link would make a symbolic
        // link, which is another case.
        QCOMPARE(::link(QFile::encodeName(j.path()).constData(), QFile::encodeName(linked).constData()), 0);
        const QByteArray linkedBefore = bytesAt(linked);
        QSignalSpy lost(&j.db(), &SyncJournalDb::lost);

        MessageCapture log;
        SyncJournalFileRecord rec;
        // A run's writes and reads look at the file only now and then.
        if (step == QLatin1String("read")) {
            bool noticed = false;
            QTRY_VERIFY_WITH_TIMEOUT(noticed || (noticed = !j.db().getFileRecord(QByteArray("a.txt"), &rec)), 5000);
        } else if (step == QLatin1String("run")) {
            int n = 0;
            bool noticed = false;
            // Each attempt writes a record of another name, run1.txt, run2.txt and so on, until
            // one is refused. Attempts before that may succeed; they must not reach the main file,
            // whose bytes are compared at the end.
            QTRY_VERIFY_WITH_TIMEOUT(
                noticed || (noticed = !j.db().setFileRecord(fileRecord("run" + QByteArray::number(++n) + ".txt"))), 5000);
        } else {
            QVERIFY(!j.db().setFileRecord(fileRecord("b.txt")));
        }
        QVERIFY(log.contains(QStringLiteral("has another name now")));
        QCOMPARE(lost.count(), 1);
        // This state differs from a replaced file: the file at the path is still the one that was
        // opened, but it now has two names.
        QCOMPARE(j.db().fileAtPath(), SyncJournalDb::FileAtPath::HardLinked);
        // Not opened again while the other name is there.
        QVERIFY(!j.db().setFileRecord(fileRecord("c.txt")));
        QVERIFY(!j.db().open());
        // Checkpoint and close are the moments at which a log is normally folded into the main
        // file. After the connection let go, neither may do so.
        j.db().walCheckpoint();
        j.db().close();
        j.reopen();
        QCOMPARE(bytesAt(linked), linkedBefore);
        // Both names lead to the same file, so the journal's own path has to show the same bytes.
        QCOMPARE(bytesAt(j.path()), linkedBefore);
    }

    // ---- the log beside the journal ----------------------------------

    // The write-ahead log and the shared-memory file beside the journal are
    // part of it. A restore puts back a backup's log (renamed over the name,
    // as rsync does), a shared-memory file turns up, the log gets a second
    // name in a backup, or it is removed: the journal at the path is another
    // one. Whatever the program does first (a run's commit, a write, a
    // checkpoint, closing), nothing more goes into the files it had, the
    // files at the path stay byte for byte as they were put there (the old
    // log is not folded into them), and once taken, the journal put back is
    // read: its records, not the old ones.
    void journalWhoseLogChangesIsAnotherFile_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("firstStep");
        QTest::addColumn<QString>("putBackHas"); // which of a.txt and b.txt
        const struct
        {
            const char *name;
            const char *how;
            // Which records the files at the path hold after the change. The copied log has a.txt
            // but was taken before b.txt was stored; linked or with a shared-memory file beside
            // it, the current log has both. With the log removed neither is left, as both were
            // still in the log and not yet in the main file.
            const char *has;
        } cases[] = {
            { "log replaced by rename", "replaced", "a.txt" },
            { "shared-memory file put beside", "shm", "a.txt,b.txt" },
            { "log hard-linked elsewhere", "linked", "a.txt,b.txt" },
            { "log removed", "removed", "" },
        };
        for (const auto &c : cases) {
            for (const char *step : { "commit", "write", "checkpoint", "close" }) {
                // Four changes times four first steps make 16 rows, each with a journal of its
                // own, so no step meets a change that was already noticed.
                QTest::newRow(qPrintable(QStringLiteral("%1, then %2").arg(QLatin1String(c.name), QLatin1String(step))))
                    << QString::fromLatin1(c.how) << QString::fromLatin1(step) << QString::fromLatin1(c.has);
            }
        }
    }

    void journalWhoseLogChangesIsAnotherFile()
    {
        QFETCH(QString, how);
        QFETCH(QString, firstStep);
        QFETCH(QString, putBackHas);
        Journal j;
        const QString log = j.path() + QStringLiteral("-wal");
        const QString shm = j.path() + QStringLiteral("-shm");
        store(j.db(), { fileRecord("a.txt") });
        j.db().commit(QStringLiteral("test"), false);
        QVERIFY(QFile::exists(log));
        // In SQLite's exclusive locking mode the index of the log is kept in memory, without a
        // shared-memory file. One that turns up beside the journal was therefore put there by
        // someone else.
        QVERIFY(!QFile::exists(shm));
        // The backup's log, copied while the journal is open.
        const QString backupLog = j.folder() + QStringLiteral("/backup.db-wal");
        // Copied after a.txt was committed and before b.txt is stored, so this log knows just the
        // first of them.
        QVERIFY(QFile::copy(log, backupLog));
        store(j.db(), { fileRecord("b.txt") });
        j.db().commit(QStringLiteral("test"), false);
        if (firstStep == QLatin1String("commit")) {
            // A run's write, still to be committed.
            j.db().commitIfNeededAndStartNewTransaction(QStringLiteral("run"));
            // c.txt is written but not committed. The commit that follows as the first step must
            // not carry it into any file.
            store(j.db(), { fileRecord("c.txt") });
        }
        QCOMPARE(j.db().fileAtPath(), SyncJournalDb::FileAtPath::TheOpenedOne);

        // The log the connection has, through a handle of the test's own.
        QFile oldLog(log);
        // The handle is opened before the change and keeps the old log readable even when its name
        // is replaced or removed. That shows whether the connection still wrote into it.
        QVERIFY(oldLog.open(QIODevice::ReadOnly));
        const QByteArray oldLogBytes = oldLog.readAll();
        const QString otherName = j.folder() + QStringLiteral("/linked.db-wal");
        if (how == QLatin1String("replaced")) {
            QVERIFY(QFile::copy(backupLog, log + QStringLiteral(".part")));
            // std::rename replaces the existing log in one step; QFile::rename would refuse
            // because the name is taken.
            QCOMPARE(std::rename(QFile::encodeName(log + QStringLiteral(".part")).constData(), QFile::encodeName(log).constData()), 0);
        } else if (how == QLatin1String("shm")) {
            QFile file(shm);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The file is closed at the end of this branch, so its bytes are in place before they
            // are recorded below.
            QCOMPARE(file.write(QByteArray(32768, '\0')), qint64(32768));
        } else if (how == QLatin1String("linked")) {
            QCOMPARE(::link(QFile::encodeName(log).constData(), QFile::encodeName(otherName).constData()), 0);
        } else {
            QVERIFY(QFile::remove(log));
        }
        // The contents of journal, log and shared-memory file in one list. Absent files count by
        // their marker, so the later comparison also fails if one of them is created or removed.
        const auto atPath = [&] { return QByteArrayList{ bytesAt(j.path()), bytesAt(log), bytesAt(shm) }; };
        const QByteArrayList putThere = atPath();
        QSignalSpy lost(&j.db(), &SyncJournalDb::lost);

        SyncJournalFileRecord rec;
        // Neither commit, checkpoint nor close gives a result to test here; that they noticed the
        // change shows in the state asked for afterwards. The write alone can be checked directly.
        if (firstStep == QLatin1String("commit"))
            j.db().commit(QStringLiteral("run"), false);
        else if (firstStep == QLatin1String("write"))
            QVERIFY(!j.db().setFileRecord(fileRecord("c.txt")));
        else if (firstStep == QLatin1String("checkpoint"))
            j.db().walCheckpoint();
        else
            j.db().close();

        QCOMPARE(j.db().fileAtPath(), SyncJournalDb::FileAtPath::AnotherOne);
        // Not used on, nor opened again behind the owner's back.
        QVERIFY(!j.db().setFileRecord(fileRecord("d.txt")));
        QVERIFY(!j.db().getFileRecord(QByteArray("a.txt"), &rec));
        j.db().walCheckpoint();
        j.db().close();
        // One signal for the whole series of refused operations, whichever of them came first.
        QCOMPARE(lost.count(), 1);
        QCOMPARE(atPath(), putThere);
        // Reading the log above left the position at its end, so it goes back to the start.
        QVERIFY(oldLog.seek(0));
        QCOMPARE(oldLog.readAll(), oldLogBytes);

        // The owner accepts what lies at the path, and the journal opens again on those files.
        QVERIFY(j.db().adoptFileAtPath());
        QCOMPARE(j.db().fileAtPath(), SyncJournalDb::FileAtPath::TheOpenedOne);
        const QStringList has = putBackHas.split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const char *path : { "a.txt", "b.txt", "c.txt", "d.txt" }) {
            QVERIFY(j.db().getFileRecord(QByteArray(path), &rec));
            // The lookup succeeds for a record that does not exist, so isValid() is what counts.
            // c.txt and d.txt are in none of the lists: their writes were refused or never
            // committed.
            QVERIFY2(rec.isValid() == has.contains(QLatin1String(path)), path);
        }
        // Written on, it is a journal of its own: the other name of a linked
        // log keeps what it had. (Beside the shared-memory file put there,
        // the log at the path is the old one, and now the journal's again.)
        store(j.db(), { fileRecord("e.txt") });
        j.db().commit(QStringLiteral("test"), false);
        j.db().close();
        // Left out for the shared-memory row, where the log at the path is the one the handle has
        // open, and e.txt has just been written through it.
        if (how != QLatin1String("shm")) {
            QVERIFY(oldLog.seek(0));
            QCOMPARE(oldLog.readAll(), oldLogBytes);
        }
        if (how == QLatin1String("linked"))
            QCOMPARE(bytesAt(otherName), oldLogBytes);
        QCOMPARE(etagOf(j.db(), "e.txt"), QByteArray("etag"));
        QCOMPARE(lost.count(), 1);
    }

    // ---- environment tuning -----------------------------------------

    void journalModeComesOnlyFromAnAllowedValue_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("wal");
        QTest::addColumn<bool>("refused");
        // A null value leaves the variable unset, which gives the default, the write-ahead log,
        // with no message.
        QTest::newRow("unset") << QByteArray() << true << false;
        QTest::newRow("delete, lower case") << QByteArray("delete") << false << false;
        QTest::newRow("truncate") << QByteArray("TRUNCATE") << false << false;
        QTest::newRow("wal") << QByteArray("WAL") << true << false;
        // The value has to match an allowed name as a whole. This one begins with a valid mode but
        // is refused altogether, so the default applies, not DELETE.
        QTest::newRow("statement appended") << QByteArray("DELETE; DROP TABLE metadata") << true << true;
        QTest::newRow("unknown mode") << QByteArray("WAL2") << true << true;
    }
    void journalModeComesOnlyFromAnAllowedValue()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, wal);
        QFETCH(bool, refused);
        // Set before the journal exists, as the value has to be there when the connection is
        // opened.
        EnvironmentValue env("FERNWOLD_SQLITE_JOURNAL_MODE", value);
        MessageCapture log;
        Journal j;
        store(j.db(), { fileRecord("a.txt") });
        j.db().close();
        // Read from the header after closing, so it tells the mode the file is really in, not the
        // one that was asked for.
        QCOMPARE(fileIsInWalMode(j.path()), wal);
        QCOMPARE(log.contains(QStringLiteral("Ignoring FERNWOLD_SQLITE_JOURNAL_MODE")), refused);
        // The table and its row are still there whatever the value held.
        QCOMPARE(j.rows("SELECT path FROM metadata"), QStringList(QStringLiteral("a.txt")));
    }

    void lockingModeComesOnlyFromAnAllowedValue_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("othersCanRead");
        // The default is the strict one: while the journal is open, other connections cannot read
        // it.
        QTest::newRow("default keeps others out") << QByteArray() << false;
        QTest::newRow("normal") << QByteArray("normal") << true;
        QTest::newRow("statement appended") << QByteArray("NORMAL; PRAGMA writable_schema=ON") << false;
    }
    void lockingModeComesOnlyFromAnAllowedValue()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, othersCanRead);
        EnvironmentValue env("FERNWOLD_SQLITE_LOCKING_MODE", value);
        Journal j;
        store(j.db(), { fileRecord("a.txt") });
        // Committed without starting a new transaction, so that the row could be seen from outside
        // if locking allowed it.
        j.db().commit(QStringLiteral("test"), false);
        // Taken while the journal is still open. Kept out, rows() gives either nothing or its
        // "<ERROR>" row, depending on where SQLite meets the lock; both are accepted below.
        const QStringList seen = j.rows("SELECT path FROM metadata");
        if (othersCanRead)
            QCOMPARE(seen, QStringList(QStringLiteral("a.txt")));
        else
            QVERIFY(seen.isEmpty() || seen.first().startsWith(QStringLiteral("<ERROR>")));
        j.db().close();
        // Once closed, the row can be read under each of the values, so its absence before was due
        // to the lock and not to a lost write.
        QCOMPARE(j.rows("SELECT path FROM metadata"), QStringList(QStringLiteral("a.txt")));
    }

    void tempStoreComesOnlyFromAnAllowedValue_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("applied");
        QTest::newRow("memory") << QByteArray("MEMORY") << true;
        QTest::newRow("number") << QByteArray("2") << true;
        QTest::newRow("statement appended") << QByteArray("2; DROP TABLE flags") << false;
    }
    void tempStoreComesOnlyFromAnAllowedValue()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, applied);
        EnvironmentValue env("FERNWOLD_SQLITE_TEMP_STORE", value);
        MessageCapture log;
        Journal j;
        QVERIFY(j.db().open());
        // The setting belongs to the connection and leaves no trace in the file, so the log tells
        // whether it was applied.
        QCOMPARE(log.contains(QStringLiteral("sqlite3 with temp_store =")), applied);
        QCOMPARE(log.contains(QStringLiteral("Ignoring FERNWOLD_SQLITE_TEMP_STORE")), !applied);
        j.db().close();
        // The table named in the appended statement still exists: nothing after the number was
        // run.
        QCOMPARE(j.rows("SELECT count(*) FROM sqlite_master WHERE name = 'flags'"), QStringList(QStringLiteral("1")));
    }

    // ---- other processes ----------------------------------------------

    void anotherProcessSeesCommittedRowsInNormalLockingMode()
    {
        const QString sqlite3 = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
        if (sqlite3.isEmpty())
            QSKIP("the sqlite3 program is not installed");
        EnvironmentValue env("FERNWOLD_SQLITE_LOCKING_MODE", "NORMAL");
        Journal j;
        store(j.db(), { fileRecord("a.txt") });
        // No transaction may stay open here, or the other process could not get its own write in.
        j.db().commit(QStringLiteral("test"), false);

        QProcess p;
        // The program waits up to 5000 ms for a lock instead of failing at once. It first reads a
        // row the journal committed, then writes one for the journal to find.
        p.start(sqlite3, { j.path(), QStringLiteral(".timeout 5000"),
                             QStringLiteral("SELECT path FROM metadata;"),
                             QStringLiteral("INSERT INTO key_value_store VALUES ('last_sync', 42);") });
        QVERIFY(p.waitForFinished());
        QCOMPARE(p.exitCode(), 0);
        QCOMPARE(p.readAllStandardOutput().trimmed(), QByteArray("a.txt"));
        // The connection that was open all the while sees the other process's row: 42 rather than
        // the default -1.
        QCOMPARE(j.db().keyValueStoreGetInt(QStringLiteral("last_sync"), -1), 42);
    }

    void writeWaitsWhileAnotherConnectionHoldsTheLock()
    {
        EnvironmentValue env("FERNWOLD_SQLITE_LOCKING_MODE", "NORMAL");
        Journal j;
        QVERIFY(j.db().open());

        std::promise<void> locked;
        // Uses a plain SQLite connection on a thread of its own. The exclusive transaction keeps
        // all other writers out until its commit some 300 ms later.
        std::thread holder([&j, &locked] {
            sqlite3 *other = nullptr;
            sqlite3_open(j.path().toUtf8().constData(), &other);
            sqlite3_exec(other, "BEGIN EXCLUSIVE; INSERT INTO key_value_store VALUES ('holder', 1);", nullptr, nullptr, nullptr);
            locked.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
            sqlite3_close(other);
        });
        // Waits until the lock is really held; otherwise the write below might come first and meet
        // no lock at all.
        locked.get_future().wait();

        const auto result = j.db().setFileRecord(fileRecord("a.txt"));
        // Joined before the first check: a failing QVERIFY returns from the function, and
        // destroying a thread that was not joined ends the program.
        holder.join();
        QVERIFY(result);
        QCOMPARE(etagOf(j.db(), "a.txt"), QByteArray("etag"));
        // The holder's row is there too, so the write waited for the other commit instead of
        // pushing it aside.
        QCOMPARE(j.db().keyValueStoreGetInt(QStringLiteral("holder"), 0), 1);
    }

    // ---- waits for the disk -------------------------------------------

    // After a restore the disk is busy with the restored files, and every
    // sync of the journal waits behind them. The first frames of a log that
    // starts in an empty file are written without syncing its header (no
    // older frames are there to come back); a large commit made in the
    // background checkpoints the log, syncs and all, on the journal's own
    // thread; a new header written over older frames is still synced.
    void largeCommitWaitsForTheDiskOffTheCallersThread()
    {
        using Kind = Test::FaultySqliteVfs::FileKind;
        Journal j;
        store(j.db(), { fileRecord("d", ItemTypeDirectory) });
        j.reopen(); // closing checkpoints the log and removes it
        const QString log = j.path() + QStringLiteral("-wal");
        QVERIFY(!QFileInfo::exists(log));

        // Made before the journal opens, so that the connection goes through it and its syncs are
        // counted by thread and by kind of file.
        Test::FaultySqliteVfs vfs;
        const auto here = std::this_thread::get_id();
        QVERIFY(j.db().open());
        const auto reset = j.db().forceRemoteDiscoveryNextSync(); // as before a fresh comparison
        QTRY_VERIFY(reset.isFinished());
        // Shows that frames were really written; without it, zero syncs could just mean that
        // nothing had happened.
        QVERIFY(QFileInfo(log).size() > 0);
        QCOMPARE(vfs.syncsOn(here, Kind::WriteAheadLog), 0);
        QCOMPARE(vfs.syncsOn(here, Kind::MainDb), 0);

        constexpr int records = 30000; // the log holds more than 1000 pages
        j.db().commitIfNeededAndStartNewTransaction(QStringLiteral("test"));
        for (int i = 0; i < records; ++i)
            QVERIFY(j.db().setFileRecord(fileRecord("d/f" + QByteArray::number(i))));
        // The files' directory entries are made durable before the records
        // naming them, by their owner on its own thread.
        std::mutex durableMutex;
        // Filled by the callback and guarded by a mutex, as a callback wrongly run on the
        // journal's thread would touch it from there.
        std::vector<std::thread::id> filesMadeDurable;
        j.db().setBeforeRecordsAreDurable([&] {
            std::lock_guard<std::mutex> lock(durableMutex);
            filesMadeDurable.push_back(std::this_thread::get_id());
        });
        auto committed = j.db().commitInBackground(QStringLiteral("test"));
        QTRY_VERIFY(committed.isFinished());
        // Exactly one entry, and it is this thread: the files were made durable once, by the
        // caller and not by the journal's thread.
        QCOMPARE(filesMadeDurable, std::vector<std::thread::id>({ here }));
        QCOMPARE(vfs.syncsOn(here, Kind::WriteAheadLog), 0);
        QCOMPARE(vfs.syncsOn(here, Kind::MainDb), 0);
        // The checkpoint made the log durable, then the database.
        QVERIFY(vfs.syncsOffThread(here, Kind::WriteAheadLog) > 0);
        QVERIFY(vfs.syncsOffThread(here, Kind::MainDb) > 0);

        // The log was folded in whole: the next write starts it anew, over
        // the frames it held.
        vfs.clearSyncs();
        QVERIFY(j.db().setFileRecord(fileRecord("d/after")));
        j.db().commit(QStringLiteral("test"), false);
        // Here the caller's thread does sync. The new header goes over frames of the earlier log,
        // which could otherwise be taken for valid ones again after a crash.
        QVERIFY(vfs.syncsOn(here, Kind::WriteAheadLog) > 0);

        // The callback refers to local variables, so it is taken out before the journal is closed
        // and could call it again.
        j.db().setBeforeRecordsAreDurable({});
        j.reopen();
        // The 30000 files plus "d" and "d/after" make 30002 rows.
        QCOMPARE(j.rows("SELECT count(*) FROM metadata"), QStringList(QString::number(records + 2)));
        // The reset from the start of the test has survived the large commit and the closing.
        QCOMPARE(etagOf(j.db(), "d"), QByteArray("_invalid_"));
    }

    // Without the log every commit syncs: in the background too, the
    // files are made durable first on the caller's thread, not on the
    // journal's own.
    void backgroundCommitWithoutTheLogMakesFilesDurableHere()
    {
        // With a rollback journal a commit syncs by itself, so there is no log whose checkpoint
        // could take over the waiting.
        EnvironmentValue env("FERNWOLD_SQLITE_JOURNAL_MODE", "DELETE");
        Journal j;
        QVERIFY(j.db().open());
        j.db().commitIfNeededAndStartNewTransaction(QStringLiteral("test"));
        store(j.db(), { fileRecord("a.txt") });
        std::mutex durableMutex;
        std::vector<std::thread::id> filesMadeDurable;
        j.db().setBeforeRecordsAreDurable([&] {
            std::lock_guard<std::mutex> lock(durableMutex);
            filesMadeDurable.push_back(std::this_thread::get_id());
        });
        const auto committed = j.db().commitInBackground(QStringLiteral("test"));
        QTRY_VERIFY(committed.isFinished());
        // One entry with this thread's id: the callback ran once, before the work was handed to
        // the journal's own thread.
        QCOMPARE(filesMadeDurable, std::vector<std::thread::id>({ std::this_thread::get_id() }));
        // The callback holds references to locals, so it is removed before the journal closes.
        j.db().setBeforeRecordsAreDurable({});
        j.reopen();
        QCOMPARE(j.rows("SELECT path FROM metadata"), QStringList(QStringLiteral("a.txt")));
    }

    // The folders' etags reset before a careful run, and a run's last
    // commit, write a page for every few records and wait for the disk:
    // both are done on the journal's own thread, and the caller goes on
    // while the disk holds them. Without the log every commit syncs.
    void journalWorkLeavesTheCallersThread_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("etag reset") << true;
        QTest::newRow("last commit of a run") << false;
    }

    void journalWorkLeavesTheCallersThread()
    {
        QFETCH(bool, reset);
        EnvironmentValue env("FERNWOLD_SQLITE_JOURNAL_MODE", "DELETE");
        Test::FaultySqliteVfs vfs; // before the journal opens
        Journal j;
        store(j.db(), { fileRecord("d", ItemTypeDirectory), fileRecord("d/e", ItemTypeDirectory), fileRecord("d/e/f.txt") });
        // The etag reset needs no open transaction. For the last commit one is opened and given a
        // record, so that there is something to write.
        if (!reset) {
            j.db().commitIfNeededAndStartNewTransaction(QStringLiteral("test"));
            store(j.db(), { fileRecord("d/g.txt") });
        }

        const auto here = std::this_thread::get_id();
        // A failed check lets go before the journal waits for its work.
        const auto letGoFirst = qScopeGuard([&] { vfs.letGo(); });
        // Forgets the syncs of the preparation, which may well have run on this thread.
        vfs.clearSyncs();
        // Syncs on any thread but this one now block until letGo(). One on this thread would not
        // block, but it would be counted and fail the test.
        vfs.holdSyncsOffThread(here);
        const auto work = reset ? j.db().forceRemoteDiscoveryNextSync()
                                : j.db().commitInBackground(QStringLiteral("All Finished."), false);
        // The disk holds the work, and this thread is free.
        QTRY_VERIFY(vfs.held() > 0);
        // The future must not claim to be finished while the disk still holds the work.
        QVERIFY(!work.isFinished());
        QCOMPARE(vfs.syncsOn(here, Test::FaultySqliteVfs::FileKind::MainDb), 0);

        vfs.letGo();
        QTRY_VERIFY(work.isFinished());
        QCOMPARE(vfs.syncsOn(here, Test::FaultySqliteVfs::FileKind::MainDb), 0);
        j.reopen();
        if (reset) {
            // Both directories are invalidated and the file is not. Reading by SQL after the
            // journal is closed shows that the reset reached the file.
            QCOMPARE(j.rows("SELECT path FROM metadata WHERE md5 = '_invalid_' ORDER BY path"),
                QStringList({ QStringLiteral("d"), QStringLiteral("d/e") }));
        } else {
            // d/g.txt is the record that was still uncommitted when the commit was handed over.
            QCOMPARE(j.rows("SELECT path FROM metadata ORDER BY path"),
                QStringList({ QStringLiteral("d"), QStringLiteral("d/e"), QStringLiteral("d/e/f.txt"), QStringLiteral("d/g.txt") }));
        }
    }

    // What reads the journal right after the reset was handed over, on any
    // thread, finds it done: the read waits for the journal's thread.
    void readsRightAfterTheEtagResetSeeIt()
    {
        Journal j;
        // Repeated because a read that failed to wait would see the old etag only when it happened
        // to win the race.
        for (int round = 0; round < 20; ++round) {
            store(j.db(), { fileRecord("d", ItemTypeDirectory), fileRecord("d/e", ItemTypeDirectory) });
            // The returned future is not waited for on purpose: the reads below have to do the
            // waiting by themselves.
            j.db().forceRemoteDiscoveryNextSync();
            QCOMPARE(etagOf(j.db(), "d/e"), QByteArray("_invalid_"));
            QCOMPARE(etagOf(j.db(), "d"), QByteArray("_invalid_"));
        }
    }

    // The journal closed, or its object deleted (the program quits), while
    // the journal's thread still waits for the disk: the work is done
    // first, and the connection closed after it, with every record kept.
    void closingWhileJournalWorkWaitsLosesNothing_data()
    {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("closed") << false;
        QTest::newRow("deleted") << true;
    }

    void closingWhileJournalWorkWaitsLosesNothing()
    {
        QFETCH(bool, destroy);
        EnvironmentValue env("FERNWOLD_SQLITE_JOURNAL_MODE", "DELETE");
        Test::FaultySqliteVfs vfs; // before the journal opens
        Journal j;
        store(j.db(), { fileRecord("d", ItemTypeDirectory) });
        j.db().commitIfNeededAndStartNewTransaction(QStringLiteral("test"));
        // Stays uncommitted until the background commit below takes it.
        store(j.db(), { fileRecord("d/a.txt") });

        // Releases the held syncs when a check returns early, before the journal is destroyed and
        // waits for its work.
        const auto letGoFirst = qScopeGuard([&] { vfs.letGo(); });
        vfs.holdSyncsOffThread(std::this_thread::get_id());
        // Two pieces of work are handed over in a row: the reset comes after a commit that the
        // disk still holds. Both have to be done before the connection is closed.
        const auto committed = j.db().commitInBackground(QStringLiteral("test"), false);
        const auto reset = j.db().forceRemoteDiscoveryNextSync();
        QTRY_VERIFY(vfs.held() > 0);
        std::promise<void> closing;
        // Closing waits for the work, and the work waits for letGo(), so it needs a thread of its
        // own; done here, it would block for good.
        std::thread closer([&] {
            closing.set_value();
            if (destroy)
                j.reopen();
            else
                j.db().close();
        });
        // The signal is given just before the call that closes, so letGo() may come shortly before
        // or after closing begins. The outcome has to be the same.
        closing.get_future().wait();
        vfs.letGo();
        // After the join the object may be used from this thread again, and both futures have to
        // be finished.
        closer.join();
        QVERIFY(committed.isFinished());
        QVERIFY(reset.isFinished());
        // Closed after the work, not opened again by it.
        if (!destroy)
            QVERIFY(!j.db().isOpen());

        j.reopen();
        // Both pieces of work show up: d/a.txt from the commit, and the directory's etag from the
        // reset after it. The file keeps its own etag.
        QCOMPARE(j.rows("SELECT path || ' ' || md5 FROM metadata ORDER BY path"),
            QStringList({ QStringLiteral("d _invalid_"), QStringLiteral("d/a.txt etag") }));
    }

    // ---- file records -------------------------------------------------

    void fileRecordRoundTripsEveryField()
    {
        Journal j;
        SyncJournalFileRecord rec;
        rec._path = "Fotos/Grüße.jpg";
        // A 48-bit number: an inode cut to 32 bits on its way into the table would not come back
        // equal.
        rec._inode = 0xFFFFFFFFFFFFull;
        rec._modtime = 4102444800; // after 2038
        rec._type = ItemTypeVirtualFile;
        // The quotes belong to the stored value here; the journal keeps an etag as it is given.
        rec._etag = "\"5f3a\"";
        rec._fileId = "00012345abc7";
        rec._fileSize = 5000000000;
        rec._remotePerm = RemotePermissions::fromServerString(QStringLiteral("RGDNVW"));
        rec._ignoredChildrenRemote = true;
        rec._checksumHeader = "SHA1:0beec7b5ea3f0fdbc95d0dd47f3c5bc275da8a33";
        rec._e2eMangledName = "Fotos/8d3e1c";
        rec._encryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV1_2;
        rec._lockstate._locked = true;
        rec._lockstate._lockOwnerDisplayName = QStringLiteral("Ada Lovelace");
        rec._lockstate._lockOwnerId = QStringLiteral("ada");
        rec._lockstate._lockOwnerType = 1;
        rec._lockstate._lockOwnerEditor = QStringLiteral("text");
        rec._lockstate._lockTime = 1700000000;
        rec._lockstate._lockTimeout = 1800;
        rec._isShared = true;
        rec._lastShareStateFetchedTimestamp = 1700000000123;
        rec._sharedByMe = true;
        rec._contentSeenAt = 4102444801;
        store(j.db(), { rec });
        // A new object, so the fields come from the file and not from something kept in memory.
        j.reopen();

        SyncJournalFileRecord back;
        QVERIFY(j.db().getFileRecord(QStringLiteral("Fotos/Grüße.jpg"), &back));
        QCOMPARE(back, rec);
        // The letters come back in the journal's own order and not as given: "RGDNVW" went in,
        // "WDNVR" comes out, without the G.
        QCOMPARE(back._remotePerm.toDbValue(), QByteArray("WDNVR"));
        // Compared one by one, so that the test does not depend on which fields operator== takes
        // into account.
        QCOMPARE(back._e2eMangledName, rec._e2eMangledName);
        QCOMPARE(back._encryptionStatus, rec._encryptionStatus);
        QCOMPARE(back._lockstate._locked, true);
        QCOMPARE(back._lockstate._lockOwnerDisplayName, rec._lockstate._lockOwnerDisplayName);
        QCOMPARE(back._lockstate._lockOwnerId, rec._lockstate._lockOwnerId);
        QCOMPARE(back._lockstate._lockOwnerType, rec._lockstate._lockOwnerType);
        QCOMPARE(back._lockstate._lockOwnerEditor, rec._lockstate._lockOwnerEditor);
        QCOMPARE(back._lockstate._lockTime, rec._lockstate._lockTime);
        QCOMPARE(back._lockstate._lockTimeout, rec._lockstate._lockTimeout);
        QCOMPARE(back._isShared, true);
        QCOMPARE(back._lastShareStateFetchedTimestamp, rec._lastShareStateFetchedTimestamp);
        QCOMPARE(back._sharedByMe, true);
        QCOMPARE(back._contentSeenAt, rec._contentSeenAt);

        // The same row by its other keys.
        SyncJournalFileRecord byInode;
        QVERIFY(j.db().getFileRecordByInode(rec._inode, &byInode));
        QCOMPARE(byInode._path, rec._path);
        SyncJournalFileRecord byName;
        // The encrypted name is a key of its own and leads to the record with the readable path.
        QVERIFY(j.db().getFileRecordByE2eMangledName(QStringLiteral("Fotos/8d3e1c"), &byName));
        QCOMPARE(byName._path, rec._path);
        QByteArrayList byId;
        QVERIFY(j.db().getFileRecordsByFileId("00012345abc7", [&byId](const SyncJournalFileRecord &r) { byId.append(r._path); }));
        QCOMPARE(byId, QByteArrayList({ rec._path }));
    }

    void permissionsAndChecksumKeepTheirAbsence_data()
    {
        QTest::addColumn<QByteArray>("permissions"); // "null" for none known
        QTest::addColumn<QByteArray>("checksum");
        QTest::newRow("unknown permissions, no checksum") << QByteArray("null") << QByteArray();
        // Empty text is a statement about the permissions, null the lack of one. The two must stay
        // apart in the table.
        QTest::newRow("known to allow nothing") << QByteArray("") << QByteArray();
        // Type and digest are stored in separate columns; with no colon there is no type, and the
        // value is not kept.
        QTest::newRow("checksum without type is dropped") << QByteArray("W") << QByteArray("abc");
        // Splits at the first colon: type MD5, digest "a:b", joined again on reading.
        QTest::newRow("colon inside the digest") << QByteArray("W") << QByteArray("MD5:a:b");
    }
    void permissionsAndChecksumKeepTheirAbsence()
    {
        QFETCH(QByteArray, permissions);
        QFETCH(QByteArray, checksum);
        Journal j;
        auto rec = fileRecord("a.txt");
        rec._remotePerm = permissions == "null" ? RemotePermissions() : RemotePermissions::fromServerString(QString::fromUtf8(permissions));
        rec._checksumHeader = checksum;
        store(j.db(), { rec });
        j.reopen();
        SyncJournalFileRecord back;
        QVERIFY(j.db().getFileRecord(QByteArray("a.txt"), &back));
        QCOMPARE(back._remotePerm.isNull(), rec._remotePerm.isNull());
        QCOMPARE(back._remotePerm.toDbValue(), rec._remotePerm.toDbValue());
        // A header without a colon is expected back empty; one with a colon unchanged.
        QCOMPARE(back._checksumHeader, checksum.contains(':') ? checksum : QByteArray());
    }

    void lookupOfAnUnknownPathKeepsTheOtherFields()
    {
        Journal j;
        store(j.db(), { fileRecord("a.txt") });
        SyncJournalFileRecord rec = fileRecord("b.txt");
        // Finding nothing is no error: the call succeeds and makes the record invalid, but its
        // other fields still hold what they had. Whoever reuses a record has to ask isValid()
        // before reading on.
        QVERIFY(j.db().getFileRecord(QByteArray("missing.txt"), &rec));
        QVERIFY(!rec.isValid());
        QCOMPARE(rec._fileId, QByteArray("id-b.txt"));
        // An empty path is treated like an unknown one.
        QVERIFY(j.db().getFileRecord(QByteArray(), &rec));
        QVERIFY(!rec.isValid());
    }

    void checksumTypesAreStoredOnce()
    {
        Journal j;
        auto a = fileRecord("a.txt");
        a._checksumHeader = "SHA1:aa";
        auto b = fileRecord("b.txt");
        b._checksumHeader = "SHA1:bb";
        auto c = fileRecord("c.txt");
        c._checksumHeader = "MD5:cc";
        store(j.db(), { a, b, c });
        // Takes the digest before the type. SHA256 is a type the journal has not stored yet, so
        // this call has to add it as well.
        QVERIFY(j.db().updateFileRecordChecksum(QStringLiteral("a.txt"), "dd", "SHA256"));
        j.reopen();

        SyncJournalFileRecord back;
        QVERIFY(j.db().getFileRecord(QByteArray("a.txt"), &back));
        QCOMPARE(back._checksumHeader, QByteArray("SHA256:dd"));
        // Just the checksum was replaced; the rest of the row stays.
        QCOMPARE(back._fileId, a._fileId);
        QVERIFY(j.db().getFileRecord(QByteArray("b.txt"), &back));
        QCOMPARE(back._checksumHeader, QByteArray("SHA1:bb"));
        // Ids count from 1 in the order in which types first appear, and SHA1 came with the first
        // record.
        QCOMPARE(j.db().getChecksumType(1), QByteArray("SHA1"));
        j.db().close();
        // Four checksums were stored but three types: the second SHA1 uses the first one's row,
        // and SHA1 keeps its row although a.txt no longer uses it.
        QCOMPARE(j.rows("SELECT name FROM checksumtype ORDER BY id"), QStringList({ QStringLiteral("SHA1"), QStringLiteral("MD5"), QStringLiteral("SHA256") }));
    }

    void localMetadataUpdateKeepsServerFields()
    {
        Journal j;
        auto rec = fileRecord("a.txt");
        rec._checksumHeader = "SHA1:aa";
        rec._contentSeenAt = 1700000005;
        store(j.db(), { rec });
        SyncJournalFileLockInfo lock;
        lock._locked = true;
        lock._lockOwnerId = QStringLiteral("bob");
        // The numbers are the file time, the size and the inode. Called without the last argument,
        // it leaves the stored time at which the content was seen alone.
        QVERIFY(j.db().updateLocalMetadata(QStringLiteral("a.txt"), 1800000000, 99, 777, lock));

        SyncJournalFileRecord back;
        QVERIFY(j.db().getFileRecord(QByteArray("a.txt"), &back));
        QCOMPARE(back._modtime, qint64(1800000000));
        QCOMPARE(back._fileSize, qint64(99));
        QCOMPARE(back._inode, quint64(777));
        QVERIFY(back._lockstate._locked);
        QCOMPARE(back._lockstate._lockOwnerId, QStringLiteral("bob"));
        // The etag, file id and checksum were not among the arguments, so they have to be as
        // before.
        QCOMPARE(back._etag, rec._etag);
        QCOMPARE(back._fileId, rec._fileId);
        QCOMPARE(back._checksumHeader, rec._checksumHeader);
        QCOMPARE(back._contentSeenAt, rec._contentSeenAt);

        // A time the content was seen at replaces the stored one.
        QVERIFY(j.db().updateLocalMetadata(QStringLiteral("a.txt"), 1800000000, 99, 777, lock, 1800000001));
        QVERIFY(j.db().getFileRecord(QByteArray("a.txt"), &back));
        QCOMPARE(back._contentSeenAt, qint64(1800000001));
    }

    void listingsFollowThePathTree_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArrayList>("below");
        QTest::addColumn<QByteArrayList>("children");

        // A blank sorts before "/", so "A b" comes before the folder "A".
        QTest::newRow("root") << QByteArray() << split("A b,A,A/x y,A/x,A/x/y,AB,AB/z") << split("A b,A,AB");
        // The order is that of the paths with a "/" added: "A/x y/" comes before "A/x/" because a
        // blank (0x20) is less than a slash (0x2F). A plain comparison of the paths would put
        // "A/x" first. "AB" begins with the same letter but is not below "A".
        QTest::newRow("folder") << QByteArray("A") << split("A/x y,A/x,A/x/y") << split("A/x y,A/x");
        QTest::newRow("nested") << QByteArray("A/x") << split("A/x/y") << split("A/x/y");
        // A file has nothing below it, and an unknown path is no error either; both give empty
        // lists.
        QTest::newRow("file") << QByteArray("A/x/y") << QByteArrayList() << QByteArrayList();
        QTest::newRow("unknown") << QByteArray("C") << QByteArrayList() << QByteArrayList();
    }
    void listingsFollowThePathTree()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArrayList, below);
        QFETCH(QByteArrayList, children);
        Journal j;
        // Stored in mixed order, so that a listing in order of insertion would not match.
        store(j.db(), { fileRecord("AB/z"), fileRecord("A/x/y"), fileRecord("A", ItemTypeDirectory), fileRecord("A/x", ItemTypeDirectory),
                          fileRecord("A b"), fileRecord("AB", ItemTypeDirectory), fileRecord("A/x y") });
        QCOMPARE(pathsBelow(j.db(), path), below);
        QCOMPARE(childrenOf(j.db(), path), children);
    }

    // A listing read on another thread is used only while the stamp it came
    // with still holds: every write to the journal, and a new connection,
    // must move the stamp; reads must not.
    void listingStampMovesWithEveryWrite_data()
    {
        // The number selects a branch of the switch below; the row's name says which operation it
        // is.
        QTest::addColumn<int>("step");
        QTest::addColumn<bool>("moves");
        QTest::newRow("another listing") << 0 << false;
        QTest::newRow("a record lookup") << 1 << false;
        QTest::newRow("a new record") << 2 << true;
        QTest::newRow("a changed record") << 3 << true;
        QTest::newRow("a deleted record") << 4 << true;
        QTest::newRow("a blacklist entry") << 5 << true;
        QTest::newRow("closed and opened again") << 6 << true;
    }
    void listingStampMovesWithEveryWrite()
    {
        QFETCH(int, step);
        QFETCH(bool, moves);
        Journal j;
        store(j.db(), { fileRecord("A", ItemTypeDirectory), fileRecord("A/x") });
        // A fresh connection: one opened again after it counts the same.
        j.reopen();
        SyncJournalDb::ChangeStamp stamp;
        QByteArrayList listed;
        // The stamp is filled in by the listing itself, so it belongs to the state those rows were
        // read from.
        QVERIFY(j.db().listFilesInPath("A", [&listed](const SyncJournalFileRecord &rec) { listed.append(rec._path); }, &stamp));
        QCOMPARE(listed, split("A/x"));
        // Asking for the stamp does not move it. Without this check the rows that expect it to
        // move would prove little.
        QVERIFY(stamp == j.db().changeStamp());

        SyncJournalFileRecord rec;
        switch (step) {
        case 0:
            QVERIFY(j.db().listFilesInPath("A", [](const SyncJournalFileRecord &) {}));
            break;
        case 1:
            QVERIFY(j.db().getFileRecord(QByteArray("A/x"), &rec));
            break;
        case 2:
            QVERIFY(j.db().setFileRecord(fileRecord("A/y")));
            break;
        case 3:
            rec = fileRecord("A/x");
            rec._etag = "changed";
            QVERIFY(j.db().setFileRecord(rec));
            break;
        case 4:
            QVERIFY(j.db().deleteFileRecord(QStringLiteral("A/x")));
            break;
        case 5: {
            // Goes into another table than the listing reads; the stamp stands for the whole
            // journal, so it has to move nevertheless.
            SyncJournalErrorBlacklistRecord entry;
            entry._file = QStringLiteral("A/x");
            entry._errorString = QStringLiteral("failed");
            entry._lastTryTime = 1;
            entry._ignoreDuration = 60;
            entry._retryCount = 1;
            j.db().setErrorBlacklistEntry(entry);
            break;
        }
        case 6:
            j.db().close();
            // The listing opens the journal again. If the stamp held just a counter that begins
            // anew with a connection, this one would look the same as the first, though the file
            // may have been changed in between.
            QVERIFY(j.db().listFilesInPath("A", [](const SyncJournalFileRecord &) {}));
            break;
        }
        QCOMPARE(!(stamp == j.db().changeStamp()), moves);
    }

    void itemsBelowAreFoundByTheirEncryptedNameToo()
    {
        Journal j;
        auto rec = fileRecord("Secret/plain.txt");
        rec._e2eMangledName = "E2E/5e1a9";
        store(j.db(), { fileRecord("E2E", ItemTypeDirectory), rec });
        // The readable path is not below "E2E", but the encrypted name "E2E/5e1a9" is. The record
        // is reported under its readable path, and "E2E" itself is not among the items below it.
        QCOMPARE(pathsBelow(j.db(), "E2E"), QByteArrayList({ "Secret/plain.txt" }));
    }

    void deletingRecursivelyStopsAtSiblingsWithTheSamePrefix()
    {
        Journal j;
        store(j.db(), { fileRecord("A", ItemTypeDirectory), fileRecord("A/x"), fileRecord("A/x/y"), fileRecord("AB"), fileRecord("A b") });
        // "AB" and "A b" begin with "A" but not with "A/". They frame the range of the children in
        // sort order, a blank coming before the slash and B after it.
        QVERIFY(j.db().deleteFileRecord(QStringLiteral("A"), true));
        QCOMPARE(pathsBelow(j.db(), QByteArray()), QByteArrayList({ "A b", "AB" }));
        // Without the second argument just the record of that one path goes.
        QVERIFY(j.db().deleteFileRecord(QStringLiteral("AB")));
        QCOMPARE(pathsBelow(j.db(), QByteArray()), QByteArrayList({ "A b" }));
    }

    void scheduledDirectoryAndAncestorsAreListedAgain()
    {
        Journal j;
        store(j.db(), { fileRecord("A", ItemTypeDirectory, "a"), fileRecord("A/B", ItemTypeDirectory, "b"), fileRecord("A/B/C", ItemTypeDirectory, "c"),
                          fileRecord("A/f", ItemTypeFile, "f"), fileRecord("AB", ItemTypeDirectory, "ab") });
        // The slash at the end does not matter: "A/B/" means the record "A/B". That directory and
        // those above it are invalidated, so that the next discovery works its way down to it.
        j.db().schedulePathForRemoteDiscovery(QByteArray("A/B/"));

        QCOMPARE(etagOf(j.db(), "A"), QByteArray("_invalid_"));
        QCOMPARE(etagOf(j.db(), "A/B"), QByteArray("_invalid_"));
        // Below the scheduled path, so it keeps its etag; A/f is a file and AB no ancestor, so
        // they do too.
        QCOMPARE(etagOf(j.db(), "A/B/C"), QByteArray("c"));
        QCOMPARE(etagOf(j.db(), "A/f"), QByteArray("f"));
        QCOMPARE(etagOf(j.db(), "AB"), QByteArray("ab"));

        // Etags this run fetched do not overwrite the invalidation...
        store(j.db(), { fileRecord("A", ItemTypeDirectory, "a2"), fileRecord("A/B", ItemTypeDirectory, "b2"), fileRecord("A/B/C", ItemTypeDirectory, "c2") });
        QCOMPARE(etagOf(j.db(), "A"), QByteArray("_invalid_"));
        QCOMPARE(etagOf(j.db(), "A/B"), QByteArray("_invalid_"));
        // The protection covers just the scheduled path and its ancestors: the etag of a directory
        // further down is stored as usual.
        QCOMPARE(etagOf(j.db(), "A/B/C"), QByteArray("c2"));

        // ...until the next run starts.
        j.db().clearEtagStorageFilter();
        // With the filter cleared, a directory that was listed successfully can store its etag
        // again.
        store(j.db(), { fileRecord("A", ItemTypeDirectory, "a3") });
        QCOMPARE(etagOf(j.db(), "A"), QByteArray("a3"));
    }

    void avoidingRenamesForgetsIdsBelowThePath()
    {
        Journal j;
        store(j.db(), { fileRecord("A", ItemTypeDirectory), fileRecord("A/x"), fileRecord("AB") });
        j.db().avoidRenamesOnNextSync(QByteArray("A"));
        SyncJournalFileRecord rec;
        for (const char *path : { "A", "A/x" }) {
            QVERIFY(j.db().getFileRecord(QByteArray(path), &rec));
            QVERIFY(rec._fileId.isEmpty());
            // A rename is recognised by file id or inode. With both forgotten, the items at and
            // below the path cannot be matched to another one.
            QCOMPARE(rec._inode, quint64(0));
        }
        QCOMPARE(etagOf(j.db(), "A"), QByteArray("_invalid_"));
        QVERIFY(j.db().getFileRecord(QByteArray("AB"), &rec));
        // "AB" shares just the first letter with the path, so it keeps its id.
        QCOMPARE(rec._fileId, QByteArray("id-AB"));
    }

    void forcedDiscoveryInvalidatesEveryDirectory()
    {
        Journal j;
        store(j.db(), { fileRecord("A", ItemTypeDirectory), fileRecord("A/x") });
        // The work may still be going on when the call returns; the lookups below wait for it.
        j.db().forceRemoteDiscoveryNextSync();
        QCOMPARE(etagOf(j.db(), "A"), QByteArray("_invalid_"));
        QCOMPARE(etagOf(j.db(), "A/x"), QByteArray("etag"));
    }

    void placeholdersAreMarkedForDownload_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArrayList>("marked");
        QTest::addColumn<QByteArrayList>("invalidated");
        // An empty path stands for the whole folder.
        QTest::newRow("whole folder") << QByteArray() << split("A/v,B/v") << split("A,B");
        // B stays out of it altogether: neither is its placeholder marked nor its etag
        // invalidated.
        QTest::newRow("one directory") << QByteArray("A") << split("A/v") << split("A");
    }
    void placeholdersAreMarkedForDownload()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArrayList, marked);
        QFETCH(QByteArrayList, invalidated);
        Journal j;
        store(j.db(), { fileRecord("A", ItemTypeDirectory), fileRecord("A/v", ItemTypeVirtualFile), fileRecord("A/f", ItemTypeFile),
                          fileRecord("B", ItemTypeDirectory), fileRecord("B/v", ItemTypeVirtualFile) });
        // Changes placeholders into items to download and invalidates the directories above them,
        // so that those are listed again. The plain file A/f is left alone.
        j.db().markVirtualFileForDownloadRecursively(path);

        QByteArrayList nowMarked;
        QByteArrayList nowInvalid;
        // One pass over the whole journal gathers both lists, so an item marked or invalidated by
        // mistake would show up as well.
        j.db().getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
            if (rec._type == ItemTypeVirtualFileDownload)
                nowMarked.append(rec._path);
            if (rec._etag == "_invalid_")
                nowInvalid.append(rec._path);
        });
        QCOMPARE(nowMarked, marked);
        QCOMPARE(nowInvalid, invalidated);
    }

    void hydrationStateOfASubtree_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("hydrated");
        QTest::addColumn<bool>("dehydrated");
        QTest::newRow("only placeholders") << QByteArray("Online") << false << true;
        QTest::newRow("only local files") << QByteArray("Local") << true << false;
        QTest::newRow("mixed, whole folder") << QByteArray() << true << true;
        // Having no rows is an answer, with both values false; it must not be mistaken for a
        // journal that could not be read.
        QTest::newRow("no rows") << QByteArray("Nothing") << false << false;
    }
    void hydrationStateOfASubtree()
    {
        QFETCH(QByteArray, path);
        QFETCH(bool, hydrated);
        QFETCH(bool, dehydrated);
        Journal j;
        // The states that are still to change count by what they are now: a placeholder marked for
        // download has no content yet, and a file marked for dehydration still has it.
        store(j.db(), { fileRecord("Online", ItemTypeDirectory), fileRecord("Online/a", ItemTypeVirtualFile), fileRecord("Online/b", ItemTypeVirtualFileDownload),
                          fileRecord("Local", ItemTypeDirectory), fileRecord("Local/a", ItemTypeFile), fileRecord("Local/b", ItemTypeVirtualFileDehydration) });
        const auto result = j.db().hasHydratedOrDehydratedFiles(path);
        // Tells whether the query worked. readsOfAnUnopenableJournalAreEmpty has the case where it
        // did not.
        QVERIFY(result);
        QCOMPARE(result->hasHydrated, hydrated);
        QCOMPARE(result->hasDehydrated, dehydrated);
    }

    void clearingTheFileTableAlsoOpensAClosedJournal()
    {
        Journal j;
        store(j.db(), { fileRecord("a.txt") });
        j.db().close();
        j.db().clearFileTable();
        j.db().close();
        // The rows are gone while the table itself remains; a missing table would give an
        // "<ERROR>" row instead of "0".
        QCOMPARE(j.rows("SELECT count(*) FROM metadata"), QStringList(QStringLiteral("0")));
    }

    // ---- transfers and blacklist --------------------------------------

    void downloadAndUploadStateRoundTrip()
    {
        Journal j;
        // Without a row the info is not valid and its error count is 0, so a first attempt starts
        // counting from there.
        QVERIFY(!j.db().getDownloadInfo(QStringLiteral("a.txt"))._valid);
        QCOMPARE(j.db().getDownloadInfo(QStringLiteral("a.txt"))._errorCount, 0);

        // The values are the temporary file, the etag, the error count and whether the info is
        // valid.
        j.db().setDownloadInfo(QStringLiteral("a.txt"), { QStringLiteral(".a.txt.~1f2e"), "etag1", 2, true });
        // In order: chunk, transfer id, size, file time, error count, valid, checksum. The id
        // 4000000000 does not fit a signed 32-bit number, and size and time do not fit 32 bits at
        // all.
        j.db().setUploadInfo(QStringLiteral("b.bin"), { 4, 4000000000u, 5000000000, 4102444800, 1, true, "SHA1:bb" });
        j.reopen();

        const auto down = j.db().getDownloadInfo(QStringLiteral("a.txt"));
        QVERIFY(down._valid);
        QCOMPARE(down._tmpfile, QStringLiteral(".a.txt.~1f2e"));
        QCOMPARE(down._etag, QByteArray("etag1"));
        QCOMPARE(down._errorCount, 2);
        QCOMPARE(j.db().downloadInfoCount(), 1);

        const auto up = j.db().getUploadInfo(QStringLiteral("b.bin"));
        QVERIFY(up._valid);
        QCOMPARE(up._chunk, 4);
        QCOMPARE(up._transferid, 4000000000u);
        QCOMPARE(up._errorCount, 1);
        QCOMPARE(up._size, qint64(5000000000));
        QCOMPARE(up._modtime, qint64(4102444800));
        QCOMPARE(up._contentChecksum, QByteArray("SHA1:bb"));

        // A default info is not valid, and storing one removes the row; there is no separate call
        // for it.
        j.db().setDownloadInfo(QStringLiteral("a.txt"), {});
        j.db().setUploadInfo(QStringLiteral("b.bin"), {});
        QVERIFY(!j.db().getDownloadInfo(QStringLiteral("a.txt"))._valid);
        QVERIFY(!j.db().getUploadInfo(QStringLiteral("b.bin"))._valid);
        QCOMPARE(j.db().downloadInfoCount(), 0);
    }

    void staleTransfersAreReturnedForCleanup()
    {
        Journal j;
        j.db().setDownloadInfo(QStringLiteral("keep.txt"), { QStringLiteral(".keep.~1"), "e1", 0, true });
        j.db().setDownloadInfo(QStringLiteral("gone.txt"), { QStringLiteral(".gone.~2"), "e2", 1, true });
        j.db().setUploadInfo(QStringLiteral("keep.bin"), { 1, 11, 0, 10, 10, true, {} });
        j.db().setUploadInfo(QStringLiteral("gone.bin"), { 1, 22, 0, 10, 10, true, {} });

        // The argument names what to keep. The rows of the others are deleted and returned, so
        // that the caller can remove their temporary files.
        const auto staleDownloads = j.db().getAndDeleteStaleDownloadInfos({ QStringLiteral("keep.txt") });
        QCOMPARE(staleDownloads.size(), 1);
        QCOMPARE(staleDownloads.first()._tmpfile, QStringLiteral(".gone.~2"));
        QVERIFY(staleDownloads.first()._valid);
        QVERIFY(j.db().getDownloadInfo(QStringLiteral("keep.txt"))._valid);
        QVERIFY(!j.db().getDownloadInfo(QStringLiteral("gone.txt"))._valid);

        // Nothing is stale while both names are kept, so no id is returned and no row removed.
        QCOMPARE(j.db().deleteStaleUploadInfos({ QStringLiteral("keep.bin"), QStringLiteral("gone.bin") }), QVector<uint>());
        // For uploads the transfer ids are returned; 22 is the one given to gone.bin above.
        QCOMPARE(j.db().deleteStaleUploadInfos({ QStringLiteral("keep.bin") }), QVector<uint>({ 22 }));
        QVERIFY(j.db().getUploadInfo(QStringLiteral("keep.bin"))._valid);
        QVERIFY(!j.db().getUploadInfo(QStringLiteral("gone.bin"))._valid);
    }

    void pollInfoHoldsOneRowPerFile()
    {
        Journal j;
        j.db().setPollInfo({ QStringLiteral("a.txt"), QStringLiteral("/poll/1"), 100, 3 });
        // The same file again: url, time and size replace the earlier ones instead of adding a
        // row.
        j.db().setPollInfo({ QStringLiteral("a.txt"), QStringLiteral("/poll/2"), 200, 4 });
        j.db().setPollInfo({ QStringLiteral("b.txt"), QStringLiteral("/poll/3"), 300, 5 });
        auto infos = j.db().getPollInfos();
        QCOMPARE(infos.size(), 2);
        // Searched by name, so the test does not depend on the order of the rows.
        const auto a = std::find_if(infos.begin(), infos.end(), [](const auto &i) { return i._file == QStringLiteral("a.txt"); });
        QVERIFY(a != infos.end());
        QCOMPARE(a->_url, QStringLiteral("/poll/2"));
        QCOMPARE(a->_modtime, qint64(200));
        QCOMPARE(a->_fileSize, qint64(4));

        // An empty url removes the row of that file.
        j.db().setPollInfo({ QStringLiteral("a.txt"), QString(), 0, 0 });
        infos = j.db().getPollInfos();
        QCOMPARE(infos.size(), 1);
        QCOMPARE(infos.first()._file, QStringLiteral("b.txt"));
    }

    void blacklistEntryRoundTrips()
    {
        Journal j;
        SyncJournalErrorBlacklistRecord rec;
        rec._file = QStringLiteral("Docs/a.txt");
        rec._retryCount = 3;
        rec._errorString = QStringLiteral("Insufficient storage");
        rec._errorCategory = SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage;
        rec._lastTryModtime = 4102444800;
        rec._lastTryEtag = "etag";
        rec._lastTryTime = 1700000000;
        rec._ignoreDuration = 3600;
        rec._renameTarget = QStringLiteral("Docs/b.txt");
        rec._requestId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
        j.db().setErrorBlacklistEntry(rec);
        j.reopen();

        const auto back = j.db().errorBlacklistEntry(QStringLiteral("Docs/a.txt"));
        QVERIFY(back.isValid());
        QCOMPARE(back._file, rec._file);
        QCOMPARE(back._retryCount, rec._retryCount);
        QCOMPARE(back._errorString, rec._errorString);
        QCOMPARE(back._errorCategory, rec._errorCategory);
        QCOMPARE(back._lastTryModtime, rec._lastTryModtime);
        QCOMPARE(back._lastTryEtag, rec._lastTryEtag);
        QCOMPARE(back._lastTryTime, rec._lastTryTime);
        QCOMPARE(back._ignoreDuration, rec._ignoreDuration);
        QCOMPARE(back._renameTarget, rec._renameTarget);
        QCOMPARE(back._requestId, rec._requestId);

        // An empty path has no entry and gives an invalid record.
        QVERIFY(!j.db().errorBlacklistEntry(QString()).isValid());
    }

    // Run twice by CTest: as is, and with FERNWOLD_TEST_CASE_PRESERVING=1.
    void blacklistLookupFollowsTheFileSystemsLetterCase()
    {
        Journal j;
        SyncJournalErrorBlacklistRecord rec;
        rec._file = QStringLiteral("Docs/a.txt");
        rec._lastTryEtag = "e";
        rec._lastTryTime = 1;
        j.db().setErrorBlacklistEntry(rec);
        const auto other = j.db().errorBlacklistEntry(QStringLiteral("docs/A.txt"));
        // On a file system that ignores letter case "docs/A.txt" is the same file as "Docs/a.txt",
        // so its entry has to be found; elsewhere they are two files.
        QCOMPARE(other.isValid(), Utility::fsCasePreserving());
        if (other.isValid())
            QCOMPARE(other._file, QStringLiteral("docs/A.txt"));
    }

    void blacklistValidity_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<qint64>("modtime");
        QTest::addColumn<qint64>("lastTryTime");
        QTest::addColumn<bool>("valid");
        QTest::newRow("complete") << QStringLiteral("a") << QByteArray("e") << qint64(0) << qint64(5) << true;
        // One of etag and file time is enough to tell whether the item has changed since; this row
        // has just the time, the one above just the etag.
        QTest::newRow("modtime instead of etag") << QStringLiteral("a") << QByteArray() << qint64(7) << qint64(5) << true;
        // A last try at 0 means that there was none, whatever else is filled in.
        QTest::newRow("never tried") << QStringLiteral("a") << QByteArray("e") << qint64(7) << qint64(0) << false;
        QTest::newRow("no etag and no modtime") << QStringLiteral("a") << QByteArray() << qint64(0) << qint64(5) << false;
        QTest::newRow("no file") << QString() << QByteArray("e") << qint64(7) << qint64(5) << false;
    }
    void blacklistValidity()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, etag);
        QFETCH(qint64, modtime);
        QFETCH(qint64, lastTryTime);
        QFETCH(bool, valid);
        SyncJournalErrorBlacklistRecord rec;
        rec._file = file;
        rec._lastTryEtag = etag;
        rec._lastTryModtime = modtime;
        rec._lastTryTime = lastTryTime;
        QCOMPARE(rec.isValid(), valid);

        // Stored whatever its validity; removal is a separate operation.
        if (file.isEmpty())
            return;
        Journal j;
        j.db().setErrorBlacklistEntry(rec);
        // The count includes rows that are not valid, so a caller cannot take it for the number of
        // entries that take effect.
        QCOMPARE(j.db().errorBlackListEntryCount(), 1);
        QCOMPARE(j.db().errorBlacklistEntry(file)._lastTryEtag, etag);
    }

    // The earliest retry time after a run's start: rows that fell due
    // before it were met by that run (or are not its to retry) and bring
    // no run of their own; one that falls due while the run goes on was
    // skipped by it and does.
    void nextRetryIsTheEarliestRowDueAfterTheGivenTime_data()
    {
        QTest::addColumn<QList<qint64>>("dueTimes"); // a row each: lastTryTime 1000 + ignoreDuration
        QTest::addColumn<qint64>("after");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("no row") << QList<qint64> {} << qint64(1500) << qint64(0);
        QTest::newRow("row already due") << QList<qint64> { 1200 } << qint64(1500) << qint64(0);
        // A row has to be due strictly later than the given time: 1500 against 1500 does not
        // count, 1501 does.
        QTest::newRow("row due at that very second") << QList<qint64> { 1500 } << qint64(1500) << qint64(0);
        QTest::newRow("row due a second later") << QList<qint64> { 1501 } << qint64(1500) << qint64(1501);
        // 1100 and 1400 are past, 1600 and 1900 remain, and the earlier one is the answer. Taking
        // the smallest of all rows would give 1100.
        QTest::newRow("rows already due beside later ones")
            << QList<qint64> { 1100, 1900, 1600, 1400 } << qint64(1500) << qint64(1600);
        // Due at 1000, which is later than 500, and still 0: an ignore duration of 0 means there
        // is no wait to end, so the row brings no run.
        QTest::newRow("row tried again without a wait") << QList<qint64> { 1000 } << qint64(500) << qint64(0);
    }

    void nextRetryIsTheEarliestRowDueAfterTheGivenTime()
    {
        QFETCH(QList<qint64>, dueTimes);
        QFETCH(qint64, after);
        QFETCH(qint64, expected);
        Journal j;
        for (int i = 0; i < dueTimes.size(); ++i) {
            SyncJournalErrorBlacklistRecord rec;
            rec._file = QStringLiteral("f%1").arg(i);
            rec._lastTryEtag = "e";
            rec._lastTryTime = 1000;
            // Turns the wanted due time into the stored form, for example 1600 - 1000 = 600
            // seconds after the last try.
            rec._ignoreDuration = dueTimes.at(i) - rec._lastTryTime;
            j.db().setErrorBlacklistEntry(rec);
        }
        QCOMPARE(j.db().nextErrorBlacklistRetry(after), expected);
    }

    void blacklistIsWipedByEntryCategoryOrWhole()
    {
        Journal j;
        auto entry = [](const char *file, SyncJournalErrorBlacklistRecord::Category category) {
            SyncJournalErrorBlacklistRecord rec;
            rec._file = QString::fromUtf8(file);
            rec._lastTryEtag = "e";
            rec._lastTryTime = 1;
            rec._errorCategory = category;
            return rec;
        };
        // 0 is the number of entries removed from an empty list; a failure is told by -1.
        QCOMPARE(j.db().wipeErrorBlacklist(), 0);
        for (const char *f : { "a", "b", "c", "d" })
            j.db().setErrorBlacklistEntry(entry(f, qstrcmp(f, "c") < 0 ? SyncJournalErrorBlacklistRecord::Normal : SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage));

        // An empty path must not act as a wildcard: after both calls 3 of the 4 entries remain, so
        // just "a" has gone.
        j.db().wipeErrorBlacklistEntry(QString());
        j.db().wipeErrorBlacklistEntry(QStringLiteral("a"));
        QCOMPARE(j.db().errorBlackListEntryCount(), 3);
        // "c" and "d" have this category, which leaves "b".
        j.db().wipeErrorBlacklistCategory(SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage);
        QCOMPARE(j.db().errorBlackListEntryCount(), 1);
        QVERIFY(j.db().errorBlacklistEntry(QStringLiteral("b")).isValid());

        j.db().setErrorBlacklistEntry(entry("x", SyncJournalErrorBlacklistRecord::Normal));
        // The argument names the entries to keep. "b" is not among them and goes, so one entry
        // remains, and the wipe below reports 1.
        QVERIFY(j.db().deleteStaleErrorBlacklistEntries({ QStringLiteral("x") }));
        QCOMPARE(j.db().errorBlackListEntryCount(), 1);
        QCOMPARE(j.db().wipeErrorBlacklist(), 1);
        QCOMPARE(j.db().errorBlackListEntryCount(), 0);
    }

    void wipingTheBlacklistOfAnUnopenableJournalFails()
    {
        QTemporaryDir dir;
        // SQLite creates a missing file but not the folder for it, so this journal cannot be
        // opened, not even by root.
        SyncJournalDb db(dir.filePath(QStringLiteral("missing-folder/.sync_x.db")));
        QCOMPARE(db.wipeErrorBlacklist(), -1);
        QCOMPARE(db.errorBlackListEntryCount(), 0);
    }

    // ---- conflicts, lists and small tables ----------------------------

    void conflictRecordsRoundTrip()
    {
        Journal j;
        // A file time of -1 marks an unknown one, as 0 would be a real time.
        QCOMPARE(j.db().conflictRecord("unknown").baseModtime, qint64(-1));
        QVERIFY(!j.db().conflictRecord("unknown").isValid());

        // The order is path, base file id, base time, base etag, base path. The table's own
        // columns have the etag before the time.
        j.db().setConflictRecord({ "a (conflicted copy 2023-08-19).txt", "4711", 4102444800, "base-etag", "a.txt" });
        j.reopen();
        const auto rec = j.db().conflictRecord("a (conflicted copy 2023-08-19).txt");
        QVERIFY(rec.isValid());
        QCOMPARE(rec.baseFileId, QByteArray("4711"));
        QCOMPARE(rec.baseModtime, qint64(4102444800));
        QCOMPARE(rec.baseEtag, QByteArray("base-etag"));
        QCOMPARE(rec.initialBasePath, QByteArray("a.txt"));
        QCOMPARE(j.db().conflictRecordPaths(), QByteArrayList({ "a (conflicted copy 2023-08-19).txt" }));

        j.db().deleteConflictRecord("a (conflicted copy 2023-08-19).txt");
        QCOMPARE(j.db().conflictRecordPaths(), QByteArrayList());
    }

    void conflictBaseNameFollowsTheBaseFileId()
    {
        Journal j;
        auto base = fileRecord("Renamed/a.txt");
        base._fileId = "4711";
        store(j.db(), { base });
        // The record still says "a.txt", while the base file with id 4711 is stored as
        // "Renamed/a.txt". The answer has to follow the id and not the recorded name.
        j.db().setConflictRecord({ "a (conflicted copy 2023-08-19 101010).txt", "4711", 1, "e", "a.txt" });
        // The base file moved since the copy was made; its id still finds it.
        QCOMPARE(j.db().conflictFileBaseName("a (conflicted copy 2023-08-19 101010).txt"), QByteArray("Renamed/a.txt"));
        // Without a record the copy's own name tells the base name.
        QCOMPARE(j.db().conflictFileBaseName("b (conflicted copy 2023-08-19 101010).txt"), QByteArray("b.txt"));
    }

    void caseClashRecordsAreFoundByEitherPath()
    {
        Journal j;
        ConflictRecord rec { "readme (case clash from 2023-08-19 101010).md", "42", 1700000000, "e", "README.md" };
        j.db().setCaseConflictRecord(rec);
        // Searches by the name the item should have had; the lookup below goes by the name the
        // copy was given.
        QCOMPARE(j.db().caseConflictRecordByBasePath(QStringLiteral("README.md")).path, rec.path);
        const auto byPath = j.db().caseConflictRecordByPath(QString::fromUtf8(rec.path));
        QCOMPARE(byPath.initialBasePath, QByteArray("README.md"));
        QCOMPARE(byPath.baseModtime, qint64(1700000000));
        QCOMPARE(j.db().caseClashConflictRecordPaths(), QByteArrayList({ rec.path }));

        j.db().deleteCaseClashConflictByPathRecord(QString::fromUtf8(rec.path));
        QVERIFY(!j.db().caseConflictRecordByBasePath(QStringLiteral("README.md")).isValid());
    }

    void caseClashRecordCanBeSetThroughASignal()
    {
        Journal j;
        // A queued call copies its arguments into the event, for which Qt has to know the type.
        qRegisterMetaType<ConflictRecord>();
        QVERIFY(QMetaObject::invokeMethod(&j.db(), "setCaseConflictRecord", Qt::QueuedConnection,
            Q_ARG(VYC::ConflictRecord, ConflictRecord({ "x (case clash).txt", "1", 1, "e", "X.txt" }))));
        // The call is carried out when the event loop runs, which happens while this macro waits.
        QTRY_VERIFY(j.db().caseConflictRecordByBasePath(QStringLiteral("X.txt")).isValid());
    }

    void selectiveSyncListsAreKeptPerType()
    {
        Journal j;
        bool ok = false;
        QCOMPARE(j.db().getSelectiveSyncList(SyncJournalDb::BlackList, &ok), QStringList());
        QVERIFY(ok);

        j.db().setSelectiveSyncList(SyncJournalDb::BlackList, { QStringLiteral("Big"), QStringLiteral("Other/") });
        j.db().setSelectiveSyncList(SyncJournalDb::UndecidedList, { QStringLiteral("New") });
        j.reopen();
        // The entry given as "Big" comes back as "Big/", while "Other/" gets no second slash.
        QCOMPARE(j.db().getSelectiveSyncList(SyncJournalDb::BlackList, &ok), QStringList({ QStringLiteral("Big/"), QStringLiteral("Other/") }));
        QVERIFY(ok);

        // An empty list clears this type alone; the check below finds the undecided entry still
        // there.
        j.db().setSelectiveSyncList(SyncJournalDb::BlackList, {});
        QCOMPARE(j.db().getSelectiveSyncList(SyncJournalDb::BlackList, &ok), QStringList());
        QCOMPARE(j.db().getSelectiveSyncList(SyncJournalDb::UndecidedList, &ok), QStringList({ QStringLiteral("New/") }));
    }

    // A black list half replaced would start syncing (or deleting) folders
    // the user excluded; a failed replacement keeps the previous list.
    void failedSelectiveSyncReplacementKeepsThePreviousList()
    {
        Journal j;
        j.db().setSelectiveSyncList(SyncJournalDb::BlackList, { QStringLiteral("Big/"), QStringLiteral("Huge/") });
        j.db().close();
        // Refuses the second entry of the new list. By then the old entries would be deleted and
        // "Small/" inserted, so both steps have to be undone.
        QVERIFY(j.sql("CREATE TRIGGER refuse BEFORE INSERT ON selectivesync WHEN NEW.path = 'Broken/' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));

        j.db().setSelectiveSyncList(SyncJournalDb::BlackList, { QStringLiteral("Small/"), QStringLiteral("Broken/") });
        bool ok = false;
        QCOMPARE(j.db().getSelectiveSyncList(SyncJournalDb::BlackList, &ok), QStringList({ QStringLiteral("Big/"), QStringLiteral("Huge/") }));
        QVERIFY(ok);
        j.db().close();
        // Looks into the file as well: the old entries have to be there after closing, and
        // "Small/" must not be.
        QCOMPARE(j.rows("SELECT path FROM selectivesync"), QStringList({ QStringLiteral("Big/"), QStringLiteral("Huge/") }));
    }

    void dataFingerprintHoldsOneValue()
    {
        Journal j;
        QCOMPARE(j.db().dataFingerprint(), QByteArray());
        j.db().setDataFingerprint("first");
        // Replaces the first value. The SQL below confirms that the table has one row and not two.
        j.db().setDataFingerprint("second");
        QCOMPARE(j.db().dataFingerprint(), QByteArray("second"));
        j.db().close();
        QCOMPARE(j.rows("SELECT fingerprint FROM datafingerprint"), QStringList(QStringLiteral("second")));
    }

    void encryptedFolderLocksRoundTrip()
    {
        Journal j;
        j.db().setE2EeLockedFolder("folder-1", "token-1");
        j.db().setE2EeLockedFolder("folder-2", "token-2");
        // A second token for the same folder replaces the first, so the count stays at 2.
        j.db().setE2EeLockedFolder("folder-1", "token-3");
        QCOMPARE(j.db().e2EeLockedFolder("folder-1"), QByteArray("token-3"));
        QCOMPARE(j.db().e2EeLockedFolders().size(), 2);
        j.db().deleteE2EeLockedFolder("folder-1");
        QCOMPARE(j.db().e2EeLockedFolder("folder-1"), QByteArray());
        const auto rest = j.db().e2EeLockedFolders();
        QCOMPARE(rest.size(), 1);
        QCOMPARE(rest.first().first, QByteArray("folder-2"));
        QCOMPARE(rest.first().second, QByteArray("token-2"));
    }

    void keyValueStoreRoundTrips()
    {
        Journal j;
        // The second argument comes back when the key is unknown. A value that could also be
        // stored therefore does not tell the two cases apart.
        QCOMPARE(j.db().keyValueStoreGetInt(QStringLiteral("last_sync"), 17), qint64(17));
        j.db().keyValueStoreSet(QStringLiteral("last_sync"), QVariant(qint64(4102444800)));
        j.db().keyValueStoreSet(QStringLiteral("placeholders_corrected"), QVariant(true));
        j.reopen();
        QCOMPARE(j.db().keyValueStoreGetInt(QStringLiteral("last_sync"), 0), qint64(4102444800));
        // The table holds integers here, so a stored true reads as 1.
        QCOMPARE(j.db().keyValueStoreGetInt(QStringLiteral("placeholders_corrected"), 0), qint64(1));
        j.db().keyValueStoreDelete(QStringLiteral("last_sync"));
        QCOMPARE(j.db().keyValueStoreGetInt(QStringLiteral("last_sync"), -1), qint64(-1));
    }

    void staleFlagsGoButTheRootStays()
    {
        Journal j;
        store(j.db(), { fileRecord("A", ItemTypeDirectory) });
        auto pins = j.db().internalPinStates();
        pins.setForPath(QByteArray(), PinState::OnlineOnly);
        pins.setForPath("A", PinState::AlwaysLocal);
        // There is no file record for "Gone", so its state is stale. The root has none either, but
        // its state applies to the whole folder and has to survive.
        pins.setForPath("Gone", PinState::AlwaysLocal);
        QVERIFY(j.db().deleteStaleFlagsEntries());
        const auto list = pins.rawList();
        QVERIFY(list);
        QCOMPARE(list->size(), 2);
        // Without a row the state reads as Inherited, which shows that the entry was deleted and
        // not just changed.
        QCOMPARE(*pins.rawForPath("Gone"), PinState::Inherited);
        QCOMPARE(*pins.rawForPath(QByteArray()), PinState::OnlineOnly);
    }

    // ---- pin states -------------------------------------------------------

    void effectivePinStateIsTheNearestStoredOne_data()
    {
        // The states are written as numbers: 0 is Inherited, 1 AlwaysLocal and 2 OnlineOnly.
        // "=2,A=1" thus sets the root to OnlineOnly and "A" to AlwaysLocal.
        QTest::addColumn<QByteArray>("stored"); // path=state,... with "" for the root
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<PinState>("effective");
        QTest::addColumn<PinState>("recursive");

        QTest::newRow("nothing pinned") << QByteArray() << QByteArray("A/b") << PinState::AlwaysLocal << PinState::AlwaysLocal;
        QTest::newRow("folder overrides root") << QByteArray("=2,A=1") << QByteArray("A/b") << PinState::AlwaysLocal << PinState::AlwaysLocal;
        QTest::newRow("the folder itself") << QByteArray("=2,A=1") << QByteArray("A") << PinState::AlwaysLocal << PinState::AlwaysLocal;
        QTest::newRow("root governs the rest") << QByteArray("=2,A=1") << QByteArray("B/c") << PinState::OnlineOnly << PinState::OnlineOnly;
        // "A" below the root differs from it, so the recursive answer is Inherited, which here
        // means mixed.
        QTest::newRow("root path itself") << QByteArray("=2,A=1") << QByteArray() << PinState::OnlineOnly << PinState::Inherited;
        QTest::newRow("inherited row is skipped") << QByteArray("=2,A=0") << QByteArray("A/x") << PinState::OnlineOnly << PinState::OnlineOnly;
        // The row says to ask further up, and nothing is stored there, so the answer is
        // AlwaysLocal, as with no rows at all.
        QTest::newRow("inherited row, no root") << QByteArray("A=0") << QByteArray("A/x") << PinState::AlwaysLocal << PinState::AlwaysLocal;
        QTest::newRow("prefix is not an ancestor") << QByteArray("A=2") << QByteArray("AB/x") << PinState::AlwaysLocal << PinState::AlwaysLocal;
        // The path's own state is clear, but A/x differs from it. The next row has equal states,
        // and there the recursive answer is that state.
        QTest::newRow("mixed below") << QByteArray("A=2,A/x=1") << QByteArray("A") << PinState::OnlineOnly << PinState::Inherited;
        QTest::newRow("same below") << QByteArray("A=2,A/x=2") << QByteArray("A") << PinState::OnlineOnly << PinState::OnlineOnly;
        QTest::newRow("sibling with prefix does not mix") << QByteArray("A=2,AB=1") << QByteArray("A") << PinState::OnlineOnly << PinState::OnlineOnly;
    }
    void effectivePinStateIsTheNearestStoredOne()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QByteArray, path);
        QFETCH(PinState, effective);
        QFETCH(PinState, recursive);
        Journal j;
        auto pins = j.db().internalPinStates();
        for (const auto &entry : stored.split(',')) {
            // Splitting an empty text gives one empty item, which stands for no entry and not for
            // the root.
            if (entry.isEmpty())
                continue;
            const auto parts = entry.split('=');
            // "=2" splits into an empty path and "2"; the empty path is the root.
            pins.setForPath(parts[0], static_cast<PinState>(parts[1].toInt()));
        }
        QCOMPARE(*pins.effectiveForPath(path), effective);
        QCOMPARE(*pins.effectiveForPathRecursive(path), recursive);
    }

    void rawPinStateIsOnlyThePathsOwn()
    {
        Journal j;
        auto pins = j.db().internalPinStates();
        QCOMPARE(*pins.rawForPath("A"), PinState::Inherited);
        pins.setForPath("A", PinState::Excluded);
        QCOMPARE(*pins.rawForPath("A"), PinState::Excluded);
        // Unlike the effective state, the raw one does not look at the folders above: A is
        // Excluded, but A/x has no row of its own.
        QCOMPARE(*pins.rawForPath("A/x"), PinState::Inherited);
    }

    void wipingPinStatesStopsAtSiblings_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("left");
        QTest::newRow("folder and below") << QByteArray("A") << 2; // the root and AB stay
        // With an empty path the root's own state goes too, so nothing is left.
        QTest::newRow("everything") << QByteArray() << 0;
    }
    void wipingPinStatesStopsAtSiblings()
    {
        QFETCH(QByteArray, path);
        QFETCH(int, left);
        Journal j;
        auto pins = j.db().internalPinStates();
        pins.setForPath(QByteArray(), PinState::OnlineOnly);
        pins.setForPath("A", PinState::AlwaysLocal);
        pins.setForPath("A/x", PinState::OnlineOnly);
        pins.setForPath("AB", PinState::AlwaysLocal);
        // "A" takes "A/x" with it. "AB" has the same beginning but is a sibling and keeps its
        // state.
        pins.wipeForPathAndBelow(path);
        QCOMPARE(pins.rawList()->size(), left);
        if (left)
            QCOMPARE(*pins.rawForPath("AB"), PinState::AlwaysLocal);
    }

    // The connection is opened without SQLite's own mutex; the journal's
    // lock alone must keep concurrent callers apart.
    void concurrentWritersLoseNoRecord()
    {
        Journal j;
        QVERIFY(j.db().open());
        // Writes 200 records below a folder of its own and reads and lists in between, so that
        // different statements of the one connection meet. The results are not checked here but by
        // the count at the end.
        auto writer = [&j](char prefix) {
            for (int i = 0; i < 200; ++i) {
                const QByteArray path = prefix + QByteArray("/") + QByteArray::number(i);
                j.db().setFileRecord(fileRecord(path));
                SyncJournalFileRecord rec;
                j.db().getFileRecord(path, &rec);
                j.db().listFilesInPath(QByteArray(1, prefix), [](const SyncJournalFileRecord &) {});
            }
        };
        // The rules apply to the whole process, so they are set before the threads start and reset
        // after both have ended.
        QLoggingCategory::setFilterRules(QStringLiteral("skarvelin.sync.database.info=false"));
        std::thread a(writer, 'a');
        std::thread b(writer, 'b');
        // The calling thread is the third writer.
        writer('c');
        a.join();
        b.join();
        QLoggingCategory::setFilterRules(QString());
        j.db().close();
        // Three writers with 200 different paths each make 600 rows; fewer would mean a lost
        // write.
        QCOMPARE(j.rows("SELECT count(*) FROM metadata"), QStringList(QStringLiteral("600")));
    }

    void readsOfAnUnopenableJournalAreEmpty()
    {
        QTemporaryDir dir;
        SyncJournalDb db(dir.filePath(QStringLiteral("missing-folder/.sync_x.db")));
        auto pins = db.internalPinStates();
        // An empty result stands for a failed query and must not be dereferenced. With a readable
        // journal "A" would have a state even without a row.
        QVERIFY(!pins.effectiveForPath("A"));
        QVERIFY(!pins.rawList());
        QVERIFY(!db.hasHydratedOrDehydratedFiles("A"));
        // Starts out true, so the check below shows that the call sets it. The returned list alone
        // would look like one without entries.
        bool ok = true;
        db.getSelectiveSyncList(SyncJournalDb::BlackList, &ok);
        QVERIFY(!ok);
        QVERIFY(!db.setFileRecord(fileRecord("a.txt")));
        QCOMPARE(db.setFileRecord(fileRecord("a.txt")).error(), QStringLiteral("Failed to connect database."));
        // Neither call reports a result; they have to come back without harm and leave the journal
        // closed.
        db.walCheckpoint();
        db.clearFileTable();
        QVERIFY(!db.isOpen());
    }
};

QTEST_GUILESS_MAIN(TestSyncJournalDb)
#include "testsyncjournaldb.moc"
