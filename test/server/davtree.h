#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <map>
#include <memory>

class QFileDevice;
class QIODevice;

// One user's file area on the test server: a tree of files and folders with
// the metadata a sync client relies on (ids that survive moves, ETags that
// change on every change below, mtimes, permissions, stored checksums, dead
// properties, locks). Content lives in memory, or in a directory on disk
// with a sidecar metadata file: a snapshot plus a log of the changes since,
// each change appended as it happens, so the cost of keeping the metadata
// grows with what changed and not with the size of the tree. Owned by
// TestServer; used on its thread.
namespace VYC {

struct DavLock
{
    bool locked = false;
    int ownerType = 0; // 0 user, 1 app, 2 token
    QString owner;
    QString ownerDisplayName;
    QString editor;
    qint64 time = 0; // seconds since the epoch
    qint64 timeout = 0; // seconds
};

struct DavNode
{
    QString name;
    DavNode *parent = nullptr;
    bool isDir = false;
    quint64 id = 0;
    QByteArray etag;
    qint64 mtime = 0; // seconds since the epoch
    qint64 size = 0; // files only
    QByteArray content; // memory storage only
    QByteArray checksums; // space-separated "TYPE:hex" as the uploader declared
    QString permissions; // empty: the default for the type
    QList<int> shareTypes;
    bool encrypted = false;
    QString downloadUrl;
    QString downloadCookies;
    QString contentType;
    DavLock lock;
    QMap<QString, QString> deadProps; // "{namespace}name" -> serialised element
    std::map<QString, std::unique_ptr<DavNode>> children;

    DavNode *child(const QString &childName) const
    {
        auto it = children.find(childName);
        return it == children.end() ? nullptr : it->second.get();
    }
    QString effectivePermissions() const
    {
        if (!permissions.isNull())
            return permissions;
        return isDir ? QStringLiteral("RGDNVCK") : QStringLiteral("RGDNVW");
    }
};

class DavTree
{
public:
    // Sees every chunk of content written, for checksums computed on the way.
    using ChunkObserver = std::function<void(const char *data, qint64 size)>;

    explicit DavTree(const QString &instanceId);
    ~DavTree();

    // A tree kept in the directory root, metadata in metaFile (the changes
    // since it was written in metaFile + ".changes"); scans what is already
    // there. Returns null and sets error when root cannot be used.
    static std::unique_ptr<DavTree> openOnDisk(const QString &root, const QString &metaFile,
        const QString &instanceId, QString *error);

    DavNode *root() const { return _root.get(); }
    bool isOnDisk() const { return !_diskRoot.isEmpty(); }

    // path is relative to the user's root, "/"-separated; "" is the root.
    DavNode *find(const QString &path) const;
    QString pathOf(const DavNode *node) const;
    QString fileIdOf(const DavNode *node) const; // the "id" form: number and instance
    qint64 treeSize(const DavNode *node) const;

    DavNode *createDirectory(DavNode *parent, const QString &name, QString *error);
    // Creates the file or replaces its content (keeping its id). Content is
    // staged first, so a failed write leaves the old file as it was. When
    // accept is given it decides, once all content is read, whether the new
    // content replaces the old; a refusal returns null with no error text.
    DavNode *writeFile(DavNode *parent, const QString &name, QIODevice *source, qint64 mtime,
        const ChunkObserver &observer, QString *error, const std::function<bool()> &accept = {});
    // Disk trees only: makes the open file the content by linking it into
    // place, with no copy; the file's own name and its device are left as
    // they are, for their owner to close and remove. On failure (another
    // file system, a memory tree) returns null and changes nothing, so the
    // caller can copy the content instead.
    DavNode *adoptFile(DavNode *parent, const QString &name, QFileDevice *file, qint64 mtime, QString *error);
    bool remove(DavNode *node, QString *error);
    // The destination name must be free.
    DavNode *move(DavNode *node, DavNode *newParent, const QString &newName, QString *error);
    DavNode *copy(DavNode *node, DavNode *newParent, const QString &newName, bool recursive, QString *error);
    bool setMtime(DavNode *node, qint64 mtime);

    std::unique_ptr<QIODevice> openContent(const DavNode *node) const;

    // Gives the node and every folder above it a new ETag, then persists.
    void changed(DavNode *node);
    // Persists the node's metadata after a change made to its fields
    // directly (checksums, properties); the tree's own operations persist
    // what they change themselves.
    void persist(const DavNode *node);

    // Conveniences for tests that seed or inspect a tree.
    DavNode *mkpath(const QString &path);
    DavNode *putFile(const QString &path, const QByteArray &content, qint64 mtime = 0);
    QByteArray readFile(const QString &path) const;

private:
    QByteArray newEtag();
    DavNode *fileNode(DavNode *parent, const QString &name);
    DavNode *placeFile(DavNode *parent, const QString &name, const QString &from, qint64 size, qint64 mtime, QString *error);
    void finishWrite(DavNode *node, qint64 size, qint64 mtime);
    QString diskPath(const DavNode *node) const;
    QString stagingDir() const;
    void scanDisk(DavNode *dir);
    void loadMetadata();
    // Rewrites the snapshot and starts an empty change log.
    void writeSnapshot();
    // Appends change records, one JSON object a line, in one write.
    void appendChanges(const QByteArray &lines, int count);
    QByteArray setRecord(const DavNode *node) const;
    QByteArray removeRecord(const QString &path) const;
    void subtreeRecords(const DavNode *node, QByteArray *lines, int *count) const;
    std::unique_ptr<DavNode> cloneNode(const DavNode *node, bool recursive);

    std::unique_ptr<DavNode> _root;
    QString _instanceId;
    quint64 _nextId = 1;
    QString _diskRoot; // empty: memory storage
    QString _metaFile;
    QString _changeLog;
    int _changeFd = -1;
    qint64 _snapshotNodes = 0; // nodes in the last snapshot
    qint64 _loggedChanges = 0; // records in the change log since
};

} // namespace VYC
