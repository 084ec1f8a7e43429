/*
 * Adds a folder to the GTK 3 bookmarks file in the user's configuration folder, or takes it out.
 * Both operations read all lines into memory and match them by encoded URL, ignoring labels. The
 * whole file is rewritten, and only when the list changed.
 */
#include "favoritelinks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

namespace VYC {

Q_LOGGING_CATEGORY(lcFavoriteLinks, "skarvelin.sync.utility.links", QtInfoMsg)

namespace Utility {

namespace {

QString bookmarksFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/gtk-3.0/bookmarks");
}

QByteArray folderUrl(const QString &folder)
{
    return QUrl::fromLocalFile(QDir::cleanPath(QFileInfo(folder).absoluteFilePath())).toEncoded();
}

// Each line is a URL, optionally followed by a space and a label.
QByteArray urlOfLine(const QByteArray &line)
{
    const int space = line.indexOf(' ');
    return space == -1 ? line : line.left(space);
}

QList<QByteArray> readLines(const QString &path)
{
    QList<QByteArray> lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (QByteArray line : file.readAll().split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        // Splitting leaves an empty piece after the final line break; kept, it would become a
        // blank line on rewriting.
        if (!line.isEmpty())
            lines.append(line);
    }
    return lines;
}

bool writeLines(const QString &path, const QList<QByteArray> &lines)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    for (const QByteArray &line : lines)
        file.write(line + '\n');
    // The existing file is replaced only here; after a failed write, commit() returns false and
    // the old bookmarks stay.
    return file.commit();
}

} // namespace

void setupFavLink(const QString &folder)
{
    const QString path = bookmarksFile();
    const QByteArray url = folderUrl(folder);
    QList<QByteArray> lines = readLines(path);
    for (const QByteArray &line : lines) {
        if (urlOfLine(line) == url)
            return;
    }
    // Line breaks in the label would start a new bookmark.
    QString label = QFileInfo(QDir::cleanPath(folder)).fileName();
    label.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    qCInfo(lcFavoriteLinks) << "Creating favorite link from" << folder << "to" << path;
    // The label is empty for the root folder "/", which has no file name.
    lines.append(label.isEmpty() ? url : url + ' ' + label.toUtf8());
    if (!writeLines(path, lines))
        qCWarning(lcFavoriteLinks) << "linking" << folder << "to" << path << "failed!";
}

void removeFavLink(const QString &folder)
{
    const QString path = bookmarksFile();
    const QByteArray url = folderUrl(folder);
    QList<QByteArray> lines = readLines(path);
    const int before = lines.size();
    // Going backwards keeps the remaining indexes valid after a removal, and duplicates of the
    // folder all go.
    for (int i = lines.size() - 1; i >= 0; --i) {
        if (urlOfLine(lines.at(i)) == url)
            lines.removeAt(i);
    }
    if (lines.size() == before)
        return;
    qCInfo(lcFavoriteLinks) << "Removing favorite link from" << folder << "to" << path;
    if (!writeLines(path, lines))
        qCWarning(lcFavoriteLinks) << "Removing a favorite link from" << folder << "to" << path << "failed.";
}

} // namespace Utility
} // namespace VYC
