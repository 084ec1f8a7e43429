#include "hydrationjob.h"

#include "filesystem.h"
#include "platform/privatelocalserver.h"
#include "propagatedownload.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "vfs_cfapi.h"

#include <QLocalSocket>
#include <QLoggingCategory>
#include <QNetworkReply>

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
        qint64 writeToDevice(const QByteArray &data) override
        {
            const qint64 written = GETFileJob::writeToDevice(data);
            if (written > 0)
                *_count += written;
            return written;
        }

    private:
        qint64 *_count;
    };

    // The download stops reading from the network while this much waits in
    // the data connection, so a slow reader never makes the file pile up
    // in memory.
    constexpr qint64 highWaterMark = 4 * 1024 * 1024;
    constexpr qint64 lowWaterMark = 1024 * 1024;
}

HydrationJob::HydrationJob(QObject *parent)
    : QObject(parent)
{
}

HydrationJob::~HydrationJob() = default;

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

    connect(_signalServer, &QLocalServer::newConnection, this, &HydrationJob::onCancellationServerNewConnection);
    connect(_transferDataServer, &QLocalServer::newConnection, this, &HydrationJob::onNewConnection);
}

void HydrationJob::onCancellationServerNewConnection()
{
    if (_signalSocket)
        return;
    qCInfo(lcHydration) << "Got new connection on cancellation server" << _requestId << _folderPath;
    _signalSocket = _signalServer->nextPendingConnection();
}

void HydrationJob::onNewConnection()
{
    if (_transferDataSocket || _finished)
        return;
    if (_isEncryptedFile)
        handleNewConnectionForEncryptedFile();
    else
        handleNewConnection();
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
    // The content of an end-to-end encrypted folder can only be hydrated
    // with that folder's metadata, which this build does not read yet. The
    // request is refused as an error: the placeholder stays as it is and no
    // encrypted bytes ever reach the file.
    qCInfo(lcHydration) << "Got new connection for encrypted file. Getting required info for decryption...";
    qCCritical(lcHydration) << "Failed to find encrypted metadata information of a remote file" << _e2eMangledName
                            << ": hydrating files of end-to-end encrypted folders is not supported";
    emitFinished(Error);
}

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
    if (!_job)
        return;
    const auto error = _job->reply() ? _job->reply()->error() : QNetworkReply::UnknownNetworkError;
    const bool sizeDiffers = _fileSize >= 0 && _bytesReceived != _fileSize;
    const bool failed = error != QNetworkReply::NoError || _job->errorStatus() != SyncFileItem::NoStatus || sizeDiffers;
    qCInfo(lcHydration) << "GETFileJob finished" << _requestId << _folderPath << error << _job->errorString();
    if (sizeDiffers)
        qCWarning(lcHydration) << "Received" << _bytesReceived << "bytes for a placeholder of" << _fileSize << "bytes:" << _folderPath;
    _job = nullptr; // deletes itself
    if (_isCancelled)
        return;
    emitFinished(failed ? Error : Success);
}

void HydrationJob::emitFinished(Status status)
{
    if (_finished)
        return;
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
        _transferDataSocket->disconnectFromServer();
        return;
    }
    if (_transferDataSocket)
        _transferDataSocket->close();
    emit finished(this);
}

void HydrationJob::cancel()
{
    _isCancelled = true;
    if (_job) {
        _job->cancel();
        _job = nullptr;
    }
    if (_signalSocket && _signalSocket->state() == QLocalSocket::ConnectedState) {
        _signalSocket->write("cancelled");
        _signalSocket->flush();
        _signalSocket->close();
    }
    if (_transferDataSocket)
        _transferDataSocket->close();
    emitFinished(Cancelled);
}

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

void HydrationJob::finalize(VfsCfApi *vfs)
{
    SyncJournalFileRecord record;
    if (!_journal->getFileRecord(_folderPath, &record)) {
        qCWarning(lcHydration) << "could not get file from local DB" << _folderPath;
        return;
    }
    if (!record.isValid()) {
        qCWarning(lcHydration) << "Couldn't find record to update after hydration" << _requestId << _folderPath;
        return;
    }

    if (_isCancelled) {
        // The partial file goes; a fresh placeholder takes its place.
        FileSystem::remove(_localPath + _folderPath);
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
    record._fileSize = FileSystem::getSize(_localPath + _folderPath);
    const auto written = _journal->setFileRecord(record);
    if (!written)
        qCWarning(lcHydration) << "Error when setting the file record to the database" << record._path << written.error();
}

}
