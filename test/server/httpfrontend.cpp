#include "httpfrontend.h"

#include "testserver.h"

#include <QBuffer>
#include <QHostAddress>
#include <QPointer>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace VYC {

namespace {

constexpr int maxHeaderBytes = 64 * 1024;
constexpr qint64 inMemoryBodyLimit = 4 * 1024 * 1024;
constexpr qint64 writeBlock = 256 * 1024;
constexpr qint64 writeHighWater = 1024 * 1024;

class Listener : public QTcpServer
{
public:
    bool tls = false;
    QSslCertificate certificate;
    QSslKey key;
    QList<QSslCertificate> clientCas;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (!tls) {
            QTcpServer::incomingConnection(descriptor);
            return;
        }
        auto *s = new QSslSocket(this);
        if (!s->setSocketDescriptor(descriptor)) {
            delete s;
            return;
        }
        s->setLocalCertificate(certificate);
        s->setPrivateKey(key);
        if (clientCas.isEmpty()) {
            s->setPeerVerifyMode(QSslSocket::VerifyNone);
        } else {
            QSslConfiguration config = s->sslConfiguration();
            config.setCaCertificates(clientCas);
            config.setPeerVerifyMode(QSslSocket::VerifyPeer);
            s->setSslConfiguration(config);
        }
        addPendingConnection(s);
        s->startServerEncryption();
    }
};

// One client connection: reads requests one after the other and answers
// each before reading the next, so pipelined requests stay in order.
class Connection : public QObject
{
public:
    Connection(QTcpSocket *socket, TestServer *server, bool tls, const QHash<QByteArray, HttpFrontEnd::UpgradeHandler> &upgrades)
        : QObject(socket)
        , _socket(socket)
        , _server(server)
        , _tls(tls)
        , _upgrades(upgrades)
    {
        connect(socket, &QTcpSocket::readyRead, this, &Connection::onReadyRead);
        connect(socket, &QTcpSocket::bytesWritten, this, &Connection::writeMore);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

private:
    enum State { ReadingHeaders, ReadingBody, Answering };

    void onReadyRead()
    {
        if (_firstRequest && !_upgrades.isEmpty()) {
            // Told by the request line, before anything of it is read.
            const QByteArray head = _socket->peek(maxHeaderBytes);
            const int eol = head.indexOf('\n');
            if (eol < 0 && head.size() < maxHeaderBytes)
                return; // the rest of the line is still to come
            _firstRequest = false;
            const QList<QByteArray> requestLine = head.left(eol).trimmed().split(' ');
            const QByteArray path = requestLine.value(1).split('?').value(0);
            if (requestLine.value(0) == "GET" && _upgrades.contains(path)) {
                const auto handler = _upgrades.value(path);
                _socket->disconnect(this);
                QTcpSocket *socket = _socket;
                setParent(nullptr);
                deleteLater();
                handler(socket);
                return;
            }
        }
        _buffer += _socket->readAll();
        process();
        if (_state != Answering)
            acknowledgeNow();
    }

    // A client that writes a request's head and body separately without
    // TCP_NODELAY (Qt's access manager does) holds the body back until the
    // head is acknowledged, and the kernel delays that acknowledgement by
    // 40 ms while we have nothing to send. The part of a request that has
    // arrived is acknowledged at once instead. Linux resets the quick-ack
    // mode by itself, so it is asked for after every read.
    void acknowledgeNow()
    {
#ifdef TCP_QUICKACK
        const int on = 1;
        ::setsockopt(int(_socket->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
    }

    void fail(int status)
    {
        QByteArray msg = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status)
            + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        _socket->write(msg);
        _socket->disconnectFromHost();
        _state = Answering;
    }

    void process()
    {
        while (true) {
            if (_state == ReadingHeaders) {
                // A request starts with a method (or a stray line end). Bytes
                // of anything else, such as a TLS hello sent to a plain port,
                // are refused at once, as real servers do, instead of waiting
                // for a line end that never comes.
                if (!_buffer.isEmpty() && !startsLikeRequest(_buffer.at(0)))
                    return fail(400);
                const int end = _buffer.indexOf("\r\n\r\n");
                if (end < 0) {
                    if (_buffer.size() > maxHeaderBytes)
                        fail(431);
                    return;
                }
                if (!parseHeaders(_buffer.left(end)))
                    return fail(400);
                _buffer.remove(0, end + 4);
                if (!prepareBody())
                    return;
                // A client that asked may hold its body back until told to
                // go on, so the interim answer goes out before any body byte
                // is awaited. HTTP/1.0 has no interim answers: such a client
                // would take one for the final answer.
                if (!_http10 && _request.header("Expect").toLower() == "100-continue")
                    _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
                _state = ReadingBody;
            }
            if (_state == ReadingBody) {
                if (!readBody())
                    return;
                _state = Answering;
                startAnswer();
                return;
            }
            if (_state == Answering)
                return;
        }
    }

    static bool startsLikeRequest(char c)
    {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '\r' || c == '\n';
    }

    bool parseHeaders(const QByteArray &head)
    {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1."))
            return false;
        _request = ServerRequest();
        _request.method = requestLine.at(0);
        _request.target = requestLine.at(1);
        _request.secure = _tls;
        _http10 = requestLine.at(2) == "HTTP/1.0";
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            if (colon <= 0)
                return false;
            _request.headers.append(qMakePair(line.left(colon).trimmed(), line.mid(colon + 1).trimmed()));
        }
        _request.host = _request.header("Host");
        const QByteArray connection = _request.header("Connection").toLower();
        _keepAlive = _http10 ? connection.contains("keep-alive") : !connection.contains("close");
        return true;
    }

    bool prepareBody()
    {
        _chunked = _request.header("Transfer-Encoding").toLower().contains("chunked");
        _remaining = 0;
        if (!_chunked) {
            bool ok = true;
            const QByteArray cl = _request.header("Content-Length");
            _remaining = cl.isEmpty() ? 0 : cl.toLongLong(&ok);
            if (!ok || _remaining < 0) {
                fail(400);
                return false;
            }
        }
        if (_chunked || _remaining > inMemoryBodyLimit) {
            auto *f = new QTemporaryFile;
            if (!f->open()) {
                delete f;
                fail(507);
                return false;
            }
            _body.reset(f);
            _spooled = true;
        } else {
            auto *b = new QBuffer;
            b->open(QIODevice::ReadWrite);
            _body.reset(b);
            _spooled = false;
        }
        _chunkState = ChunkSize;
        return true;
    }

    enum ChunkState { ChunkSize, ChunkData, ChunkDataEnd, ChunkTrailer };

    // Moves body bytes from the buffer to the body device; true when the
    // whole body has arrived.
    bool readBody()
    {
        if (!_chunked) {
            const qint64 take = qMin<qint64>(_remaining, _buffer.size());
            _body->write(_buffer.constData(), take);
            _buffer.remove(0, int(take));
            _remaining -= take;
            return _remaining == 0;
        }
        while (true) {
            if (_chunkState == ChunkSize) {
                const int eol = _buffer.indexOf("\r\n");
                if (eol < 0)
                    return false;
                bool ok = false;
                _remaining = _buffer.left(eol).split(';').value(0).trimmed().toLongLong(&ok, 16);
                _buffer.remove(0, eol + 2);
                if (!ok || _remaining < 0) {
                    fail(400);
                    return false;
                }
                _chunkState = _remaining == 0 ? ChunkTrailer : ChunkData;
            } else if (_chunkState == ChunkData) {
                const qint64 take = qMin<qint64>(_remaining, _buffer.size());
                _body->write(_buffer.constData(), take);
                _buffer.remove(0, int(take));
                _remaining -= take;
                if (_remaining > 0)
                    return false;
                _chunkState = ChunkDataEnd;
            } else if (_chunkState == ChunkDataEnd) {
                if (_buffer.size() < 2)
                    return false;
                _buffer.remove(0, 2);
                _chunkState = ChunkSize;
            } else {
                const int eol = _buffer.indexOf("\r\n");
                if (eol < 0)
                    return false;
                _buffer.remove(0, eol + 2);
                if (eol == 0)
                    return true; // empty line ends the trailers
            }
        }
    }

    void startAnswer()
    {
        _body->seek(0);
        _request.body = _body.get();
        if (_spooled)
            _request.spooledBody = _body;
        _fault = _server->transportFault(_request);
        if (_fault.stall)
            return; // never answer; the client has to give up
        if (_fault.hold) {
            connect(_server, &TestServer::heldReleased, this, &Connection::answerHeld);
            return;
        }
        if (_fault.delayMs > 0) {
            QTimer::singleShot(_fault.delayMs, this, [this] { answer(); });
            return;
        }
        answer();
    }

    void answerHeld(int holdId)
    {
        if (holdId != _fault.holdId)
            return;
        disconnect(_server, &TestServer::heldReleased, this, &Connection::answerHeld);
        answer();
    }

    void answer()
    {
        _response = _server->handle(_request);
        dropResponseHeaders(_fault, &_response);
        const bool noBody = _request.method == "HEAD" || _response.status == 204 || _response.status == 304
            || _response.status < 200;
        if (!noBody)
            shapeResponseBody(_fault, &_response);
        _chunkedAnswer = !noBody && _fault.chunked;
        // Without a length or chunks, only the closing connection ends the body.
        if (!noBody && _fault.noLength)
            _keepAlive = false;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(_response.status) + ' '
            + (_fault.reason.isEmpty() ? reasonPhrase(_response.status) : _fault.reason) + "\r\n";
        if (_response.header("Content-Length").isEmpty() && !noBody && !_fault.noLength && !_chunkedAnswer)
            _response.setHeader("Content-Length", QByteArray::number(_response.contentLength()));
        if (_response.status == 204 || _response.status == 304)
            _response.headers.erase(std::remove_if(_response.headers.begin(), _response.headers.end(),
                                        [](const QPair<QByteArray, QByteArray> &h) {
                                            return qstricmp(h.first.constData(), "Content-Length") == 0;
                                        }),
                _response.headers.end());
        for (const auto &h : _response.headers)
            head += h.first + ": " + h.second + "\r\n";
        head += _keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        _pendingBody = noBody ? QByteArray() : _response.body;
        _deviceLeft = noBody || !_response.bodyDevice ? 0 : _response.bodyLength;
        _written = 0;
        _answering = true;
        if (_fault.dropAfterBytes == 0) {
            _answering = false;
            _socket->abort();
            return;
        }
        _socket->write(head);
        if (_fault.trickleMs > 0 || _fault.rateBytesPerSecond > 0) {
            _trickling = true;
            trickle();
            return;
        }
        send(_pendingBody);
        _pendingBody.clear();
        writeMore();
    }

    // One body byte (or a tenth of the rate), and the next a while later.
    void trickle()
    {
        if (!_answering)
            return;
        const bool rated = _fault.rateBytesPerSecond > 0;
        const int piece = rated ? int(qBound<qint64>(1, _fault.rateBytesPerSecond / 10, 16 * 1024 * 1024)) : 1;
        QByteArray byte;
        if (!_pendingBody.isEmpty()) {
            byte = _pendingBody.left(piece);
            _pendingBody.remove(0, byte.size());
        } else if (_deviceLeft > 0) {
            byte = _response.bodyDevice->read(qMin<qint64>(piece, _deviceLeft));
            _deviceLeft -= byte.size();
        }
        if (byte.isEmpty()) {
            _trickling = false;
            writeMore(); // ends the answer
            return;
        }
        send(byte);
        QTimer::singleShot(rated ? 100 : _fault.trickleMs, this, [this] { trickle(); });
    }

    // Writes body bytes, honouring a "drop after N body bytes" fault.
    void send(const QByteArray &data)
    {
        if (data.isEmpty() || !_answering)
            return;
        if (_fault.dropAfterBytes >= 0 && _written + data.size() >= _fault.dropAfterBytes) {
            // Exactly N bytes reach the client, then the connection closes.
            writeBody(data.left(int(_fault.dropAfterBytes - _written)));
            _answering = false;
            _keepAlive = false;
            _socket->disconnectFromHost();
            return;
        }
        writeBody(data);
        _written += data.size();
    }

    void writeBody(const QByteArray &data)
    {
        if (!_chunkedAnswer) {
            _socket->write(data);
            return;
        }
        if (data.isEmpty())
            return; // an empty chunk would end the body
        _socket->write(QByteArray::number(data.size(), 16) + "\r\n");
        _socket->write(data);
        _socket->write("\r\n");
    }

    void writeMore()
    {
        if (!_answering || _trickling)
            return;
        while (_deviceLeft > 0 && _socket->bytesToWrite() < writeHighWater) {
            const QByteArray block = _response.bodyDevice->read(qMin(writeBlock, _deviceLeft));
            if (block.isEmpty()) {
                // The content shrank under us: the length already promised
                // cannot be kept, so the connection has to go.
                _answering = false;
                _socket->abort();
                return;
            }
            _deviceLeft -= block.size();
            send(block);
            if (!_answering)
                return;
        }
        if (_deviceLeft > 0)
            return;
        if (_chunkedAnswer)
            _socket->write("0\r\n\r\n");
        _answering = false;
        _response = ServerResponse();
        _body.reset();
        _request.spooledBody.reset();
        if (!_keepAlive) {
            _socket->disconnectFromHost();
            return;
        }
        _state = ReadingHeaders;
        if (!_buffer.isEmpty())
            QTimer::singleShot(0, this, [this] { process(); });
    }

    QTcpSocket *_socket;
    TestServer *_server;
    bool _tls;
    QHash<QByteArray, HttpFrontEnd::UpgradeHandler> _upgrades;
    bool _firstRequest = true;
    State _state = ReadingHeaders;
    QByteArray _buffer;
    ServerRequest _request;
    QSharedPointer<QIODevice> _body;
    bool _spooled = false;
    bool _chunked = false;
    ChunkState _chunkState = ChunkSize;
    qint64 _remaining = 0;
    bool _keepAlive = true;
    bool _http10 = false;
    TransportFault _fault;
    ServerResponse _response;
    QByteArray _pendingBody;
    qint64 _deviceLeft = 0;
    qint64 _written = 0;
    bool _answering = false;
    bool _chunkedAnswer = false;
    bool _trickling = false;
};

} // namespace

HttpFrontEnd::HttpFrontEnd(TestServer *server, QObject *parent)
    : QObject(parent)
    , _server(server)
{
}

HttpFrontEnd::~HttpFrontEnd() = default;

bool HttpFrontEnd::enableTls(QString *error)
{
    QTemporaryDir dir;
    if (!dir.isValid()) {
        *error = QStringLiteral("cannot create a temporary directory for the certificate");
        return false;
    }
    const QString keyFile = dir.filePath(QStringLiteral("key.pem"));
    const QString certFile = dir.filePath(QStringLiteral("cert.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
            QStringLiteral("-nodes"), QStringLiteral("-keyout"), keyFile, QStringLiteral("-out"), certFile,
            QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
            QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost")});
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        *error = QStringLiteral("openssl req failed: %1").arg(QString::fromLocal8Bit(openssl.readAllStandardError()));
        return false;
    }
    QFile k(keyFile), c(certFile);
    if (!k.open(QIODevice::ReadOnly) || !c.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the generated certificate");
        return false;
    }
    _key = QSslKey(k.readAll(), QSsl::Rsa, QSsl::Pem);
    _certificate = QSslCertificate(c.readAll(), QSsl::Pem);
    if (_key.isNull() || _certificate.isNull()) {
        *error = QStringLiteral("the generated certificate cannot be loaded");
        return false;
    }
    _tls = true;
    return true;
}

bool HttpFrontEnd::listen(quint16 port, QString *error)
{
    auto *listener = new Listener;
    listener->setParent(this);
    listener->tls = _tls;
    listener->certificate = _certificate;
    listener->key = _key;
    listener->clientCas = _clientCas;
    if (!listener->listen(QHostAddress::LocalHost, port)) {
        *error = QStringLiteral("listen on 127.0.0.1:%1: %2").arg(port).arg(listener->errorString());
        delete listener;
        return false;
    }
    _listener = listener;
    connect(_listener, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *s = _listener->nextPendingConnection())
            acceptConnection(s);
    });
    return true;
}

quint16 HttpFrontEnd::port() const
{
    return _listener ? _listener->serverPort() : 0;
}

QUrl HttpFrontEnd::url() const
{
    return QUrl(QStringLiteral("%1://127.0.0.1:%2").arg(_tls ? QStringLiteral("https") : QStringLiteral("http")).arg(port()));
}

void HttpFrontEnd::acceptConnection(QTcpSocket *socket)
{
    ++_accepted;
    socket->setParent(this);
    // Answers go out in one or more writes; without this the last segment of
    // a larger answer waits for the client's delayed ACK (tens of ms).
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A fast client would otherwise have the socket read many megabytes at
    // once, and every copy on the way to the spool file then misses the
    // CPU cache; a quarter megabyte at a time stores a body several times
    // faster.
    socket->setReadBufferSize(256 * 1024);
    new Connection(socket, _server, _tls, _upgrades);
}

void HttpFrontEnd::dropConnections()
{
    const auto sockets = findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly);
    for (QTcpSocket *s : sockets)
        s->abort();
}

} // namespace VYC
