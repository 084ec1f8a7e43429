/*
 * Exercises network jobs against an in-process server, covering time-outs, error texts, redirects,
 * resends, credential retries and deletion. A test sets the fake server's handler, starts a job
 * through the account bound to that server, and lets the event loop run until a spy or captured
 * variable shows the outcome. Afterwards it compares the final reply with the server's list of
 * received requests, which tells whether a redirect or retry really went out. Jobs delete
 * themselves once finished, so results are captured in a slot or read right after the wait, before
 * events run again. Server and account are replaced before each test function and data row.
 */
#include <QtTest>

#include "creds/httpcredentials.h"
#include "fakenetwork.h"
#include "networkjobs.h"
#include "propagatedownload.h"

using namespace VYC;
using namespace VYC::Test;

namespace {

// The account's URL, and so the origin that redirect targets are compared with: https, this host
// and the default port 443.
const QUrl serverUrl(QStringLiteral("https://cloud.example/"));

QUrl at(const QString &path)
{
    return QUrl(QStringLiteral("https://cloud.example") + path);
}

// A GET through the base job, reporting the final reply.
SimpleFileJob *startGet(const AccountPtr &account, const QUrl &url, const QNetworkRequest &req = QNetworkRequest())
{
    // The caller can still connect to the returned job, because the reply is delivered from the
    // event loop and not from within startRequest. The pointer is good until the job has finished
    // and events run again.
    auto *job = new SimpleFileJob(account, QString());
    job->startRequest("GET", url, req);
    return job;
}

// Reads the reply out of the first recorded emission, so the spy must hold at least one and must
// watch a signal whose first argument is the reply. A reply without a status attribute yields 0.
int statusOf(const QSignalSpy &spy)
{
    return spy.at(0).at(0).value<QNetworkReply *>()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

}

// Each slot with a twin ending in _data runs once per row of that twin, and init runs before every
// one of those runs.
class TestAbstractNetworkJob : public QObject
{
    Q_OBJECT

    std::shared_ptr<FakeServer> server;
    // Holds the test's own reference to the account. The last test drops it early to see who else
    // keeps the account alive.
    AccountPtr account;

private slots:
    // A new server starts with an empty request list, so the exact request counts below hold for
    // each row. It also discards handlers and retry hooks that captured local variables of the
    // test before.
    void init()
    {
        server = std::make_shared<FakeServer>();
        account = fakeAccount(server, serverUrl);
    }

    // The class value is in seconds and the job's in milliseconds: 20 becomes 20000, and 0 selects
    // the default of 300000, five minutes. It is static and thus shared with the tests that
    // follow, which is why it is put back at the end.
    void timeoutIntervalComesFromTheClassValue()
    {
        const int saved = AbstractNetworkJob::httpTimeout;
        AbstractNetworkJob::httpTimeout = 0;
        SimpleFileJob defaultJob(account, QString());
        QCOMPARE(defaultJob.timeoutMsec(), 300000);

        AbstractNetworkJob::httpTimeout = 20;
        SimpleFileJob configured(account, QString());
        SimpleFileJob other(account, QString());
        QCOMPARE(configured.timeoutMsec(), 20000);
        // An explicit time-out belongs to this one job; the other job, built from the same class
        // value, keeps its 20000.
        configured.setTimeout(5000);
        QCOMPARE(configured.timeoutMsec(), 5000);
        QCOMPARE(other.timeoutMsec(), 20000);
        AbstractNetworkJob::httpTimeout = saved;
    }

    // Runs in processes of its own (see CMakeLists.txt): the variable is read
    // when the library is loaded.
    void timeoutFromEnvironment()
    {
        // An ordinary run of the whole class has no expected value to compare with, so it skips
        // here and does not fail. Setting the variable at this point would come too late for the
        // library.
        if (!qEnvironmentVariableIsSet("EXPECTED_TIMEOUT_MSEC"))
            QSKIP("needs FERNWOLD_TIMEOUT and EXPECTED_TIMEOUT_MSEC");
        SimpleFileJob job(account, QString());
        QCOMPARE(job.timeoutMsec(), qEnvironmentVariableIntValue("EXPECTED_TIMEOUT_MSEC"));
    }

    // A time-out cancels the reply, so the network error is OperationCanceledError, yet the job's
    // text must speak of a time-out and not of a cancelled operation. The server accepts the
    // request and never answers, leaving the 50 ms timer as the only way to an end.
    void stalledRequestEndsWithTimeoutText()
    {
        server->handler = [](const SentRequest &) {
            FakeResponse r;
            r.hang = true;
            return r;
        };
        auto *job = new SimpleFileJob(account, QString());
        // Becomes null when the job is destroyed, which is how the last line sees that a timed-out
        // job deletes itself too.
        QPointer<SimpleFileJob> guard(job);
        job->setTimeout(50);
        QString errorText;
        connect(job, &SimpleFileJob::finishedSignal, this, [&](QNetworkReply *reply) {
            QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
            // The text is taken inside the slot because the job still exists there.
            errorText = job->errorString();
        });
        job->startRequest("GET", at(QStringLiteral("/slow")));
        QTRY_COMPARE(errorText, QStringLiteral("Connection timed out"));
        QTRY_VERIFY(!guard);
    }

    // The progress of another transfer of the account says nothing about
    // this job's reply: a job that hears nothing times out all the same.
    void otherTransfersKeepNoJobAlive()
    {
        server->handler = [](const SentRequest &) {
            FakeResponse r;
            r.hang = true;
            return r;
        };
        // With 150 ms allowed and a tick every 30 ms, about five ticks fall within one time-out. A
        // job that restarted its timer on each of them would never expire while the ticks last.
        auto *job = new SimpleFileJob(account, QString());
        job->setTimeout(150);
        QSignalSpy finished(job, &SimpleFileJob::finishedSignal);
        job->startRequest("GET", at(QStringLiteral("/slow")));

        // Another transfer of the account reports progress every 30 ms, for
        // far longer than the job's time-out.
        constexpr int manyTicks = 300;
        int ticks = 0;
        QTimer activity;
        activity.setInterval(30);
        connect(&activity, &QTimer::timeout, this, [&] {
            if (++ticks == manyTicks)
                activity.stop();
            emit account->propagatorNetworkActivity();
        });
        activity.start();
        // The ticks go on for 300 times 30 ms, about 9 s. The 20 s bound is longer, so a job kept
        // alive by them would still finish here and then fail the tick comparison, giving the
        // telling message in place of a bare wait failure.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        QVERIFY2(ticks < manyTicks, "the job lived as long as the other transfer");
        activity.stop();
    }

    // The running job serves as the clock: when its 40 ms are over, the idle job's 20 ms have
    // passed as well. The activity signal is sent first to show that it does not arm the timer of
    // a job without a request.
    void jobNotStartedDoesNotTimeOut()
    {
        server->handler = [](const SentRequest &) {
            FakeResponse r;
            r.hang = true;
            return r;
        };
        auto *idle = new SimpleFileJob(account, QString());
        QPointer<SimpleFileJob> idleGuard(idle);
        idle->setTimeout(20);
        emit account->propagatorNetworkActivity();

        auto *running = new SimpleFileJob(account, QString());
        running->setTimeout(40);
        QSignalSpy finished(running, &SimpleFileJob::finishedSignal);
        running->startRequest("GET", at(QStringLiteral("/slow")));
        QTRY_COMPARE(finished.count(), 1);
        QVERIFY(idleGuard);
        // A job that was never started never finishes, so it does not delete itself and the test
        // has to.
        delete idle;
    }

    // Without a request there is no reply to ask, and both getters must cope with that. The job
    // can live on the stack because it never finishes and so never deletes itself.
    void requestIdOfUnsentJobIsEmpty()
    {
        SimpleFileJob job(account, QString());
        QVERIFY(job.requestId().isEmpty());
        QCOMPARE(job.errorString(), QStringLiteral("Unknown error: network reply was deleted"));
    }

    // Both requests get the same 403 and the same XML body; they differ in the header alone. The
    // first result therefore shows that the header takes precedence over the body, and the second
    // what is used without it.
    void serverErrorHeaderWinsOverGenericText()
    {
        const QByteArray body = "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\">"
                                "<s:exception>Sabre\\DAV\\Exception\\Forbidden</s:exception><s:message>Not allowed</s:message></d:error>";
        server->handler = [&](const SentRequest &sent) {
            auto r = statusResponse(403, "Forbidden", body);
            if (sent.request.url().path() == QLatin1String("/with-header"))
                r.header("VY-ErrorString", "Quota exceeded");
            return r;
        };

        QString withHeader;
        auto *job = startGet(account, at(QStringLiteral("/with-header")));
        connect(job, &SimpleFileJob::finishedSignal, this, [&] { withHeader = job->errorStringParsingBody(); });
        QTRY_COMPARE(withHeader, QStringLiteral("Quota exceeded"));

        // With no header, the text is the generic one followed by the body's message in
        // parentheses. Reading a reply consumes its data, so the method hands the body back
        // through its argument for callers that need it too.
        QString withoutHeader;
        QByteArray receivedBody;
        auto *job2 = startGet(account, at(QStringLiteral("/plain")));
        connect(job2, &SimpleFileJob::finishedSignal, this,
            [&] { withoutHeader = job2->errorStringParsingBody(&receivedBody); });
        QTRY_VERIFY(!withoutHeader.isEmpty());
        QVERIFY2(withoutHeader.endsWith(QLatin1String(" (Not allowed)")), qPrintable(withoutHeader));
        QCOMPARE(receivedBody, body);
    }

    // The reply brings a generic text of its own, and the job replaces it with one made of status
    // code, reason phrase, verb and full URL, so a log line shows which request failed.
    void replyErrorTextNamesStatusAndRequest()
    {
        server->handler = [](const SentRequest &) {
            auto r = statusResponse(404, "Not Found");
            r.errorString = QStringLiteral("Error transferring - server replied: Not Found");
            return r;
        };
        QString text;
        auto *job = startGet(account, at(QStringLiteral("/missing")));
        connect(job, &SimpleFileJob::finishedSignal, this, [&] { text = job->errorString(); });
        QTRY_COMPARE(text, QStringLiteral("Server replied \"404 Not Found\" to \"GET https://cloud.example/missing\""));
    }

    // Rows give a body and what the two extractors find in it. An empty expected message also
    // means that errorMessage returns its base text unchanged.
    void errorBodyMessages_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("exception");
        // The prefix is bound to the arbitrary namespace "x" and the message is still found, so
        // elements are matched by local name.
        QTest::newRow("message") << QByteArray("<d:error xmlns:d=\"DAV:\"><s:message xmlns:s=\"x\">m</s:message></d:error>")
                                 << "m" << "";
        // An empty message element counts as no message, and the exception name stands in for it,
        // so the user still gets some detail.
        QTest::newRow("empty message falls back to exception")
            << QByteArray("<error><exception>E</exception><message></message></error>") << "E" << "E";
        QTest::newRow("message after exception") << QByteArray("<error><exception>E</exception><message>M</message></error>")
                                                 << "M" << "E";
        // A message element counts only under an error root; an HTML page with an element of that
        // name must not supply the text.
        QTest::newRow("not an error document") << QByteArray("<html><message>M</message></html>") << "" << "";
        QTest::newRow("not XML") << QByteArray("Internal Server Error") << "" << "";
    }
    void errorBodyMessages()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        QFETCH(QString, exception);
        QCOMPARE(extractErrorMessage(body), message);
        QCOMPARE(extractException(body), exception);
        // For the row with message M this expects "Base (M)"; for a body that yields nothing it
        // expects plain "Base", without empty parentheses.
        QCOMPARE(errorMessage(QStringLiteral("Base"), body),
            message.isEmpty() ? QStringLiteral("Base") : QStringLiteral("Base (%1)").arg(message));
    }

    // Nine redirects are the most a job follows. The two rows lie on either side of that limit.
    void redirectsAreFollowedUpToTheLimit_data()
    {
        QTest::addColumn<int>("redirects");
        QTest::addColumn<int>("finalStatus");
        QTest::newRow("nine followed") << 9 << 200;
        QTest::newRow("tenth refused") << 10 << 302;
    }
    void redirectsAreFollowedUpToTheLimit()
    {
        QFETCH(int, redirects);
        QFETCH(int, finalStatus);
        server->handler = [&](const SentRequest &sent) {
            // Skips the five characters of "/hop/" and reads the number, so "/hop/3" gives 3. Hops
            // below the row's count redirect to the next one: with 9, hops 0 to 8 redirect and hop
            // 9 answers 200; with 10, hop 9 redirects as well and its 302 becomes the final reply.
            const int hop = sent.request.url().path().mid(5).toInt(); // "/hop/N"
            if (hop < redirects)
                return redirectResponse(302, at(QStringLiteral("/hop/%1").arg(hop + 1)));
            return statusResponse(200, "OK", "done");
        };
        auto *job = startGet(account, at(QStringLiteral("/hop/0")));
        QSignalSpy finished(job, &SimpleFileJob::finishedSignal);
        QSignalSpy redirected(job, &AbstractNetworkJob::redirected);
        QVERIFY(finished.wait());
        QCOMPARE(statusOf(finished), finalStatus);
        // The signal is sent for followed redirects only, so both rows see nine. Its third
        // argument counts from 0, which makes it 8 on the ninth.
        QCOMPARE(redirected.count(), 9);
        QCOMPARE(redirected.last().at(2).toInt(), 8);
        // The redirect left unfollowed is named as the loop it is.
        QCOMPARE(job->unfollowedRedirectError().contains(QLatin1String("loop")), finalStatus != 200);
    }

    // Targets that are refused even for a plain GET: a step down from https to http, the URL just
    // requested, which would repeat without end, and a scheme that is not HTTP at all.
    void unsafeRedirectsAreRefused_data()
    {
        QTest::addColumn<QUrl>("target");
        QTest::newRow("https to http") << QUrl(QStringLiteral("http://cloud.example/start"));
        QTest::newRow("same URL") << at(QStringLiteral("/start"));
        QTest::newRow("local file") << QUrl(QStringLiteral("file:///etc/passwd"));
    }
    void unsafeRedirectsAreRefused()
    {
        QFETCH(QUrl, target);
        server->handler = [&](const SentRequest &) { return redirectResponse(301, target); };
        auto *job = startGet(account, at(QStringLiteral("/start")));
        QSignalSpy finished(job, &SimpleFileJob::finishedSignal);
        QVERIFY(finished.wait());
        // A refused redirect is not turned into a network failure of its own: the job finishes
        // with the 301 reply, and the single request shows that the target was never asked.
        QCOMPARE(statusOf(finished), 301);
        QCOMPARE(server->requests.size(), 1);
    }

    // A relative target replaces the last path segment of the URL that was requested, so "c" from
    // "/a/b" leads to "/a/c", not to "/c" or "/a/b/c".
    void relativeRedirectResolvesAgainstRequest()
    {
        server->handler = [](const SentRequest &sent) {
            if (sent.request.url().path() == QLatin1String("/a/b"))
                return redirectResponse(307, QUrl(QStringLiteral("c")));
            return statusResponse(200, "OK");
        };
        auto *job = startGet(account, at(QStringLiteral("/a/b")));
        QSignalSpy finished(job, &SimpleFileJob::finishedSignal);
        QVERIFY(finished.wait());
        QCOMPARE(server->requests.size(), 2);
        QCOMPARE(server->requests.at(1).request.url(), at(QStringLiteral("/a/c")));
    }

    // The signal comes before the next request goes out, and a slot in the same thread runs at
    // once. The job must look at its setting after emitting, or the switch would come too late and
    // a second request would be counted.
    void receiverCanStopARedirect()
    {
        server->handler = [](const SentRequest &) { return redirectResponse(302, at(QStringLiteral("/elsewhere"))); };
        auto *job = startGet(account, at(QStringLiteral("/start")));
        connect(job, &AbstractNetworkJob::redirected, job, [job] { job->setFollowRedirects(false); });
        QSignalSpy finished(job, &SimpleFileJob::finishedSignal);
        QVERIFY(finished.wait());
        QCOMPARE(statusOf(finished), 302);
        QCOMPARE(server->requests.size(), 1);
    }

    // An origin is scheme, host and port together. Port 443 written out equals the https default
    // and is the same origin; another port on the same host is not.
    void credentialsStayWithTheAccountsOrigin_data()
    {
        QTest::addColumn<QUrl>("target");
        QTest::addColumn<bool>("credentials");
        QTest::newRow("same origin") << at(QStringLiteral("/moved")) << true;
        QTest::newRow("explicit default port") << QUrl(QStringLiteral("https://cloud.example:443/moved")) << true;
        QTest::newRow("other host") << QUrl(QStringLiteral("https://evil.example/moved")) << false;
        QTest::newRow("other port") << QUrl(QStringLiteral("https://cloud.example:8443/moved")) << false;
    }
    void credentialsStayWithTheAccountsOrigin()
    {
        QFETCH(QUrl, target);
        QFETCH(bool, credentials);
        server->handler = [&](const SentRequest &sent) {
            if (sent.request.url().path() == QLatin1String("/start"))
                return redirectResponse(302, target);
            return statusResponse(200, "OK");
        };
        QNetworkRequest req;
        req.setRawHeader("Authorization", "Basic dXNlcjpwYXNz");
        req.setRawHeader("e2e-token", "folder-token");
        auto *job = startGet(account, at(QStringLiteral("/start")), req);
        QSignalSpy finished(job, &SimpleFileJob::finishedSignal);
        QVERIFY(finished.wait());
        QCOMPARE(server->requests.size(), 2);

        // The first request must carry the header and be unmarked, otherwise a header absent from
        // the second would prove nothing about the redirect.
        const auto &first = server->requests.at(0).request;
        QVERIFY(first.hasRawHeader("Authorization"));
        QVERIFY(!first.attribute(HttpCredentials::DontAddCredentialsAttribute).toBool());

        // Both headers stay or go together. When they go, the attribute is set as well, so that
        // the request is also marked as one to send without credentials.
        const auto &second = server->requests.at(1).request;
        QCOMPARE(second.url(), target);
        QCOMPARE(second.hasRawHeader("Authorization"), credentials);
        QCOMPARE(second.hasRawHeader("e2e-token"), credentials);
        QCOMPARE(second.attribute(HttpCredentials::DontAddCredentialsAttribute).toBool(), !credentials);
    }

    // Whether a redirect is followed depends on the verb, the path, the presence of a body, the
    // job's own flag and the target's origin. The rows vary these one or a few at a time.
    void redirectsOfFilesAndWebDavStayOnTheOrigin_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("withBody");
        QTest::addColumn<bool>("sameOriginOnly");
        QTest::addColumn<QUrl>("target");
        QTest::addColumn<bool>("followed");
        const QUrl elsewhere(QStringLiteral("https://evil.example/x"));
        const QUrl otherPort(QStringLiteral("https://cloud.example:8443/x"));
        const QUrl here = at(QStringLiteral("/remote.php/dav/files/u/moved"));
        QTest::newRow("WebDAV GET elsewhere") << QByteArray("GET") << "/remote.php/dav/files/u/a" << false << false << elsewhere << false;
        QTest::newRow("WebDAV PROPFIND other port") << QByteArray("PROPFIND") << "/remote.php/dav/files/u/" << false << false << otherPort << false;
        QTest::newRow("chunk PUT elsewhere") << QByteArray("PUT") << "/remote.php/dav/uploads/u/1/2" << true << false << elsewhere << false;
        QTest::newRow("body elsewhere") << QByteArray("PUT") << "/index.php/x" << true << false << elsewhere << false;
        // Compare with the plain GET row: neither has a WebDAV path or a body, and this one is
        // refused because of the job's flag.
        QTest::newRow("job kept on its origin") << QByteArray("GET") << "/direct/a" << false << true << elsewhere << false;
        QTest::newRow("WebDAV GET on the origin") << QByteArray("GET") << "/remote.php/dav/files/u/a" << false << false << here << true;
        QTest::newRow("PROPFIND with body on the origin") << QByteArray("PROPFIND") << "/remote.php/dav/files/u/a" << true << false << here << true;
        QTest::newRow("plain GET elsewhere") << QByteArray("GET") << "/start" << false << false << elsewhere << true;
        // A POST with a body can be followed on the origin, so the verb alone does not decide; the
        // bulk POST below is refused under the same conditions because of its path.
        QTest::newRow("OCS POST on the origin") << QByteArray("POST") << "/ocs/v2.php/x" << true << false << at(QStringLiteral("/ocs/v2.php/y")) << true;
        // Requests that write follow no redirect, not even on the origin.
        QTest::newRow("PUT on the origin") << QByteArray("PUT") << "/remote.php/dav/files/u/a" << true << false << here << false;
        QTest::newRow("chunk PUT on the origin") << QByteArray("PUT") << "/remote.php/dav/uploads/u/1/2" << true << false << here << false;
        QTest::newRow("MOVE on the origin") << QByteArray("MOVE") << "/remote.php/dav/files/u/a" << false << false << here << false;
        QTest::newRow("COPY on the origin") << QByteArray("COPY") << "/remote.php/dav/files/u/a" << false << false << here << false;
        QTest::newRow("DELETE on the origin") << QByteArray("DELETE") << "/remote.php/dav/files/u/a" << false << false << here << false;
        QTest::newRow("MKCOL on the origin") << QByteArray("MKCOL") << "/remote.php/dav/files/u/d" << false << false << here << false;
        QTest::newRow("PROPPATCH on the origin") << QByteArray("PROPPATCH") << "/remote.php/dav/files/u/a" << true << false << here << false;
        // The target differs from the requested path because the handler redirects that path
        // alone. A followed redirect would thus end in a 201 and show up, not loop.
        QTest::newRow("bulk POST on the origin") << QByteArray("POST") << "/remote.php/dav/bulk" << true << false
                                                 << at(QStringLiteral("/remote.php/dav/bulk2")) << false;
    }
    // The handler answers 201 anywhere but at the original path, so the final status tells which
    // URL had the last word: 201 when followed, 307 when not.
    void redirectsOfFilesAndWebDavStayOnTheOrigin()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QString, path);
        QFETCH(bool, withBody);
        QFETCH(bool, sameOriginOnly);
        QFETCH(QUrl, target);
        QFETCH(bool, followed);
        server->handler = [&](const SentRequest &sent) {
            if (sent.request.url().path() == path)
                return redirectResponse(307, target);
            return statusResponse(201, "Created");
        };
        auto *job = new SimpleFileJob(account, QString());
        job->setSameOriginRedirectsOnly(sameOriginOnly);
        QBuffer *body = nullptr;
        if (withBody) {
            // As a child of the job the buffer lives as long as the job does, so it is still there
            // if the body has to be sent a second time.
            body = new QBuffer(job);
            body->setData("file content");
        }
        QSignalSpy finished(job, &SimpleFileJob::finishedSignal);
        job->startRequest(verb, at(path), QNetworkRequest(), body);
        QVERIFY(finished.wait());
        QCOMPARE(server->requests.size(), followed ? 2 : 1);
        QCOMPARE(statusOf(finished), followed ? 201 : 307);
        // The error text is empty exactly when the redirect was followed; otherwise it must name
        // the target's host, so the user can see where the server pointed.
        QCOMPARE(job->unfollowedRedirectError().isEmpty(), followed);
        if (!followed)
            QVERIFY(job->unfollowedRedirectError().contains(target.host()));
    }

    // The first send leaves the device at its end, so it has to be rewound before the second;
    // without that the new URL would get an empty body. PROPFIND is used because it may carry a
    // body and still be redirected on the origin.
    void redirectResendsTheBody()
    {
        server->handler = [](const SentRequest &sent) {
            if (sent.request.url().path() == QLatin1String("/old"))
                return redirectResponse(307, at(QStringLiteral("/new")));
            return statusResponse(201, "Created");
        };
        auto *job = new SimpleFileJob(account, QString());
        auto *body = new QBuffer(job);
        body->setData("file content");
        QSignalSpy finished(job, &SimpleFileJob::finishedSignal);
        job->startRequest("PROPFIND", at(QStringLiteral("/old")), QNetworkRequest(), body);
        QVERIFY(finished.wait());
        QCOMPARE(statusOf(finished), 201);
        QCOMPARE(server->requests.size(), 2);
        QCOMPARE(server->requests.at(1).verb, QByteArray("PROPFIND"));
        QCOMPARE(server->requests.at(1).body, QByteArray("file content"));
    }

    // Two different resends follow one another here, and the body must survive both: request 1
    // gets a 307, request 2 at the new path a 401, and request 3 a 200.
    void redirectAndRetryKeepABodyGivenAsBytes()
    {
        auto *creds = static_cast<FakeCredentials *>(account->credentials());
        bool retried = false;
        creds->retryHook = [&](AbstractNetworkJob *job) {
            if (retried)
                return false;
            retried = true;
            // Returning true tells the job to wait for a retry instead of finishing. The zero
            // timer starts that retry only after the hook has returned, and with the job as
            // context it lapses if the job is gone.
            QTimer::singleShot(0, job, [job] { job->retry(); });
            return true;
        };
        // Redirected first, then refused once until the credentials retry.
        int answered = 0;
        server->handler = [&](const SentRequest &sent) {
            ++answered;
            if (sent.request.url().path() == QLatin1String("/ocs/v2.php/old"))
                return redirectResponse(307, at(QStringLiteral("/ocs/v2.php/new")));
            if (answered == 2)
                return statusResponse(401, "Unauthorized");
            return statusResponse(200, "OK");
        };
        auto *job = new SimpleApiJob(account, QStringLiteral("ocs/v2.php/old"));
        job->setVerb(SimpleApiJob::Verb::Post);
        job->setBody("statusType=away");
        QSignalSpy result(job, &SimpleApiJob::resultReceived);
        job->start();
        QVERIFY(result.wait());
        QVERIFY(retried);
        QCOMPARE(result.at(0).at(0).toInt(), 200);
        QCOMPARE(server->requests.size(), 3);
        for (const auto &sent : qAsConst(server->requests)) {
            QCOMPARE(sent.verb, QByteArray("POST"));
            QCOMPARE(sent.body, QByteArray("statusType=away"));
        }
    }

    // A reply with this error over HTTP/2 is sent again by the job itself, at most three times:
    // one original and three repeats make the four requests. After that the error reaches the
    // receiver unchanged.
    void http2ResendIsLimited()
    {
        server->handler = [](const SentRequest &) {
            FakeResponse r;
            r.status = 0;
            r.http2 = true;
            r.error = QNetworkReply::ContentReSendError;
            r.errorString = QStringLiteral("resend");
            return r;
        };
        auto *job = startGet(account, at(QStringLiteral("/h2")));
        QSignalSpy finished(job, &SimpleFileJob::finishedSignal);
        QVERIFY(finished.wait());
        QCOMPARE(finished.at(0).at(0).value<QNetworkReply *>()->error(), QNetworkReply::ContentReSendError);
        QCOMPARE(server->requests.size(), 4);
    }

    // A resend needs the body from its start, and a sequential device cannot go back. The job must
    // therefore give up after the first request, as a repeat would send a truncated or empty body.
    void http2ResendNeedsASeekableBody()
    {
        server->handler = [](const SentRequest &) {
            FakeResponse r;
            r.http2 = true;
            r.error = QNetworkReply::ContentReSendError;
            return r;
        };
        auto *job = new SimpleFileJob(account, QString());
        auto *body = new QProcess(job); // a sequential device
        QSignalSpy finished(job, &SimpleFileJob::finishedSignal);
        job->startRequest("PUT", at(QStringLiteral("/h2")), QNetworkRequest(), body);
        QVERIFY(finished.wait());
        QCOMPARE(server->requests.size(), 1);
    }

    // The server refuses any request with a cookie header, so the retry can succeed only if the
    // job drops the one set by the caller. Keeping it would send the same stale session again.
    void credentialsRetryResendsWithoutOwnCookie()
    {
        auto *creds = static_cast<FakeCredentials *>(account->credentials());
        int retries = 0;
        creds->retryHook = [&](AbstractNetworkJob *job) {
            // Allows a single retry. A second refusal would end the job with a 401 and fail the
            // status check, not go round for ever.
            if (retries++ > 0)
                return false;
            QTimer::singleShot(0, job, [job] { job->retry(); });
            return true;
        };
        server->handler = [](const SentRequest &sent) {
            return sent.request.hasRawHeader("cookie") ? statusResponse(401, "Unauthorized") : statusResponse(200, "OK");
        };
        QNetworkRequest req;
        req.setRawHeader("cookie", "stale=1");
        auto *job = startGet(account, at(QStringLiteral("/retry")), req);
        QSignalSpy finished(job, &SimpleFileJob::finishedSignal);
        QVERIFY(finished.wait());
        QCOMPARE(statusOf(finished), 200);
        QCOMPARE(server->requests.size(), 2);
        QVERIFY(!server->requests.at(1).request.hasRawHeader("cookie"));
    }

    // Ignoring applies to the account-wide signal alone: networkError is sent once in both rows,
    // so the job's own receiver still learns of the refusal.
    void rejectedCredentialsInvalidateUnlessIgnored_data()
    {
        QTest::addColumn<bool>("ignore");
        QTest::newRow("reported") << false;
        QTest::newRow("ignored") << true;
    }
    void rejectedCredentialsInvalidateUnlessIgnored()
    {
        QFETCH(bool, ignore);
        server->handler = [](const SentRequest &) { return statusResponse(401, "Unauthorized"); };
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);
        auto *job = new SimpleFileJob(account, QString());
        job->setIgnoreCredentialFailure(ignore);
        QSignalSpy finished(job, &SimpleFileJob::finishedSignal);
        QSignalSpy networkError(job, &AbstractNetworkJob::networkError);
        job->startRequest("GET", at(QStringLiteral("/private")));
        QVERIFY(finished.wait());
        QCOMPARE(networkError.count(), 1);
        QCOMPARE(invalid.count(), ignore ? 0 : 1);
    }

    // While paused (the user is asked about a certificate) neither the
    // time-out nor a transfer's low-speed window runs: a transfer that moves
    // nothing meanwhile is not too slow.
    void timerPauseStopsAndResumes_data()
    {
        QTest::addColumn<bool>("transfer");
        QTest::newRow("reply read into memory") << false;
        QTest::newRow("transfer") << true;
    }

    // Two kinds of job share the procedure because they watch for stalls in different ways. Each
    // has 30 ms, spends at least 90 ms paused, and must neither finish during the pause nor hang
    // after it.
    void timerPauseStopsAndResumes()
    {
        QFETCH(bool, transfer);
        server->handler = [](const SentRequest &) {
            FakeResponse r;
            r.hang = true;
            return r;
        };
        QBuffer file;
        file.open(QIODevice::WriteOnly);
        QNetworkReply *reply = nullptr;
        if (transfer) {
            auto *job = new GETFileJob(account, QStringLiteral("slow.bin"), &file, {}, QByteArray(), 0);
            job->setTimeout(30);
            job->start();
            // The pause is bound to a reply, and a job has one only after it was started.
            reply = job->reply();
        } else {
            auto *job = new SimpleFileJob(account, QString());
            job->setTimeout(30);
            reply = job->startRequest("GET", at(QStringLiteral("/slow")));
        }
        QVERIFY(reply);
        // Attached before the pause begins, so that an end during the pause is recorded and not
        // missed.
        QSignalSpy finished(reply, &QNetworkReply::finished);
        {
            ReplyTimerPause pause(reply);
            // While paused, another job with a longer time-out finishes first.
            auto *other = new SimpleFileJob(account, QString());
            // This job's reply is not paused, so its time-out at 90 ms measures three times the
            // paused job's limit. It also shows that pausing one reply leaves the timers of others
            // running.
            other->setTimeout(90);
            QSignalSpy otherFinished(other, &SimpleFileJob::finishedSignal);
            other->startRequest("GET", at(QStringLiteral("/slow2")));
            QVERIFY(otherFinished.wait());
            QCOMPARE(finished.count(), 0);
        }
        // Leaving the block destroyed the pause, which sets the timer going again. The server
        // still says nothing, so the reply can end only by that timer.
        QVERIFY(finished.wait());
    }

    // A transfer refused for its credentials waits until they are renewed,
    // for longer than its low-speed window, and is sent again: the wait is
    // no slow transfer, and the download completes.
    void transferWaitingForNewCredentialsIsNotTooSlow()
    {
        // The order is download refused with 401, renewal pending for 90 ms, download sent again
        // and answered 200. The 30 ms limit of the download must not count the time in between.
        auto *creds = static_cast<FakeCredentials *>(account->credentials());
        bool renewed = false;
        creds->retryHook = [&](AbstractNetworkJob *job) {
            // The filter on the job's type keeps the renewal request from being held for a renewal
            // itself, and the flag keeps a second refusal from starting another one.
            if (renewed || !qobject_cast<GETFileJob *>(job))
                return false;
            // The renewal ends once a request with three times the
            // transfer's time-out has timed out.
            auto *renewal = new SimpleFileJob(account, QString());
            renewal->setTimeout(90);
            connect(renewal, &SimpleFileJob::finishedSignal, job, [job, &renewed] {
                // Set before the retry, because the server's handler reads this flag to decide
                // between 401 and 200.
                renewed = true;
                job->retry();
            });
            renewal->startRequest("GET", at(QStringLiteral("/renewal")));
            return true;
        };
        server->handler = [&renewed](const SentRequest &sent) {
            if (sent.request.url().path() == QLatin1String("/renewal")) {
                FakeResponse r;
                r.hang = true;
                return r;
            }
            if (!renewed)
                return statusResponse(401, "Unauthorized");
            return statusResponse(200, "OK", "content").header("ETag", "\"e1\"");
        };
        QBuffer file;
        file.open(QIODevice::WriteOnly);
        auto *job = new GETFileJob(account, QStringLiteral("doc.txt"), &file, {}, QByteArray(), 0);
        job->setTimeout(30);
        bool ended = false;
        SyncFileItem::Status status = SyncFileItem::NoStatus;
        QString text;
        // Status and text are copied while the job and its reply still exist. The text stays empty
        // on success, so the comparison below shows the actual error if there was one.
        connect(job, &GETFileJob::finishedSignal, this, [&] {
            ended = true;
            status = job->errorStatus();
            text = job->reply()->error() == QNetworkReply::NoError ? QString() : job->errorString();
        });
        job->start();
        QTRY_VERIFY(ended);
        QVERIFY(renewed);
        QCOMPARE(text, QString());
        QCOMPARE(status, SyncFileItem::NoStatus);
        QCOMPARE(file.data(), QByteArray("content"));
    }

    // A finished job may hold the last reference to its account, while the
    // account (or an object the account owns) is the job's parent: the
    // account then goes with the job, and must not delete the job a second
    // time as one of its children.
    void jobHoldingTheLastAccountReferenceIsDeletedOnce_data()
    {
        QTest::addColumn<bool>("userStatus");
        QTest::newRow("child of the account") << false;
        QTest::newRow("child of the account's user-status connector") << true;
    }

    // A second deletion would normally crash the whole program and not fail a comparison, so
    // reaching the end is part of the test.
    void jobHoldingTheLastAccountReferenceIsDeletedOnce()
    {
        QFETCH(bool, userStatus);
        int asked = 0;
        server->handler = [&asked](const SentRequest &) {
            ++asked;
            return statusResponse(200, "OK");
        };
        // Watches the account without keeping it alive, which a further shared reference would do.
        QPointer<Account> gone(account.data());
        if (userStatus) {
            // The capability has to be in place before the connector is set up. The request then
            // goes out without a further call, as the wait for the server's count requires.
            account->setCapabilities({ { QStringLiteral("user_status"), QVariantMap { { QStringLiteral("enabled"), true } } } });
            account->setupUserStatusConnector();
        } else {
            auto *job = new SimpleFileJob(account, QString(), account.data());
            job->startRequest("GET", at(QStringLiteral("/status")));
        }
        // No events have run since the request was started, so its reply has not been handled yet.
        // From here on the pending job's reference is what keeps the account alive.
        account.reset();
        QTRY_VERIFY(asked > 0);
        // The job deletes itself once done, and the account with it.
        QTRY_VERIFY(gone.isNull());
    }
};

// Timers, zero-delay retries and deferred deletion need an event loop, which the core application
// provides; no display is required.
QTEST_GUILESS_MAIN(TestAbstractNetworkJob)
#include "testabstractnetworkjob.moc"
