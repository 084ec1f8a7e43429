/*
 * Finds the entries of a directory whose names equal a path's last component when letter case is
 * ignored, by reading the directory to its end; both public functions share that scan, lookup()
 * taking the first hit and caseVariants() the full list.
 */
#include "ondiskname.h"

#include <QFile>

#include <dirent.h>
#include <cerrno>

namespace VYC {
namespace OnDiskName {

namespace {

    QStringList matchingEntries(const QString &path)
    {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        // For "/a" the slash is at 0 and left(0) would be empty, so the root is named outright.
        const QString parent = slash <= 0 ? QStringLiteral("/") : path.left(slash);
        const QString name = path.mid(slash + 1);
        QStringList result;
        if (name.isEmpty())
            return result;

        DIR *dir = opendir(QFile::encodeName(parent).constData());
        if (!dir)
            return result;
        while (true) {
            // readdir returns null both at the end and on error.
            errno = 0;
            const dirent *entry = readdir(dir);
            if (!entry)
                break;
            const QString entryName = QFile::decodeName(entry->d_name);
            if (entryName.compare(name, Qt::CaseInsensitive) != 0)
                continue;
            // readdir promises no order, so the exact match is put in front, where lookup() takes
            // it.
            if (entryName == name) {
                result.prepend(entryName);
            } else {
                result.append(entryName);
            }
        }
        closedir(dir);
        return result;
    }

} // namespace

Optional<QString> lookup(const QString &path)
{
    const auto entries = matchingEntries(path);
    if (entries.isEmpty())
        return {};
    return entries.first();
}

QStringList caseVariants(const QString &path)
{
    return matchingEntries(path);
}

} // namespace OnDiskName
} // namespace VYC
