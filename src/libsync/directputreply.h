#pragma once

#include <QPointer>

#include "localfilehandle.h"
#include "directreply.h"
#include "syncexport.h"

namespace VYC {

class DirectPutThread;

// A PUT whose body is a range of a local file, sent on a connection of its
// own from a worker thread in large writes.
//
// Qt's access manager passes an upload body to its network thread 16 KiB at
// a time, one thread round trip each; on a fast link that caps one request
// near 200 MB/s. Large uploads without a proxy or bandwidth limit go this way
// instead. To its caller the reply behaves like the access manager's own:
// status, headers, attributes, error codes and texts, progress and abort.
//
// When the server's certificate does not verify, nothing is sent here: the
// request goes the regular way instead, where the account's certificate
// handling (approved certificates, asking the user) takes place.
class SYNC_EXPORT DirectPutReply : public DirectReply
{
    Q_OBJECT
public:
    // Whether a PUT of `body` to `request`'s URL can go this way through
    // `manager`.
    static bool canSend(const QNetworkAccessManager &manager, const QNetworkRequest &request, QIODevice *body);

    // Bodies below this size gain nothing from a connection of their own.
    static constexpr qint64 minimumBodySize = 4 * 1024 * 1024;

    // `request` carries every header to send (the caller has added
    // credentials and cookies). `fallback` sends the same request the
    // regular way. The body is read from `handle` when it is set, else from
    // the file by its name.
    DirectPutReply(const QNetworkRequest &request, const LocalFileHandlePtr &handle, const QString &fileName, qint64 start,
        qint64 size, Fallback fallback, QObject *parent = nullptr);
    ~DirectPutReply() override;

    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    void abortDirect() override;
    void forwardFallback(QNetworkReply *reply) override;

private:
    void onThreadFinished();

    QPointer<DirectPutThread> _thread;
    QByteArray _body;
    qint64 _readPos = 0;
};

}
