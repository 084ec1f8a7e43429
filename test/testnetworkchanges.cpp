// The kernel's network announcements as the watcher reads them (which
// datagrams announce a change, cut-short and malformed ones included), and
// the hand-over of Qt's periodic re-reading of the network configurations
// to those announcements.

#include <QtTest>

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <unistd.h>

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

bool writeProcFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Moves this process into a network namespace of its own, where it may
// change the interfaces without touching the machine's. False when the
// system does not allow it.
bool enterOwnNetworkNamespace()
{
    // A process with the right to change the machine's network needs no
    // user namespace for it.
    if (::unshare(CLONE_NEWNET) == 0)
        return true;
    const QByteArray uid = QByteArray::number(::getuid());
    const QByteArray gid = QByteArray::number(::getgid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    writeProcFile(QStringLiteral("/proc/self/setgroups"), "deny");
    return writeProcFile(QStringLiteral("/proc/self/uid_map"), "0 " + uid + " 1")
        && writeProcFile(QStringLiteral("/proc/self/gid_map"), "0 " + gid + " 1");
}

bool runIp(const QStringList &arguments)
{
    return QProcess::execute(QStringLiteral("ip"), arguments) == 0;
}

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

    // The kernel's own announcements arrive, one batch per change, in a
    // network namespace of the test's own (the last test: the process
    // stays there).
    void kernelAnnouncementsReachTheWatcher()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
            QSKIP("The ip tool is missing");
        if (!enterOwnNetworkNamespace())
            QSKIP("This system gives no network namespace of one's own");

        NetworkChanges changes;
        QVERIFY(changes.isWatching());
        QSignalSpy changed(&changes, &NetworkChanges::configurationChanged);

        QVERIFY(runIp({ QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up") }));
        QTRY_VERIFY(changed.count() >= 1);
        changed.clear();
        QVERIFY(runIp({ QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("10.99.0.1/8"), QStringLiteral("dev"), QStringLiteral("lo") }));
        QTRY_VERIFY(changed.count() >= 1);
        changed.clear();
        QVERIFY(runIp({ QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("down") }));
        QTRY_VERIFY(changed.count() >= 1);
    }
};

QTEST_GUILESS_MAIN(TestNetworkChanges)
#include "testnetworkchanges.moc"
