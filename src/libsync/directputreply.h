#pragma once

#include <QAuthenticator>
#include <QList>
#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>

#include <functional>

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
class SYNC_EXPORT DirectPutReply : public QNetworkReply
{
    Q_OBJECT
public:
    using Fallback = std::function<QNetworkReply *()>;

    // Whether a PUT of `body` to `request`'s URL can go this way through
    // `manager`.
    static bool canSend(const QNetworkAccessManager &manager, const QNetworkRequest &request, QIODevice *body);

    // Bodies below this size gain nothing from a connection of their own.
    static constexpr qint64 minimumBodySize = 4 * 1024 * 1024;

    // `request` carries every header to send (the caller has added
    // credentials and cookies). `fallback` sends the same request the
    // regular way.
    DirectPutReply(const QNetworkRequest &request, const QString &fileName, qint64 start, qint64 size,
        Fallback fallback, QObject *parent = nullptr);
    ~DirectPutReply() override;

    void abort() override;
    void ignoreSslErrors() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

signals:
    // The response's cookies, for the caller's cookie jar.
    void cookiesReceived(const QByteArray &setCookieHeader, const QUrl &url);
    // A 401 with a challenge, where Qt's access manager would emit its
    // authenticationRequired(); the caller's credentials learn of the
    // rejection through it. Credentials filled in are not used: the request
    // is not sent again.
    void authenticationChallenged(QAuthenticator *authenticator);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    void ignoreSslErrorsImplementation(const QList<QSslError> &errors) override;
    void sslConfigurationImplementation(QSslConfiguration &configuration) const override;

private:
    void onThreadFinished();
    void adoptFallback(QNetworkReply *reply);
    void finishWithError(NetworkError code, const QString &text);
    void finish();

    QPointer<DirectPutThread> _thread;
    QPointer<QNetworkReply> _fallbackReply;
    Fallback _fallback;
    QByteArray _body;
    qint64 _readPos = 0;
};

}
