/*
 * Feeds the static placement functions of Systray with fixed rectangles and compares the points
 * they return, then drives the shared Systray instance through its menu. The placement tests need
 * neither a tray nor a window, as all they use goes in through PlacementInputs. The menu tests
 * work on process-wide state: the configuration folder set in initTestCase and the accounts in
 * AccountManager, which cleanup shuts down after every test and data row. A menu has to be opened
 * once before its entries are read, because their visibility is brought up to date on showing.
 */
#include <QtTest>

#include <QAction>
#include <QMenu>
#include <QTemporaryDir>

#include "accountmanager.h"
#include "configfile.h"
#include "folderman.h"
#include "platform/registry.h"
#include "systray.h"
#include "theme.h"

using namespace VYC;

// The tray host: where its window and notification windows land, the
// taskbar edge it reads from the settings store, its context menu, tooltip
// and open flag.
namespace {

using Edge = Systray::TaskBarPosition;
using Corner = Systray::NotificationPosition;

// Keeps the order of the menu and leaves hidden actions out, so one list comparison checks order,
// texts and visibility together.
QStringList visibleEntries(QMenu *menu)
{
    QStringList entries;
    for (QAction *action : menu->actions()) {
        if (action->isVisible())
            entries << action->text();
    }
    return entries;
}

// Finds hidden actions as well, which the pause test uses to ask a hidden entry for its
// visibility. The text must match exactly, including the " for all" ending; without a match the
// result is null.
QAction *entry(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

// Lets the menu run its update before it shows, as it does on a click.
void openAndClose(QMenu *menu)
{
    // popup() returns at once, unlike exec(), so the next line has to run the event loop until the
    // menu is really on screen.
    menu->popup(QPoint(10, 10));
    QTRY_VERIFY(menu->isVisible());
    menu->hide();
}

// Both paths are relative to HKEY_CURRENT_USER, the root under which the edge test writes them.
const QString stuckRects3 = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StuckRects3");
const QString stuckRects2 = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StuckRects2");

} // namespace

// The enums travel through QTest columns and QFETCH, which store them in QVariant and so need a
// metatype. The declarations must stand outside any namespace and before the first use of the
// types in the class below.
Q_DECLARE_METATYPE(Systray::TaskBarPosition)
Q_DECLARE_METATYPE(Systray::NotificationPosition)

class TestSystray : public QObject
{
    Q_OBJECT

    QTemporaryDir _confDir;
    // Kept apart from the configuration folder so that cleanup can wipe the stored keys without
    // touching the configuration.
    QTemporaryDir _registryDir;

private slots:
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        qputenv("FERNWOLD_REGISTRY_ROOT", _registryDir.path().toUtf8());
    }

    void cleanup()
    {
        // Runs after each data row too. The next test then starts without accounts, which the menu
        // test relies on when it expects "Add account" first, and without keys of an earlier row,
        // which would hide the "no key" case.
        AccountManager::instance()->shutdown();
        QDir(_registryDir.path()).removeRecursively();
        // removeRecursively() deletes the folder itself as well, so it is made again for the next
        // test.
        QDir().mkpath(_registryDir.path());
    }

    // The worked placements: screen, taskbar, edge, icon centre, window size.
    void windowPosition_data()
    {
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QRect>("taskbar");
        QTest::addColumn<Edge>("edge");
        QTest::addColumn<QPoint>("icon");
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QPoint>("reference");
        QTest::addColumn<QPoint>("topLeft");

        // QRect::right() and bottom() of this screen are 1919 and 1079, one less than the size.
        // The expected points use these last pixels with a margin of 4: the last free row above a
        // 40-pixel taskbar is 1039, and 1039 - 4 gives the reference height 1035.
        const QRect screen(0, 0, 1920, 1080);
        // Centred on the icon would cross the right edge by 81: moved left by 85.
        QTest::newRow("bottom, near the right edge")
            << screen << QRect(0, 1040, 1920, 40) << Edge::Bottom << QPoint(1800, 1060) << QSize(400, 510)
            << QPoint(1800, 1035) << QPoint(1515, 525);
        // The plain case: 900 - 400 / 2 = 700 across and 1035 - 510 = 525 down. The window ends
        // near 1100, far from the right edge, so nothing is shifted.
        QTest::newRow("bottom, mid screen") << screen << QRect(0, 1040, 1920, 40) << Edge::Bottom << QPoint(900, 1060)
                                            << QSize(400, 510) << QPoint(900, 1035) << QPoint(700, 525);
        // At a side taskbar the window starts level with the icon instead of being centred on it:
        // 60 + 4 = 64 across, and 500 down, because 500 + 510 = 1010 still ends above 1075.
        QTest::newRow("left, fits") << screen << QRect(0, 0, 60, 1080) << Edge::Left << QPoint(30, 500) << QSize(400, 510)
                                    << QPoint(64, 500) << QPoint(64, 500);
        QTest::newRow("left, low icon moves up to bottom 1075")
            << screen << QRect(0, 0, 60, 1080) << Edge::Left << QPoint(30, 700) << QSize(400, 510) << QPoint(64, 700)
            << QPoint(64, 1075 - 510);
        // Centring would give 50 - 200 = -150, left of the screen, so the window is held at the
        // margin 4. The height is the taskbar's 30 plus 4.
        QTest::newRow("top, near the left edge") << screen << QRect(0, 0, 1920, 30) << Edge::Top << QPoint(50, 15)
                                                 << QSize(400, 510) << QPoint(50, 34) << QPoint(4, 34);
        // The reference lies left of the taskbar, 1859 - 4 = 1855, and the window extends to the
        // left of it: 1855 - 400 = 1455.
        QTest::newRow("right") << screen << QRect(1860, 0, 60, 1080) << Edge::Right << QPoint(1890, 200) << QSize(400, 510)
                               << QPoint(1855, 200) << QPoint(1455, 200);
        // No taskbar known (this desktop): the gap alone.
        QTest::newRow("bottom, taskbar unknown") << screen << QRect() << Edge::Bottom << QPoint(1000, 1075) << QSize(400, 510)
                                                 << QPoint(1000, 1075) << QPoint(800, 565);
        // Larger than the screen: aligned to its left and top plus the margin.
        QTest::newRow("window larger than the screen")
            << QRect(0, 0, 800, 600) << QRect() << Edge::Bottom << QPoint(400, 590) << QSize(1000, 900)
            << QPoint(400, 595) << QPoint(4, 4);
        // Shows that positions are relative to the screen and not to the desktop's origin. The
        // last column here is 1920 + 1280 - 1 = 3199, so a window centred on 3150 would cross it
        // and is moved to 3199 - 4 - 400 = 2795.
        QTest::newRow("second screen to the right")
            << QRect(1920, 0, 1280, 1024) << QRect(1920, 994, 1280, 30) << Edge::Bottom << QPoint(3150, 1010)
            << QSize(400, 510) << QPoint(3150, 989) << QPoint(3199 - 4 - 400, 479);
    }

    void windowPosition()
    {
        QFETCH(QRect, screen);
        QFETCH(QRect, taskbar);
        QFETCH(Edge, edge);
        QFETCH(QPoint, icon);
        QFETCH(QSize, window);
        QFETCH(QPoint, reference);
        QFETCH(QPoint, topLeft);

        const Systray::PlacementInputs in{ screen, taskbar, edge, icon };
        QCOMPARE(Systray::computeWindowReferencePoint(in), reference);
        const QPoint position = Systray::computeWindowPosition(in, window.width(), window.height());
        QCOMPARE(position, topLeft);
        // A window larger than its screen cannot lie inside it, so only its corner is checked for
        // that row.
        if (window.width() < screen.width() && window.height() < screen.height()) {
            QVERIFY(screen.contains(QRect(position, window)));
        }
    }

    // Without a known taskbar the band up to the icon stands for it.
    void taskbarFromTheIcon_data()
    {
        QTest::addColumn<Edge>("edge");
        QTest::addColumn<QRect>("icon");
        QTest::addColumn<QRect>("band");
        const QRect icon(1800, 1050, 22, 22);
        // The band runs from the icon's top at 1050 to the screen's lower edge, 1080 - 1050 = 30
        // high. For the top edge it ends below the icon instead, 4 + 22 = 26, and the left and
        // right rows do the same across.
        QTest::newRow("bottom") << Edge::Bottom << icon << QRect(0, 1050, 1920, 30);
        QTest::newRow("top") << Edge::Top << QRect(1800, 4, 22, 22) << QRect(0, 0, 1920, 26);
        QTest::newRow("left") << Edge::Left << QRect(5, 500, 22, 22) << QRect(0, 0, 27, 1080);
        QTest::newRow("right") << Edge::Right << QRect(1890, 500, 22, 22) << QRect(1890, 0, 30, 1080);
    }

    void taskbarFromTheIcon()
    {
        QFETCH(Edge, edge);
        QFETCH(QRect, icon);
        QFETCH(QRect, band);
        const QRect screen(0, 0, 1920, 1080);
        QCOMPARE(Systray::taskbarFromIcon(screen, icon, edge), band);
        // The window placed with it leaves the icon free.
        const Systray::PlacementInputs in{ screen, band, edge, icon.center() };
        const QRect window(Systray::computeWindowPosition(in, 400, 510), QSize(400, 510));
        QVERIFY(!window.intersects(icon));
        QVERIFY(screen.contains(window));
    }

    void notificationPosition_data()
    {
        QTest::addColumn<QPoint>("icon");
        QTest::addColumn<Edge>("edge");
        QTest::addColumn<int>("spacing");
        QTest::addColumn<Corner>("corner");
        QTest::addColumn<QPoint>("reference");
        QTest::addColumn<QPoint>("topLeft");

        // 1920x1080 screen, 40-pixel taskbar at the bottom, window 300x100.
        QTest::newRow("top right, no spacing") << QPoint(1800, 1060) << Edge::Bottom << 0 << Corner::TopRight
                                               << QPoint(1919, 32) << QPoint(1619, 32);
        // A named corner ignores the taskbar and uses a fixed 32 pixels on top of the spacing: 20
        // + 32 = 52 here. The bottom corners subtract both from 1079, which gives 1027, and then
        // the window height of 100.
        QTest::newRow("top left") << QPoint(1800, 1060) << Edge::Bottom << 20 << Corner::TopLeft << QPoint(20, 52)
                                  << QPoint(20, 52);
        QTest::newRow("bottom left") << QPoint(1800, 1060) << Edge::Bottom << 20 << Corner::BottomLeft
                                     << QPoint(20, 1079 - 20 - 32) << QPoint(20, 1079 - 20 - 32 - 100);
        QTest::newRow("bottom right") << QPoint(100, 1060) << Edge::Bottom << 20 << Corner::BottomRight
                                      << QPoint(1899, 1027) << QPoint(1599, 927);
        // Bottom-right corner s from the right edge and s above the taskbar.
        QTest::newRow("default, icon on the right of a bottom taskbar")
            << QPoint(1800, 1060) << Edge::Bottom << 20 << Corner::Default << QPoint(1899, 1019) << QPoint(1599, 919);
        QTest::newRow("default, icon on the left of a bottom taskbar")
            << QPoint(100, 1060) << Edge::Bottom << 20 << Corner::Default << QPoint(20, 1019) << QPoint(20, 919);
        // The default corner follows the taskbar and the icon: 40 + 20 = 60 across, beside the
        // taskbar, and 1079 - 20 = 1059 at the lower end, because the icon is low.
        QTest::newRow("default, left taskbar, icon low") << QPoint(20, 900) << Edge::Left << 20 << Corner::Default
                                                         << QPoint(60, 1059) << QPoint(60, 959);
        QTest::newRow("default, right taskbar, icon high") << QPoint(1900, 100) << Edge::Right << 20 << Corner::Default
                                                           << QPoint(1859, 20) << QPoint(1559, 20);
    }

    void notificationPosition()
    {
        QFETCH(QPoint, icon);
        QFETCH(Edge, edge);
        QFETCH(int, spacing);
        QFETCH(Corner, corner);
        QFETCH(QPoint, reference);
        QFETCH(QPoint, topLeft);

        const QRect screen(0, 0, 1920, 1080);
        // The row for the right edge gets the same rectangle at the left. The expected 1859 = 1919
        // - 40 - 20 needs only its width.
        const QRect taskbar = edge == Edge::Bottom ? QRect(0, 1040, 1920, 40) : QRect(0, 0, 40, 1080);
        const Systray::PlacementInputs in{ screen, taskbar, edge, icon };
        QCOMPARE(Systray::computeNotificationReferencePoint(in, spacing, corner), reference);
        const QPoint position = Systray::computeNotificationPosition(in, 300, 100, spacing, corner);
        QCOMPARE(position, topLeft);
        QVERIFY(screen.contains(QRect(position, QSize(300, 100))));
    }

    void taskbarEdgeFromTheStore_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("settings"); // empty: the key without the value
        QTest::addColumn<Edge>("edge");

        // Twelve filler bytes put the edge at index 12 of the value. Their content differs from
        // every edge number used below, so reading a neighbouring byte would not give the expected
        // edge by chance.
        const QByteArray head = QByteArray(12, '\x30');
        QTest::newRow("no key") << QString() << QByteArray() << Edge::Bottom;
        QTest::newRow("left") << stuckRects3 << head + '\x00' << Edge::Left;
        QTest::newRow("top") << stuckRects3 << head + '\x01' << Edge::Top;
        QTest::newRow("right") << stuckRects3 << head + '\x02' << Edge::Right;
        QTest::newRow("bottom") << stuckRects3 << head + '\x03' << Edge::Bottom;
        QTest::newRow("out of range") << stuckRects3 << head + '\x07' << Edge::Bottom;
        QTest::newRow("key without the value reads 0") << stuckRects3 << QByteArray() << Edge::Left;
        QTest::newRow("older key") << stuckRects2 << head + '\x01' << Edge::Top;
    }

    void taskbarEdgeFromTheStore()
    {
        QFETCH(QString, key);
        QFETCH(QByteArray, settings);
        QFETCH(Edge, edge);

        if (!key.isEmpty()) {
            if (settings.isEmpty()) {
                QCOMPARE(Registry::createKey(HKEY_CURRENT_USER, key), long(RegistrySuccess));
            } else {
                Registry::Value value;
                value.type = REG_BINARY;
                // Bytes after the edge make the value longer than the part that is read.
                value.data = QByteArray(settings + QByteArray(36, 0));
                QCOMPARE(Registry::writeValue(HKEY_CURRENT_USER, key, QStringLiteral("Settings"), value), long(RegistrySuccess));
            }
        }
        QCOMPARE(Systray::taskbarOrientation(), edge);
    }

    void contextMenuFollowsTheAccounts()
    {
        // No account exists at this point, so the first menu offers the wizard.
        Systray *tray = Systray::instance();
        QMenu *menu = tray->contextMenuForTests();
        QVERIFY(menu);
        QCOMPARE(tray->contextMenu(), menu);
        openAndClose(menu);
        const QString exit = QStringLiteral("Exit %1").arg(Theme::instance()->appNameGUI());
        // Without folders neither pause entry shows.
        QCOMPARE(visibleEntries(menu), QStringList({ QStringLiteral("Add account"), QStringLiteral("Settings"), QStringLiteral("Help"), exit }));

        QSignalSpy wizard(tray, &Systray::openAccountWizard);
        entry(menu, QStringLiteral("Add account"))->trigger();
        QCOMPARE(wizard.count(), 1);

        // An account replaces the menu: the main dialog instead of the wizard.
        AccountManager::instance()->addAccount(Account::create());
        QMenu *withAccount = tray->contextMenuForTests();
        QVERIFY(withAccount && withAccount != menu);
        openAndClose(withAccount);
        QCOMPARE(visibleEntries(withAccount),
            QStringList({ QStringLiteral("Open main dialog"), QStringLiteral("Settings"), QStringLiteral("Help"), exit }));

        // The spies are set up before the triggers, since a spy records only what is emitted after
        // its creation.
        QSignalSpy settings(tray, &Systray::openSettings);
        QSignalSpy help(tray, &Systray::openHelp);
        QSignalSpy shutdown(tray, &Systray::shutdown);
        entry(withAccount, QStringLiteral("Settings"))->trigger();
        entry(withAccount, QStringLiteral("Help"))->trigger();
        entry(withAccount, exit)->trigger();
        QCOMPARE(settings.count(), 1);
        QCOMPARE(help.count(), 1);
        QCOMPARE(shutdown.count(), 1);
        // No window was loaded: opening it does nothing.
        entry(withAccount, QStringLiteral("Open main dialog"))->trigger();
        QVERIFY(!tray->isOpen());
    }

    // The pause entries follow the folders: hidden without any, "... for
    // all" with several; pausing stores the flag in every folder, resuming
    // clears it.
    void pauseAndResumeAllFolders_data()
    {
        QTest::addColumn<int>("folders");
        QTest::newRow("one folder") << 1;
        QTest::newRow("three folders") << 3;
    }

    void pauseAndResumeAllFolders()
    {
        QFETCH(int, folders);
        QTemporaryDir work;
        FolderMan folderMan;
        auto account = Account::create();
        // Port 1 on the loopback address, so the folders have no real server to talk to while the
        // pause flags are tested.
        account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:1/")));
        AccountState *state = AccountManager::instance()->addAccount(account);
        QList<Folder *> list;
        for (int i = 0; i < folders; ++i) {
            const QString local = work.filePath(QStringLiteral("F%1").arg(i));
            QDir().mkpath(local);
            FolderDefinition def;
            def.alias = QStringLiteral("f%1").arg(i);
            def.localPath = FolderDefinition::prepareLocalPath(local);
            def.targetPath = FolderDefinition::prepareTargetPath(QStringLiteral("/"));
            Folder *folder = folderMan.addFolder(state, def);
            QVERIFY(folder);
            list << folder;
        }
        // One folder paused from the start: the tray starts unpaused.
        list.first()->setSyncPaused(true);
        Systray *tray = Systray::instance();
        // Called after the first folder was paused, so the tray takes its state from the folders.
        // Sync counts as paused only when no folder is running: true with the single folder, false
        // with one paused out of three.
        tray->create();
        QCOMPARE(tray->syncIsPaused(), folders == 1);

        const QString all = folders > 1 ? QStringLiteral(" for all") : QString();
        QMenu *menu = tray->contextMenuForTests();
        openAndClose(menu);
        QStringList expected = { QStringLiteral("Open main dialog") };
        // With several folders one is paused and the others run, so both entries have a use and
        // both show. A single paused folder can only be resumed.
        if (folders > 1)
            expected << QStringLiteral("Pause sync") + all;
        expected << QStringLiteral("Resume sync") + all;
        QCOMPARE(visibleEntries(menu).mid(0, expected.size()), expected);

        if (folders > 1) {
            entry(menu, QStringLiteral("Pause sync") + all)->trigger();
            for (Folder *folder : qAsConst(list))
                QVERIFY(folder->syncPaused());
            // Stored in the settings: a new folder object reads it back.
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            QVERIFY(settings.allKeys().filter(QStringLiteral("paused")).size() >= folders);
            openAndClose(menu);
            QVERIFY(!entry(menu, QStringLiteral("Pause sync") + all)->isVisible());
        }
        entry(menu, QStringLiteral("Resume sync") + all)->trigger();
        for (Folder *folder : qAsConst(list))
            QVERIFY(!folder->syncPaused());
        openAndClose(menu);
        QCOMPARE(visibleEntries(menu).mid(0, 2), QStringList({ QStringLiteral("Open main dialog"), QStringLiteral("Pause sync") + all }));

        // The window's pause toggle does the same.
        tray->setSyncIsPaused(true);
        for (Folder *folder : qAsConst(list))
            QVERIFY(folder->syncPaused());
        tray->setSyncIsPaused(false);
        for (Folder *folder : qAsConst(list))
            QVERIFY(!folder->syncPaused());
        // The folders were added with the account state, so they go first, before cleanup shuts
        // down the account manager.
        folderMan.unloadAndDeleteAllFolders();
    }
};

// Menus are widgets and need a full application object, which the guiless variant of this macro
// does not create.
QTEST_MAIN(TestSystray)
#include "testsystray.moc"
