// Benchmarks against a brennova-testserver process over HTTP: the server
// process, the client's own access manager sending Basic authentication with
// every request, the credentials that hand it to the account, and the account.

#pragma once

#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QUrl>

#include <csignal>
#include <sys/prctl.h>

#include "accessmanager.h"
#include "account.h"
#include "creds/abstractcredentials.h"
#include "testserver.h"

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

// A brennova-testserver process on a free loopback port with one user.
// Without a data folder it keeps the files in memory.
// A QProcess whose child is told to stop when the benchmark dies, so a
// crashed run leaves no server behind holding its output pipe open.
class ChildProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, SIGTERM); }
};

class ServerProcess
{
public:
    ServerProcess(const QString &user, const QString &password)
        : _user(user)
        , _password(password)
    {
    }
    bool start(const QString &program, const QString &dataDir)
    {
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args = { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--user"),
            _user + QLatin1Char(':') + _password };
        if (!dataDir.isEmpty())
            args << QStringLiteral("--data") << dataDir;
        _process.start(program, args);
        if (!_process.waitForReadyRead(20000))
            return false;
        _url = QString::fromUtf8(_process.readLine().trimmed()).section(QLatin1Char(' '), -1);
        return _url.startsWith(QLatin1String("http"));
    }
    ~ServerProcess()
    {
        _process.terminate();
        _process.waitForFinished(10000);
    }
    QString url() const { return _url; }
    QString davRoot() const { return _url + QStringLiteral("/remote.php/dav/files/") + _user; }

private:
    QString _user;
    QString _password;
    ChildProcess _process;
    QString _url;
};

// An account for the server at url, logging in with Basic authentication;
// the push channel is left out so runs are not disturbed by it.
inline VYC::AccountPtr httpAccount(const QString &url, const QString &user, const QString &password)
{
    auto account = VYC::Account::create();
    account->setUrl(QUrl(url));
    account->setDavUser(user);
    account->setCredentials(new HttpBasicCredentials(user, password));
    QJsonObject caps = VYC::TestServer::defaultCapabilities();
    caps.remove(QStringLiteral("notify_push"));
    account->setCapabilities(caps.toVariantMap());
    return account;
}

} // namespace BenchCommon
