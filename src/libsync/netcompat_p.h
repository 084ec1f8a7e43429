#pragma once

// Private stand-ins for three helpers of other modules (the user agent, URL
// path joining and the verb of a request) until those modules are in the
// tree. Internal to the sync library; to be replaced by the real ones.

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QUrl>
#include <QUrlQuery>

#include "version.h"

namespace VYC {
namespace NetCompat {

inline QByteArray userAgentString()
{
    return QStringLiteral("Mozilla/5.0 (%1) ostrel/%2 (%3, %4-%5 ClientArchitecture: %6 OsArchitecture: %7)")
        .arg(QStringLiteral("Linux"), QStringLiteral(BRENNOVA_VERSION_FULL), QCoreApplication::applicationName(),
            QSysInfo::productType(), QSysInfo::kernelVersion(), QSysInfo::buildCpuArchitecture(),
            QSysInfo::currentCpuArchitecture())
        .toLatin1();
}

inline QUrl concatUrlPath(const QUrl &url, const QString &concatPath, const QUrlQuery &queryItems = {})
{
    QString path = url.path(QUrl::FullyDecoded);
    if (!concatPath.isEmpty()) {
        if (path.endsWith(QLatin1Char('/')) && concatPath.startsWith(QLatin1Char('/')))
            path.chop(1);
        else if (!path.endsWith(QLatin1Char('/')) && !concatPath.startsWith(QLatin1Char('/')))
            path += QLatin1Char('/');
        path += concatPath;
    }
    QUrl tmpUrl = url;
    tmpUrl.setPath(path, QUrl::DecodedMode);
    tmpUrl.setQuery(queryItems);
    return tmpUrl;
}

inline QByteArray requestVerb(QNetworkAccessManager::Operation operation, const QNetworkRequest &request)
{
    switch (operation) {
    case QNetworkAccessManager::HeadOperation:
        return QByteArrayLiteral("HEAD");
    case QNetworkAccessManager::GetOperation:
        return QByteArrayLiteral("GET");
    case QNetworkAccessManager::PutOperation:
        return QByteArrayLiteral("PUT");
    case QNetworkAccessManager::PostOperation:
        return QByteArrayLiteral("POST");
    case QNetworkAccessManager::DeleteOperation:
        return QByteArrayLiteral("DELETE");
    case QNetworkAccessManager::CustomOperation:
        return request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    default:
        return QByteArray();
    }
}

inline QByteArray requestVerb(const QNetworkReply &reply)
{
    return requestVerb(reply.operation(), reply.request());
}

}
}

#include <QColor>

namespace VYC {
namespace NetCompat {

// Branding values the account reads, until the branding object is in the tree.
inline QString themeAppName()
{
    return QStringLiteral("Brennova");
}

inline bool themeEnableStaplingOCSP()
{
    return false;
}

inline QColor themeDefaultColor()
{
    return QColor(QStringLiteral("#FFFFFF"));
}

inline double themeGetColorDarkness(const QColor &color)
{
    return 1.0 - (0.299 * color.red() + 0.587 * color.green() + 0.114 * color.blue()) / 255.0;
}

inline bool themeIsDarkColor(const QColor &color)
{
    return themeGetColorDarkness(color) > 0.5;
}

}
}

namespace VYC {
namespace NetCompat {

// The ETag as the server sends it, reduced to the bare tag: no weak marker,
// no "-gzip" added by a compressing proxy, no surrounding quotes.
inline QByteArray parseEtag(const char *header)
{
    if (!header)
        return QByteArray();
    QByteArray arr = header;
    if (arr.startsWith("W/"))
        arr = arr.mid(2);
    arr.replace("-gzip", "");
    if (arr.length() >= 2 && arr.startsWith('"') && arr.endsWith('"'))
        arr = arr.mid(1, arr.length() - 2);
    return arr;
}

}
}

namespace VYC {
namespace NetCompat {

// The number of HttpCredentials::DontAddCredentialsAttribute: a request that
// sets it gets no Authorization header from the account's access manager.
const auto dontAddCredentialsAttribute = static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User);

}
}

namespace VYC {
namespace NetCompat {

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
