/*
 * Turns the per-item reports of a sync run into counts, smoothed rates and time estimates, words
 * an item's action or result for display, and relays progress by signal. Totals are collected
 * first through adjustTotalsForFile; then setProgressItem reports the bytes of items under way and
 * setProgressComplete moves them into the finished sum, both refreshing the byte counter. Each
 * timer tick turns the movement since the previous one into rates, which totalProgress,
 * fileProgress and optimisticEta read on demand. Totals must come before completions, because a
 * counter is cut off at its total.
 */
#include "progressdispatcher.h"

#include <QCoreApplication>

#include <cmath>
#include <limits>

namespace VYC {

namespace {

    // Converting a double beyond the range of quint64 is undefined; a crawling
    // rate can produce such an estimate.
    quint64 toMsecs(double value)
    {
        // Written as a negation so that NaN, which fails every comparison, also gives 0.
        if (!(value > 0))
            return 0;
        // As a double the maximum rounds up to 2^64, so equality has to be caught too: that value
        // no longer fits.
        if (value >= double(std::numeric_limits<quint64>::max()))
            return std::numeric_limits<quint64>::max();
        return static_cast<quint64>(value);
    }

    QString trProgress(const char *text)
    {
        return QCoreApplication::translate("progress", text);
    }

} // namespace

// Progress here is the namespace, not the struct nested in ProgressInfo.
QString Progress::asResultString(const SyncFileItem &item)
{
    switch (item._instruction) {
    case QUARN_INSTRUCTION_SYNC:
    case QUARN_INSTRUCTION_NEW:
    case QUARN_INSTRUCTION_TYPE_CHANGE:
        // Any direction but Up reads as a download, including an item with no direction set.
        if (item._direction != SyncFileItem::Up) {
            if (item._type == ItemTypeVirtualFile)
                return trProgress("Virtual file created");
            if (item._type == ItemTypeVirtualFileDehydration)
                return trProgress("Replaced by virtual file");
            return trProgress("Downloaded");
        }
        return trProgress("Uploaded");
    case QUARN_INSTRUCTION_CONFLICT:
        return trProgress("Server version downloaded, copied changed local file into conflict file");
    case QUARN_INSTRUCTION_CASE_CLASH_CONFLICT:
        return trProgress("Server version downloaded, copied changed local file into case conflict conflict file");
    case QUARN_INSTRUCTION_REMOVE:
        return trProgress("Deleted");
    case QUARN_INSTRUCTION_EVAL_RENAME:
    case QUARN_INSTRUCTION_RENAME:
        return trProgress("Moved to %1").arg(item._renameTarget);
    case QUARN_INSTRUCTION_IGNORE:
        return trProgress("Ignored");
    case QUARN_INSTRUCTION_STAT_ERROR:
        return trProgress("Filesystem access error");
    case QUARN_INSTRUCTION_ERROR:
        return trProgress("Error");
    case QUARN_INSTRUCTION_UPDATE_METADATA:
        return trProgress("Updated local metadata");
    default:
        return trProgress("Unknown");
    }
}

// Unlike asResultString, conflicts follow the direction here, and an instruction not listed gives
// an empty string instead of "Unknown".
QString Progress::asActionString(const SyncFileItem &item)
{
    switch (item._instruction) {
    case QUARN_INSTRUCTION_CONFLICT:
    case QUARN_INSTRUCTION_SYNC:
    case QUARN_INSTRUCTION_NEW:
    case QUARN_INSTRUCTION_TYPE_CHANGE:
    case QUARN_INSTRUCTION_CASE_CLASH_CONFLICT:
        if (item._direction != SyncFileItem::Up)
            return trProgress("downloading");
        return trProgress("uploading");
    case QUARN_INSTRUCTION_REMOVE:
        return trProgress("deleting");
    case QUARN_INSTRUCTION_EVAL_RENAME:
    case QUARN_INSTRUCTION_RENAME:
        return trProgress("moving");
    case QUARN_INSTRUCTION_IGNORE:
        return trProgress("ignoring");
    case QUARN_INSTRUCTION_STAT_ERROR:
    case QUARN_INSTRUCTION_ERROR:
        return trProgress("error");
    case QUARN_INSTRUCTION_UPDATE_METADATA:
        return trProgress("updating local metadata");
    default:
        return QString();
    }
}

// An ignored file counts as a warning too, so callers that treat it apart must ask isIgnoredKind
// as well.
bool Progress::isWarningKind(SyncFileItem::Status kind)
{
    return kind != SyncFileItem::NoStatus && kind != SyncFileItem::Success;
}

bool Progress::isIgnoredKind(SyncFileItem::Status kind)
{
    return kind == SyncFileItem::FileIgnored;
}

// ---- ProgressInfo::Progress ----

ProgressInfo::Estimates ProgressInfo::Progress::estimates() const
{
    Estimates est;
    est.estimatedBandwidth = static_cast<qint64>(_progressPerSec);
    // A zero rate leaves the time at 0, which then means "not known" rather than "finished". The
    // time is rounded to whole seconds: 10,000,000 bytes left at 3,000,000 per second give 3000
    // ms.
    if (_progressPerSec != 0)
        est.estimatedEta = toMsecs(std::round(double(_total - _completed) / _progressPerSec) * 1000.0);
    return est;
}

void ProgressInfo::Progress::setCompleted(qint64 completed)
{
    // The total must be set before this call, or the value is cut to the old one.
    _completed = qMin(completed, _total);
    // Pulling the previous mark back along with the counter keeps the next difference in update at
    // zero or above.
    _prevCompleted = qMin(_prevCompleted, _completed);
}

void ProgressInfo::Progress::update()
{
    // The weight of the old rate starts at 0, so the first update takes the measured rate as it
    // is; the next ones use 0.27 and 0.459, nearing 0.9.
    const double smoothing = 0.9 * (1.0 - _initialSmoothing);
    _initialSmoothing *= 0.7;
    _progressPerSec = smoothing * _progressPerSec + (1.0 - smoothing) * double(_completed - _prevCompleted);
    _prevCompleted = _completed;
}

// ---- ProgressInfo ----

ProgressInfo::ProgressInfo()
{
    connect(&_updateEstimatesTimer, &QTimer::timeout, this, &ProgressInfo::updateEstimates);
    reset();
}

void ProgressInfo::reset()
{
    _status = Starting;
    _currentItems.clear();
    _currentDiscoveredRemoteFolder.clear();
    _currentDiscoveredLocalFolder.clear();
    _sizeProgress = Progress();
    _fileProgress = Progress();
    _totalSizeOfCompletedJobs = 0;
    // These starting rates act as a floor: updateEstimates only raises them, so the divisions by
    // them cannot hit zero.
    _maxBytesPerSecond = 2000000.0;
    _maxFilesPerSecond = 10.0;
    _updateEstimatesTimer.stop();
    _lastCompletedItem = SyncFileItem();
}

void ProgressInfo::startEstimateUpdates()
{
    // The interval is part of the arithmetic: Progress::update takes the plain difference between
    // two ticks as a rate per second.
    _updateEstimatesTimer.start(1000);
}

void ProgressInfo::stopEstimateUpdates()
{
    _updateEstimatesTimer.stop();
}

bool ProgressInfo::isUpdatingEstimates() const
{
    return _updateEstimatesTimer.isActive();
}

bool ProgressInfo::isSizeDependent(const SyncFileItem &item)
{
    return !item.isDirectory()
        && (item._instruction == QUARN_INSTRUCTION_CONFLICT
            || item._instruction == QUARN_INSTRUCTION_SYNC
            || item._instruction == QUARN_INSTRUCTION_NEW
            || item._instruction == QUARN_INSTRUCTION_TYPE_CHANGE)
        && !(item._type == ItemTypeVirtualFile || item._type == ItemTypeVirtualFileDehydration);
}

// The totals, the running items and the completions all pass this same test, so that what is
// counted as done was also counted in the total. Instructions not listed, such as removals and
// renames, do count.
bool ProgressInfo::isCounted(const SyncFileItem &item)
{
    switch (item._instruction) {
    case QUARN_INSTRUCTION_NONE:
    case QUARN_INSTRUCTION_IGNORE:
    case QUARN_INSTRUCTION_ERROR:
    case QUARN_INSTRUCTION_UPDATE_METADATA:
        return false;
    default:
        return true;
    }
}

void ProgressInfo::adjustTotalsForFile(const SyncFileItem &item)
{
    if (!isCounted(item))
        return;
    // A completion that comes before its total is cut off by setCompleted, and the file count does
    // not regain it later.
    _fileProgress._total += item._affectedItems;
    if (isSizeDependent(item))
        _sizeProgress._total += item._size;
}

void ProgressInfo::setProgressItem(const SyncFileItem &item, qint64 completed)
{
    if (!isCounted(item))
        return;
    ProgressItem &entry = _currentItems[item._file];
    entry._item = item;
    // Set before setCompleted, since a new entry has a total of 0 and would cut the value to 0.
    entry._progress._total = item._size;
    entry._progress.setCompleted(completed);
    recomputeCompletedSize();

    // While transfers move, no item counts as "the last one completed".
    _lastCompletedItem = SyncFileItem();
}

void ProgressInfo::setProgressComplete(const SyncFileItem &item)
{
    if (!isCounted(item))
        return;
    // The item leaves the running ones before its full size joins the finished sum; otherwise its
    // bytes would count twice. A 100-byte file with 60 bytes reported moves the sum from 60 to
    // 100, not 160.
    _currentItems.remove(item._file);
    _fileProgress.setCompleted(_fileProgress._completed + item._affectedItems);
    if (isSizeDependent(item))
        _totalSizeOfCompletedJobs += item._size;
    recomputeCompletedSize();
    _lastCompletedItem = item;
}

qint64 ProgressInfo::completedFiles() const
{
    return _fileProgress._completed;
}

qint64 ProgressInfo::totalFiles() const
{
    return _fileProgress._total;
}

// Items in transfer count as reached: 3 completed and 2 running give 5.
qint64 ProgressInfo::currentFile() const
{
    return completedFiles() + _currentItems.size();
}

qint64 ProgressInfo::completedSize() const
{
    return _sizeProgress._completed;
}

qint64 ProgressInfo::totalSize() const
{
    return _sizeProgress._total;
}

ProgressInfo::Status ProgressInfo::status() const
{
    return _status;
}

ProgressInfo::Estimates ProgressInfo::fileProgress(const SyncFileItem &item) const
{
    const auto it = _currentItems.constFind(item._file);
    // An item not in transfer gets zero estimates.
    if (it == _currentItems.constEnd())
        return Progress().estimates();
    return it->_progress.estimates();
}

ProgressInfo::Estimates ProgressInfo::totalProgress() const
{
    const Estimates file = _fileProgress.estimates();
    // With no bytes to move, the bandwidth returned is in files per second.
    if (_sizeProgress._total == 0)
        return file;

    const Estimates size = _sizeProgress.estimates();

    // While many small files move quickly and few bytes flow, lean on the
    // optimistic file-based time; while bytes flow well, follow the byte rate.
    const double beOptimisticBelow = 0.5;
    const double beNotOptimisticAbove = 0.8;
    // Rises from 0 at half the best file rate to 1 at 80% of it: with a best of 10, a rate of 6.5
    // gives 1.5 / 3 = 0.5.
    double fileFactor = (_fileProgress._progressPerSec - beOptimisticBelow * _maxFilesPerSecond)
        / ((beNotOptimisticAbove - beOptimisticBelow) * _maxFilesPerSecond);
    fileFactor = qBound(0.0, fileFactor, 1.0);

    const double lowByteRate = 0.01;
    const double goodByteRate = 0.1;
    // The same ramp between 1% and 10% of the best byte rate: with a best of 2,000,000, a rate of
    // 110,000 gives 90,000 / 180,000 = 0.5.
    double sizeFactor = (_sizeProgress._progressPerSec - lowByteRate * _maxBytesPerSecond)
        / ((goodByteRate - lowByteRate) * _maxBytesPerSecond);
    sizeFactor = qBound(0.0, sizeFactor, 1.0);

    // Optimism needs fast files and slow bytes together; the two examples above give 0.5 * 0.5 =
    // 0.25.
    const double weight = fileFactor * (1.0 - sizeFactor);

    Estimates result;
    result.estimatedEta = toMsecs(double(optimisticEta()) * weight + double(size.estimatedEta) * (1.0 - weight));
    result.estimatedBandwidth = size.estimatedBandwidth;
    return result;
}

quint64 ProgressInfo::optimisticEta() const
{
    // File and byte times are added: 50 files at 10 per second and 10,000,000 bytes at 2,000,000
    // per second make 10,000 ms.
    return toMsecs(double(totalFiles() - completedFiles()) / _maxFilesPerSecond * 1000.0
        + double(totalSize() - completedSize()) / _maxBytesPerSecond * 1000.0);
}

bool ProgressInfo::trustEta() const
{
    // The comparison is strict, so with nothing left, when the optimistic time is 0, the answer is
    // false.
    return double(totalProgress().estimatedEta) < 100.0 * double(optimisticEta());
}

void ProgressInfo::updateEstimates()
{
    _sizeProgress.update();
    _fileProgress.update();
    for (auto &entry : _currentItems)
        entry._progress.update();

    // Must follow the updates above, so that a new best rate is seen in the same tick.
    _maxFilesPerSecond = qMax(_fileProgress._progressPerSec, _maxFilesPerSecond);
    _maxBytesPerSecond = qMax(_sizeProgress._progressPerSec, _maxBytesPerSecond);
}

void ProgressInfo::recomputeCompletedSize()
{
    // Summed afresh on each call, so repeated reports for one item replace each other instead of
    // adding up.
    qint64 r = _totalSizeOfCompletedJobs;
    for (const auto &entry : qAsConst(_currentItems)) {
        if (isSizeDependent(entry._item))
            r += entry._progress._completed;
    }
    _sizeProgress.setCompleted(r);
}

// ---- ProgressDispatcher ----

ProgressDispatcher *ProgressDispatcher::_instance = nullptr;

ProgressDispatcher *ProgressDispatcher::instance()
{
    if (!_instance)
        _instance = new ProgressDispatcher();
    return _instance;
}

ProgressDispatcher::ProgressDispatcher(QObject *parent)
    : QObject(parent)
{
}

ProgressDispatcher::~ProgressDispatcher() = default;

void ProgressDispatcher::setProgressInfo(const QString &folder, const ProgressInfo &progress)
{
    // Progress without a folder name is dropped, as listeners could not tell whose it is.
    if (folder.isEmpty())
        return;
    emit progressInfo(folder, progress);
}

} // namespace VYC
