/*
 * Drives a real ConnectionValidator from start to self-deletion and compares what it reports, what
 * the server logged and what the account holds afterwards. init() builds a fresh server, HTTP
 * front end and account, the test adds fault rules or settings, and runCheck() runs one check and
 * fills a CheckResult. The request log belongs to the server, so requests through a second front
 * end on that server land in the same log and are told apart by their Host header. Validator
 * time-out and default TLS configuration are process-wide, so whatever a test changes there has to
 * be put back.
 */
#include <QtTest>

#include <QImage>

#include "accountstatetesting.h"
#include "connectionvalidator.h"
#include "httpfrontend.h"
#include "testserver.h"

using namespace VYC;

// One connection check against the test server over loopback HTTP (and its
// TLS front end): every end of the chain gives its status and error texts,
// each check reports exactly once and goes away, and the account URL moves
// only where status.php was found through a permanent redirect.
namespace {

// The expected request paths below spell this name out as "alice", so changing the constant alone
// breaks those comparisons.
const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("secret");

// The defaults stand for "nothing was reported": if the wait in runCheck() fails, reports stays 0
// and status stays Undefined.
struct CheckResult
{
    int reports = 0;
    ConnectionValidator::Status status = ConnectionValidator::Undefined;
    QStringList errors;
};

// Joins method and path of each log entry in order of arrival, for example "GET /status.php", so
// that a whole conversation can be compared as one list.
QStringList requestLines(const TestServer &server)
{
    QStringList lines;
    for (const auto &entry : server.requestLog())
        lines << QString::fromLatin1(entry.method) + QLatin1Char(' ') + entry.path;
    return lines;
}

}

// Holds the fixture that init() and cleanup() rebuild around each test function and each data row,
// so a fault, a changed version or a moved account URL never carries over to the next row.
class TestConnectionValidator : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> server;
    // Built on the raw pointer of server, so it has to go first; declaring it after server gives
    // that order on destruction too, and cleanup() keeps it explicitly.
    std::unique_ptr<HttpFrontEnd> front;
    AccountPtr account;
    AccountStatePtr state;
    TestCredentials *credentials = nullptr;

    // Replaces account and state as a pair, since the state is constructed from the account. Tests
    // that need another URL or password call it again after init() and must then use the new
    // state.
    void makeAccount(const QUrl &url, const QString &pw = password)
    {
        // Lets go of the state for the old account before the account itself is replaced, the same
        // order as in cleanup().
        state.reset();
        account = Account::create();
        account->setUrl(url);
        credentials = new TestCredentials(userName, pw);
        account->setCredentials(credentials);
        state = AccountStatePtr(new IdleAccountState(account));
    }

    // Runs one check to its end and waits until the validator is gone.
    void runCheck(bool full, CheckResult *result, const AccountStatePtr &checked)
    {
        // Nothing here deletes the validator: it is expected to delete itself when its check ends,
        // and the guarded pointer turns null at that moment.
        auto *validator = new ConnectionValidator(checked);
        QPointer<ConnectionValidator> guard(validator);
        // The spy has to exist before the check starts, or an early report would be missed. It is
        // an object of its own, so its records can still be read after the validator is gone.
        QSignalSpy spy(validator, &ConnectionValidator::connectionResult);
        if (full)
            validator->checkServerAndAuth();
        else
            validator->checkAuthentication();
        // The limit is well above the longest validator time-out used here (5000 ms), so it runs
        // out only if the validator fails to go away. On failure the macro returns from this
        // helper alone; the caller carries on with a default result.
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), 30000);
        // Late replies of aborted requests must not bring a second report.
        QCoreApplication::processEvents();
        // Only the first report is kept below, while the count reveals any further one. This is
        // why callers compare reports with 1.
        result->reports = spy.count();
        if (!spy.isEmpty()) {
            result->status = spy.first().at(0).value<ConnectionValidator::Status>();
            result->errors = spy.first().at(1).toStringList();
        }
    }

private slots:
    void initTestCase()
    {
        ConnectionValidator::setTimeout(std::chrono::milliseconds(5000));
    }

    // Qt Test runs this before each data row as well, and a failed check here keeps the test
    // itself from running. The front end must be listening before makeAccount() asks for its URL.
    void init()
    {
        server = std::make_unique<TestServer>();
        QVERIFY(server->addUser(userName, password, QStringLiteral("Alice A.")));
        withoutPushChannel(*server);
        front = std::make_unique<HttpFrontEnd>(server.get());
        QString error;
        QVERIFY2(front->listen(0, &error), qPrintable(error));
        makeAccount(front->url());
    }

    void cleanup()
    {
        // The time-out is static, so a row that lowered it to 800 ms would otherwise pass that on
        // to later tests.
        ConnectionValidator::setTimeout(std::chrono::milliseconds(5000));
        state.reset();
        account.clear();
        front.reset();
        server.reset();
    }

    // Each row gives faults to install, server version, maintenance flag, password, time-out in
    // milliseconds, and the expected status and texts. Rows that should end by themselves get 5000
    // ms; rows that wait for the deadline get 800 ms to keep the run short.
    void everyEndReportsOnce_data()
    {
        QTest::addColumn<QStringList>("faults");
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<bool>("maintenance");
        QTest::addColumn<QString>("usedPassword");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<ConnectionValidator::Status>("status");
        QTest::addColumn<QStringList>("errors");

        const QStringList none;
        const QString v = QStringLiteral("27.1.2.1");
        // A marker, not an expected text: the test function accepts exactly one non-empty message
        // for it. It serves the rows whose wording is not pinned down.
        const QStringList anyText { QStringLiteral("*") };
        // Compared as a whole list, so both the wording and the order of the two sentences count.
        const QStringList tooOld { QStringLiteral("The configured server for this client is too old"),
            QStringLiteral("Please update to the latest server and restart the client.") };

        // the redirect-free probe
        QTest::newRow("probe 301") << QStringList { QStringLiteral("GET ^/index.php/204$ status=301 header=Location:http://127.0.0.1:9/") }
                                   << v << false << password << 5000 << ConnectionValidator::StatusRedirect << none;
        QTest::newRow("probe 307") << QStringList { QStringLiteral("GET ^/index.php/204$ status=307 header=Location:http://127.0.0.1:9/") }
                                   << v << false << password << 5000 << ConnectionValidator::StatusRedirect << none;
        // Not every 3xx answer to the probe ends the check: 301 and 307 above give StatusRedirect,
        // while 300 and 308 let it run through to Connected.
        QTest::newRow("probe 300 goes on") << QStringList { QStringLiteral("GET ^/index.php/204$ status=300") } << v << false
                                           << password << 5000 << ConnectionValidator::Connected << none;
        QTest::newRow("probe 308 goes on") << QStringList { QStringLiteral("GET ^/index.php/204$ status=308 header=Location:http://127.0.0.1:9/") }
                                           << v << false << password << 5000 << ConnectionValidator::Connected << none;
        QTest::newRow("probe never answers") << QStringList { QStringLiteral("GET ^/index.php/204$ stall") } << v << false
                                             << password << 800 << ConnectionValidator::Timeout
                                             << QStringList { QStringLiteral("Timeout") };
        // status.php
        QTest::newRow("status.php fails") << QStringList { QStringLiteral("GET ^/status.php$ status=500") } << v << false
                                          << password << 5000 << ConnectionValidator::StatusNotFound << anyText;
        // Without the leading "^/" the pattern also covers a status.php below some other path, so
        // no alternative location can answer in its place.
        QTest::newRow("status.php missing") << QStringList { QStringLiteral("GET status.php$ status=404") } << v << false
                                            << password << 5000 << ConnectionValidator::StatusNotFound << anyText;
        QTest::newRow("status.php not JSON") << QStringList { QStringLiteral("GET ^/status.php$ status=200 body=<html>hello</html>") }
                                             << v << false << password << 5000 << ConnectionValidator::StatusNotFound
                                             << anyText;
        QTest::newRow("status.php never answers") << QStringList { QStringLiteral("GET ^/status.php$ stall") } << v << false
                                                  << password << 800 << ConnectionValidator::Timeout
                                                  << QStringList { QStringLiteral("Timeout") };
        // An answer that arrives one byte every 100 ms, never still for the
        // time-out, ends at the check's deadline all the same.
        QTest::newRow("status.php trickles") << QStringList { QStringLiteral("GET ^/status.php$ pad=1000000 trickle=100") } << v
                                             << false << password << 800 << ConnectionValidator::Timeout
                                             << QStringList { QStringLiteral("Timeout") };
        // This row and the next mark the boundary: 6.9.9 is refused and 7.0.0 is accepted. A
        // version that cannot be parsed, as in the row after them, does not count as too old.
        QTest::newRow("version 6.9.9") << none << QStringLiteral("6.9.9") << false << password << 5000
                                       << ConnectionValidator::ServerVersionMismatch << tooOld;
        QTest::newRow("version 7.0.0") << none << QStringLiteral("7.0.0") << false << password << 5000
                                       << ConnectionValidator::Connected << none;
        QTest::newRow("unparsable version") << none << QStringLiteral("seven") << false << password << 5000
                                            << ConnectionValidator::Connected << none;
        QTest::newRow("maintenance") << none << v << true << password << 5000 << ConnectionValidator::MaintenanceMode << none;
        // the authenticated PROPFIND
        QTest::newRow("wrong password") << none << v << false << QStringLiteral("wrong") << 5000
                                        << ConnectionValidator::CredentialsWrong
                                        << QStringList { QStringLiteral("The provided credentials are not correct") };
        // A 503 has a status of its own and carries no text, unlike the 500 in the next row.
        QTest::newRow("PROPFIND 503") << QStringList { QStringLiteral("PROPFIND . status=503") } << v << false << password
                                      << 5000 << ConnectionValidator::ServiceUnavailable << none;
        // Timeout is reported here although the server answers at once and 5000 ms are allowed, so
        // this status does not always mean that the deadline passed.
        QTest::newRow("PROPFIND 500") << QStringList { QStringLiteral("PROPFIND . status=500") } << v << false << password
                                      << 5000 << ConnectionValidator::Timeout << anyText;
        QTest::newRow("PROPFIND never answers") << QStringList { QStringLiteral("PROPFIND . stall") } << v << false
                                                << password << 800 << ConnectionValidator::Timeout << anyText;
        // A byte every 100 ms keeps the connection busy well within 800 ms, so a timer restarted
        // by each byte would not fire. The million bytes of padding alone would take 100,000
        // seconds, more than 27 hours, so only a limit on the whole check can end it.
        QTest::newRow("PROPFIND trickles") << QStringList { QStringLiteral("PROPFIND . pad=1000000 trickle=100") } << v << false
                                           << password << 800 << ConnectionValidator::Timeout << anyText;
        // capabilities, user data and encryption set-up
        QTest::newRow("capabilities fail") << QStringList { QStringLiteral("GET cloud/capabilities$ status=500") } << v
                                           << false << password << 5000 << ConnectionValidator::Connected << none;
        // Broken JSON here, and an array in place of an object in the next row, are tolerated just
        // like a failed request: the credentials were already accepted, so the check still ends as
        // Connected.
        QTest::newRow("capabilities not JSON") << QStringList { QStringLiteral("GET cloud/capabilities$ status=200 body=[[[") }
                                               << v << false << password << 5000 << ConnectionValidator::Connected << none;
        QTest::newRow("capabilities of the wrong shape")
            << QStringList { QStringLiteral("GET cloud/capabilities$ status=200 body={\"ocs\":{\"data\":{\"capabilities\":[1,2]}}}") }
            << v << false << password << 5000 << ConnectionValidator::Connected << none;
        // status.php is replaced by an answer with an empty version, so it cannot cause the
        // mismatch. The 6.0.0 has to be picked up from a later answer, which shows that the
        // version is judged again after status.php.
        QTest::newRow("capabilities name an old version")
            << QStringList { QStringLiteral("GET ^/status.php$ status=200 body={\"installed\":true,\"maintenance\":false,\"version\":\"\"}") }
            << QStringLiteral("6.0.0") << false << password << 5000 << ConnectionValidator::ServerVersionMismatch << tooOld;
        // Unlike failed capabilities, failed user data does not let the check finish: no error is
        // reported at once and the deadline ends it, hence the 800 ms. The next row shows the same
        // for a body that is not JSON.
        QTest::newRow("user data never comes") << QStringList { QStringLiteral("GET cloud/user$ status=500") } << v << false
                                               << password << 800 << ConnectionValidator::Timeout
                                               << QStringList { QStringLiteral("Timeout") };
        QTest::newRow("user data not JSON") << QStringList { QStringLiteral("GET cloud/user$ status=200 body=nonsense") } << v
                                            << false << password << 800 << ConnectionValidator::Timeout
                                            << QStringList { QStringLiteral("Timeout") };
        // Valid JSON is enough to go on even when the expected fields are absent, so this row
        // connects instead of running into the deadline.
        QTest::newRow("user data without fields") << QStringList { QStringLiteral("GET cloud/user$ status=200 body={\"ocs\":{}}") }
                                                  << v << false << password << 5000 << ConnectionValidator::Connected << none;
    }

    void everyEndReportsOnce()
    {
        QFETCH(QStringList, faults);
        QFETCH(QString, serverVersion);
        QFETCH(bool, maintenance);
        QFETCH(QString, usedPassword);
        QFETCH(int, timeoutMs);
        QFETCH(ConnectionValidator::Status, status);
        QFETCH(QStringList, errors);

        // The rules go to the server that init() made for this row, so they vanish with it.
        for (const auto &spec : faults)
            server->addFault(rule(spec));
        server->setVersion(serverVersion);
        server->setMaintenance(maintenance);
        // Set before runCheck() creates the validator, so that the new limit covers the whole
        // check.
        ConnectionValidator::setTimeout(std::chrono::milliseconds(timeoutMs));
        // The password is fixed when the credentials are created, so the account from init() is
        // replaced by one with this row's password.
        makeAccount(front->url(), usedPassword);

        CheckResult result;
        runCheck(true, &result, state);
        // A failed wait inside runCheck() returns only from that helper; stopping here avoids
        // misleading follow-up failures on a default result.
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(result.reports, 1);
        QCOMPARE(result.status, status);
        // With the marker any wording passes, but an empty list, two messages or one blank message
        // still fail. Every other list must match exactly, and an empty one demands that no text
        // is given.
        if (errors == QStringList { QStringLiteral("*") }) {
            QCOMPARE(result.errors.size(), 1);
            QVERIFY(!result.errors.first().isEmpty());
        } else {
            QCOMPARE(result.errors, errors);
        }
    }

    // A null state must still lead to one regular report and to the validator's deletion, not to a
    // crash or a silent end.
    void noAccountIsNotConfigured()
    {
        CheckResult result;
        runCheck(true, &result, AccountStatePtr());
        QCOMPARE(result.reports, 1);
        QCOMPARE(result.status, ConnectionValidator::NotConfigured);
        QCOMPARE(result.errors, QStringList { QStringLiteral("No Skarvelin account configured") });
    }

    void credentialsNotReadyAreReportedWithoutRequest_data()
    {
        QTest::addColumn<bool>("full");
        QTest::newRow("full check") << true;
        QTest::newRow("short check") << false;
    }

    void credentialsNotReadyAreReportedWithoutRequest()
    {
        QFETCH(bool, full);
        // Default-constructed credentials replace the ready ones on the same account, so the
        // existing state sees them without being rebuilt.
        account->setCredentials(new TestCredentials);
        server->clearRequestLog();
        CheckResult result;
        runCheck(full, &result, state);
        QCOMPARE(result.reports, 1);
        QCOMPARE(result.status, ConnectionValidator::CredentialsNotReady);
        QVERIFY(result.errors.isEmpty());
        // Only the authenticated request is ruled out, because the full check may send its probe
        // and fetch status.php before it looks at the credentials.
        QVERIFY(!requestLines(*server).contains(QStringLiteral("PROPFIND /remote.php/dav/files/alice/")));
    }

    void fullCheckLoadsAccountData()
    {
        QImage picture(8, 8, QImage::Format_ARGB32);
        picture.fill(Qt::red);
        QByteArray png;
        // The image is encoded into memory. The buffer has to be open for writing, and the format
        // is named because there is no file suffix to derive it from.
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(picture.save(&buffer, "PNG"));
        server->setAvatar(userName, png);
        server->clearRequestLog();

        CheckResult result;
        runCheck(true, &result, state);
        QCOMPARE(result.status, ConnectionValidator::Connected);

        // The whole list is compared, so an extra, missing or reordered request fails. The
        // PROPFIND precedes the three requests for account data, and the avatar request comes
        // last; runCheck() returns only once the validator is gone, so the log holds all six by
        // then.
        QCOMPARE(requestLines(*server),
            QStringList({ QStringLiteral("GET /index.php/204"), QStringLiteral("GET /status.php"),
                QStringLiteral("PROPFIND /remote.php/dav/files/alice/"), QStringLiteral("GET /ocs/v1.php/cloud/capabilities"),
                QStringLiteral("GET /ocs/v1.php/cloud/user"), QStringLiteral("GET /remote.php/dav/avatars/alice/128.png") }));
        QCOMPARE(account->serverVersion(), QStringLiteral("27.1.2.1"));
        QCOMPARE(account->davDisplayName(), QStringLiteral("Alice A."));
        // The size of the picture made above shows that the PNG was fetched and decoded, not
        // merely requested.
        QCOMPARE(account->avatar().size(), QSize(8, 8));
        QVERIFY(account->capabilities().isValid());
    }

    // Two checks run on the same account: the first fills the capabilities, the second fails to
    // load them. The old set must not survive that failure, which a single failing check on a new
    // account could not show.
    void failedCapabilitiesLeaveThemEmpty()
    {
        runCheckWithCapabilities(true);
        QVERIFY(account->capabilities().isValid());
        server->addFault(rule(QStringLiteral("GET cloud/capabilities$ status=500")));
        runCheckWithCapabilities(false);
    }

    void shortCheckSendsOnlyThePropfind()
    {
        server->clearRequestLog();
        CheckResult result;
        runCheck(false, &result, state);
        QCOMPARE(result.status, ConnectionValidator::Connected);
        // An exact match rules out the probe, status.php and all account data. It also guarantees
        // that the log has an entry for the first() below.
        QCOMPARE(requestLines(*server), QStringList { QStringLiteral("PROPFIND /remote.php/dav/files/alice/") });
        QCOMPARE(server->requestLog().first().user, userName);
    }

    // 301 and 308 are the permanent redirects, 302 and 307 the temporary ones. In all four cases
    // the redirect is followed and the check connects; only the stored URL differs.
    void accountMovesOnlyWithAPermanentRedirect_data()
    {
        QTest::addColumn<int>("redirect");
        QTest::addColumn<bool>("moves");
        QTest::newRow("301") << 301 << true;
        QTest::newRow("308") << 308 << true;
        QTest::newRow("302") << 302 << false;
        QTest::newRow("307") << 307 << false;
    }

    void accountMovesOnlyWithAPermanentRedirect()
    {
        QFETCH(int, redirect);
        QFETCH(bool, moves);

        // A second origin in front of the same server: it differs in port but shares users, faults
        // and request log with the first.
        HttpFrontEnd other(server.get());
        QString error;
        QVERIFY2(other.listen(0, &error), qPrintable(error));
        const QUrl oldUrl = account->url();
        // The rule applies once. The first status.php request is redirected, and the second,
        // arriving through the other front end, gets the real answer; without the limit it would
        // be redirected to itself again.
        server->addFault(rule(QStringLiteral("GET ^/status.php$ status=%1 times=1 header=Location:%2/status.php")
                                  .arg(redirect)
                                  .arg(other.url().toString())));
        // Known already: learning the user's id saves nothing.
        account->setDavUser(userName);
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        server->clearRequestLog();

        CheckResult result;
        runCheck(true, &result, state);
        QCOMPARE(result.status, ConnectionValidator::Connected);
        QCOMPARE(account->url(), moves ? other.url() : oldUrl);
        // With the user id already set, the move is the one change left to save, so a signal is
        // expected for 301 and 308 and none for 302 and 307.
        QCOMPARE(saved.isEmpty(), !moves);

        // The redirected status.php went to another origin: without credentials.
        const auto log = server->requestLog();
        int statusRequests = 0;
        for (const auto &entry : log) {
            if (entry.path != QLatin1String("/status.php"))
                continue;
            ++statusRequests;
            // Both requests have the same path, so the Host header with its port tells which front
            // end received them.
            if (entry.header("Host") == other.url().authority().toUtf8())
                QVERIFY(!entry.hasHeader("Authorization"));
        }
        // One request at the old origin and one at the new. The count also makes sure that the
        // loop above really looked at the redirected request.
        QCOMPARE(statusRequests, 2);
        // The PROPFIND went where the account now lives, with credentials.
        for (const auto &entry : log) {
            if (entry.method == "PROPFIND") {
                QCOMPARE(entry.user, userName);
                QCOMPARE(entry.header("Host"), (moves ? other.url() : oldUrl).authority().toUtf8());
            }
        }
    }

    void secureAccountNeverMovesToPlainHttp()
    {
        // The account lives behind TLS here, while the front end from init() serves as the plain
        // HTTP target of the redirect.
        HttpFrontEnd secure(server.get());
        QString error;
        QVERIFY2(secure.enableTls(&error), qPrintable(error));
        QVERIFY2(secure.listen(0, &error), qPrintable(error));
        auto config = QSslConfiguration::defaultConfiguration();
        // Keeps the process-wide configuration so that it can be put back. The certificate has to
        // be trusted for this test, or the check would end with SslError before any redirect is
        // seen.
        const auto oldConfig = config;
        config.addCaCertificate(secure.certificate());
        QSslConfiguration::setDefaultConfiguration(config);

        makeAccount(secure.url());
        server->addFault(rule(QStringLiteral("GET ^/status.php$ status=301 header=Location:%1/status.php").arg(front->url().toString())));
        CheckResult result;
        runCheck(true, &result, state);
        // Restored before the first comparison, because a failing QCOMPARE returns at once and
        // would leave the extra certificate trusted in later tests.
        QSslConfiguration::setDefaultConfiguration(oldConfig);

        QCOMPARE(result.reports, 1);
        // The downgrade is refused even though 301 is permanent and would move a plain HTTP
        // account. The check ends as if status.php had not been found, and the account keeps its
        // URL.
        QCOMPARE(result.status, ConnectionValidator::StatusNotFound);
        QCOMPARE(account->url(), secure.url());
        // Both front ends write to one log, so this proves that the plain one was not even
        // contacted.
        for (const auto &entry : server->requestLog())
            QVERIFY(entry.header("Host") != front->url().authority().toUtf8());
    }

    void untrustedCertificateIsAnSslError()
    {
        HttpFrontEnd secure(server.get());
        QString error;
        QVERIFY2(secure.enableTls(&error), qPrintable(error));
        QVERIFY2(secure.listen(0, &error), qPrintable(error));
        // The certificate is deliberately not added to the default configuration, which is the
        // only difference in set-up from trustedCertificateConnects().
        makeAccount(secure.url());
        CheckResult result;
        runCheck(true, &result, state);
        QCOMPARE(result.reports, 1);
        QCOMPARE(result.status, ConnectionValidator::SslError);
        QVERIFY(result.errors.isEmpty());
    }

    void trustedCertificateConnects()
    {
        HttpFrontEnd secure(server.get());
        QString error;
        QVERIFY2(secure.enableTls(&error), qPrintable(error));
        QVERIFY2(secure.listen(0, &error), qPrintable(error));
        auto config = QSslConfiguration::defaultConfiguration();
        const auto oldConfig = config;
        config.addCaCertificate(secure.certificate());
        QSslConfiguration::setDefaultConfiguration(config);
        makeAccount(secure.url());
        CheckResult result;
        runCheck(true, &result, state);
        QSslConfiguration::setDefaultConfiguration(oldConfig);
        QCOMPARE(result.status, ConnectionValidator::Connected);
        // The server's own certificate comes first in the chain. value(0) yields a null
        // certificate for an empty list, so a missing chain shows up as a failed comparison
        // instead of an out-of-range access.
        QCOMPARE(account->_peerCertificateChain.value(0), secure.certificate());
    }

private:
    // Runs a full check that must connect either way and then tests whether the account holds
    // valid capabilities; expectShares is compared with nothing else.
    void runCheckWithCapabilities(bool expectShares)
    {
        CheckResult result;
        runCheck(true, &result, state);
        QCOMPARE(result.status, ConnectionValidator::Connected);
        QCOMPARE(account->capabilities().isValid(), expectShares);
    }
};

// Starts a QCoreApplication, so the tests run without a display. The avatar test can still use
// QImage, which, unlike QPixmap, needs no GUI application.
QTEST_GUILESS_MAIN(TestConnectionValidator)
#include "testconnectionvalidator.moc"
