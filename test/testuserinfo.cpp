/*
 * Checks UserInfo from outside, by the signals it emits, the values it leaves in the account and
 * the requests the server logged. init() builds a fresh chain for each case: a TestServer, an
 * HttpFrontEnd that makes it reachable, an Account pointing there and an IdleAccountState around
 * the account. A case then attaches its signal spies, calls setActive(true) and waits for
 * fetchedLastInfo, which comes only after a successful fetch. The shortened retry interval is
 * global and holds for the whole run.
 */
#include <QtTest>

#include <QBuffer>
#include <QImage>

#include "accountstatetesting.h"
#include "httpfrontend.h"
#include "networkjobs.h"
#include "testserver.h"
#include "userinfo.h"

using namespace VYC;

// The user information fetcher against the test server over loopback HTTP:
// what it writes into the account, when it reports the quota, when it
// fetches at all, and the avatar.
namespace {

const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("secret");

// Counts only exact matches of the user data path, so avatar and status.php requests in the same
// log do not disturb the numbers.
int userRequests(const TestServer &server)
{
    int n = 0;
    for (const auto &entry : server.requestLog())
        n += entry.path == QLatin1String("/ocs/v1.php/cloud/user") ? 1 : 0;
    return n;
}

}

class TestUserInfo : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> server;
    // Built on a bare pointer to the server, which therefore has to outlive it.
    std::unique_ptr<HttpFrontEnd> front;
    AccountPtr account;
    QExplicitlySharedDataPointer<IdleAccountState> state;

private slots:
    void initTestCase()
    {
        // The program's own values, before this test shortens the retry.
        QCOMPARE(UserInfo::intervals().refresh, std::chrono::milliseconds(30000));
        QCOMPARE(UserInfo::intervals().retry, std::chrono::milliseconds(5000));
        QCOMPARE(UserInfo::intervals().requestTimeout, std::chrono::milliseconds(20000));

        // Only the retry wait is changed; refresh and request timeout keep what a new Intervals
        // holds. At 50 ms the cases that provoke failures finish quickly.
        UserInfo::Intervals intervals;
        intervals.retry = std::chrono::milliseconds(50);
        UserInfo::setIntervals(intervals);
    }

    void init()
    {
        server = std::make_unique<TestServer>();
        QVERIFY(server->addUser(userName, password, QStringLiteral("Alice A.")));
        front = std::make_unique<HttpFrontEnd>(server.get());
        QString error;
        QVERIFY2(front->listen(0, &error), qPrintable(error));
        account = Account::create();
        // The address is known only once the front end listens, so the account is set up after
        // that.
        account->setUrl(front->url());
        account->setCredentials(new TestCredentials(userName, password));
        state = QExplicitlySharedDataPointer<IdleAccountState>(new IdleAccountState(account));
    }

    // Takes things down in the reverse order of init(), so nothing outlives what it was built on.
    void cleanup()
    {
        state.reset();
        account.clear();
        front.reset();
        server.reset();
    }

    void userDataGoesIntoTheAccount()
    {
        // The second argument allows fetching while the account is not connected, which is the
        // state it starts in here. The third asks for the avatar as well.
        UserInfo info(state.data(), true, false);
        QSignalSpy last(&info, &UserInfo::fetchedLastInfo);
        QSignalSpy quota(&info, &UserInfo::quotaUpdated);
        info.setActive(true);
        QTRY_COMPARE(last.count(), 1);
        QCOMPARE(account->davUser(), userName);
        QCOMPARE(account->davDisplayName(), QStringLiteral("Alice A."));
        QCOMPARE(quota.count(), 1);
        QCOMPARE(quota.first().at(0).toLongLong(), qint64(-3));
        // Without the avatar the report follows the user data at once.
        for (const auto &entry : server->requestLog())
            QVERIFY(!entry.path.contains(QLatin1String("avatar")));
    }

    void quotaIsTruncatedAndPassedAsItComes()
    {
        server->addFault(rule(QStringLiteral(
            "GET cloud/user$ status=200 body={\"ocs\":{\"data\":{\"quota\":{\"used\":2048.9,\"quota\":-3}}}}")));
        account->setDavDisplayName(QStringLiteral("Kept"));
        UserInfo info(state.data(), true, false);
        QSignalSpy quota(&info, &UserInfo::quotaUpdated);
        info.setActive(true);
        QTRY_COMPARE(quota.count(), 1);
        // The signal gives the total first and the used amount second, the other way round than in
        // the JSON. The fraction of 2048.9 is cut off, not rounded, and the negative total passes
        // unchanged.
        QCOMPARE(quota.first().at(0).toLongLong(), qint64(-3));
        QCOMPARE(quota.first().at(1).toLongLong(), qint64(2048));
        // No "id" or "display-name": the account keeps its values.
        QCOMPARE(account->davDisplayName(), QStringLiteral("Kept"));
    }

    void sameQuotaIsReportedOnceUntilAFailure()
    {
        UserInfo info(state.data(), true, false);
        QSignalSpy last(&info, &UserInfo::fetchedLastInfo);
        QSignalSpy quota(&info, &UserInfo::quotaUpdated);
        info.setActive(true);
        QTRY_COMPARE(last.count(), 1);
        info.slotFetchInfo();
        QTRY_COMPARE(last.count(), 2);
        QCOMPARE(quota.count(), 1);

        // A failure resets what was reported; the retry reports again.
        server->addFault(rule(QStringLiteral("GET cloud/user$ status=500 times=1")));
        info.slotFetchInfo();
        QTRY_COMPARE(last.count(), 3);
        QCOMPARE(quota.count(), 2);
        // Two good fetches, the one answered with 500 and its retry make four. The failed one
        // emits no fetchedLastInfo, so the third signal belongs to the retry.
        QCOMPARE(userRequests(*server), 4);
    }

    // Replies that are not a 200 with a JSON object change nothing, report
    // nothing and are retried after the short interval.
    void badUserDataIsRetried_data()
    {
        QTest::addColumn<QString>("fault");
        // Complete and well-formed user data of somebody else. If the status code were ignored,
        // Mallory's name and quota would end up in the account and the checks on Alice would fail.
        const QString other = QStringLiteral(R"(body={"ocs":{"data":{"id":"mallory","display-name":"Mallory","quota":{"used":1,"quota":2}}}})");
        QTest::newRow("not JSON") << QStringLiteral("status=200 body=<html>");
        QTest::newRow("201 with user data") << QStringLiteral("status=201 ") + other;
        QTest::newRow("500 with user data") << QStringLiteral("status=500 ") + other;
        QTest::newRow("404 with user data") << QStringLiteral("status=404 ") + other;
    }

    void badUserDataIsRetried()
    {
        QFETCH(QString, fault);
        // The fault answers two requests and the third reaches the real data: three requests, but
        // one fetchedLastInfo and one quota report.
        server->addFault(rule(QStringLiteral("GET cloud/user$ times=2 ") + fault));
        UserInfo info(state.data(), true, false);
        QSignalSpy last(&info, &UserInfo::fetchedLastInfo);
        QSignalSpy quota(&info, &UserInfo::quotaUpdated);
        info.setActive(true);
        QTRY_COMPARE(last.count(), 1);
        QCOMPARE(quota.count(), 1);
        QCOMPARE(userRequests(*server), 3);
        QCOMPARE(account->davDisplayName(), QStringLiteral("Alice A."));
        QCOMPARE(account->davUser(), userName);
        QCOMPARE(info.lastQuotaTotalBytes(), qint64(-3));
    }

    void disconnectedAccountWaitsUnlessAllowed()
    {
        QCOMPARE(state->state(), AccountState::Disconnected);
        UserInfo info(state.data(), false, false);
        QSignalSpy last(&info, &UserInfo::fetchedLastInfo);
        info.setActive(true);
        // Neither this call nor setActive() may send anything while disconnected; the change to
        // Connected starts the fetch by itself.
        info.slotFetchInfo();
        state->setState(AccountState::Connected);
        QTRY_COMPARE(last.count(), 1);
        // Only the request made once connected.
        QCOMPARE(userRequests(*server), 1);

        // Disconnected again: the refresh stops.
        state->setState(AccountState::NetworkError);
        info.slotFetchInfo();
        state->setState(AccountState::Connected);
        // Reconnected within 30 s of the last answer: no new request yet.
        auto *marker = account->sendRequest("GET", QUrl(front->url().toString() + QStringLiteral("/status.php")));
        QSignalSpy done(marker, &SimpleNetworkJob::finishedSignal);
        QVERIFY(done.wait(10000));
        QCOMPARE(userRequests(*server), 1);
    }

    void avatarIsFetchedWhenAsked_data()
    {
        QTest::addColumn<bool>("serverHasAvatar");
        QTest::newRow("avatar") << true;
        QTest::newRow("no avatar") << false;
    }

    void avatarIsFetchedWhenAsked()
    {
        QFETCH(bool, serverHasAvatar);
        if (serverHasAvatar) {
            QImage picture(16, 16, QImage::Format_ARGB32);
            picture.fill(Qt::blue);
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            QVERIFY(picture.save(&buffer, "PNG"));
            server->setAvatar(userName, png);
        }
        // An old picture of another size. It must be replaced by the 16 by 16 one or, if the
        // server has none, cleared; the size check tells new from old.
        account->setAvatar(QImage(4, 4, QImage::Format_ARGB32));
        UserInfo info(state.data(), true, true);
        QSignalSpy last(&info, &UserInfo::fetchedLastInfo);
        QSignalSpy avatar(account.data(), &Account::accountChangedAvatar);
        info.setActive(true);
        QTRY_COMPARE(last.count(), 1);
        // The avatar is already in place when fetchedLastInfo arrives, so no second wait is
        // needed.
        QCOMPARE(avatar.count(), 1);
        QCOMPARE(account->avatar().isNull(), !serverHasAvatar);
        if (serverHasAvatar)
            QCOMPARE(account->avatar().size(), QSize(16, 16));
    }

    // Deactivating does not cancel a request under way: its answer still counts. A later
    // slotFetchInfo() sends nothing, so the log stays at one.
    void deactivatedFetcherLetsTheRunningRequestFinish()
    {
        UserInfo info(state.data(), true, false);
        QSignalSpy last(&info, &UserInfo::fetchedLastInfo);
        info.setActive(true);
        info.setActive(false);
        QTRY_COMPARE(last.count(), 1);
        info.slotFetchInfo();
        QCOMPARE(userRequests(*server), 1);
    }

    void fetcherStopsWithItsAccountState()
    {
        auto *info = new UserInfo(state.data(), true, false, this);
        QSignalSpy last(info, &UserInfo::fetchedLastInfo);
        // Gives up the test's reference to the account state. Fetching while disconnected is
        // allowed here, so it is the missing state and not the connection that must stop the
        // request.
        state.reset();
        info->setActive(true);
        info->slotFetchInfo();
        QCOMPARE(userRequests(*server), 0);
        // Deleted by hand although it has a parent: the parent is the test object, which lives on
        // through cleanup() and the remaining cases.
        delete info;
    }
};

QTEST_GUILESS_MAIN(TestUserInfo)
#include "testuserinfo.moc"
