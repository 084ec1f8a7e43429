/*
 * Runs the server side of the OAuth2 code flow from tables held in memory. handleAuthorize checks
 * the password and stores a Grant in _codes under a random code; the client then brings that code
 * to handleTokenRequest, where exchangeCode redeems it. The code path and the refresh path both
 * end in issue, which fills the token tables that userForAccessToken and the next refresh read.
 * Codes and refresh tokens leave their tables when presented, so each works once.
 */
#include "oauth2tokens.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QRandomGenerator>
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

// The shared answer for an unknown or used code or refresh token, a redirect_uri or verifier that
// does not match, and a grant type that is not handled.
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
    // The counter makes each pair distinct within this object. The first call yields "access-1-"
    // and "refresh-1-", both followed by the same UUID.
    Pair pair { QStringLiteral("access-%1-%2").arg(_counter).arg(salt), QStringLiteral("refresh-%1-%2").arg(_counter).arg(salt) };
    _accessTokens.insert(pair.accessToken, user);
    _refreshTokens.insert(pair.refreshToken, user);
    return pair;
}

QString OAuth2Tokens::userForAccessToken(const QString &token) const
{
    // An unknown or expired token reads as an empty user name, because value() returns a default
    // QString for a missing key.
    return _accessTokens.value(token);
}

ServerResponse OAuth2Tokens::handleTokenRequest(const ServerRequest &request)
{
    if (request.method != "POST")
        return jsonResponse(405, QJsonObject { { QStringLiteral("error"), QStringLiteral("invalid_request") } });

    const QByteArray auth = request.header("Authorization");
    const QByteArray expected = "Basic " + (_clientId + QLatin1Char(':') + _clientSecret).toUtf8().toBase64();
    // Without a configured client id this check is skipped, and a refresh then needs no
    // Authorization header at all.
    if (!_clientId.isEmpty() && auth != expected)
        return jsonResponse(401, QJsonObject { { QStringLiteral("error"), QStringLiteral("invalid_client") } });

    // A request without a body reads as an empty form, so its grant_type is empty and it ends as
    // invalid_grant.
    const QByteArray body = request.body ? request.body->readAll() : QByteArray();
    const QUrlQuery form(QString::fromLatin1(body));
    const QString grantType = form.queryItemValue(QStringLiteral("grant_type"));
    if (grantType == QLatin1String("authorization_code")) {
        // Only a client that says who it is may trade a code.
        if (!auth.startsWith("Basic "))
            return jsonResponse(401, QJsonObject { { QStringLiteral("error"), QStringLiteral("invalid_client") } });
        return exchangeCode(form);
    }
    if (grantType != QLatin1String("refresh_token"))
        return invalidGrant();
    const QString refreshToken = form.queryItemValue(QStringLiteral("refresh_token"), QUrl::FullyDecoded);
    // take() removes the token while reading it, which rotates refresh tokens: a second request
    // with the same one finds no user and gets 400.
    const QString user = _refreshTokens.take(refreshToken);
    if (user.isEmpty())
        return invalidGrant();

    // Counts successful refreshes only, whereas _codeExchangeCount also counts refused attempts.
    ++_refreshCount;
    const Pair pair = issue(user);
    // expires_in is only announced to the client. No time is stored with the token, which stays
    // valid until expireAccessTokens clears the table; a refresh does not end older access tokens
    // either.
    return jsonResponse(200, QJsonObject { { QStringLiteral("access_token"), pair.accessToken },
                                 { QStringLiteral("token_type"), QStringLiteral("Bearer") },
                                 { QStringLiteral("expires_in"), 3600 },
                                 { QStringLiteral("refresh_token"), pair.refreshToken },
                                 { QStringLiteral("user_id"), user } });
}

namespace {

QString htmlEscaped(const QString &text)
{
    return text.toHtmlEscaped();
}

QByteArray loginForm(const QUrlQuery &params, const QString &message)
{
    QString html = QStringLiteral("<!DOCTYPE html><html><head><title>Skarvelin - Authorize</title></head><body>");
    if (!message.isEmpty())
        html += QStringLiteral("<p class=\"warning\">%1</p>").arg(htmlEscaped(message));
    html += QStringLiteral("<form method=\"post\" action=\"%1\">").arg(OAuth2Tokens::authorizePath());
    for (const auto &item : params.queryItems(QUrl::FullyDecoded)) {
        // Both have visible inputs below, so a hidden copy would post the name twice, and after a
        // refused login the typed password would be written into the page.
        if (item.first == QLatin1String("user") || item.first == QLatin1String("password"))
            continue;
        // The two-argument arg() fills both places in one pass, so a "%2" inside an item's name is
        // not taken for the second place.
        html += QStringLiteral("<input type=\"hidden\" name=\"%1\" value=\"%2\">").arg(htmlEscaped(item.first), htmlEscaped(item.second));
    }
    html += QStringLiteral("<input name=\"user\" value=\"%1\"><input name=\"password\" type=\"password\">"
                           "<button type=\"submit\">Log in</button></form></body></html>\n")
                .arg(htmlEscaped(params.queryItemValue(QStringLiteral("user"), QUrl::FullyDecoded)));
    return html.toUtf8();
}

QString randomCode()
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString code;
    // sizeof counts the closing NUL as well: 63 - 1 = 62, so the index runs from 0 to 61.
    for (int i = 0; i < 64; ++i)
        code += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof(alphabet) - 1))]);
    return code;
}

} // namespace

ServerResponse OAuth2Tokens::handleAuthorize(const ServerRequest &request, const QByteArray &query, const PasswordCheck &checkPassword)
{
    ServerResponse r;
    r.setHeader("Content-Type", "text/html; charset=utf-8");
    if (request.method == "GET") {
        const QUrlQuery params(QString::fromUtf8(query));
        if (params.queryItemValue(QStringLiteral("response_type")) != QLatin1String("code")
            || params.queryItemValue(QStringLiteral("redirect_uri")).isEmpty()) {
            r.status = 400;
            r.body = "<html><body>Invalid request</body></html>\n";
            return r;
        }
        r.body = loginForm(params, QString());
        return r;
    }
    if (request.method != "POST") {
        r.status = 405;
        return r;
    }
    // A form post: "+" stands for a blank.
    QByteArray body = request.body ? request.body->readAll() : QByteArray();
    // This must come before the percent-decoding, or a real plus would be lost too: "a+b%2Bc"
    // becomes "a b%2Bc" here and "a b+c" when decoded.
    body.replace('+', ' ');
    const QUrlQuery form(QString::fromUtf8(body));
    const QString user = form.queryItemValue(QStringLiteral("user"), QUrl::FullyDecoded);
    const QString password = form.queryItemValue(QStringLiteral("password"), QUrl::FullyDecoded);
    // The form is shown again with the posted items, so a retry still carries redirect_uri, state
    // and the challenge.
    if (!checkPassword(user, password)) {
        r.status = 403;
        r.body = loginForm(form, QStringLiteral("Wrong username or password."));
        return r;
    }
    if (!_clientId.isEmpty() && form.queryItemValue(QStringLiteral("client_id"), QUrl::FullyDecoded) != _clientId) {
        r.status = 400;
        r.body = "<html><body>Unknown client</body></html>\n";
        return r;
    }

    Grant grant;
    grant.user = user;
    grant.redirectUri = form.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
    grant.challenge = form.queryItemValue(QStringLiteral("code_challenge"), QUrl::FullyDecoded);
    grant.challengeMethod = form.queryItemValue(QStringLiteral("code_challenge_method"), QUrl::FullyDecoded);
    const QString code = randomCode();
    // The redirect_uri and challenge are kept with the code because exchangeCode compares them
    // with what the token request brings.
    _codes.insert(code, grant);

    QUrl target(grant.redirectUri);
    // Starts from the query that redirect_uri already has, so "?x=1" becomes "?x=1&code=..." and
    // is not replaced.
    QUrlQuery targetQuery(target);
    targetQuery.addQueryItem(QStringLiteral("code"), code);
    if (form.hasQueryItem(QStringLiteral("state")))
        targetQuery.addQueryItem(QStringLiteral("state"), form.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded));
    target.setQuery(targetQuery);
    r.status = 302;
    r.setHeader("Location", target.toEncoded());
    r.body.clear();
    return r;
}

ServerResponse OAuth2Tokens::exchangeCode(const QUrlQuery &form)
{
    ++_codeExchangeCount;
    // A code is good for one exchange, whatever its outcome.
    const Grant grant = _codes.take(form.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded));
    if (grant.user.isEmpty())
        return invalidGrant();
    // The comparison is by exact text, so even a trailing slash makes a difference, and the code
    // is used up by then.
    if (form.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded) != grant.redirectUri)
        return invalidGrant();
    if (!grant.challenge.isEmpty()) {
        const QByteArray verifier = form.queryItemValue(QStringLiteral("code_verifier"), QUrl::FullyDecoded).toUtf8();
        // For S256 the 32-byte hash becomes 43 base64url characters without padding. Any other
        // method, or none, compares the verifier itself with the challenge.
        const QByteArray expected = grant.challengeMethod == QLatin1String("S256")
            ? QCryptographicHash::hash(verifier, QCryptographicHash::Sha256).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
            : verifier;
        if (verifier.isEmpty() || expected != grant.challenge.toUtf8())
            return invalidGrant();
    }
    // Tested after the checks above, so the override only reaches a request that would have
    // succeeded. The code is spent and no tokens are issued.
    if (_codeReplyOverrides.contains(QStringLiteral("error")))
        return jsonResponse(400, QJsonObject { { QStringLiteral("error"), _codeReplyOverrides.value(QStringLiteral("error")) } });

    const Pair pair = issue(grant.user);
    QJsonObject reply { { QStringLiteral("access_token"), pair.accessToken },
        { QStringLiteral("token_type"), QStringLiteral("Bearer") },
        { QStringLiteral("expires_in"), 3600 },
        { QStringLiteral("refresh_token"), pair.refreshToken },
        { QStringLiteral("user_id"), grant.user } };
    // insert() replaces a key that is already there. An overridden "user_id" changes the reply
    // only; the tokens still belong to grant.user.
    for (auto it = _codeReplyOverrides.constBegin(); it != _codeReplyOverrides.constEnd(); ++it)
        reply.insert(it.key(), it.value());
    return jsonResponse(200, reply);
}

} // namespace VYC
