#include <QtTest>

#include <QProcess>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <sys/types.h>

// The README's GUI demo, `scripts/demo.sh --gui`, run against the built
// tree under Xvfb with a keyring of its own: the demo folder is synchronised
// both ways, the program shows its tray window (or its icon in a tray), the
// password is in the keychain, and whichever way the demo ends (Ctrl-C in the
// terminal, or the tray icon's Exit) its processes, keychain entries and
// temporary folder are gone.
class TestDemo : public QObject
{
    Q_OBJECT

    struct Tool {
        int exitCode = -1;
        QByteArray out;
    };

    static Tool run(const QString &program, const QStringList &args)
    {
        QProcess p;
        p.start(program, args);
        Tool result;
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished();
            return result;
        }
        result.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        result.out = p.readAllStandardOutput();
        return result;
    }

    // A process that exists and is not a zombie waiting for its parent.
    static bool isAlive(qint64 pid)
    {
        if (pid <= 0)
            return false;
        if (::kill(static_cast<pid_t>(pid), 0) != 0)
            return errno != ESRCH;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray line = stat.readAll();
        const int end = line.lastIndexOf(')');
        return end < 0 || line.mid(end + 2, 1) != "Z";
    }

    // The first group of `pattern` in the demo's output, one line at a time.
    static QString printed(const QByteArray &output, const QString &pattern)
    {
        const auto match = QRegularExpression(pattern, QRegularExpression::MultilineOption).match(QString::fromUtf8(output));
        return match.hasMatch() ? match.captured(1) : QString();
    }

    // The places of the visible windows of that class (the program's, by
    // its file name) or name ("panel", the tray's).
    static QList<QRect> visibleWindows(const QString &option, const QString &value)
    {
        QList<QRect> rects;
        const Tool search = run(QStringLiteral("xdotool"),
            { QStringLiteral("search"), QStringLiteral("--onlyvisible"), option, QLatin1Char('^') + value + QLatin1Char('$') });
        for (const QByteArray &id : search.out.split('\n')) {
            if (id.trimmed().isEmpty())
                continue;
            const Tool geometry = run(QStringLiteral("xdotool"),
                { QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::fromLatin1(id.trimmed()) });
            QHash<QByteArray, int> values;
            for (const QByteArray &line : geometry.out.split('\n')) {
                const int eq = line.indexOf('=');
                if (eq > 0)
                    values.insert(line.left(eq), line.mid(eq + 1).toInt());
            }
            rects.append(QRect(values.value("X"), values.value("Y"), values.value("WIDTH"), values.value("HEIGHT")));
        }
        return rects;
    }

    static QList<QRect> programWindows() { return visibleWindows(QStringLiteral("--class"), QStringLiteral("brennova")); }

    // The program's windows differ in size: the tray icon is a few dozen
    // pixels, the icon's menu a few entries high, the tray window some
    // hundred pixels each way.
    static bool shows(bool (*kind)(const QRect &))
    {
        const auto rects = programWindows();
        return std::any_of(rects.cbegin(), rects.cend(), kind);
    }
    static bool isTrayWindow(const QRect &r) { return r.width() >= 300 && r.height() >= 300; }
    static bool isIcon(const QRect &r) { return r.width() >= 16 && r.width() <= 64 && r.height() >= 16 && r.height() <= 64; }
    static bool isMenu(const QRect &r) { return r.width() >= 100 && r.height() >= 60 && r.height() < 300; }

    static QRect trayPanel()
    {
        const auto rects = visibleWindows(QStringLiteral("--name"), QStringLiteral("panel"));
        return rects.isEmpty() ? QRect() : rects.first();
    }

    static bool clickAt(const QPoint &point, int button)
    {
        return run(QStringLiteral("xdotool"),
                   { QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y()), QStringLiteral("click"),
                       QString::number(button) })
                   .exitCode
            == 0;
    }

    // The keys of the program's entries; the keyring is this test's own, so
    // all of them can be listed. Their secrets stay out of the test's output.
    static QByteArray keychainEntries()
    {
        const Tool search = run(QStringLiteral("secret-tool"),
            { QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("server"), QStringLiteral("Brennova") });
        QByteArray keys;
        for (const QByteArray &line : search.out.split('\n')) {
            if (line.startsWith("attribute.user"))
                keys += line + '\n';
        }
        return keys;
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("BRENNOVA_DEMO") || qEnvironmentVariableIsEmpty("BUILD_DIR"))
            QSKIP("BRENNOVA_DEMO and BUILD_DIR must name the demo script and the build folder");
        for (const char *tool : { "xdotool", "secret-tool", "curl" }) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QString::fromLatin1(tool))));
        }
    }

    void guiDemoShowsTheSyncedAccountAndRemovesWhatItMade_data()
    {
        // Without a system tray the program opens its window by itself and
        // the demo ends with Ctrl-C; in a tray (trayer) the program shows its
        // icon, and the icon menu's last entry ends the program and the demo.
        QTest::addColumn<bool>("tray");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("no tray, Ctrl-C in the terminal") << false << 130;
        QTest::newRow("tray, its Exit entry") << true << 0;
    }

    void guiDemoShowsTheSyncedAccountAndRemovesWhatItMade()
    {
        QFETCH(bool, tray);
        QFETCH(int, exitCode);

        QProcess trayer;
        auto stopTrayer = qScopeGuard([&] {
            trayer.terminate();
            trayer.waitForFinished(5000);
        });
        if (tray) {
            if (QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty())
                QSKIP("trayer is not installed");
            // A tray of one icon at the bottom right corner, where the program
            // expects the taskbar: its panel is the icon's place.
            trayer.start(QStringLiteral("trayer"), { QStringLiteral("--edge"), QStringLiteral("bottom"), QStringLiteral("--align"),
                                                      QStringLiteral("right"), QStringLiteral("--height"), QStringLiteral("32"),
                                                      QStringLiteral("--widthtype"), QStringLiteral("request") });
            QVERIFY(trayer.waitForStarted(10000));
            QTRY_VERIFY_WITH_TIMEOUT(!trayPanel().isNull(), 20000);
        }

        QProcess demo;
        demo.setProcessChannelMode(QProcess::MergedChannels);
        QByteArray output;
        connect(&demo, &QProcess::readyRead, this, [&] { output += demo.readAll(); });
        demo.start(QStringLiteral("bash"), { qEnvironmentVariable("BRENNOVA_DEMO"), QStringLiteral("--gui") });
        QVERIFY(demo.waitForStarted());
        auto stopDemo = qScopeGuard([&] {
            if (demo.state() != QProcess::NotRunning) {
                ::kill(static_cast<pid_t>(demo.processId()), SIGTERM);
                demo.waitForFinished(60000);
            }
        });

        QTRY_VERIFY2_WITH_TIMEOUT(output.contains("== Brennova is running") || demo.state() == QProcess::NotRunning,
            output.constData(), 120000);
        QVERIFY2(demo.state() == QProcess::Running, output.constData());
        QVERIFY2(!output.contains("== Building"), "the demo rebuilt the tree it was given");

        const QString work = printed(output, QStringLiteral("^== Temporary folder: (.+)$"));
        const QString url = printed(output, QStringLiteral("^== Test server for user 'demo' at (\\S+) "));
        const qint64 serverPid = printed(output, QStringLiteral("^== Test server .*\\(process (\\d+)\\)$")).toLongLong();
        const qint64 programPid = printed(output, QStringLiteral("^== Brennova is running \\(process (\\d+)\\)")).toLongLong();
        const QString local = printed(output, QStringLiteral("its folder is (.+)$"));
        QVERIFY2(!work.isEmpty() && !url.isEmpty() && serverPid > 0 && programPid > 0 && !local.isEmpty(), output.constData());
        QVERIFY(local.startsWith(work + QLatin1Char('/')));

        // Both ways: the server's file comes down, the local one goes up.
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(local + QStringLiteral("/FromServer/welcome.txt")), output.constData(), 60000);
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(work + QStringLiteral("/server/demo/hello.txt")), output.constData(), 60000);
        QTRY_VERIFY2_WITH_TIMEOUT(output.contains("== The demo folder is synchronised"), output.constData(), 30000);

        QVERIFY(isAlive(programPid));
        // Without a tray the window opens by itself; in a tray the icon
        // shows and the window waits for it to be clicked.
        if (tray) {
            QTRY_VERIFY_WITH_TIMEOUT(shows(isIcon), 30000);
            QVERIFY(!shows(isTrayWindow));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(shows(isTrayWindow), 30000);
        }

        // The password is in the keychain, never on the running program's
        // command line.
        const Tool lookup = run(QStringLiteral("secret-tool"),
            { QStringLiteral("lookup"), QStringLiteral("server"), QStringLiteral("Brennova"), QStringLiteral("user"),
                QStringLiteral("Brennova_demo:%1/:0").arg(url) });
        QCOMPARE(lookup.exitCode, 0);
        QVERIFY(!lookup.out.isEmpty());
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(programPid));
        QVERIFY(cmdline.open(QIODevice::ReadOnly));
        const QByteArray arguments = cmdline.readAll();
        QVERIFY(!arguments.contains("--apppassword"));
        QVERIFY(!arguments.contains(lookup.out));

        if (tray) {
            // The panel holds the one icon, so its centre is the icon's. Its
            // menu ends with "Exit Brennova"; Up from a fresh menu picks the
            // last entry.
            QVERIFY(clickAt(trayPanel().center(), 3));
            QTRY_VERIFY_WITH_TIMEOUT(shows(isMenu), 30000);
            QCOMPARE(run(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Return") }).exitCode, 0);
        } else {
            // Ctrl-C reaches the script; its background children ignore it.
            QCOMPARE(::kill(static_cast<pid_t>(demo.processId()), SIGINT), 0);
        }
        QTRY_VERIFY_WITH_TIMEOUT(demo.state() == QProcess::NotRunning, 60000);
        QVERIFY2(demo.exitStatus() == QProcess::NormalExit, output.constData());
        QCOMPARE(demo.exitCode(), exitCode);
        QVERIFY2(output.contains("== Demo ended"), output.constData());

        QVERIFY(!QFileInfo::exists(work));
        QVERIFY(!isAlive(programPid));
        QVERIFY(!isAlive(serverPid));
        QVERIFY(programWindows().isEmpty());
        const QByteArray left = keychainEntries();
        QVERIFY2(left.isEmpty(), left.constData());
        // Nothing landed in the home folder's configuration either.
        const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        QVERIFY(!QFileInfo::exists(config + QStringLiteral("/Brennova")));
        QVERIFY(!QFileInfo::exists(config + QStringLiteral("/gtk-3.0/bookmarks")));
    }
};

QTEST_GUILESS_MAIN(TestDemo)
#include "testdemo.moc"
