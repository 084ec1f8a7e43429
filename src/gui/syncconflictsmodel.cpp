/*
 * Turns conflict activities into rows that a view can show and tick, and hands the ticked rows to
 * ConflictSolver. setConflictActivities() rebuilds _conflictData inside a model reset, with
 * infoFor() reading both files from disk once per activity; sizes and dates are therefore a
 * snapshot. Ticks arrive through setData() for one row or through the selectAll slots for the
 * whole list, and both ways keep the two all-selected flags in step with the rows. Files are
 * touched only when applySolution() runs.
 */
#include "syncconflictsmodel.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaEnum>

#include <algorithm>

#include "conflictsolver.h"
#include "filesystembase.h"
#include "folder.h"
#include "folderman.h"
#include "syncjournaldb.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcSyncConflictsModel, "skarvelin.syncconflictsmodel", QtInfoMsg)

namespace {

QUrl previewUrl(const QString &path)
{
    return QUrl(QStringLiteral("image://tray-image-provider/:/fileicon") + path);
}

// Both sides checked keep both files; a row with no side checked has no
// solution and is left alone.
ConflictSolver::Solution solutionFor(const SyncConflictsModel::ConflictInfo &info)
{
    // Tested first, because a row with both sides ticked would also satisfy the next test and lose
    // one of its versions.
    if (info.existingSelected && info.conflictSelected)
        return ConflictSolver::KeepBothVersions;
    if (info.conflictSelected)
        return ConflictSolver::KeepRemoteVersion;
    // Reached with only the existing side ticked, since applySolution() skips rows without a tick
    // before calling this.
    return ConflictSolver::KeepLocalVersion;
}

} // namespace

SyncConflictsModel::SyncConflictsModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int SyncConflictsModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent is itself a row, and rows have no children.
    return parent.isValid() ? 0 : _conflictData.size();
}

QVariant SyncConflictsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.parent().isValid() || index.row() >= _conflictData.size())
        return {};
    const ConflictInfo &info = _conflictData.at(index.row());
    // The cast accepts role numbers outside the enum too, such as Qt::DisplayRole; they match no
    // case and end in the empty QVariant below.
    switch (static_cast<SyncConflictRoles>(role)) {
    case ExistingFileName:
        return info.existingFileName;
    case ExistingSize:
        return info.existingSize;
    case ConflictSize:
        return info.conflictSize;
    case ExistingDate:
        return info.existingDate;
    case ConflictDate:
        return info.conflictDate;
    case ExistingSelected:
        return info.existingSelected;
    case ConflictSelected:
        return info.conflictSelected;
    case ExistingPreviewUrl:
        return info.existingPreviewUrl;
    case ConflictPreviewUrl:
        return info.conflictPreviewUrl;
    }
    return {};
}

bool SyncConflictsModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    // Only a real bool is taken, so a string or number is refused instead of being converted. The
    // row check matters here because the setters index _conflictData without one of their own.
    if (!index.isValid() || index.parent().isValid() || index.row() >= _conflictData.size()
        || value.userType() != QMetaType::Bool)
        return false;
    switch (role) {
    case ExistingSelected:
        setExistingSelected(index.row(), value.toBool());
        return true;
    case ConflictSelected:
        setConflictSelected(index.row(), value.toBool());
        return true;
    default:
        return false;
    }
}

Qt::ItemFlags SyncConflictsModel::flags(const QModelIndex &index) const
{
    return QAbstractListModel::flags(index);
}

QHash<int, QByteArray> SyncConflictsModel::roleNames() const
{
    // Starts from the base class's names so that the standard roles stay available. QML delegates
    // refer to these strings, so changing one breaks its bindings without a compile error.
    auto names = QAbstractListModel::roleNames();
    names[ExistingFileName] = "existingFileName";
    names[ExistingSize] = "existingSize";
    names[ConflictSize] = "conflictSize";
    names[ExistingDate] = "existingDate";
    names[ConflictDate] = "conflictDate";
    names[ExistingSelected] = "existingSelected";
    names[ConflictSelected] = "conflictSelected";
    names[ExistingPreviewUrl] = "existingPreviewUrl";
    names[ConflictPreviewUrl] = "conflictPreviewUrl";
    return names;
}

void SyncConflictsModel::setConflictActivities(const ActivityList &conflicts)
{
    // Assigning an equal list again must not reset the model, as that would throw away the ticks
    // the user has made.
    if (conflicts == _conflictActivities)
        return;
    // Everything up to endResetModel() replaces the rows wholesale. Views drop their indexes and
    // read all rows afresh afterwards, which is why updateConflictsData() emits no dataChanged.
    beginResetModel();
    _conflictActivities = conflicts;
    emit conflictActivitiesChanged();
    updateConflictsData();
    endResetModel();
}

void SyncConflictsModel::updateConflictsData()
{
    _conflictData.clear();
    _conflictData.reserve(_conflictActivities.size());
    // Every activity gets a row, even one whose files can't be resolved, so row n belongs to
    // activity n.
    for (const auto &activity : qAsConst(_conflictActivities))
        _conflictData.append(infoFor(activity));
    // A fresh list starts with nothing chosen.
    if (_allExistingsSelected) {
        _allExistingsSelected = false;
        emit allExistingsSelectedChanged();
    }
    if (_allConflictingSelected) {
        _allConflictingSelected = false;
        emit allConflictingSelectedChanged();
    }
}

// Builds a row with neither side ticked. If the folder is missing or a path is refused, the
// default row is returned; its empty paths are what makes applySolution() pass over it.
SyncConflictsModel::ConflictInfo SyncConflictsModel::infoFor(const Activity &activity) const
{
    ConflictInfo info;
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(activity._folderAlias) : nullptr;
    if (!folder) {
        qCWarning(lcSyncConflictsModel) << "no Folder instance for" << activity._folderAlias;
        return info;
    }
    // The row's path came from a sync run, but it still goes through the one
    // check that keeps paths inside the folder.
    const QString conflictedRelative = activity._filePath;
    // The activity names the conflict copy; the journal supplies the normal name that belongs to
    // it. Both are relative to the folder.
    const QString baseRelative = QString::fromUtf8(folder->journalDb()->conflictFileBaseName(conflictedRelative.toUtf8()));
    const QString conflictPath = FileSystem::pathInsideFolder(folder->path(), conflictedRelative);
    const QString basePath = FileSystem::pathInsideFolder(folder->path(), baseRelative);
    // An empty result means the path was not accepted. Both are required, since a row with one
    // usable file offers no choice to solve.
    if (conflictPath.isEmpty() || basePath.isEmpty()) {
        qCWarning(lcSyncConflictsModel) << "no file inside its folder for the conflict" << conflictedRelative;
        return info;
    }

    const QFileInfo existing(basePath);
    const QFileInfo conflict(conflictPath);
    info.existingFileName = existing.fileName();
    // Two decimals in 1024-based units: 1536 bytes read as 1.50 KiB in an English locale.
    info.existingSize = _locale.formattedDataSize(existing.size(), 2, QLocale::DataSizeIecFormat);
    info.conflictSize = _locale.formattedDataSize(conflict.size(), 2, QLocale::DataSizeIecFormat);
    info.existingDate = existing.lastModified().toString();
    info.conflictDate = conflict.lastModified().toString();
    info.existingPreviewUrl = previewUrl(basePath);
    info.conflictPreviewUrl = previewUrl(conflictPath);
    // The full paths have no role and are not shown; they are kept for applySolution().
    info.existingFilePath = basePath;
    info.conflictFilePath = conflictPath;
    return info;
}

// The row must be valid, which setData() has checked. The flag is true while every row is ticked:
// of three rows, ticking the last open one sets it, and clearing any one unsets it. The signal is
// emitted only when the flag changes, and the scan over all rows is needed only for a tick while
// the flag is still false.
void SyncConflictsModel::setExistingSelected(int row, bool selected)
{
    _conflictData[row].existingSelected = selected;
    const QModelIndex changed = index(row);
    emit dataChanged(changed, changed, { ExistingSelected });
    if (!selected && _allExistingsSelected) {
        _allExistingsSelected = false;
        emit allExistingsSelectedChanged();
    } else if (selected && !_allExistingsSelected
        && std::all_of(_conflictData.cbegin(), _conflictData.cend(), [](const ConflictInfo &i) { return i.existingSelected; })) {
        _allExistingsSelected = true;
        emit allExistingsSelectedChanged();
    }
}

// Works like setExistingSelected() for the other side. The sides are independent: ticking one does
// not clear the other, which is how both versions can be kept.
void SyncConflictsModel::setConflictSelected(int row, bool selected)
{
    _conflictData[row].conflictSelected = selected;
    const QModelIndex changed = index(row);
    emit dataChanged(changed, changed, { ConflictSelected });
    if (!selected && _allConflictingSelected) {
        _allConflictingSelected = false;
        emit allConflictingSelectedChanged();
    } else if (selected && !_allConflictingSelected
        && std::all_of(_conflictData.cbegin(), _conflictData.cend(), [](const ConflictInfo &i) { return i.conflictSelected; })) {
        _allConflictingSelected = true;
        emit allConflictingSelectedChanged();
    }
}

void SyncConflictsModel::selectAllExisting(bool selected)
{
    // Writes the rows directly instead of calling setExistingSelected() for each, so a list of 100
    // rows causes one dataChanged and at most one flag signal.
    for (auto &info : _conflictData)
        info.existingSelected = selected;
    // An empty list has no first or last index to report. The flag below still follows the
    // request.
    if (!_conflictData.isEmpty())
        emit dataChanged(index(0), index(_conflictData.size() - 1), { ExistingSelected });
    if (_allExistingsSelected != selected) {
        _allExistingsSelected = selected;
        emit allExistingsSelectedChanged();
    }
}

// Leaves the existing side's ticks alone, so calling both slots with true marks every row for
// keeping both versions.
void SyncConflictsModel::selectAllConflicting(bool selected)
{
    for (auto &info : _conflictData)
        info.conflictSelected = selected;
    if (!_conflictData.isEmpty())
        emit dataChanged(index(0), index(_conflictData.size() - 1), { ConflictSelected });
    if (_allConflictingSelected != selected) {
        _allConflictingSelected = selected;
        emit allConflictingSelectedChanged();
    }
}

void SyncConflictsModel::applySolution()
{
    // Used only to write the solution's name to the log instead of its number.
    const QMetaEnum solutionNames = QMetaEnum::fromType<ConflictSolver::Solution>();
    for (const auto &info : qAsConst(_conflictData)) {
        if (!info.existingSelected && !info.conflictSelected)
            continue;
        // A row whose folder is gone names no files: there is nothing to
        // solve, and the solver must never be handed empty paths.
        if (info.conflictFilePath.isEmpty() || info.existingFilePath.isEmpty())
            continue;
        const auto solution = solutionFor(info);
        qCInfo(lcSyncConflictsModel) << info.conflictFilePath << info.existingFilePath << solutionNames.valueToKey(solution);
        // A new solver for each row, so no file name carries over from the row before.
        ConflictSolver solver;
        solver.setLocalVersionFilename(info.conflictFilePath);
        solver.setRemoteVersionFilename(info.existingFilePath);
        solver.exec(solution);
    }
}

} // namespace VYC
