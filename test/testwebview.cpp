// The embedded web login in the real web engine under Xvfb, against the test
// server over HTTP and HTTPS on 127.0.0.1: the wizard's page 5 from the
// login page to the folder page, the view's refusals, its certificate
// question, links that want a window, the "zv" result and the re-login
// dialog in web-view mode.
#include <QtTest>

#include <QAbstractButton>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <unistd.h>

#include "account.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "configfile.h"
#include "creds/credentialsfactory.h"
#include "creds/webflowcredentials.h"
#include "creds/webflowcredentialsdialog.h"
#include "fernwoldsetupwizard.h"
#include "httpfrontend.h"
#include "messagecapture.h"
#include "standinbrowser.h"
#include "testserver.h"
#include "theme.h"
#include "trustone.h"
#include "utility.h"
#include "wizard/fernwoldwizard.h"
#include "wizard/webview.h"
#include "wizardresults.h"

using namespace VYC;

namespace {

const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("s3cret-Passw0rd");

// Answers the next message box whose text contains `text` with `button`,
// also while it runs its own event loop; counts the boxes it answered.
class BoxAnswerer : public QObject
{
public:
    // Polls every 20 ms. A modal box runs an event loop of its own, in which timers still fire, so
    // the box gets its answer while the code that opened it is blocked. The timer runs as long as
    // the object lives, so later boxes that match are answered and counted as well. The text may
    // be in the message or in the window title.
    BoxAnswerer(const QString &text, QMessageBox::StandardButton button)
        : _text(text)
        , _button(button)
    {
        _timer.setInterval(20);
        connect(&_timer, &QTimer::timeout, this, [this] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(w);
                if (!box || !box->isVisible() || !(box->text().contains(_text) || box->windowTitle().contains(_text)))
                    continue;
                ++answered;
                // Read before the click, because the click closes the box. A box without the
                // wanted button is accepted instead, so that it can't block the case.
                defaultButton = box->defaultButton() ? box->standardButton(static_cast<QAbstractButton *>(box->defaultButton())) : QMessageBox::NoButton;
                informative = box->informativeText();
                box->button(_button) ? box->button(_button)->click() : box->accept();
            }
        });
        _timer.start();
    }
    int answered = 0;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    QString informative;

private:
    QString _text;
    QMessageBox::StandardButton _button;
    QTimer _timer;
};

// Keeps (old size, new size) of every resize of the watched window.
class ResizeRecorder : public QObject
{
public:
    QList<QPair<QSize, QSize>> changes;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The first resize of a window can come with an invalid old size, which would make no
        // usable pair and is skipped. The event is only watched and goes on to the window.
        if (event->type() == QEvent::Resize) {
            auto *e = static_cast<QResizeEvent *>(event);
            if (e->oldSize().isValid())
                changes.append({ e->oldSize(), e->size() });
        }
        return QObject::eventFilter(watched, event);
    }
};

// Runs a script in the page and waits for its result.
QVariant runScript(QWebEnginePage *page, const QString &script)
{
    // runJavaScript() returns at once and hands the result to the callback later, through the
    // event loop that qWait() keeps running. If no answer comes within 20 seconds the result stays
    // an invalid QVariant, which toBool() reads as false and toList() as an empty list.
    QVariant result;
    bool done = false;
    page->runJavaScript(script, [&](const QVariant &v) {
        result = v;
        done = true;
    });
    QElapsedTimer waited;
    waited.start();
    while (!done && waited.elapsed() < 20000)
        QTest::qWait(10);
    return result;
}

// The page's own login form, filled and sent as a user would.
QString submitLoginScript(const QString &user, const QString &pw)
{
    // The values are placed into single-quoted JavaScript strings as they are, so they must not
    // contain quotes or backslashes. The closing "true" gives the script a plain result. Passing
    // both values to one arg() call keeps a "%2" in the user name from being replaced by the
    // password.
    return QStringLiteral("document.querySelector('input[name=user]').value = '%1';"
                          "document.querySelector('input[name=password]').value = '%2';"
                          "document.getElementById('login').submit(); true;")
        .arg(user, pw);
}

} // namespace

// The cases that need a server call startServer() themselves, show a wizard, dialog or bare
// WebView, get its page through pageOf() and wait for the login form before they script it. They
// then compare signals with the server's request log and the captured messages. A check that fails
// inside a helper such as startServer() marks the case as failed but leaves only the helper, so
// the case itself goes on.
class TestWebView : public QObject
{
    Q_OBJECT

    QTemporaryDir _confDir;
    std::unique_ptr<TestServer> _server;
    std::unique_ptr<HttpFrontEnd> _front;
    std::unique_ptr<MessageCapture> _messages;

    // Has to run before anything uses _front, loginUrl() or requests(). TLS is switched on before
    // listen(), and port 0 lets the system choose a free port, so the URL differs from case to
    // case.
    void startServer(bool tls = false)
    {
        _server.reset(new TestServer);
        QVERIFY(_server->addUser(userName, password, QStringLiteral("Alice A.")));
        _server->setVersion(QStringLiteral("23.0.4.1"), QStringLiteral("23.0.4.1"));
        _server->setLoginMethod(TestServer::LoginMethod::BrowserLogin);
        // A local object is edited, so the changes count only once setCapabilities() has handed
        // them back. The wizard and the re-login dialog are both expected to use the embedded page
        // with these capabilities.
        QJsonObject caps = _server->capabilities();
        caps.remove(QStringLiteral("notify_push"));
        caps.insert(QStringLiteral("globalscale"), QJsonObject { { QStringLiteral("desktoplogin"), 1 } });
        _server->setCapabilities(caps);
        _front.reset(new HttpFrontEnd(_server.get()));
        QString error;
        if (tls)
            QVERIFY2(_front->enableTls(&error), qPrintable(error));
        QVERIFY2(_front->listen(0, &error), qPrintable(error));
    }

    QUrl loginUrl() const { return QUrl(_front->url().toString() + QStringLiteral("/index.php/login/flow")); }

    // Compares method and path exactly and returns copies, so the result is a snapshot. A case
    // that waits for a request has to call it again on each try.
    QVector<LoggedRequest> requests(const QByteArray &method, const QString &path) const
    {
        QVector<LoggedRequest> found;
        for (const auto &r : _server->requestLog()) {
            if (r.method == method && r.path == path)
                found.append(r);
        }
        return found;
    }

    // Finds the web view anywhere below the widget and gives null when there is none, which
    // waitForLoginForm() turns into a failure.
    static QWebEnginePage *pageOf(QWidget *w)
    {
        auto *view = w->findChild<QWebEngineView *>();
        return view ? view->page() : nullptr;
    }

    // Waits until the view shows the login form.
    static void waitForLoginForm(QWebEnginePage *page)
    {
        QVERIFY(page);
        // Asks the page again and again, because the script may run while the document is still
        // empty or loading.
        QTRY_VERIFY_WITH_TIMEOUT(
            runScript(page, QStringLiteral("document.getElementById('login') !== null")).toBool(), 30000);
    }

    // Gives the middle of the element in coordinates of the visible page: a left edge of 20 and a
    // width of 100 make x = 70. If the id doesn't exist the script throws, no list comes back, and
    // the null point tells the caller.
    static QPoint elementCentre(QWebEnginePage *page, const QString &id)
    {
        const auto rect = runScript(page, QStringLiteral("(function(){ var r = document.getElementById('%1').getBoundingClientRect();"
                                                         " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
                                              .arg(id))
                              .toList();
        return rect.size() == 2 ? QPoint(int(rect.at(0).toDouble()), int(rect.at(1).toDouble())) : QPoint();
    }

    // A real click into the page, where the web engine takes its input.
    static void clickAt(QWebEngineView *view, const QPoint &pos)
    {
        // The web engine draws into a child widget that it sets as the view's focus proxy. A click
        // sent to the view itself would not reach the page.
        QWidget *target = view->focusProxy() ? view->focusProxy() : view;
        QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, pos);
    }

    // Empty secrets are skipped because every line contains the empty string, which would make the
    // check fail without reason.
    void verifyNoSecretsLogged(const QStringList &secrets)
    {
        for (const QString &line : _messages->lines()) {
            for (const QString &secret : secrets) {
                if (!secret.isEmpty() && line.contains(secret))
                    QFAIL(qPrintable(QStringLiteral("secret in the log: %1").arg(line)));
            }
        }
    }

    // The dialog is a window of its own that no case creates directly, so it is looked up among
    // the top-level widgets. Hidden ones are found too.
    static WebFlowCredentialsDialog *findReloginDialog()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *d = qobject_cast<WebFlowCredentialsDialog *>(w))
                return d;
        }
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setApplicationName(Theme::instance()->appName());
        QVERIFY(_confDir.isValid());
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        // Turns on debug output, the HTTP logger's included, so that verifyNoSecretsLogged()
        // searches the most talkative log and not just the warnings.
        QLoggingCategory::setFilterRules(QStringLiteral("skarvelin.*.debug=true\nsync.httplogger.debug=true"));
    }

    void init() { _messages.reset(new MessageCapture); }

    void cleanup()
    {
        // The order matters: the wizard is closed and its end awaited, then the accounts are shut
        // down and a leftover dialog is deleted, so that nothing still talks to the server when it
        // goes. The front end is dropped before the server it was given. Deleting a null dialog
        // does nothing.
        if (auto *w = FernwoldSetupWizard::runningWizard())
            w->close();
        QTRY_VERIFY(!FernwoldSetupWizard::runningWizard());
        AccountManager::instance()->shutdown();
        delete findReloginDialog();
        _front.reset();
        _server.reset();
        _messages.reset();
    }

    void wizardLogsInOnTheWebPage()
    {
        startServer();
        WizardResults receiver;
        FernwoldSetupWizard::runWizard(&receiver, SLOT(done(int)));
        auto *wizard = FernwoldSetupWizard::runningWizard();
        QVERIFY(QTest::qWaitForWindowExposed(wizard));
        auto *leUrl = wizard->findChild<QLineEdit *>(QStringLiteral("leUrl"));
        QTest::keyClicks(leUrl, _front->url().toString());
        const QSize before = wizard->size();
        QTest::mouseClick(wizard->button(QWizard::NextButton), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(WizardCommon::Page_WebView), 10000);

        // The wizard grows while the page shows.
        const QSize screen = wizard->screen()->geometry().size();
        const QSize doubled = before * 2;
        // Twice the size if that is smaller than the screen in both directions, otherwise one and
        // a half times. A wizard of 600 x 500 becomes 1200 x 1000 on a screen of 1280 x 1024, but
        // 900 x 750 on one of 1280 x 1000, because 1000 is not below 1000.
        const QSize grown = doubled.width() < screen.width() && doubled.height() < screen.height()
            ? doubled : QSize(int(before.width() * 1.5), int(before.height() * 1.5));
        QCOMPARE(wizard->size(), grown);

        auto *page = pageOf(wizard);
        waitForLoginForm(page);
        // One load only: the page must not be fetched a second time to add the headers checked
        // here.
        const auto loads = requests("GET", QStringLiteral("/index.php/login/flow"));
        QCOMPARE(loads.size(), 1);
        QCOMPARE(loads.first().header("OCS-APIREQUEST"), QByteArray("true"));
        QVERIFY2(loads.first().header("Accept-Language").startsWith("de-DE,en"), loads.first().header("Accept-Language").constData());
        QCOMPARE(loads.first().header("User-Agent"), Utility::userAgentString());

        runScript(page, submitLoginScript(userName, password));
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(WizardCommon::Page_AdvancedSetup), 20000);
        // The form post itself came from the page: no extra header.
        const auto posts = requests("POST", QStringLiteral("/index.php/login/flow"));
        QCOMPARE(posts.size(), 1);
        QVERIFY(!posts.first().hasHeader("OCS-APIREQUEST"));

        auto *creds = qobject_cast<WebFlowCredentials *>(wizard->account()->credentials());
        QVERIFY(creds);
        QCOMPARE(creds->user(), userName);
        // The server has issued exactly one app password and the credentials hold that one, not
        // the password typed into the form.
        QCOMPARE(_server->appPasswords(userName), QStringList { creds->password() });
        bool propfind = false;
        for (const auto &r : _server->requestLog())
            propfind = propfind || (r.method == "PROPFIND" && r.path == QLatin1String("/remote.php/dav/files/alice/") && r.status == 207 && r.user == userName);
        QVERIFY(propfind);
        QCOMPARE(wizard->account()->url(), _front->url());
        verifyNoSecretsLogged({ password, creds->password() });
    }

    void goingBackRestoresTheWizardSize()
    {
        startServer();
        WizardResults receiver;
        FernwoldSetupWizard::runWizard(&receiver, SLOT(done(int)));
        auto *wizard = FernwoldSetupWizard::runningWizard();
        QVERIFY(QTest::qWaitForWindowExposed(wizard));
        QTest::keyClicks(wizard->findChild<QLineEdit *>(QStringLiteral("leUrl")), _front->url().toString());
        // Every size the window takes, from the moment the page grows it.
        ResizeRecorder sizes;
        // Installed after the address is typed and before the click, so the growth is recorded
        // even if it happens during the click.
        wizard->installEventFilter(&sizes);
        QTest::mouseClick(wizard->button(QWizard::NextButton), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(WizardCommon::Page_WebView), 10000);
        // The change that grew it by half or more.
        QSize before;
        // any_of() stops at the first match, so before is left with the old size of the change
        // that matched. Integer arithmetic agrees with the wizard's rounding: a width of 601 grown
        // by half is int(901.5) = 901, and 601 * 3 / 2 is 901 as well, so the comparison holds for
        // odd sizes.
        QTRY_VERIFY(std::any_of(sizes.changes.cbegin(), sizes.changes.cend(), [&](const QPair<QSize, QSize> &c) {
            before = c.first;
            return c.second.width() >= c.first.width() * 3 / 2 && c.second.height() >= c.first.height() * 3 / 2;
        }));
        QTest::mouseClick(wizard->button(QWizard::BackButton), Qt::LeftButton);
        QTRY_COMPARE(wizard->currentId(), int(WizardCommon::Page_ServerSetup));
        // As before, unless that was below the window's own minimum.
        QTRY_COMPARE(wizard->size(), before.expandedTo(wizard->minimumSize()));
        wizard->removeEventFilter(&sizes);
    }

    void caughtResults_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QStringList>("expected"); // user, password, host; empty: nothing caught

        QTest::newRow("plain") << QStringLiteral("zv://login/server:http://cloud.example&user:alice&password:abc")
                               << QStringList { QStringLiteral("alice"), QStringLiteral("abc"), QStringLiteral("http://cloud.example") };
        // Shows the two rounds of decoding. The first turns "a%2Bb%2520c" into "a+b%20c"; the plus
        // then stands for a blank and the "%20" left over is decoded too, which gives "a b c".
        QTest::newRow("encoded plus is a blank") << QStringLiteral("zv://login/server:https://cloud.example&user:al%2Bice&password:a%2Bb%2520c")
                                                 << QStringList { QStringLiteral("al ice"), QStringLiteral("a b c"), QStringLiteral("https://cloud.example") };
        QTest::newRow("server without scheme") << QStringLiteral("zv://login/user:alice&password:abc&server:cloud.example")
                                               << QStringList { QStringLiteral("alice"), QStringLiteral("abc"), QStringLiteral("https://cloud.example") };
        // The "%26" is decoded before the fields are split, so the user ends at "al" and
        // "password:x" becomes a field of its own. The later password field wins, hence "abc".
        QTest::newRow("encoded ampersand splits") << QStringLiteral("zv://login/server:https://c.example&user:al%26password:x&password:abc")
                                                  << QStringList { QStringLiteral("al"), QStringLiteral("abc"), QStringLiteral("https://c.example") };
        QTest::newRow("no password") << QStringLiteral("zv://login/server:https://cloud.example&user:alice") << QStringList();
        QTest::newRow("empty password") << QStringLiteral("zv://login/server:https://cloud.example&user:alice&password:") << QStringList();
        QTest::newRow("no user") << QStringLiteral("zv://login/server:https://cloud.example&password:abc") << QStringList();
    }
    void caughtResults()
    {
        QFETCH(QString, target);
        QFETCH(QStringList, expected);
        startServer();
        WebView view;
        QSignalSpy caught(&view, &WebView::urlCatched);
        view.setUrl(loginUrl());
        view.show();
        auto *page = pageOf(&view);
        waitForLoginForm(page);
        runScript(page, QStringLiteral("window.location.href = '%1'; true;").arg(target));
        if (expected.isEmpty()) {
            // A signal that doesn't come can't be awaited, so the case waits for the message of
            // the refusal first. Only then does a count of zero mean something.
            QTRY_VERIFY_WITH_TIMEOUT(_messages->contains(QStringLiteral("Ignoring an incomplete login result")), 10000);
            QCOMPARE(caught.count(), 0);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(caught.count(), 1, 10000);
        QCOMPARE(caught.first().at(0).toString(), expected.at(0));
        QCOMPARE(caught.first().at(1).toString(), expected.at(1));
        QCOMPARE(caught.first().at(2).toString(), expected.at(2));
    }

    void resultOnlyFromTheMainFrame()
    {
        startServer();
        WebView view;
        QSignalSpy caught(&view, &WebView::urlCatched);
        view.setUrl(loginUrl());
        view.show();
        auto *page = pageOf(&view);
        waitForLoginForm(page);
        // A frame, an image and a fetch of the page ask for the address too.
        runScript(page, QStringLiteral("var f = document.createElement('iframe'); f.src = 'zv://login/server:https://evil.example&user:alice&password:x';"
                                       "document.body.appendChild(f);"
                                       "var i = document.createElement('img'); i.src = 'zv://login/server:https://evil.example&user:alice&password:y';"
                                       "document.body.appendChild(i); true;"));
        // Gives the frame and the image time to be dealt with before the page navigates, so a
        // result taken from them would be the first one caught.
        QTest::qWait(1000);
        // Only the page's own navigation counts.
        runScript(page, QStringLiteral("window.location.href = 'zv://login/server:http://cloud.example&user:alice&password:main'; true;"));
        QTRY_VERIFY_WITH_TIMEOUT(!caught.isEmpty(), 10000);
        // Leaves room for a late second signal. The password tells the sources apart: "x" would be
        // the frame, "y" the image and "main" the page itself.
        QTest::qWait(500);
        QCOMPARE(caught.count(), 1);
        QCOMPARE(caught.first().at(1).toString(), QStringLiteral("main"));
        QCOMPARE(caught.first().at(2).toString(), QStringLiteral("http://cloud.example"));
    }

    void newWindowLinksGoToTheBrowser()
    {
        startServer();
        StandInBrowser browser(userName, password);
        browser.logIn = false;
        WebView view;
        view.resize(800, 600);
        view.setUrl(loginUrl());
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto *page = pageOf(&view);
        waitForLoginForm(page);
        const QPoint centre = elementCentre(page, QStringLiteral("newWindowLink"));
        QVERIFY(!centre.isNull());
        clickAt(view.findChild<QWebEngineView *>(), centre);
        QTRY_COMPARE_WITH_TIMEOUT(browser.opened.size(), 1, 10000);
        QCOMPARE(browser.opened.first(), QUrl(_front->url().toString() + QStringLiteral("/index.php/204")));
        // The login page stays in the view.
        QCOMPARE(page->url(), loginUrl());
        // The server never saw the address, so the view did not load it on the side while handing
        // it over.
        QVERIFY(requests("GET", QStringLiteral("/index.php/204")).isEmpty());
    }

    void badCertificateNeedsTheUsersYes_data()
    {
        QTest::addColumn<int>("answer");
        QTest::newRow("no") << int(QMessageBox::No);
        QTest::newRow("yes") << int(QMessageBox::Yes);
    }
    void badCertificateNeedsTheUsersYes()
    {
        QFETCH(int, answer);
        startServer(true);
        BoxAnswerer question(QStringLiteral("Invalid certificate detected"), QMessageBox::StandardButton(answer));
        WebView view;
        view.setUrl(loginUrl());
        view.show();
        QTRY_COMPARE_WITH_TIMEOUT(question.answered, 1, 30000);
        // Pressing Enter without reading must refuse the certificate.
        QCOMPARE(question.defaultButton, QMessageBox::No);
        QCOMPARE(question.informative, QStringLiteral("The host \"127.0.0.1\" provided an invalid certificate. Continue?"));
        if (answer == QMessageBox::No) {
            // Waits long enough for a load that went on in spite of the "No" to show up in the
            // request log.
            QTest::qWait(1500);
            QVERIFY(requests("GET", QStringLiteral("/index.php/login/flow")).isEmpty());
            return;
        }
        auto *page = pageOf(&view);
        waitForLoginForm(page);
        QCOMPARE(requests("GET", QStringLiteral("/index.php/login/flow")).size(), 1);

        // On this https login a plain-http link is refused with the warning.
        BoxAnswerer warning(QStringLiteral("Security warning"), QMessageBox::Ok);
        runScript(page, QStringLiteral("document.getElementById('plainLink').click(); true;"));
        QTRY_COMPARE_WITH_TIMEOUT(warning.answered, 1, 10000);
        QCOMPARE(page->url(), loginUrl());

        // And so is a result that would turn the login into plain http.
        QSignalSpy caught(view.findChild<QWebEngineView *>()->parent(), SIGNAL(urlCatched(QString, QString, QString)));
        runScript(page, QStringLiteral("window.location.href = 'zv://login/server:http://127.0.0.1:%1&user:alice&password:abc'; true;").arg(_front->port()));
        // The log message marks the moment the result was refused; the count is checked only after
        // it.
        QTRY_VERIFY_WITH_TIMEOUT(_messages->contains(QStringLiteral("for a plain-http server after an https login")), 10000);
        QCOMPARE(caught.count(), 0);
    }

    void reloginInTheWebView()
    {
        startServer();
        // A real second user, so that the server accepts the login and the refusal has to come
        // from the dialog.
        QVERIFY(_server->addUser(QStringLiteral("bob"), QStringLiteral("bob-pw"), QStringLiteral("Bob B.")));
        auto acc = Account::create();
        acc->setUrl(_front->url());
        acc->setDavUser(userName);
        // Never registered with addAppPassword(), so the server rejects it and the connectivity
        // check has to ask for a new login.
        auto *creds = new WebFlowCredentials(userName, QStringLiteral("revoked-app-password"));
        acc->setCredentials(creds);
        acc->setCredentialSetting(QStringLiteral("user"), userName);
        AccountState *state = AccountManager::instance()->addAccount(acc);
        QSignalSpy asked(creds, &AbstractCredentials::asked);
        state->checkConnectivity();

        WebFlowCredentialsDialog *dialog = nullptr;
        // The assignment is repeated on each try and stands left of the &&, so isVisible() is
        // called only on a dialog that was found.
        QTRY_VERIFY_WITH_TIMEOUT((dialog = findReloginDialog()) && dialog->isVisible(), 10000);
        QVERIFY(!dialog->isUsingFlow2());
        auto *page = pageOf(dialog);
        waitForLoginForm(page);

        // Another user: refused, the login page again.
        runScript(page, submitLoginScript(QStringLiteral("bob"), QStringLiteral("bob-pw")));
        auto *errorLabel = dialog->findChild<QLabel *>(QStringLiteral("errorLabel"));
        QTRY_COMPARE_WITH_TIMEOUT(errorLabel->text(), QStringLiteral("Please login with the account: %1").arg(acc->prettyName()), 20000);
        QVERIFY(errorLabel->isVisible());
        QCOMPARE(asked.count(), 0);
        // The first load and the one after the refusal. Waiting for the second request first keeps
        // waitForLoginForm() from being satisfied before the login page was asked for again.
        QTRY_COMPARE_WITH_TIMEOUT(requests("GET", QStringLiteral("/index.php/login/flow")).size(), 2, 20000);
        waitForLoginForm(page);

        runScript(page, submitLoginScript(userName, password));
        QTRY_COMPARE_WITH_TIMEOUT(asked.count(), 1, 20000);
        // The credentials object set on the account is updated in place, with the app password the
        // server issued last.
        QCOMPARE(creds->password(), _server->appPasswords(userName).last());
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 10000);
        QTRY_VERIFY(!findReloginDialog());
        QCOMPARE(asked.count(), 1);
    }

    // Last: everything before ran in the view's own profile.
    void nothingOfTheLoginIsKeptOnDisk()
    {
        QStringList found;
        // Searches the whole home directory, hidden files included, for cookie stores and cache
        // files of the web engine. It reports whatever it finds, so the home directory must hold
        // none before the run, and new cases belong above this one to be covered by it.
        QDirIterator it(QDir::homePath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.contains(QLatin1String("QtWebEngine")) && (path.endsWith(QLatin1String("/Cookies")) || path.contains(QLatin1String("/Cache/"))))
                found << path;
        }
        QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char(' '))));
    }
};

int main(int argc, char **argv)
{
    // As the program starts the web engine: no GPU; no sandbox only as root.
    QByteArray chromiumFlags("--disable-gpu");
    if (::geteuid() == 0)
        chromiumFlags += " --no-sandbox";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", chromiumFlags);
    // Qt needs custom URL schemes and the sharing of OpenGL contexts settled before the
    // application object exists, and the web engine reads the flags from the environment when it
    // starts. That is why main() is written out here and these steps come before QApplication.
    WebView::registerUrlScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
    QApplication app(argc, argv);
    TestWebView test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "testwebview.moc"
