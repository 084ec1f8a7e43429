#pragma once

#include <QHash>
#include <QNetworkAccessManager>
#include <QPointer>

// A network access manager whose http and https requests are answered by a
// TestServer in the same process, without sockets: fast and deterministic
// for engine tests. Other schemes go to Qt as usual. Lives on the
// TestServer's thread.
namespace VYC {

class TestServer;

class TestServerNam : public QNetworkAccessManager
{
    Q_OBJECT
public:
    explicit TestServerNam(TestServer *server, QObject *parent = nullptr);

    // Requests to this origin (scheme, host and port of the URL) are
    // answered by `server` instead: another server, for redirects that
    // leave the first one.
    void addOrigin(const QUrl &origin, TestServer *server);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    TestServer *_server;
    QHash<QString, QPointer<TestServer>> _otherOrigins;
};

} // namespace VYC
