// A server folder with many subfolders, listed over the test server's HTTP
// front end into the selective-sync tree and into the folder wizard's
// remote-folder tree. Each tree's fill time (from the listing's last byte
// to the last item) is printed next to the time the listing parser takes
// for the same reply in the same run; the target is at most 2x.
//   build/bin/benchwizardtrees [subfolders] [runs]

#include <QApplication>
#include <QElapsedTimer>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>

#include "account.h"
#include "benchhttpcredentials.h"
#include "configfile.h"
#include "davtree.h"
#include "folderwizard.h"
#include "httpfrontend.h"
#include "networkjobs.h"
#include "selectivesyncdialog.h"
#include "testserver.h"
#include "xmlnamespaces.h"

using namespace VYC;

namespace {

const QString user = QStringLiteral("bench");
const QString password = QStringLiteral("bench-password");

double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

// The raw body of a listing of the account's root with these properties,
// as the trees' listing jobs ask for it.
QByteArray fetchListing(const AccountPtr &account, const QByteArray &properties)
{
    QNetworkRequest req(account->davUrl());
    req.setRawHeader("Depth", "1");
    const QByteArray propfind = "<?xml version=\"1.0\" ?><d:propfind xmlns:d=\"DAV:\" xmlns:vy=\"" + QByteArray(XmlNamespaces::vy)
        + "\"><d:prop>" + properties + "</d:prop></d:propfind>";
    auto *reply = account->sendRawRequest("PROPFIND", account->davUrl(), req, propfind);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    return body;
}

double parseMs(const QByteArray &body, const QString &expectedPath)
{
    QElapsedTimer timer;
    timer.start();
    LsColXMLParser parser;
    QHash<QString, ExtraFolderInfo> infos;
    int folders = 0;
    QObject::connect(&parser, &LsColXMLParser::directoryListingSubfolders, [&folders](const QStringList &list) { folders = list.size(); });
    parser.parse(body, &infos, expectedPath);
    const double ms = timer.nsecsElapsed() / 1e6;
    if (folders <= 1)
        std::fprintf(stderr, "the listing held no subfolders\n");
    return ms;
}

// Runs start() and waits until the tree's first top-level item has
// `expected` children; returns the milliseconds from the listing reply's
// last byte to that moment, or -1.
template <typename Start>
double fillMs(QWidget *owner, QTreeWidget *tree, int expected, Start start)
{
    QElapsedTimer clock;
    clock.start();
    qint64 lastByte = -1;
    start();
    // The listing's reply reports its last byte.
    for (auto *job : owner->findChildren<LsColJob *>()) {
        if (auto *reply = job->reply()) {
            QObject::connect(reply, &QNetworkReply::downloadProgress, [&lastByte, &clock](qint64 received, qint64 total) {
                if (total < 0 || received == total)
                    lastByte = clock.nsecsElapsed();
            });
        }
    }
    while (!(tree->topLevelItem(0) && tree->topLevelItem(0)->childCount() == expected)) {
        if (clock.elapsed() > 120000)
            return -1;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    const qint64 filled = clock.nsecsElapsed();
    return lastByte < 0 ? -1 : (filled - lastByte) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int subfolders = argc > 1 ? QString::fromLatin1(argv[1]).toInt() : 10000;
    const int runs = argc > 2 ? QString::fromLatin1(argv[2]).toInt() : 5;

    QTemporaryDir conf;
    ConfigFile::setConfDir(conf.path());

    TestServer server;
    server.addUser(user, password);
    DavTree *tree = server.files(user);
    for (int i = 0; i < subfolders; ++i)
        tree->mkpath(QStringLiteral("folder-%1").arg(i, 5, 10, QLatin1Char('0')));
    HttpFrontEnd front(&server);
    QString error;
    if (!front.listen(0, &error)) {
        std::fprintf(stderr, "cannot listen: %s\n", qPrintable(error));
        return 1;
    }
    AccountPtr account = BenchCommon::httpAccount(front.url().toString(), user, password);

    const QByteArray selectiveBody = fetchListing(account, "<d:resourcetype/><vy:size/>");
    const QByteArray remoteBody = fetchListing(account, "<d:resourcetype/>");
    const QString expectedPath = account->davUrl().path(QUrl::FullyDecoded);

    QVector<double> selectiveParse, remoteParse, selective, remote;
    for (int run = 0; run < runs; ++run) {
        selectiveParse << parseMs(selectiveBody, expectedPath);
        remoteParse << parseMs(remoteBody, expectedPath);

        SelectiveSyncWidget widget(account);
        auto *selectiveTree = widget.findChild<QTreeWidget *>(QStringLiteral("selectiveSyncTree"));
        selective << fillMs(&widget, selectiveTree, subfolders, [&] { widget.setFolderInfo(QString(), QStringLiteral("root")); });

        FolderWizardRemotePath page(account);
        auto *remoteTree = page.findChild<QTreeWidget *>(QStringLiteral("folderTreeWidget"));
        remote << fillMs(&page, remoteTree, subfolders, [&] { page.initializePage(); });
    }

    std::printf("%d subfolders, median of %d runs, from the listing's last byte to the last tree item\n", subfolders, runs);
    const double sp = median(selectiveParse), rp = median(remoteParse);
    std::printf("selective-sync tree:  filled %8.1f ms, parse of the same reply %8.1f ms, ratio %.2f (target <= 2)\n",
        median(selective), sp, median(selective) / sp);
    std::printf("remote-folder page:   filled %8.1f ms, parse of the same reply %8.1f ms, ratio %.2f (target <= 2)\n",
        median(remote), rp, median(remote) / rp);
    return 0;
}
