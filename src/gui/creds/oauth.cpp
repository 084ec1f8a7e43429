/*
 * Runs a login in the system browser and turns the code it yields into tokens. start() opens the
 * loopback listeners first, because their port is part of the link, and then the browser. A
 * connection passes through onNewConnection() to onReadyRead(), which accepts a redirect only with
 * the right state; requestTokens() posts its code to the account's server, and onTokenReply()
 * answers the browser. _state and _codeVerifier are fixed at construction, so the link and the
 * token request of one flow match. _finished admits one trade at a time and is reset after a
 * failed trade or a wrong user.
 */
#include "oauth.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrlQuery>

#include "account.h"
#include "creds/httpcredentials.h"
#include "guiutility.h"
#include "networkjobs.h"
#include "theme.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcOauth, "skarvelin.sync.credentials.oauth", QtInfoMsg)

namespace {

// Longest request line the listener reads; a browser's redirect is short.
const qint64 maxRequestLine = 4000;

// Fills the buffer in whole 32-bit words, so the count must be a multiple of 4; a remainder would
// stay uninitialised. Base64 turns 3 bytes into 4 characters: 24 bytes become the 32-character
// state, 48 bytes the 64-character verifier.
QByteArray randomUrlSafe(int bytes)
{
    QByteArray data(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(data.data()), bytes / int(sizeof(quint32)));
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Sends one complete response and lets go of the socket. moreHeaders is a header line without its
// line break, which is added here. Content-Length counts bytes, so callers pass text that is
// already encoded.
void httpReplyAndClose(const QPointer<QTcpSocket> &socket, const char *code, const QByteArray &html,
    const QByteArray &moreHeaders = QByteArray())
{
    if (!socket)
        return; // The browser has gone away.
    QByteArray msg = QByteArrayLiteral("HTTP/1.1 ") + code + "\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: "
        + QByteArray::number(html.length());
    if (!moreHeaders.isEmpty())
        msg += "\r\n" + moreHeaders;
    msg += "\r\n\r\n" + html;
    socket->write(msg);
    // The connection closes only after the pending bytes are written, so the page still gets out.
    socket->disconnectFromHost();
    // The socket outlives the listener and this object, and goes once closed.
    socket->setParent(nullptr);
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
}

void replyNotFound(const QPointer<QTcpSocket> &socket)
{
    httpReplyAndClose(socket, "404 Not Found",
        "<html><head><title>404 Not Found</title></head><body><center><h1>404 Not Found</h1></center></body></html>");
}

} // namespace

OAuth::OAuth(Account *account, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _state(QString::fromLatin1(randomUrlSafe(24)))
    , _codeVerifier(randomUrlSafe(48))
{
    // Lets the signal's Result argument pass through queued connections under its qualified name.
    qRegisterMetaType<OAuth::Result>("VYC::OAuth::Result");
}

OAuth::~OAuth() = default;

quint16 OAuth::port() const
{
    // Both listeners share one port, so the IPv4 one answers for both. It is 0 until start() has
    // succeeded in listening, and a link built before that would be useless.
    return _server.serverPort();
}

void OAuth::start()
{
    // The redirect names "localhost", which may resolve to either loopback
    // address; both listen on one port, and nothing else does.
    bool listening = false;
    // Port 0 lets the system pick a free port for IPv4, and IPv6 must then get the same one. If
    // that port is taken on ::1, the loop tries again with another. Any other IPv6 error, as on a
    // machine without IPv6, ends the loop and leaves IPv4 to serve alone.
    for (int attempt = 0; attempt < 10 && !listening; ++attempt) {
        // A server that already listens refuses another listen(), so a retry has to close it
        // first.
        _server.close();
        if (!_server.listen(QHostAddress::LocalHost, 0))
            break;
        listening = _server6.listen(QHostAddress::LocalHostIPv6, _server.serverPort())
            || _server6.serverError() != QAbstractSocket::AddressInUseError;
    }
    if (!_server.isListening()) {
        qCWarning(lcOauth) << "Cannot listen on the loopback interface:" << _server.errorString();
        emit result(NotSupported, QString());
        return;
    }
    if (!_server6.isListening())
        qCInfo(lcOauth) << "No IPv6 loopback listener:" << _server6.errorString();

    // On false, openBrowser() has already emitted the result; emitting here would report it twice.
    if (!openBrowser())
        return;

    for (QTcpServer *server : { &_server, &_server6 })
        connect(server, &QTcpServer::newConnection, this, [this, server] { onNewConnection(server); });
}

void OAuth::onNewConnection(QTcpServer *server)
{
    // Takes waiting connections until a null pointer ends the loop, so none stays queued.
    while (QPointer<QTcpSocket> socket = server->nextPendingConnection()) {
        // Covers sockets that close without ever being answered; otherwise they would stay with
        // the server until it is destroyed.
        connect(socket, &QTcpSocket::disconnected, socket, &QTcpSocket::deleteLater);
        connect(socket, &QIODevice::readyRead, this, [this, socket] {
            if (socket)
                onReadyRead(socket);
        });
    }
}

void OAuth::onReadyRead(QTcpSocket *socket)
{
    // Each connection is handled once: its first complete line decides.
    if (socket->property("fernwold-oauth-handled").toBool())
        return;
    // peek() leaves the bytes in the socket, so a line that arrives in pieces is looked at again
    // from its start. "GET /?co" alone has no line break and waits for the next readyRead.
    const QByteArray peek = socket->peek(qMin(socket->bytesAvailable(), maxRequestLine));
    if (!peek.contains('\n')) {
        if (socket->bytesAvailable() >= maxRequestLine) {
            // Not a browser's redirect: dropped without an answer.
            qCWarning(lcOauth) << "Request line too long, closing the connection";
            socket->setProperty("fernwold-oauth-handled", true);
            socket->abort();
        }
        return;
    }
    // Set before answering, so header lines that arrive later do not start a second answer.
    socket->setProperty("fernwold-oauth-handled", true);
    const QPointer<QTcpSocket> guard(socket);

    // The code must be the first parameter and consist of letters and digits up to "&" or a space:
    // "GET /?code=ab12&state=x HTTP/1.1" captures "ab12". Other requests, such as one for an icon,
    // get the 404 while the flow goes on waiting.
    static const QRegularExpression rx(QStringLiteral("^GET /\\?code=([a-zA-Z0-9]+)[& ]"));
    const QString line = QString::fromLatin1(peek.left(peek.indexOf('\n')));
    const auto match = rx.match(line);
    if (!match.hasMatch()) {
        replyNotFound(guard);
        return;
    }
    // The state proves that the redirect answers this flow's link; the code
    // alone could come from any local program.
    const QString target = line.section(QLatin1Char(' '), 1, 1);
    // The target in that example is "/?code=ab12&state=x". If strict parsing rejects it, the query
    // is empty, and a missing state reads as an empty string; neither equals _state.
    const QUrlQuery query(QUrl(target, QUrl::StrictMode).query());
    if (query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) != _state) {
        qCWarning(lcOauth) << "Redirect without the expected state, ignored";
        replyNotFound(guard);
        return;
    }
    if (_finished) {
        // One code per flow: a second redirect is not traded.
        replyNotFound(guard);
        return;
    }
    // Set before the request goes out, so a repeated redirect is refused during the trade as well.
    _finished = true;
    requestTokens(match.captured(1), guard);
}

void OAuth::requestTokens(const QString &code, const QPointer<QTcpSocket> &socket)
{
    const QUrl requestToken = Utility::concatUrlPath(_account->url().adjusted(QUrl::RemoveUserInfo),
        QStringLiteral("/index.php/apps/oauth2/api/v1/token"));
    QNetworkRequest req;
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    const QString basicAuth = QStringLiteral("%1:%2").arg(Theme::instance()->oauthClientId(), Theme::instance()->oauthClientSecret());
    // This header identifies the client program, not the user; the attribute marks the request so
    // that the account's own credentials are not added.
    req.setRawHeader("Authorization", "Basic " + basicAuth.toUtf8().toBase64());
    req.setAttribute(HttpCredentials::DontAddCredentialsAttribute, true);

    QUrlQuery arguments;
    arguments.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("authorization_code"));
    arguments.addQueryItem(QStringLiteral("code"), code);
    // An OAuth2 server compares this with the redirect_uri of the link. Both are built from
    // port(), so the listener must stay open until the trade.
    arguments.addQueryItem(QStringLiteral("redirect_uri"), QStringLiteral("http://localhost:%1").arg(port()));
    // The server hashes the verifier and compares it with the link's challenge, which ties the
    // code to this flow.
    arguments.addQueryItem(QStringLiteral("code_verifier"), QString::fromLatin1(_codeVerifier));
    auto *requestBody = new QBuffer;
    requestBody->setData(arguments.query(QUrl::FullyEncoded).toLatin1());

    auto *job = _account->sendRequest("POST", requestToken, req, requestBody);
    // The body is read while the request runs, so the buffer lives exactly as long as the job.
    requestBody->setParent(job);
    // Only ever shortens the timeout: 300 s becomes 30 s, while 20 s stays.
    job->setTimeout(qMin(30LL * 1000LL, job->timeoutMsec()));
    // The browser may hang up during the wait; the socket is therefore held weakly, and
    // httpReplyAndClose() skips a null one.
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this, socket](QNetworkReply *reply) { onTokenReply(reply, socket); });
}

void OAuth::onTokenReply(QNetworkReply *reply, const QPointer<QTcpSocket> &socket)
{
    const QByteArray jsonData = reply->readAll();
    QJsonParseError jsonParseError;
    // A parse failure gives an empty object and a missing key an empty string, so all fields can
    // be read before the checks below.
    const QJsonObject json = QJsonDocument::fromJson(jsonData, &jsonParseError).object();
    const QString accessToken = json.value(QStringLiteral("access_token")).toString();
    const QString refreshToken = json.value(QStringLiteral("refresh_token")).toString();
    const QString user = json.value(QStringLiteral("user_id")).toString();
    const QUrl messageUrl = QUrl::fromEncoded(json.value(QStringLiteral("message_url")).toString().toUtf8());

    if (reply->error() != QNetworkReply::NoError || jsonParseError.error != QJsonParseError::NoError || jsonData.isEmpty()
        || json.isEmpty() || refreshToken.isEmpty() || accessToken.isEmpty()
        || json.value(QStringLiteral("token_type")).toString() != QLatin1String("Bearer")) {
        QString errorReason;
        const QString errorFromJson = json.value(QStringLiteral("error")).toString();
        // The server's own error text has priority: a failed HTTP reply with
        // {"error":"invalid_grant"} shows "invalid_grant" rather than the network message.
        if (!errorFromJson.isEmpty()) {
            errorReason = tr("Error returned from the server: <em>%1</em>").arg(errorFromJson.toHtmlEscaped());
        } else if (reply->error() != QNetworkReply::NoError) {
            errorReason = tr("There was an error accessing the \"token\" endpoint: <br><em>%1</em>").arg(reply->errorString().toHtmlEscaped());
        } else if (jsonData.isEmpty()) {
            errorReason = tr("Empty JSON from OAuth2 redirect");
        } else if (jsonParseError.error != QJsonParseError::NoError) {
            errorReason = tr("Could not parse the JSON returned from the server: <br><em>%1</em>").arg(jsonParseError.errorString());
        } else {
            errorReason = tr("The reply from the server did not contain all expected fields");
        }
        // The reply's object is left out of the log: it may hold tokens.
        qCWarning(lcOauth) << "Error when getting the accessToken:" << errorReason;
        httpReplyAndClose(socket, "500 Internal Server Error", tr("<h1>Login Error</h1><p>%1</p>").arg(errorReason).toUtf8());
        // The user may log in again ("Re-open Browser") on the same listener.
        _finished = false;
        emit result(Error);
        return;
    }
    // A null _expectedUser accepts any user. Otherwise the comparison is exact, including letter
    // case: "User1" does not pass for "user1".
    if (!_expectedUser.isNull() && user != _expectedUser) {
        // Connected with the wrong user: say so, and wait for another try.
        const QString message = tr("<h1>Wrong account</h1>"
                                   "<p>You logged in with the account <em>%1</em>, but must log in with the account <em>%2</em>.<br>"
                                   "Please log out of %3 in another tab, then <a href='%4'>click here</a> "
                                   "and log in with %2.</p>")
                                    .arg(user.toHtmlEscaped(), _expectedUser.toHtmlEscaped(), Theme::instance()->appNameGUI().toHtmlEscaped(),
                                        QString::fromUtf8(authorisationLink().toEncoded()).toHtmlEscaped());
        httpReplyAndClose(socket, "200 OK", message.toUtf8());
        // No result is emitted here. The listeners stay open and the page's link carries the same
        // state and challenge, so the next redirect is traded as usual.
        _finished = false;
        return;
    }

    const QByteArray loginSuccessfulHtml = QByteArrayLiteral("<h1>Login Successful</h1><p>You can close this window.</p>");
    // Without a message_url in the reply the URL is empty and therefore invalid, and the plain
    // page is sent.
    if (messageUrl.isValid()) {
        httpReplyAndClose(socket, "303 See Other", loginSuccessfulHtml, QByteArrayLiteral("Location: ") + messageUrl.toEncoded());
    } else {
        httpReplyAndClose(socket, "200 OK", loginSuccessfulHtml);
    }
    // Emitted after the browser's answer, because the receiver may dispose of this flow; the
    // socket is detached by then and finishes on its own.
    emit result(LoggedIn, user, accessToken, refreshToken);
}

// May be called again while the flow runs: the link stays the same, so a redirect from either
// browser page is accepted. On failure the result has been emitted before false is returned.
bool OAuth::openBrowser()
{
    if (!Utility::openBrowser(authorisationLink())) {
        // Without a browser this login cannot run here.
        emit result(NotSupported, QString());
        return false;
    }
    return true;
}

QUrl OAuth::authorisationLink() const
{
    // Hashes the verifier's text, not the random bytes behind it, since requestTokens() sends that
    // text. The 32-byte digest becomes 43 characters without padding.
    const QByteArray challenge = QCryptographicHash::hash(_codeVerifier, QCryptographicHash::Sha256)
                                     .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    QUrlQuery query;
    query.setQueryItems({ { QStringLiteral("response_type"), QStringLiteral("code") },
        { QStringLiteral("client_id"), Theme::instance()->oauthClientId() },
        { QStringLiteral("redirect_uri"), QStringLiteral("http://localhost:%1").arg(port()) },
        { QStringLiteral("state"), _state },
        { QStringLiteral("code_challenge"), QString::fromLatin1(challenge) },
        { QStringLiteral("code_challenge_method"), QStringLiteral("S256") } });
    // Tells the server which user is wanted; the binding check is the one in onTokenReply().
    if (!_expectedUser.isNull())
        query.addQueryItem(QStringLiteral("user"), _expectedUser);
    return Utility::concatUrlPath(_account->url().adjusted(QUrl::RemoveUserInfo), QStringLiteral("/index.php/apps/oauth2/authorize"), query);
}

} // namespace VYC
