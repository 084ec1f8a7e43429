// Asking the user again when the server refused an account's secret: the
// password prompt for Basic servers and the OAuth2 browser login for OAuth2
// servers, with the new secret read back from the keychain by secret-tool.
#include <QtTest>

#include <QInputDialog>
#include <QLabel>
#include <QProcess>

#include "account.h"
#include "configfile.h"
#include "creds/httpcredentialsgui.h"
#include "httpfrontend.h"
#include "standinbrowser.h"
#include "testserver.h"
#include "theme.h"

using namespace VYC;

namespace {

const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("s3cret-Passw0rd");

// The keychain entry as another program sees it.
QString secretTool(const QString &key)
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
        { QStringLiteral("lookup"), QStringLiteral("user"), key, QStringLiteral("server"), Theme::instance()->appName() });
    if (!tool.waitForFinished(20000))
        return QStringLiteral("<secret-tool did not finish>");
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// Gives the test a hand on what the keychain read left behind.
class ProbedCredentials : public HttpCredentialsGui
{
public:
    using HttpCredentialsGui::HttpCredentialsGui;
    void setFetchError(const QString &error) { _fetchErrorString = error; }
    void setPreviousPassword(const QString &previous) { _previousPassword = previous; }
};

QInputDialog *passwordDialog()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<QInputDialog *>(w)) {
            if (dialog->isVisible())
                return dialog;
        }
    }
    return nullptr;
}

} // namespace

class TestHttpCredentialsGui : public QObject
{
    Q_OBJECT

    QTemporaryDir _confDir;
    std::unique_ptr<TestServer> _server;
    std::unique_ptr<HttpFrontEnd> _front;
    int _accountCounter = 0;

    void startServer(TestServer::LoginMethod method, const QString &version)
    {
        _server.reset(new TestServer);
        QVERIFY(_server->addUser(userName, password));
        _server->setVersion(version, version);
        _server->setLoginMethod(method);
        _server->oauth2().setClient(Theme::instance()->oauthClientId(), Theme::instance()->oauthClientSecret());
        _front.reset(new HttpFrontEnd(_server.get()));
        QString error;
        QVERIFY2(_front->listen(0, &error), qPrintable(error));
    }

    AccountPtr makeAccount(AbstractCredentials *creds, const QString &version)
    {
        auto account = Account::create();
        account->setUrl(_front->url());
        account->setProperty("id", QString::number(++_accountCounter));
        account->setServerVersion(version);
        account->setDavUser(userName);
        account->setCredentials(creds);
        return account;
    }

    QString keyOf(const AccountPtr &account) const
    {
        return AbstractCredentials::keychainKey(account->url().toString(), userName, account->id());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
    }

    void cleanup()
    {
        while (QInputDialog *dialog = passwordDialog())
            dialog->reject();
        _front.reset();
        _server.reset();
    }

    void basicServerGetsThePasswordPrompt_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("linkPath");
        QTest::newRow("13 and later") << QStringLiteral("23.0.4") << QStringLiteral("/index.php/settings/user/security");
        QTest::newRow("12") << QStringLiteral("12.0.5") << QStringLiteral("/index.php/settings/personal#security");
        QTest::newRow("11") << QStringLiteral("11.0.0") << QStringLiteral("/index.php/settings/user/security#security");
        QTest::newRow("before 11: no link") << QStringLiteral("10.0.0") << QString();
    }
    void basicServerGetsThePasswordPrompt()
    {
        QFETCH(QString, version);
        QFETCH(QString, linkPath);
        startServer(TestServer::LoginMethod::Basic, version);
        auto *creds = new ProbedCredentials(userName, QStringLiteral("stale"), QByteArray(), QByteArray());
        auto account = makeAccount(creds, version);
        creds->setPreviousPassword(QStringLiteral("stale"));
        creds->setFetchError(QStringLiteral("No <keyring> & co"));
        QSignalSpy asked(creds, &AbstractCredentials::asked);
        creds->askFromUser();

        QInputDialog *dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = passwordDialog()), 20000);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Enter Password"));
        QCOMPARE(dialog->textEchoMode(), QLineEdit::Password);
        QCOMPARE(dialog->textValue(), QStringLiteral("stale"));
        const QString text = dialog->labelText();
        QVERIFY(text.startsWith(QStringLiteral("Please enter %1 password:<br><br>Username: alice<br>").arg(Theme::instance()->appNameGUI())));
        if (linkPath.isEmpty()) {
            QVERIFY(!text.contains(QStringLiteral("app password")));
        } else {
            QVERIFY2(text.contains(QStringLiteral("<a href=\"%1%2\">Click here</a>").arg(_front->url().toString(), linkPath.toHtmlEscaped())),
                qPrintable(text));
        }
        QVERIFY(text.contains(QStringLiteral("Reading from keychain failed with error: \"No &lt;keyring&gt; &amp; co\"")));
        QCOMPARE(asked.count(), 0);

        dialog->setTextValue(password);
        dialog->accept();
        QTRY_COMPARE(asked.count(), 1);
        QVERIFY(creds->ready());
        QTRY_COMPARE_WITH_TIMEOUT(secretTool(keyOf(account)), password, 10000);
        QTest::qWait(50);
        QCOMPARE(asked.count(), 1);
    }

    void cancelledPromptEndsTheAskOnce()
    {
        startServer(TestServer::LoginMethod::Basic, QStringLiteral("23.0.4"));
        auto *creds = new HttpCredentialsGui(userName, QStringLiteral("stale"), QByteArray(), QByteArray());
        auto account = makeAccount(creds, QStringLiteral("23.0.4"));
        QSignalSpy asked(creds, &AbstractCredentials::asked);
        creds->askFromUser();
        QInputDialog *dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = passwordDialog()), 20000);
        dialog->reject();
        QTRY_COMPARE(asked.count(), 1);
        QCOMPARE(creds->password(), QStringLiteral("stale"));
    }

    void oauthServerLogsInAgainInTheBrowser()
    {
        startServer(TestServer::LoginMethod::OAuth2, QStringLiteral("11.0.2"));
        StandInBrowser browser(userName, password);
        const auto old = _server->oauth2().issue(userName);
        _server->oauth2().revokeRefreshTokens();
        auto *creds = new HttpCredentialsGui(userName, old.accessToken, old.refreshToken, QByteArray(), QByteArray());
        auto account = makeAccount(creds, QStringLiteral("11.0.2"));
        QSignalSpy asked(creds, &AbstractCredentials::asked);
        QSignalSpy linkChanged(creds, &HttpCredentialsGui::authorisationLinkChanged);
        QVERIFY(creds->authorisationLink().isEmpty());
        creds->askFromUser();
        QTRY_COMPARE_WITH_TIMEOUT(asked.count(), 1, 20000);
        // The browser was sent to log in as the account's user.
        QCOMPARE(QUrlQuery(browser.opened.value(0)).queryItemValue(QStringLiteral("user")), userName);
        QCOMPARE(_server->oauth2().codeExchangeCount(), 1);
        QVERIFY(creds->ready());
        QVERIFY(creds->password() != old.accessToken);
        QCOMPARE(_server->oauth2().userForAccessToken(creds->password()), userName);
        QTRY_COMPARE_WITH_TIMEOUT(secretTool(keyOf(account)).isEmpty(), false, 10000);
        QVERIFY(secretTool(keyOf(account)) != old.refreshToken);
        QVERIFY(linkChanged.count() >= 1);
        QTRY_VERIFY(creds->authorisationLink().isEmpty());
    }

    void oauthLoginAsAnotherUserIsRefused()
    {
        startServer(TestServer::LoginMethod::OAuth2, QStringLiteral("11.0.2"));
        _server->oauth2().setCodeReplyOverrides(QJsonObject { { QStringLiteral("user_id"), QStringLiteral("<i>mallory</i>") } });
        StandInBrowser browser(userName, password);
        QSignalSpy visits(&browser, &StandInBrowser::visitDone);
        auto *creds = new HttpCredentialsGui(userName, QStringLiteral("old-token"), QStringLiteral("old-refresh"), QByteArray(), QByteArray());
        auto account = makeAccount(creds, QStringLiteral("11.0.2"));
        QSignalSpy asked(creds, &AbstractCredentials::asked);
        creds->askFromUser();
        QTRY_COMPARE_WITH_TIMEOUT(visits.count(), 1, 20000);
        const QString page = QString::fromUtf8(browser.lastAnswer().body);
        QVERIFY(page.startsWith(QStringLiteral("<h1>Wrong account</h1>")));
        QVERIFY(page.contains(QStringLiteral("<em>&lt;i&gt;mallory&lt;/i&gt;</em>")));
        QVERIFY(!page.contains(QStringLiteral("<i>mallory")));
        QTest::qWait(100);
        QCOMPARE(asked.count(), 0);
        // The tokens of that login are not taken.
        QCOMPARE(_server->oauth2().codeExchangeCount(), 1);
        QVERIFY(_server->oauth2().userForAccessToken(creds->password()).isEmpty());
        // The flow is still open for the right user.
        QVERIFY(!creds->authorisationLink().isEmpty());
    }

    void oauthWithoutBrowserFallsBackToThePrompt()
    {
        startServer(TestServer::LoginMethod::OAuth2, QStringLiteral("11.0.2"));
        QTemporaryDir emptyPath;
        const QByteArray oldPath = qgetenv("PATH");
        qputenv("PATH", emptyPath.path().toLocal8Bit());
        auto *creds = new HttpCredentialsGui(userName, QStringLiteral("old-token"), QStringLiteral("old-refresh"), QByteArray(), QByteArray());
        auto account = makeAccount(creds, QStringLiteral("11.0.2"));
        QSignalSpy asked(creds, &AbstractCredentials::asked);
        creds->askFromUser();
        QInputDialog *dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = passwordDialog()), 20000);
        qputenv("PATH", oldPath);
        QCOMPARE(asked.count(), 0);
        dialog->reject();
        QTRY_COMPARE(asked.count(), 1);
        QTest::qWait(50);
        QCOMPARE(asked.count(), 1);
    }

    void otherLoginMethodsAskNothing()
    {
        startServer(TestServer::LoginMethod::BrowserLogin, QStringLiteral("23.0.4"));
        auto *creds = new HttpCredentialsGui(userName, QStringLiteral("stale"), QByteArray(), QByteArray());
        auto account = makeAccount(creds, QStringLiteral("23.0.4"));
        QSignalSpy asked(creds, &AbstractCredentials::asked);
        creds->askFromUser();
        QTRY_COMPARE_WITH_TIMEOUT(asked.count(), 1, 20000);
        QVERIFY(!passwordDialog());
        QCOMPARE(creds->password(), QStringLiteral("stale"));
    }
};

QTEST_MAIN(TestHttpCredentialsGui)
#include "testhttpcredentialsgui.moc"
