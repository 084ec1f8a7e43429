/*
 * Picks the server for a request by the origin key of its URL and binds a new TestServerReply to
 * it.
 */
#include "testservernam.h"

#include "testserver.h"
#include "testserverreply.h"

namespace VYC {

namespace {
QString originKey(const QUrl &url)
{
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
    // The port is written out even when the URL omits it, so an https URL with port 443 and one
    // without give the same key.
    return url.scheme() + QLatin1String("://") + url.host().toLower() + QLatin1Char(':') + QString::number(url.port(defaultPort));
}
}

TestServerNam::TestServerNam(TestServer *server, QObject *parent)
    : QNetworkAccessManager(parent)
    , _server(server)
{
}

void TestServerNam::addOrigin(const QUrl &origin, TestServer *server)
{
    _otherOrigins.insert(originKey(origin), server);
}

QNetworkReply *TestServerNam::createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    const QString scheme = request.url().scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QNetworkAccessManager::createRequest(op, request, outgoingData);
    TestServer *server = _server;
    const auto other = _otherOrigins.constFind(originKey(request.url()));
    // A registered server that has since been destroyed yields null here, not _server, and the
    // reply ends with connection refused.
    if (other != _otherOrigins.constEnd())
        server = other.value();
    return new TestServerReply(server, op, request, outgoingData, this);
}

} // namespace VYC
