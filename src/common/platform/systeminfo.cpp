/*
 * Answers questions about the running system through POSIX calls and converts Unix seconds to
 * 100-ns file times. A failed lookup comes back as an empty name or -1, so callers have to test
 * for those values. The user name lookup logs its error through formatWinError, which takes the
 * system text from errorText. No function keeps state between calls.
 */
#include "systeminfo.h"

#include <QFile>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <vector>

#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace VYC {

Q_LOGGING_CATEGORY(lcSystemInfo, "skarvelin.sync.utility.system", QtInfoMsg)

namespace Utility {

namespace {
// Seconds from 1601-01-01 to 1970-01-01.
constexpr qint64 filetimeEpochOffset = 11644473600LL;

QString errorText(int code)
{
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in buffer.
    const char *text = strerror_r(code, buffer, sizeof(buffer));
    return QString::fromLocal8Bit(text);
}
}

QString getCurrentUserName()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no definite limit, so a fixed size takes over.
    if (size <= 0)
        size = 16384;
    std::vector<char> buffer(static_cast<size_t>(size));
    struct passwd pwd;
    struct passwd *result = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &pwd, buffer.data(), buffer.size(), &result);
    // A user id without an account entry gives rc 0 and a null result, which is logged as ENOENT.
    if (rc != 0 || !result) {
        qCWarning(lcSystemInfo) << "Could not retrieve Linux user name." << formatWinError(rc ? rc : ENOENT);
        return QString();
    }
    // pw_name points into buffer, so the text is copied into the QString before buffer is freed.
    return QString::fromLocal8Bit(result->pw_name);
}

qint64 freeDiskSpace(const QString &path)
{
    struct statvfs stat;
    if (::statvfs(QFile::encodeName(path).constData(), &stat) != 0)
        return -1;
    return qint64(stat.f_bavail) * qint64(stat.f_frsize);
}

QString formatWinError(long errorCode)
{
    // The sign is put in front of the hex magnitude by hand: -26 gives "-1a", 13 gives "d".
    const QString code = errorCode < 0 ? QLatin1Char('-') + QString::number(-qint64(errorCode), 16)
                                       : QString::number(errorCode, 16);
    return QStringLiteral("LinuxError: %1: %2").arg(code, errorText(int(errorCode)));
}

bool isPathWindowsDrivePartitionRoot(const QString &path)
{
    if (path.size() < 2 || path.size() > 3)
        return false;
    if (!path.at(0).isLetter() || path.at(1) != QLatin1Char(':'))
        return false;
    return path.size() == 2 || path.at(2) == QLatin1Char('/') || path.at(2) == QLatin1Char('\\');
}

void FiletimeToLargeIntegerFiletime(const FILETIME *filetime, LARGE_INTEGER *hundredNSecs)
{
    hundredNSecs->u.LowPart = filetime->dwLowDateTime;
    hundredNSecs->u.HighPart = qint32(filetime->dwHighDateTime);
}

void UnixTimeToFiletime(qint64 t, FILETIME *filetime)
{
    // Unix time 0 becomes 116444736000000000, which splits into high 0x019DB1DE and low
    // 0xD53E8000.
    const qint64 ll = (t + filetimeEpochOffset) * 10000000LL;
    filetime->dwLowDateTime = quint32(quint64(ll) & 0xFFFFFFFFu);
    filetime->dwHighDateTime = quint32(quint64(ll) >> 32);
}

void UnixTimeToLargeIntegerFiletime(qint64 t, LARGE_INTEGER *hundredNSecs)
{
    hundredNSecs->QuadPart = (t + filetimeEpochOffset) * 10000000LL;
}

} // namespace Utility
} // namespace VYC
