#include "localtree.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <atomic>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace VYC {

Q_LOGGING_CATEGORY(lcLocalTree, "skarvelin.sync.localtree", QtInfoMsg)

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("FileSystem", text);
}

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

void setError(QString *errorString, const QString &text)
{
    if (errorString)
        *errorString = text;
}

// Closes a descriptor when it goes out of scope.
class Fd
{
public:
    explicit Fd(int fd = -1)
        : _fd(fd)
    {
    }
    ~Fd()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    // Takes fd, closing the descriptor held before.
    void reset(int fd)
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = fd;
    }

private:
    int _fd;
};

// As the plain file functions: a file another program holds locked is
// neither renamed, replaced nor removed.
bool heldByAnotherProgram(const QString &path, QString *errorString)
{
    if (!FileSystem::isFileLocked(path))
        return false;
    setError(errorString, tr("The file %1 is locked by another program").arg(QDir::toNativeSeparators(path)));
    return true;
}

mode_t modeOfPermissions(QFileDevice::Permissions permissions)
{
    mode_t mode = 0;
    if (permissions & (QFileDevice::ReadOwner | QFileDevice::ReadUser))
        mode |= S_IRUSR;
    if (permissions & (QFileDevice::WriteOwner | QFileDevice::WriteUser))
        mode |= S_IWUSR;
    if (permissions & (QFileDevice::ExeOwner | QFileDevice::ExeUser))
        mode |= S_IXUSR;
    if (permissions & QFileDevice::ReadGroup)
        mode |= S_IRGRP;
    if (permissions & QFileDevice::WriteGroup)
        mode |= S_IWGRP;
    if (permissions & QFileDevice::ExeGroup)
        mode |= S_IXGRP;
    if (permissions & QFileDevice::ReadOther)
        mode |= S_IROTH;
    if (permissions & QFileDevice::WriteOther)
        mode |= S_IWOTH;
    if (permissions & QFileDevice::ExeOther)
        mode |= S_IXOTH;
    return mode;
}

// Copies the open file src into the open file dst.
bool copyContents(int src, int dst, int *err)
{
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(src, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *err = errno;
            return false;
        }
        if (n == 0)
            return true;
        ssize_t written = 0;
        while (written < n) {
            const ssize_t w = ::write(dst, buffer + written, size_t(n - written));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                *err = errno;
                return false;
            }
            written += w;
        }
    }
}

// Copies fromName in fromDir to toName in toDir, which must not exist. The
// source is a regular file; neither end follows a link.
bool copyFile(int fromDir, const QByteArray &fromName, int toDir, const QByteArray &toName, int *err)
{
    Fd src(::openat(fromDir, fromName.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!src.valid()) {
        *err = errno;
        return false;
    }
    struct stat st;
    if (::fstat(src.get(), &st) != 0) {
        *err = errno;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    Fd dst(::openat(toDir, toName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
    if (!dst.valid()) {
        *err = errno;
        return false;
    }
    if (!copyContents(src.get(), dst.get(), err) || ::fsync(dst.get()) != 0) {
        if (*err == 0)
            *err = errno;
        ::unlinkat(toDir, toName.constData(), 0);
        return false;
    }
    return true;
}

// Logs the rename that failed with err after what, and gives it as the
// error text: false.
bool renameFailed(const char *what, const QString &from, const QString &to, int err, QString *errorString)
{
    const QString text = QStringLiteral("rename '%1' → '%2': %3")
                             .arg(QDir::toNativeSeparators(from), QDir::toNativeSeparators(to), errnoText(err));
    qCWarning(lcLocalTree) << what << text;
    setError(errorString, text);
    return false;
}

// Kernels before 5.6, and sandboxes that filter unknown system calls, lack
// openat2: the folders are then opened one by one.
std::atomic<bool> openBeneathUnavailable { false };

// Opens the folder at relative below rootFd in one call that refuses every
// link on the way (and a way out of the root): as the walk one folder at a
// time, done by the kernel. -1 with errno set when it cannot.
int openBeneath(int rootFd, const QByteArray &relative, int accessFlag)
{
    if (openBeneathUnavailable.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    struct open_how how;
    std::memset(&how, 0, sizeof(how));
    how.flags = quint64(accessFlag | O_DIRECTORY | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, rootFd, relative.constData(), &how, sizeof(how));
    if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG))
        openBeneathUnavailable.store(true, std::memory_order_relaxed);
    return int(fd);
}

} // namespace

LocalTree::LocalTree(const QString &root)
    : _root(FileSystem::normalizedLocalFolderPath(root))
{
}

QString LocalTree::folderChangedError(const QString &path)
{
    return tr("The folder changed during the sync: %1 is no longer a folder inside the synchronised folder")
        .arg(QDir::toNativeSeparators(path));
}

namespace {

// The names below the root of a path inside it; false for one outside or
// climbing out.
bool componentsBelow(const QString &root, const QString &path, QStringList *components)
{
    QString relative;
    if (path.startsWith(root))
        relative = path.mid(root.size());
    else if (path + QLatin1Char('/') != root)
        return false;
    components->clear();
    for (const QString &part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
        components->append(part);
    }
    return true;
}

} // namespace

int LocalTree::openDirectory(const QString &path, QString *errorString, bool create, bool readable) const
{
    QStringList components;
    if (!componentsBelow(_root, path, &components)) {
        setError(errorString, tr("%1 is not inside the folder %2").arg(QDir::toNativeSeparators(path), QDir::toNativeSeparators(_root)));
        return -1;
    }
    // The root is taken as it is, a link included.
    const int rootFlags = (readable && components.isEmpty() ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC;
    int fd = ::open(QFile::encodeName(_root).constData(), rootFlags);
    if (fd < 0) {
        setError(errorString, QStringLiteral("open '%1': %2").arg(QDir::toNativeSeparators(_root), errnoText(errno)));
        return -1;
    }
    if (!create && !components.isEmpty()) {
        const int fast = openBeneath(fd, QFile::encodeName(components.join(QLatin1Char('/'))), readable ? O_RDONLY : O_PATH);
        if (fast >= 0) {
            ::close(fd);
            return fast;
        }
        // Whatever stood in the way is found, and named, one folder at a
        // time below.
    }
    QString walked = _root;
    for (int i = 0; i < components.size(); ++i) {
        const QByteArray name = QFile::encodeName(components.at(i));
        walked += components.at(i);
        // O_NOFOLLOW with O_DIRECTORY refuses a link (ENOTDIR, or ELOOP),
        // and a file standing where a folder was (ENOTDIR).
        const int flags = (readable && i == components.size() - 1 ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(fd, name.constData(), flags);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(fd, name.constData(), 0777) != 0 && errno != EEXIST) {
                const int err = errno;
                ::close(fd);
                setError(errorString, QStringLiteral("mkdir '%1': %2").arg(QDir::toNativeSeparators(walked), errnoText(err)));
                return -1;
            }
            next = ::openat(fd, name.constData(), flags);
        }
        const int err = errno;
        ::close(fd);
        if (next < 0) {
            if (err == ENOTDIR || err == ELOOP) {
                qCWarning(lcLocalTree) << walked << "is no longer a folder of" << _root;
                setError(errorString, folderChangedError(walked));
            } else {
                setError(errorString, QStringLiteral("open '%1': %2").arg(QDir::toNativeSeparators(walked), errnoText(err)));
            }
            return -1;
        }
        fd = next;
        walked += QLatin1Char('/');
    }
    return fd;
}

bool LocalTree::splitPath(const QString &path, QString *parent, QByteArray *name, QString *errorString) const
{
    QString cleaned = path;
    while (cleaned.endsWith(QLatin1Char('/')))
        cleaned.chop(1);
    const int slash = cleaned.lastIndexOf(QLatin1Char('/'));
    const QString leaf = cleaned.mid(slash + 1);
    if (slash < 0 || leaf.isEmpty() || leaf == QLatin1String(".") || leaf == QLatin1String("..")
        || !cleaned.startsWith(_root) || cleaned.size() <= _root.size()) {
        setError(errorString, tr("%1 is not inside the folder %2").arg(QDir::toNativeSeparators(path), QDir::toNativeSeparators(_root)));
        return false;
    }
    *parent = cleaned.left(slash + 1);
    *name = QFile::encodeName(leaf);
    return true;
}

int LocalTree::openParent(const QString &path, QByteArray *name, QString *errorString, bool create) const
{
    QString parent;
    if (!splitPath(path, &parent, name, errorString))
        return -1;
    return openDirectory(parent, errorString, create);
}

struct LocalTree::Ends
{
    Fd fromDir;
    Fd toDir;
    QByteArray fromName;
    QByteArray toName;
};

bool LocalTree::openEnds(const QString &from, const QString &to, Ends *ends, QString *errorString) const
{
    QString fromParent;
    QString toParent;
    if (!splitPath(from, &fromParent, &ends->fromName, errorString) || !splitPath(to, &toParent, &ends->toName, errorString))
        return false;
    ends->fromDir.reset(openDirectory(fromParent, errorString));
    if (!ends->fromDir.valid())
        return false;
    // Most renames stay in one folder: one handle serves both ends.
    ends->toDir.reset(toParent == fromParent ? ::dup(ends->fromDir.get()) : openDirectory(toParent, errorString));
    return ends->toDir.valid();
}

bool LocalTree::entryType(const QString &path, EntryType *type, QString *errorString) const
{
    QByteArray name;
    Fd dir(openParent(path, &name, errorString));
    if (!dir.valid())
        return false;
    struct stat st;
    if (::fstatat(dir.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            setError(errorString, QStringLiteral("stat '%1': %2").arg(QDir::toNativeSeparators(path), errnoText(errno)));
            return false;
        }
        *type = EntryType::Missing;
    } else if (S_ISREG(st.st_mode)) {
        *type = EntryType::File;
    } else if (S_ISDIR(st.st_mode)) {
        *type = EntryType::Directory;
    } else if (S_ISLNK(st.st_mode)) {
        *type = EntryType::Link;
    } else {
        *type = EntryType::Other;
    }
    return true;
}

bool LocalTree::rename(const QString &from, const QString &to, QString *errorString) const
{
    if (heldByAnotherProgram(from, errorString)) {
        qCWarning(lcLocalTree) << "Error renaming file" << from << "to" << to << "failed:" << (errorString ? *errorString : QString());
        return false;
    }
    Ends ends;
    if (!openEnds(from, to, &ends, errorString))
        return false;

    int err = 0;
    if (::renameat2(ends.fromDir.get(), ends.fromName.constData(), ends.toDir.get(), ends.toName.constData(), RENAME_NOREPLACE) != 0) {
        err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // A file system without the flag: the nearest is a look first.
            struct stat st;
            if (::fstatat(ends.toDir.get(), ends.toName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                err = EEXIST;
            else if (::renameat(ends.fromDir.get(), ends.fromName.constData(), ends.toDir.get(), ends.toName.constData()) == 0)
                err = 0;
            else
                err = errno;
        }
        if (err == EXDEV) {
            // A file system mounted inside the folder: copy the file over.
            err = 0;
            if (copyFile(ends.fromDir.get(), ends.fromName, ends.toDir.get(), ends.toName, &err))
                ::unlinkat(ends.fromDir.get(), ends.fromName.constData(), 0);
        }
    }
    if (err != 0)
        return renameFailed("Error renaming file failed:", from, to, err, errorString);
    return true;
}

bool LocalTree::renameReplace(const QString &from, const QString &to, QString *errorString, bool syncParent,
    FileSystem::OriginLockCheck originLockCheck) const
{
    if (heldByAnotherProgram(to, errorString)
        || (originLockCheck == FileSystem::OriginLockCheck::Check && heldByAnotherProgram(from, errorString))) {
        qCWarning(lcLocalTree) << "Renaming temp file to final failed:" << (errorString ? *errorString : QString());
        return false;
    }
    Ends ends;
    if (!openEnds(from, to, &ends, errorString))
        return false;

    // renameat swaps the entry in one step, whatever the target's own
    // permission bits; a link at the target is replaced, not followed.
    int err = 0;
    if (::renameat(ends.fromDir.get(), ends.fromName.constData(), ends.toDir.get(), ends.toName.constData()) != 0) {
        err = errno;
        if (err == EXDEV) {
            // Copied next to the target first, so that it is never seen
            // half-written.
            const QByteArray tmpName = ".~" + ends.toName + ".copy";
            err = 0;
            ::unlinkat(ends.toDir.get(), tmpName.constData(), 0);
            if (copyFile(ends.fromDir.get(), ends.fromName, ends.toDir.get(), tmpName, &err)) {
                if (::renameat(ends.toDir.get(), tmpName.constData(), ends.toDir.get(), ends.toName.constData()) == 0) {
                    ::unlinkat(ends.fromDir.get(), ends.fromName.constData(), 0);
                } else {
                    err = errno;
                    ::unlinkat(ends.toDir.get(), tmpName.constData(), 0);
                }
            }
        }
    }
    if (err != 0)
        return renameFailed("Renaming temp file to final failed:", from, to, err, errorString);
    if (syncParent) {
        // The entry only reaches the disk with its folder.
        Fd readable(::openat(ends.toDir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (readable.valid())
            ::fsync(readable.get());
    }
    return true;
}

bool LocalTree::remove(const QString &path, QString *errorString) const
{
    if (heldByAnotherProgram(path, errorString))
        return false;
    QByteArray name;
    Fd dir(openParent(path, &name, errorString));
    if (!dir.valid())
        return false;
    if (::unlinkat(dir.get(), name.constData(), 0) != 0) {
        setError(errorString, QStringLiteral("remove '%1': %2").arg(QDir::toNativeSeparators(path), errnoText(errno)));
        return false;
    }
    return true;
}

bool LocalTree::removeEmptyDirectory(const QString &path, QString *errorString) const
{
    QByteArray name;
    Fd dir(openParent(path, &name, errorString));
    if (!dir.valid())
        return false;
    if (::unlinkat(dir.get(), name.constData(), AT_REMOVEDIR) != 0) {
        setError(errorString, QStringLiteral("rmdir '%1': %2").arg(QDir::toNativeSeparators(path), errnoText(errno)));
        return false;
    }
    return true;
}

bool LocalTree::removeRecursively(const QString &path, const std::function<void(const QString &, bool)> &onDeleted,
    QStringList *errors) const
{
    QString cleaned = path;
    while (cleaned.endsWith(QLatin1Char('/')))
        cleaned.chop(1);
    QByteArray name;
    QString error;
    Fd dir(openParent(cleaned, &name, &error));
    if (!dir.valid()) {
        if (errors)
            errors->append(error);
        qCWarning(lcLocalTree) << "Error removing folder" << cleaned << error;
        return false;
    }
    return removeTree(dir.get(), name, cleaned, onDeleted, errors);
}

bool LocalTree::removeTree(int parentFd, const QByteArray &name, const QString &path,
    const std::function<void(const QString &, bool)> &onDeleted, QStringList *errors) const
{
    const auto fail = [&](const QString &text) {
        if (errors)
            errors->append(text);
        qCWarning(lcLocalTree) << text;
        return false;
    };

    Fd dir(::openat(parentFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        if (errno == ENOTDIR || errno == ELOOP)
            return fail(folderChangedError(path));
        return fail(tr("Could not remove folder \"%1\"").arg(QDir::toNativeSeparators(path)));
    }
    struct stat dirSt;
    if (::fstat(dir.get(), &dirSt) != 0)
        return fail(tr("Could not remove folder \"%1\"").arg(QDir::toNativeSeparators(path)));

    // The names first: the folder changes while it is emptied.
    QList<QByteArray> names;
    {
        const int listFd = ::dup(dir.get());
        DIR *listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
        if (!listing) {
            if (listFd >= 0)
                ::close(listFd);
            return fail(tr("Could not remove folder \"%1\"").arg(QDir::toNativeSeparators(path)));
        }
        // readdir gives null both at the end and on an error: errno tells.
        errno = 0;
        while (const dirent *entry = ::readdir(listing)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.append(QByteArray(entry->d_name));
            errno = 0;
        }
        const int err = errno;
        ::closedir(listing);
        if (err != 0)
            return fail(tr("Could not remove folder \"%1\"").arg(QDir::toNativeSeparators(path)));
    }

    bool allRemoved = true;
    for (const QByteArray &entryName : qAsConst(names)) {
        const QString entryPath = path + QLatin1Char('/') + QFile::decodeName(entryName);
        struct stat st;
        if (::fstatat(dir.get(), entryName.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            allRemoved = fail(tr("Error removing \"%1\": %2").arg(QDir::toNativeSeparators(entryPath), errnoText(errno)));
            continue;
        }
        // Links are removed, never followed; a folder another file system
        // is mounted on is never descended into (its removal fails).
        if (S_ISDIR(st.st_mode) && st.st_dev == dirSt.st_dev) {
            allRemoved &= removeTree(dir.get(), entryName, entryPath, onDeleted, errors);
            continue;
        }
        QString lockedError;
        if (heldByAnotherProgram(entryPath, &lockedError)) {
            allRemoved = fail(tr("Error removing \"%1\": %2").arg(QDir::toNativeSeparators(entryPath), lockedError));
            continue;
        }
        if (::unlinkat(dir.get(), entryName.constData(), 0) != 0) {
            allRemoved = fail(tr("Error removing \"%1\": %2").arg(QDir::toNativeSeparators(entryPath), errnoText(errno)));
            continue;
        }
        if (onDeleted)
            onDeleted(entryPath, false);
    }
    if (!allRemoved)
        return false;

    if (::unlinkat(parentFd, name.constData(), AT_REMOVEDIR) != 0)
        return fail(tr("Could not remove folder \"%1\"").arg(QDir::toNativeSeparators(path)));
    if (onDeleted)
        onDeleted(path, true);
    return true;
}

bool LocalTree::makePath(const QString &path, QString *errorString) const
{
    Fd dir(openDirectory(FileSystem::normalizedLocalFolderPath(path), errorString, /*create=*/true));
    return dir.valid();
}

bool LocalTree::openForWriting(QFile *file, QIODevice::OpenMode mode, QString *errorString) const
{
    const QString path = file->fileName();
    QByteArray name;
    Fd dir(openParent(path, &name, errorString));
    if (!dir.valid())
        return false;

    // The file is made or emptied here, inside the tree, and never through
    // a link. O_NONBLOCK keeps a fifo put in its place from blocking.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (!(mode & QIODevice::Append))
        flags |= O_TRUNC;
    Fd own(::openat(dir.get(), name.constData(), flags, 0666));
    if (!own.valid()) {
        setError(errorString, QStringLiteral("open '%1': %2").arg(QDir::toNativeSeparators(path), errnoText(errno)));
        return false;
    }
    struct stat ownSt;
    if (::fstat(own.get(), &ownSt) != 0 || !S_ISREG(ownSt.st_mode)) {
        setError(errorString, QStringLiteral("open '%1': %2").arg(QDir::toNativeSeparators(path), tr("not a file")));
        return false;
    }

    // The QFile opens it by name once more, without creating or emptying
    // anything, and is only kept when it holds the very file made above;
    // a folder swapped for a link in between leads elsewhere.
    const QIODevice::OpenMode byName = QIODevice::Append | QIODevice::ExistingOnly | (mode & QIODevice::Unbuffered);
    struct stat st;
    if (!file->open(byName) || ::fstat(file->handle(), &st) != 0 || st.st_dev != ownSt.st_dev || st.st_ino != ownSt.st_ino) {
        if (file->isOpen())
            file->close();
        QString walkError;
        Fd again(openParent(path, &name, &walkError));
        setError(errorString, again.valid() ? folderChangedError(path) : walkError);
        return false;
    }
    return true;
}

bool LocalTree::copy(const QString &from, const QString &to, QString *errorString) const
{
    Ends ends;
    if (!openEnds(from, to, &ends, errorString))
        return false;
    int err = 0;
    if (!copyFile(ends.fromDir.get(), ends.fromName, ends.toDir.get(), ends.toName, &err)) {
        setError(errorString, QStringLiteral("copy '%1' → '%2': %3")
                                  .arg(QDir::toNativeSeparators(from), QDir::toNativeSeparators(to), errnoText(err)));
        return false;
    }
    return true;
}

bool LocalTree::moveToTrash(const QString &path, QString *errorString) const
{
    // The desktop's trash is reached by name only: the entry is moved there
    // just after its folders were found to be the tree's own (the same
    // folder by handle as by name), which leaves a moment between the two.
    QByteArray name;
    Fd dir(openParent(path, &name, errorString));
    if (!dir.valid())
        return false;
    struct stat byHandle;
    struct stat byName;
    const QString parent = path.left(path.lastIndexOf(QLatin1Char('/')));
    if (::fstat(dir.get(), &byHandle) != 0 || ::stat(QFile::encodeName(parent).constData(), &byName) != 0
        || byHandle.st_dev != byName.st_dev || byHandle.st_ino != byName.st_ino) {
        setError(errorString, folderChangedError(parent));
        return false;
    }
    return FileSystem::moveToTrash(path, errorString);
}

bool LocalTree::setModTime(const QString &path, qint64 modTime, QString *errorString) const
{
    QByteArray name;
    Fd dir(openParent(path, &name, errorString));
    if (!dir.valid()) {
        qCWarning(lcLocalTree) << "Error setting mtime for" << path << (errorString ? *errorString : QString());
        return false;
    }
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(modTime);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    if (::utimensat(dir.get(), name.constData(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        const QString text = QStringLiteral("utimes '%1': %2").arg(QDir::toNativeSeparators(path), errnoText(errno));
        qCWarning(lcLocalTree) << "Error setting mtime:" << text;
        setError(errorString, text);
        return false;
    }
    return true;
}

bool LocalTree::setPermissions(const QString &path, QFileDevice::Permissions permissions, QString *errorString) const
{
    QByteArray name;
    Fd dir(openParent(path, &name, errorString));
    if (!dir.valid())
        return false;
    // A link's own bits cannot be set (EOPNOTSUPP); its target is not ours.
    if (::fchmodat(dir.get(), name.constData(), modeOfPermissions(permissions), AT_SYMLINK_NOFOLLOW) != 0) {
        setError(errorString, QStringLiteral("chmod '%1': %2").arg(QDir::toNativeSeparators(path), errnoText(errno)));
        return false;
    }
    return true;
}

namespace {

// Clears the write bits of the entry, or gives its owner write permission
// back; a link is left alone. What it found is in *st.
void setReadOnlyAt(int dir, const QByteArray &name, const struct stat &st, bool readonly, const QString &path)
{
    if (S_ISLNK(st.st_mode))
        return;
    mode_t mode = st.st_mode & 07777;
    mode &= ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH);
    if (!readonly)
        mode |= S_IWUSR;
    if (::fchmodat(dir, name.constData(), mode, AT_SYMLINK_NOFOLLOW) != 0)
        qCWarning(lcLocalTree) << "chmod" << path << "failed:" << errnoText(errno);
}

} // namespace

void LocalTree::setFileReadOnly(const QString &path, bool readonly) const
{
    setFileReadOnlyWeak(path, readonly, /*weak=*/false);
}

bool LocalTree::setFileReadOnlyWeak(const QString &path, bool readonly) const
{
    return setFileReadOnlyWeak(path, readonly, /*weak=*/true);
}

bool LocalTree::setFileReadOnlyWeak(const QString &path, bool readonly, bool weak) const
{
    QByteArray name;
    QString error;
    Fd dir(openParent(path, &name, &error));
    struct stat st;
    if (!dir.valid() || ::fstatat(dir.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!error.isEmpty())
            qCWarning(lcLocalTree) << "chmod" << path << "failed:" << error;
        return true;
    }
    if (weak && !readonly && (st.st_mode & S_IWUSR))
        return false; // its owner can write it already
    setReadOnlyAt(dir.get(), name, st, readonly, path);
    return true;
}

int LocalTree::openDirectoryForReading(const QString &path, QString *errorString, int *err) const
{
    const auto fail = [&](int code, const QString &text) {
        if (err)
            *err = code;
        setError(errorString, text);
        return -1;
    };
    QString cleaned = path;
    while (cleaned.endsWith(QLatin1Char('/')))
        cleaned.chop(1);
    if (cleaned + QLatin1Char('/') == _root) {
        // The root is taken as it is, a link included.
        const int fd = ::open(QFile::encodeName(_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return fail(errno, QStringLiteral("open '%1': %2").arg(QDir::toNativeSeparators(_root), errnoText(errno)));
        return fd;
    }
    QByteArray name;
    QString walkError;
    Fd dir(openParent(cleaned, &name, &walkError));
    if (!dir.valid()) {
        // Its parent was a folder of the tree a moment ago, when it was read.
        return fail(ENOTDIR, walkError);
    }
    const int fd = ::openat(dir.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOTDIR || code == ELOOP) {
            qCWarning(lcLocalTree) << cleaned << "is no longer a folder of" << _root;
            return fail(ENOTDIR, folderChangedError(cleaned));
        }
        return fail(code, QStringLiteral("open '%1': %2").arg(QDir::toNativeSeparators(cleaned), errnoText(code)));
    }
    return fd;
}

int LocalTree::openFileForReading(const QString &path, struct stat *st, QString *errorString, int *err) const
{
    const auto fail = [&](int code, const QString &text) {
        if (err)
            *err = code;
        setError(errorString, text);
        return -1;
    };
    QByteArray name;
    QString walkError;
    Fd dir(openParent(path, &name, &walkError));
    if (!dir.valid())
        return fail(ENOTDIR, walkError);
    // O_NONBLOCK keeps a fifo put in its place from blocking.
    const int fd = ::openat(dir.get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int code = errno;
        return fail(code, QStringLiteral("open '%1': %2").arg(QDir::toNativeSeparators(path), errnoText(code)));
    }
    if (::fstat(fd, st) != 0) {
        const int code = errno;
        ::close(fd);
        return fail(code, QStringLiteral("stat '%1': %2").arg(QDir::toNativeSeparators(path), errnoText(code)));
    }
    if (!S_ISREG(st->st_mode)) {
        ::close(fd);
        return fail(EINVAL, QStringLiteral("open '%1': %2").arg(QDir::toNativeSeparators(path), tr("not a file")));
    }
    // Reads of a regular file never block; the flag only guarded the open.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace VYC
