#include "folderpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

#include "account.h"
#include "accountstate.h"
#include "configfile.h"
#include "creds/abstractcredentials.h"
#include "filesystem.h"
#include "logger.h"
#include "syncjournaldb.h"
#include "theme.h"
#include "utility.h"

namespace VYC {

Q_DECLARE_LOGGING_CATEGORY(lcFolderMan)

namespace FolderPaths {

namespace {

// The texts keep the folder manager's translation context.
QString tr(const char *text)
{
    return QCoreApplication::translate("VYC::FolderMan", text);
}

Qt::CaseSensitivity pathCase()
{
    return Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
}

// A directory as compared by the new-folder checks: clean, a drive root
// without its slash, then exactly one trailing '/'.
QString comparableDir(const QString &path)
{
    QString clean = QDir::cleanPath(path);
    if (clean.length() == 3 && clean.endsWith(QStringLiteral(":/")))
        clean.chop(1);
    if (!clean.endsWith(QLatin1Char('/')))
        clean += QLatin1Char('/');
    return clean;
}

} // namespace

Folder *folderForPath(const Folder::Map &folders, const QString &path)
{
    // The path lies in a folder when it is the folder's path or goes on
    // with a '/' after it.
    const QString absolutePath = QDir::cleanPath(path);
    const Qt::CaseSensitivity cs = pathCase();
    for (auto *folder : folders) {
        const QString folderPath = folder->cleanPath();
        if (absolutePath.startsWith(folderPath, cs)
            && (absolutePath.size() == folderPath.size() || absolutePath.at(folderPath.size()) == QLatin1Char('/')))
            return folder;
    }
    return nullptr;
}

QString checkPathValidityRecursive(const QString &path)
{
    if (path.isEmpty())
        return tr("No valid folder selected!");

    const Utility::NtfsPermissionLookupRAII ntfsPermissionLookup;
    Q_UNUSED(ntfsPermissionLookup)

    const QFileInfo selectedPathInfo(path);
    if (!selectedPathInfo.exists()) {
        const QString parentPath = selectedPathInfo.dir().path();
        if (parentPath != path)
            return checkPathValidityRecursive(parentPath);
        return tr("The selected path does not exist!");
    }

    if (!selectedPathInfo.isDir())
        return tr("The selected path is not a folder!");

    if (!selectedPathInfo.isWritable())
        return tr("You have no permission to write to the selected folder!");
    return QString();
}

QString canonicalPath(const QString &path)
{
    const QFileInfo selectedPathInfo(path);
    if (!selectedPathInfo.exists()) {
        const QString parentPath = selectedPathInfo.dir().path();
        if (parentPath != path)
            return canonicalPath(parentPath) + QLatin1Char('/') + selectedPathInfo.fileName();
        return path;
    }
    return selectedPathInfo.canonicalFilePath();
}

std::pair<FolderMan::PathValidityResult, QString> checkPathValidityForNewFolder(
    const Folder::Map &folders, const QString &path, const QUrl &serverUrl)
{
    // Every folder pair sharing files is refused, whatever server or user
    // the new one syncs with.
    Q_UNUSED(serverUrl)
    const Qt::CaseSensitivity cs = pathCase();
    const QString userDir = comparableDir(canonicalPath(path));

    // The whole file system, the whole home folder and any folder holding
    // the client's own configuration, data or logs are never synchronised:
    // a run would carry the client's settings and logs to the server while
    // it writes them, and take them away with the server's deletions.
    // Looked at before the permissions, which would give another reason.
    if (!path.isEmpty() && userDir == QLatin1String("/")) {
        return { FolderMan::PathUnusable,
            tr("The local folder %1 is the root of the file system. Please pick another one!")
                .arg(QDir::toNativeSeparators(path)) };
    }
    if (!path.isEmpty() && QString::compare(userDir, comparableDir(canonicalPath(QDir::homePath())), cs) == 0) {
        return { FolderMan::PathUnusable,
            tr("The local folder %1 is your home folder. Please pick a folder inside it!")
                .arg(QDir::toNativeSeparators(path)) };
    }
    const ConfigFile cfg;
    QStringList programDirs{ cfg.configPath(), QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
        cfg.logDir() };
    if (Logger::instance() && !Logger::instance()->logDir().isEmpty())
        programDirs << Logger::instance()->logDir();
    for (const QString &programDir : qAsConst(programDirs)) {
        if (path.isEmpty() || programDir.isEmpty())
            continue;
        if (comparableDir(canonicalPath(programDir)).startsWith(userDir, cs)) {
            return { FolderMan::PathUnusable,
                tr("The local folder %1 holds the configuration, data or log folder of %2. Please pick another one!")
                    .arg(QDir::toNativeSeparators(path), Theme::instance()->appNameGUI()) };
        }
    }

    const QString recursiveValidity = checkPathValidityRecursive(path);
    if (!recursiveValidity.isEmpty()) {
        qCDebug(lcFolderMan) << path << recursiveValidity;
        return { FolderMan::PathUnusable, recursiveValidity };
    }

    // No folder may be nested in another.
    for (auto *folder : folders) {
        const QString folderDir = comparableDir(canonicalPath(folder->path()));

        const bool differentPaths = QString::compare(folderDir, userDir, cs) != 0;
        if (differentPaths && folderDir.startsWith(userDir, cs)) {
            return { FolderMan::PathHoldsSyncFolder,
                tr("The local folder %1 already contains a folder used in a folder sync connection. "
                   "Please pick another one!")
                    .arg(QDir::toNativeSeparators(path)) };
        }

        if (differentPaths && userDir.startsWith(folderDir, cs)) {
            return { FolderMan::PathInsideSyncFolder,
                tr("The local folder %1 is already contained in a folder used in a folder sync connection. "
                   "Please pick another one!")
                    .arg(QDir::toNativeSeparators(path)) };
        }

        // One local folder serves one sync connection: a second one, even of
        // another server or user, would share its files, and removing or
        // wiping either would take the other's.
        if (!differentPaths) {
            return { FolderMan::PathAlreadySynced,
                tr("There is already a sync from the server to this local folder. "
                   "Please pick another local folder!") };
        }
    }

    return { FolderMan::PathOk, QString() };
}

QString findGoodPathForNewSyncFolder(
    const Folder::Map &folders, const QString &basePath, const QUrl &serverUrl, FolderMan::ExistingPathPolicy policy)
{
    QString folder = basePath;

    // Inside a sync folder no candidate can be valid.
    const QString parentFolder = QFileInfo(folder).dir().canonicalPath();
    if (folderForPath(folders, parentFolder)) {
        return basePath;
    }

    int attempt = 1;
    forever {
        const bool isGood = checkPathValidityForNewFolder(folders, folder, serverUrl).second.isEmpty()
            && (policy == FolderMan::AllowExistingPath || !QFileInfo::exists(folder));
        if (isGood)
            return folder;

        attempt++;
        if (attempt > 100)
            return basePath;

        folder = basePath + QString::number(attempt);
    }
}

QString getBackupName(QString fullPathName)
{
    if (fullPathName.endsWith(QLatin1Char('/')))
        fullPathName.chop(1);

    if (fullPathName.isEmpty())
        return QString();

    QString newName = fullPathName + tr(" (backup)");
    QFileInfo fi(newName);
    int cnt = 2;
    do {
        if (fi.exists()) {
            newName = fullPathName + tr(" (backup %1)").arg(cnt++);
            fi.setFile(newName);
        }
    } while (fi.exists());

    return newName;
}

bool startFromScratch(const Folder::Map &folders, const QString &localFolder)
{
    if (localFolder.isEmpty())
        return false;

    const QString path = QDir::cleanPath(localFolder);
    const QFileInfo fi(path);
    QDir parentDir = fi.dir();
    const QString folderName = fi.fileName();

    if (fi.exists()) {
        // An empty directory is used as it is.
        if (fi.isDir() && QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty()) {
            qCDebug(lcFolderMan) << "startFromScratch: Directory is empty!";
            return true;
        }
        if (Folder *f = folderForPath(folders, path)) {
            // The run stops before the journal closes: a running engine
            // would open it again, and an open journal holds the directory.
            f->slotTerminateSync();
            f->journalDb()->close();
        }

        // The old content is kept under a backup name, never deleted.
        const QString newName = getBackupName(parentDir.absoluteFilePath(folderName));
        QString renameError;
        if (!FileSystem::rename(fi.absoluteFilePath(), newName, &renameError)) {
            qCWarning(lcFolderMan) << "startFromScratch: Could not rename" << fi.absoluteFilePath() << "to" << newName
                                   << "error:" << renameError;
            return false;
        }
    }

    if (!parentDir.mkdir(folderName)) {
        qCWarning(lcFolderMan) << "startFromScratch: Could not mkdir" << fi.absoluteFilePath();
        return false;
    }
    return true;
}

const Folder *folderOfAnotherAccountOverlapping(
    const Folder::Map &folders, const QString &path, const AccountState *accountState)
{
    const Qt::CaseSensitivity cs = pathCase();
    const QString dir = comparableDir(canonicalPath(path));
    for (const Folder *other : folders) {
        if (other->accountState() == accountState)
            continue;
        const QString otherDir = comparableDir(canonicalPath(other->path()));
        if (dir.startsWith(otherDir, cs) || otherDir.startsWith(dir, cs))
            return other;
    }
    return nullptr;
}

} // namespace FolderPaths
} // namespace VYC
