#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QPointer>
#include <QUrl>

#include <functional>

#include "abstractnetworkjob.h"
#include "bandwidthmanager.h"
#include "fernwoldpropagator.h"
#include "localfilehandle.h"

namespace VYC {

// A read-only device presenting a byte range of a local file as a request
// body, paced by the bandwidth manager. Owned by the request that reads it;
// sync thread.
class SYNC_EXPORT UploadDevice : public QIODevice
{
    Q_OBJECT
public:
    UploadDevice(const QString &fileName, qint64 start, qint64 size, BandwidthManager *bwm);
    // Reads the range from the open file rather than by its name; fileName
    // only names it in messages.
    UploadDevice(const LocalFileHandlePtr &handle, const QString &fileName, qint64 start, qint64 size, BandwidthManager *bwm);
    ~UploadDevice() override;

    bool open(QIODevice::OpenMode mode) override;
    void close() override;

    qint64 writeData(const char *, qint64) override;
    qint64 readData(char *data, qint64 maxlen) override;
    bool atEnd() const override;
    qint64 size() const override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return false; }
    bool seek(qint64 pos) override;

    QString fileName() const { return _file.fileName(); }
    // The open file it reads, null when it reads by name.
    LocalFileHandlePtr handle() const { return _handle; }
    qint64 start() const { return _start; }

    // Whether reads are paced by an upload limit, now or once the bandwidth
    // manager gets to it.
    bool isThrottled() const;

    void setBandwidthLimited(bool);
    bool isBandwidthLimited() const { return _bandwidthLimited; }
    void setChoked(bool);
    bool isChoked() const { return _choked; }
    void giveBandwidthQuota(qint64 bwq);

    // Read by the bandwidth manager to measure the upload speed.
    qint64 _bytesRead = 0;
    qint64 _progressSent = 0;

public slots:
    void slotJobUploadProgress(qint64 sent, qint64 t);

private:
    QFile _file;
    LocalFileHandlePtr _handle;
    qint64 _start = 0;
    qint64 _size = 0;
    QPointer<BandwidthManager> _bandwidthManager;
    qint64 _bandwidthQuota = 0;
    bool _bandwidthLimited = false;
    bool _choked = false;
};

// One HTTP PUT of a body device. The receiver of finishedSignal reads the
// reply; the job deletes itself afterwards.
class SYNC_EXPORT PUTFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    // The body is read by the reply, which owns it from the moment it is sent.
    explicit PUTFileJob(AccountPtr account, const QString &path, std::unique_ptr<QIODevice> device,
        const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent = nullptr);
    explicit PUTFileJob(AccountPtr account, const QUrl &url, std::unique_ptr<QIODevice> device,
        const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent = nullptr);
    ~PUTFileJob() override;

    int _chunk;

    void start() override;
    bool finished() override;

    QIODevice *device() const { return _device; }
    QString errorString() const override
    {
        return _errorString.isEmpty() ? AbstractNetworkJob::errorString() : _errorString;
    }
    std::chrono::milliseconds msSinceStart() const { return std::chrono::milliseconds(_requestTimer.elapsed()); }

signals:
    void finishedSignal();
    void uploadProgress(qint64, qint64);

private:
    QPointer<QIODevice> _device;
    std::unique_ptr<QIODevice> _ownedDevice; // until the request takes it
    QMap<QByteArray, QByteArray> _headers;
    QString _errorString;
    QUrl _url;
    QElapsedTimer _requestTimer;
};

// Asks the server about an operation it finishes asynchronously (HTTP 202
// with a status location) until there is a result, and writes that result
// into the item. Emits finishedSignal once, then deletes itself.
class SYNC_EXPORT PollJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit PollJob(AccountPtr account, const QString &path, const SyncFileItemPtr &item, SyncJournalDb *journal,
        const QString &localPath, QObject *parent);

    void start() override;
    bool finished() override;

    SyncJournalDb *_journal;
    QString _localPath;
    SyncFileItemPtr _item;

signals:
    void finishedSignal();
};

class PropagateUploadEncrypted;
class ComputeChecksum;

// The local file of an upload, opened through the real folders of the tree
// (never through a link another program put in place of one), when it is
// still the file discovery saw: the same inode, size and modification time.
// Its checksum and its body are read from this handle, so what goes up is
// what was checked. Null otherwise, with the status and text to fail the
// item with: a soft error for a file or folder that changed meanwhile (the
// next run looks again), a normal one for a file that cannot be read.
struct SYNC_EXPORT DiscoveredLocalFile
{
    LocalFileHandlePtr handle;
    qint64 size = 0;
    qint64 modtime = 0;
    SyncFileItem::Status status = SyncFileItem::NoStatus;
    QString errorString;

    static DiscoveredLocalFile open(const LocalTree &tree, const QString &path, const SyncFileItem &item);
};

// The content checksum of the item that discovery read from the file (when
// it compared it with its record), when that checksum is of the type the
// upload wants: the upload need not read the file again for it. The file
// that goes up is the one discovery saw (DiscoveredLocalFile). False when
// the item carries a checksum of another type or none of the type wanted.
SYNC_EXPORT bool checksumReadByDiscovery(const SyncFileItem &item, const QByteArray &type, QByteArray *checksum);

// What both upload protocols share: the checks and checksums before the
// transfer, the request headers, polling, error handling and the journal
// after it. Abstract; sync thread.
class SYNC_EXPORT PropagateUploadFileCommon : public PropagateItemJob
{
    Q_OBJECT

    struct UploadFileInfo
    {
        QString _file; // names the remote target, relative to the folder
        QString _path; // absolute local path of the bytes to send
        qint64 _size = 0;
    };

public:
    PropagateUploadFileCommon(FernwoldPropagator *propagator, const SyncFileItemPtr &item);

    void setDeleteExistingFirst(bool enabled) { _deleteExistingFirst = enabled; }

    void start() override;

    bool isLikelyFinishedQuickly() override { return _item->_size < propagator()->smallFileSize(); }

    // Three minutes per 10^9 bytes, at most thirty, never less than now.
    static void scaleTimeoutToFileSize(AbstractNetworkJob *job, qint64 fileSize);

private slots:
    void slotComputeContentChecksum();
    void slotComputeTransmissionChecksum(const QByteArray &contentChecksumType, const QByteArray &contentChecksum);
    void slotStartUpload(const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum);
    void slotPollFinished();
    void setupEncryptedFile(const QString &path, const QString &filename, quint64 size);
    void slotFolderUnlocked(const QByteArray &folderId, int httpStatus);

public slots:
    void slotJobDestroyed(QObject *job);

protected:
    void done(SyncFileItem::Status status, const QString &errorString = QString(),
        ErrorCategory category = ErrorCategory::NoError);

    virtual void doStartUpload() = 0;

    void startPollJob(const QString &path);
    void finalize();
    void commonErrorHandling(AbstractNetworkJob *job);
    // Fails the upload when the job's reply is no answer of the server's
    // own (a redirect that was not followed): whatever was sent is not
    // known to be on the server. True when it failed the upload.
    bool failUnlessAnswered(AbstractNetworkJob *job);
    void abortAndFail(SyncFileItem::Status status, const QString &message);
    void abortRunningJobs(AbortType abortType, const std::function<bool(AbstractNetworkJob *)> &mayAbortJob);

    QMap<QByteArray, QByteArray> headers();

    // The checksum of what goes up: read from the open file once there is one.
    void startChecksum(ComputeChecksum *computeChecksum);
    // The open file's modification time now, 0 when it cannot be told.
    qint64 localFileModTime() const;
    // The body of [start, start + size) of the file that goes up.
    std::unique_ptr<UploadDevice> makeUploadDevice(qint64 start, qint64 size);

    QVector<AbstractNetworkJob *> _runningJobs;
    bool _finished = false;
    bool _deleteExistingFirst = false;
    bool _aborting = false;
    UploadFileInfo _fileToUpload;
    // The file checked against what discovery saw, read for the checksum
    // and every body; null for an encrypted upload, which sends a copy.
    LocalFileHandlePtr _localFile;
    QByteArray _transmissionChecksumHeader;
    PropagateUploadEncrypted *_uploadEncryptedHelper = nullptr;
    bool _uploadingEncrypted = false;
    // The result kept while the encrypted folder is unlocked.
    struct KeptResult
    {
        bool valid = false;
        SyncFileItem::Status status = SyncFileItem::NoStatus;
        QString errorString;
        ErrorCategory category = ErrorCategory::NoError;
    } _keptResult;

private:
    void startUploadFile();
    void checkResettingErrors();
    void slotOnErrorStartFolderUnlock(SyncFileItem::Status status, const QString &errorString);
    static QString quotaKey(const QString &relativePath);
};

// The first chunking protocol: a file that fits into one chunk goes up in
// one PUT to its final path; a larger one in numbered chunks, resumable
// across runs from the journal's upload record.
class SYNC_EXPORT PropagateUploadFileV1 : public PropagateUploadFileCommon
{
    Q_OBJECT
public:
    PropagateUploadFileV1(FernwoldPropagator *propagator, const SyncFileItemPtr &item)
        : PropagateUploadFileCommon(propagator, item)
    {
    }

    void doStartUpload() override;

public slots:
    void abort(VYC::PropagatorJob::AbortType abortType) override;

private slots:
    void startNextChunk();
    void slotPutFinished();
    void slotUploadProgress(qint64, qint64);

private:
    qint64 chunkSize() const { return propagator()->syncOptions()._initialChunkSize; }

    int _resumeChunk = 0;
    int _chunksStarted = 0;
    int _totalChunks = 0;
    uint _transferId = 0;
};

} // namespace VYC
