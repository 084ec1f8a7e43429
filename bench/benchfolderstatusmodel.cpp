// The account page's folder list against the work it cannot avoid: with a
// server folder of many subfolders and a journal holding a few hundred
// black-list and undecided entries, LsColJob's parse of the listing alone is
// the reference for the model's work after the reply, for unchecking and
// re-checking the folder's root and for applying the check states. Then an
// initial sync of many small files through the HTTP front end, once with the
// folder list shown and once without it. Prints best-of times and ratios.
//
// Usage: test/common/with-xvfb.sh benchfolderstatusmodel [subfolders] [files] [rounds]
// Default: 10 000 subfolders, 10 000 files of 1 KiB, 4 rounds.
// Targets: each model figure within 2x of the parse; the sync with the list
// shown within 1.1x of the sync without.

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <cstdio>

#include "benchsyncsetup.h"
#include "davtree.h"
#include "folder.h"
#include "folderman.h"
#include "folderstatusdelegate.h"
#include "folderstatusmodel.h"
#include "folderstatusview.h"
#include "networkjobs.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "testserver.h"
#include "xmlnamespaces.h"

using namespace VYC;
using namespace BenchCommon;

namespace {

const QString user = QStringLiteral("bench");
const QString password = QStringLiteral("bench-pw");

void print(const char *what, double seconds, double reference)
{
    std::printf("%-48s %9.1f ms   %5.2fx\n", what, seconds * 1000, reference > 0 ? seconds / reference : 0.0);
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int subfolders = args.size() > 1 ? args.at(1).toInt() : 10000;
    const int files = args.size() > 2 ? args.at(2).toInt() : 10000;
    const int rounds = args.size() > 3 ? args.at(3).toInt() : 4;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    QTemporaryDir work;
    usePrivateHome(work);
    SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);

    ServerThread server(user, password);
    QByteArray listingBody;
    server.run([&](TestServer &s) {
        DavTree *tree = s.files(user);
        for (int i = 0; i < subfolders; ++i)
            tree->mkpath(QStringLiteral("big/d%1").arg(i, 5, 10, QLatin1Char('0')));
        for (int i = 0; i < files; ++i)
            tree->putFile(QStringLiteral("small/f%1.bin").arg(i, 5, 10, QLatin1Char('0')), QByteArray(1024, char('a' + i % 26)));

        // The listing the model asks for, as the server sends it.
        ServerRequest request;
        request.method = "PROPFIND";
        request.target = "/remote.php/dav/files/bench/big/";
        request.headers.append(qMakePair(QByteArray("Depth"), QByteArray("1")));
        request.headers.append(
            qMakePair(QByteArray("Authorization"), "Basic " + QString(user + QLatin1Char(':') + password).toUtf8().toBase64()));
        QBuffer body;
        body.setData("<?xml version=\"1.0\" ?><d:propfind xmlns:d=\"DAV:\" xmlns:vy=\"" + QByteArray(XmlNamespaces::vy)
            + "\"><d:prop><d:resourcetype/><vy:size/><vy:permissions/><vy:fileid/></d:prop></d:propfind>");
        body.open(QIODevice::ReadOnly);
        request.body = &body;
        listingBody = s.handle(request).body;
    });
    std::printf("listing of %d subfolders: %lld bytes\n", subfolders, qint64(listingBody.size()));

    const auto state = connectedAccount(server, user, password);
    const AccountPtr account = state->account();

    FolderMan folderMan;
    folderMan.setSyncEnabled(false);
    folderMan.setEtagPollInterval(std::chrono::hours(1));
    Folder *big = addFolder(folderMan, state.data(), work, QStringLiteral("big"), QStringLiteral("/big"));
    // A few hundred entries of each list, spread over the subfolders.
    QStringList blackList;
    QStringList undecided;
    for (int i = 0; i < subfolders; i += 40)
        blackList << QStringLiteral("d%1/").arg(i, 5, 10, QLatin1Char('0'));
    for (int i = 13; i < subfolders; i += 40)
        undecided << QStringLiteral("d%1/").arg(i, 5, 10, QLatin1Char('0')) << QStringLiteral("d%1/sub/").arg(i + 1, 5, 10, QLatin1Char('0'));
    std::printf("journal: %lld black-list and %lld undecided entries\n", qint64(blackList.size()), qint64(undecided.size()));

    // The page: the view shows the model through the delegate.
    QWidget page;
    page.resize(700, 600);
    auto *layout = new QVBoxLayout(&page);
    auto *view = new FolderStatusView(&page);
    layout->addWidget(view);
    auto *delegate = new FolderStatusDelegate;
    delegate->setParent(&page);
    auto *model = new FolderStatusModel;
    model->setAccountState(state.data());
    model->setParent(&page);
    view->setModel(model);
    view->setItemDelegate(delegate);
    page.show();

    const QString expectedPath = QStringLiteral("/remote.php/dav/files/bench/big/");
    QVector<double> parseTimes, modelTimes, toggleTimes, applyTimes;
    for (int round = 0; round < rounds; ++round) {
        big->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, blackList);
        big->journalDb()->setSelectiveSyncList(SyncJournalDb::UndecidedList, undecided);
        big->journalDb()->setSelectiveSyncList(SyncJournalDb::WhiteList, {});
        model->resetFolders();
        const QModelIndex root = model->index(0, 0);

        // The parse alone.
        {
            LsColXMLParser parser;
            QHash<QString, ExtraFolderInfo> infos;
            QElapsedTimer t;
            t.start();
            if (!parser.parse(listingBody, &infos, expectedPath))
                qFatal("the listing does not parse");
            parseTimes << t.nsecsElapsed() / 1e9;
        }

        // The same parse feeding the model, as LsColJob does: the model's
        // work is what it adds to the parse.
        {
            auto *info = model->infoForIndex(root);
            info->resetSubs(model, root);
            auto *job = new LsColJob(account, QStringLiteral("/big/"), model);
            info->_fetchingJob = job;
            job->setProperty("vy_parentIndex", QVariant::fromValue(QPersistentModelIndex(root)));
            QObject::connect(job, SIGNAL(directoryListingSubfolders(QStringList)), model, SLOT(slotUpdateDirectories(QStringList)));
            QObject::connect(job, SIGNAL(directoryListingIterated(QString, QMap<QString, QString>)), model,
                SLOT(slotGatherPermissions(QString, QMap<QString, QString>)));
            QObject::connect(job, SIGNAL(directoryListingIterated(QString, QMap<QString, QString>)), model,
                SLOT(slotGatherEncryptionStatus(QString, QMap<QString, QString>)));
            LsColXMLParser parser;
            QObject::connect(&parser, &LsColXMLParser::directoryListingSubfolders, job, &LsColJob::directoryListingSubfolders);
            QObject::connect(&parser, &LsColXMLParser::directoryListingIterated, job, &LsColJob::directoryListingIterated);
            QElapsedTimer t;
            t.start();
            parser.parse(listingBody, &job->_extraFolderInfos, expectedPath);
            // Parse and model together; the model's share is the difference
            // of the best times, which the machine's noise disturbs least.
            modelTimes << t.nsecsElapsed() / 1e9;
            if (qEnvironmentVariableIsSet("BENCH_VERBOSE"))
                std::fprintf(stderr, "round %d: parse %.1f ms, model %.1f ms, rows %d, fetched %d\n", round,
                    parseTimes.last() * 1000, (modelTimes.last() - parseTimes.last()) * 1000, model->rowCount(root),
                    int(info->_fetched));
            if (model->rowCount(root) != subfolders)
                qFatal("the model shows %d rows, not %d", model->rowCount(root), subfolders);
            job->deleteLater();
        }
        view->expand(root);
        app.processEvents();

        // Unchecking and re-checking the root.
        {
            QElapsedTimer t;
            t.start();
            model->setData(root, Qt::Unchecked, Qt::CheckStateRole);
            model->setData(root, Qt::Checked, Qt::CheckStateRole);
            app.processEvents();
            toggleTimes << t.nsecsElapsed() / 1e9;
        }

        // Applying: every 50th subfolder unchecked.
        for (int i = 0; i < subfolders; i += 50)
            model->setData(model->index(i, 0, root), Qt::Unchecked, Qt::CheckStateRole);
        {
            QElapsedTimer t;
            t.start();
            model->slotApplySelectiveSync();
            app.processEvents();
            applyTimes << t.nsecsElapsed() / 1e9;
        }
        folderMan.scheduleQueue(); // the apply queued the folder; nothing runs
    }

    std::printf("\n");
    const double parse = best(parseTimes);
    print("LsColJob parse of the listing (reference)", parse, parse);
    print("model's work after the reply", best(modelTimes) - parse, parse);
    print("unchecking and re-checking the root", best(toggleTimes), parse);
    print("applying the check states", best(applyTimes), parse);

    // A sync of many small files, with the list shown and without it.
    QVector<double> withList, withoutList;
    for (int round = 0; round < rounds; ++round) {
        // Alternating which goes first evens out a warming server.
        const QList<bool> order = round % 2 ? QList<bool>{ true, false } : QList<bool>{ false, true };
        for (const bool shown : order) {
            Folder *f = addFolder(folderMan, state.data(), work, QStringLiteral("small-%1-%2").arg(round).arg(shown),
                QStringLiteral("/small"));
            if (shown) {
                model->resetFolders();
                page.show();
            } else {
                page.hide();
                model->setParent(nullptr);
                delete model;
                model = nullptr;
            }
            QElapsedTimer t;
            t.start();
            syncToTheEnd(f, 300000);
            (shown ? withList : withoutList) << t.nsecsElapsed() / 1e9;
            if (qEnvironmentVariableIsSet("BENCH_VERBOSE"))
                std::fprintf(stderr, "round %d, list %s: %.1f ms\n", round, shown ? "shown" : "absent", t.nsecsElapsed() / 1e6);
            expectFiles(f, files);
            if (!shown) {
                model = new FolderStatusModel;
                model->setAccountState(state.data());
                model->setParent(&page);
                view->setModel(model);
            }
            // As the account page does when the folder list changes.
            folderMan.removeFolder(f);
            model->resetFolders();
            app.processEvents();
        }
    }
    std::printf("\n");
    const double without = best(withoutList);
    print("sync of the small files without the list", without, without);
    print("the same sync with the list shown", best(withList), without);
    printMedianRatio(withList, withoutList);

    page.hide();
    return 0;
}
