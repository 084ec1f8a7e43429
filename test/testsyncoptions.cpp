/*
 * Checks how SyncOptions gets its upload tuning and its file filter: built-in defaults first, then
 * environment variables, then a check that repairs the chunk sizes and the duration. Environment
 * variables belong to the whole process, so they are the one state these tests share, and they are
 * cleared before and after each test run. The table tests feed one row at a time through that path
 * and compare the resulting fields with the expected columns. The last tests set a file or path
 * pattern and match sample paths against the resulting expression.
 */
#include <QtTest>

#include "syncoptions.h"
#include "utility.h"
#include "vfs.h"

using namespace VYC;

namespace {

// A variable that a test sets must be listed here; otherwise its value would leak into the rows
// and tests that follow.
const char *const tuningVariables[] = {
    "FERNWOLD_CHUNK_SIZE",
    "FERNWOLD_MIN_CHUNK_SIZE",
    "FERNWOLD_MAX_CHUNK_SIZE",
    "FERNWOLD_TARGET_CHUNK_UPLOAD_DURATION",
    "FERNWOLD_MAX_PARALLEL",
};

} // namespace

class TestSyncOptions : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls a slot with this name before each test function and each data row. This also
    // removes values inherited from the shell that started the test.
    void init()
    {
        for (const char *name : tuningVariables)
            qunsetenv(name);
    }
    // Runs even after a failed check has left the test early, so the variable set by that row is
    // still removed.
    void cleanup() { init(); }

    void defaults()
    {
        // The environment is not read in this test, so these are the values of a freshly
        // constructed object. The later tables rely on the same numbers.
        SyncOptions options;
        QCOMPARE(options._newBigFolderSizeLimit, qint64(-1));
        QVERIFY(!options._confirmExternalStorage);
        QVERIFY(!options._moveFilesToTrash);
        // QVERIFY returns from the test on failure, which keeps the next line from dereferencing a
        // null pointer.
        QVERIFY(options._vfs);
        QCOMPARE(options._vfs->mode(), Vfs::Off);
        QCOMPARE(options._initialChunkSize, qint64(10000000));
        QCOMPARE(options._minChunkSize, qint64(1000000));
        QCOMPARE(options._maxChunkSize, qint64(1000000000));
        QCOMPARE(options._targetChunkUploadDuration.count(), qint64(60000));
        QCOMPARE(options._parallelNetworkJobs, 6);
        // No filter until a pattern is set.
        QVERIFY(!options.fileRegex().isValid());
    }

    void copiesShareTheVirtualFileInstance()
    {
        SyncOptions a;
        const SyncOptions b = a;
        // Comparing the raw pointers shows that the copy refers to the same object, not to an
        // equal one. Construction and assignment are checked separately because they are different
        // operations.
        QCOMPARE(b._vfs.data(), a._vfs.data());
        SyncOptions c;
        c = a;
        QCOMPARE(c._vfs.data(), a._vfs.data());
    }

    void environmentOverridesTuning_data()
    {
        // Each row sets one variable, while the five result columns list the complete outcome.
        // That way a row also proves that the other settings kept their defaults.
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<qint64>("initial");
        QTest::addColumn<qint64>("min");
        QTest::addColumn<qint64>("max");
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<int>("parallel");

        // Valid values.
        QTest::newRow("chunk size") << QByteArray("FERNWOLD_CHUNK_SIZE") << QByteArray("5000000")
                                    << qint64(5000000) << qint64(1000000) << qint64(1000000000) << qint64(60000) << 6;
        // 500 is below the default minimum of 1000000. The requested chunk size wins and the
        // minimum is pulled down to 500, instead of the size being raised.
        QTest::newRow("small chunk lowers the minimum") << QByteArray("FERNWOLD_CHUNK_SIZE") << QByteArray("500")
                                                        << qint64(500) << qint64(500) << qint64(1000000000) << qint64(60000) << 6;
        // 4000000000 does not fit a signed 32-bit integer but is below the unsigned limit of
        // 4294967295, so it is accepted. The maximum rises from 1000000000 to match it.
        QTest::newRow("huge chunk raises the maximum") << QByteArray("FERNWOLD_CHUNK_SIZE") << QByteArray("4000000000")
                                                       << qint64(4000000000) << qint64(1000000) << qint64(4000000000) << qint64(60000) << 6;
        QTest::newRow("min") << QByteArray("FERNWOLD_MIN_CHUNK_SIZE") << QByteArray("2000000")
                             << qint64(10000000) << qint64(2000000) << qint64(1000000000) << qint64(60000) << 6;
        QTest::newRow("max") << QByteArray("FERNWOLD_MAX_CHUNK_SIZE") << QByteArray("20000000")
                             << qint64(10000000) << qint64(1000000) << qint64(20000000) << qint64(60000) << 6;
        // 5 is a valid positive number, so it is read, but the maximum may not lie below the
        // initial size and is lifted to 10000000.
        QTest::newRow("max below initial") << QByteArray("FERNWOLD_MAX_CHUNK_SIZE") << QByteArray("5")
                                           << qint64(10000000) << qint64(1000000) << qint64(10000000) << qint64(60000) << 6;
        QTest::newRow("duration") << QByteArray("FERNWOLD_TARGET_CHUNK_UPLOAD_DURATION") << QByteArray("1500")
                                  << qint64(10000000) << qint64(1000000) << qint64(1000000000) << qint64(1500) << 6;
        QTest::newRow("parallel") << QByteArray("FERNWOLD_MAX_PARALLEL") << QByteArray("12")
                                  << qint64(10000000) << qint64(1000000) << qint64(1000000000) << qint64(60000) << 12;

        // Values that would stall or break uploads are ignored.
        QTest::newRow("zero chunk") << QByteArray("FERNWOLD_CHUNK_SIZE") << QByteArray("0")
                                    << qint64(10000000) << qint64(1000000) << qint64(1000000000) << qint64(60000) << 6;
        QTest::newRow("text min") << QByteArray("FERNWOLD_MIN_CHUNK_SIZE") << QByteArray("abc")
                                  << qint64(10000000) << qint64(1000000) << qint64(1000000000) << qint64(60000) << 6;
        QTest::newRow("negative max") << QByteArray("FERNWOLD_MAX_CHUNK_SIZE") << QByteArray("-1")
                                      << qint64(10000000) << qint64(1000000) << qint64(1000000000) << qint64(60000) << 6;
        // Above 4294967295 the value is dropped and the default stays; it is neither clamped nor
        // wrapped around.
        QTest::newRow("beyond 32 bits") << QByteArray("FERNWOLD_CHUNK_SIZE") << QByteArray("5000000000")
                                        << qint64(10000000) << qint64(1000000) << qint64(1000000000) << qint64(60000) << 6;
        QTest::newRow("zero duration") << QByteArray("FERNWOLD_TARGET_CHUNK_UPLOAD_DURATION") << QByteArray("0")
                                       << qint64(10000000) << qint64(1000000) << qint64(1000000000) << qint64(60000) << 6;
        // The whole text has to be a number. Taking just the leading digits would give a chunk
        // size of 100.
        QTest::newRow("trailing text") << QByteArray("FERNWOLD_CHUNK_SIZE") << QByteArray("100k")
                                       << qint64(10000000) << qint64(1000000) << qint64(1000000000) << qint64(60000) << 6;
        QTest::newRow("zero parallel") << QByteArray("FERNWOLD_MAX_PARALLEL") << QByteArray("0")
                                       << qint64(10000000) << qint64(1000000) << qint64(1000000000) << qint64(60000) << 6;
        QTest::newRow("negative parallel") << QByteArray("FERNWOLD_MAX_PARALLEL") << QByteArray("-3")
                                           << qint64(10000000) << qint64(1000000) << qint64(1000000000) << qint64(60000) << 6;
        QTest::newRow("empty") << QByteArray("FERNWOLD_CHUNK_SIZE") << QByteArray("")
                               << qint64(10000000) << qint64(1000000) << qint64(1000000000) << qint64(60000) << 6;
    }
    void environmentOverridesTuning()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        // Has to come before fillFromEnvironmentVariables(), which reads the environment when it
        // is called.
        qputenv(variable.constData(), value);

        SyncOptions options;
        // Filling comes before verifying because a new value can break the order of the sizes.
        // With 500 as the chunk size, the minimum would otherwise stay at 1000000, above the
        // initial size.
        options.fillFromEnvironmentVariables();
        options.verifyChunkSizes();
        // QTEST compares with the named column of the current row, so the expected values need no
        // QFETCH.
        QTEST(options._initialChunkSize, "initial");
        QTEST(options._minChunkSize, "min");
        QTEST(options._maxChunkSize, "max");
        QTEST(qint64(options._targetChunkUploadDuration.count()), "duration");
        QTEST(options._parallelNetworkJobs, "parallel");
        // These three checks hold for every row, including ignored input: 0 < minimum <= initial
        // <= maximum.
        QVERIFY(options._minChunkSize > 0);
        QVERIFY(options._minChunkSize <= options._initialChunkSize);
        QVERIFY(options._initialChunkSize <= options._maxChunkSize);
    }

    void environmentLeavesEarlierSettingsAloneWhenUnset()
    {
        SyncOptions options;
        // 123456 is below the default minimum of 1000000. It stays as it is because
        // verifyChunkSizes() is not called here; the test covers only the reading step.
        options._initialChunkSize = 123456;
        options._parallelNetworkJobs = 20;
        options.fillFromEnvironmentVariables();
        QCOMPARE(options._initialChunkSize, qint64(123456));
        QCOMPARE(options._parallelNetworkJobs, 20);
    }

    void verifiedChunkSizesAreNeverZero_data()
    {
        QTest::addColumn<qint64>("initial");
        QTest::addColumn<qint64>("min");
        QTest::addColumn<qint64>("max");
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<qint64>("expectedInitial");
        QTest::addColumn<qint64>("expectedMin");
        QTest::addColumn<qint64>("expectedMax");
        QTest::addColumn<qint64>("expectedDuration");
        // A zero minimum falls back to the default of 1000000, not to the smallest positive
        // number.
        QTest::newRow("zero min") << qint64(5000000) << qint64(0) << qint64(50000000) << qint64(1000)
                                  << qint64(5000000) << qint64(1000000) << qint64(50000000) << qint64(1000);
        // The initial size returns to its default of 10000000, although the minimum of 2000000
        // would also have been a valid size.
        QTest::newRow("zero initial") << qint64(0) << qint64(2000000) << qint64(50000000) << qint64(1000)
                                      << qint64(10000000) << qint64(2000000) << qint64(50000000) << qint64(1000);
        // A negative maximum is replaced by the default of 1000000000. Merely lifting it to the
        // initial size would have given 5000000.
        QTest::newRow("negative max") << qint64(5000000) << qint64(1000000) << qint64(-5) << qint64(1000)
                                      << qint64(5000000) << qint64(1000000) << qint64(1000000000) << qint64(1000);
        QTest::newRow("zero duration") << qint64(5000000) << qint64(1000000) << qint64(50000000) << qint64(0)
                                       << qint64(5000000) << qint64(1000000) << qint64(50000000) << qint64(60000);
        // Both sizes are positive, so no default is used. The minimum drops from 8000000 to the
        // initial 5000000, and the initial size is left alone.
        QTest::newRow("min above initial") << qint64(5000000) << qint64(8000000) << qint64(50000000) << qint64(1000)
                                           << qint64(5000000) << qint64(5000000) << qint64(50000000) << qint64(1000);
    }
    void verifiedChunkSizesAreNeverZero()
    {
        // Values from the settings file go through the same check.
        QFETCH(qint64, initial);
        QFETCH(qint64, min);
        QFETCH(qint64, max);
        QFETCH(qint64, duration);
        SyncOptions options;
        // The fields are written directly, so zero and negative numbers reach verifyChunkSizes()
        // without being filtered by the environment reader.
        options._initialChunkSize = initial;
        options._minChunkSize = min;
        options._maxChunkSize = max;
        options._targetChunkUploadDuration = std::chrono::milliseconds(duration);
        options.verifyChunkSizes();
        QTEST(options._initialChunkSize, "expectedInitial");
        QTEST(options._minChunkSize, "expectedMin");
        QTEST(options._maxChunkSize, "expectedMax");
        QTEST(qint64(options._targetChunkUploadDuration.count()), "expectedDuration");
    }

    void filePatternMatchesTheWholeLastComponent_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("matches");
        QTest::newRow("bare") << QStringLiteral("a.txt") << true;
        QTest::newRow("in a folder") << QStringLiteral("dir/a.txt") << true;
        // A backslash separates folders here as a slash does, whatever the platform.
        QTest::newRow("backslash folder") << QStringLiteral("dir\\a.txt") << true;
        // Guards the start of the name: an unanchored search would find a.txt inside ba.txt. The
        // next row guards the end in the same way.
        QTest::newRow("longer name") << QStringLiteral("dir/ba.txt") << false;
        QTest::newRow("longer extension") << QStringLiteral("a.txt.bak") << false;
        QTest::newRow("dot is literal") << QStringLiteral("aXtxt") << false;
        // Only a file system that ignores case matches other spellings.
        QTest::newRow("other case") << QStringLiteral("dir/A.TXT") << Utility::fsCasePreserving();
    }
    void filePatternMatchesTheWholeLastComponent()
    {
        QFETCH(QString, path);
        SyncOptions options;
        // The doubled backslash is C++ escaping; the expression received is a\.txt. It holds no
        // anchors of its own, so limiting the match to the complete last component is the work of
        // setFilePattern().
        options.setFilePattern(QStringLiteral("a\\.txt"));
        QVERIFY(options.fileRegex().isValid());
        QTEST(options.fileRegex().match(path).hasMatch(), "matches");
    }

    void pathPatternIsUsedUnchanged()
    {
        SyncOptions options;
        // Unlike a file pattern, this gets no added anchors. "docs/x" matches although text
        // follows the pattern, and ^ still means the start of the entire path, so "x/docs/y" does
        // not match.
        options.setPathPattern(QStringLiteral("^docs/"));
        QVERIFY(options.fileRegex().match(QStringLiteral("docs/x")).hasMatch());
        QVERIFY(!options.fileRegex().match(QStringLiteral("x/docs/y")).hasMatch());
        // The pattern text is left alone, but case handling is still chosen to suit the file
        // system, as it is for file patterns.
        QCOMPARE(options.fileRegex().patternOptions().testFlag(QRegularExpression::CaseInsensitiveOption),
            Utility::fsCasePreserving());
    }
};

QTEST_GUILESS_MAIN(TestSyncOptions)
#include "testsyncoptions.moc"
