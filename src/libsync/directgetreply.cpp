/*
 * Sends a GET or PROPFIND over a socket of its own and presents the answer as a network reply.
 * Socket signals and queued calls run pump(), which parses the head, lets decode() move body bytes
 * from the raw _input to _body, and emits the signals; readData() serves the reader from _body.
 * _state goes from Head through one of the body framings to Done, after which the socket returns
 * to the pool or is closed. Once fallbackReply() is set, the socket path stands still and reads
 * are passed to that reply.
 */
#include "directgetreply.h"

#include <QBuffer>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>

#include <utility>

#include "directconnectionpool.h"
#include "directreplyerrors.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcDirectGet, "skarvelin.sync.networkjob.directget", QtInfoMsg)

namespace {

// The first limit applies to a head whose end has not arrived, the second to an unfinished
// chunk-size or trailer line. Without them a server could make _input grow without end.
constexpr int maxHeadBytes = 256 * 1024;
constexpr int maxLineBytes = 8 * 1024;
// Read from the socket at a time; also what the socket itself may hold.
constexpr qint64 inputBlock = 64 * 1024;
// A listing's request body names a dozen properties.
constexpr qint64 maxRequestBodyBytes = 64 * 1024;

}

// Decides whether a request can take this path and, for a PROPFIND, copies its body to `body`,
// which may be null. A request qualifies only if it carries the expected body size attribute.
bool DirectGetReply::canSend(const QNetworkAccessManager &manager, const QNetworkRequest &request,
    QNetworkAccessManager::Operation operation, QIODevice *outgoingData, QByteArray *body)
{
    if (!request.attribute(ExpectedBodySizeAttribute).isValid())
        return false;
    if (operation == QNetworkAccessManager::GetOperation) {
        if (outgoingData)
            return false;
    } else if (operation == QNetworkAccessManager::CustomOperation
        && request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray() == "PROPFIND") {
        // Only a body that is all there: it is read here without taking it
        // from the device, which the regular way may still need.
        auto *buffer = qobject_cast<QBuffer *>(outgoingData);
        if (outgoingData && (!buffer || !buffer->isReadable() || buffer->size() - buffer->pos() > maxRequestBodyBytes))
            return false;
        // Starts at the device's current position and does not move it: a buffer of 300 bytes at
        // position 10 gives the last 290.
        if (body)
            *body = buffer ? buffer->data().mid(int(buffer->pos())) : QByteArray();
    } else {
        return false;
    }
    // HTTP/2 and redirects that Qt follows itself stay with Qt.
    if (request.attribute(QNetworkRequest::Http2AllowedAttribute).toBool())
        return false;
    // A policy set on the request decides; the manager's counts only if the request has none.
    const QVariant policy = request.attribute(QNetworkRequest::RedirectPolicyAttribute);
    if (policy.isValid() && policy.toInt() != QNetworkRequest::ManualRedirectPolicy)
        return false;
    if (!policy.isValid() && manager.redirectPolicy() != QNetworkRequest::ManualRedirectPolicy)
        return false;
    return canSendDirectly(manager, request);
}

DirectGetReply::DirectGetReply(const QNetworkRequest &request, Fallback fallback, DirectConnectionPool *pool,
    QObject *parent)
    : DirectGetReply(request, QByteArrayLiteral("GET"), QByteArray(), std::move(fallback), pool, parent)
{
}

DirectGetReply::DirectGetReply(const QNetworkRequest &request, const QByteArray &verb, const QByteArray &body,
    Fallback fallback, DirectConnectionPool *pool, QObject *parent)
    : DirectReply(request,
        verb == "GET" ? QNetworkAccessManager::GetOperation : QNetworkAccessManager::CustomOperation,
        std::move(fallback), parent)
    , _verb(verb)
    , _requestBody(body)
    , _pool(pool)
{
    const QUrl url = request.url();
    _tls = url.scheme() == QLatin1String("https");
    // A kept connection is already connected, so neither connected nor encrypted will be emitted
    // for it. That is why the head is sent from here and not from a signal.
    if (QAbstractSocket *idle = _pool ? _pool->take(url, request.sslConfiguration()) : nullptr) {
        qCDebug(lcDirectGet) << _verb << "on a kept connection from" << url.toString(QUrl::RemoveUserInfo);
        _reused = true;
        attachSocket(idle);
        // Sending emits nothing: the answer, and any error of the socket,
        // arrive through the event loop, after the caller has connected to
        // our signals.
        sendHead();
        return;
    }
    connectNew();
}

void DirectGetReply::connectNew()
{
    const QUrl url = request().url();
    QAbstractSocket *socket = nullptr;
    if (_tls) {
        auto *ssl = new QSslSocket(this);
        ssl->setSslConfiguration(request().sslConfiguration());
        ssl->setPeerVerifyName(url.host());
        // Over TLS the request has to wait for encrypted; at connected the handshake is still to
        // come. Plain connections can send at once.
        connect(ssl, &QSslSocket::encrypted, this, &DirectGetReply::sendHead);
        connect(ssl, &QSslSocket::encrypted, this, &QNetworkReply::encrypted);
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        connect(socket, &QAbstractSocket::connected, this, &DirectGetReply::sendHead);
    }
    // A socket would otherwise follow the application-wide proxy.
    socket->setProxy(QNetworkProxy::NoProxy);
    // Once this much lies unread in the socket it stops taking data from the network, so a slow
    // reader slows the server down instead of filling memory.
    socket->setReadBufferSize(inputBlock);
    attachSocket(socket);

    qCDebug(lcDirectGet) << _verb << "on a new connection from" << url.toString(QUrl::RemoveUserInfo);
    const quint16 port = quint16(url.port(_tls ? 443 : 80));
    if (_tls) {
        static_cast<QSslSocket *>(_socket)->connectToHostEncrypted(url.host(), port);
    } else {
        _socket->connectToHost(url.host(), port);
    }
}

// Common to new and kept sockets. It makes the reply the owner, which a socket from the pool needs
// because take() hands it over without a parent.
void DirectGetReply::attachSocket(QAbstractSocket *socket)
{
    _socket = socket;
    _socket->setParent(this);
    connect(_socket, &QAbstractSocket::readyRead, this, &DirectGetReply::pump);
    connect(_socket, &QAbstractSocket::disconnected, this, &DirectGetReply::onSocketClosed);
    connect(_socket, &QAbstractSocket::errorOccurred, this, &DirectGetReply::onSocketError);
}

// A server may close a kept connection just as the request goes out. That looks like a close
// before the first byte of an answer, so the retry requires a reused socket, the Head state and no
// input at all, neither in _input nor in the socket. Returns true when a new attempt is under way
// and the caller must leave the event alone.
bool DirectGetReply::retryOnNewConnection()
{
    // A GET or a PROPFIND changes nothing, so sending it again is safe;
    // once is enough.
    if (!_reused || _retried || _state != State::Head || !_input.isEmpty() || _socket->bytesAvailable() > 0)
        return false;
    qCDebug(lcDirectGet) << "kept connection closed by the server, sending again on a new one";
    _retried = true;
    _reused = false;
    // Without this reset sendHead() would take the request as sent and the new connection would
    // stay silent.
    _headSent = false;
    // Disconnected before abort(), so that closing the old socket does not come back as an error
    // of this reply. The deletion is deferred because the call may come from that socket's own
    // signal.
    _socket->disconnect(this);
    _socket->abort();
    _socket->deleteLater();
    _socket = nullptr;
    connectNew();
    return true;
}

void DirectGetReply::releaseSocket()
{
    if (!_socket)
        return;
    _socket->disconnect(this);
    // Saved now because the socket may leave for the pool, and directSslConfiguration() can be
    // asked later.
    if (auto *ssl = qobject_cast<QSslSocket *>(_socket))
        _sslConfiguration = ssl->sslConfiguration();
    // The answer must have ended by its own framing with nothing left over: a stray byte would be
    // read as the start of the next answer on this connection. A socket that fails the test is
    // closed but stays a child of the reply.
    const bool reusable = _pool && _keepAlive && !_eof && _state == State::Done && _inputPos == _input.size()
        && _socket->bytesAvailable() == 0 && _socket->state() == QAbstractSocket::ConnectedState;
    if (!reusable) {
        _socket->abort();
        return;
    }
    // Stored under the request's configuration, not the socket's, because take() compares it with
    // that of the next request.
    _pool->put(_socket, url(), request().sslConfiguration());
    _socket = nullptr;
}

DirectGetReply::~DirectGetReply()
{
    // The socket is a child and is destroyed after this body has run; its signals must not reach a
    // reply that is half gone.
    if (_socket)
        _socket->disconnect(this);
}

void DirectGetReply::sendHead()
{
    // Several signals can lead here, and the request must go out once per connection.
    if (isFinished() || _headSent || !_socket || _socket->state() != QAbstractSocket::ConnectedState)
        return;
    // A new TLS connection sends once the handshake is done.
    if (_tls && !static_cast<QSslSocket *>(_socket)->isEncrypted())
        return;
    _headSent = true;
    const QNetworkRequest req = request();
    const QUrl url = req.url();
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();

    // International names are sent in their ASCII form. An IPv6 address needs brackets, and the
    // port is added only if it is not the default: "::1" with port 8080 becomes "[::1]:8080".
    QByteArray host = QUrl::toAce(url.host());
    if (url.host().contains(QLatin1Char(':')))
        host = '[' + url.host().toLatin1() + ']';
    const int defaultPort = _tls ? 443 : 80;
    if (url.port(defaultPort) != defaultPort)
        host += ':' + QByteArray::number(url.port());

    QByteArray head = _verb + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    const auto names = req.rawHeaderList();
    for (const QByteArray &name : names) {
        const QByteArray lower = name.toLower();
        // Host, length and connection handling are written by this method, and a second copy could
        // contradict them. The other three would ask for transfer features that are not used here.
        if (lower == "host" || lower == "content-length" || lower == "connection" || lower == "transfer-encoding"
            || lower == "expect" || lower == "te")
            continue;
        const QByteArray value = req.rawHeader(name);
        // A header value cannot carry a line break; Qt refuses such values too.
        if (value.contains('\r') || value.contains('\n') || name.contains(':'))
            continue;
        head += name + ": " + value + "\r\n";
    }
    // A PROPFIND states its length even when the body is empty, so the server does not have to
    // guess whether one follows.
    if (!_requestBody.isEmpty() || _verb != "GET")
        head += "Content-Length: " + QByteArray::number(_requestBody.size()) + "\r\n";
    // HTTP/1.1 keeps the connection unless told otherwise.
    head += _pool ? "\r\n" : "Connection: close\r\n\r\n";
    head += _requestBody;
    // A kept connection has the option from its first request.
    if (!_reused)
        _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    _socket->write(head);
}

void DirectGetReply::onSocketError()
{
    // The retry comes first: for a kept connection that was closed unanswered, the error is not
    // the caller's concern.
    if (isFinished() || fallbackReply() || retryOnNewConnection())
        return;
    const auto socketError = _socket->error();
    // A close by the server is not yet a failure, since a body without a stated length ends that
    // way. onSocketClosed() lets pump() judge by what has arrived.
    if (socketError == QAbstractSocket::RemoteHostClosedError) {
        onSocketClosed();
        return;
    }
    if (_tls && socketError == QAbstractSocket::SslHandshakeFailedError && !_headSent && canFallBack()) {
        // Nothing is sent yet: the regular way handles the certificate.
        qCInfo(lcDirectGet) << "TLS handshake failed (" << _socket->errorString() << "), sending the regular way";
        _socket->disconnect(this);
        _socket->abort();
        fallBack();
        return;
    }
    // Read before abort(), which closes the device and can reset its text.
    const QString text = _socket->errorString();
    _socket->disconnect(this);
    _socket->abort();
    finishWithError(errorForSocket(socketError), text);
}

void DirectGetReply::onSocketClosed()
{
    if (_eof || isFinished() || fallbackReply() || retryOnNewConnection())
        return;
    // Set once, as a close can be reported both as an error and as disconnected. The socket may
    // still hold unread bytes, which pump() now drains.
    _eof = true;
    pump();
}

// Runs pump() from the event loop, so that a read never emits signals from within itself. Requests
// made before it runs are merged into one, and a queued call is dropped if the reply is destroyed
// first.
void DirectGetReply::schedulePump()
{
    if (_pumpQueued || isFinished() || fallbackReply())
        return;
    _pumpQueued = true;
    QMetaObject::invokeMethod(this, [this] {
        _pumpQueued = false;
        pump();
    }, Qt::QueuedConnection);
}

// How many more decoded bytes _body may take. With a limit of 100 and 70 buffered it is 30; a
// limit of 0 means no limit. Bytes still in _input do not count.
qint64 DirectGetReply::room() const
{
    // After the end of the connection the rest is small (what the socket
    // held) and is taken whole, so that a cut is known at once.
    if (_eof || readBufferSize() <= 0)
        return std::numeric_limits<qint64>::max();
    return qMax<qint64>(0, readBufferSize() - buffered());
}

bool DirectGetReply::readInput()
{
    // Consumed bytes are cut off only when they make up at least half of the buffer, which keeps
    // the cost of moving the rest low: 40000 of 64000 are removed, 10000 of 64000 stay for now.
    if (_inputPos > 0 && _inputPos >= _input.size() / 2) {
        _input.remove(0, _inputPos);
        _inputPos = 0;
    }
    qint64 want = inputBlock;
    if (_eof)
        want = _socket->bytesAvailable();
    if (want <= 0)
        return false;
    const QByteArray more = _socket->read(want);
    if (more.isEmpty())
        return false;
    _input += more;
    return true;
}

// Parses one complete head from _input. False means either that its end has not arrived or that
// the reply was finished with an error; pump() tells them apart by isFinished(). After an interim
// answer it returns true with _state still at Head.
bool DirectGetReply::parseHead()
{
    const int headEnd = _input.indexOf("\r\n\r\n", _inputPos);
    if (headEnd < 0)
        return false;
    const QByteArray head = _input.mid(_inputPos, headEnd - _inputPos);
    _inputPos = headEnd + 4;
    // The head's lines, read in place: a reply of a few kilobytes carries
    // a dozen headers, and copies of each line and of each part add up over
    // thousands of small files.
    int lineStart = 0;
    auto nextLine = [&head, &lineStart]() {
        int end = head.indexOf('\n', lineStart);
        if (end < 0)
            end = head.size();
        // The line may point into head instead of owning its bytes, so it must not outlive it.
        const QByteArray line = QByteArray::fromRawData(head.constData() + lineStart, end - lineStart).trimmed();
        lineStart = end + 1;
        return line;
    };

    const QByteArray statusLine = nextLine();
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the code is the three characters
    // from 9 and the reason is the rest from 13. Without a reason sp2 is -1 and the code runs to
    // the end of the line.
    const int sp1 = statusLine.indexOf(' ');
    const int sp2 = statusLine.indexOf(' ', sp1 + 1);
    bool ok = false;
    const int code = statusLine.mid(sp1 + 1, sp2 < 0 ? -1 : sp2 - sp1 - 1).toInt(&ok);
    if (!statusLine.startsWith("HTTP/1.") || sp1 < 0 || !ok || code < 100 || code > 999) {
        finishWithError(ProtocolFailure, tr("The server's answer has no valid status line"));
        return false;
    }
    if (code < 200) {
        // An interim answer: the real one follows.
        return true;
    }

    QList<QPair<QByteArray, QByteArray>> headers;
    qint64 contentLength = -1;
    bool chunked = false;
    // HTTP/1.0 closes unless asked not to; we do not ask.
    bool keepAlive = statusLine.startsWith("HTTP/1.1");
    // The head was cut before its closing blank line, so its last line has no line feed and moves
    // lineStart to size + 1, which ends the loop. A head with just a status line skips it.
    while (lineStart <= head.size()) {
        const QByteArray line = nextLine();
        const int colon = line.indexOf(':');
        if (colon <= 0) {
            finishWithError(ProtocolFailure, tr("The server's answer has a malformed header"));
            return false;
        }
        // Both parts are kept: they are deep copies, not views of the head.
        const QByteArray name = QByteArray(line.constData(), colon).trimmed();
        const QByteArray value = QByteArray(line.constData() + colon + 1, line.size() - colon - 1).trimmed();
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            contentLength = value.toLongLong(&ok);
            if (!ok || contentLength < 0) {
                finishWithError(ProtocolFailure, tr("The server's answer has a malformed length"));
                return false;
            }
        } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            chunked = value.toLower().contains("chunked");
        } else if (name.compare("Connection", Qt::CaseInsensitive) == 0 && value.toLower().contains("close")) {
            keepAlive = false;
        }
        headers.append(qMakePair(name, value));
    }

    _status = code;
    _keepAlive = keepAlive;
    _reason = sp2 < 0 ? QByteArray() : statusLine.mid(sp2 + 1);
    setAttribute(QNetworkRequest::ConnectionEncryptedAttribute, _tls);
    applyHead(code, _reason, headers);

    // These two statuses have no body, whatever the headers say. Waiting for a stated length would
    // hang the reply.
    if (code == 204 || code == 304) {
        _state = State::Done;
        _total = 0;
    } else if (chunked) {
        // Tested before the length, so chunked framing wins when an answer names both.
        _state = State::ChunkSize;
    } else if (contentLength >= 0) {
        _state = contentLength == 0 ? State::Done : State::Length;
        _remaining = contentLength;
        _total = contentLength;
    } else {
        // No framing: the body ends with the connection.
        _state = State::UntilClose;
    }
    return true;
}

// Makes one move over the bytes in _input without touching the socket. The body "5", "hello", "0"
// and an empty line goes through ChunkSize, ChunkData, ChunkDataEnd, ChunkSize and Trailer to
// Done.
DirectGetReply::Step DirectGetReply::step()
{
    const char *in = _input.constData() + _inputPos;
    const qint64 available = _input.size() - _inputPos;
    switch (_state) {
    case State::Head:
    case State::Done:
        return Step::NeedInput;
    case State::Length:
    case State::ChunkData:
    case State::UntilClose: {
        if (available == 0)
            return Step::NeedInput;
        qint64 n = qMin(available, room());
        if (_state != State::UntilClose)
            n = qMin(n, _remaining);
        // Input is at hand and _remaining is above zero in the counted states, so only a full
        // _body can bring n to zero.
        if (n <= 0)
            return Step::NeedRoom;
        _body.append(in, int(n));
        _inputPos += int(n);
        _received += n;
        // New bytes have reached _body, so the next pump() has something to announce.
        _announced = false;
        if (_state != State::UntilClose) {
            _remaining -= n;
            if (_remaining == 0)
                _state = _state == State::Length ? State::Done : State::ChunkDataEnd;
        }
        return Step::Progress;
    }
    case State::ChunkDataEnd:
        if (available < 2)
            return Step::NeedInput;
        if (in[0] != '\r' || in[1] != '\n')
            return Step::Broken;
        _inputPos += 2;
        _state = State::ChunkSize;
        return Step::Progress;
    case State::ChunkSize:
    case State::Trailer: {
        // A line may arrive in pieces; it is left in place until its end is there or it exceeds
        // maxLineBytes.
        const int eol = _input.indexOf("\r\n", _inputPos);
        if (eol < 0)
            return available > maxLineBytes ? Step::Broken : Step::NeedInput;
        const QByteArray line = _input.mid(_inputPos, eol - _inputPos);
        _inputPos = eol + 2;
        if (_state == State::Trailer) {
            if (line.isEmpty())
                _state = State::Done;
            return Step::Progress;
        }
        bool ok = false;
        // The size is hexadecimal and may be followed by extensions: "1a;name=x" gives 26. Size 0
        // marks the last chunk, after which trailer lines are skipped up to an empty one.
        const qint64 size = line.split(';').value(0).trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0)
            return Step::Broken;
        _remaining = size;
        _state = size == 0 ? State::Trailer : State::ChunkData;
        return Step::Progress;
    }
    }
    return Step::Broken;
}

// Steps until the body is complete, _body is full or no more input is to be had. It emits nothing,
// so readData() can call it too. False means broken framing, which stays set for later calls.
bool DirectGetReply::decode()
{
    if (_broken)
        return false;
    while (_state != State::Done) {
        const Step s = step();
        if (s == Step::Broken) {
            // Reported by pump(), never from within a read.
            _broken = true;
            return false;
        }
        // Leaves the rest in _input and does not read on, so the socket fills up and the server
        // has to wait.
        if (s == Step::NeedRoom)
            break;
        if (s == Step::NeedInput && !readInput())
            break;
    }
    return true;
}

void DirectGetReply::pump()
{
    if (isFinished() || fallbackReply())
        return;
    // A slot may delete or abort the reply, so both are checked after each signal before a member
    // is used again.
    QPointer<DirectGetReply> guard(this);
    // The pass a read asked for during this one is queued once this one is
    // done, unless the reply finished (or is gone) meanwhile.
    struct PassEnd
    {
        QPointer<DirectGetReply> &reply;
        ~PassEnd()
        {
            // A slot can cause a nested pass, for example by running an event loop. Only the
            // outermost pass queues the follow-up, and the exchange clears the wish at the same
            // time.
            if (!reply || --reply->_pumpDepth > 0 || !std::exchange(reply->_pumpWanted, false))
                return;
            reply->schedulePump();
        }
    };
    ++_pumpDepth;
    PassEnd passEnd{ guard };

    if (_eof && _socket->bytesAvailable() == 0 && _inputPos == _input.size() && _state == State::Head) {
        finishWithError(RemoteHostClosedError, tr("Connection closed"));
        return;
    }
    // Loops because interim answers leave the state at Head and the real head may already be in
    // _input.
    while (_state == State::Head) {
        if (!parseHead()) {
            if (isFinished())
                return;
            if (_input.size() - _inputPos > maxHeadBytes) {
                finishWithError(ProtocolFailure, tr("The server's answer has no end of headers"));
                return;
            }
            if (!readInput()) {
                if (_eof)
                    finishWithError(RemoteHostClosedError, tr("Connection closed"));
                return;
            }
            continue;
        }
        if (_state != State::Head) {
            // The signal is only a notice: nothing is read back from the authenticator, and the
            // reply goes on to end with the error for 401.
            if (_status == 401 && hasRawHeader("WWW-Authenticate")) {
                QAuthenticator authenticator;
                emit authenticationChallenged(&authenticator);
                if (!guard || isFinished())
                    return;
            }
            emit metaDataChanged();
            if (!guard || isFinished())
                return;
        }
    }

    if (!decode() || _broken) {
        finishWithError(ProtocolFailure, tr("The server's answer has a broken chunked body"));
        return;
    }
    // Bytes are announced once; step() clears the flag when more arrive. A pass that adds nothing
    // to _body therefore stays quiet.
    if (!_announced && buffered() > 0) {
        _announced = true;
        emit downloadProgress(_received, _total);
        if (!guard || isFinished())
            return;
        emit readyRead();
        if (!guard || isFinished())
            return;
    }

    // With no framing, the close of the connection is the regular end, but only after the last
    // byte has been decoded.
    if (_state == State::UntilClose && _eof && _inputPos == _input.size() && _socket->bytesAvailable() == 0)
        _state = State::Done;
    if (_state == State::Done) {
        // Released before the reply finishes, so a request started from a finished slot can
        // already use this connection.
        releaseSocket();
        // An error status is reported when its answer has been received completely, not as soon as
        // the head is known.
        if (_status >= 400) {
            finishWithError(errorForStatus(_status),
                tr("Error transferring %1 - server replied: %2").arg(url().toString(), QString::fromLatin1(_reason)));
        } else {
            finish();
        }
        return;
    }
    // A body cut short: with a stated length of 1000 and 600 bytes received, _state is still
    // Length here. A success would pass off a partial file as complete.
    if (_eof && _inputPos == _input.size() && _socket->bytesAvailable() == 0) {
        // The server closed the connection before the body was complete.
        qCWarning(lcDirectGet) << "Connection closed after" << _received << "bytes of the body of"
                               << url().toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
        finishWithError(RemoteHostClosedError, tr("Connection closed"));
    }
}

void DirectGetReply::setReadBufferSize(qint64 size)
{
    // Read before the base class overwrites it. Going from 100 to 200 or to 0 queues a pass; going
    // from 200 to 100, or from no limit to 100, does not.
    const qint64 before = readBufferSize();
    QNetworkReply::setReadBufferSize(size);
    if (fallbackReply()) {
        fallbackReply()->setReadBufferSize(size);
        return;
    }
    // Only more room (0 is no limit) can let held input through; an
    // unchanged or smaller limit holds back nothing that was let through.
    const bool moreRoom = before > 0 && (size <= 0 || size > before);
    if (moreRoom)
        schedulePump();
}

void DirectGetReply::abortDirect()
{
    if (_socket) {
        // Disconnected first, so that abort() cannot start onSocketClosed() and with it another
        // pass.
        _socket->disconnect(this);
        _socket->abort();
    }
    // As with the access manager's replies, nothing of an aborted answer is
    // read any more; a refused listing would otherwise stay held.
    _body.clear();
    _bodyPos = 0;
    _input.clear();
    _inputPos = 0;
}

QSslConfiguration DirectGetReply::directSslConfiguration() const
{
    // The live socket has the current values; after it has gone to the pool the copy made by
    // releaseSocket() answers instead.
    if (auto *ssl = qobject_cast<QSslSocket *>(_socket))
        return ssl->sslConfiguration();
    return _tls && _sslConfiguration ? *_sslConfiguration : QSslConfiguration();
}

qint64 DirectGetReply::bytesAvailable() const
{
    if (fallbackReply())
        return fallbackReply()->bytesAvailable() + QNetworkReply::bytesAvailable();
    // Counts decoded bytes and what the base class holds. Raw bytes in _input are left out, since
    // they include chunk framing and may be incomplete.
    return buffered() + QNetworkReply::bytesAvailable();
}

qint64 DirectGetReply::readData(char *data, qint64 maxSize)
{
    if (fallbackReply()) {
        const qint64 n = fallbackReply()->read(data, maxSize);
        // A negative result would tell the reader that the data has ended, so it becomes 0 until
        // this reply itself is finished.
        return n < 0 && !isFinished() ? 0 : n;
    }
    // Lets a reader that loops on read() go on without returning to the event loop. Before the
    // head is parsed there is no body to decode.
    if (buffered() == 0 && !isFinished() && _state != State::Head) {
        // Refill without announcing; the queued pump does that.
        decode();
    }
    const qint64 n = qMin<qint64>(maxSize, buffered());
    if (n <= 0)
        return isFinished() ? -1 : 0;
    memcpy(data, _body.constData() + _bodyPos, size_t(n));
    _bodyPos += int(n);
    // Reading moves a position instead of shifting the bytes each time. The front is removed once
    // more than 64 KiB and at least half has been read: 100000 of 200000 is cut off, 50000 is not.
    if (_bodyPos == _body.size()) {
        _body.clear();
        _bodyPos = 0;
    } else if (_bodyPos > inputBlock && _bodyPos >= _body.size() / 2) {
        _body.remove(0, _bodyPos);
        _bodyPos = 0;
    }
    // The read has made room, so held input may move on. Inside a pass, as in a readyRead slot,
    // the wish is only noted and PassEnd queues it.
    if (_pumpDepth > 0)
        _pumpWanted = true;
    else
        schedulePump();
    return n;
}

// Makes the regular reply appear as this one: limits and signals are passed on here, and
// readData() takes the bytes from it directly.
void DirectGetReply::forwardFallback(QNetworkReply *reply)
{
    reply->setReadBufferSize(readBufferSize());
    connect(reply, &QNetworkReply::downloadProgress, this, &QNetworkReply::downloadProgress);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        // Copied before the signal, so that slots find the status and headers on this reply.
        copyMetaData(reply);
        emit metaDataChanged();
    });
    connect(reply, &QIODevice::readyRead, this, &QIODevice::readyRead);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        // This reply may have ended already, for instance by an abort, and must not finish twice.
        if (isFinished())
            return;
        copyMetaData(reply);
        if (reply->error() != NoError)
            finishWithError(reply->error(), reply->errorString());
        else
            finish();
    });
}

}
