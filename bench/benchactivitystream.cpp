// The activity stream's cost during a sync: an initial sync of many small
// files through the HTTP front end, once with the account's User turning
// every completed item into an activity row (with its preview and MIME
// look-up) and once with no User attached, same server, same run. Prints
// best-of times and the ratio.
//
// Usage: test/common/with-xvfb.sh benchactivitystream [files] [rounds]
// Default: 10 000 files of 1 KiB, 3 rounds.
// Target: the sync with the User within 1.3x of the sync without.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "accountstatetesting.h"
#include "davtree.h"
#include "folder.h"
#include "folderman.h"
#include "httpfrontend.h"
#include "syncengine.h"
#include "testserver.h"
#include "tray/activitylistmodel.h"
#include "tray/user.h"

using namespace VYC;

namespace {

const QString user = QStringLiteral("bench");
const QString password = QStringLiteral("bench-pw");

void onThreadOf(QObject *context, const std::function<void()> &f)
{
    QMetaObject::invokeMethod(context, f, Qt::BlockingQueuedConnection);
}

bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    QTimer tick;
    tick.start(50);
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

double best(const QVector<double> &values)
{
    return values.isEmpty() ? -1 : *std::min_element(values.begin(), values.end());
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int files = args.size() > 1 ? args.at(1).toInt() : 10000;
    const int rounds = args.size() > 2 ? args.at(2).toInt() : 3;

    QTemporaryDir work;
    qputenv("HOME", QFile::encodeName(work.filePath(QStringLiteral("home"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(work.filePath(QStringLiteral("home/.config"))));
    QDir().mkpath(work.filePath(QStringLiteral("home")));
    SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);

    // The server answers on a thread of its own, as a real one would.
    QThread serverThread;
    serverThread.start();
    QObject serverContext;
    serverContext.moveToThread(&serverThread);
    TestServer *server = nullptr;
    HttpFrontEnd *front = nullptr;
    onThreadOf(&serverContext, [&] {
        server = new TestServer;
        server->addUser(user, password);
        withoutPushChannel(*server);
        front = new HttpFrontEnd(server);
        QString error;
        if (!front->listen(0, &error))
            qFatal("listen: %s", qPrintable(error));
        DavTree *tree = server->files(user);
        // Text files and pictures, so the rows get previews of both kinds.
        for (int i = 0; i < files; ++i) {
            const char *ext = i % 2 ? "txt" : "png";
            tree->putFile(QStringLiteral("small/f%1.%2").arg(i, 5, 10, QLatin1Char('0')).arg(QLatin1String(ext)),
                QByteArray(1024, char('a' + i % 26)));
        }
    });

    auto account = Account::create();
    account->setUrl(front->url());
    account->setDavUser(user);
    account->setCredentials(new TestCredentials(user, password));
    QJsonObject caps;
    onThreadOf(&serverContext, [&] { caps = server->capabilities(); });
    account->setCapabilities(caps.toVariantMap());
    QExplicitlySharedDataPointer<IdleAccountState> state(new IdleAccountState(account));
    state->setState(AccountState::Connected);

    FolderMan folderMan;
    folderMan.setSyncEnabled(false);
    folderMan.setEtagPollInterval(std::chrono::hours(1));

    QVector<double> withUser, withoutUser;
    for (int round = 0; round < rounds; ++round) {
        // Alternating which goes first evens out a warming server.
        const QList<bool> order = round % 2 ? QList<bool>{ true, false } : QList<bool>{ false, true };
        for (const bool attached : order) {
            const QString alias = QStringLiteral("small-%1-%2").arg(round).arg(attached);
            const QString local = work.filePath(alias);
            QDir().mkpath(local);
            FolderDefinition def;
            def.alias = alias;
            def.localPath = FolderDefinition::prepareLocalPath(local);
            def.targetPath = FolderDefinition::prepareTargetPath(QStringLiteral("/small"));
            Folder *f = folderMan.addFolder(state.data(), def);
            if (!f)
                qFatal("cannot add the sync folder");
            std::unique_ptr<User> u;
            if (attached)
                u = std::make_unique<User>(AccountStatePtr(state.data()), true);
            bool finished = false;
            const auto connection = QObject::connect(f, &Folder::syncFinished, [&] { finished = true; });
            QElapsedTimer t;
            t.start();
            f->startSync();
            if (!waitFor([&] { return finished; }, 600000))
                qFatal("the sync does not end (busy %d, status %d)", int(f->isBusy()), int(f->syncResult().status()));
            // Rows queued behind the end of the run count too.
            app.processEvents();
            (attached ? withUser : withoutUser) << t.nsecsElapsed() / 1e9;
            QObject::disconnect(connection);
            const int got = QDir(f->path()).entryList(QDir::Files).size();
            if (got != files)
                qFatal("the sync brought %d files, not %d", got, files);
            if (attached) {
                const int rows = u->getActivityModel()->rowCount();
                if (rows == 0)
                    qFatal("the User made no rows");
                std::fprintf(stderr, "round %d: %d rows\n", round, rows);
            }
            std::fprintf(stderr, "round %d, User %s: %.1f ms\n", round, attached ? "attached" : "absent", t.nsecsElapsed() / 1e6);
            u.reset();
            folderMan.removeFolder(f);
            app.processEvents();
        }
    }

    const double without = best(withoutUser);
    const double with = best(withUser);
    std::printf("\n%-48s %9.1f ms\n", "initial sync without a User", without * 1000);
    std::printf("%-48s %9.1f ms   %5.2fx\n", "the same sync with the User making rows", with * 1000, with / without);
    QVector<double> ratios;
    for (int i = 0; i < qMin(withUser.size(), withoutUser.size()); ++i)
        ratios << withUser.at(i) / withoutUser.at(i);
    std::sort(ratios.begin(), ratios.end());
    if (!ratios.isEmpty())
        std::printf("%-48s %9s      %5.2fx\n", "median ratio of the rounds", "", ratios.at(ratios.size() / 2));

    onThreadOf(&serverContext, [&] {
        delete front;
        delete server;
    });
    serverThread.quit();
    serverThread.wait();
    return 0;
}
