/*
 * Serves the content of one placeholder to a local reader while it downloads. start opens two
 * local servers named after the request id, one for data and one for word of a cancellation; the
 * first data connection starts the download, for an encrypted file only after its key was looked
 * up in the folder's metadata. The download writes straight into the data socket and is paused
 * while that socket is too full. Every end goes through emitFinished, which lets only the first
 * status count. finalize then brings the journal, or after a cancel the placeholder, in line with
 * the outcome.
 */
#include "hydrationjob.h"

#include "clientsideencryptionjobs.h"
#include "encryptedfolderid.h"
#include "encryptionhelper.h"
#include "filesystem.h"
#include "foldermetadata.h"
#include "platform/privatelocalserver.h"
#include "propagatedownload.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "vfs_cfapi.h"

#include <QJsonDocument>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QNetworkReply>

#include <memory>

namespace VYC {

Q_LOGGING_CATEGORY(lcHydration, "skarvelin.sync.vfs.hydrationjob", QtInfoMsg)

namespace {
    // A download that counts what it hands on.
    class CountingGetJob : public GETFileJob
    {
    public:
        CountingGetJob(AccountPtr account, const QString &path, QIODevice *device, qint64 *count, QObject *parent)
            : GETFileJob(account, path, device, {}, {}, 0, parent)
            , _count(count)
        {
        }

    protected:
        // Adds only what the base class reports as written, so the total that onGetFinished
        // compares with the placeholder's size is what the socket took. A negative result is
        // passed on uncounted.
        qint64 writeToDevice(const QByteArray &data) override
        {
            const qint64 written = GETFileJob::writeToDevice(data);
            if (written > 0)
                *_count += written;
            return written;
        }

    private:
        // Borrowed from the HydrationJob, which reads the total once the download has ended.
        qint64 *_count;
    };

    // The download of an encrypted file: the ciphertext is decrypted piece
    // by piece as it arrives and only plaintext is handed on. The last 16
    // bytes are the content's tag; a mismatch fails the download. What was
    // handed on before the check is not trusted: a failed hydration leaves
    // the placeholder without data.
    class DecryptingGetJob : public GETFileJob
    {
    public:
        DecryptingGetJob(AccountPtr account, const QString &path, QIODevice *device, const EncryptedFile &file,
            qint64 *count, bool *verified, QObject *parent)
            : GETFileJob(account, path, device, {}, {}, 0, parent)
            , _file(file)
            , _count(count)
            , _verified(verified)
        {
        }

    protected:
        // Returns the ciphertext bytes consumed, or -1 to fail the download. The plaintext total
        // goes to _count separately, because the two differ by the tag.
        qint64 writeToDevice(const QByteArray &data) override
        {
            // Set up with the first piece instead of in the constructor, since the length comes
            // with the reply. Later pieces must go through the same decryptor, which carries its
            // state from one to the next.
            if (!_decryptor) {
                // Where the tag starts is known only from the whole length.
                if (contentLength() < 0) {
                    qCCritical(lcHydration) << "Encrypted download without a content length; cannot find its tag";
                    return -1;
                }
                _decryptor = std::make_unique<EncryptionHelper::StreamingDecryptor>(
                    _file.fileKey, _file.initializationVector, quint64(contentLength()));
                if (!_decryptor->isInitialized()) {
                    qCCritical(lcHydration) << "Could not set up the decryption of an encrypted download";
                    return -1;
                }
            }
            if (data.isEmpty())
                return 0;
            const qint64 total = contentLength();
            // With a total of 116 the ciphertext ends at 100. A first piece of 90 bytes must yield
            // min(90, 100) - 0 = 90 bytes; a second of 26 must yield min(116, 100) - min(90, 100)
            // = 10, its other 16 bytes being the tag. An empty file is the tag alone and yields
            // nothing.
            const qint64 cipherEnd = total - 16;
            const qint64 before = _received;
            _received += data.size();
            // Checked before decrypting, so bytes beyond the announced end never reach the
            // decryptor.
            if (_received > total) {
                qCCritical(lcHydration) << "Encrypted download longer than announced";
                return -1;
            }
            // AES-GCM yields one byte of plaintext for each byte of
            // ciphertext; the tag bytes yield none.
            const qint64 cipherInChunk = qMin(_received, cipherEnd) - qMin(before, cipherEnd);
            const QByteArray plain = _decryptor->chunkDecryption(data.constData(), quint64(data.size()));
            // Two ways to fail: a piece that yields the wrong amount of plaintext, or the last
            // byte arriving without the decryptor having accepted the tag. The second can only be
            // judged when everything is in.
            if (plain.size() != cipherInChunk || (_received == total && !_decryptor->isFinished())) {
                qCCritical(lcHydration) << "Decryption of an encrypted download failed; its content does not match its tag";
                return -1;
            }
            if (!plain.isEmpty()) {
                const qint64 written = GETFileJob::writeToDevice(plain);
                // A short write ends the download, as the decryptor has already moved past this
                // piece and cannot give the remainder again.
                if (written != plain.size())
                    return -1;
                *_count += written;
            }
            if (_decryptor->isFinished())
                *_verified = true;
            // The whole piece was consumed, tag bytes included, even where little or no plaintext
            // was written.
            return data.size();
        }

    private:
        // A copy, because the metadata it comes from is local to the slot that creates this job
        // and is gone while the download runs.
        EncryptedFile _file;
        std::unique_ptr<EncryptionHelper::StreamingDecryptor> _decryptor;
        // Ciphertext and tag bytes seen so far over all calls; it tells where in the file the next
        // piece begins.
        qint64 _received = 0;
        qint64 *_count;
        bool *_verified;
    };

    // The download stops reading from the network while this much waits in
    // the data connection, so a slow reader never makes the file pile up
    // in memory.
    constexpr qint64 highWaterMark = 4 * 1024 * 1024;
    // Well below the high mark so that the download does not flip between paused and running with
    // each piece. At 5 MiB waiting it pauses, at 3 MiB it stays paused, and under 1 MiB it
    // resumes.
    constexpr qint64 lowWaterMark = 1024 * 1024;
}

HydrationJob::HydrationJob(QObject *parent)
    : QObject(parent)
{
}

HydrationJob::~HydrationJob() = default;

// On failure the job has already been ended with Error when this returns false, so the caller only
// has to return. After a cancel nothing is reported here, since cancel reports the end itself.
bool HydrationJob::openServer(PrivateLocalServer *server, const QString &name)
{
    if (!server->listenPrivately(name)) {
        qCCritical(lcHydration) << "Couldn't get server to listen" << name << _localPath << _folderPath;
        if (!_isCancelled)
            emitFinished(Error);
        return false;
    }
    qCInfo(lcHydration) << "Server ready, waiting for connections" << name << _localPath << _folderPath;
    return true;
}

// The account, journal, paths and request id must be set before this call. If a server cannot
// listen, finished is emitted before start returns, so a receiver has to be connected by then.
void HydrationJob::start()
{
    Q_ASSERT(_account);
    Q_ASSERT(_journal);
    Q_ASSERT(!_remotePath.isEmpty() && !_localPath.isEmpty());
    Q_ASSERT(!_requestId.isEmpty() && !_folderPath.isEmpty());

    _signalServer = new PrivateLocalServer(this);
    if (!openServer(_signalServer, _requestId + QStringLiteral(":cancellation")))
        return;
    _transferDataServer = new PrivateLocalServer(this);
    if (!openServer(_transferDataServer, _requestId))
        return;

    // Connecting after listening loses nothing: the servers announce connections from the event
    // loop, which runs again only after this method returns.
    connect(_signalServer, &QLocalServer::newConnection, this, &HydrationJob::onCancellationServerNewConnection);
    connect(_transferDataServer, &QLocalServer::newConnection, this, &HydrationJob::onNewConnection);
}

void HydrationJob::onCancellationServerNewConnection()
{
    // One cancellation connection is enough; further ones are left pending until the server
    // closes.
    if (_signalSocket)
        return;
    qCInfo(lcHydration) << "Got new connection on cancellation server" << _requestId << _folderPath;
    _signalSocket = _signalServer->nextPendingConnection();
}

void HydrationJob::onNewConnection()
{
    // The first data connection is the one served. For an encrypted file the socket stays null
    // during the key lookup, which is why that branch needs a flag of its own.
    if (_transferDataSocket || _finished)
        return;
    if (_isEncryptedFile) {
        // One lookup of the key serves the one data connection.
        if (_metadataRequested)
            return;
        _metadataRequested = true;
        handleNewConnectionForEncryptedFile();
    } else {
        handleNewConnection();
    }
}

void HydrationJob::handleNewConnection()
{
    qCInfo(lcHydration) << "Got new connection starting GETFileJob" << _requestId << _folderPath;
    _transferDataSocket = _transferDataServer->nextPendingConnection();
    connect(_transferDataSocket, &QLocalSocket::bytesWritten, this, &HydrationJob::updateChoke);
    _job = new CountingGetJob(_account, _remotePath + _folderPath, _transferDataSocket, &_bytesReceived, this);
    // The placeholder has the size the file had when it was made; a file
    // changed on the server since then cannot fill it.
    if (_fileSize >= 0)
        _job->setExpectedContentLength(_fileSize);
    connect(_job.data(), &GETFileJob::finishedSignal, this, &HydrationJob::onGetFinished);
    // Each piece written to the socket may have filled it.
    connect(_job.data(), &GETFileJob::downloadProgress, this, &HydrationJob::updateChoke);
    _job->start();
}

void HydrationJob::handleNewConnectionForEncryptedFile()
{
    // The key of the file is in its folder's metadata, which the server
    // knows by the folder's id. The data connection waits until the key is
    // found.
    qCInfo(lcHydration) << "Got new connection for encrypted file. Getting required info for decryption...";
    // The two parts are joined as they are, so _remotePath has to end in a slash. "/Docs/" with
    // the mangled name "a1/b2" gives "Docs/a1/b2", whose parent is looked up as "/Docs/a1"; "/"
    // with "b2" has no slash left and the root "/" is asked for.
    const QString encryptedPath = _remotePath.mid(_remotePath.startsWith(QLatin1Char('/')) ? 1 : 0) + _e2eMangledName;
    const int slash = encryptedPath.lastIndexOf(QLatin1Char('/'));
    const QString remoteParent = slash < 0 ? QString() : encryptedPath.left(slash);
    fetchEncryptedFolderId(_account, QLatin1Char('/') + remoteParent, this, [this](const QByteArray &fileId, int) {
        if (fileId.isEmpty())
            slotFolderIdError();
        else
            slotCheckFolderId(fileId);
    });
}

void HydrationJob::slotCheckFolderId(const QByteArray &folderId)
{
    // The lookup may answer after the job was cancelled or given up; without this check a late
    // answer would go on with an ended job. The other metadata slots check for the same reason.
    if (_finished)
        return;
    qCDebug(lcHydration) << "Received id of folder" << folderId;
    auto *job = new GetMetadataApiJob(_account, folderId, this);
    connect(job, &GetMetadataApiJob::jsonReceived, this,
        [this](const QJsonDocument &json, int) { slotCheckFolderEncryptedMetadata(json); });
    connect(job, &GetMetadataApiJob::error, this, &HydrationJob::slotFolderEncryptedMetadataError);
    job->start();
}

void HydrationJob::slotFolderIdError()
{
    if (_finished)
        return;
    qCCritical(lcHydration) << "Failed to get encrypted metadata of folder" << _requestId << _localPath << _folderPath;
    emitFinished(Error);
}

void HydrationJob::slotCheckFolderEncryptedMetadata(const QJsonDocument &json)
{
    if (_finished)
        return;
    qCDebug(lcHydration) << "Metadata Received reading" << _e2eMangledName;
    const FolderMetadata metadata(_account, FolderMetadata::RequiredMetadataVersion::AnyVersion,
        json.toJson(QJsonDocument::Compact), -1);
    if (metadata.isMetadataSetup()) {
        // The metadata lists names within its own folder, so only the last part is compared: "b2"
        // out of "a1/b2".
        const QString encryptedName = _e2eMangledName.section(QLatin1Char('/'), -1);
        const auto files = metadata.files();
        for (const EncryptedFile &file : files) {
            if (file.encryptedName != encryptedName)
                continue;
            qCDebug(lcHydration) << "Found matching encrypted metadata for file, starting download" << _requestId << _folderPath;
            _transferDataSocket = _transferDataServer->nextPendingConnection();
            // The reader may have left during the lookup, which takes two requests to the server.
            if (!_transferDataSocket) {
                qCWarning(lcHydration) << "The data connection went away before the download" << _requestId << _folderPath;
                emitFinished(Error);
                return;
            }
            connect(_transferDataSocket, &QLocalSocket::bytesWritten, this, &HydrationJob::updateChoke);
            // _bytesReceived counts plaintext here, so the size check at the end works as for a
            // plain file: 100 bytes of content arrive as 116 and count as 100.
            _job = new DecryptingGetJob(_account, _remotePath + _e2eMangledName, _transferDataSocket, file,
                &_bytesReceived, &_tagVerified, this);
            // The server holds the content followed by its 16-byte tag.
            if (_fileSize >= 0)
                _job->setExpectedContentLength(_fileSize + 16);
            connect(_job.data(), &GETFileJob::finishedSignal, this, &HydrationJob::onGetFinished);
            connect(_job.data(), &GETFileJob::downloadProgress, this, &HydrationJob::updateChoke);
            _job->start();
            return;
        }
    }
    qCCritical(lcHydration) << "Failed to find encrypted metadata information of a remote file" << _e2eMangledName;
    emitFinished(Error);
}

void HydrationJob::slotFolderEncryptedMetadataError(const QByteArray &fileId, int httpReturnCode)
{
    if (_finished)
        return;
    qCCritical(lcHydration) << "Failed to find encrypted metadata information of remote file" << _e2eMangledName << fileId
                            << httpReturnCode;
    emitFinished(Error);
}

// Runs both when the socket has sent something and when the download has progressed, as the first
// can end a pause and the second can call for one. Between the two marks the current state is
// kept, and setChoked is called only on a change.
void HydrationJob::updateChoke()
{
    if (!_job || !_transferDataSocket)
        return;
    const qint64 pending = _transferDataSocket->bytesToWrite();
    if (!_choked && pending > highWaterMark) {
        _choked = true;
        _job->setChoked(true);
    } else if (_choked && pending < lowWaterMark) {
        _choked = false;
        _job->setChoked(false);
    }
}

void HydrationJob::onGetFinished()
{
    // Null once cancel or abort has let go of the download; they report the end themselves.
    if (!_job)
        return;
    // A download that ends without a reply counts as failed. A negative _fileSize means the size
    // is not known, and then the amount received is not compared.
    const auto error = _job->reply() ? _job->reply()->error() : QNetworkReply::UnknownNetworkError;
    const bool sizeDiffers = _fileSize >= 0 && _bytesReceived != _fileSize;
    // Decrypted content counts only once its tag matched.
    const bool unverified = _isEncryptedFile && !_tagVerified;
    const bool failed = error != QNetworkReply::NoError || _job->errorStatus() != SyncFileItem::NoStatus || sizeDiffers
        || unverified;
    qCInfo(lcHydration) << "GETFileJob finished" << _requestId << _folderPath << error << _job->errorString();
    if (sizeDiffers)
        qCWarning(lcHydration) << "Received" << _bytesReceived << "bytes for a placeholder of" << _fileSize << "bytes:" << _folderPath;
    _job = nullptr; // deletes itself
    if (_isCancelled)
        return;
    emitFinished(failed ? Error : Success);
}

// The first call decides the status and later ones do nothing, so the ways to end may overlap. On
// success finished waits until the data connection has ended; otherwise it is emitted before this
// method returns.
void HydrationJob::emitFinished(Status status)
{
    if (_finished)
        return;
    // Set before the connections are closed, so that anything the closing sets off finds the job
    // already ended.
    _finished = true;
    _status = status;
    // No connection is taken any more; one still waiting is closed, so the
    // callback reading it sees the end at once.
    if (_signalServer)
        _signalServer->close();
    if (_transferDataServer)
        _transferDataServer->close();
    if (_signalSocket)
        _signalSocket->close();

    if (status == Success && _transferDataSocket) {
        // The callback reads until the connection ends, so the job may end
        // only after every byte left the socket.
        connect(_transferDataSocket, &QLocalSocket::disconnected, this, [this] {
            _transferDataSocket->close();
            emit finished(this);
        });
        // Bytes still waiting are sent before the socket disconnects; finished then comes from the
        // lambda above.
        _transferDataSocket->disconnectFromServer();
        return;
    }
    if (_transferDataSocket)
        _transferDataSocket->close();
    emit finished(this);
}

void HydrationJob::cancel()
{
    // Set first: should cancelling the download make it report its end at once, onGetFinished sees
    // the flag and does not record an Error ahead of Cancelled.
    _isCancelled = true;
    if (_job) {
        _job->cancel();
        _job = nullptr;
    }
    // The reader gets the word on its own connection before the data connection closes, and the
    // flush pushes it out ahead of the close.
    if (_signalSocket && _signalSocket->state() == QLocalSocket::ConnectedState) {
        _signalSocket->write("cancelled");
        _signalSocket->flush();
        _signalSocket->close();
    }
    if (_transferDataSocket)
        _transferDataSocket->close();
    emitFinished(Cancelled);
}

// Ends the job as an Error, not as a cancel: _isCancelled stays unset, so finalize keeps the local
// file and records it as virtual instead of replacing it.
void HydrationJob::abort()
{
    if (_finished)
        return;
    qCWarning(lcHydration) << "Hydration request was given up" << _requestId << _folderPath;
    if (_job) {
        // Its finished signal must not report the job a success later.
        disconnect(_job.data(), nullptr, this, nullptr);
        _job->cancel();
        _job = nullptr;
    }
    emitFinished(Error);
}

// Meant for after the job has ended, as it relies on _status and _isCancelled. The journal must
// already know the file; an existing record is updated and no new one is made.
void HydrationJob::finalize(VfsCfApi *vfs)
{
    SyncJournalFileRecord record;
    if (!_journal->getFileRecord(_folderPath, &record)) {
        qCWarning(lcHydration) << "could not get file from local DB" << _folderPath;
        return;
    }
    // The lookup can succeed and still find no row, which leaves the record invalid.
    if (!record.isValid()) {
        qCWarning(lcHydration) << "Couldn't find record to update after hydration" << _requestId << _folderPath;
        return;
    }

    if (_isCancelled) {
        // The partial file goes; a fresh placeholder takes its place.
        FileSystem::remove(_localPath + _folderPath);
        // The new placeholder is built from the journal's record, which itself stays unchanged on
        // this path.
        const auto item = SyncFileItem::fromSyncJournalFileRecord(record);
        const auto created = vfs->createPlaceholder(*item);
        if (!created)
            qCWarning(lcHydration) << "Couldn't recreate the placeholder of" << _folderPath << created.error();
        return;
    }

    if (_status == Success)
        record._type = ItemTypeFile;
    else
        record._type = ItemTypeVirtualFile;
    // Read from the disk, whichever way the job ended, and not taken from the byte count.
    record._fileSize = FileSystem::getSize(_localPath + _folderPath);
    const auto written = _journal->setFileRecord(record);
    if (!written)
        qCWarning(lcHydration) << "Error when setting the file record to the database" << record._path << written.error();
}

}
