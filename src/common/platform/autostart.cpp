/*
 * Looks up, writes and removes XDG autostart entries. Each public function first turns the
 * application name into an entry file name; an empty result means there can be no entry, which the
 * two queries answer with false and the setter with a warning. The queries then parse the file
 * itself, in the user's folder or in the machine-wide ones, while the setter changes the user's
 * folder alone. Nothing is cached, so each query reads the disk again.
 */
#include "autostart.h"

#include "desktopentry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

namespace VYC {

Q_LOGGING_CATEGORY(lcAutostart, "skarvelin.sync.autostart", QtInfoMsg)

namespace Utility {

namespace {

// The entry's file name comes from the application name; a name that would
// leave the autostart folder gets no entry at all.
QString entryFileName(const QString &appName)
{
    if (appName.isEmpty() || appName.contains(QLatin1Char('/')) || appName == QStringLiteral("..")
        || appName == QStringLiteral("."))
        return QString();
    return appName + QStringLiteral(".desktop");
}

QString userAutostartDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

QStringList systemAutostartDirs()
{
    QString dirs = qEnvironmentVariable("XDG_CONFIG_DIRS");
    if (dirs.isEmpty())
        dirs = QStringLiteral("/etc/xdg");
    QStringList result;
    // Empty parts are skipped because they would turn into "/autostart" at the top of the file
    // system: "/a::/b" gives just "/a/autostart" and "/b/autostart".
    for (const QString &dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        result.append(dir + QStringLiteral("/autostart"));
    return result;
}

// An entry that exists and is not marked hidden inside its main group.
bool isActiveEntry(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.startsWith('[')) {
            // Any other group header clears the flag, so a Hidden key in an action's group does
            // not switch the entry off.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (inMainGroup && line.startsWith("Hidden")) {
            const int eq = line.indexOf('=');
            // The key is compared whole because the prefix test above also lets longer keys
            // through. Spaces around '=' are trimmed, so "Hidden = true" counts.
            if (eq != -1 && line.left(eq).trimmed() == "Hidden" && line.mid(eq + 1).trimmed() == "true")
                return false;
        }
    }
    return true;
}

} // namespace

bool hasLaunchOnStartup(const QString &appName)
{
    const QString name = entryFileName(appName);
    return !name.isEmpty() && isActiveEntry(userAutostartDir() + QLatin1Char('/') + name);
}

bool hasSystemLaunchOnStartup(const QString &appName)
{
    const QString name = entryFileName(appName);
    if (name.isEmpty())
        return false;
    for (const QString &dir : systemAutostartDirs()) {
        if (isActiveEntry(dir + QLatin1Char('/') + name))
            return true;
    }
    return false;
}

void setLaunchOnStartup(const QString &appName, const QString &guiName, bool enable)
{
    const QString name = entryFileName(appName);
    if (name.isEmpty()) {
        qCWarning(lcAutostart) << "No launch-at-login entry for the application name" << appName;
        return;
    }
    const QString path = userAutostartDir() + QLatin1Char('/') + name;

    if (!enable) {
        if (QFile::exists(path) && !QFile::remove(path))
            qCWarning(lcAutostart) << "Could not remove the launch-at-login entry" << path;
        return;
    }

    if (!QDir().mkpath(userAutostartDir())) {
        qCWarning(lcAutostart) << "Could not create" << userAutostartDir();
        return;
    }
    const QString program = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    const QString displayName = guiName.isEmpty() ? appName : guiName;
    // The program path is quoted first and escaped second, since a reader of the entry undoes the
    // value escapes before it looks at the quotes. Both texts go into one arg call, so a "%2"
    // inside the display name is not taken for a place marker.
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=%1\n"
                                         "Exec=%2\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(DesktopEntry::escapeValue(displayName), DesktopEntry::escapeValue(DesktopEntry::quoteExecArgument(program)));

    // QSaveFile replaces the target only in commit, so a failed write leaves an earlier entry as
    // it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(entry.toUtf8()) < 0 || !file.commit())
        qCWarning(lcAutostart) << "Could not write the launch-at-login entry" << path << ":" << file.errorString();
}

} // namespace Utility
} // namespace VYC
