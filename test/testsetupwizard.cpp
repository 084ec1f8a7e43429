// The account setup wizard under Xvfb, driven by key presses and clicks
// against the test server's HTTP front end: finding the server, choosing the
// login page, the password login and the OAuth2 login in a stand-in browser.
#include <QtTest>

#include <QAbstractButton>
#include <QDesktopServices>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QClipboard>
#include <QLoggingCategory>
#include <QTcpSocket>
#include <QNetworkProxy>
#include <QDialogButtonBox>
#include <QProcess>
#include <QPushButton>
#include <QSslError>
#include <QTemporaryDir>
#include <QTextDocument>

#include <sys/inotify.h>
#include <unistd.h>

#include "account.h"
#include "configfile.h"
#include "creds/httpcredentialsgui.h"
#include "fernwoldsetupwizard.h"
#include "filereadwatch.h"
#include "httpfrontend.h"
#include "labeltesting.h"
#include "messagecapture.h"
#include "standinbrowser.h"
#include "testserver.h"
#include "theme.h"
#include "trustone.h"
#include "urlrecorder.h"
#include "wizard/fernwoldconnectionmethoddialog.h"
#include "wizard/fernwoldwizard.h"
#include "wizardresults.h"

using namespace VYC;

namespace {

// The single account startServer() creates. The DAV paths in the tests spell the name out as
// alice, as in /remote.php/dav/files/alice/, so changing it here means changing those paths too.
const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("s3cret-Passw0rd");

// Turns a one-line fault description into a rule for TestServer::addFault(): a method, a regular
// expression for the path, then options, as in "GET status.php$ status=404". A description that
// does not parse aborts the whole program, since a test that ran without its fault would check the
// wrong thing.
FaultRule rule(const QString &spec)
{
    FaultRule r;
    QString error;
    if (!FaultRule::parse(spec, &r, &error))
        qFatal("bad fault rule %s: %s", qPrintable(spec), qPrintable(error));
    return r;
}

// Runs openssl; false when it fails.
bool openssl(const QStringList &args)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), args);
    // Waits up to 60 s. A program that cannot be started, hangs or crashes counts as a failure
    // just like a non-zero exit code, and the exit code means something only after a normal exit,
    // so that is checked first.
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A CA, and a client certificate it issued, as PEM files and as PKCS#12
// bundles with and without a password.
struct ClientCertificates
{
    // Deletes the files when the struct goes out of scope, so the struct has to live as long as a
    // wizard or server may still read a path it handed out.
    QTemporaryDir dir;
    QString path(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    // The steps run in this order because each one reads files of the earlier ones: ca.key and
    // ca.pem sign client.csr, and the resulting client.pem goes into both bundles with client.key.
    // The && chain stops at the first failure. With -nodes the keys stay unencrypted, so openssl
    // does not stop to ask for a passphrase.
    bool make()
    {
        return dir.isValid()
            && openssl({ QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                QStringLiteral("-nodes"), QStringLiteral("-keyout"), path("ca.key"), QStringLiteral("-out"), path("ca.pem"),
                QStringLiteral("-days"), QStringLiteral("3"), QStringLiteral("-subj"), QStringLiteral("/CN=Test client CA") })
            && openssl({ QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
                QStringLiteral("-keyout"), path("client.key"), QStringLiteral("-out"), path("client.csr"), QStringLiteral("-subj"),
                QStringLiteral("/CN=alice") })
            && openssl({ QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), path("client.csr"), QStringLiteral("-CA"),
                path("ca.pem"), QStringLiteral("-CAkey"), path("ca.key"), QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
                path("client.pem"), QStringLiteral("-days"), QStringLiteral("3") })
            && openssl({ QStringLiteral("pkcs12"), QStringLiteral("-export"), QStringLiteral("-in"), path("client.pem"),
                QStringLiteral("-inkey"), path("client.key"), QStringLiteral("-out"), path("client.p12"), QStringLiteral("-passout"),
                QStringLiteral("pass:bundle-pw") })
            && openssl({ QStringLiteral("pkcs12"), QStringLiteral("-export"), QStringLiteral("-in"), path("client.pem"),
                QStringLiteral("-inkey"), path("client.key"), QStringLiteral("-out"), path("nopw.p12"), QStringLiteral("-passout"),
                QStringLiteral("pass:") });
    }
};

// The certificate question answered yes for one certificate, as a user
// who checked it would.
// Clicks a button of a dialog as soon as it shows, also while the dialog
// runs its own event loop.
void clickWhenShown(QObject *owner, const QString &dialogName, const QString &buttonName, int *shown = nullptr)
{
    // A timer rather than a wait, because a dialog in its own event loop blocks the test function
    // but still lets timers fire. As a child of owner the timer dies with it, so cleanup() ends a
    // clicker whose dialog never came.
    auto *timer = new QTimer(owner);
    timer->setInterval(20);
    // Everything is captured by value because the function has returned long before the first
    // tick. For shown that copies only the pointer: the caller's counter has to outlive the timer,
    // which is why cleanup() deletes the clickers before it processes events.
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            // The dialog is told by its object name, and a hidden one is passed over. When the
            // dialog shows but holds no such button, the timer simply keeps polling.
            if (w->objectName() == dialogName && w->isVisible()) {
                QAbstractButton *button = w->findChild<QAbstractButton *>(buttonName);
                // Dialogs with a standard button box: the button by its role.
                if (!button && buttonName == QLatin1String("Cancel")) {
                    if (auto *box = w->findChild<QDialogButtonBox *>())
                        button = box->button(QDialogButtonBox::Cancel);
                }
                if (button) {
                    // Counting and stopping come before the click, because the click may itself
                    // run events; a timer still active then could count and click the same dialog
                    // twice. The timer is deleted later, not at once, as this code runs inside its
                    // own signal.
                    if (shown)
                        ++*shown;
                    timer->stop();
                    timer->deleteLater();
                    button->click();
                    return;
                }
            }
        }
    });
    timer->start();
}

// A desktop that cannot open web links: its handler has no slot that
// takes the link, so every attempt to open one fails.
class CannotOpenLinks : public QObject
{
    Q_OBJECT
public:
    CannotOpenLinks()
    {
        // Handlers are registered per scheme, so http and https each need one for the login link
        // to fail whichever the server uses.
        for (const char *scheme : { "http", "https" })
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "takesNoLink");
    }
    ~CannotOpenLinks() override
    {
        // Handlers hold for the whole process. Removing them here, also when a check ends the test
        // early, gives later tests a desktop that opens links again.
        for (const char *scheme : { "http", "https" })
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }

public slots:
    // Must stay without a QUrl parameter. QDesktopServices looks the slot up by name and argument,
    // and a slot that matched would make openUrl() report success even though its body does
    // nothing.
    void takesNoLink() { }
};

using Test::FileReadWatch;

// The text a label shows a user: its markup rendered, without loading
// anything the markup names.
QString shownText(const QLabel *label)
{
    // Makes the same choice as QLabel itself: under AutoText the label decides by
    // mightBeRichText() whether to render markup or to show it as typed.
    const bool rich = label->textFormat() == Qt::RichText
        || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (!rich)
        return label->text();
    // Rendering turns escaped markup back into readable text and swallows live markup. A label
    // holding &lt;a&gt; yields <a> here, while a real <a> tag leaves only the link's words, so
    // finding a tag in the result proves that it was escaped.
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

// Clicks the whole label, a few pixels apart, so that any link it draws
// gets clicked.
void clickAllOver(QLabel *label)
{
    // Starts 2 pixels inside the edge and goes on in steps of 4 down and 6 across, finer than a
    // line of text or a word. A label of 100 by 20 pixels gets 5 rows of 17 clicks, 85 in all.
    for (int y = 2; y < label->height(); y += 4) {
        for (int x = 2; x < label->width(); x += 6)
            QTest::mouseClick(label, Qt::LeftButton, Qt::NoModifier, QPoint(x, y));
    }
}

} // namespace

// Drives the real wizard inside the test process. A typical test calls startServer(),
// openWizard(), typeAddress() and clickNext(), then waits with a QTRY_ macro for the page or error
// label it expects and looks at the server's request log. The server has to come first because its
// address holds a port known only once it listens. The wizard, server, message capture and dialog
// clickers are per test; the configuration directory, the theme and the URL handlers are shared,
// so a test that changes those puts them back.
class TestSetupWizard : public QObject
{
    Q_OBJECT

    QTemporaryDir _confDir;
    // The front end keeps a plain pointer to this server, so it has to go first. The order of
    // these two members gives that on destruction, and cleanup() keeps to it by hand.
    std::unique_ptr<TestServer> _server;
    std::unique_ptr<HttpFrontEnd> _front;
    std::unique_ptr<MessageCapture> _messages;
    // Gets the wizard's final result through its done(int) slot. It lives through all tests, so
    // init() empties the list.
    WizardResults _receiver;
    std::unique_ptr<QObject> _clickers; // dialog clickers of the current test

    // Asked anew each time instead of stored, because the wizard goes away by itself after
    // closing. The result is null while none runs.
    FernwoldWizard *wizard() const { return FernwoldSetupWizard::runningWizard(); }

    void startServer(TestServer::LoginMethod method = TestServer::LoginMethod::Basic, const QString &version = QStringLiteral("23.0.4.1"))
    {
        _server.reset(new TestServer);
        QVERIFY(_server->addUser(userName, password, QStringLiteral("Alice A.")));
        _server->setVersion(version, version);
        _server->setLoginMethod(method);
        // The server must know the client id and secret the program is built with, or it could not
        // match the login the wizard starts.
        _server->oauth2().setClient(Theme::instance()->oauthClientId(), Theme::instance()->oauthClientSecret());
        // Without this entry the server announces no push service, so the client has no such
        // address to connect to during a test.
        QJsonObject caps = _server->capabilities();
        caps.remove(QStringLiteral("notify_push"));
        _server->setCapabilities(caps);
        _front.reset(new HttpFrontEnd(_server.get()));
        QString error;
        // Port 0 lets the system pick a free port, so tests can run side by side. The address is
        // therefore read from _front->url() each time and not written out.
        QVERIFY2(_front->listen(0, &error), qPrintable(error));
    }

    // Starts the wizard as the program does and returns once its window is on screen with the
    // address page showing. A wizard that checks a given address by itself does not stop there, so
    // that test calls runWizard() directly.
    void openWizard()
    {
        FernwoldSetupWizard::runWizard(&_receiver, SLOT(done(int)));
        QVERIFY(wizard());
        QVERIFY(QTest::qWaitForWindowExposed(wizard()));
        QCOMPARE(wizard()->currentId(), int(WizardCommon::Page_ServerSetup));
    }

    // Waits up to 5 s for the button, since the wizard disables it while a check runs and a
    // disabled button ignores clicks. It returns right after the click, before any reply can be
    // in, so the result has to be awaited by the caller.
    void clickNext()
    {
        QAbstractButton *next = wizard()->button(QWizard::NextButton);
        QTRY_VERIFY(next->isEnabled());
        QTest::mouseClick(next, Qt::LeftButton);
    }

    // Searches the whole wizard, hidden pages included, by object name and type, and gives null
    // when nothing fits. Several pages have an errorLabel, and this finds the address page's; for
    // another page's label the search has to start from currentPage().
    template <typename T = QWidget>
    T *child(const char *name) const
    {
        return wizard()->findChild<T *>(QString::fromLatin1(name));
    }

    void typeAddress(const QString &address)
    {
        auto *leUrl = child<QLineEdit>("leUrl");
        QVERIFY(leUrl);
        leUrl->setFocus();
        // The field may open with the brand's address in it, so the old text is selected and
        // deleted first; typed keys would otherwise be added to it. Deleting by key makes the
        // field see a user's edit.
        leUrl->selectAll();
        QTest::keyClick(leUrl, Qt::Key_Delete);
        QTest::keyClicks(leUrl, address);
    }

    void typeCredentials(const QString &user, const QString &pw)
    {
        auto *leUser = child<QLineEdit>("leUsername");
        auto *lePassword = child<QLineEdit>("lePassword");
        QVERIFY(leUser && lePassword);
        // Emptied first, because a second try on the same page finds the text of the first still
        // there.
        leUser->clear();
        lePassword->clear();
        QTest::keyClicks(leUser, user);
        QTest::keyClicks(lePassword, pw);
    }

    // Requests, those whose body holds bodyPart when one is given.
    int countRequests(const QByteArray &method, const QString &path, int status = 0, const QByteArray &bodyPart = {}) const
    {
        int n = 0;
        // Each request that meets all conditions adds one, as a bool counts as 1. A status of 0
        // takes any status. A body part such as getlastmodified narrows the PROPFINDs to those
        // asking for that property.
        for (const auto &r : _server->requestLog())
            n += r.method == method && r.path == path && (status == 0 || r.status == status) && r.body.contains(bodyPart);
        return n;
    }

    // No secret of the login in any log line of the program.
    void verifyNoSecretsLogged(const QStringList &secrets)
    {
        for (const QString &line : _messages->lines()) {
            for (const QString &secret : secrets) {
                // An empty secret has to be skipped, since every line contains the empty string
                // and the check would fail on the first one.
                if (!secret.isEmpty() && line.contains(secret))
                    QFAIL(qPrintable(QStringLiteral("secret in the log: %1").arg(line)));
            }
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        // Moves the configuration into a temporary directory before any test touches it, so that
        // the settings of the person running the tests are neither read nor changed. The directory
        // serves the whole run: a setting left behind reaches the tests after it.
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        // Every line a user could switch on is searched for secrets.
        QLoggingCategory::setFilterRules(QStringLiteral("skarvelin.*.debug=true\nsync.httplogger.debug=true"));
    }

    void init()
    {
        // A new capture per test, started before the wizard opens, so that verifyNoSecretsLogged()
        // sees every line from the first request on and none from another test.
        _messages.reset(new MessageCapture);
        _receiver.results.clear();
        _clickers.reset(new QObject);
    }

    // Runs after failed tests too, so it cannot count on a wizard being there. The order matters:
    // clickers, wizard, front end, server, and the message capture last so that it hears the
    // others shut down.
    void cleanup()
    {
        // First, because waiting for the wizard below runs events, and a clicker still polling
        // could then press a button or raise a counter that lived in the finished test function.
        _clickers.reset();
        if (wizard())
            wizard()->close();
        // Closing takes effect only after events have run. Without the wait the next runWizard()
        // would be handed this old wizard instead of a new one.
        QTRY_VERIFY(!FernwoldSetupWizard::runningWizard());
        // The front end goes only now that no wizard can send requests, and before the server it
        // points to.
        _front.reset();
        _server.reset();
        _messages.reset();
    }

    // The whole password path on a server that behaves, with each request counted so that a check
    // done twice shows up as a failure.
    void passwordLoginReachesTheFolderPage()
    {
        startServer();
        openWizard();
        typeAddress(_front->url().toString());
        clickNext();
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_HttpCreds));
        QCOMPARE(countRequests("GET", QStringLiteral("/status.php"), 200), 1);
        // The server's version picks the app-password page.
        auto *tokenLabel = child<QLabel>("tokenLabel");
        QVERIFY(tokenLabel->isVisible());
        // The hint links to the security settings of the server just typed in, so the link has to
        // be built from its address.
        QVERIFY(tokenLabel->text().contains(_front->url().toString() + QStringLiteral("/index.php/settings/user/security")));

        typeCredentials(userName, password);
        clickNext();
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_AdvancedSetup));
        QCOMPARE(countRequests("GET", QStringLiteral("/ocs/v1.php/cloud/user"), 200), 1);
        // The wizard proves the password with one PROPFIND on the user's folder; 207 is WebDAV's
        // Multi-Status, the normal answer to it.
        QCOMPARE(countRequests("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/"), 207, "getlastmodified"), 1);
        QCOMPARE(wizard()->account()->davUser(), userName);
        QCOMPARE(wizard()->account()->davDisplayName(), QStringLiteral("Alice A."));
        verifyNoSecretsLogged({ password });

        // The folder page offers Cancel, Skip and Finish; Cancel goes back to
        // the address page without closing the window.
        QVERIFY(wizard()->button(QWizard::CustomButton1)->isVisible());
        QCOMPARE(wizard()->button(QWizard::CustomButton1)->text(), QStringLiteral("Skip folders configuration"));
        QVERIFY(wizard()->button(QWizard::FinishButton)->isVisible());
        QVERIFY(!wizard()->button(QWizard::NextButton)->isVisible());
        QVERIFY(!wizard()->button(QWizard::BackButton)->isVisible());
        // CustomButton2 is the Cancel of the folder page. It leads back inside the wizard, so the
        // receiver must not have been told of any result.
        QTest::mouseClick(wizard()->button(QWizard::CustomButton2), Qt::LeftButton);
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_ServerSetup));
        QVERIFY(wizard()->isVisible());
        QVERIFY(_receiver.results.isEmpty());
    }

    void connectionMethodDialogBasics()
    {
        FernwoldConnectionMethodDialog dialog;
        QVERIFY(dialog.findChild<QLabel *>(QStringLiteral("label"))->text().contains(QStringLiteral("the secure server address specified")));
        // The ampersand checks the escaping: the label is HTML, so a=1&b=2 has to appear as
        // a=1&amp;b=2 in its text.
        dialog.setFailedUrl(QUrl(QStringLiteral("https://cloud.example/?a=1&b=2")));
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("label"))->text(),
            QStringLiteral("<html><head/><body><p>Failed to connect to the secure server address <em>https://cloud.example/?a=1&amp;b=2</em>. "
                           "How do you wish to proceed?</p></body></html>"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Escape gives Closed and the button gives Back, so the caller can tell a dismissed dialog
        // from a chosen way back.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QCOMPARE(dialog.result(), int(FernwoldConnectionMethodDialog::Closed));
        dialog.show();
        QTest::mouseClick(dialog.findChild<QPushButton *>(QStringLiteral("btnBack")), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(FernwoldConnectionMethodDialog::Back));
    }

    void systemProxyIsLookedUpFirst_data()
    {
        QTest::addColumn<int>("proxyType");
        QTest::addColumn<bool>("lookup");
        QTest::newRow("system proxy") << int(QNetworkProxy::DefaultProxy) << true;
        QTest::newRow("no proxy") << int(QNetworkProxy::NoProxy) << false;
    }
    void systemProxyIsLookedUpFirst()
    {
        QFETCH(int, proxyType);
        QFETCH(bool, lookup);
        // Written before the wizard starts, so that its first server check already goes by this
        // setting.
        ConfigFile().setProxyType(proxyType);
        startServer();
        openWizard();
        typeAddress(_front->url().toString());
        clickNext();
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_HttpCreds));
        const QStringList lines = _messages->lines();
        // With a QRegularExpression, indexOf() wants the whole line to match, hence the .* at both
        // ends. It gives -1 when no line does, which the next check turns into a yes or no.
        const int lookupLine = lines.indexOf(QRegularExpression(QStringLiteral(".*Trying to look up system proxy.*")));
        QCOMPARE(lookupLine >= 0, lookup);
        if (lookup) {
            // Looked up (off the GUI thread) before the first request went out.
            QVERIFY(lines.indexOf(QRegularExpression(QStringLiteral(".*(Setting QNAM proxy to be system proxy|No system proxy set by OS).*"))) > lookupLine);
        }
        // The configuration is shared by all tests, so the default goes back for those that
        // follow.
        ConfigFile().setProxyType(int(QNetworkProxy::DefaultProxy));
    }

    void badIdentityReplyDoesNotStopTheSetup_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("warned");
        QTest::newRow("not JSON") << QStringLiteral("GET ^/ocs/v1.php/cloud/user$ status=200 body=<html>oops</html>") << true;
        // Well-formed JSON with no user data in it: the identity is missing here as well, but
        // without the warning the other two rows expect.
        QTest::newRow("no data") << QStringLiteral("GET ^/ocs/v1.php/cloud/user$ status=200 body={\"ocs\":{\"meta\":{\"statuscode\":100}}}") << false;
        QTest::newRow("server error") << QStringLiteral("GET ^/ocs/v1.php/cloud/user$ status=500") << true;
    }
    // The identity request is a help, not a condition. The wizard has to reach the folder page
    // whether the reply is broken, empty or an error, and the PROPFIND alone decides whether the
    // login is good.
    void badIdentityReplyDoesNotStopTheSetup()
    {
        QFETCH(QString, fault);
        QFETCH(bool, warned);
        startServer();
        _server->addFault(rule(fault));
        openWizard();
        typeAddress(_front->url().toString());
        clickNext();
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_HttpCreds));
        typeCredentials(userName, password);
        clickNext();
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_AdvancedSetup));
        // Without an identity the login's user name stands in.
        QCOMPARE(wizard()->account()->davDisplayName(), QString());
        // The path still ends in alice although the server never named the user, so it was built
        // from the name typed on the page.
        QCOMPARE(countRequests("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/"), 207, "getlastmodified"), 1);
        QCOMPARE(_messages->contains(QStringLiteral("Could not fetch username.")), warned);
    }

    void wrongPasswordShowsAccessForbidden()
    {
        startServer();
        openWizard();
        typeAddress(_front->url().toString());
        clickNext();
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_HttpCreds));
        typeCredentials(userName, QStringLiteral("wrong"));
        clickNext();
        auto *errorLabel = child<QLabel>("errorLabel");
        // The page's own error label, not the address page's.
        QTRY_VERIFY(wizard()->currentPage()->findChild<QLabel *>(QStringLiteral("errorLabel"))->isVisible());
        errorLabel = wizard()->currentPage()->findChild<QLabel *>(QStringLiteral("errorLabel"));
        QVERIFY(errorLabel->text().startsWith(QStringLiteral("Access forbidden by server.")));
        // The link in the message leads to the server being set up, so that the user can check the
        // account there.
        QVERIFY(errorLabel->text().contains(QStringLiteral("<a href=\"%1\">click here</a>").arg(_front->url().toString())));
        QCOMPARE(wizard()->currentId(), int(WizardCommon::Page_HttpCreds));

        // The right password on the same page goes on.
        typeCredentials(userName, password);
        clickNext();
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_AdvancedSetup));
    }

    // A server that takes the login and then refuses the wizard's PROPFIND
    // with markup in its reason phrase and in its DAV message: the page
    // shows that markup as text, reads no local file it names and opens
    // none of its links.
    void serverMarkupOnTheErrorLabelIsShownAsText_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("page");
        // The two rows differ in where the error ends up. After a browser login the wizard returns
        // to the address page to show it, while the password page shows its own.
        QTest::newRow("address page, after a browser login") << int(TestServer::LoginMethod::OAuth2) << QStringLiteral("11.0.2.1")
                                                            << int(WizardCommon::Page_ServerSetup);
        QTest::newRow("password page") << int(TestServer::LoginMethod::Basic) << QStringLiteral("23.0.4.1") << int(WizardCommon::Page_HttpCreds);
    }
    void serverMarkupOnTheErrorLabelIsShownAsText()
    {
        QFETCH(int, method);
        QFETCH(QString, version);
        QFETCH(int, page);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Real pictures on disk, because only a file that exists can be read: with a missing one
        // the read watches would prove nothing.
        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(Qt::red);
        const QString reasonPicture = dir.filePath(QStringLiteral("reason.png"));
        const QString messagePicture = dir.filePath(QStringLiteral("message.png"));
        QVERIFY(picture.save(reasonPicture) && picture.save(messagePicture));
        const QString reasonMarkup = QStringLiteral("<img src=\"%1\"><a href=\"file:///etc/passwd\">Reason link</a>")
                                         .arg(QUrl::fromLocalFile(reasonPicture).toString());
        const QString messageMarkup = QStringLiteral("<img src=\"%1\"><a href=\"file:///etc/passwd\">Message link</a>")
                                          .arg(QUrl::fromLocalFile(messagePicture).toString());
        QFile body(dir.filePath(QStringLiteral("error.xml")));
        QVERIFY(body.open(QIODevice::WriteOnly));
        // The markup is escaped once for the XML, so that the client's parser hands it back as
        // <img ...> and <a ...>. Written raw it would be an unclosed element, and the reply would
        // not be well-formed XML at all.
        body.write("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                   "<d:error xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\">"
                   "<s:exception>Sabre\\DAV\\Exception</s:exception><s:message>"
            + messageMarkup.toHtmlEscaped().toUtf8() + "</s:message></d:error>");
        // Closed so that the text is on disk before the server reads the file for its reply.
        body.close();

        startServer(TestServer::LoginMethod(method), version);
        // The reason contains spaces, which also separate the options of a rule, so it is
        // percent-encoded. Both values go into one arg() call on purpose: with two calls,
        // sequences such as %2F in the encoded reason would be taken for place markers by the
        // second.
        _server->addFault(rule(QStringLiteral("PROPFIND ^/remote.php/dav/files/alice/$ status=500 reason=%1 bodyfile=%2")
                                   .arg(QString::fromUtf8(QUrl::toPercentEncoding(reasonMarkup)), body.fileName())));
        StandInBrowser browser(userName, password);
        Test::UrlRecorder files;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &files, "open");
        // Unregisters the handler on every way out, also when a failed check returns early, and
        // before the recorder it points to is destroyed.
        auto unsetFiles = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); });
        // The watches start only after the pictures are written, so the test's own work on the
        // files is not taken for a read by the label.
        const FileReadWatch reasonRead(reasonPicture);
        const FileReadWatch messageRead(messagePicture);
        QVERIFY(reasonRead.isValid() && messageRead.isValid());

        openWizard();
        typeAddress(_front->url().toString());
        clickNext();
        if (page == int(WizardCommon::Page_HttpCreds)) {
            QTRY_COMPARE(wizard()->currentId(), page);
            typeCredentials(userName, password);
            clickNext();
        }
        QLabel *errorLabel = nullptr;
        // The label is looked up again at every poll, because the current page changes while
        // waiting. The page is compared first, so that an error label of a page passed on the way
        // is not picked up.
        QTRY_VERIFY_WITH_TIMEOUT(wizard()->currentId() == page
                && (errorLabel = wizard()->currentPage()->findChild<QLabel *>(QStringLiteral("errorLabel"))) && errorLabel->isVisible(),
            20000);
        QCOMPARE(countRequests("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/"), 500), 1);
        // From here on the browser only records what it is asked to open. The browser-login row
        // has opened a link by now, so later checks compare with this number and not with zero.
        browser.logIn = false;
        const int browserVisits = browser.opened.size();

        // The user reads what the server sent, markup and all.
        const QString shown = shownText(errorLabel);
        // Holds only if the markup was escaped on its way into the label; shownText() would have
        // swallowed a live tag.
        QVERIFY2(shown.contains(reasonMarkup), qPrintable(errorLabel->text()));
        QVERIFY2(shown.contains(messageMarkup), qPrintable(errorLabel->text()));
        // Drawing the page reads no picture the server named.
        errorLabel->grab();
        QVERIFY(!reasonRead.touched());
        QVERIFY(!messageRead.touched());

        // Clicking anywhere on the error opens nothing.
        clickAllOver(errorLabel);
        QVERIFY(files.opened.isEmpty());
        QCOMPARE(browser.opened.size(), browserVisits);
        // A link that reached the label all the same goes through the one
        // check when clicked: refused unless it leads to the server being
        // set up.
        const QString server = _front->url().toString();
        const QStringList foreign { QStringLiteral("file:///etc/passwd"), QStringLiteral("https://elsewhere.example/") };
        // Puts live links straight into the label, past the escaping tested above, to try the
        // check made at the click by itself: two foreign links and one to the server.
        errorLabel->setText(QStringLiteral("<a href=\"%1\">a file</a><br/><a href=\"%2\">elsewhere</a><br/><a href=\"%3\">the server</a>")
                                .arg(foreign.at(0), foreign.at(1), server.toHtmlEscaped()));
        // The label has to grow to its three lines first, or a link could lie outside the visible
        // part and a click on it would miss.
        QTRY_VERIFY(errorLabel->height() >= errorLabel->sizeHint().height());
        const auto points = Test::linkPoints(errorLabel);
        QCOMPARE(points.size(), 3);
        for (const QString &link : foreign) {
            QVERIFY2(points.contains(link), qPrintable(link));
            QTest::mouseClick(errorLabel, Qt::LeftButton, Qt::NoModifier, points.value(link));
        }
        // Lets a queued request to open a link arrive before the test states that there was none.
        QCoreApplication::processEvents();
        QVERIFY(files.opened.isEmpty());
        QCOMPARE(browser.opened.size(), browserVisits);
        QVERIFY2(points.contains(server), qPrintable(server));
        QTest::mouseClick(errorLabel, Qt::LeftButton, Qt::NoModifier, points.value(server));
        // The server's own link is opened, and exactly once: the list after the earlier visits
        // holds this one address.
        QTRY_COMPARE(browser.opened.mid(browserVisits), QList<QUrl> { _front->url() });
    }

    void eachLoginMethodLeadsToItsPage_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("page");
        QTest::newRow("basic") << int(TestServer::LoginMethod::Basic) << QStringLiteral("23.0.4.1") << int(WizardCommon::Page_HttpCreds);
        QTest::newRow("browser login") << int(TestServer::LoginMethod::BrowserLogin) << QStringLiteral("23.0.4.1") << int(WizardCommon::Page_Flow2AuthCreds);
        QTest::newRow("oauth2") << int(TestServer::LoginMethod::OAuth2) << QStringLiteral("11.0.2.1") << int(WizardCommon::Page_OAuthCreds);
    }
    void eachLoginMethodLeadsToItsPage()
    {
        QFETCH(int, method);
        QFETCH(QString, version);
        QFETCH(int, page);
        startServer(TestServer::LoginMethod(method), version);
        StandInBrowser browser(userName, password);
        // Keeps the browser from finishing the login. Otherwise the wizard would run on to the
        // folder page and the login page might be gone before it is compared.
        browser.logIn = false;
        openWizard();
        typeAddress(_front->url().toString());
        clickNext();
        QTRY_COMPARE(wizard()->currentId(), page);
    }

    void serverCheckFailuresStayOnTheAddressPage_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message");
        QTest::newRow("status.php missing") << QStringLiteral("GET status.php$ status=404")
                                            << QStringLiteral("Failed to connect to %1 at ");
        QTest::newRow("status.php not JSON") << QStringLiteral("GET status.php$ status=200 body=<html>hello</html>")
                                             << QStringLiteral("Failed to connect to %1 at ");
        QTest::newRow("status.php without installed") << QStringLiteral("GET status.php$ status=200 body={\"version\":\"23.0.0\"}")
                                                       << QStringLiteral("Failed to connect to %1 at ");
        QTest::newRow("invalid address") << QString() << QStringLiteral("Server address does not seem to be valid");
    }
    void serverCheckFailuresStayOnTheAddressPage()
    {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        startServer();
        if (!fault.isEmpty())
            _server->addFault(rule(fault));
        openWizard();
        typeAddress(fault.isEmpty() ? QStringLiteral("https://") : _front->url().toString());
        clickNext();
        auto *errorLabel = child<QLabel>("errorLabel");
        QTRY_VERIFY(errorLabel->isVisible());
        // Only the connection messages have a %1 for the program's name. For the last row arg()
        // finds no place marker and leaves the text as it is.
        QVERIFY2(errorLabel->text().contains(message.arg(Theme::instance()->appNameGUI())), qPrintable(errorLabel->text()));
        QCOMPARE(wizard()->currentId(), int(WizardCommon::Page_ServerSetup));
        // Usable again: the next try works once the server answers.
        _server->clearFaults();
        typeAddress(_front->url().toString());
        clickNext();
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_HttpCreds));
    }

    void nextIsDisabledWhileChecking()
    {
        startServer();
        // Holds back the first answer by 1.5 s, so that the look at the button right after the
        // click surely falls within the check. It still fits into the 5 s the last line waits.
        _server->addFault(rule(QStringLiteral("GET status.php$ delay=1500 times=1")));
        openWizard();
        typeAddress(_front->url().toString());
        clickNext();
        QVERIFY(!wizard()->button(QWizard::NextButton)->isEnabled());
        QVERIFY(!child<QLineEdit>("leUrl")->text().isEmpty());
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_HttpCreds));
    }

    void silentServerTimesOut()
    {
        startServer();
        // The server takes the request and never answers, which leaves the wizard's own timeout as
        // the only way out.
        _server->addFault(rule(QStringLiteral("GET status.php$ stall")));
        // Shortens the timeout to 300 ms so that the test need not sit through the real one. The
        // setting belongs to the class and not to one wizard, so it is set back to 0 below.
        FernwoldSetupWizard::setServerCheckTimeoutForTesting(300);
        openWizard();
        int shown = 0;
        // No dialog is expected. Should one show after all, it is counted and closed instead of
        // blocking the test in its event loop.
        clickWhenShown(_clickers.get(), QStringLiteral("VYC__FernwoldConnectionMethodDialog"), QStringLiteral("btnBack"), &shown);
        typeAddress(_front->url().toString());
        clickNext();
        auto *errorLabel = child<QLabel>("errorLabel");
        QTRY_VERIFY(errorLabel->isVisible());
        FernwoldSetupWizard::setServerCheckTimeoutForTesting(0);
        QCOMPARE(errorLabel->text(), QStringLiteral("Timeout while trying to connect to %1 at %2/status.php.")
                                         .arg(Theme::instance()->appNameGUI(), _front->url().toString()));
        QCOMPARE(shown, 0);
        QVERIFY(wizard()->button(QWizard::NextButton)->isEnabled());
    }

    void unknownHostShowsTheError()
    {
        startServer();
        openWizard();
        // The top-level domain invalid is reserved and never resolves, so the lookup fails on any
        // machine. It may fail slowly, hence the 20 s below.
        typeAddress(QStringLiteral("http://no-such-host.invalid"));
        clickNext();
        auto *errorLabel = child<QLabel>("errorLabel");
        QTRY_VERIFY_WITH_TIMEOUT(errorLabel->isVisible(), 20000);
        QVERIFY(errorLabel->text().startsWith(QStringLiteral("Failed to connect to %1 at http://no-such-host.invalid").arg(Theme::instance()->appNameGUI())));
        QVERIFY(wizard()->button(QWizard::NextButton)->isEnabled());
    }

    void addressIsTidiedAndCompleted_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::newRow("index.php") << QStringLiteral("cloud.example/index.php") << QStringLiteral("https://cloud.example/");
        QTest::newRow("no scheme") << QStringLiteral("cloud.example") << QStringLiteral("https://cloud.example");
        QTest::newRow("http kept") << QStringLiteral("http://cloud.example") << QStringLiteral("http://cloud.example");
    }
    void addressIsTidiedAndCompleted()
    {
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        startServer();
        openWizard();
        // Focus moves only in the active window, which a loaded machine may
        // make so late.
        QVERIFY(QTest::qWaitForWindowActive(wizard(), 30000));
        typeAddress(typed);
        auto *leUrl = child<QLineEdit>("leUrl");
        QTRY_VERIFY_WITH_TIMEOUT(leUrl->hasFocus(), 30000);
        // Editing ends when the focus moves on.
        QTest::keyClick(leUrl, Qt::Key_Tab);
        QTRY_COMPARE(leUrl->text(), shown);
    }

    void redirectedServerIsAdoptedOnlyForPermanentChains_data()
    {
        QTest::addColumn<int>("second");
        QTest::addColumn<bool>("found");
        QTest::newRow("301 then 308: all adopted") << 308 << true;
        QTest::newRow("301 then 302: only the first") << 302 << false;
    }
    // The redirects form a chain from /old over /mid and /last to /new/, with the middle step's
    // status given by the row. The server answers only below /new, so the setup succeeds only if
    // the account's address moved all the way.
    void redirectedServerIsAdoptedOnlyForPermanentChains()
    {
        QFETCH(int, second);
        QFETCH(bool, found);
        startServer();
        _server->setPathPrefix(QStringLiteral("/new"));
        const QString base = _front->url().toString();
        // The optional slash lets the rule fit /old and /old/ alike, as the address may be asked
        // for in either form.
        _server->addFault(rule(QStringLiteral("GET ^/old/?$ status=301 header=Location:%1/mid").arg(base)));
        _server->addFault(rule(QStringLiteral("GET ^/mid$ status=%1 header=Location:%2/last").arg(second).arg(base)));
        _server->addFault(rule(QStringLiteral("GET ^/last$ status=301 header=Location:%1/new/").arg(base)));
        openWizard();
        typeAddress(base + QStringLiteral("/old"));
        clickNext();
        if (found) {
            QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_HttpCreds));
            QCOMPARE(wizard()->account()->url(), QUrl(base + QStringLiteral("/new/")));
        } else {
            auto *errorLabel = child<QLabel>("errorLabel");
            QTRY_VERIFY(errorLabel->isVisible());
            // A 302 is temporary, so the address may move over the 301 to /mid and no further,
            // even though the last step is a 301 again. No server answers below /mid, and the
            // check fails there.
            QCOMPARE(wizard()->account()->url(), QUrl(base + QStringLiteral("/mid")));
            QCOMPARE(wizard()->currentId(), int(WizardCommon::Page_ServerSetup));
        }
    }

    // Checks that a redirect of the authenticated PROPFIND moves the account as a whole. The rules
    // make up just enough of a server below /a to reach the password page: a status, a Basic
    // challenge and no user information.
    void redirectedLoginRebasesTheAccount()
    {
        startServer();
        _server->setPathPrefix(QStringLiteral("/b"));
        const QString base = _front->url().toString();
        // The server answers below /b; a login at /a is sent there.
        _server->addFault(rule(QStringLiteral("GET ^/a/status.php$ status=200 body={\"installed\":true,\"version\":\"23.0.4.1\",\"versionstring\":\"23.0.4\"}")));
        _server->addFault(rule(QStringLiteral("GET ^/a/?$ status=401 header=WWW-Authenticate:Basic")));
        _server->addFault(rule(QStringLiteral("GET ^/a/ocs/v1.php/cloud/user status=404")));
        _server->addFault(rule(QStringLiteral("PROPFIND ^/a/remote.php/dav/files/alice/$ status=301 header=Location:%1/b/remote.php/dav/files/alice/").arg(base)));
        openWizard();
        typeAddress(base + QStringLiteral("/a"));
        clickNext();
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_HttpCreds));
        // The user request below /a gets a 404, so in this test the name does not come from the
        // server.
        wizard()->account()->setDavUser(userName);
        typeCredentials(userName, password);
        clickNext();
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_AdvancedSetup));
        // The new address is the redirect's target without the DAV path:
        // base/b/remote.php/dav/files/alice/ leaves base/b.
        QCOMPARE(wizard()->account()->url(), QUrl(base + QStringLiteral("/b")));
    }

    void endlessLoginRedirectsStop_data()
    {
        QTest::addColumn<bool>("toHttp");
        QTest::newRow("loop") << false;
        QTest::newRow("https to http") << true;
    }
    void endlessLoginRedirectsStop()
    {
        QFETCH(bool, toHttp);
        startServer();
        if (toHttp) {
            // Replaces the plain front end by one that speaks TLS, in front of the same server.
            // The new one listens on another port, which is why base is read only afterwards.
            _front.reset(new HttpFrontEnd(_server.get()));
            QString error;
            QVERIFY2(_front->enableTls(&error), qPrintable(error));
            QVERIFY2(_front->listen(0, &error), qPrintable(error));
        }
        const QString base = _front->url().toString();
        // For the loop, the first PROPFIND is sent from / to /x/x, and the pattern also fits the
        // path there, so no request ever gets past the redirect. For the other row, the target is
        // the same port without TLS.
        const QString target = toHttp ? QStringLiteral("http://127.0.0.1:%1").arg(_front->port()) : base + QStringLiteral("/x/x");
        // Each redirect moves the server once more, for ever; or it leaves https.
        _server->addFault(rule(QStringLiteral("PROPFIND ^/(x/)*remote.php/dav/files/alice/$ status=301 header=Location:%1/remote.php/dav/files/alice/")
                                   .arg(target)));
        openWizard();
        // The handler belongs to the wizard's account, so it can be set only once the wizard
        // exists, and must be set before the address is checked over TLS.
        if (toHttp)
            wizard()->account()->setSslErrorHandler(new TrustOne(_front->certificate()));
        typeAddress(base);
        clickNext();
        QTRY_COMPARE_WITH_TIMEOUT(wizard()->currentId(), int(WizardCommon::Page_HttpCreds), 20000);
        typeCredentials(userName, password);
        clickNext();
        QLabel *errorLabel = nullptr;
        QTRY_VERIFY((errorLabel = wizard()->currentPage()->findChild<QLabel *>(QStringLiteral("errorLabel"))) && errorLabel->isVisible());
        QVERIFY2(errorLabel->text().startsWith(QStringLiteral("The authenticated request to the server was redirected to")), qPrintable(errorLabel->text()));
        int propfinds = 0;
        // Counts only PROPFINDs that carried the login, below whatever path they were sent to.
        for (const auto &r : _server->requestLog())
            propfinds += r.method == "PROPFIND" && r.path.endsWith(QLatin1String("/files/alice/")) && r.hasHeader("Authorization");
        // In the loop the first request and ten followed redirects make 11. For https to http it
        // stays at 1, so the password was not sent again over the plain connection.
        QCOMPARE(propfinds, toHttp ? 1 : 11);
        QVERIFY(wizard()->account()->url().scheme() == _front->url().scheme());
        QCOMPARE(wizard()->currentId(), int(WizardCommon::Page_HttpCreds));
    }

    void userInformationInTheAddressFillsTheFieldsOnly()
    {
        startServer();
        openWizard();
        QUrl withUser = _front->url();
        withUser.setUserName(userName);
        withUser.setPassword(password);
        typeAddress(withUser.toString());
        clickNext();
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_HttpCreds));
        QCOMPARE(child<QLineEdit>("leUsername")->text(), userName);
        QCOMPARE(child<QLineEdit>("lePassword")->text(), password);
        QVERIFY(wizard()->account()->url().userInfo().isEmpty());
        // Nothing is typed on this page: the values taken from the address are enough to log in.
        clickNext();
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_AdvancedSetup));
        QVERIFY(wizard()->account()->url().userInfo().isEmpty());
        QVERIFY(!wizard()->field(QStringLiteral("VYUrl")).toString().contains(password));
        verifyNoSecretsLogged({ password });
    }

    void failedTlsOffersPlainHttp()
    {
        startServer();
        _front.reset(new HttpFrontEnd(_server.get()));
        QString error;
        QVERIFY2(_front->enableTls(&error), qPrintable(error));
        QVERIFY2(_front->listen(0, &error), qPrintable(error));
        openWizard();
        int shown = 0;
        // Two clickers wait side by side, one for each dialog. Each polls on its own, so the order
        // in which they are set up does not matter.
        clickWhenShown(_clickers.get(), QStringLiteral("VYC__FernwoldConnectionMethodDialog"), QStringLiteral("btnNoTLS"), &shown);
        // The account's certificate question comes first; the user declines
        // the self-signed certificate.
        int asked = 0;
        // The certificate dialog has no button named Cancel, so clickWhenShown() falls back to the
        // one in its standard button box.
        clickWhenShown(_clickers.get(), QStringLiteral("VYC__SslErrorDialog"), QStringLiteral("Cancel"), &asked);
        typeAddress(_front->url().toString());
        clickNext();
        // The plain address is checked at once, and fails without a second offer.
        auto *leUrl = child<QLineEdit>("leUrl");
        // The offer keeps host and port and changes only the scheme. That port speaks TLS alone,
        // so the plain check is bound to fail as well.
        QTRY_COMPARE(leUrl->text(), QStringLiteral("http://127.0.0.1:%1").arg(_front->port()));
        auto *errorLabel = child<QLabel>("errorLabel");
        QTRY_VERIFY_WITH_TIMEOUT(errorLabel->isVisible() && errorLabel->text().contains(QStringLiteral("at http://")), 20000);
        // Exactly one of each: a failed http address must not lead to another offer of http.
        QCOMPARE(shown, 1);
        QCOMPARE(asked, 1);
        QCOMPARE(wizard()->currentId(), int(WizardCommon::Page_ServerSetup));
    }

    // An address typed without a scheme is tried over https first; the
    // plain-HTTP server refuses the TLS hello at once, and the wizard offers
    // plain HTTP, which finds the server.
    void addressWithoutSchemeOffersPlainHttp()
    {
        startServer();
        openWizard();
        int shown = 0;
        clickWhenShown(_clickers.get(), QStringLiteral("VYC__FernwoldConnectionMethodDialog"), QStringLiteral("btnNoTLS"), &shown);
        // Host and port without a scheme, pointing at the plain front end.
        typeAddress(QStringLiteral("127.0.0.1:%1").arg(_front->port()));
        clickNext();
        // Well before the 30 s an unanswered https check would take.
        QTRY_COMPARE_WITH_TIMEOUT(wizard()->currentId(), int(WizardCommon::Page_HttpCreds), 10000);
        QCOMPARE(shown, 1);
        QCOMPARE(child<QLineEdit>("leUrl")->text(), QStringLiteral("http://127.0.0.1:%1").arg(_front->port()));
        QCOMPARE(wizard()->account()->url().scheme(), QStringLiteral("http"));
        // At least one, because the number of status requests over plain HTTP is not what this
        // test is about.
        QVERIFY(countRequests("GET", QStringLiteral("/status.php"), 200) >= 1);
    }

    void strictTransportSecurityPreventsTheOffer()
    {
        startServer();
        _server->setStrictTransportSecurity(true);
        // The check has to fail after a working TLS connection: the server is reached and its
        // header counts, but the status request gets a 500.
        _server->addFault(rule(QStringLiteral("GET status.php$ status=500")));
        _front.reset(new HttpFrontEnd(_server.get()));
        QString error;
        QVERIFY2(_front->enableTls(&error), qPrintable(error));
        QVERIFY2(_front->listen(0, &error), qPrintable(error));
        openWizard();
        wizard()->account()->setSslErrorHandler(new TrustOne(_front->certificate()));
        int shown = 0;
        clickWhenShown(_clickers.get(), QStringLiteral("VYC__FernwoldConnectionMethodDialog"), QStringLiteral("btnBack"), &shown);
        typeAddress(_front->url().toString());
        clickNext();
        auto *errorLabel = child<QLabel>("errorLabel");
        QTRY_VERIFY_WITH_TIMEOUT(errorLabel->isVisible(), 20000);
        // The clicker polls every 20 ms, so 100 ms gives it several chances to see a dialog that
        // shows only after the error label.
        QTest::qWait(100);
        QCOMPARE(shown, 0);
    }

    void clientCertificateFromABundle()
    {
        // Declared first, so that the temporary files are still there for everything below that
        // reads them.
        ClientCertificates certs;
        QVERIFY(certs.make());
        startServer();
        _front.reset(new HttpFrontEnd(_server.get()));
        QString error;
        QVERIFY2(_front->enableTls(&error), qPrintable(error));
        // Set before listening, so that no connection gets in without the certificate being asked
        // for. Clients must show one issued by the CA made above.
        _front->requireClientCertificate(QSslCertificate::fromPath(certs.path("ca.pem")));
        QVERIFY2(_front->listen(0, &error), qPrintable(error));
        openWizard();
        // Only the certificate question lets the self-signed server in.
        wizard()->account()->setSslErrorHandler(new TrustOne(_front->certificate()));
        int shown = 0;
        clickWhenShown(_clickers.get(), QStringLiteral("VYC__FernwoldConnectionMethodDialog"), QStringLiteral("btnClientSideTLS"), &shown);
        typeAddress(_front->url().toString());
        clickNext();

        QWidget *certDialog = nullptr;
        // The dialog appears only after the failed check and the click on the offer, so it is
        // looked up at every poll.
        QTRY_VERIFY_WITH_TIMEOUT((certDialog = wizard()->findChild<QDialog *>(QStringLiteral("VYC__AddCertificateDialog"))) && certDialog->isVisible(), 20000);
        QCOMPARE(shown, 1);
        // Fills in and confirms the dialog as a user would. It is used twice on the same dialog,
        // so both fields are emptied first.
        auto fill = [&](const QString &path, const QString &pw) {
            auto *pathEdit = certDialog->findChild<QLineEdit *>(QStringLiteral("lineEditCertificatePath"));
            auto *pwEdit = certDialog->findChild<QLineEdit *>(QStringLiteral("lineEditPWDCertificate"));
            QCOMPARE(pwEdit->echoMode(), QLineEdit::Password);
            pathEdit->clear();
            pwEdit->clear();
            QTest::keyClicks(pathEdit, path);
            QTest::keyClicks(pwEdit, pw);
            QTest::mouseClick(static_cast<QWidget *>(certDialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok)), Qt::LeftButton);
        };
        // A wrong password brings the dialog back with the error.
        fill(certs.path("client.p12"), QStringLiteral("wrong"));
        QTRY_VERIFY(certDialog->isVisible());
        QCOMPARE(certDialog->findChild<QLabel *>(QStringLiteral("labelErrorCertif"))->text(), QStringLiteral("Could not load certificate. Maybe wrong password?"));
        // A bundle that could not be opened must leave nothing behind in the wizard.
        QVERIFY(wizard()->_clientCertBundle.isEmpty());

        fill(certs.path("client.p12"), QStringLiteral("bundle-pw"));
        // Next is not clicked again: a bundle that loads makes the wizard repeat the server check
        // by itself, this time with the certificate.
        QTRY_COMPARE_WITH_TIMEOUT(wizard()->currentId(), int(WizardCommon::Page_HttpCreds), 20000);
        QVERIFY(!wizard()->_clientCertBundle.isEmpty());
        // The dialog forgets the path once the bundle is accepted.
        QVERIFY(certDialog->findChild<QLineEdit *>(QStringLiteral("lineEditCertificatePath"))->text().isEmpty());

        typeCredentials(userName, password);
        clickNext();
        QTRY_COMPARE_WITH_TIMEOUT(wizard()->currentId(), int(WizardCommon::Page_AdvancedSetup), 20000);
        QCOMPARE(countRequests("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/"), 207, "getlastmodified"), 1);
        verifyNoSecretsLogged({ password, QStringLiteral("bundle-pw") });
    }

    void oauthLoginInTheBrowser()
    {
        startServer(TestServer::LoginMethod::OAuth2, QStringLiteral("11.0.2.1"));
        StandInBrowser browser(userName, password);
        openWizard();
        typeAddress(_front->url().toString());
        clickNext();
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_AdvancedSetup));
        QCOMPARE(_server->oauth2().codeExchangeCount(), 1);
        QCOMPARE(browser.lastAnswer().status, 200);
        QCOMPARE(browser.lastAnswer().body, QByteArray("<h1>Login Successful</h1><p>You can close this window.</p>"));
        // The link carries a state and a PKCE challenge.
        const QUrlQuery link(browser.opened.value(0));
        QVERIFY(!link.queryItemValue(QStringLiteral("state")).isEmpty());
        QCOMPARE(link.queryItemValue(QStringLiteral("code_challenge_method")), QStringLiteral("S256"));
        QVERIFY(!link.queryItemValue(QStringLiteral("code_challenge")).isEmpty());
        // The authenticated test used the token.
        QCOMPARE(countRequests("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/"), 207, "getlastmodified"), 1);
        QCOMPARE(wizard()->account()->davUser(), userName);
        // No secret of the login reaches the log: password, client secret,
        // tokens, nor the code the browser brought back.
        auto *creds = qobject_cast<HttpCredentials *>(wizard()->account()->credentials());
        QVERIFY(creds && !creds->password().isEmpty());
        QString code;
        // The browser's visits include pages of the server and the final redirect to the wizard's
        // listener on localhost. Only the latter brings the code.
        for (const auto &answer : browser.answers) {
            if (answer.url.host() == QLatin1String("localhost"))
                code = QUrlQuery(answer.url).queryItemValue(QStringLiteral("code"));
        }
        QVERIFY(!code.isEmpty());
        verifyNoSecretsLogged({ password, Theme::instance()->oauthClientSecret(), creds->password(), code });
    }

    void forcedOverrideAddressChecksItself()
    {
        startServer();
        // Kept before the run, because starting with an override in the configuration changes the
        // theme, which is one object for the whole process.
        const QString brandAddress = Theme::instance()->overrideServerUrl();
        ConfigFile().setOverrideServerUrl(_front->url().toString());
        FernwoldSetupWizard::runWizard(&_receiver, SLOT(done(int)));
        // Can go at once: the wizard has read it by the time runWizard() returns, and later tests
        // must not find it.
        ConfigFile().setOverrideServerUrl(QString());
        QVERIFY(wizard());
        // No click: the given address is checked at once.
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_HttpCreds));
        QCOMPARE(countRequests("GET", QStringLiteral("/status.php"), 200), 1);
        QVERIFY(!child<QLineEdit>("leUrl")->isEnabled());
        // Puts the theme back as it was. A later test expects the brand's address in the field and
        // no forced override.
        Theme::instance()->setOverrideServerUrl(brandAddress);
        Theme::instance()->setForceOverrideServerUrl(false);
        Theme::instance()->setStartLoginFlowAutomatically(false);
    }

    void failedTestAfterBrowserLoginGoesBackToTheAddressPage()
    {
        startServer(TestServer::LoginMethod::OAuth2, QStringLiteral("11.0.2.1"));
        // Only the first PROPFIND fails, so the browser login itself succeeds and just the test
        // after it goes wrong.
        _server->addFault(rule(QStringLiteral("PROPFIND ^/remote.php/dav/files/alice/$ status=503 times=1")));
        StandInBrowser browser(userName, password);
        openWizard();
        typeAddress(_front->url().toString());
        clickNext();
        // The browser pages show no errors: the address page does.
        auto *errorLabel = child<QLabel>("errorLabel");
        QTRY_VERIFY_WITH_TIMEOUT(wizard()->currentId() == int(WizardCommon::Page_ServerSetup) && errorLabel->isVisible(), 20000);
        QVERIFY(!errorLabel->text().isEmpty());
        // The code was exchanged once, so the error comes from the PROPFIND and not from the
        // login.
        QCOMPARE(_server->oauth2().codeExchangeCount(), 1);
    }

    void oauthPageLinksAndANewFlowPerVisit()
    {
        startServer(TestServer::LoginMethod::OAuth2, QStringLiteral("11.0.2.1"));
        StandInBrowser browser(userName, password);
        browser.logIn = false;
        openWizard();
        typeAddress(_front->url().toString());
        clickNext();
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_OAuthCreds));
        QTRY_COMPARE(browser.opened.size(), 1);
        const QUrl first = browser.opened.first();
        QVERIFY(!wizard()->button(QWizard::NextButton)->isEnabled());

        QTest::mouseClick(child<QAbstractButton>("copyLinkButton"), Qt::LeftButton);
        // The clipboard gets the percent-encoded form, which can be pasted into any browser
        // unchanged.
        QCOMPARE(QApplication::clipboard()->text(), QString::fromUtf8(first.toEncoded()));
        QTest::mouseClick(child<QAbstractButton>("openLinkButton"), Qt::LeftButton);
        QCOMPARE(browser.opened.size(), 2);
        // The button opens the same link again. It does not begin a new login, whose state would
        // differ.
        QCOMPARE(browser.opened.at(1), first);

        // Back and forth again: a new flow on a new port.
        QTest::mouseClick(wizard()->button(QWizard::BackButton), Qt::LeftButton);
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_ServerSetup));
        // The login link names the wizard's local listener in redirect_uri; its port is taken out
        // to test that the listener has closed.
        const auto oldPort = quint16(QUrl(QUrlQuery(first).queryItemValue(QStringLiteral("redirect_uri"))).port());
        QTcpSocket closedListener;
        closedListener.connectToHost(QHostAddress::LocalHost, oldPort);
        QVERIFY(!closedListener.waitForConnected(2000));
        clickNext();
        QTRY_COMPARE(wizard()->currentId(), int(WizardCommon::Page_OAuthCreds));
        // The third opening: the first visit, the button, and now the new visit.
        QTRY_COMPARE(browser.opened.size(), 3);
        QVERIFY(QUrlQuery(browser.opened.at(2)).queryItemValue(QStringLiteral("redirect_uri"))
            != QUrlQuery(first).queryItemValue(QStringLiteral("redirect_uri")));
    }

    void oauthRedirectWithAWrongStateIsRefused()
    {
        startServer(TestServer::LoginMethod::OAuth2, QStringLiteral("11.0.2.1"));
        StandInBrowser browser(userName, password);
        // Changes only the redirect to localhost. Addresses on the server pass untouched, so the
        // login there succeeds and the wizard gets a real code with a wrong state.
        browser.rewriteRedirect = [](const QUrl &url) {
            if (url.host() != QLatin1String("localhost"))
                return url;
            QUrlQuery q(url);
            // Removed before the new one is added, because addQueryItem() appends and the link
            // would carry two states.
            q.removeAllQueryItems(QStringLiteral("state"));
            q.addQueryItem(QStringLiteral("state"), QStringLiteral("forged"));
            QUrl forged = url;
            forged.setQuery(q);
            return forged;
        };
        QSignalSpy visits(&browser, &StandInBrowser::visitDone);
        openWizard();
        typeAddress(_front->url().toString());
        clickNext();
        // The wizard's page does not change here, so the browser's finished visit is the only sign
        // that the redirect has been answered.
        QTRY_COMPARE(visits.count(), 1);
        QCOMPARE(browser.lastAnswer().status, 404);
        // The wrong state has to be noticed before the code is used: the server saw no attempt to
        // exchange it.
        QCOMPARE(_server->oauth2().codeExchangeCount(), 0);
        QCOMPARE(wizard()->currentId(), int(WizardCommon::Page_OAuthCreds));
    }

    void oauthTokenReplyFaults_data()
    {
        QTest::addColumn<QJsonObject>("overrides");
        QTest::addColumn<QString>("page");
        // The error text comes from the server and ends up on a page in the user's browser, so its
        // markup has to arrive there escaped.
        QTest::newRow("error") << QJsonObject { { QStringLiteral("error"), QStringLiteral("<b>denied</b>") } }
                               << QStringLiteral("Error returned from the server: <em>&lt;b&gt;denied&lt;/b&gt;</em>");
        // The rest of the reply is complete; the lower-case spelling alone makes it unacceptable.
        QTest::newRow("token type in other case") << QJsonObject { { QStringLiteral("token_type"), QStringLiteral("bearer") } }
                                                  << QStringLiteral("The reply from the server did not contain all expected fields");
        QTest::newRow("no refresh token") << QJsonObject { { QStringLiteral("refresh_token"), QString() } }
                                          << QStringLiteral("The reply from the server did not contain all expected fields");
    }
    void oauthTokenReplyFaults()
    {
        QFETCH(QJsonObject, overrides);
        QFETCH(QString, page);
        startServer(TestServer::LoginMethod::OAuth2, QStringLiteral("11.0.2.1"));
        _server->oauth2().setCodeReplyOverrides(overrides);
        StandInBrowser browser(userName, password);
        QSignalSpy visits(&browser, &StandInBrowser::visitDone);
        openWizard();
        typeAddress(_front->url().toString());
        clickNext();
        QTRY_COMPARE(visits.count(), 1);
        QCOMPARE(browser.lastAnswer().status, 500);
        QCOMPARE(QString::fromUtf8(browser.lastAnswer().body), QStringLiteral("<h1>Login Error</h1><p>%1</p>").arg(page));
        QTRY_VERIFY(wizard()->currentPage()->findChild<QLabel *>(QStringLiteral("errorLabel"))->isVisible());
        QCOMPARE(wizard()->currentId(), int(WizardCommon::Page_OAuthCreds));
    }

    void oauthWithoutBrowserFallsBackToPassword()
    {
        startServer(TestServer::LoginMethod::OAuth2, QStringLiteral("11.0.2.1"));
        // The desktop cannot open web links. Its own opener is not asked:
        // once it has found a browser it keeps it for the whole process.
        CannotOpenLinks desktop;
        openWizard();
        typeAddress(_front->url().toString());
        clickNext();
        // A loaded machine may take its time over the server's checks.
        QTRY_COMPARE_WITH_TIMEOUT(wizard()->currentId(), int(WizardCommon::Page_HttpCreds), 30000);
        QVERIFY(child<QLineEdit>("leUsername")->isVisible());

        // The password login then works as on a server without OAuth2.
        typeCredentials(userName, password);
        clickNext();
        QTRY_COMPARE_WITH_TIMEOUT(wizard()->currentId(), int(WizardCommon::Page_AdvancedSetup), 30000);
        QCOMPARE(countRequests("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/"), 207, "getlastmodified"), 1);
        QCOMPARE(wizard()->account()->davUser(), userName);
        // The wizard got here by the password alone, with no code ever exchanged.
        QCOMPARE(_server->oauth2().codeExchangeCount(), 0);
        verifyNoSecretsLogged({ password });
    }

    void oneWizardAtATimeAndClosingRejectsOnce()
    {
        startServer();
        openWizard();
        FernwoldWizard *first = wizard();
        // A second start while one wizard runs must hand back the running one, not open another.
        FernwoldSetupWizard::runWizard(&_receiver, SLOT(done(int)));
        QCOMPARE(wizard(), first);
        wizard()->close();
        QTRY_VERIFY(!FernwoldSetupWizard::runningWizard());
        QTRY_COMPARE(_receiver.results, QList<int>() << int(QDialog::Rejected));
        // Runs the events still waiting, so that a second report of the same closing would be in
        // the list before it is counted.
        QTest::qWait(0);
        QCOMPARE(_receiver.results.size(), 1);
        // Nothing was saved.
        QVERIFY(!QFile::exists(_confDir.filePath(QStringLiteral("brennova.cfg")))
            || !QSettings(_confDir.filePath(QStringLiteral("brennova.cfg")), QSettings::IniFormat).childGroups().contains(QStringLiteral("Accounts")));
        // A new set-up starts afresh on the address page, with the brand's address.
        openWizard();
        // Nothing typed in an earlier run may remain. This also relies on the override test having
        // put the theme back.
        QCOMPARE(child<QLineEdit>("leUrl")->text(), Theme::instance()->overrideServerUrl());
        QVERIFY(!Theme::instance()->forceOverrideServerUrl());
    }
};

// Provides main() with a QApplication, which the widgets need. The moc include has to stay after
// it, as the classes with Q_OBJECT are declared in this source file and not in a header.
QTEST_MAIN(TestSetupWizard)
#include "testsetupwizard.moc"
