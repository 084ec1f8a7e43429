/*
 * Serves a push channel over WebSocket, either on a port of its own (listen) or on sockets handed
 * over by an HttpFrontEnd (attach). A client sends its user name and then its password as two text
 * messages; onText checks them, and from then on send reaches that connection. Attached sockets
 * pass through onUpgrade, which gives them to a HostilePeer instead when an oversized message or a
 * flood is set. Those sockets never enter _peers, so send, connectionCount and dropConnections do
 * not see them.
 */
#include "pushserver.h"

#include "httpfrontend.h"
#include "testserver.h"

#include <QCryptographicHash>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtEndian>

namespace VYC {

namespace {

    // The head of a text frame from the server (never masked).
    QByteArray frameHead(quint8 first, qint64 length)
    {
        // The length takes the shortest of three forms: 11 is the single byte 11, 256 is 126
        // followed by 01 00, and 262144 is 127 followed by eight big-endian bytes.
        QByteArray head(1, char(first));
        if (length < 126) {
            head += char(length);
        } else if (length < 65536) {
            head += char(126);
            char n[2];
            qToBigEndian<quint16>(quint16(length), n);
            head.append(n, 2);
        } else {
            head += char(127);
            char n[8];
            qToBigEndian<quint64>(quint64(length), n);
            head.append(n, 8);
        }
        return head;
    }

    // One connection served by hand: the handshake and the login as the
    // channel does, then what a hostile server sends: one text message of
    // any size, or a flood of frames, written as the socket takes it.
    class HostilePeer : public QObject
    {
    public:
        // A text message of `bytes` bytes in frames of frameBytes.
        HostilePeer(QTcpSocket *socket, TestServer *server, qint64 bytes, qint64 frameBytes)
            : HostilePeer(socket, server)
        {
            _left = bytes;
            // Without a frame size the whole message goes out as one frame.
            _frameBytes = frameBytes > 0 ? frameBytes : bytes;
        }
        // `frames` frames of the flood.
        HostilePeer(QTcpSocket *socket, TestServer *server, PushServer::Flood flood, qint64 frames)
            : HostilePeer(socket, server)
        {
            _flood = flood;
            _floodFrames = frames;
        }

    private:
        // Being a child of the socket, the peer is deleted along with it after the disconnect, so
        // nobody has to keep a pointer to it.
        HostilePeer(QTcpSocket *socket, TestServer *server)
            : QObject(socket)
            , _socket(socket)
            , _server(server)
        {
            connect(socket, &QTcpSocket::readyRead, this, &HostilePeer::onReadyRead);
            connect(socket, &QTcpSocket::bytesWritten, this, &HostilePeer::writeMore);
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // Bytes that arrived before the connect raise no new readyRead. The call is queued so
            // that it runs after the delegating constructor has set the message size or flood.
            if (socket->bytesAvailable() > 0)
                QMetaObject::invokeMethod(this, &HostilePeer::onReadyRead, Qt::QueuedConnection);
        }

        // Goes through three phases: gather the HTTP head and answer it, read login frames, and
        // once sending, only count or ignore what the client sends.
        void onReadyRead()
        {
            if (_sending) {
                if (_flood == PushServer::Flood::UnreadPings)
                    return; // left in the socket, which takes no more
                // The size of the answers is all that matters: writeFlood compares it with the
                // frames sent to decide whether the next lot may go.
                _answerBytes += _socket->readAll().size();
                writeMore();
                return;
            }
            // A head or frame may arrive in pieces, so the bytes gather here until one is
            // complete.
            _in += _socket->readAll();
            if (!_upgraded) {
                const int end = _in.indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                QByteArray key;
                for (const QByteArray &line : _in.left(end).split('\n')) {
                    if (line.toLower().startsWith("sec-websocket-key:"))
                        key = line.mid(line.indexOf(':') + 1).trimmed();
                }
                // Bytes after the blank line already belong to the first frames and must stay in
                // the buffer.
                _in.remove(0, end + 4);
                // The WebSocket handshake demands this: the client's key joined with a fixed
                // string, hashed with SHA-1 and sent back as Base64.
                const QByteArray accept
                    = QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
                _socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: "
                    + accept + "\r\n\r\n");
                _upgraded = true;
            }
            QByteArray text;
            // Frames alternate between user name and password. A refusal clears _gotUser, so the
            // next frame counts as a user name again; a success sets _sending, which ends the
            // loop.
            while (!_sending && nextClientFrame(&text)) {
                if (!_gotUser) {
                    _user = QString::fromUtf8(text);
                    _gotUser = true;
                    continue;
                }
                _gotUser = false;
                if (!_server->checkPassword(_user, QString::fromUtf8(text))) {
                    const QByteArray refusal = "err: Invalid credentials";
                    _socket->write(frameHead(0x81, refusal.size()) + refusal);
                    continue;
                }
                const QByteArray welcome = "authenticated";
                _socket->write(frameHead(0x81, welcome.size()) + welcome);
                _sending = true;
                // Reads nothing more: the socket keeps one byte at most, and
                // the rest waits in the system's buffers until they are full.
                if (_flood == PushServer::Flood::UnreadPings)
                    _socket->setReadBufferSize(1);
                // The first write has to be started here; later ones follow from bytesWritten, or
                // from the client's answers.
                writeMore();
            }
        }

        // A whole frame of the client, unmasked; false while one is incomplete.
        bool nextClientFrame(QByteArray *payload)
        {
            // Each return of false leaves _in untouched, so the same frame is parsed again from
            // its start when more bytes have come.
            if (_in.size() < 2)
                return false;
            const auto *d = reinterpret_cast<const uchar *>(_in.constData());
            qint64 length = d[1] & 0x7f;
            int at = 2;
            if (length == 126) {
                if (_in.size() < 4)
                    return false;
                length = qFromBigEndian<quint16>(d + 2);
                at = 4;
            } else if (length == 127) {
                if (_in.size() < 10)
                    return false;
                length = qint64(qFromBigEndian<quint64>(d + 2));
                at = 10;
            }
            const bool masked = d[1] & 0x80;
            const int maskAt = at;
            at += masked ? 4 : 0;
            // A 64-bit length with its top bit set turns negative as qint64 and would otherwise
            // pass the size test.
            if (length < 0 || _in.size() < at + length)
                return false;
            QByteArray data = _in.mid(at, int(length));
            // Each byte is XORed with one of the four mask bytes in turn. A masked "bob" takes 2 +
            // 4 + 3 = 9 bytes in the buffer.
            for (int i = 0; masked && i < data.size(); ++i)
                data[i] = char(data.at(i) ^ _in.at(maskAt + i % 4));
            _in.remove(0, at + int(length));
            *payload = data;
            return true;
        }

        // Runs again on each bytesWritten and picks up where it stopped, since its progress is
        // kept in fields. Before the login it does nothing.
        void writeMore()
        {
            if (!_sending || _socket->state() != QAbstractSocket::ConnectedState)
                return;
            if (_floodFrames > 0) {
                writeFlood();
                return;
            }
            constexpr qint64 block = 256 * 1024;
            static const QByteArray filler(int(block), 'x');
            // Stops queueing once 1 MiB waits in the socket, so a huge message does not build up
            // in this process's memory.
            while (_left > 0 && _socket->bytesToWrite() < 4 * block) {
                if (_inFrame == 0) {
                    // Text, then continuations; the last one ends the message.
                    const qint64 frame = qMin(_frameBytes, _left);
                    const quint8 opcode = _first ? 0x1 : 0x0;
                    // The final bit is set when the frame covers all that is left. For 600 bytes
                    // in frames of 250, the first bytes are 0x01, 0x00 and 0x80, for lengths of
                    // 250, 250 and 100.
                    _socket->write(frameHead(quint8((frame == _left ? 0x80 : 0) | opcode), frame));
                    _first = false;
                    _inFrame = frame;
                }
                // Frames larger than a block are written in several pieces; _inFrame holds what
                // the current frame still lacks, and no new head is written until it is 0.
                const qint64 n = qMin(block, _inFrame);
                _socket->write(filler.constData(), n);
                _inFrame -= n;
                _left -= n;
            }
        }

        void writeFlood()
        {
            // Control frames carry 125 bytes at most; the client's answer to
            // a ping is as long, with 6 bytes of head and mask.
            constexpr int payload = 125;
            constexpr qint64 answerBytes = payload + 6;
            static const QByteArray ping = frameHead(0x89, payload) + QByteArray(payload, 'p');
            static const QByteArray pong = frameHead(0x8a, payload) + QByteArray(payload, 'p');
            static const QByteArray notify = frameHead(0x81, 11) + QByteArray("notify_file");
            const QByteArray &frame = _flood == PushServer::Flood::Pongs ? pong
                : _flood == PushServer::Flood::Messages                  ? notify
                                                                         : ping;
            // Answered pings go a few at a time, each lot once the client
            // has answered the one before: the client reads them as they
            // come and never has much to send at once.
            const bool paced = _flood == PushServer::Flood::AnsweredPings;
            const int lot = paced ? 32 : 512;
            // After the first lot of 32 pings, 32 * 131 = 4192 answer bytes must have come before
            // the next one goes. The first call passes because both sides are 0.
            if (paced && _answerBytes < _sentFrames * answerBytes)
                return;
            // A lot of 512 pings is 512 * 127 = 65024 bytes, so some seventeen lots fill the limit
            // of 1 MiB before the loop waits for bytesWritten.
            while (_floodFrames > 0 && _socket->bytesToWrite() < 1024 * 1024) {
                const qint64 n = qMin<qint64>(lot, _floodFrames);
                QByteArray data;
                data.reserve(int(n) * frame.size());
                for (qint64 i = 0; i < n; ++i)
                    data += frame;
                _socket->write(data);
                _floodFrames -= n;
                _sentFrames += n;
                if (paced)
                    return;
            }
        }

        QTcpSocket *_socket;
        TestServer *_server;
        qint64 _left = 0;
        qint64 _frameBytes = 0;
        qint64 _inFrame = 0;
        // A peer that sends one oversized message keeps this default, so it too stops reading from
        // the client once it sends.
        PushServer::Flood _flood = PushServer::Flood::UnreadPings;
        qint64 _floodFrames = 0;
        qint64 _sentFrames = 0;
        qint64 _answerBytes = 0;
        bool _first = true;
        bool _upgraded = false;
        bool _gotUser = false;
        bool _sending = false;
        QString _user;
        QByteArray _in;
    };

} // namespace

PushServer::PushServer(TestServer *server, QObject *parent)
    : QObject(parent)
    , _server(server)
{
    connect(server, &TestServer::filesChanged, this, [this](const QString &user) { notifyFile(user); });
}

PushServer::~PushServer()
{
    // Done in the destructor's body, while _peers still exists for the disconnected handlers that
    // the abort sets off.
    dropConnections();
}

bool PushServer::listen(quint16 port, QString *error, const QSslCertificate &certificate, const QSslKey &key)
{
    // A null certificate selects plain ws; the key is only used together with a certificate.
    const bool tls = !certificate.isNull();
    _ws = new QWebSocketServer(QStringLiteral("skarvelin-push"), tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode, this);
    if (tls) {
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setLocalCertificate(certificate);
        conf.setPrivateKey(key);
        conf.setPeerVerifyMode(QSslSocket::VerifyNone);
        _ws->setSslConfiguration(conf);
    }
    if (!_ws->listen(QHostAddress::LocalHost, port)) {
        *error = QStringLiteral("push channel: listen on 127.0.0.1:%1: %2").arg(port).arg(_ws->errorString());
        return false;
    }
    connect(_ws, &QWebSocketServer::newConnection, this, &PushServer::onNewConnection);
    // Comes after the listen, because url() reads the port from the server, and for port 0 the
    // system has only then chosen one.
    _server->setPushEndpoint(url());
    return true;
}

void PushServer::attach(HttpFrontEnd *front)
{
    _front = front;
    if (!_ws) {
        // Its sockets are the front end's, encrypted there when it is.
        _ws = new QWebSocketServer(QStringLiteral("skarvelin-push"), QWebSocketServer::NonSecureMode, this);
        connect(_ws, &QWebSocketServer::newConnection, this, &PushServer::onNewConnection);
    }
    // The front end keeps this handler and may outlive the PushServer; the QPointer then reads as
    // null and the socket is closed.
    front->setUpgradeHandler("/push/ws", [self = QPointer<PushServer>(this)](QTcpSocket *socket) {
        if (self)
            self->onUpgrade(socket);
        else
            socket->abort();
    });
}

void PushServer::setOversizedMessage(qint64 bytes, qint64 frameBytes)
{
    _oversizedBytes = bytes;
    _oversizedFrameBytes = frameBytes;
}

void PushServer::setFlood(Flood flood, qint64 frames)
{
    _flood = flood;
    _floodFrames = frames;
}

void PushServer::onUpgrade(QTcpSocket *socket)
{
    socket->setParent(this);
    // The oversized message takes precedence over a flood when both are set. Both values are read
    // at the upgrade, so a change affects later connections only.
    if (_oversizedBytes > 0) {
        new HostilePeer(socket, _server, _oversizedBytes, _oversizedFrameBytes);
        return;
    }
    if (_floodFrames > 0) {
        new HostilePeer(socket, _server, _flood, _floodFrames);
        return;
    }
    _ws->handleConnection(socket);
}

QUrl PushServer::url() const
{
    // An attached front end decides the address, even after a listen. Before either call the URL
    // is empty.
    if (_front) {
        QUrl url = _front->url();
        url.setScheme(url.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
        url.setPath(QStringLiteral("/push/ws"));
        return url;
    }
    if (!_ws)
        return QUrl();
    const bool tls = _ws->secureMode() == QWebSocketServer::SecureMode;
    return QUrl(QStringLiteral("%1://127.0.0.1:%2/push/ws").arg(tls ? QStringLiteral("wss") : QStringLiteral("ws")).arg(_ws->serverPort()));
}

void PushServer::onNewConnection()
{
    while (QWebSocket *socket = _ws->nextPendingConnection()) {
        _peers.insert(socket, Peer());
        connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &text) { onText(socket, text); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            _peers.remove(socket);
            // deleteLater, because the socket is still emitting the signal that runs this handler.
            socket->deleteLater();
        });
    }
}

void PushServer::onText(QWebSocket *socket, const QString &text)
{
    auto it = _peers.find(socket);
    if (it == _peers.end() || !it->user.isEmpty())
        return; // after the login, the client has nothing to say
    if (!it->gotUser) {
        it->gotUser = true;
        it->pendingUser = text;
        return;
    }
    // The password frame completes the login attempt, right or wrong; a
    // refused client may start over on the same connection.
    const QString user = it->pendingUser;
    it->gotUser = false;
    it->pendingUser.clear();
    if (!_server->checkPassword(user, text)) {
        socket->sendTextMessage(QStringLiteral("err: Invalid credentials"));
        return;
    }
    // Set before the reply and the signal, so a send() from a slot of authenticated already
    // reaches this connection.
    it->user = user;
    socket->sendTextMessage(QStringLiteral("authenticated"));
    emit authenticated(user);
}

void PushServer::send(const QString &user, const QString &text)
{
    for (auto it = _peers.cbegin(); it != _peers.cend(); ++it) {
        // A connection that has not logged in has an empty user, so a message for a named user
        // passes it by.
        if (it->user == user)
            it.key()->sendTextMessage(text);
    }
}

int PushServer::connectionCount(const QString &user) const
{
    int n = 0;
    for (const Peer &p : _peers)
        n += p.user == user ? 1 : 0;
    return n;
}

void PushServer::dropConnections()
{
    // Works on a copy of the keys, since an abort can run the disconnected handler, which removes
    // the socket from _peers during the loop.
    const auto sockets = _peers.keys();
    for (QWebSocket *s : sockets)
        s->abort();
}

} // namespace VYC
