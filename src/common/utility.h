#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include "quarnexport.h"

// The stand-ins for system services are Utility functions too.
#include "platform/autostart.h"
#include "platform/desktopshell.h"
#include "platform/favoritelinks.h"
#include "platform/registry.h"
#include "platform/systeminfo.h"

// Small stateless helpers used across the whole client: names of conflict
// copies, user agents, human-readable texts, URL joins, time conversions.
// Everything here is reentrant; StopWatch is used by one thread at a time.

namespace VYC {

QUARN_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcUtility)

namespace Utility {

// Conflict copies. The sync engine writes these names, the GUI and the
// exclude rules recognise them, so their format must not drift.
QUARN_EXPORT QString makeConflictFileName(const QString &fn, const QDateTime &dt, const QString &user);
QUARN_EXPORT QString makeCaseClashConflictFileName(const QString &filename, const QDateTime &datetime);
QUARN_EXPORT bool isConflictFile(const QString &name);
QUARN_EXPORT bool isCaseClashConflictFile(const QString &name);
// The name the file had before it became a conflict copy; empty if none.
QUARN_EXPORT QByteArray conflictFileBaseNameFromPattern(const QByteArray &conflictName);

// The user agent of every request and the one the browser login starts with.
QUARN_EXPORT QByteArray userAgentString();
QUARN_EXPORT QByteArray friendlyUserAgentString();

// Human-readable texts, translated in the context "Utility".
QUARN_EXPORT QString octetsToString(qint64 octets);
QUARN_EXPORT QString durationToDescriptiveString1(quint64 msecs);
QUARN_EXPORT QString durationToDescriptiveString2(quint64 msecs);
// An invalid reference time stands for the current UTC time.
QUARN_EXPORT QString timeAgoInWords(const QDateTime &dt, const QDateTime &from = QDateTime());
QUARN_EXPORT QString compactFormatDouble(double value, int prec, const QString &unit = QString());

QUARN_EXPORT QByteArray normalizeEtag(QByteArray etag);
QUARN_EXPORT QString formatFingerprint(const QByteArray &fmhash, bool colonSeparated = true);

// Drops the characters no file system accepts and invisible control and
// format characters.
QUARN_EXPORT QString sanitizeForFileName(const QString &name);
QUARN_EXPORT QString fileNameForGuiUse(const QString &fName);
QUARN_EXPORT bool fileNamesEqual(const QString &fn1, const QString &fn2);
QUARN_EXPORT void sortFilenames(QStringList &fileNames);

// The URL with the plain-text path concatPath added to its path (one "/"
// between them) and the query replaced. The URL's own path keeps its
// encoding, so a segment encoded into it (a user id holding "/") stays one
// segment.
QUARN_EXPORT QUrl concatUrlPath(const QUrl &url, const QString &concatPath, const QUrlQuery &queryItems = {});

// A name from the server (a user id) as exactly one encoded path segment:
// "/", "?", "#" and "%" are encoded. Empty, "." and ".." cannot stand as a
// segment, since "." would be read as a step in the path; they give an
// empty result.
QUARN_EXPORT QString encodedPathSegment(const QString &name);
// The URL with name added to its path as one segment; invalid when name
// cannot stand as one (see encodedPathSegment).
QUARN_EXPORT QUrl urlWithPathSegment(const QUrl &url, const QString &name);

// Whether the local file system is treated as case-preserving but
// case-insensitive. Fixed when the library is loaded: false here unless
// FERNWOLD_TEST_CASE_PRESERVING is set to a non-zero number.
QUARN_EXPORT bool fsCasePreserving();

QUARN_EXPORT QDateTime qDateTimeFromTime_t(qint64 t);
QUARN_EXPORT qint64 qDateTimeToTime_t(const QDateTime &t);

QUARN_EXPORT QString platformName();
QUARN_EXPORT QString escape(const QString &);

// 0..32766
QUARN_EXPORT int rand();
// A size of -1 picks a random size.
QUARN_EXPORT bool writeRandomFile(const QString &fname, int size = -1);

// Clamp a size to the target type's range; the variable is clamped too.
QUARN_EXPORT quint32 convertSizeToUint(qint64 &convertVar);
QUARN_EXPORT quint32 convertSizeToDWORD(qint64 &convertVar);
QUARN_EXPORT int convertSizeToInt(qint64 &convertVar);

QUARN_EXPORT QByteArray versionOfInstalledBinary(const QString &command = QString());

QUARN_EXPORT void sleep(int sec);
QUARN_EXPORT void usleep(int usec);
[[noreturn]] QUARN_EXPORT void crash();

// Times the phases of a run by named laps.
class QUARN_EXPORT StopWatch
{
public:
    void start();
    quint64 stop();
    quint64 addLapTime(const QString &lapName);
    void reset();

    QDateTime startTime() const;
    QDateTime timeOfLap(const QString &lapName) const;
    quint64 durationOfLap(const QString &lapName) const;

private:
    QMap<QString, quint64> _lapTimes;
    QDateTime _startTime;
    QElapsedTimer _timer;
};

} // namespace Utility
} // namespace VYC
