#pragma once

#include <QFileDevice>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include <sys/stat.h>

#include "quarnexport.h"

#include "filesystembase.h"

class QFile;

namespace VYC {

// The local changes a sync run makes below its folder: writes, renames,
// folder creation and removal, times and permission bits. Each reaches its
// target only through folders that are real folders of the tree at the
// moment of the change: the folder holding the target is found by walking
// from the root with handles that refuse to follow a link, and the change
// is made relative to that handle. When another program swapped one of
// those folders for a link or a file since the run looked at the tree, the
// change fails with "The folder changed during the sync" and nothing
// outside the tree is written or removed. The root itself is taken as it
// is (a user may keep the folder behind a link), and so is the final entry
// for reads; for writes the final entry is never followed either: a link
// there is replaced or removed itself. A tree given a Root works in that
// very folder, held open, and never looks its path up again: a folder
// renamed, or one mounted or put at the path since, is not the tree.
//
// Paths are absolute, as the folder's root joined with a relative path.
// Any thread may call it. A tree made to keep its handles (one a run uses for
// all its changes) keeps the folders it opened open, and checks before each
// change, with one cheap question to the kernel, that the folder still is
// where the tree has it; a folder moved or swapped since is opened afresh.
// Without that, each change walks from the root.
class QUARN_EXPORT LocalTree
{
public:
    class Root;
    using RootPtr = std::shared_ptr<const Root>;

    enum class Handles { Fresh, Kept };
    explicit LocalTree(const QString &root, Handles handles = Handles::Fresh);
    // The tree below root held open by pinned (the folder at root when it
    // was opened); without one, as above.
    LocalTree(const QString &root, RootPtr pinned, Handles handles = Handles::Fresh);

    const QString &root() const { return _root; }
    const RootPtr &pinnedRoot() const { return _pinned; }

    // "The folder changed during the sync", naming the entry that is no
    // longer a folder of the tree.
    static QString folderChangedError(const QString &path);

    enum class EntryType { Missing, File, Directory, Link, Other };
    // Which entry of which file system: the same pair is the same entry.
    struct Identity
    {
        quint64 device = 0;
        quint64 inode = 0;
        bool operator==(const Identity &other) const { return device == other.device && inode == other.inode; }
        bool operator!=(const Identity &other) const { return !(*this == other); }
    };
    // What is at path, a link not followed, and which entry it is; false
    // with a text when its folders cannot be reached.
    bool entryType(const QString &path, EntryType *type, QString *errorString = nullptr, Identity *identity = nullptr) const;

    // As FileSystem::rename: never replaces an existing destination, refuses
    // an origin another program holds locked. A file is copied onto another
    // file system mounted inside the folder; a folder is not, and stays
    // where it is (*errorNumber, when given, is then EXDEV).
    bool rename(const QString &from, const QString &to, QString *errorString = nullptr, int *errorNumber = nullptr) const;
    // As FileSystem::uncheckedRenameReplace.
    bool renameReplace(const QString &from, const QString &to, QString *errorString, bool syncParent = true,
        FileSystem::OriginLockCheck originLockCheck = FileSystem::OriginLockCheck::Check) const;
    // Deletes one file or link, as FileSystem::remove. A file this tree
    // made with openForWriting whose folder was moved away meanwhile is
    // still removed, through the folder it was made in, while it is that
    // very file: the run leaves none of its own files behind outside. The
    // tree holds such a file open until it renames or removes it, so that
    // its inode number cannot pass to another program's file meanwhile.
    bool remove(const QString &path, QString *errorString = nullptr) const;
    // Deletes an empty folder.
    bool removeEmptyDirectory(const QString &path, QString *errorString = nullptr) const;
    // What removeRecursively shows of each entry before it removes any.
    struct Entry
    {
        QString path;
        bool isDirectory = false;
        bool isLink = false;
        qint64 size = 0;
        qint64 modTime = 0; // seconds since the epoch
    };
    enum class Verdict {
        Remove, // the entry may go; a folder's entries are asked about too
        RemoveWithContents, // the entry and all it holds may go unasked
        Keep, // nothing at all is removed
    };
    // As FileSystem::removeRecursively; a folder that turns into a link
    // while it is worked on is not followed but reported. With expected,
    // the folder is only removed when it still is that entry. A folder
    // another file system is mounted on is never emptied (its removal
    // fails). With judge, the folder and everything in it are first shown
    // to it through the very handles the removal uses; a Keep leaves all in
    // place (false, nothing reported in errors). The removal then takes
    // only the entries shown, each still the same entry and, but for a
    // folder, unwritten since: anything else (saved meanwhile, or put in
    // place of what was shown) stays with every folder above it, and the
    // first such entry is given in *unseen (false, nothing reported in
    // errors for it).
    bool removeRecursively(const QString &path, const std::function<void(const QString &path, bool isDir)> &onDeleted = nullptr,
        QStringList *errors = nullptr, const Identity *expected = nullptr,
        const std::function<Verdict(const Entry &entry)> &judge = nullptr, Entry *unseen = nullptr) const;
    // Creates the folder and every missing one above it (below the root).
    bool makePath(const QString &path, QString *errorString = nullptr) const;
    // Opens the file (its name set to a path below the root) for writing,
    // created when missing and emptied unless mode holds Append; neither
    // happens unless the file opened by its name is the one in the tree.
    bool openForWriting(QFile *file, QIODevice::OpenMode mode, QString *errorString = nullptr) const;
    // Copies a file to a new name that must not exist yet.
    bool copy(const QString &from, const QString &to, QString *errorString = nullptr) const;
    // Moves the entry to the desktop's trash, as FileSystem::moveToTrash.
    bool moveToTrash(const QString &path, QString *errorString) const;

    // Modification (and access) time in seconds since the epoch.
    bool setModTime(const QString &path, qint64 modTime, QString *errorString = nullptr) const;
    bool setPermissions(const QString &path, QFileDevice::Permissions permissions, QString *errorString = nullptr) const;
    // As FileSystem::setFileReadOnly and setFileReadOnlyWeak.
    void setFileReadOnly(const QString &path, bool readonly) const;
    bool setFileReadOnlyWeak(const QString &path, bool readonly) const;

    // Reading, as a sync run does it, goes only through real folders of the
    // tree as well (the root taken as it is): what another program put in
    // place of a folder is never read as that folder's content.
    //
    // The folder path itself (the root for the root), open for listing;
    // -1 with a text when it cannot be reached that way. *err, when given,
    // holds the system's error number of the failure: ENOENT for a missing
    // folder, EACCES when it may not be read, ENOTDIR when it, or a folder
    // above it, is no longer a folder of the tree.
    int openDirectoryForReading(const QString &path, QString *errorString, int *err = nullptr) const;
    // The regular file path, open for reading, and what fstat gives on that
    // very handle; -1 with a text otherwise. *err, when given, is then
    // ENOTDIR when a folder above it cannot be reached through the tree,
    // ELOOP for a link at path, EINVAL for anything else but a file, or the
    // error number of the open (ENOENT, EACCES...).
    int openFileForReading(const QString &path, struct stat *st, QString *errorString, int *err = nullptr) const;

private:
    struct Folder;
    using FolderRef = std::shared_ptr<const Folder>;
    struct Cache;
    // A handle on the folder that holds path, and the name of path in it;
    // null with a text when it cannot be reached through real folders.
    FolderRef openParent(const QString &path, QByteArray *name, QString *errorString, bool create = false) const;
    // A handle on the folder path itself, kept for the next change when
    // the tree keeps its handles.
    FolderRef folder(const QString &path, QString *errorString, bool create = false) const;
    // Handles on the folders holding from and to (one folder opened once),
    // closed with it, and the names of from and to in them.
    struct Ends;
    bool openEnds(const QString &from, const QString &to, Ends *ends, QString *errorString) const;
    bool splitPath(const QString &path, QString *parent, QByteArray *name, QString *errorString) const;
    bool setFileReadOnlyWeak(const QString &path, bool readonly, bool weak) const;
    // A handle on the folder path itself (the root for the root).
    int openDirectory(const QString &path, QString *errorString, bool create = false, bool readable = false) const;
    // Forgets a file made by openForWriting once it is renamed or removed.
    void forgetWritten(const QString &path) const;

    QString _root; // with a trailing '/'
    RootPtr _pinned;
    std::shared_ptr<Cache> _cache; // shared by copies
};

// A sync folder held open: the one directory a run lists, reads, writes and
// removes in, whatever is at its path later. Opened once (through links,
// as a user may keep the folder behind one), its device and inode read
// from the open handle itself. Immutable; any thread.
class QUARN_EXPORT LocalTree::Root
{
public:
    // The directory path leads to now; null with a text when there is none.
    static RootPtr open(const QString &path, QString *errorString = nullptr);
    ~Root();
    Root(const Root &) = delete;
    Root &operator=(const Root &) = delete;

    // An O_PATH handle: good for the *at calls, not for reading.
    int fd() const { return _fd; }
    const Identity &identity() const { return _identity; }
    // Whether path still leads to this very directory.
    bool isAt(const QString &path) const;

private:
    Root(int fd, const Identity &identity);
    const int _fd;
    const Identity _identity;
};

} // namespace VYC
