#include "networkchanges.h"

#include <QLoggingCategory>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcNetworkChanges, "skarvelin.platform.networkchanges", QtInfoMsg)

namespace VYC {
namespace Platform {

namespace {

// Big enough for the messages one interface change brings; a longer
// datagram is cut (MSG_TRUNC) and still read up to here.
constexpr int datagramBufferSize = 16 * 1024;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

// The payload a message of this type must at least carry to be one.
size_t minimumPayload(uint16_t type)
{
    switch (type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
        return sizeof(ifinfomsg);
    case RTM_NEWADDR:
    case RTM_DELADDR:
        return sizeof(ifaddrmsg);
    default:
        return 0;
    }
}

// The variable that sets the interval of Qt's re-reading of the network
// configurations, in milliseconds; its default is 10000.
const char pollIntervalVariable[] = "QT_BEARER_POLL_TIMEOUT";

// The longest interval a timer takes, about 24.8 days.
const char longestPollInterval[] = "2147483647";

// A socket bound to the kernel's link and address announcements, or -1 with
// errno set.
int openAnnouncementSocket()
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    sockaddr_nl address {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) < 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

void NetworkChanges::replaceConfigurationPolling()
{
    if (qEnvironmentVariableIsSet(pollIntervalVariable))
        return;
    const int fd = openAnnouncementSocket();
    if (fd < 0)
        return;
    ::close(fd);
    qputenv(pollIntervalVariable, longestPollInterval);
}

NetworkChanges::NetworkChanges(QObject *parent)
    : QObject(parent)
{
    _fd = openAnnouncementSocket();
    if (_fd < 0) {
        qCWarning(lcNetworkChanges) << "Cannot listen to network changes:" << errnoText(errno);
        return;
    }
    _notifier = new QSocketNotifier(_fd, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &NetworkChanges::readMessages);
}

NetworkChanges::~NetworkChanges()
{
    delete _notifier;
    if (_fd >= 0)
        ::close(_fd);
}

bool NetworkChanges::isWatching() const
{
    return _fd >= 0;
}

bool NetworkChanges::announcesChange(const QByteArray &datagram)
{
    const char *data = datagram.constData();
    // NLMSG_NEXT works on a signed remainder: NLMSG_OK stops it at the end,
    // at a header that claims less than itself or more than is left.
    int remaining = datagram.size();
    for (auto *header = reinterpret_cast<const nlmsghdr *>(data); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
        const size_t needed = minimumPayload(header->nlmsg_type);
        if (needed > 0 && header->nlmsg_len >= NLMSG_LENGTH(needed))
            return true;
    }
    return false;
}

void NetworkChanges::readMessages()
{
    QByteArray buffer(datagramBufferSize, Qt::Uninitialized);
    bool changed = false;
    for (;;) {
        sockaddr_nl sender {};
        socklen_t senderSize = sizeof(sender);
        const ssize_t received = ::recvfrom(_fd, buffer.data(), static_cast<size_t>(buffer.size()), 0,
            reinterpret_cast<sockaddr *>(&sender), &senderSize);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            if (errno == ENOBUFS) {
                // The kernel dropped messages the queue had no room for:
                // something changed, though it is not known what.
                changed = true;
                continue;
            }
            qCWarning(lcNetworkChanges) << "Reading network changes failed:" << errnoText(errno)
                                        << "- network changes are no longer noticed";
            _notifier->setEnabled(false);
            break;
        }
        // Only the kernel speaks for the network; another process of the
        // user may send to this socket, and is not listened to.
        if (senderSize != sizeof(sender) || sender.nl_pid != 0)
            continue;
        if (announcesChange(QByteArray::fromRawData(buffer.constData(), static_cast<int>(received))))
            changed = true;
    }
    if (changed)
        emit configurationChanged();
}

}
}
