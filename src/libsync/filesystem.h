#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

#include "syncexport.h"

#include "filesystembase.h"

namespace VYC {

// File questions and operations that discovery, propagation and the
// virtual-file plug-ins ask of the local disk, on top of the core library's
// file functions. Stateless and re-entrant: any thread may call them.
namespace FileSystem {

    // 0 for a missing file.
    SYNC_EXPORT qint64 getSize(const QString &filename);

    // Seconds since the epoch.
    SYNC_EXPORT qint64 getModTime(const QString &filename);

    // False, leaving *inode untouched, when the file cannot be read.
    SYNC_EXPORT bool getInode(const QString &filename, quint64 *inode);

    // The change time in nanoseconds since the epoch (see
    // quarn_file_stat_s::changetimeNs); false, leaving it untouched, when
    // the file cannot be read.
    SYNC_EXPORT bool getChangeTimeNs(const QString &filename, qint64 *changetimeNs);

    // Size and modification time of a plain file from one look at it; false,
    // leaving both untouched, when it cannot be read or its time is unknown.
    SYNC_EXPORT bool getSizeAndModTime(const QString &filename, qint64 *size, qint64 *modTime);

    // Sets access and modification time to modTime seconds.
    SYNC_EXPORT bool setModTime(const QString &filename, qint64 modTime);

    // True unless both size and modification time equal the given ones.
    SYNC_EXPORT bool fileChanged(const QString &fileName, qint64 previousSize, qint64 previousMtime);

    // Like !fileChanged, but a time that is not known (0 or negative) on
    // either side is not compared; an unknown current time also disables the
    // size comparison. Used right before a change is applied.
    SYNC_EXPORT bool verifyFileUnchanged(const QString &fileName, qint64 previousSize, qint64 previousMtime);

    // Byte-wise equality of two files' contents.
    SYNC_EXPORT bool fileEquals(const QString &fn1, const QString &fn2);

    // Deletes a tree, going on after a failure. Symbolic links are removed,
    // never followed. onDeleted is told about every entry removed; errors
    // collects a sentence per failure. The top directory is only removed when
    // everything in it was.
    SYNC_EXPORT bool removeRecursively(const QString &path,
        const std::function<void(const QString &path, bool isDir)> &onDeleted = nullptr,
        QStringList *errors = nullptr);

} // namespace FileSystem

// The etag of a header value: without a weak marker, "-gzip" parts and
// surrounding quotes. header may be null.
SYNC_EXPORT QByteArray parseEtag(const char *header);

} // namespace VYC
