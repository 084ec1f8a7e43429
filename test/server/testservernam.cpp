#include "testservernam.h"

#include "testserverreply.h"

namespace VYC {

TestServerNam::TestServerNam(TestServer *server, QObject *parent)
    : QNetworkAccessManager(parent)
    , _server(server)
{
}

QNetworkReply *TestServerNam::createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    const QString scheme = request.url().scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QNetworkAccessManager::createRequest(op, request, outgoingData);
    return new TestServerReply(_server, op, request, outgoingData, this);
}

} // namespace VYC
