#include "dirwatcher.h"

#include "directoryentries.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QSet>
#include <QVector>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcDirWatcher, "skarvelin.platform.dirwatcher", QtInfoMsg)

namespace VYC {
namespace Platform {

namespace {

constexpr uint32_t watchMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM
    | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF
    // A symbolic link to a directory is watched as the link's parent sees
    // it, never followed out of the tree.
    | IN_DONT_FOLLOW | IN_ONLYDIR;

// How long to wait before trying a root that could not be watched again.
constexpr int rootRetryMs = 2000;

// How long changes gather in the kernel's queue before they are read.
constexpr int coalesceMs = 50;

std::atomic<int> s_watchLimit{ -1 };
std::atomic<int> s_watchesHeld{ 0 };

QMutex s_runningMutex;
QSet<DirWatcher *> s_running;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

// True when the name comes back to the same bytes: a change of a name that
// does not is reported as its parent, so nothing reports a path that does
// not exist.
bool decodesLosslessly(const QByteArray &name, QString *decoded)
{
    *decoded = QFile::decodeName(name);
    return QFile::encodeName(*decoded) == name;
}

} // namespace

DirWatcher::DirWatcher(const QString &root)
    : _root(QDir::cleanPath(root))
    , _rootBytes(QFile::encodeName(_root))
{
}

DirWatcher::~DirWatcher()
{
    if (_inotifyFd >= 0) {
        s_watchesHeld -= _dirs.size();
        ::close(_inotifyFd);
    }
    if (_stopFd >= 0)
        ::close(_stopFd);
}

bool DirWatcher::open()
{
    _inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (_inotifyFd < 0) {
        _error = QStringLiteral("inotify_init1: %1").arg(errnoText(errno));
        return false;
    }
    _stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (_stopFd < 0) {
        _error = QStringLiteral("eventfd: %1").arg(errnoText(errno));
        return false;
    }
    // A stop that came before the descriptors existed still counts.
    if (_done)
        stop();
    return true;
}

void DirWatcher::stop()
{
    _done = true;
    if (_stopFd >= 0) {
        const uint64_t one = 1;
        // The counter cannot overflow from these writes; a failure leaves
        // the flag, which run() checks before every wait.
        [[maybe_unused]] const auto written = ::write(_stopFd, &one, sizeof(one));
    }
}

int DirWatcher::watchCount() const
{
    return _dirs.size();
}

void DirWatcher::setWatchLimitForTesting(int limit)
{
    s_watchLimit = limit;
}

void DirWatcher::simulateOverflowForTesting()
{
    QMutexLocker locker(&s_runningMutex);
    for (auto *watcher : qAsConst(s_running)) {
        watcher->_overflowRequested = true;
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(watcher->_stopFd, &one, sizeof(one));
    }
}

bool DirWatcher::addWatch(const QByteArray &bytePath, const QString &reportPath, bool decodable, const Sink &sink)
{
    int wd = -1;
    int error = 0;
    const int limit = s_watchLimit;
    if (limit >= 0 && s_watchesHeld >= limit && !_wdByPath.contains(bytePath)) {
        error = ENOSPC;
    } else {
        wd = inotify_add_watch(_inotifyFd, bytePath.constData(), watchMask);
        error = errno;
    }
    if (wd < 0) {
        if (error == ENOSPC || error == ENOMEM) {
            qCWarning(lcDirWatcher) << "Could not watch" << reportPath << ":" << errnoText(error);
            if (!_unreliableReported) {
                _unreliableReported = true;
                if (sink.unreliable) {
                    sink.unreliable(QStringLiteral("The directory %1 could not be watched for changes: the number of "
                                                   "watches per user (fs.inotify.max_user_watches) is exhausted.")
                                        .arg(reportPath));
                }
            }
        } else {
            // The directory vanished or became a file meanwhile; its parent
            // reports that.
            qCDebug(lcDirWatcher) << "Could not watch" << reportPath << ":" << errnoText(error);
        }
        return false;
    }

    auto existing = _dirs.find(wd);
    if (existing == _dirs.end()) {
        ++s_watchesHeld;
    } else if (existing->bytePath != bytePath) {
        // The same directory under a new name (found again after an overflow).
        _wdByPath.remove(existing->bytePath);
    }
    _dirs.insert(wd, Dir{ bytePath, reportPath, decodable });
    _wdByPath.insert(bytePath, wd);
    return true;
}

void DirWatcher::armTree(const QByteArray &bytePath, const QString &reportPath, bool decodable, const Sink &sink)
{
    // Depth first with an explicit stack: deep trees do not grow the stack.
    QVector<Dir> pending{ Dir{ bytePath, reportPath, decodable } };
    while (!pending.isEmpty() && !_done) {
        const Dir dir = pending.takeLast();
        // The watch comes before the listing: what is made after it is
        // reported by the kernel, what was made before is found here.
        if (!addWatch(dir.bytePath, dir.reportPath, dir.decodable, sink))
            continue;
        DirectoryEntries entries;
        if (!entries.open(dir.bytePath))
            continue;
        QByteArray name;
        struct stat st;
        int statErrno = 0;
        while (entries.next(&name, &st, &statErrno)) {
            if (statErrno != 0 || !S_ISDIR(st.st_mode))
                continue;
            QString decodedName;
            const bool childDecodable = dir.decodable && decodesLosslessly(name, &decodedName);
            pending.append(Dir{ dir.bytePath + '/' + name,
                childDecodable ? dir.reportPath + QLatin1Char('/') + decodedName : dir.reportPath, childDecodable });
        }
    }
}

void DirWatcher::forgetTree(const QByteArray &bytePath)
{
    const QByteArray prefix = bytePath + '/';
    for (auto it = _dirs.begin(); it != _dirs.end();) {
        if (it->bytePath == bytePath || it->bytePath.startsWith(prefix)) {
            inotify_rm_watch(_inotifyFd, it.key());
            _wdByPath.remove(it->bytePath);
            --s_watchesHeld;
            it = _dirs.erase(it);
        } else {
            ++it;
        }
    }
}

void DirWatcher::handleOverflow(const Sink &sink)
{
    qCInfo(lcDirWatcher) << "Change queue of" << _root << "overflowed; reporting the whole tree";
    // Directories made meanwhile may lack their watch: arm the tree again
    // (a directory watched already keeps its watch).
    armTree(_rootBytes, _root, true, sink);
    if (sink.lostChanges)
        sink.lostChanges();
    if (sink.changed)
        sink.changed(_root);
}

bool DirWatcher::readEvents(const Sink &sink)
{
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t length = ::read(_inotifyFd, buffer, sizeof(buffer));
        if (length < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                return true;
            qCWarning(lcDirWatcher) << "Reading changes of" << _root << "failed:" << errnoText(errno);
            return false;
        }
        if (length == 0)
            return true;

        // A large write gives one modification per block; one report per
        // path and read is enough.
        QStringList reports;
        QSet<QString> reported;
        const auto report = [&](const QString &path) {
            if (!reported.contains(path)) {
                reported.insert(path);
                reports.append(path);
            }
        };

        for (ssize_t offset = 0; offset < length;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + offset);
            offset += sizeof(struct inotify_event) + event->len;

            if (event->mask & IN_Q_OVERFLOW) {
                for (const auto &path : qAsConst(reports))
                    sink.changed(path);
                reports.clear();
                reported.clear();
                handleOverflow(sink);
                continue;
            }
            const auto dirIt = _dirs.constFind(event->wd);
            if (dirIt == _dirs.constEnd())
                continue; // a watch removed already; its last events
            const Dir dir = *dirIt;

            if (event->mask & IN_IGNORED) {
                _dirs.remove(event->wd);
                if (_wdByPath.value(dir.bytePath, -1) == event->wd)
                    _wdByPath.remove(dir.bytePath);
                --s_watchesHeld;
                if (dir.bytePath == _rootBytes)
                    _rootGone = true;
                continue;
            }
            if (event->len == 0) {
                // Events of a watched directory itself: its parent reports
                // them, except for the root, which has no watched parent.
                // A root moved away keeps its watches but is no longer at
                // its path: what they report is elsewhere.
                if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && dir.bytePath == _rootBytes) {
                    if (sink.removed)
                        sink.removed();
                    report(_root);
                    _rootGone = true;
                }
                continue;
            }

            const QByteArray name(event->name);
            const bool isDir = event->mask & IN_ISDIR;
            if (isDir && !(event->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)))
                continue; // a directory's own attributes or time: echoes of changes inside it

            QString decodedName;
            const bool decodable = dir.decodable && decodesLosslessly(name, &decodedName);
            const QString path = decodable ? dir.reportPath + QLatin1Char('/') + decodedName : dir.reportPath;
            const QByteArray bytePath = dir.bytePath + '/' + name;

            if ((event->mask & (IN_MOVED_FROM | IN_DELETE)) && sink.removed)
                sink.removed();
            if (isDir && (event->mask & (IN_MOVED_FROM | IN_DELETE)))
                forgetTree(bytePath);
            if (isDir && (event->mask & (IN_CREATE | IN_MOVED_TO))) {
                // A directory moved within the tree lost its watches with
                // the IN_MOVED_FROM above and is armed afresh here.
                armTree(bytePath, path, decodable, sink);
            }
            report(path);
        }
        for (const auto &path : qAsConst(reports))
            sink.changed(path);
        if (_done || _rootGone)
            return true;
    }
}

void DirWatcher::armRoot(const Sink &sink)
{
    // The root must be watchable before anything else; until it is, try
    // again now and then, as a missing folder may appear later.
    bool warned = false;
    while (!_done && !addWatch(_rootBytes, _root, true, sink)) {
        // Out of watches: nothing to wait for; the owner reads whole trees.
        if (_unreliableReported)
            break;
        if (!warned)
            qCWarning(lcDirWatcher) << "Failed to watch" << _root << ", trying again every" << rootRetryMs << "ms";
        warned = true;
        struct pollfd stopPoll { _stopFd, POLLIN, 0 };
        ::poll(&stopPoll, 1, rootRetryMs);
    }
    if (!_done) {
        armTree(_rootBytes, _root, true, sink);
        if (!_done && sink.ready)
            sink.ready();
    }
}

void DirWatcher::run(const Sink &sink)
{
    {
        QMutexLocker locker(&s_runningMutex);
        s_running.insert(this);
    }

    armRoot(sink);

    struct pollfd fds[2] = { { _inotifyFd, POLLIN, 0 }, { _stopFd, POLLIN, 0 } };
    while (!_done) {
        if (_rootGone) {
            // Moved away or deleted, the root is not watched any more, and a
            // directory that takes its place later (moved back, or a copy
            // that comes back from another disk) is a new one: drop what is
            // left and arm the path again once it is there.
            qCInfo(lcDirWatcher) << "The watched root" << _root << "went; watching it again once it is back";
            _rootGone = false;
            forgetTree(_rootBytes);
            if (sink.rootGone)
                sink.rootGone();
            armRoot(sink);
            if (_done)
                break;
            if (sink.lostChanges)
                sink.lostChanges();
            if (sink.changed)
                sink.changed(_root);
            continue;
        }
        fds[0].revents = fds[1].revents = 0;
        const int result = ::poll(fds, 2, -1);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            qCWarning(lcDirWatcher) << "Waiting for changes of" << _root << "failed:" << errnoText(errno);
            break;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const auto readBytes = ::read(_stopFd, &count, sizeof(count));
            if (_done)
                break;
            if (_overflowRequested.exchange(false))
                handleOverflow(sink);
        }
        if (fds[0].revents & POLLIN) {
            // Changes come in bursts (a file written block by block, the
            // sync journal written at every commit): read them a moment
            // after the first, so that the kernel folds repeats of one
            // change into one and neither this thread nor the writer is
            // woken for each. A stop still ends the wait at once.
            struct pollfd stopPoll { _stopFd, POLLIN, 0 };
            if (::poll(&stopPoll, 1, coalesceMs) > 0)
                continue;
            if (!readEvents(sink))
                break;
        }
    }

    QMutexLocker locker(&s_runningMutex);
    s_running.remove(this);
}

}
}
