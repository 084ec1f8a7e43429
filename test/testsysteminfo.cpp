/*
 * Compares the system helpers in Utility with a second source for the same fact: the id command,
 * QStorageInfo, strerror and constants worked out by hand. The helpers are called as plain
 * functions and the class keeps no state, so the tests do not depend on their order. The later
 * tests are table driven: Qt Test calls the _data function once, then the test of the same name
 * for each row.
 */
#include <QtTest>

#include "platform/systeminfo.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

using namespace VYC;

class TestSystemInfo : public QObject
{
    Q_OBJECT

private slots:
    void userNameIsTheLoginName()
    {
        QProcess id;
        id.start(QStringLiteral("id"), { QStringLiteral("-un") });
        QVERIFY(id.waitForFinished(30000));
        QCOMPARE(Utility::getCurrentUserName(), QString::fromLocal8Bit(id.readAllStandardOutput()).trimmed());
    }

    void freeSpaceMatchesTheVolume()
    {
        QTemporaryDir dir;
        // Read directly before the QStorageInfo figure, because a write between the two readings
        // counts as drift in the comparison.
        const qint64 free = Utility::freeDiskSpace(dir.path());
        QVERIFY(free > 0);
        const qint64 expected = QStorageInfo(dir.path()).bytesAvailable();
        // Others may write meanwhile; allow a few megabytes of drift.
        QVERIFY2(qAbs(free - expected) < 64 * 1024 * 1024, qPrintable(QStringLiteral("%1 vs %2").arg(free).arg(expected)));
        // A path that does not exist must give -1, which a caller can tell apart from a full
        // volume with 0 bytes free.
        QCOMPARE(Utility::freeDiskSpace(dir.filePath(QStringLiteral("missing/folder"))), qint64(-1));
    }

    void errorTexts_data()
    {
        QTest::addColumn<long>("code");
        QTest::addColumn<QString>("prefix");

        QTest::newRow("5") << long(5) << QStringLiteral("LinuxError: 5: ");
        // EACCES is 13 on Linux, so the d in the prefix shows that the code is printed in
        // hexadecimal. A code of 5 looks the same in both bases and would not show it.
        QTest::newRow("hexadecimal") << long(EACCES) << QStringLiteral("LinuxError: d: ");
        QTest::newRow("negative") << long(-2) << QStringLiteral("LinuxError: -2: ");
    }
    void errorTexts()
    {
        QFETCH(long, code);
        QFETCH(QString, prefix);
        const QString text = Utility::formatWinError(code);
        QVERIFY2(text.startsWith(prefix), qPrintable(text));
        QVERIFY(text.size() > prefix.size());
        QVERIFY(!text.endsWith(QLatin1Char('\n')));
        if (code > 0)
            QCOMPARE(text.mid(prefix.size()), QString::fromLocal8Bit(std::strerror(int(code))));
    }

    void driveRoots_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("isRoot");

        QTest::newRow("D:") << QStringLiteral("D:") << true;
        QTest::newRow("D:\\") << QStringLiteral("D:\\") << true;
        QTest::newRow("d:/") << QStringLiteral("d:/") << true;
        QTest::newRow("D:\\x") << QStringLiteral("D:\\x") << false;
        QTest::newRow("1:") << QStringLiteral("1:") << false;
        QTest::newRow("server share") << QStringLiteral("\\\\server") << false;
        QTest::newRow("slash") << QStringLiteral("/") << false;
        QTest::newRow("D:x") << QStringLiteral("D:x") << false;
    }
    void driveRoots()
    {
        QFETCH(QString, path);
        QFETCH(bool, isRoot);
        QCOMPARE(Utility::isPathWindowsDrivePartitionRoot(path), isRoot);
    }

    void fileTimes_data()
    {
        QTest::addColumn<qint64>("unixTime");
        QTest::addColumn<qint64>("fileTime");

        QTest::newRow("epoch") << qint64(0) << qint64(116444736000000000LL);
        // File times count 100 ns steps from 1601, which lies 11644473600 s before the Unix epoch:
        // (4102444800 + 11644473600) * 10000000 = 157469184000000000.
        QTest::newRow("2100") << qint64(4102444800LL) << qint64(157469184000000000LL);
        QTest::newRow("2038 limit") << qint64(2147483648LL) << qint64(137919572480000000LL);
    }
    void fileTimes()
    {
        QFETCH(qint64, unixTime);
        QFETCH(qint64, fileTime);

        FILETIME ft;
        Utility::UnixTimeToFiletime(unixTime, &ft);
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined.
        QCOMPARE((qint64(ft.dwHighDateTime) << 32) | qint64(ft.dwLowDateTime), fileTime);

        LARGE_INTEGER li;
        Utility::UnixTimeToLargeIntegerFiletime(unixTime, &li);
        QCOMPARE(li.QuadPart, fileTime);

        LARGE_INTEGER copied;
        copied.QuadPart = 0;
        Utility::FiletimeToLargeIntegerFiletime(&ft, &copied);
        QCOMPARE(copied.QuadPart, fileTime);
    }
};

QTEST_GUILESS_MAIN(TestSystemInfo)
#include "testsysteminfo.moc"
