#include "folderwatcher_linux.h"

#include "folderwatcher.h"
#include "platform/dirwatcher.h"

#include <QDir>
#include <QFileInfo>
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
    stop();
    wait();
}

void WatcherThread::stop()
{
    _done = 1;
    _watcher->stop();
}

void WatcherThread::run()
{
    if (_done)
        return;
    if (!_watcher->open()) {
        qCWarning(lcFolderWatcher) << "Failed to watch" << _path << ", error:" << _watcher->errorString();
        emit becameUnreliable(tr("Changes in %1 cannot be watched: %2").arg(_path, _watcher->errorString()));
        return;
    }
    Platform::DirWatcher::Sink sink;
    sink.changed = [this](const QString &path) {
        if (!_pending->add(path))
            return;
        QStringList below;
        const QFileInfo info(path);
        if (info.isDir() && !info.isSymLink())
            FolderWatcher::appendSubPaths(QDir(path), below);
        emit changed(path, below);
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

void WatcherThread::PendingPaths::take(const QString &path)
{
    QMutexLocker lock(&mutex);
    paths.remove(path);
}

FolderWatcherPrivate::FolderWatcherPrivate(FolderWatcher *owner, const QString &path)
    : _parent(owner)
    , _thread(new WatcherThread(path))
{
    // Every report crosses to the GUI thread queued, in the order made; a
    // path whose report still waits there is not queued again.
    connect(_thread.get(), &WatcherThread::changed, _parent,
        [owner, pending = _thread->pendingPaths()](const QString &changedPath, const QStringList &below) {
            pending->take(changedPath);
            owner->changeDetected(QStringList{ changedPath } + below);
        },
        Qt::QueuedConnection);
    connect(_thread.get(), &WatcherThread::lostChanges, _parent, &FolderWatcher::lostChanges, Qt::QueuedConnection);
    connect(_thread.get(), &WatcherThread::ready, this, [this] { _ready = 1; }, Qt::QueuedConnection);
    // Until the root is back and armed again nothing is watched.
    connect(_thread.get(), &WatcherThread::rootGone, this, [this] { _ready = 0; }, Qt::QueuedConnection);
    connect(_thread.get(), &WatcherThread::becameUnreliable, _parent,
        [owner](const QString &message) { owner->setUnreliable(message); }, Qt::QueuedConnection);
    _thread->start();
}

FolderWatcherPrivate::~FolderWatcherPrivate()
{
    // Waits without limit: the stop ends the thread's wait at once.
    _thread->stop();
    _thread->wait();
}

} // namespace VYC
