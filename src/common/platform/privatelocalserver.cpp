/*
 * Serves local sockets to processes of the same user only. listenPrivately() obtains a directory
 * closed to others, checks that the socket path fits, clears a leftover socket and only then
 * listens; after that, incomingConnection() compares each peer's user id with this process's
 * before Qt takes the connection. socketPath() builds the same path through the same directory
 * checks.
 */
#include "privatelocalserver.h"

#include "localsockets.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VYC {

Q_LOGGING_CATEGORY(lcPrivateServer, "skarvelin.platform.localserver", QtInfoMsg)

PrivateLocalServer::PrivateLocalServer(QObject *parent)
    : QLocalServer(parent)
{
    // Has to be set before listen(), which applies it while creating the socket.
    setSocketOptions(QLocalServer::UserAccessOption);
}

PrivateLocalServer::~PrivateLocalServer() = default;

QString PrivateLocalServer::runtimeDirectory(QString *error)
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (base.isEmpty()) {
        if (error)
            *error = QStringLiteral("no runtime directory");
        return QString();
    }
    const QString dir = base + QStringLiteral("/brennova");
    const QByteArray d = QFile::encodeName(dir);
    // An existing entry is accepted for now; the checks below decide whether it can be used.
    if (mkdir(d.constData(), 0700) != 0 && errno != EEXIST) {
        if (error)
            *error = QStringLiteral("mkdir '%1': %2").arg(dir, QString::fromLocal8Bit(strerror(errno)));
        return QString();
    }
    // Whoever could place the directory could read the sockets' traffic
    // names: only a real directory of ours, closed to others, will do.
    struct stat st;
    if (lstat(d.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        if (error)
            *error = QStringLiteral("'%1' is not a directory of this user").arg(dir);
        return QString();
    }
    // A mode of 0755 leaves 055 under the mask, so the directory is narrowed to 0700; a mode of
    // 0700 leaves 0 and needs no change.
    if ((st.st_mode & 077) != 0 && chmod(d.constData(), 0700) != 0) {
        if (error)
            *error = QStringLiteral("chmod '%1': %2").arg(dir, QString::fromLocal8Bit(strerror(errno)));
        return QString();
    }
    return dir;
}

QString PrivateLocalServer::socketPath(const QString &name)
{
    const QString dir = runtimeDirectory();
    return dir.isEmpty() ? QString() : dir + QLatin1Char('/') + name;
}

bool PrivateLocalServer::listenPrivately(const QString &name)
{
    QString error;
    const QString dir = runtimeDirectory(&error);
    if (dir.isEmpty()) {
        qCWarning(lcPrivateServer) << "Cannot listen on" << name << ":" << error;
        return false;
    }
    const QString path = dir + QLatin1Char('/') + name;
    const QString tooLong = LocalSockets::socketPathTooLong(path);
    if (!tooLong.isEmpty()) {
        qCWarning(lcPrivateServer).noquote() << tooLong;
        return false;
    }
    // A socket file outlives a process that did not remove it, and listening on its path would
    // fail. A probe that connects within 500 ms means a live server, which keeps its path;
    // otherwise the file is removed.
    if (QFile::exists(path)) {
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(500)) {
            probe.abort();
            qCWarning(lcPrivateServer) << "Another process serves" << path;
            return false;
        }
        QLocalServer::removeServer(path);
    }
    return listen(path);
}

void PrivateLocalServer::incomingConnection(quintptr socketDescriptor)
{
    struct ucred cred;
    socklen_t len = sizeof(cred);
    const int fd = int(socketDescriptor);
    // A peer whose id cannot be read is refused like a foreign one. Qt does not own the descriptor
    // yet, so it has to be closed here or it would leak.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
        qCWarning(lcPrivateServer) << "Refused a connection of another user on" << fullServerName();
        ::close(fd);
        return;
    }
    QLocalServer::incomingConnection(socketDescriptor);
}

}
