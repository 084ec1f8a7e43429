/*
 * Drives a user-status form model from both sides: the tests call its setters the way a form
 * would, emit the connector's signals the way a server reply would, and compare the texts, signals
 * and outgoing statuses that result. Each test builds its own fixture, so no model or connector
 * state leaks from one test to the next. The fake connector records calls instead of answering
 * them, and a clock that stands still makes remaining times exact. Signal spies are set up after
 * the fixture, so they count only what the test itself causes. The text and error tests are table
 * driven, with a data function that fills the rows for the test of the same name.
 */
#include <QtTest>

#include "messagecapture.h"
#include "tray/usermodel.h"
#include "trayqml.h"
#include "userstatusselectormodel.h"

using namespace VYC;

// The user-status page's model with a scripted connector and a fixed clock:
// what it shows, what it hands the connector and the texts it makes.
namespace {

// Answers nothing by itself; the test emits its signals.
class FakeUserStatusConnector : public UserStatusConnector
{
public:
    int fetchStatusCalls = 0;
    int fetchPredefinedCalls = 0;
    int clearCalls = 0;
    // Every status the model hands over, in order of sending. Tests check the size before they
    // call first(), because first() on an empty vector is not allowed.
    QVector<UserStatus> sent;

    void fetchUserStatus() override { ++fetchStatusCalls; }
    void fetchPredefinedStatuses() override { ++fetchPredefinedCalls; }
    void setUserStatus(const UserStatus &userStatus) override { sent.append(userStatus); }
    void clearMessage() override { ++clearCalls; }
    // Hands back a default status. Tests deliver content through userStatusFetched instead, so no
    // expected value depends on this one.
    UserStatus userStatus() const override { return {}; }
};

// Time does not advance between building a timestamp and reading its text. With a real clock, a
// row such as "1 hour" at exactly 3600 s could slip into the minutes range while the test runs.
class FixedClock : public DateTimeProvider
{
public:
    explicit FixedClock(const QDateTime &now)
        : _now(now)
    {
    }
    QDateTime currentDateTime() const override { return _now; }
    QDate currentDate() const override { return _now.date(); }

private:
    QDateTime _now;
};

// Held in UTC, so the seconds since the epoch do not depend on the time zone of the machine. Both
// the model's clock and timestamp() start from this value, and they must keep sharing it for the
// offsets to hold.
const QDateTime fixedNow = QDateTime(QDate(2026, 3, 4), QTime(10, 0), Qt::UTC);

ClearAt period(int seconds)
{
    ClearAt c;
    c._type = ClearAtType::Period;
    c._period = seconds;
    return c;
}

ClearAt endOf(const QString &unit)
{
    ClearAt c;
    c._type = ClearAtType::EndOf;
    c._endof = unit;
    return c;
}

// Takes an offset from the fixed time, negative for a moment already past. The offsets used here
// are tiny next to the epoch seconds, so the sum stays positive and the cast to unsigned is exact.
ClearAt timestamp(qint64 secondsFromNow)
{
    ClearAt c;
    c._type = ClearAtType::Timestamp;
    c._timestamp = static_cast<quint64>(fixedNow.toSecsSinceEpoch() + secondsFromNow);
    return c;
}

// The connector is shared, so a test can go on emitting from it and reading its counters after the
// model has dropped it. It must be declared before the model, whose initialiser uses it; members
// are also destroyed in reverse, so the model goes first.
struct Fixture
{
    std::shared_ptr<FakeUserStatusConnector> connector = std::make_shared<FakeUserStatusConnector>();
    std::unique_ptr<UserStatusSelectorModel> model =
        std::make_unique<UserStatusSelectorModel>(connector, std::make_unique<FixedClock>(fixedNow));
};

} // namespace

// Lets the type travel through QVariant, which addColumn and QFETCH rely on. It has to stand
// outside any namespace and ahead of the first use in the test class.
Q_DECLARE_METATYPE(Optional<ClearAt>)

class TestUserStatusSelectorModel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The expected texts are English literals, so the default locale is pinned before any
        // model is made rather than taken from the machine.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        registerTrayQmlTypes();
    }

    void clearAtTexts_data()
    {
        QTest::addColumn<Optional<ClearAt>>("clearAt");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << Optional<ClearAt>() << "Don't clear";
        QTest::newRow("end of day") << Optional<ClearAt>(endOf(QStringLiteral("day"))) << "Today";
        QTest::newRow("end of week") << Optional<ClearAt>(endOf(QStringLiteral("week"))) << "This week";
        // Periods: the count is rounded up, so singular only on the dot.
        QTest::newRow("period 0") << Optional<ClearAt>(period(0)) << "Less than a minute";
        QTest::newRow("period 59") << Optional<ClearAt>(period(59)) << "Less than a minute";
        // The first value that counts in minutes. One second more gives 61 / 60, which rounds up
        // to 2.
        QTest::newRow("period 60") << Optional<ClearAt>(period(60)) << "1 minute";
        QTest::newRow("period 61") << Optional<ClearAt>(period(61)) << "2 minutes";
        QTest::newRow("period 1800") << Optional<ClearAt>(period(1800)) << "30 minutes";
        QTest::newRow("period 2700") << Optional<ClearAt>(period(2700)) << "45 minutes";
        // The unit is picked from the seconds before rounding: 3599 is still below 3600, so it
        // counts in minutes, and 59.98 rounds up to 60 rather than turning into 1 hour. The 86399
        // row does the same with 24 hours.
        QTest::newRow("period 3599") << Optional<ClearAt>(period(3599)) << "60 minutes";
        QTest::newRow("period 3600") << Optional<ClearAt>(period(3600)) << "1 hour";
        QTest::newRow("period 3601") << Optional<ClearAt>(period(3601)) << "2 hours";
        // 5400 / 3600 is 1.5, which rounds up to the same text as 3601 s.
        QTest::newRow("period 5400") << Optional<ClearAt>(period(5400)) << "2 hours";
        QTest::newRow("period 86399") << Optional<ClearAt>(period(86399)) << "24 hours";
        QTest::newRow("period 86400") << Optional<ClearAt>(period(86400)) << "1 day";
        QTest::newRow("period 90000") << Optional<ClearAt>(period(90000)) << "2 days";
        // Timestamps count from the model's clock.
        QTest::newRow("timestamp 90 s ahead") << Optional<ClearAt>(timestamp(90)) << "2 minutes";
        QTest::newRow("timestamp now") << Optional<ClearAt>(timestamp(0)) << "Less than a minute";
        // The difference is -3600 here. It has to end in the shortest text and must not wrap round
        // to a huge unsigned count.
        QTest::newRow("timestamp passed") << Optional<ClearAt>(timestamp(-3600)) << "Less than a minute";
        QTest::newRow("timestamp one hour ahead") << Optional<ClearAt>(timestamp(3600)) << "1 hour";
        // Days are the largest unit for a count, so 604800 s reads as 7 days and not as a week.
        QTest::newRow("timestamp a week ahead") << Optional<ClearAt>(timestamp(7 * 86400)) << "7 days";
    }

    void clearAtTexts()
    {
        QFETCH(Optional<ClearAt>, clearAt);
        QFETCH(QString, text);
        Fixture f;
        const UserStatus status(QStringLiteral("id"), QStringLiteral("msg"), QStringLiteral("x"),
            UserStatus::OnlineStatus::Online, true, clearAt);
        QCOMPARE(f.model->clearAtReadable(status), text);
        // The same text for the status being edited, once it carries it.
        emit f.connector->userStatusFetched(status);
        QCOMPARE(f.model->clearAtDisplayString(), text);
    }

    void clearStagesSetTheirClearAt_data()
    {
        QTest::addColumn<UserStatusSelectorModel::ClearStageType>("stage");
        QTest::addColumn<QString>("text");
        QTest::newRow("don't clear") << UserStatusSelectorModel::ClearStageType::DontClear << "Don't clear";
        QTest::newRow("half hour") << UserStatusSelectorModel::ClearStageType::HalfHour << "30 minutes";
        QTest::newRow("one hour") << UserStatusSelectorModel::ClearStageType::OneHour << "1 hour";
        QTest::newRow("four hours") << UserStatusSelectorModel::ClearStageType::FourHour << "4 hours";
        QTest::newRow("today") << UserStatusSelectorModel::ClearStageType::Today << "Today";
        QTest::newRow("week") << UserStatusSelectorModel::ClearStageType::Week << "This week";
    }

    void clearStagesSetTheirClearAt()
    {
        QFETCH(UserStatusSelectorModel::ClearStageType, stage);
        QFETCH(QString, text);
        Fixture f;
        QSignalSpy clearAtChanged(f.model.get(), &UserStatusSelectorModel::clearAtDisplayStringChanged);
        QSignalSpy statusChanged(f.model.get(), &UserStatusSelectorModel::userStatusChanged);
        f.model->setClearAt(stage);
        QCOMPARE(f.model->clearAtDisplayString(), text);
        // One choice gives one signal for the clear time, and the signal for the rest of the
        // status stays silent.
        QCOMPARE(clearAtChanged.count(), 1);
        QCOMPARE(statusChanged.count(), 0);
        // The list entry of the stage reads the same.
        const QVariantMap entry = f.model->clearStageTypes().at(static_cast<int>(stage)).toMap();
        // The stage's numeric value served as the list index, so the order of clearStageTypes()
        // has to follow the enum. Reordering either one alone breaks this.
        QCOMPARE(entry.value(QStringLiteral("display")).toString(), text);
        QCOMPARE(entry.value(QStringLiteral("clearStageType")).value<UserStatusSelectorModel::ClearStageType>(), stage);
    }

    void freshModelShowsTheDefaultsAndFetches()
    {
        Fixture f;
        QCOMPARE(f.model->onlineStatus(), UserStatus::OnlineStatus::Online);
        // Spelled as UTF-8 bytes, so the comparison does not depend on how the source file is
        // encoded.
        QCOMPARE(f.model->userStatusEmoji(), QString::fromUtf8("\xF0\x9F\x98\x80"));
        QCOMPARE(f.model->userStatusMessage(), QString());
        QCOMPARE(f.model->clearAtDisplayString(), QStringLiteral("Don't clear"));
        QCOMPARE(f.connector->fetchStatusCalls, 1);
        QCOMPARE(f.connector->fetchPredefinedCalls, 1);
    }

    void fetchedStatusWithoutEmojiKeepsTheShownOne()
    {
        Fixture f;
        // The icon is the third argument. It is empty here, so only the message and the online
        // state replace what the model shows.
        emit f.connector->userStatusFetched(UserStatus(QString(), QStringLiteral("Busy"), QString(),
            UserStatus::OnlineStatus::Away, false));
        QCOMPARE(f.model->userStatusEmoji(), QString::fromUtf8("\xF0\x9F\x98\x80"));
        QCOMPARE(f.model->userStatusMessage(), QStringLiteral("Busy"));
        QCOMPARE(f.model->onlineStatus(), UserStatus::OnlineStatus::Away);
        emit f.connector->userStatusFetched(UserStatus(QString(), QStringLiteral("Lunch"), QStringLiteral("X"),
            UserStatus::OnlineStatus::Away, false));
        QCOMPARE(f.model->userStatusEmoji(), QStringLiteral("X"));
    }

    // A predefined status goes out by its id until the user edits the
    // message or the emoji; then it is a custom message again.
    void editsMakeAPredefinedStatusCustom_data()
    {
        QTest::addColumn<QString>("edit");
        QTest::newRow("none") << QString();
        // These are Qt property names, looked up at run time. A misspelt name would only create a
        // dynamic property on the model, the status would stay predefined, and the check on
        // messagePredefined() would fail.
        QTest::newRow("message") << "userStatusMessage";
        QTest::newRow("emoji") << "userStatusEmoji";
    }

    void editsMakeAPredefinedStatusCustom()
    {
        QFETCH(QString, edit);
        Fixture f;
        QSignalSpy clearAtChanged(f.model.get(), &UserStatusSelectorModel::clearAtDisplayStringChanged);
        f.model->setPredefinedStatus(UserStatus(QStringLiteral("meeting"), QStringLiteral("In a meeting"),
            QStringLiteral("M"), UserStatus::OnlineStatus::Away, true, period(3600)));
        QCOMPARE(clearAtChanged.count(), 1);
        QCOMPARE(f.model->userStatusMessage(), QStringLiteral("In a meeting"));
        QCOMPARE(f.model->userStatusEmoji(), QStringLiteral("M"));
        QCOMPARE(f.model->clearAtDisplayString(), QStringLiteral("1 hour"));
        // The online state is not the predefined status's business.
        QCOMPARE(f.model->onlineStatus(), UserStatus::OnlineStatus::Online);
        if (!edit.isEmpty())
            f.model->setProperty(edit.toLatin1().constData(), QStringLiteral("edited"));
        f.model->setUserStatus();
        // Exactly one send, so choosing the predefined status and editing it stayed local until
        // setUserStatus().
        QCOMPARE(f.connector->sent.size(), 1);
        QCOMPARE(f.connector->sent.first().messagePredefined(), edit.isEmpty());
        // The id survives an edit, so it alone does not tell a predefined status from a custom
        // one; the flag does.
        QCOMPARE(f.connector->sent.first().id(), QStringLiteral("meeting"));
    }

    void onlineStatusIsSentAtOnce()
    {
        Fixture f;
        QSignalSpy changed(f.model.get(), &UserStatusSelectorModel::userStatusChanged);
        f.model->setUserStatusMessage(QStringLiteral("Typing"));
        // The model already starts as Online, so this changes nothing: no send, and the single
        // signal counted below comes from the message edit.
        f.model->setOnlineStatus(UserStatus::OnlineStatus::Online);
        QCOMPARE(f.connector->sent.size(), 0);
        QCOMPARE(changed.count(), 1);
        f.model->setOnlineStatus(UserStatus::OnlineStatus::DoNotDisturb);
        QCOMPARE(f.connector->sent.size(), 1);
        QCOMPARE(f.connector->sent.first().state(), UserStatus::OnlineStatus::DoNotDisturb);
        // The whole current status goes out with the new state, including message text that was
        // typed but not yet submitted.
        QCOMPARE(f.connector->sent.first().message(), QStringLiteral("Typing"));
        QCOMPARE(changed.count(), 2);
    }

    void errorsShowTheirText_data()
    {
        QTest::addColumn<UserStatusConnector::Error>("error");
        QTest::addColumn<QString>("text");
        QTest::newRow("fetch status") << UserStatusConnector::Error::CouldNotFetchUserStatus
                                      << "Could not fetch status. Make sure you are connected to the server.";
        QTest::newRow("fetch predefined") << UserStatusConnector::Error::CouldNotFetchPredefinedUserStatuses
                                          << "Could not fetch predefined statuses. Make sure you are connected to the server.";
        QTest::newRow("not supported") << UserStatusConnector::Error::UserStatusNotSupported
                                       << "Status feature is not supported. You will not be able to set your status.";
        QTest::newRow("no emoji") << UserStatusConnector::Error::EmojisNotSupported
                                  << "Emojis are not supported. Some status functionality may not work.";
        QTest::newRow("set") << UserStatusConnector::Error::CouldNotSetUserStatus
                             << "Could not set status. Make sure you are connected to the server.";
        QTest::newRow("clear") << UserStatusConnector::Error::CouldNotClearMessage
                               << "Could not clear status message. Make sure you are connected to the server.";
    }

    void errorsShowTheirText()
    {
        QFETCH(UserStatusConnector::Error, error);
        QFETCH(QString, text);
        Fixture f;
        QSignalSpy changed(f.model.get(), &UserStatusSelectorModel::errorMessageChanged);
        emit f.connector->error(error);
        QCOMPARE(f.model->errorMessage(), text);
        // The same error again is announced again.
        emit f.connector->error(error);
        QCOMPARE(changed.count(), 2);
        // The next attempt starts without it.
        f.model->setUserStatus();
        QCOMPARE(f.model->errorMessage(), QString());
        // Two announcements came from the errors, and the third comes from emptying the text.
        QCOMPARE(changed.count(), 3);
        // Raises the error again, so that clearUserStatus() has a text to remove and is tested on
        // its own.
        emit f.connector->error(error);
        f.model->clearUserStatus();
        QCOMPARE(f.model->errorMessage(), QString());
        QCOMPARE(f.connector->clearCalls, 1);
    }

    // No send comes first: the connector's confirmation by itself makes the model emit finished,
    // once for a status that was set and once for a message that was cleared.
    void confirmationsFinish()
    {
        Fixture f;
        QSignalSpy finished(f.model.get(), &UserStatusSelectorModel::finished);
        emit f.connector->userStatusSet();
        emit f.connector->messageCleared();
        QCOMPARE(finished.count(), 2);
    }

    // Rows of the tray's user list: none exists here.
    void userIndexWithoutAnAccount()
    {
        // A precondition for the rest: with no accounts, index 3 cannot lead to a connector.
        QCOMPARE(UserModel::instance()->numUsers(), 0);
        Fixture f;
        QSignalSpy indexChanged(f.model.get(), &UserStatusSelectorModel::userIndexChanged);
        // Has to exist before the index is set, as the warnings checked below are logged during
        // those calls.
        MessageCapture capture;
        // A refused index leaves everything as it was: no signal, and the index keeps its starting
        // value of -1.
        f.model->setUserIndex(-2);
        QCOMPARE(indexChanged.count(), 0);
        QCOMPARE(f.model->userIndex(), -1);
        QVERIFY(capture.contains(QStringLiteral("Invalid user index: -2")));
        // Still connected to the connector it had.
        emit f.connector->userStatusSet();
        QSignalSpy finished(f.model.get(), &UserStatusSelectorModel::finished);
        emit f.connector->userStatusSet();
        QCOMPARE(finished.count(), 1);

        // Unlike -2, this index is accepted and announced although no user stands behind it, and
        // the model is left without a connector.
        f.model->setUserIndex(3);
        QCOMPARE(indexChanged.count(), 1);
        QVERIFY(capture.contains(QStringLiteral("No user status connector set")));
        // The old connector is let go: nothing reaches the model, and the
        // form's sends do nothing.
        emit f.connector->userStatusSet();
        QCOMPARE(finished.count(), 1);
        f.model->setUserStatus();
        f.model->clearUserStatus();
        f.model->setOnlineStatus(UserStatus::OnlineStatus::Away);
        QCOMPARE(f.connector->sent.size(), 0);
        QCOMPARE(f.connector->clearCalls, 0);
        // Without a connector the online state is not changed locally either, so the form does not
        // show a state that was never sent.
        QCOMPARE(f.model->onlineStatus(), UserStatus::OnlineStatus::Online);
        // Local edits still work.
        f.model->setUserStatusMessage(QStringLiteral("local"));
        QCOMPARE(f.model->userStatusMessage(), QStringLiteral("local"));
        // Setting the same index again is not skipped; it is announced a second time.
        f.model->setUserIndex(3);
        QCOMPARE(indexChanged.count(), 2);
    }
};

// Supplies main() and runs the slots. The class with Q_OBJECT is defined in a source file, so its
// generated moc code has to be included here, after the class.
QTEST_MAIN(TestUserStatusSelectorModel)
#include "testuserstatusselectormodel.moc"
