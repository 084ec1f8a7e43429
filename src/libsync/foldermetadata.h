#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QSharedPointer>
#include <QString>
#include <QVector>

#include "syncexport.h"

namespace VYC {

class Account;
using AccountPtr = QSharedPointer<Account>;

// One file entry of an encrypted folder's metadata: the key, IV and tag of
// the file's content and the names it has on the server and locally.
struct SYNC_EXPORT EncryptedFile
{
    QByteArray fileKey;
    QByteArray mimetype;
    QByteArray initializationVector;
    QByteArray authenticationTag;
    QString encryptedName;
    QString plainName;
};

// The decrypted metadata document of one end-to-end encrypted folder: reads
// the server's envelope (documents of version 1.0 and 1.1 are migrated to
// the 1.2 layout, whose checksum is checked), merges the entries other users
// dropped into the folder, and writes the document again under a new
// metadata key. A plain value, owned by whoever built it; GUI thread.
// Decrypted names and keys never go to the log.
class SYNC_EXPORT FolderMetadata
{
public:
    enum class RequiredMetadataVersion {
        AnyVersion = 0,
        Version1_2 = 1,
    };

    // Empty metadata under a new key.
    explicit FolderMetadata(const AccountPtr &account);
    // Reads the reply of the metadata request; an empty reply or the status
    // 404 gives empty metadata. Callers without a status pass -1.
    FolderMetadata(const AccountPtr &account, RequiredMetadataVersion requiredVersion, const QByteArray &metadata,
        int statusCode = -1);

    // The inner document as JSON text, for the metadata requests; empty when
    // there is no metadata key or the key or an entry could not be encrypted.
    QByteArray encryptedMetadata() const;

    QVector<EncryptedFile> files() const { return _files; }
    // Replaces the first entry with the same plain name, else appends.
    void addEncryptedFile(const EncryptedFile &file);
    void removeEncryptedFile(const EncryptedFile &file);
    void removeAllEncryptedFiles();

    bool isMetadataSetup() const { return _isMetadataSetup; }
    bool encryptedMetadataNeedUpdate() const { return _encryptedMetadataNeedUpdate; }

    // The "filedrop" object as read.
    QJsonObject fileDrop() const { return _fileDrop; }
    bool isFileDropPresent() const { return !_fileDropWorking.isEmpty(); }
    // Moves the drop entries that decrypt to a usable name into the entries;
    // the others stay in the drop and are written back with it. False when
    // the drop was empty.
    bool moveFromFileDropToFiles();

    // A plain name that may become one component of a local path: not
    // empty, ".", "..", and without "/", "\" or NUL.
    static bool isUsablePlainName(const QString &name);

private:
    void setupEmptyMetadata();
    void setupExistingMetadata(const QByteArray &metadata);
    QByteArray computeMetadataKeyChecksum(const QByteArray &encryptedMetadataKey) const;
    bool checkMetadataKeyChecksum(const QByteArray &encryptedMetadataKey, const QByteArray &checksum) const;
    QByteArray decryptData(const QByteArray &data) const;
    QByteArray encryptData(const QByteArray &data) const;

    QByteArray _metadataKey;
    QVector<EncryptedFile> _files;
    AccountPtr _account;
    RequiredMetadataVersion _requiredMetadataVersion = RequiredMetadataVersion::Version1_2;
    QJsonObject _fileDropWorking;
    QJsonObject _fileDrop;
    bool _isMetadataSetup = false;
    bool _encryptedMetadataNeedUpdate = false;
};

}
