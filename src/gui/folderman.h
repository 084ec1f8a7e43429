#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include "folder.h"

namespace VYC {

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

signals:
    // A null folder: anything may have changed.
    void folderSyncStateChange(VYC::Folder *folder);
    void scheduleQueueChanged();
    void folderListChanged(const VYC::Folder::Map &map);

private:
    Folder::Map _folderMap;
    QList<Folder *> _scheduledFolders;
    bool _syncEnabled = true;
    bool _nextSyncShouldStartImmediately = false;

    static FolderMan *_instance;
};

} // namespace VYC
