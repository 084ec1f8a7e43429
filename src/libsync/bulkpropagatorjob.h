#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>
#include <QVector>

#include <deque>
#include <vector>

#include "syncexport.h"

#include "fernwoldpropagator.h"
#include "localfilehandle.h"

namespace VYC {

Q_DECLARE_LOGGING_CATEGORY(lcBulkPropagatorJob)

class AbstractNetworkJob;
class PutMultiFileJob;

// Uploads the small files the propagator held back, in batches of up to 100
// files per multipart POST to the server's bulk endpoint. Unlike an item
// job it carries many items: it reports each of them exactly once through
// the propagator's itemCompleted and emits its own finished once, after the
// last one. A file that fails here goes on the bulk-upload black list, so
// the next run sends it on its own. A child of the propagator, on its thread.
class SYNC_EXPORT BulkPropagatorJob : public PropagatorJob
{
    Q_OBJECT

public:
    struct UploadFileInfo
    {
        QString _file; // relative path
        QString _path; // absolute local path of the bytes sent
        qint64 _size = 0;
        // The file checked against what discovery saw; its checksum and
        // body are read from it.
        LocalFileHandlePtr _handle;
    };

    struct BulkUploadItem
    {
        AccountPtr _account;
        SyncFileItemPtr _item;
        UploadFileInfo _fileToUpload;
        QString _remotePath; // X-File-Path, and the key of the server's answer
        QString _localPath;
        qint64 _fileSize = 0;
        QMap<QByteArray, QByteArray> _headers;
    };

    static constexpr int batchSize = 100;

    BulkPropagatorJob(FernwoldPropagator *propagator, const std::deque<SyncFileItemPtr> &items);

    bool isLikelyFinishedQuickly() override { return false; }
    qint64 committedDiskSpace() const override { return 0; }
    bool scheduleSelfOrChild() override;

    // The etag of one file's answer: "VY-ETag", else "ETag", else "etag".
    static QByteArray getEtagFromJsonReply(const QJsonObject &reply);

private slots:
    void startUploadFile(VYC::SyncFileItemPtr item, VYC::BulkPropagatorJob::UploadFileInfo fileToUpload);
    void slotComputeTransmissionChecksum(VYC::SyncFileItemPtr item, VYC::BulkPropagatorJob::UploadFileInfo fileToUpload);
    void slotStartUpload(VYC::SyncFileItemPtr item, VYC::BulkPropagatorJob::UploadFileInfo fileToUpload,
        const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum);
    void slotOnErrorStartFolderUnlock(VYC::SyncFileItemPtr item, VYC::SyncFileItem::Status status,
        const QString &errorString, VYC::ErrorCategory category);
    void slotPutFinished();
    void slotUploadProgress(VYC::SyncFileItemPtr item, qint64 sent, qint64 total);
    void slotJobDestroyed(QObject *job);

private:
    void doStartUpload(const SyncFileItemPtr &item, UploadFileInfo fileToUpload, const QByteArray &transmissionChecksum);
    // Ends the preparation of one file; a failure is reported first.
    void preparationEnded(const QString &originalFile, bool failed);
    void triggerUpload();
    void slotPutFinishedOneFile(const BulkUploadItem &singleFile, PutMultiFileJob *job, const QJsonObject &fileReply);
    void finalize(std::vector<BulkUploadItem> &sentFiles, const QJsonObject &fullReply);
    void finalizeOneFile(const BulkUploadItem &oneFile);
    void done(const SyncFileItemPtr &item, SyncFileItem::Status status, const QString &errorString,
        ErrorCategory category);
    void abortWithError(const SyncFileItemPtr &item, SyncFileItem::Status status, const QString &error);
    void checkResettingErrors(const SyncFileItemPtr &item) const;
    bool checkFileStillExists(const SyncFileItemPtr &item, bool finished, const QString &fullFilePath);
    bool checkFileChanged(const SyncFileItemPtr &item, bool finished, const QString &fullFilePath);
    void computeFileId(const SyncFileItemPtr &item, const QJsonObject &fileReply) const;
    QMap<QByteArray, QByteArray> headers(const SyncFileItemPtr &item) const;
    void checkPropagationIsDone();

    std::deque<SyncFileItemPtr> _items;
    QVector<AbstractNetworkJob *> _jobs;
    QSet<QString> _pendingChecksumFiles;
    std::vector<BulkUploadItem> _filesToUpload;
    // The files each request in flight carries, so that its answer
    // completes exactly those, even while the next batch is prepared.
    QHash<AbstractNetworkJob *, std::vector<BulkUploadItem>> _sentFiles;
    // Items already reported; a second report is dropped.
    QSet<SyncFileItem *> _completedItems;
    SyncFileItem::Status _finalStatus = SyncFileItem::NoStatus;
    bool _dispatching = false;
};

} // namespace VYC

Q_DECLARE_METATYPE(VYC::BulkPropagatorJob::UploadFileInfo)
