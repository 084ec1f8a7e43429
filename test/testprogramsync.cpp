#include <QtTest>

#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include "testhookpreload.h"

// The brennova program as a user runs it, under the test's X server with a
// private home and keyring, against brennova-testserver over HTTP on
// 127.0.0.1 (files kept in a data folder, one log line per request). Real
// file operations in the synchronised folder reach the server through the
// folder's watcher; a change made on the server arrives by the remote poll.
namespace {

const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("Pw-0c5e71d2");

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Runs a shell command line in a folder; its output when it failed.
QString runShell(const QString &dir, const QString &command)
{
    QProcess sh;
    sh.setWorkingDirectory(dir);
    sh.setProcessChannelMode(QProcess::MergedChannels);
    sh.start(QStringLiteral("bash"), { QStringLiteral("-euc"), command });
    if (!sh.waitForFinished(30000) || sh.exitStatus() != QProcess::NormalExit || sh.exitCode() != 0)
        return QStringLiteral("'%1' failed: %2").arg(command, QString::fromUtf8(sh.readAll()));
    return QString();
}

} // namespace

class TestProgramSync : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    QProcess _server;
    QProcess _program;
    QUrl _serverUrl;

    QString home() const { return qEnvironmentVariable("HOME"); }
    QString syncDir() const { return _dir.path() + QStringLiteral("/Sync"); }
    QString dataDir() const { return _dir.path() + QStringLiteral("/server"); }
    QString requestLog() const { return _dir.path() + QStringLiteral("/requests.log"); }
    QString programLog() const { return _dir.path() + QStringLiteral("/brennova.log"); }
    QString configFile() const { return home() + QStringLiteral("/.config/Brennova/brennova.cfg"); }
    QString onServer(const QString &path) const { return dataDir() + QLatin1Char('/') + userName + QLatin1Char('/') + path; }

    QProcessEnvironment programEnvironment() const
    {
        auto env = QProcessEnvironment::systemEnvironment();
        // Message boxes are reported and answered instead of waiting for a
        // user; nothing is opened on the desktop.
        env.insert(QStringLiteral("LD_PRELOAD"), VYC::Test::testHookPreload());
        env.insert(QStringLiteral("BRENNOVA_TEST_REPORT"), _dir.path() + QStringLiteral("/report.txt"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _dir.path() + QStringLiteral("/run"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        // No update check leaves the machine.
        env.insert(QStringLiteral("VYC_UPDATE_URL"), QStringLiteral("http://./"));
        return env;
    }

    QString logText() const { return QString::fromUtf8(readFile(programLog())); }
    int countInLog(const QString &text) const { return logText().count(text); }
    // Each run of the folder begins with this line.
    int runsStarted() const { return countInLog(QStringLiteral("*** Start syncing ")); }
    int runsFinished() const { return countInLog(QStringLiteral("SyncEngine finished")); }

    // The ETag the server gives the folder's root now, as the program
    // reads it.
    QByteArray serverRootEtag() const
    {
        QUrl url = _serverUrl;
        url.setPath(QStringLiteral("/remote.php/dav/files/%1/").arg(userName));
        QProcess curl;
        curl.start(QStringLiteral("curl"), { QStringLiteral("-sSf"), QStringLiteral("-u"), userName + QLatin1Char(':') + password,
                                               QStringLiteral("-X"), QStringLiteral("PROPFIND"), QStringLiteral("-H"), QStringLiteral("Depth: 0"),
                                               url.toString() });
        if (!curl.waitForFinished(30000) || curl.exitCode() != 0)
            return QByteArray();
        const auto m = QRegularExpression(QStringLiteral("getetag>([^<]*)<")).match(QString::fromUtf8(curl.readAllStandardOutput()));
        QString etag = m.captured(1).replace(QStringLiteral("&quot;"), QStringLiteral("\""));
        if (etag.startsWith(QLatin1String("W/")))
            etag.remove(0, 2);
        if (etag.size() > 1 && etag.startsWith(QLatin1Char('"')) && etag.endsWith(QLatin1Char('"')))
            etag = etag.mid(1, etag.size() - 2);
        return etag.toUtf8();
    }

    // Where in the log the program's root ETag request first found the
    // root changed to that ETag (and scheduled the folder for it); -1
    // while it has not.
    int rootEtagChangeSeenAt(const QString &log, const QByteArray &etag) const
    {
        return log.indexOf(QStringLiteral("received: \"%1\" -> CHANGED").arg(QString::fromUtf8(etag)));
    }

    // Whether a run started after that place of the log and has ended.
    static bool runOverAfter(const QString &log, int from)
    {
        const int start = log.indexOf(QStringLiteral("*** Start syncing "), from);
        return start >= 0 && log.indexOf(QStringLiteral("SyncEngine finished"), start) >= 0;
    }

private slots:
    void initTestCase()
    {
        const QString program = qEnvironmentVariable("BRENNOVA");
        QVERIFY2(QFileInfo(program).isExecutable(), "BRENNOVA names no program");
        QVERIFY2(QFileInfo(qEnvironmentVariable("BRENNOVA_TESTSERVER")).isExecutable(), "BRENNOVA_TESTSERVER names no program");
        QVERIFY(_dir.isValid());
        QVERIFY(QDir().mkpath(_dir.path() + QStringLiteral("/run")));
        QFile::setPermissions(_dir.path() + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        // Without a files push channel, so that remote changes are polled.
        const QString caps = _dir.path() + QStringLiteral("/caps.json");
        {
            QFile f(caps);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(R"({"notify_push": {"type": ["activities", "notifications"]}})");
        }
        // A file the server has from the start, read from its data folder.
        QVERIFY(QDir().mkpath(onServer(QStringLiteral("Docs"))));
        {
            QFile f(onServer(QStringLiteral("Docs/from-server.txt")));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("first");
        }
        _server.setProgram(qEnvironmentVariable("BRENNOVA_TESTSERVER"));
        _server.setArguments({ QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--user"), userName + QLatin1Char(':') + password,
            QStringLiteral("--data"), dataDir(), QStringLiteral("--log"), requestLog(), QStringLiteral("--capabilities"), caps });
        _server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _server.start();
        QVERIFY(_server.waitForStarted());
        while (!_server.canReadLine())
            QVERIFY(_server.waitForReadyRead(20000));
        const auto m = QRegularExpression(QStringLiteral("^listening on (http://127\\.0\\.0\\.1:\\d+)$"))
                           .match(QString::fromUtf8(_server.readLine()).trimmed());
        QVERIFY(m.hasMatch());
        _serverUrl = QUrl(m.captured(1));

        // The account and its folder, set up from the command line on a
        // configuration that does not exist yet, as a new user's: no box
        // is answered for it ("-" leaves every box open), and none opens.
        QVERIFY(!QFileInfo::exists(configFile()));
        QProcess setup;
        auto setupEnvironment = programEnvironment();
        setupEnvironment.insert(QStringLiteral("BRENNOVA_TEST_ANSWER"), QStringLiteral("-"));
        setup.setProcessEnvironment(setupEnvironment);
        setup.setProcessChannelMode(QProcess::ForwardedChannels);
        setup.start(program, { QStringLiteral("--logfile"), _dir.path() + QStringLiteral("/setup.log"), QStringLiteral("--serverurl"),
                                 _serverUrl.toString(), QStringLiteral("--userid"), userName, QStringLiteral("--apppassword"), password,
                                 QStringLiteral("--localdirpath"), syncDir() });
        QVERIFY(setup.waitForFinished(60000));
        QCOMPARE(setup.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(readFile(_dir.path() + QStringLiteral("/report.txt"))), QStringLiteral("<missing>"));

        // The remote poll at its shortest.
        {
            QSettings settings(configFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("Brennova/remotePollInterval"), 5000);
        }

        _program.setProcessEnvironment(programEnvironment());
        _program.setProcessChannelMode(QProcess::ForwardedChannels);
        _program.start(program, { QStringLiteral("--logfile"), programLog() });
        QVERIFY(_program.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(readFile(syncDir() + QStringLiteral("/Docs/from-server.txt")), QByteArray("first"), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(runsFinished() >= 1, 30000);
    }

    void cleanupTestCase()
    {
        if (_program.state() != QProcess::NotRunning) {
            QProcess quit;
            quit.setProcessEnvironment(programEnvironment());
            quit.start(qEnvironmentVariable("BRENNOVA"), { QStringLiteral("--quit") });
            quit.waitForFinished(30000);
            if (!_program.waitForFinished(30000)) {
                _program.kill();
                _program.waitForFinished();
            }
        }
        _server.terminate();
        if (!_server.waitForFinished(10000))
            _server.kill();
        _server.waitForFinished();
    }

    // Each row works on what the rows before left; "path=content" must be
    // on the server, "!path" must not. A request given must be among those
    // the row caused (a rename goes up as a move, not as a new upload).
    void fileOperationsReachTheServer_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("expect");
        QTest::addColumn<QString>("request");

        QTest::newRow("write") << QStringLiteral("printf hello > a.txt") << QStringList { QStringLiteral("a.txt=hello") } << QString();
        QTest::newRow("overwrite") << QStringLiteral("printf 'hello again' > a.txt")
                                   << QStringList { QStringLiteral("a.txt=hello again") } << QString();
        QTest::newRow("rename") << QStringLiteral("mv a.txt b.txt") << QStringList { QStringLiteral("!a.txt"), QStringLiteral("b.txt=hello again") }
                                << QStringLiteral("MOVE a.txt");
        QTest::newRow("delete") << QStringLiteral("rm b.txt") << QStringList { QStringLiteral("!b.txt") } << QStringLiteral("DELETE b.txt");
        QTest::newRow("mkdir -p with files written at once")
            << QStringLiteral("mkdir -p d/e/f && printf one > d/e/f/one.txt && printf two > d/two.txt")
            << QStringList { QStringLiteral("d/e/f/one.txt=one"), QStringLiteral("d/two.txt=two") } << QString();
        QTest::newRow("folder renamed") << QStringLiteral("mv d/e d/g")
                                        << QStringList { QStringLiteral("!d/e"), QStringLiteral("d/g/f/one.txt=one") } << QStringLiteral("MOVE d/e");
        QTest::newRow("tree moved in from outside")
            << QStringLiteral("mkdir -p ../outside/x && printf in > ../outside/x/in.txt && mv ../outside/x moved")
            << QStringList { QStringLiteral("moved/in.txt=in") } << QString();
        QTest::newRow("rm -r") << QStringLiteral("rm -r d moved") << QStringList { QStringLiteral("!d"), QStringLiteral("!moved") }
                               << QStringLiteral("DELETE d");
    }

    void fileOperationsReachTheServer()
    {
        QFETCH(QString, command);
        QFETCH(QStringList, expect);
        QFETCH(QString, request);

        const int logged = readFile(requestLog()).size();
        const QString failure = runShell(syncDir(), command);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        for (const QString &e : qAsConst(expect)) {
            if (e.startsWith(QLatin1Char('!'))) {
                QTRY_VERIFY2_WITH_TIMEOUT(!QFileInfo::exists(onServer(e.mid(1))), qPrintable(e), 30000);
            } else {
                const int eq = e.indexOf(QLatin1Char('='));
                QTRY_COMPARE_WITH_TIMEOUT(readFile(onServer(e.left(eq))), e.mid(eq + 1).toUtf8(), 30000);
            }
        }
        if (!request.isEmpty()) {
            const QString line = QStringLiteral(" %1 /remote.php/dav/files/%2/%3 ").arg(request.section(QLatin1Char(' '), 0, 0), userName,
                request.section(QLatin1Char(' '), 1));
            // The server logs a request once it has answered it, which may
            // be a moment after the change is on its disk.
            const auto requests = [&] { return QString::fromUtf8(readFile(requestLog()).mid(logged)); };
            QTRY_VERIFY2_WITH_TIMEOUT(requests().contains(line), qPrintable(line + QLatin1Char('\n') + requests()), 10000);
        }
    }

    // A file changed on the server arrives by the remote poll alone: the
    // root ETag request notices the change and runs the folder, which
    // takes it. The folder keeps the root ETag its last poll that found a
    // change read (a run only takes it the first time), so every change
    // made on the server is noticed by a root ETag request in the end,
    // also one that a run started for another reason took before (a run
    // the rows before left for later, or the one of the check a run that
    // took a change makes at once). Then the change is made again, once
    // that request's run is over, until the poll is the one that brings
    // it.
    void serverChangeArrivesByThePoll()
    {
        QUrl url = _serverUrl;
        url.setPath(QStringLiteral("/remote.php/dav/files/%1/Docs/from-server.txt").arg(userName));
        bool seenByThePoll = false;
        for (int attempt = 0; attempt < 5 && !seenByThePoll; ++attempt) {
            const QByteArray content = QByteArrayLiteral("second, from the server, ") + QByteArray::number(attempt);
            QProcess curl;
            curl.setProcessChannelMode(QProcess::MergedChannels);
            curl.start(QStringLiteral("curl"), { QStringLiteral("-sSf"), QStringLiteral("-u"), userName + QLatin1Char(':') + password,
                                                   QStringLiteral("-T"), QStringLiteral("-"), url.toString() });
            QVERIFY(curl.waitForStarted());
            curl.write(content);
            curl.closeWriteChannel();
            QVERIFY(curl.waitForFinished(30000));
            QVERIFY2(curl.exitCode() == 0, curl.readAll().constData());
            const QByteArray etag = serverRootEtag();
            QVERIFY(!etag.isEmpty());

            QTRY_COMPARE_WITH_TIMEOUT(readFile(syncDir() + QStringLiteral("/Docs/from-server.txt")), content, 60000);
            QTRY_VERIFY_WITH_TIMEOUT(rootEtagChangeSeenAt(logText(), etag) >= 0, 60000);
            const QString log = logText();
            const int seenAt = rootEtagChangeSeenAt(log, etag);
            // The poll brought it when the run that took the change came
            // after the request that saw it.
            const int takenAt = log.lastIndexOf(QStringLiteral("Discovered \"Docs/from-server.txt\" QuarnEnums::QUARN_INSTRUCTION_SYNC VYC::SyncFileItem::Down"));
            QVERIFY(takenAt >= 0);
            seenByThePoll = takenAt > seenAt;
            if (!seenByThePoll)
                QTRY_VERIFY_WITH_TIMEOUT(runOverAfter(logText(), seenAt), 60000);
        }
        QVERIFY(seenByThePoll);
    }

    // Many changes at once schedule the folder once: one run takes them
    // all to the server. The root ETag those uploads leave on the server
    // differs from the one the folder knows, so its next root ETag request
    // runs the folder once more (which takes the folders' new ETags and
    // transfers nothing); once that run is over, nothing the burst caused
    // is left to come.
    void burstOfChangesMakesOneRun()
    {
        // The runs of the rows before, and of the poll, are over.
        QTRY_VERIFY_WITH_TIMEOUT(runsStarted() <= runsFinished(), 60000);
        const int logged = readFile(programLog()).size();
        // Dated a minute back, so that no file is too young to go up.
        const QString failure = runShell(syncDir(),
            QStringLiteral("mkdir burst && for i in $(seq 1 20); do printf \"n$i\" > burst/f$i.txt; done && touch -d '1 minute ago' burst/*"));
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        const int followUps = countInLog(QStringLiteral("another sync was requested by the finished sync"));
        for (int i = 1; i <= 20; ++i)
            QTRY_COMPARE_WITH_TIMEOUT(readFile(onServer(QStringLiteral("burst/f%1.txt").arg(i))), QStringLiteral("n%1").arg(i).toUtf8(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(runsStarted() <= runsFinished(), 30000);
        const QByteArray etag = serverRootEtag();
        QVERIFY(!etag.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(rootEtagChangeSeenAt(logText(), etag) >= 0, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(runOverAfter(logText(), rootEtagChangeSeenAt(logText(), etag)), 60000);

        // The runs since the burst, each from its start line on.
        const QString log = QString::fromUtf8(readFile(programLog()).mid(logged));
        QStringList runs = log.split(QStringLiteral("*** Start syncing "));
        runs.removeFirst();
        const QString uploaded = QStringLiteral("Completed propagation of \"burst/f");
        QStringList uploadsPerRun;
        for (const QString &run : qAsConst(runs)) {
            if (run.contains(uploaded))
                uploadsPerRun << QString::number(run.count(uploaded));
        }
        QCOMPARE(uploadsPerRun, QStringList { QStringLiteral("20") });
        // The runs after it found nothing to transfer.
        const int uploadRun = int(std::find_if(runs.cbegin(), runs.cend(), [&](const QString &run) { return run.contains(uploaded); }) - runs.cbegin());
        const QRegularExpression transfer(QStringLiteral("Discovered \"[^\"]*\" QuarnEnums::QUARN_INSTRUCTION_(?!NONE |UPDATE_METADATA )\\w+"));
        for (int i = uploadRun + 1; i < runs.size(); ++i)
            QVERIFY2(!transfer.match(runs.at(i)).hasMatch(), qPrintable(transfer.match(runs.at(i)).captured()));
        // Nor did that run leave anything for another one.
        QCOMPARE(countInLog(QStringLiteral("another sync was requested by the finished sync")), followUps);
    }
};

QTEST_GUILESS_MAIN(TestProgramSync)
#include "testprogramsync.moc"
