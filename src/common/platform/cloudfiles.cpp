/*
 * Imitates cloud-file placeholders on an ordinary file system, with the marks kept in extended
 * attributes and a dehydrated file being a hole of the full size without read permission. A folder
 * is registered on disk, then connected in this process with its callbacks. requestFetch finds the
 * connection, publishes a transfer and runs the provider's callback, which delivers pieces through
 * transferData; the file is then either given back its read bits or emptied again. Connections and
 * transfers share one process-wide state behind a mutex, which is never held while a callback
 * runs.
 */
#include "cloudfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QMutex>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace VYC {
namespace CloudFiles {

Q_LOGGING_CATEGORY(lcCloudFiles, "skarvelin.platform.cloudfiles", QtInfoMsg)

namespace {

    const char attrPlaceholder[] = "user.brennova.cf.placeholder";
    const char attrInSync[] = "user.brennova.cf.insync";
    const char attrIdentity[] = "user.brennova.cf.identity";
    const char attrPin[] = "user.brennova.cf.pin";
    // Present while dehydrated; holds the permission bits to give back.
    const char attrDehydrated[] = "user.brennova.cf.dehydrated";
    const char attrSyncRoot[] = "user.brennova.cf.syncroot";
    const char attrProbe[] = "user.brennova.cf.probe";

    // The bits a dehydrated file goes without. Write and execute bits stay in place, so just these
    // need to be given back on hydration.
    constexpr mode_t readBits = S_IRUSR | S_IRGRP | S_IROTH;

    QByteArray encoded(const QString &path)
    {
        return QFile::encodeName(path);
    }

    // User attributes follow the file's permission bits: reading one needs
    // read permission, changing one write permission. A dehydrated
    // placeholder has no read permission and a read-only file no write
    // permission, so for its owner the stand-in lends the missing bit for
    // the length of the call.
    // Lending is serialised in the process: a second lender would otherwise
    // take the lent bits for the file's own and fail, or give them back too
    // early.
    QMutex &lendingMutex()
    {
        static QMutex m;
        return m;
    }

    // Calls fn with the file's bits as they are and steps in only after EACCES: under the lock it
    // adds the needed bits, calls fn again and puts the old mode back. A file of mode 0200 asked
    // for S_IRUSR is 0600 for the length of the call. fn may therefore run twice, and must return
    // a negative value with errno set when it fails.
    template <class F>
    auto withOwnerAccess(const QByteArray &path, mode_t needed, F &&fn) -> decltype(fn())
    {
        auto result = fn();
        if (result >= 0 || errno != EACCES)
            return result;
        QMutexLocker lock(&lendingMutex());
        struct stat st;
        if (lstat(path.constData(), &st) != 0 || st.st_uid != geteuid() || S_ISLNK(st.st_mode))
            return result;
        const mode_t mode = st.st_mode & 07777;
        if ((mode & needed) == needed) {
            // Another thread's lending ended between the two looks.
            return fn();
        }
        if (chmod(path.constData(), mode | needed) != 0)
            return result;
        result = fn();
        // The chmod that takes the bits back may overwrite errno, which callers turn into a
        // status.
        const int err = errno;
        chmod(path.constData(), mode);
        errno = err;
        return result;
    }

    // False when the attribute is missing (or unreadable).
    bool readAttribute(const QByteArray &path, const char *name, QByteArray *value)
    {
        // The size is asked for first and the value read second, so another writer can change the
        // value in between. A value that grew is tried again, three rounds at most; one that
        // shrank is cut to the bytes really read.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const ssize_t size = withOwnerAccess(path, S_IRUSR, [&] { return lgetxattr(path.constData(), name, nullptr, 0); });
            if (size < 0)
                return false;
            value->resize(int(size));
            const ssize_t read = withOwnerAccess(path, S_IRUSR, [&] { return lgetxattr(path.constData(), name, value->data(), size_t(size)); });
            if (read >= 0) {
                value->resize(int(read));
                return true;
            }
            // ERANGE: the value grew between the two calls.
            if (errno != ERANGE)
                return false;
        }
        return false;
    }

    bool writeAttribute(const QByteArray &path, const char *name, const QByteArray &value)
    {
        return withOwnerAccess(path, S_IWUSR, [&] { return lsetxattr(path.constData(), name, value.constData(), size_t(value.size()), 0); })
            == 0;
    }

    bool removeAttribute(const QByteArray &path, const char *name)
    {
        const int rc = withOwnerAccess(path, S_IWUSR, [&] { return lremovexattr(path.constData(), name); });
        // An attribute that is already missing counts as removed, so a folder that never had a pin
        // state can still be unregistered.
        return rc == 0 || errno == ENODATA;
    }

    bool hasAttribute(const QByteArray &path, const char *name)
    {
        QByteArray value;
        return readAttribute(path, name, &value);
    }

    long statusFromErrno(int err)
    {
        // ENOTDIR joins ENOENT because a path that runs through a file leads to no entry either.
        switch (err) {
        case ENOENT:
        case ENOTDIR:
            return NotFound;
        case EEXIST:
            return AlreadyExists;
        case ENOTSUP:
            return AttributesUnsupported;
        default:
            return IoError;
        }
    }

    // The absolute form of a path with symbolic links of its folders
    // resolved, so a file is found under the root it was connected with.
    QString normalized(const QString &path)
    {
        // Only the folders are resolved, not the last entry: with "/home/u/link" leading to
        // "/data", "/home/u/link/a.txt" becomes "/data/a.txt". Connected roots are stored in
        // canonical form too, which is what makes the prefix comparison in connectionFor work.
        // When the folder does not exist, the cleaned absolute path has to do.
        const QFileInfo info(path);
        const QString dir = QFileInfo(info.absolutePath()).canonicalFilePath();
        if (dir.isEmpty())
            return QDir::cleanPath(info.absoluteFilePath());
        if (dir == QLatin1String("/"))
            return dir + info.fileName();
        return dir + QLatin1Char('/') + info.fileName();
    }

    // Opens a file for writing, lending its owner write permission if the
    // file has none; the descriptor stays writable after the bits return.
    int openForWriting(const QByteArray &path)
    {
        // O_NOFOLLOW makes the open fail for a link, so a link's target is never emptied or
        // written in its place.
        return withOwnerAccess(path, S_IWUSR, [&] { return ::open(path.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC); });
    }

    // Empties a file's data while keeping its size and time: the data
    // becomes a hole.
    bool punchOut(int fd, const struct stat &st)
    {
        // Cutting to zero drops the data, and growing back to st_size leaves a range that reads as
        // zeros. Both calls move the modification time, so the times are set last, from an st
        // taken before the change.
        if (ftruncate(fd, 0) != 0 || ftruncate(fd, st.st_size) != 0)
            return false;
        const struct timespec times[2] = { st.st_atim, st.st_mtim };
        return futimens(fd, times) == 0;
    }

    // Makes a file a dehydrated placeholder: data gone, read bits gone, the
    // bits to give back remembered.
    long dehydrateFile(const QByteArray &path)
    {
        struct stat st;
        if (lstat(path.constData(), &st) != 0)
            return statusFromErrno(errno);
        if (!S_ISREG(st.st_mode))
            return InvalidArgument;
        // A second pass must stop here: the read bits are gone by now, so a mode that was 0644
        // would be recorded as 200 and the original bits lost.
        if (hasAttribute(path, attrDehydrated))
            return Ok;
        const int fd = openForWriting(path);
        if (fd < 0)
            return statusFromErrno(errno);
        const bool punched = punchOut(fd, st);
        // Saved before close, which may change errno.
        const int err = errno;
        ::close(fd);
        if (!punched)
            return statusFromErrno(err);
        // The full mode is put on record before the read bits go. For 0644 the mark holds the
        // octal text "644" and the file ends up as 0200.
        if (!writeAttribute(path, attrDehydrated, QByteArray::number(uint(st.st_mode & 07777), 8)))
            return statusFromErrno(errno);
        if (chmod(path.constData(), (st.st_mode & 07777) & ~readBits) != 0)
            return statusFromErrno(errno);
        return Ok;
    }

    // One connected root and its provider. The root is a canonical path; a callback stays null
    // when the provider's table does not name it, and context is handed back to the callbacks as
    // it was given.
    struct Connection
    {
        qint64 key = 0;
        QString root;
        Callback fetch = nullptr;
        Callback cancel = nullptr;
        void *context = nullptr;
    };

    // One running fetch, held by requestFetch and looked up by key from the provider's calls. The
    // descriptor stays open until the fetch callback has returned, and st is the file as it was
    // opened: pieces are checked against its size, and its times are put back at the end. While
    // the transfer is published, the flags, the ranges and the outcome change under State::mutex.
    struct Transfer
    {
        qint64 key = 0;
        qint64 connectionKey = 0;
        QString path;
        int fd = -1;
        struct stat st = {};
        mode_t restoreMode = 0;
        bool failed = false;
        bool cancelled = false;
        std::map<qint64, qint64> covered; // start -> end of written ranges
        FetchOutcome outcome;
        CallbackInfo info;

        // Walks the ranges in order of their start and stops at the first gap. For 10000 bytes,
        // 0-4096, 4096-8192 and 8192-10000 are complete; without the middle one, 8192 lies beyond
        // the end reached so far, 4096, and the answer is false. Overlaps do no harm, and an empty
        // file is complete without a single piece.
        bool complete() const
        {
            qint64 end = 0;
            for (const auto &range : covered) {
                if (range.first > end)
                    return false;
                end = std::max(end, range.second);
            }
            return end >= st.st_size;
        }
    };

    // The mutex guards both tables. It is not recursive, and provider callbacks take it through
    // transferData and reportProgress, so it must be released before a callback is run or waited
    // for.
    struct State
    {
        QMutex mutex;
        QHash<qint64, Connection> connections;
        QHash<qint64, std::shared_ptr<Transfer>> transfers;

        // Non-zero, never reused in this process.
        qint64 newKey()
        {
            // Call with the mutex held, as both tables are searched. The mask clears the sign bit,
            // so keys are positive, and 0 is left out because disconnectSyncRoot takes it for no
            // connection.
            for (;;) {
                const qint64 key = qint64(QRandomGenerator::system()->generate64() & 0x7fffffffffffffffULL);
                if (key != 0 && !connections.contains(key) && !transfers.contains(key))
                    return key;
            }
        }

        const Connection *connectionFor(const QString &path) const
        {
            // With nested roots the longest one wins. The added slash keeps "/data/sync2/a" from
            // matching the root "/data/sync". The result points into the table, so it is good only
            // while the mutex is held.
            const Connection *best = nullptr;
            for (const auto &c : connections) {
                if (path.startsWith(c.root + QLatin1Char('/')) && (!best || c.root.size() > best->root.size()))
                    best = &c;
            }
            return best;
        }
    };

    State &state()
    {
        static State s;
        return s;
    }

    // Gives a hydrated file its read bits back and drops the mark.
    bool finishHydration(Transfer &t)
    {
        // The provider's writes moved the modification time, so the times from before the fetch
        // are put back. All steps here use the descriptor and so reach the opened file even if it
        // was renamed meanwhile.
        const struct timespec times[2] = { t.st.st_atim, t.st.st_mtim };
        futimens(t.fd, times);
        // Attributes follow the permission bits, so the mark goes while the
        // owner can still write; no lending may be under way meanwhile.
        QMutexLocker lock(&lendingMutex());
        struct stat now;
        if (fstat(t.fd, &now) != 0)
            return false;
        // The mode is read afresh, and only read bits are taken from the mark, so a write
        // permission changed during the fetch is kept. With 0200 now and 0644 in the mark, the
        // file ends as 0644.
        const mode_t current = now.st_mode & 07777;
        fchmod(t.fd, current | S_IWUSR);
        const bool removed = fremovexattr(t.fd, attrDehydrated) == 0 || errno == ENODATA;
        fchmod(t.fd, current | (t.restoreMode & readBits));
        return removed;
    }

    void runOnNewThread(Callback callback, const CallbackInfo &info, const CallbackParameters &parameters)
    {
        // The join makes the caller wait for the callback, and it is also what keeps the arguments
        // captured by reference alive.
        std::thread thread([&] { callback(&info, &parameters); });
        thread.join();
    }

} // namespace

QString statusText(long status)
{
    switch (status) {
    case Ok:
        return QStringLiteral("The operation completed successfully.");
    case InvalidArgument:
        return QStringLiteral("The parameter is incorrect.");
    case NotFound:
        return QStringLiteral("The system cannot find the file specified.");
    case AlreadyExists:
        return QStringLiteral("The file exists.");
    case NotAPlaceholder:
        return QStringLiteral("The file is not a cloud file placeholder.");
    case NotInSyncRoot:
        return QStringLiteral("The file is not inside a connected sync root.");
    case NotRegistered:
        return QStringLiteral("The folder is not registered as a sync root.");
    case NotConnected:
        return QStringLiteral("The connection key does not belong to a connected sync root.");
    case AlreadyConnected:
        return QStringLiteral("The sync root is already connected.");
    case UnalignedTransfer:
        return QStringLiteral("The transferred piece does not cover whole blocks.");
    case NoSuchTransfer:
        return QStringLiteral("No transfer with this key is running.");
    case TransferCancelled:
        return QStringLiteral("The transfer was cancelled.");
    case FetchFailed:
        return QStringLiteral("The cloud file provider did not deliver the file's data.");
    case IoError:
        return QStringLiteral("The file could not be read or written.");
    case AttributesUnsupported:
        return QStringLiteral("The file system does not keep extended attributes.");
    }
    return QStringLiteral("Unknown error 0x%1.").arg(status, 0, 16);
}

bool isEnabled()
{
    return qEnvironmentVariable("FERNWOLD_TEST_CLOUDFILES") == QLatin1String("1");
}

bool supportsAttributes(const QString &path)
{
    const QByteArray p = encoded(path);
    // Tries the real operation on the path itself. No permission is lent here, so a path the user
    // may not write to gives false as well.
    if (lsetxattr(p.constData(), attrProbe, "1", 1, 0) != 0)
        return false;
    lremovexattr(p.constData(), attrProbe);
    return true;
}

long registerSyncRoot(const QString &path, const SyncRootRegistration &registration, bool update)
{
    const QByteArray p = encoded(path);
    struct stat st;
    if (stat(p.constData(), &st) != 0)
        return statusFromErrno(errno);
    if (!S_ISDIR(st.st_mode) || registration.providerName.isEmpty())
        return InvalidArgument;
    if (!update && hasAttribute(p, attrSyncRoot))
        return AlreadyExists;
    // Three lines: name, version and id. The id is arbitrary bytes and goes in as hex, so that a
    // line break inside it cannot be taken for the end of a line.
    const QByteArray value = registration.providerName.toUtf8() + '\n' + registration.providerVersion.toUtf8() + '\n'
        + registration.providerId.toHex();
    // The root itself is a placeholder directory, so it has a pin state
    // that everything below it can inherit.
    if (!writeAttribute(p, attrSyncRoot, value) || !writeAttribute(p, attrPlaceholder, "1") || !writeAttribute(p, attrInSync, "1"))
        return statusFromErrno(errno);
    return Ok;
}

long unregisterSyncRoot(const QString &path)
{
    const QByteArray p = encoded(path);
    if (!hasAttribute(p, attrSyncRoot))
        return NotRegistered;
    // Only the root's own marks go; the entries below it keep theirs.
    if (!removeAttribute(p, attrSyncRoot) || !removeAttribute(p, attrPlaceholder) || !removeAttribute(p, attrInSync)
        || !removeAttribute(p, attrPin))
        return statusFromErrno(errno);
    return Ok;
}

bool isSyncRootRegistered(const QString &path)
{
    return hasAttribute(encoded(path), attrSyncRoot);
}

long connectSyncRoot(const QString &path, const CallbackRegistration *callbacks, void *context, qint64 *key)
{
    if (!key || !callbacks)
        return InvalidArgument;
    // Canonical, to match the paths normalized() gives. The result is empty when nothing exists at
    // the path.
    const QString root = QFileInfo(path).canonicalFilePath();
    if (root.isEmpty())
        return NotFound;
    if (!isSyncRootRegistered(root))
        return NotRegistered;

    Connection c;
    c.root = root;
    c.context = context;
    // The table must end with an entry of type None, the only thing that stops this loop. Other
    // types are passed over, and when a type appears twice the later entry counts.
    for (const CallbackRegistration *r = callbacks; r->type != CallbackType::None; ++r) {
        if (r->type == CallbackType::FetchData)
            c.fetch = r->callback;
        else if (r->type == CallbackType::CancelFetchData)
            c.cancel = r->callback;
    }

    auto &s = state();
    QMutexLocker lock(&s.mutex);
    // The search and the insertion share one lock, so two threads cannot both connect the same
    // root. A root inside another one is accepted.
    for (const auto &existing : qAsConst(s.connections)) {
        if (existing.root == root)
            return AlreadyConnected;
    }
    c.key = s.newKey();
    s.connections.insert(c.key, c);
    *key = c.key;
    return Ok;
}

long disconnectSyncRoot(qint64 key)
{
    auto &s = state();
    QMutexLocker lock(&s.mutex);
    // A fetch already under way is not stopped: transferData compares the key stored in the
    // transfer and goes on accepting pieces, while requestCancel looks up the connection and
    // answers NotConnected from now on.
    if (key == 0 || !s.connections.remove(key))
        return NotConnected;
    return Ok;
}

long createPlaceholder(const QString &path, const FileMetadata &metadata, const QByteArray &identity, bool markInSync)
{
    const QByteArray p = encoded(path);
    struct stat st;
    if (stat(p.constData(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // Directories are always fully populated: only the marks change.
        if (!writeAttribute(p, attrPlaceholder, "1") || !writeAttribute(p, attrIdentity, identity)
            || !writeAttribute(p, attrInSync, markInSync ? "1" : "0"))
            return statusFromErrno(errno);
        return Ok;
    }
    if (metadata.size < 0)
        return InvalidArgument;

    // The umask can only be read by setting it, hence the two calls. With 022 the mode is 0644:
    // that goes into the mark for later, and the file itself ends as 0200.
    const mode_t umaskValue = umask(0);
    umask(umaskValue);
    const mode_t mode = 0666 & ~umaskValue;
    // Created writable for its owner so the marks can be set; the read bits
    // go last, once the file is what it claims to be.
    const int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return statusFromErrno(errno);
    // Each step runs only if the ones before it worked, so errno still belongs to the first
    // failure when it is saved below. The size comes before the times because ftruncate moves the
    // modification time.
    bool ok = ftruncate(fd, metadata.size) == 0;
    const struct timespec times[2] = { { metadata.modtime, 0 }, { metadata.modtime, 0 } };
    ok = ok && futimens(fd, times) == 0;
    ok = ok && fsetxattr(fd, attrPlaceholder, "1", 1, 0) == 0;
    ok = ok && fsetxattr(fd, attrIdentity, identity.constData(), size_t(identity.size()), 0) == 0;
    ok = ok && fsetxattr(fd, attrInSync, markInSync ? "1" : "0", 1, 0) == 0;
    const QByteArray restore = QByteArray::number(uint(mode), 8);
    ok = ok && fsetxattr(fd, attrDehydrated, restore.constData(), size_t(restore.size()), 0) == 0;
    ok = ok && fchmod(fd, mode & ~readBits) == 0;
    const int err = errno;
    ::close(fd);
    // O_EXCL above guarantees that the file was created by this call, so removing it cannot take
    // away a file that was there before.
    if (!ok) {
        ::unlink(p.constData());
        return statusFromErrno(err);
    }
    return Ok;
}

long convertToPlaceholder(const QString &path, const QByteArray &identity, bool markInSync, bool dehydrate)
{
    const QByteArray p = encoded(path);
    struct stat st;
    if (lstat(p.constData(), &st) != 0)
        return statusFromErrno(errno);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return InvalidArgument;
    if (!writeAttribute(p, attrPlaceholder, "1") || !writeAttribute(p, attrIdentity, identity)
        || !writeAttribute(p, attrInSync, markInSync ? "1" : "0"))
        return statusFromErrno(errno);
    // The marks are in place before the content goes. For a folder the dehydrate request has no
    // effect.
    if (dehydrate && S_ISREG(st.st_mode))
        return dehydrateFile(p);
    return Ok;
}

long updatePlaceholder(const QString &path, const FileMetadata *metadata, const QByteArray &identity, bool markInSync, bool dehydrate)
{
    const QByteArray p = encoded(path);
    struct stat st;
    if (lstat(p.constData(), &st) != 0)
        return statusFromErrno(errno);
    if (!hasAttribute(p, attrPlaceholder))
        return NotAPlaceholder;
    // Null metadata leaves size and times alone. Otherwise both values are checked before anything
    // is changed, and a modification time of zero or less is refused.
    if (metadata) {
        if (metadata->modtime <= 0 || metadata->size < 0)
            return InvalidArgument;
        // Only a dehydrated file takes its size from the metadata; a
        // hydrated one has its content's size.
        if (S_ISREG(st.st_mode) && hasAttribute(p, attrDehydrated) && st.st_size != metadata->size) {
            const int fd = openForWriting(p);
            if (fd < 0)
                return statusFromErrno(errno);
            // Going through zero drops whatever the file held, so the new size is one hole rather
            // than old bytes with a tail.
            const bool resized = ftruncate(fd, 0) == 0 && ftruncate(fd, metadata->size) == 0;
            const int err = errno;
            ::close(fd);
            if (!resized)
                return statusFromErrno(err);
        }
        // Set after the resize, which would otherwise leave the current time on the file.
        const struct timespec times[2] = { { metadata->modtime, 0 }, { metadata->modtime, 0 } };
        if (utimensat(AT_FDCWD, p.constData(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return statusFromErrno(errno);
    }
    if (!writeAttribute(p, attrIdentity, identity) || !writeAttribute(p, attrInSync, markInSync ? "1" : "0"))
        return statusFromErrno(errno);
    if (dehydrate && S_ISREG(st.st_mode))
        return dehydrateFile(p);
    return Ok;
}

long getPlaceholderInfo(const QString &path, PlaceholderInfo *info)
{
    const QByteArray p = encoded(path);
    struct stat st;
    if (lstat(p.constData(), &st) != 0)
        return statusFromErrno(errno);
    if (!hasAttribute(p, attrPlaceholder))
        return NotAPlaceholder;
    PlaceholderInfo result;
    QByteArray value;
    if (readAttribute(p, attrPin, &value)) {
        const int pin = value.toInt();
        // A stored number outside the enum's range becomes Unspecified instead of an invalid enum
        // value.
        result.pinState = pin >= 0 && pin <= int(PinState::Inherit) ? PinState(pin) : PinState::Unspecified;
    }
    result.inSync = readAttribute(p, attrInSync, &value) && value == "1";
    result.dehydrated = hasAttribute(p, attrDehydrated);
    readAttribute(p, attrIdentity, &result.identity);
    // Written only on success, so a failed call leaves the caller's structure untouched. A null
    // info makes this a plain test for a placeholder.
    if (info)
        *info = result;
    return Ok;
}

long setPinState(const QString &path, PinState pin, PinRecurse recurse)
{
    const QByteArray value = QByteArray::number(int(pin));
    const QByteArray p = encoded(path);
    struct stat st;
    if (lstat(p.constData(), &st) != 0)
        return statusFromErrno(errno);
    // RecurseOnly leaves the entry itself as it is; for a regular file that means nothing is
    // written at all.
    if (recurse != PinRecurse::RecurseOnly && !writeAttribute(p, attrPin, value))
        return statusFromErrno(errno);
    if (recurse == PinRecurse::None || !S_ISDIR(st.st_mode))
        return Ok;
    QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QByteArray child = encoded(it.next());
        // Links are passed over because Linux keeps user attributes on regular files and folders
        // only, so writing one would fail and end the walk.
        if (it.fileInfo().isSymLink())
            continue;
        // The first failure ends the walk, and entries already visited keep the new state.
        if (!writeAttribute(child, attrPin, value))
            return statusFromErrno(errno);
    }
    return Ok;
}

namespace {
    int attributeBits(const QByteArray &path, bool regularFile)
    {
        QByteArray value;
        // Without the placeholder mark no other mark counts, so a stray pin attribute on an
        // ordinary file gives 0. A dehydrated, unpinned placeholder carries three bits; pin states
        // other than Pinned and Unpinned add none.
        if (!readAttribute(path, attrPlaceholder, &value))
            return 0;
        int bits = AttributePlaceholder;
        if (regularFile && hasAttribute(path, attrDehydrated))
            bits |= AttributeDehydrated;
        if (readAttribute(path, attrPin, &value)) {
            const auto pin = PinState(value.toInt());
            if (pin == PinState::Pinned)
                bits |= AttributePinned;
            else if (pin == PinState::Unpinned)
                bits |= AttributeUnpinned;
        }
        return bits;
    }
}

int attributes(const QString &path)
{
    const QByteArray p = encoded(path);
    struct stat st;
    if (lstat(p.constData(), &st) != 0 || S_ISLNK(st.st_mode))
        return 0;
    return attributeBits(p, S_ISREG(st.st_mode));
}

int attributesAt(int directoryFd, const char *name, const struct stat &st)
{
    // The caller's st, taken for this same entry, saves a second lstat for each entry of a
    // listing.
    if (directoryFd < 0 || !name || S_ISLNK(st.st_mode))
        return 0;
    // The listing holds the directory open; its descriptor names the
    // directory even when the path to it changed meanwhile.
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(directoryFd) + '/' + QByteArray(name);
    return attributeBits(path, S_ISREG(st.st_mode));
}

long transferData(qint64 connectionKey, qint64 transferKey, qint32 completionStatus, const char *buffer, qint64 offset, qint64 length)
{
    // Works in three steps: check the piece under the lock, write it without the lock, then record
    // it under the lock. The shared pointer keeps the transfer alive in the middle step even if it
    // leaves the table.
    auto &s = state();
    std::shared_ptr<Transfer> t;
    {
        QMutexLocker lock(&s.mutex);
        t = s.transfers.value(transferKey);
        if (!t)
            return NoSuchTransfer;
        if (t->connectionKey != connectionKey)
            return NotConnected;
        if (t->cancelled)
            return TransferCancelled;
        // A non-zero status is the provider's own report of failure. The report is accepted with
        // Ok, and it is the fetch that fails.
        if (completionStatus != 0) {
            t->failed = true;
            return Ok;
        }
        // A refused piece leaves a gap or a cut-off file: the transfer can
        // no longer complete.
        if (!buffer || offset < 0 || length < 0 || offset + length > t->st.st_size) {
            ++t->outcome.refusedPieces;
            t->failed = true;
            return InvalidArgument;
        }
        // Only the piece that ends exactly at the end of the file may be shorter than whole
        // blocks. If a block were 4096 bytes, a 10000-byte file could arrive as 4096, 4096 and
        // 1808 bytes, but 1808 bytes at offset 0 would be refused.
        if (length % transferBlockSize != 0 && offset + length != t->st.st_size) {
            ++t->outcome.refusedPieces;
            t->failed = true;
            return UnalignedTransfer;
        }
    }
    // Written without the lock, so transfers of other files go on.
    qint64 written = 0;
    while (written < length) {
        // pwrite names its offset, so pieces do not depend on a shared file position. It may write
        // less than asked, hence the loop.
        const ssize_t n = pwrite(t->fd, buffer + written, size_t(length - written), off_t(offset + written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            QMutexLocker lock(&s.mutex);
            t->failed = true;
            return statusFromErrno(err);
        }
        written += n;
    }
    QMutexLocker lock(&s.mutex);
    t->outcome.pieces.append({ offset, length });
    // Recorded only after the bytes are written, so complete() does not count a piece whose write
    // failed. A new start begins at 0, and the maximum keeps the longer of two pieces with the
    // same start: 0-8192 followed by 0-4096 stays 8192.
    auto &end = t->covered[offset];
    end = std::max(end, offset + length);
    return Ok;
}

long reportProgress(qint64 connectionKey, qint64 transferKey, qint64 total, qint64 completed)
{
    auto &s = state();
    QMutexLocker lock(&s.mutex);
    const auto t = s.transfers.value(transferKey);
    if (!t)
        return NoSuchTransfer;
    if (t->connectionKey != connectionKey)
        return NotConnected;
    // The figures are recorded as given and have no say in whether the fetch succeeds.
    t->outcome.progress.append({ total, completed });
    return Ok;
}

FetchOutcome requestFetch(const QString &path)
{
    FetchOutcome outcome;
    // Blocks until the provider's callback has returned. The checks before the transfer is
    // published return early and leave the file's content as it is.
    const QString file = normalized(path);
    const QByteArray p = encoded(file);
    auto &s = state();

    Callback fetch = nullptr;
    auto t = std::make_shared<Transfer>();
    {
        QMutexLocker lock(&s.mutex);
        const Connection *c = s.connectionFor(file);
        if (!c || !c->fetch) {
            outcome.status = NotInSyncRoot;
            return outcome;
        }
        // Copied out under the lock, since the connection may be removed as soon as it is
        // released.
        fetch = c->fetch;
        t->connectionKey = c->key;
        t->info.callbackContext = c->context;
    }

    PlaceholderInfo info;
    outcome.status = getPlaceholderInfo(file, &info);
    if (outcome.status != Ok)
        return outcome;
    if (!info.dehydrated)
        return outcome; // nothing to fetch

    QByteArray restore;
    if (!readAttribute(p, attrDehydrated, &restore)) {
        outcome.status = statusFromErrno(errno);
        return outcome;
    }
    // The mark is octal text: "644" becomes 0644.
    t->restoreMode = mode_t(restore.toUInt(nullptr, 8));
    t->fd = openForWriting(p);
    if (t->fd < 0 || fstat(t->fd, &t->st) != 0) {
        outcome.status = statusFromErrno(errno);
        if (t->fd >= 0)
            ::close(t->fd);
        return outcome;
    }
    t->path = file;

    {
        QMutexLocker lock(&s.mutex);
        t->key = s.newKey();
        // Published only now that path, descriptor and size are set, because transferData relies
        // on them as soon as it finds the key.
        s.transfers.insert(t->key, t);
    }
    t->info.connectionKey = t->connectionKey;
    t->info.transferKey = t->key;
    t->info.fileSize = t->st.st_size;
    t->info.normalizedPath = file;
    t->info.fileIdentity = info.identity;
    CallbackParameters parameters;
    // The whole file is asked for as one range; the provider may deliver it in several pieces.
    parameters.requiredFileOffset = 0;
    parameters.requiredLength = t->st.st_size;

    qCDebug(lcCloudFiles) << "fetch" << file << "transfer" << QString::number(t->key, 16);
    runOnNewThread(fetch, t->info, parameters);

    {
        QMutexLocker lock(&s.mutex);
        // From here on a late transferData with this key gets NoSuchTransfer.
        s.transfers.remove(t->key);
    }
    // Once the callback has returned, nothing writes to the file any more.
    outcome = t->outcome;
    outcome.transferKey = t->key;
    // finishHydration comes last in the condition, so the read bits return only to a file that is
    // fully covered. Otherwise punchOut drops the pieces that did arrive and puts size and times
    // back, and the mark stays, so the fetch can be asked for again.
    if (!t->failed && !t->cancelled && t->complete() && finishHydration(*t)) {
        outcome.status = Ok;
    } else {
        // The placeholder stays as it was: no data, no read permission.
        punchOut(t->fd, t->st);
        outcome.status = FetchFailed;
    }
    ::close(t->fd);
    qCDebug(lcCloudFiles) << "fetch of" << file << "ended:" << statusText(outcome.status);
    return outcome;
}

long requestCancel(const QString &path)
{
    const QString file = normalized(path);
    auto &s = state();
    CallbackInfo info;
    Callback cancel = nullptr;
    {
        QMutexLocker lock(&s.mutex);
        std::shared_ptr<Transfer> t;
        for (const auto &candidate : qAsConst(s.transfers)) {
            // Transfers already cancelled are passed over, so a second cancel of the same fetch
            // gives NoSuchTransfer.
            if (candidate->path == file && !candidate->cancelled)
                t = candidate;
        }
        if (!t)
            return NoSuchTransfer;
        const auto c = s.connections.constFind(t->connectionKey);
        if (c == s.connections.constEnd())
            return NotConnected;
        cancel = c->cancel;
        // Set under the lock, so later calls of transferData get TransferCancelled, and
        // requestFetch reports FetchFailed even when all bytes had arrived.
        t->cancelled = true;
        info = t->info;
    }
    // Runs after the lock is released, with a copy of the info, because the callback may call back
    // into the transfer functions. Without a cancel callback the flag alone ends the fetch. This
    // waits for the cancel callback, not for the fetch itself.
    if (cancel)
        runOnNewThread(cancel, info, CallbackParameters());
    return Ok;
}

bool isFetchRunning(const QString &path)
{
    const QString file = normalized(path);
    auto &s = state();
    QMutexLocker lock(&s.mutex);
    // A cancelled transfer still counts as running until its fetch callback has returned and
    // requestFetch has taken it out of the table.
    for (const auto &t : qAsConst(s.transfers)) {
        if (t->path == file)
            return true;
    }
    return false;
}

} // namespace CloudFiles
} // namespace VYC
