#include "discovery.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include "asserts.h"
#include "checksums.h"
#include "clientsideencryption.h"
#include "filesystembase.h"
#include "localfilehandle.h"
#include "localtree.h"
#include "quarn_exclude.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfs.h"
#include "vio/quarn_vio_local.h"

namespace VYC {

Q_DECLARE_LOGGING_CATEGORY(lcDiscovery)

namespace {

// A folder's journal ETag that makes its next sight on the server a new
// listing.
QByteArray keptForIgnoredEtag()
{
    return QByteArrayLiteral("_invalid_");
}

// Modification times outside this range cannot be stored by every peer.
constexpr qint64 maxValidModtime = 4294967294LL;

bool isValidModtime(qint64 modtime)
{
    return modtime >= 1 && modtime <= maxValidModtime;
}

// Shows a name in a message without letting control characters through.
QString printableName(const QString &name)
{
    QString shown = name;
    shown.replace(QChar(0), QStringLiteral("\\0"));
    return shown;
}

bool pathExistsLocally(const QString &absolutePath)
{
    const QFileInfo fi(absolutePath);
    return fi.exists() || fi.isSymLink();
}

// Whether two paths name one file on a file system that ignores letter
// case, while their spelling differs.
bool differsOnlyInCase(const QString &a, const QString &b)
{
    return Utility::fsCasePreserving() && a != b && a.compare(b, Qt::CaseInsensitive) == 0;
}

QString fileNameOf(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// Whether this folder holds the journal's file (same inode) under a name
// that differs from the one at `path` only in letter case: it was renamed so
// here.
bool renamedHereCaseOnly(const QVector<LocalInfo> &localEntries, const QString &path, const SyncJournalFileRecord &dbEntry,
    QString *newName = nullptr)
{
    if (!Utility::fsCasePreserving() || dbEntry._inode == 0 || dbEntry.isDirectory())
        return false;
    const QString name = fileNameOf(path);
    for (const auto &entry : localEntries) {
        if (entry.name != name && entry.name.compare(name, Qt::CaseInsensitive) == 0 && !entry.isDirectory
            && entry.inode == dbEntry._inode) {
            if (newName)
                *newName = entry.name;
            return true;
        }
    }
    return false;
}

// Whether the server holds this file under a name that differs from the
// one at `path` only in letter case: the server renamed it so.
bool serverRenamedCaseOnly(const QVector<RemoteInfo> &serverEntries, const QString &path, const SyncJournalFileRecord &dbEntry)
{
    if (!Utility::fsCasePreserving() || dbEntry._fileId.isEmpty() || dbEntry.isDirectory())
        return false;
    const QString name = fileNameOf(path);
    for (const auto &entry : serverEntries) {
        if (entry.name != name && entry.name.compare(name, Qt::CaseInsensitive) == 0 && !entry.isDirectory
            && entry.fileId == dbEntry._fileId)
            return true;
    }
    return false;
}

// The file a local listing saw, as a device for a digest: opened only when
// the digest starts reading it, on the thread that digests it (a compare
// waiting for its turn holds no descriptor), and refused when another file
// stands there by now, so that a folder swapped for a link never makes a
// file elsewhere pass for it. It is opened in the very folder the listing
// read when a handle on that folder is given, else through the real folders
// of the tree from its root.
class ListedFileDevice : public QIODevice
{
public:
    ListedFileDevice(const LocalTree &tree, const QString &relativePath, quint64 inode, qint64 size,
        const LocalFileHandlePtr &folder = LocalFileHandlePtr())
        : _tree(tree)
        , _relativePath(relativePath)
        , _inode(inode)
        , _size(size)
        , _folder(folder)
    {
    }

    bool open(OpenMode mode) override
    {
        if (mode & WriteOnly)
            return false;
        struct stat st;
        int fd = -1;
        if (_folder) {
            const QByteArray name = QFile::encodeName(_relativePath.mid(_relativePath.lastIndexOf(QLatin1Char('/')) + 1));
            // O_NONBLOCK keeps a fifo put in its place from blocking.
            fd = ::openat(_folder->fd(), name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
                ::close(fd);
                fd = -1;
            }
            if (fd < 0) {
                qCInfo(lcDiscovery) << "Cannot read" << _relativePath << "in its folder";
                return false;
            }
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            _folder.reset();
        } else {
            QString openError;
            fd = _tree.openFileForReading(_tree.root() + _relativePath, &st, &openError);
            if (fd < 0) {
                qCInfo(lcDiscovery) << "Cannot read" << _relativePath << "through the tree:" << openError;
                return false;
            }
        }
        auto handle = LocalFileHandlePtr::create(fd);
        if (quint64(st.st_ino) != _inode || qint64(st.st_size) != _size) {
            qCInfo(lcDiscovery) << _relativePath << "is not the file the listing saw";
            return false;
        }
        _handle = handle;
        return QIODevice::open(mode | Unbuffered);
    }

    void close() override
    {
        QIODevice::close();
        _handle.reset();
    }

    bool isSequential() const override { return false; }
    qint64 size() const override { return _size; }

protected:
    qint64 readData(char *data, qint64 maxlen) override
    {
        const qint64 left = _size - pos();
        if (!_handle || left <= 0)
            return -1;
        // Fewer bytes than listed, or none: the digest fails and the file
        // counts as not the one compared.
        const qint64 n = _handle->readAt(data, qMin(maxlen, left), pos());
        return n > 0 ? n : -1;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    LocalTree _tree;
    QString _relativePath;
    quint64 _inode;
    qint64 _size;
    LocalFileHandlePtr _folder;
    LocalFileHandlePtr _handle;
};

QString listedFileKey(const ProcessDirectoryJob::PathTuple &path, const QByteArray &type)
{
    return path.localPath + QLatin1Char('\n') + QString::fromLatin1(type);
}

// Makes the item a move up of the file or folder the journal knows as
// `source`: what the server holds of it is what the record says.
void makeMoveUpOf(SyncFileItem &item, const SyncJournalFileRecord &source)
{
    item._modtime = source._modtime;
    item._inode = source._inode;
    item._instruction = QUARN_INSTRUCTION_RENAME;
    item._direction = SyncFileItem::Up;
    item._fileId = source._fileId;
    item._remotePerm = source._remotePerm;
    item._isShared = source._isShared;
    item._sharedByMe = source._sharedByMe;
    item._lastShareStateFetchedTimestamp = source._lastShareStateFetchedTimestamp;
    item._etag = source._etag;
    item._type = source._type;
    if (item._type == ItemTypeVirtualFileDownload)
        item._type = ItemTypeVirtualFile;
    if (item._type == ItemTypeVirtualFileDehydration)
        item._type = ItemTypeFile;
}

} // namespace

ProcessDirectoryJob::ProcessDirectoryJob(const PathTuple &path, const SyncFileItemPtr &dirItem, QueryMode queryLocal,
    QueryMode queryServer, qint64 lastSyncTimestamp, ProcessDirectoryJob *parent)
    : QObject(parent)
    , _dirItem(dirItem)
    , _lastSyncTime(lastSyncTimestamp)
    , _serverQueryMode(queryServer)
    , _localQueryMode(queryLocal)
    , _discovery(parent->_discovery)
    , _folderPath(path)
{
    computePinState(parent->_pinState);
}

ProcessDirectoryJob::ProcessDirectoryJob(DiscoveryPhase *data, PinState basePinState, qint64 lastSyncTimestamp, QObject *parent)
    : QObject(parent)
    , _lastSyncTime(lastSyncTimestamp)
    , _discovery(data)
{
    computePinState(basePinState);
}

ProcessDirectoryJob::ProcessDirectoryJob(DiscoveryPhase *data, PinState basePinState, const PathTuple &path,
    const SyncFileItemPtr &dirItem, QueryMode queryLocal, qint64 lastSyncTimestamp, QObject *parent)
    : QObject(parent)
    , _dirItem(dirItem)
    , _lastSyncTime(lastSyncTimestamp)
    , _serverQueryMode(NormalQuery)
    , _localQueryMode(queryLocal)
    , _discovery(data)
    , _folderPath(path)
{
    computePinState(basePinState);
}

ProcessDirectoryJob::~ProcessDirectoryJob()
{
    abandonListings();
}

void ProcessDirectoryJob::computePinState(PinState parentState)
{
    _pinState = parentState;
    if (_localQueryMode != ParentDontExist) {
        auto *vfs = _discovery->_syncOptions._vfs.data();
        if (vfs && QFileInfo::exists(_discovery->_localDir + _folderPath.localPath)) {
            if (auto state = vfs->pinState(_folderPath.localPath))
                _pinState = *state;
        }
    }
}

bool ProcessDirectoryJob::isVfsWithSuffix() const
{
    auto *vfs = _discovery->_syncOptions._vfs.data();
    return vfs && vfs->mode() == Vfs::WithSuffix;
}

void ProcessDirectoryJob::chopVirtualFileSuffix(QString &str) const
{
    if (!isVfsWithSuffix())
        return;
    const QString suffix = _discovery->_syncOptions._vfs->fileSuffix();
    const bool hasSuffix = str.endsWith(suffix);
    ASSERT(hasSuffix);
    if (hasSuffix)
        str.chop(suffix.size());
}

void ProcessDirectoryJob::appendVirtualFileSuffix(QString &str) const
{
    if (!isVfsWithSuffix())
        return;
    str.append(_discovery->_syncOptions._vfs->fileSuffix());
}

void ProcessDirectoryJob::postScheduleMoreJobs()
{
    QTimer::singleShot(0, _discovery, &DiscoveryPhase::scheduleMoreJobs);
}

void ProcessDirectoryJob::dbError()
{
    _discovery->raiseFatalError(tr("Error while reading the database"), ErrorCategory::GenericError);
}

void ProcessDirectoryJob::start()
{
    qCInfo(lcDiscovery) << "STARTING" << _folderPath.serverPath << _serverQueryMode << _folderPath.localPath << _localQueryMode;

    // A folder the user took out of the sync is neither listed on the
    // server nor read: only its local copy goes, which needs no keys.
    if (_dirItem && _serverQueryMode != InBlackList && (_insideEncryptedTree || _dirItem->isEncrypted())) {
        const QString reason = ClientSideEncryption::unavailableReason(_discovery->_account);
        if (!reason.isEmpty()) {
            // Nothing in it may go up plainly, come down under its random
            // name or be removed on either side. Reported once the caller
            // has returned, as a listing would be; pending until then, so
            // that the job does not end before it.
            ++_pendingAsyncCount;
            QMetaObject::invokeMethod(this, [this, reason] { skipUnreadableEncryptedFolder(reason); }, Qt::QueuedConnection);
            return;
        }
    }

    if (_serverQueryMode == NormalQuery) {
        startAsyncServerQuery();
    } else {
        _serverQueryDone = true;
    }

    if (_localQueryMode == NormalQuery) {
        const auto &should = _discovery->_shouldDiscoverLocally;
        if (should && !should(_folderPath.localPath)
            && (_folderPath.localPath == _folderPath.originalPath || !should(_folderPath.originalPath))
            && !_discovery->isInSelectiveSyncBlackList(_folderPath.originalPath)) {
            _localQueryMode = ParentNotChanged;
            qCInfo(lcDiscovery) << "adjusted discovery policy" << _folderPath.localPath;
        }
    }

    if (_localQueryMode == NormalQuery) {
        startLocalListing();
    } else {
        _localQueryDone = true;
    }

    if (_localQueryDone && _serverQueryDone)
        process();
}

void ProcessDirectoryJob::skipUnreadableEncryptedFolder(const QString &reason)
{
    qCWarning(lcDiscovery) << "Skipping the end-to-end encrypted folder" << _folderPath.originalPath << ":" << reason;
    _dirItem->_instruction = QUARN_INSTRUCTION_IGNORE;
    _dirItem->_status = SyncFileItem::NormalError;
    _dirItem->_errorString = tr("Skipping the end-to-end encrypted folder \"%1\": %2").arg(_folderPath.originalPath, reason);
    if (!_dirItem->isEncrypted())
        _dirItem->_e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::Encrypted;
    _childIgnored = true;
    finishEarly();
}

void ProcessDirectoryJob::startAsyncServerQuery()
{
    auto *serverJob = new DiscoverySingleDirectoryJob(
        _discovery->_account, _discovery->_remoteFolder + _folderPath.serverPath, this);
    if (!_dirItem)
        serverJob->setIsRootPath();
    serverJob->setEncryptedByJournal(_insideEncryptedTree || (_dirItem && _dirItem->isEncrypted()));
    serverJob->setJournalChildrenCheck([this] {
        bool any = false;
        const bool listed = _discovery->_statedb->listFilesInPath(
            _folderPath.originalPath.toUtf8(), [&any](const SyncJournalFileRecord &) { any = true; });
        // A journal that cannot be read may know anything.
        return any || !listed;
    });
    connect(serverJob, &DiscoverySingleDirectoryJob::etag, this, &ProcessDirectoryJob::etag);
    connect(serverJob, &DiscoverySingleDirectoryJob::firstDirectoryPermissions, this,
        [this](const RemotePermissions &perms) { _folderPermissions = perms; });
    _discovery->_currentlyActiveJobs++;
    _pendingAsyncCount++;
    _serverListingRunning = true;
    connect(serverJob, &DiscoverySingleDirectoryJob::finished, this,
        [this, serverJob](const HttpResult<QVector<RemoteInfo>> &results) {
            if (!_serverListingRunning)
                return;
            _serverListingRunning = false;
            if (_dirItem) {
                _dirItem->_isFileDropDetected = serverJob->isFileDropDetected();
                _dirItem->_encryptedMetadataNeedUpdate = serverJob->encryptedMetadataNeedUpdate();
            }
            _discovery->_currentlyActiveJobs--;
            _pendingAsyncCount--;
            if (!results) {
                qCWarning(lcDiscovery) << "Server error in directory" << _folderPath.serverPath << results.error().code;
                // The account shows maintenance only once it is checked.
                if (serverJob->serverInMaintenance())
                    emit _discovery->serverInMaintenance();
                if (_dirItem && serverJob->encryptionUnavailable()) {
                    skipUnreadableEncryptedFolder(results.error().message);
                    return;
                }
                if (_dirItem && results.error().code >= 403) {
                    // The directory is skipped; nothing below it is touched,
                    // and a folder above it that is to be removed stays.
                    _dirItem->_instruction = QUARN_INSTRUCTION_IGNORE;
                    _childIgnored = true;
                    if (results.error().code == 403) {
                        // The server keeps this folder to itself.
                        _dirItem->_errorString = results.error().message;
                    } else {
                        // Anything else is a failure to read it: what is new
                        // inside, on either side, would silently stay where
                        // it is. It is the folder's error, so the folders
                        // above keep their old ETags and it is listed again
                        // next time. Not blacklisted: the next run tries.
                        _dirItem->_status = SyncFileItem::NormalError;
                        _dirItem->_errorString = tr("Server replied with an error while reading directory \"%1\" : %2")
                                                     .arg(_folderPath.serverPath, results.error().message);
                    }
                    finishEarly();
                } else {
                    // Fatal for the run; the local listing of this job is no
                    // longer of use.
                    abandonListings();
                    if (!_dirItem && results.error().code == 404) {
                        // The synchronized folder itself is gone: no retry
                        // over the network brings it back.
                        QString folder = _discovery->_remoteFolder;
                        if (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
                            folder.chop(1);
                        if (!folder.startsWith(QLatin1Char('/')))
                            folder.prepend(QLatin1Char('/'));
                        _discovery->_remoteRootMissing = true;
                        _discovery->raiseFatalError(tr("The folder \"%1\" was not found on the server").arg(folder),
                            ErrorCategory::GenericError);
                        return;
                    }
                    _discovery->raiseFatalError(tr("Server replied with an error while reading directory \"%1\" : %2")
                                                    .arg(_folderPath.serverPath, results.error().message),
                        ErrorCategory::NetworkError);
                }
                return;
            }
            _serverEntries = *results;
            _refusedServerEntries = serverJob->refusedEntries();
            _serverQueryDone = true;
            if (!serverJob->_dataFingerprint.isEmpty() && _discovery->_dataFingerprint.isEmpty())
                _discovery->_dataFingerprint = serverJob->_dataFingerprint;
            if (_localQueryDone)
                process();
        });
    _serverListJob = serverJob;
    serverJob->start();
}

void ProcessDirectoryJob::startLocalListing()
{
    auto *localJob = new DiscoverySingleLocalDirectoryJob(
        _discovery->_account, _discovery->_localDir + _folderPath.localPath, _discovery->_syncOptions._vfs);

    _discovery->_currentlyActiveJobs++;
    _pendingAsyncCount++;
    _localListingRunning = true;

    connect(localJob, &DiscoverySingleLocalDirectoryJob::itemDiscovered, this, [this](const SyncFileItemPtr &item) {
        if (_localListingRunning)
            emit _discovery->itemDiscovered(item);
    });
    connect(localJob, &DiscoverySingleLocalDirectoryJob::childIgnored, this, [this](bool b) {
        if (_localListingRunning && b)
            _childIgnored = true;
    });
    connect(localJob, &DiscoverySingleLocalDirectoryJob::finishedFatalError, this, [this](const QString &msg) {
        if (!localListingEnded())
            return;
        abandonListings();
        _discovery->raiseFatalError(msg, ErrorCategory::NetworkError);
    });
    connect(localJob, &DiscoverySingleLocalDirectoryJob::finishedNonFatalError, this, [this](const QString &msg) {
        if (!localListingEnded())
            return;
        if (_dirItem) {
            _dirItem->_instruction = QUARN_INSTRUCTION_IGNORE;
            _dirItem->_errorString = msg;
            finishEarly();
        } else {
            abandonListings();
            _discovery->raiseFatalError(msg, ErrorCategory::GenericError);
        }
    });
    connect(localJob, &DiscoverySingleLocalDirectoryJob::journalListed, this,
        [this](const QVector<SyncJournalFileRecord> &records, const SyncJournalDb::ChangeStamp &stamp) {
            if (!_localListingRunning)
                return;
            _listedDbEntries = records;
            _listedDbStamp = stamp;
        });
    connect(localJob, &DiscoverySingleLocalDirectoryJob::folderOpened, this, [this](const LocalFileHandlePtr &folder) {
        if (_localListingRunning)
            _listedFolder = folder;
    });
    connect(localJob, &DiscoverySingleLocalDirectoryJob::finished, this, [this](const QVector<LocalInfo> &results) {
        if (!localListingEnded())
            return;
        _localEntries = results;
        _localQueryDone = true;
        if (_serverQueryDone)
            process();
    });

    if (const auto access = _discovery->journalAccess())
        localJob->setJournalListing(access, _folderPath.originalPath.toUtf8());
    // The folder read must be the one its parent's listing saw there.
    quint64 device = 0;
    quint64 inode = 0;
    const int slash = _folderPath.localPath.lastIndexOf(QLatin1Char('/'));
    auto *parentJob = qobject_cast<ProcessDirectoryJob *>(parent());
    if (parentJob && parentJob->_localQueryDone && _folderPath.localPath.left(qMax(slash, 0)) == parentJob->_folderPath.localPath) {
        if (const LocalInfo *seen = parentJob->listedLocalEntry(_folderPath.localPath.mid(slash + 1))) {
            device = seen->device;
            inode = seen->inode;
        }
    }
    localJob->setTree(_discovery->_localDir, _discovery->_localRoot, device, inode);
    QThreadPool::globalInstance()->start(localJob);
}

bool ProcessDirectoryJob::localListingEnded()
{
    if (!_localListingRunning)
        return false;
    _localListingRunning = false;
    _discovery->_currentlyActiveJobs--;
    _pendingAsyncCount--;
    return true;
}

void ProcessDirectoryJob::abandonListings()
{
    // Listings that are still out no longer count against the run's limit:
    // their results would be dropped, and a slot held by a finished job
    // would never be given back.
    if (_serverListingRunning) {
        _serverListingRunning = false;
        _discovery->_currentlyActiveJobs--;
        _pendingAsyncCount--;
        if (_serverListJob) {
            disconnect(_serverListJob, nullptr, this, nullptr);
            _serverListJob->abort();
        }
    }
    if (_localListingRunning) {
        _localListingRunning = false;
        _discovery->_currentlyActiveJobs--;
        _pendingAsyncCount--;
    }
}

void ProcessDirectoryJob::finishEarly()
{
    abandonListings();
    _pendingAsyncCount = -1;
    emit finished();
}

void ProcessDirectoryJob::process()
{
    ASSERT(_localQueryDone && _serverQueryDone);
    // Held open as a listing is: the job does not end before its names
    // were gone through. Putting the listings and records together is the
    // first step of the job's turn, in the slices shared with other
    // folders, not a step of its own between them.
    _entriesMerged = false;
    _entriesLeft = true;
    ++_pendingAsyncCount;
    _discovery->queueEntries(this);
}

bool ProcessDirectoryJob::mergeEntries()
{
    // Names are processed in code-unit order; each name is looked up once
    // per source.
    _entries.clear();
    auto &entries = _entries;
    for (auto &e : _serverEntries) {
        if (!isValidSingleComponentName(e.name)) {
            reportInvalidName(e.name, true);
            continue;
        }
        auto &serverEntry = entries[e.name].serverEntry;
        if (serverEntry.isValid()) {
            // A listing naming one entry twice is broken; the first stays so
            // that what the folder holds is neither replaced nor removed.
            reportDuplicateName(e.name);
            continue;
        }
        serverEntry = e;
    }
    for (const QString &href : qAsConst(_refusedServerEntries))
        reportRefusedEntry(href);
    // The listings stay: a name's analysis looks at its siblings (a file
    // whose name only changed in letter case on one side).

    {
        const QByteArray pathU8 = _folderPath.originalPath.toUtf8();
        const auto addDbEntry = [&](const SyncJournalFileRecord &rec) {
            QString name = pathU8.isEmpty() ? rec.path() : QString::fromUtf8(rec._path.mid(pathU8.size() + 1));
            if (!isValidSingleComponentName(name)) {
                // A damaged row: it must not address a file outside its folder.
                reportInvalidName(name, false);
                return;
            }
            if (rec.isVirtualFile() && isVfsWithSuffix())
                chopVirtualFileSuffix(name);
            auto &dbEntry = entries[name].dbEntry;
            dbEntry = rec;
            if (isVfsWithSuffix()) {
                auto pin = _discovery->_statedb->internalPinStates().rawForPath(dbEntry._path);
                PinState state = (pin && *pin != PinState::Inherited) ? *pin : _pinState;
                if (dbEntry._type == ItemTypeVirtualFile && state == PinState::AlwaysLocal)
                    dbEntry._type = ItemTypeVirtualFileDownload;
                if (dbEntry._type == ItemTypeFile && state == PinState::OnlineOnly)
                    dbEntry._type = ItemTypeVirtualFileDehydration;
            }
        };
        // The records read with the local listing hold while nothing was
        // written to the journal since; otherwise they are read again.
        if (_listedDbStamp == _discovery->_statedb->changeStamp()) {
            for (const auto &rec : qAsConst(_listedDbEntries))
                addDbEntry(rec);
        } else if (!_discovery->_statedb->listFilesInPath(pathU8, addDbEntry)) {
            dbError();
            _entries.clear();
            return false;
        }
        _listedDbEntries.clear();
        _listedDbStamp = SyncJournalDb::ChangeStamp();
    }

    for (const auto &e : qAsConst(_localEntries)) {
        entries[e.name].localEntry = e;
    }

    if (isVfsWithSuffix()) {
        // A local placeholder is handled under the name of the file it stands for.
        QStringList virtualNames;
        for (const auto &e : entries) {
            if (e.second.localEntry.isVirtualFile)
                virtualNames.append(e.first);
        }
        for (const QString &name : qAsConst(virtualNames)) {
            auto &suffixed = entries[name];
            const bool hasOtherData = suffixed.serverEntry.isValid() || suffixed.dbEntry.isValid();
            QString base = name;
            chopVirtualFileSuffix(base);
            if (base == name)
                continue;
            auto &nonvirtual = entries[base];
            if (!nonvirtual.localEntry.isValid()) {
                std::swap(nonvirtual.localEntry, suffixed.localEntry);
                if (!hasOtherData)
                    entries.erase(name);
            } else if (!hasOtherData) {
                suffixed.overrideName = base;
            }
        }
    }

    return true;
}

std::chrono::milliseconds ProcessDirectoryJob::entrySliceTime { 20 };

bool ProcessDirectoryJob::processEntries(const QElapsedTimer &slice, bool atLeastOne)
{
    if (!std::exchange(_entriesMerged, true)) {
        // A journal that cannot be read ends the run; the folder stays open.
        if (!mergeEntries())
            return true;
        _nextEntry = _entries.begin();
    }
    auto &entries = _entries;
    while (_nextEntry != _entries.end()) {
        if (!atLeastOne && std::chrono::milliseconds(slice.elapsed()) >= entrySliceTime)
            return false;
        atLeastOne = false;
        auto &f = *_nextEntry;
        ++_nextEntry;
        auto &e = f.second;

        PathTuple path = _folderPath.withName(e.overrideName.isEmpty() ? f.first : e.overrideName);

        if (!_discovery->_listExclusiveFiles.isEmpty() && !_discovery->_listExclusiveFiles.contains(path.serverPath)) {
            qCInfo(lcDiscovery) << "Skipping, not in the list of exclusive files" << path.serverPath;
            continue;
        }

        if (isVfsWithSuffix()) {
            if (e.dbEntry.isValid()) {
                path.originalPath = e.dbEntry.path();
            } else if (e.localEntry.isVirtualFile) {
                path.originalPath = PathTuple::joinPath(_folderPath.originalPath, e.localEntry.name);
            }
            if (e.localEntry.isValid()) {
                path.localPath = PathTuple::joinPath(_folderPath.localPath, e.localEntry.name);
            } else if (e.dbEntry.isVirtualFile()) {
                appendVirtualFileSuffix(path.localPath);
            }
        }

        if (e.serverEntry.isValid() && !e.serverEntry.e2eMangledName.isEmpty()) {
            path.serverPath = e.serverEntry.e2eMangledName.mid(_discovery->_remoteFolder.size() - 1);
        }

        if (!_refusedServerEntries.isEmpty() && e.dbEntry.isValid() && !e.serverEntry.isValid()) {
            // A listing that named something it should not may have named
            // this one that way: its absence proves no removal on the
            // server. It waits for a listing that can be trusted.
            qCInfo(lcDiscovery) << "Not in a listing with refused entries, left as it is:" << path.originalPath;
            _childIgnored = true;
            continue;
        }

        const bool isHidden = e.localEntry.isHidden
            || (!f.first.isEmpty() && f.first.at(0) == QLatin1Char('.') && f.first != QLatin1String(".sys.admin#recall#"));
        if (handleExcluded(path.targetPath, e, entries, isHidden)) {
            // The server holds something here that this client never takes.
            // The folder's record keeps that, so that removing the folder
            // here later never takes it away on the server.
            if (e.serverEntry.isValid() && _dirItem)
                _dirItem->_serverHasIgnoredFiles = true;
            continue;
        }

        bool encryptedButNotSetUp = false;
        if (e.serverEntry.isValid() && e.serverEntry.isE2eEncrypted) {
            auto *e2e = _discovery->_account ? _discovery->_account->e2e() : nullptr;
            encryptedButNotSetUp = e2e && !e2e->_publicKey.isNull() && e2e->_privateKey.isEmpty();
            if (encryptedButNotSetUp) {
                const QString folder = path.serverPath + QLatin1Char('/');
                for (auto type : { SyncJournalDb::SelectiveSyncListType::BlackList, SyncJournalDb::SelectiveSyncListType::E2eeRestoreList }) {
                    bool ok = false;
                    QStringList list = _discovery->_statedb->getSelectiveSyncList(type, &ok);
                    if (ok && !list.contains(folder)) {
                        list.append(folder);
                        std::sort(list.begin(), list.end());
                        _discovery->_statedb->setSelectiveSyncList(type, list);
                    }
                }
            }
        }

        if (_serverQueryMode == InBlackList || _discovery->isInSelectiveSyncBlackList(path.originalPath) || encryptedButNotSetUp) {
            processBlacklisted(path, e.localEntry, e.dbEntry);
            continue;
        }
        if (e.serverEntry.isValid())
            e.serverEntry.etag = Utility::normalizeEtag(e.serverEntry.etag);
        processFile(std::move(path), e.localEntry, e.serverEntry, e.dbEntry);
    }
    _entriesLeft = false;
    --_pendingAsyncCount;
    _entries.clear();
    _discovery->_listExclusiveFiles.clear();
    // The compares started hold the folder while they need it; no job
    // keeps a descriptor for a folder whose names it has gone through.
    _listedFolder.reset();
    postScheduleMoreJobs();
    return true;
}

void ProcessDirectoryJob::reportInvalidName(const QString &name, bool fromServer)
{
    // Such a name is never joined into a path. The folder keeps what it has
    // below it: it counts as holding ignored content.
    _childIgnored = true;
    const QString folder = _folderPath.targetPath.isEmpty() ? QStringLiteral("/") : _folderPath.targetPath;
    const QString message = fromServer
        ? tr("The server reported an invalid file name \"%1\" in folder \"%2\"; it is not synchronized.")
              .arg(printableName(name), folder)
        : tr("The sync journal holds an invalid file name \"%1\" in folder \"%2\"; it is not synchronized.")
              .arg(printableName(name), folder);
    qCWarning(lcDiscovery) << message;
    emit _discovery->addErrorToGui(SyncFileItem::NormalError, message, folder, ErrorCategory::GenericError);
}

void ProcessDirectoryJob::reportRefusedEntry(const QString &href)
{
    // What the folder holds stays: it counts as holding ignored content.
    _childIgnored = true;
    const QString folder = _folderPath.targetPath.isEmpty() ? QStringLiteral("/") : _folderPath.targetPath;
    const QString message = tr("The server listed \"%1\" in folder \"%2\", which is not a name in that folder; it is not synchronized.")
                                .arg(printableName(href), folder);
    qCWarning(lcDiscovery) << message;
    emit _discovery->addErrorToGui(SyncFileItem::NormalError, message, folder, ErrorCategory::GenericError);
}

void ProcessDirectoryJob::reportDuplicateName(const QString &name)
{
    const QString folder = _folderPath.targetPath.isEmpty() ? QStringLiteral("/") : _folderPath.targetPath;
    const QString message = tr("The server reported the name \"%1\" twice in folder \"%2\"; only its first entry is used.")
                                .arg(printableName(name), folder);
    qCWarning(lcDiscovery) << message;
    emit _discovery->addErrorToGui(SyncFileItem::NormalError, message, folder, ErrorCategory::GenericError);
}

bool ProcessDirectoryJob::handleExcluded(
    const QString &path, const Entries &entries, const std::map<QString, Entries> &allEntries, bool isHidden)
{
    const bool isDirectory = entries.localEntry.isDirectory || entries.serverEntry.isDirectory;
    auto excluded = _discovery->_excludes
        ? _discovery->_excludes->traversalPatternMatch(path, isDirectory ? ItemTypeDirectory : ItemTypeFile)
        : QUARN_EXCLUDE_NONE;

    const QString fileName = fileNameOf(path);
    if (excluded == QUARN_EXCLUDE_NONE) {
        const bool startsWithSpace = fileName.startsWith(QLatin1Char(' '));
        const bool endsWithSpace = fileName.endsWith(QLatin1Char(' '));
        if (startsWithSpace && endsWithSpace) {
            excluded = QUARN_EXCLUDE_LEADING_AND_TRAILING_SPACE;
        } else if (startsWithSpace) {
            excluded = QUARN_EXCLUDE_LEADING_SPACE;
        } else if (endsWithSpace) {
            excluded = QUARN_EXCLUDE_TRAILING_SPACE;
        }
    }
    if (excluded == QUARN_EXCLUDE_TRAILING_SPACE || excluded == QUARN_EXCLUDE_LEADING_SPACE
        || excluded == QUARN_EXCLUDE_LEADING_AND_TRAILING_SPACE) {
        // The user may accept such a name for one path.
        if (_discovery->_acceptedInvalidFileNames.contains(_discovery->_localDir + path))
            excluded = QUARN_EXCLUDE_NONE;
    }

    bool isInvalidPattern = false;
    if (excluded == QUARN_EXCLUDE_NONE && !_discovery->_invalidFilenameRx.pattern().isEmpty()
        && path.contains(_discovery->_invalidFilenameRx)) {
        excluded = QUARN_EXCLUDE_INVALID_CHAR;
        isInvalidPattern = true;
    } else if (excluded == QUARN_EXCLUDE_NONE && _discovery->_ignoreHiddenFiles && isHidden) {
        excluded = QUARN_EXCLUDE_HIDDEN;
    } else if (excluded == QUARN_EXCLUDE_NONE && !entries.localEntry.name.isEmpty()
        && _discovery->_serverBlacklistedFiles.contains(entries.localEntry.name)) {
        excluded = QUARN_EXCLUDE_SERVER_BLACKLISTED;
    }

    if (excluded == QUARN_EXCLUDE_NONE && !entries.localEntry.isSymLink) {
        return false;
    } else if (excluded == QUARN_EXCLUDE_SILENT || excluded == QUARN_EXCLUDE_AND_REMOVE) {
        emit _discovery->silentlyExcluded(path);
        return true;
    }

    auto item = SyncFileItemPtr::create();
    item->_file = path;
    item->_originalFile = path;
    item->_instruction = QUARN_INSTRUCTION_IGNORE;

    // A copy the user turned into a folder holds the user's own files now:
    // it is no longer a copy of the server file and is never removed here
    // (its record still goes once the clash is over).
    if (excluded == QUARN_EXCLUDE_CASE_CLASH_CONFLICT && canRemoveCaseClashConflictedCopy(path, allEntries)) {
        // The stale case-clash copy is deleted locally.
        item->_instruction = QUARN_INSTRUCTION_REMOVE;
        item->_direction = SyncFileItem::Down;
    } else if (entries.localEntry.isSymLink) {
        // Symbolic links are ignored.
        _childIgnored = true;
        item->_errorString = tr("Symbolic links are not supported in syncing.");
    } else {
        _childIgnored = true;
        switch (excluded) {
        case QUARN_EXCLUDE_NONE:
        case QUARN_EXCLUDE_SILENT:
        case QUARN_EXCLUDE_AND_REMOVE:
            qFatal("These were handled earlier");
        case QUARN_EXCLUDE_LISTED:
            item->_errorString = tr("File is listed on the ignore list.");
            break;
        case QUARN_EXCLUDE_INVALID_CHAR:
            if (item->_file.endsWith(QLatin1Char('.'))) {
                item->_errorString = tr("File names ending with a period are not supported on this file system.");
            } else {
                QChar invalid;
                for (const QChar x : { QLatin1Char('\\'), QLatin1Char(':'), QLatin1Char('?'), QLatin1Char('*'),
                         QLatin1Char('"'), QLatin1Char('<'), QLatin1Char('>'), QLatin1Char('|') }) {
                    if (item->_file.contains(x)) {
                        invalid = x;
                        break;
                    }
                }
                if (!invalid.isNull()) {
                    item->_errorString = tr("File names containing the character \"%1\" are not supported on this file system.")
                                             .arg(invalid);
                } else if (isInvalidPattern) {
                    item->_errorString = tr("File name contains at least one invalid character");
                } else {
                    item->_errorString = tr("The file name is a reserved name on this file system.");
                }
            }
            item->_status = SyncFileItem::FileNameInvalid;
            break;
        case QUARN_EXCLUDE_TRAILING_SPACE:
            item->_errorString = tr("Filename contains trailing spaces.");
            item->_status = SyncFileItem::FileNameInvalid;
            break;
        case QUARN_EXCLUDE_LEADING_SPACE:
            item->_errorString = tr("Filename contains leading spaces.");
            item->_status = SyncFileItem::FileNameInvalid;
            break;
        case QUARN_EXCLUDE_LEADING_AND_TRAILING_SPACE:
            item->_errorString = tr("Filename contains leading and trailing spaces.");
            item->_status = SyncFileItem::FileNameInvalid;
            break;
        case QUARN_EXCLUDE_LONG_NAME:
            item->_errorString = tr("Filename is too long.");
            item->_status = SyncFileItem::FileNameInvalid;
            break;
        case QUARN_EXCLUDE_HIDDEN:
            item->_errorString = tr("File/Folder is ignored because it's hidden.");
            break;
        case QUARN_EXCLUDE_STAT_FAILED:
            item->_errorString = tr("Stat failed.");
            break;
        case QUARN_EXCLUDE_CONFLICT:
            item->_errorString = tr("Conflict: Server version downloaded, local copy renamed and not uploaded.");
            item->_status = SyncFileItem::Conflict;
            break;
        case QUARN_EXCLUDE_CASE_CLASH_CONFLICT:
            item->_errorString = tr("Case Clash Conflict: Server file downloaded and renamed to avoid clash.");
            item->_status = SyncFileItem::FileNameClash;
            break;
        case QUARN_EXCLUDE_UNENCODABLE:
            item->_errorString = tr("The filename cannot be encoded on your file system.");
            break;
        case QUARN_EXCLUDE_SERVER_BLACKLISTED:
            item->_errorString = tr("The filename is blacklisted on the server.");
            break;
        }
    }

    emit _discovery->itemDiscovered(item);
    return true;
}

bool ProcessDirectoryJob::canRemoveCaseClashConflictedCopy(const QString &path, const std::map<QString, Entries> &allEntries)
{
    const auto conflictRecord = _discovery->_statedb->caseConflictRecordByPath(path);
    if (!conflictRecord.isValid() || conflictRecord.initialBasePath.isEmpty()) {
        // Without its record the copy may be the only place of the user's
        // data; it is kept.
        return false;
    }
    const auto originalBaseFileName =
        QFileInfo(_discovery->_localDir + QLatin1Char('/') + QString::fromUtf8(conflictRecord.initialBasePath)).fileName();

    // Only the copy as it was made may go: one the user wrote into since
    // (or one made before what it was is known) holds the user's work,
    // which neither the server nor the original has. Such a copy stays as
    // the user's own file, and its record goes: the record would keep the
    // original from coming down under its name.
    const auto copyIsAsMade = [&] {
        const auto it = allEntries.find(QFileInfo(path).fileName());
        qint64 modtime = 0;
        qint64 size = 0;
        quint64 inode = 0;
        if (it != allEntries.end() && it->second.localEntry.isValid() && !it->second.localEntry.isDirectory
            && _discovery->_statedb->caseClashCopyState(path, &modtime, &size, &inode)) {
            const auto &local = it->second.localEntry;
            if (local.modtime == modtime && local.size == size && (inode == 0 || local.inode == inode))
                return true;
        }
        qCInfo(lcDiscovery) << "The case clash copy" << path << "may hold changes made here; it is kept";
        _discovery->_statedb->deleteCaseClashConflictByPathRecord(path);
        return false;
    };

    if (allEntries.find(originalBaseFileName) == allEntries.end()) {
        // The original is gone from the server, so its case-clash copy goes too.
        return copyIsAsMade();
    }

    int numMatchingEntries = 0;
    bool partnerLeavesHere = false;
    for (const auto &entry : allEntries) {
        if (entry.first.compare(originalBaseFileName, Qt::CaseInsensitive) != 0)
            continue;
        const bool isPartner = entry.first != originalBaseFileName;
        // A partner here only (a folder kept for the conflict copies in it
        // after the server removed it) takes the name as well: the
        // original cannot come down beside it.
        if (isPartner && entry.second.localEntry.isValid() && !entry.second.serverEntry.isValid()) {
            qCInfo(lcDiscovery) << "The name" << originalBaseFileName << "still clashes here with" << entry.first;
            return false;
        }
        if (entry.second.serverEntry.isValid()) {
            ++numMatchingEntries;
            // The entry the original clashed with, moved away or removed
            // here: this run takes it from the server.
            if (isPartner && !entry.second.localEntry.isValid() && entry.second.dbEntry.isValid())
                partnerLeavesHere = true;
        }
    }
    if (numMatchingEntries >= 2) {
        // Once it is gone there, the next run finds the clash over: it
        // removes the copy and fetches the original under its own name.
        if (partnerLeavesHere) {
            qCInfo(lcDiscovery) << "The name" << originalBaseFileName << "clashed with leaves here; another sync follows";
            _discovery->_anotherSyncNeeded = true;
        }
        return false;
    }

    // The clash is gone: remove the copy (or drop the record of a copy
    // that is kept) and sync again to fetch the original.
    _discovery->_anotherSyncNeeded = true;
    return copyIsAsMade();
}

void ProcessDirectoryJob::processBlacklisted(const PathTuple &path, const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry)
{
    if (!localEntry.isValid())
        return;

    auto item = dbEntry.isValid() ? SyncFileItem::fromSyncJournalFileRecord(dbEntry) : SyncFileItemPtr::create();
    item->_file = path.targetPath;
    item->_originalFile = path.originalPath;
    item->_inode = localEntry.inode;
    item->_isSelectiveSync = true;
    if (dbEntry.isValid()
        && ((dbEntry._modtime == localEntry.modtime && dbEntry._fileSize == localEntry.size)
            || (localEntry.isDirectory && dbEntry.isDirectory()))) {
        item->_instruction = QUARN_INSTRUCTION_REMOVE;
        item->_direction = SyncFileItem::Down;
    } else {
        item->_instruction = QUARN_INSTRUCTION_IGNORE;
        item->_status = SyncFileItem::FileIgnored;
        item->_errorString = tr("Ignored because of the \"choose what to sync\" blacklist");
        _childIgnored = true;
    }

    qCInfo(lcDiscovery) << "Discovered (blacklisted) " << item->_file << item->_instruction << item->_direction << item->isDirectory();

    if (item->isDirectory() && item->_instruction != QUARN_INSTRUCTION_IGNORE) {
        auto *job = new ProcessDirectoryJob(path, item, NormalQuery, InBlackList, _lastSyncTime, this);
        connect(job, &ProcessDirectoryJob::finished, this, &ProcessDirectoryJob::subJobFinished);
        _queuedChildren.push_back(job);
    } else {
        emit _discovery->itemDiscovered(item);
    }
}

void ProcessDirectoryJob::adoptInterruptedUpload(
    const PathTuple &path, const LocalInfo &localEntry, const RemoteInfo &serverEntry, SyncJournalFileRecord &dbEntry)
{
    // A run ended after the server stored an upload and before the journal
    // recorded it: the server's entry looks like a change of somebody else,
    // so a file deleted or renamed here since would come back, and a newer
    // edit would be set aside as a conflict. Before an upload begins the
    // journal records its checksum, size and time; a server entry that
    // holds exactly that is the upload's result and is recorded as such.
    if (!serverEntry.isValid() || serverEntry.isDirectory || serverEntry.isE2eEncrypted || serverEntry.checksumHeader.isEmpty())
        return;
    if (dbEntry.isValid() && (dbEntry._etag == serverEntry.etag || dbEntry.isDirectory() || dbEntry.isVirtualFile()))
        return;
    const auto up = _discovery->_statedb->getUploadInfo(path.originalPath);
    if (!up._valid || up._contentChecksum != serverEntry.checksumHeader || up._size != serverEntry.size
        || up._modtime != serverEntry.modtime)
        return;

    SyncJournalFileRecord rec = dbEntry;
    if (!rec.isValid()) {
        rec._path = path.originalPath.toUtf8();
        // The file here is still the one that was sent, unless it changed.
        const bool sameFileHere = localEntry.isValid() && !localEntry.isDirectory && localEntry.size == up._size
            && localEntry.modtime == up._modtime;
        rec._inode = sameFileHere ? localEntry.inode : 0;
    }
    rec._type = ItemTypeFile;
    rec._etag = serverEntry.etag;
    rec._fileId = serverEntry.fileId;
    rec._modtime = serverEntry.modtime;
    rec._fileSize = serverEntry.size;
    rec._remotePerm = serverEntry.remotePerm;
    rec._isShared = serverEntry.remotePerm.hasPermission(RemotePermissions::Shared) || serverEntry.sharedByMe;
    rec._sharedByMe = serverEntry.sharedByMe;
    rec._lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();
    rec._checksumHeader = serverEntry.checksumHeader;
    // When the upload read the file is not known: its content is compared
    // before the file counts as unchanged.
    rec._contentSeenAt = 1;
    const auto result = _discovery->_statedb->setFileRecord(rec);
    if (!result) {
        qCWarning(lcDiscovery) << "Could not record the interrupted upload of" << path.originalPath << result.error();
        return;
    }
    qCInfo(lcDiscovery) << "The server holds what an interrupted upload sent; recorded as synced:" << path.originalPath;
    dbEntry = rec;
}

void ProcessDirectoryJob::processFile(
    PathTuple path, const LocalInfo &localEntry, const RemoteInfo &serverEntry, const SyncJournalFileRecord &journalEntry)
{
    SyncJournalFileRecord dbEntry = journalEntry;
    if (_discovery->_renamedItemsLocal.contains(path.originalPath) || _discovery->_renamedItemsRemote.contains(path.originalPath)) {
        qCInfo(lcDiscovery) << "Ignoring renamed" << path.originalPath;
        // Another file took the name the renamed one left here (inside a
        // folder renamed too, the name is only free once the moves are
        // done). It goes up in the next run; dropped silently, it would
        // never reach the server.
        if (localEntry.isValid() && (!dbEntry.isValid() || localEntry.inode != dbEntry._inode)) {
            qCInfo(lcDiscovery) << "Another file took the name of the renamed" << path.originalPath << "- another sync follows";
            _discovery->_anotherSyncNeeded = true;
        }
        // The same on the server: a new file there under the old name comes
        // down in the next run. Its folder keeps the ETag listed now, so it
        // must be listed again or the next run would never see the file.
        if (serverEntry.isValid() && (!dbEntry.isValid() || serverEntry.fileId != dbEntry._fileId)) {
            qCInfo(lcDiscovery) << "Another server file took the name of the renamed" << path.originalPath << "- another sync follows";
            _discovery->_anotherSyncNeeded = true;
            const int slash = path.targetPath.lastIndexOf(QLatin1Char('/'));
            if (slash > 0)
                _discovery->_statedb->schedulePathForRemoteDiscovery(path.targetPath.left(slash));
        }
        return;
    }

    adoptInterruptedUpload(path, localEntry, serverEntry, dbEntry);

    // Compared afresh, a record whose item is missing here tells nothing of
    // this folder: it is dropped, so the server's item comes down again
    // rather than being removed there. A run that fails before the download
    // leaves no record to remove it by either.
    if (_discovery->_syncOptions._freshComparison && dbEntry.isValid() && !localEntry.isValid() && serverEntry.isValid()
        && _localQueryMode != ParentNotChanged) {
        qCInfo(lcDiscovery) << "Recorded, not here: comes down again" << path.originalPath;
        if (!_discovery->_statedb->deleteFileRecord(path.originalPath, dbEntry.isDirectory())) {
            _discovery->raiseFatalError(tr("Error while deleting file record %1 from the database").arg(path.originalPath),
                ErrorCategory::GenericError);
            return;
        }
        dbEntry = SyncJournalFileRecord();
    }

    // Compared afresh, a record whose item the server no longer has may be
    // of a removal this program sent before the folder went (a folder moved
    // to another disk goes piece by piece): the item here is kept and goes
    // up again, as it does when the journal comes back before the files.
    const bool keptWithoutServerCopy = keepsWhatTheServerLacks(localEntry, serverEntry, dbEntry);
    if (keptWithoutServerCopy) {
        qCInfo(lcDiscovery) << "Compared afresh, the server no longer has" << path.originalPath << "- kept, goes up again";
        // Only the item's own record: those below a folder are each looked
        // at in turn, and a placeholder among them may still simply go.
        if (!_discovery->_statedb->deleteFileRecord(path.originalPath, false)) {
            _discovery->raiseFatalError(tr("Error while deleting file record %1 from the database").arg(path.originalPath),
                ErrorCategory::GenericError);
            return;
        }
        dbEntry = SyncJournalFileRecord();
    }

    qCDebug(lcDiscovery) << "Processing" << path.originalPath << "| valid:" << dbEntry.isValid() << "/"
                         << localEntry.isValid() << "/" << serverEntry.isValid() << "| mtime:" << dbEntry._modtime << "/"
                         << localEntry.modtime << "/" << serverEntry.modtime << "| size:" << dbEntry._fileSize << "/"
                         << localEntry.size << "/" << serverEntry.size << "| etag:" << dbEntry._etag << "//"
                         << serverEntry.etag << "| type:" << dbEntry._type << "/" << localEntry.type << "/"
                         << (serverEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile);

    auto item = dbEntry.isValid() ? SyncFileItem::fromSyncJournalFileRecord(dbEntry) : SyncFileItemPtr::create();
    item->_file = path.targetPath;
    item->_originalFile = path.originalPath;
    item->_previousSize = dbEntry._fileSize;
    item->_previousModtime = dbEntry._modtime;
    // The user is told once discovery is done, of what still goes up then;
    // what lies in a folder kept so is told of with the folder.
    if (keptWithoutServerCopy && _serverQueryMode == NormalQuery)
        _discovery->_keptWithoutServerCopy.append(item);

    if (dbEntry._modtime == localEntry.modtime && dbEntry._type == ItemTypeVirtualFile && localEntry.type == ItemTypeFile) {
        // The placeholder was turned into a full file in place.
        item->_type = ItemTypeFile;
    }

    // A pending request counts as the state before it until the analysis
    // decides again.
    if (item->_type == ItemTypeVirtualFileDownload)
        item->_type = ItemTypeVirtualFile;
    if (item->_type == ItemTypeVirtualFileDehydration)
        item->_type = ItemTypeFile;

    if (isVfsWithSuffix()) {
        const QString suffix = _discovery->_syncOptions._vfs->fileSuffix();
        if ((serverEntry.isValid() && serverEntry.name.endsWith(suffix))
            || (localEntry.isVirtualFile && !dbEntry.isVirtualFile() && dbEntry.path().endsWith(suffix))) {
            item->_instruction = QUARN_INSTRUCTION_IGNORE;
            item->_errorString = tr("File has extension reserved for virtual files.");
            _childIgnored = true;
            emit _discovery->itemDiscovered(item);
            return;
        }
    }

    if (serverEntry.isValid()) {
        processFileAnalyzeRemoteInfo(item, path, localEntry, serverEntry, dbEntry);
        return;
    }

    // A placeholder the user asked to fill is fetched like a change from
    // the server, even when nothing changed there.
    if (_serverQueryMode == ParentNotChanged && dbEntry.isValid()
        && (dbEntry._type == ItemTypeVirtualFileDownload || localEntry.type == ItemTypeVirtualFileDownload)
        && (localEntry.isValid() || _localQueryMode == ParentNotChanged)) {
        item->_direction = SyncFileItem::Down;
        item->_instruction = QUARN_INSTRUCTION_SYNC;
        item->_type = ItemTypeVirtualFileDownload;
    }

    processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, _serverQueryMode);
}

void ProcessDirectoryJob::processFileAnalyzeRemoteInfo(const SyncFileItemPtr &item, PathTuple path,
    const LocalInfo &localEntry, const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    item->_checksumHeader = serverEntry.checksumHeader;
    item->_fileId = serverEntry.fileId;
    item->_remotePerm = serverEntry.remotePerm;
    item->_isShared = serverEntry.remotePerm.hasPermission(RemotePermissions::Shared) || serverEntry.sharedByMe;
    item->_sharedByMe = serverEntry.sharedByMe;
    item->_lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();
    item->_type = serverEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile;
    item->_etag = serverEntry.etag;
    item->_directDownloadUrl = serverEntry.directDownloadUrl;
    item->_directDownloadCookies = serverEntry.directDownloadCookies;
    if (serverEntry.isE2eEncrypted) {
        item->_e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::Encrypted;
    } else if (serverEntry.isDirectory && dbEntry.isValid() && dbEntry.isDirectory() && dbEntry.isE2eEncrypted()) {
        // A folder known as encrypted stays so when the listing stops saying
        // it (a server that no longer offers the encryption does not ask
        // for the mark): it never takes the plain road.
        item->_e2eEncryptionStatus = itemEncryptionStatusFromJournal(dbEntry._encryptionStatus);
    } else {
        item->_e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    }
    item->_encryptedFileName = serverEntry.e2eMangledName.isEmpty()
        ? QString()
        : serverEntry.e2eMangledName.mid(_discovery->_remoteFolder.size() - 1);
    item->_locked = serverEntry.locked;
    item->_lockOwnerDisplayName = serverEntry.lockOwnerDisplayName;
    item->_lockOwnerId = serverEntry.lockOwnerId;
    item->_lockOwnerType = serverEntry.lockOwnerType;
    item->_lockEditorApp = serverEntry.lockEditorApp;
    item->_lockTime = serverEntry.lockTime;
    item->_lockTimeout = serverEntry.lockTimeout;

    // An encrypted placeholder is recorded with the plain size: the server
    // counts the 16-byte tag as well.
    const bool isEncryptedPlaceholder = dbEntry.isValid() && dbEntry.isVirtualFile() && !dbEntry._e2eMangledName.isEmpty()
        && serverEntry.size >= 16;
    const qint64 sizeOnServer = isEncryptedPlaceholder ? serverEntry.size - 16 : serverEntry.size;
    const bool metaDataSizeNeedsUpdateForE2EeFilePlaceholder = isEncryptedPlaceholder && serverEntry.size == dbEntry._fileSize;

    // The server must give what the decisions below rely on; without it
    // nothing is changed on either side.
    QStringList missingData;
    if (serverEntry.size == -1)
        missingData.append(tr("size"));
    if (serverEntry.remotePerm.isNull())
        missingData.append(tr("permission"));
    if (serverEntry.etag.isEmpty())
        missingData.append(QStringLiteral("ETag"));
    if (serverEntry.fileId.isEmpty())
        missingData.append(tr("file id"));
    if (!missingData.isEmpty()) {
        item->_instruction = QUARN_INSTRUCTION_ERROR;
        _childIgnored = true;
        item->_errorString = tr("Server reported no %1").arg(missingData.join(QStringLiteral(", ")));
        emit _discovery->itemDiscovered(item);
        return;
    }

    if (serverEntry.locked == SyncFileItem::LockStatus::LockedItem) {
        const auto lockExpire = QDateTime::fromSecsSinceEpoch(serverEntry.lockTime + serverEntry.lockTimeout);
        const qint64 timeRemaining = QDateTime::currentDateTime().secsTo(lockExpire);
        // Sync again right after the lock expires, but not sooner than in 5 s.
        const qint64 timeToWait = qMax<qint64>(5, timeRemaining + 1);
        qCInfo(lcDiscovery) << "File" << path.originalPath << "is locked; sync again in" << timeToWait << "seconds";
        _discovery->_anotherSyncNeeded = true;
        _discovery->_filesNeedingScheduledSync.insert(path.originalPath, timeToWait);
    } else if (serverEntry.locked == SyncFileItem::LockStatus::UnlockedItem && dbEntry._lockstate._locked) {
        _discovery->_filesUnscheduleSync.append(path.originalPath);
    }

    if (dbEntry.isValid()) {
        const bool typeChange = dbEntry.isDirectory() != serverEntry.isDirectory;
        if (!typeChange
            && (dbEntry._type == ItemTypeVirtualFileDownload || localEntry.type == ItemTypeVirtualFileDownload)
            && (localEntry.isValid() || _localQueryMode == ParentNotChanged)) {
            item->_direction = SyncFileItem::Down;
            item->_instruction = QUARN_INSTRUCTION_SYNC;
            item->_type = ItemTypeVirtualFileDownload;
        } else if (typeChange) {
            item->_instruction = QUARN_INSTRUCTION_TYPE_CHANGE;
            item->_direction = SyncFileItem::Down;
            item->_modtime = serverEntry.modtime;
            item->_size = sizeOnServer;
        } else if (dbEntry._etag != serverEntry.etag) {
            item->_direction = SyncFileItem::Down;
            item->_modtime = serverEntry.modtime;
            item->_size = sizeOnServer;
            if (serverEntry.isDirectory) {
                ENFORCE(dbEntry.isDirectory());
                item->_instruction = QUARN_INSTRUCTION_UPDATE_METADATA;
            } else if (!localEntry.isValid() && _localQueryMode != ParentNotChanged) {
                // Removed here while the server changed it: the server's
                // version comes back.
                item->_instruction = QUARN_INSTRUCTION_NEW;
            } else {
                item->_instruction = QUARN_INSTRUCTION_SYNC;
            }
        } else if (dbEntry._modtime != serverEntry.modtime && sizeOnServer == localEntry.size
            && sizeOnServer == dbEntry._fileSize) {
            // Only the modification time changed on the server.
            item->_direction = SyncFileItem::Down;
            item->_instruction = QUARN_INSTRUCTION_UPDATE_METADATA;
            item->_modtime = serverEntry.modtime;
            item->_size = sizeOnServer;
        } else if (dbEntry._remotePerm != serverEntry.remotePerm || dbEntry._fileId != serverEntry.fileId
            || metaDataSizeNeedsUpdateForE2EeFilePlaceholder) {
            if (metaDataSizeNeedsUpdateForE2EeFilePlaceholder)
                item->_size = sizeOnServer;
            item->_instruction = QUARN_INSTRUCTION_UPDATE_METADATA;
            item->_direction = SyncFileItem::Down;
        } else {
            // Nothing changed on the server. A folder is listed again only
            // when its encrypted placeholders need their sizes corrected, or
            // when the run compares afresh: a record below it that names
            // nothing here must meet the server's item.
            auto serverQueryMode = _discovery->_syncOptions._freshComparison ? NormalQuery : ParentNotChanged;
            auto *vfs = _discovery->_syncOptions._vfs.data();
            if (vfs && vfs->mode() != Vfs::Off && dbEntry.isDirectory() && dbEntry.isE2eEncrypted()) {
                qint64 localFolderSize = 0;
                const bool listed = _discovery->_statedb->listFilesInPath(dbEntry._path, [&](const SyncJournalFileRecord &record) {
                    if (record._type == ItemTypeFile || record._type == ItemTypeVirtualFileDehydration) {
                        localFolderSize += record._fileSize + 16;
                    } else if (record._type == ItemTypeVirtualFile || record._type == ItemTypeVirtualFileDownload) {
                        localFolderSize += record._fileSize;
                    }
                });
                if (listed && localFolderSize != 0 && localFolderSize == serverEntry.sizeOfFolder) {
                    serverQueryMode = NormalQuery;
                }
            }
            processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, serverQueryMode);
            return;
        }

        processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, _serverQueryMode);
        return;
    }

    // New on the server.
    item->_instruction = QUARN_INSTRUCTION_NEW;
    item->_direction = SyncFileItem::Down;
    item->_modtime = serverEntry.modtime;
    item->_size = serverEntry.size;

    const auto conflictRecord = _discovery->_statedb->caseConflictRecordByBasePath(item->_file);
    if (conflictRecord.isValid() && QString::fromUtf8(conflictRecord.path).contains(QStringLiteral("(case clash from"))) {
        // The server file already sits locally under its case-clash name.
        // Once that copy is gone here (removed with the folder that held
        // it), the file is the server's own again: a removal here never
        // named it, and it is not removed with its folder.
        if (pathExistsLocally(_discovery->_localDir + QString::fromUtf8(conflictRecord.path))) {
            qCInfo(lcDiscovery) << "should ignore" << item->_file << "has already a case clash conflict record" << conflictRecord.path;
            item->_instruction = QUARN_INSTRUCTION_IGNORE;
            return;
        }
        qCInfo(lcDiscovery) << "The case clash copy" << conflictRecord.path << "of" << item->_file << "is gone here";
    }

    QPointer<ProcessDirectoryJob> self(this);
    auto postProcessServerNew = [self, item, path, localEntry, serverEntry, dbEntry]() mutable {
        if (!self)
            return;
        ProcessDirectoryJob *job = self.data();
        if (item->isDirectory()) {
            job->_pendingAsyncCount++;
            job->_discovery->checkSelectiveSyncNewFolder(path.serverPath, serverEntry.remotePerm,
                [self, item, path, localEntry, serverEntry, dbEntry](bool result) {
                    if (!self)
                        return;
                    ProcessDirectoryJob *job = self.data();
                    --job->_pendingAsyncCount;
                    if (!result) {
                        job->processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, job->_serverQueryMode);
                    }
                    job->postScheduleMoreJobs();
                });
            return;
        }
        // With virtual files on, a new server file arrives as a placeholder.
        auto *vfs = job->_discovery->_syncOptions._vfs.data();
        const bool vfsActive = vfs && vfs->mode() != Vfs::Off;
        if (!localEntry.isValid() && item->_type == ItemTypeFile && vfsActive && !FileSystem::isLnkFile(path.targetPath)
            && job->_pinState != PinState::AlwaysLocal && !FileSystem::isExcludeFile(item->_file)) {
            item->_type = ItemTypeVirtualFile;
            if (job->isVfsWithSuffix())
                job->appendVirtualFileSuffix(path.originalPath);
        }
        if (vfsActive && !item->_encryptedFileName.isEmpty()) {
            // The size is the encrypted size; the plain one is 16 bytes less.
            item->_size = serverEntry.size - 16;
        }
        job->processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, job->_serverQueryMode);
    };

    // A local file at the target name rules out a rename.
    if (localEntry.isValid()) {
        postProcessServerNew();
        return;
    }

    // Maybe the file was renamed on the server: look for its file id.
    bool done = false;
    bool async = false;
    auto recordRemoteRename = [this](const SyncFileItemPtr &it, PathTuple &p, const SyncJournalFileRecord &base) {
        const QString originalPath = base.path();
        const QString adjustedOriginalPath = _discovery->adjustRenamedPath(originalPath, SyncFileItem::Up);
        _discovery->_renamedItemsRemote.insert(originalPath, p.targetPath);
        _discovery->_renamedItemsRemoteOnServer.insert(originalPath, p.serverPath);
        it->_modtime = base._modtime;
        it->_inode = base._inode;
        if (!it->isDirectory() && it->_etag != base._etag) {
            // Only the name is carried over now (a change of letter case
            // that came with new content): the journal keeps the last synced
            // state, so the next run sees the server's change and meets any
            // local one as a conflict.
            it->_etag = base._etag;
            it->_size = base._fileSize;
            it->_checksumHeader = base._checksumHeader;
            _discovery->_anotherSyncNeeded = true;
            // The folders above would keep the ETags listed now, and the
            // next run would not list them to find the change.
            const int slash = p.targetPath.lastIndexOf(QLatin1Char('/'));
            if (slash > 0)
                _discovery->_statedb->schedulePathForRemoteDiscovery(p.targetPath.left(slash));
        }
        it->_instruction = QUARN_INSTRUCTION_RENAME;
        it->_direction = SyncFileItem::Down;
        it->_renameTarget = p.targetPath;
        it->_file = adjustedOriginalPath;
        it->_originalFile = originalPath;
        p.originalPath = originalPath;
        // The folder is read where it is on disk now: a folder above moved
        // here has there the name it has here, which may differ in letter
        // case from the name the server gives it.
        p.localPath = adjustRenamedPath(_discovery->_renamedItemsOnDisk, originalPath);
        qCInfo(lcDiscovery) << "Rename detected (down) " << it->_file << " -> " << it->_renameTarget;
    };

    auto renameCandidateProcessing = [&](const SyncJournalFileRecord &base) {
        if (done)
            return;
        if (!base.isValid())
            return;

        if (base._type == ItemTypeVirtualFileDownload) {
            // Renamed on the server while waiting here to be filled: it is
            // fetched anew under the new name.
            item->_type = ItemTypeVirtualFileDownload;
            done = true;
            return;
        }
        if (base._type == ItemTypeVirtualFileDehydration) {
            // A removal plus a new virtual file.
            done = true;
            return;
        }
        if (base.isDirectory() != item->isDirectory()) {
            qCInfo(lcDiscovery) << "Type mismatch between base and the remote entry:" << base._type << item->_type;
            done = true;
            return;
        }
        // On a file system that ignores case, the old and the new name are
        // one local file: a change of letter case is followed even when the
        // content changed too, and the next run compares the contents.
        const bool caseOnly = !serverEntry.isDirectory && differsOnlyInCase(base.path(), path.originalPath);
        if (!serverEntry.isDirectory && base._etag != serverEntry.etag && !caseOnly) {
            // The content changed as well: downloaded again.
            done = true;
            return;
        }

        const QString originalPath = base.path();
        if (_discovery->_renamedItemsLocal.contains(originalPath) || _discovery->_renamedItemsRemote.contains(originalPath)) {
            qCInfo(lcDiscovery) << "Rename source already taken" << originalPath;
            return;
        }

        if (!base._e2eMangledName.isEmpty()) {
            // Renames of encrypted files are a download plus a removal.
            done = true;
            return;
        }

        const QString originalPathAdjusted = _discovery->adjustRenamedPath(originalPath, SyncFileItem::Up);
        if (path.targetPath.startsWith(originalPathAdjusted + QLatin1Char('/'))) {
            // Crossing moves: the target lies below a folder moved here
            // into this one. A folder cannot be moved into itself; the move
            // made here wins and this folder comes down as a new one.
            qCInfo(lcDiscovery) << "Not a rename, the target lies inside its own source here" << originalPath << path.targetPath;
            return;
        }
        // Where the source is on disk now: renames here are followed, those
        // of the server are not carried out yet.
        const QString sourceOnDisk = adjustRenamedPath(_discovery->_renamedItemsOnDisk, originalPath);
        const QString localSource = _discovery->_localDir + sourceOnDisk;
        if (!base.isDirectory()) {
            quarn_file_stat_s buf;
            if (!pathExistsLocally(localSource) || quarn_vio_local_stat(localSource, &buf) != 0) {
                qCInfo(lcDiscovery) << "Local file does not exist anymore." << sourceOnDisk;
                return;
            }
            // The local copy must be unchanged since the last sync, except
            // for a change of letter case only: the local edit then goes up
            // under the new name in the next run.
            if (buf.type == ItemTypeDirectory || (!caseOnly && (buf.modtime != base._modtime || buf.size != base._fileSize))) {
                qCInfo(lcDiscovery) << "File has changed locally, not a rename." << originalPath;
                return;
            }
            if (buf.modtime != base._modtime || buf.size != base._fileSize)
                _discovery->_anotherSyncNeeded = true;
            // Another file put in the source's place, or one written again
            // in the second the record's content was seen in, may read as
            // the record's by size and time: the file here is looked at
            // where it is, and the server's rename comes down as a file.
            const bool otherInode = buf.inode != 0 && base._inode != 0 && buf.inode != base._inode;
            if (!caseOnly && base._type == ItemTypeFile && (otherInode || base.isContentUnsure(_discovery->_startedAt))) {
                qCInfo(lcDiscovery) << "File here may not be the one synced, not a rename." << originalPath;
                return;
            }
        } else {
            if (!QFileInfo(localSource).isDir()) {
                qCInfo(lcDiscovery) << "Local directory does not exist anymore." << originalPathAdjusted;
                return;
            }
        }

        // A placeholder follows a rename on the server as a placeholder.
        if (base.isVirtualFile()) {
            item->_type = ItemTypeVirtualFile;
        }

        // A folder move found earlier in this run took the source along (the
        // server moved a folder and then a file out of it): the file comes
        // down as new here, and the moved folder's listing settles its old
        // place.
        if (_discovery->isDeletionCancelled(originalPath)) {
            qCInfo(lcDiscovery) << "Rename source already taken along by another move" << originalPath;
            return;
        }

        const bool wasDeletedOnClient = _discovery->findAndCancelDeletedJob(originalPath).first;

        if (wasDeletedOnClient) {
            recordRemoteRename(item, path, base);
            done = true;
            return;
        }

        // The source must be gone from the server, else this is a copy. It
        // is looked for where it is there now: a folder above it the server
        // moved took it along, and its old place is empty even when it is
        // still there (another entry may also have taken its old name).
        const QString sourceOnServer = _discovery->adjustRenamedPath(originalPath, SyncFileItem::Down);
        qCInfo(lcDiscovery) << "Checking whether the rename source still exists on the server" << sourceOnServer;
        _pendingAsyncCount++;
        auto *job = new RequestEtagJob(_discovery->_account, _discovery->_remoteFolder + sourceOnServer, this);
        connect(job, &RequestEtagJob::finishedWithResult, this,
            [=](const HttpResult<QByteArray> &etag) mutable {
                _pendingAsyncCount--;
                postScheduleMoreJobs();
                if (!etag && etag.error().code == 404 && !_discovery->_renamedItemsLocal.contains(originalPath)
                    && !_discovery->_renamedItemsRemote.contains(originalPath)) {
                    _discovery->findAndCancelDeletedJob(originalPath);
                    recordRemoteRename(item, path, base);
                    // Moved here on the server: this folder changed there,
                    // just as when the rename is found without asking.
                    _childModified = true;
                    processFileFinalize(item, path, item->isDirectory(),
                        item->_instruction == QUARN_INSTRUCTION_RENAME ? NormalQuery : ParentDontExist, _serverQueryMode);
                    return;
                }
                // The source still exists (or could not be checked): a copy.
                postProcessServerNew();
            });
        job->start();
        done = true;
        async = true;
    };

    if (!_discovery->_statedb->getFileRecordsByFileId(serverEntry.fileId, renameCandidateProcessing)) {
        dbError();
        return;
    }
    if (async)
        return;

    if (item->_instruction == QUARN_INSTRUCTION_NEW) {
        postProcessServerNew();
        return;
    }
    processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, _serverQueryMode);
}

QByteArray ProcessDirectoryJob::checksumOfListedFile(const PathTuple &path, const LocalInfo &localEntry, const QByteArray &type) const
{
    const auto computed = _listedFileChecksums.constFind(listedFileKey(path, type));
    if (computed != _listedFileChecksums.constEnd())
        return *computed;
    // Every compare is foreseen by contentCompareType; one that was not
    // still gets its answer, if late.
    qCWarning(lcDiscovery) << "Reading" << path.localPath << "whole on the engine's thread";
    return ComputeChecksum::computeNow(listedFileDevice(path, localEntry), type);
}

QSharedPointer<QIODevice> ProcessDirectoryJob::listedFileDevice(const PathTuple &path, const LocalInfo &localEntry) const
{
    // A file of this folder's own listing is opened in the folder listed;
    // any other (or once the listing's handle is let go) from the root.
    const bool listedHere = _listedFolder && path.localPath == PathTuple::joinPath(_folderPath.localPath, localEntry.name);
    return QSharedPointer<ListedFileDevice>::create(_discovery->localTree(), path.localPath, localEntry.inode, localEntry.size,
        listedHere ? _listedFolder : LocalFileHandlePtr());
}

bool ProcessDirectoryJob::keepsWhatTheServerLacks(
    const LocalInfo &localEntry, const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry) const
{
    if (!_discovery->_syncOptions._freshComparison || !dbEntry.isValid() || !localEntry.isValid() || serverEntry.isValid())
        return false;
    // The server's folder was listed without it, or is made again from
    // here with what it holds.
    const bool serverFolderLacksIt = _serverQueryMode == NormalQuery
        || (_serverQueryMode == ParentDontExist && _dirItem && _dirItem->_instruction == QUARN_INSTRUCTION_NEW
            && _dirItem->_direction == SyncFileItem::Up);
    if (!serverFolderLacksIt)
        return false;
    // A placeholder holds nothing to keep: it goes, as its server file did.
    if (localEntry.isVirtualFile || dbEntry.isVirtualFile())
        return false;
    // Encrypted content never goes up again as a plain folder.
    if (dbEntry.isE2eEncrypted() || _insideEncryptedTree)
        return false;
    // The server renamed it within this folder: the rename is followed.
    if (dbEntry._fileId.isEmpty())
        return true;
    if (!_serverFileIdsMade) {
        for (const auto &entry : _serverEntries) {
            if (!entry.fileId.isEmpty())
                _serverFileIds.insert(entry.fileId);
        }
        _serverFileIdsMade = true;
    }
    return !_serverFileIds.contains(dbEntry._fileId);
}

bool ProcessDirectoryJob::conflictSettledSince(const SyncJournalFileRecord &dbEntry) const
{
    return _discovery->_settledConflictBases.contains(dbEntry.path())
        || (!dbEntry._fileId.isEmpty() && _discovery->_settledConflictBaseIds.contains(dbEntry._fileId));
}

bool ProcessDirectoryJob::timesCannotTell(const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry) const
{
    if (!localEntry.isValid() || localEntry.isDirectory || localEntry.isVirtualFile || dbEntry._type != ItemTypeFile
        || !isValidModtime(localEntry.modtime))
        return false;
    if (localEntry.modtime == dbEntry._modtime && localEntry.size == dbEntry._fileSize)
        return false;
    if (_discovery->_syncOptions._freshComparison)
        return true;
    // A conflict the user settled since the last run, by putting the kept
    // copy in place of the file, leaves that copy's old time with a new
    // change time: that is the user's choice, an edit, not a copy put back.
    if (conflictSettledSince(dbEntry))
        return false;
    // A write sets the change time together with the modification time (a
    // rename of an editor's temporary file a moment later); only a program
    // that set the time afterwards (cp -a, rsync -a, tar x) leaves seconds
    // between them. Such a time tells nothing of which version is newer,
    // whether it lies before the record's or after it: a version another
    // device uploaded with its own time kept may well be older than a
    // backup of the file put back here. An edit whose time lies before the
    // record's because the server's time came from a clock ahead of this
    // one has both times now.
    constexpr qint64 writtenWithOldTime = 2;
    return localEntry.modtime != dbEntry._modtime && localEntry.changetime - localEntry.modtime >= writtenWithOldTime;
}

bool ProcessDirectoryJob::changedBehindTheProgram(const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry)
{
    if (dbEntry._changetimeNs > 0)
        return localEntry.changetimeNs != dbEntry._changetimeNs;
    return dbEntry._contentSeenAt > 0 && localEntry.changetime > dbEntry._contentSeenAt;
}

QByteArray ProcessDirectoryJob::serverChecksumTypeFor(const LocalInfo &localEntry, const RemoteInfo &serverEntry)
{
    if (!serverEntry.isValid() || serverEntry.isDirectory || serverEntry.size != localEntry.size
        || serverEntry.checksumHeader.isEmpty() || serverEntry.isE2eEncrypted)
        return {};
    const QByteArray type = parseChecksumHeaderType(serverEntry.checksumHeader);
    for (const char *computed : { checkSumMD5C, checkSumSHA1C, checkSumSHA2C, checkSumSHA3C, checkSumAdlerC }) {
        if (type == computed)
            return type;
    }
    return {};
}

QByteArray ProcessDirectoryJob::contentCompareType(const PathTuple &path, const LocalInfo &localEntry,
    const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry, bool serverModified) const
{
    if (!localEntry.isValid() || localEntry.isDirectory || localEntry.isVirtualFile)
        return {};
    if (dbEntry.isValid()) {
        // A record without a checksum: the server's tells whether a file
        // whose times cannot tell holds the server's version (see
        // holdsTheServersVersion in the local analysis).
        if (dbEntry._type == ItemTypeFile && dbEntry._checksumHeader.isEmpty() && !dbEntry.isE2eEncrypted()
            && !_insideEncryptedTree && timesCannotTell(localEntry, dbEntry))
            return serverChecksumTypeFor(localEntry, serverEntry);
        // The file against its own record: see otherContentInPlace and the
        // mail rule of the local analysis.
        if (dbEntry._type != ItemTypeFile || dbEntry._checksumHeader.isEmpty() || dbEntry._fileSize != localEntry.size)
            return {};
        const QByteArray type = parseChecksumHeaderType(dbEntry._checksumHeader);
        if (dbEntry._modtime != localEntry.modtime) {
            const bool mail = path.originalPath.endsWith(QLatin1String(".eml"), Qt::CaseInsensitive);
            return mail || timesCannotTell(localEntry, dbEntry) ? type : QByteArray();
        }
        const bool otherInode = localEntry.inode != 0 && dbEntry._inode != 0 && localEntry.inode != dbEntry._inode;
        if (otherInode || conflictSettledSince(dbEntry) || dbEntry.isContentUnsure(_discovery->_startedAt)
            || (serverModified && changedBehindTheProgram(localEntry, dbEntry)))
            return type;
        return {};
    }
    // A new name here whose inode the journal knows: a move is confirmed
    // by the content (see the local rename test). A failed look-up is the
    // analysis's to report.
    if (_insideEncryptedTree || _insideFolderMadeHere || _discovery->_syncOptions._freshComparison)
        return {};
    SyncJournalFileRecord base;
    if (!_discovery->_statedb->getFileRecordByInode(localEntry.inode, &base) || !base.isValid())
        return {};
    if (base._type != ItemTypeFile || base.isE2eEncrypted() || base._checksumHeader.isEmpty()
        || base._modtime != localEntry.modtime || base._fileSize != localEntry.size)
        return {};
    return parseChecksumHeaderType(base._checksumHeader);
}

void ProcessDirectoryJob::compareListedFileThen(
    const PathTuple &path, const LocalInfo &localEntry, const QByteArray &type, const std::function<void()> &then)
{
    qCInfo(lcDiscovery) << "Comparing the content of" << path.localPath << "before its analysis";
    const QString key = listedFileKey(path, type);
    if (localEntry.size <= smallContentCompareSize) {
        // Read at once: a few pages cost the engine's thread less than
        // handing them to a worker and taking the digest back (half the
        // thread's time, for 20 000 small files, in benchfreshcomparison).
        // The read never goes past the size listed, whatever stands there
        // by now.
        const QByteArray checksum = ComputeChecksum::computeNow(listedFileDevice(path, localEntry), type);
        _listedFileChecksums.insert(key, checksum);
        then();
        return;
    }
    auto *compute = new ComputeChecksum(this);
    compute->setChecksumType(type);
    _pendingAsyncCount++;
    connect(compute, &ComputeChecksum::done, this, [this, compute, key, then](const QByteArray &doneType, const QByteArray &checksum) {
        compute->deleteLater();
        _listedFileChecksums.insert(key, doneType.isEmpty() ? QByteArray() : checksum);
        then();
        _pendingAsyncCount--;
        postScheduleMoreJobs();
    });
    compute->start(listedFileDevice(path, localEntry));
}

QByteArray ProcessDirectoryJob::newTimeCompareType(const LocalInfo &localEntry, const RemoteInfo &serverEntry,
    const SyncJournalFileRecord &dbEntry, bool serverModified) const
{
    if (!localEntry.isValid() || localEntry.isDirectory || localEntry.isVirtualFile || localEntry.type != ItemTypeFile
        || !isValidModtime(localEntry.modtime))
        return {};
    if (!dbEntry.isValid() || dbEntry._type != ItemTypeFile || dbEntry._checksumHeader.isEmpty()
        || dbEntry._fileSize != localEntry.size || dbEntry._modtime == localEntry.modtime)
        return {};
    // Where times cannot tell an edit from a copy put back, the content
    // decides in any case (contentCompareType).
    if (timesCannotTell(localEntry, dbEntry))
        return {};
    // Encrypted content goes up as it did.
    if (dbEntry.isE2eEncrypted() || _insideEncryptedTree)
        return {};
    // Only an upload over the version the record names is spared: a change
    // on the server as well is the conflict analysis's, and a file the
    // server no longer has goes up again.
    const bool noServerEntry = _serverQueryMode != ParentNotChanged && !serverEntry.isValid();
    if (serverModified || noServerEntry)
        return {};
    return parseChecksumHeaderType(dbEntry._checksumHeader);
}

void ProcessDirectoryJob::processFileAnalyzeLocalInfo(const SyncFileItemPtr &item, PathTuple path,
    const LocalInfo &localEntry, const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry,
    QueryMode recurseQueryServer)
{
    // The server's side changed: its analysis gave the item an instruction
    // of its own. Both the compare planned here and the analysis below go by it.
    bool serverModified = item->_instruction == QUARN_INSTRUCTION_NEW || item->_instruction == QUARN_INSTRUCTION_SYNC
        || item->_instruction == QUARN_INSTRUCTION_RENAME || item->_instruction == QUARN_INSTRUCTION_TYPE_CHANGE;
    QByteArray compareType = contentCompareType(path, localEntry, serverEntry, dbEntry, serverModified);
    if (compareType.isEmpty())
        compareType = newTimeCompareType(localEntry, serverEntry, dbEntry, serverModified);
    if (!compareType.isEmpty() && !_listedFileChecksums.contains(listedFileKey(path, compareType))) {
        compareListedFileThen(path, localEntry, compareType, [=] {
            // A move found meanwhile may have taken this name along: it is
            // then passed over, as processFile passes over a renamed name.
            if (_discovery->_renamedItemsLocal.contains(path.originalPath) || _discovery->_renamedItemsRemote.contains(path.originalPath)) {
                qCInfo(lcDiscovery) << "Ignoring renamed" << path.originalPath << "after comparing its content";
                if (!dbEntry.isValid() || localEntry.inode != dbEntry._inode)
                    _discovery->_anotherSyncNeeded = true;
                return;
            }
            processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, recurseQueryServer);
        });
        return;
    }

    const bool noServerEntry = (_serverQueryMode != ParentNotChanged && !serverEntry.isValid())
        || (_serverQueryMode == ParentNotChanged && !dbEntry.isValid());

    if (noServerEntry)
        recurseQueryServer = ParentDontExist;

    const bool locallyVirtual = localEntry.isVirtualFile || (_localQueryMode == ParentNotChanged && dbEntry.isVirtualFile());

    // A server change to a placeholder only refreshes its metadata.
    if (serverModified && item->_type != ItemTypeVirtualFileDownload && locallyVirtual) {
        item->_instruction = QUARN_INSTRUCTION_UPDATE_METADATA;
        item->_type = ItemTypeVirtualFile;
        serverModified = false;
    }

    if (dbEntry.isVirtualFile() && (!localEntry.isValid() || localEntry.isVirtualFile)
        && item->_type != ItemTypeVirtualFileDownload) {
        item->_type = ItemTypeVirtualFile;
    }

    _childModified |= serverModified;

    // Set where this run read the file and found the content its record or
    // the server's names.
    bool contentReadHere = false;
    auto finalize = [&] {
        refusePlaceholderUpload(item, localEntry, dbEntry);
        // The record keeps the change time listed, unless something else
        // changed the file since its record and this run neither found the
        // recorded content there nor sends what is there: that change must
        // still show the next time.
        if (localEntry.isValid() && !localEntry.isDirectory && !localEntry.isVirtualFile) {
            const bool sendsContent = item->_direction == SyncFileItem::Up
                && (item->_instruction == QUARN_INSTRUCTION_NEW || item->_instruction == QUARN_INSTRUCTION_SYNC
                    || item->_instruction == QUARN_INSTRUCTION_TYPE_CHANGE);
            const bool keepRecorded = dbEntry.isValid() && !contentReadHere && !sendsContent
                && changedBehindTheProgram(localEntry, dbEntry);
            item->_changetimeNs = keepRecorded ? dbEntry._changetimeNs : localEntry.changetimeNs;
        }
        // The record this item writes names content that this run read here
        // (listed, and compared where its record was unsure) or moves
        // across; a moved file keeps what its source's record had, and so
        // does a record whose file was not looked at.
        if (item->_instruction != QUARN_INSTRUCTION_RENAME && (localEntry.isValid() || _localQueryMode != ParentNotChanged
                || !dbEntry.isValid() || item->_instruction != QUARN_INSTRUCTION_UPDATE_METADATA))
            item->_contentSeenAt = _discovery->_startedAt;
        bool recurse = item->isDirectory() || localEntry.isDirectory || serverEntry.isDirectory;
        // A server file that meets a local folder as a conflict has no
        // children to look at, whatever lies here.
        if (item->_instruction == QUARN_INSTRUCTION_CONFLICT)
            recurse = item->isDirectory();
        if (_localQueryMode != NormalQuery && _serverQueryMode != NormalQuery)
            recurse = false;

        if ((item->_direction == SyncFileItem::Down || item->_instruction == QUARN_INSTRUCTION_CONFLICT
                || item->_instruction == QUARN_INSTRUCTION_NEW || item->_instruction == QUARN_INSTRUCTION_SYNC)
            && !isValidModtime(item->_modtime)) {
            qCWarning(lcDiscovery) << "invalid modification time" << item->_file << item->_modtime;
            item->_instruction = QUARN_INSTRUCTION_ERROR;
            item->_errorString = tr("Cannot sync due to invalid modification time");
            item->_status = SyncFileItem::NormalError;
        }

        const auto recurseQueryLocal = _localQueryMode == ParentNotChanged
            ? ParentNotChanged
            : (localEntry.isDirectory || item->_instruction == QUARN_INSTRUCTION_RENAME ? NormalQuery : ParentDontExist);
        processFileFinalize(item, path, recurse, recurseQueryLocal, recurseQueryServer);
    };

    // For the branch where a server change waits for a case rename here:
    // a case variant that already went up as a file of its own (the rename
    // could not go up as a move) is no rename to wait for.
    QString caseRenamedTo;
    const auto syncedOnItsOwn = [&](const QString &name) {
        SyncJournalFileRecord other;
        const QString otherPath = PathTuple::joinPath(_folderPath.originalPath, name);
        return _discovery->_statedb->getFileRecord(otherPath, &other) && other.isValid();
    };
    if (!localEntry.isValid()) {
        if (_localQueryMode == ParentNotChanged && dbEntry.isValid()) {
            // The folder was not read here (unchanged since the last run).
            if (noServerEntry) {
                // Removed on the server: removed here too.
                item->_instruction = QUARN_INSTRUCTION_REMOVE;
                item->_direction = SyncFileItem::Down;
            } else if (dbEntry._type == ItemTypeVirtualFileDehydration) {
                // The user asked to free this file's space.
                item->_direction = SyncFileItem::Down;
                item->_instruction = QUARN_INSTRUCTION_SYNC;
                item->_type = ItemTypeVirtualFileDehydration;
            }
        } else if (noServerEntry) {
            // Not locally, not on the server: the journal's record is stale.
            // That of a local move's source the server had no file for is
            // left to the end of discovery: a folder above it that the
            // server moved, found in a folder listed later, still holds it.
            // Here that folder's listing at its new place shows the file
            // gone: the record is stale after all.
            const bool listedWhereTheServerMovedIt = _serverQueryMode == NormalQuery && path.serverPath != path.originalPath;
            if (listedWhereTheServerMovedIt)
                _discovery->_recordsOfVanishedSources.remove(path.originalPath);
            // The server has no folder at this one's place: it may have
            // moved it, found in a folder listed later (the move down is
            // only seen there). Until then the server's file may still be
            // the record's, and a move here out of this folder needs the
            // record to go up as a move; it is dropped at the end unless so.
            if (dbEntry.isValid() && _serverQueryMode == ParentDontExist
                && !_discovery->_recordsOfVanishedSources.contains(path.originalPath)) {
                _discovery->_recordsOfVanishedSources.insert(path.originalPath, SyncFileItemPtr());
            }
            if (dbEntry.isValid() && !_discovery->_recordsOfVanishedSources.contains(path.originalPath)) {
                qCInfo(lcDiscovery) << "Stale DB entry";
                if (!_discovery->_statedb->deleteFileRecord(path.originalPath, true)) {
                    _discovery->raiseFatalError(tr("Error while deleting file record %1 from the database").arg(path.originalPath),
                        ErrorCategory::GenericError);
                }
            }
            return;
        } else if (dbEntry._type == ItemTypeVirtualFile && isVfsWithSuffix()) {
            // A placeholder removed here is made again.
            item->_instruction = QUARN_INSTRUCTION_NEW;
            item->_direction = SyncFileItem::Down;
            item->_type = ItemTypeVirtualFile;
        } else if (serverModified && dbEntry.isValid() && !serverEntry.isDirectory
            && renamedHereCaseOnly(_localEntries, path.localPath, dbEntry, &caseRenamedTo)
            && !syncedOnItsOwn(caseRenamedTo)) {
            // Changed on the server while only the letter case of its name
            // changed here: the rename goes up first and the next run brings
            // the change down under the new name. Downloading it under the
            // old name would clash with the renamed file.
            qCInfo(lcDiscovery) << "Server change waits for the local case rename of" << path.originalPath;
            item->_instruction = QUARN_INSTRUCTION_NONE;
            // Whatever record this item still writes (it follows a folder
            // renamed in this run) names the version this side has, not
            // the server's new one: else the next run takes the server's
            // version for the one here and the case rename for a removal.
            item->_etag = dbEntry._etag;
            item->_size = dbEntry._fileSize;
            item->_modtime = dbEntry._modtime;
            item->_checksumHeader = dbEntry._checksumHeader;
            // The folder keeps the ETag listed now: it must be listed again,
            // or the next run never sees the change that waits.
            _discovery->_statedb->schedulePathForRemoteDiscovery(path.targetPath);
            _discovery->_anotherSyncNeeded = true;
        } else if (!serverModified) {
            // The source of a local move that went up as a new file because
            // the server had nothing at the source's old place: the server
            // moved a folder above it, and here the file is, unchanged (the
            // record and the server name the same file). The move is carried
            // out from here; the server's copy is not removed.
            const SyncFileItemPtr moveTarget = _discovery->_recordsOfVanishedSources.value(path.originalPath);
            if (moveTarget && moveTarget->_instruction == QUARN_INSTRUCTION_NEW && moveTarget->_direction == SyncFileItem::Up
                && moveTarget->_type == ItemTypeFile && dbEntry._type == ItemTypeFile && path.serverPath != path.originalPath
                && (_serverQueryMode == ParentNotChanged || serverEntry.fileId == dbEntry._fileId)) {
                _discovery->_recordsOfVanishedSources.remove(path.originalPath);
                _discovery->_renamedItemsLocal.insert(path.originalPath, moveTarget->_file);
                moveTarget->_renameTarget = moveTarget->_file;
                moveTarget->_file = path.serverPath;
                moveTarget->_originalFile = path.originalPath;
                makeMoveUpOf(*moveTarget, dbEntry);
                qCInfo(lcDiscovery) << "Rename detected (up) from where the server moved the source" << moveTarget->_file
                                    << " -> " << moveTarget->_renameTarget;
                return;
            }
            // Removed locally: also remove on the server.
            if (!dbEntry._ignoredChildrenRemote) {
                item->_instruction = QUARN_INSTRUCTION_REMOVE;
                item->_direction = SyncFileItem::Up;
            }
        } else if (item->_instruction == QUARN_INSTRUCTION_TYPE_CHANGE && item->_direction == SyncFileItem::Down) {
            // Removed here while the server changed its kind: nothing here is
            // replaced, it comes down as new. Whatever is saved under the
            // name during the run is not taken for the removed entry.
            item->_instruction = QUARN_INSTRUCTION_NEW;
        }

        finalize();
        return;
    }

    item->_inode = localEntry.inode;

    if (dbEntry.isValid()) {
        const bool typeChange = localEntry.isDirectory != dbEntry.isDirectory();
        auto *vfs = _discovery->_syncOptions._vfs.data();
        // Another known file moved onto this name (after this one left it)
        // may well have the same size and time; its content is not this
        // record's, so it must not pass for unchanged. Where the record has
        // a checksum the content decides instead (otherContentInPlace): a
        // file put back from a backup may get the inode number another
        // file of the folder had, and still hold just what this record says.
        const auto movedInFromElsewhere = [&]() {
            if (localEntry.isDirectory || localEntry.inode == 0 || dbEntry._inode == 0 || localEntry.inode == dbEntry._inode)
                return false;
            if (dbEntry._type == ItemTypeFile && !localEntry.isVirtualFile && !dbEntry._checksumHeader.isEmpty())
                return false;
            SyncJournalFileRecord other;
            if (!_discovery->_statedb->getFileRecordByInode(localEntry.inode, &other) || !other.isValid())
                return false;
            return !other.isDirectory() && other.path() != dbEntry.path();
        };
        // Another file in this one's place (a conflict copy the user kept,
        // a file put back by hand) may well have the recorded size and time
        // without holding the recorded content: the content decides. With
        // no checksum to compare with, it goes up rather than be taken for
        // the server's version and lost. So does a file whose conflict the
        // user settled since the last run, where a checksum can tell: the
        // copy may have been written over it in place with its time kept.
        // And so does a file whose record is unsure: written again in the
        // second its recorded content was seen in, it reads as recorded.
        // And, before the server's version replaces it, so does a file that
        // something else changed since its record (see
        // changedBehindTheProgram) where a checksum can tell: an older
        // version written over it in place with its times set back.
        const bool contentUnsure = dbEntry.isContentUnsure(_discovery->_startedAt);
        bool comparedEqual = false;
        const auto otherContentInPlace = [&]() {
            if (localEntry.isDirectory || localEntry.isVirtualFile || dbEntry._type != ItemTypeFile)
                return false;
            const bool otherInode = localEntry.inode != 0 && dbEntry._inode != 0 && localEntry.inode != dbEntry._inode;
            const bool conflictSettled = !dbEntry._checksumHeader.isEmpty() && conflictSettledSince(dbEntry);
            const bool changedBehind = serverModified && !dbEntry._checksumHeader.isEmpty()
                && changedBehindTheProgram(localEntry, dbEntry);
            if (!otherInode && !conflictSettled && !contentUnsure && !changedBehind)
                return false;
            if (dbEntry._checksumHeader.isEmpty()) {
                qCInfo(lcDiscovery) << (otherInode ? "Another file in place" : "Content unsure")
                                    << "no checksum to compare with:" << path.originalPath;
                return true;
            }
            // What cannot be read through the tree, or is not the file the
            // listing saw, counts as other content; the upload looks again
            // before it sends anything.
            const QByteArray type = parseChecksumHeaderType(dbEntry._checksumHeader);
            const QByteArray checksum = checksumOfListedFile(path, localEntry, type);
            const bool differs = checksum.isEmpty() || makeChecksumHeader(type, checksum) != dbEntry._checksumHeader;
            qCInfo(lcDiscovery) << (otherInode ? "Another file in place of" : "Compared") << path.originalPath
                                << (differs ? "with other content" : "with the same content");
            comparedEqual = !differs;
            contentReadHere = contentReadHere || comparedEqual;
            return differs;
        };
        // Where times cannot tell an edit from an older copy put back, the
        // content decides: the same bytes as recorded take only the file's
        // new times, other bytes are kept beside the server's version as a
        // conflict copy and never go up over it.
        const bool contentDecides = !typeChange && timesCannotTell(localEntry, dbEntry);
        bool sameContentAsRecorded = false;
        if (contentDecides && dbEntry._fileSize == localEntry.size && !dbEntry._checksumHeader.isEmpty()) {
            const QByteArray type = parseChecksumHeaderType(dbEntry._checksumHeader);
            const QByteArray checksum = checksumOfListedFile(path, localEntry, type);
            sameContentAsRecorded = !checksum.isEmpty() && makeChecksumHeader(type, checksum) == dbEntry._checksumHeader;
            contentReadHere = contentReadHere || sameContentAsRecorded;
        }
        // A record without a checksum (a folder set up over files already
        // on disk, where the server had none then) has nothing to compare
        // with; where the server lists one by now, it tells whether the
        // file holds the server's version, before anything comes down.
        bool holdsTheServersVersion = false;
        if (contentDecides && dbEntry._checksumHeader.isEmpty() && !dbEntry.isE2eEncrypted() && !_insideEncryptedTree) {
            const QByteArray type = serverChecksumTypeFor(localEntry, serverEntry);
            if (!type.isEmpty()) {
                const QByteArray checksum = checksumOfListedFile(path, localEntry, type);
                holdsTheServersVersion = !checksum.isEmpty() && makeChecksumHeader(type, checksum) == serverEntry.checksumHeader;
                contentReadHere = contentReadHere || holdsTheServersVersion;
            }
        }
        if (!typeChange && localEntry.isVirtualFile && isVfsWithSuffix() && dbEntry.isVirtualFile() && localEntry.size > 1) {
            // A suffix placeholder is one byte: this one holds what somebody
            // wrote into it. That is neither the server's file nor a file of
            // its own name; it stays untouched and the user is told.
            item->_instruction = QUARN_INSTRUCTION_ERROR;
            item->_status = SyncFileItem::NormalError;
            item->_errorString = tr("Data written into a virtual file is not synchronized. Save it under another name to keep it.");
        } else if (!typeChange && localEntry.isVirtualFile) {
            if (noServerEntry) {
                item->_instruction = QUARN_INSTRUCTION_REMOVE;
                item->_direction = SyncFileItem::Down;
            } else if (!dbEntry.isVirtualFile() && isVfsWithSuffix()) {
                // A file that the user renamed to its suffixed name asks
                // for its space to be freed; anything else is kept as it is.
                if (localEntry.modtime == dbEntry._modtime && localEntry.size == dbEntry._fileSize) {
                    item->_direction = SyncFileItem::Down;
                    item->_instruction = QUARN_INSTRUCTION_SYNC;
                    item->_type = ItemTypeVirtualFileDehydration;
                    appendVirtualFileSuffix(item->_file);
                    item->_renameTarget = item->_file;
                } else {
                    item->_instruction = QUARN_INSTRUCTION_IGNORE;
                }
            }
        } else if (!typeChange
            && ((dbEntry._modtime == localEntry.modtime && dbEntry._fileSize == localEntry.size) || localEntry.isDirectory)
            && !movedInFromElsewhere() && !otherContentInPlace()) {
            // Local file unchanged.
            if (noServerEntry) {
                item->_instruction = QUARN_INSTRUCTION_REMOVE;
                item->_direction = SyncFileItem::Down;
            } else if (dbEntry._type == ItemTypeVirtualFileDehydration || localEntry.type == ItemTypeVirtualFileDehydration) {
                item->_direction = SyncFileItem::Down;
                item->_instruction = QUARN_INSTRUCTION_SYNC;
                item->_type = ItemTypeVirtualFileDehydration;
            } else if (!serverModified
                && (dbEntry._inode != localEntry.inode || (vfs && vfs->needsMetadataUpdate(*item))
                    || (contentUnsure && comparedEqual && dbEntry._modtime < _discovery->_startedAt))) {
                // An unsure record whose content was found the same is
                // written anew, dated by this run: its file time is older
                // than that, so it is sure from now on.
                item->_instruction = QUARN_INSTRUCTION_UPDATE_METADATA;
                item->_direction = SyncFileItem::Down;
            }
        } else if (!typeChange && isVfsWithSuffix() && dbEntry.isVirtualFile() && !localEntry.isVirtualFile
            && dbEntry._inode == localEntry.inode && localEntry.size <= 1) {
            // The suffix was removed from a placeholder: a request to hydrate.
            // Its one byte may have been touched or cut before; that is no
            // content worth a conflict copy.
            item->_direction = SyncFileItem::Down;
            if (noServerEntry) {
                item->_instruction = QUARN_INSTRUCTION_REMOVE;
                item->_type = ItemTypeFile;
            } else {
                item->_instruction = QUARN_INSTRUCTION_SYNC;
                item->_type = ItemTypeVirtualFileDownload;
                item->_previousSize = localEntry.size;
                item->_previousModtime = localEntry.modtime;
            }
        } else if (contentDecides && sameContentAsRecorded) {
            qCInfo(lcDiscovery) << "Only the times differ from the record of" << path.originalPath;
            item->_previousSize = localEntry.size;
            item->_previousModtime = localEntry.modtime;
            if (noServerEntry || serverModified) {
                // The removal or download that follows checks the file
                // against its record: the record takes the file as it is.
                if (!_discovery->_statedb->updateLocalMetadata(path.originalPath, localEntry.modtime, localEntry.size,
                        localEntry.inode, dbEntry._lockstate, _discovery->_startedAt, localEntry.changetimeNs)) {
                    _discovery->raiseFatalError(tr("Error while writing file record %1 to the database").arg(path.originalPath),
                        ErrorCategory::GenericError);
                    return;
                }
                if (noServerEntry) {
                    item->_instruction = QUARN_INSTRUCTION_REMOVE;
                    item->_direction = SyncFileItem::Down;
                }
            } else {
                item->_instruction = QUARN_INSTRUCTION_UPDATE_METADATA;
                item->_direction = SyncFileItem::Up;
                item->_size = localEntry.size;
                item->_modtime = localEntry.modtime;
            }
        } else if (holdsTheServersVersion) {
            qCInfo(lcDiscovery) << path.originalPath << "holds the server's version, by the server's checksum";
            // The record takes the file as it is here; the metadata update
            // then gives it the server's metadata, checksum and time.
            if (!_discovery->_statedb->updateLocalMetadata(path.originalPath, localEntry.modtime, localEntry.size,
                    localEntry.inode, dbEntry._lockstate, _discovery->_startedAt, localEntry.changetimeNs)) {
                _discovery->raiseFatalError(tr("Error while writing file record %1 to the database").arg(path.originalPath),
                    ErrorCategory::GenericError);
                return;
            }
            item->_instruction = QUARN_INSTRUCTION_UPDATE_METADATA;
            item->_direction = SyncFileItem::Down;
            item->_previousSize = localEntry.size;
            item->_previousModtime = localEntry.modtime;
            item->_size = serverEntry.size;
            item->_modtime = serverEntry.modtime;
            item->_checksumHeader = serverEntry.checksumHeader;
        } else if (contentDecides && !noServerEntry && !serverEntry.isValid()
            && (dbEntry.isE2eEncrypted() || _insideEncryptedTree)) {
            // The server's folder was not listed, and the record holds the
            // plain size, not that of the encrypted file stored there: the
            // folder is listed next run, and the copy is kept beside the
            // server's version then.
            qCInfo(lcDiscovery) << "Put back with an old time:" << path.originalPath
                                << "waits for its encrypted folder to be listed";
            item->_instruction = QUARN_INSTRUCTION_NONE;
            _discovery->_statedb->schedulePathForRemoteDiscovery(path.originalPath);
            _discovery->_anotherSyncNeeded = true;
        } else if (contentDecides && !noServerEntry) {
            qCInfo(lcDiscovery) << (_discovery->_syncOptions._freshComparison ? "Compared afresh:" : "Put back with an old time:")
                                << path.originalPath << "holds other content than recorded, kept beside the server's version";
            item->_previousSize = localEntry.size;
            item->_previousModtime = localEntry.modtime;
            item->_instruction = QUARN_INSTRUCTION_CONFLICT;
            item->_direction = SyncFileItem::None;
            if (!serverModified && serverEntry.isValid()) {
                // The server's version comes down as it is there: the
                // record's size is that of the plain text in an encrypted
                // folder, the server's that of the encrypted file. Where
                // the server's folder was not listed (its ETag unchanged)
                // the item keeps the record's size and time, which are the
                // server's.
                item->_size = serverEntry.size;
                item->_modtime = serverEntry.modtime;
            }
        } else if (serverModified || (isVfsWithSuffix() && dbEntry.isVirtualFile())) {
            // Changed on both sides.
            processFileConflict(item, path, localEntry, serverEntry, dbEntry);
        } else if (typeChange) {
            item->_instruction = QUARN_INSTRUCTION_TYPE_CHANGE;
            item->_direction = SyncFileItem::Up;
            item->_checksumHeader.clear();
            item->_size = localEntry.size;
            item->_modtime = localEntry.modtime;
            item->_type = localEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile;
            _childModified = true;
        } else if (dbEntry._modtime > 0 && (localEntry.modtime <= 0 || localEntry.modtime > maxValidModtime)
            && dbEntry._fileSize == localEntry.size) {
            // The local time became invalid while the content stayed: the
            // journal's time is written back instead of uploading.
            item->_instruction = QUARN_INSTRUCTION_UPDATE_METADATA;
            item->_direction = SyncFileItem::Down;
            item->_size = localEntry.size > 0 ? localEntry.size : dbEntry._fileSize;
            item->_modtime = dbEntry._modtime;
            item->_previousModtime = dbEntry._modtime;
            item->_type = localEntry.type;
            _childModified = true;
        } else if (noServerEntry && serverRenamedCaseOnly(_serverEntries, path.localPath, dbEntry)) {
            // Changed here while the server only changed the letter case of
            // its name: this run follows the rename, the next one uploads
            // the change under the new name. Uploading it under the old name
            // would leave the server two names this file system cannot hold.
            qCInfo(lcDiscovery) << "Local change waits for the server's case rename of" << path.originalPath;
            item->_instruction = QUARN_INSTRUCTION_NONE;
            _discovery->_anotherSyncNeeded = true;
        } else {
            // Asked before the item becomes an upload: it names the server's side.
            const bool newTimeOnly = !newTimeCompareType(localEntry, serverEntry, dbEntry, serverModified).isEmpty();
            // Changed here: it goes up.
            item->_instruction = noServerEntry ? QUARN_INSTRUCTION_NEW : QUARN_INSTRUCTION_SYNC;
            item->_direction = SyncFileItem::Up;
            item->_checksumHeader.clear();
            item->_size = localEntry.size;
            item->_modtime = localEntry.modtime;
            _childModified = true;

            // A file written anew with the same bytes (touch, cp -r, a
            // checkout away and back, tar x, a mail client's ".eml" files)
            // has only a new time: a matching checksum spares the upload, and
            // the record takes the new time and inode. The checksum read for
            // a real edit serves its upload.
            if ((newTimeOnly || path.originalPath.endsWith(QLatin1String(".eml"), Qt::CaseInsensitive))
                && dbEntry._fileSize == localEntry.size && !dbEntry._checksumHeader.isEmpty()) {
                const QByteArray type = parseChecksumHeaderType(dbEntry._checksumHeader);
                const QByteArray checksum = checksumOfListedFile(path, localEntry, type);
                item->_checksumHeader = makeChecksumHeader(type, checksum);
                if (!item->_checksumHeader.isEmpty() && item->_checksumHeader == dbEntry._checksumHeader) {
                    qCInfo(lcDiscovery) << "NOTE: Checksums are identical, file did not actually change: " << path.originalPath;
                    item->_instruction = QUARN_INSTRUCTION_UPDATE_METADATA;
                }
            }
        }

        finalize();
        return;
    }

    if (localEntry.isVirtualFile && !noServerEntry) {
        // The preliminary adjustment made it a metadata update of the placeholder.
        ASSERT(item->_instruction == QUARN_INSTRUCTION_UPDATE_METADATA);
        ASSERT(item->_type == ItemTypeVirtualFile);
        finalize();
        return;
    }

    if (serverModified) {
        // New on both sides.
        processFileConflict(item, path, localEntry, serverEntry, dbEntry);
        finalize();
        return;
    }

    // New local item.
    item->_instruction = QUARN_INSTRUCTION_NEW;
    item->_direction = SyncFileItem::Up;
    item->_checksumHeader.clear();
    item->_size = localEntry.size;
    item->_modtime = localEntry.modtime;
    item->_type = localEntry.isDirectory ? ItemTypeDirectory : localEntry.isVirtualFile ? ItemTypeVirtualFile : ItemTypeFile;
    _childModified = true;
    if (!localEntry.caseClashConflictingName.isEmpty())
        item->_instruction = QUARN_INSTRUCTION_CONFLICT;

    const auto conflictRecord = _discovery->_statedb->caseConflictRecordByBasePath(item->_file);
    if (conflictRecord.isValid() && QString::fromUtf8(conflictRecord.path).contains(QStringLiteral("(case clash from"))) {
        qCInfo(lcDiscovery) << "should ignore" << item->_file << "has already a case clash conflict record" << conflictRecord.path;
        item->_instruction = QUARN_INSTRUCTION_IGNORE;
        return;
    }

    auto postProcessLocalNew = [item, localEntry, path, this]() {
        // Only with virtual files on can a new local item be a placeholder
        // left behind.
        auto *vfs = _discovery->_syncOptions._vfs.data();
        if (!vfs || vfs->mode() == Vfs::Off)
            return;
        if (!(localEntry.isVirtualFile || (localEntry.isDirectory && vfs->mode() == Vfs::WindowsCfApi)))
            return;
        if (item->_instruction != QUARN_INSTRUCTION_NEW) {
            qCWarning(lcDiscovery) << "Trying to wipe a virtual item" << path.localPath << "with" << item->_instruction;
            return;
        }

        const bool isFilePlaceHolder = !localEntry.isDirectory && vfs->isDehydratedPlaceholder(_discovery->_localDir + path.localPath);
        Vfs::AvailabilityResult availability = Vfs::AvailabilityError::ItemUnknown;
        Optional<PinState> folderPinState;
        if (localEntry.isDirectory) {
            availability = vfs->availability(path.localPath);
            folderPinState = vfs->pinState(path.localPath);
        }
        const bool hasAvailability = localEntry.isDirectory && availability;
        const bool hasPinState = localEntry.isDirectory && folderPinState;
        if (!isFilePlaceHolder && !hasAvailability && !hasPinState) {
            // A folder the user made: nothing of a placeholder about it.
            return;
        }

        const bool isOnlineOnlyFolder = hasAvailability ? *availability == VfsItemAvailability::OnlineOnly
                                                        : (hasPinState && *folderPinState == PinState::OnlineOnly);

        if (isFilePlaceHolder) {
            emit _discovery->addErrorToGui(SyncFileItem::SoftError,
                tr("Conflict when uploading a file. It's going to get removed!"), path.localPath, ErrorCategory::GenericError);
        } else if (!isOnlineOnlyFolder) {
            if (!(localEntry.isDirectory && hasAvailability)) {
                // A placeholder of unclear state is kept as it is.
                item->_instruction = QUARN_INSTRUCTION_IGNORE;
            }
            return;
        } else {
            emit _discovery->addErrorToGui(SyncFileItem::SoftError,
                tr("Conflict when uploading a folder. It's going to get cleared!"), path.localPath, ErrorCategory::GenericError);
        }
        item->_instruction = QUARN_INSTRUCTION_REMOVE;
        item->_direction = SyncFileItem::Down;
        // The removed folder must not turn back into a new one through its children.
        _childModified = false;
    };

    // A known inode under a new name may be a move of a synced item.
    SyncJournalFileRecord base;
    if (!_discovery->_statedb->getFileRecordByInode(localEntry.inode, &base)) {
        dbError();
        return;
    }
    const QString originalPath = base.path();

    auto isMove = [&]() {
        if (!base.isValid())
            return false;
        // The records may describe another state of this folder: what
        // they call the source may never have been here.
        if (_discovery->_syncOptions._freshComparison) {
            qCInfo(lcDiscovery) << "Not a move, the folder is compared afresh" << originalPath;
            return false;
        }
        if (base.isE2eEncrypted() || _insideEncryptedTree) {
            qCInfo(lcDiscovery) << "Not a move, encrypted" << originalPath;
            return false;
        }
        if (base.isDirectory() != item->isDirectory()) {
            qCInfo(lcDiscovery) << "Not a move, types don't match" << base._type << item->_type << localEntry.type;
            return false;
        }
        // Below a folder made here in place of a server file, everything
        // goes up in the run after the folder's: a move into it would be
        // held back with its source. It is a new item; the source goes.
        if (_insideFolderMadeHere) {
            qCInfo(lcDiscovery) << "Not a move, the target lies in a folder that replaces a server file" << originalPath
                                << path.targetPath;
            return false;
        }
        // A change of letter case only, on a file system that ignores case:
        // the old and the new name are one file, which may have been edited
        // too. The rename goes up first; the record keeps the last synced
        // state, so the next run uploads the edit or meets it as a conflict.
        const bool caseOnlyName = !localEntry.isDirectory && differsOnlyInCase(originalPath, path.localPath);
        const bool changedHere = base._modtime != localEntry.modtime || base._fileSize != localEntry.size;
        if (caseOnlyName && changedHere)
            _discovery->_anotherSyncNeeded = true;

        // A file must have kept its size and time to count as moved;
        // folders and placeholders have no content to compare.
        if (!localEntry.isDirectory && !base.isVirtualFile() && changedHere && !caseOnlyName) {
            qCInfo(lcDiscovery) << "Not a move, mtime or size differs, "
                                << "modtime:" << base._modtime << localEntry.modtime << ", "
                                << "size:" << base._fileSize << localEntry.size;
            return false;
        }

        // The old name must be gone, else this is a copy.
        if (pathExistsLocally(_discovery->_localDir + originalPath)) {
            // A pure case change is a rename on a case-preserving file system.
            const bool caseOnly = Utility::fsCasePreserving() && originalPath != path.localPath
                && originalPath.compare(path.localPath, Qt::CaseInsensitive) == 0;
            if (!caseOnly) {
                qCInfo(lcDiscovery) << "Not a move, base file still exists at" << originalPath;
                return false;
            }
        }

        // Where the record has a checksum, the content must match it too.
        if (!base._checksumHeader.isEmpty() && item->_type == ItemTypeFile && base._type == ItemTypeFile
            && !(caseOnlyName && changedHere)) {
            const QByteArray type = parseChecksumHeaderType(base._checksumHeader);
            // The new file lies at its local path (which differs from the
            // original one inside a folder that was itself renamed).
            const QByteArray checksum = checksumOfListedFile(path, localEntry, type);
            if (!checksum.isEmpty()) {
                item->_checksumHeader = makeChecksumHeader(type, checksum);
                qCInfo(lcDiscovery) << "checking checksum of potential rename " << path.originalPath << item->_checksumHeader
                                    << base._checksumHeader;
                if (item->_checksumHeader != base._checksumHeader) {
                    qCInfo(lcDiscovery) << "Not a move, checksums differ";
                    return false;
                }
            }
        }

        // Without a checksum, size and time cannot tell the source from a
        // file written again in the second its content was seen in: the
        // file goes up as a new one rather than carry a stale record along.
        if (base._checksumHeader.isEmpty() && item->_type == ItemTypeFile && base._type == ItemTypeFile
            && base.isContentUnsure(_discovery->_startedAt)) {
            qCInfo(lcDiscovery) << "Not a move, the content of" << originalPath << "is unsure and has no checksum";
            return false;
        }

        if (_discovery->_renamedItemsLocal.contains(originalPath) || _discovery->_renamedItemsRemote.contains(originalPath)) {
            qCInfo(lcDiscovery) << "Not a move, base path already renamed";
            return false;
        }
        // The same entry seen a second time in this run, through a folder
        // the server moved (a folder moved here into one the server moved
        // elsewhere): the first sight already carried the item along.
        if (_discovery->isDeletionCancelled(originalPath)) {
            qCInfo(lcDiscovery) << "Not a move, base path already taken along by another move" << originalPath;
            return false;
        }

        // Crossing moves: the target lies below a folder that the server
        // moved into this one. The server cannot move a folder into itself;
        // its move wins and this folder goes up as a new one.
        if (path.targetPath.startsWith(_discovery->adjustRenamedPath(originalPath, SyncFileItem::Down) + QLatin1Char('/'))) {
            qCInfo(lcDiscovery) << "Not a move, the target lies inside its own source on the server" << originalPath
                                << path.targetPath;
            return false;
        }

        return true;
    };

    // Not a move: a new item here.
    if (!isMove()) {
        if (base.isValid() && base.isE2eEncrypted())
            item->_e2eEncryptionStatus = itemEncryptionStatusFromJournal(base._encryptionStatus);
        else if (_insideEncryptedTree)
            // Whatever is new inside an encrypted folder goes up encrypted;
            // the mark holds even before the folder has a journal record.
            item->_e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::Encrypted;
        postProcessLocalNew();
        finalize();
        return;
    }

    // May the item be moved here? The permissions are those the journal
    // and this listing hold; the server checks them again on the MOVE.
    const RemotePermissions destPerms = !_folderPermissions.isNull() ? _folderPermissions
        : _dirItem                                                   ? _dirItem->_remotePerm
                                                                     : _folderPermissions;
    const RemotePermissions filePerms = base._remotePerm;
    // The source lies directly in this directory: a rename, else a move.
    const bool isRename = originalPath.startsWith(_folderPath.originalPath)
        && originalPath.lastIndexOf(QLatin1Char('/')) == _folderPath.originalPath.size();
    const bool destinationNewOk = destPerms.isNull()
        || (item->isDirectory() ? destPerms.hasPermission(RemotePermissions::AddSubdirectory)
                                : destPerms.hasPermission(RemotePermissions::AddFile));
    const bool destinationOk = isRename || destinationNewOk;
    const bool sourceOk = filePerms.isNull()
        || filePerms.hasPermission(isRename ? RemotePermissions::Rename : RemotePermissions::Move);

    if (!sourceOk || !destinationOk) {
        qCInfo(lcDiscovery) << "Move without permission to rename base file, "
                            << "source:" << sourceOk << ", target:" << destinationOk << ", targetNew:" << destinationNewOk;

        // The new location is uploaded as a new item.
        postProcessLocalNew();
        finalize();

        // The new location can be uploaded, so the source may be removed.
        if (destinationNewOk)
            return;

        // The new location can't be uploaded: the source must not disappear.
        const auto wasDeletedOnClient = _discovery->findAndCancelDeletedJob(originalPath);
        if (wasDeletedOnClient.first) {
            // The removal is cancelled; the next run downloads the source again.
            qCInfo(lcDiscovery) << "Undid remove instruction on source" << originalPath;
            if (!_discovery->_statedb->deleteFileRecord(originalPath, true))
                qCWarning(lcDiscovery) << "Failed to delete a file record from the local DB" << originalPath;
            _discovery->_statedb->schedulePathForRemoteDiscovery(originalPath);
            // A folder above the source that the server renamed is stored
            // under its new name in this run: that one must be listed again.
            const QString serverSource = _discovery->adjustRenamedPath(originalPath, SyncFileItem::Down);
            if (serverSource != originalPath)
                _discovery->_statedb->schedulePathForRemoteDiscovery(serverSource);
            // So must a folder above it that is renamed here.
            _discovery->_sourcesKeptOnServer.append(originalPath);
            _discovery->_anotherSyncNeeded = true;
        } else {
            // The source's removal, found later, is turned into a
            // restoration by checkPermissions.
            qCInfo(lcDiscovery) << "Preventing future remove on source" << originalPath;
            _discovery->_forbiddenDeletes[originalPath + QLatin1Char('/')] = true;
        }
        return;
    }

    // A folder row whose ETag says "list again" (among them a folder kept
    // here for files the server never had, after the server removed it)
    // cannot tell whether the server has the folder now: the server is
    // asked, as for any other move.
    const bool sourceUnknownOnServer = base.isDirectory() && base._etag == keptForIgnoredEtag();
    auto wasDeletedOnServer =
        sourceUnknownOnServer ? qMakePair(false, QByteArray()) : _discovery->findAndCancelDeletedJob(originalPath);

    auto processRename = [item, originalPath, base, this](PathTuple &p) {
        // The move goes from where the server has the source now: a folder
        // the server moved it into may be renamed here, later in this run.
        const QString adjustedOriginalPath = _discovery->serverPathNow(originalPath);
        _discovery->_renamedItemsLocal.insert(originalPath, p.targetPath);
        _discovery->_renamedItemsOnDisk.insert(originalPath, p.localPath);
        item->_renameTarget = p.targetPath;
        p.serverPath = adjustedOriginalPath;
        item->_file = p.serverPath;
        p.originalPath = originalPath;
        item->_originalFile = originalPath;
        makeMoveUpOf(*item, base);
        qCInfo(lcDiscovery) << "Rename detected (up) " << item->_file << " -> " << item->_renameTarget;
    };

    if (wasDeletedOnServer.first) {
        recurseQueryServer = wasDeletedOnServer.second == base._etag ? ParentNotChanged : NormalQuery;
        processRename(path);
        finalize();
        return;
    }

    // The move is carried over only when the server's item is still the
    // one the journal knows: its ETag is asked for.
    _pendingAsyncCount++;
    const QString askedSource = _discovery->serverPathNow(originalPath);
    QString serverOriginalPath = _discovery->_remoteFolder + askedSource;
    if (base.isVirtualFile() && isVfsWithSuffix())
        chopVirtualFileSuffix(serverOriginalPath);
    auto *job = new RequestEtagJob(_discovery->_account, serverOriginalPath, this);
    connect(job, &RequestEtagJob::finishedWithResult, this,
        [=](const HttpResult<QByteArray> &etag) mutable {
            const bool parentRestored = isAnyParentBeingRestored(originalPath) && !isRename;
            // A change of letter case only is carried over even when the
            // server changed the content meanwhile: on a file system that
            // ignores case both names are one local file. The record keeps
            // the last synced ETag, so the next run brings the change down.
            const bool caseOnly = !item->isDirectory() && differsOnlyInCase(originalPath, path.originalPath);
            const bool serverChanged = etag && Utility::normalizeEtag(*etag) != base._etag;
            if (caseOnly && serverChanged)
                _discovery->_anotherSyncNeeded = true;
            // A folder's ETag changes with its contents, so a changed one
            // still allows the move; a file standing at its place does not:
            // moving it would carry the server's file off as the folder.
            const bool serverTypeChanged = etag && job->isCollection() != base.isDirectory();
            // Nothing at the place asked about, but the server moved a
            // folder above the source while the question was under way, and
            // the listing there found the file unchanged (its removal, as it
            // is gone here, is planned): the move goes from there.
            const SyncFileItemPtr removal = _discovery->_deletedItem.value(originalPath);
            const bool sourceMovedAlong = !etag && etag.error().code == 404 && !item->isDirectory() && removal
                && removal->_instruction == QUARN_INSTRUCTION_REMOVE && removal->_direction == SyncFileItem::Up
                && _discovery->serverPathNow(originalPath) != askedSource;
            if ((!etag && !sourceMovedAlong) || (serverChanged && !item->isDirectory() && !caseOnly) || serverTypeChanged
                || _discovery->_renamedItemsLocal.contains(originalPath)
                || _discovery->_renamedItemsRemote.contains(originalPath) || parentRestored) {
                qCInfo(lcDiscovery) << "Can't rename because the etag has changed or the directory is gone or we are "
                                       "restoring one of the file's parents."
                                    << originalPath;
                // Not a move on the server: uploaded as new. Its record
                // names what this run listed and sends, as finalize would
                // have noted had the move not been asked about: without it,
                // a save of the same size in the second of the upload would
                // pass for the uploaded content.
                item->_contentSeenAt = _discovery->_startedAt;
                item->_changetimeNs = localEntry.changetimeNs;
                postProcessLocalNew();
                // When neither side holds the source any more (the server
                // answered 404 and the file left its place here too, e.g.
                // after a local rename that failed in an earlier run), its
                // record would stay behind under a path that no listing
                // visits again, still naming the file's id. Whether a folder
                // above it was moved on the server is only known once every
                // listing is done: the record is dropped then, unless so.
                // Where such a folder's listing meets the file, the move is
                // carried out from there instead of this upload.
                const bool sourceGoneOnServer = !etag && etag.error().code == 404;
                if (sourceGoneOnServer && !item->isDirectory()
                    && !pathExistsLocally(_discovery->_localDir + originalPath)) {
                    _discovery->_recordsOfVanishedSources.insert(originalPath, item);
                }
            } else {
                // The source's removal may already be queued by the
                // listing of its own folder.
                auto cancelled = _discovery->findAndCancelDeletedJob(originalPath);
                processRename(path);
                recurseQueryServer = cancelled.second == base._etag && !sourceUnknownOnServer ? ParentNotChanged : NormalQuery;
            }
            processFileFinalize(item, path, item->isDirectory(), NormalQuery, recurseQueryServer);
            _pendingAsyncCount--;
            postScheduleMoreJobs();
        });
    job->start();
}

void ProcessDirectoryJob::processFileConflict(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
    const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    item->_previousSize = localEntry.size;
    item->_previousModtime = localEntry.modtime;

    if (serverEntry.isDirectory && localEntry.isDirectory) {
        // Two folders at one path hold nothing that could conflict; their
    // children are compared one by one.
        item->_instruction = QUARN_INSTRUCTION_UPDATE_METADATA;
        return;
    }

    // A placeholder meeting a server change is filled with the server's
    // version.
    if (dbEntry.isVirtualFile() || localEntry.isVirtualFile)
        item->_type = ItemTypeVirtualFileDownload;

    // Without a server checksum only size and time can be compared. Where
    // the two trees meet for the first time (no record), equal ones are
    // taken as equal content: a download of every such file would cost more
    // than the rare real difference it could show. Where both sides changed
    // since a synced state, equal size and time prove nothing (two edits in
    // one second): the conflict download compares the contents and makes a
    // copy only when they differ.
    if (serverEntry.checksumHeader.isEmpty()) {
        const bool changedSinceSynced = dbEntry.isValid() && !dbEntry.isVirtualFile() && !localEntry.isVirtualFile;
        const bool isConflict = changedSinceSynced || (serverEntry.size != localEntry.size)
            || (serverEntry.modtime != localEntry.modtime);
        item->_instruction = isConflict ? QUARN_INSTRUCTION_CONFLICT : QUARN_INSTRUCTION_UPDATE_METADATA;
        item->_direction = isConflict ? SyncFileItem::None : SyncFileItem::Down;
        return;
    }

    // An upload whose reply was lost (the connection broke after the server
    // had stored the file) leaves its upload record behind. When the
    // server's checksum is the one that upload sent, the server holds our
    // own content: no conflict.
    const auto up = _discovery->_statedb->getUploadInfo(path.originalPath);
    if (up._valid && up._contentChecksum == serverEntry.checksumHeader) {
        // Nothing to do if the file is still as uploaded; else it goes up.
        item->_instruction = (up._modtime == localEntry.modtime && up._size == localEntry.size)
            ? QUARN_INSTRUCTION_NONE
            : QUARN_INSTRUCTION_SYNC;
        item->_direction = SyncFileItem::Up;

        // The journal takes the server's metadata now: the item carries
        // an upload, so a metadata update cannot record it.
        SyncJournalFileRecord rec;
        if (!_discovery->_statedb->getFileRecord(path.originalPath, &rec))
            rec = SyncJournalFileRecord();
        rec._path = path.originalPath.toUtf8();
        rec._etag = serverEntry.etag;
        rec._fileId = serverEntry.fileId;
        rec._modtime = serverEntry.modtime;
        rec._type = item->_type;
        rec._fileSize = serverEntry.size;
        rec._remotePerm = serverEntry.remotePerm;
        rec._isShared = serverEntry.remotePerm.hasPermission(RemotePermissions::Shared) || serverEntry.sharedByMe;
        rec._sharedByMe = serverEntry.sharedByMe;
        rec._lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();
        rec._checksumHeader = serverEntry.checksumHeader;
        // When that upload read the file is not known: the next run compares
        // its content before it counts as unchanged.
        rec._contentSeenAt = 1;
        const auto result = _discovery->_statedb->setFileRecord(rec);
        if (!result)
            qCWarning(lcDiscovery) << "Error when setting the file record to the database" << rec._path << result.error();
        return;
    }

    // Left to the conflict job, which compares the checksums and makes a
    // copy only when the contents differ.
    item->_instruction = QUARN_INSTRUCTION_CONFLICT;
    item->_direction = SyncFileItem::None;
}

void ProcessDirectoryJob::processFileFinalize(
    const SyncFileItemPtr &item, PathTuple path, bool recurse, QueryMode recurseQueryLocal, QueryMode recurseQueryServer)
{
    // Placeholders of the suffix mode carry the suffix on disk.
    if (isVfsWithSuffix()) {
        if (item->_type == ItemTypeVirtualFile) {
            appendVirtualFileSuffix(path.targetPath);
            if (item->_instruction == QUARN_INSTRUCTION_RENAME)
                appendVirtualFileSuffix(item->_renameTarget);
            else
                appendVirtualFileSuffix(item->_file);
        }
        if (item->_type == ItemTypeVirtualFileDehydration && item->_instruction == QUARN_INSTRUCTION_SYNC
            && item->_renameTarget.isEmpty()) {
            item->_renameTarget = item->_file;
            appendVirtualFileSuffix(item->_renameTarget);
        }
    }

    if (path.originalPath != path.targetPath
        && (item->_instruction == QUARN_INSTRUCTION_UPDATE_METADATA || item->_instruction == QUARN_INSTRUCTION_NONE)) {
        // Inside a renamed folder the item follows its folder.
        ASSERT(_dirItem && _dirItem->_instruction == QUARN_INSTRUCTION_RENAME);
        item->_instruction = QUARN_INSTRUCTION_RENAME;
        item->_renameTarget = path.targetPath;
        item->_direction = _dirItem ? _dirItem->_direction : SyncFileItem::None;
    }

    qCInfo(lcDiscovery) << "Discovered" << item->_file << item->_instruction << item->_direction << item->_type;

    if (item->isDirectory() && item->_instruction == QUARN_INSTRUCTION_SYNC)
        item->_instruction = QUARN_INSTRUCTION_UPDATE_METADATA;

    const bool removed = item->_instruction == QUARN_INSTRUCTION_REMOVE;
    if (checkPermissions(item)) {
        if (item->_isRestoration && item->isDirectory())
            recurse = true;
        if (recurse) {
            auto *job = new ProcessDirectoryJob(path, item, recurseQueryLocal, recurseQueryServer, _lastSyncTime, this);
            job->_insideEncryptedTree = _insideEncryptedTree || item->isEncrypted();
            job->_insideFolderMadeHere = _insideFolderMadeHere
                || (item->_instruction == QUARN_INSTRUCTION_TYPE_CHANGE && item->_direction == SyncFileItem::Up
                    && item->isDirectory());
            if (removed) {
                job->setParent(_discovery);
                _discovery->enqueueDirectoryToDelete(path.originalPath, job);
            } else {
                connect(job, &ProcessDirectoryJob::finished, this, &ProcessDirectoryJob::subJobFinished);
                _queuedChildren.push_back(job);
            }
            return;
        }
    }
    if (removed || (item->_type == ItemTypeVirtualFile && item->_instruction == QUARN_INSTRUCTION_NEW)) {
        // A rename found later may still cancel this.
        _discovery->_deletedItem[path.originalPath] = item;
    }
    emit _discovery->itemDiscovered(item);
}

void ProcessDirectoryJob::refusePlaceholderUpload(
    const SyncFileItemPtr &item, const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry)
{
    if (item->_direction != SyncFileItem::Up || item->isDirectory() || localEntry.isDirectory)
        return;
    if (item->_instruction != QUARN_INSTRUCTION_NEW && item->_instruction != QUARN_INSTRUCTION_SYNC
        && item->_instruction != QUARN_INSTRUCTION_TYPE_CHANGE)
        return;
    // The suffix counts in every mode: a folder that left the suffix mode
    // may still hold its placeholders, with or without their records.
    const QString suffix = Vfs::suffixModeFileSuffix();
    const bool suffixName = item->_file.endsWith(suffix) || (localEntry.isValid() && localEntry.name.endsWith(suffix));
    // Only a mode whose placeholders the system fills in place can hold a
    // real file under a virtual record; elsewhere such a file is the
    // placeholder itself.
    const auto *vfs = _discovery->_syncOptions._vfs.data();
    const bool fillsInPlace = vfs && (vfs->mode() == Vfs::WindowsCfApi || vfs->mode() == Vfs::XAttr);
    const bool placeholder = localEntry.isVirtualFile || (dbEntry.isVirtualFile() && !fillsInPlace);
    if (!suffixName && !placeholder)
        return;
    qCWarning(lcDiscovery) << "Not uploading the placeholder" << item->_file;
    item->_instruction = QUARN_INSTRUCTION_IGNORE;
    item->_errorString = suffixName ? tr("File has extension reserved for virtual files.")
                                    : tr("The file is a virtual file; its placeholder is not uploaded.");
    _childIgnored = true;
}

bool ProcessDirectoryJob::checkPermissions(const SyncFileItemPtr &item)
{
    if (item->_direction != SyncFileItem::Up) {
        // Permissions are the server's, so they bind only what goes up.
        return true;
    }

    switch (item->_instruction) {
    case QUARN_INSTRUCTION_TYPE_CHANGE:
    case QUARN_INSTRUCTION_NEW: {
        auto perms = !_folderPermissions.isNull() ? _folderPermissions
            : _dirItem                            ? _dirItem->_remotePerm
                                                  : _folderPermissions;
        if (_folderPermissions.isNull() && _dirItem && _dirItem->_instruction == QUARN_INSTRUCTION_TYPE_CHANGE
            && _dirItem->_direction == SyncFileItem::Up) {
            // The folder replaces a file on the server: the permissions at
            // hand are the old file's, which never allow adding content.
            // The folder's own are unknown until it exists.
            perms = RemotePermissions();
        }
        if (perms.isNull()) {
            // No permissions set
            return true;
        } else if (item->isDirectory() && !perms.hasPermission(RemotePermissions::AddSubdirectory)) {
            qCWarning(lcDiscovery) << "checkForPermission: ERROR" << item->_file;
            item->_instruction = QUARN_INSTRUCTION_ERROR;
            item->_errorString = tr("Not allowed because you don't have permission to add subfolders to that folder");
            return false;
        } else if (!item->isDirectory() && !perms.hasPermission(RemotePermissions::AddFile)) {
            qCWarning(lcDiscovery) << "checkForPermission: ERROR" << item->_file;
            item->_instruction = QUARN_INSTRUCTION_ERROR;
            item->_errorString = tr("Not allowed because you don't have permission to add files in that folder");
            return false;
        }
        break;
    }
    case QUARN_INSTRUCTION_SYNC: {
        const auto perms = item->_remotePerm;
        if (perms.isNull()) {
            // No permissions set
            return true;
        }
        if (!perms.hasPermission(RemotePermissions::Write)) {
            qCWarning(lcDiscovery) << "checkForPermission: RESTORING" << item->_file;
            item->_instruction = QUARN_INSTRUCTION_CONFLICT;
            item->_direction = SyncFileItem::Down;
            item->_isRestoration = true;
            item->_errorString = tr("Not allowed to upload this file because it is read-only on the server, restoring");
            // Take the server's data back: what the journal had is what the
            // restoration brings back.
            std::swap(item->_size, item->_previousSize);
            std::swap(item->_modtime, item->_previousModtime);
            return false;
        }
        break;
    }
    case QUARN_INSTRUCTION_REMOVE: {
        const QString fileSlash = item->_file + QLatin1Char('/');
        auto forbiddenIt = _discovery->_forbiddenDeletes.upperBound(fileSlash);
        if (forbiddenIt != _discovery->_forbiddenDeletes.begin()) {
            --forbiddenIt;
            if (fileSlash.startsWith(forbiddenIt.key())) {
                item->_instruction = QUARN_INSTRUCTION_NEW;
                item->_direction = SyncFileItem::Down;
                item->_isRestoration = true;
                item->_errorString = tr("Moved to invalid target, restoring");
                qCWarning(lcDiscovery) << "checkForPermission: RESTORING" << item->_file << item->_errorString;
                return true; // the children are restored as well
            }
        }
        const auto perms = item->_remotePerm;
        if (perms.isNull()) {
            // No permissions set
            return true;
        }
        if (!perms.hasPermission(RemotePermissions::Delete) || isAnyParentBeingRestored(item->_file)) {
            item->_instruction = QUARN_INSTRUCTION_NEW;
            item->_direction = SyncFileItem::Down;
            item->_isRestoration = true;
            item->_errorString = tr("Not allowed to remove, restoring");
            qCWarning(lcDiscovery) << "checkForPermission: RESTORING" << item->_file << item->_errorString;
            return true; // the children are restored as well
        }
        break;
    }
    default:
        break;
    }
    return true;
}

void ProcessDirectoryJob::keepFolderWithChangedContents(SyncFileItem &dirItem)
{
    if (dirItem._instruction == QUARN_INSTRUCTION_REMOVE) {
        // A removed folder whose contents changed on the other side comes
        // back, with them.
        dirItem._instruction = QUARN_INSTRUCTION_NEW;
        dirItem._direction = dirItem._direction == SyncFileItem::Up ? SyncFileItem::Down : SyncFileItem::Up;
    } else if (dirItem._instruction == QUARN_INSTRUCTION_TYPE_CHANGE && !dirItem.isDirectory()) {
        // A folder replaced by a file while its contents changed: a
        // conflict.
        dirItem._instruction = QUARN_INSTRUCTION_CONFLICT;
        if (dirItem._direction == SyncFileItem::Up) {
            dirItem._type = ItemTypeDirectory;
            dirItem._direction = SyncFileItem::Down;
        }
    }
}

void ProcessDirectoryJob::keepFolderForIgnoredFiles(DiscoveryPhase *discovery, SyncFileItem &dirItem)
{
    dirItem._instruction = QUARN_INSTRUCTION_NONE;
    if (dirItem._direction != SyncFileItem::Down)
        return;
    // The server no longer has the folder, yet the journal keeps its row
    // for as long as the folder stays here. Its parent's listing on the
    // server will not change again, so the row itself carries the mark.
    SyncJournalFileRecord rec;
    if (discovery->_statedb->getFileRecord(dirItem._originalFile, &rec) && rec.isValid() && rec.isDirectory()) {
        rec._etag = keptForIgnoredEtag();
        if (!discovery->_statedb->setFileRecord(rec))
            qCWarning(lcDiscovery) << "Could not mark the kept folder" << dirItem._originalFile;
    }
    dirItem._etag = keptForIgnoredEtag();
}

bool ProcessDirectoryJob::isAnyParentBeingRestored(const QString &file) const
{
    for (const auto &directoryNameToRestore : qAsConst(_discovery->_directoryNamesToRestoreOnPropagation)) {
        if (file.startsWith(directoryNameToRestore + QLatin1Char('/'))) {
            qCWarning(lcDiscovery) << "File" << file << "is within the tree that's being restored" << directoryNameToRestore;
            return true;
        }
    }
    return false;
}

int ProcessDirectoryJob::processSubJobs(int nbJobs)
{
    if (_queuedChildren.empty() && _runningChildren.empty() && _pendingAsyncCount == 0) {
        _pendingAsyncCount = -1; // finished: marks it so that it is reported once
        if (_dirItem) {
            // The rename here of a folder above moves on the server only
            // what the server holds: a folder it no longer has is not
            // brought there by that move.
            const bool keptFolderCarriedByRenameHere = _dirItem->_instruction == QUARN_INSTRUCTION_RENAME
                && _dirItem->_direction == SyncFileItem::Up && _folderPath.originalPath != _folderPath.targetPath
                && _discovery->adjustRenamedPath(_folderPath.originalPath, SyncFileItem::Up) == _folderPath.targetPath;
            if (_childModified && _serverQueryMode == ParentNotChanged && _dirItem->_etag == keptForIgnoredEtag()
                && (_dirItem->_instruction == QUARN_INSTRUCTION_NONE || keptFolderCarriedByRenameHere)) {
                // Kept here for ignored files after the server removed it,
                // and the folder above has not changed there since: what is
                // new in it here needs the folder back on the server, at
                // its new place when a folder above was renamed here.
                if (keptFolderCarriedByRenameHere)
                    _dirItem->_renameTarget.clear(); // made anew there, not moved
                _dirItem->_instruction = QUARN_INSTRUCTION_REMOVE;
                _dirItem->_direction = SyncFileItem::Down;
            }
            if (_childModified)
                keepFolderWithChangedContents(*_dirItem);
            if (_dirItem->_instruction == QUARN_INSTRUCTION_TYPE_CHANGE && !_dirItem->isDirectory())
                _discovery->_foldersReplacedByFile.insert(_dirItem->_file, _dirItem);
            // Only carried along by the rename of a folder above it here.
            const bool followsFolderRenamedHere = _dirItem->_instruction == QUARN_INSTRUCTION_RENAME
                && _dirItem->_direction == SyncFileItem::Up && _folderPath.originalPath != _folderPath.targetPath
                && _discovery->adjustRenamedPath(_folderPath.originalPath, SyncFileItem::Up) == _folderPath.targetPath;
            // Or by the server's move of a folder above it.
            const bool followsFolderMovedOnServer = _dirItem->_instruction == QUARN_INSTRUCTION_RENAME
                && _dirItem->_direction == SyncFileItem::Down && _folderPath.originalPath != _folderPath.targetPath
                && _discovery->adjustRenamedPath(_folderPath.originalPath, SyncFileItem::Down) == _folderPath.targetPath;
            // A file of the server replacing this folder comes down with the
            // folder removals, so the same holds for it.
            const bool replacedByServerFile = _dirItem->_instruction == QUARN_INSTRUCTION_TYPE_CHANGE
                && !_dirItem->isDirectory();
            if ((_dirItem->_instruction == QUARN_INSTRUCTION_REMOVE || replacedByServerFile)
                && _dirItem->_direction == SyncFileItem::Down && _folderPath.serverPath != _folderPath.originalPath) {
                // Removed on the server inside a folder the server moved in
                // this run. Folder removals run last and not at all once an
                // item before them failed, while the moved folder is stored
                // with the ETag listed now: the next run would trust the
                // journal there and keep this folder here for good. The
                // folder holding it is listed again instead.
                const int slash = _dirItem->_file.lastIndexOf(QLatin1Char('/'));
                if (slash > 0)
                    _discovery->_statedb->schedulePathForRemoteDiscovery(_dirItem->_file.left(slash));
            }
            if (_childIgnored && _dirItem->_instruction == QUARN_INSTRUCTION_REMOVE) {
                // Ignored files inside keep the folder.
                qCInfo(lcDiscovery) << "Child ignored for a folder to remove" << _dirItem->_file << "direction" << _dirItem->_direction;
                keepFolderForIgnoredFiles(_discovery, *_dirItem);
                // Moved here along with a folder above it, a folder the
                // server removed has no item to carry its row to the new
                // place: the next run finds it there as a new folder.
                if (_dirItem->_direction == SyncFileItem::Down && _folderPath.originalPath != _folderPath.targetPath)
                    _discovery->_anotherSyncNeeded = true;
            } else if (!_childIgnored && _serverQueryMode == ParentNotChanged && _dirItem->_etag == keptForIgnoredEtag()
                && (_dirItem->_instruction == QUARN_INSTRUCTION_NONE || followsFolderRenamedHere || followsFolderMovedOnServer)) {
                // Kept only for ignored files the server never had, and
                // those are gone now: the folders above are listed again so
                // that the server's removal, or what is new here, goes ahead.
                // Where a folder above is renamed, here or on the server,
                // they are listed under their new names.
                const QString place = followsFolderRenamedHere || followsFolderMovedOnServer ? _dirItem->destination() : _dirItem->_file;
                qCInfo(lcDiscovery) << "Folder kept for ignored files no longer holds any" << place;
                _discovery->_statedb->schedulePathForRemoteDiscovery(place);
                _discovery->_anotherSyncNeeded = true;
            }
        }
        emit finished();
    }

    int started = 0;
    // A child may finish and be removed while this runs.
    const auto runningChildren = _runningChildren;
    for (auto *rj : runningChildren) {
        started += rj->processSubJobs(nbJobs - started);
        if (started >= nbJobs)
            return started;
    }

    // A child starts once every name here was gone through, as a child
    // of a folder gone through at once does.
    while (started < nbJobs && !_entriesLeft && !_queuedChildren.empty()) {
        auto *f = _queuedChildren.front();
        _queuedChildren.pop_front();
        _runningChildren.push_back(f);
        f->start();
        started++;
    }
    return started;
}

void ProcessDirectoryJob::subJobFinished()
{
    auto *job = qobject_cast<ProcessDirectoryJob *>(sender());
    ASSERT(job);
    if (!job)
        return;

    _childIgnored |= job->_childIgnored;
    _childModified |= job->_childModified;

    if (job->_dirItem)
        emit _discovery->itemDiscovered(job->_dirItem);

    const int count = _runningChildren.removeAll(job);
    ASSERT(count == 1);
    job->deleteLater();
    postScheduleMoreJobs();
}

const LocalInfo *ProcessDirectoryJob::listedLocalEntry(const QString &name)
{
    if (_localEntryIndex.isEmpty() && !_localEntries.isEmpty()) {
        _localEntryIndex.reserve(_localEntries.size());
        for (int i = 0; i < _localEntries.size(); ++i)
            _localEntryIndex.insert(_localEntries.at(i).name, i);
    }
    const auto it = _localEntryIndex.constFind(name);
    return it == _localEntryIndex.constEnd() ? nullptr : &_localEntries.at(*it);
}

} // namespace VYC
