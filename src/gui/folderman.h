#pragma once

#include <QFileSystemWatcher>
#include <functional>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVector>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "account.h"
#include "accountstate.h"
#include "folder.h"
#include "networkjobs.h"
#include "syncresult.h"

class QSettings;

class TestFolderIdentity;

namespace VYC {

class LockWatcher;
class NavigationPaneHelper;
class RequestEtagJob;
class SocketApi;
class SyncEngine;
class Vfs;

// The GUI program's one folder manager. Owns every synchronised Folder of
// every account, keyed by alias and walked in ascending alias order; loads
// them from the settings, answers lookups by alias, local and server path,
// runs their synchronisation one at a time through its scheduling queue and
// follows the accounts (connect, disconnect, removal, remote wipe). Created
// once by the application, reached through instance(); GUI thread only.
class FolderMan : public QObject
{
    Q_OBJECT
public:
    enum PathValidityResult {
        PathOk = 0,
        PathUnusable = 1,
        PathHoldsSyncFolder = 2,
        PathInsideSyncFolder = 3,
        PathAlreadySynced = 4,
    };
    Q_ENUM(PathValidityResult)

    enum ExistingPathPolicy {
        RequireFreshPath = 0,
        AllowExistingPath = 1,
    };
    Q_ENUM(ExistingPathPolicy)

    explicit FolderMan(QObject *parent = nullptr);
    ~FolderMan() override;

    static FolderMan *instance();

    // Set-up from the settings and migration of older layouts.
    int setupFolders();
    int setupFoldersMigration();
    static void backwardMigrationSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys);

    const Folder::Map &map() const { return _folderMap; }
    Folder *folder(const QString &alias) const;
    Folder *folderForPath(const QString &path) const;
    QStringList findFileInLocalFolders(const QString &relPath, const AccountPtr &account) const;

    Folder *addFolder(AccountState *accountState, const FolderDefinition &folderDefinition);
    void removeFolder(Folder *folder);
    void unloadFolder(Folder *folder);
    // Ends every folder's run, closes their journals and deletes them. The
    // given file writes (the settings saved at quit) run beside the
    // journals' closes, each on a thread of its own: a busy disk's syncs of
    // distinct files do not add up.
    int unloadAndDeleteAllFolders(const QVector<std::function<void()>> &writesAlongside = {});

    // False only when the user gave up removing a leftover journal file.
    static bool ensureJournalGone(const QString &journalDbFile);

    static QString escapeAlias(const QString &alias);
    static QString unescapeAlias(const QString &alias);

    bool ignoreHiddenFiles() const;
    void setIgnoreHiddenFiles(bool ignore);
    void setDirtyProxy();
    void setDirtyNetworkLimits();

    void leaveShare(const QString &localFile);

    // The scheduler.
    void scheduleFolder(Folder *folder);
    void scheduleFolderNext(Folder *folder);
    void scheduleFolderForImmediateSync(Folder *folder);
    void scheduleAllFolders();
    QList<Folder *> scheduleQueue() const { return _scheduledFolders; }
    Folder *currentSyncFolder() const { return _currentSyncFolder; }
    void startScheduledSyncSoon();
    // A folder's run, or any other engine's (startSyncOutsideFolders).
    bool isAnySyncRunning() const;
    // Engines that belong to no folder (socket uploads) run in turn with
    // the folders: after such a run the queued folders go first, after a
    // folder's run a waiting engine; folder runs wait while one runs. Its
    // end is its own finished(). At most this many wait at a time.
    static constexpr int maxSyncsOutsideFoldersWaiting = 4;
    // Takes the engine's place in the line; false, and nothing taken, when
    // the line is full.
    bool queueSyncOutsideFolders(SyncEngine *engine);
    // The engine is ready to run (its place taken before, or taken now):
    // it starts in its turn.
    void startSyncOutsideFolders(SyncEngine *engine);
    bool isSyncEnabled() const { return _syncEnabled; }
    // While disabled, folders still enter the queue but none starts.
    void setSyncEnabled(bool enabled);

    // The tray's overall status.
    static void trayOverallStatus(const QList<Folder *> &folders, SyncResult::Status *status, bool *unresolvedConflicts);
    static QString trayTooltipStatusString(SyncResult::Status syncStatus, bool hasUnresolvedConflicts, bool paused);

    // Local paths for new sync folders.
    std::pair<PathValidityResult, QString> checkPathValidityForNewFolder(
        const QString &path, const QUrl &serverUrl = QUrl()) const;
    static QString checkPathValidityRecursive(const QString &path);
    static QString canonicalPath(const QString &path);
    QString findGoodPathForNewSyncFolder(const QString &basePath, const QUrl &serverUrl, ExistingPathPolicy policy);
    bool startFromScratch(const QString &localFolder);
    static QString getBackupName(QString fullPathName);

    // The scheduler's clock and time-based scheduling: the interval of the
    // time-based check, how long ago a folder's last run ended, how long it
    // took, and what becomes of the computed start delay. Tests replace them
    // here to move time on instead of waiting; values take effect for
    // managers created afterwards (the functions at once).
    struct Timing
    {
        std::chrono::milliseconds timeSchedulerInterval{ 5000 };
        // How often the lock watcher asks whether held files were released.
        std::chrono::milliseconds lockCheckInterval{ 20000 };
        std::function<qint64(const Folder *)> msecSinceLastSync;
        std::function<qint64(const Folder *)> msecLastSyncDuration;
        std::function<std::chrono::milliseconds(std::chrono::milliseconds)> startDelay;
        // The wall clock (milliseconds since the epoch) that retry times
        // of held-back items are compared with.
        std::function<qint64()> msecsSinceEpoch;
    };
    static void setTiming(const Timing &timing);
    static Timing timing();

    // Asks the folder for an ETag request unless it is busy, queued,
    // paused, has one pending, or (without a ready files push channel) ran
    // more recently than the remote poll interval.
    void runEtagJobIfPossible(Folder *folder);
    // The ETag request running now, or null; at most one across folders.
    RequestEtagJob *currentEtagJob() const { return _currentEtagJob.data(); }
    // The remote poll interval, read from the settings at construction;
    // tests set a short one here instead.
    void setEtagPollInterval(std::chrono::milliseconds interval);

    LockWatcher *lockWatcher() const { return _lockWatcher; }

    // The shell integration: the socket API that file-manager extensions
    // talk to, and the navigation-pane entries of the folders.
    SocketApi *socketApi() const { return _socketApi.get(); }
    NavigationPaneHelper &navigationPaneHelper() { return *_navigationPaneHelper; }
    // Announces the folder to the socket API when its directory exists and
    // it can sync.
    void registerFolderWithSocketApi(Folder *folder);

signals:
    // A folder's sync state or its place in the queue changed; null: any
    // folder may have changed.
    void folderSyncStateChange(VYC::Folder *folder);
    void scheduleQueueChanged();
    void folderListChanged(const VYC::Folder::Map &map);
    void wipeDone(VYC::AccountState *account, bool success);

public slots:
    void slotAccountStateChanged();
    void slotScheduleAppRestart();
    void slotWipeFolderForAccount(VYC::AccountState *accountState);
    void forceSyncForFolder(VYC::Folder *folder);
    void removeE2eFiles(const VYC::AccountPtr &account) const;
    // The folder's prepared ETag request: started when it is its turn.
    void slotScheduleETagJob(const QString &alias, VYC::RequestEtagJob *job);
    // A run met a file another program holds: retried once released.
    void slotSyncOnceFileUnlocks(const QString &path);

private slots:
    void slotFolderSyncPaused(VYC::Folder *folder, bool paused);
    void slotFolderCanSyncChanged();
    void slotFolderSyncStarted();
    void slotFolderSyncFinished(const VYC::SyncResult &result);
    void slotFolderSyncStartRefused();
    void slotStartScheduledFolderSync();
    void slotAccountRemoved(VYC::AccountState *accountState);
    void slotRemoveFoldersForAccount(VYC::AccountState *accountState);
    void slotForwardFolderSyncStateChange();
    void slotServerVersionChanged(VYC::Account *account);
    void slotScheduleFolderByTime();
    void slotEtagPollTimerTimeout();
    void slotRunOneEtagJob();
    void slotEtagJobDestroyed(QObject *job);
    void slotSetupPushNotifications(const VYC::Folder::Map &map);
    void slotConnectToPushNotifications(VYC::Account *account);
    void slotProcessFilesPushNotification(VYC::Account *account);
    void slotWatchedFileUnlocked(const QString &path);

private:
    friend class TestFolderMan;
    // Loads a stored folder again, as the next start of the program does.
    friend class ::TestFolderIdentity;

    Folder *addFolderInternal(FolderDefinition folderDefinition, AccountState *accountState, std::unique_ptr<Vfs> vfs);
    void setupFoldersHelper(QSettings &settings, AccountStatePtr account, const QStringList &ignoreKeys,
        bool backwardsCompatible, bool foldersWithPlaceholders);
    Folder *setupFolderFromOldConfigFile(const QString &file, AccountState *accountState);
    void connectRemoteWipe(AccountState *accountState);
    qint64 msecSinceLastSync(const Folder *folder) const;
    qint64 msecLastSyncDuration(const Folder *folder) const;
    qint64 msecsSinceEpoch() const;
    // Once no sync runs: starts an engine waiting outside the folders, else
    // arranges the queue's next start.
    void startNextSync();
    bool startWaitingSyncOutsideFolders();
    // A run this manager started: a folder's, or an engine's outside them.
    bool isOwnSyncRunning() const;
    // Takes the folder out of the queue; true when it was queued.
    bool dequeue(Folder *folder);
    // Deletes a folder taken out of the map, after its terminated run has
    // reported its end when it was running.
    void deleteFolderWhenDone(Folder *folder, bool running);
    // A folder of another account at the same local path, inside it or
    // around it; null when there is none.
    const Folder *folderOfAnotherAccountOverlapping(const QString &path, const AccountState *accountState) const;
    void restartApplication();
    bool pushNotificationsFilesReady(Account *account) const;
    // The force-sync interval of the settings. It is read again only after
    // the settings file changed, so the 5000 ms check opens no settings
    // while nothing changes; read every time when the file cannot be watched.
    std::chrono::milliseconds forceSyncInterval();
    void watchSettingsFile();
    // The overall status of folders given as (paused, last result); count
    // includes entries that were null.
    static void overallStatus(const QVector<std::pair<bool, SyncResult>> &folders, int count, SyncResult::Status *status,
        bool *unresolvedConflicts);

    QSet<Folder *> _disabledFolders;
    Folder::Map _folderMap;
    QString _folderConfigPath;
    // Guarded: a folder deleted in whatever way is never taken for the one
    // running.
    QPointer<Folder> _currentSyncFolder;
    QPointer<Folder> _lastSyncFolder;
    bool _syncEnabled = true;
    QSet<QString> _additionalBlockedFolderAliases;
    QTimer _timeScheduler;
    QFileSystemWatcher _settingsWatcher;
    bool _settingsWatched = false;
    std::optional<std::chrono::milliseconds> _forceSyncInterval;
    QList<Folder *> _scheduledFolders;
    struct SyncOutsideFolders
    {
        QPointer<SyncEngine> engine;
        bool ready = false;
    };
    QList<SyncOutsideFolders> _syncsOutsideFoldersWaiting;
    QPointer<SyncEngine> _syncOutsideFoldersRunning;
    // The last run was an engine's outside the folders: a queued folder
    // goes before the next one.
    bool _foldersGoNext = false;
    QTimer _startScheduledSyncTimer;
    bool _nextSyncShouldStartImmediately = false;
    bool _appRestartRequired = false;
    QTimer _etagPollTimer;
    QTimer _localRootCheckTimer;
    QPointer<RequestEtagJob> _currentEtagJob;
    LockWatcher *_lockWatcher = nullptr;
    std::unique_ptr<NavigationPaneHelper> _navigationPaneHelper;
    std::unique_ptr<SocketApi> _socketApi;
};

} // namespace VYC
