#pragma once

#include <QList>
#include <QString>
#include <QVector>

#include <utility>

#include "syncresult.h"

namespace VYC {

class Folder;

// What the tray icon and its tool tip say about a set of folders: one state
// and whether any folder holds unresolved conflicts. Free functions of plain
// values; the folder manager's members of the same names forward here.
namespace OverallStatus {

    // Whether the tray leaves the folder out as paused by the user: a lost
    // folder (its directory or journal gone) shows its error, paused or not.
    bool countsAsPaused(const Folder *folder);

    // The folders' summary; a list holding only a null entry leaves the
    // status undefined. Problem stands for files of a run that still wait
    // to be transferred; otherwise a problem counts as success.
    void trayOverallStatus(const QList<Folder *> &folders, SyncResult::Status *status, bool *unresolvedConflicts);

    // The same from (paused, result) pairs; count is the number of folders
    // the pairs stand for.
    void overallStatus(const QVector<std::pair<bool, SyncResult>> &folders, int count, SyncResult::Status *status,
        bool *unresolvedConflicts);

    // The tool tip's sentence for a status.
    QString trayTooltipStatusString(SyncResult::Status syncStatus, bool hasUnresolvedConflicts, bool paused);

} // namespace OverallStatus
} // namespace VYC
