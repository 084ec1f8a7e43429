// The server-probing and OCS request jobs declared in networkjobs.h.

#include "networkjobs.h"

#include <QBuffer>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QSslConfiguration>

#include "creds/abstractcredentials.h"
#include "creds/httpcredentials.h"
#include "networkutil_p.h"
#include "serverlimits.h"
#include "pictures/decoderpool.h"
#include "pictures/droppedpictures.h"
#include "utility.h"
#include "xmlnamespaces.h"

namespace VYC {

// Finds out what kind of server an account points to, sends OCS and other API requests to it, and
// loads avatars, icons and private links. The jobs built on AbstractNetworkJob send their request
// in start() and judge the reply in finished(), which returns true when the job is over and false
// when it still waits for something, such as a second request or a decoded picture. Results leave
// as signals, so a receiver connects before the job gets to answer. DetermineAuthTypeJob and
// IconJob are plain QObjects instead: they watch requests sent through the account and delete
// themselves after reporting.
Q_LOGGING_CATEGORY(lcCheckServerJob, "skarvelin.sync.networkjob.checkserver", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCheckRedirectCostFreeUrlJob, "skarvelin.sync.networkjob.checkredirectcostfreeurl", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSimpleApiJob, "skarvelin.sync.networkjob.simpleapi", QtInfoMsg)
Q_LOGGING_CATEGORY(lcJsonApiJob, "skarvelin.sync.networkjob.jsonapi", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAvatarJob, "skarvelin.sync.networkjob.avatar", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDetermineAuthTypeJob, "skarvelin.sync.networkjob.determineauthtype", QtInfoMsg)

namespace {

const char statusphpC[] = "status.php";
// The trailing slash matters: finished() puts this straight in front of status.php to get the path
// of the second try.
const char skarvelinDirC[] = "skarvelin/";

// Keeps what the GUI shows about the connection's security; empty values
// leave what the account already holds.
void rememberPeerCertificates(const QSslConfiguration &config, const AccountPtr &account)
{
    if (!account)
        return;
    // Each value is tested on its own, so a reply with a certificate chain but no session ticket
    // updates the chain and keeps the older ticket.
    if (!config.peerCertificateChain().isEmpty())
        account->_peerCertificateChain = config.peerCertificateChain();
    if (!config.sessionCipher().isNull())
        account->_sessionCipher = config.sessionCipher();
    if (!config.sessionTicket().isEmpty())
        account->_sessionTicket = config.sessionTicket();
}

// Gives the enum key, such as "ContentNotFoundError", for the log. A value the enum does not know
// has no key and yields an empty string.
QString networkErrorName(QNetworkReply::NetworkError error)
{
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error));
}

}

// ---------------------------------------------------------------------------
// CheckServerJob

CheckServerJob::CheckServerJob(AccountPtr account, QObject *parent)
    : AbstractNetworkJob(account, QLatin1String(statusphpC), parent)
{
    setIgnoreCredentialFailure(true);
    connect(this, &AbstractNetworkJob::redirected, this, &CheckServerJob::slotRedirected);
}

// Runs once for the caller and again from finished() when status.php was not found. Each run takes
// the base URL from the account afresh, so a server URL learned from redirects of the first try is
// dropped.
void CheckServerJob::start()
{
    _serverUrl = account()->url();
    sendRequest(QByteArrayLiteral("GET"), Utility::concatUrlPath(_serverUrl, path()));
    // These signals belong to the reply, not to the job. The connections therefore have to follow
    // sendRequest(), and a second run has to make them again for its new reply.
    connect(reply(), &QNetworkReply::metaDataChanged, this, &CheckServerJob::metaDataChangedSlot);
    connect(reply(), &QNetworkReply::encrypted, this, &CheckServerJob::encryptedSlot);
    AbstractNetworkJob::start();
}

// Emits timeout() only while the reply is still running; a reply that has already finished emits
// nothing here. The job ends itself with deleteLater() and does not pass on to the base class,
// unlike CheckRedirectCostFreeUrlJob.
void CheckServerJob::onTimedOut()
{
    qCWarning(lcCheckServerJob) << "TIMEOUT";
    if (reply() && reply()->isRunning())
        emit timeout(reply()->url());
    else if (!reply())
        qCWarning(lcCheckServerJob) << "Timeout even there was no reply?";
    deleteLater();
}

// A missing or non-text entry gives an empty string.
QString CheckServerJob::version(const QJsonObject &info)
{
    return info.value(QLatin1String("version")).toString();
}

QString CheckServerJob::versionString(const QJsonObject &info)
{
    return info.value(QLatin1String("versionstring")).toString();
}

// Needs a real JSON boolean: a missing entry, or the text "true", counts as false.
bool CheckServerJob::installed(const QJsonObject &info)
{
    return info.value(QLatin1String("installed")).toBool();
}

// Runs as soon as the TLS handshake is done, so the certificates are known to the account even if
// the request itself fails later.
void CheckServerJob::encryptedSlot()
{
    rememberPeerCertificates(reply()->sslConfiguration(), account());
}

// Learns the new base URL from permanent redirects. The own counter advances only with an accepted
// hop, so after a temporary redirect such as a 302 it lags behind redirectCount and later hops no
// longer match.
void CheckServerJob::slotRedirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount)
{
    const int httpCode = NetworkUtil::httpStatus(reply);
    const QString path = targetUrl.path(QUrl::FullyDecoded);
    // The leading slash makes the comparison cover a whole path segment: "/sub/status.php"
    // matches, "/mystatus.php" does not.
    const QString slashStatusPhp = QLatin1Char('/') + QLatin1String(statusphpC);

    // Only an unbroken chain of permanent redirects from the first request
    // tells us where the server now lives.
    if ((httpCode == 301 || httpCode == 308) && redirectCount == _permanentRedirectCount && path.endsWith(slashStatusPhp)) {
        _serverUrl = targetUrl;
        // Cuts the 11 characters of "/status.php" off the end, so "/sub/status.php" leaves "/sub".
        // The path was read fully decoded and has to be written back in DecodedMode, or a literal
        // percent sign in it would be taken for an escape.
        _serverUrl.setPath(path.left(path.size() - slashStatusPhp.size()), QUrl::DecodedMode);
        qCInfo(lcCheckServerJob) << "status.php was permanently redirected to" << targetUrl.toDisplayString()
                                 << "new server url is" << _serverUrl.toDisplayString();
        ++_permanentRedirectCount;
    }
}

void CheckServerJob::metaDataChangedSlot()
{
    // The account takes over the reply's whole TLS configuration here, whereas the helper below
    // copies just the values that are not empty.
    account()->setSslConfiguration(reply()->sslConfiguration());
    rememberPeerCertificates(reply()->sslConfiguration(), account());
}

// Ends in instanceFound() or instanceNotFound(), except after a first "not found", which starts
// the request again and reports nothing yet.
bool CheckServerJob::finished()
{
    // Plain http and failed replies are left out, since a missing ticket says nothing there.
    if (reply()->request().url().scheme() == QLatin1String("https") && reply()->sslConfiguration().sessionTicket().isEmpty()
        && reply()->error() == QNetworkReply::NoError) {
        qCWarning(lcCheckServerJob) << "No SSL session identifier / session ticket is used, this might impact sync performance negatively.";
    }

    // Done once more at the end because TLS 1.3 delivers session tickets after the handshake, when
    // encryptedSlot() has already run.
    rememberPeerCertificates(reply()->sslConfiguration(), account());

    // A server installed in a subdirectory answers there.
    if (reply()->error() == QNetworkReply::ContentNotFoundError && !_subdirectoryTried) {
        // Set before start(), so that a second 404 falls through to the check below and is
        // reported instead of being retried for ever.
        _subdirectoryTried = true;
        setPath(QLatin1String(skarvelinDirC) + QLatin1String(statusphpC));
        start();
        // Logged after start(), when reply() is already the new request.
        qCInfo(lcCheckServerJob) << "Retrying with" << reply()->url().toDisplayString();
        // The second request is under way, so the job must not be ended yet.
        return false;
    }

    // peek() leaves the data in the reply, so receivers of instanceNotFound() can still read it.
    // No more than 4 KiB is looked at: a JSON object that does not end within them fails to parse
    // and counts as no instance.
    const QByteArray body = reply()->peek(4 * 1024);
    const int httpStatusCode = NetworkUtil::httpStatus(reply());
    if (body.isEmpty() || httpStatusCode != 200) {
        qCWarning(lcCheckServerJob) << "error: status.php replied " << httpStatusCode << body;
        emit instanceNotFound(reply());
    } else {
        QJsonParseError error{};
        const auto status = QJsonDocument::fromJson(body, &error);
        // empty or invalid response
        if (error.error != QJsonParseError::NoError || status.isNull()) {
            // This only logs. The document is null after a parse error, its object() is empty, and
            // the test for "installed" below then leads to instanceNotFound().
            qCWarning(lcCheckServerJob) << "status.php from server is not valid JSON!" << body
                                        << reply()->request().url().toDisplayString() << error.errorString();
        }

        qCInfo(lcCheckServerJob) << "status.php returns: " << status << " " << networkErrorName(reply()->error())
                                 << " Reply: " << reply();
        // The key has to be present, whatever its value: a server that answers "installed": false
        // is still reported as found, and receivers ask installed() for the rest.
        if (status.object().contains(QLatin1String("installed"))) {
            emit instanceFound(_serverUrl, status.object());
        } else {
            qCWarning(lcCheckServerJob) << "No proper answer on " << reply()->url().toDisplayString();
            emit instanceNotFound(reply());
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// CheckRedirectCostFreeUrlJob

CheckRedirectCostFreeUrlJob::CheckRedirectCostFreeUrlJob(const AccountPtr &account, QObject *parent)
    : AbstractNetworkJob(account, QLatin1String(statusphpC), parent)
{
    setIgnoreCredentialFailure(true);
}

// Asks for /index.php/204 under the account's URL, not for the status.php path given to the
// constructor. Redirects are not followed, so that finished() sees the status of the first answer
// itself.
void CheckRedirectCostFreeUrlJob::start()
{
    setFollowRedirects(false);
    sendRequest(QByteArrayLiteral("GET"), Utility::concatUrlPath(account()->url(), QStringLiteral("/index.php/204")));
    AbstractNetworkJob::start();
}

void CheckRedirectCostFreeUrlJob::onTimedOut()
{
    qCDebug(lcCheckRedirectCostFreeUrlJob) << "TIMEOUT";
    if (reply() && reply()->isRunning())
        emit timeout(reply()->url());
    else if (!reply())
        qCDebug(lcCheckRedirectCostFreeUrlJob) << "Timeout without a reply?";
    // Unlike in CheckServerJob, the base class goes on from here and the job does not delete
    // itself.
    AbstractNetworkJob::onTimedOut();
}

bool CheckRedirectCostFreeUrlJob::finished()
{
    const int statusCode = NetworkUtil::httpStatus(reply());
    // The range only decides about the log line. The status goes out in either case, a 204 just
    // like a 302, and the receiver draws the conclusion.
    if (statusCode >= 301 && statusCode <= 307) {
        const auto redirectionTarget = reply()->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        qCDebug(lcCheckRedirectCostFreeUrlJob) << "Redirecting cost-free URL" << reply()->url().toDisplayString()
                                               << " to" << redirectionTarget.toDisplayString();
    }
    emit jobFinished(statusCode);
    return true;
}

// ---------------------------------------------------------------------------
// SimpleApiJob and JsonApiJob

SimpleApiJob::SimpleApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

// A valid URL set here takes the place of the account URL and path in start().
void SimpleApiJob::setUrl(const QUrl &url)
{
    _url = url;
}

// An empty body means that start() sends the request without one.
void SimpleApiJob::setBody(const QByteArray &body)
{
    _body = body;
    // Bodies may carry passwords or tokens: log their size only.
    qCDebug(lcSimpleApiJob) << "Set body for request:" << _body.size() << "bytes";
}

void SimpleApiJob::setVerb(Verb value)
{
    _verb = value;
}

// Replaces the whole set of parameters, so a second call drops those of the first.
void SimpleApiJob::addQueryParams(const QUrlQuery &params)
{
    _additionalParams = params;
}

// Setting the same header again replaces its value. OCS-APIREQUEST is set by start() in any case
// and cannot be changed here.
void SimpleApiJob::addRawHeader(const QByteArray &headerName, const QByteArray &value)
{
    _request.setRawHeader(headerName, value);
}

// Refers to the member itself, so a change made through it is sent by start(). JsonApiJob reads
// the serialised size here.
QByteArray &SimpleApiJob::body()
{
    return _body;
}

// JsonApiJob sets the content type through this reference; changes made after start() come too
// late for the request.
QNetworkRequest &SimpleApiJob::request()
{
    return _request;
}

QUrlQuery &SimpleApiJob::additionalParams()
{
    return _additionalParams;
}

// The switch has no default, so compilers can warn when a new verb is not handled. A value outside
// the enum ends up as GET.
QByteArray SimpleApiJob::verbToString() const
{
    switch (_verb) {
    case Verb::Get:
        return QByteArrayLiteral("GET");
    case Verb::Post:
        return QByteArrayLiteral("POST");
    case Verb::Put:
        return QByteArrayLiteral("PUT");
    case Verb::Delete:
        return QByteArrayLiteral("DELETE");
    }
    return QByteArrayLiteral("GET");
}

void SimpleApiJob::start()
{
    _request.setRawHeader(QByteArrayLiteral("OCS-APIREQUEST"), QByteArrayLiteral("true"));
    QUrl url = _url;
    // setQuery() replaces any query the URL came with, even when no parameters were added. What
    // belongs in the query therefore has to go through addQueryParams(). The work is done on a
    // copy, so _url stays as it was set.
    if (url.isValid())
        url.setQuery(_additionalParams);
    else
        url = Utility::concatUrlPath(account()->url(), path(), _additionalParams);
    if (_body.isEmpty())
        sendRequest(verbToString(), url, _request);
    else
        sendRequest(verbToString(), url, _request, _body);
    AbstractNetworkJob::start();
}

bool SimpleApiJob::finished()
{
    const int httpStatusCode = NetworkUtil::httpStatus(reply());
    qCDebug(lcSimpleApiJob) << "result: " << NetworkUtil::withoutPathSecrets(path()) << errorString() << httpStatusCode;
    // Sent for failed requests too; the receiver has to judge the status.
    emit resultReceived(httpStatusCode);
    return true;
}

JsonApiJob::JsonApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : SimpleApiJob(account, path, parent)
{
}

// Serialises the document for SimpleApiJob. A null document gives no bytes, hence no content type
// and no body on the wire, while an empty object still gives its braces and is sent as JSON.
void JsonApiJob::setBody(const QJsonDocument &body)
{
    SimpleApiJob::setBody(body.toJson());
    qCDebug(lcJsonApiJob) << "Set body for request:" << SimpleApiJob::body().size() << "bytes";
    if (!SimpleApiJob::body().isEmpty())
        request().setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
}

// The parameter is appended to the existing ones, so it has to be added once and after any
// addQueryParams(), which would replace it. Without it an OCS server answers in XML.
void JsonApiJob::start()
{
    additionalParams().addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    SimpleApiJob::start();
}

// Each way out emits jsonReceived() exactly once. The status it carries is the one inside the OCS
// envelope where the reply could be evaluated, and the HTTP status after a network error or an
// empty 304.
bool JsonApiJob::finished()
{
    qCInfo(lcJsonApiJob) << "JsonApiJob of" << NetworkUtil::loggableUrl(reply()->request().url()) << "FINISHED WITH STATUS"
                         << replyStatusString();

    const int httpStatusCode = NetworkUtil::httpStatus(reply());

    // Status 0: no usable answer, as for a reply without an OCS status.
    if (replyTooLarge()) {
        // Tested before the network error: a reply refused for its size is aborted and carries an
        // error as well, and the branch below would then report its HTTP status, which may be 200.
        emit jsonReceived(QJsonDocument(), 0);
        return true;
    }

    if (reply()->error() != QNetworkReply::NoError) {
        qCWarning(lcJsonApiJob) << "Network error: " << NetworkUtil::withoutPathSecrets(path()) << errorString() << httpStatusCode;
        // Qt reports HTTP answers such as 401 or 503 as errors, so they arrive here and are passed
        // on with an empty document.
        emit jsonReceived(QJsonDocument(), httpStatusCode);
        return true;
    }

    // Stays 0 when no status can be read from the reply.
    int statusCode = 0;
    const QByteArray body = reply()->readAll();
    QJsonParseError error{};
    const auto json = QJsonDocument::fromJson(body, &error);
    // An XML answer does not parse as JSON, so the receiver gets an empty document, but still with
    // the server's reason: a statuscode element holding 997 yields 997.
    if (body.contains("<?xml version=\"1.0\"?>")) {
        // Static, so the pattern is compiled once and shared by later replies.
        static const QRegularExpression rex(QStringLiteral("<statuscode>(\\d+)</statuscode>"));
        const auto rexMatch = rex.match(QString::fromUtf8(body));
        if (rexMatch.hasMatch())
            statusCode = rexMatch.captured(1).toInt();
    } else if (!body.isEmpty() || httpStatusCode != 304) {
        // From the parsed reply: how the server spaces its JSON, or where
        // a text "statuscode" appears in it, changes nothing.
        const QJsonValue code = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("meta")).toObject()
                                    .value(QStringLiteral("statuscode"));
        // Accepts 200 as well as "200". If a level is missing or is not an object, the lookup
        // gives an undefined value and the status becomes 0.
        statusCode = code.isString() ? code.toString().toInt() : code.toInt();
    } else {
        // Reached only with an empty body and HTTP 304. There is no envelope to read, so the HTTP
        // status itself is reported.
        qCWarning(lcJsonApiJob) << "Nothing changed so nothing to retrieve - status code: " << httpStatusCode;
        statusCode = httpStatusCode;
    }

    // Sent before jsonReceived(), so a receiver of both knows the ETag by the time the content
    // arrives.
    if (reply()->rawHeaderList().contains(QByteArrayLiteral("ETag")))
        emit etagResponseHeaderReceived(reply()->rawHeader(QByteArrayLiteral("ETag")), statusCode);

    // empty or invalid response and status code is != 304 because the body is expected to be empty
    if ((error.error != QJsonParseError::NoError || json.isNull()) && httpStatusCode != 304)
        qCWarning(lcJsonApiJob) << "invalid JSON!" << body.size() << "bytes" << error.errorString();

    // Also sent after a parse error, then with a null document; the status alone does not tell
    // that there is content.
    emit jsonReceived(json, statusCode);
    return true;
}

// ---------------------------------------------------------------------------
// SimpleNetworkJob and DeleteApiJob

SimpleNetworkJob::SimpleNetworkJob(AccountPtr account, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
{
}

// Sends first and then starts the base job, which works on the reply just made. The full URL comes
// from the caller, since this job has an empty path.
QNetworkReply *SimpleNetworkJob::startRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *requestBody)
{
    auto *reply = sendRequest(verb, url, req, requestBody);
    start();
    return reply;
}

bool SimpleNetworkJob::finished()
{
    // The job is over once this returns, so a receiver should read the reply within its slot.
    emit finishedSignal(reply());
    return true;
}

DeleteApiJob::DeleteApiJob(AccountPtr account, const QString &path, QObject *parent)
    : SimpleFileJob(account, path, parent)
{
}

// The path is resolved against the DAV address by makeDavUrl(), although the request carries the
// OCS header.
void DeleteApiJob::start()
{
    QNetworkRequest req;
    req.setRawHeader(QByteArrayLiteral("OCS-APIREQUEST"), QByteArrayLiteral("true"));
    startRequest(QByteArrayLiteral("DELETE"), makeDavUrl(path()), req);
}

// Emits result() once with the HTTP status. After an error the job ends here; otherwise
// SimpleFileJob::finished() completes it, with the body already read.
bool DeleteApiJob::finished()
{
    qCInfo(lcJsonApiJob) << "DeleteApiJob of" << NetworkUtil::loggableUrl(reply()->request().url()) << "FINISHED WITH STATUS"
                         << networkErrorName(reply()->error())
                         << (reply()->error() == QNetworkReply::NoError ? QString() : errorString());

    const int httpStatusCode = NetworkUtil::httpStatus(reply());

    if (reply()->error() != QNetworkReply::NoError) {
        qCWarning(lcJsonApiJob) << "Network error: " << NetworkUtil::withoutPathSecrets(path()) << errorString() << httpStatusCode;
        emit result(httpStatusCode);
        return true;
    }

    const auto replyData = QString::fromUtf8(reply()->readAll());
    qCInfo(lcJsonApiJob) << "DeleteApiJob reply:" << replyData;
    emit result(httpStatusCode);
    return SimpleFileJob::finished();
}

// ---------------------------------------------------------------------------
// AvatarJob

AvatarJob::AvatarJob(AccountPtr account, const QString &userId, int size, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
{
    // Decoded no larger than it is drawn.
    setProperty("avatarSize", size);
    setMaxReplyBytes(ServerLimits::maxImageBytes);
    // The user id is one path segment, whatever characters it holds.
    const QString encodedUser = QString::fromLatin1(QUrl::toPercentEncoding(userId));
    QUrl base;
    QString tail;
    // Picks the address by server version. For user "anna" and size 64, a server before 10.0.0 is
    // asked for index.php/avatar/anna/64, a later one for remote.php/dav/avatars/anna/64.png.
    if (account->serverVersionInt() < Account::makeServerVersion(10, 0, 0)) {
        base = Utility::concatUrlPath(account->url(), QStringLiteral("index.php/avatar"));
        // Both values go in with a single arg() call, so a percent sequence in the encoded id,
        // such as %20, is not mistaken for a place marker.
        tail = QStringLiteral("/%1/%2").arg(encodedUser, QString::number(size));
    } else {
        base = Utility::concatUrlPath(account->url(), QStringLiteral("remote.php/dav/avatars"));
        tail = QStringLiteral("/%1/%2.png").arg(encodedUser, QString::number(size));
    }
    _avatarUrl = base;
    // The tail is already encoded, so the base path is taken encoded too and the sum is parsed in
    // TolerantMode. The user "a/b" stays one segment as a%2Fb; DecodedMode would encode the
    // percent sign again and give a%252Fb.
    _avatarUrl.setPath(base.path(QUrl::FullyEncoded) + tail, QUrl::TolerantMode);
}

void AvatarJob::start()
{
    // Looked up with the account id and URL string under which finished() remembers a failed
    // picture, so both places must form the key alike. No request is sent in this case and
    // finished() does not run, which is why the queued call reports and deletes the job itself.
    // Being queued, it reaches receivers only after start() has returned.
    if (Pictures::droppedLately(account()->id(), _avatarUrl.toString())) {
        // Dropped lately, in this window or another: not asked for again yet.
        QMetaObject::invokeMethod(
            this,
            [this] {
                emit avatarPixmap(QImage());
                deleteLater();
            },
            Qt::QueuedConnection);
        return;
    }
    sendRequest(QByteArrayLiteral("GET"), _avatarUrl, QNetworkRequest());
    AbstractNetworkJob::start();
}

// Cuts a circle out of the picture without scaling it. The result is a square as wide as the
// input: one of 64 by 48 leaves the lowest 16 rows transparent, and a taller one loses what lies
// below its width. A null image gives a null image.
QImage AvatarJob::makeCircularAvatar(const QImage &baseAvatar)
{
    if (baseAvatar.isNull())
        return {};

    const int dim = baseAvatar.width();

    QImage avatar(dim, dim, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, and those outside the circle are never painted.
    avatar.fill(Qt::transparent);

    QPainter painter(&avatar);
    painter.setRenderHint(QPainter::Antialiasing);

    QPainterPath path;
    path.addEllipse(0, 0, dim, dim);
    // The clip has to be set before drawing, as it affects later paint calls only.
    painter.setClipPath(path);

    painter.drawImage(0, 0, baseAvatar);
    painter.end();

    return avatar;
}

bool AvatarJob::finished()
{
    const int httpResultCode = NetworkUtil::httpStatus(reply());
    const QByteArray data = httpResultCode == 200 && reply()->error() == QNetworkReply::NoError ? reply()->readAll() : QByteArray();
    // An HTTP error, a status other than 200 and an empty body all end here with a null image.
    // They are not remembered as dropped, so the next job asks the server again.
    if (data.isEmpty()) {
        emit avatarPixmap(QImage());
        return true;
    }
    // Decoded on another thread within its own time budget: the job stays
    // until the picture is there, without the network's deadline.
    setDeadline(0);
    const int size = property("avatarSize").toInt();
    Pictures::decodeImageLater(
        data, QSize(size, size), QStringLiteral("avatar"), this,
        [this](const QImage &image, bool) {
            // A picture that arrived but gave no image is remembered, so that start() does not
            // fetch it again for a while. Receivers get the null image either way.
            if (!image.isNull())
                qCDebug(lcAvatarJob) << "Retrieved Avatar pixmap!";
            else
                Pictures::rememberDropped(account()->id(), _avatarUrl.toString());
            emit avatarPixmap(image);
            deleteLater();
        },
        account()->id());
    // Keeps the job alive for the callback above, which deletes it after reporting.
    return false;
}

// ---------------------------------------------------------------------------
// DetermineAuthTypeJob

DetermineAuthTypeJob::DetermineAuthTypeJob(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
    // Makes the type known to Qt under this name, so that authType() can pass through queued
    // connections.
    qRegisterMetaType<AuthType>("VYC::DetermineAuthTypeJob::AuthType");
}

// Sends the three probes at once. Their handlers store a result, set a done flag and call
// checkAllDone(), so the answers may come in any order.
void DetermineAuthTypeJob::start()
{
    qCInfo(lcDetermineAuthTypeJob) << "Determining auth type for" << _account->davUrl().toDisplayString();

    QNetworkRequest req;
    // Prevent HttpCredentialsAccessManager from setting an Authorization header.
    req.setAttribute(HttpCredentials::DontAddCredentialsAttribute, true);
    // Don't reuse previous auth credentials
    req.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);

    // Start three parallel requests

    // 1. determines whether it's a basic auth server
    auto *get = _account->sendRequest(QByteArrayLiteral("GET"), _account->url(), req);

    // 2. checks the HTTP auth method.
    auto *propfind = _account->sendRequest(QByteArrayLiteral("PROPFIND"), _account->davUrl(), req);

    // 3. Determines if the old flow has to be used (GS for now). Public,
    // and asked without credentials like the others: a password the server
    // just refused would get a 401 instead of the capabilities.
    QNetworkRequest capabilitiesReq = req;
    // Set on a copy, which keeps the two attributes above; the GET and the PROPFIND go out without
    // this header.
    capabilitiesReq.setRawHeader(QByteArrayLiteral("OCS-APIREQUEST"), QByteArrayLiteral("true"));
    QUrlQuery capabilitiesQuery;
    capabilitiesQuery.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    auto *capabilitiesJob = _account->sendRequest(QByteArrayLiteral("GET"),
        Utility::concatUrlPath(_account->url(), QStringLiteral("/ocs/v2.php/cloud/capabilities"), capabilitiesQuery), capabilitiesReq);

    // The decision waits for the slowest probe, so each one gets its own limit of 30 seconds.
    get->setTimeout(30 * 1000);
    propfind->setTimeout(30 * 1000);
    capabilitiesJob->setTimeout(30 * 1000);
    // A 401 is one of the answers looked for here, not a sign that the account's login has failed.
    get->setIgnoreCredentialFailure(true);
    propfind->setIgnoreCredentialFailure(true);
    capabilitiesJob->setIgnoreCredentialFailure(true);

    connect(get, &SimpleNetworkJob::finishedSignal, this, [this, get]() {
        const auto reply = get->reply();
        const auto wwwAuthenticateHeader = reply->rawHeader(QByteArrayLiteral("WWW-Authenticate"));
        if (reply->error() == QNetworkReply::AuthenticationRequiredError
            && (wwwAuthenticateHeader.startsWith("Basic") || wwwAuthenticateHeader.startsWith("Bearer"))) {
            _getResult = Basic;
        } else {
            // Means no more than "basic auth is not forced": checkAllDone() compares this result
            // with Basic alone.
            _getResult = LoginFlowV2;
        }
        _getDone = true;
        checkAllDone();
    });
    connect(propfind, &SimpleNetworkJob::finishedSignal, this, [this](QNetworkReply *reply) {
        // Lower case, because scheme names may come in any case. Several challenges can share the
        // header, so "bearer " is searched for anywhere in it, not just at the start.
        const auto authChallenge = reply->rawHeader(QByteArrayLiteral("WWW-Authenticate")).toLower();
        if (authChallenge.contains("bearer ")) {
            _propfindResult = OAuth;
        } else {
            if (authChallenge.isEmpty())
                qCWarning(lcDetermineAuthTypeJob) << "Did not receive WWW-Authenticate reply to auth-test PROPFIND";
            else
                qCWarning(lcDetermineAuthTypeJob) << "Unknown WWW-Authenticate reply to auth-test PROPFIND:" << authChallenge;
            _propfindResult = Basic;
        }
        _propfindDone = true;
        checkAllDone();
    });
    connect(capabilitiesJob, &SimpleNetworkJob::finishedSignal, this, [this](QNetworkReply *reply) {
        // A failed request is treated as an empty document, which gives status 0 and so Basic.
        const QJsonDocument json = reply->error() == QNetworkReply::NoError ? QJsonDocument::fromJson(reply->readAll()) : QJsonDocument();
        const int statusCode = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("meta")).toObject()
                                   .value(QStringLiteral("statuscode")).toInt();
        if (statusCode == 200) {
            _capabilitiesResult = LoginFlowV2;

            const auto data = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
            const auto gs = data.value(QStringLiteral("capabilities")).toObject().value(QStringLiteral("globalscale"));
            // WebViewFlow takes a globalscale entry whose desktoplogin is the number 1. Without
            // either of them the result stays LoginFlowV2.
            if (!gs.isUndefined() && !gs.isNull()) {
                const auto flow = gs.toObject().value(QStringLiteral("desktoplogin"));
                if (!flow.isUndefined() && flow.toInt() == 1)
                    _capabilitiesResult = WebViewFlow;
            }
        } else {
            _capabilitiesResult = Basic;
        }
        _capabilitiesDone = true;
        checkAllDone();
    });
}

// Called after each probe, and gets past the test below when the third has answered.
void DetermineAuthTypeJob::checkAllDone()
{
    // Do not conclude before all three probes answered.
    if (!_getDone || !_propfindDone || !_capabilitiesDone)
        return;

    // Later assignments override earlier ones, so their order is the precedence. If the PROPFIND
    // gave OAuth, a version 11 server keeps it, version 12 turns it into WebViewFlow and version
    // 16 into LoginFlowV2. A global scale server goes back to WebViewFlow, and a GET that demanded
    // a login beats them all with Basic.
    auto result = _propfindResult;

    // WebViewFlow > Basic
    if (_account->serverVersionInt() >= Account::makeServerVersion(12, 0, 0))
        result = WebViewFlow;

    // LoginFlowV2 > WebViewFlow > OAuth > Basic
    if (_account->serverVersionInt() >= Account::makeServerVersion(16, 0, 0))
        result = LoginFlowV2;

    // If we determined that we need the webview flow (GS for example) then we switch to that
    if (_capabilitiesResult == WebViewFlow)
        result = WebViewFlow;

    // If we determined that a simple get gave us an authentication required error
    // then the server enforces basic auth and we got no choice but to use this
    if (_getResult == Basic)
        result = Basic;

    qCInfo(lcDetermineAuthTypeJob) << "Auth type for" << _account->davUrl().toDisplayString() << "is" << result;
    emit authType(result);
    deleteLater();
}

// ---------------------------------------------------------------------------
// IconJob

IconJob::IconJob(AccountPtr account, const QUrl &url, QObject *parent)
    : QObject(parent)
{
    // The request is sent from the constructor, so the creator has to connect to the signals right
    // away, before returning to the event loop.
    QNetworkRequest request(url);
    // Redirects are followed by the network layer here. For a URL of the
    // account's own server, where credentials are attached, they must not
    // lead to another origin.
    const bool carriesCredentials = NetworkUtil::sameOrigin(url, account->url());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
        carriesCredentials ? QNetworkRequest::SameOriginRedirectPolicy : QNetworkRequest::NoLessSafeRedirectPolicy);
    const auto reply = account->sendRawRequest(QByteArrayLiteral("GET"), url, request);
    // A reply over the limit is aborted and given UnknownContentError, which finished() then
    // passes on through error().
    ServerLimits::limitReplySize(reply, ServerLimits::maxImageBytes);
    connect(reply, &QNetworkReply::finished, this, &IconJob::finished);
}

// Finds the reply through sender(), so it works only when called by the reply's signal. Emits
// either error() or jobFinished(), once.
void IconJob::finished()
{
    const auto reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    // Both deletions wait for the event loop, so the reply can still be read and the signals sent
    // below.
    deleteLater();
    reply->deleteLater();

    const auto networkError = reply->error();
    if (networkError != QNetworkReply::NoError) {
        emit error(networkError);
        return;
    }

    emit jobFinished(reply->readAll());
}

// ---------------------------------------------------------------------------
// fetchPrivateLinkUrl

void fetchPrivateLinkUrl(AccountPtr account, const QString &remotePath, const QByteArray &numericFileId, QObject *target,
    const std::function<void(const QString &url)> &targetFun)
{
    // The last resort, built from the id the caller already had; it stays empty when there was
    // none.
    QString oldUrl;
    if (!numericFileId.isEmpty())
        oldUrl = account->deprecatedPrivateLinkUrl(numericFileId).toString(QUrl::FullyEncoded);

    // Retrieve the new link by PROPFIND
    auto *job = new PropfindJob(account, remotePath, target);
    // Requested with the namespace prefix, but looked up in the result by the bare names.
    job->setProperties(QList<QByteArray>() << QByteArray(XmlNamespaces::vy) + ":fileid"
                                           << QByteArray(XmlNamespaces::vy) + ":privatelink");
    job->setTimeout(10 * 1000);
    // The lambda copies what it needs, as this function has long returned when the answer comes.
    // With target as context, targetFun is not called once target is gone.
    QObject::connect(job, &PropfindJob::result, target, [=](const QVariantMap &result) {
        const auto privateLinkUrl = result.value(QStringLiteral("privatelink")).toString();
        const auto numericFileId = result.value(QStringLiteral("fileid")).toByteArray();
        // The server's own link comes first, then one built from the id in the reply, which hides
        // the parameter of the same name, and finally oldUrl. The callback may therefore receive
        // an empty string.
        if (!privateLinkUrl.isEmpty()) {
            targetFun(privateLinkUrl);
        } else if (!numericFileId.isEmpty()) {
            targetFun(account->deprecatedPrivateLinkUrl(numericFileId).toString(QUrl::FullyEncoded));
        } else {
            targetFun(oldUrl);
        }
    });
    // A failed request still calls back, so the caller is not left waiting.
    QObject::connect(job, &PropfindJob::finishedWithError, target, [=](QNetworkReply *) { targetFun(oldUrl); });
    job->start();
}

}
