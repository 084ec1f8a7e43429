/*
 * Turns the events of a sync run into a status for each path of the folder. Three shared states
 * feed every answer: the problems found, the paths touched on disk, and a count of running work
 * per path. A run takes its items in slices, raising counts and rebuilding the problems; each
 * completed item then lowers its count and settles its problem, and the end of the run clears what
 * is left. State is changed before the matching signal goes out, because the status sent along is
 * worked out from that state.
 */
#include "syncfilestatustracker.h"

#include <QLoggingCategory>
#include <QThreadPool>

#include <algorithm>
#include <memory>
#include <vector>

#include "asserts.h"
#include "quarn_exclude.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcStatusTracker, "skarvelin.sync.statustracker", QtInfoMsg)

namespace {

    // Both callers test this before hasExcludedStatus, so an ignored item that has a blacklist
    // entry is filed as an error, and its parents then show a warning.
    bool hasErrorStatus(const SyncFileItem &item)
    {
        const auto status = item._status;
        return item._instruction == QUARN_INSTRUCTION_ERROR || status == SyncFileItem::FatalError
            || status == SyncFileItem::NormalError || status == SyncFileItem::DetailError
            || status == SyncFileItem::BlacklistedError || item._hasBlacklistEntry;
    }

    bool hasExcludedStatus(const SyncFileItem &item)
    {
        const auto status = item._status;
        return item._instruction == QUARN_INSTRUCTION_IGNORE || status == SyncFileItem::Conflict
            || status == SyncFileItem::FileIgnored || status == SyncFileItem::FileLocked
            || status == SyncFileItem::Restoration;
    }

    // Guards both the increment in takeItem and the decrement in slotItemCompleted. The counts
    // balance only if an item gives the same answer at both moments.
    bool showsAsPropagating(const SyncFileItem &item)
    {
        return item._instruction != QUARN_INSTRUCTION_NONE && item._instruction != QUARN_INSTRUCTION_UPDATE_METADATA
            && item._instruction != QUARN_INSTRUCTION_IGNORE && item._instruction != QUARN_INSTRUCTION_ERROR;
    }

    // Never yields UnknownShared, so the item's own status can be resolved without reading the
    // journal.
    SyncFileStatusTracker::SharedFlag sharedFlagOf(const SyncFileItem &item)
    {
        return item._remotePerm.hasPermission(RemotePermissions::Shared) ? SyncFileStatusTracker::Shared
                                                                          : SyncFileStatusTracker::NotShared;
    }

} // namespace

// Looks odd but is right: a file system that keeps letter case without telling names apart by it
// needs insensitive comparison.
Qt::CaseSensitivity SyncFileStatusTracker::pathCaseSensitivity()
{
    return Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
}

SyncFileStatusTracker::SyncFileStatusTracker(SyncEngine *syncEngine)
    : _engine(syncEngine)
{
    connect(syncEngine, &SyncEngine::aboutToPropagate, this, &SyncFileStatusTracker::slotAboutToPropagate);
    connect(syncEngine, &SyncEngine::itemCompleted, this, &SyncFileStatusTracker::slotItemCompleted);
    // Must be connected before the other slot on finished: Qt calls slots in connection order, and
    // the root's status would still come out as syncing if the counts were not cleared first.
    connect(syncEngine, &SyncEngine::finished, this, &SyncFileStatusTracker::slotSyncFinished);
    connect(syncEngine, &SyncEngine::started, this, &SyncFileStatusTracker::slotSyncEngineRunningChanged);
    connect(syncEngine, &SyncEngine::finished, this, &SyncFileStatusTracker::slotSyncEngineRunningChanged);
}

// Starts at the first key not less than the path and walks the keys that begin with it. With an
// error on "a/b", looking up "a" finds that key, sees "/" right after the prefix and gives a
// warning. An error on "a-b" sorts earlier, but is passed over because "-" follows the prefix. For
// the root, the empty prefix fits every key, so the first error found gives the warning.
SyncFileStatus::SyncFileStatusTag SyncFileStatusTracker::lookupProblem(const QString &pathToMatch, const ProblemsMap &problemMap)
{
    // Taken from the map itself, so that the comparisons below agree with the order of its keys.
    const Qt::CaseSensitivity cs = problemMap.key_comp().caseSensitivity;
    for (auto it = problemMap.lower_bound(pathToMatch); it != problemMap.cend(); ++it) {
        const QString &problemPath = it->first;
        const SyncFileStatus::SyncFileStatusTag severity = it->second;

        if (problemPath.compare(pathToMatch, cs) == 0) {
            return severity;
        }
        if (severity == SyncFileStatus::TagError && problemPath.startsWith(pathToMatch, cs)
            && (pathToMatch.isEmpty() || (problemPath.size() > pathToMatch.size() && problemPath.at(pathToMatch.size()) == QLatin1Char('/')))) {
            // An error anywhere below a directory shows as a warning on it.
            return SyncFileStatus::TagWarning;
        }
        // Keys sharing a prefix are adjacent in this order, so the first one without it ends the
        // search.
        if (!problemPath.startsWith(pathToMatch, cs)) {
            break;
        }
        // An excluded descendant, or a name that merely shares a prefix.
    }
    return SyncFileStatus::TagNone;
}

// The checks run by precedence: exclusion hides a touched path, and a touched path shows as
// syncing whatever the counts and problems say. The journal comes last and settles whether the
// path is known, meaning up to date by default instead of no status.
SyncFileStatus SyncFileStatusTracker::fileStatus(const QString &relativePath)
{
    ASSERT(!relativePath.endsWith(QLatin1Char('/')));

    if (relativePath.isEmpty()) {
        return resolveSyncAndErrorStatus(QString(), NotShared, PathKnown);
    }

    if (_engine->excludedFiles().isExcluded(_engine->localPath() + relativePath, _engine->localPath(), _engine->ignoreHiddenFiles())) {
        return SyncFileStatus(SyncFileStatus::TagExcluded);
    }

    if (_touchedPaths.contains(relativePath)) {
        return SyncFileStatus(SyncFileStatus::TagSyncing);
    }

    SyncJournalFileRecord rec;
    if (_engine->journal()->getFileRecord(relativePath, &rec) && rec.isValid()) {
        return resolveSyncAndErrorStatus(relativePath,
            rec._remotePerm.hasPermission(RemotePermissions::Shared) ? Shared : NotShared, PathKnown);
    }

    // A new path, or a journal that could not be read.
    return resolveSyncAndErrorStatus(relativePath, NotShared, PathUnknown);
}

// The local path ends in "/", so the root would keep that slash: "/data/sync/" plus an empty path
// becomes "/data/sync", while "a" gives "/data/sync/a".
QString SyncFileStatusTracker::getSystemDestination(const QString &relativePath)
{
    QString systemPath = _engine->localPath() + relativePath;
    if (systemPath.endsWith(QLatin1Char('/'))) {
        systemPath.chop(1);
    }
    return systemPath;
}

// A path's count is its own running item plus its direct children with a count. Only the step from
// 0 to 1 is announced and passed to the parent. Starting "a/b" sets "a/b", "a" and the root to 1;
// starting "a/c" then raises "a" to 2 and stops there, leaving the root at 1.
void SyncFileStatusTracker::incSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedState)
{
    const int count = _syncCount[relativePath]++;
    if (count != 0) {
        return;
    }
    // Parents are passed on with UnknownShared, since the item says nothing about their sharing;
    // fileStatus reads it from the journal.
    const SyncFileStatus status = sharedState == UnknownShared ? fileStatus(relativePath)
                                                               : resolveSyncAndErrorStatus(relativePath, sharedState);
    emit fileStatusChanged(getSystemDestination(relativePath), status);

    ASSERT(!relativePath.endsWith(QLatin1Char('/')));
    if (!relativePath.isEmpty()) {
        const int lastSlash = relativePath.lastIndexOf(QLatin1Char('/'));
        incSyncCountAndEmitStatusChanged(lastSlash == -1 ? QString() : relativePath.left(lastSlash), UnknownShared);
    }
}

// Mirrors the increment and needs an earlier one for the same path. With "a/b" and "a/c" running,
// finishing "a/b" lowers "a" from 2 to 1 and stops; finishing "a/c" brings "a" and then the root
// to 0, announcing each.
void SyncFileStatusTracker::decSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedState)
{
    const int count = --_syncCount[relativePath];
    if (count != 0) {
        return;
    }
    // Dropped before the status is resolved, and so that the hash is empty again once all work is
    // done, as slotAboutToPropagate asserts.
    _syncCount.remove(relativePath);

    const SyncFileStatus status = sharedState == UnknownShared ? fileStatus(relativePath)
                                                               : resolveSyncAndErrorStatus(relativePath, sharedState);
    emit fileStatusChanged(getSystemDestination(relativePath), status);

    ASSERT(!relativePath.endsWith(QLatin1Char('/')));
    if (!relativePath.isEmpty()) {
        const int lastSlash = relativePath.lastIndexOf(QLatin1Char('/'));
        decSyncCountAndEmitStatusChanged(lastSlash == -1 ? QString() : relativePath.left(lastSlash), UnknownShared);
    }
}

void SyncFileStatusTracker::slotAboutToPropagate(SyncFileItemVector &items)
{
    // Has to precede the swap below: it puts the unfinished run's old problems back into the map,
    // from where they pass to the new preparation.
    if (_preparation)
        abandonPreparation();
    ASSERT(_syncCount.isEmpty());

    _preparation = std::make_unique<Preparation>();
    // A slice still queued for an earlier run carries an older number and is ignored when it
    // arrives.
    _preparation->id = ++_lastPreparationId;
    _preparation->items = items;
    // Leaves the problem map empty for this run to fill. The old entries are kept to find out
    // later which problems have gone.
    std::swap(_problemMap, _preparation->oldProblems);

    // A line per item: with many items, writing them to the log is most of
    // the work here. A worker writes them, in the items' order, while the
    // engine's thread (the GUI's in the program) goes on with the run.
    _preparation->logItems = lcStatusTracker().isInfoEnabled();
    _preparation->investigated = std::make_shared<std::vector<Investigated>>();
    if (_preparation->logItems)
        _preparation->investigated->reserve(size_t(items.size()));

    // The first slice runs right here. With up to 2000 items, preparedForPropagation is therefore
    // emitted before this slot returns; 4500 items take 2000 now, then 2000 and 500 from the event
    // loop.
    prepareNextSlice(_preparation->id);
}

void SyncFileStatusTracker::takeItem(const SyncFileItem &item)
{
    const QString destination = item.destination();
    if (_preparation->logItems)
        _preparation->investigated->push_back({ destination, item._status, item._instruction, item._direction });
    // What remains in the set after the last item are the touched paths without an item, which
    // finishPreparation relies on.
    _touchedPaths.remove(destination);

    if (hasErrorStatus(item)) {
        _problemMap[destination] = SyncFileStatus::TagError;
        invalidateParentPaths(destination);
    } else if (hasExcludedStatus(item)) {
        // Parents are not announced here, because lookupProblem lets only errors show on them.
        _problemMap[destination] = SyncFileStatus::TagExcluded;
    }

    const SharedFlag sharedFlag = sharedFlagOf(item);
    if (showsAsPropagating(item)) {
        incSyncCountAndEmitStatusChanged(destination, sharedFlag);
    } else {
        emit fileStatusChanged(getSystemDestination(destination), resolveSyncAndErrorStatus(destination, sharedFlag));
    }
}

void SyncFileStatusTracker::prepareNextSlice(quint64 preparationId)
{
    // A run that ended, or a later one, has its own.
    if (!_preparation || _preparation->id != preparationId)
        return;
    const int end = std::min(_preparation->next + itemsPerSlice, int(_preparation->items.size()));
    for (; _preparation->next < end; ++_preparation->next)
        takeItem(*_preparation->items.at(_preparation->next));
    if (_preparation->next < _preparation->items.size()) {
        // Queued, so other events get their turn between slices. With the tracker as context, Qt
        // drops the call if the tracker is destroyed first.
        QMetaObject::invokeMethod(this, [this, preparationId] { prepareNextSlice(preparationId); }, Qt::QueuedConnection);
        return;
    }
    finishPreparation();
}

void SyncFileStatusTracker::finishPreparation()
{
    // Moved out first, so that isPreparingPropagation is already false for whoever handles the
    // signals below.
    const std::unique_ptr<Preparation> preparation = std::move(_preparation);

    writeInvestigatedLines(*preparation);

    // Touched paths for which no item was produced lose their syncing state.
    QSet<QString> oldTouchedPaths;
    // The set must be empty before the statuses are asked for, or fileStatus would still answer
    // syncing for these paths.
    std::swap(_touchedPaths, oldTouchedPaths);
    for (const QString &touchedPath : qAsConst(oldTouchedPaths)) {
        emit fileStatusChanged(getSystemDestination(touchedPath), fileStatus(touchedPath));
    }

    // Problems that went away without an item of their own.
    ProblemsMap &oldProblems = preparation->oldProblems;
    // With old problems on "a/x" and "b" and a new one on "b", only "a/x" remains. If it was an
    // error, the root and "a" are announced before it, as they may lose their warning.
    for (const auto &problem : _problemMap) {
        oldProblems.erase(problem.first);
    }
    for (const auto &oldProblem : oldProblems) {
        const QString &path = oldProblem.first;
        if (oldProblem.second == SyncFileStatus::TagError) {
            invalidateParentPaths(path);
        }
        emit fileStatusChanged(getSystemDestination(path), fileStatus(path));
    }
    emit preparedForPropagation();
}

void SyncFileStatusTracker::writeInvestigatedLines(const Preparation &preparation)
{
    if (preparation.investigated->empty())
        return;
    // The worker shares ownership of the lines alone; the preparation itself is destroyed when the
    // caller returns.
    QThreadPool::globalInstance()->start([investigated = preparation.investigated] {
        for (const Investigated &line : qAsConst(*investigated))
            qCInfo(lcStatusTracker) << "Investigating" << line.destination << line.status << line.instruction << line.direction;
    });
}

void SyncFileStatusTracker::abandonPreparation()
{
    // Once this is empty, a slice still in the event queue does nothing.
    const std::unique_ptr<Preparation> preparation = std::move(_preparation);
    writeInvestigatedLines(*preparation);
    qCInfo(lcStatusTracker) << "The run ended before its items were all counted:" << preparation->next << "of"
                            << preparation->items.size();
    // insert keeps what the items taken have set.
    for (const auto &oldProblem : preparation->oldProblems)
        _problemMap.insert(oldProblem);
}

// Unlike takeItem, which fills a map that began empty, this also erases: an item that went well
// must lose the problem recorded before. The map is updated ahead of the decrement, since reaching
// 0 resolves the status from it.
void SyncFileStatusTracker::slotItemCompleted(const SyncFileItemPtr &item)
{
    const QString destination = item->destination();
    qCDebug(lcStatusTracker) << "Item completed" << destination << item->_status << item->_instruction;

    if (hasErrorStatus(*item)) {
        _problemMap[destination] = SyncFileStatus::TagError;
        invalidateParentPaths(destination);
    } else if (hasExcludedStatus(*item)) {
        _problemMap[destination] = SyncFileStatus::TagExcluded;
    } else {
        _problemMap.erase(destination);
    }

    const SharedFlag sharedFlag = sharedFlagOf(*item);
    if (showsAsPropagating(*item)) {
        decSyncCountAndEmitStatusChanged(destination, sharedFlag);
    } else {
        emit fileStatusChanged(getSystemDestination(destination), resolveSyncAndErrorStatus(destination, sharedFlag));
    }
}

void SyncFileStatusTracker::slotSyncFinished()
{
    if (_preparation)
        abandonPreparation();
    // Counts that did not return to 0 are dropped with the rest.
    QHash<QString, int> oldSyncCount;
    // Emptied before announcing, because a path that still had a count would resolve to syncing.
    std::swap(_syncCount, oldSyncCount);
    for (auto it = oldSyncCount.cbegin(); it != oldSyncCount.cend(); ++it) {
        if (it.key().endsWith(QLatin1Char('/'))) {
            continue;
        }
        emit fileStatusChanged(getSystemDestination(it.key()), fileStatus(it.key()));
    }
}

void SyncFileStatusTracker::slotSyncEngineRunningChanged()
{
    emit fileStatusChanged(getSystemDestination(QString()), resolveSyncAndErrorStatus(QString(), NotShared));
}

// Takes an absolute name: in "/data/sync/", "/data/sync/a/b" is stored as "a/b". The path then
// shows as syncing until a later preparation takes its item or clears the set.
void SyncFileStatusTracker::slotPathTouched(const QString &fileName)
{
    const QString folderPath = _engine->localPath();
    ASSERT(fileName.startsWith(folderPath));
    if (!fileName.startsWith(folderPath)) {
        return;
    }
    const QString localPath = fileName.mid(folderPath.size());
    _touchedPaths.insert(localPath);
    emit fileStatusChanged(fileName, SyncFileStatus(SyncFileStatus::TagSyncing));
}

void SyncFileStatusTracker::slotAddSilentlyExcluded(const QString &folderPath)
{
    _problemMap[folderPath] = SyncFileStatus::TagExcluded;
    emit fileStatusChanged(getSystemDestination(folderPath), resolveSyncAndErrorStatus(folderPath, NotShared));
}

// For "a/b/c" this announces the root, "a" and "a/b", but not the path itself. Call it after
// changing the problem map, as each status is computed at once.
void SyncFileStatusTracker::invalidateParentPaths(const QString &path)
{
    const QStringList splitPath = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (int i = 0; i < splitPath.size(); ++i) {
        const QString parentPath = QStringList(splitPath.mid(0, i)).join(QLatin1Char('/'));
        emit fileStatusChanged(getSystemDestination(parentPath), fileStatus(parentPath));
    }
}

SyncFileStatus SyncFileStatusTracker::resolveSyncAndErrorStatus(const QString &relativePath, SharedFlag sharedState,
    PathKnownFlag isPathKnown)
{
    SyncFileStatus status(isPathKnown == PathKnown ? SyncFileStatus::TagUpToDate : SyncFileStatus::TagNone);
    // Running work outranks problems, so a folder with an error below it shows as syncing until
    // its count is gone. Reading with value() adds no entry for unknown paths.
    if (_syncCount.value(relativePath)) {
        status.set(SyncFileStatus::TagSyncing);
    } else {
        const auto problem = lookupProblem(relativePath, _problemMap);
        if (problem != SyncFileStatus::TagNone) {
            status.set(problem);
        }
    }

    ASSERT(sharedState != UnknownShared,
        "The shared status needs to have been fetched from a SyncFileItem or the DB at this point.");
    if (sharedState == Shared) {
        status.setShared(true);
    }
    return status;
}

} // namespace VYC
