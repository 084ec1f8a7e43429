#pragma once

// Helpers private to the network code of the sync library.

#include <QNetworkReply>
#include <QString>
#include <QUrl>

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

inline int effectivePort(const QUrl &url)
{
    if (url.scheme() == QLatin1String("https"))
        return url.port(443);
    if (url.scheme() == QLatin1String("http"))
        return url.port(80);
    return url.port(-1);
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
