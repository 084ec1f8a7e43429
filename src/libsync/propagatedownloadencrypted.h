#pragma once

#include <QFileInfo>
#include <QObject>
#include <QString>

#include "foldermetadata.h"
#include "syncfileitem.h"

class QFile;

namespace VYC {

class FernwoldPropagator;

// The encrypted half of downloading one file of an end-to-end encrypted
// folder: finds the file's entry (key and IV) in its folder's metadata before
// the transfer and decrypts the downloaded file afterwards. Takes no lock:
// the metadata is only read. A child of the download job; sync thread.
class SYNC_EXPORT PropagateDownloadEncrypted : public QObject
{
    Q_OBJECT
public:
    PropagateDownloadEncrypted(FernwoldPropagator *propagator, const QString &localParentPath, SyncFileItemPtr item,
        QObject *parent = nullptr);

    void start();
    // Decrypts the downloaded file into a second temporary file beside it,
    // removes the encrypted one and points `tmpFile` at the decrypted one.
    // On failure nothing decrypted is left behind.
    bool decryptFile(QFile &tmpFile);
    QString errorString() const { return _errorString; }
    // After a successful decryptFile: the checksum header of the plaintext
    // it wrote, in the type of the item's checksum header (the account's
    // preferred type when the item has none). The journal records this
    // one, as it describes the file here; the checksum of what came over
    // the wire is that of the encrypted blob.
    QByteArray plainChecksumHeader() const { return _plainChecksumHeader; }

signals:
    void fileMetadataFound();
    void failed();

private:
    void checkFolderId(const QByteArray &fileId);
    void checkFolderEncryptedMetadata(const QJsonDocument &json);
    void folderIdError();
    void folderEncryptedMetadataError(const QByteArray &fileId, int httpReturnCode);

    FernwoldPropagator *_propagator;
    QString _localParentPath;
    SyncFileItemPtr _item;
    QFileInfo _info;
    EncryptedFile _encryptedInfo;
    QString _errorString;
    QByteArray _plainChecksumHeader;
};

}
