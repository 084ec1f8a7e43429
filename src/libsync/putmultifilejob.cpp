#include "putmultifilejob.h"

#include <QHttpPart>
#include <QLoggingCategory>
#include <QNetworkRequest>

namespace VYC {

Q_LOGGING_CATEGORY(lcPutMultiFileJob, "skarvelin.sync.networkjob.put.multi", QtInfoMsg)

PutMultiFileJob::PutMultiFileJob(AccountPtr account, const QUrl &url, std::vector<SingleUploadFileData> devices,
    QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _body(QHttpMultiPart::RelatedType)
    , _devices(std::move(devices))
    , _url(url)
{
    setRunBound(RunBound::Transfer);
    _body.setContentType(QHttpMultiPart::RelatedType);
    for (const auto &part : _devices) {
        if (!part._device)
            continue;
        part._device->setParent(this);
        // Every device hears the progress of the whole request: the bandwidth
        // manager measures each one by it.
        connect(this, &PutMultiFileJob::uploadProgress, part._device.get(), &UploadDevice::slotJobUploadProgress);
    }
}

PutMultiFileJob::~PutMultiFileJob()
{
    // The reply reads from the multipart body and its devices, which are
    // members of this job: stop it before they go.
    if (QNetworkReply *r = reply()) {
        r->disconnect(this);
        if (r->isRunning())
            r->abort();
    }
    setReply(nullptr);
}

void PutMultiFileJob::start()
{
    for (const auto &part : _devices) {
        QHttpPart httpPart;
        UploadDevice *device = part._device.get();
        if (device) {
            // The request is one body; limiting one part of it would stall
            // all the others.
            device->setChoked(false);
            device->setBandwidthLimited(false);
        }
        if (device && device->size() != 0)
            httpPart.setBodyDevice(device);
        else
            httpPart.setBody(QByteArray()); // a zero-byte file is sent without reading it

        for (auto it = part._headers.cbegin(); it != part._headers.cend(); ++it)
            httpPart.setRawHeader(it.key(), it.value());

        _body.append(httpPart);
    }

    QNetworkRequest request;
    request.setPriority(QNetworkRequest::LowPriority);
    sendRequest(QByteArrayLiteral("POST"), _url, request, &_body);

    if (reply()->error() != QNetworkReply::NoError)
        qCWarning(lcPutMultiFileJob) << " Network error: " << reply()->errorString();

    connect(reply(), &QNetworkReply::uploadProgress, this, &PutMultiFileJob::uploadProgress);
    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity);
    _requestTimer.start();
    AbstractNetworkJob::start();
}

bool PutMultiFileJob::finished()
{
    qCInfo(lcPutMultiFileJob) << "POST of" << reply()->request().url().toString() << path() << "FINISHED WITH STATUS"
                              << replyStatusString()
                              << reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute)
                              << reply()->attribute(QNetworkRequest::HttpReasonPhraseAttribute);

    for (const auto &part : _devices) {
        UploadDevice *device = part._device.get();
        if (!device)
            continue;
        if (!device->errorString().isEmpty() && device->errorString() != QLatin1String("Unknown error"))
            qCWarning(lcPutMultiFileJob) << "oneDevice has error:" << device->errorString();
        if (device->isOpen())
            device->close();
        else
            qCWarning(lcPutMultiFileJob) << "Did not close device" << device << "as it was not open";
    }

    emit finishedSignal();
    return true;
}

QString PutMultiFileJob::errorString() const
{
    return AbstractNetworkJob::errorString();
}

} // namespace VYC
