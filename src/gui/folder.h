#pragma once

#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QScopedPointer>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>

#include "accountstate.h"
#include "folderdefinition.h"
#include "folderidentity.h"
#include "folderwatcher.h"
#include "localtree.h"
#include "progressdispatcher.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "syncresult.h"
#include "vfs.h"

class QSettings;

namespace VYC {

class LocalDiscoveryTracker;
class RequestEtagJob;
class SyncEngine;
class SyncRunFileLog;

// One synchronised folder at run time: owns its journal, sync engine,
// local-discovery tracker, virtual-file instance and sync-run log, runs one
// sync at a time when the folder manager starts it and reports the outcome
// through its SyncResult and signals. Owned by FolderMan; GUI thread only.
class Folder : public QObject
{
    Q_OBJECT

public:
    enum class ChangeReason {
        Other = 0,
        UnLock = 1,
    };
    Q_ENUM(ChangeReason)

    using Map = QMap<QString, Folder *>;
    using MapIterator = QMapIterator<QString, Folder *>;

    // The vfs instance's mode equals the definition's; the folder owns it.
    Folder(const FolderDefinition &definition, AccountState *accountState, std::unique_ptr<Vfs> vfs,
        QObject *parent = nullptr);
    ~Folder() override;

    AccountState *accountState() const { return _accountState.data(); }

    QString alias() const;
    // The canonical local path, always ending with '/'.
    QString path() const;
    // path() without the trailing '/'; a drive root keeps the form "X:".
    QString cleanPath() const;
    // The local path for people: home directory prefix cut, native separators.
    QString shortGuiLocalPath() const;
    // The whole server path without its leading '/', or the application name
    // for a folder synced with the server's root.
    QString shortGuiRemotePathOrAppName() const;
    QString remotePath() const;
    QString remotePathTrailingSlash() const;
    QUrl remoteUrl() const;

    QUuid navigationPaneClsid() const { return _definition.navigationPaneClsid; }
    void setNavigationPaneClsid(const QUuid &clsid) { _definition.navigationPaneClsid = clsid; }

    bool syncPaused() const;
    // Not paused and the account connected: the scheduler queues only these.
    bool canSync() const;
    // A run (or a hydration) is in progress.
    virtual bool isBusy() const;
    SyncResult syncResult() const { return _syncResult; }

    // The scheduler queued the folder: a fresh result, NotYetStarted.
    void prepareToSync();
    // No run goes on and the folder waits only for files saved a moment
    // ago to become old enough to go up: nothing is being transferred.
    bool waitsForFilesToAge() const;

    SyncJournalDb *journalDb() { return &_journal; }
    SyncEngine &syncEngine() { return *_engine; }
    Vfs &vfs() { return *_vfs; }
    // The pending ETag request, or null.
    RequestEtagJob *etagJob() const;

    qint64 msecSinceLastSync() const { return _timeSinceLastSyncDone.elapsed(); }
    qint64 msecLastSyncDuration() const { return _lastSyncDuration.count(); }
    int consecutiveFailingSyncs() const { return _consecutiveFailingSyncs; }
    int consecutiveFollowUpSyncs() const { return _consecutiveFollowUpSyncs; }
    // A change asked for a run that the folder has not handed to the
    // scheduler yet.
    bool isScheduledSoon() const { return _scheduleSelfTimer.isActive(); }
    // When the earliest item held back by an earlier failure is tried
    // again (seconds since the epoch), as the last run left the journal;
    // 0 when none waits. No change of the files starts that run.
    qint64 nextRetryTime() const { return _nextRetryTime; }
    // Runs in a row that asked for another and got it at once; after more,
    // the folder manager's time check starts the follow-up with a delay.
    static constexpr int followUpsAtOnce = 3;

    bool ignoreHiddenFiles() const { return _definition.ignoreHiddenFiles; }
    // Taken by the engine at the next run.
    void setIgnoreHiddenFiles(bool ignore) { _definition.ignoreHiddenFiles = ignore; }
    bool isFileExcludedRelative(const QString &relativePath) const;

    // Errors of the current run are not reported (cleared by the next start).
    void setSilenceErrorsUntilNextSync(bool silence) { _silenceErrorsUntilNextSync = silence; }
    void acceptInvalidFileName(const QString &filePath);
    int downloadInfoCount();
    int errorBlackListEntryCount();

    // Settings: this folder's subgroup in exactly one of the three groups.
    // The settings of the process hold the change at once; the file is
    // written on the settings writer's thread.
    void saveToSettings() const;
    void removeFromSettings() const;
    // The first folder configured for its local path stays in "Folders".
    void setSaveBackwardsCompatible(bool save) { _saveBackwardsCompatible = save; }
    // Once loaded from, or switched into, "FoldersWithPlaceholders", the
    // folder stays there.
    void setSaveInFoldersWithPlaceholders() { _saveInFoldersWithPlaceholders = true; }

    // Creates the folder watcher once the local directory exists; the
    // folder manager calls it when it adds the folder and before each run.
    void registerFolderWatcher();
    FolderWatcher *folderWatcher() const { return _folderWatcher.data(); }

    // Virtual files as far as this folder's run and settings need them.
    bool virtualFilesEnabled() const;
    bool supportsSelectiveSync() const;
    bool isVfsOnOffSwitchPending() const { return _vfsOnOffPending; }
    void setVfsOnOffSwitchPending(bool pending) { _vfsOnOffPending = pending; }
    // After the folder manager's set-up: writes the settings once when the
    // folder converted its files to virtual files meanwhile.
    void processSwitchedToVirtualFiles();
    void setRootPinState(PinState state);
    // Switches virtual files on (the best available plug-in) or off. A
    // plug-in that cannot be created leaves the folder on its mode.
    void setVirtualFilesEnabled(bool enabled);
    // Turns the synced files into placeholders.
    void switchToVirtualFiles();

    // Bandwidth limits from the settings, applied to the engine now.
    void setDirtyNetworkLimits();

    // Summary notices after a run.
    void showSyncResultPopup();
    void noteFailureForNotice(const SyncFileItem &item);

    // Before the folder manager deletes a removed folder: the folder stops
    // reacting to anything (watcher, timers, account, virtual files, socket
    // registration), then its journal files and the virtual-file
    // registration go; the local files stay. A run still going on ends
    // without touching what was wiped.
    virtual void wipeForRemoval();
    // wipeForRemoval has begun: the folder is on its way out and does
    // nothing but let its run end.
    bool isBeingRemoved() const { return _beingRemoved; }

    // The interval after which a run reads the whole local tree again;
    // negative: never because of time. Read once per process.
    static std::chrono::milliseconds fullLocalDiscoveryInterval();

    // The sync folder was moved, removed or replaced while the program ran:
    // its directory is gone from the configured path, another one (or a
    // link to one) stands there, or the journal it had is gone or another
    // file. The folder does not sync (canSync() is false) and says why
    // until the path leads to a folder with a journal again and no change
    // came in it for a while (a folder moved back from another disk, or
    // restored from a backup, arrives file by file); or until the user
    // resumes the folder, which lets a run start anew there. The first run
    // after that removes nothing and uploads nothing on the strength of
    // the journal's records alone (see prepareFreshComparison).
    bool isLocalRootLost() const { return _localRootLost; }
    enum class LostCause {
        FolderGone,
        FolderReplaced,
        JournalGone,
        // The journal file found is also another's; it is not opened.
        JournalOfAnotherFolder,
        JournalHardLinked,
    };
    Q_ENUM(LostCause)
    LostCause localRootLostCause() const { return _lostCause; }
    // "Sync now" on a lost folder: nothing runs, and the user is told why.
    void explainWhyNotSyncing();
    // The folder held open for a change made outside a run (a locked
    // file's read-only bit): null when it is lost, or its path no longer
    // leads to the very folder taken.
    LocalTree::RootPtr openLocalRoot() const;
    // How often a lost sync folder is looked for, and how long it must be
    // quiet once back; for tests.
    static void setLocalRootCheckIntervalForTesting(std::chrono::milliseconds interval);
    static std::chrono::milliseconds localRootCheckInterval();
    // How long no entry of the tree may have been removed before a run
    // sends what was removed here to the server, and how long at most the
    // removals wait for that; for tests.
    static void setRemovalQuietIntervalForTesting(std::chrono::milliseconds quiet);
    static std::chrono::milliseconds removalQuietInterval();
    static std::chrono::milliseconds removalHoldLimit();
    // A careful comparison (see prepareFreshComparison) is due or under
    // way: kept in the settings until a run went through the whole tree.
    bool comparesAfresh() const { return _freshComparisonUnfinished; }
    // Whether each folder's path still leads to it, or a lost one is back;
    // the folder manager's timer calls it for every folder alive.
    static void checkEveryLocalRoot();

signals:
    void syncStateChange();
    void syncStarted();
    void syncFinished(const VYC::SyncResult &result);
    // The run startSync began did not start (another sync runs): no
    // syncFinished follows for it.
    void syncStartRefused();
    void progressInfo(const VYC::ProgressInfo &progress);
    void newBigFolderDiscovered(const QString &folder);
    void syncPausedChanged(VYC::Folder *folder, bool paused);
    void canSyncChanged();
    void watchedFileChangedExternally(const QString &path);
    // The folder asks to be synchronised: the folder manager connects these
    // to its scheduler for every folder it holds.
    void scheduleRequested(VYC::Folder *folder);
    void immediateSyncRequested(VYC::Folder *folder);

public slots:
    // pathList is not used; the folder manager starts every run this way.
    void startSync(const QStringList &pathList = QStringList());
    void slotTerminateSync();
    void setSyncPaused(bool paused);
    // Removes stale download records and their temporary files.
    int slotDiscardDownloadProgress();
    int slotWipeErrorBlacklist();

    // Adds a path (relative to the folder) to the next partial discovery.
    void schedulePathForLocalDiscovery(const QString &relativePath);
    // The next run reads the whole local tree.
    void slotNextSyncFullLocalDiscovery();

    // Asks the server for the folder's ETag; a changed one schedules a run.
    void slotRunEtagJob();
    // The server announced a change of the account's files, without paths:
    // the folder runs when its ETag changed, once however many notices come
    // while it runs or while its ETag is asked for.
    void slotRemoteChangeAnnounced();
    void etagRetrieved(const QByteArray &etag, const QDateTime &time);
    void etagRetrievedFromSyncEngine(const QByteArray &etag, const QDateTime &time);

    // Takes the end-to-end encrypted directories out of synchronisation.
    void removeLocalE2eFiles();
    // The user resolved a case clash: its record and local copy go.
    void acceptCaseClashConflictFileName(const QString &relativePath);

    // Starts the 2000 ms timer after which the folder schedules itself,
    // unless it is running already.
    void scheduleThisFolderSoon();

    // The next run downloads this placeholder (relative path).
    void implicitlyHydrateFile(const QString &relativePath);

    // A watched local path changed (absolute, in the form of path()).
    void slotWatchedPathChanged(const QString &path, VYC::Folder::ChangeReason reason);
    // The watcher's reports: handled as slotWatchedPathChanged does, but a
    // slice at a time between which the event loop runs, the root first.
    void queueWatchedPath(const QString &path);
    void slotWatcherUnreliable(const QString &message);
    void slotCapabilitiesChanged();
    // Office lock files of these documents were deleted: their server
    // locks of this user are released.
    void slotFilesLockReleased(const QSet<QString> &files);

private slots:
    void slotSyncStarted();
    void slotSyncFinished(bool success);
    void slotSyncStartRefused();
    void slotEmitFinishedDelayed();
    void slotLogPropagationStart();
    void slotItemCompleted(const VYC::SyncFileItemPtr &item, VYC::ErrorCategory category);
    void slotSyncError(const QString &message, VYC::ErrorCategory category = VYC::ErrorCategory::NoError);
    void slotAddErrorToGui(VYC::SyncFileItem::Status status, const QString &errorMessage, const QString &subject,
        VYC::ErrorCategory category);
    void slotTransmissionProgress(const VYC::ProgressInfo &progress);
    void slotFolderConflicts(const QString &folder, const QStringList &conflictPaths);
    void slotScheduleThisFolder();
    void slotRecheckTouchedChanges();
    void slotCheckYoungFiles();
    void slotAboutToRemoveAllFiles(VYC::SyncFileItem::Direction direction, std::function<void(bool)> callback);
    void slotNewBigFolderDiscovered(const QString &folder, bool isExternal);
    void slotHydrationStarts();
    void slotHydrationDone();
    void slotCheckLocalRoot();
    // The run found items removed here: they reach the server only once
    // the folder stood still and is still the one the run works in.
    void slotLocalRemovalsFound(int count, std::function<void(bool)> proceed);
    void slotCheckHeldRemovals();

private:
    void checkLocalPath();
    void removeFromSettings(QSettings &settings) const;
    // Whether the settings hold this folder's definition in `group` exactly
    // as a save would write it, and in no other group.
    bool isSavedIn(QSettings &settings, const QString &group) const;
    // The folder identity's place changed: every part that works on the
    // folder's files takes the new one.
    void moveToCanonicalPath(const QString &canonical);
    // The first run after the folder was lost, found again or given
    // another journal: the user's kept choices go into the journal and
    // every server folder is listed again; the runs compare afresh until
    // one went through (what is missing here comes down again instead of
    // being removed on the server, and what differs is compared by content
    // instead of uploaded over the server's). False when the journal cannot
    // be used.
    bool prepareFreshComparison();
    // Sets or ends the careful comparison, and keeps that in the settings.
    void setComparesAfresh(bool afresh);
    // The run's held removals are answered (and forgotten).
    void releaseHeldRemovals(bool go);
    // Keeps a copy of a selective-sync list the journal stored.
    void keepSelectiveSyncList(int type, const QStringList &list);
    // Before a run: the lists the settings have no copy of yet.
    void keepSelectiveSyncListsOnce();
    void setLocalRootLost();
    LostCause lostCauseNow() const;
    static LostCause lostCauseNow(FolderIdentity::Found found);
    void leaveLocalRootLost();
    void showLocalRootLost();
    QStringList localRootLostMessage() const;
    void warnOnNewExcludedItem(const SyncJournalFileRecord &record, const QString &relativePath);
    SyncOptions initializeSyncOptions() const;
    void startVfs();
    // Once per journal: makes sure every virtual file is a placeholder.
    void correctPlaceholderFiles();
    // In mode Off, before the first run: placeholders left by another mode go.
    void wipeLeftoverVirtualFiles();
    void setSyncState(SyncResult::Status state);
    void removeJournalFiles();
    // The first step of wipeForRemoval: every source of work is cut off.
    void stopReacting();

    AccountStatePtr _accountState;
    FolderDefinition _definition;
    SyncResult _syncResult;
    QScopedPointer<SyncEngine> _engine;
    QPointer<RequestEtagJob> _requestEtagJob;
    QByteArray _lastEtag;
    QElapsedTimer _timeSinceLastSyncDone;
    QElapsedTimer _timeSinceLastSyncStart;
    QElapsedTimer _timeSinceLastFullLocalDiscovery;
    std::chrono::milliseconds _lastSyncDuration{ 0 };
    qint64 _syncStartedAt = 0; // seconds since the epoch
    qint64 _nextRetryTime = 0;
    int _consecutiveFailingSyncs = 0;
    int _consecutiveFollowUpSyncs = 0;
    // The folder's place and journal, with the identity of each.
    FolderIdentity _identity;
    SyncJournalDb &_journal;
    QScopedPointer<SyncRunFileLog> _fileLog;
    QTimer _scheduleSelfTimer;
    // Changes reported while the engine's own write to the path was fresh:
    // looked at again once that time is over, so that an edit made right
    // after a download is not taken for the download.
    QSet<QString> _touchedChanges;
    QTimer _touchedRecheckTimer;
    // The watcher's reports not handled yet: a tree put back or deleted
    // reports every path in it, and the GUI thread must answer meanwhile.
    QStringList _queuedWatchedPaths;
    QSet<QString> _queuedWatchedPathSet;
    bool _queuedWatchedRoot = false;
    bool _queuedWatchedPathsScheduled = false;
    void handleQueuedWatchedPaths();
    void dropQueuedWatchedPaths();
    // Files changed too recently to go up (absolute paths): each brings a
    // run once it is old enough, not one per save.
    QSet<QString> _youngFiles;
    QTimer _youngFilesTimer;
    void addYoungFile(const QString &path, qint64 wait);
    // A notice of a remote change came while a run or an ETag request went
    // on: the folder's ETag is asked for once that is over.
    bool _remoteChangeAnnounced = false;
    void checkAnnouncedChange();
    void lookAtAnnouncedChange();
    bool _saveBackwardsCompatible = false;
    bool _saveInFoldersWithPlaceholders = false;
    bool _vfsOnOffPending = false;
    bool _hasSwitchedToVfs = false;
    bool _leftoverVirtualFilesChecked = false;
    bool _silenceErrorsUntilNextSync = false;
    // Between the end of a run and the signal that tells it.
    bool _finishPending = false;
    // wipeForRemoval ran: the journal's files are gone for good, the
    // virtual-file instance is released, and nothing reaches either again.
    bool _beingRemoved = false;
    // The notice of files a run could not sync would come again at every
    // retry of the same files: a file is told once, until it syncs or is
    // dropped, however often it fails or is skipped until its retry in
    // between; the activity list has a row for every failure.
    QStringList _runFailures;
    QSet<QString> _announcedFailures;
    QScopedPointer<LocalDiscoveryTracker> _localDiscoveryTracker;
    QPointer<FolderWatcher> _folderWatcher;
    QMetaObject::Connection _officeFileLockReleaseUnlockSuccess;
    QMetaObject::Connection _officeFileLockReleaseUnlockFailure;
    QSharedPointer<Vfs> _vfs;
    bool _localRootLost = false;
    LostCause _lostCause = LostCause::FolderGone;
    // The next run takes the user's kept choices into the journal and
    // lists every server folder again.
    bool _freshComparisonPending = false;
    // Runs compare the folder with the server afresh (SyncOptions) until
    // one of them went through the whole tree: the records the journal
    // has may describe another state of the folder.
    bool _freshComparisonUnfinished = false;
    // The folders' etags are to be reset before the next run starts.
    bool _etagResetDue = false;
    bool _runComparesAfresh = false;
    // Since the last change reported in a lost folder that is back.
    QElapsedTimer _localRootQuiet;
    // The answer the running engine waits for before it sends what was
    // removed here; empty when it waits for none.
    std::function<void(bool)> _heldRemovals;
    QElapsedTimer _heldRemovalsSince;
    QTimer _heldRemovalsTimer;
};

} // namespace VYC
