#pragma once

#include <QString>
#include <QtGlobal>

#include "quarnexport.h"

// Facts about the running system that the client shows or checks: the
// user's account name, free disk space, texts for system error codes, and
// the 100-ns file-time arithmetic that placeholder metadata uses. Error
// codes are errno values here.

namespace VYC {

// A 64-bit count of 100-ns intervals since 1601-01-01, as two halves.
struct FILETIME
{
    quint32 dwLowDateTime = 0;
    quint32 dwHighDateTime = 0;
};

union LARGE_INTEGER {
    struct
    {
        quint32 LowPart;
        qint32 HighPart;
    } u;
    qint64 QuadPart;
};

namespace Utility {

// The login name of the running user; empty (with a warning) when unknown.
QUARN_EXPORT QString getCurrentUserName();
// Bytes the calling user may still write on the volume of the path, or -1.
QUARN_EXPORT qint64 freeDiskSpace(const QString &path);
// "LinuxError: <code in hex>: <system text>"
QUARN_EXPORT QString formatWinError(long errorCode);
// "C:", "C:/" or "C:\": a drive root. Never a real path here, but names
// coming from other systems are still told apart with it.
QUARN_EXPORT bool isPathWindowsDrivePartitionRoot(const QString &path);

QUARN_EXPORT void FiletimeToLargeIntegerFiletime(const FILETIME *filetime, LARGE_INTEGER *hundredNSecs);
QUARN_EXPORT void UnixTimeToFiletime(qint64 t, FILETIME *filetime);
QUARN_EXPORT void UnixTimeToLargeIntegerFiletime(qint64 t, LARGE_INTEGER *hundredNSecs);

// Permission queries need no extra lookups here; kept so callers can scope
// them the same way everywhere.
class QUARN_EXPORT NtfsPermissionLookupRAII
{
public:
    NtfsPermissionLookupRAII() = default;
    ~NtfsPermissionLookupRAII() = default;
    Q_DISABLE_COPY(NtfsPermissionLookupRAII)
};

} // namespace Utility
} // namespace VYC
