/*
 * Runs the server requests that turn a folder into an encrypted one as a chain of slots, where the
 * success of one job starts the next: flag, lock, store metadata, unlock. The journal record is
 * updated between the flag and the lock. Failures before the lock is held emit finished directly;
 * from then on both outcomes go through unlockAndFinish, so that the folder does not stay locked.
 * _fileId and _folderToken carry the lock's result to the later steps, and _errorString is set
 * before finished(Error) is emitted.
 */
#include "encryptfolderjob.h"

#include <QLoggingCategory>

#include "account.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "foldermetadata.h"
#include "syncjournaldb.h"

Q_LOGGING_CATEGORY(lcEncryptFolderJob, "skarvelin.sync.propagator.encryptfolder", QtInfoMsg)

namespace VYC {

EncryptFolderJob::EncryptFolderJob(
    const AccountPtr &account, SyncJournalDb *journal, const QString &path, const QByteArray &fileId, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _journal(journal)
    , _path(path)
    , _fileId(fileId)
{
}

void EncryptFolderJob::start()
{
    auto *job = new SetEncryptionFlagApiJob(_account, _fileId, SetEncryptionFlagApiJob::Set, this);
    connect(job, &SetEncryptionFlagApiJob::success, this, &EncryptFolderJob::slotEncryptionFlagSuccess);
    connect(job, &SetEncryptionFlagApiJob::error, this, &EncryptFolderJob::slotEncryptionFlagError);
    job->start();
}

void EncryptFolderJob::slotEncryptionFlagSuccess(const QByteArray &folderId)
{
    // The three outcomes of the lookup all continue to the lock below: a missing record or a
    // failed journal write is logged and does not end the job.
    SyncJournalFileRecord rec;
    if (!_journal->getFileRecord(_path, &rec)) {
        qCWarning(lcEncryptFolderJob) << "could not get file from local DB" << _path;
    } else if (!rec.isValid()) {
        // A new folder has no record yet; its creator writes one. A record
        // without a path must never reach the journal.
        qCWarning(lcEncryptFolderJob) << "No valid record found in local DB for fileId" << folderId;
    } else {
        rec._encryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV1_2;
        const auto result = _journal->setFileRecord(rec);
        if (!result)
            qCWarning(lcEncryptFolderJob) << "Error when setting the file record to the database" << rec._path << result.error();
    }

    auto *lockJob = new LockEncryptFolderApiJob(_account, folderId, _journal, _account->e2e()->_publicKey, this);
    connect(lockJob, &LockEncryptFolderApiJob::success, this, &EncryptFolderJob::slotLockForEncryptionSuccess);
    connect(lockJob, &LockEncryptFolderApiJob::error, this, &EncryptFolderJob::slotLockForEncryptionError);
    lockJob->start();
}

void EncryptFolderJob::slotEncryptionFlagError(const QByteArray &folderId, int httpReturnCode, const QString &errorMessage)
{
    qCDebug(lcEncryptFolderJob) << "Error on the encryption flag of" << folderId << "HTTP code:" << httpReturnCode;
    // No lock is held yet, so the job can finish here without an unlock request. The message is
    // stored before the signal because a receiver may read errorString() from its slot.
    _errorString = errorMessage;
    emit finished(Error);
}

void EncryptFolderJob::slotLockForEncryptionSuccess(const QByteArray &folderId, const QByteArray &token)
{
    // Both values must be stored before anything below can fail: unlockAndFinish sends them, and
    // the unlock request needs the token this lock returned.
    _fileId = folderId;
    _folderToken = token;

    const FolderMetadata emptyMetadata(_account);
    const QByteArray document = emptyMetadata.encryptedMetadata();
    // An empty document means the metadata could not be built. It is not uploaded, but the lock is
    // already held, so the way out is through the unlock.
    if (document.isEmpty()) {
        _errorString = tr("Could not generate the metadata for encryption, Unlocking the folder.\n"
                          "This can be an issue with your OpenSSL libraries.");
        unlockAndFinish(Error);
        return;
    }
    auto *storeJob = new StoreMetaDataApiJob(_account, _fileId, document, this);
    connect(storeJob, &StoreMetaDataApiJob::success, this, &EncryptFolderJob::slotUploadMetadataSuccess);
    connect(storeJob, &StoreMetaDataApiJob::error, this, &EncryptFolderJob::slotUpdateMetadataError);
    storeJob->start();
}

void EncryptFolderJob::slotLockForEncryptionError(const QByteArray &folderId, int httpReturnCode, const QString &errorMessage)
{
    qCInfo(lcEncryptFolderJob) << "Locking error for" << folderId << "HTTP code:" << httpReturnCode;
    _errorString = errorMessage;
    // The lock was not obtained, so there is no token to give back and the job ends without
    // unlockAndFinish.
    emit finished(Error);
}

void EncryptFolderJob::slotUploadMetadataSuccess(const QByteArray &)
{
    unlockAndFinish(Success);
}

void EncryptFolderJob::slotUpdateMetadataError(const QByteArray &folderId, int httpReturnCode)
{
    qCInfo(lcEncryptFolderJob) << "Storing the metadata failed for" << folderId << "HTTP code:" << httpReturnCode;
    // Set before the unlock starts, so it is what errorString() returns once the unlock succeeds
    // and finished(Error) is emitted.
    _errorString = tr("Could not store the metadata of the encrypted folder (HTTP status %1).").arg(httpReturnCode);
    unlockAndFinish(Error);
}

void EncryptFolderJob::unlockAndFinish(Status status)
{
    auto *unlockJob = new UnlockEncryptFolderApiJob(_account, _fileId, _folderToken, _journal, this);
    // `status` is captured by value because the answer arrives after this method has returned.
    // Passing `this` as context drops the connection when the job object is destroyed.
    connect(unlockJob, &UnlockEncryptFolderApiJob::success, this, [this, status](const QByteArray &folderId) {
        qCInfo(lcEncryptFolderJob) << "Unlocking success for" << folderId;
        emit finished(status);
    });
    connect(unlockJob, &UnlockEncryptFolderApiJob::error, this,
        [this](const QByteArray &folderId, int httpReturnCode, const QString &errorMessage) {
            qCInfo(lcEncryptFolderJob) << "Unlocking error for" << folderId << "HTTP code:" << httpReturnCode;
            // Replaces a message left by an earlier step: if storing the metadata failed and the
            // unlock fails too, the caller sees the unlock's message.
            _errorString = errorMessage;
            emit finished(Error);
        });
    unlockJob->start();
}

}
