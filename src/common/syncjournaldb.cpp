/*
 * Keeps the sync state of one folder in an SQLite file and answers lookups from it. A method that
 * needs the database takes a Locker, which waits for work queued on the journal's single thread
 * and then holds the mutex, and calls checkConnect, which opens the file on demand, upgrades its
 * tables and checks that the path still names the opened file. Statements come from _queryCache or
 * are prepared on the spot, and run inside a transaction that the commit methods end and begin
 * again. Before records become durable, a hook lets the owner sync the files they describe.
 */
#include "syncjournaldb.h"

#include "asserts.h"
#include "checksums.h"
#include "filesystembase.h"
#include "utility.h"
#include "version.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentRun>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace VYC {

Q_LOGGING_CATEGORY(lcDb, "skarvelin.sync.database", QtInfoMsg)

namespace {

// The UPDATE statements further down spell this same text out as '_invalid_', so both must change
// together. Stored in place of a directory's etag, it makes the next discovery list that directory
// again.
constexpr auto invalidEtag = "_invalid_";

// Callers append their own WHERE or ORDER BY. The order of the columns is a contract with
// fillFileRecordFromGetQuery, which reads them by index 0 to 23. The LEFT JOIN keeps a row whose
// checksum type id matches nothing; the joined header is then NULL, because || with a NULL operand
// gives NULL. The spelling lastShareStateFetchedTimestmap is the column's real name in the table.
const QByteArray getFileRecordQuery = QByteArrayLiteral(
    "SELECT path, inode, modtime, type, md5, fileid, remotePerm, filesize,"
    "  ignoredChildrenRemote, contentchecksumtype.name || ':' || contentChecksum, e2eMangledName, isE2eEncrypted, "
    "  lock, lockOwnerDisplayName, lockOwnerId, lockType, lockOwnerEditor, lockTime, lockTimeout, isShared, "
    "lastShareStateFetchedTimestmap, sharedByMe, contentSeenAt, changetimeNs"
    " FROM metadata"
    "  LEFT JOIN checksumtype as contentchecksumtype ON metadata.contentChecksumTypeId == contentchecksumtype.id");

// Whether a + "/" sorts before b + "/" byte by byte, as SQLite compares
// text without a collation.
bool pathWithSlashLess(const QByteArray &a, const QByteArray &b)
{
    // The shared length is compared first; a difference there decides, whatever follows. The
    // slashes matter only when one path is a prefix of the other.
    const int common = qMin(a.size(), b.size());
    const int c = common > 0 ? std::memcmp(a.constData(), b.constData(), size_t(common)) : 0;
    if (c != 0)
        return c < 0;
    // Equal paths must answer false in both directions: std::sort needs a strict ordering and may
    // misbehave without one.
    if (a.size() == b.size())
        return false;
    // One is a prefix of the other: its "/" meets the other's next byte.
    if (a.size() < b.size())
        return static_cast<uchar>(b.at(common)) >= '/';
    // Example: "a b" against "a" compares the space (0x20) with "/" (0x2f), so "a b" comes first;
    // "a/x" against "a" compares "/" with "/" and is not less, so "a" precedes its children. The
    // cast to uchar matters for UTF-8 bytes above 0x7f, which a signed char would sort before "/".
    return static_cast<uchar>(a.at(common)) < '/';
}

// Copies the current row into the record; the query must stand on a row of getFileRecordQuery. A
// column inserted in the middle of that list shifts every later index here, so new ones go at the
// end.
void fillFileRecordFromGetQuery(SyncJournalFileRecord &rec, const SqlQuery &query)
{
    rec._path = query.baValue(0);
    rec._inode = query.int64Value(1);
    // int64Value hands out an unsigned number, so signed fields such as times and sizes are cast
    // back; a negative value survives the round trip.
    rec._modtime = static_cast<qint64>(query.int64Value(2));
    rec._type = static_cast<ItemType>(query.intValue(3));
    rec._etag = query.baValue(4);
    rec._fileId = query.baValue(5);
    rec._remotePerm = RemotePermissions::fromDbValue(query.baValue(6));
    rec._fileSize = static_cast<qint64>(query.int64Value(7));
    rec._ignoredChildrenRemote = query.intValue(8) > 0;
    rec._checksumHeader = query.baValue(9);
    rec._e2eMangledName = query.baValue(10);
    rec._encryptionStatus = static_cast<EncryptionStatusEnums::JournalDbEncryptionStatus>(query.intValue(11));
    rec._lockstate._locked = query.intValue(12) > 0;
    rec._lockstate._lockOwnerDisplayName = query.stringValue(13);
    rec._lockstate._lockOwnerId = query.stringValue(14);
    rec._lockstate._lockOwnerType = static_cast<qint64>(query.int64Value(15));
    rec._lockstate._lockOwnerEditor = query.stringValue(16);
    rec._lockstate._lockTime = static_cast<qint64>(query.int64Value(17));
    rec._lockstate._lockTimeout = static_cast<qint64>(query.int64Value(18));
    rec._isShared = query.intValue(19) > 0;
    rec._lastShareStateFetchedTimestamp = static_cast<qint64>(query.int64Value(20));
    rec._sharedByMe = query.intValue(21) > 0;
    rec._contentSeenAt = static_cast<qint64>(query.int64Value(22));
    rec._changetimeNs = static_cast<qint64>(query.int64Value(23));
}

// Environment values go into PRAGMA statements, so only SQLite's own
// keywords are accepted; anything else is refused with a warning.
QByteArray allowedSetting(const char *variable, const QList<QByteArray> &allowed)
{
    // An unset variable, a blank one and a refused one all end in the same empty result, which
    // tells the constructor to use its own default.
    const QByteArray value = qgetenv(variable).trimmed();
    if (value.isEmpty())
        return QByteArray();
    // What is returned is the entry of the list, not the text from the environment: " wal " gives
    // "WAL". Nothing typed by a user is therefore spliced into a statement.
    for (const auto &candidate : allowed) {
        if (value.compare(candidate, Qt::CaseInsensitive) == 0)
            return candidate;
    }
    qCWarning(lcDb) << "Ignoring" << variable << ": not one of" << allowed;
    return QByteArray();
}

// Bob Jenkins' 64-bit hash "hash" of lookup8.c (1997), level 0.
inline void mix64(quint64 &a, quint64 &b, quint64 &c)
{
    // Unsigned arithmetic wraps modulo 2^64, which the hash counts on. The shifts and the order of
    // the steps decide the values stored in the phash column, so changing one of them would make
    // the rows of existing journals impossible to find.
    a -= b; a -= c; a ^= (c >> 43);
    b -= c; b -= a; b ^= (a << 9);
    c -= a; c -= b; c ^= (b >> 8);
    a -= b; a -= c; a ^= (c >> 38);
    b -= c; b -= a; b ^= (a << 23);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 35);
    b -= c; b -= a; b ^= (a << 49);
    c -= a; c -= b; c ^= (b >> 11);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 18);
    c -= a; c -= b; c ^= (b >> 22);
}

// Reads eight bytes with the lowest first, whatever the byte order of the machine, so that a
// journal gives the same hashes everywhere. The bytes 01 02 followed by six zeros give 0x0201,
// which is 513. The pointer needs no alignment, but eight readable bytes.
inline quint64 word64(const unsigned char *k)
{
    quint64 w = 0;
    for (int i = 7; i >= 0; --i)
        w = (w << 8) | k[i];
    return w;
}

// Hashes whole blocks of 24 bytes, then a tail of 0 to 23 bytes, then mixes once more. The result
// is stored as the key of the metadata table and in the index on parent_hash. Empty input is valid
// and skips the loops; its hash stands for the folder's root as the parent of top-level items.
quint64 lookup8Hash(const unsigned char *k, quint64 length)
{
    quint64 a = 0;
    quint64 b = 0;
    quint64 c = 0x9e3779b97f4a7c13ULL;
    quint64 len = length;

    // A path of 50 bytes takes two rounds here, which use up 48, and leaves 2 for the tail, where
    // they enter a at bits 0 and 8.
    while (len >= 24) {
        a += word64(k);
        b += word64(k + 8);
        c += word64(k + 16);
        mix64(a, b, c);
        k += 24;
        len -= 24;
    }

    // The full length goes in, not just that of the tail, so that inputs which differ only in
    // trailing zero bytes do not end up the same.
    c += length;
    // The lowest byte of c holds the length, so c takes bytes 16..22 from bit 8 up.
    for (quint64 i = len; i > 16; --i)
        c += quint64(k[i - 1]) << (8 * (i - 16));
    // With a tail of 20 bytes, the loop above put bytes 16 to 19 into c, this one puts 8 to 15
    // into b, and the next puts 0 to 7 into a. The qMin calls keep a long tail from being shifted
    // beyond the 64 bits of a word.
    for (quint64 i = qMin<quint64>(len, 16); i > 8; --i)
        b += quint64(k[i - 1]) << (8 * (i - 9));
    for (quint64 i = qMin<quint64>(len, 8); i > 0; --i)
        a += quint64(k[i - 1]) << (8 * (i - 1));
    mix64(a, b, c);
    return c;
}

// The SQL function parent_hash(path). SQLite calls it for the rows it indexes, and listFilesInPath
// compares the result with getPHash of a folder, so both sides must hash the same bytes. "a/b/c"
// gives the hash of "a/b", and "file" gives the hash of the empty path.
void parentHashFunction(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    // The text is fetched before its length: sqlite3_value_text may convert the value to UTF-8,
    // and sqlite3_value_bytes then counts the converted bytes. An SQL NULL gives a null pointer
    // and is treated as an empty path.
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
    const int bytes = sqlite3_value_bytes(argv[0]);
    // fromRawData makes no copy. The bytes belong to SQLite and are good only during this call,
    // which is enough, as nothing keeps the array afterwards.
    const QByteArray path = QByteArray::fromRawData(text ? text : "", text ? bytes : 0);
    const int slash = path.lastIndexOf('/');
    const QByteArray parent = slash < 0 ? QByteArray() : path.left(slash);
    sqlite3_result_int64(ctx, SyncJournalDb::getPHash(parent));
}

// Each entry holds a name, used in error messages, and a statement that is run at every opening.
// IF NOT EXISTS leaves an existing table as it is, so a column added here would reach new journals
// only. Later columns are therefore added by the update functions, which look at what the table
// really has.
const char *const createTableStatements[][2] = {
    { "metadata",
        "CREATE TABLE IF NOT EXISTS metadata(phash INTEGER(8),pathlen INTEGER,path VARCHAR(4096),inode INTEGER,uid INTEGER,gid INTEGER,mode INTEGER,modtime INTEGER(8),type INTEGER,md5 VARCHAR(32),PRIMARY KEY(phash));" },
    { "key_value_store", "CREATE TABLE IF NOT EXISTS key_value_store(key VARCHAR(4096), value VARCHAR(4096), PRIMARY KEY(key));" },
    { "downloadinfo", "CREATE TABLE IF NOT EXISTS downloadinfo(path VARCHAR(4096),tmpfile VARCHAR(4096),etag VARCHAR(32),errorcount INTEGER,PRIMARY KEY(path));" },
    { "uploadinfo",
        "CREATE TABLE IF NOT EXISTS uploadinfo(path VARCHAR(4096),chunk INTEGER,transferid INTEGER,errorcount INTEGER,size INTEGER(8),modtime INTEGER(8),contentChecksum TEXT,PRIMARY KEY(path));" },
    { "blacklist",
        "CREATE TABLE IF NOT EXISTS blacklist (path VARCHAR(4096),lastTryEtag VARCHAR[32],lastTryModtime INTEGER[8],retrycount INTEGER,errorstring VARCHAR[4096],PRIMARY KEY(path));" },
    { "async_poll", "CREATE TABLE IF NOT EXISTS async_poll(path VARCHAR(4096),modtime INTEGER(8),filesize BIGINT,pollpath VARCHAR(4096));" },
    { "selectivesync", "CREATE TABLE IF NOT EXISTS selectivesync (path VARCHAR(4096),type INTEGER);" },
    { "checksumtype", "CREATE TABLE IF NOT EXISTS checksumtype(id INTEGER PRIMARY KEY,name TEXT UNIQUE);" },
    { "datafingerprint", "CREATE TABLE IF NOT EXISTS datafingerprint(fingerprint TEXT UNIQUE);" },
    { "flags", "CREATE TABLE IF NOT EXISTS flags (path TEXT PRIMARY KEY,pinState INTEGER);" },
    { "conflicts", "CREATE TABLE IF NOT EXISTS conflicts(path TEXT PRIMARY KEY,baseFileId TEXT,baseEtag TEXT,baseModtime INTEGER);" },
    { "caseconflicts", "CREATE TABLE IF NOT EXISTS caseconflicts(path TEXT PRIMARY KEY,baseFileId TEXT,baseEtag TEXT,baseModtime INTEGER,basePath TEXT UNIQUE);" },
    { "version", "CREATE TABLE IF NOT EXISTS version(major INTEGER(8),minor INTEGER(8),patch INTEGER(8),custom VARCHAR(256));" },
    { "e2EeLockedFolders", "CREATE TABLE IF NOT EXISTS e2EeLockedFolders(folderId VARCHAR(128) PRIMARY KEY,token VARCHAR(4096));" },
};

constexpr int versionMajor = BRENNOVA_VERSION_MAJOR;
constexpr int versionMinor = BRENNOVA_VERSION_MINOR;
constexpr int versionPatch = BRENNOVA_VERSION_PATCH;
// Parsed from text when the program starts, so it cannot be constexpr like the numbers above.
// toLongLong gives 0 when the text is not a plain number.
const qint64 versionBuild = QByteArray(BRENNOVA_BUILD_DATE).toLongLong();

// The journal files this process has open, each with the object that has it:
// two objects writing one file would each take the other's records for their
// own folder's (and SQLite's lock would make one of them wait).
class OpenJournalFiles
{
public:
    // A static local is created at the first call, and the language guarantees that two threads
    // calling at once get the same object. All journals of the process must share it, or a claim
    // would not be seen by the others.
    static OpenJournalFiles &instance()
    {
        static OpenJournalFiles files;
        return files;
    }

    // Null when nobody has the file; value() does not add an entry for an unknown key. The mutex
    // is released on return and the owner may go away after that, so the pointer is good for
    // comparing only and must not be followed.
    const SyncJournalDb *owner(const FileIdentity &file)
    {
        QMutexLocker locker(&_mutex);
        return _owners.value(key(file));
    }

    // false when another object has the file.
    bool claim(const FileIdentity &file, const SyncJournalDb *db)
    {
        // Looking and entering happen under one lock, so of two objects claiming the same file at
        // the same time just one gets it. Looking with owner() first and entering later would
        // leave a gap.
        QMutexLocker locker(&_mutex);
        // operator[] adds a null entry for a new key, and the reference lets the assignment below
        // write into the table itself. Claiming a file again for the same object succeeds and
        // changes nothing.
        const auto *&owner = _owners[key(file)];
        if (owner && owner != db)
            return false;
        owner = db;
        return true;
    }

    // Removes the entry only when it belongs to the caller. An object whose claim was refused can
    // thus not take away the claim of the one that has the file.
    void release(const FileIdentity &file, const SyncJournalDb *db)
    {
        QMutexLocker locker(&_mutex);
        const auto it = _owners.find(key(file));
        if (it != _owners.end() && it.value() == db)
            _owners.erase(it);
    }

private:
    // Device and inode together name the file itself rather than a path, so the same journal
    // reached by two paths gives one key. The number of links is left out, as it can change while
    // the file is open.
    static QPair<quint64, quint64> key(const FileIdentity &file) { return qMakePair(file.device, file.inode); }

    QMutex _mutex;
    QHash<QPair<quint64, quint64>, const SyncJournalDb *> _owners;
};

} // namespace

// Only settles the settings; no file is opened or created here. That happens in the first call
// that reaches checkConnect, which is why the settings are kept as members and are read again at
// each reopening.
SyncJournalDb::SyncJournalDb(const QString &dbFilePath, QObject *parent)
    : QObject(parent)
    , _dbFilePath(dbFilePath)
{
    static const QList<QByteArray> journalModes = { "DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF" };
    static const QList<QByteArray> lockingModes = { "NORMAL", "EXCLUSIVE" };
    static const QList<QByteArray> tempStores = { "DEFAULT", "FILE", "MEMORY", "0", "1", "2" };

    // The environment wins. Without it, the name of the file system decides: one that contains
    // "FAT", such as FAT32 or exFAT, gets DELETE, and any other gets WAL. checkConnect may still
    // change the setting to DELETE later, when shared memory turns out to be unavailable.
    _journalModeSetting = allowedSetting("FERNWOLD_SQLITE_JOURNAL_MODE", journalModes);
    if (_journalModeSetting.isEmpty()) {
        const QString fileSystem = FileSystem::volumeFileSystemName(QFileInfo(_dbFilePath).absolutePath());
        qCInfo(lcDb) << "Detected filesystem" << fileSystem << "for" << _dbFilePath;
        if (fileSystem.contains(QLatin1String("FAT"))) {
            qCInfo(lcDb) << "Filesystem contains FAT - using DELETE journal mode";
            _journalModeSetting = QByteArrayLiteral("DELETE");
        } else {
            _journalModeSetting = QByteArrayLiteral("WAL");
        }
    }

    _lockingModeSetting = allowedSetting("FERNWOLD_SQLITE_LOCKING_MODE", lockingModes);
    if (_lockingModeSetting.isEmpty())
        _lockingModeSetting = QByteArrayLiteral("EXCLUSIVE");
    // Only with exclusive locking are the -wal and -shm files watched. Otherwise
    // rememberCompanions does nothing, companionsChanged always answers no, and linked companions
    // are not separated before an opening.
    _watchCompanions = _lockingModeSetting == "EXCLUSIVE";

    _tempStoreSetting = allowedSetting("FERNWOLD_SQLITE_TEMP_STORE", tempStores);
    // One thread means that queued pieces run one after the other, in the order they were handed
    // over. queuedWork relies on this when it returns just the newest future to stand for all of
    // them.
    _journalThread.setMaxThreadCount(1);
}

SyncJournalDb::~SyncJournalDb()
{
    // Everything handed to the journal's thread is done, and its commits
    // written, before the connection closes.
    waitForQueuedWork();
    // Waits for the thread itself to be idle as well: the queued lambdas use this object, so none
    // may still be on its way out when the members are destroyed.
    _journalThread.waitForDone();
    if (isOpen())
        close();
    // close has normally given the claim back already, and a second release does nothing. It
    // matters when the connection was closed directly, as rawList does after an error, because the
    // claim is then still held.
    releaseClaimedFile();
}

SyncJournalDb::Locker::Locker(SyncJournalDb *db, bool waitForQueuedWork)
    : _db(db)
{
    // The thread that holds the mutex already waited, or is the journal's
    // thread doing that work: it must not wait for itself.
    if (waitForQueuedWork && _db->_holder.loadAcquire() != QThread::currentThread())
        _db->waitForQueuedWork();
    // Methods that hold the lock call others that take it again, for example
    // avoidRenamesOnNextSync and schedulePathForRemoteDiscovery, so the mutex has to allow the
    // same thread in more than once.
    _db->_journalMutex.lock();
    // The depth is changed only with the mutex held. The holder is atomic because the test above
    // reads it without the mutex; it can equal the current thread only if that thread set it
    // itself.
    if (_db->_holdDepth++ == 0)
        _db->_holder.storeRelease(QThread::currentThread());
}

SyncJournalDb::Locker::~Locker()
{
    // Only the outermost Locker clears the holder, and does so before unlocking. Done after the
    // unlock, it could wipe out the name of the thread that took the mutex in between.
    if (--_db->_holdDepth == 0)
        _db->_holder.storeRelease(nullptr);
    _db->_journalMutex.unlock();
}

// Makes a caller see the effect of everything queued before it. Work that is queued after the list
// was copied is not waited for.
void SyncJournalDb::waitForQueuedWork()
{
    // Every call on the journal comes here: mostly nothing waits.
    if (_pendingWork.loadAcquire() == 0)
        return;
    QList<QFuture<void>> queued;
    {
        // The list is copied and the queue's mutex released before the waiting starts; holding it
        // would block any thread that wants to queue something for as long as the old work takes.
        QMutexLocker queueLocker(&_queueMutex);
        queued = _queuedWork;
    }
    // Oldest first: a piece not started yet is taken off the queue and run
    // here, and must not overtake an older one.
    for (auto &work : queued)
        work.waitForFinished();
    // The lock is taken anew, and only finished entries are dropped, because other threads may
    // have queued more during the wait.
    QMutexLocker queueLocker(&_queueMutex);
    _queuedWork.erase(std::remove_if(_queuedWork.begin(), _queuedWork.end(), [](const QFuture<void> &work) { return work.isFinished(); }),
        _queuedWork.end());
}

// Gives one future to wait on for all that is queued now: the newest unfinished one, since the
// single thread finishes the older ones before it.
QFuture<void> SyncJournalDb::queuedWork()
{
    QMutexLocker queueLocker(&_queueMutex);
    for (auto it = _queuedWork.crbegin(); it != _queuedWork.crend(); ++it) {
        if (!it->isFinished())
            return *it;
    }
    // Nothing is running, so the old entries can go. The caller gets a future that is already
    // finished and needs no special case for an empty queue.
    _queuedWork.clear();
    QFutureInterface<void> done(QFutureInterfaceBase::Finished);
    return done.future();
}

// Queues the work and returns at once. The hook for durable files runs here, on the caller's
// thread, because makeFilesDurableFirst skips it while the work runs in the background. The future
// lets the caller wait; any Locker that waits for queued work does so too.
QFuture<void> SyncJournalDb::runOnJournalThread(std::function<void()> work)
{
    // Neither the journal's mutex nor its queue is waited for here: the
    // journal's thread may be busy with earlier work for long.
    callBeforeRecordsAreDurable();
    // Held from the counting until the future is in the list, so that the order of the list is the
    // order in which the thread runs the work. waitForQueuedWork goes through the list oldest
    // first and depends on that.
    QMutexLocker queueLocker(&_queueMutex);
    // Counted before the work is started. If it were counted afterwards, another thread could find
    // 0, skip the wait and read the journal before this work was done.
    _pendingWork.ref();
    auto future = QtConcurrent::run(&_journalThread, [this, work = std::move(work)] {
        {
            // false, because this lambda is itself part of the queued work: waiting for the queue
            // here would be waiting for itself. The flag set next is protected by the mutex taken
            // here.
            Locker locker(this, false);
            _workingInBackground = true;
            work();
            _workingInBackground = false;
        }
        // Counted down only after the Locker has gone, so a count of 0 also says that the
        // background work no longer holds the mutex.
        _pendingWork.deref();
    });
    _queuedWork.erase(std::remove_if(_queuedWork.begin(), _queuedWork.end(), [](const QFuture<void> &queued) { return queued.isFinished(); }),
        _queuedWork.end());
    _queuedWork.append(future);
    return future;
}

// May be called at any time and any number of times: a null identity says that nothing is claimed.
void SyncJournalDb::releaseClaimedFile()
{
    if (_claimedFile.isNull())
        return;
    OpenJournalFiles::instance().release(_claimedFile, this);
    _claimedFile = FileIdentity();
}

// Tells whether the file also belongs to someone else. The table of open journals is asked first,
// so a file that is both open elsewhere and hard linked counts as open elsewhere. NeverOpened is
// used here for "not shared" and says nothing about whether this object had the file open.
SyncJournalDb::FileAtPath SyncJournalDb::sharingOf(const FileIdentity &file) const
{
    const auto *owner = OpenJournalFiles::instance().owner(file);
    if (owner && owner != this)
        return FileAtPath::OpenElsewhere;
    if (file.links > 1)
        return FileAtPath::HardLinked;
    return FileAtPath::NeverOpened;
}

// true means the file must not be opened. The reason is logged once and remembered with the file,
// so that a run asking again and again stays quiet, while another file or another reason is
// reported.
bool SyncJournalDb::refuseShared(const FileIdentity &file)
{
    const auto sharing = sharingOf(file);
    if (sharing == FileAtPath::NeverOpened) {
        // Forgotten as soon as the file is no longer shared, so that a later refusal of the same
        // file is logged again.
        _refusedFile = FileIdentity();
        return false;
    }
    // Once for each file found: a run asks many times.
    if (_refusedFile != file || _refusedAs != sharing) {
        if (sharing == FileAtPath::OpenElsewhere)
            qCWarning(lcDb) << "The journal file at" << _dbFilePath
                            << "is the journal another folder has open; it is not opened here";
        else
            qCWarning(lcDb) << "The journal file at" << _dbFilePath << "is a hard link shared with" << (file.links - 1)
                            << "other names; it is not opened, so that nothing is written into the other's copy";
    }
    _refusedFile = file;
    _refusedAs = sharing;
    return true;
}

// The name depends only on user, URL and remote path, so the same folder finds its journal again
// at the next start. Six bytes of the digest become twelve hex digits, as in ".sync_" plus twelve
// digits plus ".db". Changing how the key is put together would leave existing journals behind
// under their old names.
QString SyncJournalDb::makeDbName(const QString &localPath, const QUrl &remoteUrl, const QString &remotePath, const QString &user)
{
    const QString key = QStringLiteral("%1@%2:%3").arg(user, remoteUrl.toString(), remotePath);
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Md5);
    const QString journalPath = QStringLiteral(".sync_") + QString::fromLatin1(digest.left(6).toHex()) + QStringLiteral(".db");

    // Probe whether the journal can live in the folder; the name is the
    // same either way, the caller learns of trouble from the log.
    QFile file(QDir(localPath).filePath(journalPath));
    // Only a name that is free is probed: opening for writing creates the file and remove takes it
    // away again. Without this test the probe would delete an existing journal.
    if (!file.exists()) {
        if (file.open(QIODevice::ReadWrite)) {
            file.close();
            file.remove();
        } else {
            qCWarning(lcDb) << "Could not find a writable database path" << file.fileName() << file.errorString();
        }
    }
    return journalPath;
}

// Moves a journal with the fixed old name to the new one. true also means that there was nothing
// to move. It works on the closed files by name and takes no lock, so it has to run before the
// journal is opened.
bool SyncJournalDb::maybeMigrateDb(const QString &localPath, const QString &absoluteJournalPath)
{
    // The name is appended as it is, so localPath must end with a slash: "/data/sync/" is right,
    // while "/data/sync" would look for a file beside the folder.
    const QString oldDbName = localPath + QStringLiteral(".quarn_journal.db");
    if (!FileSystem::fileExists(oldDbName))
        return true;

    const QString oldDbNameShm = oldDbName + QStringLiteral("-shm");
    const QString oldDbNameWal = oldDbName + QStringLiteral("-wal");
    const QString newDbName = absoluteJournalPath;
    const QString newDbNameShm = newDbName + QStringLiteral("-shm");
    const QString newDbNameWal = newDbName + QStringLiteral("-wal");

    QString error;
    // The old journal wins over anything at the new name. Its companions are removed too: SQLite
    // finds a log by the name of its database, and a log left from another database must not end
    // up beside the moved one.
    if (FileSystem::fileExists(newDbName) && !FileSystem::remove(newDbName, &error)) {
        qCWarning(lcDb) << "Database migration: Could not remove db file" << newDbName << "due to" << error;
        return false;
    }
    if (FileSystem::fileExists(newDbNameWal) && !FileSystem::remove(newDbNameWal, &error)) {
        qCWarning(lcDb) << "Database migration: Could not remove db WAL file" << newDbNameWal << "due to" << error;
        return false;
    }
    if (FileSystem::fileExists(newDbNameShm) && !FileSystem::remove(newDbNameShm, &error)) {
        qCWarning(lcDb) << "Database migration: Could not remove db SHM file" << newDbNameShm << "due to" << error;
        return false;
    }

    // The database goes first, then its companions under matching names. The log may hold
    // committed records that are not yet in the database file, and SQLite would not look for it
    // under the old name.
    if (!FileSystem::rename(oldDbName, newDbName, &error)) {
        qCWarning(lcDb) << "Database migration: could not rename" << oldDbName << "to" << newDbName << ":" << error;
        return false;
    }
    // A journal that was closed cleanly has no companions; their absence is
    // not a failure of the move.
    if (FileSystem::fileExists(oldDbNameWal) && !FileSystem::rename(oldDbNameWal, newDbNameWal, &error)) {
        qCWarning(lcDb) << "Database migration: could not rename" << oldDbNameWal << "to" << newDbNameWal << ":" << error;
        return false;
    }
    if (FileSystem::fileExists(oldDbNameShm) && !FileSystem::rename(oldDbNameShm, newDbNameShm, &error)) {
        qCWarning(lcDb) << "Database migration: could not rename" << oldDbNameShm << "to" << newDbNameShm << ":" << error;
        return false;
    }

    qCInfo(lcDb) << "Journal successfully migrated from" << oldDbName << "to" << newDbName;
    return true;
}

// The key of a path in the metadata table. SQLite's integers are signed, so the 64 bits are
// reinterpreted, and about half of the values are negative. The path is hashed as its UTF-8 bytes,
// relative and without a trailing slash: "a" and "a/" give different keys.
qint64 SyncJournalDb::getPHash(const QByteArray &path)
{
    return static_cast<qint64>(lookup8Hash(reinterpret_cast<const unsigned char *>(path.constData()), quint64(path.size())));
}

QString SyncJournalDb::databaseFilePath() const
{
    return _dbFilePath;
}

bool SyncJournalDb::exists()
{
    Locker locker(this);
    return !_dbFilePath.isEmpty() && QFile::exists(_dbFilePath);
}

bool SyncJournalDb::isOpen()
{
    Locker locker(this);
    return _sqlDatabase.isOpen();
}

bool SyncJournalDb::open()
{
    Locker locker(this);
    return checkConnect();
}

// Locked because another thread's statement could be replacing the message while it is read.
QString SyncJournalDb::lastDatabaseError()
{
    Locker locker(this);
    return _sqlDatabase.error();
}

// Needs the mutex. _transactionState is 1 while a transaction is open and must mirror what SQLite
// has. When starting fails it stays 0, and each following statement is then a transaction of its
// own.
void SyncJournalDb::startTransaction()
{
    if (_transactionState == 0) {
        if (!_sqlDatabase.transaction()) {
            qCWarning(lcDb) << "ERROR starting transaction:" << _sqlDatabase.error();
            return;
        }
        _transactionState = 1;
    } else {
        qCDebug(lcDb) << "Database Transaction is running, not starting another one!";
    }
}

// The counterpart of startTransaction; without an open transaction it does nothing. After a failed
// commit the state stays 1, so the transaction counts as still open and the next commit tries
// again.
void SyncJournalDb::commitTransaction()
{
    if (_transactionState == 1) {
        // Without the write-ahead log every commit is synced to disk.
        if (!_walActive)
            makeFilesDurableFirst();
        if (!_sqlDatabase.commit()) {
            qCWarning(lcDb) << "ERROR committing to the database:" << _sqlDatabase.error();
            return;
        }
        _transactionState = 0;
    } else {
        qCDebug(lcDb) << "No database Transaction to commit";
    }
}

// Ends the running transaction and, if asked, begins the next one, so that a run works in a chain
// of transactions. If the commit fails, the old transaction is still open and startTransaction
// leaves it in place.
void SyncJournalDb::commitInternal(const QString &context, bool startTrans)
{
    qCDebug(lcDb) << "Transaction commit" << context << (startTrans ? "and starting new transaction" : "");
    // A commit writes into the log: once another log stands at the path,
    // or the log has a second name, into a file that is not the journal's.
    if (letGoIfCompanionsChanged())
        return;
    commitTransaction();
    if (startTrans)
        startTransaction();
}

void SyncJournalDb::commit(const QString &context, bool startTrans)
{
    Locker locker(this);
    commitInternal(context, startTrans);
}

// Ends with a transaction running in either case: an open one is committed and followed by a new
// one, and without one a first one is started.
void SyncJournalDb::commitIfNeededAndStartNewTransaction(const QString &context)
{
    Locker locker(this);
    if (_transactionState == 1)
        commitInternal(context, true);
    else
        startTransaction();
}

// Returns before anything is written; the future says when the commit is done. Any later call on
// the journal that waits for queued work comes after it.
QFuture<void> SyncJournalDb::commitInBackground(const QString &context, bool startTrans)
{
    // The number of closings so far identifies the connection. If it is 3 now and the journal is
    // closed before the work runs, the work finds 4 and does nothing, even if the file was opened
    // again in the meantime.
    const quint64 connection = _closedConnections.loadAcquire();
    return runOnJournalThread([this, context, startTrans, connection] {
        // Closed meanwhile: what was to be committed went with that
        // connection, and a new one must not be left in a transaction.
        if (connection != _closedConnections.loadAcquire() || !_sqlDatabase.isOpen())
            return;
        if (startTrans)
            commitIfNeededAndStartNewTransaction(context);
        else
            commitInternal(context, false);
    });
}

// The common end of a failed statement: log, close, return false, so that callers can write
// "return sqlFail(...)". The message is read before the connection closes. closeConnection commits
// what earlier statements of the transaction did, and the next checkConnect opens the file again.
// The etag filter is kept, unlike in closeLocked, so pending invalidations stay in force.
bool SyncJournalDb::sqlFail(const QString &log, const SqlQuery &query)
{
    qCWarning(lcDb) << "SQL Error" << log << query.error();
    closeConnection();
    ASSERT(false);
    return false;
}

// Looks at the disk at the moment of the call and does not use _lost, which is set only once
// checkConnect or a commit has noticed the loss. A journal that was never open is not lost, merely
// not created yet.
bool SyncJournalDb::isLost()
{
    Locker locker(this);
    return _fileWasOpen && FileIdentity::ofEntry(_dbFilePath).isNull();
}

// Makes the object forget that it ever had a file open. The next checkConnect then takes the path
// that may create one, instead of reporting a loss.
void SyncJournalDb::allowNewJournal()
{
    Locker locker(this);
    if (_sqlDatabase.isOpen())
        closeLocked();
    // Reset after closing, not before: closing can itself set _companionsChanged, and that mark
    // would keep the next file from being opened.
    _fileWasOpen = false;
    _lost = false;
    _openedFile = FileIdentity();
    _companionsKnown = false;
    _companionsChanged = false;
}

// Describes the file at the path without opening or closing anything. Sharing is reported first,
// even for the file this object has open, because it rules out using the file whatever else holds.
SyncJournalDb::FileAtPath SyncJournalDb::fileAtPath()
{
    Locker locker(this);
    const auto found = FileIdentity::ofEntry(_dbFilePath);
    if (!found.isNull()) {
        const auto sharing = sharingOf(found);
        if (sharing != FileAtPath::NeverOpened)
            return sharing;
    }
    if (!_fileWasOpen)
        return FileAtPath::NeverOpened;
    if (found.isNull())
        return FileAtPath::NoFile;
    if (found != _openedFile || companionsChanged())
        return FileAtPath::AnotherOne;
    return FileAtPath::TheOpenedOne;
}

// The owner's consent to use the file now at the path; it does not open it. With no file there, it
// succeeds only if none was ever opened. Without this call, or allowNewJournal, checkConnect keeps
// refusing a file that is not the one opened before.
bool SyncJournalDb::adoptFileAtPath()
{
    Locker locker(this);
    const auto found = FileIdentity::ofEntry(_dbFilePath);
    if (found.isNull())
        return !_fileWasOpen;
    if (found == _openedFile && !companionsChanged())
        return true;
    if (_sqlDatabase.isOpen()) {
        qCInfo(lcDb) << "The journal at" << _dbFilePath << "is another file now; the one open is closed";
        // The old connection is closed while its own companions are still the expected ones to
        // compare with. Closing may set _companionsChanged, which is why the marks are cleared
        // only below.
        closeLocked();
    }
    if (_fileWasOpen)
        qCInfo(lcDb) << "Taking the journal file found at" << _dbFilePath;
    // checkConnect compares the path with this identity before it opens, so a file that is swapped
    // once more after this point is refused again.
    _openedFile = found;
    _companionsChanged = false;
    _lost = false;
    return true;
}

// Sends the signal once per loss; _lost is taken back by a successful opening, by adoptFileAtPath
// and by allowNewJournal. The callers hold the mutex, so a directly connected slot runs with the
// journal locked.
void SyncJournalDb::markLost()
{
    if (_lost)
        return;
    qCWarning(lcDb) << "The journal" << _dbFilePath << "was there and is gone; no new one is made in its place";
    _lost = true;
    emit lost();
}

void SyncJournalDb::close()
{
    Locker locker(this);
    closeLocked();
}

// Needs the mutex. It closes the connection and also drops what was true only for that connection;
// closeConnection alone does just the first part.
void SyncJournalDb::closeLocked()
{
    qCInfo(lcDb) << "Closing DB" << _dbFilePath;
    closeConnection();
    // Makes background commits that were queued for the old connection, and any ChangeStamp taken
    // from it, recognisable as outdated.
    _closedConnections.fetchAndAddOrdered(1);
    // An invalid timer makes the next look at the file happen at once, rather than after the rest
    // of an old interval.
    _fileCheckTimer.invalidate();
    clearEtagStorageFilter();
    // false is the cautious value: lookups go to the database. true would make them answer "no
    // record" without looking.
    _fileTableEmpty = false;
}

// Needs the mutex and can be called when nothing is open. The normal way is to commit, let the
// owner sync its files, and close; the other branch is for a connection whose log at the path is
// no longer its own.
void SyncJournalDb::closeConnection()
{
    if (_sqlDatabase.isOpen()) {
        if (companionsChanged()) {
            // Closing folds the log into the journal file (the file at the
            // path, when only the log was put back) and then removes the
            // log at the path by its name: the one put back. Neither
            // happens, and the open transaction is dropped, not committed.
            sqlite3_db_config(_sqlDatabase.sqliteDb(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            _sqlDatabase.close();
            // Kept because it could not be found out again: without an open connection
            // companionsChanged has nothing to compare. The mark makes checkConnect refuse the
            // file until the owner adopts it or allows a new one.
            _companionsChanged = true;
        } else {
            // Committed before closing, since SQLite rolls back a transaction that is still open
            // when its connection closes.
            commitTransaction();
            // Closing the last connection checkpoints the write-ahead log.
            if (_sqlDatabase.isOpen() && _walActive)
                makeFilesDurableFirst();
            _sqlDatabase.close();
        }
    }
    _companionsKnown = false;
    // Given up only after the connection is closed, so that another object cannot claim the file
    // while this one may still write into it.
    releaseClaimedFile();
    // Closing the connection ends any transaction SQLite still had open.
    _transactionState = 0;
}

// A companion that does not exist gives a null identity, so appearing and disappearing show up as
// differences just as a replaced file does.
SyncJournalDb::Companions SyncJournalDb::companionsAtPath() const
{
    return { FileIdentity::ofEntry(_dbFilePath + QStringLiteral("-wal")),
        FileIdentity::ofEntry(_dbFilePath + QStringLiteral("-shm")) };
}

void SyncJournalDb::rememberCompanions()
{
    if (!_watchCompanions)
        return;
    // Taken at the end of checkConnect, when the tables have been written and the log exists.
    // Taken earlier, the log's own creation would look like a foreign change.
    _expectedCompanions = companionsAtPath();
    _companionsKnown = true;
    _companionsChanged = false;
}

// Answers whether the files beside the journal are still those of the open connection. A change
// found at an earlier closing is remembered and answers yes without looking.
bool SyncJournalDb::companionsChanged()
{
    if (!_watchCompanions)
        return false;
    if (_companionsChanged)
        return true;
    // Beside a closed journal the companions may be another program's, that
    // has the journal open now (its open fails for the lock then): only
    // those of an open connection are known to be the journal's.
    if (!_companionsKnown || !_sqlDatabase.isOpen())
        return false;
    // Compared by identity, not content: the log grows all the time, but it remains the same file.
    // With DELETE journal mode both are normally absent, before and now, and count as unchanged.
    const auto found = companionsAtPath();
    if (found.log != _expectedCompanions.log || found.shm != _expectedCompanions.shm)
        return true;
    // A second name of a file SQLite writes into: a backup made with links,
    // whose copy every write would change. A closed journal's companions
    // are made files of their own when it opens.
    return found.log.links > 1 || found.shm.links > 1;
}

// Called before anything that would write into the log. true means that the connection is closed
// now, and the caller must stop.
bool SyncJournalDb::letGoIfCompanionsChanged()
{
    if (!_sqlDatabase.isOpen() || !companionsChanged())
        return false;
    qCWarning(lcDb) << "Database open, but the write-ahead log or shared-memory file beside" << _dbFilePath
                    << "is another file now (put there, removed or linked); the connection is closed without "
                       "writing into the files at the path";
    // companionsChanged is still true here, so closeConnection takes its branch without commit and
    // checkpoint. Records since the last commit are dropped.
    closeLocked();
    markLost();
    return true;
}

// Runs only while the journal is closed, as it replaces the files by name. Each linked companion
// is copied and the copy put in its place; the other name keeps the old file unchanged.
bool SyncJournalDb::separateLinkedCompanions()
{
    for (const auto &suffix : { QStringLiteral("-wal"), QStringLiteral("-shm") }) {
        const QString name = _dbFilePath + suffix;
        if (FileIdentity::ofEntry(name).links <= 1)
            continue;
        qCWarning(lcDb) << "The file" << name << "beside the journal has other names as well (a hard link); it is "
                                                 "copied to a file of its own first, so that nothing is written into "
                                                 "the other's copy";
        QFile source(name);
        // QSaveFile writes to a temporary file and renames it over the name in commit. The name
        // then stands for a new file with one link, and a failure half way leaves the original
        // where it was.
        QSaveFile copy(name);
        bool ok = source.open(QIODevice::ReadOnly) && copy.open(QIODevice::WriteOnly);
        while (ok && !source.atEnd()) {
            // Copied in pieces of 1 MiB, so a large log does not have to fit into memory. An empty
            // piece before the end of the file can only be a read error and stops the copy.
            const QByteArray chunk = source.read(1 << 20);
            ok = !chunk.isEmpty() && copy.write(chunk) == chunk.size();
        }
        // Renamed over the name only when whole.
        if (!ok || !copy.commit()) {
            qCWarning(lcDb) << "Could not copy" << name << "to a file of its own:"
                            << (source.error() != QFileDevice::NoError ? source.errorString() : copy.errorString())
                            << "- the journal is not opened";
            return false;
        }
    }
    return true;
}

// The gate to the database: true means the connection can be used now. With an open connection it
// only checks, from time to time, that the path still names the same unshared file. Otherwise it
// opens the file, applies the settings, creates and upgrades the tables, and prepares the
// statements that other methods expect to find. On a loss it closes, reports, and returns false.
// The caller holds the mutex.
bool SyncJournalDb::checkConnect(Use use)
{
    if (_sqlDatabase.isOpen()) {
        // The file can vanish under an open connection (the user deleted
        // it); writing on would go to an unlinked inode and be lost. Outside
        // a transaction every write looks. A sync run keeps one open nearly
        // all the time and makes several calls per file, and discovery reads
        // a few rows for every file it finds: there the path lookups would
        // cost more than the bookkeeping itself, and a look every quarter of
        // a second notices a deleted journal as well. A read in between finds
        // what the journal held a moment before, as it would have a moment
        // earlier.
        const bool mayWait = _transactionState != 0 || use == Use::Read;
        // Example: inside a transaction, a call made before fileCheckIntervalMsec has passed since
        // the last look returns true straight away. A write outside a transaction always looks. So
        // does the first call after closeLocked, which leaves the timer invalid.
        if (!mayWait || !_fileCheckTimer.isValid() || _fileCheckTimer.hasExpired(fileCheckIntervalMsec)) {
            _fileCheckTimer.start();
            const auto found = FileIdentity::ofEntry(_dbFilePath);
            if (found.isNull()) {
                qCWarning(lcDb) << "Database open, but file" << _dbFilePath << "does not exist";
                closeLocked();
                markLost();
                return false;
            }
            // Another file under the name (the folder was replaced, or a
            // copy put there): what the connection has open is no longer
            // the journal at the folder's path, and neither may be used on.
            if (found != _openedFile) {
                qCWarning(lcDb) << "Database open, but file" << _dbFilePath << "is another file now";
                closeLocked();
                markLost();
                return false;
            }
            // Another name for the same file (a hard link made by a backup
            // or put into another folder): what is written on lands in that
            // copy as well. The log written so far stays beside this name,
            // and is not moved into the shared file when closing.
            if (found.links > 1) {
                qCWarning(lcDb) << "Database open, but file" << _dbFilePath << "has another name now (a hard link)";
                // Committed into the log, which has just this name; closing would otherwise move
                // those records into the shared file. The setting on the next line prevents that,
                // and has to come before closeLocked.
                commitTransaction();
                sqlite3_db_config(_sqlDatabase.sqliteDb(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
                closeLocked();
                // Called for its side effect: it logs the reason and remembers it, so that the
                // following calls, which refuse the same file before opening it, stay quiet.
                refuseShared(found);
                markLost();
                return false;
            }
            if (letGoIfCompanionsChanged())
                return false;
        }
        return true;
    }

    if (_dbFilePath.isEmpty()) {
        qCWarning(lcDb) << "Database filename" << _dbFilePath << "is empty";
        return false;
    }

    if (_fileWasOpen) {
        const auto found = FileIdentity::ofEntry(_dbFilePath);
        // Still gone: quietly, as a run may call many times meanwhile.
        if (_lost && found.isNull())
            return false;
        // Another file than the one opened before is opened only once the
        // owner took it (adoptFileAtPath): until then it is the journal of
        // something else. So is the file whose log was found changed under
        // the connection: opening would read the log put there into it.
        if (!found.isNull() && (found != _openedFile || _companionsChanged)) {
            if (!_lost)
                qCWarning(lcDb) << "The journal file at" << _dbFilePath
                                << "(or the log beside it) is not the one opened before";
            markLost();
            return false;
        }
    }

    // A file that is also another's is never opened: not another folder's
    // open journal (its lock would hold this thread, and each folder would
    // take the other's records for its own), not a hard link into a backup
    // or another folder (every write would change that copy too).
    const auto before = FileIdentity::ofEntry(_dbFilePath);
    if (!before.isNull() && refuseShared(before))
        return false;
    // Has to come before the opening, because SQLite uses the log beside a database as soon as it
    // reads the database.
    if (_watchCompanions && !separateLinkedCompanions())
        return false;

    // A journal that was here and is gone is not replaced by an empty one:
    // opened without creating, a file removed just now is not made again.
    const bool opened =
        _fileWasOpen ? _sqlDatabase.openReadWrite(_dbFilePath) : _sqlDatabase.openOrCreateReadWrite(_dbFilePath);
    if (!opened) {
        // Told apart from other failures: the file vanished between the checks and the opening,
        // which is a loss and is signalled. Other failures are only logged, and the next call
        // tries again.
        if (_fileWasOpen && !QFile::exists(_dbFilePath)) {
            markLost();
            return false;
        }
        qCWarning(lcDb) << "Error opening the db:" << _sqlDatabase.error();
        return false;
    }

    if (!QFile::exists(_dbFilePath)) {
        qCWarning(lcDb) << "Database file" << _dbFilePath << "does not exist";
        return false;
    }
    // What was opened is looked at again, now that it cannot change under
    // the connection unnoticed: linked or taken meanwhile, it is let go
    // before anything is written. A broken file that the open removed and
    // made anew is another file by its nature (its inode is only reused
    // when nothing else holds the old one).
    const auto opening = FileIdentity::ofEntry(_dbFilePath);
    // When before is null the file was made by this opening, and there is nothing to compare it
    // with.
    const bool swapped = !before.isNull() && !_sqlDatabase.replacedBrokenFile() && opening != before;
    // The claim comes last, as it enters this object in the table: when one of the first two tests
    // holds, nothing was entered and nothing has to be taken back. A failing claim means another
    // object got the file since the check above.
    if (swapped || refuseShared(opening) || !OpenJournalFiles::instance().claim(opening, this)) {
        if (swapped)
            qCWarning(lcDb) << "The journal file at" << _dbFilePath << "changed while it was opened";
        sqlite3_db_config(_sqlDatabase.sqliteDb(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        _sqlDatabase.close();
        return false;
    }
    // From here on closeConnection gives the claim back, so every error exit below that goes
    // through sqlFail leaves the file free for others.
    _claimedFile = opening;
    if (_lost)
        qCInfo(lcDb) << "Journal" << _dbFilePath << "is back";
    // From now on an absent file is a lost journal and no longer a new one: later openings use
    // openReadWrite, which does not create.
    _fileWasOpen = true;
    _lost = false;
    _openedFile = opening;
    // SQLite makes its log at the first write: the companions are taken
    // once the connection is set up.
    _companionsKnown = false;

    // The first statement on the new connection, and at the same time a test that it answers at
    // all.
    SqlQuery pragma1(_sqlDatabase);
    pragma1.prepare(QByteArrayLiteral("SELECT sqlite_version();"));
    if (!pragma1.next().hasRow)
        return sqlFail(QStringLiteral("SELECT sqlite_version()"), pragma1);
    qCInfo(lcDb) << "sqlite3 version" << pragma1.stringValue(0);

    pragma1.prepare("PRAGMA locking_mode=" + _lockingModeSetting + ";");
    if (!pragma1.next().hasRow)
        return sqlFail(QStringLiteral("Set PRAGMA locking_mode"), pragma1);
    qCInfo(lcDb) << "sqlite3 locking_mode=" << pragma1.stringValue(0);

    // SQLite answers with the mode that is really in force, and that can differ from the one asked
    // for. _walActive is therefore read from the answer and not from the setting.
    pragma1.prepare("PRAGMA journal_mode=" + _journalModeSetting + ";");
    if (!pragma1.next().hasRow)
        return sqlFail(QStringLiteral("Set PRAGMA journal_mode"), pragma1);
    qCInfo(lcDb) << "sqlite3 journal_mode=" << pragma1.stringValue(0);
    _walActive = pragma1.stringValue(0).compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0;
    // Checkpoints are run here rather than by SQLite on its own, so that
    // the files a record names are durable before the record is.
    sqlite3_wal_hook(_sqlDatabase.sqliteDb(), &SyncJournalDb::walCommitted, this);

    // These settings only take effect when the statement is stepped.
    if (!_tempStoreSetting.isEmpty()) {
        pragma1.prepare("PRAGMA temp_store = " + _tempStoreSetting + ";");
        if (!pragma1.next().succeeded)
            return sqlFail(QStringLiteral("Set PRAGMA temp_store"), pragma1);
        qCInfo(lcDb) << "sqlite3 with temp_store =" << _tempStoreSetting;
    }

    // A log that starts in an empty file has no older frames that its
    // header, lost in a power cut, could let come back: the first frames
    // are written without syncing the header, a wait that a disk still
    // busy with a restore's files makes long. The usual mode returns with
    // the first commit (see walCommitted), before any checkpoint.
    QByteArray synchronousMode = _walActive ? "NORMAL" : "FULL";
    // An absent log and an empty one are the same case: no old frames. A log with content, left by
    // a connection that did not fold it in, keeps the usual mode from the start.
    const QFileInfo log(_dbFilePath + QStringLiteral("-wal"));
    _logStartsUnsynced = _walActive && (!log.exists() || log.size() == 0);
    if (_logStartsUnsynced)
        synchronousMode = "OFF";
    pragma1.prepare("PRAGMA synchronous = " + synchronousMode + ";");
    if (!pragma1.next().succeeded)
        return sqlFail(QStringLiteral("Set PRAGMA synchronous"), pragma1);
    qCInfo(lcDb) << "sqlite3 synchronous=" << synchronousMode;

    pragma1.prepare(QByteArrayLiteral("PRAGMA case_sensitive_like = ON;"));
    if (!pragma1.next().succeeded)
        return sqlFail(QStringLiteral("Set PRAGMA case_sensitivity"), pragma1);

    // Registered for each connection anew, since SQLite does not store functions in the file. It
    // has to come before the index on parent_hash(path) is made or any row is written to the
    // indexed table. SQLite accepts only functions marked as deterministic in an index.
    sqlite3_create_function(_sqlDatabase.sqliteDb(), "parent_hash", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
        &parentHashFunction, nullptr, nullptr);

    // All tables are created in one transaction, so a new journal is written once rather than once
    // per table.
    startTransaction();

    SqlQuery createQuery(_sqlDatabase);
    bool first = true;
    for (const auto &table : createTableStatements) {
        createQuery.prepare(QByteArray(table[1]));
        if (!createQuery.exec()) {
            // Shared memory for the write-ahead log can be unavailable (for
            // instance on some network file systems); fall back once.
            const int extended = sqlite3_extended_errcode(_sqlDatabase.sqliteDb());
            if (first && _journalModeSetting != "DELETE" && createQuery.errorId() == SQLITE_IOERR && extended == SQLITE_IOERR_SHMMAP) {
                qCWarning(lcDb) << "IO error SHMMAP on table creation, attempting with DELETE journal mode";
                // The changed setting is what ends the recursion: the second pass asks for DELETE,
                // so the condition above cannot hold again.
                _journalModeSetting = QByteArrayLiteral("DELETE");
                commitTransaction();
                createQuery.prepare(QByteArray());
                // Closed directly rather than through closeConnection. The claim on the file stays
                // with this object, and claim accepts the same owner again in the second pass. The
                // transaction state has to be reset by hand.
                _sqlDatabase.close();
                _transactionState = 0;
                return checkConnect();
            }
            return sqlFail(QStringLiteral("Create table ") + QString::fromLatin1(table[0]), createQuery);
        }
        first = false;
    }

    // Version bookkeeping: a missing or older row is replaced by ours.
    bool forceRemoteDiscovery = false;
    // The table holds one row. It is absent in a new journal; forcing a remote discovery then
    // changes no rows, as there are none yet.
    SqlQuery versionQuery(QByteArrayLiteral("SELECT major, minor, patch FROM version;"), _sqlDatabase);
    if (!versionQuery.next().hasRow) {
        forceRemoteDiscovery = true;
        createQuery.prepare(QByteArrayLiteral("INSERT INTO version VALUES (?1, ?2, ?3, ?4);"));
        createQuery.bindValue(1, versionMajor);
        createQuery.bindValue(2, versionMinor);
        createQuery.bindValue(3, versionPatch);
        createQuery.bindValue(4, versionBuild);
        if (!createQuery.exec())
            return sqlFail(QStringLiteral("Update version"), createQuery);
    } else {
        const int major = versionQuery.intValue(0);
        const int minor = versionQuery.intValue(1);
        const int patch = versionQuery.intValue(2);

        // Example: a stored 1.8.1 forces a discovery here and 1.8.2 does not. In the next test
        // 2.2.4 does and 2.3.0 does not. The flag is only noted now and acted upon after the
        // tables have been upgraded.
        if (major == 1 && minor == 8 && (patch == 0 || patch == 1)) {
            qCInfo(lcDb) << "possibleUpgradeFromOstrel_1_8_0_or_1 detected!";
            forceRemoteDiscovery = true;
        }
        // Clients before 2.3.0 could store etags of directories whose
        // listing was incomplete.
        if (major == 2 && minor < 3) {
            qCInfo(lcDb) << "upgrade form client < 2.3.0 detected! forcing remote discovery";
            forceRemoteDiscovery = true;
        }

        // The old numbers in the WHERE clause make sure that the row changed is the one just read.
        if (major != versionMajor || minor != versionMinor || patch != versionPatch) {
            createQuery.prepare(QByteArrayLiteral("UPDATE version SET major=?1, minor=?2, patch =?3, custom=?4 "
                                                  "WHERE major=?5 AND minor=?6 AND patch=?7;"));
            createQuery.bindValue(1, versionMajor);
            createQuery.bindValue(2, versionMinor);
            createQuery.bindValue(3, versionPatch);
            createQuery.bindValue(4, versionBuild);
            createQuery.bindValue(5, major);
            createQuery.bindValue(6, minor);
            createQuery.bindValue(7, patch);
            if (!createQuery.exec())
                return sqlFail(QStringLiteral("Update version"), createQuery);
        }
    }
    // The SELECT was stepped to its first row but not to its end. Giving the query an empty text
    // drops that statement before the commit and the changes to the tables.
    versionQuery.prepare(QByteArray());

    commitInternal(QStringLiteral("checkConnect"));

    // The update calls checkConnect again through tableColumns. That does not loop, because the
    // connection is open by now and the inner call returns from the first half.
    const bool rc = updateDatabaseStructure();
    if (!rc)
        qCWarning(lcDb) << "Failed to update the database structure!";
    // A failed update closed the connection; the next operation reopens it.
    if (!_sqlDatabase.isOpen())
        return false;

    if (forceRemoteDiscovery)
        forceRemoteDiscoveryNextSyncLocked();
    if (!_sqlDatabase.isOpen())
        return false;

    // This statement, the next, and the one for the blacklist are prepared here although nothing
    // runs them yet. setDownloadInfo, setUploadInfo, the stale-entry cleanups and
    // errorBlacklistEntry later ask the cache by key alone, without a text. Without this they
    // would find no statement.
    const auto deleteDownloadInfo = _queryCache.get(PreparedSqlQueryManager::DeleteDownloadInfoQuery,
        QByteArrayLiteral("DELETE FROM downloadinfo WHERE path=?1"), _sqlDatabase);
    if (!deleteDownloadInfo)
        return sqlFail(QStringLiteral("prepare _deleteDownloadInfoQuery"), *deleteDownloadInfo);

    const auto deleteUploadInfo = _queryCache.get(PreparedSqlQueryManager::DeleteUploadInfoQuery,
        QByteArrayLiteral("DELETE FROM uploadinfo WHERE path=?1"), _sqlDatabase);
    if (!deleteUploadInfo)
        return sqlFail(QStringLiteral("prepare _deleteUploadInfoQuery"), *deleteUploadInfo);

    QByteArray sql = QByteArrayLiteral("SELECT lastTryEtag, lastTryModtime, retrycount, errorstring, lastTryTime, ignoreDuration, "
                                       "renameTarget, errorCategory, requestId FROM blacklist WHERE path=?1");
    // Where names that differ only in case mean the same file, an entry for "A.txt" must also be
    // found as "a.txt". NOCASE folds ASCII letters only. The index blacklist_index uses the same
    // collation, so that the lookup can use it.
    if (Utility::fsCasePreserving())
        sql += QByteArrayLiteral(" COLLATE NOCASE");
    const auto getErrorBlacklist = _queryCache.get(PreparedSqlQueryManager::GetErrorBlacklistQuery, sql, _sqlDatabase);
    if (!getErrorBlacklist)
        return sqlFail(QStringLiteral("prepare _getErrorBlacklistQuery"), *getErrorBlacklist);

    // false: no new transaction is begun, so a journal that is merely opened does not sit in one.
    commitInternal(QStringLiteral("checkConnect End"), false);

    // A failed count gives -1, which is not 0, so the flag stays false and lookups ask the
    // database. It is true only for a table known to be empty, and then the lookups of a first run
    // cost nothing.
    _fileTableEmpty = getFileRecordCount() == 0;

    FileSystem::setFileHidden(_dbFilePath, true);
    FileSystem::setFileHidden(_dbFilePath + QStringLiteral("-wal"), true);
    FileSystem::setFileHidden(_dbFilePath + QStringLiteral("-shm"), true);
    FileSystem::setFileHidden(_dbFilePath + QStringLiteral("-journal"), true);

    rememberCompanions();
    return rc;
}

// An empty list means failure, as each table has at least one column. The update functions stop on
// it rather than add columns blindly. The name is joined into the text, so it must be a literal
// from this code.
QVector<QByteArray> SyncJournalDb::tableColumns(const QByteArray &table)
{
    QVector<QByteArray> columns;
    if (!checkConnect())
        return columns;
    SqlQuery query("PRAGMA table_info('" + table + "');", _sqlDatabase);
    // Each row of table_info describes one column, and field 1 is its name.
    while (query.next().hasRow)
        columns.append(query.baValue(1));
    qCDebug(lcDb) << "Columns in the current journal:" << columns;
    return columns;
}

// Adds a column to the metadata table, whatever the name of the caller. columns is a list read
// once before; a name that is in it counts as done. After a failure the connection is closed and
// the caller must not go on.
bool SyncJournalDb::addColumn(const QVector<QByteArray> &columns, const QByteArray &name, const QByteArray &type, bool withIndex)
{
    if (columns.contains(name))
        return true;
    bool ok = true;
    SqlQuery query(_sqlDatabase);
    query.prepare("ALTER TABLE metadata ADD COLUMN " + name + " " + type + ";");
    if (!query.exec()) {
        sqlFail(QStringLiteral("updateMetadataTableStructure: add %1 column").arg(QString::fromLatin1(name)), query);
        return false;
    }
    if (withIndex) {
        query.prepare("CREATE INDEX metadata_" + name + " ON metadata(" + name + ");");
        if (!query.exec()) {
            sqlFail(QStringLiteral("updateMetadataTableStructure: create index %1").arg(QString::fromLatin1(name)), query);
            return false;
        }
    }
    // Committed column by column: an upgrade that is interrupted keeps what it has, and the next
    // opening goes on with the first column still absent.
    commitInternal(QStringLiteral("update database structure: add %1 column").arg(QString::fromLatin1(name)));
    return ok;
}

// The second step is skipped when the first fails, because the connection is closed by then.
bool SyncJournalDb::updateDatabaseStructure()
{
    return updateMetadataTableStructure() && updateErrorBlacklistTableStructure();
}

bool SyncJournalDb::updateMetadataTableStructure()
{
    // After a failed step the connection is closed (sqlFail); the rest of
    // the update waits for the next connection check.
    const auto columns = tableColumns("metadata");
    if (columns.isEmpty())
        return false;

    if (!addColumn(columns, "fileid", "VARCHAR(128)", true)
        || !addColumn(columns, "remotePerm", "VARCHAR(128)", false)
        || !addColumn(columns, "filesize", "BIGINT", false))
        return false;

    // Runs one statement and commits it. On failure it returns false with the connection closed,
    // and the || chains below then leave the rest undone.
    auto runIndex = [this](const QByteArray &sql, const QString &failContext, const QString &commitContext) {
        SqlQuery query(_sqlDatabase);
        query.prepare(sql);
        if (!query.exec()) {
            sqlFail(failContext, query);
            return false;
        }
        commitInternal(commitContext);
        return true;
    };

    // The first index serves getFileRecordByInode, the second the range searches on path, and the
    // third listFilesInPath. SQLite uses an index on an expression only when the query contains
    // the same expression, so parent_hash(path) must be written alike in both places.
    if (!runIndex("CREATE INDEX IF NOT EXISTS metadata_inode ON metadata(inode);",
            QStringLiteral("updateMetadataTableStructure: create index inode"), QStringLiteral("update database structure: add inode index"))
        || !runIndex("CREATE INDEX IF NOT EXISTS metadata_path ON metadata(path);",
            QStringLiteral("updateMetadataTableStructure: create index path"), QStringLiteral("update database structure: add path index"))
        || !runIndex("CREATE INDEX IF NOT EXISTS metadata_parent ON metadata(parent_hash(path));",
            QStringLiteral("updateMetadataTableStructure: create index parent"), QStringLiteral("update database structure: add parent index")))
        return false;

    if (!addColumn(columns, "ignoredChildrenRemote", "INT", false)
        || !addColumn(columns, "contentChecksum", "TEXT", false)
        || !addColumn(columns, "contentChecksumTypeId", "INTEGER", false)
        || !addColumn(columns, "e2eMangledName", "TEXT", false)
        || !addColumn(columns, "isE2eEncrypted", "INTEGER", false)
        || !addColumn(columns, "isShared", "INTEGER", false)
        || !addColumn(columns, "lastShareStateFetchedTimestmap", "INTEGER", false)
        || !addColumn(columns, "sharedByMe", "INTEGER", false))
        return false;

    const auto uploadInfoColumns = tableColumns("uploadinfo");
    if (uploadInfoColumns.isEmpty())
        return false;
    // New journals have this column from the CREATE statement; only an older table comes in here.
    if (!uploadInfoColumns.contains("contentChecksum")) {
        SqlQuery query(_sqlDatabase);
        query.prepare("ALTER TABLE uploadinfo ADD COLUMN contentChecksum TEXT;");
        if (!query.exec()) {
            sqlFail(QStringLiteral("updateMetadataTableStructure: add contentChecksum column"), query);
            return false;
        }
        commitInternal(QStringLiteral("update database structure: add contentChecksum col for uploadinfo"));
    }

    const auto conflictsColumns = tableColumns("conflicts");
    if (conflictsColumns.isEmpty())
        return false;
    // The CREATE statement for this table does not name basePath, so a new journal gets it here as
    // well. The change is not committed on its own but together with the next step that commits.
    if (!conflictsColumns.contains("basePath")) {
        SqlQuery query(_sqlDatabase);
        query.prepare("ALTER TABLE conflicts ADD COLUMN basePath TEXT;");
        if (!query.exec()) {
            sqlFail(QStringLiteral("updateMetadataTableStructure: add basePath column"), query);
            return false;
        }
    }

    // What a case-clash copy held when it was made, so that a copy the
    // user changed since outlives the clash it was made for.
    const auto caseConflictsColumns = tableColumns("caseconflicts");
    if (caseConflictsColumns.isEmpty())
        return false;
    // Existing rows get NULL in these columns. caseClashCopyState filters such rows out, so "not
    // recorded" is not taken for a time or a size of 0.
    for (const QByteArray &column : { QByteArrayLiteral("copyModtime"), QByteArrayLiteral("copySize"), QByteArrayLiteral("copyInode") }) {
        if (caseConflictsColumns.contains(column))
            continue;
        SqlQuery query(_sqlDatabase);
        query.prepare("ALTER TABLE caseconflicts ADD COLUMN " + column + " INTEGER;");
        if (!query.exec()) {
            sqlFail(QStringLiteral("updateMetadataTableStructure: add caseconflicts %1 column").arg(QString::fromLatin1(column)), query);
            return false;
        }
        commitInternal(QStringLiteral("update database structure: add caseconflicts %1 column").arg(QString::fromLatin1(column)));
    }

    // Used by the lookup by mangled name and by the second half of the condition in
    // getFilesBelowPath. It can be created only after the column was added above.
    if (!runIndex("CREATE INDEX IF NOT EXISTS metadata_e2e_id ON metadata(e2eMangledName);",
            QStringLiteral("updateMetadataTableStructure: create index e2eMangledName"),
            QStringLiteral("update database structure: add e2eMangledName index")))
        return false;

    // The && chain stops at the first failure, with the connection closed. SQLite appends new
    // columns at the end of the table, so their order here need not match the SELECT list, which
    // goes by name.
    return addColumn(columns, "lock", "INTEGER", false)
        && addColumn(columns, "lockType", "INTEGER", false)
        && addColumn(columns, "lockOwnerDisplayName", "TEXT", false)
        && addColumn(columns, "lockOwnerId", "TEXT", false)
        && addColumn(columns, "lockOwnerEditor", "TEXT", false)
        && addColumn(columns, "lockTime", "INTEGER", false)
        && addColumn(columns, "lockTimeout", "INTEGER", false)
        // Rows written before the column existed read as 0: the time their
        // content was seen is not known, and hashing every file of the
        // folder once to find out would cost more than the rare same-second
        // write it could show.
        && addColumn(columns, "contentSeenAt", "INTEGER", false)
        // Rows written before read as 0: the change time a file had is not
        // known, and the run that wrote the row stands in for it.
        && addColumn(columns, "changetimeNs", "INTEGER", false);
}

bool SyncJournalDb::updateErrorBlacklistTableStructure()
{
    const auto columns = tableColumns("blacklist");
    if (columns.isEmpty())
        return false;

    // Unlike runIndex above, this does not commit, so that several columns can share one commit.
    auto run = [this](const QByteArray &sql, const QString &failContext) {
        SqlQuery query(_sqlDatabase);
        query.prepare(sql);
        if (!query.exec()) {
            sqlFail(failContext, query);
            return false;
        }
        return true;
    };

    // lastTryTime stands for both columns, as they are added together and committed once.
    if (!columns.contains("lastTryTime")) {
        if (!run("ALTER TABLE blacklist ADD COLUMN lastTryTime INTEGER(8);", QStringLiteral("updateBlacklistTableStructure: Add lastTryTime fileid"))
            || !run("ALTER TABLE blacklist ADD COLUMN ignoreDuration INTEGER(8);", QStringLiteral("updateBlacklistTableStructure: Add ignoreDuration fileid")))
            return false;
        commitInternal(QStringLiteral("update database structure: add lastTryTime, ignoreDuration cols"));
    }
    if (!columns.contains("renameTarget")) {
        if (!run("ALTER TABLE blacklist ADD COLUMN renameTarget VARCHAR(4096);", QStringLiteral("updateBlacklistTableStructure: Add renameTarget")))
            return false;
        commitInternal(QStringLiteral("update database structure: add renameTarget col"));
    }
    if (!columns.contains("errorCategory")) {
        if (!run("ALTER TABLE blacklist ADD COLUMN errorCategory INTEGER(8);", QStringLiteral("updateBlacklistTableStructure: Add errorCategory")))
            return false;
        commitInternal(QStringLiteral("update database structure: add errorCategory col"));
    }
    if (!columns.contains("requestId")) {
        if (!run("ALTER TABLE blacklist ADD COLUMN requestId VARCHAR(36);", QStringLiteral("updateBlacklistTableStructure: Add requestId")))
            return false;
        commitInternal(QStringLiteral("update database structure: add errorCategory col"));
    }

    // The collation matches the lookup in checkConnect. This statement is not committed here; the
    // last commit in checkConnect takes it along.
    return run("CREATE INDEX IF NOT EXISTS blacklist_index ON blacklist(path collate nocase);",
        QStringLiteral("updateErrorBlacklistTableStructure: create index blacklit"));
}

// Needs the mutex and an open connection. Type 2 marks directories. With an etag that cannot
// match, each of them is listed again at the next run, while the records of the files stay as they
// are.
void SyncJournalDb::forceRemoteDiscoveryNextSyncLocked()
{
    qCInfo(lcDb) << "Forcing remote re-discovery by deleting folder Etags";
    SqlQuery deleteRemoteFolderEtagsQuery(_sqlDatabase);
    deleteRemoteFolderEtagsQuery.prepare(QByteArrayLiteral("UPDATE metadata SET md5='_invalid_' WHERE type=2;"));
    if (!deleteRemoteFolderEtagsQuery.exec())
        sqlFail(QStringLiteral("forceRemoteDiscoveryNextSyncLocked"), deleteRemoteFolderEtagsQuery);
}

// Power-cut order. Files are put in place with a rename whose directory
// entry reaches the disk only when the directory is synced; the sync run
// defers those syncs and does them in batches. In write-ahead-log mode a
// commit is written but not synced, so the journal's records become
// durable at a checkpoint (which syncs the log and then the database).
// The order enforced here is therefore:
//   1. the file is renamed into place (directory entry in memory only);
//   2. its record is committed to the log (not yet durable);
//   3. before any checkpoint, the owner's hook syncs the directories that
//      hold renamed files: the directory entries are durable;
//   4. the checkpoint makes the records durable.
// Without the log, each commit is synced, so step 3 comes before every
// commit. A record therefore never survives a power cut that its file's
// directory entry did not; the reverse (a file in place without its
// record) is taken for synced by the next run's discovery.
void SyncJournalDb::setBeforeRecordsAreDurable(std::function<void()> hook)
{
    // Waits for a hook that is just running, since it runs under the same mutex. Once this
    // returns, the old hook is not running and is not called again, so its owner may go away.
    QMutexLocker hookLocker(&_hookMutex);
    _beforeRecordsAreDurable = std::move(hook);
}

void SyncJournalDb::makeFilesDurableFirst()
{
    // On the journal's thread that was done by whoever handed the work over.
    if (!_workingInBackground)
        callBeforeRecordsAreDurable();
}

void SyncJournalDb::callBeforeRecordsAreDurable()
{
    // Held during the call, so a slow hook delays only those who need the hook and not those who
    // need the journal's own mutex.
    QMutexLocker hookLocker(&_hookMutex);
    if (_beforeRecordsAreDurable)
        _beforeRecordsAreDurable();
}

// Called by SQLite after each commit in write-ahead-log mode, in place of
// its own automatic checkpoint, at the same size of the log.
int SyncJournalDb::walCommitted(void *journal, sqlite3 *db, const char *dbName, int pages)
{
    // pages is the length of the log after the commit: 999 does nothing further, 1000 starts a
    // checkpoint. SQLite calls this on the thread that committed, which holds the journal's mutex.
    constexpr int checkpointPages = 1000;
    auto *self = static_cast<SyncJournalDb *>(journal);
    // The log's first frames are in: from now on a new header, written
    // over older frames, is synced, and so is each checkpoint.
    if (self->_logStartsUnsynced) {
        // On failure the function ends before any checkpoint, so none is run without syncing. The
        // flag stays set, and the next commit tries again. SQLITE_OK is returned all the same,
        // because an error from here would be reported as one of the commit, which is already
        // done.
        if (sqlite3_exec(db, "PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr) != SQLITE_OK)
            return SQLITE_OK;
        self->_logStartsUnsynced = false;
    }
    if (pages < checkpointPages)
        return SQLITE_OK;
    // The owner's files first, then the checkpoint; the other way round a record could outlive a
    // power cut that its file did not.
    self->makeFilesDurableFirst();
    qCDebug(lcDb) << "Checkpointing the write-ahead log at" << pages << "pages";
    // PASSIVE does as much as it can without waiting for others. Its result is not needed: a log
    // that stays long brings the next commit here again.
    sqlite3_wal_checkpoint_v2(db, dbName, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

void SyncJournalDb::walCheckpoint()
{
    // Only an open journal is checkpointed; a closed one has nothing to fold in.
    Locker locker(this);
    // Unlike other methods this does not call checkConnect, which would open a closed journal. The
    // companions are looked at because a checkpoint reads the log and writes the database.
    if (!_sqlDatabase.isOpen() || letGoIfCompanionsChanged())
        return;
    if (_walActive)
        makeFilesDurableFirst();
    QElapsedTimer t;
    t.start();
    SqlQuery pragma1(_sqlDatabase);
    // true: a statement that cannot be prepared is an ordinary failure here and does not end the
    // process. The outcome is only logged, as the records are in the log either way.
    pragma1.prepare(QByteArrayLiteral("PRAGMA wal_checkpoint(FULL);"), true);
    if (pragma1.next().succeeded)
        qCDebug(lcDb) << "took" << t.elapsed() << "msec";
}

bool deleteBatch(SqlQuery &query, const QStringList &entries, const QString &name)
{
    // The query is prepared by the caller and has one placeholder, the path. With nothing to
    // delete it is not touched at all.
    if (entries.isEmpty())
        return true;

    qCDebug(lcDb) << "Removing stale" << name << "entries:" << entries.join(QStringLiteral(", "));
    for (const auto &entry : entries) {
        // A statement that has run must be reset before SQLite accepts new values. At the first
        // error the loop ends; entries deleted before that stay deleted.
        query.reset_and_clear_bindings();
        query.bindValue(1, entry);
        if (!query.exec())
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// File table

int SyncJournalDb::getFileRecordCount()
{
    // Takes no lock and does not call checkConnect, because checkConnect itself uses it; the
    // caller provides both. -1 stands for a failure, so that it cannot be taken for an empty
    // table.
    SqlQuery query(_sqlDatabase);
    query.prepare(QByteArrayLiteral("SELECT COUNT(*) FROM metadata"));
    if (!query.exec())
        return -1;
    if (query.next().hasRow)
        return query.intValue(0);
    return -1;
}

// true means that the question was answered, not that a record was found: callers have to look at
// the record as well. false means the database could not be asked.
bool SyncJournalDb::getFileRecord(const QByteArray &filename, SyncJournalFileRecord *rec)
{
    Locker locker(this);

    // Only the path is cleared: an unfound record is invalid.
    rec->_path.clear();

    // Asked before checkConnect, so during a first run the lookups touch neither the database nor
    // the disk. setFileRecord ends this as soon as a row is written.
    if (_fileTableEmpty)
        return true;
    if (!checkConnect(Use::Read))
        return false;
    if (filename.isEmpty())
        return true;

    const auto query = _queryCache.get(PreparedSqlQueryManager::GetFileRecordQuery, getFileRecordQuery + QByteArrayLiteral(" WHERE phash=?1"), _sqlDatabase);
    if (!query)
        return false;
    // The row is found by the hash of the path, which is the primary key, and not by comparing
    // text.
    query->bindValue(1, getPHash(filename));

    if (!query->exec()) {
        closeLocked();
        return false;
    }
    const auto next = query->next();
    if (!next.succeeded) {
        // The message is copied first, because closing the connection comes before the query goes
        // out of use.
        const QString err = query->error();
        qCWarning(lcDb) << "No journal entry found for" << filename << "Error:" << err;
        closeLocked();
        return false;
    }
    if (next.hasRow)
        fillFileRecordFromGetQuery(*rec, *query);
    return true;
}

// Works like getFileRecord, with the mangled name as the key. If several rows carried the same
// name, only the first would be returned.
bool SyncJournalDb::getFileRecordByE2eMangledName(const QString &mangledName, SyncJournalFileRecord *rec)
{
    Locker locker(this);

    rec->_path.clear();
    if (_fileTableEmpty)
        return true;
    if (!checkConnect())
        return false;
    if (mangledName.isEmpty())
        return true;

    const auto query = _queryCache.get(PreparedSqlQueryManager::GetFileRecordQueryByMangledName,
        getFileRecordQuery + QByteArrayLiteral(" WHERE e2eMangledName=?1"), _sqlDatabase);
    if (!query)
        return false;
    query->bindValue(1, mangledName);

    if (!query->exec()) {
        closeLocked();
        return false;
    }
    const auto next = query->next();
    if (!next.succeeded) {
        const QString err = query->error();
        qCWarning(lcDb) << "No journal entry found for mangled name" << mangledName << "Error: " << err;
        closeLocked();
        return false;
    }
    if (next.hasRow)
        fillFileRecordFromGetQuery(*rec, *query);
    return true;
}

bool SyncJournalDb::getFileRecordByInode(quint64 inode, SyncJournalFileRecord *rec)
{
    Locker locker(this);

    rec->_path.clear();
    // An inode of 0 means "not known"; avoidRenamesOnNextSync writes it on purpose. Looking it up
    // would match all such rows and return an arbitrary one.
    if (!inode || _fileTableEmpty)
        return true;
    if (!checkConnect(Use::Read))
        return false;

    const auto query = _queryCache.get(PreparedSqlQueryManager::GetFileRecordQueryByInode,
        getFileRecordQuery + QByteArrayLiteral(" WHERE inode=?1"), _sqlDatabase);
    if (!query)
        return false;
    query->bindValue(1, inode);

    if (!query->exec())
        return false;
    // Only the first row is used, although the column is not unique. A caller therefore has to
    // check that the record found is really the file it means.
    const auto next = query->next();
    if (!next.succeeded)
        return false;
    if (next.hasRow)
        fillFileRecordFromGetQuery(*rec, *query);
    return true;
}

bool SyncJournalDb::getFileRecordsByFileId(const QByteArray &fileId, const std::function<void(const SyncJournalFileRecord &)> &rowCallback)
{
    Locker locker(this);

    // An empty id matches no item on purpose: avoidRenamesOnNextSync clears the ids so that the
    // items are not found by them.
    if (fileId.isEmpty() || _fileTableEmpty)
        return true;
    if (!checkConnect(Use::Read))
        return false;

    const auto query = _queryCache.get(PreparedSqlQueryManager::GetFileRecordQueryByFileId,
        getFileRecordQuery + QByteArrayLiteral(" WHERE fileid=?1"), _sqlDatabase);
    if (!query)
        return false;
    query->bindValue(1, fileId);

    if (!query->exec())
        return false;
    // The callback runs while the statement stands on a row and the mutex is held. It must not
    // call this method again, as both calls would step the same cached statement. Rows already
    // handed over before an error are not taken back.
    forever {
        const auto next = query->next();
        if (!next.succeeded)
            return false;
        if (!next.hasRow)
            break;
        SyncJournalFileRecord rec;
        fillFileRecordFromGetQuery(rec, *query);
        rowCallback(rec);
    }
    return true;
}

// Reports all descendants of the path, not the path itself. The rows are passed on as they are
// read, so after a result of false the callback may have seen a part of them.
bool SyncJournalDb::getFilesBelowPath(const QByteArray &path, const std::function<void(const SyncJournalFileRecord &)> &rowCallback)
{
    Locker locker(this);

    if (_fileTableEmpty)
        return true;
    if (!checkConnect(Use::Read))
        return false;

    // Ordering by path + "/" puts every directory right before its own
    // subtree ("a/" sorts after "a b" but before "a/x").
    auto run = [&](const PreparedSqlQuery &query) {
        if (!query->exec())
            return false;
        forever {
            const auto next = query->next();
            if (!next.succeeded)
                return false;
            if (!next.hasRow)
                break;
            SyncJournalFileRecord rec;
            fillFileRecordFromGetQuery(rec, *query);
            rowCallback(rec);
        }
        return true;
    };

    // The root needs a statement of its own: with an empty path the range below would be "/" to
    // "0" and would miss every relative path.
    if (path.isEmpty()) {
        const auto query = _queryCache.get(PreparedSqlQueryManager::GetAllFilesQuery,
            getFileRecordQuery + QByteArrayLiteral(" ORDER BY path||'/' ASC"), _sqlDatabase);
        if (!query)
            return false;
        return run(query);
    }

    // "0" is the byte right after "/", so the range from "a/" to "a0" holds just what begins with
    // "a/". "a/x" is in it, "a b" sorts before it, and "ab" after it. Such a range can use the
    // index on path. The second half applies the same test to the mangled names.
    const auto query = _queryCache.get(PreparedSqlQueryManager::GetFilesBelowPathQuery,
        getFileRecordQuery
            + QByteArrayLiteral(" WHERE (path > (?1||'/') AND path < (?1||'0')) OR (e2eMangledName > (?1||'/') AND e2eMangledName < (?1||'0')) ORDER BY path||'/' ASC"),
        _sqlDatabase);
    if (!query)
        return false;
    query->bindValue(1, path);
    return run(query);
}

bool SyncJournalDb::listFilesInPath(const QByteArray &path, const std::function<void(const SyncJournalFileRecord &)> &rowCallback)
{
    return listFilesInPath(path, rowCallback, nullptr);
}

SyncJournalDb::ChangeStamp SyncJournalDb::changeStamp()
{
    Locker locker(this);
    return changeStampLocked();
}

// Needs the mutex. SQLite's counter only grows while a connection is open and begins at 0 with a
// new one, so the number of closings is added to tell connections apart. Two equal stamps mean
// that no row was changed through this connection in between. With the journal closed the stamp
// keeps its default values.
SyncJournalDb::ChangeStamp SyncJournalDb::changeStampLocked()
{
    ChangeStamp stamp;
    if (!_sqlDatabase.isOpen())
        return stamp;
    stamp.connection = _closedConnections.loadAcquire();
    stamp.changes = sqlite3_total_changes64(_sqlDatabase.sqliteDb());
    return stamp;
}

// Reports the direct children only. The rows are collected, sorted, and handed over after the
// statement has finished, so an SQL error leads to no callback at all, and the callback may use
// the journal itself.
bool SyncJournalDb::listFilesInPath(const QByteArray &path, const std::function<void(const SyncJournalFileRecord &)> &rowCallback,
    ChangeStamp *stamp)
{
    Locker locker(this);

    // Reset first, so that a caller who gets false is not left with a stamp from an earlier call.
    if (stamp)
        *stamp = ChangeStamp();
    if (_fileTableEmpty) {
        if (stamp)
            *stamp = changeStampLocked();
        return true;
    }
    if (!checkConnect(Use::Read))
        return false;
    // Taken before the rows are read, under the same lock, so the stamp belongs to exactly the
    // state that is listed.
    if (stamp)
        *stamp = changeStampLocked();

    const auto query = _queryCache.get(PreparedSqlQueryManager::ListFilesInPathQuery,
        getFileRecordQuery + QByteArrayLiteral(" WHERE parent_hash(path) = ?1"), _sqlDatabase);
    if (!query)
        return false;
    // path has to be written as parent_hash cuts it out: no trailing slash, and empty for the
    // root.
    query->bindValue(1, getPHash(path));

    if (!query->exec())
        return false;

    // How a row is checked, with path "a/b": childStart is 4. "a/b/c" has "/" at position 3 and no
    // further one from 4 on, so it is a child. "a/b/c/d" has one at 5 and is not, and "a/bc" fails
    // at position 3.
    std::vector<SyncJournalFileRecord> rows;
    forever {
        const auto next = query->next();
        if (!next.succeeded)
            return false;
        if (!next.hasRow)
            break;
        SyncJournalFileRecord rec;
        fillFileRecordFromGetQuery(rec, *query);

        // The index is on a hash: check that the row really is a direct child.
        const int childStart = path.isEmpty() ? 0 : path.size() + 1;
        const bool isChild = rec._path.startsWith(path)
            && (path.isEmpty() || (rec._path.size() > path.size() && rec._path.at(path.size()) == '/'))
            && rec._path.indexOf('/', childStart) < 0;
        if (!isChild) {
            // The row's parent merely has the same hash as the path. It belongs to another folder
            // and is left out; the listing goes on.
            qCWarning(lcDb) << "hash collision" << path << rec.path();
            continue;
        }
        rows.push_back(std::move(rec));
    }
    // In the order of path||'/'. Sorting the few rows of one folder here
    // costs a fraction of what SQLite's sorter takes, which copies every
    // column of every row.
    std::vector<size_t> order(rows.size());
    // Positions are sorted rather than the records, as swapping numbers is cheaper than moving
    // records with many strings.
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&rows](size_t a, size_t b) { return pathWithSlashLess(rows[a]._path, rows[b]._path); });
    for (const size_t i : order)
        rowCallback(rows[i]);
    return true;
}

// Turns the name of a checksum type into its id, adding the type when it is new. 0 means "none":
// SQLite numbers the rows from 1, so the LEFT JOIN in getFileRecordQuery finds no name for it and
// the header reads as absent. Needs the mutex and an open connection.
int SyncJournalDb::mapChecksumType(const QByteArray &checksumType)
{
    if (checksumType.isEmpty())
        return 0;

    const auto it = _checksumTypeCache.constFind(checksumType);
    if (it != _checksumTypeCache.cend())
        return *it;

    {
        // OR IGNORE together with the UNIQUE name makes this work for a known type too. As no row
        // may have been inserted, the id is read with a SELECT afterwards and not taken from the
        // insertion.
        const auto query = _queryCache.get(PreparedSqlQueryManager::InsertChecksumTypeQuery,
            QByteArrayLiteral("INSERT OR IGNORE INTO checksumtype (name) VALUES (?1)"), _sqlDatabase);
        if (!query)
            return 0;
        query->bindValue(1, checksumType);
        if (!query->exec())
            return 0;
    }

    const auto query = _queryCache.get(PreparedSqlQueryManager::GetChecksumTypeIdQuery,
        QByteArrayLiteral("SELECT id FROM checksumtype WHERE name=?1"), _sqlDatabase);
    if (!query)
        return 0;
    query->bindValue(1, checksumType);
    if (!query->exec())
        return 0;
    if (!query->next().hasRow) {
        qCWarning(lcDb) << "No checksum type mapping found for" << checksumType;
        return 0;
    }
    const int id = query->intValue(0);
    // Only ids that were really read are remembered, so a failure is tried again the next time.
    _checksumTypeCache[checksumType] = id;
    return id;
}

// The reverse of mapChecksumType, without its cache. An unknown id and a failure both give an
// empty name.
QByteArray SyncJournalDb::getChecksumType(int checksumTypeId)
{
    Locker locker(this);
    if (!checkConnect())
        return QByteArray();

    const auto query = _queryCache.get(PreparedSqlQueryManager::GetChecksumTypeQuery,
        QByteArrayLiteral("SELECT name FROM checksumtype WHERE id=?1"), _sqlDatabase);
    if (!query)
        return QByteArray();
    query->bindValue(1, checksumTypeId);
    if (!query->exec())
        return QByteArray();
    if (!query->next().hasRow) {
        qCWarning(lcDb) << "No checksum type mapping found for" << checksumTypeId;
        return QByteArray();
    }
    return query->baValue(0);
}

// Writes the whole record, replacing an earlier one for the same path. It works on a copy, since
// the etag may have to be changed before it is stored. The result is empty on success and
// otherwise carries the error text.
Result<void, QString> SyncJournalDb::setFileRecord(const SyncJournalFileRecord &_record)
{
    SyncJournalFileRecord record = _record;
    Locker locker(this);

    // Example: after schedulePathForRemoteDiscovery("a/b") the filter holds "a/b/". Storing "a"
    // tests the prefix "a/" and storing "a/b" tests "a/b/"; both match and get the invalid etag.
    // "a/bc" gives "a/bc/" and keeps its own. The added slash is what separates "a/b" from "a/bc".
    if (!_etagFilter.isEmpty()) {
        // Etags fetched during this run must not overwrite an invalidation
        // made for the next one.
        const QByteArray prefix = record._path + "/";
        for (const auto &it : qAsConst(_etagFilter)) {
            if (it.startsWith(prefix)) {
                qCInfo(lcDb) << "Filtered writing the etag of" << prefix << "because it is a prefix of" << it;
                record._etag = invalidEtag;
                break;
            }
        }
    }

    qCInfo(lcDb) << "Updating file record for path:" << record.path() << "inode:" << record._inode
                 << "modtime:" << record._modtime << "type:" << record._type << "etag:" << record._etag
                 << "fileId:" << record._fileId << "remotePerm:" << record._remotePerm.toString()
                 << "fileSize:" << record._fileSize << "checksum:" << record._checksumHeader
                 << "e2eMangledName:" << record.e2eMangledName() << "isE2eEncrypted:" << record._encryptionStatus
                 << "lock:" << (record._lockstate._locked ? "true" : "false")
                 << "lock owner type:" << record._lockstate._lockOwnerType
                 << "lock owner:" << record._lockstate._lockOwnerDisplayName
                 << "lock owner id:" << record._lockstate._lockOwnerId
                 << "lock editor:" << record._lockstate._lockOwnerEditor
                 << "sharedByMe:" << record._sharedByMe
                 << "isShared:" << record._isShared
                 << "lastShareStateFetchedTimestamp:" << record._lastShareStateFetchedTimestamp
                 << "contentSeenAt:" << record._contentSeenAt << "changetimeNs:" << record._changetimeNs;

    const qint64 phash = getPHash(record._path);
    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return tr("Failed to connect database.");
    }

    // A header without a colon carries no usable checksum: store none.
    QByteArray checksumType;
    QByteArray checksum;
    // The header has the form "type:checksum" and is split into two columns, so the type's name is
    // stored once in a table of its own. getFileRecordQuery puts the two together again.
    parseChecksumHeader(record._checksumHeader, &checksumType, &checksum);
    const int contentChecksumTypeId = mapChecksumType(checksumType);

    // REPLACE deletes the old row and inserts a new one, so a column that is not named here would
    // fall back to NULL. A new column of the table must therefore be added to the list, the
    // placeholders and the bindings.
    const auto query = _queryCache.get(PreparedSqlQueryManager::SetFileRecordQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO metadata "
                          "(phash, pathlen, path, inode, uid, gid, mode, modtime, type, md5, fileid, remotePerm, filesize, ignoredChildrenRemote, "
                          "contentChecksum, contentChecksumTypeId, e2eMangledName, isE2eEncrypted, lock, lockType, lockOwnerDisplayName, lockOwnerId, "
                          "lockOwnerEditor, lockTime, lockTimeout, isShared, lastShareStateFetchedTimestmap, sharedByMe, contentSeenAt, changetimeNs) "
                          "VALUES (?1 , ?2, ?3 , ?4 , ?5 , ?6 , ?7,  ?8 , ?9 , ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, "
                          "?24, ?25, ?26, ?27, ?28, ?29, ?30);"),
        _sqlDatabase);
    if (!query)
        return query->error();

    query->bindValue(1, phash);
    query->bindValue(2, record._path.size());
    query->bindValue(3, record._path);
    query->bindValue(4, record._inode);
    // uid, gid and mode are old columns that the record has no fields for; they are filled with 0.
    query->bindValue(5, 0);
    query->bindValue(6, 0);
    query->bindValue(7, 0);
    query->bindValue(8, record._modtime);
    query->bindValue(9, record._type);
    query->bindValue(10, record._etag);
    query->bindValue(11, record._fileId);
    query->bindValue(12, record._remotePerm.toDbValue());
    query->bindValue(13, record._fileSize);
    query->bindValue(14, record._ignoredChildrenRemote ? 1 : 0);
    query->bindValue(15, checksum);
    query->bindValue(16, contentChecksumTypeId);
    query->bindValue(17, record._e2eMangledName);
    query->bindValue(18, record._encryptionStatus);
    query->bindValue(19, record._lockstate._locked ? 1 : 0);
    query->bindValue(20, record._lockstate._lockOwnerType);
    query->bindValue(21, record._lockstate._lockOwnerDisplayName);
    query->bindValue(22, record._lockstate._lockOwnerId);
    query->bindValue(23, record._lockstate._lockOwnerEditor);
    query->bindValue(24, record._lockstate._lockTime);
    query->bindValue(25, record._lockstate._lockTimeout);
    query->bindValue(26, record._isShared);
    query->bindValue(27, record._lastShareStateFetchedTimestamp);
    query->bindValue(28, record._sharedByMe);
    query->bindValue(29, record._contentSeenAt);
    query->bindValue(30, record._changetimeNs);

    if (!query->exec())
        return query->error();

    // Has to be cleared as soon as one row exists: with the flag still set, getFileRecord and the
    // other lookups would go on answering "nothing there".
    _fileTableEmpty = false;
    return {};
}

// Removes the record of the path and, if asked, those of everything below it. A path without a
// record is no error, as a DELETE that matches nothing succeeds.
bool SyncJournalDb::deleteFileRecord(const QString &filename, bool recursively)
{
    Locker locker(this);

    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return false;
    }

    {
        const auto query = _queryCache.get(PreparedSqlQueryManager::DeleteFileRecordPhash,
            QByteArrayLiteral("DELETE FROM metadata WHERE phash=?1"), _sqlDatabase);
        if (!query)
            return false;
        query->bindValue(1, getPHash(filename.toUtf8()));
        if (!query->exec())
            return false;
    }

    // The range leaves out the path itself, which was deleted by its hash above. Deleting "a"
    // takes "a/x" along, but not "ab" or "a b".
    if (recursively) {
        const auto query = _queryCache.get(PreparedSqlQueryManager::DeleteFileRecordRecursively,
            QByteArrayLiteral("DELETE FROM metadata WHERE (path > (?1||'/') AND path < (?1||'0'))"), _sqlDatabase);
        if (!query)
            return false;
        query->bindValue(1, filename);
        return query->exec();
    }
    return true;
}

// Changes only the checksum and leaves the rest of the record alone. An UPDATE that matches no row
// succeeds as well, so true does not prove that the path has a record.
bool SyncJournalDb::updateFileRecordChecksum(const QString &filename, const QByteArray &contentChecksum, const QByteArray &contentChecksumType)
{
    Locker locker(this);

    qCInfo(lcDb) << "Updating file checksum" << filename << contentChecksum << contentChecksumType;
    const qint64 phash = getPHash(filename.toUtf8());
    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return false;
    }

    const int checksumTypeId = mapChecksumType(contentChecksumType);
    const auto query = _queryCache.get(PreparedSqlQueryManager::SetFileRecordChecksumQuery,
        QByteArrayLiteral("UPDATE metadata SET contentChecksum = ?2, contentChecksumTypeId = ?3 WHERE phash == ?1;"), _sqlDatabase);
    if (!query)
        return false;
    query->bindValue(1, phash);
    query->bindValue(2, contentChecksum);
    query->bindValue(3, checksumTypeId);
    return query->exec();
}

// Refreshes what is known from the local disk, and the lock state. Etag, file id and checksum
// stay, so that the next discovery still compares with what the server had. As above, true is
// returned for a path without a record too.
bool SyncJournalDb::updateLocalMetadata(const QString &filename, qint64 modtime, qint64 size, quint64 inode,
    const SyncJournalFileLockInfo &lockInfo, qint64 contentSeenAt, qint64 changetimeNs)
{
    Locker locker(this);

    qCInfo(lcDb) << "Updating local metadata for:" << filename << modtime << size << inode;
    const qint64 phash = getPHash(filename.toUtf8());
    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return false;
    }

    // For the last two values, 0 or less means "not known" and keeps what is stored: with 1700 in
    // the row and 0 passed in it remains 1700, with 1800 passed in it becomes 1800. The other
    // columns are overwritten in any case.
    const auto query = _queryCache.get(PreparedSqlQueryManager::SetFileRecordLocalMetadataQuery,
        QByteArrayLiteral("UPDATE metadata SET inode=?2, modtime=?3, filesize=?4, lock=?5, lockType=?6, lockOwnerDisplayName=?7, "
                          "lockOwnerId=?8, lockOwnerEditor = ?9, lockTime=?10, lockTimeout=?11, "
                          "contentSeenAt = CASE WHEN ?12 > 0 THEN ?12 ELSE contentSeenAt END, "
                          "changetimeNs = CASE WHEN ?13 > 0 THEN ?13 ELSE changetimeNs END WHERE phash == ?1;"),
        _sqlDatabase);
    if (!query)
        return false;
    query->bindValue(1, phash);
    query->bindValue(2, inode);
    query->bindValue(3, modtime);
    query->bindValue(4, size);
    query->bindValue(5, lockInfo._locked ? 1 : 0);
    query->bindValue(6, lockInfo._lockOwnerType);
    query->bindValue(7, lockInfo._lockOwnerDisplayName);
    query->bindValue(8, lockInfo._lockOwnerId);
    query->bindValue(9, lockInfo._lockOwnerEditor);
    query->bindValue(10, lockInfo._lockTime);
    query->bindValue(11, lockInfo._lockTimeout);
    query->bindValue(12, contentSeenAt);
    query->bindValue(13, changetimeNs);
    return query->exec();
}

// Makes the next run list this directory again. Its ancestors are marked too, because discovery
// goes down from the root and would stop at the first one whose etag still matches.
void SyncJournalDb::schedulePathForRemoteDiscovery(const QByteArray &fileName)
{
    Locker locker(this);

    if (!checkConnect())
        return;

    // Paths are stored without a trailing slash, so "a/b/" must become "a/b" to match its row.
    QByteArray argument = fileName;
    if (argument.endsWith('/'))
        argument.chop(1);

    SqlQuery query(_sqlDatabase);
    // The directory itself and all of its ancestors.
    query.prepare(QByteArrayLiteral("UPDATE metadata SET md5='_invalid_' WHERE "
                                    "(?1 == path OR (?1 > (path||'/') AND ?1 < (path||'0'))) AND type == 2;"));
    // The range test is turned round here: it asks whether the argument lies below the row. With
    // "a/b/c" the row "a" matches, because "a/b/c" is between "a/" and "a0"; the row "a/bc" does
    // not.
    query.bindValue(1, argument);
    if (!query.exec())
        sqlFail(QStringLiteral("schedulePathForRemoteDiscovery path: %1").arg(QString::fromUtf8(fileName)), query);

    // Until the filter is cleared, setFileRecord stores "_invalid_" for
    // this directory and its ancestors, whatever etag this run fetched.
    argument.append('/');
    _etagFilter.append(argument);
}

// Keeps the items at and below the path from being taken for renamed ones.
void SyncJournalDb::avoidRenamesOnNextSync(const QByteArray &path)
{
    Locker locker(this);

    if (!checkConnect())
        return;

    // The empty file id and the inode 0 are the two values that getFileRecordsByFileId and
    // getFileRecordByInode refuse to look up. The items can then no longer be found by identity,
    // only by path.
    SqlQuery query(_sqlDatabase);
    query.prepare(QByteArrayLiteral("UPDATE metadata SET fileid = '', inode = '0' WHERE (path == ?1 OR (path > (?1||'/') AND path < (?1||'0')))"));
    query.bindValue(1, path);
    if (!query.exec())
        sqlFail(QStringLiteral("avoidRenamesOnNextSync path: %1").arg(QString::fromUtf8(path)), query);

    // The directories must be listed again, or discovery would trust
    // their old etags and never look at the items below.
    schedulePathForRemoteDiscovery(path);
}

// Returns before the work is done. Methods called afterwards wait for it in their Locker, so they
// see the changed etags; the future is for callers that need to know when it has finished.
QFuture<void> SyncJournalDb::forceRemoteDiscoveryNextSync()
{
    return runOnJournalThread([this] {
        if (!checkConnect())
            return;
        forceRemoteDiscoveryNextSyncLocked();
    });
}

void SyncJournalDb::clearEtagStorageFilter()
{
    // Locked although it touches no SQL: another thread may be storing a
    // record and reading the filter at this moment.
    Locker locker(this);
    _etagFilter.clear();
}

void SyncJournalDb::clearFileTable()
{
    Locker locker(this);
    // A journal that is closed is opened first: clearing must not end up
    // preparing on a closed connection.
    if (!_sqlDatabase.isOpen() && !checkConnect())
        return;
    SqlQuery query(_sqlDatabase);
    query.prepare(QByteArrayLiteral("DELETE FROM metadata;"));
    if (!query.exec())
        sqlFail(QStringLiteral("clearFileTable"), query);
}

void SyncJournalDb::markVirtualFileForDownloadRecursively(const QByteArray &path)
{
    Locker locker(this);
    if (!checkConnect())
        return;

    // Items of type 4 become type 5. Only what lies below the path is changed, not a row at the
    // path itself. The range cannot express the root, so an empty path is named separately and
    // selects everything.
    SqlQuery query(_sqlDatabase);
    query.prepare(QByteArrayLiteral("UPDATE metadata SET type=5 WHERE ((path > (?1||'/') AND path < (?1||'0')) OR ?1 == '') AND type=4;"));
    query.bindValue(1, path);
    if (!query.exec()) {
        sqlFail(QStringLiteral("markVirtualFileForDownloadRecursively UPDATE metadata SET type=5 path: %1").arg(QString::fromUtf8(path)), query);
        // The connection is closed now; the next operation reopens it.
        return;
    }

    // Directories at, above and below the path are listed again.
    query.prepare(QByteArrayLiteral("UPDATE metadata SET md5='_invalid_' WHERE "
                                    "((path > (?1||'/') AND path < (?1||'0')) OR ?1 == '' OR (?1 == path OR (?1 > (path||'/') AND ?1 < (path||'0')))) AND type == 2;"));
    query.bindValue(1, path);
    if (!query.exec())
        sqlFail(QStringLiteral("markVirtualFileForDownloadRecursively UPDATE metadata SET md5='_invalid_' path: %1").arg(QString::fromUtf8(path)), query);
}

// Looks at the path and everything below it, or at the whole folder when the path is empty. An
// empty Optional means that the database could not be asked, while a result with both flags false
// means that no file of either kind is there.
Optional<SyncJournalDb::HasHydratedDehydrated> SyncJournalDb::hasHydratedOrDehydratedFiles(const QByteArray &filename)
{
    Locker locker(this);
    if (!checkConnect())
        return {};

    const auto query = _queryCache.get(PreparedSqlQueryManager::CountDehydratedFilesQuery,
        QByteArrayLiteral("SELECT DISTINCT type FROM metadata WHERE ((path == ?1 OR (path > (?1||'/') AND path < (?1||'0'))) OR ?1 == '');"),
        _sqlDatabase);
    if (!query)
        return {};
    query->bindValue(1, filename);
    if (!query->exec())
        return {};

    // DISTINCT gives at most one row per type, however many files there are. A file waiting for
    // dehydration still counts as hydrated, and one waiting for its download as dehydrated.
    HasHydratedDehydrated result;
    forever {
        const auto next = query->next();
        if (!next.succeeded)
            return {};
        if (!next.hasRow)
            break;
        const auto type = static_cast<ItemType>(query->intValue(0));
        if (type == ItemTypeFile || type == ItemTypeVirtualFileDehydration)
            result.hasHydrated = true;
        if (type == ItemTypeVirtualFile || type == ItemTypeVirtualFileDownload)
            result.hasDehydrated = true;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Transfers and error blacklist

SyncJournalDb::DownloadInfo SyncJournalDb::getDownloadInfo(const QString &file)
{
    Locker locker(this);

    // Returned as it is when there is no row and also when the query fails; the caller can tell
    // only by _valid, which is set together with the other fields.
    DownloadInfo res;
    if (!checkConnect(Use::Read))
        return res;

    const auto query = _queryCache.get(PreparedSqlQueryManager::GetDownloadInfoQuery,
        QByteArrayLiteral("SELECT tmpfile, etag, errorcount FROM downloadinfo WHERE path=?1"), _sqlDatabase);
    if (!query)
        return res;
    query->bindValue(1, file);
    if (!query->exec())
        return res;
    if (query->next().hasRow) {
        res._tmpfile = query->stringValue(0);
        res._etag = query->baValue(1);
        res._errorCount = query->intValue(2);
        res._valid = true;
    }
    return res;
}

void SyncJournalDb::setDownloadInfo(const QString &file, const DownloadInfo &i)
{
    Locker locker(this);
    if (!checkConnect())
        return;

    // One method for storing and for removing: an entry that is not valid deletes the row of the
    // path.
    if (i._valid) {
        const auto query = _queryCache.get(PreparedSqlQueryManager::SetDownloadInfoQuery,
            QByteArrayLiteral("INSERT OR REPLACE INTO downloadinfo (path, tmpfile, etag, errorcount) VALUES ( ?1 , ?2, ?3, ?4 )"),
            _sqlDatabase);
        if (!query)
            return;
        query->bindValue(1, file);
        query->bindValue(2, i._tmpfile);
        query->bindValue(3, i._etag);
        query->bindValue(4, i._errorCount);
        query->exec();
    } else {
        // Asked for by its key alone, without a text: checkConnect prepared this statement when it
        // opened the connection. The same goes for the upload counterpart.
        const auto query = _queryCache.get(PreparedSqlQueryManager::DeleteDownloadInfoQuery);
        query->bindValue(1, file);
        query->exec();
    }
}

// Returns the entries it removed, namely those whose path keep does not accept. keep is called
// with the mutex held and in the middle of the reading.
QVector<SyncJournalDb::DownloadInfo> SyncJournalDb::getAndDeleteStaleDownloadInfos(const KeepPath &keep)
{
    QVector<DownloadInfo> empty_result;
    Locker locker(this);
    if (!checkConnect())
        return empty_result;

    SqlQuery query(_sqlDatabase);
    query.prepare(QByteArrayLiteral("SELECT tmpfile, etag, errorcount, path FROM downloadinfo"));
    if (!query.exec())
        return empty_result;

    // The paths are gathered first and deleted after the loop, so the table is not changed while
    // it is being read.
    QStringList superfluousPaths;
    QVector<DownloadInfo> deleted_entries;
    while (query.next().hasRow) {
        const QString file = query.stringValue(3);
        if (!keep(file)) {
            superfluousPaths.append(file);
            DownloadInfo info;
            info._tmpfile = query.stringValue(0);
            info._etag = query.baValue(1);
            info._errorCount = query.intValue(2);
            info._valid = true;
            deleted_entries.append(info);
        }
    }

    // The loop has read the last row by now. If the deletion fails, the caller gets an empty list
    // rather than entries whose removal is uncertain.
    const auto deleteQuery = _queryCache.get(PreparedSqlQueryManager::DeleteDownloadInfoQuery);
    if (!deleteBatch(*deleteQuery, superfluousPaths, QStringLiteral("downloadinfo")))
        return empty_result;
    return deleted_entries;
}

QVector<SyncJournalDb::DownloadInfo> SyncJournalDb::getAndDeleteStaleDownloadInfos(const QSet<QString> &keep)
{
    return getAndDeleteStaleDownloadInfos([&keep](const QString &path) { return keep.contains(path); });
}

// 0 stands for an empty table as well as for a failure; a failure of the statement also closes the
// connection.
int SyncJournalDb::downloadInfoCount()
{
    Locker locker(this);
    if (!checkConnect())
        return 0;
    SqlQuery query(QByteArrayLiteral("SELECT count(*) FROM downloadinfo"), _sqlDatabase);
    if (!query.exec()) {
        sqlFail(QStringLiteral("Count number of downloadinfo entries failed"), query);
        return 0;
    }
    if (query.next().hasRow)
        return query.intValue(0);
    return 0;
}

SyncJournalDb::UploadInfo SyncJournalDb::getUploadInfo(const QString &file)
{
    Locker locker(this);

    // _valid tells a stored upload from an absent one, as with the downloads. A chunk or error
    // count of 0 says nothing by itself.
    UploadInfo res;
    if (!checkConnect(Use::Read))
        return res;

    const auto query = _queryCache.get(PreparedSqlQueryManager::GetUploadInfoQuery,
        QByteArrayLiteral("SELECT chunk, transferid, errorcount, size, modtime, contentChecksum FROM uploadinfo WHERE path=?1"), _sqlDatabase);
    if (!query)
        return res;
    query->bindValue(1, file);
    if (!query->exec())
        return res;
    if (query->next().hasRow) {
        res._chunk = query->intValue(0);
        res._transferid = static_cast<uint>(query->int64Value(1));
        res._errorCount = query->intValue(2);
        res._size = static_cast<qint64>(query->int64Value(3));
        res._modtime = static_cast<qint64>(query->int64Value(4));
        res._contentChecksum = query->baValue(5);
        res._valid = true;
    }
    return res;
}

void SyncJournalDb::setUploadInfo(const QString &file, const UploadInfo &i)
{
    Locker locker(this);
    if (!checkConnect())
        return;

    // An invalid entry deletes the row here too. A valid one replaces the whole row, so the caller
    // has to pass all the fields and not just those that changed.
    if (i._valid) {
        const auto query = _queryCache.get(PreparedSqlQueryManager::SetUploadInfoQuery,
            QByteArrayLiteral("INSERT OR REPLACE INTO uploadinfo (path, chunk, transferid, errorcount, size, modtime, contentChecksum) "
                              "VALUES ( ?1 , ?2, ?3 , ?4 ,  ?5, ?6 , ?7 )"),
            _sqlDatabase);
        if (!query)
            return;
        query->bindValue(1, file);
        query->bindValue(2, i._chunk);
        query->bindValue(3, i._transferid);
        query->bindValue(4, i._errorCount);
        query->bindValue(5, i._size);
        query->bindValue(6, i._modtime);
        query->bindValue(7, i._contentChecksum);
        query->exec();
    } else {
        const auto query = _queryCache.get(PreparedSqlQueryManager::DeleteUploadInfoQuery);
        query->bindValue(1, file);
        query->exec();
    }
}

// Removes the uploads whose path keep does not accept, and returns their transfer ids.
QVector<uint> SyncJournalDb::deleteStaleUploadInfos(const KeepPath &keep)
{
    Locker locker(this);
    QVector<uint> ids;
    if (!checkConnect())
        return ids;

    SqlQuery query(_sqlDatabase);
    query.prepare(QByteArrayLiteral("SELECT path,transferid FROM uploadinfo"));
    if (!query.exec())
        return ids;

    // As with the downloads, reading and deleting are kept apart. The ids are noted during the
    // reading, because the rows are gone afterwards.
    QStringList superfluousPaths;
    while (query.next().hasRow) {
        const QString file = query.stringValue(0);
        if (!keep(file)) {
            superfluousPaths.append(file);
            ids.append(static_cast<uint>(query.int64Value(1)));
        }
    }

    // The callers abort these uploads on the server whatever happens here.
    const auto deleteQuery = _queryCache.get(PreparedSqlQueryManager::DeleteUploadInfoQuery);
    deleteBatch(*deleteQuery, superfluousPaths, QStringLiteral("uploadinfo"));
    return ids;
}

QVector<uint> SyncJournalDb::deleteStaleUploadInfos(const QSet<QString> &keep)
{
    return deleteStaleUploadInfos([&keep](const QString &path) { return keep.contains(path); });
}

// Returns the jobs in the order SQLite finds them, which is not defined. A failure gives an empty
// list, just like having no jobs.
QVector<SyncJournalDb::PollInfo> SyncJournalDb::getPollInfos()
{
    Locker locker(this);

    QVector<PollInfo> res;
    if (!checkConnect())
        return res;

    SqlQuery query(QByteArrayLiteral("SELECT path, modtime, filesize, pollpath FROM async_poll"), _sqlDatabase);
    if (!query.exec())
        return res;

    while (query.next().hasRow) {
        PollInfo info;
        info._file = query.stringValue(0);
        info._modtime = static_cast<qint64>(query.int64Value(1));
        info._fileSize = static_cast<qint64>(query.int64Value(2));
        info._url = query.stringValue(3);
        res.append(info);
    }
    return res;
}

// An empty url means that the job is over, and only the deletion takes place. Otherwise the old
// row is deleted and a new one inserted.
void SyncJournalDb::setPollInfo(const PollInfo &info)
{
    Locker locker(this);
    if (!checkConnect())
        return;

    // The table has no key: without the delete, each new poll url of a file
    // would add a row and the finished upload would be polled again later.
    SqlQuery query(QByteArrayLiteral("DELETE FROM async_poll WHERE path=?"), _sqlDatabase);
    if (info._url.isEmpty())
        qCDebug(lcDb) << "Deleting Poll job" << info._file;
    query.bindValue(1, info._file);
    // The insertion must not follow a failed deletion: it could add a second row for the file, and
    // the connection is closed at that point anyway.
    if (!query.exec()) {
        sqlFail(QStringLiteral("setPollInfo DELETE FROM async_poll"), query);
        return;
    }

    if (!info._url.isEmpty()) {
        query.prepare(QByteArrayLiteral("INSERT OR REPLACE INTO async_poll (path, modtime, filesize, pollpath) VALUES( ? , ? , ? , ? )"));
        query.bindValue(1, info._file);
        query.bindValue(2, info._modtime);
        query.bindValue(3, info._fileSize);
        query.bindValue(4, info._url);
        if (!query.exec())
            sqlFail(QStringLiteral("setPollInfo INSERT OR REPLACE INTO async_poll"), query);
    }
}

// Returns a default entry when nothing is recorded for the file, and also on failure.
SyncJournalErrorBlacklistRecord SyncJournalDb::errorBlacklistEntry(const QString &file)
{
    SyncJournalErrorBlacklistRecord entry;
    if (file.isEmpty())
        return entry;

    Locker locker(this);
    if (!checkConnect(Use::Read))
        return entry;

    // Prepared in checkConnect, where the text depends on whether the file system treats names
    // that differ in case as the same.
    const auto query = _queryCache.get(PreparedSqlQueryManager::GetErrorBlacklistQuery);
    query->bindValue(1, file);
    if (query->exec() && query->next().hasRow) {
        entry._lastTryEtag = query->baValue(0);
        entry._lastTryModtime = static_cast<qint64>(query->int64Value(1));
        entry._retryCount = query->intValue(2);
        entry._errorString = query->stringValue(3);
        entry._lastTryTime = static_cast<qint64>(query->int64Value(4));
        entry._ignoreDuration = static_cast<qint64>(query->int64Value(5));
        entry._renameTarget = query->stringValue(6);
        entry._errorCategory = static_cast<SyncJournalErrorBlacklistRecord::Category>(query->intValue(7));
        entry._requestId = query->baValue(8);
        // Set only when a row was found. It is the name that was asked for, which can differ in
        // case from the one stored.
        entry._file = file;
    }
    return entry;
}

void SyncJournalDb::setErrorBlacklistEntry(const SyncJournalErrorBlacklistRecord &item)
{
    Locker locker(this);

    qCInfo(lcDb) << "Setting blacklist entry for" << item._file << item._retryCount << item._errorString << item._lastTryTime
                 << item._ignoreDuration << item._lastTryModtime << item._lastTryEtag << item._renameTarget << item._errorCategory;

    if (!checkConnect())
        return;

    // Replaces the whole row, so counters such as the number of retries are not added up here: the
    // caller passes the new total.
    const auto query = _queryCache.get(PreparedSqlQueryManager::SetErrorBlacklistQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO blacklist "
                          "(path, lastTryEtag, lastTryModtime, retrycount, errorstring, lastTryTime, ignoreDuration, renameTarget, errorCategory, requestId) "
                          "VALUES ( ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"),
        _sqlDatabase);
    if (!query)
        return;
    query->bindValue(1, item._file);
    query->bindValue(2, item._lastTryEtag);
    query->bindValue(3, item._lastTryModtime);
    query->bindValue(4, item._retryCount);
    query->bindValue(5, item._errorString);
    query->bindValue(6, item._lastTryTime);
    query->bindValue(7, item._ignoreDuration);
    query->bindValue(8, item._renameTarget);
    query->bindValue(9, item._errorCategory);
    query->bindValue(10, item._requestId);
    query->exec();
}

int SyncJournalDb::errorBlackListEntryCount()
{
    Locker locker(this);
    if (!checkConnect())
        return 0;
    SqlQuery query(QByteArrayLiteral("SELECT count(*) FROM blacklist"), _sqlDatabase);
    if (!query.exec()) {
        sqlFail(QStringLiteral("Count number of blacklist entries failed"), query);
        return 0;
    }
    if (query.next().hasRow)
        return query.intValue(0);
    return 0;
}

// Finds when the next blocked item may be tried again, looking only at times later than after. For
// items tried at 100 with durations of 50 and 500, and after at 200, the ends are 150 and 600, and
// the answer is 600. Items without a duration are left out.
qint64 SyncJournalDb::nextErrorBlacklistRetry(qint64 after)
{
    Locker locker(this);
    if (!checkConnect())
        return 0;
    SqlQuery query(_sqlDatabase);
    query.prepare(QByteArrayLiteral("SELECT min(lastTryTime + ignoreDuration) FROM blacklist "
                                    "WHERE ignoreDuration > 0 AND lastTryTime + ignoreDuration > ?1"));
    query.bindValue(1, after);
    if (!query.exec()) {
        sqlFail(QStringLiteral("Reading the next retry of the blacklist failed"), query);
        return 0;
    }
    // min() over no rows still returns one row, holding NULL, which SQLite reads as the integer 0.
    // "Nothing to wait for" and a failure therefore look alike.
    if (query.next().hasRow)
        return static_cast<qint64>(query.int64Value(0));
    return 0;
}

// Returns how many entries were deleted; -1 keeps a failure apart from an empty list.
int SyncJournalDb::wipeErrorBlacklist()
{
    Locker locker(this);
    if (!checkConnect())
        return -1;
    SqlQuery query(_sqlDatabase);
    query.prepare(QByteArrayLiteral("DELETE FROM blacklist"));
    if (!query.exec()) {
        sqlFail(QStringLiteral("Deletion of whole blacklist failed"), query);
        return -1;
    }
    return query.numRowsAffected();
}

void SyncJournalDb::wipeErrorBlacklistEntry(const QString &file)
{
    // An empty name is turned away before the lock is taken, so it costs no waiting for queued
    // work.
    if (file.isEmpty())
        return;

    Locker locker(this);
    if (!checkConnect())
        return;
    SqlQuery query(_sqlDatabase);
    query.prepare(QByteArrayLiteral("DELETE FROM blacklist WHERE path=?1"));
    query.bindValue(1, file);
    if (!query.exec())
        sqlFail(QStringLiteral("Deletion of blacklist item failed."), query);
}

// Removes the entries of one category in a single statement, for instance when the reason that
// they share is gone.
void SyncJournalDb::wipeErrorBlacklistCategory(SyncJournalErrorBlacklistRecord::Category category)
{
    Locker locker(this);
    if (!checkConnect())
        return;
    SqlQuery query(_sqlDatabase);
    query.prepare(QByteArrayLiteral("DELETE FROM blacklist WHERE errorCategory=?1"));
    query.bindValue(1, category);
    if (!query.exec())
        sqlFail(QStringLiteral("Deletion of blacklist category failed."), query);
}

bool SyncJournalDb::deleteStaleErrorBlacklistEntries(const KeepPath &keep)
{
    Locker locker(this);
    if (!checkConnect())
        return false;

    SqlQuery query(_sqlDatabase);
    query.prepare(QByteArrayLiteral("SELECT path FROM blacklist"));
    if (!query.exec())
        return false;

    // keep decides for each path while the SELECT is read; the deletion waits until the loop has
    // ended.
    QStringList superfluousPaths;
    while (query.next().hasRow) {
        const QString file = query.stringValue(0);
        if (!keep(file))
            superfluousPaths.append(file);
    }

    // A statement of its own, as this one is not among those that checkConnect prepares.
    // deleteBatch runs it once for each path.
    SqlQuery delQuery(_sqlDatabase);
    delQuery.prepare(QByteArrayLiteral("DELETE FROM blacklist WHERE path = ?"));
    return deleteBatch(delQuery, superfluousPaths, QStringLiteral("blacklist"));
}

bool SyncJournalDb::deleteStaleErrorBlacklistEntries(const QSet<QString> &keep)
{
    return deleteStaleErrorBlacklistEntries([&keep](const QString &path) { return keep.contains(path); });
}

// ---------------------------------------------------------------------------
// Conflicts, lists and small tables

void SyncJournalDb::setConflictRecord(const ConflictRecord &record)
{
    Locker locker(this);
    if (!checkConnect())
        return;

    const auto query = _queryCache.get(PreparedSqlQueryManager::SetConflictRecordQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO conflicts (path, baseFileId, baseModtime, baseEtag, basePath) VALUES (?1, ?2, ?3, ?4, ?5);"),
        _sqlDatabase);
    // The test after the ASSERT looks doubled but is not: should ASSERT let the program go on, the
    // method still does not use a statement that could not be prepared. The methods below follow
    // the same pattern.
    ASSERT(query);
    if (!query)
        return;
    query->bindValue(1, record.path);
    query->bindValue(2, record.baseFileId);
    query->bindValue(3, record.baseModtime);
    query->bindValue(4, record.baseEtag);
    query->bindValue(5, record.initialBasePath);
    const bool ok = query->exec();
    ASSERT(ok, "query->exec()");
}

// Looks up the record of a conflict copy by the path of the copy, not by that of the original.
// When there is none, path stays empty in the result.
ConflictRecord SyncJournalDb::conflictRecord(const QByteArray &path)
{
    ConflictRecord entry;

    Locker locker(this);
    if (!checkConnect(Use::Read))
        return entry;
    const auto query = _queryCache.get(PreparedSqlQueryManager::GetConflictRecordQuery,
        QByteArrayLiteral("SELECT baseFileId, baseModtime, baseEtag, basePath FROM conflicts WHERE path=?1;"), _sqlDatabase);
    ASSERT(query);
    if (!query)
        return entry;
    query->bindValue(1, path);
    const bool ok = query->exec();
    ASSERT(ok, "query->exec()");
    if (!ok || !query->next().hasRow)
        return entry;

    // Filled in only here, after a row was found, so an entry returned earlier carries no path.
    entry.path = path;
    entry.baseFileId = query->baValue(0);
    entry.baseModtime = static_cast<qint64>(query->int64Value(1));
    entry.baseEtag = query->baValue(2);
    entry.initialBasePath = query->baValue(3);
    return entry;
}

void SyncJournalDb::deleteConflictRecord(const QByteArray &path)
{
    Locker locker(this);
    if (!checkConnect())
        return;

    const auto query = _queryCache.get(PreparedSqlQueryManager::DeleteConflictRecordQuery,
        QByteArrayLiteral("DELETE FROM conflicts WHERE path=?1;"), _sqlDatabase);
    ASSERT(query);
    if (!query)
        return;
    query->bindValue(1, path);
    const bool ok = query->exec();
    ASSERT(ok, "query->exec()");
}

// Returns the paths of the conflict copies, not of their originals. A failure gives an empty list.
QByteArrayList SyncJournalDb::conflictRecordPaths()
{
    Locker locker(this);
    QByteArrayList paths;
    if (!checkConnect())
        return paths;

    SqlQuery query(_sqlDatabase);
    query.prepare(QByteArrayLiteral("SELECT path FROM conflicts"));
    const bool ok = query.exec();
    ASSERT(ok, "query.exec()");
    if (!ok)
        return paths;
    while (query.next().hasRow)
        paths.append(query.baValue(0));
    return paths;
}

// Finds the path of the original. The recorded file id is looked up in the file table first, which
// also finds an original that was renamed since; only when that gives nothing is the path derived
// from the name of the copy. It takes no lock of its own, so the two lookups are separate steps.
QByteArray SyncJournalDb::conflictFileBaseName(const QByteArray &conflictName)
{
    const auto conflict = conflictRecord(conflictName);
    QByteArray result;
    if (conflict.isValid()) {
        // The callback overwrites the result, so if several records share the file id the last one
        // counts.
        const bool ok = getFileRecordsByFileId(conflict.baseFileId, [&result](const SyncJournalFileRecord &record) {
            if (!record._path.isEmpty())
                result = record._path;
        });
        if (!ok)
            qCWarning(lcDb) << "conflictFileBaseName failed to getFileRecordsByFileId: " << conflictName;
    }

    if (result.isEmpty())
        result = Utility::conflictFileBaseNameFromPattern(conflictName);
    return result;
}

// Both path and basePath are unique in this table, so REPLACE also removes an earlier record that
// has the same original under another copy's name. The columns for the state of the copy are not
// named and become NULL; setCaseClashCopyState therefore has to be called after this method and
// not before it.
void SyncJournalDb::setCaseConflictRecord(const ConflictRecord &record)
{
    Locker locker(this);
    if (!checkConnect())
        return;

    const auto query = _queryCache.get(PreparedSqlQueryManager::SetCaseClashConflictRecordQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO caseconflicts (path, baseFileId, baseModtime, baseEtag, basePath) VALUES (?1, ?2, ?3, ?4, ?5);"),
        _sqlDatabase);
    ASSERT(query);
    if (!query)
        return;
    query->bindValue(1, record.path);
    query->bindValue(2, record.baseFileId);
    query->bindValue(3, record.baseModtime);
    query->bindValue(4, record.baseEtag);
    query->bindValue(5, record.initialBasePath);
    const bool ok = query->exec();
    ASSERT(ok, "query->exec()");
}

namespace {
// Shared by the two lookups below. Both have to select the same five columns in this order, since
// they are read by index.
ConflictRecord caseConflictFromQuery(const SqlQuery &query)
{
    ConflictRecord entry;
    entry.path = query.baValue(0);
    entry.baseFileId = query.baValue(1);
    entry.baseModtime = static_cast<qint64>(query.int64Value(2));
    entry.baseEtag = query.baValue(3);
    entry.initialBasePath = query.baValue(4);
    return entry;
}
}

// Looks the record up by the original's path. That column is unique, so there is at most one row.
ConflictRecord SyncJournalDb::caseConflictRecordByBasePath(const QString &baseNamePath)
{
    ConflictRecord entry;

    Locker locker(this);
    if (!checkConnect(Use::Read))
        return entry;
    const auto query = _queryCache.get(PreparedSqlQueryManager::GetCaseClashConflictRecordQuery,
        QByteArrayLiteral("SELECT path, baseFileId, baseModtime, baseEtag, basePath FROM caseconflicts WHERE basePath=?1;"), _sqlDatabase);
    ASSERT(query);
    if (!query)
        return entry;
    query->bindValue(1, baseNamePath);
    const bool ok = query->exec();
    ASSERT(ok, "query->exec()");
    if (!ok || !query->next().hasRow)
        return entry;
    return caseConflictFromQuery(*query);
}

// The same record looked up from the other side, by the path of the copy.
ConflictRecord SyncJournalDb::caseConflictRecordByPath(const QString &path)
{
    ConflictRecord entry;

    Locker locker(this);
    if (!checkConnect(Use::Read))
        return entry;
    const auto query = _queryCache.get(PreparedSqlQueryManager::GetCaseClashConflictRecordByPathQuery,
        QByteArrayLiteral("SELECT path, baseFileId, baseModtime, baseEtag, basePath FROM caseconflicts WHERE path=?1;"), _sqlDatabase);
    ASSERT(query);
    if (!query)
        return entry;
    query->bindValue(1, path);
    const bool ok = query->exec();
    ASSERT(ok, "query->exec()");
    if (!ok || !query->next().hasRow)
        return entry;
    return caseConflictFromQuery(*query);
}

void SyncJournalDb::deleteCaseClashConflictByPathRecord(const QString &path)
{
    Locker locker(this);
    if (!checkConnect())
        return;

    const auto query = _queryCache.get(PreparedSqlQueryManager::DeleteCaseClashConflictRecordQuery,
        QByteArrayLiteral("DELETE FROM caseconflicts WHERE path=?1;"), _sqlDatabase);
    ASSERT(query);
    if (!query)
        return;
    query->bindValue(1, path);
    const bool ok = query->exec();
    ASSERT(ok, "query->exec()");
}

// Only updates: there has to be a record from setCaseConflictRecord already. Without one the
// statement matches nothing and succeeds, and nothing is stored.
void SyncJournalDb::setCaseClashCopyState(const QString &path, qint64 modtime, qint64 size, quint64 inode)
{
    Locker locker(this);
    if (!checkConnect())
        return;

    const auto query = _queryCache.get(PreparedSqlQueryManager::SetCaseClashCopyStateQuery,
        QByteArrayLiteral("UPDATE caseconflicts SET copyModtime=?2, copySize=?3, copyInode=?4 WHERE path=?1;"), _sqlDatabase);
    ASSERT(query);
    if (!query)
        return;
    query->bindValue(1, path);
    query->bindValue(2, modtime);
    query->bindValue(3, size);
    // Stored with its bits unchanged as a signed number and cast back when it is read, so that
    // large inodes survive.
    query->bindValue(4, static_cast<qint64>(inode));
    const bool ok = query->exec();
    ASSERT(ok, "query->exec()");
}

// Returns true only when a state was recorded. Otherwise the three outputs are left as they were,
// and the caller must not use them. Rows whose state is NULL are filtered out in the statement.
bool SyncJournalDb::caseClashCopyState(const QString &path, qint64 *modtime, qint64 *size, quint64 *inode)
{
    Locker locker(this);
    if (!checkConnect(Use::Read))
        return false;

    const auto query = _queryCache.get(PreparedSqlQueryManager::GetCaseClashCopyStateQuery,
        QByteArrayLiteral("SELECT copyModtime, copySize, copyInode FROM caseconflicts WHERE path=?1 AND copyModtime IS NOT NULL AND copySize IS NOT NULL;"),
        _sqlDatabase);
    ASSERT(query);
    if (!query)
        return false;
    query->bindValue(1, path);
    const bool ok = query->exec();
    ASSERT(ok, "query->exec()");
    if (!ok || !query->next().hasRow)
        return false;
    *modtime = query->int64Value(0);
    *size = query->int64Value(1);
    *inode = static_cast<quint64>(query->int64Value(2));
    return true;
}

QByteArrayList SyncJournalDb::caseClashConflictRecordPaths()
{
    Locker locker(this);
    QByteArrayList paths;
    if (!checkConnect())
        return paths;

    const auto query = _queryCache.get(PreparedSqlQueryManager::GetAllCaseClashConflictPathQuery,
        QByteArrayLiteral("SELECT path FROM caseconflicts;"), _sqlDatabase);
    ASSERT(query);
    if (!query)
        return paths;
    const bool ok = query->exec();
    ASSERT(ok, "query->exec()");
    if (!ok)
        return paths;
    while (query->next().hasRow)
        paths.append(query->baValue(0));
    return paths;
}

// ok is the only way to tell an empty list from a failed reading, and a caller that took a failure
// for "nothing excluded" would act on the wrong folders. It is set to false first and to true only
// after the last row was read.
QStringList SyncJournalDb::getSelectiveSyncList(SelectiveSyncListType type, bool *ok)
{
    QStringList result;
    ASSERT(ok);
    bool dummy = false;
    if (!ok)
        ok = &dummy;
    *ok = false;

    Locker locker(this);
    if (!checkConnect())
        return result;

    const auto query = _queryCache.get(PreparedSqlQueryManager::GetSelectiveSyncListQuery,
        QByteArrayLiteral("SELECT path FROM selectivesync WHERE type=?1"), _sqlDatabase);
    if (!query)
        return result;
    query->bindValue(1, int(type));
    if (!query->exec())
        return result;

    // An error half way returns the entries read so far with ok still false. Each entry gets a
    // trailing slash if it lacks one: "Photos" becomes "Photos/", so a prefix test does not match
    // "Photos2/".
    forever {
        const auto next = query->next();
        if (!next.succeeded)
            return result;
        if (!next.hasRow)
            break;
        QString entry = query->stringValue(0);
        if (!entry.endsWith(QLatin1Char('/')))
            entry.append(QLatin1Char('/'));
        result.append(entry);
    }
    *ok = true;
    return result;
}

// Replaces the list of one type within a savepoint. After an error the old list is back, while
// other changes in the surrounding transaction are kept. Lists of other types are not touched.
void SyncJournalDb::setSelectiveSyncList(SelectiveSyncListType type, const QStringList &list)
{
    Locker locker(this);
    if (!checkConnect())
        return;

    // Does nothing when a transaction is running already, and the savepoint is then nested in that
    // one.
    startTransaction();

    // The list is replaced as a whole: a half-written black list would
    // silently start downloading (or deleting) folders the user excluded.
    SqlQuery savepoint(_sqlDatabase);
    savepoint.prepare(QByteArrayLiteral("SAVEPOINT selectivesync;"));
    if (!savepoint.exec()) {
        qCWarning(lcDb) << "SQL error when starting to replace the selective sync list" << savepoint.error();
        commitInternal(QStringLiteral("setSelectiveSyncList"));
        return;
    }

    bool failed = false;
    SqlQuery delQuery(QByteArrayLiteral("DELETE FROM selectivesync WHERE type == ?1"), _sqlDatabase);
    delQuery.bindValue(1, int(type));
    if (!delQuery.exec()) {
        qCWarning(lcDb) << "SQL error when deleting selective sync list" << list << delQuery.error();
        failed = true;
    }

    SqlQuery insQuery(QByteArrayLiteral("INSERT INTO selectivesync VALUES (?1, ?2)"), _sqlDatabase);
    // After a failure the rest is skipped, since the rollback below would undo it anyway.
    for (const auto &path : list) {
        if (failed)
            break;
        insQuery.reset_and_clear_bindings();
        insQuery.bindValue(1, path);
        insQuery.bindValue(2, int(type));
        if (!insQuery.exec()) {
            qCWarning(lcDb) << "SQL error when inserting into selective sync" << type << path << insQuery.error();
            failed = true;
        }
    }

    // Only what happened since the savepoint is undone. Rolling back the whole transaction would
    // also lose file records written earlier in it.
    if (failed) {
        savepoint.prepare(QByteArrayLiteral("ROLLBACK TO selectivesync;"));
        if (!savepoint.exec())
            qCWarning(lcDb) << "SQL error when restoring the previous selective sync list" << savepoint.error();
    }
    // Needed in both cases: ROLLBACK TO undoes the changes but leaves the savepoint itself open.
    savepoint.prepare(QByteArrayLiteral("RELEASE selectivesync;"));
    if (!savepoint.exec())
        qCWarning(lcDb) << "SQL error when finishing the selective sync list" << savepoint.error();

    // Committed at once, so the new list does not wait for the end of a long transaction. The
    // signal follows only a list that was replaced completely, and is sent with the mutex held.
    commitInternal(QStringLiteral("setSelectiveSyncList"));
    if (!failed)
        emit selectiveSyncListChanged(int(type), list);
}

// An empty result means that no fingerprint is stored, that an empty one is, or that reading
// failed.
QByteArray SyncJournalDb::dataFingerprint()
{
    Locker locker(this);
    if (!checkConnect())
        return QByteArray();

    const auto query = _queryCache.get(PreparedSqlQueryManager::GetDataFingerprintQuery,
        QByteArrayLiteral("SELECT fingerprint FROM datafingerprint"), _sqlDatabase);
    if (!query)
        return QByteArray();
    if (!query->exec())
        return QByteArray();
    if (!query->next().hasRow)
        return QByteArray();
    return query->baValue(0);
}

void SyncJournalDb::setDataFingerprint(const QByteArray &dataFingerprint)
{
    Locker locker(this);
    if (!checkConnect())
        return;

    const auto setDataFingerprintQuery1 = _queryCache.get(PreparedSqlQueryManager::SetDataFingerprintQuery1,
        QByteArrayLiteral("DELETE FROM datafingerprint;"), _sqlDatabase);
    const auto setDataFingerprintQuery2 = _queryCache.get(PreparedSqlQueryManager::SetDataFingerprintQuery2,
        QByteArrayLiteral("INSERT INTO datafingerprint (fingerprint) VALUES (?1);"), _sqlDatabase);
    // Both statements are fetched before the first one runs: if the insertion could not be
    // prepared, the old fingerprint is not deleted.
    if (!setDataFingerprintQuery1 || !setDataFingerprintQuery2)
        return;

    // Deleting all rows first keeps the table at one row, which dataFingerprint relies on, as it
    // reads just the first.
    setDataFingerprintQuery1->exec();
    setDataFingerprintQuery2->bindValue(1, dataFingerprint);
    setDataFingerprintQuery2->exec();
}

// folderId is the primary key, so a folder has at most one token and a new one takes the place of
// the old.
void SyncJournalDb::setE2EeLockedFolder(const QByteArray &folderId, const QByteArray &folderToken)
{
    Locker locker(this);
    if (!checkConnect())
        return;

    const auto query = _queryCache.get(PreparedSqlQueryManager::SetE2EeLockedFolderQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO e2EeLockedFolders (folderId, token) VALUES (?1, ?2);"), _sqlDatabase);
    ASSERT(query);
    if (!query)
        return;
    query->bindValue(1, folderId);
    query->bindValue(2, folderToken);
    const bool ok = query->exec();
    ASSERT(ok, "query->exec()");
}

// An empty token stands for a folder that is not recorded and for a failure alike.
QByteArray SyncJournalDb::e2EeLockedFolder(const QByteArray &folderId)
{
    Locker locker(this);
    if (!checkConnect())
        return QByteArray();

    const auto query = _queryCache.get(PreparedSqlQueryManager::GetE2EeLockedFolderQuery,
        QByteArrayLiteral("SELECT token FROM e2EeLockedFolders WHERE folderId=?1;"), _sqlDatabase);
    ASSERT(query);
    if (!query)
        return QByteArray();
    query->bindValue(1, folderId);
    const bool ok = query->exec();
    ASSERT(ok, "query->exec()");
    if (!ok || !query->next().hasRow)
        return QByteArray();
    return query->baValue(0);
}

QList<QPair<QByteArray, QByteArray>> SyncJournalDb::e2EeLockedFolders()
{
    Locker locker(this);
    QList<QPair<QByteArray, QByteArray>> folders;
    if (!checkConnect())
        return folders;

    const auto query = _queryCache.get(PreparedSqlQueryManager::GetE2EeLockedFoldersQuery,
        QByteArrayLiteral("SELECT * FROM e2EeLockedFolders"), _sqlDatabase);
    ASSERT(query);
    if (!query)
        return folders;
    if (!query->exec())
        return folders;
    // SELECT * returns the columns in the order of the CREATE statement: folderId, then token.
    // Changing the order there would swap the two here.
    while (query->next().hasRow)
        folders.append({ query->baValue(0), query->baValue(1) });
    return folders;
}

void SyncJournalDb::deleteE2EeLockedFolder(const QByteArray &folderId)
{
    Locker locker(this);
    if (!checkConnect())
        return;

    const auto query = _queryCache.get(PreparedSqlQueryManager::DeleteE2EeLockedFolderQuery,
        QByteArrayLiteral("DELETE FROM e2EeLockedFolders WHERE folderId=?1;"), _sqlDatabase);
    ASSERT(query);
    if (!query)
        return;
    query->bindValue(1, folderId);
    const bool ok = query->exec();
    ASSERT(ok, "query->exec()");
}

// Removes pin states whose path has no file record any more. It is one statement, so the
// comparison happens inside SQLite and no list of paths is built here.
bool SyncJournalDb::deleteStaleFlagsEntries()
{
    Locker locker(this);
    if (!checkConnect())
        return false;

    // The root's entry (empty path) has no file record but stays.
    SqlQuery delQuery(QByteArrayLiteral("DELETE FROM flags WHERE path != '' AND path NOT IN (SELECT path from metadata);"), _sqlDatabase);
    if (!delQuery.exec()) {
        sqlFail(QStringLiteral("deleteStaleFlagsEntries"), delQuery);
        return false;
    }
    return true;
}

// An existing value for the key is replaced. The method reports nothing to the caller when it
// fails.
void SyncJournalDb::keyValueStoreSet(const QString &key, const QVariant &value)
{
    Locker locker(this);
    if (!checkConnect())
        return;

    const auto query = _queryCache.get(PreparedSqlQueryManager::SetKeyValueStoreQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO key_value_store (key, value) VALUES(?1, ?2);"), _sqlDatabase);
    if (!query)
        return;
    query->bindValue(1, key);
    query->bindValue(2, value);
    query->exec();
}

// The default is returned when the key is absent and also when the database cannot be asked, so
// the caller cannot tell the two apart.
qint64 SyncJournalDb::keyValueStoreGetInt(const QString &key, qint64 defaultValue)
{
    Locker locker(this);
    if (!checkConnect())
        return defaultValue;

    const auto query = _queryCache.get(PreparedSqlQueryManager::GetKeyValueStoreQuery,
        QByteArrayLiteral("SELECT value FROM key_value_store WHERE key=?1"), _sqlDatabase);
    if (!query)
        return defaultValue;
    query->bindValue(1, key);
    query->exec();
    if (!query->next().hasRow)
        return defaultValue;
    return static_cast<qint64>(query->int64Value(0));
}

void SyncJournalDb::keyValueStoreDelete(const QString &key)
{
    Locker locker(this);
    if (!checkConnect())
        return;

    const auto query = _queryCache.get(PreparedSqlQueryManager::DeleteKeyValueStoreQuery,
        QByteArrayLiteral("DELETE FROM key_value_store WHERE key=?1;"), _sqlDatabase);
    if (!query) {
        qCWarning(lcDb) << "Failed to initOrReset _deleteKeyValueStoreQuery";
        return;
    }
    query->bindValue(1, key);
    if (!query->exec())
        qCWarning(lcDb) << "Failed to exec _deleteKeyValueStoreQuery for key" << key;
}

// ---------------------------------------------------------------------------
// Pin states

Optional<PinState> SyncJournalDb::PinStateInterface::rawForPath(const QByteArray &path)
{
    // Three outcomes: an empty Optional when the database fails, Inherited when the path has no
    // row, and otherwise the stored state. Parents are not looked at; that is what
    // effectiveForPath does.
    Locker locker(_db);
    if (!_db->checkConnect())
        return {};

    const auto query = _db->_queryCache.get(PreparedSqlQueryManager::GetRawPinStateQuery,
        QByteArrayLiteral("SELECT pinState FROM flags WHERE path == ?1;"), _db->_sqlDatabase);
    ASSERT(query);
    if (!query)
        return {};
    query->bindValue(1, path);
    query->exec();

    const auto next = query->next();
    if (!next.succeeded)
        return {};
    // A path without a row of its own inherits.
    if (!next.hasRow)
        return PinState::Inherited;
    return static_cast<PinState>(query->intValue(0));
}

Optional<PinState> SyncJournalDb::PinStateInterface::effectiveForPath(const QByteArray &path)
{
    // Finds the state that applies to the path: its own, or else that of the nearest ancestor
    // which has one. Rows with 0 or NULL are skipped, so the search goes on upwards past them. All
    // rows found are prefixes of the path, so the longest is the nearest. For "a/b/c" with rows
    // for "a" and for the root, the row of "a" wins.
    Locker locker(_db);
    if (!_db->checkConnect())
        return {};

    const auto query = _db->_queryCache.get(PreparedSqlQueryManager::GetEffectivePinStateQuery,
        // The root's row (empty path) governs every path, so it is named
        // separately: the prefix test would not select it.
        QByteArrayLiteral("SELECT pinState FROM flags WHERE"
                          " ((?1 == path OR (?1 > (path||'/') AND ?1 < (path||'0'))) OR path == '')"
                          " AND pinState is not null AND pinState != 0"
                          " ORDER BY length(path) DESC LIMIT 1;"),
        _db->_sqlDatabase);
    ASSERT(query);
    if (!query)
        return {};
    query->bindValue(1, path);
    query->exec();

    const auto next = query->next();
    if (!next.succeeded)
        return {};
    // Nothing pinned anywhere up to the root: content stays local.
    if (!next.hasRow)
        return PinState::AlwaysLocal;
    return static_cast<PinState>(query->intValue(0));
}

Optional<PinState> SyncJournalDb::PinStateInterface::effectiveForPathRecursive(const QByteArray &path)
{
    // The lock is released between the two reads; each read is consistent.
    const auto basePin = effectiveForPath(path);
    // A failure is passed on as an empty Optional. Going on without a base would leave nothing to
    // compare the states below with.
    if (!basePin)
        return {};

    Locker locker(_db);
    if (!_db->checkConnect())
        return {};

    // Only rows below the path are read, since its own state is part of the base already. With an
    // empty path the root's row is included as well, which does no harm, because it equals the
    // base when it is set.
    const auto query = _db->_queryCache.get(PreparedSqlQueryManager::GetSubPinsQuery,
        QByteArrayLiteral("SELECT DISTINCT pinState FROM flags WHERE"
                          " ((path > (?1||'/') AND path < (?1||'0')) OR ?1 == '')"
                          " AND pinState is not null and pinState != 0;"),
        _db->_sqlDatabase);
    ASSERT(query);
    if (!query)
        return {};
    query->bindValue(1, path);
    query->exec();

    // One state below that differs from the base makes the subtree mixed.
    forever {
        const auto next = query->next();
        if (!next.succeeded)
            return {};
        if (!next.hasRow)
            break;
        const auto subPin = static_cast<PinState>(query->intValue(0));
        if (subPin != *basePin)
            return PinState::Inherited;
    }
    return *basePin;
}

// Writes a row for the state whatever it is, Inherited included; to remove rows there is
// wipeForPathAndBelow. The states of items below are not changed.
void SyncJournalDb::PinStateInterface::setForPath(const QByteArray &path, PinState state)
{
    Locker locker(_db);
    if (!_db->checkConnect())
        return;

    const auto query = _db->_queryCache.get(PreparedSqlQueryManager::SetPinStateQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO flags(path, pinState) VALUES(?1, ?2);"),
        _db->_sqlDatabase);
    ASSERT(query);
    if (!query)
        return;
    query->bindValue(1, path);
    query->bindValue(2, state);
    query->exec();
}

// Removes the rows of the path and of all below it, so that they inherit again from further up. An
// empty path clears the table, the root's row included.
void SyncJournalDb::PinStateInterface::wipeForPathAndBelow(const QByteArray &path)
{
    Locker locker(_db);
    if (!_db->checkConnect())
        return;

    const auto query = _db->_queryCache.get(PreparedSqlQueryManager::WipePinStateQuery,
        QByteArrayLiteral("DELETE FROM flags WHERE  ((path == ?1 OR (path > (?1||'/') AND path < (?1||'0'))) OR ?1 == '');"),
        _db->_sqlDatabase);
    ASSERT(query);
    if (!query)
        return;
    query->bindValue(1, path);
    query->exec();
}

// Returns the rows as stored, without working out what is inherited. An empty Optional means
// failure, and an empty list means that nothing is pinned.
Optional<QVector<QPair<QByteArray, PinState>>> SyncJournalDb::PinStateInterface::rawList()
{
    Locker locker(_db);
    if (!_db->checkConnect())
        return {};

    SqlQuery query(QByteArrayLiteral("SELECT path, pinState FROM flags;"), _db->_sqlDatabase);
    if (!query.exec()) {
        qCWarning(lcDb) << "SQL Error" << "PinStateInterface::rawList" << query.error();
        // The connection is closed directly here, so the transaction state must be reset by hand.
        // If it stayed 1, startTransaction would take the ended transaction for a running one on
        // the next connection.
        _db->_sqlDatabase.close();
        _db->_transactionState = 0;
        ASSERT(false);
        return {};
    }

    QVector<QPair<QByteArray, PinState>> result;
    forever {
        const auto next = query.next();
        if (!next.succeeded)
            return {};
        if (!next.hasRow)
            break;
        result.append({ query.baValue(0), static_cast<PinState>(query.intValue(1)) });
    }
    return result;
}

} // namespace VYC
