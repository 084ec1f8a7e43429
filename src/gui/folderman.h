#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>

#include "folder.h"
#include "networkjobs.h"

namespace VYC {

class Account;
class LockWatcher;
class RequestEtagJob;

// The GUI program's one folder manager: owns every Folder, keyed by alias,
// and schedules their runs one at a time. A singleton reached through
// instance(); GUI thread only.
class FolderMan : public QObject
{
    Q_OBJECT
public:
    explicit FolderMan(QObject *parent = nullptr);
    ~FolderMan() override;

    // The registered manager, or null before one exists and after it is gone.
    static FolderMan *instance();

    const Folder::Map &map() const { return _folderMap; }

    // Folder aliases as settings group names: the characters a group name
    // cannot hold become tokens such as "__SLASH__", and back.
    static QString escapeAlias(const QString &alias);
    static QString unescapeAlias(const QString &alias);

    // Queues the folder unless it is queued already or cannot sync.
    void scheduleFolder(Folder *folder);
    // The same, and the next start comes without the usual pause.
    void scheduleFolderForImmediateSync(Folder *folder);
    // The queue, head first.
    QList<Folder *> scheduleQueue() const { return _scheduledFolders; }

    bool isSyncEnabled() const { return _syncEnabled; }
    // While disabled, folders still enter the queue but none starts.
    void setSyncEnabled(bool enabled);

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

public slots:
    // The folder's prepared ETag request: started when it is its turn.
    void slotScheduleETagJob(const QString &alias, VYC::RequestEtagJob *job);
    // A run met a file another program holds: retried once released.
    void slotSyncOnceFileUnlocks(const QString &path);

signals:
    // A null folder: anything may have changed.
    void folderSyncStateChange(VYC::Folder *folder);
    void scheduleQueueChanged();
    void folderListChanged(const VYC::Folder::Map &map);

private slots:
    void slotEtagPollTimerTimeout();
    void slotRunOneEtagJob();
    void slotEtagJobDestroyed(QObject *job);
    void slotSetupPushNotifications(const VYC::Folder::Map &map);
    void slotConnectToPushNotifications(VYC::Account *account);
    void slotProcessFilesPushNotification(VYC::Account *account);
    void slotWatchedFileUnlocked(const QString &path);

private:
    bool pushNotificationsFilesReady(Account *account) const;

    Folder::Map _folderMap;
    QTimer _etagPollTimer;
    QPointer<RequestEtagJob> _currentEtagJob;
    LockWatcher *_lockWatcher = nullptr;
    QList<Folder *> _scheduledFolders;
    bool _syncEnabled = true;
    bool _nextSyncShouldStartImmediately = false;

    static FolderMan *_instance;
};

} // namespace VYC
