#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

#include <chrono>
#include <deque>
#include <functional>
#include <map>

#include "syncexport.h"

#include "discoveryphase.h"
#include "pinstate.h"
#include "remotepermissions.h"
#include "syncfileitem.h"
#include "syncjournalfilerecord.h"

namespace VYC {

class SyncJournalDb;

// The worker of discovery for one directory: lists it on the server and on
// disk, pairs both listings with the journal by name and gives every name an
// instruction and a direction. Directories that need a deeper look get a
// child job, so the jobs form a tree that mirrors the directory tree; a job
// is deleted by its parent (or, for the roots, by the discovery phase) once
// it has finished. Lives on the engine's thread.
class SYNC_EXPORT ProcessDirectoryJob : public QObject
{
    Q_OBJECT

public:
    enum QueryMode {
        // List this side.
        NormalQuery = 0,
        // The parent does not exist on this side; nothing is listed.
        ParentDontExist = 1,
        // Unchanged since the last sync; the journal stands in for it.
        ParentNotChanged = 2,
        // Server side only: excluded by selective sync.
        InBlackList = 3,
    };
    Q_ENUM(QueryMode)

    // The paths of one name, relative to the folder, "/"-separated, without
    // leading "/".
    struct PathTuple
    {
        QString originalPath; // where it was at the last sync: the journal's path
        QString targetPath; // where it will be after this run; the item's _file
        QString serverPath; // its name on the server
        QString localPath; // its name on disk

        static QString joinPath(const QString &base, const QString &name)
        {
            return base.isEmpty() ? name : base + QLatin1Char('/') + name;
        }
        PathTuple withName(const QString &name) const
        {
            PathTuple result;
            result.originalPath = joinPath(originalPath, name);
            // Values equal to the original stay shared with it.
            auto build = [&](const QString &other) {
                return other == originalPath ? result.originalPath : joinPath(other, name);
            };
            result.targetPath = build(targetPath);
            result.serverPath = build(serverPath);
            result.localPath = build(localPath);
            return result;
        }
    };

    // A child job of parent.
    explicit ProcessDirectoryJob(const PathTuple &path, const SyncFileItemPtr &dirItem, QueryMode queryLocal,
        QueryMode queryServer, qint64 lastSyncTimestamp, ProcessDirectoryJob *parent);

    // The job of the folder's root.
    explicit ProcessDirectoryJob(DiscoveryPhase *data, PinState basePinState, qint64 lastSyncTimestamp, QObject *parent);

    // The job of a run that looks at one path only.
    explicit ProcessDirectoryJob(DiscoveryPhase *data, PinState basePinState, const PathTuple &path,
        const SyncFileItemPtr &dirItem, QueryMode queryLocal, qint64 lastSyncTimestamp, QObject *parent);

    ~ProcessDirectoryJob() override;

    void start();

    // Starts up to nbJobs listings in this subtree and returns how many it
    // started; finishes the job when nothing is left to do.
    int processSubJobs(int nbJobs);

    // How long names are gone through, of all folders together, before the
    // thread takes its other events: folders of many names compared by
    // content would otherwise hold the engine's thread (the GUI thread in
    // the program) for as long as all of them take. Zero yields after each
    // name.
    static std::chrono::milliseconds entrySliceTime;

    // Goes through the names left in _entries until the slice's time is
    // used (at least one name when atLeastOne); true once all were gone
    // through. Called by the discovery phase, which takes folders in turn.
    bool processEntries(const QElapsedTimer &slice, bool atLeastOne);

    // The directory's item; null for the root.
    SyncFileItemPtr _dirItem;

signals:
    void finished();
    // The etag of the listed directory, with the server's time.
    void etag(const QByteArray &, const QDateTime &time);

private slots:
    void subJobFinished();

private:
    struct Entries
    {
        QString overrideName;
        SyncJournalFileRecord dbEntry;
        RemoteInfo serverEntry;
        LocalInfo localEntry;
    };

    void computePinState(PinState parentState);
    void startAsyncServerQuery();
    void startLocalListing();

    // Ends a listing that reported; false when it was given up already.
    bool localListingEnded();
    // Gives up listings still running, so they no longer hold a slot.
    void abandonListings();
    // The directory is skipped: the job finishes without processing a name.
    void finishEarly();
    // The folder is end-to-end encrypted and cannot be read now: it fails
    // with the reason, and nothing in it is touched.
    void skipUnreadableEncryptedFolder(const QString &reason);
    void reportInvalidName(const QString &name, bool fromServer);
    void reportDuplicateName(const QString &name);
    void reportRefusedEntry(const QString &href);

    // Both listings are in: queues the job's names with the discovery phase.
    void process();
    // Puts the listings and the journal's records together by name; false
    // when the journal could not be read.
    bool mergeEntries();
    bool handleExcluded(const QString &path, const Entries &entries, const std::map<QString, Entries> &allEntries,
        bool isHidden);
    void processFile(PathTuple, const LocalInfo &, const RemoteInfo &, const SyncJournalFileRecord &);
    // Records a server entry that is the result of an upload the journal
    // never saw finish; updates dbEntry then.
    void adoptInterruptedUpload(const PathTuple &, const LocalInfo &, const RemoteInfo &, SyncJournalFileRecord &dbEntry);
    void processFileAnalyzeRemoteInfo(const SyncFileItemPtr &item, PathTuple, const LocalInfo &, const RemoteInfo &,
        const SyncJournalFileRecord &);
    void processFileAnalyzeLocalInfo(const SyncFileItemPtr &item, PathTuple, const LocalInfo &, const RemoteInfo &,
        const SyncJournalFileRecord &, QueryMode recurseQueryServer);
    void processFileConflict(const SyncFileItemPtr &item, PathTuple, const LocalInfo &, const RemoteInfo &,
        const SyncJournalFileRecord &);
    void processFileFinalize(const SyncFileItemPtr &item, PathTuple, bool recurse, QueryMode recurseQueryLocal,
        QueryMode recurseQueryServer);
    void processBlacklisted(const PathTuple &, const LocalInfo &, const SyncJournalFileRecord &dbEntry);
    // The checksum of the file the local listing saw at `path`, read through
    // the real folders of the tree as the upload will read it: empty when it
    // cannot be read that way or another file stands there by now, so that
    // a folder swapped for a link never makes a file elsewhere pass for it.
    // Answered from the compare made before the analysis where there was one.
    QByteArray checksumOfListedFile(const PathTuple &path, const LocalInfo &localEntry, const QByteArray &type) const;
    // The checksum type in which the local analysis will compare the
    // content of the file at `path` with a record, empty when it compares
    // none. Such a compare reads the whole file, so it is made first
    // (compareListedFileThen: a small file at once, any other on a worker
    // thread), and the analysis follows.
    QByteArray contentCompareType(const PathTuple &path, const LocalInfo &localEntry, const RemoteInfo &serverEntry,
        const SyncJournalFileRecord &dbEntry, bool serverModified) const;
    // The type of the server's checksum when it can tell whether the file
    // here holds the server's version (a type this program computes, and
    // the server's size): empty otherwise.
    static QByteArray serverChecksumTypeFor(const LocalInfo &localEntry, const RemoteInfo &serverEntry);
    void compareListedFileThen(const PathTuple &path, const LocalInfo &localEntry, const QByteArray &type,
        const std::function<void()> &then);
    // The checksum type in which a file that kept its recorded size under
    // a new time (touch, cp -r, a checkout, tar x) is compared with its
    // record before it would go up over the server's unchanged version as
    // an edit; empty where the local analysis takes it for an edit
    // unread. The same bytes take only the new time, and nothing is sent.
    QByteArray newTimeCompareType(const LocalInfo &localEntry, const RemoteInfo &serverEntry,
        const SyncJournalFileRecord &dbEntry, bool serverModified) const;
    // Whether the user settled a conflict of this file since the last run.
    bool conflictSettledSince(const SyncJournalFileRecord &dbEntry) const;
    // In a fresh comparison, an item here with a record that the server no
    // longer has is kept and goes up again: the journal cannot tell the
    // server's removal from one this program sent before the folder went.
    bool keepsWhatTheServerLacks(
        const LocalInfo &localEntry, const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry) const;
    // Whether times cannot tell whether the file here is an edit of what
    // the record names: the run compares afresh (SyncOptions), or the file
    // is older than its record and was written with that old time (a copy
    // put back that kept its times). The content decides then.
    bool timesCannotTell(const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry) const;
    // Whether something other than this program changed the file since its
    // record was written: its change time is not the one the record keeps
    // (a record without one: later than the run that wrote it). Size, time
    // and inode may still be those recorded (written in place, its times
    // set back), so the content is compared before a download replaces it.
    static bool changedBehindTheProgram(const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry);
    // A placeholder never goes up as content: an upload of one becomes an
    // ignored item.
    void refusePlaceholderUpload(const SyncFileItemPtr &item, const LocalInfo &, const SyncJournalFileRecord &dbEntry);

    // False when the item may not go ahead as planned and must not recurse.
    bool checkPermissions(const SyncFileItemPtr &item);
    bool isAnyParentBeingRestored(const QString &file) const;
    // A folder about to go (removed, or replaced by a file) whose contents
    // changed on the other side is kept: re-created, or made a conflict.
    static void keepFolderWithChangedContents(SyncFileItem &dirItem);
    // A folder about to go that holds ignored files (conflict copies, ...)
    // is kept. When the server removed it, its journal row is marked so that
    // the folder's fate is looked at again once those files are gone.
    static void keepFolderForIgnoredFiles(DiscoveryPhase *discovery, SyncFileItem &dirItem);
    bool canRemoveCaseClashConflictedCopy(const QString &path, const std::map<QString, Entries> &allEntries);

    void chopVirtualFileSuffix(QString &str) const;
    void appendVirtualFileSuffix(QString &str) const;
    bool isVfsWithSuffix() const;

    // Posts a zero-delay call of the discovery phase's scheduler.
    void postScheduleMoreJobs();
    // A queued fatal error of the run; the job stays unfinished.
    void dbError();

    qint64 _lastSyncTime = 0;

    QueryMode _serverQueryMode = NormalQuery;
    QueryMode _localQueryMode = NormalQuery;

    QVector<RemoteInfo> _serverEntries;
    // The file ids of _serverEntries, made on the first look-up.
    mutable QSet<QByteArray> _serverFileIds;
    mutable bool _serverFileIdsMade = false;
    // Entries of the server listing that named no child of this directory.
    QStringList _refusedServerEntries;
    QVector<LocalInfo> _localEntries;
    // The journal's records of the children, read with the local listing,
    // and the journal's stamp at that moment.
    QVector<SyncJournalFileRecord> _listedDbEntries;
    SyncJournalDb::ChangeStamp _listedDbStamp;

    bool _serverQueryDone = false;
    bool _localQueryDone = false;

    // The directory's own permissions as the listing reported them.
    RemotePermissions _folderPermissions;
    QPointer<DiscoverySingleDirectoryJob> _serverListJob;
    bool _serverListingRunning = false;
    bool _localListingRunning = false;

    // Listings and asynchronous checks still running; -1 once finished.
    int _pendingAsyncCount = 0;

    // The folder's names from its listings and records, and the next one
    // to go through; the folder's children are started once all are done.
    std::map<QString, Entries> _entries;
    std::map<QString, Entries>::iterator _nextEntry;
    bool _entriesLeft = false;
    bool _entriesMerged = false;

    std::deque<ProcessDirectoryJob *> _queuedChildren;
    QVector<ProcessDirectoryJob *> _runningChildren;

    DiscoveryPhase *_discovery = nullptr;

    PathTuple _folderPath;
    // Some descendant produced an action that needs this directory.
    bool _childModified = false;
    // Some descendant was ignored or could not be listed.
    bool _childIgnored = false;

    PinState _pinState = PinState::Unspecified;
    bool _insideEncryptedTree = false;
    // This folder or one above it is made here in place of a server file;
    // what lies below goes up only in the run after.
    bool _insideFolderMadeHere = false;

    friend class DiscoveryPhase;

    // The entry of this folder's own local listing with that name, null
    // when there is none.
    const LocalInfo *listedLocalEntry(const QString &name);
    // Positions in _localEntries by name, made on the first look-up.
    QHash<QString, int> _localEntryIndex;
    // Checksums of listed files computed before their analysis, by local
    // path and type; empty where the file could not be read as listed.
    QHash<QString, QByteArray> _listedFileChecksums;
    // The folder the local listing read, while its names are gone through.
    LocalFileHandlePtr _listedFolder;
    // The file a listing saw, to be digested (see discovery.cpp).
    QSharedPointer<QIODevice> listedFileDevice(const PathTuple &path, const LocalInfo &localEntry) const;
    // Files up to this size are compared at once, on the engine's thread.
    static constexpr qint64 smallContentCompareSize = 64 * 1024;
};

} // namespace VYC
