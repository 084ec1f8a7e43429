// The activity stream's cost during a sync, in two parts.
//
// Memory: 10 000 and then 100 000 completed items of a folder reach the
// account's User through the progress dispatcher, as a sync reports them;
// printed is the heap the User holds afterwards against the heap the same
// rows take in a plain list (what the stream held before it kept only the
// newest file rows), with the rows the User's list has.
// Target: the User's heap the same for both counts, a small fraction of
// the list's.
//
// Time: an initial sync of many small files through the HTTP front end,
// once with the account's User turning every completed item into an
// activity row (with its preview and MIME look-up) and once with no User
// attached, same server, same run. Prints best-of times and the ratio.
// Target: the sync with the User within 1.3x of the sync without.
//
// Usage: test/common/with-xvfb.sh benchactivitystream [files] [rounds]
// Default: 10 000 files of 1 KiB, 3 rounds; 0 files measures memory only.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <malloc.h>
#include <memory>

#include "benchsyncsetup.h"
#include "davtree.h"
#include "folder.h"
#include "folderman.h"
#include "progressdispatcher.h"
#include "syncengine.h"
#include "testserver.h"
#include "tray/activitylistmodel.h"
#include "tray/user.h"

using namespace VYC;
using namespace BenchCommon;

namespace {

const QString user = QStringLiteral("bench");
const QString password = QStringLiteral("bench-pw");

// The heap in use, in KiB.
long heapInUseKiB()
{
    const struct mallinfo2 info = mallinfo2();
    return long((info.uordblks + info.hblkhd) / 1024);
}

// A downloaded new file, as the engine reports it when it is done.
SyncFileItemPtr syncedFile(int i)
{
    auto item = SyncFileItemPtr::create();
    item->_file = QStringLiteral("small/f%1.%2").arg(i, 6, 10, QLatin1Char('0')).arg(QLatin1String(i % 2 ? "txt" : "png"));
    item->_originalFile = item->_file;
    item->_status = SyncFileItem::Success;
    item->_instruction = QUARN_INSTRUCTION_NEW;
    item->_direction = SyncFileItem::Down;
    item->_type = ItemTypeFile;
    item->_size = 1024;
    return item;
}

struct MemoryFigures
{
    long userKiB = 0; // the heap a User holds after the items
    long listKiB = 0; // the same rows kept in a plain list
    int rows = 0; // rows of the User's list
};

// Feeds files completed items of folder to a new User of state. With all
// set, every row the User makes is also kept in *all.
MemoryFigures feedItems(const AccountStatePtr &state, Folder *folder, int files)
{
    MemoryFigures figures;
    QCoreApplication::processEvents();
    malloc_trim(0);
    const long before = heapInUseKiB();
    {
        auto u = std::make_unique<User>(state, true);
        for (int i = 0; i < files; ++i)
            emit ProgressDispatcher::instance()->itemCompleted(folder->alias(), syncedFile(i), ErrorCategory::NoError);
        QCoreApplication::processEvents();
        figures.rows = u->getActivityModel()->rowCount();
        figures.userKiB = heapInUseKiB() - before;
    }
    QCoreApplication::processEvents();

    // The reference: each row the User makes, kept.
    ActivityList all;
    {
        auto u = std::make_unique<User>(state, true);
        ActivityListModel *model = u->getActivityModel();
        QObject::connect(model, &QAbstractItemModel::rowsInserted, model,
            [model, &all](const QModelIndex &, int first, int last) {
                for (int row = first; row <= last; ++row)
                    all.append(model->activityList().at(row));
            });
        for (int i = 0; i < files; ++i)
            emit ProgressDispatcher::instance()->itemCompleted(folder->alias(), syncedFile(i), ErrorCategory::NoError);
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    figures.listKiB = heapInUseKiB() - before;
    if (all.size() != files)
        qFatal("the User made %d rows of %d files", int(all.size()), files);
    return figures;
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

    {
        Folder *f = addFolder(folderMan, state.data(), work, QStringLiteral("memory"), QStringLiteral("/small"));
        std::printf("%-24s %12s %12s %8s %8s\n", "completed items", "User's heap", "plain list", "ratio", "rows");
        for (const int n : { 10000, 100000 }) {
            const MemoryFigures m = feedItems(AccountStatePtr(state.data()), f, n);
            std::printf("%-24d %8ld KiB %8ld KiB %7.3fx %8d\n", n, m.userKiB, m.listKiB,
                m.listKiB > 0 ? double(m.userKiB) / double(m.listKiB) : 0.0, m.rows);
        }
        folderMan.removeFolder(f);
        app.processEvents();
    }
    if (files <= 0)
        return 0;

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
