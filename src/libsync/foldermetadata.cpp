/*
 * Reads, edits and writes the encrypted description of a folder's files. A server reply is
 * unpacked by setupExistingMetadata, which recovers the metadata key with the account's private
 * key, decrypts each file entry with it into _files and then checks a checksum. Callers change
 * _files through the add, remove and move methods, and encryptedMetadata turns the result back
 * into JSON under a key made fresh at setup. An empty _metadataKey is the shared sign of failure:
 * encryptedMetadata then returns nothing. Entries in the file drop carry their own keys and wait
 * in _fileDropWorking until moveFromFileDropToFiles takes them over.
 */
#include "foldermetadata.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>

#include <algorithm>

#include "account.h"
#include "capabilities.h"
#include "clientsideencryption.h"
#include "encryptionhelper.h"

// Both categories start at info level, so the qCDebug messages here, including several about
// failed decryption, show up only when debug output is switched on.
Q_LOGGING_CATEGORY(lcCseMetadata, "skarvelin.metadata", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMetadataCse, "skarvelin.sync.clientsideencryption", QtInfoMsg)

namespace VYC {

namespace {

    constexpr int metadataKeySize = 16;

    // Both paths that fill _files, the regular entries and the file drop, pass their type through
    // here, so later code meets a single spelling for folders. Other types come back unchanged.
    QByteArray directorySubstitution(const QByteArray &mimetype)
    {
        return mimetype == "inode/directory" ? QByteArrayLiteral("httpd/unix-directory") : mimetype;
    }

    // Opens the encrypted part of one drop entry. key is base64 text and is decoded here, while
    // data, iv and tag are joined as they came, giving data|iv|tag. An empty result means failure,
    // which the caller notices through the missing file name.
    QByteArray decryptDataUsingKey(
        const QByteArray &data, const QByteArray &key, const QByteArray &authenticationTag, const QByteArray &iv)
    {
        // The drop entry keeps the parts of a symmetric text apart.
        const QByteArray text = data + '|' + iv + '|' + authenticationTag;
        const QByteArray decrypted = EncryptionHelper::decryptStringSymmetric(QByteArray::fromBase64(key), text);
        if (decrypted.isEmpty())
            qCDebug(lcMetadataCse) << "ERROR. Could not decrypt";
        return decrypted;
    }

}

FolderMetadata::FolderMetadata(const AccountPtr &account)
    : _account(account)
{
    qCInfo(lcCseMetadata) << "Setupping Empty Metadata";
    setupEmptyMetadata();
}

FolderMetadata::FolderMetadata(
    const AccountPtr &account, RequiredMetadataVersion requiredVersion, const QByteArray &metadata, int statusCode)
    : _account(account)
    , _requiredMetadataVersion(requiredVersion)
{
    // An empty body or a 404 means the folder has no metadata yet, so it starts with a new key and
    // no files. Other status codes are not looked at; their body is parsed as a document.
    if (metadata.isEmpty() || statusCode == 404) {
        qCInfo(lcCseMetadata) << "Setupping Empty Metadata";
        setupEmptyMetadata();
    } else {
        qCInfo(lcCseMetadata) << "Setting up existing metadata";
        setupExistingMetadata(metadata);
    }
}

// Accepts a name only if it denotes one entry directly inside a folder: "report.pdf" passes, while
// "", "..", "a/b", "a\b" and a name with a null character do not. Both separators are refused
// whatever the platform.
bool FolderMetadata::isUsablePlainName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

void FolderMetadata::setupEmptyMetadata()
{
    qCDebug(lcMetadataCse) << "Settint up empty metadata";
    _metadataKey = EncryptionHelper::generateRandom(metadataKeySize);
    // A failed random source leaves no key, and nothing is written with it.
    _isMetadataSetup = !_metadataKey.isEmpty();
}

// Works in a fixed order: find the key, decrypt the entries, compare the checksum, replace the
// key. Each early return comes before _isMetadataSetup is set and leaves _metadataKey empty, so
// nothing can be written from a half-read document.
void FolderMetadata::setupExistingMetadata(const QByteArray &metadata)
{
    // The document holds encrypted keys only; its size is enough for the log.
    const QJsonDocument envelope = QJsonDocument::fromJson(metadata);
    qCInfo(lcCseMetadata) << "metadata reply of" << metadata.size() << "bytes";

    // The value of "meta-data" is a string that itself contains JSON, hence the second parse.
    // Malformed input at either level yields empty objects rather than an error, and is caught
    // below by the missing key.
    const QString innerText = envelope.object()[QStringLiteral("ocs")].toObject()[QStringLiteral("data")].toObject()
                                  [QStringLiteral("meta-data")].toString();
    const QJsonDocument inner = QJsonDocument::fromJson(innerText.toUtf8());
    const QJsonObject metadataObj = inner.object()[QStringLiteral("metadata")].toObject();
    const QJsonObject metadataKeys = metadataObj[QStringLiteral("metadataKeys")].toObject();
    const QByteArray metadataKeyFromJson = metadataObj[QStringLiteral("metadataKey")].toString().toUtf8();

    if (!metadataKeyFromJson.isEmpty()) {
        // The decrypted text is the key in base64, mirroring encryptedMetadata, which encodes
        // before it encrypts.
        const QByteArray decrypted = decryptData(metadataKeyFromJson);
        if (!decrypted.isEmpty())
            _metadataKey = QByteArray::fromBase64(decrypted);
    }

    bool migratedMetadata = false;
    // Fallback for documents that keep their keys in the older "metadataKeys" object. It is
    // skipped when version 1.2 is required; without a key the method then gives up.
    if (_metadataKey.isEmpty()) {
        if (_requiredMetadataVersion != RequiredMetadataVersion::Version1_2) {
            qCInfo(lcMetadataCse) << "Migrating from v1.1 to v1.2";
            migratedMetadata = true;
            // This return also protects the code below: max_element on an empty list gives the end
            // iterator, which must not be dereferenced.
            if (metadataKeys.isEmpty()) {
                qCDebug(lcMetadataCse) << "Could not migrate. No metadata keys found!";
                return;
            }
            // The indexes are compared as text: "10" sorts before "9".
            const QStringList indexes = metadataKeys.keys();
            const QString last = *std::max_element(indexes.cbegin(), indexes.cend());
            const QByteArray decrypted = decryptData(metadataKeys.value(last).toString().toUtf8());
            if (!decrypted.isEmpty())
                _metadataKey = QByteArray::fromBase64(decrypted);
        }
        if (_metadataKey.isEmpty()) {
            qCDebug(lcMetadataCse) << "Could not setup existing metadata with missing metadataKeys!";
            return;
        }
    }

    const QString sharing = metadataObj[QStringLiteral("sharing")].toString();
    if (sharing.isEmpty()) {
        qCDebug(lcCseMetadata) << "Skipping sharing section since it is empty";
    } else {
        // Read for its own sake only; its content stays out of the log.
        const bool readable = !EncryptionHelper::decryptStringSymmetric(_metadataKey, sharing.toLatin1()).isEmpty();
        qCDebug(lcCseMetadata) << "Sharing Decrypted" << readable;
    }

    const QJsonObject files = inner.object()[QStringLiteral("files")].toObject();
    const QByteArray checksum = metadataObj[QStringLiteral("checksum")].toString().toUtf8();
    // Two copies are kept: _fileDropWorking shrinks as entries are moved and is what gets written
    // back, while _fileDrop keeps the state as received.
    _fileDropWorking = inner.object()[QStringLiteral("filedrop")].toObject();
    _fileDrop = _fileDropWorking;

    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        const QJsonObject fileObj = it.value().toObject();
        EncryptedFile file;
        file.encryptedName = it.key();
        // Tag and vector play no part in decrypting this entry. They are carried along in decoded
        // form, and encryptedMetadata writes them back beside the encrypted text.
        file.authenticationTag = QByteArray::fromBase64(fileObj[QStringLiteral("authenticationTag")].toString().toLatin1());
        file.initializationVector =
            QByteArray::fromBase64(fileObj[QStringLiteral("initializationVector")].toString().toLatin1());

        const QByteArray decrypted =
            EncryptionHelper::decryptStringSymmetric(_metadataKey, fileObj[QStringLiteral("encrypted")].toString().toLatin1());
        // A failed decryption gives empty bytes, which parse to an empty object and so to an empty
        // file name. The test below therefore covers damaged entries as well as nameless ones.
        const QJsonObject plain = QJsonDocument::fromJson(decrypted).object();
        file.plainName = plain[QStringLiteral("filename")].toString();
        if (file.plainName.isEmpty()) {
            qCWarning(lcMetadataCse) << "skipping encrypted file" << file.encryptedName << "metadata has an empty file name";
            continue;
        }
        file.fileKey = QByteArray::fromBase64(plain[QStringLiteral("key")].toString().toLatin1());
        file.mimetype = directorySubstitution(plain[QStringLiteral("mimetype")].toString().toUtf8());
        qCDebug(lcCseMetadata) << "encrypted file" << file.encryptedName;
        _files.push_back(file);
    }

    // Has to follow the loop, because the checksum covers the encrypted names now in _files. A
    // migrated document is not compared.
    if (!migratedMetadata && !checkMetadataKeyChecksum(metadataKeyFromJson, checksum)) {
        qCInfo(lcCseMetadata) << "checksum comparison failed"
                              << "server value" << checksum << "client value"
                              << computeMetadataKeyChecksum(metadataKeyFromJson);
        // _account can be used without a null test here: a key got this far only through
        // decryptData, which yields nothing without an account.
        if (!_account->shouldSkipE2eeMetadataChecksumValidation()) {
            // Dropping key and files together leaves the object unusable for writing, so a
            // document that failed the comparison is not written back.
            _metadataKey.clear();
            _files.clear();
            return;
        }
        qCDebug(lcCseMetadata) << "shouldSkipE2eeMetadataChecksumValidation is set. Allowing invalid checksum until next sync.";
        _encryptedMetadataNeedUpdate = true;
    }

    // What is written next is encrypted under a new key.
    _metadataKey = EncryptionHelper::generateRandom(metadataKeySize);
    _isMetadataSetup = !_metadataKey.isEmpty();
    if (migratedMetadata)
        _encryptedMetadataNeedUpdate = true;
}

// Decrypts with the account's private key, both for the metadata key and for the keys of drop
// entries. A missing account, missing key holder and failed decryption all give an empty result,
// so callers need one test only.
QByteArray FolderMetadata::decryptData(const QByteArray &data) const
{
    const auto *e2e = _account ? _account->e2e() : nullptr;
    const QByteArray decrypted =
        e2e ? EncryptionHelper::decryptStringAsymmetric(e2e->_privateKey, data) : QByteArray();
    if (decrypted.isEmpty())
        qCDebug(lcMetadataCse) << "ERROR. Could not decrypt the metadata key";
    return decrypted;
}

QByteArray FolderMetadata::encryptData(const QByteArray &data) const
{
    const auto *e2e = _account ? _account->e2e() : nullptr;
    return e2e ? EncryptionHelper::encryptStringAsymmetric(e2e->_publicKey, data) : QByteArray();
}

// Hashes the normalised mnemonic, the sorted encrypted names and the encrypted metadata key, in
// that order, and returns hex text. Reader and writer share this method, so a change to the order
// or the inputs makes documents already stored fail the comparison. Drop entries are not covered
// until they are moved to _files.
QByteArray FolderMetadata::computeMetadataKeyChecksum(const QByteArray &encryptedMetadataKey) const
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The phrase as the key derivation reads it: a mnemonic typed with
    // capitals unlocks the key and must give the same checksum.
    const QString mnemonic = _account && _account->e2e() ? _account->e2e()->_mnemonic : QString();
    hash.addData(ClientSideEncryption::normalizedMnemonic(mnemonic).toUtf8());

    QStringList names;
    names.reserve(_files.size());
    for (const auto &file : _files)
        names.append(file.encryptedName);
    // addEncryptedFile appends at the end, whereas a document read back lists its files in key
    // order. Sorting makes the checksum independent of that: "b", "a" and "a", "b" give the same
    // value.
    std::sort(names.begin(), names.end());
    for (const auto &name : qAsConst(names))
        hash.addData(name.toUtf8());

    hash.addData(encryptedMetadataKey);
    return hash.result().toHex();
}

bool FolderMetadata::checkMetadataKeyChecksum(const QByteArray &encryptedMetadataKey, const QByteArray &checksum) const
{
    return computeMetadataKeyChecksum(encryptedMetadataKey) == checksum;
}

// Builds the inner document only, without the "ocs" envelope that setupExistingMetadata unwraps.
// An empty result means failure and must not be sent as if it were a document. The object itself
// is not changed, so a later call uses the same metadata key.
QByteArray FolderMetadata::encryptedMetadata() const
{
    qCDebug(lcMetadataCse) << "Generating metadata";
    if (_metadataKey.isEmpty()) {
        qCDebug(lcMetadataCse) << "Metadata generation failed! Empty metadata key!";
        return {};
    }

    // Encoding to base64 first keeps the encrypted content plain text; a 16-byte key becomes 24
    // characters. The reading side undoes the two steps in reverse.
    const QByteArray encryptedMetadataKey = encryptData(_metadataKey.toBase64());
    if (encryptedMetadataKey.isEmpty()) {
        // A document whose key nobody can read would make the folder's
        // content unreadable for good; nothing is written instead.
        qCWarning(lcMetadataCse) << "Metadata generation failed! The metadata key could not be encrypted.";
        return {};
    }

    // The checksum is taken over the same key text that is stored beside it, because the reader
    // hashes that string as it stands and not the decrypted key. A non-empty key text also implies
    // that _account is set, which the version lookup relies on.
    QJsonObject metadata {
        { QStringLiteral("version"), _account->capabilities().clientSideEncryptionVersion() },
        { QStringLiteral("metadataKey"), QString::fromLatin1(encryptedMetadataKey) },
        { QStringLiteral("checksum"), QString::fromLatin1(computeMetadataKeyChecksum(encryptedMetadataKey)) },
    };

    QJsonObject files;
    for (const auto &file : _files) {
        // Only the file's key, real name and type go into the encrypted part. The encrypted name
        // becomes the entry's key in the document and so stays readable, as do vector and tag.
        const QJsonObject encrypted {
            { QStringLiteral("key"), QString::fromLatin1(file.fileKey.toBase64()) },
            { QStringLiteral("filename"), file.plainName },
            { QStringLiteral("mimetype"), QString::fromUtf8(file.mimetype) },
        };
        const QByteArray encryptedText = EncryptionHelper::encryptStringSymmetric(
            _metadataKey, QJsonDocument(encrypted).toJson(QJsonDocument::Compact));
        if (encryptedText.isEmpty()) {
            // An entry without its key would lose the file it names.
            qCWarning(lcMetadataCse) << "Metadata generation failed!";
            return {};
        }
        files.insert(file.encryptedName,
            QJsonObject {
                { QStringLiteral("encrypted"), QString::fromLatin1(encryptedText) },
                { QStringLiteral("initializationVector"), QString::fromLatin1(file.initializationVector.toBase64()) },
                { QStringLiteral("authenticationTag"), QString::fromLatin1(file.authenticationTag.toBase64()) },
            });
    }

    QJsonObject document { { QStringLiteral("metadata"), metadata } };
    // Both sections are left out when empty. On reading, a missing section gives an empty object,
    // so the result is the same.
    if (!files.isEmpty())
        document.insert(QStringLiteral("files"), files);
    if (!_fileDropWorking.isEmpty())
        document.insert(QStringLiteral("filedrop"), _fileDropWorking);
    return QJsonDocument(document).toJson();
}

// Replaces an entry with the same plain name, so adding a file again after its key or encrypted
// name has changed leaves one entry for it, now at the end of the list.
void FolderMetadata::addEncryptedFile(const EncryptedFile &file)
{
    removeEncryptedFile(file);
    _files.append(file);
}

// Matches by plain name alone, so the other fields of file need not be filled in. It stops at the
// first match and does nothing if there is none.
void FolderMetadata::removeEncryptedFile(const EncryptedFile &file)
{
    for (int i = 0; i < _files.size(); ++i) {
        if (_files.at(i).plainName == file.plainName) {
            _files.removeAt(i);
            return;
        }
    }
}

void FolderMetadata::removeAllEncryptedFiles()
{
    _files.clear();
}

// Turns drop entries into regular ones, in memory only; the change reaches the document with the
// next encryptedMetadata call. True means that the drop held entries, even if all of them had to
// stay there. False means that there was nothing to go through.
bool FolderMetadata::moveFromFileDropToFiles()
{
    if (_fileDropWorking.isEmpty())
        return false;

    // The keys are copied beforehand because the loop removes entries from the object it works
    // through.
    const QStringList keys = _fileDropWorking.keys();
    for (const QString &key : keys) {
        const QJsonObject entry = _fileDropWorking.value(key).toObject();
        // Only the key is encrypted for the account. Tag and vector are used as the text they are,
        // since decryptDataUsingKey joins them into one string.
        const QByteArray encryptedKey = decryptData(entry[QStringLiteral("encryptedKey")].toString().toLatin1());
        const QByteArray encryptedTag = entry[QStringLiteral("encryptedTag")].toString().toLatin1();
        const QByteArray encryptedIv = entry[QStringLiteral("encryptedInitializationVector")].toString().toLatin1();
        if (encryptedKey.isEmpty() || encryptedTag.isEmpty() || encryptedIv.isEmpty()) {
            qCDebug(lcCseMetadata) << "failed to decrypt filedrop entry" << key;
            continue;
        }

        const QByteArray decrypted = decryptDataUsingKey(
            entry[QStringLiteral("encrypted")].toString().toLatin1(), encryptedKey, encryptedTag, encryptedIv);
        const QJsonObject plain = QJsonDocument::fromJson(decrypted).object();
        EncryptedFile file;
        file.encryptedName = key;
        file.authenticationTag = QByteArray::fromBase64(entry[QStringLiteral("authenticationTag")].toString().toLatin1());
        file.initializationVector =
            QByteArray::fromBase64(entry[QStringLiteral("initializationVector")].toString().toLatin1());
        file.plainName = plain[QStringLiteral("filename")].toString();
        file.fileKey = QByteArray::fromBase64(plain[QStringLiteral("key")].toString().toLatin1());
        file.mimetype = directorySubstitution(plain[QStringLiteral("mimetype")].toString().toUtf8());
        // An entry that does not decrypt, or names no single file, stays in
        // the drop: moved, it would be a file nobody can name or read.
        if (!isUsablePlainName(file.plainName) || file.fileKey.isEmpty()) {
            qCDebug(lcCseMetadata) << "failed to decrypt filedrop entry" << key;
            continue;
        }
        // The entry leaves the drop only once it is in _files, so it is written in one of the two
        // sections and not lost between them. From here on its name counts in the checksum, and
        // its details are encrypted under the folder's metadata key.
        _files.push_back(file);
        _fileDropWorking.remove(key);
    }
    return true;
}

}
