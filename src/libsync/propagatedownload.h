#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QPointer>
#include <QUrl>

#include "abstractnetworkjob.h"
#include "bandwidthmanager.h"
#include "checksums.h"
#include "fernwoldpropagator.h"

namespace VYC {

// One HTTP GET of a file, streamed into a device the caller opened: resumes
// with a Range request, checks ETag, length and range of the reply, and
// reads only as fast as the bandwidth manager allows. Emits finishedSignal
// exactly once and deletes itself afterwards. Lives on its creator's thread.
class SYNC_EXPORT GETFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    // DAV path form.
    explicit GETFileJob(AccountPtr account, const QString &path, QIODevice *device,
        const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, qint64 resumeStart,
        QObject *parent = nullptr);
    // Direct download of an absolute URL.
    explicit GETFileJob(AccountPtr account, const QUrl &url, QIODevice *device,
        const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, qint64 resumeStart,
        QObject *parent = nullptr);
    ~GETFileJob() override;

    qint64 currentDownloadPosition();

    // The text for a write to the device that failed or ended short, with
    // the errno the write left.
    static QString localWriteErrorString(const QIODevice &device, int writeErrno);

    void start() override;
    bool finished() override;
    void newReplyHook(QNetworkReply *reply) override;
    void onTimedOut() override;
    QString errorString() const override;

    void cancel();

    void giveBandwidthQuota(qint64 q);
    void setBandwidthLimited(bool b);
    void setChoked(bool c);
    void setBandwidthManager(BandwidthManager *bwm);

    qint64 resumeStart() const { return _resumeStart; }
    QByteArray &etag() { return _etag; }
    qint64 lastModified() const { return _lastModified; }
    qint64 contentLength() const { return _contentLength; }
    qint64 expectedContentLength() const { return _expectedContentLength; }
    void setExpectedContentLength(qint64 size) { _expectedContentLength = size; }
    // The whole file's size as listed; -1 when unknown. A reply announcing
    // another length, or sending more, is refused.
    void setExpectedFileSize(qint64 size) { _expectedFileSize = size; }
    // What reached the device is of no use: the body was refused, or the
    // device failed to take it. The caller deletes it rather than resume.
    bool discardPartialFile() const { return _discardPartialFile; }
    // The whole file as it reached the device, kept in memory when the file
    // is small and came from its first byte; null otherwise. Spares reading
    // a small download back to digest it.
    QByteArray wholeSmallFile() const { return _keepBody ? _keptBody : QByteArray(); }

    void setErrorString(const QString &s) { _errorString = s; }
    SyncFileItem::Status errorStatus() const { return _errorStatus; }
    void setErrorStatus(const SyncFileItem::Status &s) { _errorStatus = s; }

signals:
    void finishedSignal();
    void downloadProgress(qint64, qint64);

protected:
    virtual qint64 writeToDevice(const QByteArray &data);

private slots:
    void slotReadyRead();
    void slotMetaDataChanged();

private:
    void failWith(const QString &text);
    // A body that is not the listed file: tried again soon, from scratch.
    void refuseBody(const QString &text);

    QIODevice *_device;
    QMap<QByteArray, QByteArray> _headers;
    QString _errorString;
    QByteArray _expectedEtagForResume;
    qint64 _expectedContentLength = -1;
    qint64 _expectedFileSize = -1;
    qint64 _resumeStart = 0;
    SyncFileItem::Status _errorStatus = SyncFileItem::NoStatus;
    QUrl _directDownloadUrl;
    QByteArray _etag;
    bool _bandwidthLimited = false;
    bool _bandwidthChoked = false;
    qint64 _bandwidthQuota = 0;
    QPointer<BandwidthManager> _bandwidthManager;
    bool _hasEmittedFinishedSignal = false;
    qint64 _lastModified = 0;
    bool _saveBodyToFile = false;
    qint64 _contentLength = -1;
    qint64 _bodyReceived = 0; // of the accepted reply
    bool _discardPartialFile = false;
    bool _keepBody = false;
    QByteArray _keptBody;
};

// The etag of a reply: "VY-ETag" when present, else "ETag", normalised.
SYNC_EXPORT QByteArray getEtagFromReply(QNetworkReply *reply);


// resumed downloads, checksum validation, conflicts and case clashes, and
// the atomic replacement of the local file. Sync thread.
class PropagateDownloadEncrypted;

// Brings one file from the server into the local tree: placeholders,
class SYNC_EXPORT PropagateDownloadFile : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateDownloadFile(FernwoldPropagator *propagator, const SyncFileItemPtr &item)
        : PropagateItemJob(propagator, item)
    {
    }
    void start() override;
    qint64 committedDiskSpace() const override;

    // A local directory in the way is removed first (type change).
    void setRemoveExistingDirectory(bool enabled) { _removeExistingDirectory = enabled; }

    bool isLikelyFinishedQuickly() override { return _item->_size < propagator()->smallFileSize(); }

private slots:
    void conflictChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum);
    void startDownload();
    // Opens the temporary file and sends the request, once the journal
    // holds the file's name.
    void startGet(const QByteArray &expectedEtagForResume, bool resuming);
    void slotGetFinished();
    void transmissionChecksumValidated(const QByteArray &checksumType, const QByteArray &checksum);
    void contentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum);
    void localFileContentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum);
    void finalizeDownload();
    void downloadFinished();
    void updateMetadata(bool isConflict);

public slots:
    void abort(VYC::PropagatorJob::AbortType abortType) override;

private slots:
    void slotDownloadProgress(qint64, qint64);
    void slotChecksumFail(const QString &errMsg, const QByteArray &calculatedChecksumType,
        const QByteArray &calculatedChecksum, VYC::ValidateChecksumHeader::FailureReason reason);

private:
    // As PropagateItemJob::done; a failed download also takes away its
    // temporary file when its folder was moved out of the tree meanwhile.
    void done(SyncFileItem::Status status, const QString &errorString = QString(),
        ErrorCategory category = ErrorCategory::NoError);
    void startAfterIsEncryptedIsChecked();
    void removeExistingDirectory();
    void processChecksumRecalculate(QNetworkReply *reply, const QByteArray &originalChecksumHeader, const QString &errorMessage);
    void checksumValidateFailedAbortDownload(const QString &errMsg);
    void applyLockReadOnly(const QString &path);
    // The direct-download URL when it may be used: http(s) only, never a
    // step down from https; empty otherwise.
    QUrl usableDirectDownloadUrl() const;

    qint64 _resumeStart = 0;
    qint64 _downloadProgress = 0;
    QPointer<GETFileJob> _job;
    QFile _tmpFile;
    bool _removeExistingDirectory = false;
    // A conflict copy of the local file's bytes found beside it, looked for
    // once before the download.
    bool _identicalCopySearched = false;
    KeptConflictCopy _identicalCopy;
    ConflictRecord _conflictRecord;
    // The content checksum digested from the same read of the temporary
    // file as the validated transmission checksum; empty when not taken.
    QByteArray _contentChecksumFromValidation;
    // A small download as written to the temporary file, digested from
    // memory; null when it has to be read back.
    QByteArray _downloadedContent;
    // Whether the local file existed, when its check came in the same
    // event-loop turn just before downloadFinished(): -1 when unknown.
    int _localFileExistsJustSeen = -1;
    // The temporary file's permissions were set before it took the local
    // file's place, so the file already has them.
    bool _permissionsSetBeforeRename = false;
    QElapsedTimer _stopwatch;
    bool _isEncrypted = false;
    PropagateDownloadEncrypted *_downloadEncryptedHelper = nullptr;
};

} // namespace VYC
