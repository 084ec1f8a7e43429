// The share list of an item with many shares: the time from the parsed
// share listing to a complete sorted share list, with a listener that reads
// the recipients on each announcement as the search field's binding does,
// against the share manager's own parse of the same reply, in the same run
// on the in-process test server. Median of the rounds; the target is at
// most ten times the parse.
//   build/bin/benchsharemodel [shares] [rounds]

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

#include "accountstate.h"
#include "benchcredentials.h"
#include "configfile.h"
#include "davtree.h"
#include "filedetails/sharemodel.h"
#include "filedetails/sortedsharemodel.h"
#include "folder.h"
#include "folderman.h"
#include "sharemanager.h"
#include "testserver.h"

using namespace VYC;

namespace {

// The using declaration lets main set the state by hand, and the empty override means a
// connectivity check does nothing to it.
class StillAccountState : public AccountState
{
public:
    using AccountState::AccountState;
    using AccountState::setState;
    void checkConnectivity() override {}
};

// A listing of `count` shares of alice's item: mostly users, then groups,
// e-mail recipients and labelled links.
QJsonDocument listing(int count)
{
    QJsonArray data;
    for (int i = 0; i < count; ++i) {
        // Each block of 40 holds one link (0), 29 users (1 to 29), six groups (30 to 35) and four
        // e-mail recipients (36 to 39). The default 2000 shares are thus 50 links, 1450 users, 300
        // groups and 200 e-mail recipients.
        const int kind = i % 40;
        QJsonObject share { { QStringLiteral("id"), QString::number(1000 + i) }, { QStringLiteral("uid_owner"), QStringLiteral("alice") },
            { QStringLiteral("displayname_owner"), QStringLiteral("Alice") }, { QStringLiteral("path"), QStringLiteral("/Docs") },
            { QStringLiteral("item_type"), QStringLiteral("folder") }, { QStringLiteral("permissions"), 19 } };
        if (kind == 0) {
            share.insert(QStringLiteral("share_type"), 3);
            share.insert(QStringLiteral("token"), QStringLiteral("tok%1").arg(i));
            // The labels count down while the ids count up: of 2000 shares the first link is "link
            // 2000" and the next "link 1960", so the listing does not arrive in label order.
            share.insert(QStringLiteral("label"), QStringLiteral("link %1").arg(count - i));
        } else {
            const int type = kind < 30 ? 0 : (kind < 36 ? 1 : 4);
            share.insert(QStringLiteral("share_type"), type);
            // The prime factor scatters the names: with 2000 shares, i = 1 gives r1919 and i = 2
            // gives r1838. No name repeats there, as 7919 and 2000 have no common factor.
            const QString who = type == 4 ? QStringLiteral("r%1@example.org").arg(i) : QStringLiteral("r%1").arg((i * 7919) % count);
            share.insert(QStringLiteral("share_with"), who);
            share.insert(QStringLiteral("share_with_displayname"), QStringLiteral("Recipient %1").arg(who));
        }
        data.append(share);
    }
    QJsonObject meta { { QStringLiteral("status"), QStringLiteral("ok") }, { QStringLiteral("statuscode"), 200 } };
    return QJsonDocument(QJsonObject { { QStringLiteral("ocs"), QJsonObject { { QStringLiteral("meta"), meta }, { QStringLiteral("data"), data } } } });
}

// Sorts its own copy, so the caller's order stays. Needs at least one value; of an even number it
// takes the upper middle one, of four the third.
double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

}

int main(int argc, char **argv)
{
    // Has to come before the QApplication, which picks its platform plugin when constructed;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Keeps log output below critical out of the measured times.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    // Text that is no number reads as 0 and is raised to 1, here and for the rounds: listing()
    // takes a remainder by count, and median() needs a value.
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 2000;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;

    QTemporaryDir conf, work;
    ConfigFile::setConfDir(conf.path());
    TestServer server;
    server.addUser(QStringLiteral("alice"), QStringLiteral("secret"));
    server.files(QStringLiteral("alice"))->mkpath(QStringLiteral("Docs"));
    // The model's own first listing is empty: every round builds its rows
    // from the same parsed listing.
    FaultRule empty;
    empty.method = "GET";
    empty.path = QRegularExpression(QStringLiteral("^/ocs/v2.php/apps/files_sharing/api/v1/shares$"));
    empty.status = 200;
    empty.body = R"({"ocs":{"meta":{"status":"ok","statuscode":200},"data":[]}})";
    server.addFault(empty);

    auto account = Account::create();
    account->setUrl(QUrl(QStringLiteral("https://cloud.example")));
    account->setDavUser(QStringLiteral("alice"));
    account->setCredentials(new BenchCommon::BenchCredentials<>(&server, QStringLiteral("alice"), QStringLiteral("secret")));
    QJsonObject caps = server.capabilities();
    // Without this entry the account is not told of a push service, whose traffic could fall into
    // the timed parts.
    caps.remove(QStringLiteral("notify_push"));
    account->setCapabilities(caps.toVariantMap());
    auto *state = new StillAccountState(account);
    state->setState(AccountState::Connected);
    // Declared ahead of folderMan and therefore destroyed after it, while the raw pointer is still
    // used for the folder and the models.
    AccountStatePtr statePtr(state);

    FolderMan folderMan;
    folderMan.setSyncEnabled(false);
    // The folder maps Alice to the server's root, so this directory corresponds to /Docs, the path
    // named in the listing.
    QDir().mkpath(work.filePath(QStringLiteral("Alice/Docs")));
    FolderDefinition def;
    def.alias = QStringLiteral("Alice");
    def.localPath = FolderDefinition::prepareLocalPath(work.filePath(QStringLiteral("Alice")));
    def.targetPath = FolderDefinition::prepareTargetPath(QStringLiteral("/"));
    if (!folderMan.addFolder(state, def)) {
        std::fprintf(stderr, "no folder\n");
        return 1;
    }
    const QJsonDocument reply = listing(count);

    QVector<double> parseMs, modelMs;
    int rows = 0, shareeReads = 0;
    for (int round = 0; round < rounds; ++round) {
        // The share manager's own parse of the reply.
        ShareManager manager(account);
        QList<SharePtr> parsed;
        QObject::connect(&manager, &ShareManager::sharesFetched, [&](const QList<SharePtr> &shares) { parsed = shares; });
        QElapsedTimer timer;
        timer.start();
        // Sender and receiver live in this thread, so the slot runs as a direct call and its time
        // is complete when the call returns. The lambda above keeps the shares, which the model is
        // given below.
        QMetaObject::invokeMethod(&manager, "slotSharesFetched", Q_ARG(QJsonDocument, reply));
        parseMs << timer.nsecsElapsed() / 1e6;

        ShareModel model;
        SortedShareModel sorted;
        sorted.setSourceModel(&model);
        // Reading sharees() is part of the measured cost. The counter goes up only when the list
        // is not empty, and it adds up over all rounds.
        QObject::connect(&model, &ShareModel::shareesChanged, [&] { shareeReads += model.sharees().size() > 0 ? 1 : 0; });
        model.setAccountState(state);
        model.setLocalPath(work.filePath(QStringLiteral("Alice/Docs")));
        QElapsedTimer wait;
        wait.start();
        // The model's own request needs the event loop to be answered. It has to be over before
        // the clock starts, or its empty reply could come in after the rows were built.
        while (!model.hasInitialShareFetchCompleted() && wait.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (!model.hasInitialShareFetchCompleted()) {
            std::fprintf(stderr, "the model's first listing did not arrive\n");
            return 1;
        }

        timer.restart();
        // The slot is found by its name and the argument's type name, hence the namespace written
        // out in Q_ARG. The sorted model is already attached, so what it does in answer to the
        // model's row signals counts too.
        QMetaObject::invokeMethod(&model, "slotSharesFetched", Q_ARG(QList<VYC::SharePtr>, parsed));
        modelMs << timer.nsecsElapsed() / 1e6;
        rows = sorted.rowCount();
    }

    const double parse = median(parseMs);
    const double build = median(modelMs);
    std::printf("shares %d, rows %d, rounds %d, recipient reads %d\n", count, rows, rounds, shareeReads);
    std::printf("share manager parse:        %8.2f ms (median)\n", parse);
    std::printf("listing to sorted list:     %8.2f ms (median)\n", build);
    std::printf("ratio %.2f (target at most 10)\n", build / parse);
    // Missing the target gives 2, apart from the 1 of a failed setup: a parse of 4 ms and a build
    // of 44 ms make a ratio of 11 and so return 2.
    return build / parse <= 10.0 ? 0 : 2;
}
