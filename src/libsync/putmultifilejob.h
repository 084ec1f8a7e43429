#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHttpMultiPart>
#include <QMap>
#include <QPointer>
#include <QUrl>
#include <QVector>

#include <chrono>
#include <memory>
#include <vector>

#include "syncexport.h"

#include "abstractnetworkjob.h"
#include "propagateupload.h"

namespace VYC {

Q_DECLARE_LOGGING_CATEGORY(lcPutMultiFileJob)

// One part of a multi-file request: the bytes of a whole file and the
// headers that describe it.
struct SYNC_EXPORT SingleUploadFileData
{
    std::unique_ptr<UploadDevice> _device;
    QMap<QByteArray, QByteArray> _headers;
};

// Sends several files in one POST whose body is a multipart/related with one
// part per file. It only builds the body, forwards the upload progress and
// closes the file devices once the reply is in; the receiver of
// finishedSignal reads the reply. Owns its parts until it sends them; from
// then on the request owns the body and its devices, since the network
// layer may read them until the request itself is deleted, after this job
// (deleted with its parent on an abort, say) is gone. Deletes itself after
// finishing. Lives on the thread of its parent (the propagator's).
class SYNC_EXPORT PutMultiFileJob : public AbstractNetworkJob
{
    Q_OBJECT

public:
    PutMultiFileJob(AccountPtr account, const QUrl &url, std::vector<SingleUploadFileData> devices,
        QObject *parent = nullptr);
    ~PutMultiFileJob() override;

    void start() override;
    bool finished() override;
    QString errorString() const override;

    std::chrono::milliseconds msSinceStart() const
    {
        return std::chrono::milliseconds(_requestTimer.elapsed());
    }

signals:
    void finishedSignal();
    void uploadProgress(qint64 sent, qint64 total);

private:
    std::unique_ptr<QHttpMultiPart> _body;
    std::vector<SingleUploadFileData> _devices;
    // The devices once sent: the request owns them.
    QVector<QPointer<UploadDevice>> _sentDevices;
    QUrl _url;
    QElapsedTimer _requestTimer;
};

} // namespace VYC
