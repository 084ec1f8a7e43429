/*
 * Sends one PUT over a connection of its own from a worker thread and presents the answer as a
 * network reply. The reply starts the thread when it is constructed. The thread streams the file
 * range in blocks as the socket drains, collects the answer and parses it once it is complete. The
 * thread's result fields carry no lock, so the reply reads them only after finished(). A failed
 * TLS handshake sends the request the regular way instead, and that answer is copied into the same
 * reply.
 */
#include "directputreply.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>

#include "directreplyerrors.h"
#include "propagateupload.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcDirectPut, "skarvelin.sync.networkjob.directput", QtInfoMsg)

namespace {

constexpr qint64 writeBlock = 1024 * 1024;
// What may wait in the socket's own buffer before the next block is read.
constexpr qint64 writeBacklog = 4 * writeBlock;
constexpr int maxHeadBytes = 256 * 1024;
// Answers to a PUT are short; a longer one is not a server we understand.
constexpr int maxBodyBytes = 16 * 1024 * 1024;
// An abort request is only a flag, so this is about the longest it waits before the thread's event
// loop sees it.
constexpr int abortPollMsec = 50;
constexpr qint64 progressIntervalMsec = 100;

// Decodes a complete chunked body from `in`. Returns 1 when complete, 0 when
// more is needed, -1 when the framing is broken.
int decodeChunked(const QByteArray &in, QByteArray *out)
{
    // Each call decodes from the start of the body again, so output from an earlier, incomplete
    // attempt must go first.
    out->clear();
    int pos = 0;
    while (true) {
        // For "4\r\nabcd\r\n0\r\n\r\n", the first size line ends at 1 and its data starts at 3. 3
        // + 4 + 2 = 9 bytes are needed, and the next pass starts at 9. There the size is 0, and
        // the empty line at 12 completes the body.
        const int eol = in.indexOf("\r\n", pos);
        if (eol < 0)
            return in.size() - pos > 1024 ? -1 : 0;
        bool ok = false;
        // The size is hexadecimal and may carry an extension after a semicolon: "1A;x=y" gives 26.
        const qint64 size = in.mid(pos, eol - pos).split(';').value(0).trimmed().toLongLong(&ok, 16);
        // Refusing large sizes here also keeps the int casts below in range.
        if (!ok || size < 0 || size > maxBodyBytes)
            return -1;
        pos = eol + 2;
        if (size == 0) {
            // Trailers end with an empty line.
            while (true) {
                const int end = in.indexOf("\r\n", pos);
                if (end < 0)
                    return 0;
                if (end == pos)
                    return 1;
                pos = end + 2;
            }
        }
        // The 2 is for the line break that closes the chunk's data. The chunk is taken only when
        // that has arrived too.
        if (in.size() < pos + size + 2)
            return 0;
        if (in.mid(pos + int(size), 2) != "\r\n")
            return -1;
        out->append(in.constData() + pos, int(size));
        // Chunks that each pass the size check can still add up to more than the limit.
        if (out->size() > maxBodyBytes)
            return -1;
        pos += int(size) + 2;
    }
}

}

// Sends one request and reads its answer on its own thread; the results are
// read by the reply once the thread has finished.
class DirectPutThread : public QThread
{
    Q_OBJECT
public:
    DirectPutThread(const QNetworkRequest &request, const LocalFileHandlePtr &handle, const QString &fileName, qint64 start,
        qint64 size)
        : _request(request)
        , _handle(handle)
        , _fileName(fileName)
        , _start(start)
        , _size(size)
    {
    }

    // Called from the reply's thread. It touches nothing but the atomic flag, because the socket
    // belongs to the worker thread and must not be used from here.
    void requestAbort() { _abort = true; }

    // Results, valid after finished().
    bool fallBack = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    int status = 0;
    QByteArray reason;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

signals:
    void progress(qint64 sent, qint64 total);

protected:
    void run() override;

private:
    QByteArray requestHead() const;
    void pump(QAbstractSocket *socket, QIODevice *file);
    // True once a complete answer is in _received.
    bool parseAnswer(bool atEof);
    // Only the first failure is kept. Aborting the socket after a failure makes it report a
    // disconnect, and that handler's "Connection closed" must not replace the real cause.
    void fail(QNetworkReply::NetworkError code, const QString &text)
    {
        if (error == QNetworkReply::NoError) {
            error = code;
            errorText = text;
        }
    }

    const QNetworkRequest _request;
    // When set, the body is read from this open file rather than by name.
    const LocalFileHandlePtr _handle;
    const QString _fileName;
    const qint64 _start;
    const qint64 _size;
    std::atomic<bool> _abort { false };

    // Body bytes handed to the socket, which may still wait in its buffer. It stays 0 until the
    // connection, including any TLS handshake, is ready.
    qint64 _sent = 0;
    bool _bodySent = false;
    QByteArray _received;
    QElapsedTimer _progressClock;
};

// Builds the request line and headers by hand. The host is written in its ASCII form, an IPv6
// address in brackets ("::1" becomes "[::1]"), and the port only when it is not the scheme's
// default.
QByteArray DirectPutThread::requestHead() const
{
    const QUrl url = _request.url();
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();

    QByteArray host = QUrl::toAce(url.host());
    if (url.host().contains(QLatin1Char(':')))
        host = '[' + url.host().toLatin1() + ']';
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
    if (url.port(defaultPort) != defaultPort)
        host += ':' + QByteArray::number(url.port());

    QByteArray head = "PUT " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    const auto names = _request.rawHeaderList();
    for (const QByteArray &name : names) {
        // These headers are set here or would contradict how the body is sent: its length is
        // fixed, the connection is used once, and the body follows without waiting for a "100
        // Continue".
        const QByteArray lower = name.toLower();
        if (lower == "host" || lower == "content-length" || lower == "connection" || lower == "transfer-encoding"
            || lower == "expect")
            continue;
        const QByteArray value = _request.rawHeader(name);
        // A header value cannot carry a line break; Qt refuses such values too.
        if (value.contains('\r') || value.contains('\n') || name.contains(':'))
            continue;
        head += name + ": " + value + "\r\n";
    }
    // With "close" the server ends the connection after its answer, which is also what ends a body
    // without a length or chunks.
    head += "Content-Length: " + QByteArray::number(_size) + "\r\nConnection: close\r\n\r\n";
    return head;
}

// Tops up the socket's buffer from the file. It runs once when the connection is ready and again
// whenever the socket has written something, so memory use stays bounded whatever the file size.
// With 3.5 MiB waiting, one more block is read, making 4.5 MiB, and then the loop stops.
void DirectPutThread::pump(QAbstractSocket *socket, QIODevice *file)
{
    while (!_bodySent && socket->bytesToWrite() < writeBacklog) {
        // The last block is shorter: a body of 2.5 MiB goes as 1, 1 and 0.5 MiB, and the next pass
        // finds 0 left and marks the body as sent.
        const qint64 want = qMin(writeBlock, _size - _sent);
        if (want <= 0) {
            _bodySent = true;
            break;
        }
        const QByteArray block = file->read(want);
        if (block.size() != want) {
            // The server was promised _size bytes: the request cannot end well.
            fail(QNetworkReply::UnknownContentError,
                QStringLiteral("Could not read %1: %2")
                    .arg(_fileName, block.size() < want && !file->errorString().isEmpty() && file->errorString() != QLatin1String("Unknown error")
                            ? file->errorString()
                            : QStringLiteral("the file got shorter")));
            socket->abort();
            return;
        }
        socket->write(block);
        _sent += want;
    }
    // Reports are spaced out while blocks are still being read. Once the body is handed over, each
    // call reports, so the draining of the buffer stays visible.
    if (_progressClock.elapsed() >= progressIntervalMsec || _bodySent) {
        _progressClock.restart();
        emit progress(_sent - socket->bytesToWrite(), _size);
    }
}

// Parses everything received so far from the start, on each call. False means either that more
// input is needed or that the answer is invalid; callers tell the two apart by `error`. `atEof`
// says that no more bytes will come.
bool DirectPutThread::parseAnswer(bool atEof)
{
    while (true) {
        const int headEnd = _received.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            if (_received.size() > maxHeadBytes)
                fail(QNetworkReply::ProtocolFailure, QStringLiteral("The server's answer has no end of headers"));
            return false;
        }
        // Splitting at the line feed leaves a carriage return on each line, which trimmed()
        // removes.
        const QList<QByteArray> lines = _received.left(headEnd).split('\n');
        const QByteArray statusLine = lines.value(0).trimmed();
        const int sp1 = statusLine.indexOf(' ');
        const int sp2 = statusLine.indexOf(' ', sp1 + 1);
        bool ok = false;
        // In "HTTP/1.1 201 Created" the spaces are at 8 and 12, so the code is the 3 characters
        // from 9. Without a reason text there is no second space, and the rest of the line is
        // taken.
        const int code = statusLine.mid(sp1 + 1, sp2 < 0 ? -1 : sp2 - sp1 - 1).toInt(&ok);
        if (!statusLine.startsWith("HTTP/1.") || sp1 < 0 || !ok || code < 100 || code > 999) {
            fail(QNetworkReply::ProtocolFailure, QStringLiteral("The server's answer has no valid status line"));
            return false;
        }
        if (code < 200) {
            // An interim answer ("100 Continue"): the real one follows.
            _received.remove(0, headEnd + 4);
            continue;
        }

        QList<QPair<QByteArray, QByteArray>> parsed;
        qint64 contentLength = -1;
        bool chunked = false;
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            if (colon <= 0) {
                fail(QNetworkReply::ProtocolFailure, QStringLiteral("The server's answer has a malformed header"));
                return false;
            }
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                contentLength = value.toLongLong(&ok);
                if (!ok || contentLength < 0) {
                    fail(QNetworkReply::ProtocolFailure, QStringLiteral("The server's answer has a malformed length"));
                    return false;
                }
            } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
                chunked = value.toLower().contains("chunked");
            }
            parsed.append(qMakePair(name, value));
        }

        // How the body ends is decided in a fixed order: by status for codes that have no body,
        // then by chunks, then by length, then by the close. A chunked answer therefore ignores
        // any Content-Length.
        const QByteArray rest = _received.mid(headEnd + 4);
        if (code == 204 || code == 304) {
            body.clear();
        } else if (chunked) {
            const int state = decodeChunked(rest, &body);
            if (state < 0) {
                fail(QNetworkReply::ProtocolFailure, QStringLiteral("The server's answer has a broken chunked body"));
                return false;
            }
            if (state == 0)
                return false;
        } else if (contentLength >= 0) {
            if (contentLength > maxBodyBytes) {
                fail(QNetworkReply::ProtocolFailure, QStringLiteral("The server's answer is too long"));
                return false;
            }
            if (rest.size() < contentLength)
                return false;
            // Bytes past the stated length are dropped.
            body = rest.left(int(contentLength));
        } else {
            // No framing: the body ends with the connection.
            if (rest.size() > maxBodyBytes) {
                fail(QNetworkReply::ProtocolFailure, QStringLiteral("The server's answer is too long"));
                return false;
            }
            if (!atEof)
                return false;
            body = rest;
        }
        // The status is set only for a complete answer, so the reply can take a status above 0 as
        // proof that reason, headers and body are valid.
        status = code;
        reason = sp2 < 0 ? QByteArray() : statusLine.mid(sp2 + 1);
        headers = parsed;
        return true;
    }
}

// The socket, timer and event loop are created here so that they belong to this thread and their
// signals are handled in it.
void DirectPutThread::run()
{
    const QUrl url = _request.url();
    const bool tls = url.scheme() == QLatin1String("https");

    QFile byName(_fileName);
    LocalFileRangeDevice opened(_handle, _start, _size);
    QIODevice &file = _handle ? static_cast<QIODevice &>(opened) : byName;
    // The range device was given the start already; only a file opened by name has to be moved to
    // it.
    if (!file.open(QIODevice::ReadOnly) || (!_handle && !file.seek(_start))) {
        fail(QNetworkReply::UnknownContentError, QStringLiteral("Could not read %1: %2").arg(_fileName, file.errorString()));
        return;
    }

    std::unique_ptr<QAbstractSocket> socket;
    if (tls) {
        auto *ssl = new QSslSocket;
        ssl->setSslConfiguration(_request.sslConfiguration());
        ssl->setPeerVerifyName(url.host());
        socket.reset(ssl);
    } else {
        socket.reset(new QTcpSocket);
    }
    socket->setProxy(QNetworkProxy::NoProxy);

    QEventLoop loop;
    bool done = false;
    // The flag is needed besides quit(): a quit before exec() has no effect, and the later
    // handlers use it to see that the result is settled.
    auto finish = [&] {
        done = true;
        loop.quit();
    };
    auto start = [&] {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket->write(requestHead());
        _progressClock.start();
        pump(socket.get(), &file);
        if (error != QNetworkReply::NoError)
            finish();
    };

    // Over TLS the request waits for the end of the handshake, so no header or body byte goes out
    // before the certificate is accepted.
    if (tls) {
        connect(static_cast<QSslSocket *>(socket.get()), &QSslSocket::encrypted, socket.get(), start);
    } else {
        connect(socket.get(), &QAbstractSocket::connected, socket.get(), start);
    }
    connect(socket.get(), &QAbstractSocket::bytesWritten, socket.get(), [&] {
        if (done)
            return;
        if (error == QNetworkReply::NoError)
            pump(socket.get(), &file);
        if (error != QNetworkReply::NoError)
            finish();
    });
    // The answer may arrive before the whole body is sent, for example a refusal. It is taken as
    // final, and the rest of the file is not sent.
    connect(socket.get(), &QAbstractSocket::readyRead, socket.get(), [&] {
        _received += socket->readAll();
        if (parseAnswer(false) || error != QNetworkReply::NoError)
            finish();
    });
    // A close is a normal end for a body without framing, so the remaining bytes are read and
    // parsed as final before it counts as an error.
    connect(socket.get(), &QAbstractSocket::disconnected, socket.get(), [&] {
        if (done)
            return;
        _received += socket->readAll();
        if (!parseAnswer(true))
            fail(QNetworkReply::RemoteHostClosedError, QStringLiteral("Connection closed"));
        finish();
    });
    connect(socket.get(), &QAbstractSocket::errorOccurred, socket.get(), [&](QAbstractSocket::SocketError socketError) {
        if (done)
            return;
        if (socketError == QAbstractSocket::RemoteHostClosedError) {
            // The answer may have come with the close.
            _received += socket->readAll();
            if (parseAnswer(true)) {
                finish();
                return;
            }
        }
        if (tls && socketError == QAbstractSocket::SslHandshakeFailedError && _sent == 0) {
            // Nothing is sent yet: the regular way handles the certificate.
            fallBack = true;
        }
        fail(errorForSocket(socketError), socket->errorString());
        finish();
    });

    QTimer abortPoll;
    abortPoll.setInterval(abortPollMsec);
    connect(&abortPoll, &QTimer::timeout, socket.get(), [&] {
        if (_abort && !done) {
            // The error is recorded before abort(), because the disconnect that abort() causes
            // runs the handler above at once.
            fail(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
            socket->abort();
            finish();
        }
    });
    abortPoll.start();

    const quint16 port = quint16(url.port(tls ? 443 : 80));
    if (tls) {
        static_cast<QSslSocket *>(socket.get())->connectToHostEncrypted(url.host(), port);
    } else {
        socket->connectToHost(url.host(), port);
    }
    // The connection attempt may already have failed inside the connect call; exec() would then
    // wait for a quit that has passed.
    if (!done)
        loop.exec();

    // This removes the signal handlers, it does not close the connection. The handlers refer to
    // local variables, and abort() would otherwise call them again.
    socket->disconnect();
    socket->abort();
    if (error == QNetworkReply::NoError)
        emit progress(_size, _size);
}

// ---------------------------------------------------------------------------

bool DirectPutReply::canSend(const QNetworkAccessManager &manager, const QNetworkRequest &request, QIODevice *body)
{
    auto *device = qobject_cast<UploadDevice *>(body);
    if (!device || !device->isOpen() || device->pos() != 0 || device->size() < minimumBodySize)
        return false;
    // A limited upload is paced by reading its device; that stays the
    // regular way.
    if (device->isThrottled())
        return false;
    return canSendDirectly(manager, request);
}

// The thread has no parent, since it may have to outlive this reply. Signals are connected before
// the start so that none is missed; being sent from the worker thread, they are queued to this
// one.
DirectPutReply::DirectPutReply(const QNetworkRequest &request, const LocalFileHandlePtr &handle, const QString &fileName,
    qint64 start, qint64 size,
    Fallback fallback, QObject *parent)
    : DirectReply(request, QNetworkAccessManager::PutOperation, std::move(fallback), parent)
{
    auto *thread = new DirectPutThread(request, handle, fileName, start, size);
    _thread = thread;
    connect(thread, &QThread::finished, this, &DirectPutReply::onThreadFinished);
    connect(thread, &DirectPutThread::progress, this, [this](qint64 sent, qint64 total) {
        // A queued report can still arrive after the reply has finished, for example after an
        // abort.
        if (!isFinished())
            emit uploadProgress(sent, total);
    });
    qCInfo(lcDirectPut) << "PUT of" << size << "bytes on a connection of its own to" << request.url().toString(QUrl::RemoveUserInfo);
    thread->start();
}

// Does not wait for the thread, which would block the caller until the next abort poll or longer.
// The thread is cut off from this object, told to stop, and deletes itself when it ends.
DirectPutReply::~DirectPutReply()
{
    if (_thread) {
        // The thread goes once it has noticed.
        _thread->disconnect(this);
        _thread->requestAbort();
        if (_thread->isFinished())
            _thread->deleteLater();
        else
            connect(_thread.data(), &QThread::finished, _thread.data(), &QObject::deleteLater);
    }
}

void DirectPutReply::abortDirect()
{
    // The thread ends later by itself; if the reply has finished by then, onThreadFinished()
    // ignores the outcome.
    if (_thread)
        _thread->requestAbort();
}

qint64 DirectPutReply::bytesAvailable() const
{
    return _body.size() - _readPos + QNetworkReply::bytesAvailable();
}

qint64 DirectPutReply::readData(char *data, qint64 maxSize)
{
    const qint64 n = qMin(maxSize, _body.size() - _readPos);
    // 0 tells the reader that data may still come, -1 that the end is reached.
    if (n <= 0)
        return isFinished() ? -1 : 0;
    memcpy(data, _body.constData() + _readPos, size_t(n));
    _readPos += n;
    return n;
}

void DirectPutReply::onThreadFinished()
{
    // Every return path below gives the thread object up through deleteLater(), as this slot
    // handles a signal of that very object.
    std::unique_ptr<DirectPutThread, void (*)(DirectPutThread *)> thread(_thread.data(),
        [](DirectPutThread *t) { t->deleteLater(); });
    // From here on the destructor and abortDirect() no longer see the thread.
    _thread.clear();
    if (!thread || isFinished())
        return;

    if (thread->fallBack && canFallBack()) {
        qCInfo(lcDirectPut) << "TLS handshake failed (" << thread->errorText << "), sending the regular way";
        fallBack();
        return;
    }

    if (thread->status > 0) {
        applyHead(thread->status, thread->reason, thread->headers);
        const int status = thread->status;
        // The body is stored before any signal or error, so the text of a refusal such as a 403
        // can be read by whoever handles it.
        _body = thread->body;
        if (status == 401 && hasRawHeader("WWW-Authenticate")) {
            // The connected slot may delete or abort this reply, so both are checked before any
            // member is used again.
            QPointer<DirectPutReply> guard(this);
            QAuthenticator authenticator;
            emit authenticationChallenged(&authenticator);
            if (!guard || isFinished())
                return;
        }
        emit metaDataChanged();
    }

    if (thread->error != NoError) {
        finishWithError(thread->error, thread->errorText);
        return;
    }
    // Codes from 300 to 399 are not errors here; the reply finishes normally and the caller sees
    // the status.
    if (thread->status >= 400) {
        finishWithError(errorForStatus(thread->status),
            tr("Error transferring %1 - server replied: %2").arg(url().toString(), QString::fromLatin1(thread->reason)));
        return;
    }
    finish();
}

// Upload progress is passed on as it comes, but the answer is taken over in one piece at the end.
// It lands in the same buffer as a direct answer, so readData() serves both.
void DirectPutReply::forwardFallback(QNetworkReply *reply)
{
    connect(reply, &QNetworkReply::uploadProgress, this, &QNetworkReply::uploadProgress);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        if (isFinished())
            return;
        copyMetaData(reply);
        _body = reply->readAll();
        emit metaDataChanged();
        if (reply->error() != NoError)
            finishWithError(reply->error(), reply->errorString());
        else
            finish();
    });
}

}

#include "directputreply.moc"
