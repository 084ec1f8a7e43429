#pragma once

#include <QFile>
#include <QRegularExpression>

namespace VYC {
namespace Test {

// The process's resident memory, as the kernel counts it: the current size
// and the peak since the last resetResidentPeak, in KiB.
inline qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpression line(QStringLiteral("^%1:\\s+(\\d+) kB$").arg(QString::fromLatin1(field)),
        QRegularExpression::MultilineOption);
    const auto match = line.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// The address sanitizer pads every allocation and keeps freed memory back
// for a while, so in a build with it the resident size tells nothing about
// what the program holds: bounds on it are checked in other builds only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool residentSizeIsMeasured = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool residentSizeIsMeasured = false;
#else
constexpr bool residentSizeIsMeasured = true;
#endif
#else
constexpr bool residentSizeIsMeasured = true;
#endif

inline qint64 residentKiB() { return statusKiB("VmRSS"); }
inline qint64 residentPeakKiB() { return statusKiB("VmHWM"); }

// Sets the peak back to the current size ("5" to clear_refs), so that a
// later residentPeakKiB tells the most held in between.
inline bool resetResidentPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

} // namespace Test
} // namespace VYC
