/*
 * Polls a set of paths on a repeating timer: addFile() puts a path in, and checkFiles() announces
 * each unlocked one with fileUnlocked() and takes it out.
 */
#include "lockwatcher.h"

#include "filesystembase.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcLockWatcher, "skarvelin.gui.lockwatcher", QtInfoMsg)

namespace VYC {

LockWatcher::LockWatcher(QObject *parent, std::chrono::milliseconds interval)
    : QObject(parent)
{
    connect(&_timer, &QTimer::timeout, this, &LockWatcher::checkFiles);
    _timer.start(interval);
}

void LockWatcher::addFile(const QString &path)
{
    qCInfo(lcLockWatcher) << "Watching for lock of" << path << "being released";
    _watchedPaths.insert(path);
}

void LockWatcher::checkFiles()
{
    QSet<QString> unlocked;
    for (const auto &path : qAsConst(_watchedPaths)) {
        // A file that is gone holds no lock either.
        if (!FileSystem::isFileLocked(path)) {
            qCInfo(lcLockWatcher) << "Lock of" << path << "was released";
            emit fileUnlocked(path);
            // Collected here and removed after the loop, since erasing from the set while
            // iterating over it would invalidate the iterator.
            unlocked.insert(path);
        }
    }
    _watchedPaths -= unlocked;
}

} // namespace VYC
