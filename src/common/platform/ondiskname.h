#pragma once

#include <QString>
#include <QStringList>

#include "result.h"

// Stands in for the system's "find the first matching directory entry"
// lookup, which answers with the name as it is stored on disk. Here the
// parent directory is read and names are compared ignoring letter case, so
// the answers match a file system that preserves case but ignores it.
// Stateless; any thread.
namespace VYC {
namespace OnDiskName {

    // The name of the entry at path as stored on disk: the exact name when
    // it exists, else the first entry equal ignoring case; nothing when
    // neither exists or the parent cannot be read.
    Optional<QString> lookup(const QString &path);

    // Every entry of the parent whose name equals the last component of path
    // ignoring case, the exact one first.
    QStringList caseVariants(const QString &path);

} // namespace OnDiskName
} // namespace VYC
