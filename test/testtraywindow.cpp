#include <QtTest>

#include <QAbstractItemModelTester>

#include <QBuffer>
#include <QDesktopServices>
#include <QMenu>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlListReference>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QTemporaryDir>

#include "accountmanager.h"
#include "accountstatetesting.h"
#include "activityapi.h"
#include "colourcontrast.h"
#include "configfile.h"
#include "folderman.h"
#include "httpfrontend.h"
#include "messagecapture.h"
#include "parvexapi.h"
#include "searchapi.h"
#include "shownpixels.h"
#include "syncenginefixture.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "systray.h"
#include "testserver.h"
#include "theme.h"
#include "tray/unifiedsearchresultslistmodel.h"
#include "tray/user.h"
#include "tray/usermodel.h"
#include "trayqml.h"
#include "urlrecorder.h"

using namespace VYC;
using namespace VYC::Test;

// The style module, the shared controls and the tray window in a real QML
// engine under Xvfb, with accounts on the test server over HTTP.
namespace {

QQuickItem *findIn(QQuickItem *item, const QString &name)
{
    if (!item)
        return nullptr;
    if (item->objectName() == name)
        return item;
    for (QQuickItem *child : item->childItems()) {
        if (QQuickItem *found = findIn(child, name))
            return found;
    }
    return nullptr;
}

// The window's items and those of its popups: menus live in the overlay,
// beside the content under the window's root item.
QQuickItem *findItem(QQuickWindow *window, const QString &name)
{
    if (!window)
        return nullptr;
    QQuickItem *root = window->contentItem();
    while (root->parentItem())
        root = root->parentItem();
    if (QQuickItem *found = findIn(root, name))
        return found;
    const auto objects = window->findChildren<QQuickItem *>(name);
    return objects.isEmpty() ? nullptr : objects.first();
}

QQuickItem *findAnywhere(QQuickWindow *window, const QString &name)
{
    return findItem(window, name);
}

// The first visible item of that name, popups included.
QQuickItem *findVisible(QQuickWindow *window, const QString &name)
{
    if (!window)
        return nullptr;
    const auto objects = window->findChildren<QQuickItem *>(name);
    for (QQuickItem *item : objects) {
        if (item->isVisible())
            return item;
    }
    QQuickItem *root = window->contentItem();
    while (root->parentItem())
        root = root->parentItem();
    QList<QQuickItem *> queue { root };
    while (!queue.isEmpty()) {
        QQuickItem *item = queue.takeFirst();
        if (item->objectName() == name && item->isVisible())
            return item;
        queue << item->childItems();
    }
    return nullptr;
}

// Types the text into the window's focused item, one key at a time.
void typeInto(QQuickWindow *window, const QString &text)
{
    for (const QChar c : text)
        QTest::keyClick(window, c.toLatin1());
}

void click(QQuickItem *item)
{
    QVERIFY(item);
    QVERIFY2(item->isVisible(), qPrintable(item->objectName()));
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(item->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

} // namespace

class TestTrayWindow : public QObject
{
    Q_OBJECT

    QTemporaryDir _confDir;
    std::unique_ptr<TestServer> _server;
    std::unique_ptr<HttpFrontEnd> _front;
    QQmlApplicationEngine *_engine = nullptr;

    AccountPtr addAccount(const QString &user, const QString &displayName)
    {
        auto account = Account::create();
        account->setUrl(_front->url());
        account->setCredentials(new TestCredentials(user, QStringLiteral("secret")));
        account->setDavUser(user);
        account->setDavDisplayName(displayName);
        AccountManager::instance()->addAccount(account);
        return account;
    }

    // The tray window, made when a test runs without the ones before it.
    static QQuickWindow *trayWindow()
    {
        if (!Systray::instance()->trayWindow())
            Systray::instance()->create();
        return Systray::instance()->trayWindow();
    }

    // Shows the window and gives its search field the keyboard; the field
    // takes text once the account is connected. Null when it does not.
    static QQuickItem *showSearchField(QQuickWindow *window)
    {
        Systray::instance()->showWindow();
        QQuickItem *field = findItem(window, QStringLiteral("unifiedSearchField"));
        if (!QTest::qWaitForWindowExposed(window) || !field
            || !QTest::qWaitFor([field] { return !field->property("readOnly").toBool(); }, 10000))
            return nullptr;
        field->forceActiveFocus();
        return QTest::qWaitFor([field] { return field->hasActiveFocus(); }, 5000) ? field : nullptr;
    }

    static AccountState *accountOf(const QString &user)
    {
        for (const auto &existing : AccountManager::instance()->accounts()) {
            if (existing->account()->davUser() == user)
                return existing.data();
        }
        return nullptr;
    }

    // The accounts "alice" and "bob", in this order, as the window's first
    // account test adds them, for a test that runs without it.
    void aliceAndBob()
    {
        if (!accountOf(QStringLiteral("alice")))
            addAccount(QStringLiteral("alice"), QStringLiteral("Alice A."));
        if (!accountOf(QStringLiteral("bob")))
            addAccount(QStringLiteral("bob"), QStringLiteral("Bob B."));
    }

    // The account "carol", signed in with her real password over HTTP,
    // made the window's current account once it is connected.
    User *connectedCurrentUser()
    {
        auto *model = UserModel::instance();
        AccountState *state = accountOf(QStringLiteral("carol"));
        if (!state) {
            auto account = Account::create();
            account->setUrl(_front->url());
            account->setCredentials(new HttpTestCredentials(QStringLiteral("carol"), QStringLiteral("secret")));
            account->setDavUser(QStringLiteral("carol"));
            account->setDavDisplayName(QStringLiteral("Carol C."));
            account->setServerVersion(_server->version());
            account->setCapabilities(capabilitiesOf(*_server));
            state = AccountManager::instance()->addAccount(account);
        }
        model->setCurrentUserId(model->findUserIdForAccount(state));
        state->checkConnectivity();
        if (!QTest::qWaitFor([state] { return state->isConnected(); }, 10000))
            qWarning("carol's account did not connect");
        return model->currentUser();
    }

    // A folder of that account for a server folder, at a local folder, as
    // the user adds one; null when the manager refuses it.
    static Folder *addFolder(FolderMan &folderMan, AccountState *account, const QString &alias, const QString &localPath,
        const QString &remotePath)
    {
        FolderDefinition def;
        def.alias = alias;
        def.localPath = FolderDefinition::prepareLocalPath(localPath);
        def.targetPath = FolderDefinition::prepareTargetPath(remotePath);
        return folderMan.addFolder(account, def);
    }

    // The sync status band alone, in a window of the tray's width and
    // colours made by the tray's engine, as a file of that name beside the
    // tray's QML (the band's components resolve from there). With
    // readFolders, its summary reads the current account's folders at once,
    // as the tray window's band does each time the window is shown. The
    // caller stops when QTest::currentTestFailed().
    void showBandAlone(const QString &fileName, bool readFolders, std::unique_ptr<QObject> &host, QQuickWindow *&window)
    {
        QQmlComponent component(_engine);
        component.setData("import QtQuick 2.15\nimport QtQuick.Controls 2.15\nimport Style 1.0\n"
                          "ApplicationWindow {\n visible: true\n width: Style.trayWindowWidth; height: 120\n color: Style.backgroundColor\n"
                          // The tray window's colours for what the band draws on.
                          " palette.highlight: Style.lightHover; palette.base: Style.backgroundColor\n"
                          " palette.window: Style.backgroundColor\n"
                          " property alias band: band\n SyncStatus { id: band; anchors.fill: parent }\n}\n",
            QUrl(QStringLiteral("qrc:/qml/src/gui/tray/") + fileName));
        host.reset(component.create());
        QVERIFY2(host, qPrintable(component.errorString()));
        window = qobject_cast<QQuickWindow *>(host.get());
        QVERIFY(window && QTest::qWaitForWindowExposed(window));
        if (!readFolders)
            return;
        auto *summary = host->property("band").value<QObject *>()->property("model").value<QObject *>();
        QVERIFY(summary);
        QMetaObject::invokeMethod(summary, "load");
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        QFont font = QGuiApplication::font();
        font.setPixelSize(12);
        QGuiApplication::setFont(font);

        _server = std::make_unique<TestServer>();
        QVERIFY(_server->addUser(QStringLiteral("alice"), QStringLiteral("secret")));
        QVERIFY(_server->addUser(QStringLiteral("bob"), QStringLiteral("secret")));
        QVERIFY(_server->addUser(QStringLiteral("carol"), QStringLiteral("secret")));
        _front = std::make_unique<HttpFrontEnd>(_server.get());
        QString error;
        QVERIFY2(_front->listen(0, &error), qPrintable(error));

        registerTrayQmlTypes();
        // The models behind the window are checked for consistency by
        // every change they report.
        new QAbstractItemModelTester(UserModel::instance(), QAbstractItemModelTester::FailureReportingMode::QtTest, this);
        new QAbstractItemModelTester(UserAppsModel::instance(), QAbstractItemModelTester::FailureReportingMode::QtTest, this);
        // The program's own controls style, which its QML is made for.
        qputenv("QT_QUICK_CONTROLS_STYLE", "Fusion");
        _engine = new QQmlApplicationEngine(this);
        Systray::instance()->setTrayEngine(_engine);
    }

    void cleanupTestCase()
    {
        UserModel::setConfirmRemovalForTests([](const QString &) { return true; });
        while (UserModel::instance()->numUsers() > 0)
            UserModel::instance()->removeAccount(0);
        AccountManager::instance()->shutdown();
    }

    // Markup from the server is shown as it stands: nothing it names is
    // fetched; a rich-text format set on the label is reset with a warning.
    void plainTextLabelShowsMarkupLiterally()
    {
        const QString markup = QStringLiteral("<img src=\"%1/leak.png\"><b>bold</b>").arg(_front->url().toString());
        MessageCapture capture;
        QQmlComponent component(_engine);
        component.setData("import QtQuick 2.15\nimport QtQuick.Window 2.15\nWindow {\n visible: true\n width: 300; height: 100\n"
                          " property alias label: label\n EnforcedPlainTextLabel { id: label }\n}\n",
            QUrl(QStringLiteral("qrc:/qml/src/gui/tray/Test.qml")));
        std::unique_ptr<QObject> window(component.create());
        QVERIFY2(window, qPrintable(component.errorString()));
        auto *label = window->property("label").value<QObject *>();
        QVERIFY(label);
        label->setProperty("text", markup);
        QCOMPARE(label->property("textFormat").toInt(), 0); // Text.PlainText
        QCOMPARE(label->property("text").toString(), markup);
        QTest::qWait(200);
        for (const auto &entry : _server->requestLog())
            QVERIFY(entry.path != QLatin1String("/leak.png"));
        QVERIFY(!capture.contains(QStringLiteral("non-plain text format")));

        label->setProperty("text", QStringLiteral("<b>bold</b>"));
        label->setProperty("textFormat", 1); // Text.RichText
        QCOMPARE(label->property("textFormat").toInt(), 0);
        QVERIFY(capture.contains(QStringLiteral("WARNING: this label was set to a non-plain text format. Resetting to plain text.")));
    }

    void windowShowsTheCurrentAccount()
    {
        Systray *tray = Systray::instance();
        MessageCapture capture;
        tray->create();
        QQuickWindow *window = tray->trayWindow();
        QVERIFY2(window, qPrintable(capture.lines().join(QLatin1Char('\n'))));
        QVERIFY(!window->isVisible());

        // Before any account: the header's own colours, light with dark
        // text, and nothing offered that needs an account or a folder.
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QQuickItem *header = findItem(window, QStringLiteral("trayWindowHeader"));
        QVERIFY(header);
        const QColor headerColour = header->property("color").value<QColor>();
        QCOMPARE(headerColour, Theme::instance()->wizardHeaderBackgroundColor());
        const QColor textColour = findItem(window, QStringLiteral("currentAccountUser"))->property("color").value<QColor>();
        QCOMPARE(textColour, Theme::instance()->wizardHeaderTitleColor());
        QVERIFY2(qAbs(qGray(headerColour.rgb()) - qGray(textColour.rgb())) > 128, qPrintable(textColour.name()));
        QCOMPARE(findItem(window, QStringLiteral("currentAccountAvatar"))->property("source").toUrl(),
            QUrl(QStringLiteral("image://avatars/fallbackBlack")));
        QVERIFY(!findItem(window, QStringLiteral("appsButton"))->isVisible());
        QVERIFY(!findItem(window, QStringLiteral("openLocalFolderButton"))->isVisible());
        click(findItem(window, QStringLiteral("currentAccountButton")));
        QQuickItem *addEntry = findAnywhere(window, QStringLiteral("addAccountEntry"));
        QVERIFY(addEntry);
        QTRY_VERIFY(addEntry->isVisible());
        QVERIFY(findAnywhere(window, QStringLiteral("settingsEntry"))->isVisible());
        QVERIFY(!findAnywhere(window, QStringLiteral("syncPauseEntry"))->isVisible());
        click(findItem(window, QStringLiteral("currentAccountButton")));
        QTRY_VERIFY(!addEntry->isVisible());
        window->hide();
        tray->setIsOpen(false);

        QSignalSpy current(UserModel::instance(), &UserModel::currentUserChanged);
        QSignalSpy inserted(UserModel::instance(), &QAbstractItemModel::rowsInserted);
        addAccount(QStringLiteral("alice"), QStringLiteral("Alice A."));
        QCOMPARE(UserModel::instance()->numUsers(), 1);
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(inserted.first().at(1).toInt(), 0);
        // A new account opens the window.
        QTRY_VERIFY(window->isVisible());
        QVERIFY(tray->isOpen());

        QQuickItem *name = findItem(window, QStringLiteral("currentAccountUser"));
        QVERIFY(name);
        QTRY_COMPARE(name->property("text").toString(), UserModel::instance()->currentUser()->name());
        QVERIFY(name->property("text").toString().contains(QLatin1String("Alice A.")));
        // One account: no server line.
        QQuickItem *server = findItem(window, QStringLiteral("currentAccountServer"));
        QVERIFY(server);
        QVERIFY(!server->isVisible());
        // The server's colours are not known yet: the header is light, and
        // the name and the placeholder picture are dark on it.
        const QColor accountHeader = header->property("color").value<QColor>();
        const QColor nameColour = name->property("color").value<QColor>();
        QVERIFY2(contrastRatio(nameColour, accountHeader) >= 4.5, qPrintable(nameColour.name() + QLatin1String(" on ") + accountHeader.name()));
        QCOMPARE(findItem(window, QStringLiteral("currentAccountAvatar"))->property("source").toUrl(),
            QUrl(QStringLiteral("image://avatars/fallbackBlack")));

        // A second account shows the server line.
        addAccount(QStringLiteral("bob"), QStringLiteral("Bob B."));
        QCOMPARE(inserted.count(), 2);
        QCOMPARE(inserted.last().at(1).toInt(), 1);
        QTRY_VERIFY(server->property("visible").toBool());
        QCOMPARE(server->property("text").toString(), UserModel::instance()->currentUser()->server());

        // The avatar follows the account.
        QImage picture(8, 8, QImage::Format_ARGB32);
        picture.fill(Qt::red);
        UserModel::instance()->currentUser()->account()->setAvatar(picture);
        QTRY_COMPARE(findItem(window, QStringLiteral("currentAccountAvatar"))->property("source").toString(),
            UserModel::instance()->currentUser()->avatarUrl());

        // The window knows every signal of the tray it listens to, and
        // lays out no list before it has a size.
        for (const QString &line : capture.lines()) {
            QVERIFY2(!line.contains(QLatin1String("Connections")), qPrintable(line));
            QVERIFY2(!line.contains(QLatin1String("Model size")), qPrintable(line));
        }
    }

    void accountMenuEntries()
    {
        Systray *tray = Systray::instance();
        // Pausing is offered once there is a folder to pause. The window
        // comes up as at a start without folders.
        QTemporaryDir work;
        FolderMan folderMan;
        tray->create();
        QQuickWindow *window = tray->trayWindow();
        QVERIFY(window);
        // The second row is switched to below.
        aliceAndBob();
        UserModel::instance()->setCurrentUserId(0);
        QVERIFY(addFolder(folderMan, UserModel::instance()->currentUser()->accountState().data(), QStringLiteral("paused"),
            work.path(), QStringLiteral("/")));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));

        // The folder came after the window, as the wizard's first folder
        // does: both menus offer to pause it, and they stay in step with
        // the folders whichever menu pauses or resumes.
        const auto accountMenuReads = [&](const QString &text) {
            click(findItem(window, QStringLiteral("currentAccountButton")));
            QQuickItem *entry = findAnywhere(window, QStringLiteral("syncPauseEntry"));
            QVERIFY(entry);
            QTRY_VERIFY(entry->isVisible());
            QCOMPARE(entry->property("text").toString(), text);
            click(findItem(window, QStringLiteral("currentAccountButton")));
            QTRY_VERIFY(!entry->isVisible());
        };
        const auto iconMenuOffers = [&](const QString &text) {
            QMenu *menu = tray->contextMenuForTests();
            QVERIFY(menu);
            menu->popup(QPoint(10, 10));
            QTRY_VERIFY(menu->isVisible());
            menu->hide();
            QStringList offered;
            for (QAction *action : menu->actions()) {
                if (action->isVisible() && action->text().contains(QLatin1String(" sync")))
                    offered << action->text();
            }
            QCOMPARE(offered, QStringList { text });
        };
        QVERIFY(!tray->syncIsPaused());
        accountMenuReads(QStringLiteral("Pause sync for all"));
        iconMenuOffers(QStringLiteral("Pause sync"));
        for (QAction *action : tray->contextMenuForTests()->actions()) {
            if (action->text() == QLatin1String("Pause sync"))
                action->trigger();
        }
        QVERIFY(folderMan.map().first()->syncPaused());
        accountMenuReads(QStringLiteral("Resume sync for all"));
        iconMenuOffers(QStringLiteral("Resume sync"));
        click(findItem(window, QStringLiteral("currentAccountButton")));
        QTRY_VERIFY(findAnywhere(window, QStringLiteral("syncPauseEntry"))->isVisible());
        click(findAnywhere(window, QStringLiteral("syncPauseEntry")));
        QTRY_VERIFY(!findAnywhere(window, QStringLiteral("syncPauseEntry"))->isVisible());
        QVERIFY(!folderMan.map().first()->syncPaused());
        iconMenuOffers(QStringLiteral("Pause sync"));
        accountMenuReads(QStringLiteral("Pause sync for all"));

        tray->setSyncIsPaused(true);
        click(findItem(window, QStringLiteral("currentAccountButton")));
        QQuickItem *pause = findAnywhere(window, QStringLiteral("syncPauseEntry"));
        QVERIFY(pause);
        QTRY_VERIFY(pause->isVisible());
        QCOMPARE(pause->property("text").toString(), QStringLiteral("Resume sync for all"));
        click(pause);
        QVERIFY(!tray->syncIsPaused());

        click(findItem(window, QStringLiteral("currentAccountButton")));
        QTRY_VERIFY(findAnywhere(window, QStringLiteral("syncPauseEntry"))->isVisible());
        QCOMPARE(findAnywhere(window, QStringLiteral("syncPauseEntry"))->property("text").toString(), QStringLiteral("Pause sync for all"));
        // Switching account through the second row.
        QQuickItem *second = findAnywhere(window, QStringLiteral("userLine1"));
        QVERIFY(second);
        QSignalSpy current(UserModel::instance(), &UserModel::currentUserChanged);
        click(second);
        QTRY_COMPARE(UserModel::instance()->currentUserId(), 1);
        QTRY_COMPARE(findItem(window, QStringLiteral("currentAccountUser"))->property("text").toString(),
            UserModel::instance()->currentUser()->name());

        QSignalSpy settings(tray, &Systray::openSettings);
        QSignalSpy shutdown(tray, &Systray::shutdown);
        QSignalSpy wizard(tray, &Systray::openAccountWizard);
        for (const auto &[entry, spy] : { std::make_pair(QStringLiteral("settingsEntry"), &settings),
                 std::make_pair(QStringLiteral("exitEntry"), &shutdown), std::make_pair(QStringLiteral("addAccountEntry"), &wizard) }) {
            click(findItem(window, QStringLiteral("currentAccountButton")));
            QQuickItem *item = findAnywhere(window, entry);
            QVERIFY(item);
            QTRY_VERIFY(item->isVisible());
            click(item);
            QTRY_COMPARE(spy->count(), 1);
        }
        folderMan.unloadAndDeleteAllFolders();
        window->hide();
    }

    // The folder button opens the local folder, or with group folders a
    // menu whose synchronised entry opens locally and the others in the
    // server's files app.
    void folderButtonAndGroupFolders()
    {
        Systray *tray = Systray::instance();
        QQuickWindow *window = trayWindow();
        QVERIFY(window);
        aliceAndBob();
        auto *model = UserModel::instance();
        QVERIFY(model->numUsers() >= 2);
        const int row = model->currentUserId();
        User *user = model->currentUser();
        QQuickItem *button = findItem(window, QStringLiteral("openLocalFolderButton"));
        QVERIFY(button);
        QVERIFY(!button->isVisible());

        QTemporaryDir work;
        FolderMan folderMan;
        const QString local = work.filePath(QStringLiteral("Sync"));
        QDir().mkpath(local);
        Folder *folder = addFolder(folderMan, user->accountState().data(), QStringLiteral("sync"), local, QStringLiteral("/"));
        QVERIFY(folder);
        QVERIFY(user->hasLocalFolder());
        // This folder manager came after the user: switching users re-reads it.
        model->setCurrentUserId(row == 0 ? 1 : 0);
        model->setCurrentUserId(row);

        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_VERIFY(button->isVisible());

        UrlRecorder recorder;
        for (const char *scheme : { "file", "http", "https" })
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "open");
        click(button);
        QTRY_COMPARE(recorder.opened.size(), 1);
        QCOMPARE(recorder.opened.last(), QUrl::fromLocalFile(folder->path()));

        // Group folders: the button opens a menu.
        _server->mergeCapabilities(TestServer::groupFoldersCapability());
        _server->setGroupFolders(user->account()->davUser(), { QStringLiteral("/Team") });
        user->account()->setCredentials(new TestCredentials(user->account()->davUser(), QStringLiteral("secret")));
        QVariantMap caps;
        caps.insert(QStringLiteral("groupfolders"), QVariantMap{ { QStringLiteral("hasGroupFolders"), true } });
        user->account()->setCapabilities(caps);
        QTRY_COMPARE(user->groupFolders().size(), 2);

        click(button);
        QQuickItem *groupEntry = nullptr;
        QTRY_VERIFY((groupEntry = findItem(window, QStringLiteral("folderEntry1"))) && groupEntry->isVisible());
        click(groupEntry);
        QTRY_COMPARE(recorder.opened.size(), 2);
        QCOMPARE(recorder.opened.last().path(), QStringLiteral("/index.php/apps/files/"));
        QCOMPARE(QUrlQuery(recorder.opened.last()).queryItemValue(QStringLiteral("dir")), QStringLiteral("/Team"));
        QCOMPARE(recorder.opened.last().host(), _front->url().host());

        click(button);
        QQuickItem *localEntry = nullptr;
        QTRY_VERIFY((localEntry = findItem(window, QStringLiteral("folderEntry0"))) && localEntry->isVisible());
        click(localEntry);
        QTRY_COMPARE(recorder.opened.size(), 3);
        QCOMPARE(recorder.opened.last(), QUrl::fromLocalFile(folder->path()));

        for (const char *scheme : { "file", "http", "https" })
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        user->account()->setCapabilities(QVariantMap());
        folderMan.unloadAndDeleteAllFolders();
        window->hide();
        tray->setIsOpen(false);
    }

    // A lock the server refuses: the account's error reaches the window's
    // message box, titled with the program's name.
    void failedLockShowsTheErrorDialog()
    {
        QQuickWindow *window = trayWindow();
        QVERIFY(window);
        // A connected account: the refusal is the server's answer to the
        // lock, not to a login still being checked.
        User *user = connectedCurrentUser();
        QVERIFY(user && user->isConnected());
        AccountPtr account = user->account();
        QTemporaryDir work;
        SyncJournalDb journal(work.filePath(QStringLiteral(".sync_lock.db")));
        account->setLockFileState(QStringLiteral("/missing.odt"), &journal, SyncFileItem::LockStatus::LockedItem, work.path());
        const auto shownDialog = [window]() -> QObject * {
            for (QObject *dialog : window->findChildren<QObject *>(QStringLiteral("errorMessageDialog"))) {
                if (dialog->property("text").toString().startsWith(QLatin1String("Lock operation on missing.odt failed")))
                    return dialog;
            }
            return nullptr;
        };
        QTRY_VERIFY_WITH_TIMEOUT(shownDialog(), 10000);
        QCOMPARE(shownDialog()->property("title").toString(), Theme::instance()->appNameGUI());
        const auto log = _server->requestLog();
        QVERIFY(std::any_of(log.cbegin(), log.cend(), [](const LoggedRequest &r) { return r.method == "LOCK" && r.status >= 400; }));
        // The box is modal: closed, so that the window takes input again.
        QMetaObject::invokeMethod(shownDialog(), "close");
        QTRY_VERIFY(!QGuiApplication::modalWindow());
    }

    // A file's details open in the window's drawer, for the path asked.
    void fileDetailsOpenInTheDrawer()
    {
        Systray *tray = Systray::instance();
        QQuickWindow *window = trayWindow();
        QVERIFY(window);
        aliceAndBob();
        QVERIFY(UserModel::instance()->currentUser());
        tray->showWindow();
        QTRY_VERIFY(window->isVisible());
        QObject *drawer = window->findChild<QObject *>(QStringLiteral("fileDetailsDrawer"));
        QVERIFY(drawer);
        QVERIFY(!drawer->property("visible").toBool());
        AccountState *state = UserModel::instance()->currentUser()->accountState().data();
        emit tray->showFileDetails(state, QStringLiteral("/home/user/Sync/report.odt"), Systray::FileDetailsPage::Sharing);
        QTRY_VERIFY(drawer->property("visible").toBool());
        QCOMPARE(window->property("fileDetailsLocalPath").toString(), QStringLiteral("/home/user/Sync/report.odt"));
        QCOMPARE(window->property("fileDetailsPage").toInt(), int(Systray::FileDetailsPage::Sharing));
        tray->hideWindow();
    }

    // Typing into the window's search field asks the current account's
    // server once typing pauses, and its results take the place of the
    // activities; clearing the field brings them back.
    void searchFieldListsTheServersResults()
    {
        Systray *tray = Systray::instance();
        QQuickWindow *window = trayWindow();
        User *user = connectedCurrentUser();
        QVERIFY(user && user->isConnected());
        const QString userId = user->account()->davUser();
        _server->files(userId)->putFile(QStringLiteral("Docs/Report.odt"), "x");
        _server->clearRequestLog();
        QQuickItem *field = showSearchField(window);
        QVERIFY(field);
        typeInto(window, QStringLiteral("repo"));
        QTRY_COMPARE(field->property("text").toString(), QStringLiteral("repo"));

        QQuickItem *result = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((result = findVisible(window, QStringLiteral("searchResult_files_Report.odt"))), 10000);
        QVERIFY(!findItem(window, QStringLiteral("activityList"))->isVisible());
        // The file has no preview: its row shows the fallback icon.
        QQuickItem *thumbnail = findIn(result, QStringLiteral("unifiedSearchResultThumbnail"));
        QVERIFY(thumbnail);
        QTRY_COMPARE_WITH_TIMEOUT(thumbnail->property("status").toInt(), 1, 10000); // Image.Ready
        QVERIFY(thumbnail->property("implicitWidth").toReal() > 0);
        QTRY_VERIFY(drawsSomething(thumbnail));
        // One providers request, then one search per provider, for the
        // whole term and as the current account's user.
        QList<LoggedRequest> providers;
        QList<LoggedRequest> searches;
        for (const auto &entry : _server->requestLog()) {
            if (entry.path == QLatin1String("/ocs/v2.php/search/providers"))
                providers << entry;
            else if (entry.path.startsWith(QLatin1String("/ocs/v2.php/search/providers/")))
                searches << entry;
        }
        QCOMPARE(providers.size(), 1);
        QCOMPARE(searches.size(), 1);
        QCOMPARE(searches.first().path, QStringLiteral("/ocs/v2.php/search/providers/files/search"));
        QCOMPARE(QUrlQuery(QString::fromUtf8(searches.first().query)).queryItemValue(QStringLiteral("term")), QStringLiteral("repo"));
        QCOMPARE(searches.first().user, userId);

        // A term nothing matches says so.
        typeInto(window, QStringLiteral("zz"));
        QTRY_VERIFY_WITH_TIMEOUT(findVisible(window, QStringLiteral("unifiedSearchNothingFound")), 10000);
        QVERIFY(!findVisible(window, QStringLiteral("searchResult_files_Report.odt")));

        click(findVisible(window, QStringLiteral("unifiedSearchClearButton")));
        QTRY_COMPARE(field->property("text").toString(), QString());
        QTRY_VERIFY(findItem(window, QStringLiteral("activityList"))->isVisible());
        QVERIFY(!findVisible(window, QStringLiteral("unifiedSearchNothingFound")));
        tray->hideWindow();
    }

    // A chat message's row answers it: "Reply" opens the field, the text
    // goes to the chat app as a reply to that message, and the row shows
    // it. A refused reply is logged and the field comes back with its text.
    void chatRowsReplyToTheirMessage_data()
    {
        QTest::addColumn<QString>("conversation");
        QTest::addColumn<int>("refusal");
        // The server's OCS message with its refusal, or none: its error
        // document alone.
        QTest::addColumn<QString>("serverMessage");
        QTest::newRow("accepted") << "room42" << 0 << QString();
        QTest::newRow("refused") << "room43" << 403 << QString();
        // An OCS v2 server answers a failure with an HTTP error status and
        // says why in the document's meta.
        QTest::newRow("refused with the server's words") << "room44" << 403
                                                          << QStringLiteral("You can no longer write in this conversation");
    }

    void chatRowsReplyToTheirMessage()
    {
        QFETCH(QString, conversation);
        QFETCH(int, refusal);
        QFETCH(QString, serverMessage);
        Systray *tray = Systray::instance();
        QQuickWindow *window = trayWindow();
        QVERIFY(window);
        _server->mergeCapabilities(ActivityApi::notificationsCapability());
        User *user = connectedCurrentUser();
        QVERIFY(user && user->isConnected());
        const QString userId = user->account()->davUser();
        _server->mergeCapabilities(ActivityApi::notificationsCapability());
        user->account()->setCapabilities(capabilitiesOf(*_server));
        const qint64 messageId = _server->parvexApi().addMessage(conversation, QStringLiteral("carol"), QStringLiteral("Lunch?"));
        _server->activityApi().addNotification(userId,
            QJsonObject { { QStringLiteral("app"), QStringLiteral("parvex") },
                { QStringLiteral("subject"), QStringLiteral("Carol sent you a message in %1").arg(conversation) },
                { QStringLiteral("message"), QStringLiteral("Lunch?") }, { QStringLiteral("object_type"), QStringLiteral("chat") },
                { QStringLiteral("object_id"), QStringLiteral("%1/%2").arg(conversation).arg(messageId) } });
        // A row beside it, for the pointer to pass over while typing.
        _server->activityApi().addNotification(userId,
            QJsonObject { { QStringLiteral("app"), QStringLiteral("admin") },
                { QStringLiteral("subject"), QStringLiteral("Maintenance tonight") } });
        if (refusal && serverMessage.isEmpty()) {
            _server->addFault(rule(QStringLiteral("POST /apps/parvex/api/v1/chat/ status=%1").arg(refusal)));
        } else if (refusal) {
            const QJsonObject meta { { QStringLiteral("status"), QStringLiteral("failure") }, { QStringLiteral("statuscode"), refusal },
                { QStringLiteral("message"), serverMessage } };
            const QByteArray document = QJsonDocument(QJsonObject { { QStringLiteral("ocs"),
                                                          QJsonObject { { QStringLiteral("meta"), meta }, { QStringLiteral("data"), QJsonArray() } } } })
                                            .toJson(QJsonDocument::Compact);
            FaultRule refused = rule(QStringLiteral("POST /apps/parvex/api/v1/chat/ status=%1 header=Content-Type:application/json").arg(refusal));
            refused.body = document;
            _server->addFault(refused);
        }
        user->slotRefreshNotifications();
        QTRY_VERIFY(!user->isNotificationFetchRunning());
        tray->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));

        // The field shows only once "Reply" is pressed.
        QQuickItem *replyButton = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((replyButton = findVisible(window, QStringLiteral("activityActionButton0"))), 10000);
        QCOMPARE(replyButton->property("text").toString(), QStringLiteral("Reply"));
        QVERIFY(!findVisible(window, QStringLiteral("parloReplyTextField")));
        click(replyButton);
        QQuickItem *field = nullptr;
        QTRY_VERIFY((field = findVisible(window, QStringLiteral("parloReplyTextField"))));
        QVERIFY(!findVisible(window, QStringLiteral("activityActionButton0")));
        // Nothing to send yet.
        QVERIFY(!findVisible(window, QStringLiteral("sendReplyButton"))->isEnabled());

        // Typing goes into the field at once, as after any button that
        // opens a field to type in.
        QTRY_VERIFY(field->hasActiveFocus());
        // The pointer passing over another row leaves the keyboard with
        // the reply.
        const auto holdsField = [field](QQuickItem *row) {
            for (QQuickItem *item = field; item; item = item->parentItem()) {
                if (item == row)
                    return true;
            }
            return false;
        };
        QQuickItem *other = nullptr;
        for (int i = 0; i < 4 && !other; ++i) {
            QQuickItem *row = findVisible(window, QStringLiteral("activityItem%1").arg(i));
            if (row && !holdsField(row))
                other = row;
        }
        QVERIFY(other);
        QTest::mouseMove(window, other->mapToScene(QPointF(other->width() / 2, other->height() / 2)).toPoint());
        QTRY_VERIFY(other->property("hovered").toBool());
        QVERIFY(field->hasActiveFocus());
        _server->clearRequestLog();
        MessageCapture capture;
        typeInto(window, QStringLiteral("See you at noon"));
        QTest::keyClick(window, Qt::Key_Return);

        QList<LoggedRequest> posts;
        QTRY_VERIFY_WITH_TIMEOUT(!(posts = [this] {
            QList<LoggedRequest> found;
            for (const auto &entry : _server->requestLog()) {
                if (entry.method == "POST" && entry.path.contains(QLatin1String("/apps/parvex/")))
                    found << entry;
            }
            return found;
        }()).isEmpty(), 10000);
        QCOMPARE(posts.size(), 1);
        QCOMPARE(posts.first().path, QStringLiteral("/ocs/v2.php/apps/parvex/api/v1/chat/") + conversation);
        // The items travel in the query or, as for every OCS request
        // posted without a body, form-encoded in the body.
        QUrlQuery query(QString::fromUtf8(posts.first().query));
        for (const auto &item : QUrlQuery(QString::fromUtf8(posts.first().body)).queryItems(QUrl::FullyEncoded))
            query.addQueryItem(item.first, item.second);
        QCOMPARE(query.queryItemValue(QStringLiteral("message"), QUrl::FullyDecoded), QStringLiteral("See you at noon"));
        QCOMPARE(query.queryItemValue(QStringLiteral("replyTo")), QString::number(messageId));

        if (!refusal) {
            QQuickItem *sent = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT((sent = findVisible(window, QStringLiteral("activityReplySent"))), 10000);
            QCOMPARE(sent->property("text").toString(), QStringLiteral("See you at noon"));
            QCOMPARE(posts.first().user, userId);
            QVERIFY(!findVisible(window, QStringLiteral("parloReplyTextField")));
            const auto chat = _server->parvexApi().messages(conversation);
            QCOMPARE(chat.last().message, QStringLiteral("See you at noon"));
            QCOMPARE(chat.last().replyTo, messageId);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT((field = findVisible(window, QStringLiteral("parloReplyTextField"))), 10000);
            QCOMPARE(field->property("text").toString(), QStringLiteral("See you at noon"));
            QVERIFY(capture.contains(QStringLiteral("Status code %1").arg(refusal)));
            QCOMPARE(_server->parvexApi().messages(conversation).size(), 1);
            // The user is told, under the field, that it did not go.
            QQuickItem *refused = findVisible(window, QStringLiteral("parloReplyRefusal"));
            QVERIFY(refused);
            const QString reason = serverMessage.isEmpty() ? QStringLiteral("the server answered with status %1.").arg(refusal) : serverMessage;
            QCOMPARE(refused->property("text").toString(), QStringLiteral("The reply could not be sent: ") + reason);
            // Sent again, and taken: the refusal goes.
            _server->clearFaults();
            field->forceActiveFocus();
            QTRY_VERIFY(field->hasActiveFocus());
            QTest::keyClick(window, Qt::Key_Return);
            QTRY_COMPARE_WITH_TIMEOUT(_server->parvexApi().messages(conversation).size(), 2, 10000);
            QTRY_VERIFY(!findVisible(window, QStringLiteral("parloReplyTextField")));
            QVERIFY(!findVisible(window, QStringLiteral("parloReplyRefusal")));
        }
        tray->hideWindow();
    }

    // A server that starts afresh gives its notification ids out again: the
    // row of such an id shows what the server now lists under it, and a
    // reply being typed to the old message does not stay on the new one.
    void aNotificationIdGivenAgainShowsTheNewNotification()
    {
        Systray *tray = Systray::instance();
        QQuickWindow *window = trayWindow();
        QVERIFY(window);
        _server->mergeCapabilities(ActivityApi::notificationsCapability());
        User *user = connectedCurrentUser();
        QVERIFY(user && user->isConnected());
        const QString userId = user->account()->davUser();
        user->account()->setCapabilities(capabilitiesOf(*_server));
        const auto chat = [this](const QString &author, const QString &conversation) {
            const qint64 messageId = _server->parvexApi().addMessage(conversation, author.toLower(), QStringLiteral("Lunch?"));
            return QJsonObject { { QStringLiteral("app"), QStringLiteral("parvex") },
                { QStringLiteral("subject"), QStringLiteral("%1 sent you a message").arg(author) },
                { QStringLiteral("message"), QStringLiteral("Lunch?") }, { QStringLiteral("object_type"), QStringLiteral("chat") },
                { QStringLiteral("object_id"), QStringLiteral("%1/%2").arg(conversation).arg(messageId) } };
        };
        // The shown row with that title, and a visible item of that name in it.
        const auto shownRow = [window](const QString &title) -> QQuickItem * {
            for (int i = 0; i < 10; ++i) {
                QQuickItem *item = findVisible(window, QStringLiteral("activityItem%1").arg(i));
                QQuickItem *label = findIn(item, QStringLiteral("activityTitle"));
                if (label && label->isVisible() && label->property("text").toString() == title)
                    return item;
            }
            return nullptr;
        };
        const auto visibleIn = [](QQuickItem *item, const QString &name) {
            QQuickItem *found = findIn(item, name);
            return found && found->isVisible() ? found : nullptr;
        };

        _server->activityApi().clearNotifications(userId);
        const qint64 id = _server->activityApi().addNotification(userId, chat(QStringLiteral("Dave"), QStringLiteral("room60")));
        user->slotRefreshNotifications();
        QTRY_VERIFY(!user->isNotificationFetchRunning());
        tray->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QQuickItem *row = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((row = shownRow(QStringLiteral("Dave sent you a message"))), 10000);
        QQuickItem *replyButton = visibleIn(row, QStringLiteral("activityActionButton0"));
        QVERIFY(replyButton);
        click(replyButton);
        QQuickItem *field = nullptr;
        QTRY_VERIFY((field = visibleIn(row, QStringLiteral("parloReplyTextField"))));
        QTRY_VERIFY(field->hasActiveFocus());
        typeInto(window, QStringLiteral("draft"));
        QCOMPARE(field->property("text").toString(), QStringLiteral("draft"));

        // The server starts afresh, and Erin's message gets Dave's id.
        _server->activityApi().clearNotifications(userId);
        QJsonObject erin = chat(QStringLiteral("Erin"), QStringLiteral("room61"));
        erin.insert(QStringLiteral("notification_id"), double(id));
        _server->activityApi().addNotification(userId, erin);
        user->slotRefreshNotifications();
        QTRY_VERIFY(!user->isNotificationFetchRunning());
        QTRY_VERIFY_WITH_TIMEOUT((row = shownRow(QStringLiteral("Erin sent you a message"))), 10000);
        QVERIFY(!shownRow(QStringLiteral("Dave sent you a message")));
        // Erin's message offers its own "Reply", without Dave's draft.
        QVERIFY((replyButton = visibleIn(row, QStringLiteral("activityActionButton0"))));
        QCOMPARE(replyButton->property("text").toString(), QStringLiteral("Reply"));
        QVERIFY(!visibleIn(row, QStringLiteral("parloReplyTextField")));
        // Dismissing the row dismisses Erin's notification, the one shown.
        _server->clearRequestLog();
        QQuickItem *dismiss = visibleIn(row, QStringLiteral("dismissActionButton"));
        QVERIFY(dismiss);
        click(dismiss);
        QTRY_VERIFY_WITH_TIMEOUT(_server->activityApi().notifications(userId).isEmpty(), 10000);
        // The dismissal is done on this side too: the row is gone, and the
        // next refresh is not turned away as one while a request runs.
        QTRY_VERIFY_WITH_TIMEOUT(!shownRow(QStringLiteral("Erin sent you a message")), 10000);
        QTRY_COMPARE(user->runningNotificationRequests(), 0);
        tray->hideWindow();
    }

    // A row about a user shows that user's picture, which the server gives
    // only to a logged-in user: it is fetched with the account's login.
    void userRowsShowTheUsersAvatar()
    {
        Systray *tray = Systray::instance();
        QQuickWindow *window = trayWindow();
        _server->mergeCapabilities(ActivityApi::notificationsCapability());
        User *user = connectedCurrentUser();
        QVERIFY(user && user->isConnected());
        const QString userId = user->account()->davUser();
        user->account()->setCapabilities(capabilitiesOf(*_server));
        QImage picture(32, 32, QImage::Format_ARGB32);
        picture.fill(Qt::red);
        QByteArray png;
        QBuffer buffer(&png);
        QVERIFY(buffer.open(QIODevice::WriteOnly) && picture.save(&buffer, "PNG"));
        _server->setAvatar(QStringLiteral("bob"), png);
        const qint64 messageId = _server->parvexApi().addMessage(QStringLiteral("room44"), QStringLiteral("bob"), QStringLiteral("Hi"));
        _server->activityApi().addNotification(userId,
            QJsonObject { { QStringLiteral("app"), QStringLiteral("parvex") },
                { QStringLiteral("subject"), QStringLiteral("bob sent you a message") },
                { QStringLiteral("message"), QStringLiteral("Hi") }, { QStringLiteral("object_type"), QStringLiteral("chat") },
                { QStringLiteral("object_id"), QStringLiteral("room44/%1").arg(messageId) },
                { QStringLiteral("subjectRichParameters"),
                    QJsonObject { { QStringLiteral("user"),
                        QJsonObject { { QStringLiteral("type"), QStringLiteral("user") }, { QStringLiteral("id"), QStringLiteral("bob") },
                            { QStringLiteral("name"), QStringLiteral("bob") } } } } } });
        _server->clearRequestLog();
        user->slotRefreshNotifications();
        QTRY_VERIFY(!user->isNotificationFetchRunning());
        tray->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));

        QQuickItem *avatar = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((avatar = findVisible(window, QStringLiteral("activityThumbnail"))), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(avatar->property("status").toInt(), 1, 10000); // Image.Ready
        QCOMPARE(avatar->property("implicitWidth").toReal(), 32.0);
        // Drawn on screen: red in the middle of the round picture.
        const auto showsRed = [avatar] {
            const QColor shown = shownIn(avatar).pixelColor(avatar->width() / 2, avatar->height() / 2);
            return shown.red() > 200 && shown.green() < 60 && shown.blue() < 60;
        };
        QTRY_VERIFY(showsRed());
        QList<LoggedRequest> fetches;
        for (const auto &entry : _server->requestLog()) {
            if (entry.path.startsWith(QLatin1String("/index.php/avatar/")))
                fetches << entry;
        }
        QVERIFY(!fetches.isEmpty());
        for (const auto &entry : fetches) {
            QCOMPARE(entry.path, QStringLiteral("/index.php/avatar/bob/128"));
            QCOMPARE(entry.user, userId);
            QCOMPARE(entry.status, 200);
        }
        tray->hideWindow();
    }

    // A search result's tool tip opens below its row: the first row's
    // would otherwise lie over the search field the user types in.
    void searchResultToolTipLeavesTheFieldFree()
    {
        Systray *tray = Systray::instance();
        QQuickWindow *window = trayWindow();
        User *user = connectedCurrentUser();
        QVERIFY(user && user->isConnected());
        _server->files(user->account()->davUser())->putFile(QStringLiteral("Docs/Tooltip.odt"), "x");
        QQuickItem *field = showSearchField(window);
        QVERIFY(field);
        QMetaObject::invokeMethod(field, "clear");
        // The activities come back for the tests after this one.
        auto clearSearch = qScopeGuard([&] {
            QMetaObject::invokeMethod(field, "clear");
            tray->hideWindow();
        });
        typeInto(window, QStringLiteral("tooltip"));
        QQuickItem *result = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((result = findVisible(window, QStringLiteral("searchResult_files_Tooltip.odt"))), 10000);
        QTRY_VERIFY(result->isEnabled());

        QTest::mouseMove(window, result->mapToScene(QPointF(result->width() / 2, result->height() / 2)).toPoint());
        QObject *toolTip = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((toolTip = [result]() -> QObject * {
            for (QObject *child : result->findChildren<QObject *>()) {
                if (child->inherits("QQuickToolTip") && child->property("opened").toBool())
                    return child;
            }
            return nullptr;
        }()), 5000);
        QVERIFY(toolTip->property("text").toString().startsWith(QLatin1String("Tooltip.odt")));
        const QRectF tipBox = result->mapRectToScene(QRectF(toolTip->property("x").toReal(), toolTip->property("y").toReal(),
            toolTip->property("width").toReal(), toolTip->property("height").toReal()));
        const QRectF fieldBox = field->mapRectToScene(QRectF(0, 0, field->width(), field->height()));
        QVERIFY2(!tipBox.intersects(fieldBox), qPrintable(QStringLiteral("tool tip at y %1..%2, field at y %3..%4")
                                                              .arg(tipBox.top()).arg(tipBox.bottom())
                                                              .arg(fieldBox.top()).arg(fieldBox.bottom())));
    }

    // The band's progress bar fills with a colour that shows on the band
    // while a folder syncs. (The band is made here, after the folder
    // manager, which it follows from its start.)
    void syncProgressShowsOnTheBand()
    {
        User *user = connectedCurrentUser();
        QVERIFY(user && user->isConnected());
        const QString userId = user->account()->davUser();
        for (int i = 0; i < 8; ++i)
            _server->files(userId)->putFile(QStringLiteral("Progress/f%1.bin").arg(i), QByteArray(64 * 1024, char('a' + i)));
        // The run waits for the last file: the bar stays part filled.
        _server->addFault(rule(QStringLiteral("GET .*/Progress/f7\\.bin hold")));
        QTemporaryDir work;
        FolderMan folderMan;
        Folder *folder = addFolder(folderMan, user->accountState().data(), QStringLiteral("progress"), work.path(),
            QStringLiteral("/Progress"));
        QVERIFY(folder);
        auto release = qScopeGuard([&] {
            _server->releaseHeld();
            _server->clearFaults();
            QTRY_VERIFY_WITH_TIMEOUT(!folder->isBusy(), 20000);
            folderMan.unloadAndDeleteAllFolders();
        });
        std::unique_ptr<QObject> host;
        QQuickWindow *window = nullptr;
        showBandAlone(QStringLiteral("TestBand.qml"), /*readFolders*/ true, host, window);
        if (QTest::currentTestFailed())
            return;
        folderMan.scheduleFolder(folder);

        QQuickItem *bar = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((bar = findVisible(window, QStringLiteral("syncProgressBar")))
                && bar->property("position").toReal() > 0.3, 20000);
        // The colours the fill is drawn in: those of the shown rectangle of
        // the bar's contents (its gradient's, if it has one), or the colour
        // of a contents item that draws the strip itself.
        auto *contents = bar->property("contentItem").value<QQuickItem *>();
        QVERIFY(contents);
        QQuickItem *fill = contents;
        for (QQuickItem *item : contents->childItems()) {
            if (fill == contents && item->inherits("QQuickRectangle") && item->isVisible() && item->width() > 0)
                fill = item;
        }
        QList<QColor> drawn;
        if (auto *gradient = fill->property("gradient").value<QJSValue>().toQObject()) {
            QQmlListReference stops(gradient, "stops");
            for (int i = 0; i < stops.count(); ++i)
                drawn << stops.at(i)->property("color").value<QColor>();
        } else {
            drawn << fill->property("color").value<QColor>();
        }
        QVERIFY(drawn.first().isValid());
        const QColor behind = backdropOf(fill);
        for (const QColor &colour : drawn) {
            const qreal ratio = contrastRatio(colour, behind);
            QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1 on %2: contrast %3").arg(colour.name(), behind.name()).arg(ratio, 0, 'f', 2)));
        }
    }

    // The search field's hint reads on the field, as the rest of the
    // window's grey texts do.
    void searchFieldHintReads()
    {
        QQuickWindow *window = trayWindow();
        User *user = connectedCurrentUser();
        QVERIFY(user && user->isConnected());
        QQuickItem *field = showSearchField(window);
        QVERIFY(field);
        QCOMPARE(field->property("text").toString(), QString());
        auto *fill = field->property("background").value<QQuickItem *>();
        QVERIFY(fill);
        const QColor hint = field->property("placeholderTextColor").value<QColor>();
        const QColor behind = over(fill->property("color").value<QColor>(), fill->opacity(), backdropOf(field));
        const qreal ratio = contrastRatio(hint, behind);
        QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1 on %2: contrast %3").arg(hint.name(), behind.name()).arg(ratio, 0, 'f', 2)));
        Systray::instance()->hideWindow();
    }

    // "Sync now" is drawn in the account's header colours; a server that
    // sends no theming leaves the header white. Its label reads at rest
    // (on the header's tint) and hovered (on the header's colour).
    void syncNowReadsWithoutTheming()
    {
        User *user = connectedCurrentUser();
        QVERIFY(user && user->isConnected());
        QVariantMap caps = capabilitiesOf(*_server);
        caps.remove(QStringLiteral("theming"));
        user->account()->setCapabilities(caps);
        auto restore = qScopeGuard([&] { user->account()->setCapabilities(capabilitiesOf(*_server)); });
        QCOMPARE(user->headerColor(), QColor(Qt::white));
        _server->files(user->account()->davUser())->putFile(QStringLiteral("Plain/a.txt"), "a");
        QTemporaryDir work;
        FolderMan folderMan;
        Folder *folder = addFolder(folderMan, user->accountState().data(), QStringLiteral("plain"), work.path(),
            QStringLiteral("/Plain"));
        QVERIFY(folder);
        auto unload = qScopeGuard([&] {
            QTRY_VERIFY_WITH_TIMEOUT(!folder->isBusy(), 20000);
            folderMan.unloadAndDeleteAllFolders();
        });
        std::unique_ptr<QObject> host;
        QQuickWindow *window = nullptr;
        showBandAlone(QStringLiteral("TestSyncNowBand.qml"), /*readFolders*/ false, host, window);
        if (QTest::currentTestFailed())
            return;
        QQuickItem *button = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((button = findVisible(window, QStringLiteral("syncNowButton"))), 10000);
        QCOMPARE(button->property("text").toString(), QStringLiteral("Sync now"));
        auto *fill = button->property("background").value<QQuickItem *>();
        QQuickItem *label = firstOfType(button->property("contentItem").value<QQuickItem *>(), "QQuickText");
        QVERIFY(fill && label);
        for (const bool hovered : { false, true }) {
            QTest::mouseMove(window, QPoint(1, 1));
            if (hovered)
                QTest::mouseMove(window, button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
            QTRY_COMPARE(button->property("hovered").toBool(), hovered);
            const QColor shownFill = over(fill->property("color").value<QColor>(), fill->opacity(), backdropOf(button));
            const QColor text = label->property("color").value<QColor>();
            const qreal ratio = contrastRatio(text, shownFill);
            QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1: %2 on %3, contrast %4")
                                                  .arg(hovered ? QStringLiteral("hovered") : QStringLiteral("at rest"), text.name(),
                                                      shownFill.name())
                                                  .arg(ratio, 0, 'f', 2)));
        }
    }

    void filesWaitingForTheirAgeAreNoRun_data()
    {
        QTest::addColumn<bool>("runMeetsTheFile");
        QTest::newRow("saved after a run") << false;
        QTest::newRow("held back by a run") << true;
    }

    // A file saved a moment ago waits for its age before a run takes it.
    // Meanwhile nothing is transferred: the band says the folder waits, as
    // the tray's tooltip does, and shows no running sync.
    void filesWaitingForTheirAgeAreNoRun()
    {
        QFETCH(bool, runMeetsTheFile);
        User *user = connectedCurrentUser();
        QVERIFY(user && user->isConnected());
        const QString userId = user->account()->davUser();
        _server->files(userId)->putFile(QStringLiteral("Young/old.txt"), "old");
        QTemporaryDir work;
        FolderMan folderMan;
        Folder *folder = addFolder(folderMan, user->accountState().data(), QStringLiteral("young"), work.path(),
            QStringLiteral("/Young"));
        QVERIFY(folder);
        const auto fileAge = SyncEngine::minimumFileAgeForUpload;
        auto unload = qScopeGuard([&] {
            SyncEngine::minimumFileAgeForUpload = fileAge;
            QTRY_VERIFY_WITH_TIMEOUT(!folder->isBusy(), 20000);
            folderMan.unloadAndDeleteAllFolders();
        });
        std::unique_ptr<QObject> host;
        QQuickWindow *window = nullptr;
        showBandAlone(QStringLiteral("TestYoungBand.qml"), /*readFolders*/ true, host, window);
        if (QTest::currentTestFailed())
            return;
        const auto bandText = [window] {
            QQuickItem *text = findItem(window, QStringLiteral("syncStatusText"));
            return text ? text->property("text").toString() : QString();
        };
        QSignalSpy firstRun(folder, &Folder::syncFinished);
        folderMan.scheduleFolder(folder);
        QVERIFY(firstRun.wait(30000));
        QVERIFY(QFile::exists(work.filePath(QStringLiteral("old.txt"))));
        QTRY_COMPARE_WITH_TIMEOUT(bandText(), QStringLiteral("All synced!"), 10000);

        // From now on every file saved is too young to go up. What the band
        // and the tray icon show from then on, every state of it.
        SyncEngine::minimumFileAgeForUpload = std::chrono::hours(1);
        QStringList bandTexts;
        // The band follows the folder manager, which heard the change first.
        const auto recordBand = connect(folder, &Folder::syncStateChange, this, [&] { bandTexts << bandText(); });
        QList<SyncResult::Status> trayStates;
        const auto recordTray = connect(folder, &Folder::syncStateChange, this, [&] {
            SyncResult::Status status = SyncResult::Undefined;
            bool conflicts = false;
            FolderMan::trayOverallStatus({ folder }, &status, &conflicts);
            trayStates << status;
        });
        auto disconnectRecorders = qScopeGuard([&] {
            disconnect(recordBand);
            disconnect(recordTray);
        });
        const QString young = work.filePath(QStringLiteral("notes.txt"));
        QFile file(young);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("draft");
        file.close();
        if (runMeetsTheFile) {
            QSignalSpy finished(folder, &Folder::syncFinished);
            folderMan.scheduleFolder(folder);
            QVERIFY(finished.wait(30000));
            QVERIFY(bandTexts.contains(QStringLiteral("Syncing")));
        } else {
            folder->slotWatchedPathChanged(young, Folder::ChangeReason::Other);
        }

        QTRY_COMPARE_WITH_TIMEOUT(bandText(), QStringLiteral("Waiting to start syncing"), 10000);
        QVERIFY(!folder->isBusy());
        QVERIFY(!findVisible(window, QStringLiteral("syncProgressBar")));
        QQuickItem *icon = findItem(window, QStringLiteral("syncStatusIcon"));
        QVERIFY(icon);
        QVERIFY(!icon->property("running").toBool());
        QVERIFY(!_server->files(userId)->find(QStringLiteral("Young/notes.txt")));
        // Not even between a run's end and the folder's next state.
        QVERIFY2(!bandTexts.contains(QStringLiteral("All synced!")), qPrintable(bandTexts.join(QLatin1Char('|'))));
        QVERIFY(!trayStates.isEmpty());
        QVERIFY2(!trayStates.contains(SyncResult::Success), qPrintable(QStringLiteral("%1 states").arg(trayStates.size())));
    }

    // A paused folder in which a file is saved: nothing waits for a run,
    // the band and the tray's tooltip say the folder is paused.
    void aPausedFolderReadsAsPaused()
    {
        User *user = connectedCurrentUser();
        QVERIFY(user && user->isConnected());
        _server->files(user->account()->davUser())->mkpath(QStringLiteral("Paused"));
        QTemporaryDir work;
        FolderMan folderMan;
        Folder *folder = addFolder(folderMan, user->accountState().data(), QStringLiteral("paused"), work.path(),
            QStringLiteral("/Paused"));
        QVERIFY(folder);
        const auto fileAge = SyncEngine::minimumFileAgeForUpload;
        auto unload = qScopeGuard([&] {
            SyncEngine::minimumFileAgeForUpload = fileAge;
            QTRY_VERIFY_WITH_TIMEOUT(!folder->isBusy(), 20000);
            folderMan.unloadAndDeleteAllFolders();
        });
        std::unique_ptr<QObject> host;
        QQuickWindow *window = nullptr;
        showBandAlone(QStringLiteral("TestPausedBand.qml"), /*readFolders*/ true, host, window);
        if (QTest::currentTestFailed())
            return;
        const auto bandText = [window] {
            QQuickItem *text = findItem(window, QStringLiteral("syncStatusText"));
            return text ? text->property("text").toString() : QString();
        };
        QSignalSpy firstRun(folder, &Folder::syncFinished);
        folderMan.scheduleFolder(folder);
        QVERIFY(firstRun.wait(30000));
        QTRY_COMPARE_WITH_TIMEOUT(bandText(), QStringLiteral("All synced!"), 10000);

        folder->setSyncPaused(true);
        QTRY_COMPARE(bandText(), QStringLiteral("Sync paused"));

        SyncEngine::minimumFileAgeForUpload = std::chrono::hours(1);
        const QString young = work.filePath(QStringLiteral("notes.txt"));
        QFile file(young);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("draft");
        file.close();
        folder->slotWatchedPathChanged(young, Folder::ChangeReason::Other);
        // The folder's answer to the change, whatever it is, is in.
        QCoreApplication::processEvents();

        QCOMPARE(bandText(), QStringLiteral("Sync paused"));
        QQuickItem *icon = findItem(window, QStringLiteral("syncStatusIcon"));
        QVERIFY(icon);
        QCOMPARE(icon->property("imageSource").toUrl(), Theme::instance()->syncStatusPause());
        QVERIFY(!icon->property("running").toBool());
        QVERIFY(!folder->waitsForFilesToAge());
        QCOMPARE(folder->syncResult().status(), SyncResult::Paused);
        SyncResult::Status status = SyncResult::Undefined;
        bool conflicts = false;
        FolderMan::trayOverallStatus({ folder }, &status, &conflicts);
        QCOMPARE(status, SyncResult::Paused);
    }

    // A file the server refuses to send, skipped in the run after until
    // its retry: the window's band does not say "All synced!", and the list
    // names the file and what it waits for.
    void aWaitingFileIsShownAsNotSynced()
    {
        User *user = connectedCurrentUser();
        QVERIFY(user && user->isConnected());
        _server->files(user->account()->davUser())->putFile(QStringLiteral("Waits/report.txt"), "new version");
        FaultRule refuse;
        QString error;
        QVERIFY2(FaultRule::parse(QStringLiteral("GET .*/Waits/report\\.txt status=500"), &refuse, &error), qPrintable(error));
        _server->addFault(refuse);
        auto clearFaults = qScopeGuard([this] { _server->clearFaults(); });
        QTemporaryDir work;
        FolderMan folderMan;
        folderMan.setSyncEnabled(false);
        Folder *folder = addFolder(folderMan, user->accountState().data(), QStringLiteral("waits"), work.path(),
            QStringLiteral("/Waits"));
        QVERIFY(folder);
        auto unload = qScopeGuard([&] {
            QTRY_VERIFY_WITH_TIMEOUT(!folder->isBusy(), 20000);
            folderMan.unloadAndDeleteAllFolders();
        });
        for (int run = 0; run < 2; ++run) {
            QSignalSpy finished(folder, &Folder::syncFinished);
            folder->prepareToSync();
            folder->startSync();
            QVERIFY(finished.wait(30000));
        }
        QVERIFY(!QFile::exists(work.filePath(QStringLiteral("report.txt"))));

        QQuickWindow *window = trayWindow();
        // Opening the window reads the folders' state afresh.
        Systray::instance()->hideWindow();
        Systray::instance()->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const auto bandText = [window] {
            QQuickItem *text = findItem(window, QStringLiteral("syncStatusText"));
            return text ? text->property("text").toString() : QString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(bandText(), QStringLiteral("Some files are waiting to be synced"), 10000);
        // The list's rows, as drawn: title and sub-line of each.
        const auto rowsShown = [window] {
            QStringList rows;
            QQuickItem *root = window->contentItem();
            QList<QQuickItem *> queue { root };
            while (!queue.isEmpty()) {
                QQuickItem *item = queue.takeFirst();
                if (item->objectName().startsWith(QLatin1String("activityItem"))) {
                    QQuickItem *title = findIn(item, QStringLiteral("activityTitle"));
                    QQuickItem *subline = findIn(item, QStringLiteral("activitySubline"));
                    if (title && subline)
                        rows << title->property("text").toString() + QLatin1Char('|') + subline->property("text").toString();
                }
                queue << item->childItems();
            }
            return rows;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(
            [&] {
                const QStringList rows = rowsShown();
                return std::any_of(rows.cbegin(), rows.cend(), [](const QString &row) {
                    return row.startsWith(QLatin1String("report.txt|"))
                        && row.contains(QLatin1String("skipped due to earlier error, trying again at"));
                });
            }(),
            qPrintable(rowsShown().join(QLatin1Char('\n'))), 10000);
    }

    // A folder moved away: the tray's row for it shows the folder's message
    // whole, what happened and what to do about it.
    void aLostFolderRowShowsItsMessageWhole()
    {
        User *user = connectedCurrentUser();
        QVERIFY(user && user->isConnected());
        _server->files(user->account()->davUser())->mkpath(QStringLiteral("Lost"));
        QTemporaryDir work;
        const QString local = work.filePath(QStringLiteral("lost"));
        QVERIFY(QDir().mkpath(local));
        FolderMan folderMan;
        folderMan.setSyncEnabled(false);
        Folder *folder = addFolder(folderMan, user->accountState().data(), QStringLiteral("lost"), local, QStringLiteral("/Lost"));
        QVERIFY(folder);
        auto unload = qScopeGuard([&] {
            QTRY_VERIFY_WITH_TIMEOUT(!folder->isBusy(), 20000);
            folderMan.unloadAndDeleteAllFolders();
        });
        // A copy now stands at its path, journal and all: one of the longer
        // messages.
        const QString journal = QFileInfo(folder->journalDb()->databaseFilePath()).fileName();
        QVERIFY(QDir(work.path()).rename(QStringLiteral("lost"), QStringLiteral("moved")));
        QVERIFY(QDir().mkpath(local));
        QVERIFY(QFile::copy(work.filePath(QStringLiteral("moved/")) + journal, local + QLatin1Char('/') + journal));
        Folder::checkEveryLocalRoot();
        QTRY_VERIFY(folder->isLocalRootLost());
        QCOMPARE(folder->localRootLostCause(), Folder::LostCause::FolderReplaced);
        const QString message = folder->syncResult().errorStrings().join(QLatin1Char(' '));
        QVERIFY2(message.startsWith(QLatin1String("Not syncing: ")), qPrintable(message));

        // The activity list shows, not the results of a search.
        user->getUnifiedSearchResultsListModel()->setSearchTerm(QString());
        QQuickWindow *window = trayWindow();
        Systray::instance()->hideWindow();
        Systray::instance()->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_VERIFY(findItem(window, QStringLiteral("activityList"))->isVisible());
        const auto lostRow = [window, &message]() -> QQuickItem * {
            QList<QQuickItem *> queue { window->contentItem() };
            while (!queue.isEmpty()) {
                QQuickItem *item = queue.takeFirst();
                if (item->objectName() == QLatin1String("activitySubline") && item->isVisible()
                    && item->property("text").toString() == message)
                    return item;
                queue << item->childItems();
            }
            return nullptr;
        };
        // Rows of earlier tests may stand above it: the list is moved along
        // until the row is made.
        QQuickItem *list = findItem(window, QStringLiteral("activityListView"));
        QVERIFY(list);
        const auto shownSomewhere = [&] {
            const int count = list->property("count").toInt();
            for (int row = 0; row < count && !lostRow(); ++row)
                QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, row), Q_ARG(int, 4 /* Contain */));
            return lostRow() != nullptr;
        };
        QTRY_VERIFY_WITH_TIMEOUT(shownSomewhere(), 10000);
        QQuickItem *subline = lostRow();
        QTRY_VERIFY2(subline->property("lineCount").toInt() > 2, qPrintable(subline->property("lineCount").toString()));
        QVERIFY(!subline->property("truncated").toBool());
        // Its row makes room for every line.
        QQuickItem *row = subline;
        while (row && !row->objectName().startsWith(QLatin1String("activityItem")))
            row = row->parentItem();
        QVERIFY(row);
        const QRectF inRow = subline->mapRectToItem(row, QRectF(0, 0, subline->width(), subline->height()));
        QVERIFY2(inRow.bottom() <= row->height() + 0.5,
            qPrintable(QStringLiteral("the message ends at %1 in a row %2 high").arg(inRow.bottom()).arg(row->height())));
    }

    void normalWindowWithoutATray()
    {
        // No tray under bare Xvfb: the window is an ordinary one.
        Systray *tray = Systray::instance();
        QCOMPARE(tray->useNormalWindow(), !QSystemTrayIcon::isSystemTrayAvailable());
        QQuickWindow *window = trayWindow();
        QVERIFY(window);
        tray->hideWindow();
        QVERIFY(!tray->isOpen());
        if (tray->useNormalWindow()) {
            QVERIFY(!(window->flags() & Qt::FramelessWindowHint));
            QCOMPARE(window->width(), window->height());
        }
        tray->showWindow();
        QTRY_VERIFY(window->isVisible());
        QVERIFY(tray->isOpen());
        tray->hideWindow();
        QVERIFY(!window->isVisible());
        QVERIFY(!tray->isOpen());
    }

    // The header in the program's font: the window and its header are
    // sized from the font, so each line of the header shows whole inside
    // it and none lies over another.
    void headerTextFitsInTheHeader()
    {
        // Several accounts: the header shows the server under the name.
        aliceAndBob();
        User *user = connectedCurrentUser();
        QVERIFY(user);
        QQuickWindow *window = trayWindow();
        QVERIFY(window);
        QCOMPARE(window->title(), Theme::instance()->appNameGUI());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QQuickItem *header = findItem(window, QStringLiteral("trayWindowHeader"));
        QVERIFY(header);
        QTRY_VERIFY(!findItem(window, QStringLiteral("currentAccountUser"))->property("text").toString().isEmpty());
        const QRectF headerBox = header->mapRectToScene(QRectF(0, 0, header->width(), header->height()));
        QVERIFY(QRectF(0, 0, window->width(), window->height()).contains(headerBox));

        struct Line
        {
            QString text;
            QRectF box;
        };
        QVector<Line> lines;
        std::function<void(QQuickItem *)> collect = [&](QQuickItem *item) {
            if (!item->isVisible() || item->opacity() == 0)
                return;
            const QString text = item->property("text").toString();
            if (item->inherits("QQuickText") && !text.isEmpty()) {
                const qreal contentHeight = item->property("contentHeight").toReal();
                QVERIFY2(contentHeight <= item->height() + 0.5,
                    qPrintable(QStringLiteral("\"%1\" needs %2 px, has %3").arg(text).arg(contentHeight).arg(item->height())));
                lines.append({ text, item->mapRectToScene(QRectF(0, 0, item->width(), item->height())) });
            }
            for (QQuickItem *child : item->childItems())
                collect(child);
        };
        collect(header);
        QVERIFY(lines.size() >= 2); // the user and the server at least
        for (int i = 0; i < lines.size(); ++i) {
            const Line &line = lines.at(i);
            QVERIFY2(headerBox.adjusted(-0.5, -0.5, 0.5, 0.5).contains(line.box),
                qPrintable(QStringLiteral("\"%1\" leaves the header").arg(line.text)));
            for (int j = i + 1; j < lines.size(); ++j) {
                const QRectF common = line.box.intersected(lines.at(j).box);
                QVERIFY2(common.height() <= 1 || common.width() <= 1,
                    qPrintable(QStringLiteral("\"%1\" covers \"%2\"").arg(line.text, lines.at(j).text)));
            }
        }
        window->hide();
    }
};

QTEST_MAIN(TestTrayWindow)
#include "testtraywindow.moc"
