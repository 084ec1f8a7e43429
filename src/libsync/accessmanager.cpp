/*
 * Turns each outgoing request into a decorated copy and picks one of three replies for it: a
 * DirectPutReply for an upload that it can send, a DirectGetReply where that one can, and Qt's own
 * reply otherwise. QNetworkAccessManager calls createRequest for get, put, post and custom verbs
 * alike, so the decoration happens in one place. The direct replies work beside Qt's request
 * handling, which is why cookies and authentication challenges are carried between them and the
 * manager by hand.
 */
#include "accessmanager.h"

#include <QLoggingCategory>
#include <QNetworkConfiguration>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QUuid>

#include "cookiejar.h"
#include "directconnectionpool.h"
#include "directgetreply.h"
#include "directputreply.h"
#include "propagateupload.h"
#include "serverlimits.h"
#include "httplogger.h"
#include "networkutil_p.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcAccessManager, "skarvelin.sync.accessmanager", QtInfoMsg)

namespace {

bool http2EnabledByEnvironment()
{
    // Read on the first https request and kept for the life of the process.
    static const bool enabled = [] {
        bool ok = false;
        const int value = qEnvironmentVariableIntValue("FERNWOLD_HTTP2_ENABLED", &ok);
        // Only the number 1 switches HTTP/2 on; an unset variable, or one that is no number,
        // leaves ok false.
        return ok && value == 1;
    }();
    return enabled;
}

}

AccessManager::AccessManager(QObject *parent)
    : QNetworkAccessManager(parent)
    , _directConnections(new DirectConnectionPool(this))
{
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
    setConfiguration(QNetworkConfiguration());
QT_WARNING_POP
    setCookieJar(new CookieJar);
}

QByteArray AccessManager::generateRequestId()
{
    return QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
}

QNetworkReply *AccessManager::createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    QNetworkRequest newRequest(request);

    // A user agent set by the caller is kept, whereas the Accept header below is overwritten.
    if (newRequest.header(QNetworkRequest::UserAgentHeader).isNull())
        newRequest.setHeader(QNetworkRequest::UserAgentHeader, Utility::userAgentString());

    newRequest.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("*/*"));
    if (!newRequest.attribute(CompressedReplyAllowedAttribute).toBool())
        ServerLimits::askForUncompressedReply(&newRequest);

    // Custom requests carry this attribute; for a plain GET or PUT the verb is empty.
    const auto verb = newRequest.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    if (verb == "PROPFIND")
        newRequest.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/xml; charset=utf-8"));

    // Every request, and every re-send of one, gets its own id so that the
    // server log and ours can be matched line by line.
    const auto requestId = generateRequestId();
    qCInfo(lcAccessManager) << op << verb << NetworkUtil::loggableUrl(newRequest.url()) << "has X-Request-ID" << requestId;
    newRequest.setRawHeader(QByteArrayLiteral("X-Request-ID"), requestId);

    if (newRequest.url().scheme() == QLatin1String("https"))
        newRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, http2EnabledByEnvironment());

    // What the access manager would add itself, for the replies that send
    // on a connection of their own.
    auto withCookies = [this](QNetworkRequest direct) {
        // A Cookie header that the caller set wins over the jar.
        if (cookieJar() && !direct.hasRawHeader(QByteArrayLiteral("Cookie"))) {
            const auto cookies = cookieJar()->cookiesForUrl(direct.url());
            if (!cookies.isEmpty())
                direct.setHeader(QNetworkRequest::CookieHeader, QVariant::fromValue(cookies));
        }
        return direct;
    };
    auto storeCookies = [this](const QByteArray &header, const QUrl &url) {
        if (cookieJar())
            cookieJar()->setCookiesFromUrl(QNetworkCookie::parseCookies(header), url);
    };
    auto regular = [this, op, newRequest, outgoingData] {
        // Builds Qt's own reply from the request as decorated so far. Naming the base class keeps
        // the call from coming back into this method and giving the request a second id. The
        // cookies are left out because Qt adds them itself.
        return QNetworkAccessManager::createRequest(op, newRequest, outgoingData);
    };

    QNetworkReply *reply = nullptr;
    if (op == PutOperation && DirectPutReply::canSend(*this, newRequest, outgoingData)) {
        // The cast's result is used without a check, so canSend has to accept nothing but an
        // UploadDevice.
        auto *device = qobject_cast<UploadDevice *>(outgoingData);
        auto *directReply = new DirectPutReply(withCookies(newRequest), device->handle(), device->fileName(), device->start(),
            device->size(), regular, this);
        connect(directReply, &DirectPutReply::cookiesReceived, this, storeCookies);
        // Passed on as the manager's own signal, so that whoever answers authenticationRequired
        // need not know which kind of reply asked.
        connect(directReply, &DirectPutReply::authenticationChallenged, this, [this, directReply](QAuthenticator *authenticator) {
            emit authenticationRequired(directReply, authenticator);
        });
        reply = directReply;
    } else if (QByteArray body; DirectGetReply::canSend(*this, newRequest, op, outgoingData, &body)) {
        // canSend has filled body by now. GET is spelled out because verb is empty for it.
        auto *directReply = new DirectGetReply(withCookies(newRequest), op == GetOperation ? QByteArrayLiteral("GET") : verb,
            body, regular, _directConnections, this);
        connect(directReply, &DirectGetReply::cookiesReceived, this, storeCookies);
        connect(directReply, &DirectGetReply::authenticationChallenged, this, [this, directReply](QAuthenticator *authenticator) {
            emit authenticationRequired(directReply, authenticator);
        });
        reply = directReply;
    } else {
        reply = QNetworkAccessManager::createRequest(op, newRequest, outgoingData);
    }
    HttpLogger::logRequest(reply, op, outgoingData);
    return reply;
}

}
