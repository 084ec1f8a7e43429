#include <QtTest>

#include "checksumcalculator.h"
#include "checksums.h"

#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <zlib.h>

using namespace VYC;

namespace {

QString makeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        qFatal("cannot write test file");
    return path;
}

// Several read blocks of varied bytes, so block boundaries matter.
QByteArray multiBlockContent()
{
    QByteArray data;
    data.reserve(1300000);
    quint32 x = 12345;
    while (data.size() < 1300007) {
        x = x * 1103515245u + 12345u;
        data.append(static_cast<char>(x >> 24));
    }
    return data;
}

// Serves `size` bytes of zeros but fails (or stops) after `failAt` bytes.
class FaultyDevice : public QIODevice
{
public:
    enum Mode { ReadError, EarlyEnd };
    FaultyDevice(qint64 size, qint64 failAt, Mode mode)
        : _size(size), _failAt(failAt), _mode(mode) {}
    qint64 size() const override { return _size; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (pos() >= _failAt)
            return _mode == ReadError ? -1 : 0;
        const qint64 n = qMin(maxSize, _failAt - pos());
        memset(data, 0, static_cast<size_t>(n));
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    qint64 _size, _failAt;
    Mode _mode;
};

// Claims to be huge and never runs dry: a computation on it only ends when
// someone closes it.
class EndlessDevice : public QIODevice
{
public:
    qint64 size() const override { return Q_INT64_C(1) << 50; }
    std::atomic<bool> reading{false};

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        reading = true;
        memset(data, 'x', static_cast<size_t>(maxSize));
        return maxSize;
    }
    qint64 writeData(const char *, qint64) override { return -1; }
};

}

class TestChecksums : public QObject
{
    Q_OBJECT

private slots:
    void makeChecksumHeader_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("checksum");
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("both") << QByteArray("SHA1") << QByteArray("abc") << QByteArray("SHA1:abc");
        QTest::newRow("empty checksum") << QByteArray("SHA1") << QByteArray() << QByteArray();
        QTest::newRow("empty type") << QByteArray() << QByteArray("abc") << QByteArray();
    }
    void makeChecksumHeader()
    {
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, checksum);
        QFETCH(QByteArray, header);
        QCOMPARE(VYC::makeChecksumHeader(type, checksum), header);
    }

    void parseChecksumHeader_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("checksum");
        QTest::newRow("plain") << QByteArray("MD5:abc") << true << QByteArray("MD5") << QByteArray("abc");
        QTest::newRow("empty header") << QByteArray() << true << QByteArray() << QByteArray();
        QTest::newRow("type and colon only") << QByteArray("SHA1:") << true << QByteArray("SHA1") << QByteArray();
        QTest::newRow("colon in digest") << QByteArray("X:a:b") << true << QByteArray("X") << QByteArray("a:b");
        // outputs stay untouched on failure
        QTest::newRow("no colon") << QByteArray("garbage") << false << QByteArray("old") << QByteArray("old");
    }
    void parseChecksumHeader()
    {
        QFETCH(QByteArray, header);
        QFETCH(bool, ok);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, checksum);
        QByteArray gotType = "old", gotChecksum = "old";
        QCOMPARE(VYC::parseChecksumHeader(header, &gotType, &gotChecksum), ok);
        QCOMPARE(gotType, type);
        QCOMPARE(gotChecksum, checksum);
        QCOMPARE(parseChecksumHeaderType(header), ok && !header.isEmpty() ? type : QByteArray());
    }

    void findBestChecksum_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("best");
        QTest::newRow("sha1 beats md5") << QByteArray("SHA1:abc MD5:def") << QByteArray("SHA1:abc");
        QTest::newRow("order in list does not matter") << QByteArray("MD5:def SHA3-256:ff SHA256:ee") << QByteArray("SHA3-256:ff");
        QTest::newRow("case kept") << QByteArray("md5:x ADLER32:y") << QByteArray("md5:x");
        QTest::newRow("ends at tag") << QByteArray("ADLER32:1a2b<x>") << QByteArray("ADLER32:1a2b");
        QTest::newRow("single entry") << QByteArray("SHA256:0123abcd") << QByteArray("SHA256:0123abcd");
        QTest::newRow("none known") << QByteArray("CRC32:abc XYZ:1") << QByteArray();
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }
    void findBestChecksum()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, best);
        QCOMPARE(VYC::findBestChecksum(input), best);
    }

    void knownAnswers_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("digest");
        QTest::newRow("MD5 empty") << QByteArray("MD5") << QByteArray() << QByteArray("d41d8cd98f00b204e9800998ecf8427e");
        QTest::newRow("MD5 abc") << QByteArray("MD5") << QByteArray("abc") << QByteArray("900150983cd24fb0d6963f7d28e17f72");
        QTest::newRow("SHA1 empty") << QByteArray("SHA1") << QByteArray() << QByteArray("da39a3ee5e6b4b0d3255bfef95601890afd80709");
        QTest::newRow("SHA1 abc") << QByteArray("SHA1") << QByteArray("abc") << QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d");
        QTest::newRow("SHA256 abc") << QByteArray("SHA256") << QByteArray("abc")
                                    << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        // FIPS 202 SHA3, which differs from the original Keccak submission
        QTest::newRow("SHA3-256 empty") << QByteArray("SHA3-256") << QByteArray()
                                        << QByteArray("a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
        QTest::newRow("SHA3-256 abc") << QByteArray("SHA3-256") << QByteArray("abc")
                                      << QByteArray("3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
        QTest::newRow("Adler32 empty") << QByteArray("Adler32") << QByteArray() << QByteArray("1");
        QTest::newRow("Adler32 abc") << QByteArray("Adler32") << QByteArray("abc") << QByteArray("24d0127");
    }
    void knownAnswers()
    {
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, digest);
        QTemporaryDir dir;
        QCOMPARE(ComputeChecksum::computeNowOnFile(makeFile(dir, QStringLiteral("f"), content), type), digest);

        // The same bytes handed in one at a time.
        ChecksumCalculator handed(type);
        for (const char c : qAsConst(content))
            QVERIFY(handed.addData(&c, 1));
        QCOMPARE(handed.digest(), digest);
    }

    // Bytes handed in as another step passes them on, in pieces of any
    // size (one larger than a read block among them), give the file's digest.
    void handedInBytesGiveTheFilesDigest_data()
    {
        QTest::addColumn<QByteArray>("type");
        for (const char *type : { "MD5", "SHA1", "SHA256", "SHA3-256", "Adler32" })
            QTest::newRow(type) << QByteArray(type);
    }
    void handedInBytesGiveTheFilesDigest()
    {
        QFETCH(QByteArray, type);
        const QByteArray content = multiBlockContent();
        QTemporaryDir dir;
        const QByteArray expected = ComputeChecksum::computeNowOnFile(makeFile(dir, QStringLiteral("big.bin"), content), type);
        QVERIFY(!expected.isEmpty());

        ChecksumCalculator handed(type);
        const int pieces[] = { 1, 0, 4095, 700001 };
        int at = 0;
        for (int i = 0; at < content.size(); ++i) {
            const int size = qMin(pieces[i % 4], content.size() - at);
            QVERIFY(handed.addData(content.constData() + at, size));
            at += size;
        }
        QCOMPARE(handed.digest(), expected);
    }

    void multiBlockFileMatchesSystemTools_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("args");
        QTest::newRow("MD5") << QByteArray("MD5") << QStringLiteral("md5sum") << QStringList();
        QTest::newRow("SHA1") << QByteArray("SHA1") << QStringLiteral("sha1sum") << QStringList();
        QTest::newRow("SHA256") << QByteArray("SHA256") << QStringLiteral("sha256sum") << QStringList();
        QTest::newRow("SHA3-256") << QByteArray("SHA3-256") << QStringLiteral("openssl")
                                  << QStringList{QStringLiteral("dgst"), QStringLiteral("-sha3-256"), QStringLiteral("-r")};
    }
    void multiBlockFileMatchesSystemTools()
    {
        QFETCH(QByteArray, type);
        QFETCH(QString, program);
        QFETCH(QStringList, args);
        QTemporaryDir dir;
        const QString path = makeFile(dir, QStringLiteral("big.bin"), multiBlockContent());

        QProcess tool;
        tool.start(program, args << path);
        QVERIFY2(tool.waitForFinished(60000), qPrintable(program + QStringLiteral(" did not run")));
        const QByteArray expected = tool.readAllStandardOutput().split(' ').value(0).trimmed();
        QCOMPARE(expected.size() >= 32, true);

        QCOMPARE(ComputeChecksum::computeNowOnFile(path, type), expected);
    }

    void multiBlockAdler32MatchesZlib()
    {
        const QByteArray content = multiBlockContent();
        QTemporaryDir dir;
        const auto expected = adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(content.constData()),
            static_cast<uInt>(content.size()));
        QCOMPARE(ComputeChecksum::computeNowOnFile(makeFile(dir, QStringLiteral("big.bin"), content), "Adler32"),
            QByteArray::number(static_cast<quint32>(expected), 16));
    }

    void unknownTypeGivesNoChecksum_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::newRow("upper-case adler") << QByteArray("ADLER32");
        QTest::newRow("lower-case md5") << QByteArray("md5");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("other") << QByteArray("CRC32");
    }
    void unknownTypeGivesNoChecksum()
    {
        QFETCH(QByteArray, type);
        QTemporaryDir dir;
        QVERIFY(ComputeChecksum::computeNowOnFile(makeFile(dir, QStringLiteral("f"), "abc"), type).isEmpty());
        ChecksumCalculator handed(type);
        QVERIFY(!handed.addData("abc", 3));
        QVERIFY(handed.digest().isEmpty());
    }

    void failedReadGivesNoChecksum_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<qint64>("failAt");
        QTest::newRow("error at first block") << int(FaultyDevice::ReadError) << qint64(0);
        QTest::newRow("error after some blocks") << int(FaultyDevice::ReadError) << qint64(1100000);
        QTest::newRow("ends before its size") << int(FaultyDevice::EarlyEnd) << qint64(700000);
        QTest::newRow("nothing before its size") << int(FaultyDevice::EarlyEnd) << qint64(0);
    }
    void failedReadGivesNoChecksum()
    {
        QFETCH(int, mode);
        QFETCH(qint64, failAt);
        for (const QByteArray &type : {QByteArray("SHA1"), QByteArray("Adler32")}) {
            auto device = QSharedPointer<FaultyDevice>::create(2000000, failAt, FaultyDevice::Mode(mode));
            QCOMPARE(ComputeChecksum::computeNow(device, type), QByteArray());
        }
    }

    void missingFileGivesNoChecksum()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("absent"));
        QVERIFY(ComputeChecksum::computeNowOnFile(path, "SHA1").isEmpty());

        ComputeChecksum compute;
        compute.setChecksumType("SHA1");
        QSignalSpy done(&compute, &ComputeChecksum::done);
        compute.start(path);
        QTRY_COMPARE(done.count(), 1);
        QCOMPARE(done.at(0).at(0).toByteArray(), QByteArray());
        QCOMPARE(done.at(0).at(1).toByteArray(), QByteArray());
    }

    void backgroundComputationReportsDigest()
    {
        QTemporaryDir dir;
        const QString path = makeFile(dir, QStringLiteral("f"), "abc");
        ComputeChecksum compute;
        compute.setChecksumType("MD5");
        QSignalSpy done(&compute, &ComputeChecksum::done);
        compute.start(path);
        QTRY_COMPARE(done.count(), 1);
        QCOMPARE(done.at(0).at(0).toByteArray(), QByteArray("MD5"));
        QCOMPARE(done.at(0).at(1).toByteArray(), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
    }

    void restartCutsShortAndReportsOnlyLatestRun()
    {
        QTemporaryDir dir;
        const QString path = makeFile(dir, QStringLiteral("f"), "abc");
        auto endless = QSharedPointer<EndlessDevice>::create();

        ComputeChecksum compute;
        compute.setChecksumType("SHA1");
        QSignalSpy done(&compute, &ComputeChecksum::done);
        compute.start(endless);
        QTRY_VERIFY(endless->reading);
        compute.start(path);

        QTRY_COMPARE(done.count(), 1);
        QCOMPARE(done.at(0).at(1).toByteArray(), QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d"));
        QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
        QVERIFY(!endless->isOpen());
        QCOMPARE(done.count(), 1);
    }

    void restartBeforeTheFirstRunBeganReportsOnlyLatestRun()
    {
        QTemporaryDir dir;
        const QString path = makeFile(dir, QStringLiteral("f"), "abc");
        ComputeChecksum compute;
        compute.setChecksumType("SHA1");
        QSignalSpy done(&compute, &ComputeChecksum::done);
        compute.start(QSharedPointer<EndlessDevice>::create());
        compute.start(path);
        QTRY_COMPARE(done.count(), 1);
        QCOMPARE(done.at(0).at(1).toByteArray(), QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d"));
        QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
        QCOMPARE(done.count(), 1);
    }

    void destroyingTheComputationEndsIt()
    {
        auto endless = QSharedPointer<EndlessDevice>::create();
        {
            ComputeChecksum compute;
            compute.setChecksumType("SHA256");
            compute.start(endless);
            QTRY_VERIFY(endless->reading);
        }
        QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
        QVERIFY(!endless->isOpen());
    }

    void cancelledCalculatorGivesNoChecksum()
    {
        auto calculator = QSharedPointer<ChecksumCalculator>::create(QSharedPointer<EndlessDevice>::create(), "MD5");
        auto future = QtConcurrent::run([calculator]() { return calculator->calculate(); });
        calculator->cancel();
        future.waitForFinished();
        QVERIFY(future.result().isEmpty());
    }

    // The same answers for a file read from disk and for bytes a download
    // kept in memory.
    void validation_data()
    {
        QTest::addColumn<bool>("fromMemory");
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("reason");
        QTest::addColumn<QByteArray>("calculatedType");
        const QByteArray sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
        for (const bool fromMemory : { false, true }) {
            const char *source = fromMemory ? "memory: " : "file: ";
            QTest::newRow(QByteArray(source + QByteArray("matching")).constData())
                << fromMemory << QByteArray("SHA1:" + sha1) << true << 0 << QByteArray("SHA1");
            QTest::newRow(QByteArray(source + QByteArray("empty header")).constData())
                << fromMemory << QByteArray() << true << 0 << QByteArray();
            QTest::newRow(QByteArray(source + QByteArray("no colon")).constData())
                << fromMemory << QByteArray("SHA1") << false << int(ValidateChecksumHeader::ChecksumHeaderMalformed)
                << QByteArray();
            QTest::newRow(QByteArray(source + QByteArray("upper-case adler")).constData())
                << fromMemory << QByteArray("ADLER32:24d0127") << false << int(ValidateChecksumHeader::ChecksumTypeUnknown)
                << QByteArray();
            QTest::newRow(QByteArray(source + QByteArray("other digest")).constData())
                << fromMemory << QByteArray("SHA1:0000") << false << int(ValidateChecksumHeader::ChecksumMismatch)
                << QByteArray("SHA1");
            QTest::newRow(QByteArray(source + QByteArray("digest in upper case")).constData())
                << fromMemory << QByteArray("SHA1:" + sha1.toUpper()) << false
                << int(ValidateChecksumHeader::ChecksumMismatch) << QByteArray("SHA1");
        }
    }
    void validation()
    {
        QFETCH(bool, fromMemory);
        QFETCH(QByteArray, header);
        QFETCH(bool, valid);
        QFETCH(int, reason);
        QFETCH(QByteArray, calculatedType);
        QTemporaryDir dir;
        const QString path = makeFile(dir, QStringLiteral("f"), "abc");

        ValidateChecksumHeader validator;
        QSignalSpy ok(&validator, &ValidateChecksumHeader::validated);
        QSignalSpy failed(&validator, &ValidateChecksumHeader::validationFailed);
        if (fromMemory)
            validator.startOnContent("abc", header);
        else
            validator.start(path, header);
        QTRY_COMPARE(ok.count() + failed.count(), 1);
        QCOMPARE(ok.count(), valid ? 1 : 0);
        if (!valid) {
            QCOMPARE(failed.at(0).at(3).value<ValidateChecksumHeader::FailureReason>(), ValidateChecksumHeader::FailureReason(reason));
            QCOMPARE(failed.at(0).at(1).toByteArray(), calculatedType);
            QVERIFY(!failed.at(0).at(0).toString().isEmpty());
        } else {
            QCOMPARE(ok.at(0).at(0).toByteArray(), calculatedType);
        }
        QTest::qWait(20);
        QCOMPARE(ok.count() + failed.count(), 1);
    }

    void hookGivesHeaderInTheOtherType()
    {
        QTemporaryDir dir;
        const QByteArray path = makeFile(dir, QStringLiteral("ä f"), "abc").toUtf8();
        QCOMPARE(QuarnChecksumHook::hook(path, "Adler32:ffff", nullptr), QByteArray("Adler32:24d0127"));
        QVERIFY(QuarnChecksumHook::hook(path, "nocolon", nullptr).isNull());
        QVERIFY(QuarnChecksumHook::hook(path, "CRC:1", nullptr).isNull());
    }

    // Runs only in the process started with the switch set (see CMakeLists).
    void computationsDisabledByEnvironment()
    {
        if (qEnvironmentVariableIsEmpty("FERNWOLD_DISABLE_CHECKSUM_COMPUTATIONS"))
            QSKIP("needs FERNWOLD_DISABLE_CHECKSUM_COMPUTATIONS set when the process starts");
        QTemporaryDir dir;
        const QString path = makeFile(dir, QStringLiteral("f"), "abc");
        QVERIFY(ComputeChecksum::computeNowOnFile(path, "MD5").isEmpty());
        QVERIFY(QuarnChecksumHook::hook(path.toUtf8(), "MD5:x", nullptr).isEmpty());

        ComputeChecksum compute;
        compute.setChecksumType("MD5");
        QSignalSpy done(&compute, &ComputeChecksum::done);
        compute.start(path);
        QTRY_COMPARE(done.count(), 1);
        QCOMPARE(done.at(0).at(1).toByteArray(), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
    }
};

QTEST_GUILESS_MAIN(TestChecksums)
#include "testchecksums.moc"
