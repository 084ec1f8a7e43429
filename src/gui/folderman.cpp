#include "folderman.h"

#include <QLoggingCategory>

#include "account.h"
#include "asserts.h"
#include "capabilities.h"
#include "configfile.h"
#include "lockwatcher.h"
#include "networkjobs.h"
#include "pushnotifications.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcFolderMan, "skarvelin.gui.folder.manager", QtInfoMsg)

FolderMan *FolderMan::_instance = nullptr;

namespace {

// Applied in this order by escapeAlias and unescapeAlias. The bracket
// tokens stand for square brackets.
const std::pair<QLatin1String, QLatin1String> aliasTokens[] = {
    { QLatin1String("/"), QLatin1String("__SLASH__") },
    { QLatin1String("\\"), QLatin1String("__BSLASH__") },
    { QLatin1String("?"), QLatin1String("__QMARK__") },
    { QLatin1String("%"), QLatin1String("__PERCENT__") },
    { QLatin1String("*"), QLatin1String("__STAR__") },
    { QLatin1String(":"), QLatin1String("__COLON__") },
    { QLatin1String("|"), QLatin1String("__PIPE__") },
    { QLatin1String("\""), QLatin1String("__QUOTE__") },
    { QLatin1String("<"), QLatin1String("__LESS_THAN__") },
    { QLatin1String(">"), QLatin1String("__GREATER_THAN__") },
    { QLatin1String("["), QLatin1String("__PAR_OPEN__") },
    { QLatin1String("]"), QLatin1String("__PAR_CLOSE__") },
};

} // namespace

FolderMan::FolderMan(QObject *parent)
    : QObject(parent)
{
    ASSERT(!_instance);
    _instance = this;

    _etagPollTimer.setInterval(ConfigFile().remotePollInterval());
    connect(&_etagPollTimer, &QTimer::timeout, this, &FolderMan::slotEtagPollTimerTimeout);
    _etagPollTimer.start();

    _lockWatcher = new LockWatcher(this);
    connect(_lockWatcher, &LockWatcher::fileUnlocked, this, &FolderMan::slotWatchedFileUnlocked);

    connect(this, &FolderMan::folderListChanged, this, &FolderMan::slotSetupPushNotifications);
}

FolderMan::~FolderMan()
{
    qDeleteAll(_folderMap);
    _instance = nullptr;
}

FolderMan *FolderMan::instance()
{
    return _instance;
}

QString FolderMan::escapeAlias(const QString &alias)
{
    QString a = alias;
    for (const auto &token : aliasTokens)
        a.replace(token.first, token.second, Qt::CaseSensitive);
    return a;
}

QString FolderMan::unescapeAlias(const QString &alias)
{
    QString a = alias;
    for (const auto &token : aliasTokens)
        a.replace(token.second, token.first, Qt::CaseSensitive);
    return a;
}

void FolderMan::scheduleFolder(Folder *folder)
{
    if (!folder) {
        qCCritical(lcFolderMan) << "slotScheduleSync called with null folder";
        return;
    }
    const QString alias = folder->alias();
    qCInfo(lcFolderMan) << "Schedule folder " << alias << " to sync!";

    if (_scheduledFolders.contains(folder)) {
        qCInfo(lcFolderMan) << "Sync for folder " << alias << " already scheduled, do not enqueue!";
        return;
    }
    if (!folder->canSync()) {
        qCInfo(lcFolderMan) << "Folder is not ready to sync, not scheduled!";
        return;
    }
    folder->prepareToSync();
    emit folderSyncStateChange(folder);
    _scheduledFolders.append(folder);
    emit scheduleQueueChanged();
}

void FolderMan::scheduleFolderForImmediateSync(Folder *folder)
{
    _nextSyncShouldStartImmediately = true;
    scheduleFolder(folder);
}

void FolderMan::setSyncEnabled(bool enabled)
{
    _syncEnabled = enabled;
    emit folderSyncStateChange(nullptr);
}

// ---------------------------------------------------------------------------
// Remote change: ETag polling and push notifications

void FolderMan::setEtagPollInterval(std::chrono::milliseconds interval)
{
    _etagPollTimer.start(interval);
}

bool FolderMan::pushNotificationsFilesReady(Account *account) const
{
    const auto types = account->capabilities().availablePushNotifications();
    const auto *push = account->pushNotifications();
    return types.testFlag(PushNotificationType::Files) && push && push->isReady();
}

void FolderMan::slotEtagPollTimerTimeout()
{
    qCInfo(lcFolderMan) << "Etag poll timer timeout";
    qCInfo(lcFolderMan) << "Folders to sync:" << _folderMap.size();

    QList<Folder *> foldersToRun;
    for (auto *folder : qAsConst(_folderMap)) {
        const auto account = folder->accountState()->account();
        if (!pushNotificationsFilesReady(account.data()))
            foldersToRun.append(folder);
    }
    qCInfo(lcFolderMan) << "Number of folders that don't use push notifications:" << foldersToRun.size();

    for (auto *folder : qAsConst(foldersToRun))
        runEtagJobIfPossible(folder);
}

void FolderMan::runEtagJobIfPossible(Folder *folder)
{
    const auto pollInterval = ConfigFile().remotePollInterval();
    qCInfo(lcFolderMan) << "Run etag job on folder" << folder;
    if (!folder)
        return;

    if (folder->isBusy()) {
        qCInfo(lcFolderMan) << "Can not run etag job: Sync is running";
        return;
    }
    if (_scheduledFolders.contains(folder)) {
        qCInfo(lcFolderMan) << "Can not run etag job: Folder is already scheduled";
        return;
    }
    if (folder->syncPaused()) {
        qCInfo(lcFolderMan) << "Can not run etag job: Folder is disabled";
        return;
    }
    if (folder->etagJob() || folder->isBusy() || !folder->canSync()) {
        qCInfo(lcFolderMan) << "Can not run etag job: Folder is busy";
        return;
    }
    const auto account = folder->accountState()->account();
    if (!pushNotificationsFilesReady(account.data()) && folder->msecSinceLastSync() < pollInterval.count()) {
        qCInfo(lcFolderMan) << "Can not run etag job: Polltime not reached";
        return;
    }

    QMetaObject::invokeMethod(folder, "slotRunEtagJob", Qt::QueuedConnection);
}

void FolderMan::slotScheduleETagJob(const QString &alias, RequestEtagJob *job)
{
    Q_UNUSED(alias)
    connect(job, &QObject::destroyed, this, &FolderMan::slotEtagJobDestroyed);
    QMetaObject::invokeMethod(this, &FolderMan::slotRunOneEtagJob, Qt::QueuedConnection);
}

void FolderMan::slotEtagJobDestroyed(QObject *job)
{
    Q_UNUSED(job)
    QMetaObject::invokeMethod(this, &FolderMan::slotRunOneEtagJob, Qt::QueuedConnection);
}

void FolderMan::slotRunOneEtagJob()
{
    if (_currentEtagJob)
        return;
    for (auto *folder : qAsConst(_folderMap)) {
        if (auto *job = folder->etagJob()) {
            _currentEtagJob = job;
            qCDebug(lcFolderMan) << "Scheduling" << folder->remoteUrl().toString() << "to check remote ETag";
            job->start();
            return;
        }
    }
}

void FolderMan::slotSetupPushNotifications(const Folder::Map &map)
{
    for (auto *folder : map) {
        const auto account = folder->accountState()->account();
        slotConnectToPushNotifications(account.data());
        connect(account.data(), &Account::pushNotificationsReady, this, &FolderMan::slotConnectToPushNotifications,
            Qt::UniqueConnection);
    }
}

void FolderMan::slotConnectToPushNotifications(Account *account)
{
    if (!pushNotificationsFilesReady(account))
        return;
    qCInfo(lcFolderMan) << "Push notifications ready";
    connect(account->pushNotifications(), &PushNotifications::filesChanged, this,
        &FolderMan::slotProcessFilesPushNotification, Qt::UniqueConnection);
}

void FolderMan::slotProcessFilesPushNotification(Account *account)
{
    qCInfo(lcFolderMan) << "Got files push notification for account" << account;
    for (auto *folder : qAsConst(_folderMap)) {
        if (folder->accountState()->account().data() != account)
            continue;
        qCInfo(lcFolderMan) << "Schedule folder" << folder << "for sync";
        scheduleFolder(folder);
    }
}

// ---------------------------------------------------------------------------
// Files held by other programs

void FolderMan::slotSyncOnceFileUnlocks(const QString &path)
{
    _lockWatcher->addFile(path);
}

void FolderMan::slotWatchedFileUnlocked(const QString &path)
{
    // The first folder in alias order whose local path holds the file.
    for (auto *folder : qAsConst(_folderMap)) {
        if (path.startsWith(folder->path())) {
            folder->slotWatchedPathChanged(path, Folder::ChangeReason::UnLock);
            return;
        }
    }
}

} // namespace VYC
