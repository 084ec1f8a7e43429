/*
 * Exercises ShareModel and its sorted view against a TestServer reached over HTTP, and checks both
 * the rows shown and the requests sent. Before each data row, init() builds server, HTTP front
 * end, folder manager, account and one synced folder; cleanup() takes them down again in
 * dependency order. A typical test prepares shares with makeShare(), opens the item with
 * modelFor(), clears the request log, triggers an edit and then compares rows, signals and logged
 * requests. Capabilities, server version, journal changes and fault rules must be in place before
 * the model is created or the request they affect is sent. The tests also share one flag that
 * makes random number generation fail.
 */
#include <QtTest>

#include <QAbstractItemModelTester>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTemporaryDir>

#include <dlfcn.h>

#include "accountstatetesting.h"
#include "configfile.h"
#include "davtree.h"
#include "filedetails/filedetails.h"
#include "filedetails/sharemodel.h"
#include "filedetails/sortedsharemodel.h"
#include "folder.h"
#include "folderman.h"
#include "httpfrontend.h"
#include "sharemanager.h"
#include "syncedfoldertesting.h"
#include "syncenginefixture.h"
#include "testserver.h"
#include "trayqml.h"
#include "xmlnamespaces.h"

using namespace VYC;
using namespace VYC::Test;

// The system random source, made to fail on demand: a generated password
// must then never reach the server.
namespace {
// Read by RAND_bytes below. Tests raise it just around the call that generates a password, and
// init() lowers it again, so a check that returns early cannot leave it set for the next test.
bool randomSourceFails = false;
}

// Defined in the executable, this takes the place of the OpenSSL function of the same name for
// dynamically resolved calls. Failure is reported as 0, as OpenSSL does, and leaves buf untouched.
// With the flag down, the call goes to the real function.
extern "C" int RAND_bytes(unsigned char *buf, int num)
{
    // The flag is read at each call, so a test can switch failure on and off around a single model
    // call.
    if (randomSourceFails)
        return 0;
    using Fn = int (*)(unsigned char *, int);
    // RTLD_NEXT searches the objects after this one, which finds the library's function; a default
    // lookup could return this very definition and recurse without end. Being static, the lookup
    // is done once.
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "RAND_bytes"));
    return real(buf, num);
}

// The share model of a real synchronised folder: an account connected to
// the test server over HTTP, a folder set up through the folder manager and
// synced once, so journal rows, file ids and permissions are the server's.
namespace {

// Path of the share listing. A single share lies one segment below it, so the pattern "^path$"
// hits listing and creation while "^path/" hits changes to one share.
const QString sharesApi = QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/shares");

// Runs one sync and spins the event loop until it ends. True means that syncFinished arrived
// within 30 seconds, not that the sync succeeded, which is why init() also looks for a synced
// file.
bool sync(Folder *folder)
{
    // The spy has to exist before startSync(), otherwise a signal emitted early would be missed
    // and the wait would run into its timeout.
    QSignalSpy finished(folder, &Folder::syncFinished);
    folder->prepareToSync();
    folder->startSync();
    return finished.wait(30000);
}

// Builds a rule that answers matching requests with a fixed status and body. The path is a regular
// expression, so callers anchor it with ^ and, where sub-paths must not match, with $.
FaultRule answerWith(const QByteArray &method, const QString &pathPattern, int status, const QByteArray &body, int times = -1)
{
    FaultRule rule;
    rule.method = method;
    rule.path = QRegularExpression(pathPattern);
    rule.status = status;
    rule.body = body;
    rule.times = times;
    return rule;
}

// Wraps data in the envelope of an OCS answer: a successful meta block next to the payload. Taking
// a QJsonValue lets callers pass an array, as a share listing needs.
QByteArray ocsBody(const QJsonValue &data)
{
    QJsonObject meta { { QStringLiteral("status"), QStringLiteral("ok") }, { QStringLiteral("statuscode"), 200 },
        { QStringLiteral("message"), QStringLiteral("OK") } };
    return QJsonDocument(QJsonObject { { QStringLiteral("ocs"), QJsonObject { { QStringLiteral("meta"), meta }, { QStringLiteral("data"), data } } } })
        .toJson(QJsonDocument::Compact);
}

// Puts props unescaped into a one-item multistatus. They must be well-formed XML and may use the
// prefixes d, vy and ocs, which the root element declares. The href is the fixed "/x", whatever
// path was asked for.
QByteArray propfindReply(const QByteArray &props)
{
    return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:vy=\"" + QByteArray(XmlNamespaces::vy) + "\" xmlns:ocs=\""
        + QByteArray(XmlNamespaces::ocs) + "\"><d:response><d:href>/x</d:href><d:propstat><d:prop>" + props
        + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
}

// Counts logged requests since the last clearRequestLog(). The path is compared as a prefix, so
// requests for single shares below a listing path count as well.
int countRequests(const TestServer &server, const QByteArray &method, const QString &pathPrefix)
{
    int n = 0;
    for (const auto &entry : server.requestLog()) {
        if (entry.method == method && entry.path.startsWith(pathPrefix))
            ++n;
    }
    return n;
}

// Returns the requests that change shares, in log order. GETs are left out because the model lists
// shares by itself, and those listings would upset the exact counts the tests make.
QList<LoggedRequest> sharingRequests(const TestServer &server)
{
    QList<LoggedRequest> list;
    for (const auto &entry : server.requestLog()) {
        if (entry.path.startsWith(sharesApi) && entry.method != "GET")
            list.append(entry);
    }
    return list;
}

// "type display" of every row, in row order.
QStringList rows(const QAbstractItemModel &model)
{
    QStringList list;
    for (int row = 0; row < model.rowCount(); ++row) {
        const auto idx = model.index(row, 0);
        list << QStringLiteral("%1 %2").arg(idx.data(ShareModel::ShareTypeRole).toInt()).arg(idx.data(Qt::DisplayRole).toString());
    }
    return list;
}

// Returns the first row of the type, or an invalid index if there is none. Reading data from an
// invalid index gives an invalid QVariant, so callers can chain data() and test the result. Works
// on the model and on its sorted view alike.
QModelIndex rowOfType(const QAbstractItemModel &model, int type)
{
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.index(row, 0).data(ShareModel::ShareTypeRole).toInt() == type)
            return model.index(row, 0);
    }
    return {};
}

// Gives a null pointer when no row has the type, because the invalid variant converts to a
// default-constructed SharePtr. Where two rows share a type, it is the first in row order.
SharePtr shareOfType(const QAbstractItemModel &model, int type)
{
    return rowOfType(model, type).data(ShareModel::ShareRole).value<SharePtr>();
}

// Shortens the expected row lists in the data tables, where a QStringList of literals would
// otherwise need a conversion for each entry.
QStringList L(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const char *text : texts)
        list << QString::fromUtf8(text);
    return list;
}

// Midnight UTC of the local calendar day that many days ahead, in milliseconds. UTC has no clock
// changes, so utcDayStart(7) is exactly 7 x 86,400,000 = 604,800,000 ms after utcDayStart(0).
qint64 utcDayStart(int daysFromToday)
{
    return QDateTime(QDate::currentDate().addDays(daysFromToday), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
}

}

// The configuration directory lasts for the whole run, while the other members are rebuilt for
// each data row. They are declared so that a user comes after what it uses, which makes implicit
// destruction run in the right direction too.
class TestShareModel : public QObject
{
    Q_OBJECT

    QTemporaryDir confDir;
    // Holds the local side of the synced folder, so it has to outlive the Folder working in it.
    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<TestServer> server;
    // Gets a plain pointer to the server and therefore must be destroyed before it.
    std::unique_ptr<HttpFrontEnd> front;
    std::unique_ptr<FolderMan> folderMan;
    AccountStatePtr state;
    // Not owned here: the folder manager deletes it in cleanup(), after which the pointer is set
    // back to null.
    Folder *folder = nullptr;

    // Usable between init() and cleanup() only, since it dereferences the account state.
    AccountPtr account() const { return state->account(); }
    // Turns a path relative to the sync root into an absolute local one. The separator is added
    // here, so rel starts without a slash, unlike the server paths given to makeShare().
    QString local(const QString &rel) const { return folder->cleanPath() + QLatin1Char('/') + rel; }

    // Changes the sharing capabilities on the server and in the account.
    void setSharingCaps(const std::function<void(QJsonObject &)> &change)
    {
        // QJsonObject is a value type: the lookups return copies, and a change reaches the server
        // only because each level is inserted back into its parent.
        QJsonObject caps = server->capabilities();
        QJsonObject sharing = caps.value(QStringLiteral("files_sharing")).toObject();
        change(sharing);
        caps.insert(QStringLiteral("files_sharing"), sharing);
        // The server comes first because the account's capabilities are then derived from it. In
        // the reverse order the account would keep the previous set and client and server would
        // disagree.
        server->setCapabilities(caps);
        account()->setCapabilities(capabilitiesOf(*server));
    }

    // A model of the item, with its first answers in.
    std::unique_ptr<ShareModel> modelFor(const QString &rel, bool expectListing = true)
    {
        // The wait ends when no fetch is running and, unless expectListing is false, the first
        // listing has arrived. A timeout gives just a warning and still returns the model, so the
        // failure shows in the caller's own checks.
        auto model = std::make_unique<ShareModel>();
        // The tester is a child of the model and is deleted with it. It fails the test as soon as
        // the model breaks the rules of QAbstractItemModel, for instance with wrong row
        // insertions.
        new QAbstractItemModelTester(model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest, model.get());
        model->setAccountState(state.data());
        model->setLocalPath(local(rel));
        if (!QTest::qWaitFor([&] { return !model->fetchOngoing() && (!expectListing || model->hasInitialShareFetchCompleted()); }, 10000))
            qWarning() << "the model's first answers did not arrive";
        return model;
    }

    // Creates a share through its own ShareManager, past any model, so that a model opened later
    // learns of it from the server's listing. The path is a server path with a leading slash. For
    // a link, the recipient argument is ignored.
    SharePtr makeShare(const QString &path, Share::ShareType type, const QString &with = QString(), const QString &password = QString())
    {
        ShareManager manager(account());
        // Links are announced by a signal of their own with a different pointer type, so both
        // signals are watched and whichever fires supplies the result.
        QSignalSpy made(&manager, &ShareManager::shareCreated);
        QSignalSpy link(&manager, &ShareManager::linkShareCreated);
        if (type == Share::TypeLink)
            manager.createLinkShare(path, QString(), password);
        else
            manager.createShare(path, type, with, Share::PermissionsDefault, password);
        // Refusals are not listened for: one simply lets the 5 seconds run out and yields null.
        // Callers therefore wrap the result in QVERIFY.
        if (!QTest::qWaitFor([&] { return !made.isEmpty() || !link.isEmpty(); }, 5000))
            return {};
        return made.isEmpty() ? SharePtr(link.first().first().value<QSharedPointer<LinkShare>>()) : made.first().first().value<SharePtr>();
    }

private slots:
    void initTestCase()
    {
        // QSignalSpy can record arguments of these types only when they are registered with the
        // meta-type system. QVector<int> is the role list of dataChanged.
        qRegisterMetaType<SharePtr>();
        qRegisterMetaType<ShareePtr>();
        qRegisterMetaType<QList<SharePtr>>();
        qRegisterMetaType<QSharedPointer<LinkShare>>();
        qRegisterMetaType<QVector<int>>();
        // Points the configuration at a temporary directory before any FolderMan exists, which
        // keeps the settings of the user running the test out of it.
        QVERIFY(ConfigFile::setConfDir(confDir.path()));
        FolderMan::Timing timing;
        // Replaces the delay before a scheduled sync with one hour, 3,600,000 ms, far longer than
        // a test takes. Syncs thus happen when sync() asks for them and do not add requests to the
        // log in the middle of a count.
        timing.startDelay = [](std::chrono::milliseconds) { return std::chrono::milliseconds(std::chrono::hours(1)); };
        FolderMan::setTiming(timing);
    }

    // The timing is static and outlives the individual FolderMan objects, so the default values
    // are put back once at the end.
    void cleanupTestCase() { FolderMan::setTiming({}); }

    // Runs before each data row, not once per function, so no share, capability or fault rule
    // carries over from one row to the next.
    void init()
    {
        randomSourceFails = false;
        work = std::make_unique<QTemporaryDir>();
        server = std::make_unique<TestServer>();
        QVERIFY(server->addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A.")));
        QVERIFY(server->addUser(QStringLiteral("bo"), QStringLiteral("secret"), QStringLiteral("Bo B.")));
        QVERIFY(server->addUser(QStringLiteral("cy"), QStringLiteral("secret"), QStringLiteral("Cy C.")));
        auto *files = server->files(QStringLiteral("alice"));
        files->putFile(QStringLiteral("Docs/d.txt"), "doc");
        files->putFile(QStringLiteral("Docs/sub/e.txt"), "e");
        files->putFile(QStringLiteral("Closed/c.txt"), "c");
        // This permission string has no R, the letter that allows sharing. The file serves as the
        // one item whose listing must be held back until a PROPFIND answer grants the right.
        files->find(QStringLiteral("Closed/c.txt"))->permissions = QStringLiteral("GDNVW");
        withoutPushChannel(*server);
        front = std::make_unique<HttpFrontEnd>(server.get());
        QString error;
        // Port 0 lets the system pick a free port. The URL is known only once listening has begun,
        // so the account is set up after this.
        QVERIFY2(front->listen(0, &error), qPrintable(error));
        folderMan = std::make_unique<FolderMan>();
        // Switched off before the folder is added, so the manager does not start a sync of its own
        // next to the one below.
        folderMan->setSyncEnabled(false);

        state = connectedAccountState(*server, front->url(), QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A."));
        folder = addRootFolder(*folderMan, state.data(), work->filePath(QStringLiteral("Alice")));
        QVERIFY(folder);
        // The sync fills the journal from which the model later reads type, file id and
        // permissions. The file check that follows proves that the sync really brought the content
        // down.
        QVERIFY(sync(folder));
        QVERIFY(QFile::exists(local(QStringLiteral("Docs/d.txt"))));
        // Drops the requests of logging in and syncing, so the tests count from zero.
        server->clearRequestLog();
    }

    void cleanup()
    {
        // Folders go first, while account, server and local directory still exist. The front end
        // goes before the server it points to, and the temporary directory last, once nothing
        // works in it any more.
        folderMan->unloadAndDeleteAllFolders();
        folderMan.reset();
        folder = nullptr;
        state.reset();
        front.reset();
        server.reset();
        work.reset();
    }

    // What a file and a folder show: their own shares, the placeholder link
    // while there is no link, the internal link, the type from the journal.
    void rowsOfAnItem_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("withLink");
        QTest::addColumn<int>("itemType");
        QTest::addColumn<QStringList>("expected");

        // The test itself shares each item with bo, hence the user row here too. The numbers are
        // share types; the negative ones, -1 for the placeholder link and -2 for the internal
        // link, are rows added by the model rather than shares on the server.
        QTest::newRow("file without shares") << "Docs/d.txt" << false << int(ShareModel::SharedItemTypeFile)
                                             << L({ "0 Bo B.", "-1 Link share", "-2 Internal link" });
        QTest::newRow("folder with a link") << "Docs" << true << int(ShareModel::SharedItemTypeFolder)
                                            << L({ "3 Share link", "0 Bo B.", "-2 Internal link" });
    }

    void rowsOfAnItem()
    {
        QFETCH(QString, path);
        QFETCH(bool, withLink);
        QFETCH(int, itemType);
        QFETCH(QStringList, expected);

        // A real link must take the place of the placeholder, which is why the expected list for
        // the folder has a row of type 3 and none of type -1.
        if (withLink)
            QVERIFY(makeShare(QLatin1Char('/') + path, Share::TypeLink));
        QVERIFY(makeShare(QLatin1Char('/') + path, Share::TypeUser, QStringLiteral("bo")));
        auto model = modelFor(path);
        // Waiting for the count comes first, as the internal link and the listing arrive in
        // separate answers. That also leaves the row order open, so both lists are sorted before
        // they are compared; ordering is the business of SortedShareModel.
        QTRY_COMPARE(model->rowCount(), expected.size());
        auto got = rows(*model);
        auto want = expected;
        got.sort();
        want.sort();
        QCOMPARE(got, want);
        QCOMPARE(model->index(0).data(ShareModel::SharedItemTypeRole).toInt(), itemType);
        const auto internal = rowOfType(*model, Share::TypeInternalLink);
        const auto fileId = server->files(QStringLiteral("alice"))->find(path)->id;
        // Compares just the end of the link, because the host part holds a port that changes with
        // each run.
        QVERIFY2(internal.data(ShareModel::LinkRole).toString().endsWith(QStringLiteral("/f/%1").arg(fileId)),
            qPrintable(internal.data(ShareModel::LinkRole).toString()));
        QVERIFY(model->canShare());
        // Counts recipients, not rows: link, placeholder and internal link do not add to it, so
        // both data rows expect 1.
        QCOMPARE(model->sharees().size(), 1);
    }

    // A listing also holding another owner's share shows none of it.
    void anotherOwnersShareNeverShows()
    {
        const auto mine = makeShare(QStringLiteral("/Docs/d.txt"), Share::TypeUser, QStringLiteral("bo"));
        QVERIFY(mine);
        QJsonArray listing;
        // The loop variable is a copy, so each real share is appended unchanged and then once more
        // with another id, owner and recipient. One share gives a listing of two entries, the
        // second of which must vanish.
        for (auto share : server->sharingApi().shares()) {
            listing.append(share);
            share.insert(QStringLiteral("id"), QStringLiteral("999"));
            share.insert(QStringLiteral("uid_owner"), QStringLiteral("cy"));
            share.insert(QStringLiteral("share_with"), QStringLiteral("cy"));
            listing.append(share);
        }
        server->addFault(answerWith("GET", QStringLiteral("^%1$").arg(sharesApi), 200, ocsBody(listing)));
        auto model = modelFor(QStringLiteral("Docs/d.txt"));
        // Three rows are bo's share, the placeholder and the internal link; the foreign entry
        // would be a fourth.
        QTRY_COMPARE(model->rowCount(), 3);
        QVERIFY(!model->match(model->index(0), ShareModel::ShareIdRole, QStringLiteral("999")).size());
        // The recipient list is checked as well, since a foreign share could be kept out of the
        // rows and still block cy as a recipient.
        QCOMPARE(model->sharees().size(), 1);
    }

    // The internal link comes from the private link, else from the numeric
    // file id; an answer that cannot be used ends the fetch with one error.
    void propfindAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("internalLink"); // empty: no internal link row
        QTest::addColumn<int>("errors");

        // Both properties are present, so this row shows that the private link wins over the file
        // id.
        QTest::newRow("private link") << 207 << propfindReply("<vy:privatelink>https://x.example/f/7</vy:privatelink><vy:fileid>7</vy:fileid>")
                                      << "https://x.example/f/7" << 0;
        QTest::newRow("file id only") << 207 << propfindReply("<vy:fileid>42</vy:fileid>") << "/index.php/f/42" << 0;
        // A valid answer without either property is no error; the row for the internal link is
        // simply missing.
        QTest::newRow("neither") << 207 << propfindReply("<ocs:share-permissions>31</ocs:share-permissions>") << "" << 0;
        // The status says success, yet the body cannot be parsed, and this has to be reported just
        // like a failed request.
        QTest::newRow("not XML") << 207 << QByteArray("<d:multistatus><broken") << "" << 1;
        QTest::newRow("server error") << 500 << QByteArray() << "" << 1;
    }

    void propfindAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, internalLink);
        QFETCH(int, errors);

        server->addFault(answerWith("PROPFIND", QStringLiteral("^/remote.php/dav/files/alice/Docs/d.txt$"), status, body));
        // The model is built by hand instead of with modelFor(), because the error spy must be
        // connected before setLocalPath() starts the requests.
        ShareModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy failed(&model, &ShareModel::serverError);
        model.setAccountState(state.data());
        model.setLocalPath(local(QStringLiteral("Docs/d.txt")));
        // The listing is expected in the error rows too: a failed PROPFIND does not keep the
        // shares from being fetched.
        QTRY_VERIFY(!model.fetchOngoing() && model.hasInitialShareFetchCompleted());
        // Leaves time for a second error, so the exact count below would notice one failure being
        // reported twice.
        QTest::qWait(100);
        QCOMPARE(failed.size(), errors);
        // The second argument of serverError carries the message, which must not be empty.
        if (errors)
            QVERIFY(!failed.first().at(1).toString().isEmpty());
        const auto internal = rowOfType(model, Share::TypeInternalLink);
        QCOMPARE(internal.isValid(), !internalLink.isEmpty());
        if (!internalLink.isEmpty())
            QVERIFY2(internal.data(ShareModel::LinkRole).toString().endsWith(internalLink), qPrintable(internal.data(ShareModel::LinkRole).toString()));
    }

    // The model moved on to another item while the first item's answer was
    // on its way: the late answer is dropped, the internal link stays the
    // second item's.
    void lateAnswerOfThePreviousItemIsDropped()
    {
        const QString first = QStringLiteral("/remote.php/dav/files/alice/Docs/d.txt");
        FaultRule slow;
        slow.method = "PROPFIND";
        slow.path = QRegularExpression(QStringLiteral("^%1$").arg(first));
        // The delay leaves time for the second item's answer to arrive first. With times at 1, the
        // rule covers a single request.
        slow.transport.delayMs = 1500;
        slow.times = 1;
        server->addFault(slow);
        QStringList answered;
        // Context object of the connection below. It is declared after the list and so destroyed
        // before it, which ends the connection before the list the lambda writes to is gone.
        QObject listening;
        connect(account()->networkAccessManager(), &QNetworkAccessManager::finished, &listening,
            [&answered](QNetworkReply *reply) { answered << reply->url().path(); });

        ShareModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setAccountState(state.data());
        model.setLocalPath(local(QStringLiteral("Docs/d.txt")));
        // Set without returning to the event loop in between, so the request for the first item is
        // still unanswered when the model moves on.
        model.setLocalPath(local(QStringLiteral("Docs/sub/e.txt")));
        const QString secondLink = QStringLiteral("/f/%1").arg(server->files(QStringLiteral("alice"))->find(QStringLiteral("Docs/sub/e.txt"))->id);
        QTRY_VERIFY(rowOfType(model, Share::TypeInternalLink).isValid());
        QVERIFY2(rowOfType(model, Share::TypeInternalLink).data(ShareModel::LinkRole).toString().endsWith(secondLink),
            qPrintable(rowOfType(model, Share::TypeInternalLink).data(ShareModel::LinkRole).toString()));

        // The first item's answer arrives now.
        QTRY_VERIFY_WITH_TIMEOUT(answered.contains(first), 10000);
        // The lambda may run before other receivers of the same answer have finished. Handling
        // pending events gives the model its chance to act on the late answer before the checks.
        QCoreApplication::processEvents();
        QVERIFY(!model.fetchOngoing());
        // With -1 hits, match() returns all rows of the type, so a second internal link added by
        // the late answer would be caught as well as a replaced one.
        QCOMPARE(model.match(model.index(0), ShareModel::ShareTypeRole, int(Share::TypeInternalLink), -1).size(), 1);
        QVERIFY2(rowOfType(model, Share::TypeInternalLink).data(ShareModel::LinkRole).toString().endsWith(secondLink),
            qPrintable(rowOfType(model, Share::TypeInternalLink).data(ShareModel::LinkRole).toString()));
    }

    // Without the share permission no listing goes out until a PROPFIND
    // answer grants it.
    void noListingWithoutSharePermission_data()
    {
        QTest::addColumn<QString>("granted"); // share-permissions set on the server; empty: derived
        QTest::addColumn<bool>("listed");

        QTest::newRow("derived from the item") << "" << false;
        // 19 is 16 + 2 + 1 in OCS share permissions, and the 16 is the right to share. The other
        // row sets nothing, so the server derives the value from the item's own permissions.
        QTest::newRow("granted by the answer") << "19" << true;
    }

    void noListingWithoutSharePermission()
    {
        QFETCH(QString, granted);
        QFETCH(bool, listed);

        if (!granted.isEmpty()) {
            // A dead property is stored under "{namespace}name" with its complete XML element as
            // value, so the element declares its namespace itself.
            server->files(QStringLiteral("alice"))->find(QStringLiteral("Closed/c.txt"))->deadProps.insert(
                QStringLiteral("{%1}share-permissions").arg(QLatin1String(XmlNamespaces::ocs)),
                QStringLiteral("<ocs:share-permissions xmlns:ocs=\"%1\">%2</ocs:share-permissions>").arg(QLatin1String(XmlNamespaces::ocs), granted));
        }
        // Passes false because in the first row no listing ever completes; waiting for one would
        // use up the full 10 seconds and warn.
        auto model = modelFor(QStringLiteral("Closed/c.txt"), false);
        // An absent request can only be shown by giving it time to appear.
        QTest::qWait(200);
        QCOMPARE(model->canShare(), listed);
        QCOMPARE(model->hasInitialShareFetchCompleted(), listed);
        // Exactly one when granted, so the listing is neither forgotten nor sent twice when the
        // permission arrives late.
        QCOMPARE(countRequests(*server, "GET", sharesApi), listed ? 1 : 0);
    }

    // An error of the share manager reaches QML once, however many rows
    // were added before.
    void managerErrorReachesQmlOnce()
    {
        QVERIFY(makeShare(QStringLiteral("/Docs"), Share::TypeLink));
        QVERIFY(makeShare(QStringLiteral("/Docs"), Share::TypeUser, QStringLiteral("bo")));
        auto model = modelFor(QStringLiteral("Docs"));
        QTRY_COMPARE(model->rowCount(), 3);
        QSignalSpy failed(model.get(), &ShareModel::serverError);
        // The fault hits GET alone, so the new share itself is created and the error comes from
        // the listing fetched afterwards.
        server->addFault(answerWith("GET", QStringLiteral("^%1$").arg(sharesApi), 500, QByteArray()));
        model->createNewUserGroupShare(ShareePtr(new Sharee(QStringLiteral("cy"), QStringLiteral("Cy C."), Sharee::User)));
        QTRY_COMPARE(failed.size(), 1);
        // The first error has been seen; this pause would let a duplicate arrive, for example from
        // a connection made once per added row.
        QTest::qWait(200);
        QCOMPARE(failed.size(), 1);
    }

    // Every role of every kind of row. Expiry values are UTC day starts.
    void roles_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("role");
        QTest::addColumn<QVariant>("expected");

        // The lambda gives each value the type QVariant, as the column demands, and keeps one
        // expectation per line.
        const auto row = [](const char *name, int type, int role, const QVariant &value) {
            QTest::newRow(name) << type << role << value;
        };
        using M = ShareModel;
        // public link: label "Team", password, note, expiry enforced at 7 days
        row("link display", 3, Qt::DisplayRole, QStringLiteral("Share link (Team)"));
        row("link icon", 3, M::IconUrlRole, QStringLiteral("image://svgimage-custom-color/public.svg"));
        row("link avatar", 3, M::AvatarUrlRole, QString());
        row("link label", 3, M::LinkShareLabelRole, QStringLiteral("Team"));
        row("link note enabled", 3, M::NoteEnabledRole, true);
        row("link note", 3, M::NoteRole, QStringLiteral("hello"));
        row("link expiry enabled", 3, M::ExpireDateEnabledRole, true);
        row("link expiry enforced", 3, M::ExpireDateEnforcedRole, true);
        row("link expiry", 3, M::ExpireDateRole, utcDayStart(7));
        row("link max expiry", 3, M::EnforcedMaximumExpireDateRole, utcDayStart(7));
        row("link password set", 3, M::PasswordProtectEnabledRole, true);
        // The password was set outside this model, so the row says that there is one but cannot
        // show it: an invalid value, not an empty string.
        row("link password not from here", 3, M::PasswordRole, QVariant());
        row("link password enforced", 3, M::PasswordEnforcedRole, true);
        row("link view only", 3, M::CurrentPermissionModeRole, QVariant::fromValue(M::ModeViewOnly));
        row("link editing", 3, M::EditingAllowedRole, false);
        row("link hide download", 3, M::HideDownloadEnabledRole, false);
        // user share with bo
        row("user display", 0, Qt::DisplayRole, QStringLiteral("Bo B."));
        row("user icon", 0, M::IconUrlRole, QStringLiteral("image://svgimage-custom-color/user.svg"));
        row("user link", 0, M::LinkRole, QVariant());
        row("user label", 0, M::LinkShareLabelRole, QVariant());
        row("user note", 0, M::NoteEnabledRole, false);
        row("user expiry enabled", 0, M::ExpireDateEnabledRole, false);
        // A missing expiry is an invalid value, whereas a missing maximum expiry is the number 0.
        // Views that read these roles depend on the difference.
        row("user expiry", 0, M::ExpireDateRole, QVariant());
        row("user expiry not enforced", 0, M::ExpireDateEnforcedRole, false);
        row("user max expiry", 0, M::EnforcedMaximumExpireDateRole, qint64(0));
        row("user password enforced", 0, M::PasswordEnforcedRole, false);
        row("user editing", 0, M::EditingAllowedRole, true);
        row("user mode", 0, M::CurrentPermissionModeRole, QVariant::fromValue(M::ModeUploadAndEditing));
        row("user hide download", 0, M::HideDownloadEnabledRole, QVariant());
        // e-mail share
        row("email display", 4, Qt::DisplayRole, QStringLiteral("x@example.org (email)"));
        row("email icon", 4, M::IconUrlRole, QStringLiteral("image://svgimage-custom-color/email.svg"));
        row("email avatar", 4, M::AvatarUrlRole, QString());
        // The test sets an enforced expiry for public links only, so this row shows that e-mail
        // shares follow the same limit. Remote and user shares do not, as their rows expect.
        row("email expiry enforced", 4, M::ExpireDateEnforcedRole, true);
        row("email max expiry", 4, M::EnforcedMaximumExpireDateRole, utcDayStart(7));
        row("email password enforced", 4, M::PasswordEnforcedRole, true);
        // remote share
        row("remote icon", 6, M::IconUrlRole, QString());
        row("remote expiry not enforced", 6, M::ExpireDateEnforcedRole, false);
        // internal link row
        row("internal display", -2, Qt::DisplayRole, QStringLiteral("Internal link"));
        row("internal icon", -2, M::IconUrlRole, QStringLiteral("image://svgimage-custom-color/external.svg"));
        row("internal id", -2, M::ShareIdRole, ShareModel::internalLinkShareId);
        row("internal note", -2, M::NoteEnabledRole, false);
        row("internal note text", -2, M::NoteRole, QVariant());
        row("internal expiry", -2, M::ExpireDateRole, QVariant());
        row("internal expiry enabled", -2, M::ExpireDateEnabledRole, false);
        row("internal max expiry", -2, M::EnforcedMaximumExpireDateRole, qint64(0));
        row("internal mode", -2, M::CurrentPermissionModeRole, QVariant::fromValue(M::ModeViewOnly));
        row("internal editing", -2, M::EditingAllowedRole, false);
        row("internal password", -2, M::PasswordProtectEnabledRole, false);
        row("internal item type", -2, M::SharedItemTypeRole, int(M::SharedItemTypeFolder));
        row("internal change flag", -2, M::IsSharePermissionsChangeInProgress, false);
        row("internal hide flag", -2, M::IsHideDownloadEnabledChangeInProgress, false);
        // One past a known role stands for a role the model does not handle; it must give an
        // invalid value rather than that of a neighbour.
        row("unknown role", -2, M::IsHideDownloadEnabledChangeInProgress + 1, QVariant());
    }

    void roles()
    {
        QFETCH(int, type);
        QFETCH(int, role);
        QFETCH(QVariant, expected);

        // Must run before the shares are made, because the enforced expiry of 7 days is applied to
        // the link on creation and shows up in its rows.
        setSharingCaps([](QJsonObject &sharing) {
            QJsonObject pub = sharing.value(QStringLiteral("public")).toObject();
            pub.insert(QStringLiteral("password"), QJsonObject { { QStringLiteral("enforced"), true } });
            pub.insert(QStringLiteral("expire_date"), QJsonObject { { QStringLiteral("enabled"), true }, { QStringLiteral("enforced"), true },
                                                          { QStringLiteral("days"), 7 } });
            sharing.insert(QStringLiteral("public"), pub);
            sharing.insert(QStringLiteral("sharebymail"),
                QJsonObject { { QStringLiteral("password"), QJsonObject { { QStringLiteral("enforced"), true } } } });
        });
        // With passwords enforced, a link made without one would be refused and makeShare() would
        // return null.
        const auto link = makeShare(QStringLiteral("/Docs"), Share::TypeLink, QString(), QStringLiteral("pw-Secret-1"));
        QVERIFY(link);
        // Each change is confirmed by the server before the next starts, so the listing fetched by
        // the model holds both label and note. The string form of SIGNAL lets signals of different
        // classes share one loop.
        for (const auto &[signal, call] : std::initializer_list<std::pair<const char *, std::function<void()>>> {
                 { SIGNAL(labelSet()), [&] { link.objectCast<LinkShare>()->setLabel(QStringLiteral("Team")); } },
                 { SIGNAL(noteSet()), [&] { link.objectCast<LinkShare>()->setNote(QStringLiteral("hello")); } } }) {
            QSignalSpy done(link.data(), signal);
            call();
            QVERIFY(done.wait());
        }
        QVERIFY(makeShare(QStringLiteral("/Docs"), Share::TypeUser, QStringLiteral("bo")));
        QVERIFY(makeShare(QStringLiteral("/Docs"), Share::TypeEmail, QStringLiteral("x@example.org"), QStringLiteral("pw-Secret-2")));
        QVERIFY(makeShare(QStringLiteral("/Docs"), Share::TypeRemote, QStringLiteral("z@remote.example")));

        auto model = modelFor(QStringLiteral("Docs"));
        // Link, user, e-mail, remote and internal link. The existing link leaves no room for the
        // placeholder.
        QTRY_COMPARE(model->rowCount(), 5);
        const auto idx = rowOfType(*model, type);
        QVERIFY(idx.isValid());
        const QVariant value = idx.data(role);
        // An expected invalid value is checked separately, so an empty string or a zero does not
        // pass for it. The enum is unpacked on both sides, which compares the modes themselves
        // instead of their variants.
        if (!expected.isValid()) {
            QVERIFY2(!value.isValid(), qPrintable(value.toString()));
        } else if (expected.userType() == qMetaTypeId<ShareModel::SharePermissionsMode>()) {
            QCOMPARE(value.value<ShareModel::SharePermissionsMode>(), expected.value<ShareModel::SharePermissionsMode>());
        } else {
            QCOMPARE(value, expected);
        }
    }

    // A user id becomes one path segment of the avatar URL.
    void avatarUrlEncodesTheUserId_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("segment");
        QTest::newRow("ordinary") << "bo" << "bo";
        // An id that contains a slash or backslash, or that is just "..", could leave the avatar
        // directory, so no URL is built at all. Two dots inside a name, as in "bo..b", are
        // harmless and stay.
        QTest::newRow("climbing with slashes: no avatar") << "../../x" << "";
        QTest::newRow("slash: no avatar") << "a/b" << "";
        QTest::newRow("backslash: no avatar") << "..\\..\\x" << "";
        QTest::newRow("dots inside") << "bo..b" << "bo..b";
        QTest::newRow("dot dot: no avatar") << ".." << "";
        QTest::newRow("blank") << "bo b" << "bo%20b";
    }

    void avatarUrlEncodesTheUserId()
    {
        QFETCH(QString, id);
        QFETCH(QString, segment);
        // The listing is written by hand because the server has no users with such ids. The owner
        // is alice, since a share of somebody else would not be shown.
        QJsonArray listing { QJsonObject { { QStringLiteral("id"), QStringLiteral("5") }, { QStringLiteral("share_type"), 0 },
            { QStringLiteral("uid_owner"), QStringLiteral("alice") }, { QStringLiteral("share_with"), id },
            { QStringLiteral("share_with_displayname"), QStringLiteral("Someone") }, { QStringLiteral("permissions"), 1 } } };
        server->addFault(answerWith("GET", QStringLiteral("^%1$").arg(sharesApi), 200, ocsBody(listing)));
        auto model = modelFor(QStringLiteral("Docs/d.txt"));
        QTRY_VERIFY(rowOfType(*model, 0).isValid());
        const QString url = rowOfType(*model, 0).data(ShareModel::AvatarUrlRole).toString();
        // An empty segment in the table means that the role must give an empty string.
        if (segment.isEmpty())
            QCOMPARE(url, QString());
        else
            // Asked for as the share's account.
            QCOMPARE(url, QStringLiteral("image://tray-image-provider/account:%1;%2/remote.php/dav/avatars/%3/64.png")
                              .arg(account()->id(), front->url().toString(), segment));
    }

    // Each edit sends its request; the row changes only with the answer,
    // announced with the roles of that edit.
    void editsSendTheirRequest_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("operation");
        // Compared as the beginning of the request body. Dates, the editing permissions and the
        // generated password are not known here, so the test completes the first two and looks at
        // the password separately.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QVector<int>>("roles");
        using M = ShareModel;

        QTest::newRow("allow editing") << 0 << "editing on" << QByteArray("permissions=") << QVector<int> { M::EditingAllowedRole, M::CurrentPermissionModeRole };
        // 4 is the permission to create, the only one a file drop has.
        QTest::newRow("mode file drop") << 0 << "mode drop" << QByteArray("permissions=4")
                                        << QVector<int> { M::EditingAllowedRole, M::CurrentPermissionModeRole };
        // A new user share on a folder carries 31; without the sharing bit, 16, that leaves 15.
        QTest::newRow("resharing off") << 0 << "reshare off" << QByteArray("permissions=15")
                                       << QVector<int> { M::EditingAllowedRole, M::CurrentPermissionModeRole };
        QTest::newRow("note") << 0 << "note" << QByteArray("note=Hi") << QVector<int> { M::NoteEnabledRole, M::NoteRole };
        QTest::newRow("default note") << 0 << "note on" << QByteArray("note=Enter%20a%20note%20for%20the%20recipient") << QVector<int> { M::NoteEnabledRole, M::NoteRole };
        QTest::newRow("expiry tomorrow") << 0 << "expiry on" << QByteArray("expireDate=") << QVector<int> { M::ExpireDateEnabledRole, M::ExpireDateRole };
        QTest::newRow("expiry") << 3 << "expiry 23:30 UTC" << QByteArray("expireDate=") << QVector<int> { M::ExpireDateEnabledRole, M::ExpireDateRole };
        QTest::newRow("label") << 3 << "label" << QByteArray("label=Friends") << QVector<int> { Qt::DisplayRole, M::LinkShareLabelRole };
        QTest::newRow("hide download") << 3 << "hide download" << QByteArray("hideDownload=true") << QVector<int> { M::HideDownloadEnabledRole };
        QTest::newRow("password") << 3 << "password" << QByteArray("password=") << QVector<int> { M::PasswordProtectEnabledRole, M::PasswordRole };
    }

    void editsSendTheirRequest()
    {
        QFETCH(int, type);
        QFETCH(QString, operation);
        QFETCH(QByteArray, body);
        QFETCH(QVector<int>, roles);

        QVERIFY(makeShare(QStringLiteral("/Docs"), Share::TypeLink));
        QVERIFY(makeShare(QStringLiteral("/Docs"), Share::TypeUser, QStringLiteral("bo")));
        auto model = modelFor(QStringLiteral("Docs"));
        QTRY_COMPARE(model->rowCount(), 3);
        const auto share = shareOfType(*model, type);
        QVERIFY(share);
        const QVariant shareVariant = QVariant::fromValue(share);
        server->clearRequestLog();
        // The spy records changes from here on, so the rows inserted while loading play no part.
        QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);

        // The day sent must be the UTC day. Two hours east of UTC, 23:30 is already 01:30 of the
        // following day, so a conversion through local time would ask for one day too many there.
        const qint64 lateEvening = QDateTime(QDate::currentDate().addDays(2), QTime(23, 30), Qt::UTC).toMSecsSinceEpoch();
        const QString expectedDay = QDate::currentDate().addDays(2).toString(Qt::ISODate);
        if (operation == QLatin1String("editing on")) {
            // Switch editing off first, so switching it on is a change.
            QSignalSpy set(share.data(), &Share::permissionsSet);
            // 17 is 16 + 1, reading and sharing. Switching editing on adds 2, which gives the 19
            // expected below.
            share->setPermissions(Share::Permissions(17));
            QVERIFY(set.wait());
            // Log and spy are emptied together, so the preparatory change counts neither as the
            // request nor as the announcement under test.
            server->clearRequestLog();
            changed.clear();
            body = "permissions=19";
            model->toggleShareAllowEditingFromQml(shareVariant, true);
        } else if (operation == QLatin1String("mode drop")) {
            model->changePermissionModeFromQml(shareVariant, ShareModel::ModeFileDropOnly);
        } else if (operation == QLatin1String("reshare off")) {
            model->toggleShareAllowResharingFromQml(shareVariant, false);
        } else if (operation == QLatin1String("note")) {
            model->setShareNoteFromQml(shareVariant, QStringLiteral("Hi"));
        } else if (operation == QLatin1String("expiry 23:30 UTC")) {
            body += expectedDay.toUtf8();
            model->setShareExpireDateFromQml(shareVariant, lateEvening);
        } else if (operation == QLatin1String("note on")) {
            model->toggleShareNoteToRecipientFromQml(shareVariant, true);
        } else if (operation == QLatin1String("expiry on")) {
            // No date is passed when expiry is switched on, so the model has to pick one:
            // tomorrow.
            body += QDate::currentDate().addDays(1).toString(Qt::ISODate).toUtf8();
            model->toggleShareExpirationDateFromQml(shareVariant, true);
        } else if (operation == QLatin1String("label")) {
            model->setLinkShareLabelFromQml(shareVariant, QStringLiteral("Friends"));
        } else if (operation == QLatin1String("hide download")) {
            model->toggleHideDownloadFromQml(shareVariant, true);
        } else if (operation == QLatin1String("password")) {
            model->toggleSharePasswordProtectFromQml(shareVariant, true);
        }
        // Nothing changed before the answer.
        QVERIFY(std::none_of(changed.cbegin(), changed.cend(), [&](const QVariantList &args) { return args.at(2).value<QVector<int>>() == roles; }));
        // Arguments 0 and 2 of dataChanged are the first index and the role list. The list must
        // match in order too, and the row must be that of the edited share.
        QTRY_VERIFY(std::any_of(changed.cbegin(), changed.cend(), [&](const QVariantList &args) {
            return args.at(2).value<QVector<int>>() == roles && args.at(0).toModelIndex().row() == rowOfType(*model, type).row();
        }));
        const auto sent = sharingRequests(*server);
        // One edit, one request: a repeated or additional PUT would fail here.
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().method, QByteArray("PUT"));
        QCOMPARE(sent.first().path, QStringLiteral("%1/%2").arg(sharesApi, share->getId()));
        QVERIFY2(sent.first().body.startsWith(body), sent.first().body.constData());
        if (operation == QLatin1String("mode drop"))
            QCOMPARE(rowOfType(*model, type).data(ShareModel::CurrentPermissionModeRole).value<ShareModel::SharePermissionsMode>(),
                ShareModel::ModeFileDropOnly);
        if (operation == QLatin1String("password")) {
            // The generated password is shown once the server confirmed it,
            // and is what was sent.
            const QString password = rowOfType(*model, type).data(ShareModel::PasswordRole).toString();
            QVERIFY(password.size() >= 24);
            // The body is percent-encoded, so special characters of the password have to be fully
            // decoded before the comparison.
            QCOMPARE(QUrlQuery(QString::fromUtf8(sent.first().body)).queryItemValue(QStringLiteral("password"), QUrl::FullyDecoded), password);
        }
    }

    // One permission change and one hide-download change at a time; a
    // failure ends the wait as success does.
    void changeInProgressHoldsTheNextBack_data()
    {
        QTest::addColumn<bool>("firstFails");
        QTest::newRow("answered") << false;
        QTest::newRow("refused") << true;
    }

    void changeInProgressHoldsTheNextBack()
    {
        QFETCH(bool, firstFails);
        QVERIFY(makeShare(QStringLiteral("/Docs"), Share::TypeLink));
        QVERIFY(makeShare(QStringLiteral("/Docs"), Share::TypeUser, QStringLiteral("bo")));
        auto model = modelFor(QStringLiteral("Docs"));
        QTRY_COMPARE(model->rowCount(), 3);
        const auto user = QVariant::fromValue(shareOfType(*model, 0));
        const auto link = QVariant::fromValue(shareOfType(*model, 3));
        server->clearRequestLog();
        // The limit of 2 matches the two changes sent first. The slash ending the pattern
        // restricts it to single shares.
        if (firstFails)
            server->addFault(answerWith("PUT", QStringLiteral("^%1/").arg(sharesApi), 400, QByteArray(), 2));
        QSignalSpy failed(model.get(), &ShareModel::serverError);

        // A permission change and a hide-download change may run side by side, as they wait on
        // separate flags. Both flags must be up as soon as the calls return, before any answer.
        model->changePermissionModeFromQml(user, ShareModel::ModeViewOnly);
        model->toggleHideDownloadFromQml(link, true);
        QVERIFY(rowOfType(*model, 0).data(ShareModel::IsSharePermissionsChangeInProgress).toBool());
        QVERIFY(rowOfType(*model, 3).data(ShareModel::IsHideDownloadEnabledChangeInProgress).toBool());
        // Held back while the first ones wait.
        model->toggleShareAllowResharingFromQml(link, true);
        model->toggleHideDownloadFromQml(link, false);

        QTRY_VERIFY(!rowOfType(*model, 0).data(ShareModel::IsSharePermissionsChangeInProgress).toBool()
            && !rowOfType(*model, 3).data(ShareModel::IsHideDownloadEnabledChangeInProgress).toBool());
        // Still 2 after both flags have dropped, so the held-back changes were discarded and not
        // queued for later.
        QCOMPARE(sharingRequests(*server).size(), 2);
        QCOMPARE(failed.size(), firstFails ? 2 : 0);
        // Released: the next change goes out.
        model->toggleHideDownloadFromQml(link, false);
        model->toggleShareAllowEditingFromQml(user, true);
        // The two earlier requests plus the two just made. A flag left standing after a failure
        // would keep the count at 2.
        QTRY_COMPARE(sharingRequests(*server).size(), 4);
    }

    // A mode change to the mode shown sends nothing and holds nothing back.
    void sameModeSendsNothing()
    {
        QVERIFY(makeShare(QStringLiteral("/Docs"), Share::TypeUser, QStringLiteral("bo")));
        auto model = modelFor(QStringLiteral("Docs"));
        QTRY_VERIFY(rowOfType(*model, 0).isValid());
        server->clearRequestLog();
        // A fresh folder share already shows this mode. Had the flag been raised without a
        // request, no answer would come to lower it again, so the flag is checked at once.
        model->changePermissionModeFromQml(QVariant::fromValue(shareOfType(*model, 0)), ShareModel::ModeUploadAndEditing);
        QVERIFY(!rowOfType(*model, 0).data(ShareModel::IsSharePermissionsChangeInProgress).toBool());
        QTest::qWait(100);
        QCOMPARE(sharingRequests(*server).size(), 0);
    }

    // Creating shares: what is sent, and what is never sent.
    void creating_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<int>("posts");
        QTest::addColumn<int>("passwordRequests");

        QTest::newRow("user") << "user" << 1 << 0;
        // No request goes out; the model asks for a password first. An empty password in the next
        // row is treated like none and leads to the same question.
        QTest::newRow("email, password enforced") << "email" << 0 << 1;
        QTest::newRow("email, empty password given") << "email empty password" << 0 << 1;
        QTest::newRow("email with password") << "email with password" << 1 << 0;
        QTest::newRow("link") << "link" << 1 << 0;
        // Without random numbers there is no password, and the link is then not requested at all
        // rather than being made without one.
        QTest::newRow("link, random source fails") << "link no random" << 0 << 0;
    }

    void creating()
    {
        QFETCH(QString, what);
        QFETCH(int, posts);
        QFETCH(int, passwordRequests);

        // E-mail shares must have a password here, while links are merely to be offered one, which
        // the model answers by generating it.
        setSharingCaps([](QJsonObject &sharing) {
            sharing.insert(QStringLiteral("sharebymail"),
                QJsonObject { { QStringLiteral("password"), QJsonObject { { QStringLiteral("enforced"), true } } } });
            QJsonObject pub = sharing.value(QStringLiteral("public")).toObject();
            pub.insert(QStringLiteral("password"), QJsonObject { { QStringLiteral("askForOptionalPassword"), true } });
            sharing.insert(QStringLiteral("public"), pub);
        });
        auto model = modelFor(QStringLiteral("Docs"));
        server->clearRequestLog();
        QSignalSpy asked(model.get(), &ShareModel::requestPasswordForEmailSharee);
        QSignalSpy failed(model.get(), &ShareModel::serverError);
        const ShareePtr email(new Sharee(QStringLiteral("x@example.org"), QStringLiteral("x@example.org"), Sharee::Email));
        if (what == QLatin1String("user")) {
            model->createNewUserGroupShareFromQml(QVariant::fromValue(ShareePtr(new Sharee(QStringLiteral("bo"), QStringLiteral("Bo B."), Sharee::User))));
        } else if (what == QLatin1String("email")) {
            model->createNewUserGroupShareFromQml(QVariant::fromValue(email));
        } else if (what == QLatin1String("email empty password")) {
            model->createNewUserGroupShareWithPasswordFromQml(QVariant::fromValue(email), QString());
        } else if (what == QLatin1String("email with password")) {
            model->createNewUserGroupShareWithPasswordFromQml(QVariant::fromValue(email), QStringLiteral("pw-Secret-3"));
        } else if (what == QLatin1String("link")) {
            model->createNewLinkShare();
        } else if (what == QLatin1String("link no random")) {
            // The flag may be lowered right after the call because the password is generated
            // within it. The error is likewise expected immediately, without waiting.
            randomSourceFails = true;
            model->createNewLinkShare();
            randomSourceFails = false;
            QCOMPARE(failed.size(), 1);
        }
        // A fixed pause instead of a QTRY check, since half of the rows have to show that nothing
        // was sent.
        QTest::qWait(300);
        QCOMPARE(sharingRequests(*server).size(), posts);
        QCOMPARE(asked.size(), passwordRequests);
        if (what == QLatin1String("link")) {
            // The asked-for optional password went with it and the link
            // replaced the placeholder.
            QVERIFY(QUrlQuery(QString::fromUtf8(sharingRequests(*server).first().body)).queryItemValue(QStringLiteral("password")).size() >= 24);
            QTRY_VERIFY(rowOfType(*model, 3).isValid());
            QVERIFY(!rowOfType(*model, -1).isValid());
        }
        if (what.startsWith(QLatin1String("user")) || what == QLatin1String("email with password"))
            QTRY_COMPARE(model->sharees().size(), 1);
    }

    // With the random source failing, switching on a password sends nothing.
    void passwordWithoutRandomSourceSendsNothing()
    {
        QVERIFY(makeShare(QStringLiteral("/Docs"), Share::TypeLink));
        auto model = modelFor(QStringLiteral("Docs"));
        QTRY_VERIFY(rowOfType(*model, 3).isValid());
        server->clearRequestLog();
        QSignalSpy failed(model.get(), &ShareModel::serverError);
        randomSourceFails = true;
        model->toggleSharePasswordProtectFromQml(QVariant::fromValue(shareOfType(*model, 3)), true);
        randomSourceFails = false;
        // Reported within the call itself, for the generation fails before any request is built.
        QCOMPARE(failed.size(), 1);
        QTest::qWait(100);
        QCOMPARE(sharingRequests(*server).size(), 0);
    }

    // Passwords set or generated through the model reach no log line, also
    // when the server refuses them, with every category switched on.
    void passwordsAreNeverLogged_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("accepted") << false;
        QTest::newRow("refused") << true;
    }

    void passwordsAreNeverLogged()
    {
        QFETCH(bool, refused);
        QVERIFY(makeShare(QStringLiteral("/Docs"), Share::TypeLink));
        auto model = modelFor(QStringLiteral("Docs"));
        QTRY_VERIFY(rowOfType(*model, 3).isValid());
        if (refused)
            server->addFault(answerWith("PUT", QStringLiteral("^%1/").arg(sharesApi), 400, QByteArray()));

        // A message handler is a plain function pointer and its lambda cannot capture, so the list
        // must be static. It then survives from one data row to the next and has to be cleared.
        static QStringList logged;
        logged.clear();
        const auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &message) { logged << message; });
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        const auto link = QVariant::fromValue(shareOfType(*model, 3));
        // In both rows the spy waits for the signal that ends the attempt, passwordSet or
        // passwordSetError, so the log also covers what is written while the answer is handled.
        QSignalSpy done(shareOfType(*model, 3).data(), refused ? SIGNAL(passwordSetError(int, QString)) : SIGNAL(passwordSet()));
        model->setSharePasswordFromQml(link, QStringLiteral("Typed-Secret-77"));
        // The results are kept in variables instead of being checked here: a failing QVERIFY
        // returns at once and would leave the handler and the filter rules in place for later
        // tests.
        const bool first = done.wait();
        model->toggleSharePasswordProtectFromQml(link, true);
        const bool second = done.wait();
        // The generated password is known to the test only from the last request sent, so it is
        // taken from there.
        const QString generated = QUrlQuery(QString::fromUtf8(sharingRequests(*server).last().body))
                                      .queryItemValue(QStringLiteral("password"), QUrl::FullyDecoded);
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(previous);
        QVERIFY(first && second);
        // An empty log would let the loop pass without having compared anything. The length check
        // does the same for the generated password.
        QVERIFY(!logged.isEmpty());
        QVERIFY(generated.size() >= 24);
        for (const auto &line : qAsConst(logged)) {
            QVERIFY2(!line.contains(QLatin1String("Typed-Secret-77")), qPrintable(line));
            QVERIFY2(!line.contains(generated), qPrintable(line));
        }
    }

    // Checks length, printable characters and the presence of each character class. One password
    // proves little, as a missing class might show up only now and then, hence the 500 rounds.
    void generatedPasswords()
    {
        const QString digits = QStringLiteral("0123456789");
        for (int i = 0; i < 500; ++i) {
            const QString password = ShareModel::generatePassword();
            QVERIFY2(password.size() >= 24 && password.size() <= 28, qPrintable(password));
            bool digit = false, upper = false, lower = false, special = false;
            for (const QChar c : password) {
                QVERIFY(c.isPrint() && !c.isSpace());
                digit |= digits.contains(c);
                upper |= c >= QLatin1Char('A') && c <= QLatin1Char('Z');
                lower |= c >= QLatin1Char('a') && c <= QLatin1Char('z');
                // Characters beyond 127 count as special even when they are letters, such as an
                // accented one.
                special |= !c.isLetterOrNumber() || c.unicode() > 127;
            }
            QVERIFY2(digit && upper && lower && special, qPrintable(password));
        }
        randomSourceFails = true;
        // An empty string is the sign of failure; the callers tested above turn it into an error
        // and send nothing.
        QVERIFY(ShareModel::generatePassword().isEmpty());
        randomSourceFails = false;
    }

    // No link for an encrypted file or a folder inside an encrypted folder;
    // a top-level encrypted folder offers a file drop where the server has
    // them. Rows the sync cannot make here are written into the journal.
    void linksOfEncryptedItems_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("isDir");
        QTest::addColumn<QByteArray>("mangled");
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<QStringList>("expectedRows");
        QTest::addColumn<int>("posts");

        // The empty list means no rows whatsoever, so the internal link is absent too.
        QTest::newRow("file") << "Docs/d.txt" << false << QByteArray("abc") << "" << QStringList() << 0;
        QTest::newRow("inner folder") << "Docs/sub" << true << QByteArray("def") << "" << QStringList() << 0;
        // The empty mangled name marks the folder as the top of an encrypted tree. The two rows
        // differ in the server version alone, which decides whether the file drop is offered.
        QTest::newRow("top-level folder, file drops") << "Docs" << true << QByteArray() << "26.0.0" << L({ "-3 Secure file drop" }) << 1;
        QTest::newRow("top-level folder, no file drops") << "Docs" << true << QByteArray() << "25.0.0" << QStringList() << 0;
    }

    void linksOfEncryptedItems()
    {
        QFETCH(QString, path);
        QFETCH(bool, isDir);
        QFETCH(QByteArray, mangled);
        QFETCH(QString, serverVersion);
        QFETCH(QStringList, expectedRows);
        QFETCH(int, posts);

        if (!serverVersion.isEmpty())
            account()->setServerVersion(serverVersion);
        SyncJournalFileRecord record;
        // Starts from the record the sync wrote and alters three fields, so file id and
        // permissions stay those of the server.
        QVERIFY(folder->journalDb()->getFileRecord(path, &record) && record.isValid());
        record._encryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::Encrypted;
        record._e2eMangledName = mangled;
        record._type = isDir ? ItemTypeDirectory : ItemTypeFile;
        QVERIFY(folder->journalDb()->setFileRecord(record).isValid());

        auto model = modelFor(path);
        QCOMPARE(rows(*model), expectedRows);
        server->clearRequestLog();
        // Hiding the row is not enough: the call itself must refuse too, or in the last-but-one
        // row send its single request.
        model->createNewLinkShare();
        QTest::qWait(300);
        QCOMPARE(sharingRequests(*server).size(), posts);
    }

    // With link passwords enforced the first attempt is refused; the retry
    // with the dialog's password makes the same kind of link: a secure file
    // drop on a top-level encrypted folder, an ordinary link elsewhere.
    void passwordRetryMakesTheSameKindOfLink_data()
    {
        QTest::addColumn<bool>("encryptedTopLevel");
        QTest::addColumn<int>("permissions");
        QTest::newRow("ordinary folder") << false << 1;
        QTest::newRow("top-level encrypted folder") << true << 4;
    }

    void passwordRetryMakesTheSameKindOfLink()
    {
        QFETCH(bool, encryptedTopLevel);
        QFETCH(int, permissions);

        // The enforced password is what makes the server refuse the first attempt and the model
        // ask for one.
        setSharingCaps([](QJsonObject &sharing) {
            QJsonObject pub = sharing.value(QStringLiteral("public")).toObject();
            pub.insert(QStringLiteral("password"), QJsonObject { { QStringLiteral("enforced"), true } });
            sharing.insert(QStringLiteral("public"), pub);
        });
        if (encryptedTopLevel) {
            account()->setServerVersion(QStringLiteral("26.0.0"));
            SyncJournalFileRecord record;
            QVERIFY(folder->journalDb()->getFileRecord(QStringLiteral("Docs"), &record) && record.isValid());
            record._encryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::Encrypted;
            // Together with the encrypted status, the empty mangled name makes this a top-level
            // encrypted folder.
            record._e2eMangledName.clear();
            QVERIFY(folder->journalDb()->setFileRecord(record).isValid());
        }
        auto model = modelFor(QStringLiteral("Docs"));
        QSignalSpy asked(model.get(), &ShareModel::requestPasswordForLinkShare);
        server->clearRequestLog();
        model->createNewLinkShare();
        QTRY_COMPARE(asked.size(), 1);
        // The refused attempt must leave nothing behind, otherwise the retry would create a second
        // link.
        QVERIFY(server->sharingApi().shares().isEmpty());

        model->createNewLinkShareWithPassword(QStringLiteral("Retry-Pass-5"));
        QTRY_COMPARE(server->sharingApi().shares().size(), 1);
        const auto posts = sharingRequests(*server);
        // The refused request and the retry; the model does not try again on its own.
        QCOMPARE(posts.size(), 2);
        const QUrlQuery firstPost(QString::fromUtf8(posts.at(0).body));
        const QUrlQuery retry(QString::fromUtf8(posts.at(1).body));
        // If neither request has the field, both values are empty and equal. The next check
        // therefore demands that it is present for the file drop and absent for the ordinary link,
        // which leaves the choice to the server: 4 against 1.
        QCOMPARE(retry.queryItemValue(QStringLiteral("permissions")), firstPost.queryItemValue(QStringLiteral("permissions")));
        QCOMPARE(retry.hasQueryItem(QStringLiteral("permissions")), encryptedTopLevel);
        QCOMPARE(server->sharingApi().shares().first().value(QStringLiteral("permissions")).toInt(), permissions);
        QTRY_VERIFY(rowOfType(*model, Share::TypeLink).isValid());
    }

    // After a refetch replaced the rows, deleting a share gives its
    // recipient back to the search.
    void deletingAfterRefetchFreesTheRecipient()
    {
        QVERIFY(makeShare(QStringLiteral("/Docs"), Share::TypeUser, QStringLiteral("bo")));
        auto model = modelFor(QStringLiteral("Docs"));
        QTRY_VERIFY(rowOfType(*model, 0).isValid());
        QSignalSpy listed(model.get(), &ShareModel::sharesChanged);
        // Creating this share makes the model fetch the listing again, so bo's share may now be
        // held by a new object. Deletion has to work with that one.
        model->createNewUserGroupShare(ShareePtr(new Sharee(QStringLiteral("cy"), QStringLiteral("Cy C."), Sharee::User)));
        QTRY_COMPARE(model->sharees().size(), 2);
        // Both rows have type 0, so the display name tells them apart. value(0) gives an invalid
        // index instead of failing on an empty result.
        const auto bo = model->match(model->index(0), Qt::DisplayRole, QStringLiteral("Bo B.")).value(0);
        QVERIFY(bo.isValid());
        // Passes the share read from the current row, as a view would, not one kept from before
        // the refetch.
        model->deleteShareFromQml(bo.data(ShareModel::ShareRole));
        QTRY_COMPARE(model->sharees().size(), 1);
        QCOMPARE(model->sharees().first().value<ShareePtr>()->shareWith(), QStringLiteral("cy"));
        QVERIFY(model->match(model->index(0), Qt::DisplayRole, QStringLiteral("Bo B.")).isEmpty());
    }

    // QML creates the share list, its sorted view and the file details for
    // a synced item, and reads the rows under their role keys.
    void qmlReadsTheItem()
    {
        QVERIFY(makeShare(QStringLiteral("/Docs"), Share::TypeUser, QStringLiteral("bo")));
        registerTrayQmlTypes();
        // Declared before the component and the root object, so it outlives both.
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData("import QtQml 2.15\n"
                          "import QtQml.Models 2.15\n"
                          "import com.skarvelin.desktopclient 1.0\n"
                          "QtObject {\n"
                          "    property var state\n"
                          "    property string path\n"
                          "    property ShareModel shares: ShareModel { accountState: state; localPath: path }\n"
                          "    property SortedShareModel sorted: SortedShareModel { sourceModel: shares }\n"
                          "    property FileDetails details: FileDetails { localPath: path }\n"
                          "    property Instantiator rows: Instantiator {\n"
                          "        model: sorted\n"
                          "        delegate: QtObject { property string text: display; property int kind: shareType;\n"
                          "            property bool busy: isSharePermissionChangeInProgress; property bool editing: editingAllowed }\n"
                          "    }\n"
                          "    property int mode: ShareModel.ModeFileDropOnly\n"
                          "}\n",
            QUrl());
        // The initial properties are set during creation, so the bindings to state and path find
        // their values and the model starts with account and path.
        std::unique_ptr<QObject> root(component.createWithInitialProperties(
            { { QStringLiteral("state"), QVariant::fromValue(state.data()) }, { QStringLiteral("path"), local(QStringLiteral("Docs")) } }));
        QVERIFY2(root, qPrintable(component.errorString()));
        auto *rowsObject = root->property("rows").value<QObject *>();
        // The placeholder link, bo's share and the internal link, each turned into an object by
        // the Instantiator.
        QTRY_COMPARE(rowsObject->property("count").toInt(), 3);
        QStringList texts;
        for (int i = 0; i < 3; ++i) {
            QObject *row = nullptr;
            // Instantiator has no public C++ class, so its objectAt() is called by name through
            // the meta-object.
            QMetaObject::invokeMethod(rowsObject, "objectAt", Q_RETURN_ARG(QObject *, row), Q_ARG(int, i));
            QVERIFY(row);
            texts << row->property("text").toString();
            QVERIFY(!row->property("busy").toBool());
        }
        // The fixed order comes from the sorted view in between. The texts also prove that the
        // role keys used in the delegate exist.
        QCOMPARE(texts, L({ "Link share", "Bo B.", "Internal link" }));
        auto *details = root->property("details").value<FileDetails *>();
        QVERIFY(details);
        QCOMPARE(details->name(), QStringLiteral("Docs"));
        QVERIFY(details->isFolder());
        // Confirms that QML can read the enum of the model by name.
        QCOMPARE(root->property("mode").toInt(), 2);
    }

    // The sorted view keeps its order through additions, relabelling and
    // deletions.
    void sortedOrderHoldsThroughChanges()
    {
        QVERIFY(makeShare(QStringLiteral("/Docs"), Share::TypeUser, QStringLiteral("cy")));
        QVERIFY(makeShare(QStringLiteral("/Docs"), Share::TypeEmail, QStringLiteral("a@example.org")));
        auto model = modelFor(QStringLiteral("Docs"));
        // Declared after the model and so destroyed before it, as the view refers to its source.
        SortedShareModel sorted;
        QAbstractItemModelTester tester(&sorted, QAbstractItemModelTester::FailureReportingMode::QtTest);
        sorted.setSourceModel(model.get());
        // Links or their placeholder come first, then user and e-mail shares, and the internal
        // link last.
        QTRY_COMPARE(rows(sorted), L({ "-1 Link share", "0 Cy C.", "4 a@example.org (email)", "-2 Internal link" }));

        QSignalSpy changed(model.get(), &ShareModel::sharesChanged);
        model->createNewLinkShare();
        QTRY_COMPARE(rows(sorted), L({ "3 Share link", "0 Cy C.", "4 a@example.org (email)", "-2 Internal link" }));
        model->createNewUserGroupShare(ShareePtr(new Sharee(QStringLiteral("bo"), QStringLiteral("Bo B."), Sharee::User)));
        // Bo is added after Cy but must appear before it, so a new row is sorted in rather than
        // appended.
        QTRY_COMPARE(rows(sorted), L({ "3 Share link", "0 Bo B.", "0 Cy C.", "4 a@example.org (email)", "-2 Internal link" }));
        model->createNewLinkShare();
        // Two links, two users, one e-mail share and the internal link make six. At this moment
        // both links read "Share link", so it does not matter which one is labelled next.
        QTRY_COMPARE(sorted.rowCount(), 6);
        const auto first = shareOfType(sorted, 3).objectCast<LinkShare>();
        QSignalSpy labelled(first.data(), &LinkShare::labelSet);
        model->setLinkShareLabel(first, QStringLiteral("zz"));
        QVERIFY(labelled.wait());
        // The label alone moves the row: "Share link" sorts before "Share link (zz)", so the
        // renamed link has to take second place.
        QTRY_COMPARE(rows(sorted), L({ "3 Share link", "3 Share link (zz)", "0 Bo B.", "0 Cy C.", "4 a@example.org (email)", "-2 Internal link" }));
        for (int i = 0; i < 2; ++i) {
            // Looked up anew in each round, as the first deletion changes the rows. The local
            // pointer keeps the share alive for the spy after the model has let go of it.
            const auto link = shareOfType(sorted, 3);
            QSignalSpy gone(link.data(), &Share::shareDeleted);
            model->deleteShare(link);
            QVERIFY(gone.wait());
        }
        // With the last link gone the placeholder returns to the top, while the remaining order is
        // untouched.
        QTRY_COMPARE(rows(sorted), L({ "-1 Link share", "0 Bo B.", "0 Cy C.", "4 a@example.org (email)", "-2 Internal link" }));
    }
};

// Provides main() with an application object, whose event loop the network and the signal waits
// rely on. The moc file is included because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_MAIN(TestShareModel)
#include "testsharemodel.moc"
