/*
 * Settings go in through ConfigFile or straight into its INI file, and the results are read back
 * from the raw file, the keychain, or QNetworkProxy::applicationProxy() once ClientProxy has
 * applied them. The helpers at the top bypass ConfigFile, so an error that its setter and getter
 * share still shows up. The settings file, the process-wide proxy and the keychain are shared by
 * the cases; init() resets the first two, while the keychain entry carries over. Settings must be
 * written before setupQtProxyFromConfig() is called. The last case goes further and sends a
 * request through a running proxy to a test server.
 */
#include <QtTest>

#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#include <qt5keychain/keychain.h>

#include "clientproxy.h"
#include "configfile.h"
#include "httpfrontend.h"
#include "testserver.h"
#include "tinyproxy.h"
#include "theme.h"

using namespace VYC;

// The proxy settings with their password in the keychain, and the proxy
// applied to the process, checked against a real HTTP proxy (tinyproxy) on
// the loopback address. Runs with a keyring of its own.
namespace {

// The key without its prefix; keychainEntry() puts the application name and an underscore in
// front.
const QString proxyPasswordKey = QStringLiteral("proxy-password");

// Turns the asynchronous keychain job into a blocking call by spinning a local event loop until
// the job reports its end. A failed read also yields an empty string, so a caller that must tell a
// missing entry from an empty one has to pass error.
QString keychainEntry(const QString &key, QKeychain::Error *error = nullptr)
{
    QKeychain::ReadPasswordJob job(Theme::instance()->appName());
    // The job lives on the stack, so it must not delete itself when it finishes.
    job.setAutoDelete(false);
    // For an application named "demo" and the key above this gives "demo_proxy-password".
    job.setKey(QCoreApplication::applicationName() + QLatin1Char('_') + key);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    if (error)
        *error = job.error();
    return QString::fromUtf8(job.binaryData());
}

// Returns empty bytes when the file cannot be opened, the same as for an empty file.
QByteArray settingsFileBytes()
{
    QFile file(ConfigFile().configFile());
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// A missing key gives an invalid QVariant, which lets a test tell a removed key from one that was
// only blanked.
QVariant settingsValue(const QString &key)
{
    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    return settings.value(key);
}

// Writes past ConfigFile, to create states that its setter would not leave behind. The sync() puts
// the value in the file before the code under test looks at it.
void setSettingsValue(const QString &key, const QVariant &value)
{
    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
}

}

// Qt Test runs the private slots in the order they are declared, with init() before each case and
// each data row. The signal and the public slot at the end are not private slots, so they are not
// run as tests.
class TestProxy : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QFile::remove(ConfigFile().configFile());
        // Qt does not keep DefaultProxy as the application proxy but stores NoProxy instead, so a
        // case starts with direct connections.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
    }

    void passwordGoesToTheKeychainNotTheFile()
    {
        // The non-ASCII letter makes the comparisons fail if the password passes through a
        // conversion that is not UTF-8 on both sides.
        const QString password = QStringLiteral("pr\u00f6xy-s3cret");
        ConfigFile().setProxyType(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example"), 3128, true,
            QStringLiteral("alice"), password);

        const QByteArray file = settingsFileBytes();
        // Must come first: in empty bytes the searches below would find nothing and pass.
        QVERIFY(!file.isEmpty());
        QVERIFY(!file.contains(password.toUtf8()));
        // Base64 is the form a password has under Proxy/pass, so searching for the plain text
        // alone would miss it.
        QVERIFY(!file.contains(password.toUtf8().toBase64()));
        QVERIFY(!settingsValue(QStringLiteral("Proxy/pass")).isValid());
        QCOMPARE(settingsValue(QStringLiteral("Proxy/host")).toString(), QStringLiteral("proxy.example"));
        QCOMPARE(settingsValue(QStringLiteral("Proxy/user")).toString(), QStringLiteral("alice"));

        QCOMPARE(keychainEntry(proxyPasswordKey), password);
        QCOMPARE(ConfigFile().proxyPassword(), password);
    }

    void switchingToNoProxyChangesOnlyTheType()
    {
        ConfigFile().setProxyType(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example"), 3128, true,
            QStringLiteral("alice"), QStringLiteral("kept"));

        // The empty host, zero port and empty password must be ignored for NoProxy. With HttpProxy
        // an empty password does remove the stored one, as the next case shows.
        ConfigFile().setProxyType(QNetworkProxy::NoProxy, QString(), 0, false, QString(), QString());

        ConfigFile cfg;
        QCOMPARE(cfg.proxyType(), int(QNetworkProxy::NoProxy));
        QCOMPARE(cfg.proxyHostName(), QStringLiteral("proxy.example"));
        QCOMPARE(cfg.proxyPort(), 3128);
        QCOMPARE(cfg.proxyUser(), QStringLiteral("alice"));
        QCOMPARE(keychainEntry(proxyPasswordKey), QStringLiteral("kept"));
    }

    void emptyPasswordRemovesTheStoredOne()
    {
        ConfigFile().setProxyType(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example"), 3128, true,
            QStringLiteral("alice"), QStringLiteral("gone-soon"));
        // Puts a second password in the file beside the keychain entry, so that the removal has to
        // clear both places.
        setSettingsValue(QStringLiteral("Proxy/pass"), QByteArray("b2xk").toBase64());

        ConfigFile().setProxyType(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example"), 3128, false,
            QStringLiteral("alice"), QString());

        QKeychain::Error error = QKeychain::NoError;
        QCOMPARE(keychainEntry(proxyPasswordKey, &error), QString());
        // The empty string above could also come from an entry with an empty value; this error
        // shows that the entry itself is gone.
        QCOMPARE(error, QKeychain::EntryNotFound);
        QVERIFY(!settingsValue(QStringLiteral("Proxy/pass")).isValid());
        // Read last, because proxyPassword() can itself move a password from the file to the
        // keychain and would disturb the checks above.
        QCOMPARE(ConfigFile().proxyPassword(), QString());
    }

    void passwordLeftInTheFileMovesToTheKeychain()
    {
        const QString password = QStringLiteral("from-an-older-client");
        setSettingsValue(QStringLiteral("Proxy/type"), int(QNetworkProxy::HttpProxy));
        setSettingsValue(QStringLiteral("Proxy/pass"), password.toUtf8().toBase64());

        // This first read does the move: the getter returns the password from the file, stores it
        // in the keychain and deletes the key from the file.
        QCOMPARE(ConfigFile().proxyPassword(), password);

        QVERIFY(!settingsValue(QStringLiteral("Proxy/pass")).isValid());
        QVERIFY(!settingsFileBytes().contains(password.toUtf8().toBase64()));
        QCOMPARE(keychainEntry(proxyPasswordKey), password);
        // The file no longer holds a password, so this second read has to be served by the
        // keychain.
        QCOMPARE(ConfigFile().proxyPassword(), password);
    }

    // The rows vary type, host and needsAuth, while the test always stores the login "bob" and
    // "pw". In "http without login" needsAuth is false, so user and password are expected to be
    // empty on the applied proxy although both were passed in.
    void applicationProxyFollowsTheSettings_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("needsAuth");
        QTest::addColumn<int>("expectedType");
        QTest::addColumn<QString>("expectedHost");
        QTest::addColumn<QString>("expectedUser");
        QTest::addColumn<QString>("expectedPassword");

        QTest::newRow("no proxy") << int(QNetworkProxy::NoProxy) << QStringLiteral("proxy.example") << true
                                  << int(QNetworkProxy::NoProxy) << QString() << QString() << QString();
        QTest::newRow("http with login") << int(QNetworkProxy::HttpProxy) << QStringLiteral("proxy.example") << true
                                         << int(QNetworkProxy::HttpProxy) << QStringLiteral("proxy.example")
                                         << QStringLiteral("bob") << QStringLiteral("pw");
        QTest::newRow("http without login") << int(QNetworkProxy::HttpProxy) << QStringLiteral("proxy.example") << false
                                            << int(QNetworkProxy::HttpProxy) << QStringLiteral("proxy.example")
                                            << QString() << QString();
        // Without a host the type is still applied, but the login is not, even though needsAuth is
        // true.
        QTest::newRow("http without host") << int(QNetworkProxy::HttpProxy) << QString() << true
                                           << int(QNetworkProxy::HttpProxy) << QString() << QString() << QString();
        QTest::newRow("socks5") << int(QNetworkProxy::Socks5Proxy) << QStringLiteral("socks.example") << true
                                << int(QNetworkProxy::Socks5Proxy) << QStringLiteral("socks.example")
                                << QStringLiteral("bob") << QStringLiteral("pw");
    }

    void applicationProxyFollowsTheSettings()
    {
        QFETCH(int, type);
        QFETCH(QString, host);
        QFETCH(bool, needsAuth);
        QFETCH(int, expectedType);
        QFETCH(QString, expectedHost);
        QFETCH(QString, expectedUser);
        QFETCH(QString, expectedPassword);

        ConfigFile().setProxyType(type, host, 8080, needsAuth, QStringLiteral("bob"), QStringLiteral("pw"));

        ClientProxy().setupQtProxyFromConfig();

        const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
        QCOMPARE(int(proxy.type()), expectedType);
        QCOMPARE(proxy.hostName(), expectedHost);
        QCOMPARE(proxy.user(), expectedUser);
        QCOMPARE(proxy.password(), expectedPassword);
        // Rows that expect no host make no statement about the port.
        if (!expectedHost.isEmpty())
            QCOMPARE(proxy.port(), quint16(8080));
    }

    void switchingBackToTheSystemProxyDropsTheChosenOne()
    {
        // The system here has no proxy: connections go direct again.
        for (const char *name : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" })
            qunsetenv(name);
        ConfigFile().setProxyType(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example"), 8080, false, QString(), QString());
        ClientProxy().setupQtProxyFromConfig();
        // Proves that a proxy was really in force, so that the checks after the switch have
        // something to show.
        QCOMPARE(QNetworkProxy::applicationProxy().hostName(), QStringLiteral("proxy.example"));

        ConfigFile().setProxyType(QNetworkProxy::DefaultProxy, QString(), 0, false, QString(), QString());
        ClientProxy().setupQtProxyFromConfig();
        QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
        QCOMPARE(QNetworkProxy::applicationProxy().hostName(), QString());
    }

    void unknownTypeLeavesTheProxyAlone()
    {
        // A proxy unlike the state left by init(), so that a reset to the default would be
        // noticed.
        const QNetworkProxy before(QNetworkProxy::HttpProxy, QStringLiteral("before.example"), 1);
        QNetworkProxy::setApplicationProxy(before);
        // 17 lies outside the QNetworkProxy::ProxyType values, which run from 0 to 5.
        setSettingsValue(QStringLiteral("Proxy/type"), 17);

        ClientProxy().setupQtProxyFromConfig();

        QCOMPARE(QNetworkProxy::applicationProxy(), before);
    }

    void systemDefaultWithoutSettingsFile()
    {
        // Relies on init() having removed the file: no stored type counts as the system default,
        // just like an explicit DefaultProxy further down.
        QVERIFY(ClientProxy::isUsingSystemDefault());
        setSettingsValue(QStringLiteral("Proxy/type"), int(QNetworkProxy::HttpProxy));
        QVERIFY(!ClientProxy::isUsingSystemDefault());
        setSettingsValue(QStringLiteral("Proxy/type"), int(QNetworkProxy::DefaultProxy));
        QVERIFY(ClientProxy::isUsingSystemDefault());
    }

    void systemProxyLookupAnswersOnTheCallersThread()
    {
        QSignalSpy spy(this, &TestProxy::lookedUp);
        // The slot is named without const and reference, which is how Qt normalises the signature
        // of onLookedUp(const QNetworkProxy &).
        ClientProxy::lookupSystemProxyAsync(QUrl(QStringLiteral("https://cloud.example/")), this,
            SLOT(onLookedUp(QNetworkProxy)));
        QTRY_COMPARE(spy.count(), 1);
        // onLookedUp() sends along the thread it ran on; a slot called straight from a worker
        // thread would report that worker instead.
        QCOMPARE(spy.at(0).at(0).value<QThread *>(), QThread::currentThread());
    }

    void requestsGoThroughTheConfiguredProxy_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("passes");

        QTest::newRow("right password") << QStringLiteral("s3cret-p4ss") << true;
        QTest::newRow("wrong password") << QStringLiteral("wrong") << false;
    }

    void requestsGoThroughTheConfiguredProxy()
    {
        QFETCH(QString, password);
        QFETCH(bool, passes);

        // Declared before the proxy, so the directory is removed only after the proxy object is
        // destroyed.
        QTemporaryDir dir;
        Tinyproxy proxy;
        if (!proxy.start(dir.path(), QStringLiteral("proxyuser"), QStringLiteral("s3cret-p4ss")))
            QSKIP("tinyproxy is not installed (scripts/install-deps.sh)");
        // A started process need not be listening yet, so this polls for up to ten seconds and
        // shows the proxy's own output on failure.
        QTRY_VERIFY2_WITH_TIMEOUT(proxy.accepting(), proxy.output().constData(), 10000);

        TestServer server;
        HttpFrontEnd front(&server);
        QString error;
        QVERIFY2(front.listen(0, &error), qPrintable(error));

        ConfigFile().setProxyType(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port(), true,
            QStringLiteral("proxyuser"), password);
        ClientProxy().setupQtProxyFromConfig();

        // Qt never sends requests for a loopback address or "localhost"
        // through a proxy, so the server is addressed by this machine's name.
        const QString hostName = QHostInfo::localHostName();
        if (!QHostInfo::fromName(hostName).addresses().contains(QHostAddress(QHostAddress::LocalHost)))
            QSKIP("this machine's name does not resolve to 127.0.0.1");
        // Scheme and port come from the front end; only the host and path are replaced.
        QUrl target = front.url();
        target.setHost(hostName);
        target.setPath(QStringLiteral("/status.php"));

        QNetworkAccessManager nam;
        std::unique_ptr<QNetworkReply> reply(nam.get(QNetworkRequest(target)));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(20000));

        if (passes) {
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QVERIFY(reply->readAll().contains("\"installed\""));
            const auto log = server.requestLog();
            QVERIFY(!log.isEmpty());
            bool viaProxy = false;
            for (const auto &h : log.last().headers) {
                // A direct request would also succeed, so the Via header added by the proxy is the
                // evidence of the route. Header names are compared without regard to case.
                if (qstricmp(h.first.constData(), "Via") == 0 && h.second.contains("tinyproxy"))
                    viaProxy = true;
            }
            QVERIFY(viaProxy);
        } else {
            // The proxy refuses; nothing reaches the server.
            QVERIFY(reply->error() != QNetworkReply::NoError);
            QVERIFY(server.requestLog().isEmpty());
        }
    }

signals:
    void lookedUp(QThread *thread);

public slots:
    // The proxy found is ignored; only the thread that delivers the answer matters.
    void onLookedUp(const QNetworkProxy &)
    {
        emit lookedUp(QThread::currentThread());
    }
};

QTEST_MAIN(TestProxy)
#include "testproxy.moc"
