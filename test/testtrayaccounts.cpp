#include <QtTest>

#include <algorithm>

#include <QAbstractItemModelTester>

#include <QBuffer>
#include <QScopeGuard>
#include <QDesktopServices>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

#include "accountmanager.h"
#include "creds/abstractcredentials.h"
#include "settingswriter.h"
#include "theme.h"
#include "accountstatetesting.h"
#include "configfile.h"
#include "creds/flow2auth.h"
#include "creds/webflowcredentials.h"
#include "creds/webflowcredentialsdialog.h"
#include "activity.h"
#include "editlocallyjob.h"
#include "dialogwatcher.h"
#include "fileopenwatch.h"
#include "httpfrontend.h"
#include "quickitemtesting.h"
#include "residentmemory.h"
#include "messagecapture.h"
#include "jpegbomb.h"
#include "pngbomb.h"
#include "programrun.h"
#include "pushnotifications.h"
#include "pushserver.h"
#include "systray.h"
#include "testserver.h"
#include "tray/svgimageprovider.h"
#include "tray/usermodel.h"
#include "userstatusconnector.h"
#include "urlrecorder.h"

using namespace VYC;
using namespace VYC::Test;

// The tray window with accounts that pass their connection check against
// the test server over HTTP (passwords in a keyring of the test's own):
// the header's avatar and user status, a row's log-in, log-out and removal
// through the real confirmation box, the apps menu and the chat button.
namespace {

QByteArray png(const QColor &colour)
{
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data;
}


// The re-login windows on screen.
QList<QWidget *> loginWindows()
{
    QList<QWidget *> found;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<WebFlowCredentialsDialog *>(widget) && widget->isVisible())
            found << widget;
    }
    return found;
}

// The call windows on screen.
QList<QQuickWindow *> callWindows()
{
    QList<QQuickWindow *> found;
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        auto *quick = qobject_cast<QQuickWindow *>(window);
        if (quick && quick->objectName() == QLatin1String("callNotificationDialog") && quick->isVisible())
            found << quick;
    }
    return found;
}

// The browser logins and opened links go to a recorder, never to the
// desktop's browser.
struct BrowserStandIn
{
    UrlRecorder recorder;
    BrowserStandIn()
    {
        for (const char *scheme : { "http", "https" })
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "open");
    }
    ~BrowserStandIn()
    {
        for (const char *scheme : { "http", "https" })
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
};

} // namespace

class TestTrayAccounts : public QObject
{
    Q_OBJECT

    QTemporaryDir _confDir;
    std::unique_ptr<TestServer> _server;
    std::unique_ptr<HttpFrontEnd> _front;
    std::unique_ptr<QQmlApplicationEngine> _engine;
    QQuickWindow *_window = nullptr;

    AccountState *addAccount(const QString &user)
    {
        auto acc = AccountManager::createAccount();
        acc->setUrl(_front->url());
        acc->setCredentials(new WebFlowCredentials(user, QStringLiteral("secret")));
        auto *state = AccountManager::instance()->addAccount(acc);
        // The credentials are read back from the keychain when connecting.
        AccountManager::instance()->save();
        return state;
    }

    // The account of that user, added when a test runs without the one
    // that adds it, connected and made the window's current account.
    AccountState *connectedCurrentAccount(const QString &user)
    {
        AccountState *state = nullptr;
        for (const auto &existing : AccountManager::instance()->accounts()) {
            if (existing->account()->credentials() && existing->account()->credentials()->user() == user)
                state = existing.data();
        }
        if (!state)
            state = addAccount(user);
        if (!QTest::qWaitFor([state] { return state->isConnected(); }, 20000))
            qWarning("%s's account did not connect", qPrintable(user));
        auto *model = UserModel::instance();
        model->setCurrentUserId(model->findUserIdForAccount(state));
        return state;
    }

    void showWindow()
    {
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window));
    }

    bool popupOpened(const QString &name) { return Test::popupOpened(_window, name); }

    // Opens the account menu and the more-menu of a row; the caller checks
    // that the menu's entries show.
    void openRowMenu(int row)
    {
        QTRY_VERIFY(!popupOpened(QStringLiteral("accountMenu")) && !popupOpened(QStringLiteral("userMoreButtonMenu")));
        click(findVisible(_window, QStringLiteral("currentAccountButton")));
        QTRY_VERIFY(popupOpened(QStringLiteral("accountMenu")));
        // The rows are rebuilt whenever the menu closes; the new ones are
        // laid out one under the other only after the menu shows.
        for (int r = 0; r < UserModel::instance()->numUsers(); ++r) {
            QQuickItem *other = findVisible(_window, QStringLiteral("userLine%1").arg(r));
            QVERIFY(other);
            QTRY_COMPARE(other->y(), r * other->height());
        }
        QQuickItem *line = findVisible(_window, QStringLiteral("userLine%1").arg(row));
        QVERIFY(line);
        click(findVisibleIn(line, QStringLiteral("userMoreButton")));
        QTRY_VERIFY(popupOpened(QStringLiteral("userMoreButtonMenu")));
    }

    // The account rows the opened account menu shows, counted in the
    // window; the menu is closed again afterwards.
    int shownAccountRows()
    {
        int shown = -1;
        [&] {
            QTRY_VERIFY(!popupOpened(QStringLiteral("accountMenu")));
            click(findVisible(_window, QStringLiteral("currentAccountButton")));
            QTRY_VERIFY(popupOpened(QStringLiteral("accountMenu")));
            shown = 0;
            while (findVisible(_window, QStringLiteral("userLine%1").arg(shown)))
                ++shown;
            // The button toggles the menu; a press on it does not count as
            // outside the menu.
            click(findVisible(_window, QStringLiteral("currentAccountButton")));
            QTRY_VERIFY(!popupOpened(QStringLiteral("accountMenu")));
        }();
        return shown;
    }

    QQuickItem *waitForVisible(const QString &name) { return waitForVisibleIn(_window, name); }

    // Removes the accounts of those ids that are still there, without a
    // question: what a test added for itself.
    static void removeAccountsWithIds(const QStringList &ids)
    {
        UserModel::setConfirmRemovalForTests([](const QString &) { return true; });
        auto *model = UserModel::instance();
        for (int row = model->numUsers() - 1; row >= 0; --row) {
            if (ids.contains(model->users().at(row)->account()->id()))
                model->removeAccount(row);
        }
        UserModel::setConfirmRemovalForTests(nullptr);
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));

        _server = std::make_unique<TestServer>();
        QVERIFY(_server->addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A.")));
        QVERIFY(_server->addUser(QStringLiteral("bob"), QStringLiteral("secret"), QStringLiteral("Bob B.")));
        QVERIFY(_server->addUser(QStringLiteral("carol"), QStringLiteral("secret"), QStringLiteral("Carol C.")));
        QVERIFY(_server->addUser(QStringLiteral("erin"), QStringLiteral("secret"), QStringLiteral("Erin E.")));
        withoutPushChannel(*_server);
        _server->mergeCapabilities(TestServer::userStatusCapability());
        _server->setAvatar(QStringLiteral("alice"), png(Qt::red));
        QJsonObject status;
        status.insert(QStringLiteral("userId"), QStringLiteral("alice"));
        status.insert(QStringLiteral("status"), QStringLiteral("dnd"));
        status.insert(QStringLiteral("icon"), QStringLiteral("🎧"));
        status.insert(QStringLiteral("message"), QStringLiteral("Deep in the quarterly numbers"));
        _server->setUserStatus(QStringLiteral("alice"), status);
        QJsonArray apps = TestServer::defaultNavigationApps();
        QJsonObject chat;
        chat.insert(QStringLiteral("id"), QStringLiteral("parvex"));
        chat.insert(QStringLiteral("name"), QStringLiteral("Parlo"));
        chat.insert(QStringLiteral("href"), QStringLiteral("/index.php/apps/parvex/"));
        chat.insert(QStringLiteral("icon"), QStringLiteral("/apps/parvex/img/app.svg"));
        chat.insert(QStringLiteral("type"), QStringLiteral("link"));
        apps.append(chat);
        _server->setNavigationApps(apps);

        _front = std::make_unique<HttpFrontEnd>(_server.get());
        QString error;
        QVERIFY2(_front->listen(0, &error), qPrintable(error));

        // The models behind the window are checked for consistency by
        // every change they report.
        new QAbstractItemModelTester(UserModel::instance(), QAbstractItemModelTester::FailureReportingMode::QtTest, this);
        new QAbstractItemModelTester(UserAppsModel::instance(), QAbstractItemModelTester::FailureReportingMode::QtTest, this);
        _engine = makeTrayEngine();
        Systray::instance()->create();
        _window = Systray::instance()->trayWindow();
        QVERIFY(_window);
    }

    void cleanupTestCase() { removeTrayAccounts(); }

    void headerShowsAvatarAndUserStatus()
    {
        AccountState *alice = addAccount(QStringLiteral("alice"));
        QTRY_VERIFY_WITH_TIMEOUT(alice->isConnected(), 20000);
        showWindow();
        User *user = UserModel::instance()->currentUser();
        QVERIFY(user);
        QCOMPARE(user->accountState().data(), alice);

        // The server's picture, made round.
        QQuickItem *avatar = findVisible(_window, QStringLiteral("currentAccountAvatar"));
        QVERIFY(avatar);
        QTRY_COMPARE_WITH_TIMEOUT(avatar->property("source").toString(),
            QStringLiteral("image://avatars/") + alice->account()->id(), 10000);
        const QImage picture = user->avatar();
        QVERIFY(!picture.isNull());
        QCOMPARE(picture.pixelColor(picture.width() / 2, picture.height() / 2), QColor(Qt::red));
        QCOMPARE(picture.pixelColor(0, 0).alpha(), 0);

        QQuickItem *indicator = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((indicator = findVisible(_window, QStringLiteral("currentAccountStatusIndicator"))), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(findVisible(_window, QStringLiteral("currentUserStatusMessage"))->property("text").toString(),
            QStringLiteral("Deep in the quarterly numbers"), 10000);
        QCOMPARE(findVisible(_window, QStringLiteral("currentUserStatusEmoji"))->property("text").toString(), QStringLiteral("🎧"));
        QCOMPARE(indicator->property("source").toUrl(), user->statusIcon());
        QCOMPARE(user->account()->userStatusConnector()->userStatus().state(), UserStatus::OnlineStatus::DoNotDisturb);
        QVERIFY(!user->statusIcon().isEmpty());
        QCOMPARE(indicator->property("status").toInt(), 1); // Image.Ready: the icon exists
    }

    // The apps menu lists the navigation apps but the chat app, which has
    // its own button; both open the browser.
    void appsMenuAndChatButton()
    {
        UrlRecorder recorder;
        for (const char *scheme : { "http", "https" })
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "open");
        auto cleanup = qScopeGuard([] {
            for (const char *scheme : { "http", "https" })
                QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        });

        QVERIFY(connectedCurrentAccount(QStringLiteral("alice"))->isConnected());
        showWindow();
        QTRY_COMPARE_WITH_TIMEOUT(UserAppsModel::instance()->rowCount(), 2, 10000);
        click(findVisible(_window, QStringLiteral("appsButton")));
        QQuickItem *first = nullptr;
        QTRY_VERIFY((first = findVisible(_window, QStringLiteral("appEntry0"))));
        QQuickItem *second = findVisible(_window, QStringLiteral("appEntry1"));
        QVERIFY(second);
        QVERIFY(!findVisible(_window, QStringLiteral("appEntry2")));
        QCOMPARE(first->property("text").toString(), QStringLiteral("Files"));
        QCOMPARE(second->property("text").toString(), QStringLiteral("Activity"));

        // The whole menu lies inside the window's border, beside the button
        // at its right edge.
        QObject *menu = nullptr;
        QTRY_VERIFY(popupOpened(QStringLiteral("appsMenu")));
        for (QObject *popup : _window->findChildren<QObject *>(QStringLiteral("appsMenu"))) {
            if (popup->property("opened").toBool())
                menu = popup;
        }
        QVERIFY(menu);
        auto *frame = menu->property("background").value<QQuickItem *>();
        QVERIFY(frame);
        const QRectF menuRect = frame->mapRectToScene(QRectF(0, 0, frame->width(), frame->height()));
        const int border = 1;
        QVERIFY2(menuRect.left() >= border && menuRect.right() <= _window->width() - border
                && menuRect.bottom() <= _window->height() - border,
            qPrintable(QStringLiteral("menu %1,%2 %3x%4 in a window %5 wide")
                           .arg(menuRect.x()).arg(menuRect.y()).arg(menuRect.width()).arg(menuRect.height()).arg(_window->width())));
        // Each entry shows its app's icon, fetched from the server as the
        // account and handed to the window by the tray's image provider: the
        // window's engine is never given a server's address. The entries are
        // looked up anew each time: a second answer about the apps may
        // rebuild the menu.
        for (const char *name : { "appEntry0", "appEntry1" }) {
            const auto iconShown = [this, name] {
                QQuickItem *entry = findVisible(_window, QString::fromLatin1(name));
                if (!entry)
                    return false;
                for (QQuickItem *item : entry->findChildren<QQuickItem *>()) {
                    if (item->inherits("QQuickImage") && item->property("status").toInt() == 1 && item->width() > 0)
                        return item->property("source").toUrl().scheme() == QLatin1String("image");
                }
                return false;
            };
            QTRY_VERIFY_WITH_TIMEOUT(iconShown(), 10000);
        }
        for (const char *app : { "files", "activity" }) {
            const QString path = QStringLiteral("/apps/%1/img/app.svg").arg(QLatin1String(app));
            const auto log = _server->requestLog();
            QVERIFY2(std::any_of(log.cbegin(), log.cend(), [&](const LoggedRequest &r) {
                return r.method == "GET" && r.path == path && r.status == 200;
            }), qPrintable(path));
        }
        QQuickItem *activity = findVisible(_window, QStringLiteral("appEntry1"));
        QVERIFY(activity);
        QCOMPARE(activity->property("text").toString(), QStringLiteral("Activity"));
        click(activity);
        QTRY_COMPARE(recorder.opened.size(), 1);
        QCOMPARE(recorder.opened.last().path(), QStringLiteral("/index.php/apps/activity/"));
        QCOMPARE(recorder.opened.last().port(), _front->url().port());
        QTRY_VERIFY(!popupOpened(QStringLiteral("appsMenu")));

        QQuickItem *chat = findVisible(_window, QStringLiteral("parloButton"));
        QVERIFY(chat);
        click(chat);
        QTRY_COMPARE(recorder.opened.size(), 2);
        QCOMPARE(recorder.opened.last().path(), QStringLiteral("/index.php/apps/parvex/"));
    }

    // An app's name is shown as the text it is, and its icon, however
    // large it says it is or really is, or however many scans it has, is
    // not decoded: the placeholder shows and the program's resident memory
    // stays where it was.
    void appsMenuShowsNamesAsTextAndBoundsIcons_data()
    {
        QTest::addColumn<QString>("iconName");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<QString>("watched"); // a local file that nothing may open
        const QString notTaken = QStringLiteral("refused: ICO pictures are not taken from a server");
        // Its directory says 256 x 256.
        const QByteArray icoBomb = icoHolding(pngBomb(20000, 20000));
        QTest::newRow("PNG declaring 8000x8000") << QStringLiteral("app.png") << pngBomb(8000, 8000)
                                                 << QStringLiteral("refused: it declares 8000 x 8000 pixels") << QString();
        QTest::newRow("ICO holding a 20000x20000 PNG") << QStringLiteral("app.ico") << icoBomb << notTaken << QString();
        QTest::newRow("the same ICO under a PNG's name") << QStringLiteral("app-ico.png") << icoBomb << notTaken << QString();
        QTest::newRow("JPEG of 100000 scans") << QStringLiteral("app.jpg") << jpegScanBomb(2048, 2048, 100000)
                                              << QStringLiteral("refused: a JPEG of more than 100 scans") << QString();
        QTest::newRow("SVG holding an 8000x8000 PNG")
            << QStringLiteral("app.svg") << svgHolding(pngBomb(8000, 8000))
            << QStringLiteral("refused: it is an SVG that holds a picture: <image> of \"data:image/png;base64,") << QString();
        const QString local = _confDir.filePath(QStringLiteral("local.png"));
        QFile file(local);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(pngBomb(16, 16));
        file.close();
        // Under a name of its own: the engine keeps what it made of a URL.
        QTest::newRow("SVG naming a local file")
            << QStringLiteral("app-local.svg") << svgNaming(QFile::encodeName(local))
            << QStringLiteral("refused: it is an SVG that holds a picture: <image> of \"") << local;
        // The engine's SVG reader would open the file as the document's
        // stylesheet while it reads it.
        QTest::newRow("SVG whose stylesheet is a local file")
            << QStringLiteral("app-styled.svg")
            << QByteArray("<?xml-stylesheet type=\"text/css\" href=\"" + QFile::encodeName(local) + "\"?>"
                          + "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\">"
                            "<rect width=\"32\" height=\"32\" fill=\"#000\"/></svg>")
            << QString() << local;
    }

    void appsMenuShowsNamesAsTextAndBoundsIcons()
    {
        QFETCH(QString, iconName);
        QFETCH(QByteArray, body);
        QFETCH(QString, logged);
        QFETCH(QString, watched);
        QJsonObject app;
        app.insert(QStringLiteral("id"), QStringLiteral("bold"));
        app.insert(QStringLiteral("name"), QStringLiteral("<b>x</b>"));
        app.insert(QStringLiteral("href"), QStringLiteral("/index.php/apps/bold/"));
        app.insert(QStringLiteral("icon"), QString(QStringLiteral("/apps/bold/img/") + iconName));
        app.insert(QStringLiteral("type"), QStringLiteral("link"));
        FaultRule icon;
        icon.method = "GET";
        icon.path = QRegularExpression(QStringLiteral("^/apps/bold/img/") + QRegularExpression::escape(iconName) + QLatin1Char('$'));
        icon.status = 200;
        icon.body = body;
        icon.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("image/png")));
        _server->addFault(icon);
        const QJsonArray apps = _server->navigationApps();
        _server->setNavigationApps(QJsonArray { app });
        auto restore = qScopeGuard([this, apps] {
            if (popupOpened(QStringLiteral("appsMenu")))
                click(findVisible(_window, QStringLiteral("appsButton")));
            _server->setNavigationApps(apps);
            _server->clearFaults();
            if (auto *user = UserModel::instance()->currentUser())
                user->accountState()->fetchNavigationApps();
        });
        QVERIFY(connectedCurrentAccount(QStringLiteral("alice"))->isConnected());
        User *user = UserModel::instance()->currentUser();
        QVERIFY(user);
        // Each row serves its bytes under a name of its own: the engine
        // keeps what it made of a URL, the usual icon shown for a refused
        // one too. Nor would the program ask again for a picture it
        // dropped lately.
        TrayImageProvider::forgetDroppedPictures();
        MessageCapture capture;
        std::unique_ptr<FileOpenWatch> watch;
        if (!watched.isEmpty()) {
            watch = std::make_unique<FileOpenWatch>(watched);
            QVERIFY(watch->isWatching());
        }
        QVERIFY(resetResidentPeak());
        const qint64 before = residentKiB();
        user->accountState()->fetchNavigationApps();
        QTRY_COMPARE_WITH_TIMEOUT(UserAppsModel::instance()->rowCount(), 1, 10000);
        showWindow();
        click(findVisible(_window, QStringLiteral("appsButton")));
        QQuickItem *entry = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((entry = findVisible(_window, QStringLiteral("appEntry0"))), 10000);
        QCOMPARE(entry->property("text").toString(), QStringLiteral("<b>x</b>"));
        // Every text item that shows the name shows it as plain text.
        int showing = 0;
        for (QQuickItem *item : entry->findChildren<QQuickItem *>()) {
            if (item->inherits("QQuickText") && item->property("text").toString().contains(QLatin1String("x"))) {
                ++showing;
                QCOMPARE(item->property("textFormat").toInt(), int(Qt::PlainText));
            }
        }
        QVERIFY(showing > 0);
        // The icon's loading ends (Ready 1 or Error 3); refused, the usual
        // icon shows in its place, as for an icon that cannot be fetched.
        // The image's source names the server's picture and then that icon.
        // The menu's rows may be made anew meanwhile.
        const QString served = QStringLiteral("/apps/bold/img/") + iconName + QLatin1Char(';');
        const auto iconStatus = [this, &served] {
            QQuickItem *row = findVisible(_window, QStringLiteral("appEntry0"));
            for (QQuickItem *item : row ? row->findChildren<QQuickItem *>() : QList<QQuickItem *>()) {
                if (item->inherits("QQuickImage") && item->property("source").toString().contains(served))
                    return item->property("status").toInt();
            }
            return -1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(iconStatus() == 1 || iconStatus() == 3, 30000);
        const qint64 peak = residentPeakKiB();
        if (residentSizeIsMeasured)
            QVERIFY2(peak - before < 48 * 1024, qPrintable(QStringLiteral("resident memory went from %1 to %2 KiB").arg(before).arg(peak)));
        QCOMPARE(iconStatus(), 1);
        if (!logged.isEmpty())
            QVERIFY2(capture.contains(logged), qPrintable(capture.lines().join(QLatin1Char('\n'))));
        if (watch)
            QVERIFY2(!watch->opened(), qPrintable(watched + QStringLiteral(" was opened")));
        click(findVisible(_window, QStringLiteral("appsButton")));
        QTRY_VERIFY(!popupOpened(QStringLiteral("appsMenu")));
    }

    // The entries of an activity row's menu are labels of the server,
    // shown as plain text.
    void activityMenuEntriesArePlainText()
    {
        QQmlComponent component(_engine.get(), QUrl(QStringLiteral("qrc:/qml/src/gui/tray/ActivityItemContextMenu.qml")));
        QVariantMap link;
        link.insert(QStringLiteral("label"), QStringLiteral("<b>x</b>"));
        link.insert(QStringLiteral("actionIndex"), 0);
        std::unique_ptr<QObject> menu(component.createWithInitialProperties(
            { { QStringLiteral("linksContextMenu"), QVariantList { link } }, { QStringLiteral("parent"), QVariant::fromValue(_window->contentItem()) } }));
        QVERIFY2(menu, qPrintable(component.errorString()));
        showWindow();
        QMetaObject::invokeMethod(menu.get(), "open");
        QTRY_VERIFY(menu->property("opened").toBool());
        // Every text item the open menu shows with the label shows it as
        // plain text.
        QList<QQuickItem *> texts;
        std::function<void(QQuickItem *)> collect = [&](QQuickItem *item) {
            if (item->inherits("QQuickText") && item->property("text").toString() == QLatin1String("<b>x</b>"))
                texts << item;
            for (QQuickItem *child : item->childItems())
                collect(child);
        };
        QTRY_VERIFY((texts.clear(), collect(_window->contentItem()), !texts.isEmpty()));
        for (QQuickItem *text : qAsConst(texts))
            QCOMPARE(text->property("textFormat").toInt(), int(Qt::PlainText));
        QMetaObject::invokeMethod(menu.get(), "close");
    }

    // A row's menu logs out and in; removal asks the real question first,
    // and the current row follows the removal.
    void rowMenuLogsInAndOutAndRemoves()
    {
        BrowserStandIn browser;
        // Alice's row comes first and is the current one.
        QVERIFY(connectedCurrentAccount(QStringLiteral("alice"))->isConnected());
        AccountState *bob = addAccount(QStringLiteral("bob"));
        AccountState *carol = addAccount(QStringLiteral("carol"));
        // What this function added goes when it ends, and with it the
        // login it started.
        const QStringList added { bob->account()->id(), carol->account()->id() };
        auto removeAdded = qScopeGuard([&] { removeAccountsWithIds(added); });
        QTRY_VERIFY_WITH_TIMEOUT(bob->isConnected() && carol->isConnected(), 20000);
        auto *model = UserModel::instance();
        QCOMPARE(model->numUsers(), 3);
        QCOMPARE(model->currentUserId(), 0);
        showWindow();
        QCOMPARE(shownAccountRows(), 3);
        QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);

        openRowMenu(1);
        QQuickItem *entry = waitForVisible(QStringLiteral("logInOutEntry"));
        QVERIFY(entry);
        QCOMPARE(entry->property("text").toString(), QStringLiteral("Log out"));
        // The menu is as wide as its widest entry: no text is cut, and the
        // entries lie inside the window.
        for (const char *name : { "logInOutEntry", "removeAccountEntry" }) {
            QQuickItem *item = waitForVisible(QString::fromLatin1(name));
            QVERIFY(item);
            QVERIFY2(item->width() >= item->implicitWidth(),
                qPrintable(QStringLiteral("%1: %2 < %3").arg(QString::fromLatin1(name)).arg(item->width()).arg(item->implicitWidth())));
            auto *text = item->property("contentItem").value<QQuickItem *>();
            QVERIFY(text);
            QVERIFY2(text->width() >= text->implicitWidth(), name);
            const QRectF inWindow = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            QVERIFY2(QRectF(0, 0, _window->width(), _window->height()).contains(inWindow), name);
        }
        click(entry);
        QTRY_VERIFY(!bob->isConnected());
        QCOMPARE(bob->state(), AccountState::SignedOut);
        QVERIFY(!model->isUserConnected(1));
        QTRY_VERIFY(!popupOpened(QStringLiteral("accountMenu")));

        openRowMenu(1);
        entry = waitForVisible(QStringLiteral("logInOutEntry"));
        QVERIFY(entry);
        QCOMPARE(entry->property("text").toString(), QStringLiteral("Log in"));
        // Logging out forgot the app password: logging in connects again and
        // asks for the login.
        QList<AccountState::State> states;
        auto recorder = connect(bob, &AccountState::stateChanged, this, [&](AccountState::State s) { states << s; });
        click(entry);
        QTRY_VERIFY_WITH_TIMEOUT(states.contains(AccountState::AskingCredentials), 20000);
        QCOMPARE(states.first(), AccountState::Disconnected);
        disconnect(recorder);
        QTRY_VERIFY(!popupOpened(QStringLiteral("accountMenu")));
        // The login window opens and sends the browser to the server's
        // login page.
        QTRY_COMPARE_WITH_TIMEOUT(loginWindows().size(), 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(browser.recorder.opened.size(), 1, 20000);
        QCOMPARE(browser.recorder.opened.first().port(), _front->url().port());

        // Make the last row current, then refuse to remove the first.
        model->setCurrentUserId(2);
        int asked = 0;
        QString question;
        bool confirm = false;
        DialogWatcher<QMessageBox> watcher([&](QMessageBox *box) {
            ++asked;
            question = box->windowTitle() + QLatin1Char('|') + box->text();
            for (QAbstractButton *button : box->buttons()) {
                if (button->text() == (confirm ? QStringLiteral("Remove connection") : QStringLiteral("Cancel"))) {
                    button->click();
                    return;
                }
            }
            box->reject();
        });
        openRowMenu(0);
        click(waitForVisible(QStringLiteral("removeAccountEntry")));
        QTRY_COMPARE(asked, 1);
        // Named by user and server, as the row in the account menu shows
        // it: one user name may have accounts on several servers.
        const QModelIndex firstRow = model->index(0);
        const QString server = firstRow.data(model->roleNames().key("server")).toString();
        QVERIFY(!server.isEmpty());
        QCOMPARE(question,
            QStringLiteral("Confirm Account Removal|<p>Do you really want to remove the connection to the account <i>%1 on %2</i>?</p>"
                           "<p><b>Note:</b> This will <b>not</b> delete any files.</p>")
                .arg(firstRow.data(model->roleNames().key("name")).toString().toHtmlEscaped(), server.toHtmlEscaped()));
        QCOMPARE(model->numUsers(), 3);
        QCOMPARE(AccountManager::instance()->accounts().size(), 3);
        QVERIFY(removed.isEmpty());
        QCOMPARE(shownAccountRows(), 3);

        // Confirmed: the row before the current one goes, the current user
        // stays the same account.
        confirm = true;
        AccountState *current = model->currentUser()->accountState().data();
        QCOMPARE(current, carol);
        openRowMenu(0);
        click(waitForVisible(QStringLiteral("removeAccountEntry")));
        QTRY_COMPARE(model->numUsers(), 2);
        QCOMPARE(removed.count(), 1);
        QCOMPARE(removed.last().at(1).toInt(), 0);
        QCOMPARE(removed.last().at(2).toInt(), 0);
        QCOMPARE(asked, 2);
        QCOMPARE(AccountManager::instance()->accounts().size(), 2);
        QCOMPARE(model->currentUserId(), 1);
        QCOMPARE(model->currentUser()->accountState().data(), carol);
        QTRY_COMPARE(findVisible(_window, QStringLiteral("currentAccountUser"))->property("text").toString(),
            model->currentUser()->name());
        QCOMPARE(shownAccountRows(), 2);

        // Removing the current last row makes the row now last current.
        openRowMenu(1);
        click(waitForVisible(QStringLiteral("removeAccountEntry")));
        QTRY_COMPARE(model->numUsers(), 1);
        QCOMPARE(removed.count(), 2);
        QCOMPARE(removed.last().at(1).toInt(), 1);
        QCOMPARE(model->currentUserId(), 0);
        QCOMPARE(model->currentUser()->accountState().data(), bob);
        QTRY_COMPARE(findVisible(_window, QStringLiteral("currentAccountUser"))->property("text").toString(),
            model->currentUser()->name());
        QCOMPARE(shownAccountRows(), 1);
        // The remaining row still reports its own changes.
        QSignalSpy rows(model, &QAbstractItemModel::dataChanged);
        emit bob->stateChanged(bob->state());
        QVERIFY(!rows.isEmpty());
        QCOMPARE(rows.last().at(0).toModelIndex().row(), 0);

        // Removing Bob's account ends the login still open for it.
        QCOMPARE(loginWindows().size(), 1);
        removeAccountsWithIds(added);
        QTRY_VERIFY(loginWindows().isEmpty());
    }

    // Removing an account from its row revokes its app password on the
    // server with the password itself, and leaves none of its secrets in
    // the keychain, also those this run never read. The real program
    // started on what is left knows no such account.
    void removalRevokesTheAppPasswordAndEmptiesTheKeychain()
    {
        QString why;
        const QString programPath = ProgramUnderTest::programFromEnvironment(&why);
        QVERIFY2(!programPath.isEmpty(), qPrintable(why));
        // The account removed is the only one, as for a user who removes
        // the account set up first.
        removeTrayAccounts();
        QTRY_COMPARE(UserModel::instance()->numUsers(), 0);

        const QString token = QStringLiteral("app-password-dave");
        QVERIFY(_server->addUser(QStringLiteral("dave"), QStringLiteral("login-password"), QStringLiteral("Dave D.")));
        _server->addAppPassword(QStringLiteral("dave"), token);
        auto acc = AccountManager::createAccount();
        acc->setUrl(_front->url());
        acc->setCredentials(new WebFlowCredentials(QStringLiteral("dave"), token));
        AccountState *dave = AccountManager::instance()->addAccount(acc);
        AccountManager::instance()->save();
        QTRY_VERIFY_WITH_TIMEOUT(dave->isConnected(), 20000);
        QVERIFY(QFile::exists(acc->cookieJarPath()));
        // Secrets of a client certificate and of end-to-end encryption, as
        // an earlier run stored them.
        const QStringList unread{ QStringLiteral("_clientKeyPEM"), QStringLiteral("_clientCertificatePEM"),
            QStringLiteral("_clientCaCertificatePEM0"), QStringLiteral("_clientCaCertificatePEM1"),
            QStringLiteral("_e2e-certificate"), QStringLiteral("_e2e-private"), QStringLiteral("_e2e-mnemonic") };
        for (const QString &suffix : unread)
            writeKeychain(AbstractCredentials::keychainKey(acc->url().toString(), QStringLiteral("dave") + suffix, acc->id()),
                QStringLiteral("stored"));
        const QString passwordKey = AbstractCredentials::keychainKey(acc->url().toString(), QStringLiteral("dave"), acc->id());
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(passwordKey), token, 10000);

        // The account's entries as the desktop's keyring lists them.
        const QString accountSuffix = QLatin1Char(':') + acc->url().toString() + QStringLiteral("/:") + acc->id();
        const auto keyringEntries = [&] {
            QProcess search;
            search.start(QStringLiteral("secret-tool"),
                { QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("server"), Theme::instance()->appName() });
            search.waitForFinished(10000);
            QStringList keys;
            const QString out = QString::fromUtf8(search.readAllStandardOutput() + search.readAllStandardError());
            for (const QString &line : out.split(QLatin1Char('\n'))) {
                if (line.startsWith(QLatin1String("attribute.user = ")) && line.endsWith(accountSuffix))
                    keys << line.mid(17);
            }
            keys.sort();
            return keys;
        };
        const QStringList before = keyringEntries();
        for (const QString &suffix : unread)
            QVERIFY2(before.contains(AbstractCredentials::keychainKey(acc->url().toString(), QStringLiteral("dave") + suffix, acc->id())),
                qPrintable(before.join(QLatin1Char(' '))));
        QVERIFY(before.contains(passwordKey));

        const int row = UserModel::instance()->numUsers() - 1;
        QCOMPARE(UserModel::instance()->users().at(row)->accountState().data(), dave);
        UserModel::setConfirmRemovalForTests([](const QString &) { return true; });
        auto answer = qScopeGuard([] { UserModel::setConfirmRemovalForTests(nullptr); });
        const int logBefore = _server->requestLog().size();
        showWindow();
        openRowMenu(row);
        click(waitForVisible(QStringLiteral("removeAccountEntry")));
        // The state itself is gone with the account's tray user: only its
        // address is compared.
        const auto listed = [dave] {
            const auto accounts = AccountManager::instance()->accounts();
            return std::any_of(accounts.cbegin(), accounts.cend(), [dave](const AccountStatePtr &s) { return s.data() == dave; });
        };
        QTRY_VERIFY(!listed());

        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const auto log = _server->requestLog();
                for (int i = logBefore; i < log.size(); ++i) {
                    if (log.at(i).method == "DELETE" && log.at(i).path == QStringLiteral("/ocs/v2.php/core/apppassword"))
                        return log.at(i).status == 200 && log.at(i).user == QLatin1String("dave");
                }
                return false;
            }(),
            10000);
        QTRY_COMPARE_WITH_TIMEOUT(keyringEntries(), QStringList(), 10000);

        // Nothing writes the removed account again, whatever arrives late:
        // neither its settings group nor its cookie file come back, so the
        // next start finds no such account.
        const auto accountGroups = [] {
            QSettings cfg(ConfigFile().configFile(), QSettings::IniFormat);
            cfg.beginGroup(QStringLiteral("Accounts"));
            return cfg.childGroups();
        };
        QTest::qWait(500);
        // What the program handed its settings writer is on the disk.
        SettingsWriter::instance()->waitForDone();
        QVERIFY(!QFile::exists(acc->cookieJarPath()));
        QVERIFY2(!accountGroups().contains(acc->id()), qPrintable(accountGroups().join(QLatin1Char(' '))));
        emit acc->wantsAccountSaved(acc.data());
        AccountManager::instance()->saveAccount(acc.data());
        SettingsWriter::instance()->waitForDone();
        QVERIFY(!QFile::exists(acc->cookieJarPath()));
        QVERIFY(!accountGroups().contains(acc->id()));

        // The old app password opens nothing any more.
        QNetworkAccessManager nam;
        QNetworkRequest req(QUrl(_front->url().toString() + QStringLiteral("/remote.php/dav/files/dave/")));
        req.setRawHeader("Authorization", "Basic " + QByteArray("dave:" + token.toUtf8()).toBase64());
        auto *reply = nam.sendCustomRequest(req, "PROPFIND");
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QTRY_COMPARE(finished.count(), 1);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 401);
        reply->deleteLater();

        // The brennova program started on the configuration folder and the
        // keyring the removal left behind: it restores no account, so it
        // opens the set-up wizard of a new user and asks for no login,
        // opens nothing in the browser and sends the server nothing.
        QTemporaryDir home;
        QVERIFY(home.isValid());
        ProgramUnderTest program;
        program.setProgram(programPath);
        QVERIFY(program.setHome(home.path()));
        const auto log = [&program] { return program.log(); };
        const QString restoredAccount = QStringLiteral("using auth type");
        const int served = _server->requestLog().size();
        // Only the program's own requests count: this process names itself
        // in the agent of each of its requests.
        // Only the program's own requests count: this process logs the id
        // of each request it sends, and the server logs the ids it gets.
        MessageCapture ourRequests;
        const auto programRequests = [&] {
            QList<LoggedRequest> found;
            const auto requests = _server->requestLog();
            for (int i = served; i < requests.size(); ++i) {
                const QByteArray id = requests.at(i).header("X-Request-ID");
                if (id.isEmpty() || !ourRequests.contains(QString::fromLatin1(id)))
                    found << requests.at(i);
            }
            return found;
        };
        QProcess *started = program.start(
            { QStringLiteral("--logfile"), program.logFile(), QStringLiteral("--confdir"), ConfigFile().configPath() }, program.environment());
        QSignalSpy ended(started, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("No configured folders yet, starting setup wizard"))
                || log().contains(restoredAccount) || !ended.isEmpty(),
            30000);
        QVERIFY2(ended.isEmpty(), qPrintable(QString::fromUtf8(started->readAllStandardError())));
        // A login asked for would show within these seconds: a keychain
        // read, a request, the login window and the browser.
        const bool asked = QTest::qWaitFor([&] {
            return !program.report(QStringLiteral("OPEN")).isEmpty() || !program.loginWindows().isEmpty()
                || !programRequests().isEmpty();
        }, 5000);
        QCOMPARE(program.run({ QStringLiteral("--quit") }, program.environment()).exitCode, 0);
        QVERIFY(ended.wait(30000) || !ended.isEmpty());
        QCOMPARE(started->exitStatus(), QProcess::NormalExit);
        QCOMPARE(started->exitCode(), 0);

        QVERIFY2(!log().contains(restoredAccount), qPrintable(log()));
        QCOMPARE(program.report(QStringLiteral("DIALOG")), QStringList { QStringLiteral("fernwoldWizard") });
        QVERIFY2(program.loginWindows().isEmpty(), qPrintable(program.loginWindows().join(QLatin1Char('\n'))));
        QVERIFY2(program.report(QStringLiteral("OPEN")).isEmpty(), qPrintable(program.report(QStringLiteral("OPEN")).join(QLatin1Char(' '))));
        QVERIFY2(program.report(QStringLiteral("BOX")).isEmpty(), qPrintable(program.report(QStringLiteral("BOX")).join(QLatin1Char('\n'))));
        for (const LoggedRequest &request : programRequests())
            QFAIL(qPrintable(QStringLiteral("request sent: ") + QString::fromLatin1(request.method) + QLatin1Char(' ')
                + request.path));
        QVERIFY2(accountGroups().isEmpty(), qPrintable(accountGroups().join(QLatin1Char(' '))));
        QVERIFY(!asked);
    }

    // With several accounts the header names the current account's server
    // once: in the line under the name, and not again in the status line
    // of an account without a status message.
    void headerShowsTheServerOnce()
    {
        AccountState *bob = addAccount(QStringLiteral("bob"));
        AccountState *carol = addAccount(QStringLiteral("carol"));
        const QStringList added { bob->account()->id(), carol->account()->id() };
        auto removeAdded = qScopeGuard([&] { removeAccountsWithIds(added); });
        QTRY_VERIFY_WITH_TIMEOUT(bob->isConnected() && carol->isConnected(), 20000);
        auto *model = UserModel::instance();
        model->setCurrentUserId(model->findUserIdForAccount(carol));
        User *user = model->currentUser();
        QVERIFY(user);
        QCOMPARE(user->accountState().data(), carol);
        QTRY_VERIFY(user->property("serverHasUserStatus").toBool());
        showWindow();
        QQuickItem *header = findVisible(_window, QStringLiteral("trayWindowHeader"));
        QVERIFY(header);
        QTRY_VERIFY(findVisible(_window, QStringLiteral("currentAccountServer")));
        const auto serverLines = [&] {
            QStringList shown;
            std::function<void(QQuickItem *)> collect = [&](QQuickItem *item) {
                if (!item->isVisible() || item->opacity() == 0)
                    return;
                if (item->inherits("QQuickText") && item->property("text").toString() == user->server())
                    shown << item->objectName();
                for (QQuickItem *child : item->childItems())
                    collect(child);
            };
            collect(header);
            return shown;
        };
        // The status fetched from the server has no message: once it is
        // here, the status line stays empty.
        auto *connector = user->account()->userStatusConnector().get();
        QSignalSpy fetched(connector, &UserStatusConnector::userStatusFetched);
        connector->fetchUserStatus();
        QVERIFY(fetched.wait(20000));
        QTRY_COMPARE(serverLines(), QStringList { QStringLiteral("currentAccountServer") });
    }

    // The server comes back through the push channel after a connection
    // check failed: the account, the tray's user and the window all show it
    // connected again, though the ready channel leaves the periodic check
    // out.
    void pushChannelBackAfterAFailedCheckShowsConnected()
    {
        PushServer push(_server.get());
        push.attach(_front.get());
        const QJsonObject caps = _server->capabilities();
        QJsonObject withPush = caps;
        withPush.insert(QStringLiteral("notify_push"),
            QJsonObject { { QStringLiteral("type"),
                              QJsonArray { QStringLiteral("files"), QStringLiteral("activities"), QStringLiteral("notifications") } },
                { QStringLiteral("endpoints"), QJsonObject { { QStringLiteral("websocket"), push.url().toString() } } } });
        _server->setCapabilities(withPush);
        if (!_server->userNames().contains(QStringLiteral("erin")))
            QVERIFY(_server->addUser(QStringLiteral("erin"), QStringLiteral("secret"), QStringLiteral("Erin E.")));
        AccountState *erin = addAccount(QStringLiteral("erin"));
        const QString id = erin->account()->id();
        auto restore = qScopeGuard([this, caps, id] {
            _server->clearFaults();
            _server->setCapabilities(caps);
            removeAccountsWithIds({ id });
        });
        const AccountPtr account = erin->account();
        QTRY_VERIFY_WITH_TIMEOUT(erin->isConnected(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(account->pushNotifications() && account->pushNotifications()->isReady(), 20000);
        auto *model = UserModel::instance();
        const int row = model->findUserIdForAccount(erin);
        model->setCurrentUserId(row);
        User *user = model->currentUser();
        QVERIFY(user);
        QCOMPARE(user->accountState().data(), erin);
        QTRY_VERIFY(user->property("serverHasUserStatus").toBool());
        showWindow();
        QQuickItem *field = findVisible(_window, QStringLiteral("unifiedSearchField"));
        QVERIFY(field);
        QTRY_VERIFY(!field->property("readOnly").toBool());

        // The server goes away: the channel drops, and a check fails before
        // the channel is back.
        account->setPushNotificationsReconnectInterval(3600 * 1000);
        _server->addFault(rule(QStringLiteral("PROPFIND .* status=500")));
        push.dropConnections();
        QTRY_VERIFY_WITH_TIMEOUT(!account->pushNotifications()->isReady(), 20000);
        erin->checkConnectivity();
        QTRY_COMPARE_WITH_TIMEOUT(erin->state(), AccountState::NetworkError, 20000);
        QCOMPARE(erin->connectionStatus(), ConnectionValidator::Timeout);
        QVERIFY(!user->isConnected());
        QTRY_VERIFY(field->property("readOnly").toBool());

        // Back: the channel reconnects first, as its own timer would do it.
        _server->clearFaults();
        account->trySetupPushNotifications();
        QTRY_VERIFY_WITH_TIMEOUT(account->pushNotifications()->isReady(), 20000);
        QTRY_VERIFY(erin->isConnected());
        QCOMPARE(erin->connectionStatus(), ConnectionValidator::Connected);
        QVERIFY(erin->connectionErrors().isEmpty());
        QTRY_VERIFY(user->isConnected());
        QVERIFY(model->isUserConnected(row));

        // The window follows: the status dot, a search field that takes
        // what is typed, and a row menu to log out and set the status.
        QTRY_VERIFY(findVisible(_window, QStringLiteral("currentAccountStatusIndicator")));
        QTRY_VERIFY(!field->property("readOnly").toBool());
        field->forceActiveFocus();
        QTRY_VERIFY(field->hasActiveFocus());
        for (const char c : { 'e', 'r' })
            QTest::keyClick(_window, c);
        QTRY_COMPARE(field->property("text").toString(), QStringLiteral("er"));
        click(findVisible(_window, QStringLiteral("unifiedSearchClearButton")));
        QTRY_COMPARE(field->property("text").toString(), QString());

        openRowMenu(row);
        QQuickItem *entry = waitForVisible(QStringLiteral("logInOutEntry"));
        QVERIFY(entry);
        QCOMPARE(entry->property("text").toString(), QStringLiteral("Log out"));
        QVERIFY(waitForVisible(QStringLiteral("setStatusEntry")));
        // The account goes the way a user removes it, which closes the menus.
        UserModel::setConfirmRemovalForTests([](const QString &) { return true; });
        auto answer = qScopeGuard([] { UserModel::setConfirmRemovalForTests(nullptr); });
        click(waitForVisible(QStringLiteral("removeAccountEntry")));
        QTRY_VERIFY(!popupOpened(QStringLiteral("userMoreButtonMenu")) && !popupOpened(QStringLiteral("accountMenu")));
    }

    // Removing an account from its row's menu closes the menu and leaves
    // no warning in the log.
    void removeAccountLogsNoWarning()
    {
        AccountState *state = addAccount(QStringLiteral("carol"));
        const QString id = state->account()->id();
        auto removeAdded = qScopeGuard([id] { removeAccountsWithIds({ id }); });
        const int row = UserModel::instance()->findUserIdForAccount(state);
        QVERIFY(row >= 0);
        UserModel::setConfirmRemovalForTests([](const QString &) { return true; });
        auto answer = qScopeGuard([] { UserModel::setConfirmRemovalForTests(nullptr); });
        showWindow();
        openRowMenu(row);
        MessageCapture capture;
        click(waitForVisible(QStringLiteral("removeAccountEntry")));
        const auto listed = [id] {
            const auto accounts = AccountManager::instance()->accounts();
            return std::any_of(accounts.cbegin(), accounts.cend(), [id](const AccountStatePtr &s) { return s->account()->id() == id; });
        };
        QTRY_VERIFY(!listed());
        QTRY_VERIFY(!popupOpened(QStringLiteral("accountMenu")));
        for (const QString &line : capture.lines()) {
            QVERIFY2(!line.contains(QLatin1String(".qml:")) && !line.contains(QLatin1String("ReferenceError"))
                    && !line.contains(QLatin1String("TypeError")),
                qPrintable(line));
        }
    }

    // Removing an account ends whatever was still running for it: its
    // windows close, the caller of a request gets its answer, and nothing
    // more reaches the server for it.
    void removalEndsWhatTheAccountStarted_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : { "re-login window", "call pop-up", "user status page", "edit-locally request" })
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }

    void removalEndsWhatTheAccountStarted()
    {
        QFETCH(QString, kind);
        BrowserStandIn browser;
        // A poll every few tenths of a second instead of every five seconds.
        Flow2Auth::setCountdownStep(std::chrono::milliseconds(20));
        auto countdown = qScopeGuard([] { Flow2Auth::setCountdownStep(std::chrono::seconds(1)); });
        const int beforeAdding = _server->requestLog().size();
        AccountState *erin = addAccount(QStringLiteral("erin"));
        const QString id = erin->account()->id();
        auto removeAdded = qScopeGuard([id] { removeAccountsWithIds({ id }); });
        QTRY_VERIFY_WITH_TIMEOUT(erin->isConnected(), 20000);
        // Connecting fetches the account's apps twice (on entering the
        // state and on the check's result); those requests were sent before
        // the removal, so both must have arrived before anything is counted.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const auto log = _server->requestLog();
                return std::count_if(log.cbegin() + beforeAdding, log.cend(), [](const LoggedRequest &r) {
                    return r.user == QLatin1String("erin") && r.path == QLatin1String("/ocs/v2.php/core/navigation/apps");
                }) == 2;
            }(),
            20000);
        AccountStatePtr erinPtr;
        for (const auto &state : AccountManager::instance()->accounts()) {
            if (state.data() == erin)
                erinPtr = state;
        }
        QVERIFY(erinPtr);
        showWindow();

        // Whether something of the account is still open, and whether the
        // one who asked got an answer.
        std::function<bool()> open;
        std::function<bool()> answered = [] { return true; };
        std::unique_ptr<EditLocallyJob, void (*)(EditLocallyJob *)> editJob(nullptr, [](EditLocallyJob *job) { job->deleteLater(); });
        std::unique_ptr<QSignalSpy> editError;
        QObject *drawer = nullptr;
        // A row that fails leaves nothing of its own open for the next one.
        auto closeLeftovers = qScopeGuard([&drawer] {
            for (QWidget *window : loginWindows())
                window->hide();
            for (QQuickWindow *window : callWindows())
                window->hide();
            if (drawer)
                QMetaObject::invokeMethod(drawer, "close");
            for (QWindow *window : QGuiApplication::topLevelWindows()) {
                if (window->objectName() == QLatin1String("editFileLocallyLoadingDialog"))
                    window->hide();
            }
            for (QWidget *box : QApplication::topLevelWidgets()) {
                if (box->objectName() == QLatin1String("editLocallyErrorBox"))
                    box->close();
            }
        });
        const int started = _server->requestLog().size();
        if (kind == QLatin1String("re-login window")) {
            // The server refused the app password: the login window opens
            // and its browser login polls.
            erin->account()->credentials()->askFromUser();
            QTRY_COMPARE_WITH_TIMEOUT(loginWindows().size(), 1, 20000);
            QTRY_COMPARE_WITH_TIMEOUT(browser.recorder.opened.size(), 1, 20000);
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    const auto log = _server->requestLog();
                    return std::any_of(log.cbegin() + started, log.cend(),
                        [](const LoggedRequest &r) { return r.path == QLatin1String("/index.php/login/v2/poll"); });
                }(),
                20000);
            open = [] { return !loginWindows().isEmpty(); };
        } else if (kind == QLatin1String("call pop-up")) {
            Activity call;
            call._type = Activity::NotificationType;
            call._id = 4711;
            call._objectType = QStringLiteral("call");
            call._subject = QStringLiteral("Frank calls");
            call._dateTime = QDateTime::currentDateTimeUtc();
            call._accountName = erin->account()->displayName();
            Systray::instance()->createCallDialog(call, erinPtr);
            QTRY_COMPARE(callWindows().size(), 1);
            open = [] { return !callWindows().isEmpty(); };
        } else if (kind == QLatin1String("user status page")) {
            const int row = UserModel::instance()->findUserIdForAccount(erin);
            QVERIFY(row >= 0);
            drawer = _window->findChild<QObject *>(QStringLiteral("userStatusDrawer"));
            QVERIFY(drawer);
            QVERIFY(QMetaObject::invokeMethod(drawer, "openUserStatusDrawer", Q_ARG(QVariant, row)));
            QTRY_VERIFY(drawer->property("opened").toBool());
            // The page has what it asked the server for.
            for (const QString &path : { QStringLiteral("/ocs/v2.php/apps/user_status/api/v1/user_status"),
                     QStringLiteral("/ocs/v2.php/apps/user_status/api/v1/predefined_statuses") }) {
                QTRY_VERIFY2_WITH_TIMEOUT(
                    [&] {
                        const auto log = _server->requestLog();
                        return std::any_of(log.cbegin() + started, log.cend(), [&](const LoggedRequest &r) { return r.path == path; });
                    }(),
                    qPrintable(path), 20000);
            }
            open = [drawer] { return drawer->property("visible").toBool(); };
        } else if (kind == QLatin1String("edit-locally request")) {
            // The account is signed out: the request waits for it.
            erin->signOut();
            QTRY_VERIFY(!erin->isConnected());
            const QString userId = erin->account()->davUser() + QLatin1Char('@') + erin->account()->url().host()
                + QLatin1Char(':') + QString::number(erin->account()->url().port());
            editJob.reset(new EditLocallyJob(userId, QStringLiteral("/notes.txt"), QString(128, QLatin1Char('a'))));
            editError = std::make_unique<QSignalSpy>(editJob.get(), &EditLocallyJob::error);
            editJob->startSetup();
            QVERIFY(editError->isEmpty());
            open = [] {
                for (QWindow *window : QGuiApplication::topLevelWindows()) {
                    if (window->isVisible() && window->objectName() == QLatin1String("editFileLocallyLoadingDialog"))
                        return true;
                }
                return false;
            };
            QTRY_VERIFY(open());
            answered = [&editError] {
                return editError->size() == 1
                    && editError->first().at(1).toString() == QLatin1String("The account of this file was removed.");
            };
        }
        QVERIFY(open());

        const int removedAt = _server->requestLog().size();
        removeAccountsWithIds({ id });
        QTRY_VERIFY(!open());
        QTRY_VERIFY(answered());
        // The removal's own request, the revocation of the app password.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const auto log = _server->requestLog();
                return std::any_of(log.cbegin() + removedAt, log.cend(), [](const LoggedRequest &r) {
                    return r.method == "DELETE" && r.path == QLatin1String("/ocs/v2.php/core/apppassword");
                });
            }(),
            10000);
        for (QWidget *box : QApplication::topLevelWidgets()) {
            if (box->objectName() == QLatin1String("editLocallyErrorBox"))
                box->close();
        }

        // Over many poll periods nothing more of the account reaches the
        // server: no login flow and no request as Erin but the revocation.
        // The periods are counted on a clock of the login flow's step, which
        // its poll follows on a busy machine too; a request sent after them
        // reaches the server after any poll they brought.
        int steps = 0;
        QTimer flowClock;
        flowClock.setInterval(std::chrono::milliseconds(20));
        connect(&flowClock, &QTimer::timeout, this, [&steps] { ++steps; });
        flowClock.start();
        QTRY_VERIFY_WITH_TIMEOUT(steps >= 50, 30000);
        flowClock.stop();
        const int markerAt = _server->requestLog().size();
        QNetworkAccessManager marker;
        QUrl statusUrl = _front->url();
        statusUrl.setPath(QStringLiteral("/status.php"));
        marker.get(QNetworkRequest(statusUrl));
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const auto log = _server->requestLog();
                return std::any_of(log.cbegin() + markerAt, log.cend(), [](const LoggedRequest &r) { return r.path == QLatin1String("/status.php") && r.user.isEmpty(); });
            }(),
            20000);
        const auto log = _server->requestLog();
        for (int i = removedAt; i < log.size(); ++i) {
            const LoggedRequest &r = log.at(i);
            if (r.method == "DELETE" && r.path == QLatin1String("/ocs/v2.php/core/apppassword"))
                continue;
            QVERIFY2(r.user != QLatin1String("erin") && !r.path.startsWith(QLatin1String("/index.php/login/v2")),
                qPrintable(QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path));
        }
        QVERIFY(!open());
    }
};

QTEST_MAIN(TestTrayAccounts)
#include "testtrayaccounts.moc"


