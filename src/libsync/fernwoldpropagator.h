#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVector>

#include <deque>
#include <functional>

#include "syncexport.h"

#include "account.h"
#include "bandwidthmanager.h"
#include "localtree.h"
#include "result.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "vfs.h"

class ExcludedFiles;

namespace VYC {

Q_DECLARE_LOGGING_CATEGORY(lcPropagator)

class FernwoldPropagator;
class PropagatorCompositeJob;

// Free bytes to keep on the local disk (FERNWOLD_FREE_SPACE_BYTES).
SYNC_EXPORT qint64 freeSpaceLimit();
// Free bytes below which downloads stop at once; never above freeSpaceLimit.
SYNC_EXPORT qint64 criticalFreeSpaceLimit();

// When an item held back until secsSinceEpoch is tried again, as its row
// says it: the time alone today, date and time on another day.
SYNC_EXPORT QString retryTimeText(qint64 secsSinceEpoch);

// Writes or removes the error-blacklist row of a finished item and may turn
// its status into BlacklistedError or NormalError.
SYNC_EXPORT void blacklistUpdate(
    SyncJournalDb *journal, SyncFileItem &item, ErrorCategory category = ErrorCategory::NoError);
// The next blacklist row after old for this failure.
SYNC_EXPORT SyncJournalErrorBlacklistRecord createBlacklistEntry(const SyncJournalErrorBlacklistRecord &old,
    const SyncFileItem &item, ErrorCategory category = ErrorCategory::NoError);

// Base of every node of the propagation tree. A job is a child of the
// propagator, lives on the sync thread and emits finished exactly once.
class SYNC_EXPORT PropagatorJob : public QObject
{
    Q_OBJECT

public:
    enum AbortType {
        Synchronous = 0,
        Asynchronous = 1,
    };
    Q_ENUM(AbortType)

    enum JobState {
        NotYetStarted = 0,
        Running = 1,
        Finished = 2,
    };
    Q_ENUM(JobState)

    enum JobParallelism {
        FullParallelism = 0,
        // Nothing listed after this job starts until it has finished.
        WaitForFinished = 1,
    };
    Q_ENUM(JobParallelism)

    explicit PropagatorJob(FernwoldPropagator *propagator);

    virtual JobParallelism parallelism() const { return FullParallelism; }
    // Quick jobs let the scheduler start one extra request each.
    virtual bool isLikelyFinishedQuickly() { return false; }
    // Bytes the job will still write to the local disk.
    virtual qint64 committedDiskSpace() const { return 0; }

    PropagatorCompositeJob *associatedComposite() const { return _associatedComposite; }
    void setAssociatedComposite(PropagatorCompositeJob *job) { _associatedComposite = job; }

    JobState _state = NotYetStarted;

public slots:
    virtual void abort(VYC::PropagatorJob::AbortType abortType);
    // Starts this job or one of its descendants; true when something started.
    virtual bool scheduleSelfOrChild() = 0;

signals:
    void finished(VYC::SyncFileItem::Status);
    void abortFinished(VYC::SyncFileItem::Status status = SyncFileItem::NormalError);

protected:
    FernwoldPropagator *propagator() const;
    static ErrorCategory errorCategoryFromNetworkError(QNetworkReply::NetworkError error);

    PropagatorCompositeJob *_associatedComposite = nullptr;
};

// The job of one item. It ends through done() exactly once.
class SYNC_EXPORT PropagateItemJob : public PropagatorJob
{
    Q_OBJECT

public:
    PropagateItemJob(FernwoldPropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateItemJob() override;

    JobParallelism parallelism() const override { return _parallelism; }
    bool scheduleSelfOrChild() override;

    SyncFileItemPtr item() const { return _item; }

    // True when a parent folder of the item is end-to-end encrypted.
    bool hasEncryptedAncestor() const;

public slots:
    virtual void start() = 0;

protected:
    void done(SyncFileItem::Status status, const QString &errorString = QString(),
        ErrorCategory category = ErrorCategory::NoError);

protected slots:
    void slotRestoreJobFinished(VYC::SyncFileItem::Status status);

protected:
    QScopedPointer<PropagateItemJob> _restoreJob;
    JobParallelism _parallelism;
    SyncFileItemPtr _item;

    friend class FernwoldPropagator;
};

// An ordered list of jobs; items become jobs only when they are reached.
class SYNC_EXPORT PropagatorCompositeJob : public PropagatorJob
{
    Q_OBJECT

public:
    explicit PropagatorCompositeJob(FernwoldPropagator *propagator);
    ~PropagatorCompositeJob() override;

    void appendJob(PropagatorJob *job);
    void appendTask(const SyncFileItemPtr &item) { _tasksToDo.push_back(item); }
    // The items whose jobs are not made yet, in the order they will run.
    const std::deque<SyncFileItemPtr> &upcomingTasks() const { return _tasksToDo; }

    bool scheduleSelfOrChild() override;
    JobParallelism parallelism() const override;
    qint64 committedDiskSpace() const override;

    QVector<PropagatorJob *> _jobsToDo;
    // Taken from the front one by one: a deque keeps that constant for the
    // many thousand items of a large folder.
    std::deque<SyncFileItemPtr> _tasksToDo;
    QVector<PropagatorJob *> _runningJobs;
    SyncFileItem::Status _lastErrorStatus = SyncFileItem::NoStatus;
    qint64 _pendingAborts = 0;

public slots:
    void abort(VYC::PropagatorJob::AbortType abortType) override;

private slots:
    void slotSubJobAbortFinished();
    bool possiblyRunNextJob(VYC::PropagatorJob *next);
    void slotSubJobFinished(VYC::SyncFileItem::Status status);
    void finalize();
};

// One directory: its own job first (a mkdir, for instance), then its
// children, then its journal record.
class SYNC_EXPORT PropagateDirectory : public PropagatorJob
{
    Q_OBJECT

public:
    PropagateDirectory(FernwoldPropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateDirectory() override;

    void appendJob(PropagatorJob *job) { _subJobs.appendJob(job); }
    void appendTask(const SyncFileItemPtr &item) { _subJobs.appendTask(item); }
    void increaseAffectedCount();

    bool scheduleSelfOrChild() override;
    JobParallelism parallelism() const override;
    qint64 committedDiskSpace() const override { return _subJobs.committedDiskSpace(); }

    SyncFileItemPtr _item;
    PropagateItemJob *_firstJob = nullptr; // owned
    PropagatorCompositeJob _subJobs;

public slots:
    void abort(VYC::PropagatorJob::AbortType abortType) override;

protected slots:
    virtual void slotSubJobsFinished(VYC::SyncFileItem::Status status);

private slots:
    void slotFirstJobFinished(VYC::SyncFileItem::Status status);

private:
    // Drops the records of a renamed folder under its old name, wherever a
    // rename above it in this run took them.
    bool deleteRecordsBelowOldName();
};

// The root of the tree: directory trees first, then the directory removals.
class SYNC_EXPORT PropagateRootDirectory : public PropagateDirectory
{
    Q_OBJECT

public:
    explicit PropagateRootDirectory(FernwoldPropagator *propagator);

    bool scheduleSelfOrChild() override;
    JobParallelism parallelism() const override { return WaitForFinished; }
    qint64 committedDiskSpace() const override;

    PropagatorCompositeJob _dirDeletionJobs;
    // The items of the directory trees (not those the removals take
    // along): what a removal is held back for when one of them fails.
    QVector<SyncFileItemPtr> _treeItems;

public slots:
    void abort(VYC::PropagatorJob::AbortType abortType) override;
    void appendDirDeletionJob(VYC::PropagatorJob *job);

protected slots:
    void slotSubJobsFinished(VYC::SyncFileItem::Status status) override;

private slots:
    void slotDirDeletionJobsFinished(VYC::SyncFileItem::Status status);

private:
    bool scheduleDelayedJobs();
    // Drops each removal that an item of the trees concerns which failed
    // or never ran.
    void holdBackRemovalsConcernedByFailures();

    SyncFileItem::Status _deferredErrorStatus = SyncFileItem::NoStatus;
    // The failure of the trees, reported once the removals have run.
    SyncFileItem::Status _treeErrorStatus = SyncFileItem::NoStatus;
};

// Reports an ignored or erroneous item without touching anything.
class SYNC_EXPORT PropagateIgnoreJob : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;
    void start() override;
};

// Carries out one sync run's decisions: builds the job tree from the sorted
// item list and runs it with bounded parallelism. Created per run by the
// sync engine, which owns it; lives on the engine's thread.
// A conflict copy already beside a file that holds the file's bytes, with
// what the file was (size, time, inode) when it was compared.
struct KeptConflictCopy
{
    QString path;
    qint64 size = 0;
    qint64 modtime = 0;
    quint64 inode = 0;
};

class SYNC_EXPORT FernwoldPropagator : public QObject
{
    Q_OBJECT

public:
    enum DiskSpaceResult {
        DiskSpaceOk = 0,
        DiskSpaceFailure = 1,
        DiskSpaceCritical = 2,
    };

    // root: the folder localDir named when the run took it, held open; every
    // local change goes through it (without one, through localDir).
    FernwoldPropagator(AccountPtr account, const QString &localDir, const QString &remoteFolder,
        SyncJournalDb *progressDb, QSet<QString> &bulkUploadBlackList, const LocalTree::RootPtr &root = {});
    ~FernwoldPropagator() override;

    void start(SyncFileItemVector &&items);
    void abort();

    PropagateItemJob *createJob(const SyncFileItemPtr &item);
    void scheduleNextJob();

    void setSyncOptions(const SyncOptions &syncOptions);
    const SyncOptions &syncOptions() const { return _syncOptions; }

    // The exclude rules discovery used (not owned; may be null). Local jobs
    // ask them which entries a folder removal may take without a look.
    void setExcludedFiles(ExcludedFiles *excludes) { _excludedFiles = excludes; }
    ExcludedFiles *excludedFiles() const { return _excludedFiles; }

    AccountPtr account() const { return _account; }
    QString localPath() const { return _localDir; }
    QString remotePath() const { return _remoteFolder; }
    QString fullLocalPath(const QString &tmpFileName) const { return _localDir + tmpFileName; }
    QString fullRemotePath(const QString &tmpFileName) const { return _remoteFolder + tmpFileName; }
    // Every local change the jobs make goes through this: it reaches its
    // target only through folders that are the local folder's own at that
    // moment, whatever discovery saw there.
    const LocalTree &localTree() const { return _localTree; }

    // The path with its deepest ancestor renamed in this run replaced.
    QString adjustRenamedPath(const QString &original) const;

    // Deletes the journal record of a removed item, with everything below
    // it for a folder. Inside a folder moved in this run the move carried
    // the record to the folder's new place, so it goes from there too. On
    // failure `failedPath` names the record that could not go.
    bool deleteRecordsOfRemovedItem(const SyncFileItem &item, QString *failedPath);

    // Re-keys the journal records of `from` and of everything below it to
    // `to`. False when a record could not be moved.
    bool moveRecordsAlong(const QString &from, const QString &to);

    // Takes the records of the removals below a folder moved in this run
    // (below `below`, or all) that are not carried out yet to where the
    // moves took the removed entry, for the next run to meet the removal
    // there should it not be carried out in this one.
    void carryRecordsOfRemovalsNotDone(const QString &below = QString());

    int hardMaximumActiveJob() const;
    int maximumActiveTransferJob() const;
    static qint64 smallFileSize() { return 100 * 1024; }

    void reportProgress(const SyncFileItem &item, qint64 bytes) { emit progress(item, bytes); }

    bool isDelayedUploadItem(const SyncFileItemPtr &item) const;
    const std::deque<SyncFileItemPtr> &delayedTasks() const { return _delayedTasks; }
    void clearDelayedTasks() { _delayedTasks.clear(); }
    void setScheduleDelayedTasks(bool active) { _scheduleDelayedTasks = active; }

    void addToBulkUploadBlackList(const QString &file);
    void removeFromBulkUploadBlackList(const QString &file);
    bool isInBulkUploadBlackList(const QString &file) const;

    DiskSpaceResult diskSpaceCheck() const;
    // Moves the local file aside as a conflict copy; false with *error set
    // when it could not. Where keptCopy names a copy of the same bytes and
    // the file is still as compared, the file is removed instead: its
    // content is kept there already.
    bool createConflict(const SyncFileItemPtr &item, PropagatorCompositeJob *composite, QString *error,
        const KeptConflictCopy &keptCopy = KeptConflictCopy());
    // Stores a downloaded file under a case-clash conflict name; the error
    // text on failure.
    Optional<QString> createCaseClashConflict(const SyncFileItemPtr &item, const QString &temporaryDownloadedFile);
    // The local entry differs from relFile in letter case only.
    bool localFileNameClash(const QString &relFile);
    // Two local entries differ only in letter case.
    bool hasCaseClashAccessibilityProblem(const QString &relFile);

    Result<Vfs::ConvertToPlaceholderResult, QString> updateMetadata(const SyncFileItem &item);
    static Result<Vfs::ConvertToPlaceholderResult, QString> staticUpdateMetadata(
        const SyncFileItem &item, const QString &localDir, Vfs *vfs, SyncJournalDb *journal);

    // Repairs a list where a new directory is to be uploaded inside a
    // directory that is to be removed locally.
    static void adjustDeletedFoldersWithNewChildren(SyncFileItemVector &items);

    SyncJournalDb *const _journal;
    int _downloadLimit = 0;
    int _uploadLimit = 0;
    BandwidthManager _bandwidthManager;
    bool _abortRequested = false;
    // Jobs with a request in flight, once per request: the scheduler's load.
    QList<PropagateItemJob *> _activeJobList;
    bool _anotherSyncNeeded = false;
    // Files left here because they were changed too recently to go up
    // (absolute paths): a run is wanted once they are old enough.
    QSet<QString> _filesTooYoungToUpload;
    // When a file about to go up was saved a moment ago (modtime in seconds
    // since 1970), it is left for the run that comes once it is old enough:
    // the item is marked as waiting and true is returned.
    bool holdBackWhileTooYoung(SyncFileItem &item, qint64 modtime);
    // Whether the local entry that clashes in letter case with file (a
    // path relative to the folder) is one this run removes or moves away.
    bool clashingEntryLeaves(const QString &file) const;
    // A folder that cannot be made or moved at `file` because an entry here
    // takes the name in another letter case: the folders above are listed
    // again while the clash lasts, so that the run after the user frees the
    // name brings the folder down; when the entry leaves in this run, the
    // next run comes at once.
    void listClashedFolderAgain(const QString &file)
    {
        if (clashingEntryLeaves(file))
            listAgainInNextRun(file);
        else
            _journal->schedulePathForRemoteDiscovery(file);
    }
    // Asks for another run that lists the folders above `file` again: they
    // keep the ETags listed in this run, which would hide what the server
    // holds at `file` now.
    void listAgainInNextRun(const QString &file)
    {
        _journal->schedulePathForRemoteDiscovery(file);
        _anotherSyncNeeded = true;
    }
    QHash<QString, qint64> _folderQuota;
    qint64 _chunkSize = 10 * 1000 * 1000;
    QMap<QString, QString> _renamedDirectories;
    // Local entries this run removes or moves away from their name.
    QSet<QString> _leavingLocally;

    // Downloads put their files in place without syncing the directory for
    // each one; the directories are synced once a second while files keep
    // arriving, before the journal makes records durable, and at the end of
    // the run: one fsync per directory instead of one per file.
    void deferDirectorySync(const QString &fileName);
    void syncDeferredDirectories();

    // Journal writes of many small downloads are committed together rather
    // than one transaction per step of each file.
    //
    // `afterJournalCommit` runs `then` once everything written to the
    // journal so far is committed: a download names its temporary file in
    // the journal and creates the file only then, so that a killed run
    // never leaves a file nothing knows about. The downloads that one
    // scheduling pass starts share one commit.
    //
    // `commitJournalSoon` is for a finished download's record: it is
    // committed with the next such commit, after a short delay or at the
    // end of the run, whichever comes first. A run killed before that finds
    // the file on disk and on the server with no record; discovery takes
    // equal files for synced (same size and time, or the conflict job's
    // content comparison), so nothing is lost or copied.
    void afterJournalCommit(QObject *context, std::function<void()> then);
    void commitJournalSoon();
    // The commit a download waits for also names the temporary files of
    // the next downloads of `composite` (plain files, new or changed, with
    // no partial file on record): those start without a commit of their
    // own. A name on record whose file was never created is harmless; the
    // next run takes it for an empty partial file or removes the record.
    void reserveUpcomingDownloads(PropagatorCompositeJob *composite);
    // Hands over the temporary name reserved for `file` with `etag`, and
    // whether its record is committed yet; false when there is none.
    bool takeReservedDownload(const QString &file, const QByteArray &etag, QString *tmpFile, bool *committed);
    // Commits the journal and resumes the downloads waiting for it.
    void commitJournal(const QString &context);

signals:
    void newItem(const VYC::SyncFileItemPtr &);
    void itemCompleted(const VYC::SyncFileItemPtr &item, VYC::ErrorCategory category);
    void progress(const VYC::SyncFileItem &, qint64 bytes);
    void finished(bool success);
    void seenLockedFile(const QString &fileName);
    void touchedFile(const QString &fileName);
    void insufficientLocalStorage();
    void insufficientRemoteStorage();

private slots:
    void abortTimeout();
    void emitFinished(VYC::SyncFileItem::Status status);
    void scheduleNextJobImpl();

private:
    using DirectoryStack = QVector<QPair<QString, PropagateDirectory *>>;

    // Removals below a folder that this run moves, by their place before.
    SyncFileItemVector _removalsBelowMovedFolders;
    void noteRemovalsBelowMovedFolders(const SyncFileItemVector &items);

    static constexpr qint64 directorySyncIntervalMsec = 1000;
    QSet<QString> _directoriesToSync;
    QElapsedTimer _oldestUnsyncedPlacement;
    QVector<QPair<QPointer<QObject>, std::function<void()>>> _waitingForJournalCommit;
    bool _journalCommitPosted = false;
    struct ReservedDownload
    {
        QString tmpFile;
        QByteArray etag;
        bool committed = false;
    };
    // Temporary names on record for downloads not yet started.
    QHash<QString, ReservedDownload> _reservedDownloads;
    void dropReservedDownloads();
    QTimer _journalCommitTimer;
    // Whether the limits of parallel jobs leave room for one more.
    bool hasFreeJobSlot() const;
    PropagateItemJob *createDownloadJob(const SyncFileItemPtr &item, bool deleteExistingFolder);
    PropagateItemJob *createUploadJob(const SyncFileItemPtr &item, bool deleteExisting);
    void startDirectoryPropagation(const SyncFileItemPtr &item, DirectoryStack &directories,
        QVector<PropagatorJob *> &directoriesToRemove, QString &removedDirectory, const SyncFileItemVector &items);
    void startFilePropagation(const SyncFileItemPtr &item, DirectoryStack &directories,
        QVector<PropagatorJob *> &directoriesToRemove, QString &removedDirectory, QString &maybeConflictDirectory);

    bool _finishedReported = false;
    AccountPtr _account;
    QScopedPointer<PropagateRootDirectory> _rootJob;
    SyncOptions _syncOptions;
    bool _jobScheduled = false;
    const QString _localDir;
    const LocalTree _localTree;
    const QString _remoteFolder;
    std::deque<SyncFileItemPtr> _delayedTasks;
    bool _scheduleDelayedTasks = false;
    QSet<QString> &_bulkUploadBlackList;
    ExcludedFiles *_excludedFiles = nullptr;

    friend class PropagateRootDirectory;
};

// Finishes uploads that the server was still processing when an earlier
// run ended, one stored poll record at a time. Created by the sync engine
// before a run; deletes itself when done.
class SYNC_EXPORT CleanupPollsJob : public QObject
{
    Q_OBJECT
public:
    CleanupPollsJob(AccountPtr account, SyncJournalDb *journal, const QString &localPath,
        const QSharedPointer<Vfs> &vfs, QObject *parent = nullptr);
    ~CleanupPollsJob() override;

    void start();

signals:
    void finished();
    void aborted(const QString &error, VYC::ErrorCategory errorCategory);

private slots:
    void slotPollFinished();

private:
    QVector<SyncJournalDb::PollInfo> _pollInfos;
    AccountPtr _account;
    SyncJournalDb *_journal;
    QString _localPath;
    QSharedPointer<Vfs> _vfs;
};

} // namespace VYC

Q_DECLARE_METATYPE(VYC::PropagatorJob::AbortType)
