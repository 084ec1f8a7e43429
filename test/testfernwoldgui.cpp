#include <QtTest>

#include <QAbstractButton>
#include <QAction>
#include <QDesktopServices>
#include <QMessageBox>
#include <QQuickWindow>
#include <QTemporaryDir>

#include "accountmanager.h"
#include "accountstatetesting.h"
#include "configfile.h"
#include "fernwoldgui.h"
#include "fernwoldsetupwizard.h"
#include "folder.h"
#include "folderman.h"
#include "systray.h"
#include "logger.h"
#include "messagecapture.h"
#include "theme.h"
#include "urlrecorder.h"

using namespace VYC;

// The glue object: message boxes, balloons, the tray icon's tooltip and
// clicks, the unsupported-server notice, signing
// accounts in and out, and the links it hands to the desktop.
using VYC::Test::UrlRecorder;

namespace {

QMessageBox *visibleMessageBox()
{
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
            return box;
    }
    return nullptr;
}

// Stands in for the program's application object, which the glue hands
// to the wizard as the receiver of its result.
class WizardResultApplication : public QApplication
{
    Q_OBJECT
public:
    using QApplication::QApplication;
    QList<int> wizardResults;
public slots:
    void slotfernwoldWizardDone(int result) { wizardResults << result; }
};

AccountPtr makeAccount(const QString &user, int port)
{
    auto account = Account::create();
    account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)));
    account->setCredentials(new TestCredentials(user, QStringLiteral("pw")));
    account->setDavUser(user);
    return account;
}

} // namespace

class TestFernwoldGui : public QObject
{
    Q_OBJECT

    QTemporaryDir _confDir;

private slots:
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        // The logger takes over message handling on first use; the capture
        // of each test goes on top of it.
        Logger::instance();
    }

    void cleanup()
    {
        AccountManager::instance()->shutdown();
        // A wizard a failed test left open would answer the next test's
        // request.
        if (auto *wizard = FernwoldSetupWizard::runningWizard()) {
            wizard->reject();
            QTRY_VERIFY(!FernwoldSetupWizard::runningWizard());
        }
        while (auto *box = visibleMessageBox())
            delete box;
    }

    void guiMessageShowsAnInformationBox()
    {
        fernwoldGui gui(nullptr);
        Logger::instance()->postGuiMessage(QStringLiteral("Heads up"), QStringLiteral("Something to read"));
        // Shown without waiting for the user.
        QMessageBox *box = visibleMessageBox();
        QVERIFY(box);
        QCOMPARE(box->windowTitle(), QStringLiteral("Heads up"));
        QCOMPARE(box->text(), QStringLiteral("Something to read"));
        QCOMPARE(box->icon(), QMessageBox::Information);
        QVERIFY(box->windowFlags() & Qt::WindowStaysOnTopHint);
        QVERIFY(!box->parentWidget());

        // Closing it deletes it.
        QPointer<QMessageBox> guard(box);
        box->buttons().first()->click();
        QTRY_VERIFY(!guard);
    }

    // Balloons go to the tray icon, which the glue always has.
    void balloonsGoToTheTray_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("gui log") << QStringLiteral("guiLog");
        QTest::newRow("optional gui log") << QStringLiteral("optionalGuiLog");
        QTest::newRow("update message") << QStringLiteral("update");
    }
    void balloonsGoToTheTray()
    {
        QFETCH(QString, kind);
        fernwoldGui gui(nullptr);
        QVERIFY(gui.tray());
        MessageCapture capture;
        const QString text = QStringLiteral("balloon text 42");
        if (kind == QLatin1String("guiLog"))
            Logger::instance()->postGuiLog(QStringLiteral("Title"), text);
        else if (kind == QLatin1String("optionalGuiLog"))
            Logger::instance()->postOptionalGuiLog(QStringLiteral("Title"), text);
        else
            gui.slotShowTrayUpdateMessage(QStringLiteral("Title"), text, QUrl(QStringLiteral("https://example.invalid/")));
        QVERIFY(!capture.contains(QStringLiteral("Tray not ready: ")));
        QVERIFY(!visibleMessageBox());
    }

    // The tray icon and its tooltip follow the accounts and folders.
    void overallStatusTooltip()
    {
        fernwoldGui gui(nullptr);
        Systray *tray = gui.tray();
        const QString app = Theme::instance()->appNameGUI();
        gui.slotComputeOverallSyncStatus();
        QCOMPARE(tray->toolTip(), app + QStringLiteral(": Please sign in"));
        auto *first = AccountManager::instance()->addAccount(makeAccount(QStringLiteral("alice"), 1));
        auto *second = AccountManager::instance()->addAccount(makeAccount(QStringLiteral("bob"), 1));
        gui.slotComputeOverallSyncStatus();
        QCOMPARE(tray->toolTip(), QStringLiteral("%1: Disconnected from %2, %3").arg(app, first->account()->displayName(), second->account()->displayName()));
    }

    // A click shows the window or hides it when open; other activations
    // do nothing.
    void trayClicksShowAndHideTheWindow()
    {
        fernwoldGui gui(nullptr);
        gui.createTray();
        Systray *tray = gui.tray();
        QVERIFY(tray->trayWindow());
        AccountManager::instance()->addAccount(makeAccount(QStringLiteral("alice"), 1));
        tray->hideWindow();
        QVERIFY(!tray->isOpen());
        emit tray->activated(QSystemTrayIcon::Trigger);
        QVERIFY(tray->isOpen());
        QTRY_VERIFY(tray->trayWindow()->isVisible());
        emit tray->activated(QSystemTrayIcon::Context);
        emit tray->activated(QSystemTrayIcon::MiddleClick);
        QVERIFY(tray->isOpen());
        emit tray->activated(QSystemTrayIcon::Trigger);
        QVERIFY(!tray->isOpen());
        QVERIFY(!tray->trayWindow()->isVisible());
        // A double click without a local folder opens nothing.
        emit tray->activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(!tray->isOpen());
    }

    // Every way of asking for the wizard opens one wizard window, with
    // scheduled syncing off while it is open; asking again, from the tray's
    // menu or by a click on the tray, only brings it back up, and its result
    // reaches the application once.
    void wizardRequestsOpenOneWizardAndPauseSyncing_data()
    {
        QTest::addColumn<QString>("request");
        QTest::newRow("new account") << QStringLiteral("newAccount");
        QTest::newRow("settings without an account") << QStringLiteral("settings");
        QTest::newRow("tray click without an account") << QStringLiteral("trayClick");
    }
    void wizardRequestsOpenOneWizardAndPauseSyncing()
    {
        QFETCH(QString, request);
        auto *app = qobject_cast<WizardResultApplication *>(qApp);
        QVERIFY(app);
        app->wizardResults.clear();
        FolderMan folderMan;
        QVERIFY(folderMan.isSyncEnabled());
        fernwoldGui gui(nullptr);
        gui.createTray();
        Systray *tray = gui.tray();
        tray->hideWindow();
        QVERIFY(!FernwoldSetupWizard::runningWizard());

        if (request == QLatin1String("newAccount"))
            gui.slotNewAccountWizard();
        else if (request == QLatin1String("settings"))
            gui.slotOpenSettingsDialog();
        else
            emit tray->activated(QSystemTrayIcon::Trigger);
        QPointer<FernwoldWizard> wizard = FernwoldSetupWizard::runningWizard();
        QVERIFY(wizard);
        QCOMPARE(wizard->objectName(), QStringLiteral("fernwoldWizard"));
        QVERIFY(QTest::qWaitForWindowExposed(wizard.data()));
        QVERIFY(!folderMan.isSyncEnabled());

        // Asked again while open: the same window comes back up.
        wizard->showMinimized();
        QTRY_VERIFY(wizard->isMinimized());
        emit tray->openAccountWizard();
        QCOMPARE(FernwoldSetupWizard::runningWizard(), wizard.data());
        QVERIFY(!wizard->isMinimized());
        QVERIFY(wizard->isVisible());
        wizard->showMinimized();
        QTRY_VERIFY(wizard->isMinimized());
        emit tray->activated(QSystemTrayIcon::Trigger);
        QCOMPARE(FernwoldSetupWizard::runningWizard(), wizard.data());
        QVERIFY(!wizard->isMinimized());
        // The click went to the wizard, not to the tray window.
        QVERIFY(!tray->isOpen());
        QVERIFY(!folderMan.isSyncEnabled());

        wizard->reject();
        QTRY_COMPARE(app->wizardResults, QList<int> { QDialog::Rejected });
        QTRY_VERIFY(!FernwoldSetupWizard::runningWizard());
        QTRY_VERIFY(!wizard);
        QCOMPARE(app->wizardResults, QList<int> { QDialog::Rejected });
    }

    void unsupportedServerIsAnnounced_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("announced");
        QTest::newRow("too old") << QStringLiteral("6.0.3") << true;
        QTest::newRow("supported") << QStringLiteral("27.1.2") << false;
    }
    void unsupportedServerIsAnnounced()
    {
        QFETCH(QString, version);
        QFETCH(bool, announced);
        fernwoldGui gui(nullptr);
        auto account = makeAccount(QStringLiteral("alice"), 1);
        account->setServerVersion(version);
        MessageCapture capture;
        gui.slotTrayMessageIfServerUnsupported(account.data());
        const QString expected = QStringLiteral("The server on account alice@127.0.0.1:1 runs an unsupported version %1.").arg(version);
        QCOMPARE(capture.contains(expected), announced);
    }

    // An action naming an account signs that one in or out; without one,
    // every account.
    void signInAndOut()
    {
        fernwoldGui gui(nullptr);
        auto *first = AccountManager::instance()->addAccount(makeAccount(QStringLiteral("alice"), 1));
        auto *second = AccountManager::instance()->addAccount(makeAccount(QStringLiteral("bob"), 1));
        QVERIFY(!first->isSignedOut());
        QVERIFY(!second->isSignedOut());

        QAction logoutFirst;
        logoutFirst.setProperty("vy_account", QVariant::fromValue(AccountStatePtr(first)));
        connect(&logoutFirst, &QAction::triggered, &gui, &fernwoldGui::slotLogout);
        logoutFirst.trigger();
        QVERIFY(first->isSignedOut());
        QVERIFY(!second->isSignedOut());

        QAction loginFirst;
        loginFirst.setProperty("vy_account", QVariant::fromValue(AccountStatePtr(first)));
        connect(&loginFirst, &QAction::triggered, &gui, &fernwoldGui::slotLogin);
        loginFirst.trigger();
        QVERIFY(!first->isSignedOut());

        gui.slotLogout();
        QVERIFY(first->isSignedOut());
        QVERIFY(second->isSignedOut());
        gui.slotLogin();
        QVERIFY(!first->isSignedOut());
        QVERIFY(!second->isSignedOut());
    }

    void linksGoToTheDesktop()
    {
        fernwoldGui gui(nullptr);
        UrlRecorder recorder;
        for (const char *scheme : { "http", "https", "file" })
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "open");

        gui.slotHelp();
        QCOMPARE(recorder.opened.value(0), QUrl(Theme::instance()->helpUrl()));

        // The account's server, from an action naming the account.
        QAction openServer;
        openServer.setProperty("vy_account", QVariant::fromValue(makeAccount(QStringLiteral("alice"), 8123)));
        connect(&openServer, &QAction::triggered, &gui, &fernwoldGui::slotOpenFernwold);
        openServer.trigger();
        QCOMPARE(recorder.opened.value(1), QUrl(QStringLiteral("http://127.0.0.1:8123/")));

        // A file is shown in its folder when no file manager service answers.
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("a.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        gui.slotOpenPath(file.fileName());
        QTRY_COMPARE(recorder.opened.value(2), QUrl::fromLocalFile(QFileInfo(dir.path()).canonicalFilePath()));

        for (const char *scheme : { "http", "https", "file" })
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }

    // A folder named by its alias opens in the file manager.
    void folderOpensInTheFileManager()
    {
        FolderMan folderMan;
        fernwoldGui gui(nullptr);
        UrlRecorder recorder;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");

        auto *state = AccountManager::instance()->addAccount(makeAccount(QStringLiteral("alice"), 1));
        QTemporaryDir dir;
        FolderDefinition definition;
        definition.alias = QStringLiteral("docs");
        definition.localPath = FolderDefinition::prepareLocalPath(dir.path());
        definition.targetPath = QStringLiteral("/");
        Folder *folder = folderMan.addFolder(state, definition);
        QVERIFY(folder);

        gui.slotFolderOpenAction(QStringLiteral("unknown"));
        QVERIFY(recorder.opened.isEmpty());
        gui.slotFolderOpenAction(QStringLiteral("docs"));
        QCOMPARE(recorder.opened, QList<QUrl> { QUrl::fromLocalFile(folder->path()) });
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        folderMan.unloadAndDeleteAllFolders();
    }
};

int main(int argc, char **argv)
{
    WizardResultApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestFernwoldGui test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "testfernwoldgui.moc"
