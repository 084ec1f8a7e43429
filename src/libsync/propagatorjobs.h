#pragma once

#include "fernwoldpropagator.h"

namespace VYC {

// Removes a file or a directory tree that was removed on the server, and
// its journal records. Works inside start(), on the sync thread.
class SYNC_EXPORT PropagateLocalRemove : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateLocalRemove(FernwoldPropagator *propagator, const SyncFileItemPtr &item)
        : PropagateItemJob(propagator, item)
    {
    }
    void start() override;

private:
    // The folder, when it still is the entry identity and nothing in it
    // changed since discovery (else _changedPath names what did).
    bool removeRecursively(const LocalTree::Identity &identity);

    QString _removeError;
    QString _changedPath; // relative; empty when nothing changed
    bool _changedUnknown = false; // an entry the journal has no row for
    bool _moveToTrash = false;
};

// Creates a directory that appeared on the server, also where a local file
// stands in its way or in a conflict.
class SYNC_EXPORT PropagateLocalMkdir : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateLocalMkdir(FernwoldPropagator *propagator, const SyncFileItemPtr &item)
        : PropagateItemJob(propagator, item)
    {
    }
    void start() override;

    // A file standing where the directory goes is deleted first.
    void setRemoveExistingFile(bool enabled) { _removeExistingFile = enabled; }

private:
    void startLocalMkdir();

    bool _removeExistingFile = false;
};

// Renames or moves a local file or directory after a rename on the server,
// and moves its journal records along.
class SYNC_EXPORT PropagateLocalRename : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateLocalRename(FernwoldPropagator *propagator, const SyncFileItemPtr &item);
    void start() override;
    // No other job may work below the old or new path of a folder meanwhile.
    JobParallelism parallelism() const override
    {
        return _item->isDirectory() ? WaitForFinished : FullParallelism;
    }
    // The folder was not moved: its new place is on another file system
    // mounted inside the sync folder. Its old place is then dealt with as
    // one whose move cannot be followed here (see PropagateDirectory).
    bool folderStaysOnItsFileSystem() const { return _folderStaysOnItsFileSystem; }

private:
    // False when it failed; the job has then finished with the error.
    bool deleteOldDbRecord(const QString &fileName);

    bool _folderStaysOnItsFileSystem = false;
};

} // namespace VYC
