/*
 * An account from fakeAccount() carries credentials whose createQNAM() builds managers that all
 * share one FakeServer. For each request a manager fills a SentRequest, appends it to the server's
 * list, calls the handler at once and wraps the FakeResponse it gets in a FakeReply. The reply
 * then plays that response back from the event loop, so a test has to run one before a reply can
 * finish by itself. A test that keeps its own pointer to the FakeServer can swap the handler or
 * read the recorded requests at any time in between.
 */
#pragma once

// A scripted network for unit tests of the jobs: an access manager that
// answers every request from a handler, without sockets, and records what
// was sent. Replies finish on the next turn of the event loop; a reply
// scripted to hang finishes only when aborted.

#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

#include "accessmanager.h"
#include "account.h"
#include "creds/abstractcredentials.h"

namespace VYC {
namespace Test {

// What the scripted server answers to one request.
struct FakeResponse
{
    int status = 200;
    QByteArray reason = "OK";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Independent of status: respond() passes both on as they stand, so a response filled in by
    // hand with status 500 and no error here finishes without an error.
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    QUrl redirectTarget;
    bool http2 = false;
    bool hang = false;

    // Returns the response itself so that calls can be chained; on a temporary, copy the result,
    // as a reference to it dangles after the statement.
    FakeResponse &header(const QByteArray &name, const QByteArray &value)
    {
        headers.append({ name, value });
        return *this;
    }
};

// The exact codes are tested before the ranges, since 404 would also meet the last one: 404 gives
// ContentNotFoundError, 503 InternalServerError, 418 UnknownContentError. Below 400 the error
// stays NoError and errorString stays empty.
inline FakeResponse statusResponse(int status, const QByteArray &reason, const QByteArray &body = QByteArray())
{
    FakeResponse r;
    r.status = status;
    r.reason = reason;
    r.body = body;
    // QNetworkReply reports HTTP errors as these codes; jobs read both.
    if (status == 401) {
        r.error = QNetworkReply::AuthenticationRequiredError;
    } else if (status == 404) {
        r.error = QNetworkReply::ContentNotFoundError;
    } else if (status == 403) {
        r.error = QNetworkReply::ContentAccessDenied;
    } else if (status == 405) {
        r.error = QNetworkReply::ContentOperationNotPermittedError;
    } else if (status == 409) {
        r.error = QNetworkReply::ContentConflictError;
    } else if (status >= 500) {
        r.error = QNetworkReply::InternalServerError;
    } else if (status >= 400) {
        r.error = QNetworkReply::UnknownContentError;
    }
    if (r.error != QNetworkReply::NoError)
        r.errorString = QStringLiteral("Error transferring - server replied: %1").arg(QString::fromLatin1(reason));
    return r;
}

// The error stays NoError, so the reply finishes as a success that carries the redirect, both as
// Qt's attribute and as the raw Location header.
inline FakeResponse redirectResponse(int status, const QUrl &target)
{
    FakeResponse r;
    r.status = status;
    r.reason = "Redirect";
    r.redirectTarget = target;
    r.headers.append({ "Location", target.toEncoded() });
    return r;
}

// One request as the server saw it.
struct SentRequest
{
    QNetworkAccessManager::Operation op;
    QByteArray verb;
    QNetworkRequest request;
    QByteArray body;
};

class FakeServer
{
public:
    using Handler = std::function<FakeResponse(const SentRequest &)>;
    // Must hold a callable whenever a request is made, as calling an empty std::function throws.
    Handler handler = [](const SentRequest &) { return statusResponse(404, "Not Found"); };
    QList<SentRequest> requests;
};

class FakeReply : public QNetworkReply
{
    Q_OBJECT
public:
    FakeReply(const SentRequest &sent, const FakeResponse &response, QObject *parent)
        : QNetworkReply(parent)
        , _response(response)
    {
        setRequest(sent.request);
        setUrl(sent.request.url());
        setOperation(sent.op);
        // Set for plain operations too, so a GET made through FakeAccessManager reads back "GET"
        // from this attribute.
        if (!sent.verb.isEmpty())
            setAttribute(QNetworkRequest::CustomVerbAttribute, sent.verb);
        // QIODevice refuses to read from a device that is not open.
        open(QIODevice::ReadOnly);
        // Deferred so that the caller can connect to the signals after it gets the reply; with
        // this as context, a reply deleted earlier is not called.
        if (!_response.hang)
            QTimer::singleShot(0, this, &FakeReply::respond);
    }

    // Emits before it returns, with error and finished state already set for the slots to read.
    // The check at the top keeps a second abort, or one after respond(), from finishing the reply
    // twice.
    void abort() override
    {
        if (isFinished())
            return;
        setError(OperationCanceledError, QStringLiteral("Operation canceled"));
        setFinished(true);
        emit errorOccurred(OperationCanceledError);
        emit finished();
    }

    // Adds what QIODevice has read ahead into its own buffer: if it fetched a 10 byte body whole
    // to serve a read of 4, _pos is 10 and the remaining 6 are counted by the base class.
    qint64 bytesAvailable() const override { return _response.body.size() - _pos + QIODevice::bytesAvailable(); }
    bool isSequential() const override { return true; }

    // Progress of another transfer, driven by tests.
    void emitDownloadProgress(qint64 received, qint64 total) { emit downloadProgress(received, total); }

    bool sslErrorsIgnored = false;

protected:
    void ignoreSslErrorsImplementation(const QList<QSslError> &) override { sslErrorsIgnored = true; }

    qint64 readData(char *data, qint64 maxlen) override
    {
        const qint64 len = qMin<qint64>(maxlen, _response.body.size() - _pos);
        // For a sequential device 0 means that more may come and -1 that the end is reached.
        if (len <= 0)
            return isFinished() ? -1 : 0;
        memcpy(data, _response.body.constData() + _pos, static_cast<size_t>(len));
        _pos += len;
        return len;
    }

private:
    void respond()
    {
        // The timer stays pending after an abort(), so this may run on a finished reply.
        if (isFinished())
            return;
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, _response.status);
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, _response.reason);
        setAttribute(QNetworkRequest::Http2WasUsedAttribute, _response.http2);
        if (_response.redirectTarget.isValid())
            setAttribute(QNetworkRequest::RedirectionTargetAttribute, _response.redirectTarget);
        for (const auto &h : qAsConst(_response.headers)) {
            setRawHeader(h.first, h.second);
            if (h.first.compare("Content-Type", Qt::CaseInsensitive) == 0)
                setHeader(QNetworkRequest::ContentTypeHeader, QString::fromLatin1(h.second));
        }
        emit metaDataChanged();
        if (_response.error != QNetworkReply::NoError) {
            setError(_response.error, _response.errorString);
            emit errorOccurred(_response.error);
        }
        if (!_response.body.isEmpty())
            emit readyRead();
        setFinished(true);
        emit finished();
    }

    FakeResponse _response;
    qint64 _pos = 0;
};

// An AccessManager whose replies come from the scripted server. The
// decoration of AccessManager is bypassed; its own tests cover that.
class FakeAccessManager : public AccessManager
{
    Q_OBJECT
public:
    explicit FakeAccessManager(std::shared_ptr<FakeServer> server)
        : _server(std::move(server))
    {
    }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
    {
        SentRequest sent{ op, QByteArray(), request, QByteArray() };
        switch (op) {
        case HeadOperation:
            sent.verb = "HEAD";
            break;
        case GetOperation:
            sent.verb = "GET";
            break;
        case PutOperation:
            sent.verb = "PUT";
            break;
        case PostOperation:
            sent.verb = "POST";
            break;
        case DeleteOperation:
            sent.verb = "DELETE";
            break;
        default:
            // Other verbs, such as PROPFIND, arrive as a custom operation with their name in the
            // attribute.
            sent.verb = request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
        }
        if (outgoingData) {
            if (!outgoingData->isOpen())
                outgoingData->open(QIODevice::ReadOnly);
            // Peeking leaves a seekable device at its position, and records only what follows that
            // position; a sequential one is used up here.
            sent.body = outgoingData->isSequential() ? outgoingData->readAll() : outgoingData->peek(outgoingData->size());
        }
        // Recorded before the handler runs, so a handler can tell requests apart by
        // requests.size(), which is 1 during the first. A handler replaced later does not change
        // replies already made.
        _server->requests.append(sent);
        return new FakeReply(sent, _server->handler(sent), this);
    }

private:
    std::shared_ptr<FakeServer> _server;
};

// Credentials whose access manager is the scripted one. The test decides how
// failures are judged.
class FakeCredentials : public AbstractCredentials
{
    Q_OBJECT
public:
    explicit FakeCredentials(std::shared_ptr<FakeServer> server, const QString &user = QStringLiteral("admin"))
        : _server(std::move(server))
        , _user(user)
    {
    }

    QString authType() const override { return QStringLiteral("fake"); }
    QString user() const override { return _user; }
    QString password() const override { return QStringLiteral("secret"); }
    // Each call makes a new manager without a parent, yet all of them record into the same server.
    QNetworkAccessManager *createQNAM() const override { return new FakeAccessManager(_server); }
    bool ready() const override { return true; }
    // Emits fetched() within the call, so a caller must be connected beforehand; askFromUser()
    // does the same with asked().
    void fetchFromKeychain() override
    {
        _wasFetched = true;
        emit fetched();
    }
    void askFromUser() override { emit asked(); }
    // A 401 from statusResponse() makes the credentials invalid, while a 403 leaves them valid.
    bool stillValid(QNetworkReply *reply) override { return reply->error() != QNetworkReply::AuthenticationRequiredError; }
    void persist() override {}
    void invalidateToken() override {}
    void forgetSensitiveData() override {}
    bool retryIfNeeded(AbstractNetworkJob *job) override { return retryHook ? retryHook(job) : false; }

    // While this is empty, retryIfNeeded() returns false.
    std::function<bool(AbstractNetworkJob *)> retryHook;

private:
    std::shared_ptr<FakeServer> _server;
    QString _user;
};

inline AccountPtr fakeAccount(std::shared_ptr<FakeServer> server, const QUrl &url = QUrl(QStringLiteral("https://cloud.example/")))
{
    auto account = Account::create();
    account->setUrl(url);
    account->setCredentials(new FakeCredentials(std::move(server)));
    return account;
}

}
}
