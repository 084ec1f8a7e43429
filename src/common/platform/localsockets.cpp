#include "localsockets.h"

#include <QFile>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

namespace VYC {

Q_LOGGING_CATEGORY(lcLocalSockets, "skarvelin.sync.localsockets", QtInfoMsg)

namespace LocalSockets {

QString privateRuntimeDirectory(QString *error)
{
    auto fail = [error](const QString &text) {
        qCWarning(lcLocalSockets) << text;
        if (error)
            *error = text;
        return QString();
    };

    const QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (base.isEmpty())
        return fail(QStringLiteral("No runtime directory for local sockets"));
    const QString dir = base + QStringLiteral("/brennova");
    const QByteArray native = QFile::encodeName(dir);

    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return fail(QStringLiteral("mkdir '%1': %2").arg(dir, QString::fromLocal8Bit(std::strerror(errno))));

    // lstat, so that a symbolic link planted in place of the directory is
    // refused rather than followed.
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        return fail(QStringLiteral("stat '%1': %2").arg(dir, QString::fromLocal8Bit(std::strerror(errno))));
    if (!S_ISDIR(st.st_mode))
        return fail(QStringLiteral("'%1' is not a directory").arg(dir));
    if (st.st_uid != ::geteuid())
        return fail(QStringLiteral("'%1' belongs to another user").arg(dir));
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return fail(QStringLiteral("chmod '%1': %2").arg(dir, QString::fromLocal8Bit(std::strerror(errno))));
    return dir;
}

int maxSocketPathBytes()
{
    return int(sizeof(sockaddr_un::sun_path)) - 1;
}

QString socketPathTooLong(const QString &path)
{
    // A server closed to other users is bound first under a temporary name
    // beside its own (a hidden folder of six random letters holding "s")
    // and then renamed, so that name must fit as well.
    const QByteArray encoded = QFile::encodeName(path);
    const int folderBytes = std::max(0, int(encoded.lastIndexOf('/')));
    const int bytes = std::max(int(encoded.size()), folderBytes + int(qstrlen("/.XXXXXX/s")));
    if (bytes <= maxSocketPathBytes())
        return QString();
    return QStringLiteral("The local socket '%1' cannot be used: serving it takes a path of %2 bytes, a local "
                          "socket's address holds at most %3; set XDG_RUNTIME_DIR to a shorter folder")
        .arg(path)
        .arg(bytes)
        .arg(maxSocketPathBytes());
}

bool peerIsCurrentUser(qintptr socketDescriptor)
{
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        qCWarning(lcLocalSockets) << "Cannot read the peer of a local connection:" << std::strerror(errno);
        return false;
    }
    return cred.uid == ::geteuid();
}

} // namespace LocalSockets
} // namespace VYC
