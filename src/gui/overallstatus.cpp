#include "overallstatus.h"

#include <QCoreApplication>

#include "folder.h"

namespace VYC {
namespace OverallStatus {

namespace {
// The texts keep the folder manager's translation context.
QString tr(const char *text)
{
    return QCoreApplication::translate("VYC::FolderMan", text);
}
} // namespace

bool countsAsPaused(const Folder *folder)
{
    // A lost folder (its directory or journal gone) is not synced because
    // of that, paused or not, and its row says so until it is resumed: the
    // icon is never better than what the row says.
    return folder->syncPaused() && !folder->isLocalRootLost();
}

namespace {
// A lost folder syncs nothing, paused or not, and its row says why. One
// whose run left files saved a moment ago waits for them, also in the
// moment between the run's end and the folder's next state.
SyncResult shownResult(const Folder *folder)
{
    SyncResult result = folder->syncResult();
    if (folder->isLocalRootLost())
        result.setStatus(SyncResult::Error);
    else if (folder->waitsForFilesToAge())
        result.setStatus(SyncResult::NotYetStarted);
    return result;
}
} // namespace

void trayOverallStatus(const QList<Folder *> &folders, SyncResult::Status *status, bool *unresolvedConflicts)
{
    QVector<std::pair<bool, SyncResult>> states;
    for (const Folder *folder : folders) {
        if (folder)
            states.append({ countsAsPaused(folder), shownResult(folder) });
    }
    // A single entry that is null leaves the start values.
    if (folders.count() == 1 && states.isEmpty()) {
        *status = SyncResult::Undefined;
        *unresolvedConflicts = false;
        return;
    }
    overallStatus(states, folders.count(), status, unresolvedConflicts);
}

void overallStatus(const QVector<std::pair<bool, SyncResult>> &folders, int count, SyncResult::Status *status,
    bool *unresolvedConflicts)
{
    *status = SyncResult::Undefined;
    *unresolvedConflicts = false;

    // One folder shows its own state; several show the worst that matters:
    // an error, all paused, running, files waiting, then success. A problem
    // shows as success in the tray, unless files of the run wait to be
    // transferred: then the folder is not in sync yet, and the tray says so.
    if (count == 1) {
        const bool paused = folders.at(0).first;
        const SyncResult &syncResult = folders.at(0).second;
        if (paused) {
            *status = SyncResult::Paused;
        } else {
            const auto syncStatus = syncResult.status();
            switch (syncStatus) {
            case SyncResult::Undefined:
                *status = SyncResult::Error;
                break;
            case SyncResult::Problem:
                *status = syncResult.hasWaitingItems() ? SyncResult::Problem : SyncResult::Success;
                break;
            default:
                *status = syncStatus;
                break;
            }
        }
        *unresolvedConflicts = syncResult.hasUnresolvedConflicts();
        return;
    }

    int errorsSeen = 0;
    int goodSeen = 0;
    int abortOrPausedSeen = 0;
    int runSeen = 0;
    int waitingSeen = 0;
    for (const auto &folder : folders) {
        const SyncResult &folderResult = folder.second;
        if (folder.first) {
            abortOrPausedSeen++;
        } else {
            switch (folderResult.status()) {
            case SyncResult::Undefined:
            case SyncResult::NotYetStarted:
                break;
            case SyncResult::SyncPrepare:
            case SyncResult::SyncRunning:
                runSeen++;
                break;
            case SyncResult::Problem:
            case SyncResult::Success:
                if (folderResult.hasWaitingItems())
                    waitingSeen++;
                else
                    goodSeen++;
                break;
            case SyncResult::Error:
            case SyncResult::SetupError:
                errorsSeen++;
                break;
            case SyncResult::SyncAbortRequested:
            case SyncResult::Paused:
                abortOrPausedSeen++;
                break;
            }
        }
        if (folderResult.hasUnresolvedConflicts())
            *unresolvedConflicts = true;
    }
    if (errorsSeen > 0) {
        *status = SyncResult::Error;
    } else if (abortOrPausedSeen > 0 && abortOrPausedSeen == count) {
        *status = SyncResult::Paused;
    } else if (runSeen > 0) {
        *status = SyncResult::SyncRunning;
    } else if (waitingSeen > 0) {
        *status = SyncResult::Problem;
    } else if (goodSeen > 0) {
        *status = SyncResult::Success;
    }
}

QString trayTooltipStatusString(SyncResult::Status syncStatus, bool hasUnresolvedConflicts, bool paused)
{
    QString folderMessage;
    switch (syncStatus) {
    case SyncResult::Undefined:
        folderMessage = tr("Undefined state.");
        break;
    case SyncResult::NotYetStarted:
        folderMessage = tr("Waiting to start syncing.");
        break;
    case SyncResult::SyncPrepare:
        folderMessage = tr("Preparing for sync.");
        break;
    case SyncResult::SyncRunning:
        folderMessage = tr("Sync is running.");
        break;
    case SyncResult::Success:
    case SyncResult::Problem:
        if (hasUnresolvedConflicts) {
            folderMessage = tr("Sync finished with unresolved conflicts.");
        } else if (syncStatus == SyncResult::Problem) {
            // The overall status is a problem only while files wait.
            folderMessage = tr("Some files are waiting to be synced.");
        } else {
            folderMessage = tr("Last sync was successful.");
        }
        break;
    case SyncResult::Error:
        break;
    case SyncResult::SetupError:
        folderMessage = tr("Setup error.");
        break;
    case SyncResult::SyncAbortRequested:
        folderMessage = tr("Sync request was cancelled.");
        break;
    case SyncResult::Paused:
        folderMessage = tr("Sync is paused.");
        break;
    }
    if (paused) {
        folderMessage = tr("%1 (Sync is paused)").arg(folderMessage);
    }
    return folderMessage;
}

} // namespace OverallStatus
} // namespace VYC
