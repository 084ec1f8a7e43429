/*
 * Checks when ProxyAuthHandler asks for credentials, what it remembers and where it stores the
 * answer. Four cases let accounts send requests through a challenging proxy, and one calls the
 * handler directly. A DialogWatcher is set up before the request, because the dialog opens while
 * the test waits for the reply, and its count tells how often the user was asked. Answers and
 * cancellations outlive a case in the handler, the settings and the keychain, all filed by host
 * and port, so cases are kept apart by new proxies rather than by clearing that state. The program
 * also starts itself as a child to check what a new process finds.
 */
#include <QtTest>

#include <QAuthenticator>
#include <QDialogButtonBox>
#include <QHostInfo>
#include <QPushButton>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>

#include "accountmanager.h"
#include "accountstatetesting.h"
#include "clientproxy.h"
#include "configfile.h"
#include "dialogwatcher.h"
#include "httpfrontend.h"
#include "messagecapture.h"
#include "proxyauthdialog.h"
#include "proxyauthhandler.h"
#include "testserver.h"
#include "tinyproxy.h"

using namespace VYC;

// The question for proxy credentials, under Xvfb with a keyring of the
// test's own: accounts reach the test server through a real tinyproxy that
// demands Basic authentication, found as the system proxy (http_proxy in the
// environment), and the test answers the real dialog.
namespace {

const QString proxyUser = QStringLiteral("proxyuser");
const QString proxyPassword = QStringLiteral("pr0xy-S3cret");
// Followed by the config directory and the server URL; main() reacts to it only when both are
// given.
const char childOption[] = "--fetch-through-the-system-proxy";

// One answer to the dialog: OK with these entries, or Cancel when empty.
struct Answer
{
    QString user;
    QString password;
};

// Sends one GET of status.php through the account and waits for its end.
QNetworkReply::NetworkError fetchStatus(const AccountPtr &acc)
{
    // Declared before the reply, so that on return the reply is destroyed first.
    const auto qnam = acc->sharedNetworkAccessManager();
    std::unique_ptr<QNetworkReply> reply(
        acc->sendRawRequest("GET", QUrl(acc->url().toString() + QStringLiteral("/status.php")), QNetworkRequest()));
    // Waiting this way keeps the event loop running, which the dialog, its watcher and the test
    // server in this process all need. TimeoutError stands for this limit of 30 seconds as well as
    // for a timeout reported by Qt.
    if (!QTest::qWaitFor([&reply] { return reply->isFinished(); }, 30000))
        return QNetworkReply::TimeoutError;
    return reply->isFinished() ? reply->error() : QNetworkReply::TimeoutError;
}

// A new account on each call, so that a second fetch cannot profit from state held by the first
// account. The credentials here are for the server and are separate from the proxy login.
AccountPtr makeAccount(const QUrl &url)
{
    auto acc = AccountManager::createAccount();
    acc->setUrl(url);
    acc->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
    return acc;
}

// Works the real widgets by object name. The names must match those in the dialog, since
// findChild() returns null for one it does not find.
void answer(ProxyAuthDialog *dialog, const Answer &a)
{
    // The user name alone decides: Answer() means Cancel, while a user name with an empty password
    // is still confirmed with OK.
    if (a.user.isEmpty()) {
        QTest::mouseClick(dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Cancel),
            Qt::LeftButton);
        return;
    }
    QTest::keyClicks(dialog->findChild<QLineEdit *>(QStringLiteral("usernameEdit")), a.user);
    QTest::keyClicks(dialog->findChild<QLineEdit *>(QStringLiteral("passwordEdit")), a.password);
    QTest::mouseClick(dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok),
        Qt::LeftButton);
}

// What a second start of the program does: a new account fetches through
// the same proxy. A question counts as a fault.
int fetchThroughTheSystemProxy(const QString &confDir, const QUrl &url)
{
    // Each failure has its own exit code, so the parent's comparison with 0 shows what went wrong:
    // 2 for the directory, 3 for a question, 4 for a failed fetch.
    if (!ConfigFile::setConfDir(confDir))
        return 2;
    // Needs the directory set above, where the settings are read from. The proxy itself comes from
    // http_proxy, inherited from the parent process.
    ClientProxy().setupQtProxyFromConfig();
    // Nobody can answer in the child, so a dialog is closed at once instead of holding up the
    // fetch.
    DialogWatcher<ProxyAuthDialog> watcher([](ProxyAuthDialog *dialog) { dialog->reject(); });
    const auto error = fetchStatus(makeAccount(url));
    // Tested before the error, because a rejected question makes the fetch fail too and would
    // otherwise be reported as 4.
    if (watcher.shown() != 0)
        return 3;
    if (error != QNetworkReply::NoError)
        qWarning() << "the fetch through the proxy failed:" << error;
    return error == QNetworkReply::NoError ? 0 : 4;
}

} // namespace

class TestProxyAuthHandler : public QObject
{
    Q_OBJECT

    QTemporaryDir confDir;
    // Declared before the front end, which holds a pointer to it and is therefore destroyed first.
    std::unique_ptr<TestServer> server;
    std::unique_ptr<HttpFrontEnd> front;
    // Directories and proxies are kept until the test object goes, in this order, so that the
    // proxies are destroyed before the directories they were started in.
    std::vector<std::unique_ptr<QTemporaryDir>> proxyDirs;
    std::vector<std::unique_ptr<Tinyproxy>> proxies;
    // The front end's address with the host replaced by this machine's name; filled in by
    // initTestCase().
    QUrl serverUrl;

    // A fresh authenticating proxy, made the system's proxy.
    Tinyproxy *startProxy()
    {
        proxyDirs.push_back(std::make_unique<QTemporaryDir>());
        proxies.push_back(std::make_unique<Tinyproxy>());
        // The vector owns the proxy. The raw pointer stays valid when a later call makes the
        // vector grow, because only the unique_ptr moves, not the object.
        Tinyproxy *proxy = proxies.back().get();
        if (!proxy->start(proxyDirs.back()->path(), proxyUser, proxyPassword))
            return nullptr;
        // The proxy becomes the system's proxy only once it accepts connections; otherwise the
        // first request could fail for the wrong reason. Callers check for the null result.
        if (!QTest::qWaitFor([proxy] { return proxy->accepting(); }, 10000)) {
            qWarning() << "tinyproxy does not accept connections:" << proxy->output();
            return nullptr;
        }
        useAsSystemProxy(proxy);
        return proxy;
    }

    void useAsSystemProxy(Tinyproxy *proxy)
    {
        qputenv("http_proxy", QStringLiteral("http://127.0.0.1:%1").arg(proxy->port()).toLatin1());
        // Applies the settings again, which also replaces a proxy that an earlier case had set by
        // hand.
        ClientProxy().setupQtProxyFromConfig();
    }

    static QString proxyKey(Tinyproxy *proxy) { return QStringLiteral("127.0.0.1:%1").arg(proxy->port()); }

    // Looks at the newest logged request only, so it has to be called right after the fetch in
    // question.
    bool lastRequestCameThroughTheProxy() const
    {
        if (server->requestLog().isEmpty())
            return false;
        return server->requestLog().last().header("Via").contains("tinyproxy");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(confDir.path()));
        // Secrets must not show up even in the most detailed log.
        QLoggingCategory::setFilterRules(QStringLiteral("skarvelin.*.debug=true"));
        // Leaves http_proxy, which startProxy() sets, as the only proxy variable. An inherited
        // no_proxy could exempt the server's host and let requests bypass the proxy.
        for (const char *name : { "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY" })
            qunsetenv(name);
        const QString key = QStringLiteral("warm-up");
        // The comma expression writes and reads again on each attempt, so this goes on until the
        // keyring works or 20 seconds have passed. The extra parentheses keep the macro from
        // taking the comma as an argument separator.
        QTRY_VERIFY_WITH_TIMEOUT((writeKeychain(key, key), readKeychain(key) == key), 20000);

        // Qt never sends requests for a loopback address through a proxy,
        // so the server is addressed by this machine's name.
        const QString hostName = QHostInfo::localHostName();
        if (!QHostInfo::fromName(hostName).addresses().contains(QHostAddress(QHostAddress::LocalHost)))
            QSKIP("this machine's name does not resolve to 127.0.0.1");
        // A skip in initTestCase() skips all the cases, not just one.
        if (QStandardPaths::findExecutable(QStringLiteral("tinyproxy")).isEmpty())
            QSKIP("tinyproxy is not installed (scripts/install-deps.sh)");
        server = std::make_unique<TestServer>();
        front = std::make_unique<HttpFrontEnd>(server.get());
        QString error;
        QVERIFY2(front->listen(0, &error), qPrintable(error));
        serverUrl = front->url();
        serverUrl.setHost(hostName);
    }

    void cleanup()
    {
        // Resets the stored type only; the proxy of the process changes when the next startProxy()
        // applies the settings.
        ConfigFile().setProxyType(QNetworkProxy::DefaultProxy);
    }

    void firstRequestAsksAndTheAnswerIsKept()
    {
        // Created before the proxy is used, so that the search for secrets at the end covers the
        // whole exchange.
        MessageCapture log;
        Tinyproxy *proxy = startProxy();
        QVERIFY(proxy);
        QString shownAddress;
        DialogWatcher<ProxyAuthDialog> watcher([&](ProxyAuthDialog *dialog) {
            // Copied out here, because the dialog may be gone by the time the text is compared.
            shownAddress = dialog->findChild<QLabel *>(QStringLiteral("proxyAddress"))->text();
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Proxy authentication required"));
            QCOMPARE(dialog->findChild<QLineEdit *>(QStringLiteral("passwordEdit"))->echoMode(), QLineEdit::Password);
            answer(dialog, { proxyUser, proxyPassword });
        });

        QCOMPARE(fetchStatus(makeAccount(serverUrl)), QNetworkReply::NoError);
        QVERIFY(lastRequestCameThroughTheProxy());
        QCOMPARE(watcher.shown(), 1);
        QCOMPARE(shownAddress, proxyKey(proxy));

        // The user name in the settings, the password in the keychain only.
        QSettings stored(ConfigFile().configFile(), QSettings::IniFormat);
        QCOMPARE(stored.value(QStringLiteral("Proxy/Credentials/%1/username").arg(proxyKey(proxy))).toString(), proxyUser);
        QCOMPARE(readKeychain(proxyKey(proxy) + QStringLiteral("/password")), proxyPassword);
        QFile config(ConfigFile().configFile());
        QVERIFY(config.open(QIODevice::ReadOnly));
        const QByteArray configBytes = config.readAll();
        QVERIFY(!configBytes.contains(proxyPassword.toUtf8()));
        QVERIFY(!configBytes.contains(proxyPassword.toUtf8().toBase64()));

        // Another account of this process is answered from memory.
        QCOMPARE(fetchStatus(makeAccount(serverUrl)), QNetworkReply::NoError);
        QCOMPARE(watcher.shown(), 1);

        // The next start of the program asks nothing.
        QProcess child;
        // The child's messages go to this program's output, where a failed fetch can be read.
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        // With the program name these three arguments make the argc of 4 that main() looks for.
        child.start(QCoreApplication::applicationFilePath(),
            { QString::fromLatin1(childOption), confDir.path(), serverUrl.toString() });
        // The test server lives in this process: it must go on answering.
        QSignalSpy childDone(&child, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        // The spy waits in an event loop, whereas QProcess::waitForFinished() would block it. The
        // limit of 60 seconds leaves room for the child's own 30.
        QVERIFY(childDone.wait(60000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);

        for (const auto &line : log.lines()) {
            QVERIFY2(!line.contains(proxyPassword), qPrintable(line));
            // Basic authentication sends user and password joined by a colon in Base64, so that
            // form would give the password away as well.
            QVERIFY2(!line.contains(QString::fromLatin1((proxyUser + QLatin1Char(':') + proxyPassword).toUtf8().toBase64())),
                qPrintable(line));
        }
    }

    void refusedCredentialsAreAskedForAtOnce_data()
    {
        QTest::addColumn<QString>("storedPassword"); // in the keychain before; empty: none
        QTest::addColumn<QStringList>("typed");
        // Here the first call returns "stale" without a dialog and the second asks once. In the
        // next row both calls ask, first for "typo" and then for the right password.
        QTest::newRow("stored password refused") << QStringLiteral("stale") << QStringList{ proxyPassword };
        QTest::newRow("typed password refused") << QString() << QStringList{ QStringLiteral("typo"), proxyPassword };
    }

    void refusedCredentialsAreAskedForAtOnce()
    {
        QFETCH(QString, storedPassword);
        QFETCH(QStringList, typed);

        // A proxy that answers a refusal with a new challenge (tinyproxy
        // answers wrong credentials with a plain 401 instead): the handler
        // is asked again with the refused answer in the authenticator, as
        // the network layer does.
        MessageCapture log;
        // Only an address is needed, since the handler is called directly and no connection is
        // made.
        const QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), Tinyproxy::freePort());
        const QString key = QStringLiteral("127.0.0.1:%1").arg(proxy.port());
        if (!storedPassword.isEmpty()) {
            QSettings stored(ConfigFile().configFile(), QSettings::IniFormat);
            stored.setValue(QStringLiteral("Proxy/Credentials/%1/username").arg(key), proxyUser);
            stored.sync();
            writeKeychain(key + QStringLiteral("/password"), storedPassword);
            // The handler reads the keychain only once, so the entry must be readable before the
            // first call.
            QTRY_COMPARE(readKeychain(key + QStringLiteral("/password")), storedPassword);
        }
        // A copy, because the answers are used up one by one while typed is still needed for the
        // expected values.
        QStringList answers = typed;
        DialogWatcher<ProxyAuthDialog> watcher([&](ProxyAuthDialog *dialog) {
            // A question too many gets an empty password, as takeFirst() must not be called on an
            // empty list; the count below then fails.
            answer(dialog, { proxyUser, answers.isEmpty() ? QString() : answers.takeFirst() });
        });

        QAuthenticator first;
        // Returns only after a dialog, if there is one, has been answered, so the authenticator
        // can be checked at once.
        ProxyAuthHandler::instance()->handleProxyAuthenticationRequired(proxy, &first);
        QCOMPARE(first.user(), proxyUser);
        QCOMPARE(first.password(), storedPassword.isEmpty() ? typed.first() : storedPassword);
        QCOMPARE(watcher.shown(), storedPassword.isEmpty() ? 1 : 0);

        QAuthenticator again;
        // Passing back the first answer is what tells the handler that it was refused; an empty
        // authenticator would look like a first question.
        again.setUser(first.user());
        again.setPassword(first.password());
        ProxyAuthHandler::instance()->handleProxyAuthenticationRequired(proxy, &again);
        QCOMPARE(again.password(), proxyPassword);
        // One dialog in total for the stored password, two for the mistyped one.
        QCOMPARE(watcher.shown(), typed.size());
        QVERIFY(log.contains(QStringLiteral("invalidating old creds")));
        // The keychain is read once, before anything was refused.
        QCOMPARE(log.lines().filter(QStringLiteral("trying to load")).size(), 1);
        // Retried, as the new password may reach the keychain some time after the handler has
        // returned.
        QTRY_COMPARE(readKeychain(key + QStringLiteral("/password")), proxyPassword);
    }

    void cancelStopsTheQuestionsForThatProxy()
    {
        Tinyproxy *first = startProxy();
        QVERIFY(first);
        DialogWatcher<ProxyAuthDialog> watcher([&](ProxyAuthDialog *dialog) {
            // The count already includes the dialog being shown, so the first one is cancelled and
            // later ones get the credentials.
            answer(dialog, watcher.shown() == 1 ? Answer() : Answer{ proxyUser, proxyPassword });
        });

        // The server's log grows over all cases, so only the difference from this point counts.
        const auto logged = server->requestLog().size();
        const auto acc = makeAccount(serverUrl);
        QCOMPARE(fetchStatus(acc), QNetworkReply::ProxyAuthenticationRequiredError);
        QCOMPARE(watcher.shown(), 1);
        QCOMPARE(server->requestLog().size(), logged);
        // A different account, to show that the cancellation is remembered for the proxy and not
        // for the account that met it.
        QCOMPARE(fetchStatus(makeAccount(serverUrl)), QNetworkReply::ProxyAuthenticationRequiredError);
        QCOMPARE(watcher.shown(), 1);

        // Another proxy is asked for again.
        Tinyproxy *second = startProxy();
        QVERIFY(second);
        QCOMPARE(fetchStatus(makeAccount(serverUrl)), QNetworkReply::NoError);
        QCOMPARE(watcher.shown(), 2);
        QVERIFY(lastRequestCameThroughTheProxy());
    }

    void proxySetByHandIsNeverAsked()
    {
        Tinyproxy *proxy = startProxy();
        QVERIFY(proxy);
        // The same proxy still demands a login, but it is now named in the settings without one.
        // The handler must then leave the request to fail instead of asking.
        ConfigFile().setProxyType(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy->port(), false, QString(), QString());
        ClientProxy().setupQtProxyFromConfig();
        DialogWatcher<ProxyAuthDialog> watcher([](ProxyAuthDialog *dialog) { dialog->reject(); });

        QCOMPARE(fetchStatus(makeAccount(serverUrl)), QNetworkReply::ProxyAuthenticationRequiredError);
        QCOMPARE(watcher.shown(), 0);
    }

    void requestsArrivingTogetherShareOneQuestion()
    {
        MessageCapture log;
        Tinyproxy *proxy = startProxy();
        QVERIFY(proxy);
        // Counts the handler's own log messages, so their wording is part of this test.
        const auto asked = [&log] { return log.lines().filter(QStringLiteral("Proxy auth required for")).size(); };
        // The answer waits until both requests are inside the handler.
        QTimer answerer;
        QElapsedTimer waited;
        int askedWhenAnswered = 0;
        DialogWatcher<ProxyAuthDialog> watcher([&](ProxyAuthDialog *dialog) {
            waited.start();
            // With the dialog as context the connection ends when the dialog is destroyed.
            connect(&answerer, &QTimer::timeout, dialog, [&, dialog] {
                // Checked every 20 ms. After ten seconds the dialog is answered anyway, so that a
                // missing second request fails the comparison below instead of leaving the dialog
                // open.
                if (asked() < 2 && waited.elapsed() < 10000)
                    return;
                // Stopped first, because the simulated input can process events and a further tick
                // would answer a second time.
                answerer.stop();
                askedWhenAnswered = asked();
                answer(dialog, { proxyUser, proxyPassword });
            });
            answerer.start(20);
        });

        const auto first = makeAccount(serverUrl);
        const auto second = makeAccount(serverUrl);
        const auto firstQnam = first->sharedNetworkAccessManager();
        const auto secondQnam = second->sharedNetworkAccessManager();
        const QUrl status(serverUrl.toString() + QStringLiteral("/status.php"));
        // Both requests are sent before the event loop runs again, so neither can be finished
        // before the other starts.
        std::unique_ptr<QNetworkReply> one(first->sendRawRequest("GET", status, QNetworkRequest()));
        std::unique_ptr<QNetworkReply> two(second->sendRawRequest("GET", status, QNetworkRequest()));
        QTRY_VERIFY_WITH_TIMEOUT(one->isFinished() && two->isFinished(), 30000);

        QCOMPARE(one->error(), QNetworkReply::NoError);
        QCOMPARE(two->error(), QNetworkReply::NoError);
        // Shows that the second request was already waiting at the time of the answer; otherwise a
        // single dialog could simply mean that it was served from memory later.
        QCOMPARE(askedWhenAnswered, 2);
        QCOMPARE(watcher.shown(), 1);
    }
};

// Written out instead of QTEST_MAIN, because a child start has to be caught before Qt Test parses
// the arguments, which it would reject.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc == 4 && qstrcmp(argv[1], childOption) == 0)
        return fetchThroughTheSystemProxy(QString::fromLocal8Bit(argv[2]), QUrl(QString::fromLocal8Bit(argv[3])));
    TestProxyAuthHandler test;
    return QTest::qExec(&test, argc, argv);
}

#include "testproxyauthhandler.moc"
