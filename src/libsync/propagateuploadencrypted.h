#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

#include "foldermetadata.h"
#include "syncfileitem.h"

namespace VYC {

class FernwoldPropagator;

// The encrypted half of uploading a file, or creating a folder, inside an
// end-to-end encrypted folder: locks the parent folder, gives the item its
// entry in the folder's metadata (a random name, a key and a new IV),
// encrypts the content into a private temporary file and stores the
// metadata; then the owning job transfers the ciphertext with the lock's
// token and calls unlockFolder. The temporary file is removed when the
// object goes, whatever the outcome. A child of that job; sync thread.
class SYNC_EXPORT PropagateUploadEncrypted : public QObject
{
    Q_OBJECT
public:
    PropagateUploadEncrypted(FernwoldPropagator *propagator, const QString &remoteParentPath, SyncFileItemPtr item,
        QObject *parent = nullptr);
    ~PropagateUploadEncrypted() override;

    void start();
    void unlockFolder();
    // Removes the encrypted copy once it has been sent (or not).
    void removeTemporaryFile();

    QByteArray folderLockToken() const { return _folderToken; }
    bool isFolderLocked() const { return _isFolderLocked; }
    bool isUnlockRunning() const { return _isUnlockRunning; }
    // The checksum header of the plaintext that was encrypted, digested
    // from the same read (empty before that, or when no digest could be
    // made). The blob sent carries a new IV each time, so its own checksum
    // says nothing about the file here; the journal records this one.
    QByteArray plainChecksumHeader() const { return _plainChecksumHeader; }

    // Milliseconds between a refused lock and giving up; tests shorten it.
    static int lockRefusedDelayMsec;

    // The private directory (mode 0700) of this process's encrypted
    // temporary files; empty when none could be made.
    static QString temporaryDirectory();

signals:
    // path: the file to send; filename: its remote path, relative to the
    // synchronised remote folder; size: its size.
    void finalized(const QString &path, const QString &filename, quint64 size);
    void error();
    void folderUnlocked(const QByteArray &folderId, int httpStatus);

private:
    void slotFolderEncryptedIdReceived(const QByteArray &fileId);
    void slotFolderLockedSuccessfully(const QByteArray &fileId, const QByteArray &token);
    void slotFolderLockedError(const QByteArray &fileId, int httpErrorCode);
    void slotFolderEncryptedMetadataReceived(const QJsonDocument &json, int statusCode);
    void slotFolderEncryptedMetadataError(const QByteArray &fileId, int httpReturnCode);
    void slotUpdateMetadataSuccess(const QByteArray &fileId);
    void slotUpdateMetadataError(const QByteArray &fileId, int httpReturnCode);
    // Unlocks when a lock is held, then reports error.
    void failAfterUnlock();

    FernwoldPropagator *_propagator;
    QString _remoteParentPath;
    SyncFileItemPtr _item;

    QByteArray _folderToken;
    QByteArray _folderId;
    bool _isUnlockRunning = false;
    bool _isFolderLocked = false;
    bool _errorReported = false;

    std::unique_ptr<FolderMetadata> _metadata;
    EncryptedFile _encryptedFile;
    QString _completeFileName;
    QString _temporaryFile; // the encrypted copy this object made, to remove
    QByteArray _plainChecksumHeader;
};

}
