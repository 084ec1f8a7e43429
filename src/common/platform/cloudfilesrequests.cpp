#include "cloudfilesrequests.h"

#include "cloudfiles.h"
#include "privatelocalserver.h"

#include <QLocalSocket>
#include <QLoggingCategory>
#include <QPointer>

#include <thread>

namespace VYC {
namespace CloudFiles {

Q_LOGGING_CATEGORY(lcCloudFilesRequests, "skarvelin.platform.cloudfiles.requests", QtInfoMsg)

namespace {

    constexpr qint64 maxRequestLine = 64 * 1024;

    // The QPointer turns null when the server is deleted, so a start after a stop creates a new
    // one.
    QPointer<PrivateLocalServer> &server()
    {
        static QPointer<PrivateLocalServer> s;
        return s;
    }

    void answer(QLocalSocket *socket, const QByteArray &line)
    {
        socket->write(line + '\n');
        // Closes only after the pending reply bytes are written.
        socket->disconnectFromServer();
    }

    void handleRequest(QLocalSocket *socket)
    {
        // A partial line stays buffered until a later readyRead completes it.
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > maxRequestLine) {
                answer(socket, "error request too long");
            }
            return;
        }
        QByteArray line = socket->readLine(maxRequestLine);
        line.chop(1);
        // Only the first space separates, so "hydrate /a b" gives the path "/a b". Without a
        // space, left(-1) keeps the whole line and the empty path leads to the usage error.
        const int space = line.indexOf(' ');
        const QByteArray verb = line.left(space);
        const QString path = space > 0 ? QString::fromUtf8(line.mid(space + 1)) : QString();
        if ((verb != "hydrate" && verb != "cancel") || path.isEmpty()) {
            answer(socket, "error usage: hydrate|cancel PATH");
            return;
        }
        qCInfo(lcCloudFilesRequests) << "Request" << verb << path;

        // The request blocks until the provider answered, and the provider
        // answers on this thread: it runs elsewhere.
        QPointer<QLocalSocket> guarded(socket);
        std::thread([guarded, verb, path] {
            QByteArray reply;
            if (verb == "hydrate") {
                const auto outcome = requestFetch(path);
                reply = outcome.status == Ok ? QByteArray("ok") : "error " + statusText(outcome.status).toUtf8();
            } else {
                const long status = requestCancel(path);
                reply = status == Ok ? QByteArray("ok") : "error " + statusText(status).toUtf8();
            }
            // The socket belongs to the server's thread, so the reply is queued there; guarded is
            // null if the client left meanwhile.
            QMetaObject::invokeMethod(
                server(),
                [guarded, reply] {
                    if (guarded)
                        answer(guarded, reply);
                },
                Qt::QueuedConnection);
        }).detach();
    }

}

QString requestServerName()
{
    return QStringLiteral("cfemu");
}

bool startRequestServer()
{
    if (server())
        return true;
    auto s = new PrivateLocalServer;
    if (!s->listenPrivately(requestServerName())) {
        qCWarning(lcCloudFilesRequests) << "Cannot take cloud-files requests:" << s->errorString();
        delete s;
        return false;
    }
    QObject::connect(s, &QLocalServer::newConnection, s, [s] {
        while (QLocalSocket *socket = s->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] { handleRequest(socket); });
            // Data that arrived before the connect above would raise no readyRead of its own.
            if (socket->bytesAvailable() > 0)
                handleRequest(socket);
        }
    });
    server() = s;
    return true;
}

void stopRequestServer()
{
    delete server().data();
}

} // namespace CloudFiles
} // namespace VYC
