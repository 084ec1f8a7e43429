#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QUrl>

class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

// The push channel of the test server: a WebSocket endpoint on 127.0.0.1
// where a client logs in with two text frames (user, then password) and then
// hears "notify_file", "notify_activity" and "notify_notification". File
// changes made through the TestServer are announced on their own; tests can
// send any message and drop connections. Served on a port of its own
// (listen, whose address it announces in the TestServer's capabilities) or,
// as a server does, at /push/ws on the port of an HttpFrontEnd (attach;
// the capabilities then name the address the client used). Lives on the
// TestServer's thread.
namespace VYC {

class HttpFrontEnd;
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
    // Takes the WebSocket connections of the front end at /push/ws.
    void attach(HttpFrontEnd *front);
    QUrl url() const; // "ws(s)://127.0.0.1:N/push/ws"

    // A hostile server: after each login on an attached front end, one text
    // message of `bytes` bytes follows at once, in frames of frameBytes
    // (0: one frame), made as it is sent so that no size costs memory here.
    void setOversizedMessage(qint64 bytes, qint64 frameBytes = 0);
    // A hostile server: after each login on an attached front end, `frames`
    // frames follow as fast as the connection takes them: pings whose pongs
    // are never read, pings sent a lot at a time once the pongs of the lot
    // before came back, pongs that no ping asked for, or "notify_file".
    enum class Flood { UnreadPings, AnsweredPings, Pongs, Messages };
    void setFlood(Flood flood, qint64 frames);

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
    void onUpgrade(QTcpSocket *socket);
    void onText(QWebSocket *socket, const QString &text);

    struct Peer
    {
        QString pendingUser; // first frame received, waiting for the password
        bool gotUser = false;
        QString user; // set once logged in
    };

    TestServer *_server;
    QWebSocketServer *_ws = nullptr;
    QPointer<HttpFrontEnd> _front;
    qint64 _oversizedBytes = 0;
    qint64 _oversizedFrameBytes = 0;
    Flood _flood = Flood::UnreadPings;
    qint64 _floodFrames = 0;
    QHash<QWebSocket *, Peer> _peers;
};

} // namespace VYC
