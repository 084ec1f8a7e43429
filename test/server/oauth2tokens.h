#pragma once

#include <QHash>
#include <QString>

#include "serverexchange.h"

// The test server's OAuth2 part: access and refresh tokens per user, the
// token endpoint that trades a refresh token for a new pair, and the lookup
// of a bearer token. Tests expire access tokens or revoke refresh tokens to
// drive the client's renewal. Lives on the thread of its TestServer.
namespace VYC {

class OAuth2Tokens
{
public:
    static QString tokenPath() { return QStringLiteral("/index.php/apps/oauth2/api/v1/token"); }

    // The client identity the token endpoint accepts (HTTP Basic).
    void setClient(const QString &clientId, const QString &clientSecret);

    struct Pair
    {
        QString accessToken;
        QString refreshToken;
    };
    Pair issue(const QString &user);

    // The user an unexpired access token belongs to; empty otherwise.
    QString userForAccessToken(const QString &token) const;
    void expireAccessTokens() { _accessTokens.clear(); }
    void revokeRefreshTokens() { _refreshTokens.clear(); }
    int refreshCount() const { return _refreshCount; }

    // POST with "grant_type=refresh_token&refresh_token=...".
    ServerResponse handleTokenRequest(const ServerRequest &request);

private:
    QString _clientId;
    QString _clientSecret;
    QHash<QString, QString> _accessTokens; // token -> user
    QHash<QString, QString> _refreshTokens; // token -> user
    quint64 _counter = 0;
    int _refreshCount = 0;
};

} // namespace VYC
