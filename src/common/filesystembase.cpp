#include "filesystembase.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace VYC {

Q_LOGGING_CATEGORY(lcFileSystem, "skarvelin.sync.filesystem", QtInfoMsg)

namespace FileSystem {

namespace {

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// "rename 'a.txt' → 'b.txt': Permission denied"
QString renameError(const QString &from, const QString &to, int err)
{
    return QStringLiteral("rename '%1' → '%2': %3").arg(from, to, errnoText(err));
}


// rename(2) cannot cross file systems: copy into a temporary file beside the
// destination, replace the destination with it in one step, then drop the
// source. The destination is never seen half-written.
bool copyThenReplace(const QString &from, const QString &to, QString *errorString)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly)) {
        *errorString = QStringLiteral("open '%1': %2").arg(from, source.errorString());
        return false;
    }
    QSaveFile target(to);
    target.setDirectWriteFallback(false);
    if (!target.open(QIODevice::WriteOnly)) {
        *errorString = QStringLiteral("open '%1': %2").arg(to, target.errorString());
        return false;
    }
    char buffer[64 * 1024];
    for (;;) {
        const qint64 n = source.read(buffer, sizeof(buffer));
        if (n < 0) {
            *errorString = QStringLiteral("read '%1': %2").arg(from, source.errorString());
            target.cancelWriting();
            return false;
        }
        if (n == 0)
            break;
        if (target.write(buffer, n) != n) {
            *errorString = QStringLiteral("write '%1': %2").arg(to, target.errorString());
            target.cancelWriting();
            return false;
        }
    }
    target.setPermissions(source.permissions());
    if (!target.commit()) {
        *errorString = QStringLiteral("write '%1': %2").arg(to, target.errorString());
        return false;
    }
    source.close();
    if (!QFile::remove(from))
        qCWarning(lcFileSystem) << "Copied" << from << "to" << to << "but could not remove the source";
    return true;
}

// Windows refuses to read, rename, replace or delete a file that another
// program keeps open without sharing it, and the sync relies on that to
// leave a document alone while it is being worked on (the run reports it
// and watches it until it is released). The kernel enforces nothing of the
// kind here; the nearest counterpart is a lock another process holds on the
// file, so the calls that would fail there ask for one first.
bool heldByAnotherProgram(const QString &path, QString *errorString)
{
    if (!isFileLocked(path))
        return false;
    if (errorString) {
        *errorString = QCoreApplication::translate("FileSystem", "The file %1 is locked by another program")
                           .arg(QDir::toNativeSeparators(path));
    }
    return true;
}

QString nearestExistingPath(const QString &path)
{
    QFileInfo info(path);
    QString current = info.absoluteFilePath();
    while (!current.isEmpty() && !QFileInfo::exists(current)) {
        const QString parent = QFileInfo(current).absolutePath();
        if (parent == current)
            break;
        current = parent;
    }
    return current;
}

} // namespace

QString normalizedLocalFolderPath(const QString &path)
{
    QString normalized = QDir::fromNativeSeparators(path);
    if (!normalized.endsWith(QLatin1Char('/')))
        normalized.append(QLatin1Char('/'));
    return normalized;
}

QString pathInsideFolder(const QString &folder, const QString &relativePath)
{
    if (relativePath.isEmpty() || QDir::isAbsolutePath(relativePath) || relativePath.contains(QChar(0)))
        return QString();
    const QString cleaned = QDir::cleanPath(relativePath);
    if (cleaned == QLatin1String(".") || cleaned == QLatin1String("..") || cleaned.startsWith(QLatin1String("../")))
        return QString();
    if (folder.endsWith(QLatin1Char('/')))
        return folder + cleaned;
    return folder + QLatin1Char('/') + cleaned;
}

QString pathtoUNC(const QString &str)
{
    return str;
}

QString longWinPath(const QString &inpath)
{
    return pathtoUNC(inpath);
}

bool isLnkFile(const QString &filename)
{
    return filename.endsWith(QStringLiteral(".lnk"));
}

bool fileExists(const QString &filename, const QFileInfo &fileInfo)
{
    if (isLnkFile(filename)) {
        // The entry itself counts, wherever it points.
        struct stat st;
        return ::lstat(encoded(longWinPath(filename)).constData(), &st) == 0;
    }
    if (fileInfo.filePath() == filename)
        return fileInfo.exists();
    return QFileInfo(filename).exists();
}

bool isExcludeFile(const QString &filename)
{
    return filename.compare(QStringLiteral(".sync-exclude.lst"), Qt::CaseInsensitive) == 0
        || filename.compare(QStringLiteral("exclude.lst"), Qt::CaseInsensitive) == 0
        || filename.endsWith(QStringLiteral("/.sync-exclude.lst"), Qt::CaseInsensitive)
        || filename.endsWith(QStringLiteral("/exclude.lst"), Qt::CaseInsensitive);
}

bool isFileLocked(const QString &fileName)
{
    const QByteArray path = encoded(longWinPath(fileName));
    struct stat st;
    if (::lstat(path.constData(), &st) != 0)
        return false;
    // Only files and folders can be held; opening a fifo or device to probe
    // it could block or have side effects.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return false;

    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0)
        return errno == EBUSY || errno == ETXTBSY;

    bool locked = false;
    // A record lock of another open file on any byte of the file.
    struct flock probe;
    std::memset(&probe, 0, sizeof(probe));
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;
    if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
        locked = true;
    // A whole-file lock taken with flock(2); these are independent of record
    // locks, so probe them by trying to take one and letting it go at once.
    if (!locked) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::flock(fd, LOCK_UN);
        else if (errno == EWOULDBLOCK)
            locked = true;
    }
    ::close(fd);
    return locked;
}

bool isJunction(const QString &path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    struct stat st;
    if (::lstat(encoded(absolute).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    const QString parent = QFileInfo(absolute).absolutePath();
    if (parent == absolute)
        return false; // the root
    struct stat parentSt;
    if (::stat(encoded(parent).constData(), &parentSt) != 0)
        return false;
    return st.st_dev != parentSt.st_dev;
}

bool rename(const QString &originFileName, const QString &destinationFileName, QString *errorString)
{
    QString lockedError;
    if (heldByAnotherProgram(originFileName, &lockedError)) {
        qCWarning(lcFileSystem) << "Error renaming file" << originFileName << "to" << destinationFileName
                                << "failed: " << lockedError;
        if (errorString)
            *errorString = lockedError;
        return false;
    }
    // QFile::rename never replaces: it refuses an existing destination
    // (atomically where the kernel allows) and copies across file systems.
    QFile orig(longWinPath(originFileName));
    const bool success = orig.rename(longWinPath(destinationFileName));
    if (!success) {
        const QString error = orig.errorString();
        qCWarning(lcFileSystem) << "Error renaming file" << originFileName << "to" << destinationFileName
                                << "failed: " << error;
        if (errorString)
            *errorString = error;
    }
    return success;
}

// The directory entry of a rename only reaches the disk with its directory.
void syncDirectory(const QString &directory)
{
    const QByteArray dir = encoded(directory);
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

bool uncheckedRenameReplace(const QString &originFileName, const QString &destinationFileName, QString *errorString,
    bool syncParent, OriginLockCheck originLockCheck)
{
    Q_ASSERT(errorString);
    QString localError;
    if (!errorString)
        errorString = &localError;

    if (heldByAnotherProgram(destinationFileName, errorString)
        || (originLockCheck == OriginLockCheck::Check && heldByAnotherProgram(originFileName, errorString))) {
        qCWarning(lcFileSystem) << "Renaming temp file to final failed: " << *errorString;
        return false;
    }

    // rename(2) swaps the directory entry in one step, whatever the target's
    // own permission bits, so a reader sees either the old or the new file.
    const QByteArray from = encoded(longWinPath(originFileName));
    const QByteArray to = encoded(longWinPath(destinationFileName));
    bool success = ::rename(from.constData(), to.constData()) == 0;
    if (!success) {
        const int err = errno;
        if (err == EXDEV) {
            success = copyThenReplace(originFileName, destinationFileName, errorString);
        } else {
            *errorString = renameError(originFileName, destinationFileName, err);
        }
    }
    if (!success) {
        qCWarning(lcFileSystem) << "Renaming temp file to final failed: " << *errorString;
        return false;
    }
    if (syncParent)
        syncDirectory(QFileInfo(destinationFileName).absolutePath());
    return true;
}

bool remove(const QString &fileName, QString *errorString)
{
    if (heldByAnotherProgram(fileName, errorString))
        return false;
    QFile f(fileName);
    if (!f.remove()) {
        if (errorString)
            *errorString = f.errorString();
        return false;
    }
    return true;
}

bool moveToTrash(const QString &filename, QString *errorString)
{
    const auto fail = [&](const QString &reason) {
        if (errorString) {
            *errorString = QCoreApplication::translate("FileSystem", "Could not move %1 to the trash: %2")
                               .arg(QDir::toNativeSeparators(filename), reason);
        }
        return false;
    };

    // Like a deletion (see heldByAnotherProgram).
    if (isFileLocked(filename))
        return fail(QCoreApplication::translate("FileSystem", "it is locked by another program"));

    // The desktop's trash as the freedesktop.org specification lays it out:
    // the item goes to Trash/files with a .trashinfo in Trash/info that keeps
    // its original path and the date, in the home trash or, for an item on
    // another volume, in that volume's own trash. Qt does both. The home
    // trash is its last resort, and when that cannot be made, Qt 5.15 puts
    // the item into "files" below the current directory and reports
    // success; so the home trash is made here first (mode 0700, as the
    // specification asks).
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString homeTrash = dataHome + QStringLiteral("/Trash");
    if (!QDir::isAbsolutePath(dataHome) || !QDir().mkpath(dataHome)
        || (::mkdir(QFile::encodeName(homeTrash).constData(), 0700) != 0 && errno != EEXIST) || !QFileInfo(homeTrash).isDir()) {
        return fail(QCoreApplication::translate("FileSystem", "the trash folder %1 cannot be made").arg(homeTrash));
    }

    QFile file(filename);
    if (!file.moveToTrash())
        return fail(file.errorString());
    if (QDir::isAbsolutePath(file.fileName()))
        return true;
    // Not in any trash after all: back to where it was.
    ::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(filename).constData());
    return fail(QCoreApplication::translate("FileSystem", "no trash folder could be used"));
}

void setFileHidden(const QString &filename, bool hidden)
{
    Q_UNUSED(filename)
    Q_UNUSED(hidden)
}

namespace {
// The write permission given back to a file made writable again.
mode_t defaultWritePermissions()
{
    static const mode_t perms = S_IWUSR;
    return perms;
}

// The permission bits of the file itself (links are followed), read with
// stat so that they are the owner's, group's and others' bits as stored,
// not what the calling user happens to be allowed.
bool modeOf(const QString &filename, mode_t *mode)
{
    struct stat st;
    if (::stat(encoded(filename).constData(), &st) != 0)
        return false;
    *mode = st.st_mode & 07777;
    return true;
}

void setMode(const QString &filename, mode_t mode)
{
    if (::chmod(encoded(filename).constData(), mode) != 0)
        qCWarning(lcFileSystem) << "chmod" << filename << "failed:" << errnoText(errno);
}
}

void setFileReadOnly(const QString &filename, bool readonly)
{
    mode_t mode;
    if (!modeOf(filename, &mode))
        return;
    mode &= ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH);
    if (!readonly)
        mode |= defaultWritePermissions();
    setMode(filename, mode);
}

bool setFileReadOnlyWeak(const QString &filename, bool readonly)
{
    mode_t mode = 0;
    if (!readonly && modeOf(filename, &mode) && (mode & S_IWUSR))
        return false; // its owner can write it already

    setFileReadOnly(filename, readonly);
    return true;
}

void setFolderMinimumPermissions(const QString &path)
{
    mode_t mode;
    if (!modeOf(path, &mode))
        return;
    const mode_t needed = S_IRWXU;
    if ((mode & needed) != needed)
        setMode(path, mode | needed);
}

bool openAndSeekFileSharedRead(QFile *file, QString *errorOrNull, qint64 seek)
{
    QString localError;
    QString &error = errorOrNull ? *errorOrNull : localError;
    error.clear();

    // Opening never blocks other readers or writers here: there are no
    // share modes to ask for. A file another program holds locked is not
    // read, as a file opened without sharing could not be.
    if (heldByAnotherProgram(file->fileName(), &error))
        return false;
    if (!file->open(QIODevice::ReadOnly)) {
        error = file->errorString();
        return false;
    }
    if (!file->seek(seek)) {
        error = file->errorString();
        return false;
    }
    return true;
}

QString volumeFileSystemName(const QString &path)
{
    if (path.isEmpty())
        return QString();
    // The journal asks before its file exists: look at the nearest folder.
    const QString existing = nearestExistingPath(path);
    struct statfs sfs;
    if (::statfs(encoded(existing).constData(), &sfs) != 0)
        return QString();

    switch (static_cast<unsigned long>(sfs.f_type)) {
    case 0x4d44: // vfat and msdos drivers, FAT12 to FAT32
        return QStringLiteral("FAT32");
    case 0x2011BAB0:
        return QStringLiteral("exFAT");
    case 0x5346544e: // ntfs
    case 0x7366746e: // ntfs3
        return QStringLiteral("NTFS");
    case 0xEF53:
        return QStringLiteral("ext4");
    case 0x9123683E:
        return QStringLiteral("btrfs");
    case 0x58465342:
        return QStringLiteral("xfs");
    case 0x01021994:
        return QStringLiteral("tmpfs");
    case 0x794c7630:
        return QStringLiteral("overlay");
    case 0x6969:
        return QStringLiteral("nfs");
    case 0xFF534D42:
    case 0xFE534D42:
        return QStringLiteral("cifs");
    case 0x65735546:
        return QStringLiteral("fuse");
    case 0x2FC12FC1:
        return QStringLiteral("zfs");
    default:
        return QString();
    }
}

} // namespace FileSystem
} // namespace VYC

int c_utimes(const QString &uri, const struct timeval *times)
{
    const QByteArray path = QFile::encodeName(uri);
    if (!times)
        return ::utimensat(AT_FDCWD, path.constData(), nullptr, 0);

    struct timespec ts[2];
    for (int i = 0; i < 2; ++i) {
        ts[i].tv_sec = times[i].tv_sec;
        ts[i].tv_nsec = long(times[i].tv_usec) * 1000;
    }
    return ::utimensat(AT_FDCWD, path.constData(), ts, 0);
}
