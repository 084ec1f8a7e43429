/*
 * Checks the settings window from the outside, through clicks, keys and palette changes, and
 * checks the label text of its account entries directly. Each test gets its own server, HTTP front
 * end and glue object from init(), and cleanup() takes them down again, while the configuration
 * directory, the keychain and the application palette are shared by the whole run. A window test
 * adds its accounts first if it needs them, calls open(), and then finds toolbar entries by the
 * account's display name. Server answers and window events arrive through the event loop, so their
 * effects are polled with the QTRY macros. A test that switches the palette has to put the white
 * one back for the tests after it.
 */
#include <QtTest>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QToolBar>
#include <QToolButton>

#include "guiutility.h"
#include "accountsettings.h"
#include "accountstatetesting.h"
#include "fernwoldgui.h"
#include "generalsettings.h"
#include "httpfrontend.h"
#include "labeltesting.h"
#include "logbrowser.h"
#include "messagecapture.h"
#include "networksettings.h"
#include "settingsdialog.h"
#include "settingstesting.h"
#include "testserver.h"
#include "userinfo.h"

using namespace VYC;

// The settings window as the glue object opens it, under Xvfb, with
// accounts of the test server over HTTP in the account manager: its toolbar
// entries found by object name and clicked, keys pressed in it, palettes
// switched; the effects read from the entries, the page stack and
// brennova.cfg.
namespace {

// What follows this prefix in a button's object name is the page title or the account's display
// name, so entries() can cut it off and entry() can put it back.
const QString buttonPrefix = QStringLiteral("settingsdialog_toolbutton_");

// Encodes a 64 x 64 picture of one colour in memory. With a single colour, a test can recognise
// the avatar again from one pixel of the finished icon.
QByteArray pngOf(const QColor &colour)
{
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// Starts from the current application palette, so roles not set here carry over. Tests look for
// these colours in the toolbar's style sheet, so the highlight values have to match the strings
// compared there.
QPalette paletteWithBase(const QColor &base, const QColor &text)
{
    QPalette palette = QApplication::palette();
    for (auto role : { QPalette::Base, QPalette::Window, QPalette::Button })
        palette.setColor(role, base);
    for (auto role : { QPalette::Text, QPalette::WindowText, QPalette::ButtonText })
        palette.setColor(role, text);
    // For the dark base #202020 this gives #303030, and white stays white.
    palette.setColor(QPalette::Dark, base.lighter(150));
    palette.setColor(QPalette::Highlight, QColor(QStringLiteral("#3070c0")));
    palette.setColor(QPalette::HighlightedText, QColor(Qt::white));
    return palette;
}

} // namespace

class TestSettingsDialog : public QObject
{
    Q_OBJECT

    QTemporaryDir confDir;
    // The front end holds a plain pointer to the server, so the server is declared first: members
    // are destroyed in reverse order, and it outlives the front end.
    std::unique_ptr<TestServer> server;
    std::unique_ptr<HttpFrontEnd> front;
    std::unique_ptr<fernwoldGui> gui;

    // Looks the window up afresh on each call, so no pointer is kept that could dangle after the
    // window has closed. Null when there is no settings window.
    SettingsDialog *window() const
    {
        for (auto *w : QApplication::topLevelWidgets()) {
            if (auto *d = qobject_cast<SettingsDialog *>(w))
                return d;
        }
        return nullptr;
    }

    // Null when no window was made or it was not exposed in time, so callers check the result
    // before using it. With a window already there, the request goes to that one.
    SettingsDialog *open()
    {
        gui->slotShowSettings();
        SettingsDialog *d = window();
        if (d && !QTest::qWaitForWindowExposed(d))
            return nullptr;
        return d;
    }

    // The toolbar's entries from left to right, by the text after the
    // object-name prefix.
    QStringList entries(SettingsDialog *d) const
    {
        QList<QToolButton *> buttons;
        // isVisibleTo() asks whether the button would show if the window did. The entries can
        // therefore still be read once the window itself is hidden, which
        // entriesFollowTheAccountList() needs at its end.
        for (auto *b : d->findChildren<QToolButton *>()) {
            if (b->objectName().startsWith(buttonPrefix) && b->isVisibleTo(d))
                buttons << b;
        }
        // findChildren() follows the object tree, not the screen, so the order from left to right
        // has to come from the x positions.
        std::sort(buttons.begin(), buttons.end(), [](QToolButton *a, QToolButton *b) { return a->x() < b->x(); });
        QStringList names;
        for (auto *b : buttons)
            names << b->objectName().mid(buttonPrefix.size());
        return names;
    }

    QToolButton *entry(SettingsDialog *d, const QString &text) const
    {
        return d->findChild<QToolButton *>(buttonPrefix + text);
    }

    // The same string ends the entry's object name, the page's object name after
    // "accountSettings_", and is the text of the entry's tip.
    QString accountEntry(AccountState *state) const { return state->account()->displayName(); }

private slots:
    void initTestCase()
    {
        // Paths and configuration directory are redirected before any glue object or account
        // exists, so that nothing is read from or written to the user's own settings.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(ConfigFile::setConfDir(confDir.path()));
        const QString key = QStringLiteral("warm-up");
        // The comma expression writes the key and reads it back, again on each poll, until the
        // keychain answers or 20 seconds pass. Its own parentheses keep the macro from taking the
        // comma as an argument separator.
        QTRY_VERIFY_WITH_TIMEOUT((writeKeychain(key, key), readKeychain(key) == key), 20000);
        // The light palette is the starting state that the style sheet and icon comparisons rely
        // on.
        QApplication::setPalette(paletteWithBase(Qt::white, Qt::black));
    }

    // Port 0 leaves the choice of a port to the system, so tests take the address from
    // front->url() and never assume a number.
    void init()
    {
        server = std::make_unique<TestServer>();
        for (const auto &user : { "alice", "bob", "carol" })
            QVERIFY(server->addUser(QString::fromLatin1(user), QStringLiteral("secret")));
        withoutPushChannel(*server);
        front = std::make_unique<HttpFrontEnd>(server.get());
        QString error;
        QVERIFY2(front->listen(0, &error), qPrintable(error));
        gui = std::make_unique<fernwoldGui>(nullptr);
    }

    // The order matters: windows go while the accounts they show still exist, accounts are shut
    // down before the glue object goes, and the front end goes before the server it points to.
    // Deleting a null window() does nothing, so a test may have closed the window itself.
    void cleanup()
    {
        delete window();
        // topLevelWidgets() returns a list by value, so deleting a widget does not disturb the
        // loop.
        for (auto *w : QApplication::topLevelWidgets()) {
            if (qobject_cast<LogBrowser *>(w))
                delete w;
        }
        AccountManager::instance()->shutdown();
        gui.reset();
        front.reset();
        server.reset();
        // Without this, a geometry or an account stored by one test would be found by the next.
        QFile::remove(ConfigFile().configFile());
    }

    void withoutAccountsTheGeneralPageShows()
    {
        SettingsDialog *d = open();
        QVERIFY(d);
        QCOMPARE(d->windowTitle(), QStringLiteral("%1 Settings").arg(Theme::instance()->appNameGUI()));
        QCOMPARE(entries(d), QStringList({ QStringLiteral("General"), QStringLiteral("Network") }));
        QTRY_VERIFY(qobject_cast<GeneralSettings *>(d->currentPage()));

        // The spy is set up after the first page has come up, so the count of 1 below belongs to
        // the click on Network alone.
        QSignalSpy pageChanged(d, &SettingsDialog::currentPageChanged);
        QTest::mouseClick(entry(d, QStringLiteral("Network")), Qt::LeftButton);
        QVERIFY(qobject_cast<NetworkSettings *>(d->currentPage()));
        QCOMPARE(pageChanged.count(), 1);
        QVERIFY(entry(d, QStringLiteral("Network"))->isChecked());
        QTest::mouseClick(entry(d, QStringLiteral("General")), Qt::LeftButton);
        QVERIFY(qobject_cast<GeneralSettings *>(d->currentPage()));

        // A second request raises the same window.
        gui->slotShowSettings();
        QCOMPARE(window(), d);
    }

    void entriesFollowTheAccountList()
    {
        AccountState *alice = addManagedAccount(QStringLiteral("alice"), QStringLiteral("secret"), front->url());
        AccountState *bob = addManagedAccount(QStringLiteral("bob"), QStringLiteral("secret"), front->url());
        SettingsDialog *d = open();
        QVERIFY(d);
        // Newest leftmost.
        QCOMPARE(entries(d), QStringList({ accountEntry(bob), accountEntry(alice), QStringLiteral("General"), QStringLiteral("Network") }));
        // The newest account's page is the one shown at opening: bob was added after alice, so his
        // entry is checked.
        QTRY_VERIFY(entry(d, accountEntry(bob))->isChecked());
        QCOMPARE(d->currentPage()->objectName(), QStringLiteral("accountSettings_") + accountEntry(bob));
        QVERIFY(qobject_cast<AccountSettings *>(d->currentPage()));

        AccountState *carol = addManagedAccount(QStringLiteral("carol"), QStringLiteral("secret"), front->url());
        // An account added while the window is open gets the leftmost entry and is selected at
        // once. That makes three accounts and the two fixed pages, five entries.
        QTRY_COMPARE(entries(d).first(), accountEntry(carol));
        QVERIFY(entry(d, accountEntry(carol))->isChecked());
        QCOMPARE(d->currentPage()->objectName(), QStringLiteral("accountSettings_") + accountEntry(carol));
        QCOMPARE(entries(d).size(), 5);

        // Removing the shown account shows the leftmost entry's page.
        QTest::mouseClick(entry(d, accountEntry(bob)), Qt::LeftButton);
        QCOMPARE(d->currentPage()->objectName(), QStringLiteral("accountSettings_") + accountEntry(bob));
        // Taken before the deletion, so that the checks below need nothing from bob's account
        // state.
        const QString bobEntry = accountEntry(bob);
        AccountManager::instance()->deleteAccount(bob);
        QTRY_VERIFY(!entries(d).contains(bobEntry));
        // With bob gone from carol, bob, alice, the leftmost entry is carol's. Both checks are
        // polled because the entry and the page need not change at the same moment.
        QTRY_COMPARE(d->currentPage()->objectName(), QStringLiteral("accountSettings_") + accountEntry(carol));
        QCOMPARE(entries(d), QStringList({ accountEntry(carol), accountEntry(alice), QStringLiteral("General"), QStringLiteral("Network") }));
        QVERIFY(d->isVisible());

        AccountManager::instance()->deleteAccount(carol);
        AccountManager::instance()->deleteAccount(alice);
        QTRY_COMPARE(entries(d), QStringList({ QStringLiteral("General"), QStringLiteral("Network") }));
        // Without accounts the window goes, as at a start without one.
        QVERIFY(!d->isVisible());
    }

    // The entry's tip names the account as written, markup and all.
    void entryToolTipShowsTheAccountAsWritten()
    {
        // Read as rich text, this name would show as a bold "erin&co". Only a tip that escapes it
        // shows the tag and the entity as typed.
        const QString user = QStringLiteral("<b>erin&amp;co");
        QVERIFY(server->addUser(user, QStringLiteral("secret")));
        AccountState *erin = addManagedAccount(user, QStringLiteral("secret"), front->url());
        SettingsDialog *d = open();
        QVERIFY(d);
        QToolButton *button = entry(d, accountEntry(erin));
        QVERIFY(button);
        QVERIFY(accountEntry(erin).startsWith(user + QLatin1Char('@')));
        QCOMPARE(Test::shownToolTip(button, button->rect().center()), accountEntry(erin));
    }

    void serverNameAndAvatarReachTheEntry()
    {
        QVERIFY(server->addUser(QStringLiteral("dana"), QStringLiteral("secret"), QStringLiteral("Dana Doe")));
        server->setAvatar(QStringLiteral("dana"), pngOf(QColor(200, 0, 0)));
        AccountState *alice = addManagedAccount(QStringLiteral("dana"), QStringLiteral("secret"), front->url());
        SettingsDialog *d = open();
        QVERIFY(d);
        QToolButton *button = entry(d, accountEntry(alice));
        QVERIFY(button);
        // The avatar is waited for only after the connection, each with up to 20 seconds, as both
        // need several exchanges with the server.
        QTRY_VERIFY_WITH_TIMEOUT(alice->isConnected(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!alice->account()->avatar().isNull(), 20000);
        // The entry's first line is the name the server gives, "Dana Doe", not the login name
        // "dana". The tip keeps the account's display name.
        QTRY_COMPARE(button->text().section(QLatin1Char('\n'), 0, 0), QStringLiteral("Dana Doe"));
        QCOMPARE(button->toolTip(), Utility::plainToolTip(accountEntry(alice)));
        // The icon is the round avatar: red in the middle, clear in a corner.
        const QImage icon = button->icon().pixmap(64, 64).toImage();
        // The uploaded picture is an opaque square, so a clear corner can only come from the
        // rounding. The middle is computed from the real size because pixmap() may return less
        // than was asked for.
        QCOMPARE(QColor(icon.pixel(icon.width() / 2, icon.height() / 2)).red(), 200);
        QCOMPARE(qAlpha(icon.pixel(1, 1)), 0);

        // A palette change keeps the avatar.
        QSignalSpy styleChanged(d, &SettingsDialog::styleChanged);
        QApplication::setPalette(paletteWithBase(QColor(QStringLiteral("#202020")), Qt::white));
        QTRY_VERIFY(styleChanged.count() > 0);
        const QImage afterChange = button->icon().pixmap(64, 64).toImage();
        // The light palette is put back before the comparison, since a failing QCOMPARE returns at
        // once and would leave the dark one to later tests.
        QApplication::setPalette(paletteWithBase(Qt::white, Qt::black));
        QCOMPARE(QColor(afterChange.pixel(afterChange.width() / 2, afterChange.height() / 2)).red(), 200);
    }

    // The account has its avatar since it connected: opening the window
    // asks for it no more. What the window itself asks of the account (its
    // name for the entry, its quota for the page) comes without a picture.
    void openingTheWindowAsksForNoAvatarAgain()
    {
        server->setAvatar(QStringLiteral("alice"), pngOf(QColor(0, 0, 200)));
        AccountState *alice = addManagedAccount(QStringLiteral("alice"), QStringLiteral("secret"), front->url());
        // Connection and avatar both have to be complete before the log is cleared, or the
        // account's own first avatar request would be counted against the window.
        QTRY_VERIFY_WITH_TIMEOUT(alice->isConnected(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!alice->account()->avatar().isNull(), 20000);
        MessageCapture capture;
        server->clearRequestLog();
        SettingsDialog *d = open();
        QVERIFY(d);
        auto *page = d->findChild<AccountSettings *>();
        QVERIFY(page);
        auto *quota = page->findChild<QLabel *>(QStringLiteral("quotaInfoLabel"));
        QVERIFY(quota);
        // Both have their answer: the entry's look ends and goes, the page
        // shows the quota. An avatar would be asked for as each answer is
        // taken.
        QTRY_VERIFY_WITH_TIMEOUT(d->findChildren<UserInfo *>().isEmpty() && quota->text().contains(QStringLiteral(" in use")), 20000);
        int answers = 0;
        for (const auto &request : server->requestLog()) {
            QVERIFY2(!request.path.contains(QStringLiteral("avatar")), qPrintable(request.path));
            answers += request.path.contains(QStringLiteral("cloud/user")) ? 1 : 0;
        }
        // At least one request for the entry and one for the page. Without this check the loop
        // would also pass on an empty log.
        QVERIFY(answers >= 2);
        QVERIFY2(!capture.contains(QStringLiteral("AvatarJob created")), qPrintable(capture.lines().join(QLatin1Char('\n'))));
        // The entry shows the avatar the account has.
        const QImage icon = entry(d, accountEntry(alice))->icon().pixmap(64, 64).toImage();
        QCOMPARE(QColor(icon.pixel(icon.width() / 2, icon.height() / 2)).blue(), 200);
    }

    // Ports 80 and 443 are left out of the label in these rows and 8443 is kept; the path "/sub"
    // does not show either.
    void accountLabel_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("hostLine");
        QTest::newRow("no port") << QStringLiteral("https://cloud.example.org/sub") << QStringLiteral("cloud.example.org");
        QTest::newRow("port 443") << QStringLiteral("https://cloud.example.org:443") << QStringLiteral("cloud.example.org");
        QTest::newRow("port 80") << QStringLiteral("http://cloud.example.org:80") << QStringLiteral("cloud.example.org");
        QTest::newRow("port 8443") << QStringLiteral("https://cloud.example.org:8443") << QStringLiteral("cloud.example.org:8443");
    }
    // Needs no window, as the label function is static. With width 0 the lines are expected uncut:
    // port 8443 gives "alice", a line break and "cloud.example.org:8443".
    void accountLabel()
    {
        QFETCH(QString, url);
        QFETCH(QString, hostLine);
        auto account = Account::create();
        account->setUrl(QUrl(url));
        account->setDavUser(QStringLiteral("alice"));
        QCOMPARE(SettingsDialog::accountToolBarText(account.data(), 0), QStringLiteral("alice\n") + hostLine);
    }

    void longNamesAreElided()
    {
        auto account = Account::create();
        const QString host = QStringLiteral("a-very-long-host-name-that-goes-on-and-on.cloud.example.org");
        const QString user = QStringLiteral("someone-with-a-really-long-user-name");
        account->setUrl(QUrl(QStringLiteral("https://") + host));
        account->setDavUser(user);
        const QStringList lines = SettingsDialog::accountToolBarText(account.data(), 80).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 2);
        const QChar ellipsis(0x2026);
        // The user keeps its start, the host both its ends.
        QVERIFY2(lines[0].endsWith(ellipsis) && user.startsWith(lines[0].chopped(1)), qPrintable(lines[0]));
        // A cut above 0 and below the last index means there is text on both sides of the
        // ellipsis. For "a-v…org" the cut is 3: left(3) is "a-v", and mid(4) skips the ellipsis
        // and gives "org".
        const int cut = lines[1].indexOf(ellipsis);
        QVERIFY2(cut > 0 && cut < lines[1].size() - 1, qPrintable(lines[1]));
        QVERIFY(host.startsWith(lines[1].left(cut)) && host.endsWith(lines[1].mid(cut + 1)));
        // Braces are used because round brackets would declare a function here. The 80 pixels are
        // measured with the application's default font.
        const QFontMetrics metrics { QFont() };
        QVERIFY(metrics.horizontalAdvance(lines[0]) <= 80 && metrics.horizontalAdvance(lines[1]) <= 80);
    }

    void paletteChangeRecoloursTheToolbar()
    {
        SettingsDialog *d = open();
        QVERIFY(d);
        auto *toolbar = d->findChild<QToolBar *>();
        QVERIFY(toolbar);
        QVERIFY(toolbar->styleSheet().contains(QStringLiteral("background: #ffffff")));
        QToolButton *general = entry(d, QStringLiteral("General"));
        // Mode and state are fixed for all three pictures, so a checked or disabled button cannot
        // make them differ, only the palette can.
        const QImage lightIcon = general->icon().pixmap(32, 32, QIcon::Normal, QIcon::Off).toImage();

        QSignalSpy styleChanged(d, &SettingsDialog::styleChanged);
        QApplication::setPalette(paletteWithBase(QColor(QStringLiteral("#202020")), Qt::white));
        QTRY_COMPARE(styleChanged.count(), 1);
        // Leaves time for a second signal from the same palette change to arrive; one change has
        // to be announced exactly once.
        QTest::qWait(50);
        QCOMPARE(styleChanged.count(), 1);
        QVERIFY2(toolbar->styleSheet().contains(QStringLiteral("background: #202020")), qPrintable(toolbar->styleSheet()));
        QVERIFY(toolbar->styleSheet().contains(QStringLiteral("QToolButton:checked { background: #3070c0; color: #ffffff; }")));
        const QImage darkIcon = general->icon().pixmap(32, 32, QIcon::Normal, QIcon::Off).toImage();
        QVERIFY(darkIcon != lightIcon);

        QApplication::setPalette(paletteWithBase(Qt::white, Qt::black));
        QTRY_COMPARE(styleChanged.count(), 2);
        // QImage compares pixels, so going back to the light palette has to give the very same
        // icon, not just a similar one.
        QCOMPARE(general->icon().pixmap(32, 32, QIcon::Normal, QIcon::Off).toImage(), lightIcon);
    }

    void closingKeepsTheGeometry_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Ctrl+W") << QStringLiteral("ctrl+w");
        QTest::newRow("Escape") << QStringLiteral("escape");
        QTest::newRow("window close") << QStringLiteral("close");
    }
    void closingKeepsTheGeometry()
    {
        QFETCH(QString, how);
        // QPointer turns null when the window is destroyed, which is how the test tells a deleted
        // window from a hidden one.
        QPointer<SettingsDialog> d = open();
        QVERIFY(d);
        d->resize(900, 760);
        // The window system may apply a resize later, so the new size is awaited before closing;
        // otherwise the old one could be stored.
        QTRY_COMPARE(d->size(), QSize(900, 760));
        d->activateWindow();
        // Shortcuts reach only the active window, so the key presses below would be lost without
        // this wait.
        QVERIFY(QTest::qWaitForWindowActive(d));
        if (how == QLatin1String("ctrl+w")) {
            QTest::keyClick(d, Qt::Key_W, Qt::ControlModifier);
        } else if (how == QLatin1String("escape")) {
            QTest::keyClick(d, Qt::Key_Escape);
        } else {
            // What the window manager's close button sends.
            QCloseEvent event;
            QApplication::sendEvent(d->windowHandle(), &event);
        }
        QTRY_VERIFY(!d);
        QVERIFY(isStored(QStringLiteral("Settings/geometry")));

        // A new window object, as the first is gone, so its size can only come from the stored
        // geometry.
        SettingsDialog *again = open();
        QVERIFY(again);
        QCOMPARE(again->size(), QSize(900, 760));
    }

    void logDialogToggles()
    {
        SettingsDialog *d = open();
        QVERIFY(d);
        // Finds the log window whether it is visible or not, and gives null as long as none has
        // been made.
        const auto logDialog = [] () -> LogBrowser * {
            for (auto *w : QApplication::topLevelWidgets()) {
                if (auto *l = qobject_cast<LogBrowser *>(w))
                    return l;
            }
            return nullptr;
        };
        for (const auto &key : { QKeySequence(Qt::Key_F12), QKeySequence(Qt::CTRL | Qt::Key_L) }) {
            d->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(d));
            QTest::keySequence(d, key);
            QTRY_VERIFY(logDialog() && logDialog()->isVisible());
            // The log window may have taken the activation when it appeared, so the settings
            // window is made active again before the key is sent a second time.
            d->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(d));
            QTest::keySequence(d, key);
            // Here the log window only has to be hidden; the object is still read through the
            // pointer.
            QTRY_VERIFY(!logDialog()->isVisible());
        }
    }

    // The tray's settings request opens the window, and closes it while it
    // is the active window.
    void settingsRequestTogglesTheWindow()
    {
        addManagedAccount(QStringLiteral("alice"), QStringLiteral("secret"), front->url());
        gui->slotOpenSettingsDialog();
        QPointer<SettingsDialog> d = window();
        QVERIFY(d);
        QVERIFY(QTest::qWaitForWindowExposed(d));
        d->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(d));
        gui->slotOpenSettingsDialog();
        // The second request has to destroy the window, not hide it: only then does the QPointer
        // turn null.
        QTRY_VERIFY(!d);
        QVERIFY(isStored(QStringLiteral("Settings/geometry")));
    }

    void activationAndShutdownGoThroughTheGlue()
    {
        // Set up before the window opens, so that a signal sent while it opens or becomes active
        // is counted.
        QSignalSpy showing(gui.get(), &fernwoldGui::isShowingSettingsDialog);
        QPointer<SettingsDialog> d = open();
        QVERIFY(d);
        d->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(d));
        QVERIFY(showing.count() >= 1);

        gui->slotToggleLogBrowser();
        QPointer<QWidget> log;
        for (auto *w : QApplication::topLevelWidgets()) {
            if (qobject_cast<LogBrowser *>(w))
                log = w;
        }
        QVERIFY(log);
        // Shutdown has to destroy both windows, seen by both QPointers turning null, and still
        // store the geometry as an ordinary close does.
        gui->slotShutdown();
        QTRY_VERIFY(!d);
        QTRY_VERIFY(!log);
        QVERIFY(isStored(QStringLiteral("Settings/geometry")));
    }
};

// Creates the QApplication that the widgets need, then runs initTestCase() once and init() and
// cleanup() around each test and each data row.
QTEST_MAIN(TestSettingsDialog)
#include "testsettingsdialog.moc"
