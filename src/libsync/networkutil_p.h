#pragma once

// Helpers private to the network code of the sync library.

#include <QNetworkRequest>
#include <QString>
#include <QUrl>

namespace VYC {
namespace NetworkUtil {

// The number of HttpCredentials::DontAddCredentialsAttribute: a request that
// sets it gets no Authorization header from the account's access manager.
// Kept here until the HTTP credentials, which declare it, are in the tree.
const auto dontAddCredentialsAttribute = static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User);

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
