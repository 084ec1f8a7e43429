#include "propagateupload.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkRequest>

#include <cmath>

#include "asserts.h"
#include "filesystem.h"
#include "propagatedownload.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcPropagateUploadV1, "skarvelin.sync.propagator.upload.v1", QtInfoMsg)

namespace {

    bool parallelChunksAllowed(const Account &account)
    {
        if (account.capabilities().chunkingParallelUploadDisabled())
            return false;
        const QByteArray env = qgetenv("FERNWOLD_PARALLEL_CHUNK");
        if (!env.isEmpty())
            return env != "false" && env != "0";
        return account.serverVersionInt() > Account::makeServerVersion(8, 0, 2);
    }

} // namespace

void PropagateUploadFileV1::doStartUpload()
{
    auto p = propagator();
    const qint64 size = chunkSize();
    _totalChunks = static_cast<int>(std::ceil(double(_fileToUpload._size) / double(size)));
    _resumeChunk = 0;

    _transferId = uint(Utility::rand()) ^ uint(_item->_modtime) ^ (uint(_fileToUpload._size) << 16);

    const SyncJournalDb::UploadInfo progressInfo = p->_journal->getUploadInfo(_item->_file);
    const bool checksumsAgree = progressInfo._contentChecksum == _item->_checksumHeader
        || progressInfo._contentChecksum.isEmpty() || _item->_checksumHeader.isEmpty();
    if (progressInfo._valid && progressInfo._transferid != 0 && progressInfo._modtime == _item->_modtime
        && progressInfo._size == _item->_size && checksumsAgree) {
        _resumeChunk = progressInfo._chunk;
        _transferId = progressInfo._transferid;
        qCInfo(lcPropagateUploadV1) << _item->_file << ": Resuming from chunk " << _resumeChunk;
    } else if (_totalChunks <= 1 && !_item->_checksumHeader.isEmpty()) {
        // Lets discovery tell an interrupted single upload from a real
        // conflict: the record holds the checksum of what was being sent.
        SyncJournalDb::UploadInfo pi;
        pi._valid = true;
        pi._chunk = 0;
        pi._transferid = 0;
        pi._modtime = _item->_modtime;
        pi._errorCount = 0;
        pi._contentChecksum = _item->_checksumHeader;
        pi._size = _item->_size;
        p->_journal->setUploadInfo(_item->_file, pi);
        p->_journal->commit(QStringLiteral("Upload info"));
    }

    _chunksStarted = 0;
    p->reportProgress(*_item, 0);
    startNextChunk();
}

void PropagateUploadFileV1::startNextChunk()
{
    auto p = propagator();
    if (p->_abortRequested)
        return;

    if (!_runningJobs.isEmpty() && _chunksStarted + _resumeChunk >= _totalChunks - 1) {
        // The last chunk completes the file on the server: it goes alone,
        // once every other chunk is there.
        return;
    }

    const qint64 size = chunkSize();
    QMap<QByteArray, QByteArray> headers = PropagateUploadFileCommon::headers();
    headers["VY-Total-Length"] = QByteArray::number(_fileToUpload._size);
    headers["VY-Chunk-Size"] = QByteArray::number(size);

    QString path = _fileToUpload._file;

    qint64 chunkStart = 0;
    qint64 currentChunkSize = _fileToUpload._size;
    bool isFinalChunk = false;
    if (_totalChunks > 1) {
        const int sendingChunk = (_chunksStarted + _resumeChunk) % _totalChunks;
        // Another chunk size between runs gives other names: a new transfer.
        const uint transid = _transferId ^ uint(size);
        qCInfo(lcPropagateUploadV1) << "Upload chunk" << sendingChunk << "of" << _totalChunks
                                    << "transferid(remote)=" << transid;
        path += QStringLiteral("-chunking-%1-%2-%3").arg(transid).arg(_totalChunks).arg(sendingChunk);

        headers["VY-Chunked"] = "1";

        chunkStart = size * qint64(sendingChunk);
        currentChunkSize = size;
        if (sendingChunk == _totalChunks - 1) {
            // The last chunk holds the remainder, or a whole chunk when the
            // size divides evenly.
            currentChunkSize = _fileToUpload._size - chunkStart;
            isFinalChunk = true;
        }
    } else {
        // The whole file goes in one request.
        isFinalChunk = true;
    }

    if (isFinalChunk && !_transmissionChecksumHeader.isEmpty()) {
        qCInfo(lcPropagateUploadV1) << p->fullRemotePath(path) << _transmissionChecksumHeader;
        headers["VY-Checksum"] = _transmissionChecksumHeader;
    }

    const QString fileName = _fileToUpload._path;
    auto device = makeUploadDevice(chunkStart, currentChunkSize);
    if (!device->open(QIODevice::ReadOnly)) {
        qCWarning(lcPropagateUploadV1) << "Could not prepare upload device: " << device->errorString();

        if (FileSystem::isFileLocked(fileName))
            emit p->seenLockedFile(fileName);
        // Most likely the file is being changed right now: retried next run.
        abortAndFail(SyncFileItem::SoftError, device->errorString());
        return;
    }

    auto devicePtr = device.get();
    auto *job = new PUTFileJob(p->account(), p->fullRemotePath(path), std::move(device), headers, _chunksStarted, this);
    _runningJobs.append(job);
    connect(job, &PUTFileJob::finishedSignal, this, &PropagateUploadFileV1::slotPutFinished);
    connect(job, &PUTFileJob::uploadProgress, this, &PropagateUploadFileV1::slotUploadProgress);
    connect(job, &PUTFileJob::uploadProgress, devicePtr, &UploadDevice::slotJobUploadProgress);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
    if (isFinalChunk)
        scaleTimeoutToFileSize(job, _fileToUpload._size);
    job->start();
    p->_activeJobList.append(this);
    _chunksStarted++;

    // Chunks other than the last may go in parallel, within the transfer limit.
    const bool parallelChunkUpload = parallelChunksAllowed(*p->account());
    if (!parallelChunkUpload || (_resumeChunk + _chunksStarted >= _totalChunks - 1)) {
        p->scheduleNextJob();
        return;
    }

    if (p->_activeJobList.count() < p->maximumActiveTransferJob() && _chunksStarted < _totalChunks)
        startNextChunk();

    if (_totalChunks - _chunksStarted <= 0)
        p->scheduleNextJob();
}

void PropagateUploadFileV1::slotPutFinished()
{
    auto *job = qobject_cast<PUTFileJob *>(sender());
    ASSERT(job);
    auto p = propagator();

    slotJobDestroyed(job);
    p->_activeJobList.removeOne(this);

    if (_finished) {
        // The outcome is decided; late answers change nothing.
        return;
    }

    _item->_httpErrorCode = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    _item->_requestId = job->requestId();
    const QNetworkReply::NetworkError err = job->reply()->error();
    if (err != QNetworkReply::NoError) {
        commonErrorHandling(job);
        return;
    }
    // Only a reply that arrived has a time: a cancelled one has none.
    _item->_responseTimestamp = job->responseTimestamp();
    if (failUnlessAnswered(job))
        return;

    // The server processes the request on its own time; poll for the result.
    if (_item->_httpErrorCode == 202) {
        const QString path = QString::fromUtf8(job->reply()->rawHeader("VY-JobStatus-Location"));
        if (path.isEmpty()) {
            done(SyncFileItem::NormalError, tr("Poll URL missing"), ErrorCategory::GenericError);
            return;
        }
        _finished = true;
        startPollJob(path);
        return;
    }

    // Only the answer that completes the file carries an etag.
    const QByteArray etag = getEtagFromReply(job->reply());
    _finished = !etag.isEmpty();

    const QString fullFilePath = p->fullLocalPath(_item->_file);
    if (!FileSystem::fileExists(fullFilePath)) {
        if (!_finished) {
            abortAndFail(SyncFileItem::SoftError, tr("The local file was removed during sync."));
            return;
        } else {
            p->_anotherSyncNeeded = true;
        }
    }

    if (_item->_modtime <= 0)
        qCWarning(lcPropagateUploadV1) << "invalid modified time" << _item->_file << _item->_modtime;
    if (!FileSystem::verifyFileUnchanged(fullFilePath, _item->_size, _item->_modtime)) {
        p->_anotherSyncNeeded = true;
        if (!_finished) {
            abortAndFail(SyncFileItem::SoftError, tr("Local file changed during sync."));
            return;
        }
    }

    if (!_finished) {
        if (_chunksStarted >= _totalChunks) {
            if (!_runningJobs.empty()) {
                return;
            }
            done(SyncFileItem::NormalError, tr("The server did not acknowledge the last chunk. (No e-tag was present)"),
                ErrorCategory::GenericError);
            return;
        }

        // Progress was made: the item is no longer failing.
        if (_item->_hasBlacklistEntry) {
            p->_journal->wipeErrorBlacklistEntry(_item->_file);
            _item->_hasBlacklistEntry = false;
        }

        // Resume after the last chunk that is certainly complete: a lower
        // chunk may still be on its way.
        int currentChunk = job->_chunk;
        for (auto *runningJob : qAsConst(_runningJobs)) {
            if (auto *putJob = qobject_cast<PUTFileJob *>(runningJob))
                currentChunk = qMin(currentChunk, putJob->_chunk - 1);
        }

        SyncJournalDb::UploadInfo pi;
        pi._valid = true;
        pi._chunk = (currentChunk + _resumeChunk + 1) % _totalChunks;
        pi._transferid = _transferId;
        pi._modtime = _item->_modtime;
        pi._errorCount = 0;
        pi._contentChecksum = _item->_checksumHeader;
        pi._size = _item->_size;
        p->_journal->setUploadInfo(_item->_file, pi);
        p->_journal->commit(QStringLiteral("Upload info"));
        startNextChunk();
        return;
    }

    // The server holds the whole file now.
    const QByteArray fid = job->reply()->rawHeader("VY-FileID");
    if (!fid.isEmpty()) {
        if (!_item->_fileId.isEmpty() && _item->_fileId != fid)
            qCWarning(lcPropagateUploadV1) << "File ID changed!" << _item->_fileId << fid;
        _item->_fileId = fid;
    }

    _item->_etag = etag;

    if (job->reply()->rawHeader("X-VY-MTime") != "accepted") {
        qCWarning(lcPropagateUploadV1) << "Server does not support X-VY-MTime" << job->reply()->rawHeader("X-VY-MTime");
    }

    finalize();
}

void PropagateUploadFileV1::slotUploadProgress(qint64 sent, qint64 total)
{
    // A finished request reports zeros; that is no progress.
    if (sent == 0 && total == 0)
        return;

    const qint64 size = chunkSize();
    int progressChunk = _chunksStarted + _resumeChunk - 1;
    if (progressChunk >= _totalChunks)
        progressChunk = _chunksStarted - 1;

    // Bytes of the chunks before the running ones; the last chunk never
    // runs alongside others, so all counted chunks are full.
    qint64 amount = progressChunk * size;

    sender()->setProperty("byteWritten", sent);
    if (_runningJobs.count() > 1) {
        amount -= (_runningJobs.count() - 1) * size;
        for (QObject *j : qAsConst(_runningJobs))
            amount += j->property("byteWritten").toULongLong();
    } else {
        amount += sent;
    }
    propagator()->reportProgress(*_item, amount);
}

void PropagateUploadFileV1::abort(PropagatorJob::AbortType abortType)
{
    abortRunningJobs(abortType, [this, abortType](AbstractNetworkJob *job) {
        if (auto *putJob = qobject_cast<PUTFileJob *>(job)) {
            // The fully sent last chunk is left to finish: aborting it now
            // could leave the server with the file but us without its etag.
            if (abortType == AbortType::Asynchronous && _totalChunks > 0
                && (_chunksStarted + _resumeChunk) % _totalChunks == 0 && putJob->device() && putJob->device()->atEnd()) {
                return false;
            }
        }
        return true;
    });
}

} // namespace VYC
