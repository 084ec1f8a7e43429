#include <QtTest>

#include <QTcpServer>

#include "account.h"
#include "creds/httpcredentials.h"
#include "httpfrontend.h"
#include "ocsjob.h"
#include "ocsnavigationappsjob.h"
#include "testserver.h"

using namespace VYC;

// The GUI's OCS requests against the test server over loopback HTTP: how a
// job builds its request (query, form body, headers, path below the account
// URL) and how it turns a reply into exactly one of its two results.
namespace {

class PasswordCredentials : public HttpCredentials
{
public:
    using HttpCredentials::HttpCredentials;
    void askFromUser() override { emit asked(); }
};

// A job whose verb, parameters and path a test sets, as a subclass operation would.
class ScriptedOcsJob : public OcsJob
{
public:
    explicit ScriptedOcsJob(AccountPtr account, const QString &path)
        : OcsJob(account)
    {
        setPath(path);
    }
    void run(const QByteArray &verb)
    {
        setVerb(verb);
        start();
    }
};

// What one job reported.
struct Outcome
{
    int finished = 0;
    int errors = 0;
    int statusCode = -1;
    QJsonDocument document;
    QString message;
    QList<QPair<QByteArray, int>> etags;
    // The order of the signals: "etag", "finished", "error".
    QStringList order;
};

std::shared_ptr<Outcome> watch(OcsJob *job)
{
    auto outcome = std::make_shared<Outcome>();
    QObject::connect(job, &OcsJob::jobFinished, [outcome](const QJsonDocument &doc, int status) {
        ++outcome->finished;
        outcome->document = doc;
        outcome->statusCode = status;
        outcome->order << QStringLiteral("finished");
    });
    QObject::connect(job, &OcsJob::ocsError, [outcome](int status, const QString &message) {
        ++outcome->errors;
        outcome->statusCode = status;
        outcome->message = message;
        outcome->order << QStringLiteral("error");
    });
    QObject::connect(job, &OcsJob::etagResponseHeaderReceived, [outcome](const QByteArray &value, int status) {
        outcome->etags.append(qMakePair(value, status));
        outcome->order << QStringLiteral("etag");
    });
    return outcome;
}

FaultRule answer(const QString &pathPattern, int status, const QByteArray &body, const HeaderList &headers = {})
{
    FaultRule rule;
    rule.path = QRegularExpression(pathPattern);
    rule.status = status;
    rule.body = body;
    rule.headers = headers;
    // An empty body would be replaced by the server's error document.
    if (body.isEmpty())
        rule.body = QByteArrayLiteral(" ");
    return rule;
}

QByteArray ocsBody(int statuscode, const QString &message = QStringLiteral("OK"))
{
    return QStringLiteral(R"({"ocs":{"meta":{"status":"x","statuscode":%1,"message":"%2"},"data":[]}})")
        .arg(statuscode)
        .arg(message)
        .toUtf8();
}

QList<QByteArray> queryItems(const LoggedRequest &entry)
{
    return entry.query.split('&');
}

}

class TestOcsJob : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> server;
    std::unique_ptr<HttpFrontEnd> front;
    AccountPtr account;

    AccountPtr makeAccount(const QUrl &url)
    {
        auto acc = Account::create();
        acc->setUrl(url);
        acc->setCredentials(new PasswordCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
        return acc;
    }

    // The last request the server saw for a path below the account.
    LoggedRequest lastRequest()
    {
        const auto log = server->requestLog();
        return log.isEmpty() ? LoggedRequest() : log.last();
    }

    void runAndWait(ScriptedOcsJob *job, const QByteArray &verb, const std::shared_ptr<Outcome> &outcome)
    {
        QPointer<ScriptedOcsJob> guard(job);
        job->run(verb);
        QTRY_VERIFY_WITH_TIMEOUT(outcome->finished + outcome->errors > 0, 10000);
        // Exactly one result, and the job goes away afterwards.
        QTRY_VERIFY(guard.isNull());
        QCOMPARE(outcome->finished + outcome->errors, 1);
    }

private slots:
    void init()
    {
        server = std::make_unique<TestServer>();
        QVERIFY(server->addUser(QStringLiteral("alice"), QStringLiteral("secret")));
        front = std::make_unique<HttpFrontEnd>(server.get());
        QString error;
        QVERIFY2(front->listen(0, &error), qPrintable(error));
        account = makeAccount(front->url());
    }

    void cleanup()
    {
        account.clear();
        front.reset();
        server.reset();
    }

    void replyDecidesTheResult_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("extraAccepted");
        QTest::addColumn<bool>("success");
        QTest::addColumn<int>("statusCode");
        QTest::addColumn<QString>("message");

        // accepted
        QTest::newRow("v2 statuscode 200") << 200 << ocsBody(200) << 0 << true << 200 << QString();
        QTest::newRow("v1 statuscode 100") << 200 << ocsBody(100) << 0 << true << 100 << QString();
        QTest::newRow("404 accepted by the job") << 404 << ocsBody(404, QStringLiteral("gone")) << 404 << true << 404 << QString();
        QTest::newRow("not JSON, HTTP 200") << 200 << QByteArray("<html>oops</html>") << 0 << true << 200 << QString();
        // refused
        QTest::newRow("server error code") << 404 << ocsBody(404, QStringLiteral("gone")) << 0 << false << 404
                                           << QStringLiteral("gone");
        QTest::newRow("no meta") << 200 << QByteArray(R"({"ocs":{"data":[]}})") << 0 << false << 0 << QString();
        QTest::newRow("no ocs") << 200 << QByteArray(R"({"other":1})") << 0 << false << 0 << QString();
        QTest::newRow("statuscode not a whole number") << 200 << QByteArray(R"({"ocs":{"meta":{"statuscode":100.5}}})") << 0
                                                       << false << 0 << QString();
        QTest::newRow("not JSON, HTTP 500") << 500 << QByteArray("Internal error") << 0 << false << 500 << QString();
        QTest::newRow("truncated JSON, HTTP 200") << 200 << QByteArray(R"({"ocs":{"meta":{"statuscode":10)") << 0 << true
                                                  << 200 << QString();
    }

    void replyDecidesTheResult()
    {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, body);
        QFETCH(int, extraAccepted);
        QFETCH(bool, success);
        QFETCH(int, statusCode);
        QFETCH(QString, message);

        server->addFault(answer(QStringLiteral("^/ocs/v2.php/test$"), httpStatus, body));
        auto *job = new ScriptedOcsJob(account, QStringLiteral("ocs/v2.php/test"));
        if (extraAccepted)
            job->addAcceptedStatusCode(extraAccepted);
        auto outcome = watch(job);
        runAndWait(job, "GET", outcome);
        if (QTest::currentTestFailed())
            return;

        QCOMPARE(outcome->finished, success ? 1 : 0);
        QCOMPARE(outcome->statusCode, statusCode);
        if (!success)
            QCOMPARE(outcome->message, message);
        if (success && !body.startsWith('{'))
            QVERIFY(outcome->document.isNull());
    }

    void noAnswerIsAnErrorWithoutStatus()
    {
        // A port nobody listens on.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        auto unreachable = makeAccount(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));

        auto *job = new ScriptedOcsJob(unreachable, QStringLiteral("ocs/v2.php/test"));
        auto outcome = watch(job);
        runAndWait(job, "GET", outcome);
        QCOMPARE(outcome->errors, 1);
        QCOMPARE(outcome->statusCode, 0);
        QVERIFY(outcome->message.isEmpty());
    }

    void etagIsReportedBeforeTheResult_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("headerName");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("etagSeen");

        QTest::newRow("304 without body") << 304 << QByteArray("ETag") << QByteArray() << true;
        QTest::newRow("200 with JSON") << 200 << QByteArray("ETag") << ocsBody(200) << true;
        QTest::newRow("header name in lower case") << 200 << QByteArray("etag") << ocsBody(200) << false;
    }

    void etagIsReportedBeforeTheResult()
    {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, headerName);
        QFETCH(QByteArray, body);
        QFETCH(bool, etagSeen);

        auto rule = answer(QStringLiteral("^/ocs/v2.php/test$"), httpStatus, body, { qMakePair(headerName, QByteArray("\"e1\"")) });
        if (httpStatus == 304)
            rule.body.clear();
        server->addFault(rule);
        auto *job = new ScriptedOcsJob(account, QStringLiteral("ocs/v2.php/test"));
        auto outcome = watch(job);
        runAndWait(job, "GET", outcome);
        if (QTest::currentTestFailed())
            return;

        QCOMPARE(outcome->finished, 1);
        QCOMPARE(outcome->statusCode, httpStatus);
        if (etagSeen) {
            QCOMPARE(outcome->order, QStringList({ QStringLiteral("etag"), QStringLiteral("finished") }));
            QCOMPARE(outcome->etags.first().first, QByteArray("\"e1\""));
            QCOMPARE(outcome->etags.first().second, httpStatus);
        } else {
            QVERIFY(outcome->etags.isEmpty());
        }
    }

    void getPutsEncodedParametersInTheQuery()
    {
        server->addFault(answer(QStringLiteral("^/ocs/v2.php/test$"), 200, ocsBody(200)));
        auto *job = new ScriptedOcsJob(account, QStringLiteral("ocs/v2.php/test"));
        job->setParameter(QStringLiteral("path"), QStringLiteral("/A b/c+d.txt"));
        job->setParameter(QStringLiteral("reshares"), QStringLiteral("false"));
        job->setParameter(QStringLiteral("reshares"), QStringLiteral("true"));
        job->setParameter(QStringLiteral("name"), QStringLiteral("\u00e4&=?#"));
        auto outcome = watch(job);
        runAndWait(job, "GET", outcome);

        const auto request = lastRequest();
        QCOMPARE(request.method, QByteArray("GET"));
        auto items = queryItems(request);
        QCOMPARE(items.last(), QByteArray("format=json"));
        items.removeLast();
        std::sort(items.begin(), items.end());
        QCOMPARE(items, QList<QByteArray>({ "name=%C3%A4%26%3D%3F%23", "path=%2FA%20b%2Fc%2Bd.txt", "reshares=true" }));
        QVERIFY(request.body.isEmpty());
        QCOMPARE(request.header("Ocs-APIREQUEST"), QByteArray("true"));
    }

    void putSendsAFormBody()
    {
        server->addFault(answer(QStringLiteral("^/ocs/v2.php/test/42$"), 200, ocsBody(200)));
        auto *job = new ScriptedOcsJob(account, QStringLiteral("ocs/v2.php/test"));
        job->appendPathSegment(QStringLiteral("42"));
        job->setParameter(QStringLiteral("note"), QStringLiteral("x&y=z"));
        job->setParameter(QStringLiteral("label"), QString());
        auto outcome = watch(job);
        runAndWait(job, "PUT", outcome);

        const auto request = lastRequest();
        QCOMPARE(request.method, QByteArray("PUT"));
        QCOMPARE(request.query, QByteArray("format=json"));
        auto pairs = request.body.split('&');
        std::sort(pairs.begin(), pairs.end());
        QCOMPARE(pairs, QList<QByteArray>({ "label=", "note=x%26y%3Dz" }));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    }

    void deleteSendsNoParameters()
    {
        server->addFault(answer(QStringLiteral("^/ocs/v2.php/test/7$"), 200, ocsBody(200)));
        auto *job = new ScriptedOcsJob(account, QStringLiteral("ocs/v2.php/test"));
        job->appendPathSegment(QStringLiteral("7"));
        job->setParameter(QStringLiteral("path"), QStringLiteral("/x"));
        auto outcome = watch(job);
        runAndWait(job, "DELETE", outcome);

        const auto request = lastRequest();
        QCOMPARE(request.method, QByteArray("DELETE"));
        QCOMPARE(request.query, QByteArray("format=json"));
        QVERIFY(request.body.isEmpty());
    }

    void jobHeadersWinOverTheCallers()
    {
        server->addFault(answer(QStringLiteral("^/ocs/v2.php/test$"), 200, ocsBody(200)));
        auto *job = new ScriptedOcsJob(account, QStringLiteral("ocs/v2.php/test"));
        job->addRawHeader("Content-Type", "text/plain");
        job->addRawHeader("Ocs-APIREQUEST", "false");
        job->addRawHeader("If-None-Match", "\"abc\"");
        auto outcome = watch(job);
        runAndWait(job, "GET", outcome);

        const auto request = lastRequest();
        QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        QCOMPARE(request.header("Ocs-APIREQUEST"), QByteArray("true"));
        QCOMPARE(request.header("If-None-Match"), QByteArray("\"abc\""));
    }

    void pathFollowsTheAccountUrl_data()
    {
        QTest::addColumn<QString>("accountPath");
        QTest::addColumn<QString>("expected");

        QTest::newRow("server root") << QString() << QStringLiteral("/ocs/v2.php/test");
        QTest::newRow("sub-path") << QStringLiteral("/cloud") << QStringLiteral("/cloud/ocs/v2.php/test");
        QTest::newRow("sub-path with slash") << QStringLiteral("/cloud/") << QStringLiteral("/cloud/ocs/v2.php/test");
    }

    void pathFollowsTheAccountUrl()
    {
        QFETCH(QString, accountPath);
        QFETCH(QString, expected);

        QUrl url = front->url();
        url.setPath(accountPath);
        auto below = makeAccount(url);
        server->addFault(answer(QStringLiteral("^%1$").arg(QRegularExpression::escape(expected)), 200, ocsBody(200)));
        auto *job = new ScriptedOcsJob(below, QStringLiteral("ocs/v2.php/test"));
        auto outcome = watch(job);
        runAndWait(job, "GET", outcome);
        QCOMPARE(lastRequest().path, expected);
        QCOMPARE(outcome->finished, 1);
    }

    void navigationAppsComeOnceThenUnchanged()
    {
        auto *job = new OcsNavigationAppsJob(account);
        QSignalSpy apps(job, &OcsNavigationAppsJob::appsJobFinished);
        QSignalSpy etag(job, &OcsJob::etagResponseHeaderReceived);
        job->getNavigationApps();
        QTRY_COMPARE(apps.count(), 1);

        const auto request = lastRequest();
        QCOMPARE(request.path, QStringLiteral("/ocs/v2.php/core/navigation/apps"));
        QCOMPARE(request.query, QByteArray("absolute=true&format=json"));
        QCOMPARE(apps.first().at(1).toInt(), 200);
        const auto list = apps.first().at(0).toJsonDocument().object().value(QStringLiteral("ocs")).toObject()
                              .value(QStringLiteral("data")).toArray();
        QCOMPARE(list.size(), 2);
        QCOMPARE(list.first().toObject().value(QStringLiteral("href")).toString(),
            front->url().toString() + QStringLiteral("/index.php/apps/files/"));
        QCOMPARE(etag.count(), 1);
        const QByteArray tag = etag.first().at(0).toByteArray();
        QVERIFY(!tag.isEmpty());

        auto *again = new OcsNavigationAppsJob(account);
        again->addRawHeader("If-None-Match", tag);
        auto outcome = watch(again);
        QSignalSpy appsAgain(again, &OcsNavigationAppsJob::appsJobFinished);
        again->getNavigationApps();
        QTRY_COMPARE(appsAgain.count(), 1);
        QCOMPARE(lastRequest().status, 304);
        QCOMPARE(appsAgain.first().at(1).toInt(), 304);
        QVERIFY(appsAgain.first().at(0).toJsonDocument().isNull());
        QCOMPARE(outcome->order, QStringList({ QStringLiteral("etag"), QStringLiteral("finished") }));
    }
};

QTEST_GUILESS_MAIN(TestOcsJob)
#include "testocsjob.moc"
