#pragma once

#include <QHash>
#include <QObject>
#include <QSslCertificate>

#include <functional>
#include <QSslKey>
#include <QUrl>

class QTcpServer;
class QTcpSocket;

// Serves a TestServer over real HTTP/1.1 on 127.0.0.1: keep-alive,
// pipelined requests answered in order, chunked request bodies, large bodies
// spooled to disk and streamed back, and TLS with a self-signed certificate
// when asked. Lives on the thread of its TestServer.
namespace VYC {

class TestServer;

class HttpFrontEnd : public QObject
{
    Q_OBJECT
public:
    explicit HttpFrontEnd(TestServer *server, QObject *parent = nullptr);
    ~HttpFrontEnd() override;

    // Makes a fresh self-signed certificate for 127.0.0.1 and localhost;
    // connections are then TLS only. Call before listen().
    bool enableTls(QString *error);
    QSslCertificate certificate() const { return _certificate; }
    QSslKey privateKey() const { return _key; }
    // TLS connections must then present a client certificate issued by one
    // of these CAs; a handshake without one fails. Call before listen().
    void requireClientCertificate(const QList<QSslCertificate> &caCertificates) { _clientCas = caCertificates; }

    bool listen(quint16 port, QString *error); // 0 picks a free port
    quint16 port() const;
    QUrl url() const; // "http(s)://127.0.0.1:N"

    // Closes every open connection at once, as a crashing server would.
    void dropConnections();
    // Connections accepted since listen().
    int acceptedConnections() const { return _accepted; }

    // A connection whose first request is a GET of this path (a WebSocket
    // upgrade) is handed over whole, its request still unread, to the
    // handler, which takes it from then on.
    using UpgradeHandler = std::function<void(QTcpSocket *)>;
    void setUpgradeHandler(const QByteArray &path, UpgradeHandler handler) { _upgrades.insert(path, std::move(handler)); }

private:
    void acceptConnection(QTcpSocket *socket);

    TestServer *_server;
    QTcpServer *_listener = nullptr;
    bool _tls = false;
    int _accepted = 0;
    QSslCertificate _certificate;
    QSslKey _key;
    QList<QSslCertificate> _clientCas;
    QHash<QByteArray, UpgradeHandler> _upgrades;
};

} // namespace VYC
