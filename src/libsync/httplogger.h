#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>

#include "syncexport.h"

class QIODevice;
class QNetworkReply;
class QNetworkRequest;

namespace VYC {

// One log line per HTTP request and one per response, tied together by the
// request identifier. The lines go to the category "sync.httplogger", which
// is off below warnings unless a logging rule turns it on. Credentials,
// cookies and secret-looking body fields never reach the log.
// Used on the thread of the access manager that made the reply.
namespace HttpLogger {

    // The verb of a request as the server sees it ("GET", "PROPFIND", ...).
    SYNC_EXPORT QByteArray requestVerb(QNetworkAccessManager::Operation operation, const QNetworkRequest &request);

    // Logs the request now and its response when the reply finishes, both
    // only while the category's info level is enabled.
    SYNC_EXPORT void logRequest(QNetworkReply *reply, QNetworkAccessManager::Operation operation, QIODevice *device);

}

}
