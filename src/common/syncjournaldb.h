#pragma once

#include <QAtomicInteger>
#include <QAtomicPointer>
#include <QByteArray>
#include <QElapsedTimer>
#include <QFuture>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QRecursiveMutex>
#include <QHash>
#include <QSet>
#include <QVector>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QThreadPool>
#include <QUrl>
#include <QVariant>

#include <functional>

#include "fileidentity.h"
#include "pinstate.h"
#include "preparedsqlquerymanager.h"
#include "quarnexport.h"
#include "result.h"
#include "sqldatabase.h"
#include "syncjournalfilerecord.h"

namespace VYC {

// One synchronised folder's journal: the SQLite file inside the folder that
// records the last known state of every item, interrupted transfers, the
// error blacklist, conflicts, selective-sync lists and pin states.
// Owned by the folder (or the console program). Any thread may call it:
// every public operation holds one recursive mutex for its whole run, and
// the connection opens lazily on the first operation.
class QUARN_EXPORT SyncJournalDb : public QObject
{
    Q_OBJECT
public:
    explicit SyncJournalDb(const QString &dbFilePath, QObject *parent = nullptr);
    ~SyncJournalDb() override;

    // ".sync_" + twelve hex digits identifying user, server and remote path + ".db".
    static QString makeDbName(const QString &localPath, const QUrl &remoteUrl, const QString &remotePath, const QString &user);
    // Moves an older ".quarn_journal.db" of the folder to the new name.
    // localPath is expected to end with "/".
    static bool maybeMigrateDb(const QString &localPath, const QString &absoluteJournalPath);
    // The key of the file table: a 64-bit hash of the UTF-8 path.
    static qint64 getPHash(const QByteArray &path);

    QString databaseFilePath() const;
    bool exists();
    bool isOpen();
    bool open();
    // SQLite's reason for the last failed call, such as a failed open.
    QString lastDatabaseError();
    void close();

    // A journal file that this object had open and that is gone now (its
    // folder was moved or removed, or the file deleted) is not made anew:
    // an empty journal would count everything on the server as new here.
    // Every operation fails until the file is back, or until
    // allowNewJournal(). The first open of a file that was never there
    // still creates it. True while a file this object had open is gone,
    // whether an operation noticed yet or not.
    bool isLost();
    // The user's go-ahead: the next operation may start a new, empty journal.
    void allowNewJournal();

    // The journal is the file at its path, and no other: another file put
    // there (a copy, another folder's journal, an empty file of that name)
    // while this object had one open counts as the journal gone. An open
    // connection to the file that was there is closed; nothing is opened
    // at the path until the owner takes what is there now (adoptFileAtPath)
    // or allows a new journal.
    // The write-ahead log and the shared-memory file beside it are part of
    // the journal: one of them put there by another program (a restore puts
    // back its own log), removed, or given a second name (a hard link, or
    // another file bound over it) makes the journal another file as well.
    // The connection is then closed without committing and without folding
    // its log into the files now at the path.
    enum class FileAtPath {
        NeverOpened, // no file was opened yet: the first open takes what is there
        TheOpenedOne, // the file last opened is still at the path
        AnotherOne, // another file stands at the path now
        NoFile, // nothing is at the path
        // The file at the path is also another's, and is not opened here:
        OpenElsewhere, // the journal another object of this process has open
        HardLinked, // a hard link: the file has other names as well
    };
    FileAtPath fileAtPath();
    // Takes the file at the path now as the journal; a connection to
    // another file is closed. Returns false when there is no file (a lost
    // journal stays lost).
    bool adoptFileAtPath();

    void commit(const QString &context, bool startTrans = true);
    void commitIfNeededAndStartNewTransaction(const QString &context);
    // Commits (and starts the next transaction when startTrans) on a thread
    // of the journal's own; the future ends when that is done. A large
    // commit checkpoints the write-ahead log, which waits for the disk
    // (behind everything else written to it, after a restore many files),
    // and the caller's thread stays free meanwhile. The files put in place
    // so far are made durable first, on the caller's thread: call it when
    // no file is being put in place (between discovery and propagation, or
    // after propagation). A commit whose connection was closed meanwhile
    // has nothing left to do.
    QFuture<void> commitInBackground(const QString &context, bool startTrans = true);
    // Work handed to the journal's own thread runs in the order it was
    // handed over, and before any later call made on the journal from
    // another thread: such a call waits until it is done. The future of
    // the last piece handed over, finished when there is none; a caller
    // that must not wait on its thread watches it first.
    QFuture<void> queuedWork();
    void walCheckpoint();

    // Runs right before the journal makes what it was told durable: before
    // each checkpoint of the write-ahead log (commits alone are not synced
    // to disk in that mode, and closing checkpoints too), or before each
    // commit when the journal keeps no such log. A sync run writes the
    // directory entries of the files it put in place here first, so that a
    // record that outlives a power cut never names a file whose directory
    // entry did not. An empty function removes it.
    void setBeforeRecordsAreDurable(std::function<void()> hook);

    // --- file table ---
    // "Not found" is success with an invalid record (empty path).
    bool getFileRecord(const QByteArray &filename, SyncJournalFileRecord *rec);
    bool getFileRecord(const QString &filename, SyncJournalFileRecord *rec) { return getFileRecord(filename.toUtf8(), rec); }
    bool getFileRecordByE2eMangledName(const QString &mangledName, SyncJournalFileRecord *rec);
    bool getFileRecordByInode(quint64 inode, SyncJournalFileRecord *rec);
    bool getFileRecordsByFileId(const QByteArray &fileId, const std::function<void(const SyncJournalFileRecord &)> &rowCallback);
    // Everything strictly below path, each directory right before its subtree.
    bool getFilesBelowPath(const QByteArray &path, const std::function<void(const SyncJournalFileRecord &)> &rowCallback);
    // The direct children of path; the empty path lists the top level.
    bool listFilesInPath(const QByteArray &path, const std::function<void(const SyncJournalFileRecord &)> &rowCallback);

    // Which connection the journal has open and how many rows it has
    // written through it. Two equal stamps mean nothing was written in
    // between: a listing taken at the first still holds at the second.
    struct ChangeStamp
    {
        quint64 connection = 0;
        qint64 changes = -1; // -1: no connection
        bool operator==(const ChangeStamp &other) const
        {
            return changes >= 0 && connection == other.connection && changes == other.changes;
        }
    };
    ChangeStamp changeStamp();
    // listFilesInPath, and the stamp of the journal the rows were read from.
    bool listFilesInPath(const QByteArray &path, const std::function<void(const SyncJournalFileRecord &)> &rowCallback,
        ChangeStamp *stamp);
    Result<void, QString> setFileRecord(const SyncJournalFileRecord &record);
    bool deleteFileRecord(const QString &filename, bool recursively = false);
    bool updateFileRecordChecksum(const QString &filename, const QByteArray &contentChecksum, const QByteArray &contentChecksumType);
    // contentSeenAt, changetimeNs: see SyncJournalFileRecord; 0 keeps the
    // stored value.
    bool updateLocalMetadata(const QString &filename, qint64 modtime, qint64 size, quint64 inode, const SyncJournalFileLockInfo &lockInfo,
        qint64 contentSeenAt = 0, qint64 changetimeNs = 0);

    // Makes the next run list the directory and its ancestors on the server
    // again, and keeps this run from storing their fetched etags.
    void schedulePathForRemoteDiscovery(const QByteArray &fileName);
    void schedulePathForRemoteDiscovery(const QString &fileName) { schedulePathForRemoteDiscovery(fileName.toUtf8()); }
    void avoidRenamesOnNextSync(const QByteArray &path);
    void avoidRenamesOnNextSync(const QString &path) { avoidRenamesOnNextSync(path.toUtf8()); }
    // Makes the next run list every server folder again: the folders'
    // etags are reset on the journal's own thread, as the journal has no
    // index to find the folders by and writes a page for every few of them.
    // What reads the journal afterwards sees them reset (see queuedWork).
    QFuture<void> forceRemoteDiscoveryNextSync();
    void clearEtagStorageFilter();
    void clearFileTable();
    void markVirtualFileForDownloadRecursively(const QByteArray &path);

    struct HasHydratedDehydrated
    {
        bool hasHydrated = false;
        bool hasDehydrated = false;
    };
    Optional<HasHydratedDehydrated> hasHydratedOrDehydratedFiles(const QByteArray &filename);

    QByteArray getChecksumType(int checksumTypeId);

    // --- transfers and error blacklist ---
    struct DownloadInfo
    {
        QString _tmpfile;
        QByteArray _etag;
        int _errorCount = 0;
        bool _valid = false;
    };
    struct UploadInfo
    {
        int _chunk = 0;
        uint _transferid = 0;
        qint64 _size = 0;
        qint64 _modtime = 0;
        int _errorCount = 0;
        bool _valid = false;
        QByteArray _contentChecksum;
    };
    struct PollInfo
    {
        QString _file; // relative to the folder
        QString _url; // empty: delete the record
        qint64 _modtime = 0;
        qint64 _fileSize = 0;
    };

    DownloadInfo getDownloadInfo(const QString &file);
    void setDownloadInfo(const QString &file, const DownloadInfo &i);
    // The stale-entry clean-ups ask keep about each path the table holds,
    // and only then: a caller with many candidates gathers them on the first
    // question, and mostly the table is empty.
    using KeepPath = std::function<bool(const QString &path)>;
    QVector<DownloadInfo> getAndDeleteStaleDownloadInfos(const KeepPath &keep);
    QVector<DownloadInfo> getAndDeleteStaleDownloadInfos(const QSet<QString> &keep);
    int downloadInfoCount();

    UploadInfo getUploadInfo(const QString &file);
    void setUploadInfo(const QString &file, const UploadInfo &i);
    QVector<uint> deleteStaleUploadInfos(const KeepPath &keep);
    QVector<uint> deleteStaleUploadInfos(const QSet<QString> &keep);

    QVector<PollInfo> getPollInfos();
    void setPollInfo(const PollInfo &info);

    SyncJournalErrorBlacklistRecord errorBlacklistEntry(const QString &file);
    void setErrorBlacklistEntry(const SyncJournalErrorBlacklistRecord &item);
    int errorBlackListEntryCount();
    // The earliest retry time (seconds since the epoch) of an entry that
    // falls due after the given time; 0 when none does.
    qint64 nextErrorBlacklistRetry(qint64 after);
    int wipeErrorBlacklist();
    void wipeErrorBlacklistEntry(const QString &file);
    void wipeErrorBlacklistCategory(SyncJournalErrorBlacklistRecord::Category category);
    bool deleteStaleErrorBlacklistEntries(const KeepPath &keep);
    bool deleteStaleErrorBlacklistEntries(const QSet<QString> &keep);

    // --- conflicts, lists and small tables ---
    void setConflictRecord(const ConflictRecord &record);
    ConflictRecord conflictRecord(const QByteArray &path);
    void deleteConflictRecord(const QByteArray &path);
    QByteArrayList conflictRecordPaths();
    // The path of the file whose conflict copy conflictName is.
    QByteArray conflictFileBaseName(const QByteArray &conflictName);

    ConflictRecord caseConflictRecordByBasePath(const QString &baseNamePath);
    ConflictRecord caseConflictRecordByPath(const QString &path);
    QByteArrayList caseClashConflictRecordPaths();
    // What a case-clash copy was on disk when it was made. A copy that no
    // longer matches holds the user's own changes and is never removed as
    // stale. False when nothing was recorded for the path.
    void setCaseClashCopyState(const QString &path, qint64 modtime, qint64 size, quint64 inode);
    bool caseClashCopyState(const QString &path, qint64 *modtime, qint64 *size, quint64 *inode);

    enum SelectiveSyncListType {
        // Remote folders that are not synchronised.
        BlackList = 1,
        // Large or external folders the user accepted.
        WhiteList = 2,
        // Large or external folders waiting for the user's decision.
        UndecidedList = 3,
        // Encrypted folders black-listed until the keys are available.
        E2eeRestoreList = 4,
    };
    // Every path ends with "/". *ok is false when the list could not be read whole.
    QStringList getSelectiveSyncList(SelectiveSyncListType type, bool *ok);
    // Replaces the list as a whole: on a failure the previous list stays.
    void setSelectiveSyncList(SelectiveSyncListType type, const QStringList &list);

    QByteArray dataFingerprint();
    void setDataFingerprint(const QByteArray &dataFingerprint);

    void setE2EeLockedFolder(const QByteArray &folderId, const QByteArray &folderToken);
    QByteArray e2EeLockedFolder(const QByteArray &folderId);
    QList<QPair<QByteArray, QByteArray>> e2EeLockedFolders();
    void deleteE2EeLockedFolder(const QByteArray &folderId);

    bool deleteStaleFlagsEntries();

    void keyValueStoreSet(const QString &key, const QVariant &value);
    qint64 keyValueStoreGetInt(const QString &key, qint64 defaultValue);
    void keyValueStoreDelete(const QString &key);

    // --- pin states ---
    // Pin states stored in the journal's own table. The handle must not
    // outlive its journal.
    class QUARN_EXPORT PinStateInterface
    {
    public:
        PinStateInterface(const PinStateInterface &) = default;
        PinStateInterface &operator=(const PinStateInterface &) = default;

        // Inherited when the path has no row of its own; empty on a read failure.
        Optional<PinState> rawForPath(const QByteArray &path);
        // Never Inherited: the nearest stored state, else AlwaysLocal.
        Optional<PinState> effectiveForPath(const QByteArray &path);
        // Inherited means "mixed" here.
        Optional<PinState> effectiveForPathRecursive(const QByteArray &path);
        void setForPath(const QByteArray &path, PinState state);
        void wipeForPathAndBelow(const QByteArray &path);
        Optional<QVector<QPair<QByteArray, PinState>>> rawList();

    private:
        explicit PinStateInterface(SyncJournalDb *db)
            : _db(db)
        {
        }
        SyncJournalDb *_db;
        friend class SyncJournalDb;
    };
    PinStateInterface internalPinStates() { return PinStateInterface(this); }

signals:
    // The journal file was found gone (see isLost()); may come from any
    // thread that uses the journal.
    void lost();
    // A selective-sync list was stored (type is a SelectiveSyncListType);
    // its owner may keep a copy beside the journal.
    void selectiveSyncListChanged(int type, const QStringList &list);

public slots:
    void setCaseConflictRecord(const VYC::ConflictRecord &record);
    void deleteCaseClashConflictByPathRecord(const QString &path);

private:
    // Holds the journal's mutex for one operation. Taken first on a thread
    // that does not hold it yet, it waits for the work queued for the
    // journal's thread (unless waitForQueuedWork is false: that work itself).
    class Locker
    {
    public:
        explicit Locker(SyncJournalDb *db, bool waitForQueuedWork = true);
        ~Locker();
        Q_DISABLE_COPY(Locker)

    private:
        SyncJournalDb *_db;
    };
    void waitForQueuedWork();
    // Runs work on the journal's own thread, holding the journal's mutex,
    // after the files put in place so far were made durable here.
    QFuture<void> runOnJournalThread(std::function<void()> work);

    int getFileRecordCount();
    bool updateDatabaseStructure();
    bool updateMetadataTableStructure();
    bool updateErrorBlacklistTableStructure();
    QVector<QByteArray> tableColumns(const QByteArray &table);
    // What the caller does with the connection: a read of a journal deleted a
    // moment ago still finds what it held, a write would be lost.
    enum class Use { Write, Read };
    bool checkConnect(Use use = Use::Write);
    bool sqlFail(const QString &log, const SqlQuery &query);
    void startTransaction();
    void commitTransaction();
    void commitInternal(const QString &context, bool startTrans = true);
    void closeLocked();
    // Closes the connection alone: commits and lets SQLite fold its log into
    // the journal file when the log is still the one at the path, else
    // neither.
    void closeConnection();
    void markLost();
    // The log and the shared-memory file at the journal's path.
    struct Companions
    {
        FileIdentity log;
        FileIdentity shm;
    };
    Companions companionsAtPath() const;
    // Records the companions at the path as the open connection's.
    void rememberCompanions();
    // True when the companions at the path are not those the open
    // connection has, or are linked to another name; or when that was found
    // under the last connection and the owner did not take the files yet.
    bool companionsChanged();
    // When the companions changed under the open connection: says so,
    // closes it (without commit or checkpoint) and marks the journal lost.
    bool letGoIfCompanionsChanged();
    // A companion with other names is copied to a file of its own before
    // the journal is opened, so that nothing written goes into the other's
    // copy. False when that failed.
    bool separateLinkedCompanions();
    void releaseClaimedFile();
    // OpenElsewhere or HardLinked when file is also another's, else
    // NeverOpened.
    FileAtPath sharingOf(const FileIdentity &file) const;
    // True, and told in the log, when file is also another's.
    bool refuseShared(const FileIdentity &file);
    ChangeStamp changeStampLocked();
    void forceRemoteDiscoveryNextSyncLocked();
    int mapChecksumType(const QByteArray &checksumType);
    bool addColumn(const QVector<QByteArray> &columns, const QByteArray &name, const QByteArray &type, bool withIndex);

    SqlDatabase _sqlDatabase;
    QString _dbFilePath;
    QRecursiveMutex _journalMutex;
    QHash<QByteArray, int> _checksumTypeCache;
    int _transactionState = 0;
    // When the database file was last seen on disk (checkConnect).
    QElapsedTimer _fileCheckTimer;
    static constexpr qint64 fileCheckIntervalMsec = 250;
    bool _fileTableEmpty = false;
    // The file was open once: a later open must find it, not make it.
    bool _fileWasOpen = false;
    bool _lost = false;
    // The file the connection opened last (device and inode at its path).
    FileIdentity _openedFile;
    // The companions the open connection has; known once it is set up.
    // With another locking mode than EXCLUSIVE other programs share the
    // files, and SQLite makes and removes companions with their
    // connections: only the journal file itself is looked at.
    bool _watchCompanions = true;
    bool _companionsKnown = false;
    // The companions were found changed under a connection: the journal at
    // the path is another one until the owner takes it.
    bool _companionsChanged = false;
    Companions _expectedCompanions;
    // The file this object has open, as the process-wide list knows it.
    FileIdentity _claimedFile;
    // The shared file refused last, and why (told once).
    FileIdentity _refusedFile;
    FileAtPath _refusedAs = FileAtPath::NeverOpened;
    // Read without the mutex by what hands work to the journal's thread.
    QAtomicInteger<quint64> _closedConnections = 0;
    QVector<QByteArray> _etagFilter; // each entry ends with "/"
    // Called on the owner's thread, with or without the journal's mutex.
    QMutex _hookMutex;
    std::function<void()> _beforeRecordsAreDurable;
    // Whether SQLite runs the write-ahead log (it may refuse the mode).
    bool _walActive = false;
    // Work on the journal's own thread runs: the files were made durable
    // by the caller before it (see runOnJournalThread), and the owner's
    // hook belongs to the caller's thread.
    bool _workingInBackground = false;
    // One thread, kept apart from the shared pool and its long digests.
    QThreadPool _journalThread;
    // The work handed to it and not known to be done yet, oldest first.
    QMutex _queueMutex;
    QList<QFuture<void>> _queuedWork;
    QAtomicInt _pendingWork = 0; // handed over and not done yet
    // The thread that holds _journalMutex, and how deep (under the mutex).
    QAtomicPointer<QThread> _holder;
    int _holdDepth = 0;
    // The log began in an empty file and its first frames are not in yet:
    // until they are, SQLite does not sync (see checkConnect).
    bool _logStartsUnsynced = false;
    static int walCommitted(void *journal, sqlite3 *db, const char *dbName, int pages);
    void makeFilesDurableFirst();
    void callBeforeRecordsAreDurable();
    QByteArray _journalModeSetting;
    QByteArray _lockingModeSetting;
    QByteArray _tempStoreSetting; // empty: leave SQLite's default
    PreparedSqlQueryManager _queryCache;
};

// Runs query once per entry with the entry bound to ?1; stops at the first
// failure. Used by the stale-entry cleanups.
bool QUARN_EXPORT deleteBatch(SqlQuery &query, const QStringList &entries, const QString &name);

} // namespace VYC

Q_DECLARE_METATYPE(VYC::ConflictRecord)
