/*
 * Carries the changes of a directory tree from a watcher thread to the GUI thread. The watcher's
 * callbacks put each changed path, with a listing of what lies below it, into a queue guarded by a
 * mutex, and signal only when that queue was empty. On the GUI thread takeReports() drains it into
 * FolderWatcher::changeDetected() in parts, returning to the event loop when its time slice is
 * spent. Readiness, losses and errors travel as queued signals, while the time of the last removal
 * is an atomic read directly.
 */
#include "folderwatcher_linux.h"

#include "folderwatcher.h"
#include "platform/dirwatcher.h"

#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QLoggingCategory>

#include <chrono>

Q_DECLARE_LOGGING_CATEGORY(lcFolderWatcher)

namespace VYC {

namespace {
qint64 steadyMsecs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
} // namespace

WatcherThread::WatcherThread(const QString &path)
    : _path(path)
    , _watcher(new Platform::DirWatcher(path))
{
}

WatcherThread::~WatcherThread()
{
    // run() uses the members through its callbacks, so it must have ended before they are
    // destroyed.
    stop();
    wait();
}

void WatcherThread::stop()
{
    // Set first, so that a run() which has not begun yet returns at once instead of opening the
    // watcher.
    _done = 1;
    _watcher->stop();
}

void WatcherThread::run()
{
    if (_done)
        return;
    // After a failure run() ends without ready(), so isReady() stays false for this back-end.
    if (!_watcher->open()) {
        qCWarning(lcFolderWatcher) << "Failed to watch" << _path << ", error:" << _watcher->errorString();
        emit becameUnreliable(tr("Changes in %1 cannot be watched: %2").arg(_path, _watcher->errorString()));
        return;
    }
    Platform::DirWatcher::Sink sink;
    sink.changed = [this](const QString &path) {
        if (!_pending->add(path))
            return;
        // Listed here so that a tree put back or copied in does not hold
        // the GUI thread.
        QStringList below;
        const QFileInfo info(path);
        if (info.isDir() && !info.isSymLink())
            FolderWatcher::appendSubPaths(QDir(path), below);
        if (_pending->push(path, below))
            emit changed();
    };
    sink.ready = [this] { emit ready(); };
    sink.rootGone = [this] { emit rootGone(); };
    sink.lostChanges = [this] { emit lostChanges(); };
    sink.unreliable = [this](const QString &message) { emit becameUnreliable(message); };
    sink.removed = [this] { _lastRemoval.store(steadyMsecs(), std::memory_order_relaxed); };
    _watcher->run(sink);
    qCDebug(lcFolderWatcher) << "Watcher thread for" << _path << "ends";
}

qint64 WatcherThread::msecSinceLastRemoval() const
{
    const qint64 last = _lastRemoval.load(std::memory_order_relaxed);
    return last < 0 ? -1 : qMax<qint64>(0, steadyMsecs() - last);
}

bool WatcherThread::PendingPaths::add(const QString &path)
{
    QMutexLocker lock(&mutex);
    if (paths.contains(path))
        return false;
    paths.insert(path);
    return true;
}

bool WatcherThread::PendingPaths::push(const QString &path, const QStringList &below)
{
    QMutexLocker lock(&mutex);
    reports.emplace_back(path, below);
    // A size of 1 means the queue was empty before; a second report pushed before the first is
    // taken makes it 2 and brings no new signal.
    return reports.size() == 1;
}

bool WatcherThread::PendingPaths::takeFirst(QString *path, QStringList *below)
{
    QMutexLocker lock(&mutex);
    if (reports.empty())
        return false;
    *path = std::move(reports.front().first);
    *below = std::move(reports.front().second);
    reports.pop_front();
    // The path leaves the set under the same lock as its report leaves the queue, so a later
    // change passes add() again.
    paths.remove(*path);
    return true;
}

FolderWatcherPrivate::FolderWatcherPrivate(FolderWatcher *owner, const QString &path)
    : _parent(owner)
    , _thread(new WatcherThread(path))
{
    // Every report crosses to the GUI thread queued, in the order made; a
    // path whose report still waits there is not queued again.
    connect(_thread.get(), &WatcherThread::changed, this, &FolderWatcherPrivate::takeReports, Qt::QueuedConnection);
    connect(_thread.get(), &WatcherThread::lostChanges, _parent, &FolderWatcher::lostChanges, Qt::QueuedConnection);
    connect(_thread.get(), &WatcherThread::ready, this, [this] { _ready = 1; }, Qt::QueuedConnection);
    // Until the root is back and armed again nothing is watched.
    connect(_thread.get(), &WatcherThread::rootGone, this, [this] { _ready = 0; }, Qt::QueuedConnection);
    connect(_thread.get(), &WatcherThread::becameUnreliable, _parent,
        [owner](const QString &message) { owner->setUnreliable(message); }, Qt::QueuedConnection);
    _thread->start();
}

void FolderWatcherPrivate::takeReports()
{
    // A tree put back is one report of thousands of paths: it is handed on
    // in parts of this many.
    static constexpr int partSize = 1000;
    static constexpr qint64 sliceMsecs = 20;
    _takeScheduled = false;
    QElapsedTimer slice;
    slice.start();
    const auto pending = _thread->pendingPaths();
    for (;;) {
        if (_treeReported >= _tree.size()) {
            _tree.clear();
            _treeReported = 0;
            QString path;
            QStringList below;
            if (!pending->takeFirst(&path, &below))
                return;
            _tree = QStringList{ path } + below;
        }
        // A tree of 2500 paths goes out as 1000, 1000 and 500; the next pass finds _treeReported
        // at 2500 and takes a new report.
        const int count = qMin(partSize, int(_tree.size()) - _treeReported);
        const QStringList part = count == _tree.size() ? _tree : _tree.mid(_treeReported, count);
        _treeReported += count;
        _parent->changeDetected(part);
        // Checked after a part, so a call with work waiting hands on at least one, however slow.
        if (slice.elapsed() >= sliceMsecs) {
            if (!_takeScheduled) {
                _takeScheduled = true;
                // Needed to go on: while reports are left in the queue push() returns false, so no
                // changed() would come for them. _tree and _treeReported keep the place.
                QMetaObject::invokeMethod(this, &FolderWatcherPrivate::takeReports, Qt::QueuedConnection);
            }
            return;
        }
    }
}

FolderWatcherPrivate::~FolderWatcherPrivate()
{
    // Waits without limit: the stop ends the thread's wait at once.
    _thread->stop();
    _thread->wait();
}

} // namespace VYC
