/*
 * Starts a ShellExtensionsServer in this process, sends it JSON requests through separate socat
 * processes and checks the replies. init() builds a new test server, account, folder manager and
 * shell server for each case, and cleanup() takes them down again. addSyncedFolder() fills the
 * journal with a real run; the cases then change the journal or the server's data so that the two
 * differ, and the reply shows which one was used. The server's request log tells whether an answer
 * cost a listing. Clients and servers depend on this thread's event loop, so waits have to keep it
 * running.
 */
#include <QtTest>

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "accountstatetesting.h"
#include "configfile.h"
#include "davtree.h"
#include "folder.h"
#include "folderman.h"
#include "shellextensionsserver.h"
#include "shellextensionutils.h"
#include "shortruntimedir.h"
#include "syncenginefixture.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "testserver.h"

using namespace VYC;
using namespace VYC::Test;

// The shell-extension server driven with socat, one request per
// connection, against the in-process test server: thumbnails, custom
// states from the journal or one listing per directory, the empty reply
// for everything it cannot answer, and peers that send nothing.
namespace {

const QString userName = QStringLiteral("alice");

// Gives real PNG data, since the thumbnail case decodes the preview and measures it.
QByteArray pngOf(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A socat client: writes the request, then reads until the server closes.
class SocatClient
{
public:
    // With sendNothing the client connects and stays silent, which is what the time limit is
    // tested with.
    SocatClient(const QString &socket, const QByteArray &request, bool sendNothing = false)
    {
        // With -t0.2 socat ends 0.2 seconds after one side has closed, so the end of the process
        // marks the end of the reply.
        process.start(QStringLiteral("socat"), { QStringLiteral("-t0.2"), QStringLiteral("-"), QStringLiteral("UNIX-CONNECT:") + socket });
        process.waitForStarted();
        if (!sendNothing) {
            // This only fills a buffer. The bytes leave once the event loop runs, for example in
            // finished() or in a QTRY macro.
            process.write(request);
            // The write side stays open: the server replies and closes.
        }
    }
    ~SocatClient()
    {
        // A failed check leaves the test early with socat perhaps still running; it is killed and
        // waited for, so that no process is left behind.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }

    // qWaitFor() keeps handling events while it waits. QProcess::waitForFinished() would block
    // this thread, and the servers living in it could not answer.
    bool finished(int timeout = 10000) { return QTest::qWaitFor([this] { return process.state() == QProcess::NotRunning; }, timeout); }
    // Reading takes the output away, so call this once per client and after finished(). Output
    // that is no JSON object gives an empty object, which differs from the version-only reply.
    QJsonObject reply() { return QJsonDocument::fromJson(process.readAllStandardOutput()).object(); }

    QProcess process;
};

// Uses the protocol's own helper for well-formed requests; emptyReplies_data() writes its JSON by
// hand because it needs faulty messages too.
QByteArray customStateRequest(const QString &path)
{
    return VfsShellExtensions::Protocol::createJsonMessage(
        { { QStringLiteral("customStateProviderRequest"), QVariantMap{ { QStringLiteral("filePath"), path } } } });
}

// Counts directory listings whose path ends in the suffix. Closing slashes are cut first, so a
// request for ".../alice/" counts for "/alice" while ".../alice/Docs" does not.
int propfindsOf(const TestServer &server, const QString &pathSuffix)
{
    int n = 0;
    for (const auto &entry : server.requestLog()) {
        QString path = entry.path;
        while (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        if (entry.method == "PROPFIND" && entry.header("Depth") == "1" && path.endsWith(pathSuffix))
            ++n;
    }
    return n;
}

} // namespace

class TestShellExtensionsServer : public QObject
{
    Q_OBJECT

    QTemporaryDir confDir;
    // XDG_RUNTIME_DIR points here. The address of a Unix socket holds only about a hundred bytes,
    // so this path has to stay short.
    ShortRuntimeDir runtimeDir;
    std::unique_ptr<TestServer> server;
    AccountPtr account;
    AccountStatePtr accountState;
    std::unique_ptr<FolderMan> folderMan;
    std::unique_ptr<ShellExtensionsServer> shellServer;
    std::unique_ptr<QTemporaryDir> work;

    // Returns the folder once a whole run has ended, or nullptr after 30 seconds. The end of the
    // run does not prove its success, so cases check the journal records they need.
    Folder *addSyncedFolder(const QString &alias, const QString &remotePath)
    {
        const QString localPath = work->path() + QLatin1Char('/') + alias;
        QDir().mkpath(localPath);
        FolderDefinition def;
        def.alias = alias;
        def.localPath = FolderDefinition::prepareLocalPath(localPath);
        def.targetPath = FolderDefinition::prepareTargetPath(remotePath);
        auto *folder = folderMan->addFolder(accountState.data(), def);
        // The phase goes from 0 to 1 on syncStarted and from 1 to 2 on syncFinished; a finish
        // without a start before it is ignored. Signals sent from inside startSync() are seen too.
        int phase = 0;
        // The lambdas hold a reference to phase. The context is declared after it and so destroyed
        // before it, which cuts the connections before the variable is gone, also on a timeout.
        QObject context;
        connect(folder, &Folder::syncStarted, &context, [&phase] { phase = 1; });
        connect(folder, &Folder::syncFinished, &context, [&phase] { phase = phase == 1 ? 2 : phase; });
        folder->prepareToSync();
        folder->startSync();
        if (!QTest::qWaitFor([&phase] { return phase == 2; }, 30000))
            return nullptr;
        return folder;
    }

    QString serverPath() const { return shellServer->serverPath(); }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase() skips the cases of the whole class.
        if (QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty())
            QSKIP("socat missing");
        // Has to be set before init() creates the first shell server, which picks its socket path
        // then.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir.path()));
        QVERIFY(ConfigFile::setConfDir(confDir.path()));
        qRegisterMetaType<SyncResult>();
        SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
    }

    void init()
    {
        server = std::make_unique<TestServer>();
        server->addUser(userName, QStringLiteral("secret"));
        account = accountFor(server.get());
        auto *state = new IdleAccountState(account);
        state->setState(AccountState::Connected);
        accountState = AccountStatePtr(state);
        work = std::make_unique<QTemporaryDir>();
        folderMan = std::make_unique<FolderMan>();
        // Runs are to come from addSyncedFolder() alone; a run in the background would add
        // listings to the log that the cases count.
        folderMan->setSyncEnabled(false);
        shellServer = std::make_unique<ShellExtensionsServer>();
        QVERIFY(!serverPath().isEmpty());
        QCOMPARE(QFileInfo(serverPath()).fileName(), QStringLiteral("VfsShellExtensionsServer"));
    }

    void cleanup()
    {
        // The limit is static and silentPeerDoesNotStallTheProgram() shortens it. Putting it back
        // here works even when that case fails halfway.
        ShellExtensionsServer::ioTimeoutMsec = 30000;
        // The shell server goes first, so that no request can come in while the folders are being
        // removed.
        shellServer.reset();
        folderMan->unloadAndDeleteAllFolders();
        folderMan.reset();
        server.reset();
        work.reset();
    }

    // The rows differ in the reason for having no answer. The expected reply is the same for all
    // of them, so it has no column.
    void emptyReplies_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("path"); // replaces %1 in the message: a file of the folder
        // %2 stands for the width, with the height fixed at 96. The rows copy the array before
        // replace(), which changes it in place.
        const QByteArray thumbnail = "{\"version\":\"2.0\",\"thumbnailProviderRequest\":{\"filePath\":\"%1\",\"fileSize\":{\"width\":%2,\"height\":96}}}";
        QTest::newRow("version only") << QByteArray("{\"version\":\"2.0\"}") << QString();
        QTest::newRow("other version")
            << QByteArray("{\"version\":\"1.0\",\"customStateProviderRequest\":{\"filePath\":\"%1\"}}") << QStringLiteral("A/f.txt");
        // Here the version is the JSON number 2.0 and not the string "2.0"; it must be refused
        // although it looks the same.
        QTest::newRow("version as a number")
            << QByteArray("{\"version\":2.0,\"customStateProviderRequest\":{\"filePath\":\"%1\"}}") << QStringLiteral("A/f.txt");
        QTest::newRow("broken json") << QByteArray("{\"version\":\"2.0\",\"customStateProviderRequest\":") << QString();
        QTest::newRow("no request") << QByteArray("{\"version\":\"2.0\",\"other\":{}}") << QString();
        QTest::newRow("empty size")
            << QByteArray("{\"version\":\"2.0\",\"thumbnailProviderRequest\":{\"filePath\":\"%1\",\"fileSize\":{}}}") << QStringLiteral("A/pic.png");
        // One side of zero is enough to make the size unusable: this asks for 0 by 96.
        QTest::newRow("zero width") << QByteArray(thumbnail).replace("%2", "0") << QStringLiteral("A/pic.png");
        QTest::newRow("no preview for the type") << QByteArray(thumbnail).replace("%2", "96") << QStringLiteral("A/f.txt");
        QTest::newRow("thumbnail outside every folder") << QByteArray(thumbnail).replace("%2", "96") << QStringLiteral("/elsewhere/pic.png");
        QTest::newRow("state outside every folder")
            << QByteArray("{\"version\":\"2.0\",\"customStateProviderRequest\":{\"filePath\":\"%1\"}}") << QStringLiteral("/elsewhere/f.txt");
        // The file exists on disk but was copied in after the run, so the journal has no record of
        // it.
        QTest::newRow("state without record")
            << QByteArray("{\"version\":\"2.0\",\"customStateProviderRequest\":{\"filePath\":\"%1\"}}") << QStringLiteral("A/new.txt");
    }

    void emptyReplies()
    {
        QFETCH(QByteArray, message);
        QFETCH(QString, path);
        server->files(userName)->putFile(QStringLiteral("/f.txt"), "text");
        server->files(userName)->putFile(QStringLiteral("/pic.png"), pngOf(64, 64));
        auto *folder = addSyncedFolder(QStringLiteral("A"), QStringLiteral("/"));
        QVERIFY(folder);
        // Must come after the run: a copy made earlier would be synchronised and get a record.
        QFile::copy(folder->cleanPath() + QStringLiteral("/f.txt"), folder->cleanPath() + QStringLiteral("/new.txt"));
        // "A/f.txt" becomes a file below the work directory, while "/elsewhere/f.txt" stays as it
        // is and lies in no folder.
        const QString full = path.startsWith(QLatin1Char('/')) ? path : work->path() + QLatin1Char('/') + path;
        server->clearRequestLog();

        SocatClient client(serverPath(), QByteArray(message).replace("%1", full.toUtf8()));
        QVERIFY(client.finished());
        // The whole object is compared, so an additional key, even an empty customStateData, would
        // fail.
        QCOMPARE(client.reply(), QJsonObject({ { QStringLiteral("version"), QStringLiteral("2.0") } }));
    }

    void thumbnailIsTheServersPreview()
    {
        server->files(userName)->putFile(QStringLiteral("/Pics/pic.png"), pngOf(64, 32));
        auto *folder = addSyncedFolder(QStringLiteral("A"), QStringLiteral("/Pics"));
        QVERIFY(folder);
        SyncJournalFileRecord record;
        QVERIFY(folder->journalDb()->getFileRecord(QStringLiteral("pic.png"), &record));
        // The expected picture comes straight from the server's preview function, with the file id
        // from the journal and the same size of 32 by 32. The reply must match it byte for byte.
        const QByteArray expected =
            server->shellApi().preview("fileId=" + record._fileId + "&x=32&y=32", server->files(userName)).body;
        QVERIFY(!expected.isEmpty());

        const QByteArray message = "{\"version\":\"2.0\",\"thumbnailProviderRequest\":{\"filePath\":\""
            + (folder->cleanPath() + QStringLiteral("/pic.png")).toUtf8() + "\",\"fileSize\":{\"width\":32,\"height\":32}}}";
        SocatClient client(serverPath(), message);
        QVERIFY(client.finished());
        const QJsonObject reply = client.reply();
        QCOMPARE(reply.value(QStringLiteral("version")).toString(), QStringLiteral("2.0"));
        const QByteArray bytes = QByteArray::fromBase64(reply.value(QStringLiteral("thumbnailData")).toString().toLatin1());
        QCOMPARE(bytes, expected);
        // The 64 by 32 picture keeps its proportions inside 32 by 32: both sides are halved, which
        // gives 32 by 16.
        QCOMPARE(QImage::fromData(bytes).size(), QSize(32, 16));
    }

    void freshStateComesFromTheJournal()
    {
        server->files(userName)->putFile(QStringLiteral("/d/f.txt"), "f");
        auto *folder = addSyncedFolder(QStringLiteral("A"), QStringLiteral("/"));
        QVERIFY(folder);
        SyncJournalFileRecord record;
        QVERIFY(folder->journalDb()->getFileRecord(QStringLiteral("d/f.txt"), &record));
        // Lock and share are written into the journal alone and the server knows of neither, so a
        // reply that names them can come only from the journal.
        record._lockstate._locked = true;
        record._isShared = true;
        // Ten seconds old still counts as fresh, so no listing is needed.
        record._lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch() - 10000;
        QVERIFY(folder->journalDb()->setFileRecord(record));
        server->clearRequestLog();

        SocatClient client(serverPath(), customStateRequest(folder->cleanPath() + QStringLiteral("/d/f.txt")));
        QVERIFY(client.finished());
        // State 0 comes from the lock and 1 from the share; the stale case below gets 1 alone for
        // a file that is only shared.
        QCOMPARE(client.reply(), QJsonObject({ { QStringLiteral("version"), QStringLiteral("2.0") },
                                     { QStringLiteral("customStateData"), QJsonObject{ { QStringLiteral("states"), QJsonArray{ 0, 1 } } } } }));
        // Every path ends in an empty suffix, so this counts all listings.
        QCOMPARE(propfindsOf(*server, QString()), 0);
    }

    void staleStateIsListedOncePerDirectory_data()
    {
        QTest::addColumn<QString>("remoteFolder");
        QTest::addColumn<QString>("listed"); // the listing's path below the user's root
        QTest::newRow("folder at the account root") << QStringLiteral("/") << QStringLiteral("/alice");
        // The folder's place on the server must be part of the listed path: a request for /alice
        // would miss /Docs.
        QTest::newRow("folder at a server folder") << QStringLiteral("/Docs") << QStringLiteral("/alice/Docs");
    }

    void staleStateIsListedOncePerDirectory()
    {
        QFETCH(QString, remoteFolder);
        QFETCH(QString, listed);
        // At the account root the base is empty, so that the paths begin with one slash and not
        // two.
        const QString base = remoteFolder == QLatin1String("/") ? QString() : remoteFolder;
        server->files(userName)->putFile(base + QStringLiteral("/shared.txt"), "s");
        server->files(userName)->putFile(base + QStringLiteral("/plain.txt"), "p");
        auto *folder = addSyncedFolder(QStringLiteral("A"), remoteFolder);
        QVERIFY(folder);
        // Shared after the run; the listing brings the news.
        server->files(userName)->find(base + QStringLiteral("/shared.txt"))->shareTypes = { 3 };
        for (const char *name : { "shared.txt", "plain.txt" }) {
            SyncJournalFileRecord record;
            QVERIFY(folder->journalDb()->getFileRecord(QString::fromLatin1(name), &record));
            // A time of 0 makes the record stale. Both files get it, so either request alone would
            // be reason enough for a listing.
            record._lastShareStateFetchedTimestamp = 0;
            QVERIFY(folder->journalDb()->setFileRecord(record));
        }
        server->clearRequestLog();
        // Listings answer slowly, so that a second request meets one running.
        server->addFault(rule(QStringLiteral("PROPFIND .* delay=500")));

        SocatClient first(serverPath(), customStateRequest(folder->cleanPath() + QStringLiteral("/shared.txt")));
        // The listing is under way once the server has it.
        QTRY_COMPARE(propfindsOf(*server, listed), 1);
        // Asks for another file of the same directory while its listing is held back for 500 ms.
        SocatClient second(serverPath(), customStateRequest(folder->cleanPath() + QStringLiteral("/plain.txt")));
        QVERIFY(second.finished());
        // Answered from the journal at once: nothing known yet.
        QCOMPARE(second.reply().value(QStringLiteral("customStateData")).toObject().value(QStringLiteral("states")).toArray(), QJsonArray());
        // The first request waits for the listing and so reports the share, which the journal did
        // not know when it was asked.
        QVERIFY(first.finished());
        QCOMPARE(first.reply().value(QStringLiteral("customStateData")).toObject().value(QStringLiteral("states")).toArray(), QJsonArray{ 1 });
        // Still one: the second request did not start a listing of its own.
        QCOMPARE(propfindsOf(*server, listed), 1);

        // The listing refreshed the whole directory; fresh now, nothing is asked.
        SocatClient third(serverPath(), customStateRequest(folder->cleanPath() + QStringLiteral("/plain.txt")));
        QVERIFY(third.finished());
        // A reply without customStateData also reads as an empty array here, so this checks that
        // no state is named. The unchanged count below shows that the record of plain.txt was
        // refreshed too, though the first request named another file.
        QCOMPARE(third.reply().value(QStringLiteral("customStateData")).toObject().value(QStringLiteral("states")).toArray(), QJsonArray());
        QCOMPARE(propfindsOf(*server, listed), 1);
    }

    void silentPeerDoesNotStallTheProgram()
    {
        // Set before the silent client connects, so that its connection gets the short limit.
        ShellExtensionsServer::ioTimeoutMsec = 1500;
        server->files(userName)->putFile(QStringLiteral("/f.txt"), "f");
        auto *folder = addSyncedFolder(QStringLiteral("A"), QStringLiteral("/"));
        QVERIFY(folder);
        QElapsedTimer timer;
        timer.start();
        SocatClient silent(serverPath(), QByteArray(), true);
        // Gives the silent client time to connect first; otherwise the second one might be served
        // before anything could hold it up.
        QTest::qWait(100);
        SocatClient other(serverPath(), "{\"version\":\"2.0\"}");
        QVERIFY(other.finished(1000));
        // The silent peer is dropped after 1500 ms. An answer before 1400 ms shows that the other
        // client was served while that connection was still open, and not after it in a queue.
        QVERIFY(timer.elapsed() < 1400);
        QCOMPARE(other.reply(), QJsonObject({ { QStringLiteral("version"), QStringLiteral("2.0") } }));
        // The silent one is dropped after the time allowed.
        QVERIFY(silent.finished(5000));
        // Shows that the connection was ended by the time limit and not closed at once; the bound
        // leaves 100 ms of slack below the 1500.
        QVERIFY(timer.elapsed() >= 1400);
    }
};

QTEST_MAIN(TestShellExtensionsServer)
#include "testshellextensionsserver.moc"
