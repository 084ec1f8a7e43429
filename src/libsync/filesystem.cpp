/*
 * Answers questions about local files and acts on them: sizes, times, inodes, comparison,
 * recursive deletion, and the clean-up of an etag header value. getSizeAndModTime, getInode and
 * getChangeTimeNs report failure through their return value and fill out parameters, while getSize
 * and getModTime return a plain number in which 0 also stands for failure. fileChanged and
 * verifyFileUnchanged build on those last two and inherit that convention. Nothing is kept between
 * calls, so values fetched by separate calls may describe different moments of the same file.
 */
#include "filesystem.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include "utility.h"
#include "vio/quarn_vio_local.h"

#include <cerrno>
#include <cstring>
#include <sys/time.h>

namespace VYC {

namespace FileSystem {

namespace {

    // Free functions inherit no QObject::tr, so the translation context is given by hand. It has
    // to match the context in the translation files.
    QString tr(const char *text)
    {
        return QCoreApplication::translate("FileSystem", text);
    }

} // namespace

qint64 getSize(const QString &filename)
{
    // On Windows QFileInfo resolves a shortcut to its target, so size() would give the target's
    // size; the stat call is used for shortcuts instead.
    if (isLnkFile(filename)) {
        // A shortcut is synchronised as the file it is, not as its target.
        quarn_file_stat_s stat;
        if (quarn_vio_local_stat(filename, &stat) == -1) {
            // errno is saved first because the logging below may overwrite it.
            const int err = errno;
            qCWarning(lcFileSystem) << "Could not get size for" << filename << "with quarn" << QString::fromLocal8Bit(strerror(err));
            return 0;
        }
        return stat.size;
    }
    return QFileInfo(filename).size();
}

qint64 getModTime(const QString &filename)
{
    quarn_file_stat_s stat;
    qint64 result = -1;
    // A stat that works but reports time 0 is handled like a failed one, and both go on to
    // QFileInfo. The initial -1 is always replaced by one of the two branches.
    if (quarn_vio_local_stat(filename, &stat) != -1 && stat.modtime != 0) {
        result = stat.modtime;
    } else {
        // A file that cannot be read at all reports 0: "time unknown".
        const QDateTime lastModified = QFileInfo(filename).lastModified();
        result = lastModified.isValid() ? Utility::qDateTimeToTime_t(lastModified) : 0;
        qCWarning(lcFileSystem) << "Could not get modification time for" << filename
                                << "with quarn, using QFileInfo:" << result;
    }
    return result;
}

bool getSizeAndModTime(const QString &filename, qint64 *size, qint64 *modTime)
{
    quarn_file_stat_s stat;
    // There is no QFileInfo fallback as in getModTime: a time of 0 fails the call. The out
    // parameters are written only after both tests have passed.
    if (quarn_vio_local_stat(filename, &stat) == -1 || stat.modtime == 0)
        return false;
    *size = stat.size;
    *modTime = stat.modtime;
    return true;
}

bool getInode(const QString &filename, quint64 *inode)
{
    quarn_file_stat_s stat;
    if (quarn_vio_local_stat(filename, &stat) != -1) {
        *inode = stat.inode;
        return true;
    }
    return false;
}

bool getChangeTimeNs(const QString &filename, qint64 *changetimeNs)
{
    quarn_file_stat_s stat;
    if (quarn_vio_local_stat(filename, &stat) == -1)
        return false;
    *changetimeNs = stat.changetimeNs;
    return true;
}

bool setModTime(const QString &filename, qint64 modTime)
{
    struct timeval times[2];
    // Entry 0 is the access time and entry 1 the modification time. The microseconds are zeroed
    // because modTime carries whole seconds only.
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(modTime);
    times[0].tv_usec = times[1].tv_usec = 0;
    const int rc = c_utimes(filename, times);
    if (rc != 0) {
        const int err = errno;
        qCWarning(lcFileSystem) << "Error setting mtime for" << filename << "failed: rc" << rc << ", errno:" << err;
        return false;
    }
    return true;
}

bool fileChanged(const QString &fileName, qint64 previousSize, qint64 previousMtime)
{
    // The time is looked up only if the size matches. A missing file reads as size 0 and time 0,
    // so it counts as changed unless both previous values were 0.
    return getSize(fileName) != previousSize || getModTime(fileName) != previousMtime;
}

bool verifyFileUnchanged(const QString &fileName, qint64 previousSize, qint64 previousMtime)
{
    const qint64 actualSize = getSize(fileName);
    const qint64 actualMtime = getModTime(fileName);
    // Given 100 bytes at time 500 before, 120 bytes at 500 fails by size and 100 bytes at 600
    // fails by time. With a previous time of 0, 100 bytes at 600 passes, since only the size
    // counts.
    if ((actualSize != previousSize && actualMtime > 0)
        || (actualMtime != previousMtime && previousMtime > 0 && actualMtime > 0)) {
        qCInfo(lcFileSystem) << "File" << fileName << "has changed:"
                             << "size: " << previousSize << "<->" << actualSize
                             << ", mtime: " << previousMtime << "<->" << actualMtime;
        return false;
    }
    return true;
}

bool fileEquals(const QString &fn1, const QString &fn2)
{
    QFile f1(fn1);
    QFile f2(fn2);
    if (!f1.open(QIODevice::ReadOnly) || !f2.open(QIODevice::ReadOnly)) {
        qCWarning(lcFileSystem) << "fileEquals: Failed to open " << fn1 << "or" << fn2;
        return false;
    }

    // Spares reading files of different size. It cannot replace the checks in and after the loop,
    // as either file may change while it is read.
    if (getSize(fn1) != getSize(fn2))
        return false;

    const qint64 bufferSize = 16 * 1024;
    QByteArray buffer1(bufferSize, 0);
    QByteArray buffer2(bufferSize, 0);
    // Only the bytes read in this round are compared: a short or failed read
    // of one file must not pass because both buffers still hold the previous
    // block.
    while (!f1.atEnd()) {
        // Two files of 40000 bytes normally take three rounds of 16384, 16384 and 7232 bytes. Two
        // empty files never get here and compare equal.
        const qint64 r1 = f1.read(buffer1.data(), bufferSize);
        const qint64 r2 = f2.read(buffer2.data(), bufferSize);
        if (r1 <= 0 || r1 != r2)
            return false;
        if (std::memcmp(buffer1.constData(), buffer2.constData(), static_cast<size_t>(r1)) != 0)
            return false;
    }
    // The first file may have grown or shrunk since the size check.
    return f2.atEnd();
}

bool removeRecursively(const QString &path, const std::function<void(const QString &path, bool isDir)> &onDeleted, QStringList *errors)
{
    bool allRemoved = true;
    QDirIterator di(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);

    while (di.hasNext()) {
        di.next();
        const QFileInfo &fi = di.fileInfo();
        // Never descend through a link: what it points to is not ours to delete.
        if (fi.isDir() && !fi.isSymLink() && !isJunction(fi.absoluteFilePath())) {
            // With &= the recursive call runs even after an earlier failure; a short-circuiting &&
            // would leave the remaining folders untouched. The same errors list and callback are
            // passed down, so they cover the whole tree.
            allRemoved &= removeRecursively(path + QLatin1Char('/') + di.fileName(), onDeleted, errors);
            continue;
        }
        QString removeError;
        const QString entryPath = di.filePath();
        if (FileSystem::remove(entryPath, &removeError)) {
            if (onDeleted)
                onDeleted(entryPath, false);
        } else {
            if (errors) {
                errors->append(tr("Error removing \"%1\": %2")
                                   .arg(QDir::toNativeSeparators(entryPath), removeError));
            }
            qCWarning(lcFileSystem) << "Error removing " << entryPath << ':' << removeError;
            allRemoved = false;
        }
    }

    // rmdir removes only empty folders, so after a failure inside it could not succeed and would
    // merely add a misleading second error for each parent.
    if (!allRemoved)
        return false;

    if (!QDir().rmdir(path)) {
        if (errors)
            errors->append(tr("Could not remove folder \"%1\"").arg(QDir::toNativeSeparators(path)));
        qCWarning(lcFileSystem) << "Error removing folder" << path;
        return false;
    }
    // Called after the contents have been reported, so a listener hears of a folder only once
    // everything below it is gone.
    if (onDeleted)
        onDeleted(path, true);
    return true;
}

} // namespace FileSystem

// The order of the steps matters: W/"5f3-gzip" becomes "5f3-gzip", then "5f3", then 5f3. With W/
// still in front, the opening quote would not be found at the start.
QByteArray parseEtag(const char *header)
{
    if (!header)
        return QByteArray();
    QByteArray arr = header;

    // Weak validators still name the content version we need.
    if (arr.startsWith("W/"))
        arr = arr.mid(2);
    // Servers append "-gzip" when they compress the response; the content is
    // the same.
    arr.replace("-gzip", "");

    // A lone quote character both starts and ends the value; the length test leaves it as it is.
    // Quotes are removed only as a pair.
    if (arr.length() >= 2 && arr.startsWith('"') && arr.endsWith('"'))
        arr = arr.mid(1, arr.length() - 2);
    return arr;
}

} // namespace VYC
