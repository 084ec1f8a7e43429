// The kernel's network announcements as the watcher reads them (which
// datagrams announce a change, cut-short and malformed ones included), and
// the hand-over of Qt's periodic re-reading of the network configurations
// to those announcements.

#include <QtTest>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include "platform/networkchanges.h"

using VYC::Platform::NetworkChanges;

namespace {

// One netlink message of the type with a zeroed payload of the size; the
// length field says what the message claims, the bytes are what it has.
QByteArray message(uint16_t type, int payload, int claimedLength = -1)
{
    const int length = static_cast<int>(NLMSG_LENGTH(payload));
    QByteArray bytes(static_cast<int>(NLMSG_ALIGN(length)), '\0');
    auto *header = reinterpret_cast<nlmsghdr *>(bytes.data());
    header->nlmsg_len = static_cast<uint32_t>(claimedLength < 0 ? length : claimedLength);
    header->nlmsg_type = type;
    return bytes;
}

const char pollVariable[] = "QT_BEARER_POLL_TIMEOUT";

} // namespace

class TestNetworkChanges : public QObject
{
    Q_OBJECT

private slots:
    void datagramAnnouncesChange_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("announces");

        // Interfaces and addresses that come, go or change state.
        QTest::newRow("address added") << message(RTM_NEWADDR, sizeof(ifaddrmsg)) << true;
        QTest::newRow("address removed") << message(RTM_DELADDR, sizeof(ifaddrmsg)) << true;
        QTest::newRow("link changed") << message(RTM_NEWLINK, sizeof(ifinfomsg)) << true;
        QTest::newRow("link removed") << message(RTM_DELLINK, sizeof(ifinfomsg)) << true;
        QTest::newRow("address after a route") << message(RTM_NEWROUTE, sizeof(rtmsg)) + message(RTM_NEWADDR, sizeof(ifaddrmsg))
                                               << true;

        // Nothing that concerns the configurations.
        QTest::newRow("route added") << message(RTM_NEWROUTE, sizeof(rtmsg)) << false;
        QTest::newRow("end of a dump") << message(NLMSG_DONE, sizeof(int)) << false;
        QTest::newRow("error") << message(NLMSG_ERROR, sizeof(nlmsgerr)) << false;
        QTest::newRow("empty") << QByteArray() << false;

        // Cut short or malformed: nothing past the last whole message.
        QTest::newRow("half a header") << message(RTM_NEWADDR, sizeof(ifaddrmsg)).left(sizeof(nlmsghdr) / 2) << false;
        QTest::newRow("address without its payload") << message(RTM_NEWADDR, 0) << false;
        QTest::newRow("claims more than it has") << message(RTM_NEWLINK, sizeof(ifinfomsg), 4096) << false;
        QTest::newRow("claims less than a header") << message(RTM_NEWLINK, sizeof(ifinfomsg), 4) << false;
        QTest::newRow("malformed before an address")
            << message(RTM_NEWROUTE, sizeof(rtmsg), 2) + message(RTM_NEWADDR, sizeof(ifaddrmsg)) << false;
    }

    void datagramAnnouncesChange()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, announces);
        QCOMPARE(NetworkChanges::announcesChange(datagram), announces);
    }

    // Qt re-reads the network configurations every 10 s unless told
    // otherwise; with the kernel's announcements at hand that poll is turned
    // off, and an interval the user set is left as it is.
    void configurationPollingIsReplaced_data()
    {
        QTest::addColumn<QByteArray>("userValue");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("not set") << QByteArray() << QByteArrayLiteral("2147483647");
        QTest::newRow("set by the user") << QByteArrayLiteral("5000") << QByteArrayLiteral("5000");
    }

    void configurationPollingIsReplaced()
    {
        QFETCH(QByteArray, userValue);
        QFETCH(QByteArray, expected);
        if (!NetworkChanges().isWatching())
            QSKIP("This machine gives no netlink socket");

        if (userValue.isNull())
            qunsetenv(pollVariable);
        else
            qputenv(pollVariable, userValue);
        NetworkChanges::replaceConfigurationPolling();
        const QByteArray value = qgetenv(pollVariable);
        qunsetenv(pollVariable);
        QCOMPARE(value, expected);
    }
};

QTEST_GUILESS_MAIN(TestNetworkChanges)
#include "testnetworkchanges.moc"
