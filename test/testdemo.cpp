#include <QtTest>

#include <QProcess>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <sys/types.h>

// The README's GUI demo, `scripts/demo.sh --gui`, run against the built
// tree under Xvfb with a keyring of its own: the demo folder is synchronised
// both ways, the program shows its window with the account, and whichever
// way the demo ends (Ctrl-C in the terminal, or the program quitting) its
// processes, keychain entries and temporary folder are gone.
class TestDemo : public QObject
{
    Q_OBJECT

    struct Tool {
        int exitCode = -1;
        QByteArray out;
    };

    static Tool run(const QString &program, const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        QProcess p;
        p.setProcessEnvironment(env);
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

    static bool visibleWindowNamed(const QString &name)
    {
        const Tool search = run(QStringLiteral("xdotool"),
            { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QLatin1Char('^') + name + QLatin1Char('$') });
        return search.exitCode == 0 && !search.out.trimmed().isEmpty();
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
        QTest::addColumn<QString>("ending");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("Ctrl-C in the terminal") << QStringLiteral("interrupt") << 130;
        QTest::newRow("the program quits") << QStringLiteral("quit") << 0;
    }

    void guiDemoShowsTheSyncedAccountAndRemovesWhatItMade()
    {
        QFETCH(QString, ending);
        QFETCH(int, exitCode);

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

        // Without a system tray the program opens its window by itself.
        QVERIFY(isAlive(programPid));
        QTRY_VERIFY_WITH_TIMEOUT(visibleWindowNamed(QStringLiteral("Brennova")), 30000);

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
        QVERIFY2(!arguments.contains("--apppassword") && !arguments.contains(lookup.out), arguments.constData());

        if (ending == QLatin1String("interrupt")) {
            // Ctrl-C reaches the script; its background children ignore it.
            QCOMPARE(::kill(static_cast<pid_t>(demo.processId()), SIGINT), 0);
        } else {
            // A second start with --quit reaches the demo's instance through
            // its own runtime folder and ends the event loop, as the tray's
            // Quit does.
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("XDG_CONFIG_HOME"), work + QStringLiteral("/xdg/config"));
            env.insert(QStringLiteral("XDG_DATA_HOME"), work + QStringLiteral("/xdg/data"));
            env.insert(QStringLiteral("XDG_CACHE_HOME"), work + QStringLiteral("/xdg/cache"));
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), work + QStringLiteral("/xdg/runtime"));
            QCOMPARE(run(qEnvironmentVariable("BUILD_DIR") + QStringLiteral("/bin/brennova"), { QStringLiteral("--quit") }, env).exitCode, 0);
        }
        QTRY_VERIFY_WITH_TIMEOUT(demo.state() == QProcess::NotRunning, 60000);
        QVERIFY2(demo.exitStatus() == QProcess::NormalExit, output.constData());
        QCOMPARE(demo.exitCode(), exitCode);
        QVERIFY2(output.contains("== Demo ended"), output.constData());

        QVERIFY(!QFileInfo::exists(work));
        QVERIFY(!isAlive(programPid));
        QVERIFY(!isAlive(serverPid));
        QVERIFY(!visibleWindowNamed(QStringLiteral("Brennova")));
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
