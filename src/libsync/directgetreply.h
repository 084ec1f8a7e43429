#pragma once

#include <QByteArray>
#include <QPointer>
#include <QSslConfiguration>

#include <optional>

#include "directreply.h"
#include "syncexport.h"

class QAbstractSocket;

namespace VYC {

class DirectConnectionPool;

// A file download (GET), or a folder listing (PROPFIND with its small XML
// body), on a connection of our own, read on the calling thread.
//
// Qt's access manager does not notice a server that closes the connection in
// the middle of a chunked body once more than the reply's read buffer has
// arrived: the reply neither finishes nor fails until the network time-out,
// minutes later. Here the end of the connection is seen at once; a body that
// is not complete then fails with RemoteHostClosedError. Qt also reads every
// answer's headers one byte per system call, which dominates many small
// downloads; here the socket is read in blocks, and a connection whose answer
// was read to its end goes back to a pool for the next download from the
// same server. To its caller the reply behaves like the access manager's
// own: status, headers, attributes, error codes and texts, read buffer size
// (the socket is not read while the buffer is full), progress and abort.
//
// The read buffer bound holds for every shape of answer. Qt's reader of a
// chunked body keeps reading in its network thread as long as the socket
// has bytes, past the reply's read buffer, so a listing sent in chunks could
// hold far more than its limit before the limit was seen; here nothing is
// read from the socket while the buffer is full.
//
// When the server's certificate does not verify, nothing is sent here: the
// request goes the regular way instead, where the account's certificate
// handling takes place.
class SYNC_EXPORT DirectGetReply : public DirectReply
{
    Q_OBJECT
public:
    // Set by the download and listing jobs on their requests: the number of
    // body bytes expected, -1 when unknown. Requests without it go the
    // regular way.
    static constexpr QNetworkRequest::Attribute ExpectedBodySizeAttribute =
        QNetworkRequest::Attribute(QNetworkRequest::User + 1);

    // Whether `request` can go this way through `manager`: a GET without a
    // body, or a PROPFIND whose body `outgoingData` is a small buffer held
    // in memory. `body` receives that body.
    static bool canSend(const QNetworkAccessManager &manager, const QNetworkRequest &request,
        QNetworkAccessManager::Operation operation = QNetworkAccessManager::GetOperation,
        QIODevice *outgoingData = nullptr, QByteArray *body = nullptr);

    // `request` carries every header to send (the caller has added
    // credentials and cookies). `fallback` sends the same request the
    // regular way. With a `pool`, an idle connection from it is used, and
    // the connection goes back to it after a complete answer; without one,
    // every reply has a connection of its own.
    DirectGetReply(const QNetworkRequest &request, Fallback fallback, DirectConnectionPool *pool = nullptr,
        QObject *parent = nullptr);
    // The same for a request with a verb of its own (PROPFIND) and a body
    // sent whole after the headers.
    DirectGetReply(const QNetworkRequest &request, const QByteArray &verb, const QByteArray &body, Fallback fallback,
        DirectConnectionPool *pool = nullptr, QObject *parent = nullptr);
    ~DirectGetReply() override;

    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }
    void setReadBufferSize(qint64 size) override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    void abortDirect() override;
    QSslConfiguration directSslConfiguration() const override;
    void forwardFallback(QNetworkReply *reply) override;

private:
    enum class State { Head, Length, ChunkSize, ChunkData, ChunkDataEnd, Trailer, UntilClose, Done };
    enum class Step { Progress, NeedInput, NeedRoom, Broken };

    void connectNew();
    void attachSocket(QAbstractSocket *socket);
    // A kept connection that the server closed before answering: the
    // request goes again on a new one. False when that does not apply.
    bool retryOnNewConnection();
    // Gives up the socket once the answer is read to its end: back to the
    // pool when it may carry another request, closed otherwise.
    void releaseSocket();
    void sendHead();
    void onSocketError();
    void onSocketClosed();
    // Reads and decodes what the socket has and announces it.
    void pump();
    void schedulePump();
    // Decodes buffered input into the body until the read buffer is full.
    // False when the answer is broken.
    bool decode();
    Step step();
    bool readInput();
    bool parseHead();
    qint64 room() const;
    qint64 buffered() const { return _body.size() - _bodyPos; }

    QByteArray _verb;
    QByteArray _requestBody;
    QAbstractSocket *_socket = nullptr;
    bool _tls = false;
    bool _reused = false;
    bool _retried = false;
    bool _keepAlive = false;
    bool _headSent = false;
    bool _eof = false;
    bool _broken = false;
    bool _pumpQueued = false;
    // While pump() runs, a read asks for the next pass here instead of
    // queueing it at once: a body that ends in the same pass needs none.
    int _pumpDepth = 0;
    bool _pumpWanted = false;
    bool _announced = true;
    State _state = State::Head;
    int _status = 0;
    QByteArray _reason;
    qint64 _remaining = 0;
    qint64 _received = 0;
    qint64 _total = -1;
    QByteArray _input;
    int _inputPos = 0;
    QByteArray _body;
    int _bodyPos = 0;

    // Kept from a secure connection only: a default one costs a copy of
    // the application's TLS settings for each plain request.
    std::optional<QSslConfiguration> _sslConfiguration;
    QPointer<DirectConnectionPool> _pool;
};

}
