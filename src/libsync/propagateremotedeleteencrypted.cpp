/*
 * Removes one item from inside an encrypted folder in a fixed order: the parent folder's metadata
 * is fetched, the item's entry is taken out and the new metadata stored, and only then is the item
 * itself deleted. start() hands the parent path to the base class, whose callbacks lead back into
 * this class with the metadata and, at the end, with the unlock. Any failure on the way goes to
 * taskFailed().
 */
#include "propagateremotedeleteencrypted.h"

#include <QFileInfo>
#include <QLoggingCategory>

#include "account.h"
#include "clientsideencryptionjobs.h"
#include "fernwoldpropagator.h"
#include "foldermetadata.h"

Q_LOGGING_CATEGORY(lcPropagateRemoteDeleteEncrypted, "skarvelin.sync.propagator.remove.encrypted", QtInfoMsg)

namespace VYC {

PropagateRemoteDeleteEncrypted::PropagateRemoteDeleteEncrypted(
    FernwoldPropagator *propagator, SyncFileItemPtr item, QObject *parent)
    : AbstractPropagateRemoteDeleteEncrypted(propagator, std::move(item), parent)
{
}

void PropagateRemoteDeleteEncrypted::start()
{
    // The encrypted path "a1/b2/c3" yields the parent "a1/b2"; a name without a slash yields an
    // empty path.
    const int slash = _item->_encryptedFileName.lastIndexOf(QLatin1Char('/'));
    startLsColJob(slash < 0 ? QString() : _item->_encryptedFileName.left(slash));
}

void PropagateRemoteDeleteEncrypted::slotFolderEncryptedMetadataReceived(const QJsonDocument &json, int statusCode)
{
    // Without metadata there is no entry to take out, so the item can be deleted directly.
    if (statusCode == 404) {
        qCDebug(lcPropagateRemoteDeleteEncrypted) << "Metadata not found, but let's proceed with removing the file anyway.";
        deleteRemoteItem(_item->_encryptedFileName);
        return;
    }

    const auto required = _item->_e2eEncryptionStatus == EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV1_2
        ? FolderMetadata::RequiredMetadataVersion::Version1_2
        : FolderMetadata::RequiredMetadataVersion::AnyVersion;
    // Metadata that cannot be read ends the task before anything is changed: rewriting it from a
    // half-understood state could lose the entries of the other files.
    FolderMetadata metadata(_propagator->account(), required, json.toJson(QJsonDocument::Compact), statusCode);
    if (!metadata.isMetadataSetup()) {
        keepFirstErrorString(tr("The metadata of the encrypted folder could not be read."));
        taskFailed();
        return;
    }

    qCDebug(lcPropagateRemoteDeleteEncrypted) << "Metadata Received, preparing it for removal of the file";
    // The entry is found by its plain name, so "docs/report.txt" is searched as "report.txt". The
    // delete requests use the encrypted name instead.
    const QString fileName = QFileInfo(_propagator->fullLocalPath(_item->_file)).fileName();
    const auto files = metadata.files();
    const auto it = std::find_if(files.cbegin(), files.cend(), [&fileName](const EncryptedFile &file) { return file.plainName == fileName; });
    // No entry means the metadata already has the wanted content; the upload is skipped and only
    // the item is deleted.
    if (it == files.cend()) {
        deleteRemoteItem(_item->_encryptedFileName);
        return;
    }

    metadata.removeEncryptedFile(*it);
    const QByteArray document = metadata.encryptedMetadata();
    // An empty document signals that encryption failed. Uploading it would replace the keys of all
    // remaining files in the folder.
    if (document.isEmpty()) {
        keepFirstErrorString(tr("The metadata of the encrypted folder could not be written."));
        taskFailed();
        return;
    }
    qCDebug(lcPropagateRemoteDeleteEncrypted) << "Metadata updated, sending to the server.";
    auto *job = new UpdateMetadataApiJob(_propagator->account(), _folderId, document, _folderToken, this);
    // The delete waits for the stored metadata. If storing fails, the item is left on the server.
    connect(job, &UpdateMetadataApiJob::success, this, [this] { deleteRemoteItem(_item->_encryptedFileName); });
    connect(job, &UpdateMetadataApiJob::error, this, [this](const QByteArray &, int httpStatus) {
        keepFirstErrorString(tr("Could not store the metadata of the encrypted folder (HTTP status %1).").arg(httpStatus));
        taskFailed();
    });
    job->start();
}

void PropagateRemoteDeleteEncrypted::slotFolderUnLockedSuccessfully(const QByteArray &folderId)
{
    AbstractPropagateRemoteDeleteEncrypted::slotFolderUnLockedSuccessfully(folderId);
    // The result is reported only after the unlock, so a listener that reacts to it no longer
    // finds the folder locked. _isTaskFailed carries an earlier failure across the unlock.
    emitFinished(!_isTaskFailed);
}

}
