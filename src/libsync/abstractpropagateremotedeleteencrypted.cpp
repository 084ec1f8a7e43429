/*
 * Chains network jobs so that each one's result starts the next: startLsColJob leads through the
 * id and the lock to the metadata, which goes to the subclass, and deleteRemoteItem takes the
 * chain up again and leads to unlockFolder. The lock flag, the token and the folder id are set
 * together when the lock is granted, and the later jobs read them. Failures pass through
 * taskFailed, which looks at the lock flag to decide whether an unlock must come before the end is
 * reported.
 */
#include "abstractpropagateremotedeleteencrypted.h"

#include <QLoggingCategory>

#include "account.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "encryptedfolderid.h"
#include "fernwoldpropagator.h"
#include "networkjobs.h"
#include "syncjournaldb.h"

Q_LOGGING_CATEGORY(lcAbstractPropagateRemoteDeleteEncrypted, "skarvelin.sync.propagator.remove.encrypted", QtInfoMsg)

namespace VYC {

AbstractPropagateRemoteDeleteEncrypted::AbstractPropagateRemoteDeleteEncrypted(
    FernwoldPropagator *propagator, SyncFileItemPtr item, QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
    , _item(std::move(item))
{
}

void AbstractPropagateRemoteDeleteEncrypted::keepFirstNetworkError(QNetworkReply::NetworkError error)
{
    // NoError marks the field as still free, so the first real error stays and a later one cannot
    // hide the cause.
    if (_networkError == QNetworkReply::NoError)
        _networkError = error;
}

void AbstractPropagateRemoteDeleteEncrypted::keepFirstErrorString(const QString &errorString)
{
    if (_errorString.isEmpty())
        _errorString = errorString;
}

void AbstractPropagateRemoteDeleteEncrypted::emitFinished(bool success)
{
    if (_finished)
        return;
    // Set before the signal, so that a slot which leads back here while finished is being
    // delivered does not emit it a second time.
    _finished = true;
    emit finished(success);
}

void AbstractPropagateRemoteDeleteEncrypted::startLsColJob(const QString &path)
{
    qCDebug(lcAbstractPropagateRemoteDeleteEncrypted) << "Folder is encrypted, let's get the Id from it.";
    fetchEncryptedFolderId(_propagator->account(), _propagator->fullRemotePath(path), this,
        [this](const QByteArray &fileId, int httpStatus) {
            // Nothing is locked yet at this point, so taskFailed reports the end at once.
            if (fileId.isEmpty()) {
                keepFirstErrorString(tr("Could not read the id of the encrypted folder (HTTP status %1).").arg(httpStatus));
                taskFailed();
                return;
            }
            slotFolderEncryptedIdReceived(fileId);
        });
}

void AbstractPropagateRemoteDeleteEncrypted::slotFolderEncryptedIdReceived(const QByteArray &fileId)
{
    qCDebug(lcAbstractPropagateRemoteDeleteEncrypted) << "Received id of folder, trying to lock it so we can prepare the metadata";
    auto *job = new LockEncryptFolderApiJob(
        _propagator->account(), fileId, _propagator->_journal, _propagator->account()->e2e()->_publicKey, this);
    connect(job, &LockEncryptFolderApiJob::success, this, &AbstractPropagateRemoteDeleteEncrypted::slotFolderLockedSuccessfully);
    connect(job, &LockEncryptFolderApiJob::error, this, [this](const QByteArray &, int httpStatus, const QString &message) {
        _item->_httpErrorCode = httpStatus;
        keepFirstErrorString(message);
        taskFailed();
    });
    job->start();
}

void AbstractPropagateRemoteDeleteEncrypted::slotFolderLockedSuccessfully(const QByteArray &folderId, const QByteArray &token)
{
    qCDebug(lcAbstractPropagateRemoteDeleteEncrypted) << "Folder id" << folderId << "Locked Successfully for Upload, Fetching Metadata";
    // Flag, token and id are stored before the metadata job starts, since a failure of that job
    // already leads to an unlock that needs all three.
    _isFolderLocked = true;
    _folderToken = token;
    _folderId = folderId;

    auto *job = new GetMetadataApiJob(_propagator->account(), _folderId, this);
    connect(job, &GetMetadataApiJob::jsonReceived, this, &AbstractPropagateRemoteDeleteEncrypted::slotFolderEncryptedMetadataReceived);
    connect(job, &GetMetadataApiJob::error, this, [this](const QByteArray &, int httpStatus) {
        // A folder without metadata is told apart from a failed request.
        if (httpStatus == 404) {
            // The subclass gets an empty document with status 404 and decides what that means for
            // the delete; the lock is still held here.
            slotFolderEncryptedMetadataReceived(QJsonDocument(), 404);
            return;
        }
        keepFirstErrorString(tr("Could not read the metadata of the encrypted folder (HTTP status %1).").arg(httpStatus));
        taskFailed();
    });
    job->start();
}

// Clears the lock state, so that a later unlockFolder or taskFailed goes straight to emitFinished
// instead of sending another unlock.
void AbstractPropagateRemoteDeleteEncrypted::slotFolderUnLockedSuccessfully(const QByteArray &folderId)
{
    qCDebug(lcAbstractPropagateRemoteDeleteEncrypted) << "Folder id" << folderId << "successfully unlocked";
    _isFolderLocked = false;
    _folderToken.clear();
}

void AbstractPropagateRemoteDeleteEncrypted::deleteRemoteItem(const QString &filename)
{
    qCInfo(lcAbstractPropagateRemoteDeleteEncrypted) << "Deleting nested encrypted item" << filename;
    auto *job = new DeleteJob(_propagator->account(), _propagator->fullRemotePath(filename), this);
    // The token exists only between the granted lock and the unlock, so this method has to be
    // called in that span.
    job->setFolderToken(_folderToken);
    connect(job, &DeleteJob::finishedSignal, this, &AbstractPropagateRemoteDeleteEncrypted::slotDeleteRemoteItemFinished);
    job->start();
}

void AbstractPropagateRemoteDeleteEncrypted::slotDeleteRemoteItemFinished()
{
    auto *deleteJob = qobject_cast<DeleteJob *>(sender());
    if (!deleteJob || !deleteJob->reply()) {
        qCCritical(lcAbstractPropagateRemoteDeleteEncrypted) << "Sender is not a DeleteJob instance.";
        taskFailed();
        return;
    }
    const QNetworkReply::NetworkError err = deleteJob->reply()->error();
    const int httpStatus = deleteJob->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    _item->_httpErrorCode = httpStatus;
    _item->_responseTimestamp = deleteJob->responseTimestamp();
    _item->_requestId = deleteJob->requestId();

    // An item that is already gone counts as deleted: a 404 arrives as ContentNotFoundError and
    // passes this check and the next. A 200 passes here but fails below, where only 204 and 404
    // are accepted.
    if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError) {
        keepFirstErrorString(deleteJob->errorString());
        keepFirstNetworkError(err);
        taskFailed();
        return;
    }
    if (httpStatus != 204 && httpStatus != 404) {
        keepFirstErrorString(tr("Wrong HTTP code returned by server. Expected 204, but received \"%1 %2\".")
                                 .arg(httpStatus)
                                 .arg(deleteJob->reply()->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
        taskFailed();
        return;
    }

    QString failedRecord;
    // The server's copy is gone by now, so a record that cannot be removed is only logged and does
    // not fail the task.
    if (!_propagator->deleteRecordsOfRemovedItem(*_item, &failedRecord))
        qCWarning(lcAbstractPropagateRemoteDeleteEncrypted) << "Failed to delete file record from local DB" << failedRecord;
    _propagator->_journal->commit(QStringLiteral("Remote Remove"));
    unlockFolder();
}

void AbstractPropagateRemoteDeleteEncrypted::unlockFolder()
{
    if (!_isFolderLocked) {
        emitFinished(!_isTaskFailed);
        return;
    }
    qCDebug(lcAbstractPropagateRemoteDeleteEncrypted) << "Unlocking folder" << _folderId;
    auto *job = new UnlockEncryptFolderApiJob(_propagator->account(), _folderId, _folderToken, _propagator->_journal, this);
    connect(job, &UnlockEncryptFolderApiJob::success, this, &AbstractPropagateRemoteDeleteEncrypted::slotFolderUnLockedSuccessfully);
    connect(job, &UnlockEncryptFolderApiJob::error, this, [this](const QByteArray &, int httpStatus, const QString &) {
        // The flag has to be cleared before taskFailed: with it still set, taskFailed would call
        // unlockFolder again, and a failing unlock would repeat without end.
        _isFolderLocked = false;
        _folderToken.clear();
        _item->_httpErrorCode = httpStatus;
        // Replaces an earlier text instead of keeping the first, so the failed unlock is what gets
        // reported even when the delete had failed before it.
        _errorString = QStringLiteral("\"") + tr("%1 Failed to unlock encrypted folder %2").arg(httpStatus).arg(QString::fromUtf8(_folderId))
            + QStringLiteral("\".");
        _item->_errorString = _errorString;
        taskFailed();
    });
    job->start();
}

void AbstractPropagateRemoteDeleteEncrypted::taskFailed()
{
    qCDebug(lcAbstractPropagateRemoteDeleteEncrypted) << "Task failed for job" << sender();
    // Noted before the unlock, which ends asynchronously: the failure must still be known then,
    // and unlockFolder derives the value of finished from it.
    _isTaskFailed = true;
    if (_isFolderLocked)
        unlockFolder();
    else
        emitFinished(false);
}

}
