/*
 * Runs the client's notification and activity code against a server in the same process and checks
 * both ends: rows, pop-ups and signals on the client, logged requests and stored data on the
 * server. Notifications come in through fetch(), which shows what the handler reports, or through
 * userFetches(), where the User turns them into rows and pop-ups; sync results come in as signals
 * emitted on ProgressDispatcher. The User reads its time from _now, which tests move forward
 * instead of waiting. Special answers have to be set on the server before the request that is to
 * meet them.
 */
#include <QtTest>

#include <QAbstractItemModelTester>
#include <QTemporaryDir>

#include "accountstatetesting.h"
#include "activity.h"
#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "httpfrontend.h"
#include "messagecapture.h"
#include "logger.h"
#include "notificationconfirmjob.h"
#include "progressdispatcher.h"
#include "pushnotifications.h"
#include "pushserver.h"
#include "residentmemory.h"
#include "serverlimits.h"
#include "syncedfoldertesting.h"
#include "syncenginefixture.h"
#include "testserver.h"
#include "tray/activitylistmodel.h"
#include "tray/notificationhandler.h"
#include "tray/user.h"
#include "userstatusconnector.h"
#include "accountapp.h"

using namespace VYC;
using namespace VYC::Test;

// The server's notifications of one account against the test server over
// HTTP: the fetch with its ETag, the notifications as rows with their chat
// data and actions, the confirm job, and what the account's User makes of
// them (desktop pop-ups through the logger's guiLog, rows, actions sent and
// confirmed), together with the rows it makes of a folder's sync results.
namespace {

// The time is taken in UTC, so the text carries its zone and means the same moment wherever the
// test runs.
QString isoAgo(int secs)
{
    return QDateTime::currentDateTimeUtc().addSecs(-secs).toString(Qt::ISODate);
}

// Starts from a plain admin notification and lets the entries of extra replace those of the same
// key, so {"object_type": "chat"} turns it into a chat. No id is set here; the server's
// addNotification() returns the one it uses.
QJsonObject notification(const QString &subject, const QJsonObject &extra = {})
{
    QJsonObject n{ { QStringLiteral("app"), QStringLiteral("admin_notifications") }, { QStringLiteral("subject"), subject },
        { QStringLiteral("message"), QStringLiteral("details") }, { QStringLiteral("object_type"), QStringLiteral("admin") },
        { QStringLiteral("object_id"), QStringLiteral("1") } };
    for (auto it = extra.begin(); it != extra.end(); ++it)
        n.insert(it.key(), it.value());
    return n;
}

// One primary POST action. In the rows test it takes the place of the "dismiss" link that a
// notification without actions is given.
QJsonArray actions(const QString &link)
{
    return QJsonArray{ QJsonObject{ { QStringLiteral("label"), QStringLiteral("Accept") }, { QStringLiteral("link"), link },
        { QStringLiteral("type"), QStringLiteral("POST") }, { QStringLiteral("primary"), true } } };
}

// A JSON object from text; "AGO:n" strings become the ISO time n seconds ago.
QJsonObject obj(const char *text)
{
    // Text that does not parse gives an empty object, so a typing error in a data row shows up as
    // a notification without the extra fields.
    QJsonObject o = QJsonDocument::fromJson(QByteArray(text)).object();
    // Looks at the top level only. Values that are not strings read as an empty string here and
    // stay as they are; "AGO:60" becomes the time one minute ago.
    for (auto it = o.begin(); it != o.end(); ++it) {
        const QString v = it.value().toString();
        if (v.startsWith(QLatin1String("AGO:")))
            it.value() = isoAgo(v.mid(4).toInt());
    }
    return o;
}

QJsonObject withActions(const QString &link)
{
    return QJsonObject{ { QStringLiteral("actions"), actions(link) } };
}

// An empty text gives an empty list, not a list with one empty string.
QStringList strs(const char *commaSeparated)
{
    return QString::fromUtf8(commaSeparated).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

// Counts by a part of the path and regardless of the status, so an answer of 304 counts as well.
// The log goes back to the server's start unless a test clears it.
int requestsTo(const TestServer &server, const QString &pathPart)
{
    int n = 0;
    for (const auto &entry : server.requestLog())
        n += entry.path.contains(pathPart) ? 1 : 0;
    return n;
}

// A file item as a sync run would report it. The error text is set for failures alone, so items
// that succeeded carry none.
SyncFileItemPtr item(const QString &file, SyncFileItem::Status status, SyncInstructions instruction, SyncFileItem::Direction direction)
{
    auto i = SyncFileItemPtr::create();
    i->_file = file;
    i->_originalFile = file;
    i->_status = status;
    i->_instruction = instruction;
    i->_direction = direction;
    i->_type = ItemTypeFile;
    if (status != SyncFileItem::Success && status != SyncFileItem::NoStatus)
        i->_errorString = QStringLiteral("went wrong: ") + file;
    return i;
}

// Sorted, so that the rows of the model can be compared with what the server still holds, whatever
// the order on either side.
QStringList subjectsOf(const ActivityList &rows)
{
    QStringList subjects;
    for (const auto &a : rows)
        subjects << a._subject;
    subjects.sort();
    return subjects;
}

QStringList subjectsOf(const QJsonArray &notifications)
{
    QStringList subjects;
    for (const auto &n : notifications)
        subjects << n.toObject().value(QStringLiteral("subject")).toString();
    subjects.sort();
    return subjects;
}

} // namespace

// The fixture supplies the server, its front end, the account state and the folder manager; this
// class adds the User whose behaviour is tested. As in QtTest generally, init() and cleanup() run
// around each row of a test's data, so rows share nothing but the settings directory and the
// static hooks of User.
class TestServerNotifications : public QObject, public SyncedFolderFixture
{
    Q_OBJECT

    std::unique_ptr<User> _user;
    // Milliseconds since the epoch. The User's clock returns this value, so its time stands still
    // until a test adds to it.
    qint64 _now = 0;

    ActivityListModel *model() const { return _user->getActivityModel(); }
    ActivityApi &api() { return _server->activityApi(); }

    // One fetch through a handler; the lists it reported.
    struct Fetched
    {
        bool started = false;
        // One entry per signal received. An empty outer list means that no list was reported at
        // all, while one empty entry means that the server reported an empty list.
        QList<ActivityList> notifications;
        QList<ActivityList> calls;
        int finished = 0;
    };
    // Uses a handler of its own, apart from the User, so no rows or pop-ups come of it. It does
    // share the stored ETag with the User through the account state: a second fetch of an
    // unchanged list reports nothing.
    Fetched fetch()
    {
        Fetched f;
        auto *handler = new ServerNotificationHandler(_state.data());
        QPointer<ServerNotificationHandler> guard(handler);
        // The lambdas write into the local f, so the function may not return while the handler can
        // still emit; the wait for its end below sees to that.
        connect(handler, &ServerNotificationHandler::newNotificationList, this, [&f](const ActivityList &l) { f.notifications << l; });
        connect(handler, &ServerNotificationHandler::newIncomingCallsList, this, [&f](const ActivityList &l) { f.calls << l; });
        connect(handler, &ServerNotificationHandler::jobFinished, this, [&f] { ++f.finished; });
        f.started = handler->startFetchNotifications();
        // When nothing was started there is no end to wait for. A timeout prints a warning and
        // leaves the judgement to the caller's checks.
        if (f.started && !QTest::qWaitFor([&] { return f.finished == 1; }, 10000))
            qWarning("the notification fetch did not end");
        // Nothing here deletes the handler: it has to delete itself, also when it sent no request.
        // The QPointer turns null when it does.
        if (!QTest::qWaitFor([&] { return !guard; }, 10000))
            qWarning("the notification handler was not deleted");
        return f;
    }

    // Lets the user fetch and waits until the fetch ended.
    void userFetches()
    {
        // Calls the notification refresh directly and not slotRefresh(), so the minimum time
        // between two checks does not hold it back: tests fetch several times without moving _now.
        _user->slotRefreshNotifications();
        QVERIFY(_user->isNotificationFetchRunning());
        QTRY_VERIFY(!_user->isNotificationFetchRunning());
    }

private slots:
    void initTestCase()
    {
        setUpTestCase();
        // The clock is set for the class User, not for one object, so a User made later in init()
        // has it from the start.
        User::setClockForTests([this] { return _now; });
    }

    void cleanupTestCase()
    {
        tearDownTestCase();
        // The lambda refers to this test object and must not outlive it.
        User::setClockForTests(nullptr);
    }

    void init()
    {
        // Starts at the real time, because the server's entries carry real dates.
        _now = QDateTime::currentMSecsSinceEpoch();
        // Settings live in a file that outlasts a single test. Both are switched on again here,
        // since some tests switch the pop-ups off.
        ConfigFile().setOptionalServerNotifications(true);
        ConfigFile().setShowCallNotifications(true);
        startServer();
        // A check that fails inside startServer() leaves only that function. Without this test the
        // set-up would go on with a server that is not there.
        if (QTest::currentTestFailed())
            return;
        QVERIFY(_server->addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A.")));
        // Has to come before the account connects. A test that merges further capabilities later
        // must hand them to the account itself.
        _server->mergeCapabilities(ActivityApi::notificationsCapability());
        connectAccount(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A."));
        _folder = addRootFolder(*_folderMan, _state.data(), _work->filePath(QStringLiteral("Alice")));
        QVERIFY(_folder);
        _user = std::make_unique<User>(_state);
        // Watches the model through the whole test and reports broken row signals or indexes as
        // test failures. The User is its parent, so it goes when _user is reset.
        new QAbstractItemModelTester(model(), QAbstractItemModelTester::FailureReportingMode::QtTest, _user.get());
    }

    void cleanup()
    {
        // The User works on the account state and the folder, so it goes before the fixture takes
        // those down.
        _user.reset();
        // A test's probe refers to a local variable of that test, which no longer exists here.
        User::setTrayOpenProbe(nullptr);
        stopServer();
    }

    void theStoredEtagSparesAnUnchangedList()
    {
        api().addNotification(QStringLiteral("alice"), notification(QStringLiteral("one")));
        Fetched first = fetch();
        QVERIFY(first.started);
        QCOMPARE(first.notifications.size(), 1);
        QCOMPARE(first.notifications.first().size(), 1);
        // Nothing is stored yet, so the first request must not be conditional.
        QVERIFY(_server->requestLog().last().header("If-None-Match").isEmpty());
        const QByteArray etag = _state->notificationsEtagResponseHeader();
        QVERIFY(!etag.isEmpty());

        Fetched second = fetch();
        // The stored ETag goes out unchanged, quotes and all, or the server could not recognise
        // it.
        QCOMPARE(_server->requestLog().last().header("If-None-Match"), etag);
        QCOMPARE(_server->requestLog().last().status, 304);
        // A 304 has no list. It must not be reported as an empty one, which would clear the rows,
        // but the job still has to announce its end.
        QVERIFY(second.notifications.isEmpty());
        QVERIFY(second.calls.isEmpty());
        QCOMPARE(second.finished, 1);

        api().addNotification(QStringLiteral("alice"), notification(QStringLiteral("two")));
        Fetched third = fetch();
        // The new list holds both notifications: the server sends the whole list, not just what
        // was added.
        QCOMPARE(third.notifications.first().size(), 2);
        QVERIFY(_state->notificationsEtagResponseHeader() != etag);
    }

    void noFetchWithoutTheNotificationsApp()
    {
        QJsonObject caps = _server->capabilities();
        caps.remove(QStringLiteral("notifications"));
        // Only the account's copy is changed. The handler has to decide from it and send nothing,
        // which the log confirms.
        _state->account()->setCapabilities(caps.toVariantMap());
        QVERIFY(!fetch().started);
        QCOMPARE(requestsTo(*_server, QStringLiteral("notifications")), 0);
    }

    void notificationsBecomeRows_data()
    {
        QTest::addColumn<QJsonObject>("extra");
        QTest::addColumn<QStringList>("verbs"); // in order, "*" marking the primary
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("messageId");
        QTest::addColumn<bool>("incomingCall");
        QTest::addColumn<bool>("avatar");

        // With no action from the server the row still gets one link, DELETE, so that it can be
        // dismissed.
        QTest::newRow("plain: dismiss only") << QJsonObject() << strs("DELETE") << QString() << QString() << false << false;
        QTest::newRow("with an action") << withActions(QStringLiteral("/x")) << strs("*POST") << QString() << QString() << false << false;
        // The object id is split at the slash: "tok123/456" gives the conversation "tok123" and
        // the message "456". Without a slash the whole text is the conversation and the message id
        // stays empty.
        QTest::newRow("chat with message id") << obj("{\"object_type\": \"chat\", \"object_id\": \"tok123/456\"}") << strs("*REPLY")
                                              << QStringLiteral("tok123") << QStringLiteral("456") << false << false;
        QTest::newRow("chat with token only") << obj("{\"object_type\": \"chat\", \"object_id\": \"tok123\"}") << strs("*REPLY")
                                              << QStringLiteral("tok123") << QString() << false << false;
        // The age decides about ringing: 60 seconds old still counts as an incoming call. The
        // caller's id "bob" leads to the avatar.
        QTest::newRow("call a minute ago")
            << obj("{\"object_type\": \"call\", \"object_id\": \"room9\", \"datetime\": \"AGO:60\","
                   " \"subjectRichParameters\": {\"user\": {\"type\": \"user\", \"id\": \"bob\", \"name\": \"Bob\"}}}")
            << strs("REPLY") << QStringLiteral("room9") << QString() << true << true;
        // The same call 600 seconds old keeps its row, its reply link and its avatar, but is no
        // longer reported as incoming.
        QTest::newRow("call ten minutes ago")
            << obj("{\"object_type\": \"call\", \"object_id\": \"room9\", \"datetime\": \"AGO:600\","
                   " \"subjectRichParameters\": {\"user\": {\"type\": \"user\", \"id\": \"bob\", \"name\": \"Bob\"}}}")
            << strs("REPLY") << QStringLiteral("room9") << QString() << false << true;
        // Here the server sends an action of its own and no rich parameters, so the reply link
        // comes first, the action follows, and there is no caller to show an avatar of.
        QJsonObject callWithAction = obj("{\"object_type\": \"call\", \"object_id\": \"room9\", \"datetime\": \"AGO:5\"}");
        callWithAction.insert(QStringLiteral("actions"), actions(QStringLiteral("/x")));
        QTest::newRow("call with an action and no caller") << callWithAction << strs("*REPLY,*POST") << QStringLiteral("room9") << QString()
                                                           << true << false;
    }

    void notificationsBecomeRows()
    {
        QFETCH(QJsonObject, extra);
        QFETCH(QStringList, verbs);
        QFETCH(QString, token);
        QFETCH(QString, messageId);
        QFETCH(bool, incomingCall);
        QFETCH(bool, avatar);
        const qint64 id = api().addNotification(QStringLiteral("alice"), notification(QStringLiteral("hello"), extra));
        const Fetched f = fetch();
        QCOMPARE(f.notifications.size(), 1);
        const Activity a = f.notifications.first().first();
        QCOMPARE(a._type, Activity::NotificationType);
        QCOMPARE(a._id, id);
        QCOMPARE(a._subject, QStringLiteral("hello"));
        QStringList got;
        // Turns the links into short texts such as "*POST", which checks their order, verb and
        // primary mark in one comparison.
        for (const auto &link : a._links)
            got << (link._primary ? QStringLiteral("*") : QString()) + QString::fromUtf8(link._verb);
        QCOMPARE(got, verbs);
        QCOMPARE(a._parloNotificationData._conversationToken, token);
        QCOMPARE(a._parloNotificationData._messageId, messageId);
        // The list of calls is reported on each successful fetch, also when it is empty, so
        // first() can be read for all rows.
        QCOMPARE(f.calls.first().size(), incomingCall ? 1 : 0);
        if (incomingCall) // the call as it was before its actions were added
            QVERIFY(f.calls.first().first()._links.size() < a._links.size() || a._links.size() == 1);
        // The address is built from the account's URL and the caller's id; 128 is the size asked
        // for.
        QCOMPARE(a._parloNotificationData._userAvatar,
            avatar ? _front->url().toString() + QStringLiteral("/index.php/avatar/bob/128") : QString());
    }

    void malformedNotificationsGiveEmptyRows()
    {
        // Each field has a wrong type or an impossible value. Every one has to fall back on its
        // own: 1e300 does not fit an integer id and gives 0, the number 17 is no object type,
        // "soon" is no date, and the text "none" is no list of actions, which leaves the link for
        // dismissing.
        api().addNotification(QStringLiteral("alice"),
            QJsonObject{ { QStringLiteral("notification_id"), 1e300 }, { QStringLiteral("object_type"), 17 }, { QStringLiteral("datetime"), QStringLiteral("soon") },
                { QStringLiteral("subjectRichParameters"), QStringLiteral("x") }, { QStringLiteral("actions"), QStringLiteral("none") },
                { QStringLiteral("shouldNotify"), QStringLiteral("yes") } });
        const Fetched f = fetch();
        QCOMPARE(f.notifications.first().size(), 1);
        const Activity a = f.notifications.first().first();
        QCOMPARE(a._id, Q_INT64_C(0));
        QVERIFY(a._objectType.isEmpty());
        QVERIFY(!a._dateTime.isValid());
        QCOMPARE(a._links.size(), 1);
    }

    void confirmReplyCodes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("code");
        QTest::newRow("XML 100") << ActivityApi::actionLink(QStringLiteral("ok100")) << 100;
        QTest::newRow("XML 403") << ActivityApi::actionLink(QStringLiteral("no403")) << 403;
        // The code is read from an XML answer. For the JSON answer the job reports 0, although the
        // server was told to answer 200.
        QTest::newRow("JSON") << ActivityApi::actionLink(QStringLiteral("json")) << 0;
    }

    void confirmReplyCodes()
    {
        QFETCH(QString, path);
        QFETCH(int, code);
        api().setActionAnswer(QStringLiteral("ok100"), 100);
        api().setActionAnswer(QStringLiteral("no403"), 403);
        api().setActionAnswer(QStringLiteral("json"), 200, true);
        auto *job = new NotificationConfirmJob(_state->account());
        job->setLinkAndVerb(QUrl(_front->url().toString() + path), "POST");
        QSignalSpy finished(job, &NotificationConfirmJob::jobFinished);
        job->start();
        QVERIFY(finished.wait());
        // Connecting the account has left entries in the log as well, so the action's request is
        // picked out by its path.
        LoggedRequest sent;
        for (const auto &entry : _server->requestLog()) {
            if (entry.path.contains(QLatin1String("testactions")))
                sent = entry;
        }
        // The second argument of jobFinished is the status code read from the reply.
        QCOMPARE(finished.first().at(1).toInt(), code);
        QCOMPARE(sent.method, QByteArray("POST"));
        QCOMPARE(sent.header("Ocs-APIREQUEST"), QByteArray("true"));
        QCOMPARE(sent.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    }

    // A link of the server's data that points elsewhere is never requested
    // with the account's credentials, and the request still ends.
    void confirmJobsStayOnTheAccountsServer_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("other port") << "port";
        QTest::newRow("other scheme") << "scheme";
        QTest::newRow("other host") << "host";
        QTest::newRow("invalid") << "invalid";
    }

    void confirmJobsStayOnTheAccountsServer()
    {
        QFETCH(QString, kind);
        TestServer elsewhere;
        HttpFrontEnd elsewhereFront(&elsewhere);
        QString error;
        QVERIFY2(elsewhereFront.listen(0, &error), qPrintable(error));
        QUrl link = _front->url();
        // Starts from a link that would be accepted, so the one part changed below is the sole
        // reason for refusing it.
        link.setPath(ActivityApi::actionLink(QStringLiteral("a")));
        // The other port belongs to a second server that really listens, so a request sent there
        // would be seen in its log. The name "localhost" can lead to the same machine and still
        // counts as another host.
        if (kind == QLatin1String("port"))
            link.setPort(elsewhereFront.url().port());
        else if (kind == QLatin1String("scheme"))
            link.setScheme(QStringLiteral("https"));
        else if (kind == QLatin1String("host"))
            link.setHost(QStringLiteral("localhost"));
        else
            link = QUrl();
        const int before = _server->requestLog().size();
        auto *job = new NotificationConfirmJob(_state->account());
        job->setLinkAndVerb(link, "POST");
        QSignalSpy finished(job, &NotificationConfirmJob::jobFinished);
        job->start();
        QVERIFY(finished.wait());
        // The job has to end with code 0 even though nothing was sent; whoever counts running
        // requests would wait for ever otherwise.
        QCOMPARE(finished.first().at(1).toInt(), 0);
        QVERIFY(elsewhere.requestLog().isEmpty());
        QCOMPARE(_server->requestLog().size(), before);
    }

    void fewNotificationsPopUpSinglyManyAsOne_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("titles");
        QTest::newRow("two") << 2 << strs("n0,n1");
        // From three notifications on, one summary replaces the single pop-ups.
        QTest::newRow("three") << 3 << strs("3 notifications");
    }

    void fewNotificationsPopUpSinglyManyAsOne()
    {
        QFETCH(int, count);
        QFETCH(QStringList, titles);
        for (int i = 0; i < count; ++i)
            api().addNotification(QStringLiteral("alice"), notification(QStringLiteral("n%1").arg(i), withActions(QStringLiteral("/x"))));
        // A pop-up reaches the desktop through this signal; its first argument is the title.
        QSignalSpy popUps(Logger::instance(), &Logger::guiLog);
        userFetches();
        QStringList shown;
        for (const auto &args : popUps)
            shown << args.first().toString();
        QCOMPARE(shown, titles);
        // The summary concerns the pop-ups alone: the list still gets one row for each
        // notification.
        QCOMPARE(model()->rowCount(), count);

        // Shown ids are remembered: nothing pops up again within the hour...
        api().addNotification(QStringLiteral("alice"), notification(QStringLiteral("quiet"), obj("{\"shouldNotify\": false}")));
        // The new entry changes the ETag, so the earlier notifications are delivered again too.
        // They stay quiet because of their ids, the new one because of shouldNotify.
        userFetches();
        QCOMPARE(popUps.size(), titles.size());
        // ...but after more than an hour without pop-ups they may.
        _now += 3600001;
        api().addNotification(QStringLiteral("alice"), notification(QStringLiteral("again"), withActions(QStringLiteral("/x"))));
        userFetches();
        // The whole list came again with the new entry, and the earlier ids no longer hold their
        // pop-ups back.
        QVERIFY(popUps.size() > titles.size());
    }

    // Every fetched notification has an action (at least "Dismiss") and is
    // listed; one without any pops up but is not listed.
    void notificationsWithoutActionsPopUpButAreNotListed()
    {
        // Built by hand without links, since a fetched notification gets at least the one for
        // dismissing.
        Activity plain;
        plain._type = Activity::NotificationType;
        plain._id = 77;
        plain._subject = QStringLiteral("plain");
        plain._accountName = _state->account()->displayName();
        QSignalSpy popUps(Logger::instance(), &Logger::guiLog);
        _user->slotBuildNotificationDisplay({ plain });
        QCOMPARE(popUps.size(), 1);
        QCOMPARE(popUps.first().at(0).toString(), QStringLiteral("plain"));
        QCOMPARE(model()->rowCount(), 0);

        api().addNotification(QStringLiteral("alice"), notification(QStringLiteral("fetched")));
        userFetches();
        QCOMPARE(popUps.size(), 2);
        QCOMPARE(model()->rowCount(), 1);
    }

    void chatNotificationsPopUpAndAreListedWithAMessageId()
    {
        // The ids differ in the part after the slash: "tok/7" names message 7, "tok" names only
        // the conversation.
        api().addNotification(QStringLiteral("alice"),
            notification(QStringLiteral("chat1"), obj("{\"object_type\": \"chat\", \"object_id\": \"tok/7\"}")));
        api().addNotification(QStringLiteral("alice"), notification(QStringLiteral("chat2"), obj("{\"object_type\": \"chat\", \"object_id\": \"tok\"}")));
        QSignalSpy popUps(Logger::instance(), &Logger::guiLog);
        // The balloon does not go through guiLog. It can be told by the line written to the log,
        // so the text expected below has to follow that line.
        MessageCapture capture;
        userFetches();
        // With a message id the tray's chat balloon shows it, without one
        // the plain pop-up.
        QCOMPARE(popUps.size(), 1);
        QCOMPARE(popUps.first().first().toString(), QStringLiteral("chat2"));
        QVERIFY(capture.contains(QStringLiteral("Chat notification balloon: \"chat1\"")));
        // Only the chat that names a message is listed; the one without a message id has popped up
        // and leaves no row.
        QCOMPARE(model()->rowCount(), 1);
        QCOMPARE(model()->activityList().first()._parloNotificationData._messageId, QStringLiteral("7"));
        QCOMPARE(model()->index(0).data(ActivityListModel::ParloNotificationConversationTokenRole).toString(), QStringLiteral("tok"));

        // A chat notification the server no longer lists leaves the list.
        api().clearNotifications(QStringLiteral("alice"));
        userFetches();
        QCOMPARE(model()->rowCount(), 0);
    }

    void settingsAndDoNotDisturbHoldPopUpsBack_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("server notifications off") << "setting";
        QTest::newRow("do not disturb") << "dnd";
    }

    void settingsAndDoNotDisturbHoldPopUpsBack()
    {
        QFETCH(QString, what);
        if (what == QLatin1String("setting")) {
            ConfigFile().setOptionalServerNotifications(false);
        } else {
            // The status can be fetched only when the server offers it and the account knows that,
            // hence both steps before the connector is used.
            _server->mergeCapabilities(TestServer::userStatusCapability());
            _server->setUserStatus(QStringLiteral("alice"), QJsonObject{ { QStringLiteral("status"), QStringLiteral("dnd") } });
            _state->account()->setCapabilities(capabilitiesOf(*_server));
            // The spy exists before the fetch is started, so the change cannot be missed.
            QSignalSpy allowed(_state.data(), &AccountState::desktopNotificationsAllowedChanged);
            QVERIFY(_state->account()->userStatusConnector());
            _state->account()->userStatusConnector()->fetchUserStatus();
            QVERIFY(allowed.wait());
            QVERIFY(!_state->isDesktopNotificationsAllowed());
        }
        api().addNotification(QStringLiteral("alice"), notification(QStringLiteral("n"), withActions(QStringLiteral("/x"))));
        // Three seconds old and therefore an incoming call, which the settings must hold back like
        // the ordinary notification.
        api().addNotification(QStringLiteral("alice"),
            notification(QStringLiteral("call"), obj("{\"object_type\": \"call\", \"object_id\": \"r\", \"datetime\": \"AGO:3\"}")));
        QSignalSpy popUps(Logger::instance(), &Logger::guiLog);
        userFetches();
        QCOMPARE(popUps.size(), 0);
        // The rows are still listed.
        QCOMPARE(model()->rowCount(), 2);

        // So is a chat message that can be answered.
        Activity chat;
        // Handed to the User directly, with a message id and a reply link, so it has what a chat
        // balloon needs; what keeps it quiet is the setting or the status.
        chat._type = Activity::NotificationType;
        chat._id = 99;
        chat._objectType = QStringLiteral("chat");
        chat._subject = QStringLiteral("bob sent you a message");
        chat._accountName = _state->account()->displayName();
        chat._parloNotificationData._conversationToken = QStringLiteral("tok");
        chat._parloNotificationData._messageId = QStringLiteral("9");
        ActivityLink reply;
        reply._verb = "REPLY";
        reply._primary = true;
        chat._links = { reply };
        MessageCapture capture;
        _user->slotBuildNotificationDisplay({ chat });
        QCOMPARE(popUps.size(), 0);
        // The balloon takes another way than guiLog, so the empty spy alone would not prove that
        // it was held back.
        QVERIFY(!capture.contains(QStringLiteral("Chat notification balloon")));
        QCOMPARE(model()->rowCount(), 3);
        QCOMPARE(model()->activityList().last(), chat);
    }

    // An answer far beyond what such a reply holds is refused as it
    // arrives: a warning, the request counts as failed, the process's
    // resident memory stays where it was, and the next normal answer to
    // the same request is taken.
    void oversizedRepliesAreRefused_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("path");
        QTest::newRow("notifications") << "notifications" << QStringLiteral("/apps/notifications/api/v2/notifications$");
        QTest::newRow("activities") << "activities" << QStringLiteral("/apps/activity/api/v2/activity$");
        QTest::newRow("user status") << "user status" << QStringLiteral("/apps/user_status/api/v1/user_status$");
        QTest::newRow("apps menu") << "apps" << QStringLiteral("/core/navigation/apps$");
    }

    void oversizedRepliesAreRefused()
    {
        QFETCH(QString, request);
        QFETCH(QString, path);
        _server->mergeCapabilities(ActivityApi::activityCapability());
        _server->mergeCapabilities(TestServer::userStatusCapability());
        // The capabilities were merged after the account had connected. Without handing them over,
        // the activities and the status would not be asked for.
        _state->account()->setCapabilities(capabilitiesOf(*_server));
        api().addNotification(QStringLiteral("alice"), notification(QStringLiteral("normal")));
        api().addActivity(QStringLiteral("alice"),
            QJsonObject { { QStringLiteral("type"), QStringLiteral("file_changed") }, { QStringLiteral("object_type"), QStringLiteral("calendar") },
                { QStringLiteral("subject"), QStringLiteral("normal") },
                { QStringLiteral("datetime"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate) } });
        _server->setUserStatus(QStringLiteral("alice"), QJsonObject { { QStringLiteral("status"), QStringLiteral("away") } });
        // Puts a single app into the server's menu, so the name read back tells which answer the
        // client has taken.
        auto setApp = [this](const QString &name) {
            _server->setNavigationApps(QJsonArray { QJsonObject { { QStringLiteral("id"), QStringLiteral("files") },
                { QStringLiteral("name"), name }, { QStringLiteral("href"), QStringLiteral("/apps/files/") },
                { QStringLiteral("icon"), QStringLiteral("/apps/files/img/app.svg") }, { QStringLiteral("order"), 1 } } });
        };
        setApp(QStringLiteral("Before"));

        // The apps menu keeps what it showed when a request fails.
        QString shownBefore;
        // The menu is filled once before the flood, then renamed on the server. "Before"
        // afterwards means that the answer was refused, "Files" that it was taken.
        if (request == QLatin1String("apps")) {
            _state->fetchNavigationApps();
            QTRY_VERIFY(!_state->appList().isEmpty() && _state->appList().first()->name() == QLatin1String("Before"));
            shownBefore = QStringLiteral("Before");
            setApp(QStringLiteral("Files"));
        }

        // 200 MiB of one subject, made as it is sent.
        FaultRule flood;
        // The body begins as a correct reply and stops inside a subject; the padding goes on from
        // there. times = 1 leaves the second request to the server's normal answer.
        flood.method = "GET";
        flood.path = QRegularExpression(path);
        flood.status = 200;
        flood.body = "{\"ocs\":{\"meta\":{\"status\":\"ok\",\"statuscode\":200},\"data\":[{\"subject\":\"";
        flood.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
        flood.transport.padBodyBy = qint64(200) * 1024 * 1024;
        flood.times = 1;
        _server->addFault(flood);

        auto userStatus = _state->account()->userStatusConnector();
        QVERIFY(userStatus);
        // Sends the request under test once and reduces its outcome to a text. An empty text means
        // that nothing was taken, while "<not asked>" and "<no answer>" keep a request that did
        // not run its course from passing as a refusal.
        auto ask = [&, request]() -> QString {
            // What the request brought: the subjects, the status or the apps.
            if (request == QLatin1String("notifications")) {
                const Fetched f = fetch();
                return f.notifications.isEmpty() || f.notifications.first().isEmpty() ? QString()
                                                                                       : f.notifications.first().first()._subject;
            }
            if (request == QLatin1String("activities")) {
                // Counts the requests before asking, because earlier ones are in the log too. Only
                // a rise proves that this call went out.
                const int before = requestsTo(*_server, QStringLiteral("/activity/api/v2/activity"));
                model()->slotRefreshActivity();
                if (!QTest::qWaitFor([&] { return requestsTo(*_server, QStringLiteral("/activity/api/v2/activity")) > before; }, 20000))
                    return QStringLiteral("<not asked>");
                auto shown = [this] {
                    for (const auto &a : model()->activityList()) {
                        if (a._subject == QLatin1String("normal"))
                            return true;
                    }
                    return false;
                };
                (void)QTest::qWaitFor([&] { return shown() || !model()->isCurrentlyFetching(); }, 5000);
                return shown() ? QStringLiteral("normal") : QString();
            }
            if (request == QLatin1String("user status")) {
                // Success and failure are both watched, so a refused answer ends the wait at once
                // instead of running into the timeout.
                QSignalSpy fetched(userStatus.get(), &UserStatusConnector::userStatusFetched);
                QSignalSpy failed(userStatus.get(), &UserStatusConnector::error);
                userStatus->fetchUserStatus();
                if (!QTest::qWaitFor([&] { return fetched.size() + failed.size() > 0; }, 20000))
                    return QStringLiteral("<no answer>");
                return fetched.isEmpty() ? QString() : QStringLiteral("%1").arg(int(userStatus->userStatus().state()));
            }
            const int before = requestsTo(*_server, QStringLiteral("/core/navigation/apps"));
            QSignalSpy fetched(_state.data(), &AccountState::hasFetchedNavigationApps);
            _state->fetchNavigationApps();
            if (!QTest::qWaitFor([&] { return requestsTo(*_server, QStringLiteral("/core/navigation/apps")) > before; }, 20000))
                return QStringLiteral("<not asked>");
            // A taken answer is announced at once; give a refused one the time.
            (void)fetched.wait(2000);
            // Returns what the menu shows now, whoever filled it: after a refused answer that is
            // the earlier name.
            return _state->appList().isEmpty() ? QString() : _state->appList().first()->name();
        };

        MessageCapture capture;
        // The peak is reset right before the request, so that what earlier tests used does not
        // count.
        QVERIFY(resetResidentPeak());
        const qint64 before = residentKiB();
        // First round, met by the flood: nothing is taken, or the menu keeps what it had.
        QCOMPARE(ask(), shownBefore);
        const qint64 peak = residentPeakKiB();
        // Compared only where the platform can measure it. The limit is 48 MiB of growth for a
        // reply of 200 MiB, so collecting the whole reply in memory would show clearly.
        if (residentSizeIsMeasured)
            QVERIFY2(peak - before < 48 * 1024, qPrintable(QStringLiteral("resident memory went from %1 to %2 KiB").arg(before).arg(peak)));
        // Looks for part of the warning's text, so a change of its wording has to be made here as
        // well.
        QVERIFY2(capture.contains(QStringLiteral("announced or received ): refused")), qPrintable(capture.lines().join(QLatin1Char('\n'))));

        // The next answer is an ordinary one.
        const QString expected = request == QLatin1String("notifications") || request == QLatin1String("activities")
            ? QStringLiteral("normal")
            : request == QLatin1String("apps") ? QStringLiteral("Files") : QString::number(int(UserStatus::OnlineStatus::Away));
        // The flood was used up by the first round. The same request now has to work, so the
        // refusal has left nothing behind that blocks it.
        QCOMPARE(ask(), expected);
    }

    // The status code of an OCS reply is the one in its "meta" object,
    // however the server spaces its JSON.
    void ocsStatusIsReadFromTheParsedReply_data()
    {
        QTest::addColumn<QByteArray>("body");
        // -1 stands for a reply that counts as failed; "DATA" in the body is replaced by one
        // notification.
        QTest::addColumn<int>("rows");
        QTest::newRow("compact") << QByteArray("{\"ocs\":{\"meta\":{\"status\":\"ok\",\"statuscode\":200},\"data\":[DATA]}}") << 1;
        QTest::newRow("spaces after the colons")
            << QByteArray("{ \"ocs\" : { \"meta\" : { \"status\" : \"ok\", \"statuscode\" : 200 },\n \"data\" : [DATA] } }") << 1;
        // A failure whose data, first in the text, holds a key of that name.
        QTest::newRow("another statuscode first")
            << QByteArray("{\"ocs\":{\"data\":[{\"statuscode\":200},DATA],\"meta\":{\"status\":\"failure\",\"statuscode\":997}}}") << -1;
    }

    void ocsStatusIsReadFromTheParsedReply()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, rows);
        // The same notification goes into all three bodies, so the rows differ in spacing and in
        // the order of the keys.
        const QByteArray one = "{\"notification_id\":7,\"app\":\"admin\",\"subject\":\"spaced\",\"object_type\":\"admin\",\"object_id\":\"1\"}";
        FaultRule answer;
        answer.method = "GET";
        answer.path = QRegularExpression(QStringLiteral("/apps/notifications/api/v2/notifications$"));
        answer.status = 200;
        answer.body = QByteArray(body).replace("DATA", one);
        answer.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
        _server->addFault(answer);
        const Fetched f = fetch();
        // The HTTP status was 200 here as well. The failure is known only from the 997 in "meta",
        // not from the 200 that stands earlier in the text.
        if (rows < 0) {
            // A failed request: no list at all, the rows shown stay.
            QVERIFY(f.notifications.isEmpty());
            return;
        }
        QCOMPARE(f.notifications.size(), 1);
        QCOMPARE(f.notifications.first().size(), rows);
        QCOMPARE(f.notifications.first().first()._subject, QStringLiteral("spaced"));
    }

    // One reply makes at most a few hundred rows, each with texts of a
    // length a row shows.
    void oneReplyIsBoundedInRowsAndText()
    {
        // The first entry has two texts of 1 MiB each to test the length, the others are short and
        // test the number of rows.
        QJsonArray data;
        for (int i = 0; i < 1000; ++i) {
            data.append(QJsonObject { { QStringLiteral("notification_id"), i + 1 }, { QStringLiteral("app"), QStringLiteral("admin") },
                { QStringLiteral("subject"), i == 0 ? QString(1024 * 1024, QLatin1Char('s')) : QStringLiteral("n%1").arg(i) },
                { QStringLiteral("message"), i == 0 ? QString(1024 * 1024, QLatin1Char('m')) : QString() },
                { QStringLiteral("object_type"), QStringLiteral("admin") }, { QStringLiteral("object_id"), QString::number(i) } });
        }
        FaultRule answer;
        answer.method = "GET";
        answer.path = QRegularExpression(QStringLiteral("/apps/notifications/api/v2/notifications$"));
        answer.status = 200;
        answer.body = QJsonDocument(QJsonObject { { QStringLiteral("ocs"),
                                        QJsonObject { { QStringLiteral("meta"), QJsonObject { { QStringLiteral("statuscode"), 200 } } },
                                            { QStringLiteral("data"), data } } } })
                          .toJson(QJsonDocument::Compact);
        // The reply has to stay below the size limit. Otherwise it would be refused as a whole and
        // neither of the other two limits would be reached.
        QVERIFY(answer.body.size() < ServerLimits::maxJsonReplyBytes);
        _server->addFault(answer);
        const Fetched f = fetch();
        QCOMPARE(f.notifications.size(), 1);
        const ActivityList list = f.notifications.first();
        // Of the 1000 entries the first 300 are kept in their order, numbers 0 to 299; the rest is
        // dropped.
        QCOMPARE(list.size(), 300);
        QCOMPARE(list.at(1)._subject, QStringLiteral("n1"));
        QCOMPARE(list.at(299)._subject, QStringLiteral("n299"));
        // 2000 characters of the text and the ellipsis that marks the cut make 2001.
        QCOMPARE(list.first()._subject.size(), 2001);
        QVERIFY(list.first()._subject.endsWith(QChar(0x2026)));
        QCOMPARE(list.first()._message.size(), 2001);
    }

    void dismissingDeletesTheNotificationAndThenTheRow()
    {
        const qint64 id = api().addNotification(QStringLiteral("alice"), notification(QStringLiteral("n"), withActions(QStringLiteral("/x"))));
        userFetches();
        QCOMPARE(model()->rowCount(), 1);
        // Rows go when the answer has arrived, so the removal is waited for as a signal.
        QSignalSpy removed(model(), &QAbstractItemModel::rowsRemoved);
        model()->slotTriggerDismiss(0);
        // The request counts as running as soon as it is triggered, while the row is still there.
        QCOMPARE(_user->runningNotificationRequests(), 1);
        QTRY_COMPARE(removed.size(), 1);
        QCOMPARE(_user->runningNotificationRequests(), 0);
        // The id in the path is the one the server gave, so the right notification was deleted and
        // not merely one with the same position.
        const LoggedRequest sent = _server->requestLog().last();
        QCOMPARE(sent.method, QByteArray("DELETE"));
        QCOMPARE(sent.path, QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/notifications/%1").arg(id));
        QVERIFY(api().notifications(QStringLiteral("alice")).isEmpty());
    }

    void actionsRemoveTheRowOnlyWhenConfirmed_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("removed");
        QTest::newRow("200") << 200 << true;
        QTest::newRow("202") << 202 << true;
        // A refusal keeps the row, so that the user can try again.
        QTest::newRow("403") << 403 << false;
    }

    void actionsRemoveTheRowOnlyWhenConfirmed()
    {
        QFETCH(int, answer);
        QFETCH(bool, removed);
        api().setActionAnswer(QStringLiteral("accept"), answer);
        api().addNotification(QStringLiteral("alice"),
            notification(QStringLiteral("n"), withActions(ActivityApi::actionLink(QStringLiteral("accept")))));
        userFetches();
        // Row 0 and its first link, the action added above.
        model()->slotTriggerAction(0, 0);
        // The counter returns to 0 on success and on refusal, which makes it a usable end for both
        // cases.
        QTRY_COMPARE(_user->runningNotificationRequests(), 0);
        QCOMPARE(requestsTo(*_server, QStringLiteral("testactions/accept")), 1);
        QCOMPARE(model()->rowCount(), removed ? 0 : 1);
    }

    // The answer to a dismissal removes the notification it was sent for,
    // wherever its row stands by then: rows before it may have gone.
    void dismissalsRemoveTheirOwnRows_data()
    {
        QTest::addColumn<bool>("earlierRowExpires");
        QTest::newRow("two quick dismissals") << false;
        QTest::newRow("a dismissal while an earlier error row expires") << true;
    }

    void dismissalsRemoveTheirOwnRows()
    {
        QFETCH(bool, earlierRowExpires);
        if (earlierRowExpires) {
            // Makes a row that expires by itself. It stands before the notifications and moves
            // them down by one.
            emit ProgressDispatcher::instance()->addErrorToGui(_folder->alias(), SyncFileItem::SoftError, QStringLiteral("disk full"),
                QStringLiteral("a.txt"), ErrorCategory::GenericError);
        }
        QList<qint64> ids;
        for (const char *subject : { "n1", "n2", "n3" })
            ids << api().addNotification(QStringLiteral("alice"), notification(QString::fromUtf8(subject), withActions(QStringLiteral("/x"))));
        userFetches();
        const int first = earlierRowExpires ? 1 : 0;
        QCOMPARE(model()->rowCount(), first + 3);
        QCOMPARE(model()->activityList().at(first)._subject, QStringLiteral("n1"));

        if (earlierRowExpires) {
            // Dismisses n2 in row 2. The error row then expires before the answer is in, so n2
            // stands in row 1 and row 2 now holds n3: removing by the old number would take the
            // wrong one.
            model()->slotTriggerDismiss(first + 1);
            _now += User::errorRowLifetimeMs;
            // Called by name through the meta-object, which runs it at once in this thread. A
            // renamed slot would be noticed only when the test runs.
            QMetaObject::invokeMethod(_user.get(), "slotCheckExpiredActivities");
            QCOMPARE(model()->rowCount(), 3);
        } else {
            // The second answer comes after the first.
            _server->addFault(rule(QStringLiteral("DELETE notifications/%1$ delay=1500").arg(ids.at(1))));
            // Dismisses n1 and n2 from rows 0 and 1. When the first answer has removed n1, n2 has
            // moved to row 0, and the late second answer must still find it.
            model()->slotTriggerDismiss(first);
            model()->slotTriggerDismiss(first + 1);
        }
        QTRY_COMPARE(_user->runningNotificationRequests(), 0);
        // The server has lost only what was dismissed: n2 in the first case, n1 and n2 in the
        // other.
        QCOMPARE(api().notifications(QStringLiteral("alice")).size(), earlierRowExpires ? 2 : 1);
        // The number of rows alone would not show that a wrong one was removed, so the subjects
        // are compared with the server's.
        QCOMPARE(subjectsOf(model()->activityList()), subjectsOf(api().notifications(QStringLiteral("alice"))));
    }

    // The text the server stored for a chat reply lands on the row that was
    // answered, although an earlier row went meanwhile.
    void aChatReplyLandsOnItsOwnRow()
    {
        const qint64 lunch = _server->parvexApi().addMessage(QStringLiteral("room7"), QStringLiteral("bob"), QStringLiteral("Lunch?"));
        const qint64 coffee = _server->parvexApi().addMessage(QStringLiteral("room7"), QStringLiteral("bob"), QStringLiteral("Coffee?"));
        // The error row takes row 0, which puts the lunch message in row 1 and the coffee message
        // in row 2.
        emit ProgressDispatcher::instance()->addErrorToGui(_folder->alias(), SyncFileItem::SoftError, QStringLiteral("disk full"),
            QStringLiteral("a.txt"), ErrorCategory::GenericError);
        for (const qint64 id : { lunch, coffee }) {
            api().addNotification(QStringLiteral("alice"),
                notification(QStringLiteral("chat %1").arg(id),
                    QJsonObject{ { QStringLiteral("object_type"), QStringLiteral("chat") },
                        { QStringLiteral("object_id"), QStringLiteral("room7/%1").arg(id) } }));
        }
        userFetches();
        QCOMPARE(model()->rowCount(), 3);
        QCOMPARE(model()->activityList().at(1)._parloNotificationData._messageId, QString::number(lunch));

        // Answers row 1. The error row goes before the server has replied, so lunch moves to row 0
        // and coffee to row 1: a text stored by the old row number would land on coffee.
        emit _user->sendReplyMessage(1, QStringLiteral("room7"), QStringLiteral("at noon"), QString::number(lunch));
        _now += User::errorRowLifetimeMs;
        QMetaObject::invokeMethod(_user.get(), "slotCheckExpiredActivities");
        QCOMPARE(model()->rowCount(), 2);

        // Two questions and the reply. The last message must also refer to the question that was
        // answered.
        QTRY_COMPARE(_server->parvexApi().messages(QStringLiteral("room7")).size(), 3);
        QCOMPARE(_server->parvexApi().messages(QStringLiteral("room7")).last().replyTo, lunch);
        // Looks the row up by its message id, since the positions have changed. A missing row
        // gives a text of its own and cannot be mistaken for a row without a reply.
        const auto sentOn = [this](qint64 messageId) {
            for (const auto &a : model()->activityList()) {
                if (a._parloNotificationData._messageId == QString::number(messageId))
                    return a._parloNotificationData._messageSent;
            }
            return QStringLiteral("(no row)");
        };
        QTRY_COMPARE(sentOn(lunch), QStringLiteral("at noon"));
        // The other question must have stayed without an answer.
        QCOMPARE(sentOn(coffee), QString());
    }

    // Every change of the server's list delivers the notifications again;
    // whether or not they pop up, each is listed once.
    void aNotificationIsListedOnce_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("pop-ups off") << "off";
        QTest::newRow("do not disturb") << "dnd";
        QTest::newRow("an hour later") << "hour";
    }

    void aNotificationIsListedOnce()
    {
        QFETCH(QString, when);
        if (when == QLatin1String("off"))
            ConfigFile().setOptionalServerNotifications(false);
        if (when == QLatin1String("dnd")) {
            _server->mergeCapabilities(TestServer::userStatusCapability());
            _server->setUserStatus(QStringLiteral("alice"), QJsonObject{ { QStringLiteral("status"), QStringLiteral("dnd") } });
            // Handing the capabilities over again lets the account learn that the server offers a
            // user status.
            _state->account()->setCapabilities(capabilitiesOf(*_server));
            QSignalSpy allowed(_state.data(), &AccountState::desktopNotificationsAllowedChanged);
            _state->account()->userStatusConnector()->fetchUserStatus();
            QVERIFY(allowed.wait());
        }
        QList<qint64> ids;
        for (const char *subject : { "n1", "n2", "n3" }) {
            ids << api().addNotification(QStringLiteral("alice"), notification(QString::fromUtf8(subject), withActions(QStringLiteral("/x"))));
            // One millisecond more than an hour before each fetch, so that the ids shown earlier
            // may pop up again; that must not add their rows a second time.
            if (when == QLatin1String("hour"))
                _now += 3600001;
            // The server sends its full list each time: one notification, then two, then three.
            // Adding without a look at the ids would give six rows.
            userFetches();
        }
        userFetches(); // unchanged: 304
        QList<qint64> listed;
        for (const auto &a : model()->activityList())
            listed << a._id;
        // Compares the ids in order, which rules out missing rows as well as double ones.
        QCOMPARE(listed, ids);
    }

    // The refresh cycle: the minimum between two notification checks, the
    // open window that activity fetches need, and push notifications, which
    // replace the timer.
    void theRefreshCycleKeepsItsGuards_data()
    {
        QTest::addColumn<bool>("push");
        QTest::addColumn<QString>("steps");
        QTest::addColumn<int>("notificationRequests");
        QTest::addColumn<int>("activityRequests");

        // tick: the timer's timeout; open: the window opens; +N: N seconds
        // pass; own/other: a push of this or another account; reconnect.
        QTest::newRow("a tick, the window opened 10 s later") << false << "tick +10 open" << 1 << 0;
        // After 15 seconds the minimum has passed: the second refresh checks the notifications
        // again and, with the window open, fetches the activities. After 10 seconds neither
        // happens.
        QTest::newRow("a tick, the window opened 15 s later") << false << "tick +15 open" << 2 << 1;
        QTest::newRow("a tick with the window closed") << false << "tick" << 1 << 0;
        QTest::newRow("the window opened") << false << "open" << 1 << 1;
        // A new connection checks at once: one second after the tick there is a second request,
        // although the minimum has not passed.
        QTest::newRow("a reconnect a second after a tick") << false << "tick +1 reconnect" << 2 << 0;
        // With push ready a refresh leaves the notifications alone. The activities are still
        // fetched when the window opens.
        QTest::newRow("push ready for both types: a tick, the window opened") << true << "tick open" << 0 << 1;
        QTest::newRow("a push of this account") << true << "own" << 1 << 0;
        QTest::newRow("a push of another account") << true << "other" << 0 << 0;
    }

    void theRefreshCycleKeepsItsGuards()
    {
        QFETCH(bool, push);
        QFETCH(QString, steps);
        QFETCH(int, notificationRequests);
        QFETCH(int, activityRequests);

        bool open = false;
        // Stands in for the real window. It refers to the local variable below, which is why
        // cleanup() takes the probe away again.
        User::setTrayOpenProbe([&open] { return open; });
        _server->mergeCapabilities(ActivityApi::activityCapability());
        QVariantMap caps = capabilitiesOf(*_server);
        std::unique_ptr<PushServer> pushServer;
        if (push) {
            pushServer = std::make_unique<PushServer>(_server.get());
            pushServer->attach(_front.get());
            // Announces the push service to the account: the kinds of change it reports and the
            // address of its web socket.
            caps.insert(QStringLiteral("notify_push"),
                QVariantMap{ { QStringLiteral("type"), QStringList{ QStringLiteral("files"), QStringLiteral("activities"), QStringLiteral("notifications") } },
                    { QStringLiteral("endpoints"), QVariantMap{ { QStringLiteral("websocket"), pushServer->url().toString() } } } });
        }
        _state->account()->setCapabilities(caps);
        if (push)
            QTRY_VERIFY(_state->account()->pushNotifications() && _state->account()->pushNotifications()->isReady());
        // As the user model starts each user.
        _user->setNotificationRefreshInterval(ConfigFile().notificationRefreshInterval());
        // The timer is for accounts without push. Push has to be ready by now, hence the wait
        // above, or the timer would be started.
        QCOMPARE(_user->isNotificationTimerActive(), !push);
        // Connecting may have fetched things already; from here on the counts belong to the steps
        // alone.
        _server->clearRequestLog();

        for (const QString &step : steps.split(QLatin1Char(' '))) {
            if (step == QLatin1String("tick")) {
                _user->slotRefresh();
            } else if (step == QLatin1String("open")) {
                // What showing the window runs for the current user.
                open = true;
                _user->slotRefresh();
            } else if (step.startsWith(QLatin1Char('+'))) {
                // "+15" moves the clock by 15000 ms. Nothing really waits.
                _now += step.mid(1).toLongLong() * 1000;
            } else if (step == QLatin1String("reconnect")) {
                // The connection has to be lost first, since two results of "connected" in a row
                // would be no change.
                _state->slotConnectionValidatorResult(ConnectionValidator::Timeout, {});
                _state->slotConnectionValidatorResult(ConnectionValidator::Connected, {});
            } else if (step == QLatin1String("own")) {
                // The push travels over the socket, so the fetch starts some time later. Waiting
                // for a new request keeps the idle check below from passing too early.
                const int before = requestsTo(*_server, QStringLiteral("api/v2/notifications"));
                pushServer->notifyNotification(QStringLiteral("alice"));
                QTRY_VERIFY(requestsTo(*_server, QStringLiteral("api/v2/notifications")) > before);
            } else if (step == QLatin1String("other")) {
                // An account with the same URL but another id. Its signal is emitted on this
                // account's push object, so the User has to compare accounts before it fetches.
                auto other = Account::create();
                other->setProperty("id", QString(_state->account()->id() + QStringLiteral("-other")));
                other->setUrl(_state->account()->url());
                other->setDavUser(QStringLiteral("bob"));
                emit _state->account()->pushNotifications()->notificationsChanged(other.data());
            } else {
                QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
            }
            // Each step is finished before the next one begins; a fetch still running could
            // swallow the next and make the counts depend on timing.
            QTRY_VERIFY(!_user->isNotificationFetchRunning() && !model()->isCurrentlyFetching());
        }
        QCOMPARE(requestsTo(*_server, QStringLiteral("api/v2/notifications")), notificationRequests);
        QCOMPARE(requestsTo(*_server, QStringLiteral("apps/activity/api/v2/activity")), activityRequests);
        // The steps must not have switched the timer on for push or off without it.
        QCOMPARE(_user->isNotificationTimerActive(), !push);
    }

    // A notification action whose link has no scheme is the server's own:
    // it goes to the account's address, still only to it.
    void actionLinksWithoutSchemeGoToTheAccountsServer_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("sent");
        QTest::newRow("from the server's root") << ActivityApi::actionLink(QStringLiteral("accept")) << true;
        // Without the leading slash the link is relative to the account's address.
        QTest::newRow("below the account's address") << ActivityApi::actionLink(QStringLiteral("accept")).mid(1) << true;
        // Two slashes at the start name a host, even though there is no scheme. Such a link is not
        // one of the server's own.
        QTest::newRow("another host") << QString(QStringLiteral("//localhost") + ActivityApi::actionLink(QStringLiteral("accept"))) << false;
    }

    void actionLinksWithoutSchemeGoToTheAccountsServer()
    {
        QFETCH(QString, link);
        QFETCH(bool, sent);
        api().setActionAnswer(QStringLiteral("accept"), 100);
        Activity a;
        a._type = Activity::NotificationType;
        a._id = 5;
        a._subject = QStringLiteral("with a relative action");
        a._accountName = _state->account()->displayName();
        ActivityLink accept;
        accept._label = QStringLiteral("Accept");
        accept._link = link;
        accept._verb = "POST";
        accept._primary = true;
        a._links = { accept };
        // Put into the list directly, so no fetch can add or remove rows while the action runs.
        model()->addNotificationToActivityList(a);
        model()->slotTriggerAction(0, 0);
        QTRY_COMPARE(_user->runningNotificationRequests(), 0);
        QCOMPARE(requestsTo(*_server, QStringLiteral("testactions/accept")), sent ? 1 : 0);
        // A refused link leaves its row, as the action was not carried out.
        QCOMPARE(model()->rowCount(), sent ? 0 : 1);
    }

    void anActionToAnotherServerIsNotSentAndFetchingGoesOn()
    {
        TestServer elsewhere;
        HttpFrontEnd elsewhereFront(&elsewhere);
        QString error;
        QVERIFY2(elsewhereFront.listen(0, &error), qPrintable(error));
        // The action's address is complete and belongs to a second server that listens, so a
        // request sent there would be logged.
        api().addNotification(QStringLiteral("alice"),
            notification(QStringLiteral("n"), withActions(elsewhereFront.url().toString() + QStringLiteral("/steal"))));
        userFetches();
        model()->slotTriggerAction(0, 0);
        QTRY_COMPARE(_user->runningNotificationRequests(), 0);
        QVERIFY(elsewhere.requestLog().isEmpty());
        QCOMPARE(model()->rowCount(), 1);
        // The refused action must not leave a state behind that stops later checks: the next fetch
        // has to reach the server.
        const int fetches = requestsTo(*_server, QStringLiteral("api/v2/notifications"));
        userFetches();
        QCOMPARE(requestsTo(*_server, QStringLiteral("api/v2/notifications")), fetches + 1);
    }

    void completedItemsBecomeRows_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("preview");
        // The wording depends on direction and instruction together: an upload is something the
        // user did here, a download is just "Synced".
        QTest::newRow("upload of a new file") << int(SyncFileItem::Up) << int(QUARN_INSTRUCTION_NEW) << "You created a.txt" << true;
        QTest::newRow("upload of a change") << int(SyncFileItem::Up) << int(QUARN_INSTRUCTION_SYNC) << "You changed a.txt" << true;
        // A deleted file leaves nothing to show, so its row has no preview.
        QTest::newRow("local deletion") << int(SyncFileItem::Up) << int(QUARN_INSTRUCTION_REMOVE) << "You deleted a.txt" << false;
        QTest::newRow("download") << int(SyncFileItem::Down) << int(QUARN_INSTRUCTION_NEW) << "Synced a.txt" << true;
    }

    void completedItemsBecomeRows()
    {
        QFETCH(int, direction);
        QFETCH(int, instruction);
        QFETCH(QString, message);
        QFETCH(bool, preview);
        QFile f(_folder->path() + QStringLiteral("a.txt"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        // The signal is handled within emit, so the row can be checked on the next line without
        // waiting.
        emit ProgressDispatcher::instance()->itemCompleted(_folder->alias(),
            item(QStringLiteral("a.txt"), SyncFileItem::Success, SyncInstructions(instruction), SyncFileItem::Direction(direction)),
            ErrorCategory::NoError);
        QCOMPARE(model()->rowCount(), 1);
        const Activity a = model()->activityList().first();
        QCOMPARE(a._type, Activity::SyncFileItemType);
        QCOMPARE(a._message, message);
        QCOMPARE(a._folderAlias, _folder->alias());
        QCOMPARE(a._previews.size(), preview ? 1 : 0);
        if (preview) {
            // The type follows from the name's ending, and the icon is addressed on the account's
            // server.
            QCOMPARE(a._previews.first()._mimeType, QStringLiteral("text/plain"));
            QCOMPARE(a._previews.first()._source, _front->url().toString() + QStringLiteral("/index.php/apps/theming/img/core/filetypes/text.svg"));
        }
        // The same item of a folder of another account makes no row.
        emit ProgressDispatcher::instance()->itemCompleted(QStringLiteral("other"),
            item(QStringLiteral("a.txt"), SyncFileItem::Success, QUARN_INSTRUCTION_NEW, SyncFileItem::Down), ErrorCategory::NoError);
        QCOMPARE(model()->rowCount(), 1);
    }

    // A sync completes files by the hundred a second: the first row shows
    // at once, the others come together at the end of a short interval, as
    // one insertion, and only the newest of them become rows.
    void completedItemsInABurstComeTogether()
    {
        QSignalSpy inserted(model(), &QAbstractItemModel::rowsInserted);
        // Three times as many as the list may hold, so two thirds of the files must end up without
        // a row.
        const int count = 3 * ActivityListModel::maxSyncFileRows;
        for (int i = 0; i < count; ++i) {
            emit ProgressDispatcher::instance()->itemCompleted(_folder->alias(),
                item(QStringLiteral("f%1.txt").arg(i), SyncFileItem::Success, QUARN_INSTRUCTION_NEW, SyncFileItem::Up),
                ErrorCategory::NoError);
        }
        // The loop above has not returned to the event loop, so the interval cannot have ended:
        // the first file is there and the others are being collected.
        QCOMPARE(model()->rowCount(), 1);
        QCOMPARE(model()->activityList().first()._message, QStringLiteral("You created f0.txt"));

        // One insertion for the first row and one for all the others together, however many files
        // there were.
        QTRY_COMPARE(inserted.size(), 2);
        QCOMPARE(model()->rowCount(), ActivityListModel::maxSyncFileRows);
        QStringList messages;
        for (const auto &a : model()->activityList())
            messages << a._message;
        // With a maximum of 100, for instance, the files would be f0 to f299 and the rows f200 to
        // f299. The row of f0, shown at the start, has made room too.
        QCOMPARE(messages.first(), QStringLiteral("You created f%1.txt").arg(count - ActivityListModel::maxSyncFileRows));
        QCOMPARE(messages.last(), QStringLiteral("You created f%1.txt").arg(count - 1));

        // Once the burst is over, the next row shows at once again.
        QTest::qWait(3 * User::syncFileRowsIntervalMs);
        emit ProgressDispatcher::instance()->itemCompleted(_folder->alias(),
            item(QStringLiteral("late.txt"), SyncFileItem::Success, QUARN_INSTRUCTION_NEW, SyncFileItem::Up), ErrorCategory::NoError);
        // Checked right after emit: the row would not be there yet if the interval of the burst
        // were still running.
        QCOMPARE(model()->activityList().last()._message, QStringLiteral("You created late.txt"));
    }

    // Files with invalid names are found at every run: each name pops up
    // once, a burst of them found together pops up once, and each has its
    // row. A name made later is news, however long the program runs.
    void invalidNamesPopUpOncePerName()
    {
        QSignalSpy popUps(Logger::instance(), &Logger::guiLog);
        // Reports a name as a sync run would when it finds it, each time as a fresh item.
        const auto found = [this](const QString &name) {
            emit ProgressDispatcher::instance()->itemCompleted(_folder->alias(),
                item(name, SyncFileItem::FileNameInvalid, QUARN_INSTRUCTION_IGNORE, SyncFileItem::Up), ErrorCategory::GenericError);
        };
        // The clock stands still in this loop, so the seven names belong to one burst and the
        // first of them speaks for all.
        for (int i = 0; i < 7; ++i)
            found(QStringLiteral("name %1 ").arg(i));
        QCOMPARE(popUps.size(), 1);
        QCOMPARE(popUps.first().at(0).toString(), QStringLiteral("name 0 "));
        // The rows are there at once; errors do not wait for the interval that collects completed
        // files.
        QCOMPARE(model()->rowCount(), 7);

        // A minute later a new bad name: told. The next run finds them all
        // again: nothing more.
        _now += 60000;
        found(QStringLiteral("a:b.txt"));
        QCOMPARE(popUps.size(), 2);
        QCOMPARE(popUps.last().at(0).toString(), QStringLiteral("a:b.txt"));
        _now += 60000;
        found(QStringLiteral("later|pipe.txt"));
        QCOMPARE(popUps.size(), 3);
        QCOMPARE(popUps.last().at(0).toString(), QStringLiteral("later|pipe.txt"));
        // More than an hour passes here. Unlike the ids of notifications, names that were reported
        // stay known after that.
        _now += 3600001;
        for (const QString &name : { QStringLiteral("name 3 "), QStringLiteral("a:b.txt"), QStringLiteral("later|pipe.txt") })
            found(name);
        QCOMPARE(popUps.size(), 3);
    }

    void failedItemsBecomeErrorRows_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QByteArray>("action");
        // The name has the form of a conflict copy, so the row offers to solve the conflict on
        // this computer.
        QTest::newRow("conflict copy") << "a (conflicted copy 2026-12-01 101010).txt" << int(SyncFileItem::Conflict) << 1 << QByteArray("FIX_CONFLICT_LOCALLY");
        // A conflict reported for the ordinary name makes no row; the copy is the file the user
        // has to deal with.
        QTest::newRow("conflict, not a copy") << "a.txt" << int(SyncFileItem::Conflict) << 0 << QByteArray();
        // Two names that differ in case alone get the same kind of action as a conflict copy.
        QTest::newRow("case clash") << "A.txt" << int(SyncFileItem::FileNameClash) << 1 << QByteArray("FIX_CONFLICT_LOCALLY");
        QTest::newRow("normal error") << "a.txt" << int(SyncFileItem::NormalError) << 1 << QByteArray();
        QTest::newRow("ignored") << "a.txt~" << int(SyncFileItem::FileIgnored) << 1 << QByteArray();
    }

    void failedItemsBecomeErrorRows()
    {
        QFETCH(QString, file);
        QFETCH(int, status);
        QFETCH(int, rows);
        QFETCH(QByteArray, action);
        QSignalSpy conflicts(ProgressDispatcher::instance(), &ProgressDispatcher::folderConflicts);
        emit ProgressDispatcher::instance()->itemCompleted(_folder->alias(),
            item(file, SyncFileItem::Status(status), QUARN_INSTRUCTION_NEW, SyncFileItem::Down), ErrorCategory::GenericError);
        QCOMPARE(model()->rowCount(), rows);
        if (rows == 0)
            return;
        const Activity a = model()->activityList().first();
        // A link is there exactly when the data names an action; plain errors have none.
        QCOMPARE(a._links.isEmpty(), action.isEmpty());
        if (!action.isEmpty())
            QCOMPARE(a._links.first()._verb, action);
        // Error rows are told apart by what they say.
        QVERIFY(a._id != 0 || status == SyncFileItem::FileIgnored);

        // A finished run reports its conflicts to the folders.
        ProgressInfo done;
        done._status = ProgressInfo::Done;
        // The end of a run sends the files collected as conflicts to the folder. A case clash has
        // an action like a conflict, but is not in that list.
        emit ProgressDispatcher::instance()->progressInfo(_folder->alias(), done);
        QCOMPARE(conflicts.size(), 1);
        QCOMPARE(conflicts.first().at(1).toStringList(), status == SyncFileItem::Conflict ? QStringList{ file } : QStringList());
    }

    void errorRowsForTheWindowExpireAfterTenMinutes()
    {
        QSignalSpy popUps(Logger::instance(), &Logger::guiLog);
        emit ProgressDispatcher::instance()->addErrorToGui(_folder->alias(), SyncFileItem::SoftError, QStringLiteral("disk full"),
            QStringLiteral("a.txt"), ErrorCategory::GenericError);
        QCOMPARE(model()->rowCount(), 1);
        // The row starts the timer that looks for expired rows.
        QVERIFY(_user->isExpiredActivitiesTimerActive());
        QCOMPARE(popUps.size(), 1);
        // The timer's check, run by hand with the clock moved on.
        _now += User::errorRowLifetimeMs - 1;
        QMetaObject::invokeMethod(_user.get(), "slotCheckExpiredActivities");
        QCOMPARE(model()->rowCount(), 1);
        // The limit itself counts as expired: one millisecond earlier the row was still there.
        _now += 1;
        QMetaObject::invokeMethod(_user.get(), "slotCheckExpiredActivities");
        QCOMPARE(model()->rowCount(), 0);
        // With no row left to expire the timer stops by itself.
        QVERIFY(!_user->isExpiredActivitiesTimerActive());
    }

    void aFullLocalDiscoveryClearsTheFoldersLastingErrorRows()
    {
        // A failed file makes a lasting row, which stays until the folder is looked through again.
        // The error added after it expires by itself.
        emit ProgressDispatcher::instance()->itemCompleted(_folder->alias(),
            item(QStringLiteral("a.txt"), SyncFileItem::NormalError, QUARN_INSTRUCTION_NEW, SyncFileItem::Up), ErrorCategory::GenericError);
        emit ProgressDispatcher::instance()->addErrorToGui(_folder->alias(), SyncFileItem::SoftError, QStringLiteral("m"), QStringLiteral("s"),
            ErrorCategory::GenericError);
        QCOMPARE(model()->rowCount(), 2);
        // The clearing rests on a full discovery, so this is made certain before the signal is
        // sent.
        QCOMPARE(_folder->syncEngine().lastLocalDiscoveryStyle(), LocalDiscoveryStyle::FilesystemOnly);
        ProgressInfo reconcile;
        reconcile._status = ProgressInfo::Reconcile;
        emit ProgressDispatcher::instance()->progressInfo(_folder->alias(), reconcile);
        // The row that expires by itself stays until then.
        QCOMPARE(model()->rowCount(), 1);
        // The subject tells which of the two is left: "s" was given for the expiring error.
        QCOMPARE(model()->activityList().first()._subject, QStringLiteral("s"));
    }

    // A folder whose local folder was deleted while the program runs fails
    // the same way at every retry, naming what happened: the account's list
    // keeps one row for it.
    void aFolderWithoutItsLocalFolderKeepsOneErrorRow()
    {
        // Deletes the folder on disk under a configured sync folder. QVERIFY makes sure that it is
        // really gone.
        QVERIFY(QDir(_folder->path()).removeRecursively());
        // The second run fails for the same reason and brings the same text, which must replace
        // the first row or be dropped, not be added.
        for (int run = 0; run < 2; ++run) {
            QVERIFY(sync(_folder));
            QCOMPARE(_folder->syncResult().status(), SyncResult::Error);
        }
        QCOMPARE(model()->rowCount(), 1);
        const Activity a = model()->activityList().first();
        QCOMPARE(a._type, Activity::SyncResultType);
        QVERIFY2(a._subject.startsWith(QStringLiteral("Not syncing: the sync folder was moved or removed.")), qPrintable(a._subject));
        // The list of errors is kept beside the rows and must not grow either.
        QCOMPARE(model()->errorsList().size(), 1);
    }

    void folderErrorsGetTheirRowsAndInsufficientStorageARetry_data()
    {
        QTest::addColumn<int>("category");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<bool>("retry");
        QTest::newRow("generic") << int(ErrorCategory::GenericError) << "Server said no" << false;
        // For network errors the row has a text of its own in place of the server's message.
        QTest::newRow("network") << int(ErrorCategory::NetworkError) << "Network error occurred: client will retry syncing." << false;
        // A lack of space keeps the server's message and adds a link to try the uploads again.
        QTest::newRow("no space") << int(ErrorCategory::InsufficientRemoteStorage) << "Server said no" << true;
    }

    void folderErrorsGetTheirRowsAndInsufficientStorageARetry()
    {
        QFETCH(int, category);
        QFETCH(QString, subject);
        QFETCH(bool, retry);
        emit ProgressDispatcher::instance()->syncError(_folder->alias(), QStringLiteral("Server said no"), ErrorCategory(category));
        QCOMPARE(model()->rowCount(), 1);
        const Activity a = model()->activityList().first();
        QCOMPARE(a._type, Activity::SyncResultType);
        QCOMPARE(a._subject, subject);
        QCOMPARE(a._links.size(), retry ? 1 : 0);
        if (!retry)
            return;
        QCOMPARE(a._links.first()._label, QStringLiteral("Retry all uploads"));
        // The folder must not be waiting already, or finding it in the queue after the action
        // would prove nothing.
        QVERIFY(!_folderMan->scheduleQueue().contains(_folder));
        model()->slotTriggerAction(0, 0);
        QVERIFY(_folderMan->scheduleQueue().contains(_folder));
    }
};

QTEST_MAIN(TestServerNotifications)
#include "testservernotifications.moc"
