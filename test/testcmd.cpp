/*
 * Runs the console client as a separate process and judges it from outside: by exit status, by
 * both output streams, by the server's request log and by the file trees on the two sides. Around
 * each test row, init() builds a fresh temporary folder with an empty local folder and a newly
 * started server, and cleanup() takes them down again. A test prepares the sides with writeFile()
 * and direct server requests, runs the client through sync(), syncOk() or runCmd(), then reads the
 * result with treeOf(), readAll() and methodsSince(). Two helpers stand apart: a pseudo-terminal
 * for the password prompt and a TCP forwarder for the proxy tests. The programs under test are
 * named by environment variables, and without them the tests are skipped.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QDirIterator>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "testfiles.h"
#include "testserverclient.h"

// brennovacmd against brennova-testserver over HTTP on 127.0.0.1: what the
// program prints, its exit codes, and the files on both sides.

namespace {

// Also spelled out as "alice" in several expected messages, in the netrc rows and in the prompt
// test, so a new name has to be changed there too. Its length matters as well, see
// passwordIsNeverLoggedOrStored().
const QByteArray userName = "alice";
// Tests search output and files for these bytes, so the value must stay distinctive enough not to
// turn up by chance.
const QByteArray userPassword = "Pw-4b7e9c21";

// Outcome of one client run. runCmd() returns the defaults untouched when the program could not be
// started, so a test checks finished before it trusts the other fields.
struct CmdRun
{
    // False when the program did not start and also when it was killed after the time-out.
    bool finished = false;
    // Stays -1 for a program that did not start and is set to -1 for one ended by a signal, so
    // neither can pass for a real exit code. It means nothing while finished is false.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// One brennova-testserver process with a data folder and a request log.
class ServerProcess
{
public:
    // Gives the server the chance to end on SIGTERM; the destructor of a running QProcess would
    // kill it at once.
    ~ServerProcess() { stop(); }

    // Returns true once the server has printed its address, so requests may follow immediately.
    // The port is asked for as 0 and is known only from that line, hence url() has to be read
    // again after each start. A second start with the same dir uses the same data folder and log
    // path, so the earlier server must have been stopped.
    bool start(const QString &dir, const QStringList &extraArgs = {})
    {
        _dataDir = dir + QStringLiteral("/server");
        _logFile = dir + QStringLiteral("/requests.log");
        // Looked up at each start, not once: installedProgramSyncs() changes the variable around a
        // single start to run the installed server.
        _proc.setProgram(qEnvironmentVariable("BRENNOVA_TESTSERVER"));
        _proc.setArguments(QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--user"),
                               QString::fromUtf8(userName + ':' + userPassword), QStringLiteral("--data"), _dataDir,
                               QStringLiteral("--log"), _logFile}
            + extraArgs);
        // The server's messages go straight to the test's own standard error. Standard output
        // stays readable here and must begin with the address line.
        _proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _proc.start();
        if (!_proc.waitForStarted(10000))
            return false;
        // Data may arrive in pieces, so the loop waits for a whole line. The 20 seconds count for
        // each wait, not for the loop, and a server that exits early ends the wait with false.
        while (!_proc.canReadLine()) {
            if (!_proc.waitForReadyRead(20000))
                return false;
        }
        const QString line = QString::fromUtf8(_proc.readLine()).trimmed();
        // Anchored at both ends, so any other first line makes the start fail instead of giving a
        // half-parsed address. The scheme may be https, for servers started with --https.
        const auto m = QRegularExpression(QStringLiteral("^listening on (https?://127\\.0\\.0\\.1:\\d+)$")).match(line);
        if (!m.hasMatch())
            return false;
        _url = QUrl(m.captured(1));
        return true;
    }

    // May be called repeatedly: a server that is not running is left alone. Tests that need other
    // server options call it before start(), and the destructor calls it again.
    void stop()
    {
        if (_proc.state() == QProcess::NotRunning)
            return;
        // SIGTERM first, and SIGKILL if the server is still there after ten seconds. The last wait
        // collects a killed process and returns at once when the server has already ended.
        _proc.terminate();
        if (!_proc.waitForFinished(10000))
            _proc.kill();
        _proc.waitForFinished(5000);
    }

    QUrl url() const { return _url; }
    // The path is relative to the user's root, has no leading slash and is given undecorated,
    // since setPath() does the percent-encoding. For example "dir/b.txt" becomes
    // /remote.php/dav/files/alice/dir/b.txt.
    QUrl davUrl(const QString &path) const
    {
        QUrl u = _url;
        u.setPath(QStringLiteral("/remote.php/dav/files/") + QString::fromUtf8(userName) + QLatin1Char('/') + path);
        return u;
    }
    // The files of the user are kept on disk as they are.
    QString filePath(const QString &path) const { return _dataDir + QLatin1Char('/') + QString::fromUtf8(userName) + QLatin1Char('/') + path; }
    QString logFile() const { return _logFile; }
    // Counts line ends, and gives 0 while the log cannot be opened. Tests take this number as a
    // mark before a run and hand it to methodsSince() afterwards.
    int logLines() const
    {
        QFile f(_logFile);
        return f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : 0;
    }
    // The methods of the requests logged after the first `from` lines.
    QStringList methodsSince(int from) const
    {
        QFile f(_logFile);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        // A log of n complete lines splits into n + 1 items, the last one empty. A mark of n taken
        // by logLines() is therefore the index of the first item written later: with "A\nB\n" the
        // mark is 2, and item 2 is the empty tail until a third line arrives.
        const QList<QByteArray> lines = f.readAll().split('\n');
        QStringList methods;
        for (int i = from; i < lines.size(); ++i) {
            const QList<QByteArray> parts = lines.at(i).split(' ');
            // The second and third fields are joined to "METHOD path", the form transfers()
            // matches. The empty tail has one field and drops out here.
            if (parts.size() > 2)
                methods.append(QString::fromUtf8(parts.at(1) + ' ' + parts.at(2)));
        }
        return methods;
    }

private:
    QProcess _proc;
    // The server's files lie below it in a folder named after the user, see filePath().
    QString _dataDir;
    QString _logFile;
    // Empty until a start() has succeeded.
    QUrl _url;
};

// A file that cannot be opened gives "(missing)", so one comparison can check for absence as well
// as for content. The bytes are decoded as UTF-8, which means content that is not valid UTF-8
// would not compare faithfully.
QString readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("(missing)");
    return QString::fromUtf8(f.readAll());
}

// Tells writeFile() whether to put the modification time back. The tests use JustWritten where the
// client has to cope with a file whose time is the present.
enum class Age { Settled, JustWritten };

// Writes a file. A settled file carries a modification time a minute back,
// like a file that has been lying there a while.
bool writeFile(const QString &path, const QByteArray &content, Age age = Age::Settled)
{
    // Missing parent folders are made on the way, so tests can write "dir/b.txt" directly. If that
    // fails, the open below fails too and false is returned.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // Flushed first: bytes written after the time is set would set it anew.
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size() || !f.flush())
        return false;
    // For JustWritten the time the write itself gave is kept. Otherwise success also depends on
    // setting the time, because a test that relies on a settled file would be misleading without
    // it.
    return age == Age::JustWritten
        || f.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime);
}

// Every file below dir, relative, sorted; the journal is left out.
QStringList treeOf(const QString &dir)
{
    QStringList files;
    // Hidden is needed for names such as ".hidden" to be seen. Folders themselves are not listed,
    // so an empty folder leaves no trace in the result, and a folder that does not exist gives an
    // empty list.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = QDir(dir).relativeFilePath(it.next());
        // Judged by the file name alone, so such files are left out in subfolders as well.
        if (!QFileInfo(rel).fileName().startsWith(QLatin1String(".sync_")))
            files.append(rel);
    }
    // The iterator promises no order. Expected lists in the tests must be written in this order,
    // which is case-sensitive: "Sub/in.txt" comes before "top.txt".
    files.sort();
    return files;
}

// Requests that carry or change file content.
QStringList transfers(const QStringList &methods)
{
    QStringList out;
    // PROPFIND is not in the list, so a run that merely compares folders counts as having sent
    // nothing. Requests outside the dav path, such as those for capabilities, do not count either.
    static const QRegularExpression changing(QStringLiteral("^(GET|PUT|MOVE|DELETE|MKCOL|COPY|POST) /remote\\.php/dav/"));
    for (const QString &m : methods) {
        if (changing.match(m).hasMatch())
            out.append(m);
    }
    return out;
}

// Makes the test server reachable on another address: Qt never sends
// requests for a loopback host through a proxy, so a proxied run needs the
// server under an address of the machine that is not loopback.
class TcpForwarder : public QObject
{
public:
    // Takes a port chosen by the system, to be read with port(), and pairs each incoming
    // connection with one to targetPort on loopback. Bytes move only while the test's event loop
    // runs; runCmd() keeps it running while the client works.
    bool listen(const QHostAddress &address, quint16 targetPort)
    {
        _targetPort = targetPort;
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *in = _server.nextPendingConnection()) {
                // The outgoing socket is a child of the incoming one. Deleting the incoming socket
                // thus closes both ends and removes the connections between them.
                auto *out = new QTcpSocket(in);
                connect(in, &QTcpSocket::readyRead, out, [in, out] { out->write(in->readAll()); });
                connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
                // Deleted later because the socket is still emitting the signal at this point.
                // When the client hangs up, this also takes down the link to the server.
                connect(in, &QTcpSocket::disconnected, in, &QObject::deleteLater);
                // disconnectFromHost() first sends what is still buffered, so the end of an answer
                // reaches the client although the server has already closed.
                connect(out, &QTcpSocket::disconnected, in, &QTcpSocket::disconnectFromHost);
                // Bytes that had arrived before readyRead was connected above raise no new signal.
                // They are passed on once the link to the server stands.
                connect(out, &QTcpSocket::connected, in, [in, out] { out->write(in->readAll()); });
                out->connectToHost(QHostAddress::LocalHost, _targetPort);
            }
        });
        return _server.listen(address, 0);
    }
    // Gives a usable number only after listen() has succeeded.
    quint16 port() const { return _server.serverPort(); }

private:
    QTcpServer _server;
    quint16 _targetPort = 0;
};

QHostAddress nonLoopbackAddress()
{
    for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback())
            return a;
    }
    return QHostAddress();
}

// The warnings and errors of a run's log, for the failure message.
QByteArray lastLines(const QByteArray &log)
{
    QByteArray out;
    for (const QByteArray &line : log.split('\n')) {
        // These are the openings of log lines in the form "[ type category ]:", see the pattern in
        // logOutputFollowsTheOptions().
        if (line.contains("[ warning") || line.contains("[ critical") || line.contains("[ fatal"))
            out += line + '\n';
    }
    // Keeps the last 3000 bytes so that a failure message stays readable. The result may begin in
    // the middle of a line.
    return out.right(3000);
}

// Lets the system choose a free port and gives it up again, so that nothing listens there. Each
// call may return another number, which is why callers store it when they need it twice. The proxy
// test uses it to find a port for the proxy.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// A program on a terminal of its own, as a user at a console runs it: a new
// session whose controlling terminal is the slave side of a pseudo-terminal.
struct TerminalChild
{
    // Positive only while there is a child that has not been collected. wait() resets it, so the
    // destructor cannot signal a process id that the system may have given to someone else.
    pid_t pid = -1;
    // The test's end of the terminal: what is written here arrives as typed keys, and what the
    // program prints is read here.
    int master = -1;
    int slave = -1; // kept open by the test to read the terminal's mode
    // Everything the terminal has shown since the start, including echoed keys. It is added to and
    // not cleared, so waitFor() also finds text that came earlier, and a search for the password
    // covers the whole session.
    QByteArray output;

    // False means that the terminal or the fork failed. A program that cannot be executed shows
    // itself later, as an exit status of 127 from wait().
    bool start(const QString &program, const QStringList &args, const QProcessEnvironment &env)
    {
        // O_NOCTTY keeps this terminal from becoming the test's own controlling terminal. The
        // slave side can be opened only after grantpt() and unlockpt().
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return false;
        // ptsname() returns a buffer that a later call may overwrite; the byte array keeps a copy.
        const QByteArray slaveName = ::ptsname(master);
        // Holding this end open also keeps the terminal alive after the child has gone. Otherwise
        // reads from the master would fail, and echoIsOn() could not look at the mode the child
        // left behind.
        slave = ::open(slaveName.constData(), O_RDWR | O_NOCTTY);
        if (slave < 0)
            return false;

        // Everything the child needs is prepared before fork.
        QList<QByteArray> argStore{QFile::encodeName(program)};
        for (const QString &a : args)
            argStore.append(a.toLocal8Bit());
        // Holds pointers into argStore, so argStore must be complete before this loop and must
        // stay unchanged until execve().
        QVector<char *> argv;
        for (QByteArray &a : argStore)
            argv.append(a.data());
        // execve() finds the end of each array by its null pointer. The first entry is the
        // program's path.
        argv.append(nullptr);
        QList<QByteArray> envStore;
        for (const QString &e : env.toStringList())
            envStore.append(e.toLocal8Bit());
        QVector<char *> envp;
        for (QByteArray &e : envStore)
            envp.append(e.data());
        envp.append(nullptr);

        // From here to execve() the child makes plain system calls on memory that is ready.
        // Allocating could block for good, since another thread may have held the heap's lock at
        // the moment of the fork.
        pid = ::fork();
        if (pid < 0)
            return false;
        // The new session must exist before the slave is opened: a session leader without a
        // terminal gains one by opening it without O_NOCTTY. This is what turns a typed ctrl-c
        // into SIGINT for the child.
        if (pid == 0) {
            ::setsid();
            const int tty = ::open(slaveName.constData(), O_RDWR); // becomes the controlling terminal
            // _exit() leaves out the exit handlers and the buffered output copied from the test
            // process. The status 126 stands for a missing terminal, 127 for a failed execve().
            if (tty < 0)
                ::_exit(126);
            ::dup2(tty, 0);
            ::dup2(tty, 1);
            ::dup2(tty, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        return true;
    }

    // Reads the terminal until the text has appeared; false after the time-out.
    bool waitFor(const QByteArray &text, int timeoutMs = 30000)
    {
        QElapsedTimer timer;
        timer.start();
        // The text is looked for before the clock, so output that is already there succeeds at
        // once. Each round waits up to 200 ms, and the limit can be overrun by about that much.
        while (!output.contains(text)) {
            if (timer.elapsed() > timeoutMs)
                return false;
            readSome(200);
        }
        return true;
    }

    // Waits for output and appends at most one buffer of 4096 bytes. False covers silence, a
    // failed or interrupted poll and a failed read alike, so callers that need to tell these apart
    // keep a timer of their own.
    bool readSome(int timeoutMs)
    {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof(buf));
        if (n <= 0)
            return false;
        output.append(buf, int(n));
        return true;
    }

    // Echo belongs to the terminal, not to a descriptor, so this sees what the child has set.
    // False is also the answer when the mode cannot be read.
    bool echoIsOn() const
    {
        termios mode;
        return ::tcgetattr(slave, &mode) == 0 && (mode.c_lflag & ECHO);
    }

    // The terminal treats these bytes as keys, so control characters can raise signals. The
    // negation under the cast is there because some compilers warn about an ignored write() result
    // despite a plain cast to void.
    void type(const QByteArray &text) { (void)!::write(master, text.constData(), size_t(text.size())); }

    // The wait status once the child ended, or -1 after the time-out.
    int wait(int timeoutMs = 180000)
    {
        QElapsedTimer timer;
        timer.start();
        int status = 0;
        while (timer.elapsed() < timeoutMs) {
            readSome(50); // keep the terminal drained
            // WNOHANG lets reading and checking take turns. A child that blocks on a full terminal
            // could not end if this waited for it.
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                // Collects what was printed just before the end. With the slave still open there
                // is no end of file, so 50 ms of silence ends the loop.
                while (readSome(50)) { }
                return status;
            }
        }
        // pid is still set here, so the destructor kills and collects the child that took too
        // long.
        return -1;
    }

    ~TerminalChild()
    {
        // Reached with a live child when a check failed in mid-session; waitpid() after the kill
        // leaves no zombie.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // Both descriptors are -1 until opened, so a start() that failed part-way is cleaned up as
        // well.
        if (master >= 0)
            ::close(master);
        if (slave >= 0)
            ::close(slave);
    }
};

} // namespace

// Qt Test calls each private slot as a test, once for each row that the slot of the same name
// ending in _data supplies. init() and cleanup() run around every row, so rows share no files and
// no server. The _data slots run before init(), which is why their rows hold placeholders such as
// LOCAL and SERVER that the tests replace later.
class TestCmd : public QObject
{
    Q_OBJECT

    QString _program;
    // Holds the local folder, the server's data and the request log, and must therefore outlive
    // the server.
    QTemporaryDir *_work = nullptr;
    // Owned here. Tests that need other options either restart it or delete it and put a new one
    // in its place; cleanup() deletes whichever is current.
    ServerProcess *_server = nullptr;
    // Absolute path without a slash at the end; the tests append "/name".
    QString _local;
    // For the requests the tests send to the server themselves, past the client. It is shared by
    // all tests.
    QNetworkAccessManager _nam;

    // Runs the program to its end or kills it after the time-out. Input is written in one go and
    // the channel is closed, so a program that asks for more meets the end of its input instead of
    // waiting. Callers check finished first.
    CmdRun runCmd(const QStringList &args, const QByteArray &input = QByteArray(),
        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(), int timeoutMs = 180000)
    {
        QProcess proc;
        proc.setProcessEnvironment(env);
        proc.start(_program, args);
        CmdRun run;
        if (!proc.waitForStarted(10000))
            return run;
        if (!input.isEmpty())
            proc.write(input);
        proc.closeWriteChannel();
        // The event loop keeps running meanwhile, for helpers of the test
        // that serve the program.
        QSignalSpy done(&proc, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
        // wait() reports a signal that arrives while it is waiting; the count covers one that the
        // spy has already recorded.
        run.finished = done.wait(timeoutMs) || done.count() > 0;
        if (!run.finished)
            proc.kill();
        // exitCode() has no meaning after a crash, and a crashed client must not look like one
        // that returned 0 or 1.
        run.exitCode = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
        run.out = proc.readAllStandardOutput();
        run.err = proc.readAllStandardError();
        return run;
    }

    // A synchronisation of the local folder with the user's files.
    CmdRun sync(const QStringList &extra = {}, int timeoutMs = 180000)
    {
        // The extra options go before the folder and the URL, which the usage text puts last. The
        // URL is read at the time of the call, so this works after the server has been restarted
        // on another port.
        return runCmd(QStringList{QStringLiteral("--non-interactive"), QStringLiteral("-u"), QString::fromUtf8(userName),
                          QStringLiteral("-p"), QString::fromUtf8(userPassword)}
                + extra + QStringList{_local, _server->url().toString()},
            QByteArray(), QProcessEnvironment::systemEnvironment(), timeoutMs);
    }

    // A failed check in here returns from this helper but not from the test that called it. A test
    // whose next steps depend on the run therefore asks QTest::currentTestFailed() and returns.
    // The same holds for serverRequest() and the helpers built on it.
    void syncOk(const QStringList &extra = {})
    {
        const CmdRun run = sync(extra);
        // Both streams are searched because the log does not always go to the same one: with
        // --logdebug it is on standard output.
        QVERIFY2(run.finished && run.exitCode == 0, lastLines(run.err + run.out).constData());
    }

    // Changes the server's files as another client would, without brennovacmd. A status outside
    // 200 to 299 fails the test, so a test does not go on with a server that lacks its files.
    void serverRequest(const QByteArray &method, const QString &path, const QByteArray &body = QByteArray(),
        const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        const TestServerAnswer a = sendRequest(_nam, method, _server->davUrl(path), body, headers, userName, userPassword);
        QVERIFY2(a.finished && a.status >= 200 && a.status < 300,
            qPrintable(QStringLiteral("%1 %2: %3").arg(QString::fromUtf8(method), path).arg(a.status)));
    }
    void serverPut(const QString &path, const QByteArray &content) { serverRequest("PUT", path, content); }
    void serverMkcol(const QString &path) { serverRequest("MKCOL", path); }
    void serverDelete(const QString &path) { serverRequest("DELETE", path); }
    void serverMove(const QString &from, const QString &to)
    {
        // Destination has to be a complete, encoded URL. "Overwrite: F" asks the server to refuse
        // when the target exists, so a wrong test setup shows up as a failure instead of replacing
        // a file.
        serverRequest("MOVE", from, QByteArray(), {{"Destination", _server->davUrl(to).toEncoded()}, {"Overwrite", "F"}});
    }

private slots:
    void initTestCase()
    {
        // QSignalSpy stores the arguments of finished() as variants, for which this type has to be
        // registered.
        qRegisterMetaType<QProcess::ExitStatus>();
        _program = qEnvironmentVariable("BRENNOVACMD");
        // A skip in initTestCase() skips all tests of the class, so a run without the two programs
        // does not count as a failure.
        if (_program.isEmpty() || qEnvironmentVariableIsEmpty("BRENNOVA_TESTSERVER"))
            QSKIP("BRENNOVACMD and BRENNOVA_TESTSERVER must name the programs");
    }

    void init()
    {
        _work = new QTemporaryDir;
        QVERIFY(_work->isValid());
        // The server's folder and its log lie beside this one, not in it, so the client does not
        // come across them while synchronising.
        _local = _work->filePath(QStringLiteral("local"));
        QVERIFY(QDir().mkpath(_local));
        _server = new ServerProcess;
        QVERIFY(_server->start(_work->path()));
    }

    void cleanup()
    {
        // The server goes first because its data and log are inside the temporary folder. The
        // pointers are cleared so that after an init() that stopped half-way, the next cleanup()
        // deletes nothing twice.
        delete _server;
        _server = nullptr;
        delete _work;
        _work = nullptr;
    }

    // --- texts and exit codes ---

    void helpText_data()
    {
        // The rows are calls that the program answers with its usage text. LOCAL is exchanged in
        // the test for an existing folder, since a missing one leads to an error instead, see
        // failureTable_data().
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no arguments") << QStringList();
        QTest::newRow("folder only") << QStringList{QStringLiteral("LOCAL")};
        QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus"), QStringLiteral("LOCAL"), QStringLiteral("http://h")};
        // -v counts as a request for the version when it stands alone, see versionText(); together
        // with a folder and a URL it gives the usage text.
        QTest::newRow("-v with folder and url") << QStringList{QStringLiteral("-v"), QStringLiteral("LOCAL"), QStringLiteral("http://h")};
        // The last two arguments are the folder and the URL, which leaves --user without a value.
        QTest::newRow("value missing") << QStringList{QStringLiteral("--user"), QStringLiteral("LOCAL"), QStringLiteral("http://h")};
    }

    void helpText()
    {
        QFETCH(QStringList, args);
        args.replaceInStrings(QStringLiteral("LOCAL"), _local);
        const CmdRun run = runCmd(args);
        QVERIFY(run.finished);
        // Wrong usage is answered with help and exit code 0; code 1 is kept for the failures
        // below.
        QCOMPARE(run.exitCode, 0);
        // Compared byte for byte, including the empty line at the end. A new or reworded option in
        // the program needs the same change here.
        const QByteArray expected =
            "brennovacmd - command line Brennova client tool\n"
            "\n"
            "Usage: brennovacmd [OPTION] <source_dir> <server_url>\n"
            "\n"
            "A proxy can either be set manually using --httpproxy.\n"
            "Otherwise, the setting from a configured sync client will be used.\n"
            "\n"
            "Options:\n"
            "  --silent, -s           Don't be so verbose\n"
            "  --httpproxy [proxy]    Specify a http proxy to use.\n"
            "                         Proxy is http://server:port\n"
            "  --trust                Trust the SSL certification.\n"
            "  --exclude [file]       Exclude list file\n"
            "  --unsyncedfolders [file]    File containing the list of unsynced remote folders (selective sync)\n"
            "  --user, -u [name]      Use [name] as the login name\n"
            "  --password, -p [pass]  Use [pass] as password\n"
            "  -n                     Use netrc (5) for login\n"
            "  --non-interactive      Do not block execution with interaction\n"
            "  --max-sync-retries [n] Retries maximum n times (default to 3)\n"
            "  --uplimit [n]          Limit the upload speed of files to n KB/s\n"
            "  --downlimit [n]        Limit the download speed of files to n KB/s\n"
            "  -h                     Sync hidden files, do not ignore them\n"
            "  --version, -v          Display version and exit\n"
            "  --logdebug             More verbose logging\n"
            "  --path                 Path to a folder on a remote server\n"
            "\n";
        QCOMPARE(run.out, expected);
    }

    void versionText_data()
    {
        QTest::addColumn<QString>("option");
        QTest::newRow("long") << QStringLiteral("--version");
        QTest::newRow("short") << QStringLiteral("-v");
    }

    void versionText()
    {
        QFETCH(QString, option);
        const CmdRun run = runCmd({option});
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);
        const QList<QByteArray> lines = run.out.split('\n');
        // Guards the accesses by index below, which would otherwise abort the whole test program
        // on short output.
        QVERIFY(lines.size() > 4);
        // Holds the full version and build text, so it has to move along with each new version of
        // the program.
        QCOMPARE(lines.at(0), QByteArray("Brennova version 3.9.3stable-Linux (build 20230819)"));
        QVERIFY(lines.at(1).startsWith("Git revision "));
        // Expects the Qt version this test was compiled with; the rest of the line is left open.
        QVERIFY(lines.at(2).startsWith("Using Qt " QT_VERSION_STR));
        QVERIFY(run.out.contains("\nRunning on "));
    }

    // Rows of runs that end with code 1. A non-empty expectedOut must equal standard output
    // exactly, a non-empty expectedErr must occur somewhere on standard error, and an empty value
    // leaves that stream unchecked.
    void failureTable_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("expectedOut");
        QTest::addColumn<QByteArray>("expectedErr");

        const QString user = QString::fromUtf8(userName);
        const QString pw = QString::fromUtf8(userPassword);
        const QStringList login{QStringLiteral("--non-interactive"), QStringLiteral("-u"), user, QStringLiteral("-p"), pw};

        // The unknown option alone would bring up the usage text and code 0, see helpText_data().
        // Here the missing folder is reported first, with the slash that the program adds to the
        // path.
        QTest::newRow("source folder missing")
            << QStringList{QStringLiteral("--bogus"), QStringLiteral("/nonexistent/brennova"), QStringLiteral("SERVER")}
            << QByteArray() << QByteArray("Source dir '/nonexistent/brennova/' does not exist.\n");
        QTest::newRow("dav in the url") << login + QStringList{QStringLiteral("LOCAL"), QStringLiteral("SERVER/remote.php/dav")}
                                        << QByteArray() << QByteArray("Error! Please specify only the base URL of your host");
        // Shows that the search for a dav path in the URL ignores case and a slash at the end.
        QTest::newRow("webdav in upper case")
            << login + QStringList{QStringLiteral("LOCAL"), QStringLiteral("SERVER/remote.php/WEBDAV/")}
            << QByteArray() << QByteArray("Error! Please specify only the base URL of your host");
        QTest::newRow("proxy without scheme")
            << login + QStringList{QStringLiteral("--httpproxy"), QStringLiteral("proxy.example:3128"), QStringLiteral("LOCAL"), QStringLiteral("SERVER")}
            << QByteArray() << QByteArray("Could not read httpproxy. The proxy should have the format \"http://hostname:port\".");
        QTest::newRow("server unreachable") << login + QStringList{QStringLiteral("LOCAL"), QStringLiteral("CLOSED")}
                                            << QByteArray("Error connecting to server\n") << QByteArray();
        // Standard output reads the same as for an unreachable server; failedRunNamesItsCause()
        // checks that standard error tells the two apart.
        QTest::newRow("wrong password")
            << QStringList{QStringLiteral("--non-interactive"), QStringLiteral("-u"), user, QStringLiteral("-p"), QStringLiteral("wrong"),
                   QStringLiteral("LOCAL"), QStringLiteral("SERVER")}
            << QByteArray("Error connecting to server\n") << QByteArray();
    }

    void failureTable()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, expectedOut);
        QFETCH(QByteArray, expectedErr);
        args.replaceInStrings(QStringLiteral("LOCAL"), _local);
        // Replaces within the strings, so "SERVER/remote.php/dav" becomes the real address
        // followed by that path.
        args.replaceInStrings(QStringLiteral("SERVER"), _server->url().toString());
        args.replaceInStrings(QStringLiteral("CLOSED"), QStringLiteral("http://127.0.0.1:%1").arg(closedPort()));

        const CmdRun run = runCmd(args);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 1);
        if (!expectedOut.isEmpty())
            QCOMPARE(run.out, expectedOut);
        if (!expectedErr.isEmpty())
            QVERIFY2(run.err.contains(expectedErr), run.err.constData());
        // Nothing reached the server's files.
        QCOMPARE(treeOf(_server->filePath(QString())), QStringList());
    }

    // Each row pairs one reason for failure with the start of the line that must report it. The
    // placeholders SERVER, CLOSED and WORK are filled in by the test, in the expected text as
    // well.
    void failedRunNamesItsCause_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("https");
        QTest::addColumn<QString>("server"); // "SERVER" or "CLOSED"
        QTest::addColumn<QString>("local"); // "LOCAL" or a missing folder
        QTest::addColumn<QString>("cause");

        const QString pw = QString::fromUtf8(userPassword);
        QTest::newRow("wrong password") << QStringList() << QStringLiteral("wrong") << false << "SERVER" << "LOCAL"
                                        << "Error: the server SERVER refused the login of user 'alice': wrong user name or password";
        // The expected text stops at the parenthesis because the details inside it are left open.
        QTest::newRow("certificate refused") << QStringList() << pw << true << "SERVER" << "LOCAL"
                                             << "Error: the certificate of SERVER was refused (";
        QTest::newRow("server unreachable") << QStringList() << pw << false << "CLOSED" << "LOCAL"
                                            << "Error: cannot reach the server CLOSED: ";
        QTest::newRow("server folder missing") << QStringList{QStringLiteral("--path"), QStringLiteral("/Missing")} << pw << false
                                               << "SERVER" << "LOCAL" << "Error: the server folder '/Missing' does not exist";
        QTest::newRow("local folder missing") << QStringList() << pw << false << "SERVER" << "/nonexistent/brennova"
                                              << "Source dir '/nonexistent/brennova/' does not exist.";
        QTest::newRow("exclude list missing") << QStringList{QStringLiteral("--exclude"), QStringLiteral("WORK/none.lst")} << pw
                                              << false << "SERVER" << "LOCAL"
                                              << "Error: cannot read the exclude list 'WORK/none.lst': no such file";
        QTest::newRow("exclude list not a file") << QStringList{QStringLiteral("--exclude"), QStringLiteral("WORK")} << pw << false
                                                 << "SERVER" << "LOCAL" << "Error: cannot read the exclude list 'WORK': not a file";
    }

    void failedRunNamesItsCause()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, password);
        QFETCH(bool, https);
        QFETCH(QString, server);
        QFETCH(QString, local);
        QFETCH(QString, cause);
        // init() started a plain HTTP server. It is deleted first, so that two servers do not work
        // on one data folder.
        if (https) {
            delete _server;
            _server = new ServerProcess;
            QVERIFY(_server->start(_work->path(), {QStringLiteral("--https")}));
        }
        // Computed once: closedPort() may give another number on the next call, and the command
        // line and the expected message must name the same address.
        const QString serverUrl = server == QLatin1String("CLOSED") ? QStringLiteral("http://127.0.0.1:%1").arg(closedPort())
                                                                    : _server->url().toString();
        cause.replace(QStringLiteral("SERVER"), _server->url().toString());
        cause.replace(QStringLiteral("CLOSED"), serverUrl);
        cause.replace(QStringLiteral("WORK"), _work->path());
        options.replaceInStrings(QStringLiteral("WORK"), _work->path());
        // Gives the run something to upload, so the last check would notice a run that went ahead
        // in spite of the error.
        QVERIFY(writeFile(_local + QStringLiteral("/a.txt"), "a"));

        // One line on standard error names the cause, also when the log is silenced.
        const CmdRun run = runCmd(QStringList{QStringLiteral("--silent"), QStringLiteral("--non-interactive"), QStringLiteral("-u"),
                                      QString::fromUtf8(userName), QStringLiteral("-p"), password}
            + options + QStringList{local == QLatin1String("LOCAL") ? _local : local, serverUrl});
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 1);
        // One line end means one complete line: neither silence nor a second message passes.
        QCOMPARE(run.err.count('\n'), 1);
        QVERIFY2(run.err.startsWith(cause.toUtf8()), run.err.constData());
        QVERIFY(!run.err.contains(userPassword));
        // Looks past the messages: whatever the cause, nothing may have been uploaded.
        QCOMPARE(readAll(_server->filePath(QStringLiteral("a.txt"))), QStringLiteral("(missing)"));
    }

    // Installs the build into a temporary folder, moves it, and checks in turn the file list, the
    // desktop entry, the libraries and the run paths. Then it synchronises with the installed
    // client and server, first with the system exclude list and then without it.
    void installedProgramSyncs()
    {
        const QString cmake = qEnvironmentVariable("BRENNOVA_CMAKE");
        const QString buildDir = qEnvironmentVariable("BRENNOVA_BUILD_DIR");
        if (cmake.isEmpty() || buildDir.isEmpty())
            QSKIP("BRENNOVA_CMAKE and BRENNOVA_BUILD_DIR must name cmake and the build folder");
        const QString prefix = _work->filePath(QStringLiteral("prefix"));
        QProcess install;
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(cmake, {QStringLiteral("--install"), buildDir, QStringLiteral("--prefix"), prefix});
        QVERIFY(install.waitForFinished(120000));
        QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0, install.readAll().constData());

        // The installed tree works wherever it is moved: every run path is
        // relative to the program.
        const QString moved = _work->filePath(QStringLiteral("moved"));
        QVERIFY(QDir().rename(prefix, moved));
        QStringList installed;
        // System also lists links whose target is missing, so a library link broken by the move
        // would still appear by name.
        QDirIterator it(moved, QDir::Files | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            installed.append(QDir(moved).relativeFilePath(it.next()));
        for (const QString &expected : {QStringLiteral("bin/brennovacmd"), QStringLiteral("bin/brennova-testserver"),
                 QStringLiteral("bin/brennova"), QStringLiteral("share/brennova/sync-exclude.lst"),
                 QStringLiteral("share/applications/org.brennova.brennova.desktop"),
                 QStringLiteral("share/icons/hicolor/scalable/apps/brennova.svg")})
            QVERIFY2(installed.contains(expected), qPrintable(installed.join(QLatin1Char(' '))));

        // The desktop entry starts the installed program from the menu and
        // for "zv" links, with the icon installed beside it.
        QSettings entry(moved + QStringLiteral("/share/applications/org.brennova.brennova.desktop"), QSettings::IniFormat);
        entry.beginGroup(QStringLiteral("Desktop Entry"));
        QCOMPARE(entry.value(QStringLiteral("Exec")).toString(), QStringLiteral("brennova %u"));
        QCOMPARE(entry.value(QStringLiteral("Icon")).toString(), QStringLiteral("brennova"));
        // The entry is a list separated by semicolons; splitting it makes sure that the scheme is
        // an item of its own and not part of a longer one.
        QVERIFY(entry.value(QStringLiteral("MimeType")).toString().split(QLatin1Char(';')).contains(QStringLiteral("x-scheme-handler/zv")));
        QFile icon(moved + QStringLiteral("/share/icons/hicolor/scalable/apps/brennova.svg"));
        QVERIFY(icon.open(QIODevice::ReadOnly));
        QVERIFY(icon.readAll().startsWith("<svg"));
        // The validator is an optional tool: where it is not installed, this step is left out and
        // the test goes on.
        const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
        if (!validator.isEmpty()) {
            QProcess validate;
            validate.setProcessChannelMode(QProcess::MergedChannels);
            validate.start(validator, {moved + QStringLiteral("/share/applications/org.brennova.brennova.desktop")});
            QVERIFY(validate.waitForFinished(30000));
            QVERIFY2(validate.exitCode() == 0, validate.readAll().constData());
        }
        // The installed program finds every library it needs.
        QProcess ldd;
        ldd.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment lddEnv = QProcessEnvironment::systemEnvironment();
        // The variable could lead the loader to libraries of the build and so hide a wrong run
        // path.
        lddEnv.remove(QStringLiteral("LD_LIBRARY_PATH"));
        ldd.setProcessEnvironment(lddEnv);
        ldd.start(QStringLiteral("ldd"), {moved + QStringLiteral("/bin/brennova")});
        QVERIFY(ldd.waitForFinished(30000));
        const QByteArray libraries = ldd.readAll();
        // ldd marks a library it cannot resolve with "not found". The next check asks for the
        // moved folder in the listing too, since libraries found elsewhere on the machine would
        // prove nothing.
        QVERIFY2(ldd.exitCode() == 0 && !libraries.contains("not found"), libraries.constData());
        QVERIFY2(libraries.contains(QFile::encodeName(moved)), libraries.constData());
        // The name of the library folder differs between systems, so any path that starts with
        // "lib" will do: lib/ and lib64/ both pass.
        for (const QString &library : {QStringLiteral("/libbrennovasync.so.3"), QStringLiteral("/libbrennova_quarn.so.3")}) {
            const auto found = std::find_if(installed.cbegin(), installed.cend(),
                [&](const QString &f) { return f.startsWith(QLatin1String("lib")) && f.endsWith(library); });
            QVERIFY2(found != installed.cend(), qPrintable(library));
        }
        const QString program = moved + QStringLiteral("/bin/brennovacmd");
        QFile binary(program);
        QVERIFY(binary.open(QIODevice::ReadOnly));
        const QByteArray bytes = binary.readAll();
        // Run paths are stored as plain text in the program file. $ORIGIN stands for the program's
        // own folder and lets the tree be moved, while the path of the build's bin folder must not
        // have been left in.
        QVERIFY(bytes.contains("$ORIGIN/"));
        QVERIFY(!bytes.contains(QFile::encodeName(buildDir + QStringLiteral("/bin"))));

        // The installed server and program, with nothing of the build folder.
        delete _server;
        _server = new ServerProcess;
        const QByteArray buildServer = qgetenv("BRENNOVA_TESTSERVER");
        // Put in place for this one start, as ServerProcess::start() reads the variable, and
        // restored before the result is checked: a failing check returns at once and later tests
        // would inherit the wrong server.
        qputenv("BRENNOVA_TESTSERVER", QFile::encodeName(moved + QStringLiteral("/bin/brennova-testserver")));
        const bool started = _server->start(_work->path());
        qputenv("BRENNOVA_TESTSERVER", buildServer);
        QVERIFY(started);
        // runCmd() takes the program from this member, so it is exchanged for the run and set back
        // straight after it, before the run's result is judged.
        _program = program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("LD_LIBRARY_PATH"));

        // The client's own temporary files and editors' lock files stay here.
        QVERIFY(writeFile(_local + QStringLiteral("/a.txt"), "a"));
        QVERIFY(writeFile(_local + QStringLiteral("/.a.txt.~1f2e"), "partial"));
        QVERIFY(writeFile(_local + QStringLiteral("/.~lock.a.txt#"), "lock"));
        const QStringList login{QStringLiteral("--non-interactive"), QStringLiteral("-u"), QString::fromUtf8(userName),
            QStringLiteral("-p"), QString::fromUtf8(userPassword)};
        CmdRun run = runCmd(login + QStringList{_local, _server->url().toString()}, QByteArray(), env);
        _program = qEnvironmentVariable("BRENNOVACMD");
        QVERIFY2(run.finished && run.exitCode == 0, lastLines(run.err).constData());
        QVERIFY(!run.err.contains("Warning: the system exclude list"));
        // The full list is compared: the two files that must stay behind would show up here.
        QCOMPARE(treeOf(_server->filePath(QString())), QStringList{QStringLiteral("a.txt")});

        // Without the system list: a warning, and still none of the
        // client's own files goes up.
        QVERIFY(QFile::remove(moved + QStringLiteral("/share/brennova/sync-exclude.lst")));
        QVERIFY(writeFile(_local + QStringLiteral("/b.txt"), "b"));
        QVERIFY(writeFile(_local + QStringLiteral("/.b.txt.~a0"), "partial"));
        _program = program;
        run = runCmd(login + QStringList{_local, _server->url().toString()}, QByteArray(), env);
        _program = qEnvironmentVariable("BRENNOVACMD");
        QVERIFY2(run.finished && run.exitCode == 0, lastLines(run.err).constData());
        // The warning names the path beside the program in bin, not the place under share from
        // which the list was removed.
        QVERIFY2(run.err.contains("Warning: the system exclude list " + QFile::encodeName(moved) + "/bin/sync-exclude.lst is missing"),
            lastLines(run.err).constData());
        // Checked name by name and not as a whole tree. The editor's lock file is left out of
        // account, since this part is about the client's own temporary files.
        const QStringList onServer = treeOf(_server->filePath(QString()));
        QVERIFY2(onServer.contains(QStringLiteral("b.txt")), qPrintable(onServer.join(QLatin1Char(' '))));
        QVERIFY(!onServer.contains(QStringLiteral(".a.txt.~1f2e")));
        QVERIFY(!onServer.contains(QStringLiteral(".b.txt.~a0")));
    }

    void logOutputFollowsTheOptions_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("quiet");
        QTest::newRow("default") << QStringList() << false;
        QTest::newRow("--silent") << QStringList{QStringLiteral("--silent")} << true;
        QTest::newRow("-s") << QStringList{QStringLiteral("-s")} << true;
        // The silent option prevails even though more logging was asked for before it.
        QTest::newRow("-s after --logdebug") << QStringList{QStringLiteral("--logdebug"), QStringLiteral("-s")} << true;
    }

    void logOutputFollowsTheOptions()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, quiet);
        // With a file to upload, the quiet rows cover a run that does real work and not one that
        // has nothing to report.
        QVERIFY(writeFile(_local + QStringLiteral("/a.txt"), "a"));
        const CmdRun run = sync(options);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(readAll(_server->filePath(QStringLiteral("a.txt"))), QStringLiteral("a"));
        if (quiet) {
            // Both streams must be empty, so a successful silent run can be used in scripts
            // without filtering.
            QCOMPARE(run.out, QByteArray());
            QCOMPARE(run.err, QByteArray());
        } else {
            // "MM-dd hh:mm:ss:zzz [ type category ]:<tab>message"
            static const QRegularExpression line(QStringLiteral("^\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3} \\[ \\w+ [\\w.]+ \\]:\\t"),
                QRegularExpression::MultilineOption);
            // With the multi-line option, ^ matches at any line start, so one line in this form is
            // enough; other output around it is allowed.
            QVERIFY2(line.match(QString::fromUtf8(run.err)).hasMatch(), run.err.left(500).constData());
        }
    }

    // --- synchronisation ---

    void firstRunCarriesFilesBothWays()
    {
        // The names on the two sides do not overlap, so the run has plain uploads and downloads
        // and no conflicts to settle.
        QVERIFY(writeFile(_local + QStringLiteral("/a.txt"), "local a"));
        QVERIFY(writeFile(_local + QStringLiteral("/dir/b.txt"), "local b"));
        serverPut(QStringLiteral("s.txt"), "server s");
        serverMkcol(QStringLiteral("sdir"));
        serverPut(QStringLiteral("sdir/t.txt"), "server t");

        syncOk();
        if (QTest::currentTestFailed())
            return;

        // The same list must hold for both sides, which also rules out extra files such as
        // conflict copies.
        const QStringList all{QStringLiteral("a.txt"), QStringLiteral("dir/b.txt"), QStringLiteral("s.txt"), QStringLiteral("sdir/t.txt")};
        QCOMPARE(treeOf(_local), all);
        QCOMPARE(treeOf(_server->filePath(QString())), all);
        // One file for each direction is read back, both from a subfolder, so the folder had to be
        // created on the other side first.
        QCOMPARE(readAll(_server->filePath(QStringLiteral("dir/b.txt"))), QStringLiteral("local b"));
        QCOMPARE(readAll(_local + QStringLiteral("/sdir/t.txt")), QStringLiteral("server t"));
    }

    void fileWrittenJustBeforeTheRunIsUploaded()
    {
        // A script that writes a file and synchronises right away expects
        // the file on the server when the program returns.
        QVERIFY(writeFile(_local + QStringLiteral("/fresh.txt"), "fresh", Age::JustWritten));
        // The file's time is the present, unlike the settled files elsewhere. A client that puts
        // off files changed moments ago and then returns would fail here.
        const CmdRun run = sync();
        QVERIFY(run.finished);
        QVERIFY(run.exitCode == 0 && readAll(_server->filePath(QStringLiteral("fresh.txt"))) == QLatin1String("fresh"));
    }

    void secondRunTransfersNothing()
    {
        QVERIFY(writeFile(_local + QStringLiteral("/a.txt"), "local a"));
        QVERIFY(writeFile(_local + QStringLiteral("/dir/b.txt"), "local b"));
        serverPut(QStringLiteral("s.txt"), "server s");
        syncOk();
        if (QTest::currentTestFailed())
            return;

        // Taken after the preparation and the first run, so that only the requests of the second
        // run are looked at.
        const int before = _server->logLines();
        syncOk();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(transfers(_server->methodsSince(before)), QStringList());
    }

    // Files written anew with the bytes they had and new times (touch, or
    // cp -r of the folder's own copy over it) send nothing; an edit of the
    // same size among them still goes up, and the run after sends nothing.
    void sameBytesWithNewTimesSendNothing_data()
    {
        QTest::addColumn<bool>("copiedOver"); // else touched
        QTest::newRow("500 files touched") << false;
        QTest::newRow("the folder's copy put over it with cp -r") << true;
    }

    void sameBytesWithNewTimesSendNothing()
    {
        QFETCH(bool, copiedOver);
        // Gives the names with their contents, and one of the names with new bytes of the same
        // size, so size alone cannot reveal the edit.
        const VYC::TestFiles::SameSizeEdit tree = VYC::TestFiles::sameSizeEditAmongManyFiles();
        const QMap<QString, QByteArray> &contents = tree.contents;
        const QString &edited = tree.edited;
        const QByteArray &edit = tree.edit;
        for (auto it = contents.cbegin(); it != contents.cend(); ++it)
            QVERIFY(writeFile(_local + QLatin1Char('/') + it.key(), it.value()));
        syncOk();
        if (QTest::currentTestFailed())
            return;
        const QString copy = _work->filePath(QStringLiteral("copy"));
        if (copiedOver) {
            // The target does not exist yet, so cp makes it a copy of the local folder itself and
            // does not put the folder inside it.
            QCOMPARE(QProcess::execute(QStringLiteral("cp"), { QStringLiteral("-r"), _local, copy }), 0);
            // The journal must not travel back with the copy, where it would replace the current
            // one. The Hidden filter is needed because its name starts with a dot.
            for (const QString &name : QDir(copy).entryList({ QStringLiteral(".sync_*") }, QDir::Files | QDir::Hidden))
                QVERIFY(QFile::remove(copy + QLatin1Char('/') + name));
        }

        const int before = _server->logLines();
        if (copiedOver) {
            // The "/." at the end copies the contents into the existing folder; without it cp
            // would create local/copy. Copying without -p gives the files new times.
            QCOMPARE(QProcess::execute(QStringLiteral("cp"), { QStringLiteral("-r"), copy + QStringLiteral("/."), _local }), 0);
        } else {
            // writeFile() dated the files a minute back, so the present is a new time for each of
            // them.
            const QDateTime now = QDateTime::currentDateTime();
            for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
                QFile file(_local + QLatin1Char('/') + it.key());
                // ReadWrite opens a file without emptying it; WriteOnly would truncate it and
                // change the content that is meant to stay.
                QVERIFY(file.open(QIODevice::ReadWrite) && file.setFileTime(now, QFileDevice::FileModificationTime));
            }
        }
        // Done after the copy or the touch, since cp would otherwise put the old bytes back over
        // the edit.
        QVERIFY(writeFile(_local + QLatin1Char('/') + edited, edit, Age::JustWritten));
        syncOk();
        if (QTest::currentTestFailed())
            return;

        const QStringList sent = transfers(_server->methodsSince(before));
        // One request in all, for the one edited file. Either form of upload is accepted: a PUT of
        // its own or a POST for a bulk upload.
        QVERIFY2(sent.size() == 1 && (sent.first().startsWith(QLatin1String("PUT ")) || sent.first().startsWith(QLatin1String("POST "))),
            qPrintable(sent.mid(0, 20).join(QLatin1Char('\n'))));
        QCOMPARE(readAll(_server->filePath(edited)), QString::fromUtf8(edit));
        // The other files on the server must still have their first content, so the upload cannot
        // have mixed up names.
        for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
            if (it.key() != edited)
                QCOMPARE(readAll(_server->filePath(it.key())), QString::fromUtf8(it.value()));
        }

        const int settled = _server->logLines();
        syncOk();
        QCOMPARE(transfers(_server->methodsSince(settled)), QStringList());
    }

    // Five kinds of change, each made once on either side, give ten rows. The expected tree is the
    // same for both sides and does not depend on where the change was made.
    void changesCrossOver_data()
    {
        QTest::addColumn<QString>("side"); // where the change is made
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("tree"); // both sides afterwards
        QTest::addColumn<QString>("checkFile");
        QTest::addColumn<QString>("checkContent");

        const QStringList base{QStringLiteral("dir/inner.txt"), QStringLiteral("edit.txt"), QStringLiteral("gone.txt"), QStringLiteral("move.txt")};
        // Builds the expected tree from the four base files: take out, add, sort again as treeOf()
        // does. with({moved.txt}, {move.txt}) gives dir/inner.txt, edit.txt, gone.txt, moved.txt.
        auto with = [&](const QStringList &add, const QStringList &remove) {
            QStringList t = base;
            for (const auto &r : remove)
                t.removeAll(r);
            t += add;
            t.sort();
            return t;
        };

        for (const QString &side : {QStringLiteral("local"), QStringLiteral("server")}) {
            QTest::addRow("%s creates", qPrintable(side))
                << side << "create" << with({QStringLiteral("new.txt")}, {}) << "new.txt" << "new content";
            QTest::addRow("%s edits", qPrintable(side))
                << side << "edit" << base << "edit.txt" << "edited, and longer than before";
            // The content to check is still "move": each file holds its first name as text, so the
            // check shows that the old content sits under the new name.
            QTest::addRow("%s renames", qPrintable(side))
                << side << "rename" << with({QStringLiteral("moved.txt")}, {QStringLiteral("move.txt")}) << "moved.txt" << "move";
            // A deleted file has nothing to read, so an untouched neighbour is checked instead.
            QTest::addRow("%s deletes", qPrintable(side))
                << side << "delete" << with({}, {QStringLiteral("gone.txt")}) << "edit.txt" << "edit";
            QTest::addRow("%s renames a folder", qPrintable(side))
                << side << "renamedir" << with({QStringLiteral("dir2/inner.txt")}, {QStringLiteral("dir/inner.txt")})
                << "dir2/inner.txt" << "inner";
        }
    }

    void changesCrossOver()
    {
        QFETCH(QString, side);
        QFETCH(QString, change);
        QFETCH(QStringList, tree);
        QFETCH(QString, checkFile);
        QFETCH(QString, checkContent);

        for (const char *name : {"edit", "gone", "move"})
            QVERIFY(writeFile(_local + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".txt"), name));
        QVERIFY(writeFile(_local + QStringLiteral("/dir/inner.txt"), "inner"));
        // Both sides must agree before the change. Without this common state the client could not
        // tell a deletion on one side from a new file on the other.
        syncOk();
        if (QTest::currentTestFailed())
            return;

        const QString l = _local + QLatin1Char('/');
        if (side == QLatin1String("local")) {
            if (change == QLatin1String("create"))
                QVERIFY(writeFile(l + QStringLiteral("new.txt"), "new content"));
            else if (change == QLatin1String("edit"))
                // Saved: a time set afterwards would let the content decide.
                QVERIFY(writeFile(l + QStringLiteral("edit.txt"), "edited, and longer than before", Age::JustWritten));
            else if (change == QLatin1String("rename"))
                QVERIFY(QFile::rename(l + QStringLiteral("move.txt"), l + QStringLiteral("moved.txt")));
            else if (change == QLatin1String("delete"))
                QVERIFY(QFile::remove(l + QStringLiteral("gone.txt")));
            else if (change == QLatin1String("renamedir"))
                QVERIFY(QDir().rename(l + QStringLiteral("dir"), l + QStringLiteral("dir2")));
        } else {
            // These go to the server directly, so the client learns of them only through its next
            // run.
            if (change == QLatin1String("create"))
                serverPut(QStringLiteral("new.txt"), "new content");
            else if (change == QLatin1String("edit"))
                serverPut(QStringLiteral("edit.txt"), "edited, and longer than before");
            else if (change == QLatin1String("rename"))
                serverMove(QStringLiteral("move.txt"), QStringLiteral("moved.txt"));
            else if (change == QLatin1String("delete"))
                serverDelete(QStringLiteral("gone.txt"));
            else if (change == QLatin1String("renamedir"))
                serverMove(QStringLiteral("dir"), QStringLiteral("dir2"));
        }
        // The server helpers report failure without leaving this test; the checks in the local
        // branch return by themselves.
        if (QTest::currentTestFailed())
            return;

        // Taken after the change, because the direct requests of the server rows are in the same
        // log and must not be counted as the client's.
        const int beforeChange = _server->logLines();
        syncOk();
        if (QTest::currentTestFailed())
            return;
        // Whole trees are compared, so a leftover under the old name fails the test as surely as a
        // missing new one.
        QCOMPARE(treeOf(_local), tree);
        QCOMPARE(treeOf(_server->filePath(QString())), tree);
        QCOMPARE(readAll(l + checkFile), checkContent);
        QCOMPARE(readAll(_server->filePath(checkFile)), checkContent);

        // A rename travels as a rename, not as a new upload or download.
        if (change.startsWith(QLatin1String("rename"))) {
            // Covers files and folders, as both changes start with "rename". A MOVE may be among
            // the requests, but a GET or PUT would mean that content was carried again.
            const QStringList sent = transfers(_server->methodsSince(beforeChange));
            const QRegularExpression content(QStringLiteral("^(GET|PUT) "));
            QVERIFY2(sent.filter(content).isEmpty(), qPrintable(sent.join(QLatin1Char('\n'))));
        }
        // One more run must find nothing to do; otherwise the run before did not record what it
        // had carried over.
        const int before = _server->logLines();
        syncOk();
        QCOMPARE(transfers(_server->methodsSince(before)), QStringList());
    }
    // --- runs that cannot do all they would ---

    void removingEveryFileIsDeclined_data()
    {
        // The two lists are what each side must still hold after the refused run, and the message
        // is looked for on standard error.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("localAfter");
        QTest::addColumn<QStringList>("serverAfter");
        QTest::addColumn<QByteArray>("message");

        // The rows expect a refused run to leave everything as it is. In the first, new.txt is not
        // fetched although it is no danger; in the other two, the emptied side is not filled up
        // again from the full one.
        const QStringList all{QStringLiteral("a.txt"), QStringLiteral("dir/b.txt")};
        QTest::newRow("the only file deleted on the server, another added")
            << QStringLiteral("server replaces") << QStringList{QStringLiteral("a.txt")} << QStringList{QStringLiteral("new.txt")}
            << QByteArray("were deleted on the server");
        QTest::newRow("the server's folder emptied") << QStringLiteral("server empties") << all << QStringList()
                                                     << QByteArray("were deleted on the server");
        QTest::newRow("the local folder emptied") << QStringLiteral("local empties") << QStringList() << all
                                                  << QByteArray("local sync folder");
    }

    void removingEveryFileIsDeclined()
    {
        QFETCH(QString, change);
        QFETCH(QStringList, localAfter);
        QFETCH(QStringList, serverAfter);
        QFETCH(QByteArray, message);

        QVERIFY(writeFile(_local + QStringLiteral("/a.txt"), "a"));
        // In the first case a.txt has to be the only synchronised file, so that deleting it
        // amounts to removing everything although a new file takes its place.
        if (change != QLatin1String("server replaces"))
            QVERIFY(writeFile(_local + QStringLiteral("/dir/b.txt"), "b"));
        syncOk();
        if (QTest::currentTestFailed())
            return;

        if (change == QLatin1String("server replaces")) {
            serverDelete(QStringLiteral("a.txt"));
            serverPut(QStringLiteral("new.txt"), "new");
        } else if (change == QLatin1String("server empties")) {
            serverDelete(QStringLiteral("a.txt"));
            // One request for the folder takes dir/b.txt with it.
            serverDelete(QStringLiteral("dir"));
        } else {
            QVERIFY(QFile::remove(_local + QStringLiteral("/a.txt")));
            QVERIFY(QDir(_local + QStringLiteral("/dir")).removeRecursively());
        }
        if (QTest::currentTestFailed())
            return;

        // Nobody can answer the question whether everything may go: the
        // program says no at once, and says so.
        const CmdRun run = sync({}, 60000);
        // The run was given one minute instead of the usual three, so a program stuck at the
        // question is noticed sooner.
        QVERIFY2(run.finished, "the run waits for an answer nobody gives");
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(message) && run.err.contains("nothing was removed"), lastLines(run.err).constData());
        QCOMPARE(treeOf(_local), localAfter);
        QCOMPARE(treeOf(_server->filePath(QString())), serverAfter);
    }

    // The rows differ in the status and the depth of the folder. The 404 row matters because that
    // answer could be mistaken for a deleted folder, after which the local copy might be removed.
    void unlistableFolderFailsTheRun_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<int>("status");
        QTest::newRow("503") << QStringLiteral("sub") << 503;
        QTest::newRow("404") << QStringLiteral("sub") << 404;
        QTest::newRow("503 deeper down") << QStringLiteral("top/sub") << 503;
    }

    void unlistableFolderFailsTheRun()
    {
        QFETCH(QString, folder);
        QFETCH(int, status);

        // The folder's listing fails once, in the first run.
        _server->stop();
        // The pattern ends right after the folder with an optional slash, so requests for anything
        // inside it do not match. The third row gives ^/remote\.php/dav/files/alice/top/sub/?$
        // with status=503; times=1 lets the second run succeed.
        const QString fault = QStringLiteral("PROPFIND ^/remote\\.php/dav/files/%1/%2/?$ status=%3 times=1")
                                  .arg(QString::fromUtf8(userName), folder)
                                  .arg(status);
        QVERIFY(_server->start(_work->path(), {QStringLiteral("--fault"), fault}));
        // Takes the first part of the path: "top" of "top/sub", or "sub" itself. The parent has to
        // exist before the inner folder is made below.
        serverMkcol(folder.section(QLatin1Char('/'), 0, 0));
        if (folder.contains(QLatin1Char('/')))
            serverMkcol(folder);
        serverPut(folder + QStringLiteral("/server.txt"), "from the server");
        // Local and server files in the folder have different names, so later both must cross over
        // and neither can replace the other.
        QVERIFY(writeFile(_local + QLatin1Char('/') + folder + QStringLiteral("/local.txt"), "from here"));
        QVERIFY(writeFile(_local + QStringLiteral("/top.txt"), "elsewhere"));
        if (QTest::currentTestFailed())
            return;

        // What lies inside the folder cannot be compared: the run fails and
        // names the folder, while the rest of the tree is synchronised.
        const CmdRun failed = sync();
        QVERIFY(failed.finished);
        QCOMPARE(failed.exitCode, 1);
        bool named = false;
        // Both texts must be in the same line, so that a general error beside some other mention
        // of the folder does not pass.
        for (const QByteArray &line : failed.err.split('\n'))
            named = named || (line.contains("reading directory") && line.contains(folder.toUtf8()));
        QVERIFY2(named, lastLines(failed.err).constData());
        QCOMPARE(readAll(_server->filePath(QStringLiteral("top.txt"))), QStringLiteral("elsewhere"));
        // The folder's state on the server was unknown in this run, so the local file must have
        // been held back.
        QVERIFY(!QFile::exists(_server->filePath(folder + QStringLiteral("/local.txt"))));

        // Once the listing works, both files cross over.
        syncOk();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(readAll(_server->filePath(folder + QStringLiteral("/local.txt"))), QStringLiteral("from here"));
        QCOMPARE(readAll(_local + QLatin1Char('/') + folder + QStringLiteral("/server.txt")), QStringLiteral("from the server"));
    }

    // The console loads no keys for end-to-end encryption: an encrypted
    // folder is skipped with one line that says so, nothing in it crosses
    // over in either direction, the rest is synchronised, and the run
    // counts as failed, as any run that leaves a folder out.
    void encryptedFolderIsSkipped()
    {
        // Capabilities are given as a start option, so the server from init() is stopped and
        // started anew with them.
        _server->stop();
        const QString caps = _work->filePath(QStringLiteral("caps.json"));
        QVERIFY(writeFile(caps, R"({"end-to-end-encryption": {"enabled": true, "api-version": "1.2"}})"));
        QVERIFY(_server->start(_work->path(), {QStringLiteral("--capabilities"), caps}));
        serverMkcol(QStringLiteral("enc"));
        serverPut(QStringLiteral("enc/0123456789abcdef0123456789abcdef"), "ciphertext");
        // Folders are flagged by their numeric id, not by path, so the id is asked for first.
        // Depth 0 limits the answer to the folder itself, which leaves a single id to find.
        const TestServerAnswer listing = sendRequest(_nam, "PROPFIND", _server->davUrl(QStringLiteral("enc")),
            R"(<?xml version="1.0"?><d:propfind xmlns:d="DAV:" xmlns:vy="http://fernwold.org/ns"><d:prop><vy:fileid/></d:prop></d:propfind>)",
            {{"Depth", "0"}}, userName, userPassword);
        // Matches whatever namespace prefix the server writes: from "<x:fileid>42</x:fileid>" it
        // takes 42.
        const auto id = QRegularExpression(QStringLiteral("fileid>(\\d+)<")).match(QString::fromUtf8(listing.body));
        QVERIFY2(id.hasMatch(), listing.body.constData());
        // Starts from the plain server address, since this interface lies outside the dav path.
        QUrl flag = _server->url();
        flag.setPath(QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v1/encrypted/") + id.captured(1));
        const TestServerAnswer flagged = sendRequest(_nam, "PUT", flag, QByteArray(), {{"OCS-APIREQUEST", "true"}}, userName, userPassword);
        QCOMPARE(flagged.status, 200);
        serverPut(QStringLiteral("server.txt"), "from the server");
        QVERIFY(writeFile(_local + QStringLiteral("/here.txt"), "from here"));
        if (QTest::currentTestFailed())
            return;

        // Two passes, because the file written at the end of the first one is there for the second
        // run to find. The check after that run shows that it was not uploaded.
        for (int run = 0; run < 2; ++run) {
            // Silent, so that standard error holds nothing but the one line about the folder.
            const CmdRun r = sync({QStringLiteral("--silent")});
            QVERIFY(r.finished);
            QCOMPARE(r.exitCode, 1);
            const QList<QByteArray> lines = r.err.trimmed().split('\n');
            // Prints the whole output when the number of lines is wrong; a comparison of lists
            // reports just the first difference.
            if (lines.size() != 1)
                qWarning() << r.err;
            QCOMPARE(lines, QList<QByteArray> {"skipping end-to-end encrypted folder 'enc': the console client cannot decrypt it"});
            QCOMPARE(readAll(_server->filePath(QStringLiteral("here.txt"))), QStringLiteral("from here"));
            QCOMPARE(readAll(_local + QStringLiteral("/server.txt")), QStringLiteral("from the server"));
            QVERIFY(!QFileInfo::exists(_local + QStringLiteral("/enc/0123456789abcdef0123456789abcdef")));
            QCOMPARE(readAll(_server->filePath(QStringLiteral("enc/0123456789abcdef0123456789abcdef"))), QStringLiteral("ciphertext"));
            // A file made in the folder here stays here.
            QVERIFY(writeFile(_local + QStringLiteral("/enc/local.txt"), "secret"));
            QVERIFY(!QFile::exists(_server->filePath(QStringLiteral("enc/local.txt"))));
        }
    }

    // --- credentials and certificates ---

    void netrcSuppliesTheLogin_data()
    {
        // The last column is the text a failing run must print; it stays empty for rows that
        // succeed.
        QTest::addColumn<QByteArray>("netrc");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("failure");

        QTest::newRow("entry for the host") << QByteArray("machine 127.0.0.1 login alice password " + userPassword + "\n") << 0 << QByteArray();
        // The first entry is for another host, so the login has to come from the default entry.
        QTest::newRow("default entry") << QByteArray("machine other.example login x password y\ndefault login alice password " + userPassword + "\n") << 0 << QByteArray();
        // The entry is spread over several lines with carriage returns, which must not end up in
        // the name or the password.
        QTest::newRow("windows line ends") << QByteArray("machine 127.0.0.1\r\nlogin alice\r\npassword " + userPassword + "\r\n") << 0 << QByteArray();
        QTest::newRow("wrong password") << QByteArray("machine 127.0.0.1 login alice password nope\n") << 1
                                        << QByteArray("Error connecting to server\n");
        QTest::newRow("no entry for the host") << QByteArray("machine other.example login alice password " + userPassword + "\n") << 1
                                               << QByteArray("Host requires authentication");
    }

    void netrcSuppliesTheLogin()
    {
        QFETCH(QByteArray, netrc);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, failure);
        // The client is given this folder as its home and finds .netrc there. It lies outside the
        // local folder, so the file with the password is not synchronised.
        const QString home = _work->filePath(QStringLiteral("home"));
        QVERIFY(writeFile(home + QStringLiteral("/.netrc"), netrc));
        QVERIFY(writeFile(_local + QStringLiteral("/a.txt"), "a"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);

        const CmdRun run = runCmd({QStringLiteral("-n"), QStringLiteral("--non-interactive"), _local, _server->url().toString()},
            QByteArray(), env);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, exitCode);
        if (exitCode == 0) {
            QCOMPARE(readAll(_server->filePath(QStringLiteral("a.txt"))), QStringLiteral("a"));
        } else {
            // A wrong password is refused at the first request; without any
            // login the server's public capabilities still answer and the
            // listing is what refuses.
            const QByteArray said = run.out + run.err;
            QVERIFY2(said.contains(failure), said.right(300).constData());
            QVERIFY(!QFile::exists(_server->filePath(QStringLiteral("a.txt"))));
        }
    }

    void passwordIsNeverLoggedOrStored()
    {
        // The login comes with the URL, the way a script might give it.
        QUrl url = _server->url();
        url.setUserName(QString::fromUtf8(userName));
        url.setPassword(QString::fromUtf8(userPassword));
        QVERIFY(writeFile(_local + QStringLiteral("/a.txt"), "a"));
        const CmdRun run = runCmd({QStringLiteral("--logdebug"), QStringLiteral("--non-interactive"), _local, url.toString()});
        QVERIFY(run.finished);
        // Success shows that the login in the URL was really used, without which the searches
        // below would say little.
        QCOMPARE(run.exitCode, 0);
        // An empty log would pass the searches below without proving anything.
        QVERIFY(run.out.size() > 0); // the debug log went to standard output
        QVERIFY(!run.out.contains(userPassword));
        QVERIFY(!run.err.contains(userPassword));
        // A Basic login header encodes name and password together. "alice:" has 6 bytes and fills
        // 8 base64 characters exactly, so the password's own encoding follows it unchanged and can
        // be found. A name of another length could shift the encoding and make this search miss
        // it.
        QVERIFY(!run.out.contains(userPassword.toBase64()));

        // Neither the journal nor anything else in the folder or home holds it.
        for (const QString &dir : {_local, QDir::homePath()}) {
            // The client ran with the test's environment, so the second folder is the home it saw.
            // A file in there that cannot be opened fails the test.
            QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QFile f(it.next());
                QVERIFY(f.open(QIODevice::ReadOnly));
                const QByteArray bytes = f.readAll();
                QVERIFY2(!bytes.contains(userPassword) && !bytes.contains(userPassword.toBase64()), qPrintable(f.fileName()));
            }
        }
    }

    void passwordPromptHidesTheInput_data()
    {
        QTest::addColumn<QByteArray>("typed");
        QTest::addColumn<bool>("interrupted");
        QTest::newRow("password typed") << QByteArray(userPassword + "\n") << false;
        // This byte is what ctrl-c sends; the terminal turns it into SIGINT for the program in the
        // foreground.
        QTest::newRow("ctrl-c at the prompt") << QByteArray("\x03") << true;
    }

    void passwordPromptHidesTheInput()
    {
        QFETCH(QByteArray, typed);
        QFETCH(bool, interrupted);
        QVERIFY(writeFile(_local + QStringLiteral("/a.txt"), "a"));

        // The prompt switches off the echo of a terminal, which the pipes of runCmd() do not have.
        TerminalChild child;
        // With neither a user nor a password given, and without --non-interactive, the program has
        // to ask for both.
        QVERIFY(child.start(_program, {QStringLiteral("-s"), _local, _server->url().toString()},
            QProcessEnvironment::systemEnvironment()));
        QVERIFY2(child.waitFor("Please enter username: "), child.output.constData());
        // The name is typed in the open; echo goes off for the password alone.
        QVERIFY(child.echoIsOn());
        child.type(userName + "\n");
        QVERIFY2(child.waitFor("Password for account with username alice: "), child.output.constData());
        // The prompt is written with echo already off.
        QVERIFY(!child.echoIsOn());

        child.type(typed);
        const int status = child.wait();
        QVERIFY(status != -1);
        // Holds for both rows: the program must restore the echo after a normal end and also when
        // ctrl-c stops it, or the user's shell would be left typing blind.
        QVERIFY(child.echoIsOn());
        // The output includes the terminal's echo, so a password typed with echo on would be found
        // here.
        QVERIFY(!child.output.contains(userPassword));
        if (interrupted) {
            // The program must really end by the signal, not by an ordinary exit code, so that a
            // calling shell can see the interruption.
            QVERIFY(WIFSIGNALED(status));
            QCOMPARE(WTERMSIG(status), SIGINT);
            QCOMPARE(readAll(_server->filePath(QStringLiteral("a.txt"))), QStringLiteral("(missing)"));
        } else {
            QVERIFY(WIFEXITED(status));
            QCOMPARE(WEXITSTATUS(status), 0);
            QCOMPARE(readAll(_server->filePath(QStringLiteral("a.txt"))), QStringLiteral("a"));
        }
    }

    void selfSignedCertificateNeedsTrust_data()
    {
        QTest::addColumn<bool>("trust");
        QTest::newRow("refused without --trust") << false;
        QTest::newRow("accepted with --trust") << true;
    }

    void selfSignedCertificateNeedsTrust()
    {
        QFETCH(bool, trust);
        // The server from init() speaks plain HTTP; this one takes over the same data folder once
        // the old one has ended.
        delete _server;
        _server = new ServerProcess;
        QVERIFY(_server->start(_work->path(), {QStringLiteral("--https")}));
        QCOMPARE(_server->url().scheme(), QStringLiteral("https"));
        QVERIFY(writeFile(_local + QStringLiteral("/a.txt"), "a"));

        const CmdRun run = sync(trust ? QStringList{QStringLiteral("--trust")} : QStringList());
        QVERIFY(run.finished);
        if (trust) {
            QCOMPARE(run.exitCode, 0);
            QCOMPARE(readAll(_server->filePath(QStringLiteral("a.txt"))), QStringLiteral("a"));
        } else {
            // Nothing is asked and nothing is sent: without the option the run ends before the
            // upload.
            QCOMPARE(run.exitCode, 1);
            QCOMPARE(run.out, QByteArray("Error connecting to server\n"));
            QCOMPARE(readAll(_server->filePath(QStringLiteral("a.txt"))), QStringLiteral("(missing)"));
        }
    }

    // --- what is synchronised ---

    void unsyncedFoldersStayOnTheServer()
    {
        // Each file holds the name of its folder, so the final check can tell which one came down.
        for (const char *dir : {"keep", "skip"}) {
            serverMkcol(QLatin1String(dir));
            serverPut(QLatin1String(dir) + QStringLiteral("/f.txt"), dir);
        }
        // Kept outside the local folder, or the list itself would be uploaded.
        const QString list = _work->filePath(QStringLiteral("unsynced.lst"));
        const QStringList option{QStringLiteral("--unsyncedfolders"), list};

        // The list takes one folder to a line, and a line that starts with # is a remark.
        QVERIFY(writeFile(list, "# folders kept off this machine\nskip\n"));
        syncOk(option);
        QCOMPARE(treeOf(_local), QStringList{QStringLiteral("keep/f.txt")});

        // An empty list leaves the stored one in force.
        QVERIFY(writeFile(list, ""));
        syncOk(option);
        QCOMPARE(treeOf(_local), QStringList{QStringLiteral("keep/f.txt")});

        // A changed list takes effect at once: the folder that left it comes down.
        QVERIFY(writeFile(list, "other\n"));
        // "other" does not exist on the server; it makes the list differ from the stored one, and
        // "skip" is no longer in it.
        syncOk(option);
        QVERIFY(treeOf(_local).contains(QStringLiteral("skip/f.txt")));
        QCOMPARE(readAll(_local + QStringLiteral("/skip/f.txt")), QStringLiteral("skip"));
    }

    void excludeFileKeepsMatchesLocal()
    {
        // Outside the local folder, so the complete server tree below holds no list.
        const QString excludes = _work->filePath(QStringLiteral("exclude.lst"));
        QVERIFY(writeFile(excludes, "*.tmp\n"));
        QVERIFY(writeFile(_local + QStringLiteral("/scratch.tmp"), "scratch"));
        QVERIFY(writeFile(_local + QStringLiteral("/kept.txt"), "kept"));
        syncOk({QStringLiteral("--exclude"), excludes});
        QCOMPARE(treeOf(_server->filePath(QString())), QStringList{QStringLiteral("kept.txt")});
        // An excluded file must be left in place and not be cleared away because the server lacks
        // it.
        QVERIFY(QFile::exists(_local + QStringLiteral("/scratch.tmp")));
    }

    void pathSynchronisesOneServerFolder()
    {
        serverMkcol(QStringLiteral("Sub"));
        serverPut(QStringLiteral("Sub/in.txt"), "in");
        serverPut(QStringLiteral("top.txt"), "top");
        QVERIFY(writeFile(_local + QStringLiteral("/up.txt"), "up"));
        // The local folder now corresponds to Sub on the server: up.txt goes to Sub/up.txt, while
        // top.txt lies above it and must not come down.
        syncOk({QStringLiteral("--path"), QStringLiteral("/Sub")});
        // The outer parentheses are needed because the macro would take the comma between the
        // braces as a separator of its arguments.
        QCOMPARE(treeOf(_local), (QStringList{QStringLiteral("in.txt"), QStringLiteral("up.txt")}));
        QCOMPARE(readAll(_server->filePath(QStringLiteral("Sub/up.txt"))), QStringLiteral("up"));
        QCOMPARE(treeOf(_server->filePath(QString())),
            (QStringList{QStringLiteral("Sub/in.txt"), QStringLiteral("Sub/up.txt"), QStringLiteral("top.txt")}));
    }

    void hiddenFilesAreSynchronised_data()
    {
        QTest::addColumn<QStringList>("options");
        // The option makes no difference to the result; both rows expect the hidden file on the
        // server.
        QTest::newRow("by default") << QStringList();
        QTest::newRow("with -h") << QStringList{QStringLiteral("-h")};
    }

    void hiddenFilesAreSynchronised()
    {
        QFETCH(QStringList, options);
        QVERIFY(writeFile(_local + QStringLiteral("/.hidden"), "h"));
        syncOk(options);
        QCOMPARE(readAll(_server->filePath(QStringLiteral(".hidden"))), QStringLiteral("h"));
    }

    void bandwidthLimitsHold_data()
    {
        QTest::addColumn<QString>("direction");
        QTest::newRow("upload") << QStringLiteral("up");
        QTest::newRow("download") << QStringLiteral("down");
    }

    void bandwidthLimitsHold()
    {
        // 300 KB at 100 KB/s cannot take much less than three seconds; the
        // bound leaves room for a first burst. Only a lower bound is checked,
        // so a slow machine cannot fail it.
        QFETCH(QString, direction);
        QByteArray content(300000, 'x');
        // Steps through the letters by 7919 mod 26 = 15, giving a, p, e and so on, which makes the
        // content uneven yet plain ASCII that readAll() returns unchanged. The product reaches
        // about 2.4 billion for the last byte, more than a 32-bit int can hold, hence qint64.
        for (int i = 0; i < content.size(); ++i)
            content[i] = char('a' + (qint64(i) * 7919) % 26);
        const bool up = direction == QLatin1String("up");
        if (up)
            QVERIFY(writeFile(_local + QStringLiteral("/big.bin"), content));
        else
            serverPut(QStringLiteral("big.bin"), content);

        // Started after the file is in place, so writing or uploading the test data does not count
        // towards the limit.
        QElapsedTimer timer;
        timer.start();
        syncOk({up ? QStringLiteral("--uplimit") : QStringLiteral("--downlimit"), QStringLiteral("100")});
        const qint64 elapsed = timer.elapsed();
        if (QTest::currentTestFailed())
            return;
        // Checked before the time, as a transfer that broke off says nothing about the speed.
        QCOMPARE(readAll(up ? _server->filePath(QStringLiteral("big.bin")) : _local + QStringLiteral("/big.bin")).toUtf8(), content);
        QVERIFY2(elapsed >= 2000, qPrintable(QStringLiteral("took %1 ms").arg(elapsed)));
    }

    void requestsGoThroughTheProxy()
    {
        const QString tinyproxy = QStandardPaths::findExecutable(QStringLiteral("tinyproxy"));
        if (tinyproxy.isEmpty())
            QSKIP("tinyproxy is not installed");
        const QHostAddress address = nonLoopbackAddress();
        if (address.isNull())
            QSKIP("the machine has no address besides loopback");
        TcpForwarder forwarder;
        // The proxy connects to this address, and the forwarder hands the bytes on to the server
        // on loopback.
        QVERIFY(forwarder.listen(address, quint16(_server->url().port())));

        const quint16 port = closedPort();
        const QString log = _work->filePath(QStringLiteral("proxy.log"));
        const QString conf = _work->filePath(QStringLiteral("proxy.conf"));
        // The log file and its level matter here: the checks below read from that log what the
        // proxy did.
        QVERIFY(writeFile(conf, QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 60\nLogFile \"%2\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n")
                                    .arg(port).arg(log).toUtf8()));
        QProcess proxy;
        proxy.setProcessChannelMode(QProcess::MergedChannels);
        // -d keeps the proxy in the foreground, so that terminate() reaches the process that does
        // the work.
        proxy.start(tinyproxy, {QStringLiteral("-d"), QStringLiteral("-c"), conf});
        QVERIFY(proxy.waitForStarted());
        // Having started is not enough, the proxy must also be listening. Until the log exists,
        // readAll() returns "(missing)" and the loop goes on trying.
        QTRY_VERIFY_WITH_TIMEOUT(readAll(log).contains(QLatin1String("Accepting connections")), 10000);

        QVERIFY(writeFile(_local + QStringLiteral("/a.txt"), "a"));
        const QString serverUrl = QStringLiteral("http://%1:%2").arg(address.toString()).arg(forwarder.port());
        const CmdRun run = runCmd({QStringLiteral("--non-interactive"), QStringLiteral("-u"), QString::fromUtf8(userName),
            QStringLiteral("-p"), QString::fromUtf8(userPassword), QStringLiteral("--httpproxy"),
            QStringLiteral("http://127.0.0.1:%1").arg(port), _local, serverUrl});
        // Ended before the checks, so its log is read after the proxy has finished writing.
        proxy.terminate();
        proxy.waitForFinished();
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(readAll(_server->filePath(QStringLiteral("a.txt"))), QStringLiteral("a"));
        // Every request went through the proxy.
        const QString proxyLog = readAll(log);
        // The forwarder's address in the proxy's log shows that the proxy opened the link to the
        // server. A client that went there directly would upload the file too, so the checks above
        // are not enough.
        QVERIFY2(proxyLog.contains(QStringLiteral("opening connection to %1:%2").arg(address.toString()).arg(forwarder.port())),
            qPrintable(proxyLog));
        // The upload too: a request of its own or the bulk request.
        QVERIFY2(proxyLog.contains(QLatin1String("PUT http://"))
                || proxyLog.contains(QRegularExpression(QStringLiteral("POST http://\\S*/remote\\.php/dav/bulk"))),
            qPrintable(proxyLog));
    }

    void unusableProxyFailsTheRun()
    {
        // A loopback address in the URL would make Qt pass the proxy by, and the run would then
        // succeed for the wrong reason.
        const QHostAddress address = nonLoopbackAddress();
        if (address.isNull())
            QSKIP("the machine has no address besides loopback");
        TcpForwarder forwarder;
        QVERIFY(forwarder.listen(address, quint16(_server->url().port())));
        // The server is reachable directly, but not through a proxy that is not there.
        const CmdRun run = runCmd({QStringLiteral("--non-interactive"), QStringLiteral("-u"), QString::fromUtf8(userName),
            QStringLiteral("-p"), QString::fromUtf8(userPassword), QStringLiteral("--httpproxy"),
            QStringLiteral("http://127.0.0.1:%1").arg(closedPort()), _local,
            QStringLiteral("http://%1:%2").arg(address.toString()).arg(forwarder.port())});
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.out, QByteArray("Error connecting to server\n"));
    }
};

// Provides an event loop without a display, which the signal spies, the network requests and the
// forwarder depend on.
QTEST_GUILESS_MAIN(TestCmd)
#include "testcmd.moc"
