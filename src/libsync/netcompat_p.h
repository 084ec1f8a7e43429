#pragma once

// Private helpers of the network code: stand-ins for a few values of
// modules not yet in the tree (branding, the ETag parser, the credentials
// attribute number) and the origin test. Internal to the sync library.

#include <QColor>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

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
