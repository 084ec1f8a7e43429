#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QSharedPointer>
#include <QString>

#include <cstring>

// The request and response that pass between a front end (in-process or
// HTTP) and the one protocol implementation in TestServer. Plain values;
// a front end fills a ServerRequest, TestServer returns a ServerResponse.
namespace VYC {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// Header names compare without regard to case; null when absent.
inline const QPair<QByteArray, QByteArray> *findHeader(const HeaderList &headers, const QByteArray &name)
{
    for (const auto &h : headers) {
        if (qstricmp(h.first.constData(), name.constData()) == 0)
            return &h;
    }
    return nullptr;
}

// The header's value; empty when absent.
inline QByteArray headerValue(const HeaderList &headers, const QByteArray &name)
{
    const auto *h = findHeader(headers, name);
    return h ? h->second : QByteArray();
}

struct ServerRequest
{
    QByteArray method;
    QByteArray target; // request target as sent: percent-encoded path and query
    QByteArray host; // host[:port] the client addressed, for absolute links
    bool secure = false; // arrived over TLS
    HeaderList headers;
    QIODevice *body = nullptr; // positioned at the start; may be null
    // Set when the front end spooled the body to a file: the server may keep
    // the file (an upload chunk) instead of copying its bytes.
    QSharedPointer<QIODevice> spooledBody;

    QByteArray header(const QByteArray &name) const { return headerValue(headers, name); }
    bool hasHeader(const QByteArray &name) const { return findHeader(headers, name) != nullptr; }
};

struct ServerResponse
{
    int status = 200;
    HeaderList headers;
    QByteArray body;
    // For file content: read bodyLength bytes from bodyDevice instead of body.
    QSharedPointer<QIODevice> bodyDevice;
    qint64 bodyLength = 0;

    void setHeader(const QByteArray &name, const QByteArray &value)
    {
        for (auto &h : headers) {
            if (qstricmp(h.first.constData(), name.constData()) == 0) {
                h.second = value;
                return;
            }
        }
        headers.append(qMakePair(name, value));
    }
    QByteArray header(const QByteArray &name) const { return headerValue(headers, name); }
    qint64 contentLength() const { return bodyDevice ? bodyLength : body.size(); }
};

// What a front end does besides answering: set by fault rules.
struct TransportFault
{
    int delayMs = 0; // wait before the request is handled
    qint64 dropAfterBytes = -1; // close the connection after this many response bytes
    bool stall = false; // never answer; the connection stays open
    // Answered only when the test calls TestServer::releaseHeld: a request
    // kept waiting exactly as long as the test needs, however slow the machine.
    bool hold = false;
    // Set by the server on a held request: the release that lets it go names it.
    int holdId = 0;
    // The body as a broken server sends it: cut to N bytes with a length
    // that says so (-1: whole), N bytes longer than the content, with no
    // length (it ends with the connection), or in chunked coding (with
    // dropAfterBytes, the connection closes before the last chunk).
    qint64 truncateBodyTo = -1;
    qint64 padBodyBy = 0;
    bool noLength = false;
    bool chunked = false;
    // The body goes out one byte every trickleMs milliseconds (HTTP front
    // end): never still long enough for an inactivity time-out.
    int trickleMs = 0;
    // The body goes out at this many bytes a second, a tenth of it every
    // 100 ms (HTTP front end): a slow but steady link.
    qint64 rateBytesPerSecond = 0;
    // The body (after padding) goes out gzip-compressed with
    // "Content-Encoding: gzip", whatever the request asked for: a padded
    // body of gigabytes is a few megabytes on the wire.
    bool gzip = false;
    // Headers the answer goes without, as a server that forgets them.
    QList<QByteArray> droppedHeaders;
    // The status line's reason phrase, when not the standard one.
    QByteArray reason;

    bool shapesBody() const { return truncateBodyTo >= 0 || padBodyBy > 0 || noLength || chunked || gzip; }
};

// Leaves out the headers `fault` drops: the front ends call it after the
// server has answered, for answers with and without a body.
inline void dropResponseHeaders(const TransportFault &fault, ServerResponse *response)
{
    for (const QByteArray &name : fault.droppedHeaders) {
        for (int i = response->headers.size() - 1; i >= 0; --i) {
            if (qstricmp(response->headers.at(i).first.constData(), name.constData()) == 0)
                response->headers.removeAt(i);
        }
    }
}

// A body followed by filler bytes that are made only as they are read, so
// that a padding of gigabytes costs no memory.
class PaddedBody : public QIODevice
{
public:
    PaddedBody(const QByteArray &head, qint64 padding)
        : _head(head)
        , _padding(padding)
    {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return _head.size() - _pos + _padding + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        qint64 n = 0;
        if (_pos < _head.size()) {
            n = qMin<qint64>(maxSize, _head.size() - _pos);
            memcpy(data, _head.constData() + _pos, size_t(n));
            _pos += int(n);
        }
        const qint64 fill = qMin(maxSize - n, _padding);
        memset(data + n, '#', size_t(fill));
        _padding -= fill;
        n += fill;
        return n > 0 ? n : -1;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray _head;
    int _pos = 0;
    qint64 _padding;
};

// The first `length` bytes of `device` in the gzip format, read and packed
// block by block.
QByteArray gzipCompress(QIODevice *device, qint64 length);

// Applies the body faults of `fault` to a response: the front ends call it
// after the server has answered.
inline void shapeResponseBody(const TransportFault &fault, ServerResponse *response)
{
    if (!fault.shapesBody() || response->status == 204 || response->status == 304 || response->status < 200)
        return;
    if (fault.truncateBodyTo >= 0 || fault.padBodyBy > 0) {
        QByteArray body = response->bodyDevice ? response->bodyDevice->read(response->bodyLength) : response->body;
        response->bodyDevice.reset();
        response->bodyLength = 0;
        if (fault.truncateBodyTo >= 0)
            body.truncate(int(qMin<qint64>(fault.truncateBodyTo, body.size())));
        if (fault.padBodyBy > 0) {
            response->body.clear();
            response->bodyLength = body.size() + fault.padBodyBy;
            response->bodyDevice = QSharedPointer<QIODevice>(new PaddedBody(body, fault.padBodyBy));
        } else {
            response->body = body;
        }
        response->setHeader("Content-Length", QByteArray::number(response->contentLength()));
    }
    if (fault.gzip) {
        QByteArray packed;
        if (response->bodyDevice)
            packed = gzipCompress(response->bodyDevice.data(), response->bodyLength);
        else {
            QBuffer plain(&response->body);
            plain.open(QIODevice::ReadOnly);
            packed = gzipCompress(&plain, response->body.size());
        }
        response->bodyDevice.reset();
        response->bodyLength = 0;
        response->body = packed;
        response->setHeader("Content-Encoding", "gzip");
        response->setHeader("Content-Length", QByteArray::number(packed.size()));
    }
    if (fault.noLength || fault.chunked) {
        for (int i = response->headers.size() - 1; i >= 0; --i) {
            if (qstricmp(response->headers.at(i).first.constData(), "Content-Length") == 0)
                response->headers.removeAt(i);
        }
    }
    if (fault.chunked)
        response->setHeader("Transfer-Encoding", "chunked");
}

// Reason phrases for the status lines and error texts of both front ends.
inline QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100: return QByteArrayLiteral("Continue");
    case 200: return QByteArrayLiteral("OK");
    case 201: return QByteArrayLiteral("Created");
    case 202: return QByteArrayLiteral("Accepted");
    case 204: return QByteArrayLiteral("No Content");
    case 206: return QByteArrayLiteral("Partial Content");
    case 207: return QByteArrayLiteral("Multi-Status");
    case 301: return QByteArrayLiteral("Moved Permanently");
    case 302: return QByteArrayLiteral("Found");
    case 304: return QByteArrayLiteral("Not Modified");
    case 307: return QByteArrayLiteral("Temporary Redirect");
    case 308: return QByteArrayLiteral("Permanent Redirect");
    case 400: return QByteArrayLiteral("Bad Request");
    case 401: return QByteArrayLiteral("Unauthorized");
    case 403: return QByteArrayLiteral("Forbidden");
    case 404: return QByteArrayLiteral("Not Found");
    case 405: return QByteArrayLiteral("Method Not Allowed");
    case 409: return QByteArrayLiteral("Conflict");
    case 411: return QByteArrayLiteral("Length Required");
    case 412: return QByteArrayLiteral("Precondition Failed");
    case 413: return QByteArrayLiteral("Payload Too Large");
    case 415: return QByteArrayLiteral("Unsupported Media Type");
    case 416: return QByteArrayLiteral("Range Not Satisfiable");
    case 423: return QByteArrayLiteral("Locked");
    case 424: return QByteArrayLiteral("Failed Dependency");
    case 500: return QByteArrayLiteral("Internal Server Error");
    case 501: return QByteArrayLiteral("Not Implemented");
    case 502: return QByteArrayLiteral("Bad Gateway");
    case 503: return QByteArrayLiteral("Service Unavailable");
    case 507: return QByteArrayLiteral("Insufficient Storage");
    default: return QByteArrayLiteral("Status");
    }
}

} // namespace VYC
