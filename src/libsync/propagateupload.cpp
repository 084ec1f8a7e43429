/*
 * Carries one local file to the server: the steps shared by uploads, the device that feeds bytes
 * to a request, and the PUT and poll requests. Control runs from start(), with a detour for
 * encrypted folders, to startUploadFile(), the content checksum, the transmission checksum and
 * slotStartUpload(), which hands over to doStartUpload(); finalize() records a success. _item is
 * shared along the way and describes the local file, while _fileToUpload describes the bytes sent,
 * which are another file when encrypted. A plain file is opened once and used through _localFile
 * from then on. done() holds a result back while an encrypted folder is still locked.
 */
#include "propagateupload.h"
#include "syncengine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QVector>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <sys/stat.h>

#include "asserts.h"
#include "checksums.h"
#include "clientsideencryption.h"
#include "downloadsupport.h"
#include "filesystem.h"
#include "localtree.h"
#include "networkjobs.h"
#include "propagatedownload.h"
#include "propagateuploadencrypted.h"
#include "utility.h"

namespace VYC {

// QtInfoMsg is the lowest level enabled by default, so the qCDebug lines below stay silent until a
// logging rule turns their category on.
Q_LOGGING_CATEGORY(lcPutJob, "skarvelin.sync.networkjob.put", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPollJob, "skarvelin.sync.networkjob.poll", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateUpload, "skarvelin.sync.propagator.upload", QtInfoMsg)

namespace {

    // Looked for anywhere in the item's path by headers(), which also sends this same text as the
    // value of the tag header.
    const char recallMarker[] = ".sys.admin#recall#";

} // namespace

// ---------------------------------------------------------------------------
// UploadDevice

UploadDevice::UploadDevice(const QString &fileName, qint64 start, qint64 size, BandwidthManager *bwm)
    : _file(fileName)
    , _start(start)
    , _size(size)
    , _bandwidthManager(bwm)
{
    // The manager is optional. With none, the device still works and is held back just by its own
    // choke and limit flags.
    if (_bandwidthManager)
        _bandwidthManager->registerUploadDevice(this);
}

UploadDevice::UploadDevice(const LocalFileHandlePtr &handle, const QString &fileName, qint64 start, qint64 size,
    BandwidthManager *bwm)
    : UploadDevice(fileName, start, size, bwm)
{
    // Set after the delegated constructor has run. From here on _handle decides the way of
    // reading: with it, reads go through readAt() and _file serves for its name alone; without it,
    // open() opens _file.
    _handle = handle;
}

UploadDevice::~UploadDevice()
{
    // This can be the second call for one device, since readData() already unregisters it once the
    // range is used up. It is needed here for a request that ends early, as the manager would
    // otherwise keep a pointer to a deleted device.
    if (_bandwidthManager)
        _bandwidthManager->unregisterUploadDevice(this);
}

// Prepares the range for reading; on failure it leaves an error string, except for a write mode,
// which is refused outright. ReadWrite contains the WriteOnly bit and is refused too.
bool UploadDevice::open(QIODevice::OpenMode mode)
{
    if (mode & QIODevice::WriteOnly)
        return false;

    qint64 diskSize = 0;
    if (_handle) {
        // As for a file opened by name: one another program holds locked
        // is not read.
        if (FileSystem::isFileLocked(_file.fileName())) {
            setErrorString(QCoreApplication::translate("FileSystem", "The file %1 is locked by another program")
                               .arg(QDir::toNativeSeparators(_file.fileName())));
            return false;
        }
        diskSize = _handle->currentSize();
    } else {
        // The file opened by name is placed at _start here and then read sequentially. The handle
        // needs no such step, because readAt() gets an absolute offset with each read.
        diskSize = FileSystem::getSize(_file.fileName());
        QString openError;
        if (!FileSystem::openAndSeekFileSharedRead(&_file, &openError, _start)) {
            setErrorString(openError);
            return false;
        }
    }

    // A file that shrank since the range was planned gives a shorter body
    // rather than a read error.
    _size = qBound(qint64(0), _size, diskSize - _start);
    // Counts from the start of the range, not of the file. With _start 1000, _size 500 and a file
    // of 1200 bytes, the line above cuts _size to 200, and _bytesRead then runs from 0 to 200.
    _bytesRead = 0;

    return QIODevice::open(mode);
}

void UploadDevice::close()
{
    _file.close();
    QIODevice::close();
}

qint64 UploadDevice::writeData(const char *, qint64)
{
    qCCritical(lcPropagateUpload) << "write to read only device";
    return 0;
}

// Tells two empty outcomes apart: -1 means the range is finished or failed, 0 means nothing can be
// given right now. After a 0 the reader waits for readyRead, which giveBandwidthQuota(),
// setBandwidthLimited() and setChoked() post.
qint64 UploadDevice::readData(char *data, qint64 maxlen)
{
    if (_size - _bytesRead <= 0) {
        // A finished device must not take a share of the bandwidth from the ones still sending, so
        // it leaves the manager now rather than when it is destroyed.
        if (_bandwidthManager)
            _bandwidthManager->unregisterUploadDevice(this);
        return -1;
    }
    maxlen = qMin(maxlen, _size - _bytesRead);
    if (maxlen <= 0)
        return 0;
    if (isChoked())
        return 0;
    if (isBandwidthLimited()) {
        // The quota is charged with the amount asked for, before the read. With 100 bytes left in
        // the range, maxlen 4096 and a quota of 60, this call asks for 60 and leaves a quota of 0;
        // the next call returns 0 until a new quota is given.
        maxlen = qMin(maxlen, _bandwidthQuota);
        if (maxlen <= 0)
            return 0;
        _bandwidthQuota -= maxlen;
    }

    // The handle is read at an absolute offset, so several devices can share one open file without
    // disturbing each other's position. _file keeps its own position, which open() and seek() set.
    const qint64 ret = _handle ? _handle->readAt(data, maxlen, _start + _bytesRead) : _file.read(data, maxlen);
    if (ret < 0) {
        setErrorString(_handle ? QString::fromLocal8Bit(strerror(errno)) : _file.errorString());
        return -1;
    }
    if (ret == 0 && _handle) {
        // The request promised more bytes than the file now holds.
        setErrorString(tr("The local file got shorter during the upload"));
        return -1;
    }
    _bytesRead += ret;
    return ret;
}

// True when this device is held back itself or when the manager applies an upload limit at all,
// even if that limit has not yet reached this device's own flags.
bool UploadDevice::isThrottled() const
{
    if (_bandwidthLimited || _choked)
        return true;
    return _bandwidthManager
        && (_bandwidthManager->usingAbsoluteUploadLimit() || _bandwidthManager->usingRelativeUploadLimit());
}

void UploadDevice::slotJobUploadProgress(qint64 sent, qint64 t)
{
    // The final report of a finished request carries zeros.
    if (sent == 0 || t == 0)
        return;
    _progressSent = sent;
}

// Judged by the planned range and not by the end of the file: a chunk in the middle of a large
// file is at its end once its own _size bytes are read.
bool UploadDevice::atEnd() const
{
    return _bytesRead >= _size;
}

qint64 UploadDevice::size() const
{
    return _size;
}

// The base class adds what it has buffered already. Those bytes were counted in _bytesRead when
// readData() delivered them, so without the addition they would seem to be gone.
qint64 UploadDevice::bytesAvailable() const
{
    return _size - _bytesRead + QIODevice::bytesAvailable();
}

// Positions are relative to the range, so seek(0) on a chunk that starts at 5000 puts _file at
// offset 5000. This lets a body be sent again from its beginning. With a handle, moving _bytesRead
// is enough, since readData() derives the offset from it.
bool UploadDevice::seek(qint64 pos)
{
    if (!QIODevice::seek(pos))
        return false;
    if (pos < 0 || pos > _size)
        return false;
    _bytesRead = pos;
    if (!_handle)
        _file.seek(_start + pos);
    return true;
}

// The new quota replaces the old one, so an unused rest is not saved up: 40 bytes left over and a
// grant of 100 make 100, not 140. The wake-up is queued, so the reader runs from the event loop
// and not inside the caller's loop over its devices.
void UploadDevice::giveBandwidthQuota(qint64 bwq)
{
    if (!atEnd()) {
        _bandwidthQuota = bwq;
        QMetaObject::invokeMethod(this, "readyRead", Qt::QueuedConnection);
    }
}

// Wakes the reader in both directions: when the limit is lifted, a reader that got 0 for want of
// quota has no other signal telling it to try again.
void UploadDevice::setBandwidthLimited(bool b)
{
    _bandwidthLimited = b;
    QMetaObject::invokeMethod(this, "readyRead", Qt::QueuedConnection);
}

void UploadDevice::setChoked(bool b)
{
    // Choking needs no signal, as the next readData() call finds the flag and returns 0. Releasing
    // it does, because the reader is then waiting for readyRead.
    _choked = b;
    if (!_choked)
        QMetaObject::invokeMethod(this, "readyRead", Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------
// DiscoveredLocalFile

DiscoveredLocalFile DiscoveredLocalFile::open(const LocalTree &tree, const QString &path, const SyncFileItem &item)
{
    // A null handle in the result means the file must not be sent, and status and errorString say
    // why. Callers test the handle first.
    DiscoveredLocalFile result;
    struct stat st;
    QString openError;
    int err = 0;
    // The descriptor and the stat data come from one call, so the checks below are made on the
    // opened file itself and not on whatever the path names a moment later.
    const int fd = tree.openFileForReading(path, &st, &openError, &err);
    if (fd < 0) {
        qCWarning(lcPropagateUpload) << "Could not open" << path << "for the upload:" << openError;
        if (err == ENOTDIR) {
            // A folder on the way is no longer one of the tree.
            result.status = SyncFileItem::SoftError;
            result.errorString = openError;
        } else if (err == ENOENT || err == ELOOP) {
            // The path is gone or has become a symbolic link since discovery. That is a change
            // during the run, not a fault of the file, so it is a soft error and
            // slotComputeContentChecksum() asks for another run.
            result.status = SyncFileItem::SoftError;
            result.errorString = QCoreApplication::translate("PropagateUploadFileCommon", "Local file changed during sync.");
        } else {
            result.status = SyncFileItem::NormalError;
            result.errorString = openError;
        }
        return result;
    }
    result.handle = LocalFileHandlePtr::create(fd);
    result.size = qint64(st.st_size);
    // Whole seconds, the unit in which the item's time is compared. Size and time stay in the
    // result even if the file is rejected below, because the caller needs the new time to judge
    // whether the file is too young.
    result.modtime = qint64(st.st_mtim.tv_sec);
    // An inode of 0 in the item means there is none to compare, and size and time decide alone.
    // Otherwise a file swapped in by a rename is noticed even when its size and time equal those
    // of the old one.
    if ((item._inode != 0 && quint64(st.st_ino) != item._inode) || result.size != item._size || result.modtime != item._modtime) {
        qCInfo(lcPropagateUpload) << path << "is not the file discovery saw: inode" << st.st_ino << item._inode << "size"
                                  << result.size << item._size << "mtime" << result.modtime << item._modtime;
        result.handle.reset();
        result.status = SyncFileItem::SoftError;
        result.errorString = QCoreApplication::translate("PropagateUploadFileCommon", "Local file changed during sync.");
    }
    return result;
}

// Succeeds when the checksum in the item's header has exactly the wanted type, which saves reading
// the file once more. On false, *checksum is left as it was.
bool checksumReadByDiscovery(const SyncFileItem &item, const QByteArray &type, QByteArray *checksum)
{
    QByteArray foundType, found;
    parseChecksumHeader(item._checksumHeader, &foundType, &found);
    if (foundType != type)
        return false;
    *checksum = found;
    return true;
}

// ---------------------------------------------------------------------------
// PUTFileJob

PUTFileJob::PUTFileJob(AccountPtr account, const QString &path, std::unique_ptr<QIODevice> device,
    const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _chunk(chunk)
    , _device(device.get())
    , _ownedDevice(std::move(device))
    , _headers(headers)
{
    // Members are initialised in the order of their declaration, so _device has to be declared
    // before _ownedDevice: once the unique_ptr has been moved from, device.get() would give null.
    setRunBound(RunBound::Transfer);
}

// For a request to a complete URL. The path stays empty, and start() picks _url over the path when
// it is valid.
PUTFileJob::PUTFileJob(AccountPtr account, const QUrl &url, std::unique_ptr<QIODevice> device,
    const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _chunk(chunk)
    , _device(device.get())
    , _ownedDevice(std::move(device))
    , _headers(headers)
    , _url(url)
{
    setRunBound(RunBound::Transfer);
}

PUTFileJob::~PUTFileJob()
{
    // The reply reads from the device: it goes first.
    setReply(nullptr);
}

// Can run once per job, because the body is given away here. The reply exists only after
// sendRequest(), hence the connections to it follow that call.
void PUTFileJob::start()
{
    QNetworkRequest req;
    for (auto it = _headers.cbegin(); it != _headers.cend(); ++it)
        req.setRawHeader(it.key(), it.value());
    // Upload bodies are large; low priority lets smaller requests waiting in the same network
    // access manager go first.
    req.setPriority(QNetworkRequest::LowPriority);

    // From here on the request owns the body.
    QIODevice *body = _ownedDevice.release();
    if (_url.isValid()) {
        sendRequest("PUT", _url, req, body);
    } else {
        sendRequest("PUT", makeDavUrl(path()), req, body);
    }

    if (reply()->error() != QNetworkReply::NoError)
        qCWarning(lcPutJob) << " Network error: " << reply()->errorString();

    connect(reply(), &QNetworkReply::uploadProgress, this, &PUTFileJob::uploadProgress);
    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity);
    _requestTimer.start();
    AbstractNetworkJob::start();
}

bool PUTFileJob::finished()
{
    // _device no longer owns anything at this point, as start() gave the body to the request.
    // Closing it here releases the file when the transfer ends instead of when the reply is
    // deleted.
    if (_device)
        _device->close();

    qCInfo(lcPutJob) << "PUT of" << reply()->request().url().toString() << "FINISHED WITH STATUS"
                     << replyStatusString() << reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute)
                     << reply()->attribute(QNetworkRequest::HttpReasonPhraseAttribute);

    emit finishedSignal();
    return true;
}

// ---------------------------------------------------------------------------
// PollJob

PollJob::PollJob(AccountPtr account, const QString &path, const SyncFileItemPtr &item, SyncJournalDb *journal,
    const QString &localPath, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _journal(journal)
    , _localPath(localPath)
    , _item(item)
{
}

// Runs once per question and not once per job: finished() calls it again through a timer as long
// as the server has no final answer. Each round gets a new reply, so the progress connection has
// to be made anew.
void PollJob::start()
{
    setTimeout(120 * 1000);
    const QUrl accountUrl = account()->url();
    // The location is absolute on the server; the account's own path is
    // not part of it.
    const QUrl finalUrl = QUrl::fromUserInput(accountUrl.scheme() + QStringLiteral("://") + accountUrl.authority()
        + (path().startsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + path());
    sendRequest("GET", finalUrl);
    connect(reply(), &QNetworkReply::downloadProgress, this, &AbstractNetworkJob::resetTimeout, Qt::UniqueConnection);
    AbstractNetworkJob::start();
}

// Returning false keeps the job alive for the next round, which the timer starts; returning true
// ends it after finishedSignal. The outcome is not passed with the signal but written into _item,
// where slotPollFinished() reads it.
bool PollJob::finished()
{
    const QNetworkReply::NetworkError err = reply()->error();
    if (err != QNetworkReply::NoError) {
        _item->_httpErrorCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        _item->_requestId = requestId();
        _item->_status = itemStatusFromNetworkError(err, _item->_httpErrorCode);
        _item->_errorString = errorString();

        // A connection that broke before an HTTP answer has code 0 and is tried again after 8
        // seconds. A 404 is an answer, so polling ends there.
        if (_item->_status != SyncFileItem::FatalError && _item->_httpErrorCode < 400) {
            // Passing trouble: ask again a little later.
            QTimer::singleShot(8 * 1000, this, &PollJob::start);
            return false;
        }
        // The record is dropped when the server has refused the poll itself. After a 503 or a
        // fatal error it stays in the journal, since the upload may still be completed on the
        // server.
        if (_item->_status != SyncFileItem::FatalError && _item->_httpErrorCode != 503) {
            SyncJournalDb::PollInfo info;
            info._file = _item->_file;
            // An empty URL removes the record.
            _journal->setPollInfo(info);
            _journal->commit(QStringLiteral("remove poll info"));
        }
        emit finishedSignal();
        return true;
    }

    const QByteArray jsonData = reply()->readAll().trimmed();
    QJsonParseError jsonParseError;
    const QJsonObject json = QJsonDocument::fromJson(jsonData, &jsonParseError).object();
    qCInfo(lcPollJob) << ">" << jsonData << "<" << reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()
                      << json << jsonParseError.errorString();
    // An answer that cannot be read says nothing about the upload, so the item fails but the poll
    // record is left in the journal.
    if (jsonParseError.error != QJsonParseError::NoError) {
        _item->_errorString = tr("Invalid JSON reply from the poll URL");
        _item->_status = SyncFileItem::NormalError;
        emit finishedSignal();
        return true;
    }

    const auto status = json[QStringLiteral("status")].toString();
    // The server is still putting the file together. Nothing has been written to the item's result
    // in this round, and the question is asked again in 5 seconds.
    if (status == QLatin1String("init") || status == QLatin1String("started")) {
        QTimer::singleShot(5 * 1000, this, &PollJob::start);
        return false;
    }

    _item->_responseTimestamp = responseTimestamp();
    // A missing errorCode gives 0. The value comes from the JSON body, as the poll request itself
    // succeeded and its own HTTP status says nothing about the upload.
    _item->_httpErrorCode = json[QStringLiteral("errorCode")].toInt();

    if (status == QLatin1String("finished")) {
        _item->_status = SyncFileItem::Success;
        _item->_fileId = json[QStringLiteral("fileId")].toString().toUtf8();
        _item->_etag = parseEtag(json[QStringLiteral("ETag")].toString().toUtf8().constData());
        if (_item->_etag.isEmpty()) {
            // Recorded as synced without the server's etag, a file the
            // server may not hold would be deleted here by the next run.
            _item->_status = SyncFileItem::NormalError;
            _item->_errorString = tr("Missing ETag from server");
        }
    } else { // error
        // Reached by every status text other than the three above, including a missing one. The
        // network error passed is NoError because the poll went through; the code from the JSON
        // decides how severe the failure is.
        _item->_status = itemStatusFromNetworkError(QNetworkReply::NoError, _item->_httpErrorCode);
        _item->_errorString = json[QStringLiteral("errorMessage")].toString();
    }

    // Both outcomes above are final, so the record is removed for a failure as well. It goes
    // before the signal, since the receiver may finish the item while the signal is being emitted.
    SyncJournalDb::PollInfo info;
    info._file = _item->_file;
    // An empty URL removes the record.
    _journal->setPollInfo(info);
    _journal->commit(QStringLiteral("remove poll info"));

    emit finishedSignal();
    return true;
}

// ---------------------------------------------------------------------------
// PropagateUploadFileCommon

PropagateUploadFileCommon::PropagateUploadFileCommon(FernwoldPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{
}

// "a/b/c.txt" gives "a/b", and "c.txt" in the top folder gives ".". Storing, checking and reducing
// a folder's quota have to build the key here, or an entry would not be found again.
QString PropagateUploadFileCommon::quotaKey(const QString &relativePath)
{
    // The parent folder as a file information object names it.
    const int slash = relativePath.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QStringLiteral(".") : relativePath.left(slash);
}

// Settles where the file goes before anything is read or sent: a pending local rename first, then
// the parent's record, which decides between the encrypted and the plain way. On a requested abort
// it returns without a result.
void PropagateUploadFileCommon::start()
{
    auto p = propagator();
    if (p->_abortRequested)
        return;

    const auto path = _item->_file;
    const auto slashPosition = path.lastIndexOf(QLatin1Char('/'));
    const auto parentPath = slashPosition >= 0 ? path.left(slashPosition) : QString();

    if (!_item->_renameTarget.isEmpty() && !_item->_originalFile.isEmpty() && _item->_renameTarget != _item->_originalFile) {
        const auto existingFile = p->fullLocalPath(p->adjustRenamedPath(_item->_originalFile));
        const auto targetFile = p->fullLocalPath(_item->_renameTarget);
        // Both names are announced before the rename happens, so whoever listens knows of the
        // change before the file system shows it.
        emit p->touchedFile(existingFile);
        emit p->touchedFile(targetFile);
        QString renameError;
        if (!p->localTree().rename(existingFile, targetFile, &renameError)) {
            done(SyncFileItem::NormalError, renameError, ErrorCategory::GenericError);
            return;
        }
    }

    SyncJournalFileRecord parentRec;
    // False means the journal could not be read, which ends the item. A parent that merely has no
    // record gives true with an invalid record, and that case is handled below.
    if (!p->_journal->getFileRecord(parentPath, &parentRec)) {
        done(SyncFileItem::NormalError, {}, ErrorCategory::GenericError);
        return;
    }

    if (!parentRec.isValid() && _item->isEncrypted()) {
        // The encrypted folder it goes into has no record yet (both sides
        // had it before the first run): sending now would send it plain.
        p->_anotherSyncNeeded = true;
        done(SyncFileItem::SoftError, tr("The encrypted folder of %1 is not recorded yet; it is uploaded in the next run.")
                                          .arg(QDir::toNativeSeparators(_item->_file)),
            ErrorCategory::GenericError);
        return;
    }
    if (parentRec.isValid() && parentRec.isE2eEncrypted()) {
        const QString unavailable = ClientSideEncryption::unavailableReason(p->account());
        if (!unavailable.isEmpty()) {
            // Never sent plainly into a folder known as encrypted.
            done(SyncFileItem::NormalError,
                tr("%1 is not uploaded: its folder is end-to-end encrypted and %2")
                    .arg(QDir::toNativeSeparators(_item->_file), unavailable),
                ErrorCategory::GenericError);
            return;
        }
        // On the server an encrypted folder may carry another name than here. Without a mangled
        // name the local path serves for both sides.
        const QString remoteParentPath = parentRec._e2eMangledName.isEmpty() ? parentPath : parentRec.e2eMangledName();
        _uploadEncryptedHelper = new PropagateUploadEncrypted(p, remoteParentPath, _item, this);
        connect(_uploadEncryptedHelper, &PropagateUploadEncrypted::finalized, this,
            &PropagateUploadFileCommon::setupEncryptedFile);
        connect(_uploadEncryptedHelper, &PropagateUploadEncrypted::error, this, [this] {
            qCDebug(lcPropagateUpload) << "Error setting up encryption.";
            // The helper has released its lock already, as far as it could.
            // The failure is this file's own: it is blacklisted like any
            // other, and the rest of the run goes on.
            _uploadEncryptedHelper->removeTemporaryFile();
            _item->_errorMayBeBlacklisted = true;
            _finished = true;
            // Calls the base class directly. The done() of this class would deal with the folder
            // lock once more, which the helper has already done.
            PropagateItemJob::done(SyncFileItem::NormalError, tr("Failed to upload encrypted file."), ErrorCategory::GenericError);
        });
        _uploadEncryptedHelper->start();
        return;
    }

    _fileToUpload._file = _item->_file;
    _fileToUpload._size = _item->_size;
    _fileToUpload._path = p->fullLocalPath(_fileToUpload._file);
    startUploadFile();
}

// Second entry into the common path, called when the helper has the encrypted copy ready.
// _fileToUpload now names that copy and its server name, while _item keeps the local file. The
// flag must be set before startUploadFile(), because slotComputeContentChecksum() chooses by it
// whether to open the local file.
void PropagateUploadFileCommon::setupEncryptedFile(const QString &path, const QString &filename, quint64 size)
{
    qCDebug(lcPropagateUpload) << "Starting to upload encrypted file" << path << filename << size;
    _uploadingEncrypted = true;
    _fileToUpload._path = path;
    _fileToUpload._file = filename;
    _fileToUpload._size = qint64(size);
    startUploadFile();
}

void PropagateUploadFileCommon::slotFolderUnlocked(const QByteArray &folderId, int httpStatus)
{
    qCDebug(lcPropagateUpload) << "Encrypted folder" << folderId << "unlocked with status" << httpStatus;
    // A kept result is reported as it is, whatever the unlock status: the file's own outcome was
    // fixed before the unlock began. A failed unlock turns into a fatal error just when there is
    // no such result.
    const KeptResult kept = _keptResult;
    if (!kept.valid && httpStatus != 200) {
        _finished = true;
        PropagateItemJob::done(SyncFileItem::FatalError, tr("Failed to unlock encrypted folder."), ErrorCategory::GenericError);
        return;
    }
    _finished = true;
    // The base class is called because done() of this class returns early while _keptResult is
    // valid, and the item would never be reported.
    PropagateItemJob::done(kept.status, kept.errorString, kept.category);
}

void PropagateUploadFileCommon::startUploadFile()
{
    auto p = propagator();
    if (p->_abortRequested)
        return;

    if (p->hasCaseClashAccessibilityProblem(_fileToUpload._file)) {
        done(SyncFileItem::NormalError,
            tr("File %1 cannot be uploaded because another file with the same name, differing only in case, exists")
                .arg(QDir::toNativeSeparators(_item->_file)),
            ErrorCategory::GenericError);
        return;
    }

    // The server refused a larger file in this folder for lack of space.
    const auto quotaIt = p->_folderQuota.constFind(quotaKey(_fileToUpload._file));
    // The stored number is the largest size still worth trying. After a refused file of 1000 bytes
    // it is 999: another file of 1000 bytes fails here without a request, one of 999 is sent. A
    // folder without an entry has no known limit.
    if (quotaIt != p->_folderQuota.constEnd() && _fileToUpload._size > *quotaIt) {
        // Marks the failure as one the server would give, for the blacklist.
        _item->_httpErrorCode = 507;
        emit p->insufficientRemoteStorage();
        done(SyncFileItem::DetailError,
            tr("Upload of %1 exceeds the quota for the folder").arg(Utility::octetsToString(_fileToUpload._size)),
            ErrorCategory::GenericError);
        return;
    }

    // Counts this job as active while it deletes and computes checksums; slotStartUpload() takes
    // it off the list again.
    p->_activeJobList.append(this);

    if (!_deleteExistingFirst) {
        qCDebug(lcPropagateUpload) << "Running the compute checksum";
        slotComputeContentChecksum();
        return;
    }

    qCDebug(lcPropagateUpload) << "Deleting the current";
    auto job = new DeleteJob(p->account(), p->fullRemotePath(_fileToUpload._file), this);
    _runningJobs.append(job);
    // Once the server folder is gone, its rows must go too, or they would outlive it.
    connect(job, &DeleteJob::finishedSignal, this, [this, job] {
        // The removal is over even though the job object lives until the
        // event loop deletes it: the upload that follows may start at once
        // and must not wait for it as for a chunk still on its way.
        _runningJobs.removeAll(job);
        if (job->reply()->error() == QNetworkReply::NoError)
            propagator()->_journal->deleteFileRecord(_item->_file, true);
    });
    // Connected after the lambda on purpose: Qt calls slots in the order of their connection, so
    // the job has left _runningJobs before the next step starts. The upload goes on whether or not
    // the delete succeeded; just the removal of the journal rows depends on success.
    connect(job, &DeleteJob::finishedSignal, this, &PropagateUploadFileCommon::slotComputeContentChecksum);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
    job->start();
}

// Pins down the file that will be sent. For a plain file the handle opened here serves the
// checksum, the later checks and the body, so a file renamed over the path afterwards cannot mix
// two contents. An encrypted copy has no handle and is used by its path.
void PropagateUploadFileCommon::slotComputeContentChecksum()
{
    auto p = propagator();
    if (p->_abortRequested)
        return;

    const QString filePath = p->fullLocalPath(_item->_file);

    if (!_uploadingEncrypted) {
        auto opened = DiscoveredLocalFile::open(p->localTree(), filePath, *_item);
        // The age is tested before the soft error is reported. A file saved a moment ago ends with
        // NoStatus and waits, whereas another changed file sets _anotherSyncNeeded and fails
        // softly.
        if (!opened.handle && opened.status == SyncFileItem::SoftError && p->holdBackWhileTooYoung(*_item, opened.modtime)) {
            // Saved again since discovery, a moment ago: it waits for its age.
            slotOnErrorStartFolderUnlock(SyncFileItem::NoStatus, QString());
            return;
        }
        if (!opened.handle) {
            if (opened.status == SyncFileItem::SoftError)
                p->_anotherSyncNeeded = true;
            slotOnErrorStartFolderUnlock(opened.status, opened.errorString);
            return;
        }
        _localFile = opened.handle;
        _fileToUpload._size = opened.size;
    }

    // The time before the checksum runs; a change while it runs shows later.
    _item->_modtime = _localFile ? localFileModTime() : FileSystem::getModTime(filePath);
    // localFileModTime() gives 0 when the file cannot be examined, so that failure is caught here
    // too, not just a time at or before 1970.
    if (_item->_modtime <= 0) {
        slotOnErrorStartFolderUnlock(SyncFileItem::NormalError,
            tr("File %1 has invalid modification time. Do not upload to the server.")
                .arg(QDir::toNativeSeparators(_item->_file)));
        return;
    }

    const QByteArray checksumType = p->account()->capabilities().preferredUploadChecksumType();

    // Discovery may have computed the wanted checksum already; that one is
    // of the file here, never of the encrypted copy that is sent.
    QByteArray existingChecksum;
    if (!_uploadingEncrypted && checksumReadByDiscovery(*_item, checksumType, &existingChecksum)) {
        // Goes straight to the step that ComputeChecksum::done would trigger, so both ways meet in
        // the same slot.
        slotComputeTransmissionChecksum(checksumType, existingChecksum);
        return;
    }

    auto computeChecksum = new ComputeChecksum(this);
    computeChecksum->setChecksumType(checksumType);
    connect(computeChecksum, &ComputeChecksum::done, this, &PropagateUploadFileCommon::slotComputeTransmissionChecksum);
    connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
    startChecksum(computeChecksum);
}

// Takes the checksum of the bytes to be sent and finds the one that travels with them. If the
// server supports the content type, the same value does both jobs and the file is read once;
// otherwise a second calculation leads to slotStartUpload().
void PropagateUploadFileCommon::slotComputeTransmissionChecksum(
    const QByteArray &contentChecksumType, const QByteArray &contentChecksum)
{
    auto p = propagator();
    _item->_checksumHeader = makeChecksumHeader(contentChecksumType, contentChecksum);

    // A type the server knows serves as transmission checksum as well.
    const auto supportedTransmissionChecksums = p->account()->capabilities().supportedChecksumTypes();
    if (supportedTransmissionChecksums.contains(contentChecksumType)) {
        slotStartUpload(contentChecksumType, contentChecksum);
        return;
    }

    auto computeChecksum = new ComputeChecksum(this);
    // With upload checksums switched off an empty type is set, and the job still runs so that
    // slotStartUpload() is reached by the same signal.
    if (uploadChecksumEnabled()) {
        computeChecksum->setChecksumType(p->account()->capabilities().uploadChecksumType());
    } else {
        computeChecksum->setChecksumType(QByteArray());
    }
    connect(computeChecksum, &ComputeChecksum::done, this, &PropagateUploadFileCommon::slotStartUpload);
    connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
    startChecksum(computeChecksum);
}

// Last check before bytes go out: has the file changed while its checksum was computed?
// _item->_modtime still holds the time taken before the checksum, and it is compared with the time
// read now.
void PropagateUploadFileCommon::slotStartUpload(
    const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum)
{
    auto p = propagator();
    p->_activeJobList.removeOne(this);

    _transmissionChecksumHeader = makeChecksumHeader(transmissionChecksumType, transmissionChecksum);

    // Keeps some checksum for the record when no content checksum was made. An existing one is not
    // replaced, as it describes the content more directly.
    if (_item->_checksumHeader.isEmpty())
        _item->_checksumHeader = _transmissionChecksumHeader;

    const QString fullFilePath = _fileToUpload._path;
    const QString originalFilePath = p->fullLocalPath(_item->_file);

    // A plain file has its handle by now and stays readable even if its name is gone. Without a
    // handle it is the encrypted temporary copy that has to exist.
    if (!_localFile && !FileSystem::fileExists(fullFilePath)) {
        slotOnErrorStartFolderUnlock(SyncFileItem::SoftError, tr("File Removed (start upload) %1").arg(fullFilePath));
        return;
    }
    const qint64 prevModtime = _item->_modtime;
    if (prevModtime <= 0) {
        slotOnErrorStartFolderUnlock(SyncFileItem::NormalError,
            tr("File %1 has invalid modification time. Do not upload to the server.")
                .arg(QDir::toNativeSeparators(_item->_file)));
        return;
    }

    // For an encrypted upload the time is that of the original file, not of the temporary copy: a
    // change to the original makes the copy outdated.
    _item->_modtime = _localFile ? localFileModTime() : FileSystem::getModTime(originalFilePath);
    if (_item->_modtime <= 0) {
        slotOnErrorStartFolderUnlock(SyncFileItem::NormalError,
            tr("File %1 has invalid modification time. Do not upload to the server.")
                .arg(QDir::toNativeSeparators(_item->_file)));
        return;
    }
    // A file written to a moment ago is probably still being written. It
    // asks for a run when it is old enough, not for one at once: a file
    // saved every second would otherwise run the folder again and again.
    // Waiting is no failure: the file is neither a warning nor an error.
    if (p->holdBackWhileTooYoung(*_item, _item->_modtime)) {
        qCDebug(lcPropagateUpload) << "file modified too recently, waiting for its age:" << originalFilePath;
        slotOnErrorStartFolderUnlock(SyncFileItem::NoStatus, QString());
        return;
    }
    // Example: 1000 before the checksum and 1007 now means the checksum may cover a mixture of old
    // and new content, so nothing is sent. This comes after the age test, so a file still being
    // saved waits quietly instead of asking for a run at once.
    if (prevModtime != _item->_modtime) {
        p->_anotherSyncNeeded = true;
        qCDebug(lcPropagateUpload) << "prevModtime" << prevModtime << "Curr" << _item->_modtime;
        slotOnErrorStartFolderUnlock(SyncFileItem::SoftError, tr("Local file changed during syncing. It will be resumed."));
        return;
    }

    // The two sizes part here. _fileToUpload._size is the length of the body, _item->_size that of
    // the local file; they are equal for a plain file and may differ for an encrypted copy.
    if (_localFile) {
        _fileToUpload._size = _localFile->currentSize();
        _item->_size = _fileToUpload._size;
    } else {
        _fileToUpload._size = FileSystem::getSize(fullFilePath);
        _item->_size = FileSystem::getSize(originalFilePath);
    }

    doStartUpload();
}

// Reads from the same source as makeUploadDevice(), so the checksum and the body belong together.
// With a handle the size is passed along, which ties the calculation to the length noted earlier.
void PropagateUploadFileCommon::startChecksum(ComputeChecksum *computeChecksum)
{
    if (_localFile)
        computeChecksum->start(_localFile, _fileToUpload._size);
    else
        computeChecksum->start(_fileToUpload._path);
}

// Asks the open descriptor and not the path, so the time belongs to the file being sent even if
// the path now names another. Needs _localFile to be set. A failure gives 0, which the callers
// treat as an invalid time.
qint64 PropagateUploadFileCommon::localFileModTime() const
{
    struct stat st;
    if (::fstat(_localFile->fd(), &st) != 0)
        return 0;
    return qint64(st.st_mtim.tv_sec);
}

// Gives a device for the bytes from start up to start + size: start 1000 and size 500 cover
// offsets 1000 to 1499. Ownership goes to the caller, who can pass it on to a PUTFileJob.
std::unique_ptr<UploadDevice> PropagateUploadFileCommon::makeUploadDevice(qint64 start, qint64 size)
{
    auto *bwm = &propagator()->_bandwidthManager;
    if (_localFile)
        return std::make_unique<UploadDevice>(_localFile, _fileToUpload._path, start, size, bwm);
    return std::make_unique<UploadDevice>(_fileToUpload._path, start, size, bwm);
}

// Needs no unlock code of its own, because done() releases the folder lock, if there is one,
// before it reports.
void PropagateUploadFileCommon::slotOnErrorStartFolderUnlock(SyncFileItem::Status status, const QString &errorString)
{
    done(status, errorString, ErrorCategory::GenericError);
}

// Used when the server has accepted the bytes but finishes the file later and names a location to
// ask. The answer arrives in slotPollFinished().
void PropagateUploadFileCommon::startPollJob(const QString &path)
{
    auto p = propagator();
    auto *job = new PollJob(p->account(), path, _item, p->_journal, p->localPath(), this);
    connect(job, &PollJob::finishedSignal, this, &PropagateUploadFileCommon::slotPollFinished);
    SyncJournalDb::PollInfo info;
    info._file = _item->_file;
    info._url = path;
    info._modtime = _item->_modtime;
    if (info._modtime <= 0)
        qCWarning(lcPropagateUpload) << "invalid modified time" << _item->_file << _item->_modtime;
    info._fileSize = _item->_size;
    // Stored and committed before the first question is sent, so the location is not lost if the
    // program ends while the server is still working. PollJob removes the record once it has a
    // final answer.
    p->_journal->setPollInfo(info);
    p->_journal->commit(QStringLiteral("add poll info"));
    p->_activeJobList.append(this);
    job->start();
}

void PropagateUploadFileCommon::slotPollFinished()
{
    // sender() is valid just during a signal emission, so this slot cannot be called directly.
    auto *job = qobject_cast<PollJob *>(sender());
    ASSERT(job);

    propagator()->_activeJobList.removeOne(this);

    // PollJob works on the same _item, so its status, etag and file id are already filled in here.
    if (_item->_status != SyncFileItem::Success) {
        done(_item->_status, _item->_errorString, ErrorCategory::GenericError);
        return;
    }

    finalize();
}

// The first result wins. While the folder is locked it is stored, the unlock is started and the
// function returns; slotFolderUnlocked() reports it later. A further call in between finds
// _keptResult valid and changes nothing. Without an encrypted folder, or with one that is not
// locked, the result is reported at once.
void PropagateUploadFileCommon::done(SyncFileItem::Status status, const QString &errorString, ErrorCategory category)
{
    if (_uploadEncryptedHelper) {
        _uploadEncryptedHelper->removeTemporaryFile();
        // The folder stays locked until the transfer has ended, whatever
        // its end; the result is reported once the lock is released.
        if (_uploadEncryptedHelper->isFolderLocked() && !_keptResult.valid) {
            _keptResult = { true, status, errorString, category };
            if (!_uploadEncryptedHelper->isUnlockRunning()) {
                connect(_uploadEncryptedHelper, &PropagateUploadEncrypted::folderUnlocked, this,
                    &PropagateUploadFileCommon::slotFolderUnlocked);
                _uploadEncryptedHelper->unlockFolder();
            }
            return;
        }
        if (_keptResult.valid)
            return;
    }
    _finished = true;
    PropagateItemJob::done(status, errorString, category);
}

// Gives up a stored transfer that keeps failing. _item->_httpErrorCode has to be set before the
// call. The first three such errors raise the count to 3 and keep the transfer for another try;
// the fourth makes it 4, and an empty record replaces the stored one, so the next try starts
// afresh.
void PropagateUploadFileCommon::checkResettingErrors()
{
    auto p = propagator();
    if (_item->_httpErrorCode == 412
        || p->account()->capabilities().httpErrorCodesThatResetFailingChunkedUploads().contains(_item->_httpErrorCode)) {
        auto uploadInfo = p->_journal->getUploadInfo(_item->_file);
        uploadInfo._errorCount += 1;
        if (uploadInfo._errorCount > 3) {
            qCInfo(lcPropagateUpload) << "Reset transfer of" << _item->_file << "due to repeated error"
                                      << _item->_httpErrorCode;
            uploadInfo = SyncJournalDb::UploadInfo();
        } else {
            qCInfo(lcPropagateUpload) << "Error count for maybe-reset error" << _item->_httpErrorCode << "on file"
                                      << _item->_file << "is" << uploadInfo._errorCount;
        }
        p->_journal->setUploadInfo(_item->_file, uploadInfo);
        p->_journal->commit(QStringLiteral("Upload info"));
    }
}

// Turns a failed request into the item's result. The general mapping from the network error comes
// first, and the special HTTP codes then override it, so their order after that call matters. The
// caller must have stored the HTTP code in _item.
void PropagateUploadFileCommon::commonErrorHandling(AbstractNetworkJob *job)
{
    auto p = propagator();
    QByteArray replyContent;
    // Also fills replyContent, which the status mapping and the search for the exception name
    // below both need.
    QString errorString = job->errorStringParsingBody(&replyContent);
    qCDebug(lcPropagateUpload) << replyContent;

    if (_item->_httpErrorCode == 412) {
        // The etag we sent is stale: list the path again next run.
        p->listAgainInNextRun(_item->_file);
    }

    checkResettingErrors();

    SyncFileItem::Status status =
        itemStatusFromNetworkError(job->reply()->error(), _item->_httpErrorCode, &p->_anotherSyncNeeded, replyContent);

    if (_item->_httpErrorCode == 409) {
        // The folder it goes into is missing on the server although the
        // journal lists it. The next run lists the folders above again and
        // creates the folder first; holding the file back would delay that.
        p->listAgainInNextRun(_item->_file);
        status = SyncFileItem::SoftError;
    } else if (_item->_httpErrorCode == 507) {
        // Remember that nothing this large fits into the folder.
        const auto path = quotaKey(_item->_file);
        auto quotaIt = p->_folderQuota.find(path);
        if (quotaIt != p->_folderQuota.end()) {
            // The limit just shrinks here. If 1000 bytes were refused earlier the entry is 999; a
            // refused file of 400 bytes lowers it to 399, while a refused larger one would leave
            // it alone.
            quotaIt.value() = qMin(quotaIt.value(), _fileToUpload._size - 1);
        } else {
            p->_folderQuota[path] = _fileToUpload._size - 1;
        }

        status = SyncFileItem::DetailError;
        errorString = tr("Upload of %1 exceeds the quota for the folder").arg(Utility::octetsToString(_fileToUpload._size));
        emit p->insufficientRemoteStorage();
    } else if (_item->_httpErrorCode == 400) {
        const auto exception = job->errorStringParsingBodyException(replyContent);
        // The raw string holds one backslash before the name, so any class whose last part is
        // InvalidPath matches, whatever namespace precedes it.
        if (exception.endsWith(QStringLiteral(R"(\InvalidPath)"))) {
            errorString = tr("Unable to upload an item with invalid characters");
            status = SyncFileItem::FileNameInvalidOnServer;
        }
    }

    abortAndFail(status, errorString);
}

// For a reply without a network error that may still be no result, such as a redirect. True means
// the item has been failed and the caller must stop; false means a status from 200 to 299. A reply
// without a status counts as 0 and fails.
bool PropagateUploadFileCommon::failUnlessAnswered(AbstractNetworkJob *job)
{
    const int status = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 200 && status < 300)
        return false;
    QString text = job->unfollowedRedirectError();
    if (text.isEmpty())
        text = tr("The server answered with HTTP status %1 instead of a result").arg(status);
    abortAndFail(SyncFileItem::NormalError, text);
    return true;
}

void PropagateUploadFileCommon::slotJobDestroyed(QObject *job)
{
    // The job is being destroyed, so its address is compared and nothing is called on it. Without
    // this, abortRunningJobs() would later call reply() on a deleted object.
    _runningJobs.erase(std::remove(_runningJobs.begin(), _runningJobs.end(), job), _runningJobs.end());
}

// Stops the running requests that mayAbortJob allows. An asynchronous abort emits abortFinished()
// when the last counted reply has ended; a synchronous one emits nothing, as its caller continues
// directly. A second call returns at once.
void PropagateUploadFileCommon::abortRunningJobs(
    AbortType abortType, const std::function<bool(AbstractNetworkJob *)> &mayAbortJob)
{
    if (_aborting)
        return;
    _aborting = true;

    // Every running reply is counted before the first is aborted: an abort
    // can end its reply at once, and a count that passed through zero while
    // other replies were still to come would report the end more than once.
    QVector<QPointer<QNetworkReply>> toAbort;
    // With three running requests and one spared, the count starts at 3 and two aborts bring it to
    // 1, so abortFinished() is not emitted from here while the spared request is still under way.
    int running = 0;
    for (AbstractNetworkJob *job : _runningJobs) {
        auto reply = job->reply();
        if (!reply || !reply->isRunning())
            continue;
        ++running;
        // A spared request keeps the count up: the propagator's time-out
        // or the request's own end finishes the abort.
        if (mayAbortJob(job))
            toAbort.append(reply);
    }

    if (running == 0) {
        if (abortType == AbortType::Asynchronous)
            emit abortFinished();
        return;
    }

    // Shared because the lambda is copied into several connections and runs after this function
    // has returned; a local counter would be gone by then.
    QSharedPointer<int> runningCount(new int(running));
    auto oneAbortFinished = [this, runningCount]() {
        if (--(*runningCount) == 0)
            emit abortFinished();
    };
    for (const auto &reply : toAbort) {
        if (!reply) {
            // Gone with an earlier abort: it has ended all the same.
            if (abortType == AbortType::Asynchronous)
                oneAbortFinished();
            continue;
        }
        // Connected before abort(), which can emit finished() before it returns; a later
        // connection would miss it and the count would never reach zero.
        if (abortType == AbortType::Asynchronous)
            connect(reply, &QNetworkReply::finished, this, oneAbortFinished);
        reply->abort();
    }
}

void PropagateUploadFileCommon::abortAndFail(SyncFileItem::Status status, const QString &message)
{
    if (_aborting) {
        // An abort is running already; it reports the result.
        return;
    }
    // The other requests are stopped before the result is reported, so no chunk goes on sending
    // for an item that is already finished.
    abort(AbortType::Synchronous);
    done(status, message, ErrorCategory::GenericError);
}

// Builds the headers that describe the file and the conditions for storing it. They depend on
// _item, the lock token and the journal at the time of the call, so they should be fetched when
// the request is made.
QMap<QByteArray, QByteArray> PropagateUploadFileCommon::headers()
{
    QMap<QByteArray, QByteArray> headers;
    headers["Content-Type"] = "application/octet-stream";
    if (_item->_modtime <= 0)
        qCWarning(lcPropagateUpload) << "invalid modified time" << _item->_file << _item->_modtime;
    headers["X-VY-Mtime"] = QByteArray::number(qint64(_item->_modtime));
    // The token shows the server that the change to the locked folder comes from the holder of the
    // lock.
    if (_uploadEncryptedHelper && !_uploadEncryptedHelper->folderLockToken().isEmpty())
        headers["e2e-token"] = _uploadEncryptedHelper->folderLockToken();
    if (qEnvironmentVariableIntValue("FERNWOLD_LAZYOPS"))
        headers["VY-LazyOps"] = "true";

    if (_item->_file.contains(QLatin1String(recallMarker))) {
        // Recall copies go to the server's admin area, not the user's files.
        headers["VY-Tag"] = recallMarker;
    }

    // Overwrite only the version this run knows about; a new file has none.
    if (!_item->_etag.isEmpty() && _item->_etag != "empty_etag" && _item->_instruction != QUARN_INSTRUCTION_NEW
        && _item->_instruction != QUARN_INSTRUCTION_TYPE_CHANGE && !_deleteExistingFirst) {
        // HTTP wants an entity tag in double quotes, and the item stores it without them. If the
        // server has another version by now it answers 412, for which commonErrorHandling() has
        // the path listed again.
        headers["If-Match"] = '"' + _item->_etag + '"';
    }

    // A conflict copy tells the server which version it was made from.
    const auto conflictRecord = propagator()->_journal->conflictRecord(_item->_file.toUtf8());
    if (conflictRecord.isValid()) {
        headers["VY-Conflict"] = "1";
        if (!conflictRecord.initialBasePath.isEmpty())
            headers["VY-ConflictInitialBasePath"] = conflictRecord.initialBasePath;
        if (!conflictRecord.baseFileId.isEmpty())
            headers["VY-ConflictBaseFileId"] = conflictRecord.baseFileId;
        // -1 stands for an unknown time and is left out, while 0 is sent as a real value.
        if (conflictRecord.baseModtime != -1)
            headers["VY-ConflictBaseMtime"] = QByteArray::number(conflictRecord.baseModtime);
        if (!conflictRecord.baseEtag.isEmpty())
            headers["VY-ConflictBaseEtag"] = conflictRecord.baseEtag;
    }

    return headers;
}

// Called once the server has the whole file. The journal record is written before the resume data
// is cleared, so an interruption in between leaves a transfer record behind rather than a file
// without its record.
void PropagateUploadFileCommon::finalize()
{
    auto p = propagator();
    const auto quotaIt = p->_folderQuota.find(quotaKey(_item->_file));
    if (quotaIt != p->_folderQuota.end())
        quotaIt.value() -= _fileToUpload._size;

    if (_uploadingEncrypted) {
        // The record describes the file here: its content compare reads the
        // plaintext, which the checksum of the encrypted copy never matches.
        // Until now the item named the copy sent, as the transfer's own row
        // must: pieces of copies with different IVs never make one file.
        _item->_checksumHeader = _uploadEncryptedHelper->plainChecksumHeader();
    }
    const auto result = p->updateMetadata(*_item);
    if (!result) {
        done(SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(result.error()), ErrorCategory::GenericError);
        return;
    } else if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        // The record could not be completed because the file is in use here. That passes, so it is
        // a soft error, while a failed update of the metadata is fatal.
        done(SyncFileItem::SoftError, tr("The file %1 is currently in use").arg(_item->_file),
            ErrorCategory::GenericError);
        return;
    }

    // A file that was just created locally is on disk; it must not inherit
    // an online-only state from its folder.
    if (_item->_instruction == QUARN_INSTRUCTION_NEW || _item->_instruction == QUARN_INSTRUCTION_TYPE_CHANGE) {
        auto &vfs = p->syncOptions()._vfs;
        const auto pin = vfs->pinState(_item->_file);
        if (pin && *pin == PinState::OnlineOnly && !vfs->setPinState(_item->_file, PinState::Unspecified))
            qCWarning(lcPropagateUpload) << "Could not set pin state of" << _item->_file << "to unspecified";
    }

    // An empty record replaces the resume data, since the transfer is complete and nothing is left
    // to continue.
    p->_journal->setUploadInfo(_item->_file, SyncJournalDb::UploadInfo());
    p->_journal->commit(QStringLiteral("upload file start"));

    // For an encrypted folder even a success waits in done() until the lock is released.
    done(SyncFileItem::Success, {}, ErrorCategory::NoError);
}

// Allows three minutes per 10^9 bytes: 5 * 10^9 bytes give 900000 ms, or 15 minutes, and from
// 10^10 bytes on the cap of 30 minutes applies. Adding 0.5 before floor() rounds to the nearest
// millisecond.
void PropagateUploadFileCommon::scaleTimeoutToFileSize(AbstractNetworkJob *job, qint64 fileSize)
{
    constexpr double threeMinutes = 3.0 * 60 * 1000;
    const auto timeoutByUploadSize = static_cast<qint64>(std::floor(threeMinutes * fileSize / 1e9 + 0.5));
    const qint64 capped = qMin(timeoutByUploadSize, qint64(30 * 60 * 1000));
    // The time-out is raised but not lowered: 10^7 bytes would give just 1800 ms, and a longer
    // time already set on the job stays in force.
    job->setTimeout(qMax(job->timeoutMsec(), capped));
}

} // namespace VYC
