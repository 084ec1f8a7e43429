/*
 * Merges dropped entries into a folder's file list through a chain of asynchronous requests. start
 * looks up the folder's id, then the folder is locked, its metadata fetched, adjusted and
 * uploaded, and the lock released, each step begun from the success handler of the one before. The
 * lock token, the folder id and the outcome so far are kept in members between the steps. Failures
 * before the lock go straight to finish; once the lock is held, each path ends in unlockFolder,
 * which calls finish with the stored outcome or with an error if the unlock fails.
 */
#include "updatefiledropmetadatajob.h"

#include <QJsonDocument>
#include <QLoggingCategory>

#include "account.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "encryptedfolderid.h"
#include "syncjournaldb.h"

Q_LOGGING_CATEGORY(lcUpdateFileDropMetadataJob, "skarvelin.sync.propagator.updatefiledropmetadatajob", QtInfoMsg)

namespace VYC {

UpdateFileDropMetadataJob::UpdateFileDropMetadataJob(FernwoldPropagator *propagator, const QString &path)
    : PropagatorJob(propagator)
    , _path(path)
{
}

// Starts the work on the first call and does nothing but answer on later ones: true while the job
// runs, false once it has finished.
bool UpdateFileDropMetadataJob::scheduleSelfOrChild()
{
    if (_state == Finished)
        return false;
    if (_state == NotYetStarted) {
        // Set before start, so that a finish reached inside start is not overwritten by Running
        // afterwards.
        _state = Running;
        start();
    }
    return true;
}

// Sets the state before emitting, so a second call, even one made from a receiver of the signal,
// returns at once and finished is emitted a single time.
void UpdateFileDropMetadataJob::finish(SyncFileItem::Status status)
{
    if (_state == Finished)
        return;
    _state = Finished;
    emit finished(status);
}

void UpdateFileDropMetadataJob::start()
{
    qCDebug(lcUpdateFileDropMetadataJob) << "Folder is encrypted, let's get the Id from it.";
    // The folder as the server names it: a nested encrypted folder has an
    // encrypted name.
    SyncJournalFileRecord rec;
    // Without a valid journal record, or with an empty mangled name in it, _path itself is sent.
    const QString remotePath = propagator()->_journal->getFileRecord(_path, &rec) && rec.isValid() && !rec._e2eMangledName.isEmpty()
        ? rec.e2eMangledName()
        : _path;
    fetchEncryptedFolderId(propagator()->account(), propagator()->fullRemotePath(remotePath), this,
        [this](const QByteArray &fileId, int httpStatus) {
            if (fileId.isEmpty()) {
                qCDebug(lcUpdateFileDropMetadataJob) << "Error retrieving the Id of the encrypted folder" << _path
                                                     << "with httpErrorCode" << httpStatus;
                // Nothing is locked yet, so the job can end here without an unlock.
                finish(SyncFileItem::NormalError);
                return;
            }
            qCDebug(lcUpdateFileDropMetadataJob) << "Received id of folder, trying to lock it so we can prepare the metadata";
            slotTryLock(fileId);
        });
}

void UpdateFileDropMetadataJob::slotTryLock(const QByteArray &folderId)
{
    auto *job = new LockEncryptFolderApiJob(
        propagator()->account(), folderId, propagator()->_journal, propagator()->account()->e2e()->_publicKey, this);
    // The token that comes with success is needed by both the metadata upload and the unlock.
    connect(job, &LockEncryptFolderApiJob::success, this, &UpdateFileDropMetadataJob::slotFolderLockedSuccessfully);
    connect(job, &LockEncryptFolderApiJob::error, this, [this](const QByteArray &id, int httpStatus, const QString &) {
        qCDebug(lcUpdateFileDropMetadataJob) << "Folder" << id << "with path" << _path << "Coundn't be locked. httpErrorCode" << httpStatus;
        finish(SyncFileItem::NormalError);
    });
    job->start();
}

void UpdateFileDropMetadataJob::slotFolderLockedSuccessfully(const QByteArray &folderId, const QByteArray &token)
{
    qCDebug(lcUpdateFileDropMetadataJob) << "Folder" << folderId << "Locked Successfully for Upload, Fetching Metadata";
    _folderToken = token;
    _folderId = folderId;
    // From here on unlockFolder sends a real request instead of finishing directly.
    _isFolderLocked = true;

    auto *job = new GetMetadataApiJob(propagator()->account(), _folderId, this);
    connect(job, &GetMetadataApiJob::jsonReceived, this, &UpdateFileDropMetadataJob::slotFolderEncryptedMetadataReceived);
    connect(job, &GetMetadataApiJob::error, this, [this](const QByteArray &, int httpStatus) {
        qCDebug(lcUpdateFileDropMetadataJob) << "Error Getting the encrypted metadata. Pretend we got empty metadata.";
        const FolderMetadata emptyMetadata(propagator()->account());
        slotFolderEncryptedMetadataReceived(QJsonDocument::fromJson(emptyMetadata.encryptedMetadata()), httpStatus);
    });
    job->start();
}

void UpdateFileDropMetadataJob::slotFolderEncryptedMetadataReceived(const QJsonDocument &json, int statusCode)
{
    qCDebug(lcUpdateFileDropMetadataJob) << "Metadata Received, Preparing it for the new file.";
    _metadata = std::make_unique<FolderMetadata>(
        propagator()->account(), FolderMetadata::RequiredMetadataVersion::AnyVersion, json.toJson(QJsonDocument::Compact), statusCode);
    if (!_metadata->isMetadataSetup()) {
        unlockFolder();
        return;
    }
    const bool merged = _metadata->moveFromFileDropToFiles();
    // Ends early only when both reasons to write are absent. Metadata without dropped entries that
    // still needs an update, for example after a migration, goes on to the upload.
    if (!merged && !_metadata->encryptedMetadataNeedUpdate()) {
        unlockFolder();
        return;
    }
    const QByteArray document = _metadata->encryptedMetadata();
    if (document.isEmpty()) {
        // Recorded before the unlock, because a successful unlock reports whatever is stored here.
        _statusBeforeUnlock = SyncFileItem::NormalError;
        unlockFolder();
        return;
    }
    // Emitted before the upload is sent, so receivers see contents the server has not yet
    // accepted. The pointer stays owned by _metadata and must not be kept beyond this job.
    emit fileDropMetadataParsedAndAdjusted(_metadata.get());
    auto *job = new UpdateMetadataApiJob(propagator()->account(), _folderId, document, _folderToken, this);
    connect(job, &UpdateMetadataApiJob::success, this, [this] {
        qCDebug(lcUpdateFileDropMetadataJob) << "Uploading of the metadata success, Encrypting the file";
        unlockFolder();
    });
    connect(job, &UpdateMetadataApiJob::error, this, [this](const QByteArray &id, int httpStatus) {
        qCDebug(lcUpdateFileDropMetadataJob) << "Update metadata error for folder" << id << "with error" << httpStatus;
        qCDebug(lcUpdateFileDropMetadataJob) << "Unlocking the folder.";
        // The dropped files stay unmerged: that is a failure, whatever the
        // unlock answers.
        _statusBeforeUnlock = SyncFileItem::NormalError;
        unlockFolder();
    });
    job->start();
}

// Releases the lock and ends the job. Without a lock it finishes at once with the stored status;
// while an unlock is running, a further call is only logged, and the first request's answer ends
// the job.
void UpdateFileDropMetadataJob::unlockFolder()
{
    if (!_isFolderLocked) {
        finish(_statusBeforeUnlock);
        return;
    }
    if (_isUnlockRunning) {
        qCWarning(lcUpdateFileDropMetadataJob) << "Double-call to unlockFolder.";
        return;
    }
    _isUnlockRunning = true;
    qCDebug(lcUpdateFileDropMetadataJob) << "Calling Unlock";
    auto *job = new UnlockEncryptFolderApiJob(propagator()->account(), _folderId, _folderToken, propagator()->_journal, this);
    connect(job, &UnlockEncryptFolderApiJob::success, this, [this](const QByteArray &folderId) {
        qCDebug(lcUpdateFileDropMetadataJob) << "Successfully Unlocked";
        // The members can be cleared before the signal, since the id it carries is the handler's
        // own parameter. folderUnlocked is emitted ahead of finished.
        _folderToken.clear();
        _folderId.clear();
        _isFolderLocked = false;
        emit folderUnlocked(folderId, 200);
        _isUnlockRunning = false;
        finish(_statusBeforeUnlock);
    });
    connect(job, &UnlockEncryptFolderApiJob::error, this, [this](const QByteArray &folderId, int httpStatus, const QString &) {
        qCDebug(lcUpdateFileDropMetadataJob) << "Unlock Error";
        emit folderUnlocked(folderId, httpStatus);
        _isUnlockRunning = false;
        // Overrides a stored success: the merge may have been uploaded, but the folder could not
        // be unlocked. Token and lock flag keep their values here.
        finish(SyncFileItem::NormalError);
    });
    job->start();
}

}
