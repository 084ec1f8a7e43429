#include "syncengine.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLocale>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QSslSocket>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "asserts.h"
#include "clientsideencryptionjobs.h"
#include "encryptionhelper.h"
#include "platform/systeminfo.h"
#include "discovery.h"
#include "discoveryphase.h"
#include "fernwoldpropagator.h"
#include "filesystem.h"
#include "networkjobs.h"
#include "quarn_exclude.h"
#include "syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "vfs.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcEngine, "skarvelin.sync.engine", QtInfoMsg)

bool SyncEngine::s_anySyncRunning = false;
std::chrono::milliseconds SyncEngine::minimumFileAgeForUpload(2000);

namespace {

    constexpr qint64 touchedFileAgeLimitMs = SyncEngine::touchedFileAgeLimit.count();
    std::function<qint64()> s_uploadAgeClock;
    constexpr qint64 scheduledSyncBucketSecs = 60;
    constexpr qint64 nearbyTimerThresholdSecs = 60;

    QString withTrailingSlash(const QString &path)
    {
        return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    }

} // namespace

SyncEngine::SyncEngine(AccountPtr account, const QString &localPath, const SyncOptions &syncOptions,
    const QString &remotePath, SyncJournalDb *journal)
    : _account(account)
    , _localPath(FileSystem::normalizedLocalFolderPath(localPath))
    , _remotePath(remotePath)
    , _journal(journal)
    , _progressInfo(new ProgressInfo)
    , _excludedFiles(new ExcludedFiles(_localPath))
    , _syncFileStatusTracker(nullptr)
    , _syncOptions(syncOptions)
{
    qRegisterMetaType<SyncFileItem>("SyncFileItem");
    qRegisterMetaType<SyncFileItemPtr>("SyncFileItemPtr");
    qRegisterMetaType<SyncFileItem::Status>("SyncFileItem::Status");
    qRegisterMetaType<SyncFileStatus>("SyncFileStatus");
    qRegisterMetaType<SyncFileItemVector>("SyncFileItemVector");
    qRegisterMetaType<SyncFileItem::Direction>("SyncFileItem::Direction");
    qRegisterMetaType<ErrorCategory>("ErrorCategory");

    ASSERT(localPath.endsWith(QLatin1Char('/')), "localPath must end with /");

    _syncFileStatusTracker = new SyncFileStatusTracker(this);
    connect(_syncFileStatusTracker, &SyncFileStatusTracker::preparedForPropagation, this, &SyncEngine::slotStatusTrackerPrepared);

    _touchedFilesClearTimer.setSingleShot(true);
    _touchedFilesClearTimer.setInterval(30 * 1000);
    connect(&_touchedFilesClearTimer, &QTimer::timeout, this, &SyncEngine::slotClearTouchedFiles);

    // "last_sync" is written at the end of every run, successful or not.
    connect(this, &SyncEngine::finished, this, [this](bool) {
        _journal->keyValueStoreSet(QStringLiteral("last_sync"), QDateTime::currentSecsSinceEpoch());
    });
}

SyncEngine::~SyncEngine()
{
    // The journal may go with the engine: no listing still running reads it.
    if (_discoveryPhase)
        _discoveryPhase->releaseJournal();
    abort();
    if (_syncRunning) {
        // A run still in propagation ends after this engine is gone; it must
        // not keep every other folder of the process from syncing.
        s_anySyncRunning = false;
        _syncRunning = false;
    }
    delete _excludedFiles;
    _excludedFiles = nullptr;
    // The tracker reads the engine while it is being torn down: remove it
    // before the members it reads.
    delete _syncFileStatusTracker;
    _syncFileStatusTracker = nullptr;
    delete _progressInfo;
    _progressInfo = nullptr;
}

void SyncEngine::setLocalPath(const QString &localPath)
{
    if (_syncRunning) {
        qCWarning(lcEngine) << "Not moving a running sync from" << _localPath << "to" << localPath;
        return;
    }
    const QString normalized = FileSystem::normalizedLocalFolderPath(localPath);
    if (normalized == _localPath)
        return;
    qCInfo(lcEngine) << "The local folder" << _localPath << "is now found at" << normalized;
    _localPath = normalized;
    _localRoot.reset();
    // Exclude lists are kept by the folder they apply to: the owner adds
    // its exclude files to the new set again.
    delete _excludedFiles;
    _excludedFiles = new ExcludedFiles(_localPath);
}

void SyncEngine::startSync()
{
    // Work handed to the journal's own thread (the folders' etags reset
    // before a careful run) is done before the run reads the journal: the
    // run waits for it here, and this thread takes its events meanwhile.
    const auto queued = _journal->queuedWork();
    if (!queued.isFinished()) {
        qCInfo(lcEngine) << "The run starts once the journal's queued work is done";
        auto *watcher = new QFutureWatcher<void>(this);
        connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher] {
            watcher->deleteLater();
            startSync();
        });
        watcher->setFuture(queued);
        return;
    }

    _remoteFolderMissing = false;
    if (_journal->exists()) {
        const auto pollInfos = _journal->getPollInfos();
        // Records that the clean-up could not finish stay for the next
        // attempt; starting it again at once would never end.
        const bool pollsJustCleanedUp = _pollsJustCleanedUp;
        _pollsJustCleanedUp = false;
        if (!pollInfos.isEmpty() && !pollsJustCleanedUp) {
            qCInfo(lcEngine) << "Finish Poll jobs before starting a sync";
            auto *job = new CleanupPollsJob(_account, _journal, _localPath, _syncOptions._vfs, this);
            connect(job, &CleanupPollsJob::finished, this, [this] {
                _pollsJustCleanedUp = true;
                startSync();
            });
            connect(job, &CleanupPollsJob::aborted, this, &SyncEngine::slotCleanPollsJobAborted);
            job->start();
            return;
        }

        // Locks that an interrupted run left on encrypted folders: release
        // them. The run does not wait; any answer clears the journal's row.
        // A lock that a live job of this program holds is not left behind.
        const auto lockedFolders = _journal->e2EeLockedFolders();
        for (const auto &folder : lockedFolders) {
            if (_account->holdsE2eFolderLock(folder.first)) {
                qCInfo(lcEngine) << "folder lock of" << folder.first << "is held by a running job, kept";
                continue;
            }
            qCInfo(lcEngine) << "start unlock job for folderId:" << folder.first;
            const QByteArray token = _account->e2e()
                ? EncryptionHelper::decryptStringAsymmetric(_account->e2e()->_privateKey, folder.second)
                : QByteArray();
            auto *unlockJob = new UnlockEncryptFolderApiJob(_account, folder.first, token, _journal, this);
            unlockJob->start();
        }
    }

    if (_syncRunning)
        return;
    if (s_anySyncRunning) {
        // Another engine of the process runs: whoever started this one
        // must know that no run and no finished() follows.
        qCInfo(lcEngine) << "Another sync is running, not starting";
        emit startRefused();
        return;
    }

    s_anySyncRunning = true;
    _syncRunning = true;
    _anotherSyncNeeded = NoFollowUp;
    _runCutShort = false;
    _propagationFinished = false;
    _filesTooYoungToUpload.clear();
    _touchedFilesClearTimer.stop();
    _hasKeptFiles = false;
    _hasRemovals = false;
    _conflictFilesSeen.clear();
    _namesLeftHere.clear();
    _progressInfo->reset();
    ++_runId;
    _runAwaitingRemoveAllAnswer = 0;
    _runAwaitingRemovalsAnswer = 0;
    _runAwaitingStatusTracker = 0;

    // The folder is taken once, here, and held: what takes its path later
    // is never listed or changed by this run.
    _runRoot = _localRoot ? _localRoot : LocalTree::Root::open(_localPath);
    if (!_runRoot) {
        _anotherSyncNeeded = FollowUpLater;
        emit syncError(QStringLiteral("Unable to find local sync folder."), ErrorCategory::GenericError);
        finalize(false);
        return;
    }
    if (!confirmLocalRoot())
        return;

    {
        const qint64 minFree = criticalFreeSpaceLimit();
        const qint64 freeBytes = Utility::freeDiskSpace(_localPath);
        if (freeBytes >= 0) {
            if (freeBytes < minFree) {
                qCWarning(lcEngine) << "Too little space available at" << _localPath << ". Have" << freeBytes
                                    << "bytes and require at least" << minFree << "bytes";
                _anotherSyncNeeded = FollowUpLater;
                //: Placeholders are postfixed with file sizes using Utility::octetsToString()
                emit syncError(tr("Only %1 are available, need at least %2 to start")
                                   .arg(Utility::octetsToString(freeBytes), Utility::octetsToString(minFree)),
                    ErrorCategory::GenericError);
                finalize(false);
                return;
            }
            qCInfo(lcEngine) << "There are" << freeBytes << "bytes available at" << _localPath;
        } else {
            qCWarning(lcEngine) << "Could not determine free space available at" << _localPath;
        }
    }

    _syncItems.clear();
    _syncItemsSorted = true;
    _anythingToPropagate = false;

    if (!_journal->exists()) {
        qCInfo(lcEngine) << "New sync (no sync journal exists)";
    } else {
        qCInfo(lcEngine) << "Sync with existing sync journal";
    }
    qCInfo(lcEngine) << "Using Qt " << qVersion() << " SSL library " << QSslSocket::sslLibraryVersionString()
                     << " on " << Utility::platformName();

    if (!_journal->open()) {
        qCWarning(lcEngine) << "No way to create a sync journal!";
        QString message = tr("Unable to open or create the local sync database. Make sure you have write access in the sync folder.");
        const QString reason = _journal->lastDatabaseError();
        if (!reason.isEmpty())
            message += QLatin1Char(' ') + tr("The database reported: %1").arg(reason);
        emit syncError(message, ErrorCategory::GenericError);
        finalize(false);
        return;
    }

    _journal->clearEtagStorageFilter();
    _excludedFiles->setExcludeConflictFiles(!_account->capabilities().uploadConflictFiles());
    _lastLocalDiscoveryStyle = _localDiscoveryStyle;

    if (_syncOptions._vfs && _syncOptions._vfs->mode() == Vfs::WithSuffix && _syncOptions._vfs->fileSuffix().isEmpty()) {
        emit syncError(tr("Using virtual files with suffix, but suffix is not set"), ErrorCategory::GenericError);
        finalize(false);
        return;
    }

    bool ok = false;
    const auto selectiveSyncBlackList = _journal->getSelectiveSyncList(SyncJournalDb::BlackList, &ok);
    if (!ok) {
        qCWarning(lcEngine) << "Could not retrieve selective sync list from DB";
        emit syncError(tr("Unable to read the blacklist from the local database"), ErrorCategory::GenericError);
        finalize(false);
        return;
    }
    qCInfo(lcEngine) << (selectiveSyncBlackList.isEmpty() ? "NOT Using Selective Sync" : "Using Selective Sync");

    processCaseClashConflictsBeforeDiscovery();

    // Discovery reads a few journal rows for every file it finds; outside a
    // transaction each read would take and drop the database's locks and
    // look at its files again. What discovery itself writes is committed
    // with the rest after it ("Post discovery").
    _journal->commitIfNeededAndStartNewTransaction(QStringLiteral("Discovery start"));

    _runStopWatch.start();
    _progressInfo->_status = ProgressInfo::Starting;
    emit transmissionProgress(*_progressInfo);

    qCInfo(lcEngine) << "#### Discovery start ####################################################";
    qCInfo(lcEngine) << "Server" << _account->serverVersion() << (_account->isHttp2Supported() ? "Using HTTP/2" : "");
    _progressInfo->_status = ProgressInfo::Discovery;
    emit transmissionProgress(*_progressInfo);

    delete _discoveryPhase.data();
    _discoveryPhase = new DiscoveryPhase;
    // Taken before anything is listed: whatever this run reads or writes of
    // a file's content, it does from this second on.
    _discoveryPhase->_startedAt = _secondsClock ? _secondsClock() : QDateTime::currentSecsSinceEpoch();
    _discoveryPhase->_acceptedInvalidFileNames = _acceptedInvalidFileNames;
    _discoveryPhase->_account = _account;
    _discoveryPhase->_excludes = _excludedFiles;
    const QString excludeFilePath = _localPath + QStringLiteral(".sync-exclude.lst");
    if (QFile::exists(excludeFilePath)) {
        _excludedFiles->addExcludeFilePath(excludeFilePath);
        _excludedFiles->reloadExcludeFiles();
    }
    _discoveryPhase->_statedb = _journal;
    _discoveryPhase->_localDir = _localPath;
    _discoveryPhase->_localRoot = _runRoot;
    _discoveryPhase->_remoteFolder = withTrailingSlash(_remotePath);
    _discoveryPhase->_syncOptions = _syncOptions;
    _discoveryPhase->_shouldDiscoverLocally = [this](const QString &path) {
        const bool result = shouldDiscoverLocally(path);
        qCDebug(lcEngine) << "shouldDiscoverLocaly" << path << (result ? "true" : "false");
        return result;
    };
    _discoveryPhase->setSelectiveSyncBlackList(selectiveSyncBlackList);
    const auto selectiveSyncWhiteList = _journal->getSelectiveSyncList(SyncJournalDb::WhiteList, &ok);
    if (!ok) {
        qCWarning(lcEngine) << "Unable to read selective sync list, aborting.";
        emit syncError(tr("Unable to read from the sync journal."), ErrorCategory::GenericError);
        finalize(false);
        return;
    }
    _discoveryPhase->setSelectiveSyncWhiteList(selectiveSyncWhiteList);

    QString invalidFilenamePattern = _account->capabilities().invalidFilenameRegex();
    if (invalidFilenamePattern.isNull() && _account->serverVersionInt() < Account::makeServerVersion(8, 1, 0)) {
        invalidFilenamePattern = QStringLiteral("[\\\\:?*\"<>|]");
    }
    if (!invalidFilenamePattern.isEmpty()) {
        _discoveryPhase->_invalidFilenameRx = QRegularExpression(invalidFilenamePattern);
    }
    _discoveryPhase->_serverBlacklistedFiles = _account->capabilities().blacklistedFiles();
    _discoveryPhase->_ignoreHiddenFiles = _ignoreHiddenFiles;

    // A conflict copy gone since the last run: the user settled the
    // conflict, perhaps by writing the copy over its file in place with its
    // time kept, where size, time and inode still read as recorded.
    // Discovery compares such a file's content with its record.
    const LocalTree tree = localTree();
    _conflictCopiesGoneAtStart.clear();
    for (const auto &copyPath : _journal->conflictRecordPaths()) {
        LocalTree::EntryType onDisk = LocalTree::EntryType::Missing;
        if (!tree.entryType(_localPath + QString::fromUtf8(copyPath), &onDisk)
            || onDisk != LocalTree::EntryType::Missing) {
            continue;
        }
        _conflictCopiesGoneAtStart.insert(copyPath);
        const ConflictRecord conflict = _journal->conflictRecord(copyPath);
        if (!conflict.isValid())
            continue;
        if (!conflict.initialBasePath.isEmpty())
            _discoveryPhase->_settledConflictBases.insert(QString::fromUtf8(conflict.initialBasePath));
        if (!conflict.baseFileId.isEmpty())
            _discoveryPhase->_settledConflictBaseIds.insert(conflict.baseFileId);
    }

    connect(_discoveryPhase.data(), &DiscoveryPhase::itemDiscovered, this, &SyncEngine::slotItemDiscovered);
    connect(_discoveryPhase.data(), &DiscoveryPhase::newBigFolder, this, &SyncEngine::newBigFolder);
    connect(_discoveryPhase.data(), &DiscoveryPhase::serverInMaintenance, this, &SyncEngine::serverInMaintenance);
    connect(_discoveryPhase.data(), &DiscoveryPhase::fatalError, this, [this](const QString &errorString, ErrorCategory errorCategory) {
        _remoteFolderMissing = _discoveryPhase && _discoveryPhase->_remoteRootMissing;
        qCWarning(lcEngine) << "Discovery stopped the run:" << errorString;
        emit syncError(errorString, errorCategory);
        finalize(false);
    });
    connect(_discoveryPhase.data(), &DiscoveryPhase::finished, this, &SyncEngine::slotDiscoveryFinished);
    connect(_discoveryPhase.data(), &DiscoveryPhase::silentlyExcluded,
        _syncFileStatusTracker, &SyncFileStatusTracker::slotAddSilentlyExcluded);

    const qint64 lastSync = _journal->keyValueStoreGetInt(QStringLiteral("last_sync"), 0);
    ProcessDirectoryJob *rootJob = nullptr;
    if (_singleItemDiscoveryOptions.isValid()) {
        _discoveryPhase->_listExclusiveFiles.clear();
        _discoveryPhase->_listExclusiveFiles.push_back(_singleItemDiscoveryOptions.filePath);
    }
    if (_singleItemDiscoveryOptions.isValid() && _singleItemDiscoveryOptions.discoveryDirItem) {
        ProcessDirectoryJob::PathTuple path;
        path.originalPath = path.targetPath = path.serverPath = path.localPath = _singleItemDiscoveryOptions.discoveryPath;
        const auto dirItem = _singleItemDiscoveryOptions.discoveryDirItem;
        SyncJournalFileRecord record;
        const bool hasRecord = _journal->getFileRecord(dirItem->_file, &record) && record.isValid();
        PinState pinState = PinState::AlwaysLocal;
        if (_syncOptions._vfs && _syncOptions._vfs->mode() != Vfs::Off) {
            if (!hasRecord) {
                pinState = PinState::OnlineOnly;
            } else {
                const auto stored = _journal->internalPinStates().rawForPath(dirItem->_file.toUtf8());
                pinState = stored ? *stored : PinState::Unspecified;
            }
        }
        rootJob = new ProcessDirectoryJob(_discoveryPhase.data(), pinState, path, dirItem,
            hasRecord ? ProcessDirectoryJob::NormalQuery : ProcessDirectoryJob::ParentDontExist, lastSync,
            _discoveryPhase.data());
    } else {
        rootJob = new ProcessDirectoryJob(_discoveryPhase.data(), PinState::AlwaysLocal, lastSync, _discoveryPhase.data());
    }

    _discoveryPhase->startJob(rootJob);
    connect(rootJob, &ProcessDirectoryJob::etag, this, &SyncEngine::slotRootEtagReceived);
    connect(_discoveryPhase.data(), &DiscoveryPhase::addErrorToGui, this, &SyncEngine::addErrorToGui);
}

void SyncEngine::slotFolderDiscovered(bool local, const QString &folder)
{
    if (_folderProgressThrottle.isValid() && _folderProgressThrottle.elapsed() < 200) {
        return;
    }
    _folderProgressThrottle.start();
    if (local) {
        _progressInfo->_currentDiscoveredLocalFolder = folder;
        _progressInfo->_currentDiscoveredRemoteFolder.clear();
    } else {
        _progressInfo->_currentDiscoveredRemoteFolder = folder;
        _progressInfo->_currentDiscoveredLocalFolder.clear();
    }
    emit transmissionProgress(*_progressInfo);
}

void SyncEngine::slotRootEtagReceived(const QByteArray &etag, const QDateTime &time)
{
    if (_rootEtag.isEmpty()) {
        qCDebug(lcEngine) << "Root etag:" << etag;
        _rootEtag = etag;
        emit rootEtag(_rootEtag, time);
    }
}

void SyncEngine::slotItemDiscovered(const SyncFileItemPtr &item)
{
    emit itemDiscovered(item);
    if (Utility::isConflictFile(item->_file)) {
        _conflictFilesSeen.insert(item->_file);
    }

    switch (item->_instruction) {
    case QUARN_INSTRUCTION_UPDATE_METADATA:
        if (!item->isDirectory()) {
            handleMetadataOnlyChange(item);
            return;
        }
        break;
    case QUARN_INSTRUCTION_NONE:
        _hasKeptFiles = true;
        if (_account->capabilities().uploadConflictFiles() && Utility::isConflictFile(item->_file)) {
            // Conflict copies are uploaded once the user resolves them; until
            // then they show as unresolved.
            item->_errorString = tr("Unresolved conflict.");
            item->_instruction = QUARN_INSTRUCTION_IGNORE;
            item->_status = SyncFileItem::Conflict;
        }
        return;
    case QUARN_INSTRUCTION_REMOVE:
        if (!item->_isSelectiveSync) {
            _hasRemovals = true;
        }
        break;
    case QUARN_INSTRUCTION_RENAME:
        _hasKeptFiles = true;
        break;
    case QUARN_INSTRUCTION_SYNC:
    case QUARN_INSTRUCTION_TYPE_CHANGE:
        if (item->_direction == SyncFileItem::Up) {
            _hasKeptFiles = true;
        }
        break;
    default:
        break;
    }

    checkErrorBlacklisting(*item);
    _anythingToPropagate = true;

    // Appending and sorting once at the end of discovery keeps large runs
    // linear per item; the order is the one a sorted insert would give.
    _syncItems.append(item);
    _syncItemsSorted = false;

    _progressInfo->adjustTotalsForFile(*item);

    if (item->isDirectory()) {
        slotFolderDiscovered(item->_etag.isEmpty(), item->_file);
    }
}

void SyncEngine::sortSyncItems(SyncFileItemVector &items)
{
    // A sorted insert places a later item before earlier items that compare
    // equal; reversing first and sorting stably gives the same order.
    std::reverse(items.begin(), items.end());
    std::stable_sort(items.begin(), items.end(), [](const SyncFileItemPtr &a, const SyncFileItemPtr &b) { return *a < *b; });
}

bool SyncEngine::handleMetadataOnlyChange(const SyncFileItemPtr &item)
{
    if (item->_direction != SyncFileItem::Down) {
        SyncJournalFileLockInfo lockInfo;
        lockInfo._locked = item->_locked == SyncFileItem::LockStatus::LockedItem;
        lockInfo._lockOwnerDisplayName = item->_lockOwnerDisplayName;
        lockInfo._lockOwnerId = item->_lockOwnerId;
        lockInfo._lockOwnerType = static_cast<qint64>(item->_lockOwnerType);
        lockInfo._lockOwnerEditor = item->_lockEditorApp;
        lockInfo._lockTime = item->_lockTime;
        lockInfo._lockTimeout = item->_lockTimeout;
        if (!_journal->updateLocalMetadata(
                item->_file, item->_modtime, item->_size, item->_inode, lockInfo, item->_contentSeenAt, item->_changetimeNs)) {
            qCWarning(lcEngine) << "Could not update local metadata for file" << item->_file;
        }
        _hasKeptFiles = true;
        return true;
    }

    const QString filePath = _localPath + item->_file;
    SyncJournalFileRecord record;
    _journal->getFileRecord(item->_file, &record);
    // What is changed of the file here gives it a new change time: where
    // nothing else changed it since discovery listed it, the record takes
    // the new one, so that only another program's change shows later.
    qint64 changetimeBefore = 0;
    const bool untouchedSinceListed = item->_changetimeNs > 0 && FileSystem::getChangeTimeNs(filePath, &changetimeBefore)
        && changetimeBefore == item->_changetimeNs;

    bool changed = false;
    if (record.isValid()
        && item->_remotePerm.hasPermission(RemotePermissions::Write) != record._remotePerm.hasPermission(RemotePermissions::Write)) {
        const bool isReadOnly = !item->_remotePerm.isNull() && !item->_remotePerm.hasPermission(RemotePermissions::Write);
        changed = localTree().setFileReadOnlyWeak(filePath, isReadOnly);
    }
    if (item->_size != record._fileSize) {
        changed = true;
    }

    SyncJournalFileRecord newRecord = item->toSyncJournalFileRecordWithInode(filePath);
    // The server's checksum of an encrypted file is that of its blob; only
    // the record says what the file here holds, and no content moved.
    if (newRecord._checksumHeader.isEmpty() || item->isEncrypted()) {
        newRecord._checksumHeader = record._checksumHeader;
    }
    newRecord._ignoredChildrenRemote = newRecord._ignoredChildrenRemote || record._ignoredChildrenRemote;

    auto fail = [&](SyncFileItem::Status status, const QString &error, ErrorCategory category) {
        item->_status = status;
        item->_instruction = QUARN_INSTRUCTION_ERROR;
        item->_errorString = error;
        emit itemCompleted(item, category);
    };

    enum class Next { UpdateVirtualMetadata, SetModTime, WriteRecord };
    Next next;
    const bool withVfs = _syncOptions._vfs && _syncOptions._vfs->mode() != Vfs::Off;
    if (item->_type == ItemTypeFile && withVfs) {
        const auto result = _syncOptions._vfs->convertToPlaceholder(filePath, *item, QString());
        if (!result) {
            fail(SyncFileItem::NormalError, tr("Could not update file: %1").arg(result.error()), ErrorCategory::GenericError);
            return true;
        }
        next = Next::UpdateVirtualMetadata;
    } else if (!changed) {
        next = item->_modtime == record._modtime ? Next::WriteRecord : Next::SetModTime;
    } else {
        next = Next::UpdateVirtualMetadata;
    }

    if (next == Next::UpdateVirtualMetadata) {
        if (item->_type == ItemTypeVirtualFile) {
            const auto result = _syncOptions._vfs->updateMetadata(filePath, item->_modtime, item->_size, item->_fileId);
            if (!result) {
                fail(SyncFileItem::NormalError, tr("Could not update virtual file metadata: %1").arg(result.error()),
                    ErrorCategory::GenericError);
                return true;
            }
            next = Next::WriteRecord;
        } else {
            next = Next::SetModTime;
        }
    }

    if (next == Next::SetModTime) {
        if (!localTree().setModTime(filePath, item->_modtime)) {
            // A failed update is an error like the others: without a status
            // the item would look untouched and the journal stay stale.
            fail(SyncFileItem::NormalError, tr("Could not update file metadata: %1").arg(filePath), ErrorCategory::GenericError);
            return true;
        }
    }

    qint64 changetimeAfter = 0;
    if (untouchedSinceListed && FileSystem::getChangeTimeNs(filePath, &changetimeAfter))
        newRecord._changetimeNs = changetimeAfter;
    const auto written = _journal->setFileRecord(newRecord);
    if (!written) {
        item->_status = SyncFileItem::NormalError;
        item->_instruction = QUARN_INSTRUCTION_ERROR;
        item->_errorString = tr("Could not set file record to local DB: %1").arg(newRecord.path());
        qCWarning(lcEngine) << "Could not set file record to local DB" << newRecord.path();
    }
    emit itemCompleted(item, ErrorCategory::NoError);
    _hasKeptFiles = true;
    return true;
}

bool SyncEngine::confirmLocalRoot()
{
    if (_runRoot && _runRoot->isAt(_localPath))
        return true;
    qCWarning(lcEngine) << _localPath << "no longer leads to the folder this run works in: the run stops"
                        << "before acting on anything it found";
    emit syncError(tr("The sync folder %1 was moved or replaced as the sync ran; nothing was changed because of it.")
                       .arg(QDir::toNativeSeparators(_localPath)),
        ErrorCategory::GenericError);
    emit localRootChanged();
    finalize(false);
    return false;
}

void SyncEngine::slotDiscoveryFinished()
{
    if (!_discoveryPhase) {
        return;
    }

    qCInfo(lcEngine) << "#### Discovery end #################################################### "
                     << _runStopWatch.addLapTime(QStringLiteral("Discovery Finished")) << "ms";

    // What the listings found missing is acted on (removed on the server,
    // its record dropped) only while the folder is still the one at its
    // path: one moved away, with its journal or its files taken into the
    // folder now there, lacks them only at its old place.
    if (!confirmLocalRoot())
        return;

    if (!_journal->open()) {
        qCWarning(lcEngine) << "Bailing out, DB failure";
        emit syncError(tr("Cannot open the sync journal"), ErrorCategory::GenericError);
        finalize(false);
        return;
    }

    // Discovery's records are committed on the journal's own thread: a
    // large commit checkpoints the journal and waits for the disk, which
    // after a restore is still busy with the restored files. Meanwhile a
    // worker sorts the items, which takes a while too when there are many;
    // nothing reads them until it is done. This thread takes its events
    // meanwhile; the run goes on once both are done.
    const quint64 runId = _runId;
    const auto stillThisRun = [this, runId] { return _runId == runId && _syncRunning && _discoveryPhase; };
    auto waitingFor = std::make_shared<int>(2);
    const auto oneDone = [this, waitingFor, stillThisRun] {
        if (--*waitingFor == 0 && stillThisRun())
            discoveryCommitted();
    };

    auto *sorted = new QFutureWatcher<SyncFileItemVector>(this);
    connect(sorted, &QFutureWatcher<SyncFileItemVector>::finished, this, [this, sorted, stillThisRun, oneDone] {
        sorted->deleteLater();
        if (stillThisRun()) {
            _syncItems = sorted->result();
            _syncItemsSorted = true;
        }
        oneDone();
    });
    sorted->setFuture(QtConcurrent::run(
        [items = std::exchange(_syncItems, {}), alreadySorted = _syncItemsSorted]() mutable {
            if (!alreadySorted)
                sortSyncItems(items);
            return items;
        }));

    auto *committed = new QFutureWatcher<void>(this);
    connect(committed, &QFutureWatcher<void>::finished, this, [committed, oneDone] {
        committed->deleteLater();
        oneDone();
    });
    committed->setFuture(_journal->commitInBackground(QStringLiteral("Post discovery")));
}

void SyncEngine::discoveryCommitted()
{
    _progressInfo->_currentDiscoveredRemoteFolder.clear();
    _progressInfo->_currentDiscoveredLocalFolder.clear();
    _progressInfo->_status = ProgressInfo::Reconcile;
    emit transmissionProgress(*_progressInfo);

    if (_hasKeptFiles || !_hasRemovals) {
        propagateOnceRemovalsMayGo();
        return;
    }

    qCInfo(lcEngine) << "All the files are going to be changed, asking the user";
    int side = 0;
    for (const auto &item : qAsConst(_syncItems)) {
        if (item->_instruction == QUARN_INSTRUCTION_REMOVE) {
            side += item->_direction == SyncFileItem::Down ? 1 : -1;
        }
    }

    const quint64 runId = _runId;
    _runAwaitingRemoveAllAnswer = runId;
    QPointer<QObject> guard = new QObject;
    QPointer<SyncEngine> self = this;
    auto callback = [self, guard, runId](bool cancel) {
        if (!self || !guard) {
            return;
        }
        guard->deleteLater();
        // An answer that arrives after the run was aborted, or for an
        // earlier run, must neither read a released discovery phase nor
        // start a propagator outside a run.
        if (self->_runAwaitingRemoveAllAnswer != runId || !self->_syncRunning || !self->_discoveryPhase) {
            qCInfo(lcEngine) << "Ignoring a late answer to the remove-all question";
            return;
        }
        self->_runAwaitingRemoveAllAnswer = 0;
        if (cancel) {
            qCInfo(lcEngine) << "User aborted sync";
            self->_runCutShort = true;
            self->finalize(false);
            return;
        }
        self->propagateOnceRemovalsMayGo();
    };
    emit aboutToRemoveAllFiles(side >= 0 ? SyncFileItem::Down : SyncFileItem::Up, callback);
}

void SyncEngine::propagateOnceRemovalsMayGo()
{
    const int removals = int(std::count_if(_syncItems.cbegin(), _syncItems.cend(), [](const SyncFileItemPtr &item) {
        return item->_instruction == QUARN_INSTRUCTION_REMOVE && item->_direction == SyncFileItem::Up;
    }));
    if (removals == 0 || !isSignalConnected(QMetaMethod::fromSignal(&SyncEngine::aboutToSendLocalRemovals))) {
        finishDiscoveryAndPropagate();
        return;
    }

    qCInfo(lcEngine) << removals << "items removed here wait until the folder stands still";
    const quint64 runId = _runId;
    _runAwaitingRemovalsAnswer = runId;
    QPointer<SyncEngine> self = this;
    auto proceed = [self, runId](bool go) {
        // An answer for a run that ended meanwhile (aborted because its
        // folder went) must not start a propagator outside a run.
        if (!self || self->_runAwaitingRemovalsAnswer != runId || !self->_syncRunning || !self->_discoveryPhase) {
            qCInfo(lcEngine) << "Ignoring a late answer about the removals of an ended run";
            return;
        }
        self->_runAwaitingRemovalsAnswer = 0;
        if (!go) {
            qCInfo(lcEngine) << "The removals found here are not sent: the folder did not stand still";
            self->_runCutShort = true;
            self->finalize(false);
            return;
        }
        self->finishDiscoveryAndPropagate();
    };
    emit aboutToSendLocalRemovals(removals, proceed);
}

void SyncEngine::finishDiscoveryAndPropagate()
{
    // The fingerprint comes with the listing of the root: a run limited to
    // one file below it has none to compare, and nothing was restored.
    const bool rootListed = !(_singleItemDiscoveryOptions.isValid() && _singleItemDiscoveryOptions.discoveryDirItem);
    const QByteArray fingerprint = _journal->dataFingerprint();
    if (rootListed && !fingerprint.isEmpty() && _discoveryPhase && fingerprint != _discoveryPhase->_dataFingerprint) {
        qCInfo(lcEngine) << "data fingerprint changed, assume restore from backup" << fingerprint << _discoveryPhase->_dataFingerprint;
        restoreOldFiles(_syncItems);
    }

    if (_discoveryPhase && _discoveryPhase->_anotherSyncNeeded) {
        if (!_discoveryPhase->_filesNeedingScheduledSync.isEmpty()) {
            slotScheduleFilesDelayedSync();
        } else if (_anotherSyncNeeded == NoFollowUp) {
            _anotherSyncNeeded = FollowUpNow;
        }
    }
    if (_discoveryPhase && !_discoveryPhase->_filesUnscheduleSync.isEmpty()) {
        slotUnscheduleFilesDelayedSync();
    }

    qCInfo(lcEngine) << "#### Reconcile (aboutToPropagate) #################################################### "
                     << _runStopWatch.addLapTime(QStringLiteral("Reconcile (aboutToPropagate)")) << "ms";
    _localDiscoveryPaths.clear();
    emit aboutToPropagate(_syncItems);
    // The file status tracker takes many items in slices, this thread free
    // for its events in between; each item counts as syncing before any
    // completes.
    if (_syncFileStatusTracker->isPreparingPropagation()) {
        _runAwaitingStatusTracker = _runId;
        return;
    }
    startPropagation();
}

void SyncEngine::slotStatusTrackerPrepared()
{
    // A run aborted meanwhile has ended; a later one waits for its own.
    if (_runAwaitingStatusTracker != _runId || !_syncRunning || !_discoveryPhase)
        return;
    _runAwaitingStatusTracker = 0;
    startPropagation();
}

void SyncEngine::startPropagation()
{
    qCInfo(lcEngine) << "#### Reconcile (aboutToPropagate OK) #################################################### "
                     << _runStopWatch.addLapTime(QStringLiteral("Reconcile (aboutToPropagate OK)")) << "ms";

    _progressInfo->_status = ProgressInfo::Propagation;
    emit transmissionProgress(*_progressInfo);
    _progressInfo->startEstimateUpdates();

    if (!qEnvironmentVariableIsEmpty("FERNWOLD_POST_UPDATE_SCRIPT")) {
        qCWarning(lcEngine) << "**** Attention: POST_UPDATE_SCRIPT installed, but not executed because compiled with NDEBUG";
    }

    _journal->commit(QStringLiteral("post treewalk"));

    _propagator = QSharedPointer<FernwoldPropagator>(
        new FernwoldPropagator(_account, _localPath, _remotePath, _journal, _bulkUploadBlackList, _runRoot));
    _propagator->setSyncOptions(_syncOptions);
    _propagator->setExcludedFiles(_excludedFiles);
    connect(_propagator.data(), &FernwoldPropagator::itemCompleted, this, &SyncEngine::slotItemCompleted);
    connect(_propagator.data(), &FernwoldPropagator::progress, this, &SyncEngine::slotProgress);
    connect(_propagator.data(), &FernwoldPropagator::finished, this, &SyncEngine::slotPropagationFinished, Qt::QueuedConnection);
    connect(_propagator.data(), &FernwoldPropagator::seenLockedFile, this, &SyncEngine::seenLockedFile);
    connect(_propagator.data(), &FernwoldPropagator::touchedFile, this, &SyncEngine::slotAddTouchedFile);
    connect(_propagator.data(), &FernwoldPropagator::insufficientLocalStorage, this, &SyncEngine::slotInsufficientLocalStorage);
    connect(_propagator.data(), &FernwoldPropagator::insufficientRemoteStorage, this, &SyncEngine::slotInsufficientRemoteStorage);
    connect(_propagator.data(), &FernwoldPropagator::newItem, this, &SyncEngine::slotNewItem);

    setNetworkLimits(_uploadLimit, _downloadLimit);

    deleteStaleDownloadInfos(_syncItems);
    deleteStaleUploadInfos(_syncItems);
    deleteStaleErrorBlacklistEntries(_syncItems);
    _journal->commit(QStringLiteral("post stale entry removal"));

    if (_anythingToPropagate) {
        emit started();
    }

    _propagator->start(std::move(_syncItems));
    _syncItems.clear();

    qCInfo(lcEngine) << "#### Post-Reconcile end #################################################### "
                     << _runStopWatch.addLapTime(QStringLiteral("Post-Reconcile Finished")) << "ms";
}

void SyncEngine::slotNewItem(const SyncFileItemPtr &item)
{
    _progressInfo->adjustTotalsForFile(*item);
}

void SyncEngine::slotProgress(const SyncFileItem &item, qint64 current)
{
    _progressInfo->setProgressItem(item, current);
    emit transmissionProgress(*_progressInfo);
}

void SyncEngine::slotItemCompleted(const SyncFileItemPtr &item, ErrorCategory category)
{
    // What the server removed or moved away goes here in this run: a name
    // that a case-clash copy waits for may be free afterwards.
    if (item->_direction == SyncFileItem::Down && item->_status == SyncFileItem::Success
        && (item->_instruction == QUARN_INSTRUCTION_REMOVE || item->_instruction == QUARN_INSTRUCTION_RENAME)) {
        _namesLeftHere.insert(item->_originalFile.toLower());
    }
    _progressInfo->setProgressComplete(*item);
    emit transmissionProgress(*_progressInfo);
    emit itemCompleted(item, category);
}

void SyncEngine::slotInsufficientLocalStorage()
{
    slotSummaryError(tr("Disk space is low: Downloads that would reduce free space below %1 were skipped.")
                         .arg(Utility::octetsToString(freeSpaceLimit())),
        ErrorCategory::InsufficientLocalStorage);
}

void SyncEngine::slotInsufficientRemoteStorage()
{
    slotSummaryError(tr("There is insufficient space available on the server for some uploads."),
        ErrorCategory::InsufficientRemoteStorage);
}

// Each summary message is reported once per run.
void SyncEngine::slotSummaryError(const QString &message, ErrorCategory category)
{
    if (_reportedSummaryErrors.contains(message))
        return;
    _reportedSummaryErrors.insert(message);
    emit syncError(message, category);
}

void SyncEngine::slotPropagationFinished(bool success)
{
    if (!_propagator) {
        return;
    }
    _propagationFinished = true;
    if (_propagator->_anotherSyncNeeded && _anotherSyncNeeded == NoFollowUp) {
        _anotherSyncNeeded = FollowUpNow;
    }
    _filesTooYoungToUpload = _propagator->_filesTooYoungToUpload;

    if (success && _discoveryPhase
        && !(_singleItemDiscoveryOptions.isValid() && _singleItemDiscoveryOptions.discoveryDirItem)) {
        _journal->setDataFingerprint(_discoveryPhase->_dataFingerprint);
    }

    conflictRecordMaintenance();
    caseClashConflictRecordMaintenance();

    _journal->deleteStaleFlagsEntries();

    // The run's records are committed on the journal's own thread: after
    // a run over many files the commit checkpoints a large log and waits
    // for the disk. The run ends once that is done; until then it runs
    // (an abort finds its propagator done), so no other run starts.
    auto *committed = new QFutureWatcher<void>(this);
    connect(committed, &QFutureWatcher<void>::finished, this, [this, committed, success] {
        committed->deleteLater();
        _progressInfo->_lastCompletedItem = SyncFileItem();
        _progressInfo->_status = ProgressInfo::Done;
        emit transmissionProgress(*_progressInfo);

        finalize(success);
    });
    committed->setFuture(_journal->commitInBackground(QStringLiteral("All Finished."), false));
}

void SyncEngine::finalize(bool success)
{
    _singleItemDiscoveryOptions = SingleItemDiscoveryOptions();
    _runAwaitingRemoveAllAnswer = 0;
    _runAwaitingRemovalsAnswer = 0;
    _runAwaitingStatusTracker = 0;

    qCInfo(lcEngine) << "Sync run took " << _runStopWatch.addLapTime(QStringLiteral("Sync Finished")) << "ms";
    _runStopWatch.stop();
    _progressInfo->stopEstimateUpdates();

    if (_discoveryPhase) {
        // The phase may be the sender of the signal that brought us here.
        _discoveryPhase->disconnect(this);
        _discoveryPhase->releaseJournal();
        _discoveryPhase.data()->deleteLater();
        _discoveryPhase = nullptr;
    }

    s_anySyncRunning = false;
    _syncRunning = false;
    emit finished(success);

    if (_account->shouldSkipE2eeMetadataChecksumValidation()) {
        qCDebug(lcEngine) << "shouldSkipE2eeMetadataChecksumValidation was set. Sync is finished, so resetting it...";
        _account->resetShouldSkipE2eeMetadataChecksumValidation();
    }

    // Receivers of finished may still have used the propagator.
    _propagator.clear();
    _runRoot.reset();

    _conflictFilesSeen.clear();
    _reportedSummaryErrors.clear();
    _localDiscoveryPaths.clear();
    _localDiscoveryStyle = LocalDiscoveryStyle::FilesystemOnly;

    _touchedFilesClearTimer.start();
    _acceptedInvalidFileNames.clear();
}

void SyncEngine::slotCleanPollsJobAborted(const QString &error, ErrorCategory category)
{
    emit syncError(error, category);
    finalize(false);
}

void SyncEngine::abort()
{
    if (_propagator) {
        qCInfo(lcEngine) << "Aborting sync in propagator...";
        // Once the propagator is done, the run only commits its records:
        // it went through.
        if (!_propagationFinished)
            _runCutShort = true;
        _propagator->abort();
    } else if (_discoveryPhase) {
        _runCutShort = true;
        _discoveryPhase->disconnect(this);
        _discoveryPhase->releaseJournal();
        _discoveryPhase.data()->deleteLater();
        _discoveryPhase = nullptr;
        qCInfo(lcEngine) << "Aborting sync in discovery...";
        finalize(false);
    }
}

void SyncEngine::setNetworkLimits(int upload, int download)
{
    _uploadLimit = upload;
    _downloadLimit = download;
    if (!_propagator) {
        return;
    }
    _propagator->_uploadLimit = upload;
    _propagator->_downloadLimit = download;
    if (upload != 0 || download != 0) {
        qCInfo(lcEngine) << "Network Limits (down/up) " << download << upload;
    }
}

void SyncEngine::setSingleItemDiscoveryOptions(const SingleItemDiscoveryOptions &singleItemDiscoveryOptions)
{
    _singleItemDiscoveryOptions = singleItemDiscoveryOptions;
}

void SyncEngine::setLocalDiscoveryOptions(LocalDiscoveryStyle style, std::set<QString> paths)
{
    _localDiscoveryStyle = style;
    _localDiscoveryPaths = std::move(paths);

    // Drop paths that lie inside another listed path: listing the outer one
    // covers them. Any character up to "/" after the outer path counts as a
    // separator here, so "foo.bar" goes when "foo" is listed.
    QString prev;
    bool havePrev = false;
    for (auto it = _localDiscoveryPaths.begin(); it != _localDiscoveryPaths.end();) {
        const QString &path = *it;
        const bool keep = !havePrev || !path.startsWith(prev)
            || (!prev.endsWith(QLatin1Char('/')) && path.size() > prev.size() && path.at(prev.size()) > QLatin1Char('/'));
        if (keep) {
            prev = path;
            havePrev = true;
            ++it;
        } else {
            it = _localDiscoveryPaths.erase(it);
        }
    }
}

bool SyncEngine::shouldDiscoverLocally(const QString &path) const
{
    if (_localDiscoveryStyle == LocalDiscoveryStyle::FilesystemOnly) {
        return true;
    }

    auto it = _localDiscoveryPaths.lower_bound(path);
    if (it != _localDiscoveryPaths.end() && it->startsWith(path)) {
        // A listed path is the path itself or lies below it.
        if (path.isEmpty() || *it == path) {
            return true;
        }
        for (; it != _localDiscoveryPaths.end() && it->startsWith(path); ++it) {
            if (it->size() > path.size() && it->at(path.size()) == QLatin1Char('/')) {
                return true;
            }
        }
        return false;
    }

    if (it == _localDiscoveryPaths.begin()) {
        return false;
    }
    --it;
    const QString &prev = *it;
    if (!path.startsWith(prev)) {
        return false;
    }
    if (prev.endsWith(QLatin1Char('/'))) {
        return true;
    }
    return prev.size() < path.size() && path.at(prev.size()) <= QLatin1Char('/');
}

// ---------------------------------------------------------------------------
// Upkeep

bool SyncEngine::checkErrorBlacklisting(SyncFileItem &item)
{
    if (!_journal) {
        qCCritical(lcEngine) << "Journal is undefined!";
        return false;
    }

    const SyncJournalErrorBlacklistRecord entry = _journal->errorBlacklistEntry(item._file);
    item._hasBlacklistEntry = false;
    if (!entry.isValid()) {
        return false;
    }
    item._hasBlacklistEntry = true;

    const qint64 now = QDateTime::currentDateTimeUtc().toSecsSinceEpoch();
    if (now >= entry._lastTryTime + entry._ignoreDuration) {
        qCInfo(lcEngine) << "blacklist entry for " << item._file << " has expired!";
        return false;
    }

    // An entry left by a refused move holds back only that move. The item
    // was put back under its old name here; whatever else it needs now is
    // not what failed.
    if (!entry._renameTarget.isEmpty() && entry._renameTarget != entry._file && item._renameTarget != entry._renameTarget) {
        qCInfo(lcEngine) << item._file << "is blacklisted for its move to" << entry._renameTarget << "only";
        return false;
    }

    if (item._direction == SyncFileItem::Up) {
        if (item._modtime == 0 || entry._lastTryModtime == 0) {
            return false;
        }
        if (item._modtime != entry._lastTryModtime) {
            qCInfo(lcEngine) << item._file << " is blacklisted, but has changed mtime!";
            return false;
        }
        if (item._renameTarget != entry._renameTarget) {
            qCInfo(lcEngine) << item._file << " is blacklisted, but rename target changed from" << entry._renameTarget;
            return false;
        }
    } else if (item._direction == SyncFileItem::Down) {
        if (item._etag.isEmpty() || entry._lastTryEtag.isEmpty()) {
            qCInfo(lcEngine) << item._file << "one ETag is empty, no blacklisting";
            return false;
        }
        if (item._etag != entry._lastTryEtag) {
            qCInfo(lcEngine) << item._file << " is blacklisted, but has changed etag!";
            return false;
        }
    }

    const qint64 waitSeconds = entry._lastTryTime + entry._ignoreDuration - now;
    qCInfo(lcEngine) << "Item is on blacklist: " << entry._file << "retries:" << entry._retryCount << "for another"
                     << waitSeconds << "s";

    item._instruction = QUARN_INSTRUCTION_IGNORE;
    item._status = SyncFileItem::BlacklistedError;
    item._errorString = tr("%1 (skipped due to earlier error, trying again at %2)")
                            .arg(entry._errorString, retryTimeText(entry._lastTryTime + entry._ignoreDuration));

    if (entry._errorCategory == SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage) {
        slotInsufficientRemoteStorage();
    } else if (entry._errorCategory == SyncJournalErrorBlacklistRecord::InsufficientLocalStorage) {
        slotInsufficientLocalStorage();
    }
    return true;
}

namespace {

    bool transfersContent(const SyncFileItem &item)
    {
        return item._type == ItemTypeFile
            && (item._instruction == QUARN_INSTRUCTION_NEW || item._instruction == QUARN_INSTRUCTION_SYNC
                || item._instruction == QUARN_INSTRUCTION_CONFLICT || item._instruction == QUARN_INSTRUCTION_TYPE_CHANGE);
    }

    // Whether a path names an item that passes: the paths are gathered on
    // the first question, which the journal asks only for a row it holds.
    // Mostly it holds none, and a run may have many items.
    SyncJournalDb::KeepPath keepPathsOf(const SyncFileItemVector &items, bool (*passes)(const SyncFileItem &))
    {
        auto paths = std::make_shared<std::optional<QSet<QString>>>();
        return [&items, passes, paths](const QString &path) {
            if (!*paths) {
                QSet<QString> gathered;
                for (const auto &item : items) {
                    if (passes(*item))
                        gathered.insert(item->_file);
                }
                *paths = std::move(gathered);
            }
            return (*paths)->contains(path);
        };
    }

} // namespace

void SyncEngine::deleteStaleDownloadInfos(const SyncFileItemVector &syncItems)
{
    const auto deletedInfos = _journal->getAndDeleteStaleDownloadInfos(keepPathsOf(syncItems, [](const SyncFileItem &item) {
        return item._direction == SyncFileItem::Down && transfersContent(item);
    }));
    for (const auto &deletedInfo : deletedInfos) {
        const QString tmpPath = FileSystem::pathInsideFolder(_localPath, deletedInfo._tmpfile);
        if (tmpPath.isEmpty()) {
            qCWarning(lcEngine) << "Not deleting a stale temporary file outside the folder:" << deletedInfo._tmpfile;
            continue;
        }
        qCInfo(lcEngine) << "Deleting stale temporary file: " << tmpPath;
        localTree().remove(tmpPath);
    }
}

void SyncEngine::deleteStaleUploadInfos(const SyncFileItemVector &syncItems)
{
    const auto ids = _journal->deleteStaleUploadInfos(keepPathsOf(syncItems, [](const SyncFileItem &item) {
        return item._direction == SyncFileItem::Up && transfersContent(item);
    }));
    if (!_account->capabilities().chunkingNg()) {
        return;
    }
    for (const uint transferId : ids) {
        if (transferId == 0) {
            continue;
        }
        // The unfinished chunked upload folder on the server; nobody waits
        // for the answer.
        const QUrl url = Utility::concatUrlPath(_account->davUploadsUrl(), QString::number(transferId));
        (new DeleteJob(_account, url, this))->start();
    }
}

void SyncEngine::deleteStaleErrorBlacklistEntries(const SyncFileItemVector &syncItems)
{
    const bool deleted = _journal->deleteStaleErrorBlacklistEntries(keepPathsOf(syncItems, [](const SyncFileItem &item) {
        return item._hasBlacklistEntry;
    }));
    if (!deleted) {
        qCWarning(lcEngine) << "Could not delete StaleErrorBlacklistEntries from DB";
    }
}

void SyncEngine::conflictRecordMaintenance()
{
    // A copy that went while the run went on (moved onto its file, say)
    // keeps its record: the next run must take that file as the settled
    // conflict, as this run's discovery could not.
    const auto conflictRecordPaths = _journal->conflictRecordPaths();
    for (const auto &path : conflictRecordPaths) {
        const QString fsPath = _propagator->fullLocalPath(QString::fromUtf8(path));
        if (_conflictCopiesGoneAtStart.contains(path) && !QFileInfo::exists(fsPath)) {
            _journal->deleteConflictRecord(path);
        }
    }

    for (const auto &path : qAsConst(_conflictFilesSeen)) {
        ASSERT(Utility::isConflictFile(path), "Utility::isConflictFile(path)");
        const QByteArray bapath = path.toUtf8();
        if (conflictRecordPaths.contains(bapath)) {
            continue;
        }
        ConflictRecord record;
        record.path = bapath;
        record.initialBasePath = Utility::conflictFileBaseNameFromPattern(bapath);
        SyncJournalFileRecord baseRecord;
        if (_journal->getFileRecord(record.initialBasePath, &baseRecord) && baseRecord.isValid()) {
            record.baseFileId = baseRecord._fileId;
        }
        _journal->setConflictRecord(record);
    }
}

void SyncEngine::caseClashConflictRecordMaintenance()
{
    const auto paths = _journal->caseClashConflictRecordPaths();
    for (const auto &path : paths) {
        const QString fsPath = _propagator->fullLocalPath(QString::fromUtf8(path));
        // A copy turned into a folder holds the user's own files now; it
        // is no longer the server file's copy either.
        if (!QFileInfo(fsPath).isFile()) {
            _journal->deleteCaseClashConflictByPathRecord(QString::fromUtf8(path));
            // The record kept the server file from coming down: the next
            // run fetches it again (as a new copy while the clash lasts).
            if (_anotherSyncNeeded == NoFollowUp)
                _anotherSyncNeeded = FollowUpNow;
            continue;
        }
        // The entry that the copy's server file clashed with went here in
        // this run, after the server removed or moved it. This run's
        // discovery still saw the clash and kept the copy; the next one
        // finds the name free, removes the copy and fetches the file under
        // its own name.
        if (_namesLeftHere.isEmpty())
            continue;
        const auto record = _journal->caseConflictRecordByPath(QString::fromUtf8(path));
        const QString original = QString::fromUtf8(record.initialBasePath);
        if (record.isValid() && _namesLeftHere.contains(original.toLower()) && _anotherSyncNeeded == NoFollowUp) {
            qCInfo(lcEngine) << "The name" << original << "that" << path << "clashed with is free here now";
            _anotherSyncNeeded = FollowUpNow;
        }
    }
}

void SyncEngine::processCaseClashConflictsBeforeDiscovery()
{
    QSet<QByteArray> parents;
    const auto paths = _journal->caseClashConflictRecordPaths();
    for (const auto &path : paths) {
        const int slash = path.lastIndexOf('/');
        if (slash > 0) {
            parents.insert(path.left(slash));
        }
    }
    for (const auto &parent : qAsConst(parents)) {
        _journal->schedulePathForRemoteDiscovery(parent);
    }
}

void SyncEngine::restoreOldFiles(SyncFileItemVector &syncItems)
{
    // The server was restored from a backup: files that are newer locally
    // must not be replaced or deleted; the local version is kept.
    for (const auto &item : qAsConst(syncItems)) {
        if (item->_direction != SyncFileItem::Down) {
            continue;
        }
        switch (item->_instruction) {
        case QUARN_INSTRUCTION_SYNC:
            qCWarning(lcEngine) << "restoreOldFiles: RESTORING" << item->_file;
            item->_instruction = QUARN_INSTRUCTION_CONFLICT;
            break;
        case QUARN_INSTRUCTION_REMOVE:
            if (item->_type != ItemTypeVirtualFile && item->_type != ItemTypeVirtualFileDownload) {
                qCWarning(lcEngine) << "restoreOldFiles: RESTORING" << item->_file;
                item->_instruction = QUARN_INSTRUCTION_NEW;
                item->_direction = SyncFileItem::Up;
            }
            break;
        default:
            break;
        }
    }
}

void SyncEngine::slotAddTouchedFile(const QString &fn)
{
    QElapsedTimer now;
    now.start();
    const QString file = QDir::cleanPath(fn);

    // Drop entries older than the age limit; the map is ordered oldest first.
    while (!_touchedFiles.isEmpty()) {
        auto first = _touchedFiles.begin();
        if (first.key().elapsed() <= touchedFileAgeLimitMs) {
            break;
        }
        _touchedFiles.erase(first);
    }

    _touchedFiles.insert(now, file);
}

void SyncEngine::slotClearTouchedFiles()
{
    _touchedFiles.clear();
}

void SyncEngine::setUploadAgeClockForTesting(std::function<qint64()> clock)
{
    s_uploadAgeClock = std::move(clock);
}

qint64 SyncEngine::uploadAgeClockMsecs()
{
    return s_uploadAgeClock ? s_uploadAgeClock() : QDateTime::currentMSecsSinceEpoch();
}

qint64 SyncEngine::msecsUntilOldEnoughForUpload(qint64 modtime)
{
    const qint64 msSinceMod = uploadAgeClockMsecs() - modtime * 1000;
    if (msSinceMod < minimumFileAgeForUpload.count() && msSinceMod > -10000)
        return minimumFileAgeForUpload.count() - msSinceMod;
    return 0;
}

bool SyncEngine::wasFileTouched(const QString &fn) const
{
    // Newest entries first: a recent touch decides.
    auto it = _touchedFiles.constEnd();
    while (it != _touchedFiles.constBegin()) {
        --it;
        if (it.value() == fn) {
            return it.key().elapsed() <= touchedFileAgeLimitMs;
        }
    }
    return false;
}

QHash<qint64, SyncEngine::ScheduledSyncBucket> SyncEngine::groupNeededScheduledSyncRuns(qint64 bucketSecs) const
{
    QHash<qint64, ScheduledSyncBucket> buckets;
    if (!_discoveryPhase || _discoveryPhase->_filesNeedingScheduledSync.isEmpty()) {
        return buckets;
    }
    const auto &needed = _discoveryPhase->_filesNeedingScheduledSync;
    for (auto it = needed.cbegin(); it != needed.cend(); ++it) {
        const QString &file = it.key();
        const qint64 delay = it.value();
        const auto existing = _scheduledSyncTimerOfFile.value(file);
        if (existing && existing->interval() / 1000 >= delay) {
            continue;
        }
        const qint64 key = delay / bucketSecs;
        auto bucket = buckets.find(key);
        if (bucket == buckets.end()) {
            ScheduledSyncBucket newBucket;
            newBucket.delaySecs = delay;
            newBucket.files.append(file);
            buckets.insert(key, newBucket);
        } else {
            bucket->delaySecs = qMax(bucket->delaySecs, delay);
            bucket->files.append(file);
        }
    }
    return buckets;
}

QSharedPointer<SyncEngine::ScheduledSyncTimer> SyncEngine::nearbyScheduledSyncTimer(qint64 delaySecs, qint64 thresholdSecs) const
{
    const qint64 target = delaySecs * 1000;
    const qint64 half = thresholdSecs * 500;
    for (const auto &timer : _scheduledSyncTimers) {
        if (!timer) {
            continue;
        }
        const qint64 diff = timer->remainingTime() - target;
        if (diff > -half && diff < half) {
            if (diff < 0) {
                qCDebug(lcEngine) << "Delayed sync timer with remaining time" << timer->remainingTime() / 1000 << "by"
                                  << -diff / 1000 << "seconds due to nearby new sync run needed.";
                timer->start(int(target));
            }
            return timer;
        }
    }
    return {};
}

void SyncEngine::slotScheduleFilesDelayedSync()
{
    if (!_discoveryPhase || _discoveryPhase->_filesNeedingScheduledSync.isEmpty()) {
        return;
    }
    const auto buckets = groupNeededScheduledSyncRuns(scheduledSyncBucketSecs);
    qCDebug(lcEngine) << "Active scheduled sync run timers:" << _scheduledSyncTimers.count();

    for (const auto &bucket : buckets) {
        const QDateTime when = QDateTime::currentDateTime().addSecs(bucket.delaySecs);
        auto timer = nearbyScheduledSyncTimer(bucket.delaySecs, nearbyTimerThresholdSecs);
        if (timer) {
            for (const auto &file : bucket.files) {
                timer->files.insert(file);
                _scheduledSyncTimerOfFile.insert(file, timer);
            }
            qCInfo(lcEngine) << "Using a nearby scheduled sync run at:" << when << "for files:" << bucket.files
                             << "this timer is now resoponsible for files:" << timer->files;
            continue;
        }

        qCInfo(lcEngine) << "Will have a new sync run in" << bucket.delaySecs << "seconds, at" << when
                         << "for files:" << bucket.files;
        QSharedPointer<ScheduledSyncTimer> newTimer(new ScheduledSyncTimer);
        newTimer->setSingleShot(true);
        // The connection holds the timer alive until it fires.
        connect(newTimer.data(), &QTimer::timeout, this, [this, newTimer] {
            qCInfo(lcEngine) << "Rescanning now that delayed sync run is scheduled for:" << newTimer->files;
            for (const auto &file : qAsConst(newTimer->files)) {
                _scheduledSyncTimerOfFile.remove(file);
            }
            startSync();
            slotCleanupScheduledSyncTimers();
        });
        for (const auto &file : bucket.files) {
            newTimer->files.insert(file);
            _scheduledSyncTimerOfFile.insert(file, newTimer);
        }
        newTimer->start(int(bucket.delaySecs * 1000));
        _scheduledSyncTimers.append(newTimer);
    }
}

void SyncEngine::slotUnscheduleFilesDelayedSync()
{
    if (!_discoveryPhase || _discoveryPhase->_filesUnscheduleSync.isEmpty()) {
        return;
    }
    for (const auto &file : qAsConst(_discoveryPhase->_filesUnscheduleSync)) {
        const auto timer = _scheduledSyncTimerOfFile.value(file);
        if (!timer) {
            continue;
        }
        timer->files.remove(file);
        qCInfo(lcEngine) << "Removed" << file << "from sync run timer elapsing at"
                         << QDateTime::currentDateTime().addMSecs(timer->remainingTime())
                         << "this timer is still running for files:" << timer->files;
    }
    slotCleanupScheduledSyncTimers();
}

void SyncEngine::slotCleanupScheduledSyncTimers()
{
    qCDebug(lcEngine) << "Beginning scheduled sync timer cleanup.";
    for (auto it = _scheduledSyncTimers.begin(); it != _scheduledSyncTimers.end();) {
        const auto &timer = *it;
        if (!timer) {
            qCDebug(lcEngine) << "Erasing a null scheduled sync run timer.";
            it = _scheduledSyncTimers.erase(it);
        } else if (timer->files.isEmpty() || !timer->isActive()) {
            qCDebug(lcEngine) << "Stopping and erasing an expired/empty scheduled sync run timer.";
            timer->stop();
            it = _scheduledSyncTimers.erase(it);
        } else {
            ++it;
        }
    }
}

void SyncEngine::switchToVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs)
{
    qCInfo(lcEngine) << "Convert to virtual files inside" << localPath;
    const bool ok = journal.getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
        const QString path = rec.path();
        const QString fileName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        if (FileSystem::isExcludeFile(fileName)) {
            return;
        }
        SyncFileItem item;
        const QString localFile = localPath + path;
        const auto result = vfs.convertToPlaceholder(localFile, item, localFile);
        if (!result) {
            qCWarning(lcEngine) << "Could not convert file to placeholder" << result.error();
        }
    });
    if (!ok) {
        qCWarning(lcEngine) << "Failed to get files below path" << localPath;
    }
}

void SyncEngine::wipeVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs)
{
    qCInfo(lcEngine) << "Wiping virtual files inside" << localPath;
    // Collected first: the rows are deleted afterwards, not while the
    // journal walks them.
    QStringList virtualFiles;
    const bool ok = journal.getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
        if (rec._type == ItemTypeVirtualFile || rec._type == ItemTypeVirtualFileDownload) {
            virtualFiles.append(rec.path());
        }
    });
    for (const auto &path : qAsConst(virtualFiles)) {
        qCDebug(lcEngine) << "Removing db record for" << path;
        if (!journal.deleteFileRecord(path)) {
            qCWarning(lcEngine) << "Could not update delete file record" << path;
        }
        const QString localFile = FileSystem::pathInsideFolder(localPath, path);
        if (!localFile.isEmpty() && QFile::exists(localFile) && vfs.isDehydratedPlaceholder(localFile)) {
            qCDebug(lcEngine) << "Removing local dehydrated placeholder" << path;
            LocalTree(localPath).remove(localFile);
        }
    }
    if (!ok) {
        qCWarning(lcEngine) << "Failed to get files below path" << localPath;
    }
    journal.forceRemoteDiscoveryNextSync();
}

} // namespace VYC
