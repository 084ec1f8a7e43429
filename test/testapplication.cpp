#include <QtTest>

#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <qt5keychain/keychain.h>

#include "accountstatetesting.h"
#include "buildspeed.h"
#include "creds/abstractcredentials.h"
#include "davtree.h"
#include "httpfrontend.h"
#include "programrun.h"
#include "singleinstance.h"
#include "sqldatabase.h"
#include "testserver.h"
#include "theme.h"
#include "vfs.h"

using namespace VYC;
using namespace VYC::Test;

// The brennova program as a user starts it (programrun.h), with a private
// home for each test function. The server is the test server over HTTP on
// 127.0.0.1, served from this process.
namespace {

const QString appPassword = QStringLiteral("app-pw-Zq81x");
const QString fullVersion = QStringLiteral("3.9.3stable-Linux (build 20230819)");

// The .qm file header; a file with nothing after it loads as an empty
// translation.
const QByteArray qmMagic = QByteArray::fromHex("3cb86418caef9c95cd211cbf60a1bddd");

} // namespace

class TestApplication : public QObject, public ProgramUnderTest
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _home;
    QString _program;

    QString configDir() const { return home() + QStringLiteral("/.config/Brennova"); }
    QString configFile() const { return configDir() + QStringLiteral("/brennova.cfg"); }

    // alice with her app password and one file on the server, which pushes
    // nothing.
    void addAliceWithAFile(TestServer &server)
    {
        server.addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A."));
        server.addAppPassword(QStringLiteral("alice"), appPassword);
        withoutPushChannel(server);
        server.files(QStringLiteral("alice"))->putFile(QStringLiteral("Docs/a.txt"), "hello from the server", 1500000000);
    }

    // Sets alice's account up from the command line with syncDir as its
    // folder.
    ProgramRun setUpAlice(const QUrl &url, const QString &syncDir, const QStringList &extra = {})
    {
        return run(QStringList { QStringLiteral("--logfile"), logFile(), QStringLiteral("--serverurl"), url.toString(),
                       QStringLiteral("--userid"), QStringLiteral("alice"), QStringLiteral("--apppassword"), appPassword,
                       QStringLiteral("--localdirpath"), syncDir }
                + extra,
            environment());
    }

    // The process ids of the children of the process `pid` that run the
    // picture decoder's program.
    static QStringList pictureDecoderChildrenOf(qint64 pid)
    {
        QStringList found;
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
        for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile children(tasks.filePath(task + QStringLiteral("/children")));
            if (!children.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray &child : children.readAll().split(' ')) {
                const QString id = QString::fromLatin1(child.trimmed());
                QFile comm(QStringLiteral("/proc/%1/comm").arg(id));
                if (!id.isEmpty() && comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("brennova-pictur"))
                    found.append(id);
            }
        }
        return found;
    }

    // The process ids of the picture decoders at work for the program with
    // that process id: the children of its decoder server.
    static QStringList pictureDecodersOf(qint64 pid)
    {
        QStringList found;
        for (const QString &server : pictureDecoderChildrenOf(pid))
            found += pictureDecoderChildrenOf(server.toLongLong());
        return found;
    }

    // Files the program left in the places it keeps settings, data, logs
    // and sockets.
    QStringList filesLeft() const
    {
        QStringList found;
        const QStringList dirs { home() + QStringLiteral("/.config"), home() + QStringLiteral("/.local"),
            runtimeDir() + QStringLiteral("/brennova") };
        for (const QString &dir : dirs) {
            QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            while (it.hasNext())
                found << it.next();
        }
        if (QFile::exists(logFile()))
            found << logFile();
        return found;
    }

    // Starts the program for a normal run and waits until it serves.
    QProcess *startRunning(const QStringList &extraArgs = {})
    {
        QProcess *process = start(QStringList { QStringLiteral("--logfile"), logFile() } + extraArgs, environment());
        [&] { QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("No configured folders yet")), 30000); }();
        return process;
    }

    void writeSettings(const QMap<QString, QVariant> &values, const QString &file = QString())
    {
        QDir().mkpath(configDir());
        QSettings settings(file.isEmpty() ? configFile() : configDir() + QLatin1Char('/') + file, QSettings::IniFormat);
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            settings.setValue(it.key(), it.value());
        settings.sync();
    }

    QStringList backups() const
    {
        return QDir(configDir()).entryList({ QStringLiteral("*.backup_*") }, QDir::Files, QDir::Name);
    }

private slots:
    void initTestCase()
    {
        // Keychain keys carry the program's name.
        QCoreApplication::setApplicationName(QStringLiteral("Brennova"));
        QString why;
        _program = programFromEnvironment(&why);
        QVERIFY2(!_program.isEmpty(), qPrintable(why));
        setProgram(_program);
    }

    void init()
    {
        _home = std::make_unique<QTemporaryDir>();
        QVERIFY(_home->isValid());
        QVERIFY(setHome(_home->path()));
    }

    // Help and version end the program with their text on standard output
    // and nothing else; a bad option ends it with a hint and exit code 1,
    // before anything is written.
    void optionsThatEndTheProgram_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("hint"); // on standard error
        QTest::addColumn<QString>("output"); // on standard output

        const QString helpText = QStringLiteral("File synchronisation desktop utility.");
        QTest::newRow("help") << QStringList { QStringLiteral("--help") } << 0 << QString() << helpText;
        QTest::newRow("-h") << QStringList { QStringLiteral("-h") } << 0 << QString() << helpText;
        QTest::newRow("help stops parsing") << QStringList { QStringLiteral("--help"), QStringLiteral("--bogus") } << 0
                                            << QString() << QStringLiteral("--forcelegacyconfigimport  : forcefully import");
        QTest::newRow("version") << QStringList { QStringLiteral("--version") } << 0 << QString()
                                 << QStringLiteral("Brennova version ") + fullVersion;
        QTest::newRow("-v") << QStringList { QStringLiteral("-v") } << 0 << QString() << QStringLiteral("Brennova version ");

        QTest::newRow("unknown before help") << QStringList { QStringLiteral("--bogus"), QStringLiteral("--help") } << 1
                                             << QStringLiteral("Unrecognized option '--bogus'") << QString();
        QTest::newRow("logfile followed by option") << QStringList { QStringLiteral("--logfile"), QStringLiteral("--logdir"), QStringLiteral("x") }
                                                    << 1 << QStringLiteral("Log file not specified") << QString();
        QTest::newRow("logdir at the end") << QStringList { QStringLiteral("--logdir") } << 1 << QStringLiteral("Log dir not specified") << QString();
        QTest::newRow("logexpire at the end") << QStringList { QStringLiteral("--logexpire") } << 1
                                              << QStringLiteral("Log expiration not specified") << QString();
        QTest::newRow("confdir at the end") << QStringList { QStringLiteral("--confdir") } << 1
                                            << QStringLiteral("Path for confdir not specified") << QString();
        QTest::newRow("confdir is a file") << QStringList { QStringLiteral("--confdir"), QStringLiteral("/dev/null") } << 1
                                           << QStringLiteral("Invalid path passed to --confdir") << QString();
        QTest::newRow("override url of another scheme") << QStringList { QStringLiteral("--overrideserverurl"), QStringLiteral("ftp://host/") }
                                                        << 1 << QStringLiteral("Invalid URL passed to --overrideserverurl") << QString();
        QTest::newRow("override local dir missing") << QStringList { QStringLiteral("--overridelocaldir") } << 1
                                                    << QStringLiteral("Invalid URL passed to --overridelocaldir") << QString();
        QTest::newRow("userid last") << QStringList { QStringLiteral("--userid") } << 1 << QStringLiteral("userid not specified") << QString();
        QTest::newRow("apppassword followed by option") << QStringList { QStringLiteral("--apppassword"), QStringLiteral("--userid"), QStringLiteral("u") }
                                                        << 1 << QStringLiteral("apppassword not specified") << QString();
        QTest::newRow("serverurl last") << QStringList { QStringLiteral("--serverurl") } << 1 << QStringLiteral("serverurl not specified") << QString();
        QTest::newRow("localdirpath last") << QStringList { QStringLiteral("--localdirpath") } << 1 << QStringLiteral("basedir not specified") << QString();
        QTest::newRow("remotedirpath last") << QStringList { QStringLiteral("--remotedirpath") } << 1 << QStringLiteral("remotedir not specified") << QString();
        QTest::newRow("isvfsenabled last") << QStringList { QStringLiteral("--isvfsenabled") } << 1
                                           << QStringLiteral("isvfsenabled not specified") << QString();
        // A bad option after one that would create a folder leaves no folder either.
        QTest::newRow("confdir then unknown") << QStringList { QStringLiteral("--confdir"), QStringLiteral("@HOME@/.config/elsewhere"), QStringLiteral("-x") }
                                              << 1 << QStringLiteral("Unrecognized option '-x'") << QString();
    }
    void optionsThatEndTheProgram()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, hint);
        QFETCH(QString, output);
        args.replaceInStrings(QStringLiteral("@HOME@"), home());

        const auto result = run(args, environment());
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, exitCode);
        QCOMPARE(report(QStringLiteral("BOX")), QStringList());
        QCOMPARE(report(QStringLiteral("WINDOW")), QStringList());
        if (output.isEmpty())
            QCOMPARE(result.standardOutput, QString());
        else
            QVERIFY2(result.standardOutput.contains(output), qPrintable(result.standardOutput));
        if (hint.isEmpty()) {
            QVERIFY(!result.standardError.contains(QStringLiteral("--help' for more information")));
        } else {
            QVERIFY2(result.standardError.contains(hint + QLatin1Char('\n')), qPrintable(result.standardError));
            QVERIFY(result.standardError.contains(QStringLiteral("Try 'brennova --help' for more information\n")));
        }
        // No logging, migration, restore or instance was set up.
        QCOMPARE(filesLeft(), QStringList());
        QVERIFY(!QFileInfo::exists(home() + QStringLiteral("/.config/elsewhere")));
    }

    // Help and version are texts for a terminal: they need no display.
    void helpAndVersionNeedNoDisplay_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("output");
        QTest::newRow("help") << QStringLiteral("--help") << QStringLiteral("--confdir <dirname>        : Use the given configuration folder.\n");
        QTest::newRow("version") << QStringLiteral("--version") << QStringLiteral("Brennova version ") + fullVersion + QLatin1Char('\n');
    }
    void helpAndVersionNeedNoDisplay()
    {
        QFETCH(QString, option);
        QFETCH(QString, output);
        auto env = environment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // The platform a desktop session would pick.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        const auto result = run({ option }, env);
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.standardOutput.contains(output), qPrintable(result.standardOutput + result.standardError));
        QCOMPARE(filesLeft(), QStringList());
    }

    // A second start hands its command line to the running one and ends;
    // the running one takes what it accepts and ignores the rest.
    void secondStartHandsOverToTheRunningOne()
    {
        QProcess *first = startRunning({ QStringLiteral("--userid"), QStringLiteral("bob"), QStringLiteral("--apppassword"), appPassword });
        if (QTest::currentTestFailed())
            return;
        QSignalSpy firstFinished(first, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));

        // The app password given at the start is masked in the log.
        QVERIFY(log().contains(QStringLiteral("--apppassword, ***")));
        QVERIFY(!log().contains(appPassword));

        // Without arguments: a request for the main dialog, too early after
        // the first start to be taken seriously.
        auto result = run({}, environment());
        QCOMPARE(result.exitCode, 0);
        QTRY_VERIFY(log().contains(QStringLiteral("Running for ")));
        // On a slow machine the second start may come after the grace time,
        // and then the request is taken.
        const auto running = QRegularExpression(QStringLiteral("Running for ([0-9.]+) sec")).match(log());
        QVERIFY(running.hasMatch());
        if (running.captured(1).toDouble() < 10.0)
            QTRY_VERIFY(log().contains(QStringLiteral("Ignoring MSG_SHOWMAINDIALOG")));

        // A second start refuses a bad option itself and sends nothing.
        result = run({ QStringLiteral("--logdebug"), QStringLiteral("--bogus") }, environment());
        QCOMPARE(result.exitCode, 1);
        QVERIFY(result.standardError.contains(QStringLiteral("Unrecognized option '--bogus'")));

        // Options the running instance refuses change nothing there and it
        // goes on; sent here as another program of this user could.
        {
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir()));
            SingleInstance sender(QStringLiteral("Brennova"));
            QVERIFY(sender.isRunning());
            QVERIFY(sender.sendMessage(QStringLiteral("MSG_PARSEOPTIONS:brennova|--logdebug|--bogus"), 5000));
        }
        QTRY_VERIFY(log().contains(QStringLiteral("Ignoring the options of another start: \"Unrecognized option '--bogus'\"")));
        QCOMPARE(first->state(), QProcess::Running);

        // Accepted options re-run the log set-up; the log file they leave
        // as it is keeps what it holds.
        result = run({ QStringLiteral("--background") }, environment());
        QCOMPARE(result.exitCode, 0);
        QTRY_COMPARE(log().count(QStringLiteral("Arguments:")), 2);
        QVERIFY(log().contains(QStringLiteral("No configured folders yet")));
        QCOMPARE(first->state(), QProcess::Running);

        // Another start can move the running one's log.
        const QString secondLog = home() + QStringLiteral("/second.log");
        result = run({ QStringLiteral("--logfile"), secondLog }, environment());
        QCOMPARE(result.exitCode, 0);
        QTRY_VERIFY(readAll(secondLog).contains(QStringLiteral("Arguments:")));
        QCOMPARE(first->state(), QProcess::Running);

        // "--quit" ends the running one.
        result = run({ QStringLiteral("--quit") }, environment());
        QCOMPARE(result.exitCode, 0);
        QVERIFY(firstFinished.wait(30000) || !firstFinished.isEmpty());
        QCOMPARE(first->exitStatus(), QProcess::NormalExit);
        QCOMPARE(first->exitCode(), 0);
        QVERIFY(!log().contains(appPassword));
        QVERIFY(!readAll(secondLog).contains(appPassword));
    }

    // A virtual file named on the command line outside every synchronised
    // folder is only logged.
    void virtualFileOutsideFoldersIsOnlyLogged()
    {
        const QString file = home() + QStringLiteral("/elsewhere/report.pdf.Brennova_virtual");
        QProcess *program = startRunning({ file });
        if (QTest::currentTestFailed())
            return;
        QSignalSpy finished(program, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        QTRY_VERIFY(log().contains(QStringLiteral("Can't find sync folder for")));
        QVERIFY(log().contains(file));
        QCOMPARE(run({ QStringLiteral("--quit") }, environment()).exitCode, 0);
        QVERIFY(finished.wait(30000) || !finished.isEmpty());
        QCOMPARE(program->exitCode(), 0);
    }

    // An edit-locally link on the command line is written to the log with
    // the other arguments; its token opens the file to whoever holds it, so
    // only its length may appear there.
    void editLocallyTokenStaysOutOfTheLog()
    {
        const QString token = QStringLiteral("EditLocallyToken").repeated(8);
        auto env = environment();
        env.insert(QStringLiteral("BRENNOVA_TEST_REJECT"), QStringLiteral("fernwoldWizard"));
        QProcess *program = start({ QStringLiteral("--logfile"), logFile(),
                                      QStringLiteral("zv://open/alice/Docs/a.txt?token=") + token },
            env);
        QSignalSpy finished(program, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        // The link was taken up: without an account it is refused.
        QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("Could not find an account")), 30000);
        QVERIFY(log().contains(QStringLiteral("zv://open/alice/Docs/a.txt?token=[128 characters]")));
        QVERIFY(!log().contains(token));
        QCOMPARE(run({ QStringLiteral("--quit") }, environment()).exitCode, 0);
        QVERIFY(finished.wait(30000) || !finished.isEmpty());
        QCOMPARE(program->exitCode(), 0);
        QVERIFY(!log().contains(token));
    }

    // Without an account the program opens the account wizard at start-up,
    // with scheduled syncing paused; closing the wizard leaves the program
    // running without opening another one.
    void wizardOpensWithoutAnAccount()
    {
        auto env = environment();
        env.insert(QStringLiteral("BRENNOVA_TEST_REJECT"), QStringLiteral("fernwoldWizard"));
        QProcess *program = start({ QStringLiteral("--logfile"), logFile() }, env);
        QSignalSpy finished(program, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        QTRY_VERIFY_WITH_TIMEOUT(report(QStringLiteral("DIALOG")).contains(QStringLiteral("fernwoldWizard")), 30000);
        QVERIFY(log().contains(QStringLiteral("Scheduled syncing paused for the account set-up")));
        QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("Rejected the new config, use the old!")), 30000);
        QCOMPARE(program->state(), QProcess::Running);
        QCOMPARE(report(QStringLiteral("DIALOG")), QStringList { QStringLiteral("fernwoldWizard") });
        QCOMPARE(run({ QStringLiteral("--quit") }, environment()).exitCode, 0);
        QVERIFY(finished.wait(30000) || !finished.isEmpty());
        QCOMPARE(program->exitCode(), 0);
    }

    // A quit that arrives while start-up waits in a dialog still ends the
    // program once its main loop runs.
    // A quit handed over by another start ends the run's log where it is:
    // the program begins no next log file on its way out, which would first
    // compress the current one; the lines of its end close the run's log.
    void quitKeepsTheRunsLog()
    {
        const QString logDir = home() + QStringLiteral("/logs");
        QProcess *program = start({ QStringLiteral("--logdir"), logDir }, environment());
        QSignalSpy finished(program, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        const auto logs = [&logDir] { return QDir(logDir).entryList(QDir::Files, QDir::Name); };
        const auto runLog = [&] { return logs().isEmpty() ? QString() : readAll(logDir + QLatin1Char('/') + logs().last()); };
        QTRY_VERIFY_WITH_TIMEOUT(runLog().contains(QStringLiteral("No configured folders yet")), 30000);
        const QStringList before = logs();
        QCOMPARE(before.size(), 1);

        QCOMPARE(run({ QStringLiteral("--quit") }, environment()).exitCode, 0);
        QVERIFY(finished.wait(30000) || !finished.isEmpty());
        QCOMPARE(program->exitCode(), 0);
        QCOMPARE(logs(), before);
        QVERIFY2(runLog().contains(QStringLiteral("Saved all account settings")), qPrintable(runLog().right(2000)));
    }

    void quitDuringAStartUpDialogIsNotLost()
    {
        // A legacy client's file: the question whether to import it stays
        // open.
        const QString legacyPath = home() + QStringLiteral("/.local/share/Fernwold/fernwold.cfg");
        QVERIFY(QDir().mkpath(QFileInfo(legacyPath).path()));
        {
            QFile file(legacyPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[Accounts]\n0\\url=http://127.0.0.1:9/\n");
        }
        QProcess *first = start({ QStringLiteral("--logfile"), logFile() }, environment(QStringLiteral("-")));
        QSignalSpy finished(first, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        QTRY_VERIFY_WITH_TIMEOUT(!report(QStringLiteral("BOX")).filter(QStringLiteral("Should an account import be attempted?")).isEmpty(), 30000);
        QCOMPARE(run({ QStringLiteral("--quit") }, environment()).exitCode, 0);
        QVERIFY(finished.wait(30000) || !finished.isEmpty());
        QCOMPARE(first->exitStatus(), QProcess::NormalExit);
        QCOMPARE(first->exitCode(), 0);
    }

    void killedInstanceDoesNotBlockTheNextStart()
    {
        QProcess *first = startRunning();
        if (QTest::currentTestFailed())
            return;
        first->kill();
        QVERIFY(first->waitForFinished());
        QFile::remove(logFile());

        QProcess *second = startRunning();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!log().contains(QStringLiteral("Already running")));
        QSignalSpy secondFinished(second, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        QCOMPARE(run({ QStringLiteral("--quit") }, environment()).exitCode, 0);
        QVERIFY(secondFinished.wait(30000) || !secondFinished.isEmpty());
        QCOMPARE(second->exitCode(), 0);
    }

    // An instance holds the lock but cannot be reached: the second start
    // reports it with -1.
    void unreachableInstanceEndsWithMinusOne_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no arguments") << QStringList();
        QTest::newRow("with arguments") << QStringList { QStringLiteral("--background") };
    }
    void unreachableInstanceEndsWithMinusOne()
    {
        QFETCH(QStringList, args);
        QVERIFY(QDir().mkpath(runtimeDir() + QStringLiteral("/brennova")));
        QLockFile held(runtimeDir() + QStringLiteral("/brennova/Brennova.lock"));
        QVERIFY(held.tryLock(0));
        const auto result = run(args, environment());
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 255);
    }

    // The program's own translation is chosen by the user's languages; a
    // language without a file gives way to English, which needs none.
    void translationFollowsTheUsersLanguages_data()
    {
        QTest::addColumn<bool>("germanFile");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("German file present") << true << QStringLiteral("de_DE");
        QTest::newRow("no German file") << false << QStringLiteral("en_US");
    }
    void translationFollowsTheUsersLanguages()
    {
        QFETCH(bool, germanFile);
        QFETCH(QString, chosen);
        // A copy of the program outside the build tree reads its
        // translations from "i18n" beside it.
        const QString programDir = home() + QStringLiteral("/prog");
        QVERIFY(QDir().mkpath(programDir + QStringLiteral("/i18n")));
        const QString program = programDir + QStringLiteral("/brennova");
        QVERIFY(QFile::copy(_program, program));
        if (germanFile) {
            QFile qm(programDir + QStringLiteral("/i18n/client_de.qm"));
            QVERIFY(qm.open(QIODevice::WriteOnly));
            qm.write(qmMagic);
        }
        auto env = environment();
        env.insert(QStringLiteral("LANG"), QStringLiteral("de_DE.UTF-8"));
        env.insert(QStringLiteral("LANGUAGE"), QStringLiteral("de_DE:en_US"));
        // The override options end the program right after the set-up.
        const auto result = run({ QStringLiteral("--logfile"), logFile(), QStringLiteral("--overrideserverurl"), QStringLiteral("http://127.0.0.1:9/") },
            env, program);
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(log().contains(QStringLiteral("Using \"%1\" translation").arg(chosen)), qPrintable(log()));
        QCOMPARE(log().count(QStringLiteral("translation")), 1);
        QVERIFY(!log().contains(QStringLiteral("Running from build location")));
    }

    // What the migration does with the settings files of one start.
    void migrationBacksUpAndRecordsTheVersion_data()
    {
        QTest::addColumn<QString>("recordedVersion"); // empty: none recorded
        QTest::addColumn<int>("accountsVersion"); // 0: no "Accounts" group
        QTest::addColumn<int>("accountVersion"); // of account 0; 0: none
        QTest::addColumn<QString>("backupSuffix"); // empty: no backup expected
        QTest::newRow("first start") << QString() << 0 << 0 << QStringLiteral("");
        QTest::newRow("older version") << QStringLiteral("3.8.1stable-Linux (build 20230101)") << 2 << 1
                                       << QStringLiteral("_3.8.1stable-Linux (build 20230101)");
        QTest::newRow("same version, too new accounts") << fullVersion << 3 << 0 << QLatin1Char('_') + fullVersion;
        QTest::newRow("same version, only one account too new") << fullVersion << 2 << 2 << QStringLiteral("-");
        QTest::newRow("same version, nothing to do") << fullVersion << 2 << 1 << QStringLiteral("-");
    }
    void migrationBacksUpAndRecordsTheVersion()
    {
        QFETCH(QString, recordedVersion);
        QFETCH(int, accountsVersion);
        QFETCH(int, accountVersion);
        QFETCH(QString, backupSuffix);
        QMap<QString, QVariant> values { { QStringLiteral("marker"), 7 } };
        if (!recordedVersion.isEmpty())
            values.insert(QStringLiteral("clientVersion"), recordedVersion);
        if (accountsVersion)
            values.insert(QStringLiteral("Accounts/version"), accountsVersion);
        if (accountVersion) {
            values.insert(QStringLiteral("Accounts/0/version"), accountVersion);
            values.insert(QStringLiteral("Accounts/0/url"), QStringLiteral("http://127.0.0.1:9/"));
        }
        writeSettings(values);

        const auto result = run({ QStringLiteral("--overrideserverurl"), QStringLiteral("http://127.0.0.1:9/") }, environment());
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(report(QStringLiteral("BOX")), QStringList());

        const auto found = backups();
        if (backupSuffix == QLatin1String("-")) {
            QCOMPARE(found, QStringList());
        } else {
            QCOMPARE(found.size(), 1);
            const QRegularExpression name(QRegularExpression::anchoredPattern(
                QStringLiteral("brennova\\.cfg\\.backup_\\d{8}_\\d{6}") + QRegularExpression::escape(backupSuffix)));
            QVERIFY2(name.match(found.first()).hasMatch(), qPrintable(found.first()));
        }
        QSettings settings(configFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("clientVersion")).toString(), fullVersion);
        QCOMPARE(settings.value(QStringLiteral("marker")).toInt(), 7);
        // Without the warning nothing is deleted.
        if (accountsVersion)
            QCOMPARE(settings.value(QStringLiteral("Accounts/version")).toInt(), accountsVersion);
    }

    // With the warning switched on, the user decides.
    void migrationWarningLetsTheUserChoose_data()
    {
        QTest::addColumn<QString>("recordedVersion");
        QTest::addColumn<int>("accountsVersion");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("boxWords");
        QTest::addColumn<bool>("accountsKept");
        QTest::newRow("continue deletes") << fullVersion << 3 << QStringLiteral("Continue")
                                          << QStringList { QStringLiteral("older"), QStringLiteral("<b>deleting these settings</b>") } << false;
        QTest::newRow("quit keeps everything") << fullVersion << 3 << QStringLiteral("Quit")
                                               << QStringList { QStringLiteral("deleting") } << true;
        QTest::newRow("folders too new, continue deletes them") << fullVersion << 2 << QStringLiteral("Continue")
                                                                << QStringList { QStringLiteral("deleting") } << true;
        QTest::newRow("newer client, ignoring") << QStringLiteral("99.0.0stable-Linux (build 20990101)") << 2 << QStringLiteral("Continue")
                                                << QStringList { QStringLiteral("newer"), QStringLiteral("<b>ignoring these settings</b>") } << true;
    }
    void migrationWarningLetsTheUserChoose()
    {
        QFETCH(QString, recordedVersion);
        QFETCH(int, accountsVersion);
        QFETCH(QString, answer);
        QFETCH(QStringList, boxWords);
        QFETCH(bool, accountsKept);
        writeSettings({ { QStringLiteral("clientVersion"), recordedVersion },
            { QStringLiteral("showConfigBackupWarning"), true }, { QStringLiteral("Accounts/version"), accountsVersion } });
        // A folder layout of a newer client.
        const bool foldersTooNew = QByteArray(QTest::currentDataTag()).startsWith("folders too new");
        if (foldersTooNew)
            writeSettings({ { QStringLiteral("Accounts/0/version"), 1 }, { QStringLiteral("Accounts/0/url"), QStringLiteral("http://127.0.0.1:9/") },
                { QStringLiteral("Accounts/0/Folders/version"), 2 }, { QStringLiteral("Accounts/0/Folders/f/localPath"), home() } });

        const auto result = run({ QStringLiteral("--logfile"), logFile(), QStringLiteral("--overrideserverurl"), QStringLiteral("http://127.0.0.1:9/") },
            environment(answer));
        QCOMPARE(result.exitCode, 0);
        const auto boxes = report(QStringLiteral("BOX"));
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes.first().startsWith(QStringLiteral("Brennova\tSome settings were configured in ")), qPrintable(boxes.first()));
        QVERIFY(boxes.first().contains(QStringLiteral("\tQuit,Continue\t")));
        for (const auto &word : boxWords)
            QVERIFY2(boxes.first().contains(word), qPrintable(word));
        // The backup's path is named in the box.
        QCOMPARE(backups().size(), 1);
        QVERIFY(boxes.first().contains(QStringLiteral("<i>") + configDir() + QLatin1Char('/') + backups().first() + QStringLiteral("</i>")));

        QSettings settings(configFile(), QSettings::IniFormat);
        QCOMPARE(settings.contains(QStringLiteral("Accounts/version")), accountsKept);
        if (foldersTooNew) {
            QVERIFY(!settings.contains(QStringLiteral("Accounts/0/Folders/f/localPath")));
            QVERIFY(settings.contains(QStringLiteral("Accounts/0/url")));
        }
        // Quitting records nothing and ends before the override is stored.
        const bool quit = answer == QLatin1String("Quit");
        QCOMPARE(settings.value(QStringLiteral("clientVersion")).toString(), quit ? recordedVersion : fullVersion);
        QCOMPARE(settings.contains(QStringLiteral("overrideServerUrl")), !quit);
    }

    // Settings files of another name are backed up and take the current
    // name when it is free.
    void settingsFileOfAnotherName_data()
    {
        QTest::addColumn<bool>("currentExists");
        QTest::newRow("alone") << false;
        QTest::newRow("beside the current one") << true;
    }
    void settingsFileOfAnotherName()
    {
        QFETCH(bool, currentExists);
        writeSettings({ { QStringLiteral("marker"), 1 } }, QStringLiteral("older.cfg"));
        if (currentExists)
            writeSettings({ { QStringLiteral("marker"), 2 } });

        const auto result = run({ QStringLiteral("--logfile"), logFile(), QStringLiteral("--overrideserverurl"), QStringLiteral("http://127.0.0.1:9/") },
            environment());
        QCOMPARE(result.exitCode, 0);
        const auto found = backups();
        QVERIFY(!found.filter(QStringLiteral("older.cfg.backup_")).isEmpty());
        QCOMPARE(found.filter(QStringLiteral("brennova.cfg.backup_")).size(), currentExists ? 1 : 0);
        QCOMPARE(QFile::exists(configDir() + QStringLiteral("/older.cfg")), currentExists);
        QSettings settings(configFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("marker")).toInt(), currentExists ? 2 : 1);
        QCOMPARE(log().contains(QStringLiteral("Failed to rename configuration file from")), currentExists);
    }

    // The data folder this program uses now (its sync logs) is never taken
    // for an older release's configuration: whatever start it is, it stays
    // where it is and nothing of it appears in the configuration folder.
    void currentDataFolderStaysWhereItIs_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("configFolderExists");
        QTest::newRow("version") << QStringList { QStringLiteral("--version") } << false;
        QTest::newRow("start that stores an override") << QStringList { QStringLiteral("--overrideserverurl"), QStringLiteral("http://127.0.0.1:9/") } << false;
        QTest::newRow("start beside a configuration folder without settings")
            << QStringList { QStringLiteral("--overrideserverurl"), QStringLiteral("http://127.0.0.1:9/") } << true;
    }
    void currentDataFolderStaysWhereItIs()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, configFolderExists);
        const QString dataDir = home() + QStringLiteral("/.local/share/Brennova");
        QVERIFY(QDir().mkpath(dataDir + QStringLiteral("/sub")));
        const QStringList names { QStringLiteral("brennova.cfg"), QStringLiteral("sync.log"), QStringLiteral("sub/inner.txt") };
        for (const QString &name : names) {
            QFile file(dataDir + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(name.toUtf8());
        }
        if (configFolderExists)
            QVERIFY(QDir().mkpath(configDir()));

        const auto result = run(args, environment());
        QCOMPARE(result.exitCode, 0);
        for (const QString &name : names) {
            QCOMPARE(readAll(dataDir + QLatin1Char('/') + name), name);
            QVERIFY2(!QFileInfo::exists(configDir() + QLatin1Char('/') + name) || name == QLatin1String("brennova.cfg"), qPrintable(name));
        }
        QVERIFY(!readAll(configFile()).contains(QStringLiteral("brennova.cfg")));
        QVERIFY(!result.standardError.contains(QStringLiteral("Migrating old config from")));
    }

    // A new user's first start: with nothing configured, the account set-up
    // from the command line shows no window and asks nothing; it writes the
    // account and ends with 0. A question it cannot ask (a legacy client's
    // file to import, settings of another version to keep or drop) ends it
    // with a message and 1 instead, with no account written.
    void commandLineSetUpAsksNothing_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("message"); // on standard error; empty: success
        QTest::newRow("nothing configured") << QStringLiteral("fresh") << QString();
        QTest::newRow("a legacy client's file") << QStringLiteral("legacy")
                                                << QStringLiteral("cannot ask whether to import the accounts of the legacy client configuration ");
        QTest::newRow("settings of another version, warning on")
            << QStringLiteral("migration") << QStringLiteral("cannot ask whether to go on with settings of another client version");
    }
    void commandLineSetUpAsksNothing()
    {
        QFETCH(QString, situation);
        QFETCH(QString, message);
        TestServer server;
        server.addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A."));
        server.addAppPassword(QStringLiteral("alice"), appPassword);
        HttpFrontEnd http(&server);
        QString error;
        QVERIFY2(http.listen(0, &error), qPrintable(error));
        const QString legacyPath = home() + QStringLiteral("/.local/share/Fernwold/fernwold.cfg");
        if (situation == QLatin1String("legacy")) {
            QVERIFY(QDir().mkpath(QFileInfo(legacyPath).path()));
            QFile file(legacyPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[Accounts]\n0\\url=http://127.0.0.1:9/\n0\\authType=webflow\n0\\webflow_user=old\n");
        } else if (situation == QLatin1String("migration")) {
            writeSettings({ { QStringLiteral("showConfigBackupWarning"), true }, { QStringLiteral("Accounts/version"), 2 } });
        }
        if (situation != QLatin1String("migration"))
            QVERIFY(!QFileInfo::exists(home() + QStringLiteral("/.config")));

        const QString syncDir = home() + QStringLiteral("/Sync");
        // "-": a box would stay open and the run would never end by itself.
        const auto result = run({ QStringLiteral("--serverurl"), http.url().toString(), QStringLiteral("--userid"), QStringLiteral("alice"),
                                    QStringLiteral("--apppassword"), appPassword, QStringLiteral("--localdirpath"), syncDir },
            environment(QStringLiteral("-")));
        QVERIFY(result.finished);
        const QStringList shown = report(QStringLiteral("BOX")) + report(QStringLiteral("DIALOG")) + report(QStringLiteral("WINDOW"));
        QVERIFY2(shown.isEmpty(), qPrintable(shown.join(QLatin1Char('\n'))));
        QSettings settings(configFile(), QSettings::IniFormat);
        if (!message.isEmpty()) {
            QCOMPARE(result.exitCode, 1);
            QVERIFY2(result.standardError.contains(message), qPrintable(result.standardError));
            if (situation == QLatin1String("legacy")) {
                QVERIFY(result.standardError.contains(legacyPath));
                QVERIFY(result.standardError.contains(QStringLiteral("--forcelegacyconfigimport")));
            }
            settings.beginGroup(QStringLiteral("Accounts"));
            QCOMPARE(settings.childGroups(), QStringList());
            QVERIFY(!QFileInfo::exists(syncDir));
            return;
        }
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.standardOutput.contains(QStringLiteral("setup from command line success.")), qPrintable(result.standardOutput));
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/dav_user")).toString(), QStringLiteral("alice"));
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/Folders/0/localPath")).toString(), syncDir + QLatin1Char('/'));
        QCOMPARE(readKeychain(AbstractCredentials::keychainKey(settings.value(QStringLiteral("Accounts/0/url")).toString(),
                     QStringLiteral("alice"), QStringLiteral("0"))),
            appPassword);
    }

    // An administrator creates an account, and optionally its folder, from
    // the command line; each outcome ends the program with its exit code
    // and leaves the settings, keychain and disk as they should be.
    void accountSetupFromTheCommandLine_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message"); // in the log
        QTest::addColumn<QString>("savedPath"); // path of the saved account URL; "-": none saved

        const QString success = QStringLiteral("setup from command line success.");
        const QString failed = QStringLiteral("setup from command line failed with error: ");
        QTest::newRow("without folder") << QStringLiteral("plain") << 0 << success << QString();
        QTest::newRow("answer not found counts as success") << QStringLiteral("propfind 404") << 0 << success << QString();
        QTest::newRow("server under a sub-path") << QStringLiteral("sub-path") << 0 << success << QStringLiteral("/cloud");
        QTest::newRow("redirect to a sub-path of the server") << QStringLiteral("redirect sub-path") << 0 << success << QStringLiteral("/cloud");
        QTest::newRow("new local folder") << QStringLiteral("new folder") << 0 << success << QString();
        QTest::newRow("empty local folder") << QStringLiteral("empty folder") << 0 << success << QString();
        QTest::newRow("new folder, remote subfolder, virtual files") << QStringLiteral("vfs folder") << 0 << success << QString();

        QTest::newRow("account exists") << QStringLiteral("exists") << 1 << QStringLiteral("Account alice already exists!") << QStringLiteral("-");
        QTest::newRow("folder not empty") << QStringLiteral("folder not empty") << 1
                                          << QStringLiteral("already exists and is non-empty!") << QStringLiteral("-");
        QTest::newRow("folder cannot be created") << QStringLiteral("folder blocked") << 1
                                                  << QStringLiteral("Folder creation failed. Could not create local folder ") << QStringLiteral("-");
        QTest::newRow("wrong app password") << QStringLiteral("wrong password") << 1
                                            << QStringLiteral("Could not fetch username. The server refused the user id or the app password.")
                                            << QStringLiteral("-");
        QTest::newRow("server unreachable") << QStringLiteral("unreachable") << 1 << QStringLiteral("Could not reach the server http://127.0.0.1:9")
                                            << QStringLiteral("-");
        QTest::newRow("folder is a file") << QStringLiteral("folder is a file") << 1
                                          << QStringLiteral("cannot be used: The selected path is not a folder!") << QStringLiteral("-");
        QTest::newRow("folder inside another account's folder") << QStringLiteral("inside") << 1
                                                                << QStringLiteral("is already contained in a folder used in a folder sync connection")
                                                                << QStringLiteral("-");
        QTest::newRow("folder holding another account's folder") << QStringLiteral("holding") << 1
                                                                 << QStringLiteral("already contains a folder used in a folder sync connection")
                                                                 << QStringLiteral("-");
        QTest::newRow("WebDAV check fails") << QStringLiteral("propfind 500") << 1 << failed << QStringLiteral("-");
        QTest::newRow("redirect to another host") << QStringLiteral("redirect host") << 1
                                                  << QStringLiteral("The URL is bad, the server is misconfigured.") << QStringLiteral("-");
        QTest::newRow("redirect elsewhere on the server") << QStringLiteral("redirect login") << 1
                                                          << QStringLiteral("The URL is bad, the server is misconfigured.") << QStringLiteral("-");
        QTest::newRow("redirect loop ends") << QStringLiteral("redirect loop") << 1
                                            << QStringLiteral("The URL is bad, the server is misconfigured.") << QStringLiteral("-");
    }
    void accountSetupFromTheCommandLine()
    {
        QFETCH(QString, scenario);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QFETCH(QString, savedPath);

        TestServer server;
        server.addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A."));
        server.addAppPassword(QStringLiteral("alice"), appPassword);
        HttpFrontEnd http(&server);
        QString error;
        QVERIFY2(http.listen(0, &error), qPrintable(error));
        const QString base = http.url().toString();

        QUrl serverUrl = http.url();
        QString password = appPassword;
        QStringList extra;
        auto redirect = [&](const QString &location, int times) {
            FaultRule r;
            r.method = "PROPFIND";
            // As sent: with or without the prefix.
            r.path = QRegularExpression(QStringLiteral("^(/cloud)?/remote.php/dav/files/alice/$"));
            r.status = 301;
            r.headers = { { QByteArrayLiteral("Location"), location.toUtf8() } };
            r.times = times;
            server.addFault(r);
        };
        if (scenario == QLatin1String("propfind 404")) {
            server.addFault(rule(QStringLiteral("PROPFIND ^/remote.php/dav/files/alice/$ status=404")));
        } else if (scenario == QLatin1String("propfind 500")) {
            server.addFault(rule(QStringLiteral("PROPFIND ^/remote.php/dav/files/alice/$ status=500")));
        } else if (scenario == QLatin1String("sub-path")) {
            server.setPathPrefix(QStringLiteral("/cloud"), true);
            serverUrl = QUrl(base + QStringLiteral("/cloud"));
        } else if (scenario == QLatin1String("redirect sub-path")) {
            server.setPathPrefix(QStringLiteral("/cloud"), false);
            redirect(base + QStringLiteral("/cloud/remote.php/dav/files/alice/"), 1);
        } else if (scenario == QLatin1String("redirect host")) {
            server.setPathPrefix(QStringLiteral("/cloud"), false);
            redirect(QStringLiteral("http://localhost:%1/cloud/remote.php/dav/files/alice/").arg(http.port()), 1);
        } else if (scenario == QLatin1String("redirect login")) {
            redirect(base + QStringLiteral("/index.php/login"), 1);
        } else if (scenario == QLatin1String("redirect loop")) {
            server.setPathPrefix(QStringLiteral("/cloud"), false);
            redirect(base + QStringLiteral("/cloud/remote.php/dav/files/alice/"), -1);
        } else if (scenario == QLatin1String("wrong password")) {
            // A refused login leaves no folder behind.
            password = QStringLiteral("not-the-app-password");
            extra << QStringLiteral("--localdirpath") << home() + QStringLiteral("/New/Sync");
        } else if (scenario == QLatin1String("unreachable")) {
            serverUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
            extra << QStringLiteral("--localdirpath") << home() + QStringLiteral("/New/Sync");
        } else if (scenario == QLatin1String("folder is a file")) {
            QFile plain(home() + QStringLiteral("/plain"));
            QVERIFY(plain.open(QIODevice::WriteOnly));
            plain.write("keep me");
            plain.close();
            QVERIFY(plain.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
            extra << QStringLiteral("--localdirpath") << plain.fileName();
        } else if (scenario == QLatin1String("inside") || scenario == QLatin1String("holding")) {
            // Another account (of a server that does not answer) with its
            // folder.
            const QString otherFolder = home() + QStringLiteral("/Outer/Sync");
            QVERIFY(QDir().mkpath(otherFolder));
            writeSettings({ { QStringLiteral("Accounts/version"), 2 }, { QStringLiteral("Accounts/0/version"), 1 },
                { QStringLiteral("Accounts/0/url"), QStringLiteral("http://127.0.0.1:9") },
                { QStringLiteral("Accounts/0/dav_user"), QStringLiteral("carol") },
                { QStringLiteral("Accounts/0/authType"), QStringLiteral("webflow") },
                { QStringLiteral("Accounts/0/webflow_user"), QStringLiteral("carol") },
                { QStringLiteral("Accounts/0/Folders/0/localPath"), QString(otherFolder + QLatin1Char('/')) },
                { QStringLiteral("Accounts/0/Folders/0/targetPath"), QStringLiteral("/") },
                { QStringLiteral("Accounts/0/Folders/0/version"), 2 } });
            extra << QStringLiteral("--localdirpath")
                  << (scenario == QLatin1String("inside") ? otherFolder + QStringLiteral("/Inner") : home() + QStringLiteral("/Outer"));
        } else if (scenario == QLatin1String("exists")) {
            writeSettings({ { QStringLiteral("Accounts/version"), 2 }, { QStringLiteral("Accounts/0/version"), 1 },
                { QStringLiteral("Accounts/0/url"), base }, { QStringLiteral("Accounts/0/dav_user"), QStringLiteral("alice") },
                { QStringLiteral("Accounts/0/authType"), QStringLiteral("webflow") },
                { QStringLiteral("Accounts/0/webflow_user"), QStringLiteral("alice") } });
        } else if (scenario == QLatin1String("folder not empty")) {
            const QString folder = home() + QStringLiteral("/Sync");
            QVERIFY(QDir().mkpath(folder));
            QFile keep(folder + QStringLiteral("/.keep"));
            QVERIFY(keep.open(QIODevice::WriteOnly));
            extra << QStringLiteral("--localdirpath") << folder;
        } else if (scenario == QLatin1String("new folder")) {
            extra << QStringLiteral("--localdirpath") << home() + QStringLiteral("/New/Sync");
        } else if (scenario == QLatin1String("empty folder")) {
            QVERIFY(QDir().mkpath(home() + QStringLiteral("/Sync")));
            extra << QStringLiteral("--localdirpath") << home() + QStringLiteral("/Sync");
        } else if (scenario == QLatin1String("vfs folder")) {
            server.files(QStringLiteral("alice"))->putFile(QStringLiteral("Docs/a.txt"), "a", 1500000000);
            extra << QStringLiteral("--localdirpath") << home() + QStringLiteral("/Sync") << QStringLiteral("--remotedirpath")
                  << QStringLiteral("Docs/") << QStringLiteral("--isvfsenabled") << QStringLiteral("1");
        } else if (scenario == QLatin1String("folder blocked")) {
            QFile plain(home() + QStringLiteral("/plain"));
            QVERIFY(plain.open(QIODevice::WriteOnly));
            extra << QStringLiteral("--localdirpath") << plain.fileName() + QStringLiteral("/Sync");
        }

        const auto result = run(QStringList { QStringLiteral("--logfile"), logFile(), QStringLiteral("--logdebug"),
                                    QStringLiteral("--serverurl"), serverUrl.toString(), QStringLiteral("--userid"),
                                    QStringLiteral("alice"), QStringLiteral("--apppassword"), password }
                + extra,
            environment());
        QVERIFY(result.finished);
        QVERIFY2(log().contains(message), qPrintable(log().right(3000)));
        QCOMPARE(result.exitCode, exitCode);
        // Whoever ran it reads the outcome where they ran it.
        if (exitCode == 0)
            QVERIFY2(result.standardOutput.contains(message), qPrintable(result.standardOutput));
        else
            QVERIFY2(result.standardError.contains(message), qPrintable(result.standardError));

        // The app password reaches no log line.
        QVERIFY(!log().contains(password));
        QVERIFY(!result.standardError.contains(password));

        const int folderIndex = extra.indexOf(QStringLiteral("--localdirpath"));
        const QString bookmarks = readAll(home() + QStringLiteral("/.config/gtk-3.0/bookmarks"));
        if (exitCode != 0) {
            // A failure leaves no folder and no bookmark of its own.
            QVERIFY2(!bookmarks.contains(QStringLiteral("file://")), qPrintable(bookmarks));
            if (scenario == QLatin1String("folder is a file")) {
                QCOMPARE(readAll(home() + QStringLiteral("/plain")), QStringLiteral("keep me"));
                QCOMPARE(QFileInfo(home() + QStringLiteral("/plain")).permissions() & (QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther),
                    QFile::Permissions());
            } else if (folderIndex >= 0 && scenario != QLatin1String("folder not empty") && scenario != QLatin1String("holding")) {
                QVERIFY(!QFileInfo::exists(extra.at(folderIndex + 1)));
                QVERIFY(!QFileInfo::exists(home() + QStringLiteral("/New")));
            }
        }

        QSettings settings(configFile(), QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Accounts"));
        const QStringList accounts = settings.childGroups();
        if (scenario == QLatin1String("exists") || scenario == QLatin1String("inside") || scenario == QLatin1String("holding")) {
            QCOMPARE(accounts, QStringList { QStringLiteral("0") });
            QCOMPARE(settings.value(QStringLiteral("0/dav_user")).toString(),
                scenario == QLatin1String("exists") ? QStringLiteral("alice") : QStringLiteral("carol"));
            return;
        }
        if (savedPath == QLatin1String("-")) {
            QCOMPARE(accounts, QStringList());
            return;
        }
        QCOMPARE(accounts.size(), 1);
        settings.beginGroup(accounts.first());
        const QUrl savedUrl(settings.value(QStringLiteral("url")).toString());
        QCOMPARE(savedUrl.host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(savedUrl.path(), savedPath);
        QCOMPARE(settings.value(QStringLiteral("dav_user")).toString(), QStringLiteral("alice"));
        QCOMPARE(settings.value(QStringLiteral("displayName")).toString(), QStringLiteral("Alice A."));
        QCOMPARE(settings.value(QStringLiteral("authType")).toString(), QStringLiteral("webflow"));
        // The app password lives in the keychain only.
        QVERIFY(!readAll(configFile()).contains(appPassword));
        const QString key = AbstractCredentials::keychainKey(savedUrl.toString(), QStringLiteral("alice"), accounts.first());
        QCOMPARE(readKeychain(key), appPassword);

        // The first folder, when one was asked for, with its bookmark.
        const bool vfs = scenario == QLatin1String("vfs folder");
        const Vfs::Mode mode = vfs ? bestAvailableVfsMode() : Vfs::Off;
        // Folders with placeholders live in a group older clients do not read.
        settings.beginGroup(mode == Vfs::Off ? QStringLiteral("Folders") : QStringLiteral("FoldersWithPlaceholders"));
        if (folderIndex < 0) {
            QCOMPARE(settings.childGroups(), QStringList());
            return;
        }
        const QString folder = extra.at(folderIndex + 1);
        QVERIFY(QFileInfo(folder).isDir());
        QVERIFY2(bookmarks.contains(QString::fromUtf8(QUrl::fromLocalFile(folder).toEncoded())), qPrintable(bookmarks));
        QCOMPARE(settings.childGroups(), QStringList { QStringLiteral("0") });
        QCOMPARE(settings.value(QStringLiteral("0/localPath")).toString(), folder + QLatin1Char('/'));
        QCOMPARE(settings.value(QStringLiteral("0/targetPath")).toString(), vfs ? QStringLiteral("/Docs") : QStringLiteral("/"));
        // The best plug-in the program finds beside it, the same as here.
        QCOMPARE(settings.value(QStringLiteral("0/virtualFilesMode")).toString(), Vfs::modeToString(mode));
        QVERIFY(log().contains(QStringLiteral("Folder %1 setup from command line success.").arg(folder)));
        QCOMPARE(readAll(configFile()).contains(QStringLiteral("isVfsEnabled=true")), vfs);
    }

    // The app password cannot be stored: the set-up ends with 1 and leaves
    // neither the account nor its folder, so that a second try, with the
    // keychain back, succeeds instead of finding the account "already
    // exists".
    void keychainFailureLeavesNoAccount()
    {
        TestServer server;
        server.addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A."));
        server.addAppPassword(QStringLiteral("alice"), appPassword);
        HttpFrontEnd http(&server);
        QString error;
        QVERIFY2(http.listen(0, &error), qPrintable(error));
        const QString syncDir = home() + QStringLiteral("/New/Sync");
        const QStringList args { QStringLiteral("--logfile"), logFile(), QStringLiteral("--serverurl"), http.url().toString(),
            QStringLiteral("--userid"), QStringLiteral("alice"), QStringLiteral("--apppassword"), appPassword,
            QStringLiteral("--localdirpath"), syncDir };

        auto noKeychain = environment();
        noKeychain.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + home() + QStringLiteral("/no-bus"));
        auto result = run(args, noKeychain);
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.standardError.contains(QStringLiteral("the app password could not be stored in the keychain")),
            qPrintable(result.standardError));
        {
            QSettings settings(configFile(), QSettings::IniFormat);
            settings.beginGroup(QStringLiteral("Accounts"));
            QCOMPARE(settings.childGroups(), QStringList());
        }
        QVERIFY(!QFileInfo::exists(home() + QStringLiteral("/New")));
        QVERIFY(!readAll(home() + QStringLiteral("/.config/gtk-3.0/bookmarks")).contains(QStringLiteral("file://")));

        result = run(args, environment());
        QCOMPARE(result.exitCode, 0);
        QSettings settings(configFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/Folders/0/localPath")).toString(), syncDir + QLatin1Char('/'));
    }

    // A set-up given to a second start is handed to the running program:
    // the second start says so and ends, the running one shows the outcome
    // in its tray and ends as the set-up does. A --confdir other than the
    // running program's own changes nothing there.
    void setUpHandedToTheRunningProgram_data()
    {
        QTest::addColumn<QString>("confdir"); // "": none given; "@CURRENT@": the running program's own
        QTest::addColumn<bool>("setUp");
        QTest::newRow("plain") << QString() << true;
        QTest::newRow("its own configuration folder") << QStringLiteral("@CURRENT@") << true;
        QTest::newRow("another configuration folder") << QStringLiteral("elsewhere") << false;
    }
    void setUpHandedToTheRunningProgram()
    {
        QFETCH(QString, confdir);
        QFETCH(bool, setUp);
        TestServer server;
        server.addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A."));
        server.addAppPassword(QStringLiteral("alice"), appPassword);
        HttpFrontEnd http(&server);
        QString error;
        QVERIFY2(http.listen(0, &error), qPrintable(error));

        QProcess *first = startRunning();
        if (QTest::currentTestFailed())
            return;
        QSignalSpy finished(first, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));

        QStringList args { QStringLiteral("--serverurl"), http.url().toString(), QStringLiteral("--userid"), QStringLiteral("alice"),
            QStringLiteral("--apppassword"), appPassword };
        const QString otherDir = home() + QStringLiteral("/elsewhere");
        if (confdir == QLatin1String("@CURRENT@"))
            args << QStringLiteral("--confdir") << configDir();
        else if (!confdir.isEmpty())
            args << QStringLiteral("--confdir") << otherDir;
        const auto result = run(args, environment());
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.standardError.contains(QStringLiteral("The account set-up was handed to the running Brennova")),
            qPrintable(result.standardError));

        if (setUp) {
            QVERIFY(finished.wait(60000) || !finished.isEmpty());
            QCOMPARE(first->exitCode(), 0);
            QVERIFY(log().contains(QStringLiteral("Showing the outcome in the tray")));
            QSettings settings(configFile(), QSettings::IniFormat);
            QCOMPARE(settings.value(QStringLiteral("Accounts/0/dav_user")).toString(), QStringLiteral("alice"));
            return;
        }
        QTRY_VERIFY(log().contains(QStringLiteral("Ignoring the options of another start: \"The running program uses the configuration folder")));
        QCOMPARE(first->state(), QProcess::Running);
        QVERIFY(!QFileInfo::exists(otherDir + QStringLiteral("/brennova.cfg")));
        QCOMPARE(run({ QStringLiteral("--quit") }, environment()).exitCode, 0);
        QVERIFY(finished.wait(30000) || !finished.isEmpty());
        QVERIFY(!QFileInfo::exists(otherDir + QStringLiteral("/brennova.cfg")));
        QSettings settings(configFile(), QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Accounts"));
        QCOMPARE(settings.childGroups(), QStringList());
    }

    // The whole way: an account with a folder set up from the command line,
    // then a normal start that restores the account, loads its folder and
    // brings the server's files down; quitting keeps the account saved.
    void restoresAccountsAndSyncsTheirFolders()
    {
        TestServer server;
        addAliceWithAFile(server);
        HttpFrontEnd http(&server);
        QString error;
        QVERIFY2(http.listen(0, &error), qPrintable(error));

        const QString syncDir = home() + QStringLiteral("/Sync");
        auto result = setUpAlice(http.url(), syncDir);
        QCOMPARE(result.exitCode, 0);
        QVERIFY(log().contains(QStringLiteral("Folder %1 setup from command line success.").arg(syncDir)));
        {
            QSettings settings(configFile(), QSettings::IniFormat);
            QCOMPARE(settings.value(QStringLiteral("Accounts/0/Folders/0/localPath")).toString(), syncDir + QLatin1Char('/'));
            QCOMPARE(settings.value(QStringLiteral("Accounts/0/Folders/0/targetPath")).toString(), QStringLiteral("/"));
        }
        QFile::remove(logFile());
        QFile::remove(reportFile());

        auto env = environment();
        env.insert(QStringLiteral("BRENNOVA_TEST_TIMERS"), QStringLiteral("1"));
        QProcess *program = start({ QStringLiteral("--logfile"), logFile() }, env);
        QSignalSpy finished(program, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        QTRY_COMPARE_WITH_TIMEOUT(readAll(syncDir + QStringLiteral("/Docs/a.txt")), QStringLiteral("hello from the server"), 60000);
        // The run's end is logged, and a new log file would begin there.
        QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("Sync state changed for folder ")), 30000);
        QVERIFY(!log().contains(appPassword));
        // With an account the start-up check has nothing to do, and its
        // timer does not keep waking the program.
        QCOMPARE(report(QStringLiteral("TIMER")), QStringList { QStringLiteral("startupCheckTimer\tstopped") });

        QCOMPARE(run({ QStringLiteral("--quit") }, environment()).exitCode, 0);
        QVERIFY(finished.wait(30000) || !finished.isEmpty());
        QCOMPARE(program->exitCode(), 0);
        QSettings settings(configFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/dav_user")).toString(), QStringLiteral("alice"));
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/Folders/0/localPath")).toString(), syncDir + QLatin1Char('/'));
    }

    // Pictures from the server still decoding when the user quits (their
    // decoders made to never end once the folder is in sync): two avatars
    // (of the users of two chat notifications in the activity list), or the
    // icons of the apps menu; quit by --quit or by the tray window's Exit.
    // The program ends within two seconds with status 0, its decoders with
    // it; the settings and the journal are intact, and a new start works at
    // once.
    void quitWhilePicturesDecodeEndsAtOnce_data()
    {
        QTest::addColumn<bool>("avatars"); // else app icons
        QTest::addColumn<QString>("end"); // "--quit", "Exit" (the tray window's) or "kill" (the program killed)
        QTest::newRow("--quit, two avatars") << true << QStringLiteral("--quit");
        QTest::newRow("Exit, two avatars") << true << QStringLiteral("Exit");
        QTest::newRow("--quit, app icons") << false << QStringLiteral("--quit");
        QTest::newRow("Exit, app icons") << false << QStringLiteral("Exit");
        // Its decoders end with it all the same.
        QTest::newRow("killed, app icons") << false << QStringLiteral("kill");
    }

    void quitWhilePicturesDecodeEndsAtOnce()
    {
        QFETCH(bool, avatars);
        QFETCH(QString, end);

        TestServer server;
        addAliceWithAFile(server);
        if (avatars) {
            server.mergeCapabilities(ActivityApi::notificationsCapability());
            for (const QString &user : { QStringLiteral("bob"), QStringLiteral("carol") }) {
                server.setAvatar(user, TestServer::generatedAvatar(user));
                server.addChatMessageNotification(QStringLiteral("alice"), user, QStringLiteral("room"), QStringLiteral("hello"));
            }
        }
        HttpFrontEnd http(&server);
        QString error;
        QVERIFY2(http.listen(0, &error), qPrintable(error));
        const QString syncDir = home() + QStringLiteral("/Sync");
        QCOMPARE(setUpAlice(http.url(), syncDir).exitCode, 0);
        QFile::remove(logFile());
        QFile::remove(reportFile());

        const QString commandFile = home() + QStringLiteral("/commands.txt");
        auto env = environment();
        env.insert(QStringLiteral("BRENNOVA_TEST_COMMANDS"), commandFile);
        // The program logs each decoder its decoder server tells it of.
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("skarvelin.sync.pictures.debug=true"));
        QProcess *program = start({ QStringLiteral("--logfile"), logFile() }, env);
        QSignalSpy finished(program, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        QTRY_COMPARE_WITH_TIMEOUT(readAll(syncDir + QStringLiteral("/Docs/a.txt")), QStringLiteral("hello from the server"), 60000);
        const QStringList journal = QDir(syncDir).entryList({ QStringLiteral(".sync_*.db") }, QDir::Files | QDir::Hidden);
        QCOMPARE(journal.size(), 1);
        QStringList done;
        const auto perform = [&](const QStringList &lines) {
            QFile file(commandFile);
            QVERIFY(file.open(QIODevice::Append));
            file.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
            done += lines;
        };
        QStringList commands { QStringLiteral("DECODERS\tHANG"), QStringLiteral("INVOKE\tVYC::fernwoldGui\tslotOpenMainDialog") };
        if (!avatars)
            commands << QStringLiteral("CLICK\tappsButton");
        perform(commands);
        QTRY_COMPARE_WITH_TIMEOUT(report(QStringLiteral("DONE")), done, 60000);
        QVERIFY2(report(QStringLiteral("BADCOMMAND")).isEmpty(), qPrintable(report(QStringLiteral("BADCOMMAND")).join(QLatin1Char('\n'))));
        const auto served = [&server](const QString &part) {
            for (const auto &request : server.requestLog()) {
                if (request.path.contains(part) && request.status == 200)
                    return true;
            }
            return false;
        };
        if (avatars)
            QTRY_VERIFY_WITH_TIMEOUT(served(QStringLiteral("/avatar/bob/")) && served(QStringLiteral("/avatar/carol/")), 60000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(served(QStringLiteral("/apps/files/img/app.svg")) && served(QStringLiteral("/apps/activity/img/app.svg")), 60000);
        // Those two at least at work, none ending (the window may show
        // more pictures, as many decoders as the machine runs at once), and
        // the program has heard of them from its decoder server: those are
        // the decoders it ends at its end. On a busy machine a decoder may
        // run a while before the program hears of it.
        const auto decodersAtWork = [this, program] {
            QSet<QString> found;
            const QStringList running = pictureDecodersOf(program->processId());
            QRegularExpressionMatchIterator it = QRegularExpression(QStringLiteral("has its decoder, process (\\d+)")).globalMatch(log());
            while (it.hasNext()) {
                const QString pid = it.next().captured(1);
                if (running.contains(pid))
                    found.insert(pid);
            }
            return found;
        };
        QTRY_VERIFY_WITH_TIMEOUT(decodersAtWork().size() >= 2, 30000);
        QVERIFY(report(QStringLiteral("BADCOMMAND")).isEmpty());

        QElapsedTimer clock;
        // The decoders and their server: all end with the program.
        QStringList decoders;
        const auto takeDecoders = [&] {
            decoders = pictureDecodersOf(program->processId()) + pictureDecoderChildrenOf(program->processId());
        };
        if (end == QLatin1String("Exit")) {
            perform({ QStringLiteral("CLICK\tcurrentAccountButton") });
            QTRY_COMPARE_WITH_TIMEOUT(report(QStringLiteral("DONE")), done, 60000);
            takeDecoders();
            perform({ QStringLiteral("CLICK\texitEntry") });
            clock.start();
        } else if (end == QLatin1String("kill")) {
            takeDecoders();
            clock.start();
            program->kill();
        } else {
            takeDecoders();
            // From the moment the running program took the quit: starting
            // the second program that hands it over is no part of the end.
            QCOMPARE(run({ QStringLiteral("--quit") }, environment()).exitCode, 0);
            clock.start();
        }
        QVERIFY(finished.wait(60000) || !finished.isEmpty());
        const qint64 endedAfter = clock.elapsed();
        const auto decoderLeft = [&decoders] {
            for (const QString &pid : decoders) {
                QFile status(QStringLiteral("/proc/%1/status").arg(pid));
                // Gone, or a zombie its parent has yet to reap.
                if (status.open(QIODevice::ReadOnly) && !status.readAll().contains("State:\tZ"))
                    return pid;
            }
            return QString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(decoderLeft(), QString(), 2000 * Test::slowdown);
        if (end != QLatin1String("kill")) {
            QCOMPARE(program->exitStatus(), QProcess::NormalExit);
            QCOMPARE(program->exitCode(), 0);
            QVERIFY2(endedAfter < 2000 * Test::slowdown, qPrintable(QString::number(endedAfter)));
            const QRegularExpressionMatch ending = QRegularExpression(QStringLiteral("Ending (\\d+) picture decoders still at work")).match(log());
            QVERIFY2(ending.hasMatch() && ending.captured(1).toInt() >= 2, qPrintable(log().right(2000)));
        }
        QSettings settings(configFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/dav_user")).toString(), QStringLiteral("alice"));
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/Folders/0/localPath")).toString(), syncDir + QLatin1Char('/'));
        QCOMPARE(QDir(syncDir).entryList({ QStringLiteral(".sync_*.db") }, QDir::Files | QDir::Hidden), journal);
        {
            SqlDatabase db;
            QVERIFY(db.openReadOnly(syncDir + QLatin1Char('/') + journal.first()));
            // Readable, with the rows of the synced files.
            SqlQuery check(QByteArrayLiteral("SELECT COUNT(*) FROM metadata"), db);
            QVERIFY(check.exec());
            QCOMPARE(check.next().hasRow, true);
            QVERIFY(check.intValue(0) >= 2);
        }

        // A new start works at once: it is not taken for a second instance,
        // and it syncs again from the journal.
        QFile::remove(logFile());
        QProcess *next = start({ QStringLiteral("--logfile"), logFile() }, environment());
        QSignalSpy nextFinished(next, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("<========== Sync finished for folder")), 60000);
        QVERIFY(!log().contains(QStringLiteral("Already running")));
        QCOMPARE(run({ QStringLiteral("--quit") }, environment()).exitCode, 0);
        QVERIFY(nextFinished.wait(30000) || !nextFinished.isEmpty());
        QCOMPARE(next->exitCode(), 0);
    }

    // An account the user logged out of, as the log-out left it (marked in
    // its group, its app password gone from the keychain): the next start
    // shows no login window, opens no browser and sends the server nothing,
    // and the account stays signed out, also in what the program saves.
    void aLogOutIsKeptAtTheNextStart()
    {
        TestServer server;
        addAliceWithAFile(server);
        HttpFrontEnd http(&server);
        QString error;
        QVERIFY2(http.listen(0, &error), qPrintable(error));
        const QString syncDir = home() + QStringLiteral("/Sync");
        QCOMPARE(setUpAlice(http.url(), syncDir).exitCode, 0);
        const QString key = AbstractCredentials::keychainKey(
            QSettings(configFile(), QSettings::IniFormat).value(QStringLiteral("Accounts/0/url")).toString(), QStringLiteral("alice"),
            QStringLiteral("0"));
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(key), appPassword, 20000);
        writeSettings({ { QStringLiteral("Accounts/0/signedOut"), true } });
        {
            QKeychain::DeletePasswordJob job(Theme::instance()->appName());
            job.setAutoDelete(false);
            job.setInsecureFallback(false);
            job.setKey(key);
            QSignalSpy done(&job, &QKeychain::Job::finished);
            job.start();
            QVERIFY(done.wait(20000));
        }
        QKeychain::Error keychainError = QKeychain::NoError;
        QTRY_VERIFY_WITH_TIMEOUT((readKeychain(key, &keychainError), keychainError == QKeychain::EntryNotFound), 20000);
        QFile::remove(logFile());
        QFile::remove(reportFile());
        server.clearRequestLog();

        QProcess *program = start({ QStringLiteral("--logfile"), logFile() }, environment());
        QSignalSpy finished(program, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("-> \"Signed out\"")), 30000);
        // A login asked for would show within these seconds: a keychain
        // read, a request, the login window and the browser.
        const bool asked = QTest::qWaitFor(
            [&] { return !report(QStringLiteral("OPEN")).isEmpty() || !loginWindows().isEmpty() || !server.requestLog().isEmpty(); }, 5000);
        QCOMPARE(run({ QStringLiteral("--quit") }, environment()).exitCode, 0);
        QVERIFY(finished.wait(30000) || !finished.isEmpty());
        QCOMPARE(program->exitCode(), 0);

        QVERIFY2(report(QStringLiteral("OPEN")).isEmpty(), qPrintable(report(QStringLiteral("OPEN")).join(QLatin1Char(' '))));
        QVERIFY2(loginWindows().isEmpty(), qPrintable(loginWindows().join(QLatin1Char('\n'))));
        QVERIFY2(report(QStringLiteral("BOX")).isEmpty(), qPrintable(report(QStringLiteral("BOX")).join(QLatin1Char('\n'))));
        for (const auto &r : server.requestLog())
            QFAIL(qPrintable(QStringLiteral("request sent: ") + QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path));
        QVERIFY(!log().contains(QStringLiteral("-> \"Asking Credentials\"")));
        QVERIFY(!asked);
        QVERIFY(QSettings(configFile(), QSettings::IniFormat).value(QStringLiteral("Accounts/0/signedOut")).toBool());
        QCOMPARE(QSettings(configFile(), QSettings::IniFormat).value(QStringLiteral("Accounts/0/dav_user")).toString(), QStringLiteral("alice"));
    }

    // An edit-locally link that starts the program: the link waits until
    // the account's credentials are read from the keychain and it is
    // connected, so the token check is accepted and the file opens, with no
    // request refused and no login asked for.
    void editLocallyLinkThatStartsTheProgram()
    {
        TestServer server;
        addAliceWithAFile(server);
        HttpFrontEnd http(&server);
        QString error;
        QVERIFY2(http.listen(0, &error), qPrintable(error));
        const QString syncDir = home() + QStringLiteral("/Sync");
        QCOMPARE(setUpAlice(http.url(), syncDir).exitCode, 0);
        QFile::remove(logFile());
        QFile::remove(reportFile());
        server.clearRequestLog();

        const QString token = server.editLocallyApi().issueToken(QStringLiteral("alice"), QStringLiteral("Docs/a.txt"));
        const QString link = QStringLiteral("zv://open/alice@127.0.0.1:%1/Docs/a.txt?token=%2").arg(http.url().port()).arg(token);
        QProcess *program = start({ QStringLiteral("--logfile"), logFile(), link }, environment());
        QSignalSpy finished(program, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        const QString file = QFileInfo(syncDir).canonicalFilePath() + QStringLiteral("/Docs/a.txt");
        QTRY_COMPARE_WITH_TIMEOUT(report(QStringLiteral("OPEN")), QStringList { QUrl::fromLocalFile(file).toString() }, 60000);
        QCOMPARE(readAll(file), QStringLiteral("hello from the server"));
        QCOMPARE(server.editLocallyApi().openTokenCount(), 0);
        for (const auto &r : server.requestLog())
            QVERIFY2(r.status != 401, qPrintable(QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path));
        QVERIFY2(report(QStringLiteral("BOX")).isEmpty(), qPrintable(report(QStringLiteral("BOX")).join(QLatin1Char('\n'))));
        QVERIFY(!log().contains(token));

        QCOMPARE(run({ QStringLiteral("--quit") }, environment()).exitCode, 0);
        QVERIFY(finished.wait(30000) || !finished.isEmpty());
        // No login window came up during the whole run.
        for (const QString &window : report(QStringLiteral("WINDOW")) + report(QStringLiteral("DIALOG")))
            QVERIFY2(!window.contains(QLatin1String("webFlowCredentialsDialog"), Qt::CaseInsensitive)
                    && !window.contains(QLatin1String("WebFlowCredentialsDialog")),
                qPrintable(window));
    }

    // The user removes the folder connection while the folder uploads a big
    // file that the server holds up: the program
    // goes on running, the folder's settings and journal are gone once its
    // ended run has reached the scheduler, and the next start brings
    // neither back. The clicks are those of the settings window's folder
    // menu, or of the tray's account menu (accountStays false: the account
    // goes too, and its folder with it).
    void removalDuringAnUpload_data()
    {
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("accountStays");

        QTest::newRow("folder") << QStringList { QStringLiteral("INVOKE\tVYC::fernwoldGui\tslotShowSettings"),
            QStringLiteral("CONTEXTMENU\t_folderList"), QStringLiteral("CLICK\tRemove folder sync connection") }
                                << QStringLiteral("Remove Folder Sync Connection") << true;
        QTest::newRow("account") << QStringList { QStringLiteral("INVOKE\tVYC::fernwoldGui\tslotOpenMainDialog"),
            QStringLiteral("CLICK\tcurrentAccountButton"), QStringLiteral("CLICK\tuserMoreButton"),
            QStringLiteral("CLICK\tremoveAccountEntry") }
                                 << QStringLiteral("Remove connection") << false;
    }
    void removalDuringAnUpload()
    {
        QFETCH(QStringList, commands);
        QFETCH(QString, answer);
        QFETCH(bool, accountStays);

        TestServer server;
        addAliceWithAFile(server);
        HttpFrontEnd http(&server);
        QString error;
        QVERIFY2(http.listen(0, &error), qPrintable(error));
        const QString syncDir = home() + QStringLiteral("/Sync");
        QCOMPARE(setUpAlice(http.url(), syncDir).exitCode, 0);
        QFile::remove(logFile());
        QFile::remove(reportFile());

        const QString commandFile = home() + QStringLiteral("/commands.txt");
        auto env = environment(answer);
        env.insert(QStringLiteral("BRENNOVA_TEST_COMMANDS"), commandFile);
        QProcess *program = start({ QStringLiteral("--logfile"), logFile() }, env);
        QSignalSpy finished(program, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        QTRY_COMPARE_WITH_TIMEOUT(readAll(syncDir + QStringLiteral("/Docs/a.txt")), QStringLiteral("hello from the server"), 60000);
        const QStringList journal = [&] {
            return QDir(syncDir).entryList({ QStringLiteral(".sync_*") }, QDir::Files | QDir::Hidden);
        }();
        QVERIFY2(!journal.isEmpty(), "the folder has no journal");

        // Each chunk is held up far longer than the test runs.
        server.addFault(rule(QStringLiteral("PUT .* delay=600000")));
        {
            QFile big(syncDir + QStringLiteral("/big.bin"));
            QVERIFY(big.open(QIODevice::WriteOnly));
            QByteArray block(1024 * 1024, 'b');
            for (int i = 0; i < 20; ++i) {
                block[0] = char(i);
                QVERIFY(big.write(block) == block.size());
            }
        }
        const auto chunkUploadBegan = [&] {
            for (const auto &r : server.requestLog()) {
                if (r.method == "MKCOL" && r.path.contains(QLatin1String("/uploads/")))
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(chunkUploadBegan(), 60000);
        const QString runEnd = QStringLiteral("<========== Sync finished for folder");
        const int runsEnded = log().count(runEnd);

        {
            QFile file(commandFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(commands.join(QLatin1Char('\n')).toUtf8() + '\n');
        }
        QTRY_COMPARE_WITH_TIMEOUT(report(QStringLiteral("DONE")), commands, 60000);
        QVERIFY2(report(QStringLiteral("BADCOMMAND")).isEmpty(), qPrintable(report(QStringLiteral("BADCOMMAND")).join(QLatin1Char('\n'))));
        // The terminated run ends, and the scheduler hears of it; a program
        // that died on the way never gets there.
        QTRY_VERIFY_WITH_TIMEOUT(log().count(runEnd) > runsEnded || program->state() != QProcess::Running, 60000);
        QVERIFY2(program->state() == QProcess::Running, "the program ended during the removal");
        QVERIFY2(log().contains(QStringLiteral("Removing ")), "nothing was removed");

        const auto checkGone = [&](const QString &when) {
            const QStringList left = QDir(syncDir).entryList({ QStringLiteral(".sync_*") }, QDir::Files | QDir::Hidden);
            QVERIFY2(left.isEmpty(), qPrintable(when + QStringLiteral(": journal files left: ") + left.join(QLatin1Char(' '))));
            QSettings settings(configFile(), QSettings::IniFormat);
            for (const QString &key : settings.allKeys()) {
                QVERIFY2(!key.contains(QLatin1String("Folders")), qPrintable(when + QStringLiteral(": folder setting left: ") + key));
            }
            QCOMPARE(settings.value(QStringLiteral("Accounts/0/dav_user")).toString(), accountStays ? QStringLiteral("alice") : QString());
            // The local files stay where they are.
            QVERIFY(QFileInfo::exists(syncDir + QStringLiteral("/Docs/a.txt")));
            QCOMPARE(QFileInfo(syncDir + QStringLiteral("/big.bin")).size(), 20 * 1024 * 1024);
        };
        // The program writes its settings file off its GUI thread: the
        // removal is on the disk a moment after the program made it.
        const auto removalOnDisk = [&] {
            QSettings settings(configFile(), QSettings::IniFormat);
            return settings.allKeys().filter(QStringLiteral("Folders")).isEmpty()
                && settings.contains(QStringLiteral("Accounts/0/dav_user")) == accountStays;
        };
        QTRY_VERIFY_WITH_TIMEOUT(removalOnDisk(), 30000);
        checkGone(QStringLiteral("after the removal"));
        if (QTest::currentTestFailed())
            return;

        QCOMPARE(run({ QStringLiteral("--quit") }, environment()).exitCode, 0);
        QVERIFY(finished.wait(30000) || !finished.isEmpty());
        QCOMPARE(program->exitStatus(), QProcess::NormalExit);
        QCOMPARE(program->exitCode(), 0);
        checkGone(QStringLiteral("after quitting"));
        if (QTest::currentTestFailed())
            return;

        // The next start restores neither the folder nor, when it went, the
        // account.
        QFile::remove(logFile());
        QProcess *next = start({ QStringLiteral("--logfile"), logFile() }, environment());
        QSignalSpy nextFinished(next, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        const QString ready = accountStays ? QStringLiteral("-> \"Connected\"") : QStringLiteral("No configured folders yet");
        QTRY_VERIFY_WITH_TIMEOUT(log().contains(ready), 60000);
        QVERIFY(!log().contains(QStringLiteral("Adding folder to Folder Map")));
        QCOMPARE(run({ QStringLiteral("--quit") }, environment()).exitCode, 0);
        QVERIFY(nextFinished.wait(30000) || !nextFinished.isEmpty());
        QCOMPARE(next->exitStatus(), QProcess::NormalExit);
        checkGone(QStringLiteral("after the next start"));
    }

    // An account that logged in with OAuth2, as the program saved it, comes
    // up connected at the next start through its refresh token: no login
    // window, no browser.
    void oauth2AccountConnectsAfterARestart()
    {
        TestServer server;
        server.addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A."));
        withoutPushChannel(server);
        server.setLoginMethod(TestServer::LoginMethod::OAuth2);
        server.oauth2().setClient(Theme::instance()->oauthClientId(), Theme::instance()->oauthClientSecret());
        const auto tokens = server.oauth2().issue(QStringLiteral("alice"));
        HttpFrontEnd http(&server);
        QString error;
        QVERIFY2(http.listen(0, &error), qPrintable(error));

        const QString url = http.url().toString();
        writeSettings({ { QStringLiteral("Accounts/version"), 2 }, { QStringLiteral("Accounts/0/version"), 1 },
            { QStringLiteral("Accounts/0/url"), url }, { QStringLiteral("Accounts/0/authType"), QStringLiteral("http") },
            { QStringLiteral("Accounts/0/http_user"), QStringLiteral("alice") }, { QStringLiteral("Accounts/0/http_oauth"), true },
            { QStringLiteral("Accounts/0/dav_user"), QStringLiteral("alice") },
            { QStringLiteral("Accounts/0/serverVersion"), server.version() } });
        writeKeychain(AbstractCredentials::keychainKey(url, QStringLiteral("alice"), QStringLiteral("0")), tokens.refreshToken);
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(AbstractCredentials::keychainKey(url, QStringLiteral("alice"), QStringLiteral("0"))),
            tokens.refreshToken, 20000);

        QProcess *program = start({ QStringLiteral("--logfile"), logFile() }, environment());
        QSignalSpy finished(program, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("-> \"Connected\"")), 60000);
        QCOMPARE(server.oauth2().refreshCount(), 1);
        QCOMPARE(run({ QStringLiteral("--quit") }, environment()).exitCode, 0);
        QVERIFY(finished.wait(30000) || !finished.isEmpty());

        QVERIFY2(report(QStringLiteral("OPEN")).isEmpty(), qPrintable(report(QStringLiteral("OPEN")).join(QLatin1Char(' '))));
        QVERIFY2(report(QStringLiteral("BOX")).isEmpty(), qPrintable(report(QStringLiteral("BOX")).join(QLatin1Char('\n'))));
        for (const QString &window : report(QStringLiteral("WINDOW")) + report(QStringLiteral("DIALOG")))
            QVERIFY2(!window.contains(QLatin1String("Credentials"), Qt::CaseInsensitive), qPrintable(window));
        QSettings settings(configFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/authType")).toString(), QStringLiteral("http"));
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/url")).toString(), url);
    }

    // A placeholder named on the command line of a second start, inside a
    // folder with virtual files: the running program brings the file down
    // and opens it, once, by its own name.
    void placeholderOpensOnceHydrated()
    {
        TestServer server;
        addAliceWithAFile(server);
        HttpFrontEnd http(&server);
        QString error;
        QVERIFY2(http.listen(0, &error), qPrintable(error));

        const QString syncDir = home() + QStringLiteral("/Sync");
        auto result = setUpAlice(http.url(), syncDir, { QStringLiteral("--isvfsenabled"), QStringLiteral("1") });
        QCOMPARE(result.exitCode, 0);
        QFile::remove(logFile());

        QProcess *program = start({ QStringLiteral("--logfile"), logFile() }, environment());
        QSignalSpy finished(program, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        const QString file = QFileInfo(syncDir).canonicalFilePath() + QStringLiteral("/Docs/a.txt");
        const QString placeholder = file + Vfs::suffixModeFileSuffix();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(placeholder).size() == 1, 60000);
        QVERIFY(!QFileInfo::exists(file));

        QCOMPARE(run({ placeholder }, environment()).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(report(QStringLiteral("OPEN")), QStringList { QUrl::fromLocalFile(file).toString() }, 60000);
        QCOMPARE(readAll(file), QStringLiteral("hello from the server"));
        QVERIFY(!QFileInfo::exists(placeholder));

        QCOMPARE(run({ QStringLiteral("--quit") }, environment()).exitCode, 0);
        QVERIFY(finished.wait(30000) || !finished.isEmpty());
        QCOMPARE(program->exitCode(), 0);
        // Opened once, however many runs followed.
        QCOMPARE(report(QStringLiteral("OPEN")).size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestApplication)
#include "testapplication.moc"
