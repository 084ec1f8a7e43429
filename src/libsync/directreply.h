#pragma once

#include <QAuthenticator>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>

#include <functional>

#include "syncexport.h"

namespace VYC {

// What the replies that send on a connection of our own share. Each stands
// in for a reply of the access manager and behaves like one to its caller.
// When its own connection cannot be used (a certificate that does not
// verify), it hands the request to the access manager instead ("the regular
// way"); from then on abort, certificate questions and the answer go through
// that reply. Lives on the access manager's thread.
class SYNC_EXPORT DirectReply : public QNetworkReply
{
    Q_OBJECT
public:
    // Sends the same request the regular way.
    using Fallback = std::function<QNetworkReply *()>;

    ~DirectReply() override;

    void abort() override;
    void ignoreSslErrors() override;

signals:
    // The response's cookies, for the caller's cookie jar.
    void cookiesReceived(const QByteArray &setCookieHeader, const QUrl &url);
    // A 401 with a challenge, where Qt's access manager would emit its
    // authenticationRequired(); the caller's credentials learn of the
    // rejection through it. Credentials filled in are not used: the request
    // is not sent again.
    void authenticationChallenged(QAuthenticator *authenticator);

protected:
    DirectReply(const QNetworkRequest &request, QNetworkAccessManager::Operation operation, Fallback fallback,
        QObject *parent);

    // Ends the transfer on our own connection for abort().
    virtual void abortDirect() = 0;
    // The configuration of our own connection, for sslConfiguration().
    virtual QSslConfiguration directSslConfiguration() const { return {}; }
    // Forwards what the caller needs of the regular reply beyond the
    // certificate questions, which are forwarded here.
    virtual void forwardFallback(QNetworkReply *reply) = 0;

    void ignoreSslErrorsImplementation(const QList<QSslError> &errors) override;
    void sslConfigurationImplementation(QSslConfiguration &configuration) const override;

    // Whether `request` can go on a connection of our own at all: plain
    // HTTP(S) without credentials in the URL, not synchronous, and no
    // proxy between (proxies are the access manager's business).
    static bool canSendDirectly(const QNetworkAccessManager &manager, const QNetworkRequest &request);

    bool canFallBack() const { return bool(_fallback); }
    // Sends the request the regular way and follows that reply.
    void fallBack();
    QNetworkReply *fallbackReply() const { return _fallbackReply.data(); }
    // Copies status, reason, redirect target and headers of the regular reply.
    void copyMetaData(QNetworkReply *reply);

    // Sets status and headers of an answer as Qt's replies set them:
    // repeated headers joined, the redirect target, the cookies announced.
    void applyHead(int status, const QByteArray &reason, const QList<QPair<QByteArray, QByteArray>> &headers);
    void finishWithError(NetworkError code, const QString &text);
    void finish();

private:
    QPointer<QNetworkReply> _fallbackReply;
    Fallback _fallback;
};

}
