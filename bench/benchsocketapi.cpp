// The socket of the file-manager extensions, two figures in one run:
// - N RETRIEVE_FILE_STATUS lines for the files of one directory (500 files,
//   each asked about in turn until N lines are written), written
//   at once on one connection and answered in full, against N
//   SyncJournalDb::getFileRecord calls for the same paths (target: at most
//   4x);
// - an initial download of N files into a synchronised folder while a
//   client that has shown every directory receives the status pushes,
//   against the same download with no client (target: at most 1.1x).
// The server is the test server in this process; times are the best of
// three.
//
// Usage: benchsocketapi [files] [status]   (default 10 000; "status":
// the first figure only)

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include "accountstate.h"
#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "socketapi.h"
#include "syncenginefixture.h"
#include "syncengine.h"
#include "syncjournaldb.h"

using namespace VYC;

namespace {

const QString user = QStringLiteral("bench");
const int filesPerDirectory = 500;

// Connected, and checks nothing by itself.
class StillAccountState : public AccountState
{
public:
    using AccountState::AccountState;
    using AccountState::setState;
    void checkConnectivity() override {}
};

class Client : public QObject
{
public:
    explicit Client(const QString &path)
    {
        connect(&socket, &QLocalSocket::readyRead, this, [this] {
            while (socket.canReadLine()) {
                socket.readLine();
                ++lines;
            }
            if (lines >= target)
                loop.quit();
        });
        socket.connectToServer(path);
        socket.waitForConnected(5000);
    }
    // Runs the event loop until that many lines arrived; false on timeout.
    // (QTest::qWaitFor sleeps between its rounds, which would be measured.)
    bool waitForLines(qint64 count, int timeout)
    {
        target = count;
        if (lines >= target)
            return true;
        QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
        loop.exec();
        return lines >= target;
    }

    QLocalSocket socket;
    qint64 lines = 0;
    qint64 target = 0;
    QEventLoop loop;
};

QString fileName(int i)
{
    return QStringLiteral("d%1/f%2.txt").arg(i / filesPerDirectory).arg(i);
}

Folder *addFolder(FolderMan &folderMan, AccountState *state, const QString &localPath)
{
    QDir().mkpath(localPath);
    FolderDefinition def;
    def.alias = QFileInfo(localPath).fileName();
    def.localPath = FolderDefinition::prepareLocalPath(localPath);
    def.targetPath = FolderDefinition::prepareTargetPath(QStringLiteral("/"));
    def.ignoreHiddenFiles = true;
    return folderMan.addFolder(state, def);
}

// Milliseconds of one run of the folder; -1 when it did not end.
double runOnce(Folder *folder)
{
    int phase = 0;
    QObject context;
    QObject::connect(folder, &Folder::syncStarted, &context, [&phase] { phase = 1; });
    QEventLoop loop;
    QObject::connect(&folder->syncEngine(), &SyncEngine::finished, &context, [&phase, &loop] {
        if (phase == 1) {
            phase = 2;
            loop.quit();
        }
    });
    QElapsedTimer timer;
    timer.start();
    folder->prepareToSync();
    folder->startSync();
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    loop.exec();
    if (phase != 2)
        return -1;
    return timer.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "*.info=false;*.debug=false");
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QApplication app(argc, argv);
    const int files = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 10000;
    QTemporaryDir conf;
    ConfigFile::setConfDir(conf.path());
    SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);

    TestServer server;
    server.addUser(user, QStringLiteral("pw"));
    for (int i = 0; i < files; ++i)
        server.files(user)->putFile(QLatin1Char('/') + fileName(i), QByteArray::number(i));
    auto account = Test::accountFor(&server, user, QStringLiteral("pw"));
    auto *state = new StillAccountState(account);
    state->setState(AccountState::Connected);
    AccountStatePtr statePtr(state);
    FolderMan folderMan;
    folderMan.setSyncEnabled(false);
    QTemporaryDir work;

    // --- Status lines against journal reads ---------------------------
    Folder *folder = addFolder(folderMan, state, work.path() + QStringLiteral("/status"));
    if (!folder || runOnce(folder) < 0) {
        std::fprintf(stderr, "initial run failed\n");
        return 1;
    }
    // The lines name the files of the first directory, round and round.
    const int lines = files;
    QStringList paths;
    for (int i = 0; i < lines; ++i)
        paths << fileName(i % std::min(files, filesPerDirectory));
    QByteArray request;
    for (const auto &path : qAsConst(paths))
        request += "RETRIEVE_FILE_STATUS:" + (folder->cleanPath() + QLatin1Char('/') + path).toUtf8() + '\n';

    double socketBest = 1e18;
    double journalBest = 1e18;
    const int statusRounds = qEnvironmentVariableIntValue("BENCH_STATUS_ROUNDS") > 0 ? qEnvironmentVariableIntValue("BENCH_STATUS_ROUNDS") : 3;
    for (int round = 0; round < statusRounds; ++round) {
        Client client(folderMan.socketApi()->serverPath());
        // The folder's announcement comes first; it is not counted.
        if (!QTest::qWaitFor([&client] { return client.lines >= 1; }, 5000)) {
            std::fprintf(stderr, "no connection\n");
            return 1;
        }
        client.lines = 0;
        QElapsedTimer timer;
        timer.start();
        client.socket.write(request);
        if (!client.waitForLines(lines, 600000)) {
            std::fprintf(stderr, "not every line was answered\n");
            return 1;
        }
        socketBest = std::min(socketBest, timer.nsecsElapsed() / 1e6);

        SyncJournalDb *journal = folder->journalDb();
        timer.restart();
        int found = 0;
        for (const auto &path : qAsConst(paths)) {
            SyncJournalFileRecord record;
            if (journal->getFileRecord(path, &record) && record.isValid())
                ++found;
        }
        journalBest = std::min(journalBest, timer.nsecsElapsed() / 1e6);
        if (found != lines)
            std::fprintf(stderr, "journal found %d of %d\n", found, lines);
    }
    std::printf("RETRIEVE_FILE_STATUS x%d on one connection: %.1f ms; getFileRecord x%d: %.1f ms; ratio %.2f (target <= 4)\n", lines,
        socketBest, lines, journalBest, socketBest / journalBest);

    if (argc > 2 && qstrcmp(argv[2], "status") == 0)
        return 0;

    // --- Initial download with and without a client -------------------
    double withBest = 1e18;
    double withoutBest = 1e18;
    for (int round = 0; round < 3; ++round) {
        for (const bool withClient : { false, true }) {
            const QString path = work.path() + QStringLiteral("/run%1%2").arg(round).arg(withClient ? QLatin1Char('c') : QLatin1Char('n'));
            Folder *f = addFolder(folderMan, state, path);
            std::unique_ptr<Client> client;
            if (withClient) {
                client = std::make_unique<Client>(folderMan.socketApi()->serverPath());
                // The client has shown every directory.
                QByteArray shown;
                for (int d = 0; d * filesPerDirectory < files; ++d)
                    shown += "RETRIEVE_FILE_STATUS:" + (f->cleanPath() + QStringLiteral("/d%1/f.txt").arg(d)).toUtf8() + '\n';
                client->socket.write(shown);
                const int replies = 1 + (files + filesPerDirectory - 1) / filesPerDirectory;
                if (!QTest::qWaitFor([&client, replies] { return client->lines >= replies; }, 10000)) {
                    std::fprintf(stderr, "the client was not answered\n");
                    return 1;
                }
            }
            const double ms = runOnce(f);
            if (ms < 0) {
                std::fprintf(stderr, "run failed\n");
                return 1;
            }
            if (withClient) {
                withBest = std::min(withBest, ms);
                std::fprintf(stderr, "round %d: %.0f ms with a client (%lld lines)\n", round, ms, static_cast<long long>(client->lines));
            } else {
                withoutBest = std::min(withoutBest, ms);
                std::fprintf(stderr, "round %d: %.0f ms without a client\n", round, ms);
            }
            folderMan.removeFolder(f);
            QDir(path).removeRecursively();
        }
    }
    std::printf("initial sync of %d files: %.0f ms with a client that showed every directory, %.0f ms without; ratio %.2f (target <= 1.1)\n",
        files, withBest, withoutBest, withBest / withoutBest);
    return 0;
}
