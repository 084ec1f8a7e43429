#include "httplogger.h"

#include <QIODevice>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>

#include "networkutil_p.h"

// Unlike the system's other categories this one carries no maker prefix and
// starts at warnings, so HTTP traffic is logged only on request.
Q_LOGGING_CATEGORY(lcNetworkHttp, "sync.httplogger", QtWarningMsg)

namespace VYC {

namespace {

constexpr qint64 peekSize = 1048576;
const QString redacted = QStringLiteral("[redacted]");

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

bool isTextBody(const QString &contentType)
{
    static const QRegularExpression rx(
        QStringLiteral("^(text/.*|(application/(xml|json|x-www-form-urlencoded)(;|$)))"));
    return rx.match(contentType).hasMatch();
}

// Header values that carry credentials or session state. Names are compared
// without regard to case: HTTP/2 delivers every header name in lower case.
QString headerValueForLog(const QByteArray &name, const QByteArray &value)
{
    const auto is = [&name](const char *candidate) {
        return name.compare(candidate, Qt::CaseInsensitive) == 0;
    };
    if (is("Authorization") || is("Proxy-Authorization")) {
        const bool bearer = value.startsWith("Bearer ");
        return (bearer ? QStringLiteral("Bearer ") : QStringLiteral("Basic ")) + redacted;
    }
    if (is("Cookie") || is("Set-Cookie") || is("e2e-token"))
        return redacted;
    return QString::fromUtf8(value);
}

// Masks the values of fields whose names speak of a password, token or
// secret or a private key: JSON string members, form fields and XML elements.
// The login flow, app-password, token and encryption-key replies carry such
// fields in clear.
QString maskSecrets(QString text)
{
    static const QString names = QStringLiteral("[^\"=&<>\\s]*(?:password|passwd|token|secret|private-?key)[^\"=&<>\\s]*");
    static const QRegularExpression json(
        QStringLiteral("(\"") + names + QStringLiteral("\"\\s*:\\s*\")(?:[^\"\\\\]|\\\\.)*(\")"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression form(
        QStringLiteral("((?:^|&)") + names + QStringLiteral("=)[^&]*"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression xml(
        QStringLiteral("(<((?:[\\w-]+:)?") + names + QStringLiteral(")(?:\\s[^>]*)?>)[^<]*(</\\2>)"),
        QRegularExpression::CaseInsensitiveOption);
    // A public link is its token: whoever has the URL has the share.
    static const QRegularExpression publicLink(
        QStringLiteral("((?:index\\.php\\\\?/s\\\\?/)|(?:public\\.php\\?service=files&(?:amp;)?t=))[^\"&<>\\s/\\\\?#]+"));
    text.replace(json, QStringLiteral("\\1[redacted]\\2"));
    text.replace(form, QStringLiteral("\\1[redacted]"));
    text.replace(xml, QStringLiteral("\\1[redacted]\\3"));
    text.replace(publicLink, QStringLiteral("\\1[redacted]"));
    return text;
}

void logHttp(const QByteArray &verb, const QUrl &url, const QByteArray &id, const QString &contentType,
    const HeaderList &header, QIODevice *device)
{
    const auto reply = qobject_cast<QNetworkReply *>(device);
    const qint64 contentLength = device ? device->size() : 0;

    // User names and passwords can sit in the URL itself.
    QString msg;
    msg += QString::fromUtf8(id) + QStringLiteral(": ");
    if (!reply) {
        msg += QStringLiteral("Request: ") + QString::fromUtf8(verb);
    } else {
        msg += QStringLiteral("Response: ") + QString::fromUtf8(verb) + QLatin1Char(' ')
            + QString::number(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    }
    msg += QLatin1Char(' ') + NetworkUtil::loggableUrl(url) + QStringLiteral(" Header: { ");
    for (const auto &pair : header) {
        msg += QString::fromUtf8(pair.first) + QStringLiteral(": ") + headerValueForLog(pair.first, pair.second)
            + QStringLiteral(", ");
    }
    msg += QStringLiteral("} Data: [");
    if (contentLength > 0) {
        if (isTextBody(contentType)) {
            if (!device->isOpen())
                device->open(QIODevice::ReadOnly);
            // Peeked, not read: the job or the network stack still gets every byte.
            msg += maskSecrets(QString::fromUtf8(device->peek(peekSize)));
            if (contentLength > peekSize)
                msg += QStringLiteral("...(") + QString::number(contentLength - peekSize) + QStringLiteral("bytes elided)");
        } else {
            msg += QString::number(contentLength) + QStringLiteral(" bytes of ") + contentType + QStringLiteral(" data");
        }
    }
    msg += QLatin1Char(']');
    qCInfo(lcNetworkHttp).noquote() << msg;
}

}

QByteArray HttpLogger::requestVerb(QNetworkAccessManager::Operation operation, const QNetworkRequest &request)
{
    switch (operation) {
    case QNetworkAccessManager::HeadOperation:
        return QByteArrayLiteral("HEAD");
    case QNetworkAccessManager::GetOperation:
        return QByteArrayLiteral("GET");
    case QNetworkAccessManager::PutOperation:
        return QByteArrayLiteral("PUT");
    case QNetworkAccessManager::PostOperation:
        return QByteArrayLiteral("POST");
    case QNetworkAccessManager::DeleteOperation:
        return QByteArrayLiteral("DELETE");
    case QNetworkAccessManager::CustomOperation:
        return request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    case QNetworkAccessManager::UnknownOperation:
        break;
    }
    return QByteArray();
}

void HttpLogger::logRequest(QNetworkReply *reply, QNetworkAccessManager::Operation operation, QIODevice *device)
{
    if (!lcNetworkHttp().isInfoEnabled())
        return;

    const QNetworkRequest request = reply->request();
    HeaderList header;
    const auto names = request.rawHeaderList();
    for (const QByteArray &name : names)
        header.append({ name, request.rawHeader(name) });
    logHttp(requestVerb(operation, request), request.url(), request.rawHeader("X-Request-ID"),
        request.header(QNetworkRequest::ContentTypeHeader).toString(), header, device);

    QObject::connect(reply, &QNetworkReply::finished, reply, [reply] {
        logHttp(requestVerb(reply->operation(), reply->request()), reply->url(),
            reply->request().rawHeader("X-Request-ID"),
            reply->header(QNetworkRequest::ContentTypeHeader).toString(), reply->rawHeaderPairs(), reply);
    });
}

}
