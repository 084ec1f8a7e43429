#pragma once

#include <QHash>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QUrl>

class QWebSocket;
class QWebSocketServer;

// The push channel of the test server: a WebSocket endpoint on 127.0.0.1
// where a client logs in with two text frames (user, then password) and then
// hears "notify_file", "notify_activity" and "notify_notification". File
// changes made through the TestServer are announced on their own; tests can
// send any message and drop connections. Announces its address to the
// TestServer's capabilities. Lives on the TestServer's thread.
namespace VYC {

class TestServer;

class PushServer : public QObject
{
    Q_OBJECT
public:
    explicit PushServer(TestServer *server, QObject *parent = nullptr);
    ~PushServer() override;

    // TLS ("wss") when a certificate and key are given.
    bool listen(quint16 port, QString *error, const QSslCertificate &certificate = QSslCertificate(),
        const QSslKey &key = QSslKey());
    QUrl url() const; // "ws(s)://127.0.0.1:N/push/ws"

    void notifyFile(const QString &user) { send(user, QStringLiteral("notify_file")); }
    void notifyActivity(const QString &user) { send(user, QStringLiteral("notify_activity")); }
    void notifyNotification(const QString &user) { send(user, QStringLiteral("notify_notification")); }
    // Any text to every logged-in connection of the user.
    void send(const QString &user, const QString &text);
    int connectionCount(const QString &user) const;
    void dropConnections();

signals:
    void authenticated(const QString &user);

private:
    void onNewConnection();
    void onText(QWebSocket *socket, const QString &text);

    struct Peer
    {
        QString pendingUser; // first frame received, waiting for the password
        bool gotUser = false;
        QString user; // set once logged in
    };

    TestServer *_server;
    QWebSocketServer *_ws = nullptr;
    QHash<QWebSocket *, Peer> _peers;
};

} // namespace VYC
