/*
 * Drives a chunked upload as a chain of network jobs, where the slot that receives one reply
 * starts the next step. doStartUpload either lists the chunks of a recorded transfer or goes to
 * startNewUpload, which creates the collection; both ways lead to startNextChunk, which
 * slotPutFinished calls again until the whole file is sent and a MOVE follows. _sent and
 * _nextChunk carry the position between these steps, and the journal record carries the transfer
 * id between runs. The propagator's _activeJobList must hold this object while a step is under
 * way, so its appends and removals have to stay paired across the slots.
 */
#include "propagateuploadng.h"

#include <QDir>
#include <QLoggingCategory>

#include "common/syncjournaldb.h"
#include "downloadsupport.h"
#include "filesystem.h"
#include "filesystembase.h"
#include "networkjobs.h"
#include "propagatedownload.h"
#include "propagateremotemove.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcPropagateUploadNG, "skarvelin.sync.propagator.upload.ng", QtInfoMsg)

namespace {

template <typename Container, typename Value>
void removeAll(Container &c, const Value &v)
{
    // std::remove moves the kept elements to the front and returns the new end; erase then cuts
    // off the rest. A value that is not in the container leaves it unchanged.
    c.erase(std::remove(c.begin(), c.end(), v), c.end());
}

} // namespace

// Scales the measured chunk to the target time, then goes halfway from the current size towards
// that prediction. With a current size and a chunk of 10,000,000 bytes, 30,000 ms taken and a
// target of 60,000 ms, the prediction is 20,000,000 and the result 15,000,000, before the limits
// apply.
qint64 PropagateUploadFileNG::nextChunkSize(qint64 currentChunkSize, qint64 chunkSizeInFlight, qint64 uploadTimeMs,
    qint64 targetMs, qint64 minChunkSize, qint64 maxChunkSize)
{
    // The lower bound of 1 keeps an upload time of zero from dividing by zero. Multiplying before
    // dividing keeps the precision that an integer ratio of the two times would lose.
    const qint64 predicted = targetMs * chunkSizeInFlight / std::max<qint64>(uploadTimeMs, 1);
    // Averaging with the previous size damps the swings of single chunks.
    const qint64 next = currentChunkSize / 2 + predicted / 2;
    // qBound needs an upper limit that is not below the lower one. If the configured maximum is
    // smaller than the minimum, the minimum wins and is returned.
    return qBound(minChunkSize, next, std::max(minChunkSize, maxChunkSize));
}

// Builds the URL from the current _transferId, so a request aimed at an old collection must take
// its URL before startNewUpload replaces the id. Chunk 12 becomes the last path segment
// 0000000000000012.
QUrl PropagateUploadFileNG::chunkUrl(int chunk) const
{
    QString path = QString::number(_transferId);
    if (chunk >= 0) {
        // Zero-padded so that the server sorts the chunk names by number.
        path += QLatin1Char('/') + QStringLiteral("%1").arg(chunk, 16, 10, QLatin1Char('0'));
    }
    return Utility::concatUrlPath(propagator()->account()->davUploadsUrl(), path);
}

void PropagateUploadFileNG::doStartUpload()
{
    auto p = propagator();
    // This entry stays in place through the listing, or through the creation of a new collection.
    // slotPropfindFinished or slotMkColFinished takes it out again.
    p->_activeJobList.append(this);

    const SyncJournalDb::UploadInfo progressInfo = p->_journal->getUploadInfo(_item->_file);
    if (_item->_modtime <= 0)
        qCWarning(lcPropagateUploadNG) << "invalid modified time" << _item->_file << _item->_modtime;

    // A transfer id of 0 means there is no collection to return to: the V1 upload writes such
    // records for files it sends in a single request.
    if (progressInfo._valid && progressInfo._transferid != 0) {
        if (progressInfo._modtime == _item->_modtime && progressInfo._size == _item->_size) {
            _transferId = progressInfo._transferid;
            auto job = new LsColJob(p->account(), chunkUrl(), this);
            _runningJobs.push_back(job);
            // The content length is what slotPropfindIterate stores per chunk. Chunk sizes vary
            // during a transfer, so the resume offset has to be summed from these values and
            // cannot be computed from a chunk count.
            job->setProperties(QList<QByteArray>() << "resourcetype"
                                                   << "getcontentlength");
            connect(job, &LsColJob::finishedWithoutError, this, &PropagateUploadFileNG::slotPropfindFinished);
            connect(job, &LsColJob::finishedWithError, this, &PropagateUploadFileNG::slotPropfindFinishedWithError);
            connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
            // The entries arrive one by one through this signal and fill _chunksOnServer, which
            // slotPropfindFinished evaluates once the listing is complete.
            connect(job, &LsColJob::directoryListingIterated, this, &PropagateUploadFileNG::slotPropfindIterate);
            job->start();
            return;
        }
        // The file changed since that transfer began: its chunks are of no use.
        _transferId = progressInfo._transferid;
        // The outcome of this delete is not awaited, since the new upload goes into a collection
        // with another id. The URL is built here while _transferId still names the old collection.
        auto job = new DeleteJob(p->account(), chunkUrl(), this);
        job->start();
    }

    startNewUpload();
}

void PropagateUploadFileNG::slotPropfindIterate(const QString &name, const QMap<QString, QString> &properties)
{
    if (name == chunkUrl().path(QUrl::FullyDecoded))
        return; // the collection itself

    bool ok = false;
    const QString chunkName = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    // The padded name parses as a decimal number, so 0000000000000012 gives key 12. Entries whose
    // last segment is not a number are skipped and do not count as chunks.
    const qint64 chunkId = chunkName.toLongLong(&ok);
    if (ok) {
        ChunkOnServer chunkinfo;
        chunkinfo.size = properties.value(QStringLiteral("getcontentlength")).toLongLong();
        chunkinfo.name = chunkName;
        _chunksOnServer[chunkId] = chunkinfo;
    }
}

void PropagateUploadFileNG::slotPropfindFinished()
{
    auto job = qobject_cast<LsColJob *>(sender());
    removeAll(_runningJobs, job);
    auto p = propagator();
    // The listing step ends here. startNextChunk adds its own entry when it starts a request,
    // while the branches that delete chunks or start over must append this object again first.
    p->_activeJobList.removeOne(this);

    _nextChunk = 0;
    _sent = 0;
    // Counts the unbroken run of chunks from 0 and removes them from the map, so that what remains
    // lies behind a gap. If the server holds chunks 0, 1 and 3 of 10 MB each, _sent becomes 20 MB,
    // _nextChunk becomes 2 and chunk 3 is left over.
    while (_chunksOnServer.contains(_nextChunk)) {
        _sent += _chunksOnServer.value(_nextChunk).size;
        _chunksOnServer.remove(_nextChunk);
        ++_nextChunk;
    }

    if (_sent > _fileToUpload._size) {
        // The server holds more than the file: the chunks cannot belong to
        // this content. Throw them away and start over.
        qCCritical(lcPropagateUploadNG) << "Inconsistency while resuming " << _item->_file
                                        << ": the size on the server (" << _sent
                                        << ") is bigger than the size of the file (" << _fileToUpload._size << ")";
        // The order matters: the delete takes the URL of the old collection, then the active entry
        // is restored because startNewUpload asserts it, and then the transfer id is replaced.
        auto deleteJob = new DeleteJob(p->account(), chunkUrl(), this);
        deleteJob->start();
        p->_activeJobList.append(this);
        startNewUpload();
        return;
    }

    qCInfo(lcPropagateUploadNG) << "Resuming " << _item->_file << " from chunk " << _nextChunk << "; sent =" << _sent;

    if (!_chunksOnServer.isEmpty()) {
        qCInfo(lcPropagateUploadNG) << "To Delete" << _chunksOnServer.keys();
        // One entry covers the whole batch of deletes. slotDeleteJobFinished gives it up when the
        // last of them has answered, or hands it on to startNewUpload.
        p->_activeJobList.append(this);
        _staleChunkDeleteFailed = false;
        // Chunks after a gap would be assembled in the wrong place.
        for (auto it = _chunksOnServer.cbegin(); it != _chunksOnServer.cend(); ++it) {
            QUrl url = Utility::concatUrlPath(chunkUrl(), it->name);
            auto deleteJob = new DeleteJob(p->account(), url, this);
            connect(deleteJob, &DeleteJob::finishedSignal, this, &PropagateUploadFileNG::slotDeleteJobFinished);
            connect(deleteJob, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
            _runningJobs.push_back(deleteJob);
            deleteJob->start();
        }
        _chunksOnServer.clear();
        return;
    }

    startNextChunk();
}

void PropagateUploadFileNG::slotPropfindFinishedWithError()
{
    auto job = qobject_cast<LsColJob *>(sender());
    removeAll(_runningJobs, job);
    QNetworkReply::NetworkError err = job->reply()->error();
    const int httpErrorCode = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const auto status = itemStatusFromNetworkError(err, httpErrorCode, &propagator()->_anotherSyncNeeded);
    // A fatal error ends the item, so the active entry is dropped here. In the other cases it
    // stays, because startNewUpload expects to find exactly one.
    if (status == SyncFileItem::FatalError) {
        _item->_requestId = job->requestId();
        propagator()->_activeJobList.removeOne(this);
        abortAndFail(status, job->errorStringParsingBody());
        return;
    }
    // The collection is gone (or could not be listed): begin afresh.
    startNewUpload();
}

void PropagateUploadFileNG::slotDeleteJobFinished()
{
    auto job = qobject_cast<DeleteJob *>(sender());
    Q_ASSERT(job);
    removeAll(_runningJobs, job);

    const QNetworkReply::NetworkError err = job->reply()->error();
    // A chunk that is already gone is as good as a deleted one, so a not-found reply does not
    // count as a failure.
    if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError) {
        const int httpStatus = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const auto status = itemStatusFromNetworkError(err, httpStatus);
        if (status == SyncFileItem::FatalError) {
            _item->_requestId = job->requestId();
            propagator()->_activeJobList.removeOne(this);
            abortAndFail(status, job->errorString());
            return;
        }
        qCWarning(lcPropagateUploadNG) << "DeleteJob errored out" << job->errorString() << job->reply()->url();
        _staleChunkDeleteFailed = true;
    }

    // Nothing is sent until the last delete has answered. A single failed delete is remembered in
    // _staleChunkDeleteFailed and decides the way on, whatever the order of the replies.
    if (_runningJobs.empty()) {
        if (_staleChunkDeleteFailed) {
            // A chunk we could not remove would end up in the file: use a
            // fresh collection instead.
            startNewUpload();
        } else {
            propagator()->_activeJobList.removeOne(this);
            startNextChunk();
        }
    }
}

// Starts a transfer from offset zero under a new id. The caller must have put this object in
// _activeJobList exactly once; slotMkColFinished removes that entry.
void PropagateUploadFileNG::startNewUpload()
{
    auto p = propagator();
    Q_ASSERT(p->_activeJobList.count(this) == 1);

    // The random part gives another attempt at the same file a different collection name. The
    // shift puts the low 16 bits of the size into the upper half of the id.
    _transferId = uint(qHash(_fileToUpload._file)) ^ uint(Utility::rand()) ^ uint(_item->_modtime)
        ^ (uint(_fileToUpload._size) << 16);
    // A failed resume may have left both at a later position, so they are reset before the first
    // chunk is cut.
    _sent = 0;
    _nextChunk = 0;

    p->reportProgress(*_item, 0);

    SyncJournalDb::UploadInfo pi;
    pi._valid = true;
    pi._transferid = _transferId;
    pi._modtime = _item->_modtime;
    if (_item->_modtime <= 0)
        qCWarning(lcPropagateUploadNG) << "invalid modified time" << _item->_file << _item->_modtime;
    pi._chunk = 0;
    pi._errorCount = 0;
    pi._contentChecksum = _item->_checksumHeader;
    pi._size = _item->_size;
    // The record is committed before the collection is requested, so a run that ends early leaves
    // an id to resume from. If the collection was never created, the next run's listing fails and
    // slotPropfindFinishedWithError starts anew.
    p->_journal->setUploadInfo(_item->_file, pi);
    p->_journal->commit(QStringLiteral("Upload info"));

    QMap<QByteArray, QByteArray> headers;
    headers[QByteArrayLiteral("VY-Total-Length")] = QByteArray::number(_fileToUpload._size);
    auto job = new MkColJob(p->account(), chunkUrl(), headers, this);
    // Both outcomes go to the same slot, which tells them apart by the network error and the HTTP
    // status.
    connect(job, &MkColJob::finishedWithError, this, &PropagateUploadFileNG::slotMkColFinished);
    connect(job, &MkColJob::finishedWithoutError, this, &PropagateUploadFileNG::slotMkColFinished);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
    job->start();
}

void PropagateUploadFileNG::slotMkColFinished()
{
    propagator()->_activeJobList.removeOne(this);
    auto job = qobject_cast<MkColJob *>(sender());
    removeAll(_runningJobs, job);
    QNetworkReply::NetworkError err = job->reply()->error();
    _item->_httpErrorCode = quint16(job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());

    // 201 is the one status that says the collection was created. Any other, even a successful
    // one, ends the upload before chunks are sent.
    if (err != QNetworkReply::NoError || _item->_httpErrorCode != 201) {
        _item->_requestId = job->requestId();
        const auto status =
            itemStatusFromNetworkError(err, _item->_httpErrorCode, &propagator()->_anotherSyncNeeded);
        abortAndFail(status, job->errorStringParsingBody());
        return;
    }

    startNextChunk();
}

// Sends the next piece of the file, or the final MOVE when no bytes remain. The caller must have
// given up its own active entry, because a request started here appends a new one.
void PropagateUploadFileNG::startNextChunk()
{
    auto p = propagator();
    if (p->_abortRequested)
        return;

    const qint64 fileSize = _fileToUpload._size;
    // For a file of 25 MB in chunks of 10 MB the sizes are 10, 10 and 5, and the fourth call gets
    // 0, which leads to the MOVE. An empty file gets 0 at once and is assembled without any chunk.
    _chunkSizeInFlight = qMin(p->_chunkSize, fileSize - _sent);

    if (_sent > fileSize || (_chunkSizeInFlight <= 0 && _sent < fileSize)) {
        // Assembling now would store a file that lacks its end, or one
        // longer than the file.
        abortAndFail(SyncFileItem::NormalError,
            tr("Cannot upload %1 in chunks of %2 bytes").arg(QDir::toNativeSeparators(_item->_file)).arg(p->_chunkSize));
        return;
    }

    if (_chunkSizeInFlight == 0) {
        // Everything is on the server: assemble the file in its place.
        _finished = true;
        const QString destination = QDir::cleanPath(p->account()->davUrl().path(QUrl::FullyDecoded)
            + p->fullRemotePath(_fileToUpload._file));
        auto headers = PropagateUploadFileCommon::headers();

        // MOVE knows no If-Match: the condition on the destination's etag
        // goes into an "If" header that names the destination.
        const auto ifMatch = headers.find(QByteArrayLiteral("If-Match"));
        if (ifMatch != headers.end()) {
            // The header lookup by iterator stays valid while this entry is inserted, since QMap
            // does not move its nodes. The old header can therefore be erased through the same
            // iterator afterwards.
            headers[QByteArrayLiteral("If")] =
                "<" + p->account()->encodedDavPath(destination) + "> ([" + ifMatch.value() + "])";
            headers.erase(ifMatch);
        }
        if (!_transmissionChecksumHeader.isEmpty()) {
            qCInfo(lcPropagateUploadNG) << destination << _transmissionChecksumHeader;
            headers[QByteArrayLiteral("VY-Checksum")] = _transmissionChecksumHeader;
        }
        headers[QByteArrayLiteral("VY-Total-Length")] = QByteArray::number(fileSize);

        auto job = new MoveJob(p->account(), Utility::concatUrlPath(chunkUrl(), QStringLiteral("/.file")),
            destination, headers, this);
        _runningJobs.push_back(job);
        connect(job, &MoveJob::finishedSignal, this, &PropagateUploadFileNG::slotMoveJobFinished);
        connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
        p->_activeJobList.append(this);
        scaleTimeoutToFileSize(job, fileSize);
        job->start();
        return;
    }

    std::unique_ptr<UploadDevice> device = makeUploadDevice(_sent, _chunkSizeInFlight);
    // A file that cannot be opened or read at this moment gives a soft error. A locked file is
    // also reported to the propagator through seenLockedFile.
    if (!device->open(QIODevice::ReadOnly)) {
        qCWarning(lcPropagateUploadNG) << "Could not prepare upload device: " << device->errorString();
        if (FileSystem::isFileLocked(_fileToUpload._path))
            emit p->seenLockedFile(_fileToUpload._path);
        abortAndFail(SyncFileItem::SoftError, device->errorString());
        return;
    }

    QMap<QByteArray, QByteArray> headers;
    // The offset is where this chunk begins, so it must be written before _sent is advanced past
    // the chunk.
    headers[QByteArrayLiteral("VY-Chunk-Offset")] = QByteArray::number(_sent);

    // From here on _sent counts the chunk as sent although its request has not started.
    // slotUploadProgress corrects for that, and slotPutFinished relies on it to recognise the last
    // chunk.
    _sent += _chunkSizeInFlight;
    const QUrl url = chunkUrl(_nextChunk);

    // The job takes ownership of the device in the next statement and leaves the unique_ptr empty,
    // so the plain pointer for the progress connection has to be taken first.
    UploadDevice *devicePtr = device.get();
    auto job = new PUTFileJob(p->account(), url, std::move(device), headers, _nextChunk, this);
    _runningJobs.push_back(job);

    connect(job, &PUTFileJob::finishedSignal, this, &PropagateUploadFileNG::slotPutFinished);
    connect(job, &PUTFileJob::uploadProgress, this, &PropagateUploadFileNG::slotUploadProgress);
    connect(job, &PUTFileJob::uploadProgress, devicePtr, &UploadDevice::slotJobUploadProgress);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
    job->start();
    p->_activeJobList.append(this);
    _nextChunk++;
}

void PropagateUploadFileNG::slotPutFinished()
{
    auto job = qobject_cast<PUTFileJob *>(sender());
    Q_ASSERT(job);
    removeAll(_runningJobs, job);
    auto p = propagator();
    p->_activeJobList.removeOne(this);

    if (_finished)
        return; // an old reply after the outcome was decided

    const QNetworkReply::NetworkError err = job->reply()->error();
    if (err != QNetworkReply::NoError) {
        _item->_httpErrorCode = quint16(job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
        _item->_requestId = job->requestId();
        commonErrorHandling(job);
        return;
    }
    if (failUnlessAnswered(job))
        return;

    const qint64 targetDuration = qint64(p->syncOptions()._targetChunkUploadDuration.count());
    // A target duration of zero turns the adaptation off, and the chunk size stays as it is.
    if (targetDuration > 0) {
        const qint64 uploadTime = qint64(job->msSinceStart().count()) + 1; // never 0
        const qint64 predicted = targetDuration * _chunkSizeInFlight / uploadTime;
        // The new size is stored in the propagator and not in this object, so it also applies to
        // chunked uploads that start later in the same run.
        p->_chunkSize = nextChunkSize(p->_chunkSize, _chunkSizeInFlight, uploadTime, targetDuration,
            p->syncOptions()._minChunkSize, p->syncOptions()._maxChunkSize);
        qCInfo(lcPropagateUploadNG) << "Chunked upload of" << _chunkSizeInFlight << "bytes took" << uploadTime
                                    << "ms, desired is" << targetDuration << "ms, expected good chunk size is"
                                    << predicted << "bytes and nudged next chunk size to " << p->_chunkSize
                                    << "bytes";
    }

    // True once the chunk just confirmed was the last. The checks below then no longer abort: with
    // all bytes on the server the file is still assembled, and a local change or removal merely
    // requests another sync.
    _finished = _sent == _item->_size;

    const QString fullFilePath = p->fullLocalPath(_item->_file);
    if (!FileSystem::fileExists(fullFilePath)) {
        if (!_finished) {
            abortAndFail(SyncFileItem::SoftError, tr("The local file was removed during sync."));
            return;
        }
        p->_anotherSyncNeeded = true;
    }

    if (_item->_modtime <= 0)
        qCWarning(lcPropagateUploadNG) << "invalid modified time" << _item->_file << _item->_modtime;

    // The chunks are read from disk at different times, so a change between two of them would mix
    // old and new content. The size and modification time are therefore checked after every
    // confirmed chunk.
    if (!FileSystem::verifyFileUnchanged(fullFilePath, _item->_size, _item->_modtime)) {
        p->_anotherSyncNeeded = true;
        if (!_finished) {
            abortAndFail(SyncFileItem::SoftError, tr("Local file changed during sync."));
            return;
        }
    } else if (!_finished) {
        // A chunk went through: the transfer makes progress again.
        if (_item->_hasBlacklistEntry) {
            p->_journal->wipeErrorBlacklistEntry(_item->_file);
            _item->_hasBlacklistEntry = false;
        }
        // The record is read back and written with just the error count changed, which keeps the
        // transfer id that a later resume needs.
        SyncJournalDb::UploadInfo pi = p->_journal->getUploadInfo(_item->_file);
        pi._errorCount = 0;
        p->_journal->setUploadInfo(_item->_file, pi);
        p->_journal->commit(QStringLiteral("Upload info"));
    }

    // After the last chunk this call finds no bytes left and sends the MOVE.
    startNextChunk();
}

void PropagateUploadFileNG::slotMoveJobFinished()
{
    auto p = propagator();
    p->_activeJobList.removeOne(this);
    auto job = qobject_cast<MoveJob *>(sender());
    removeAll(_runningJobs, job);
    const QNetworkReply::NetworkError err = job->reply()->error();
    _item->_httpErrorCode = quint16(job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    _item->_requestId = job->requestId();

    if (err != QNetworkReply::NoError) {
        commonErrorHandling(job);
        return;
    }
    // Only a reply that arrived has a time: a cancelled one has none.
    _item->_responseTimestamp = job->responseTimestamp();

    // 202 means the server has accepted the MOVE but is still working on it. The result is then
    // fetched by polling the path given in the reply, and the file id and etag are not read here.
    if (_item->_httpErrorCode == 202) {
        const QString path = QString::fromUtf8(job->reply()->rawHeader("VY-JobStatus-Location"));
        if (path.isEmpty()) {
            done(SyncFileItem::NormalError, tr("Poll URL missing"));
            return;
        }
        _finished = true;
        startPollJob(path);
        return;
    }

    // For a MOVE, 201 stands for a newly created destination and 204 for a replaced one.
    if (_item->_httpErrorCode != 201 && _item->_httpErrorCode != 204) {
        abortAndFail(SyncFileItem::NormalError,
            tr("Unexpected return code from server (%1)").arg(_item->_httpErrorCode));
        return;
    }

    const QByteArray fid = job->reply()->rawHeader("VY-FileID");
    if (fid.isEmpty()) {
        qCWarning(lcPropagateUploadNG) << "Server did not return a VY-FileID" << _item->_file;
        abortAndFail(SyncFileItem::NormalError, tr("Missing File ID from server"));
        return;
    }
    // A different id is logged and then taken over; it does not fail the upload.
    if (!_item->_fileId.isEmpty() && _item->_fileId != fid)
        qCWarning(lcPropagateUploadNG) << "File ID changed!" << _item->_fileId << fid;
    _item->_fileId = fid;

    // The item needs both the file id and the etag of the assembled file before finalize may run.
    // A reply without either one fails the item although the MOVE itself succeeded.
    _item->_etag = getEtagFromReply(job->reply());
    if (_item->_etag.isEmpty()) {
        qCWarning(lcPropagateUploadNG) << "Server did not return an ETAG" << _item->_file;
        abortAndFail(SyncFileItem::NormalError, tr("Missing ETag from server"));
        return;
    }
    finalize();
}

void PropagateUploadFileNG::slotUploadProgress(qint64 sent, qint64 total)
{
    // The last report of a finished request is 0/0.
    if (sent == 0 && total == 0)
        return;
    // _sent already includes the whole running chunk, so its unsent part is taken off. With _sent
    // at 30 MB and 4 of 10 MB transferred, the reported progress is 24 MB.
    propagator()->reportProgress(*_item, _sent + sent - total);
}

void PropagateUploadFileNG::abort(PropagatorJob::AbortType abortType)
{
    // An asynchronous abort lets the assembling MOVE finish: cut off, it
    // would leave the outcome unknown.
    abortRunningJobs(abortType, [abortType](AbstractNetworkJob *job) {
        // The predicate returns true for jobs that are to be cut off. In an asynchronous abort
        // that covers running chunks, listings and deletes but spares a MOVE; other kinds of abort
        // stop the MOVE as well.
        return abortType != AbortType::Asynchronous || !qobject_cast<MoveJob *>(job);
    });
}

} // namespace VYC
