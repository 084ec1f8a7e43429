/*
 * Owns the synchronised folders and decides which one may sync next. Folders come from the
 * settings, from old configuration files or from addFolder(), and all pass through
 * addFolderInternal(), which enters them in _folderMap and connects their signals. Timers, account
 * events and the folders' own requests lead to scheduleFolder(), which fills _scheduledFolders; a
 * single-shot timer then starts the first folder that can sync, and the end of its run leads to
 * the next. Engines outside the folders wait in a second line and take turns with the queue.
 * unloadFolder() only detaches a folder; its caller must delete it.
 */
#include "folderman.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QNetworkProxy>
#include <QSettings>
#include <QThreadPool>
#include <QtConcurrent>
#include <QtMath>

#include "accountmanager.h"
#include "asserts.h"
#include "creds/abstractcredentials.h"
#include "configfile.h"
#include "filesystem.h"
#include "filesystembase.h"
#include "folderpaths.h"
#include "capabilities.h"
#include "lockwatcher.h"
#include "pushnotifications.h"
#include "networkjobs.h"
#include "overallstatus.h"
#include "platform/freedmemory.h"
#include "platform/systeminfo.h"
#include "platform/urihandler.h"
#include "navigationpanehelper.h"
#include "settingswriter.h"
#include "socketapi.h"
#include "remotewipe.h"
#include "syncengine.h"
#include "syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfs.h"

namespace VYC {

// QtInfoMsg is the lowest level enabled by default: the qCDebug() lines, such as the one with the
// queue size, appear only when a logging rule turns them on.
Q_LOGGING_CATEGORY(lcFolderMan, "skarvelin.gui.folder.manager", QtInfoMsg)

namespace {

// Set in the constructor and cleared at the end of the destructor; outside that time instance()
// returns null.
FolderMan *s_instance = nullptr;

// One Timing for the whole process, in a function-local static, so that setTiming() can fill it
// before a FolderMan exists. The constructor reads the two intervals from it once; the hooks are
// looked up at each use.
FolderMan::Timing &timingStore()
{
    static FolderMan::Timing timing;
    return timing;
}

// The first three are the groups below an account that setupFolders() reads. The group a folder
// came from decides how it is saved later: see the two flags handed to setupFoldersHelper().
const QString foldersC = QStringLiteral("Folders");
const QString multifoldersC = QStringLiteral("Multifolders");
const QString foldersWithPlaceholdersC = QStringLiteral("FoldersWithPlaceholders");
const QString versionC = QStringLiteral("version");

// The highest version of a folder-list group and of a folder group that
// this client understands.
constexpr int maxFoldersVersion = 1;
// FolderDefinition::save() writes 2 or 3 as a folder's version, so 3 must be accepted here: with a
// lower limit this client would skip folders it stored itself.
constexpr int maxFolderVersion = 3;

// Token per character, in the order the escaping applies them.
const std::pair<QString, QString> aliasEscapes[] = {
    { QStringLiteral("/"), QStringLiteral("__SLASH__") },
    { QStringLiteral("\\"), QStringLiteral("__BSLASH__") },
    { QStringLiteral("?"), QStringLiteral("__QMARK__") },
    { QStringLiteral("%"), QStringLiteral("__PERCENT__") },
    { QStringLiteral("*"), QStringLiteral("__STAR__") },
    { QStringLiteral(":"), QStringLiteral("__COLON__") },
    { QStringLiteral("|"), QStringLiteral("__PIPE__") },
    { QStringLiteral("\""), QStringLiteral("__QUOTE__") },
    { QStringLiteral("<"), QStringLiteral("__LESS_THAN__") },
    { QStringLiteral(">"), QStringLiteral("__GREATER_THAN__") },
    { QStringLiteral("["), QStringLiteral("__PAR_OPEN__") },
    { QStringLiteral("]"), QStringLiteral("__PAR_CLOSE__") },
};

Qt::CaseSensitivity pathCase()
{
    return Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
}

} // namespace

FolderMan::FolderMan(QObject *parent)
    : QObject(parent)
{
    _navigationPaneHelper = std::make_unique<NavigationPaneHelper>(this);
    ASSERT(!s_instance, "Only one folder manager may exist");
    s_instance = this;
    // After the registration: the socket API follows this manager's
    // folderSyncStateChange through instance().
    _socketApi = std::make_unique<SocketApi>();

    // One shot per start: startScheduledSyncSoon() arms it anew for each run, and an active timer
    // means that a start is already on its way.
    _startScheduledSyncTimer.setSingleShot(true);
    connect(&_startScheduledSyncTimer, &QTimer::timeout, this, &FolderMan::slotStartScheduledFolderSync);

    // Drops the cached interval, so that forceSyncInterval() reads the changed file at its next
    // call, and renews the watch that ended when the file was replaced.
    const auto settingsChanged = [this] {
        _forceSyncInterval.reset();
        watchSettingsFile();
    };
    connect(&_settingsWatcher, &QFileSystemWatcher::fileChanged, this, settingsChanged);
    connect(&_settingsWatcher, &QFileSystemWatcher::directoryChanged, this, settingsChanged);
    watchSettingsFile();

    _timeScheduler.setInterval(timingStore().timeSchedulerInterval);
    connect(&_timeScheduler, &QTimer::timeout, this, &FolderMan::slotScheduleFolderByTime);
    _timeScheduler.start();

    // One timer for every folder: each looks cheaply whether its path still
    // leads to it, and a lost one whether it is back.
    _localRootCheckTimer.setInterval(Folder::localRootCheckInterval());
    connect(&_localRootCheckTimer, &QTimer::timeout, this, [this] {
        // Tests change the interval as they go.
        if (_localRootCheckTimer.intervalAsDuration() != Folder::localRootCheckInterval())
            _localRootCheckTimer.setInterval(Folder::localRootCheckInterval());
        Folder::checkEveryLocalRoot();
    });
    _localRootCheckTimer.start();

    // Read once, at construction: a later change of the configured interval reaches this timer
    // only through setEtagPollInterval(), while runEtagJobIfPossible() reads the configuration at
    // each call.
    _etagPollTimer.setInterval(ConfigFile().remotePollInterval());
    connect(&_etagPollTimer, &QTimer::timeout, this, &FolderMan::slotEtagPollTimerTimeout);
    _etagPollTimer.start();

    _lockWatcher = new LockWatcher(this, timingStore().lockCheckInterval);
    connect(_lockWatcher, &LockWatcher::fileUnlocked, this, &FolderMan::slotWatchedFileUnlocked);

    connect(this, &FolderMan::folderListChanged, this, &FolderMan::slotSetupPushNotifications);

    auto *accountManager = AccountManager::instance();
    connect(accountManager, &AccountManager::removeAccountFolders, this, &FolderMan::slotRemoveFoldersForAccount);
    connect(accountManager, &AccountManager::accountSyncConnectionRemoved, this, &FolderMan::slotAccountRemoved);
    // The remote-wipe handler of every account, now and later, drives the
    // wipe of its folders and hears when it is done.
    connect(accountManager, &AccountManager::accountAdded, this, &FolderMan::connectRemoteWipe);
    for (const auto &state : accountManager->accounts())
        connectRemoteWipe(state.data());
}

FolderMan::~FolderMan()
{
    // The folders go first, while instance() still returns this manager, as code run by their
    // destruction may ask for it.
    qDeleteAll(_folderMap);
    _folderMap.clear();
    s_instance = nullptr;
}

FolderMan *FolderMan::instance()
{
    return s_instance;
}

void FolderMan::setTiming(const Timing &timing)
{
    timingStore() = timing;
}

FolderMan::Timing FolderMan::timing()
{
    return timingStore();
}

// Ties an account's wipe into a circle: authorized() starts slotWipeFolderForAccount(), and its
// wipeDone() hands the result back to the handler. wipeDone() reaches the handlers of all
// connected accounts, so it carries the account state to tell them apart. With
// Qt::UniqueConnection a second call for the same account adds nothing; otherwise one
// authorization would start the wipe twice.
void FolderMan::connectRemoteWipe(AccountState *accountState)
{
    if (!accountState || !accountState->remoteWipe())
        return;
    auto *remoteWipe = accountState->remoteWipe();
    connect(remoteWipe, &RemoteWipe::authorized, this, &FolderMan::slotWipeFolderForAccount, Qt::UniqueConnection);
    connect(this, &FolderMan::wipeDone, remoteWipe, &RemoteWipe::notifyServerSuccessJob, Qt::UniqueConnection);
}

// A hook set through setTiming() answers in place of the folder, so the scheduler's waits can be
// run against chosen times; without a hook the folder's own value counts. The two methods below
// work alike.
qint64 FolderMan::msecSinceLastSync(const Folder *folder) const
{
    const auto &hook = timingStore().msecSinceLastSync;
    return hook ? hook(folder) : folder->msecSinceLastSync();
}

qint64 FolderMan::msecLastSyncDuration(const Folder *folder) const
{
    const auto &hook = timingStore().msecLastSyncDuration;
    return hook ? hook(folder) : folder->msecLastSyncDuration();
}

qint64 FolderMan::msecsSinceEpoch() const
{
    const auto &hook = timingStore().msecsSinceEpoch;
    return hook ? hook() : QDateTime::currentMSecsSinceEpoch();
}

// ---------------------------------------------------------------------------
// Aliases

QString FolderMan::escapeAlias(const QString &alias)
{
    // An alias becomes the name of a settings group, where QSettings takes "/" as a separator:
    // "a/b" is stored as "a__SLASH__b", and unescapeAlias() turns it back. The tokens hold only
    // capital letters and underscores, so no later row of the table changes what an earlier one
    // put in.
    QString escaped = alias;
    for (const auto &escape : aliasEscapes)
        escaped.replace(escape.first, escape.second);
    return escaped;
}

QString FolderMan::unescapeAlias(const QString &alias)
{
    QString unescaped = alias;
    for (const auto &escape : aliasEscapes)
        unescaped.replace(escape.second, escape.first);
    return unescaped;
}

// ---------------------------------------------------------------------------
// Set-up from the settings

void FolderMan::backwardMigrationSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys)
{
    // Walks the folder lists of each account and collects the full paths of groups whose version
    // is above the limits. A list at version 2 goes into deleteKeys as a whole and its folders are
    // not looked at; in a list at version 1, a folder at version 4 goes into ignoreKeys by itself.
    // Nothing is removed here: what happens to the groups is up to the caller.
    const auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));

    const auto processSubgroup = [&](const QString &name) {
        // An account without this group needs no special case: beginGroup() accepts a missing
        // name, the version defaults to 1 and there are no children to walk.
        settings->beginGroup(name);
        const int foldersVersion = settings->value(versionC, 1).toInt();
        if (foldersVersion > maxFoldersVersion) {
            deleteKeys->append(settings->group());
        } else {
            for (const auto &folderAlias : settings->childGroups()) {
                settings->beginGroup(folderAlias);
                const int folderVersion = settings->value(versionC, 1).toInt();
                if (folderVersion > maxFolderVersion)
                    ignoreKeys->append(settings->group());
                settings->endGroup();
            }
        }
        settings->endGroup();
    };

    for (const auto &accountId : settings->childGroups()) {
        settings->beginGroup(accountId);
        processSubgroup(foldersC);
        processSubgroup(multifoldersC);
        processSubgroup(foldersWithPlaceholdersC);
        settings->endGroup();
    }
}

// Loads the folders of all known accounts afresh and returns how many are in the map. What was
// loaded before has to be unloaded first: its aliases would still be taken, and the same folders
// would come in again under numbered names.
int FolderMan::setupFolders()
{
    Utility::registerUriHandlerForLocalEditing();

    unloadAndDeleteAllFolders();

    QStringList skipSettingsKeys;
    // Both lists are one here, because a folder list and a single folder that are too new are both
    // just skipped: the first in the process lambda below, the second in setupFoldersHelper().
    backwardMigrationSettingsKeys(&skipSettingsKeys, &skipSettingsKeys);

    const auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
    const auto accountIds = settings->childGroups();
    if (accountIds.isEmpty()) {
        // Without an account group there is nothing to load the usual way, so the old
        // configuration files are tried. The accounts are saved only when that yielded a folder.
        const int result = setupFoldersMigration();
        if (result > 0)
            AccountManager::instance()->save(false);
        return result;
    }

    qCInfo(lcFolderMan) << "Setup folders from settings file";

    const auto accounts = AccountManager::instance()->accounts();
    for (const auto &account : accounts) {
        const auto id = account->account()->id();
        if (!accountIds.contains(id))
            continue;
        settings->beginGroup(id);

        const auto process = [&](const QString &groupName, bool backwardsCompatible, bool foldersWithPlaceholders) {
            settings->beginGroup(groupName);
            if (skipSettingsKeys.contains(settings->group())) {
                qCWarning(lcFolderMan) << "Folder structure" << groupName << "is too new, ignoring";
            } else {
                setupFoldersHelper(*settings, account, skipSettingsKeys, backwardsCompatible, foldersWithPlaceholders);
            }
            settings->endGroup();
        };

        // The order decides who keeps an alias: if two groups hold the same one, the folder read
        // first keeps it and addFolderInternal() appends a number to the later one.
        process(foldersC, true, false);
        process(multifoldersC, false, false);
        process(foldersWithPlaceholdersC, false, true);

        settings->endGroup();
    }

    emit folderListChanged(_folderMap);

    for (auto *folder : qAsConst(_folderMap))
        folder->processSwitchedToVirtualFiles();

    return _folderMap.size();
}

void FolderMan::setupFoldersHelper(QSettings &settings, AccountStatePtr account, const QStringList &ignoreKeys,
    bool backwardsCompatible, bool foldersWithPlaceholders)
{
    // The settings stand in the list group on entry and must do so again after each pass. Each
    // continue below therefore comes after an endGroup(); without it the next alias would be
    // looked up inside this folder's group.
    for (const auto &folderAlias : settings.childGroups()) {
        // Folders written by a newer client are left alone, and nobody else
        // may take their alias.
        settings.beginGroup(folderAlias);
        // The full path, such as "Accounts/0/Folders/1", is the form that
        // backwardMigrationSettingsKeys() collected; the alias alone would match nothing.
        const QString folderGroup = settings.group();
        settings.endGroup();
        if (ignoreKeys.contains(folderGroup)) {
            qCInfo(lcFolderMan) << "Folder" << folderAlias << "is too new, ignoring";
            _additionalBlockedFolderAliases.insert(folderAlias);
            continue;
        }

        settings.beginGroup(folderAlias);
        FolderDefinition folderDefinition;
        if (!FolderDefinition::load(settings, folderAlias, &folderDefinition)) {
            settings.endGroup();
            continue;
        }

        const QString defaultJournalPath = folderDefinition.defaultJournalPath(account->account());
        // An empty path has to be filled before the next test, which would otherwise take it for a
        // journal to be moved.
        if (folderDefinition.journalPath.isEmpty())
            folderDefinition.journalPath = defaultJournalPath;

        if (!folderDefinition.journalPath.startsWith(QLatin1Char('.'))) {
            // An absolute journal path of an older layout: the journal moves
            // into the folder under its default name.
            const QString oldJournal = folderDefinition.journalPath;
            // SQLite keeps recent commits in the "-wal" file until a checkpoint, so the side files
            // move along with the database; the database alone could lack the last changes.
            const QStringList oldFiles = { oldJournal, oldJournal + QStringLiteral("-shm"), oldJournal + QStringLiteral("-wal") };
            const QStringList suffixes = { QString(), QStringLiteral("-shm"), QStringLiteral("-wal") };
            folderDefinition.journalPath = defaultJournalPath;

            bool migrated = true;
            for (int i = 0; i < oldFiles.size(); ++i) {
                if (!QFile::exists(oldFiles[i]))
                    continue;
                const QString target = folderDefinition.localPath + QLatin1Char('/') + folderDefinition.journalPath + suffixes[i];
                QString error;
                if (!FileSystem::rename(oldFiles[i], target, &error)) {
                    qCWarning(lcFolderMan) << "Could not move" << oldFiles[i] << "to" << target << ":" << error;
                    migrated = false;
                }
            }
            if (migrated) {
                qCInfo(lcFolderMan) << "Successfully migrated syncjournal database.";
            } else {
                qCWarning(lcFolderMan) << "Wasn't able to move 3.0 syncjournal database files to new location. One-time loss off sync settings possible.";
            }

            auto vfs = createVfsFromPlugin(folderDefinition.virtualFilesMode);
            if (!vfs) {
                qCWarning(lcFolderMan) << "Could not load plugin for mode" << folderDefinition.virtualFilesMode;
                settings.endGroup();
                continue;
            }
            if (auto *folder = addFolderInternal(folderDefinition, account.data(), std::move(vfs)))
                folder->saveToSettings();
            settings.endGroup();
            continue;
        }

        // A journal under the old name that is not there any more: the
        // folder gets the current default name.
        if (folderDefinition.journalPath.startsWith(QStringLiteral("._sync_"))
            && defaultJournalPath.startsWith(QStringLiteral(".sync_"))
            && !QFile::exists(folderDefinition.absoluteJournalPath())) {
            folderDefinition.journalPath = defaultJournalPath;
        }

        // Comes before addFolderInternal(): the Folder made there works with the journal at this
        // path, so the file has to be in place by then.
        if (backwardsCompatible)
            SyncJournalDb::maybeMigrateDb(folderDefinition.localPath, folderDefinition.absoluteJournalPath());

        auto vfs = createVfsFromPlugin(folderDefinition.virtualFilesMode);
        if (!vfs) {
            // The folder is not loaded this time; its settings stay.
            qCWarning(lcFolderMan) << "Could not load plugin for mode" << folderDefinition.virtualFilesMode;
            settings.endGroup();
            continue;
        }

        Folder *folder = addFolderInternal(folderDefinition, account.data(), std::move(vfs));
        if (folder) {
            // Goes with FolderDefinition::load(), which turns the same legacy key into
            // Vfs::WithSuffix when no mode is stored. The pin state is set only now because it
            // needs the Folder object. Groups that save() has written carry version 2 or 3 and do
            // not come here again.
            if (settings.value(versionC, 1).toInt() == 1 && settings.value(QStringLiteral("usePlaceholders"), false).toBool()) {
                qCInfo(lcFolderMan) << "Migrate: From usePlaceholders to PinState::OnlineOnly";
                folder->setRootPinState(PinState::OnlineOnly);
            }
            if (backwardsCompatible)
                folder->setSaveBackwardsCompatible(true);
            if (foldersWithPlaceholders)
                folder->setSaveInFoldersWithPlaceholders();
            scheduleFolder(folder);
            emit folderSyncStateChange(folder);
        }
        settings.endGroup();
    }
}

int FolderMan::setupFoldersMigration()
{
    ConfigFile cfg;
    // Kept in a member because setupFolderFromOldConfigFile() looks in this directory for the file
    // under its escaped name.
    _folderConfigPath = cfg.configPath();
    const QString legacyPath = ConfigFile::discoveredLegacyConfigPath();
    const QString configPath = legacyPath.isEmpty() ? _folderConfigPath : legacyPath;
    qCInfo(lcFolderMan) << "Setup folders from " << configPath << "(migration)";

    QDir dir(configPath);
    dir.setFilter(QDir::Files | QDir::Hidden);
    const auto fileNames = dir.entryList();

    const auto accounts = AccountManager::instance()->accounts();
    // Migrated folders all go to the first account. Without an account the null pointer is passed
    // on, and setupFolderFromOldConfigFile() refuses each file it can read.
    AccountState *accountState = accounts.isEmpty() ? nullptr : accounts.first().data();

    for (const auto &fileName : fileNames) {
        const QString fullFilePath = dir.filePath(fileName);
        if (auto *folder = setupFolderFromOldConfigFile(fullFilePath, accountState)) {
            scheduleFolder(folder);
            emit folderSyncStateChange(folder);
        }
    }

    emit folderListChanged(_folderMap);
    return _folderMap.size();
}

// Reads an old file as Accounts/<id>/Folders/<alias> and returns the folder made from its first
// complete entry, or null. An entry without a local, target or journal path is passed over. Once a
// folder is made both loops end, so one call adds at most one folder.
Folder *FolderMan::setupFolderFromOldConfigFile(const QString &file, AccountState *accountState)
{
    qCInfo(lcFolderMan) << "  ` -> setting up:" << file;
    QString escapedFileName = file;
    // Older clients wrote the file under the escaped alias.
    if (!QFileInfo::exists(file)) {
        escapedFileName = QDir(_folderConfigPath).filePath(escapeAlias(QFileInfo(file).fileName()));
    }
    const QFileInfo cfgFile(escapedFileName);
    if (!cfgFile.isReadable()) {
        qCWarning(lcFolderMan) << "Cannot read folder definition for alias " << cfgFile.filePath();
        return nullptr;
    }

    QSettings settings(escapedFileName, QSettings::IniFormat);
    qCInfo(lcFolderMan) << "    -> file path: " << settings.fileName();

    if (settings.childGroups().isEmpty()) {
        qCWarning(lcFolderMan) << "empty file:" << cfgFile.filePath();
        return nullptr;
    }
    if (!accountState) {
        qCCritical(lcFolderMan) << "can't create folder without an account";
        return nullptr;
    }

    Folder *folder = nullptr;
    settings.beginGroup(QStringLiteral("Accounts"));
    for (const auto &accountId : settings.childGroups()) {
        qCDebug(lcFolderMan) << "try to migrate accountId:" << accountId;
        settings.beginGroup(accountId);
        settings.beginGroup(foldersC);
        for (const auto &alias : settings.childGroups()) {
            qCDebug(lcFolderMan) << "try to migrate folder alias:" << alias;
            settings.beginGroup(alias);
            const QString path = settings.value(QStringLiteral("localPath")).toString();
            const QString targetPath = settings.value(QStringLiteral("targetPath")).toString();
            const QString journalPath = settings.value(QStringLiteral("journalPath")).toString();
            const bool paused = settings.value(QStringLiteral("paused"), false).toBool();
            const bool ignoreHiddenFiles = settings.value(QStringLiteral("ignoreHiddenFiles"), false).toBool();

            if (path.isEmpty()) {
                qCDebug(lcFolderMan) << "localPath is empty";
                settings.endGroup();
                continue;
            }
            if (targetPath.isEmpty()) {
                qCDebug(lcFolderMan) << "targetPath is empty";
                settings.endGroup();
                continue;
            }
            if (journalPath.isEmpty()) {
                qCDebug(lcFolderMan) << "journalPath is empty";
                settings.endGroup();
                continue;
            }

            FolderDefinition folderDefinition;
            folderDefinition.alias = alias;
            folderDefinition.localPath = FolderDefinition::prepareLocalPath(path);
            folderDefinition.targetPath = FolderDefinition::prepareTargetPath(targetPath);
            folderDefinition.journalPath = journalPath;
            folderDefinition.paused = paused;
            folderDefinition.ignoreHiddenFiles = ignoreHiddenFiles;
            folderDefinition.virtualFilesMode = Vfs::Off;

            // The mode is fixed to Off for a migrated folder, so VfsOff is made directly, without
            // a plugin that might fail to load.
            folder = addFolderInternal(folderDefinition, accountState, std::make_unique<VfsOff>());
            if (folder) {
                const auto blackList = settings.value(QStringLiteral("blackList")).toStringList();
                if (!blackList.isEmpty()) {
                    folder->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, blackList);
                    settings.remove(QStringLiteral("blackList"));
                }
                folder->saveToSettings();
            }
            settings.endGroup();
            // Tested after endGroup(), as the outer loop does after its own two: breaking out
            // earlier would leave a group open and shift the endGroup() calls that follow.
            if (folder)
                break;
        }
        settings.endGroup(); // Folders
        settings.endGroup(); // account
        if (folder)
            break;
    }
    settings.endGroup(); // Accounts

    if (folder) {
        qCInfo(lcFolderMan) << "Migrated!" << folder->alias();
        settings.sync();
    }
    return folder;
}

// ---------------------------------------------------------------------------
// The folder map

Folder *FolderMan::folder(const QString &alias) const
{
    if (alias.isEmpty())
        return nullptr;
    return _folderMap.value(alias, nullptr);
}

Folder *FolderMan::folderForPath(const QString &path) const
{
    return FolderPaths::folderForPath(_folderMap, path);
}

// Finds each local copy of a server path, as several folders may cover the same one. A null
// account searches the folders of all accounts. Only paths that exist on the disk are returned, so
// the list may be empty.
QStringList FolderMan::findFileInLocalFolders(const QString &relPath, const AccountPtr &account) const
{
    QStringList result;
    QString serverPath = relPath;
    if (!serverPath.startsWith(QLatin1Char('/')))
        serverPath.prepend(QLatin1Char('/'));

    for (auto *folder : _folderMap) {
        if (account && folder->accountState()->account() != account)
            continue;
        // The folder's remote path must be a whole leading part of the
        // server path: "/Docs" does not hold "/DocsOld/x".
        const QString remotePath = folder->remotePathTrailingSlash();
        // The folder's own remote path is matched separately because it lacks the final slash: for
        // "/Docs" against "/Docs/", mid(6) of a string of five characters is empty, and the
        // folder's local root itself is tested.
        if (serverPath != folder->remotePath() && !serverPath.startsWith(remotePath))
            continue;
        const QString path = folder->cleanPath() + QLatin1Char('/') + serverPath.mid(remotePath.length());
        if (QFile::exists(path))
            result << path;
    }
    return result;
}

Folder *FolderMan::addFolder(AccountState *accountState, const FolderDefinition &folderDefinition)
{
    FolderDefinition definition = folderDefinition;
    // Whatever journal path the caller passed is replaced by the default name, which is derived
    // from the local path, the server address, the target path and the user.
    definition.journalPath = definition.defaultJournalPath(accountState->account());

    // The same local path, target and account may lead to the same journal name again. Records
    // left by an earlier folder would then be taken for the state of the new one, so the old file
    // must go first.
    if (!ensureJournalGone(definition.absoluteJournalPath()))
        return nullptr;

    if (const Folder *other = folderOfAnotherAccountOverlapping(definition.localPath, accountState)) {
        qCWarning(lcFolderMan) << "Refusing the folder" << definition.localPath << "of" << accountState->account()->id()
                               << ": it shares files with the folder" << other->path() << "of another account";
        return nullptr;
    }

    auto vfs = createVfsFromPlugin(definition.virtualFilesMode);
    if (!vfs) {
        qCWarning(lcFolderMan) << "Could not load plugin for mode" << definition.virtualFilesMode;
        return nullptr;
    }

    auto *folder = addFolderInternal(definition, accountState, std::move(vfs));
    if (!folder)
        return nullptr;

    // The first folder of a local path is saved where older clients look.
    bool oneFolderPerPath = true;
    for (auto *other : qAsConst(_folderMap)) {
        if (other != folder && other->cleanPath() == folder->cleanPath()) {
            oneFolderPerPath = false;
            break;
        }
    }
    folder->setSaveBackwardsCompatible(oneFolderPerPath);
    folder->saveToSettings();
    emit folderSyncStateChange(folder);
    emit folderListChanged(_folderMap);
    _navigationPaneHelper->scheduleUpdateCloudStorageRegistry();
    return folder;
}

// The common end of the ways to add a folder: settles the alias, makes the Folder as a child of
// this manager, enters it in the map and connects it. Saving, scheduling and announcing it are
// left to the callers, except that a newly made navigation-pane id is saved at once.
Folder *FolderMan::addFolderInternal(FolderDefinition folderDefinition, AccountState *accountState, std::unique_ptr<Vfs> vfs)
{
    const QString alias = folderDefinition.alias;
    int count = 0;
    // The number is appended to the alias as given, not to the last attempt: with "Docs" and
    // "Docs1" taken the result is "Docs2", and an empty alias becomes "1". Blocked aliases belong
    // to folders of a newer client that are still in the settings; a folder saved under such a
    // name could overwrite them.
    while (folderDefinition.alias.isEmpty() || _folderMap.contains(folderDefinition.alias)
        || _additionalBlockedFolderAliases.contains(folderDefinition.alias)) {
        folderDefinition.alias = alias + QString::number(++count);
    }

    auto *folder = new Folder(folderDefinition, accountState, std::move(vfs), this);
    if (_navigationPaneHelper->showInExplorerNavigationPane() && folder->navigationPaneClsid().isNull()) {
        folder->setNavigationPaneClsid(QUuid::createUuid());
        folder->saveToSettings();
    }

    qCInfo(lcFolderMan) << "Adding folder to Folder Map " << folder << folder->alias();
    _folderMap[folder->alias()] = folder;
    if (folder->syncPaused())
        _disabledFolders.insert(folder);

    connect(folder, &Folder::syncStarted, this, &FolderMan::slotFolderSyncStarted);
    connect(folder, &Folder::syncFinished, this, &FolderMan::slotFolderSyncFinished);
    connect(folder, &Folder::syncStartRefused, this, &FolderMan::slotFolderSyncStartRefused);
    connect(folder, &Folder::syncStateChange, this, &FolderMan::slotForwardFolderSyncStateChange);
    connect(folder, &Folder::syncPausedChanged, this, &FolderMan::slotFolderSyncPaused);
    connect(folder, &Folder::canSyncChanged, this, &FolderMan::slotFolderCanSyncChanged);
    connect(folder, &Folder::scheduleRequested, this, &FolderMan::scheduleFolder);
    connect(folder, &Folder::immediateSyncRequested, this, &FolderMan::scheduleFolderForImmediateSync);
    // Folders that waited for their account's encryption keys go on.
    connect(folder->accountState()->account()->e2e(), &ClientSideEncryption::initializationFinished, this,
        &FolderMan::startScheduledSyncSoon, Qt::UniqueConnection);
    connect(&folder->syncEngine().syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged, _socketApi.get(),
        &SocketApi::broadcastStatusPushMessage);
    connect(folder, &Folder::watchedFileChangedExternally, &folder->syncEngine().syncFileStatusTracker(),
        &SyncFileStatusTracker::slotPathTouched);

    // Comes after the map entry and the connections, so that a change reported by the watcher
    // finds its receivers.
    folder->registerFolderWatcher();
    registerFolderWithSocketApi(folder);

    return folder;
}

void FolderMan::registerFolderWithSocketApi(Folder *folder)
{
    if (!folder)
        return;
    // A folder that is missing on the disk or cannot sync is not announced yet;
    // slotFolderCanSyncChanged() or the scheduler, just before a run, registers it later.
    if (QDir(folder->path()).exists() && folder->canSync())
        _socketApi->slotRegisterPath(folder->alias());
}

// running says whether the engine will still emit syncFinished. The folder must then outlive that
// signal: the slot is connected again, since unloadFolder() has cut it, and Qt calls slots in the
// order they were connected. Otherwise the object may be gone on return, so callers must not touch
// the folder after this call.
void FolderMan::deleteFolderWhenDone(Folder *folder, bool running)
{
    if (running) {
        // The scheduler hears of the terminated run's end first, then the
        // folder goes.
        connect(folder, &Folder::syncFinished, this, &FolderMan::slotFolderSyncFinished);
        connect(folder, &Folder::syncFinished, folder, &QObject::deleteLater);
    } else {
        // Picked by the scheduler, its engine not yet started: no end of a
        // run would free the scheduler for the other folders.
        if (folder == _currentSyncFolder) {
            _currentSyncFolder = nullptr;
            startScheduledSyncSoon();
        }
        delete folder;
    }
}

bool FolderMan::dequeue(Folder *folder)
{
    return _scheduledFolders.removeAll(folder) > 0;
}

// The order of the steps matters: whether the engine runs is asked before the run is terminated,
// the folder leaves the queue before it is deleted, and unloadFolder() comes before
// deleteFolderWhenDone(), which may connect syncFinished anew.
void FolderMan::removeFolder(Folder *folder)
{
    if (!folder) {
        qCCritical(lcFolderMan) << "Can not remove null folder";
        return;
    }

    qCInfo(lcFolderMan) << "Removing " << folder->alias();

    // Only a run of the engine reports its end, also when terminated; a
    // folder busy with a download on demand alone is deleted at once.
    const bool currentlyRunning = folder->syncEngine().isSyncRunning();
    if (folder->isBusy())
        folder->slotTerminateSync();

    if (dequeue(folder))
        emit scheduleQueueChanged();

    folder->setSyncPaused(true);
    folder->wipeForRemoval();
    folder->removeFromSettings();
    unloadFolder(folder);
    // Comes after setSyncPaused(true), whose signal can put the folder into this set; left there,
    // the set would keep a pointer to a deleted object.
    _disabledFolders.remove(folder);
    deleteFolderWhenDone(folder, currentlyRunning);

    _navigationPaneHelper->scheduleUpdateCloudStorageRegistry();
    emit folderListChanged(_folderMap);
}

// Makes the manager forget the folder without deleting it or touching its settings. The queue,
// _disabledFolders and _currentSyncFolder are not cleaned here: that is up to the callers, as is
// the deletion.
void FolderMan::unloadFolder(Folder *folder)
{
    if (!folder)
        return;

    _socketApi->slotUnregisterPath(folder->alias());
    _folderMap.remove(folder->alias());

    disconnect(folder, &Folder::syncStarted, this, &FolderMan::slotFolderSyncStarted);
    disconnect(folder, &Folder::syncFinished, this, &FolderMan::slotFolderSyncFinished);
    disconnect(folder, &Folder::syncStartRefused, this, &FolderMan::slotFolderSyncStartRefused);
    disconnect(folder, &Folder::syncStateChange, this, &FolderMan::slotForwardFolderSyncStateChange);
    disconnect(folder, &Folder::syncPausedChanged, this, &FolderMan::slotFolderSyncPaused);
    disconnect(&folder->syncEngine().syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged, _socketApi.get(),
        &SocketApi::broadcastStatusPushMessage);
    disconnect(folder, &Folder::watchedFileChangedExternally, &folder->syncEngine().syncFileStatusTracker(),
        &SyncFileStatusTracker::slotPathTouched);
}

int FolderMan::unloadAndDeleteAllFolders(const QVector<std::function<void()>> &writesAlongside)
{
    int count = 0;
    // A copy, since unloadFolder() takes entries out of _folderMap. The folders are walked twice
    // more below, to close their journals and to delete them.
    const auto folders = _folderMap;
    for (auto *folder : folders) {
        unloadFolder(folder);
        _disabledFolders.remove(folder);
        // The run ends now, so that nothing writes to the journal once it
        // is closed below; what it left uncommitted the next run redoes.
        folder->slotTerminateSync();
    }
    // Closing a journal commits it and syncs its log and file to the disk,
    // which takes long on a busy disk: the folders' journals close side by
    // side, and beside the other files written now, not one after the other
    // on the thread of the windows. Each close holds its own journal's lock;
    // nothing else runs meanwhile. A pool of their own: the shared one may
    // be full of a comparison's listings.
    QThreadPool closing;
    // One thread for each journal, each extra write and the settings writer, so that none waits
    // for a free one: three folders and two writes make six threads.
    closing.setMaxThreadCount(qMax(1, int(folders.size() + writesAlongside.size() + 1)));
    // The functions run on pool threads beside each other and beside the closing journals, so they
    // must not touch widgets or share unguarded state. The calling thread is blocked until they
    // have ended.
    for (const auto &write : writesAlongside)
        QtConcurrent::run(&closing, write);
    // The settings handed to the settings writer are on the disk as well
    // when this returns: the process may end right after.
    QtConcurrent::run(&closing, [] { SettingsWriter::instance()->waitForDone(); });
    for (auto *folder : folders) {
        SyncJournalDb *journal = folder->journalDb();
        // Asked there too: a call waits for the work the journal's own
        // thread still has (a run's last commit), side by side as well.
        QtConcurrent::run(&closing, [journal] {
            if (journal->isOpen())
                journal->close();
        });
    }
    // The folders are deleted right after this, so the pool threads must have let go of their
    // journals by then.
    closing.waitForDone();
    for (auto *folder : folders) {
        // A run still going on must not report to a manager that forgot
        // the folder.
        delete folder;
        ++count;
    }
    ASSERT(_folderMap.isEmpty());

    _lastSyncFolder = nullptr;
    _currentSyncFolder = nullptr;
    _scheduledFolders.clear();
    emit folderListChanged(_folderMap);
    emit scheduleQueueChanged();
    return count;
}

bool FolderMan::ensureJournalGone(const QString &journalDbFile)
{
    // Tries until the file is gone and asks after each failure; a missing file succeeds at once
    // without a question. The message box blocks the caller and needs the GUI thread.
    while (QFile::exists(journalDbFile) && !QFile::remove(journalDbFile)) {
        qCWarning(lcFolderMan) << "Could not remove old db file at" << journalDbFile;
        const int ret = QMessageBox::warning(nullptr, tr("Could not reset folder state"),
            tr("An old sync journal \"%1\" was found, "
               "but could not be removed. Please make sure "
               "that no application is currently using it.")
                .arg(QDir::fromNativeSeparators(QDir::cleanPath(journalDbFile))),
            QMessageBox::Retry | QMessageBox::Abort);
        if (ret == QMessageBox::Abort)
            return false;
    }
    return true;
}

bool FolderMan::ignoreHiddenFiles() const
{
    if (_folderMap.empty())
        return false;
    return _folderMap.first()->ignoreHiddenFiles();
}

void FolderMan::setIgnoreHiddenFiles(bool ignore)
{
    for (auto *folder : qAsConst(_folderMap)) {
        folder->setIgnoreHiddenFiles(ignore);
        folder->saveToSettings();
    }
}

void FolderMan::setDirtyProxy()
{
    for (auto *folder : qAsConst(_folderMap)) {
        if (folder && folder->accountState() && folder->accountState()->account()
            && folder->accountState()->account()->networkAccessManager()) {
            // The next request determines the system proxy anew.
            folder->accountState()->account()->networkAccessManager()->setProxy(
                QNetworkProxy(QNetworkProxy::DefaultProxy));
        }
    }
}

void FolderMan::setDirtyNetworkLimits()
{
    for (auto *folder : qAsConst(_folderMap)) {
        // Idle folders read the limits when their next run starts.
        if (folder && folder->isBusy())
            folder->setDirtyNetworkLimits();
    }
}

void FolderMan::leaveShare(const QString &localFile)
{
    auto *folder = folderForPath(localFile);
    if (!folder)
        return;

    // The item's path on the server: the folder's remote path and the part
    // of the local path below the folder's root. Taking the local path
    // relative to the account root would delete another item whenever the
    // folder is not synchronised at "/".
    QString relative = QDir::cleanPath(localFile);
    const QString root = folder->cleanPath() + QLatin1Char('/');
    // The folder's root itself has no final slash after cleanPath(), does not match the prefix and
    // gives an empty path, as does a path outside the folder. The refusal below keeps the request
    // from deleting the whole remote folder.
    relative = relative.startsWith(root, pathCase()) ? relative.mid(root.length()) : QString();
    if (relative.isEmpty()) {
        qCWarning(lcFolderMan) << "Not leaving a share at the root of a sync folder:" << localFile;
        return;
    }
    // For a folder synchronised at "/Docs", the local item "Shared/x" below its root gives
    // "Docs/Shared/x"; mid(1) drops the leading slash.
    const QString serverPath = folder->remotePathTrailingSlash().mid(1) + relative;

    const auto account = folder->accountState()->account();
    auto *job = new SimpleApiJob(account, account->davPath() + serverPath);
    job->setVerb(SimpleApiJob::Verb::Delete);
    // The folder may be removed while the request is on its way; the guard is then null and
    // nothing is scheduled.
    QPointer<Folder> guard(folder);
    connect(job, &SimpleApiJob::resultReceived, this, [this, guard](int) {
        if (guard)
            scheduleFolder(guard);
    });
    job->start();
}

void FolderMan::slotFolderCanSyncChanged()
{
    auto *folder = qobject_cast<Folder *>(sender());
    ASSERT(folder);
    if (!folder)
        return;
    if (folder->canSync())
        _socketApi->slotRegisterPath(folder->alias());
    else
        _socketApi->slotUnregisterPath(folder->alias());
}

void FolderMan::slotForwardFolderSyncStateChange()
{
    if (auto *folder = qobject_cast<Folder *>(sender())) {
        emit folderSyncStateChange(folder);
    } else {
        ASSERT(false, "folder sync state change from something that is not a folder");
    }
}

// ---------------------------------------------------------------------------
// The scheduler

void FolderMan::scheduleFolder(Folder *folder)
{
    // Appends the folder unless it is queued already or cannot sync. A queued folder keeps its
    // place, but the start timer is still looked at again, because it may have run out while
    // another sync was busy.
    if (!folder) {
        qCCritical(lcFolderMan) << "slotScheduleSync called with null folder";
        return;
    }
    const QString alias = folder->alias();
    qCInfo(lcFolderMan) << "Schedule folder " << alias << " to sync!";

    if (_scheduledFolders.contains(folder)) {
        qCInfo(lcFolderMan) << "Sync for folder " << alias << " already scheduled, do not enqueue!";
    } else {
        if (!folder->canSync()) {
            qCInfo(lcFolderMan) << "Folder is not ready to sync, not scheduled!";
            _socketApi->slotUpdateFolderView(folder);
            return;
        }
        folder->prepareToSync();
        emit folderSyncStateChange(folder);
        _scheduledFolders.append(folder);
        emit scheduleQueueChanged();
    }
    startScheduledSyncSoon();
}

void FolderMan::scheduleFolderNext(Folder *folder)
{
    // The folder must not be null, as its alias is read at once. One that is queued already moves
    // to the front instead of being entered twice: with C passed, a queue of A, B, C becomes C, A,
    // B.
    const QString alias = folder->alias();
    qCInfo(lcFolderMan) << "Schedule folder " << alias << " to sync! Front-of-queue.";

    if (!folder->canSync()) {
        qCInfo(lcFolderMan) << "Folder is not ready to sync, not scheduled!";
        return;
    }

    _scheduledFolders.removeAll(folder);
    folder->prepareToSync();
    emit folderSyncStateChange(folder);
    _scheduledFolders.prepend(folder);
    emit scheduleQueueChanged();
    startScheduledSyncSoon();
}

void FolderMan::scheduleFolderForImmediateSync(Folder *folder)
{
    // Set before scheduling, because scheduleFolder() may work out the delay right away;
    // startScheduledSyncSoon() clears the flag when it uses it.
    _nextSyncShouldStartImmediately = true;
    scheduleFolder(folder);
}

void FolderMan::scheduleAllFolders()
{
    for (auto *folder : qAsConst(_folderMap)) {
        if (folder && folder->canSync())
            scheduleFolder(folder);
    }
}

void FolderMan::startScheduledSyncSoon()
{
    // Each of these early returns is made up for later: an active timer fires by itself,
    // scheduling a folder calls here again, and the end of a run comes back through
    // startNextSync().
    if (_startScheduledSyncTimer.isActive())
        return;
    if (_scheduledFolders.empty())
        return;
    if (isAnySyncRunning())
        return;

    qint64 msDelay = 100;
    qint64 msSinceLastSync = 0;

    // The pause grows with the square root of the last run's duration, so
    // long runs leave the machine some rest without starving the queue.
    if (Folder *lastFolder = _lastSyncFolder) {
        msSinceLastSync = msecSinceLastSync(lastFolder);
        // The duration is in milliseconds: after a run of 4 s the pause is sqrt(4000) / 20 s,
        // about 3.2 s, and after one of 100 s about 15.8 s. For runs longer than 24 minutes the
        // limit of 60 s below takes hold.
        const auto pause = static_cast<qint64>(qSqrt(double(msecLastSyncDuration(lastFolder))) / 20.0 * 1000.0);
        msDelay = qMax(msDelay, pause);
    }

    // Folders later in the queue should not wait for more than a minute;
    // the time that already passed since the last run counts against it.
    msDelay = qMin(msDelay, qint64(60 * 1000));
    // A pause of 3162 ms with 1000 ms already gone leaves 2162 ms; when more time has passed than
    // the pause asks for, 1 ms remains.
    msDelay = qMax(qint64(1), msDelay - msSinceLastSync);

    if (_nextSyncShouldStartImmediately) {
        _nextSyncShouldStartImmediately = false;
        qCInfo(lcFolderMan) << "Next sync is marked to start immediately, so setting the delay to '0'";
        msDelay = 0;
    }

    qCInfo(lcFolderMan) << "Starting the next scheduled sync in" << (msDelay / 1000) << "seconds";
    auto delay = std::chrono::milliseconds(msDelay);
    if (const auto &hook = timingStore().startDelay)
        delay = hook(delay);
    _startScheduledSyncTimer.start(delay);
}

void FolderMan::slotStartScheduledFolderSync()
{
    // A run may have begun since the timer was armed, so this is asked again. The timer is not
    // armed anew here: the end of a run of this manager leads to startNextSync().
    if (isAnySyncRunning()) {
        for (auto *folder : qAsConst(_folderMap)) {
            if (folder->isBusy())
                qCInfo(lcFolderMan) << "Currently folder " << folder->remoteUrl().toString() << " is running, wait for finish!";
        }
        return;
    }

    // Whenever no folder takes its turn, it passes to a waiting upload.
    if (!_syncEnabled) {
        qCInfo(lcFolderMan) << "FolderMan: Syncing is disabled, no scheduling.";
        _foldersGoNext = false;
        startWaitingSyncOutsideFolders();
        return;
    }

    qCDebug(lcFolderMan) << "folderQueue size: " << _scheduledFolders.count();
    if (_scheduledFolders.isEmpty()) {
        // With no folder to use it, the turn is given up. A flag left set would let a folder
        // queued later pass before an engine that has been waiting longer.
        _foldersGoNext = false;
        startWaitingSyncOutsideFolders();
        return;
    }

    // Folders that can no longer sync leave the queue on the way; those of
    // an account whose encryption keys are still being read stay in it.
    Folder *folder = nullptr;
    QList<Folder *> waiting;
    while (!_scheduledFolders.isEmpty()) {
        auto *candidate = _scheduledFolders.takeFirst();
        if (!candidate->canSync())
            continue;
        if (candidate->accountState()->account()->e2e()->isInitializing()) {
            qCInfo(lcFolderMan) << "Folder" << candidate->alias() << "waits for the encryption keys of its account";
            waiting.append(candidate);
            continue;
        }
        folder = candidate;
        break;
    }
    // The waiting folders return to the front in their old order: with A waiting for its keys, a
    // queue of A, B, C starts B and leaves A, C.
    _scheduledFolders = waiting + _scheduledFolders;

    emit scheduleQueueChanged();

    if (folder) {
        // A folder whose directory appeared since it was added gets its
        // watcher now.
        folder->registerFolderWatcher();
        registerFolderWithSocketApi(folder);
        // Set before startSync(), so that isAnySyncRunning() already holds back other starts, and
        // a refusal signalled from within that call finds the folder marked as the current one.
        _currentSyncFolder = folder;
        _foldersGoNext = false;
        folder->startSync(QStringList());
    } else {
        _foldersGoNext = false;
        startWaitingSyncOutsideFolders();
    }
}

void FolderMan::slotFolderSyncStarted()
{
    auto *folder = qobject_cast<Folder *>(sender());
    ASSERT(folder);
    if (!folder)
        return;

    qCInfo(lcFolderMan, ">========== Sync started for folder [%s] of account [%s] with remote [%s]",
        qPrintable(folder->shortGuiLocalPath()), qPrintable(folder->accountState()->account()->displayName()),
        qPrintable(folder->remoteUrl().toString()));
}

void FolderMan::slotFolderSyncFinished(const SyncResult &)
{
    auto *folder = qobject_cast<Folder *>(sender());
    ASSERT(folder);
    if (!folder)
        return;

    qCInfo(lcFolderMan, "<========== Sync finished for folder [%s] of account [%s] with remote [%s]",
        qPrintable(folder->shortGuiLocalPath()), qPrintable(folder->accountState()->account()->displayName()),
        qPrintable(folder->remoteUrl().toString()));

    // Only the folder that the scheduler started clears the marker; the end of another folder's
    // run must not free it. Both members are set before startNextSync(), which asks whether a run
    // is under way and works out the pause from the last folder.
    if (folder == _currentSyncFolder) {
        _lastSyncFolder = _currentSyncFolder;
        _currentSyncFolder = nullptr;
    }
    startNextSync();

    // The run's items, jobs and replies are freed by now or on the next
    // turns of the event loop; what the heap keeps of them goes back to the
    // system once no other run has started.
    QTimer::singleShot(1000, this, [this] {
        if (!isAnySyncRunning()) {
            Utility::releaseFreedMemory();
            qCInfo(lcFolderMan) << "Gave the memory freed since the run back to the system";
        }
    });
}

void FolderMan::slotFolderSyncStartRefused()
{
    auto *folder = qobject_cast<Folder *>(sender());
    ASSERT(folder);
    if (!folder)
        return;

    // Its engine found another one running: the folder is not the running
    // one, and goes first once the other run has ended.
    if (folder == _currentSyncFolder)
        _currentSyncFolder = nullptr;
    // The marker must be cleared before this call: startScheduledSyncSoon(), reached from here,
    // takes a set _currentSyncFolder for a running sync and would not arm the timer.
    scheduleFolderNext(folder);
}

// Reserves a place for an engine that is not ready yet; startSyncOutsideFolders() marks it ready
// later. True means that the engine has a place, from this call or an earlier one; false means
// that the line is full. An engine found in the line is not connected a second time, which would
// call startNextSync() twice for one end.
bool FolderMan::queueSyncOutsideFolders(SyncEngine *engine)
{
    // Entries whose engine is gone are dropped first, so that they do not count towards the limit
    // below.
    _syncsOutsideFoldersWaiting.erase(std::remove_if(_syncsOutsideFoldersWaiting.begin(), _syncsOutsideFoldersWaiting.end(),
                                          [](const SyncOutsideFolders &waiting) { return !waiting.engine; }),
        _syncsOutsideFoldersWaiting.end());
    for (const auto &waiting : qAsConst(_syncsOutsideFoldersWaiting)) {
        if (waiting.engine == engine)
            return true;
    }
    if (_syncsOutsideFoldersWaiting.size() >= maxSyncsOutsideFoldersWaiting) {
        qCInfo(lcFolderMan) << "Already" << _syncsOutsideFoldersWaiting.size() << "runs outside the folders wait, refusing another";
        return false;
    }
    // Queued: the engine's own receivers of its end come first, even when
    // they delete it; an engine deleted while running ends its run too.
    connect(engine, &SyncEngine::finished, this, &FolderMan::startNextSync, Qt::QueuedConnection);
    connect(engine, &QObject::destroyed, this, &FolderMan::startNextSync, Qt::QueuedConnection);
    _syncsOutsideFoldersWaiting.append({ engine, false });
    return true;
}

// Marks the engine ready and leaves the decision whether it starts now to startNextSync(). Engines
// need not become ready in order: with X not ready ahead of Y ready, Y starts and X keeps its
// place.
void FolderMan::startSyncOutsideFolders(SyncEngine *engine)
{
    // Its place was taken before it got ready; a ready engine keeps it even
    // when the line filled up meanwhile.
    auto it = std::find_if(_syncsOutsideFoldersWaiting.begin(), _syncsOutsideFoldersWaiting.end(),
        [engine](const SyncOutsideFolders &waiting) { return waiting.engine == engine; });
    if (it == _syncsOutsideFoldersWaiting.end()) {
        connect(engine, &SyncEngine::finished, this, &FolderMan::startNextSync, Qt::QueuedConnection);
        connect(engine, &QObject::destroyed, this, &FolderMan::startNextSync, Qt::QueuedConnection);
        it = _syncsOutsideFoldersWaiting.insert(_syncsOutsideFoldersWaiting.end(), { engine, false });
    }
    it->ready = true;
    startNextSync();
}

// Chooses between the two lines. The start of an engine outside the folders sets _foldersGoNext,
// so the next turn belongs to the folders if one is queued and syncing is enabled; in other cases
// a ready engine goes first. Folders start through the timer and its pause, the other engines at
// once.
void FolderMan::startNextSync()
{
    // Only runs of this manager hold the next one back: another engine of
    // the process would never tell when it ends, so a waiting engine starts
    // and is refused rather than waiting for ever.
    if (isOwnSyncRunning())
        return;
    const bool folderWaits = _syncEnabled && !_scheduledFolders.isEmpty();
    if (!(_foldersGoNext && folderWaits) && startWaitingSyncOutsideFolders())
        return;
    startScheduledSyncSoon();
}

bool FolderMan::startWaitingSyncOutsideFolders()
{
    for (auto it = _syncsOutsideFoldersWaiting.begin(); it != _syncsOutsideFoldersWaiting.end();) {
        if (!it->engine) {
            it = _syncsOutsideFoldersWaiting.erase(it);
            continue;
        }
        if (!it->ready) {
            ++it;
            continue;
        }
        const QPointer<SyncEngine> engine = it->engine;
        // The entry leaves the line before startSync(): whatever that call triggers must not find
        // the engine waiting again, nor change the list while the iterator is still in use.
        _syncsOutsideFoldersWaiting.erase(it);
        _syncOutsideFoldersRunning = engine;
        _foldersGoNext = true;
        engine->startSync();
        return true;
    }
    return false;
}

// Leaves out the process-wide SyncEngine::s_anySyncRunning that isAnySyncRunning() includes. A set
// _currentSyncFolder counts even before that folder's engine has started.
bool FolderMan::isOwnSyncRunning() const
{
    if (_currentSyncFolder || (_syncOutsideFoldersRunning && _syncOutsideFoldersRunning->isSyncRunning()))
        return true;
    for (auto *folder : _folderMap) {
        if (folder->isBusy())
            return true;
    }
    return false;
}

bool FolderMan::isAnySyncRunning() const
{
    if (_currentSyncFolder || SyncEngine::s_anySyncRunning)
        return true;
    for (auto *folder : _folderMap) {
        if (folder->isBusy())
            return true;
    }
    return false;
}

void FolderMan::slotScheduleFolderByTime()
{
    // Runs on each tick of _timeScheduler. The reasons to sync are tested in turn, and the first
    // that applies ends the checks for this folder, so a folder is scheduled at most once per
    // tick.
    for (auto *folder : qAsConst(_folderMap)) {
        // A folder whose ETag check is under way is scheduled by its answer.
        if (!folder->canSync() || folder->etagJob())
            continue;

        const qint64 msecsSinceSync = msecSinceLastSync(folder);

        const bool forceSyncIntervalExpired = msecsSinceSync > forceSyncInterval().count();
        if (forceSyncIntervalExpired) {
            qCInfo(lcFolderMan) << "Scheduling folder" << folder->alias() << "because it has been" << msecsSinceSync << "ms "
                                << "since the last sync";
            scheduleFolder(folder);
            continue;
        }

        // An item held back by an earlier failure is tried again at the
        // time its row names; without ETag polling no other run may come
        // for hours. A run started before that time skipped it: the time
        // stays due until a run starts after it.
        const qint64 retryTime = folder->nextRetryTime();
        // retryTime is in seconds since the epoch, the clock in milliseconds: a retry time of 1000
        // is due at 1000000 ms. A value of 0 means that no time is set.
        if (retryTime > 0 && msecsSinceEpoch() >= retryTime * 1000) {
            if (!folder->isBusy() && !_scheduledFolders.contains(folder)) {
                qCInfo(lcFolderMan) << "Scheduling folder" << folder->alias() << "for the items to retry at"
                                    << QDateTime::fromSecsSinceEpoch(retryTime).toString(Qt::ISODate);
                scheduleFolder(folder);
            }
            continue;
        }

        // Failed runs are retried twice, after 10 s and then 60 s; a delayed
        // follow-up the engine asked for comes after 60 s.
        const int failures = folder->consecutiveFailingSyncs();
        const auto anotherSyncNeeded = folder->syncEngine().isAnotherSyncNeeded();
        const bool syncAgain = (failures > 0 && failures < 3) || anotherSyncNeeded == SyncEngine::FollowUpLater;
        const qint64 syncAgainDelay = failures < 2 ? 10 * 1000 : 60 * 1000;
        if (syncAgain && msecsSinceSync > syncAgainDelay) {
            qCInfo(lcFolderMan) << "Scheduling folder" << folder->alias() << ", the last" << failures << "syncs failed"
                                << ", anotherSyncNeeded" << anotherSyncNeeded << ", last status:" << folder->syncResult().statusString()
                                << ", time since last sync:" << msecsSinceSync;
            scheduleFolder(folder);
            continue;
        }

        // Follow-ups beyond those the folder starts at once come after a
        // delay that grows with the count: a file saved again and again
        // during every run still reaches the server soon after its last
        // save (nothing else would start a run for it), and a run that
        // always asks again does not become a tight loop.
        const int followUps = folder->consecutiveFollowUpSyncs();
        if (anotherSyncNeeded == SyncEngine::FollowUpNow && followUps > Folder::followUpsAtOnce
            && !_scheduledFolders.contains(folder)) {
            // One follow-up beyond followUpsAtOnce waits 10 s, two wait 20 s, and three or more
            // wait 30 s.
            const qint64 followUpDelay = qMin<qint64>(10 * 1000 * (followUps - Folder::followUpsAtOnce), 30 * 1000);
            if (msecsSinceSync > followUpDelay) {
                qCInfo(lcFolderMan) << "Scheduling folder" << folder->alias() << ", the last" << followUps
                                    << "syncs asked for another, time since last sync:" << msecsSinceSync;
                scheduleFolder(folder);
                continue;
            }
        }
    }
}

std::chrono::milliseconds FolderMan::forceSyncInterval()
{
    // Asked for each folder on each tick, so the value is cached, but only while the settings are
    // watched: without a watch nothing would reset the cache, so the configuration is asked each
    // time.
    if (!_settingsWatched)
        return ConfigFile().forceSyncInterval();
    if (!_forceSyncInterval)
        _forceSyncInterval = ConfigFile().forceSyncInterval();
    return *_forceSyncInterval;
}

void FolderMan::watchSettingsFile()
{
    // Saving the settings replaces the file, which ends a watch on the file
    // itself; the folder's watch sees the new file arrive, and the file is
    // watched again for changes written in place.
    const QString file = ConfigFile().configFile();
    const QString folder = QFileInfo(file).absolutePath();
    // Called after each change, so paths that are still watched are left out. A file that is
    // missing for a moment while it is replaced is added by a later call, which the watch on its
    // folder brings about.
    if (!_settingsWatcher.directories().contains(folder) && QFileInfo::exists(folder))
        _settingsWatcher.addPath(folder);
    if (!_settingsWatcher.files().contains(file) && QFileInfo::exists(file))
        _settingsWatcher.addPath(file);
    _settingsWatched = !_settingsWatcher.directories().isEmpty();
}

void FolderMan::forceSyncForFolder(Folder *folder)
{
    if (!folder)
        return;
    // Nothing can run until the folder is back: the user hears why.
    if (folder->isLocalRootLost()) {
        folder->explainWhyNotSyncing();
        return;
    }
    // Whatever runs now makes way and runs again later.
    for (auto *other : qAsConst(_folderMap)) {
        if (other->isBusy()) {
            // The requested folder is included: a run of its own is stopped as well and begins
            // anew.
            other->slotTerminateSync();
            scheduleFolder(other);
        }
    }

    // The user asked: files that failed before get another chance.
    folder->slotWipeErrorBlacklist();
    folder->setSyncPaused(false);

    // Comes last: unpausing may have put the folder at the end of the queue, and this moves it to
    // the front, ahead of the folders stopped above.
    scheduleFolderNext(folder);
}

void FolderMan::setSyncEnabled(bool enabled)
{
    // This only arms the timer. Its slot runs later from the event loop and by then sees the new
    // value of _syncEnabled, which is set below.
    if (!_syncEnabled && enabled && !_scheduledFolders.isEmpty()) {
        startScheduledSyncSoon();
    }
    // Disabling does not stop a run under way; it keeps slotStartScheduledFolderSync() from
    // starting the next one.
    _syncEnabled = enabled;
    // Every folder's state may look different now.
    emit folderSyncStateChange(nullptr);
}

void FolderMan::slotFolderSyncPaused(Folder *folder, bool paused)
{
    if (!folder) {
        qCCritical(lcFolderMan) << "slotFolderSyncPaused called with empty folder";
        return;
    }

    if (paused) {
        // This set keeps a paused folder out of the ETag polling. A place it still has in the
        // queue is dealt with by slotStartScheduledFolderSync(), which drops folders that cannot
        // sync.
        _disabledFolders.insert(folder);
    } else {
        _disabledFolders.remove(folder);
        scheduleFolder(folder);
    }
}

// ---------------------------------------------------------------------------
// Account and application events

void FolderMan::slotAccountStateChanged()
{
    auto *accountState = qobject_cast<AccountState *>(sender());
    if (!accountState)
        return;
    const QString accountName = accountState->account()->displayName();

    if (accountState->isConnected()) {
        qCInfo(lcFolderMan) << "Account" << accountName << "connected, scheduling its folders";
        for (auto *folder : qAsConst(_folderMap)) {
            if (folder && folder->canSync() && folder->accountState() == accountState)
                scheduleFolder(folder);
        }
    } else {
        qCInfo(lcFolderMan) << "Account" << accountName << "disconnected or paused, "
                                                         "terminating or descheduling sync folders";
        for (auto *folder : qAsConst(_folderMap)) {
            if (folder && folder->isBusy() && folder->accountState() == accountState)
                folder->slotTerminateSync();
        }
        // Entries are removed during the walk, which the mutable iterator allows; removing them
        // inside a range-based for would invalidate its iterators.
        QMutableListIterator<Folder *> it(_scheduledFolders);
        while (it.hasNext()) {
            if (it.next()->accountState() == accountState)
                it.remove();
        }
        emit scheduleQueueChanged();
    }
}

void FolderMan::slotAccountRemoved(AccountState *accountState)
{
    // A remote wipe removes the account before it wipes the folders; they
    // stay for the wipe, which deletes their files as well.
    if (accountState && accountState->account() && accountState->account()->isRemoteWipeRequested_HACK())
        return;

    // Collected first, because removeFolder() takes entries out of _folderMap and would change the
    // map under the loop.
    QList<Folder *> foldersToRemove;
    for (auto *folder : qAsConst(_folderMap)) {
        if (folder->accountState() == accountState)
            foldersToRemove.append(folder);
    }
    for (auto *folder : qAsConst(foldersToRemove))
        removeFolder(folder);
}

// Drops the account's folders without the exception that slotAccountRemoved() makes for a remote
// wipe. The list is announced once more at the end, also when the account had no folders.
void FolderMan::slotRemoveFoldersForAccount(AccountState *accountState)
{
    QList<Folder *> foldersToRemove;
    const auto folders = _folderMap;
    for (auto *folder : folders) {
        if (folder->accountState() == accountState)
            foldersToRemove.append(folder);
    }
    for (auto *folder : qAsConst(foldersToRemove))
        removeFolder(folder);
    emit folderListChanged(_folderMap);
}

void FolderMan::slotServerVersionChanged(Account *account)
{
    if (!account || !account->serverVersionUnsupported())
        return;

    qCWarning(lcFolderMan) << "The server version is unsupported:" << account->serverVersion()
                           << "pausing all folders on the account";

    for (auto *folder : qAsConst(_folderMap)) {
        if (folder->accountState()->account().data() == account)
            folder->setSyncPaused(true);
    }
}

// Deletes the local files of the account's folders, then the folders themselves, and reports
// through wipeDone(). A failure does not end the loop: success turns false and stays so, while the
// remaining folders are still wiped.
void FolderMan::slotWipeFolderForAccount(AccountState *accountState)
{
    QList<Folder *> foldersToRemove;
    for (auto *folder : qAsConst(_folderMap)) {
        if (folder->accountState() == accountState)
            foldersToRemove.append(folder);
    }

    // Success only when every folder's directory went; an account without
    // folders reports no success.
    bool success = !foldersToRemove.isEmpty();
    for (auto *folder : qAsConst(foldersToRemove)) {
        qCInfo(lcFolderMan) << "Removing " << folder->alias();

        const bool isCurrentRun = folder == _currentSyncFolder;
        if (isCurrentRun)
            folder->slotTerminateSync();

        if (dequeue(folder))
            emit scheduleQueueChanged();

        folder->wipeForRemoval();

        const QString path = folder->path();
        // With "/home/u/Cloud" of this account and "/home/u/Cloud/Work" of another, deleting the
        // outer tree would take the other account's files along. The tree is kept, and the wipe
        // does not count as a success.
        if (const Folder *other = folderOfAnotherAccountOverlapping(path, accountState)) {
            // The tree holds, or lies in, the files of another account.
            qCWarning(lcFolderMan) << "wipe: keeping" << path << "which shares files with the folder" << other->path()
                                   << "of another account";
            success = false;
        } else if (QFileInfo(path).isDir()) {
            // Symbolic links inside are removed, never followed.
            QStringList errors;
            if (FileSystem::removeRecursively(path, nullptr, &errors)) {
                qCInfo(lcFolderMan) << "wipe: Removed  file " << path;
            } else {
                qCWarning(lcFolderMan) << "Failed to remove existing folder " << path << errors;
                success = false;
            }
        } else {
            // success is left as it is: a directory that is already missing has nothing to wipe.
            qCWarning(lcFolderMan) << "folder does not exist, can not remove.";
        }

        folder->setSyncPaused(true);
        folder->removeFromSettings();
        unloadFolder(folder);
        _disabledFolders.remove(folder);
        deleteFolderWhenDone(folder, isCurrentRun);
        _navigationPaneHelper->scheduleUpdateCloudStorageRegistry();
    }

    emit folderListChanged(_folderMap);
    // Comes last, when the account's folders have left the map; connectRemoteWipe() has tied this
    // signal to the handler that is told the result.
    emit wipeDone(accountState, success);
}

const Folder *FolderMan::folderOfAnotherAccountOverlapping(const QString &path, const AccountState *accountState) const
{
    return FolderPaths::folderOfAnotherAccountOverlapping(_folderMap, path, accountState);
}

void FolderMan::removeE2eFiles(const AccountPtr &account) const
{
    ASSERT(account);
    for (auto *folder : _folderMap) {
        if (folder->accountState()->account()->id() == account->id())
            folder->removeLocalE2eFiles();
    }
}

void FolderMan::slotScheduleAppRestart()
{
    // Only a note: slotRunOneEtagJob() acts on it once it finds no ETag check to start and no sync
    // running.
    _appRestartRequired = true;
    qCInfo(lcFolderMan) << "Application restart requested!";
}

void FolderMan::restartApplication()
{
    qCInfo(lcFolderMan) << "On this platform we do not restart.";
}

// ---------------------------------------------------------------------------
// The tray's overall status

void FolderMan::trayOverallStatus(const QList<Folder *> &folders, SyncResult::Status *status, bool *unresolvedConflicts)
{
    OverallStatus::trayOverallStatus(folders, status, unresolvedConflicts);
}

void FolderMan::overallStatus(const QVector<std::pair<bool, SyncResult>> &folders, int count, SyncResult::Status *status,
    bool *unresolvedConflicts)
{
    OverallStatus::overallStatus(folders, count, status, unresolvedConflicts);
}

QString FolderMan::trayTooltipStatusString(SyncResult::Status syncStatus, bool hasUnresolvedConflicts, bool paused)
{
    return OverallStatus::trayTooltipStatusString(syncStatus, hasUnresolvedConflicts, paused);
}

// ---------------------------------------------------------------------------
// Local paths for new sync folders

QString FolderMan::checkPathValidityRecursive(const QString &path)
{
    return FolderPaths::checkPathValidityRecursive(path);
}

QString FolderMan::canonicalPath(const QString &path)
{
    return FolderPaths::canonicalPath(path);
}

std::pair<FolderMan::PathValidityResult, QString> FolderMan::checkPathValidityForNewFolder(
    const QString &path, const QUrl &serverUrl) const
{
    // The check needs the present folders, so the map is handed on. Its answer may change as soon
    // as a folder is added or removed.
    return FolderPaths::checkPathValidityForNewFolder(_folderMap, path, serverUrl);
}

QString FolderMan::findGoodPathForNewSyncFolder(const QString &basePath, const QUrl &serverUrl, ExistingPathPolicy policy)
{
    return FolderPaths::findGoodPathForNewSyncFolder(_folderMap, basePath, serverUrl, policy);
}

QString FolderMan::getBackupName(QString fullPathName)
{
    return FolderPaths::getBackupName(fullPathName);
}

bool FolderMan::startFromScratch(const QString &localFolder)
{
    return FolderPaths::startFromScratch(_folderMap, localFolder);
}

// ---------------------------------------------------------------------------
// Remote change: ETag polling and push notifications

void FolderMan::setEtagPollInterval(std::chrono::milliseconds interval)
{
    // start() on a running QTimer restarts it, so the next poll comes a full new interval from
    // now.
    _etagPollTimer.start(interval);
}

// All three must hold: the server offers notices about files, a connection object exists and it is
// ready. Until then the account's folders are left to the poll timer.
bool FolderMan::pushNotificationsFilesReady(Account *account) const
{
    const auto types = account->capabilities().availablePushNotifications();
    const auto *push = account->pushNotifications();
    return types.testFlag(PushNotificationType::Files) && push && push->isReady();
}

void FolderMan::slotEtagPollTimerTimeout()
{
    qCInfo(lcFolderMan) << "Etag poll timer timeout";
    qCInfo(lcFolderMan) << "Folders to sync:" << _folderMap.size();

    QList<Folder *> foldersToRun;
    // Folders with working push notifications are left out, as slotProcessFilesPushNotification()
    // is told of their changes.
    for (auto *folder : qAsConst(_folderMap)) {
        const auto account = folder->accountState()->account();
        if (!pushNotificationsFilesReady(account.data()))
            foldersToRun.append(folder);
    }
    qCInfo(lcFolderMan) << "Number of folders that don't use push notifications:" << foldersToRun.size();

    for (auto *folder : qAsConst(foldersToRun))
        runEtagJobIfPossible(folder);
}

// Passes over folders for which a check is of no use now: a queued one will sync anyway, and a
// disabled one is paused. Only a folder that passes all the tests is asked to run its ETag job.
void FolderMan::runEtagJobIfPossible(Folder *folder)
{
    const auto pollInterval = ConfigFile().remotePollInterval();
    qCInfo(lcFolderMan) << "Run etag job on folder" << folder;
    if (!folder)
        return;

    if (folder->isBusy()) {
        qCInfo(lcFolderMan) << "Can not run etag job: Sync is running";
        return;
    }
    if (_scheduledFolders.contains(folder)) {
        qCInfo(lcFolderMan) << "Can not run etag job: Folder is already scheduled";
        return;
    }
    if (_disabledFolders.contains(folder)) {
        qCInfo(lcFolderMan) << "Can not run etag job: Folder is disabled";
        return;
    }
    if (folder->etagJob() || folder->isBusy() || !folder->canSync()) {
        qCInfo(lcFolderMan) << "Can not run etag job: Folder is busy";
        return;
    }
    const auto account = folder->accountState()->account();
    // Applies to accounts without push notifications: a run that ended less than one poll interval
    // ago is recent enough. With an interval of 30 s, a folder synced 12 s ago is left for a later
    // tick.
    if (!pushNotificationsFilesReady(account.data()) && msecSinceLastSync(folder) < pollInterval.count()) {
        qCInfo(lcFolderMan) << "Can not run etag job: Polltime not reached";
        return;
    }

    // The slot is looked up by its name at run time: after a rename this still compiles, but the
    // call fails with no more than a warning. Being queued, it runs only after control has
    // returned to the event loop.
    QMetaObject::invokeMethod(folder, "slotRunEtagJob", Qt::QueuedConnection);
}

void FolderMan::slotScheduleETagJob(const QString &alias, RequestEtagJob *job)
{
    Q_UNUSED(alias)
    connect(job, &QObject::destroyed, this, &FolderMan::slotEtagJobDestroyed);
    // The job is not started here: slotRunOneEtagJob() lets one check run at a time and finds the
    // jobs through the folders. Queued, so that the search begins after the caller has finished.
    QMetaObject::invokeMethod(this, &FolderMan::slotRunOneEtagJob, Qt::QueuedConnection);
}

// Called while the job is being destroyed, when only its QObject part is left: the pointer must
// not be used as a RequestEtagJob. The queued call looks for the next job once the destruction is
// over.
void FolderMan::slotEtagJobDestroyed(QObject *job)
{
    Q_UNUSED(job)
    QMetaObject::invokeMethod(this, &FolderMan::slotRunOneEtagJob, Qt::QueuedConnection);
}

// Starts the first job found among the folders and returns while one is current, so the checks
// pass one after the other. The destruction of a job brings the next call.
void FolderMan::slotRunOneEtagJob()
{
    if (_currentEtagJob)
        return;
    for (auto *folder : qAsConst(_folderMap)) {
        if (auto *job = folder->etagJob()) {
            _currentEtagJob = job;
            qCDebug(lcFolderMan) << "Scheduling" << folder->remoteUrl().toString() << "to check remote ETag";
            job->start();
            return;
        }
    }
    if (!isAnySyncRunning() && _appRestartRequired)
        restartApplication();
}

// Tries each account at once and again when pushNotificationsReady arrives, since the connection
// may be up already or come later. Several folders of one account, and each new folder list,
// repeat both steps; Qt::UniqueConnection keeps that to one connection each.
void FolderMan::slotSetupPushNotifications(const Folder::Map &map)
{
    for (auto *folder : map) {
        const auto account = folder->accountState()->account();
        slotConnectToPushNotifications(account.data());
        connect(account.data(), &Account::pushNotificationsReady, this, &FolderMan::slotConnectToPushNotifications,
            Qt::UniqueConnection);
    }
}

void FolderMan::slotConnectToPushNotifications(Account *account)
{
    if (!pushNotificationsFilesReady(account))
        return;
    qCInfo(lcFolderMan) << "Push notifications ready";
    connect(account->pushNotifications(), &PushNotifications::filesChanged, this,
        &FolderMan::slotProcessFilesPushNotification, Qt::UniqueConnection);
}

void FolderMan::slotProcessFilesPushNotification(Account *account)
{
    qCInfo(lcFolderMan) << "Got files push notification for account" << account;
    for (auto *folder : qAsConst(_folderMap)) {
        if (folder->accountState()->account().data() != account)
            continue;
        // The notice names no paths: the folder runs when its ETag says
        // something below it changed.
        qCInfo(lcFolderMan) << "Check folder" << folder << "for a remote change";
        folder->slotRemoteChangeAnnounced();
    }
}

// ---------------------------------------------------------------------------
// Files held by other programs

void FolderMan::slotSyncOnceFileUnlocks(const QString &path)
{
    // The path comes back through slotWatchedFileUnlocked(). Which folder it belongs to is worked
    // out only then, as the folders may have changed in the meantime.
    _lockWatcher->addFile(path);
}

void FolderMan::slotWatchedFileUnlocked(const QString &path)
{
    // When the folder was removed while the file was locked, none is found for the path and the
    // notice is dropped.
    if (auto *folder = folderForPath(path))
        folder->slotWatchedPathChanged(path, Folder::ChangeReason::UnLock);
}

} // namespace VYC
