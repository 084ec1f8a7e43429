#include "folderman.h"

#include <QLoggingCategory>

#include "asserts.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcFolderMan, "skarvelin.gui.folder.manager", QtInfoMsg)

FolderMan *FolderMan::_instance = nullptr;

namespace {

// Applied in this order by escapeAlias and unescapeAlias. The bracket
// tokens stand for square brackets.
const std::pair<QLatin1String, QLatin1String> aliasTokens[] = {
    { QLatin1String("/"), QLatin1String("__SLASH__") },
    { QLatin1String("\\"), QLatin1String("__BSLASH__") },
    { QLatin1String("?"), QLatin1String("__QMARK__") },
    { QLatin1String("%"), QLatin1String("__PERCENT__") },
    { QLatin1String("*"), QLatin1String("__STAR__") },
    { QLatin1String(":"), QLatin1String("__COLON__") },
    { QLatin1String("|"), QLatin1String("__PIPE__") },
    { QLatin1String("\""), QLatin1String("__QUOTE__") },
    { QLatin1String("<"), QLatin1String("__LESS_THAN__") },
    { QLatin1String(">"), QLatin1String("__GREATER_THAN__") },
    { QLatin1String("["), QLatin1String("__PAR_OPEN__") },
    { QLatin1String("]"), QLatin1String("__PAR_CLOSE__") },
};

} // namespace

FolderMan::FolderMan(QObject *parent)
    : QObject(parent)
{
    ASSERT(!_instance);
    _instance = this;
}

FolderMan::~FolderMan()
{
    qDeleteAll(_folderMap);
    _instance = nullptr;
}

FolderMan *FolderMan::instance()
{
    return _instance;
}

QString FolderMan::escapeAlias(const QString &alias)
{
    QString a = alias;
    for (const auto &token : aliasTokens)
        a.replace(token.first, token.second, Qt::CaseSensitive);
    return a;
}

QString FolderMan::unescapeAlias(const QString &alias)
{
    QString a = alias;
    for (const auto &token : aliasTokens)
        a.replace(token.second, token.first, Qt::CaseSensitive);
    return a;
}

void FolderMan::scheduleFolder(Folder *folder)
{
    if (!folder) {
        qCCritical(lcFolderMan) << "slotScheduleSync called with null folder";
        return;
    }
    const QString alias = folder->alias();
    qCInfo(lcFolderMan) << "Schedule folder " << alias << " to sync!";

    if (_scheduledFolders.contains(folder)) {
        qCInfo(lcFolderMan) << "Sync for folder " << alias << " already scheduled, do not enqueue!";
        return;
    }
    if (!folder->canSync()) {
        qCInfo(lcFolderMan) << "Folder is not ready to sync, not scheduled!";
        return;
    }
    folder->prepareToSync();
    emit folderSyncStateChange(folder);
    _scheduledFolders.append(folder);
    emit scheduleQueueChanged();
}

void FolderMan::scheduleFolderForImmediateSync(Folder *folder)
{
    _nextSyncShouldStartImmediately = true;
    scheduleFolder(folder);
}

void FolderMan::setSyncEnabled(bool enabled)
{
    _syncEnabled = enabled;
    emit folderSyncStateChange(nullptr);
}

} // namespace VYC
