#include "folderdefinition.h"

#include <QDir>
#include <QLoggingCategory>
#include <QSettings>

#include "creds/abstractcredentials.h"
#include "filesystembase.h"
#include "folderman.h"
#include "syncjournaldb.h"

namespace VYC {

Q_DECLARE_LOGGING_CATEGORY(lcFolder)

namespace {

const QString localPathKey = QStringLiteral("localPath");
const QString journalPathKey = QStringLiteral("journalPath");
const QString targetPathKey = QStringLiteral("targetPath");
const QString pausedKey = QStringLiteral("paused");
const QString ignoreHiddenFilesKey = QStringLiteral("ignoreHiddenFiles");
const QString virtualFilesModeKey = QStringLiteral("virtualFilesMode");
const QString versionKey = QStringLiteral("version");
const QString navigationPaneClsidKey = QStringLiteral("navigationPaneClsid");
const QString usePlaceholdersKey = QStringLiteral("usePlaceholders");
const QString compareAfreshKey = QStringLiteral("compareAfresh");
// The kept copy of the selective-sync lists, by the journal's list type.
const QMap<int, QString> &selectiveSyncListKeys()
{
    static const QMap<int, QString> keys = {
        { SyncJournalDb::BlackList, QStringLiteral("selectiveSyncBlackList") },
        { SyncJournalDb::WhiteList, QStringLiteral("selectiveSyncWhiteList") },
        { SyncJournalDb::UndecidedList, QStringLiteral("selectiveSyncUndecidedList") },
        { SyncJournalDb::E2eeRestoreList, QStringLiteral("selectiveSyncE2eeRestoreList") },
    };
    return keys;
}

} // namespace

void FolderDefinition::save(QSettings &settings, const FolderDefinition &folder)
{
    settings.setValue(localPathKey, folder.localPath);
    settings.setValue(journalPathKey, folder.journalPath);
    settings.setValue(targetPathKey, folder.targetPath);
    settings.setValue(pausedKey, folder.paused);
    settings.setValue(ignoreHiddenFilesKey, folder.ignoreHiddenFiles);
    settings.setValue(virtualFilesModeKey, Vfs::modeToString(folder.virtualFilesMode));
    // Clients that know no Cloud Files folders must leave such a folder alone.
    settings.setValue(versionKey, folder.virtualFilesMode == Vfs::WindowsCfApi ? 3 : 2);
    if (!folder.navigationPaneClsid.isNull())
        settings.setValue(navigationPaneClsidKey, folder.navigationPaneClsid);
    else
        settings.remove(navigationPaneClsidKey);
    const auto &listKeys = selectiveSyncListKeys();
    for (auto it = listKeys.cbegin(); it != listKeys.cend(); ++it) {
        if (folder.selectiveSyncLists.contains(it.key()))
            settings.setValue(it.value(), folder.selectiveSyncLists.value(it.key()));
        else
            settings.remove(it.value());
    }
    if (folder.compareAfresh)
        settings.setValue(compareAfreshKey, true);
    else
        settings.remove(compareAfreshKey);
}

bool FolderDefinition::load(QSettings &settings, const QString &alias, FolderDefinition *folder)
{
    folder->alias = FolderMan::unescapeAlias(alias);
    folder->localPath = settings.value(localPathKey).toString();
    folder->journalPath = settings.value(journalPathKey).toString();
    folder->targetPath = settings.value(targetPathKey).toString();
    folder->paused = settings.value(pausedKey, false).toBool();
    folder->ignoreHiddenFiles = settings.value(ignoreHiddenFilesKey, true).toBool();
    folder->navigationPaneClsid = settings.value(navigationPaneClsidKey).toUuid();
    folder->compareAfresh = settings.value(compareAfreshKey, false).toBool();
    folder->selectiveSyncLists.clear();
    const auto &listKeys = selectiveSyncListKeys();
    for (auto it = listKeys.cbegin(); it != listKeys.cend(); ++it) {
        if (settings.contains(it.value()))
            folder->selectiveSyncLists.insert(it.key(), settings.value(it.value()).toStringList());
    }

    folder->virtualFilesMode = Vfs::Off;
    const QString vfsModeString = settings.value(virtualFilesModeKey).toString();
    if (!vfsModeString.isEmpty()) {
        if (const auto mode = Vfs::modeFromString(vfsModeString)) {
            folder->virtualFilesMode = *mode;
        } else {
            qCWarning(lcFolder) << "Unknown virtualFilesMode:" << vfsModeString << "assuming 'off'";
        }
    } else if (settings.value(usePlaceholdersKey).toBool()) {
        folder->virtualFilesMode = Vfs::WithSuffix;
        folder->upgradeVfsMode = true;
    }

    folder->localPath = prepareLocalPath(folder->localPath);
    folder->targetPath = prepareTargetPath(folder->targetPath);
    return true;
}

QString FolderDefinition::prepareLocalPath(const QString &path)
{
    return FileSystem::normalizedLocalFolderPath(path);
}

QString FolderDefinition::prepareTargetPath(const QString &path)
{
    QString p = path;
    if (p.endsWith(QLatin1Char('/')))
        p.chop(1);
    if (!p.startsWith(QLatin1Char('/')))
        p.prepend(QLatin1Char('/'));
    return p;
}

QString FolderDefinition::absoluteJournalPath() const
{
    return QDir(localPath).filePath(journalPath);
}

QString FolderDefinition::defaultJournalPath(AccountPtr account) const
{
    const QString user = account->credentials() ? account->credentials()->user() : QString();
    return SyncJournalDb::makeDbName(localPath, account->url(), targetPath, user);
}

} // namespace VYC
