/*
 * Looks up device, inode and link count of a path through one helper, using lstat for the entry
 * itself and stat for what a link leads to.
 */
#include "fileidentity.h"

#include <QFile>

#include <sys/stat.h>

namespace VYC {

namespace {

FileIdentity identityOf(const QString &path, bool followLink)
{
    FileIdentity id;
    if (path.isEmpty())
        return id;
    struct stat st;
    const QByteArray native = QFile::encodeName(path);
    const int rc = followLink ? ::stat(native.constData(), &st) : ::lstat(native.constData(), &st);
    // Whatever the failure, a missing path or a denied directory, the result is the null identity.
    if (rc != 0)
        return id;
    id.device = quint64(st.st_dev);
    id.inode = quint64(st.st_ino);
    id.links = quint64(st.st_nlink);
    // A file system that numbers nothing still tells "something is there".
    if (id.isNull())
        id.inode = ~quint64(0);
    return id;
}

} // namespace

FileIdentity FileIdentity::ofEntry(const QString &path)
{
    return identityOf(path, false);
}

FileIdentity FileIdentity::ofTarget(const QString &path)
{
    return identityOf(path, true);
}

} // namespace VYC
