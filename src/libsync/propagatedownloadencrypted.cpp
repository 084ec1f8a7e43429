/*
 * Brackets the transfer of one encrypted file with the two steps that need its key. Before the
 * transfer, start() resolves the id of the parent folder, fetches that folder's metadata and looks
 * for the entry whose encrypted name matches the item; the chain ends in fileMetadataFound() or
 * failed(). The entry is kept in _encryptedInfo, and decryptFile() later takes the key and
 * initialization vector from it, so decryptFile() must not run before fileMetadataFound() has been
 * emitted.
 */
#include "propagatedownloadencrypted.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLoggingCategory>

#include "account.h"
#include "checksumcalculator.h"
#include "checksums.h"
#include "clientsideencryptionjobs.h"
#include "downloadsupport.h"
#include "encryptedfolderid.h"
#include "encryptionhelper.h"
#include "fernwoldpropagator.h"
#include "filesystem.h"

Q_LOGGING_CATEGORY(lcPropagateDownloadEncrypted, "skarvelin.sync.propagator.download.encrypted", QtInfoMsg)

namespace VYC {

PropagateDownloadEncrypted::PropagateDownloadEncrypted(
    FernwoldPropagator *propagator, const QString &localParentPath, SyncFileItemPtr item, QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
    , _localParentPath(localParentPath)
    , _item(std::move(item))
    , _info(_item->_file)
{
}

void PropagateDownloadEncrypted::start()
{
    // The server knows the file by its encrypted path; its folder is the
    // part before the last "/".
    const QString remotePath = _item->_encryptedFileName.isEmpty() ? _item->_file : _item->_encryptedFileName;
    // For "a1/b2/c3" the last slash is at index 5 and the parent becomes "a1/b2". A path without a
    // slash gives -1, and the parent is then the empty string, which stands for the top of the
    // remote folder.
    const int slash = remotePath.lastIndexOf(QLatin1Char('/'));
    const QString remoteParent = slash < 0 ? QString() : remotePath.left(slash);
    fetchEncryptedFolderId(_propagator->account(), _propagator->fullRemotePath(remoteParent), this,
        [this](const QByteArray &fileId, int) {
            // An empty id is how the lookup reports failure; without an id there is no folder to
            // ask metadata for, so the chain stops here.
            if (fileId.isEmpty()) {
                folderIdError();
                return;
            }
            checkFolderId(fileId);
        });
}

void PropagateDownloadEncrypted::checkFolderId(const QByteArray &fileId)
{
    qCDebug(lcPropagateDownloadEncrypted) << "Received id of folder" << fileId;
    auto *job = new GetMetadataApiJob(_propagator->account(), fileId, this);
    connect(job, &GetMetadataApiJob::jsonReceived, this,
        [this](const QJsonDocument &json, int) { checkFolderEncryptedMetadata(json); });
    // Both outcomes are connected before the job starts, and each path behind them emits exactly
    // one of fileMetadataFound() and failed().
    connect(job, &GetMetadataApiJob::error, this, &PropagateDownloadEncrypted::folderEncryptedMetadataError);
    job->start();
}

void PropagateDownloadEncrypted::checkFolderEncryptedMetadata(const QJsonDocument &json)
{
    // An item already marked as migrated to 1.2 insists on metadata of that version, so an older
    // document is not accepted for it. Other states take whatever version the server holds.
    const auto required = _item->_e2eEncryptionStatus == EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV1_2
        ? FolderMetadata::RequiredMetadataVersion::Version1_2
        : FolderMetadata::RequiredMetadataVersion::AnyVersion;
    const FolderMetadata metadata(_propagator->account(), required, json.toJson(QJsonDocument::Compact), -1);
    if (metadata.isMetadataSetup()) {
        // Metadata entries carry bare names while the item carries a path, so only the last part
        // is compared: "a1/b2/c3" is looked up as "c3".
        const QString encryptedName = _item->_encryptedFileName.section(QLatin1Char('/'), -1);
        const auto files = metadata.files();
        for (const EncryptedFile &file : files) {
            if (encryptedName == file.encryptedName) {
                // Stored before the signal goes out, because a listener may start the transfer at
                // once and decryptFile() relies on this entry. The return keeps the failure code
                // below from running as well; that code serves both unreadable metadata and a
                // missing entry.
                _encryptedInfo = file;
                qCDebug(lcPropagateDownloadEncrypted) << "Found matching encrypted metadata for file, starting download";
                emit fileMetadataFound();
                return;
            }
        }
    }
    emit failed();
    qCCritical(lcPropagateDownloadEncrypted) << "Failed to find encrypted metadata information of remote file"
                                             << _info.fileName();
}

void PropagateDownloadEncrypted::folderIdError()
{
    qCDebug(lcPropagateDownloadEncrypted) << "Failed to get encrypted metadata of folder";
    emit failed();
}

void PropagateDownloadEncrypted::folderEncryptedMetadataError(const QByteArray &, int)
{
    qCCritical(lcPropagateDownloadEncrypted) << "Failed to find encrypted metadata information of remote file"
                                             << _info.fileName();
    emit failed();
}

bool PropagateDownloadEncrypted::decryptFile(QFile &tmpFile)
{
    // The suffix gives the plaintext a temporary name based on a different file name than the
    // item's own, so that input and output of the decryption are separate files.
    const QString tmpFileName = createDownloadTmpFileName(_item->_file + QStringLiteral("_dec"));
    qCDebug(lcPropagateDownloadEncrypted) << "Content Checksum Computed starting decryption" << tmpFileName;

    // Closing flushes what is still buffered, so the decryption reads the complete download from
    // disk.
    tmpFile.close();
    const LocalTree &tree = _propagator->localTree();
    QFile decrypted(_propagator->fullLocalPath(tmpFileName));
    // Opened for writing, which replaces anything an earlier run left there.
    QString openError;
    if (!tree.openForWriting(&decrypted, QIODevice::WriteOnly | QIODevice::Unbuffered, &openError)) {
        _errorString = openError;
        return false;
    }
    // The type comes from the item's header so that the plaintext checksum can be compared with
    // later ones of the same type. The account's preferred type steps in only when the header
    // names none; a type that is named but not supported is kept, and leaves digestKnown false.
    QByteArray checksumType = parseChecksumHeaderType(_item->_checksumHeader);
    if (checksumType.isEmpty())
        checksumType = _propagator->account()->capabilities().preferredUploadChecksumType();
    ChecksumCalculator plainDigest(checksumType);
    const bool digestKnown = plainDigest.algorithmType() != ChecksumCalculator::Undefined;
    // Cleared before decrypting, so that a failed decryption or an unsupported type leaves an
    // empty header and not the one of an earlier call.
    _plainChecksumHeader.clear();
    if (!EncryptionHelper::fileDecryption(_encryptedInfo.fileKey, _encryptedInfo.initializationVector, &tmpFile,
            &decrypted, digestKnown ? &plainDigest : nullptr)) {
        // The content did not match its tag: nothing of it may reach the
        // folder. The encrypted download goes too, it is of no use.
        decrypted.close();
        tree.remove(decrypted.fileName());
        tree.remove(tmpFile.fileName());
        _errorString = tr("The downloaded file %1 could not be decrypted: its content does not match its key")
                           .arg(QDir::toNativeSeparators(_item->_file));
        return false;
    }
    FileSystem::setFileHidden(decrypted.fileName(), true);
    qCDebug(lcPropagateDownloadEncrypted) << "Decryption finished" << tmpFile.fileName() << decrypted.fileName();

    QString removeError;
    // The decryption counts as failed if the encrypted file cannot be removed. The plaintext is
    // then deleted too, and tmpFile still names the encrypted file.
    if (!tree.remove(tmpFile.fileName(), &removeError)) {
        qCDebug(lcPropagateDownloadEncrypted) << "Failed to remove temporary file" << removeError;
        _errorString = removeError;
        tree.remove(decrypted.fileName());
        return false;
    }
    // From here on the caller's QFile object stands for the plaintext, so the caller can go on
    // with the same object it passed in.
    tmpFile.setFileName(decrypted.fileName());
    if (digestKnown)
        _plainChecksumHeader = makeChecksumHeader(checksumType, plainDigest.digest());
    return true;
}

}
