#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLocalSocket;

namespace VYC {

// Tells whether another process of this program runs for this user and
// passes text messages to it. The first process holds a lock file and
// serves a local socket, both in the user's private runtime directory; a
// later one finds the lock taken and sends its message to that socket. A
// lock left by a process that was killed is taken over. Connections from
// another user id are closed unread. Owned by the application object; GUI
// thread.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    explicit SingleInstance(const QString &id, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when another process holds the instance. The first call decides:
    // when no other process holds it, this one takes it and starts serving.
    bool isRunning();
    // Delivers the text to the running instance; false when there is none or
    // it did not confirm within timeoutMs.
    bool sendMessage(const QString &message, int timeoutMs);

    QString serverName() const { return _serverName; }

signals:
    // socket: the connection the message came on, valid until the next
    // return to the event loop.
    void messageReceived(const QString &message, QObject *socket);

private:
    void decide();
    void acceptConnections();
    void readMessage(QLocalSocket *socket);

    QString _id;
    QString _serverName;
    // Set when the socket's path is too long for a local socket's address:
    // the lock still tells instances apart, but no message can pass.
    bool _socketUnusable = false;
    std::unique_ptr<QLockFile> _lock;
    QLocalServer *_server = nullptr;
    bool _decided = false;
    bool _otherRunning = false;
};

} // namespace VYC
