#pragma once

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

// Stands in for the system's notifications of changed network
// configurations: a netlink route socket that the kernel tells about every
// network interface that appears, goes away, goes up or down, and every
// address added or removed. Qt's network configuration manager learns of
// such changes here only by reading the interface list again every 10 s, in
// a thread of its own, for as long as any network access manager exists;
// with this watcher it reads the list when the kernel announces a change,
// and costs nothing while the network stays as it is. Leaves out: which
// configuration changed (Qt's manager finds that out when it reads again).
// Lives on the thread that created it (the GUI thread).

namespace VYC {
namespace Platform {

class NetworkChanges : public QObject
{
    Q_OBJECT
public:
    explicit NetworkChanges(QObject *parent = nullptr);
    ~NetworkChanges() override;

    // False when the socket could not be opened (the reason was logged);
    // then no change is ever reported.
    bool isWatching() const;

    // Makes the periodic re-reading of Qt's network configuration manager as
    // good as never when the kernel's announcements can be received, so
    // that a watcher's configurationChanged has to tell the manager to read
    // again. Call before the first network access manager exists. An
    // interval the user chose (QT_BEARER_POLL_TIMEOUT) stays.
    static void replaceConfigurationPolling();

    // True when one datagram of the kernel announces an interface or an
    // address that came, went or changed state. A datagram that is cut short
    // or malformed announces nothing past its last whole message.
    static bool announcesChange(const QByteArray &datagram);

signals:
    // Once per batch of kernel messages that announced a change.
    void configurationChanged();

private:
    void readMessages();

    int _fd = -1;
    QSocketNotifier *_notifier = nullptr;
};

}
}
