/*
 * Turns paths, times, sizes, etags and URLs into the forms the client compares, sends or shows,
 * mostly through free functions that keep nothing between calls. Conflict names are built,
 * recognised and undone through the same marker texts, so those functions have to change together.
 * Both duration texts pick their unit from one table through one lookup. What outlives a call is
 * the case setting, read once at load, and the user agent, cached under a mutex. The stopwatch
 * measures its laps against a timer that the first lap starts if it is not running.
 */
#include "utility.h"

#include "version.h"

#include <QCollator>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRandomGenerator>
#include <QMutex>
#include <QSysInfo>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace VYC {

Q_LOGGING_CATEGORY(lcUtility, "skarvelin.sync.utility", QtInfoMsg)

namespace Utility {

namespace {

// Fixed once, when the library is loaded: changing it while paths are being
// compared would make the same two names equal one moment and not the next.
bool computeCasePreserving()
{
    const QByteArray env = qgetenv("FERNWOLD_TEST_CASE_PRESERVING");
    // Unset and empty both mean false, and so does text that is not a number, since toInt() then
    // gives 0.
    if (!env.isEmpty())
        return env.toInt() != 0;
    return false;
}
const bool casePreserving = computeCasePreserving();

QString platformWord()
{
    return QStringLiteral(BRENNOVA_PLATFORM);
}

// Where a marker goes in front of the extension: the last dot of the last
// path component, unless that dot starts the name ('.profile'); otherwise
// the end of the path.
int markerPosition(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    // In "a/b.txt" the slash is at 1 and the dot at 3, so the marker goes to 3. In "a/.profile"
    // the dot at 2 directly follows the slash, and in "d.x/file" it lies before it: both give the
    // end. Without a slash the -1 makes a dot at 0 count as the start of the name.
    return dot > slash + 1 ? dot : path.size();
}

// The name's last component, without a copy: discovery asks for every file.
QStringRef lastComponent(const QString &path)
{
    // The reference points into the caller's string and must not outlive it. A path without a
    // slash is taken whole, as -1 + 1 is 0.
    return path.midRef(path.lastIndexOf(QLatin1Char('/')) + 1);
}

const QString conflictDateFormat()
{
    // No colons in the time: sanitizeForFileName() drops them from names too.
    return QStringLiteral("yyyy-MM-dd hhmmss");
}

struct Period
{
    const char *name;
    quint64 msec;

    QString description(quint64 value) const
    {
        return QCoreApplication::translate("Utility", name, nullptr, int(value));
    }
};

// Must stay sorted from longest to shortest: periodFor() stops at the first unit that fits, and
// durationToDescriptiveString2() takes the following entry as the smaller unit. Months and years
// are fixed at 30 and 365 days. The ULL factor makes the last multiplication 64 bits wide; a year
// in milliseconds does not fit an int.
const Period periods[] = {
    { QT_TRANSLATE_NOOP("Utility", "%n year(s)"), 365 * 24 * 3600 * 1000ULL },
    { QT_TRANSLATE_NOOP("Utility", "%n month(s)"), 30 * 24 * 3600 * 1000ULL },
    { QT_TRANSLATE_NOOP("Utility", "%n day(s)"), 24 * 3600 * 1000ULL },
    { QT_TRANSLATE_NOOP("Utility", "%n hour(s)"), 3600 * 1000ULL },
    { QT_TRANSLATE_NOOP("Utility", "%n minute(s)"), 60 * 1000ULL },
    { QT_TRANSLATE_NOOP("Utility", "%n second(s)"), 1000ULL },
};
constexpr int periodCount = sizeof(periods) / sizeof(periods[0]);

// The first unit not longer than the duration; seconds when none is.
int periodFor(quint64 msecs)
{
    int p = 0;
    // The bound keeps the last entry as the fallback, so 0 ms is given in seconds. 90000 ms is
    // shorter than an hour but not than a minute, and gives minutes.
    while (p < periodCount - 1 && msecs < periods[p].msec)
        ++p;
    return p;
}

quint64 roundedQuotient(quint64 value, quint64 divisor)
{
    // Halves round away from zero: 90000 / 60000 is 1.5 and gives 2.
    return quint64(std::llround(double(value) / double(divisor)));
}

} // namespace

QString makeConflictFileName(const QString &fn, const QDateTime &dt, const QString &user)
{
    QString marker = QStringLiteral(" (conflicted copy ");
    if (!user.isEmpty()) {
        // Brackets in the user part would confuse the recovery of the base name.
        QString userName = sanitizeForFileName(user);
        userName.replace(QLatin1Char('('), QLatin1Char('_'));
        userName.replace(QLatin1Char(')'), QLatin1Char('_'));
        // Sanitising can leave nothing of the user name; the marker then has no user part instead
        // of two blanks in a row.
        if (!userName.isEmpty())
            marker += userName + QLatin1Char(' ');
    }
    marker += dt.toString(conflictDateFormat()) + QLatin1Char(')');

    QString result = fn;
    result.insert(markerPosition(fn), marker);
    return result;
}

QString makeCaseClashConflictFileName(const QString &filename, const QDateTime &datetime)
{
    const QString marker = QStringLiteral(" (case clash from ") + datetime.toString(conflictDateFormat()) + QLatin1Char(')');
    QString result = filename;
    result.insert(markerPosition(filename), marker);
    return result;
}

bool isCaseClashConflictFile(const QString &name)
{
    // Looks at the last component alone, so a folder bearing the marker does not make the files in
    // it count as copies.
    return lastComponent(name).contains(QLatin1String("(case clash from"));
}

bool isConflictFile(const QString &name)
{
    const QStringRef bname = lastComponent(name);
    // The "_conflict-" form is still recognised although makeConflictFileName() does not produce
    // it.
    return bname.contains(QLatin1String("_conflict-")) || bname.contains(QLatin1String("(conflicted copy"))
        || bname.contains(QLatin1String("(case clash from"));
}

QByteArray conflictFileBaseNameFromPattern(const QByteArray &conflictName)
{
    // The last marker is sought, so the copy of a copy loses only its newest marker per call.
    const int tagStart = conflictName.lastIndexOf("_conflict-");
    int copyStart = conflictName.lastIndexOf("(conflicted copy");
    // The blank before the bracket was inserted with the marker and has to go with it, or the base
    // name would end in a blank.
    if (copyStart > 0 && conflictName.at(copyStart - 1) == ' ')
        --copyStart;
    if (tagStart == -1 && copyStart == -1)
        return QByteArray();

    // When both forms occur, the one further right is removed. A missing one is -1 and loses the
    // comparison.
    const bool copyForm = copyStart > tagStart;
    const int markerStart = copyForm ? copyStart : tagStart;

    int markerEnd = conflictName.size();
    const int dot = conflictName.lastIndexOf('.');
    if (dot > markerStart)
        markerEnd = dot;
    // The closing bracket outranks the dot, because the user part may hold dots itself. It is the
    // marker's own bracket since makeConflictFileName() replaces those in the user name. For "a
    // (conflicted copy x).txt" the marker starts at 1 and ends at 21, which leaves "a" and ".txt".
    // Without a closing bracket the end found from the dot stands.
    if (copyForm) {
        const int paren = conflictName.indexOf(')', markerStart);
        if (paren != -1)
            markerEnd = paren + 1;
    }
    return conflictName.left(markerStart) + conflictName.mid(markerEnd);
}

QByteArray userAgentString()
{
    // Every request carries it, and the system's name is read from a file
    // each time it is asked for: build it once per application name.
    static QString forApplication;
    static QByteArray agent;
    static QMutex mutex;
    QMutexLocker lock(&mutex);
    // An empty agent means that none was built yet. The lock is held through building and copying,
    // so no thread sees a new application name with the old text.
    if (!agent.isEmpty() && forApplication == QCoreApplication::applicationName())
        return agent;
    forApplication = QCoreApplication::applicationName();
    // All values go in through one arg() call, so a "%" followed by a digit in one of them is not
    // taken for a place marker.
    agent = QStringLiteral("Mozilla/5.0 (%1) ostrel/%2 (%3, %4-%5 ClientArchitecture: %6 OsArchitecture: %7)")
                .arg(platformWord(),
                    QStringLiteral(BRENNOVA_VERSION_FULL),
                    QCoreApplication::applicationName(),
                    QSysInfo::productType(),
                    QSysInfo::kernelVersion(),
                    QSysInfo::buildCpuArchitecture(),
                    QSysInfo::currentCpuArchitecture())
                .toLatin1();
    return agent;
}

QByteArray friendlyUserAgentString()
{
    return QStringLiteral("%1 (Desktop Client - %2)").arg(QSysInfo::machineHostName(), platformWord()).toUtf8();
}

QString octetsToString(qint64 octets)
{
    constexpr qint64 kb = 1024;
    constexpr qint64 mb = 1024 * kb;
    constexpr qint64 gb = 1024 * mb;

    QString text;
    double value = double(octets);
    // Bytes and kilobytes are never worth a decimal.
    bool roundToInteger = true;
    if (octets >= gb) {
        text = QCoreApplication::translate("Utility", "%L1 GB");
        value /= double(gb);
        roundToInteger = false;
    } else if (octets >= mb) {
        text = QCoreApplication::translate("Utility", "%L1 MB");
        value /= double(mb);
        // Negative counts also land in the branch below and are shown as bytes.
        roundToInteger = false;
    } else if (octets < kb) {
        text = QCoreApplication::translate("Utility", "%L1 B");
    } else {
        text = QCoreApplication::translate("Utility", "%L1 KB");
        value /= double(kb);
    }
    // Two significant digits suffice only below ten: from 100 on the 'g' format would switch to an
    // exponent. So 1572864 bytes give 1.5 MB, while 12.3 MB becomes 12 MB.
    if (value > 9.95)
        roundToInteger = true;

    if (roundToInteger)
        return text.arg(qint64(std::llround(value)));
    return text.arg(value, 0, 'g', 2);
}

QString durationToDescriptiveString1(quint64 msecs)
{
    const int p = periodFor(msecs);
    // One unit, rounded: 5400000 ms are 1.5 hours and read as 2 hours.
    return periods[p].description(roundedQuotient(msecs, periods[p].msec));
}

QString durationToDescriptiveString2(quint64 msecs)
{
    const int p = periodFor(msecs);
    quint64 firstPart = msecs / periods[p].msec;
    // Seconds have no smaller unit to follow, so the rest is dropped: 1999 ms is 1 second.
    // Returning here also keeps p + 1 inside the table.
    if (p == periodCount - 1)
        return periods[p].description(firstPart);

    const Period &next = periods[p + 1];
    quint64 secondPart = roundedQuotient(msecs - firstPart * periods[p].msec, next.msec);
    // Rounding may fill a whole bigger unit ("1 hour 60 minutes"): carry it.
    if (secondPart * next.msec >= periods[p].msec) {
        ++firstPart;
        secondPart = 0;
    }
    if (secondPart == 0)
        return periods[p].description(firstPart);
    return QCoreApplication::translate("Utility", "%1 %2")
        .arg(periods[p].description(firstPart), next.description(secondPart));
}

QString timeAgoInWords(const QDateTime &dt, const QDateTime &from)
{
    const QDateTime now = from.isValid() ? from : QDateTime::currentDateTimeUtc();

    const qint64 secs = dt.secsTo(now);
    if (secs < 0)
        return QObject::tr("in the future");

    // Whole days gone by, not dates passed: two minutes across midnight
    // are two minutes.
    const qint64 days = secs / 86400;
    if (days > 0)
        return QObject::tr("%nd", "delay in days after an activity", int(days));

    const qint64 hours = secs / 3600;
    if (hours > 0)
        return QObject::tr("%nh", "delay in hours after an activity", int(hours));

    // Below an hour the value is rounded, where days and hours are cut off: 30 seconds already
    // give 1 minute, and 89 seconds still do.
    const qint64 minutes = std::llround(double(secs) / 60.0);
    if (minutes > 0)
        return QObject::tr("%nm", "delay in minutes after an activity", int(minutes));
    // Reached with less than 30 seconds: 5 to 29 count as a minute, 0 to 4 as now.
    if (secs > 4)
        return QObject::tr("1m", "one minute after activity date and time");
    return QObject::tr("now");
}

QString compactFormatDouble(double value, int prec, const QString &unit)
{
    const QLocale locale = QLocale::system();
    const QChar decPoint = locale.decimalPoint();
    QString str = locale.toString(value, 'f', prec);
    // Zeros are stripped only behind a decimal point; otherwise 100 would shrink to 1. With two
    // decimals 2.50 becomes 2.5, and 2.00 loses its zeros and then the point as well.
    if (str.contains(decPoint)) {
        while (str.endsWith(QLatin1Char('0')))
            str.chop(1);
        if (str.endsWith(decPoint))
            str.chop(1);
    }
    if (!unit.isEmpty())
        str += QLatin1Char(' ') + unit;
    return str;
}

QByteArray normalizeEtag(QByteArray etag)
{
    // Servers that compress on the fly decorate the tag: "abc-gzip".
    if (etag.size() >= 2 && etag.startsWith('"') && etag.endsWith("-gzip\"")) {
        // The six characters are the suffix and the closing quote, which hides the suffix from the
        // plain test below. The opening quote goes separately.
        etag.chop(6);
        etag.remove(0, 1);
    }
    if (etag.endsWith("-gzip"))
        etag.chop(5);
    // The size test leaves a lone quote alone, which is both start and end. A weak tag such as
    // W/"abc" does not start with a quote and passes unchanged.
    if (etag.size() >= 2 && etag.startsWith('"') && etag.endsWith('"')) {
        etag.chop(1);
        etag.remove(0, 1);
    }
    return etag;
}

QString formatFingerprint(const QByteArray &fmhash, bool colonSeparated)
{
    QByteArray hash;
    // Expects hex text, not raw bytes: "a1b2c3" gives "a1:b2:c3". An odd last character is
    // dropped.
    const int steps = fmhash.length() / 2;
    for (int i = 0; i < steps; ++i) {
        if (i > 0)
            hash.append(colonSeparated ? ':' : ' ');
        hash.append(fmhash.mid(2 * i, 2));
    }
    return QString::fromLatin1(hash);
}

QString sanitizeForFileName(const QString &name)
{
    static const QString invalid = QStringLiteral("/?<>\\:*|\"");
    // Whole code points, so that a surrogate pair is judged and kept or dropped as one character.
    const QVector<uint> codePoints = name.toUcs4();
    QVector<uint> kept;
    kept.reserve(codePoints.size());
    for (uint c : codePoints) {
        const auto category = QChar::category(c);
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            continue;
        // The range test must come first: cut to 16 bits, U+1003F would look like "?" and be
        // removed. The result may be empty, which callers have to expect.
        if (c < 0x80 && invalid.contains(QChar(ushort(c))))
            continue;
        kept.append(c);
    }
    return QString::fromUcs4(kept.constData(), kept.size());
}

QString fileNameForGuiUse(const QString &fName)
{
    return fName;
}

bool fileNamesEqual(const QString &fn1, const QString &fn2)
{
    const QString c1 = QDir(fn1).canonicalPath();
    const QString c2 = QDir(fn2).canonicalPath();
    // canonicalPath() is empty for a path that does not exist. Without this test two missing paths
    // would compare equal; a missing second one already differs from a non-empty first.
    if (c1.isEmpty())
        return false;
    return c1.compare(c2, fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive) == 0;
}

void sortFilenames(QStringList &fileNames)
{
    QCollator collator;
    // Digits compare as numbers, so "file2" comes before "file10".
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // A long list is sorted by keys made once per name: comparing two keys
    // is far cheaper than comparing two names. The C locale compares the
    // names themselves, which its keys would not do alike.
    if (fileNames.size() < 64 || collator.locale().language() == QLocale::C) {
        std::sort(fileNames.begin(), fileNames.end(), collator);
        return;
    }
    std::vector<std::pair<QCollatorSortKey, QString>> keyed;
    keyed.reserve(size_t(fileNames.size()));
    for (const auto &name : qAsConst(fileNames))
        keyed.emplace_back(collator.sortKey(name), name);
    // Names that differ only in case may compare equal, and std::sort gives no fixed order to
    // those.
    std::sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first.compare(b.first) < 0; });
    for (int i = 0; i < fileNames.size(); ++i)
        fileNames[i] = std::move(keyed[size_t(i)].second);
}

QUrl concatUrlPath(const QUrl &url, const QString &concatPath, const QUrlQuery &queryItems)
{
    // Kept encoded throughout, so that an escaped slash already in the URL does not turn into a
    // separator.
    QString path = url.path(QUrl::FullyEncoded);
    if (!concatPath.isEmpty()) {
        const bool pathEndsWithSlash = path.endsWith(QLatin1Char('/'));
        const bool concatStartsWithSlash = concatPath.startsWith(QLatin1Char('/'));
        // Exactly one slash remains at the joint: "/a/" with "/b" and "/a" with "b" both give
        // "/a/b". An empty concatPath adds none.
        if (pathEndsWithSlash && concatStartsWithSlash)
            path.chop(1);
        else if (!pathEndsWithSlash && !concatStartsWithSlash)
            path += QLatin1Char('/');
        // Encoded as QUrl encodes a plain path: blanks, "?", "#" and "%" in
        // names become escapes, "/" stays a separator. The leading "/" keeps
        // a first segment with ":" from being read as a scheme.
        QUrl tail;
        tail.setPath(concatStartsWithSlash ? concatPath : QLatin1Char('/') + concatPath, QUrl::DecodedMode);
        // Drops the leading slash again where it was only added for the encoding.
        path += tail.path(QUrl::FullyEncoded).mid(concatStartsWithSlash ? 0 : 1);
    }
    QUrl result(url);
    // The path is already encoded; in decoded mode the "%" of each escape would be escaped again.
    result.setPath(path, QUrl::TolerantMode);
    // Replaces the URL's own query, even when queryItems is empty.
    result.setQuery(queryItems);
    return result;
}

QString encodedPathSegment(const QString &name)
{
    // Dot segments would be resolved as the same or the parent directory, and an empty name
    // addresses the parent itself. The empty result tells urlWithPathSegment() to refuse.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    // What a path segment may hold as it is stays so; "/" and the rest are
    // escaped.
    return QString::fromLatin1(QUrl::toPercentEncoding(name, QByteArrayLiteral("!$&'()*+,;=:@")));
}

QUrl urlWithPathSegment(const QUrl &url, const QString &name)
{
    const QString segment = encodedPathSegment(name);
    if (segment.isEmpty())
        return QUrl();
    QString path = url.path(QUrl::FullyEncoded);
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    QUrl result(url);
    // The name stays one segment: "a/b" is appended as "a%2Fb". Unlike concatUrlPath(), this keeps
    // the URL's query.
    result.setPath(path + segment, QUrl::TolerantMode);
    return result;
}

bool fsCasePreserving()
{
    // True makes fileNamesEqual() ignore case.
    return casePreserving;
}

QDateTime qDateTimeFromTime_t(qint64 t)
{
    return QDateTime::fromMSecsSinceEpoch(t * 1000);
}

qint64 qDateTimeToTime_t(const QDateTime &t)
{
    // The division cuts towards zero: 1999 ms gives 1, and -500 ms gives 0.
    return t.toMSecsSinceEpoch() / 1000;
}

QString platformName()
{
    return QSysInfo::prettyProductName();
}

QString escape(const QString &in)
{
    return in.toHtmlEscaped();
}

int rand()
{
    const quint64 v = QRandomGenerator::global()->generate();
    // Scales 32 random bits to 0 through 32766. The product needs up to 47 bits, hence the 64-bit
    // v.
    return int((v * 32767) >> 32);
}

bool writeRandomFile(const QString &fname, int size)
{
    if (size == -1)
        size = rand();

    QString randString;
    randString.reserve(size);
    // The characters range from 0 to 127, control characters included. In text mode a line feed
    // may be written as two bytes, so size counts characters, not bytes on disk.
    for (int i = 0; i < size; ++i)
        randString.append(QChar(ushort(rand() & 0x7F)));

    QFile file(fname);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    QTextStream out(&file);
    out << randString;
    // Without the flush a failed write could still be pending in the buffer and missing from the
    // status.
    out.flush();
    return out.status() == QTextStream::Ok;
}

quint32 convertSizeToUint(qint64 &convertVar)
{
    // The argument itself is clamped too, so the caller sees the size really used: 5000000000
    // becomes 4294967295 in both. Only the upper end is checked; the value must not be negative.
    if (convertVar > qint64(UINT_MAX))
        convertVar = qint64(UINT_MAX);
    return quint32(convertVar);
}

quint32 convertSizeToDWORD(qint64 &convertVar)
{
    return convertSizeToUint(convertVar);
}

int convertSizeToInt(qint64 &convertVar)
{
    // As above with the int limit: 3000000000 becomes 2147483647, in the argument as well.
    if (convertVar > qint64(INT_MAX))
        convertVar = qint64(INT_MAX);
    return int(convertVar);
}

QByteArray versionOfInstalledBinary(const QString &)
{
    return QByteArray();
}

void sleep(int sec)
{
    // Blocks the calling thread. A negative value would turn into a huge wait in the unsigned
    // cast.
    QThread::sleep(ulong(sec));
}

void usleep(int usec)
{
    QThread::usleep(ulong(usec));
}

void crash()
{
    // abort() raises SIGABRT, which core dumps and crash reporters catch.
    std::abort();
}

void StopWatch::start()
{
    // The wall clock dates the start, the timer measures from it. Laps of an earlier run stay
    // until reset(), and timeOfLap() would add them to the new start.
    _startTime = QDateTime::currentDateTimeUtc();
    _timer.start();
}

quint64 StopWatch::stop()
{
    // One reading for both: read twice, the end recorded and the duration
    // returned could fall on either side of a millisecond.
    const quint64 duration = addLapTime(QStringLiteral("_STOPWATCH_END"));
    // The laps remain readable after this, but the next addLapTime() starts a new measurement.
    _timer.invalidate();
    return duration;
}

void StopWatch::reset()
{
    _timer.invalidate();
    _startTime.setMSecsSinceEpoch(0);
    _lapTimes.clear();
}

quint64 StopWatch::addLapTime(const QString &lapName)
{
    if (!_timer.isValid())
        start();
    const quint64 t = quint64(_timer.elapsed());
    // A repeated name overwrites the earlier lap.
    _lapTimes[lapName] = t;
    return t;
}

QDateTime StopWatch::startTime() const
{
    return _startTime;
}

QDateTime StopWatch::timeOfLap(const QString &lapName) const
{
    const quint64 t = durationOfLap(lapName);
    // 0 stands for an unknown lap, so a lap taken within the first millisecond gives an invalid
    // time as well.
    if (t)
        return _startTime.addMSecs(qint64(t));
    return QDateTime();
}

quint64 StopWatch::durationOfLap(const QString &lapName) const
{
    return _lapTimes.value(lapName, 0);
}

} // namespace Utility
} // namespace VYC
