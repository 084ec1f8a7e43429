/*
 * Plays one HTTP exchange on the event loop: the constructor translates the Qt request into a
 * ServerRequest, readRequestBody() collects the upload, startRequest() applies transport faults,
 * respond() obtains the response, and deliverMore() hands it out in blocks. Steps are chained by
 * timers or direct calls, and each one that may run after an abort checks _done first.
 * finishWithError() and finishNormally() set _done before emitting, which keeps the end of the
 * reply single.
 */
#include "testserverreply.h"

#include "testserver.h"

#include <QTimer>

namespace VYC {

namespace {
// Upper bound for one step in both directions: a read from the upload device and a block handed to
// the client.
constexpr qint64 deliveryBlock = 64 * 1024;

QByteArray verbOf(QNetworkAccessManager::Operation op, const QNetworkRequest &request)
{
    switch (op) {
    case QNetworkAccessManager::HeadOperation: return QByteArrayLiteral("HEAD");
    case QNetworkAccessManager::GetOperation: return QByteArrayLiteral("GET");
    case QNetworkAccessManager::PutOperation: return QByteArrayLiteral("PUT");
    case QNetworkAccessManager::PostOperation: return QByteArrayLiteral("POST");
    case QNetworkAccessManager::DeleteOperation: return QByteArrayLiteral("DELETE");
    // Custom operations carry their verb in the request attribute; without one the method is
    // empty.
    default: return request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    }
}

// The same mapping Qt's HTTP backend applies to error statuses.
QNetworkReply::NetworkError errorForStatus(int status)
{
    switch (status) {
    case 400: return QNetworkReply::ProtocolInvalidOperationError;
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 418: return QNetworkReply::ProtocolInvalidOperationError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    // Reached for statuses without an entry of their own: 502 becomes UnknownServerError, 422
    // becomes UnknownContentError. The caller only passes statuses from 400 up.
    default:
        if (status >= 500)
            return QNetworkReply::UnknownServerError;
        return QNetworkReply::UnknownContentError;
    }
}
}

TestServerReply::TestServerReply(TestServer *server, QNetworkAccessManager::Operation op, const QNetworkRequest &request,
    QIODevice *outgoingData, QObject *parent)
    : QNetworkReply(parent)
    , _server(server)
    , _outgoing(outgoingData)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(op);
    // Unbuffered keeps QIODevice from holding a second copy: undelivered reads stay in _readable,
    // which bytesAvailable() counts.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);

    const QUrl url = request.url();
    _request.method = verbOf(op, request);
    // What remains is path and query: path /a with query b=1 and some fragment gives "/a?b=1".
    _request.target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (_request.target.isEmpty())
        _request.target = "/";
    // port() is -1 when the URL names none, and the host then goes without a port suffix.
    _request.host = url.host().toUtf8() + (url.port() >= 0 ? ':' + QByteArray::number(url.port()) : QByteArray());
    _request.secure = url.scheme() == QLatin1String("https");
    for (const QByteArray &name : request.rawHeaderList())
        _request.headers.append(qMakePair(name, request.rawHeader(name)));
    if (!request.hasRawHeader("Content-Type") && request.header(QNetworkRequest::ContentTypeHeader).isValid())
        _request.headers.append(qMakePair(QByteArrayLiteral("Content-Type"), request.header(QNetworkRequest::ContentTypeHeader).toByteArray()));
    // Credentials in the URL become a Basic header, unless the request already has an
    // Authorization header, which wins.
    if (!request.hasRawHeader("Authorization") && !url.userName().isEmpty()) {
        const QByteArray pair = url.userName().toUtf8() + ':' + url.password().toUtf8();
        _request.headers.append(qMakePair(QByteArrayLiteral("Authorization"), "Basic " + pair.toBase64()));
    }
    bool ok = false;
    // The declared length has priority, then the raw header, then the size of a seekable device.
    // If none applies the value stays -1 and the end of the device decides.
    const qint64 declared = request.header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
    if (ok)
        _expectedBodySize = declared;
    else if (request.hasRawHeader("Content-Length"))
        _expectedBodySize = request.rawHeader("Content-Length").toLongLong();
    // Asked before the first read, as Qt's own backend does: some devices
    // (the multipart body) lay out their content only when asked.
    if (_outgoing && !_outgoing->isSequential() && _expectedBodySize < 0)
        _expectedBodySize = _outgoing->size() - _outgoing->pos();
    _requestBody.open(QIODevice::ReadWrite);

    // Deferred to the event loop so that the caller has the reply in hand and its signals
    // connected before anything is emitted.
    QTimer::singleShot(0, this, &TestServerReply::readRequestBody);
}

TestServerReply::~TestServerReply() = default;

void TestServerReply::readRequestBody()
{
    if (_done)
        return;
    if (_outgoing) {
        // The body may come in pieces (a throttled upload device); take what
        // is there and come back until the device or the declared length ends.
        while (true) {
            const QByteArray block = _outgoing->read(deliveryBlock);
            if (block.isEmpty())
                break;
            _requestBody.write(block);
        }
        // With a known size of 100000 the reads give 65536 and 34464 bytes, and the body is
        // complete at 100000 whatever atEnd() says. A closed device ends the waiting too, with the
        // bytes collected so far.
        const bool complete = _expectedBodySize >= 0 ? _requestBody.size() >= _expectedBodySize : _outgoing->atEnd();
        if (!complete && _outgoing->isOpen()) {
            QTimer::singleShot(5, this, &TestServerReply::readRequestBody);
            return;
        }
        emit uploadProgress(_requestBody.size(), _requestBody.size());
    }
    // Writing left the position at the end; the handler has to read from the start.
    _requestBody.seek(0);
    // An upload device that gave no bytes still counts as a body and gets a Content-Length of 0. A
    // length sent by the client is kept.
    if (_outgoing || _requestBody.size() > 0) {
        _request.body = &_requestBody;
        if (_request.header("Content-Length").isEmpty())
            _request.headers.append(qMakePair(QByteArrayLiteral("Content-Length"), QByteArray::number(_requestBody.size())));
    }
    startRequest();
}

void TestServerReply::startRequest()
{
    if (!_server)
        return finishWithError(ConnectionRefusedError, QStringLiteral("Connection refused"));
    // Asked once, with the request complete; the answer also steers respond() and deliverMore().
    _fault = _server->transportFault(_request);
    if (_fault.stall)
        return; // only abort() ends this reply
    if (_fault.hold) {
        connect(_server, &TestServer::heldReleased, this, [this](int holdId) {
            // The signal reaches every held reply, so each one waits for its own id.
            if (holdId != _fault.holdId)
                return;
            // Disconnected before answering, since a second release of the same id would otherwise
            // run respond() again.
            disconnect(_server.data(), &TestServer::heldReleased, this, nullptr);
            respond();
        });
        return;
    }
    if (_fault.dropAfterBytes == 0)
        return finishWithError(RemoteHostClosedError, QStringLiteral("Connection closed"));
    if (_fault.delayMs > 0) {
        QTimer::singleShot(_fault.delayMs, this, &TestServerReply::respond);
        return;
    }
    respond();
}

void TestServerReply::respond()
{
    // An abort during a hold or delay does not cancel the pending signal or timer; it ends up here
    // and must do nothing.
    if (_done || !_server)
        return;
    _response = _server->handle(_request);
    // Faults are applied before headers and length are taken from the response, so the client sees
    // the altered version.
    dropResponseHeaders(_fault, &_response);
    if (_request.method != "HEAD")
        shapeResponseBody(_fault, &_response);
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, _response.status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute,
        _fault.reason.isEmpty() ? reasonPhrase(_response.status) : _fault.reason);
    for (const auto &h : _response.headers)
        setRawHeader(h.first, h.second);
    const QByteArray location = _response.header("Location");
    // The target is passed on as the server wrote it; a relative Location is not resolved here.
    if (_response.status >= 300 && _response.status < 400 && !location.isEmpty())
        setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(location));

    const bool noBody = _request.method == "HEAD" || _response.status == 204 || _response.status == 304;
    // Dropped before the total and the pending body are taken from the response.
    if (noBody) {
        _response.bodyDevice.reset();
        _response.body.clear();
    }
    _total = _response.contentLength();
    _pendingBody = _response.body;
    _httpError = _response.status >= 400;
    // Emitted after all response state is set, because a slot may read attributes or abort;
    // deliverMore() then returns at once.
    emit metaDataChanged();
    deliverMore();
}

// Hands out one block per event loop turn: a total of 150000 goes out as 65536, 65536 and 18928
// bytes. With dropAfterBytes at 100000 the second block shrinks to 34464 and the connection ends
// there.
void TestServerReply::deliverMore()
{
    if (_done)
        return;
    if (_delivered < _total) {
        qint64 want = qMin(deliveryBlock, _total - _delivered);
        // The difference stays positive, since reaching the limit before the total ends the reply
        // below.
        if (_fault.dropAfterBytes > 0)
            want = qMin(want, _fault.dropAfterBytes - _delivered);
        QByteArray block;
        if (_response.bodyDevice) {
            block = _response.bodyDevice->read(want);
        } else {
            block = _pendingBody.mid(int(_delivered), int(want));
        }
        // Both are updated before readyRead, as a slot may call read() right away.
        _delivered += block.size();
        _readable += block;
        if (!block.isEmpty()) {
            emit readyRead();
            emit downloadProgress(_delivered, _total);
        }
        if (_done)
            return; // the client aborted from a slot
        // A limit equal to or above the total has no effect: 100 bytes with a limit of 100 are
        // delivered in full.
        if (_fault.dropAfterBytes > 0 && _delivered >= _fault.dropAfterBytes && _delivered < _total) {
            // A body without length or chunks ends where the connection
            // does: for the client it is complete.
            if (_fault.noLength && !_fault.chunked && !_httpError)
                return finishNormally();
            return finishWithError(RemoteHostClosedError, QStringLiteral("Connection closed"));
        }
        // The source dried up before the announced total. Without this exit the timer would
        // reschedule endlessly.
        if (block.isEmpty() && _delivered < _total)
            return finishWithError(RemoteHostClosedError, QStringLiteral("Connection closed"));
        if (_delivered < _total) {
            QTimer::singleShot(0, this, &TestServerReply::deliverMore);
            return;
        }
    }
    if (_total == 0)
        emit downloadProgress(0, 0);
    // HTTP errors are reported only after the body, so the client can still read the error page.
    if (_httpError) {
        const QString text = _response.status == 401
            ? QStringLiteral("Host requires authentication")
            : QStringLiteral("Error transferring %1 - server replied: %2")
                  .arg(url().toString(), QString::fromLatin1(reasonPhrase(_response.status)));
        return finishWithError(errorForStatus(_response.status), text);
    }
    finishNormally();
}

void TestServerReply::finishWithError(NetworkError code, const QString &text)
{
    if (_done)
        return;
    // Set before the signals, so that an abort() from a connected slot finds the reply done and
    // emits nothing more.
    _done = true;
    setError(code, text);
    emit errorOccurred(code);
    setFinished(true);
    emit readChannelFinished();
    emit finished();
}

void TestServerReply::finishNormally()
{
    if (_done)
        return;
    _done = true;
    setFinished(true);
    emit readChannelFinished();
    emit finished();
}

void TestServerReply::abort()
{
    if (_done)
        return;
    finishWithError(OperationCanceledError, QStringLiteral("Operation canceled"));
    // Closed last, so slots run by the signals above can still read what was delivered.
    close();
}

qint64 TestServerReply::bytesAvailable() const
{
    return _readable.size() + QNetworkReply::bytesAvailable();
}

qint64 TestServerReply::readData(char *data, qint64 maxSize)
{
    const qint64 n = qMin<qint64>(maxSize, _readable.size());
    // An empty buffer means "nothing yet" (0) while the reply runs and end of data (-1) once it is
    // done. Bytes left over at the end are still handed out first.
    if (n == 0)
        return _done ? -1 : 0;
    memcpy(data, _readable.constData(), size_t(n));
    _readable.remove(0, int(n));
    return n;
}

} // namespace VYC
