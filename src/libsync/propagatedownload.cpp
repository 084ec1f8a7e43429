#include "propagatedownload.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include <QDir>
#include <QFileDevice>
#include <QFutureWatcher>
#include <QtConcurrent>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkRequest>
#include <QRegularExpression>

#include "accessmanager.h"
#include "asserts.h"
#include "clientsideencryption.h"
#include "directgetreply.h"
#include "downloadsupport.h"
#include "filesystem.h"
#include "networkjobs.h"
#include "propagatedownloadencrypted.h"
#include "serverlimits.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcGetJob, "skarvelin.sync.networkjob.get", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateDownload, "skarvelin.sync.propagator.download", QtInfoMsg)

namespace {

    constexpr qint64 replyReadBufferSize = 16 * 1024;
    constexpr qint64 readBlockSize = 8 * 1024;
    // Files up to this size are also kept in memory while they download.
    constexpr qint64 keptFileLimit = 64 * 1024;

    const char recallFileName[] = ".sys.admin#recall#";

} // namespace

QByteArray getEtagFromReply(QNetworkReply *reply)
{
    const QByteArray vyEtag = parseEtag(reply->rawHeader("VY-ETag").constData());
    const QByteArray etag = parseEtag(reply->rawHeader("ETag").constData());
    QByteArray ret = vyEtag;
    if (ret.isEmpty())
        ret = etag;
    if (!vyEtag.isEmpty() && vyEtag != etag) {
        qCDebug(lcPropagator) << "Quite peculiar, we have an etag != VY-Etag [no problem!]" << etag << vyEtag;
    }
    return ret;
}

// ---------------------------------------------------------------------------
// GETFileJob

GETFileJob::GETFileJob(AccountPtr account, const QString &path, QIODevice *device,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, qint64 resumeStart,
    QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _device(device)
    , _headers(headers)
    , _expectedEtagForResume(expectedEtagForResume)
    , _resumeStart(resumeStart)
{
    // What arrives is stored as the file: only the origin asked may send it.
    setSameOriginRedirectsOnly(true);
    setRunBound(RunBound::Transfer);
}

GETFileJob::GETFileJob(AccountPtr account, const QUrl &url, QIODevice *device,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, qint64 resumeStart,
    QObject *parent)
    : AbstractNetworkJob(account, QString::fromUtf8(url.toEncoded()), parent)
    , _device(device)
    , _headers(headers)
    , _expectedEtagForResume(expectedEtagForResume)
    , _resumeStart(resumeStart)
    , _directDownloadUrl(url)
{
    // The server names this URL and so its origin; a redirect from there
    // to yet another one is nothing the server vouched for.
    setSameOriginRedirectsOnly(true);
    setRunBound(RunBound::Transfer);
}

GETFileJob::~GETFileJob()
{
    if (_bandwidthManager)
        _bandwidthManager->unregisterDownloadJob(this);
}

void GETFileJob::start()
{
    if (_resumeStart > 0) {
        _headers["Range"] = "bytes=" + QByteArray::number(_resumeStart) + '-';
        _headers["Accept-Ranges"] = "bytes";
        qCDebug(lcGetJob) << "Retry with range " << _headers["Range"];
    }

    QNetworkRequest req;
    for (auto it = _headers.cbegin(); it != _headers.cend(); ++it)
        req.setRawHeader(it.key(), it.value());
    req.setPriority(QNetworkRequest::LowPriority);
    // The body goes to the file as it arrives, under the checks below.
    req.setAttribute(AccessManager::CompressedReplyAllowedAttribute, true);
    // Lets the body come on a connection of our own, where a server that
    // closes the connection early is noticed at once and the answer's
    // headers are read in blocks rather than byte by byte.
    req.setAttribute(DirectGetReply::ExpectedBodySizeAttribute,
        _expectedFileSize < 0 ? qint64(-1) : qMax<qint64>(0, _expectedFileSize - _resumeStart));

    if (_directDownloadUrl.isEmpty()) {
        sendRequest("GET", makeDavUrl(path()), req);
    } else {
        sendRequest("GET", _directDownloadUrl, req);
    }

    qCDebug(lcGetJob) << _bandwidthManager << _bandwidthChoked << _bandwidthLimited;
    if (_bandwidthManager)
        _bandwidthManager->registerDownloadJob(this);

    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity);

    AbstractNetworkJob::start();
}

void GETFileJob::newReplyHook(QNetworkReply *reply)
{
    // The body goes to the file as it arrives, with checks of its own; only
    // an error body is held in memory (below).
    setMaxReplyBytes(0);
    // An unread body backs up into the network, not into memory.
    reply->setReadBufferSize(replyReadBufferSize);

    connect(reply, &QNetworkReply::metaDataChanged, this, &GETFileJob::slotMetaDataChanged);
    connect(reply, &QIODevice::readyRead, this, &GETFileJob::slotReadyRead);
    connect(reply, &QNetworkReply::finished, this, &GETFileJob::slotReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &GETFileJob::downloadProgress);
}

void GETFileJob::failWith(const QString &text)
{
    _errorString = text;
    _errorStatus = SyncFileItem::NormalError;
    reply()->abort();
}

void GETFileJob::refuseBody(const QString &text)
{
    // Nothing more of this body is read: the job ends with the abort.
    _saveBodyToFile = false;
    _discardPartialFile = true;
    _errorString = text;
    _errorStatus = SyncFileItem::SoftError;
    reply()->abort();
}

void GETFileJob::slotMetaDataChanged()
{
    reply()->setReadBufferSize(replyReadBufferSize);

    const int httpStatus = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

    // A redirect or a credential renewal sends a new request; nothing of
    // this reply is kept.
    if (httpStatus == 301 || httpStatus == 302 || httpStatus == 303 || httpStatus == 307 || httpStatus == 308
        || httpStatus == 401) {
        disconnect(reply(), &QNetworkReply::finished, this, &GETFileJob::slotReadyRead);
        disconnect(reply(), &QNetworkReply::readyRead, this, &GETFileJob::slotReadyRead);
        return;
    }

    // Error bodies are read whole, later, and never written to the file.
    if (httpStatus / 100 != 2) {
        setMaxReplyBytes(ServerLimits::maxJsonReplyBytes);
        return;
    }
    if (reply()->error() != QNetworkReply::NoError)
        return;

    _etag = getEtagFromReply(reply());

    if (!_directDownloadUrl.isEmpty() && !_etag.isEmpty()) {
        qCInfo(lcGetJob) << "Direct download used, ignoring server ETag" << _etag;
        _etag = QByteArray();
    } else if (!_directDownloadUrl.isEmpty()) {
        // A direct download carries no server etag; nothing to check.
    } else if (_etag.isEmpty()) {
        qCWarning(lcGetJob) << "No E-Tag reply by server, considering it invalid";
        failWith(tr("No E-Tag received from server, check Proxy/Gateway"));
        return;
    } else if (!_expectedEtagForResume.isEmpty() && _expectedEtagForResume != _etag) {
        qCWarning(lcGetJob) << "We received a different E-Tag for resuming!" << _expectedEtagForResume << "vs" << _etag;
        failWith(tr("We received a different E-Tag for resuming. Retrying next time."));
        return;
    }

    bool ok = false;
    _contentLength = reply()->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
    if (!ok)
        _contentLength = -1;
    if (ok && _expectedContentLength != -1 && _contentLength != _expectedContentLength) {
        qCWarning(lcGetJob) << "We received a different content length than expected!" << _expectedContentLength
                            << "vs" << _contentLength;
        failWith(tr("We received an unexpected download Content-Length."));
        return;
    }

    qint64 start = 0;
    const QByteArray ranges = reply()->rawHeader("Content-Range");
    if (!ranges.isEmpty()) {
        static const QRegularExpression rx(QStringLiteral("bytes (\\d+)-"));
        const auto match = rx.match(QString::fromLatin1(ranges));
        if (match.hasMatch())
            start = match.captured(1).toLongLong();
    }
    if (start != _resumeStart) {
        qCWarning(lcGetJob) << "Wrong content-range: " << ranges << " while expecting start was" << _resumeStart;
        if (ranges.isEmpty()) {
            // The server ignored the range and sends the whole file: start
            // the file over.
            // An open file is emptied in place: opened anew by its name,
            // it could be another file by now.
            bool restarted = false;
            if (auto *file = qobject_cast<QFileDevice *>(_device)) {
                restarted = file->resize(0) && file->seek(0);
            } else {
                _device->close();
                restarted = _device->open(QIODevice::WriteOnly);
            }
            if (!restarted) {
                failWith(_device->errorString());
                return;
            }
            _resumeStart = 0;
        } else {
            failWith(tr("Server returned wrong content-range"));
            return;
        }
    }

    // The listing said how large the file is: a body announced with another
    // length is not that file, and one far longer could fill the disk. A
    // compressed body announces its compressed length.
    const QByteArray encoding = reply()->rawHeader("Content-Encoding").trimmed().toLower();
    const bool compressed = !encoding.isEmpty() && encoding != "identity";
    if (_contentLength >= 0 && _expectedFileSize >= 0 && !compressed && _contentLength != _expectedFileSize - _resumeStart) {
        qCWarning(lcGetJob) << "The reply announces" << _contentLength << "bytes from" << _resumeStart << "of a file of"
                            << _expectedFileSize << "bytes";
        refuseBody(tr("The server announced %1 bytes for a file of %2 bytes").arg(_contentLength).arg(_expectedFileSize - _resumeStart));
        return;
    }

    const auto lastModified = reply()->header(QNetworkRequest::LastModifiedHeader);
    if (!lastModified.isNull())
        _lastModified = Utility::qDateTimeToTime_t(lastModified.toDateTime());

    _bodyReceived = 0;
    _saveBodyToFile = true;
    _keptBody.clear();
    _keepBody = _resumeStart == 0 && _expectedFileSize >= 0 && _expectedFileSize <= keptFileLimit;
    if (_keepBody)
        _keptBody.reserve(int(_expectedFileSize));
}

void GETFileJob::setBandwidthManager(BandwidthManager *bwm)
{
    _bandwidthManager = bwm;
}

// A changed limit may let held data be read; an unchanged one needs no
// extra pass (every new job is told its limits, mostly unchanged ones).
void GETFileJob::setChoked(bool c)
{
    if (_bandwidthChoked == c)
        return;
    _bandwidthChoked = c;
    QMetaObject::invokeMethod(this, "slotReadyRead", Qt::QueuedConnection);
}

void GETFileJob::setBandwidthLimited(bool b)
{
    if (_bandwidthLimited == b)
        return;
    _bandwidthLimited = b;
    QMetaObject::invokeMethod(this, "slotReadyRead", Qt::QueuedConnection);
}

void GETFileJob::giveBandwidthQuota(qint64 q)
{
    _bandwidthQuota = q;
    qCDebug(lcGetJob) << "Got" << q << "bytes";
    QMetaObject::invokeMethod(this, "slotReadyRead", Qt::QueuedConnection);
}

QString GETFileJob::localWriteErrorString(const QIODevice &device, int writeErrno)
{
    // A write the disk takes only in part ends short without an error of
    // the device's own: the cause is in errno.
    if (writeErrno == ENOSPC || writeErrno == EDQUOT)
        return tr("The local disk is full: free some space to download this file");
    const auto *file = qobject_cast<const QFileDevice *>(&device);
    if (writeErrno != 0 && file && file->error() == QFileDevice::NoError)
        return QString::fromLocal8Bit(std::strerror(writeErrno));
    return device.errorString();
}

qint64 GETFileJob::currentDownloadPosition()
{
    if (_device && _device->pos() > 0 && _device->pos() > qint64(_resumeStart))
        return _device->pos();
    return _resumeStart;
}

qint64 GETFileJob::writeToDevice(const QByteArray &data)
{
    const qint64 written = _device->write(data);
    if (_keepBody) {
        if (written != data.size() || _keptBody.size() + written > keptFileLimit) {
            _keepBody = false;
            _keptBody = QByteArray();
        } else {
            _keptBody.append(data);
        }
    }
    return written;
}

void GETFileJob::slotReadyRead()
{
    if (!reply())
        return;
    const qint64 bufferSize = qMin(readBlockSize, reply()->bytesAvailable());
    QByteArray buffer(static_cast<int>(bufferSize), Qt::Uninitialized);

    while (reply()->bytesAvailable() > 0 && _saveBodyToFile) {
        if (_bandwidthChoked) {
            qCWarning(lcGetJob) << "Download choked";
            break;
        }
        qint64 toRead = bufferSize;
        if (_bandwidthLimited) {
            toRead = qMin(bufferSize, _bandwidthQuota);
            if (toRead == 0) {
                qCDebug(lcGetJob) << "Out of quota";
                break;
            }
            _bandwidthQuota -= toRead;
        }

        const qint64 r = reply()->read(buffer.data(), toRead);
        if (r < 0) {
            _errorString = networkReplyErrorString(*reply());
            _errorStatus = SyncFileItem::NormalError;
            qCWarning(lcGetJob) << "Error while reading from device: " << _errorString;
            reply()->abort();
            return;
        }

        // Also without a length (or in chunks) the body may not outgrow the
        // file it stands for.
        if (_expectedFileSize >= 0 && _resumeStart + _bodyReceived + r > _expectedFileSize) {
            qCWarning(lcGetJob) << "The server sends more than the" << _expectedFileSize << "bytes of the file";
            refuseBody(tr("The server sent more than the %1 bytes of the file").arg(_expectedFileSize));
            return;
        }
        _bodyReceived += r;

        errno = 0;
        const qint64 written = writeToDevice(QByteArray::fromRawData(buffer.constData(), static_cast<int>(r)));
        const int writeErrno = errno;
        if (written != r) {
            _errorString = localWriteErrorString(*_device, writeErrno);
            _errorStatus = SyncFileItem::NormalError;
            // A file system that is full must not keep a partial file that
            // takes the room from every later run.
            _discardPartialFile = true;
            _saveBodyToFile = false;
            qCWarning(lcGetJob) << "Error while writing to file" << written << r << _errorString;
            reply()->abort();
            return;
        }
    }

    if (reply()->isFinished() && (reply()->bytesAvailable() == 0 || !_saveBodyToFile)) {
        qCDebug(lcGetJob) << "Actually finished!";
        if (_bandwidthManager)
            _bandwidthManager->unregisterDownloadJob(this);
        if (!_hasEmittedFinishedSignal) {
            qCInfo(lcGetJob) << "GET of" << reply()->request().url().toDisplayString(QUrl::RemoveQuery)
                             << "FINISHED WITH STATUS" << replyStatusString() << reply()->rawHeader("Content-Range")
                             << reply()->rawHeader("Content-Length");
            emit finishedSignal();
        }
        _hasEmittedFinishedSignal = true;
        deleteLater();
    }
}

void GETFileJob::cancel()
{
    if (reply() && reply()->isRunning())
        reply()->abort();
    if (_device && _device->isOpen())
        _device->close();
}

void GETFileJob::onTimedOut()
{
    qCWarning(lcGetJob) << "Timeout" << (reply() ? reply()->request().url() : QUrl(path()));
    if (!reply())
        return;
    // A transfer ended for its low speed says so.
    _errorString = tooSlow() ? AbstractNetworkJob::errorString() : tr("Connection Timeout");
    _errorStatus = SyncFileItem::FatalError;
    reply()->abort();
}

QString GETFileJob::errorString() const
{
    if (!_errorString.isEmpty())
        return _errorString;
    return AbstractNetworkJob::errorString();
}

bool GETFileJob::finished()
{
    if (_saveBodyToFile && reply()->bytesAvailable()) {
        // The rest is read once quota and choke allow; slotReadyRead ends the job.
        return false;
    }
    if (_bandwidthManager)
        _bandwidthManager->unregisterDownloadJob(this);
    if (!_hasEmittedFinishedSignal)
        emit finishedSignal();
    _hasEmittedFinishedSignal = true;
    return true;
}

// ---------------------------------------------------------------------------
// PropagateDownloadFile

void PropagateDownloadFile::start()
{
    auto p = propagator();
    if (p->_abortRequested)
        return;

    qCDebug(lcPropagateDownload) << _item->_file << p->_activeJobList.count();

    const int slash = _item->_file.lastIndexOf(QLatin1Char('/'));
    const QString parentPath = slash < 0 ? QString() : _item->_file.left(slash);

    SyncJournalFileRecord parentRec;
    if (!p->_journal->getFileRecord(parentPath, &parentRec)) {
        qCWarning(lcPropagateDownload) << "could not get file from local DB" << parentPath;
        done(SyncFileItem::NormalError, tr("could not get file %1 from local DB").arg(parentPath),
            ErrorCategory::GenericError);
        return;
    }

    if (parentRec.isValid() && parentRec.isE2eEncrypted()) {
        const QString unavailable = ClientSideEncryption::unavailableReason(p->account());
        if (!unavailable.isEmpty()) {
            // Its bytes on the server are ciphertext under a random name.
            done(SyncFileItem::NormalError,
                tr("%1 is not downloaded: its folder is end-to-end encrypted and %2")
                    .arg(QDir::toNativeSeparators(_item->_file), unavailable),
                ErrorCategory::GenericError);
            return;
        }
        _downloadEncryptedHelper = new PropagateDownloadEncrypted(p, parentPath, _item, this);
        connect(_downloadEncryptedHelper, &PropagateDownloadEncrypted::fileMetadataFound, this, [this] {
            _isEncrypted = true;
            startAfterIsEncryptedIsChecked();
        });
        connect(_downloadEncryptedHelper, &PropagateDownloadEncrypted::failed, this, [this] {
            done(SyncFileItem::NormalError,
                tr("File %1 cannot be downloaded because encryption information is missing.")
                    .arg(QDir::toNativeSeparators(_item->_file)),
                ErrorCategory::GenericError);
        });
        _downloadEncryptedHelper->start();
        return;
    }

    startAfterIsEncryptedIsChecked();
}

void PropagateDownloadFile::startAfterIsEncryptedIsChecked()
{
    auto p = propagator();
    _stopwatch.start();

    auto &syncOptions = p->syncOptions();
    auto &vfs = syncOptions._vfs;

    // Virtual files: only the placeholder changes, no content moves.
    if (_item->_type == ItemTypeVirtualFileDehydration) {
        const QString fsPath = p->fullLocalPath(_item->_file);
        if (!FileSystem::verifyFileUnchanged(fsPath, _item->_previousSize, _item->_previousModtime)) {
            p->_anotherSyncNeeded = true;
            done(SyncFileItem::SoftError, tr("File has changed since discovery"), ErrorCategory::GenericError);
            return;
        }

        qCDebug(lcPropagateDownload) << "dehydrating file" << _item->_file;
        const auto r = vfs->dehydratePlaceholder(*_item);
        if (!r) {
            done(SyncFileItem::NormalError, r.error(), ErrorCategory::GenericError);
            return;
        }
        if (!p->_journal->deleteFileRecord(_item->_originalFile)) {
            qCWarning(lcPropagateDownload) << "could not delete file from local DB" << _item->_originalFile;
            done(SyncFileItem::NormalError,
                tr("Could not delete file record %1 from local DB").arg(_item->_originalFile),
                ErrorCategory::GenericError);
            return;
        }
        updateMetadata(false);

        if (!_item->_remotePerm.isNull() && !_item->_remotePerm.hasPermission(RemotePermissions::Write))
            p->localTree().setFileReadOnly(fsPath, true);
        return;
    }
    if (vfs->mode() == Vfs::Off && _item->_type == ItemTypeVirtualFile) {
        qCWarning(lcPropagateDownload) << "ignored virtual file type of" << _item->_file;
        _item->_type = ItemTypeFile;
    }
    if (_item->_type == ItemTypeVirtualFile && !p->localFileNameClash(_item->_file)) {
        qCDebug(lcPropagateDownload) << "creating virtual file" << _item->_file;
        const auto r = vfs->createPlaceholder(*_item);
        if (!r) {
            done(SyncFileItem::NormalError, r.error(), ErrorCategory::GenericError);
            return;
        }
        updateMetadata(false);

        if (!_item->_remotePerm.isNull() && !_item->_remotePerm.hasPermission(RemotePermissions::Write))
            p->localTree().setFileReadOnly(p->fullLocalPath(_item->_file), true);
        return;
    }

    if (_removeExistingDirectory) {
        removeExistingDirectory();
        if (_state == Finished)
            return;
    }

    if (_item->_modtime <= 0)
        qCWarning(lcPropagateDownload) << "invalid modified time" << _item->_file << _item->_modtime;

    // A conflict copy of these very bytes may already stand beside the file
    // (the same backup put back twice, named after the same time): it is
    // looked for on a worker before the download, and the copy is not made
    // a second time.
    if (_item->_instruction == QUARN_INSTRUCTION_CONFLICT && !_identicalCopySearched) {
        _identicalCopySearched = true;
        const QString fn = p->fullLocalPath(_item->_file);
        QStringList candidates;
        qint64 size = 0;
        qint64 mtime = 0;
        quint64 inode = 0;
        if (QFileInfo(fn).isFile() && FileSystem::getSizeAndModTime(fn, &size, &mtime) && FileSystem::getInode(fn, &inode)) {
            const QFileInfo info(fn);
            const QByteArray base = _item->_file.toUtf8();
            const QString dirPath = info.path();
            const QString relativeDir = _item->_file.left(_item->_file.lastIndexOf(QLatin1Char('/')) + 1);
            const auto entries = QDir(dirPath).entryInfoList({ QStringLiteral("*(conflicted copy *") }, QDir::Files | QDir::Hidden);
            for (const auto &entry : entries) {
                if (entry.size() == size
                    && Utility::conflictFileBaseNameFromPattern((relativeDir + entry.fileName()).toUtf8()) == base)
                    candidates.append(entry.filePath());
            }
        }
        if (!candidates.isEmpty()) {
            auto *watcher = new QFutureWatcher<QString>(this);
            connect(watcher, &QFutureWatcher<QString>::finished, this, [this, watcher, size, mtime, inode] {
                watcher->deleteLater();
                propagator()->_activeJobList.removeOne(this);
                if (_state == Finished)
                    return;
                const QString copy = watcher->result();
                if (!copy.isEmpty()) {
                    qCInfo(lcPropagateDownload) << _item->_file << "is already kept as" << copy;
                    _identicalCopy = { copy, size, mtime, inode };
                }
                startAfterIsEncryptedIsChecked();
            });
            p->_activeJobList.append(this);
            watcher->setFuture(QtConcurrent::run([fn, candidates] {
                for (const auto &candidate : candidates) {
                    if (FileSystem::fileEquals(fn, candidate))
                        return candidate;
                }
                return QString();
            }));
            return;
        }
    }

    // A conflict where the local file may already hold the server's content:
    // compare checksums before moving any bytes.
    if (_item->_instruction == QUARN_INSTRUCTION_CONFLICT && _item->_size == _item->_previousSize
        && !_item->_checksumHeader.isEmpty()
        && (_item->_checksumHeader.startsWith("SHA") || _item->_checksumHeader.startsWith("MD5:")
            || _item->_modtime == _item->_previousModtime)) {
        qCDebug(lcPropagateDownload) << _item->_file << "may not need download, computing checksum";
        auto computeChecksum = new ComputeChecksum(this);
        computeChecksum->setChecksumType(parseChecksumHeaderType(_item->_checksumHeader));
        connect(computeChecksum, &ComputeChecksum::done, this, &PropagateDownloadFile::conflictChecksumComputed);
        connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
        p->_activeJobList.append(this);
        computeChecksum->start(p->fullLocalPath(_item->_file));
        return;
    }

    startDownload();
}

void PropagateDownloadFile::conflictChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum)
{
    auto p = propagator();
    p->_activeJobList.removeOne(this);
    if (makeChecksumHeader(checksumType, checksum) != _item->_checksumHeader) {
        startDownload();
        return;
    }

    // The local file already has the server's content: only its metadata
    // needs to follow.
    qCDebug(lcPropagateDownload) << _item->_file << "remote and local checksum match";
    const QString fn = p->fullLocalPath(_item->_file);
    if (_item->_modtime <= 0) {
        qCWarning(lcPropagateDownload) << "invalid modified time" << _item->_file << _item->_modtime;
        // Without a time to give the file, fetch it the normal way rather
        // than leave the job unfinished.
        startDownload();
        return;
    }
    if (_item->_modtime != _item->_previousModtime) {
        p->localTree().setModTime(fn, _item->_modtime);
        emit p->touchedFile(fn);
    }
    _item->_modtime = FileSystem::getModTime(fn);
    if (_item->_modtime <= 0) {
        qCWarning(lcPropagateDownload) << "invalid modified time" << _item->_file << _item->_modtime;
        startDownload();
        return;
    }
    updateMetadata(/*isConflict=*/false);
}

QUrl PropagateDownloadFile::usableDirectDownloadUrl() const
{
    if (_item->_directDownloadUrl.isEmpty())
        return {};
    const QUrl url = QUrl::fromUserInput(_item->_directDownloadUrl);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return {};
    // Never hand the file to a plain connection when the account is secure.
    if (propagator()->account()->url().scheme().toLower() == QLatin1String("https") && scheme != QLatin1String("https"))
        return {};
    return url;
}

void PropagateDownloadFile::startDownload()
{
    auto p = propagator();
    if (p->_abortRequested)
        return;

    // A local name differing only in letter case must not be overwritten.
    if (p->localFileNameClash(_item->_file) && _item->_type != ItemTypeVirtualFile) {
        _item->_instruction = QUARN_INSTRUCTION_CASE_CLASH_CONFLICT;
        qCInfo(lcPropagateDownload) << "setting instruction to" << _item->_instruction << _item->_file;
    } else if (p->localFileNameClash(_item->_file)) {
        _item->_instruction = QUARN_INSTRUCTION_CASE_CLASH_CONFLICT;
        _item->_type = ItemTypeVirtualFileDownload;
        qCInfo(lcPropagateDownload) << "setting instruction to" << _item->_instruction << _item->_file
                                    << "setting type to" << _item->_type;
        auto &vfs = p->syncOptions()._vfs;
        if (vfs->mode() == Vfs::WithSuffix)
            _item->_file.chop(vfs->fileSuffix().size());
    }

    p->reportProgress(*_item, 0);

    QString tmpFileName;
    QByteArray expectedEtagForResume;
    // A name an earlier download reserved is new and on record already.
    bool reservedCommitted = false;
    const bool reserved = p->takeReservedDownload(_item->_file, _item->_etag, &tmpFileName, &reservedCommitted);
    if (!reserved) {
        const SyncJournalDb::DownloadInfo tmpInfo = p->_journal->getDownloadInfo(_item->_file);
        if (tmpInfo._valid) {
            if (tmpInfo._etag == _item->_etag) {
                expectedEtagForResume = tmpInfo._etag;
                tmpFileName = tmpInfo._tmpfile;
            } else {
                // The server has another version now: the partial file is useless.
                p->localTree().remove(p->fullLocalPath(tmpInfo._tmpfile));
                p->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
            }
        }
    }

    // A name of our own making is new; one from the journal may name a
    // partial file.
    const bool resuming = !reserved && !tmpFileName.isEmpty();
    if (tmpFileName.isEmpty())
        tmpFileName = createDownloadTmpFileName(_item->_file);
    _tmpFile.setFileName(p->fullLocalPath(tmpFileName));

    // A name made up in this run names no file yet.
    _resumeStart = resuming ? _tmpFile.size() : 0;
    if (_resumeStart > 0 && _resumeStart == _item->_size) {
        qCInfo(lcPropagateDownload) << "File is already complete, no need to download";
        downloadFinished();
        return;
    }

    const auto diskSpaceResult = p->diskSpaceCheck();
    if (diskSpaceResult != FernwoldPropagator::DiskSpaceOk) {
        if (diskSpaceResult == FernwoldPropagator::DiskSpaceFailure) {
            // Smaller files may still fit: the run goes on. This one waits
            // for its retry time, which its row names and which brings a
            // run of its own: nothing on either side changes when space is
            // freed here.
            _item->_errorMayBeBlacklisted = true;
            done(SyncFileItem::DetailError, tr("The download would reduce free local disk space below the limit"),
                ErrorCategory::InsufficientLocalStorage);
            emit p->insufficientLocalStorage();
        } else if (diskSpaceResult == FernwoldPropagator::DiskSpaceCritical) {
            done(SyncFileItem::FatalError,
                tr("Free space on disk is less than %1").arg(Utility::octetsToString(criticalFreeSpaceLimit())),
                ErrorCategory::GenericError);
        }
        if (reserved)
            p->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        return;
    }

    // The journal names the temporary file before it exists: a run that is
    // killed right after creating it leaves a file the next run resumes or
    // removes, never one that nothing knows about. The downloads started
    // together share the commit, which also names the files of the next
    // few downloads; the job holds its slot meanwhile.
    p->_activeJobList.append(this);
    if (reserved && reservedCommitted) {
        startGet(QByteArray(), false);
        return;
    }
    if (!reserved) {
        SyncJournalDb::DownloadInfo pi;
        pi._etag = _item->_etag;
        pi._tmpfile = tmpFileName;
        pi._valid = true;
        p->_journal->setDownloadInfo(_item->_file, pi);
        p->reserveUpcomingDownloads(associatedComposite());
    }
    p->afterJournalCommit(this, [this, expectedEtagForResume, resuming] { startGet(expectedEtagForResume, resuming); });
}

void PropagateDownloadFile::startGet(const QByteArray &expectedEtagForResume, bool resuming)
{
    auto p = propagator();
    if (p->_abortRequested)
        return;

    // A partial file left read-only cannot be appended to.
    if (resuming ? _tmpFile.exists() : _resumeStart > 0)
        p->localTree().setFileReadOnly(_tmpFile.fileName(), false);
    // Nothing to keep of an empty or missing file: it is opened as a new
    // one, which spares finding its end.
    const QIODevice::OpenMode mode = _resumeStart > 0 ? QIODevice::Append : QIODevice::WriteOnly;
    QString openError;
    if (!p->localTree().openForWriting(&_tmpFile, mode | QIODevice::Unbuffered, &openError)) {
        qCWarning(lcPropagateDownload) << "could not open temporary file" << _tmpFile.fileName() << openError;
        p->_activeJobList.removeOne(this);
        if (_resumeStart == 0)
            p->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        done(SyncFileItem::NormalError, openError, ErrorCategory::GenericError);
        return;
    }
    FileSystem::setFileHidden(_tmpFile.fileName(), true);

    QMap<QByteArray, QByteArray> headers;

    const QUrl directUrl = usableDirectDownloadUrl();
    if (!_item->_directDownloadUrl.isEmpty() && directUrl.isEmpty()) {
        qCWarning(lcPropagateDownload) << "refusing the direct download URL of" << _item->_file
                                       << "(not http(s), or a step down from https); using the server path";
        _item->_directDownloadUrl.clear();
    }
    const QByteArray cookies = _item->_directDownloadCookies.toUtf8();
    if (!directUrl.isEmpty()) {
        qCInfo(lcPropagateDownload) << "directDownloadUrl given for " << _item->_file
                                    << directUrl.toDisplayString(QUrl::RemoveQuery | QUrl::RemoveUserInfo);
        // A line break would let the server's text add headers of its own.
        if (!cookies.isEmpty() && !cookies.contains('\r') && !cookies.contains('\n'))
            headers["Cookie"] = cookies;
        _job = new GETFileJob(p->account(), directUrl, &_tmpFile, headers, expectedEtagForResume, _resumeStart, this);
    } else {
        _job = new GETFileJob(p->account(), p->fullRemotePath(_isEncrypted ? _item->_encryptedFileName : _item->_file),
            &_tmpFile, headers, expectedEtagForResume,
            _resumeStart, this);
    }
    _job->setBandwidthManager(&p->_bandwidthManager);
    _job->setExpectedFileSize(_item->_size);
    connect(_job.data(), &GETFileJob::finishedSignal, this, &PropagateDownloadFile::slotGetFinished);
    connect(_job.data(), &GETFileJob::downloadProgress, this, &PropagateDownloadFile::slotDownloadProgress);
    _job->start();
}

qint64 PropagateDownloadFile::committedDiskSpace() const
{
    if (_state == Running)
        return qBound(qint64(0), _item->_size - _resumeStart - _downloadProgress, _item->_size);
    return 0;
}

void PropagateDownloadFile::slotGetFinished()
{
    auto p = propagator();
    p->_activeJobList.removeOne(this);

    GETFileJob *job = _job;
    ASSERT(job);
    if (!job || !job->reply()) {
        done(SyncFileItem::NormalError, tr("The download ended without a reply"), ErrorCategory::GenericError);
        return;
    }

    _item->_httpErrorCode = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    _item->_requestId = job->requestId();

    const QNetworkReply::NetworkError err = job->reply()->error();
    if (err != QNetworkReply::NoError) {
        // A range the server cannot serve: the partial file goes and the
        // next run starts from zero.
        const bool badRangeHeader = job->resumeStart() > 0 && _item->_httpErrorCode == 416;
        if (badRangeHeader) {
            qCWarning(lcPropagateDownload) << "server replied 416 to our range request, trying again without";
            p->_anotherSyncNeeded = true;
        }

        const bool fileNotFound = _item->_httpErrorCode == 404;
        if (fileNotFound)
            qCWarning(lcPropagateDownload) << "server replied 404, assuming file was deleted";
        if (_item->_httpErrorCode == 423)
            qCWarning(lcPropagateDownload) << "server replied 423, file is Locked";

        // A refused body is tried again soon, from the start.
        if (job->discardPartialFile() && job->errorStatus() == SyncFileItem::SoftError)
            p->_anotherSyncNeeded = true;

        // Keep a partial file for a later resume, unless it cannot serve one.
        if (_tmpFile.exists() && (_tmpFile.size() == 0 || badRangeHeader || fileNotFound || job->discardPartialFile())) {
            _tmpFile.close();
            propagator()->localTree().remove(_tmpFile.fileName());
            p->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        }

        if (!_item->_directDownloadUrl.isEmpty() && err != QNetworkReply::OperationCanceledError) {
            // The server path may still work where the direct link failed.
            qCWarning(lcPropagateDownload) << "Direct download of"
                                           << QUrl(_item->_directDownloadUrl).toDisplayString(QUrl::RemoveQuery)
                                           << "failed. Retrying through fernwold.";
            _item->_directDownloadUrl.clear();
            start();
            return;
        }

        // Whoever aborts the reply may attach its own soft-error text.
        const QVariant errorStringProperty = job->reply()->property("fernwold-custom-soft-error-string");
        if (err == QNetworkReply::OperationCanceledError && errorStringProperty.isValid()) {
            job->setErrorString(errorStringProperty.toString());
            job->setErrorStatus(SyncFileItem::SoftError);
        } else if (badRangeHeader) {
            job->setErrorStatus(SyncFileItem::SoftError);
        } else if (fileNotFound) {
            job->setErrorString(tr("File was deleted from server"));
            job->setErrorStatus(SyncFileItem::SoftError);

            // The journal and the server disagree: list this path again
            // next time.
            p->_journal->schedulePathForRemoteDiscovery(_item->_file);
        }

        QByteArray errorBody;
        QString errorString = _item->_httpErrorCode >= 400 ? job->errorStringParsingBody(&errorBody) : job->errorString();
        SyncFileItem::Status status = job->errorStatus();
        if (status == SyncFileItem::NoStatus) {
            status = itemStatusFromNetworkError(err, _item->_httpErrorCode, &p->_anotherSyncNeeded, errorBody);
        }

        done(status, errorString, errorCategoryFromNetworkError(err));
        return;
    }

    if (_item->_httpErrorCode < 200 || _item->_httpErrorCode >= 300) {
        // A redirect that was not followed (to another origin, say) brought
        // no file of the server's: nothing of it may take the local file's
        // place. What was downloaded before stays for a later resume.
        if (!_item->_directDownloadUrl.isEmpty()) {
            qCWarning(lcPropagateDownload) << "Direct download of" << _item->_file << "answered"
                                           << _item->_httpErrorCode << "; retrying through the server path";
            _item->_directDownloadUrl.clear();
            _tmpFile.close();
            start();
            return;
        }
        QString text = job->unfollowedRedirectError();
        if (text.isEmpty())
            text = tr("The server answered with HTTP status %1 instead of the file").arg(_item->_httpErrorCode);
        done(SyncFileItem::NormalError, text, ErrorCategory::GenericError);
        return;
    }

    _item->_responseTimestamp = job->responseTimestamp();

    if (!job->etag().isEmpty()) {
        _item->_etag = parseEtag(job->etag().constData());
    }
    if (job->lastModified()) {
        // The server's time of the version actually received.
        _item->_modtime = job->lastModified();
        if (_item->_modtime < 1)
            qCWarning(lcPropagateDownload) << "invalid modified time" << _item->_file << _item->_modtime;
    }

    // Looked up once, on the open file itself: another program may have
    // moved its folder away meanwhile, and the name no longer leads to it.
    // The checks below all compare against it.
    struct stat written;
    const bool writtenKnown = _tmpFile.isOpen() && ::fstat(_tmpFile.handle(), &written) == 0;
    const qint64 downloadedSize = writtenKnown ? qint64(written.st_size) : _tmpFile.size();
    _tmpFile.close();

    // The steps below go by the file's name. When its folder was moved away
    // (and maybe another made under the old name) the body went along with
    // the folder: nothing there is of use, the file goes (see done), and the
    // next run fetches it where it belongs now.
    if (writtenKnown) {
        LocalTree::EntryType type = LocalTree::EntryType::Missing;
        LocalTree::Identity atName;
        const LocalTree::Identity made { quint64(written.st_dev), quint64(written.st_ino) };
        QString unreachable;
        const bool reached = p->localTree().entryType(_tmpFile.fileName(), &type, &unreachable, &atName);
        if (!reached || atName != made) {
            qCWarning(lcPropagateDownload) << "the temporary file" << _tmpFile.fileName()
                                           << "is no longer at its name; its folder was moved during the download";
            p->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
            p->_anotherSyncNeeded = true;
            QString text = tr("The folder of %1 was moved or replaced during the download; the next sync fetches the file again")
                               .arg(QDir::toNativeSeparators(_item->_file));
            if (!reached)
                text += QStringLiteral(" (%1)").arg(unreachable);
            done(SyncFileItem::SoftError, text, ErrorCategory::GenericError);
            return;
        }
    }

    // Compare what arrived with what the server announced, unless the
    // announced length is that of a compressed body.
    const QByteArray contentEncoding = job->reply()->rawHeader("content-encoding").toLower();
    const bool compressed = (contentEncoding == "gzip" || contentEncoding == "deflate")
        && job->reply()->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    if (!compressed) {
        const bool hasSizeHeader = job->reply()->hasRawHeader("Content-Length");
        const qint64 bodySize = job->reply()->rawHeader("Content-Length").toLongLong();
        if (hasSizeHeader && downloadedSize > 0 && bodySize == 0) {
            // Some servers or gateways answer a resumed GET with a zero length.
            propagator()->localTree().remove(_tmpFile.fileName());
            done(SyncFileItem::SoftError,
                QStringLiteral("Broken webserver returning empty content length for non-empty file on resume"),
                ErrorCategory::GenericError);
            return;
        }
        if (bodySize > 0 && bodySize != downloadedSize - job->resumeStart()) {
            qCDebug(lcPropagateDownload) << bodySize << downloadedSize << job->resumeStart();
            p->_anotherSyncNeeded = true;
            done(SyncFileItem::SoftError, tr("The file could not be downloaded completely."), ErrorCategory::GenericError);
            return;
        }
    }

    if (downloadedSize == 0 && _item->_size > 0) {
        propagator()->localTree().remove(_tmpFile.fileName());
        done(SyncFileItem::NormalError,
            tr("The downloaded file is empty, but the server said it should have been %1.")
                .arg(Utility::octetsToString(_item->_size)),
            ErrorCategory::GenericError);
        return;
    }

    // The listing said how large the file is. Without a checksum this is
    // the one sign of a body cut short (a connection closed early with no
    // length given, or an honest length of a short body) or of a longer
    // one: neither may take the local file's place. The partial file is of
    // no use for a resume either; the next run fetches the file afresh.
    if (downloadedSize != _item->_size) {
        qCWarning(lcPropagateDownload) << "downloaded" << downloadedSize << "bytes of" << _item->_file << "whose size is"
                                       << _item->_size;
        propagator()->localTree().remove(_tmpFile.fileName());
        p->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        p->_anotherSyncNeeded = true;
        done(SyncFileItem::SoftError,
            tr("The downloaded file has %1 bytes, but the server said it should have %2 bytes.")
                .arg(downloadedSize)
                .arg(_item->_size),
            ErrorCategory::GenericError);
        return;
    }

    // A conflict copy made on the server comes with its base version.
    if (job->reply()->rawHeader("VY-Conflict") == "1") {
        _conflictRecord.path = _item->_file.toUtf8();
        _conflictRecord.initialBasePath = job->reply()->rawHeader("VY-ConflictInitialBasePath");
        _conflictRecord.baseFileId = job->reply()->rawHeader("VY-ConflictBaseFileId");
        _conflictRecord.baseEtag = job->reply()->rawHeader("VY-ConflictBaseEtag");

        const auto mtimeHeader = job->reply()->rawHeader("VY-ConflictBaseMtime");
        if (!mtimeHeader.isEmpty())
            _conflictRecord.baseModtime = mtimeHeader.toLongLong();

        // The journal's readers take this as a path in the folder: keep
        // only a relative path that stays inside it.
        const QString base = QString::fromUtf8(_conflictRecord.initialBasePath);
        if (base.startsWith(QLatin1Char('/')) || base.split(QLatin1Char('/')).contains(QStringLiteral(".."))
            || base.contains(QLatin1Char('\\')) || base.contains(QChar(0))) {
            qCWarning(lcPropagateDownload) << "ignoring a conflict base path outside the folder" << base;
            _conflictRecord.initialBasePath.clear();
        }
    }

    // Without a checksum header the validator reports success at once.
    // When the content checksum is of another type than the transmission
    // checksum, a small file is digested both ways from one read.
    auto validator = new ValidateChecksumHeader(this);
    validator->setExtraChecksumType(p->account()->capabilities().preferredUploadChecksumType());
    connect(validator, &ValidateChecksumHeader::validated, this,
        [this, validator](const QByteArray &checksumType, const QByteArray &checksum) {
            _contentChecksumFromValidation = validator->extraChecksum();
            transmissionChecksumValidated(checksumType, checksum);
        });
    connect(validator, &ValidateChecksumHeader::validationFailed, this, &PropagateDownloadFile::slotChecksumFail);
    auto checksumHeader = findBestChecksum(job->reply()->rawHeader("VY-Checksum"));
    auto contentMd5Header = job->reply()->rawHeader("Content-MD5");
    if (checksumHeader.isEmpty() && !contentMd5Header.isEmpty())
        checksumHeader = "MD5:" + contentMd5Header;
    // A small file still in memory as written is digested from there.
    _downloadedContent = job->wholeSmallFile();
    if (_downloadedContent.size() != downloadedSize)
        _downloadedContent = QByteArray();
    if (!_downloadedContent.isNull())
        validator->startOnContent(_downloadedContent, checksumHeader);
    else
        validator->start(_tmpFile.fileName(), checksumHeader);
}

void PropagateDownloadFile::slotChecksumFail(const QString &errMsg, const QByteArray &calculatedChecksumType,
    const QByteArray &calculatedChecksum, ValidateChecksumHeader::FailureReason reason)
{
    auto p = propagator();
    if (reason == ValidateChecksumHeader::ChecksumMismatch && p->account()->isChecksumRecalculateRequestSupported()) {
        const QByteArray calculatedChecksumHeader(calculatedChecksumType + ':' + calculatedChecksum);
        const QString fullRemotePathForFile = p->fullRemotePath(_isEncrypted ? _item->_encryptedFileName : _item->_file);
        auto *job = new SimpleFileJob(p->account(), fullRemotePathForFile);
        QObject::connect(job, &SimpleFileJob::finishedSignal, this,
            [this, calculatedChecksumHeader, errMsg](const QNetworkReply *reply) {
                processChecksumRecalculate(const_cast<QNetworkReply *>(reply), calculatedChecksumHeader, errMsg);
            });

        qCWarning(lcPropagateDownload) << "Checksum validation has failed for file:" << fullRemotePathForFile
                                       << " Requesting checksum recalculation on the server...";
        QNetworkRequest req;
        req.setRawHeader("X-Recalculate-Hash", calculatedChecksumType);
        job->startRequest(QByteArrayLiteral("PATCH"), req);
        return;
    }

    checksumValidateFailedAbortDownload(errMsg);
}

void PropagateDownloadFile::processChecksumRecalculate(
    QNetworkReply *reply, const QByteArray &originalChecksumHeader, const QString &errorMessage)
{
    if (reply->error() != QNetworkReply::NoError) {
        qCCritical(lcPropagateDownload) << "Checksum recalculation has failed for file:" << reply->url()
                                        << " Recalculation request has finished with error:" << reply->errorString();
        checksumValidateFailedAbortDownload(errorMessage);
        return;
    }

    const auto newChecksumHeaderFromServer = reply->rawHeader("VY-Checksum");
    if (newChecksumHeaderFromServer == originalChecksumHeader) {
        const auto newChecksumHeaderFromServerSplit = newChecksumHeaderFromServer.split(':');
        if (newChecksumHeaderFromServerSplit.size() > 1) {
            transmissionChecksumValidated(
                newChecksumHeaderFromServerSplit.first(), newChecksumHeaderFromServerSplit.last());
            return;
        }
    }

    qCCritical(lcPropagateDownload) << "Checksum recalculation has failed for file:" << reply->url() << " "
                                    << "VY-Checksum"
                                    << " received is:" << newChecksumHeaderFromServer;
    checksumValidateFailedAbortDownload(errorMessage);
}

void PropagateDownloadFile::checksumValidateFailedAbortDownload(const QString &errMsg)
{
    propagator()->localTree().remove(_tmpFile.fileName());
    propagator()->_anotherSyncNeeded = true;
    done(SyncFileItem::SoftError, errMsg, ErrorCategory::GenericError);
}

void PropagateDownloadFile::transmissionChecksumValidated(const QByteArray &checksumType, const QByteArray &checksum)
{
    const QByteArray theContentChecksumType = propagator()->account()->capabilities().preferredUploadChecksumType();

    // The transmission checksum serves as content checksum when its type
    // is the one the server prefers.
    if (theContentChecksumType == checksumType || theContentChecksumType.isEmpty()) {
        contentChecksumComputed(checksumType, checksum);
        return;
    }
    // Digested with the transmission checksum, from the same read.
    if (!checksumType.isEmpty() && !_contentChecksumFromValidation.isEmpty()) {
        contentChecksumComputed(theContentChecksumType, _contentChecksumFromValidation);
        return;
    }

    auto computeChecksum = new ComputeChecksum(this);
    computeChecksum->setChecksumType(theContentChecksumType);
    connect(computeChecksum, &ComputeChecksum::done, this, &PropagateDownloadFile::contentChecksumComputed);
    connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
    if (!_downloadedContent.isNull())
        computeChecksum->startOnContent(_downloadedContent);
    else
        computeChecksum->start(_tmpFile.fileName());
}

void PropagateDownloadFile::contentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum)
{
    auto p = propagator();
    _downloadedContent = QByteArray();
    _item->_checksumHeader = makeChecksumHeader(checksumType, checksum);

    const QString localFile = p->fullLocalPath(_item->_file);
    const bool checkExists = _item->_instruction != QUARN_INSTRUCTION_CONFLICT;
    const bool localFileExists = checkExists && FileSystem::fileExists(localFile);
    if (localFileExists) {
        SyncJournalFileRecord record;
        if (p->_journal->getFileRecord(_item->_file, &record) && record.isValid()
            && record._modtime == _item->_modtime && record._etag != _item->_etag) {
            // Only the etag changed on the server: the local file may
            // already be what was downloaded.
            auto computeChecksum = new ComputeChecksum(this);
            computeChecksum->setChecksumType(checksumType);
            connect(computeChecksum, &ComputeChecksum::done, this,
                &PropagateDownloadFile::localFileContentChecksumComputed);
            connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
            computeChecksum->start(localFile);
            return;
        }
    }

    // Nothing between here and the rename waits for the event loop: the
    // answer just seen still holds when the download is put in place.
    if (checkExists)
        _localFileExistsJustSeen = localFileExists ? 1 : 0;
    finalizeDownload();
}

void PropagateDownloadFile::localFileContentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum)
{
    if (makeChecksumHeader(checksumType, checksum) == _item->_checksumHeader) {
        propagator()->localTree().remove(_tmpFile.fileName());
        updateMetadata(false);
        return;
    }
    finalizeDownload();
}

void PropagateDownloadFile::finalizeDownload()
{
    if (_isEncrypted) {
        if (!_downloadEncryptedHelper->decryptFile(_tmpFile)) {
            propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
            done(SyncFileItem::NormalError, _downloadEncryptedHelper->errorString(), ErrorCategory::GenericError);
            return;
        }
        // The row named the encrypted file, which is gone; a decrypted file
        // must never be taken for a partial download to append to.
        propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        // What is recorded describes the file that is put here, not the
        // blob that came over the wire.
        _item->_checksumHeader = _downloadEncryptedHelper->plainChecksumHeader();
    }
    downloadFinished();
}

void PropagateDownloadFile::downloadFinished()
{
    auto p = propagator();
    ASSERT(!_tmpFile.isOpen());
    const QString fn = p->fullLocalPath(_item->_file);
    const int localFileExistsJustSeen = std::exchange(_localFileExistsJustSeen, -1);

    if (_item->_modtime <= 0) {
        propagator()->localTree().remove(_tmpFile.fileName());
        done(SyncFileItem::NormalError,
            tr("File %1 has invalid modified time reported by server. Do not save it.")
                .arg(QDir::toNativeSeparators(_item->_file)),
            ErrorCategory::GenericError);
        return;
    }
    p->localTree().setModTime(_tmpFile.fileName(), _item->_modtime);
    // The journal must hold the time the file system actually stored, and
    // the size of what was received (the version may be newer than the
    // listing said): one look at the file gives both; the renamed file is
    // the same.
    qint64 receivedSize = -1;
    if (!FileSystem::getSizeAndModTime(_tmpFile.fileName(), &receivedSize, &_item->_modtime)) {
        receivedSize = -1;
        _item->_modtime = FileSystem::getModTime(_tmpFile.fileName());
    }
    if (_item->_modtime <= 0) {
        propagator()->localTree().remove(_tmpFile.fileName());
        done(SyncFileItem::NormalError,
            tr("File %1 has invalid modified time reported by server. Do not save it.")
                .arg(QDir::toNativeSeparators(_item->_file)),
            ErrorCategory::GenericError);
        return;
    }

    if (p->localFileNameClash(_item->_file)) {
        _item->_instruction = QUARN_INSTRUCTION_CASE_CLASH_CONFLICT;
        qCDebug(lcPropagateDownload) << "setting instruction to" << _item->_instruction << _item->_file;
    }

    const bool localFileExists = localFileExistsJustSeen >= 0 ? localFileExistsJustSeen == 1 : FileSystem::fileExists(fn);
    bool previousFileExists = localFileExists && _item->_instruction != QUARN_INSTRUCTION_CASE_CLASH_CONFLICT;
    auto &vfs = p->syncOptions()._vfs;
    if (previousFileExists) {
        // The new version keeps the old one's permission bits; those of a
        // dehydrated placeholder say nothing of content (the cloud-files
        // stand-in withholds read permission until the data is there).
        const QFileInfo existingFile(fn);
        if (existingFile.permissions() != _tmpFile.permissions() && !vfs->isDehydratedPlaceholder(fn))
            p->localTree().setPermissions(_tmpFile.fileName(), existingFile.permissions());

        const auto result = vfs->convertToPlaceholder(_tmpFile.fileName(), *_item, fn);
        if (!result) {
            done(SyncFileItem::NormalError, result.error(), ErrorCategory::GenericError);
            return;
        }
    }

    applyLockReadOnly(_tmpFile.fileName());

    const bool isConflict = (_item->_instruction == QUARN_INSTRUCTION_CONFLICT
                                && (QFileInfo(fn).isDir() || !FileSystem::fileEquals(fn, _tmpFile.fileName())))
        || _item->_instruction == QUARN_INSTRUCTION_CASE_CLASH_CONFLICT;

    if (_item->_instruction == QUARN_INSTRUCTION_CASE_CLASH_CONFLICT) {
        qCInfo(lcPropagateDownload) << "downloading case clashed file" << _item->_file;
        const auto caseClashConflictResult = p->createCaseClashConflict(_item, _tmpFile.fileName());
        if (caseClashConflictResult) {
            done(SyncFileItem::SoftError, *caseClashConflictResult, ErrorCategory::GenericError);
        } else {
            done(SyncFileItem::FileNameClash,
                tr("File %1 downloaded but it resulted in a local file name clash!")
                    .arg(QDir::toNativeSeparators(_item->_file)),
                ErrorCategory::GenericError);
        }
        return;
    } else if (isConflict) {
        QString error;
        if (!p->createConflict(_item, _associatedComposite, &error, _identicalCopy)) {
            done(SyncFileItem::SoftError, error, ErrorCategory::GenericError);
            return;
        }
        previousFileExists = false;
    }

    if (previousFileExists && (vfs->mode() == Vfs::WindowsCfApi || _item->_type != ItemTypeVirtualFileDownload)) {
        // A local edit made after discovery must not be overwritten, nor
        // another file put in its place meanwhile: that one may well have
        // the same size and time (a conflict copy kept by the user).
        quint64 inode = 0;
        const bool otherFile = _item->_inode != 0 && FileSystem::getInode(fn, &inode) && inode != _item->_inode;
        if (otherFile)
            qCInfo(lcPropagateDownload) << fn << "is another file than discovery saw: inode" << inode << _item->_inode;
        if (otherFile || !FileSystem::verifyFileUnchanged(fn, _item->_previousSize, _item->_previousModtime)) {
            p->_anotherSyncNeeded = true;
            done(SyncFileItem::SoftError, tr("File has changed since discovery"), ErrorCategory::GenericError);
            return;
        }
    }

    QString error;
    emit p->touchedFile(fn);
    // The temporary file is this run's own, under a name no other program
    // knows: only the destination can be held by someone else.
    if (!p->localTree().renameReplace(_tmpFile.fileName(), fn, &error, /*syncParent=*/false,
            FileSystem::OriginLockCheck::Skip)) {
        qCWarning(lcPropagateDownload) << QStringLiteral("Rename failed: %1 => %2").arg(_tmpFile.fileName(), fn);
        // A locked file is retried once it is released; anything else at once.
        if (FileSystem::isFileLocked(fn)) {
            emit p->seenLockedFile(fn);
        } else {
            p->_anotherSyncNeeded = true;
        }

        done(SyncFileItem::SoftError, error, ErrorCategory::GenericError);
        return;
    }

    p->deferDirectorySync(fn);
    FileSystem::setFileHidden(fn, false);

    _item->_size = receivedSize >= 0 ? receivedSize : FileSystem::getSize(fn);

    if (_conflictRecord.isValid())
        p->_journal->setConflictRecord(_conflictRecord);

    if (vfs->mode() == Vfs::WithSuffix) {
        // The suffixed placeholder gives way to the real file, and hands
        // it its pin state.
        if (_item->_type == ItemTypeVirtualFileDownload) {
            const QString virtualFile = _item->_file + vfs->fileSuffix();
            const auto fsPath = p->fullLocalPath(virtualFile);
            qCDebug(lcPropagateDownload) << "Download of previous virtual file finished" << fsPath;
            p->localTree().remove(fsPath);

            auto pin = p->_journal->internalPinStates().rawForPath(virtualFile.toUtf8());
            if (!p->_journal->deleteFileRecord(virtualFile)) {
                qCWarning(lcPropagateDownload) << "could not delete file from local DB" << virtualFile;
                done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(virtualFile),
                    ErrorCategory::GenericError);
                return;
            }

            if (pin && *pin != PinState::Inherited) {
                if (!vfs->setPinState(_item->_file, *pin))
                    qCWarning(lcPropagateDownload) << "Could not set pin state of" << _item->_file;
                if (!vfs->setPinState(virtualFile, PinState::Inherited))
                    qCWarning(lcPropagateDownload) << "Could not set pin state of" << virtualFile << " to inherited";
            }
        }

        // Downloading a file explicitly moves it to "Unspecified": a file
        // on disk is no longer online-only.
        const auto pin = vfs->pinState(_item->_file);
        if (pin && *pin == PinState::OnlineOnly) {
            if (!vfs->setPinState(_item->_file, PinState::Unspecified))
                qCWarning(lcPropagateDownload) << "Could not set pin state of" << _item->_file << "to unspecified";
        }
    }

    _permissionsSetBeforeRename = true;
    updateMetadata(isConflict);
}

void PropagateDownloadFile::done(SyncFileItem::Status status, const QString &errorString, ErrorCategory category)
{
    // A temporary file whose folder was moved away while it was written
    // went along with it (the open file kept writing into it): it can be of
    // no use to a later run, and goes from where it is now, through the
    // folder it was made in. Its name leads nowhere then, or into another
    // folder made under the old name since.
    if (status != SyncFileItem::Success && !_tmpFile.fileName().isEmpty()) {
        LocalTree::EntryType tmpType = LocalTree::EntryType::Missing;
        if (!propagator()->localTree().entryType(_tmpFile.fileName(), &tmpType) || tmpType == LocalTree::EntryType::Missing) {
            if (_tmpFile.isOpen())
                _tmpFile.close();
            propagator()->localTree().remove(_tmpFile.fileName());
        }
    }
    PropagateItemJob::done(status, errorString, category);
}

void PropagateDownloadFile::applyLockReadOnly(const QString &path)
{
    auto p = propagator();
    if (_item->_locked == SyncFileItem::LockStatus::LockedItem
        && (_item->_lockOwnerType != SyncFileItem::LockOwnerType::UserLock
            || _item->_lockOwnerId != p->account()->davUser())) {
        qCDebug(lcPropagateDownload) << path << "file is locked: making it read only";
        p->localTree().setFileReadOnly(path, true);
        return;
    }
    const bool readOnly = !_item->_remotePerm.isNull() && !_item->_remotePerm.hasPermission(RemotePermissions::Write);
    qCDebug(lcPropagateDownload) << path << "file is not locked: making it" << (readOnly ? "read only" : "read write");
    p->localTree().setFileReadOnlyWeak(path, readOnly);
}

void PropagateDownloadFile::updateMetadata(bool isConflict)
{
    const bool permissionsSetBeforeRename = std::exchange(_permissionsSetBeforeRename, false);
    auto p = propagator();
    const QString fn = p->fullLocalPath(_item->_file);
    // The file here is this run's own now (put in place, or found to hold
    // the server's bytes): a later change time is another program's.
    _item->_changetimeFromFile = true;
    const auto result = p->updateMetadata(*_item);
    if (!result) {
        done(SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(result.error()), ErrorCategory::GenericError);
        return;
    } else if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        done(SyncFileItem::SoftError, tr("The file %1 is currently in use").arg(_item->_file),
            ErrorCategory::GenericError);
        return;
    }

    p->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
    p->commitJournalSoon();

    done(isConflict ? SyncFileItem::Conflict : SyncFileItem::Success, QString(), ErrorCategory::NoError);

    // A recall file asks for copies of files of its folder.
    if (!_item->_remotePerm.hasPermission(RemotePermissions::Shared)
        && (_item->_file == QLatin1String(recallFileName)
            || _item->_file.endsWith(QLatin1Char('/') + QLatin1String(recallFileName)))) {
        handleRecallFile(fn, p->localPath(), *p->_journal);
    }

    if (!permissionsSetBeforeRename)
        applyLockReadOnly(fn);

    const qint64 duration = _stopwatch.elapsed();
    if (isLikelyFinishedQuickly() && duration > 5 * 1000) {
        qCWarning(lcPropagateDownload) << "WARNING: Unexpectedly slow connection, took" << duration << "msec for"
                                       << _item->_size - _resumeStart << "bytes for" << _item->_file;
    }
}

void PropagateDownloadFile::slotDownloadProgress(qint64 received, qint64)
{
    if (!_job)
        return;
    _downloadProgress = received;
    propagator()->reportProgress(*_item, _resumeStart + received);
}

void PropagateDownloadFile::abort(PropagatorJob::AbortType abortType)
{
    if (_job && _job->reply())
        _job->reply()->abort();

    if (abortType == AbortType::Asynchronous)
        emit abortFinished();
}

void PropagateDownloadFile::removeExistingDirectory()
{
    auto p = propagator();
    const QString existingDir = p->fullLocalPath(_item->_file);
    if (!QFileInfo(existingDir).isDir())
        return;

    // An empty folder goes; anything else is kept as a conflict copy.
    const QDir dir(existingDir);
    if (dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty()
        && p->localTree().removeEmptyDirectory(existingDir)) {
        // The folder's rows would otherwise outlive it and shadow the new file.
        p->_journal->deleteFileRecord(_item->_file, true);
        return;
    }
    QString error;
    if (!p->createConflict(_item, _associatedComposite, &error)) {
        done(SyncFileItem::NormalError, error, ErrorCategory::GenericError);
        return;
    }
    // The folder lives on under the conflict name; its old rows no longer match anything.
    p->_journal->deleteFileRecord(_item->_file, true);
}

} // namespace VYC
