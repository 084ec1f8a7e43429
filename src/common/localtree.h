#pragma once

#include <QFileDevice>
#include <QString>
#include <QStringList>

#include <functional>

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
// there is replaced or removed itself.
//
// Paths are absolute, as the folder's root joined with a relative path.
// Stateless apart from the root: any thread may call it.
class QUARN_EXPORT LocalTree
{
public:
    explicit LocalTree(const QString &root);

    const QString &root() const { return _root; }

    // "The folder changed during the sync", naming the entry that is no
    // longer a folder of the tree.
    static QString folderChangedError(const QString &path);

    enum class EntryType { Missing, File, Directory, Link, Other };
    // What is at path, a link not followed; false with a text when its
    // folders cannot be reached.
    bool entryType(const QString &path, EntryType *type, QString *errorString = nullptr) const;

    // As FileSystem::rename: never replaces an existing destination, refuses
    // an origin another program holds locked.
    bool rename(const QString &from, const QString &to, QString *errorString = nullptr) const;
    // As FileSystem::uncheckedRenameReplace.
    bool renameReplace(const QString &from, const QString &to, QString *errorString, bool syncParent = true,
        FileSystem::OriginLockCheck originLockCheck = FileSystem::OriginLockCheck::Check) const;
    // Deletes one file or link, as FileSystem::remove.
    bool remove(const QString &path, QString *errorString = nullptr) const;
    // Deletes an empty folder.
    bool removeEmptyDirectory(const QString &path, QString *errorString = nullptr) const;
    // As FileSystem::removeRecursively; a folder that turns into a link
    // while it is worked on is not followed but reported.
    bool removeRecursively(const QString &path, const std::function<void(const QString &path, bool isDir)> &onDeleted = nullptr,
        QStringList *errors = nullptr) const;
    // Creates the folder and every missing one above it (below the root).
    bool makePath(const QString &path, QString *errorString = nullptr) const;
    // Opens the file (its name set to a path below the root) for writing,
    // created when missing and emptied unless mode holds Append.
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
    // A handle on the folder that holds path, and the name of path in it;
    // -1 with a text when it cannot be reached through real folders.
    int openParent(const QString &path, QByteArray *name, QString *errorString, bool create = false) const;
    // Handles on the folders holding from and to (one folder opened once),
    // closed with it, and the names of from and to in them.
    struct Ends;
    bool openEnds(const QString &from, const QString &to, Ends *ends, QString *errorString) const;
    bool splitPath(const QString &path, QString *parent, QByteArray *name, QString *errorString) const;
    bool setFileReadOnlyWeak(const QString &path, bool readonly, bool weak) const;
    // A handle on the folder path itself (the root for the root).
    int openDirectory(const QString &path, QString *errorString, bool create = false, bool readable = false) const;
    bool removeTree(int parentFd, const QByteArray &name, const QString &path,
        const std::function<void(const QString &path, bool isDir)> &onDeleted, QStringList *errors) const;

    QString _root; // with a trailing '/'
};

} // namespace VYC
