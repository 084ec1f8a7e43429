#include "folder.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSslSocket>

#include <utility>

#include "account.h"
#include "accountmanager.h"
#include "configfile.h"
#include "creds/abstractcredentials.h"
#include "filesystem.h"
#include "filesystembase.h"
#include "folderman.h"
#include "folderwatcher.h"
#include "localdiscoverytracker.h"
#include "logger.h"
#include "networkjobs.h"
#include "quarn_exclude.h"
#include "settingswriter.h"
#include "socketapi.h"
#include "syncengine.h"
#include "syncfilestatustracker.h"
#include "syncrunfilelog.h"
#include "theme.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcFolder, "skarvelin.gui.folder", QtInfoMsg)

namespace {

const QString foldersGroup = QStringLiteral("Folders");
const QString multifoldersGroup = QStringLiteral("Multifolders");
const QString foldersWithPlaceholdersGroup = QStringLiteral("FoldersWithPlaceholders");

// Bandwidth setting: >0 a limit in KB/s, 0 none, <0 automatic.
int networkLimit(int use, int kbytes)
{
    if (use > 0)
        return kbytes * 1000;
    if (use == 0)
        return 0;
    return -75;
}

// The file at path is not the one the journal recorded there: another
// file took its place since the last run.
bool otherFileInPlace(const QString &path, const SyncJournalFileRecord &record)
{
    if (!record.isFile() || record._inode == 0)
        return false;
    quint64 inode = 0;
    return FileSystem::getInode(path, &inode) && inode != 0 && inode != record._inode;
}

} // namespace

// ---------------------------------------------------------------------------
// Folder

namespace {
std::chrono::milliseconds s_localRootCheckInterval{ 2000 };
// A few seconds: a folder moved to another disk is removed piece by piece,
// folder after folder, its root last; a user's own removal is over by then.
std::chrono::milliseconds s_removalQuietInterval{ 3000 };
// Every folder alive, for the one check of their identities (GUI thread).
QList<Folder *> s_liveFolders;
}

std::chrono::milliseconds Folder::fullLocalDiscoveryInterval()
{
    static const std::chrono::milliseconds interval = [] {
        auto result = ConfigFile().fullLocalDiscoveryInterval();
        const QByteArray env = qgetenv("FERNWOLD_FULL_LOCAL_DISCOVERY_INTERVAL");
        if (!env.isEmpty()) {
            bool ok = false;
            const qint64 value = env.toLongLong(&ok, 10);
            if (ok)
                result = std::chrono::milliseconds(value);
            else
                qCWarning(lcFolder) << "FERNWOLD_FULL_LOCAL_DISCOVERY_INTERVAL is not a number of milliseconds:" << env;
        }
        return result;
    }();
    return interval;
}

Folder::Folder(const FolderDefinition &definition, AccountState *accountState, std::unique_ptr<Vfs> vfs, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
    , _definition(definition)
    , _identity(_definition.localPath, _definition.absoluteJournalPath())
    , _journal(_identity.journal())
    , _fileLog(new SyncRunFileLog)
    , _vfs(vfs.release())
{
    _timeSinceLastSyncStart.start();
    _timeSinceLastSyncDone.start();

    _syncResult.setStatus(_definition.paused ? SyncResult::Paused : SyncResult::NotYetStarted);
    // A careful comparison that a quit or a crash cut short goes on.
    _freshComparisonPending = _definition.compareAfresh;
    _freshComparisonUnfinished = _definition.compareAfresh;

    checkLocalPath();

    _syncResult.setFolder(_definition.alias);

    _engine.reset(new SyncEngine(_accountState->account(), path(), initializeSyncOptions(), _definition.targetPath, &_journal));
    _engine->setIgnoreHiddenFiles(_definition.ignoreHiddenFiles);
    ConfigFile::setupDefaultExcludeFilePaths(_engine->excludedFiles());
    if (!_engine->excludedFiles().reloadExcludeFiles())
        qCWarning(lcFolder) << "Could not read system exclude file";

    connect(_accountState.data(), &AccountState::isConnectedChanged, this, &Folder::canSyncChanged);
    connect(_engine.data(), &SyncEngine::rootEtag, this, &Folder::etagRetrievedFromSyncEngine);
    connect(_engine.data(), &SyncEngine::started, this, &Folder::slotSyncStarted, Qt::QueuedConnection);
    connect(_engine.data(), &SyncEngine::finished, this, &Folder::slotSyncFinished, Qt::QueuedConnection);
    connect(_engine.data(), &SyncEngine::startRefused, this, &Folder::slotSyncStartRefused);
    connect(_engine.data(), &SyncEngine::aboutToRemoveAllFiles, this, &Folder::slotAboutToRemoveAllFiles);
    connect(_engine.data(), &SyncEngine::aboutToSendLocalRemovals, this, &Folder::slotLocalRemovalsFound);
    connect(_engine.data(), &SyncEngine::transmissionProgress, this, &Folder::slotTransmissionProgress);
    connect(_engine.data(), &SyncEngine::itemCompleted, this, &Folder::slotItemCompleted);
    connect(_engine.data(), &SyncEngine::newBigFolder, this, &Folder::slotNewBigFolderDiscovered);
    connect(_engine.data(), &SyncEngine::aboutToPropagate, this, &Folder::slotLogPropagationStart);
    connect(_engine.data(), &SyncEngine::syncError, this, &Folder::slotSyncError);
    // As with a transfer's maintenance answer: the account would show it
    // only at its next check, a minute away.
    connect(_engine.data(), &SyncEngine::serverInMaintenance, this, [this] {
        if (!_beingRemoved)
            _accountState->checkConnectionAtOnce();
    });
    // Queued: the run has ended by then, and its end shows the message.
    connect(_engine.data(), &SyncEngine::localRootChanged, this, &Folder::setLocalRootLost, Qt::QueuedConnection);
    connect(_engine.data(), &SyncEngine::addErrorToGui, this, &Folder::slotAddErrorToGui);
    if (auto *folderMan = FolderMan::instance())
        connect(_engine.data(), &SyncEngine::seenLockedFile, folderMan, &FolderMan::slotSyncOnceFileUnlocks);

    _scheduleSelfTimer.setSingleShot(true);
    _scheduleSelfTimer.setInterval(SyncEngine::minimumFileAgeForUpload);
    connect(&_scheduleSelfTimer, &QTimer::timeout, this, &Folder::slotScheduleThisFolder);
    _touchedRecheckTimer.setSingleShot(true);
    // A little after the touched time of a write reported at once has ended.
    _touchedRecheckTimer.setInterval(SyncEngine::touchedFileAgeLimit + std::chrono::milliseconds(100));
    connect(&_touchedRecheckTimer, &QTimer::timeout, this, &Folder::slotRecheckTouchedChanges);
    _youngFilesTimer.setSingleShot(true);
    connect(&_youngFilesTimer, &QTimer::timeout, this, &Folder::slotCheckYoungFiles);
    _heldRemovalsTimer.setInterval(100);
    connect(&_heldRemovalsTimer, &QTimer::timeout, this, &Folder::slotCheckHeldRemovals);

    s_liveFolders.append(this);
    // The journal may notice on another thread of the run.
    connect(&_journal, &SyncJournalDb::lost, this, &Folder::setLocalRootLost, Qt::QueuedConnection);
    connect(&_identity, &FolderIdentity::placeChanged, this, &Folder::moveToCanonicalPath);
    connect(&_journal, &SyncJournalDb::selectiveSyncListChanged, this, &Folder::keepSelectiveSyncList);

    connect(ProgressDispatcher::instance(), &ProgressDispatcher::folderConflicts, this, &Folder::slotFolderConflicts);

    // After the folder's own connections, so the folder's slots run first.
    _localDiscoveryTracker.reset(new LocalDiscoveryTracker);
    connect(_engine.data(), &SyncEngine::finished, _localDiscoveryTracker.data(), &LocalDiscoveryTracker::slotSyncFinished);
    connect(_engine.data(), &SyncEngine::itemCompleted, _localDiscoveryTracker.data(), &LocalDiscoveryTracker::slotItemCompleted);

    connect(_accountState->account().data(), &Account::capabilitiesChanged, this, &Folder::slotCapabilitiesChanged);

    // A suffix folder from the old settings moves to Cloud Files when that
    // plug-in is there; either way the mode is stored explicitly now.
    if (_definition.virtualFilesMode == Vfs::WithSuffix && _definition.upgradeVfsMode) {
        if (isVfsPluginAvailable(Vfs::WindowsCfApi)) {
            if (auto cfapi = createVfsFromPlugin(Vfs::WindowsCfApi)) {
                SyncEngine::wipeVirtualFiles(path(), _journal, *_vfs);
                _vfs.reset(cfapi.release());
                _definition.virtualFilesMode = Vfs::WindowsCfApi;
            }
        }
        _definition.upgradeVfsMode = false;
        // Written once the folder manager has loaded every folder: saved
        // now, the folder would move into a group the manager has yet to
        // read, and be loaded a second time from there.
        if (FolderMan::instance())
            _hasSwitchedToVfs = true;
        else
            saveToSettings();
    }

    startVfs();
}

Folder::~Folder()
{
    s_liveFolders.removeOne(this);
    if (_vfs)
        _vfs->stop();
    // The engine may abort and still call into the folder while it goes:
    // it is deleted before everything else.
    _engine.reset();
}

void Folder::checkLocalPath()
{
    QString canonical;
    QString error;
    if (_identity.resolve(&canonical, &error)) {
        qCDebug(lcFolder) << "Checked local path ok";
        return;
    }
    _syncResult.appendErrorString(error);
    _syncResult.setStatus(SyncResult::SetupError);
}

void Folder::setLocalRootCheckIntervalForTesting(std::chrono::milliseconds interval)
{
    s_localRootCheckInterval = interval;
}

std::chrono::milliseconds Folder::localRootCheckInterval()
{
    return s_localRootCheckInterval;
}

void Folder::setRemovalQuietIntervalForTesting(std::chrono::milliseconds quiet)
{
    s_removalQuietInterval = quiet;
}

std::chrono::milliseconds Folder::removalQuietInterval()
{
    return s_removalQuietInterval;
}

std::chrono::milliseconds Folder::removalHoldLimit()
{
    // Removals that never stop (a program that makes and deletes files
    // without end) must not hold the run for ever: after this, the root and
    // the journal are checked and the removals go all the same. A folder
    // on its way to another disk is gone well within it.
    return std::max(s_removalQuietInterval * 40, std::chrono::milliseconds(120000));
}

void Folder::setComparesAfresh(bool afresh)
{
    _freshComparisonPending = afresh;
    _freshComparisonUnfinished = afresh;
    if (_definition.compareAfresh == afresh || _beingRemoved)
        return;
    _definition.compareAfresh = afresh;
    saveToSettings();
}

void Folder::slotLocalRemovalsFound(int count, std::function<void(bool)> proceed)
{
    if (_beingRemoved || _localRootLost) {
        proceed(false);
        return;
    }
    qCInfo(lcFolder) << count << "items removed here in" << alias()
                     << "reach the server once the folder stood still for" << s_removalQuietInterval.count() << "ms";
    releaseHeldRemovals(false);
    _heldRemovals = std::move(proceed);
    _heldRemovalsSince.start();
    _heldRemovalsTimer.start();
    slotCheckHeldRemovals();
}

void Folder::slotCheckHeldRemovals()
{
    if (!_heldRemovals) {
        _heldRemovalsTimer.stop();
        return;
    }
    if (_beingRemoved || _localRootLost) {
        releaseHeldRemovals(false);
        return;
    }
    // Still means: no entry of the tree removed for the quiet interval. A
    // watcher that does not cover the whole tree, or is not armed yet, may
    // have missed removals: then the interval counts from the hold's start
    // as well.
    const qint64 quiet = s_removalQuietInterval.count();
    const qint64 sinceRemoval = _folderWatcher ? _folderWatcher->msecSinceLastRemoval() : -1;
    const bool watched = _folderWatcher && _folderWatcher->isReliable() && _folderWatcher->isReady();
    const bool still = (sinceRemoval < 0 || sinceRemoval >= quiet) && (watched || _heldRemovalsSince.hasExpired(quiet));
    if (!still && !_heldRemovalsSince.hasExpired(removalHoldLimit().count()))
        return;
    if (!still)
        qCWarning(lcFolder) << "Removals in" << alias() << "did not stop for" << removalHoldLimit().count()
                            << "ms; the folder is checked and what was removed goes to the server";

    // The folder may have gone meanwhile, its root and journal last: what
    // the run found missing would then be missing only where it was.
    if (_identity.look() != FolderIdentity::Found::Same || !_identity.stillLeadsToTheRoot()) {
        qCWarning(lcFolder) << "The sync folder" << alias()
                            << "went while its removals waited; nothing removed here is sent to the server";
        auto proceed = std::exchange(_heldRemovals, nullptr);
        _heldRemovalsTimer.stop();
        setLocalRootLost();
        // Ends the run if the loss did not abort it already.
        if (proceed)
            proceed(false);
        return;
    }
    qCInfo(lcFolder) << "The sync folder" << alias() << "stood still; what was removed here goes to the server";
    releaseHeldRemovals(true);
}

void Folder::releaseHeldRemovals(bool go)
{
    _heldRemovalsTimer.stop();
    if (auto proceed = std::exchange(_heldRemovals, nullptr))
        proceed(go);
}

void Folder::checkEveryLocalRoot()
{
    // A check may end in a folder's removal.
    QList<QPointer<Folder>> folders;
    for (auto *folder : qAsConst(s_liveFolders))
        folders.append(folder);
    for (const auto &folder : qAsConst(folders)) {
        if (folder)
            folder->slotCheckLocalRoot();
    }
}

void Folder::moveToCanonicalPath(const QString &canonical)
{
    qCInfo(lcFolder) << "The sync folder" << alias() << "at" << _definition.localPath << "is now found at" << canonical;
    _engine->setLocalPath(canonical);
    ConfigFile::setupDefaultExcludeFilePaths(_engine->excludedFiles());
    if (!_engine->excludedFiles().reloadExcludeFiles())
        qCWarning(lcFolder) << "Could not read system exclude file";
    if (_vfs) {
        VfsSetupParams params = _vfs->params();
        params.filesystemPath = canonical;
        _vfs->stop();
        _vfs->start(params);
    }
    // What the watcher reported was the old place; the new one is read whole.
    if (_folderWatcher)
        _folderWatcher->init(canonical);
    _timeSinceLastFullLocalDiscovery.invalidate();
}

Folder::LostCause Folder::lostCauseNow() const
{
    return lostCauseNow(_identity.look());
}

Folder::LostCause Folder::lostCauseNow(FolderIdentity::Found found)
{
    switch (found) {
    case FolderIdentity::Found::Another:
        return LostCause::FolderReplaced;
    case FolderIdentity::Found::JournalGone:
        return LostCause::JournalGone;
    case FolderIdentity::Found::JournalOfAnotherFolder:
        return LostCause::JournalOfAnotherFolder;
    case FolderIdentity::Found::JournalHardLinked:
        return LostCause::JournalHardLinked;
    case FolderIdentity::Found::FolderGone:
    case FolderIdentity::Found::Same:
        break;
    }
    return LostCause::FolderGone;
}

void Folder::setLocalRootLost()
{
    if (_localRootLost || _beingRemoved)
        return;
    _localRootLost = true;
    _lostCause = lostCauseNow();
    qCWarning(lcFolder) << "The sync folder" << alias() << "at" << _definition.localPath
                        << "was moved, removed or replaced (or its journal was):" << _lostCause
                        << "- no run until it is back";
    _scheduleSelfTimer.stop();
    _timeSinceLastFullLocalDiscovery.invalidate();
    _localRootQuiet.invalidate();
    // The run's abort below ends it; its held removals are never sent.
    _heldRemovals = nullptr;
    _heldRemovalsTimer.stop();
    if (!_silenceErrorsUntilNextSync)
        ProgressDispatcher::instance()->syncError(alias(), localRootLostMessage().join(QLatin1Char(' ')), ErrorCategory::GenericError);
    if (_engine->isSyncRunning()) {
        // What it would still fetch would go where the folder was; its end
        // shows the message.
        _engine->abort();
        setSyncState(SyncResult::SyncAbortRequested);
    } else {
        showLocalRootLost();
    }
    emit syncStateChange();
    emit canSyncChanged();
}

QStringList Folder::localRootLostMessage() const
{
    // Two lines: the folder's row in the settings shows each whole.
    switch (_lostCause) {
    case LostCause::JournalGone:
        return { tr("Not syncing: the journal of the sync folder was removed; the folder itself is still in place."),
            tr("It waits for the journal to come back: pause and resume it to start anew here.") };
    case LostCause::FolderReplaced:
        return { tr("Not syncing: another folder, or another journal, now stands where the sync folder was."),
            tr("It syncs there once nothing changes in it for a moment; what it lacks comes down from the server "
               "again and is not removed there.") };
    case LostCause::JournalOfAnotherFolder:
        return { tr("Not syncing: the journal file in the sync folder is the journal another sync folder uses "
                    "(the same file under two names); it is not opened here."),
            tr("It syncs again once the folder has a journal of its own: remove that file, then pause and resume "
               "the folder to start anew here.") };
    case LostCause::JournalHardLinked:
        return { tr("Not syncing: the journal file in the sync folder is a hard link, a file with other names as "
                    "well (in a backup or another folder); it is not written to, so that the other copy stays as "
                    "it is."),
            tr("It syncs again once the journal is a file of its own: remove its other names, or remove it and "
               "pause and resume the folder to start anew here.") };
    case LostCause::FolderGone:
        break;
    }
    return { tr("Not syncing: the sync folder was moved or removed."),
        tr("It syncs again once it is back; pause and resume it to start anew here.") };
}

void Folder::showLocalRootLost()
{
    _syncResult.reset();
    _syncResult.setFolder(_definition.alias);
    for (const auto &line : localRootLostMessage())
        _syncResult.appendErrorString(line);
    setSyncState(SyncResult::Error);
}

LocalTree::RootPtr Folder::openLocalRoot() const
{
    if (_localRootLost || _beingRemoved)
        return {};
    auto root = LocalTree::Root::open(path());
    const FileIdentity taken = _identity.root();
    if (!root || taken.isNull() || root->identity().device != taken.device || root->identity().inode != taken.inode)
        return {};
    return root;
}

void Folder::explainWhyNotSyncing()
{
    if (!_localRootLost || _beingRemoved)
        return;
    const QString message = localRootLostMessage().join(QLatin1Char(' '));
    qCInfo(lcFolder) << "A sync of the lost folder" << alias() << "was asked for:" << message;
    if (!isBusy())
        showLocalRootLost();
    emit syncStateChange();
    ProgressDispatcher::instance()->syncError(alias(), message, ErrorCategory::GenericError);
    Logger::instance()->postGuiLog(tr("%1 does not sync").arg(shortGuiLocalPath()), message);
}

void Folder::slotCheckLocalRoot()
{
    if (_beingRemoved)
        return;
    if (!_localRootLost) {
        // A link switched to another folder changes nothing in the folder
        // watched, and a server that pushes its changes is not polled: the
        // folder looks now and then whether its path still leads to it.
        // Mostly it does, and the device and inode tell that at once; the
        // path is walked only when they do not.
        if (_definition.paused || isBusy())
            return;
        const auto atPath = _journal.fileAtPath();
        if (atPath == SyncJournalDb::FileAtPath::NeverOpened)
            return;
        if (atPath == SyncJournalDb::FileAtPath::TheOpenedOne && _identity.stillLeadsToTheRoot())
            return;
        if (_identity.look() != FolderIdentity::Found::Same)
            setLocalRootLost();
        return;
    }
    const auto found = _identity.look();
    if (found == FolderIdentity::Found::FolderGone || found == FolderIdentity::Found::JournalGone
        || found == FolderIdentity::Found::JournalOfAnotherFolder || found == FolderIdentity::Found::JournalHardLinked) {
        _localRootQuiet.invalidate();
        // Gone another way than it went: the message follows.
        const auto cause = lostCauseNow(found);
        if (cause != _lostCause) {
            _lostCause = cause;
            if (!isBusy()) {
                showLocalRootLost();
                emit syncStateChange();
            }
        }
        return;
    }
    if (!_localRootQuiet.isValid()) {
        // A folder with a journal is there: it is the folder from now on
        // (every part moves to it, and its journal is the one found), and
        // it is watched, so that the copy still arriving is seen; it resumes
        // once nothing changed in it for one interval. The run that was
        // stopped when it went is let end first.
        if (isBusy() || !_identity.adopt())
            return;
        qCInfo(lcFolder) << "The sync folder" << alias() << "is back at" << path();
        _localRootQuiet.start();
        registerFolderWatcher();
        return;
    }
    if (_folderWatcher && !_folderWatcher->isReady())
        return;
    if (found != FolderIdentity::Found::Same) {
        // It moved or was replaced again meanwhile.
        _localRootQuiet.invalidate();
        return;
    }
    if (_localRootQuiet.elapsed() < s_localRootCheckInterval.count())
        return;
    leaveLocalRootLost();
}

void Folder::leaveLocalRootLost()
{
    qCInfo(lcFolder) << "The sync folder" << alias() << "syncs again";
    _localRootLost = false;
    setComparesAfresh(true);
    _localRootQuiet.invalidate();
    _timeSinceLastFullLocalDiscovery.invalidate();
    _syncResult.reset();
    _syncResult.setFolder(_definition.alias);
    setSyncState(_definition.paused ? SyncResult::Paused : SyncResult::NotYetStarted);
    emit syncStateChange();
    emit canSyncChanged();
    slotScheduleThisFolder();
}

bool Folder::prepareFreshComparison()
{
    qCInfo(lcFolder) << "The first run of" << alias() << "since it was found again compares it with the server afresh";

    // The user's choices come from the copy kept beside the journal: a
    // journal made anew has none, and a copy put in its place may have old
    // ones.
    for (auto it = _definition.selectiveSyncLists.cbegin(); it != _definition.selectiveSyncLists.cend(); ++it) {
        const auto type = SyncJournalDb::SelectiveSyncListType(it.key());
        bool ok = false;
        const auto current = _journal.getSelectiveSyncList(type, &ok);
        if (!ok)
            return false;
        if (current != it.value()) {
            qCInfo(lcFolder) << "Selective sync list" << type << "of" << alias() << "restored:" << it.value();
            _journal.setSelectiveSyncList(type, it.value());
        }
    }

    // Every server folder is listed again, and the whole local tree read.
    // The etags are reset right before the engine starts (see startSync).
    _etagResetDue = true;
    _lastEtag.clear();
    _timeSinceLastFullLocalDiscovery.invalidate();
    return true;
}

namespace {
QStringList listWithTrailingSlashes(const QStringList &list)
{
    QStringList result;
    for (const auto &entry : list)
        result.append(entry.endsWith(QLatin1Char('/')) ? entry : entry + QLatin1Char('/'));
    return result;
}
} // namespace

void Folder::keepSelectiveSyncList(int type, const QStringList &list)
{
    if (_beingRemoved)
        return;
    const auto kept = listWithTrailingSlashes(list);
    if (_definition.selectiveSyncLists.contains(type) && _definition.selectiveSyncLists.value(type) == kept)
        return;
    _definition.selectiveSyncLists.insert(type, kept);
    saveToSettings();
}

void Folder::keepSelectiveSyncListsOnce()
{
    bool added = false;
    for (const auto type : { SyncJournalDb::BlackList, SyncJournalDb::WhiteList, SyncJournalDb::UndecidedList,
             SyncJournalDb::E2eeRestoreList }) {
        if (_definition.selectiveSyncLists.contains(type))
            continue;
        bool ok = false;
        const auto list = _journal.getSelectiveSyncList(type, &ok);
        if (!ok)
            return;
        _definition.selectiveSyncLists.insert(type, list);
        added = true;
    }
    if (added)
        saveToSettings();
}

QString Folder::alias() const
{
    return _definition.alias;
}

QString Folder::path() const
{
    return _identity.path();
}

QString Folder::cleanPath() const
{
    QString cleaned = QDir::cleanPath(_identity.path());
    if (cleaned.length() == 3 && cleaned.endsWith(QLatin1String(":/")))
        cleaned.chop(1);
    return cleaned;
}

QString Folder::shortGuiLocalPath() const
{
    QString p = _definition.localPath;
    QString home = QDir::homePath();
    if (!home.endsWith(QLatin1Char('/')))
        home.append(QLatin1Char('/'));
    if (p.startsWith(home))
        p = p.mid(home.length());
    if (p.length() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return QDir::toNativeSeparators(p);
}

QString Folder::shortGuiRemotePathOrAppName() const
{
    if (remotePath().length() > 0 && remotePath() != QLatin1String("/")) {
        QString a = remotePath();
        if (a.startsWith(QLatin1Char('/')))
            a.remove(0, 1);
        return a;
    }
    return Theme::instance()->appNameGUI();
}

QString Folder::remotePath() const
{
    return _definition.targetPath;
}

QString Folder::remotePathTrailingSlash() const
{
    QString result = remotePath();
    if (!result.endsWith(QLatin1Char('/')))
        result.append(QLatin1Char('/'));
    return result;
}

QUrl Folder::remoteUrl() const
{
    return Utility::concatUrlPath(_accountState->account()->davUrl(), remotePath());
}

bool Folder::syncPaused() const
{
    return _definition.paused;
}

bool Folder::canSync() const
{
    return !syncPaused() && !_localRootLost && _accountState->isConnected();
}

bool Folder::isBusy() const
{
    return _engine->isSyncRunning() || (_vfs && _vfs->isHydrating());
}

void Folder::prepareToSync()
{
    // A run keeps what it has found until it has told its end (the engine
    // is done a moment before the folder takes the end, and the end is told
    // a moment after), when the scheduler queues the folder again meanwhile:
    // an ETag check that saw the run's own changes does, and so does a run
    // that asks for a follow-up. The queued run starts afresh instead.
    const auto status = _syncResult.status();
    if (isBusy() || _finishPending || status == SyncResult::SyncPrepare || status == SyncResult::SyncRunning)
        return;
    _syncResult.reset();
    _syncResult.setFolder(_definition.alias);
    _syncResult.setStatus(_definition.paused ? SyncResult::Paused : SyncResult::NotYetStarted);
}

bool Folder::isFileExcludedRelative(const QString &relativePath) const
{
    return _engine->excludedFiles().isExcluded(path() + relativePath, path(), _definition.ignoreHiddenFiles);
}

void Folder::acceptInvalidFileName(const QString &filePath)
{
    _engine->addAcceptedInvalidFileName(filePath);
}

int Folder::downloadInfoCount()
{
    // A removed folder's journal is gone; reading it would create it anew.
    if (_beingRemoved)
        return 0;
    return _journal.downloadInfoCount();
}

int Folder::errorBlackListEntryCount()
{
    if (_beingRemoved)
        return 0;
    return _journal.errorBlackListEntryCount();
}

int Folder::slotWipeErrorBlacklist()
{
    if (_beingRemoved)
        return 0;
    return _journal.wipeErrorBlacklist();
}

void Folder::setSyncState(SyncResult::Status state)
{
    _syncResult.setStatus(state);
}

// ---------------------------------------------------------------------------
// Settings

void Folder::saveToSettings() const
{
    // The removal is saved already: nothing may bring the folder back.
    if (_beingRemoved) {
        qCInfo(lcFolder) << "Not saving the removed folder" << _definition.alias;
        return;
    }

    bool pathUsedByThisFolderOnly = true;
    if (auto *folderMan = FolderMan::instance()) {
        const QString myPath = cleanPath();
        for (Folder *other : folderMan->map()) {
            if (other != this && other->cleanPath() == myPath) {
                pathUsedByThisFolderOnly = false;
                break;
            }
        }
    }

    QString group;
    if (virtualFilesEnabled() || _saveInFoldersWithPlaceholders) {
        group = foldersWithPlaceholdersGroup;
    } else if (_saveBackwardsCompatible || pathUsedByThisFolderOnly) {
        group = foldersGroup;
    } else {
        group = multifoldersGroup;
    }

    auto settings = _accountState->settings();
    if (isSavedIn(*settings, group)) {
        qCDebug(lcFolder) << "Folder" << _definition.alias << "is saved as it is";
        return;
    }

    // Never stored in two groups.
    removeFromSettings(*settings);
    settings->beginGroup(group);
    settings->beginGroup(FolderMan::escapeAlias(_definition.alias));
    FolderDefinition::save(*settings, _definition);
    settings->endGroup();
    settings->endGroup();
    qCInfo(lcFolder) << "Saving folder" << _definition.alias << "to settings";
    // Every QSettings of the file sees the values at once; the file is
    // written off this thread, which a busy disk would hold.
    SettingsWriter::instance()->write(std::move(settings));
}

void Folder::removeFromSettings() const
{
    auto settings = _accountState->settings();
    removeFromSettings(*settings);
    SettingsWriter::instance()->write(std::move(settings));
}

void Folder::removeFromSettings(QSettings &settings) const
{
    for (const QString &group : { foldersGroup, multifoldersGroup, foldersWithPlaceholdersGroup }) {
        settings.beginGroup(group);
        settings.remove(FolderMan::escapeAlias(_definition.alias));
        settings.endGroup();
    }
}

bool Folder::isSavedIn(QSettings &settings, const QString &group) const
{
    const QString alias = FolderMan::escapeAlias(_definition.alias);
    for (const QString &other : { foldersGroup, multifoldersGroup, foldersWithPlaceholdersGroup }) {
        settings.beginGroup(other);
        const bool there = settings.childGroups().contains(alias) || settings.childKeys().contains(alias);
        settings.endGroup();
        if (there != (other == group))
            return false;
    }
    settings.beginGroup(group);
    settings.beginGroup(alias);
    const bool saved = FolderDefinition::isSaved(settings, _definition);
    settings.endGroup();
    settings.endGroup();
    return saved;
}

// ---------------------------------------------------------------------------
// Virtual files

bool Folder::virtualFilesEnabled() const
{
    return _definition.virtualFilesMode != Vfs::Off && !_vfsOnOffPending;
}

bool Folder::supportsSelectiveSync() const
{
    return !virtualFilesEnabled() && !_vfsOnOffPending;
}

void Folder::processSwitchedToVirtualFiles()
{
    if (_beingRemoved)
        return;
    if (_hasSwitchedToVfs) {
        _hasSwitchedToVfs = false;
        saveToSettings();
    }
}

void Folder::setVirtualFilesEnabled(bool enabled)
{
    if (_beingRemoved)
        return;
    const Vfs::Mode oldMode = _definition.virtualFilesMode;
    Vfs::Mode newMode = oldMode;
    if (enabled && oldMode == Vfs::Off)
        newMode = bestAvailableVfsMode();
    else if (!enabled && oldMode != Vfs::Off)
        newMode = Vfs::Off;
    if (newMode == oldMode)
        return;

    // Created before anything is undone: a plug-in that fails here leaves
    // the folder as it was, with its instance running and its files intact.
    auto newVfs = createVfsFromPlugin(newMode);
    if (!newVfs) {
        qCWarning(lcFolder) << "Could not create the virtual-file plug-in for mode" << Vfs::modeToString(newMode)
                            << "; folder" << alias() << "stays in mode" << Vfs::modeToString(oldMode);
        return;
    }

    SyncEngine::wipeVirtualFiles(path(), _journal, *_vfs);

    _vfs->stop();
    _vfs->unregisterFolder();
    disconnect(_vfs.data(), nullptr, this, nullptr);
    disconnect(&_engine->syncFileStatusTracker(), nullptr, _vfs.data(), nullptr);

    _vfs.reset(newVfs.release());
    _definition.virtualFilesMode = newMode;
    startVfs();
    if (newMode != Vfs::Off) {
        _saveInFoldersWithPlaceholders = true;
        switchToVirtualFiles();
    }
    saveToSettings();
}

void Folder::switchToVirtualFiles()
{
    if (_beingRemoved)
        return;
    SyncEngine::switchToVirtualFiles(path(), _journal, *_vfs);
    _hasSwitchedToVfs = true;
}

void Folder::correctPlaceholderFiles()
{
    if (_definition.virtualFilesMode == Vfs::Off) {
        wipeLeftoverVirtualFiles();
        return;
    }
    static const QByteArray placeholdersCorrected = "placeholders_corrected";
    if (_journal.keyValueStoreGetInt(QString::fromLatin1(placeholdersCorrected), 0) != 0)
        return;
    qCDebug(lcFolder) << "Make sure all virtual files are placeholder files";
    switchToVirtualFiles();
    _journal.keyValueStoreSet(QString::fromLatin1(placeholdersCorrected), true);
}

void Folder::wipeLeftoverVirtualFiles()
{
    // A folder loaded in mode Off over a tree that another mode filled (the
    // setting was edited, or names a mode this client does not know): its
    // placeholders go as when the user switches virtual files off, or the
    // run would take them for the user's own files. Nothing makes new ones
    // in this mode, so once per folder object is enough.
    if (_leftoverVirtualFilesChecked)
        return;
    _leftoverVirtualFilesChecked = true;
    bool hasVirtualFiles = false;
    _journal.getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
        hasVirtualFiles = hasVirtualFiles || rec.isVirtualFile();
    });
    if (!hasVirtualFiles)
        return;
    qCInfo(lcFolder) << "Folder" << alias() << "is not in a virtual-file mode but holds virtual files";
    // Only the suffix plug-in knows its placeholders on disk. Without it
    // the records still go, and the engine keeps the files off the server.
    const auto suffixVfs = createVfsFromPlugin(Vfs::WithSuffix);
    SyncEngine::wipeVirtualFiles(path(), _journal, suffixVfs ? *suffixVfs : *_vfs);
}

void Folder::slotHydrationStarts()
{
    if (_beingRemoved)
        return;
    // A download on demand takes the folder over: the run gives way and
    // follows again shortly.
    if (_engine->isSyncRunning()) {
        _silenceErrorsUntilNextSync = true;
        slotTerminateSync();
        scheduleThisFolderSoon();
    }
    _syncResult.reset();
    setSyncState(SyncResult::SyncRunning);
    emit syncStarted();
    emit syncStateChange();
}

void Folder::slotHydrationDone()
{
    if (_beingRemoved)
        return;
    setSyncState(SyncResult::Success);
    emit syncFinished(_syncResult);
    emit syncStateChange();
}

void Folder::implicitlyHydrateFile(const QString &relativePath)
{
    if (_beingRemoved)
        return;
    qCInfo(lcFolder) << "Implicitly hydrate virtual file:" << relativePath;

    SyncJournalFileRecord record;
    if (!_journal.getFileRecord(relativePath.toUtf8(), &record)) {
        qCWarning(lcFolder) << "could not get file from local DB" << relativePath;
        return;
    }
    if (!record.isValid()) {
        qCInfo(lcFolder) << "Did not find file in db";
        return;
    }
    if (!record.isVirtualFile()) {
        qCInfo(lcFolder) << "The file is not virtual";
        return;
    }

    record._type = ItemTypeVirtualFileDownload;
    const auto result = _journal.setFileRecord(record);
    if (!result) {
        qCWarning(lcFolder) << "Error when setting the file record to the database" << record._path << result.error();
        return;
    }

    const auto pin = _vfs->pinState(relativePath);
    if (pin && *pin == PinState::OnlineOnly) {
        if (!_vfs->setPinState(relativePath, PinState::Unspecified))
            qCWarning(lcFolder) << "Could not set pin state of" << relativePath << "to unspecified";
    }

    _localDiscoveryTracker->addTouchedPath(relativePath);
    emit scheduleRequested(this);
}

void Folder::setRootPinState(PinState state)
{
    if (_beingRemoved)
        return;
    if (!_vfs->setPinState(QString(), state))
        qCWarning(lcFolder) << "Could not set root pin state of" << _definition.alias;
    // The pin state changes what the local tree should look like.
    _timeSinceLastFullLocalDiscovery.invalidate();
}

void Folder::startVfs()
{
    Q_ASSERT(_vfs);
    Q_ASSERT(_vfs->mode() == _definition.virtualFilesMode);

    VfsSetupParams params;
    params.filesystemPath = path();
    params.displayName = shortGuiRemotePathOrAppName();
    params.alias = _definition.alias;
    params.navigationPaneClsid = _definition.navigationPaneClsid.toString();
    params.remotePath = remotePathTrailingSlash();
    params.account = _accountState->account();
    params.journal = &_journal;
    params.providerName = Theme::instance()->appNameGUI();
    params.providerVersion = Theme::instance()->version();
    if (auto *manager = AccountManager::instance())
        params.multipleAccountsRegistered = manager->accounts().size() > 1;

    connect(&_engine->syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged, _vfs.data(),
        &Vfs::fileStatusChanged);

    connect(_vfs.data(), &Vfs::beginHydrating, this, &Folder::slotHydrationStarts);
    connect(_vfs.data(), &Vfs::doneHydrating, this, &Folder::slotHydrationDone);

    _vfs->start(params);

    // The journal's companions are never synchronised; the plug-in shows
    // them as excluded.
    const QString stateDbFile = _journal.databaseFilePath();
    _journal.open();
    _vfs->fileStatusChanged(stateDbFile + QStringLiteral("-wal"), SyncFileStatus(SyncFileStatus::TagExcluded));
    _vfs->fileStatusChanged(stateDbFile + QStringLiteral("-shm"), SyncFileStatus(SyncFileStatus::TagExcluded));
}

// ---------------------------------------------------------------------------
// The sync run

SyncOptions Folder::initializeSyncOptions() const
{
    SyncOptions opt;
    const ConfigFile cfg;
    const auto newFolderLimit = cfg.newBigFolderSizeLimit();
    opt._newBigFolderSizeLimit = newFolderLimit.first ? newFolderLimit.second * 1000LL * 1000LL : -1;
    opt._confirmExternalStorage = cfg.confirmExternalStorage();
    opt._moveFilesToTrash = cfg.moveToTrash();
    opt._vfs = _vfs;
    opt._parallelNetworkJobs = _accountState->account()->isHttp2Supported() ? 20 : 6;

    opt._initialChunkSize = cfg.chunkSize();
    opt._minChunkSize = cfg.minChunkSize();
    opt._maxChunkSize = cfg.maxChunkSize();
    opt._targetChunkUploadDuration = cfg.targetChunkUploadDuration();

    opt.fillFromEnvironmentVariables();
    opt.verifyChunkSizes();
    return opt;
}

void Folder::setDirtyNetworkLimits()
{
    const ConfigFile cfg;
    const int downloadLimit = networkLimit(cfg.useDownloadLimit(), cfg.downloadLimit());
    const int uploadLimit = networkLimit(cfg.useUploadLimit(), cfg.uploadLimit());
    _engine->setNetworkLimits(uploadLimit, downloadLimit);
}

void Folder::startSync(const QStringList &pathList)
{
    Q_UNUSED(pathList)

    _silenceErrorsUntilNextSync = false;

    const auto singleItemDiscoveryOptions = _engine->singleItemDiscoveryOptions();
    if (singleItemDiscoveryOptions.discoveryDirItem && !singleItemDiscoveryOptions.discoveryDirItem->isDirectory())
        qCCritical(lcFolder) << "startSync only accepts directory SyncFileItem, not a file.";

    if (isBusy()) {
        qCCritical(lcFolder) << "ERROR quarn is still running and new sync requested.";
        return;
    }

    // A removed folder has neither journal nor virtual-file instance left.
    if (_beingRemoved) {
        qCWarning(lcFolder) << "Not syncing the removed folder" << alias();
        return;
    }

    // Nothing is written where the folder was, and no new journal is made
    // there; a folder or journal that is not the one synced before (moved,
    // replaced, or a copy put in its place) is taken only through the lost
    // state, once it is still. The scheduler hears of the end as of any
    // run's.
    //
    // The run works in the folder checked here, held open from before the
    // check: what takes its path later is never listed or changed by it.
    LocalTree::RootPtr root;
    if (!_localRootLost) {
        root = LocalTree::Root::open(path());
        FileIdentity opened;
        if (root) {
            opened.device = root->identity().device;
            opened.inode = root->identity().inode;
        }
        if (root && _identity.confirmOpened(opened))
            keepSelectiveSyncListsOnce();
        else
            setLocalRootLost();
    }
    if (!_localRootLost && _freshComparisonPending) {
        if (prepareFreshComparison())
            _freshComparisonPending = false;
        else
            setLocalRootLost();
    }
    if (_localRootLost) {
        QMetaObject::invokeMethod(this, "slotSyncFinished", Qt::QueuedConnection, Q_ARG(bool, false));
        return;
    }

    // Queued while the last run went on, this run was not prepared then:
    // it reports only what it finds itself.
    if (_syncResult.status() != SyncResult::NotYetStarted)
        prepareToSync();

    _timeSinceLastSyncStart.start();
    _syncStartedAt = QDateTime::currentSecsSinceEpoch();
    setSyncState(SyncResult::SyncPrepare);
    emit syncStateChange();

    qCInfo(lcFolder) << "*** Start syncing " << remoteUrl().toString() << " -" << Theme::instance()->appName()
                     << "client version" << Theme::instance()->version();

    _fileLog->start(path());

    if (!_engine->excludedFiles().reloadExcludeFiles()) {
        slotSyncError(tr("Could not read system exclude file"), ErrorCategory::GenericError);
        QMetaObject::invokeMethod(this, "slotSyncFinished", Qt::QueuedConnection, Q_ARG(bool, false));
        return;
    }

    setDirtyNetworkLimits();
    auto options = initializeSyncOptions();
    _runComparesAfresh = _freshComparisonUnfinished;
    options._freshComparison = _runComparesAfresh;
    _engine->setSyncOptions(options);

    // Now and then a run reads the whole tree even with a reliable watcher.
    const auto interval = fullLocalDiscoveryInterval();
    const bool periodicFullLocalDiscoveryDue = interval.count() >= 0 && _timeSinceLastFullLocalDiscovery.isValid()
        && _timeSinceLastFullLocalDiscovery.hasExpired(interval.count());
    // A partial discovery trusts a folder watcher that saw every local
    // change since the last full run.
    // One whose root is not watched now (gone, and not back yet) is not.
    const bool hasReliableWatcher = _folderWatcher && _folderWatcher->isReliable() && _folderWatcher->isReady();

    if (singleItemDiscoveryOptions.isValid() && singleItemDiscoveryOptions.discoveryPath != QLatin1String("/")) {
        qCInfo(lcFolder) << "Going to sync just one file";
        _engine->setLocalDiscoveryOptions(LocalDiscoveryStyle::DatabaseAndFilesystem,
            { singleItemDiscoveryOptions.discoveryPath });
        _localDiscoveryTracker->startSyncPartialDiscovery();
    } else if (hasReliableWatcher && _timeSinceLastFullLocalDiscovery.isValid() && !periodicFullLocalDiscoveryDue
        && !_runComparesAfresh) {
        qCInfo(lcFolder) << "Allowing local discovery to read from the database";
        _engine->setLocalDiscoveryOptions(LocalDiscoveryStyle::DatabaseAndFilesystem,
            _localDiscoveryTracker->localDiscoveryPaths());
        _localDiscoveryTracker->startSyncPartialDiscovery();
    } else {
        qCInfo(lcFolder) << "Forbidding local discovery to read from the database";
        _engine->setLocalDiscoveryOptions(LocalDiscoveryStyle::FilesystemOnly);
        _localDiscoveryTracker->startSyncFullDiscovery();
    }

    _engine->setIgnoreHiddenFiles(_definition.ignoreHiddenFiles);
    correctPlaceholderFiles();

    _engine->setLocalRoot(root);
    // Handed to the journal's own thread last, after this thread's own
    // reads of the journal above, which would wait for it; the engine
    // starts once it is done.
    if (_etagResetDue) {
        _journal.forceRemoteDiscoveryNextSync();
        _etagResetDue = false;
    }
    QMetaObject::invokeMethod(_engine.data(), &SyncEngine::startSync, Qt::QueuedConnection);

    emit syncStarted();
}

void Folder::slotSyncStarted()
{
    qCInfo(lcFolder) << "#### Propagation start ####################################################";
    setSyncState(SyncResult::SyncRunning);
    emit syncStateChange();
}

void Folder::slotSyncStartRefused()
{
    qCInfo(lcFolder) << "The run of" << alias() << "did not start: another sync is running";
    // The paths this run was to look at wait for the next one.
    _localDiscoveryTracker->slotSyncFinished(false);
    setSyncState(SyncResult::NotYetStarted);
    emit syncStateChange();
    emit syncStartRefused();
}

void Folder::slotLogPropagationStart()
{
    _fileLog->logLap(QStringLiteral("Propagation starts"));
}

void Folder::slotItemCompleted(const SyncFileItemPtr &item, ErrorCategory category)
{
    if (_beingRemoved)
        return;
    if (item->_instruction == QUARN_INSTRUCTION_NONE || item->_instruction == QUARN_INSTRUCTION_UPDATE_METADATA)
        return;

    // A file saved a moment ago waits for its age: neither done nor failed,
    // and nothing the user has to look at. The folder shows it waits.
    if (item->_waitsForUploadAge)
        return;

    // A 503 that stops the run is the server's maintenance answer: the
    // account would show it only at its next check, a minute away, and
    // until then the folder looks merely failed. Items that meet it while
    // that check runs ask for nothing more.
    if (item->_status == SyncFileItem::FatalError && item->_httpErrorCode == 503)
        _accountState->checkConnectionAtOnce();

    if (_silenceErrorsUntilNextSync && item->_status != SyncFileItem::NoStatus && item->_status != SyncFileItem::Success) {
        item->_errorString.clear();
        item->_status = SyncFileItem::SoftError;
    }

    _syncResult.processCompletedItem(item);
    noteFailureForNotice(*item);
    _fileLog->logItem(*item);
    emit ProgressDispatcher::instance()->itemCompleted(alias(), item, category);
}

void Folder::slotSyncError(const QString &message, ErrorCategory category)
{
    if (_beingRemoved)
        return;
    if (_silenceErrorsUntilNextSync)
        return;
    // The downloads that wait for space are counted as waiting files of the
    // run; the folder is not synced yet, but it has not failed, and the
    // same full disk at every run is no new failure.
    if (category != ErrorCategory::InsufficientLocalStorage)
        _syncResult.appendErrorString(message);
    emit ProgressDispatcher::instance()->syncError(alias(), message, category);
}

void Folder::slotAddErrorToGui(SyncFileItem::Status status, const QString &errorMessage, const QString &subject,
    ErrorCategory category)
{
    if (_beingRemoved)
        return;
    emit ProgressDispatcher::instance()->addErrorToGui(alias(), status, errorMessage, subject, category);
}

void Folder::slotTransmissionProgress(const ProgressInfo &progress)
{
    if (_beingRemoved)
        return;
    emit progressInfo(progress);
    ProgressDispatcher::instance()->setProgressInfo(alias(), progress);
}

void Folder::slotFolderConflicts(const QString &folder, const QStringList &conflictPaths)
{
    if (_beingRemoved)
        return;
    if (folder != alias())
        return;
    auto &r = _syncResult;
    if (conflictPaths.size() > r.numNewConflictItems() + r.numOldConflictItems())
        r.setNumOldConflictItems(conflictPaths.size() - r.numNewConflictItems());
}

void Folder::slotSyncFinished(bool success)
{
    // Told by slotEmitFinishedDelayed(); until then the result stays.
    _finishPending = true;
    _heldRemovals = nullptr;
    _heldRemovalsTimer.stop();
    qCInfo(lcFolder) << "Client version" << Theme::instance()->version() << " Qt" << qVersion() << " SSL "
                     << QSslSocket::sslLibraryVersionString();

    _syncResult.setRemoteFolderMissing(_engine->remoteFolderMissing());
    const bool syncError = !_syncResult.errorStrings().isEmpty();
    if (syncError)
        qCWarning(lcFolder) << "SyncEngine finished with ERROR";
    else
        qCInfo(lcFolder) << "SyncEngine finished without problem.";

    _fileLog->finish();
    // The user removed the folder: its cancelled run is no news to them.
    if (!_beingRemoved)
        showSyncResultPopup();

    const auto anotherSyncNeeded = _engine->isAnotherSyncNeeded();

    if (syncError) {
        setSyncState(_silenceErrorsUntilNextSync ? SyncResult::Success : SyncResult::Error);
    } else if (_engine->lastRunCutShort() && !_definition.paused) {
        // Stopped before it went through (the account went offline, a run
        // of another folder came first, the user changed what to sync): no
        // error, and no success either. The folder waits for the run that
        // syncs what this one did not get to.
        setSyncState(SyncResult::NotYetStarted);
    } else if (_syncResult.foundFilesNotSynced()) {
        setSyncState(SyncResult::Problem);
    } else if (_definition.paused) {
        setSyncState(SyncResult::Paused);
    } else {
        setSyncState(SyncResult::Success);
    }

    if (_localRootLost)
        showLocalRootLost();

    const auto status = _syncResult.status();
    if (status == SyncResult::Success || status == SyncResult::Problem) {
        _consecutiveFailingSyncs = 0;
    } else {
        ++_consecutiveFailingSyncs;
        qCInfo(lcFolder) << "the last" << _consecutiveFailingSyncs << "syncs failed";
    }

    if (_beingRemoved) {
        // The run ended after the folder was removed: its writes must not
        // outlive the journal.
        removeJournalFiles();
    } else if (status == SyncResult::Success && success) {
        // Big folders the user allowed have been downloaded now.
        _journal.setSelectiveSyncList(SyncJournalDb::WhiteList, QStringList());
    }

    if (!_beingRemoved && (status == SyncResult::Success || status == SyncResult::Problem) && success
        && _engine->lastLocalDiscoveryStyle() == LocalDiscoveryStyle::FilesystemOnly) {
        _timeSinceLastFullLocalDiscovery.start();
        // Every record met its file, or the server's item: later runs may
        // trust the journal again. One that ended early leaves the next
        // run comparing afresh.
        if (_runComparesAfresh)
            setComparesAfresh(false);
    }
    _runComparesAfresh = false;

    // Files the run left because they were saved a moment ago go up once
    // they are old enough. Known before the run's end is shown, the folder
    // never reads as synced while they wait.
    if (!_beingRemoved) {
        for (const auto &youngFile : _engine->filesTooYoungToUpload()) {
            const qint64 modtime = FileSystem::getModTime(youngFile);
            addYoungFile(youngFile, qMax<qint64>(1, SyncEngine::msecsUntilOldEnoughForUpload(modtime)));
        }
    }

    emit syncStateChange();

    // The manager schedules the next folder on syncFinished; the delay lets
    // the engine's own clean-up after finished() come first.
    QTimer::singleShot(200, this, &Folder::slotEmitFinishedDelayed);

    _lastSyncDuration = std::chrono::milliseconds(_timeSinceLastSyncStart.elapsed());
    _timeSinceLastSyncDone.start();
    // What fell due while the run went on was skipped by it all the same.
    _nextRetryTime = _beingRemoved ? 0 : _journal.nextErrorBlacklistRetry(_syncStartedAt);


    if (anotherSyncNeeded == SyncEngine::FollowUpNow) {
        ++_consecutiveFollowUpSyncs;
        qCInfo(lcFolder) << "another sync was requested by the finished sync, this has"
                         << "happened" << _consecutiveFollowUpSyncs << "times";
        if (_consecutiveFollowUpSyncs <= followUpsAtOnce)
            scheduleThisFolderSoon();
    } else {
        _consecutiveFollowUpSyncs = 0;
    }
}

void Folder::slotEmitFinishedDelayed()
{
    _finishPending = false;
    // The folder manager deletes a removed folder on this signal.
    emit syncFinished(_syncResult);
    if (_beingRemoved)
        return;

    // A run that changed something makes the server's ETag worth checking
    // at once: changes made on the server during the run show up there.
    const auto status = _syncResult.status();
    const bool succeeded = status == SyncResult::Success || status == SyncResult::Problem;
    if (succeeded
        && (_syncResult.firstItemNew() || _syncResult.firstItemDeleted() || _syncResult.firstItemRenamed()
            || _syncResult.firstItemUpdated() || _syncResult.firstNewConflictItem())) {
        slotRunEtagJob();
    }
    lookAtAnnouncedChange();

    // Files saved a moment ago are not up yet: the folder is not in sync,
    // it waits for their run.
    if (status == SyncResult::Success && !_youngFiles.isEmpty() && !isBusy()) {
        prepareToSync();
        emit syncStateChange();
    }
}

void Folder::slotRemoteChangeAnnounced()
{
    if (_beingRemoved)
        return;
    _remoteChangeAnnounced = true;
    lookAtAnnouncedChange();
}

void Folder::lookAtAnnouncedChange()
{
    if (_beingRemoved || !_remoteChangeAnnounced)
        return;
    // Most notices come back for what a run of this program just sent up,
    // while it still goes on: looked at once it is over, all of them are
    // one question to the server.
    if (isBusy() || _finishPending)
        return;
    if (_requestEtagJob) {
        // A request already under way may have been answered before the
        // change: one more follows it.
        connect(_requestEtagJob.data(), &QObject::destroyed, this, [this] {
            QTimer::singleShot(0, this, [this] { lookAtAnnouncedChange(); });
        });
        return;
    }
    _remoteChangeAnnounced = false;
    checkAnnouncedChange();
}

void Folder::checkAnnouncedChange()
{
    slotRunEtagJob();
    if (!_requestEtagJob)
        return;
    // Unanswered, the ETag says nothing: the notice is taken at its word.
    connect(_requestEtagJob.data(), &RequestEtagJob::finishedWithResult, this,
        [this](const HttpResult<QByteArray> &etag) {
            if (!etag) {
                qCInfo(lcFolder) << "The ETag of" << alias() << "could not be asked for after a notice of a remote change";
                slotScheduleThisFolder();
            }
        });
}

void Folder::setSyncPaused(bool paused)
{
    if (_beingRemoved)
        return;
    if (paused == _definition.paused)
        return;

    _definition.paused = paused;
    saveToSettings();

    if (!paused && _localRootLost) {
        // The user goes on with the folder where it is now, with a new
        // journal when its own is gone.
        qCInfo(lcFolder) << "The user resumed the lost sync folder" << alias();
        _journal.allowNewJournal();
        _identity.adopt();
        _localRootLost = false;
        setComparesAfresh(true);
        _localRootQuiet.invalidate();
        _timeSinceLastFullLocalDiscovery.invalidate();
        // Why it did not sync is over: the next run's result is its own.
        _syncResult.reset();
        _syncResult.setFolder(_definition.alias);
        registerFolderWatcher();
    }

    setSyncState(paused ? SyncResult::Paused : SyncResult::NotYetStarted);
    emit syncPausedChanged(this, paused);
    emit syncStateChange();
    emit canSyncChanged();
}

void Folder::slotTerminateSync()
{
    qCInfo(lcFolder) << "folder " << alias() << " Terminating!";
    if (_engine->isSyncRunning()) {
        _engine->abort();
        setSyncState(SyncResult::SyncAbortRequested);
    }
}

void Folder::slotScheduleThisFolder()
{
    if (_beingRemoved)
        return;
    emit scheduleRequested(this);
}

void Folder::scheduleThisFolderSoon()
{
    if (_beingRemoved)
        return;
    if (!_scheduleSelfTimer.isActive())
        _scheduleSelfTimer.start();
}

void Folder::schedulePathForLocalDiscovery(const QString &relativePath)
{
    if (_beingRemoved)
        return;
    _localDiscoveryTracker->addTouchedPath(relativePath);
}

void Folder::slotNextSyncFullLocalDiscovery()
{
    if (_beingRemoved)
        return;
    _timeSinceLastFullLocalDiscovery.invalidate();
}

int Folder::slotDiscardDownloadProgress()
{
    if (_beingRemoved)
        return 0;
    const auto deletedInfos = _journal.getAndDeleteStaleDownloadInfos(QSet<QString>());
    for (const auto &deletedInfo : deletedInfos) {
        // The name comes from the journal: only a path inside the folder is
        // ever removed.
        const QString tmpPath = FileSystem::pathInsideFolder(_definition.localPath, deletedInfo._tmpfile);
        if (tmpPath.isEmpty()) {
            qCWarning(lcFolder) << "Not deleting a temporary file outside the folder:" << deletedInfo._tmpfile;
            continue;
        }
        qCInfo(lcFolder) << "Deleting temporary file: " << tmpPath;
        FileSystem::remove(tmpPath);
    }
    return deletedInfos.size();
}

void Folder::wipeForRemoval()
{
    if (_beingRemoved)
        return;
    slotDiscardDownloadProgress();
    stopReacting();

    // A terminated run may still be finishing and write to the journal,
    // which would open it again and leave a new database file behind:
    // stop it, and remove the files once more when it has ended.
    if (_engine->isSyncRunning())
        _engine->abort();

    removeJournalFiles();

    _vfs->stop();
    _vfs->unregisterFolder();
    _vfs.reset();
}

void Folder::stopReacting()
{
    _beingRemoved = true;

    _scheduleSelfTimer.stop();
    releaseHeldRemovals(false);
    // Its thread would report the journal's files going.
    if (_folderWatcher) {
        disconnect(_folderWatcher.data(), nullptr, this, nullptr);
        delete _folderWatcher.data();
    }
    if (auto *folderMan = FolderMan::instance()) {
        if (folderMan->socketApi())
            folderMan->socketApi()->slotUnregisterPath(alias());
        disconnect(_engine.data(), &SyncEngine::seenLockedFile, folderMan, &FolderMan::slotSyncOnceFileUnlocks);
    }
    disconnect(_accountState.data(), nullptr, this, nullptr);
    disconnect(_accountState->account().data(), nullptr, this, nullptr);
    disconnect(_officeFileLockReleaseUnlockSuccess);
    disconnect(_officeFileLockReleaseUnlockFailure);
    disconnect(ProgressDispatcher::instance(), nullptr, this, nullptr);
    if (_vfs) {
        disconnect(_vfs.data(), nullptr, this, nullptr);
        disconnect(&_engine->syncFileStatusTracker(), nullptr, _vfs.data(), nullptr);
    }
    if (_requestEtagJob) {
        disconnect(_requestEtagJob.data(), nullptr, this, nullptr);
        _requestEtagJob->deleteLater();
    }
}

void Folder::removeJournalFiles()
{
    _journal.close();
    const QString stateDbFile = _engine->journal()->databaseFilePath();
    if (QFile::exists(stateDbFile)) {
        QFile file(stateDbFile);
        if (file.remove())
            qCInfo(lcFolder) << "wipe: Removed quarn StateDB " << stateDbFile;
        else
            qCWarning(lcFolder) << "Failed to remove existing quarn StateDB " << stateDbFile;
    } else {
        qCWarning(lcFolder) << "statedb is empty, can not remove.";
    }

    QFile::remove(stateDbFile + QStringLiteral(".ctmp"));
    QFile::remove(stateDbFile + QStringLiteral("-shm"));
    QFile::remove(stateDbFile + QStringLiteral("-wal"));
    QFile::remove(stateDbFile + QStringLiteral("-journal"));
}

// ---------------------------------------------------------------------------
// Local change

void Folder::registerFolderWatcher()
{
    if (_beingRemoved)
        return;
    if (_folderWatcher)
        return;
    if (!QDir(path()).exists())
        return;

    _folderWatcher = new FolderWatcher(this);
    connect(_folderWatcher.data(), &FolderWatcher::pathChanged, this, &Folder::queueWatchedPath);
    connect(_folderWatcher.data(), &FolderWatcher::lostChanges, this, &Folder::slotNextSyncFullLocalDiscovery);
    connect(_folderWatcher.data(), &FolderWatcher::becameUnreliable, this, &Folder::slotWatcherUnreliable);
    if (_accountState->account()->capabilities().filesLockAvailable()) {
        connect(_folderWatcher.data(), &FolderWatcher::filesLockReleased, this, &Folder::slotFilesLockReleased,
            Qt::UniqueConnection);
    }
    _folderWatcher->init(path());
    _folderWatcher->startNotificationTest(path() + QStringLiteral(".skarvelinsync.log"));
}

void Folder::slotCapabilitiesChanged()
{
    if (_beingRemoved)
        return;
    if (_folderWatcher && _accountState->account()->capabilities().filesLockAvailable()) {
        connect(_folderWatcher.data(), &FolderWatcher::filesLockReleased, this, &Folder::slotFilesLockReleased,
            Qt::UniqueConnection);
    }
}

void Folder::slotWatchedPathChanged(const QString &changedPath, ChangeReason reason)
{
    // Reports queued before the removal (the journal's own files going
    // among them) find neither journal nor virtual-file instance.
    if (_beingRemoved)
        return;
    if (_localRootLost) {
        // A folder that is back still fills: it resumes once it is quiet.
        if (_localRootQuiet.isValid())
            _localRootQuiet.start();
        return;
    }
    if (changedPath == cleanPath()) {
        // The root itself: moved away or deleted, replaced by another folder
        // or a link to one, or watched again after that (the watcher asked
        // for a full read of it then).
        if (_identity.look() != FolderIdentity::Found::Same)
            setLocalRootLost();
        else
            scheduleThisFolderSoon();
        return;
    }
    if (!changedPath.startsWith(path())) {
        qCDebug(lcFolder) << "Changed path is not contained in folder, ignoring:" << changedPath;
        return;
    }
    const QString relativePath = changedPath.mid(path().size());

    bool ignored = changedPath.isEmpty()
        || (_engine->excludedFiles().isExcluded(changedPath, path(), _definition.ignoreHiddenFiles)
            && !Utility::isConflictFile(changedPath));
    // A name this system cannot take is not synced either, but a run has
    // to find it to tell the user: its change is not dropped like that of
    // an excluded file. In an excluded folder no run looks for it.
    if (ignored && !relativePath.isEmpty()) {
        const auto nameRule = _engine->excludedFiles().traversalPatternMatch(relativePath, ItemTypeFile);
        const int lastSlash = relativePath.lastIndexOf(QLatin1Char('/'));
        if ((nameRule == QUARN_EXCLUDE_INVALID_CHAR || nameRule == QUARN_EXCLUDE_LONG_NAME)
            && (lastSlash < 0
                || !_engine->excludedFiles().isExcluded(
                    path() + relativePath.left(lastSlash), path(), _definition.ignoreHiddenFiles)))
            ignored = false;
    }
    if (ignored) {
        qCDebug(lcFolder) << "* Ignoring file" << changedPath;
        const auto pinState = _vfs->pinState(relativePath);
        if (!pinState || *pinState != PinState::Excluded) {
            if (!_vfs->setPinState(relativePath, PinState::Excluded))
                qCWarning(lcFolder) << "Could not set pin state of" << relativePath << "to excluded";
        }
        return;
    }

    const auto pinState = _vfs->pinState(relativePath);
    if (pinState && *pinState == PinState::Excluded) {
        if (!_vfs->setPinState(relativePath, PinState::Inherited)) {
            qCWarning(lcFolder) << "Could not switch pin state of" << relativePath << "from" << *pinState
                                << "to inherited";
        }
    }

    // Also a change the engine made itself: the next partial discovery
    // must look at it.
    _localDiscoveryTracker->addTouchedPath(relativePath);

    // The engine's own write, or an edit made right after it. Once the run
    // is over, the journal holds what the run left (size, time, inode) and
    // tells the two apart below; while it goes on, the path is looked at
    // again once the write's touched time is over.
    const bool touched = _engine->wasFileTouched(changedPath);
    if (touched && _engine->isSyncRunning()) {
        qCDebug(lcFolder) << "Changed path was touched by SyncEngine, looking at it again later:" << changedPath;
        _touchedChanges.insert(changedPath);
        if (!_touchedRecheckTimer.isActive())
            _touchedRecheckTimer.start();
        return;
    }

    SyncJournalFileRecord record;
    if (!_journal.getFileRecord(relativePath.toUtf8(), &record)) {
        qCWarning(lcFolder) << "could not get file from local DB" << relativePath;
        record = SyncJournalFileRecord();
    }

    if (touched) {
        // A folder the run made or touched (what changes in it is reported
        // for itself), or a name the run removed or moved away: its own.
        const QFileInfo touchedInfo(changedPath);
        if ((touchedInfo.isDir() && !touchedInfo.isSymLink())
            || (!touchedInfo.exists() && !touchedInfo.isSymLink() && !record.isValid())) {
            qCDebug(lcFolder) << "Changed path was touched by SyncEngine, ignoring:" << changedPath;
            return;
        }
    }

    if (reason != ChangeReason::UnLock) {
        // Saving without change, or a notification for a mere read, leaves
        // size and time alone: nothing to sync. Another file put in the
        // recorded one's place (a conflict copy kept, a file put back by
        // hand) may have its size and time but not its content. A pin-state
        // change alters only attributes, yet must run.
        bool spurious = record.isValid() && !FileSystem::fileChanged(changedPath, record._fileSize, record._modtime)
            && !otherFileInPlace(changedPath, record);
        if (spurious && pinState) {
            if (*pinState == PinState::AlwaysLocal && record.isVirtualFile())
                spurious = false;
            if (*pinState == PinState::OnlineOnly && record.isFile())
                spurious = false;
        }
        if (spurious) {
            qCInfo(lcFolder) << "Ignoring spurious notification for file" << relativePath;
            return;
        }
    }

    warnOnNewExcludedItem(record, relativePath);
    emit watchedFileChangedExternally(changedPath);
    // A file saved a moment ago could not go up yet: it brings a run once
    // it is old enough. Saved again meanwhile, it waits longer.
    const QFileInfo changedInfo(changedPath);
    if (changedInfo.isFile() && !changedInfo.isSymLink()) {
        if (const qint64 wait = SyncEngine::msecsUntilOldEnoughForUpload(FileSystem::getModTime(changedPath))) {
            addYoungFile(changedPath, wait);
            // Not in sync until it is up: the folder waits for its run.
            // A paused folder stays paused: nothing of it waits for a run.
            const auto status = _syncResult.status();
            if (!isBusy() && !_finishPending && !_definition.paused && status != SyncResult::NotYetStarted) {
                prepareToSync();
                emit syncStateChange();
            }
            return;
        }
    }
    scheduleThisFolderSoon();
}

void Folder::queueWatchedPath(const QString &changedPath)
{
    if (_beingRemoved)
        return;
    if (_localRootLost) {
        // A lost folder only needs to know that something came.
        dropQueuedWatchedPaths();
        if (_localRootQuiet.isValid())
            _localRootQuiet.start();
        return;
    }
    // Whether the root is still the folder decides whether anything below
    // it is worth a look: it goes before the paths queued already.
    // (A path below the root is longer than path(); the cheap test first.)
    if (changedPath.size() < path().size() && changedPath == cleanPath()) {
        _queuedWatchedRoot = true;
    } else if (!_queuedWatchedPathSet.contains(changedPath)) {
        _queuedWatchedPathSet.insert(changedPath);
        _queuedWatchedPaths.append(changedPath);
    }
    if (!_queuedWatchedPathsScheduled) {
        _queuedWatchedPathsScheduled = true;
        QTimer::singleShot(0, this, &Folder::handleQueuedWatchedPaths);
    }
}

void Folder::dropQueuedWatchedPaths()
{
    _queuedWatchedPaths.clear();
    _queuedWatchedPathSet.clear();
    _queuedWatchedRoot = false;
}

void Folder::handleQueuedWatchedPaths()
{
    // Each path costs a stat, the exclude rules, a journal read and its
    // pin state: a slice of them at a time keeps the socket API and the
    // windows answering while a tree of thousands of files is reported.
    static constexpr qint64 sliceMsecs = 20;
    _queuedWatchedPathsScheduled = false;
    QElapsedTimer slice;
    slice.start();
    if (std::exchange(_queuedWatchedRoot, false))
        slotWatchedPathChanged(cleanPath(), ChangeReason::Other);
    while (!_queuedWatchedPaths.isEmpty()) {
        if (_beingRemoved || _localRootLost) {
            // What is left only tells that something changed.
            if (_localRootLost && _localRootQuiet.isValid())
                _localRootQuiet.start();
            dropQueuedWatchedPaths();
            return;
        }
        if (slice.elapsed() >= sliceMsecs) {
            _queuedWatchedPathsScheduled = true;
            QTimer::singleShot(0, this, &Folder::handleQueuedWatchedPaths);
            return;
        }
        const QString changedPath = _queuedWatchedPaths.takeFirst();
        _queuedWatchedPathSet.remove(changedPath);
        slotWatchedPathChanged(changedPath, ChangeReason::Other);
    }
}

void Folder::slotRecheckTouchedChanges()
{
    const auto paths = std::exchange(_touchedChanges, {});
    for (const auto &path : paths)
        slotWatchedPathChanged(path, ChangeReason::Other);
}

bool Folder::waitsForFilesToAge() const
{
    const auto status = _syncResult.status();
    return !_youngFiles.isEmpty() && !_definition.paused
        && (status == SyncResult::NotYetStarted || status == SyncResult::Success) && !isBusy();
}

void Folder::addYoungFile(const QString &path, qint64 wait)
{
    _youngFiles.insert(path);
    // The first file to come of age decides when to look again.
    if (!_youngFilesTimer.isActive() || _youngFilesTimer.remainingTime() > wait)
        _youngFilesTimer.start(int(wait));
}

void Folder::slotCheckYoungFiles()
{
    if (_beingRemoved)
        return;
    bool runWanted = false;
    qint64 nextWait = -1;
    for (auto it = _youngFiles.begin(); it != _youngFiles.end();) {
        const qint64 modtime = FileSystem::fileExists(*it) ? FileSystem::getModTime(*it) : 0;
        const qint64 wait = modtime > 0 ? SyncEngine::msecsUntilOldEnoughForUpload(modtime) : 0;
        if (wait == 0) {
            runWanted = true;
            it = _youngFiles.erase(it);
        } else {
            nextWait = nextWait < 0 ? wait : qMin(nextWait, wait);
            ++it;
        }
    }
    if (nextWait >= 0)
        _youngFilesTimer.start(int(nextWait));
    if (runWanted) {
        qCInfo(lcFolder) << "Files changed a moment ago are old enough to go up now";
        slotScheduleThisFolder();
    }
}

void Folder::warnOnNewExcludedItem(const SyncJournalFileRecord &record, const QString &relativePath)
{
    if (record.isValid())
        return;
    const QFileInfo info(path() + relativePath);
    if (!info.exists())
        return;
    bool ok = false;
    const auto blackList = _journal.getSelectiveSyncList(SyncJournalDb::BlackList, &ok);
    if (!ok || !blackList.contains(relativePath + QLatin1Char('/')))
        return;

    const QString message = info.isDir()
        ? tr("The folder %1 was created but was excluded from synchronization previously. "
             "Data inside it will not be synchronized.")
              .arg(info.filePath())
        : tr("The file %1 was created but was excluded from synchronization previously. "
             "It will not be synchronized.")
              .arg(info.filePath());
    Logger::instance()->postOptionalGuiLog(Theme::instance()->appNameGUI(), message);
}

void Folder::slotWatcherUnreliable(const QString &message)
{
    if (_beingRemoved)
        return;
    qCWarning(lcFolder) << "Folder watcher for" << path() << "became unreliable:" << message;
    const QString fullMessage =
        tr("Changes in synchronized folders could not be tracked reliably.\n"
           "\n"
           "This means that the synchronization client might not upload local changes "
           "immediately and will instead only scan for local changes and upload them "
           "occasionally (every two hours by default).\n"
           "\n"
           "%1")
            .arg(message);
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(), fullMessage);
}

void Folder::slotFilesLockReleased(const QSet<QString> &files)
{
    if (_beingRemoved)
        return;
    qCDebug(lcFolder) << "Going to unlock office files" << files;

    for (const auto &file : files) {
        // Only documents inside this folder: the relative path goes into a
        // server request.
        if (!file.startsWith(path()))
            continue;
        const QString relativePath = file.mid(cleanPath().size() + 1);
        SyncJournalFileRecord record;
        const bool canUnlock = _journal.getFileRecord(relativePath, &record) && record.isValid()
            && record._lockstate._locked
            && record._lockstate._lockOwnerType == static_cast<qint64>(SyncFileItem::LockOwnerType::UserLock)
            && record._lockstate._lockOwnerId == _accountState->account()->davUser();
        if (!canUnlock) {
            qCDebug(lcFolder) << "Skipping file" << file << "with rec.isValid():" << record.isValid()
                              << "and rec._lockstate._lockOwnerId:" << record._lockstate._lockOwnerId
                              << "and davUser:" << _accountState->account()->davUser();
            continue;
        }
        const QString remoteFilePath = remotePathTrailingSlash() + record.path();
        qCDebug(lcFolder) << "Unlocking an office file" << remoteFilePath;
        _officeFileLockReleaseUnlockSuccess = connect(_accountState->account().data(), &Account::lockFileSuccess, this,
            [this, remoteFilePath]() {
                disconnect(_officeFileLockReleaseUnlockSuccess);
                qCDebug(lcFolder) << "Unlocking an office file succeeded" << remoteFilePath;
                // Through the scheduler like every run: one folder at a time.
                emit scheduleRequested(this);
            });
        _officeFileLockReleaseUnlockFailure = connect(_accountState->account().data(), &Account::lockFileError, this,
            [this, remoteFilePath](const QString &message) {
                disconnect(_officeFileLockReleaseUnlockFailure);
                qCWarning(lcFolder) << "Failed to unlock a file:" << remoteFilePath << message;
            });
        _accountState->account()->setLockFileState(remoteFilePath, &_journal, SyncFileItem::LockStatus::UnlockedItem,
            path(), openLocalRoot());
    }
}

// ---------------------------------------------------------------------------
// ETag check

RequestEtagJob *Folder::etagJob() const
{
    return _requestEtagJob.data();
}

void Folder::slotRunEtagJob()
{
    if (_beingRemoved)
        return;
    qCInfo(lcFolder) << "Trying to check" << remoteUrl().toString() << "for changes via ETag check. (time since last sync:"
                     << (msecSinceLastSync() / 1000) << "s)";

    if (_requestEtagJob) {
        qCInfo(lcFolder) << remoteUrl().toString() << "has ETag job queued, not trying to sync";
        return;
    }

    if (!canSync()) {
        qCInfo(lcFolder) << "Not syncing.  :" << remoteUrl().toString() << _definition.paused
                         << AccountState::stateString(_accountState->state());
        return;
    }

    // A link switched to another folder leaves the folder watched here
    // quiet: each poll looks whether the path still leads to this folder.
    if (!isBusy() && _identity.look() != FolderIdentity::Found::Same) {
        setLocalRootLost();
        return;
    }

    _requestEtagJob = new RequestEtagJob(_accountState->account(), remotePath(), this);
    _requestEtagJob->setTimeout(60000);
    connect(_requestEtagJob.data(), &RequestEtagJob::etagRetrieved, this, &Folder::etagRetrieved);
    // The folder manager starts it when no other folder's request runs; a
    // folder the manager does not hold starts its own. The job deletes
    // itself when done.
    auto *folderMan = FolderMan::instance();
    if (folderMan && folderMan->map().value(alias()) == this)
        folderMan->slotScheduleETagJob(alias(), _requestEtagJob.data());
    else
        _requestEtagJob->start();
}

void Folder::etagRetrieved(const QByteArray &etag, const QDateTime &time)
{
    if (_beingRemoved)
        return;
    // A server that answers is a reason to sync again.
    if (auto *folderMan = FolderMan::instance())
        folderMan->setSyncEnabled(true);

    if (_lastEtag != etag) {
        qCInfo(lcFolder) << "Compare etag with previous etag: last:" << _lastEtag << ", received:" << etag << "-> CHANGED";
        _lastEtag = etag;
        slotScheduleThisFolder();
    }

    _accountState->recordSuccessfulEtagRequest(time);
}

void Folder::etagRetrievedFromSyncEngine(const QByteArray &etag, const QDateTime &time)
{
    if (_beingRemoved)
        return;
    qCInfo(lcFolder) << "Root etag from during sync:" << etag;
    _accountState->recordSuccessfulEtagRequest(time);
    _lastEtag = etag;
}

// ---------------------------------------------------------------------------
// Notices and selective-sync lists

void Folder::showSyncResultPopup()
{
    if (_syncResult.firstNewConflictItem()) {
        const QString file = QDir::toNativeSeparators(_syncResult.firstNewConflictItem()->destination());
        const int count = _syncResult.numNewConflictItems();
        const QString text = count == 1
            ? tr("%1 has a sync conflict. Please check the conflict file!").arg(file)
            : count == 2 ? tr("%1 and 1 other file have sync conflicts.").arg(file)
                         : tr("%1 and %2 other files have sync conflicts.").arg(file).arg(count - 1);
        if (count > 0)
            Logger::instance()->postOptionalGuiLog(tr("Sync Activity"), text);
    }

    // Only failures that were not told before make a notice: a file that
    // fails again at its retry, or is skipped until then, is no news.
    QStringList newFailures;
    for (const QString &file : qAsConst(_runFailures)) {
        if (!_announcedFailures.contains(file))
            newFailures.append(file);
    }
    for (const QString &file : qAsConst(_runFailures))
        _announcedFailures.insert(file);
    _runFailures.clear();
    const int errorCount = newFailures.size();
    if (errorCount > 0) {
        const QString file = QDir::toNativeSeparators(newFailures.first());
        const QString text = errorCount == 1
            ? tr("%1 could not be synced due to an error. See the log for details.").arg(file)
            : tr("%1 and %n other file(s) could not be synced due to errors. See the log for details.", "", errorCount - 1)
                  .arg(file);
        Logger::instance()->postOptionalGuiLog(tr("Sync Activity"), text);
    }

    qCInfo(lcFolder) << "Folder" << _syncResult.folder() << "sync result: " << _syncResult.status();
}

void Folder::noteFailureForNotice(const SyncFileItem &item)
{
    switch (item._status) {
    case SyncFileItem::FatalError:
    case SyncFileItem::NormalError:
        if (!_runFailures.contains(item._file))
            _runFailures.append(item._file);
        break;
    case SyncFileItem::BlacklistedError:
    case SyncFileItem::SoftError:
    case SyncFileItem::DetailError:
    case SyncFileItem::FileLocked:
        // Still failing, or waiting for its retry: told already if at all.
        break;
    default:
        // Synced, ignored or in conflict now: a later failure is news.
        _announcedFailures.remove(item._file);
        break;
    }
}

void Folder::slotAboutToRemoveAllFiles(SyncFileItem::Direction direction, std::function<void(bool)> callback)
{
    // The run of a removed folder is ending: nothing is deleted for it.
    if (_beingRemoved) {
        callback(true);
        return;
    }
    const ConfigFile cfg;
    if (!cfg.promptDeleteFiles()) {
        callback(false);
        return;
    }

    const QString msg = direction == SyncFileItem::Down
        ? tr("All files in the sync folder \"%1\" folder were deleted on the server.\n"
             "These deletes will be synchronized to your local sync folder, making such files "
             "unavailable unless you have a right to restore. \n"
             "If you decide to restore the files, they will be re-synced with the server if you have rights to do so.\n"
             "If you decide to delete the files, they will be unavailable to you, unless you are the owner.")
        : tr("All the files in your local sync folder \"%1\" were deleted. These deletes will be "
             "synchronized with your server, making such files unavailable unless restored.\n"
             "Are you sure you want to sync those actions with the server?\n"
             "If this was an accident and you decide to keep your files, they will be re-synced from the server.");

    auto *msgBox = new QMessageBox(QMessageBox::Warning, tr("Remove All Files?"), msg.arg(shortGuiLocalPath()),
        QMessageBox::NoButton);
    msgBox->setTextFormat(Qt::PlainText);
    msgBox->setAttribute(Qt::WA_DeleteOnClose);
    msgBox->setWindowFlags(msgBox->windowFlags() | Qt::WindowStaysOnTopHint);
    msgBox->addButton(tr("Remove all files"), QMessageBox::DestructiveRole);
    QPushButton *keepBtn = msgBox->addButton(tr("Keep files"), QMessageBox::AcceptRole);

    // No other run of this folder may start while the question is open.
    const bool oldPaused = syncPaused();
    setSyncPaused(true);

    connect(msgBox, &QMessageBox::finished, this, [msgBox, keepBtn, callback, oldPaused, this] {
        if (_beingRemoved) {
            // Removed while the question was open: its run ends deleting
            // nothing, and neither journal nor settings come back.
            callback(true);
            return;
        }
        const bool cancel = msgBox->clickedButton() == keepBtn;
        callback(cancel);
        if (cancel) {
            // Compare with the server afresh: the next run brings the files
            // back instead of deleting them on the other side.
            FileSystem::setFolderMinimumPermissions(path());
            _journal.clearFileTable();
            _lastEtag.clear();
        }
        // The pause flag first: a folder still paused would not be queued.
        setSyncPaused(oldPaused);
        if (cancel)
            slotScheduleThisFolder();
    });
    // Deleted with the folder when the folder goes first.
    connect(this, &QObject::destroyed, msgBox, &QObject::deleteLater);
    msgBox->open();
}

void Folder::slotNewBigFolderDiscovered(const QString &newF, bool isExternal)
{
    if (_beingRemoved)
        return;
    QString newFolder = newF;
    if (!newFolder.endsWith(QLatin1Char('/')))
        newFolder.append(QLatin1Char('/'));

    // Not downloaded until the user decides.
    bool ok1 = false;
    bool ok2 = false;
    QStringList blackList = _journal.getSelectiveSyncList(SyncJournalDb::BlackList, &ok1);
    const QStringList whiteList = _journal.getSelectiveSyncList(SyncJournalDb::WhiteList, &ok2);
    if (ok1 && ok2 && !blackList.contains(newFolder) && !whiteList.contains(newFolder)) {
        blackList.append(newFolder);
        _journal.setSelectiveSyncList(SyncJournalDb::BlackList, blackList);
    }

    bool ok3 = false;
    QStringList undecidedList = _journal.getSelectiveSyncList(SyncJournalDb::UndecidedList, &ok3);
    if (!ok3)
        return;
    if (!undecidedList.contains(newFolder)) {
        undecidedList.append(newFolder);
        _journal.setSelectiveSyncList(SyncJournalDb::UndecidedList, undecidedList);
        emit newBigFolderDiscovered(newFolder);
    }

    const ConfigFile cfg;
    QString message = !isExternal
        ? tr("A new folder larger than %1 MB has been added: %2.\n").arg(cfg.newBigFolderSizeLimit().second).arg(newF)
        : tr("A folder from an external storage has been added.\n");
    message += tr("Please go in the settings to select it if you wish to download it.");
    Logger::instance()->postOptionalGuiLog(Theme::instance()->appNameGUI(), message);
}

void Folder::removeLocalE2eFiles()
{
    if (_beingRemoved)
        return;
    qCDebug(lcFolder) << "Removing local E2EE files";

    QStringList e2eFoldersToBlacklist;
    const auto couldGetFiles = _journal.getFilesBelowPath(QByteArray(), [this, &e2eFoldersToBlacklist](const SyncJournalFileRecord &rec) {
        if (!rec.isValid() || !rec.isE2eEncrypted() || !rec.isDirectory())
            return;

        // Only the top-most encrypted directory is listed.
        bool parentIsEncrypted = false;
        QString parentPath = rec.path();
        while (true) {
            const int slash = parentPath.lastIndexOf(QLatin1Char('/'));
            if (slash <= 0)
                break;
            parentPath = parentPath.left(slash);
            SyncJournalFileRecord parentRec;
            if (!_journal.getFileRecord(parentPath, &parentRec)) {
                qCWarning(lcFolder) << "Failed to get file record for" << parentPath;
                continue;
            }
            if (parentRec.isValid() && parentRec.isE2eEncrypted()) {
                parentIsEncrypted = true;
                break;
            }
        }
        if (parentIsEncrypted)
            return;

        QString path = rec.path();
        if (!path.endsWith(QLatin1Char('/')))
            path.append(QLatin1Char('/'));
        e2eFoldersToBlacklist.append(path);
    });

    if (!couldGetFiles) {
        qCWarning(lcFolder) << "Could not fetch E2EE folders to blacklist in this folder:" << path();
        return;
    }
    if (e2eFoldersToBlacklist.isEmpty()) {
        qCWarning(lcFolder) << "No E2EE folders found at path" << path();
        return;
    }

    qCInfo(lcFolder) << "About to blacklist: " << e2eFoldersToBlacklist;

    bool ok = false;
    const QStringList existingBlacklist = _journal.getSelectiveSyncList(SyncJournalDb::BlackList, &ok);
    const QSet<QString> existingBlacklistSet(existingBlacklist.begin(), existingBlacklist.end());
    QSet<QString> expandedBlacklistSet = ok ? existingBlacklistSet : QSet<QString>();
    for (const QString &path : qAsConst(e2eFoldersToBlacklist))
        expandedBlacklistSet.insert(path);

    // The paths in one of the two lists but not in both.
    const QSet<QString> oldSet = ok ? existingBlacklistSet : QSet<QString>();
    QSet<QString> changes = (oldSet - expandedBlacklistSet) + (expandedBlacklistSet - oldSet);

    QStringList newBlacklist = expandedBlacklistSet.values();
    newBlacklist.sort();
    _journal.setSelectiveSyncList(SyncJournalDb::BlackList, newBlacklist);
    QStringList changeList = changes.values();
    changeList.sort();
    // The restore list tells which folders come back once the keys are
    // there: folders listed by an earlier call stay listed, or they would
    // stay black-listed for good.
    bool restoreOk = false;
    const QStringList oldRestoreList = _journal.getSelectiveSyncList(SyncJournalDb::E2eeRestoreList, &restoreOk);
    QSet<QString> restoreSet(changes);
    if (restoreOk)
        restoreSet.unite(QSet<QString>(oldRestoreList.begin(), oldRestoreList.end()));
    QStringList restoreList = restoreSet.values();
    restoreList.sort();
    _journal.setSelectiveSyncList(SyncJournalDb::E2eeRestoreList, restoreList);

    if (!changes.isEmpty()) {
        _journal.setSelectiveSyncList(SyncJournalDb::UndecidedList, QStringList());
        if (isBusy())
            slotTerminateSync();
        for (const QString &path : qAsConst(changeList)) {
            _journal.schedulePathForRemoteDiscovery(path);
            schedulePathForLocalDiscovery(path);
        }
        emit immediateSyncRequested(this);
    }
}

void Folder::acceptCaseClashConflictFileName(const QString &relativePath)
{
    if (_beingRemoved)
        return;
    qCInfo(lcFolder) << "going to delete case clash conflict record" << relativePath;
    _journal.deleteCaseClashConflictByPathRecord(relativePath);

    const QString localPath = FileSystem::pathInsideFolder(path(), relativePath);
    if (localPath.isEmpty()) {
        qCWarning(lcFolder) << "Not deleting a case clash copy outside the folder:" << relativePath;
        return;
    }
    qCInfo(lcFolder) << "going to delete" << localPath;
    FileSystem::remove(localPath);
}

} // namespace VYC
