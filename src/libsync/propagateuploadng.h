#pragma once

#include <QMap>
#include <QString>
#include <QUrl>

#include "syncexport.h"

#include "propagateupload.h"

namespace VYC {

Q_DECLARE_LOGGING_CATEGORY(lcPropagateUploadNG)

// Uploads one file as numbered chunks into an upload collection on the
// server, one chunk at a time, and assembles it with a MOVE of the
// collection's ".file". The chunk size follows the measured throughput. A
// transfer cut short is resumed by a later run from the chunks the server
// still holds. Created by the propagator for large files when the server
// offers this protocol; a child of the propagator, on its thread.
class SYNC_EXPORT PropagateUploadFileNG : public PropagateUploadFileCommon
{
    Q_OBJECT

public:
    PropagateUploadFileNG(FernwoldPropagator *propagator, const SyncFileItemPtr &item)
        : PropagateUploadFileCommon(propagator, item)
    {
    }

    void doStartUpload() override;

    // The next adaptive chunk size after a chunk of chunkSizeInFlight bytes
    // took uploadTimeMs (never 0) against a target of targetMs.
    static qint64 nextChunkSize(qint64 currentChunkSize, qint64 chunkSizeInFlight, qint64 uploadTimeMs,
        qint64 targetMs, qint64 minChunkSize, qint64 maxChunkSize);

public slots:
    void abort(VYC::PropagatorJob::AbortType abortType) override;

private slots:
    void slotPropfindFinished();
    void slotPropfindFinishedWithError();
    void slotPropfindIterate(const QString &name, const QMap<QString, QString> &properties);
    void slotDeleteJobFinished();
    void slotMkColFinished();
    void slotPutFinished();
    void slotMoveJobFinished();
    void slotUploadProgress(qint64 sent, qint64 total);

private:
    void startNewUpload();
    void startNextChunk();
    // The chunk's URL, or the upload collection's for a negative number.
    QUrl chunkUrl(int chunk = -1) const;

    struct ChunkOnServer
    {
        qint64 size = 0;
        QString name;
    };

    qint64 _sent = 0; // offset of the next chunk: bytes on the server or under way
    uint _transferId = 0; // names the upload collection
    int _nextChunk = 0;
    qint64 _chunkSizeInFlight = 0;
    bool _staleChunkDeleteFailed = false;
    QMap<qint64, ChunkOnServer> _chunksOnServer; // found by the resume listing
};

} // namespace VYC
