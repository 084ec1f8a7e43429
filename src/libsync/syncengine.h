#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QMultiMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <chrono>
#include <functional>
#include <set>

#include "syncexport.h"

#include "account.h"
#include "localtree.h"
#include "progressdispatcher.h"
#include "syncfileitem.h"
#include "syncoptions.h"
#include "utility.h"

class ExcludedFiles;

namespace VYC {

class DiscoveryPhase;
class FernwoldPropagator;
class SyncFileStatusTracker;
class SyncJournalDb;
class Vfs;

namespace LocalDiscoveryEnums {
    // How the next run reads the local tree.
    enum class LocalDiscoveryStyle {
        FilesystemOnly = 0, // list the whole local tree
        DatabaseAndFilesystem = 1, // trust the journal, list only the given paths
    };
}
using LocalDiscoveryEnums::LocalDiscoveryStyle;

// Runs the synchronisation of one folder: start checks, discovery, reconcile
// and propagation, plus the upkeep between runs (error blacklist, stale rows,
// conflict records, scheduled follow-up syncs). One engine per folder, owned
// by the folder layer or the console program; lives on that object's thread.
// Only one run is active in the whole process at a time.
class SYNC_EXPORT SyncEngine : public QObject
{
    Q_OBJECT
public:
    // Restricts the next run to one file.
    struct SingleItemDiscoveryOptions
    {
        QString discoveryPath; // directory to list, "/" for the root
        QString filePath; // the one file, relative to the folder
        SyncFileItemPtr discoveryDirItem;

        bool isValid() const
        {
            return !filePath.isEmpty() && !discoveryPath.isEmpty()
                && ((discoveryDirItem && !discoveryDirItem->_file.isEmpty()) || discoveryPath == QStringLiteral("/"));
        }
    };

    enum AnotherSyncNeeded {
        NoFollowUp = 0,
        FollowUpNow = 1, // another run right after this one
        FollowUpLater = 2, // the run could not start; retry later
    };

    SyncEngine(AccountPtr account, const QString &localPath, const SyncOptions &syncOptions,
        const QString &remotePath, SyncJournalDb *journal);
    ~SyncEngine() override;

    AccountPtr account() const { return _account; }
    SyncJournalDb *journal() const { return _journal; }
    QString localPath() const { return _localPath; }
    // Between runs: the folder's path resolved again (a link to it was
    // replaced by the folder itself, or the other way round). The exclude
    // set starts empty for the new path.
    void setLocalPath(const QString &localPath);
    // The folder the next runs work in, held open: the caller has checked
    // that it is the folder it means. Every listing, read, write and
    // removal of a run goes through it, never through the path looked up
    // again; a run whose path no longer leads to it ends (localRootChanged).
    // Without one (or after setLocalPath), a run takes the folder its path
    // leads to as it starts.
    void setLocalRoot(const LocalTree::RootPtr &root) { _localRoot = root; }
    // The folder the current or last run works in, as a tree.
    LocalTree localTree() const { return LocalTree(_localPath, _runRoot); }
    SyncOptions syncOptions() const { return _syncOptions; }
    ExcludedFiles &excludedFiles() { return *_excludedFiles; }
    QSharedPointer<FernwoldPropagator> getPropagator() { return _propagator; }
    bool ignoreHiddenFiles() const { return _ignoreHiddenFiles; }
    bool isSyncRunning() const { return _syncRunning; }
    AnotherSyncNeeded isAnotherSyncNeeded() const { return _anotherSyncNeeded; }
    LocalDiscoveryStyle lastLocalDiscoveryStyle() const { return _lastLocalDiscoveryStyle; }
    // The last run ended because the synced folder is gone from the server.
    bool remoteFolderMissing() const { return _remoteFolderMissing; }
    // The last run ended before it had acted on all it found: it was
    // aborted, or it left what it found for the next run (the user kept the
    // files that were all to be removed, or the removals found here waited
    // for a folder that did not stand still). Such a run reports no error
    // of its own; what it did not get to is still to be synced.
    bool lastRunCutShort() const { return _runCutShort; }
    SyncFileStatusTracker &syncFileStatusTracker() { return *_syncFileStatusTracker; }
    SingleItemDiscoveryOptions singleItemDiscoveryOptions() const { return _singleItemDiscoveryOptions; }

    // Whether the path is read from disk in this run.
    bool shouldDiscoverLocally(const QString &path) const;

    // Whether the propagator wrote this path during the last 3 s, so the
    // folder watcher can ignore the client's own writes.
    bool wasFileTouched(const QString &fn) const;
    // How long after a write the path counts as touched.
    static constexpr std::chrono::milliseconds touchedFileAgeLimit{ 3000 };

    // Called by the folder layer when the user changes the virtual-file mode.
    static void switchToVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs);
    static void wipeVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs);

    // The wall clock, in whole seconds since 1970, by which a run dates
    // what it reads and writes of the files (see SyncJournalFileRecord);
    // tests set one of their own. Null: the system clock.
    void setSecondsClock(std::function<qint64()> clock) { _secondsClock = std::move(clock); }

    static bool s_anySyncRunning;
    // Files changed more recently are not uploaded in the current run.
    static std::chrono::milliseconds minimumFileAgeForUpload;
    // How long until a file last changed at modtime (seconds since 1970)
    // is old enough to go up; 0 when it is already (or dated more than 10 s
    // ahead, which waiting would not mend).
    static qint64 msecsUntilOldEnoughForUpload(qint64 modtime);
    // The wall clock (milliseconds since 1970) that the age of a file is
    // measured with; tests set one of their own. Null: the system clock.
    static void setUploadAgeClockForTesting(std::function<qint64()> clock);
    static qint64 uploadAgeClockMsecs();

    // Local files (absolute paths) that the last run left here because they
    // were too young to go up: each is a reason for a run once it is old
    // enough, not for one at once.
    const QSet<QString> &filesTooYoungToUpload() const { return _filesTooYoungToUpload; }

public slots:
    void setSingleItemDiscoveryOptions(const VYC::SyncEngine::SingleItemDiscoveryOptions &singleItemDiscoveryOptions);
    void startSync();
    void abort();
    void setNetworkLimits(int upload, int download);
    void setSyncOptions(const VYC::SyncOptions &options) { _syncOptions = options; }
    void setIgnoreHiddenFiles(bool ignore) { _ignoreHiddenFiles = ignore; }
    void setLocalDiscoveryOptions(VYC::LocalDiscoveryStyle style, std::set<QString> paths = {});
    void addAcceptedInvalidFileName(const QString &filePath) { _acceptedInvalidFileNames.append(filePath); }

signals:
    void rootEtag(const QByteArray &etag, const QDateTime &time);
    // Receivers may still change the items.
    void aboutToPropagate(VYC::SyncFileItemVector &items);
    void itemCompleted(const VYC::SyncFileItemPtr &item, VYC::ErrorCategory category);
    void transmissionProgress(const VYC::ProgressInfo &progress);
    void itemDiscovered(const VYC::SyncFileItemPtr &item);
    void syncError(const QString &message, VYC::ErrorCategory category);
    // The server answered a listing that it is in maintenance.
    void serverInMaintenance();
    void addErrorToGui(VYC::SyncFileItem::Status status, const QString &errorMessage, const QString &subject,
        VYC::ErrorCategory category);
    void finished(bool success);
    // The folder's path no longer leads to the folder the run worked in:
    // the run stopped before anything it found missing was acted on. Comes
    // before finished.
    void localRootChanged();
    void started();
    // startSync did not start a run because another engine runs one; no
    // finished() comes for it.
    void startRefused();
    // The receiver calls f exactly once: true cancels the run, false goes on.
    void aboutToRemoveAllFiles(VYC::SyncFileItem::Direction direction, std::function<void(bool)> f);
    // The run found items removed here that it would remove on the server.
    // A folder on its way out (moved to another disk, emptied piece by
    // piece before its root goes) looks the same for a while: the receiver
    // calls proceed exactly once, true once the folder stood still and is
    // still the one the run works in, false to end the run with nothing
    // sent. Without a receiver the run goes on at once.
    void aboutToSendLocalRemovals(int count, std::function<void(bool)> proceed);
    void newBigFolder(const QString &folder, bool isExternal);
    void seenLockedFile(const QString &fileName);

private slots:
    void slotFolderDiscovered(bool local, const QString &folder);
    void slotRootEtagReceived(const QByteArray &etag, const QDateTime &time);
    void slotItemDiscovered(const VYC::SyncFileItemPtr &item);
    void slotNewItem(const VYC::SyncFileItemPtr &item);
    void slotItemCompleted(const VYC::SyncFileItemPtr &item, VYC::ErrorCategory category);
    void slotDiscoveryFinished();
    void slotPropagationFinished(bool success);
    void slotProgress(const VYC::SyncFileItem &item, qint64 current);
    void slotCleanPollsJobAborted(const QString &error, VYC::ErrorCategory category);
    void slotAddTouchedFile(const QString &fn);
    void slotClearTouchedFiles();
    void slotSummaryError(const QString &message, VYC::ErrorCategory category = VYC::ErrorCategory::GenericError);
    void slotInsufficientLocalStorage();
    void slotInsufficientRemoteStorage();
    void slotScheduleFilesDelayedSync();
    void slotUnscheduleFilesDelayedSync();
    void slotCleanupScheduledSyncTimers();

private:
    class ScheduledSyncTimer : public QTimer
    {
    public:
        QSet<QString> files;
    };

    struct ScheduledSyncBucket
    {
        qint64 delaySecs = 0;
        QVector<QString> files;
    };

    // After discovery's records were committed (slotDiscoveryFinished).
    void discoveryCommitted();
    // Asks aboutToSendLocalRemovals where the run has any, then propagates.
    void propagateOnceRemovalsMayGo();
    void finishDiscoveryAndPropagate();
    // The file status tracker took every item: the run propagates.
    void slotStatusTrackerPrepared();
    void startPropagation();
    void finalize(bool success);
    // On a worker: nothing else may touch the items meanwhile.
    static void sortSyncItems(SyncFileItemVector &items);
    bool handleMetadataOnlyChange(const SyncFileItemPtr &item);

    bool checkErrorBlacklisting(SyncFileItem &item);
    void deleteStaleDownloadInfos(const SyncFileItemVector &syncItems);
    void deleteStaleUploadInfos(const SyncFileItemVector &syncItems);
    void deleteStaleErrorBlacklistEntries(const SyncFileItemVector &syncItems);
    void conflictRecordMaintenance();
    void caseClashConflictRecordMaintenance();
    void processCaseClashConflictsBeforeDiscovery();
    void restoreOldFiles(SyncFileItemVector &syncItems);

    QHash<qint64, ScheduledSyncBucket> groupNeededScheduledSyncRuns(qint64 bucketSecs) const;
    // Whether the folder's path still leads to the run's folder; when not,
    // the run ends (localRootChanged, finished false).
    bool confirmLocalRoot();
    QSharedPointer<ScheduledSyncTimer> nearbyScheduledSyncTimer(qint64 delaySecs, qint64 thresholdSecs) const;

    SyncFileItemVector _syncItems;
    // Items arrive unsorted; the list is sorted once discovery has ended.
    bool _syncItemsSorted = true;
    AccountPtr _account;
    bool _anythingToPropagate = false;
    bool _syncRunning = false;
    QString _localPath;
    LocalTree::RootPtr _localRoot; // as the caller gave it
    LocalTree::RootPtr _runRoot; // the one the run works in
    QString _remotePath;
    QByteArray _rootEtag;
    SyncJournalDb *_journal;
    QPointer<DiscoveryPhase> _discoveryPhase;
    QSharedPointer<FernwoldPropagator> _propagator;
    QSet<QString> _bulkUploadBlackList;
    QSet<QString> _conflictFilesSeen;
    // Conflict copies found gone when the run started: the run's discovery
    // takes their files as settled, and only their records go at its end.
    QSet<QByteArray> _conflictCopiesGoneAtStart;
    ProgressInfo *_progressInfo;
    ExcludedFiles *_excludedFiles;
    SyncFileStatusTracker *_syncFileStatusTracker;
    Utility::StopWatch _runStopWatch;
    bool _hasKeptFiles = false;
    bool _hasRemovals = false;
    bool _ignoreHiddenFiles = false;
    int _uploadLimit = 0;
    int _downloadLimit = 0;
    SyncOptions _syncOptions;
    AnotherSyncNeeded _anotherSyncNeeded = NoFollowUp;
    bool _remoteFolderMissing = false;
    bool _runCutShort = false;
    // The propagator of the current run has reported its end.
    bool _propagationFinished = false;
    QMultiMap<QElapsedTimer, QString> _touchedFiles;
    QSet<QString> _filesTooYoungToUpload;
    QElapsedTimer _folderProgressThrottle;
    QTimer _touchedFilesClearTimer;
    QSet<QString> _reportedSummaryErrors;
    // Paths (lower case) that the server removed or moved away and that
    // went here in this run.
    QSet<QString> _namesLeftHere;
    LocalDiscoveryStyle _lastLocalDiscoveryStyle = LocalDiscoveryStyle::FilesystemOnly;
    LocalDiscoveryStyle _localDiscoveryStyle = LocalDiscoveryStyle::FilesystemOnly;
    std::set<QString> _localDiscoveryPaths;
    QStringList _acceptedInvalidFileNames;
    QHash<QString, QSharedPointer<ScheduledSyncTimer>> _scheduledSyncTimerOfFile;
    QVector<QSharedPointer<ScheduledSyncTimer>> _scheduledSyncTimers;
    SingleItemDiscoveryOptions _singleItemDiscoveryOptions;

    bool _pollsJustCleanedUp = false;

    // Numbers the runs, so that an answer to the remove-all question that
    // arrives after its run ended (aborted, or a new run begun) is ignored.
    quint64 _runId = 0;
    quint64 _runAwaitingRemoveAllAnswer = 0;
    quint64 _runAwaitingRemovalsAnswer = 0;
    quint64 _runAwaitingStatusTracker = 0;

    std::function<qint64()> _secondsClock;
};

} // namespace VYC
