#pragma once

#include <QFileInfo>
#include <QLoggingCategory>
#include <QString>

#include "quarnexport.h"

#include <sys/time.h>

class QFile;

// The local file operations every other part of the client uses for its
// local changes: rename with and without replacing, remove, existence, lock
// and mount-point tests, permission bits and shared reading from an offset.
// Stateless and reentrant. Errors come back as a bool plus a text that
// names the path and the system's reason.

namespace VYC {

QUARN_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcFileSystem)

namespace FileSystem {

// The form of a path to hand to system calls. Local paths need no long-path
// prefix here, so this gives the path back as it is.
QUARN_EXPORT QString pathtoUNC(const QString &str);
QUARN_EXPORT QString longWinPath(const QString &inpath);

// A local folder's path in its one form, from the command line through the
// folder's settings to the engine, which joins relative names to it: '/'
// separators, ending with '/' (one is added unless there is one already).
// Nothing else changes, so "" gives "/".
QUARN_EXPORT QString normalizedLocalFolderPath(const QString &path);

// The absolute path of a folder-relative path that came from the server, the
// journal or another outside source; empty when it would not name something
// inside the folder (empty, absolute, ".", climbing out with "..", or
// holding a NUL).
QUARN_EXPORT QString pathInsideFolder(const QString &folder, const QString &relativePath);

// Whether the path exists. A matching file info saves a second stat.
QUARN_EXPORT bool fileExists(const QString &filename, const QFileInfo &fileInfo = QFileInfo());

QUARN_EXPORT bool isLnkFile(const QString &filename);
// The names of exclude-list files, whatever their case.
QUARN_EXPORT bool isExcludeFile(const QString &filename);

// Whether another program holds a lock on the file (an advisory lock, or a
// file the kernel refuses to open because it is busy). False when the file
// does not exist.
QUARN_EXPORT bool isFileLocked(const QString &fileName);

// Whether the path is a directory that another file system is mounted on;
// such a directory is treated like a link and never descended into when
// deleting.
QUARN_EXPORT bool isJunction(const QString &path);

// Renames without ever replacing an existing destination. Like
// uncheckedRenameReplace, remove, moveToTrash and openAndSeekFileSharedRead,
// it refuses a file another program holds locked (isFileLocked), as Windows
// refuses one held open without sharing.
QUARN_EXPORT bool rename(const QString &originFileName, const QString &destinationFileName, QString *errorString = nullptr);
// Atomically replaces the destination, also when it is read-only. The error
// text is always written, so it must be given. Unless told otherwise, the
// destination's directory is synced to disk before it returns; a caller
// that renames many files may sync each directory once with syncDirectory.
// A caller whose origin is a private file of its own that no other program
// knows of (a download's temporary file) may spare the lock probe of the
// origin; the destination is always probed.
enum class OriginLockCheck { Check, Skip };
QUARN_EXPORT bool uncheckedRenameReplace(const QString &originFileName, const QString &destinationFileName,
    QString *errorString, bool syncParent = true, OriginLockCheck originLockCheck = OriginLockCheck::Check);
// Writes a directory's entries to disk (fsync of the directory).
QUARN_EXPORT void syncDirectory(const QString &directory);
// Deletes one file (or link).
QUARN_EXPORT bool remove(const QString &fileName, QString *errorString = nullptr);
// Moves a file or a folder to the desktop's trash; false with a text
// naming the path when it could not be moved there.
QUARN_EXPORT bool moveToTrash(const QString &filename, QString *errorString);

// Files whose names start with a dot are hidden already; there is no other
// hidden mark to set, so this changes nothing.
QUARN_EXPORT void setFileHidden(const QString &filename, bool hidden);
// Clears all write bits, or gives the owner write permission back.
QUARN_EXPORT void setFileReadOnly(const QString &filename, bool readonly);
// Like setFileReadOnly, but leaves a file its owner can already write alone;
// returns whether it did anything.
QUARN_EXPORT bool setFileReadOnlyWeak(const QString &filename, bool readonly);
// Gives a folder the owner permissions the client needs to work in it.
QUARN_EXPORT void setFolderMinimumPermissions(const QString &path);

// Opens the file (its name already set) read-only and moves to the offset;
// fails for a file another program holds locked.
QUARN_EXPORT bool openAndSeekFileSharedRead(QFile *file, QString *error, qint64 seek);

// The type of the file system holding the path ("ext4", "FAT32", "NTFS",
// "exFAT", ...); empty when unknown.
QUARN_EXPORT QString volumeFileSystemName(const QString &path);

} // namespace FileSystem
} // namespace VYC

// Sets the access and modification times (times[0], times[1]), or both to
// now when times is null. Follows symbolic links. 0 on success, -1 with
// errno set on failure. Seconds are 64-bit, so dates after 2038 survive.
QUARN_EXPORT int c_utimes(const QString &uri, const struct timeval *times);
