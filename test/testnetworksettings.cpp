/*
 * Drives a real NetworkSettings widget with simulated input and compares the stored result after
 * each step. A test usually seeds the settings file with writeSettings(), builds the page with
 * showPage(), acts through click() and typeInto(), then reads the stored values back. The order
 * matters, because the page takes its initial state from the settings file. Two tests go further
 * and run accounts against an in-process server, to show that a changed proxy or bandwidth limit
 * reaches traffic without a restart. The settings file, the account manager and the application
 * proxy are shared by all tests, so cleanup() resets them after each one.
 */
#include <QtTest>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>

#include "accountstatetesting.h"
#include "clientproxy.h"
#include "davtree.h"
#include "folder.h"
#include "folderman.h"
#include "progressdispatcher.h"
#include "httpfrontend.h"
#include "networksettings.h"
#include "settingstesting.h"
#include "testserver.h"
#include "tinyproxy.h"

using namespace VYC;

// The Network page under Xvfb: radio buttons clicked, text typed and spin
// boxes stepped, each change read back from brennova.cfg and the keychain;
// the proxy's effect on the accounts' requests seen by a real tinyproxy and
// by the test server over HTTP.
namespace {

// Used twice in the proxy test: tinyproxy is started with this pair and the same pair is typed
// into the page, so both sides must keep using these constants.
const QString proxyUser = QStringLiteral("proxyuser");
const QString proxyPassword = QStringLiteral("proxy-pw-4711");

// Requests of the server's log from index `from` on.
QVector<LoggedRequest> requestsSince(const TestServer &server, int from)
{
    // With `from` equal to the log's size the result is empty, so a size taken before an action
    // later selects just the requests that came after it.
    const auto log = server.requestLog();
    return log.mid(from);
}

// Tells the two routes apart by the Via header that tinyproxy adds to the requests it forwards; a
// request sent directly to the server arrives without it.
bool viaProxy(const LoggedRequest &request)
{
    return request.header("Via").contains("tinyproxy");
}

} // namespace

// Holds at most one page at a time. The temporary directory is declared before the page, so it is
// destroyed after it and the settings path stays valid for the page's whole life.
class TestNetworkSettings : public QObject
{
    Q_OBJECT

    QTemporaryDir confDir;
    // Null between tests and until a test builds the page; the lookups through w() need it to be
    // set.
    std::unique_ptr<NetworkSettings> page;

    // Looks a widget up by its object name in the current page, so renaming a widget in the form
    // breaks these tests at run time and not at compile time.
    template <typename T>
    T *w(const char *name) { return child<T>(page.get(), QString::fromLatin1(name)); }

    // A QVERIFY that fails in a helper such as this one marks the test as failed but returns from
    // the helper alone; the calling test carries on with its next statement.
    void showPage()
    {
        page = std::make_unique<NetworkSettings>();
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    }

    void click(const char *name)
    {
        auto *button = w<QAbstractButton>(name);
        QVERIFY(button);
        // Radio buttons and check boxes react on their indicator and label, not on the empty space
        // of a stretched widget. A point 5 pixels from the left edge, at half height, hits the
        // indicator even when the widget is much wider than its text.
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, button->height() / 2));
    }

    // Types text over a line edit's text and ends the editing with Return.
    void typeInto(const char *name, const QString &text)
    {
        auto *edit = w<QLineEdit>(name);
        QVERIFY(edit);
        edit->setFocus();
        // Without the selection the typed characters would be inserted into the old text instead
        // of replacing it.
        edit->selectAll();
        QTest::keyClicks(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
    }

    // The QSettings object is local on purpose: its destructor flushes the values to disk, so a
    // page built afterwards, or settingsFileBytes(), sees them as soon as this returns.
    void writeSettings(const QVariantMap &values)
    {
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        for (auto it = values.begin(); it != values.end(); ++it)
            settings.setValue(it.key(), it.value());
    }

private slots:
    void initTestCase()
    {
        // Both redirections come before anything reads or writes settings, so the tests work in
        // the temporary directory and not on the user's own configuration.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(ConfigFile::setConfDir(confDir.path()));
        // A fresh keyring takes a moment before its first entries can be
        // read back.
        const QString key = QStringLiteral("warm-up");
        // The comma expression writes the entry again on every poll and then reads it back, so a
        // write that got lost while the keyring was starting is repeated. The extra parentheses
        // keep the macro from splitting the expression at its comma.
        QTRY_VERIFY_WITH_TIMEOUT((writeKeychain(key, key), readKeychain(key) == key), 20000);
    }

    // Qt Test runs this after every test function and every data row, also after a failed one. The
    // settings file is removed once the page and the accounts are gone, so whatever they store
    // while closing goes with it. The application proxy is global to the process and would
    // otherwise carry over into the next test.
    void cleanup()
    {
        page.reset();
        AccountManager::instance()->shutdown();
        QFile::remove(ConfigFile().configFile());
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    }

    // The proxy modes as stored.

    void manualProxyIsStoredWithItsPasswordInTheKeychain_data()
    {
        // typeItem is the text shown in the combo box, type the number expected under Proxy/type
        // once that entry is in effect.
        QTest::addColumn<QString>("typeItem");
        QTest::addColumn<int>("type");
        QTest::newRow("HTTP") << QStringLiteral("HTTP(S) proxy") << int(QNetworkProxy::HttpProxy);
        QTest::newRow("SOCKS5") << QStringLiteral("SOCKS5 proxy") << int(QNetworkProxy::Socks5Proxy);
    }
    // Follows one page through a whole configuration: manual mode without a host, then type, host,
    // port and login, then away from manual mode and back on a newly built page.
    void manualProxyIsStoredWithItsPasswordInTheKeychain()
    {
        QFETCH(QString, typeItem);
        QFETCH(int, type);
        showPage();
        auto *host = w<QLineEdit>("hostLineEdit");
        // The settings file does not exist yet, so this is the default state: manual mode is off,
        // and its missing host is not marked.
        QVERIFY(!host->isEnabled());
        QCOMPARE(host->styleSheet(), QString());

        // Manual without a host: marked, and stored as no proxy.
        click("manualProxyRadioButton");
        QVERIFY(host->isEnabled());
        QCOMPARE(host->styleSheet(), QStringLiteral("border: 1px solid red"));
        QCOMPARE(storedValue(QStringLiteral("Proxy/type")).toInt(), int(QNetworkProxy::NoProxy));
        QVERIFY(!isStored(QStringLiteral("Proxy/host")));

        auto *combo = w<QComboBox>("typeComboBox");
        QVERIFY(combo->isEnabled());
        combo->setFocus();
        // Real key presses take the same path as a user's choice. An entry at index 0 is reached
        // with Up, which changes nothing if it is already current; the other entry is reached with
        // Down. This relies on the wanted entry being at most one step away.
        QTest::keyClick(combo, combo->findText(typeItem) == 0 ? Qt::Key_Up : Qt::Key_Down);
        QCOMPARE(combo->currentText(), typeItem);

        typeInto("hostLineEdit", QStringLiteral("proxy.example.org"));
        QCOMPARE(host->styleSheet(), QString());
        // The type chosen in the combo box is stored only now: with a host present, manual mode
        // replaces the NoProxy value checked above.
        QCOMPARE(storedValue(QStringLiteral("Proxy/type")).toInt(), type);
        QCOMPARE(storedValue(QStringLiteral("Proxy/host")).toString(), QStringLiteral("proxy.example.org"));
        // Nobody has touched the port yet; 8080 is the spin box's own default, written along with
        // the host.
        QCOMPARE(storedValue(QStringLiteral("Proxy/port")).toInt(), 8080);
        QCOMPARE(storedValue(QStringLiteral("Proxy/needsAuth")).toBool(), false);

        auto *port = w<QSpinBox>("portSpinBox");
        port->setFocus();
        port->selectAll();
        QTest::keyClicks(port, QStringLiteral("3128"));
        QTest::keyClick(port, Qt::Key_Return);
        QCOMPARE(storedValue(QStringLiteral("Proxy/port")).toInt(), 3128);

        QVERIFY(!w<QWidget>("authWidgets")->isEnabled());
        click("authRequiredcheckBox");
        QVERIFY(w<QWidget>("authWidgets")->isEnabled());
        QCOMPARE(storedValue(QStringLiteral("Proxy/needsAuth")).toBool(), true);
        typeInto("userLineEdit", proxyUser);
        QCOMPARE(w<QLineEdit>("passwordLineEdit")->echoMode(), QLineEdit::Password);
        typeInto("passwordLineEdit", proxyPassword);
        QCOMPARE(storedValue(QStringLiteral("Proxy/user")).toString(), proxyUser);
        // The keychain holds the password's bytes, Base64-encoded.
        QCOMPARE(QByteArray::fromBase64(secretToolLookup(QCoreApplication::applicationName() + QStringLiteral("_proxy-password"))),
            proxyPassword.toUtf8());
        // The settings file may hold the user name, but the password's plain bytes must not appear
        // in it.
        QVERIFY(!settingsFileBytes().contains(proxyPassword.toUtf8()));

        // Back to no proxy: only the type changes; the manual values come
        // back with manual mode.
        click("noProxyRadioButton");
        QCOMPARE(storedValue(QStringLiteral("Proxy/type")).toInt(), int(QNetworkProxy::NoProxy));
        QCOMPARE(storedValue(QStringLiteral("Proxy/host")).toString(), QStringLiteral("proxy.example.org"));
        click("systemProxyRadioButton");
        QCOMPARE(storedValue(QStringLiteral("Proxy/type")).toInt(), int(QNetworkProxy::DefaultProxy));
        // The old page goes first, because showPage() builds the new page before the assignment
        // would delete the previous one. The values checked below therefore come from storage and
        // not from widgets that were still alive.
        page.reset();
        showPage();
        QVERIFY(w<QRadioButton>("systemProxyRadioButton")->isChecked());
        click("manualProxyRadioButton");
        // Proxy/type held DefaultProxy when this page was built, so that key no longer told HTTP
        // from SOCKS5. The stored type is therefore compared with the entry the combo box shows
        // now, not with the row's `type`.
        QCOMPARE(storedValue(QStringLiteral("Proxy/type")).toInt(), w<QComboBox>("typeComboBox")->currentData().toInt());
        QCOMPARE(w<QLineEdit>("hostLineEdit")->text(), QStringLiteral("proxy.example.org"));
        QCOMPARE(w<QSpinBox>("portSpinBox")->value(), 3128);
        QCOMPARE(w<QLineEdit>("passwordLineEdit")->text(), proxyPassword);
    }

    // The first two columns are written to the settings file; the last two say which radio button
    // must be checked and which port must be shown.
    void storedSettingsAreShown_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("checked");
        QTest::addColumn<int>("shownPort");
        QTest::newRow("system") << int(QNetworkProxy::DefaultProxy) << 3128 << QStringLiteral("systemProxyRadioButton") << 3128;
        QTest::newRow("none") << int(QNetworkProxy::NoProxy) << 3128 << QStringLiteral("noProxyRadioButton") << 3128;
        QTest::newRow("HTTP") << int(QNetworkProxy::HttpProxy) << 3128 << QStringLiteral("manualProxyRadioButton") << 3128;
        QTest::newRow("SOCKS5") << int(QNetworkProxy::Socks5Proxy) << 1080 << QStringLiteral("manualProxyRadioButton") << 1080;
        // A stored port of 0 is shown as 8080, the same default as on a page without settings.
        QTest::newRow("port 0") << int(QNetworkProxy::HttpProxy) << 0 << QStringLiteral("manualProxyRadioButton") << 8080;
    }
    void storedSettingsAreShown()
    {
        QFETCH(int, type);
        QFETCH(int, port);
        QFETCH(QString, checked);
        QFETCH(int, shownPort);
        writeSettings({ { QStringLiteral("Proxy/type"), type }, { QStringLiteral("Proxy/host"), QStringLiteral("proxy.example.org") },
            { QStringLiteral("Proxy/port"), port } });
        const QByteArray before = settingsFileBytes();
        showPage();
        QVERIFY(child<QRadioButton>(page.get(), checked)->isChecked());
        QCOMPARE(w<QSpinBox>("portSpinBox")->value(), shownPort);
        // Only the manual rows store a proxy protocol, so only there can the combo box's entry be
        // compared with the stored type.
        if (checked == QLatin1String("manualProxyRadioButton"))
            QCOMPARE(w<QComboBox>("typeComboBox")->currentData().toInt(), type);
        QCOMPARE(w<QWidget>("manualSettings")->isEnabled(), checked == QLatin1String("manualProxyRadioButton"));
        // Showing stores nothing while the host is there.
        QCOMPARE(settingsFileBytes(), before);
    }

    void manualProxyWithoutHostIsStoredAsNoneWhenShown()
    {
        writeSettings({ { QStringLiteral("Proxy/type"), int(QNetworkProxy::HttpProxy) } });
        // Built here and not by showPage(), because the state between construction and showing
        // matters: the constructor selects manual mode from the stored type, and showing the page
        // without a host turns it into no proxy, on screen and in the file.
        page = std::make_unique<NetworkSettings>();
        QVERIFY(w<QRadioButton>("manualProxyRadioButton")->isChecked());
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        QVERIFY(w<QRadioButton>("noProxyRadioButton")->isChecked());
        QCOMPARE(storedValue(QStringLiteral("Proxy/type")).toInt(), int(QNetworkProxy::NoProxy));
    }

    // The note that a proxy does not apply to accounts on this machine.

    void localhostNote_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("shown");
        // Ports where nothing listens and names that do not resolve: the
        // accounts' checks fail at once.
        QTest::newRow("localhost") << QStringLiteral("http://localhost:1") << true;
        QTest::newRow("127.0.0.1") << QStringLiteral("http://127.0.0.1:1/") << true;
        QTest::newRow("127.1.2.3") << QStringLiteral("http://127.1.2.3:1/cloud") << true;
        QTest::newRow("[::1]") << QStringLiteral("http://[::1]:1") << true;
        QTest::newRow("other host") << QStringLiteral("http://cloud.example.invalid") << false;
        QTest::newRow("name starting like localhost") << QStringLiteral("http://localhost.example.invalid") << false;
        QTest::newRow("name starting with 127") << QStringLiteral("http://127cloud.example.invalid") << false;
    }
    // The account is added before the page is built, so it is known when manual mode is chosen.
    // isVisible() is true only if the parents are visible too, so the page must really be on
    // screen for this check to mean anything.
    void localhostNote()
    {
        QFETCH(QString, url);
        QFETCH(bool, shown);
        auto account = AccountManager::createAccount();
        account->setUrl(QUrl(url));
        account->setCredentials(new WebFlowCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
        AccountManager::instance()->addAccount(account);

        showPage();
        auto *note = w<QLabel>("labelLocalhost");
        // A local account alone does not bring up the note; it depends on manual mode as well, and
        // leaving that mode hides it again.
        QVERIFY(!note->isVisible());
        click("manualProxyRadioButton");
        QCOMPARE(note->isVisible(), shown);
        click("systemProxyRadioButton");
        QVERIFY(!note->isVisible());
    }

    // A change applies at once to the accounts' requests.

    void proxyChangeAppliesToTheAccountsAtOnce()
    {
        QTemporaryDir proxyDir;
        Tinyproxy proxy;
        if (!proxy.start(proxyDir.path(), proxyUser, proxyPassword))
            QSKIP("tinyproxy is not installed");
        // The proxy is a separate process and may need a moment before it takes connections.
        QTRY_VERIFY(proxy.accepting());

        TestServer server;
        QVERIFY(server.addUser(QStringLiteral("alice"), QStringLiteral("secret")));
        QVERIFY(server.addUser(QStringLiteral("bob"), QStringLiteral("secret")));
        withoutPushChannel(server);
        HttpFrontEnd front(&server);
        QString error;
        QVERIFY2(front.listen(0, &error), qPrintable(error));
        // Qt never sends requests for a loopback address through a proxy:
        // the server is addressed by this machine's name.
        const QString hostName = QHostInfo::localHostName();
        if (!QHostInfo::fromName(hostName).addresses().contains(QHostAddress(QHostAddress::LocalHost)))
            QSKIP("this machine's name does not resolve to 127.0.0.1");
        QUrl url = front.url();
        // Only the host is replaced; scheme and port stay those of the running front end.
        url.setHost(hostName);

        // The direct route is stored and applied before the accounts exist, so their first
        // connections already use it.
        writeSettings({ { QStringLiteral("Proxy/type"), int(QNetworkProxy::NoProxy) } });
        ClientProxy().setupQtProxyFromConfig();
        AccountState *alice = addManagedAccount(QStringLiteral("alice"), QStringLiteral("secret"), url);
        AccountState *bob = addManagedAccount(QStringLiteral("bob"), QStringLiteral("secret"), url);
        QTRY_VERIFY_WITH_TIMEOUT(alice->isConnected() && bob->isConnected(), 30000);
        // The baseline: no request carries the proxy's mark yet, so a mark seen later must come
        // from the change made on the page.
        for (const auto &r : server.requestLog())
            QVERIFY(!viaProxy(r));

        // The host comes last: until then the manual proxy is stored as none.
        showPage();
        click("manualProxyRadioButton");
        auto *port = w<QSpinBox>("portSpinBox");
        port->setFocus();
        port->selectAll();
        QTest::keyClicks(port, QString::number(proxy.port()));
        QTest::keyClick(port, Qt::Key_Return);
        click("authRequiredcheckBox");
        typeInto("userLineEdit", proxyUser);
        typeInto("passwordLineEdit", proxyPassword);
        QCOMPARE(storedValue(QStringLiteral("Proxy/type")).toInt(), int(QNetworkProxy::NoProxy));
        // Everything logged from this index on belongs to the new setting. The proxy's earlier
        // output is read and dropped for the same reason, just before the host puts the proxy into
        // effect.
        int mark = server.requestLog().size();
        proxy.output();
        typeInto("hostLineEdit", QStringLiteral("127.0.0.1"));
        QCOMPARE(storedValue(QStringLiteral("Proxy/type")).toInt(), int(QNetworkProxy::HttpProxy));

        // Both accounts check their connection again, through the proxy.
        const auto checkedBy = [&](const QString &user, bool throughProxy) {
            for (const auto &r : requestsSince(server, mark)) {
                if (r.user == user && viaProxy(r) == throughProxy && r.status < 400)
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(checkedBy(QStringLiteral("alice"), true) && checkedBy(QStringLiteral("bob"), true), 30000);
        // Checked after the new requests have been seen, since right after the switch
        // isConnected() could still be true from the earlier connection.
        QTRY_VERIFY_WITH_TIMEOUT(alice->isConnected() && bob->isConnected(), 30000);
        QByteArray proxyLog;
        // The output is gathered over the polls, so the text is found even if it arrives in
        // pieces.
        QTRY_VERIFY((proxyLog += proxy.output()).contains("status.php"));

        // And back: no request passes the proxy any more.
        mark = server.requestLog().size();
        click("noProxyRadioButton");
        QCOMPARE(storedValue(QStringLiteral("Proxy/type")).toInt(), int(QNetworkProxy::NoProxy));
        QTRY_VERIFY_WITH_TIMEOUT(checkedBy(QStringLiteral("alice"), false) && checkedBy(QStringLiteral("bob"), false), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(alice->isConnected() && bob->isConnected(), 30000);
        // Requests already under way at the switch may still arrive through
        // the proxy; the connection checks that follow it do not.
        for (const auto &r : requestsSince(server, mark)) {
            if (r.path.endsWith(QLatin1String("/status.php")))
                QVERIFY2(!viaProxy(r), qPrintable(r.path));
        }
    }

    // Bandwidth.

    void bandwidthModesAreStored_data()
    {
        // The stored modes are 1 for a fixed limit, -1 for automatic and 0 for none, with the same
        // meaning for both directions.
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("modeKey");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("spinBox");
        QTest::newRow("download limit") << QStringLiteral("downloadLimitRadioButton") << QStringLiteral("BWLimit/useDownloadLimit") << 1 << QStringLiteral("downloadSpinBox");
        QTest::newRow("download automatic") << QStringLiteral("autoDownloadLimitRadioButton") << QStringLiteral("BWLimit/useDownloadLimit") << -1 << QStringLiteral("downloadSpinBox");
        QTest::newRow("download none") << QStringLiteral("noDownloadLimitRadioButton") << QStringLiteral("BWLimit/useDownloadLimit") << 0 << QStringLiteral("downloadSpinBox");
        QTest::newRow("upload limit") << QStringLiteral("uploadLimitRadioButton") << QStringLiteral("BWLimit/useUploadLimit") << 1 << QStringLiteral("uploadSpinBox");
        QTest::newRow("upload automatic") << QStringLiteral("autoUploadLimitRadioButton") << QStringLiteral("BWLimit/useUploadLimit") << -1 << QStringLiteral("uploadSpinBox");
        QTest::newRow("upload none") << QStringLiteral("noUploadLimitRadioButton") << QStringLiteral("BWLimit/useUploadLimit") << 0 << QStringLiteral("uploadSpinBox");
    }
    void bandwidthModesAreStored()
    {
        QFETCH(QString, button);
        QFETCH(QString, modeKey);
        QFETCH(int, mode);
        QFETCH(QString, spinBox);
        // Stored the other way round first, so every click changes the mode.
        writeSettings({ { QStringLiteral("BWLimit/useDownloadLimit"), mode == 0 ? 1 : 0 },
            { QStringLiteral("BWLimit/useUploadLimit"), mode == 0 ? 1 : 0 } });
        const QByteArray before = settingsFileBytes();
        showPage();
        auto *spin = child<QSpinBox>(page.get(), spinBox);
        // The spin box is usable only with a fixed limit. The starting mode is 1 exactly in the
        // rows whose target is 0, hence the comparison with 0 here and with 1 after the click.
        QCOMPARE(spin->isEnabled(), mode == 0);
        // Defaults: 80 down, 10 up.
        QCOMPARE(spin->value(), spinBox == QLatin1String("downloadSpinBox") ? 80 : 10);
        QCOMPARE(settingsFileBytes(), before);

        click(qPrintable(button));
        QCOMPARE(storedValue(modeKey).toInt(), mode);
        QCOMPARE(spin->isEnabled(), mode == 1);
        // The limits are written with every change, whatever the mode.
        QCOMPARE(storedValue(QStringLiteral("BWLimit/downloadLimit")).toInt(), 80);
        QCOMPARE(storedValue(QStringLiteral("BWLimit/uploadLimit")).toInt(), 10);

        if (mode == 1) {
            spin->setFocus();
            QTest::keyClick(spin, Qt::Key_Up);
            // Compared with the box's current value and not with a fixed number, so the check does
            // not depend on the step size.
            QCOMPARE(storedValue(spinBox == QLatin1String("downloadSpinBox") ? QStringLiteral("BWLimit/downloadLimit")
                                                                             : QStringLiteral("BWLimit/uploadLimit"))
                         .toInt(),
                spin->value());
        }
    }

    // A new limit reaches a transfer that is running: a file that would
    // take 20 s at the old limit arrives soon after the limit is lifted.
    void newLimitReachesARunningSync_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::newRow("download") << false;
        QTest::newRow("upload") << true;
    }
    void newLimitReachesARunningSync()
    {
        QFETCH(bool, upload);
        QTemporaryDir work;
        TestServer server;
        QVERIFY(server.addUser(QStringLiteral("alice"), QStringLiteral("secret")));
        withoutPushChannel(server);
        HttpFrontEnd front(&server);
        QString error;
        QVERIFY2(front.listen(0, &error), qPrintable(error));

        constexpr int kilobytes = 1000;
        // 1000 * 1000 = 1,000,000 bytes, which sets the times below: at 50 KB/s that is 20 s.
        const QByteArray content(kilobytes * 1000, 'b');
        const QString localPath = work.filePath(QStringLiteral("sync"));
        QDir().mkpath(localPath);
        if (upload) {
            QFile f(localPath + QStringLiteral("/big.bin"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
            // Old enough to be uploaded at once.
            QVERIFY(f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime));
        } else {
            server.files(QStringLiteral("alice"))->putFile(QStringLiteral("big.bin"), content, 1500000000);
        }
        // 50 KB/s: the file would take 20 s.
        writeSettings({ { upload ? QStringLiteral("BWLimit/useUploadLimit") : QStringLiteral("BWLimit/useDownloadLimit"), 1 },
            { upload ? QStringLiteral("BWLimit/uploadLimit") : QStringLiteral("BWLimit/downloadLimit"), 50 } });

        AccountState *alice = addManagedAccount(QStringLiteral("alice"), QStringLiteral("secret"), front.url());
        QTRY_VERIFY_WITH_TIMEOUT(alice->isConnected(), 30000);
        // Declared after the server, the front end and the work directory, so it is destroyed
        // before them and its folder never outlives what it syncs with.
        FolderMan folderMan;
        folderMan.setSyncEnabled(false);
        FolderDefinition def;
        def.alias = QStringLiteral("f");
        def.localPath = FolderDefinition::prepareLocalPath(localPath);
        def.targetPath = FolderDefinition::prepareTargetPath(QStringLiteral("/"));
        Folder *folder = folderMan.addFolder(alice, def);
        QVERIFY(folder);
        showPage();

        // The transfer is under way once some of its bytes have moved.
        qint64 moved = 0;
        connect(ProgressDispatcher::instance(), &ProgressDispatcher::progressInfo, this,
            [&moved](const QString &, const ProgressInfo &progress) { moved = progress.completedSize(); });
        // Created before the sync starts, so that its end cannot be missed.
        QSignalSpy finished(folder, &Folder::syncFinished);
        QElapsedTimer timer;
        timer.start();
        folder->startSync();
        // 50,000 bytes are about one second's worth at the old limit. The upper bound of 500,000
        // makes sure that at least half the file, another 10 s at that rate, is still to come when
        // the limit is lifted.
        QTRY_VERIFY_WITH_TIMEOUT(moved >= 50000, 20000);
        QVERIFY(folder->isBusy());
        QVERIFY(moved < content.size() / 2);

        click(upload ? "noUploadLimitRadioButton" : "noDownloadLimitRadioButton");
        // wait() reacts only to a signal that arrives after it is called, so a sync that ended
        // during the click is caught by the count.
        QVERIFY(finished.count() > 0 || finished.wait(15000));
        // The lambda refers to the local `moved`, while its context is the test object, which
        // outlives this function. If it stayed connected, progress in the next row would write to
        // a variable that is gone.
        disconnect(ProgressDispatcher::instance(), nullptr, this, nullptr);
        const qint64 elapsed = timer.elapsed();
        // Measured from the start of the sync: 12 s leaves room for the throttled part but is well
        // below the 20 s the whole file needs at the old limit.
        QVERIFY2(elapsed < 12000, qPrintable(QString::number(elapsed)));
        // Speed alone is not enough: changing the limit in mid-transfer must not damage the data,
        // so the receiving side is compared byte for byte.
        if (upload)
            QCOMPARE(server.files(QStringLiteral("alice"))->readFile(QStringLiteral("big.bin")), content);
        else {
            QFile f(localPath + QStringLiteral("/big.bin"));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), content);
        }
    }
};

// Creates the QApplication that the widgets need before the tests run. The moc include after it is
// required because a class with Q_OBJECT is defined in a source file.
QTEST_MAIN(TestNetworkSettings)
#include "testnetworksettings.moc"
