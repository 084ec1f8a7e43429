#include "syncstatussummary.h"

#include <cmath>
#include <utility>

#include "folderman.h"
#include "progressdispatcher.h"
#include "syncresult.h"
#include "theme.h"
#include "tray/user.h"
#include "tray/usermodel.h"
#include "utility.h"

namespace VYC {

namespace {

// Collapses the states the band does not tell apart.
SyncResult::Status determineSyncStatus(const SyncResult &result)
{
    const auto status = result.status();
    // Files of the run that wait for a retry, for space or for a quiet
    // moment are not synced yet: no "All synced!" while they wait.
    if (status == SyncResult::Success || status == SyncResult::Problem)
        return result.hasUnresolvedConflicts() || result.hasWaitingItems() ? SyncResult::Problem : SyncResult::Success;
    if (status == SyncResult::SyncPrepare || status == SyncResult::Undefined)
        return SyncResult::SyncRunning;
    return status;
}

} // namespace

SyncStatusSummary::SyncStatusSummary(QObject *parent)
    : QObject(parent)
    , _syncIcon(Theme::instance()->syncStatusOk())
    , _syncStatusString(tr("All synced!"))
{
    _progressTimer.setInterval(progressIntervalMs);
    connect(&_progressTimer, &QTimer::timeout, this, [this] {
        if (_pendingProgress)
            showPendingProgress();
        else
            _progressTimer.stop();
    });
    if (auto *folderMan = FolderMan::instance()) {
        connect(folderMan, &FolderMan::folderListChanged, this, &SyncStatusSummary::trackProgress);
        connect(folderMan, &FolderMan::folderSyncStateChange, this, [this](Folder *folder) {
            if (folder && _accountState && folder->accountState() == _accountState.data())
                onFolderSyncStateChanged(folder);
        });
    }
}

void SyncStatusSummary::load()
{
    User *user = UserModel::instance()->currentUser();
    if (!user)
        return;
    setAccountState(user->accountState());
    _foldersWithErrors.clear();
    auto *folderMan = FolderMan::instance();
    const Folder::Map map = folderMan ? folderMan->map() : Folder::Map();
    trackProgress(map);
    // An account without folders of its own shows its own state, never
    // what another account's folders left on the band.
    bool ownFolders = false;
    for (Folder *folder : map) {
        if (folder->accountState() == _accountState.data()) {
            ownFolders = true;
            onFolderSyncStateChanged(folder);
        }
    }
    if (!ownFolders)
        resetFromAccountState();
}

void SyncStatusSummary::setAccountState(const AccountStatePtr &state)
{
    if (state == _accountState)
        return;
    // A report of the account shown until now is not shown for the next.
    _pendingProgress.reset();
    if (_accountState) {
        disconnect(_accountState.data(), &AccountState::isConnectedChanged, this, &SyncStatusSummary::resetFromAccountState);
        disconnect(_accountState.data(), &AccountState::stateChanged, this, &SyncStatusSummary::offlineStateChanged);
    }
    _accountState = state;
    if (_accountState) {
        connect(_accountState.data(), &AccountState::isConnectedChanged, this, &SyncStatusSummary::resetFromAccountState);
        connect(_accountState.data(), &AccountState::stateChanged, this, &SyncStatusSummary::offlineStateChanged);
    }
}

void SyncStatusSummary::trackProgress(const Folder::Map &map)
{
    for (Folder *folder : map) {
        if (_accountState && folder->accountState() == _accountState.data())
            connect(folder, &Folder::progressInfo, this, &SyncStatusSummary::onFolderProgressInfo, Qt::UniqueConnection);
        else
            disconnect(folder, &Folder::progressInfo, this, &SyncStatusSummary::onFolderProgressInfo);
    }
}

void SyncStatusSummary::resetFromAccountState()
{
    showPendingProgress();
    setSyncing(false);
    setSyncStatusDetailString(QString());
    if (!_accountState || _accountState->isConnected()) {
        setSyncStatusString(tr("All synced!"));
        setSyncIcon(Theme::instance()->syncStatusOk());
    } else {
        setSyncStatusString(offlineText());
        setSyncIcon(Theme::instance()->folderOffline());
    }
}

void SyncStatusSummary::offlineStateChanged()
{
    // From one kind of offline to another (a lost connection found to be a
    // server in maintenance): the band tells the new one.
    if (_accountState && !_accountState->isConnected())
        resetFromAccountState();
}

QString SyncStatusSummary::offlineText() const
{
    // Offline while the server is in maintenance says so, as the account's
    // settings page does.
    if (_accountState && _accountState->state() == AccountState::MaintenanceMode)
        return tr("Server in maintenance mode");
    return tr("Offline");
}

bool SyncStatusSummary::folderError(const Folder *folder) const
{
    return _foldersWithErrors.contains(folder->alias());
}

void SyncStatusSummary::markFolderAsError(const Folder *folder)
{
    _foldersWithErrors.insert(folder->alias());
}

void SyncStatusSummary::markFolderAsSuccess(const Folder *folder)
{
    _foldersWithErrors.remove(folder->alias());
}

void SyncStatusSummary::onFolderSyncStateChanged(const Folder *folder)
{
    showPendingProgress();
    if (_accountState && !_accountState->isConnected()) {
        setSyncing(false);
        setSyncStatusString(offlineText());
        setSyncStatusDetailString(QString());
        setSyncIcon(Theme::instance()->folderOffline());
        return;
    }

    const Theme *theme = Theme::instance();
    const SyncResult result = folder->syncResult();
    // Files saved a moment ago wait for their age before a run takes them:
    // the band tells that wait, as the tray's tooltip does, neither a run
    // that transfers nothing nor, between two runs, that all is synced.
    if (folder->waitsForFilesToAge()) {
        setSyncing(false);
        setSyncStatusString(tr("Waiting to start syncing"));
        setSyncStatusDetailString(QString());
        setSyncIcon(theme->syncStatusRunning());
        return;
    }
    switch (determineSyncStatus(result)) {
    case SyncResult::NotYetStarted:
    case SyncResult::SyncRunning:
        setSyncing(true);
        setSyncStatusString(tr("Syncing"));
        setSyncStatusDetailString(QString());
        setSyncIcon(theme->syncStatusRunning());
        break;
    case SyncResult::SyncAbortRequested:
    case SyncResult::Paused:
        setSyncing(false);
        setSyncStatusString(tr("Sync paused"));
        setSyncStatusDetailString(QString());
        setSyncIcon(theme->syncStatusPause());
        break;
    case SyncResult::Problem:
        setSyncing(false);
        if (!result.hasUnresolvedConflicts() && result.hasWaitingItems())
            setSyncStatusString(tr("Some files are waiting to be synced"));
        else
            setSyncStatusString(tr("Some files could not be synced!"));
        setSyncStatusDetailString(tr("See below for warnings"));
        setSyncIcon(theme->syncStatusWarning());
        markFolderAsError(folder);
        break;
    case SyncResult::Error:
    case SyncResult::SetupError:
        setSyncing(false);
        // Nothing of a folder that is gone from the server can sync: the
        // band says what happened rather than blaming some files.
        if (result.remoteFolderMissing())
            setSyncStatusString(tr("The folder %1 is gone from the server").arg(folder->remotePath()));
        else
            setSyncStatusString(tr("Some files couldn't be synced!"));
        setSyncStatusDetailString(tr("See below for errors"));
        setSyncIcon(theme->syncStatusError());
        markFolderAsError(folder);
        break;
    case SyncResult::Success:
        // Another folder's trouble stays on show until that folder is fine.
        if (!folderErrors() || folderError(folder)) {
            setSyncing(false);
            setSyncStatusString(tr("All synced!"));
            setSyncStatusDetailString(QString());
            setSyncIcon(theme->syncStatusOk());
            markFolderAsSuccess(folder);
        } else if (_isSyncing) {
            // This folder's run is over while another folder's trouble
            // stands: show that trouble again rather than a run that has
            // ended.
            showFolderWithErrors();
        }
        break;
    default:
        break;
    }
}

void SyncStatusSummary::showFolderWithErrors()
{
    auto *folderMan = FolderMan::instance();
    if (!folderMan)
        return;
    for (Folder *other : folderMan->map()) {
        if (folderError(other) && other->accountState() == _accountState.data()) {
            onFolderSyncStateChanged(other);
            return;
        }
    }
}

void SyncStatusSummary::onFolderProgressInfo(const ProgressInfo &progress)
{
    ProgressFigures figures;
    figures.completedSize = progress.completedSize();
    figures.currentFile = progress.currentFile();
    const qint64 completedFile = progress.completedFiles();
    figures.totalSize = qMax(figures.completedSize, progress.totalSize());
    figures.totalFileCount = qMax(figures.currentFile, progress.totalFiles());

    // Every file counts as one byte, so deletions and renames move the bar.
    if (figures.totalFileCount > 0) {
        figures.percent = std::round(double(figures.completedSize + completedFile)
            / double(figures.totalSize + figures.totalFileCount) * 100.0);
    }
    figures.trustEta = figures.totalSize > 0 && progress.trustEta();
    if (figures.trustEta)
        figures.eta = progress.totalProgress().estimatedEta;

    if (_progressTimer.isActive()) {
        _pendingProgress = figures;
        return;
    }
    showProgress(figures);
    _progressTimer.start();
}

void SyncStatusSummary::showPendingProgress()
{
    if (const auto figures = std::exchange(_pendingProgress, std::nullopt))
        showProgress(*figures);
}

void SyncStatusSummary::showProgress(const ProgressFigures &figures)
{
    setSyncProgress(qBound(0.0, figures.percent, 100.0) / 100.0);

    if (figures.totalSize > 0) {
        const QString completed = Utility::octetsToString(figures.completedSize);
        const QString total = Utility::octetsToString(figures.totalSize);
        if (figures.trustEta) {
            setSyncStatusDetailString(tr("%1 of %2 · %3 left").arg(completed, total, Utility::durationToDescriptiveString1(figures.eta)));
        } else {
            setSyncStatusDetailString(tr("%1 of %2").arg(completed, total));
        }
    }
    if (figures.totalFileCount > 0)
        setSyncStatusString(tr("Syncing file %1 of %2").arg(figures.currentFile).arg(figures.totalFileCount));
}

void SyncStatusSummary::setSyncProgress(double value)
{
    if (_progress == value)
        return;
    _progress = value;
    emit syncProgressChanged();
}

void SyncStatusSummary::setSyncIcon(const QUrl &value)
{
    if (_syncIcon == value)
        return;
    _syncIcon = value;
    emit syncIconChanged();
}

void SyncStatusSummary::setSyncing(bool value)
{
    if (_isSyncing == value)
        return;
    _isSyncing = value;
    emit syncingChanged();
}

void SyncStatusSummary::setSyncStatusString(const QString &value)
{
    if (_syncStatusString == value)
        return;
    _syncStatusString = value;
    emit syncStatusStringChanged();
}

void SyncStatusSummary::setSyncStatusDetailString(const QString &value)
{
    if (_syncStatusDetailString == value)
        return;
    _syncStatusDetailString = value;
    emit syncStatusDetailStringChanged();
}

} // namespace VYC
