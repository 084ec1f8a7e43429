/*
 * Uploads files in batches, many in one request. scheduleSelfOrChild takes a batch from _items;
 * each file is then opened, checksummed and checked, and preparationEnded sends the request once
 * no name is left in _pendingChecksumFiles. slotPutFinished matches the JSON reply to the files
 * sent, finalize writes their records and reports them, and checkPropagationIsDone starts the next
 * batch or ends the job. Results go through done, which accepts an item once. A file that fails
 * during preparation needs done and then preparationEnded, or its batch never becomes complete.
 */
#include "bulkpropagatorjob.h"

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QUrlQuery>

#include <cmath>

#include <sys/stat.h>

#include "checksums.h"
#include "common/syncjournaldb.h"
#include "filesystem.h"
#include "filesystembase.h"
#include "propagateupload.h"
#include "putmultifilejob.h"
#include "syncengine.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcBulkPropagatorJob, "skarvelin.sync.propagator.bulkupload", QtInfoMsg)

namespace {

const QLatin1String recallTag(".sys.admin#recall#");

// Three minutes per 10^9 bytes, at most thirty minutes, never below the
// request's own timeout.
qint64 timeoutForBytes(qint64 current, qint64 totalBytes)
{
    // 10^9 bytes give 180000 ms, three minutes, and 2 * 10^10 bytes give 3600000, which is cut to
    // 1800000. 50000000 bytes give 9000, so a longer timeout already set on the request wins.
    const auto scaled = std::llround(double(totalBytes) * 180000.0 / 1e9);
    return std::max<qint64>(current, std::min<qint64>(scaled, 30 * 60 * 1000));
}

} // namespace

BulkPropagatorJob::BulkPropagatorJob(FernwoldPropagator *propagator, const std::deque<SyncFileItemPtr> &items)
    : PropagatorJob(propagator)
    , _items(items)
{
    _filesToUpload.reserve(batchSize);
    _pendingChecksumFiles.reserve(batchSize);
}

// Prepares the next batch, taking at most batchSize items off the front of _items. It refuses
// while an earlier batch is still being prepared, since _pendingChecksumFiles tracks one batch at
// a time. A request already on its way does not stop it, as _jobs is not looked at.
bool BulkPropagatorJob::scheduleSelfOrChild()
{
    if (_items.empty() || !_pendingChecksumFiles.empty())
        return false;

    _state = Running;
    // A file that fails at once must not start the next batch from inside
    // this loop: the batch is only complete once the loop is done.
    _dispatching = true;
    for (int i = 0; i < batchSize && !_items.empty(); ++i) {
        const SyncFileItemPtr currentItem = _items.front();
        _items.pop_front();
        // Entered before the file is started, because startUploadFile can fail at once and remove
        // the name again through preparationEnded.
        _pendingChecksumFiles.insert(currentItem->_file);

        UploadFileInfo fileToUpload;
        fileToUpload._file = currentItem->_file;
        fileToUpload._size = currentItem->_size;
        fileToUpload._path = propagator()->fullLocalPath(fileToUpload._file);
        qCDebug(lcBulkPropagatorJob) << "Scheduling bulk propagator job:" << this << "and starting upload of item"
                                     << "with file:" << fileToUpload._file << "with size:" << fileToUpload._size
                                     << "with path:" << fileToUpload._path;
        startUploadFile(currentItem, fileToUpload);
    }
    _dispatching = false;
    // checkPropagationIsDone calls back into this method while items are left, so several batches
    // that fail at once are worked through by recursion; it ends because each round takes items
    // away.
    if (_pendingChecksumFiles.empty()) {
        // Every file of the batch failed at once.
        checkPropagationIsDone();
        return false;
    }

    if (!_items.empty())
        return false;
    return _filesToUpload.empty();
}

// First step of a file's preparation. A name that clashes by case is rejected before the file is
// opened. done comes before preparationEnded, because the latter may end the whole job and emit
// finished.
void BulkPropagatorJob::startUploadFile(SyncFileItemPtr item, UploadFileInfo fileToUpload)
{
    if (propagator()->_abortRequested)
        return;

    if (propagator()->hasCaseClashAccessibilityProblem(fileToUpload._file)) {
        done(item, SyncFileItem::NormalError,
            tr("File %1 cannot be uploaded because another file with the same name, differing only in case, exists")
                .arg(QDir::toNativeSeparators(item->_file)),
            ErrorCategory::GenericError);
        preparationEnded(fileToUpload._file, true);
        return;
    }

    slotComputeTransmissionChecksum(item, fileToUpload);
}

// Opens the local file once and keeps the handle, so that the checksum, the later checks and the
// request body come from the same open file. Without a handle there are two outcomes: a file that
// is too young is held back with NoStatus and no error text, while anything else is reported with
// the status that opening gave.
void BulkPropagatorJob::slotComputeTransmissionChecksum(SyncFileItemPtr item, UploadFileInfo fileToUpload)
{
    auto opened = DiscoveredLocalFile::open(propagator()->localTree(), fileToUpload._path, *item);
    if (!opened.handle && opened.status == SyncFileItem::SoftError
        && propagator()->holdBackWhileTooYoung(*item, opened.modtime)) {
        // Saved again since discovery, a moment ago: it waits for its age.
        slotOnErrorStartFolderUnlock(item, SyncFileItem::NoStatus, QString(), ErrorCategory::NoError);
        preparationEnded(fileToUpload._file, true);
        return;
    }
    if (!opened.handle) {
        if (opened.status == SyncFileItem::SoftError)
            propagator()->_anotherSyncNeeded = true;
        slotOnErrorStartFolderUnlock(item, opened.status, opened.errorString, ErrorCategory::GenericError);
        preparationEnded(fileToUpload._file, true);
        return;
    }
    fileToUpload._handle = opened.handle;
    fileToUpload._size = opened.size;

    const QByteArray checksumType = uploadChecksumEnabled() ? QByteArrayLiteral("MD5") : QByteArray();
    QByteArray discovered;
    if (checksumReadByDiscovery(*item, checksumType, &discovered)) {
        // Handed on later, as a computed one is: the batch is complete only
        // once every file of it has been dispatched.
        QMetaObject::invokeMethod(
            this,
            [this, item, fileToUpload, checksumType, discovered] {
                slotStartUpload(item, fileToUpload, checksumType, discovered);
            },
            Qt::QueuedConnection);
        return;
    }

    // The lambda's copy of fileToUpload carries the open handle across to slotStartUpload. The
    // ComputeChecksum object is deleted after done through deleteLater, and as a child of this job
    // it goes with the job if done never comes.
    auto computeChecksum = new ComputeChecksum(this);
    computeChecksum->setChecksumType(checksumType);
    connect(computeChecksum, &ComputeChecksum::done, this,
        [this, item, fileToUpload](const QByteArray &type, const QByteArray &checksum) {
            slotStartUpload(item, fileToUpload, type, checksum);
        });
    connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
    computeChecksum->start(fileToUpload._handle, fileToUpload._size);
}

// Checks the file again once its checksum is known: the time must be valid, old enough and the
// same as the item held. Age is tested before change, so a file saved again a moment ago is held
// back without an error, while an older one that changed is reported as a soft error and asks for
// another sync.
void BulkPropagatorJob::slotStartUpload(SyncFileItemPtr item, UploadFileInfo fileToUpload,
    const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum)
{
    const QString originalFile = fileToUpload._file;
    // Reports the item and then releases it from the batch, under the name with which
    // scheduleSelfOrChild entered it.
    const auto fail = [&](SyncFileItem::Status status, const QString &text) {
        slotOnErrorStartFolderUnlock(item, status, text, ErrorCategory::GenericError);
        preparationEnded(originalFile, true);
    };

    item->_checksumHeader = makeChecksumHeader(transmissionChecksumType, transmissionChecksum);

    // What the checksum was read from is what goes up: it is looked at, not
    // whatever now has its name.
    struct stat st;
    if (::fstat(fileToUpload._handle->fd(), &st) != 0) {
        fail(SyncFileItem::SoftError, tr("Local file changed during sync."));
        return;
    }

    // Keeps the time the item came with, since the comparison further down needs it after the
    // overwrite.
    const qint64 prevModtime = item->_modtime;
    item->_modtime = qint64(st.st_mtim.tv_sec);
    if (item->_modtime <= 0) {
        fail(SyncFileItem::NormalError,
            tr("File %1 has invalid modification time. Do not upload to the server.")
                .arg(QDir::toNativeSeparators(item->_file)));
        return;
    }
    // A file saved a moment ago is probably still being written to, and one
    // dated far in the future (clock skew) is not held back for ever. It is
    // no failure: it goes up in the run that comes once it is old enough.
    if (propagator()->holdBackWhileTooYoung(*item, item->_modtime)) {
        qCDebug(lcBulkPropagatorJob) << "file modified too recently, waiting for its age:" << item->_file;
        fail(SyncFileItem::NoStatus, QString());
        return;
    }
    if (prevModtime != item->_modtime) {
        propagator()->_anotherSyncNeeded = true;
        qCDebug(lcBulkPropagatorJob) << "trigger another sync after checking modified time of item" << item->_file
                                     << "prevModtime" << prevModtime << "Curr" << item->_modtime;
        fail(SyncFileItem::SoftError, tr("Local file changed during syncing. It will be resumed."));
        return;
    }

    // From here on the upload record, Content-Length and the check for changes after the reply use
    // the size read from the open file.
    fileToUpload._size = qint64(st.st_size);
    item->_size = fileToUpload._size;

    doStartUpload(item, fileToUpload, transmissionChecksum);
}

// Last step of preparation: writes the upload record, builds the headers, renames the file locally
// if the item asks for it, and puts the file into _filesToUpload. Nothing is sent here;
// preparationEnded decides that.
void BulkPropagatorJob::doStartUpload(const SyncFileItemPtr &item, UploadFileInfo fileToUpload,
    const QByteArray &transmissionChecksum)
{
    if (propagator()->_abortRequested)
        return;

    // Kept because a rename below changes both _file members, while _pendingChecksumFiles still
    // holds the old name.
    const QString originalFile = fileToUpload._file;
    auto journal = propagator()->_journal;

    SyncJournalDb::UploadInfo pi;
    pi._valid = true;
    pi._chunk = 0;
    pi._transferid = 0; // not chunked
    pi._modtime = item->_modtime;
    pi._errorCount = 0;
    pi._contentChecksum = item->_checksumHeader;
    pi._size = item->_size;
    // Committed with the others of its request, before the request goes out
    // (triggerUpload): a commit per file wrote the same pages again for each.
    journal->setUploadInfo(item->_file, pi);

    auto currentHeaders = headers(item);
    currentHeaders[QByteArrayLiteral("Content-Length")] = QByteArray::number(fileToUpload._size);

    if (!item->_renameTarget.isEmpty() && item->_file != item->_renameTarget) {
        // Discovery wants the file under another name (trailing spaces, for
        // instance): rename it locally before it goes up.
        const QString newFileName = propagator()->fullLocalPath(item->_renameTarget);
        const QString previousFileName = propagator()->fullLocalPath(item->_file);
        emit propagator()->touchedFile(previousFileName);
        emit propagator()->touchedFile(newFileName);
        QString renameError;
        if (!propagator()->localTree().rename(previousFileName, newFileName, &renameError)) {
            done(item, SyncFileItem::NormalError, QStringLiteral("File contains trailing spaces and couldn't be renamed"),
                ErrorCategory::GenericError);
            preparationEnded(originalFile, true);
            return;
        }
        qCWarning(lcBulkPropagatorJob) << "renamed" << previousFileName << "to" << newFileName;
        item->_file = item->_renameTarget;
        fileToUpload._file = item->_file;
        fileToUpload._path = propagator()->fullLocalPath(fileToUpload._file);
        // Renamed, it is still the file that was opened and checked.
        struct stat st;
        // A failed fstat is turned into a time of 0, so it takes the same way out as an invalid
        // time.
        item->_modtime = ::fstat(fileToUpload._handle->fd(), &st) == 0 ? qint64(st.st_mtim.tv_sec) : 0;
        if (item->_modtime <= 0) {
            slotOnErrorStartFolderUnlock(item, SyncFileItem::NormalError,
                tr("File %1 has invalid modified time. Do not upload to the server.")
                    .arg(QDir::toNativeSeparators(item->_file)),
                ErrorCategory::GenericError);
            preparationEnded(originalFile, true);
            return;
        }
    }

    currentHeaders[QByteArrayLiteral("X-File-MD5")] = transmissionChecksum;

    BulkUploadItem newUploadFile;
    newUploadFile._account = propagator()->account();
    newUploadFile._item = item;
    newUploadFile._fileToUpload = fileToUpload;
    newUploadFile._remotePath = propagator()->fullRemotePath(fileToUpload._file);
    newUploadFile._localPath = fileToUpload._path;
    newUploadFile._fileSize = fileToUpload._size;
    newUploadFile._headers = currentHeaders;
    qCInfo(lcBulkPropagatorJob) << newUploadFile._remotePath << "transmission checksum" << transmissionChecksum
                                << fileToUpload._path;
    _filesToUpload.push_back(std::move(newUploadFile));
    preparationEnded(originalFile, false);
}

// Takes one file out of the pending set and acts when the set is empty. With files A, B and C,
// where B fails and A and C are ready, the last one to end sends A and C together. If the batch
// ends with nothing ready, a failure moves the job on through checkPropagationIsDone. While
// scheduleSelfOrChild is still in its loop the name is just removed, as an empty set there does
// not mean a complete batch.
void BulkPropagatorJob::preparationEnded(const QString &originalFile, bool failed)
{
    _pendingChecksumFiles.remove(originalFile);
    if (_dispatching)
        return;
    if (_pendingChecksumFiles.isEmpty() && !_filesToUpload.empty()) {
        triggerUpload();
        return;
    }
    if (failed)
        checkPropagationIsDone();
}

// Sends the prepared files as one request. uploadParametersData and sent grow side by side, so a
// file whose device will not open is in neither and is reported here.
void BulkPropagatorJob::triggerUpload()
{
    auto p = propagator();
    // The upload records of the files that are about to go up.
    p->_journal->commit(QStringLiteral("Upload info"));
    std::vector<BulkUploadItem> batch;
    // Emptied at once, so that new files gather in a fresh list and checkPropagationIsDone, which
    // waits for an empty _filesToUpload, can finish when no device opens.
    batch.swap(_filesToUpload);
    _filesToUpload.reserve(batchSize);

    std::vector<SingleUploadFileData> uploadParametersData;
    uploadParametersData.reserve(batch.size());
    std::vector<BulkUploadItem> sent;
    sent.reserve(batch.size());
    qint64 timeout = 0;
    for (auto &singleFile : batch) {
        std::unique_ptr<UploadDevice> device(new UploadDevice(
            singleFile._fileToUpload._handle, singleFile._localPath, 0, singleFile._fileSize, &p->_bandwidthManager));
        if (!device->open(QIODevice::ReadOnly)) {
            qCWarning(lcBulkPropagatorJob) << "Could not prepare upload device: " << device->errorString();
            if (FileSystem::isFileLocked(singleFile._localPath))
                emit p->seenLockedFile(singleFile._localPath);
            // Only this file fails; the others of the batch still go up.
            abortWithError(singleFile._item, SyncFileItem::NormalError, device->errorString());
            continue;
        }
        // The reply is keyed by this path: slotPutFinished looks each file up under _remotePath.
        singleFile._headers[QByteArrayLiteral("X-File-Path")] = singleFile._remotePath.toUtf8();
        SingleUploadFileData part;
        part._device = std::move(device);
        part._headers = singleFile._headers;
        uploadParametersData.push_back(std::move(part));
        // Despite its name, timeout adds up bytes here; timeoutForBytes turns the sum into
        // milliseconds. The size is read before singleFile is moved from.
        timeout += singleFile._fileSize;
        sent.push_back(std::move(singleFile));
    }

    if (sent.empty()) {
        checkPropagationIsDone();
        return;
    }

    const QUrl bulkUploadUrl = Utility::concatUrlPath(p->account()->url(), QStringLiteral("/remote.php/dav/bulk"));
    // The job takes over the devices and is a child of this object, so it is deleted with it at
    // the latest.
    auto job = new PutMultiFileJob(p->account(), bulkUploadUrl, std::move(uploadParametersData), this);
    connect(job, &PutMultiFileJob::finishedSignal, this, &BulkPropagatorJob::slotPutFinished);
    for (const auto &singleFile : sent) {
        const SyncFileItemPtr item = singleFile._item;
        connect(job, &PutMultiFileJob::uploadProgress, this,
            [this, item](qint64 bytesSent, qint64 total) { slotUploadProgress(item, bytesSent, total); });
    }
    connect(job, &QObject::destroyed, this, &BulkPropagatorJob::slotJobDestroyed);

    job->setTimeout(timeoutForBytes(job->timeoutMsec(), timeout));

    // Registered before start, so that slotPutFinished finds the files of this job however soon it
    // is called.
    _sentFiles.insert(job, std::move(sent));
    _jobs.append(job);
    job->start();
}

// A file of 400 bytes in a body of 2000, of which 500 are sent, is shown at 100. Working in
// doubles keeps the product from overflowing qint64, and the result is capped at the file's size.
void BulkPropagatorJob::slotUploadProgress(SyncFileItemPtr item, qint64 sent, qint64 total)
{
    if (sent == 0 && total == 0)
        return;
    // The request reports the whole body; each file of it is shown at the
    // same share of its own size.
    const qint64 bytes = total > 0 ? qint64(double(item->_size) * double(sent) / double(total)) : 0;
    propagator()->reportProgress(*item, std::min(bytes, item->_size));
}

// After a normal reply slotPutFinished has already removed the job from both containers, and
// nothing is found here.
void BulkPropagatorJob::slotJobDestroyed(QObject *job)
{
    // The job is in QObject's destructor here, no AbstractNetworkJob any
    // more: it is only compared, as a QObject.
    _jobs.erase(std::remove(_jobs.begin(), _jobs.end(), job), _jobs.end());
    // A request that went without a reply (deleted with its parent, say)
    // forgets its files; they have been reported by the abort.
    for (auto it = _sentFiles.begin(); it != _sentFiles.end();) {
        if (static_cast<QObject *>(it.key()) == job)
            it = _sentFiles.erase(it);
        else
            ++it;
    }
}

// Handles the reply to one request. A file named in the JSON is judged by its own entry, even when
// the request as a whole carries an error; a file not named is failed here if there was a network
// error and otherwise left to finalize. A reply that is not valid JSON gives an empty object, so
// that no file counts as named.
void BulkPropagatorJob::slotPutFinished()
{
    auto job = qobject_cast<PutMultiFileJob *>(sender());
    Q_ASSERT(job);
    _jobs.erase(std::remove(_jobs.begin(), _jobs.end(), job), _jobs.end());
    std::vector<BulkUploadItem> sentFiles = _sentFiles.take(job);

    const QNetworkReply::NetworkError error = job->reply()->error();
    const QByteArray replyData = job->reply()->readAll();
    const QJsonObject fullReplyObject = QJsonDocument::fromJson(replyData).object();

    for (const auto &singleFile : sentFiles) {
        const auto member = fullReplyObject.constFind(singleFile._remotePath);
        if (member != fullReplyObject.constEnd()) {
            slotPutFinishedOneFile(singleFile, job, member->toObject());
        } else if (error != QNetworkReply::NoError) {
            singleFile._item->_status = SyncFileItem::NormalError;
            abortWithError(singleFile._item, SyncFileItem::NormalError, tr("Network error: %1").arg(int(error)));
        }
    }

    finalize(sentFiles, fullReplyObject);
}

// Judges one file by its entry in the reply. It ends either in abortWithError, which reports the
// item, or with _status Success and the new metadata in the item, which finalize then records and
// reports.
void BulkPropagatorJob::slotPutFinishedOneFile(const BulkUploadItem &singleFile, PutMultiFileJob *job,
    const QJsonObject &fileReply)
{
    const SyncFileItemPtr &item = singleFile._item;
    qCInfo(lcBulkPropagatorJob) << item->_file << "file headers" << fileReply;

    const auto errorMember = fileReply.value(QStringLiteral("error"));
    // An entry has to carry an error member to count as good: false gives 200, while true, or no
    // such member, gives 412.
    item->_httpErrorCode = (fileReply.contains(QStringLiteral("error")) && !(errorMember.isBool() && errorMember.toBool()))
        ? 200
        : 412;
    item->_responseTimestamp = job->responseTimestamp();
    item->_requestId = job->requestId();
    if (item->_httpErrorCode != 200) {
        checkResettingErrors(item);
        abortWithError(item, SyncFileItem::NormalError, fileReply.value(QStringLiteral("message")).toString());
        return;
    }

    item->_status = SyncFileItem::Success;

    const QByteArray etag = getEtagFromJsonReply(fileReply);
    const bool finished = !etag.isEmpty();
    const QString fullFilePath = propagator()->fullLocalPath(item->_file);

    // Both checks come before the etag test, so an upload without an etag whose local file has
    // vanished or changed is reported as a soft error and not as a missing etag.
    if (!checkFileStillExists(item, finished, fullFilePath))
        return;
    if (!checkFileChanged(item, finished, fullFilePath))
        return;
    if (!finished) {
        // Without the new etag nothing says the server stored this file;
        // recorded as synced, a file that is not there would be deleted
        // here by the next run.
        qCWarning(lcBulkPropagatorJob) << "Server did not return an ETAG" << item->_file;
        abortWithError(item, SyncFileItem::NormalError, tr("Missing ETag from server"));
        return;
    }

    // Has to run before _fileId is overwritten below, as it compares the old id with the reply and
    // logs a difference; it stores nothing.
    computeFileId(item, fileReply);

    item->_etag = etag;
    item->_fileId = fileReply.value(QStringLiteral("fileid")).toString().toLatin1();
    item->_remotePerm = RemotePermissions::fromServerString(fileReply.value(QStringLiteral("permissions")).toString());
    item->_isShared = item->_remotePerm.hasPermission(RemotePermissions::Shared) || item->_sharedByMe;
    item->_lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();

    // A time that the server did not accept is logged and nothing more; the upload still counts as
    // done.
    const QString mtimeState = fileReply.value(QStringLiteral("X-VY-MTime")).toString();
    if (mtimeState != QLatin1String("accepted"))
        qCWarning(lcBulkPropagatorJob) << "Server does not support X-VY-MTime" << mtimeState;
}

// Tries VY-ETag, then ETag, then etag, and returns the first that is not empty. If the reply has
// none of them the result is empty, which slotPutFinishedOneFile takes as not stored.
QByteArray BulkPropagatorJob::getEtagFromJsonReply(const QJsonObject &reply)
{
    const auto read = [&reply](const char *name) {
        const QByteArray raw = reply.value(QLatin1String(name)).toString().toLatin1();
        return parseEtag(raw.constData());
    };
    const QByteArray vyEtag = read("VY-ETag");
    const QByteArray etag = read("ETag");
    const QByteArray lowerEtag = read("etag");
    QByteArray ret = vyEtag;
    if (ret.isEmpty())
        ret = etag;
    if (ret.isEmpty())
        ret = lowerEtag;
    if (!vyEtag.isEmpty() && vyEtag != etag && vyEtag != lowerEtag)
        qCDebug(lcBulkPropagatorJob) << "Quite peculiar, we have an etag != VY-Etag [no problem!]" << vyEtag << etag
                                     << lowerEtag;
    return ret;
}

void BulkPropagatorJob::checkResettingErrors(const SyncFileItemPtr &item) const
{
    const QList<int> resetCodes =
        propagator()->account()->capabilities().httpErrorCodesThatResetFailingChunkedUploads();
    // 412 counts whatever the server's list says; other codes count if the capabilities name them.
    // slotPutFinishedOneFile comes here with 412 for an entry it rejects.
    if (item->_httpErrorCode != 412 && !resetCodes.contains(item->_httpErrorCode))
        return;

    auto journal = propagator()->_journal;
    auto uploadInfo = journal->getUploadInfo(item->_file);
    uploadInfo._errorCount += 1;
    if (uploadInfo._errorCount > 3) {
        qCInfo(lcBulkPropagatorJob) << "Reset transfer of" << item->_file << "due to repeated error"
                                    << item->_httpErrorCode;
        uploadInfo = SyncJournalDb::UploadInfo();
    } else {
        qCInfo(lcBulkPropagatorJob) << "Error count for maybe-reset error" << item->_httpErrorCode << "on file"
                                    << item->_file << "is" << uploadInfo._errorCount;
    }
    journal->setUploadInfo(item->_file, uploadInfo);
    // Committed at once, because finalize commits only if some file of the reply was good.
    journal->commit(QStringLiteral("Upload info"));
}

// A local file that vanished after the server confirmed it is no failure: the result is kept and
// another sync is asked for. Without confirmation the item fails softly, and false tells the
// caller to stop.
bool BulkPropagatorJob::checkFileStillExists(const SyncFileItemPtr &item, bool finished, const QString &fullFilePath)
{
    if (FileSystem::fileExists(fullFilePath))
        return true;
    if (!finished) {
        abortWithError(item, SyncFileItem::SoftError, tr("The local file was removed during sync."));
        return false;
    }
    propagator()->_anotherSyncNeeded = true;
    return true;
}

// Compares the local file with the size and time the item was sent with. A difference asks for
// another sync either way, but a confirmed upload stays valid for the content that was sent, so
// the caller goes on.
bool BulkPropagatorJob::checkFileChanged(const SyncFileItemPtr &item, bool finished, const QString &fullFilePath)
{
    if (FileSystem::verifyFileUnchanged(fullFilePath, item->_size, item->_modtime))
        return true;
    propagator()->_anotherSyncNeeded = true;
    if (!finished) {
        abortWithError(item, SyncFileItem::SoftError, tr("Local file changed during sync."));
        return false;
    }
    return true;
}

void BulkPropagatorJob::computeFileId(const SyncFileItemPtr &item, const QJsonObject &fileReply) const
{
    const QByteArray fid = fileReply.value(QStringLiteral("VY-FileID")).toString().toUtf8();
    if (!fid.isEmpty() && !item->_fileId.isEmpty() && item->_fileId != fid)
        qCWarning(lcBulkPropagatorJob) << "File ID changed!" << item->_fileId << fid;
}

// Closes a request in two passes: the first writes records and commits them together, the second
// reports what is still unreported. An item that failed earlier, or in finalizeOneFile, is already
// in _completedItems and is not reported again. checkPropagationIsDone comes last, once the items
// of the request have their results.
void BulkPropagatorJob::finalize(std::vector<BulkUploadItem> &sentFiles, const QJsonObject &fullReply)
{
    qCDebug(lcBulkPropagatorJob) << "Received a full reply" << fullReply;

    // The records of the files the reply confirms are committed together,
    // before any of them is reported: a commit per file, a hundred in one
    // go on the thread that runs the propagation, held it for long.
    bool finalized = false;
    for (const auto &singleFile : sentFiles) {
        const SyncFileItemPtr &item = singleFile._item;
        if (!fullReply.contains(singleFile._remotePath)) {
            // The answer does not speak of this file: it was not stored, or
            // we cannot know. Either way it must be reported once, and the
            // next run sends it on its own.
            if (!_completedItems.contains(item.data()))
                abortWithError(item, SyncFileItem::NormalError,
                    tr("The server did not confirm the upload of %1").arg(QDir::toNativeSeparators(item->_file)));
            continue;
        }
        if (!item->hasErrorStatus()) {
            finalizeOneFile(singleFile);
            finalized = true;
        }
    }
    if (finalized)
        propagator()->_journal->commit(QStringLiteral("upload file start"));
    for (const auto &singleFile : sentFiles) {
        const SyncFileItemPtr &item = singleFile._item;
        if (!_completedItems.contains(item.data()))
            done(item, item->_status, QString(), ErrorCategory::GenericError);
    }
    sentFiles.clear();

    checkPropagationIsDone();
}

// Stores the result of one confirmed file. A metadata error is reported as fatal, which makes done
// abort the run, whereas a locked file is a soft error of this item.
void BulkPropagatorJob::finalizeOneFile(const BulkUploadItem &oneFile)
{
    const SyncFileItemPtr &item = oneFile._item;
    auto p = propagator();

    const auto result = p->updateMetadata(*item);
    if (!result) {
        done(item, SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(result.error()),
            ErrorCategory::GenericError);
        return;
    }
    if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        done(item, SyncFileItem::SoftError, tr("The file %1 is currently in use").arg(item->_file),
            ErrorCategory::GenericError);
        return;
    }

    // A new file gets a pin state of its own rather than inheriting
    // online-only from its folder.
    if (item->_instruction == QUARN_INSTRUCTION_NEW || item->_instruction == QUARN_INSTRUCTION_TYPE_CHANGE) {
        auto &vfs = p->syncOptions()._vfs;
        if (vfs) {
            // An absent pin state or one other than online-only is left alone, and failing to set
            // it is just logged, since the upload itself has worked.
            const auto pin = vfs->pinState(item->_file);
            if (pin && *pin == PinState::OnlineOnly && !vfs->setPinState(item->_file, PinState::Unspecified))
                qCWarning(lcBulkPropagatorJob) << "Could not set pin state of" << item->_file << "to unspecified";
        }
    }

    // Committed with the rest of the reply's files (finalize).
    p->_journal->setUploadInfo(item->_file, SyncJournalDb::UploadInfo());
}

// Gives an item its result, once. The order matters: restoration and a running abort adjust the
// status first, and the blacklists, the log, the abort call and _finalStatus then go by the
// adjusted one.
void BulkPropagatorJob::done(const SyncFileItemPtr &item, SyncFileItem::Status status, const QString &errorString,
    ErrorCategory category)
{
    if (_completedItems.contains(item.data())) {
        qCCritical(lcBulkPropagatorJob) << "An item was completed twice, the second result is dropped:"
                                        << item->_file << status << errorString;
        return;
    }
    _completedItems.insert(item.data());

    item->_status = status;
    item->_errorString = errorString;
    qCInfo(lcBulkPropagatorJob) << "Item completed" << item->destination() << item->_status << item->_instruction
                                << item->_errorString;

    if (item->_isRestoration) {
        if (item->_status == SyncFileItem::Success || item->_status == SyncFileItem::Conflict)
            item->_status = SyncFileItem::Restoration;
        else
            item->_errorString += tr("Restoration failed: %1").arg(errorString);
    }

    auto p = propagator();
    // During an abort, fatal and normal errors are softened to SoftError. A fatal one then no
    // longer reaches the abort call below, so one abort does not set off another.
    if (p->_abortRequested
        && (item->_status == SyncFileItem::FatalError || item->_status == SyncFileItem::NormalError))
        item->_status = SyncFileItem::SoftError;

    // A file held back because it was saved a moment ago did not fail: it
    // goes up, in bulk again, in the run that comes once it is old enough.
    if (item->_status != SyncFileItem::Success && !p->_filesTooYoungToUpload.contains(p->fullLocalPath(item->_file))) {
        p->addToBulkUploadBlackList(item->_file);
        p->_anotherSyncNeeded = true;
    }

    // A file that failed before and now went up must lose its record of
    // earlier failures, as with a single upload: else the record outlives
    // the success and a later failure would be held back for longer.
    if ((item->_status == SyncFileItem::Success || item->_status == SyncFileItem::Restoration)
        && item->_hasBlacklistEntry) {
        // A local rename in doStartUpload changes _file, so the entry may lie under the earlier
        // name; both are wiped when they differ.
        p->_journal->wipeErrorBlacklistEntry(item->_file);
        if (item->_originalFile != item->_file)
            p->_journal->wipeErrorBlacklistEntry(item->_originalFile);
    }

    if (item->hasErrorStatus()) {
        qCWarning(lcPropagator) << "Could not complete propagation of" << item->destination() << "by" << this
                                << "with status" << item->_status << "and error:" << item->_errorString;
    } else {
        qCInfo(lcPropagator) << "Completed propagation of" << item->destination() << "by" << this << "with status"
                             << item->_status;
    }

    if (item->_status == SyncFileItem::FatalError)
        p->abort();

    // Success leaves _finalStatus alone, so a good file cannot hide an earlier bad one.
    if (item->_status == SyncFileItem::DetailError) {
        _finalStatus = SyncFileItem::DetailError;
        qCWarning(lcBulkPropagatorJob) << "modify final status DetailError" << _finalStatus << item->_status;
    } else if (item->_status != SyncFileItem::Success) {
        _finalStatus = SyncFileItem::NormalError;
        qCWarning(lcBulkPropagatorJob) << "modify final status NormalError" << _finalStatus << item->_status;
    }

    emit p->itemCompleted(item, category);
}

void BulkPropagatorJob::abortWithError(const SyncFileItemPtr &item, SyncFileItem::Status status, const QString &error)
{
    abort(AbortType::Synchronous);
    done(item, status, error, ErrorCategory::GenericError);
}

// Despite its name this unlocks nothing: it logs and passes the result on to done. During
// preparation the caller must follow it with preparationEnded.
void BulkPropagatorJob::slotOnErrorStartFolderUnlock(SyncFileItemPtr item, SyncFileItem::Status status,
    const QString &errorString, ErrorCategory category)
{
    qCInfo(lcBulkPropagatorJob) << status << errorString << int(category);
    done(item, status, errorString, category);
}

// Builds the headers of one file's part from the item and the journal. Content-Length, X-File-MD5
// and X-File-Path are added by doStartUpload and triggerUpload.
QMap<QByteArray, QByteArray> BulkPropagatorJob::headers(const SyncFileItemPtr &item) const
{
    QMap<QByteArray, QByteArray> headers;
    headers[QByteArrayLiteral("Content-Type")] = QByteArrayLiteral("application/octet-stream");
    headers[QByteArrayLiteral("X-File-Mtime")] = QByteArray::number(qint64(item->_modtime));
    // The variable has to hold a non-zero integer: when it is unset, or holds a word such as true,
    // it reads as 0 and the header is left out.
    if (qEnvironmentVariableIntValue("FERNWOLD_LAZYOPS"))
        headers[QByteArrayLiteral("VY-LazyOps")] = QByteArrayLiteral("true");

    if (item->_file.contains(recallTag))
        headers[QByteArrayLiteral("VY-Tag")] = QByteArrayLiteral(".sys.admin#recall#");

    // If-Match goes out for an update with a known etag; a new file, or one whose type changed,
    // has no earlier version of itself to compare with.
    if (!item->_etag.isEmpty() && item->_etag != "empty_etag" && item->_instruction != QUARN_INSTRUCTION_NEW
        && item->_instruction != QUARN_INSTRUCTION_TYPE_CHANGE) {
        // The server refuses the upload when the file changed there since
        // we saw it, instead of overwriting that change.
        headers[QByteArrayLiteral("If-Match")] = '"' + item->_etag + '"';
    }

    const auto conflictRecord = propagator()->_journal->conflictRecord(item->_file.toUtf8());
    if (conflictRecord.isValid()) {
        // The base values go out only where the record has them. A baseModtime of -1 stands for
        // none, whereas 0 would be sent.
        headers[QByteArrayLiteral("VY-Conflict")] = QByteArrayLiteral("1");
        if (!conflictRecord.initialBasePath.isEmpty())
            headers[QByteArrayLiteral("VY-ConflictInitialBasePath")] = conflictRecord.initialBasePath;
        if (!conflictRecord.baseFileId.isEmpty())
            headers[QByteArrayLiteral("VY-ConflictBaseFileId")] = conflictRecord.baseFileId;
        if (conflictRecord.baseModtime != -1)
            headers[QByteArrayLiteral("VY-ConflictBaseMtime")] = QByteArray::number(conflictRecord.baseModtime);
        if (!conflictRecord.baseEtag.isEmpty())
            headers[QByteArrayLiteral("VY-ConflictBaseEtag")] = conflictRecord.baseEtag;
    }
    return headers;
}

// Called wherever a batch or a request may have been the last. Items left over start another
// batch; otherwise the job ends once no request is running, no file is in preparation and none
// waits to be sent. With a request still open it returns, and that request's finalize comes here
// again.
void BulkPropagatorJob::checkPropagationIsDone()
{
    if (_state == Finished)
        return;

    if (!_items.empty()) {
        scheduleSelfOrChild();
        return;
    }
    if (!_jobs.empty() || !_pendingChecksumFiles.empty() || !_filesToUpload.empty())
        return;

    qCInfo(lcBulkPropagatorJob) << "final status" << _finalStatus;
    // Set before finished is emitted, so a slot that leads back here returns at the first test and
    // finished goes out once.
    _state = Finished;
    emit finished(_finalStatus);
    propagator()->scheduleNextJob();
}

} // namespace VYC
