/*
 * Turns a failed request's HTTP status or socket error into a QNetworkReply error code, through
 * two stateless functions that do not depend on each other. Neither returns NoError, so the caller
 * must first establish that the request failed: a 200 passed in would come out as ProtocolFailure.
 */
#pragma once

#include <QAbstractSocket>
#include <QNetworkReply>

namespace VYC {

// The error codes Qt's own HTTP replies give, for the replies that send on a
// connection of their own, so that error handling reads the same.

inline QNetworkReply::NetworkError errorForStatus(int status)
{
    switch (status) {
    case 400:
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        break;
    }
    // 500, 501 and 503 have returned above, so this takes the other server errors, such as 502 or
    // 507, and with no upper limit 600 too. It must precede the next test, which would class them
    // as content errors.
    if (status > 500)
        return QNetworkReply::UnknownServerError;
    if (status >= 400)
        return QNetworkReply::UnknownContentError;
    // Only a status below 400 gets here, such as 304 or 0.
    return QNetworkReply::ProtocolFailure;
}

inline QNetworkReply::NetworkError errorForSocket(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError:
        return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
        return QNetworkReply::SslHandshakeFailedError;
    // Socket errors without a case above, such as NetworkError or SslInternalError, can no longer
    // be told apart by the code returned.
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

}
