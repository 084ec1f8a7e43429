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

#include <cstdio>
#include <memory>

#include "benchsyncsetup.h"
#include "davtree.h"
#include "folder.h"
#include "folderman.h"
#include "syncengine.h"
#include "testserver.h"
#include "tray/activitylistmodel.h"
#include "tray/user.h"

using namespace VYC;
using namespace BenchCommon;

namespace {

const QString user = QStringLiteral("bench");
const QString password = QStringLiteral("bench-pw");

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int files = args.size() > 1 ? args.at(1).toInt() : 10000;
    const int rounds = args.size() > 2 ? args.at(2).toInt() : 3;

    QTemporaryDir work;
    usePrivateHome(work);
    SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);

    ServerThread server(user, password);
    server.run([&](TestServer &s) {
        DavTree *tree = s.files(user);
        // Text files and pictures, so the rows get previews of both kinds.
        for (int i = 0; i < files; ++i) {
            const char *ext = i % 2 ? "txt" : "png";
            tree->putFile(QStringLiteral("small/f%1.%2").arg(i, 5, 10, QLatin1Char('0')).arg(QLatin1String(ext)),
                QByteArray(1024, char('a' + i % 26)));
        }
    });
    const auto state = connectedAccount(server, user, password);

    FolderMan folderMan;
    folderMan.setSyncEnabled(false);
    folderMan.setEtagPollInterval(std::chrono::hours(1));

    QVector<double> withUser, withoutUser;
    for (int round = 0; round < rounds; ++round) {
        // Alternating which goes first evens out a warming server.
        const QList<bool> order = round % 2 ? QList<bool>{ true, false } : QList<bool>{ false, true };
        for (const bool attached : order) {
            Folder *f = addFolder(folderMan, state.data(), work, QStringLiteral("small-%1-%2").arg(round).arg(attached),
                QStringLiteral("/small"));
            std::unique_ptr<User> u;
            if (attached)
                u = std::make_unique<User>(AccountStatePtr(state.data()), true);
            QElapsedTimer t;
            t.start();
            syncToTheEnd(f, 600000);
            // Rows queued behind the end of the run count too.
            app.processEvents();
            (attached ? withUser : withoutUser) << t.nsecsElapsed() / 1e9;
            expectFiles(f, files);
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
    printMedianRatio(withUser, withoutUser);
    return 0;
}
