#include "ocsjob.h"

#include <QBuffer>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>

#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcOcs, "skarvelin.gui.sharing.ocs", QtInfoMsg)

namespace {

// Only the unreserved characters stay as they are, so a "+" or "&" in a
// value can never be read as a separator by the server.
QByteArray encodePair(const QString &name, const QString &value)
{
    return QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
}

QString paramsForLog(const QHash<QString, QString> &params)
{
    QStringList pairs;
    for (auto it = params.cbegin(); it != params.cend(); ++it) {
        // Passwords of shares travel as parameters; they never reach a log.
        const bool secret = it.key() == QLatin1String("password");
        pairs.append(QLatin1Char('(') + it.key() + QLatin1String(", ")
            + (secret ? QStringLiteral("<redacted>") : it.value()) + QLatin1Char(')'));
    }
    return pairs.join(QLatin1Char(' '));
}

// A reply body for a warning. Share replies hold link tokens, public link
// URLs and, for links, the password hash in "share_with": those values are
// masked, also in a body that is cut short or not JSON at all.
QString bodyForLog(const QByteArray &body)
{
    static const QRegularExpression members(
        QStringLiteral("(\"(?:password|token|url|share_with)\"\\s*:\\s*\")(?:[^\"\\\\]|\\\\.)*(\"?)"));
    static const QRegularExpression links(QStringLiteral("(\\\\?/s\\\\?/|[?&]t=)[^\"&\\s/\\\\?#]+"));
    QString text = QString::fromUtf8(body);
    text.replace(members, QStringLiteral("\\1<redacted>\\2"));
    text.replace(links, QStringLiteral("\\1<redacted>"));
    return text;
}

}

OcsJob::OcsJob(AccountPtr account)
    : AbstractNetworkJob(account, QString())
{
    _passStatusCodes.append(100);
    _passStatusCodes.append(200);
    _passStatusCodes.append(304);
    setIgnoreCredentialFailure(true);
}

void OcsJob::setVerb(const QByteArray &verb)
{
    _verb = verb;
}

void OcsJob::setParameter(const QString &name, const QString &value)
{
    _params.insert(name, value);
}

void OcsJob::addAcceptedStatusCode(int code)
{
    _passStatusCodes.append(code);
}

void OcsJob::addRawHeader(const QByteArray &headerName, const QByteArray &value)
{
    _request.setRawHeader(headerName, value);
}

void OcsJob::appendPathSegment(const QString &segment)
{
    const QString encoded = Utility::encodedPathSegment(segment);
    if (encoded.isEmpty()) {
        _segmentRefused = true;
        _refusedSegment = segment;
        return;
    }
    _segments.append(encoded);
}

QUrl OcsJob::requestUrl() const
{
    QUrl url = Utility::concatUrlPath(account()->url(), path());
    if (!_segments.isEmpty()) {
        QString encodedPath = url.path(QUrl::FullyEncoded);
        if (!encodedPath.endsWith(QLatin1Char('/')))
            encodedPath += QLatin1Char('/');
        url.setPath(encodedPath + _segments.join(QLatin1Char('/')), QUrl::TolerantMode);
    }
    return url;
}

void OcsJob::start()
{
    if (_segmentRefused) {
        // Nothing is sent; the one result still arrives from the event loop,
        // as it would for a request.
        qCWarning(lcOcs) << "Not sending" << _verb << "to" << path() << "for the identifier" << _refusedSegment;
        const QString message = tr("The server gave an identifier that cannot address a single item: \"%1\"").arg(_refusedSegment);
        QTimer::singleShot(0, this, [this, message] {
            emit ocsError(0, message);
            deleteLater();
        });
        return;
    }
    addRawHeader(QByteArrayLiteral("Ocs-APIREQUEST"), QByteArrayLiteral("true"));
    addRawHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/x-www-form-urlencoded"));

    auto *buffer = new QBuffer;
    QList<QByteArray> queryItems;

    if (_verb == "GET") {
        for (auto it = _params.cbegin(); it != _params.cend(); ++it)
            queryItems.append(encodePair(it.key(), it.value()));
    } else if (_verb == "POST" || _verb == "PUT") {
        QList<QByteArray> pairs;
        for (auto it = _params.cbegin(); it != _params.cend(); ++it)
            pairs.append(encodePair(it.key(), it.value()));
        buffer->setData(pairs.join('&'));
    }
    queryItems.append(QByteArrayLiteral("format=json"));
    // The access manager reads the body from the device: it must be open.
    buffer->open(QIODevice::ReadOnly);

    QUrl url = requestUrl();
    // Already encoded above; strict mode keeps every escape as it is.
    url.setQuery(QString::fromLatin1(queryItems.join('&')), QUrl::StrictMode);
    sendRequest(_verb, url, _request, buffer);
    AbstractNetworkJob::start();
}

bool OcsJob::finished()
{
    if (replyTooLarge()) {
        emit ocsError(0, errorString());
        return true;
    }
    const QByteArray replyData = reply()->readAll();

    QJsonParseError error{};
    QString message;
    int statusCode = 0;
    const auto json = QJsonDocument::fromJson(replyData, &error);
    const QUrl url = requestUrl();

    if (error.error != QJsonParseError::NoError) {
        statusCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        qCWarning(lcOcs) << "Could not parse reply to" << _verb << url.toDisplayString() << paramsForLog(_params)
                         << error.errorString() << ":" << bodyForLog(replyData);
    } else {
        statusCode = jsonStatusCode(json, message);
    }

    if (_passStatusCodes.contains(statusCode)) {
        // Exactly "ETag": the header list keeps the case the server sent.
        if (reply()->rawHeaderList().contains(QByteArrayLiteral("ETag")))
            emit etagResponseHeaderReceived(reply()->rawHeader(QByteArrayLiteral("ETag")), statusCode);
        emit jobFinished(json, statusCode);
    } else {
        qCWarning(lcOcs) << "Reply to" << _verb << url.toDisplayString() << paramsForLog(_params)
                         << "has unexpected status code:" << statusCode << bodyForLog(replyData);
        emit ocsError(statusCode, message);
    }
    return true;
}

int OcsJob::jsonStatusCode(const QJsonDocument &json, QString &message)
{
    const auto meta = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("meta")).toObject();
    message = meta.value(QStringLiteral("message")).toString();
    return meta.value(QStringLiteral("statuscode")).toInt();
}

}
