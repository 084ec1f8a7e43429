/*
 * Plays the tray watcher and the notification service on the session bus and keeps the pop-ups
 * sent to it for a test to read. start() runs a thread on which a worker object opens a named bus
 * connection, exports the two fakes and claims their service names. Each Notify call then appends
 * to a list on that thread, while the test reads copies of the list from its own thread, with a
 * mutex between them. The destructor closes the connection on the worker before it ends the
 * thread.
 */
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

namespace VYC {
namespace Test {

// The desktop's side of pop-ups, on the session bus: a status-notifier
// watcher with a host (so that Qt hands tray balloons to the bus) and a
// notification daemon that records what it is asked to show. Served on a
// bus connection and thread of their own, so that the program's blocking
// calls to them are answered while its thread waits.
struct ShownNotification
{
    QString summary;
    QString body;
};

class FakeStatusNotifierWatcher : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return _items; }
public slots:
    // Needs no lock, unlike the notification list: the items are reached through the bus only, on
    // the thread the object lives in.
    void RegisterStatusNotifierItem(const QString &service) { _items << service; }
    void RegisterStatusNotifierHost(const QString &) {}
signals:
    void StatusNotifierItemRegistered(const QString &);
    void StatusNotifierItemUnregistered(const QString &);
    void StatusNotifierHostRegistered();
private:
    QStringList _items;
};

class FakeNotifications : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Gives a copy taken under the lock, so the caller can walk it while further pop-ups arrive on
    // the bus thread.
    QList<ShownNotification> shown() const
    {
        QMutexLocker lock(&_mutex);
        return _shown;
    }
public slots:
    // The id returned is the list's size after the append: 1 for the first pop-up, 2 for the
    // second, never 0. The replaced id is ignored, so an update of an earlier pop-up shows as one
    // more entry.
    uint Notify(const QString &, uint, const QString &, const QString &summary, const QString &body, const QStringList &,
        const QVariantMap &, int)
    {
        QMutexLocker lock(&_mutex);
        _shown.append({ summary, body });
        return uint(_shown.size());
    }
    QStringList GetCapabilities() { return { QStringLiteral("body"), QStringLiteral("body-markup"), QStringLiteral("body-hyperlinks") }; }
    void CloseNotification(uint) {}
    // Qt D-Bus sends the return value as the first output argument and the three references after
    // it, which makes the four strings of the reply.
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion)
    {
        vendor = QStringLiteral("test");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("fake");
    }
signals:
    void NotificationClosed(uint, uint);
    void ActionInvoked(uint, const QString &);
private:
    mutable QMutex _mutex;
    QList<ShownNotification> _shown;
};

class NotificationDesktop : public QObject
{
    Q_OBJECT
public:
    // Starts serving; false when there is no session bus or the names are
    // taken.
    bool start()
    {
        // The thread must run before the blocking call below, which waits until the worker's event
        // loop has executed serve(). That wait also keeps `ok` alive for the lambda and makes the
        // pointers set by serve() visible to the caller.
        _thread.start();
        bool ok = false;
        QMetaObject::invokeMethod(&_worker, [this, &ok] { ok = serve(); }, Qt::BlockingQueuedConnection);
        return ok;
    }
    ~NotificationDesktop() override
    {
        QMetaObject::invokeMethod(&_worker, [] { QDBusConnection::disconnectFromBus(QStringLiteral("notification-desktop")); },
            Qt::BlockingQueuedConnection);
        // With the thread ended before the members are destroyed, no bus call can reach the fakes
        // while _worker deletes them as its children.
        _thread.quit();
        _thread.wait();
    }
    NotificationDesktop() { _worker.moveToThread(&_thread); }

    QList<ShownNotification> shown() const { return _notifications ? _notifications->shown() : QList<ShownNotification>(); }

private:
    bool serve()
    {
        auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("notification-desktop"));
        if (!bus.isConnected())
            return false;
        _watcher = new FakeStatusNotifierWatcher;
        _notifications = new FakeNotifications;
        _watcher->moveToThread(&_thread);
        _notifications->moveToThread(&_thread);
        _watcher->setParent(&_worker);
        _notifications->setParent(&_worker);
        const auto all = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties | QDBusConnection::ExportAllSignals;
        // Each object is registered before its name is claimed, so a client that sees the name
        // finds the object there. The chain stops at the first failure.
        return bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), _watcher, all)
            && bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))
            && bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), _notifications, all)
            && bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }

    QThread _thread;
    QObject _worker;
    FakeStatusNotifierWatcher *_watcher = nullptr;
    FakeNotifications *_notifications = nullptr;
};

} // namespace Test
} // namespace VYC
