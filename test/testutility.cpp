/*
 * Runs QtTest slots against the helpers in Utility and compares their results with exact texts and
 * numbers. A slot ending in _data fills a table of rows, and QtTest then calls the slot of the
 * same name once for each row. The conflict name tests share one fixed UTC time, and the number
 * texts rely on the default locale set before the first test. The program also serves as its own
 * child process: given one special argument, main prints a single setting and leaves before QtTest
 * starts, and one test launches the executable again in that way.
 */
#include <QtTest>

#include "utility.h"
#include "version.h"

#include <cstdio>

using namespace VYC;

namespace {
// Shared by main and by the test that starts the child, so both sides agree on the spelling. If
// they differed, the child would run as an ordinary test program instead of printing the setting.
const char printCasePreservingArg[] = "--print-case-preserving";

// The moment that the expected conflict names spell out as "2023-08-19 140509". It is given in UTC
// so that the time zone of the machine cannot shift the digits.
QDateTime conflictTime()
{
    // Minute 5 and second 9 are below ten, so the expected "140509" also shows that each part is
    // padded to two digits.
    return QDateTime(QDate(2023, 8, 19), QTime(14, 5, 9), Qt::UTC);
}
}

class TestUtility : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Texts such as "1,023 B" and "1.5 MB" need the comma and the point of US English.
        // QLocale::setDefault leaves QLocale::system() alone, which is why compactDouble has to
        // check the system locale itself.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // The rows fix where the marker goes, which is before the last dot of the last path component,
    // and what happens to the user name inside it.
    void conflictNameKeepsExtension_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("expected");

        // Brackets in the user name turn into underscores, so "Ann (HR)" becomes "Ann _HR_" and
        // cannot be confused with the brackets of the marker. Of the two dots, the last one starts
        // the extension, so "Report.final" stays together.
        QTest::newRow("user with brackets")
            << QStringLiteral("dir/Report.final.docx") << QStringLiteral("Ann (HR)")
            << QStringLiteral("dir/Report.final (conflicted copy Ann _HR_ 2023-08-19 140509).docx");
        QTest::newRow("no user") << QStringLiteral("a.txt") << QString()
                                 << QStringLiteral("a (conflicted copy 2023-08-19 140509).txt");
        // Slash and colon are dropped rather than replaced, so "x/y:z" leaves "xyz". A slash that
        // stayed would split the name into a folder and a file.
        QTest::newRow("user with unsafe characters")
            << QStringLiteral("a.txt") << QStringLiteral("x/y:z")
            << QStringLiteral("a (conflicted copy xyz 2023-08-19 140509).txt");
        // Nothing is left of "/:", and the result must then equal the one for no user at all,
        // without a doubled blank after "copy".
        QTest::newRow("user made only of unsafe characters")
            << QStringLiteral("a.txt") << QStringLiteral("/:")
            << QStringLiteral("a (conflicted copy 2023-08-19 140509).txt");
        // The dot belongs to the folder "a.b". Taking it for the start of an extension would put
        // the marker into the folder name and point to another directory.
        QTest::newRow("dot only in a directory name") << QStringLiteral("a.b/c") << QString()
                                                      << QStringLiteral("a.b/c (conflicted copy 2023-08-19 140509)");
        // A leading dot does not start an extension. Otherwise the whole name ".profile" would
        // count as extension and the marker would come first.
        QTest::newRow("dot file") << QStringLiteral(".profile") << QString()
                                  << QStringLiteral(".profile (conflicted copy 2023-08-19 140509)");
        // The same rule below a folder: the dot is at index 2 of the path, yet it is still the
        // first character of the file name.
        QTest::newRow("dot file in a folder") << QStringLiteral("d/.profile") << QString()
                                              << QStringLiteral("d/.profile (conflicted copy 2023-08-19 140509)");
        QTest::newRow("no dot") << QStringLiteral("Makefile") << QString()
                                << QStringLiteral("Makefile (conflicted copy 2023-08-19 140509)");
    }
    void conflictNameKeepsExtension()
    {
        QFETCH(QString, path);
        QFETCH(QString, user);
        QFETCH(QString, expected);

        const QString name = Utility::makeConflictFileName(path, conflictTime(), user);
        QCOMPARE(name, expected);
        // Generated names must be recognised again by the detection function, so a change to the
        // marker has to be made on both sides.
        QVERIFY(Utility::isConflictFile(name));
        // An ordinary conflict copy is not a case clash. The reverse does not hold, as a case
        // clash name counts as both.
        QVERIFY(!Utility::isCaseClashConflictFile(name));
    }

    // The name shows the clock time of the QDateTime as passed and does not convert it to UTC
    // first.
    void conflictNameUsesTheGivenTimeZone()
    {
        const QDateTime utc = conflictTime();
        // The same instant seen at an offset of 7200 seconds: 14:05:09 becomes 16:05:09, hence
        // "160509" in the expected name. A conversion to UTC inside the function would give
        // "140509" and fail here.
        const QDateTime plusTwo = utc.toOffsetFromUtc(2 * 3600);
        QCOMPARE(Utility::makeConflictFileName(QStringLiteral("a.txt"), plusTwo, QString()),
            QStringLiteral("a (conflicted copy 2023-08-19 160509).txt"));
    }

    // The marker follows the same placement rule as in conflict copies. The second row has its dot
    // in the folder "a.d", so the marker goes to the end of the name.
    void caseClashNameKeepsExtension_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");

        QTest::newRow("extension") << QStringLiteral("a/Doc.txt") << QStringLiteral("a/Doc (case clash from 2023-08-19 140509).txt");
        QTest::newRow("no extension") << QStringLiteral("a.d/Doc") << QStringLiteral("a.d/Doc (case clash from 2023-08-19 140509)");
    }
    void caseClashNameKeepsExtension()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);

        const QString name = Utility::makeCaseClashConflictFileName(path, conflictTime());
        QCOMPARE(name, expected);
        QVERIFY(Utility::isCaseClashConflictFile(name));
        // Case clash names are a subset of conflict names, so code that wants to tell the two
        // apart has to ask isCaseClashConflictFile as well.
        QVERIFY(Utility::isConflictFile(name));
    }

    // Pairs of expected answers for both detection functions. The values true and false for
    // conflict and case clash occur in three combinations; a case clash that is no conflict is not
    // among them.
    void conflictFilesAreRecognisedByTheirLastComponent_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("conflict");
        QTest::addColumn<bool>("caseClash");

        QTest::newRow("plain") << QStringLiteral("dir/file.txt") << false << false;
        QTest::newRow("copy form") << QStringLiteral("file (conflicted copy 2023-01-01 101010).txt") << true << false;
        // A second spelling is recognised too, with "_conflict-" and a date joined by hyphens,
        // although makeConflictFileName produces the bracketed form in these tests.
        QTest::newRow("tag form") << QStringLiteral("d/file_conflict-20230101-101010.txt") << true << false;
        QTest::newRow("case clash") << QStringLiteral("d/f (case clash from 2023-01-01 101010)") << true << true;
        // A file inside a folder that is itself a conflict copy is an ordinary file. Searching the
        // whole path for the marker would wrongly flag everything below such a folder.
        QTest::newRow("marker in a folder only") << QStringLiteral("dir (conflicted copy 2023)/file.txt") << false << false;
        QTest::newRow("case clash in a folder only") << QStringLiteral("x (case clash from 1)/f") << false << false;
        // The capital letters keep this name from matching, so a user's own file with a similar
        // title is not taken for a conflict.
        QTest::newRow("markers are case-sensitive") << QStringLiteral("f (Conflicted Copy 1).txt") << false << false;
    }
    void conflictFilesAreRecognisedByTheirLastComponent()
    {
        QFETCH(QString, path);
        QFETCH(bool, conflict);
        QFETCH(bool, caseClash);

        QCOMPARE(Utility::isConflictFile(path), conflict);
        QCOMPARE(Utility::isCaseClashConflictFile(path), caseClash);
    }

    // Recovery works on both spellings of the marker. It removes the marker and, in the bracketed
    // form, the user name and time with it, then joins the stem to the extension.
    void conflictBaseNameIsRecovered_data()
    {
        QTest::addColumn<QByteArray>("conflictName");
        QTest::addColumn<QByteArray>("baseName");

        QTest::newRow("copy form") << QByteArray("file (conflicted copy 2023-01-01 101010).txt") << QByteArray("file.txt");
        QTest::newRow("copy form with user")
            << QByteArray("dir/Report.final (conflicted copy Ann _HR_ 2023-08-19 140509).docx") << QByteArray("dir/Report.final.docx");
        QTest::newRow("copy form without extension") << QByteArray("a.b/c (conflicted copy 2023-08-19 140509)") << QByteArray("a.b/c");
        QTest::newRow("tag form") << QByteArray("file_conflict-20230101-101010.txt") << QByteArray("file.txt");
        // The dot in "d.x" precedes the marker, so it must not be searched for as an extension.
        // The marker and all that follows it are cut off, leaving "d.x/file".
        QTest::newRow("tag form without extension") << QByteArray("d.x/file_conflict-20230101-101010") << QByteArray("d.x/file");
        // A name without a marker gives an empty result and not the name itself, so an empty
        // return value means that no base name could be derived.
        QTest::newRow("no marker") << QByteArray("file.txt") << QByteArray();
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }
    void conflictBaseNameIsRecovered()
    {
        QFETCH(QByteArray, conflictName);
        QFETCH(QByteArray, baseName);

        QCOMPARE(Utility::conflictFileBaseNameFromPattern(conflictName), baseName);
    }

    // Makes a conflict name and takes it apart again, which ties the two functions together
    // without spelling out the name in between.
    void conflictNameRoundTrips_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("user");

        QTest::newRow("plain") << QStringLiteral("a/b/c.pdf") << QString();
        // Two dots and brackets at once: the name in between is "notes.tar (conflicted copy Bo _x_
        // 2023-08-19 140509).gz", and removing the marker has to give back "notes.tar.gz".
        QTest::newRow("user") << QStringLiteral("notes.tar.gz") << QStringLiteral("Bo (x)");
        QTest::newRow("no extension") << QStringLiteral("a.b/README") << QStringLiteral("me");
    }
    void conflictNameRoundTrips()
    {
        QFETCH(QString, path);
        QFETCH(QString, user);

        const QString name = Utility::makeConflictFileName(path, conflictTime(), user);
        // The maker works on QString and the recovery on bytes, so the name is converted to UTF-8
        // and back for the comparison with the path.
        QCOMPARE(QString::fromUtf8(Utility::conflictFileBaseNameFromPattern(name.toUtf8())), path);
    }

    void userAgentNamesThisBuild()
    {
        // Version, build number and platform are written out as literals, so this text has to be
        // updated when they change, and it matches a Linux build. The five values are filled in by
        // one arg() call, so a percent sign inside a value is not taken for another placeholder.
        const QString expected = QStringLiteral("Mozilla/5.0 (Linux) ostrel/3.9.3stable-Linux (build 20230819) (%1, %2-%3 ClientArchitecture: %4 OsArchitecture: %5)")
                                     .arg(QCoreApplication::applicationName(), QSysInfo::productType(), QSysInfo::kernelVersion(),
                                         QSysInfo::buildCpuArchitecture(), QSysInfo::currentCpuArchitecture());
        QCOMPARE(Utility::userAgentString(), expected.toLatin1());
        // Ties the literal above to the version macro: the user agent must also carry the full
        // version text as defined in the header.
        QVERIFY(Utility::userAgentString().contains(BRENNOVA_VERSION_FULL));

        // The readable form names the machine instead of the application. It is compared as UTF-8
        // bytes, while the full user agent is compared as Latin-1.
        QCOMPARE(Utility::friendlyUserAgentString(),
            QStringLiteral("%1 (Desktop Client - Linux)").arg(QSysInfo::machineHostName()).toUtf8());
    }

    // Units grow by a factor of 1024. The rows show whole numbers for B and KB, one decimal for
    // small MB and GB values, and no trailing ".0".
    void octetsAreShownInBinaryUnits_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");

        QTest::newRow("zero") << qint64(0) << QStringLiteral("0 B");
        QTest::newRow("500") << qint64(500) << QStringLiteral("500 B");
        QTest::newRow("1023 grouped") << qint64(1023) << QStringLiteral("1,023 B");
        QTest::newRow("1 KB") << qint64(1024) << QStringLiteral("1 KB");
        // 1536 / 1024 is 1.5, shown as 2 because KB has no decimals. 1434 / 1024 is about 1.4 and
        // goes down to 1.
        QTest::newRow("1.5 KB rounds up") << qint64(1536) << QStringLiteral("2 KB");
        QTest::newRow("1.4 KB rounds down") << qint64(1434) << QStringLiteral("1 KB");
        QTest::newRow("1.5 MB") << qint64(1572864) << QStringLiteral("1.5 MB");
        QTest::newRow("10 MB exactly") << qint64(10485760) << QStringLiteral("10 MB");
        // 10800000 / 1048576 is about 10.3, yet the text is "10 MB", whereas 1.5 MB keeps its
        // decimal. The decimal is dropped for the larger value.
        QTest::newRow("10.3 MB") << qint64(10800000) << QStringLiteral("10 MB");
        QTest::newRow("1 GB") << qint64(1073741824) << QStringLiteral("1 GB");
        QTest::newRow("2.5 GB") << qint64(2684354560) << QStringLiteral("2.5 GB");
        // GB is the largest unit used here, so 1500 GB is grouped with a comma instead of moving
        // to a larger unit. The cast of the first factor makes the product 64 bits wide; as int it
        // would overflow.
        QTest::newRow("1500 GB grouped") << qint64(1500) * 1073741824 << QStringLiteral("1,500 GB");
    }
    void octetsAreShownInBinaryUnits()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(Utility::octetsToString(bytes), text);
    }

    // One unit is picked from the size of the value, and the value is then rounded to the nearest
    // whole number of that unit.
    void durationsInOneUnit_data()
    {
        QTest::addColumn<quint64>("msecs");
        QTest::addColumn<QString>("text");

        QTest::newRow("zero") << quint64(0) << QStringLiteral("0 second(s)");
        QTest::newRow("half a second rounds up") << quint64(500) << QStringLiteral("1 second(s)");
        // 90000 / 60000 is 1.5 minutes, which rounds up to 2.
        QTest::newRow("one and a half minutes") << quint64(90000) << QStringLiteral("2 minute(s)");
        // 59999 ms is below the 60000 of a minute, so seconds are chosen first, and 59.999 then
        // rounds to 60. Choosing the unit after rounding would give "1 minute(s)" instead.
        QTest::newRow("just under a minute") << quint64(59999) << QStringLiteral("60 second(s)");
        QTest::newRow("two days") << quint64(2 * 86400000ULL) << QStringLiteral("2 day(s)");
        // 31536000000 ms is 365 days of 86400000 ms. The value does not fit into 32 bits, hence
        // the 64-bit literal.
        QTest::newRow("a year") << quint64(31536000000ULL) << QStringLiteral("1 year(s)");
    }
    void durationsInOneUnit()
    {
        QFETCH(quint64, msecs);
        QFETCH(QString, text);
        QCOMPARE(Utility::durationToDescriptiveString1(msecs), text);
    }

    // The first unit is cut down to a whole number and the rest is shown in the next smaller unit,
    // unless that rest is zero.
    void durationsInTwoUnits_data()
    {
        QTest::addColumn<quint64>("msecs");
        QTest::addColumn<QString>("text");

        QTest::newRow("hour and a half") << quint64(5400000) << QStringLiteral("1 hour(s) 30 minute(s)");
        QTest::newRow("whole hour") << quint64(3600000) << QStringLiteral("1 hour(s)");
        // The result is 59 where the version with one unit says 60. The leading number is cut here
        // and not rounded, and below seconds there is no unit to show the remaining 999 ms.
        QTest::newRow("seconds have no smaller unit") << quint64(59999) << QStringLiteral("59 second(s)");
        QTest::newRow("minute and a half") << quint64(90000) << QStringLiteral("1 minute(s) 30 second(s)");
        // 7199999 ms is 1 hour and a rest of 3599999 ms, which rounds to 60 minutes. That has to
        // carry into the hours and give "2 hour(s)", not "1 hour(s) 60 minute(s)".
        QTest::newRow("remainder rounding fills the hour") << quint64(7199999) << QStringLiteral("2 hour(s)");
        QTest::newRow("day and a bit") << quint64(86400000ULL + 3 * 3600000ULL) << QStringLiteral("1 day(s) 3 hour(s)");
    }
    void durationsInTwoUnits()
    {
        QFETCH(quint64, msecs);
        QFETCH(QString, text);
        QCOMPARE(Utility::durationToDescriptiveString2(msecs), text);
    }

    // Positive numbers are seconds in the past, negative ones lie ahead of the reference time.
    void timeAgo_data()
    {
        QTest::addColumn<qint64>("secondsAgo");
        QTest::addColumn<QString>("text");

        QTest::newRow("3 s") << qint64(3) << QStringLiteral("now");
        QTest::newRow("exactly now") << qint64(0) << QStringLiteral("now");
        // Ages of under a minute that are no longer "now" are shown as one minute and not as "0m".
        // The change happens somewhere between 3 and 10 seconds.
        QTest::newRow("10 s") << qint64(10) << QStringLiteral("1m");
        QTest::newRow("30 s rounds to a minute") << qint64(30) << QStringLiteral("1m");
        QTest::newRow("5 min") << qint64(300) << QStringLiteral("5m");
        QTest::newRow("2 h") << qint64(7200) << QStringLiteral("2h");
        QTest::newRow("23 h") << qint64(23 * 3600) << QStringLiteral("23h");
        QTest::newRow("3 days") << qint64(3 * 86400) << QStringLiteral("3d");
        QTest::newRow("tomorrow") << qint64(-86400) << QStringLiteral("in the future");
        // One second ahead already counts as the future, while a difference of zero is still
        // "now".
        QTest::newRow("one second ahead") << qint64(-1) << QStringLiteral("in the future");
    }
    void timeAgo()
    {
        QFETCH(qint64, secondsAgo);
        QFETCH(QString, text);

        // Noon, and just after midnight: an age is the time gone by,
        // whatever dates it crosses.
        for (const QTime &at : { QTime(12, 0), QTime(0, 1) }) {
            // With the reference at 00:01, an age of 300 seconds starts on the day before, at
            // 23:56. Counting calendar days would call that one day, but the expected text stays
            // "5m".
            const QDateTime reference(QDate(2023, 8, 19), at, Qt::UTC);
            QCOMPARE(Utility::timeAgoInWords(reference.addSecs(-secondsAgo), reference), text);
            // The same ages measured in local time, since the result may not depend on which time
            // zone the two values are given in.
            const QDateTime local(QDate(2023, 8, 19), at, Qt::LocalTime);
            QCOMPARE(Utility::timeAgoInWords(local.addSecs(-secondsAgo), local), text);
        }
    }

    void timeAgoDefaultsToNow()
    {
        // Leaves out the second argument so that the current time is used. An hour of margin keeps
        // the result the same however slowly the test runs.
        QCOMPARE(Utility::timeAgoInWords(QDateTime::currentDateTimeUtc().addSecs(3600)), QStringLiteral("in the future"));
    }

    // Trailing zeros after the decimal point are removed, and so is a point with nothing left
    // behind it.
    void compactDouble_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("precision");
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("text");

        QTest::newRow("integer") << 10.0 << 0 << QString() << QStringLiteral("10");
        // Removing zeros has to stop at the decimal point: "10.00" becomes "10" and must not
        // shrink further to "1".
        QTest::newRow("integer with zero before the point") << 10.0 << 2 << QString() << QStringLiteral("10");
        QTest::newRow("half") << 0.5 << 2 << QString() << QStringLiteral("0.5");
        QTest::newRow("unit") << 1.5 << 2 << QStringLiteral("GB") << QStringLiteral("1.5 GB");
        QTest::newRow("two point oh") << 2.0 << 1 << QString() << QStringLiteral("2");
        QTest::newRow("rounded") << 1.256 << 2 << QString() << QStringLiteral("1.26");
    }
    void compactDouble()
    {
        QFETCH(double, value);
        QFETCH(int, precision);
        QFETCH(QString, unit);
        QFETCH(QString, text);
        // The expected texts use a point, and the default locale set in initTestCase has no
        // influence on the system locale. The check skips the current row instead of reporting a
        // failure on such machines.
        if (QLocale::system().decimalPoint() != QLatin1Char('.'))
            QSKIP("needs a system locale with '.' as decimal point");
        QCOMPARE(Utility::compactFormatDouble(value, precision, unit), text);
    }

    // Strips a pair of enclosing quotes and the "-gzip" suffix, and the suffix is found whether or
    // not quotes surround it.
    void etagsAreNormalised_data()
    {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("normal");

        QTest::newRow("quoted gzip") << QByteArray("\"5f3e-gzip\"") << QByteArray("5f3e");
        QTest::newRow("bare gzip") << QByteArray("5f3e-gzip") << QByteArray("5f3e");
        QTest::newRow("quoted") << QByteArray("\"5f3e\"") << QByteArray("5f3e");
        QTest::newRow("plain") << QByteArray("5f3e") << QByteArray("5f3e");
        // A weak tag starts with W and not with a quote, so it has no enclosing pair and comes
        // back unchanged, quotes included.
        QTest::newRow("weak kept") << QByteArray("W/\"x\"") << QByteArray("W/\"x\"");
        // A lone quote is both the first and the last character. Without a check of the length,
        // removing a pair would take two characters from a string of one.
        QTest::newRow("single quote mark") << QByteArray("\"") << QByteArray("\"");
        QTest::newRow("empty quotes") << QByteArray("\"\"") << QByteArray();
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }
    void etagsAreNormalised()
    {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, normal);
        QCOMPARE(Utility::normalizeEtag(etag), normal);
    }

    void fingerprints_data()
    {
        QTest::addColumn<QByteArray>("hex");
        QTest::addColumn<bool>("colons");
        QTest::addColumn<QString>("text");

        QTest::newRow("spaces") << QByteArray("a1b2c3") << false << QStringLiteral("a1 b2 c3");
        QTest::newRow("colons") << QByteArray("a1b2c3") << true << QStringLiteral("a1:b2:c3");
        // Digits are taken two at a time. The "c" of "a1b2c" has no partner and is left out, and
        // no separator is left hanging at the end.
        QTest::newRow("odd last dropped") << QByteArray("a1b2c") << true << QStringLiteral("a1:b2");
        QTest::newRow("empty") << QByteArray() << true << QString();
    }
    void fingerprints()
    {
        QFETCH(QByteArray, hex);
        QFETCH(bool, colons);
        QFETCH(QString, text);
        QCOMPARE(Utility::formatFingerprint(hex, colons), text);
    }

    // Reserved, control and format characters are removed without a replacement, so different
    // names can end up the same.
    void namesAreSanitised_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("sane");

        QTest::newRow("all nine reserved") << QStringLiteral("a/b?c<d>e\\f:g*h|i\"j") << QStringLiteral("abcdefghij");
        QTest::newRow("control characters") << QStringLiteral("a\tb\nc\u0007d") << QStringLiteral("abcd");
        // A zero width space, a right-to-left override and a byte order mark. They are invisible
        // and could make two names look alike or show an extension in the wrong place.
        QTest::newRow("format characters") << QStringLiteral("a\u200Bb\u202Ec\uFEFF") << QStringLiteral("abc");
        // U+E0001 takes two UTF-16 units, so testing one QChar at a time would see two surrogates
        // and miss the format character.
        QTest::newRow("format character outside the BMP") << QString::fromUcs4(U"x\U000E0001y") << QStringLiteral("xy");
        // The emoji is a surrogate pair as well, and it must survive. Dropping all surrogates
        // would therefore not be a way to pass the row above.
        QTest::newRow("other scripts and emoji kept") << QStringLiteral("Grüße 日本 \U0001F600") << QStringLiteral("Grüße 日本 \U0001F600");
        // Brackets are legal in file names and stay here. Their change to underscores in conflict
        // names is a separate step.
        QTest::newRow("brackets kept") << QStringLiteral("Ann (HR)") << QStringLiteral("Ann (HR)");
    }
    void namesAreSanitised()
    {
        QFETCH(QString, name);
        QFETCH(QString, sane);
        QCOMPARE(Utility::sanitizeForFileName(name), sane);
    }

    void filenamesSortNaturally()
    {
        // Digits compare by value, so 2 comes before 10, and case is ignored, so "File2" lands
        // between "file1" and "file10". Plain character order would put "File2" first.
        QStringList names = { QStringLiteral("file10"), QStringLiteral("File2"), QStringLiteral("file1"), QStringLiteral("a") };
        Utility::sortFilenames(names);
        QCOMPARE(names, QStringList({ QStringLiteral("a"), QStringLiteral("file1"), QStringLiteral("File2"), QStringLiteral("file10") }));

        // A long list, which is sorted another way, in the same order.
        QStringList expected;
        // Numbers divisible by 3 get a capital D, giving dir1, dir2, Dir3, dir4. A comparison that
        // respects case would pull all the capitals to the front.
        for (int i = 1; i <= 300; ++i)
            expected << (i % 3 ? QStringLiteral("dir%1") : QStringLiteral("Dir%1")).arg(i);
        QStringList shuffled = expected;
        std::reverse(shuffled.begin(), shuffled.end());
        // After reversing, index 120 holds Dir180, so the list now runs from 180 down to 1 and
        // then from 300 down to 181. It is neither sorted nor simply reversed.
        std::rotate(shuffled.begin(), shuffled.begin() + 120, shuffled.end());
        Utility::sortFilenames(shuffled);
        QCOMPARE(shuffled, expected);
    }

    // Equality is decided on the resolved location, so links and ".." parts in the paths do not
    // matter.
    void fileNamesEqualComparesRealPaths()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString real = dir.filePath(QStringLiteral("Real"));
        QVERIFY(QDir().mkpath(real));
        QVERIFY(QFile::link(real, dir.filePath(QStringLiteral("link"))));

        QVERIFY(Utility::fileNamesEqual(real, dir.filePath(QStringLiteral("link"))));
        QVERIFY(Utility::fileNamesEqual(real, dir.filePath(QStringLiteral("Real/../Real"))));
        QVERIFY(!Utility::fileNamesEqual(real, dir.path()));
        // A missing first path is never equal, not even to itself.
        const QString missing = dir.filePath(QStringLiteral("missing"));
        QVERIFY(!Utility::fileNamesEqual(missing, missing));
        // Whether "real" and "Real" are the same depends on a setting read from the environment of
        // this process, so the check is left out when case is to be ignored.
        if (!Utility::fsCasePreserving()) {
            QVERIFY(!Utility::fileNamesEqual(real, dir.filePath(QStringLiteral("real"))));
        }
    }

    // The slot that uses these rows stands further down, after the tests for single path segments.
    void urlPathsAreJoinedWithOneSlash_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("append");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("expected");

        QTest::newRow("both slashes") << QStringLiteral("https://h/remote.php/") << QStringLiteral("/files") << QString()
                                      << QStringLiteral("https://h/remote.php/files");
        QTest::newRow("no slash") << QStringLiteral("https://h/remote.php") << QStringLiteral("files") << QString()
                                  << QStringLiteral("https://h/remote.php/files");
        QTest::newRow("one slash") << QStringLiteral("https://h/remote.php/") << QStringLiteral("files") << QString()
                                   << QStringLiteral("https://h/remote.php/files");
        // With nothing to append, no slash is added to "/a", but the query is still replaced and
        // not merged: "x=1" gives way to "y=2".
        QTest::newRow("empty path keeps path, replaces query")
            << QStringLiteral("https://h/a?x=1") << QString() << QStringLiteral("y=2") << QStringLiteral("https://h/a?y=2");
        QTest::newRow("empty query removes query") << QStringLiteral("https://h/a?x=1") << QStringLiteral("b") << QString()
                                                   << QStringLiteral("https://h/a/b");
        // The appended text is a raw path and not an encoded one. Its slash separates segments,
        // while "#", "?" and "%" are data and become %23, %3F and %25. Unencoded, the first two
        // would end the path early.
        QTest::newRow("special characters are encoded")
            << QStringLiteral("https://h/dav") << QStringLiteral("a b/c#d?e%f") << QString()
            << QStringLiteral("https://h/dav/a%20b/c%23d%3Fe%25f");
        QTest::newRow("encoded base stays encoded") << QStringLiteral("https://h/a%20b/") << QStringLiteral("c") << QString()
                                                    << QStringLiteral("https://h/a%20b/c");
        // "a%2Fb" is one segment containing a slash. Decoding the base and encoding it again would
        // turn it into two segments and name another resource.
        QTest::newRow("encoded slash in the base stays one segment")
            << QStringLiteral("https://h/files/a%2Fb/") << QStringLiteral("c d") << QString()
            << QStringLiteral("https://h/files/a%2Fb/c%20d");
        // In a relative reference "a:b" would read as scheme "a", so the colon must not reach a
        // URL parser without a path in front of it.
        QTest::newRow("colon in the first appended segment") << QStringLiteral("https://h") << QStringLiteral("a:b") << QString()
                                                             << QStringLiteral("https://h/a:b");
    }

    // Unlike concatUrlPath, the name is one unit here, so a slash in it is data and becomes %2F.
    // An empty expectation means that the result must be an invalid URL.
    void namesBecomeOnePathSegment_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected"); // empty: refused

        QTest::newRow("plain") << QStringLiteral("alice") << QStringLiteral("https://h/users/alice");
        QTest::newRow("mail address") << QStringLiteral("a.b+c@example.org") << QStringLiteral("https://h/users/a.b+c@example.org");
        QTest::newRow("slash") << QStringLiteral("a/b") << QStringLiteral("https://h/users/a%2Fb");
        QTest::newRow("query and fragment") << QStringLiteral("a?b#c") << QStringLiteral("https://h/users/a%3Fb%23c");
        QTest::newRow("percent and blank") << QStringLiteral("50% x") << QStringLiteral("https://h/users/50%25%20x");
        QTest::newRow("non-ASCII") << QStringLiteral("jürgen") << QStringLiteral("https://h/users/j%C3%BCrgen");
        QTest::newRow("dots inside") << QStringLiteral("...a") << QStringLiteral("https://h/users/...a");
        // cannot stand as a segment
        QTest::newRow("empty") << QString() << QString();
        // URL rules treat "." and ".." as steps within the path, so they would vanish or lead to
        // the parent instead of naming an entry. They are refused for that reason, while "...a" is
        // an ordinary name.
        QTest::newRow("dot") << QStringLiteral(".") << QString();
        QTest::newRow("dot dot") << QStringLiteral("..") << QString();
    }
    void namesBecomeOnePathSegment()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        const QUrl url = Utility::urlWithPathSegment(QUrl(QStringLiteral("https://h/users")), name);
        QCOMPARE(url.isValid(), !expected.isEmpty());
        if (!expected.isEmpty()) {
            QCOMPARE(url.toString(QUrl::FullyEncoded), expected);
            // "/users/alice" splits at the slashes into an empty part, "users" and "alice", which
            // makes 3. A slash left unencoded in the expected text would make 4.
            QCOMPARE(QUrl(expected).path(QUrl::FullyEncoded).split(QLatin1Char('/')).size(), 3);
        }
    }
    void urlPathsAreJoinedWithOneSlash()
    {
        QFETCH(QString, url);
        QFETCH(QString, append);
        QFETCH(QString, query);
        QFETCH(QString, expected);

        const QUrl result = Utility::concatUrlPath(QUrl(url), append, QUrlQuery(query));
        QCOMPARE(result.toString(QUrl::FullyEncoded), expected);
    }

    // The conversion takes seconds and must hold for values that do not fit into a signed 32-bit
    // time and for negative ones.
    void unixTimeConversions_data()
    {
        QTest::addColumn<qint64>("seconds");

        QTest::newRow("epoch") << qint64(0);
        // The same moment as conflictTime(), 14:05:09 UTC on 19 August 2023.
        QTest::newRow("2023") << qint64(1692453909);
        QTest::newRow("after 2038") << qint64(4102444800);
        QTest::newRow("before 1970") << qint64(-86400);
    }
    void unixTimeConversions()
    {
        QFETCH(qint64, seconds);
        const QDateTime dt = Utility::qDateTimeFromTime_t(seconds);
        QCOMPARE(dt.toMSecsSinceEpoch(), seconds * 1000);
        QCOMPARE(Utility::qDateTimeToTime_t(dt), seconds);
    }

    void randomValuesStayInRange()
    {
        for (int i = 0; i < 1000; ++i) {
            // A thousand draws cannot prove the range, but they would very likely show a wrong
            // bound or sign. Both limits, 0 and 32766, are allowed values.
            const int r = Utility::rand();
            QVERIFY2(r >= 0 && r <= 32766, qPrintable(QString::number(r)));
        }
    }

    void randomFileHasTheAskedSize()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("random"));
        // 300 is the size in bytes, and the file is read back below to check it.
        QVERIFY(Utility::writeRandomFile(path, 300));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray content = f.readAll();
        QCOMPARE(content.size(), 300);
        // The top bit is clear in all bytes, so the content stays within 0 to 127 and is valid
        // ASCII.
        for (char c : content)
            QVERIFY((uchar(c) & 0x80) == 0);

        // The parent folders do not exist and are not created, so the call has to report failure.
        QVERIFY(!Utility::writeRandomFile(dir.filePath(QStringLiteral("missing/dir/file")), 3));
    }

    // INT_MAX is 2147483647 and UINT_MAX 4294967295. The row with 3000000000 lies between them, so
    // it passes unchanged as unsigned and is cut to INT_MAX as int.
    void sizesAreClamped_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("asUint");
        QTest::addColumn<qint64>("asInt");

        QTest::newRow("small") << qint64(42) << qint64(42) << qint64(42);
        QTest::newRow("int max") << qint64(INT_MAX) << qint64(INT_MAX) << qint64(INT_MAX);
        QTest::newRow("3e9") << qint64(3000000000) << qint64(3000000000) << qint64(INT_MAX);
        QTest::newRow("uint max") << qint64(UINT_MAX) << qint64(UINT_MAX) << qint64(INT_MAX);
        QTest::newRow("above uint") << qint64(5000000000) << qint64(UINT_MAX) << qint64(INT_MAX);
    }
    void sizesAreClamped()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, asUint);
        QFETCH(qint64, asInt);

        // The functions write the limited value back into their argument as well as returning it.
        // Each call therefore gets its own copy, or a later one would start from a size that is
        // already cut.
        qint64 v1 = size;
        QCOMPARE(qint64(Utility::convertSizeToUint(v1)), asUint);
        QCOMPARE(v1, asUint);
        qint64 v2 = size;
        QCOMPARE(qint64(Utility::convertSizeToDWORD(v2)), asUint);
        qint64 v3 = size;
        QCOMPARE(qint64(Utility::convertSizeToInt(v3)), asInt);
        QCOMPARE(v3, asInt);
    }

    void stopWatchRecordsLaps()
    {
        Utility::StopWatch watch;
        // Asking for a lap that was never recorded is allowed: it gives 0 and an invalid time. A
        // duration of 0 alone does not tell whether the lap exists.
        QCOMPARE(watch.durationOfLap(QStringLiteral("unknown")), quint64(0));
        QVERIFY(!watch.timeOfLap(QStringLiteral("unknown")).isValid());

        // The first lap starts the watch.
        watch.addLapTime(QStringLiteral("start"));
        const QDateTime started = watch.startTime();
        QVERIFY(started.isValid());
        QCOMPARE(started.timeSpec(), Qt::UTC);

        // The macro repeats the call until at least 2 ms have passed, and each call records the
        // lap again. The duration is therefore read back from the watch afterwards and not taken
        // from the call.
        QTRY_VERIFY(watch.addLapTime(QStringLiteral("discovery")) >= 2);
        const quint64 discovery = watch.durationOfLap(QStringLiteral("discovery"));
        // Start time and lap duration have to add up exactly, to the millisecond, which holds when
        // the lap time is derived from these two values.
        QCOMPARE(watch.timeOfLap(QStringLiteral("discovery")), started.addMSecs(qint64(discovery)));

        const quint64 total = watch.stop();
        QVERIFY(total >= discovery);
        // Stopping records a last lap under this reserved name, so a caller should not use it for
        // a lap of its own.
        QCOMPARE(watch.durationOfLap(QStringLiteral("_STOPWATCH_END")), total);

        // After a reset the old laps are gone and the start time reads as 0 ms since the epoch.
        watch.reset();
        QCOMPARE(watch.durationOfLap(QStringLiteral("discovery")), quint64(0));
        QCOMPARE(watch.startTime().toMSecsSinceEpoch(), qint64(0));
    }

    void escapeQuotesHtml()
    {
        // The ampersand of the input is escaped once, and those produced by the other replacements
        // stay as they are: "<" gives "&lt;" and not "&amp;lt;".
        QCOMPARE(Utility::escape(QStringLiteral("<a href=\"x\">&</a>")),
            QStringLiteral("&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"));
    }

    // A number other than zero switches the setting on. Text that is not a number counts as off,
    // like an unset variable.
    void casePreservingFollowsTheEnvironmentAtLoad_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("printed");

        QTest::newRow("unset") << QString() << QByteArray("0");
        QTest::newRow("one") << QStringLiteral("1") << QByteArray("1");
        QTest::newRow("other number") << QStringLiteral("7") << QByteArray("1");
        QTest::newRow("zero") << QStringLiteral("0") << QByteArray("0");
        QTest::newRow("not a number") << QStringLiteral("yes") << QByteArray("0");
    }
    void casePreservingFollowsTheEnvironmentAtLoad()
    {
        QFETCH(QString, value);
        QFETCH(QByteArray, printed);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A value set in the shell that runs the tests would be inherited and spoil the "unset"
        // row, so the variable is removed before the row's own value goes in.
        env.remove(QStringLiteral("FERNWOLD_TEST_CASE_PRESERVING"));
        if (!value.isEmpty())
            env.insert(QStringLiteral("FERNWOLD_TEST_CASE_PRESERVING"), value);
        // The setting is taken from the environment when a process loads, so changing the variable
        // in this running process would not test it. A new process is needed for each row.
        QProcess child;
        child.setProcessEnvironment(env);
        // One argument besides the program name gives the child an argc of 2, which main checks
        // for.
        child.start(QCoreApplication::applicationFilePath(), { QString::fromLatin1(printCasePreservingArg) });
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        // The comparison is exact, so the child must print the digit alone, without a newline or
        // other output.
        QCOMPARE(child.readAllStandardOutput(), printed);
    }
};

// The child mode is handled before anything of QtTest runs, because QtTest would reject the
// unknown option and write its own text to the standard output.
int main(int argc, char *argv[])
{
    // Child mode: report the setting this process was loaded with.
    if (argc == 2 && qstrcmp(argv[1], printCasePreservingArg) == 0) {
        std::printf("%d", Utility::fsCasePreserving() ? 1 : 0);
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestUtility test;
    // Main is written by hand here, so this macro, which QTEST_MAIN would otherwise bring along,
    // has to be named. It tells QtTest where the source lies.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "testutility.moc"
