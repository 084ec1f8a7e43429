#include "singleinstance.h"

#include <QDataStream>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>

#include "platform/localsockets.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcSingleInstance, "skarvelin.gui.singleinstance", QtInfoMsg)

namespace {
// A message is its UTF-8 length (32 bits, big endian) and bytes; the
// receiver confirms it with one byte once it has read it whole.
constexpr quint32 maxMessageSize = 1024 * 1024;
constexpr char ackByte = 'A';

// Names in the runtime directory come from the instance id; anything that
// is not a plain file name character is replaced.
QString fileNameOf(const QString &id)
{
    QString name;
    for (const QChar c : id)
        name += (c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_')) ? c : QLatin1Char('_');
    return name.isEmpty() ? QStringLiteral("instance") : name;
}
} // namespace

SingleInstance::SingleInstance(const QString &id, QObject *parent)
    : QObject(parent)
    , _id(id)
{
}

SingleInstance::~SingleInstance()
{
    if (_server)
        _server->close();
}

bool SingleInstance::isRunning()
{
    decide();
    return _otherRunning;
}

void SingleInstance::decide()
{
    if (_decided)
        return;
    _decided = true;

    QString error;
    const QString dir = LocalSockets::privateRuntimeDirectory(&error);
    if (dir.isEmpty()) {
        // Without a private place neither a lock nor a server can be set up
        // safely; this process then runs on its own.
        qCWarning(lcSingleInstance) << "Single-instance detection is off:" << error;
        return;
    }
    const QString base = dir + QLatin1Char('/') + fileNameOf(_id);
    _serverName = base + QStringLiteral(".socket");
    // The lock has no such limit, so a second start still finds this one;
    // only the message it brings cannot be handed over, and the log says why.
    const QString tooLong = LocalSockets::socketPathTooLong(_serverName);
    if (!tooLong.isEmpty()) {
        _socketUnusable = true;
        qCWarning(lcSingleInstance).noquote() << "No messages between instances:" << tooLong;
    }

    _lock = std::make_unique<QLockFile>(base + QStringLiteral(".lock"));
    // Only a lock whose process is gone counts as stale, however old it is.
    _lock->setStaleLockTime(0);
    if (!_lock->tryLock(0)) {
        if (_lock->error() == QLockFile::LockFailedError) {
            _otherRunning = true;
        } else {
            qCWarning(lcSingleInstance) << "Cannot take the instance lock in" << dir << _lock->error();
        }
        return;
    }

    if (_socketUnusable)
        return;
    // The socket of a killed instance is still there; the lock says it is ours now.
    QLocalServer::removeServer(_serverName);
    _server = new QLocalServer(this);
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server->listen(_serverName)) {
        qCWarning(lcSingleInstance) << "Cannot serve" << _serverName << _server->errorString();
        return;
    }
    connect(_server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
}

void SingleInstance::acceptConnections()
{
    while (QLocalSocket *socket = _server->nextPendingConnection()) {
        // Checked before a byte is read: a process of another user gets nothing.
        if (!LocalSockets::peerIsCurrentUser(socket->socketDescriptor())) {
            qCWarning(lcSingleInstance) << "Refused a connection from another user";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readMessage(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (socket->bytesAvailable() > 0)
            readMessage(socket);
    }
}

void SingleInstance::readMessage(QLocalSocket *socket)
{
    if (socket->property("done").toBool() || socket->bytesAvailable() < 4)
        return;
    QDataStream in(socket);
    in.startTransaction();
    quint32 size = 0;
    in >> size;
    if (size > maxMessageSize) {
        qCWarning(lcSingleInstance) << "Refused a message of" << size << "bytes";
        socket->abort();
        return;
    }
    QByteArray bytes(static_cast<int>(size), Qt::Uninitialized);
    if (in.readRawData(bytes.data(), static_cast<int>(size)) != static_cast<int>(size)) {
        in.rollbackTransaction();
        return;
    }
    in.commitTransaction();
    socket->setProperty("done", true);
    socket->write(&ackByte, 1);
    socket->flush();
    emit messageReceived(QString::fromUtf8(bytes), socket);
}

bool SingleInstance::sendMessage(const QString &message, int timeoutMs)
{
    if (!isRunning() || _socketUnusable)
        return false;
    QLocalSocket socket;
    socket.connectToServer(_serverName);
    if (!socket.waitForConnected(timeoutMs)) {
        qCWarning(lcSingleInstance) << "Cannot reach the running instance:" << socket.errorString();
        return false;
    }
    const QByteArray bytes = message.toUtf8();
    QByteArray packet;
    QDataStream out(&packet, QIODevice::WriteOnly);
    out << static_cast<quint32>(bytes.size());
    out.writeRawData(bytes.constData(), bytes.size());
    socket.write(packet);
    if (!socket.waitForBytesWritten(timeoutMs)) {
        qCWarning(lcSingleInstance) << "Cannot send to the running instance:" << socket.errorString();
        return false;
    }
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(timeoutMs)) {
            qCWarning(lcSingleInstance) << "The running instance did not confirm the message:" << socket.errorString();
            return false;
        }
    }
    char ack = 0;
    return socket.read(&ack, 1) == 1 && ack == ackByte;
}

} // namespace VYC
