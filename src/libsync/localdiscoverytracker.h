#pragma once

#include <QObject>
#include <QString>

#include <set>

#include "syncexport.h"

#include "syncfileitem.h"

namespace VYC {

// Remembers which local paths changed since the last successful sync, so a
// run can list only those on disk (partial local discovery). One per folder,
// owned by the folder; fed by its file watcher and by the engine's signals.
// Main thread only.
class SYNC_EXPORT LocalDiscoveryTracker : public QObject
{
    Q_OBJECT
public:
    LocalDiscoveryTracker();

    // A path (relative to the folder root) that the next run must look at.
    void addTouchedPath(const QString &relativePath);

    // The paths the next partial discovery must list.
    const std::set<QString> &localDiscoveryPaths() const;

    // The coming run lists the whole tree: nothing needs remembering.
    void startSyncFullDiscovery();
    // The coming run lists localDiscoveryPaths(), which it now takes over.
    void startSyncPartialDiscovery();

public slots:
    void slotItemCompleted(const VYC::SyncFileItemPtr &item);
    void slotSyncFinished(bool success);

private:
    std::set<QString> _localDiscoveryPaths;
    // What the running partial discovery was given, minus the items that
    // have completed successfully.
    std::set<QString> _previousLocalDiscoveryPaths;
};

} // namespace VYC
