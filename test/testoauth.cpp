// The OAuth2 browser login on its own: the authorisation link, the loopback
// listener and what it answers to browsers and to other local programs, and
// the one exchange of a code, against the test server over HTTP.
#include <QtTest>

#include <QTcpSocket>

#include "account.h"
#include "configfile.h"
#include "creds/httpcredentialsgui.h"
#include "creds/oauth.h"
#include "httpfrontend.h"
#include "standinbrowser.h"
#include "testserver.h"
#include "theme.h"

using namespace VYC;

namespace {

const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("s3cret-Passw0rd");

// Sends raw bytes to the listener and returns what comes back until the
// listener closes the connection (or nothing within the wait).
QByteArray talk(const QHostAddress &address, quint16 port, const QByteArray &request, int waitMs = 5000, bool *closed = nullptr)
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    // Connecting needs no help from the listener's code, because the system completes the
    // handshake for a listening socket. That is why a blocking wait works here but not for the
    // answer below.
    if (!socket.waitForConnected(5000))
        return "<no connection>";
    socket.write(request);
    socket.flush();
    QByteArray answer;
    QElapsedTimer timer;
    timer.start();
    // The listener runs in this same thread, so the wait has to spin the event loop; a blocking
    // read would keep the listener from ever answering. The loop ends when the peer closes or
    // after waitMs.
    while (timer.elapsed() < waitMs && socket.state() == QAbstractSocket::ConnectedState) {
        QTest::qWait(10);
        answer += socket.readAll();
    }
    // One last read takes what is still buffered if the loop stopped on a change of state.
    answer += socket.readAll();
    if (closed)
        *closed = socket.state() != QAbstractSocket::ConnectedState;
    return answer;
}

} // namespace

// Tests of one login flow at a time. init() builds a new server, front end and account for every
// test, so exchange counts, overrides and faults start clean; the configuration directory alone is
// shared by the whole run.
class TestOAuth : public QObject
{
    Q_OBJECT

    QTemporaryDir _confDir;
    // Declared before _front, which is built on a plain pointer to it; members are destroyed in
    // reverse order, so the server outlives the front end.
    std::unique_ptr<TestServer> _server;
    std::unique_ptr<HttpFrontEnd> _front;
    AccountPtr _account;

private slots:
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        // Points the configuration at the temporary directory, so that a run neither reads nor
        // changes the settings of the user who starts it.
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
    }

    void init()
    {
        _server.reset(new TestServer);
        QVERIFY(_server->addUser(userName, password));
        _server->setLoginMethod(TestServer::LoginMethod::OAuth2);
        // The server has to know the same client id and secret as the theme, because the link
        // under test carries the theme's id.
        _server->oauth2().setClient(Theme::instance()->oauthClientId(), Theme::instance()->oauthClientSecret());
        _front.reset(new HttpFrontEnd(_server.get()));
        QString error;
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The URL for
        // the account is therefore read after listen() has succeeded.
        QVERIFY2(_front->listen(0, &error), qPrintable(error));
        _account = Account::create();
        _account->setUrl(_front->url());
        // As the wizard's OAuth page sets them: empty HTTP credentials.
        _account->setCredentials(new HttpCredentialsGui);
    }

    void cleanup()
    {
        // Taken down in the reverse of the order in init(): the account that talks to the front
        // end, the front end that points at the server, then the server.
        _account.clear();
        _front.reset();
        _server.reset();
    }

    void linkCarriesStateChallengeAndUser()
    {
        StandInBrowser browser(userName, password);
        // With logIn off the browser records the link it was given but does not go through the
        // login, so the flow stays open while its link and listener are examined.
        browser.logIn = false;
        OAuth oauth(_account.data(), nullptr);
        // Has to be set before start(), since the link opened there is expected to end in this
        // user.
        oauth._expectedUser = userName;
        oauth.start();
        QCOMPARE(browser.opened.size(), 1);
        const QUrl link = browser.opened.first();
        // Asking for the link again has to give the same one: a state or challenge made anew per
        // call would not match what the browser holds.
        QCOMPARE(link, oauth.authorisationLink());
        QCOMPARE(link.path(), QStringLiteral("/index.php/apps/oauth2/authorize"));
        const QUrlQuery q(link);
        const auto items = q.queryItems();
        QCOMPARE(items.value(0).first, QStringLiteral("response_type"));
        QCOMPARE(q.queryItemValue(QStringLiteral("response_type")), QStringLiteral("code"));
        QCOMPARE(q.queryItemValue(QStringLiteral("client_id")), Theme::instance()->oauthClientId());
        // The redirect address is itself a URL inside a query value, so it is decoded fully before
        // its host and port are read.
        const QUrl redirect(q.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
        QCOMPARE(redirect.host(), QStringLiteral("localhost"));
        QVERIFY(redirect.port() > 0);
        QVERIFY(q.queryItemValue(QStringLiteral("state")).size() >= 20);
        QCOMPARE(q.queryItemValue(QStringLiteral("code_challenge_method")), QStringLiteral("S256"));
        // S256 sends the SHA-256 digest in base64url without padding: 32 bytes are 256 bits, and
        // 256 / 6 rounded up gives 43 characters.
        QCOMPARE(q.queryItemValue(QStringLiteral("code_challenge")).size(), 43);
        QCOMPARE(items.last().first, QStringLiteral("user"));
        QCOMPARE(items.last().second, userName);

        // "localhost" may be either loopback address: both answer.
        const auto port = quint16(redirect.port());
        QVERIFY(talk(QHostAddress::LocalHost, port, "GET /favicon.ico HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 404 Not Found"));
        // Binding a throwaway server to the IPv6 loopback address tells whether this machine has
        // one; where it has none, the second check is skipped.
        if (QTcpServer().listen(QHostAddress::LocalHostIPv6, 0))
            QVERIFY(talk(QHostAddress::LocalHostIPv6, port, "GET /favicon.ico HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 404 Not Found"));

        // Another flow has another state and another challenge.
        OAuth other(_account.data(), nullptr);
        // This flow is not started, so its state and challenge exist as soon as the object does.
        QVERIFY(QUrlQuery(other.authorisationLink()).queryItemValue(QStringLiteral("state")) != q.queryItemValue(QStringLiteral("state")));
        QVERIFY(QUrlQuery(other.authorisationLink()).queryItemValue(QStringLiteral("code_challenge"))
            != q.queryItemValue(QStringLiteral("code_challenge")));
    }

    void requestsThatAreNoRedirectGetNotFound_data()
    {
        // The word STATE marks where the test puts the flow's real state. Rows that contain it
        // have one flaw only, the code's hyphen or the POST verb, so a wrong state cannot be what
        // gets them refused.
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("other path") << QByteArray("GET /favicon.ico HTTP/1.1");
        QTest::newRow("code with other characters") << QByteArray("GET /?code=ab-c&state=STATE HTTP/1.1");
        QTest::newRow("wrong state") << QByteArray("GET /?code=abc&state=forged HTTP/1.1");
        QTest::newRow("no state") << QByteArray("GET /?code=abc HTTP/1.1");
        QTest::newRow("post") << QByteArray("POST /?code=abc&state=STATE HTTP/1.1");
    }
    void requestsThatAreNoRedirectGetNotFound()
    {
        QFETCH(QByteArray, line);
        StandInBrowser browser(userName, password);
        browser.logIn = false;
        OAuth oauth(_account.data(), nullptr);
        QSignalSpy results(&oauth, &OAuth::result);
        oauth.start();
        const QUrlQuery q(oauth.authorisationLink());
        // The state is new for each flow and so cannot stand in the data table. Rows without the
        // placeholder pass through unchanged.
        line.replace("STATE", q.queryItemValue(QStringLiteral("state")).toLatin1());
        const QByteArray answer = talk(QHostAddress::LocalHost, quint16(QUrl(q.queryItemValue(QStringLiteral("redirect_uri"))).port()),
            line + "\r\nHost: localhost\r\n\r\n");
        QVERIFY2(answer.startsWith("HTTP/1.1 404 Not Found\r\n"), answer.constData());
        QVERIFY(answer.endsWith("<html><head><title>404 Not Found</title></head><body><center><h1>404 Not Found</h1></center></body></html>"));
        // A refused request must not end the flow either: no code reaches the server and no result
        // is emitted, which leaves the login open for the real redirect.
        QCOMPARE(_server->oauth2().codeExchangeCount(), 0);
        QCOMPARE(results.count(), 0);
    }

    void overlongRequestLineIsNeverAnswered()
    {
        StandInBrowser browser(userName, password);
        browser.logIn = false;
        OAuth oauth(_account.data(), nullptr);
        QSignalSpy results(&oauth, &OAuth::result);
        oauth.start();
        const auto port = quint16(QUrl(QUrlQuery(oauth.authorisationLink()).queryItemValue(QStringLiteral("redirect_uri"))).port());
        bool closed = false;
        // 5000 letters and no line end, so the request line is not complete; talk() gives up after
        // a second at the latest.
        const QByteArray answer = talk(QHostAddress::LocalHost, port, "GET /?code=" + QByteArray(5000, 'a'), 1000, &closed);
        QCOMPARE(answer, QByteArray());
        QCOMPARE(results.count(), 0);
        // A line that has not fully arrived waits for the rest.
        QCOMPARE(talk(QHostAddress::LocalHost, port, "GET /favicon.ico HTTP/1.1", 300), QByteArray());
        // The listener still serves the real login.
        browser.logIn = true;
        // Opens the same flow's link again, now with a browser that logs in. Success shows that
        // the two earlier connections neither ended the flow nor blocked its listener.
        QVERIFY(oauth.openBrowser());
        QTRY_COMPARE_WITH_TIMEOUT(results.count(), 1, 20000);
        QCOMPARE(results.first().at(0).value<OAuth::Result>(), OAuth::LoggedIn);
    }

    void aCodeIsTradedOnce()
    {
        StandInBrowser browser(userName, password);
        QSignalSpy visits(&browser, &StandInBrowser::visitDone);
        OAuth oauth(_account.data(), nullptr);
        QSignalSpy results(&oauth, &OAuth::result);
        oauth.start();
        QTRY_COMPARE_WITH_TIMEOUT(results.count(), 1, 20000);
        QCOMPARE(results.first().at(0).value<OAuth::Result>(), OAuth::LoggedIn);
        QCOMPARE(results.first().at(1).toString(), userName);
        // The third argument of the result is the access token. Looking it up on the server proves
        // that it was issued to this user and is not just some non-empty text.
        QCOMPARE(_server->oauth2().userForAccessToken(results.first().at(2).toString()), userName);
        // The result and the browser's last page arrive independently, so the visit is waited for
        // separately before its answer is read.
        QTRY_COMPARE(visits.count(), 1);
        const StandInBrowser::Answer done = browser.lastAnswer();
        QCOMPARE(done.url.host(), QStringLiteral("localhost"));
        QCOMPARE(done.status, 200);
        // The length of the plain success page, whose text messageUrlTurnsSuccessIntoARedirect()
        // spells out: 25 characters of heading and 33 of paragraph make 58.
        QCOMPARE(done.body.size(), 58);

        // The same redirect again, from any program: no second exchange.
        const QByteArray replay = "GET /?" + done.url.query(QUrl::FullyEncoded).toLatin1() + " HTTP/1.1\r\n\r\n";
        QVERIFY(talk(QHostAddress::LocalHost, quint16(done.url.port()), replay).startsWith("HTTP/1.1 404 Not Found"));
        // Leaves time for a wrongly started second exchange to reach the server before the count
        // is read.
        QTest::qWait(100);
        QCOMPARE(_server->oauth2().codeExchangeCount(), 1);
        QCOMPARE(results.count(), 1);
    }

    void messageUrlTurnsSuccessIntoARedirect()
    {
        QJsonObject overrides;
        // The address is one the test server answers itself, with an empty 204, so the browser can
        // follow the redirect without leaving the machine.
        overrides.insert(QStringLiteral("message_url"), QString(_front->url().toString() + QStringLiteral("/index.php/204")));
        _server->oauth2().setCodeReplyOverrides(overrides);
        StandInBrowser browser(userName, password);
        QSignalSpy visits(&browser, &StandInBrowser::visitDone);
        OAuth oauth(_account.data(), nullptr);
        QSignalSpy results(&oauth, &OAuth::result);
        oauth.start();
        QTRY_COMPARE_WITH_TIMEOUT(visits.count(), 1, 20000);
        QCOMPARE(results.count(), 1);
        StandInBrowser::Answer loopback;
        // Following the redirect makes the message page the last answer, so the listener's own
        // answer is picked out by its host, localhost.
        for (const auto &a : browser.answers) {
            if (a.url.host() == QLatin1String("localhost"))
                loopback = a;
        }
        QCOMPARE(loopback.status, 303);
        QCOMPARE(loopback.location, (_front->url().toString() + QStringLiteral("/index.php/204")).toUtf8());
        QCOMPARE(loopback.body, QByteArray("<h1>Login Successful</h1><p>You can close this window.</p>"));
        QCOMPARE(browser.lastAnswer().status, 204);
    }

    // The command that runs of the real program put first on PATH.
    void standInBrowserCommandLogsIn()
    {
        QTemporaryDir bin;
        QVERIFY(QFile::link(QStringLiteral(BRENNOVA_STANDIN_BROWSER), bin.filePath(QStringLiteral("xdg-open"))));
        const QByteArray oldPath = qgetenv("PATH");
        const QByteArray oldBrowser = qgetenv("BROWSER");
        qputenv("PATH", bin.path().toLocal8Bit() + ':' + oldPath);
        // Cleared so that a browser named there cannot be chosen instead of the command on PATH.
        qunsetenv("BROWSER");
        // The command runs as a process of its own and gets the login and the place of its log
        // through the environment, which has to be set before start().
        qputenv("BRENNOVA_TEST_USER", userName.toUtf8());
        qputenv("BRENNOVA_TEST_PASSWORD", password.toUtf8());
        qputenv("BRENNOVA_TEST_BROWSER_LOG", bin.filePath(QStringLiteral("visits.log")).toLocal8Bit());
        OAuth oauth(_account.data(), nullptr);
        QSignalSpy results(&oauth, &OAuth::result);
        oauth.start();
        QTRY_COMPARE_WITH_TIMEOUT(results.count(), 1, 30000);
        qputenv("PATH", oldPath);
        // qgetenv() gives an empty array for a variable that was not set, and in that case BROWSER
        // stays unset.
        if (!oldBrowser.isEmpty())
            qputenv("BROWSER", oldBrowser);
        QCOMPARE(results.first().at(0).value<OAuth::Result>(), OAuth::LoggedIn);
        QCOMPARE(results.first().at(1).toString(), userName);
        // Read anew on each call, because another process writes the file. A log that does not
        // exist yet counts as empty, so the check below can poll for it.
        const auto visits = [&] {
            QFile file(bin.filePath(QStringLiteral("visits.log")));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        QTRY_VERIFY(visits().contains("200 http://localhost:"));
        // The code never reaches the browser's log.
        QVERIFY(!visits().contains("code="));
    }

    void tokenReplyFaults_data()
    {
        QTest::addColumn<QJsonObject>("overrides");
        QTest::addColumn<QString>("text");
        // An access token that is present but empty is treated like a missing one.
        QTest::newRow("missing access token") << QJsonObject { { QStringLiteral("access_token"), QString() } }
                                              << QStringLiteral("The reply from the server did not contain all expected fields");
        QTest::newRow("other token type") << QJsonObject { { QStringLiteral("token_type"), QStringLiteral("MAC") } }
                                          << QStringLiteral("The reply from the server did not contain all expected fields");
    }
    void tokenReplyFaults()
    {
        QFETCH(QJsonObject, overrides);
        QFETCH(QString, text);
        _server->oauth2().setCodeReplyOverrides(overrides);
        StandInBrowser browser(userName, password);
        OAuth oauth(_account.data(), nullptr);
        QSignalSpy results(&oauth, &OAuth::result);
        oauth.start();
        QTRY_COMPARE_WITH_TIMEOUT(results.count(), 1, 20000);
        QCOMPARE(results.first().at(0).value<OAuth::Result>(), OAuth::Error);
        QCOMPARE(results.first().at(2).toString(), QString());
        // The browser sees the failure too, as status 500 with the same text. The page may come
        // after the result, hence the polling.
        QTRY_COMPARE(browser.lastAnswer().status, 500);
        QCOMPARE(QString::fromUtf8(browser.lastAnswer().body), QStringLiteral("<h1>Login Error</h1><p>%1</p>").arg(text));
    }

    void badJsonFromTheTokenEndpoint()
    {
        // The token endpoint answers something that is no JSON.
        FaultRule notJson;
        QString error;
        // The rule matches a POST to a path ending in "token". Its status stays 200, so the body
        // alone has to make the exchange fail.
        QVERIFY(FaultRule::parse(QStringLiteral("POST token$ status=200 body=<html>maintenance</html>"), &notJson, &error));
        _server->addFault(notJson);
        StandInBrowser browser(userName, password);
        OAuth oauth(_account.data(), nullptr);
        QSignalSpy results(&oauth, &OAuth::result);
        oauth.start();
        QTRY_COMPARE_WITH_TIMEOUT(results.count(), 1, 20000);
        QCOMPARE(results.first().at(0).value<OAuth::Result>(), OAuth::Error);
        QTRY_COMPARE(browser.lastAnswer().status, 500);
        // Compared up to the opening tag, since the parser's own error text follows and its
        // wording belongs to Qt.
        QVERIFY(browser.lastAnswer().body.startsWith("<h1>Login Error</h1><p>Could not parse the JSON returned from the server: <br><em>"));
    }
};

QTEST_MAIN(TestOAuth)
#include "testoauth.moc"
