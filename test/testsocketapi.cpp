/*
 * Runs the program's socket API inside a real folder manager and checks what local socket clients
 * are told, and what their commands do on disk, in the journal, on the desktop and at an
 * in-process WebDAV server. A test builds its own Fixture, sends command lines through Client or
 * RawClient, and lets the event loop run until the answer lines have come. Dialogs are answered by
 * watchers installed before the command is sent. Folder runs start off disabled, so a test drives
 * them with sync() or switches the scheduler on once its files stand ready. Clipboard, URL
 * handlers, account list and the flag of a running engine belong to the whole process, which is
 * why tests put them back.
 */
#include <QtTest>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QClipboard>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMimeDatabase>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "accountmanager.h"
#include "accountstatetesting.h"
#include "configfile.h"
#include "conflictdialog.h"
#include "conflictsolver.h"
#include "dialogwatcher.h"
#include "filereadwatch.h"
#include "folder.h"
#include "folderman.h"
#include "folderwatcher.h"
#include "getorcreatepubliclinkshare.h"
#include "labeltesting.h"
#include "logger.h"
#include "networkjobs.h"
#include "remotepermissions.h"
#include "residentmemory.h"
#include "shortruntimedir.h"
#include "socketapi.h"
#include "syncenginefixture.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "davtree.h"
#include "testserver.h"
#include "theme.h"
#include "utility.h"
#include "vfs.h"

using namespace VYC;
using namespace VYC::Test;

// The socket that file-manager extensions talk to, against the in-process
// test server: folder announcements, the three request families with their
// framing, status pushes and their filter, and the status and sharing
// commands. Clients are real local sockets.
namespace {

// The user behind each Fixture's account and server tree. The name is also written out in the DAV
// paths that firstRequestBelow() and the lock test compare, so a change here has to reach those
// literals too.
const QString userName = QStringLiteral("alice");

// A client of the socket: collects the lines it is sent.
class Client : public QObject
{
public:
    // The reading handler is connected before the connection is opened, so that the announcements
    // sent right after connecting are not missed. The path is the one that Fixture::socketPath()
    // reports.
    explicit Client(const QString &path)
    {
        // Lines are collected only while the event loop runs. A test therefore waits with the QTRY
        // macros or qWait() before it looks at them; reading the list right after send() shows the
        // state before the command.
        connect(&socket, &QLocalSocket::readyRead, this, [this] {
            // One signal may stand for several lines, hence the loop. A line without its line feed
            // stays in the socket's buffer until the rest arrives; chopped(1) then takes the line
            // feed off, so "VERSION:x\n" is stored as "VERSION:x".
            while (socket.canReadLine())
                lines << QString::fromUtf8(socket.readLine()).chopped(1);
        });
        socket.connectToServer(path);
    }

    // A local connection is often complete as soon as it is asked for, so the state is looked at
    // first and only a pending one is waited for, up to five seconds. Tests check the result
    // before they send anything.
    bool connected() { return socket.state() == QLocalSocket::ConnectedState || socket.waitForConnected(5000); }

    // Sends the text as it stands: the caller supplies the line feeds, and may put several
    // commands or half a command into one call. The flush hands over what the system takes now;
    // the rest leaves while the event loop runs.
    void send(const QByteArray &text)
    {
        socket.write(text);
        socket.flush();
    }

    // Lines starting with the prefix, in order.
    QStringList with(const QString &prefix) const
    {
        // The prefix stays on the lines returned and is compared with its case. Tests pass the
        // colon along, so that "STATUS:" does not pick up lines of other commands that merely
        // begin alike.
        QStringList out;
        for (const auto &line : lines) {
            if (line.startsWith(prefix))
                out << line;
        }
        return out;
    }

    // Open to the tests, which read its state to see a dropped connection and close it themselves
    // to play a client that leaves.
    QLocalSocket socket;
    // Every complete line since the connection was made, announcements included, without line
    // feeds. It is not emptied between commands, so a test either counts on from what is there or
    // clears it first.
    QStringList lines;
};

// A client on a plain non-blocking socket, whose writes and reads the test
// drives one by one: it can write without ever reading.
class RawClient
{
public:
    // Leaves fd at -1 when the socket cannot be made or connected; a test checks that before it
    // uses the client. A local connect does not stay pending as a network one may, so success or
    // failure is known here.
    explicit RawClient(const QString &path)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        // The address field has a fixed size, 108 bytes on Linux with the closing zero. The copy
        // is cut to fit and terminated, so a socket path has to stay shorter than that to name the
        // right socket.
        qstrncpy(address.sun_path, name.constData(), sizeof(address.sun_path));
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawClient()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // Writes the text over and over as long as the socket takes it, up to
    // the given total; false once it takes no more.
    bool writeRepeatedly(const QByteArray &text, qint64 total)
    {
        // The total counts from the client's first write and not from this call. The offset goes
        // on inside a text that was taken in part: with a text of 12 bytes and 30 written, it is
        // 6, so the next send begins at the seventh byte and the half-sent command is completed.
        while (written < total) {
            const qint64 offset = written % text.size();
            // Never sends past the end of the text or past the total, whichever is nearer. Without
            // MSG_NOSIGNAL, writing to a connection the program has closed would raise SIGPIPE and
            // end the whole test run in place of returning an error.
            const ssize_t n = ::send(fd, text.constData() + offset, size_t(qMin<qint64>(text.size() - offset, total - written)), MSG_NOSIGNAL);
            if (n <= 0) {
                // A full socket shows as EAGAIN or EWOULDBLOCK and leaves sendError at 0. That is
                // how the caller tells a program that has stopped reading from one that has
                // dropped the connection.
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                    sendError = errno;
                return false;
            }
            written += n;
        }
        return true;
    }

    bool writable() const
    {
        // The zero timeout makes this a look without a wait. poll() also reports errors and
        // hang-ups, so the result counts as writable only when the POLLOUT bit itself is set.
        pollfd p { fd, POLLOUT, 0 };
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
    }

    // From now on, reads whatever arrives and counts its lines.
    void startReading()
    {
        // Needs a connected fd. Until this is called nothing is taken from the socket, and what
        // the program sends piles up; resetting the reader later brings that state back.
        reader.reset(new QSocketNotifier(fd, QSocketNotifier::Read));
        QObject::connect(reader.get(), &QSocketNotifier::activated, [this] {
            char buffer[65536];
            ssize_t n;
            // Drains the socket on each notice. The loop ends with -1 when the non-blocking socket
            // is empty for now and with 0 when the program has closed its end, and the code after
            // it tells the two apart.
            while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
                pending.append(buffer, int(n));
                int start = 0;
                // Counts each complete line and keeps the rest. With "A\nB\nC" pending, A and B
                // are counted and start ends at 4, so the removal below leaves "C" to be joined
                // with the next bytes.
                for (int end; (end = pending.indexOf('\n', start)) >= 0; start = end + 1)
                    ++lines[pending.mid(start, end - start)];
                pending.remove(0, start);
            }
            // Nothing more comes once the program closed its end.
            if (n == 0) {
                // A closed connection stays readable, with zero bytes each time. Unless the
                // notifier is switched off, it would fire without end and keep the event loop
                // spinning.
                closed = true;
                reader->setEnabled(false);
            }
        });
    }

    // Runs the event loop, without pauses, until the line came that often;
    // false when it did not within the time or the connection closed first.
    bool waitForLine(const QByteArray &line, int count, int timeoutMsec)
    {
        // startReading() must have been called, since the reader is used here. Its own handler was
        // connected first and slots run in the order of connection, so the lines of a notice are
        // already counted when the check below runs. The connection to the loop ends with the
        // loop.
        QEventLoop loop;
        QTimer::singleShot(timeoutMsec, &loop, &QEventLoop::quit);
        QObject::connect(reader.get(), &QSocketNotifier::activated, &loop, [&] {
            if (lines.value(line) >= count || closed)
                loop.quit();
        });
        // The line may have come before this call. Entering the loop regardless could then wait
        // for a notice that does not come, until the timer ends it.
        if (lines.value(line) < count && !closed)
            loop.exec();
        // Only the count decides: a connection that closed after the last wanted line still gives
        // true.
        return lines.value(line) >= count;
    }

    // Remains -1 when the constructor could not connect; the destructor then has nothing to close.
    int fd = -1;
    // Bytes taken over all calls of writeRepeatedly(). Divided by the length of a command it tells
    // how many whole commands the program has been sent.
    qint64 written = 0;
    int sendError = 0; // what ended the writing other than a full socket
    std::unique_ptr<QSocketNotifier> reader;
    // The beginning of a line whose line feed has not come yet.
    QByteArray pending;
    QHash<QByteArray, int> lines; // how often each line came
    bool closed = false; // the program closed the connection
};

// URLs handed to the desktop, by scheme.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    // While this object lives, QDesktopServices::openUrl() with one of these schemes calls open()
    // here and starts no desktop program. The handler is found by its name, so open() has to
    // remain a slot with a single QUrl argument.
    UrlCatcher()
    {
        for (const char *scheme : { "file", "http", "https", "mailto" })
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    // The handlers are registered for the whole process. Left in place, they would refer to an
    // object that is gone when a later test opens a URL.
    ~UrlCatcher() override
    {
        for (const char *scheme : { "file", "http", "https", "mailto" })
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    // In the order in which they were opened. Tests compare the whole list, so an additional
    // opening is noticed as well as a missing one.
    QList<QUrl> urls;

public slots:
    void open(const QUrl &url) { urls << url; }
};

// A test's own small world: server, account, connection state, directory and folder manager. The
// order of the members matters, since they are destroyed from the last to the first: the folder
// manager goes while its directory, account and server still exist, and the server goes after
// everything that talks to it.
class Fixture
{
public:
    Fixture()
        : server(new TestServer)
    {
        server->addUser(userName, QStringLiteral("secret"));
        account = accountFor(server.get());
        account->setProperty("id", QStringLiteral("0"));
        // The connection state is whatever the test sets. Because this constructor alone makes the
        // object, tests may cast accountState back to IdleAccountState to switch it to
        // Disconnected later.
        auto *state = new IdleAccountState(account);
        state->setState(AccountState::Connected);
        accountState = AccountStatePtr(state);
        folderMan.reset(new FolderMan);
        // With the scheduler off, no run starts behind a test's back between writing files and
        // looking at the result. Tests call sync() for a single run, or enable this when the
        // scheduler itself has to act.
        folderMan->setSyncEnabled(false);
    }

    // The folders are unloaded explicitly while every member is still alive, ahead of the
    // destruction of the folder manager itself.
    ~Fixture() { folderMan->unloadAndDeleteAllFolders(); }

    // The server's own tree and not a copy: putFile() or mkpath() on it changes what the next run
    // finds, without a request in the log.
    DavTree &remote() const { return *server->files(userName); }

    // Makes the local directory below the fixture's directory, named after the alias, and maps it
    // to the remote path. The folder belongs to the folder manager. It is not synced here, so the
    // journal has no records until a run has ended.
    Folder *addFolder(const QString &alias, const QString &remotePath = QStringLiteral("/"), bool paused = false)
    {
        const QString localPath = dir.path() + QLatin1Char('/') + alias;
        // The directory has to exist before the folder is added; mkpath() also succeeds when a
        // test has put files there already.
        QDir().mkpath(localPath);
        FolderDefinition def;
        def.alias = alias;
        def.localPath = FolderDefinition::prepareLocalPath(localPath);
        def.targetPath = FolderDefinition::prepareTargetPath(remotePath);
        def.paused = paused;
        def.ignoreHiddenFiles = true;
        return folderMan->addFolder(accountState.data(), def);
    }

    QString socketPath() const { return folderMan->socketApi()->serverPath(); }

    std::unique_ptr<TestServer> server;
    AccountPtr account;
    AccountStatePtr accountState;
    QTemporaryDir dir;
    std::unique_ptr<FolderMan> folderMan;
};

// One run of the folder: its end is the first finish reported after it
// started (a previous run's finish comes with a delay).
bool sync(Folder *folder)
{
    // Goes from 0 (waiting for the start) to 1 (running) to 2 (ended). A finish that arrives while
    // it is 0 belongs to an earlier run and is passed over.
    int phase = 0;
    // The handlers refer to a local variable. Tying them to this object cuts the connections when
    // the function returns, so that later runs of the folder do not write to a variable that is
    // gone.
    QObject context;
    QObject::connect(folder, &Folder::syncStarted, &context, [&phase] { phase = 1; });
    QObject::connect(folder, &Folder::syncFinished, &context, [&phase] {
        if (phase == 1)
            phase = 2;
    });
    // The folder is started directly and not through the scheduler, which is why this works while
    // the folder manager has syncing disabled.
    folder->prepareToSync();
    folder->startSync();
    // True says that the run ended within half a minute and not that it succeeded; a test with a
    // deliberate upload fault gets true as well. The wait keeps the event loop running, which the
    // run needs to proceed.
    return QTest::qWaitFor([&phase] { return phase == 2; }, 30000);
}

// Folder "A" of f, whose notes.txt, once synced, was changed on both sides
// and synced again: the folder, and the conflict copy that run left.
void makeConflictCopy(Fixture &f, Folder **folder, QString *copy)
{
    // A failed check in here leaves only this function, and the two out-parameters may then be
    // unset. Callers therefore look at QTest::currentTestFailed() and return before they use the
    // folder or the copy.
    f.remote().putFile(QStringLiteral("/notes.txt"), "base");
    *folder = f.addFolder(QStringLiteral("A"));
    QVERIFY(sync(*folder));
    const QString root = (*folder)->cleanPath();
    // From "base" the local side goes to "mine!" and the server's to "theirs". Each differs from
    // the common base and from the other, so neither can pass as the unchanged side.
    writeFile(root + QStringLiteral("/notes.txt"), "mine!", QDateTime::currentSecsSinceEpoch() - 100);
    f.remote().putFile(QStringLiteral("/notes.txt"), "theirs");
    QVERIFY(sync(*folder));
    // After the run "notes.txt" holds the server's version, and the local one lives on in a file
    // named like "notes (conflicted copy 2024-01-02 030405).txt". The time in the name is not
    // known beforehand, so the file is found by its fixed beginning.
    const QStringList copies = QDir(root).entryList({ QStringLiteral("notes (conflicted copy*") }, QDir::Files);
    QCOMPARE(copies.size(), 1);
    *copy = root + QLatin1Char('/') + copies.first();
}

// Small files go up in a request each (not in one bulk request), so that a
// fault of the server can meet one of them.
void withoutBulkUpload(TestServer &server, const AccountPtr &account)
{
    // QJsonObject is a value: the inner object taken out is a copy, so after the removal it has to
    // be put back into the outer one, and the outer one handed back to the server.
    QJsonObject caps = server.capabilities();
    QJsonObject dav = caps.value(QStringLiteral("dav")).toObject();
    dav.remove(QStringLiteral("bulkupload"));
    caps.insert(QStringLiteral("dav"), dav);
    server.setCapabilities(caps);
    // The account holds capabilities of its own and would go on using bulk requests if only the
    // server's were changed. A test with a second account on the same server has to refresh that
    // one too.
    account->setCapabilities(capabilitiesOf(server));
}

// The line of a V2/UPLOAD_FILES_FROM request of every file below the local
// path.
QByteArray uploadLine(const QString &id, const QString &localPath, const QString &remotePath, const AccountPtr &account)
{
    const QJsonObject request{ { QStringLiteral("id"), id },
        { QStringLiteral("arguments"),
            QJsonObject{ { QStringLiteral("localPath"), localPath }, { QStringLiteral("remotePath"), remotePath },
                { QStringLiteral("pattern"), QStringLiteral(".*") },
                { QStringLiteral("account"), QJsonObject{ { QStringLiteral("name"), account->displayName() } } } } } };
    // A request is one line, so the JSON has to be written compactly: the indented form contains
    // line feeds, and the program would read only the first piece as the command.
    return QByteArray("V2/UPLOAD_FILES_FROM:") + QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
}

// The answer line to the request of that id, or an empty string.
QString uploadAnswer(const QStringList &lines, const QString &id)
{
    // QJsonObject writes its keys sorted, "arguments" before "id", so the id closes the line. The
    // quotes around it keep the ids apart: the ending for "1" does not match an answer that
    // carries "11".
    const QString end = QStringLiteral(",\"id\":\"%1\"}").arg(id);
    for (const auto &line : lines) {
        if (line.startsWith(QLatin1String("V2/UPLOAD_FILES_FROM_RESULT:")) && line.endsWith(end))
            return line.mid(int(qstrlen("V2/UPLOAD_FILES_FROM_RESULT:")));
    }
    return QString();
}

// Where in the request log the first request below the server folder
// stands, other than its creation; -1 when none came.
int firstRequestBelow(const QVector<LoggedRequest> &log, const QString &serverFolder)
{
    // Returns a position in the log, so that two folders' positions can be compared to see whose
    // requests came first.
    const QString prefix = QStringLiteral("/remote.php/dav/files/alice") + serverFolder;
    for (int i = 0; i < log.size(); ++i) {
        const auto &entry = log.at(i);
        // An upload makes its folder before it waits for its turn. Counting that request would
        // show where the upload was accepted and not where it began to send files.
        if (entry.method == "MKCOL" && entry.path == prefix)
            continue;
        // The slash after the prefix keeps "/Up1" from matching "/Up10". A bulk request goes to
        // one common address and names its files in the body, so for those the body is searched.
        if (entry.path == prefix || entry.path.startsWith(prefix + QLatin1Char('/'))
            || (entry.path == QLatin1String("/remote.php/dav/bulk") && entry.body.contains(serverFolder.toUtf8() + '/')))
            return i;
    }
    return -1;
}

// One request line.
QByteArray cmd(const char *command, const QString &argument)
{
    // The argument goes in unescaped and may be empty: cmd("GET_STRINGS", QString()) gives
    // "GET_STRINGS:\n". A line feed in the argument would end the command early.
    return QByteArray(command) + ':' + argument.toUtf8() + '\n';
}

QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

} // namespace

// Settings that hold for the whole process are made once in initTestCase(); everything else is
// built anew for each test row by a Fixture. The slots ending in _data supply the rows for the
// slot of the same name, and the directories held as members last until the last test is over.
class TestSocketApi : public QObject
{
    Q_OBJECT

    QTemporaryDir confDir;
    // XDG_RUNTIME_DIR points here, so the sockets of the fixtures are made below it. Its path
    // counts against the limited length of a socket address.
    ShortRuntimeDir runtimeDir;
    // The temporary folder of this process alone: what an upload leaves
    // there is counted, and other test processes use the system's one.
    QTemporaryDir tempDir;

private slots:
    // Called once by QtTest before the first test. The environment has to be in place before the
    // first FolderMan exists, since the socket's place and the temporary folder follow from it.
    void initTestCase()
    {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir.path()));
        qputenv("TMPDIR", QFile::encodeName(tempDir.path()));
        // Keeps the configuration the program reads and writes inside a directory that goes away
        // with the test.
        QVERIFY(ConfigFile::setConfDir(confDir.path()));
        qRegisterMetaType<SyncResult>();
        // The tests write a file and start a run at once. With an age limit above zero, a file
        // that fresh could be left for a later run and the expected upload would not come.
        SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
        // The folder's notices create the program's logger, which would take
        // the log away from the test's output.
        Logger::instance();
        qInstallMessageHandler(nullptr);
        // The save dialog as widgets the test can answer.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    }

    // Called by QtTest after each test row. Some tests wait until the clipboard is no longer empty
    // or check that it stayed empty, so text left by an earlier one would give them a wrong
    // answer.
    void cleanup() { QApplication::clipboard()->clear(); }

    // --- Folders announced ---------------------------------------------

    void newClientHearsOfFoldersThatCanSync()
    {
        // Three cases in one connection: an active folder is announced on connecting, the paused
        // folder B is not, and a folder added afterwards is announced to a client already there.
        Fixture f;
        auto *a = f.addFolder(QStringLiteral("A"));
        f.addFolder(QStringLiteral("B"), QStringLiteral("/"), true);
        QVERIFY(!f.socketPath().isEmpty());

        Client client(f.socketPath());
        QVERIFY(client.connected());
        // Compares the whole list, so an announcement of the paused folder would fail here just as
        // a missing one of folder A.
        QTRY_COMPARE(client.with(QStringLiteral("REGISTER_PATH:")), QStringList{ QStringLiteral("REGISTER_PATH:") + native(a->cleanPath()) });

        // A folder added later is announced to the clients there are.
        auto *c = f.addFolder(QStringLiteral("C"));
        QTRY_COMPARE(client.with(QStringLiteral("REGISTER_PATH:")).size(), 2);
        QCOMPARE(client.with(QStringLiteral("REGISTER_PATH:")).last(), QStringLiteral("REGISTER_PATH:") + native(c->cleanPath()));

        // Removal withdraws it once.
        f.folderMan->removeFolder(c);
        // The path is put together from the directory, because the folder object may no longer be
        // used after its removal.
        QTRY_COMPARE(client.with(QStringLiteral("UNREGISTER_PATH:")),
            QStringList{ QStringLiteral("UNREGISTER_PATH:") + native(f.dir.path() + QStringLiteral("/C")) });
        // Asks a second time for a folder already withdrawn; the client must not hear of it again.
        // A line that should not come cannot be waited for, hence the fixed pause before the
        // count.
        f.folderMan->socketApi()->slotUnregisterPath(QStringLiteral("C"));
        QTest::qWait(100);
        QCOMPARE(client.with(QStringLiteral("UNREGISTER_PATH:")).size(), 1);
    }

    void socketDirectoryIsPrivate()
    {
        Fixture f;
        struct stat st {};
        // The directory that holds the socket is examined, not the socket file: without the right
        // to enter it, another user does not get as far as the socket.
        QCOMPARE(::stat(QFile::encodeName(QFileInfo(f.socketPath()).path()).constData(), &st), 0);
        // The mask keeps the nine permission bits and drops the file type and special bits that
        // st_mode also holds. What remains must be exactly 0700, with nothing for group or others.
        QCOMPARE(st.st_mode & 0777, 0700u);
        QCOMPARE(QFileInfo(f.socketPath()).fileName(), QStringLiteral("socket"));
    }

    void clientOfAnotherUserIsRefused()
    {
        // Only root can start a process as somebody else, so the test skips itself for an ordinary
        // user, and likewise where the tools it starts are missing.
        if (::geteuid() != 0)
            QSKIP("Connecting as another user needs root (setpriv)");
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        const QString python = QStringLiteral("/usr/bin/python3");
        if (setpriv.isEmpty() || !QFileInfo(python).isExecutable())
            QSKIP("setpriv or python3 missing");

        Fixture f;
        f.addFolder(QStringLiteral("A"));
        // Opened up, so that only the peer check stands in the way.
        const QString socketDir = QFileInfo(f.socketPath()).path();
        // The execute bit for others on both directories lets the foreign user pass through them.
        // Without it the attempt would already fail at the path, and the refusal would say nothing
        // about the check of the peer.
        QFile::setPermissions(runtimeDir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther);
        QFile::setPermissions(socketDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther);
        // Qt's permission flags use four hexadecimal digits, for owner, current user, group and
        // others, with 7 for read, write and execute. It is hexadecimal, unlike the octal 0700
        // compared in the test before.
        QFile::setPermissions(f.socketPath(), QFileDevice::Permissions(0x7777));
        // Prints "answer" with the bytes received, or "refused" with the error number. A
        // connection closed without a word gives recv() an empty result, which prints as b''.
        const QString script = QStringLiteral(
            "import socket, sys\n"
            "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
            "try:\n"
            "    s.connect(sys.argv[1])\n"
            "    s.sendall(b'VERSION\\n')\n"
            "    s.settimeout(3)\n"
            "    print('answer', s.recv(100))\n"
            "except OSError as e:\n"
            "    print('refused', e.errno)\n");
        QProcess peer;
        // The peer drops to another user and group id and sheds the supplementary groups, so no
        // membership of the test's user can give it access.
        peer.start(setpriv, { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                                python, QStringLiteral("-c"), script, f.socketPath() });
        QVERIFY(peer.waitForStarted());
        // The wait has to keep this process's event loop running, as the program that accepts or
        // refuses the peer lives in it. QProcess::waitForFinished() would block that loop and the
        // peer would only run into its own timeout.
        QTRY_VERIFY_WITH_TIMEOUT(peer.state() == QProcess::NotRunning, 10000);
        // Closed again: the runtime directory is only taken when private.
        QFile::setPermissions(socketDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::setPermissions(runtimeDir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QByteArray out = peer.readAllStandardOutput();
        // Closed before a byte was read: nothing, neither the folder nor a reply.
        QVERIFY2(out.startsWith("answer b''") || out.startsWith("refused"), out.constData());
    }

    // --- Dispatch ------------------------------------------------------

    void linesAreAnswered_data()
    {
        // Each row gives the bytes sent and the complete list of lines expected back, in order.
        // The rows cover the three families: plain commands, ASYNC_ commands with an id and JSON
        // split by "|", and V2/ commands with a JSON object.
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QStringList>("expected");
        const QString version = QStringLiteral("VERSION:3.9.3stable-Linux (build 20230819):1.1");
        QTest::newRow("plain") << QByteArray("VERSION:\n") << QStringList{ version };
        // The command word is matched without regard to case, and the colon may be missing when
        // there is no argument.
        QTest::newRow("lower case, no colon") << QByteArray("version\n") << QStringList{ version };
        QTest::newRow("white space and CR trimmed") << QByteArray("  VERSION:anything \r\n") << QStringList{ version };
        QTest::newRow("no handler") << QByteArray("NOSUCH:x\n")
                                    << QStringList{ QStringLiteral("ERROR:Function command_NOSUCH(QString,SocketListener*) not found") };
        // An unknown asynchronous command gets two lines: the error that names the handler looked
        // for, and a rejection that carries the caller's id 7, so that the caller can tell which
        // of its requests failed.
        QTest::newRow("async rejected")
            << QByteArray("ASYNC_ANY:7|{}\n")
            << QStringList{ QStringLiteral("ERROR:Function command_ASYNC_ANY(QSharedPointer<SocketApiJob>) not found"),
                   QStringLiteral("REJECT|7|command not found") };
        // "7" has no "|", so the id cannot be told from the arguments and nobody can be sent a
        // rejection. The rest of the batch waits: the VERSION line in the same write gets no
        // answer, and only two lines are expected.
        QTest::newRow("async without separator stops the batch")
            << QByteArray("ASYNC_ANY:7\nVERSION\n")
            << QStringList{ QStringLiteral("ERROR:Function command_ASYNC_ANY(QSharedPointer<SocketApiJob>) not found"),
                   QStringLiteral("ERROR:argument count is wrong") };
        // Exactly two parts are wanted; "7|{}|x" has three and ends in the same error as one part
        // does.
        QTest::newRow("async with two separators")
            << QByteArray("ASYNC_ANY:7|{}|x\n")
            << QStringList{ QStringLiteral("ERROR:Function command_ASYNC_ANY(QSharedPointer<SocketApiJob>) not found"),
                   QStringLiteral("ERROR:argument count is wrong") };
        // The answer of this family repeats the command with _RESULT and carries the id inside the
        // JSON. The keys come sorted, "arguments" before "id", whatever their order in the
        // request.
        QTest::newRow("versioned without handler")
            << QByteArray("V2/NOPE:{\"id\":\"3\",\"arguments\":{}}\n")
            << QStringList{ QStringLiteral("ERROR:Function command_V2_NOPE(QSharedPointer<SocketApiJobV2>) not found"),
                   QStringLiteral("V2/NOPE_RESULT:{\"arguments\":{\"error\":\"command not found\"},\"id\":\"3\"}") };
        QTest::newRow("versioned broken json stops the batch")
            << QByteArray("V2/LIST_ACCOUNTS:{nope\nVERSION\n") << QStringList{ QStringLiteral("ERROR:unterminated object") };
        // Only the first colon separates the command from its argument, so a path that contains
        // one, like "a:b.txt", comes back whole.
        QTest::newRow("status outside every folder")
            << QByteArray("RETRIEVE_FILE_STATUS:/nowhere/a:b.txt\n") << QStringList{ QStringLiteral("STATUS:NOP:/nowhere/a:b.txt") };
        QTest::newRow("share menu title") << QByteArray("SHARE_MENU_TITLE\n")
                                          << QStringList{ QStringLiteral("SHARE_MENU_TITLE:") + Theme::instance()->appNameGUI() };
    }

    void linesAreAnswered()
    {
        QFETCH(QByteArray, input);
        QFETCH(QStringList, expected);
        // No folder is added, so no REGISTER_PATH line is sent on connecting and the client's list
        // holds nothing but answers.
        Fixture f;
        Client client(f.socketPath());
        QVERIFY(client.connected());
        client.send(input);
        // Waits for the expected number of lines first and then 200 ms more, so that a surplus
        // line, such as an answer from a batch that should have stopped, would still arrive before
        // the exact comparison.
        QTRY_COMPARE(client.lines.size(), expected.size());
        QTest::qWait(200);
        QCOMPARE(client.lines, expected);
    }

    void socatClientIsAnswered()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty())
            QSKIP("socat missing");
        Fixture f;
        auto *folder = f.addFolder(QStringLiteral("A"));
        QProcess socat;
        // socat keeps reading for a while after its input ended: long enough
        // for the answer on a busy machine; the test ends it once answered.
        socat.start(QStringLiteral("socat"), { QStringLiteral("-t60"), QStringLiteral("-"), QStringLiteral("UNIX-CONNECT:") + f.socketPath() });
        // waitForStarted() only covers the start of socat. The exchange itself needs the event
        // loop, so the output is collected by a signal handler and awaited with a QTRY macro.
        QVERIFY(socat.waitForStarted());
        QByteArray answer;
        connect(&socat, &QProcess::readyReadStandardOutput, this, [&] { answer += socat.readAllStandardOutput(); });
        // The answer to the last line comes after every answer to the lines
        // before it.
        socat.write(cmd("RETRIEVE_FILE_STATUS", folder->cleanPath()) + "VERSION\nSHARE_MENU_TITLE\n");
        socat.closeWriteChannel();
        const QByteArray last = "SHARE_MENU_TITLE:" + Theme::instance()->appNameGUI().toUtf8() + '\n';
        // Compares with the whole last line and its line feed, since the output may arrive in
        // pieces cut at any place.
        QTRY_VERIFY2_WITH_TIMEOUT(answer.endsWith(last), answer.constData(), 30000);
        // With its long timeout, socat would linger for up to a minute after the answer. It is
        // ended here, and what is still in its pipe is read afterwards.
        if (socat.state() != QProcess::NotRunning) {
            socat.kill();
            QVERIFY(socat.waitForFinished());
        }
        answer += socat.readAllStandardOutput();
        const QStringList lines = QString::fromUtf8(answer).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The list is in order: first the announcement made on connecting, then one answer for
        // each of the three requests in the order they were sent.
        QCOMPARE(lines, QStringList({ QStringLiteral("REGISTER_PATH:") + folder->cleanPath(),
                            QStringLiteral("STATUS:OK:") + folder->cleanPath(),
                            QStringLiteral("VERSION:3.9.3stable-Linux (build 20230819):1.1"),
                            QStringLiteral("SHARE_MENU_TITLE:") + Theme::instance()->appNameGUI() }));
    }

    // A client may end its writing once it has asked (as socat does): it
    // gets every answer to what it sent, written out before the connection
    // is seen to end. Asked once the announcements have left, so that the
    // program sees the end of the requests before it next writes.
    void halfClosedClientIsAnswered()
    {
        Fixture f;
        auto *folder = f.addFolder(QStringLiteral("A"));
        RawClient client(f.socketPath());
        QVERIFY(client.fd >= 0);
        client.startReading();
        // The announcement has to be received before anything is asked; from then on the program
        // has nothing left to write to this client until it reads the requests.
        QVERIFY(client.waitForLine("REGISTER_PATH:" + folder->cleanPath().toUtf8(), 1, 30000));
        const QByteArray ask = cmd("RETRIEVE_FILE_STATUS", folder->cleanPath()) + "VERSION\nSHARE_MENU_TITLE\n";
        // The total equals the length of the text and nothing was written before, so the three
        // lines are sent exactly once.
        QVERIFY(client.writeRepeatedly(ask, ask.size()));
        // Closes only the writing direction. The program reads an end of input after the three
        // lines, while answers can still travel back on the same connection.
        QCOMPARE(::shutdown(client.fd, SHUT_WR), 0);
        QVERIFY(client.waitForLine("SHARE_MENU_TITLE:" + Theme::instance()->appNameGUI().toUtf8(), 1, 30000));
        // The last answer has already been seen, so the earlier two must have been counted by now,
        // and each exactly once.
        QCOMPARE(client.lines.value("STATUS:OK:" + folder->cleanPath().toUtf8()), 1);
        QCOMPARE(client.lines.value("VERSION:3.9.3stable-Linux (build 20230819):1.1"), 1);
    }

    void lineSplitAcrossWritesIsOneCommand()
    {
        Fixture f;
        Client client(f.socketPath());
        QVERIFY(client.connected());
        client.send("VERS");
        QTest::qWait(100);
        // "VERS" alone is no command yet: nothing may come back, not even an error, until its line
        // feed has arrived.
        QVERIFY(client.lines.isEmpty());
        client.send("ION\nVERSION\n");
        // The second write completes the first command and brings another, so two answers are
        // expected. Were the pieces handled one by one, there would be error lines among them.
        QTRY_COMPARE(client.lines.size(), 2);
        QVERIFY(client.lines[0].startsWith(QLatin1String("VERSION:")));
    }

    void batchStoppedByMalformedLineGoesOnWithMoreData()
    {
        Fixture f;
        Client client(f.socketPath());
        QVERIFY(client.connected());
        client.send("V2/LIST_ACCOUNTS:{\nVERSION\n");
        // The broken JSON gives one error and stops the batch, and the VERSION line stays behind
        // in the program's buffer.
        QTRY_COMPARE(client.lines.size(), 1);
        QTest::qWait(100);
        QCOMPARE(client.lines.size(), 1);
        // The waiting line is read with the next data.
        client.send("SHARE_MENU_TITLE\n");
        // One error from before, then VERSION from the buffer, then the newly sent title: three
        // lines, with VERSION ahead of the new command because the order of sending is kept.
        QTRY_COMPARE(client.lines.size(), 3);
        QVERIFY(client.lines[1].startsWith(QLatin1String("VERSION:")));
    }

    // A line is read into memory whole before it is handled; one that grows
    // past the limit drops its connection, and only that one.
    void overlongLineDropsItsConnection_data()
    {
        QTest::addColumn<qint64>("length"); // bytes, line feed included when there is one
        QTest::addColumn<bool>("lineFeed");
        QTest::addColumn<bool>("dropped");
        // The limit counts the line feed: a line of exactly maxLineLength bytes with its line feed
        // is still answered, one byte more is dropped. The last row has no line feed, so a program
        // that waited for one would go on buffering.
        QTest::newRow("at the limit") << SocketApi::maxLineLength << true << false;
        QTest::newRow("one byte over") << SocketApi::maxLineLength + 1 << true << true;
        QTest::newRow("no line feed, far over") << 16 * SocketApi::maxLineLength << false << true;
    }

    void overlongLineDropsItsConnection()
    {
        QFETCH(qint64, length);
        QFETCH(bool, lineFeed);
        QFETCH(bool, dropped);
        Fixture f;
        auto *api = f.folderMan->socketApi();
        Client other(f.socketPath());
        Client talker(f.socketPath());
        QVERIFY(other.connected() && talker.connected());
        // The program's ends of the connections are children of the socket API. Both have to be
        // there before the long line is sent; otherwise the later count of 1 could mean that one
        // had not been accepted yet.
        QTRY_COMPARE(api->findChildren<QLocalSocket *>().size(), 2);

        QByteArray line = "VERSION:";
        // Fills up to the wanted length: from it go the 8 bytes of "VERSION:" and one for the line
        // feed if there is one. VERSION takes no notice of its argument, so a line that is
        // accepted gets the usual answer.
        line += QByteArray(int(length - line.size() - (lineFeed ? 1 : 0)), 'x');
        if (lineFeed)
            line += '\n';
        QCOMPARE(qint64(line.size()), length);
        talker.send(line);
        if (dropped) {
            // Sees the drop from both sides: the client's socket ends up unconnected, and the
            // program keeps just one connection, the other client's.
            QTRY_COMPARE_WITH_TIMEOUT(talker.socket.state(), QLocalSocket::UnconnectedState, 30000);
            QTRY_COMPARE(api->findChildren<QLocalSocket *>().size(), 1);
            QCOMPARE(talker.with(QStringLiteral("VERSION:")), QStringList());
        } else {
            // The line at the limit is answered like a short one and its connection stays open,
            // which shows that the bound is not drawn too tightly.
            QTRY_COMPARE_WITH_TIMEOUT(talker.with(QStringLiteral("VERSION:")).size(), 1, 30000);
            QCOMPARE(talker.socket.state(), QLocalSocket::ConnectedState);
        }
        // In every row the second client must still be served after the long line.
        other.send("VERSION\n");
        QTRY_COMPARE(other.with(QStringLiteral("VERSION:")).size(), 1);
    }

    // A client that writes commands and never reads: its unsent replies stop
    // at a bound, the rest of its commands wait unread, so the program does
    // not grow; other clients are answered all along, and once the client
    // reads, each of its commands is answered.
    void clientThatDoesNotReadCannotGrowTheProgram()
    {
        Fixture f;
        Client other(f.socketPath());
        QVERIFY(other.connected());
        RawClient flooder(f.socketPath());
        QVERIFY(flooder.fd >= 0);

        const QByteArray command = "GET_STRINGS\n";
        // A block of 8192 commands of 12 bytes, 98304 bytes, so that one call fills the socket
        // quickly. A write may stop inside a command; writeRepeatedly() goes on from that place in
        // the next round.
        const QByteArray commands = command.repeated(8192);
        // Unbounded, this many commands would ask for some 150 MB of replies.
        const qint64 total = 600'000 * qint64(command.size());
        // The peak is reset first, so that memory used by earlier tests is not charged to this
        // one. The growth is then the new peak less the resident size at this moment.
        QVERIFY(resetResidentPeak());
        const qint64 before = residentKiB();
        int roundTrips = 0;
        int stalled = 0;
        // Bounded: should the program stop taking commands in another way
        // (dropping the connection, taking nothing while the socket shows
        // writable), the writing ends with a message, not at the watchdog.
        QElapsedTimer elapsed;
        elapsed.start();
        // Goes on until three rounds in a row have stalled or everything was taken. One blocked
        // round proves little: the program may simply not have had its turn yet.
        while (flooder.written < total && stalled < 3) {
            const qint64 writtenBefore = flooder.written;
            const bool blocked = !flooder.writeRepeatedly(commands, total);
            // A full socket is expected here; a closed one is not. The client is meant to be
            // slowed down, not dropped, so any other send error ends the test with its reason.
            QVERIFY2(flooder.sendError == 0,
                qPrintable(QStringLiteral("the connection was dropped after %1 bytes of commands: %2")
                               .arg(flooder.written)
                               .arg(QString::fromLocal8Bit(strerror(flooder.sendError)))));
            // Another client's round trip lets the program read all it will.
            other.send("VERSION\n");
            ++roundTrips;
            // Shows in each round that the flooding client does not starve the other one, and runs
            // the event loop in which the program reads commands.
            QTRY_COMPARE(other.with(QStringLiteral("VERSION:")).size(), roundTrips);
            // A round counts as stalled when the write was blocked and either the socket still
            // shows no room after the other client's round trip or nothing was taken in the whole
            // round. Any progress sets the count back to 0, so 3 means three such rounds without a
            // break.
            stalled = blocked && (!flooder.writable() || flooder.written == writtenBefore) ? stalled + 1 : 0;
            QVERIFY2(elapsed.elapsed() < 120000,
                qPrintable(QStringLiteral("still writing after %1 round trips, %2 bytes taken").arg(roundTrips).arg(flooder.written)));
        }
        const qint64 grownKiB = residentPeakKiB() - before;
        // Only judged where the resident size can be measured. 32 MiB lies well below the 150 MB
        // of replies that would pile up without a bound.
        if (residentSizeIsMeasured)
            QVERIFY2(grownKiB < 32 * 1024, qPrintable(QStringLiteral("grew by %1 KiB").arg(grownKiB)));
        // The bound on memory alone is not enough: the program must also have stopped reading
        // commands while their replies were not taken.
        QVERIFY2(flooder.written < total, "every command was read while no reply was taken");

        // The division leaves out a last command that was cut off: 98310 bytes are 8192 whole
        // commands and 6 bytes of another, which gets no answer.
        const int sent = int(flooder.written / command.size());
        flooder.startReading();
        // GET_STRINGS:END closes each answer once, so its count is the number of commands
        // answered. Nothing that was held back may be lost once the client reads.
        QVERIFY(flooder.waitForLine("GET_STRINGS:END", sent, 60000));
        other.send("VERSION\n");
        QTRY_COMPARE(other.with(QStringLiteral("VERSION:")).size(), roundTrips + 1);
    }

    // Pushes do not wait for anyone: a client that takes none of them is
    // dropped once its backlog reaches the hard bound, and only that one.
    void pushesToAClientThatDoesNotReadDropIt()
    {
        Fixture f;
        auto *folder = f.addFolder(QStringLiteral("A"));
        // The file does not exist. Asking for its status is still enough to make its directory one
        // that this client gets pushes for.
        const QString file = folder->cleanPath() + QStringLiteral("/d/a.txt");
        auto *api = f.folderMan->socketApi();
        Client other(f.socketPath());
        QVERIFY(other.connected());
        RawClient deaf(f.socketPath());
        QVERIFY(deaf.fd >= 0);
        const QByteArray ask = cmd("RETRIEVE_FILE_STATUS", file);
        QVERIFY(deaf.writeRepeatedly(ask, ask.size()));
        QTRY_COMPARE(api->findChildren<QLocalSocket *>().size(), 2);
        deaf.startReading();
        // This answer shows that the program has handled the question and now counts the client
        // among those to be told. Pushes sent earlier would not be meant for it and would build up
        // no backlog.
        QTRY_COMPARE(deaf.lines.value("STATUS:NOP:" + file.toUtf8()), 1);
        // Without the notifier nobody reads from the socket any more, while the connection itself
        // stays open.
        deaf.reader.reset();

        QVERIFY(resetResidentPeak());
        const qint64 before = residentKiB();
        // Each push is longer than the path it carries, so this many of them come to more than
        // four times the bound. The loop stops as soon as one connection has gone, which has to
        // happen well before the end.
        const qint64 pushes = 4 * SocketApi::maxUnsentOutputBeforeDrop / file.size();
        for (qint64 i = 0; i < pushes && api->findChildren<QLocalSocket *>().size() == 2; ++i) {
            api->broadcastStatusPushMessage(file, SyncFileStatus(SyncFileStatus::TagSyncing));
            // The pushes are made in a tight loop. Every thousandth one the event loop gets a
            // turn, so that sockets can write and a dropped connection can be deleted.
            if (i % 1000 == 0)
                QCoreApplication::processEvents();
        }
        // One connection of two is left. That it is the other client's is shown by the answer it
        // gets below.
        QTRY_COMPARE(api->findChildren<QLocalSocket *>().size(), 1);
        const qint64 grownKiB = residentPeakKiB() - before;
        // Twice the bound leaves room for the connection's own buffers and still shows that the
        // backlog was not kept far beyond it.
        if (residentSizeIsMeasured)
            QVERIFY2(grownKiB < 2 * SocketApi::maxUnsentOutputBeforeDrop / 1024, qPrintable(QStringLiteral("grew by %1 KiB").arg(grownKiB)));
        other.send("VERSION\n");
        QTRY_COMPARE(other.with(QStringLiteral("VERSION:")).size(), 1);
        // The other client never asked about that directory, so not one of the pushes went to it.
        QCOMPARE(other.with(QStringLiteral("STATUS:")), QStringList());
    }

    // --- Status --------------------------------------------------------

    void statusWordsOfRealFiles()
    {
        Fixture f;
        f.remote().putFile(QStringLiteral("/d/shared.txt"), "s");
        // The share type at the server is what makes the file's status carry "+SWM" after the run;
        // its neighbour without one stays a plain OK.
        f.remote().find(QStringLiteral("/d/shared.txt"))->shareTypes = { 0 };
        f.remote().putFile(QStringLiteral("/d/plain.txt"), "p");
        auto *folder = f.addFolder(QStringLiteral("A"));
        QVERIFY(sync(folder));
        const QString root = folder->cleanPath();
        // Written after the run, so that it never was a candidate for upload. Its name alone makes
        // the answer IGNORE.
        writeFile(root + QStringLiteral("/d/junk~"), "j");

        Client client(f.socketPath());
        QVERIFY(client.connected());
        // Four questions in one write are answered in their order. The folder is asked for with a
        // slash at its end, and the answer repeats the path just as it was sent.
        client.send(cmd("RETRIEVE_FILE_STATUS", root + QStringLiteral("/d/plain.txt"))
            + cmd("RETRIEVE_FILE_STATUS", root + QStringLiteral("/d/shared.txt"))
            + cmd("RETRIEVE_FOLDER_STATUS", root + QStringLiteral("/d/"))
            + cmd("RETRIEVE_FILE_STATUS", root + QStringLiteral("/d/junk~")));
        QTRY_COMPARE(client.with(QStringLiteral("STATUS:")).size(), 4);
        QCOMPARE(client.with(QStringLiteral("STATUS:")),
            QStringList({ QStringLiteral("STATUS:OK:") + root + QStringLiteral("/d/plain.txt"),
                QStringLiteral("STATUS:OK+SWM:") + root + QStringLiteral("/d/shared.txt"),
                QStringLiteral("STATUS:OK:") + root + QStringLiteral("/d/"),
                QStringLiteral("STATUS:IGNORE:") + root + QStringLiteral("/d/junk~") }));
    }

    void statusPushesReachOnlyClientsThatShowedTheDirectory()
    {
        Fixture f;
        f.remote().putFile(QStringLiteral("/d/a.txt"), "a");
        auto *folder = f.addFolder(QStringLiteral("A"));
        QVERIFY(sync(folder));
        const QString root = folder->cleanPath();

        Client watcher(f.socketPath());
        Client other(f.socketPath());
        Client otherCase(f.socketPath());
        QVERIFY(watcher.connected() && other.connected() && otherCase.connected());
        // A status question doubles as a subscription to the directory of the file. "other" asks
        // nothing, and "otherCase" asks for "/D/", which differs from "/d/" only in its case.
        watcher.send(cmd("RETRIEVE_FILE_STATUS", root + QStringLiteral("/d/a.txt")));
        otherCase.send(cmd("RETRIEVE_FILE_STATUS", root + QStringLiteral("/D/a.txt")));
        QTRY_COMPARE(watcher.with(QStringLiteral("STATUS:")).size(), 1);
        // Both answers are awaited before the file is written, so that the program knows what each
        // client has shown when the pushes begin.
        QTRY_COMPARE(otherCase.with(QStringLiteral("STATUS:")).size(), 1);

        // A new local file whose upload fails: syncing, then error.
        writeFile(root + QStringLiteral("/d/bad.txt"), "b");
        // Two rules, as the file may go up in a request of its own or within a bulk request;
        // either way the server answers 500.
        f.server->addFault(rule(QStringLiteral("* .*/bad\\.txt status=500")));
        f.server->addFault(rule(QStringLiteral("POST .*/bulk status=500")));
        QVERIFY(sync(folder));

        // Taken after the run has ended: first SYNC while the file was on its way, then ERROR. The
        // run as a whole still counts as ended, so sync() returns true.
        const QStringList pushes = watcher.with(QStringLiteral("STATUS:"));
        QVERIFY2(pushes.contains(QStringLiteral("STATUS:SYNC:") + root + QStringLiteral("/d/bad.txt")), qPrintable(pushes.join(QLatin1Char('\n'))));
        QVERIFY2(pushes.contains(QStringLiteral("STATUS:ERROR:") + root + QStringLiteral("/d/bad.txt")), qPrintable(pushes.join(QLatin1Char('\n'))));
        // The first line is the answer to the client's own question and is left out. The others
        // may concern the directory it asked about, or the folder's root itself, whose line ends
        // right after its path.
        for (const auto &line : pushes.mid(1))
            QVERIFY2(line.contains(root + QStringLiteral("/d/")) || line.endsWith(root), qPrintable(line));
        QCOMPARE(other.with(QStringLiteral("STATUS:")), QStringList());
        // Still only the answer to its own question: the filter compares directories with their
        // case.
        QCOMPARE(otherCase.with(QStringLiteral("STATUS:")).size(), 1);

        // The finished run refreshes every client's view of the folder.
        QTRY_VERIFY(other.with(QStringLiteral("UPDATE_VIEW:")).contains(QStringLiteral("UPDATE_VIEW:") + root));
    }

    // --- Sharing and links ---------------------------------------------

    void shareReplies_data()
    {
        // The path is relative to the test's directory unless it starts with a slash. The word is
        // the status in the reply "SHARE:word:path".
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("word");
        QTest::newRow("outside") << QStringLiteral("/elsewhere/x.txt") << true << QStringLiteral("NOP");
        QTest::newRow("synced file") << QStringLiteral("A/f.txt") << true << QStringLiteral("OK");
        QTest::newRow("not synced") << QStringLiteral("A/new.txt") << true << QStringLiteral("NOTSYNCED");
        // The root has no journal record, and that rule comes first.
        QTest::newRow("folder root") << QStringLiteral("A") << true << QStringLiteral("NOTSYNCED");
        // The same file gave NOTSYNCED while connected. Here the connection is judged before the
        // journal, so the answer changes to NOTCONNECTED.
        QTest::newRow("disconnected, even not synced") << QStringLiteral("A/new.txt") << false << QStringLiteral("NOTCONNECTED");
    }

    void shareReplies()
    {
        QFETCH(QString, path);
        QFETCH(bool, connected);
        QFETCH(QString, word);
        Fixture f;
        f.remote().putFile(QStringLiteral("/f.txt"), "f");
        auto *folder = f.addFolder(QStringLiteral("A"));
        QVERIFY(sync(folder));
        writeFile(folder->cleanPath() + QStringLiteral("/new.txt"), "n");
        // The connection is cut only after the run, which itself needs a connected account.
        if (!connected)
            static_cast<IdleAccountState *>(f.accountState.data())->setState(AccountState::Disconnected);
        const QString full = path.startsWith(QLatin1Char('/')) ? path : f.dir.path() + QLatin1Char('/') + path;

        QSignalSpy opened(f.folderMan->socketApi(), &SocketApi::shareCommandReceived);
        // Both commands are answered with a SHARE: line. A new client for each turn starts with an
        // empty list, so a count of 1 belongs to the command just sent.
        for (const char *command : { "SHARE", "MANAGE_PUBLIC_LINKS" }) {
            Client client(f.socketPath());
            QVERIFY(client.connected());
            client.send(QByteArray(command) + ':' + full.toUtf8() + '\n');
            QTRY_COMPARE(client.with(QStringLiteral("SHARE:")).size(), 1);
            QCOMPARE(client.with(QStringLiteral("SHARE:")).first(), QStringLiteral("SHARE:%1:%2").arg(word, full));
        }
        // The share dialog is asked for once per command, and only when the answer was OK: two
        // signals for the synced file, none in the other rows.
        QCOMPARE(opened.size(), word == QLatin1String("OK") ? 2 : 0);
        if (!opened.isEmpty())
            QCOMPARE(opened.first().first().toString(), full);
    }

    void linksAndPathsReachTheDesktop()
    {
        Fixture f;
        f.remote().putFile(QStringLiteral("/f.txt"), "f");
        auto *folder = f.addFolder(QStringLiteral("A"));
        QVERIFY(sync(folder));
        const QString file = folder->cleanPath() + QStringLiteral("/f.txt");

        UrlCatcher catcher;
        Client client(f.socketPath());
        QVERIFY(client.connected());

        client.send(cmd("COPYASPATH", file));
        // The path is on the clipboard now and serves as the old value for the next step: the
        // private link has arrived when the text is no longer the path.
        QTRY_COMPARE(QApplication::clipboard()->text(), file);

        client.send(cmd("COPY_PRIVATE_LINK", file));
        QTRY_VERIFY(QApplication::clipboard()->text() != file);
        const QString link = QApplication::clipboard()->text();
        // Only the beginning is fixed, the account's address and "/f/". The rest depends on the id
        // the server gave the file, so the link is kept and later commands are compared with it.
        QVERIFY2(link.startsWith(f.account->url().toString() + QStringLiteral("/f/")), qPrintable(link));

        client.send(cmd("OPEN_PRIVATE_LINK", file));
        QTRY_COMPARE(catcher.urls.size(), 1);
        QCOMPARE(catcher.urls.last().toString(), link);

        client.send(cmd("EMAIL_PRIVATE_LINK", file));
        QTRY_COMPARE(catcher.urls.size(), 2);
        QCOMPARE(catcher.urls.last().scheme(), QStringLiteral("mailto"));
        // Inside the mailto address the link is percent-encoded, so it has to be decoded fully
        // before it can equal the copied one.
        QVERIFY(QUrlQuery(catcher.urls.last()).queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded) == link);

        client.send(cmd("OPEN", file));
        QTRY_COMPARE(catcher.urls.size(), 3);
        QCOMPARE(catcher.urls.last(), QUrl::fromLocalFile(file));

        // No record, no link; outside every folder, nothing either.
        client.send(cmd("OPEN_PRIVATE_LINK", folder->cleanPath() + QStringLiteral("/none.txt")) + cmd("OPEN_PRIVATE_LINK", QStringLiteral("/elsewhere/x")));
        // Two commands that must open nothing. After the pause, the count is still the 3 of the
        // openings before.
        QTest::qWait(300);
        QCOMPARE(catcher.urls.size(), 3);
    }

    // What opens on the desktop from a client's path: only a place inside a
    // synchronised folder once links and ".." are resolved, and that place.
    void openOnlyInsideFolders_data()
    {
        // Relative to the test's directory, as in fileActionsActOnRealPaths;
        // an empty expectation opens nothing.
        QTest::addColumn<QString>("argument");
        // The expected path is the resolved one: "Alias/f.txt" goes in and "A/f.txt" has to come
        // out, so the desktop is handed the place itself and not the way the client named it.
        QTest::addColumn<QString>("opened");
        QTest::newRow("file in a folder") << QStringLiteral("A/f.txt") << QStringLiteral("A/f.txt");
        QTest::newRow("folder root") << QStringLiteral("A") << QStringLiteral("A");
        QTest::newRow("through a link to the folder") << QStringLiteral("Alias/f.txt") << QStringLiteral("A/f.txt");
        QTest::newRow("outside every folder") << QStringLiteral("outside/victim.txt") << QString();
        QTest::newRow("file link to outside") << QStringLiteral("A/lnk.txt") << QString();
        QTest::newRow("through a directory link") << QStringLiteral("A/link/victim.txt") << QString();
        QTest::newRow("up and out with ..") << QStringLiteral("A/../outside/victim.txt") << QString();
        // A marker and not a path: the test replaces it by "A/f.txt" without the directory in
        // front. The name is valid below the directory, but it is relative and must not be looked
        // up from wherever the program happens to run.
        QTest::newRow("relative path") << QStringLiteral("%relative") << QString();
        QTest::newRow("missing file") << QStringLiteral("A/none.txt") << QString();
    }

    void openOnlyInsideFolders()
    {
        QFETCH(QString, argument);
        QFETCH(QString, opened);
        Fixture f;
        auto *folder = f.addFolder(QStringLiteral("A"));
        QVERIFY(sync(folder));
        const QString base = f.dir.path() + QLatin1Char('/');
        // Written after the run, so none of these files has a journal record. Opening asks only
        // where a path leads and not whether the file has been synced.
        writeFile(base + QStringLiteral("A/f.txt"), "f");
        writeFile(base + QStringLiteral("A/marker.txt"), "m");
        writeFile(base + QStringLiteral("outside/victim.txt"), "v");
        QVERIFY(QFile::link(base + QStringLiteral("outside"), base + QStringLiteral("A/link")));
        QVERIFY(QFile::link(base + QStringLiteral("outside/victim.txt"), base + QStringLiteral("A/lnk.txt")));
        QVERIFY(QFile::link(base + QStringLiteral("A"), base + QStringLiteral("Alias")));
        // Every other argument gets the test's directory in front, which also leaves the ".." in
        // its place for the program to resolve.
        const QString path = argument == QLatin1String("%relative") ? QStringLiteral("A/f.txt") : base + argument;
        const QUrl marker = QUrl::fromLocalFile(base + QStringLiteral("A/marker.txt"));

        UrlCatcher catcher;
        Client client(f.socketPath());
        QVERIFY(client.connected());
        // Both commands follow the same rule, and each turn begins with an empty list of opened
        // URLs.
        for (const char *command : { "OPEN", "OPENNEWWINDOW" }) {
            catcher.urls.clear();
            // The marker, opened after, shows that the path was handled.
            client.send(cmd(command, path) + cmd("OPEN", marker.toLocalFile()));
            QTRY_VERIFY(catcher.urls.contains(marker));
            QList<QUrl> expected;
            if (!opened.isEmpty())
                expected << QUrl::fromLocalFile(base + opened);
            // The list must hold the expected file, if any, and then the marker. Lines are handled
            // in order, so a wrongly opened path would stand before the marker and fail the
            // comparison.
            QCOMPARE(catcher.urls, expected << marker);
        }
    }

    void leaveShareRemovesTheItemOnTheServer()
    {
        Fixture f;
        f.remote().putFile(QStringLiteral("/Docs/shared/x.txt"), "x");
        f.remote().putFile(QStringLiteral("/Docs/keep.txt"), "k");
        // The folder is mapped to "/Docs". If the mapping were left out, the command would hit
        // this item of the same name at the server's root.
        f.remote().putFile(QStringLiteral("/shared/x.txt"), "same name at the root");
        f.remote().putFile(QStringLiteral("/Docs/linked/x.txt"), "l");
        auto *folder = f.addFolder(QStringLiteral("A"), QStringLiteral("/Docs"));
        QVERIFY(sync(folder));
        // Here the directory has become a link to one outside every folder:
        // a path through it names nothing of this folder on the server.
        const QString linked = folder->cleanPath() + QStringLiteral("/linked");
        QVERIFY(QDir(linked).removeRecursively());
        writeFile(f.dir.path() + QStringLiteral("/outside/x.txt"), "o");
        QVERIFY(QFile::link(f.dir.path() + QStringLiteral("/outside"), linked));

        Client client(f.socketPath());
        QVERIFY(client.connected());
        // The path through the link goes first. When the second command has removed its item, the
        // first one has had its turn, so its lack of effect can be judged.
        client.send(cmd("LEAVESHARE", linked + QStringLiteral("/x.txt")) + cmd("LEAVESHARE", folder->cleanPath() + QStringLiteral("/shared")));
        QTRY_VERIFY(!f.remote().find(QStringLiteral("/Docs/shared")));
        QVERIFY(f.remote().find(QStringLiteral("/shared/x.txt")));
        QVERIFY(f.remote().find(QStringLiteral("/Docs/keep.txt")));
        QVERIFY(f.remote().find(QStringLiteral("/Docs/linked/x.txt")));
        // The tree alone would not show a request that was sent and failed, so the log is searched
        // for a deletion that names the linked directory.
        for (const auto &entry : f.server->requestLog())
            QVERIFY2(!(entry.method == "DELETE" && entry.path.contains(QLatin1String("linked"))), entry.path.toUtf8().constData());
    }

    // --- Context menu --------------------------------------------------

    void stringsAreListed_data()
    {
        // The argument is a single key or empty for the whole list. Expected are the lines between
        // BEGIN and END, in order.
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("all") << QString()
                             << QStringList{ QStringLiteral("STRING:SHARE_MENU_TITLE:Share options"),
                                    QStringLiteral("STRING:FILE_ACTIVITY_MENU_TITLE:Activity"),
                                    QStringLiteral("STRING:CONTEXT_MENU_TITLE:") + Theme::instance()->appNameGUI(),
                                    QStringLiteral("STRING:COPY_PRIVATE_LINK_MENU_TITLE:Copy private link to clipboard"),
                                    QStringLiteral("STRING:EMAIL_PRIVATE_LINK_MENU_TITLE:Send private link by email …"),
                                    QStringLiteral("STRING:CONTEXT_MENU_ICON:brennova") };
        QTest::newRow("one key") << QStringLiteral("CONTEXT_MENU_ICON") << QStringList{ QStringLiteral("STRING:CONTEXT_MENU_ICON:brennova") };
        // Unlike the command word, the key is compared with its case; an unknown key gives an
        // empty list and no error.
        QTest::newRow("key case matters") << QStringLiteral("context_menu_icon") << QStringList();
    }

    void stringsAreListed()
    {
        QFETCH(QString, argument);
        QFETCH(QStringList, expected);
        Fixture f;
        Client client(f.socketPath());
        QVERIFY(client.connected());
        client.send(cmd("GET_STRINGS", argument));
        QTRY_VERIFY(client.lines.contains(QStringLiteral("GET_STRINGS:END")));
        QCOMPARE(client.lines.first(), QStringLiteral("GET_STRINGS:BEGIN"));
        // Cuts off the BEGIN and END lines. No folder was added, so no announcement can stand
        // among the lines.
        QCOMPARE(client.lines.mid(1, client.lines.size() - 2), expected);
    }

    void menuItems_data()
    {
        // The setup is a list of words separated by blanks, each switching on one change in
        // menuItems(); an empty one leaves server and journal as they are. Paths are below the
        // folder, and the expected entries have the form command, flag and text, without the
        // MENU_ITEM: prefix.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("expected");
        const QString activity = QStringLiteral("ACTIVITY::Activity");
        const QString browser = QStringLiteral("OPEN_PRIVATE_LINK::Open in browser");
        const QString lock = QStringLiteral("LOCK_FILE::Lock file");
        const QString share = QStringLiteral("SHARE::Share options");
        const QString publicLink = QStringLiteral("COPY_PUBLIC_LINK::Copy public link");
        const QString privateLink = QStringLiteral("COPY_PRIVATE_LINK::Copy internal link");

        QTest::newRow("synced file") << QString() << QStringLiteral("f.txt")
                                     << QStringList{ activity, browser, lock, share, publicLink, privateLink };
        // Compared with the file above, a directory has neither the activity entry nor the one for
        // locking.
        QTest::newRow("synced directory") << QString() << QStringLiteral("dir") << QStringList{ browser, share, publicLink, privateLink };
        // Without a record there is nothing at the server to refer to, so the entries that need
        // the server's copy carry the flag "d". The lock entry does not.
        QTest::newRow("no journal record, directory open to new files")
            << QString() << QStringLiteral("new.txt")
            << QStringList{ QStringLiteral("ACTIVITY:d:Activity"), QStringLiteral("OPEN_PRIVATE_LINK:d:Open in browser"), lock,
                   QStringLiteral("SHARE:d:Share options"), QStringLiteral("COPY_PUBLIC_LINK:d:Copy public link"),
                   QStringLiteral("COPY_PRIVATE_LINK:d:Copy internal link") };
        // The file cannot be uploaded where it lies, so moving it elsewhere or deleting it is
        // offered in addition.
        QTest::newRow("no journal record, directory closed to new files")
            << QString() << QStringLiteral("ro/new.txt")
            << QStringList{ QStringLiteral("ACTIVITY:d:Activity"), QStringLiteral("OPEN_PRIVATE_LINK:d:Open in browser"), lock,
                   QStringLiteral("SHARE:d:Share options"), QStringLiteral("COPY_PUBLIC_LINK:d:Copy public link"),
                   QStringLiteral("COPY_PRIVATE_LINK:d:Copy internal link"), QStringLiteral("MOVE_ITEM::Move and upload …"),
                   QStringLiteral("DELETE_ITEM::Delete") };
        QTest::newRow("conflict copy, directory open to new files")
            << QString() << QStringLiteral("f (conflicted copy 2024-01-02 030405).txt")
            << QStringList{ QStringLiteral("ACTIVITY:d:Activity"), QStringLiteral("OPEN_PRIVATE_LINK:d:Open in browser"), lock,
                   QStringLiteral("SHARE:d:Share options"), QStringLiteral("COPY_PUBLIC_LINK:d:Copy public link"),
                   QStringLiteral("COPY_PRIVATE_LINK:d:Copy internal link"), QStringLiteral("RESOLVE_CONFLICT::Resolve conflict …") };
        // Where the conflict copy cannot be uploaded, resolving it in place is not offered; moving
        // with a new name or dropping the local changes takes its place, with texts that differ
        // from those of an ordinary file.
        QTest::newRow("conflict copy, directory closed to new files")
            << QString() << QStringLiteral("ro/g (conflicted copy 2024-01-02 030405).txt")
            << QStringList{ QStringLiteral("ACTIVITY:d:Activity"), QStringLiteral("OPEN_PRIVATE_LINK:d:Open in browser"), lock,
                   QStringLiteral("SHARE:d:Share options"), QStringLiteral("COPY_PUBLIC_LINK:d:Copy public link"),
                   QStringLiteral("COPY_PRIVATE_LINK:d:Copy internal link"), QStringLiteral("MOVE_ITEM::Move, rename and upload …"),
                   QStringLiteral("DELETE_ITEM::Delete local changes") };
        QTest::newRow("locked by another user")
            << QStringLiteral("lockedByOther") << QStringLiteral("f.txt")
            << QStringList{ QStringLiteral("LOCKED_FILE_OWNER:d:Locked by Bob"), QStringLiteral("LOCKED_FILE_DATE:d:Expires in 29 minute(s)"),
                   activity, browser, share, publicLink, privateLink };
        // This lock was set 3600 seconds ago for 1800 seconds and is thus over by half an hour.
        // The menu shows 0 minutes and not a negative number.
        QTest::newRow("locked by this user")
            << QStringLiteral("lockedByMe") << QStringLiteral("f.txt")
            << QStringList{ QStringLiteral("LOCKED_FILE_OWNER:d:Locked by Alice"), QStringLiteral("LOCKED_FILE_DATE:d:Expires in 0 minute(s)"),
                   activity, browser, QStringLiteral("UNLOCK_FILE::Unlock file"), share, publicLink, privateLink };
        QTest::newRow("received share") << QStringLiteral("receivedShare") << QStringLiteral("f.txt")
                                        << QStringList{ activity, browser, lock, QStringLiteral("LEAVESHARE::Leave this share"), share,
                                               publicLink, privateLink };
        // One entry that explains the missing right replaces both the share entry and the public
        // link; the internal link stays, as it gives nobody any new right.
        QTest::newRow("no reshare right, file")
            << QStringLiteral("noReshare") << QStringLiteral("f.txt")
            << QStringList{ activity, browser, lock, QStringLiteral("DISABLED:d:Resharing this file is not allowed"), privateLink };
        QTest::newRow("no reshare right, directory")
            << QStringLiteral("noReshare") << QStringLiteral("dir")
            << QStringList{ browser, QStringLiteral("DISABLED:d:Resharing this folder is not allowed"), privateLink };
        // The encrypted folder itself can still be shared, by a file-drop link. The sub-folder in
        // the next row, told apart by its mangled name, has the share entries only with the flag
        // "d".
        QTest::newRow("encrypted root folder, secure file drop")
            << QStringLiteral("e2eRoot") << QStringLiteral("dir")
            << QStringList{ QStringLiteral("OPEN_PRIVATE_LINK:d:Open in browser"), share,
                   QStringLiteral("COPY_SECUREFILEDROP_LINK::Copy secure file drop link") };
        QTest::newRow("encrypted sub-folder")
            << QStringLiteral("e2eSub") << QStringLiteral("dir")
            << QStringList{ QStringLiteral("OPEN_PRIVATE_LINK:d:Open in browser"), QStringLiteral("SHARE:d:Share options"),
                   QStringLiteral("COPY_PUBLIC_LINK:d:Copy public link") };
        QTest::newRow("encryption offered: directory may be encrypted")
            << QStringLiteral("e2eCaps") << QStringLiteral("dir") << QStringList{ browser, QStringLiteral("ENCRYPT::Encrypt"), share, publicLink, privateLink };
        // The directory above is encrypted already, so its child is not offered encryption
        // although the server supports it.
        QTest::newRow("encryption offered: not below an encrypted folder")
            << QStringLiteral("e2eCaps e2eRoot") << QStringLiteral("dir/sub")
            << QStringList{ browser, share, publicLink, privateLink };
        QTest::newRow("sharing switched off") << QStringLiteral("noShareApi") << QStringLiteral("f.txt") << QStringList{ activity, browser, lock };
        QTest::newRow("locking switched off") << QStringLiteral("noLocking") << QStringLiteral("f.txt")
                                              << QStringList{ activity, browser, share, publicLink, privateLink };
        // A link without a password would be refused, so the entry keeps its text but has the
        // command MANAGE_PUBLIC_LINKS, which leads to the share dialog.
        QTest::newRow("server enforces link passwords")
            << QStringLiteral("enforcePassword") << QStringLiteral("f.txt")
            << QStringList{ activity, browser, lock, share, QStringLiteral("MANAGE_PUBLIC_LINKS::Copy public link"), privateLink };
        // With an editor for text files, EDIT takes the place of the entry that opens the browser.
        QTest::newRow("direct editor for the type") << QStringLiteral("editor") << QStringLiteral("f.txt")
                                                    << QStringList{ activity, QStringLiteral("EDIT::Edit"), lock, share, publicLink, privateLink };
        QTest::newRow("outside every folder") << QString() << QStringLiteral("/elsewhere/x.txt") << QStringList();
        QTest::newRow("account disconnected") << QStringLiteral("disconnected") << QStringLiteral("f.txt") << QStringList();
        // The character 0x1e separates the paths of a selection. Each of these files alone would
        // get entries; together they get none of those meant for a single item.
        QTest::newRow("two files get no single-item entries")
            << QString() << QStringLiteral("f.txt\x1e" "new.txt") << QStringList();
    }

    void menuItems()
    {
        QFETCH(QString, setup);
        QFETCH(QString, path);
        QFETCH(QStringList, expected);
        const QStringList steps = setup.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        Fixture f;
        // The editor goes in before the capabilities are taken from the server below, so that the
        // copy used from there on belongs to a server that has it.
        if (steps.contains(QStringLiteral("editor")))
            f.server->shellApi().setEditors({ { QStringLiteral("text"), QStringLiteral("Text"), { QStringLiteral("text/plain") }, {} } });
        QJsonObject caps = f.server->capabilities();
        // Replaces one key of a group and leaves the others of that group as they were. The group
        // has to be written back, because toObject() returns a copy.
        auto setAt = [&caps](const QString &group, const QString &key, const QJsonValue &value) {
            QJsonObject o = caps.value(group).toObject();
            o.insert(key, value);
            caps.insert(group, o);
        };
        if (steps.contains(QStringLiteral("noShareApi")))
            setAt(QStringLiteral("files_sharing"), QStringLiteral("api_enabled"), false);
        if (steps.contains(QStringLiteral("noLocking")))
            setAt(QStringLiteral("files"), QStringLiteral("locking"), QStringLiteral("0.0"));
        if (steps.contains(QStringLiteral("enforcePassword"))) {
            // The password rule lies one level deeper, so the "public" object is taken out,
            // extended and put back as a whole; replacing it outright would lose its other
            // settings.
            QJsonObject pub = caps.value(QStringLiteral("files_sharing")).toObject().value(QStringLiteral("public")).toObject();
            pub.insert(QStringLiteral("password"), QJsonObject{ { QStringLiteral("enforced"), true } });
            setAt(QStringLiteral("files_sharing"), QStringLiteral("public"), pub);
        }
        if (steps.contains(QStringLiteral("e2eCaps")))
            caps.insert(QStringLiteral("end-to-end-encryption"), QJsonObject{ { QStringLiteral("enabled"), true }, { QStringLiteral("api-version"), QStringLiteral("1.2") } });
        // First the server, then the account from the server: both have to agree before the
        // folder's run and the menu make use of them.
        f.server->setCapabilities(caps);
        f.account->setCapabilities(capabilitiesOf(*f.server));
        if (steps.contains(QStringLiteral("editor"))) {
            f.account->fetchDirectEditors(QUrl(QStringLiteral("https://cloud.example/x")), QStringLiteral("e"));
            // The list of editors comes with a later answer of the server. Without this wait the
            // menu might be asked for before the account knows of it.
            QTRY_VERIFY(f.account->capabilities().getDirectEditorForMimetype(QMimeDatabase().mimeTypeForName(QStringLiteral("text/plain"))));
        }

        f.remote().putFile(QStringLiteral("/f.txt"), "f");
        f.remote().putFile(QStringLiteral("/dir/sub/x.txt"), "x");
        // The string lacks the letter C that the permissions of "dir" under noReshare contain, and
        // with it the right to put new files there. The run copies it into the journal, where the
        // menu looks.
        f.remote().mkpath(QStringLiteral("/ro"))->permissions = QStringLiteral("RGDNVK");
        f.remote().putFile(QStringLiteral("/ro/g.txt"), "g");
        auto *folder = f.addFolder(QStringLiteral("A"));
        QVERIFY(sync(folder));
        const QString root = folder->cleanPath();
        // These four files are written after the run and so have no journal record; two of them
        // lie in the open root and two in the closed directory.
        writeFile(root + QStringLiteral("/new.txt"), "n");
        writeFile(root + QStringLiteral("/ro/new.txt"), "n");
        writeFile(root + QStringLiteral("/f (conflicted copy 2024-01-02 030405).txt"), "c");
        writeFile(root + QStringLiteral("/ro/g (conflicted copy 2024-01-02 030405).txt"), "c");

        // Changes one record directly in the journal, so that a state can be shown without the
        // server having to produce it. The record must exist already; it does, since the run has
        // ended. No further run follows that could overwrite the change.
        auto edit = [folder](const QString &relative, const std::function<void(SyncJournalFileRecord &)> &change) {
            SyncJournalFileRecord record;
            QVERIFY(folder->journalDb()->getFileRecord(relative, &record) && record.isValid());
            change(record);
            QVERIFY(folder->journalDb()->setFileRecord(record));
        };
        if (steps.contains(QStringLiteral("lockedByOther"))) {
            // The times belong together: set 30 seconds ago for 1800 seconds, 1770 remain, which
            // is 29 full minutes.
            edit(QStringLiteral("f.txt"), [](SyncJournalFileRecord &r) {
                r._lockstate._locked = true;
                r._lockstate._lockOwnerId = QStringLiteral("bob");
                r._lockstate._lockOwnerDisplayName = QStringLiteral("Bob");
                // 29.5 minutes left: the menu says 29 however long the
                // request takes, up to half a minute.
                r._lockstate._lockTime = QDateTime::currentSecsSinceEpoch() - 30;
                r._lockstate._lockTimeout = 1800;
            });
        }
        if (steps.contains(QStringLiteral("lockedByMe"))) {
            edit(QStringLiteral("f.txt"), [](SyncJournalFileRecord &r) {
                r._lockstate._locked = true;
                r._lockstate._lockOwnerId = userName;
                r._lockstate._lockOwnerDisplayName = QStringLiteral("Alice");
                r._lockstate._lockTime = QDateTime::currentSecsSinceEpoch() - 3600;
                r._lockstate._lockTimeout = 1800;
            });
        }
        // Shared, but not by this user: both flags together make it a received share, which is
        // what offers the entry for leaving it.
        if (steps.contains(QStringLiteral("receivedShare")))
            edit(QStringLiteral("f.txt"), [](SyncJournalFileRecord &r) { r._isShared = true; r._sharedByMe = false; });
        if (steps.contains(QStringLiteral("noReshare"))) {
            // The two strings lack the letter R that "/ro" has; everything else a file or a
            // directory needs is kept, so only the entries about sharing change.
            edit(QStringLiteral("f.txt"), [](SyncJournalFileRecord &r) { r._remotePerm = RemotePermissions::fromServerString(QStringLiteral("GDNVW")); });
            edit(QStringLiteral("dir"), [](SyncJournalFileRecord &r) { r._remotePerm = RemotePermissions::fromServerString(QStringLiteral("GDNVCK")); });
        }
        if (steps.contains(QStringLiteral("e2eRoot")))
            edit(QStringLiteral("dir"), [](SyncJournalFileRecord &r) { r._encryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::Encrypted; });
        if (steps.contains(QStringLiteral("e2eSub"))) {
            // The status alone makes it an encrypted root folder, as in e2eRoot; the mangled name
            // in addition makes it one that lies within another.
            edit(QStringLiteral("dir"), [](SyncJournalFileRecord &r) {
                r._encryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::Encrypted;
                r._e2eMangledName = "0123abcd";
            });
        }
        if (steps.contains(QStringLiteral("disconnected")))
            static_cast<IdleAccountState *>(f.accountState.data())->setState(AccountState::Disconnected);

        QString argument;
        // Rebuilds the selection with full paths: "f.txt" and "new.txt" become two paths below the
        // folder's root, with 0x1e between them. Absolute parts are left as they are, so that a
        // row can name a place outside.
        for (const auto &part : path.split(QChar(0x1e))) {
            if (!argument.isEmpty())
                argument += QChar(0x1e);
            argument += part.startsWith(QLatin1Char('/')) ? part : root + QLatin1Char('/') + part;
        }
        Client client(f.socketPath());
        QVERIFY(client.connected());
        client.send(cmd("GET_MENU_ITEMS", argument));
        // Ends the wait in the rows that expect no entry as well, since the closing line comes
        // even for an empty menu.
        QTRY_VERIFY(client.lines.contains(QStringLiteral("GET_MENU_ITEMS:END")));
        QStringList items = client.with(QStringLiteral("MENU_ITEM:"));
        for (auto &item : items)
            item.remove(0, int(qstrlen("MENU_ITEM:")));
        QCOMPARE(items, expected);
        // The frame must be there exactly once, in the right order, whatever stands inside.
        QCOMPARE(client.with(QStringLiteral("GET_MENU_ITEMS:")),
            QStringList({ QStringLiteral("GET_MENU_ITEMS:BEGIN"), QStringLiteral("GET_MENU_ITEMS:END") }));
    }

    void pinItemsAndPinsOfPlaceholders()
    {
        // A missing plug-in is a failure here and not a reason to skip: the folder below could not
        // show placeholders without it.
        QVERIFY2(isVfsPluginAvailable(Vfs::WithSuffix), "the suffix plug-in is built beside the tests");
        Fixture f;
        f.remote().putFile(QStringLiteral("/a.txt"), "alpha");
        f.remote().putFile(QStringLiteral("/b.txt"), "bravo");
        const QString localPath = f.dir.path() + QStringLiteral("/V");
        QDir().mkpath(localPath);
        // Not made with Fixture::addFolder(), because the mode for virtual files has to be in the
        // definition before the folder is added.
        FolderDefinition def;
        def.alias = QStringLiteral("V");
        def.localPath = FolderDefinition::prepareLocalPath(localPath);
        def.targetPath = FolderDefinition::prepareTargetPath(QStringLiteral("/"));
        def.virtualFilesMode = Vfs::WithSuffix;
        auto *folder = f.folderMan->addFolder(f.accountState.data(), def);
        QVERIFY(folder && folder->virtualFilesEnabled());
        // Set before the first run, so that both files arrive as placeholders without their data.
        // This is the state from which the menu is first asked for.
        folder->setRootPinState(PinState::OnlineOnly);
        QVERIFY(sync(folder));
        // A placeholder is named after the file with this suffix appended. Once its data is here
        // the file has its plain name, which is why the paths below change during the test.
        const QString sfx = folder->vfs().fileSuffix();
        const QString a = folder->cleanPath() + QStringLiteral("/a.txt") + sfx;
        const QString b = folder->cleanPath() + QStringLiteral("/b.txt") + sfx;
        QVERIFY(QFileInfo::exists(a) && QFileInfo::exists(b));

        Client client(f.socketPath());
        QVERIFY(client.connected());
        // Empties the client's lines, asks for the menu and keeps only the entries about pins:
        // "_PIN:" finds CURRENT_PIN, "MAKE_" finds the two actions. On a timeout a text is
        // returned that equals no expected list, so the comparison fails visibly.
        auto pinItems = [&client](const QString &selection) -> QStringList {
            client.lines.clear();
            client.send(cmd("GET_MENU_ITEMS", selection));
            if (!QTest::qWaitFor([&client] { return client.lines.contains(QStringLiteral("GET_MENU_ITEMS:END")); }, 5000))
                return { QStringLiteral("no reply") };
            QStringList items;
            for (const auto &line : client.lines) {
                if (line.contains(QLatin1String("_PIN:")) || line.contains(QLatin1String("MAKE_")))
                    items << line.mid(int(qstrlen("MENU_ITEM:")));
            }
            return items;
        };
        const QString both = a + QChar(0x1e) + b;
        // Both files are online only, so the action that would bring about the present state has
        // the flag "d" and the other one is free.
        QCOMPARE(pinItems(both), QStringList({ QStringLiteral("CURRENT_PIN:d:Available online only"),
                                     QStringLiteral("MAKE_AVAILABLE_LOCALLY::Make always available locally"),
                                     QStringLiteral("MAKE_ONLINE_ONLY:d:Free up local space") }));

        // Pinned through the folder's virtual files, then the next run
        // brings the data.
        client.send(cmd("MAKE_AVAILABLE_LOCALLY", a));
        // Placeholders keep their pins under the names they are shown by.
        QTRY_COMPARE(*folder->vfs().pinState(QStringLiteral("a.txt") + sfx), PinState::AlwaysLocal);
        // The command only notes the wish; the data comes with this run, after which "a.txt"
        // exists without the suffix.
        QVERIFY(sync(folder));
        QFile hydrated(folder->cleanPath() + QStringLiteral("/a.txt"));
        QVERIFY(hydrated.open(QIODevice::ReadOnly));
        QCOMPARE(hydrated.readAll(), QByteArray("alpha"));
        const QString aLocal = folder->cleanPath() + QStringLiteral("/a.txt");
        QCOMPARE(pinItems(aLocal), QStringList({ QStringLiteral("CURRENT_PIN:d:Always available locally"),
                                       QStringLiteral("MAKE_AVAILABLE_LOCALLY:d:Make always available locally"),
                                       QStringLiteral("MAKE_ONLINE_ONLY::Free up local space") }));
        // One file is here and the other online only. The headline speaks of some, and both
        // actions are free, since each would change one of the two.
        QCOMPARE(pinItems(aLocal + QChar(0x1e) + b), QStringList({ QStringLiteral("CURRENT_PIN:d:Some available online only"),
                                                          QStringLiteral("MAKE_AVAILABLE_LOCALLY::Make always available locally"),
                                                          QStringLiteral("MAKE_ONLINE_ONLY::Free up local space") }));

        // An empty part between separators lies in no folder and is skipped.
        client.send(cmd("MAKE_ONLINE_ONLY", aLocal + QChar(0x1e) + QChar(0x1e)));
        // The pin is now looked up under the plain name, as the file has its data. That it changes
        // at all shows that the empty parts after it did not stop the command.
        QTRY_COMPARE(*folder->vfs().pinState(QStringLiteral("a.txt")), PinState::OnlineOnly);
    }

    // --- File actions --------------------------------------------------

    void lockAndUnlockReachTheServer()
    {
        Fixture f;
        f.remote().putFile(QStringLiteral("/Docs/dir/f.txt"), "f");
        auto *folder = f.addFolder(QStringLiteral("A"), QStringLiteral("/Docs"));
        QVERIFY(sync(folder));
        const QString file = folder->cleanPath() + QStringLiteral("/dir/f.txt");
        // Notes the method, the header that marks a user's lock and the path, so one comparison
        // covers all three. It reads the log afresh each time and can therefore be polled.
        auto lockRequests = [&f] {
            QStringList out;
            for (const auto &entry : f.server->requestLog()) {
                if (entry.method == "LOCK" || entry.method == "UNLOCK")
                    out << QString::fromUtf8(entry.method + ' ' + entry.header("X-User-Lock")) + QLatin1Char(' ') + entry.path;
            }
            return out;
        };
        // The folder is mapped to "/Docs", which has to appear in the path requested although the
        // local path does not contain it.
        const QString davFile = QStringLiteral("/remote.php/dav/files/alice/Docs/dir/f.txt");

        Client client(f.socketPath());
        QVERIFY(client.connected());
        client.send(cmd("LOCK_FILE", file));
        QTRY_COMPARE(lockRequests(), QStringList{ QStringLiteral("LOCK 1 ") + davFile });
        QTRY_VERIFY(f.remote().find(QStringLiteral("/Docs/dir/f.txt"))->lock.locked);
        // The folder-relative directory is listed again by the next run.
        SyncJournalFileRecord dirRecord;
        QVERIFY(folder->journalDb()->getFileRecord(QStringLiteral("dir"), &dirRecord));
        // This etag matches none from the server, so the next run cannot take the directory for
        // unchanged and skip it. The record is found under "dir", relative to the folder, not
        // under "Docs/dir".
        QCOMPARE(dirRecord._etag, QByteArray("_invalid_"));

        client.send(cmd("UNLOCK_FILE", file));
        QTRY_COMPARE(lockRequests().size(), 2);
        QCOMPARE(lockRequests().last(), QStringLiteral("UNLOCK 1 ") + davFile);

        // A disconnected account sends nothing.
        static_cast<IdleAccountState *>(f.accountState.data())->setState(AccountState::Disconnected);
        client.send(cmd("LOCK_FILE", file));
        // Nothing can signal a request that is not sent; the pause gives a wrong one time to reach
        // the log.
        QTest::qWait(300);
        QCOMPARE(lockRequests().size(), 2);
    }

    // "dir" swapped for a link to a folder outside after the run: locking
    // and unlocking the file reach the server and the journal, the outside
    // file keeps its mode.
    void lockThroughALinkLeavesTheFileOutside()
    {
        Fixture f;
        f.remote().putFile(QStringLiteral("/dir/f.txt"), "f");
        auto *folder = f.addFolder(QStringLiteral("A"), QStringLiteral("/"));
        QVERIFY(sync(folder));
        QTemporaryDir outside;
        const QString outsideFile = outside.filePath(QStringLiteral("f.txt"));
        {
            // The block closes the file, so that its content is written before the permissions are
            // taken away.
            QFile out(outsideFile);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write("outside");
        }
        // Nobody may write to it, the owner included. Should locking or unlocking follow the link
        // and change the mode, the owner's write bit would appear.
        QVERIFY(QFile::setPermissions(outsideFile, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        const QString dir = folder->cleanPath() + QStringLiteral("/dir");
        QVERIFY(QDir(dir).removeRecursively());
        // The journal still holds "dir/f.txt" from the run. The path the client names below is
        // thus a known file by its name but leads to a different one on disk.
        QVERIFY(QFile::link(outside.path(), dir));
        // Reads the journal anew on each call, so it can be polled. It is false both for a missing
        // record and for one without a lock.
        const auto lockedInJournal = [folder] {
            SyncJournalFileRecord record;
            return folder->journalDb()->getFileRecord(QStringLiteral("dir/f.txt"), &record) && record._lockstate._locked;
        };

        Client client(f.socketPath());
        QVERIFY(client.connected());
        client.send(cmd("LOCK_FILE", dir + QStringLiteral("/f.txt")));
        QTRY_VERIFY(lockedInJournal());
        // Looks at the mode and does not try to write: a process of root could write whatever the
        // mode says.
        QCOMPARE(QFile::permissions(outsideFile) & QFileDevice::WriteOwner, QFileDevice::Permissions());
        client.send(cmd("UNLOCK_FILE", dir + QStringLiteral("/f.txt")));
        QTRY_VERIFY(!lockedInJournal());
        QCOMPARE(QFile::permissions(outsideFile) & QFileDevice::WriteOwner, QFileDevice::Permissions());
        // The link itself must survive too, and not be replaced by a directory or removed.
        QVERIFY(QFileInfo(dir).isSymLink());
    }

    // The synchronised folder itself moved away and a link to a folder
    // outside put at its path: the lock reaches the server, the file the
    // link leads to keeps its mode.
    void lockInAFolderReplacedByALinkLeavesTheFileOutside()
    {
        Fixture f;
        f.remote().putFile(QStringLiteral("/dir/f.txt"), "f");
        auto *folder = f.addFolder(QStringLiteral("A"), QStringLiteral("/"));
        QVERIFY(sync(folder));
        QTemporaryDir outside;
        // The place outside gets the same layout as the folder, "dir/f.txt", so that the path
        // leads to an existing file once the link stands at the root.
        QVERIFY(QDir(outside.path()).mkpath(QStringLiteral("dir")));
        const QString outsideFile = outside.filePath(QStringLiteral("dir/f.txt"));
        {
            QFile out(outsideFile);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write("outside");
        }
        QVERIFY(QFile::setPermissions(outsideFile, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        const QString root = folder->cleanPath();
        // Unlike the test before, the whole folder is moved away, so even its own root is reached
        // through a link.
        QVERIFY(QFile::rename(root, root + QStringLiteral("-moved")));
        QVERIFY(QFile::link(outside.path(), root));

        // The account's signal tells that the server has taken the lock. The mode is looked at
        // only after it, when what follows a lock locally has been set off.
        QSignalSpy done(folder->accountState()->account().data(), &Account::lockFileSuccess);
        Client client(f.socketPath());
        QVERIFY(client.connected());
        client.send(cmd("LOCK_FILE", root + QStringLiteral("/dir/f.txt")));
        QTRY_COMPARE(done.count(), 1);
        QCOMPARE(QFile::permissions(outsideFile) & QFileDevice::WriteOwner, QFileDevice::Permissions());
    }

    void resolveConflictThroughTheDialog_data()
    {
        // The columns: which boxes are ticked, how a question about deleting is answered, the
        // files left locally as "name=content", and what the server holds after the upload. An
        // empty serverNumbered means that no notes_1.txt may exist there.
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QString>("deletionAnswer");
        QTest::addColumn<QStringList>("local");
        QTest::addColumn<QByteArray>("serverBase");
        QTest::addColumn<QByteArray>("serverNumbered");
        // Whether the folder watcher's reports of the dialog's changes reach
        // the folder. They may come after the run the dialog asks for, or
        // be taken for the engine's own changes and dropped: the run must
        // upload the user's choice all the same.
        QTest::addColumn<bool>("watcherReports");
        // Each choice is run with and without the watcher's reports, which makes six rows; the
        // suffix keeps their names apart.
        for (const bool reports : { true, false }) {
            const char *suffix = reports ? "" : ", unreported";
            QTest::addRow("local%s", suffix) << QStringLiteral("local") << QString() << QStringList{ QStringLiteral("notes.txt=mine!") }
                                             << QByteArray("mine!") << QByteArray() << reports;
            // Keeping only the server's version throws the local one away, and this choice alone
            // comes with a question, answered yes here.
            QTest::addRow("server%s", suffix) << QStringLiteral("server") << QStringLiteral("yes")
                                              << QStringList{ QStringLiteral("notes.txt=theirs") } << QByteArray("theirs") << QByteArray()
                                              << reports;
            // With both kept, the server's version has the name "notes.txt" and the local one goes
            // to "notes_1.txt".
            QTest::addRow("both%s", suffix) << QStringLiteral("both") << QString()
                                            << QStringList{ QStringLiteral("notes.txt=theirs"), QStringLiteral("notes_1.txt=mine!") }
                                            << QByteArray("theirs") << QByteArray("mine!") << reports;
        }
    }

    void resolveConflictThroughTheDialog()
    {
        QFETCH(QString, choice);
        QFETCH(QString, deletionAnswer);
        QFETCH(QStringList, local);
        QFETCH(QByteArray, serverBase);
        QFETCH(QByteArray, serverNumbered);
        QFETCH(bool, watcherReports);

        Fixture f;
        Folder *folder = nullptr;
        QString copy;
        makeConflictCopy(f, &folder, &copy);
        // The checks in the helper leave only the helper itself. Without this the test would go on
        // with a folder that may be null.
        if (QTest::currentTestFailed())
            return;
        const QString root = folder->cleanPath();

        auto *folderWatcher = folder->findChild<FolderWatcher *>();
        QVERIFY(folderWatcher);
        QVERIFY(folderWatcher->isReliable());
        // Blocks the watcher's signals until the end of the test when reports are to be missing.
        // Given a null pointer the blocker does nothing, so one line serves both kinds of row.
        const QSignalBlocker dropReports(watcherReports ? nullptr : folderWatcher);

        QString headline;
        // Installed before the command is sent. It runs while the dialog is open, ticks the boxes
        // as the row says and presses OK.
        DialogWatcher<ConflictDialog> watcher([&](ConflictDialog *dialog) {
            headline = dialog->findChild<QLabel *>(QStringLiteral("conflictMessage"))->text();
            QCOMPARE(dialog->localVersionFilename(), copy);
            QCOMPARE(dialog->remoteVersionFilename(), root + QStringLiteral("/notes.txt"));
            // "local" ticks the first box, "server" the second and "both" neither condition
            // excludes, so both boxes are ticked.
            if (choice != QLatin1String("server"))
                dialog->findChild<QCheckBox *>(QStringLiteral("localVersionCheckBox"))->click();
            if (choice != QLatin1String("local"))
                dialog->findChild<QCheckBox *>(QStringLiteral("remoteVersionCheckBox"))->click();
            dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok)->click();
        });
        DialogWatcher<QMessageBox> questions([&](QMessageBox *box) {
            box->button(deletionAnswer == QLatin1String("yes") ? QMessageBox::Yes : QMessageBox::No)->click();
        });

        Client client(f.socketPath());
        QVERIFY(client.connected());
        // Not a conflict copy: nothing opens.
        client.send(cmd("RESOLVE_CONFLICT", root + QStringLiteral("/notes.txt")));
        // The file itself is not a conflict copy, so the command must do nothing. The count is
        // checked before the next command, as that one does open the dialog.
        QTest::qWait(200);
        QCOMPARE(watcher.shown(), 0);
        client.send(cmd("RESOLVE_CONFLICT", copy));
        QTRY_COMPARE(watcher.shown(), 1);
        QCOMPARE(headline, QStringLiteral("Conflicting versions of notes.txt."));
        // In each of the three choices the conflict copy goes away: moved over the file, deleted,
        // or given the numbered name.
        QTRY_VERIFY(!QFileInfo::exists(copy));

        QStringList files;
        // Sorted by name, so that the list can be compared as a whole. An additional file such as
        // a second numbered one would show as well.
        for (const auto &name : QDir(root).entryList({ QStringLiteral("notes*") }, QDir::Files, QDir::Name)) {
            QFile file(root + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::ReadOnly));
            files << name + QLatin1Char('=') + QString::fromUtf8(file.readAll());
        }
        QCOMPARE(files, local);

        // The folder asks for its next run itself, which uploads what was
        // kept.
        f.folderMan->setSyncEnabled(true);
        // The scheduler was switched on only now, after the local files had been checked, and no
        // run is asked for here: the dialog's request has to be enough. Both files are awaited
        // together, as they may arrive one after the other.
        QTRY_VERIFY_WITH_TIMEOUT(f.remote().readFile(QStringLiteral("/notes.txt")) == serverBase
                && (serverNumbered.isEmpty() || f.remote().readFile(QStringLiteral("/notes_1.txt")) == serverNumbered),
            20000);
        QTRY_VERIFY(!folder->isBusy());
        // Looked at again once the folder is idle, so that a second run that brought the wrong
        // version back would be noticed.
        QCOMPARE(f.remote().readFile(QStringLiteral("/notes.txt")), serverBase);
        if (serverNumbered.isEmpty())
            QVERIFY(!f.remote().find(QStringLiteral("/notes_1.txt")));
        else
            QCOMPARE(f.remote().readFile(QStringLiteral("/notes_1.txt")), serverNumbered);
    }

    // The conflict question closes with its folder: removed while the user
    // is asked, the folder gets no answer, and both versions stay as they
    // were.
    void conflictQuestionClosesWithItsFolder()
    {
        Fixture f;
        Folder *folder = nullptr;
        QString copy;
        makeConflictCopy(f, &folder, &copy);
        if (QTest::currentTestFailed())
            return;
        // Taken now, because the folder no longer exists when its files are compared at the end.
        const QString root = folder->cleanPath();

        // Becomes null when the folder is deleted, which lets the test wait for the real deletion
        // without touching the object.
        QPointer<Folder> removed(folder);
        DialogWatcher<ConflictDialog> watcher([&](ConflictDialog *dialog) {
            // Removes the folder from within the open dialog, the moment at which the command that
            // opened it is still under way. The dialog has to be hidden by the time the removal
            // returns.
            f.folderMan->removeFolder(removed);
            QVERIFY2(!dialog->isVisible(), "the question stayed open after its folder was removed");
        });
        Client client(f.socketPath());
        QVERIFY(client.connected());
        client.send(cmd("RESOLVE_CONFLICT", copy));
        QTRY_COMPARE(watcher.shown(), 1);
        QTRY_VERIFY(!removed);
        // Neither side was chosen, so the copy keeps the local version and the file the server's.
        QCOMPARE(readFile(copy), QByteArray("mine!"));
        QCOMPARE(readFile(root + QStringLiteral("/notes.txt")), QByteArray("theirs"));
    }

    // "Move and rename" of a conflict copy onto the file it belongs to keeps
    // the local version: the run after the move uploads it, whether or not
    // the folder watcher's reports of the move reach the folder.
    void moveConflictCopyOntoItsBaseFile_data()
    {
        // As in the test of the conflict dialog, the upload must not depend on the watcher.
        QTest::addColumn<bool>("watcherReports");
        QTest::newRow("reported") << true;
        QTest::newRow("unreported") << false;
    }

    void moveConflictCopyOntoItsBaseFile()
    {
        QFETCH(bool, watcherReports);
        Fixture f;
        Folder *folder = nullptr;
        QString copy;
        makeConflictCopy(f, &folder, &copy);
        if (QTest::currentTestFailed())
            return;
        const QString root = folder->cleanPath();

        auto *folderWatcher = folder->findChild<FolderWatcher *>();
        QVERIFY(folderWatcher);
        const QSignalBlocker dropReports(watcherReports ? nullptr : folderWatcher);

        QStringList proposals;
        DialogWatcher<QFileDialog> dialogs([&](QFileDialog *dialog) {
            // Notes what the dialog proposes and accepts it unchanged, so the proposal itself is
            // the target. QFileDialog makes accept() protected while QDialog has it public;
            // through the cast it can be called, and being virtual it still runs the file dialog's
            // version.
            proposals << dialog->selectedFiles().value(0);
            static_cast<QDialog *>(dialog)->accept();
        });
        // The target exists, so a question about replacing it comes up, exactly once, and is
        // answered yes.
        DialogWatcher<QMessageBox> questions([](QMessageBox *box) { box->button(QMessageBox::Yes)->click(); });
        Client client(f.socketPath());
        QVERIFY(client.connected());
        client.send(cmd("MOVE_ITEM", copy));
        QTRY_VERIFY(!QFileInfo::exists(copy));
        // The proposal has to be the file that the copy belongs to, without the conflict text in
        // the name.
        QCOMPARE(proposals, QStringList{ root + QStringLiteral("/notes.txt") });
        QCOMPARE(questions.shown(), 1);
        QCOMPARE(readFile(root + QStringLiteral("/notes.txt")), QByteArray("mine!"));

        f.folderMan->setSyncEnabled(true);
        // The move put "mine!" over the server's version. The server still has "theirs", so the
        // change must go up and must not be undone by a download.
        QTRY_COMPARE_WITH_TIMEOUT(f.remote().readFile(QStringLiteral("/notes.txt")), QByteArray("mine!"), 20000);
        QTRY_VERIFY(!folder->isBusy());
    }

    void deleteItemAsksAndStaysInsideFolders()
    {
        Fixture f;
        auto *folder = f.addFolder(QStringLiteral("A"));
        // The file has no record, as the folder never ran. Deleting looks at where the file lies
        // and not at whether it was synced.
        const QString inside = folder->cleanPath() + QStringLiteral("/new.txt");
        const QString outside = f.dir.path() + QStringLiteral("/outside.txt");
        writeFile(inside, "n");
        writeFile(outside, "o");
        // The watcher refers to this variable, so the test can change the answer between two
        // commands without a new watcher.
        QString answer = QStringLiteral("no");
        DialogWatcher<QMessageBox> questions([&](QMessageBox *box) {
            box->button(answer == QLatin1String("yes") ? QMessageBox::Yes : QMessageBox::No)->click();
        });
        Client client(f.socketPath());
        QVERIFY(client.connected());
        // Two refusals without a question: a file outside every folder and the root of a folder
        // itself.
        client.send(cmd("DELETE_ITEM", outside) + cmd("DELETE_ITEM", folder->cleanPath()));
        QTest::qWait(300);
        QCOMPARE(questions.shown(), 0);
        QVERIFY(QFileInfo::exists(outside));

        client.send(cmd("DELETE_ITEM", inside));
        // Asked and answered no. The pause gives a deletion that ignored the answer time to happen
        // before the file is looked for.
        QTRY_COMPARE(questions.shown(), 1);
        QTest::qWait(100);
        QVERIFY(QFileInfo::exists(inside));
        answer = QStringLiteral("yes");
        client.send(cmd("DELETE_ITEM", inside));
        QTRY_VERIFY(!QFileInfo::exists(inside));
    }

    // A directory beside a folder whose name begins with the folder's name
    // ("Sync-private" beside "Sync") lies outside every folder: commands
    // on its files are refused and the files stay where they are.
    void siblingSharingTheFoldersNameIsOutside_data()
    {
        // The rows differ only in the command; the test derives everything else from it.
        QTest::addColumn<QByteArray>("command");
        QTest::newRow("delete") << QByteArray("DELETE_ITEM");
        QTest::newRow("move") << QByteArray("MOVE_ITEM");
    }

    void siblingSharingTheFoldersNameIsOutside()
    {
        QFETCH(QByteArray, command);
        Fixture f;
        // Only the one folder: nothing but its boundary tells the two apart.
        auto *folder = f.addFolder(QStringLiteral("Sync"));
        const QString root = folder->cleanPath();
        const QString sibling = f.dir.path() + QStringLiteral("/Sync-private/x.txt");
        const QString inside = root + QStringLiteral("/y.txt");
        writeFile(sibling, "private");
        writeFile(inside, "inside");
        // Every question is answered yes; every move goes to a free name in
        // the folder, as a user who agrees to everything would have it.
        int moves = 0;
        // Some boxes ask and some only inform, so Yes is pressed where there is one and OK
        // otherwise. A box left open would stop the test.
        DialogWatcher<QMessageBox> questions([](QMessageBox *box) {
            if (auto *yes = box->button(QMessageBox::Yes))
                yes->click();
            else
                box->button(QMessageBox::Ok)->click();
        });
        DialogWatcher<QFileDialog> dialogs([&](QFileDialog *dialog) {
            // The line edit of Qt's own file dialog has this object name. It is there only because
            // native dialogs are switched off in initTestCase().
            auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            QVERIFY(edit);
            // The number rises with each move, so a wrongly accepted command on the sibling would
            // find a free name and really move the file, where an occupied one might have hidden
            // it.
            edit->setText(root + QStringLiteral("/moved-%1.txt").arg(++moves));
            static_cast<QDialog *>(dialog)->accept();
        });
        Client client(f.socketPath());
        QVERIFY(client.connected());

        client.send(cmd(command.constData(), sibling));
        // The same command on a file of the folder: once it has acted, the
        // one before it was handled too.
        client.send(cmd(command.constData(), inside));
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(inside), 20000);
        QCOMPARE(readFile(sibling), QByteArray("private"));
        // The directory must hold exactly the one file: nothing moved out and nothing new put in.
        QCOMPARE(QDir(f.dir.path() + QStringLiteral("/Sync-private")).entryList(QDir::Files), QStringList{ QStringLiteral("x.txt") });
        // Only the folder's file was asked about.
        QCOMPARE(questions.shown() + dialogs.shown(), 1);
    }

    // Nor may a move put a file of the folder there.
    void moveIntoASiblingSharingTheFoldersNameIsRefused()
    {
        Fixture f;
        auto *folder = f.addFolder(QStringLiteral("Sync"));
        const QString inside = folder->cleanPath() + QStringLiteral("/y.txt");
        const QString target = f.dir.path() + QStringLiteral("/Sync-private/y.txt");
        writeFile(inside, "inside");
        // The target's directory exists, so the move cannot fail merely because there is no place
        // to move to.
        QDir().mkpath(QFileInfo(target).path());
        QStringList boxes;
        DialogWatcher<QMessageBox> questions([&](QMessageBox *box) {
            boxes << box->windowTitle();
            if (auto *yes = box->button(QMessageBox::Yes))
                yes->click();
            else
                box->button(QMessageBox::Ok)->click();
        });
        DialogWatcher<QFileDialog> dialogs([&](QFileDialog *dialog) {
            auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            QVERIFY(edit);
            edit->setText(target);
            static_cast<QDialog *>(dialog)->accept();
        });
        Client client(f.socketPath());
        QVERIFY(client.connected());
        client.send(cmd("MOVE_ITEM", inside));
        // One box with the title "Error" and no other before it: the refusal comes without a
        // question about the target.
        QTRY_COMPARE_WITH_TIMEOUT(boxes, QStringList{ QStringLiteral("Error") }, 20000);
        QCOMPARE(readFile(inside), QByteArray("inside"));
        QVERIFY(!QFileInfo::exists(target));
    }

    void moveItemGoesWhereTheUserSays()
    {
        Fixture f;
        // Takes no new files, which is why a file placed there has to be offered another place.
        f.remote().mkpath(QStringLiteral("/ro"))->permissions = QStringLiteral("RGDNVK");
        f.remote().putFile(QStringLiteral("/ro/keep.txt"), "k");
        auto *folder = f.addFolder(QStringLiteral("A"));
        QVERIFY(sync(folder));
        const QString root = folder->cleanPath();
        const QString item = root + QStringLiteral("/ro/new.txt");
        writeFile(item, "n");
        writeFile(root + QStringLiteral("/taken.txt"), "t");

        QStringList proposals;
        // Read by the dialog's handler on each call. While it is empty the dialog is rejected, so
        // the first command only collects the proposal.
        QString target;
        DialogWatcher<QFileDialog> dialogs([&](QFileDialog *dialog) {
            proposals << dialog->selectedFiles().value(0);
            if (target.isEmpty()) {
                dialog->reject();
                return;
            }
            // Typed into the name field, as a user would.
            auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            QVERIFY(edit);
            edit->setText(target);
            static_cast<QDialog *>(dialog)->accept();
        });
        QStringList boxes;
        DialogWatcher<QMessageBox> questions([&](QMessageBox *box) {
            boxes << box->windowTitle();
            // Presses No where the box has such a button and OK otherwise. A question about
            // replacing is thus refused, and an error box is merely closed.
            if (box->button(QMessageBox::No))
                box->button(QMessageBox::No)->click();
            else
                box->button(QMessageBox::Ok)->click();
        });
        Client client(f.socketPath());
        QVERIFY(client.connected());

        // The directory takes no new files: the proposal lies in the root.
        client.send(cmd("MOVE_ITEM", item));
        QTRY_COMPARE(proposals.size(), 1);
        QCOMPARE(proposals.first(), root + QStringLiteral("/new.txt"));
        // The dialog was rejected; after a pause the file must still lie in its old place.
        QTest::qWait(100);
        QVERIFY(QFileInfo::exists(item));

        // An existing target is replaced only when the user says so.
        target = root + QStringLiteral("/taken.txt");
        client.send(cmd("MOVE_ITEM", item));
        // The question came up and was answered no. Both files stay as they were, the target with
        // its own content.
        QTRY_COMPARE(questions.shown(), 1);
        QTest::qWait(100);
        QVERIFY(QFileInfo::exists(item));
        QFile taken(target);
        QVERIFY(taken.open(QIODevice::ReadOnly));
        QCOMPARE(taken.readAll(), QByteArray("t"));
        taken.close();

        // Outside every folder: refused.
        target = f.dir.path() + QStringLiteral("/elsewhere.txt");
        client.send(cmd("MOVE_ITEM", item));
        QTRY_COMPARE(questions.shown(), 2);
        // The titles tell the two boxes apart: a question for the occupied name inside the folder,
        // an error for the place outside.
        QCOMPARE(boxes, QStringList({ QStringLiteral("Confirm replacement"), QStringLiteral("Error") }));
        QVERIFY(QFileInfo::exists(item));
        QVERIFY(!QFileInfo::exists(target));

        target = root + QStringLiteral("/moved.txt");
        client.send(cmd("MOVE_ITEM", item));
        QTRY_VERIFY(QFileInfo::exists(target));
        QVERIFY(!QFileInfo::exists(item));
        // The folder's next run uploads it at its new place.
        f.folderMan->setSyncEnabled(true);
        // The new place takes new files, so the moved file reaches the server, which it could not
        // do from the closed directory.
        QTRY_COMPARE_WITH_TIMEOUT(f.remote().readFile(QStringLiteral("/moved.txt")), QByteArray("n"), 20000);
        QTRY_VERIFY(!folder->isBusy());
    }

    // A file manager may go away while the dialog of one of its commands is
    // open, with more lines of it waiting; the dialogs still come, one after
    // the other, and the program goes on serving.
    void dialogsOfAClientThatLeftAreAnswered_data()
    {
        // The answer to the question about deleting, given after the client has gone. In both rows
        // the second command, about the conflict, still has to be handled.
        QTest::addColumn<bool>("deleteIt");
        QTest::newRow("kept") << false;
        QTest::newRow("deleted") << true;
    }

    void dialogsOfAClientThatLeftAreAnswered()
    {
        QFETCH(bool, deleteIt);
        Fixture f;
        f.remote().putFile(QStringLiteral("/notes.txt"), "base");
        auto *folder = f.addFolder(QStringLiteral("A"));
        QVERIFY(sync(folder));
        const QString root = folder->cleanPath();
        const QString item = root + QStringLiteral("/new.txt");
        const QString copy = root + QStringLiteral("/notes (conflicted copy 2024-01-02 030405).txt");
        writeFile(item, "n");
        writeFile(copy, "mine");

        // The program's end of a connection is a child of the socket API
        // until it is deleted. Each dialog is answered only once the
        // program has seen the client leave, and after the deletions that
        // its leaving asked for have had their turn.
        auto *api = f.folderMan->socketApi();
        // Waits until the program has noticed that the client left. The condition also holds for
        // an empty list, so a connection that has been deleted counts as gone.
        auto connectionsGone = [api] {
            const bool lost = QTest::qWaitFor(
                [api] {
                    const auto sockets = api->findChildren<QLocalSocket *>();
                    return std::all_of(sockets.begin(), sockets.end(),
                        [](QLocalSocket *socket) { return socket->state() == QLocalSocket::UnconnectedState; });
                },
                10000);
            // Objects given to deleteLater() from outside a dialog's own event loop are not
            // deleted while that loop runs. Handing out the deferred deletions here makes them
            // happen with the dialog still open, when the command's code is still to return.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return lost;
        };
        QStringList shown;
        DialogWatcher<QMessageBox> boxes([&](QMessageBox *box) {
            // A failed check leaves only this handler, before the dialog is answered. The title is
            // noted after the check, so the list compared below also tells that the client was
            // gone each time.
            QVERIFY(connectionsGone());
            shown << box->windowTitle();
            box->button(deleteIt ? QMessageBox::Yes : QMessageBox::No)->click();
        });
        DialogWatcher<ConflictDialog> conflicts([&](ConflictDialog *dialog) {
            QVERIFY(connectionsGone());
            shown << QStringLiteral("conflict");
            dialog->reject();
        });
        {
            Client client(f.socketPath());
            QVERIFY(client.connected());
            // Both commands go out in one write, so the second is already waiting when the first
            // opens its box.
            client.send(cmd("DELETE_ITEM", item) + cmd("RESOLVE_CONFLICT", copy));
            // Sends what is still unwritten and then closes. The block ends right after it, so the
            // client object is gone before any dialog has been answered.
            client.socket.disconnectFromServer();
        }
        // Each dialog exactly once and in the order of the commands: the second one opens only
        // after the first is answered.
        QTRY_COMPARE(shown, QStringList({ QStringLiteral("Confirm deletion"), QStringLiteral("conflict") }));
        QCOMPARE(QFileInfo::exists(item), !deleteIt);
        QVERIFY(QFileInfo::exists(copy));

        // A new connection shows that the program still accepts clients and answers them after the
        // two dialogs.
        Client next(f.socketPath());
        QVERIFY(next.connected());
        next.send("VERSION\n");
        QTRY_COMPARE(next.with(QStringLiteral("VERSION:")).size(), 1);
    }

    // Commands that delete, move or resolve act on where a path really
    // leads: a directory link inside a folder does not bring what lies
    // outside every folder within reach, while a link that is the item
    // itself is handled as the link.
    void fileActionsActOnRealPaths_data()
    {
        // Paths are relative to the test's directory; folder A holds "link"
        // (to the directory "outside"), "lnk.txt" (to outside/victim.txt)
        // and "new.txt"; "Alias" is a link to A.
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("target"); // typed into the save dialog
        // The window titles in the order of appearance. "present" and "absent" name the files that
        // must or must not exist afterwards; the victim's content is compared in every row
        // besides.
        QTest::addColumn<QStringList>("dialogs");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");
        const QString confirm = QStringLiteral("Confirm deletion");
        const QString save = QStringLiteral("Select new location …");
        const QString victim = QStringLiteral("outside/victim.txt");
        const QString victimCopy = QStringLiteral("outside/victim (conflicted copy 2024-01-02 030405).txt");

        // No dialog at all: the file the path leads to lies outside, and the command is refused
        // before anybody is asked.
        QTest::newRow("delete through a directory link")
            << QByteArray("DELETE_ITEM") << QStringLiteral("A/link/victim.txt") << QString() << QStringList() << QStringList{ victim }
            << QStringList();
        // The link is the item itself here and lies inside the folder. It is removed after the
        // question, and the directory it points to keeps its file.
        QTest::newRow("delete a directory link itself")
            << QByteArray("DELETE_ITEM") << QStringLiteral("A/link") << QString() << QStringList{ confirm } << QStringList{ victim }
            << QStringList{ QStringLiteral("A/link") };
        QTest::newRow("delete a file link itself")
            << QByteArray("DELETE_ITEM") << QStringLiteral("A/lnk.txt") << QString() << QStringList{ confirm } << QStringList{ victim }
            << QStringList{ QStringLiteral("A/lnk.txt") };
        // The path begins outside the folder by its name but leads into it, so the command is
        // carried out on the real file.
        QTest::newRow("delete through a link to the folder")
            << QByteArray("DELETE_ITEM") << QStringLiteral("Alias/new.txt") << QString() << QStringList{ confirm } << QStringList()
            << QStringList{ QStringLiteral("A/new.txt") };
        QTest::newRow("resolve a conflict through a directory link")
            << QByteArray("RESOLVE_CONFLICT") << QStringLiteral("A/link/victim (conflicted copy 2024-01-02 030405).txt") << QString()
            << QStringList() << QStringList{ victim, victimCopy } << QStringList();
        QTest::newRow("move through a directory link")
            << QByteArray("MOVE_ITEM") << QStringLiteral("A/link/victim.txt") << QStringLiteral("A/moved.txt") << QStringList()
            << QStringList{ victim } << QStringList{ QStringLiteral("A/moved.txt") };
        // The source is fine and the save dialog appears; only the chosen target is refused, as it
        // leads outside through the link. The file stays where it was.
        QTest::newRow("move into a directory link")
            << QByteArray("MOVE_ITEM") << QStringLiteral("A/new.txt") << QStringLiteral("A/link/moved.txt")
            << QStringList{ save, QStringLiteral("Error") } << QStringList{ QStringLiteral("A/new.txt") }
            << QStringList{ QStringLiteral("outside/moved.txt") };
        QTest::newRow("move through a link to the folder")
            << QByteArray("MOVE_ITEM") << QStringLiteral("Alias/new.txt") << QStringLiteral("A/moved.txt") << QStringList{ save }
            << QStringList{ QStringLiteral("A/moved.txt") } << QStringList{ QStringLiteral("A/new.txt") };
    }

    void fileActionsActOnRealPaths()
    {
        QFETCH(QByteArray, command);
        QFETCH(QString, argument);
        QFETCH(QString, target);
        QFETCH(QStringList, dialogs);
        QFETCH(QStringList, present);
        QFETCH(QStringList, absent);

        Fixture f;
        auto *folder = f.addFolder(QStringLiteral("A"));
        QVERIFY(sync(folder));
        const QString base = f.dir.path() + QLatin1Char('/');
        writeFile(base + QStringLiteral("outside/victim.txt"), "v");
        writeFile(base + QStringLiteral("outside/victim (conflicted copy 2024-01-02 030405).txt"), "c");
        writeFile(base + QStringLiteral("A/new.txt"), "n");
        writeFile(base + QStringLiteral("A/marker.txt"), "m");
        // The links are made after the run, so the folder's run has seen neither them nor the
        // files written here.
        QVERIFY(QFile::link(base + QStringLiteral("outside"), base + QStringLiteral("A/link")));
        QVERIFY(QFile::link(base + QStringLiteral("outside/victim.txt"), base + QStringLiteral("A/lnk.txt")));
        QVERIFY(QFile::link(base + QStringLiteral("A"), base + QStringLiteral("Alias")));

        // A deletion of the marker, refused, follows each command: its box
        // shows that everything before it has been handled.
        QStringList shown;
        DialogWatcher<QMessageBox> boxes([&](QMessageBox *box) {
            // The box about the marker is told apart by its text, since its title is the same as
            // for any other deletion. It is answered no, so the marker file stays.
            if (box->text().contains(QLatin1String("marker.txt"))) {
                shown << QStringLiteral("marker");
                box->button(QMessageBox::No)->click();
                return;
            }
            shown << box->windowTitle();
            // Agrees to everything else, so that only the program's own rules can keep a file from
            // being touched.
            box->button(box->button(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok)->click();
        });
        DialogWatcher<ConflictDialog> conflicts([&](ConflictDialog *dialog) {
            shown << QStringLiteral("conflict");
            dialog->reject();
        });
        DialogWatcher<QFileDialog> saves([&](QFileDialog *dialog) {
            shown << dialog->windowTitle();
            auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            QVERIFY(edit);
            edit->setText(base + target);
            static_cast<QDialog *>(dialog)->accept();
        });
        Client client(f.socketPath());
        QVERIFY(client.connected());
        client.send(cmd(command.constData(), base + argument) + cmd("DELETE_ITEM", base + QStringLiteral("A/marker.txt")));
        QTRY_VERIFY(shown.contains(QStringLiteral("marker")));
        // The marker has to be the last entry: the command before it has shown exactly its
        // expected dialogs, and no later one has come up.
        QCOMPARE(shown, dialogs + QStringList{ QStringLiteral("marker") });
        for (const auto &path : present)
            QVERIFY2(QFileInfo::exists(base + path), qPrintable(path));
        // exists() follows a link and is false when the target is missing, so a dangling link
        // would pass for absent. The second test looks at the link itself.
        for (const auto &path : absent)
            QVERIFY2(!QFileInfo::exists(base + path) && !QFileInfo(base + path).isSymLink(), qPrintable(path));
        QCOMPARE(readFile(base + QStringLiteral("outside/victim.txt")), QByteArray("v"));
    }

    void encryptWithoutKeysExplains()
    {
        Fixture f;
        f.remote().mkpath(QStringLiteral("/dir"));
        auto *folder = f.addFolder(QStringLiteral("A"));
        QVERIFY(sync(folder));
        QStringList boxes;
        DialogWatcher<QMessageBox> watcher([&](QMessageBox *box) {
            // Title and text are joined so that one comparison covers both.
            boxes << box->windowTitle() + QLatin1Char('|') + box->text();
            box->button(QMessageBox::Ok)->click();
        });
        Client client(f.socketPath());
        QVERIFY(client.connected());
        client.send(cmd("ENCRYPT", folder->cleanPath() + QStringLiteral("/dir")));
        QTRY_COMPARE(boxes.size(), 1);
        // The text names the folder by its path within the synced folder and the account by its
        // display form; the account of the fixture has no keys.
        QCOMPARE(boxes.first(), QStringLiteral("Failed to encrypt folder at \"dir\"|The account %1 does not have end-to-end encryption configured. "
                                               "Please configure this in your account settings to enable folder encryption.")
                                    .arg(f.account->prettyName()));
        // The explanation must be all that happened: the directory at the server stays
        // unencrypted.
        QVERIFY(!f.remote().find(QStringLiteral("/dir"))->encrypted);
    }

    void editOpensTheEditorsPage()
    {
        Fixture f;
        f.server->shellApi().setEditors({ { QStringLiteral("text"), QStringLiteral("Text"), { QStringLiteral("text/plain") }, {} } });
        f.account->fetchDirectEditors(QUrl(QStringLiteral("https://cloud.example/x")), QStringLiteral("e"));
        // The editor list is fetched in the background, and a command that came earlier would find
        // no editor for the type.
        QTRY_VERIFY(f.account->capabilities().getDirectEditorForMimetype(QMimeDatabase().mimeTypeForName(QStringLiteral("text/plain"))));
        f.remote().putFile(QStringLiteral("/Docs/f.txt"), "f");
        f.remote().putFile(QStringLiteral("/Docs/p.png"), "not a text");
        auto *folder = f.addFolder(QStringLiteral("A"), QStringLiteral("/Docs"));
        QVERIFY(sync(folder));
        UrlCatcher catcher;
        Client client(f.socketPath());
        QVERIFY(client.connected());
        // The picture goes first, as there is no editor for its type. When the page for the text
        // file opens, the other command has been handled, so a single URL shows that it opened
        // nothing.
        client.send(cmd("EDIT", folder->cleanPath() + QStringLiteral("/p.png")) + cmd("EDIT", folder->cleanPath() + QStringLiteral("/f.txt")));
        QTRY_COMPARE(catcher.urls.size(), 1);
        const QUrl url = catcher.urls.first();
        QCOMPARE(url.scheme(), QStringLiteral("https"));
        QVERIFY2(url.path().startsWith(QLatin1String("/index.php/apps/files/directEditing/")), qPrintable(url.toString()));
        bool opened = false;
        for (const auto &entry : f.server->requestLog()) {
            if (entry.method == "POST" && entry.path.endsWith(QLatin1String("directEditing/open"))) {
                const QUrlQuery q(QString::fromUtf8(entry.query));
                // The request must name the file by its path at the server, with the "/Docs" the
                // folder is mapped to, and the editor registered for the type.
                opened = q.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded) == QLatin1String("/Docs/f.txt")
                    && q.queryItemValue(QStringLiteral("editorId")) == QLatin1String("text");
            }
        }
        QVERIFY(opened);
        // Gives a second page time to open before the count is confirmed.
        QTest::qWait(200);
        QCOMPARE(catcher.urls.size(), 1);
    }

    void publicLinkIsMadeOnceAndReused()
    {
        Fixture f;
        f.remote().putFile(QStringLiteral("/Docs/f.txt"), "f");
        auto *folder = f.addFolder(QStringLiteral("A"), QStringLiteral("/Docs"));
        QVERIFY(sync(folder));
        const QString file = folder->cleanPath() + QStringLiteral("/f.txt");
        // Lists the methods of the requests to the sharing service in order. GET looks for
        // existing shares and POST makes one.
        auto shareRequests = [&f] {
            QStringList out;
            for (const auto &entry : f.server->requestLog()) {
                if (entry.path.contains(QLatin1String("files_sharing/api/v1/shares")))
                    out << QString::fromUtf8(entry.method);
            }
            return out;
        };
        QSignalSpy opened(f.folderMan->socketApi(), &SocketApi::shareCommandReceived);
        Client client(f.socketPath());
        QVERIFY(client.connected());

        client.send(cmd("COPY_PUBLIC_LINK", file));
        QTRY_VERIFY(!QApplication::clipboard()->text().isEmpty());
        const QString link = QApplication::clipboard()->text();
        // First the list is read, and only because it is empty a share is made.
        QCOMPARE(shareRequests(), QStringList({ QStringLiteral("GET"), QStringLiteral("POST") }));
        const auto shares = f.server->sharingApi().shares();
        QCOMPARE(shares.size(), 1);
        QCOMPARE(shares.first().value(QStringLiteral("name")).toString(), QStringLiteral("Context menu share"));
        QCOMPARE(shares.first().value(QStringLiteral("path")).toString(), QStringLiteral("/Docs/f.txt"));
        // The share's token, at the server the client talks to.
        QCOMPARE(link, f.account->url().toString() + QStringLiteral("/index.php/s/") + shares.first().value(QStringLiteral("token")).toString());

        // Asked again, also for a file-drop link: the same share, only listed.
        QApplication::clipboard()->clear();
        client.send(cmd("COPY_PUBLIC_LINK", file) + cmd("COPY_SECUREFILEDROP_LINK", file));
        // Two more commands add one GET each to the first two requests, four in all. A POST among
        // them would mean that a second share was made.
        QTRY_COMPARE(shareRequests().size(), 4);
        // The clipboard was emptied before, so the same link there has been put back by the new
        // commands and is not left over from the first.
        QTRY_COMPARE(QApplication::clipboard()->text(), link);
        QCOMPARE(shareRequests(), QStringList({ QStringLiteral("GET"), QStringLiteral("POST"), QStringLiteral("GET"), QStringLiteral("GET") }));
        QCOMPARE(f.server->sharingApi().shares().size(), 1);
        // The link was at hand each time, so the share dialog was not asked for.
        QCOMPARE(opened.size(), 0);
    }

    void publicLinkThatCannotBeMadeOpensTheShareDialog_data()
    {
        // An empty fault stands for the row about enforced passwords, where the server itself
        // works but asks for a password. The second column lists the titles of the warnings
        // expected.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("link passwords enforced") << QString() << QStringList();
        QTest::newRow("server error") << QStringLiteral("POST .*/shares$ status=500") << QStringList{ QStringLiteral("Sharing error") };
        QTest::newRow("403 page of a proxy") << QStringLiteral("POST .*/shares$ status=403 body=<html>proxy</html>")
                                             << QStringList{ QStringLiteral("Sharing error") };
        // The status says success, but the body is a web page and not the service's answer, so
        // this has to count as a failure too.
        QTest::newRow("200 page of a login portal") << QStringLiteral("POST .*/shares$ status=200 body=<html>portal</html>")
                                                    << QStringList{ QStringLiteral("Sharing error") };
    }

    void publicLinkThatCannotBeMadeOpensTheShareDialog()
    {
        QFETCH(QString, fault);
        QFETCH(QStringList, boxes);
        Fixture f;
        // Changes the capabilities on the server before the folder's run; the other rows leave
        // them alone and make the request for a new share fail.
        if (fault.isEmpty()) {
            QJsonObject caps = f.server->capabilities();
            QJsonObject sharing = caps.value(QStringLiteral("files_sharing")).toObject();
            QJsonObject pub = sharing.value(QStringLiteral("public")).toObject();
            pub.insert(QStringLiteral("password"), QJsonObject{ { QStringLiteral("enforced"), true } });
            sharing.insert(QStringLiteral("public"), pub);
            caps.insert(QStringLiteral("files_sharing"), sharing);
            f.server->setCapabilities(caps);
        } else {
            f.server->addFault(rule(fault));
        }
        f.remote().putFile(QStringLiteral("/f.txt"), "f");
        auto *folder = f.addFolder(QStringLiteral("A"));
        QVERIFY(sync(folder));
        QStringList shown;
        DialogWatcher<QMessageBox> watcher([&](QMessageBox *box) {
            shown << box->windowTitle();
            // The text starts with a fixed sentence followed by the reason, which differs by row,
            // so only the beginning is compared.
            QVERIFY(box->text().startsWith(QLatin1String("Could not retrieve or create the public link share. Error:\n\n")));
            box->button(QMessageBox::Ok)->click();
        });
        QSignalSpy opened(f.folderMan->socketApi(), &SocketApi::shareCommandReceived);
        Client client(f.socketPath());
        QVERIFY(client.connected());
        client.send(cmd("COPY_PUBLIC_LINK", folder->cleanPath() + QStringLiteral("/f.txt")));
        // Whether or not a warning came first, the user ends up at the share dialog for the same
        // file, asked for exactly once.
        QTRY_COMPARE(opened.size(), 1);
        QCOMPARE(opened.first().first().toString(), folder->cleanPath() + QStringLiteral("/f.txt"));
        QCOMPARE(shown, boxes);
        // No link was made, so none may be on the clipboard, and no share may have been left at
        // the server.
        QVERIFY(QApplication::clipboard()->text().isEmpty());
        QCOMPARE(f.server->sharingApi().shares().size(), 0);
    }

    // A warning over a failed action shows the server's words as they are:
    // the markup of a name or message as text, no picture it names read.
    void warningsShowTheServersWordsAsText_data()
    {
        // The three places that show such warnings. The test builds a different failure for each,
        // and the checks at the end are common.
        QTest::addColumn<QString>("caller");
        QTest::newRow("socket API move") << QStringLiteral("move");
        QTest::newRow("public-link share") << QStringLiteral("share");
        QTest::newRow("conflict solver") << QStringLiteral("conflict");
    }

    void warningsShowTheServersWordsAsText()
    {
        QFETCH(QString, caller);
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString picture = scratch.filePath(QStringLiteral("picture.png"));
        // A real, readable picture: drawn as markup it would be loaded, and the watch below would
        // notice that.
        QImage red(64, 64, QImage::Format_RGB32);
        red.fill(Qt::red);
        QVERIFY(red.save(picture));
        // The markup names the picture relative to the working folder, so
        // that a name holding it stays short wherever the test runs: drawn
        // as markup, it would be read from the scratch folder.
        const QString previousCurrent = QDir::currentPath();
        QVERIFY(QDir::setCurrent(scratch.path()));
        // The working folder belongs to the whole process. The guard puts it back also when a
        // check leaves the test early, before the scratch folder is deleted.
        const auto restoreCurrent = qScopeGuard([&] { QDir::setCurrent(previousCurrent); });
        const QString messageMarkup = QStringLiteral("<b>bold</b> &amp; <img src=\"picture.png\">");
        // A file name cannot contain a slash, so this version has no closing tag; the message
        // above comes in a server's answer and has no such limit.
        const QString nameMarkup = QStringLiteral("<b>bold &amp; <img src=picture.png>");
        const Test::FileReadWatch pictureRead(picture);
        QVERIFY(pictureRead.isValid());

        QStringList shown;
        DialogWatcher<QMessageBox> boxes([&](QMessageBox *box) {
            // The label that holds a QMessageBox's text has this object name in Qt.
            auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
            QVERIFY(label);
            // Drawn as the user sees it.
            box->grab();
            shown << Test::shownText(label);
            box->button(QMessageBox::Ok)->click();
        });

        QString markup;
        // Stays empty for the conflict solver, which needs neither server nor folder. Declared out
        // here so that in the other rows it lives until the checks at the end.
        std::unique_ptr<Fixture> f;
        if (caller == QLatin1String("conflict")) {
            markup = nameMarkup;
            const QString local = scratch.filePath(nameMarkup + QStringLiteral(" (conflicted copy 2024-01-02 030405).txt"));
            writeFile(local, "mine");
            // Called directly, without a client. The other version's folder does not exist, so
            // keeping the local version cannot be carried out, exec() returns false and the
            // warning comes up.
            ConflictSolver solver;
            solver.setLocalVersionFilename(local);
            // The server's version lies in a folder that is gone.
            solver.setRemoteVersionFilename(scratch.filePath(QStringLiteral("gone/") + nameMarkup + QStringLiteral(".txt")));
            QVERIFY(!solver.exec(ConflictSolver::KeepLocalVersion));
        } else {
            f = std::make_unique<Fixture>();
            auto *folder = f->addFolder(QStringLiteral("A"));
            QVERIFY(sync(folder));
            const QString root = folder->cleanPath();
            Client client(f->socketPath());
            QVERIFY(client.connected());
            if (caller == QLatin1String("move")) {
                markup = nameMarkup;
                const QString item = root + QLatin1Char('/') + nameMarkup + QStringLiteral(".txt");
                writeFile(item, "n");
                // A file stands where the target's folder would be made.
                writeFile(root + QStringLiteral("/blocker.txt"), "b");
                // Belongs to this block and so stays installed during the wait below, in which the
                // dialog appears.
                DialogWatcher<QFileDialog> saves([&](QFileDialog *dialog) {
                    auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
                    QVERIFY(edit);
                    edit->setText(root + QStringLiteral("/blocker.txt/moved.txt"));
                    static_cast<QDialog *>(dialog)->accept();
                });
                client.send(cmd("MOVE_ITEM", item));
                QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, 20000);
                // The target's folder cannot be made where a file stands, so the item keeps its
                // place.
                QVERIFY(QFileInfo::exists(item));
            } else {
                markup = messageMarkup;
                const QString body = scratch.filePath(QStringLiteral("refusal.json"));
                QFile file(body);
                QVERIFY(file.open(QIODevice::WriteOnly));
                // A refusal in the form the sharing service uses, with the markup as its message.
                // Written to a file because the fault rule takes the path of a body.
                file.write(QJsonDocument(QJsonObject { { QStringLiteral("ocs"),
                                             QJsonObject { { QStringLiteral("meta"),
                                                 QJsonObject { { QStringLiteral("status"), QStringLiteral("failure") },
                                                     { QStringLiteral("statuscode"), 500 }, { QStringLiteral("message"), messageMarkup } } } } } })
                               .toJson());
                file.close();
                f->server->addFault(rule(QStringLiteral("POST .*/shares$ status=500 bodyfile=%1").arg(body)));
                f->remote().putFile(QStringLiteral("/f.txt"), "f");
                // The folder has run once already, but "f.txt" came after that. Without a journal
                // record the command would not get as far as the server.
                QVERIFY(sync(folder));
                client.send(cmd("COPY_PUBLIC_LINK", root + QStringLiteral("/f.txt")));
                QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, 20000);
            }
        }
        QCOMPARE(shown.size(), 1);
        // The markup has to be found literally, tags and "&amp;" included. Were it interpreted,
        // the tags would be missing from the shown text and the entity would have become a plain
        // "&".
        QVERIFY2(shown.first().contains(markup), qPrintable(shown.first()));
        // Reading would betray an interpreted image tag even if the text looked right.
        QVERIFY(!pictureRead.touched());
    }

    void linkPasswordPromptHidesWhatIsTyped()
    {
        Fixture f;
        QObject parent;
        // The job is not started. passwordRequired() is called by hand instead, which brings up
        // the prompt without a server that demands a password.
        auto *job = new GetOrCreatePublicLinkShare(f.account, QStringLiteral("/f.txt"), false, &parent);
        QLineEdit::EchoMode mode = QLineEdit::Normal;
        // Reads the mode while the dialog is there and then cancels it. The variable starts as
        // Normal, so the check also fails if the handler does not run.
        DialogWatcher<QInputDialog> watcher([&mode](QInputDialog *dialog) {
            mode = dialog->textEchoMode();
            dialog->reject();
        });
        job->passwordRequired();
        // No wait is needed: the prompt has come and gone when the call returns.
        QCOMPARE(watcher.shown(), 1);
        QCOMPARE(mode, QLineEdit::Password);
        QCOMPARE(f.server->sharingApi().shares().size(), 0);
    }

    void uploadFilesFrom_data()
    {
        // Each row is one upload request with its one answer. In "reply", %1 stands for the local
        // path, which is known only when the test runs; "onServer" lists the files expected in the
        // whole remote tree.
        QTest::addColumn<QString>("localPath"); // relative: below the test's directory
        QTest::addColumn<QString>("remotePath");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QStringList>("onServer");
        QTest::addColumn<bool>("createsFolder"); // a MKCOL request is sent
        QTest::addColumn<QString>("pattern"); // null: not sent
        QTest::addColumn<QString>("fault"); // a fault rule of the server, or empty
        QTest::addColumn<bool>("signedOut"); // the account signed out before
        const QString txt = QStringLiteral(".*\\.txt");
        // The pattern takes the two text files and leaves out the picture. The remote path comes
        // without a leading slash and still means a folder at the root.
        QTest::newRow("matching files into a new folder")
            << QStringLiteral("up") << QStringLiteral("New") << QStringLiteral("{\"localPath\":\"%1\",\"syncedFiles\":[\"a.txt\",\"b.txt\"]}")
            << QStringList{ QStringLiteral("/New/a.txt"), QStringLiteral("/New/b.txt") } << true << txt << QString() << false;
        // A run with failed items answers too, and says how many failed.
        QTest::newRow("a file the server refuses")
            << QStringLiteral("up") << QStringLiteral("New") << QStringLiteral("{\"error\":\"1 item failed to upload\"}")
            << QStringList{ QStringLiteral("/New/a.txt") } << true << txt << QStringLiteral("PUT /New/b\\.txt$ status=403") << false;
        QTest::newRow("no pattern")
            << QStringLiteral("up") << QStringLiteral("New") << QStringLiteral("{\"error\":\"Argument pattern is missing\"}")
            << QStringList() << false << QString() << QString() << false;
        // The folder is made by a request that the server refuses because it exists; this is how
        // the program learns of it. Hence createsFolder is true although nothing new appears.
        QTest::newRow("existing folder")
            << QStringLiteral("up") << QStringLiteral("/Exists") << QStringLiteral("{\"error\":\"Destination /Exists already exists\"}")
            << QStringList() << true << txt << QString() << false;
        QTest::newRow("relative local path")
            << QStringLiteral("./up") << QStringLiteral("/New") << QStringLiteral("{\"error\":\"Local path must be an absolute path\"}")
            << QStringList() << false << txt << QString() << false;
        // A remote path is taken as written: segments that a URL would fold
        // away, or that name nothing, are refused before any request.
        const QString badSegment = QStringLiteral(R"({"error":"Remote path %1 has an empty, \".\" or \"..\" segment"})");
        QTest::newRow("parent segment") << QStringLiteral("up") << QStringLiteral("/Exists/../New") << badSegment.arg(QStringLiteral("/Exists/../New"))
                                        << QStringList() << false << txt << QString() << false;
        // The message shows the path after a slash was put in front: "../New" was sent and
        // "/../New" is refused.
        QTest::newRow("leading parent segment") << QStringLiteral("up") << QStringLiteral("../New") << badSegment.arg(QStringLiteral("/../New"))
                                                << QStringList() << false << txt << QString() << false;
        QTest::newRow("dot segment") << QStringLiteral("up") << QStringLiteral("./New") << badSegment.arg(QStringLiteral("/./New"))
                                     << QStringList() << false << txt << QString() << false;
        QTest::newRow("empty segment") << QStringLiteral("up") << QStringLiteral("/Exists//New") << badSegment.arg(QStringLiteral("/Exists//New"))
                                       << QStringList() << false << txt << QString() << false;
        // Nothing is sent without credentials: no folder is made, no
        // request answered 401 makes the account check for a remote wipe.
        QTest::newRow("signed-out account") << QStringLiteral("up") << QStringLiteral("New")
                                            << QStringLiteral("{\"error\":\"The account is signed out\"}") << QStringList() << false
                                            << txt << QString() << true;
        // The root has no segment that could name a new folder, so it is refused like an empty
        // segment, before any request.
        QTest::newRow("server root") << QStringLiteral("up") << QStringLiteral("/") << badSegment.arg(QStringLiteral("/")) << QStringList()
                                     << false << txt << QString() << false;
    }

    void uploadFilesFrom()
    {
        QFETCH(QString, localPath);
        QFETCH(QString, remotePath);
        QFETCH(QString, reply);
        QFETCH(QStringList, onServer);
        QFETCH(bool, createsFolder);
        QFETCH(QString, pattern);
        QFETCH(QString, fault);
        QFETCH(bool, signedOut);
        Fixture f;
        f.remote().mkpath(QStringLiteral("/Exists"));
        // With a request of its own for each file, the fault rule can refuse b.txt alone and let
        // a.txt pass.
        withoutBulkUpload(*f.server, f.account);
        if (!fault.isEmpty())
            f.server->addFault(rule(fault));
        // A request names its account by the display name, and only accounts in the manager's list
        // can be found. The fixture does not put its account there by itself.
        auto *state = AccountManager::instance()->addAccount(f.account);
        // Also when a check fails: a listed account would go on talking to
        // this row's server after it is gone.
        const auto unlist = qScopeGuard([state] { AccountManager::instance()->deleteAccount(state); });
        if (signedOut)
            state->signOut();
        const QString dir = f.dir.path() + QStringLiteral("/up");
        writeFile(dir + QStringLiteral("/a.txt"), "a");
        writeFile(dir + QStringLiteral("/b.txt"), "b");
        writeFile(dir + QStringLiteral("/c.jpg"), "c");
        // A path that begins with a dot goes out as it is; the others get the test's directory in
        // front and so are absolute.
        const QString local = localPath.startsWith(QLatin1Char('.')) ? localPath : f.dir.path() + QLatin1Char('/') + localPath;
        // Compared with the same list at the end: whatever an upload keeps in the temporary folder
        // while it works has to be gone again. TMPDIR points to a folder of this process, so other
        // programs do not disturb the count.
        const QStringList tempBefore = QDir(QDir::tempPath()).entryList({ QStringLiteral("brennova-upload-*") }, QDir::AllEntries | QDir::Hidden);

        Client client(f.socketPath());
        QVERIFY(client.connected());
        QJsonObject arguments{ { QStringLiteral("localPath"), local }, { QStringLiteral("remotePath"), remotePath },
            { QStringLiteral("account"), QJsonObject{ { QStringLiteral("name"), f.account->displayName() } } } };
        // A null string leaves the key out of the request altogether, which is not the same as
        // sending an empty pattern.
        if (!pattern.isNull())
            arguments.insert(QStringLiteral("pattern"), pattern);
        const QJsonObject request{ { QStringLiteral("id"), QStringLiteral("9") }, { QStringLiteral("arguments"), arguments } };
        // The log may hold requests made while the fixture was set up; from here on it shows only
        // what this upload causes.
        f.server->clearRequestLog();
        client.send(QByteArray("V2/UPLOAD_FILES_FROM:") + QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
        QTRY_COMPARE_WITH_TIMEOUT(client.with(QStringLiteral("V2/UPLOAD_FILES_FROM_RESULT:")).size(), 1, 20000);
        // The single answer is compared as a whole line. Replies that contain %1 get the local
        // path put in, the others are taken as they stand, since arg() without a place to fill
        // would only warn.
        QCOMPARE(client.with(QStringLiteral("V2/UPLOAD_FILES_FROM_RESULT:")).first(),
            QStringLiteral("V2/UPLOAD_FILES_FROM_RESULT:{\"arguments\":%1,\"id\":\"9\"}").arg(reply.contains(QLatin1String("%1")) ? reply.arg(local) : reply));
        int folderRequests = 0;
        // Counts requests that make a folder or send a file. In the rows refused early it must be
        // zero, which shows that the request was judged before anything was sent.
        for (const auto &entry : f.server->requestLog())
            folderRequests += entry.method == "MKCOL" || entry.method == "PUT" ? 1 : 0;
        QCOMPARE(folderRequests > 0, createsFolder);
        // No file request went out for a signed-out account.
        if (signedOut) {
            for (const auto &entry : f.server->requestLog())
                QVERIFY2(!entry.path.startsWith(QLatin1String("/remote.php/dav")), qPrintable(QString::fromLatin1(entry.method) + QLatin1Char(' ') + entry.path));
        }

        QStringList files;
        // Collects the files of the remote tree with their full paths. A lambda cannot name itself
        // under auto, so a std::function makes the recursion possible. Directories are entered but
        // not listed, so the empty "/Exists" does not appear.
        std::function<void(const DavNode *, const QString &)> walk = [&](const DavNode *node, const QString &path) {
            for (const auto &child : node->children) {
                const QString childPath = path + QLatin1Char('/') + child.first;
                if (child.second->isDir)
                    walk(child.second.get(), childPath);
                else
                    files << childPath;
            }
        };
        walk(f.remote().root(), QString());
        QCOMPARE(files, onServer);
        QTest::qWait(100);
        QCOMPARE(QDir(QDir::tempPath()).entryList({ QStringLiteral("brennova-upload-*") }, QDir::AllEntries | QDir::Hidden), tempBefore);
        // The uploaded directory must look as before, hidden files included: no journal or other
        // file of the engine may be left in the user's folder.
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden),
            QStringList({ QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.jpg") }));
    }

    // A folder's sync asked for while an upload runs (a file written into
    // the folder) waits for the upload and then runs; the folder does not
    // stay "syncing", and later changes reach the server as well.
    void folderSyncsAfterUpload()
    {
        // Sets the value and returns the former one in a single step, which the guard then puts
        // back even after a failed check.
        const auto fileAge = std::exchange(SyncEngine::minimumFileAgeForUpload, std::chrono::milliseconds(0));
        const auto restore = qScopeGuard([fileAge] { SyncEngine::minimumFileAgeForUpload = fileAge; });
        Fixture f;
        f.remote().mkpath(QStringLiteral("/Folder"));
        auto *state = AccountManager::instance()->addAccount(f.account);
        const auto unlist = qScopeGuard([state] { AccountManager::instance()->deleteAccount(state); });
        Folder *folder = f.addFolder(QStringLiteral("sync"), QStringLiteral("/Folder"));
        QVERIFY(folder);
        // The scheduler is needed here, as the test is about the folder's run and the upload
        // sharing it.
        f.folderMan->setSyncEnabled(true);
        // Each upload takes a while: the folder's run is asked for, and
        // would start, long before the upload ends.
        withoutBulkUpload(*f.server, f.account);
        f.server->addFault(rule(QStringLiteral("PUT /Up/ delay=1500")));
        const QString up = f.dir.path() + QStringLiteral("/up");
        for (const char *name : { "a.txt", "b.txt" })
            writeFile(up + QLatin1Char('/') + QLatin1String(name), name);

        Client client(f.socketPath());
        QVERIFY(client.connected());
        const QJsonObject request{ { QStringLiteral("id"), QStringLiteral("1") },
            { QStringLiteral("arguments"),
                QJsonObject{ { QStringLiteral("localPath"), up }, { QStringLiteral("remotePath"), QStringLiteral("/Up") },
                    { QStringLiteral("pattern"), QStringLiteral(".*") },
                    { QStringLiteral("account"), QJsonObject{ { QStringLiteral("name"), f.account->displayName() } } } } } };
        client.send(QByteArray("V2/UPLOAD_FILES_FROM:") + QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
        // The flag covers every engine of the process, so it becomes true as soon as the upload's
        // engine runs. The folder is asked to sync only after that.
        QTRY_VERIFY_WITH_TIMEOUT(SyncEngine::s_anySyncRunning, 10000);
        // The folder shows no start while the upload runs: none is tried
        // and refused.
        int startsDuringUpload = 0;
        QObject context;
        QObject::connect(folder, &Folder::syncStarted, &context, [&] {
            // Counts starts of the folder for as long as the client has no answer yet. Later
            // starts are wanted and are not counted.
            startsDuringUpload += client.with(QStringLiteral("V2/UPLOAD_FILES_FROM_RESULT:")).isEmpty() ? 1 : 0;
        });
        // A start that was tried and turned away would show here, though not in the count above.
        QSignalSpy refused(folder, &Folder::syncStartRefused);
        writeFile(folder->path() + QStringLiteral("during.txt"), "during");
        f.folderMan->scheduleFolder(folder);

        // The answer lists the files by their names below the uploaded directory. It has to come
        // although a folder is waiting for its turn.
        QTRY_COMPARE_WITH_TIMEOUT(client.with(QStringLiteral("V2/UPLOAD_FILES_FROM_RESULT:")),
            QStringList{ QStringLiteral("V2/UPLOAD_FILES_FROM_RESULT:{\"arguments\":{\"localPath\":\"%1\",\"syncedFiles\":[\"a.txt\",\"b.txt\"]},\"id\":\"1\"}").arg(up) },
            20000);
        // No further request is made for the folder: the one given during the upload was kept and
        // is now carried out.
        QTRY_COMPARE_WITH_TIMEOUT(f.remote().readFile(QStringLiteral("/Folder/during.txt")), QByteArray("during"), 20000);
        QCOMPARE(startsDuringUpload, 0);
        QCOMPARE(refused.size(), 0);

        // A second change shows that the scheduler is not stuck after the first run.
        writeFile(folder->path() + QStringLiteral("later.txt"), "later");
        f.folderMan->scheduleFolder(folder);
        QTRY_COMPARE_WITH_TIMEOUT(f.remote().readFile(QStringLiteral("/Folder/later.txt")), QByteArray("later"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.folderMan->isAnySyncRunning() && f.folderMan->scheduleQueue().isEmpty(), 20000);
        // Nothing may be marked as running once the queue is empty, and the folder's last result
        // is a success.
        QCOMPARE(f.folderMan->currentSyncFolder(), nullptr);
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);
    }

    // An upload whose account is removed or signed out ends at once, while
    // it waits for its turn or while it uploads: the caller is answered and
    // nothing more of it reaches the server.
    void uploadEndsWithItsAccount_data()
    {
        // The two columns give four rows: where the upload stands when its account goes, and the
        // way in which it goes.
        QTest::addColumn<bool>("uploading"); // else waiting behind a folder's run
        QTest::addColumn<bool>("signOut"); // else removed
        QTest::newRow("removed while uploading") << true << false;
        QTest::newRow("removed while waiting for its turn") << false << false;
        QTest::newRow("signed out while uploading") << true << true;
        QTest::newRow("signed out while waiting for its turn") << false << true;
    }

    void uploadEndsWithItsAccount()
    {
        QFETCH(bool, uploading);
        QFETCH(bool, signOut);
        Fixture f;
        f.remote().mkpath(QStringLiteral("/Folder"));
        // The upload is another user's: the folder's account stays.
        f.server->addUser(QStringLiteral("bob"), QStringLiteral("secret"));
        // A second account on the same server, so that the folder of the first one has no part in
        // what happens to the upload's account.
        const AccountPtr bob = accountFor(f.server.get(), QStringLiteral("bob"));
        auto *state = AccountManager::instance()->addAccount(bob);
        // Holds on to the state after the account was deleted from the list. The guard below and
        // the timer use the plain pointer, which would otherwise refer to nothing.
        const AccountStatePtr keep(state);
        const auto unlist = qScopeGuard([state] { AccountManager::instance()->deleteAccount(state); });
        const QString up = f.dir.path() + QStringLiteral("/up");
        // Three bulk requests' worth; the first one goes through, the others
        // wait at the server until the test lets them go.
        for (int i = 0; i < 250; ++i)
            writeFile(up + QStringLiteral("/f%1.txt").arg(i), QByteArray::number(i));
        // The rules work together: the first has an effect only once and lets that bulk request
        // pass, and the second then holds the following ones at the server.
        f.server->addFault(rule(QStringLiteral("POST ^/remote\\.php/dav/bulk$ times=1")));
        f.server->addFault(rule(QStringLiteral("POST ^/remote\\.php/dav/bulk$ hold")));
        // A row that fails leaves nothing waiting at the server.
        auto releaseAtTheEnd = qScopeGuard([&f] { f.server->releaseHeld(); });
        Folder *folder = nullptr;
        if (!uploading) {
            // The folder's run holds the upload back.
            folder = f.addFolder(QStringLiteral("sync"), QStringLiteral("/Folder"));
            QVERIFY(folder);
            writeFile(folder->path() + QStringLiteral("big.bin"), QByteArray(1000, 'b'));
            // Holding this file keeps the folder's run from ending, and with it the upload in its
            // place in the line.
            f.server->addFault(rule(QStringLiteral("PUT /Folder/big\\.bin$ hold")));
            withoutBulkUpload(*f.server, f.account);
            // The helper has changed the server and the first account only. The second one needs
            // the same capabilities, or it would go on with bulk requests.
            bob->setCapabilities(capabilitiesOf(*f.server));
            f.folderMan->setSyncEnabled(true);
            f.folderMan->scheduleFolder(folder);
            // The folder has to be running before the upload is sent; otherwise the upload could
            // get the first turn and would not wait at all.
            QTRY_VERIFY(f.folderMan->currentSyncFolder() == folder && folder->isBusy());
        }

        // The account goes in the turn after the request that shows where
        // the upload stands.
        int removedAt = -1;
        QObject context;
        // What shows the stage depends on the row: a bulk request when the upload is under way,
        // the making of its folder when it waits, since that comes before the wait.
        QObject::connect(f.server.get(), &TestServer::requestHandled, &context, [&](const LoggedRequest &entry) {
            const bool reached = uploading ? entry.path == QLatin1String("/remote.php/dav/bulk")
                                           : entry.method == "MKCOL" && entry.path.endsWith(QLatin1String("/Up"));
            // The condition can hold again for later requests, but the account may go only once.
            if (!reached || removedAt >= 0)
                return;
            // Remembers the length of the log at this moment, so that requests which came in later
            // can be told from earlier ones.
            removedAt = f.server->requestLog().size();
            // Puts the removal into a later turn of the event loop, so that it does not happen
            // inside the server's handling of a request.
            QTimer::singleShot(0, state, [state, signOut] {
                if (signOut)
                    state->signOut();
                else
                    AccountManager::instance()->deleteAccount(state);
            });
        });
        Client client(f.socketPath());
        QVERIFY(client.connected());
        f.server->clearRequestLog();
        client.send(uploadLine(QStringLiteral("1"), up, QStringLiteral("/Up"), bob));

        QTRY_VERIFY_WITH_TIMEOUT(removedAt >= 0, 20000);
        QTRY_COMPARE(uploadAnswer(client.lines, QStringLiteral("1")), QStringLiteral("{\"arguments\":{\"error\":\"The upload did not finish\"},\"id\":\"1\"}"));
        // An upload that was under way must have given up its run by the time it is answered. In
        // the waiting rows the folder's run may still be going on.
        QVERIFY(!f.folderMan->isAnySyncRunning() || !uploading);

        // What the server held back goes on; the folder's run ends, and
        // nothing of the upload follows it. The folder's file is let go once
        // it is there: it leaves after its checksum, and one that came after
        // the release would wait for ever.
        if (folder)
            QTRY_COMPARE(f.server->heldCount(), 1);
        f.server->releaseHeld();
        if (folder) {
            // Two waits, not one for both at once: on a busy machine the
            // folder may already run again when its file arrives.
            QTRY_VERIFY_WITH_TIMEOUT(f.remote().find(QStringLiteral("/Folder/big.bin")), 30000);
            QTRY_VERIFY_WITH_TIMEOUT(!f.folderMan->isAnySyncRunning(), 30000);
        }
        // A waiting upload would start in the scheduler's turn after the
        // folder's run, an upload still going on would go on with the answers
        // the server let go: a request sent once no run is going on reaches
        // the server after the first request of either.
        QTRY_VERIFY_WITH_TIMEOUT(!f.folderMan->isAnySyncRunning(), 30000);
        // The job is deleted once it is done, so the pointer turning null means that this request
        // has been answered. It uses the first account, as the other is gone or signed out.
        QPointer<SimpleNetworkJob> marker =
            f.account->sendRequest("GET", Utility::concatUrlPath(f.account->url(), QStringLiteral("/status.php")));
        QTRY_VERIFY_WITH_TIMEOUT(!marker, 20000);
        const auto log = f.server->requestLog();
        QStringList after;
        // From the remembered place to the end of the log there may be no file request of the
        // second user and no bulk request.
        for (int i = removedAt; i < log.size(); ++i) {
            const auto &entry = log.at(i);
            if (entry.path.startsWith(QLatin1String("/remote.php/dav/files/bob/")) || entry.path == QLatin1String("/remote.php/dav/bulk"))
                after << QString::fromLatin1(entry.method) + QLatin1Char(' ') + entry.path;
        }
        QCOMPARE(after, QStringList());
        // Rows that were waiting must have sent no file at all. In the others the first bulk
        // request went through, so its files may be there.
        QVERIFY(!f.server->files(QStringLiteral("bob"))->find(QStringLiteral("/Up/f0.txt")) || uploading);
    }

    // Uploads wait for their turn in a short line: beyond a few waiting,
    // another one is refused at once and makes no folder; those in the line
    // all run.
    void uploadsBeyondAFewWaitingAreRefused()
    {
        Fixture f;
        auto *state = AccountManager::instance()->addAccount(f.account);
        const auto unlist = qScopeGuard([state] { AccountManager::instance()->deleteAccount(state); });
        withoutBulkUpload(*f.server, f.account);
        // Holds the file of the first upload, so that this one keeps running while the others line
        // up behind it.
        f.server->addFault(rule(QStringLiteral("PUT /Up0/ hold")));
        const int waiting = FolderMan::maxSyncsOutsideFoldersWaiting;
        // Two more than may wait: number 0 runs, 1 up to the limit stand in line, and the one
        // after is refused. Were the limit 3, the directories would be up0 to up4 and up4 the
        // refused one.
        for (int i = 0; i <= waiting + 1; ++i)
            writeFile(f.dir.path() + QStringLiteral("/up%1/a.txt").arg(i), "a");
        Client client(f.socketPath());
        QVERIFY(client.connected());
        client.send(uploadLine(QStringLiteral("0"), f.dir.path() + QStringLiteral("/up0"), QStringLiteral("/Up0"), f.account));
        QTRY_VERIFY(SyncEngine::s_anySyncRunning);

        // The requests go out together in one write, so the line fills up while the first upload
        // is held.
        QByteArray lines;
        for (int i = 1; i <= waiting + 1; ++i)
            lines += uploadLine(QString::number(i), f.dir.path() + QStringLiteral("/up%1").arg(i), QStringLiteral("/Up%1").arg(i), f.account);
        client.send(lines);
        const QString refused = QString::number(waiting + 1);
        // The refusal comes while the first upload is still held, so it does not wait for anything
        // to end.
        QTRY_COMPARE(uploadAnswer(client.lines, refused),
            QStringLiteral("{\"arguments\":{\"error\":\"Too many uploads are waiting\"},\"id\":\"%1\"}").arg(refused));
        // An upload that waits makes its folder at once; the refused one must not get even that.
        QVERIFY(!f.remote().find(QStringLiteral("/Up%1").arg(refused)));

        // Releasing before the file has arrived would let nothing go, and the upload would then
        // stay held.
        QTRY_COMPARE(f.server->heldCount(), 1);
        f.server->releaseHeld();
        for (int i = 0; i <= waiting; ++i) {
            // Each upload answers with its own directory, so the answers cannot be mixed up. By
            // then its file is at the server.
            QTRY_COMPARE_WITH_TIMEOUT(uploadAnswer(client.lines, QString::number(i)),
                QStringLiteral("{\"arguments\":{\"localPath\":\"%1\",\"syncedFiles\":[\"a.txt\"]},\"id\":\"%2\"}")
                    .arg(f.dir.path() + QStringLiteral("/up%1").arg(i), QString::number(i)),
                20000);
            QCOMPARE(f.remote().readFile(QStringLiteral("/Up%1/a.txt").arg(i)), QByteArray("a"));
        }
        // One running, the waiting ones and the one refused: each request has exactly one answer.
        QCOMPARE(client.with(QStringLiteral("V2/UPLOAD_FILES_FROM_RESULT:")).size(), waiting + 2);
    }

    // A folder asked to sync during an upload runs before the uploads that
    // waited behind that one: folders and uploads take turns.
    void foldersAndUploadsTakeTurns()
    {
        Fixture f;
        f.remote().mkpath(QStringLiteral("/Folder"));
        auto *state = AccountManager::instance()->addAccount(f.account);
        const auto unlist = qScopeGuard([state] { AccountManager::instance()->deleteAccount(state); });
        Folder *folder = f.addFolder(QStringLiteral("sync"), QStringLiteral("/Folder"));
        QVERIFY(folder);
        // A first run with the scheduler still off. After it the folder has nothing to do until
        // the test writes a file.
        QVERIFY(sync(folder));
        f.folderMan->setSyncEnabled(true);
        withoutBulkUpload(*f.server, f.account);
        f.server->addFault(rule(QStringLiteral("PUT /Up0/ hold")));
        for (int i = 0; i < 3; ++i)
            writeFile(f.dir.path() + QStringLiteral("/up%1/a.txt").arg(i), "a");

        Client client(f.socketPath());
        QVERIFY(client.connected());
        f.server->clearRequestLog();
        client.send(uploadLine(QStringLiteral("0"), f.dir.path() + QStringLiteral("/up0"), QStringLiteral("/Up0"), f.account));
        // The first upload must hold the turn before the folder and the other uploads ask for
        // theirs; the order of asking is what is tested.
        QTRY_VERIFY(SyncEngine::s_anySyncRunning);
        writeFile(folder->path() + QStringLiteral("during.txt"), "during");
        // The folder asks for its run ahead of the two further uploads, which are sent in the next
        // step.
        f.folderMan->scheduleFolder(folder);
        client.send(uploadLine(QStringLiteral("1"), f.dir.path() + QStringLiteral("/up1"), QStringLiteral("/Up1"), f.account)
            + uploadLine(QStringLiteral("2"), f.dir.path() + QStringLiteral("/up2"), QStringLiteral("/Up2"), f.account));
        // Both wait, their folders made.
        QTRY_VERIFY(f.remote().find(QStringLiteral("/Up1")) && f.remote().find(QStringLiteral("/Up2")));

        // The first upload's file is let go once it is there.
        QTRY_COMPARE(f.server->heldCount(), 1);
        f.server->releaseHeld();
        // Every upload has to succeed. An answer with an error would also be an answer, so the
        // list of files is looked for.
        for (const char *id : { "0", "1", "2" })
            QTRY_VERIFY_WITH_TIMEOUT(uploadAnswer(client.lines, QLatin1String(id)).contains(QLatin1String("syncedFiles")), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(f.remote().readFile(QStringLiteral("/Folder/during.txt")), QByteArray("during"), 20000);

        // The log keeps the order of arrival, so the places of the first requests show who had the
        // turn when. It was emptied before the first upload, and the folder's earlier run is not
        // in it.
        const auto log = f.server->requestLog();
        const int up0 = firstRequestBelow(log, QStringLiteral("/Up0"));
        const int run = firstRequestBelow(log, QStringLiteral("/Folder"));
        const int up1 = firstRequestBelow(log, QStringLiteral("/Up1"));
        const int up2 = firstRequestBelow(log, QStringLiteral("/Up2"));
        // Also fails when the first upload left no request at all, which would give -1.
        QVERIFY2(up0 >= 0 && up0 < run && run < up1 && up1 < up2,
            qPrintable(QStringLiteral("first requests at %1 (upload 0), %2 (folder), %3 (upload 1), %4 (upload 2)").arg(up0).arg(run).arg(up1).arg(up2)));
    }

    // An engine the folder manager did not start (none does in the
    // program) would never tell it its end: an upload does not wait for it
    // without end but is refused.
    void uploadWhileAnEngineOfItsOwnRunsIsRefused()
    {
        Fixture f;
        auto *state = AccountManager::instance()->addAccount(f.account);
        const auto unlist = qScopeGuard([state] { AccountManager::instance()->deleteAccount(state); });
        withoutBulkUpload(*f.server, f.account);
        // Keeps the other engine busy for as long as the test needs it.
        f.server->addFault(rule(QStringLiteral("PUT /Other/ hold")));
        f.remote().mkpath(QStringLiteral("/Other"));
        const QString other = f.dir.path() + QStringLiteral("/other/");
        writeFile(other + QStringLiteral("o.txt"), "o");
        // The journal lies in a directory of its own and not in the one being synced, so it is not
        // part of what the engine sees.
        QTemporaryDir journalDir;
        SyncJournalDb journal(journalDir.filePath(QStringLiteral("other.db")));
        // Started without the folder manager, so the manager does not know of this run, while the
        // flag for the whole process is set all the same.
        SyncEngine engine(f.account, other, SyncOptions(), QStringLiteral("/Other"), &journal);
        engine.startSync();
        QVERIFY(SyncEngine::s_anySyncRunning);
        writeFile(f.dir.path() + QStringLiteral("/up/a.txt"), "a");

        Client client(f.socketPath());
        QVERIFY(client.connected());
        client.send(uploadLine(QStringLiteral("1"), f.dir.path() + QStringLiteral("/up"), QStringLiteral("/Up"), f.account));
        // The upload is refused while the other engine still runs. No wait for its end comes
        // first, as its file is held until further down.
        QTRY_COMPARE(uploadAnswer(client.lines, QStringLiteral("1")),
            QStringLiteral("{\"arguments\":{\"error\":\"Another synchronisation is running\"},\"id\":\"1\"}"));
        QVERIFY(!f.remote().find(QStringLiteral("/Up/a.txt")));
        // Created before the file is released, so the signal cannot be missed.
        QSignalSpy finished(&engine, &SyncEngine::finished);
        QTRY_COMPARE(f.server->heldCount(), 1);
        f.server->releaseHeld();
        // The engine has to end before it and its journal are destroyed at the end of the test.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
    }

    void accountsAreListed()
    {
        Fixture f;
        Client client(f.socketPath());
        QVERIFY(client.connected());
        client.send("V2/LIST_ACCOUNTS:{\"id\":\"1\",\"arguments\":{}}\n");
        QTRY_COMPARE(client.with(QStringLiteral("V2/LIST_ACCOUNTS_RESULT:")).size(), 1);
        // The list is empty because the fixture's account is not entered in the account manager.
        // Tests that enter one take it out again with a guard, or it would turn up here.
        QCOMPARE(client.with(QStringLiteral("V2/LIST_ACCOUNTS_RESULT:")).first(),
            QStringLiteral("V2/LIST_ACCOUNTS_RESULT:{\"arguments\":{\"accounts\":[]},\"id\":\"1\"}"));
    }
};

// Builds the main function with a QApplication, which the dialogs and the clipboard need. The
// generated code is included after it because classes in this source file use Q_OBJECT.
QTEST_MAIN(TestSocketApi)
#include "testsocketapi.moc"
