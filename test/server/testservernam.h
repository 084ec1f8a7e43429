#pragma once

#include <QNetworkAccessManager>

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

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    TestServer *_server;
};

} // namespace VYC
