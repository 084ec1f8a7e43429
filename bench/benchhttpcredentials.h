// Logging in to the test server's HTTP front end from a benchmark: the
// client's own access manager, sending Basic authentication with every
// request, and the credentials that hand it to the account.

#pragma once

#include <QNetworkReply>
#include <QNetworkRequest>

#include "accessmanager.h"
#include "creds/abstractcredentials.h"

namespace BenchCommon {

class HttpBasicAccessManager : public VYC::AccessManager
{
public:
    HttpBasicAccessManager(const QString &user, const QString &password)
        : _auth("Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64())
    {
    }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
    {
        QNetworkRequest req(request);
        req.setRawHeader("Authorization", _auth);
        return VYC::AccessManager::createRequest(op, req, outgoingData);
    }

private:
    QByteArray _auth;
};

class HttpBasicCredentials : public VYC::AbstractCredentials
{
public:
    HttpBasicCredentials(const QString &user, const QString &password)
        : _user(user)
        , _password(password)
    {
    }
    QString authType() const override { return QStringLiteral("basic"); }
    QString user() const override { return _user; }
    QString password() const override { return _password; }
    QNetworkAccessManager *createQNAM() const override { return new HttpBasicAccessManager(_user, _password); }
    bool ready() const override { return true; }
    void fetchFromKeychain() override { emit fetched(); }
    void askFromUser() override { emit asked(); }
    bool stillValid(QNetworkReply *reply) override { return reply->error() != QNetworkReply::AuthenticationRequiredError; }
    void persist() override {}
    void invalidateToken() override {}
    void forgetSensitiveData() override {}

private:
    QString _user;
    QString _password;
};

} // namespace BenchCommon
