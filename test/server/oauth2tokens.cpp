#include "oauth2tokens.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <QUuid>

namespace VYC {

namespace {

ServerResponse jsonResponse(int status, const QJsonObject &object)
{
    ServerResponse r;
    r.status = status;
    r.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    r.setHeader("Content-Type", "application/json; charset=utf-8");
    return r;
}

ServerResponse invalidGrant()
{
    return jsonResponse(400, QJsonObject { { QStringLiteral("error"), QStringLiteral("invalid_grant") } });
}

} // namespace

void OAuth2Tokens::setClient(const QString &clientId, const QString &clientSecret)
{
    _clientId = clientId;
    _clientSecret = clientSecret;
}

OAuth2Tokens::Pair OAuth2Tokens::issue(const QString &user)
{
    ++_counter;
    const QString salt = QUuid::createUuid().toString(QUuid::WithoutBraces);
    Pair pair { QStringLiteral("access-%1-%2").arg(_counter).arg(salt), QStringLiteral("refresh-%1-%2").arg(_counter).arg(salt) };
    _accessTokens.insert(pair.accessToken, user);
    _refreshTokens.insert(pair.refreshToken, user);
    return pair;
}

QString OAuth2Tokens::userForAccessToken(const QString &token) const
{
    return _accessTokens.value(token);
}

ServerResponse OAuth2Tokens::handleTokenRequest(const ServerRequest &request)
{
    if (request.method != "POST")
        return jsonResponse(405, QJsonObject { { QStringLiteral("error"), QStringLiteral("invalid_request") } });

    const QByteArray auth = request.header("Authorization");
    const QByteArray expected = "Basic " + (_clientId + QLatin1Char(':') + _clientSecret).toUtf8().toBase64();
    if (!_clientId.isEmpty() && auth != expected)
        return jsonResponse(401, QJsonObject { { QStringLiteral("error"), QStringLiteral("invalid_client") } });

    const QByteArray body = request.body ? request.body->readAll() : QByteArray();
    const QUrlQuery form(QString::fromLatin1(body));
    if (form.queryItemValue(QStringLiteral("grant_type")) != QLatin1String("refresh_token"))
        return invalidGrant();
    const QString refreshToken = form.queryItemValue(QStringLiteral("refresh_token"), QUrl::FullyDecoded);
    const QString user = _refreshTokens.take(refreshToken);
    if (user.isEmpty())
        return invalidGrant();

    ++_refreshCount;
    const Pair pair = issue(user);
    return jsonResponse(200, QJsonObject { { QStringLiteral("access_token"), pair.accessToken },
                                 { QStringLiteral("token_type"), QStringLiteral("Bearer") },
                                 { QStringLiteral("expires_in"), 3600 },
                                 { QStringLiteral("refresh_token"), pair.refreshToken },
                                 { QStringLiteral("user_id"), user } });
}

} // namespace VYC
