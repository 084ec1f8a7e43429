#pragma once

#include <QString>
#include <QtGlobal>

#include "quarnexport.h"

namespace VYC {

// What a path leads to, as the file system tells files apart: device and
// inode. Two names of one file have the same identity; a copy, or another
// file put at the same name, has another.
struct QUARN_EXPORT FileIdentity
{
    quint64 device = 0;
    quint64 inode = 0;
    // How many names the file has (hard links); not part of its identity.
    quint64 links = 0;

    // Nothing was found (or it could not be asked).
    bool isNull() const { return device == 0 && inode == 0; }

    // The entry at path itself: a symbolic link there is not followed (the
    // directories on the way to it are).
    static FileIdentity ofEntry(const QString &path);
    // What path leads to, links followed: the directory a link stands for.
    static FileIdentity ofTarget(const QString &path);

    friend bool operator==(const FileIdentity &a, const FileIdentity &b)
    {
        return a.device == b.device && a.inode == b.inode;
    }
    friend bool operator!=(const FileIdentity &a, const FileIdentity &b) { return !(a == b); }
};

} // namespace VYC
