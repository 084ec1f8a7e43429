/*
 * Answers the browser login requests of the test server and keeps the open flows between them in
 * _flows. The start request inserts a flow under its poll token, the flow page shows a form while
 * that flow has no user, and the grant request finds it again by its login token and fills in user
 * and app password. From then on the poll request finds a result, and removes the flow unless a
 * fault is set. The web login does without _flows: one POST checks the password and redirects with
 * the app password in the address. The fault and http switches change the replies, not the way a
 * flow is stored.
 */
#include "loginflowapi.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUrl>
#include <QUrlQuery>

namespace VYC {

namespace {

ServerResponse jsonResponse(int status, const QByteArray &body)
{
    ServerResponse r;
    r.status = status;
    r.body = body;
    r.setHeader("Content-Type", "application/json; charset=utf-8");
    return r;
}

// Overload for well-formed replies. The QByteArray overload sends its body unchecked, which the
// cut-off reply in faulted() relies on.
ServerResponse jsonResponse(int status, const QJsonObject &object)
{
    return jsonResponse(status, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString randomToken(int length)
{
    // Letters and digits only, so a token needs no escaping in a path, a form or JSON.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString token;
    // sizeof counts the closing NUL: 63 - 1 = 62 characters, and bounded(62) yields 0 to 61, so
    // the NUL is never picked.
    for (int i = 0; i < length; ++i)
        token += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof(alphabet) - 1))]);
    return token;
}

// A form post: "+" stands for a blank.
QUrlQuery formOf(const ServerRequest &request)
{
    // A request without a body gives an empty form, in which every value reads as empty.
    QByteArray body = request.body ? request.body->readAll() : QByteArray();
    // This must come before percent-decoding, so that an encoded plus survives: "a+b%2Bc" becomes
    // "a b%2Bc" here and "a b+c" in formValue().
    body.replace('+', ' ');
    return QUrlQuery(QString::fromUtf8(body));
}

QString formValue(const QUrlQuery &form, const char *name)
{
    // A field that was not sent gives an empty string, the same as one left blank. Full decoding
    // is needed because the default leaves sequences such as "%25" as they are, and a password
    // would not match.
    return form.queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
}

// A login form in the shape of the OAuth2 authorisation form: hidden inputs,
// then "user" and "password".
QByteArray loginPage(const QString &title, const QString &action, const QList<QPair<QString, QString>> &hidden,
    const QString &message, const QString &extra = QString())
{
    QString html = QStringLiteral("<!DOCTYPE html><html><head><title>%1</title></head><body>").arg(title.toHtmlEscaped());
    if (!message.isEmpty())
        html += QStringLiteral("<p class=\"warning\">%1</p>").arg(message.toHtmlEscaped());
    html += QStringLiteral("<form id=\"login\" method=\"post\" action=\"%1\">").arg(action.toHtmlEscaped());
    // The two-argument arg() fills both places in one pass, so a "%2" inside a name is not taken
    // for the place of the value.
    for (const auto &item : hidden)
        html += QStringLiteral("<input type=\"hidden\" name=\"%1\" value=\"%2\">").arg(item.first.toHtmlEscaped(), item.second.toHtmlEscaped());
    html += QStringLiteral("<input name=\"user\" value=\"\"><input name=\"password\" type=\"password\">"
                           "<button type=\"submit\">Log in</button></form>");
    // Inserted as it is, so the caller passes finished markup, unlike the title, action and
    // message, which are escaped above.
    html += extra;
    html += QStringLiteral("</body></html>\n");
    return html.toUtf8();
}

ServerResponse htmlResponse(int status, const QByteArray &body)
{
    ServerResponse r;
    r.status = status;
    r.body = body;
    r.setHeader("Content-Type", "text/html; charset=utf-8");
    return r;
}

} // namespace

// Both callbacks are called without a check, so neither may be empty: calling an empty
// std::function throws.
LoginFlowApi::LoginFlowApi(PasswordCheck checkPassword, IssueAppPassword issue)
    : _checkPassword(std::move(checkPassword))
    , _issue(std::move(issue))
{
}

bool LoginFlowApi::handles(const QString &path)
{
    // Exact matches except for the flow page, whose login token follows the prefix. A trailing
    // slash on the start path, for example, is not accepted.
    return path == startPath() || path == pollPath() || path == grantPath() || path == webLoginPath()
        || path.startsWith(flowPagePrefix());
}

// Expects a path that handles() accepted, with the installation prefix already taken off. The
// prefix is passed along only to build links that lead back here.
ServerResponse LoginFlowApi::handle(const ServerRequest &request, const QString &path, const QByteArray &origin, const QByteArray &prefix)
{
    if (path == webLoginPath())
        return webLogin(request, origin, prefix);
    if (path.startsWith(flowPagePrefix()))
        return flowPage(request, path, prefix);
    // The two pages above check the method themselves because they answer GET; the three paths
    // left take POST only.
    if (request.method != "POST")
        return htmlResponse(405, "<html><body>Method not allowed</body></html>\n");
    if (path == startPath())
        return start(origin, prefix);
    if (path == pollPath())
        return poll(request, origin, prefix);
    // Whatever is left is taken for the grant path, which holds only after handles() returned
    // true.
    return grant(request, prefix);
}

ServerResponse LoginFlowApi::faulted(Fault fault) const
{
    switch (fault) {
    case Fault::Error:
        return jsonResponse(400, QJsonObject { { QStringLiteral("error"), _errorText } });
    case Fault::BadJson:
        // Status 200 with a body that ends in the middle, so the client notices the fault only
        // when it parses the JSON.
        return jsonResponse(200, QByteArray("{\"poll\": {\"token\": "));
    case Fault::MissingFields:
    case Fault::None:
        break;
    }
    // start() and poll() do not get here: they pass on Error and BadJson only, and treat
    // MissingFields while building their own replies.
    return ServerResponse();
}

ServerResponse LoginFlowApi::start(const QByteArray &origin, const QByteArray &prefix)
{
    // Counted before the fault check, so refused starts count too; they leave no flow behind.
    ++_startCount;
    if (_startFault == Fault::Error || _startFault == Fault::BadJson)
        return faulted(_startFault);

    // Two separate tokens: the browser's link carries only the login token, so knowing the link is
    // not enough to poll for the app password.
    Flow flow;
    flow.loginToken = randomToken(32);
    const QString pollToken = randomToken(64);
    _flows.insert(pollToken, flow);

    QByteArray endpointOrigin = origin;
    if (_httpPollEndpoint && endpointOrigin.startsWith("https://"))
        endpointOrigin.replace(0, 8, "http://");
    QJsonObject reply {
        { QStringLiteral("poll"), QJsonObject {
            { QStringLiteral("token"), pollToken },
            { QStringLiteral("endpoint"), QString(QString::fromUtf8(endpointOrigin + prefix) + pollPath()) } } },
    };
    // A fresh copy of the origin, so that the switches for the poll endpoint and the login link
    // work independently.
    QByteArray loginOrigin = origin;
    if (_httpLoginLink && loginOrigin.startsWith("https://"))
        loginOrigin.replace(0, 8, "http://");
    if (_startFault != Fault::MissingFields)
        reply.insert(QStringLiteral("login"), QString(QString::fromUtf8(loginOrigin + prefix) + flowPagePrefix() + flow.loginToken));
    return jsonResponse(200, reply);
}

ServerResponse LoginFlowApi::flowPage(const ServerRequest &request, const QString &path, const QByteArray &prefix)
{
    const QString loginToken = path.mid(flowPagePrefix().size());
    bool known = false;
    // The hash is keyed by poll token, so a login token needs a scan. A flow with a user no longer
    // matches: the page can be reloaded before the login but is gone after it.
    for (const auto &flow : qAsConst(_flows))
        known = known || (!loginToken.isEmpty() && flow.loginToken == loginToken && flow.user.isEmpty());
    if (request.method != "GET" || !known)
        return htmlResponse(404, "<html><body>This login link is not valid.</body></html>\n");
    return htmlResponse(200, loginPage(QStringLiteral("Skarvelin - Connect to your account"),
        QString::fromUtf8(prefix) + grantPath(), { { QStringLiteral("flow"), loginToken } }, QString()));
}

ServerResponse LoginFlowApi::grant(const ServerRequest &request, const QByteArray &prefix)
{
    const QUrlQuery form = formOf(request);
    const QString loginToken = formValue(form, "flow");
    Flow *flow = nullptr;
    // The pointer leads into the hash and stays good only while nothing is inserted or removed, so
    // the callbacks below must not start or finish a flow.
    for (auto &f : _flows) {
        if (!loginToken.isEmpty() && f.loginToken == loginToken && f.user.isEmpty())
            flow = &f;
    }
    if (!flow)
        return htmlResponse(404, "<html><body>This login link is not valid.</body></html>\n");
    const QString user = formValue(form, "user");
    // A wrong password leaves the flow open, and the form comes back with the same login token for
    // another try.
    if (!_checkPassword(user, formValue(form, "password"))) {
        return htmlResponse(403, loginPage(QStringLiteral("Skarvelin - Connect to your account"),
            QString::fromUtf8(prefix) + grantPath(), { { QStringLiteral("flow"), loginToken } },
            QStringLiteral("Wrong username or password.")));
    }
    ++_grantCount;
    // Setting the user closes the link in flowPage() and grant(), and makes poll() answer.
    flow->user = user;
    flow->appPassword = _issue(user);
    return htmlResponse(200, "<!DOCTYPE html><html><body><h1>Account connected</h1>"
                             "<p>You can close this window and return to the client.</p></body></html>\n");
}

ServerResponse LoginFlowApi::poll(const ServerRequest &request, const QByteArray &origin, const QByteArray &prefix)
{
    const QString token = formValue(formOf(request), "token");
    const auto it = _flows.constFind(token);
    // Until the browser logged in, and for unknown tokens, there is nothing.
    if (token.isEmpty() || it == _flows.constEnd() || it->user.isEmpty())
        return jsonResponse(404, QByteArray("[]"));
    // A copy, because remove() below invalidates the iterator while the reply still needs the
    // values.
    const Flow flow = *it;
    // These faults leave the flow in place, as MissingFields does, so a later poll can still
    // succeed once the fault is cleared.
    if (_pollFault == Fault::Error || _pollFault == Fault::BadJson)
        return faulted(_pollFault);
    // Handed out once, when complete.
    if (_pollFault == Fault::None)
        _flows.remove(token);

    // The configured address replaces the origin first; the switch to plain http then applies to
    // either one.
    QByteArray serverOrigin = _serverOrigin.isEmpty() ? origin : _serverOrigin;
    if (_httpServerUrl && serverOrigin.startsWith("https://"))
        serverOrigin.replace(0, 8, "http://");
    QJsonObject reply {
        { QStringLiteral("server"), QString::fromUtf8(serverOrigin + prefix) },
        { QStringLiteral("loginName"), flow.user },
    };
    if (_pollFault != Fault::MissingFields)
        reply.insert(QStringLiteral("appPassword"), flow.appPassword);
    return jsonResponse(200, reply);
}

ServerResponse LoginFlowApi::webLogin(const ServerRequest &request, const QByteArray &origin, const QByteArray &prefix)
{
    const QString action = QString::fromUtf8(prefix) + webLoginPath();
    const QString title = QStringLiteral("Skarvelin - Log in");
    QByteArray plainOrigin = origin;
    if (plainOrigin.startsWith("https://"))
        plainOrigin.replace(0, 8, "http://");
    // A help link that opens a window of its own, and one to the same page
    // over plain http.
    const QString links = QStringLiteral("<p><a id=\"newWindowLink\" href=\"%1/index.php/204\" target=\"_blank\">Help</a> "
                                         "<a id=\"plainLink\" href=\"%2/index.php/204\">Plain</a></p>")
                              .arg(QString::fromUtf8(origin + prefix), QString::fromUtf8(plainOrigin + prefix));
    const QList<QPair<QString, QString>> hidden { { QStringLiteral("requesttoken"), randomToken(24) } };
    if (request.method == "GET")
        return htmlResponse(200, loginPage(title, action, hidden, QString(), links));
    if (request.method != "POST")
        return htmlResponse(405, "<html><body>Method not allowed</body></html>\n");

    const QUrlQuery form = formOf(request);
    const QString user = formValue(form, "user");
    if (!_checkPassword(user, formValue(form, "password")))
        return htmlResponse(403, loginPage(title, action, hidden, QStringLiteral("Wrong username or password."), links));
    // Shares its counter with grant(), so grantCount() covers successful logins of both kinds.
    ++_grantCount;
    const QString appPassword = _issue(user);
    // Encoding keeps "&" and ":" in a name or password from being read as separators: "a&b" is
    // sent as "a%26b".
    const QByteArray target = "zv://login/server:" + origin + prefix + "&user:" + QUrl::toPercentEncoding(user)
        + "&password:" + QUrl::toPercentEncoding(appPassword);
    // With 303 the browser follows the address with a GET and does not repeat the form post.
    ServerResponse r = htmlResponse(303, QByteArray());
    r.setHeader("Location", target);
    return r;
}

} // namespace VYC
