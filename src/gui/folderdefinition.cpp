/*
 * Turns a FolderDefinition into settings keys and back, and derives the paths that belong to it.
 * savedValues() is the one source for writing: save() stores its map and isSaved() compares the
 * group with the same map, so both agree on keys and values. load() reads these keys with defaults
 * for missing ones, translates a legacy key and normalises both paths. All three work in the
 * settings group that the caller has already opened.
 */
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

// These names are the format of the settings file: after renaming one, load() would find nothing
// under it and use the default.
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

// The keys save() writes, and their values.
QVariantMap savedValues(const FolderDefinition &folder)
{
    QVariantMap values;
    values.insert(localPathKey, folder.localPath);
    values.insert(journalPathKey, folder.journalPath);
    values.insert(targetPathKey, folder.targetPath);
    values.insert(pausedKey, folder.paused);
    values.insert(ignoreHiddenFilesKey, folder.ignoreHiddenFiles);
    values.insert(virtualFilesModeKey, Vfs::modeToString(folder.virtualFilesMode));
    // Clients that know no Cloud Files folders must leave such a folder alone.
    values.insert(versionKey, folder.virtualFilesMode == Vfs::WindowsCfApi ? 3 : 2);
    if (!folder.navigationPaneClsid.isNull())
        values.insert(navigationPaneClsidKey, folder.navigationPaneClsid);
    const auto &listKeys = selectiveSyncListKeys();
    for (auto it = listKeys.cbegin(); it != listKeys.cend(); ++it) {
        // An empty list that was kept is written too: load() tells it from a list that was never
        // kept by whether the key exists.
        if (folder.selectiveSyncLists.contains(it.key()))
            values.insert(it.value(), folder.selectiveSyncLists.value(it.key()));
    }
    if (folder.compareAfresh)
        values.insert(compareAfreshKey, true);
    return values;
}

// Whether `stored`, as the settings hold it, reads back as `wanted`. A value
// this process set keeps its type; one read from the file is text (a list of
// one item a string, an empty list no value at all), which load() converts
// just as it is compared here.
bool storedAs(const QVariant &stored, const QVariant &wanted)
{
    if (stored.userType() == wanted.userType())
        return stored == wanted;
    if (wanted.userType() == QMetaType::QStringList)
        return (stored.isValid() ? stored.toStringList() : QStringList()) == wanted.toStringList();
    switch (wanted.userType()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::QString:
        // The text must match exactly: a stored "true" equals true, while "1" does not, although
        // toBool() reads both alike. isSaved() then reports a difference.
        return stored.userType() == QMetaType::QString && stored.toString() == wanted.toString();
    default:
        return false;
    }
}

} // namespace

void FolderDefinition::save(QSettings &settings, const FolderDefinition &folder)
{
    const QVariantMap values = savedValues(folder);
    // The keys written only for some folders go when they are not.
    QStringList optionalKeys = selectiveSyncListKeys().values();
    optionalKeys << navigationPaneClsidKey << compareAfreshKey;
    for (const auto &key : qAsConst(optionalKeys)) {
        // setValue() below touches only keys in the map. Without this removal an old blacklist or
        // compareAfresh=true would stay in the group and come back with the next load().
        if (!values.contains(key))
            settings.remove(key);
    }
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings.setValue(it.key(), it.value());
}

bool FolderDefinition::isSaved(QSettings &settings, const FolderDefinition &folder)
{
    if (!settings.childGroups().isEmpty())
        return false;
    const QVariantMap values = savedValues(folder);
    const QStringList keys = settings.childKeys();
    // With equal counts, finding each stored key among the values proves that both sets are the
    // same; no second loop over values is needed.
    if (keys.size() != values.size())
        return false;
    for (const auto &key : keys) {
        const auto wanted = values.constFind(key);
        if (wanted == values.cend() || !storedAs(settings.value(key), wanted.value()))
            return false;
    }
    return true;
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

    // A stored mode wins: usePlaceholders is read only when virtualFilesMode is missing or empty.
    // A mode name that modeFromString() does not know leaves Off in place.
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
    // "Docs/" becomes "Docs" and then "/Docs". "/" is emptied first and gets its slash back below,
    // so the order of the two steps matters.
    if (p.endsWith(QLatin1Char('/')))
        p.chop(1);
    if (!p.startsWith(QLatin1Char('/')))
        p.prepend(QLatin1Char('/'));
    return p;
}

QString FolderDefinition::absoluteJournalPath() const
{
    // QDir::filePath() returns an absolute journalPath unchanged and only puts localPath before a
    // relative one.
    return QDir(localPath).filePath(journalPath);
}

QString FolderDefinition::defaultJournalPath(AccountPtr account) const
{
    const QString user = account->credentials() ? account->credentials()->user() : QString();
    return SyncJournalDb::makeDbName(localPath, account->url(), targetPath, user);
}

} // namespace VYC
