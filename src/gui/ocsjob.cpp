#include "ocsjob.h"

#include <QBuffer>
#include <QJsonObject>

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
    setPath(path() + QLatin1Char('/') + segment);
}

void OcsJob::start()
{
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

    QUrl url = Utility::concatUrlPath(account()->url(), path());
    // Already encoded above; strict mode keeps every escape as it is.
    url.setQuery(QString::fromLatin1(queryItems.join('&')), QUrl::StrictMode);
    sendRequest(_verb, url, _request, buffer);
    AbstractNetworkJob::start();
}

bool OcsJob::finished()
{
    const QByteArray replyData = reply()->readAll();

    QJsonParseError error{};
    QString message;
    int statusCode = 0;
    const auto json = QJsonDocument::fromJson(replyData, &error);
    const QUrl requestUrl = Utility::concatUrlPath(account()->url(), path());

    if (error.error != QJsonParseError::NoError) {
        statusCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        qCWarning(lcOcs) << "Could not parse reply to" << _verb << requestUrl.toDisplayString() << paramsForLog(_params)
                         << error.errorString() << ":" << replyData;
    } else {
        statusCode = jsonStatusCode(json, message);
    }

    if (_passStatusCodes.contains(statusCode)) {
        // Exactly "ETag": the header list keeps the case the server sent.
        if (reply()->rawHeaderList().contains(QByteArrayLiteral("ETag")))
            emit etagResponseHeaderReceived(reply()->rawHeader(QByteArrayLiteral("ETag")), statusCode);
        emit jobFinished(json, statusCode);
    } else {
        qCWarning(lcOcs) << "Reply to" << _verb << requestUrl.toDisplayString() << paramsForLog(_params)
                         << "has unexpected status code:" << statusCode << replyData;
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
