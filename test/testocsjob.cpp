/*
 * Runs OCS jobs against a test server in the same process and compares both ends: the request as
 * the server logged it and the signals the job emitted. A typical test adds a FaultRule with a
 * canned reply, creates a job, attaches watch() or a signal spy, and spins the event loop until a
 * result has come and the job has deleted itself. Jobs are therefore held in a QPointer, while
 * what they reported lives in a shared Outcome that survives them. Server, front end and account
 * are new for every test and every data row.
 */
#include <QtTest>

#include <QTcpServer>

#include "account.h"
#include "creds/httpcredentials.h"
#include "httpfrontend.h"
#include "ocsjob.h"
#include "ocsnavigationappsjob.h"
#include "ocsshareejob.h"
#include "ocssharejob.h"
#include "testserver.h"

using namespace VYC;

// The GUI's OCS requests against the test server over loopback HTTP: how a
// job builds its request (query, form body, headers, path below the account
// URL) and how it turns a reply into exactly one of its two results.
namespace {

// Credentials with a fixed user and password. Being asked for a password only emits asked(), so no
// dialog can block the run, and refusedLoginKeepsTheCredentials() can count the signal.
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
    // The verb has to be in place before start(), which sends the request. Parameters, headers and
    // path segments are likewise set by the test before it calls run().
    void run(const QByteArray &verb)
    {
        setVerb(verb);
        start();
    }
};

// What one job reported.
struct Outcome
{
    // Counters and not flags, so that a job reporting twice, or reporting both a success and an
    // error, shows up as a sum other than 1.
    int finished = 0;
    int errors = 0;
    // Starts at -1 because 0 is a real report: the code a job gives when there was no answer or no
    // usable status code.
    int statusCode = -1;
    // Filled by jobFinished alone, as message is by ocsError; the other one keeps its empty
    // default.
    QJsonDocument document;
    QString message;
    // The value of the header and the HTTP status it came with, one pair per signal.
    QList<QPair<QByteArray, int>> etags;
    // The order of the signals: "etag", "finished", "error".
    QStringList order;
};

// Records what a job emits from now on. The lambdas share ownership of the Outcome, so it stays
// valid after the job has deleted itself and also if the test returns early. Attach it before
// control goes back to the event loop, or a result can be missed.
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

// Builds the rule for a canned reply. The pattern is searched for in the path, so callers anchor
// it with ^ and $ where a longer path must not match. An empty body becomes one blank; a caller
// that needs no body at all clears rule.body afterwards, as the 304 case does.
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

// The smallest OCS envelope with a status code and a message. The message is put into the JSON as
// it is, so it must not contain quotes or backslashes.
QByteArray ocsBody(int statuscode, const QString &message = QStringLiteral("OK"))
{
    return QStringLiteral(R"({"ocs":{"meta":{"status":"x","statuscode":%1,"message":"%2"},"data":[]}})")
        .arg(statuscode)
        .arg(message)
        .toUtf8();
}

// Splits the query as it was sent, without decoding, so the tests compare the percent-encoding
// itself. An empty query gives a list with one empty item, not an empty list.
QList<QByteArray> queryItems(const LoggedRequest &entry)
{
    return entry.query.split('&');
}

// Starts one operation of a sharing or recipient job; returns the job.
using JobCall = std::function<OcsJob *(AccountPtr)>;

// Turns a lambda that calls one OcsShareJob operation into a JobCall. QtTest fills the data tables
// before init() has made the account, so a row can hold just the recipe; the job is created when
// the test calls it with the account of that moment.
template <typename Call>
JobCall shareCall(Call call)
{
    return [call](AccountPtr account) {
        auto *job = new OcsShareJob(account);
        call(job);
        return job;
    };
}

const QString sharesPath = QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/shares");
const QString shareesPath = QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/sharees");

}

// Lets a JobCall travel through QVariant, which addColumn() and QFETCH need. It stands outside the
// namespaces because the macro specialises a Qt template.
Q_DECLARE_METATYPE(JobCall)

class TestOcsJob : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> server;
    // Built on a plain pointer to server and declared after it, so it is destroyed first.
    std::unique_ptr<HttpFrontEnd> front;
    AccountPtr account;

    // The login matches the user that init() registers. The URL is a parameter because some tests
    // need an account on a closed port or below a sub-path.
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
        // With no request logged this gives a default LoggedRequest, so a comparison in the test
        // fails with a readable message where last() on an empty list would crash.
        return log.isEmpty() ? LoggedRequest() : log.last();
    }

    // Starts the job and waits for its result and its end. A failed check leaves this helper but
    // not the test that called it, so a caller that goes on to use the outcome looks at
    // QTest::currentTestFailed() first.
    void runAndWait(ScriptedOcsJob *job, const QByteArray &verb, const std::shared_ptr<Outcome> &outcome)
    {
        QPointer<ScriptedOcsJob> guard(job);
        job->run(verb);
        // Waits for "more than none", so a double report does not hang here; the exact count is
        // compared once the job is gone and can emit nothing more.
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
        // Port 0 takes a free port from the system, which is why the account is made after
        // listen(), from the URL the front end then reports.
        QVERIFY2(front->listen(0, &error), qPrintable(error));
        account = makeAccount(front->url());
    }

    void cleanup()
    {
        // The reverse of init(): the account, then the front end, which points at the server, then
        // the server.
        account.clear();
        front.reset();
        server.reset();
    }

    void replyDecidesTheResult_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("body");
        // An HTTP or OCS code the job is told to accept besides its defaults; 0 stands for none.
        QTest::addColumn<int>("extraAccepted");
        QTest::addColumn<bool>("success");
        QTest::addColumn<int>("statusCode");
        QTest::addColumn<QString>("message");

        // accepted
        QTest::newRow("v2 statuscode 200") << 200 << ocsBody(200) << 0 << true << 200 << QString();
        QTest::newRow("v1 statuscode 100") << 200 << ocsBody(100) << 0 << true << 100 << QString();
        // The same reply as "server error code" below. The one difference is that this job was
        // told to accept 404, so it finishes instead of failing.
        QTest::newRow("404 accepted by the job") << 404 << ocsBody(404, QStringLiteral("gone")) << 404 << true << 404 << QString();
        // A body that cannot be parsed has no code of its own, so the HTTP status takes its place:
        // 200 makes this a success with a null document, and 500 further down makes it an error.
        QTest::newRow("not JSON, HTTP 200") << 200 << QByteArray("<html>oops</html>") << 0 << true << 200 << QString();
        // refused
        QTest::newRow("server error code") << 404 << ocsBody(404, QStringLiteral("gone")) << 0 << false << 404
                                           << QStringLiteral("gone");
        // Valid JSON without a status code reads as code 0, which is not accepted, even though
        // HTTP said 200.
        QTest::newRow("no meta") << 200 << QByteArray(R"({"ocs":{"data":[]}})") << 0 << false << 0 << QString();
        QTest::newRow("no ocs") << 200 << QByteArray(R"({"other":1})") << 0 << false << 0 << QString();
        // 100.5 is a number but not a whole one, so it converts to 0 and is refused; it is not cut
        // down to the accepted 100.
        QTest::newRow("statuscode not a whole number") << 200 << QByteArray(R"({"ocs":{"meta":{"statuscode":100.5}}})") << 0
                                                       << false << 0 << QString();
        QTest::newRow("not JSON, HTTP 500") << 500 << QByteArray("Internal error") << 0 << false << 500 << QString();
        // Cut off in the middle of a number, this is no JSON, so the HTTP status 200 decides and
        // the 10 that can be read in it plays no part.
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
        // runAndWait() can fail without ending this function; going on would add misleading
        // failures to the first one.
        if (QTest::currentTestFailed())
            return;

        QCOMPARE(outcome->finished, success ? 1 : 0);
        QCOMPARE(outcome->statusCode, statusCode);
        if (!success)
            QCOMPARE(outcome->message, message);
        // Where the body is plainly no JSON, success has to come with a null document, which is
        // how a receiver tells it from real data. The truncated row starts with a brace and so is
        // not covered by this check.
        if (success && !body.startsWith('{'))
            QVERIFY(outcome->document.isNull());
    }

    void noAnswerIsAnErrorWithoutStatus()
    {
        // A port nobody listens on.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        // Listening and closing again yields a port that was free a moment ago, so a connection to
        // it is refused at once and no time-out has to run out.
        probe.close();
        auto unreachable = makeAccount(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));

        auto *job = new ScriptedOcsJob(unreachable, QStringLiteral("ocs/v2.php/test"));
        auto outcome = watch(job);
        runAndWait(job, "GET", outcome);
        QCOMPARE(outcome->errors, 1);
        // The 0 comes from the job, since an Outcome that nobody has filled still holds -1.
        QCOMPARE(outcome->statusCode, 0);
        QVERIFY(outcome->message.isEmpty());
    }

    void etagIsReportedBeforeTheResult_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("headerName");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("etagSeen");

        // A 304 has no JSON to take a code from, so the HTTP status is both the result and the
        // status sent along with the ETag.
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
        // answer() has put a blank in place of the empty body, but a 304 must not carry one, so it
        // is taken out again.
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
            // The order matters to a receiver that stores the tag: it has to know the tag by the
            // time the result comes in.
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
        // Space, slash and plus have to be encoded here. A bare plus in a query is read as a space
        // by form decoding, so it has to travel as %2B.
        job->setParameter(QStringLiteral("path"), QStringLiteral("/A b/c+d.txt"));
        job->setParameter(QStringLiteral("reshares"), QStringLiteral("false"));
        // Setting a name twice replaces the value: one "reshares=true" is expected below and no
        // trace of "false".
        job->setParameter(QStringLiteral("reshares"), QStringLiteral("true"));
        // The umlaut becomes its two UTF-8 bytes, %C3%A4. The other four characters would end the
        // value or the query if they were sent bare: & is %26, = is %3D, ? is %3F and # is %23.
        job->setParameter(QStringLiteral("name"), QStringLiteral("\u00e4&=?#"));
        auto outcome = watch(job);
        runAndWait(job, "GET", outcome);

        const auto request = lastRequest();
        QCOMPARE(request.method, QByteArray("GET"));
        auto items = queryItems(request);
        // The format parameter has a fixed place at the end. The order of the others is left open,
        // so they are sorted before the comparison.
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
        // Extends the path to /ocs/v2.php/test/42. The rule above is anchored at both ends and so
        // answers that path alone.
        job->appendPathSegment(QStringLiteral("42"));
        job->setParameter(QStringLiteral("note"), QStringLiteral("x&y=z"));
        // A null string still sends the name with an empty value, "label="; a change request
        // depends on this to empty a field.
        job->setParameter(QStringLiteral("label"), QString());
        auto outcome = watch(job);
        runAndWait(job, "PUT", outcome);

        const auto request = lastRequest();
        QCOMPARE(request.method, QByteArray("PUT"));
        // With PUT the parameters move to the body and the format alone stays in the query, so the
        // server knows the reply format whatever the verb.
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
        // Set on purpose, to show that a DELETE drops it: it turns up neither in the query nor in
        // the body.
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
        // The first two headers are ones the job sets itself, and its values have to win. The
        // third is unknown to the job and has to get through as given, quotes included; the
        // navigation test relies on that for its second request.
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
        // The slash at the end of the account path and the one that begins the job's path must not
        // add up to a double slash.
        QTest::newRow("sub-path with slash") << QStringLiteral("/cloud/") << QStringLiteral("/cloud/ocs/v2.php/test");
    }

    void pathFollowsTheAccountUrl()
    {
        QFETCH(QString, accountPath);
        QFETCH(QString, expected);

        QUrl url = front->url();
        url.setPath(accountPath);
        auto below = makeAccount(url);
        // The expected path is escaped because its dot would match any character in a pattern. The
        // rule has no end anchor; the exact path is compared with the request log below.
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
        // No rule is added here: the test server's own reply is used, since the second half needs
        // a server that really compares tags.
        job->getNavigationApps();
        QTRY_COMPARE(apps.count(), 1);

        const auto request = lastRequest();
        QCOMPARE(request.path, QStringLiteral("/ocs/v2.php/core/navigation/apps"));
        // Asks for absolute links, which is why the address of the first app is expected to begin
        // with the front end's URL.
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

        // The first job is used up with its one result, so the repeat takes a new one. It sends
        // the tag it got before, as a client with a stored list would.
        auto *again = new OcsNavigationAppsJob(account);
        again->addRawHeader("If-None-Match", tag);
        auto outcome = watch(again);
        QSignalSpy appsAgain(again, &OcsNavigationAppsJob::appsJobFinished);
        again->getNavigationApps();
        QTRY_COMPARE(appsAgain.count(), 1);
        QCOMPARE(lastRequest().status, 304);
        QCOMPARE(appsAgain.first().at(1).toInt(), 304);
        // Unchanged arrives as a normal result with status 304 and a null document, so a receiver
        // has to keep the list it has and not read this as an empty one.
        QVERIFY(appsAgain.first().at(0).toJsonDocument().isNull());
        QCOMPARE(outcome->order, QStringList({ QStringLiteral("etag"), QStringLiteral("finished") }));
    }

    // Every request of the sharing and recipient jobs as the server sees
    // it: verb, path, the parameters (in the query for GET, in the form body
    // otherwise, with "format=json" alone in the query) and the value a
    // change operation hands back with its reply.
    void shareRequestsOnTheWire_data()
    {
        QTest::addColumn<JobCall>("call");
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("path");
        // Written in sorted order in each row, because the test sorts what was sent before it
        // compares. A new row has to follow the same order.
        QTest::addColumn<QList<QByteArray>>("parameters");
        // What shareJobFinished hands back next to the reply: the new value for a change, an
        // invalid QVariant for listing, creating and deleting.
        QTest::addColumn<QVariant>("value");

        using P = QList<QByteArray>;
        // listing
        QTest::newRow("shares of a path") << shareCall([](OcsShareJob *j) { j->getShares(QStringLiteral("/A b/c+d.txt")); }) << QByteArray("GET")
                                          << sharesPath << P { "path=%2FA%20b%2Fc%2Bd.txt", "reshares=true" } << QVariant();
        QTest::newRow("shared with me") << shareCall([](OcsShareJob *j) { j->getSharedWithMe(); }) << QByteArray("GET") << sharesPath
                                        << P { "shared_with_me=true" } << QVariant();
        // creating
        QTest::newRow("link, no name, no password")
            << shareCall([](OcsShareJob *j) { j->createLinkShare(QStringLiteral("/x"), QString(), QString()); }) << QByteArray("POST")
            << sharesPath << P { "path=%2Fx", "shareType=3" } << QVariant();
        QTest::newRow("link with name and password")
            << shareCall([](OcsShareJob *j) { j->createLinkShare(QStringLiteral("/x"), QStringLiteral("Team"), QStringLiteral("p&w")); })
            << QByteArray("POST") << sharesPath << P { "name=Team", "password=p%26w", "path=%2Fx", "shareType=3" } << QVariant();
        // The same request as a plain link but for "permissions=4", which the job adds.
        QTest::newRow("secure file drop")
            << shareCall([](OcsShareJob *j) { j->createSecureFileDropShare(QStringLiteral("/x"), QString(), QString()); })
            << QByteArray("POST") << sharesPath << P { "path=%2Fx", "permissions=4", "shareType=3" } << QVariant();
        QTest::newRow("group recipient")
            << shareCall([](OcsShareJob *j) { j->createShare(QStringLiteral("/x"), Share::TypeGroup, QStringLiteral("staff"), QString()); })
            << QByteArray("POST") << sharesPath << P { "path=%2Fx", "shareType=1", "shareWith=staff" } << QVariant();
        QTest::newRow("e-mail recipient with password")
            << shareCall([](OcsShareJob *j) { j->createShare(QStringLiteral("/x"), Share::TypeEmail, QStringLiteral("a@b.c"), QStringLiteral("pw")); })
            << QByteArray("POST") << sharesPath << P { "password=pw", "path=%2Fx", "shareType=4", "shareWith=a%40b.c" } << QVariant();
        QTest::newRow("conversation") << shareCall([](OcsShareJob *j) {
            j->createShare(QStringLiteral("/x"), Share::TypeRoom, QStringLiteral("r1"), QString());
        }) << QByteArray("POST") << sharesPath
                                      << P { "path=%2Fx", "shareType=10", "shareWith=r1" } << QVariant();
        // one share
        QTest::newRow("delete") << shareCall([](OcsShareJob *j) { j->deleteShare(QStringLiteral("42")); }) << QByteArray("DELETE")
                                << sharesPath + QStringLiteral("/42") << P {} << QVariant();
        // The date goes out as year, month and day with leading zeros, and comes back to the
        // receiver as a QDate, not as text.
        QTest::newRow("expiry date") << shareCall([](OcsShareJob *j) { j->setExpireDate(QStringLiteral("42"), QDate(2025, 3, 1)); })
                                     << QByteArray("PUT") << sharesPath + QStringLiteral("/42") << P { "expireDate=2025-03-01" }
                                     << QVariant(QDate(2025, 3, 1));
        // An invalid date is sent as an empty value, not left out, and the receiver gets that
        // invalid date back inside a valid QVariant.
        QTest::newRow("no expiry date") << shareCall([](OcsShareJob *j) { j->setExpireDate(QStringLiteral("42"), QDate()); })
                                        << QByteArray("PUT") << sharesPath + QStringLiteral("/42") << P { "expireDate=" } << QVariant(QDate());
        // An empty password has to reach the server as "password="; leaving the parameter out
        // would not tell it that a change is wanted.
        QTest::newRow("empty password") << shareCall([](OcsShareJob *j) { j->setPassword(QStringLiteral("42"), QString()); })
                                        << QByteArray("PUT") << sharesPath + QStringLiteral("/42") << P { "password=" } << QVariant(QString());
        // The form body carries the encoded text, but the value handed back is the text as the
        // caller passed it in.
        QTest::newRow("note") << shareCall([](OcsShareJob *j) { j->setNote(QStringLiteral("42"), QStringLiteral("x&y=z")); })
                              << QByteArray("PUT") << sharesPath + QStringLiteral("/42") << P { "note=x%26y%3Dz" }
                              << QVariant(QStringLiteral("x&y=z"));
        QTest::newRow("permissions") << shareCall([](OcsShareJob *j) { j->setPermissions(QStringLiteral("42"), 5); }) << QByteArray("PUT")
                                     << sharesPath + QStringLiteral("/42") << P { "permissions=5" } << QVariant(5);
        QTest::newRow("hide download off") << shareCall([](OcsShareJob *j) { j->setHideDownload(QStringLiteral("42"), false); })
                                           << QByteArray("PUT") << sharesPath + QStringLiteral("/42") << P { "hideDownload=false" }
                                           << QVariant(false);
        QTest::newRow("label") << shareCall([](OcsShareJob *j) { j->setLabel(QStringLiteral("42"), QStringLiteral("For Bo")); })
                               << QByteArray("PUT") << sharesPath + QStringLiteral("/42") << P { "label=For%20Bo" }
                               << QVariant(QStringLiteral("For Bo"));
        QTest::newRow("name") << shareCall([](OcsShareJob *j) { j->setName(QStringLiteral("42"), QStringLiteral("n")); }) << QByteArray("PUT")
                              << sharesPath + QStringLiteral("/42") << P { "name=n" } << QVariant(QStringLiteral("n"));
        // recipients
        QTest::newRow("sharees, local") << JobCall([](AccountPtr account) -> OcsJob * {
            auto *job = new OcsShareeJob(account);
            job->getSharees(QStringLiteral("ann b"), QStringLiteral("folder"), 1, 50, false);
            return job;
        }) << QByteArray("GET") << shareesPath
                                        << P { "itemType=folder", "lookup=false", "page=1", "perPage=50", "search=ann%20b" } << QVariant();
        QTest::newRow("sharees, lookup") << JobCall([](AccountPtr account) -> OcsJob * {
            auto *job = new OcsShareeJob(account);
            job->getSharees(QStringLiteral("x"), QStringLiteral("file"), 2, 10, true);
            return job;
        }) << QByteArray("GET") << shareesPath
                                         << P { "itemType=file", "lookup=true", "page=2", "perPage=10", "search=x" } << QVariant();
    }

    void shareRequestsOnTheWire()
    {
        QFETCH(JobCall, call);
        QFETCH(QByteArray, verb);
        QFETCH(QString, path);
        QFETCH(QList<QByteArray>, parameters);
        QFETCH(QVariant, value);

        server->addFault(answer(QStringLiteral("^/ocs/v2.php/apps/files_sharing/"), 200, ocsBody(200)));
        QVariantList reported;
        int results = 0;
        // The call creates the job and starts it. Connecting afterwards is in time, because the
        // reply needs the event loop, which does not run before the first QTRY below.
        QPointer<OcsJob> job = call(account);
        // Share and sharee jobs report through different signals, and just the first carries a
        // value, so for a sharee job "reported" stays empty.
        if (auto *shareJob = qobject_cast<OcsShareJob *>(job.data())) {
            connect(shareJob, &OcsShareJob::shareJobFinished, this, [&](const QJsonDocument &, const QVariant &v) {
                reported.append(v);
                ++results;
            });
        } else {
            connect(qobject_cast<OcsShareeJob *>(job.data()), &OcsShareeJob::shareeJobFinished, this, [&] { ++results; });
        }
        // An error counts as a result too, so a refused request ends the wait and a second report
        // of either kind breaks the count of 1.
        connect(job.data(), &OcsJob::ocsError, this, [&] { ++results; });
        QTRY_COMPARE(results, 1);
        QTRY_VERIFY(job.isNull());

        const auto request = lastRequest();
        QCOMPARE(request.method, verb);
        QCOMPARE(request.path, path);
        QList<QByteArray> sent;
        if (verb == "GET") {
            sent = queryItems(request);
            QCOMPARE(sent.takeLast(), QByteArray("format=json"));
            QVERIFY(request.body.isEmpty());
        } else {
            QCOMPARE(request.query, QByteArray("format=json"));
            // Splitting an empty body would give one empty item, and the DELETE row, which expects
            // no parameters, would fail on it.
            if (!request.body.isEmpty())
                sent = request.body.split('&');
        }
        std::sort(sent.begin(), sent.end());
        QCOMPARE(sent, parameters);
        QCOMPARE(request.header("Ocs-APIREQUEST"), QByteArray("true"));
        if (!reported.isEmpty()) {
            QCOMPARE(reported.first(), value);
            // Compared apart from the value because an empty value and no value are different
            // reports: QVariant(QDate()) is valid although its date is not, while QVariant() is
            // invalid.
            QCOMPARE(reported.first().isValid(), value.isValid());
        }
    }

    // The two answers the server gives instead of a result, which the
    // listing and the link creations take as results.
    void acceptedCodesPerOperation_data()
    {
        QTest::addColumn<JobCall>("call");
        QTest::addColumn<int>("ocsStatus");
        QTest::addColumn<bool>("isResult");

        // Five operations, reused in the rows below, so that the same code can be tried on an
        // operation that accepts it and on one that does not.
        const auto link = shareCall([](OcsShareJob *j) { j->createLinkShare(QStringLiteral("/x"), QString(), QString()); });
        const auto drop = shareCall([](OcsShareJob *j) { j->createSecureFileDropShare(QStringLiteral("/x"), QString(), QString()); });
        const auto list = shareCall([](OcsShareJob *j) { j->getShares(QStringLiteral("/x")); });
        const auto user = shareCall([](OcsShareJob *j) { j->createShare(QStringLiteral("/x"), Share::TypeUser, QStringLiteral("bo"), QString()); });
        const auto note = shareCall([](OcsShareJob *j) { j->setNote(QStringLiteral("1"), QStringLiteral("n")); });

        QTest::newRow("link: 403 is a result") << link << 403 << true;
        QTest::newRow("file drop: 403 is a result") << drop << 403 << true;
        QTest::newRow("listing: 404 is a result") << list << 404 << true;
        // Acceptance belongs to the operation: 403 passes for the two link creations and 404 for
        // the listing, and swapping the codes turns both into errors.
        QTest::newRow("link: 404 is an error") << link << 404 << false;
        QTest::newRow("listing: 403 is an error") << list << 403 << false;
        QTest::newRow("recipient share: 403 is an error") << user << 403 << false;
        QTest::newRow("change: 404 is an error") << note << 404 << false;
    }

    void acceptedCodesPerOperation()
    {
        QFETCH(JobCall, call);
        QFETCH(int, ocsStatus);
        QFETCH(bool, isResult);

        // The code is sent as the HTTP status and in the body alike, so the outcome does not
        // depend on which of the two a job looks at.
        server->addFault(answer(QStringLiteral("^/ocs/v2.php/apps/files_sharing/"), ocsStatus, ocsBody(ocsStatus, QStringLiteral("why"))));
        QPointer<OcsJob> job = call(account);
        auto outcome = watch(job);
        QTRY_COMPARE(outcome->finished + outcome->errors, 1);
        QTRY_VERIFY(job.isNull());
        QCOMPARE(outcome->finished, isResult ? 1 : 0);
        QCOMPARE(outcome->statusCode, ocsStatus);
        if (isResult) {
            QString message;
            // An accepted refusal comes in through jobFinished, so its receiver has to read code
            // and message from the document. jsonStatusCode() returns the code and fills in the
            // message passed to it.
            QCOMPARE(OcsJob::jsonStatusCode(outcome->document, message), ocsStatus);
            QCOMPARE(message, QStringLiteral("why"));
        } else {
            QCOMPARE(outcome->message, QStringLiteral("why"));
        }
    }

    // Without an answer there is no status: code 0, whether nobody listens
    // or the server never answers within the time-out.
    void noAnswerEndsInCodeZero_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("connection refused") << true;
        QTest::newRow("time-out") << false;
    }

    void noAnswerEndsInCodeZero()
    {
        QFETCH(bool, refused);

        AccountPtr target = account;
        if (refused) {
            QTcpServer probe;
            // A port that was free a moment ago and is closed again, so the connection is refused
            // immediately.
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            const quint16 port = probe.serverPort();
            probe.close();
            target = makeAccount(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
        } else {
            // The stalled rule lets the request arrive but holds back the reply, so nothing but
            // the job's own time-out can end it.
            FaultRule stall;
            stall.path = QRegularExpression(QStringLiteral("^/ocs/v2.php/apps/files_sharing/"));
            stall.transport.stall = true;
            server->addFault(stall);
        }
        QPointer<OcsShareJob> job = new OcsShareJob(target);
        // Short enough for the stalled case to end well within the 10 seconds allowed below; the
        // refused case does not wait for it.
        job->setTimeout(300);
        auto outcome = watch(job);
        job->getShares(QStringLiteral("/x"));
        QTRY_COMPARE_WITH_TIMEOUT(outcome->finished + outcome->errors, 1, 10000);
        QTRY_VERIFY(job.isNull());
        QCOMPARE(outcome->errors, 1);
        QCOMPARE(outcome->statusCode, 0);
        QVERIFY(outcome->message.isEmpty());
    }

    // A refused login is the request's error; the account keeps its
    // credentials and nobody is asked for a password.
    void refusedLoginKeepsTheCredentials()
    {
        // An account of its own with a wrong password, so the one from init() keeps its good
        // login.
        auto wrong = Account::create();
        wrong->setUrl(front->url());
        auto *creds = new PasswordCredentials(QStringLiteral("alice"), QStringLiteral("wrong"));
        wrong->setCredentials(creds);
        QSignalSpy asked(creds, &AbstractCredentials::asked);
        QPointer<OcsShareJob> job = new OcsShareJob(wrong);
        auto outcome = watch(job);
        job->getShares(QStringLiteral("/x"));
        // One result means that the job does not wait for new credentials and try again; the 401
        // itself ends it.
        QTRY_COMPARE(outcome->finished + outcome->errors, 1);
        QTRY_VERIFY(job.isNull());
        QCOMPARE(outcome->errors, 1);
        QCOMPARE(lastRequest().status, 401);
        // Still ready and with the same password: a refusal of this request must not throw away a
        // login that other requests of the account share.
        QVERIFY(creds->ready());
        QCOMPARE(creds->password(), QStringLiteral("wrong"));
        QCOMPARE(asked.count(), 0);
    }

    // An identifier from a reply addresses one share: it travels as one
    // encoded segment, and one that cannot stand as a segment is not sent.
    void shareIdIsOnePathSegment_data()
    {
        QTest::addColumn<QString>("id");
        // The question mark at the end of each target marks where the path stops and the query
        // starts, so the check shows that the whole id stayed inside one segment.
        QTest::addColumn<QByteArray>("target"); // empty: nothing may be sent

        QTest::newRow("plain") << QStringLiteral("42") << QByteArray("/shares/42?");
        // Encoded slashes keep the dots from standing alone: the segment is "1%2F..%2F2" as a
        // whole, so the path cannot be shortened to share 2.
        QTest::newRow("slash") << QStringLiteral("1/../2") << QByteArray("/shares/1%2F..%2F2?");
        QTest::newRow("parent steps") << QStringLiteral("../../../remote.php/dav/files/alice/x")
                                      << QByteArray("/shares/..%2F..%2F..%2Fremote.php%2Fdav%2Ffiles%2Falice%2Fx?");
        // Sent bare, the question mark would start the query and the hash sign would cut off the
        // rest; encoded, both remain part of the id.
        QTest::newRow("query and fragment") << QStringLiteral("7?format=xml#a") << QByteArray("/shares/7%3Fformat=xml%23a?");
        // Encoding cannot help these three. An empty id would address the list of shares itself,
        // and "." and ".." are path steps that contain no character to encode.
        QTest::newRow("empty") << QString() << QByteArray();
        QTest::newRow("dot") << QStringLiteral(".") << QByteArray();
        QTest::newRow("dot dot") << QStringLiteral("..") << QByteArray();
    }

    void shareIdIsOnePathSegment()
    {
        QFETCH(QString, id);
        QFETCH(QByteArray, target);

        // Deleting and changing go through the same rule for the id, so both are tried with every
        // row.
        for (const bool remove : { true, false }) {
            // Emptied before each round, so that a log of size 1, or an empty one, speaks for this
            // job alone.
            server->clearRequestLog();
            QPointer<OcsShareJob> job = new OcsShareJob(account);
            // Attached before the operation is called, since an id that is refused locally needs
            // no round trip to the server before it is reported.
            auto outcome = watch(job);
            if (remove)
                job->deleteShare(id);
            else
                job->setNote(id, QStringLiteral("n"));
            QTRY_COMPARE(outcome->finished + outcome->errors, 1);
            QTRY_VERIFY(job.isNull());
            const auto log = server->requestLog();
            if (target.isEmpty()) {
                QCOMPARE(outcome->errors, 1);
                // With no server reply to quote, the job has to supply a text of its own, unlike
                // the failed connections above, whose message is empty.
                QVERIFY(!outcome->message.isEmpty());
                // The description can be evaluated even when the check holds, so first() must not
                // be reached with an empty log.
                QVERIFY2(log.isEmpty(), log.isEmpty() ? "" : log.first().target.constData());
            } else {
                QCOMPARE(log.size(), 1);
                QVERIFY2(log.first().target.contains("/ocs/v2.php/apps/files_sharing/api/v1" + target), log.first().target.constData());
            }
        }
    }
};

// Needs an event loop and the network but no windows, so it runs on a plain QCoreApplication and
// without a display.
QTEST_GUILESS_MAIN(TestOcsJob)
#include "testocsjob.moc"
