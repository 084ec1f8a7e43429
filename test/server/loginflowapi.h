#pragma once

#include <QHash>
#include <QString>

#include <functional>

#include "serverexchange.h"

// The test server's browser logins that end in an app password: Login Flow
// v2 (a flow opened by the client, a login page for the browser, a poll
// endpoint that hands out the app password once) and the older web login
// page that sends the browser to a "zv://login/..." address. Both pages are
// forms with the fields "user" and "password" that take the login password,
// never an app password. Owned by TestServer; lives on its thread.
namespace VYC {

class LoginFlowApi
{
public:
    using PasswordCheck = std::function<bool(const QString &user, const QString &password)>;
    // Issues a new app password for the user and returns it.
    using IssueAppPassword = std::function<QString(const QString &user)>;

    LoginFlowApi(PasswordCheck checkPassword, IssueAppPassword issue);

    static QString startPath() { return QStringLiteral("/index.php/login/v2"); }
    static QString pollPath() { return QStringLiteral("/index.php/login/v2/poll"); }
    static QString flowPagePrefix() { return QStringLiteral("/index.php/login/v2/flow/"); }
    static QString grantPath() { return QStringLiteral("/index.php/login/v2/grant"); }
    static QString webLoginPath() { return QStringLiteral("/index.php/login/flow"); }

    // Whether the path is one of these pages; the requests need no login.
    static bool handles(const QString &path);
    // origin: "http(s)://host:port" as the client addressed the server;
    // prefix: the path the server is installed below.
    ServerResponse handle(const ServerRequest &request, const QString &path, const QByteArray &origin, const QByteArray &prefix);

    // Test switches for the replies of the start and the poll requests.
    enum class Fault {
        None,
        Error, // {"error": errorText}, status 400
        MissingFields, // the reply lacks the app password (poll) or the login link (start)
        BadJson, // a body that is no JSON
    };
    void setStartFault(Fault fault) { _startFault = fault; }
    void setPollFault(Fault fault) { _pollFault = fault; }
    void setErrorText(const QString &text) { _errorText = text; }
    // The start reply names a poll endpoint on plain http; the poll reply a
    // server address on plain http.
    void setHttpPollEndpoint(bool on) { _httpPollEndpoint = on; }
    void setHttpServerUrl(bool on) { _httpServerUrl = on; }
    // The start reply names a login page on plain http.
    void setHttpLoginLink(bool on) { _httpLoginLink = on; }
    // The poll reply names this server address ("scheme://host:port")
    // instead of the one the client addressed; empty: that one.
    void setServerOrigin(const QByteArray &origin) { _serverOrigin = origin; }

    int startCount() const { return _startCount; }
    int grantCount() const { return _grantCount; }

private:
    struct Flow
    {
        QString loginToken; // in the browser's link
        QString user; // set once the browser logged in
        QString appPassword;
    };

    ServerResponse start(const QByteArray &origin, const QByteArray &prefix);
    ServerResponse poll(const ServerRequest &request, const QByteArray &origin, const QByteArray &prefix);
    ServerResponse flowPage(const ServerRequest &request, const QString &path, const QByteArray &prefix);
    ServerResponse grant(const ServerRequest &request, const QByteArray &prefix);
    ServerResponse webLogin(const ServerRequest &request, const QByteArray &origin, const QByteArray &prefix);
    ServerResponse faulted(Fault fault) const;

    PasswordCheck _checkPassword;
    IssueAppPassword _issue;
    QHash<QString, Flow> _flows; // poll token -> flow
    Fault _startFault = Fault::None;
    Fault _pollFault = Fault::None;
    QString _errorText = QStringLiteral("Login flow refused");
    bool _httpPollEndpoint = false;
    bool _httpServerUrl = false;
    bool _httpLoginLink = false;
    QByteArray _serverOrigin;
    int _startCount = 0;
    int _grantCount = 0;
};

} // namespace VYC
