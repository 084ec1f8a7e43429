/*
 * Drives the status page through real clicks and key presses, against an in-process server, and
 * compares what the page shows with what the server logged and stored. initTestCase builds server,
 * HTTP front, QML engine, tray window and the account alice once; init then restores the
 * capabilities and empties the request log before each test. Most page tests store a status on the
 * server, call openStatusPage, act on items found by object name, wait with expectClosed and then
 * read statusChanges or serverStatus. The stored status is not reset between tests, so a test that
 * depends on a particular one sets it first. The picker and error box tests use small windows of
 * their own from showComponent, and share the emoji history in the settings file.
 */
#include <QtTest>

#include <QAbstractItemModelTester>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>

#include "accountmanager.h"
#include "accountstatetesting.h"
#include "configfile.h"
#include "creds/webflowcredentials.h"
#include "emojimodel.h"
#include "httpfrontend.h"
#include "quickitemtesting.h"
#include "shownpixels.h"
#include "systray.h"
#include "testserver.h"
#include "tray/usermodel.h"
#include "userstatusconnector.h"

using namespace VYC;
using namespace VYC::Test;

// The user-status page as the tray opens it, from the account menu's "Set
// status", for an account on the test server over HTTP: clicks and keys on
// the real items, checked in the server's request log and stored status.
// Also the emoji picker and the error box on their own.
namespace {

// Common prefix of the status requests: statusChanges filters the log by it, and the tests append
// "/status", "/message" and so on to name the exact endpoint.
const QString statusApi = QStringLiteral("/ocs/v2.php/apps/user_status/api/v1/user_status");

// Clicks an item of a popup once it has stopped moving: menus lay their
// entries out while they open, and a click during that lands on a neighbour.
void clickSettled(QQuickItem *item)
{
    // A failed check returns from this helper only; the calling test goes on unless it looks at
    // the failure itself.
    QVERIFY(item);
    QRectF last;
    int still = 0;
    // Polls until the geometry has been the same three times running. If y reads 10, 14, 14, 14,
    // 14, the counter goes 0, 0, 1, 2, 3 and the click follows the fifth reading; any movement in
    // between sets it back to 0.
    QVERIFY(QTest::qWaitFor([&] {
        // Scene coordinates, so that the movement of a parent such as the opening popup counts
        // too; the item's own x and y would stay the same then.
        const QRectF now(item->mapToScene(QPointF(0, 0)), QSizeF(item->width(), item->height()));
        // Without the height condition an item not laid out yet would count as still, because its
        // empty rectangle at the origin equals the initial value of last.
        still = (now == last && now.height() > 0) ? still + 1 : 0;
        last = now;
        return still >= 3;
    }, 5000));
    click(item);
}

// Expected values for whole-string comparison. The picker tests rely on grinning and grin being
// cells 0 and 1 of the "people" tab, and calendar is the icon of predefined status 0, so a change
// in either order shows up here. Each takes two QChars in a QString, so typeMessage, which sends
// one QChar at a time, cannot type them.
const QString grinning = QString::fromUtf8("\xF0\x9F\x98\x80");
const QString grin = QString::fromUtf8("\xF0\x9F\x98\x81");
const QString palm = QString::fromUtf8("\xF0\x9F\x8C\xB4");
const QString calendar = QString::fromUtf8("\xF0\x9F\x93\x85");

} // namespace

class TestUserStatusPage : public QObject
{
    Q_OBJECT

    QTemporaryDir _confDir;
    // The front end gets a raw pointer to the server, so it is declared after it: members are
    // destroyed in reverse order, engine first, then front end, then server.
    std::unique_ptr<TestServer> _server;
    std::unique_ptr<HttpFrontEnd> _front;
    std::unique_ptr<QQmlApplicationEngine> _engine;
    // Neither the window nor the account state is deleted by this class. The window comes from
    // Systray, the state from AccountManager, and both are set once in initTestCase.
    QQuickWindow *_window = nullptr;
    AccountState *_alice = nullptr;

    // The qualified call is needed: inside the class the plain name finds this one-argument member
    // and hides the helper in VYC::Test.
    bool popupOpened(const QString &name) { return Test::popupOpened(_window, name); }

    // Callers check the result before they use it, since the item may not turn up in time.
    QQuickItem *waitForVisible(const QString &name) { return waitForVisibleIn(_window, name); }

    // The account menu, the row's more-menu and its "Set status"; returns
    // once the page's form shows the server's answer.
    void openStatusPage(int row = 0)
    {
        // Popups left from an earlier step must be gone first. Otherwise the popupOpened checks
        // further down could pass on the old popup, and a click would go to it instead of the
        // account button.
        QTRY_VERIFY(!popupOpened(QStringLiteral("userStatusDrawer")));
        QTRY_VERIFY(!popupOpened(QStringLiteral("accountMenu")) && !popupOpened(QStringLiteral("userMoreButtonMenu")));
        click(findVisible(_window, QStringLiteral("currentAccountButton")));
        QTRY_VERIFY(popupOpened(QStringLiteral("accountMenu")));
        // Rows are numbered like the user ids in UserModel: statusOfAnotherRowShowsThatAccount
        // passes the id it looked up for bob.
        QQuickItem *line = waitForVisible(QStringLiteral("userLine%1").arg(row));
        QVERIFY(line);
        // The first row comes to rest at the top of its list, so its final position is known and
        // can be awaited. For other rows the settling check in clickSettled has to be enough.
        if (row == 0)
            QTRY_COMPARE(line->y(), 0.0);
        // Searched inside the row, because the button's object name is the same in every account's
        // row.
        clickSettled(findVisibleIn(line, QStringLiteral("userMoreButton")));
        QTRY_VERIFY(popupOpened(QStringLiteral("userMoreButtonMenu")));
        QQuickItem *entry = waitForVisible(QStringLiteral("setStatusEntry"));
        QCOMPARE(text(entry), QStringLiteral("Set status"));
        clickSettled(entry);
        QTRY_VERIFY(popupOpened(QStringLiteral("userStatusDrawer")));
        // The page can be visible before its data has arrived, hence the further wait for
        // predefined status 4, the last of the server's five.
        QVERIFY(waitForVisible(QStringLiteral("userStatusSelectorPage")));
        // Both fetches answered.
        QTRY_VERIFY(waitForVisible(QStringLiteral("predefinedStatus4")));
    }

    // Waits for the drawer to stop being open and for the page to be gone from view. A refused
    // request leaves the page open, so after a save or a clear the closing also tells that the
    // server has answered; that is why the tests read the log and the stored status only after
    // this call.
    void expectClosed()
    {
        QTRY_VERIFY(!popupOpened(QStringLiteral("userStatusDrawer")));
        QTRY_VERIFY(!findVisible(_window, QStringLiteral("userStatusSelectorPage")));
    }

    // Saves the status message: the page closes, and the one change sent
    // is the custom message with the icon and text given, its body in *body.
    void saveAndExpectOneCustomMessage(const QString &icon, const QString &message, QJsonObject *body)
    {
        // Expects an open page and a log that holds no earlier change. init empties the log, so
        // the count below covers the whole test up to here.
        click(findVisible(_window, QStringLiteral("setStatusMessageButton")));
        expectClosed();
        const auto changes = statusChanges();
        // An exact count: a second request, for example one that sets the online status along with
        // the message, fails here. It also guards the first() calls below against an empty list.
        QCOMPARE(changes.size(), 1);
        QCOMPARE(changes.first().path, statusApi + QStringLiteral("/message/custom"));
        *body = QJsonDocument::fromJson(changes.first().body).object();
        // The request calls the emoji "statusIcon", while the status the server stores calls it
        // "icon".
        QCOMPARE(body->value(QStringLiteral("statusIcon")).toString(), icon);
        QCOMPARE(body->value(QStringLiteral("message")).toString(), message);
    }

    // Picks the requests that alter a status out of the log and keeps their order. GET requests
    // are left out because opening the page and background refreshes fetch the status. Refused
    // requests are counted too, as refusedRequestsShowTheError relies on.
    QVector<LoggedRequest> statusChanges() const
    {
        QVector<LoggedRequest> changes;
        for (const auto &entry : _server->requestLog()) {
            if (entry.path.startsWith(statusApi) && entry.method != "GET")
                changes << entry;
        }
        return changes;
    }

    // Reads the server's own store, not the client's copy, and for alice only; the test with a
    // second account asks for bob directly.
    QJsonObject serverStatus() const { return _server->userStatusApi().status(QStringLiteral("alice")); }

    // Replaces the text of the message field by typing, as a user would, and confirms it with
    // Return.
    void typeMessage(const QString &message)
    {
        QQuickItem *field = findVisible(_window, QStringLiteral("userStatusMessageField"));
        QVERIFY(field);
        click(field);
        QTRY_VERIFY(field->hasActiveFocus());
        // With everything selected, the first key replaces the old text; otherwise the new text
        // would be inserted into what the server's status had put there.
        QTest::keySequence(_window, QKeySequence::SelectAll);
        // Key clicks take a char, so messages must be plain Latin text. A character outside
        // Latin-1 would turn into 0 here.
        for (const QChar c : message)
            QTest::keyClick(_window, c.toLatin1());
        // Return confirms the text in the form and sends nothing. A test that needs text still
        // being typed has to send the keys itself.
        QTest::keyClick(_window, Qt::Key_Return);
    }

    // The server answers what the account announces; the account takes the
    // new capabilities as a connection check would.
    void announce(const QJsonObject &userStatusCapability)
    {
        // Both sides change together, so the client does not have to wait for its next check. What
        // is merged here stays on the server until the next call, which init makes before each
        // test.
        _server->mergeCapabilities(userStatusCapability);
        _alice->account()->setCapabilities(_server->capabilities().toVariantMap());
    }

    // A window of its own around one component of the page's folder.
    std::unique_ptr<QQuickWindow> showComponent(const QByteArray &body)
    {
        // The body is parsed as if it were a file in the page's folder: QML looks up types such as
        // EmojiPicker and ErrorBox beside the URL given to setData, so they need no import.
        QQmlComponent component(_engine.get());
        component.setData("import QtQuick 2.15\nimport QtQuick.Window 2.15\nWindow {\n visible: true\n width: 400; height: 400\n"
                + body + "\n}\n",
            QUrl(QStringLiteral("qrc:/qml/src/gui/Test.qml")));
        // create() hands over ownership, which the smart pointer takes. It is null if the text
        // does not compile, and a window that never gets exposed is dropped below, so callers have
        // a single null check for both failures.
        std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(component.create()));
        if (!window)
            qWarning() << component.errorString();
        else if (!QTest::qWaitForWindowExposed(window.get()))
            window.reset();
        return window;
    }

    void clearHistory()
    {
        // Default-constructed settings open the file fixed by the application names and format set
        // in initTestCase, the same one in which the picker keeps its history. The sync writes the
        // removal out before a picker is created.
        QSettings settings;
        settings.remove(QStringLiteral("Editor/emojis"));
        settings.sync();
    }

private slots:
    // Order matters throughout: the process-wide settings come first, then the server, then the
    // tray, and the account last, when everything it talks to is ready.
    void initTestCase()
    {
        // Must come before anything asks for a standard path. Together with the temporary
        // configuration folder it keeps the test away from the user's own files.
        QStandardPaths::setTestModeEnabled(true);
        // The tests compare displayed English texts literally, and texts such as "Today" depend on
        // the local day, so language and time zone are fixed.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        qputenv("TZ", "UTC");
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        // Domain, name and default format decide which file a plain QSettings opens, so they are
        // set before the first one is created. The INI format gives an ordinary file on every
        // platform, which pickerShowsAnUndecodableEntryAsAnEmptyCell needs in order to edit its
        // bytes.
        QCoreApplication::setOrganizationDomain(QStringLiteral("org.brennova"));
        QCoreApplication::setApplicationName(QStringLiteral("Brennova"));
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QFont font = QGuiApplication::font();
        // A fixed pixel size keeps text heights and line breaks from following the desktop's font
        // setting.
        font.setPixelSize(12);
        QGuiApplication::setFont(font);

        _server = std::make_unique<TestServer>();
        QVERIFY(_server->addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A.")));
        withoutPushChannel(*_server);
        // The capabilities are in place before the account connects, so that its first check
        // already finds the status feature.
        _server->mergeCapabilities(TestServer::userStatusCapability());
        _front = std::make_unique<HttpFrontEnd>(_server.get());
        QString error;
        // Port 0 lets the system choose a free port, so parallel runs do not collide. Accounts get
        // the resulting address from url().
        QVERIFY2(_front->listen(0, &error), qPrintable(error));

        // Watches the user model for the whole run, being owned by the test object. It is created
        // before the first account is added, so it also sees rows being inserted and removed; an
        // inconsistency is reported as a failure of the test that is running.
        new QAbstractItemModelTester(UserModel::instance(), QAbstractItemModelTester::FailureReportingMode::QtTest, this);
        _engine = makeTrayEngine();
        Systray::instance()->create();
        // The window exists only once create() has run, which in turn follows the making of the
        // QML engine.
        _window = Systray::instance()->trayWindow();
        QVERIFY(_window);

        auto account = AccountManager::createAccount();
        account->setUrl(_front->url());
        // Name and password have to match the user added to the server above.
        account->setCredentials(new WebFlowCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
        _alice = AccountManager::instance()->addAccount(account);
        // The credentials are read back from the keychain when connecting.
        AccountManager::instance()->save();
        // Connecting takes several requests and a keychain read, so it gets 20 seconds instead of
        // the 5 that QTRY_VERIFY allows.
        QTRY_VERIFY_WITH_TIMEOUT(_alice->isConnected(), 20000);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window));
    }

    // Runs while the server, front end and engine still exist, since those members go only with
    // the test object.
    void cleanupTestCase() { removeTrayAccounts(); }

    // Runs before every test and every data row. It undoes the reduced capabilities of the
    // serverWithout tests, starts the request log at zero, and brings the window back if a test
    // left it hidden.
    void init()
    {
        announce(TestServer::userStatusCapability());
        _server->clearRequestLog();
        if (!_window->isVisible()) {
            _window->show();
            QVERIFY(QTest::qWaitForWindowExposed(_window));
        }
    }

    // --- the emoji picker -------------------------------------------------

    void pickerShowsTheTabsAndRecordsChoices()
    {
        // The picker opens on its history tab, so the history must be empty before the component
        // is created for the first checks to hold.
        clearHistory();
        auto window = showComponent("EmojiPicker { id: picker; objectName: \"picker\"; anchors.fill: parent }");
        QVERIFY(window);
        QObject *picker = window->findChild<QObject *>(QStringLiteral("picker"));
        QVERIFY(picker);
        // The signal is declared in QML and has no C++ member to point to, so the spy needs the
        // string form.
        QSignalSpy chosen(picker, SIGNAL(chosen(QString)));
        QQuickItem *grid = findVisible(window.get(), QStringLiteral("emojiGrid"));
        QVERIFY(grid);

        // An empty history says so.
        QCOMPARE(findVisible(window.get(), QStringLiteral("emojiCategories"))->property("count").toInt(), 9);
        QCOMPARE(grid->property("count").toInt(), 0);
        QQuickItem *empty = findVisible(window.get(), QStringLiteral("noRecentEmojis"));
        QVERIFY(empty);
        QCOMPARE(text(empty), QStringLiteral("No recent emojis"));

        // Exact sizes of the emoji table's categories; a change to the table has to be repeated
        // here. These eight tabs and the history make the nine categories counted above.
        const QVector<QPair<QString, int>> tabs = { { QStringLiteral("people"), 207 }, { QStringLiteral("nature"), 160 },
            { QStringLiteral("food"), 85 }, { QStringLiteral("activity"), 139 }, { QStringLiteral("travel"), 118 },
            { QStringLiteral("objects"), 180 }, { QStringLiteral("symbols"), 275 }, { QStringLiteral("flags"), 257 } };
        for (const auto &[label, size] : tabs) {
            clickSettled(findVisible(window.get(), QStringLiteral("emojiCategory_") + label));
            // The sizes all differ, so reaching the expected count also proves that the grid has
            // moved on from the tab before.
            QTRY_COMPARE(grid->property("count").toInt(), size);
            QVERIFY(!findVisible(window.get(), QStringLiteral("noRecentEmojis")));
        }

        // Choices: the signal first, then the history, newest first.
        clickSettled(findVisible(window.get(), QStringLiteral("emojiCategory_people")));
        QTRY_COMPARE(grid->property("count").toInt(), 207);
        // Choosing 0, 1 and 0 again gives three signals but two history entries. The history goes
        // from [grinning] to [grin, grinning] and then to [grinning, grin], because a repeated
        // choice moves to the front and is not added twice.
        click(waitForVisibleIn(window.get(), QStringLiteral("emojiCell0")));
        click(waitForVisibleIn(window.get(), QStringLiteral("emojiCell1")));
        click(waitForVisibleIn(window.get(), QStringLiteral("emojiCell0")));
        QCOMPARE(chosen.count(), 3);
        QCOMPARE(chosen.at(1).at(0).toString(), grin);
        QCOMPARE(chosen.at(2).at(0).toString(), grinning);
        {
            // A new model, separate from the picker's, shows that the choices were stored and not
            // just kept in the open picker.
            EmojiModel model;
            const QVariantList history = model.history();
            QCOMPARE(history.size(), 2);
            QCOMPARE(history.at(0).value<Emoji>().unicode, grinning);
            QCOMPARE(history.at(0).value<Emoji>().shortname, QStringLiteral(":grinning:"));
            QCOMPARE(history.at(1).value<Emoji>().unicode, grin);
        }

        // The history page; a choice there does not reorder what it shows.
        clickSettled(findVisible(window.get(), QStringLiteral("emojiCategory_history")));
        QTRY_COMPARE(grid->property("count").toInt(), 2);
        // The page lists [grinning, grin], so cell 1 is grin. Choosing it turns the stored history
        // into [grin, grinning]; were the page to follow at once, cell 1 would now read grinning,
        // and a user's next click would hit another emoji than expected.
        QQuickItem *second = waitForVisibleIn(window.get(), QStringLiteral("emojiCell1"));
        QCOMPARE(text(second->property("contentItem").value<QQuickItem *>()), grin);
        click(second);
        QCOMPARE(EmojiModel().history().first().value<Emoji>().unicode, grin);
        QCOMPARE(text(waitForVisibleIn(window.get(), QStringLiteral("emojiCell1"))->property("contentItem").value<QQuickItem *>()), grin);
    }

    // An entry of a type no one registered reads as nothing: an empty cell
    // beside the others, and choosing it breaks nothing.
    void pickerShowsAnUndecodableEntryAsAnEmptyCell()
    {
        {
            // The block ends the life of this settings object, which writes its changes out,
            // before the file is read as raw bytes.
            QSettings settings;
            settings.setValue(QStringLiteral("Editor/emojis"),
                QVariantList{ QVariant::fromValue(Emoji(palm, QStringLiteral(":palm_tree:"))),
                    QVariant::fromValue(Emoji(grin, QStringLiteral(":grin:"))) });
        }
        const QString fileName = QSettings().fileName();
        QFile file(fileName);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray content = file.readAll();
        file.close();
        // Only the first occurrence is changed. The palm was stored first, so it becomes the
        // unreadable entry and grin stays intact.
        const int at = content.indexOf("VYC::Emoji");
        QVERIFY(at >= 0);
        // The new name has the same ten characters. The serialized value stores the length of the
        // type name, so a longer or shorter one would shift everything that follows and damage the
        // second entry as well.
        content.replace(at, 10, "VYC::Emojx");
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        // The settings store re-reads a file whose time or size changed;
        // this edit keeps the size and may fall in the same millisecond.
        // The bytes must be written before the time is set, or the write
        // at close stamps the file again.
        QVERIFY(file.flush());
        // Five seconds ahead is enough to differ even where the file system keeps only coarse
        // times.
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime));
        file.close();

        // Created after the edit, so that the picker loads its history from the changed file.
        auto window = showComponent("EmojiPicker { id: picker; objectName: \"picker\"; anchors.fill: parent }");
        QVERIFY(window);
        QSignalSpy chosen(window->findChild<QObject *>(QStringLiteral("picker")), SIGNAL(chosen(QString)));
        QQuickItem *grid = findVisible(window.get(), QStringLiteral("emojiGrid"));
        // Still two cells: the unreadable entry keeps its place and is not dropped from the list.
        QTRY_COMPARE(grid->property("count").toInt(), 2);
        QQuickItem *broken = waitForVisibleIn(window.get(), QStringLiteral("emojiCell0"));
        QCOMPARE(text(broken->property("contentItem").value<QQuickItem *>()), QString());
        QCOMPARE(text(waitForVisibleIn(window.get(), QStringLiteral("emojiCell1"))->property("contentItem").value<QQuickItem *>()), grin);
        // The empty cell still emits chosen, with an empty string. The click on the other cell
        // afterwards shows that the history can still be written.
        click(broken);
        QCOMPARE(chosen.count(), 1);
        QCOMPARE(chosen.first().at(0).toString(), QString());
        click(waitForVisibleIn(window.get(), QStringLiteral("emojiCell1")));
        QCOMPARE(EmojiModel().history().first().value<Emoji>().unicode, grin);
    }

    // --- the error box ----------------------------------------------------

    void errorBoxTitleAndCloseButton()
    {
        // With only a text given, the box shows neither title nor close button; both depend on
        // showCloseButton, which is switched on further down.
        auto window = showComponent("ErrorBox { objectName: \"box\"; width: 300; text: \"Something failed\" }");
        QVERIFY(window);
        QQuickItem *box = findVisible(window.get(), QStringLiteral("box"));
        QVERIFY(box);
        QCOMPARE(text(findVisible(window.get(), QStringLiteral("errorBoxText"))), QStringLiteral("Something failed"));
        QVERIFY(!findVisible(window.get(), QStringLiteral("errorBoxTitle")));
        QVERIFY(!findVisible(window.get(), QStringLiteral("errorBoxCloseButton")));

        box->setProperty("showCloseButton", true);
        QQuickItem *title = waitForVisibleIn(window.get(), QStringLiteral("errorBoxTitle"));
        QVERIFY(title);
        QCOMPARE(text(title), QStringLiteral("Error"));
        QQuickItem *close = waitForVisibleIn(window.get(), QStringLiteral("errorBoxCloseButton"));
        QVERIFY(close);
        QVERIFY(close->isEnabled());
        // The spy is attached to the box itself, since it is the box that passes the button's
        // click on to its user.
        QSignalSpy closed(box, SIGNAL(closeButtonClicked()));
        clickSettled(close);
        QCOMPARE(closed.count(), 1);
        // The box changes nothing by itself: the page decides.
        QVERIFY(box->isVisible());
        QCOMPARE(box->property("text").toString(), QStringLiteral("Something failed"));
    }

    void errorBoxWrapsLongText()
    {
        auto window = showComponent("ErrorBox { objectName: \"box\"; width: 200; text: \"Short\" }");
        QVERIFY(window);
        QQuickItem *box = findVisible(window.get(), QStringLiteral("box"));
        QVERIFY(box);
        QQuickItem *label = findVisible(window.get(), QStringLiteral("errorBoxText"));
        QVERIFY(label);
        // One-line heights, taken as the baseline before the text changes. Their difference is the
        // box's fixed surroundings.
        const qreal oneLine = box->implicitHeight();
        const qreal oneLineText = label->implicitHeight();
        QCOMPARE(label->property("lineCount").toInt(), 1);
        box->setProperty("text", QStringLiteral("A much longer message that cannot possibly fit on one line of this narrow box"));
        QTRY_VERIFY(label->property("lineCount").toInt() > 2);
        // The box grows with its text.
        QTRY_VERIFY(label->implicitHeight() > 2 * oneLineText);
        // The box must grow by exactly what the label grew. If one line gave a box of 32 and a
        // label of 16, a label of 64 has to give 32 + 64 - 16 = 80. Retried, because the layout
        // may follow the text a little later.
        QTRY_COMPARE(box->implicitHeight(), oneLine + label->implicitHeight() - oneLineText);
        // The label must gain its lines by wrapping within the box's width of 200 and not by
        // running past it.
        QVERIFY(label->width() <= 200);
    }

    void pageShowsTheServersStatus()
    {
        // All three parts differ from an empty form, so each check below shows that the value came
        // from the server.
        QJsonObject status;
        status.insert(QStringLiteral("status"), QStringLiteral("offline"));
        status.insert(QStringLiteral("icon"), palm);
        status.insert(QStringLiteral("message"), QStringLiteral("On a beach"));
        _server->setUserStatus(QStringLiteral("alice"), status);
        openStatusPage();

        // "Invisible" stands for offline too.
        QTRY_VERIFY(findVisible(_window, QStringLiteral("invisibleStatusButton"))->property("checked").toBool());
        QVERIFY(!findVisible(_window, QStringLiteral("onlineStatusButton"))->property("checked").toBool());
        QCOMPARE(text(findVisible(_window, QStringLiteral("emojiButton"))), palm);
        QCOMPARE(text(findVisible(_window, QStringLiteral("userStatusMessageField"))), QStringLiteral("On a beach"));
        // The stored status has no clearing time, which the box shows as "Don't clear".
        QCOMPARE(findVisible(_window, QStringLiteral("clearAfterBox"))->property("displayText").toString(),
            QStringLiteral("Don't clear"));
        QVERIFY(!findVisible(_window, QStringLiteral("userStatusErrorBox")));

        // The predefined rows: emoji, message and when they are cleared.
        const QStringList clearTexts = { QStringLiteral("1 hour"), QStringLiteral("30 minutes"), QStringLiteral("Today"),
            QStringLiteral("Today"), QStringLiteral("Don't clear") };
        const QJsonArray predefined = _server->userStatusApi().predefinedStatuses();
        // Texts and icons are compared with the server's own list, so only the clearing times are
        // spelled out, in the same row order. A status added to the server's list needs an entry
        // in clearTexts too.
        for (int row = 0; row < predefined.size(); ++row) {
            QQuickItem *button = findVisible(_window, QStringLiteral("predefinedStatus%1").arg(row));
            QVERIFY(button);
            const QJsonObject expected = predefined.at(row).toObject();
            QCOMPARE(text(findVisibleIn(button, QStringLiteral("predefinedStatusEmoji"))), expected.value(QStringLiteral("icon")).toString());
            QCOMPARE(text(findVisibleIn(button, QStringLiteral("predefinedStatusText"))), expected.value(QStringLiteral("message")).toString());
            QCOMPARE(text(findVisibleIn(button, QStringLiteral("predefinedStatusClearAt"))), clearTexts.at(row));
        }

        // "Cancel" closes without sending anything.
        typeMessage(QStringLiteral("Not sent"));
        click(findVisible(_window, QStringLiteral("cancelButton")));
        expectClosed();
        // The text was confirmed with Return before the cancel, so this also shows that confirming
        // a message is not the same as saving it.
        QVERIFY(statusChanges().isEmpty());
        QCOMPARE(serverStatus().value(QStringLiteral("message")).toString(), QStringLiteral("On a beach"));
    }

    void onlineStatusClickIsSentAtOnce()
    {
        _server->setUserStatus(QStringLiteral("alice"), QJsonObject{ { QStringLiteral("status"), QStringLiteral("online") } });
        // The account learns the new status before the page opens, so the page does not start from
        // what an earlier test left.
        _alice->account()->userStatusConnector()->fetchUserStatus();
        openStatusPage();
        QTRY_VERIFY(findVisible(_window, QStringLiteral("onlineStatusButton"))->property("checked").toBool());
        // The status already set sends nothing.
        click(findVisible(_window, QStringLiteral("onlineStatusButton")));
        // Nothing visible happens when no request is sent, so there is no condition to wait for;
        // the pause gives an unwanted request time to reach the log.
        QTest::qWait(200);
        QVERIFY(statusChanges().isEmpty());
        // The button still shows the state.
        QVERIFY(findVisible(_window, QStringLiteral("onlineStatusButton"))->property("checked").toBool());
        QVERIFY(popupOpened(QStringLiteral("userStatusDrawer")));

        // A different online status is sent by the click itself, without a save button, and closes
        // the page.
        click(findVisible(_window, QStringLiteral("dndStatusButton")));
        expectClosed();
        const auto changes = statusChanges();
        // Only the first change is examined here, unlike the message tests, which require exactly
        // one.
        QVERIFY(!changes.isEmpty());
        QCOMPARE(changes.first().method, QByteArray("PUT"));
        QCOMPARE(changes.first().path, statusApi + QStringLiteral("/status"));
        QCOMPARE(QJsonDocument::fromJson(changes.first().body).object().value(QStringLiteral("statusType")).toString(),
            QStringLiteral("dnd"));
        QCOMPARE(serverStatus().value(QStringLiteral("status")).toString(), QStringLiteral("dnd"));
    }

    void predefinedStatusIsSetByItsId()
    {
        openStatusPage();
        // A click on a predefined row only fills the form: emoji, message and clearing time. The
        // request follows with the save button.
        click(findVisible(_window, QStringLiteral("predefinedStatus0")));
        QTRY_COMPARE(text(findVisible(_window, QStringLiteral("emojiButton"))), calendar);
        QCOMPARE(text(findVisible(_window, QStringLiteral("userStatusMessageField"))), QStringLiteral("In a meeting"));
        QCOMPARE(findVisible(_window, QStringLiteral("clearAfterBox"))->property("displayText").toString(), QStringLiteral("1 hour"));

        // Taken before the click, to be the lower bound for the clearing time sent.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        click(findVisible(_window, QStringLiteral("setStatusMessageButton")));
        expectClosed();
        const auto changes = statusChanges();
        QCOMPARE(changes.size(), 1);
        QCOMPARE(changes.first().path, statusApi + QStringLiteral("/message/predefined"));
        const QJsonObject body = QJsonDocument::fromJson(changes.first().body).object();
        // The message goes out as its id; the server fills in the text, which the last check reads
        // back.
        QCOMPARE(body.value(QStringLiteral("messageId")).toString(), QStringLiteral("meeting"));
        // JSON numbers are doubles, which hold present-day seconds exactly, so the conversion
        // loses nothing.
        const qint64 clearAt = static_cast<qint64>(body.value(QStringLiteral("clearAt")).toDouble());
        // One hour is 3600 seconds, counted from some moment between the two clock readings. With
        // before at 1000 and the present at 1002, any value from 4600 to 4602 passes, so a slow
        // run does not fail.
        QVERIFY2(clearAt >= before + 3600 && clearAt <= QDateTime::currentSecsSinceEpoch() + 3600, qPrintable(QString::number(clearAt - before)));
        QCOMPARE(serverStatus().value(QStringLiteral("messageId")).toString(), QStringLiteral("meeting"));
        QCOMPARE(serverStatus().value(QStringLiteral("message")).toString(), QStringLiteral("In a meeting"));
    }

    // A predefined status made custom by the user's edits: what the form
    // shows is what the server stores.
    void editedStatusIsSetAsCustom()
    {
        openStatusPage();
        // Row 2 supplies an emoji, a text and "Today" as clearing time; the steps below replace
        // all three.
        click(findVisible(_window, QStringLiteral("predefinedStatus2")));
        QTRY_COMPARE(findVisible(_window, QStringLiteral("clearAfterBox"))->property("displayText").toString(), QStringLiteral("Today"));
        typeMessage(QStringLiteral("Writing tests"));

        // The emoji from the picker.
        click(findVisible(_window, QStringLiteral("emojiButton")));
        QTRY_VERIFY(popupOpened(QStringLiteral("emojiPopup")));
        clickSettled(waitForVisible(QStringLiteral("emojiCategory_people")));
        QQuickItem *cell = nullptr;
        // The lookup is part of the retried condition because the history page can have a cell of
        // the same name. Only when cell 1 shows grin has the grid changed to the new tab.
        QTRY_VERIFY((cell = findVisible(_window, QStringLiteral("emojiCell1"))) && text(cell->property("contentItem").value<QQuickItem *>()) == grin);
        click(cell);
        QTRY_VERIFY(!popupOpened(QStringLiteral("emojiPopup")));
        QCOMPARE(text(findVisible(_window, QStringLiteral("emojiButton"))), grin);

        // The clear-after box: "4 hours".
        click(findVisible(_window, QStringLiteral("clearAfterBox")));
        // The entry is part of a list that is still opening, hence the settled click.
        clickSettled(waitForVisible(QStringLiteral("clearStageEntry3")));
        QTRY_COMPARE(findVisible(_window, QStringLiteral("clearAfterBox"))->property("displayText").toString(), QStringLiteral("4 hours"));

        const qint64 before = QDateTime::currentSecsSinceEpoch();
        QJsonObject body;
        // The edits have made the status a custom one, so the request carries icon and text where
        // an untouched predefined status would carry its id.
        saveAndExpectOneCustomMessage(grin, QStringLiteral("Writing tests"), &body);
        // A failed check inside the helper returns from the helper alone. Without this the test
        // would go on with a body that may be empty and report misleading follow-up failures.
        if (QTest::currentTestFailed())
            return;
        const qint64 clearAt = static_cast<qint64>(body.value(QStringLiteral("clearAt")).toDouble());
        // Four hours are 4 * 3600 = 14400 seconds, checked between the two clock readings as in
        // predefinedStatusIsSetByItsId.
        QVERIFY2(clearAt >= before + 14400 && clearAt <= QDateTime::currentSecsSinceEpoch() + 14400, qPrintable(QString::number(clearAt - before)));
        const QJsonObject stored = serverStatus();
        QCOMPARE(stored.value(QStringLiteral("icon")).toString(), grin);
        QCOMPARE(stored.value(QStringLiteral("message")).toString(), QStringLiteral("Writing tests"));
        QCOMPARE(stored.value(QStringLiteral("messageIsPredefined")).toBool(), false);

        // The choice is in the picker's history.
        EmojiModel model;
        // Checked first, because first() must not be called on an empty list.
        QVERIFY(!model.history().isEmpty());
        QCOMPARE(model.history().first().value<Emoji>().unicode, grin);
    }

    // The account refreshes its status in the background while the page is
    // open (on a timer while push is down, on pushes). What the user changed
    // on the page stays, also text typed and not yet confirmed, and is what
    // the server receives; the online status follows the refresh.
    void refreshKeepsWhatTheUserChanged_data()
    {
        // Both rows expect the same result: a refresh must not overwrite the text, whether or not
        // Return was pressed.
        QTest::addColumn<bool>("confirmTyping");
        QTest::newRow("message confirmed") << true;
        QTest::newRow("still typing") << false;
    }

    void refreshKeepsWhatTheUserChanged()
    {
        QFETCH(bool, confirmTyping);
        _server->setUserStatus(QStringLiteral("alice"),
            QJsonObject { { QStringLiteral("status"), QStringLiteral("online") }, { QStringLiteral("icon"), palm },
                { QStringLiteral("message"), QStringLiteral("On a beach") } });
        // Brings the starting status to the account before the page opens, so that the edits below
        // are made on top of known values.
        _alice->account()->userStatusConnector()->fetchUserStatus();
        openStatusPage();
        QTRY_COMPARE(text(findVisible(_window, QStringLiteral("userStatusMessageField"))), QStringLiteral("On a beach"));

        click(findVisible(_window, QStringLiteral("emojiButton")));
        QTRY_VERIFY(popupOpened(QStringLiteral("emojiPopup")));
        clickSettled(waitForVisible(QStringLiteral("emojiCategory_people")));
        QQuickItem *cell = nullptr;
        QTRY_VERIFY((cell = findVisible(_window, QStringLiteral("emojiCell1"))) && text(cell->property("contentItem").value<QQuickItem *>()) == grin);
        click(cell);
        QTRY_VERIFY(!popupOpened(QStringLiteral("emojiPopup")));
        QQuickItem *field = findVisible(_window, QStringLiteral("userStatusMessageField"));
        click(field);
        QTRY_VERIFY(field->hasActiveFocus());
        // Typed here and not through typeMessage, which would always press Return and so leave no
        // unconfirmed case.
        QTest::keySequence(_window, QKeySequence::SelectAll);
        for (const QChar c : QStringLiteral("At my desk"))
            QTest::keyClick(_window, c.toLatin1());
        if (confirmTyping)
            QTest::keyClick(_window, Qt::Key_Return);

        // Meanwhile the server's status changed elsewhere; a refresh brings it.
        _server->setUserStatus(QStringLiteral("alice"),
            QJsonObject { { QStringLiteral("status"), QStringLiteral("away") }, { QStringLiteral("icon"), calendar },
                { QStringLiteral("message"), QStringLiteral("Elsewhere") } });
        // Created after the page's own fetch has been answered and before the refresh is started,
        // so the one signal counted belongs to the refresh.
        QSignalSpy fetched(_alice->account()->userStatusConnector().get(), &UserStatusConnector::userStatusFetched);
        _alice->account()->userStatusConnector()->fetchUserStatus();
        QTRY_COMPARE_WITH_TIMEOUT(fetched.count(), 1, 10000);
        // The button for "away" proves that the refreshed status has reached the page. Only then
        // do the unchanged emoji and text below mean that they were kept, and not merely that the
        // refresh was late.
        QTRY_VERIFY(findVisible(_window, QStringLiteral("awayStatusButton"))->property("checked").toBool());
        QCOMPARE(text(findVisible(_window, QStringLiteral("emojiButton"))), grin);
        QCOMPARE(text(field), QStringLiteral("At my desk"));

        QJsonObject body;
        // The request carries the user's emoji and text; calendar or "Elsewhere" in it would mean
        // that the refresh had got into the form.
        saveAndExpectOneCustomMessage(grin, QStringLiteral("At my desk"), &body);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(serverStatus().value(QStringLiteral("message")).toString(), QStringLiteral("At my desk"));
        QCOMPARE(serverStatus().value(QStringLiteral("icon")).toString(), grin);
    }

    // The focused message field is one box: its border runs round the edge
    // and nothing is drawn across its inside (no line at half its width).
    void focusedMessageFieldDrawsNoInnerLine()
    {
        openStatusPage();
        QQuickItem *field = findVisible(_window, QStringLiteral("userStatusMessageField"));
        QVERIFY(field);
        click(field);
        QTRY_VERIFY(field->hasActiveFocus());
        QTest::keySequence(_window, QKeySequence::SelectAll);
        // A single letter replaces the selected text, which also removes the selection highlight
        // from the area whose pixels are examined.
        QTest::keyClick(_window, 'x');
        QQuickItem *background = field->property("background").value<QQuickItem *>();
        QVERIFY(background);
        // The background's own fill colour is the reference, so the check does not depend on the
        // theme in use.
        const QColor base = background->property("color").value<QColor>();
        // Even and odd widths: a half that falls between two pixels is
        // where a patch's edge shows.
        const int widthBefore = _window->width();
        // Checks inside the loop return from the test when they fail; the guard gives the shared
        // window its width back on that path too.
        const auto restoreWidth = qScopeGuard([&] { _window->setWidth(widthBefore); });
        // Two widths next to each other, so one is even and the other odd whatever the window
        // started with.
        for (const int extra : { 0, 1 }) {
            _window->setWidth(widthBefore + extra);
            QTRY_COMPARE(_window->width(), widthBefore + extra);
            QTRY_VERIFY(field->hasActiveFocus());
            QImage shown;
            // The grab follows the next frame, drawn at the new width.
            QTRY_VERIFY((shown = shownIn(field)).width() > 0 && qAbs(shown.width() - qRound(field->width() * shown.devicePixelRatio())) <= 1);
            // Image pixels per logical pixel, measured from the picture itself. A field 300 wide
            // that yields 600 pixels gives 2, so a border of 1 covers 2 pixels, and with a radius
            // of 3 the corner margin becomes 6 + 2 + 1 = 9.
            const qreal ratio = qreal(shown.width()) / field->width();
            // The border's width is a grouped QML property. QObject::property() does not resolve
            // the dotted name, QQmlProperty does.
            const int border = qCeil(QQmlProperty::read(background, QStringLiteral("border.width")).toReal() * ratio);
            const int corner = qCeil(background->property("radius").toReal() * ratio) + border + 1;
            // A band just inside the top border, above the text's glyphs,
            // across the whole inside of the field between its rounded
            // corners.
            for (int y = border + 1; y <= border + 3; ++y) {
                for (int x = corner; x < shown.width() - corner; ++x) {
                    const QColor pixel = shown.pixelColor(x, y);
                    // Adds up the differences of the three colour channels. Against a white base,
                    // a pixel of 250, 250, 250 differs by 15 and passes, while 240, 240, 240
                    // differs by 45 and fails; slight blending is tolerated, a drawn line is not.
                    QVERIFY2(qAbs(pixel.red() - base.red()) + qAbs(pixel.green() - base.green()) + qAbs(pixel.blue() - base.blue()) < 24,
                        qPrintable(QStringLiteral("%1 at %2,%3 of %4 wide").arg(pixel.name()).arg(x).arg(y).arg(shown.width())));
                }
            }
        }
        // Leaves through "Cancel", so the typed letter is not saved as alice's status.
        click(findVisible(_window, QStringLiteral("cancelButton")));
        expectClosed();
    }

    void clearStatusMessageClearsIt()
    {
        _server->setUserStatus(QStringLiteral("alice"),
            QJsonObject{ { QStringLiteral("icon"), palm }, { QStringLiteral("message"), QStringLiteral("On a beach") } });
        openStatusPage();
        QTRY_COMPARE(text(findVisible(_window, QStringLiteral("userStatusMessageField"))), QStringLiteral("On a beach"));
        click(findVisible(_window, QStringLiteral("clearStatusMessageButton")));
        expectClosed();
        const auto changes = statusChanges();
        QCOMPARE(changes.size(), 1);
        // Clearing is a DELETE on the message alone; the online status has its own endpoint and is
        // not touched by this request.
        QCOMPARE(changes.first().method, QByteArray("DELETE"));
        QCOMPARE(changes.first().path, statusApi + QStringLiteral("/message"));
        // isNull() is true for an explicit JSON null only and false for a missing key, so the
        // server must keep both keys and set them to null.
        QVERIFY(serverStatus().value(QStringLiteral("message")).isNull());
        QVERIFY(serverStatus().value(QStringLiteral("icon")).isNull());
    }

    // Refused requests: the box shows the error, the page keeps the user's
    // edits, and the next attempt hides the box.
    void refusedRequestsShowTheError_data()
    {
        // The method must be written as an explicit QByteArray in the rows below, because a plain
        // literal is stored as a QString and would not match the column's type.
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("error");
        QTest::newRow("set") << QByteArray("PUT") << "/message/custom" << "setStatusMessageButton"
                             << "Could not set status. Make sure you are connected to the server.";
        QTest::newRow("clear") << QByteArray("DELETE") << "/message" << "clearStatusMessageButton"
                               << "Could not clear status message. Make sure you are connected to the server.";
    }

    void refusedRequestsShowTheError()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QString, button);
        QFETCH(QString, error);
        openStatusPage();
        typeMessage(QStringLiteral("Kept"));
        // The fault is added after the page has opened and is limited to one method, so the
        // fetches that fill the form are not affected.
        FaultRule rule;
        rule.method = method;
        // Anchored at both ends, so that the rule for "/message" does not also match
        // "/message/custom". The escaping makes the dots in the path match only dots.
        rule.path = QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(statusApi + path) + QLatin1Char('$'));
        rule.status = 500;
        // Good for one request: the first click is refused, and the second, on the same button,
        // gets through without the rule being removed.
        rule.times = 1;
        _server->addFault(rule);

        click(findVisible(_window, button));
        QQuickItem *box = waitForVisible(QStringLiteral("userStatusErrorBox"));
        QVERIFY(box);
        QCOMPARE(text(box), QStringLiteral("Error: ") + error);
        // The page stays open with the typed text, which lets the user simply try again.
        QVERIFY(popupOpened(QStringLiteral("userStatusDrawer")));
        QCOMPARE(text(findVisible(_window, QStringLiteral("userStatusMessageField"))), QStringLiteral("Kept"));

        // The next attempt goes through and closes the page.
        click(findVisible(_window, button));
        // The box goes away with the new attempt, so an old error is not left standing beside a
        // request that succeeds.
        QTRY_VERIFY(!findVisible(_window, QStringLiteral("userStatusErrorBox")));
        expectClosed();
        // The refused request and the repeated one: the log contains both.
        QCOMPARE(statusChanges().size(), 2);
    }

    void serverWithoutEmojiSupport()
    {
        // Status supported, emojis not. Announced before the page opens; init restores the full
        // capability for the next test.
        announce(TestServer::userStatusCapability(true, false));
        openStatusPage();
        typeMessage(QStringLiteral("No emoji here"));
        click(findVisible(_window, QStringLiteral("setStatusMessageButton")));
        QQuickItem *box = waitForVisible(QStringLiteral("userStatusErrorBox"));
        QVERIFY(box);
        QCOMPARE(text(box), QStringLiteral("Error: Emojis are not supported. Some status functionality may not work."));
        QCOMPARE(text(findVisible(_window, QStringLiteral("userStatusMessageField"))), QStringLiteral("No emoji here"));
        // The save ends in the client: the error is shown, but no request was made that the server
        // could have refused.
        QVERIFY(statusChanges().isEmpty());
        click(findVisible(_window, QStringLiteral("cancelButton")));
        expectClosed();
    }

    // The menu offers no "Set status" then; the drawer is opened the way
    // the menu entry opens it.
    void serverWithoutUserStatus()
    {
        // Neither the status nor emojis are supported, so openStatusPage cannot be used: it would
        // wait for a menu entry that is not there.
        announce(TestServer::userStatusCapability(false, false));
        QObject *drawer = _window->findChild<QObject *>(QStringLiteral("userStatusDrawer"));
        QVERIFY(drawer);
        // Functions written in QML take their arguments as QVariant when called from C++, hence
        // the type of the argument. The 0 is the account's row.
        QVERIFY(QMetaObject::invokeMethod(drawer, "openUserStatusDrawer", Q_ARG(QVariant, 0)));
        QQuickItem *box = waitForVisible(QStringLiteral("userStatusErrorBox"));
        QVERIFY(box);
        QCOMPARE(text(box), QStringLiteral("Error: Status feature is not supported. You will not be able to set your status."));
        typeMessage(QStringLiteral("Never sent"));
        click(findVisible(_window, QStringLiteral("setStatusMessageButton")));
        // The error is on show before the click already, so its appearance cannot serve as a
        // signal; the pause gives a request the chance to turn up.
        QTest::qWait(200);
        QCOMPARE(text(findVisible(_window, QStringLiteral("userStatusErrorBox"))),
            QStringLiteral("Error: Status feature is not supported. You will not be able to set your status."));
        QCOMPARE(text(findVisible(_window, QStringLiteral("userStatusMessageField"))), QStringLiteral("Never sent"));
        QVERIFY(statusChanges().isEmpty());
        click(findVisible(_window, QStringLiteral("cancelButton")));
        expectClosed();
    }

    // "Set status" in the row of an account that is not the one shown: the
    // window switches to that account, whose status the page shows and
    // changes, so the header above the page names the account changed.
    void statusOfAnotherRowShowsThatAccount()
    {
        QVERIFY(_server->addUser(QStringLiteral("bob"), QStringLiteral("secret"), QStringLiteral("Bob B.")));
        auto account = AccountManager::createAccount();
        account->setUrl(_front->url());
        // The same steps as for alice in initTestCase, with the name and password just added to
        // the server.
        account->setCredentials(new WebFlowCredentials(QStringLiteral("bob"), QStringLiteral("secret")));
        AccountState *bob = AccountManager::instance()->addAccount(account);
        // Set up directly after the account is added, so that bob is removed even if a later check
        // fails. Removal asks for confirmation, which the hook answers with yes for this one call;
        // it is then reset, and row 0 becomes the current account again.
        auto removeBob = qScopeGuard([bob] {
            UserModel::setConfirmRemovalForTests([](const QString &) { return true; });
            UserModel::instance()->removeAccount(UserModel::instance()->findUserIdForAccount(bob));
            UserModel::setConfirmRemovalForTests(nullptr);
            UserModel::instance()->setCurrentUserId(0);
        });
        AccountManager::instance()->save();
        QTRY_VERIFY_WITH_TIMEOUT(bob->isConnected(), 20000);
        // Different messages for the two accounts, so that the text on the page tells whose status
        // it is.
        _server->setUserStatus(QStringLiteral("bob"), QJsonObject{ { QStringLiteral("status"), QStringLiteral("online") },
                                                          { QStringLiteral("message"), QStringLiteral("Bob at work") } });
        _server->setUserStatus(QStringLiteral("alice"), QJsonObject{ { QStringLiteral("status"), QStringLiteral("online") },
                                                            { QStringLiteral("message"), QStringLiteral("Alice at home") } });
        // Makes alice the account shown, whichever one was current after bob was added; only then
        // is bob's row that of another account.
        UserModel::instance()->setCurrentUserId(UserModel::instance()->findUserIdForAccount(_alice));
        QTRY_COMPARE(text(findVisible(_window, QStringLiteral("currentAccountUser"))), QStringLiteral("Alice A."));

        const int bobRow = UserModel::instance()->findUserIdForAccount(bob);
        // Bob must have a row of his own below the first. This also rejects a negative id, which
        // would name no row.
        QVERIFY(bobRow > 0);
        openStatusPage(bobRow);
        QTRY_COMPARE(text(findVisible(_window, QStringLiteral("userStatusMessageField"))), QStringLiteral("Bob at work"));
        QTRY_COMPARE(text(findVisible(_window, QStringLiteral("currentAccountUser"))), QStringLiteral("Bob B."));
        // The model agrees with the header: the switch changed the current account and not just
        // the displayed name.
        QCOMPARE(UserModel::instance()->currentUser()->accountState().data(), bob);

        typeMessage(QStringLiteral("Bob away"));
        click(findVisible(_window, QStringLiteral("setStatusMessageButton")));
        expectClosed();
        QTRY_COMPARE(_server->userStatusApi().status(QStringLiteral("bob")).value(QStringLiteral("message")).toString(),
            QStringLiteral("Bob away"));
        // The other half of the check: alice's message is as it was set above, so the change went
        // to bob alone.
        QCOMPARE(serverStatus().value(QStringLiteral("message")).toString(), QStringLiteral("Alice at home"));
    }
};

// Supplies main() with the application object and runs the private slots in order of declaration.
// The moc output is included after it because the Q_OBJECT class is declared in this source file
// and not in a header.
QTEST_MAIN(TestUserStatusPage)
#include "testuserstatuspage.moc"
