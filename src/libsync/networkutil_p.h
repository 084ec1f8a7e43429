#pragma once

// Helpers private to the network code of the sync library.

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

namespace VYC {
namespace NetworkUtil {

// The HTTP status of a reply; 0 without a reply or an HTTP answer.
inline int httpStatus(const QNetworkReply *reply)
{
    return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

// Whether a Content-Type names an XML document. Only the media type counts,
// in any letter case and with blanks around it; parameters such as the
// charset are left to the XML parser, which reads the document's own
// declaration.
inline bool isXmlContentType(const QString &contentType)
{
    const QString mediaType = contentType.section(QLatin1Char(';'), 0, 0).trimmed();
    return mediaType.compare(QLatin1String("application/xml"), Qt::CaseInsensitive) == 0
        || mediaType.compare(QLatin1String("text/xml"), Qt::CaseInsensitive) == 0;
}

// Query items whose values are secrets: the folder lock token travels in
// the query of a metadata update.
inline bool isSecretQueryItem(const QString &name)
{
    return name.compare(QLatin1String("e2e-token"), Qt::CaseInsensitive) == 0;
}

// A short, stable stand-in for a token in log lines: the first eight hex
// digits of its SHA-256, so that lines about one call can be matched
// without the token itself, which admits to the conversation.
inline QString shortTokenHash(const QString &token)
{
    return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex().left(8));
}

// Secrets that travel as a path segment: the request token of an
// edit-locally check, masked; and the conversation token in the chat
// app's call and chat paths, shown as its short hash. Applied wherever a
// text quotes such a path.
inline QString withoutPathSecrets(QString text)
{
    static const QRegularExpression editLocallyToken(QStringLiteral("(/apps/files/api/v1/openlocaleditor/)[^/?#\\s\"']+"));
    text.replace(editLocallyToken, QStringLiteral("\\1[redacted]"));
    static const QRegularExpression conversationToken(
        QStringLiteral("/apps/parvex/api/v[0-9]+/(?:call|chat)/([^/?#\\s\"']+)"));
    int from = 0;
    for (;;) {
        const QRegularExpressionMatch match = conversationToken.match(text, from);
        if (!match.hasMatch())
            break;
        const QString hashed = QLatin1Char('#') + shortTokenHash(QUrl::fromPercentEncoding(match.captured(1).toUtf8()));
        text.replace(match.capturedStart(1), match.capturedLength(1), hashed);
        from = match.capturedStart(1) + hashed.size();
    }
    return text;
}

// A URL as every log line shows it: without user name and password, and
// with the values of secret query items and path segments masked.
inline QString loggableUrl(const QUrl &url)
{
    QUrl shown = url;
    if (shown.hasQuery()) {
        QUrlQuery query(shown);
        auto items = query.queryItems(QUrl::FullyEncoded);
        for (auto &item : items) {
            if (isSecretQueryItem(QUrl::fromPercentEncoding(item.first.toUtf8())))
                item.second = QStringLiteral("[redacted]");
        }
        query.setQueryItems(items);
        shown.setQuery(query);
    }
    return withoutPathSecrets(shown.toString(QUrl::RemoveUserInfo));
}

// A text that may quote the URL (the network stack's error texts do): the
// values of its secret query items masked wherever they appear.
inline QString withoutUrlSecrets(QString text, const QUrl &url)
{
    text = withoutPathSecrets(text);
    if (!url.hasQuery())
        return text;
    const auto items = QUrlQuery(url).queryItems(QUrl::FullyEncoded);
    for (const auto &item : items) {
        if (!isSecretQueryItem(QUrl::fromPercentEncoding(item.first.toUtf8())) || item.second.isEmpty())
            continue;
        text.replace(item.second, QStringLiteral("[redacted]"));
        text.replace(QUrl::fromPercentEncoding(item.second.toUtf8()), QStringLiteral("[redacted]"));
    }
    return text;
}

inline int effectivePort(const QUrl &url)
{
    if (url.scheme() == QLatin1String("https"))
        return url.port(443);
    if (url.scheme() == QLatin1String("http"))
        return url.port(80);
    return url.port(-1);
}

// The proxy a request to the URL goes through with this manager: its own
// proxy, else the first its factory or the application's settings name
// for the URL (none for the loopback address). NoProxy when it goes direct.
inline QNetworkProxy proxyFor(const QNetworkAccessManager &manager, const QUrl &url)
{
    QNetworkProxy proxy = manager.proxy();
    if (proxy.type() == QNetworkProxy::DefaultProxy) {
        const QNetworkProxyQuery query(url);
        const QList<QNetworkProxy> proxies = manager.proxyFactory() ? manager.proxyFactory()->queryProxy(query)
                                                                    : QNetworkProxyFactory::proxyForQuery(query);
        proxy = proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first();
    }
    return proxy;
}

// Same scheme, host and port: the only place the account's credentials and
// client certificate may go.
inline bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && effectivePort(a) == effectivePort(b);
}

}
}
