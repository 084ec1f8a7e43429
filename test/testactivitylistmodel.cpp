/*
 * Runs an ActivityListModel for one account and looks at it the way the tray does, through roles,
 * signals and the sorted proxy model. Rows get in by two paths: activities stored in the test
 * server and fetched page by page, or records built here and handed straight to the model's add
 * methods. Before each test init() makes a new server, account and model, and cleanup() drops the
 * model before the server. Some state outlives a test and is reset in init(): the open flag of the
 * Systray singleton and the list of opened URLs. Requests are judged by the server's log, and
 * opened links by a recorder that stands in for the desktop.
 */
#include <QtTest>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDesktopServices>

#include "accountstatetesting.h"
#include "activity.h"
#include "davtree.h"
#include "folder.h"
#include "folderwatcher.h"
#include "syncedfoldertesting.h"
#include "syncenginefixture.h"
#include "systray.h"
#include "testserver.h"
#include "tray/activitylistmodel.h"
#include "tray/sortedactivitylistmodel.h"
#include "urlrecorder.h"

using namespace VYC;
using namespace VYC::Test;

// One account's activity list against the test server over HTTP: its rows
// and roles, fetching page by page, the sorted view, the path roles of a
// real synced folder, and what clicking or acting on a row does.
namespace {

// No id is given: the tests count on the server numbering activities from 1 in the order they are
// added. The type "calendar" keeps these rows free of file paths. Qt::ISODate writes whole
// seconds, so milliseconds of the time are lost.
QJsonObject serverActivity(const QString &subject, const QDateTime &when = QDateTime::currentDateTimeUtc())
{
    return QJsonObject{ { QStringLiteral("type"), QStringLiteral("file_changed") }, { QStringLiteral("object_type"), QStringLiteral("calendar") },
        { QStringLiteral("subject"), subject }, { QStringLiteral("datetime"), when.toString(Qt::ISODate) } };
}

// The account must be the display name of the connected account. For a name that belongs to no
// account the model's roles give nothing, as rowsOfAnAccountThatIsGoneAreEmpty shows.
Activity row(Activity::Type type, qint64 id, const QString &account)
{
    Activity a;
    a._type = type;
    a._id = id;
    a._accountName = account;
    a._dateTime = QDateTime::currentDateTime();
    return a;
}

// Gives the ids in the model's own order, which is not the order of the sorted view. Rows the
// model adds by itself, such as the one pointing to the web app, are included.
QList<qint64> idsOf(const ActivityListModel &model)
{
    QList<qint64> ids;
    for (const auto &a : model.activityList())
        ids << a._id;
    return ids;
}

// Gives one entry per activity request, in the order sent, so the length is the number of pages
// asked for. Other requests in the log are passed over.
QStringList sinceValues(const TestServer &server)
{
    QStringList since;
    for (const auto &entry : server.requestLog()) {
        if (entry.path == QLatin1String("/ocs/v2.php/apps/activity/api/v2/activity"))
            since << QUrlQuery(QString::fromUtf8(entry.query)).queryItemValue(QStringLiteral("since"));
    }
    return since;
}

} // namespace

// The account state, the server, the work directory and the helpers to add and sync a folder come
// from SyncedFolderFixture. The model is built on that state and must not outlive it.
class TestActivityListModel : public QObject, public SyncedFolderFixture
{
    Q_OBJECT

    std::unique_ptr<ActivityListModel> _model;
    // Registered with QDesktopServices for the whole run, so it has to exist until
    // cleanupTestCase() takes the handlers away again.
    UrlRecorder _desktop;

    QString accountName() const { return _state->account()->displayName(); }

    // Fetches until the model is done and returns the number of requests.
    void fetchAll()
    {
        _model->slotRefreshActivity();
        // A failing QTRY macro returns from this helper only. The calling test goes on, and its
        // own checks then run against an unfinished list.
        QTRY_VERIFY(!_model->isCurrentlyFetching());
        while (_model->canFetchMore(QModelIndex())) {
            // The fetch starts once control returns to the event loop.
            QSignalSpy replies(_model.get(), &ActivityListModel::activityJobStatusCode);
            // The spy has to exist before this call. Waiting for isCurrentlyFetching() alone would
            // succeed at once, because the flag is still false until the queued fetch starts; a
            // reply must have come in as well.
            _model->fetchMore(QModelIndex());
            QTRY_VERIFY(!replies.isEmpty() && !_model->isCurrentlyFetching());
        }
    }

private slots:
    void initTestCase()
    {
        setUpTestCase();
        // The three schemes the model may open are redirected to the recorder, so no test starts a
        // real browser or file viewer.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &_desktop, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &_desktop, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &_desktop, "open");
    }

    void cleanupTestCase()
    {
        tearDownTestCase();
        // The handlers refer to _desktop, so they are removed while the recorder still exists.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    void init()
    {
        startServer();
        // startServer() reports a failure but can return only from itself. Without this check the
        // lines below would use a server that is not there.
        if (QTest::currentTestFailed())
            return;
        // The user must exist before connectAccount() signs in with the same name and password.
        // "Alice A." is also the name the rows made by row() carry.
        QVERIFY(_server->addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A.")));
        // Without the activity capability a refresh sends no request and is done at once, so the
        // fetching tests would find nothing.
        _server->mergeCapabilities(ActivityApi::activityCapability());
        connectAccount(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A."));
        _model = std::make_unique<ActivityListModel>(_state.data());
        // The tester is a child of the model and goes away with it. It checks the model's signals
        // against its contents throughout each test, and reports a mismatch as a test failure.
        new QAbstractItemModelTester(_model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest, _model.get());
        // The tester asks the model for more rows as views do, which queues
        // a fetch of the (still empty) list: let it end before a test starts.
        QCoreApplication::processEvents();
        QTRY_VERIFY(!_model->isCurrentlyFetching());
        // Drops the requests the tester caused, so that sinceValues() starts with the first page
        // the test itself asks for.
        _server->clearRequestLog();
        // canFetchMore() is false while the tray window is closed. The singleton keeps its state
        // between tests, and one of them closes the window.
        Systray::instance()->setIsOpen(true);
        _desktop.opened.clear();
    }

    void cleanup()
    {
        // The model was built on the account state and talks to the server, so it is destroyed
        // first.
        _model.reset();
        stopServer();
    }

    void firstPageShowsAPlaceholderWhileItLoads()
    {
        _server->activityApi().addActivity(QStringLiteral("alice"), serverActivity(QStringLiteral("one")));
        // Created before the refresh so that the reply cannot be missed.
        QSignalSpy status(_model.get(), &ActivityListModel::activityJobStatusCode);
        _model->slotRefreshActivity();
        // Read before control returns to the event loop, when no reply can have been handled yet.
        // The single row is therefore the placeholder and not the activity.
        QCOMPARE(_model->rowCount(), 1);
        const auto placeholder = _model->activityList().first();
        QCOMPARE(placeholder._type, Activity::DummyFetchingActivityType);
        QCOMPARE(placeholder._id, Q_INT64_C(-2));
        QCOMPARE(_model->index(0).data(ActivityListModel::ActionTextRole).toString(), QStringLiteral("Fetching activities …"));
        QTRY_VERIFY(!status.isEmpty());
        QCOMPARE(status.first().first().toInt(), 200);
        // Still one row: the activity has taken the place of the placeholder and does not stand
        // beside it.
        QCOMPARE(_model->rowCount(), 1);
        QCOMPARE(_model->index(0).data(ActivityListModel::ActionTextRole).toString(), QStringLiteral("one"));
        // The first entry is the request for the first page, since init() emptied the log.
        const auto log = _server->requestLog();
        QCOMPARE(QUrlQuery(QString::fromUtf8(log.first().query)).queryItemValue(QStringLiteral("limit")), QStringLiteral("50"));
        QCOMPARE(QUrlQuery(QString::fromUtf8(log.first().query)).queryItemValue(QStringLiteral("previews")), QStringLiteral("true"));
        // The view (here the model tester) asks for the next page, which is
        // empty and ends paging.
        QTRY_VERIFY(_model->isDoneFetching());
        // The first page starts at 0. Its one activity has id 1, so the second request asks for
        // what is older than 1.
        QCOMPARE(sinceValues(*_server), (QStringList{ QStringLiteral("0"), QStringLiteral("1") }));
        QCOMPARE(_model->rowCount(), 1);
    }

    void pagingStopsAtOneHundredActivitiesAndPointsToTheWebApp()
    {
        // More than the limit of 100, so that paging ends at the limit and not at an empty page.
        // The ids run from 1 to 130.
        for (int i = 0; i < 130; ++i)
            _server->activityApi().addActivity(QStringLiteral("alice"), serverActivity(QStringLiteral("a%1").arg(i)));
        // The address of the web app comes from the server's list of navigation apps, and the last
        // row's link must repeat this href.
        _server->setNavigationApps(QJsonArray{ QJsonObject{ { QStringLiteral("id"), QStringLiteral("activity") },
            { QStringLiteral("name"), QStringLiteral("Activity") }, { QStringLiteral("href"), QStringLiteral("https://c.example/apps/activity/") },
            { QStringLiteral("icon"), QString() } } });
        // The list of apps has to be there before the fetch, because the row made at the end of
        // paging takes its link from it.
        QSignalSpy apps(_state.data(), &AccountState::hasFetchedNavigationApps);
        _state->fetchNavigationApps();
        QVERIFY(apps.wait());

        fetchAll();
        // Newest first, 50 at a time, each page older than the last id.
        QCOMPARE(sinceValues(*_server), (QStringList{ QStringLiteral("0"), QStringLiteral("81") }));
        // Page one holds ids 130 to 81 and page two 80 to 31, which is 100 activities. The row
        // pointing to the web app makes 101.
        QCOMPARE(_model->rowCount(), 101);
        const auto ids = idsOf(*_model);
        QCOMPARE(ids.first(), Q_INT64_C(130));
        // Ids fall by one per row from 130 at row 0, so row 99 has 130 - 99 = 31.
        QCOMPARE(ids.at(99), Q_INT64_C(31));
        // All ids differ, so no activity was taken twice where the two pages meet.
        QCOMPARE(QSet<qint64>(ids.begin(), ids.end()).size(), 101);
        const Activity more = _model->activityList().last();
        QCOMPARE(more._type, Activity::DummyMoreActivitiesAvailableType);
        QCOMPARE(more._link, QUrl(QStringLiteral("https://c.example/apps/activity/")));
        // The row stands for no event, so it shows no time, and its text is grey.
        QVERIFY(_model->index(100).data(ActivityListModel::PointInTimeRole).toString().isEmpty());
        QCOMPARE(_model->index(100).data(ActivityListModel::ActionTextColorRole).toString(), QStringLiteral("#808080"));
        QVERIFY(!_model->canFetchMore(QModelIndex()));

        // A refresh adds only what is new, then stops again at once.
        _server->activityApi().addActivity(QStringLiteral("alice"), serverActivity(QStringLiteral("new")));
        _model->slotRefreshActivity();
        QTRY_VERIFY(!_model->isCurrentlyFetching());
        // The 101 rows stay where they are. The new activity, 131, and a row pointing to the web
        // app are appended, which gives 103.
        QCOMPARE(_model->rowCount(), 103);
        QCOMPARE(_model->activityList().at(101)._id, Q_INT64_C(131));
        QCOMPARE(_model->activityList().at(102)._type, Activity::DummyMoreActivitiesAvailableType);
    }

    void refreshThatFindsNothingNewEnds_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("since");
        // A page of known activities moves the next page on; at the limit
        // the known activities end paging at once.
        QTest::newRow("few") << 3 << QStringList{ QStringLiteral("0"), QStringLiteral("1") };
        // The first fetch has already filled the list with 100 activities. The refresh gets ids
        // 130 to 81, knows them all and stops after this one request.
        QTest::newRow("at the limit") << 130 << QStringList{ QStringLiteral("0") };
    }

    void refreshThatFindsNothingNewEnds()
    {
        QFETCH(int, count);
        QFETCH(QStringList, since);
        for (int i = 0; i < count; ++i)
            _server->activityApi().addActivity(QStringLiteral("alice"), serverActivity(QStringLiteral("a%1").arg(i)));
        // The first fetch makes everything known. Clearing the log after it leaves only the
        // requests of the second refresh to compare.
        fetchAll();
        const int rows = _model->rowCount();
        _server->clearRequestLog();

        // As the view does at the end of the list: ask while more may come.
        _model->slotRefreshActivity();
        QTRY_VERIFY(!_model->isCurrentlyFetching());
        for (int pages = 0; _model->canFetchMore(QModelIndex()); ++pages) {
            // The bound turns a refresh that would go on forever into a failed test.
            QVERIFY2(pages < 5, "a refresh with nothing new keeps asking for pages");
            QSignalSpy replies(_model.get(), &ActivityListModel::activityJobStatusCode);
            _model->fetchMore(QModelIndex());
            QTRY_VERIFY(!replies.isEmpty() && !_model->isCurrentlyFetching());
        }
        QCOMPARE(sinceValues(*_server), since);
        // Known activities must not be added a second time, nor may another closing row appear.
        QCOMPARE(_model->rowCount(), rows);
        QVERIFY(_model->isDoneFetching());
    }

    void pagingStopsAtAnEmptyPageOrAnOldActivity_data()
    {
        QTest::addColumn<int>("ageDays");
        QTest::addColumn<int>("rows");
        QTest::addColumn<bool>("moreRow");
        // The column "rows" counts a closing row in both cases, and the test takes one off when
        // there is none. Here 3 - 1 = 2 rows remain after two requests, the second of which is
        // empty.
        QTest::newRow("recent: ends at the empty page") << 1 << 3 << false;
        // The activity past the age limit is still shown: new, old and the closing row make 3,
        // after a single request.
        QTest::newRow("31 days: shown, then stops") << 31 << 3 << true;
    }

    void pagingStopsAtAnEmptyPageOrAnOldActivity()
    {
        QFETCH(int, ageDays);
        QFETCH(int, rows);
        QFETCH(bool, moreRow);
        const auto now = QDateTime::currentDateTimeUtc();
        // Added first and so given the lower id 1. The server lists the newest first, which puts
        // this activity in row 1, behind the one added next.
        _server->activityApi().addActivity(QStringLiteral("alice"), serverActivity(QStringLiteral("old"), now.addDays(-ageDays)));
        _server->activityApi().addActivity(QStringLiteral("alice"), serverActivity(QStringLiteral("new"), now));
        fetchAll();
        QCOMPARE(_model->rowCount(), rows - (moreRow ? 0 : 1));
        QCOMPARE(_model->activityList().at(1)._subject, QStringLiteral("old"));
        QCOMPARE(_model->activityList().last()._type == Activity::DummyMoreActivitiesAvailableType, moreRow);
        QVERIFY(_model->isDoneFetching());
        QCOMPARE(sinceValues(*_server).size(), moreRow ? 1 : 2);
    }

    void aFailedReplyEndsPagingUntilARefresh()
    {
        // The fault applies to one request. The refresh further down then reaches a server that
        // answers normally.
        _server->addFault(rule(QStringLiteral("GET /ocs/v2.php/apps/activity/.* status=500 times=1")));
        QSignalSpy status(_model.get(), &ActivityListModel::activityJobStatusCode);
        _model->slotRefreshActivity();
        QTRY_COMPARE(status.size(), 1);
        QCOMPARE(status.first().first().toInt(), 500);
        // The placeholder has to go on a failure too, or the list would seem to be loading for
        // good.
        QCOMPARE(_model->rowCount(), 0);
        QVERIFY(_model->isDoneFetching());
        // A view at the end of its list asks again and again. Since the failure ends paging, it
        // does not flood a server that is in trouble, and just a refresh starts over.
        QVERIFY(!_model->canFetchMore(QModelIndex()));
        _server->activityApi().addActivity(QStringLiteral("alice"), serverActivity(QStringLiteral("later")));
        _model->slotRefreshActivity();
        QTRY_COMPARE(_model->rowCount(), 1);
    }

    void fetchingNeedsAnOpenWindowAConnectionAndTheApp()
    {
        // A first page that was not empty: more may follow. The tester
        // would fetch on at once, as a view scrolled to the end does.
        delete _model->findChild<QAbstractItemModelTester *>();
        _server->activityApi().addActivity(QStringLiteral("alice"), serverActivity(QStringLiteral("one")));
        _model->slotRefreshActivity();
        QTRY_VERIFY(!_model->isCurrentlyFetching());
        _server->clearRequestLog();
        // The only page so far was not empty, so the model cannot know that nothing follows. This
        // makes the window's state the one thing that differs in the next check.
        QVERIFY(_model->canFetchMore(QModelIndex()));
        Systray::instance()->setIsOpen(false);
        QVERIFY(!_model->canFetchMore(QModelIndex()));
        Systray::instance()->setIsOpen(true);

        // Without the activity app a refresh asks nothing and is done.
        QJsonObject caps = _server->capabilities();
        caps.remove(QStringLiteral("activity"));
        _state->account()->setCapabilities(caps.toVariantMap());
        _model->slotRefreshActivity();
        // Checked without waiting: with no request to send, the refresh is finished when the call
        // returns.
        QVERIFY(_model->isDoneFetching());
        QVERIFY(sinceValues(*_server).isEmpty());
    }

    void filesChangedOnTheServerBecomeActivities()
    {
        // A real folder is synced here so that the server itself writes the activities, and the
        // paths in them lead to files that exist locally.
        Folder *folder = addFolder(QStringLiteral("Alice"));
        QVERIFY(folder);
        QDir(folder->path()).mkpath(QStringLiteral("Docs"));
        for (const auto &name : { QStringLiteral("a.txt"), QStringLiteral("Docs/b.md") }) {
            QFile f(folder->path() + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("x");
            // The data must be on its way to the file before the time is set. Written later, when
            // the file closes, it would set the modification time back to now.
            f.flush();
            // Files changed a moment ago are left for the next run.
            QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-120), QFileDevice::FileModificationTime));
        }
        QVERIFY(sync(folder));
        fetchAll();
        QStringList subjects;
        for (const auto &a : _model->activityList())
            subjects << a._subject;
        // The joined subjects are printed on failure to show what the server listed instead.
        QVERIFY2(subjects.contains(QStringLiteral("You created a.txt")), qPrintable(subjects.join(QLatin1Char('|'))));
        QVERIFY(subjects.contains(QStringLiteral("You created b.md")));

        // The row is looked up by its subject, because the order in which the two files were
        // uploaded is not fixed. If it is not found, -1 gives an invalid index and the checks
        // below fail.
        int row = -1;
        for (int i = 0; i < _model->rowCount(); ++i) {
            if (_model->activityList().at(i)._subject == QLatin1String("You created b.md"))
                row = i;
        }
        const QModelIndex index = _model->index(row);
        QVERIFY(index.data(ActivityListModel::IsCurrentUserFileActivityRole).toBool());
        // For Docs/b.md the display path is relative to the synced folder, and the display
        // location is the directory part of it.
        QCOMPARE(index.data(ActivityListModel::DisplayPathRole).toString(), QStringLiteral("Docs/b.md"));
        QCOMPARE(index.data(ActivityListModel::DisplayLocationRole).toString(), QStringLiteral("Docs"));
        // PathRole names the local directory that holds the file, while OpenablePathRole names the
        // file itself.
        QCOMPARE(index.data(ActivityListModel::PathRole).toString(), folder->path() + QStringLiteral("Docs"));
        // The openable path has its symbolic links resolved. The expected value is made the same
        // way, since a temporary directory may itself lie behind a link.
        QCOMPARE(index.data(ActivityListModel::OpenablePathRole).toString(), QFileInfo(folder->path() + QStringLiteral("Docs/b.md")).canonicalFilePath());
        QVERIFY(index.data(ActivityListModel::ShowFileDetailsRole).toBool());
        const auto thumbnail = index.data(ActivityListModel::ThumbnailRole).toMap();
        // The source has the prefix of an image provider in front of the server's address, so the
        // view loads the picture through that provider.
        QVERIFY(thumbnail.value(QStringLiteral("source")).toString().startsWith(QStringLiteral("image://tray-image-provider/http://127.0.0.1:")));
        QCOMPARE(thumbnail.value(QStringLiteral("isMimeTypeIcon")).toBool(), true); // Markdown is text
        // The bordered form shows that the server sent a preview along with the activity.
        QCOMPARE(index.data(ActivityListModel::DarkIconRole).toString(), QStringLiteral("qrc:///client/theme/colored/add-bordered.svg"));

        // Clicking it opens the file.
        _model->slotTriggerDefaultAction(row);
        // The URL is built from the folder's path as it stands, not from the canonical one.
        // Exactly one URL may be opened.
        QCOMPARE(_desktop.opened, QList<QUrl>{ QUrl::fromLocalFile(folder->path() + QStringLiteral("Docs/b.md")) });

        // A rename names both the old and the new name. The run starts once
        // the folder's watcher has seen it, as a run the watcher starts does.
        QVERIFY(folder->folderWatcher());
        // The spy is set up before the rename, or a quick watcher could report the new name
        // unseen.
        QSignalSpy seen(folder->folderWatcher(), &FolderWatcher::pathChanged);
        QVERIFY(QFile::rename(folder->path() + QStringLiteral("a.txt"), folder->path() + QStringLiteral("c.txt")));
        // Waits for a path ending in the new name. Other paths may be reported as well, so the
        // first signal alone would not do.
        QTRY_VERIFY(std::any_of(seen.cbegin(), seen.cend(),
            [](const QList<QVariant> &args) { return args.first().toString().endsWith(QLatin1String("/c.txt")); }));
        QVERIFY(sync(folder));
        _model->slotRefreshActivity();
        QTRY_VERIFY(!_model->isCurrentlyFetching());
        // The list is read anew, because the rename adds an activity and leaves the earlier ones
        // in place.
        subjects.clear();
        for (const auto &a : _model->activityList())
            subjects << a._subject;
        QVERIFY2(subjects.contains(QStringLiteral("You renamed a.txt to c.txt")), qPrintable(subjects.join(QLatin1Char('|'))));
    }

    // Paths from server data are opened only inside the account's folder.
    void pathsOutsideTheFolderAreRefused_data()
    {
        QTest::addColumn<QString>("filePath");
        QTest::addColumn<bool>("inside");
        QTest::newRow("inside") << "/in.txt" << true;
        // One step up from the folder's root already leaves it, although the text begins like a
        // path inside.
        QTest::newRow("climbing out") << "/../outside.txt" << false;
        // The path goes down into "sub" and then up twice, so looking at its first part is not
        // enough.
        QTest::newRow("climbing out deeper") << "/sub/../../outside.txt" << false;
        // The link itself lies in the folder and its target does not, so what counts is where the
        // path finally leads.
        QTest::newRow("symbolic link out") << "/link.txt" << false;
        QTest::newRow("missing") << "/none.txt" << false;
    }

    void pathsOutsideTheFolderAreRefused()
    {
        QFETCH(QString, filePath);
        QFETCH(bool, inside);
        Folder *folder = addFolder(QStringLiteral("Alice"));
        QVERIFY(folder);
        // "sub" has to exist for the deeper climbing path to be resolvable at all.
        QDir(folder->path()).mkpath(QStringLiteral("sub"));
        // outside.txt really exists in the work directory, as does the target of the link, so a
        // refusal comes from the place and not from a missing file.
        for (const QString &path : QStringList{ folder->path() + QStringLiteral("in.txt"), _work->filePath(QStringLiteral("outside.txt")) }) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QVERIFY(QFile::link(_work->filePath(QStringLiteral("outside.txt")), folder->path() + QStringLiteral("link.txt")));

        // The row is built by hand because the paths are ones a server would not normally send.
        Activity a = row(Activity::ActivityType, 1, accountName());
        a._objectType = QStringLiteral("files");
        a._filePath = filePath;
        a._link = QUrl(QStringLiteral("https://c.example/f/1"));
        _model->addNotificationToActivityList(a);
        const QModelIndex index = _model->index(0);
        // The three path roles must agree: for a refused path each of them is empty, so the view
        // is given nothing to open or show.
        QCOMPARE(!index.data(ActivityListModel::PathRole).toString().isEmpty(), inside);
        QCOMPARE(!index.data(ActivityListModel::OpenablePathRole).toString().isEmpty(), inside);
        QCOMPARE(!index.data(ActivityListModel::DisplayPathRole).toString().isEmpty(), inside);
        // One URL is opened in either case. Inside the folder it is the local file, and otherwise
        // the row's web link takes over.
        _model->slotTriggerDefaultAction(0);
        QCOMPARE(_desktop.opened.size(), 1);
        QCOMPARE(_desktop.opened.first().scheme(), inside ? QStringLiteral("file") : QStringLiteral("https"));
    }

    void rowsOfAFolderThatIsGoneOpenNothing()
    {
        Activity a = row(Activity::SyncFileItemType, 0, accountName());
        // No folder is added in this test, so the alias leads nowhere. The row must survive that,
        // as a folder can be removed while its rows are still listed.
        a._folderAlias = QStringLiteral("gone");
        a._filePath = QStringLiteral("a (conflicted copy 2026-01-01 101010).txt");
        a._syncItemStatus = SyncFileItem::Conflict;
        _model->addErrorToActivityList(a, ActivityListModel::ErrorType::SyncError);
        _model->slotTriggerDefaultAction(0);
        QVERIFY(_desktop.opened.isEmpty());
        // A dialog would block the test run, so not opening a URL is only half of the check.
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(_model->index(0).data(ActivityListModel::PathRole).toString().isEmpty());
    }

    // Kinds and states travel as int, because QtTest columns need types that are known to the
    // meta-type system. The two icon columns hold the variants for a dark and a light background.
    void rowKindsAndTheirRoles_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("eventType");
        QTest::addColumn<bool>("previews");
        QTest::addColumn<QString>("darkIcon");
        QTest::addColumn<QString>("lightIcon");
        QTest::addColumn<QString>("kind");
        const QString white = QStringLiteral("qrc:///client/theme/white/");
        const QString black = QStringLiteral("qrc:///client/theme/black/");
        const QString colored = QStringLiteral("qrc:///client/theme/colored/");
        QTest::newRow("sync result") << int(Activity::SyncResultType) << int(SyncFileItem::NoStatus) << "" << false
                                     << QString(white + QStringLiteral("state-error.svg")) << QString(black + QStringLiteral("state-error.svg")) << "Sync";
        // Among file rows the state decides first: an error, a conflict and an ignored file have
        // their own icons. Only for a success does the kind of event choose.
        QTest::newRow("file error") << int(Activity::SyncFileItemType) << int(SyncFileItem::NormalError) << "" << false
                                    << QString(white + QStringLiteral("state-error.svg")) << QString(black + QStringLiteral("state-error.svg")) << "File";
        QTest::newRow("file conflict") << int(Activity::SyncFileItemType) << int(SyncFileItem::Conflict) << "" << false
                                       << QString(white + QStringLiteral("state-warning.svg")) << QString(black + QStringLiteral("state-warning.svg")) << "File";
        QTest::newRow("file ignored") << int(Activity::SyncFileItemType) << int(SyncFileItem::FileIgnored) << "" << false
                                      << QString(white + QStringLiteral("state-info.svg")) << QString(black + QStringLiteral("state-info.svg")) << "File";
        // The coloured icons are the same on both backgrounds, while the plain ones come in white
        // and black.
        QTest::newRow("file created with preview") << int(Activity::SyncFileItemType) << int(SyncFileItem::Success) << "file_created" << true
                                                   << QString(colored + QStringLiteral("add-bordered.svg")) << QString(colored + QStringLiteral("add-bordered.svg")) << "File";
        // Without previews the coloured icon has no border, hence "delete" and not
        // "delete-bordered".
        QTest::newRow("file deleted") << int(Activity::SyncFileItemType) << int(SyncFileItem::Success) << "file_deleted" << false
                                      << QString(colored + QStringLiteral("delete.svg")) << QString(colored + QStringLiteral("delete.svg")) << "File";
        QTest::newRow("file changed") << int(Activity::SyncFileItemType) << int(SyncFileItem::Success) << "file_changed" << false
                                      << QString(white + QStringLiteral("change.svg")) << QString(black + QStringLiteral("change.svg")) << "File";
        QTest::newRow("notification") << int(Activity::NotificationType) << int(SyncFileItem::NoStatus) << "" << false
                                       << QString(white + QStringLiteral("activity.svg")) << QString(black + QStringLiteral("activity.svg")) << "Notification";
        QTest::newRow("activity") << int(Activity::ActivityType) << int(SyncFileItem::NoStatus) << "" << false
                                  << QString(white + QStringLiteral("activity.svg")) << QString(black + QStringLiteral("activity.svg")) << "Activity";
    }

    void rowKindsAndTheirRoles()
    {
        QFETCH(int, type);
        QFETCH(int, status);
        QFETCH(QString, eventType);
        QFETCH(bool, previews);
        QFETCH(QString, darkIcon);
        QFETCH(QString, lightIcon);
        QFETCH(QString, kind);
        Activity a = row(Activity::Type(type), 3, accountName());
        a._syncItemStatus = SyncFileItem::Status(status);
        a._eventType = eventType;
        a._objectType = QStringLiteral("files");
        // One empty preview is enough, as the choice of icon asks whether there are any and not
        // what they contain.
        if (previews)
            a._previews.append(PreviewData());
        // The method for file rows takes the other kinds too, which keeps the test to one path.
        _model->addSyncFileItemToActivityList(a);
        const QModelIndex index = _model->index(0);
        QCOMPARE(index.data(ActivityListModel::DarkIconRole).toString(), darkIcon);
        QCOMPARE(index.data(ActivityListModel::LightIconRole).toString(), lightIcon);
        QCOMPARE(index.data(ActivityListModel::ActionRole).toString(), kind);
        QCOMPARE(index.data(ActivityListModel::AccountRole).toString(), accountName());
        QCOMPARE(index.data(ActivityListModel::ActivityIndexRole).toInt(), 0);
        QVERIFY(!index.data(ActivityListModel::ShowFileDetailsRole).toBool()); // no local file
        // The model has no value for this role, which a view sees as undefined and not as false.
        QVERIFY(!index.data(ActivityListModel::ShareableRole).isValid());
    }

    void actionButtonsAndTheContextMenu_data()
    {
        QTest::addColumn<QList<bool>>("primaries");
        QTest::addColumn<int>("buttonIndex"); // -1: none
        QTest::addColumn<QList<int>>("menuIndices");
        // The button is the first primary link, number 1. The menu gets the links that are not
        // primary, 0 and 2. The second primary link, 3, appears in neither.
        QTest::newRow("four, two primary") << QList<bool>{ false, true, false, true } << 1 << QList<int>{ 0, 2 };
        // With three links the menu stays empty although two of them are not primary.
        QTest::newRow("three") << QList<bool>{ true, false, false } << 0 << QList<int>{};
        // Without a primary link there is no button, so a single ordinary link appears in neither
        // place.
        QTest::newRow("none primary") << QList<bool>{ false } << -1 << QList<int>{};
    }

    void actionButtonsAndTheContextMenu()
    {
        QFETCH(QList<bool>, primaries);
        QFETCH(int, buttonIndex);
        QFETCH(QList<int>, menuIndices);
        Activity a = row(Activity::NotificationType, 1, accountName());
        for (int i = 0; i < primaries.size(); ++i) {
            ActivityLink link;
            link._label = QStringLiteral("L%1").arg(i);
            // Link 1 is a reply, and it is the button of the first row of the table. The other two
            // rows have no reply button.
            link._verb = i == 1 ? QByteArray("REPLY") : QByteArray("POST");
            link._primary = primaries.at(i);
            a._links.append(link);
        }
        _model->addNotificationToActivityList(a);
        const QModelIndex index = _model->index(0);
        const QVariantList buttons = index.data(ActivityListModel::ActionsLinksForActionButtonsRole).toList();
        QCOMPARE(buttons.size(), buttonIndex == -1 ? 0 : 1);
        if (buttonIndex != -1) {
            const auto button = buttons.first().value<ActivityLink>();
            QCOMPARE(button._label, QStringLiteral("L%1").arg(buttonIndex));
            // Two-way check: a reply button must have an image, and any other button must have
            // none.
            QCOMPARE(button._imageSource.isEmpty(), button._verb != "REPLY");
        }
        QList<int> menu;
        // The entries carry the position of the link in the row's full list, not in the menu. A
        // click on the second entry, for instance, has to trigger link 2 and not link 1.
        for (const auto &entry : index.data(ActivityListModel::ActionsLinksContextMenuRole).toList())
            menu << entry.toMap().value(QStringLiteral("actionIndex")).toInt();
        QCOMPARE(menu, menuIndices);
        // The full list is unaffected by the split between button and menu.
        QCOMPARE(index.data(ActivityListModel::ActionsLinksRole).toList().size(), primaries.size());
        QVERIFY(index.data(ActivityListModel::DismissableRole).toBool());
    }

    void conflictRowsAreNotDismissable_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("dismissable");
        // These four states need the user to decide something about the file. If the row could be
        // waved away, the way to do so would go with it.
        QTest::newRow("conflict") << int(SyncFileItem::Conflict) << false;
        QTest::newRow("invalid name") << int(SyncFileItem::FileNameInvalid) << false;
        QTest::newRow("invalid on server") << int(SyncFileItem::FileNameInvalidOnServer) << false;
        QTest::newRow("case clash") << int(SyncFileItem::FileNameClash) << false;
        QTest::newRow("normal error") << int(SyncFileItem::NormalError) << true;
    }

    void conflictRowsAreNotDismissable()
    {
        QFETCH(int, status);
        QFETCH(bool, dismissable);
        Activity a = row(Activity::SyncFileItemType, 1, accountName());
        a._syncItemStatus = SyncFileItem::Status(status);
        // Every row has a link, so the result can differ through the status alone.
        a._links.append(ActivityLink());
        _model->addErrorToActivityList(a, ActivityListModel::ErrorType::SyncError);
        QCOMPARE(_model->index(0).data(ActivityListModel::DismissableRole).toBool(), dismissable);
    }

    void rowsOfAnAccountThatIsGoneAreEmpty()
    {
        // No account has this display name, which is how a row looks once its account has been
        // removed.
        Activity a = row(Activity::NotificationType, 1, QStringLiteral("Nobody"));
        a._subject = QStringLiteral("x");
        _model->addNotificationToActivityList(a);
        // An invalid value is expected and not an empty text, although the row does have a
        // subject.
        QVERIFY(!_model->index(0).data(ActivityListModel::ActionTextRole).isValid());
        QVERIFY(!_model->index(0).data(ActivityListModel::DarkIconRole).isValid());
    }

    void serverTextIsPassedOnAsItIs()
    {
        Activity a = row(Activity::NotificationType, 1, accountName());
        // The model neither strips nor escapes markup. Whatever displays the text has to treat it
        // as plain text.
        a._subject = QStringLiteral("<b>bold</b> & <img src=x>");
        _model->addNotificationToActivityList(a);
        QCOMPARE(_model->index(0).data(ActivityListModel::ActionTextRole).toString(), a._subject);
    }

    void conflictFlagFollowsAddedAndRemovedRows()
    {
        QSignalSpy changed(_model.get(), &ActivityListModel::hasSyncConflictsChanged);
        QSignalSpy all(_model.get(), &ActivityListModel::allConflictsChanged);
        Activity one = row(Activity::SyncFileItemType, -10, accountName());
        one._syncItemStatus = SyncFileItem::Conflict;
        Activity two = one;
        // Equality looks at kind, id and account, so the second conflict needs an id of its own to
        // count as another row.
        two._id = -11;
        _model->addErrorToActivityList(one, ActivityListModel::ErrorType::SyncError);
        QVERIFY(_model->hasSyncConflicts());
        QCOMPARE(changed.size(), 1);
        _model->addErrorToActivityList(two, ActivityListModel::ErrorType::SyncError);
        // The flag was already true, so its signal stays at one, while the list of conflicts has
        // changed twice.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(_model->allConflicts().size(), 2);
        QCOMPARE(all.size(), 2);

        // Removed by value here and by row number below. The first removal leaves one conflict, so
        // the flag has to stay true.
        _model->removeActivityFromActivityList(one);
        QVERIFY(_model->hasSyncConflicts());
        _model->removeActivityFromActivityList(0);
        QVERIFY(!_model->hasSyncConflicts());
        // One change to true and one to false make two signals for two rows added and two removed.
        QCOMPARE(changed.size(), 2);
        QVERIFY(_model->allConflicts().isEmpty());
        // Removing a row from the list must also take it out of the separate list of errors.
        QVERIFY(_model->errorsList().isEmpty());
    }

    void removingAnUnlistedFileRowStillDropsItsErrorEntry()
    {
        Activity error = row(Activity::SyncFileItemType, -5, accountName());
        _model->addErrorToActivityList(error, ActivityListModel::ErrorType::SyncError);
        QCOMPARE(_model->errorsList().size(), 1);
        // Same id and account as the error but another kind, so the two are not equal and the
        // error must stay in both lists.
        Activity notification = row(Activity::NotificationType, -5, accountName());
        _model->removeActivityFromActivityList(notification); // another kind: nothing
        QCOMPARE(_model->rowCount(), 1);
        QCOMPARE(_model->errorsList().size(), 1);
        _model->removeActivityFromActivityList(0);
        QCOMPARE(_model->rowCount(), 0);
        QVERIFY(_model->errorsList().isEmpty());
        // A row number can be out of date by the time it is used. The call then has to leave the
        // list alone and not read past its end.
        _model->removeActivityFromActivityList(7); // out of range: nothing
    }

    void networkErrorsGetTheirSubject()
    {
        Activity error = row(Activity::SyncResultType, 0, accountName());
        error._subject = QStringLiteral("Connection refused");
        _model->addErrorToActivityList(error, ActivityListModel::ErrorType::NetworkError);
        // The original text is replaced by a general one, which is also why two different network
        // errors of a folder can count as the same row.
        QCOMPARE(_model->activityList().first()._subject, QStringLiteral("Network error occurred: client will retry syncing."));

        // The connection check finds the server in maintenance after the
        // run reported its failed requests: the row says maintenance, as
        // the settings do, and so do rows that follow.
        QSignalSpy changed(_model.get(), &QAbstractItemModel::dataChanged);
        // The fixture's account state is an IdleAccountState, whose setState() can be called from
        // here to play the result of a connection check.
        auto *idle = static_cast<IdleAccountState *>(_state.data());
        idle->setState(AccountState::MaintenanceMode);
        const QString maintenance = QStringLiteral("Server is in maintenance mode: client will retry syncing.");
        QCOMPARE(_model->activityList().first()._subject, maintenance);
        QCOMPARE(_model->errorsList().first()._subject, maintenance);
        // One row is listed and one signal is expected, so views redraw no more than they must.
        QCOMPARE(changed.count(), 1);
        // Another folder, so that this error becomes a second row and does not replace the first.
        error._folderAlias = QStringLiteral("Other");
        _model->addErrorToActivityList(error, ActivityListModel::ErrorType::NetworkError);
        QCOMPARE(_model->activityList().last()._subject, maintenance);
        idle->setState(AccountState::Connected);
        // The text follows the state in both directions: once connected, the row reads as an
        // ordinary network error again.
        QCOMPARE(_model->activityList().first()._subject, QStringLiteral("Network error occurred: client will retry syncing."));
    }

    // A folder's error repeats at every retry while its cause lasts: a row
    // equal to a listed one (same folder, same text) takes its place and
    // shows on top; rows of another folder or text stay beside it. The
    // first row is of folder "Docs", "~/Docs", with firstSubject.
    void aRepeatedFolderErrorIsOneRowOnTop_data()
    {
        // firstSubject belongs to the first row. The folder, subject and message columns describe
        // the later row, and "rows" says how many of these two remain.
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("firstSubject");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("rows");
        const int sync = int(ActivityListModel::ErrorType::SyncError);
        const int network = int(ActivityListModel::ErrorType::NetworkError);
        const QString gone = QStringLiteral("Unable to find local sync folder.");
        QTest::newRow("same folder and text") << sync << gone << "Docs" << gone << "~/Docs" << 1;
        // Both show the one text of network errors.
        QTest::newRow("network errors of the folder") << network << "Timeout" << "Docs" << "Connection refused" << "~/Docs" << 1;
        QTest::newRow("another folder") << sync << gone << "Photos" << gone << "~/Docs" << 2;
        QTest::newRow("another subject") << sync << gone << "Docs" << "Only 1 MB are available" << "~/Docs" << 2;
        // The subject is the same and just the place differs, so the message has to be part of the
        // comparison.
        QTest::newRow("another message") << sync << gone << "Docs" << gone << "~/Docs/a.txt" << 2;
    }

    void aRepeatedFolderErrorIsOneRowOnTop()
    {
        QFETCH(int, type);
        QFETCH(QString, firstSubject);
        QFETCH(QString, folder);
        QFETCH(QString, subject);
        QFETCH(QString, message);
        QFETCH(int, rows);
        // The position on top is a matter of the sorted view, so the test needs it besides the
        // model. Its own tester watches that replacing a row is signalled correctly there too.
        SortedActivityListModel sorted;
        new QAbstractItemModelTester(&sorted, QAbstractItemModelTester::FailureReportingMode::QtTest, &sorted);
        sorted.setSourceModel(_model.get());
        // The retries of a test come within one second, as rows stamped to
        // the second may in use.
        const QDateTime second = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
        // The link serves as a tag. It plays no part in the comparison of errors, so it tells
        // which of two otherwise equal rows is still listed.
        auto folderError = [&](const QString &alias, const QString &text, const QString &where, const QString &tag) {
            Activity a = row(Activity::SyncResultType, 0, accountName());
            a._syncRunStatus = SyncResult::Error;
            a._dateTime = second;
            a._folderAlias = alias;
            a._subject = text;
            a._message = where;
            a._link = QUrl(tag);
            return a;
        };
        const auto errorType = ActivityListModel::ErrorType(type);
        _model->addErrorToActivityList(folderError(QStringLiteral("Docs"), firstSubject, QStringLiteral("~/Docs"), QStringLiteral("first")), errorType);
        // A row of a third folder goes in between. Without it the repeated error would be on top
        // even if it had just kept its old place.
        _model->addErrorToActivityList(folderError(QStringLiteral("Music"), QStringLiteral("Server said no"), QStringLiteral("~/Music"),
                                           QStringLiteral("between")),
            ActivityListModel::ErrorType::SyncError);
        _model->addErrorToActivityList(folderError(folder, subject, message, QStringLiteral("again")), errorType);

        // The added one is the row of "Music", which is there in every case.
        QCOMPARE(_model->rowCount(), rows + 1);
        QCOMPARE(_model->errorsList().size(), rows + 1);
        // The list of errors has the newest first, whereas new rows join the activity list at its
        // end.
        QCOMPARE(_model->errorsList().first()._link, QUrl(QStringLiteral("again")));
        // All rows have the same time, so the top place cannot come from comparing times.
        QCOMPARE(sorted.index(0, 0).data(ActivityListModel::ActivityRole).value<Activity>()._link, QUrl(QStringLiteral("again")));
        QStringList links;
        for (const auto &a : _model->activityList())
            links << a._link.toString();
        // "first" must be gone when the rows were merged and present when both were kept.
        QCOMPARE(links.contains(QStringLiteral("first")), rows == 2);
    }

    // Each ignored file has its row, naming it and why it is not synced;
    // found again by the next run it stays one row, and a new reason
    // replaces it.
    void eachIgnoredFileHasItsRow()
    {
        // The second run reports the same 11 files again. Twenty-two calls must still leave 11
        // rows.
        for (int run = 0; run < 2; ++run) {
            for (int i = 0; i < 11; ++i) {
                Activity a = row(Activity::SyncFileItemType, 0, accountName());
                a._syncItemStatus = SyncFileItem::FileIgnored;
                a._folderAlias = QStringLiteral("Docs");
                a._filePath = QStringLiteral("f%1~").arg(i);
                a._message = a._filePath;
                a._subject = QStringLiteral("File is listed on the ignore list.");
                _model->addIgnoredFileToList(a);
            }
        }
        QCOMPARE(_model->rowCount(), 11);
        QStringList paths;
        for (const auto &a : _model->activityList()) {
            QCOMPARE(a._subject, QStringLiteral("File is listed on the ignore list."));
            paths << a._filePath;
        }
        // The first and the last file are checked by name, so the count of 11 cannot come from
        // repeated names.
        QVERIFY(paths.contains(QStringLiteral("f0~")) && paths.contains(QStringLiteral("f10~")));

        Activity link = row(Activity::SyncFileItemType, 0, accountName());
        link._syncItemStatus = SyncFileItem::FileIgnored;
        link._folderAlias = QStringLiteral("Docs");
        link._filePath = QStringLiteral("f3~");
        // Same folder and file as a listed row but another reason, so it has to replace that row
        // and not join it.
        link._subject = QStringLiteral("Symbolic links are not supported in syncing.");
        _model->addIgnoredFileToList(link);
        QCOMPARE(_model->rowCount(), 11);
        // The replaced row does not keep its old place: the new one stands at the end of the
        // model.
        QCOMPARE(_model->activityList().last()._subject, link._subject);
        QCOMPARE(_model->activityList().last()._filePath, QStringLiteral("f3~"));
    }

    // A folder full of ignored files (a build tree, a cache) lists only so
    // many of them: each row costs the list a layout, and thousands of them
    // kept the GUI thread busy for most of a minute. A file already listed
    // still shows a new reason, and other rows still come.
    void ignoredFileRowsAreBounded()
    {
        const auto ignored = [this](int i, const QString &subject) {
            Activity a = row(Activity::SyncFileItemType, 0, accountName());
            a._syncItemStatus = SyncFileItem::FileIgnored;
            a._folderAlias = QStringLiteral("Docs");
            a._filePath = QStringLiteral("build/f%1.o").arg(i);
            a._message = a._filePath;
            a._subject = subject;
            return a;
        };
        const QString listed = QStringLiteral("File is listed on the ignore list.");
        // Goes well past the bound, so that the list has to turn files away many times and not
        // just once.
        const int beyond = 50;
        for (int i = 0; i < ActivityListModel::maxIgnoredFileRows + beyond; ++i)
            _model->addIgnoredFileToList(ignored(i, listed));
        // Picks out the ignored rows, so the checks stay correct when a row of another kind joins
        // the list below.
        const auto ignoredPaths = [this] {
            QStringList paths;
            for (const auto &a : _model->activityList()) {
                if (a._syncItemStatus == SyncFileItem::FileIgnored)
                    paths << a._filePath;
            }
            return paths;
        };
        QCOMPARE(ignoredPaths().size(), ActivityListModel::maxIgnoredFileRows);
        QCOMPARE(_model->rowCount(), ActivityListModel::maxIgnoredFileRows);
        // The first ones found are the ones listed.
        QCOMPARE(ignoredPaths().first(), QStringLiteral("build/f0.o"));
        // With rows 0 to max - 1 listed, the file numbered max is the first one left out.
        QVERIFY(!ignoredPaths().contains(QStringLiteral("build/f%1.o").arg(ActivityListModel::maxIgnoredFileRows)));

        const QString link = QStringLiteral("Symbolic links are not supported in syncing.");
        // File 3 is already listed, so it takes the place of its old row. The number of rows stays
        // at the bound, and the full list does not turn it away.
        _model->addIgnoredFileToList(ignored(3, link));
        QCOMPARE(ignoredPaths().size(), ActivityListModel::maxIgnoredFileRows);
        QCOMPARE(_model->activityList().last()._filePath, QStringLiteral("build/f3.o"));
        QCOMPARE(_model->activityList().last()._subject, link);

        // An error is a file row too, but it must not count towards the bound for ignored files,
        // or a full list would hide it.
        Activity error = row(Activity::SyncFileItemType, 0, accountName());
        error._syncItemStatus = SyncFileItem::NormalError;
        error._folderAlias = QStringLiteral("Docs");
        error._filePath = QStringLiteral("report.txt");
        error._subject = QStringLiteral("Server replied 500");
        _model->addErrorToActivityList(error, ActivityListModel::ErrorType::SyncError);
        QCOMPARE(_model->rowCount(), ActivityListModel::maxIgnoredFileRows + 1);
        QCOMPARE(_model->activityList().last()._filePath, QStringLiteral("report.txt"));
    }

    // A file's error row shows its latest state: failed, skipped until its
    // retry, failed again is one row, the newest; the same name in another
    // folder, or an ignored file of that name, has a row of its own.
    void aFileRowShowsItsLatestState_data()
    {
        QTest::addColumn<QStringList>("folders"); // one per step
        QTest::addColumn<int>("rows");
        const QStringList docs { QStringLiteral("Docs"), QStringLiteral("Docs"), QStringLiteral("Docs") };
        QTest::newRow("failed, skipped, failed again") << docs << 1;
        QTest::newRow("the last in another folder")
            << QStringList { QStringLiteral("Docs"), QStringLiteral("Docs"), QStringLiteral("Photos") } << 2;
    }
    void aFileRowShowsItsLatestState()
    {
        QFETCH(QStringList, folders);
        QFETCH(int, rows);
        // Added first and with the same folder and name as the errors. It must not be replaced by
        // them, which accounts for the one extra row in the count below.
        Activity ignoredOne = row(Activity::SyncFileItemType, 0, accountName());
        ignoredOne._syncItemStatus = SyncFileItem::FileIgnored;
        ignoredOne._folderAlias = QStringLiteral("Docs");
        ignoredOne._filePath = QStringLiteral("report.txt");
        ignoredOne._subject = QStringLiteral("File is listed on the ignore list.");
        _model->addIgnoredFileToList(ignoredOne);

        // The middle step has another status than its neighbours, so a row has to be recognised by
        // its file and not by its state.
        const QList<QPair<SyncFileItem::Status, QString>> steps {
            { SyncFileItem::NormalError, QStringLiteral("Server replied 500") },
            { SyncFileItem::BlacklistedError, QStringLiteral("File skipped due to earlier error, trying again at 12:00") },
            { SyncFileItem::NormalError, QStringLiteral("Server replied 503") },
        };
        for (int i = 0; i < steps.size(); ++i) {
            Activity a = row(Activity::SyncFileItemType, 0, accountName());
            a._syncItemStatus = steps.at(i).first;
            a._folderAlias = folders.at(i);
            a._filePath = QStringLiteral("report.txt");
            a._subject = steps.at(i).second;
            a._link = QUrl(QStringLiteral("step%1").arg(i));
            _model->addErrorToActivityList(a, ActivityListModel::ErrorType::SyncError);
        }
        // "rows" counts the error rows, and the ignored file adds one. The error list does not
        // hold the ignored file, so it has exactly "rows" entries.
        QCOMPARE(_model->rowCount(), rows + 1);
        QCOMPARE(_model->errorsList().size(), rows);
        QCOMPARE(_model->errorsList().first()._subject, QStringLiteral("Server replied 503"));
        QStringList subjects;
        for (const auto &a : _model->activityList())
            subjects << a._subject;
        QCOMPARE(subjects.count(QStringLiteral("Server replied 503")), 1);
        // With one folder the skipped state has been replaced, giving 0. With two folders it is
        // the latest state in Docs and stays, giving 1.
        QCOMPARE(subjects.count(QStringLiteral("File skipped due to earlier error, trying again at 12:00")), rows - 1);
        // Gone in both cases, because the second step comes from the same folder as the first.
        QVERIFY(!subjects.contains(QStringLiteral("Server replied 500")));
        const auto ignoredRows = std::count_if(_model->activityList().cbegin(), _model->activityList().cend(), [](const Activity &a) {
            return a._syncItemStatus == SyncFileItem::FileIgnored && a._filePath == QLatin1String("report.txt");
        });
        QCOMPARE(int(ignoredRows), 1);
    }

    // A sync of many files keeps only the newest file rows; every other row
    // stays, and the views learn of each row that goes. Rows come one by
    // one or in batches (as the tray hands them over during a sync); a
    // batch goes in as one insertion, and old rows leave in runs.
    void onlyTheNewestFileRowsAreKept_data()
    {
        QTest::addColumn<int>("batchSize");
        QTest::newRow("one by one") << 1;
        QTest::newRow("batches of 30") << 30;
        // Equal to the total number of files below, so everything arrives in one call and part of
        // it can never stay.
        QTest::newRow("one batch larger than the bound") << ActivityListModel::maxSyncFileRows + 25;
    }

    void onlyTheNewestFileRowsAreKept()
    {
        QFETCH(int, batchSize);
        // This row and the error after it are there first and so are the oldest. They must survive
        // although newer file rows are dropped.
        Activity notification = row(Activity::NotificationType, 9, accountName());
        _model->addNotificationToActivityList(notification);
        Activity error = row(Activity::SyncFileItemType, -3, accountName());
        // An error of a file has the same kind as the rows being trimmed. Its state keeps it, and
        // its id of -3 lets the filter below tell it apart.
        error._syncItemStatus = SyncFileItem::NormalError;
        _model->addErrorToActivityList(error, ActivityListModel::ErrorType::SyncError);
        QSignalSpy inserted(_model.get(), &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(_model.get(), &QAbstractItemModel::rowsRemoved);
        // Arguments 1 and 2 are the first and last row, both included, so rows 5 to 7 count as 7 -
        // 5 + 1 = 3.
        const auto rowsIn = [](const QSignalSpy &spy) {
            int rows = 0;
            for (const auto &args : spy)
                rows += args.at(2).toInt() - args.at(1).toInt() + 1;
            return rows;
        };

        const int extra = 25;
        const int total = ActivityListModel::maxSyncFileRows + extra;
        ActivityList batch;
        int batches = 0;
        for (int i = 0; i < total; ++i) {
            Activity file = row(Activity::SyncFileItemType, 0, accountName());
            // Files with either status count towards the bound, so the two alternate.
            file._syncItemStatus = i % 2 ? SyncFileItem::Success : SyncFileItem::NoStatus;
            file._filePath = QStringLiteral("f%1").arg(i);
            batch.append(file);
            // The last batch may be smaller than the others and has to go in as well.
            if (batch.size() == batchSize || i == total - 1) {
                if (batchSize == 1)
                    _model->addSyncFileItemToActivityList(batch.first());
                else
                    _model->addSyncFileItemsToActivityList(batch);
                batch.clear();
                ++batches;
            }
        }

        QStringList files;
        for (const auto &a : _model->activityList()) {
            if (a._type == Activity::SyncFileItemType && a._id == 0)
                files << a._filePath;
        }
        QCOMPARE(files.size(), ActivityListModel::maxSyncFileRows);
        // The oldest 25 files, f0 to f24, are dropped, so f25 is the first that remains.
        QCOMPARE(files.first(), QStringLiteral("f%1").arg(extra));
        QCOMPARE(files.last(), QStringLiteral("f%1").arg(total - 1));
        // The two added are the notification and the error.
        QCOMPARE(_model->rowCount(), ActivityListModel::maxSyncFileRows + 2);
        // Views handle an insertion as a whole, so a batch must not reach them as many single
        // ones.
        QCOMPARE(inserted.size(), batches);
        // What views were told must add up to what is listed. This holds whether surplus files are
        // inserted and removed again or are not inserted at all.
        QCOMPARE(rowsIn(inserted) - rowsIn(removed), ActivityListModel::maxSyncFileRows);
        // At most one removal per batch, so old rows go together and not one signal at a time.
        QVERIFY(removed.size() <= batches);
        QVERIFY(_model->activityList().contains(notification));
        QVERIFY(_model->activityList().contains(error));
        QCOMPARE(_model->errorsList().size(), 1);
    }

    void chatRowsGoWhenTheServerNoLongerListsThem()
    {
        // Only rows with the object type "chat" are subject to this removal. The third row is an
        // ordinary notification.
        Activity chat = row(Activity::NotificationType, 1, accountName());
        chat._objectType = QStringLiteral("chat");
        Activity chat2 = chat;
        chat2._id = 2;
        Activity other = row(Activity::NotificationType, 3, accountName());
        for (const auto &a : { chat, chat2, other })
            _model->addNotificationToActivityList(a);
        // The argument lists what the server still has. Chat 1 is missing there and goes, chat 2
        // is named and stays, and 3 stays unnamed because it is not a chat.
        _model->checkAndRemoveSeenActivities({ chat2 });
        QCOMPARE(idsOf(*_model), (QList<qint64>{ 2, 3 }));
    }

    // A notification the server lists again takes the place of its row;
    // the reply sent from the row stays, the server does not know it.
    void aNotificationListedAgainIsReplacedInPlace()
    {
        Activity first = row(Activity::NotificationType, 1, accountName());
        first._subject = QStringLiteral("old");
        _model->addNotificationToActivityList(first);
        // A second row behind the first makes "in place" visible: a removal and a new insertion
        // would give the order 2, 1.
        _model->addNotificationToActivityList(row(Activity::NotificationType, 2, accountName()));
        _model->setReplyMessageSent(0, QStringLiteral("hi"));
        // The spies start after both rows and the reply are in, so they see nothing but the effect
        // of the repeated notification.
        QSignalSpy inserted(_model.get(), &QAbstractItemModel::rowsInserted);
        QSignalSpy changed(_model.get(), &QAbstractItemModel::dataChanged);
        Activity again = first;
        again._subject = QStringLiteral("new");
        _model->addNotificationToActivityList(again);
        // No insertion and a single changed row: a view keeps its position and any open state of
        // the other rows.
        QCOMPARE(inserted.size(), 0);
        QCOMPARE(idsOf(*_model), (QList<qint64>{ 1, 2 }));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(0).toModelIndex().row(), 0);
        QCOMPARE(_model->index(0).data(ActivityListModel::ActionTextRole).toString(), QStringLiteral("new"));
        QCOMPARE(_model->index(0).data(ActivityListModel::ParloNotificationMessageSentRole).toString(), QStringLiteral("hi"));
    }

    void aSentReplyChangesOnlyItsRow()
    {
        _model->addNotificationToActivityList(row(Activity::NotificationType, 1, accountName()));
        QSignalSpy changed(_model.get(), &QAbstractItemModel::dataChanged);
        _model->setReplyMessageSent(0, QStringLiteral("hi"));
        QCOMPARE(changed.size(), 1);
        // The sent text, with the row's reply state it ends.
        QCOMPARE(changed.first().at(0).toModelIndex().row(), 0);
        QCOMPARE(changed.first().at(1).toModelIndex().row(), 0);
        // The third argument lists the roles that changed. A role missing from it would leave a
        // view showing its old value.
        QVERIFY(changed.first().at(2).value<QVector<int>>().contains(ActivityListModel::ParloNotificationMessageSentRole));
        QVERIFY(changed.first().at(2).value<QVector<int>>().contains(ActivityListModel::ParloReplySendingRole));
        QCOMPARE(_model->index(0).data(ActivityListModel::ParloNotificationMessageSentRole).toString(), QStringLiteral("hi"));
        // There is no row 5, so nothing may be signalled.
        _model->setReplyMessageSent(5, QStringLiteral("x"));
        QCOMPARE(changed.size(), 1);
    }

    // The outcome of a chat reply lands on the row of the message it
    // answers. A server that gave the row's id to another message while the
    // reply was on its way (it reuses ids after a restart) shows that
    // message without the reply's outcome.
    void aReplyOutcomeStaysWithTheMessageItAnswers_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("sent") << false;
        QTest::newRow("refused") << true;
    }

    void aReplyOutcomeStaysWithTheMessageItAnswers()
    {
        QFETCH(bool, refused);
        // Conversation token and message id together say which message a row shows. The
        // notification's own id is not enough, as the server may hand it out again.
        Activity answered = row(Activity::NotificationType, 1, accountName());
        answered._objectType = QStringLiteral("chat");
        answered._subject = QStringLiteral("first message");
        answered._parloNotificationData._conversationToken = QStringLiteral("room");
        answered._parloNotificationData._messageId = QStringLiteral("10");
        _model->addNotificationToActivityList(answered);
        _model->setReplySending(0);
        // Confirms that the row really was waiting for its reply, so that the last check below
        // means something.
        QVERIFY(_model->index(0).data(ActivityListModel::ParloReplySendingRole).toBool());

        // Kind, id and account are unchanged, so the record is equal to the listed one and
        // replaces it in place, now with another message.
        Activity reused = answered;
        reused._subject = QStringLiteral("another message");
        reused._parloNotificationData._messageId = QStringLiteral("11");
        _model->addNotificationToActivityList(reused);
        QCOMPARE(idsOf(*_model), QList<qint64>{ 1 });
        QCOMPARE(_model->index(0).data(ActivityListModel::ActionTextRole).toString(), QStringLiteral("another message"));

        // The outcome is passed with the record it answers and not with a row number, which lets
        // the model see that the row now shows another message.
        if (refused)
            _model->setReplyRefused(answered, QStringLiteral("The conversation is closed"));
        else
            _model->setReplyMessageSent(answered, QStringLiteral("hi"));
        const QModelIndex shown = _model->index(0);
        QCOMPARE(shown.data(ActivityListModel::ParloNotificationMessageSentRole).toString(), QString());
        QCOMPARE(shown.data(ActivityListModel::ParloReplyRefusalRole).toString(), QString());
        QVERIFY(!shown.data(ActivityListModel::ParloReplyFieldOpenRole).toBool());
        // The waiting state belonged to the replaced message. If it stayed, no outcome would come
        // to end it.
        QVERIFY(!shown.data(ActivityListModel::ParloReplySendingRole).toBool());
    }

    void actionsGoOutThroughTheUserOrTheBrowser()
    {
        Activity a = row(Activity::NotificationType, 42, accountName());
        ActivityLink web;
        web._verb = "WEB";
        web._link = QStringLiteral("https://c.example/page");
        ActivityLink post;
        post._verb = "POST";
        post._link = QStringLiteral("https://c.example/act");
        // The verb is the same as that of the first link, so only the scheme can be the reason not
        // to open it.
        ActivityLink script;
        script._verb = "WEB";
        script._link = QStringLiteral("file:///etc/passwd");
        a._links = { web, post, script };
        _model->addNotificationToActivityList(a);
        QSignalSpy requests(_model.get(), &ActivityListModel::sendNotificationRequest);

        _model->slotTriggerAction(0, 0);
        // A WEB link goes to the browser, while other verbs are handed on as a request signal.
        QCOMPARE(_desktop.opened, QList<QUrl>{ QUrl(web._link) });
        _model->slotTriggerAction(0, 2); // a browser gets web pages only
        QCOMPARE(_desktop.opened.size(), 1);
        _model->slotTriggerAction(0, 1);
        // The signal carries account name, address, verb and row, in that order.
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().at(2).toByteArray(), QByteArray("POST"));
        QCOMPARE(requests.first().at(3).toInt(), 0);
        // Action 3 does not exist in row 0, and row 1 does not exist at all. Both calls have to be
        // ignored, so the count stays at one.
        _model->slotTriggerAction(0, 3);
        _model->slotTriggerAction(1, 0);
        QCOMPARE(requests.size(), 1);

        _model->slotTriggerDismiss(0);
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.last().at(0).toString(), accountName());
        // Dismissing needs no link from the server: the address is made from the account's URL and
        // the id of the notification, 42.
        QCOMPARE(requests.last().at(1).toString(), _front->url().toString() + QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/notifications/42"));
        QCOMPARE(requests.last().at(2).toByteArray(), QByteArray("DELETE"));
    }

    void sortedViewOrder()
    {
        SortedActivityListModel sorted;
        new QAbstractItemModelTester(&sorted, QAbstractItemModelTester::FailureReportingMode::QtTest, &sorted);
        sorted.setSourceModel(_model.get());
        const QDateTime now = QDateTime::currentDateTime();
        // The age sets how far in the past a row lies. The ages are chosen against the expected
        // order, so that time alone would sort the rows differently.
        auto make = [&](Activity::Type type, qint64 id, SyncFileItem::Status status, int ageSecs) {
            Activity a = row(type, id, accountName());
            a._syncItemStatus = status;
            a._dateTime = now.addSecs(-ageSecs);
            return a;
        };
        // Added in an order unlike the display order.
        _model->addSyncFileItemToActivityList(make(Activity::ActivityType, 1, SyncFileItem::NoStatus, 10));
        _model->addSyncFileItemToActivityList(make(Activity::DummyMoreActivitiesAvailableType, -1, SyncFileItem::NoStatus, 0));
        _model->addSyncFileItemToActivityList(make(Activity::SyncFileItemType, 2, SyncFileItem::Success, 0));
        _model->addSyncFileItemToActivityList(make(Activity::SyncFileItemType, 3, SyncFileItem::Conflict, 50));
        _model->addSyncFileItemToActivityList(make(Activity::SyncFileItemType, 4, SyncFileItem::NormalError, 60));
        _model->addSyncFileItemToActivityList(make(Activity::ActivityType, 5, SyncFileItem::NoStatus, 5));
        _model->addSyncFileItemToActivityList(make(Activity::NotificationType, 6, SyncFileItem::NoStatus, 100));
        // By far the oldest with 1000 seconds, yet it has to come first: the placeholder's place
        // depends on its kind.
        _model->addSyncFileItemToActivityList(make(Activity::DummyFetchingActivityType, -2, SyncFileItem::NoStatus, 1000));
        _model->addSyncFileItemToActivityList(make(Activity::SyncResultType, 7, SyncFileItem::NoStatus, 1));
        // Expected from the top: the placeholder -2, notification 6, sync result 7, file errors 4
        // and 3, then file 2, which is the newest of them but no error. Activities follow by age,
        // 5 before 1, and the row pointing to the web app, -1, closes the list despite its age of
        // 0.
        QList<qint64> order;
        for (int r = 0; r < sorted.rowCount(); ++r)
            order << sorted.index(r, 0).data(ActivityListModel::ActivityRole).value<Activity>()._id;
        // Errors before warnings go by status value: NormalError (2) before Conflict (4).
        QCOMPARE(order, (QList<qint64>{ -2, 6, 7, 4, 3, 2, 5, 1, -1 }));
        // The view hands back the row of the model itself.
        QCOMPARE(sorted.index(0, 0).data(ActivityListModel::ActivityIndexRole).toInt(), 7);
    }

    // A bulk upload completes many files within one millisecond: their rows
    // still stand newest first, batch after batch.
    void fileRowsOfTheSameMomentStandNewestFirst()
    {
        SortedActivityListModel sorted;
        new QAbstractItemModelTester(&sorted, QAbstractItemModelTester::FailureReportingMode::QtTest, &sorted);
        sorted.setSourceModel(_model.get());
        // One time for all rows, so that sorting by time cannot separate them and the order of
        // arrival has to decide.
        const QDateTime moment = QDateTime::currentDateTime();
        QStringList completed;
        for (int b = 0; b < 3; ++b) {
            ActivityList batch;
            for (int i = 0; i < 7; ++i) {
                Activity file = row(Activity::SyncFileItemType, 0, accountName());
                file._syncItemStatus = SyncFileItem::Success;
                // The number runs on across the batches, from img0 to img20.
                file._filePath = QStringLiteral("img%1").arg(completed.size());
                file._dateTime = moment;
                // The expected order is built by putting each new file in front of the earlier
                // ones.
                completed.prepend(file._filePath);
                batch.append(file);
            }
            _model->addSyncFileItemsToActivityList(batch);
            QStringList shown;
            for (int r = 0; r < sorted.rowCount(); ++r)
                shown << sorted.index(r, 0).data(ActivityListModel::ActivityRole).value<Activity>()._filePath;
            // Compared after each batch, with 7, 14 and 21 rows, because a later batch has to be
            // sorted in above those already shown.
            QCOMPARE(shown, completed);
        }
    }

    // Two error rows must not both sort first: the order is strict whichever
    // row the sort looks at first.
    void sortedViewOrderIsStrictForTwoErrors()
    {
        SortedActivityListModel sorted;
        sorted.setSourceModel(_model.get());
        Activity a = row(Activity::SyncFileItemType, 1, accountName());
        a._syncItemStatus = SyncFileItem::SoftError;
        // Two different error states, so a comparison that merely asks whether the first row is an
        // error would say yes in both directions.
        Activity b = row(Activity::SyncFileItemType, 2, accountName());
        b._syncItemStatus = SyncFileItem::NormalError;
        _model->addSyncFileItemToActivityList(a);
        _model->addSyncFileItemToActivityList(b);
        // The row with NormalError is on top although it was added second.
        QCOMPARE(sorted.index(0, 0).data(ActivityListModel::ActivityRole).value<Activity>()._id, Q_INT64_C(2));
        SortedActivityListModel reversed;
        // A second model of the same account takes the same two records in the opposite order. The
        // same row must come out on top, so the result does not depend on the order of arrival.
        ActivityListModel other(_state.data());
        other.addSyncFileItemToActivityList(b);
        other.addSyncFileItemToActivityList(a);
        reversed.setSourceModel(&other);
        QCOMPARE(reversed.index(0, 0).data(ActivityListModel::ActivityRole).value<Activity>()._id, Q_INT64_C(2));
    }

    void removingTheAccountEmptiesTheList()
    {
        _server->activityApi().addActivity(QStringLiteral("alice"), serverActivity(QStringLiteral("one")));
        // The list is filled from the server first, so that there are both rows and a paging
        // position to reset.
        fetchAll();
        QCOMPARE(_model->rowCount(), 1);
        _model->slotRemoveAccount();
        QCOMPARE(_model->rowCount(), 0);
        // Paging starts again from 0. Had the old position been kept, the next fetch would ask for
        // what is older than activity 1 and find nothing.
        QCOMPARE(_model->currentItem(), Q_INT64_C(0));
        // Everything can be fetched again.
        fetchAll();
        QCOMPARE(_model->rowCount(), 1);
    }
};

// Makes a full QApplication, which the check for a modal dialog needs. The class is declared in
// this .cpp file, so its moc output is included after it.
QTEST_MAIN(TestActivityListModel)
#include "testactivitylistmodel.moc"
