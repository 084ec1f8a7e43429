#pragma once

#include <QPointer>
#include <QTcpServer>
#include <QUrl>

#include <memory>

class QNetworkReply;
class QTcpSocket;

namespace VYC {

class Account;

// The OAuth2 authorization-code login of one account: opens the server's
// authorisation page in the system browser, waits on the loopback interface
// (127.0.0.1 and ::1, one port) for the browser's redirect with the code,
// trades the code for tokens and answers the browser with a short page. The
// link carries a random "state" and a PKCE (S256) challenge; a redirect
// without the right state is refused. One result per flow. Owned by the
// wizard's OAuth page or by HttpCredentialsGui; GUI thread.
class OAuth : public QObject
{
    Q_OBJECT
public:
    enum Result {
        NotSupported,
        LoggedIn,
        Error
    };
    Q_ENUM(Result)

    OAuth(Account *account, QObject *parent);
    ~OAuth() override;

    void start();
    bool openBrowser();
    QUrl authorisationLink() const;

    // When set, the login must end with exactly this user.
    QString _expectedUser;

signals:
    void result(VYC::OAuth::Result result, const QString &user = QString(), const QString &token = QString(),
        const QString &refreshToken = QString());

private:
    void onNewConnection(QTcpServer *server);
    void onReadyRead(QTcpSocket *socket);
    void requestTokens(const QString &code, const QPointer<QTcpSocket> &socket);
    void onTokenReply(QNetworkReply *reply, const QPointer<QTcpSocket> &socket);
    quint16 port() const;

    Account *_account;
    QTcpServer _server; // 127.0.0.1
    QTcpServer _server6; // ::1, same port
    QString _state;
    QByteArray _codeVerifier;
    bool _finished = false; // a result was emitted or a code is being traded
};

} // namespace VYC
