/*
 * Drives the client's network jobs through a real access manager against an in-process HTTP server
 * and checks both what the jobs report and what the server logged. Before each test init() builds
 * a new server, its front end on a free port and an account pointing at it; cleanup() takes them
 * down in the opposite order. Tests put files or fault rules into the server first, then start a
 * job and wait in the event loop for its final signal. The longer tests cover limits: reply size,
 * deadlines, low speed, cut connections and redirects to another origin. Several of these change
 * process-wide settings and restore them through scope guards.
 */
#include <QtTest>

#include <QBuffer>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QScopeGuard>
#include <QImage>
#include <QThread>
#include <QUrlQuery>

#include "accessmanager.h"
#include "account.h"
#include "capabilities.h"
#include "creds/abstractcredentials.h"
#include "creds/httpcredentials.h"
#include "davtree.h"
#include "directgetreply.h"
#include "httpfrontend.h"
#include "networkjobs.h"
#include "propagatedownload.h"
#include "propagateupload.h"
#include "residentmemory.h"
#include "serverthread.h"
#include "serverlimits.h"
#include "testserver.h"
#include "utility.h"

using namespace VYC;

// The network jobs against the Skarvelin test server over real HTTP on the
// loopback address, with the account's real access manager.
namespace {

// Basic credentials the way an access manager of credentials adds them:
// on every request that does not opt out of credentials.
class BasicAccessManager : public AccessManager
{
public:
    // The header value is built once, as the Base64 form of user, colon and password in UTF-8, and
    // reused for each request this manager sends.
    BasicAccessManager(const QString &user, const QString &password)
        : _auth("Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64())
    {
    }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
    {
        // The request comes in as const, so the header goes on a copy. An attribute that was never
        // set reads as false, which means a request gets the credentials unless it asks not to.
        QNetworkRequest req(request);
        if (!req.attribute(HttpCredentials::DontAddCredentialsAttribute).toBool())
            req.setRawHeader("Authorization", _auth);
        return AccessManager::createRequest(op, req, outgoingData);
    }

private:
    QByteArray _auth;
};

class BasicCredentials : public AbstractCredentials
{
public:
    BasicCredentials(const QString &user, const QString &password)
        : _user(user)
        , _password(password)
    {
    }
    QString authType() const override { return QStringLiteral("basic"); }
    QString user() const override { return _user; }
    QString password() const override { return _password; }
    QNetworkAccessManager *createQNAM() const override { return new BasicAccessManager(_user, _password); }
    bool ready() const override { return true; }
    // Nothing is looked up: the password was given to the constructor. The flag is set before the
    // signal, so a slot that runs directly from fetched() already sees it set.
    void fetchFromKeychain() override
    {
        _wasFetched = true;
        emit fetched();
    }
    void askFromUser() override { emit asked(); }
    // Only a refused login counts against the credentials. A time-out, a missing file or a server
    // error leaves them valid.
    bool stillValid(QNetworkReply *reply) override { return reply->error() != QNetworkReply::AuthenticationRequiredError; }
    void persist() override {}
    void invalidateToken() override {}
    void forgetSensitiveData() override {}

private:
    QString _user;
    QString _password;
};

// How a job ended: the HTTP status (for OCS the OCS status) and the error
// text its caller sees (empty: none).
struct JobEnd
{
    // Tests wait on this flag and not on the other two fields, because a status of 0 with an empty
    // error is also how an unfinished job looks. The slots assign the whole struct at once, so the
    // three values belong together.
    bool ended = false;
    int status = 0;
    QString error;
};

// The error is checked first because errorString() of a reply without an error still returns a
// text, which would look like a failure to the caller.
QString replyError(QNetworkReply *reply)
{
    return reply->error() == QNetworkReply::NoError ? QString() : reply->errorString();
}

}

class TestNetworkHttp : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> server;
    // Gets a plain pointer to the server, so it must be gone before the server is. Declaring it
    // after the server gives that order on destruction too.
    std::unique_ptr<HttpFrontEnd> frontEnd;
    AccountPtr account;

private slots:
    // QTest runs this before each test and each data row, so files, fault rules and the request
    // log start empty every time.
    void init()
    {
        server = std::make_unique<TestServer>();
        QVERIFY(server->addUser(QStringLiteral("admin"), QStringLiteral("secret")));
        server->setVersion(QStringLiteral("27.1.0.4"), QStringLiteral("27.1.0"));
        frontEnd = std::make_unique<HttpFrontEnd>(server.get());
        QString error;
        // Port 0 lets the system choose a free port. The URL is therefore known only after
        // listen() has succeeded, and the account is set up below that point.
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));

        account = Account::create();
        account->setUrl(frontEnd->url());
        account->setCredentials(new BasicCredentials(QStringLiteral("admin"), QStringLiteral("secret")));
    }

    // Starts one kind of reply-reading job the way its caller does.
    void startJob(const QString &kind, JobEnd *end)
    {
        // Without an HTTP answer the attribute is invalid and converts to 0. The function has
        // parameters, so QTest does not run it as a test although it stands among the private
        // slots.
        const auto status = [](QNetworkReply *reply) { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); };
        if (kind == QLatin1String("connection check PROPFIND")) {
            auto *job = new PropfindJob(account, QStringLiteral("/"));
            job->setProperties({ "getlastmodified" });
            // The success signal is taken to mean 207, the multi-status answer of WebDAV, and that
            // number is written in directly. Only the error path reads the status from the reply.
            connect(job, &PropfindJob::result, this, [end] { *end = { true, 207, QString() }; });
            connect(job, &PropfindJob::finishedWithError, this,
                [end, job, status](QNetworkReply *reply) { *end = { true, status(reply), job->errorString() }; });
            job->start();
        } else if (kind == QLatin1String("folder listing PROPFIND")) {
            auto *job = new LsColJob(account, QStringLiteral("Docs"));
            job->setProperties({ "resourcetype", "getetag" });
            connect(job, &LsColJob::finishedWithoutError, this, [end] { *end = { true, 207, QString() }; });
            connect(job, &LsColJob::finishedWithError, this,
                [end, job, status](QNetworkReply *reply) { *end = { true, status(reply), job->errorString() }; });
            job->start();
        } else if (kind == QLatin1String("status.php")) {
            auto *job = new CheckServerJob(account);
            connect(job, &CheckServerJob::instanceFound, this, [end] { *end = { true, 200, QString() }; });
            connect(job, &CheckServerJob::instanceNotFound, this,
                [end, job, status](QNetworkReply *reply) { *end = { true, status(reply), job->errorString() }; });
            // This job can end in three ways. Without this third connection a time-out would leave
            // the caller waiting until its own limit.
            connect(job, &CheckServerJob::timeout, this, [end, job] { *end = { true, 0, job->errorString() }; });
            job->start();
        } else if (kind.startsWith(QLatin1String("Login Flow v2"))) {
            // As the login flow sends them: the start without a body, the
            // poll with its token as a form.
            const bool poll = kind.endsWith(QLatin1String("poll"));
            QNetworkRequest req;
            auto *body = new QBuffer;
            if (poll) {
                req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
                body->setData("token=unknown");
            } else {
                // A POST without a body states its length as 0 explicitly.
                req.setHeader(QNetworkRequest::ContentLengthHeader, 0);
            }
            const QUrl url = Utility::concatUrlPath(account->url(), poll ? QStringLiteral("/index.php/login/v2/poll") : QStringLiteral("/index.php/login/v2"));
            // Unlike the other branches, this one gets a job that has already been sent.
            // Connecting afterwards is still in time, because the answer is delivered by the event
            // loop, which does not run before this function returns.
            auto *job = account->sendRequest(QByteArrayLiteral("POST"), url, req, poll ? body : nullptr);
            // For the start of the flow the buffer was never handed to the request, so it is
            // deleted here.
            if (!poll)
                delete body;
            connect(job, &SimpleNetworkJob::finishedSignal, this,
                [end, status](QNetworkReply *reply) { *end = { true, status(reply), replyError(reply) }; });
        } else if (kind == QLatin1String("OCS")) {
            auto *job = new JsonApiJob(account, QStringLiteral("ocs/v1.php/cloud/capabilities"));
            // The status recorded is the one inside the OCS document, 100 for success in version
            // 1, and not the HTTP status. The signal also comes after a failed request, which is
            // why the reply's own error is looked at.
            connect(job, &JsonApiJob::jsonReceived, this, [end, job](const QJsonDocument &, int statusCode) {
                *end = { true, statusCode, job->reply()->error() == QNetworkReply::NoError ? QString() : job->errorString() };
            });
            job->start();
        } else if (kind == QLatin1String("thumbnail")) {
            // As the shell extensions' server asks for one.
            const auto *picture = server->files(QStringLiteral("admin"))->find(QStringLiteral("pic.png"));
            QUrlQuery query;
            query.addQueryItem(QStringLiteral("fileId"), QString::number(picture->id));
            query.addQueryItem(QStringLiteral("x"), QStringLiteral("32"));
            query.addQueryItem(QStringLiteral("y"), QStringLiteral("32"));
            auto *job = new SimpleNetworkJob(account);
            connect(job, &SimpleNetworkJob::finishedSignal, this,
                [end, status](QNetworkReply *reply) { *end = { true, status(reply), replyError(reply) }; });
            job->startRequest(QByteArrayLiteral("GET"), Utility::concatUrlPath(account->url(), QStringLiteral("/index.php/core/preview"), query));
        } else {
            QFAIL("unknown kind of job");
        }
    }

    void cleanup()
    {
        // The account goes first, while the front end its connections lead to still exists. The
        // server goes last because the front end points to it. QTest calls this after a failed
        // test as well.
        account.clear();
        frontEnd.reset();
        server.reset();
    }

    void listingCarriesTheSystemHeaders()
    {
        server->files(QStringLiteral("admin"))->putFile(QStringLiteral("Docs/a.txt"), "hello");
        server->files(QStringLiteral("admin"))->mkpath(QStringLiteral("Docs/Sub"));

        auto *job = new LsColJob(account, QStringLiteral("Docs"));
        job->setProperties({ "resourcetype", "getetag", "getcontentlength", "http://fernwold.org/ns:fileid" });
        QStringList entries;
        QStringList folders;
        connect(job, &LsColJob::directoryListingIterated, this, [&](const QString &name, const QMap<QString, QString> &) { entries << name; });
        connect(job, &LsColJob::directoryListingSubfolders, this, [&](const QStringList &list) { folders = list; });
        QSignalSpy ok(job, &LsColJob::finishedWithoutError);
        QSignalSpy failed(job, &LsColJob::finishedWithError);
        job->start();
        // Waiting for the sum of both signals ends the wait at once when the job fails; the next
        // line then tells success from failure.
        QTRY_VERIFY(ok.count() + failed.count() == 1);
        QCOMPARE(ok.count(), 1);
        // The listing includes the requested folder itself. The entries are sorted so that the
        // comparison does not depend on the order in which the server lists them.
        entries.sort();
        QCOMPARE(entries,
            (QStringList{ QStringLiteral("/remote.php/dav/files/admin/Docs"), QStringLiteral("/remote.php/dav/files/admin/Docs/Sub"),
                QStringLiteral("/remote.php/dav/files/admin/Docs/a.txt") }));
        QCOMPARE(folders.size(), 2);

        const auto log = server->requestLog();
        // One request is enough: the credentials go out with the first one, with no refused
        // attempt before it.
        QCOMPARE(log.size(), 1);
        const auto &entry = log.first();
        QCOMPARE(entry.method, QByteArray("PROPFIND"));
        QCOMPARE(entry.user, QStringLiteral("admin"));
        QCOMPARE(entry.header("Depth"), QByteArray("1"));
        QCOMPARE(entry.header("Accept"), QByteArray("*/*"));
        QCOMPARE(entry.header("Content-Type"), QByteArray("text/xml; charset=utf-8"));
        QVERIFY(entry.header("User-Agent").startsWith("Mozilla/5.0 ("));
        QCOMPARE(entry.header("X-Request-ID").size(), 36);
    }

    void everyRequestHasItsOwnId()
    {
        // The jobs run one after the other, so the two log entries are in a known order. Both go
        // through the same account and thus show that the id belongs to the request and is not
        // fixed per account.
        for (int i = 0; i < 2; ++i) {
            auto *job = new RequestEtagJob(account, QString());
            QSignalSpy result(job, &RequestEtagJob::finishedWithResult);
            job->start();
            QVERIFY(result.wait());
        }
        const auto log = server->requestLog();
        QCOMPARE(log.size(), 2);
        QVERIFY(log.at(0).header("X-Request-ID") != log.at(1).header("X-Request-ID"));
        QCOMPARE(log.at(0).header("Depth"), QByteArray("0"));
    }

    void etagOfRootFolder()
    {
        auto *job = new RequestEtagJob(account, QString());
        QSignalSpy etag(job, &RequestEtagJob::etagRetrieved);
        job->start();
        QVERIFY(etag.wait());
        // The server sends an etag in double quotes; the job has to deliver it without them. The
        // second argument of the signal is a time, which must have been parsed into a valid one.
        const auto value = etag.at(0).at(0).toByteArray();
        QVERIFY(!value.isEmpty());
        QVERIFY(!value.contains('"'));
        QVERIFY(etag.at(0).at(1).toDateTime().isValid());
    }

    void capabilitiesThroughOcs()
    {
        auto *job = new JsonApiJob(account, QStringLiteral("ocs/v1.php/cloud/capabilities"));
        QSignalSpy json(job, &JsonApiJob::jsonReceived);
        job->start();
        QVERIFY(json.wait());
        // The second argument is the status from the OCS document. The HTTP status of the same
        // answer would be 200.
        QCOMPARE(json.at(0).at(1).toInt(), 100);
        // The capabilities lie three levels down, under ocs, data and capabilities, and the
        // account takes just that innermost object.
        const auto caps = json.at(0).at(0).value<QJsonDocument>().object().value(QStringLiteral("ocs")).toObject()
                              .value(QStringLiteral("data")).toObject().value(QStringLiteral("capabilities")).toObject();
        account->setCapabilities(caps.toVariantMap());
        QVERIFY(account->capabilities().isValid());
        QVERIFY(account->capabilities().bulkUpload());
        QCOMPARE(account->capabilities().preferredUploadChecksumType(), QByteArray("SHA1"));
        // The available notifications are a set of flags, so the one for files is tested with a
        // bitwise and.
        QVERIFY(account->capabilities().availablePushNotifications() & PushNotificationType::Files);

        const auto entry = server->requestLog().first();
        QCOMPARE(entry.header("OCS-APIREQUEST"), QByteArray("true"));
        QVERIFY(entry.query.contains("format=json"));
    }

    void userIdCompletesTheLogin()
    {
        QSignalSpy fetched(account.data(), &Account::credentialsFetched);
        // The credentials emit fetched() inside this call, but the account reports only after it
        // has asked the server for the user id. That later answer is what wait() needs, as it
        // returns true only for a signal emitted while it waits.
        account->credentials()->fetchFromKeychain();
        QVERIFY(fetched.wait());
        QCOMPARE(account->davUser(), QStringLiteral("admin"));
        QCOMPARE(server->requestLog().first().path, QStringLiteral("/ocs/v1.php/cloud/user"));
    }

    void serverIsFound()
    {
        auto *job = new CheckServerJob(account);
        QSignalSpy found(job, &CheckServerJob::instanceFound);
        job->start();
        QVERIFY(found.wait());
        QCOMPARE(CheckServerJob::version(found.at(0).at(1).toJsonObject()), QStringLiteral("27.1.0.4"));
        QVERIFY(CheckServerJob::installed(found.at(0).at(1).toJsonObject()));
    }

    void failedProxyIsNamed_data()
    {
        // A %1 in the server or in the text stands for the closed port. The proxy rows have it in
        // the expected text, the row without a proxy in the server address. Texts ending in a
        // colon are followed by the network stack's own message, so the test compares only the
        // beginning.
        QTest::addColumn<int>("proxyType");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("text");
        QTest::newRow("HTTP proxy, http server") << int(QNetworkProxy::HttpProxy) << QStringLiteral("http://cloud.example")
                                                 << QStringLiteral("The proxy server 127.0.0.1:%1 refused the connection");
        QTest::newRow("HTTP proxy, https server") << int(QNetworkProxy::HttpProxy) << QStringLiteral("https://cloud.example")
                                                  << QStringLiteral("The proxy server 127.0.0.1:%1 failed: ");
        QTest::newRow("SOCKS5 proxy") << int(QNetworkProxy::Socks5Proxy) << QStringLiteral("https://cloud.example")
                                      << QStringLiteral("The proxy server 127.0.0.1:%1 failed: ");
        QTest::newRow("no proxy, server refuses") << int(QNetworkProxy::NoProxy) << QStringLiteral("http://127.0.0.1:%1")
                                                  << QStringLiteral("Connection refused");
    }

    // A proxy that refuses is named as what failed: the network stack says
    // "Connection refused" as if it were the server's address.
    void failedProxyIsNamed()
    {
        QFETCH(int, proxyType);
        QFETCH(QString, server);
        QFETCH(QString, text);
        // A port on which nothing listens.
        QTcpServer closed;
        // Listening once and closing again yields a port number that was free a moment ago, so a
        // connection to it is refused.
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        const QNetworkProxy before = QNetworkProxy::applicationProxy();
        // The application proxy applies to the whole process. The guard puts the old one back even
        // when a check below returns early; otherwise the tests that follow would go through a
        // dead proxy.
        auto restore = qScopeGuard([&before] { QNetworkProxy::setApplicationProxy(before); });
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::ProxyType(proxyType), QStringLiteral("127.0.0.1"), port));
        account->setUrl(QUrl(server.contains(QLatin1String("%1")) ? server.arg(port) : server));

        // The two kinds are different job classes, so this shows that the proxy is named in both
        // and not just in one job's own error handling.
        for (const QString &kind : { QStringLiteral("status.php"), QStringLiteral("connection check PROPFIND") }) {
            JobEnd end;
            startJob(kind, &end);
            QTRY_VERIFY_WITH_TIMEOUT(end.ended, 20000);
            const QString expected = text.contains(QLatin1String("%1")) ? text.arg(port) : text;
            QVERIFY2(end.error.startsWith(expected), qPrintable(kind + QStringLiteral(": ") + end.error));
        }
    }

    void createListAndDelete()
    {
        auto *mkcol = new MkColJob(account, QStringLiteral("New Folder"));
        QSignalSpy created(mkcol, &MkColJob::finishedWithoutError);
        mkcol->start();
        QVERIFY(created.wait());
        QVERIFY(server->files(QStringLiteral("admin"))->find(QStringLiteral("New Folder")));

        auto *again = new MkColJob(account, QStringLiteral("New Folder"));
        QSignalSpy exists(again, &MkColJob::finishedWithError);
        again->start();
        QVERIFY(exists.wait());
        // 405 is WebDAV's answer to creating a folder that already exists. It comes as an error
        // signal with the reply attached, so callers can tell this case from a real failure.
        QCOMPARE(exists.at(0).at(0).value<QNetworkReply *>()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 405);

        auto *del = new DeleteJob(account, QStringLiteral("New Folder"));
        QSignalSpy deleted(del, &SimpleFileJob::finishedSignal);
        del->start();
        QVERIFY(deleted.wait());
        QVERIFY(!server->files(QStringLiteral("admin"))->find(QStringLiteral("New Folder")));
    }

    void propertiesOfOneFile()
    {
        server->files(QStringLiteral("admin"))->putFile(QStringLiteral("f.txt"), "12345");
        auto *job = new PropfindJob(account, QStringLiteral("f.txt"));
        // A property outside the DAV namespace is requested with its namespace in front, but the
        // result map has it under the bare name, fileid.
        job->setProperties({ "getcontentlength", "http://fernwold.org/ns:fileid" });
        QSignalSpy result(job, &PropfindJob::result);
        job->start();
        QVERIFY(result.wait());
        const auto map = result.at(0).at(0).toMap();
        QCOMPARE(map.value(QStringLiteral("getcontentlength")).toString(), QStringLiteral("5"));
        QVERIFY(!map.value(QStringLiteral("fileid")).toString().isEmpty());
    }

    void stalledServerTimesOut()
    {
        FaultRule rule;
        QString error;
        // A fault rule is a method, a pattern for the path and what to do. This one accepts the
        // request and lets it hang, so only the job's own time-out of 200 ms can end it.
        QVERIFY2(FaultRule::parse(QStringLiteral("PROPFIND .* stall"), &rule, &error), qPrintable(error));
        server->addFault(rule);
        auto *job = new PropfindJob(account, QString());
        job->setProperties({ "getetag" });
        job->setTimeout(200);
        QString text;
        connect(job, &PropfindJob::finishedWithError, this, [&] { text = job->errorString(); });
        job->start();
        QTRY_COMPARE(text, QStringLiteral("Connection timed out"));
    }

    void serverErrorTextReachesTheJob()
    {
        FaultRule rule;
        QString error;
        // The text travels in a header of the 507 answer, and errorStringParsingBody() has to
        // prefer it to the general description of the status.
        QVERIFY2(FaultRule::parse(QStringLiteral("MKCOL .* status=507 header=VY-ErrorString:Quota_exceeded"), &rule, &error),
            qPrintable(error));
        server->addFault(rule);
        auto *job = new MkColJob(account, QStringLiteral("x"));
        QString text;
        connect(job, &MkColJob::finishedWithError, this, [&] { text = job->errorStringParsingBody(); });
        job->start();
        QTRY_COMPARE(text, QStringLiteral("Quota_exceeded"));
    }

    // Every job that reads its reply into memory stops at its kind's limit,
    // whether the reply announces its length or not: the job ends with an
    // error saying so, the process holds no more than the limit on the way,
    // and the next reply of that kind is handled as ever.
    void oversizedReplyIsRefused_data()
    {
        // The kind is also the key that startJob() compares with, so a name in the table below has
        // to match one there letter by letter.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("request"); // fault rule: method and path
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<int>("normalStatus");
        QTest::addColumn<QString>("shape");
        struct Kind
        {
            const char *name;
            const char *request;
            qint64 limit;
            int normalStatus;
        };
        // The patterns end in $ so that a rule hits just the request it is meant for: the one for
        // the root folder does not match /Docs. For OCS the normal status is the 100 from the
        // document, for the other kinds it is the HTTP status.
        const Kind kinds[] = {
            { "connection check PROPFIND", "PROPFIND ^/remote\\.php/dav/files/admin/*$", ServerLimits::maxJsonReplyBytes, 207 },
            { "folder listing PROPFIND", "PROPFIND /Docs/*$", ServerLimits::maxFolderListingBytes, 207 },
            { "status.php", "GET /status\\.php$", ServerLimits::maxJsonReplyBytes, 200 },
            { "Login Flow v2 start", "POST /login/v2$", ServerLimits::maxJsonReplyBytes, 200 },
            // Until the user has logged in, the poll is answered with 404.
            { "Login Flow v2 poll", "POST /login/v2/poll$", ServerLimits::maxJsonReplyBytes, 404 },
            { "OCS", "GET /cloud/capabilities$", ServerLimits::maxJsonReplyBytes, 100 },
            { "thumbnail", "GET /core/preview$", ServerLimits::maxJsonReplyBytes, 200 },
        };
        // Seven kinds in four shapes give 28 rows. The first three shapes differ in how the end of
        // the body is made known; the fourth is compressed.
        for (const auto &kind : kinds) {
            for (const char *shape : { "length", "nolength", "chunked", "gzip" }) {
                QTest::addRow("%s, %s", kind.name, shape)
                    << QString::fromLatin1(kind.name) << QString::fromLatin1(kind.request) << kind.limit << kind.normalStatus
                    << QString::fromLatin1(shape);
            }
        }
    }

    void oversizedReplyIsRefused()
    {
        QFETCH(QString, kind);
        QFETCH(QString, request);
        QFETCH(qint64, limit);
        QFETCH(int, normalStatus);
        QFETCH(QString, shape);
        // The folder and the picture are there so that the listing and the thumbnail have a proper
        // answer, both as the start of the padded reply and for the second, ordinary request.
        server->files(QStringLiteral("admin"))->mkpath(QStringLiteral("Docs"));
        QImage picture(64, 64, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        QByteArray png;
        QBuffer pngBuffer(&png);
        pngBuffer.open(QIODevice::WriteOnly);
        picture.save(&pngBuffer, "PNG");
        server->files(QStringLiteral("admin"))->putFile(QStringLiteral("pic.png"), png);

        // The server's own answer, followed by far more than the limit; a
        // compressed one is a few hundred kilobytes on the wire, whatever
        // the request asked for.
        const bool compressed = shape == QLatin1String("gzip");
        // The padding exceeds the limit by 256 MiB, while the growth allowed below exceeds it by
        // 48 MiB. A job that read the reply to its end would thus miss the bound by about 208 MiB,
        // far more than measuring noise.
        const qint64 padding = limit + 256 * 1024 * 1024;
        QString spec = QStringLiteral("%1 pad=%2 times=1").arg(request).arg(padding);
        // Announcing the length is what a rule does by itself, so that shape adds no word to it.
        if (shape != QLatin1String("length"))
            spec += QLatin1Char(' ') + shape;
        FaultRule rule;
        QString error;
        QVERIFY2(FaultRule::parse(spec, &rule, &error), qPrintable(error));
        server->addFault(rule);

        // The files and the fault rule are in place before the server is handed to its thread.
        Test::ServerThread serverThread { server.get(), frontEnd.get() };
        // The current size is taken first and the recorded peak reset after it. Without the reset,
        // the peak of an earlier row would be counted as growth of this one.
        const qint64 before = Test::residentKiB();
        QVERIFY(Test::resetResidentPeak());
        JobEnd oversized;
        startJob(kind, &oversized);
        QTRY_VERIFY_WITH_TIMEOUT(oversized.ended, 60000);
        const qint64 grownKiB = Test::residentPeakKiB() - before;
        // A compressed reply is refused on its headers: none of it is
        // unpacked, so nothing like its size is ever held.
        const qint64 allowed = (compressed ? 0 : limit) + 48 * 1024 * 1024;
        qInfo("resident size grew by %lld KiB", grownKiB);
        // The bound is checked only where the platform can measure the resident size; the error
        // text below is checked in any case.
        if (Test::residentSizeIsMeasured)
            QVERIFY2(grownKiB < allowed / 1024, qPrintable(QStringLiteral("resident size grew by %1 KiB").arg(grownKiB)));
        QCOMPARE(oversized.error, compressed ? ServerLimits::replyCompressedText() : ServerLimits::replyTooLargeText(limit));

        // The rule was good for one request, so this one gets the server's ordinary answer. It
        // shows that refusing the first reply left nothing behind in the account or its
        // connections.
        JobEnd normal;
        startJob(kind, &normal);
        QTRY_VERIFY_WITH_TIMEOUT(normal.ended, 10000);
        QCOMPARE(normal.status, normalStatus);
        // The error is not required to be empty, since the login poll normally ends with a 404 and
        // an error text of its own. It just must not be one of the two refusals.
        QVERIFY(normal.error != ServerLimits::replyTooLargeText(limit));
        QVERIFY(normal.error != ServerLimits::replyCompressedText());
        // Every one of them asked for a reply as it is.
        const auto log = server->requestLog();
        QVERIFY(!log.isEmpty());
        for (const auto &entry : log)
            QCOMPARE(entry.header("Accept-Encoding"), QByteArray("identity"));
    }

    // A listing whose connection closes before the end of its body is an
    // error, even when what arrived happens to be a whole document: the
    // entries after the cut would otherwise count as deleted on the server.
    void cutListingIsAnError_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::newRow("closed before the last chunk") << QStringLiteral("chunked");
        // The reply announces 64 bytes more than the XML has. Closing after the last byte of XML
        // then leaves the body 64 bytes short.
        QTest::newRow("closed before the announced length") << QStringLiteral("pad=64");
    }

    void cutListingIsAnError()
    {
        QFETCH(QString, shape);
        for (int i = 0; i < 20; ++i)
            QVERIFY(server->files(QStringLiteral("admin"))->putFile(QStringLiteral("Docs/f%1.txt").arg(i), "x"));
        // Runs one listing to its end and reports the bytes received, the number of entries and
        // the error. The entries are added to the caller's counter, so the caller has to reset it
        // between two runs.
        auto list = [this](qint64 *size, int *entries, QString *error) {
            auto *job = new LsColJob(account, QStringLiteral("Docs"));
            job->setProperties({ "resourcetype", "getetag" });
            bool ended = false;
            connect(job, &LsColJob::directoryListingIterated, this, [entries] { ++*entries; });
            connect(job, &LsColJob::finishedWithoutError, this, [&ended] { ended = true; });
            connect(job, &LsColJob::finishedWithError, this, [&ended, error, job] {
                ended = true;
                *error = job->errorString();
            });
            job->start();
            // The reply exists only once the job has started, so this connection cannot be made
            // earlier. The last progress signal leaves the full number of body bytes in size.
            connect(job->reply(), &QNetworkReply::downloadProgress, this, [size](qint64 received, qint64) { *size = received; });
            QTRY_VERIFY_WITH_TIMEOUT(ended, 20000);
        };
        qint64 size = 0;
        int entries = 0;
        QString error;
        list(&size, &entries, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The 20 files and the folder itself.
        QCOMPARE(entries, 21);
        QVERIFY(size > 0);

        // The same listing again, the connection closed right after its
        // last byte of XML.
        FaultRule rule;
        QString parseError;
        // The drop point is the size measured in the first run. If that was 9000 bytes, the
        // connection closes after 9000 bytes of the same listing, so the XML is complete and only
        // the end of the transfer is missing.
        const QString spec = QStringLiteral("PROPFIND /Docs/*$ %1 drop=%2 times=1").arg(shape).arg(size);
        QVERIFY2(FaultRule::parse(spec, &rule, &parseError), qPrintable(parseError));
        server->addFault(rule);
        qint64 cutSize = 0;
        entries = 0;
        list(&cutSize, &entries, &error);
        // Equal sizes prove that the whole document did arrive. The failure then comes from the
        // missing end and not from broken XML.
        QCOMPARE(cutSize, size);
        QVERIFY2(!error.isEmpty(), "a cut listing was taken as complete");
        // No entry may have been passed on before the cut was noticed, as a caller could already
        // have acted on it.
        QCOMPARE(entries, 0);
    }

    // A folder listing, chunked or not, is read on a connection of the
    // program's own: there nothing is read from the socket while the reply's
    // read buffer is full, so no more than that buffer is ever held of it.
    // Qt's own reader of a chunked body reads on past the buffer.
    void folderListingIsReadOnAConnectionOfItsOwn_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::newRow("with its length") << QString();
        QTest::newRow("chunked") << QStringLiteral("chunked");
    }

    void folderListingIsReadOnAConnectionOfItsOwn()
    {
        QFETCH(QString, shape);
        QVERIFY(server->files(QStringLiteral("admin"))->putFile(QStringLiteral("Docs/a.txt"), "a"));
        if (!shape.isEmpty()) {
            FaultRule rule;
            QString error;
            QVERIFY2(FaultRule::parse(QStringLiteral("PROPFIND /Docs/*$ %1 times=1").arg(shape), &rule, &error), qPrintable(error));
            server->addFault(rule);
        }
        auto *job = new LsColJob(account, QStringLiteral("Docs"));
        job->setProperties({ "resourcetype", "getetag" });
        QSignalSpy done(job, &LsColJob::finishedWithoutError);
        int entries = 0;
        connect(job, &LsColJob::directoryListingIterated, this, [&entries] { ++entries; });
        job->start();
        // The class of the reply shows which reader is in use. It is checked right after the
        // start, before any data has come, and on failure the message names the class found
        // instead.
        QVERIFY2(qobject_cast<DirectGetReply *>(job->reply()), job->reply()->metaObject()->className());
        QVERIFY(done.wait(20000));
        // The folder itself and a.txt.
        QCOMPARE(entries, 2);
    }

    // A reply that trickles in keeps resetting the inactivity time-out. A
    // job whose reply is read into memory ends all the same at the deadline
    // of its kind (its time-out; a listing's is a few times that), a
    // transfer when less than its low-speed limit moved over a window of its
    // time-out. The time-out is made short here; the kinds keep their ratio.
    void tricklingReplyEndsAtTheDeadline_data()
    {
        // GET and PUT are not known to startJob(); the test builds these two jobs itself. The last
        // column selects the expected error, since transfers end by the low-speed limit and the
        // others by their deadline.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("transfer");
        QTest::newRow("status.php") << QStringLiteral("status.php") << QStringLiteral("GET /status\\.php$") << false;
        QTest::newRow("folder listing PROPFIND") << QStringLiteral("folder listing PROPFIND") << QStringLiteral("PROPFIND /Docs/*$")
                                                 << false;
        QTest::newRow("OCS") << QStringLiteral("OCS") << QStringLiteral("GET /cloud/capabilities$") << false;
        QTest::newRow("GET") << QStringLiteral("GET") << QStringLiteral("GET /Docs/file\\.bin$") << true;
        QTest::newRow("PUT answer") << QStringLiteral("PUT") << QStringLiteral("PUT /Docs/upload\\.bin$") << true;
    }

    void tricklingReplyEndsAtTheDeadline()
    {
        QFETCH(QString, kind);
        QFETCH(QString, fault);
        QFETCH(bool, transfer);
        server->files(QStringLiteral("admin"))->mkpath(QStringLiteral("Docs"));
        server->files(QStringLiteral("admin"))->putFile(QStringLiteral("Docs/file.bin"), QByteArray(64 * 1024, 'x'));
        // One byte every 100 ms, never still for long, and never done.
        FaultRule rule;
        QString error;
        // At ten bytes a second, a million bytes of padding would take 100000 seconds, so the
        // reply cannot finish within the test's wait of 60 seconds.
        QVERIFY2(FaultRule::parse(fault + QStringLiteral(" pad=1000000 trickle=100 times=1"), &rule, &error), qPrintable(error));
        server->addFault(rule);

        const int savedTimeout = AbstractNetworkJob::httpTimeout;
        // The value is in seconds and shared by all jobs in the process, so it is set before the
        // job is created and put back by the guard.
        AbstractNetworkJob::httpTimeout = 2;
        auto restore = qScopeGuard([savedTimeout] { AbstractNetworkJob::httpTimeout = savedTimeout; });

        JobEnd end;
        QPointer<AbstractNetworkJob> started;
        if (kind == QLatin1String("GET")) {
            auto *file = new QBuffer(this);
            file->open(QIODevice::WriteOnly);
            auto *job = new GETFileJob(account, QStringLiteral("Docs/file.bin"), file, {}, QByteArray(), 0);
            connect(job, &GETFileJob::finishedSignal, this, [&end, job] { end = { true, 0, job->errorString() }; });
            started = job;
            job->start();
        } else if (kind == QLatin1String("PUT")) {
            auto body = std::make_unique<QBuffer>();
            body->setData(QByteArray(16 * 1024, 'u'));
            body->open(QIODevice::ReadOnly);
            // The body of 16 KiB is sent at normal speed; it is the answer to the PUT that
            // trickles. The job takes ownership of the buffer.
            auto *job = new PUTFileJob(account, QStringLiteral("Docs/upload.bin"), std::move(body), {}, 0);
            connect(job, &PUTFileJob::finishedSignal, this, [&end, job] {
                // An empty error here would mean that the upload ended as a success, and the
                // comparison below would fail.
                end = { true, 0, job->reply()->error() == QNetworkReply::NoError ? QString() : job->errorString() };
            });
            started = job;
            job->start();
        } else {
            startJob(kind, &end);
        }

        QTRY_VERIFY_WITH_TIMEOUT(end.ended, 60000);
        // The answer was still arriving, one byte every 100 ms.
        if (transfer) {
            // The limit is stated for the whole window, so it is the rate per second times the 2
            // seconds set above. The trickle delivers about 20 bytes in that time.
            QCOMPARE(end.error, QStringLiteral("The transfer was too slow: less than %1 moved in 2 seconds")
                                    .arg(Utility::octetsToString(2 * AbstractNetworkJob::lowSpeedBytesPerSecond)));
        } else {
            QCOMPARE(end.error, QStringLiteral("Connection timed out"));
        }
    }

    // The login flow sets its poll's time-out just after sending it: the
    // deadline of the poll follows that time-out, not the job's default, so
    // a poll answered one byte at a time ends at its own time-out.
    void tricklingReplyEndsAtATimeOutSetAfterTheStart()
    {
        FaultRule rule;
        QString error;
        QVERIFY2(FaultRule::parse(QStringLiteral("POST /login/v2/poll$ pad=1000000 trickle=100 times=1"), &rule, &error),
            qPrintable(error));
        server->addFault(rule);
        // The default is far longer than the test waits.
        const int savedTimeout = AbstractNetworkJob::httpTimeout;
        AbstractNetworkJob::httpTimeout = 600;
        auto restore = qScopeGuard([savedTimeout] { AbstractNetworkJob::httpTimeout = savedTimeout; });

        QNetworkRequest req;
        req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
        auto *body = new QBuffer;
        body->setData("token=unknown");
        // The request is already on its way when sendRequest() returns, with the default time-out
        // in force. The next check confirms those 600 seconds before the job gets its own 1.5.
        auto *job = account->sendRequest(QByteArrayLiteral("POST"),
            Utility::concatUrlPath(account->url(), QStringLiteral("/index.php/login/v2/poll")), req, body);
        QCOMPARE(job->timeoutMsec(), 600 * 1000);
        job->setTimeout(1500);
        JobEnd end;
        connect(job, &SimpleNetworkJob::finishedSignal, this, [&end, job](QNetworkReply *reply) {
            end = { true, reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), job->errorString() };
        });
        // With the default still in force the job would need 600 seconds to end, so finishing
        // within 20 shows that the deadline moved along with the new time-out.
        QTRY_VERIFY_WITH_TIMEOUT(end.ended, 20000);
        QCOMPARE(end.error, QStringLiteral("Connection timed out"));
    }

    // A download that is slow but moves steadily, for several windows of the
    // low-speed limit and longer than any deadline, completes.
    void slowSteadyDownloadCompletes()
    {
        // 3 MiB at 393216 bytes a second take 8 seconds, which is four windows of the 2-second
        // time-out set below.
        const QByteArray content = QByteArray(3 * 1024 * 1024, 'z');
        server->files(QStringLiteral("admin"))->putFile(QStringLiteral("slow.bin"), content);
        FaultRule rule;
        QString error;
        QVERIFY2(FaultRule::parse(QStringLiteral("GET /slow\\.bin$ rate=393216 times=1"), &rule, &error), qPrintable(error));
        server->addFault(rule);

        const int savedTimeout = AbstractNetworkJob::httpTimeout;
        AbstractNetworkJob::httpTimeout = 2;
        auto restore = qScopeGuard([savedTimeout] { AbstractNetworkJob::httpTimeout = savedTimeout; });

        QBuffer file;
        file.open(QIODevice::WriteOnly);
        auto *job = new GETFileJob(account, QStringLiteral("slow.bin"), &file, {}, QByteArray(), 0);
        // With the size known, the job can compare it with what arrives.
        job->setExpectedFileSize(content.size());
        QSignalSpy done(job, &GETFileJob::finishedSignal);
        QString text;
        connect(job, &GETFileJob::finishedSignal, this, [&] { text = job->reply()->error() == QNetworkReply::NoError ? QString() : job->errorString(); });
        job->start();
        QTRY_VERIFY_WITH_TIMEOUT(done.count() == 1, 120000);
        QCOMPARE(text, QString());
        // The sizes are compared first because a mismatch there prints two numbers, while the
        // check of the content only says that it differs.
        QCOMPARE(file.data().size(), content.size());
        QVERIFY(file.data() == content);
    }

    void redirectToAnotherOrigin_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("followed");
        // WebDAV requests answer for the account's files: another origin
        // must not answer in the server's name.
        QTest::newRow("WebDAV listing") << QByteArray("PROPFIND") << "/remote.php/dav/files/admin/" << false;
        QTest::newRow("OCS request") << QByteArray("GET") << "/ocs/v2.php/cloud/capabilities" << true;
    }

    void redirectToAnotherOrigin()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QString, path);
        QFETCH(bool, followed);
        // A second server on the same host is already another origin, since its port differs. It
        // knows the same user.
        TestServer other;
        QVERIFY(other.addUser(QStringLiteral("admin"), QStringLiteral("secret")));
        HttpFrontEnd otherFrontEnd(&other);
        QString error;
        QVERIFY(otherFrontEnd.listen(0, &error));

        // The redirect leads to the same path on the other server, where the request would have a
        // regular answer. If it is not followed, that is the client's decision.
        const QByteArray target = otherFrontEnd.url().toEncoded() + path.toUtf8();
        FaultRule rule;
        // A 307 asks the client to repeat the request with the same method, so a followed PROPFIND
        // would arrive as a PROPFIND.
        QVERIFY2(FaultRule::parse(QStringLiteral("%1 .* status=307 header=Location:").arg(QString::fromLatin1(verb))
                          + QString::fromLatin1(target),
                     &rule, &error),
            qPrintable(error));
        rule.times = 1;
        server->addFault(rule);

        QUrl url = frontEnd->url();
        url.setPath(path);
        // The path of the job stays empty because startRequest() is given the complete URL.
        auto *job = new SimpleFileJob(account, QString());
        QSignalSpy finished(job, &SimpleFileJob::finishedSignal);
        QNetworkRequest req;
        req.setRawHeader("Depth", "0");
        job->startRequest(verb, url, req);
        QVERIFY(finished.wait());

        // The account's own server is asked once in either case, and with credentials. This makes
        // their absence in the other server's log meaningful.
        QCOMPARE(server->requestLog().size(), 1);
        QVERIFY(server->requestLog().first().hasHeader("Authorization"));
        if (followed) {
            // The credentials stay with the account's server.
            QCOMPARE(other.requestLog().size(), 1);
            QVERIFY(!other.requestLog().first().hasHeader("Authorization"));
        } else {
            QCOMPARE(other.requestLog().size(), 0);
            // The job has to say that it stopped at a redirect; to the caller the bare 307 would
            // not explain the failure.
            QVERIFY(!job->unfollowedRedirectError().isEmpty());
        }
    }
};

// Runs with a core application and no display. QImage, which draws the test picture, works without
// a GUI application. The include below is needed because the class with Q_OBJECT is defined in a
// source file.
QTEST_GUILESS_MAIN(TestNetworkHttp)
#include "testnetworkhttp.moc"
