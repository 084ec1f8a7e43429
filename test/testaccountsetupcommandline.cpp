/*
 * Runs the set-up job twice against one TestServer reached through two front ends, one plain and
 * one with TLS, and checks where a single redirect may take the account. Both front ends share the
 * server's users, fault rules and request log, so one rule redirects whichever end the job starts
 * at. The job runs on the test's event loop, and its outcome is read from captured messages and
 * the AccountManager.
 */
#include <QtTest>

#include <QSslConfiguration>
#include <QTemporaryDir>

#include "accountmanager.h"
#include "accountsetupfromcommandlinejob.h"
#include "accountstatetesting.h"
#include "configfile.h"
#include "httpfrontend.h"
#include "messagecapture.h"
#include "testserver.h"

using namespace VYC;

// The command-line account set-up job in this process, where the test
// server can speak TLS with a certificate the test trusts: a redirect of the
// WebDAV check may move the account from http to https on its host, never
// from https to http.
class TestAccountSetupCommandLine : public QObject
{
    Q_OBJECT

    QTemporaryDir _confDir;

private slots:
    void initTestCase()
    {
        QCoreApplication::setApplicationName(QStringLiteral("Brennova"));
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        const QString key = QStringLiteral("warm-up");
        // The comma expression writes again on every poll and only the comparison decides, so a
        // keychain that is slow to start gets up to 20 seconds.
        QTRY_VERIFY_WITH_TIMEOUT((writeKeychain(key, key), readKeychain(key) == key), 20000);
    }

    // Runs after each data row, not once at the end.
    void cleanup() { AccountManager::instance()->shutdown(); }

    void redirectKeepsTheSchemeOrUpgradesIt_data()
    {
        QTest::addColumn<bool>("startSecure");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("https to http refused") << true << false;
        QTest::newRow("http to https followed") << false << true;
    }
    void redirectKeepsTheSchemeOrUpgradesIt()
    {
        QFETCH(bool, startSecure);
        QFETCH(bool, accepted);

        TestServer server;
        server.addUser(QStringLiteral("alice"), QStringLiteral("secret"));
        server.addAppPassword(QStringLiteral("alice"), QStringLiteral("app-pw-1"));
        withoutPushChannel(server);
        server.setPathPrefix(QStringLiteral("/cloud"), false);
        HttpFrontEnd plain(&server);
        HttpFrontEnd secure(&server);
        QString error;
        QVERIFY2(secure.enableTls(&error), qPrintable(error));
        QVERIFY2(plain.listen(0, &error), qPrintable(error));
        // Port 0 lets the system pick a free port, so the URLs below can only be read after both
        // calls to listen.
        QVERIFY2(secure.listen(0, &error), qPrintable(error));

        // The test server's certificate is trusted like a real one.
        auto ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates(ssl.caCertificates() << secure.certificate());
        // The default configuration is process-wide and is copied by later requests, so it must be
        // set before the job starts.
        QSslConfiguration::setDefaultConfiguration(ssl);

        const QUrl start = startSecure ? secure.url() : plain.url();
        const QUrl target = startSecure ? plain.url() : secure.url();
        FaultRule redirect;
        redirect.method = "PROPFIND";
        redirect.path = QRegularExpression(QStringLiteral("^/remote.php/dav/files/alice/$"));
        redirect.status = 301;
        redirect.headers = { { QByteArrayLiteral("Location"), target.toString().toUtf8() + "/cloud/remote.php/dav/files/alice/" } };
        // One use only: the request that follows the redirect must get a real answer, not another
        // 301.
        redirect.times = 1;
        server.addFault(redirect);

        MessageCapture capture;
        auto *job = new AccountSetupFromCommandLineJob(QStringLiteral("app-pw-1"), QStringLiteral("alice"), start, QString(),
            false, QString());
        // The test never deletes the job; the guard turns null once the job is destroyed, which
        // marks its end.
        QPointer<AccountSetupFromCommandLineJob> guard(job);
        job->handleAccountSetupFromCommandLine();
        QTRY_VERIFY_WITH_TIMEOUT(!guard, 30000);

        QCOMPARE(capture.contains(QStringLiteral("setup from command line success.")), accepted);
        QCOMPARE(capture.contains(QStringLiteral("The URL is bad, the server is misconfigured.")), !accepted);
        const auto accounts = AccountManager::instance()->accounts();
        if (accepted) {
            QCOMPARE(accounts.size(), 1);
            // The start URL has no path, so "/cloud" can only come from the redirect's Location,
            // with the WebDAV part cut off.
            QCOMPARE(accounts.first()->account()->url(), QUrl(secure.url().toString() + QStringLiteral("/cloud")));
        } else {
            QVERIFY(accounts.isEmpty());
            // No request reached the plain front end with the credentials.
            for (const auto &entry : server.requestLog())
                QVERIFY(!entry.path.startsWith(QStringLiteral("/remote.php/dav/files/alice")) || entry.status == 301);
        }
    }
};

QTEST_MAIN(TestAccountSetupCommandLine)
#include "testaccountsetupcommandline.moc"
