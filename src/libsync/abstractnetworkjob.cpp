#include "abstractnetworkjob.h"

#include <QHttpMultiPart>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QXmlStreamReader>

#include <limits>

#include "asserts.h"
#include "creds/abstractcredentials.h"
#include "httplogger.h"
#include "networkutil_p.h"
#include "serverlimits.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcNetworkJob, "skarvelin.sync.networkjob", QtInfoMsg)

// Read once when the library is loaded; programs may overwrite it before
// they create jobs. Automatic base: "0x1f" and "017" are read as numbers too.
int AbstractNetworkJob::httpTimeout = qEnvironmentVariableIntValue("FERNWOLD_TIMEOUT");

namespace {

int timeoutIntervalMsec()
{
    // A zero, negative or unset value means the default of 300 s; a huge one
    // is capped so that the interval in milliseconds cannot overflow.
    const int seconds = AbstractNetworkJob::httpTimeout > 0 ? AbstractNetworkJob::httpTimeout : 300;
    const int maxSeconds = std::numeric_limits<int>::max() / 1000;
    return qMin(seconds, maxSeconds) * 1000;
}

// Starts a transfer's window of the low-speed limit anew: one time-out long.
void startLowSpeedWindow(bool transfer, const QTimer &timer, QTimer *lowSpeed, qint64 *movedInWindow)
{
    if (!transfer || timer.interval() <= 0)
        return;
    *movedInWindow = 0;
    lowSpeed->start(timer.interval());
}

bool isWebScheme(const QUrl &url)
{
    return url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http");
}

}

AbstractNetworkJob::AbstractNetworkJob(AccountPtr account, const QString &path, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _path(path)
    , _maxReplyBytes(ServerLimits::maxJsonReplyBytes)
{
    ASSERT(account.data() != parent);

    _timer.setSingleShot(true);
    _timer.setInterval(timeoutIntervalMsec());
    connect(&_timer, &QTimer::timeout, this, &AbstractNetworkJob::slotTimeout);
    _deadline.setSingleShot(true);
    _deadline.setInterval(0);
    connect(&_deadline, &QTimer::timeout, this, &AbstractNetworkJob::slotTimeout);
    _lowSpeed.setSingleShot(false);
    connect(&_lowSpeed, &QTimer::timeout, this, &AbstractNetworkJob::slotLowSpeedCheck);
    // Only the job's own activity keeps it alive: a transfer of the account
    // that moves along says nothing about this job's reply.
    connect(this, &AbstractNetworkJob::networkActivity, this, &AbstractNetworkJob::resetTimeout);
}

AbstractNetworkJob::~AbstractNetworkJob()
{
    setReply(nullptr);
    // The job may hold the last reference to its account, and the account
    // (or an object it owns, such as its user-status connector) may be the
    // job's parent: releasing _account below then destroys that parent,
    // which would delete this half-destroyed job once more among its
    // children. Leaving the parent first makes that release harmless.
    setParent(nullptr);
}

void AbstractNetworkJob::start()
{
    _timer.start();
    if (!_deadlineSet)
        _deadline.setInterval(static_cast<int>(qMin<qint64>(deadlineMsec(), std::numeric_limits<int>::max())));
    if (_deadline.interval() > 0 && !_deadline.isActive()) {
        _deadline.start();
        _runClock.start();
    }
    if (!_lowSpeed.isActive())
        startLowSpeedWindow(_runBound == RunBound::Transfer, _timer, &_lowSpeed, &_movedInWindow);

    const QUrl url = _account ? _account->url() : QUrl();
    const QString displayUrl = QStringLiteral("%1://%2%3").arg(url.scheme(), url.host(), url.path());
    const QString parentName = parent() ? QString::fromLatin1(parent()->metaObject()->className()) : QString();
    qCInfo(lcNetworkJob) << metaObject()->className() << "created for" << displayUrl << "+"
                         << NetworkUtil::withoutPathSecrets(path()) << parentName;
}

void AbstractNetworkJob::setPath(const QString &path)
{
    _path = path;
}

void AbstractNetworkJob::setReply(QNetworkReply *reply)
{
    if (reply == _reply)
        return;
    QNetworkReply *old = _reply;
    _reply = reply;
    if (old) {
        // The old reply may be the one whose signal is being delivered right
        // now, so it goes by deferred deletion and tells us nothing more.
        old->disconnect(this);
        old->deleteLater();
    }
}

void AbstractNetworkJob::setIgnoreCredentialFailure(bool ignore)
{
    _ignoreCredentialFailure = ignore;
}

void AbstractNetworkJob::setFollowRedirects(bool follow)
{
    _followRedirects = follow;
}

QByteArray AbstractNetworkJob::responseTimestamp()
{
    ASSERT(!_responseTimestamp.isEmpty());
    return _responseTimestamp;
}

QByteArray AbstractNetworkJob::requestId()
{
    return _reply ? _reply->request().rawHeader(QByteArrayLiteral("X-Request-ID")) : QByteArray();
}

void AbstractNetworkJob::setTimeout(qint64 msec)
{
    const int interval = static_cast<int>(qBound<qint64>(0, msec, std::numeric_limits<int>::max()));
    // A job that has not been started yet only takes the new interval: its
    // clock must not run (and end it) before it has sent anything.
    if (_timer.isActive())
        _timer.start(interval);
    else
        _timer.setInterval(interval);
    // A transfer's low-speed window is its time-out.
    if (_lowSpeed.isActive() && interval > 0 && interval != _lowSpeed.interval())
        _lowSpeed.start(interval);
    // The deadline of the job's kind follows its time-out, also when that is
    // set just after the start: the run keeps the time it already had.
    if (!_deadlineSet && _deadline.isActive()) {
        const qint64 left = qMax<qint64>(0, deadlineMsec() - _runClock.elapsed());
        _deadline.start(static_cast<int>(qMin<qint64>(left, std::numeric_limits<int>::max())));
    }
}

qint64 AbstractNetworkJob::deadlineMsec() const
{
    if (_deadlineSet)
        return _deadline.interval();
    switch (_runBound) {
    case RunBound::Reply:
        return _timer.interval();
    case RunBound::Listing:
        return qint64(_timer.interval()) * listingDeadlineFactor;
    case RunBound::Transfer:
        break;
    }
    return 0;
}

void AbstractNetworkJob::setDeadline(qint64 msec)
{
    _deadlineSet = true;
    _deadline.setInterval(static_cast<int>(qBound<qint64>(0, msec, std::numeric_limits<int>::max())));
    if (_deadline.interval() == 0)
        _deadline.stop();
    else if (_timer.isActive())
        _deadline.start();
}

void AbstractNetworkJob::setMaxReplyBytes(qint64 bytes)
{
    _maxReplyBytes = qMax<qint64>(0, bytes);
    // The reply under way, if any, takes the new limit too.
    if (_reply)
        ServerLimits::limitReplySize(_reply, _maxReplyBytes);
}

bool AbstractNetworkJob::replyTooLarge() const
{
    return ServerLimits::replyOverLimit(_reply);
}

void AbstractNetworkJob::resetTimeout()
{
    // Activity restarts a running clock; a job not yet started, or paused
    // while the user decides about a certificate, stays as it is.
    if (_timer.isActive())
        _timer.start();
}

QNetworkReply *AbstractNetworkJob::sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *requestBody)
{
    auto *reply = _account->sendRawRequest(verb, url, req, requestBody);
    _requestBody = requestBody;
    _requestBodyBytes.clear();
    _requestCarriesContent = requestBody != nullptr;
    // The body lives exactly as long as the request that reads it.
    if (_requestBody)
        _requestBody->setParent(reply);
    adoptRequest(reply);
    return reply;
}

QNetworkReply *AbstractNetworkJob::sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, const QByteArray &requestBody)
{
    auto *reply = _account->sendRawRequest(verb, url, req, requestBody);
    _requestBody = nullptr;
    _requestBodyBytes = requestBody;
    _requestCarriesContent = false;
    adoptRequest(reply);
    return reply;
}

QNetworkReply *AbstractNetworkJob::sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QHttpMultiPart *requestBody)
{
    auto *reply = _account->sendRawRequest(verb, url, req, requestBody);
    _requestBody = nullptr;
    _requestBodyBytes.clear();
    _requestCarriesContent = true;
    // As a single body: the parts are read until the request is deleted,
    // which may be well after the job is gone.
    if (requestBody)
        requestBody->setParent(reply);
    adoptRequest(reply);
    return reply;
}

QNetworkReply *AbstractNetworkJob::resendRequest(const QByteArray &verb, const QUrl &url, const QNetworkRequest &req)
{
    // A re-send (redirect, HTTP/2 retry, credentials retry) carries the same
    // body as the first request, whichever form it was given in.
    if (!_requestBody && !_requestBodyBytes.isEmpty())
        return sendRequest(verb, url, req, QByteArray(_requestBodyBytes));
    if (_requestBody) {
        if (!_requestBody->isOpen())
            _requestBody->open(QIODevice::ReadOnly);
        _requestBody->seek(0);
    }
    return sendRequest(verb, url, req, _requestBody.data());
}

bool AbstractNetworkJob::isWebDavRequest(const QUrl &url) const
{
    if (!_account || !NetworkUtil::sameOrigin(url, _account->url()))
        return false;
    QString base = _account->url().path();
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return url.path().startsWith(base + QLatin1String("remote.php/"));
}

bool AbstractNetworkJob::mustStayOnOrigin(const QUrl &requestedUrl) const
{
    // Another origin would receive the file we send, or hand us the body
    // we store as a file, or answer in the server's name about its files.
    return _sameOriginRedirectsOnly || _requestCarriesContent || isWebDavRequest(requestedUrl);
}

bool AbstractNetworkJob::writesOnServer(const QByteArray &verb, const QUrl &url) const
{
    static const char *const writing[] = { "PUT", "MOVE", "COPY", "DELETE", "MKCOL", "PROPPATCH" };
    for (const char *w : writing) {
        if (verb == w)
            return true;
    }
    // The bulk upload is a POST to the WebDAV tree.
    return verb == "POST" && isWebDavRequest(url);
}

QString AbstractNetworkJob::unfollowedRedirectError() const
{
    if (!_reply || _reply->error() != QNetworkReply::NoError)
        return QString();
    const int status = NetworkUtil::httpStatus(_reply);
    if (status < 300 || status >= 400)
        return QString();
    const QUrl target = _reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (target.isEmpty())
        return tr("The server answered with HTTP status %1 instead of a result").arg(status);
    const QString absolute = _reply->request().url().resolved(target).toDisplayString(
        QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    switch (_redirectRefusal) {
    case RedirectRefusal::Writes:
        return tr("The server redirected a change to %1; changes are made only where they were sent").arg(absolute);
    case RedirectRefusal::Loop:
        return tr("The server redirected the request in a loop (last to %1)").arg(absolute);
    case RedirectRefusal::None:
        break;
    }
    return tr("The server redirected the request to %1, which is not followed").arg(absolute);
}

QNetworkReply *AbstractNetworkJob::adoptRequest(QNetworkReply *reply)
{
    reply->setProperty("timer", QVariant::fromValue(&_timer));
    reply->setProperty("deadline", QVariant::fromValue(&_deadline));
    reply->setProperty("lowSpeed", QVariant::fromValue(&_lowSpeed));
    // A new reply counts its progress from zero.
    _lastReceived = 0;
    _lastSent = 0;
    setReply(reply);
    setupConnections(reply);
    // Before the subclass's hook, which may size the read buffer itself.
    ServerLimits::limitReplySize(reply, _maxReplyBytes);
    newReplyHook(reply);
    return reply;
}

void AbstractNetworkJob::setupConnections(QNetworkReply *reply)
{
    connect(reply, &QNetworkReply::finished, this, &AbstractNetworkJob::slotFinished);
    connect(reply, &QNetworkReply::encrypted, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::sslErrors, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::metaDataChanged, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::downloadProgress, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::uploadProgress, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64) { countProgress(received, _lastSent); });
    connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64) { countProgress(_lastReceived, sent); });
    if (auto *manager = reply->manager()) {
        connect(manager, &QNetworkAccessManager::proxyAuthenticationRequired, this, &AbstractNetworkJob::networkActivity,
            Qt::UniqueConnection);
    }
}

QUrl AbstractNetworkJob::makeAccountUrl(const QString &relativePath) const
{
    return Utility::concatUrlPath(_account->url(), relativePath);
}

QUrl AbstractNetworkJob::makeDavUrl(const QString &relativePath) const
{
    return Utility::concatUrlPath(_account->davUrl(), relativePath);
}

void AbstractNetworkJob::slotFinished()
{
    _timer.stop();
    // While the reply is handled (and credentials may be renewed before a
    // re-send) nothing moves; a re-send starts a new window.
    _lowSpeed.stop();

    if (_reply->error() == QNetworkReply::SslHandshakeFailedError) {
        qCWarning(lcNetworkJob) << "SslHandshakeFailedError: " << errorString()
                                << " : can be caused by a webserver wanting SSL client certificates";
    }

    const QByteArray verb = HttpLogger::requestVerb(_reply->operation(), _reply->request());

    if (_reply->error() == QNetworkReply::ContentReSendError
        && _reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool()) {
        const QUrl requestedUrl = _reply->request().url();
        if ((_requestBody && _requestBody->isSequential()) || verb.isEmpty()) {
            qCWarning(lcNetworkJob) << "Can't resend HTTP2 request, verb or body not suitable"
                                    << NetworkUtil::loggableUrl(requestedUrl) << verb << _requestBody;
        } else if (_http2ResendCount >= 3) {
            qCWarning(lcNetworkJob) << "Not resending HTTP2 request, number of resends exhausted"
                                    << NetworkUtil::loggableUrl(requestedUrl) << _http2ResendCount;
        } else {
            qCInfo(lcNetworkJob) << "HTTP2 resending" << NetworkUtil::loggableUrl(requestedUrl);
            _http2ResendCount++;
            _timer.start();
            startLowSpeedWindow(_runBound == RunBound::Transfer, _timer, &_lowSpeed, &_movedInWindow);
            resendRequest(verb, requestedUrl, _reply->request());
            return;
        }
    }

    if (_reply->error() != QNetworkReply::NoError) {
        if (_account->credentials() && _account->credentials()->retryIfNeeded(this))
            return;

        if (!_ignoreCredentialFailure || _reply->error() != QNetworkReply::AuthenticationRequiredError) {
            qCWarning(lcNetworkJob) << _reply->error() << errorString()
                                    << _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (_reply->error() == QNetworkReply::ProxyAuthenticationRequiredError)
                qCWarning(lcNetworkJob) << _reply->rawHeader(QByteArrayLiteral("Proxy-Authenticate"));
        }
        emit networkError(_reply);
    }

    _responseTimestamp = _reply->rawHeader(QByteArrayLiteral("Date"));

    const QUrl requestedUrl = _reply->request().url();
    QUrl redirectUrl = _reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    _redirectRefusal = RedirectRefusal::None;
    if (_followRedirects && !redirectUrl.isEmpty()) {
        if (redirectUrl.isRelative())
            redirectUrl = requestedUrl.resolved(redirectUrl);

        if (_reply->operation() == QNetworkAccessManager::PostOperation && requestedUrl.hasQuery()
            && !redirectUrl.hasQuery() && !_requestBody && _requestBodyBytes.isEmpty()) {
            qCWarning(lcNetworkJob) << "Redirecting a POST request with an implicit body loses that body";
        }

        if (writesOnServer(verb, requestedUrl)) {
            // Followed, the change would land under another name (a file
            // uploaded elsewhere, something else deleted) and count as done
            // for this one. It fails and is tried again under its own name.
            _redirectRefusal = RedirectRefusal::Writes;
            qCWarning(lcNetworkJob) << this << "not following the redirect of a request that writes" << verb
                                    << NetworkUtil::loggableUrl(requestedUrl) << NetworkUtil::loggableUrl(redirectUrl);
        } else if (requestedUrl.scheme() == QLatin1String("https") && redirectUrl.scheme() == QLatin1String("http")) {
            qCWarning(lcNetworkJob) << this << "HTTPS->HTTP downgrade detected!";
        } else if (!isWebScheme(redirectUrl)) {
            // A server must not be able to point a job at a local file or
            // another protocol the access manager happens to speak.
            qCWarning(lcNetworkJob) << this << "refusing redirect to a non-HTTP URL" << redirectUrl.scheme();
        } else if (!NetworkUtil::sameOrigin(requestedUrl, redirectUrl) && mustStayOnOrigin(requestedUrl)) {
            qCWarning(lcNetworkJob) << this << "refusing redirect to another origin" << verb
                                    << requestedUrl.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)
                                    << redirectUrl.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
        } else if (requestedUrl == redirectUrl || _redirectCount + 1 >= maxRedirects) {
            _redirectRefusal = RedirectRefusal::Loop;
            qCWarning(lcNetworkJob) << this << "Redirect loop detected!";
        } else if (_requestBody && _requestBody->isSequential()) {
            qCWarning(lcNetworkJob) << this << "cannot redirect request with sequential body";
        } else if (verb.isEmpty()) {
            qCWarning(lcNetworkJob) << this << "cannot redirect request: could not detect original verb";
        } else {
            emit redirected(_reply, redirectUrl, _redirectCount);

            // The receiver may have switched redirects off.
            if (_followRedirects) {
                _redirectCount++;
                qCInfo(lcNetworkJob) << "Redirecting" << verb << NetworkUtil::loggableUrl(requestedUrl)
                                     << NetworkUtil::loggableUrl(redirectUrl);
                _timer.start();
                startLowSpeedWindow(_runBound == RunBound::Transfer, _timer, &_lowSpeed, &_movedInWindow);
                // The account decides per target whether credentials and the
                // client certificate go with it: never to another origin.
                resendRequest(verb, redirectUrl, _reply->request());
                return;
            }
        }
    }

    AbstractCredentials *creds = _account->credentials();
    if (creds && !creds->stillValid(_reply) && !_ignoreCredentialFailure)
        _account->handleInvalidCredentials();

    if (finished()) {
        _deadline.stop();
        qCDebug(lcNetworkJob) << "Network job" << metaObject()->className() << "finished for"
                              << NetworkUtil::withoutPathSecrets(path());
        deleteLater();
    }
}

void AbstractNetworkJob::countProgress(qint64 received, qint64 sent)
{
    _movedInWindow += qMax<qint64>(0, received - _lastReceived) + qMax<qint64>(0, sent - _lastSent);
    _lastReceived = qMax(_lastReceived, received);
    _lastSent = qMax(_lastSent, sent);
}

void AbstractNetworkJob::slotLowSpeedCheck()
{
    const qint64 windowMsec = _lowSpeed.interval();
    if (_movedInWindow * 1000 >= lowSpeedBytesPerSecond * windowMsec) {
        _movedInWindow = 0;
        return;
    }
    qCWarning(lcNetworkJob) << "Transfer too slow:" << _movedInWindow << "bytes in" << windowMsec << "ms"
                            << NetworkUtil::loggableUrl(_reply ? _reply->request().url() : QUrl(path()));
    _tooSlow = true;
    slotTimeout();
}

void AbstractNetworkJob::slotTimeout()
{
    _timedOut = true;
    _timer.stop();
    _deadline.stop();
    _lowSpeed.stop();
    qCWarning(lcNetworkJob) << "Network job timeout"
                            << NetworkUtil::loggableUrl(_reply ? _reply->request().url() : QUrl(path()));
    onTimedOut();
}

void AbstractNetworkJob::onTimedOut()
{
    if (_reply)
        _reply->abort();
    else
        deleteLater();
}

void AbstractNetworkJob::retry()
{
    ENFORCE(_reply);
    auto req = _reply->request();
    const QUrl requestedUrl = req.url();
    const QByteArray verb = HttpLogger::requestVerb(_reply->operation(), _reply->request());
    qCInfo(lcNetworkJob) << "Restarting" << verb << NetworkUtil::loggableUrl(requestedUrl);
    _timer.start();
    startLowSpeedWindow(_runBound == RunBound::Transfer, _timer, &_lowSpeed, &_movedInWindow);
    // The jar adds the current cookies; a stale one of our own must not go.
    req.setRawHeader(QByteArrayLiteral("cookie"), QByteArray());
    resendRequest(verb, requestedUrl, req);
}

QString AbstractNetworkJob::errorString() const
{
    if (_tooSlow) {
        return tr("The transfer was too slow: less than %1 moved in %2 seconds")
            .arg(Utility::octetsToString(lowSpeedBytesPerSecond * _lowSpeed.interval() / 1000))
            .arg(_lowSpeed.interval() / 1000);
    }
    if (_timedOut)
        return tr("Connection timed out");
    if (!_reply)
        return tr("Unknown error: network reply was deleted");
    if (replyTooLarge())
        return ServerLimits::replyRefusedText(_reply, _maxReplyBytes);
    if (_reply->hasRawHeader(QByteArrayLiteral("VY-ErrorString")))
        return QString::fromUtf8(_reply->rawHeader(QByteArrayLiteral("VY-ErrorString")));
    return networkReplyErrorString(*_reply);
}

QString AbstractNetworkJob::errorStringParsingBody(QByteArray *body)
{
    const QString base = errorString();
    if (base.isEmpty() || !_reply)
        return QString();

    const QByteArray replyBody = _reply->readAll();
    if (body)
        *body = replyBody;

    const QString extra = extractErrorMessage(replyBody);
    // The server's own error header already is the better text.
    if (!extra.isEmpty() && !_reply->hasRawHeader(QByteArrayLiteral("VY-ErrorString")))
        return QStringLiteral("%1 (%2)").arg(base, extra);
    return base;
}

QString AbstractNetworkJob::errorStringParsingBodyException(const QByteArray &body)
{
    return extractException(body);
}

QString AbstractNetworkJob::replyStatusString()
{
    if (!_reply)
        return errorString();
    if (_reply->error() == QNetworkReply::NoError)
        return QStringLiteral("OK");
    const auto metaEnum = QMetaEnum::fromType<QNetworkReply::NetworkError>();
    return QStringLiteral("%1 %2").arg(QString::fromLatin1(metaEnum.valueToKey(_reply->error())), errorString());
}

ReplyTimerPause::ReplyTimerPause(QNetworkReply *reply)
{
    if (!reply)
        return;
    _timer = reply->property("timer").value<QTimer *>();
    if (_timer)
        _timer->stop();
    // The user's time to decide does not count against the deadline either.
    _deadline = reply->property("deadline").value<QTimer *>();
    if (_deadline && !_deadline->isActive())
        _deadline.clear();
    if (_deadline)
        _deadline->stop();
    _lowSpeed = reply->property("lowSpeed").value<QTimer *>();
    if (_lowSpeed && !_lowSpeed->isActive())
        _lowSpeed.clear();
    if (_lowSpeed)
        _lowSpeed->stop();
}

ReplyTimerPause::~ReplyTimerPause()
{
    if (_timer)
        _timer->start(_timer->interval());
    if (_deadline)
        _deadline->start(_deadline->interval());
    if (_lowSpeed)
        _lowSpeed->start(_lowSpeed->interval());
}

QString extractErrorMessage(const QByteArray &errorResponse)
{
    QXmlStreamReader reader(errorResponse);
    reader.readNextStartElement();
    if (reader.name() != QLatin1String("error"))
        return QString();

    QString exception;
    while (!reader.atEnd() && !reader.hasError()) {
        reader.readNextStartElement();
        if (reader.name() == QLatin1String("message")) {
            const QString message = reader.readElementText();
            if (!message.isEmpty())
                return message;
        } else if (reader.name() == QLatin1String("exception")) {
            exception = reader.readElementText();
        }
    }
    return exception;
}

QString extractException(const QByteArray &errorResponse)
{
    QXmlStreamReader reader(errorResponse);
    reader.readNextStartElement();
    if (reader.name() != QLatin1String("error"))
        return QString();

    while (!reader.atEnd() && !reader.hasError()) {
        reader.readNextStartElement();
        if (reader.name() == QLatin1String("exception"))
            return reader.readElementText();
    }
    return QString();
}

QString errorMessage(const QString &baseError, const QByteArray &body)
{
    QString msg = baseError;
    const QString extra = extractErrorMessage(body);
    if (!extra.isEmpty())
        msg += QStringLiteral(" (%1)").arg(extra);
    return msg;
}

namespace {

    // The text of a failure of the proxy the reply went through, naming
    // it; empty when the reply did not fail at its proxy. The network
    // stack says "Connection refused" alike for a proxy and for the server.
    QString proxyFailureString(const QNetworkReply &reply, const QString &base, int httpStatus)
    {
        if (httpStatus != 0 || !reply.manager())
            return QString();
        const QNetworkProxy proxy = NetworkUtil::proxyFor(*reply.manager(), reply.request().url());
        const bool httpProxy = proxy.type() == QNetworkProxy::HttpProxy || proxy.type() == QNetworkProxy::HttpCachingProxy;
        if (!httpProxy && proxy.type() != QNetworkProxy::Socks5Proxy)
            return QString();
        const QString name = QStringLiteral("%1:%2").arg(proxy.hostName()).arg(proxy.port());
        switch (reply.error()) {
        case QNetworkReply::ProxyConnectionRefusedError:
            return AbstractNetworkJob::tr("The proxy server %1 refused the connection").arg(name);
        case QNetworkReply::ConnectionRefusedError:
            // Through an HTTP proxy the only connection is the one to it;
            // a SOCKS proxy reports so when the server refused.
            if (httpProxy)
                return AbstractNetworkJob::tr("The proxy server %1 refused the connection").arg(name);
            return QString();
        case QNetworkReply::HostNotFoundError:
            if (httpProxy)
                return AbstractNetworkJob::tr("The proxy server %1 could not be reached: %2").arg(name, base);
            return QString();
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyTimeoutError:
            return AbstractNetworkJob::tr("The proxy server %1 could not be reached: %2").arg(name, base);
        case QNetworkReply::ProxyConnectionClosedError:
        case QNetworkReply::ProxyAuthenticationRequiredError:
        case QNetworkReply::UnknownProxyError:
        case QNetworkReply::UnknownNetworkError:
            // The last is what the stack gives when the proxy refuses an
            // https request, or a SOCKS proxy refuses any.
            return AbstractNetworkJob::tr("The proxy server %1 failed: %2").arg(name, base);
        default:
            return QString();
        }
    }

} // namespace

QString networkReplyErrorString(const QNetworkReply &reply)
{
    // The network stack's texts quote the whole URL, query included.
    const QString base = NetworkUtil::withoutUrlSecrets(reply.errorString(), reply.request().url());
    const int httpStatus = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString proxyFailure = proxyFailureString(reply, base, httpStatus);
    if (!proxyFailure.isEmpty())
        return proxyFailure;
    const QString httpReason = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();

    // Only rewrite the text when it is the generic one naming the reason.
    if (httpReason.isEmpty() || httpStatus == 0 || !base.contains(httpReason))
        return base;

    return AbstractNetworkJob::tr("Server replied \"%1 %2\" to \"%3 %4\"")
        .arg(QString::number(httpStatus), httpReason, QString::fromLatin1(HttpLogger::requestVerb(reply.operation(), reply.request())),
            NetworkUtil::loggableUrl(reply.request().url()));
}

}
