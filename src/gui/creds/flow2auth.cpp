/*
 * Logs an account in through the browser with two kinds of request: fetchNewToken asks for a poll
 * token, a poll address and a login page, and a timer then counts down to sendPollRequest, again
 * and again, until onPollReply receives credentials. _busy is held while a request is under way
 * and _tokenReady tells that there is a token; a poll needs the first clear and the second set.
 * The branches that refuse an address return with _busy still held, which blocks further fetches
 * and polls on the object. setKeepServer has to be called before the poll reply it should govern.
 */
#include "flow2auth.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QUrlQuery>

#include "account.h"
#include "creds/abstractcredentials.h"
#include "configfile.h"
#include "guiutility.h"
#include "networkjobs.h"
#include "networkutil_p.h"
#include "platform/systeminfo.h"
#include "utility.h"

namespace VYC {

// The reply to a poll before the user has logged in is logged at debug level, which this threshold
// hides by default.
Q_LOGGING_CATEGORY(lcFlow2auth, "skarvelin.sync.credentials.flow2auth", QtInfoMsg)

namespace {

constexpr int requestTimeoutMs = 30 * 1000;

// The replies carry the poll token and the app password: the log sees the
// shape of the object, never those values.
QJsonObject redacted(QJsonObject object)
{
    // Works on a copy, so the caller's object keeps its values, and descends into nested objects,
    // which is how the token inside "poll" is reached.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == QLatin1String("token") || it.key() == QLatin1String("appPassword"))
            it.value() = QStringLiteral("[redacted]");
        else if (it.value().isObject())
            it.value() = redacted(it.value().toObject());
    }
    return object;
}

QString redactedText(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(redacted(object)).toJson(QJsonDocument::Compact));
}

// The text for a failed start or poll reply, the first that applies.
QString errorText(const QJsonObject &json, QNetworkReply *reply, const QJsonParseError &parseError)
{
    // The server's own message goes first because an HTTP error can carry a JSON body that
    // explains it. It is escaped, as the result is HTML.
    const QString serverError = json.value(QStringLiteral("error")).toString();
    if (!serverError.isEmpty())
        return Flow2Auth::tr("Error returned from the server: <em>%1</em>").arg(serverError.toHtmlEscaped());
    if (reply->error() != QNetworkReply::NoError)
        return Flow2Auth::tr("There was an error accessing the \"token\" endpoint: <br><em>%1</em>").arg(reply->errorString().toHtmlEscaped());
    if (parseError.error != QJsonParseError::NoError)
        return Flow2Auth::tr("Could not parse the JSON returned from the server: <br><em>%1</em>").arg(parseError.errorString());
    // Left for JSON that parsed: either a needed field is empty, or the document is no object, as
    // with a bare array, and was read as an empty one.
    return Flow2Auth::tr("The reply from the server did not contain all expected fields");
}

std::chrono::milliseconds countdownStep { 1000 };

} // namespace

void Flow2Auth::setCountdownStep(std::chrono::milliseconds step)
{
    countdownStep = step;
}

Flow2Auth::Flow2Auth(Account *account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
    qRegisterMetaType<VYC::Flow2Auth::Result>();
    qRegisterMetaType<VYC::Flow2Auth::PollStatus>();
    _pollTimer.setInterval(countdownStep);
    _pollTimer.setSingleShot(false);
    connect(&_pollTimer, &QTimer::timeout, this, &Flow2Auth::slotPollTimerTimeout);
}

Flow2Auth::~Flow2Auth() = default;

QString Flow2Auth::loginNameToSuggest() const
{
    // An account that logs in again has a user of its own, whatever the
    // computer's user is called; only a new account has nothing better to
    // offer than the computer's user name.
    if (const auto *creds = _account->credentials()) {
        if (!creds->user().isEmpty())
            return creds->user();
    }
    // Covers an account whose credentials object is missing or has no user yet.
    const QString stored = _account->credentialSetting(QStringLiteral("user")).toString();
    if (!stored.isEmpty())
        return stored;
    return Utility::getCurrentUserName();
}

void Flow2Auth::setKeepServer(bool keepServer)
{
    _keepServer = keepServer;
}

void Flow2Auth::start()
{
    fetchNewToken(OpenBrowser);
}

void Flow2Auth::copyLinkToClipboard()
{
    // Copying also opens a flow of its own, so the link on the clipboard and the token being
    // polled belong together; a token from an earlier start is replaced.
    fetchNewToken(CopyLinkToClipboard);
}

QUrl Flow2Auth::authorisationLink() const
{
    // Empty until a start reply has been accepted, and again after a successful login.
    return _loginUrl;
}

void Flow2Auth::fetchNewToken(FetchAction action)
{
    if (_busy || !_account)
        return;
    _busy = true;
    // Stays false if the fetch fails, so neither the timer nor slotPollNow can poll with the token
    // of an earlier start.
    _tokenReady = false;
    emit statusChanged(FetchToken, 0);

    const QUrl url = Utility::concatUrlPath(_account->url(), QStringLiteral("/index.php/login/v2"));
    // Taken from the address this flow starts with; onStartReply and onPollReply hold the returned
    // addresses to it.
    _httpsRequired = url.scheme() == QLatin1String("https");

    QNetworkRequest req;
    req.setHeader(QNetworkRequest::ContentLengthHeader, 0);
    req.setHeader(QNetworkRequest::UserAgentHeader, Utility::friendlyUserAgentString());

    auto *job = _account->sendRequest(QByteArrayLiteral("POST"), url, req);
    // Only ever shortens the job's own limit: 300 s becomes 30 s, 10 s stays 10 s.
    job->setTimeout(qMin<qint64>(requestTimeoutMs, job->timeoutMsec()));
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this, action](QNetworkReply *reply) { onStartReply(reply, action); });
}

void Flow2Auth::onStartReply(QNetworkReply *reply, FetchAction action)
{
    // Neither a browser nor a poll for an account that is gone.
    if (!_account) {
        _pollTimer.stop();
        return;
    }
    QJsonParseError parseError;
    const QJsonObject json = QJsonDocument::fromJson(reply->readAll(), &parseError).object();
    QString pollToken, pollEndpoint, loginUrl;

    if (reply->error() == QNetworkReply::NoError && parseError.error == QJsonParseError::NoError && !json.isEmpty()) {
        const QJsonObject poll = json.value(QStringLiteral("poll")).toObject();
        pollToken = poll.value(QStringLiteral("token")).toString();
        pollEndpoint = poll.value(QStringLiteral("endpoint")).toString();
        // An empty or relative address has no scheme, so a missing endpoint also ends the flow
        // here after an https start. A missing login link is left to the check of all fields
        // below, which permits another try.
        if (_httpsRequired && QUrl(pollEndpoint).scheme() != QLatin1String("https")) {
            qCWarning(lcFlow2auth) << "Can not poll endpoint because the returned url" << pollEndpoint << "does not start with https";
            // Stays busy: this flow does no further work.
            emit result(Error, tr("The polling URL does not start with HTTPS despite the login URL started with HTTPS. "
                                  "Login will not be possible because this might be a security issue. Please contact your administrator."));
            return;
        }
        loginUrl = json.value(QStringLiteral("login")).toString();
        // The user types a password into that page: after an https start it
        // is held to https like the poll endpoint.
        if (_httpsRequired && !loginUrl.isEmpty() && QUrl(loginUrl).scheme() != QLatin1String("https")) {
            qCWarning(lcFlow2auth) << "Can not open the login page because the returned url" << loginUrl << "does not start with https";
            emit result(Error, tr("The login page's address does not start with HTTPS despite the login URL started with HTTPS. "
                                  "Login will not be possible because this might be a security issue. Please contact your administrator."));
            return;
        }
    }

    // Unlike the refusals above, this releases _busy, so a new start on the same object is
    // possible.
    if (reply->error() != QNetworkReply::NoError || parseError.error != QJsonParseError::NoError || json.isEmpty()
        || pollToken.isEmpty() || pollEndpoint.isEmpty() || loginUrl.isEmpty()) {
        const QString text = errorText(json, reply, parseError);
        qCWarning(lcFlow2auth) << "Error when getting the loginUrl" << redactedText(json) << text;
        emit result(Error, text);
        _pollTimer.stop();
        _busy = false;
        return;
    }

    _loginUrl = QUrl(loginUrl);
    if (_account->isUsernamePrefillSupported()) {
        const QString userName = loginNameToSuggest();
        if (!userName.isEmpty()) {
            // Parsing the existing query first keeps its items: a=1 becomes a=1&user=me.
            QUrlQuery query(_loginUrl);
            query.addQueryItem(QStringLiteral("user"), userName);
            _loginUrl.setQuery(query);
        }
    }
    _pollToken = pollToken;
    _pollEndpoint = pollEndpoint;

    const auto interval = ConfigFile().remotePollInterval();
    qCInfo(lcFlow2auth) << "setting remote poll timer interval to" << interval.count() << "msec";
    // Whole seconds, rounded down: 30000 ms gives 30. The ticks then show 29 down to 1, and the
    // 30th sends the poll. An interval under a second gives 0, and the first tick polls.
    _pollIntervalSeconds = interval.count() / 1000;
    _secondsLeft = _pollIntervalSeconds;
    emit statusChanged(PollCountdown, int(_secondsLeft));
    if (!_pollTimer.isActive())
        _pollTimer.start();

    switch (action) {
    case OpenBrowser:
        // Failure to open a browser does not end the flow: the token is kept and the countdown
        // goes on, so a login through authorisationLink would still be noticed.
        if (!Utility::openBrowser(_loginUrl))
            emit result(NotSupported);
        break;
    case CopyLinkToClipboard:
        // Fully encoded, so that spaces or non-ASCII characters in the user name survive pasting.
        QApplication::clipboard()->setText(QString::fromUtf8(_loginUrl.toEncoded(QUrl::FullyEncoded)));
        emit statusChanged(LinkCopied, 0);
        break;
    }

    // Released only now, so ticks and slotPollNow calls set off by the signals above find the flow
    // busy.
    _busy = false;
    _tokenReady = true;
}

void Flow2Auth::slotPollTimerTimeout()
{
    if (_busy || !_tokenReady)
        return;
    // Held during the signal as well: a receiver that calls slotPollNow from it is turned away.
    _busy = true;
    --_secondsLeft;
    if (_secondsLeft > 0) {
        emit statusChanged(PollCountdown, int(_secondsLeft));
        _busy = false;
        return;
    }
    emit statusChanged(PollNow, 0);
    sendPollRequest();
}

void Flow2Auth::slotPollNow()
{
    if (_busy || !_tokenReady)
        return;
    _busy = true;
    _secondsLeft = 0;
    emit statusChanged(PollNow, 0);
    sendPollRequest();
}

// Callers have set _busy; onPollReply clears it when another poll may follow.
void Flow2Auth::sendPollRequest()
{
    if (!_account) {
        _pollTimer.stop();
        return;
    }
    QNetworkRequest req;
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));

    const QUrlQuery arguments(QStringLiteral("token=%1").arg(_pollToken));
    const QByteArray requestBody = arguments.query(QUrl::FullyEncoded).toLatin1();
    // The job makes the buffer a child of its reply.
    auto *requestBodyBuffer = new QBuffer;
    requestBodyBuffer->setData(requestBody);

    auto *job = _account->sendRequest(QByteArrayLiteral("POST"), QUrl(_pollEndpoint), req, requestBodyBuffer);
    job->setTimeout(qMin<qint64>(requestTimeoutMs, job->timeoutMsec()));
    connect(job, &SimpleNetworkJob::finishedSignal, this, &Flow2Auth::onPollReply);
}

void Flow2Auth::onPollReply(QNetworkReply *reply)
{
    // The app password is for an account that is still there.
    if (!_account) {
        _pollTimer.stop();
        return;
    }
    QJsonParseError parseError;
    const QJsonObject json = QJsonDocument::fromJson(reply->readAll(), &parseError).object();
    QUrl serverUrl;
    QString loginName, appPassword;

    // While the user has not logged in, the reply is a network error and skips this block, so the
    // address tests below judge only a reply without error. An absent server address has no scheme
    // and, after an https start, ends the flow.
    if (reply->error() == QNetworkReply::NoError && parseError.error == QJsonParseError::NoError && !json.isEmpty()) {
        serverUrl = QUrl(json.value(QStringLiteral("server")).toString());
        if (_httpsRequired && serverUrl.scheme() != QLatin1String("https")) {
            qCWarning(lcFlow2auth) << "Returned server url" << serverUrl.toString() << "does not start with https";
            // Stays busy: this flow polls no more.
            emit result(Error, tr("The returned server URL does not start with HTTPS despite the login URL started with HTTPS. "
                                  "Login will not be possible because this might be a security issue. Please contact your administrator."));
            return;
        }
        // A new login of an existing account never moves it, and its
        // folders with it, to another server.
        if (_keepServer && !serverUrl.isEmpty() && !NetworkUtil::sameOrigin(serverUrl, _account->url())) {
            qCWarning(lcFlow2auth) << "Returned server url" << serverUrl.toString() << "is not the account's server"
                                   << _account->url().toString();
            // Stays busy: this flow polls no more.
            _pollTimer.stop();
            emit result(Error, tr("The server answered the login with the address %1, which is not the address of this account (%2). "
                                  "The account was left as it was. Please contact your administrator.")
                                   .arg(serverUrl.toDisplayString().toHtmlEscaped(), _account->url().toDisplayString().toHtmlEscaped()));
            return;
        }
        loginName = json.value(QStringLiteral("loginName")).toString();
        appPassword = json.value(QStringLiteral("appPassword")).toString();
    }

    // Not final, whatever the cause: the token is kept and a full interval later the next poll
    // goes out. Errors other than 404 are reported each time on the way.
    if (reply->error() != QNetworkReply::NoError || parseError.error != QJsonParseError::NoError || json.isEmpty()
        || serverUrl.isEmpty() || loginName.isEmpty() || appPassword.isEmpty()) {
        const QString text = errorText(json, reply, parseError);
        qCDebug(lcFlow2auth) << "Error when polling for the appPassword" << redactedText(json) << text;
        // 404 is the answer until the user has logged in.
        if (reply->error() != QNetworkReply::ContentNotFoundError)
            emit result(Error, text);
        loginName.clear();
        appPassword.clear();
        appPassword.squeeze();
        _secondsLeft = _pollIntervalSeconds;
        _busy = false;
        return;
    }

    _pollTimer.stop();
    qCInfo(lcFlow2auth) << "Success getting the appPassword for user: " << loginName << ", server: " << serverUrl.toString();
    // Stored before the signal, so receivers find the account at the server that issued the
    // password.
    _account->setUrl(serverUrl);
    emit result(LoggedIn, QString(), loginName, appPassword);

    appPassword.clear();
    loginName.clear();
    // The token has served its purpose; with it gone and _tokenReady false, only a new fetch can
    // set off another poll.
    _loginUrl.clear();
    _pollToken.clear();
    _pollEndpoint.clear();
    _busy = false;
    _tokenReady = false;
}

} // namespace VYC
