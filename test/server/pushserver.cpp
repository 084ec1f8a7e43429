#include "pushserver.h"

#include "testserver.h"

#include <QSslConfiguration>
#include <QWebSocket>
#include <QWebSocketServer>

namespace VYC {

PushServer::PushServer(TestServer *server, QObject *parent)
    : QObject(parent)
    , _server(server)
{
    connect(server, &TestServer::filesChanged, this, [this](const QString &user) { notifyFile(user); });
}

PushServer::~PushServer()
{
    dropConnections();
}

bool PushServer::listen(quint16 port, QString *error, const QSslCertificate &certificate, const QSslKey &key)
{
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
    _server->setPushEndpoint(url());
    return true;
}

QUrl PushServer::url() const
{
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
    it->user = user;
    socket->sendTextMessage(QStringLiteral("authenticated"));
    emit authenticated(user);
}

void PushServer::send(const QString &user, const QString &text)
{
    for (auto it = _peers.cbegin(); it != _peers.cend(); ++it) {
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
    const auto sockets = _peers.keys();
    for (QWebSocket *s : sockets)
        s->abort();
}

} // namespace VYC
