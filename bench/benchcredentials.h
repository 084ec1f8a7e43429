// Logging in to the in-process test server from a benchmark: an access
// manager that sends Basic authentication with every request, and the
// credentials that hand it to the account.

#pragma once

#include <QNetworkRequest>

#include "creds/abstractcredentials.h"
#include "testserver.h"
#include "testservernam.h"

namespace BenchCommon {

class AuthNam : public VYC::TestServerNam
{
public:
    AuthNam(VYC::TestServer *server, const QString &user, const QString &password)
        : VYC::TestServerNam(server)
        , _auth("Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64())
    {
    }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
    {
        QNetworkRequest req = request;
        req.setRawHeader("Authorization", _auth);
        return VYC::TestServerNam::createRequest(op, req, outgoingData);
    }

private:
    QByteArray _auth;
};

// Nam is AuthNam or a class built like it.
template <typename Nam = AuthNam>
class BenchCredentials : public VYC::AbstractCredentials
{
public:
    BenchCredentials(VYC::TestServer *server, const QString &user, const QString &password)
        : _server(server)
        , _user(user)
        , _password(password)
    {
    }
    QString authType() const override { return QStringLiteral("bench"); }
    QString user() const override { return _user; }
    QString password() const override { return _password; }
    QNetworkAccessManager *createQNAM() const override { return new Nam(_server, _user, _password); }
    bool ready() const override { return true; }
    void fetchFromKeychain() override {}
    void askFromUser() override {}
    bool stillValid(QNetworkReply *) override { return true; }
    void persist() override {}
    void invalidateToken() override {}
    void forgetSensitiveData() override {}

private:
    VYC::TestServer *_server;
    QString _user;
    QString _password;
};

}
