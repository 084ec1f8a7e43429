#pragma once

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <functional>

#include "serverexchange.h"

// The test server's OAuth2 part: access and refresh tokens per user, the
// token endpoint that trades a refresh token for a new pair, and the lookup
// of a bearer token. Tests expire access tokens or revoke refresh tokens to
// drive the client's renewal. Lives on the thread of its TestServer.
class QUrlQuery;

namespace VYC {

class OAuth2Tokens
{
public:
    static QString tokenPath() { return QStringLiteral("/index.php/apps/oauth2/api/v1/token"); }
    static QString authorizePath() { return QStringLiteral("/index.php/apps/oauth2/authorize"); }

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

    // POST with "grant_type=refresh_token&refresh_token=..." or
    // "grant_type=authorization_code&code=...&redirect_uri=...[&code_verifier=...]".
    ServerResponse handleTokenRequest(const ServerRequest &request);

    // The authorisation page: GET shows a login form that carries the query
    // items along; its POST with the user's name and login password
    // redirects (302) to redirect_uri with a single-use "code" and the
    // "state" that came with the GET. A "code_challenge" (S256 or plain)
    // makes the exchange of that code need the matching "code_verifier".
    using PasswordCheck = std::function<bool(const QString &user, const QString &password)>;
    ServerResponse handleAuthorize(const ServerRequest &request, const QByteArray &query, const PasswordCheck &checkPassword);
    // Merged into the answer of the next code exchanges: "error" (answered
    // with 400 and only that), "token_type", "user_id", "message_url", ...
    void setCodeReplyOverrides(const QJsonObject &overrides) { _codeReplyOverrides = overrides; }
    int codeExchangeCount() const { return _codeExchangeCount; }

private:
    ServerResponse exchangeCode(const QUrlQuery &form);

    struct Grant
    {
        QString user;
        QString redirectUri;
        QString challenge;
        QString challengeMethod;
    };
    QHash<QString, Grant> _codes; // authorization code -> its grant, until used
    QJsonObject _codeReplyOverrides;
    int _codeExchangeCount = 0;
    QString _clientId;
    QString _clientSecret;
    QHash<QString, QString> _accessTokens; // token -> user
    QHash<QString, QString> _refreshTokens; // token -> user
    quint64 _counter = 0;
    int _refreshCount = 0;
};

} // namespace VYC
