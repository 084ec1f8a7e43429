#include <QtTest>

#include <qt5keychain/keychain.h>

#include "accountstatetesting.h"
#include "connectionvalidator.h"
#include "httpfrontend.h"
#include "networkjobs.h"
#include "pushnotifications.h"
#include "pushserver.h"
#include "testserver.h"
#include "theme.h"

using namespace VYC;

// The GUI's account state against the test server over loopback HTTP, with
// the password in a keyring of the test's own: credentials first, then the
// check; every end of the check gives its state; back-off, the availability
// probe, the ETag skip, the delayed return after maintenance, the push
// channel standing in for checks, and the navigation apps. Time is the test's
// clock; no test waits for a timer of seconds.
namespace {

const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("secret");
constexpr qint64 checkInterval = 62000;

std::chrono::milliseconds fakeNow{ 1000000 };

void advance(qint64 ms)
{
    fakeNow += std::chrono::milliseconds(ms);
}

// Counts the checks the account state starts and the results they report.
class WatchedAccountState : public AccountState
{
public:
    using AccountState::AccountState;
    using AccountState::runningValidator;
    using AccountState::setState;

    int checkCalls = 0;
    int validatorsStarted = 0;
    QList<ConnectionValidator::Status> results;

    void checkConnectivity() override
    {
        ++checkCalls;
        ConnectionValidator *before = runningValidator();
        AccountState::checkConnectivity();
        ConnectionValidator *after = runningValidator();
        if (after && after != before) {
            ++validatorsStarted;
            connect(after, &ConnectionValidator::connectionResult, this,
                [this](ConnectionValidator::Status status) { results.append(status); });
        }
    }
};

int countRequests(const TestServer &server, const QByteArray &method, const QString &pathEnd)
{
    int n = 0;
    for (const auto &entry : server.requestLog()) {
        if (entry.method == method && entry.path.endsWith(pathEnd))
            ++n;
    }
    return n;
}

}

class TestAccountState : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> server;
    std::unique_ptr<HttpFrontEnd> front;
    AccountPtr account;
    TestCredentials *credentials = nullptr;
    QExplicitlySharedDataPointer<WatchedAccountState> state;
    int accountCounter = 0;
    AccountState::Timing testTiming;

    // A restored account: its user in the settings, its password in the
    // keychain (unless storePassword is false).
    void makeAccount(const QUrl &url, bool storePassword = true, const QString &storedPassword = password)
    {
        state.reset();
        account = Account::create();
        account->setUrl(url);
        account->setProperty("id", QString::number(++accountCounter));
        credentials = new TestCredentials;
        account->setCredentials(credentials);
        account->setCredentialSetting(QStringLiteral("user"), userName);
        // Restored accounts know their user id.
        account->setDavUser(userName);
        if (storePassword)
            storePasswordFor(url, account->id(), storedPassword);
        server->clearRequestLog();
        state = QExplicitlySharedDataPointer<WatchedAccountState>(new WatchedAccountState(account));
    }

    // Stores the password as the login does and waits until credentials of
    // a restored account read it back (a fresh keyring takes a moment).
    void storePasswordFor(const QUrl &url, const QString &id, const QString &storedPassword)
    {
        const auto readsBack = [&] {
            auto earlier = Account::create();
            earlier->setUrl(url);
            earlier->setProperty("id", id);
            auto *stored = new TestCredentials(userName, storedPassword);
            earlier->setCredentials(stored);
            stored->persist();

            auto later = Account::create();
            later->setUrl(url);
            later->setProperty("id", id);
            auto *fetched = new TestCredentials;
            later->setCredentials(fetched);
            later->setCredentialSetting(QStringLiteral("user"), userName);
            later->setDavUser(userName);
            QSignalSpy done(fetched, &AbstractCredentials::fetched);
            fetched->fetchFromKeychain();
            return (done.count() > 0 || done.wait(10000)) && fetched->password() == storedPassword;
        };
        QTRY_VERIFY_WITH_TIMEOUT(readsBack(), 30000);
    }

    // Waits until the last check reported and the state settled on `expected`.
    void waitForResults(int count)
    {
        QTRY_COMPARE_WITH_TIMEOUT(state->results.size(), count, 20000);
        QTRY_VERIFY(!state->runningValidator());
    }

    // A fresh check once the back-off is surely over.
    void checkAgain()
    {
        advance(8 * checkInterval);
        state->slotCheckConnection();
    }

private slots:
    void initTestCase()
    {
        // The program's own values, before this test shortens them.
        using std::chrono::milliseconds;
        QCOMPARE(AccountState::timing().checkInterval, milliseconds(62000));
        QCOMPARE(AccountState::timing().serverAvailabilityInterval, milliseconds(62000));
        QCOMPARE(AccountState::timing().maintenanceDelayBase, milliseconds(60000));
        QCOMPARE(AccountState::timing().maintenanceDelaySpread, milliseconds(240000));
        QCOMPARE(ConnectionValidator::timeout(), milliseconds(57000));

        AccountState::Timing timing;
        timing.maintenanceDelaySpread = std::chrono::milliseconds(0);
        timing.clock = [] { return fakeNow; };
        AccountState::setTiming(timing);
        testTiming = timing;
        ConnectionValidator::setTimeout(std::chrono::milliseconds(5000));

        // A fresh keyring takes a moment before its first entries can be
        // read back.
        const QString key = QStringLiteral("warm-up");
        QTRY_VERIFY_WITH_TIMEOUT((writeKeychain(key, key), readKeychain(key) == key), 20000);
    }

    void init()
    {
        server = std::make_unique<TestServer>();
        QVERIFY(server->addUser(userName, password, QStringLiteral("Alice A.")));
        withoutPushChannel(*server);
        front = std::make_unique<HttpFrontEnd>(server.get());
        QString error;
        QVERIFY2(front->listen(0, &error), qPrintable(error));
    }

    void cleanup()
    {
        AccountState::setTiming(testTiming);
        ConnectionValidator::setTimeout(std::chrono::milliseconds(5000));
        state.reset();
        account.clear();
        front.reset();
        server.reset();
    }

    void connectsOnlyAfterCredentialsAndAccountData()
    {
        makeAccount(front->url());
        QStringList requestsWhenConnected;
        connect(state.data(), &AccountState::stateChanged, this, [&](AccountState::State s) {
            if (s == AccountState::Connected && requestsWhenConnected.isEmpty()) {
                for (const auto &entry : server->requestLog())
                    requestsWhenConnected << QString::fromLatin1(entry.method) + QLatin1Char(' ') + entry.path;
            }
        });
        QCOMPARE(state->state(), AccountState::Disconnected);
        waitForResults(1);
        QCOMPARE(state->state(), AccountState::Connected);
        QCOMPARE(state->connectionStatus(), ConnectionValidator::Connected);
        QVERIFY(credentials->wasFetched());
        QCOMPARE(credentials->password(), password);
        // Nothing was sent before the keychain answered: every request of
        // the check carried the stored password.
        for (const auto &entry : server->requestLog()) {
            if (entry.method == "PROPFIND")
                QCOMPARE(entry.user, userName);
        }
        QCOMPARE(requestsWhenConnected.mid(0, 6),
            QStringList({ QStringLiteral("GET /index.php/204"), QStringLiteral("GET /status.php"),
                QStringLiteral("PROPFIND /remote.php/dav/files/alice/"), QStringLiteral("GET /ocs/v1.php/cloud/capabilities"),
                QStringLiteral("GET /ocs/v1.php/cloud/user"), QStringLiteral("GET /remote.php/dav/avatars/alice/128.png") }));
        QCOMPARE(account->davDisplayName(), QStringLiteral("Alice A."));
        QCOMPARE(state->retryCount(), 0);
    }

    void connectsOnlyAfterEncryptionSetUp()
    {
        server->mergeCapabilities(QJsonObject { { QStringLiteral("end-to-end-encryption"),
            QJsonObject { { QStringLiteral("enabled"), true }, { QStringLiteral("api-version"), QStringLiteral("1.1") } } } });
        makeAccount(front->url());
        // New keys may be made; the check starts once the event loop turns.
        account->setE2eEncryptionKeysGenerationAllowed(true);
        bool certificateWhenConnected = false;
        QStringList encryptionRequestsWhenConnected;
        connect(state.data(), &AccountState::stateChanged, this, [&](AccountState::State s) {
            if (s != AccountState::Connected || !encryptionRequestsWhenConnected.isEmpty())
                return;
            certificateWhenConnected = !account->e2e()->_certificate.isNull();
            for (const auto &entry : server->requestLog()) {
                if (entry.path.contains(QLatin1String("end_to_end_encryption")))
                    encryptionRequestsWhenConnected << QString::fromLatin1(entry.method) + QLatin1Char(' ')
                            + entry.path.section(QLatin1Char('/'), -1);
            }
        });
        waitForResults(1);
        QCOMPARE(state->state(), AccountState::Connected);
        QVERIFY(certificateWhenConnected);
        QVERIFY2(encryptionRequestsWhenConnected.contains(QStringLiteral("POST private-key")),
            qPrintable(encryptionRequestsWhenConnected.join(QLatin1String(", "))));
    }

    void everyEndGivesItsState_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<bool>("maintenance");
        QTest::addColumn<int>("expectedStateValue");
        QTest::addColumn<ConnectionValidator::Status>("expectedStatus");
        QTest::addColumn<int>("retries");
        QTest::addColumn<bool>("hasErrorText");

        const QString v = QStringLiteral("27.1.2.1");
        QTest::newRow("probe redirects") << QStringLiteral("GET ^/index.php/204$ status=302 header=Location:http://127.0.0.1:9/")
                                         << v << false << int(AccountState::RedirectDetected) << ConnectionValidator::StatusRedirect
                                         << 0 << false;
        QTest::newRow("status.php fails") << QStringLiteral("GET ^/status.php$ status=500") << v << false
                                          << int(AccountState::NetworkError) << ConnectionValidator::StatusNotFound << 1 << true;
        QTest::newRow("server too old") << QString() << QStringLiteral("6.9.9") << false << int(AccountState::ConfigurationError)
                                        << ConnectionValidator::ServerVersionMismatch << 0 << true;
        QTest::newRow("maintenance") << QString() << v << true << int(AccountState::MaintenanceMode)
                                     << ConnectionValidator::MaintenanceMode << 0 << false;
        QTest::newRow("PROPFIND 503") << QStringLiteral("PROPFIND . status=503") << v << false
                                      << int(AccountState::ServiceUnavailable) << ConnectionValidator::ServiceUnavailable << 0 << false;
        QTest::newRow("PROPFIND 500") << QStringLiteral("PROPFIND . status=500") << v << false << int(AccountState::NetworkError)
                                      << ConnectionValidator::Timeout << 1 << true;
        QTest::newRow("user data never comes") << QStringLiteral("GET cloud/user$ status=500") << v << false
                                               << int(AccountState::NetworkError) << ConnectionValidator::Timeout << 1 << true;
    }

    void everyEndGivesItsState()
    {
        QFETCH(QString, fault);
        QFETCH(QString, serverVersion);
        QFETCH(bool, maintenance);
        QFETCH(int, expectedStateValue);
        const auto expectedState = static_cast<AccountState::State>(expectedStateValue);
        QFETCH(ConnectionValidator::Status, expectedStatus);
        QFETCH(int, retries);
        QFETCH(bool, hasErrorText);

        if (!fault.isEmpty())
            server->addFault(rule(fault));
        server->setVersion(serverVersion);
        server->setMaintenance(maintenance);
        if (expectedStatus == ConnectionValidator::Timeout)
            ConnectionValidator::setTimeout(std::chrono::milliseconds(800));
        makeAccount(front->url());

        QTRY_COMPARE_WITH_TIMEOUT(state->state(), expectedState, 20000);
        QTRY_VERIFY(!state->runningValidator());
        QCOMPARE(state->connectionStatus(), expectedStatus);
        QCOMPARE(state->retryCount(), retries);
        QCOMPARE(!state->connectionErrors().isEmpty(), hasErrorText);
        QCOMPARE(state->appList().size(), 0);
    }

    void missingPasswordIsAskedFor_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("expectedStateValue");
        QTest::newRow("answered") << password << int(AccountState::Connected);
        QTest::newRow("cancelled") << QString() << int(AccountState::SignedOut);
    }

    void missingPasswordIsAskedFor()
    {
        QFETCH(QString, answer);
        QFETCH(int, expectedStateValue);
        const auto expectedState = static_cast<AccountState::State>(expectedStateValue);

        makeAccount(front->url(), false);
        credentials->answer = answer;
        QList<AccountState::State> states;
        connect(state.data(), &AccountState::stateChanged, this, [&](AccountState::State s) {
            if (states.isEmpty() || states.last() != s)
                states << s;
        });
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), expectedState, 20000);
        QTRY_VERIFY(!state->runningValidator());
        QCOMPARE(credentials->askCount, 1);
        QVERIFY(states.contains(AccountState::AskingCredentials));
        QCOMPARE(state->results.value(0), ConnectionValidator::CredentialsNotReady);
        // The prompt came before anything was sent with a password.
        QCOMPARE(countRequests(*server, "PROPFIND", QStringLiteral("/alice/")), answer.isEmpty() ? 0 : 1);
    }

    void wrongPasswordAsksTheUserAfterTheRemoteWipeCheck()
    {
        makeAccount(front->url(), true, QStringLiteral("not the password"));
        // No app password to check with: the user is asked at once, and
        // cancelling signs out.
        QTRY_COMPARE_WITH_TIMEOUT(credentials->askCount, 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::SignedOut, 20000);
        QTRY_VERIFY(!state->runningValidator());
        QCOMPARE(state->results.value(0), ConnectionValidator::CredentialsWrong);
        checkAgain();
        QCOMPARE(credentials->askCount, 1);

        credentials->answer = password;
        state->trySignIn();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);
    }

    void backoffGrowsWithFailures_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<qint64>("interval");
        QTest::newRow("1") << 1 << qint64(62000);
        QTest::newRow("3") << 3 << qint64(186000);
        QTest::newRow("8") << 8 << qint64(496000);
        QTest::newRow("10") << 10 << qint64(496000);
    }

    void backoffGrowsWithFailures()
    {
        QFETCH(int, failures);
        QFETCH(qint64, interval);

        server->addFault(rule(QStringLiteral("GET ^/status.php$ status=500")));
        makeAccount(front->url());
        waitForResults(1);
        for (int i = 2; i <= failures; ++i) {
            checkAgain();
            waitForResults(i);
        }
        QCOMPARE(state->state(), AccountState::NetworkError);
        QCOMPARE(state->retryCount(), failures);

        // A tick well before the interval is over checks nothing (6.2 s is
        // more than a coarse timer's 5% early).
        const int calls = state->checkCalls;
        advance(interval - checkInterval / 10);
        state->slotCheckConnection();
        QCOMPARE(state->checkCalls, calls);
        advance(checkInterval / 10);
        state->slotCheckConnection();
        QCOMPARE(state->checkCalls, calls + 1);
        waitForResults(failures + 1);
        QCOMPARE(state->retryCount(), failures + 1);
    }

    // The periodic tick comes every interval, the failure is counted when
    // its check ends a moment after the tick, and a coarse timer may fire a
    // little early: the tick the back-off waits for still checks.
    void tickALittleShortOfTheBackoffChecks_data()
    {
        QTest::addColumn<qint64>("early");
        QTest::newRow("10 ms") << qint64(10);
        QTest::newRow("248 ms") << qint64(248);
        QTest::newRow("3 s, a coarse timer's early tick") << qint64(3000);
    }

    void tickALittleShortOfTheBackoffChecks()
    {
        QFETCH(qint64, early);

        server->addFault(rule(QStringLiteral("GET ^/status.php$ status=500")));
        makeAccount(front->url());
        // The first check ends `early` after the tick that started it.
        advance(early);
        waitForResults(1);

        for (int failures = 1; failures <= 3; ++failures) {
            QCOMPARE(state->retryCount(), failures);
            const int calls = state->checkCalls;
            advance(checkInterval - early);
            for (int tick = 1; tick < failures; ++tick) {
                state->slotCheckConnection();
                QCOMPARE(state->checkCalls, calls);
                advance(checkInterval);
            }
            // Tick number `failures` since the one that found the failure.
            state->slotCheckConnection();
            QCOMPARE(state->checkCalls, calls + 1);
            advance(early);
            waitForResults(failures + 1);
        }
    }

    void availabilityProbeLiftsTheBackoff()
    {
        server->addFault(rule(QStringLiteral("GET ^/status.php$ status=500")));
        makeAccount(front->url());
        waitForResults(1);
        checkAgain();
        waitForResults(2);
        QCOMPARE(state->retryCount(), 2);

        server->clearFaults();
        server->clearRequestLog();
        state->slotCheckServerAvailibility();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);
        QCOMPARE(state->retryCount(), 0);
        QCOMPARE(server->requestLog().first().path, QStringLiteral("/index.php/204"));
    }

    void availabilityProbeSkipsSomeStates_data()
    {
        QTest::addColumn<int>("probedStateValue");
        QTest::addColumn<bool>("probes");
        QTest::newRow("connected") << int(AccountState::Connected) << false;
        QTest::newRow("maintenance") << int(AccountState::MaintenanceMode) << false;
        QTest::newRow("asking credentials") << int(AccountState::AskingCredentials) << false;
        QTest::newRow("network error") << int(AccountState::NetworkError) << true;
        QTest::newRow("configuration error") << int(AccountState::ConfigurationError) << true;
    }

    void availabilityProbeSkipsSomeStates()
    {
        QFETCH(int, probedStateValue);
        const auto probedState = static_cast<AccountState::State>(probedStateValue);
        QFETCH(bool, probes);

        makeAccount(front->url());
        waitForResults(1);
        state->setState(probedState);
        // Probe, then a marker request of our own: the probe, when sent,
        // reaches the server first on the same connection order.
        server->clearRequestLog();
        state->slotCheckServerAvailibility();
        if (probes) {
            // The probe, and after its 204 the check it lets through.
            QTRY_VERIFY_WITH_TIMEOUT(countRequests(*server, "GET", QStringLiteral("/index.php/204")) >= 1, 10000);
        } else {
            auto *marker = account->sendRequest("GET", QUrl(front->url().toString() + QStringLiteral("/status.php")));
            QSignalSpy done(marker, &SimpleNetworkJob::finishedSignal);
            QVERIFY(done.wait(10000));
            QCOMPARE(countRequests(*server, "GET", QStringLiteral("/index.php/204")), 0);
        }
    }

    void returnAfterMaintenanceIsDelayed()
    {
        server->setMaintenance(true);
        makeAccount(front->url());
        waitForResults(1);
        QCOMPARE(state->state(), AccountState::MaintenanceMode);

        server->setMaintenance(false);
        // The first good result starts the delay (60 s here) and stays away.
        state->slotCheckConnection();
        waitForResults(2);
        QCOMPARE(state->results.last(), ConnectionValidator::Connected);
        QCOMPARE(state->state(), AccountState::MaintenanceMode);

        // Before the delay is over: still not connected. That check asks
        // for another one once the rest of the delay is over.
        advance(59999);
        state->slotCheckConnection();
        waitForResults(3);
        QCOMPARE(state->state(), AccountState::MaintenanceMode);

        // The check asked for comes on its own. Its timer runs on the real
        // clock: on a busy machine it may already have come while the test
        // waited above, still before the delay was over, and then asked for
        // one more. Either way the account connects once the delay is over.
        advance(1);
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);
        QCOMPARE(state->results.last(), ConnectionValidator::Connected);
    }

    // The check that ends the wait after maintenance may come early (a
    // timer's tolerance, or the periodic tick): it waits out the rest
    // instead of leaving the account in maintenance until a later tick.
    void earlyCheckAfterMaintenanceWaitsOutTheRest()
    {
        constexpr qint64 delay = 1000;
        auto timing = AccountState::timing();
        timing.maintenanceDelayBase = std::chrono::milliseconds(delay);
        AccountState::setTiming(timing);

        server->setMaintenance(true);
        makeAccount(front->url());
        waitForResults(1);
        QCOMPARE(state->state(), AccountState::MaintenanceMode);

        server->setMaintenance(false);
        state->slotCheckConnection();
        waitForResults(2);
        QCOMPARE(state->results.last(), ConnectionValidator::Connected);

        // The delayed check comes 0.3 s short of the delay by the clock.
        advance(delay - 300);
        waitForResults(3);
        QCOMPARE(state->results.last(), ConnectionValidator::Connected);
        QCOMPARE(state->state(), AccountState::MaintenanceMode);

        advance(300);
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);
    }

    void recentEtagRequestStandsInForACheck()
    {
        makeAccount(front->url());
        waitForResults(1);
        QCOMPARE(state->state(), AccountState::Connected);

        // The default remote poll interval is 30 s.
        state->recordSuccessfulEtagRequest(QDateTime::currentDateTimeUtc().addSecs(-25));
        state->checkConnectivity();
        QCOMPARE(state->validatorsStarted, 1);

        state->recordSuccessfulEtagRequest(QDateTime::currentDateTimeUtc().addSecs(-31));
        server->clearRequestLog();
        state->checkConnectivity();
        QCOMPARE(state->validatorsStarted, 2);
        waitForResults(2);
        // Connected: the short check, a PROPFIND alone.
        QCOMPARE(countRequests(*server, "PROPFIND", QStringLiteral("/alice/")), 1);
        QCOMPARE(countRequests(*server, "GET", QStringLiteral("/status.php")), 0);
        QCOMPARE(countRequests(*server, "GET", QStringLiteral("/cloud/capabilities")), 0);
    }

    // A run that meets the server's maintenance answer has the account
    // checked at once, though a recent ETag request would stand in for the
    // check; a second ask while it runs, or once the account is no longer
    // connected, starts nothing.
    void maintenanceAnswerOfARunChecksAtOnce()
    {
        makeAccount(front->url());
        waitForResults(1);
        QCOMPARE(state->state(), AccountState::Connected);

        state->recordSuccessfulEtagRequest();
        server->setMaintenance(true);
        state->checkConnectionAtOnce();
        state->checkConnectionAtOnce();
        QCOMPARE(state->validatorsStarted, 2);
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::MaintenanceMode, 20000);
        QTRY_VERIFY(!state->runningValidator());

        const int calls = state->checkCalls;
        state->checkConnectionAtOnce();
        QCOMPARE(state->checkCalls, calls);
    }

    void checksNeverOverlap()
    {
        server->addFault(rule(QStringLiteral("GET ^/status.php$ delay=300")));
        makeAccount(front->url());
        QTRY_VERIFY_WITH_TIMEOUT(state->runningValidator(), 20000);
        ConnectionValidator *first = state->runningValidator();
        state->checkConnectivity();
        state->forceReconnect();
        QCOMPARE(state->runningValidator(), first);
        waitForResults(1);
        QCOMPARE(state->validatorsStarted, 1);
        QCOMPARE(countRequests(*server, "GET", QStringLiteral("/status.php")), 1);
    }

    void checkThatNeverEndsDoesNotBlockLaterOnes()
    {
        ConnectionValidator::setTimeout(std::chrono::milliseconds(800));
        server->addFault(rule(QStringLiteral("GET cloud/user$ status=503")));
        makeAccount(front->url());
        waitForResults(1);
        QCOMPARE(state->results.first(), ConnectionValidator::Timeout);
        QCOMPARE(state->state(), AccountState::NetworkError);

        server->clearFaults();
        ConnectionValidator::setTimeout(std::chrono::milliseconds(5000));
        checkAgain();
        waitForResults(2);
        QCOMPARE(state->state(), AccountState::Connected);
    }

    void readyPushChannelReplacesChecks()
    {
        PushServer push(server.get());
        push.attach(front.get());
        server->setCapabilities(TestServer::defaultCapabilities());
        makeAccount(front->url());
        waitForResults(1);
        QTRY_VERIFY_WITH_TIMEOUT(account->pushNotifications() && account->pushNotifications()->isReady(), 20000);

        const int calls = state->checkCalls;
        checkAgain();
        checkAgain();
        QCOMPARE(state->checkCalls, calls);

        push.dropConnections();
        QTRY_VERIFY_WITH_TIMEOUT(!account->pushNotifications()->isReady(), 20000);
        checkAgain();
        QCOMPARE(state->checkCalls, calls + 1);
    }

    void pushChannelAndChecksAgreeOnConnected_data()
    {
        QTest::addColumn<bool>("duringCheck");
        QTest::newRow("channel back after the failed check") << false;
        QTest::newRow("channel back while the failing check runs") << true;
    }

    // The state and the status of the last check say the same about being
    // connected: the push channel coming back after a failed check connects
    // both, a check that fails after it does not leave the account
    // disconnected for as long as the channel stays up, and a forced
    // reconnect disconnects both.
    void pushChannelAndChecksAgreeOnConnected()
    {
        QFETCH(bool, duringCheck);
        PushServer push(server.get());
        push.attach(front.get());
        server->setCapabilities(TestServer::defaultCapabilities());
        makeAccount(front->url());
        waitForResults(1);
        QTRY_VERIFY_WITH_TIMEOUT(account->pushNotifications() && account->pushNotifications()->isReady(), 20000);
        QCOMPARE(state->connectionStatus(), ConnectionValidator::Connected);

        // The server goes away: the channel drops, and a check fails.
        account->setPushNotificationsReconnectInterval(3600 * 1000);
        server->addFault(rule(duringCheck ? QStringLiteral("PROPFIND .* status=500 delay=1000") : QStringLiteral("PROPFIND .* status=500")));
        push.dropConnections();
        QTRY_VERIFY_WITH_TIMEOUT(!account->pushNotifications()->isReady(), 20000);
        advance(8 * checkInterval);
        state->slotCheckConnection();
        QVERIFY(state->runningValidator());
        if (duringCheck) {
            // Back while the check still waits for its answer.
            account->trySetupPushNotifications();
            QTRY_VERIFY_WITH_TIMEOUT(account->pushNotifications()->isReady(), 20000);
        }
        waitForResults(2);
        QCOMPARE(state->results.last(), ConnectionValidator::Timeout);
        if (duringCheck) {
            // The answer came from before; the next tick checks again, the
            // channel does not stand in for a check of an account that is
            // not connected.
            QCOMPARE(state->state(), AccountState::NetworkError);
            server->clearFaults();
            advance(8 * checkInterval);
            state->slotCheckConnection();
            waitForResults(3);
        } else {
            QCOMPARE(state->state(), AccountState::NetworkError);
            QCOMPARE(state->connectionStatus(), ConnectionValidator::Timeout);
            server->clearFaults();
            account->trySetupPushNotifications();
            QTRY_VERIFY_WITH_TIMEOUT(account->pushNotifications()->isReady(), 20000);
        }
        QTRY_COMPARE(state->state(), AccountState::Connected);
        QCOMPARE(state->connectionStatus(), ConnectionValidator::Connected);
        QVERIFY(state->connectionErrors().isEmpty());

        // A forced reconnect: disconnected in both until its check answers.
        const int results = state->results.size();
        state->forceReconnect();
        QCOMPARE(state->state(), AccountState::Disconnected);
        QVERIFY(state->connectionStatus() != ConnectionValidator::Connected);
        waitForResults(results + 1);
        QCOMPARE(state->state(), AccountState::Connected);
        QCOMPARE(state->connectionStatus(), ConnectionValidator::Connected);
    }

    void pushChannelLeavesMaintenanceToTheChecks_data()
    {
        QTest::addColumn<bool>("maintenanceOver");
        QTest::newRow("server still in maintenance") << false;
        QTest::newRow("server back, its return still delayed") << true;
    }

    // The push channel logging in while the server is in maintenance says
    // nothing of the server's files: the account stays in maintenance, and
    // says so, until a check finds the server answering normally and the
    // delayed return is over.
    void pushChannelLeavesMaintenanceToTheChecks()
    {
        QFETCH(bool, maintenanceOver);
        PushServer push(server.get());
        push.attach(front.get());
        server->setCapabilities(TestServer::defaultCapabilities());
        makeAccount(front->url());
        waitForResults(1);
        QTRY_VERIFY_WITH_TIMEOUT(account->pushNotifications() && account->pushNotifications()->isReady(), 20000);

        // Into maintenance: the channel drops, and the next check finds it.
        account->setPushNotificationsReconnectInterval(3600 * 1000);
        server->setMaintenance(true);
        push.dropConnections();
        QTRY_VERIFY_WITH_TIMEOUT(!account->pushNotifications()->isReady(), 20000);
        checkAgain();
        waitForResults(2);
        QCOMPARE(state->state(), AccountState::MaintenanceMode);
        if (maintenanceOver) {
            server->setMaintenance(false);
            checkAgain();
            waitForResults(3);
            QCOMPARE(state->results.last(), ConnectionValidator::Connected);
        }

        QSignalSpy connectedChanged(state.data(), &AccountState::isConnectedChanged);
        account->trySetupPushNotifications();
        QTRY_VERIFY_WITH_TIMEOUT(account->pushNotifications()->isReady(), 20000);
        // As the channel tells each time it has logged in again.
        emit account->pushNotificationsReady(account.data());
        QCOMPARE(state->state(), AccountState::MaintenanceMode);
        QCOMPARE(AccountState::stateString(state->state()), QStringLiteral("Maintenance mode"));
        QVERIFY(state->connectionStatus() != ConnectionValidator::Connected);
        QCOMPARE(connectedChanged.count(), 0);

        // The checks go on while the channel is up, and decide.
        if (!maintenanceOver) {
            server->setMaintenance(false);
            checkAgain();
            waitForResults(3);
            QCOMPARE(state->state(), AccountState::MaintenanceMode);
        }
        advance(60000);
        state->slotCheckConnection();
        waitForResults(4);
        QCOMPARE(state->state(), AccountState::Connected);
        QCOMPARE(state->connectionStatus(), ConnectionValidator::Connected);
    }

    void navigationAppsFollowTheServer()
    {
        makeAccount(front->url());
        QSignalSpy fetched(state.data(), &AccountState::hasFetchedNavigationApps);
        waitForResults(1);
        // Connecting asks twice (the state change and the result each ask).
        QTRY_COMPARE(countRequests(*server, "GET", QStringLiteral("/core/navigation/apps")), 2);
        QTRY_COMPARE(fetched.count(), 2);

        QCOMPARE(state->appList().size(), 2);
        AccountApp *files = state->findApp(QStringLiteral("files"));
        QVERIFY(files);
        QCOMPARE(files->name(), QStringLiteral("Files"));
        QCOMPARE(files->url(), QUrl(front->url().toString() + QStringLiteral("/index.php/apps/files/")));
        QCOMPARE(files->iconUrl(), QUrl(front->url().toString() + QStringLiteral("/apps/files/img/app.svg")));
        QVERIFY(!state->findApp(QString()));
        QVERIFY(!state->findApp(QStringLiteral("nothing")));
        QCOMPARE(server->requestLog().last().query, QByteArray("absolute=true&format=json"));

        // Unchanged: 304, the list stays and nothing is announced.
        fetched.clear();
        state->fetchNavigationApps();
        QTRY_COMPARE(countRequests(*server, "GET", QStringLiteral("/core/navigation/apps")), 3);
        QTRY_COMPARE(server->requestLog().last().status, 304);
        QVERIFY(!server->requestLog().last().header("If-None-Match").isEmpty());
        QCoreApplication::processEvents();
        QCOMPARE(state->findApp(QStringLiteral("files")), files);
        QCOMPARE(fetched.count(), 0);

        // Changed: the new list replaces the old one.
        QJsonArray apps;
        apps.append(QJsonObject { { QStringLiteral("id"), QStringLiteral("talk") }, { QStringLiteral("name"), QStringLiteral("Talk") },
            { QStringLiteral("href"), QStringLiteral("/index.php/apps/talk/") }, { QStringLiteral("icon"), QStringLiteral("/t.svg") } });
        server->setNavigationApps(apps);
        state->fetchNavigationApps();
        QTRY_COMPARE(fetched.count(), 1);
        QCOMPARE(state->appList().size(), 1);
        QCOMPARE(state->appList().first()->id(), QStringLiteral("talk"));

        // An error keeps the list; a reply that is not JSON empties it.
        server->addFault(rule(QStringLiteral("GET navigation/apps$ status=500 times=1")));
        state->fetchNavigationApps();
        QTRY_COMPARE(server->requestLog().last().status, 500);
        QCoreApplication::processEvents();
        QCOMPARE(state->appList().size(), 1);
        server->addFault(rule(QStringLiteral("GET navigation/apps$ status=200 times=1 body=<html>")));
        state->fetchNavigationApps();
        QTRY_COMPARE(fetched.count(), 2);
        QCOMPARE(state->appList().size(), 0);
    }

    void untrustedCertificateSignsOutAndRetriesSignIn()
    {
        HttpFrontEnd secure(server.get());
        QString error;
        QVERIFY2(secure.enableTls(&error), qPrintable(error));
        QVERIFY2(secure.listen(0, &error), qPrintable(error));
        makeAccount(secure.url());
        QTRY_COMPARE_WITH_TIMEOUT(state->results.size(), 1, 20000);
        QCOMPARE(state->results.first(), ConnectionValidator::SslError);
        QCOMPARE(state->state(), AccountState::SignedOut);

        // The next tick tries to sign in again, which checks at once.
        state->slotCheckConnection();
        QTRY_COMPARE_WITH_TIMEOUT(state->results.size(), 2, 20000);
        QCOMPARE(state->results.last(), ConnectionValidator::SslError);
        QCOMPARE(state->state(), AccountState::SignedOut);
    }

    void connectedWithoutCredentialsSendsNothing()
    {
        // An account not set up yet: no credentials, so no access manager.
        auto bare = Account::create();
        bare->setUrl(front->url());
        QExplicitlySharedDataPointer<WatchedAccountState> bareState(new WatchedAccountState(bare));
        server->clearRequestLog();
        QSignalSpy connectedChanged(bareState.data(), &AccountState::isConnectedChanged);

        bareState->setState(AccountState::Connected);

        QCOMPARE(bareState->state(), AccountState::Connected);
        QCOMPARE(connectedChanged.count(), 1);
        QVERIFY(bareState->appList().isEmpty());
        QCoreApplication::processEvents();
        QVERIFY(server->requestLog().isEmpty());
    }

    void signOutForgetsAndIgnoresResults()
    {
        makeAccount(front->url());
        waitForResults(1);
        state->signOut();
        QCOMPARE(state->state(), AccountState::SignedOut);
        QVERIFY(!credentials->ready());
        QCOMPARE(state->connectionStatus(), ConnectionValidator::Undefined);
        state->slotConnectionValidatorResult(ConnectionValidator::Connected, {});
        QCOMPARE(state->state(), AccountState::SignedOut);
        checkAgain();
        QCOMPARE(state->validatorsStarted, 1);
    }
};

QTEST_GUILESS_MAIN(TestAccountState)
#include "testaccountstate.moc"
