/*
 * Tests the process-wide Logger: file names and rotation, compression in the background, expiry,
 * line format, private directories, debug rules and the crash log. Lines mostly go in through Qt's
 * logging macros and are read back from files in temporary folders. Behaviour tied to the start or
 * end of a process is tested in a child: startChild() runs this program again with an environment
 * variable set, and main() then calls runChild() instead of the tests. As all tests share one
 * logger, cleanup() waits for compression and resets its file, folder, expiry and debug switch.
 */
#include <QtTest>

#include "logger.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace VYC;

// Enabled from info upwards, so debug lines stay hidden until the logger adds its debug rule,
// whose pattern matches this name.
Q_LOGGING_CATEGORY(lcLoggerTest, "skarvelin.test.logger", QtInfoMsg)

namespace {

// A non-empty value turns the program into a child, and the value selects the mode in runChild().
const char childModeVariable[] = "BRENNOVA_LOGGER_TEST_CHILD";

// Drops only the empty piece after the final line feed: "a\n\nb\n" gives the three lines "a", ""
// and "b". Blank lines inside the file count, which the crash log test depends on. A file that
// cannot be opened gives an empty list.
QStringList readLines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// A failure returns a text that no test expects, so the comparison fails with a hint at the cause.
QByteArray zcat(const QString &path)
{
    QProcess p;
    p.start(QStringLiteral("zcat"), { path });
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return QByteArray("zcat failed");
    return p.readAllStandardOutput();
}

// Without a valid time the file keeps the current one. A failing QVERIFY only leaves this
// function, so a caller that depends on the file has to ask QTest::currentTestFailed().
void makeFile(const QString &path, const QByteArray &content, const QDateTime &mtime = QDateTime())
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
    // The content has to be written before the time is set, because a later write on closing would
    // set the time to now again.
    f.flush();
    if (mtime.isValid())
        QVERIFY(f.setFileTime(mtime, QFileDevice::FileModificationTime));
}

// The name of a file started in this minute, without its running number: 09:07 on 5 March 2024
// gives 20240305_0907_skarvelin.log. Two calls can differ if the minute changes between them.
QString currentBaseName()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmm")) + QStringLiteral("_skarvelin.log");
}

// Uses lstat, so a link reports its own mode and not that of its target. Returns -1 if there is
// nothing at the path.
int fileMode(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return st.st_mode & 07777;
}

// The logger's private directory while the user's runtime directory is set.
QString privateDir()
{
    return qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/brennova");
}

// Sets or, with a null value, removes an environment variable until the
// end of the scope.
class EnvOverride
{
public:
    // The old value and whether there was one are read before the change; both are needed, because
    // an unset variable and an empty one look alike in the value alone.
    EnvOverride(const char *name, const QByteArray &value)
        : _name(name)
        , _had(qEnvironmentVariableIsSet(name))
        , _old(qgetenv(name))
    {
        // Null and empty differ here: QByteArray() removes the variable, while "" would set it to
        // an empty value.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~EnvOverride()
    {
        if (_had)
            qputenv(_name, _old);
        else
            qunsetenv(_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char *_name;
    bool _had;
    QByteArray _old;
};

// The child process of the tests that watch the process end.
int runChild(const QByteArray &mode, int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Logger *logger = Logger::instance();
    if (mode == "fatal") {
        logger->setLogFile(qEnvironmentVariable("BRENNOVA_LOGGER_TEST_FILE"));
        // Four lines and the fatal one make the five that the parent expects in the log file and
        // at the end of the crash log.
        for (int i = 1; i <= 4; ++i)
            qCInfo(lcLoggerTest) << "child line" << i;
        // qFatal() ends the process, so the parent sees a crash exit and the fatal message as the
        // last line of the file.
        qFatal("fatal end");
        qCInfo(lcLoggerTest) << "after fatal";
        return 0;
    }
    if (mode == "startup") {
        // In this mode the variable carries a folder, not a file.
        logger->setLogDir(qEnvironmentVariable("BRENNOVA_LOGGER_TEST_FILE"));
        logger->enterNextLogFile();
        // Exit code 3 tells the parent that no log file was open, as opposed to 2 for an unknown
        // mode.
        return logger->isLoggingToFile() ? 0 : 3;
    }
    if (mode == "stdout") {
        logger->setLogFile(QStringLiteral("-"));
        qCInfo(lcLoggerTest) << "to standard output";
        return logger->isLoggingToFile() ? 0 : 3;
    }
    return 2;
}

}

class TestLogger : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    // The singleton, borrowed and never deleted here.
    Logger *_logger = nullptr;

    // Runs this test program again as a child in the given mode.
    void startChild(QProcess &child, const QByteArray &mode, const QString &logFile = QString())
    {
        // The child inherits the environment that main() prepared, including the runtime
        // directory, so both processes compute the same crash log path.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(childModeVariable), QString::fromLatin1(mode));
        env.insert(QStringLiteral("BRENNOVA_LOGGER_TEST_FILE"), logFile);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        // A failure here leaves only this helper, so callers check QTest::currentTestFailed()
        // before they judge the child's result.
        QVERIFY(child.waitForFinished(30000));
    }

    // Rotations name files by the minute: keep a test that needs two of them
    // in one minute away from the minute's end.
    void waitForFreshMinute()
    {
        // At second 57 this waits about three seconds for the next minute. At least five seconds
        // then remain, and the longest wait, from second 55 on, fits the limit of ten.
        QTRY_VERIFY_WITH_TIMEOUT(QTime::currentTime().second() < 55, 10000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _logger = Logger::instance();
    }

    void cleanup()
    {
        // No compression outlives the test's folder.
        _logger->waitForCompression();
        // The remaining calls restore what the tests take for granted: no file, no folder, no
        // expiry and no debug rule.
        _logger->setLogFile(QString());
        _logger->setLogDir(QString());
        _logger->setLogExpire(0);
        _logger->setLogDebug(false);
    }

    // Rotation and names

    void runningNumberFollowsExistingFilesOfTheMinute()
    {
        waitForFreshMinute();
        QTemporaryDir logs;
        const QString base = currentBaseName();
        // Archives count as well as plain files: with .3.gz present the next file must be .4, not
        // .0.
        makeFile(logs.filePath(base + QStringLiteral(".3.gz")), "old");
        _logger->setLogDir(logs.path());

        _logger->enterNextLogFile();
        QCOMPARE(_logger->logFile(), logs.filePath(base + QStringLiteral(".4")));
        qCInfo(lcLoggerTest) << "first file";

        // A second rotation within the same minute keeps the name and moves on to .5.
        _logger->enterNextLogFile();
        QCOMPARE(_logger->logFile(), logs.filePath(base + QStringLiteral(".5")));
        // The previous file is compressed and gone; the archive is readable.
        _logger->waitForCompression();
        QVERIFY(!QFile::exists(logs.filePath(base + QStringLiteral(".4"))));
        QVERIFY(zcat(logs.filePath(base + QStringLiteral(".4.gz"))).contains("first file"));
    }

    // The thread whose line ends a file (often the GUI's) goes on while the
    // file is compressed: here the archive is a pipe that nobody reads yet.
    void rotationDoesNotWaitForTheCompression()
    {
        waitForFreshMinute();
        QTemporaryDir logs;
        _logger->setLogDir(logs.path());
        _logger->enterNextLogFile();
        const QString first = _logger->logFile();
        qCInfo(lcLoggerTest) << "in the first file";
        const QString archive = first + QStringLiteral(".gz");
        // Opening a pipe for writing blocks until somebody opens it for reading, so the
        // compression is stuck for as long as the reader thread holds back.
        QCOMPARE(::mkfifo(QFile::encodeName(archive).constData(), 0600), 0);

        // A rotation that waited for the compression would wait for a reader;
        // one comes after 20 s at most, so that the test ends either way.
        std::atomic<bool> rotated { false };
        std::atomic<bool> readerCame { false };
        QByteArray compressed;
        std::thread reader([&] {
            QDeadlineTimer deadline(20000);
            while (!rotated && !deadline.hasExpired())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Set before the pipe is opened, so a rotation that could only go on thanks to the
            // reader is sure to find the flag set.
            readerCame = true;
            QFile pipe(archive);
            if (pipe.open(QIODevice::ReadOnly))
                compressed = pipe.readAll();
        });
        _logger->enterNextLogFile();
        // Has to be read before rotated is set, because the reader reacts to that and would then
        // raise readerCame itself.
        const bool wentOnAlone = !readerCame;
        rotated = true;
        // The reader ends when the compression closes the pipe. Only after the join may this
        // thread use the bytes it collected.
        reader.join();
        _logger->waitForCompression();

        QVERIFY(wentOnAlone);
        QVERIFY(_logger->logFile() != first);
        // The compression was done all the same, and the file is gone.
        QVERIFY(!QFile::exists(first));
        // The pipe has been emptied by reading, so the bytes go into an ordinary file for zcat.
        const QString copy = logs.filePath(QStringLiteral("copy.gz"));
        makeFile(copy, compressed);
        QVERIFY(zcat(copy).contains("in the first file"));
    }

    void filesOfOlderClientsDoNotSetTheNumber()
    {
        waitForFreshMinute();
        QTemporaryDir logs;
        // The 7 under the other file name must not count; the 2 of the current name does, so the
        // next number is 3.
        makeFile(logs.filePath(QStringLiteral("20200101_1200_fernwold.log.7.gz")), "x");
        makeFile(logs.filePath(currentBaseName() + QStringLiteral(".2.gz")), "x");
        _logger->setLogDir(logs.path());
        _logger->enterNextLogFile();
        QCOMPARE(_logger->logFile(), logs.filePath(currentBaseName() + QStringLiteral(".3")));
    }

    // Only a plain file under the logger's own name gains an archive. The row that is already
    // archived guards against a second compression to .gz.gz.
    void newestFileOfAnEarlierRunIsCompressedAtStart_data()
    {
        QTest::addColumn<QString>("newest");
        QTest::addColumn<bool>("compressed");
        QTest::newRow("plain") << QStringLiteral("20200101_1200_skarvelin.log.0") << true;
        QTest::newRow("older client") << QStringLiteral("20200101_1200_fernwold.log.0") << false;
        QTest::newRow("already archived") << QStringLiteral("20200101_1200_skarvelin.log.1.gz") << false;
    }

    void newestFileOfAnEarlierRunIsCompressedAtStart()
    {
        QFETCH(QString, newest);
        QFETCH(bool, compressed);
        QTemporaryDir logs;
        // An older client's file sorts before ours and so is never the newest.
        makeFile(logs.filePath(QStringLiteral("20200101_1100_skarvelin.log.0.gz")), "x");
        makeFile(logs.filePath(newest), "earlier run\n");

        // Only a fresh logger, without a previous file of its own, does this.
        QProcess child;
        startChild(child, "startup", logs.path());
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(child.exitCode(), 0);
        // Exactly one of the two forms may exist: the archive replaces the plain file, and a file
        // that is not compressed stays where it was.
        QCOMPARE(QFile::exists(logs.filePath(newest + QStringLiteral(".gz"))), compressed);
        QCOMPARE(QFile::exists(logs.filePath(newest)), !compressed);
        if (compressed)
            QCOMPARE(zcat(logs.filePath(newest + QStringLiteral(".gz"))), QByteArray("earlier run\n"));
    }

    void linesRotateAfterFiftyThousand()
    {
        QTemporaryDir logs;
        _logger->setLogDir(logs.path());
        _logger->enterNextLogFile();

        // Reach the first automatic rotation, so the count starts afresh.
        const QString start = _logger->logFile();
        // Earlier tests have used up an unknown part of the count, so this writes until the file
        // name changes. The limit on n ends the loop if no rotation ever comes.
        int n = 0;
        while (_logger->logFile() == start && n <= 50001)
            qCInfo(lcLoggerTest) << "filler" << ++n;
        QVERIFY(_logger->logFile() != start);

        const QString second = _logger->logFile();
        for (int i = 2; i <= 50000; ++i)
            qCInfo(lcLoggerTest) << "line" << i;
        QCOMPARE(_logger->logFile(), second);
        qCInfo(lcLoggerTest) << "first of the third file";
        const QString third = _logger->logFile();
        QVERIFY(third != second);

        _logger->waitForCompression();
        const QList<QByteArray> archived = zcat(second + QStringLiteral(".gz")).split('\n');
        QCOMPARE(archived.size(), 50001); // 50000 lines and the final line feed
        QVERIFY(archived.at(49999).endsWith("line 50000"));
        const QStringList current = readLines(third);
        QCOMPARE(current.size(), 1);
        QVERIFY(current.first().endsWith(QStringLiteral("first of the third file")));

        // The crash log holds the last 20 lines written before the rotation.
        const QStringList crash = readLines(_logger->crashLogPath());
        // Twenty lines ending with 50000 begin at 50000 - 19 = 49981.
        QCOMPARE(crash.size(), 20);
        QVERIFY(crash.last().endsWith(QStringLiteral("line 50000")));
        QVERIFY(crash.first().endsWith(QStringLiteral("line 49981")));
    }

    void namedFileKeepsLoggingPastTheRotationLimit()
    {
        QTemporaryDir logs;
        const QString path = logs.filePath(QStringLiteral("named.log"));
        _logger->setLogFile(path);
        // One line more than a file in a log folder may hold. With a named file nothing may
        // rotate, so all 50001 lines end up in the same place.
        for (int i = 1; i <= 50001; ++i)
            qCInfo(lcLoggerTest) << "named" << i;
        QVERIFY(_logger->isLoggingToFile());
        // Closes the file, so that the last lines are on disk before it is read.
        _logger->setLogFile(QString());
        const QStringList lines = readLines(path);
        QCOMPARE(lines.size(), 50001);
        QVERIFY(lines.last().endsWith(QStringLiteral("named 50001")));
    }

    // A line reads as Qt's message pattern formats it, whatever the type,
    // the source position and the local time zone (including zones whose
    // offset is not whole hours); the time stamp is the moment of the call.
    void lineMatchesTheMessagePattern_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("zone");
        QTest::newRow("info without source position") << int(QtInfoMsg) << QByteArray() << QByteArray("UTC");
        // The name contains a character of two UTF-8 bytes, so the line is right only if the path
        // is decoded as UTF-8.
        QTest::newRow("warning with source position") << int(QtWarningMsg) << QByteArray("dir/f\xc3\xa4ile.cpp") << QByteArray("UTC");
        QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray() << QByteArray("Europe/Berlin");
        QTest::newRow("debug, with the function") << int(QtDebugMsg) << QByteArray("a.cpp") << QByteArray("Europe/Berlin");
        QTest::newRow("info, half an hour west") << int(QtInfoMsg) << QByteArray() << QByteArray("America/St_Johns");
        QTest::newRow("warning, 45 minutes east") << int(QtWarningMsg) << QByteArray() << QByteArray("Asia/Kathmandu");
    }

    void lineMatchesTheMessagePattern()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, zone);
        const QByteArray oldZone = qgetenv("TZ");
        const bool hadZone = qEnvironmentVariableIsSet("TZ");
        // Changing TZ has no dependable effect until tzset() makes the C library read it again.
        qputenv("TZ", zone);
        ::tzset();
        // A guard, because a failing check returns early and the zone must not leak into later
        // tests.
        auto restoreZone = qScopeGuard([&] {
            if (hadZone)
                qputenv("TZ", oldZone);
            else
                qunsetenv("TZ");
            ::tzset();
        });

        QTemporaryDir logs;
        const QString path = logs.filePath(QStringLiteral("format.log"));
        _logger->setLogFile(path);
        // The context stores bare pointers, so the file name must stay alive until the thread has
        // finished. An empty name becomes null, which is how Qt marks a missing source position.
        const QMessageLogContext context(file.isEmpty() ? nullptr : file.constData(), 42, "void Thing::run(int)", "skarvelin.test.format");
        const QString message = QStringLiteral("the message \u00e9");
        QString expected;
        // A thread of its own starts without anything remembered from
        // earlier lines, in the zone just set.
        QScopedPointer<QThread> thread(QThread::create([&] {
            // The logger runs first and Qt's formatter second, so the expected time stamp can only
            // be equal or later.
            _logger->doLog(QtMsgType(type), context, message);
            expected = qFormatLogMessage(QtMsgType(type), context, message);
        }));
        thread->start();
        QVERIFY(thread->wait(30000));
        _logger->setLogFile(QString());

        const QStringList lines = readLines(path);
        QCOMPARE(lines.size(), 1);
        const QString line = lines.first();
        const int stampLength = int(qstrlen("yyyy-MM-dd hh:mm:ss:zzz"));
        // Everything after the 23 characters of the time stamp must match exactly; the stamps come
        // from two separate calls and are compared below with some tolerance.
        QCOMPARE(line.mid(stampLength), expected.mid(stampLength));
        const QString format = QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz");
        const QDateTime written = QDateTime::fromString(line.left(stampLength), format);
        const QDateTime formatted = QDateTime::fromString(expected.left(stampLength), format);
        QVERIFY2(written.isValid() && formatted.isValid(), qPrintable(line + QLatin1Char('|') + expected));
        const qint64 apart = written.msecsTo(formatted);
        // Zero or more follows from the order of the two calls. Less than five seconds allows for
        // a slow machine but still exposes a wrong zone offset.
        QVERIFY2(apart >= 0 && apart < 5000, qPrintable(line + QLatin1Char('|') + expected));
    }

    // The names all carry a date in 2020 and yet the young file is kept: the age comes from the
    // modification time, not from the name. The unrelated file shows that only log files are
    // deleted.
    void expiry_data()
    {
        QTest::addColumn<int>("expireHours");
        QTest::addColumn<int>("ageHours");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("kept");
        QTest::newRow("zero keeps everything") << 0 << 1000 << QStringLiteral("20200101_1200_skarvelin.log.0.gz") << true;
        QTest::newRow("young file kept") << 24 << 2 << QStringLiteral("20200101_1200_skarvelin.log.0.gz") << true;
        QTest::newRow("old file deleted") << 24 << 30 << QStringLiteral("20200101_1200_skarvelin.log.0.gz") << false;
        QTest::newRow("older client's file deleted") << 24 << 30 << QStringLiteral("20200101_1200_fernwold.log.3") << false;
        QTest::newRow("temporary mode after 4 hours") << 4 << 5 << QStringLiteral("20200101_1200_skarvelin.log.1.gz") << false;
        QTest::newRow("unrelated file kept") << 1 << 30 << QStringLiteral("notes.txt") << true;
    }

    void expiry()
    {
        QFETCH(int, expireHours);
        QFETCH(int, ageHours);
        QFETCH(QString, name);
        QFETCH(bool, kept);
        QTemporaryDir logs;
        // An age of 30 hours sets the modification time 108000 seconds into the past.
        makeFile(logs.filePath(name), "x", QDateTime::currentDateTime().addSecs(-3600 * ageHours));
        if (QTest::currentTestFailed())
            return;
        _logger->setLogDir(logs.path());
        _logger->setLogExpire(expireHours);
        // Expired files are removed when the next log file is started, so setting the limit alone
        // is not enough.
        _logger->enterNextLogFile();
        _logger->waitForCompression();
        // A kept plain file of an earlier run may have been compressed.
        const bool present = QFile::exists(logs.filePath(name)) || QFile::exists(logs.filePath(name + QStringLiteral(".gz")));
        QCOMPARE(present, kept);
    }

    // Opening files

    void fileThatCannotBeOpenedIsReportedWithoutDeadlock()
    {
        QSignalSpy spy(_logger, &Logger::guiMessage);
        // A receiver that logs must not find the logger's lock held.
        connect(_logger, &Logger::guiMessage, this, [](const QString &, const QString &message) {
            qCWarning(lcLoggerTest) << "receiver saw" << message;
        });
        const QString path = _dir.filePath(QStringLiteral("missing/dir/x.log"));
        _logger->setLogFile(path);
        // Disconnected before the first check, because a failing one returns early and would leave
        // the receiver attached to the shared logger.
        disconnect(_logger, &Logger::guiMessage, this, nullptr);

        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.first().at(0).toString(), QStringLiteral("Error"));
        // The message must name the path, so that the user knows which file could not be opened.
        QVERIFY(spy.first().at(1).toString().contains(path));
        QVERIFY(!_logger->isLoggingToFile());
    }

    void logFilesArePrivateAndNeverFollowLinks()
    {
        QTemporaryDir logs;
        const QString victim = _dir.filePath(QStringLiteral("victim.txt"));
        makeFile(victim, "untouched");
        const QString planted = logs.filePath(QStringLiteral("planted.log"));
        QVERIFY(QFile::link(victim, planted));

        _logger->setLogFile(planted);
        // The logger has to refuse the link as a whole: no logging at all rather than writing to
        // the target.
        QVERIFY(!_logger->isLoggingToFile());
        QFile v(victim);
        QVERIFY(v.open(QIODevice::ReadOnly));
        QCOMPARE(v.readAll(), QByteArray("untouched"));

        // Neither "new" nor "logs" exists yet, so the logger has to create both levels.
        const QString logDir = logs.filePath(QStringLiteral("new/logs"));
        _logger->setLogDir(logDir);
        _logger->enterNextLogFile();
        QVERIFY(_logger->isLoggingToFile());
        // Folder and file must be closed to the group and others, whatever the umask allows.
        QCOMPARE(fileMode(logDir), 0700);
        QCOMPARE(fileMode(_logger->logFile()), 0600);
    }

    void crashLogDoesNotFollowAPlantedLink()
    {
        const QString victim = _dir.filePath(QStringLiteral("crash-victim.txt"));
        makeFile(victim, "untouched");
        // QFile::link() fails if the name is taken, and an earlier test may have left a crash log.
        QFile::remove(_logger->crashLogPath());
        QVERIFY(QFile::link(victim, _logger->crashLogPath()));

        QProcess child;
        // The child dies from its fatal message and on the way tries to write the crash log at the
        // path where the link now lies.
        startChild(child, "fatal", _dir.filePath(QStringLiteral("planted-child.log")));
        // Removed before any check, so that a failure does not leave the link behind for the later
        // tests.
        QFile::remove(_logger->crashLogPath());
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QFile v(victim);
        QVERIFY(v.open(QIODevice::ReadOnly));
        QCOMPARE(v.readAll(), QByteArray("untouched"));
    }

    // The runtime directory is used only if it is closed to others; otherwise a fresh directory is
    // made in the temporary folder, and without either the paths are empty.
    void privateDirectoryIsTheUsersOwn_data()
    {
        QTest::addColumn<QString>("runtime"); // "private", "open" or "unset"
        QTest::addColumn<bool>("fixedNameTaken");
        QTest::addColumn<bool>("tempUsable");
        QTest::addColumn<QString>("expected"); // "runtime", "fresh" or "none"

        QTest::newRow("runtime directory") << "private" << false << true << "runtime";
        QTest::newRow("runtime directory, fixed temp name taken") << "private" << true << true << "runtime";
        QTest::newRow("runtime directory open to others") << "open" << false << true << "fresh";
        QTest::newRow("no runtime directory") << "unset" << false << true << "fresh";
        // Another user made the old fixed name first (here: a link to a
        // folder of theirs); it neither stops nor catches the crash log.
        QTest::newRow("no runtime directory, fixed temp name taken") << "unset" << true << true << "fresh";
        QTest::newRow("neither") << "unset" << false << false << "none";
    }

    void privateDirectoryIsTheUsersOwn()
    {
        QFETCH(QString, runtime);
        QFETCH(bool, fixedNameTaken);
        QFETCH(bool, tempUsable);
        QFETCH(QString, expected);

        QTemporaryDir runtimeDir;
        QTemporaryDir temp;
        QTemporaryDir elsewhere;
        // Qt's flags have one hex digit each for owner, current user, group and others. 0x7755
        // therefore gives mode 0755, open to others, and 0x7700 gives 0700.
        QVERIFY(QFile::setPermissions(runtimeDir.path(),
            runtime == QLatin1String("open") ? QFileDevice::Permissions(0x7755) : QFileDevice::Permissions(0x7700)));
        // A path that does not exist, so no directory can be created below it.
        const QString tempPath = tempUsable ? temp.path() : temp.filePath(QStringLiteral("missing"));
        const QString fixedName = tempPath + QStringLiteral("/brennova-") + QString::number(::getuid());
        if (fixedNameTaken)
            QVERIFY(QFile::link(elsewhere.path(), fixedName));

        // Both variables are replaced before the logger is asked for a path, and each destructor
        // restores its variable at the end of the test, also after an early return.
        EnvOverride tmpdir("TMPDIR", QFile::encodeName(tempPath));
        EnvOverride xdg("XDG_RUNTIME_DIR", runtime == QLatin1String("unset") ? QByteArray() : QFile::encodeName(runtimeDir.path()));
        const QString crashLog = _logger->crashLogPath();
        const QString tempLogDir = _logger->temporaryFolderLogDirPath();

        // With no private place available the logger must return empty paths and not fall back to
        // a shared one.
        if (expected == QLatin1String("none")) {
            QVERIFY(crashLog.isEmpty());
            QVERIFY(tempLogDir.isEmpty());
            return;
        }
        const QString dir = QFileInfo(crashLog).absolutePath();
        // The crash log and the temporary log folder lie side by side in the same private
        // directory.
        QCOMPARE(QFileInfo(tempLogDir).absolutePath(), dir);
        if (expected == QLatin1String("runtime")) {
            QCOMPARE(dir, runtimeDir.filePath(QStringLiteral("brennova")));
        } else {
            QCOMPARE(QFileInfo(dir).absolutePath(), temp.path());
            QVERIFY(QFileInfo(dir).fileName().startsWith(QLatin1String("brennova-")));
            // The fresh directory has a name of its own and not the predictable one, which another
            // user could have taken.
            QVERIFY(dir != fixedName);
            // The same directory serves the whole process.
            QCOMPARE(QFileInfo(_logger->crashLogPath()).absolutePath(), dir);
        }
        QVERIFY(!QFileInfo(dir).isSymLink());
        QCOMPARE(QFileInfo(dir).ownerId(), ::getuid());
        QCOMPARE(fileMode(dir), 0700);
        // The folder behind the link has to stay empty, which shows that nothing was written
        // through it.
        QCOMPARE(QDir(elsewhere.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }

    // Rules and switches

    void debugSwitchAddsOneRuleAndRemovesIt()
    {
        QTemporaryDir logs;
        _logger->setLogFile(logs.filePath(QStringLiteral("debug.log")));
        const QString rule = QStringLiteral("skarvelin.*.debug=true");
        _logger->setLogDebug(true);
        // Switching on twice must still leave one rule, and the single call with false below has
        // to remove it: the switch does not count its calls.
        _logger->setLogDebug(true);
        QCOMPARE(_logger->logRules(), QSet<QString> { rule });
        QVERIFY(_logger->logDebug());
        qCDebug(lcLoggerTest) << "visible debug";

        _logger->setLogDebug(false);
        QVERIFY(!_logger->logRules().contains(rule));
        qCDebug(lcLoggerTest) << "hidden debug";
        // Closes the file so that it can be read completely.
        _logger->setLogFile(QString());

        const QString text = readLines(logs.filePath(QStringLiteral("debug.log"))).join(QLatin1Char('\n'));
        QVERIFY(text.contains(QStringLiteral("visible debug")));
        QVERIFY(!text.contains(QStringLiteral("hidden debug")));
    }

    void lineFormatShowsTypeCategoryAndMessage()
    {
        QTemporaryDir logs;
        const QString path = logs.filePath(QStringLiteral("format.log"));
        _logger->setLogFile(path);
        qCWarning(lcLoggerTest) << "formatted";
        _logger->setLogFile(QString());
        const QStringList lines = readLines(path);
        QCOMPARE(lines.size(), 1);
        // Date, time with milliseconds, then type, category, a source part and a line number in
        // brackets, then a tab and the message. The source part is left open, since it depends on
        // how the test was built.
        static const QRegularExpression rx(QStringLiteral(
            "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3} \\[ warning skarvelin\\.test\\.logger .*:\\d+ \\]:\tformatted$"));
        QVERIFY2(rx.match(lines.first()).hasMatch(), qPrintable(lines.first()));
    }

    void temporaryFolderSwitchesOnAndOff()
    {
        // Switching off without switching on changes nothing.
        QTemporaryDir logs;
        _logger->setLogFile(logs.filePath(QStringLiteral("kept.log")));
        _logger->disableTemporaryFolderLogDir();
        QVERIFY(_logger->isLoggingToFile());

        _logger->setupTemporaryFolderLogDir();
        QCOMPARE(_logger->logDir(), _logger->temporaryFolderLogDirPath());
        QCOMPARE(QFileInfo(_logger->logDir()).absolutePath(), privateDir());
        QVERIFY(_logger->logDebug());
        _logger->enterNextLogFile();
        // Remembered here because switching off clears the logger's file name.
        const QString used = _logger->logFile();
        qCInfo(lcLoggerTest) << "in temporary folder";

        _logger->disableTemporaryFolderLogDir();
        QVERIFY(!_logger->isLoggingToFile());
        QVERIFY(!_logger->logDebug());
        QVERIFY(_logger->logDir().isEmpty());
        // Switching off also compresses the last file, so the line is looked for in the archive.
        _logger->waitForCompression();
        QVERIFY(zcat(used + QStringLiteral(".gz")).contains("in temporary folder"));
    }

    // The process end

    void fatalMessageEndsTheProcessAfterWritingIt()
    {
        QTemporaryDir logs;
        const QString path = logs.filePath(QStringLiteral("child.log"));
        // Without this a crash log of an earlier test could be mistaken for the child's.
        QFile::remove(_logger->crashLogPath());
        QProcess child;
        startChild(child, "fatal", path);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        const QStringList lines = readLines(path);
        // Four ordinary lines and the fatal message, each on disk although the process ended
        // abnormally.
        QCOMPARE(lines.size(), 5);
        QVERIFY(lines.last().contains(QStringLiteral("fatal end")));

        // The crash log lies in the user's private directory, readable by
        // the user only.
        const QString crashLog = _logger->crashLogPath();
        QCOMPARE(QFileInfo(crashLog).absolutePath(), privateDir());
        QCOMPARE(fileMode(privateDir()), 0700);
        QCOMPARE(fileMode(crashLog), 0600);
        const QStringList crash = readLines(crashLog);
        // The crash log always has 20 lines. The child wrote only five, so the first 15 are blank
        // and the messages take the places 15 to 19, oldest first.
        QCOMPARE(crash.size(), 20);
        for (int i = 0; i < 15; ++i)
            QVERIFY(crash.at(i).isEmpty());
        QVERIFY(crash.at(15).endsWith(QStringLiteral("child line 1")));
        QVERIFY(crash.at(19).contains(QStringLiteral("fatal end")));
    }

    // The file name "-" stands for standard output. Exit code 0 also confirms that the logger
    // considers itself to be logging to a file in this case.
    void dashWritesToStandardOutput()
    {
        QProcess child;
        startChild(child, "stdout");
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QVERIFY(child.readAllStandardOutput().contains("to standard output"));
    }
};

int main(int argc, char **argv)
{
    // Temporary files of this test stay inside its private home.
    const QByteArray home = qgetenv("HOME");
    // A child skips this block, as it has already inherited the values its parent set here.
    if (!home.isEmpty() && qEnvironmentVariableIsEmpty(childModeVariable)) {
        const QByteArray tmp = home + "/tmp";
        QDir().mkpath(QString::fromLocal8Bit(tmp));
        // Has to happen before the test object is built, because its QTemporaryDir member chooses
        // its place on construction.
        qputenv("TMPDIR", tmp);
        // A runtime directory of the test's own, shared with its children,
        // so that a child's crash log is found where this process looks.
        const QByteArray runtime = home + "/runtime";
        QDir().mkpath(QString::fromLocal8Bit(runtime));
        // Owner only: the logger would turn down a runtime directory open to others, and the tests
        // that expect the crash log there would fail.
        QFile::setPermissions(QString::fromLocal8Bit(runtime), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime);
    }
    const QByteArray mode = qgetenv(childModeVariable);
    // Decided before the application object below is created, because runChild() makes its own and
    // a process may have only one.
    if (!mode.isEmpty())
        return runChild(mode, argc, argv);

    QCoreApplication app(argc, argv);
    TestLogger test;
    return QTest::qExec(&test, argc, argv);
}

#include "testlogger.moc"
