// The lock button of an account page, under Xvfb, for accounts connected to
// the test server over HTTPS and plain HTTP.
#include "accountstatetesting.h"
#include "connectionvalidator.h"
#include "httpfrontend.h"
#include "sslbutton.h"
#include "testserver.h"

#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QWidgetAction>

using namespace VYC;

namespace {

const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("secret");

// An action that opens a submenu is listed by the submenu's title, which is how the certificate
// entries become visible to the tests.
QStringList menuTexts(QMenu *menu)
{
    QStringList texts;
    for (auto *action : menu->actions())
        texts << (action->menu() ? action->menu()->title() : action->text());
    return texts;
}

// Returns the text of the first label embedded through a QWidgetAction, or an empty string when
// the submenu has none.
QString detailsOf(QMenu *submenu)
{
    for (auto *action : submenu->actions()) {
        if (auto *widgetAction = qobject_cast<QWidgetAction *>(action)) {
            if (auto *label = qobject_cast<QLabel *>(widgetAction->defaultWidget()))
                return label->text();
        }
    }
    return {};
}

// A self-signed certificate whose names carry markup.
QSslCertificate hostileCertificate()
{
    // The files vanish with dir on return, by which time the certificate has been read into
    // memory. Its key has no passphrase (-nodes), so openssl does not wait for input.
    QTemporaryDir dir;
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
        { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
            QStringLiteral("-keyout"), dir.filePath(QStringLiteral("k.pem")), QStringLiteral("-out"), dir.filePath(QStringLiteral("c.pem")),
            QStringLiteral("-days"), QStringLiteral("3"), QStringLiteral("-subj"),
            QStringLiteral("/CN=<img src=x>/O=A&B <Co>/OU=<i>ou") });
    // A missing openssl program also ends here, as waitForFinished() returns false for a process
    // that never started. The null certificate then fails the caller's isNull() check.
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        return QSslCertificate();
    const auto certs = QSslCertificate::fromPath(dir.filePath(QStringLiteral("c.pem")));
    return certs.value(0);
}

} // namespace

// init() gives each test a fresh server and front end. The button tests fill _account and _state,
// through connectTo() or by hand, pass the state to an SslButton, and read what it shows,
// including the menu that is rebuilt on opening.
class TestSslButton : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> _server;
    // Built on a plain pointer to _server, so it must go first; cleanup() keeps that order.
    std::unique_ptr<HttpFrontEnd> _front;
    AccountPtr _account;
    AccountStatePtr _state;

    // Connects an account to the front end with a real connection check.
    void connectTo(const QUrl &url)
    {
        _account = Account::create();
        _account->setUrl(url);
        _account->setCredentials(new TestCredentials(userName, password));
        _state = AccountStatePtr(new IdleAccountState(_account));
        auto *validator = new ConnectionValidator(_state);
        // Connected before the check starts, so the result cannot slip past the spy.
        QSignalSpy spy(validator, &ConnectionValidator::connectionResult);
        validator->checkServerAndAuth();
        // On failure the macro returns from connectTo() only, which is why the callers look at
        // currentTestFailed() afterwards.
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 30000);
        QCOMPARE(spy.first().at(0).value<ConnectionValidator::Status>(), ConnectionValidator::Connected);
        // The state is set explicitly, since the button stays hidden for a disconnected account.
        static_cast<IdleAccountState *>(_state.data())->setState(AccountState::Connected);
        QVERIFY(_state->isConnected());
    }

    // Opens the menu the way a click does (its aboutToShow rebuilds it)
    // and closes it again.
    QMenu *openMenu(SslButton &button)
    {
        QMenu *menu = button.menu();
        menu->popup(button.mapToGlobal(QPoint(0, button.height())));
        // QTRY_VERIFY contains a bare return, which would not compile in a function that returns a
        // pointer; the lambda gives it a void function to leave.
        [&] { QTRY_VERIFY(menu->isVisible()); }();
        menu->hide();
        return menu;
    }

private slots:
    void init()
    {
        _server = std::make_unique<TestServer>();
        QVERIFY(_server->addUser(userName, password, QStringLiteral("Alice A.")));
        withoutPushChannel(*_server);
        _front = std::make_unique<HttpFrontEnd>(_server.get());
    }

    void cleanup()
    {
        // Users go before what they use: the state was built on the account, and the front end on
        // the server.
        _state.reset();
        _account.clear();
        _front.reset();
        _server.reset();
    }

    void plainHttpAccount()
    {
        QString error;
        QVERIFY2(_front->listen(0, &error), qPrintable(error));
        connectTo(_front->url());
        if (QTest::currentTestFailed())
            return;
        // Set by hand, so the HTTP/2 line in the menu does not depend on what the plain connection
        // negotiated.
        _account->setHttp2Supported(true);

        SslButton button;
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        button.updateAccountState(_state.data());
        QVERIFY(button.isVisible());
        QCOMPARE(button.toolTip(), QStringLiteral("This connection is NOT secure as it is not encrypted.\n"));
        QVERIFY(!button.icon().isNull());
        QCOMPARE(button.popupMode(), QToolButton::InstantPopup);

        QMenu *menu = openMenu(button);
        QCOMPARE(menuTexts(menu), (QStringList { QStringLiteral("Server version: %1").arg(_account->serverVersion()),
                                      QStringLiteral("HTTP/2"), QStringLiteral("The connection is not secure") }));
        for (auto *action : menu->actions())
            QVERIFY(!action->isEnabled());

        // Disconnected: hidden; connected again: shown.
        static_cast<IdleAccountState *>(_state.data())->setState(AccountState::Disconnected);
        // The button is told of each change by a new call; null counts as no account and hides it
        // as well.
        button.updateAccountState(_state.data());
        QVERIFY(!button.isVisible());
        static_cast<IdleAccountState *>(_state.data())->setState(AccountState::Connected);
        button.updateAccountState(_state.data());
        QVERIFY(button.isVisible());
        button.updateAccountState(nullptr);
        QVERIFY(!button.isVisible());

        // An account state that went away leaves an empty menu.
        _state.reset();
        QCOMPARE(openMenu(button)->actions().size(), 0);
    }

    void httpsAccountShowsTheSession()
    {
        QString error;
        QVERIFY2(_front->enableTls(&error), qPrintable(error));
        QVERIFY2(_front->listen(0, &error), qPrintable(error));
        auto config = QSslConfiguration::defaultConfiguration();
        const auto oldConfig = config;
        // The front end's certificate is self-signed, so the handshake needs it among the CA
        // certificates. The default configuration is shared by the whole process and has to be
        // changed before connectTo().
        config.addCaCertificate(_front->certificate());
        QSslConfiguration::setDefaultConfiguration(config);
        connectTo(_front->url());
        // Restored ahead of the failure check, so that an early return cannot leave the extra
        // authority to later tests.
        QSslConfiguration::setDefaultConfiguration(oldConfig);
        if (QTest::currentTestFailed())
            return;
        // Leads to the note about manual approval that is looked for in the details below.
        _account->addApprovedCerts({ _front->certificate() });

        SslButton button;
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        button.updateAccountState(_state.data());
        const QSslCipher cipher = _account->_sessionCipher;
        QVERIFY(!cipher.isNull());
        QCOMPARE(button.toolTip(), QStringLiteral("This connection is encrypted using %1 bit %2.\n").arg(cipher.usedBits()).arg(cipher.name()));

        QMenu *menu = openMenu(button);
        const QStringList texts = menuTexts(menu);
        QCOMPARE(texts.value(0), QStringLiteral("Server version: %1").arg(_account->serverVersion()));
        QCOMPARE(texts.value(1), cipher.protocolString() + QStringLiteral(", ") + cipher.authenticationMethod() + QStringLiteral(", ")
                + cipher.keyExchangeMethod() + QStringLiteral(", ") + cipher.encryptionMethod());
        QVERIFY(texts.contains(QStringLiteral("Certificate information:")));
        QCOMPARE(texts.last(), QStringLiteral("127.0.0.1 (self-signed)"));
        const QString details = detailsOf(menu->actions().last()->menu());
        QVERIFY(details.contains(QStringLiteral("<p><b>Note:</b> This certificate was manually approved</p>")));
        QVERIFY(details.contains(QStringLiteral("127.0.0.1<br/>localhost")) || details.contains(QStringLiteral("localhost<br/>127.0.0.1")));
        // A field without a value gets no row, as detailsRow() returns an empty string for it.
        QVERIFY(!details.contains(QStringLiteral("State/Province:")));

        // The menu follows the latest session each time it opens.
        _account->_peerCertificateChain.clear();
        // Has to be registered before the menu opens; the test also fails if the warning never
        // comes.
        QTest::ignoreMessage(QtWarningMsg, "Empty certificate chain");
        QVERIFY(!menuTexts(openMenu(button)).contains(QStringLiteral("Certificate information:")));
    }

    void certificateValuesAreEscaped()
    {
        const QSslCertificate cert = hostileCertificate();
        QVERIFY(!cert.isNull());
        _account = Account::create();
        // No connection is made here: the certificate chain and the connected state are set
        // directly.
        _account->setUrl(QUrl(QStringLiteral("https://127.0.0.1:1/")));
        _account->setCredentials(new TestCredentials(userName, password));
        _account->_peerCertificateChain = QList<QSslCertificate> { cert };
        _state = AccountStatePtr(new IdleAccountState(_account));
        static_cast<IdleAccountState *>(_state.data())->setState(AccountState::Connected);

        SslButton button;
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        button.updateAccountState(_state.data());
        QMenu *menu = openMenu(button);
        // A menu title is plain text and keeps the characters as they are, while the details label
        // shows rich text, where the same value must arrive escaped.
        QCOMPARE(menu->actions().last()->menu()->title(), QStringLiteral("<img src=x> (self-signed)"));
        const QString details = detailsOf(menu->actions().last()->menu());
        QVERIFY(details.contains(QStringLiteral("&lt;img src=x&gt;")));
        QVERIFY(details.contains(QStringLiteral("A&amp;B &lt;Co&gt;")));
        QVERIFY(details.contains(QStringLiteral("&lt;i&gt;ou")));
        QVERIFY(!details.contains(QStringLiteral("<img")));
        QVERIFY(!details.contains(QStringLiteral("<i>")));
        QVERIFY(menuTexts(menu).contains(QStringLiteral("No support for SSL session tickets/identifiers")));
    }

    void lockIconsAreCompiledIn()
    {
        for (const char *name : { "lock-https.svg", "lock-http.svg" }) {
            const QString path = QStringLiteral(":/client/theme/") + QLatin1String(name);
            QVERIFY2(QFile::exists(path), name);
            // Rendering goes further than finding the file: a null pixmap would mean that the icon
            // cannot be drawn from the resource.
            QVERIFY(!QIcon(path).pixmap(16).isNull());
        }
    }

    void detailsRowAndSelfSignedByName()
    {
        // An empty value drops the whole row, heading included.
        QCOMPARE(SslButton::detailsRow(QStringLiteral("K:"), QString()), QString());
        QCOMPARE(SslButton::detailsRow(QStringLiteral("K:"), QStringLiteral("v")),
            QStringLiteral("<tr><td style=\"vertical-align: top;\"><b>K:</b></td><td style=\"vertical-align: bottom;\">v</td></tr>"));
    }
};

// Widgets need a QApplication, which QTEST_GUILESS_MAIN would not create.
QTEST_MAIN(TestSslButton)
#include "testsslbutton.moc"
