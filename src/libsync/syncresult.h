#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include "syncexport.h"

#include "syncfileitem.h"

namespace VYC {

// The folder layer's record of the last run of one folder: its status, the
// error texts and the counters and first items that the tray and the
// notifications summarise. A copyable value type; main thread only.
class SYNC_EXPORT SyncResult
{
    Q_GADGET
public:
    // Stored and compared as numbers by the folder layer: never renumber.
    enum Status {
        Undefined = 0,
        NotYetStarted = 1,
        SyncPrepare = 2,
        SyncRunning = 3,
        SyncAbortRequested = 4,
        Success = 5,
        Problem = 6,
        Error = 7,
        SetupError = 8,
        Paused = 9,
    };
    Q_ENUM(Status)

    SyncResult();

    void reset();

    void appendErrorString(const QString &error) { _errors.append(error); }
    QString errorString() const { return _errors.isEmpty() ? QString() : _errors.first(); }
    QStringList errorStrings() const { return _errors; }
    void clearErrors() { _errors.clear(); }

    void setStatus(Status status);
    Status status() const { return _status; }
    // A fixed English text for logs and diagnostics.
    QString statusString() const;
    QDateTime syncTime() const { return _syncTime; }

    void setFolder(const QString &folder) { _folder = folder; }
    QString folder() const { return _folder; }

    bool foundFilesNotSynced() const { return _foundFilesNotSynced; }
    bool folderStructureWasChanged() const { return _folderStructureWasChanged; }

    int numNewItems() const { return _numNewItems; }
    int numRemovedItems() const { return _numRemovedItems; }
    int numUpdatedItems() const { return _numUpdatedItems; }
    int numRenamedItems() const { return _numRenamedItems; }
    int numNewConflictItems() const { return _numNewConflictItems; }
    int numOldConflictItems() const { return _numOldConflictItems; }
    void setNumOldConflictItems(int n) { _numOldConflictItems = n; }
    int numErrorItems() const { return _numErrorItems; }
    int numLockedItems() const { return _numLockedItems; }
    bool hasUnresolvedConflicts() const { return _numNewConflictItems + _numOldConflictItems > 0; }
    bool hasLockedFiles() const { return _numLockedItems > 0; }
    // Items of the run that were not transferred and are tried again
    // later: refused for now (a soft error, a full disk), skipped until
    // their retry time, or locked by another program. A folder holding
    // such an item is not in sync yet, whatever its status says.
    int numWaitingItems() const { return _numWaitingItems; }
    bool hasWaitingItems() const { return _numWaitingItems > 0; }
    // The run could not start because the folder it syncs is gone from the
    // server.
    bool remoteFolderMissing() const { return _remoteFolderMissing; }
    void setRemoteFolderMissing(bool missing) { _remoteFolderMissing = missing; }

    const SyncFileItemPtr &firstItemNew() const { return _firstItemNew; }
    const SyncFileItemPtr &firstItemDeleted() const { return _firstItemDeleted; }
    const SyncFileItemPtr &firstItemUpdated() const { return _firstItemUpdated; }
    const SyncFileItemPtr &firstItemRenamed() const { return _firstItemRenamed; }
    const SyncFileItemPtr &firstNewConflictItem() const { return _firstNewConflictItem; }
    const SyncFileItemPtr &firstItemError() const { return _firstItemError; }
    const SyncFileItemPtr &firstItemLocked() const { return _firstItemLocked; }
    const SyncFileItemPtr &firstItemWaiting() const { return _firstItemWaiting; }

    // Counts one item the engine reported as completed. The new, removed,
    // updated and renamed counters describe what the server changed: uploads
    // and local-only changes are not counted there.
    void processCompletedItem(const SyncFileItemPtr &item);

private:
    Status _status = Undefined;
    QDateTime _syncTime;
    QString _folder;
    QStringList _errors;
    bool _foundFilesNotSynced = false;
    bool _folderStructureWasChanged = false;

    int _numNewItems = 0;
    int _numRemovedItems = 0;
    int _numUpdatedItems = 0;
    int _numRenamedItems = 0;
    int _numNewConflictItems = 0;
    int _numOldConflictItems = 0;
    int _numErrorItems = 0;
    int _numLockedItems = 0;
    int _numWaitingItems = 0;
    bool _remoteFolderMissing = false;

    SyncFileItemPtr _firstItemNew;
    SyncFileItemPtr _firstItemDeleted;
    SyncFileItemPtr _firstItemUpdated;
    SyncFileItemPtr _firstItemRenamed;
    SyncFileItemPtr _firstNewConflictItem;
    SyncFileItemPtr _firstItemError;
    SyncFileItemPtr _firstItemLocked;
    SyncFileItemPtr _firstItemWaiting;
};

} // namespace VYC

Q_DECLARE_METATYPE(VYC::SyncResult)
