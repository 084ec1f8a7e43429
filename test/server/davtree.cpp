/*
 * Keeps files and folders as nodes owned by their parents' child maps and, for a disk tree, pairs
 * changes with file system calls and log records. Creating, moving, copying and removing go to the
 * disk first, then to the nodes, then to the log. Uploads are staged beside the metadata file and
 * renamed into place. changed() closes these operations with new ETags up to the root, and
 * appendChanges() folds a long log into a new snapshot. Opening a disk tree needs a fixed order:
 * scanDisk() builds the nodes, loadMetadata() lays the records over them, and writeSnapshot()
 * opens the log.
 */
#include "davtree.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTemporaryFile>

#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VYC {

namespace {
// Upper bound for one read in writeFile(), so also for one observer call, and the step by which a
// memory buffer grows: 262144 bytes.
constexpr qint64 copyBlock = 256 * 1024;

qint64 now()
{
    return QDateTime::currentSecsSinceEpoch();
}

QString ioError(const QString &what, const QString &path, const QString &why)
{
    return QStringLiteral("%1 '%2': %3").arg(what, path, why);
}

// The part of a node that the directory itself cannot tell. Name, type and size are left out
// because the record's path gives the first and scanDisk() reads the others. The download fields
// are not recorded either, so they last only as long as the process. Optional fields are written
// only when set, and loadMetadata() reads a missing one as its default.
QJsonObject nodeJson(const DavNode *node)
{
    QJsonObject o;
    // 64-bit numbers go out as strings: a JSON number read as a double is exact only up to 2^53.
    o.insert(QStringLiteral("id"), QString::number(node->id));
    o.insert(QStringLiteral("etag"), QString::fromUtf8(node->etag));
    o.insert(QStringLiteral("mtime"), QString::number(node->mtime));
    if (!node->checksums.isEmpty())
        o.insert(QStringLiteral("checksums"), QString::fromUtf8(node->checksums));
    // Null, not empty, means the default of effectivePermissions(), so a value that was set is
    // written even when it is empty.
    if (!node->permissions.isNull())
        o.insert(QStringLiteral("permissions"), node->permissions);
    if (!node->shareTypes.isEmpty()) {
        QJsonArray a;
        for (int t : node->shareTypes)
            a.append(t);
        o.insert(QStringLiteral("shareTypes"), a);
    }
    if (node->encrypted)
        o.insert(QStringLiteral("encrypted"), true);
    if (!node->contentType.isEmpty())
        o.insert(QStringLiteral("contentType"), node->contentType);
    if (!node->deadProps.isEmpty()) {
        QJsonObject p;
        for (auto it = node->deadProps.cbegin(); it != node->deadProps.cend(); ++it)
            p.insert(it.key(), it.value());
        o.insert(QStringLiteral("props"), p);
    }
    // The presence of the "lock" object stands for locked = true, so the flag itself is not
    // stored.
    if (node->lock.locked) {
        QJsonObject l;
        l.insert(QStringLiteral("ownerType"), node->lock.ownerType);
        l.insert(QStringLiteral("owner"), node->lock.owner);
        l.insert(QStringLiteral("ownerDisplayName"), node->lock.ownerDisplayName);
        l.insert(QStringLiteral("editor"), node->lock.editor);
        l.insert(QStringLiteral("time"), QString::number(node->lock.time));
        l.insert(QStringLiteral("timeout"), QString::number(node->lock.timeout));
        o.insert(QStringLiteral("lock"), l);
    }
    return o;
}

// A string as a JSON string literal, quotes included.
QByteArray jsonString(const QString &s)
{
    // QJsonDocument takes only an object or an array at the top, so the string is wrapped in an
    // array and the two brackets are cut off again: ["a\"b"] becomes "a\"b" with its escapes
    // intact.
    const QByteArray array = QJsonDocument(QJsonArray{ s }).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QByteArray compact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Writes all of data to fd, or fails.
bool writeAll(int fd, const QByteArray &data)
{
    const char *p = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        // write() may take only part of the data, so the loop goes on from where it stopped. A
        // signal is no failure and is retried; a result of 0 counts as one, or the loop might
        // never end. errno is left for the caller's message.
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}
}

// Makes a memory tree; openOnDisk() turns it into a disk tree by setting the paths afterwards. The
// root takes id 1, so the first item created gets 2.
DavTree::DavTree(const QString &instanceId)
    : _root(new DavNode)
    , _instanceId(instanceId)
{
    _root->isDir = true;
    _root->id = _nextId++;
    _root->etag = newEtag();
    _root->mtime = now();
}

// No snapshot is needed at the end: the log already holds what changed since the last one.
DavTree::~DavTree()
{
    if (_changeFd >= 0)
        ::close(_changeFd);
}

// On failure the half-built tree is destroyed and only error tells why. metaFile belongs outside
// root, because the scan would otherwise list it and the staging folder as the user's content.
std::unique_ptr<DavTree> DavTree::openOnDisk(const QString &root, const QString &metaFile,
    const QString &instanceId, QString *error)
{
    if (!QDir().mkpath(root)) {
        *error = ioError(QStringLiteral("mkdir"), root, QStringLiteral("cannot create"));
        return nullptr;
    }
    QFileInfo metaInfo(metaFile);
    if (!QDir().mkpath(metaInfo.absolutePath())) {
        *error = ioError(QStringLiteral("mkdir"), metaInfo.absolutePath(), QStringLiteral("cannot create"));
        return nullptr;
    }
    std::unique_ptr<DavTree> tree(new DavTree(instanceId));
    tree->_diskRoot = QDir(root).absolutePath();
    tree->_metaFile = metaInfo.absoluteFilePath();
    tree->_changeLog = tree->_metaFile + QStringLiteral(".changes");
    QDir().mkpath(tree->stagingDir());
    // The scan decides which items exist; the records only add to them. A record whose item is
    // gone from the disk therefore finds no node and is missing from the next snapshot.
    tree->scanDisk(tree->_root.get());
    tree->loadMetadata();
    // Stores the ids and ETags just given to items new on disk, which loadMetadata() does not log,
    // and opens the change log for the first time.
    tree->writeSnapshot();
    // The log is opened only after the snapshot was committed, so this one test covers a failure
    // of either step.
    if (tree->_changeFd < 0) {
        *error = ioError(QStringLiteral("open"), tree->_changeLog, QString::fromLocal8Bit(strerror(errno)));
        return nullptr;
    }
    return tree;
}

// The counter is static and so shared by the trees of one process. The shift leaves a random
// 40-bit start, and the result is its hex text: after 255 comes "100".
QByteArray DavTree::newEtag()
{
    // Unique across restarts of a disk tree too, so a client never sees an
    // old ETag come back for different content.
    static quint64 counter = QRandomGenerator::global()->generate64() >> 24;
    return QByteArray::number(++counter, 16);
}

// Empty parts are skipped, so "/a//b/" finds the same node as "a/b". A path that leads through a
// file gives null, like one that does not exist.
DavNode *DavTree::find(const QString &path) const
{
    DavNode *node = _root.get();
    const auto parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const auto &p : parts) {
        if (!node->isDir)
            return nullptr;
        node = node->child(p);
        if (!node)
            return nullptr;
    }
    return node;
}

// Walks up to the node without a parent and leaves that one's name out, so the root gives "". The
// result follows the current parent links: take it before a move or removal if the old path is
// needed.
QString DavTree::pathOf(const DavNode *node) const
{
    QStringList parts;
    for (const DavNode *n = node; n && n->parent; n = n->parent)
        parts.prepend(n->name);
    return parts.join(QLatin1Char('/'));
}

// Pads the number to at least eight digits: id 42 with instance "abc" gives "00000042abc". A
// longer number is not cut.
QString DavTree::fileIdOf(const DavNode *node) const
{
    return QStringLiteral("%1%2").arg(node->id, 8, 10, QLatin1Char('0')).arg(_instanceId);
}

// Adds up the files below on each call; nothing is cached, so the cost grows with the subtree. An
// empty folder counts 0.
qint64 DavTree::treeSize(const DavNode *node) const
{
    if (!node->isDir)
        return node->size;
    qint64 total = 0;
    for (const auto &c : node->children)
        total += treeSize(c.second.get());
    return total;
}

QString DavTree::diskPath(const DavNode *node) const
{
    const QString rel = pathOf(node);
    return rel.isEmpty() ? _diskRoot : _diskRoot + QLatin1Char('/') + rel;
}

// Staged files reach their place by rename, so the folder of the metadata file and the disk root
// must be on one file system.
QString DavTree::stagingDir() const
{
    return QFileInfo(_metaFile).absolutePath() + QStringLiteral("/staging");
}

// The name must be free. On disk mkdir refuses an existing one, but in memory the new node would
// replace the old child together with everything below it.
DavNode *DavTree::createDirectory(DavNode *parent, const QString &name, QString *error)
{
    std::unique_ptr<DavNode> node(new DavNode);
    node->name = name;
    node->parent = parent;
    node->isDir = true;
    node->id = _nextId++;
    node->mtime = now();
    if (isOnDisk()) {
        const QString p = diskPath(parent) + QLatin1Char('/') + name;
        if (!QDir().mkdir(p)) {
            *error = ioError(QStringLiteral("mkdir"), p, QStringLiteral("cannot create"));
            return nullptr;
        }
    }
    DavNode *raw = node.get();
    parent->children[name] = std::move(node);
    // Gives the new folder its first ETag as well as new ones to the folders above.
    changed(raw);
    return raw;
}

// With a disk tree the body passes through one reused block into a staged file; in memory it is
// read into the final buffer. Until the body is complete and accepted no node is made or altered,
// and an early return lets the temporary file remove itself. A null source writes an empty file.
DavNode *DavTree::writeFile(DavNode *parent, const QString &name, QIODevice *source, qint64 mtime,
    const ChunkObserver &observer, QString *error, const std::function<bool()> &accept)
{
    QByteArray content;
    qint64 written = 0;
    std::unique_ptr<QTemporaryFile> staged;
    if (isOnDisk()) {
        staged.reset(new QTemporaryFile(stagingDir() + QStringLiteral("/upload-XXXXXX")));
        if (!staged->open()) {
            *error = ioError(QStringLiteral("open"), staged->fileTemplate(), staged->errorString());
            return nullptr;
        }
    }
    if (source) {
        QByteArray block;
        if (staged) {
            block.resize(int(copyBlock));
        } else if (!source->isSequential()) {
            // Read straight into a buffer of the announced size: no growing
            // copies of a large file.
            const qint64 expected = source->size() - source->pos();
            // The announced size is only a hint: a shorter body is cut to what was read and a
            // longer one grows the buffer. QByteArray sizes are handled as int here, hence the
            // limit.
            if (expected > 0 && expected < std::numeric_limits<int>::max()) {
                content.reserve(int(expected));
                content.resize(int(expected));
            }
        }
        while (true) {
            char *target = nullptr;
            qint64 room = copyBlock;
            if (staged) {
                target = block.data();
            } else {
                // A full buffer grows before the next read, even if that read only finds the end.
                // With 600000 bytes announced the reads give 262144, 262144 and 75712; the buffer
                // then grows to 862144, the next read returns 0, and the size is cut back to
                // 600000.
                if (content.size() == written) {
                    if (written + copyBlock >= std::numeric_limits<int>::max()) {
                        *error = QStringLiteral("%1 is too large to be kept in memory").arg(name);
                        return nullptr;
                    }
                    content.resize(int(written + copyBlock));
                }
                target = content.data() + written;
                room = qMin<qint64>(copyBlock, content.size() - written);
            }
            // A result of 0 ends the body and the loop does not wait for more, so a sequential
            // source must have its data ready when this is called.
            const qint64 n = source->read(target, room);
            if (n < 0) {
                *error = ioError(QStringLiteral("read"), name, source->errorString());
                return nullptr;
            }
            if (n == 0)
                break;
            // The observer runs before the chunk is stored, so what it computed counts only if the
            // whole write succeeds.
            if (observer)
                observer(target, n);
            if (staged && staged->write(target, n) != n) {
                *error = ioError(QStringLiteral("write"), staged->fileName(), staged->errorString());
                return nullptr;
            }
            written += n;
        }
        if (!staged)
            content.resize(int(written));
    }
    if (accept && !accept())
        return nullptr;

    if (staged) {
        // From here the staged file must be removed by hand on failure. Closing flushes what is
        // still buffered, which has to happen before the rename makes the file visible.
        staged->setAutoRemove(false);
        staged->close();
        DavNode *node = placeFile(parent, name, staged->fileName(), written, mtime, error);
        if (!node)
            QFile::remove(staged->fileName());
        return node;
    }
    DavNode *node = fileNode(parent, name);
    // A body longer than announced grew the buffer in blocks; keep only
    // what is stored, or many small files exhaust the memory.
    if (content.capacity() > content.size())
        content.squeeze();
    node->content = content;
    finishWrite(node, written, mtime);
    return node;
}

// The new name and the open file share one inode, so writing through the device afterwards would
// change the stored content too. Permissions and modification time set by placeFile() also show on
// the caller's file.
DavNode *DavTree::adoptFile(DavNode *parent, const QString &name, QFileDevice *file, qint64 mtime, QString *error)
{
    if (!isOnDisk()) {
        *error = QStringLiteral("%1: files are kept in memory").arg(name);
        return nullptr;
    }
    struct stat st;
    // The size is taken from the descriptor, so data still in the device's own buffer is not
    // counted; flush the device before the call.
    if (file->handle() < 0 || ::fstat(file->handle(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = ioError(QStringLiteral("stat"), file->fileName(), QStringLiteral("not an open file"));
        return nullptr;
    }
    // A new name for the open file, made through /proc because a spool file
    // may have no name at all (O_TMPFILE); linkat needs no privilege that
    // way. The file's own name, if any, stays with the device that made it
    // and goes when that device does.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(file->handle());
    QString staged;
    // A name already taken is tried again with another random one, 17 attempts in all; other
    // errors end the loop at once.
    for (int attempt = 0; staged.isEmpty(); ++attempt) {
        const QString candidate = stagingDir() + QStringLiteral("/adopt-") + QString::number(QRandomGenerator::global()->generate64(), 36);
        if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, QFile::encodeName(candidate).constData(), AT_SYMLINK_FOLLOW) == 0) {
            staged = candidate;
        } else if (errno != EEXIST || attempt >= 16) {
            // EXDEV among others: the spool is on another file system.
            *error = ioError(QStringLiteral("link"), candidate, QString::fromLocal8Bit(strerror(errno)));
            return nullptr;
        }
    }
    DavNode *node = placeFile(parent, name, staged, qint64(st.st_size), mtime, error);
    if (!node)
        ::unlink(QFile::encodeName(staged).constData()); // only the link made above; the data stays with the device
    return node;
}

// Returns the existing child, so an overwritten file keeps its id, or adds a new one. The new
// node's ETag stays empty until finishWrite(), and placeFile() relies on that to recognise it.
DavNode *DavTree::fileNode(DavNode *parent, const QString &name)
{
    DavNode *node = parent->child(name);
    if (!node) {
        std::unique_ptr<DavNode> fresh(new DavNode);
        fresh->name = name;
        fresh->parent = parent;
        fresh->id = _nextId++;
        node = fresh.get();
        parent->children[name] = std::move(fresh);
    }
    return node;
}

// Moves the finished file from its staged name to the node's path. On failure the file at from is
// left for the caller to remove.
DavNode *DavTree::placeFile(DavNode *parent, const QString &name, const QString &from, qint64 size, qint64 mtime, QString *error)
{
    DavNode *node = fileNode(parent, name);
    const QString target = diskPath(node);
    // rename(2) replaces the old file in one step, so a reader sees the old
    // or the new content, never a mix; it never falls back to copying, so a
    // file on another file system fails here with EXDEV.
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(target).constData()) != 0) {
        // Read at once, because the calls below may overwrite errno.
        const QString why = QString::fromLocal8Bit(strerror(errno));
        // An empty ETag marks a node that fileNode() has just added. An older node stays, with its
        // content and metadata as they were.
        if (node->etag.isEmpty())
            parent->children.erase(name); // made for this write only
        *error = ioError(QStringLiteral("rename"), target, why);
        return nullptr;
    }
    QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    finishWrite(node, size, mtime);
    return node;
}

// The common end of memory and disk writes. changed() comes last so that its record holds the
// final time and the cleared checksums; a caller that sets a checksum afterwards has to call
// persist().
void DavTree::finishWrite(DavNode *node, qint64 size, qint64 mtime)
{
    node->size = size;
    // A checksum belongs to the content it was given with; callers that
    // know the new one set it afterwards.
    node->checksums.clear();
    // Zero or a negative time means that none was given.
    node->mtime = mtime > 0 ? mtime : now();
    setMtime(node, node->mtime);
    changed(node);
}

// The node and all below it are destroyed on success, so pointers into that subtree must not be
// used afterwards.
bool DavTree::remove(DavNode *node, QString *error)
{
    DavNode *parent = node->parent;
    if (!parent) {
        *error = QStringLiteral("the root cannot be removed");
        return false;
    }
    if (isOnDisk()) {
        const QString p = diskPath(node);
        const bool ok = node->isDir ? QDir(p).removeRecursively() : QFile::remove(p);
        if (!ok) {
            *error = ioError(QStringLiteral("remove"), p, QStringLiteral("failed"));
            return false;
        }
    }
    // The path has to be taken while the node still exists and hangs in the tree.
    const QString path = isOnDisk() ? pathOf(node) : QString();
    parent->children.erase(node->name);
    if (isOnDisk())
        appendChanges(removeRecord(path), 1);
    changed(parent);
    return true;
}

// The node object itself is kept, so pointers to it and to its descendants stay valid. newParent
// must not be the node or lie below it.
DavNode *DavTree::move(DavNode *node, DavNode *newParent, const QString &newName, QString *error)
{
    DavNode *oldParent = node->parent;
    const QString oldPath = isOnDisk() ? pathOf(node) : QString();
    if (isOnDisk()) {
        const QString from = diskPath(node);
        const QString to = diskPath(newParent) + QLatin1Char('/') + newName;
        if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
            *error = ioError(QStringLiteral("rename"), from, QString::fromLocal8Bit(strerror(errno)));
            return nullptr;
        }
    }
    // Ownership is taken out of the map before the entry is erased, or erasing it would destroy
    // the subtree.
    std::unique_ptr<DavNode> owned = std::move(oldParent->children[node->name]);
    oldParent->children.erase(node->name);
    owned->name = newName;
    owned->parent = newParent;
    DavNode *raw = owned.get();
    newParent->children[newName] = std::move(owned);
    if (isOnDisk()) {
        // Everything below the item is known by its new path from now on.
        QByteArray lines = removeRecord(oldPath) + removeRecord(pathOf(raw));
        int count = 2;
        subtreeRecords(raw, &lines, &count);
        appendChanges(lines, count);
    }
    // Like the real server, a moved item keeps its id and its own ETag;
    // only the folders above the old and the new place change.
    changed(oldParent);
    changed(newParent);
    return raw;
}

// Copies content and properties under new ids and ETags. Permissions, share types, the encrypted
// flag, download fields and the lock are not carried over. The caller sets name and parent of the
// top node; without recursive a folder comes out empty.
std::unique_ptr<DavNode> DavTree::cloneNode(const DavNode *node, bool recursive)
{
    std::unique_ptr<DavNode> c(new DavNode);
    c->isDir = node->isDir;
    c->id = _nextId++;
    c->etag = newEtag();
    c->mtime = node->mtime;
    c->size = node->size;
    c->content = node->content;
    c->checksums = node->checksums;
    c->contentType = node->contentType;
    c->deadProps = node->deadProps;
    if (recursive) {
        for (const auto &ch : node->children) {
            auto sub = cloneNode(ch.second.get(), true);
            sub->name = ch.first;
            sub->parent = c.get();
            c->children[ch.first] = std::move(sub);
        }
    }
    return c;
}

// The destination name must be free and, for a recursive copy, must not lie inside the source. The
// disk copy is completed first, and a failure within a folder removes what was made so far,
// leaving the nodes untouched.
DavNode *DavTree::copy(DavNode *node, DavNode *newParent, const QString &newName, bool recursive, QString *error)
{
    if (isOnDisk()) {
        const QString from = diskPath(node);
        const QString to = diskPath(newParent) + QLatin1Char('/') + newName;
        if (node->isDir) {
            if (!QDir().mkdir(to)) {
                *error = ioError(QStringLiteral("mkdir"), to, QStringLiteral("cannot create"));
                return nullptr;
            }
            if (recursive) {
                QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
                while (it.hasNext()) {
                    const QString src = it.next();
                    // Puts the part below the source under the destination: with "/d/a" copied to
                    // "/d/b", "/d/a/x/f" becomes "/d/b/x/f". The iterator gives a folder before
                    // its contents, so mkdir has made it by the time a file needs it.
                    const QString dst = to + src.mid(from.size());
                    const bool ok = it.fileInfo().isDir() ? QDir().mkdir(dst) : QFile::copy(src, dst);
                    if (!ok) {
                        *error = ioError(QStringLiteral("copy"), src, QStringLiteral("failed"));
                        QDir(to).removeRecursively();
                        return nullptr;
                    }
                }
            }
        } else if (!QFile::copy(from, to)) {
            *error = ioError(QStringLiteral("copy"), from, QStringLiteral("failed"));
            return nullptr;
        }
    }
    auto c = cloneNode(node, recursive);
    c->name = newName;
    c->parent = newParent;
    DavNode *raw = c.get();
    newParent->children[newName] = std::move(c);
    if (isOnDisk()) {
        // A copy keeps the modification times it reports, on disk too, or
        // a restart would take the copies for files changed meanwhile.
        std::function<void(DavNode *)> keepTimes = [&](DavNode *n) {
            setMtime(n, n->mtime);
            for (auto &ch : n->children)
                keepTimes(ch.second.get());
        };
        keepTimes(raw);
        // Only the items below the copy are logged here; the record of the copy itself comes from
        // changed(), which gives it another ETag.
        QByteArray lines = removeRecord(pathOf(raw));
        int count = 1;
        for (const auto &ch : raw->children)
            subtreeRecords(ch.second.get(), &lines, &count);
        appendChanges(lines, count);
    }
    changed(raw);
    return raw;
}

// Updates the node and the file but logs nothing, so the caller follows it with changed() or
// persist(). Folder times are kept in the metadata only, since the file system alters them
// whenever an entry comes or goes.
bool DavTree::setMtime(DavNode *node, qint64 mtime)
{
    node->mtime = mtime;
    if (!isOnDisk() || node->isDir)
        return true;
    QFile f(diskPath(node));
    // Opened for reading and writing because write-only would truncate the content.
    if (!f.open(QIODevice::ReadWrite))
        return false;
    return f.setFileTime(QDateTime::fromSecsSinceEpoch(mtime), QFileDevice::FileModificationTime);
}

// The caller owns the device. A reader keeps the content it opened even if the file is replaced
// meanwhile: on disk the rename leaves the old inode open, and in memory the buffer holds its own
// reference to the bytes.
std::unique_ptr<QIODevice> DavTree::openContent(const DavNode *node) const
{
    if (isOnDisk()) {
        std::unique_ptr<QFile> f(new QFile(diskPath(node)));
        if (!f->open(QIODevice::ReadOnly))
            return nullptr;
        return f;
    }
    std::unique_ptr<QBuffer> b(new QBuffer);
    b->setData(node->content); // implicitly shared, no copy
    b->open(QIODevice::ReadOnly);
    return b;
}

void DavTree::changed(DavNode *node)
{
    // All ETags are renewed before any record is built, so the records show the new ones. A change
    // to "a/b/c.txt" writes four: the file, "a/b", "a" and the root.
    for (DavNode *n = node; n; n = n->parent)
        n->etag = newEtag();
    if (!isOnDisk())
        return;
    QByteArray lines;
    int count = 0;
    for (const DavNode *n = node; n; n = n->parent) {
        lines += setRecord(n);
        ++count;
    }
    appendChanges(lines, count);
}

void DavTree::persist(const DavNode *node)
{
    if (isOnDisk())
        appendChanges(setRecord(node), 1);
}

// One line of the log, such as {"set":"a/b","nextId":"7","node":{...}}. Line breaks inside strings
// are escaped, so reading line by line gives whole records. nextId goes along so that the id of a
// removed item is not given out again after a restart.
QByteArray DavTree::setRecord(const DavNode *node) const
{
    return "{\"set\":" + jsonString(pathOf(node)) + ",\"nextId\":\"" + QByteArray::number(_nextId)
        + "\",\"node\":" + compact(nodeJson(node)) + "}\n";
}

QByteArray DavTree::removeRecord(const QString &path) const
{
    return "{\"remove\":" + jsonString(path) + ",\"nextId\":\"" + QByteArray::number(_nextId) + "\"}\n";
}

// Needed when paths change for a whole subtree, since records are keyed by full path. Adds to
// lines and count, so the caller can put its removals first.
void DavTree::subtreeRecords(const DavNode *node, QByteArray *lines, int *count) const
{
    *lines += setRecord(node);
    ++*count;
    for (const auto &c : node->children)
        subtreeRecords(c.second.get(), lines, count);
}

// The tree must already be in its new state when this is called: it may write a snapshot from the
// nodes and empty the log, and the records just appended go with it.
void DavTree::appendChanges(const QByteArray &lines, int count)
{
    // One write per change: a server killed at any moment leaves whole
    // records, and at most the last one torn, which loading ignores.
    if (_changeFd < 0 || !writeAll(_changeFd, lines)) {
        // A failed write is only reported. The change stands in memory and is stored with the next
        // snapshot that succeeds.
        qWarning("write '%s': %s", qPrintable(_changeLog), strerror(errno));
        return;
    }
    // With 100 nodes in the last snapshot the limit is 1224 records, so the 1225th brings the next
    // snapshot. The constant keeps small trees from rewriting it all the time.
    _loggedChanges += count;
    // The snapshot is rewritten once the log outgrows it, so both stay in
    // proportion to the tree and every change costs the same on average.
    if (_loggedChanges > 2 * _snapshotNodes + 1024)
        writeSnapshot();
}

void DavTree::writeSnapshot()
{
    // The nodes are written one by one rather than built into one JSON
    // object first, whose insertions slow down as it grows.
    QByteArray out = "{\"nextId\":\"" + QByteArray::number(_nextId) + "\",\"nodes\":{\n";
    qint64 nodes = 0;
    std::function<void(const DavNode *)> collect = [&](const DavNode *node) {
        // Counts the nodes and tells the first one, which takes no comma before it.
        if (nodes++)
            out += ",\n";
        out += jsonString(pathOf(node)) + ':' + compact(nodeJson(node));
        for (const auto &c : node->children)
            collect(c.second.get());
    };
    collect(_root.get());
    out += "\n}}\n";
    QSaveFile f(_metaFile);
    // QSaveFile replaces the old snapshot only on commit. If that fails, the old snapshot and the
    // log stay and still describe the tree together, and the next append tries again because the
    // record count is not reset.
    if (!f.open(QIODevice::WriteOnly) || f.write(out) != out.size() || !f.commit()) {
        qWarning("write '%s': %s", qPrintable(_metaFile), qPrintable(f.errorString()));
        return;
    }
    // Everything the log held is in the snapshot now. A stop between the
    // two steps replays the old log onto the new snapshot, which ends in
    // the same state: every record sets what the snapshot already holds.
    if (_changeFd >= 0)
        ::close(_changeFd);
    // Truncates the log, so it may run only after the commit above.
    _changeFd = ::open(QFile::encodeName(_changeLog).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    _snapshotNodes = nodes;
    _loggedChanges = 0;
}

// Fills a folder's children from the disk, depth first. Ids given here are provisional:
// loadMetadata() replaces them with the recorded ones or numbers the item anew.
void DavTree::scanDisk(DavNode *dir)
{
    QDir d(diskPath(dir));
    const auto entries = d.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo &fi : entries) {
        // isDir() follows links, so links are tested for first; one to a folder above would
        // otherwise make the recursion endless.
        if (fi.isSymLink() || (!fi.isDir() && !fi.isFile()))
            continue; // only plain files and folders are served
        std::unique_ptr<DavNode> n(new DavNode);
        n->name = fi.fileName();
        n->parent = dir;
        n->isDir = fi.isDir();
        n->id = _nextId++;
        n->etag = newEtag();
        n->mtime = fi.lastModified().toSecsSinceEpoch();
        n->size = n->isDir ? 0 : fi.size();
        DavNode *raw = n.get();
        dir->children[n->name] = std::move(n);
        if (raw->isDir)
            scanDisk(raw);
    }
}

// Expects a freshly scanned tree and may run only once on it, since share types are appended.
// Missing files are no error: with no records the root keeps id 1 and the items found are numbered
// from 2.
void DavTree::loadMetadata()
{
    // The snapshot, then the changes logged after it, in order.
    std::map<QString, QJsonObject> nodes;
    quint64 nextId = 0;
    QFile f(_metaFile);
    if (f.open(QIODevice::ReadOnly)) {
        const QJsonObject doc = QJsonDocument::fromJson(f.readAll()).object();
        const QJsonObject snapshot = doc.value(QStringLiteral("nodes")).toObject();
        for (auto it = snapshot.begin(); it != snapshot.end(); ++it)
            nodes[it.key()] = it.value().toObject();
        nextId = doc.value(QStringLiteral("nextId")).toString().toULongLong();
    }
    QFile log(_changeLog);
    if (log.open(QIODevice::ReadOnly)) {
        while (!log.atEnd()) {
            const QJsonObject record = QJsonDocument::fromJson(log.readLine()).object();
            if (record.isEmpty())
                break; // the torn last record of a server stopped while writing it
            nextId = qMax(nextId, record.value(QStringLiteral("nextId")).toString().toULongLong());
            if (record.contains(QStringLiteral("set"))) {
                // A later record for the same path replaces the earlier one whole; fields are not
                // merged.
                nodes[record.value(QStringLiteral("set")).toString()] = record.value(QStringLiteral("node")).toObject();
            } else {
                // The item and everything below it.
                const QString path = record.value(QStringLiteral("remove")).toString();
                // The map is sorted, so the paths below form one run starting at the slash.
                // Removing "a" drops "a" and "a/x" but keeps "a b" and "ab".
                const QString below = path + QLatin1Char('/');
                nodes.erase(path);
                for (auto it = nodes.lower_bound(below); it != nodes.end() && it->first.startsWith(below);)
                    it = nodes.erase(it);
            }
        }
    }
    quint64 maxId = 0;
    // First pass: the ids recorded; they must stay stable across restarts.
    for (const auto &n : nodes)
        maxId = qMax(maxId, n.second.value(QStringLiteral("id")).toString().toULongLong());
    // A root with nothing recorded keeps the id it was made with; a file new
    // on disk must not be numbered like it.
    if (nodes.find(pathOf(_root.get())) == nodes.end())
        maxId = qMax(maxId, _root->id);
    // The recorded nextId can be higher than any id still in use. If the highest id left is 7 and
    // 10 was recorded, the next new item gets 10, and 8 and 9 stay retired.
    _nextId = qMax(nextId, maxId + 1);
    std::function<void(DavNode *)> renumber = [&](DavNode *n) {
        const auto found = nodes.find(pathOf(n));
        const QJsonObject o = found == nodes.end() ? QJsonObject() : found->second;
        // Without a record the item keeps the ETag from the scan and takes a new id; only the root
        // keeps its own id as well.
        if (o.isEmpty()) {
            if (n->parent)
                n->id = _nextId++; // a file that appeared on disk while stopped
        } else {
            n->id = o.value(QStringLiteral("id")).toString().toULongLong();
            n->etag = o.value(QStringLiteral("etag")).toString().toUtf8();
            if (!n->isDir) {
                // A file changed on disk while stopped keeps its id but gets a new ETag.
                const qint64 recorded = o.value(QStringLiteral("mtime")).toString().toLongLong();
                if (recorded != n->mtime)
                    n->etag = newEtag();
            } else {
                // Folder times come from the record because setMtime() does not write them to
                // disk.
                n->mtime = o.value(QStringLiteral("mtime")).toString().toLongLong();
            }
            n->checksums = o.value(QStringLiteral("checksums")).toString().toUtf8();
            if (o.contains(QStringLiteral("permissions")))
                n->permissions = o.value(QStringLiteral("permissions")).toString();
            for (const auto &t : o.value(QStringLiteral("shareTypes")).toArray())
                n->shareTypes.append(t.toInt());
            n->encrypted = o.value(QStringLiteral("encrypted")).toBool();
            n->contentType = o.value(QStringLiteral("contentType")).toString();
            const QJsonObject props = o.value(QStringLiteral("props")).toObject();
            for (auto p = props.begin(); p != props.end(); ++p)
                n->deadProps.insert(p.key(), p.value().toString());
            const QJsonObject l = o.value(QStringLiteral("lock")).toObject();
            if (!l.isEmpty()) {
                n->lock.locked = true;
                n->lock.ownerType = l.value(QStringLiteral("ownerType")).toInt();
                n->lock.owner = l.value(QStringLiteral("owner")).toString();
                n->lock.ownerDisplayName = l.value(QStringLiteral("ownerDisplayName")).toString();
                n->lock.editor = l.value(QStringLiteral("editor")).toString();
                n->lock.time = l.value(QStringLiteral("time")).toString().toLongLong();
                n->lock.timeout = l.value(QStringLiteral("timeout")).toString().toLongLong();
            }
        }
        for (auto &c : n->children)
            renumber(c.second.get());
    };
    renumber(_root.get());
}

// Returns the last folder of the path, making those that are missing; "" gives the root. If one
// cannot be made the result is null, and the folders made before it remain.
DavNode *DavTree::mkpath(const QString &path)
{
    DavNode *node = _root.get();
    for (const auto &p : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        DavNode *next = node->child(p);
        if (!next) {
            QString error;
            next = createDirectory(node, p, &error);
            if (!next)
                return nullptr;
        }
        node = next;
    }
    return node;
}

// Splits at the last slash: "a/b.txt" goes to folder "a" as "b.txt", and a name without a slash
// goes to the root. An mtime of 0 becomes the current time. Error texts are dropped, so a failure
// shows only as null.
DavNode *DavTree::putFile(const QString &path, const QByteArray &content, qint64 mtime)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    DavNode *parent = slash < 0 ? _root.get() : mkpath(path.left(slash));
    if (!parent)
        return nullptr;
    QBuffer b;
    b.setData(content);
    b.open(QIODevice::ReadOnly);
    QString error;
    return writeFile(parent, path.mid(slash + 1), &b, mtime, ChunkObserver(), &error);
}

// A missing path, a folder and a file that cannot be opened all give an empty array, as an empty
// file does; use find() to tell them apart.
QByteArray DavTree::readFile(const QString &path) const
{
    const DavNode *n = find(path);
    if (!n || n->isDir)
        return QByteArray();
    auto dev = openContent(n);
    return dev ? dev->readAll() : QByteArray();
}

} // namespace VYC
