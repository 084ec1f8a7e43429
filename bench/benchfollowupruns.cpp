// How often the folders of one account run while files are saved, with the
// server announcing every change over its push channel (as a server does
// for this program's own uploads too). One account, two folders on the
// test server (in this process, over HTTP on loopback): in the first, an
// editor saves a document every 3 s (a new file, renamed over the old one)
// and a log file is rewritten every second; in the second nothing changes.
// The real folder watcher, the default minimum age of an upload and the
// scheduler's own delays. Prints the runs per minute of each folder, the
// files that went up and the rows with a warning or an error the activity
// list got, over the measured time.
//
// Run it against another build's, in turn, with farm-bench (the figures
// are the program's own; each command keeps them in a file of its own):
//   farm-bench -n 3 --warmup 0 --timeout 900 --vs "sh -c 'exec BASE/bin/benchfollowupruns 45 >>/tmp/b.txt 2>&1'"
//       -- sh -c "exec build/bin/benchfollowupruns 45 >>/tmp/a.txt 2>&1"
// and compare the runs per minute the two files hold.
//
// Usage: benchfollowupruns [seconds measured] (default 60)

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

#include "accountstatetesting.h"
#include "configfile.h"
#include "davtree.h"
#include "folder.h"
#include "folderman.h"
#include "httpfrontend.h"
#include "progressdispatcher.h"
#include "pushnotifications.h"
#include "pushserver.h"
#include "syncengine.h"
#include "testserver.h"

using namespace VYC;

namespace {

const QString user = QStringLiteral("bench");
const QString password = QStringLiteral("bench-pw");

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size() && f.flush();
}

// Runs the event loop until done() holds or the time is up.
bool waitFor(const std::function<bool()> &done, int msecs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > msecs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "*.info=false;*.debug=false;*.warning=false");
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 60;
    QTemporaryDir conf;
    ConfigFile::setConfDir(conf.path());

    TestServer server;
    server.addUser(user, password);
    server.files(user)->mkpath(QStringLiteral("edited"));
    server.files(user)->mkpath(QStringLiteral("still"));
    HttpFrontEnd front(&server);
    QString error;
    if (!front.listen(0, &error)) {
        std::fprintf(stderr, "listen: %s\n", qPrintable(error));
        return 1;
    }
    PushServer push(&server);
    push.attach(&front);
    QJsonObject caps = server.capabilities();
    QJsonObject notifyPush = caps.value(QStringLiteral("notify_push")).toObject();
    QJsonObject endpoints = notifyPush.value(QStringLiteral("endpoints")).toObject();
    endpoints.insert(QStringLiteral("websocket"), push.url().toString());
    notifyPush.insert(QStringLiteral("endpoints"), endpoints);
    caps.insert(QStringLiteral("notify_push"), notifyPush);
    server.setCapabilities(caps);

    auto account = Account::create();
    account->setUrl(front.url());
    account->setDavUser(user);
    account->setCredentials(new TestCredentials(user, password));
    QExplicitlySharedDataPointer<IdleAccountState> state(new IdleAccountState(account));
    state->setState(AccountState::Connected);

    FolderMan folderMan;
    QTemporaryDir work;
    QHash<QString, Folder *> folders;
    for (const QString &name : { QStringLiteral("edited"), QStringLiteral("still") }) {
        const QString localPath = work.path() + QLatin1Char('/') + name;
        QDir().mkpath(localPath);
        FolderDefinition def;
        def.alias = name;
        def.localPath = FolderDefinition::prepareLocalPath(localPath);
        def.targetPath = QLatin1Char('/') + name;
        def.journalPath = QStringLiteral(".sync_journal.db");
        folders.insert(name, folderMan.addFolder(state.data(), def));
    }
    account->setCapabilities(caps.toVariantMap());
    emit folderMan.folderListChanged(folderMan.map());
    if (!waitFor([&] { return account->pushNotifications() && account->pushNotifications()->isReady(); }, 20000)) {
        std::fprintf(stderr, "the push channel did not connect\n");
        return 1;
    }
    Folder *edited = folders.value(QStringLiteral("edited"));
    Folder *still = folders.value(QStringLiteral("still"));
    // The first runs, for the connection's own notice, end first.
    folderMan.scheduleAllFolders();
    if (!waitFor([&] { return folderMan.scheduleQueue().isEmpty() && !folderMan.isAnySyncRunning(); }, 20000)) {
        std::fprintf(stderr, "the first runs did not end\n");
        return 1;
    }

    QHash<Folder *, int> runs;
    for (auto *f : { edited, still })
        QObject::connect(f, &Folder::syncStarted, &app, [&runs, f] { ++runs[f]; });
    int warningRows = 0;
    QObject::connect(ProgressDispatcher::instance(), &ProgressDispatcher::itemCompleted, &app,
        [&warningRows](const QString &, const SyncFileItemPtr &item) {
            if (item->_instruction != QUARN_INSTRUCTION_NONE && item->_instruction != QUARN_INSTRUCTION_UPDATE_METADATA
                && Progress::isWarningKind(item->_status))
                ++warningRows;
        });
    int uploads = 0;
    QObject::connect(&server, &TestServer::requestHandled, &app, [&uploads](const LoggedRequest &entry) {
        if ((entry.method == "PUT" || entry.method == "POST") && entry.status >= 200 && entry.status < 300)
            ++uploads;
    });

    // The editor: a new file renamed over the document, every 3 s.
    int saves = 0;
    QTimer editor;
    editor.setInterval(3000);
    QObject::connect(&editor, &QTimer::timeout, &app, [&] {
        const QString document = edited->path() + QStringLiteral("report.txt");
        const QString temporary = edited->path() + QStringLiteral(".report.txt.swp");
        writeFile(temporary, QByteArray("report, save ") + QByteArray::number(++saves) + '\n');
        QFile::remove(document);
        QFile::rename(temporary, document);
    });
    // The log: rewritten in place every second.
    int lines = 0;
    QTimer logger;
    logger.setInterval(1000);
    QObject::connect(&logger, &QTimer::timeout, &app, [&] {
        writeFile(edited->path() + QStringLiteral("service.log"), QByteArray("line ") + QByteArray::number(++lines) + '\n');
    });
    editor.start();
    logger.start();

    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    editor.stop();
    logger.stop();

    const double minutes = seconds / 60.0;
    std::printf("%d s with an editor saving every 3 s and a file rewritten every second:\n", seconds);
    std::printf("  runs per minute, folder with the edits: %.1f\n", runs.value(edited) / minutes);
    std::printf("  runs per minute, folder of the same account with no change: %.1f\n", runs.value(still) / minutes);
    std::printf("  uploads per minute: %.1f\n", uploads / minutes);
    std::printf("  activity rows with a warning or an error per minute: %.1f\n", warningRows / minutes);
    std::fflush(stdout);
    return 0;
}
