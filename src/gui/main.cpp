#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSessionManager>
#include <QSurfaceFormat>
#include <QSystemTrayIcon>
#include <QSet>
#include <QTimer>

#include <cstdio>

#include <unistd.h>

#include "accountmanager.h"
#include "accountsetupcommandlinemanager.h"
#include "application.h"
#include "logger.h"
#include "platform/networkchanges.h"
#include "pictures/decoderpool.h"
#include "theme.h"
#include "updater/updater.h"
#include "utility.h"
#include "wizard/webview.h"

using namespace VYC;

Q_DECLARE_LOGGING_CATEGORY(lcMain)
Q_LOGGING_CATEGORY(lcMain, "skarvelin.gui.main", QtInfoMsg)

namespace {

constexpr int messageTimeoutMs = 5000;
// How long the end of the program waits for the kernel to end a picture
// decoder it kills.
constexpr int decodeWaitAtQuitMs = 1000;

// Where the desktop documents its system tray.
const char xfceTrayHelpUrl[] = "https://docs.xfce.org/xfce/xfce4-panel/systray";

// After the wait for a system tray: uses the tray when it has come, or shows
// the tray window where it never comes.
void finishSystemTrayWait(Application &app, const QString &desktop)
{
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        app.tryTrayAgain();
    } else if (!app.backgroundMode() && !AccountManager::instance()->accounts().isEmpty()) {
        if (desktop != QLatin1String("ubuntu")) {
            qCInfo(lcMain) << "System tray still not available, showing window and trying again later";
            app.showMainDialog();
            QTimer::singleShot(10000, &app, &Application::tryTrayAgain);
        } else {
            qCInfo(lcMain) << "System tray still not available, but assuming it's fine on 'ubuntu' desktop";
        }
    }
}

// On xfce the tray is polled once a second, for at most 30 attempts.
void pollForXfceTray(Application &app, const QString &desktop, int attempts)
{
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        ++attempts;
        if (attempts >= 30) {
            qCWarning(lcMain) << "System tray unavailable (xfce)";
            QMessageBox::critical(nullptr, QObject::tr("System Tray not available"),
                QObject::tr("%1 requires on a working system tray. If you are running XFCE, please follow "
                            "<a href=\"%2\">these instructions</a>. Otherwise, please install a system tray "
                            "application such as \"trayer\" and try again.")
                    .arg(Theme::instance()->appNameGUI(), QString::fromLatin1(xfceTrayHelpUrl)));
        } else {
            QTimer::singleShot(1000, &app, [&app, desktop, attempts] { pollForXfceTray(app, desktop, attempts); });
            return;
        }
    }
    finishSystemTrayWait(app, desktop);
}

// Waits for a system tray where the desktop starts one late, and shows the
// tray window meanwhile where it never comes. The waiting runs on timers:
// meanwhile the program goes on starting (its accounts connect, its
// folders sync, its socket answers) instead of standing still.
void waitForSystemTray(Application &app)
{
    if (qgetenv("QT_QPA_PLATFORMTHEME") == "appmenu-qt5" || QSystemTrayIcon::isSystemTrayAvailable())
        return;

    qCInfo(lcMain) << "System tray is not available, waiting...";
    QTimer::singleShot(1000, &app, [&app] {
        QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toLower();
        if (desktop.isEmpty())
            desktop = qEnvironmentVariable("DESKTOP_SESSION").toLower();
        if (desktop == QLatin1String("xfce"))
            pollForXfceTray(app, desktop, 0);
        else
            finishSystemTrayWait(app, desktop);
    });
}

// Whether the command line asks for the help or the version text, read as
// the option parser reads it (an option with a value takes the next element
// unless that is an option; the list mirrors the parser's). These texts go
// to standard output and need no display; the parser still refuses a bad
// option before them.
bool asksForTextOnly(int argc, char **argv)
{
    static const QSet<QByteArray> valueOptions { "--logfile", "--logdir", "--logexpire", "--confdir", "--overrideserverurl",
        "--overridelocaldir", "--apppassword", "--localdirpath", "--remotedirpath", "--serverurl", "--userid", "--isvfsenabled" };
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--help" || arg == "-h" || arg == "--version" || arg == "-v")
            return true;
        if (valueOptions.contains(arg) && i + 1 < argc && !QByteArray(argv[i + 1]).startsWith("--"))
            ++i;
    }
    return false;
}

// A forwarded command line is read by the running program in its own
// working folder: the paths in it are made absolute here.
QStringList withAbsolutePaths(QStringList args)
{
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--confdir") || args.at(i) == QLatin1String("--localdirpath")) {
            if (!args.at(i + 1).startsWith(QLatin1String("--")))
                args[i + 1] = QFileInfo(args.at(i + 1)).absoluteFilePath();
            ++i;
        }
    }
    return args;
}

// Whether the machine has a graphics device that OpenGL could drive. Checked
// by name only, so that the OpenGL stack is not loaded to find out.
bool hasGraphicsDevice()
{
    if (!QDir(QStringLiteral("/dev/dri")).entryList({ QStringLiteral("card*"), QStringLiteral("renderD*") }, QDir::System).isEmpty())
        return true;
    return QFileInfo::exists(QStringLiteral("/dev/nvidiactl"));
}

} // namespace

int main(int argc, char **argv)
{
    if (asksForTextOnly(argc, argv))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    // Chromium's sandbox cannot run as root; everywhere else it stays on.
    QByteArray chromiumFlags("--disable-gpu");
    if (::geteuid() == 0)
        chromiumFlags += " --no-sandbox";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", chromiumFlags);

    // Network changes come from the kernel's announcements; without this
    // Qt would read the interface list every 10 s for as long as the
    // program runs.
    Platform::NetworkChanges::replaceConfigurationPolling();

    // The theme images are compiled into the sync library and registered
    // when it loads; the QML sources are registered with the tray window's
    // QML types, before its first window loads.

    // The web login's scheme must be known before the application exists,
    // and the web engine shares its GL contexts with the application's where
    // OpenGL is used.
    WebView::registerUrlScheme();
    // Without a graphics device OpenGL would run in software, and its stack
    // alone would take more memory than the rest of the program: Qt Quick
    // then draws with its own software renderer, and no OpenGL context is
    // shared. A backend the user chose stays in force.
    const bool softwareScene = qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && qEnvironmentVariableIsEmpty("QMLSCENE_DEVICE")
        && !hasGraphicsDevice();
    if (softwareScene) {
        QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
        // The X11 platform would otherwise load the OpenGL stack when it
        // starts, used or not.
        if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION"))
            qputenv("QT_XCB_GL_INTEGRATION", "none");
    } else {
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
    }

    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);

    auto surfaceFormat = QSurfaceFormat::defaultFormat();
    surfaceFormat.setOption(QSurfaceFormat::ResetNotification);
    QSurfaceFormat::setDefaultFormat(surfaceFormat);
    // Both must be set before the first QML window is created.
    QQuickWindow::setTextRenderType(QQuickWindow::NativeTextRendering);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));

    Application app(argc, argv);

    if (app.devicePixelRatio() > 1.0)
        QApplication::setStyle(QStringLiteral("fusion"));

    if (app.giveHelp()) {
        app.showHelp();
        return 0;
    }
    if (app.versionOnly()) {
        app.showVersion();
        return 0;
    }

    if (auto *updater = Updater::instance())
        updater->handleStartup();

    if (app.isRunning()) {
        qCInfo(lcMain) << "Already running, exiting...";
        if (app.isSessionRestored()) {
            qCInfo(lcMain) << "Session was restored, don't notify app!";
            return -1;
        }
        const QStringList args = withAbsolutePaths(app.arguments());
        const QString message = args.size() > 1
            ? QStringLiteral("MSG_PARSEOPTIONS:") + args.join(QLatin1Char('|'))
            : QStringLiteral("MSG_SHOWMAINDIALOG");
        if (!app.sendMessage(message, messageTimeoutMs)) {
            if (AccountSetupCommandLineManager::instance()->isCommandLineParsed())
                std::fprintf(stderr, "The account set-up could not be handed to the running %s.\n",
                    qPrintable(Theme::instance()->appNameGUI()));
            return -1;
        }
        if (AccountSetupCommandLineManager::instance()->isCommandLineParsed()) {
            std::fprintf(stderr, "The account set-up was handed to the running %s, which shows its outcome in the tray.\n",
                qPrintable(Theme::instance()->appNameGUI()));
        }
        return 0;
    }

    // An account set-up from the command line runs without a person: no
    // window opens while it waits for the tray.
    if (!app.unattended())
        waitForSystemTray(app);
    if (app.quitRequested())
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    const int status = app.exec();

    // Pictures from a server are decoded in processes of their own: those
    // still at work are ended, and nothing waits for a picture.
    if (!Pictures::stopDecoding(decodeWaitAtQuitMs))
        qCWarning(lcMain) << "A picture decoder did not end when told to";
    return status;
}
