#include "folderwatcher.h"

#include "account.h"
#include "accountstate.h"
#include "capabilities.h"
#include "filesystem.h"
#include "filesystembase.h"
#include "folder.h"
#include "folderwatcher_linux.h"
#include "utility.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTimer>

#include <sys/stat.h>

#include <utility>

Q_LOGGING_CATEGORY(lcFolderWatcher, "skarvelin.gui.folderwatcher", QtInfoMsg)

namespace VYC {

namespace {

const QStringList &lockFilePrefixes()
{
    static const QStringList prefixes{ QStringLiteral(".~lock."), QStringLiteral("~$") };
    return prefixes;
}

FolderWatcher::Intervals s_intervals;

// lstat: a symbolic link exists as itself, whatever it points to.
bool entryExists(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace

FolderWatcher::FolderWatcher(Folder *folder)
    : QObject(folder)
    , _folder(folder)
{
    if (_folder && _folder->accountState() && _folder->accountState()->account()) {
        connect(_folder->accountState()->account().data(), &Account::capabilitiesChanged, this,
            &FolderWatcher::folderAccountCapabilitiesChanged);
        folderAccountCapabilitiesChanged();
    }
}

FolderWatcher::~FolderWatcher() = default;

void FolderWatcher::setIntervalsForTesting(const Intervals &intervals)
{
    s_intervals = intervals;
}

void FolderWatcher::init(const QString &root)
{
    _d.reset();
    _d.reset(new FolderWatcherPrivate(this, root));
    _timer.start();
}

bool FolderWatcher::isReady() const
{
    return _d && _d->isReady();
}

qint64 FolderWatcher::msecSinceLastRemoval() const
{
    return _d ? _d->msecSinceLastRemoval() : -1;
}

void FolderWatcher::setUnreliable(const QString &message)
{
    _isReliable = false;
    emit becameUnreliable(message);
}

void FolderWatcher::folderAccountCapabilitiesChanged()
{
    _shouldWatchForFileUnlocking = _folder->accountState()->account()->capabilities().filesLockAvailable();
}

void FolderWatcher::startNotificationTest(const QString &path)
{
    Q_ASSERT(_testNotificationPath.isEmpty());
    _testNotificationPath = path;
    startNotificationTestWhenReady();
}

void FolderWatcher::startNotificationTestWhenReady()
{
    if (!_d || !_d->isReady()) {
        QTimer::singleShot(s_intervals.readyRetry, this, &FolderWatcher::startNotificationTestWhenReady);
        return;
    }

    const QString path = _testNotificationPath;
    if (QFile::exists(path)) {
        const auto mtime = FileSystem::getModTime(path);
        FileSystem::setModTime(path, mtime + 1);
    } else {
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Append);
    }
    FileSystem::setFileHidden(path, true);

    QTimer::singleShot(s_intervals.notificationTest, this, [this]() {
        if (!_testNotificationPath.isEmpty())
            emit becameUnreliable(tr("The watcher did not receive a test notification."));
        _testNotificationPath.clear();
    });
}

void FolderWatcher::appendSubPaths(const QDir &dir, QStringList &subPaths)
{
    const QStringList entries = dir.entryList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const auto &name : entries) {
        const QString path = dir.path() + QLatin1Char('/') + name;
        // A name that does not decode losslessly comes back as a path that
        // does not exist; its directory, listed already, stands for it.
        if (!entryExists(path))
            continue;
        subPaths.append(path);
        const QFileInfo info(path);
        // Never through a link: it may point out of the folder, or back up
        // into it without end.
        if (info.isDir() && !info.isSymLink())
            appendSubPaths(QDir(path), subPaths);
    }
}

void FolderWatcher::changeDetected(const QString &path)
{
    QStringList paths{ path };
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        appendSubPaths(QDir(path), paths);
    changeDetected(paths);
}

void FolderWatcher::changeDetected(const QStringList &paths)
{
    // Editors save repeatedly: the same batch again within a short time is
    // held back and reported once when that time is over, however often it
    // came meanwhile. It is never dropped: it may be an edit made right
    // after a write that was reported (the program's own, for one).
    const QSet<QString> pathSet(paths.begin(), paths.end());
    if (pathSet == _lastPaths && _timer.isValid() && _timer.elapsed() < s_intervals.duplicateBatch.count()) {
        _repeatedPaths = paths;
        if (!_repeatTimer) {
            _repeatTimer = new QTimer(this);
            _repeatTimer->setSingleShot(true);
            connect(_repeatTimer, &QTimer::timeout, this, &FolderWatcher::reportRepeatedBatch);
        }
        if (!_repeatTimer->isActive())
            _repeatTimer->start(int(qMax<qint64>(0, s_intervals.duplicateBatch.count() - _timer.elapsed())));
        return;
    }
    reportBatch(paths);
}

void FolderWatcher::reportRepeatedBatch()
{
    const QStringList paths = std::exchange(_repeatedPaths, {});
    if (!paths.isEmpty())
        reportBatch(paths);
}

void FolderWatcher::reportBatch(const QStringList &paths)
{
    _lastPaths = QSet<QString>(paths.begin(), paths.end());
    _timer.restart();

    QSet<QString> changedPaths;
    QSet<QString> unlockedFiles;
    // Comparing canonical paths costs several system calls: only a path
    // with the test file's name is compared so.
    const QString testName = _testNotificationPath.mid(_testNotificationPath.lastIndexOf(QLatin1Char('/')) + 1);
    for (const auto &path : paths) {
        if (!_testNotificationPath.isEmpty() && path.endsWith(testName, Qt::CaseInsensitive)
            && Utility::fileNamesEqual(path, _testNotificationPath))
            _testNotificationPath.clear();

        if (_shouldWatchForFileUnlocking) {
            const QString unlocked = possiblyAddUnlockedFilePath(path);
            if (!unlocked.isEmpty())
                unlockedFiles.insert(unlocked);
        }

        if (!path.isEmpty())
            changedPaths.insert(path);
    }

    if (!unlockedFiles.isEmpty()) {
        qCDebug(lcFolderWatcher) << "Unlocked files:" << unlockedFiles;
        emit filesLockReleased(unlockedFiles);
    }

    if (changedPaths.isEmpty())
        return;
    // A tree put back reports thousands of paths: the log names a few.
    if (changedPaths.size() <= 20)
        qCInfo(lcFolderWatcher) << "Detected changes in paths:" << changedPaths;
    else
        qCInfo(lcFolderWatcher) << "Detected changes in" << changedPaths.size() << "paths, among them"
                                << QStringList(changedPaths.begin(), changedPaths.end()).mid(0, 20);
    for (const auto &path : qAsConst(changedPaths))
        emit pathChanged(path);
}

QString FolderWatcher::possiblyAddUnlockedFilePath(const QString &path)
{
    // The last non-empty part of the path, without splitting it: this runs
    // for every path of a batch, thousands when a tree is put back.
    int end = path.size();
    while (end > 0 && path.at(end - 1) == QLatin1Char('/'))
        --end;
    if (end == 0)
        return {};
    const int start = path.lastIndexOf(QLatin1Char('/'), end - 1) + 1;
    const QString lastPart = path.mid(start, end - start);

    QString prefix;
    for (const auto &candidate : lockFilePrefixes()) {
        if (lastPart.startsWith(candidate)) {
            prefix = candidate;
            break;
        }
    }
    if (prefix.isEmpty() || entryExists(path))
        return {};

    qCDebug(lcFolderWatcher) << "Found a lock file with prefix:" << prefix << "in path:" << path;

    // Only the lock file's own name carries the prefix: a directory on the
    // way that happens to contain it must stay as it is, or the document
    // looked for is another one.
    const int nameStart = path.lastIndexOf(QLatin1Char('/')) + 1;
    QString documentName = path.mid(nameStart);
    documentName.remove(prefix);
    const QString directory = path.left(nameStart);

    QStringList nameParts = documentName.split(QLatin1Char('.'));
    if (nameParts.size() < 2)
        return {};
    // "odt#" and the like: only ASCII letters and digits stay.
    const QByteArray rawExtension = nameParts.last().toUtf8();
    QByteArray extension;
    for (const char c : rawExtension) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            extension.append(c);
    }
    nameParts.last() = QString::fromUtf8(extension);
    QString documentPath = directory + nameParts.join(QLatin1Char('.'));

    if (!QFileInfo::exists(documentPath)) {
        qCDebug(lcFolderWatcher) << "Assumed unlocked file path" << documentPath
                                 << "does not exist. Going to try to find matching file";
        const QStringList pathParts = documentPath.split(QLatin1Char('/'));
        if (pathParts.size() > 1) {
            documentPath = findMatchingUnlockedFileInDir(
                pathParts.mid(0, pathParts.size() - 1).join(QLatin1Char('/')), pathParts.last());
        }
    }

    if (documentPath.isEmpty() || !QFileInfo::exists(documentPath))
        return {};
    return documentPath;
}

QString FolderWatcher::findMatchingUnlockedFileInDir(const QString &dirPath, const QString &lockFileName)
{
    const QDir dir(dirPath);
    const auto entries = dir.entryInfoList(QDir::Files);
    for (const auto &entry : entries) {
        if (entry.fileName().contains(lockFileName))
            return dir.path() + QLatin1Char('/') + entry.fileName();
    }
    return {};
}

} // namespace VYC
