/*
 * Checks how a user status connector turns OCS replies into UserStatus values and signals, and
 * which requests it sends for a change. A FakeServer handler answers from the fields statusData,
 * predefinedData and statusCode, which it reads for every request, so a test can change them
 * between two calls. Most tests take a connector of their own from connector(), call it, wait for
 * a signal or use settle(), and then read server->requests. The last two tests work on the
 * account's own connector instead, which starts fetching when the capabilities are set.
 */
#include <QtTest>

#include <QJsonArray>
#include <QJsonObject>

#include "fakenetwork.h"
#include "ocsuserstatusconnector.h"

using namespace VYC;
using namespace VYC::Test;

// The user status read and changed over the OCS user-status API, against a
// scripted server.
namespace {

using OnlineStatus = UserStatus::OnlineStatus;

// Wraps the data in the OCS envelope, as {"ocs":{"meta":{...},"data":...}}. A failure is shown by
// meta.statuscode alone: meta.status stays "ok" even with 404 or 500, so the connector has to go
// by the number.
QByteArray ocsReply(const QJsonValue &data, int statusCode = 200)
{
    const QJsonObject meta { { QStringLiteral("status"), QStringLiteral("ok") },
        { QStringLiteral("statuscode"), statusCode } };
    const QJsonObject ocs { { QStringLiteral("meta"), meta }, { QStringLiteral("data"), data } };
    return QJsonDocument(QJsonObject { { QStringLiteral("ocs"), ocs } }).toJson(QJsonDocument::Compact);
}

// Sets the body and content type and leaves the other fields of FakeResponse at their defaults, so
// error codes in these tests travel inside the JSON envelope.
FakeResponse jsonResponse(const QByteArray &body)
{
    FakeResponse r;
    r.body = body;
    r.header("Content-Type", "application/json; charset=utf-8");
    return r;
}

// Builds the nested map {user_status: {enabled, supports_emoji}}. The two flags are separate
// because a server may offer the status without accepting emojis, which has a test of its own.
QVariantMap userStatusCapabilities(bool enabled, bool emojis)
{
    return { { QStringLiteral("user_status"),
        QVariantMap { { QStringLiteral("enabled"), enabled }, { QStringLiteral("supports_emoji"), emojis } } } };
}

// Leaves out host and query, so requests can be compared directly with the two path constants.
QString pathOf(const SentRequest &request)
{
    return request.request.url().path();
}

// A request without a JSON body gives an empty object, so a lookup in it yields an undefined value
// and does not fail.
QJsonObject bodyOf(const SentRequest &request)
{
    return QJsonDocument::fromJson(request.body).object();
}

// Reading uses this path as it is. Changes go to paths below it: "/status" for the online state,
// "/message/custom" and "/message/predefined" for a message, and "/message" with DELETE to clear
// it.
const QString statusPath = QStringLiteral("/ocs/v2.php/apps/user_status/api/v1/user_status");
const QString predefinedPath = QStringLiteral("/ocs/v2.php/apps/user_status/api/v1/predefined_statuses");

}

// The fields are the script of the server and are put back to their defaults by init() before each
// test. The handler holds a pointer to this object and reads them when a request is answered, not
// when the test sets them.
class TestUserStatus : public QObject
{
    Q_OBJECT

    std::shared_ptr<FakeServer> server;
    AccountPtr account;
    QJsonValue statusData;
    QJsonValue predefinedData;
    // The code inside the OCS envelope, used for status and predefined replies alike.
    int statusCode = 200;

    // A connector on an account whose server answers from the fields above.
    std::unique_ptr<OcsUserStatusConnector> connector(bool enabled = true, bool emojis = true)
    {
        // The capabilities must be set before the new connector is used, since they decide whether
        // it sends anything. Once the log is cleared, requests.at(0) is the first request of the
        // test's connector.
        account->setCapabilities(userStatusCapabilities(enabled, emojis));
        // The account fetches with its own connector at once; those requests
        // are not this test's.
        QTest::qWait(0);
        server->requests.clear();
        return std::make_unique<OcsUserStatusConnector>(account);
    }

    // Waits until the scripted server has answered the requests in flight.
    void settle()
    {
        // One answer can lead to the next request, as when setting a status sends the state, then
        // the message, then a fetch. Several rounds of event processing let such a chain finish.
        // This serves the tests that have no signal to wait for.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

private slots:
    void init()
    {
        server = std::make_shared<FakeServer>();
        // "online" is also what a new connector assumes before its first fetch, so with this
        // default a fetch reports no change of state.
        statusData = QJsonObject { { QStringLiteral("status"), QStringLiteral("online") } };
        predefinedData = QJsonArray();
        statusCode = 200;
        // Every path except the predefined list is answered with statusData, including PUT and
        // DELETE requests. Tests that set or clear a status therefore receive a complete status
        // object as the reply.
        server->handler = [this](const SentRequest &request) {
            if (pathOf(request) == predefinedPath)
                return jsonResponse(ocsReply(predefinedData, statusCode));
            return jsonResponse(ocsReply(statusData, statusCode));
        };
        account = fakeAccount(server);
    }

    void cleanup()
    {
        // Releases the account before the server it was made with.
        account.reset();
        server.reset();
    }

    void disabledUserStatusSendsNothing()
    {
        auto c = connector(false, false);
        QSignalSpy errors(c.get(), &UserStatusConnector::error);

        c->fetchUserStatus();
        c->fetchPredefinedStatuses();
        c->setUserStatus(UserStatus(QString(), QStringLiteral("hi"), QString(), OnlineStatus::Away, false));

        // The errors are counted before any event is processed, so each call must report its
        // refusal directly. The later settle() then shows that nothing was queued for sending
        // either.
        QCOMPARE(errors.count(), 3);
        for (const auto &e : errors)
            QCOMPARE(e.at(0).value<UserStatusConnector::Error>(), UserStatusConnector::Error::UserStatusNotSupported);
        settle();
        QVERIFY(server->requests.isEmpty());
    }

    // Each row gives the data part of a reply and the fields expected from it. QTest compares the
    // type of each cell with its column, hence the explicit int(), QString() and quint64() values.
    void statusReplyIsParsed_data()
    {
        QTest::addColumn<QJsonValue>("data");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("predefined");
        QTest::addColumn<bool>("hasClearAt");
        QTest::addColumn<quint64>("clearAt");

        // Returns a QJsonValue and not a QJsonObject, because that is the column's type; the row
        // whose data is an array uses the same column.
        const auto obj = [](std::initializer_list<QPair<QString, QJsonValue>> pairs) {
            QJsonObject o;
            for (const auto &p : pairs)
                o.insert(p.first, p.second);
            return QJsonValue(o);
        };

        // State names are matched without regard to case.
        QTest::newRow("dnd in capitals") << obj({ { QStringLiteral("status"), QStringLiteral("DND") } })
                                         << int(OnlineStatus::DoNotDisturb) << QString() << QString() << QString()
                                         << false << false << quint64(0);
        // A state name the client does not know counts as online and does not fail the fetch.
        QTest::newRow("unknown state") << obj({ { QStringLiteral("status"), QStringLiteral("busy") } })
                                       << int(OnlineStatus::Online) << QString() << QString() << QString() << false
                                       << false << quint64(0);
        // Spaces and line ends around the message and the icon are removed: "  lunch \n" becomes
        // "lunch".
        QTest::newRow("texts trimmed") << obj({ { QStringLiteral("status"), QStringLiteral("away") },
                                              { QStringLiteral("message"), QStringLiteral("  lunch \n") },
                                              { QStringLiteral("icon"), QStringLiteral(" \u2615 ") },
                                              { QStringLiteral("messageId"), QStringLiteral("eating") },
                                              { QStringLiteral("messageIsPredefined"), true } })
                                       << int(OnlineStatus::Away) << QStringLiteral("lunch") << QStringLiteral("\u2615")
                                       << QStringLiteral("eating") << true << false << quint64(0);
        // An explicit null means the same as a missing key: the status has no clear-at.
        QTest::newRow("clear-at null") << obj({ { QStringLiteral("status"), QStringLiteral("invisible") },
                                              { QStringLiteral("clearAt"), QJsonValue::Null } })
                                       << int(OnlineStatus::Invisible) << QString() << QString() << QString() << false
                                       << false << quint64(0);
        QTest::newRow("clear-at number") << obj({ { QStringLiteral("status"), QStringLiteral("offline") },
                                                { QStringLiteral("clearAt"), 1700000000 } })
                                         << int(OnlineStatus::Offline) << QString() << QString() << QString() << false
                                         << true << quint64(1700000000);
        // 4102444800 is above 2147483647, the largest signed 32-bit number, so this row fails if
        // the time passes through an int. It is written as a double, which holds whole numbers of
        // this size exactly. The missing state reads as online.
        QTest::newRow("clear-at after 2038") << obj({ { QStringLiteral("clearAt"), 4102444800.0 } })
                                             << int(OnlineStatus::Online) << QString() << QString() << QString()
                                             << false << true << quint64(4102444800);
        // The flag has to be a JSON boolean. The text "true" is not converted and counts as false.
        QTest::newRow("predefined flag as text") << obj({ { QStringLiteral("messageIsPredefined"), QStringLiteral("true") } })
                                                 << int(OnlineStatus::Online) << QString() << QString() << QString()
                                                 << false << false << quint64(0);
        // Data of the wrong kind still counts as a reply: userStatusFetched is emitted and all
        // fields have their defaults.
        QTest::newRow("data not an object") << QJsonValue(QJsonArray { 1, 2 }) << int(OnlineStatus::Online) << QString()
                                            << QString() << QString() << false << false << quint64(0);
    }

    void statusReplyIsParsed()
    {
        QFETCH(QJsonValue, data);
        QFETCH(int, state);
        QFETCH(QString, message);
        QFETCH(QString, icon);
        QFETCH(QString, id);
        QFETCH(bool, predefined);
        QFETCH(bool, hasClearAt);
        QFETCH(quint64, clearAt);

        statusData = data;
        auto c = connector();
        QSignalSpy fetched(c.get(), &UserStatusConnector::userStatusFetched);
        c->fetchUserStatus();
        QTRY_COMPARE(fetched.count(), 1);

        // Exactly one request, which also shows that the account's own fetch was cleared from the
        // log by connector().
        QCOMPARE(server->requests.size(), 1);
        QCOMPARE(server->requests.at(0).verb, QByteArray("GET"));
        QCOMPARE(pathOf(server->requests.at(0)), statusPath);

        const UserStatus status = c->userStatus();
        QCOMPARE(int(status.state()), state);
        QCOMPARE(status.message(), message);
        QCOMPARE(status.icon(), icon);
        QCOMPARE(status.id(), id);
        QCOMPARE(status.messagePredefined(), predefined);
        QCOMPARE(bool(status.clearAt()), hasClearAt);
        // clearAt() is optional and may be looked into only when it holds a value. A time read
        // from the server has the type Timestamp.
        if (hasClearAt) {
            QCOMPARE(status.clearAt()->_type, ClearAtType::Timestamp);
            QCOMPARE(status.clearAt()->_timestamp, clearAt);
        }
    }

    // The connector compares the fetched state with the one it had. Online to online gives no
    // signal, online to away gives one, while userStatusFetched comes after both fetches.
    void serverStateChangeIsAnnounced()
    {
        auto c = connector();
        QSignalSpy changed(c.get(), &UserStatusConnector::serverUserStatusChanged);
        QSignalSpy fetched(c.get(), &UserStatusConnector::userStatusFetched);

        c->fetchUserStatus();
        QTRY_COMPARE(fetched.count(), 1);
        QCOMPARE(changed.count(), 0); // still online

        // Takes effect with the next request, because the handler reads the field while answering.
        statusData = QJsonObject { { QStringLiteral("status"), QStringLiteral("away") } };
        c->fetchUserStatus();
        QTRY_COMPARE(fetched.count(), 2);
        QCOMPARE(changed.count(), 1);
    }

    void failedFetchKeepsTheLastStatus()
    {
        statusData = QJsonObject { { QStringLiteral("status"), QStringLiteral("away") } };
        auto c = connector();
        QSignalSpy fetched(c.get(), &UserStatusConnector::userStatusFetched);
        QSignalSpy errors(c.get(), &UserStatusConnector::error);
        c->fetchUserStatus();
        QTRY_COMPARE(fetched.count(), 1);

        // The failing reply carries a well-formed "dnd" status on purpose. The state must still be
        // away afterwards, which shows that the data of a failed reply is not used.
        statusCode = 404;
        statusData = QJsonObject { { QStringLiteral("status"), QStringLiteral("dnd") } };
        c->fetchUserStatus();
        QTRY_COMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).value<UserStatusConnector::Error>(), UserStatusConnector::Error::CouldNotFetchUserStatus);
        QCOMPARE(c->userStatus().state(), OnlineStatus::Away);
    }

    void predefinedStatusesAreParsed()
    {
        // Five entries give four statuses: the plain string is skipped, while the empty object
        // stays and gets defaults. The result is therefore the empty object, meeting, vacation and
        // odd, at indexes 0 to 3.
        predefinedData = QJsonArray {
            QJsonObject {},
            QStringLiteral("not an object"),
            QJsonObject { { QStringLiteral("id"), QStringLiteral("meeting") },
                { QStringLiteral("icon"), QStringLiteral("\U0001F4C5") },
                { QStringLiteral("message"), QStringLiteral("In a meeting") },
                { QStringLiteral("clearAt"),
                    QJsonObject { { QStringLiteral("type"), QStringLiteral("period") }, { QStringLiteral("time"), 3600 } } } },
            QJsonObject { { QStringLiteral("id"), QStringLiteral("vacation") },
                { QStringLiteral("clearAt"), QJsonObject { { QStringLiteral("type"), QStringLiteral("end-of") } } } },
            QJsonObject { { QStringLiteral("id"), QStringLiteral("odd") },
                { QStringLiteral("clearAt"), QJsonObject { { QStringLiteral("type"), QStringLiteral("whenever") } } } },
        };
        auto c = connector();
        QSignalSpy fetched(c.get(), &UserStatusConnector::predefinedStatusesFetched);
        c->fetchPredefinedStatuses();
        QTRY_COMPARE(fetched.count(), 1);
        QCOMPARE(pathOf(server->requests.at(0)), predefinedPath);

        const auto statuses = fetched.at(0).at(0).value<QVector<UserStatus>>();
        QCOMPARE(statuses.size(), 4);

        QCOMPARE(statuses[0].id(), QStringLiteral("no-id"));
        QCOMPARE(statuses[0].message(), QStringLiteral("No message"));
        QCOMPARE(statuses[0].icon(), QStringLiteral("no-icon"));
        // Being in the predefined list makes a status predefined; the entry itself carries no such
        // flag.
        QVERIFY(statuses[0].messagePredefined());
        QVERIFY(!statuses[0].clearAt());

        QCOMPARE(statuses[1].id(), QStringLiteral("meeting"));
        QCOMPARE(statuses[1].clearAt()->_type, ClearAtType::Period);
        // A period is a number of seconds, here one hour.
        QCOMPARE(statuses[1].clearAt()->_period, 3600);

        // The vacation entry names "end-of" without saying of what, and the end of the day is
        // taken.
        QCOMPARE(statuses[2].clearAt()->_type, ClearAtType::EndOf);
        QCOMPARE(statuses[2].clearAt()->_endof, QStringLiteral("day"));

        // An unknown type does not drop the entry or its clear-at. It becomes a period of zero
        // seconds.
        QCOMPARE(statuses[3].clearAt()->_type, ClearAtType::Period);
        QCOMPARE(statuses[3].clearAt()->_period, 0);
    }

    void customMessageWithoutEmojiSupportStillSendsTheState()
    {
        // The status is enabled but emojis are not, so the message part is refused while the state
        // part can still be sent.
        auto c = connector(true, false);
        QSignalSpy errors(c.get(), &UserStatusConnector::error);

        c->setUserStatus(UserStatus(QString(), QStringLiteral("busy"), QStringLiteral("\U0001F525"), OnlineStatus::DoNotDisturb, false));

        // The refusal is reported during the call itself, before the server has answered anything.
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).value<UserStatusConnector::Error>(), UserStatusConnector::Error::EmojisNotSupported);
        settle();
        // One request in all: the state goes out, and neither the text "busy" nor its icon follows
        // it.
        QCOMPARE(server->requests.size(), 1);
        QCOMPARE(server->requests.at(0).verb, QByteArray("PUT"));
        QCOMPARE(pathOf(server->requests.at(0)), statusPath + QStringLiteral("/status"));
        // Compares the whole body, so an extra key would fail as well. DoNotDisturb is written as
        // "dnd".
        QCOMPARE(bodyOf(server->requests.at(0)), (QJsonObject { { QStringLiteral("statusType"), QStringLiteral("dnd") } }));
    }

    // A connector that has fetched nothing assumes online. Asking for online is therefore no
    // change of state, and only the message has to be sent.
    void unchangedStateSendsOnlyTheMessage()
    {
        auto c = connector();
        ClearAt inAnHour;
        inAnHour._type = ClearAtType::Period;
        inAnHour._period = 3600;
        // The connector turns the period into a moment using its own clock reading, so the test
        // notes the time before and after. With 1000 before and 1001 after, the clear-at must lie
        // between 4600 and 4601.
        const qint64 before = QDateTime::currentSecsSinceEpoch();

        c->setUserStatus(UserStatus(QString(), QStringLiteral("writing"), QStringLiteral("\u270D"), OnlineStatus::Online,
            false, inAnHour));
        settle();
        const qint64 after = QDateTime::currentSecsSinceEpoch();

        // The message request, then the fetch of the resulting status; no
        // change of the online state.
        QVERIFY(!server->requests.isEmpty());
        // qAsConst keeps the loop from detaching the list, that is, from copying it just to read
        // it.
        for (const auto &sent : qAsConst(server->requests))
            QVERIFY(pathOf(sent) != statusPath + QStringLiteral("/status"));
        const auto &request = server->requests.at(0);
        QCOMPARE(request.verb, QByteArray("PUT"));
        QCOMPARE(pathOf(request), statusPath + QStringLiteral("/message/custom"));
        const QJsonObject body = bodyOf(request);
        // QJsonObject returns its keys in sorted order, so the expected names are listed
        // alphabetically and not in the order of sending.
        QCOMPARE(body.keys(), (QStringList { QStringLiteral("clearAt"), QStringLiteral("message"), QStringLiteral("statusIcon") }));
        QCOMPARE(body.value(QStringLiteral("message")).toString(), QStringLiteral("writing"));
        QCOMPARE(body.value(QStringLiteral("statusIcon")).toString(), QStringLiteral("\u270D"));
        // JSON numbers are held as doubles. Seconds since 1970 fit into one without loss, so
        // converting back to an integer is exact.
        const auto clearAt = static_cast<qint64>(body.value(QStringLiteral("clearAt")).toDouble());
        QVERIFY(clearAt >= before + 3600 && clearAt <= after + 3600);
    }

    void predefinedMessageSendsItsIdAndNullClearAt()
    {
        auto c = connector();
        QSignalSpy set(c.get(), &UserStatusConnector::userStatusSet);
        c->setUserStatus(UserStatus(QStringLiteral("meeting"), QString(), QString(), OnlineStatus::Online, true));
        QTRY_COMPARE(set.count(), 1);

        const auto &request = server->requests.at(0);
        QCOMPARE(pathOf(request), statusPath + QStringLiteral("/message/predefined"));
        const QJsonObject body = bodyOf(request);
        // The key has to be there with the value null. Checking the keys and isNull() together
        // tells this apart from a missing key, which would read as undefined. Text and icon are
        // not sent, as the id stands for them.
        QCOMPARE(body.keys(), (QStringList { QStringLiteral("clearAt"), QStringLiteral("messageId") }));
        QCOMPARE(body.value(QStringLiteral("messageId")).toString(), QStringLiteral("meeting"));
        QVERIFY(body.value(QStringLiteral("clearAt")).isNull());
        // Afterwards the connector asks what the status now is.
        QTRY_COMPARE(server->requests.size(), 2);
        QCOMPARE(server->requests.at(1).verb, QByteArray("GET"));
        QCOMPARE(pathOf(server->requests.at(1)), statusPath);
    }

    // The second call comes before any event is processed, so the first is still under way and the
    // second is dropped, not queued. Had it gone through, "dnd" or "two" could turn up in the
    // requests checked below.
    void secondSetWhileTheFirstRunsDoesNothing()
    {
        auto c = connector();
        c->setUserStatus(UserStatus(QString(), QStringLiteral("one"), QString(), OnlineStatus::Away, false));
        c->setUserStatus(UserStatus(QString(), QStringLiteral("two"), QString(), OnlineStatus::DoNotDisturb, false));
        settle();

        // Away differs from the assumed online state, so the state goes out first and the message
        // second. The size is checked first because at(1) needs two entries.
        QVERIFY(server->requests.size() >= 2);
        QCOMPARE(bodyOf(server->requests.at(0)).value(QStringLiteral("statusType")).toString(), QStringLiteral("away"));
        QCOMPARE(bodyOf(server->requests.at(1)).value(QStringLiteral("message")).toString(), QStringLiteral("one"));
        // Whatever follows is the fetch of the resulting status.
        for (int i = 2; i < server->requests.size(); ++i)
            QCOMPARE(server->requests.at(i).verb, QByteArray("GET"));
    }

    void clearingTheMessageKeepsTheState()
    {
        // Starts from a status with every clearable part filled in, so that the empty values at
        // the end are a result of the clearing.
        statusData = QJsonObject { { QStringLiteral("status"), QStringLiteral("away") },
            { QStringLiteral("message"), QStringLiteral("out") }, { QStringLiteral("icon"), QStringLiteral("x") },
            { QStringLiteral("clearAt"), 1700000000 } };
        auto c = connector();
        QSignalSpy fetched(c.get(), &UserStatusConnector::userStatusFetched);
        QSignalSpy cleared(c.get(), &UserStatusConnector::messageCleared);
        c->fetchUserStatus();
        QTRY_COMPARE(fetched.count(), 1);

        c->clearMessage();
        QTRY_COMPARE(cleared.count(), 1);
        // The handler still answers with the text "out", even to the DELETE, and no fetch has
        // followed it. The empty message therefore comes from the connector resetting its own
        // copy, while the state stays away.
        QCOMPARE(server->requests.last().verb, QByteArray("DELETE"));
        QCOMPARE(pathOf(server->requests.last()), statusPath + QStringLiteral("/message"));
        const UserStatus status = c->userStatus();
        QCOMPARE(status.state(), OnlineStatus::Away);
        QCOMPARE(status.message(), QString());
        QCOMPARE(status.icon(), QString());
        QVERIFY(!status.clearAt());
    }

    void failedRequestsReportTheirError_data()
    {
        // The operation is a plain name that the test turns into a call, and the expected error is
        // stored as int to match its column.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("error");
        QTest::newRow("predefined") << QStringLiteral("predefined") << int(UserStatusConnector::Error::CouldNotFetchPredefinedUserStatuses);
        QTest::newRow("set") << QStringLiteral("set") << int(UserStatusConnector::Error::CouldNotSetUserStatus);
        QTest::newRow("clear") << QStringLiteral("clear") << int(UserStatusConnector::Error::CouldNotClearMessage);
    }

    void failedRequestsReportTheirError()
    {
        QFETCH(QString, operation);
        QFETCH(int, error);
        // Set before connector() runs, so the account's own fetch fails too. That error is not
        // counted, because the spy listens to the new connector alone.
        statusCode = 500;
        auto c = connector();
        QSignalSpy errors(c.get(), &UserStatusConnector::error);
        if (operation == QLatin1String("predefined"))
            c->fetchPredefinedStatuses();
        else if (operation == QLatin1String("set"))
            c->setUserStatus(UserStatus(QStringLiteral("m"), QString(), QString(), OnlineStatus::Online, true));
        else
            c->clearMessage();
        QTRY_COMPARE(errors.count(), 1);
        // Each operation has an error of its own, so the user can be told which action failed.
        QCOMPARE(int(errors.at(0).at(0).value<UserStatusConnector::Error>()), error);
    }

    void clearAtMoments_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("period");
        QTest::addColumn<QString>("endof");
        QTest::addColumn<QDateTime>("expected");

        // The three days are a Sunday, a Monday and a Wednesday in one run of dates, chosen for
        // the edges of the day and week rules.
        const QDateTime sunday(QDate(2026, 12, 13), QTime(15, 30));
        const QDateTime monday(QDate(2026, 12, 14), QTime(9, 0));
        const QDateTime wednesday(QDate(2026, 12, 16), QTime(23, 59));

        QTest::newRow("period") << monday << int(ClearAtType::Period) << 3600 << QString() << monday.addSecs(3600);
        // The end of a day is midnight at the start of the next one: from 23:59 on the 16th that
        // is one minute ahead, at 00:00 on the 17th.
        QTest::newRow("end of day") << wednesday << int(ClearAtType::EndOf) << 0 << QStringLiteral("day")
                                    << QDateTime(QDate(2026, 12, 17), QTime(0, 0));
        // A week ends when Monday begins. From Sunday the 13th that is the following midnight, on
        // the 14th.
        QTest::newRow("end of week on a sunday") << sunday << int(ClearAtType::EndOf) << 0 << QStringLiteral("week")
                                                 << QDateTime(QDate(2026, 12, 14), QTime(0, 0));
        // On a Monday the end of the week is seven dates ahead, the 21st, and not the midnight
        // that has just passed.
        QTest::newRow("end of week on a monday") << monday << int(ClearAtType::EndOf) << 0 << QStringLiteral("week")
                                                 << QDateTime(QDate(2026, 12, 21), QTime(0, 0));
        // An end-of value other than day and week gives the current moment unchanged.
        QTest::newRow("end of something else") << monday << int(ClearAtType::EndOf) << 0 << QStringLiteral("month") << monday;
    }

    void clearAtMoments()
    {
        QFETCH(QDateTime, now);
        QFETCH(int, type);
        QFETCH(int, period);
        QFETCH(QString, endof);
        QFETCH(QDateTime, expected);

        ClearAt clearAt;
        clearAt._type = static_cast<ClearAtType>(type);
        clearAt._period = period;
        clearAt._endof = endof;
        // The function takes the current time as an argument, which lets the rows use fixed dates.
        // The result is in seconds since 1970, so the expected local time is converted before
        // comparing.
        QCOMPARE(OcsUserStatusConnector::clearAtToTimestamp(clearAt, now), expected.toSecsSinceEpoch());
    }

    // Uses the account's own connector and not connector(), since its signals are the ones the
    // account passes on. The spies must exist before setCapabilities(), which starts the fetch.
    // Going from the assumed online to "dnd" triggers both signals once.
    void accountRelaysTheConnectorsNews()
    {
        statusData = QJsonObject { { QStringLiteral("status"), QStringLiteral("dnd") } };
        QSignalSpy changed(account.data(), &Account::userStatusChanged);
        QSignalSpy serverChanged(account.data(), &Account::serverUserStatusChanged);

        account->setCapabilities(userStatusCapabilities(true, true));

        QTRY_COMPARE(changed.count(), 1);
        QCOMPARE(serverChanged.count(), 1);
        QCOMPARE(account->userStatusConnector()->userStatus().state(), OnlineStatus::DoNotDisturb);
    }

    // Guards against a cycle of strong references: if the connector kept the account alive, the
    // weak pointer would not become null. settle() first lets the requests started by
    // setCapabilities() finish. The later reset in cleanup() then meets an empty pointer, which
    // does no harm.
    void accountIsFreedDespiteItsConnector()
    {
        QWeakPointer<Account> weak = account.toWeakRef();
        account->setCapabilities(userStatusCapabilities(true, true));
        settle();
        account.reset();
        QVERIFY(weak.isNull());
    }
};

// Supplies main() and runs the private slots, calling a test once for each row of the matching
// _data function, with init() and cleanup() around every row.
QTEST_MAIN(TestUserStatus)
#include "testuserstatus.moc"
