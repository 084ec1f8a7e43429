/*
 * Tests build an account around fresh credentials, send requests or persist secrets, and check the
 * outcome in three places: the server's request log, the state and signals of the credentials, and
 * raw keychain entries read past the credentials. init() gives each test a new server and HTTP
 * front, so logs and token counts start from nothing. Server URL, user and account id make up the
 * keychain key, so a test that reads a secret back must use the same three. Keychain and network
 * work is asynchronous, so results are polled with QTRY_ macros or awaited through signal spies
 * set up before the work starts. One test starts this same binary again to read a password from
 * another process.
 */
#include <QtTest>

#include <QNetworkReply>
#include <QSslKey>

#include <qt5keychain/keychain.h>

#include "account.h"
#include "messagecapture.h"
#include "creds/httpcredentials.h"
#include "httpfrontend.h"
#include "networkjobs.h"
#include "testserver.h"
#include "theme.h"

using namespace VYC;

// HTTP credentials against the Skarvelin test server over loopback HTTP:
// Basic and Bearer authorization, the OAuth2 token refresh with the retry of
// waiting requests, and the secrets in a keyring of the test's own.
namespace {

const QString userName = QStringLiteral("alice");
// The space and the non-ASCII letter make encoding matter: the letter takes two bytes in UTF-8, so
// a lossy conversion on the way to the header or the keychain would change the password.
const QString password = QStringLiteral("p\u00e4ss word");

// Credentials whose tokens a test can set, as the GUI's login does.
class TestCredentials : public HttpCredentials
{
public:
    using HttpCredentials::HttpCredentials;
    // Only emits asked() and opens no dialog, so a test cannot hang waiting for input.
    void askFromUser() override { emit asked(); }

    // The access token goes into the password field, so password() returns the access token in the
    // OAuth tests. _ready is set by hand because no keychain fetch has run to set it.
    void setOAuthTokens(const QString &user, const QString &accessToken, const QString &refreshToken)
    {
        _user = user;
        _password = accessToken;
        _refreshToken = refreshToken;
        _ready = true;
    }
    QString refreshToken() const { return _refreshToken; }
    QString fetchErrorString() const { return _fetchErrorString; }
    void setClientCertificate(const QSslCertificate &certificate, const QSslKey &key)
    {
        _clientSslCertificate = certificate;
        _clientSslKey = key;
    }
    QSslCertificate clientCertificate() const { return _clientSslCertificate; }
    QSslKey clientKey() const { return _clientSslKey; }
};

// Builds the key under which the credentials store the user's secret. For user alice and id 12 it
// is the application name, then "_alice:", the account URL and "/:12". With withId false the id is
// passed as a null string, which gives the older form of key that legacyEntryIsMigrated() writes.
QString keyFor(const AccountPtr &account, const QString &user, bool withId = true)
{
    return AbstractCredentials::keychainKey(account->url().toString(), user, withId ? account->id() : QString());
}

// Result of one direct keychain read. The error is kept beside the text because empty text alone
// can't tell a missing entry from an empty one.
struct RawEntry
{
    QKeychain::Error error = QKeychain::NoError;
    QString text;
};

// Reads an entry directly through QtKeychain, under the theme's application name, so a test sees
// what is stored and not what the credentials remember. It blocks in a local event loop, which
// also lets pending jobs of the credentials go on. Inside QTRY_COMPARE the call is repeated, with
// a new read job each time, until the value matches or time runs out.
RawEntry rawEntry(const QString &key)
{
    QKeychain::ReadPasswordJob job(Theme::instance()->appName());
    // The job lives on the stack and is still read after it has finished, so it must not delete
    // itself.
    job.setAutoDelete(false);
    job.setKey(key);
    QEventLoop loop;
    // Connected before start(), so the signal that ends the loop can't be missed.
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    return { job.error(), job.textData() };
}

// Stores an entry without going through the credentials. A failing QCOMPARE returns from this
// helper only, so the caller has to check QTest::currentTestFailed() before it goes on.
void writeRaw(const QString &key, const QString &text)
{
    QKeychain::WritePasswordJob job(Theme::instance()->appName());
    job.setAutoDelete(false);
    job.setKey(key);
    job.setTextData(text);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    QCOMPARE(job.error(), QKeychain::NoError);
}

// The authorization scheme a logged request carried ("Basic", "Bearer" or empty).
QByteArray schemeOf(const LoggedRequest &entry)
{
    // "Basic abc" splits into "Basic" and "abc", and the first part is returned. value(0) yields
    // an empty array where there is nothing to take, instead of asserting on the index.
    return entry.header("Authorization").split(' ').value(0);
}

// Counts the calls to the token endpoint whatever their reply was, so a refused or broken refresh
// counts as well. The tests use it to show how many renewals were tried.
int tokenRequests(const TestServer &server)
{
    int n = 0;
    for (const auto &entry : server.requestLog()) {
        if (entry.path == OAuth2Tokens::tokenPath())
            ++n;
    }
    return n;
}

// The outcome of one OCS request of the account.
struct Outcome
{
    // Tells "no reply yet" apart from a reply, which statusCode, 0 until then, could not do by
    // itself.
    bool done = false;
    int statusCode = 0;
};

}

class TestHttpCredentials : public QObject
{
    Q_OBJECT

    QTemporaryDir certDir;
    // These three stay empty when openssl isn't found, and the certificate tests take that as the
    // sign to skip.
    QByteArray certPem;
    QByteArray keyPem;
    QByteArray bundle;
    // The front is built on a raw pointer to the server, so the server must outlive it. The order
    // of these two members ensures that at destruction too, since members are destroyed in
    // reverse.
    std::unique_ptr<TestServer> server;
    std::unique_ptr<HttpFrontEnd> front;
    // Not reset between tests. makeAccount() increments it before use, so the first generated id
    // is "1".
    int accountCounter = 0;

    // Makes an account for the current front. Without an id it takes the next number of the
    // counter; with one, a second account made against the same front and for the same user
    // addresses the same keychain entries, which is how the tests imitate a later session.
    AccountPtr makeAccount(AbstractCredentials *credentials, const QString &id = QString())
    {
        auto account = Account::create();
        account->setUrl(front->url());
        account->setProperty("id", id.isEmpty() ? QString::number(++accountCounter) : id);
        account->setCredentials(credentials);
        return account;
    }

    // Starts a request of the account that needs the user's credentials.
    std::shared_ptr<Outcome> fetchUserId(const AccountPtr &account)
    {
        // Shared by the caller and the lambda, so a reply that comes after the test has returned
        // still writes to live memory.
        auto outcome = std::make_shared<Outcome>();
        auto *job = new JsonApiJob(account, QStringLiteral("/ocs/v1.php/cloud/user"));
        connect(job, &JsonApiJob::jsonReceived, this, [outcome](const QJsonDocument &, int statusCode) {
            outcome->done = true;
            outcome->statusCode = statusCode;
        });
        // The reply comes through the event loop, so the caller has to wait for done before it
        // reads statusCode.
        job->start();
        return outcome;
    }

    // Has the server issue the token pair, so both tokens are known to it, and puts them into new
    // credentials. The pair is also handed out for later comparison. The caller still has to put
    // the credentials into an account.
    TestCredentials *oauthCredentials(const AccountPtr &, OAuth2Tokens::Pair *pair)
    {
        *pair = server->oauth2().issue(userName);
        auto *creds = new TestCredentials;
        creds->setOAuthTokens(userName, pair->accessToken, pair->refreshToken);
        return creds;
    }

    // Imitates a restart of the client: new credentials under the original's id, with only the
    // account settings copied. Whatever else they know after fetchFromKeychain() must have come
    // from the keychain. The caller receives the account through the out parameter and keeps it
    // for as long as it uses the credentials.
    TestCredentials *readBack(const AccountPtr &original, AccountPtr *account)
    {
        auto *creds = new TestCredentials;
        *account = makeAccount(creds, original->id());
        for (const auto &key : { QStringLiteral("user"), QStringLiteral("oauth"), QStringLiteral("clientCertPkcs12") }) {
            const QVariant value = original->credentialSetting(key);
            // Settings that were never written stay unset in the copy too. The absence of
            // clientCertPkcs12 means something here: the tests expect it for certificates that are
            // not kept as a bundle.
            if (value.isValid())
                (*account)->setCredentialSetting(key, value);
        }
        return creds;
    }

private slots:
    void initTestCase()
    {
        // A client certificate, its key and a PKCS#12 bundle of both.
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        // Returning early is no failure: the tests that need no certificate still run.
        if (openssl.isEmpty())
            return;
        const QString cert = certDir.filePath(QStringLiteral("c.pem"));
        const QString key = certDir.filePath(QStringLiteral("k.pem"));
        const QString p12 = certDir.filePath(QStringLiteral("b.p12"));
        // -nodes leaves the private key unencrypted, so QSslKey can load it later without a
        // passphrase.
        QCOMPARE(QProcess::execute(openssl, { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                                                QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-subj"),
                                                QStringLiteral("/CN=brennova-client"), QStringLiteral("-keyout"), key,
                                                QStringLiteral("-out"), cert, QStringLiteral("-days"), QStringLiteral("1") }),
            0);
        QCOMPARE(QProcess::execute(openssl, { QStringLiteral("pkcs12"), QStringLiteral("-export"), QStringLiteral("-in"), cert,
                                                QStringLiteral("-inkey"), key, QStringLiteral("-passout"),
                                                QStringLiteral("pass:bundle pw"), QStringLiteral("-out"), p12 }),
            0);
        // Each pair joins a file to the member that receives its bytes, so a file that can't be
        // opened fails here and not in a later test.
        for (const auto &pair : { qMakePair(cert, &certPem), qMakePair(key, &keyPem), qMakePair(p12, &bundle) }) {
            QFile f(pair.first);
            QVERIFY(f.open(QIODevice::ReadOnly));
            *pair.second = f.readAll();
        }
    }

    void init()
    {
        server = std::make_unique<TestServer>();
        QVERIFY(server->addUser(userName, password));
        // The server gets the same client id and secret that the theme gives the client, so the
        // two sides agree when a token is refreshed.
        server->oauth2().setClient(Theme::instance()->oauthClientId(), Theme::instance()->oauthClientSecret());
        front = std::make_unique<HttpFrontEnd>(server.get());
        QString error;
        // Port 0 lets the system choose a free port. The URL, and with it every keychain key built
        // from it, is therefore known only once the front listens.
        QVERIFY2(front->listen(0, &error), qPrintable(error));
    }

    void cleanup()
    {
        // The front goes first because it still points to the server.
        front.reset();
        server.reset();
    }

    void basicCredentialsAuthenticateRequests()
    {
        auto account = makeAccount(new TestCredentials(userName, password));
        auto outcome = fetchUserId(account);
        QTRY_VERIFY(outcome->done);
        QCOMPARE(outcome->statusCode, 100);
        QCOMPARE(server->requestLog().last().user, userName);
        QCOMPARE(schemeOf(server->requestLog().last()), QByteArray("Basic"));
    }

    void requestsMarkedForNoCredentialsCarryNone()
    {
        auto account = makeAccount(new TestCredentials(userName, password));
        QNetworkRequest request;
        // The account has a valid password, so a missing header can only be due to this attribute.
        request.setAttribute(HttpCredentials::DontAddCredentialsAttribute, true);
        auto *job = account->sendRequest("GET", QUrl(front->url().toString() + QStringLiteral("/status.php")), request);
        QSignalSpy finished(job, &SimpleNetworkJob::finishedSignal);
        QVERIFY(finished.wait(10000));
        QVERIFY(server->requestLog().last().header("Authorization").isEmpty());
    }

    // A second server on the same machine but another port is already a different origin, so the
    // account's password must not go there even though the host is the same.
    void otherOriginsGetNoCredentials()
    {
        TestServer other;
        HttpFrontEnd otherFront(&other);
        QString error;
        QVERIFY2(otherFront.listen(0, &error), qPrintable(error));

        auto account = makeAccount(new TestCredentials(userName, password));
        auto *job = account->sendRequest("GET", QUrl(otherFront.url().toString() + QStringLiteral("/status.php")));
        QSignalSpy finished(job, &SimpleNetworkJob::finishedSignal);
        QVERIFY(finished.wait(10000));
        // Proves that the request arrived. Only then does the empty header say anything about the
        // credentials.
        QCOMPARE(other.requestLog().size(), 1);
        QVERIFY(other.requestLog().last().header("Authorization").isEmpty());
    }

    void persistedPasswordIsReadBackByNewCredentials()
    {
        auto *creds = new TestCredentials(userName, password);
        auto account = makeAccount(creds, QStringLiteral("4"));
        creds->persist();
        // persist() returns before the entry is written, so the keychain is polled.
        QTRY_COMPARE(rawEntry(keyFor(account, userName)).text, password);
        QCOMPARE(account->credentialSetting(QStringLiteral("user")).toString(), userName);
        QCOMPARE(account->credentialSetting(QStringLiteral("oauth")).toBool(), false);

        // Created without user or password. The user name comes from the setting below and the
        // password has to come from the keychain.
        auto *fresh = new TestCredentials;
        auto readBack = makeAccount(fresh, QStringLiteral("4"));
        readBack->setCredentialSetting(QStringLiteral("user"), userName);
        QSignalSpy fetched(fresh, &AbstractCredentials::fetched);
        fresh->fetchFromKeychain();
        QTRY_COMPARE_WITH_TIMEOUT(fetched.count(), 1, 10000);
        QVERIFY(fresh->ready());
        QVERIFY(fresh->wasFetched());
        QCOMPARE(fresh->user(), userName);
        QCOMPARE(fresh->password(), password);

        // Beyond comparing strings, this shows that the server accepts the password that was read
        // back.
        auto outcome = fetchUserId(readBack);
        QTRY_VERIFY(outcome->done);
        QCOMPARE(outcome->statusCode, 100);
    }

    void pemCertificateAndKeyAreStoredAndReadBack()
    {
        if (certPem.isEmpty())
            QSKIP("openssl is not installed");
        const QSslCertificate certificate(certPem, QSsl::Pem);
        const QSslKey key(keyPem, QSsl::Rsa);
        QVERIFY(!certificate.isNull() && !key.isNull());

        auto *creds = new TestCredentials(userName, password);
        creds->setClientCertificate(certificate, key);
        auto account = makeAccount(creds, QStringLiteral("20"));
        creds->persist();
        // Only the password entry is awaited, so the test relies on the certificate and key being
        // stored by the time it appears.
        QTRY_COMPARE_WITH_TIMEOUT(rawEntry(keyFor(account, userName)).text, password, 10000);
        // A certificate given as separate parts is not stored as a bundle; its parts come back
        // from the keychain below.
        QVERIFY(!account->credentialSetting(QStringLiteral("clientCertPkcs12")).isValid());

        AccountPtr other;
        auto *fresh = readBack(account, &other);
        QSignalSpy fetched(fresh, &AbstractCredentials::fetched);
        fresh->fetchFromKeychain();
        QTRY_COMPARE_WITH_TIMEOUT(fetched.count(), 1, 10000);
        QVERIFY(fresh->ready());
        QCOMPARE(fresh->clientCertificate(), certificate);
        QCOMPARE(fresh->clientKey().toPem(), key.toPem());
    }

    // The bundle is split over two places: its bytes go into the account settings, its password
    // into a keychain entry of its own. Reading back needs both, so readBack() copies the setting
    // and the fetch supplies the password.
    void pkcs12BundleKeepsItsPasswordInTheKeychain()
    {
        if (bundle.isEmpty())
            QSKIP("openssl is not installed");
        auto *creds = new TestCredentials(userName, password, bundle, "bundle pw");
        // The constructor has already unpacked the bundle, so certificate and key are there before
        // anything is persisted.
        QVERIFY(!creds->clientCertificate().isNull());
        QVERIFY(!creds->clientKey().isNull());
        auto account = makeAccount(creds, QStringLiteral("21"));
        creds->persist();
        QTRY_COMPARE_WITH_TIMEOUT(rawEntry(keyFor(account, userName)).text, password, 10000);
        QCOMPARE(account->credentialSetting(QStringLiteral("clientCertPkcs12")).toByteArray(), bundle);
        // The bundle password uses the ordinary key format with a suffixed user, here
        // "alice_clientCertPassword", so it can't overwrite alice's login password.
        QCOMPARE(rawEntry(keyFor(account, userName + QStringLiteral("_clientCertPassword"))).text, QStringLiteral("bundle pw"));

        AccountPtr other;
        auto *fresh = readBack(account, &other);
        QSignalSpy fetched(fresh, &AbstractCredentials::fetched);
        fresh->fetchFromKeychain();
        QTRY_COMPARE_WITH_TIMEOUT(fetched.count(), 1, 10000);
        QCOMPARE(fresh->clientCertificate(), creds->clientCertificate());
        QVERIFY(!fresh->clientKey().isNull());
    }

    // Without a bundle password the setting stays unset, yet certificate and key must still
    // survive. Since readBack() then has no bundle to copy, they can only return through the
    // keychain.
    void pkcs12BundleWithoutPasswordStaysOutOfTheSettings()
    {
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        if (certPem.isEmpty() || openssl.isEmpty())
            QSKIP("openssl is not installed");
        const QString p12 = certDir.filePath(QStringLiteral("nopw.p12"));
        QCOMPARE(QProcess::execute(openssl, { QStringLiteral("pkcs12"), QStringLiteral("-export"), QStringLiteral("-in"),
                                                certDir.filePath(QStringLiteral("c.pem")), QStringLiteral("-inkey"),
                                                certDir.filePath(QStringLiteral("k.pem")), QStringLiteral("-passout"),
                                                QStringLiteral("pass:"), QStringLiteral("-out"), p12 }),
            0);
        QFile f(p12);
        QVERIFY(f.open(QIODevice::ReadOnly));
        auto *creds = new TestCredentials(userName, password, f.readAll(), QByteArray());
        QVERIFY(!creds->clientCertificate().isNull());
        auto account = makeAccount(creds, QStringLiteral("22"));
        creds->persist();
        QTRY_COMPARE_WITH_TIMEOUT(rawEntry(keyFor(account, userName)).text, password, 10000);
        QVERIFY(!account->credentialSetting(QStringLiteral("clientCertPkcs12")).isValid());

        AccountPtr other;
        auto *fresh = readBack(account, &other);
        QSignalSpy fetched(fresh, &AbstractCredentials::fetched);
        fresh->fetchFromKeychain();
        QTRY_COMPARE_WITH_TIMEOUT(fetched.count(), 1, 10000);
        QCOMPARE(fresh->clientCertificate(), creds->clientCertificate());
        QCOMPARE(fresh->clientKey().toPem(), creds->clientKey().toPem());
    }

    // A user with no entry is an ordinary outcome, not an error: fetched() still comes, exactly
    // once, with a null password and no error text. Code waiting for that signal would otherwise
    // hang.
    void missingEntryEndsNotReady()
    {
        auto *creds = new TestCredentials;
        auto account = makeAccount(creds);
        account->setCredentialSetting(QStringLiteral("user"), QStringLiteral("nobody"));
        QSignalSpy fetched(creds, &AbstractCredentials::fetched);
        creds->fetchFromKeychain();
        QTRY_COMPARE_WITH_TIMEOUT(fetched.count(), 1, 10000);
        QVERIFY(!creds->ready());
        QVERIFY(creds->password().isNull());
        QCOMPARE(creds->fetchErrorString(), QString());
    }

    // An entry stored under a key without the account id must still be found. The fetch then moves
    // it: the secret appears under the key with the id and the old entry goes away.
    void legacyEntryIsMigrated()
    {
        auto *creds = new TestCredentials;
        auto account = makeAccount(creds, QStringLiteral("5"));
        account->setCredentialSetting(QStringLiteral("user"), userName);
        writeRaw(keyFor(account, userName, false), QStringLiteral("legacy-secret"));
        // The check inside writeRaw() ends only that helper, so the test has to stop itself here.
        if (QTest::currentTestFailed())
            return;

        QSignalSpy fetched(creds, &AbstractCredentials::fetched);
        creds->fetchFromKeychain();
        QTRY_COMPARE_WITH_TIMEOUT(fetched.count(), 1, 10000);
        QVERIFY(creds->ready());
        QCOMPARE(creds->password(), QStringLiteral("legacy-secret"));

        // Both steps of the move may still be running when fetched() arrives, so each is polled.
        QTRY_COMPARE_WITH_TIMEOUT(rawEntry(keyFor(account, userName)).text, QStringLiteral("legacy-secret"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(rawEntry(keyFor(account, userName, false)).error, QKeychain::EntryNotFound, 10000);
    }

    void invalidateDeletesThePasswordEntry()
    {
        auto *creds = new TestCredentials(userName, password);
        auto account = makeAccount(creds);
        creds->persist();
        QTRY_COMPARE(rawEntry(keyFor(account, userName)).text, password);

        // The state in memory is cleared at once, which the next two checks rely on; the keychain
        // entry is deleted asynchronously and has to be awaited.
        creds->invalidateToken();
        QVERIFY(!creds->ready());
        QVERIFY(creds->password().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(rawEntry(keyFor(account, userName)).error, QKeychain::EntryNotFound, 10000);
    }

    void invalidateKeepsTheRefreshTokenButForgetDoesNot()
    {
        OAuth2Tokens::Pair pair;
        auto *creds = new TestCredentials;
        auto account = makeAccount(creds);
        creds->setOAuthTokens(userName, QStringLiteral("access"), QStringLiteral("refresh-token"));
        creds->persist();
        // With OAuth the keychain holds the refresh token, not the access token that password()
        // returns.
        QTRY_COMPARE(rawEntry(keyFor(account, userName)).text, QStringLiteral("refresh-token"));

        creds->invalidateToken();
        // There is no signal for a deletion that doesn't happen. The pause gives an unwanted
        // delete job time to run before the entry is checked.
        QTest::qWait(200);
        QCOMPARE(rawEntry(keyFor(account, userName)).text, QStringLiteral("refresh-token"));

        // Unlike invalidateToken(), this drops the refresh token as well, so the credentials no
        // longer count as OAuth and the entry disappears.
        creds->forgetSensitiveData();
        QVERIFY(!creds->isUsingOAuth());
        QTRY_COMPARE_WITH_TIMEOUT(rawEntry(keyFor(account, userName)).error, QKeychain::EntryNotFound, 10000);
    }

    void bearerTokenAuthenticatesRequests()
    {
        OAuth2Tokens::Pair pair;
        auto account = makeAccount(oauthCredentials(AccountPtr(), &pair));
        auto outcome = fetchUserId(account);
        QTRY_VERIFY(outcome->done);
        QCOMPARE(outcome->statusCode, 100);
        QCOMPARE(schemeOf(server->requestLog().last()), QByteArray("Bearer"));
        // An access token that is still valid is used as it is, without a renewal first.
        QCOMPARE(tokenRequests(*server), 0);
    }

    void storedRefreshTokenIsTradedForAnAccessTokenOnLoad()
    {
        const auto pair = server->oauth2().issue(userName);
        auto *first = new TestCredentials;
        auto account = makeAccount(first, QStringLiteral("9"));
        first->setOAuthTokens(userName, pair.accessToken, pair.refreshToken);
        first->persist();
        QTRY_COMPARE(rawEntry(keyFor(account, userName)).text, pair.refreshToken);

        auto *creds = new TestCredentials;
        auto readBack = makeAccount(creds, QStringLiteral("9"));
        readBack->setCredentialSetting(QStringLiteral("user"), userName);
        // Marks the stored secret as a refresh token, so the fetch trades it at the server instead
        // of taking it for a password.
        readBack->setCredentialSetting(QStringLiteral("oauth"), true);
        QSignalSpy fetched(creds, &AbstractCredentials::fetched);
        creds->fetchFromKeychain();
        QTRY_COMPARE_WITH_TIMEOUT(fetched.count(), 1, 10000);

        // The trade is already over when fetched() arrives, so whoever waits for that signal finds
        // a usable access token.
        QCOMPARE(tokenRequests(*server), 1);
        QVERIFY(creds->ready());
        // The server's access tokens start with "access-", so the password field holds the new
        // access token and not the refresh token read from the keychain.
        QVERIFY(creds->password().startsWith(QStringLiteral("access-")));
        QVERIFY(creds->password() != pair.accessToken);
        // The new refresh token replaces the used one in the keychain.
        QVERIFY(creds->refreshToken() != pair.refreshToken);
        QTRY_COMPARE_WITH_TIMEOUT(rawEntry(keyFor(readBack, userName)).text, creds->refreshToken(), 10000);
    }

    void expiredAccessTokenIsRenewedOnceForWaitingRequests()
    {
        OAuth2Tokens::Pair pair;
        auto account = makeAccount(oauthCredentials(AccountPtr(), &pair));
        // Only the access tokens lapse. The refresh token still works, so a renewal can succeed.
        server->oauth2().expireAccessTokens();
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);

        // Both requests start before the event loop runs again, so both go out with the expired
        // token. One of them triggers the renewal and the other has to wait for it: two successes
        // with a single token request. A second renewal would present a refresh token that the
        // first had already replaced.
        auto first = fetchUserId(account);
        auto second = fetchUserId(account);
        QTRY_VERIFY_WITH_TIMEOUT(first->done && second->done, 10000);

        QCOMPARE(first->statusCode, 100);
        QCOMPARE(second->statusCode, 100);
        QCOMPARE(tokenRequests(*server), 1);
        QCOMPARE(invalid.count(), 0);
    }

    void revokedRefreshTokenEndsWithInvalidCredentials()
    {
        OAuth2Tokens::Pair pair;
        auto *creds = oauthCredentials(AccountPtr(), &pair);
        auto account = makeAccount(creds);
        server->oauth2().expireAccessTokens();
        // With both tokens dead the renewal must fail, and the original request has to end with
        // 401 instead of waiting forever.
        server->oauth2().revokeRefreshTokens();
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);

        auto outcome = fetchUserId(account);
        QTRY_VERIFY_WITH_TIMEOUT(outcome->done, 10000);
        QCOMPARE(outcome->statusCode, 401);
        QTRY_VERIFY(invalid.count() >= 1);
        QVERIFY(!creds->ready());
        QVERIFY(!creds->isUsingOAuth());
        QVERIFY(creds->password().isEmpty());
        QCOMPARE(tokenRequests(*server), 1);

        // After the failed refresh nothing went out with the old token, in
        // particular not as a Basic password.
        bool afterRefresh = false;
        // The access token sits in the password field, so credentials that fell back from OAuth to
        // Basic too early would send it as a password. The loop skips everything up to the token
        // request and requires an empty scheme on each later entry.
        for (const auto &entry : server->requestLog()) {
            if (entry.path == OAuth2Tokens::tokenPath()) {
                afterRefresh = true;
                continue;
            }
            if (afterRefresh)
                QCOMPARE(schemeOf(entry), QByteArray());
        }
    }

    // The last two rows answer 200, so success can't be judged by the status alone: one body is
    // valid JSON without tokens, the other isn't JSON at all.
    void unusableRefreshReplyDoesNotLoop_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("server error") << 500 << QByteArray("oops");
        QTest::newRow("empty object") << 200 << QByteArray("{}");
        QTest::newRow("not json") << 200 << QByteArray("<html>maintenance</html>");
    }

    void unusableRefreshReplyDoesNotLoop()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        FaultRule rule;
        rule.method = "POST";
        // The path is escaped so that characters with a meaning in regular expressions match
        // literally.
        rule.path = QRegularExpression(QRegularExpression::escape(OAuth2Tokens::tokenPath()));
        rule.status = status;
        rule.body = body;
        server->addFault(rule);

        OAuth2Tokens::Pair pair;
        auto *creds = oauthCredentials(AccountPtr(), &pair);
        auto account = makeAccount(creds);
        server->oauth2().expireAccessTokens();
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);

        auto outcome = fetchUserId(account);
        QTRY_VERIFY_WITH_TIMEOUT(outcome->done, 10000);
        QCOMPARE(outcome->statusCode, 401);
        QTRY_VERIFY(invalid.count() >= 1);
        // Leaves time for a repeated refresh to show up in the log before the count is taken.
        QTest::qWait(300);
        QCOMPARE(tokenRequests(*server), 1);
        QVERIFY(!creds->ready());
        QVERIFY(creds->password().isEmpty());
    }

    void secretsNeverReachTheLog()
    {
        // Turns on debug output for all categories, since that is where request details would most
        // likely show up.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        MessageCapture capture;
        const auto pair = server->oauth2().issue(userName);

        auto *basic = new TestCredentials(userName, password);
        auto basicAccount = makeAccount(basic);
        basic->persist();
        auto outcome = fetchUserId(basicAccount);
        QTRY_VERIFY(outcome->done);

        auto *oauth = new TestCredentials;
        auto oauthAccount = makeAccount(oauth);
        oauth->setOAuthTokens(userName, pair.accessToken, pair.refreshToken);
        // Forces a renewal while the log is captured, so the token exchange is covered as well.
        server->oauth2().expireAccessTokens();
        auto renewed = fetchUserId(oauthAccount);
        QTRY_VERIFY_WITH_TIMEOUT(renewed->done, 10000);
        QCOMPARE(renewed->statusCode, 100);
        QTest::qWait(200);
        QLoggingCategory::setFilterRules(QString());

        // Without any captured line the loop below would pass without checking anything.
        QVERIFY(!capture.lines().isEmpty());
        // Collected after the renewal, so the list holds the old tokens and the new ones. The last
        // item is what a Basic header carries, the Base64 form of "alice:" plus the password,
        // which a search for the plain password would not find.
        const QStringList secrets { password, pair.accessToken, pair.refreshToken, oauth->password(), oauth->refreshToken(),
            QString::fromLatin1((userName + QLatin1Char(':') + password).toUtf8().toBase64()) };
        for (const auto &line : capture.lines()) {
            for (const auto &secret : secrets)
                QVERIFY2(!line.contains(secret), qPrintable(line));
        }
    }

    void keychainEntriesAreNamedForTheAccount()
    {
        const QString secretTool = QStandardPaths::findExecutable(QStringLiteral("secret-tool"));
        if (secretTool.isEmpty())
            QSKIP("secret-tool is not installed (scripts/install-deps.sh)");
        auto *creds = new TestCredentials(userName, password);
        auto account = makeAccount(creds, QStringLiteral("12"));
        creds->persist();
        QTRY_COMPARE(rawEntry(keyFor(account, userName)).text, password);

        QProcess search;
        search.start(secretTool, { QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("server"),
                                     Theme::instance()->appName() });
        QVERIFY(search.waitForFinished(10000));
        // Both channels are joined, so it doesn't matter on which of them the tool prints the
        // attributes.
        const QString output = QString::fromUtf8(search.readAllStandardOutput() + search.readAllStandardError());
        const QString expectedKey = QCoreApplication::applicationName() + QStringLiteral("_alice:")
            + front->url().toString() + QStringLiteral("/:12");
        QVERIFY2(output.contains(QStringLiteral("attribute.user = ") + expectedKey), qPrintable(output));
    }

    void persistedPasswordIsReadByAnotherProcess()
    {
        // The variable is set only for the child, so a child that came here would skip instead of
        // starting another process.
        if (!qEnvironmentVariableIsEmpty("BRENNOVA_READ_BACK_URL"))
            QSKIP("runs in the parent process only");
        auto *creds = new TestCredentials(userName, password);
        auto account = makeAccount(creds, QStringLiteral("42"));
        creds->persist();
        QTRY_COMPARE(rawEntry(keyFor(account, userName)).text, password);

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The port is chosen at run time and the URL is part of the key, so the child can't find
        // the entry unless it is told the URL.
        env.insert(QStringLiteral("BRENNOVA_READ_BACK_URL"), front->url().toString());
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // The argument limits the child to this one test function.
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("readBackInChildProcess") });
        QVERIFY(child.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(child.state() == QProcess::NotRunning, 30000);
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
        // A skipped test also exits with code 0, so the exit code alone doesn't show that the
        // child read the password. The PASS line does.
        QVERIFY2(output.contains("PASS   : TestHttpCredentials::readBackInChildProcess()"), output.constData());
    }

    // The account is put together by hand because makeAccount() would use the URL of the child's
    // own front. Id, user and URL must equal the parent's for the keys to match.
    void readBackInChildProcess()
    {
        const QString url = qEnvironmentVariable("BRENNOVA_READ_BACK_URL");
        if (url.isEmpty())
            QSKIP("runs as the child of persistedPasswordIsReadByAnotherProcess");
        auto *creds = new TestCredentials;
        auto account = Account::create();
        account->setUrl(QUrl(url));
        account->setProperty("id", QStringLiteral("42"));
        account->setCredentials(creds);
        account->setCredentialSetting(QStringLiteral("user"), userName);
        QSignalSpy fetched(creds, &AbstractCredentials::fetched);
        creds->fetchFromKeychain();
        QTRY_COMPARE_WITH_TIMEOUT(fetched.count(), 1, 10000);
        QVERIFY(creds->ready());
        QCOMPARE(creds->password(), password);
    }

    void requestRejectedAgainAfterRenewalFailsOnce()
    {
        // The server refuses this path whatever token comes.
        FaultRule rule;
        rule.path = QRegularExpression(QStringLiteral("^/ocs/v1.php/cloud/user$"));
        rule.status = 401;
        rule.body = "{}";
        rule.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"Skarvelin\"")));
        server->addFault(rule);

        // These tokens are valid, so the first 401 comes from the rule alone. The renewal
        // succeeds, and the new token is refused just the same.
        OAuth2Tokens::Pair pair;
        auto account = makeAccount(oauthCredentials(AccountPtr(), &pair));
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);

        auto outcome = fetchUserId(account);
        QTRY_VERIFY_WITH_TIMEOUT(outcome->done, 10000);
        QCOMPARE(outcome->statusCode, 401);
        QTRY_VERIFY(invalid.count() >= 1);
        QTest::qWait(300);

        // One renewal, one re-send; then the credentials count as invalid
        // and nothing asks for further renewals.
        QCOMPARE(tokenRequests(*server), 1);
        // The number of logged requests is noted and compared after another pause. Any further
        // retry, to this path or to the token endpoint, would raise it.
        const int sent = server->requestLog().size();
        QTest::qWait(500);
        QCOMPARE(server->requestLog().size(), sent);
        QVERIFY(!account->credentials()->ready());
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the moc output has to be included below for its
// signals and slots to link.
QTEST_MAIN(TestHttpCredentials)
#include "testhttpcredentials.moc"
