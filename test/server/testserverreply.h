#pragma once

#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

#include "serverexchange.h"

// A network reply answered by a TestServer without sockets. It behaves as
// Qt's HTTP replies do as far as a client can see: metaDataChanged, body in
// blocks with readyRead and downloadProgress, errorOccurred for HTTP errors,
// finished exactly once; abort() at any point. Created by TestServerNam.
namespace VYC {

class TestServer;

class TestServerReply : public QNetworkReply
{
    Q_OBJECT
public:
    TestServerReply(TestServer *server, QNetworkAccessManager::Operation op, const QNetworkRequest &request,
        QIODevice *outgoingData, QObject *parent = nullptr);
    ~TestServerReply() override;

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    void readRequestBody();
    void startRequest();
    void respond();
    void deliverMore();
    void finishWithError(NetworkError code, const QString &text);
    void finishNormally();

    QPointer<TestServer> _server;
    ServerRequest _request;
    QBuffer _requestBody;
    QPointer<QIODevice> _outgoing;
    qint64 _expectedBodySize = -1;
    TransportFault _fault;
    ServerResponse _response;
    QByteArray _pendingBody; // body bytes not yet delivered, when not from a device
    qint64 _total = 0;
    qint64 _delivered = 0;
    QByteArray _readable; // delivered, not yet read by the client
    bool _done = false;
    bool _httpError = false;
};

} // namespace VYC
