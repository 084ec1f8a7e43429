// Login Flow v2 against the test server over HTTP on 127.0.0.1: the client
// with its count-down, polls and refusals, the widget that shows it under
// Xvfb, the wizard's page 4 up to the folder page, and the re-login dialog
// after the server revoked the app password, with the keyring of the test.
#include <QtTest>

#include <QAbstractButton>
#include <QClipboard>
#include <QLineEdit>
#include <QDesktopServices>
#include <QLabel>
#include <QLoggingCategory>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include "abstractnetworkjob.h"
#include "account.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "accountstatetesting.h"
#include "configfile.h"
#include "creds/credentialsfactory.h"
#include "creds/flow2auth.h"
#include "creds/webflowcredentials.h"
#include "creds/webflowcredentialsdialog.h"
#include "fernwoldsetupwizard.h"
#include "httpfrontend.h"
#include "linklabel.h"
#include "messagecapture.h"
#include "platform/systeminfo.h"
#include "settingswriter.h"
#include "standinbrowser.h"
#include "testserver.h"
#include "theme.h"
#include "trustone.h"
#include "utility.h"
#include "wizard/flow2authwidget.h"
#include "wizard/fernwoldwizard.h"
#include "wizardresults.h"

using namespace VYC;

namespace {

// The name also stands literally in the PROPFIND path and in the "webflow_user=alice" setting
// checked further down, so it has to be changed in those places too.
const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("s3cret-Passw0rd");

// The two arguments of one statusChanged signal. As a value with a comparison, whole sequences of
// signals can be checked against a list.
struct Status
{
    Flow2Auth::PollStatus status;
    int seconds;
    bool operator==(const Status &o) const { return status == o.status && seconds == o.seconds; }
};

// The secret-tool view of the keyring: the value stored under an entry name.
QString secretToolLookup(const QString &key)
{
    QProcess p;
    p.start(QStringLiteral("secret-tool"), { QStringLiteral("lookup"), QStringLiteral("user"), key, QStringLiteral("server"),
                                               Theme::instance()->appName() });
    // A separate program reads the keyring, so the check does not rest on the client's own
    // keychain code. No entry and a failed lookup both give an empty text.
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace

// The countdown to a poll in steps of 50 ms: with the tests' 5 s poll
// interval a flow polls every 250 ms, so waiting for a poll that must not
// come takes a second, not the seconds of a real interval.
auto shortPollCountdown()
{
    // The step is a static setting and applies to flows in the whole process. The returned guard
    // sets it back to one second, so the caller has to keep it in a variable; a discarded guard
    // would undo the change at once.
    VYC::Flow2Auth::setCountdownStep(std::chrono::milliseconds(50));
    return qScopeGuard([] { VYC::Flow2Auth::setCountdownStep(std::chrono::seconds(1)); });
}
// With the shortened step one interval is 5 times 50 ms, so 1000 ms span four of them.
constexpr int fourPollsMs = 1000;

// Each test starts a server of its own with startServer() and lets the client talk to it through
// the front end. The settings folder and the account manager outlast a test, so cleanup() has to
// empty the latter.
class TestFlow2Auth : public QObject
{
    Q_OBJECT

    QTemporaryDir _confDir;
    std::unique_ptr<TestServer> _server;
    // Holds a plain pointer to the server. It is declared after the server, and reset before it,
    // so that it is gone first.
    std::unique_ptr<HttpFrontEnd> _front;
    // Collects the log lines from init() on; verifyNoSecretsLogged() searches them.
    std::unique_ptr<MessageCapture> _messages;

    // Has to run before newAccount() and the other helpers that use the server. A failed check in
    // here leaves only this function, not the test that called it.
    void startServer(bool tls = false, const QString &version = QStringLiteral("23.0.4.1"))
    {
        _server.reset(new TestServer);
        QVERIFY(_server->addUser(userName, password, QStringLiteral("Alice A.")));
        _server->setVersion(version, version);
        // Makes the server offer the login in the browser, which is what the tests are about.
        _server->setLoginMethod(TestServer::LoginMethod::BrowserLogin);
        QJsonObject caps = _server->capabilities();
        // Without this entry the server offers no push connection, so none gets mixed up with the
        // requests the tests count.
        caps.remove(QStringLiteral("notify_push"));
        _server->setCapabilities(caps);
        _front.reset(new HttpFrontEnd(_server.get()));
        QString error;
        if (tls)
            QVERIFY2(_front->enableTls(&error), qPrintable(error));
        // Port 0 lets the system pick a free one; _front->url() gives the address with the real
        // port. TLS is enabled before listening starts.
        QVERIFY2(_front->listen(0, &error), qPrintable(error));
    }

    // An account that the account manager does not know. It takes its address from the front end,
    // so the server has to be started first.
    AccountPtr newAccount()
    {
        auto acc = Account::create();
        acc->setUrl(_front->url());
        acc->setCredentials(CredentialsFactory::create(QStringLiteral("http")));
        // The handler is handed the front end's own certificate, which no public authority vouches
        // for.
        if (_front->url().scheme() == QLatin1String("https"))
            acc->setSslErrorHandler(new TrustOne(_front->certificate()));
        return acc;
    }

    // A status of 0 counts requests whatever their answer. Each comparison yields true or false,
    // which adds 1 or 0.
    int countRequests(const QByteArray &method, const QString &path, int status = 0) const
    {
        int n = 0;
        for (const auto &r : _server->requestLog())
            n += r.method == method && r.path == path && (status == 0 || r.status == status);
        return n;
    }

    // Turns the recorded signals into a list in the order they came.
    static QList<Status> statuses(const QSignalSpy &spy)
    {
        QList<Status> list;
        for (const auto &args : spy)
            list.append({ args.at(0).value<Flow2Auth::PollStatus>(), args.at(1).toInt() });
        return list;
    }

    // Null when no wizard is open. It is asked for anew on each use, so no stale pointer is kept.
    FernwoldWizard *wizard() const { return FernwoldSetupWizard::runningWizard(); }

    // The wizard from the start to its Login Flow v2 page.
    void wizardToTheLoginPage(WizardResults *receiver)
    {
        // The receiver's done(int) slot is called at the end of the wizard, so its list of results
        // stays empty while the wizard is open.
        FernwoldSetupWizard::runWizard(receiver, SLOT(done(int)));
        QVERIFY(wizard());
        QVERIFY(QTest::qWaitForWindowExposed(wizard()));
        auto *leUrl = wizard()->findChild<QLineEdit *>(QStringLiteral("leUrl"));
        QVERIFY(leUrl);
        leUrl->setFocus();
        // The field may already contain text. It is emptied and filled with key events, as a user
        // would do it, so the page reacts to the input.
        leUrl->selectAll();
        QTest::keyClick(leUrl, Qt::Key_Delete);
        QTest::keyClicks(leUrl, _front->url().toString());
        QAbstractButton *next = wizard()->button(QWizard::NextButton);
        // The wizard enables the button only when it accepts the input, and a click on a disabled
        // button would be lost.
        QTRY_VERIFY(next->isEnabled());
        QTest::mouseClick(next, Qt::LeftButton);
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_Flow2AuthCreds));
    }

    // What the window system does when the user comes back to a window.
    static void activate(QWidget *window)
    {
        // An already active window gets no activation event, so the active window is taken away
        // first. The flow polls at once on that event, which the tests use instead of waiting for
        // the count-down.
        QApplication::setActiveWindow(nullptr);
        QApplication::setActiveWindow(window);
        QVERIFY(window->isActiveWindow());
    }

    // Null when there is no such dialog. The tests call it repeatedly, since the dialog appears
    // and disappears from the event loop.
    static WebFlowCredentialsDialog *findReloginDialog()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *d = qobject_cast<WebFlowCredentialsDialog *>(w))
                return d;
        }
        return nullptr;
    }

    void verifyNoSecretsLogged(const QStringList &secrets)
    {
        for (const QString &line : _messages->lines()) {
            for (const QString &secret : secrets) {
                // An empty text is contained in every line, so a secret that was not filled in is
                // left out.
                if (!secret.isEmpty() && line.contains(secret))
                    QFAIL(qPrintable(QStringLiteral("secret in the log: %1").arg(line)));
            }
        }
    }

    // The poll token of the flow the server opened last, from its reply
    // as the request log cannot show it: taken from the poll request body.
    QString lastPollToken() const
    {
        QString token;
        for (const auto &r : _server->requestLog()) {
            // Later polls overwrite the earlier value, so the last one in the log wins. Without a
            // poll the result is empty, and callers have to check for that.
            if (r.method == "POST" && r.path == LoginFlowApi::pollPath())
                token = QUrlQuery(QString::fromLatin1(r.body)).queryItemValue(QStringLiteral("token"));
        }
        return token;
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setApplicationName(Theme::instance()->appName());
        QVERIFY(_confDir.isValid());
        // Settings go to a temporary folder that is shared by the tests of this run, so whoever
        // changes a setting has to put it back.
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        // The shortest poll interval the settings accept: five seconds
        // between polls.
        ConfigFile().setRemotePollInterval(std::chrono::milliseconds(5000));
        // The debug lines of the client and of its HTTP logger have to be switched on, or the
        // search for secrets would have little to look through.
        QLoggingCategory::setFilterRules(QStringLiteral("skarvelin.*.debug=true\nsync.httplogger.debug=true"));
    }

    void init()
    {
        // A new capture per test and row, so that a line from an earlier one does not count.
        _messages.reset(new MessageCapture);
    }

    // Also runs after a failed test. The clients go first, that is wizard, accounts and dialog,
    // and the server only at the end, so none of them is left sending requests to it.
    void cleanup()
    {
        if (auto *w = FernwoldSetupWizard::runningWizard())
            w->close();
        AccountManager::instance()->shutdown();
        // Deleting a null pointer does nothing, so no check is needed when no dialog is open.
        delete findReloginDialog();
        // The wizard is gone only after the event loop has run, so this waits and does not just
        // look.
        QTRY_VERIFY(!FernwoldSetupWizard::runningWizard());
        _front.reset();
        _server.reset();
        _messages.reset();
    }

    void browserLoginBringsTheAppPassword()
    {
        startServer();
        StandInBrowser browser(userName, password);
        const auto acc = newAccount();
        // The extra slash makes the account's address differ from the server's own, so the
        // comparison further down can show that the address was taken over.
        acc->setUrl(QUrl(_front->url().toString() + QStringLiteral("/")));
        Flow2Auth flow(acc.data(), nullptr);
        // Both spies are in place before start(), because the first status is sent while start()
        // is still running.
        QSignalSpy status(&flow, &Flow2Auth::statusChanged);
        QSignalSpy result(&flow, &Flow2Auth::result);
        flow.start();
        QCOMPARE(statuses(status), (QList<Status> { { Flow2Auth::FetchToken, 0 } }));
        QTRY_COMPARE(browser.opened.size(), 1);
        QCOMPARE(browser.opened.first(), flow.authorisationLink());
        QCOMPARE(_server->loginFlow().startCount(), 1);
        // The start request: no body, a friendly user agent.
        for (const auto &r : _server->requestLog()) {
            if (r.path == LoginFlowApi::startPath()) {
                // The header has to be there with the value 0; a request without a length would
                // give an empty text here.
                QCOMPARE(r.header("Content-Length"), QByteArray("0"));
                QCOMPARE(r.header("User-Agent"), Utility::friendlyUserAgentString());
            }
        }
        QTRY_COMPARE(_server->loginFlow().grantCount(), 1);

        // 5 at the start reply, then 4 to 1; the fifth tick polls.
        QTRY_COMPARE_WITH_TIMEOUT(result.count(), 1, 10000);
        QCOMPARE(statuses(status),
            (QList<Status> { { Flow2Auth::FetchToken, 0 }, { Flow2Auth::PollCountdown, 5 }, { Flow2Auth::PollCountdown, 4 },
                { Flow2Auth::PollCountdown, 3 }, { Flow2Auth::PollCountdown, 2 }, { Flow2Auth::PollCountdown, 1 },
                { Flow2Auth::PollNow, 0 } }));
        QCOMPARE(countRequests("POST", LoginFlowApi::pollPath(), 200), 1);
        // The arguments of result are the outcome, an error text, the user name and the app
        // password.
        QCOMPARE(result.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::LoggedIn);
        QCOMPARE(result.first().at(1).toString(), QString());
        QCOMPARE(result.first().at(2).toString(), userName);
        const QString appPassword = result.first().at(3).toString();
        // The server has handed out exactly one app password, and the client got that one.
        QCOMPARE(_server->appPasswords(userName), QStringList { appPassword });
        // The account moves to the server's own address.
        QCOMPARE(acc->url(), _front->url());
        // The link is used up after the login and must not be offered again.
        QVERIFY(flow.authorisationLink().isEmpty());

        // The app password works with Basic, once only handed out.
        QVERIFY(_server->checkPassword(userName, appPassword));
        const QString token = lastPollToken();
        QVERIFY(!token.isEmpty());
        // More than one tick of the count-down. The status count stays at 7, so the count-down
        // stopped with the login.
        QTest::qWait(1500);
        QCOMPARE(status.count(), 7);
        verifyNoSecretsLogged({ appPassword, token, password });
    }

    void pollBeforeTheLoginCountsDownAgain()
    {
        startServer();
        StandInBrowser browser(userName, password);
        // The browser opens the link but does not log in, which keeps the flow waiting.
        browser.logIn = false;
        const auto acc = newAccount();
        Flow2Auth flow(acc.data(), nullptr);
        QSignalSpy status(&flow, &Flow2Auth::statusChanged);
        QSignalSpy result(&flow, &Flow2Auth::result);

        // Nothing to poll before a flow is open.
        flow.slotPollNow();
        QVERIFY(status.isEmpty());

        flow.start();
        // And not while the start request is under way.
        flow.slotPollNow();
        QCOMPARE(statuses(status), (QList<Status> { { Flow2Auth::FetchToken, 0 } }));
        // The second status is the count-down at 5, sent when the start reply arrived. From here
        // on the flow is open and can be polled.
        QTRY_COMPARE(status.count(), 2);
        status.clear();

        flow.slotPollNow();
        QCOMPARE(statuses(status), (QList<Status> { { Flow2Auth::PollNow, 0 } }));
        // The server answers 404 as long as nobody has logged in with the link.
        QTRY_COMPARE(countRequests("POST", LoginFlowApi::pollPath(), 404), 1);
        // The 404 says nothing; the count-down starts over from the full interval.
        QTRY_COMPARE_WITH_TIMEOUT(status.count(), 2, 3000);
        // The restart at 5 is not reported. The first signal comes with the next tick, which has
        // already taken the count to 4.
        QCOMPARE(statuses(status).last(), (Status { Flow2Auth::PollCountdown, 4 }));
        QVERIFY(result.isEmpty());

        // The user logs in by hand with the link; the next poll brings it.
        browser.logIn = true;
        // Opens the same link a second time, now with the login.
        browser.openUrl(flow.authorisationLink());
        QTRY_COMPARE(_server->loginFlow().grantCount(), 1);
        flow.slotPollNow();
        QTRY_COMPARE(result.count(), 1);
        QCOMPARE(result.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::LoggedIn);
    }

    void badRepliesGiveTheirTexts_data()
    {
        QTest::addColumn<bool>("onPoll");
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("faultRule");
        QTest::addColumn<QString>("text");

        // The server's text contains markup. It has to appear escaped, as "&lt;b&gt;", or it would
        // be shown as formatting in the label.
        const QString errorText = QStringLiteral("Error returned from the server: <em>&lt;b&gt;Flows&lt;/b&gt; are off</em>");
        const QString missing = QStringLiteral("The reply from the server did not contain all expected fields");
        // Only the start of the text is given, because the details after it come from the JSON
        // parser or the network layer.
        const QString badJson = QStringLiteral("Could not parse the JSON returned from the server: <br><em>");
        const QString network = QStringLiteral("There was an error accessing the \"token\" endpoint: <br><em>");
        QTest::newRow("start: error") << false << int(LoginFlowApi::Fault::Error) << QString() << errorText;
        QTest::newRow("start: missing login") << false << int(LoginFlowApi::Fault::MissingFields) << QString() << missing;
        QTest::newRow("start: bad json") << false << int(LoginFlowApi::Fault::BadJson) << QString() << badJson;
        // The pattern ends with "$", so it matches the start address and not the poll address
        // below it. With times=1 the fault is used up by the first request and the retry succeeds.
        QTest::newRow("start: server error") << false << 0 << QStringLiteral("POST login/v2$ status=500 times=1") << network;
        QTest::newRow("poll: error") << true << int(LoginFlowApi::Fault::Error) << QString() << errorText;
        QTest::newRow("poll: missing app password") << true << int(LoginFlowApi::Fault::MissingFields) << QString() << missing;
        QTest::newRow("poll: bad json") << true << int(LoginFlowApi::Fault::BadJson) << QString() << badJson;
        QTest::newRow("poll: server error") << true << 0 << QStringLiteral("POST login/v2/poll$ status=500 times=1") << network;
    }
    void badRepliesGiveTheirTexts()
    {
        QFETCH(bool, onPoll);
        QFETCH(int, fault);
        QFETCH(QString, faultRule);
        QFETCH(QString, text);

        startServer();
        StandInBrowser browser(userName, password);
        // The same fault can hit either request; the row decides which.
        const auto setFault = [&](LoginFlowApi::Fault f) {
            if (onPoll)
                _server->loginFlow().setPollFault(f);
            else
                _server->loginFlow().setStartFault(f);
        };
        _server->loginFlow().setErrorText(QStringLiteral("<b>Flows</b> are off"));
        setFault(LoginFlowApi::Fault(fault));
        if (!faultRule.isEmpty()) {
            FaultRule rule;
            QString error;
            QVERIFY2(FaultRule::parse(faultRule, &rule, &error), qPrintable(error));
            _server->addFault(rule);
        }
        const auto acc = newAccount();
        Flow2Auth flow(acc.data(), nullptr);
        QSignalSpy result(&flow, &Flow2Auth::result);
        flow.start();
        if (onPoll) {
            // Waits for the login first, so the faulty poll is one that would have brought the app
            // password.
            QTRY_COMPARE(_server->loginFlow().grantCount(), 1);
            flow.slotPollNow();
        }
        QTRY_COMPARE(result.count(), 1);
        QCOMPARE(result.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::Error);
        QVERIFY2(result.first().at(1).toString().startsWith(text), qPrintable(result.first().at(1).toString()));
        // No app password may be passed on together with an error.
        QVERIFY(result.first().at(3).toString().isEmpty());

        // The flow goes on: polling after a poll error, a new start after a
        // failed one, and both succeed once the server answers properly.
        setFault(LoginFlowApi::Fault::None);
        if (onPoll) {
            // Counted before the retry, to show that one further poll was enough.
            const int polls = countRequests("POST", LoginFlowApi::pollPath());
            flow.slotPollNow();
            QTRY_COMPARE(result.count(), 2);
            QCOMPARE(countRequests("POST", LoginFlowApi::pollPath()), polls + 1);
        } else {
            // The failed start gave no link, so the browser was not opened. The retry has to begin
            // with start() and cannot just poll.
            QVERIFY(browser.opened.isEmpty());
            flow.start();
            QTRY_COMPARE(_server->loginFlow().grantCount(), 1);
            flow.slotPollNow();
            QTRY_COMPARE(result.count(), 2);
        }
        QCOMPARE(result.last().at(0).value<Flow2Auth::Result>(), Flow2Auth::LoggedIn);
        QVERIFY(!result.last().at(3).toString().isEmpty());
    }

    void plainHttpAfterHttpsIsRefused_data()
    {
        QTest::addColumn<QString>("plain");
        QTest::addColumn<QString>("text");
        const QString pollingText = QStringLiteral("The polling URL does not start with HTTPS despite the login URL started with HTTPS. "
                                                   "Login will not be possible because this might be a security issue. Please contact your administrator.");
        QTest::newRow("poll endpoint") << QStringLiteral("endpoint") << pollingText;
        // The page the user types the password into.
        QTest::newRow("login page") << QStringLiteral("login")
                                    << QStringLiteral("The login page's address does not start with HTTPS despite the login URL started with HTTPS. "
                                                      "Login will not be possible because this might be a security issue. Please contact your administrator.");
        QTest::newRow("server address") << QStringLiteral("server")
                                        << QStringLiteral("The returned server URL does not start with HTTPS despite the login URL started with HTTPS. "
                                                          "Login will not be possible because this might be a security issue. Please contact your administrator.");
    }
    void plainHttpAfterHttpsIsRefused()
    {
        QFETCH(QString, plain);
        QFETCH(QString, text);
        startServer(true);
        StandInBrowser browser(userName, password);
        // Exactly one of the three addresses is plain HTTP in each row; the others stay on HTTPS.
        _server->loginFlow().setHttpPollEndpoint(plain == QLatin1String("endpoint"));
        _server->loginFlow().setHttpLoginLink(plain == QLatin1String("login"));
        _server->loginFlow().setHttpServerUrl(plain == QLatin1String("server"));
        // The poll endpoint and the login page come with the start reply and can be refused right
        // away. The server address arrives only with the answer to a successful poll, after the
        // login.
        const bool refusedAtStart = plain != QLatin1String("server");
        const auto acc = newAccount();
        // Kept to show at the end that the refused reply did not change the account's address.
        const QUrl httpsUrl = acc->url();
        Flow2Auth flow(acc.data(), nullptr);
        QSignalSpy result(&flow, &Flow2Auth::result);
        flow.start();
        if (!refusedAtStart) {
            QTRY_COMPARE(_server->loginFlow().grantCount(), 1);
            flow.slotPollNow();
        }
        QTRY_COMPARE(result.count(), 1);
        QCOMPARE(result.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::Error);
        QCOMPARE(result.first().at(1).toString(), text);
        // The app password is held back, even though in the "server" row the reply had one.
        QVERIFY(result.first().at(3).toString().isEmpty());
        // Refused before the browser was sent anywhere.
        if (refusedAtStart) {
            QCOMPARE(browser.opened.size(), 0);
            QVERIFY(flow.authorisationLink().isEmpty());
        }

        // The flow does no further work: no poll, no new start.
        const int polls = countRequests("POST", LoginFlowApi::pollPath());
        // The "server" row needed one poll to learn the address, the other rows none.
        QCOMPARE(polls, refusedAtStart ? 0 : 1);
        flow.slotPollNow();
        flow.start();
        // Gives requests that the two calls might have sent the time to reach the server.
        QTest::qWait(1500);
        QCOMPARE(countRequests("POST", LoginFlowApi::pollPath()), polls);
        QCOMPARE(_server->loginFlow().startCount(), 1);
        QCOMPARE(result.count(), 1);
        QCOMPARE(acc->url(), httpsUrl);
        // In the rows refused at the start the browser was never opened, so there was nobody to
        // log in.
        QCOMPARE(_server->loginFlow().grantCount(), refusedAtStart ? 0 : 1);
    }

    void copyLinkOpensANewFlow()
    {
        startServer();
        StandInBrowser browser(userName, password);
        browser.logIn = false;
        const auto acc = newAccount();
        Flow2Auth flow(acc.data(), nullptr);
        QSignalSpy status(&flow, &Flow2Auth::statusChanged);
        flow.start();
        QTRY_COMPARE(browser.opened.size(), 1);
        const QUrl first = flow.authorisationLink();
        status.clear();

        flow.copyLinkToClipboard();
        QTRY_COMPARE(status.count(), 3);
        // The link is reported as copied only after the new flow has been opened, because the
        // start reply brings the link.
        QCOMPARE(statuses(status), (QList<Status> { { Flow2Auth::FetchToken, 0 }, { Flow2Auth::PollCountdown, 5 }, { Flow2Auth::LinkCopied, 0 } }));
        QCOMPARE(_server->loginFlow().startCount(), 2);
        QVERIFY(flow.authorisationLink() != first);
        // The clipboard gets the encoded form, which can be pasted into a browser as it is.
        QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromUtf8(flow.authorisationLink().toEncoded()));
        // Still one: copying opens a second flow at the server but no page in the browser.
        QCOMPARE(browser.opened.size(), 1);
    }

    // A new account can only guess the computer's user name; an account
    // that logs in again names its own user (never the computer's).
    void loginLinkNamesTheUserFromVersion24_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("accountUser"); // empty: a new account
        QTest::addColumn<bool>("fromCredentials"); // else only in the settings
        // Whether the link carries a "user" entry. It depends on the version alone; the other
        // columns decide which name it carries.
        QTest::addColumn<bool>("named");
        QTest::newRow("23, new account") << QStringLiteral("23.0.4") << QString() << false << false;
        QTest::newRow("23, re-login") << QStringLiteral("23.0.4") << QStringLiteral("alice.m") << true << false;
        QTest::newRow("24, new account") << QStringLiteral("24.0.0") << QString() << false << true;
        QTest::newRow("24, re-login") << QStringLiteral("24.0.0") << QStringLiteral("alice.m") << true << true;
        QTest::newRow("24, re-login, user only in the settings") << QStringLiteral("24.0.0") << QStringLiteral("alice.m") << false << true;
    }
    void loginLinkNamesTheUserFromVersion24()
    {
        QFETCH(QString, version);
        QFETCH(QString, accountUser);
        QFETCH(bool, fromCredentials);
        QFETCH(bool, named);
        // Were the computer's user called the same, the rows could not tell which of the two names
        // the link took.
        QVERIFY(accountUser != Utility::getCurrentUserName());
        startServer();
        StandInBrowser browser(userName, password);
        browser.logIn = false;
        const auto acc = newAccount();
        // Sets the version on the account directly; the test server keeps reporting its own.
        acc->setServerVersion(version);
        if (!accountUser.isEmpty()) {
            // The name is put into the settings in both re-login cases, and into the credentials
            // only where the row says so. The last row shows that the settings alone are enough.
            acc->setCredentialSetting(QStringLiteral("user"), accountUser);
            if (fromCredentials)
                acc->setCredentials(new WebFlowCredentials(accountUser, QStringLiteral("refused-app-password")));
        }
        Flow2Auth flow(acc.data(), nullptr);
        flow.start();
        QTRY_COMPARE(browser.opened.size(), 1);
        // Read from the address the browser was sent to, which is what the server gets to see.
        const QUrlQuery query(browser.opened.first());
        QCOMPARE(query.hasQueryItem(QStringLiteral("user")), named);
        // A new account falls back to the computer's user name, an account that logs in again
        // gives its own.
        if (named)
            QCOMPARE(query.queryItemValue(QStringLiteral("user")), accountUser.isEmpty() ? Utility::getCurrentUserName() : accountUser);
    }

    void widgetShowsTheFlow()
    {
        startServer();
        StandInBrowser browser(userName, password);
        browser.logIn = false;
        const auto acc = newAccount();
        Flow2AuthWidget widget;
        widget.show();
        // A widget that is not on the screen yet would make the checks of visibility and the mouse
        // clicks unreliable.
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        auto *statusLabel = widget.findChild<QLabel *>(QStringLiteral("statusLabel"));
        auto *copyLink = widget.findChild<LinkLabel *>(QStringLiteral("copyLinkLabel"));
        auto *openLink = widget.findChild<LinkLabel *>(QStringLiteral("openLinkLabel"));
        auto *errorLabel = widget.findChild<QLabel *>(QStringLiteral("errorLabel"));
        // The children are looked up by object name, so a renamed one shows here and not as a
        // crash below.
        QVERIFY(statusLabel && copyLink && openLink && errorLabel);
        QVERIFY(!widget.findChild<QLabel *>(QStringLiteral("logoLabel"))->pixmap(Qt::ReturnByValue).isNull());
        QCOMPARE(openLink->text(), QStringLiteral("Reopen Browser"));
        QCOMPARE(copyLink->text(), QStringLiteral("Copy Link"));

        widget.startAuth(acc.data());
        // Checked without waiting: the text is set while startAuth() runs, before the server can
        // have answered.
        QCOMPARE(statusLabel->text(), QStringLiteral("Starting authorization\u2026"));
        // There is no link yet that could be opened or copied.
        QVERIFY(!openLink->isEnabled());
        QTRY_COMPARE(statusLabel->text(), QStringLiteral("Waiting for authorization\u2026 (5)"));
        QVERIFY(openLink->isEnabled());
        QVERIFY(statusLabel->isVisible());
        QVERIFY(!errorLabel->isVisible());

        // "Copy Link": a new flow whose link goes to the clipboard; the
        // message stays over three count-downs, the links off meanwhile.
        auto *flow = widget.findChild<Flow2Auth *>();
        QVERIFY(flow);
        // One entry per count-down signal: the text shown at that moment, and whether either link
        // could be clicked.
        QList<QPair<QString, bool>> seen;
        connect(flow, &Flow2Auth::statusChanged, this, [&](Flow2Auth::PollStatus s) {
            if (s == Flow2Auth::PollCountdown)
                seen.append({ statusLabel->text(), openLink->isEnabled() || copyLink->isEnabled() });
        });
        QTest::mouseClick(copyLink, Qt::LeftButton);
        QTRY_COMPARE(statusLabel->text(), QStringLiteral("Link copied to clipboard."));
        QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromUtf8(flow->authorisationLink().toEncoded()));
        QCOMPARE(_server->loginFlow().startCount(), 2);
        // Five signals make one full count-down from 5 to 1, and at a second each they need more
        // than the usual limit.
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 5, 10000);
        const QPair<QString, bool> held { QStringLiteral("Link copied to clipboard."), false };
        // Entry 0 is the 5 that comes before the link is copied. Entries 1 to 3 are the counts 4,
        // 3 and 2, during which the message stays and both links are off. Entry 4, the count 1,
        // shows the usual text again.
        QCOMPARE(seen.mid(1, 3), (QList<QPair<QString, bool>> { held, held, held }));
        QCOMPARE(seen.at(4), qMakePair(QStringLiteral("Waiting for authorization\u2026 (1)"), true));

        // "Reopen Browser": yet another flow, in the browser.
        QTest::mouseClick(openLink, Qt::LeftButton);
        QTRY_COMPARE(browser.opened.size(), 2);
        QCOMPARE(_server->loginFlow().startCount(), 3);

        // Without a flow the links do nothing.
        widget.resetAuth();
        QTest::mouseClick(openLink, Qt::LeftButton);
        QTest::qWait(300);
        QCOMPARE(_server->loginFlow().startCount(), 3);
    }

    // A poll whose answer trickles in, one byte every 100 ms and never still
    // for its time-out, ends at the poll's deadline; the flow polls on and
    // the login completes.
    void tricklingPollEndsInTime()
    {
        // The polls after the failed one should follow quickly, so the count-down runs in short
        // steps.
        auto countdown = shortPollCountdown();
        const int savedTimeout = AbstractNetworkJob::httpTimeout;
        AbstractNetworkJob::httpTimeout = 2;
        // The time-out is a static value used by the network jobs of the whole process. The guard
        // restores it even when a check fails and leaves the function early.
        auto restore = qScopeGuard([savedTimeout] { AbstractNetworkJob::httpTimeout = savedTimeout; });
        startServer();
        FaultRule rule;
        QString error;
        // A million extra bytes at 100 ms each would take 100000 seconds, so only a deadline for
        // the whole request can end it. A limit on silence would start anew with each byte. With
        // times=1 only the first poll is affected.
        QVERIFY2(FaultRule::parse(QStringLiteral("POST ^%1$ pad=1000000 trickle=100 times=1").arg(LoginFlowApi::pollPath()), &rule, &error),
            qPrintable(error));
        _server->addFault(rule);
        StandInBrowser browser(userName, password);
        browser.logIn = false;
        const auto acc = newAccount();
        Flow2Auth flow(acc.data(), nullptr);
        QSignalSpy status(&flow, &Flow2Auth::statusChanged);
        QSignalSpy result(&flow, &Flow2Auth::result);
        flow.start();
        // At least two, since with short steps further count-down signals may already have
        // arrived.
        QTRY_VERIFY(status.count() >= 2);
        flow.slotPollNow();

        // The trickling poll ends as an error; the polls after it are sent.
        QTRY_COMPARE_WITH_TIMEOUT(result.count(), 1, 30000);
        QCOMPARE(result.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::Error);
        // A poll answered with 404 reached the server in the ordinary way, so the flow went on by
        // itself after the error.
        QTRY_VERIFY(countRequests("POST", LoginFlowApi::pollPath(), 404) >= 1);

        browser.logIn = true;
        browser.openUrl(flow.authorisationLink());
        QTRY_COMPARE(_server->loginFlow().grantCount(), 1);
        flow.slotPollNow();
        QTRY_COMPARE(result.count(), 2);
        QCOMPARE(result.last().at(0).value<Flow2Auth::Result>(), Flow2Auth::LoggedIn);
    }

    void withoutABrowserThePollingGoesOn()
    {
        startServer();
        // No handler for links and no program to open them.
        QTemporaryDir emptyPath;
        const QByteArray oldPath = qgetenv("PATH");
        // The folder is empty, so no program for opening links is found through it.
        qputenv("PATH", emptyPath.path().toUtf8());
        const auto acc = newAccount();
        Flow2AuthWidget widget;
        widget.show();
        QSignalSpy result(&widget, &Flow2AuthWidget::authResult);
        widget.startAuth(acc.data());
        QTRY_COMPARE(result.count(), 1);
        qputenv("PATH", oldPath);
        // Reported as a result, but it does not end the flow: the link stays valid and can be
        // opened in some other way.
        QCOMPARE(result.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::NotSupported);
        auto *errorLabel = widget.findChild<QLabel *>(QStringLiteral("errorLabel"));
        QVERIFY(errorLabel->isVisible());
        QCOMPARE(errorLabel->text(), QStringLiteral("Unable to open the Browser, please copy the link to your Browser."));

        // The user opens the link by hand; the flow still polls for it.
        StandInBrowser browser(userName, password);
        browser.openUrl(widget.findChild<Flow2Auth *>()->authorisationLink());
        QTRY_COMPARE(_server->loginFlow().grantCount(), 1);
        widget.slotPollNow();
        QTRY_COMPARE(result.count(), 2);
        QCOMPARE(result.last().at(0).value<Flow2Auth::Result>(), Flow2Auth::LoggedIn);
        // The successful login takes the error line away.
        QVERIFY(!errorLabel->isVisible());
    }

    void wizardLogsInThroughTheBrowser()
    {
        startServer();
        StandInBrowser browser(userName, password);
        // Only coming back to the window polls before a minute is over.
        ConfigFile().setRemotePollInterval(std::chrono::milliseconds(60000));
        WizardResults receiver;
        wizardToTheLoginPage(&receiver);
        // The minute was meant for this one flow. The settings are shared, so the later tests need
        // the five seconds back.
        ConfigFile().setRemotePollInterval(std::chrono::milliseconds(5000));
        auto *statusLabel = wizard()->findChild<QLabel *>(QStringLiteral("statusLabel"));
        QTRY_VERIFY(statusLabel->text().startsWith(QStringLiteral("Waiting for authorization\u2026 (")));
        // The page cannot be left forwards until the login has brought credentials.
        QVERIFY(!wizard()->button(QWizard::NextButton)->isEnabled());
        QTRY_COMPARE(_server->loginFlow().grantCount(), 1);
        QCOMPARE(browser.opened.size(), 1);
        // The login is done, but the client has not asked yet: the count-down still has most of
        // its minute to go.
        QCOMPARE(countRequests("POST", LoginFlowApi::pollPath(), 200), 0);

        // Coming back to the window makes the flow poll at once, and the wizard moves on by
        // itself.
        activate(wizard());
        QTRY_COMPARE_WITH_TIMEOUT(wizard()->currentId(), int(WizardCommon::Page_AdvancedSetup), 10000);
        QCOMPARE(countRequests("POST", LoginFlowApi::pollPath(), 200), 1);

        // The identity request and the authenticated PROPFIND went with the
        // new app password.
        auto *creds = qobject_cast<WebFlowCredentials *>(wizard()->account()->credentials());
        QVERIFY(creds);
        QCOMPARE(creds->user(), userName);
        QCOMPARE(_server->appPasswords(userName), QStringList { creds->password() });
        bool identity = false;
        bool propfind = false;
        for (const auto &r : _server->requestLog()) {
            // Requests count only when they were sent with Basic and the server took them as
            // coming from this user.
            const bool basic = r.header("Authorization").startsWith("Basic ") && r.user == userName;
            identity = identity || (r.path == QLatin1String("/ocs/v1.php/cloud/user") && r.status == 200 && basic);
            // 207 is the status of a successful PROPFIND.
            propfind = propfind || (r.method == "PROPFIND" && r.path == QLatin1String("/remote.php/dav/files/alice/") && r.status == 207 && basic);
        }
        QVERIFY(identity);
        QVERIFY(propfind);
        QCOMPARE(wizard()->account()->davUser(), userName);
        // The wizard has moved on a page but is not finished, so nothing has been reported to the
        // receiver.
        QVERIFY(receiver.results.isEmpty());
        verifyNoSecretsLogged({ password, creds->password() });
    }

    void wizardFlowEndsWhenGoingBack()
    {
        const auto shortPolls = shortPollCountdown();
        startServer();
        StandInBrowser browser(userName, password);
        browser.logIn = false;
        WizardResults receiver;
        wizardToTheLoginPage(&receiver);
        QTRY_COMPARE(browser.opened.size(), 1);
        // Leaving the page backwards has to end its flow.
        QTest::mouseClick(wizard()->button(QWizard::BackButton), Qt::LeftButton);
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_ServerSetup));
        // The user logs in after all: nobody polls for it any more.
        browser.logIn = true;
        // Uses the address opened earlier, because the flow is gone and has no link to give.
        browser.openUrl(browser.opened.first());
        QTRY_COMPARE(_server->loginFlow().grantCount(), 1);
        activate(wizard());
        QTest::qWait(fourPollsMs);
        // Coming back to the window would poll if the flow were alive, and so would the
        // count-down, several times over. No poll at all shows that both have stopped.
        QCOMPARE(countRequests("POST", LoginFlowApi::pollPath()), 0);
        QCOMPARE(wizard()->currentId(), int(WizardCommon::Page_ServerSetup));
    }

    void reloginAfterTheServerRefusesTheAppPassword_data()
    {
        QTest::addColumn<QString>("storedUser");
        QTest::addColumn<bool>("revokeLater");
        QTest::newRow("app password revoked") << userName << true;
        // The app password belongs to "alice", and the stored name is spelt differently, so the
        // account is sent to the login without anything being revoked. Logging in as "alice" must
        // still count as the same user.
        QTest::newRow("user name in other letters") << QStringLiteral("ALICE") << false;
    }
    void reloginAfterTheServerRefusesTheAppPassword()
    {
        const auto shortPolls = shortPollCountdown();
        QFETCH(QString, storedUser);
        QFETCH(bool, revokeLater);
        startServer();
        // A second valid user, to show that a login which works at the server can still be the
        // wrong one for this account.
        QVERIFY(_server->addUser(QStringLiteral("bob"), QStringLiteral("bob-pw"), QStringLiteral("Bob B.")));
        const QString firstAppPassword = QStringLiteral("first-app-password");
        _server->addAppPassword(userName, firstAppPassword);
        StandInBrowser browser(QStringLiteral("bob"), QStringLiteral("bob-pw"));

        auto acc = Account::create();
        acc->setUrl(_front->url());
        acc->setDavUser(userName);
        // The pointer is kept to look at user and password later, while the account uses the same
        // object.
        auto *creds = new WebFlowCredentials(storedUser, firstAppPassword);
        acc->setCredentials(creds);
        // As the set-up left it: the user in the settings, the password in
        // the keychain.
        acc->setCredentialSetting(QStringLiteral("user"), storedUser);
        AccountState *state = AccountManager::instance()->addAccount(acc);
        QVERIFY(state);
        if (revokeLater) {
            state->checkConnectivity();
            // The account has to work with its stored password first, so that the later refusal is
            // the effect of the revocation.
            QTRY_COMPARE_WITH_TIMEOUT(int(state->state()), int(AccountState::Connected), 10000);
            _server->revokeAppPasswords(userName);
            QVERIFY(!_server->checkPassword(userName, firstAppPassword));
        }
        // Counts how often the credentials report the question to the user as settled. A login
        // with the wrong account must not count as an answer.
        QSignalSpy asked(creds, &AbstractCredentials::asked);
        state->checkConnectivity();

        // The next 401 opens the dialog with Login Flow v2.
        WebFlowCredentialsDialog *dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = findReloginDialog()) && dialog->isVisible(), 10000);
        // The dialog can log in by more than one method, and the rest of the test needs this one.
        QVERIFY(dialog->isUsingFlow2());
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("infoLabel"))->text(),
            QStringLiteral("You have been logged out of your account %1 at %2. Please login again.")
                .arg(acc->prettyName(), acc->url().toDisplayString()));
        QCOMPARE(state->state(), AccountState::AskingCredentials);

        // Bob logs in: refused, the dialog stays, nothing is stored.
        QTRY_COMPARE(_server->loginFlow().grantCount(), 1);
        // Activating the dialog polls at once, so the refusal does not have to wait for the
        // count-down.
        activate(dialog);
        // The widget's own error line shows it.
        auto *errorLabel = dialog->findChild<Flow2AuthWidget *>()->findChild<QLabel *>(QStringLiteral("errorLabel"));
        QTRY_COMPARE(errorLabel->text(), QStringLiteral("Please login with the account: %1").arg(acc->prettyName()));
        QVERIFY(errorLabel->isVisible());
        QVERIFY(dialog->isVisible());
        QCOMPARE(asked.count(), 0);
        QCOMPARE(creds->user(), storedUser);
        QCOMPARE(creds->password(), firstAppPassword);
        // The app password made for Bob must not end up in the keyring, not even under his own
        // name.
        QVERIFY(secretToolLookup(AbstractCredentials::keychainKey(acc->url().toString(), QStringLiteral("bob"), acc->id())).isEmpty());

        // Alice logs in again in a new flow.
        browser.setUser(userName, password);
        // "Reopen Browser" starts another flow, as the first one was used up by Bob's login. The
        // browser now logs in as Alice.
        QTest::mouseClick(dialog->findChild<LinkLabel *>(QStringLiteral("openLinkLabel")), Qt::LeftButton);
        QTRY_COMPARE(_server->loginFlow().grantCount(), 2);
        activate(dialog);
        QTRY_COMPARE(asked.count(), 1);
        QTRY_VERIFY(!findReloginDialog());
        // The credentials take the server's spelling, so the row that began with "ALICE" ends with
        // "alice".
        QCOMPARE(creds->user(), userName);
        // The newest one is last in the list.
        const QString newAppPassword = _server->appPasswords(userName).last();
        QCOMPARE(creds->password(), newAppPassword);
        QVERIFY(creds->ready());
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 10000);

        // Kept in the keychain, not in the settings.
        const QString passwordKey = AbstractCredentials::keychainKey(acc->url().toString(), userName, acc->id());
        // The entry is written in the background, so the lookup is repeated until it shows.
        QTRY_COMPARE_WITH_TIMEOUT(secretToolLookup(passwordKey), newAppPassword, 10000);
        AccountManager::instance()->save();
        // save() hands the writing over to the settings writer. The file may be read only after
        // that is done.
        SettingsWriter::instance()->waitForDone();
        QFile cfg(ConfigFile().configFile());
        QVERIFY(cfg.open(QIODevice::ReadOnly));
        const QByteArray settings = cfg.readAll();
        QVERIFY(settings.contains("webflow_user=alice"));
        QVERIFY(!settings.contains(newAppPassword.toUtf8()));
        QVERIFY(!settings.contains(firstAppPassword.toUtf8()));
        // Leaves time for a second signal; the login must be reported once only.
        QTest::qWait(300);
        QCOMPARE(asked.count(), 1);
        verifyNoSecretsLogged({ newAppPassword, firstAppPassword, password });
    }

    // The server names another scheme, host or port when the login ends.
    // A new account takes that address; a re-login refuses it and the
    // account, with its folders, stays where it is.
    void reloginStaysOnTheAccountsServer_data()
    {
        QTest::addColumn<QString>("origin"); // %1: the host, %2: the port
        QTest::addColumn<bool>("relogin");
        QTest::newRow("other host") << QStringLiteral("http://localhost:%2") << true;
        QTest::newRow("other scheme") << QStringLiteral("https://%1:%2") << true;
        QTest::newRow("other port") << QStringLiteral("http://%1:1") << true;
        QTest::newRow("new account takes the address") << QStringLiteral("http://localhost:%2") << false;
    }
    void reloginStaysOnTheAccountsServer()
    {
        QFETCH(QString, origin);
        QFETCH(bool, relogin);
        startServer();
        const QUrl url = _front->url();
        const QString named = origin.arg(url.host()).arg(url.port());
        _server->loginFlow().setServerOrigin(named.toUtf8());
        StandInBrowser browser(userName, password);

        // An account that is being set up has no folders tied to an address yet, so it may follow
        // the server. The rest of the test is about an account that already exists.
        if (!relogin) {
            const auto acc = newAccount();
            Flow2Auth flow(acc.data(), nullptr);
            QSignalSpy result(&flow, &Flow2Auth::result);
            flow.start();
            QTRY_COMPARE(_server->loginFlow().grantCount(), 1);
            flow.slotPollNow();
            QTRY_COMPARE(result.count(), 1);
            QCOMPARE(result.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::LoggedIn);
            QCOMPARE(acc->url(), QUrl(named));
            return;
        }

        auto acc = Account::create();
        acc->setUrl(url);
        acc->setDavUser(userName);
        // The server was never told this app password, so the first check is refused and opens the
        // dialog.
        auto *creds = new WebFlowCredentials(userName, QStringLiteral("revoked-app-password"));
        acc->setCredentials(creds);
        acc->setCredentialSetting(QStringLiteral("user"), userName);
        AccountState *state = AccountManager::instance()->addAccount(acc);
        // Saved before the login, so that the address in the settings can be compared at the end.
        AccountManager::instance()->save();
        QSignalSpy asked(creds, &AbstractCredentials::asked);
        state->checkConnectivity();
        WebFlowCredentialsDialog *dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = findReloginDialog()) && dialog->isVisible(), 10000);
        QTRY_COMPARE(_server->loginFlow().grantCount(), 1);
        activate(dialog);

        // Held by a guard: a dialog that took the reply is gone with it.
        const QPointer<QLabel> errorLabel = dialog->findChild<Flow2AuthWidget *>()->findChild<QLabel *>(QStringLiteral("errorLabel"));
        QTRY_VERIFY(errorLabel && errorLabel->isVisible());
        QCOMPARE(errorLabel->text(),
            QStringLiteral("The server answered the login with the address %1, which is not the address of this account (%2). "
                           "The account was left as it was. Please contact your administrator.")
                .arg(QUrl(named).toDisplayString(), url.toDisplayString()));
        // The poll was answered with success. The refusal is the client's own decision about the
        // address in the reply.
        QCOMPARE(countRequests("POST", LoginFlowApi::pollPath(), 200), 1);
        // No further poll, the account and its stored address unchanged, no
        // new password taken.
        QTest::qWait(fourPollsMs);
        QCOMPARE(countRequests("POST", LoginFlowApi::pollPath()), 1);
        QCOMPARE(acc->url(), url);
        QCOMPARE(asked.count(), 0);
        // The reply contained a new app password, which was dropped together with the address.
        QCOMPARE(creds->password(), QStringLiteral("revoked-app-password"));
        QVERIFY(dialog->isVisible());
        AccountManager::instance()->save();
        QSettings cfg(ConfigFile().configFile(), QSettings::IniFormat);
        QCOMPARE(cfg.value(QStringLiteral("Accounts/%1/url").arg(acc->id())).toString(), url.toString());
    }

    void closingTheReloginDialogSignsOut()
    {
        // The wait at the end relies on the short steps: it has to be long enough for several
        // polls.
        const auto shortPolls = shortPollCountdown();
        startServer();
        StandInBrowser browser(userName, password);
        browser.logIn = false;
        auto acc = Account::create();
        acc->setUrl(_front->url());
        acc->setDavUser(userName);
        auto *creds = new WebFlowCredentials(userName, QStringLiteral("revoked-app-password"));
        acc->setCredentials(creds);
        acc->setCredentialSetting(QStringLiteral("user"), userName);
        AccountState *state = AccountManager::instance()->addAccount(acc);
        QSignalSpy asked(creds, &AbstractCredentials::asked);
        state->checkConnectivity();
        WebFlowCredentialsDialog *dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = findReloginDialog()) && dialog->isVisible(), 10000);
        // The flow is open at this point, so closing the dialog has something to end.
        QTRY_COMPARE(browser.opened.size(), 1);

        dialog->close();
        // Closing the dialog is an answer too. The signal still comes, but the credentials are not
        // ready, and the account state turns that into a sign-out and not into another question.
        QTRY_COMPARE(asked.count(), 1);
        QVERIFY(!creds->ready());
        QTRY_COMPARE(state->state(), AccountState::SignedOut);
        QTRY_VERIFY(!findReloginDialog());
        // The closed dialog's flow polls no more.
        browser.logIn = true;
        // The login is completed at the server after all. A flow that was still alive would fetch
        // it within the wait.
        browser.openUrl(browser.opened.first());
        QTRY_COMPARE(_server->loginFlow().grantCount(), 1);
        QTest::qWait(fourPollsMs);
        QCOMPARE(countRequests("POST", LoginFlowApi::pollPath()), 0);
        // The late login must not produce a second answer.
        QCOMPARE(asked.count(), 1);
    }

    // The user logs out (the tray's, the settings page's and the tray
    // icon's "Log out" all sign the account out) and the program starts
    // again from its settings: the account stays signed out and reads,
    // asks and sends nothing, until the user logs in, which goes as any
    // log-in after a log-out does.
    void aLogOutIsKeptAcrossARestart()
    {
        startServer();
        const QString appPassword = QStringLiteral("first-app-password");
        _server->addAppPassword(userName, appPassword);
        StandInBrowser browser(userName, password);
        auto acc = AccountManager::createAccount();
        acc->setUrl(_front->url());
        acc->setDavUser(userName);
        acc->setCredentials(new WebFlowCredentials(userName, appPassword));
        acc->setCredentialSetting(QStringLiteral("user"), userName);
        AccountState *state = AccountManager::instance()->addAccount(acc);
        AccountManager::instance()->save();
        const QString id = acc->id();
        const QString passwordKey = AbstractCredentials::keychainKey(acc->url().toString(), userName, id);
        // The password is stored in the background. Signing out before it has arrived would leave
        // nothing whose removal could be seen.
        QTRY_COMPARE_WITH_TIMEOUT(secretToolLookup(passwordKey), appPassword, 10000);
        state->checkConnectivity();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 10000);

        state->signOut();
        QVERIFY(state->isSignedOut());
        // Kept at once, not only when the program quits.
        const auto signedOutKey = QStringLiteral("Accounts/%1/signedOut").arg(id);
        // A QSettings object made on the spot reads what is in the file, not what the account has
        // in memory.
        QVERIFY(QSettings(ConfigFile().configFile(), QSettings::IniFormat).value(signedOutKey).toBool());
        // Signing out also removes the app password from the keyring, again in the background.
        QTRY_VERIFY_WITH_TIMEOUT(secretToolLookup(passwordKey).isEmpty(), 10000);

        // The program quits and starts again.
        AccountManager::instance()->save();
        // Shutdown and restore() in one process stand for quitting and starting again. The objects
        // from before must not be used any more.
        AccountManager::instance()->shutdown();
        QTRY_VERIFY(!findReloginDialog());
        // Log and browser are emptied, so whatever shows up in them from here on was caused by the
        // restored account.
        _server->clearRequestLog();
        browser.opened.clear();
        QCOMPARE(AccountManager::instance()->restore(true), AccountManager::AccountsRestoreSuccess);
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
        // The shared pointer keeps the state object alive for the checks that follow.
        const AccountStatePtr restored = AccountManager::instance()->accounts().first();
        QCOMPARE(restored->account()->id(), id);
        QCOMPARE(restored->state(), AccountState::SignedOut);
        QVERIFY(restored->isSignedOutByUser());
        // The first check, and the timers' checks, find nothing to do. A
        // log-in asked for would show within these seconds (a keychain read,
        // a request, the dialog and the browser).
        restored->slotCheckConnection();
        restored->slotCheckServerAvailibility();
        // Comes back early only if one of the three things happens. The expected outcome is that
        // nothing does, so a passing test spends the full three seconds here.
        const bool anything = QTest::qWaitFor(
            [&] { return findReloginDialog() || !browser.opened.isEmpty() || !_server->requestLog().isEmpty(); }, 3000);
        QVERIFY2(!anything, qPrintable(findReloginDialog() ? QStringLiteral("login window") : QStringLiteral("browser or request")));
        QCOMPARE(restored->state(), AccountState::SignedOut);
        QCOMPARE(AccountState::stateString(restored->state()), QStringLiteral("Signed out"));
        // The credentials were not even read from the keyring.
        QVERIFY(!restored->account()->credentials()->wasFetched());

        // "Log in": the log-in is asked for in the browser, and the account
        // connects with the new app password.
        QSignalSpy asked(restored->account()->credentials(), &AbstractCredentials::asked);
        restored->account()->resetRejectedCertificates();
        restored->signIn();
        // Logging in removes the mark from the settings straight away, without waiting for the
        // login to succeed.
        QVERIFY(!QSettings(ConfigFile().configFile(), QSettings::IniFormat).contains(signedOutKey));
        WebFlowCredentialsDialog *dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = findReloginDialog()) && dialog->isVisible(), 10000);
        QVERIFY(dialog->isUsingFlow2());
        QTRY_COMPARE(browser.opened.size(), 1);
        QTRY_COMPARE(_server->loginFlow().grantCount(), 1);
        activate(dialog);
        QTRY_COMPARE(asked.count(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(restored->state(), AccountState::Connected, 10000);
        const QString newAppPassword = _server->appPasswords(userName).last();
        // The next start reads the password from the keyring, so it has to be there before the
        // shutdown.
        QTRY_COMPARE_WITH_TIMEOUT(secretToolLookup(passwordKey), newAppPassword, 10000);

        // Logged in, the next start connects by itself.
        AccountManager::instance()->save();
        AccountManager::instance()->shutdown();
        QCOMPARE(AccountManager::instance()->restore(true), AccountManager::AccountsRestoreSuccess);
        const AccountStatePtr again = AccountManager::instance()->accounts().first();
        // The mark removed by signIn() must not have come back with the save.
        QVERIFY(!again->isSignedOutByUser());
        QTRY_COMPARE_WITH_TIMEOUT(again->state(), AccountState::Connected, 10000);
        // The stored app password was enough, so nobody was asked.
        QVERIFY(!findReloginDialog());
    }
};

// Creates the application object for widgets before the tests run, which the wizard and the
// dialogs need.
QTEST_MAIN(TestFlow2Auth)
#include "testflow2auth.moc"
