/*
 * Turns a list of devices and header maps into one multipart POST. The constructor hooks each
 * device to the job's progress signal, start() moves the devices into the body in list order and
 * sends it, and finished() closes them and emits the signal that the reply is in. Ownership passes
 * in start(), so until then the job frees body and devices itself, and afterwards it keeps only
 * guarded pointers.
 */
#include "putmultifilejob.h"

#include <QHttpPart>
#include <QLoggingCategory>
#include <QNetworkRequest>

namespace VYC {

Q_LOGGING_CATEGORY(lcPutMultiFileJob, "skarvelin.sync.networkjob.put.multi", QtInfoMsg)

PutMultiFileJob::PutMultiFileJob(AccountPtr account, const QUrl &url, std::vector<SingleUploadFileData> devices,
    QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _body(new QHttpMultiPart(QHttpMultiPart::RelatedType))
    , _devices(std::move(devices))
    , _url(url)
{
    setRunBound(RunBound::Transfer);
    _body->setContentType(QHttpMultiPart::RelatedType);
    for (const auto &part : _devices) {
        if (!part._device)
            continue;
        // The unique_ptr stays the effective owner: members are destroyed before QObject deletes
        // its children, and a deleted device leaves its parent's list, so nothing is freed twice.
        part._device->setParent(this);
        // Every device hears the progress of the whole request: the bandwidth
        // manager measures each one by it.
        connect(this, &PutMultiFileJob::uploadProgress, part._device.get(), &UploadDevice::slotJobUploadProgress);
    }
}

PutMultiFileJob::~PutMultiFileJob()
{
    // A request still running is stopped; it goes on deferred deletion and
    // takes the body with it.
    if (QNetworkReply *r = reply()) {
        // abort() emits finished at once, which must not reach a job that is half destroyed.
        r->disconnect(this);
        if (r->isRunning())
            r->abort();
    }
    setReply(nullptr);
}

// Works only once per job, since it empties _body and every _device.
void PutMultiFileJob::start()
{
    QHttpMultiPart *body = _body.get();
    for (auto &part : _devices) {
        QHttpPart httpPart;
        UploadDevice *device = part._device.get();
        if (device) {
            device->setParent(body);
            _sentDevices.append(device);
            part._device.release();
            // The request is one body; limiting one part of it would stall
            // all the others.
            device->setChoked(false);
            device->setBandwidthLimited(false);
        }
        // An entry with no device also gets an empty part, so the parts match the list one to one.
        if (device && device->size() != 0)
            httpPart.setBodyDevice(device);
        else
            httpPart.setBody(QByteArray()); // a zero-byte file is sent without reading it

        for (auto it = part._headers.cbegin(); it != part._headers.cend(); ++it)
            httpPart.setRawHeader(it.key(), it.value());

        body->append(httpPart);
    }

    QNetworkRequest request;
    request.setPriority(QNetworkRequest::LowPriority);
    // From here on the request owns the body.
    sendRequest(QByteArrayLiteral("POST"), _url, request, _body.release());

    if (reply()->error() != QNetworkReply::NoError)
        qCWarning(lcPutMultiFileJob) << " Network error: " << reply()->errorString();

    // Relayed to every device: with files of 3 and 5 MB, both hear a total slightly above 8 MB.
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

    // An entry is null when the body was already deleted along with its devices.
    for (const QPointer<UploadDevice> &device : qAsConst(_sentDevices)) {
        if (!device)
            continue;
        // QIODevice returns "Unknown error" when no error was set, so that text is not logged.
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
