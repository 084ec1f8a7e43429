/*
 * Makes the running program the current user's handler for one link scheme. Registration first
 * writes a desktop entry that starts this executable, then reads mimeapps.list, works out the new
 * text in memory and writes it back only if it differs. Both files go through writeFile, and a
 * failure at any step logs a warning and ends the registration there. The desktop file name comes
 * from the application name, so that name must be set before registering.
 */
#include "urihandler.h"

#include "desktopentry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>

namespace VYC {

Q_LOGGING_CATEGORY(lcUriHandler, "skarvelin.sync.urihandler", QtInfoMsg)

namespace Utility {

namespace {

const char schemeMimeType[] = "x-scheme-handler/zv";

// QSaveFile collects the content in a temporary file and commit() renames it over the target, so a
// failed write leaves the previous file as it was.
bool writeFile(const QString &path, const QByteArray &content)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) < 0 || !file.commit()) {
        qCWarning(lcUriHandler) << "Could not write" << path << ":" << file.errorString();
        return false;
    }
    return true;
}

// mimeapps.list with "mimeType=desktopFile" in its [Default Applications]
// group: an existing line of that type there is replaced, else the line is
// added at the end of the group; the group is appended when missing. All
// other lines stay as they are.
QByteArray withDefaultApplication(const QByteArray &list, const QByteArray &mimeType, const QByteArray &desktopFile)
{
    const QByteArray entry = mimeType + '=' + desktopFile;
    const QByteArray prefix = mimeType + '=';
    QList<QByteArray> lines = list.split('\n');
    // A list ending in a newline splits into one extra empty piece. It is dropped because the
    // return line adds a final newline again; otherwise each pass would lengthen the file by a
    // blank line.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();

    QList<QByteArray> out;
    bool inDefaults = false;
    bool foundGroup = false;
    bool added = false;
    int pendingBlanks = 0;
    for (const QByteArray &line : qAsConst(lines)) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty()) {
            // Blank lines are held back so the entry lands before them.
            ++pendingBlanks;
            continue;
        }
        if (trimmed.startsWith('[')) {
            // The next group header ends the defaults group, so a still missing entry goes in
            // here, ahead of the held blanks. With "[Default Applications]", "a=b", a blank line
            // and "[X]", the entry lands right after "a=b" and the blank line stays before "[X]".
            if (inDefaults && !added) {
                out << entry;
                added = true;
            }
            inDefaults = trimmed == "[Default Applications]";
            foundGroup = foundGroup || inDefaults;
        } else if (inDefaults && !added && trimmed.startsWith(prefix)) {
            for (; pendingBlanks > 0; --pendingBlanks)
                out << QByteArray();
            out << entry;
            added = true;
            continue;
        } else if (inDefaults && added && trimmed.startsWith(prefix)) {
            // A second line for the type would be read first or last
            // depending on the reader; keep only ours.
            continue;
        }
        for (; pendingBlanks > 0; --pendingBlanks)
            out << QByteArray();
        out << line;
    }
    // Reached without an entry when the defaults group is the last one or does not exist. In the
    // second case the header is added first, set off by a blank line unless the list was empty.
    if (!added) {
        if (!foundGroup) {
            if (!out.isEmpty())
                out << QByteArray();
            out << QByteArrayLiteral("[Default Applications]");
        }
        out << entry;
    }
    for (; pendingBlanks > 0; --pendingBlanks)
        out << QByteArray();
    return out.join('\n') + '\n';
}

} // namespace

QString uriHandlerDesktopFileName()
{
    // The name becomes a file name, so slashes are removed, and an empty name or one with a
    // leading dot, which would make a hidden file, falls back to a fixed one. "My/App" gives
    // "myapp-zv-handler.desktop".
    QString name = QCoreApplication::applicationName().toLower();
    name.remove(QLatin1Char('/'));
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        name = QStringLiteral("brennova");
    return name + QStringLiteral("-zv-handler.desktop");
}

void registerUriHandlerForLocalEditing()
{
    const QString applicationsDir =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/applications");
    const QString configDir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (!QDir().mkpath(applicationsDir) || !QDir().mkpath(configDir)) {
        qCWarning(lcUriHandler) << "Could not create" << applicationsDir << "or" << configDir;
        return;
    }

    const QString desktopFile = uriHandlerDesktopFileName();
    const QString program = QCoreApplication::applicationFilePath();
    const QString displayName =
        QCoreApplication::applicationName().isEmpty() ? QStringLiteral("Brennova") : QCoreApplication::applicationName();
    // The three-argument arg() fills all markers in one pass, so a "%1" inside a name or path is
    // not replaced again. "%u" has no digit and therefore stays in the text for the desktop to
    // fill with the link.
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=%1\n"
                                         "Exec=%2 %u\n"
                                         "MimeType=%3;\n"
                                         "NoDisplay=true\n"
                                         "Terminal=false\n")
                              .arg(DesktopEntry::escapeValue(displayName),
                                  DesktopEntry::escapeValue(DesktopEntry::execArgument(program)),
                                  QLatin1String(schemeMimeType));
    // The entry is written before the list, so mimeapps.list is not pointed at a desktop file that
    // could not be created.
    if (!writeFile(applicationsDir + QLatin1Char('/') + desktopFile, entry.toUtf8()))
        return;

    const QString listPath = configDir + QStringLiteral("/mimeapps.list");
    QByteArray list;
    QFile existing(listPath);
    if (existing.exists()) {
        if (!existing.open(QIODevice::ReadOnly)) {
            // Rewriting a list we could not read would lose the user's
            // other associations.
            qCWarning(lcUriHandler) << "Could not read" << listPath << ":" << existing.errorString();
            return;
        }
        list = existing.readAll();
        existing.close();
    }
    const QByteArray updated = withDefaultApplication(list, QByteArray(schemeMimeType), desktopFile.toUtf8());
    // An unchanged list is not rewritten, so repeated registration leaves the file alone and logs
    // nothing.
    if (updated != list && writeFile(listPath, updated))
        qCInfo(lcUriHandler) << "Registered" << desktopFile << "as the handler of" << schemeMimeType;
}

} // namespace Utility
} // namespace VYC
