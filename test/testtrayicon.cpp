#include <QtTest>

#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScreen>
#include <QStyleHints>
#include <QTemporaryDir>

#include "accountmanager.h"
#include "accountstatetesting.h"
#include "configfile.h"
#include "fernwoldgui.h"
#include "quickitemtesting.h"
#include "systray.h"
#include "theme.h"

using namespace VYC;
using namespace VYC::Test;

// The tray icon in a real system tray: Debian's trayer on the test's own X
// server, clicked with xdotool at the icon's place.
namespace {

bool xdotool(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool clickAt(const QPoint &point)
{
    return xdotool({ QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y()), QStringLiteral("click"),
        QStringLiteral("1") });
}

} // namespace

class TestTrayIcon : public QObject
{
    Q_OBJECT

    QTemporaryDir _confDir;
    QProcess _trayer;

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            QSKIP("trayer and xdotool are needed (scripts/install-deps.sh installs them)");
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        _trayer.start(QStringLiteral("trayer"), { QStringLiteral("--edge"), QStringLiteral("bottom"), QStringLiteral("--align"),
                                                    QStringLiteral("right"), QStringLiteral("--height"), QStringLiteral("32"),
                                                    QStringLiteral("--widthtype"), QStringLiteral("request") });
        QVERIFY(_trayer.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 20000);
    }

    void cleanupTestCase()
    {
        AccountManager::instance()->shutdown();
        if (_trayer.state() != QProcess::NotRunning) {
            _trayer.terminate();
            _trayer.waitForFinished(5000);
        }
    }

    void iconClicksShowAndHideTheWindow()
    {
        fernwoldGui gui(nullptr);
        gui.createTray();
        Systray *tray = gui.tray();
        QVERIFY(!tray->useNormalWindow());
        QQuickWindow *window = tray->trayWindow();
        QVERIFY(window);
        QVERIFY(window->flags() & Qt::FramelessWindowHint);
        AccountManager::instance()->addAccount(Account::create());
        tray->hideWindow();

        gui.slotComputeOverallSyncStatus();
        QVERIFY(tray->toolTip().startsWith(Theme::instance()->appNameGUI() + QStringLiteral(": ")));
        // Docked into the tray: the icon leaves the screen's corner.
        QTRY_VERIFY_WITH_TIMEOUT(tray->geometry().isValid() && tray->geometry().topLeft() != QPoint(0, 0), 20000);
        const QRect icon = tray->geometry();
        const QString where = QStringLiteral("icon %1,%2 %3x%4").arg(icon.x()).arg(icon.y()).arg(icon.width()).arg(icon.height());

        QVERIFY(clickAt(icon.center()));
        QTRY_VERIFY2(tray->isOpen(), qPrintable(where));
        QTRY_VERIFY(window->isVisible());
        const QRect screen = window->screen()->geometry();
        const QRect placed = window->geometry();
        QVERIFY2(screen.contains(placed), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(placed.x()).arg(placed.y()).arg(placed.width()).arg(placed.height())));
        // Beside the icon: above it, and over its column unless the screen edge pushed it.
        QVERIFY(placed.bottom() <= screen.bottom() - 4);
        QVERIFY(placed.left() <= icon.center().x() || placed.right() >= screen.right() - 5);

        // A second click hides it; it must come after the double-click
        // interval, or it would be the second half of a double click.
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 200);
        QSignalSpy openChanges(tray, &Systray::isOpenChanged);
        QSignalSpy activations(tray, &QSystemTrayIcon::activated);
        QVERIFY(clickAt(icon.center()));
        QTRY_VERIFY2(!tray->isOpen(), qPrintable(QStringLiteral("%1 changes, %2 activations, first %3").arg(openChanges.count()).arg(activations.count()).arg(activations.isEmpty() ? -1 : activations.first().first().toInt())));
        QTRY_VERIFY(!window->isVisible());

        // Focus going elsewhere hides the frameless window.
        tray->showWindow();
        QTRY_VERIFY(window->isVisible());
        QTRY_VERIFY(window->isActive());
        QWindow other;
        other.setGeometry(10, 10, 100, 100);
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other));
        other.requestActivate();
        QTRY_VERIFY(!window->isVisible());
        QVERIFY(!tray->isOpen());
    }

    // A balloon shown right at start-up, before the tray has embedded the
    // icon, still points at the icon, not at the screen's corner.
    void startUpBalloonPointsAtTheIcon()
    {
        fernwoldGui gui(nullptr);
        gui.createTray();
        Systray *tray = gui.tray();
        tray->showMessage(QStringLiteral("Unsupported Server Version"), QStringLiteral("Shown at start-up"));

        QWidget *balloon = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((balloon = [] () -> QWidget * {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                if (qstrcmp(w->metaObject()->className(), "QBalloonTip") == 0 && w->isVisible())
                    return w;
            }
            return nullptr;
        }()), 10000);
        const QRect icon = tray->geometry();
        const QRect shown = balloon->geometry();
        const QString where = QStringLiteral("icon %1,%2 %3x%4, balloon %5,%6 %7x%8")
                                  .arg(icon.x()).arg(icon.y()).arg(icon.width()).arg(icon.height())
                                  .arg(shown.x()).arg(shown.y()).arg(shown.width()).arg(shown.height());
        QVERIFY2(icon.topLeft() != QPoint(0, 0), qPrintable(where));
        // Its arrow touches the icon: the balloon's edge lies at the icon.
        QVERIFY2(shown.adjusted(-icon.width(), -icon.height(), icon.width(), icon.height()).contains(icon.center()), qPrintable(where));
        balloon->close();
    }

    // Docked to a tray the window is frameless with rounded corners; drawn
    // by Qt Quick's software renderer, which has no shader effects, what it
    // shows must still be there. Run with that renderer chosen.
    void softwareRendererDrawsTheFramelessWindow()
    {
        fernwoldGui gui(nullptr);
        gui.createTray();
        Systray *tray = gui.tray();
        QVERIFY(!tray->useNormalWindow());
        QQuickWindow *window = tray->trayWindow();
        QVERIFY(window);
        tray->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        if (window->rendererInterface()->graphicsApi() != QSGRendererInterface::Software)
            QSKIP("drawn by OpenGL here");
        QQuickItem *header = findAnyIn(rootOf(window), QStringLiteral("trayWindowHeader"));
        QVERIFY(header);
        // Its name and icons stand out from its background.
        const QRectF area = header->mapRectToScene(header->boundingRect());
        auto contrastingPixels = [&] {
            const QImage shot = window->grabWindow();
            const int background = qGray(header->property("color").value<QColor>().rgb());
            const qreal ratio = window->effectiveDevicePixelRatio();
            int count = 0;
            for (int y = int(area.top() * ratio); y < int(area.bottom() * ratio) && y < shot.height(); ++y) {
                for (int x = int(area.left() * ratio); x < int(area.right() * ratio) && x < shot.width(); ++x) {
                    if (qAbs(qGray(shot.pixel(x, y)) - background) > 100)
                        ++count;
                }
            }
            return count;
        };
        QTRY_VERIFY(contrastingPixels() > 50);
        tray->hideWindow();
    }
};

QTEST_MAIN(TestTrayIcon)
#include "testtrayicon.moc"
