#include "discoveryphase.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTextCodec>
#include <QTimer>

#include <algorithm>
#include <utility>
#include <cerrno>

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include "asserts.h"
#include "checksums.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "discovery.h"
#include "downloadsupport.h"
#include "filesystem.h"
#include "foldermetadata.h"
#include "localtree.h"
#include "networkutil_p.h"
#include "vio/quarn_vio_local.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfs.h"
#include "xmlnamespaces.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcDiscovery, "skarvelin.sync.discovery", QtInfoMsg)

namespace {

QByteArray vyProperty(const char *name)
{
    return QByteArray(XmlNamespaces::vy) + ':' + name;
}

QByteArray zvProperty(const char *name)
{
    return QByteArray(XmlNamespaces::zv) + ':' + name;
}

// Folder sizes are 64-bit: folders beyond 2 GiB are common, and reading them
// as 32-bit would make every such folder look empty to the big-folder check.
qint64 parseFolderSize(const QString &value)
{
    bool ok = false;
    const qint64 size = value.toLongLong(&ok);
    return ok && size >= 0 ? size : 0;
}

qint64 parseUnsigned(const QString &value)
{
    bool ok = false;
    const qint64 v = static_cast<qint64>(value.toULongLong(&ok));
    return ok && v >= 0 ? v : 0;
}

void propertyMapToRemoteInfo(const QMap<QString, QString> &map, RemoteInfo &result)
{
    // A QMap visits its keys sorted: "permissions" comes before "share-types".
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const QString &property = it.key();
        const QString &value = it.value();
        if (property == QLatin1String("resourcetype")) {
            result.isDirectory = value.contains(QLatin1String("collection"));
        } else if (property == QLatin1String("getlastmodified")) {
            result.modtime = parseHttpDate(value);
        } else if (property == QLatin1String("getcontentlength")) {
            bool ok = false;
            const qint64 size = value.toLongLong(&ok);
            result.size = ok && size >= 0 ? size : 0;
        } else if (property == QLatin1String("getetag")) {
            result.etag = Utility::normalizeEtag(value.toUtf8());
        } else if (property == QLatin1String("id")) {
            result.fileId = value.toUtf8();
        } else if (property == QLatin1String("downloadURL")) {
            result.directDownloadUrl = value;
        } else if (property == QLatin1String("dDC")) {
            result.directDownloadCookies = value;
        } else if (property == QLatin1String("permissions")) {
            result.remotePerm = RemotePermissions::fromServerString(value);
        } else if (property == QLatin1String("checksums")) {
            result.checksumHeader = findBestChecksum(value.toUtf8());
        } else if (property == QLatin1String("share-types") && !value.isEmpty()) {
            if (result.remotePerm.isNull()) {
                qCWarning(lcDiscovery) << "Server returned a share type, but no permissions?";
            } else {
                result.remotePerm.setPermission(RemotePermissions::Shared);
                result.sharedByMe = true;
            }
        } else if (property == QLatin1String("is-encrypted") && value == QLatin1String("1")) {
            result.isE2eEncrypted = true;
        } else if (property == QLatin1String("lock")) {
            result.locked = value == QLatin1String("1") ? SyncFileItem::LockStatus::LockedItem
                                                        : SyncFileItem::LockStatus::UnlockedItem;
        }
        if (property == QLatin1String("lock-owner-displayname")) {
            result.lockOwnerDisplayName = value;
        }
        if (property == QLatin1String("lock-owner")) {
            result.lockOwnerId = value;
        }
        if (property == QLatin1String("lock-owner-type")) {
            result.lockOwnerType = static_cast<SyncFileItem::LockOwnerType>(parseUnsigned(value));
        }
        if (property == QLatin1String("lock-owner-editor")) {
            result.lockEditorApp = value;
        }
        if (property == QLatin1String("lock-time")) {
            result.lockTime = parseUnsigned(value);
        }
        if (property == QLatin1String("lock-timeout")) {
            result.lockTimeout = parseUnsigned(value);
        }
    }

    if (result.isDirectory && map.contains(QStringLiteral("size"))) {
        result.sizeOfFolder = parseFolderSize(map.value(QStringLiteral("size")));
    }
}

QTextCodec *utf8Codec()
{
    // Function-local statics are initialised once, thread-safely.
    static QTextCodec *codec = QTextCodec::codecForName("UTF-8");
    return codec;
}

} // namespace

namespace {

int digits(const QString &s, int from, int count)
{
    int value = 0;
    for (int i = from; i < from + count; ++i) {
        const ushort c = s.at(i).unicode();
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
qint64 daysFromCivil(int y, int m, int d)
{
    y -= m <= 2;
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = int(y - era * 400);
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The form servers send, "Sun, 06 Nov 1994 08:49:37 GMT", read directly:
// QDateTime's reader of the general form costs more than the rest of a
// listing entry. -1 for anything else.
qint64 parseImfFixdate(const QString &v)
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (v.size() != 29 || v.at(3) != QLatin1Char(',') || v.at(4) != QLatin1Char(' ') || v.at(7) != QLatin1Char(' ')
        || v.at(11) != QLatin1Char(' ') || v.at(16) != QLatin1Char(' ') || v.at(19) != QLatin1Char(':')
        || v.at(22) != QLatin1Char(':') || !v.endsWith(QLatin1String(" GMT"))) {
        return -1;
    }
    if (!v.at(0).isUpper() || !v.at(1).isLower() || !v.at(2).isLower())
        return -1;
    int month = 0;
    for (int i = 0; i < 12 && month == 0; ++i) {
        if (v.at(8) == QLatin1Char(months[3 * i]) && v.at(9) == QLatin1Char(months[3 * i + 1]) && v.at(10) == QLatin1Char(months[3 * i + 2]))
            month = i + 1;
    }
    const int day = digits(v, 5, 2);
    const int year = digits(v, 12, 4);
    const int hour = digits(v, 17, 2);
    const int minute = digits(v, 20, 2);
    const int second = digits(v, 23, 2);
    if (month == 0 || day < 0 || year < 0 || hour < 0 || minute < 0 || second < 0)
        return -1;
    if (!QDate::isValid(year, month, day) || hour > 23 || minute > 59 || second > 59)
        return -1;
    return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

} // namespace

qint64 parseHttpDate(const QString &value)
{
    const QString trimmed = value.trimmed();
    qint64 secs = parseImfFixdate(trimmed);
    if (secs < 0) {
        const QDateTime dt = QDateTime::fromString(trimmed, Qt::RFC2822Date);
        if (!dt.isValid())
            return 0;
        secs = dt.toSecsSinceEpoch();
    }
    return secs > 0 ? secs : 0;
}

bool isValidSingleComponentName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// ---------------------------------------------------------------------------
// DiscoverySingleLocalDirectoryJob

DiscoverySingleLocalDirectoryJob::DiscoverySingleLocalDirectoryJob(
    const AccountPtr &account, const QString &localPath, const QSharedPointer<Vfs> &vfs, QObject *parent)
    : QObject(parent)
    , _localPath(localPath)
    , _account(account)
    , _vfs(vfs)
{
    qRegisterMetaType<QVector<LocalInfo>>("QVector<VYC::LocalInfo>");
    qRegisterMetaType<SyncFileItemPtr>("SyncFileItemPtr");
    qRegisterMetaType<QVector<SyncJournalFileRecord>>("QVector<VYC::SyncJournalFileRecord>");
    qRegisterMetaType<SyncJournalDb::ChangeStamp>("VYC::SyncJournalDb::ChangeStamp");
    qRegisterMetaType<LocalFileHandlePtr>("VYC::LocalFileHandlePtr");
}

void DiscoverySingleLocalDirectoryJob::setJournalListing(const QSharedPointer<DiscoveryJournalAccess> &access, const QByteArray &dbPath)
{
    _journalAccess = access;
    _dbPath = dbPath;
}

void DiscoverySingleLocalDirectoryJob::setTree(const QString &root, const LocalTree::RootPtr &pinned, quint64 device, quint64 inode)
{
    _treeRoot = root;
    _pinnedRoot = pinned;
    _expectedDevice = device;
    _expectedInode = inode;
}

bool DiscoveryJournalAccess::list(const QByteArray &path, QVector<SyncJournalFileRecord> *records, SyncJournalDb::ChangeStamp *stamp)
{
    QMutexLocker locker(&_mutex);
    if (!_journal)
        return false;
    return _journal->listFilesInPath(path, [records](const SyncJournalFileRecord &rec) { records->append(rec); }, stamp);
}

void DiscoveryJournalAccess::release()
{
    QMutexLocker locker(&_mutex);
    _journal = nullptr;
}

void DiscoverySingleLocalDirectoryJob::run()
{
    QString localPath = _localPath;
    if (localPath.endsWith(QLatin1Char('/')))
        localPath.chop(1);

    errno = 0;
    quarn_vio_handle_t *dh = nullptr;
    LocalFileHandlePtr folder;
    if (_treeRoot.isEmpty()) {
        dh = quarn_vio_local_opendir(localPath);
    } else {
        QString openError;
        int err = 0;
        const int fd = LocalTree(_treeRoot, _pinnedRoot).openDirectoryForReading(localPath, &openError, &err);
        struct stat st;
        if (fd >= 0 && ::fstat(fd, &st) == 0
            && ((_expectedInode != 0 && quint64(st.st_ino) != _expectedInode)
                || (_expectedDevice != 0 && quint64(st.st_dev) != _expectedDevice))) {
            // Another folder than the one its parent listed: its content is
            // not what this run compares with the server.
            ::close(fd);
            qCWarning(lcDiscovery) << localPath << "is no longer the folder its parent listed";
            emit finishedFatalError(LocalTree::folderChangedError(localPath));
            return;
        }
        if (fd < 0 && err != ENOENT && err != EACCES) {
            // No longer a folder of the tree: nothing below it may be taken
            // as gone, nor anything there as new.
            emit finishedFatalError(openError);
            return;
        }
        if (fd >= 0) {
            const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (kept >= 0)
                folder = LocalFileHandlePtr::create(kept);
            dh = quarn_vio_local_fdopendir(fd, localPath);
        }
        errno = fd >= 0 ? errno : err;
    }
    if (!dh) {
        const int err = errno;
        qCInfo(lcDiscovery) << "Error while opening directory" << localPath << err;
        if (err == EACCES) {
            emit finishedNonFatalError(tr("Directory not accessible on client, permission denied"));
        } else if (err == ENOENT) {
            emit finishedFatalError(tr("Directory not found: %1").arg(localPath));
        } else {
            // Also a path that is no longer a directory (ENOTDIR): the tree
            // changed under the run, which must not go on with a partial view.
            emit finishedFatalError(tr("Error while opening directory %1").arg(localPath));
        }
        return;
    }

    QVector<LocalInfo> results;
    while (true) {
        // readdir returns null both at the end and on error, so errno is
        // cleared first to tell the two apart.
        errno = 0;
        auto dirent = quarn_vio_local_readdir(dh, _vfs.data());
        if (!dirent)
            break;
        if (dirent->type == ItemTypeSkip)
            continue;

        QTextCodec::ConverterState state;
        LocalInfo i;
        i.name = utf8Codec()->toUnicode(dirent->path.constData(), dirent->path.size(), &state);
        if (state.invalidChars > 0 || state.remainingChars > 0) {
            emit childIgnored(true);
            auto item = SyncFileItemPtr::create();
            // The undecodable name is shown with replacement characters only;
            // nothing acts on this path.
            item->_file = localPath + QLatin1Char('/') + i.name;
            item->_instruction = QUARN_INSTRUCTION_IGNORE;
            item->_status = SyncFileItem::NormalError;
            item->_errorString = tr("Filename encoding is not valid");
            emit itemDiscovered(item);
            continue;
        }
        i.modtime = dirent->modtime;
        i.changetime = dirent->changetime;
        i.changetimeNs = dirent->changetimeNs;
        i.size = dirent->size;
        i.inode = dirent->inode;
        i.device = dirent->device;
        i.type = dirent->type;
        i.isDirectory = dirent->type == ItemTypeDirectory;
        i.isHidden = dirent->is_hidden;
        i.isSymLink = dirent->type == ItemTypeSoftLink;
        i.isVirtualFile = dirent->type == ItemTypeVirtualFile || dirent->type == ItemTypeVirtualFileDownload;
        results.push_back(i);
    }

    if (errno != 0) {
        const int err = errno;
        quarn_vio_local_closedir(dh);
        qCWarning(lcDiscovery) << "readdir failed for file in " << localPath << " - errno: " << err;
        emit finishedFatalError(tr("Error while reading directory %1").arg(localPath));
        return;
    }

    errno = 0;
    if (quarn_vio_local_closedir(dh) != 0) {
        qCWarning(lcDiscovery) << "closedir failed for file in " << localPath << " - errno: " << errno;
    }
    if (_journalAccess) {
        // Read here, the rows cost the engine's thread nothing; it uses
        // them only if the journal is unchanged when it gets to them.
        QVector<SyncJournalFileRecord> records;
        records.reserve(results.size());
        SyncJournalDb::ChangeStamp stamp;
        if (_journalAccess->list(_dbPath, &records, &stamp))
            emit journalListed(records, stamp);
    }
    if (folder)
        emit folderOpened(folder);
    emit finished(results);
}

// ---------------------------------------------------------------------------
// DiscoverySingleDirectoryJob

DiscoverySingleDirectoryJob::DiscoverySingleDirectoryJob(const AccountPtr &account, const QString &path, QObject *parent)
    : QObject(parent)
    , _subPath(path)
    , _account(account)
{
}

void DiscoverySingleDirectoryJob::start()
{
    auto *lsColJob = new LsColJob(_account, _subPath, this);

    QList<QByteArray> props {
        "resourcetype",
        "getlastmodified",
        "getcontentlength",
        "getetag",
        vyProperty("size"),
        vyProperty("id"),
        vyProperty("fileid"),
        vyProperty("downloadURL"),
        vyProperty("dDC"),
        vyProperty("permissions"),
        vyProperty("checksums"),
    };
    if (_isRootPath)
        props << vyProperty("data-fingerprint");
    if (_account->serverVersionInt() > 0x9ffff)
        props << vyProperty("share-types");
    if (_account->capabilities().clientSideEncryptionAvailable())
        props << zvProperty("is-encrypted");
    if (_account->capabilities().filesLockAvailable()) {
        props << zvProperty("lock") << zvProperty("lock-owner-displayname") << zvProperty("lock-owner")
              << zvProperty("lock-owner-type") << zvProperty("lock-owner-editor") << zvProperty("lock-time")
              << zvProperty("lock-timeout");
    }
    lsColJob->setProperties(props);

    connect(lsColJob, &LsColJob::directoryListingIterated, this, &DiscoverySingleDirectoryJob::directoryListingIteratedSlot);
    connect(lsColJob, &LsColJob::directoryListingRefused, this, [this](const QString &href) { _refusedEntries.append(href); });
    connect(lsColJob, &LsColJob::finishedWithError, this, &DiscoverySingleDirectoryJob::lsJobFinishedWithErrorSlot);
    connect(lsColJob, &LsColJob::finishedWithoutError, this, &DiscoverySingleDirectoryJob::lsJobFinishedWithoutErrorSlot);
    lsColJob->start();

    _lsColJob = lsColJob;
}

void DiscoverySingleDirectoryJob::abort()
{
    if (_lsColJob && _lsColJob->reply()) {
        _lsColJob->reply()->abort();
    }
}

void DiscoverySingleDirectoryJob::directoryListingIteratedSlot(const QString &file, const QMap<QString, QString> &map)
{
    if (!_ignoredFirst) {
        // The first entry is the listed directory itself.
        _ignoredFirst = true;
        _listedHref = file;
        if (map.contains(QStringLiteral("permissions"))) {
            const auto perm = RemotePermissions::fromServerString(map.value(QStringLiteral("permissions")));
            emit firstDirectoryPermissions(perm);
            _isExternalStorage = perm.hasPermission(RemotePermissions::Mounted);
        }
        if (map.contains(QStringLiteral("data-fingerprint"))) {
            _dataFingerprint = map.value(QStringLiteral("data-fingerprint")).toUtf8();
            if (_dataFingerprint.isEmpty()) {
                // Placeholder so that an empty fingerprint still counts as one.
                _dataFingerprint = "[empty]";
            }
        }
        if (map.contains(QStringLiteral("fileid")))
            _numericFileId = map.value(QStringLiteral("fileid")).toUtf8();
        if (map.contains(QStringLiteral("id")))
            _fileId = map.value(QStringLiteral("id")).toUtf8();
        if (map.contains(QStringLiteral("is-encrypted")) && map.value(QStringLiteral("is-encrypted")) == QLatin1String("1"))
            _e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::Encrypted;
        if (map.contains(QStringLiteral("size")))
            _size = parseFolderSize(map.value(QStringLiteral("size")));
    } else {
        RemoteInfo result;
        int slash = file.lastIndexOf(QLatin1Char('/'));
        // The listed directory named again (as itself or as "."): taking its
        // last component would invent a child of its own name, so it gets
        // a name the directory job refuses.
        result.name = file == _listedHref ? QStringLiteral(".") : file.mid(slash + 1);
        propertyMapToRemoteInfo(map, result);
        if (result.isDirectory)
            result.size = 0;

        if (_isExternalStorage && result.remotePerm.hasPermission(RemotePermissions::Mounted)) {
            // Inside an external storage only its top folder counts as mounted.
            result.remotePerm.unsetPermission(RemotePermissions::Mounted);
            result.remotePerm.setPermission(RemotePermissions::MountedSub);
        }
        _results.push_back(std::move(result));
    }

    if (_firstEtag.isEmpty() && map.contains(QStringLiteral("getetag"))) {
        _firstEtag = parseEtag(map.value(QStringLiteral("getetag")).toUtf8().constData());
    }
}

void DiscoverySingleDirectoryJob::lsJobFinishedWithoutErrorSlot()
{
    if (!_ignoredFirst) {
        // Not even the directory itself was in the reply.
        emitFinished(HttpError { 0, tr("Server error: PROPFIND reply is not XML formatted!") });
        return;
    }

    const QByteArray timestamp = _lsColJob ? _lsColJob->responseTimestamp() : QByteArray();
    emit etag(_firstEtag, QDateTime::fromString(QString::fromUtf8(timestamp), Qt::RFC2822Date));

    if (_e2eEncryptionStatus == EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted && _encryptedByJournal)
        _e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::Encrypted;
    if (_e2eEncryptionStatus != EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted) {
        const QString reason = ClientSideEncryption::unavailableReason(_account);
        if (!reason.isEmpty()) {
            // Read plainly, its files would show under their random names
            // and the known ones as removed on the server: the folder waits
            // until it can be read.
            qCWarning(lcDiscovery) << "Not reading the encrypted folder" << _subPath << ":" << reason;
            _encryptionUnavailable = true;
            emitFinished(HttpError { 503, reason });
            return;
        }
        fetchE2eMetadata();
        return;
    }
    emitFinished(std::move(_results));
}

void DiscoverySingleDirectoryJob::lsJobFinishedWithErrorSlot(QNetworkReply *r)
{
    const QString contentType = r->header(QNetworkRequest::ContentTypeHeader).toString();
    const bool invalidContentType = !NetworkUtil::isXmlContentType(contentType);
    const int httpCode = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QString msg = r->errorString();
    qCWarning(lcDiscovery) << "LSCOL job error" << r->errorString() << httpCode << r->error();
    // A redirect that was not followed (a loop, say) has no listing in it:
    // it is named as what it is, not as a reply in the wrong format.
    const QString unfollowedRedirect = _lsColJob ? _lsColJob->unfollowedRedirectError() : QString();
    if (!unfollowedRedirect.isEmpty()) {
        msg = unfollowedRedirect;
    } else if (_lsColJob && _lsColJob->timedOut()) {
        // The job ended the reply itself, which the reply calls a cancel.
        msg = _lsColJob->errorString();
    } else if (r->error() == QNetworkReply::NoError && invalidContentType) {
        msg = tr("Server error: PROPFIND reply is not XML formatted!");
    }
    // The same answer that stops a run's transfers: a 503 of the whole
    // service, not of one storage that is away just now.
    _serverInMaintenance = httpCode == 503
        && itemStatusFromNetworkError(r->error(), httpCode, nullptr, r->readAll()) == SyncFileItem::FatalError;
    emitFinished(HttpError { httpCode, msg });
}

void DiscoverySingleDirectoryJob::fetchE2eMetadata()
{
    auto *job = new GetMetadataApiJob(_account, _numericFileId, this);
    connect(job, &GetMetadataApiJob::jsonReceived, this, &DiscoverySingleDirectoryJob::metadataReceived);
    connect(job, &GetMetadataApiJob::error, this, &DiscoverySingleDirectoryJob::metadataError);
    job->start();
}

void DiscoverySingleDirectoryJob::metadataReceived(const QJsonDocument &json, int statusCode)
{
    const auto required = _e2eEncryptionStatus == EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV1_2
        ? FolderMetadata::RequiredMetadataVersion::Version1_2
        : FolderMetadata::RequiredMetadataVersion::AnyVersion;
    const FolderMetadata metadata(_account, required, json.toJson(QJsonDocument::Compact), statusCode);
    if (!metadata.isMetadataSetup()) {
        // Unreadable metadata (a wrong checksum, keys that do not decrypt)
        // would make every known file look removed: the folder is not read.
        qCWarning(lcDiscovery) << "The metadata of the encrypted folder could not be read" << _numericFileId;
        emitFinished(HttpError { 503, tr("The metadata of the encrypted folder could not be read") });
        return;
    }
    _encryptedMetadataNeedUpdate = metadata.encryptedMetadataNeedUpdate();

    // The dropped files this user can read are named as they will be once
    // the folder's file-drop job has merged them, which runs before anything
    // else in the folder.
    FolderMetadata merged = metadata;
    merged.moveFromFileDropToFiles();
    const auto files = merged.files();
    _isFileDropDetected = files.size() > metadata.files().size();

    QVector<RemoteInfo> results;
    results.reserve(_results.size());
    for (auto &result : _results) {
        const auto it = std::find_if(files.cbegin(), files.cend(),
            [&result](const EncryptedFile &file) { return file.encryptedName == result.name; });
        if (it == files.cend()) {
            // Nothing describes it (a drop entry that does not decrypt, or
            // what an interrupted change left): it cannot be read, and no
            // local file can stand for it.
            qCInfo(lcDiscovery) << "Skipping an entry the folder's metadata does not describe" << result.name;
            continue;
        }
        if (!FolderMetadata::isUsablePlainName(it->plainName)) {
            // The metadata may come from anyone who can write the folder: a
            // name that is no single component of a path is refused as any
            // such name from the server, and nothing it names is removed.
            _refusedEntries.append(it->plainName);
            continue;
        }
        result.isE2eEncrypted = true;
        result.e2eMangledName = _subPath.mid(1) + QLatin1Char('/') + result.name;
        result.name = it->plainName;
        results.push_back(std::move(result));
    }
    _results = std::move(results);
    emitFinished(std::move(_results));
}

void DiscoverySingleDirectoryJob::metadataError(const QByteArray &fileId, int httpReturnCode)
{
    if (httpReturnCode == 404) {
        // A folder without metadata has nothing to translate, as long as
        // nothing is known in it. With files listed or recorded, the missing
        // metadata is a failure like any other: read without it, the known
        // files would look removed and the listed ones new under their
        // random names.
        const bool knownChildren = !_results.isEmpty() || (_journalHasChildren && _journalHasChildren());
        if (!knownChildren) {
            qCWarning(lcDiscovery) << "E2EE Metadata job error. Trying to proceed without it." << fileId << httpReturnCode;
            emitFinished(std::move(_results));
            return;
        }
    }
    if (httpReturnCode >= 200 && httpReturnCode < 300) {
        // An answer that is no metadata document at all.
        qCWarning(lcDiscovery) << "The metadata of the encrypted folder could not be read" << fileId;
        emitFinished(HttpError { 503, tr("The metadata of the encrypted folder could not be read") });
        return;
    }
    // Without its metadata the folder's files would all look replaced by
    // files of unknown names, and the known ones as removed on the server:
    // the folder is not read this time rather than read wrongly.
    qCWarning(lcDiscovery) << "E2EE Metadata job error" << fileId << httpReturnCode;
    emitFinished(HttpError { httpReturnCode >= 403 ? httpReturnCode : 503,
        tr("Could not read the metadata of the encrypted folder (HTTP status %1)").arg(httpReturnCode) });
}

void DiscoverySingleDirectoryJob::emitFinished(const HttpResult<QVector<RemoteInfo>> &result)
{
    if (_finished)
        return;
    _finished = true;
    emit finished(result);
    deleteLater();
}

// ---------------------------------------------------------------------------
// DiscoveryPhase

DiscoveryPhase::DiscoveryPhase(QObject *parent)
    : QObject(parent)
{
    // The next slice comes through a timer, not a posted event: between
    // posted events that each take a while, the event loop lets the
    // thread's other timers (the GUI's among them) fire only every other
    // time, while timers that come due together all fire.
    _entrySliceTimer.setSingleShot(true);
    _entrySliceTimer.setInterval(0);
    connect(&_entrySliceTimer, &QTimer::timeout, this, &DiscoveryPhase::goThroughQueuedEntries);
    // Only what the deleted folders' listings hand out can lie below a
    // listed deleted folder; the main tree, listed first, may be large.
    connect(this, &DiscoveryPhase::itemDiscovered, this, [this](const SyncFileItemPtr &item) {
        const bool inMainTree = _currentRootJob && !_currentRootJob->_dirItem;
        if (!inMainTree
            && (item->_instruction == QUARN_INSTRUCTION_REMOVE || item->_instruction == QUARN_INSTRUCTION_NEW
                || item->_instruction == QUARN_INSTRUCTION_TYPE_CHANGE))
            _plannedChanges.insert(item->_file, item);
        if (!inMainTree && item->_instruction == QUARN_INSTRUCTION_RENAME && item->_direction == SyncFileItem::Down)
            _plannedRenamesDown.insert(item->_renameTarget, item);
    });
}

QSharedPointer<DiscoveryJournalAccess> DiscoveryPhase::journalAccess()
{
    if (!_journalAccess && _statedb)
        _journalAccess = QSharedPointer<DiscoveryJournalAccess>::create(_statedb);
    return _journalAccess;
}

void DiscoveryPhase::releaseJournal()
{
    if (_journalAccess)
        _journalAccess->release();
}

DiscoveryPhase::~DiscoveryPhase()
{
    releaseJournal();
    // Directory jobs give back their listing slots to the phase while they
    // are destroyed, so they go while the phase is still whole.
    qDeleteAll(findChildren<ProcessDirectoryJob *>(QString(), Qt::FindDirectChildrenOnly));
    _queuedDeletedDirectories.clear();
}

void DiscoveryPhase::queueEntries(ProcessDirectoryJob *job)
{
    _jobsWithEntries.emplace_back(job);
    _entrySliceTimer.start();
}

void DiscoveryPhase::goThroughQueuedEntries()
{
    QElapsedTimer slice;
    slice.start();
    bool atLeastOne = true;
    // A name may end the run (a fatal error), and the run this phase.
    const QPointer<DiscoveryPhase> self(this);
    while (!_jobsWithEntries.empty()) {
        const QPointer<ProcessDirectoryJob> job = _jobsWithEntries.front();
        if (!job) {
            _jobsWithEntries.pop_front();
            continue;
        }
        const bool done = job->processEntries(slice, atLeastOne);
        if (!self)
            return;
        if (!done)
            break;
        atLeastOne = false;
        _jobsWithEntries.erase(std::find(_jobsWithEntries.begin(), _jobsWithEntries.end(), job));
    }
    if (!_jobsWithEntries.empty())
        _entrySliceTimer.start();
}

void DiscoveryPhase::startJob(ProcessDirectoryJob *job)
{
    ENFORCE(!_currentRootJob);
    connect(job, &ProcessDirectoryJob::finished, this, &DiscoveryPhase::slotRootJobFinished);
    _currentRootJob = job;
    job->start();
}

void DiscoveryPhase::slotRootJobFinished()
{
    auto *job = qobject_cast<ProcessDirectoryJob *>(sender());
    ASSERT(job && job == _currentRootJob);
    _currentRootJob = nullptr;
    if (job) {
        if (job->_dirItem) {
            const QString path = job->_dirItem->_file;
            if (job->_childIgnored && !job->_childModified) {
                // Deleted folders are listed one after another, a folder
                // before those inside it. One that holds ignored files is
                // kept, and so must be every deleted folder above it:
                // removing those would take the ignored files along.
                for (int slash = path.indexOf(QLatin1Char('/')); slash > 0; slash = path.indexOf(QLatin1Char('/'), slash + 1)) {
                    const auto ancestor = _finishedDeletedDirectories.value(path.left(slash));
                    if (ancestor && ancestor->_instruction == QUARN_INSTRUCTION_REMOVE) {
                        qCInfo(lcDiscovery) << "Child ignored for a folder to remove" << ancestor->_file;
                        ProcessDirectoryJob::keepFolderForIgnoredFiles(this, *ancestor);
                    }
                }
            }
            if (job->_childModified) {
                // Deleted folders are listed after the main tree, so a change
                // the other side made deep inside one reaches none of the
                // folders above it. Each of them must keep that change: a
                // deleted one is re-created, and a folder replaced by a file
                // becomes a conflict instead of taking the change along.
                for (int slash = path.indexOf(QLatin1Char('/')); slash > 0; slash = path.indexOf(QLatin1Char('/'), slash + 1)) {
                    const QString ancestorPath = path.left(slash);
                    // One kept only for the ignored files in it still lacks
                    // its other half, which the change needs as well.
                    if (const auto ancestor = _finishedDeletedDirectories.value(ancestorPath)) {
                        if (ancestor->_instruction == QUARN_INSTRUCTION_NONE)
                            ancestor->_instruction = QUARN_INSTRUCTION_REMOVE;
                        if (ancestor->_instruction == QUARN_INSTRUCTION_REMOVE)
                            ProcessDirectoryJob::keepFolderWithChangedContents(*ancestor);
                    }
                    // Kept so as soon as its own listing was done, it was
                    // reported as needing nothing: it is reported again.
                    if (const auto kept = _deletedDirectoriesKeptForIgnored.take(ancestorPath)) {
                        kept->_instruction = QUARN_INSTRUCTION_REMOVE;
                        ProcessDirectoryJob::keepFolderWithChangedContents(*kept);
                        emit itemDiscovered(kept);
                    }
                    if (const auto ancestor = _foldersReplacedByFile.value(ancestorPath))
                        ProcessDirectoryJob::keepFolderWithChangedContents(*ancestor);
                }
            }
            if (job->_dirItem->_instruction == QUARN_INSTRUCTION_REMOVE)
                _finishedDeletedDirectories.insert(path, job->_dirItem);
            else if (job->_dirItem->_instruction == QUARN_INSTRUCTION_NONE && job->_childIgnored)
                _deletedDirectoriesKeptForIgnored.insert(path, job->_dirItem);
            // A rename found later names the folder by its original path,
            // which differs from this one below a folder the server moved.
            _listedDeletedDirectories.insert(job->_dirItem->_originalFile, job->_dirItem);
            emit itemDiscovered(job->_dirItem);
        }
        job->deleteLater();
    }

    if (_fatalErrorRaised)
        return;

    if (!_queuedDeletedDirectories.isEmpty()) {
        auto nextJob = _queuedDeletedDirectories.begin();
        ProcessDirectoryJob *next = nextJob.value();
        _queuedDeletedDirectories.erase(nextJob);
        startJob(next);
    } else if (!_finishedEmitted) {
        _finishedEmitted = true;
        dropRecordsOfVanishedSources();
        listSourcesKeptOnServerAgain();
        reportKeptWithoutServerCopy();
        emit finished();
    }
}

void DiscoveryPhase::reportKeptWithoutServerCopy()
{
    QStringList names;
    for (const auto &item : qAsConst(_keptWithoutServerCopy)) {
        if (item->_instruction == QUARN_INSTRUCTION_NEW && item->_direction == SyncFileItem::Up)
            names.append(item->_file);
    }
    _keptWithoutServerCopy.clear();
    if (names.isEmpty())
        return;
    // One notice for the run: a folder moved away piece by piece may leave
    // many names behind, and a notice each would bury everything else.
    constexpr int namesShown = 10;
    QString message;
    if (names.size() == 1) {
        message = tr("\"%1\" was kept and is uploaded again because the server no longer had it.").arg(names.first());
    } else {
        QStringList shown = names.mid(0, namesShown);
        for (auto &name : shown)
            name = QLatin1Char('"') + name + QLatin1Char('"');
        QString list = shown.join(QStringLiteral(", "));
        if (names.size() > namesShown)
            list = tr("%1 and %2 more").arg(list).arg(names.size() - namesShown);
        message = tr("%1 items were kept and are uploaded again because the server no longer had them: %2.")
                      .arg(names.size())
                      .arg(list);
    }
    qCInfo(lcDiscovery) << message;
    emit addErrorToGui(SyncFileItem::SoftError, message, names.size() == 1 ? names.first() : QString(),
        ErrorCategory::GenericError);
}

void DiscoveryPhase::dropRecordsOfVanishedSources()
{
    for (auto it = _recordsOfVanishedSources.cbegin(); it != _recordsOfVanishedSources.cend(); ++it) {
        const QString &path = it.key();
        if (_renamedItemsRemote.contains(path) || adjustRenamedPath(path, SyncFileItem::Down) != path)
            continue;
        qCInfo(lcDiscovery) << "Dropping the record of a file that neither side holds" << path;
        if (!_statedb->deleteFileRecord(path, true))
            qCWarning(lcDiscovery) << "Failed to delete a file record from the local DB" << path;
    }
    _recordsOfVanishedSources.clear();
}

void DiscoveryPhase::listSourcesKeptOnServerAgain()
{
    // The folder's rename here stores it under its new name with the ETag
    // listed before: unless it is listed again, the next run trusts the
    // journal there and never sees the source.
    for (const QString &path : qAsConst(_sourcesKeptOnServer)) {
        const QString here = adjustRenamedPath(path, SyncFileItem::Up);
        if (here != path)
            _statedb->schedulePathForRemoteDiscovery(here);
        // A folder above it removed here, or replaced here by a file, would
        // take the source along on the server, and with it whatever the
        // server changed below it: the listing that was to tell went with
        // the source's removal. The folder comes back instead, as for a
        // change made deep inside on the server.
        for (int slash = path.indexOf(QLatin1Char('/')); slash > 0; slash = path.indexOf(QLatin1Char('/'), slash + 1)) {
            const QString ancestorPath = path.left(slash);
            for (const auto &ancestor : { _finishedDeletedDirectories.value(ancestorPath), _foldersReplacedByFile.value(ancestorPath) }) {
                if (ancestor && ancestor->_direction == SyncFileItem::Up
                    && (ancestor->_instruction == QUARN_INSTRUCTION_REMOVE
                        || (ancestor->_instruction == QUARN_INSTRUCTION_TYPE_CHANGE && !ancestor->isDirectory()))) {
                    qCInfo(lcDiscovery) << "Keeping" << ancestorPath << "on the server for" << path;
                    ProcessDirectoryJob::keepFolderWithChangedContents(*ancestor);
                }
            }
        }
    }
    _sourcesKeptOnServer.clear();
}

void DiscoveryPhase::raiseFatalError(const QString &errorString, ErrorCategory errorCategory)
{
    if (_fatalErrorRaised) {
        qCWarning(lcDiscovery) << "Further fatal error after the first:" << errorString;
        return;
    }
    _fatalErrorRaised = true;
    emit fatalError(errorString, errorCategory);
}

void DiscoveryPhase::scheduleMoreJobs()
{
    // After a fatal error the run is over: no further listing is started.
    if (_fatalErrorRaised)
        return;
    const int limit = qMax(1, _syncOptions._parallelNetworkJobs);
    if (_currentRootJob && _currentlyActiveJobs < limit) {
        _currentRootJob->processSubJobs(limit - _currentlyActiveJobs);
    }
}

void DiscoveryPhase::setSelectiveSyncBlackList(const QStringList &list)
{
    _selectiveSyncBlackList = list;
    std::sort(_selectiveSyncBlackList.begin(), _selectiveSyncBlackList.end());
}

void DiscoveryPhase::setSelectiveSyncWhiteList(const QStringList &list)
{
    _selectiveSyncWhiteList = list;
    std::sort(_selectiveSyncWhiteList.begin(), _selectiveSyncWhiteList.end());
}

bool DiscoveryPhase::isInSelectiveSyncBlackList(const QString &path) const
{
    if (_selectiveSyncBlackList.isEmpty())
        return false;
    return findPathInList(_selectiveSyncBlackList, path);
}

void DiscoveryPhase::checkSelectiveSyncNewFolder(
    const QString &path, RemotePermissions remotePerm, const std::function<void(bool)> &callback)
{
    const bool vfsOff = !_syncOptions._vfs || _syncOptions._vfs->mode() == Vfs::Off;
    if (_syncOptions._confirmExternalStorage && vfsOff && remotePerm.hasPermission(RemotePermissions::Mounted)) {
        // External storage: only an exact entry in the white list counts.
        if (_selectiveSyncWhiteList.contains(path + QLatin1Char('/'))) {
            return callback(false);
        }
        emit newBigFolder(path, true);
        return callback(true);
    }

    if (findPathInList(_selectiveSyncWhiteList, path)) {
        return callback(false);
    }

    const qint64 limit = _syncOptions._newBigFolderSizeLimit;
    if (limit < 0 || !vfsOff) {
        // With virtual files no folder is ever too big.
        return callback(false);
    }

    auto *propfindJob = new PropfindJob(_account, _remoteFolder + path, this);
    propfindJob->setProperties({ "resourcetype", vyProperty("size") });
    QPointer<DiscoveryPhase> self(this);
    connect(propfindJob, &PropfindJob::finishedWithError, this, [callback] { return callback(false); });
    connect(propfindJob, &PropfindJob::result, this, [this, path, limit, callback](const QVariantMap &values) {
        const qint64 result = values.value(QStringLiteral("size")).toLongLong();
        if (result >= limit) {
            emit newBigFolder(path, false);
            return callback(true);
        }
        // Remember the decision so the folder stays synced when it grows.
        const QString p = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
        auto it = std::lower_bound(_selectiveSyncWhiteList.begin(), _selectiveSyncWhiteList.end(), p);
        _selectiveSyncWhiteList.insert(it, p);
        return callback(false);
    });
    propfindJob->start();
}

bool DiscoveryPhase::isDeletionCancelled(const QString &originalPath) const
{
    const auto it = _deletedItem.constFind(originalPath);
    return it != _deletedItem.constEnd() && (*it)->_instruction == QUARN_INSTRUCTION_NONE;
}

QPair<bool, QByteArray> DiscoveryPhase::findAndCancelDeletedJob(const QString &originalPath)
{
    bool result = false;
    QByteArray oldEtag;
    auto it = _deletedItem.find(originalPath);
    if (it != _deletedItem.end()) {
        const SyncFileItemPtr &item = *it;
        const SyncInstructions instruction = item->_instruction;
        if (instruction == QUARN_INSTRUCTION_IGNORE && item->_type == ItemTypeVirtualFile) {
            // The placeholder's removal was already given up.
            oldEtag = item->_etag;
        } else {
            if (!(instruction == QUARN_INSTRUCTION_REMOVE
                    // re-creation of virtual files count as a delete
                    || (item->_type == ItemTypeVirtualFile && instruction == QUARN_INSTRUCTION_NEW)
                    || (item->_isRestoration && instruction == QUARN_INSTRUCTION_NEW))) {
                qCWarning(lcDiscovery) << "ENFORCE(FAILING)" << originalPath;
                qCWarning(lcDiscovery) << "instruction == QUARN_INSTRUCTION_REMOVE" << (instruction == QUARN_INSTRUCTION_REMOVE);
                qCWarning(lcDiscovery) << "((*it)->_type == ItemTypeVirtualFile && instruction == QUARN_INSTRUCTION_NEW)"
                                       << (item->_type == ItemTypeVirtualFile && instruction == QUARN_INSTRUCTION_NEW);
                qCWarning(lcDiscovery) << "((*it)->_isRestoration && instruction == QUARN_INSTRUCTION_NEW))"
                                       << (item->_isRestoration && instruction == QUARN_INSTRUCTION_NEW);
                qCWarning(lcDiscovery) << "instruction" << instruction;
                qCWarning(lcDiscovery) << "(*it)->_type" << item->_type;
                qCWarning(lcDiscovery) << "(*it)->_isRestoration " << item->_isRestoration;
                emit addErrorToGui(SyncFileItem::FatalError, tr("Error while canceling deletion of a file"), originalPath,
                    ErrorCategory::GenericError);
                raiseFatalError(tr("Error while canceling deletion of %1").arg(originalPath), ErrorCategory::GenericError);
            }
            item->_instruction = QUARN_INSTRUCTION_NONE;
            oldEtag = item->_etag;
        }
        _deletedItem.erase(it);
        result = true;
    }
    if (ProcessDirectoryJob *otherJob = _queuedDeletedDirectories.take(originalPath)) {
        oldEtag = otherJob->_dirItem->_etag;
        delete otherJob;
        result = true;
    }
    if (!result) {
        // Deleted folders are listed one after another: this one may be done
        // already, its removal and the removals of all it holds handed out.
        // The rename takes them along instead, so none of them may run.
        // A folder kept for the ignored files in it has nothing planned for
        // itself, and one re-created for changes the other side made in it
        // stays so; either may still have removals planned below it.
        // What was planned below it happens at the rename's target instead.
        const SyncFileItemPtr dirItem = _listedDeletedDirectories.value(originalPath);
        // What its listing handed out lies below the folder's path in this
        // run, not its original one.
        const QString listedPath = dirItem ? dirItem->_file : originalPath;
        if (dirItem) {
            const QString prefix = listedPath + QLatin1Char('/');
            for (auto it = _plannedChanges.lowerBound(prefix); it != _plannedChanges.end() && it.key().startsWith(prefix); ++it) {
                if ((*it)->_instruction == QUARN_INSTRUCTION_REMOVE || (*it)->_instruction == QUARN_INSTRUCTION_NEW
                    || (*it)->_instruction == QUARN_INSTRUCTION_TYPE_CHANGE)
                    (*it)->_instruction = QUARN_INSTRUCTION_NONE;
            }
            if (dirItem->_instruction == QUARN_INSTRUCTION_NEW && dirItem->isDirectory())
                dirItem->_instruction = QUARN_INSTRUCTION_NONE;
            // A server rename into it was taken for one into a folder
            // removed here: it is found again at the rename's target, or
            // else in the next run.
            for (auto it = _plannedRenamesDown.lowerBound(prefix); it != _plannedRenamesDown.end() && it.key().startsWith(prefix);) {
                (*it)->_instruction = QUARN_INSTRUCTION_NONE;
                _renamedItemsRemote.remove((*it)->_originalFile);
                _renamedItemsRemoteOnServer.remove((*it)->_originalFile);
                _anotherSyncNeeded = true;
                it = _plannedRenamesDown.erase(it);
            }
        }
        if (dirItem
            && (dirItem->_instruction == QUARN_INSTRUCTION_REMOVE || dirItem->_instruction == QUARN_INSTRUCTION_NONE)) {
            dirItem->_instruction = QUARN_INSTRUCTION_NONE;
            _finishedDeletedDirectories.remove(listedPath);
            _deletedDirectoriesKeptForIgnored.remove(listedPath);
            oldEtag = dirItem->_etag;
            result = true;
        }
    }
    return { result, oldEtag };
}

void DiscoveryPhase::enqueueDirectoryToDelete(const QString &path, ProcessDirectoryJob *job)
{
    // A job queued earlier for the same path is replaced.
    if (auto *previous = _queuedDeletedDirectories.value(path)) {
        if (previous != job)
            delete previous;
    }
    _queuedDeletedDirectories[path] = job;
    if (job->_dirItem && job->_dirItem->_isRestoration && job->_dirItem->_direction == SyncFileItem::Down
        && job->_dirItem->_instruction == QUARN_INSTRUCTION_NEW) {
        _directoryNamesToRestoreOnPropagation.push_back(path);
    }
}

QString DiscoveryPhase::adjustRenamedPath(const QString &original, SyncFileItem::Direction d) const
{
    return VYC::adjustRenamedPath(d == SyncFileItem::Down ? _renamedItemsRemote : _renamedItemsLocal, original);
}

QString DiscoveryPhase::serverPathNow(const QString &original) const
{
    return VYC::adjustRenamedPath(_renamedItemsRemoteOnServer, original);
}

bool findPathInList(const QStringList &list, const QString &path)
{
    if (list.size() == 1 && list.first() == QLatin1String("/")) {
        // Special case for the case "/" is there, it matches everything
        return true;
    }

    const QString pathSlash = path + QLatin1Char('/');

    // Since the list is sorted, we can do a binary search.
    // If the path is a prefix of another item or right after in the lexical order.
    auto it = std::lower_bound(list.begin(), list.end(), pathSlash);

    if (it != list.end() && *it == pathSlash) {
        return true;
    }

    if (it == list.begin()) {
        return false;
    }
    --it;
    ASSERT(it->endsWith(QLatin1Char('/'))); // Folder::setSelectiveSyncBlackList makes sure of that
    return pathSlash.startsWith(*it);
}

QString adjustRenamedPath(const QMap<QString, QString> &renamedItems, const QString &original)
{
    int slashPos = original.size();
    while ((slashPos = original.lastIndexOf(QLatin1Char('/'), slashPos - 1)) > 0) {
        auto it = renamedItems.constFind(original.left(slashPos));
        if (it != renamedItems.constEnd()) {
            return *it + original.mid(slashPos);
        }
    }
    return original;
}

} // namespace VYC
