#include "localtree.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QLoggingCategory>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>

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
    // Gives the descriptor up, no longer closing it.
    int release()
    {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }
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
    // The copy keeps the original's times, as a rename would: the journal
    // and the server know the file by its modification time.
    const struct timespec times[2] = { st.st_atim, st.st_mtim };
    if (!copyContents(src.get(), dst.get(), err) || ::futimens(dst.get(), times) != 0 || ::fsync(dst.get()) != 0) {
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

// A name of the run's own next to name, for a copy on its way to name: a
// hidden name with ".~" and a random number, which the exclude rules keep
// out of every sync should a crash leave it behind.
QByteArray ownTemporaryName(const QByteArray &name)
{
    // Room for the marks around it within the 255 bytes of a name; a
    // character is never cut in half.
    QByteArray base = name.left(200);
    while (base.size() < name.size() && !base.isEmpty() && (uchar(name.at(base.size())) & 0xC0) == 0x80)
        base.chop(1);
    return QByteArray(".") + base + ".~" + QByteArray::number(QRandomGenerator::global()->generate(), 16);
}

// Copies fromName in fromDir under a new name of the run's own in toDir,
// given in *tmpName. Never touches an entry that exists already.
bool copyToOwnName(int fromDir, const QByteArray &fromName, int toDir, const QByteArray &toName, QByteArray *tmpName, int *err)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        *tmpName = ownTemporaryName(toName);
        *err = 0;
        if (copyFile(fromDir, fromName, toDir, *tmpName, err))
            return true;
        if (*err != EEXIST)
            return false;
    }
    return false;
}

// Removes name in dir when it still is the entry identity.
void removeIfStill(int dir, const QByteArray &name, dev_t device, ino_t inode)
{
    struct stat st;
    if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == device && st.st_ino == inode)
        ::unlinkat(dir, name.constData(), 0);
}

// Where the kernel has the folder open as fd now: the path it reaches it
// by, with no link in it. Empty when it cannot tell (no /proc).
QByteArray whereIs(int fd)
{
    char link[40];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink(link, buffer, sizeof(buffer));
    if (n <= 0 || n >= ssize_t(sizeof(buffer)))
        return QByteArray();
    return QByteArray(buffer, int(n));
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

// An open folder handle (or a file's, for a file the tree made), closed
// with the last reference to it.
struct LocalTree::Folder
{
    explicit Folder(int handle)
        : fd(handle)
    {
    }
    ~Folder()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    const int fd;
};

struct LocalTree::Cache
{
    bool keep = false;
    std::mutex mutex;
    // The root as it was first opened, and where the kernel has it.
    FolderRef root;
    QByteArray rootWhere;
    // Folders by their path below the root. A handle is only taken from
    // here when the kernel still has it where the path says: moved out,
    // removed or swapped for a link, it is somewhere else.
    QHash<QString, FolderRef> folders;
    // Files openForWriting made, by path: the folder they were made in and
    // which file they are. The file is held open meanwhile: a file system
    // gives the inode number of a removed file to the next file made, but
    // never while the file is still open, so the number names this file
    // alone for as long as it is remembered.
    struct Written
    {
        FolderRef folder;
        QByteArray name;
        dev_t device;
        ino_t inode;
        std::shared_ptr<const Folder> held; // the file's own handle
    };
    QHash<QString, Written> written;
};

LocalTree::LocalTree(const QString &root, Handles handles)
    : _root(FileSystem::normalizedLocalFolderPath(root))
    , _cache(std::make_shared<Cache>())
{
    _cache->keep = handles == Handles::Kept;
}

LocalTree::LocalTree(const QString &root, RootPtr pinned, Handles handles)
    : LocalTree(root, handles)
{
    _pinned = std::move(pinned);
}

LocalTree::Root::Root(int fd, const Identity &identity)
    : _fd(fd)
    , _identity(identity)
{
}

LocalTree::Root::~Root()
{
    ::close(_fd);
}

LocalTree::RootPtr LocalTree::Root::open(const QString &path, QString *errorString)
{
    const QString folder = FileSystem::normalizedLocalFolderPath(path);
    const int fd = ::open(QFile::encodeName(folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        setError(errorString, QStringLiteral("open '%1': %2").arg(QDir::toNativeSeparators(folder), errnoText(errno)));
        return nullptr;
    }
    // Read from the handle: the directory opened, whatever the path leads to
    // by now.
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        setError(errorString, QStringLiteral("stat '%1': %2").arg(QDir::toNativeSeparators(folder), errnoText(err)));
        return nullptr;
    }
    return RootPtr(new Root(fd, Identity { quint64(st.st_dev), quint64(st.st_ino) }));
}

bool LocalTree::Root::isAt(const QString &path) const
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode)
        && Identity { quint64(st.st_dev), quint64(st.st_ino) } == _identity;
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

namespace {

// Opens the folder components below the open folder rootFd (kept open), one
// real folder after another. -1 with a text when it cannot.
int openBelow(int rootFd, const QString &root, const QStringList &components, bool create, bool readable, QString *errorString)
{
    if (components.isEmpty())
        return ::dup(rootFd);
    if (!create) {
        const int fast = openBeneath(rootFd, QFile::encodeName(components.join(QLatin1Char('/'))), readable ? O_RDONLY : O_PATH);
        if (fast >= 0)
            return fast;
        // Whatever stood in the way is found, and named, one folder at a
        // time below.
    }
    int fd = rootFd;
    QString walked = root;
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
                if (fd != rootFd)
                    ::close(fd);
                setError(errorString, QStringLiteral("mkdir '%1': %2").arg(QDir::toNativeSeparators(walked), errnoText(err)));
                return -1;
            }
            next = ::openat(fd, name.constData(), flags);
        }
        const int err = errno;
        if (fd != rootFd)
            ::close(fd);
        if (next < 0) {
            if (err == ENOTDIR || err == ELOOP) {
                qCWarning(lcLocalTree) << walked << "is no longer a folder of" << root;
                setError(errorString, LocalTree::folderChangedError(walked));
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

} // namespace

int LocalTree::openDirectory(const QString &path, QString *errorString, bool create, bool readable) const
{
    QStringList components;
    if (!componentsBelow(_root, path, &components)) {
        setError(errorString, tr("%1 is not inside the folder %2").arg(QDir::toNativeSeparators(path), QDir::toNativeSeparators(_root)));
        return -1;
    }
    if (_pinned) {
        if (components.isEmpty()) {
            const int fd = readable ? ::openat(_pinned->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                    : ::fcntl(_pinned->fd(), F_DUPFD_CLOEXEC, 0);
            if (fd < 0)
                setError(errorString, QStringLiteral("open '%1': %2").arg(QDir::toNativeSeparators(_root), errnoText(errno)));
            return fd;
        }
        return openBelow(_pinned->fd(), _root, components, create, readable, errorString);
    }
    // The root is taken as it is, a link included.
    const int rootFlags = (readable && components.isEmpty() ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC;
    Fd rootFd(::open(QFile::encodeName(_root).constData(), rootFlags));
    if (!rootFd.valid()) {
        setError(errorString, QStringLiteral("open '%1': %2").arg(QDir::toNativeSeparators(_root), errnoText(errno)));
        return -1;
    }
    if (components.isEmpty())
        return rootFd.release();
    return openBelow(rootFd.get(), _root, components, create, readable, errorString);
}

LocalTree::FolderRef LocalTree::folder(const QString &path, QString *errorString, bool create) const
{
    if (!_cache->keep) {
        const int fd = openDirectory(path, errorString, create);
        return fd >= 0 ? std::make_shared<const Folder>(fd) : nullptr;
    }
    QStringList components;
    if (!componentsBelow(_root, path, &components)) {
        setError(errorString, tr("%1 is not inside the folder %2").arg(QDir::toNativeSeparators(path), QDir::toNativeSeparators(_root)));
        return nullptr;
    }
    const QString relative = components.join(QLatin1Char('/'));
    const auto whereItBelongs = [this, &relative]() -> QByteArray {
        if (relative.isEmpty())
            return _cache->rootWhere;
        return (_cache->rootWhere == "/" ? QByteArray() : _cache->rootWhere) + '/' + QFile::encodeName(relative);
    };

    std::lock_guard<std::mutex> lock(_cache->mutex);
    if (_pinned && !_cache->root) {
        const int rootFd = ::fcntl(_pinned->fd(), F_DUPFD_CLOEXEC, 0);
        if (rootFd < 0) {
            setError(errorString, QStringLiteral("open '%1': %2").arg(QDir::toNativeSeparators(_root), errnoText(errno)));
            return nullptr;
        }
        _cache->root = std::make_shared<const Folder>(rootFd);
        _cache->rootWhere = whereIs(rootFd);
    }
    // A folder still where it belongs was reached through real folders of
    // the tree: the kernel names no link in the path it gives.
    if (_cache->root) {
        const FolderRef kept = relative.isEmpty() ? _cache->root : _cache->folders.value(relative);
        if (kept) {
            if (whereIs(kept->fd) == whereItBelongs())
                return kept;
            _cache->folders.remove(relative);
        }
        if (!relative.isEmpty() && whereIs(_cache->root->fd) != _cache->rootWhere) {
            _cache->folders.clear();
            if (_pinned) {
                // The held folder itself moved (a parent renamed): it is
                // still the tree, its folders now below where it is.
                _cache->rootWhere = whereIs(_cache->root->fd);
            } else {
                // A root moved or removed since is opened by its path again.
                _cache->root.reset();
            }
        }
    }
    if (_pinned && relative.isEmpty())
        return _cache->root;
    if (!_cache->root || relative.isEmpty()) {
        const int rootFd = ::open(QFile::encodeName(_root).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (rootFd < 0) {
            setError(errorString, QStringLiteral("open '%1': %2").arg(QDir::toNativeSeparators(_root), errnoText(errno)));
            return nullptr;
        }
        _cache->root = std::make_shared<const Folder>(rootFd);
        _cache->rootWhere = whereIs(rootFd);
        _cache->folders.clear();
        if (relative.isEmpty())
            return _cache->root;
    }
    const int fd = openBelow(_cache->root->fd, _root, components, create, /*readable=*/false, errorString);
    if (fd < 0)
        return nullptr;
    FolderRef opened = std::make_shared<const Folder>(fd);
    // Kept only when it can be checked later; a tree with many folders
    // starts over rather than holding a handle for each.
    if (!_cache->rootWhere.isEmpty() && whereIs(fd) == whereItBelongs()) {
        if (_cache->folders.size() >= 64)
            _cache->folders.clear();
        _cache->folders.insert(relative, opened);
    }
    return opened;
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

LocalTree::FolderRef LocalTree::openParent(const QString &path, QByteArray *name, QString *errorString, bool create) const
{
    QString parent;
    if (!splitPath(path, &parent, name, errorString))
        return nullptr;
    return folder(parent, errorString, create);
}

void LocalTree::forgetWritten(const QString &path) const
{
    std::lock_guard<std::mutex> lock(_cache->mutex);
    _cache->written.remove(path);
}

struct LocalTree::Ends
{
    FolderRef fromFolder;
    FolderRef toFolder;
    int fromDir = -1;
    int toDir = -1;
    QByteArray fromName;
    QByteArray toName;
};

bool LocalTree::openEnds(const QString &from, const QString &to, Ends *ends, QString *errorString) const
{
    QString fromParent;
    QString toParent;
    if (!splitPath(from, &fromParent, &ends->fromName, errorString) || !splitPath(to, &toParent, &ends->toName, errorString))
        return false;
    ends->fromFolder = folder(fromParent, errorString);
    if (!ends->fromFolder)
        return false;
    // Most renames stay in one folder: one handle serves both ends.
    ends->toFolder = toParent == fromParent ? ends->fromFolder : folder(toParent, errorString);
    if (!ends->toFolder)
        return false;
    ends->fromDir = ends->fromFolder->fd;
    ends->toDir = ends->toFolder->fd;
    return true;
}

bool LocalTree::entryType(const QString &path, EntryType *type, QString *errorString, Identity *identity) const
{
    QByteArray name;
    const FolderRef dir = openParent(path, &name, errorString);
    if (!dir)
        return false;
    struct stat st;
    if (identity)
        *identity = Identity();
    if (::fstatat(dir->fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
    if (identity && *type != EntryType::Missing)
        *identity = Identity { quint64(st.st_dev), quint64(st.st_ino) };
    return true;
}

bool LocalTree::rename(const QString &from, const QString &to, QString *errorString, int *errorNumber) const
{
    if (errorNumber)
        *errorNumber = 0;
    if (heldByAnotherProgram(from, errorString)) {
        qCWarning(lcLocalTree) << "Error renaming file" << from << "to" << to << "failed:" << (errorString ? *errorString : QString());
        return false;
    }
    Ends ends;
    if (!openEnds(from, to, &ends, errorString))
        return false;

    int err = 0;
    if (::renameat2(ends.fromDir, ends.fromName.constData(), ends.toDir, ends.toName.constData(), RENAME_NOREPLACE) != 0) {
        err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // A file system without the flag: the nearest is a look first.
            struct stat st;
            if (::fstatat(ends.toDir, ends.toName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                err = EEXIST;
            else if (::renameat(ends.fromDir, ends.fromName.constData(), ends.toDir, ends.toName.constData()) == 0)
                err = 0;
            else
                err = errno;
        }
        struct stat origin;
        if (err == EXDEV && ::fstatat(ends.fromDir, ends.fromName.constData(), &origin, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISDIR(origin.st_mode)) {
            // A folder is not copied over entry by entry: what is in it may
            // change while it is copied, and a change made between an
            // entry's copy and its removal would be lost. It stays; the
            // caller learns why.
            qCInfo(lcLocalTree) << "Not moving the folder" << from << "onto another file system at" << to;
        } else if (err == EXDEV) {
            // A file system mounted inside the folder: the file is copied
            // under a name of the run's own and only then given its name,
            // so that nobody sees it half-written. Should the original stay
            // behind, the copy goes again: a rename either happens or not.
            QByteArray tmpName;
            if (copyToOwnName(ends.fromDir, ends.fromName, ends.toDir, ends.toName, &tmpName, &err)) {
                struct stat copied;
                err = 0;
                if (::fstatat(ends.toDir, tmpName.constData(), &copied, AT_SYMLINK_NOFOLLOW) != 0) {
                    err = errno;
                    ::unlinkat(ends.toDir, tmpName.constData(), 0);
                } else if (::renameat2(ends.toDir, tmpName.constData(), ends.toDir, ends.toName.constData(), RENAME_NOREPLACE) != 0) {
                    // Without the flag, a second name never replaces
                    // anything either.
                    err = errno;
                    if (err == EINVAL && ::linkat(ends.toDir, tmpName.constData(), ends.toDir, ends.toName.constData(), 0) == 0)
                        err = 0;
                    else if (err == EINVAL)
                        err = errno;
                    removeIfStill(ends.toDir, tmpName, copied.st_dev, copied.st_ino);
                }
                if (err == 0 && ::unlinkat(ends.fromDir, ends.fromName.constData(), 0) != 0) {
                    err = errno;
                    removeIfStill(ends.toDir, ends.toName, copied.st_dev, copied.st_ino);
                }
            }
        }
    }
    if (errorNumber)
        *errorNumber = err;
    if (err != 0)
        return renameFailed("Error renaming file failed:", from, to, err, errorString);
    forgetWritten(from);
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
    if (::renameat(ends.fromDir, ends.fromName.constData(), ends.toDir, ends.toName.constData()) != 0) {
        err = errno;
        if (err == EXDEV) {
            // Copied next to the target first, under a name of the run's
            // own, so that it is never seen half-written.
            QByteArray tmpName;
            if (copyToOwnName(ends.fromDir, ends.fromName, ends.toDir, ends.toName, &tmpName, &err)) {
                err = 0;
                if (::renameat(ends.toDir, tmpName.constData(), ends.toDir, ends.toName.constData()) != 0) {
                    err = errno;
                    ::unlinkat(ends.toDir, tmpName.constData(), 0);
                } else if (::unlinkat(ends.fromDir, ends.fromName.constData(), 0) != 0) {
                    // The target is replaced already; the caller learns
                    // that the origin is still there.
                    err = errno;
                    qCWarning(lcLocalTree) << "Could not remove" << from << "after copying it to" << to;
                }
            }
        }
    }
    if (err != 0)
        return renameFailed("Renaming temp file to final failed:", from, to, err, errorString);
    forgetWritten(from);
    if (syncParent) {
        // The entry only reaches the disk with its folder.
        Fd readable(::openat(ends.toDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
    const FolderRef dir = openParent(path, &name, errorString);
    if (dir && ::unlinkat(dir->fd, name.constData(), 0) == 0) {
        forgetWritten(path);
        return true;
    }
    if (dir)
        setError(errorString, QStringLiteral("remove '%1': %2").arg(QDir::toNativeSeparators(path), errnoText(errno)));

    // A file of the run's own whose folder was moved away while it was
    // written (it went along through its open handle) goes from the folder
    // it was made in, when it still is the very file made (held open, its
    // inode number is its own).
    std::lock_guard<std::mutex> lock(_cache->mutex);
    const auto written = _cache->written.constFind(path);
    if (written == _cache->written.constEnd())
        return false;
    struct stat st;
    const bool removed = ::fstatat(written->folder->fd, written->name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
        && st.st_dev == written->device && st.st_ino == written->inode
        && ::unlinkat(written->folder->fd, written->name.constData(), 0) == 0;
    _cache->written.erase(written);
    if (removed)
        qCInfo(lcLocalTree) << "Removed" << path << "from the folder it was made in, no longer inside" << _root;
    return removed;
}

bool LocalTree::removeEmptyDirectory(const QString &path, QString *errorString) const
{
    QByteArray name;
    const FolderRef dir = openParent(path, &name, errorString);
    if (!dir)
        return false;
    if (::unlinkat(dir->fd, name.constData(), AT_REMOVEDIR) != 0) {
        setError(errorString, QStringLiteral("rmdir '%1': %2").arg(QDir::toNativeSeparators(path), errnoText(errno)));
        return false;
    }
    return true;
}

namespace {

// The names in the open folder fd, in order; false on a read error.
bool listNames(int fd, QList<QByteArray> *names)
{
    const int listFd = ::dup(fd);
    DIR *listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!listing) {
        if (listFd >= 0)
            ::close(listFd);
        return false;
    }
    // The copy shares its position with fd, which may have been listed
    // before.
    ::rewinddir(listing);
    // readdir gives null both at the end and on an error: errno tells.
    errno = 0;
    while (const dirent *entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names->append(QByteArray(entry->d_name));
        errno = 0;
    }
    const int err = errno;
    ::closedir(listing);
    std::sort(names->begin(), names->end());
    return err == 0;
}

LocalTree::Entry entryOf(const QString &path, const struct stat &st)
{
    LocalTree::Entry entry;
    entry.path = path;
    entry.isDirectory = S_ISDIR(st.st_mode);
    entry.isLink = S_ISLNK(st.st_mode);
    entry.size = qint64(st.st_size);
    entry.modTime = qint64(st.st_mtim.tv_sec);
    return entry;
}

// Opens the folder name in parentFd for reading when it still is the entry
// expected: -1 with errno ENOTDIR when it is not.
int openExpectedFolder(int parentFd, const QByteArray &name, const LocalTree::Identity &expected, struct stat *st)
{
    const int fd = ::openat(parentFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::fstat(fd, st) != 0 || quint64(st->st_dev) != expected.device || quint64(st->st_ino) != expected.inode) {
        ::close(fd);
        errno = ENOTDIR;
        return -1;
    }
    return fd;
}

} // namespace

namespace {

// What a judge was shown of one entry, through the handles of its walk.
struct Shown
{
    quint64 device = 0;
    quint64 inode = 0;
    mode_t type = 0; // the S_IFMT bits
    off_t size = 0;
    struct timespec modTime {};
    bool whole = false; // a folder whose contents go unasked
};

Shown shownOf(const struct stat &st, bool whole)
{
    Shown shown;
    shown.device = quint64(st.st_dev);
    shown.inode = quint64(st.st_ino);
    shown.type = st.st_mode & S_IFMT;
    shown.size = st.st_size;
    shown.modTime = st.st_mtim;
    shown.whole = whole;
    return shown;
}

// Whether the entry found now is the one that was shown: of the same type
// and, but for a folder, the same entry unwritten since. A folder is
// compared when it is opened: its own time changes as it is emptied.
bool isAsShown(const Shown &shown, const struct stat &st)
{
    if ((st.st_mode & S_IFMT) != shown.type)
        return false;
    if (S_ISDIR(st.st_mode))
        return true;
    return quint64(st.st_dev) == shown.device && quint64(st.st_ino) == shown.inode && st.st_size == shown.size
        && st.st_mtim.tv_sec == shown.modTime.tv_sec && st.st_mtim.tv_nsec == shown.modTime.tv_nsec;
}

// One removal of a tree, and what its walks share.
struct Removal
{
    const std::function<void(const QString &, bool)> &onDeleted;
    QStringList *errors;
    // What the judge was shown, by path; the first entry found that it was
    // not shown goes in *unseen.
    QHash<QString, Shown> shown;
    LocalTree::Entry *unseen = nullptr;
    bool sawUnseen = false;

    bool fail(const QString &text)
    {
        if (errors)
            errors->append(text);
        qCWarning(lcLocalTree) << text;
        return false;
    }
    // An entry no judge saw stays, and with it every folder above it.
    bool keep(const QString &path, const struct stat *st)
    {
        qCInfo(lcLocalTree) << path << "was not there when the removal looked; it stays, and so does its folder";
        if (!sawUnseen && unseen) {
            *unseen = st ? entryOf(path, *st) : LocalTree::Entry { path };
        }
        sawUnseen = true;
        return false;
    }

    // Removes the folder name in parentFd, which must still be the entry
    // expected, with all it holds. folderShown: the folder was shown to the
    // judge; contentsShown: its entries were too, one by one, and only
    // those go.
    bool removeTree(int parentFd, const QByteArray &name, const QString &path, const LocalTree::Identity &expected,
        bool folderShown, bool contentsShown)
    {
        struct stat dirSt;
        Fd dir(openExpectedFolder(parentFd, name, expected, &dirSt));
        if (!dir.valid()) {
            if (errno == ENOTDIR || errno == ELOOP) {
                if (folderShown) {
                    // Another entry in place of the folder that was shown.
                    struct stat now;
                    return keep(path, ::fstatat(parentFd, name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 ? &now : nullptr);
                }
                return fail(LocalTree::folderChangedError(path));
            }
            return fail(tr("Could not remove folder \"%1\"").arg(QDir::toNativeSeparators(path)));
        }

        // The names first: the folder changes while it is emptied.
        QList<QByteArray> names;
        if (!listNames(dir.get(), &names))
            return fail(tr("Could not remove folder \"%1\"").arg(QDir::toNativeSeparators(path)));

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
            LocalTree::Identity identity { quint64(st.st_dev), quint64(st.st_ino) };
            bool innerShown = false;
            if (contentsShown) {
                const auto it = shown.constFind(entryPath);
                if (it == shown.constEnd() || !isAsShown(*it, st)) {
                    allRemoved = keep(entryPath, &st);
                    continue;
                }
                identity = { it->device, it->inode };
                innerShown = !it->whole;
            }
            if (S_ISDIR(st.st_mode)) {
                // Another file system mounted here is never emptied: it
                // is not part of the folder, and its removal fails.
                if (st.st_dev != dirSt.st_dev) {
                    allRemoved = fail(tr("Error removing \"%1\": %2").arg(QDir::toNativeSeparators(entryPath), errnoText(EBUSY)));
                    continue;
                }
                allRemoved &= removeTree(dir.get(), entryName, entryPath, identity, contentsShown, innerShown);
                continue;
            }
            // Links are removed, never followed.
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

        if (::unlinkat(parentFd, name.constData(), AT_REMOVEDIR) != 0) {
            if (contentsShown && (errno == ENOTEMPTY || errno == EEXIST)) {
                // Something arrived after the listing: what is left.
                QList<QByteArray> left;
                struct stat st;
                if (listNames(dir.get(), &left) && !left.isEmpty()
                    && ::fstatat(dir.get(), left.first().constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                    return keep(path + QLatin1Char('/') + QFile::decodeName(left.first()), &st);
                return keep(path, &dirSt);
            }
            return fail(tr("Could not remove folder \"%1\"").arg(QDir::toNativeSeparators(path)));
        }
        if (onDeleted)
            onDeleted(path, true);
        return true;
    }
};

} // namespace

bool LocalTree::removeRecursively(const QString &path, const std::function<void(const QString &, bool)> &onDeleted,
    QStringList *errors, const Identity *expected, const std::function<Verdict(const Entry &)> &judge, Entry *unseen) const
{
    QString cleaned = path;
    while (cleaned.endsWith(QLatin1Char('/')))
        cleaned.chop(1);
    const auto fail = [&](const QString &text) {
        if (errors)
            errors->append(text);
        qCWarning(lcLocalTree) << "Error removing folder" << cleaned << text;
        return false;
    };
    QByteArray name;
    QString error;
    const FolderRef dir = openParent(cleaned, &name, &error);
    if (!dir)
        return fail(error);
    struct stat st;
    if (::fstatat(dir->fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(tr("Could not remove folder \"%1\"").arg(QDir::toNativeSeparators(cleaned)));
    const Identity found { quint64(st.st_dev), quint64(st.st_ino) };
    // Another folder put in place of the one the caller looked at is not
    // the one to remove.
    if (!S_ISDIR(st.st_mode) || (expected && *expected != found))
        return fail(folderChangedError(cleaned));

    Removal removal { onDeleted, errors, {}, unseen };
    if (judge) {
        // Everything is shown before anything goes, through handles each
        // checked to be the folder listed; the removal then takes only
        // what was shown, as it was shown.
        std::function<Verdict(int, const QByteArray &, const QString &, const struct stat &)> look;
        look = [&](int parentFd, const QByteArray &entryName, const QString &entryPath, const struct stat &entrySt) {
            const Verdict verdict = judge(entryOf(entryPath, entrySt));
            if (verdict == Verdict::Keep)
                return verdict;
            removal.shown.insert(entryPath, shownOf(entrySt, verdict == Verdict::RemoveWithContents));
            if (verdict != Verdict::Remove || !S_ISDIR(entrySt.st_mode))
                return verdict;
            struct stat opened;
            const Fd folderFd(openExpectedFolder(parentFd, entryName, { quint64(entrySt.st_dev), quint64(entrySt.st_ino) }, &opened));
            QList<QByteArray> names;
            if (!folderFd.valid() || !listNames(folderFd.get(), &names))
                return Verdict::Keep;
            for (const QByteArray &inner : qAsConst(names)) {
                struct stat innerSt;
                if (::fstatat(folderFd.get(), inner.constData(), &innerSt, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT)
                        continue;
                    return Verdict::Keep;
                }
                if (look(folderFd.get(), inner, entryPath + QLatin1Char('/') + QFile::decodeName(inner), innerSt) == Verdict::Keep)
                    return Verdict::Keep;
            }
            return Verdict::Remove;
        };
        const Verdict verdict = look(dir->fd, name, cleaned, st);
        if (verdict == Verdict::Keep)
            return false;
        return removal.removeTree(dir->fd, name, cleaned, found, true, verdict == Verdict::Remove);
    }
    return removal.removeTree(dir->fd, name, cleaned, found, false, false);
}

bool LocalTree::makePath(const QString &path, QString *errorString) const
{
    return folder(FileSystem::normalizedLocalFolderPath(path), errorString, /*create=*/true) != nullptr;
}

bool LocalTree::openForWriting(QFile *file, QIODevice::OpenMode mode, QString *errorString) const
{
    const QString path = file->fileName();
    QByteArray name;
    const FolderRef dir = openParent(path, &name, errorString);
    if (!dir)
        return false;

    // The file is made here, inside the tree, and never through a link;
    // it is emptied only once the QFile is known to hold it. O_NONBLOCK
    // keeps a fifo put in its place from blocking.
    const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    bool created = true;
    Fd own(::openat(dir->fd, name.constData(), flags | O_CREAT | O_EXCL, 0666));
    if (!own.valid() && errno == EEXIST) {
        created = false;
        own.reset(::openat(dir->fd, name.constData(), flags));
    }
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
    // a folder swapped for a link in between leads elsewhere, and so does
    // the path of a held root that moved: the file is refused then.
    const QIODevice::OpenMode byName = QIODevice::Append | QIODevice::ExistingOnly | (mode & QIODevice::Unbuffered);
    struct stat st;
    if (!file->open(byName) || ::fstat(file->handle(), &st) != 0 || st.st_dev != ownSt.st_dev || st.st_ino != ownSt.st_ino) {
        if (file->isOpen())
            file->close();
        // What this call made goes again; a file that was there stays as
        // it was.
        if (created)
            removeIfStill(dir->fd, name, ownSt.st_dev, ownSt.st_ino);
        QString walkError;
        const FolderRef again = openParent(path, &name, &walkError);
        setError(errorString, again ? folderChangedError(path) : walkError);
        return false;
    }
    if (!(mode & QIODevice::Append) && ownSt.st_size != 0 && ::ftruncate(own.get(), 0) != 0) {
        setError(errorString, QStringLiteral("truncate '%1': %2").arg(QDir::toNativeSeparators(path), errnoText(errno)));
        file->close();
        return false;
    }

    std::lock_guard<std::mutex> lock(_cache->mutex);
    // A run writes a handful of files at a time; many more means they are
    // never renamed or removed, and their folders need not stay open.
    if (_cache->written.size() < 256)
        _cache->written.insert(path, Cache::Written { dir, name, ownSt.st_dev, ownSt.st_ino, std::make_shared<const Folder>(own.release()) });
    return true;
}

bool LocalTree::copy(const QString &from, const QString &to, QString *errorString) const
{
    Ends ends;
    if (!openEnds(from, to, &ends, errorString))
        return false;
    int err = 0;
    if (!copyFile(ends.fromDir, ends.fromName, ends.toDir, ends.toName, &err)) {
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
    const FolderRef dir = openParent(path, &name, errorString);
    if (!dir)
        return false;
    struct stat byHandle;
    struct stat byName;
    const QString parent = path.left(path.lastIndexOf(QLatin1Char('/')));
    if (::fstat(dir->fd, &byHandle) != 0 || ::stat(QFile::encodeName(parent).constData(), &byName) != 0
        || byHandle.st_dev != byName.st_dev || byHandle.st_ino != byName.st_ino) {
        setError(errorString, folderChangedError(parent));
        return false;
    }
    return FileSystem::moveToTrash(path, errorString);
}

bool LocalTree::setModTime(const QString &path, qint64 modTime, QString *errorString) const
{
    QByteArray name;
    const FolderRef dir = openParent(path, &name, errorString);
    if (!dir) {
        qCWarning(lcLocalTree) << "Error setting mtime for" << path << (errorString ? *errorString : QString());
        return false;
    }
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(modTime);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    if (::utimensat(dir->fd, name.constData(), times, AT_SYMLINK_NOFOLLOW) != 0) {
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
    const FolderRef dir = openParent(path, &name, errorString);
    if (!dir)
        return false;
    // A link's own bits cannot be set (EOPNOTSUPP); its target is not ours.
    if (::fchmodat(dir->fd, name.constData(), modeOfPermissions(permissions), AT_SYMLINK_NOFOLLOW) != 0) {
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
    const FolderRef dir = openParent(path, &name, &error);
    struct stat st;
    if (!dir || ::fstatat(dir->fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!error.isEmpty())
            qCWarning(lcLocalTree) << "chmod" << path << "failed:" << error;
        return true;
    }
    if (weak && !readonly && (st.st_mode & S_IWUSR))
        return false; // its owner can write it already
    setReadOnlyAt(dir->fd, name, st, readonly, path);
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
        // The root is taken as it is, a link included; a held one is read
        // wherever it is now.
        const int fd = _pinned ? ::openat(_pinned->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                               : ::open(QFile::encodeName(_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return fail(errno, QStringLiteral("open '%1': %2").arg(QDir::toNativeSeparators(_root), errnoText(errno)));
        return fd;
    }
    QByteArray name;
    QString walkError;
    const FolderRef dir = openParent(cleaned, &name, &walkError);
    if (!dir) {
        // Its parent was a folder of the tree a moment ago, when it was read.
        return fail(ENOTDIR, walkError);
    }
    const int fd = ::openat(dir->fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
    const FolderRef dir = openParent(path, &name, &walkError);
    if (!dir)
        return fail(ENOTDIR, walkError);
    // O_NONBLOCK keeps a fifo put in its place from blocking.
    const int fd = ::openat(dir->fd, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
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
