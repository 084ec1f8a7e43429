#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonDocument>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <QRunnable>
#include <QTimer>
#include <QString>
#include <QStringList>
#include <QVector>

#include <deque>
#include <functional>

#include "syncexport.h"

#include "account.h"
#include "encryptionstatusenums.h"
#include "localfilehandle.h"
#include "localtree.h"
#include "networkjobs.h"
#include "quarnenums.h"
#include "remotepermissions.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncoptions.h"

class ExcludedFiles;

namespace VYC {

class LsColJob;
class ProcessDirectoryJob;
class SyncJournalDb;
class Vfs;

// One entry of a server directory listing.
struct SYNC_EXPORT RemoteInfo
{
    // The entry's name: one path component (after the last "/").
    QString name;
    QByteArray etag;
    QByteArray fileId;
    QByteArray checksumHeader;
    RemotePermissions remotePerm;
    qint64 modtime = 0;
    // -1 when the server did not report a size; 0 for directories.
    qint64 size = -1;
    qint64 sizeOfFolder = 0;
    bool isDirectory = false;
    bool isE2eEncrypted = false;
    QString e2eMangledName;
    bool sharedByMe = false;
    QString directDownloadUrl;
    QString directDownloadCookies;

    SyncFileItem::LockStatus locked = SyncFileItem::LockStatus::UnlockedItem;
    QString lockOwnerDisplayName;
    QString lockOwnerId;
    SyncFileItem::LockOwnerType lockOwnerType = SyncFileItem::LockOwnerType::UserLock;
    QString lockEditorApp;
    qint64 lockTime = 0;
    qint64 lockTimeout = 0;

    bool isValid() const { return !name.isNull(); }
};

// One entry of a local directory listing.
struct SYNC_EXPORT LocalInfo
{
    // The file name (one path component), decoded from UTF-8.
    QString name;
    // Another entry of the same directory whose name differs only in case.
    QString caseClashConflictingName;
    qint64 modtime = 0;
    // The kernel's change time (see quarn_file_stat_s::changetime).
    qint64 changetime = 0;
    qint64 changetimeNs = 0;
    qint64 size = 0;
    quint64 inode = 0;
    quint64 device = 0;
    ItemType type = ItemTypeSkip;
    bool isDirectory = false;
    bool isHidden = false;
    bool isVirtualFile = false;
    bool isSymLink = false;

    bool isValid() const { return !name.isNull(); }
};

// Whether a name the server reported can stand as one component of a local
// path. Anything else (empty, ".", "..", a "/" or a NUL inside) could escape
// the synchronised folder or address another file once joined to a path.
SYNC_EXPORT bool isValidSingleComponentName(const QString &name);

// Seconds since the epoch of an HTTP date (a listing's getlastmodified); 0
// for what is not a date or lies before the epoch.
SYNC_EXPORT qint64 parseHttpDate(const QString &value);

// Lists one local directory on a thread of the global thread pool. Created
// on the engine's thread without parent; the pool deletes it after run().
// Reports only through its signals, which reach the receiver queued.
// The journal of a discovery run as the local listings on other threads see
// it: the run releases it when it ends, and waits for a listing that reads it
// at that moment.
class SYNC_EXPORT DiscoveryJournalAccess
{
public:
    explicit DiscoveryJournalAccess(SyncJournalDb *journal)
        : _journal(journal)
    {
    }
    // Lists the children of path into records; false when the journal is
    // released or the listing failed.
    bool list(const QByteArray &path, QVector<SyncJournalFileRecord> *records, SyncJournalDb::ChangeStamp *stamp);
    void release();

private:
    QMutex _mutex;
    SyncJournalDb *_journal;
};

class SYNC_EXPORT DiscoverySingleLocalDirectoryJob : public QObject, public QRunnable
{
    Q_OBJECT
public:
    explicit DiscoverySingleLocalDirectoryJob(const AccountPtr &account, const QString &localPath, const QSharedPointer<Vfs> &vfs,
        QObject *parent = nullptr);

    // After the directory, the job also lists the journal's records of its
    // children, dbPath, so that the engine's thread finds them read. The
    // journal is reached only through access, while it holds one.
    void setJournalListing(const QSharedPointer<DiscoveryJournalAccess> &access, const QByteArray &dbPath);

    // The folder is read through the real folders of the tree below root
    // only, and only when it is still the folder its parent's listing saw
    // (device and inode, when not 0): one another program swapped for a
    // link, a file or another folder meanwhile fails the listing with
    // "The folder changed during the sync" instead of being read as it.
    // The listing goes through the run's folder (root held open as pinned);
    // the folder listed must be the entry device and inode when given.
    void setTree(const QString &root, const LocalTree::RootPtr &pinned, quint64 device, quint64 inode);

    void run() override;

signals:
    // Sent before finished when the job listed the journal.
    void journalListed(QVector<VYC::SyncJournalFileRecord> records, VYC::SyncJournalDb::ChangeStamp stamp);
    // Sent before finished when the folder was read through the tree: a
    // handle on the very folder listed, from which its files are opened
    // for a look at their content.
    void folderOpened(VYC::LocalFileHandlePtr folder);
    void finished(QVector<VYC::LocalInfo> result);
    void finishedFatalError(QString errorString);
    void finishedNonFatalError(QString errorString);

    void itemDiscovered(VYC::SyncFileItemPtr item);
    void childIgnored(bool b);

private:
    QString _localPath;
    AccountPtr _account;
    // Shared: the run may be torn down while the listing still reads.
    QSharedPointer<Vfs> _vfs;
    QSharedPointer<DiscoveryJournalAccess> _journalAccess;
    QByteArray _dbPath;
    QString _treeRoot;
    LocalTree::RootPtr _pinnedRoot;
    quint64 _expectedDevice = 0;
    quint64 _expectedInode = 0;
};

// Lists one server directory with a depth-1 PROPFIND. Lives on the engine's
// thread; emits finished exactly once and then deletes itself.
class SYNC_EXPORT DiscoverySingleDirectoryJob : public QObject
{
    Q_OBJECT
public:
    explicit DiscoverySingleDirectoryJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);

    // The listed path is the folder's root: also ask for the data fingerprint.
    void setIsRootPath() { _isRootPath = true; }
    void start();
    void abort();

    // The journal marks the folder, or one above it, as encrypted: it is read
    // only through its metadata, whatever the listing says.
    void setEncryptedByJournal(bool encrypted) { _encryptedByJournal = encrypted; }
    // Asked when the server has no metadata for the encrypted folder:
    // whether the journal knows files below it.
    void setJournalChildrenCheck(std::function<bool()> check) { _journalHasChildren = std::move(check); }
    // The folder is encrypted and the account cannot read it now; the
    // error names why.
    bool encryptionUnavailable() const { return _encryptionUnavailable; }
    // The server answered the listing that it is in maintenance.
    bool serverInMaintenance() const { return _serverInMaintenance; }

    bool isFileDropDetected() const { return _isFileDropDetected; }
    bool encryptedMetadataNeedUpdate() const { return _encryptedMetadataNeedUpdate; }
    // Entries of the reply that name something other than a child of the
    // listed directory, as the server wrote them; they are not in the result.
    QStringList refusedEntries() const { return _refusedEntries; }

    // The server's data fingerprint of the root, "[empty]" when the server
    // sent an empty one; empty when not asked or not sent.
    QByteArray _dataFingerprint;

signals:
    void firstDirectoryPermissions(VYC::RemotePermissions);
    void etag(const QByteArray &, const QDateTime &time);
    void finished(const VYC::HttpResult<QVector<VYC::RemoteInfo>> &result);

private slots:
    void directoryListingIteratedSlot(const QString &, const QMap<QString, QString> &);
    void lsJobFinishedWithoutErrorSlot();
    void lsJobFinishedWithErrorSlot(QNetworkReply *);
    void fetchE2eMetadata();
    void metadataReceived(const QJsonDocument &json, int statusCode);
    void metadataError(const QByteArray &fileId, int httpReturnCode);

private:
    void emitFinished(const HttpResult<QVector<RemoteInfo>> &result);

    QVector<RemoteInfo> _results;
    QStringList _refusedEntries;
    QString _subPath;
    QByteArray _firstEtag;
    QByteArray _fileId;
    QByteArray _numericFileId;
    AccountPtr _account;
    bool _ignoredFirst = false;
    QString _listedHref;
    bool _isRootPath = false;
    bool _isExternalStorage = false;
    EncryptionStatusEnums::ItemEncryptionStatus _e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    bool _isFileDropDetected = false;
    bool _encryptedMetadataNeedUpdate = false;
    bool _encryptedByJournal = false;
    bool _encryptionUnavailable = false;
    bool _serverInMaintenance = false;
    std::function<bool()> _journalHasChildren;
    qint64 _size = 0;
    QPointer<LsColJob> _lsColJob;
    bool _finished = false;
};

// The shared state of one discovery run: created by the engine for every run
// and filled with the run's context before the root ProcessDirectoryJob
// starts. The directory jobs read and write it; it limits how many listings
// run at once, remembers renames and planned deletions and answers the
// selective-sync questions. Main thread only.
class SYNC_EXPORT DiscoveryPhase : public QObject
{
    Q_OBJECT

    friend class ProcessDirectoryJob;

public:
    explicit DiscoveryPhase(QObject *parent = nullptr);
    ~DiscoveryPhase() override;

    QPointer<ProcessDirectoryJob> _currentRootJob;

    // Items that this run plans to remove, by their original path; a rename
    // found later may cancel the removal.
    QMap<QString, SyncFileItemPtr> _deletedItem;

    // Deleted directories whose item is a restoration from the server.
    QVector<QString> _directoryNamesToRestoreOnPropagation;

    // Jobs of deleted directories; they run after the main tree.
    QMap<QString, ProcessDirectoryJob *> _queuedDeletedDirectories;
    // Deleted folders whose listing is done, by path: a folder below them
    // found later to hold ignored files must keep them too.
    QMap<QString, SyncFileItemPtr> _finishedDeletedDirectories;
    // Deleted folders kept, once their listing was done, only for the
    // ignored files in them, by path: a folder below them found later to
    // hold changes must re-create them on the side that lost them.
    QMap<QString, SyncFileItemPtr> _deletedDirectoriesKeptForIgnored;
    // Every removal, new item and change of type that the deleted folders'
    // listings handed out so far, by path, and every deleted folder whose
    // listing is done, whatever became of it, by its original path (a
    // rename names its source so): a folder's removal (or its
    // re-creation), and those of everything in it, are out before a rename
    // of that folder may show up in a deleted folder listed later.
    QMap<QString, SyncFileItemPtr> _plannedChanges;
    QMap<QString, SyncFileItemPtr> _listedDeletedDirectories;
    // Server renames that the deleted folders' listings handed out, by
    // target: a deleted folder found moved here gives up those into it,
    // which its listing at the new place finds again.
    QMap<QString, SyncFileItemPtr> _plannedRenamesDown;
    // Folders replaced by a file on one side whose listing is done, by path:
    // a deleted folder below them found later to hold changes from the other
    // side turns the replacement into a conflict.
    QMap<QString, SyncFileItemPtr> _foldersReplacedByFile;

    // original path -> new path, for renames found on each side.
    QMap<QString, QString> _renamedItemsRemote;
    QMap<QString, QString> _renamedItemsLocal;
    // original path -> the server's path now, for renames found on the
    // server: it differs from the new path above where the server moved an
    // item into a folder that is renamed here, until that rename is done.
    QMap<QString, QString> _renamedItemsRemoteOnServer;
    // original path -> name on disk, for renames found here: a folder the
    // server renamed above one renamed here keeps its old name on disk until
    // the propagation.
    QMap<QString, QString> _renamedItemsOnDisk;

    // Sources of local moves that the server answered 404 for and that are
    // gone here too, each with the item of the move's target (gone up as a
    // new file); and, with no item, entries gone here in a folder the
    // server no longer has at its place (it may have moved it, which a
    // later listing shows). Their records are dropped once discovery is
    // done, unless the server moved them or a folder above them: a moved
    // folder read from the journal still needs the record to show the
    // file, and where it shows it, the move is carried out from there
    // after all.
    QMap<QString, SyncFileItemPtr> _recordsOfVanishedSources;
    void dropRecordsOfVanishedSources();

    // Items kept here in a fresh comparison although the server no longer
    // has them (SyncOptions::_freshComparison). Those that still go up once
    // discovery is done are named to the user in one notice.
    QVector<SyncFileItemPtr> _keptWithoutServerCopy;
    void reportKeptWithoutServerCopy();

    // Files of conflicts the user settled since the last run: the journal
    // still knows the conflict copy, which is gone here. By their path and
    // their server file id.
    QSet<QString> _settledConflictBases;
    QSet<QByteArray> _settledConflictBaseIds;

    // Seconds since 1970 when the run began, before anything was listed
    // here: what the run reads or writes of a file's content it does from
    // this second on, and a record's file time later than it is not yet
    // reached (see SyncJournalFileRecord::isContentUnsure).
    qint64 _startedAt = 0;

    // Sources of local moves whose removal was undone (the move could not
    // go up): the server still holds them, and the next run must list them
    // wherever a folder renamed here in this run takes them.
    QStringList _sourcesKeptOnServer;
    void listSourcesKeptOnServerAgain();

    // Paths (ending in "/") whose server removal is refused because their
    // local move was not allowed.
    QMap<QString, bool> _forbiddenDeletes;

    // Listings (server or local) running now.
    int _currentlyActiveJobs = 0;

    QStringList _selectiveSyncBlackList;
    QStringList _selectiveSyncWhiteList;

    QString _localDir; // absolute, ends with "/"
    // The folder _localDir named as the run took it, held open: everything
    // local goes through it.
    LocalTree::RootPtr _localRoot;
    LocalTree localTree() const { return LocalTree(_localDir, _localRoot); }
    QString _remoteFolder; // below the DAV root, ends with "/"
    SyncJournalDb *_statedb = nullptr;
    AccountPtr _account;
    SyncOptions _syncOptions;
    ExcludedFiles *_excludes = nullptr;
    QRegularExpression _invalidFilenameRx;
    QStringList _serverBlacklistedFiles;
    QStringList _acceptedInvalidFileNames;
    bool _ignoreHiddenFiles = false;
    std::function<bool(const QString &)> _shouldDiscoverLocally;

    QByteArray _dataFingerprint;

    bool _anotherSyncNeeded = false;
    QHash<QString, qint64> _filesNeedingScheduledSync;
    QVector<QString> _filesUnscheduleSync;

    QStringList _listExclusiveFiles;

    // Makes the job the current root job and starts it.
    void startJob(ProcessDirectoryJob *job);

    // The job's names are gone through in turn with other folders', one
    // slice of time for all of them at a time, the thread taking its other
    // events between slices: folders listed at once do not each take a
    // slice in one go.
    void queueEntries(ProcessDirectoryJob *job);

    void setSelectiveSyncBlackList(const QStringList &list);
    void setSelectiveSyncWhiteList(const QStringList &list);
    bool isInSelectiveSyncBlackList(const QString &path) const;

    // Decides whether a folder new on the server is put aside; the callback
    // gets true to put it aside, false to sync it. It may be called later.
    void checkSelectiveSyncNewFolder(const QString &path, RemotePermissions remotePerm,
        const std::function<void(bool)> &callback);

    // Undoes a planned removal of originalPath because it turned out to be a
    // rename source. Returns whether one was found, and its etag.
    QPair<bool, QByteArray> findAndCancelDeletedJob(const QString &originalPath);
    // Whether the removal found for this path was already given up in this
    // run, because another move took the item along.
    bool isDeletionCancelled(const QString &originalPath) const;

    void enqueueDirectoryToDelete(const QString &path, ProcessDirectoryJob *job);

    // The path with its deepest renamed parent replaced by the new name.
    QString adjustRenamedPath(const QString &original, SyncFileItem::Direction direction) const;
    // Where the server has the item of that original path now, before this
    // run's moves are carried out on it.
    QString serverPathNow(const QString &original) const;

    // Whether a fatal error ended this run; no finished() follows one.
    bool hasFatalError() const { return _fatalErrorRaised; }

    // The run's fatal error is that the synced folder itself is gone from
    // the server.
    bool _remoteRootMissing = false;

    // Reports a fatal error once; later ones of the same run are only logged.
    void raiseFatalError(const QString &errorString, ErrorCategory errorCategory);

    // The journal for the local listings, made on first use.
    QSharedPointer<DiscoveryJournalAccess> journalAccess();
    // From now on no local listing reads the journal; waits for one that
    // reads it now. Called when the run ends, before the journal may go.
    void releaseJournal();

public slots:
    // Lets the root job start more listings while slots are free.
    void scheduleMoreJobs();

signals:
    void fatalError(const QString &errorString, VYC::ErrorCategory errorCategory);
    // A listing was answered that the server is in maintenance.
    void serverInMaintenance();
    void itemDiscovered(const VYC::SyncFileItemPtr &item);
    void finished();
    void newBigFolder(const QString &folder, bool isExternal);
    void silentlyExcluded(const QString &folderPath);
    void addErrorToGui(VYC::SyncFileItem::Status status, const QString &errorMessage, const QString &subject,
        VYC::ErrorCategory category);

private:
    void slotRootJobFinished();
    void goThroughQueuedEntries();

    std::deque<QPointer<ProcessDirectoryJob>> _jobsWithEntries;
    QTimer _entrySliceTimer;

    bool _fatalErrorRaised = false;
    bool _finishedEmitted = false;
    QSharedPointer<DiscoveryJournalAccess> _journalAccess;
};

// Whether path or one of its parents is in the sorted list of folder paths
// (each ending in "/").
SYNC_EXPORT bool findPathInList(const QStringList &list, const QString &path);

// The path with its deepest renamed parent replaced by its new name; the
// path itself is never looked up.
SYNC_EXPORT QString adjustRenamedPath(const QMap<QString, QString> &renamedItems, const QString &original);

} // namespace VYC

Q_DECLARE_METATYPE(VYC::LocalInfo)
Q_DECLARE_METATYPE(QVector<VYC::LocalInfo>)
Q_DECLARE_METATYPE(QVector<VYC::SyncJournalFileRecord>)
Q_DECLARE_METATYPE(VYC::SyncJournalDb::ChangeStamp)
