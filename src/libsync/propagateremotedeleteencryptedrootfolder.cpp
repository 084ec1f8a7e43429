/*
 * Takes an encrypted top-level folder apart from the inside out. The journal supplies the children
 * with their encrypted names; the metadata is emptied, the children are deleted with the folder
 * token, the folder is unlocked, its encryption flag is cleared and at last the folder itself is
 * deleted. _nestedItems is both the list of children and the count of answers still due: each
 * finished request takes its entry out, and the last one decides whether the sequence goes on. A
 * failed child stops it before the flag is touched.
 */
#include "propagateremotedeleteencryptedrootfolder.h"

#include <QLoggingCategory>

#include "account.h"
#include "clientsideencryptionjobs.h"
#include "encryptedfolderid.h"
#include "fernwoldpropagator.h"
#include "foldermetadata.h"
#include "networkjobs.h"
#include "syncjournaldb.h"

Q_LOGGING_CATEGORY(lcPropagateRemoteDeleteEncryptedRootFolder, "skarvelin.sync.propagator.remove.encrypted.rootfolder", QtInfoMsg)

namespace VYC {

namespace {
    // Name of the dynamic property that ties a DeleteJob to its entry in _nestedItems.
    const char encryptedFileNameProperty[] = "encryptedFileName";
}

PropagateRemoteDeleteEncryptedRootFolder::PropagateRemoteDeleteEncryptedRootFolder(
    FernwoldPropagator *propagator, SyncFileItemPtr item, QObject *parent)
    : AbstractPropagateRemoteDeleteEncrypted(propagator, std::move(item), parent)
{
}

void PropagateRemoteDeleteEncryptedRootFolder::start()
{
    QString childWithoutName;
    // The return inside the callback only skips the current record; the listing goes on. If
    // several children lack an encrypted name, the last one found is named in the error.
    const bool listed = _propagator->_journal->listFilesInPath(_item->_file.toUtf8(), [&](const SyncJournalFileRecord &record) {
        if (record._e2eMangledName.isEmpty()) {
            childWithoutName = record.path();
            return;
        }
        _nestedItems.insert(record.e2eMangledName(), record);
    });

    // Checked before the first request, so one child without a name leaves the whole folder
    // untouched on the server.
    if (!childWithoutName.isEmpty()) {
        // Without its encrypted name the child cannot be addressed on the
        // server; deleting "its" path would name something else entirely.
        keepFirstErrorString(tr("The encrypted folder %1 holds %2, whose name on the server is unknown; it is not deleted.")
                                 .arg(_item->_file, childWithoutName));
        taskFailed();
        return;
    }
    if (listed && !_nestedItems.isEmpty()) {
        // Entered only with at least one child. deleteNestedRemoteItems() depends on that: the
        // step to unlockFolder() is taken when a child's request finishes, so with an empty map it
        // would not be reached.
        startLsColJob(_item->_file);
        return;
    }
    // With no children to remove, the metadata and the lock are not needed. _folderId is still
    // empty on this path, so the next step looks it up.
    clearEncryptionFlagAndDelete();
}

void PropagateRemoteDeleteEncryptedRootFolder::slotFolderEncryptedMetadataReceived(const QJsonDocument &json, int statusCode)
{
    // Missing metadata is no obstacle: the children's encrypted names come from the journal and
    // not from the metadata.
    if (statusCode == 404) {
        qCDebug(lcPropagateRemoteDeleteEncryptedRootFolder) << "There is no metadata for this folder. Just remove it's nested items.";
        deleteNestedRemoteItems();
        return;
    }
    const auto required = _item->_e2eEncryptionStatus == EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV1_2
        ? FolderMetadata::RequiredMetadataVersion::Version1_2
        : FolderMetadata::RequiredMetadataVersion::AnyVersion;
    FolderMetadata metadata(_propagator->account(), required, json.toJson(QJsonDocument::Compact), statusCode);
    if (!metadata.isMetadataSetup()) {
        keepFirstErrorString(tr("The metadata of the encrypted folder could not be read."));
        taskFailed();
        return;
    }
    qCDebug(lcPropagateRemoteDeleteEncryptedRootFolder) << "It's a root encrypted folder. Let's remove nested items first.";
    // Emptied in one step, before any child is deleted, so the stored metadata does not list files
    // that are already gone.
    metadata.removeAllEncryptedFiles();
    const QByteArray document = metadata.encryptedMetadata();
    // An empty document means the encryption failed; it is different from valid metadata without
    // files, which is still a document and is uploaded.
    if (document.isEmpty()) {
        keepFirstErrorString(tr("The metadata of the encrypted folder could not be written."));
        taskFailed();
        return;
    }
    qCDebug(lcPropagateRemoteDeleteEncryptedRootFolder) << "Metadata updated, sending to the server.";
    auto *job = new UpdateMetadataApiJob(_propagator->account(), _folderId, document, _folderToken, this);
    // The children are deleted only after the server has accepted the emptied metadata; on an
    // error none of them is touched.
    connect(job, &UpdateMetadataApiJob::success, this, &PropagateRemoteDeleteEncryptedRootFolder::deleteNestedRemoteItems);
    connect(job, &UpdateMetadataApiJob::error, this, [this](const QByteArray &, int httpStatus) {
        keepFirstErrorString(tr("Could not store the metadata of the encrypted folder (HTTP status %1).").arg(httpStatus));
        taskFailed();
    });
    job->start();
}

void PropagateRemoteDeleteEncryptedRootFolder::deleteNestedRemoteItems()
{
    // The keys are copied first because slotDeleteNestedRemoteItemFinished() removes entries from
    // the map. The requests are started one after another without waiting for answers, so they may
    // finish in any order.
    const QStringList names = _nestedItems.keys();
    for (const QString &name : names)
        deleteNestedRemoteItem(name);
}

void PropagateRemoteDeleteEncryptedRootFolder::deleteNestedRemoteItem(const QString &mangledName)
{
    qCInfo(lcPropagateRemoteDeleteEncryptedRootFolder) << "Deleting nested encrypted remote item" << mangledName;
    auto *job = new DeleteJob(_propagator->account(), _propagator->fullRemotePath(mangledName), this);
    // The folder is locked while its children are deleted, and the token identifies this client as
    // the holder of the lock.
    job->setFolderToken(_folderToken);
    job->setProperty(encryptedFileNameProperty, mangledName);
    connect(job, &DeleteJob::finishedSignal, this, &PropagateRemoteDeleteEncryptedRootFolder::slotDeleteNestedRemoteItemFinished);
    job->start();
}

void PropagateRemoteDeleteEncryptedRootFolder::slotDeleteNestedRemoteItemFinished()
{
    // All child requests share this slot; sender() tells which one finished, and its property
    // gives the key of the child.
    auto *deleteJob = qobject_cast<DeleteJob *>(sender());
    if (!deleteJob)
        return;
    const QString name = deleteJob->property(encryptedFileNameProperty).toString();
    // Taken out whether the delete succeeded or not, since the map must become empty for the
    // sequence to end. The record is kept locally for the journal update below.
    const SyncJournalFileRecord record = _nestedItems.take(name);
    // A job without a reply counts as an unknown network error with status 0. It therefore lands
    // in the first error branch below, and the second one, which reads the reply, can rely on
    // having one.
    const QNetworkReply::NetworkError err = deleteJob->reply() ? deleteJob->reply()->error() : QNetworkReply::UnknownNetworkError;
    const int httpStatus = deleteJob->reply() ? deleteJob->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    // Each child overwrites these two values, so the item ends up with those of the request that
    // finished last.
    _item->_responseTimestamp = deleteJob->responseTimestamp();
    _item->_requestId = deleteJob->requestId();

    // Both conditions must hold. No error with 204 passes, and so does "not found" with 404; no
    // error with 200 fails on the status, and a 403 already fails on the error.
    const bool deleted = (err == QNetworkReply::NoError || err == QNetworkReply::ContentNotFoundError)
        && (httpStatus == 204 || httpStatus == 404);
    if (deleted) {
        // Only what is gone from the server leaves the journal: a child
        // whose delete failed must stay known, or it would come back as new.
        if (record.isValid() && !_propagator->_journal->deleteFileRecord(record.path(), record.isDirectory()))
            qCWarning(lcPropagateRemoteDeleteEncryptedRootFolder) << "Failed to delete file record from local DB" << record.path();
        // Committed per child, so that children already deleted stay out of the journal even if a
        // later one fails.
        _propagator->_journal->commit(QStringLiteral("Remote Remove"));
    } else {
        // Remembered instead of failing at once: the other requests are still under way, and the
        // folder must stay locked until they have all finished.
        _nestedFailed = true;
        if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError) {
            keepFirstNetworkError(err);
            keepFirstErrorString(deleteJob->errorString());
            qCWarning(lcPropagateRemoteDeleteEncryptedRootFolder) << "Delete nested item finished with error" << err;
        } else {
            keepFirstErrorString(tr("Wrong HTTP code returned by server. Expected 204, but received \"%1 %2\".")
                                     .arg(httpStatus)
                                     .arg(deleteJob->reply()->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
            // Only the first unexpected status is kept; 0 means none has been recorded so far.
            if (_item->_httpErrorCode == 0)
                _item->_httpErrorCode = httpStatus;
            qCWarning(lcPropagateRemoteDeleteEncryptedRootFolder) << "Delete nested item finished with error" << httpStatus;
        }
    }

    // Other children are still outstanding. With three children the first two answers return here,
    // and the third goes on to the result.
    if (!_nestedItems.isEmpty())
        return;
    if (_nestedFailed) {
        qCCritical(lcPropagateRemoteDeleteEncryptedRootFolder) << "Delete of nested items finished with error"
                                                               << _networkError << _item->_httpErrorCode
                                                               << ". Failing the entire sequence.";
        taskFailed();
        return;
    }
    // The way forward continues in slotFolderUnLockedSuccessfully(), once the server has released
    // the lock.
    unlockFolder();
}

void PropagateRemoteDeleteEncryptedRootFolder::slotFolderUnLockedSuccessfully(const QByteArray &folderId)
{
    AbstractPropagateRemoteDeleteEncrypted::slotFolderUnLockedSuccessfully(folderId);
    // The unlock also follows a failed task. The folder then keeps its encryption flag and is not
    // deleted.
    if (_isTaskFailed) {
        emitFinished(false);
        return;
    }
    clearEncryptionFlagAndDelete();
}

void PropagateRemoteDeleteEncryptedRootFolder::clearEncryptionFlagAndDelete()
{
    // The encryption requests name the folder by its numeric id.
    auto clearFlag = [this](const QByteArray &folderId) {
        auto *job = new SetEncryptionFlagApiJob(_propagator->account(), folderId, SetEncryptionFlagApiJob::Clear, this);
        // The folder goes by its plain path, since this class handles folders that have no
        // encrypted name. It is deleted only after the flag has been cleared.
        connect(job, &SetEncryptionFlagApiJob::success, this, [this] { deleteRemoteItem(_item->_file); });
        connect(job, &SetEncryptionFlagApiJob::error, this, [this](const QByteArray &, int httpStatus, const QString &message) {
            _item->_httpErrorCode = httpStatus;
            keepFirstErrorString(message);
            taskFailed();
        });
        job->start();
    };
    // Already known when the folder went through the metadata steps, which saves a second lookup.
    if (!_folderId.isEmpty()) {
        clearFlag(_folderId);
        return;
    }
    fetchEncryptedFolderId(_propagator->account(), _propagator->fullRemotePath(_item->_file), this,
        [this, clearFlag](const QByteArray &fileId, int httpStatus) {
            if (fileId.isEmpty()) {
                keepFirstErrorString(tr("Could not read the id of the encrypted folder (HTTP status %1).").arg(httpStatus));
                taskFailed();
                return;
            }
            _folderId = fileId;
            clearFlag(fileId);
        });
}

}
