/*
 * Prepares one item for upload into an encrypted folder through a chain of asynchronous requests:
 * look up the folder id, lock the folder, fetch its metadata, encrypt the content locally, send
 * the changed metadata, then emit finalized. Each reply handler starts the next step, and the
 * folder id, token and flags kept in members carry the state between them. Once the lock is held,
 * a failure goes through failAfterUnlock, which releases the lock before error is emitted. After
 * finalized the folder is still locked and the encrypted copy still on disk, because the receiver
 * needs both for the transfer; it has to call unlockFolder itself.
 */
#include "propagateuploadencrypted.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMimeDatabase>
#include <QMutex>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account.h"
#include "asserts.h"
#include "checksumcalculator.h"
#include "checksums.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "encryptedfolderid.h"
#include "encryptionhelper.h"
#include "fernwoldpropagator.h"

Q_LOGGING_CATEGORY(lcPropagateUploadEncrypted, "skarvelin.sync.propagator.upload.encrypted", QtInfoMsg)

namespace VYC {

int PropagateUploadEncrypted::lockRefusedDelayMsec = 5000;

namespace {

    // A real directory, no link, of this user, closed to everybody else.
    bool isPrivateDirectory(const QString &path)
    {
        // lstat examines the name itself, so a symbolic link fails S_ISDIR even when it points to
        // a directory. The mask 0077 covers the group and other bits: mode 0700 gives 0 and
        // passes, mode 0750 leaves 0050 and is refused.
        struct stat st;
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode)
            && st.st_uid == ::getuid() && (st.st_mode & 0077) == 0;
    }

    // Creates the file, failing when anything of that name exists already.
    bool createExclusively(const QString &path)
    {
        // O_EXCL makes the existence check and the creation one atomic step, so a file or link
        // already at that name makes the call fail instead of being opened. The descriptor is
        // closed again at once; the caller reopens the file by name to write it.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }

}

QString PropagateUploadEncrypted::temporaryDirectory()
{
    // Made afresh for this process in the temporary directory, not in the
    // runtime directory: that one is often a small memory file system, and
    // encrypted copies are as large as the files.
    static QMutex mutex;
    static QString dir;
    // The lock covers both the check and the creation, so two threads calling at once cannot make
    // two directories and lose track of one.
    QMutexLocker lock(&mutex);
    // The cached directory is checked again on every call: if it was removed or its mode was
    // opened up meanwhile, a new one is made.
    if (!dir.isEmpty() && isPrivateDirectory(dir))
        return dir;
    QByteArray pattern = QFile::encodeName(QDir::tempPath() + QStringLiteral("/brennova-e2e-XXXXXX"));
    // mkdtemp writes the chosen name over the X characters in place, which is why the pattern is a
    // modifiable byte array that is decoded only after the call. On failure dir becomes empty, so
    // the next call tries again.
    dir = ::mkdtemp(pattern.data()) ? QFile::decodeName(pattern) : QString();
    return dir;
}

PropagateUploadEncrypted::PropagateUploadEncrypted(
    FernwoldPropagator *propagator, const QString &remoteParentPath, SyncFileItemPtr item, QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
    , _remoteParentPath(remoteParentPath)
    , _item(std::move(item))
{
}

PropagateUploadEncrypted::~PropagateUploadEncrypted()
{
    removeTemporaryFile();
}

void PropagateUploadEncrypted::removeTemporaryFile()
{
    if (!_temporaryFile.isEmpty()) {
        QFile::remove(_temporaryFile);
        _temporaryFile.clear();
    }
}

void PropagateUploadEncrypted::start()
{
    QString parent = _remoteParentPath;
    // A path such as "a/b/" is looked up as "a/b".
    if (parent.endsWith(QLatin1Char('/')))
        parent.chop(1);
    qCDebug(lcPropagateUploadEncrypted) << "Folder is encrypted, let's get the Id from it.";
    fetchEncryptedFolderId(_propagator->account(), _propagator->fullRemotePath(parent), this,
        [this](const QByteArray &fileId, int httpStatus) {
            if (fileId.isEmpty()) {
                qCDebug(lcPropagateUploadEncrypted) << "Error retrieving the Id of the encrypted folder." << httpStatus;
                // No lock has been taken yet, so the error is emitted directly, without
                // failAfterUnlock.
                _errorReported = true;
                emit error();
                return;
            }
            slotFolderEncryptedIdReceived(fileId);
        });
}

void PropagateUploadEncrypted::slotFolderEncryptedIdReceived(const QByteArray &fileId)
{
    auto *job = new LockEncryptFolderApiJob(
        _propagator->account(), fileId, _propagator->_journal, _propagator->account()->e2e()->_publicKey, this);
    connect(job, &LockEncryptFolderApiJob::success, this, &PropagateUploadEncrypted::slotFolderLockedSuccessfully);
    connect(job, &LockEncryptFolderApiJob::error, this,
        [this](const QByteArray &id, int httpErrorCode, const QString &) { slotFolderLockedError(id, httpErrorCode); });
    job->start();
}

void PropagateUploadEncrypted::slotFolderLockedSuccessfully(const QByteArray &fileId, const QByteArray &token)
{
    qCDebug(lcPropagateUploadEncrypted) << "Folder" << fileId << "Locked Successfully for Upload, Fetching Metadata";
    // The token and id are stored and the flag set before the next request starts, because
    // failAfterUnlock relies on them to release the lock if that request fails.
    _folderToken = token;
    _folderId = fileId;
    _isFolderLocked = true;

    auto *job = new GetMetadataApiJob(_propagator->account(), _folderId, this);
    connect(job, &GetMetadataApiJob::jsonReceived, this, &PropagateUploadEncrypted::slotFolderEncryptedMetadataReceived);
    connect(job, &GetMetadataApiJob::error, this, &PropagateUploadEncrypted::slotFolderEncryptedMetadataError);
    job->start();
}

void PropagateUploadEncrypted::slotFolderLockedError(const QByteArray &fileId, int httpErrorCode)
{
    qCDebug(lcPropagateUploadEncrypted) << "Folder" << fileId << "Coundn't be locked." << httpErrorCode;
    // The lock is not requested again; the delay only postpones the error. With this as context
    // object, the timer does nothing if the object is destroyed first. There is no lock to release
    // here.
    QTimer::singleShot(lockRefusedDelayMsec, this, [this] {
        qCDebug(lcPropagateUploadEncrypted) << "Abort";
        _errorReported = true;
        emit error();
    });
}

void PropagateUploadEncrypted::slotFolderEncryptedMetadataError(const QByteArray &fileId, int httpReturnCode)
{
    if (httpReturnCode != 404) {
        // Only "no metadata yet" may start empty metadata: taking any other
        // failure for it would store metadata without the folder's other
        // files over the real one.
        qCWarning(lcPropagateUploadEncrypted) << "Error getting the encrypted metadata of" << fileId << httpReturnCode;
        failAfterUnlock();
        return;
    }
    qCDebug(lcPropagateUploadEncrypted) << "Error Getting the encrypted metadata. Pretend we got empty metadata.";
    const FolderMetadata emptyMetadata(_propagator->account());
    // The 404 is passed on as the status code, because the receiving method uses it to choose
    // between storing new metadata and updating existing metadata.
    slotFolderEncryptedMetadataReceived(QJsonDocument::fromJson(emptyMetadata.encryptedMetadata()), httpReturnCode);
}

void PropagateUploadEncrypted::slotFolderEncryptedMetadataReceived(const QJsonDocument &json, int statusCode)
{
    // Read before the item's status is overwritten further down: an item already marked as
    // migrated to 1.2 requires metadata of that version, any other item accepts what the folder
    // has.
    const auto required = _item->_e2eEncryptionStatus == EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV1_2
        ? FolderMetadata::RequiredMetadataVersion::Version1_2
        : FolderMetadata::RequiredMetadataVersion::AnyVersion;
    _metadata = std::make_unique<FolderMetadata>(
        _propagator->account(), required, json.toJson(QJsonDocument::Compact), statusCode);
    if (!_metadata->isMetadataSetup()) {
        failAfterUnlock();
        return;
    }

    const QFileInfo info(_propagator->fullLocalPath(_item->_file));
    const QString fileName = info.fileName();

    bool found = false;
    EncryptedFile encryptedFile;
    // A file uploaded before keeps its key and encrypted name, so its new content goes to the same
    // remote name. The loop does not stop at a match; with duplicate plain names the last entry is
    // used.
    for (const EncryptedFile &file : _metadata->files()) {
        if (file.plainName == fileName) {
            encryptedFile = file;
            found = true;
        }
    }
    if (!found) {
        encryptedFile.fileKey = EncryptionHelper::generateRandom(16);
        encryptedFile.encryptedName = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
        encryptedFile.plainName = fileName;
        QMimeDatabase mdb;
        encryptedFile.mimetype = mdb.mimeTypeForFile(info).name().toLocal8Bit();
        if (encryptedFile.mimetype == "inode/directory")
            encryptedFile.mimetype = "httpd/unix-directory";
    }
    // Renewed for known entries too: their key is reused, and encrypting different content under
    // the same key and IV would undermine the encryption.
    encryptedFile.initializationVector = EncryptionHelper::generateRandom(16);
    // This also catches an entry taken from the metadata whose stored key is not 16 bytes long.
    if (encryptedFile.fileKey.size() != 16 || encryptedFile.initializationVector.size() != 16) {
        // Never encrypt under a key or IV the random source did not give.
        failAfterUnlock();
        return;
    }

    _item->_encryptedFileName = _remoteParentPath + QLatin1Char('/') + encryptedFile.encryptedName;
    _item->_e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV1_2;

    if (_item->isDirectory()) {
        // A directory has no content to encrypt, so this is a bare name without a path and no
        // temporary file is made.
        _completeFileName = encryptedFile.encryptedName;
    } else {
        const QString dir = temporaryDirectory();
        const QString tmpPath = dir.isEmpty() ? QString() : dir + QLatin1Char('/') + encryptedFile.encryptedName;
        if (tmpPath.isEmpty() || !createExclusively(tmpPath)) {
            qCWarning(lcPropagateUploadEncrypted) << "Could not create the encrypted temporary file in" << dir;
            failAfterUnlock();
            return;
        }
        // Recorded only after this object has created the file, so that cleanup does not delete a
        // file of the same name that was there before.
        _temporaryFile = tmpPath;
        QFile input(info.absoluteFilePath());
        QFile output(tmpPath);
        QByteArray tag;
        const QByteArray checksumType = _propagator->account()->capabilities().preferredUploadChecksumType();
        // A type the client cannot compute leaves the record without a
        // checksum, as for any other upload.
        ChecksumCalculator plainDigest(checksumType);
        const bool digestKnown = plainDigest.algorithmType() != ChecksumCalculator::Undefined;
        // The digest is fed during the encryption read, so it describes exactly the plaintext that
        // went into the ciphertext, even if the local file changes afterwards.
        if (!EncryptionHelper::fileEncryption(encryptedFile.fileKey, encryptedFile.initializationVector, &input, &output,
                tag, digestKnown ? &plainDigest : nullptr)) {
            qCDebug(lcPropagateUploadEncrypted) << "There was an error encrypting the file, aborting upload.";
            removeTemporaryFile();
            failAfterUnlock();
            return;
        }
        encryptedFile.authenticationTag = tag;
        _plainChecksumHeader = digestKnown ? makeChecksumHeader(checksumType, plainDigest.digest()) : QByteArray();
        _completeFileName = output.fileName();
    }

    // Added only after encryption, since the entry must carry the authentication tag that
    // encryption produced.
    _metadata->addEncryptedFile(encryptedFile);
    _encryptedFile = encryptedFile;

    const QByteArray document = _metadata->encryptedMetadata();
    if (document.isEmpty()) {
        failAfterUnlock();
        return;
    }
    if (statusCode == 404) {
        // With a 404 the folder had no metadata, so the document is stored as new; otherwise the
        // existing metadata is updated under the lock token. Both replies lead to the same two
        // handlers.
        auto *job = new StoreMetaDataApiJob(_propagator->account(), _folderId, document, this);
        connect(job, &StoreMetaDataApiJob::success, this, &PropagateUploadEncrypted::slotUpdateMetadataSuccess);
        connect(job, &StoreMetaDataApiJob::error, this, &PropagateUploadEncrypted::slotUpdateMetadataError);
        job->start();
    } else {
        auto *job = new UpdateMetadataApiJob(_propagator->account(), _folderId, document, _folderToken, this);
        connect(job, &UpdateMetadataApiJob::success, this, &PropagateUploadEncrypted::slotUpdateMetadataSuccess);
        connect(job, &UpdateMetadataApiJob::error, this, &PropagateUploadEncrypted::slotUpdateMetadataError);
        job->start();
    }
}

void PropagateUploadEncrypted::slotUpdateMetadataSuccess(const QByteArray &)
{
    qCDebug(lcPropagateUploadEncrypted) << "Finalizing the upload part, now the actual uploader will take over";
    // For a file, "/tmp/x/abc" with remote parent "Docs" gives the remote path "Docs/abc", and the
    // size is that of the ciphertext on disk. For a directory the bare name "abc" gives the local
    // path "./abc", and the size is reported as 0.
    const QFileInfo outputInfo(_completeFileName);
    const QString outputPath = outputInfo.path() + QLatin1Char('/') + outputInfo.fileName();
    const QString remotePath = _remoteParentPath + QLatin1Char('/') + outputInfo.fileName();
    emit finalized(outputPath, remotePath, _item->isDirectory() ? 0 : quint64(outputInfo.size()));
}

void PropagateUploadEncrypted::slotUpdateMetadataError(const QByteArray &fileId, int httpReturnCode)
{
    qCDebug(lcPropagateUploadEncrypted) << "Update metadata error for folder" << fileId << "with error" << httpReturnCode;
    qCDebug(lcPropagateUploadEncrypted) << "Unlocking the folder.";
    failAfterUnlock();
}

void PropagateUploadEncrypted::failAfterUnlock()
{
    // Makes the error a one-time report: later calls return here, without a second unlock or a
    // second error signal.
    if (_errorReported)
        return;
    _errorReported = true;
    if (!_isFolderLocked) {
        emit error();
        return;
    }
    // Connected before the unlock starts. unlockFolder emits folderUnlocked whether the request
    // succeeds or fails, so the error gets out even when the server refuses to unlock.
    connect(this, &PropagateUploadEncrypted::folderUnlocked, this, &PropagateUploadEncrypted::error);
    unlockFolder();
}

void PropagateUploadEncrypted::unlockFolder()
{
    ASSERT(!_isUnlockRunning);
    if (_isUnlockRunning) {
        qCWarning(lcPropagateUploadEncrypted) << "Double-call to unlockFolder.";
        return;
    }
    _isUnlockRunning = true;
    qCDebug(lcPropagateUploadEncrypted) << "Calling Unlock";
    auto *job = new UnlockEncryptFolderApiJob(_propagator->account(), _folderId, _folderToken, _propagator->_journal, this);
    connect(job, &UnlockEncryptFolderApiJob::success, this, [this](const QByteArray &folderId) {
        qCDebug(lcPropagateUploadEncrypted) << "Successfully Unlocked";
        // The state is cleared before the signal, so that receivers asking isFolderLocked or
        // isUnlockRunning see the finished unlock.
        _folderToken.clear();
        _folderId.clear();
        _isFolderLocked = false;
        _isUnlockRunning = false;
        emit folderUnlocked(folderId, 200);
    });
    connect(job, &UnlockEncryptFolderApiJob::error, this, [this](const QByteArray &folderId, int httpStatus, const QString &) {
        qCDebug(lcPropagateUploadEncrypted) << "Unlock Error";
        // Token, id and the locked flag stay as they are, because the folder still counts as
        // locked; with the running flag cleared, unlockFolder can be called again. Receivers tell
        // the outcomes apart by the status, which is 200 on success.
        _isUnlockRunning = false;
        emit folderUnlocked(folderId, httpStatus);
    });
    job->start();
}

}
