/*
 * Uploads files through the propagator to a server that does not announce NG chunking, so that
 * anything above 1000 bytes goes up as several PUTs whose names end in the chunk count and the
 * chunk index. The request with the last chunk completes the file. The tests set options and
 * capabilities first, then write the local file and build the item from it, and afterwards compare
 * the request log, the server's file and the journal. The journal's upload info links one run to
 * the next: it holds the chunk at which a later run goes on.
 */
#include <QtTest>

#include "filesystem.h"
#include "propagatorfixture.h"

using namespace VYC;
using namespace VYC::Test;

namespace {

// Content whose chunks differ, so a chunk in the wrong place shows.
QByteArray patterned(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    // Chunk 0 is all 'a', chunk 1 all 'b' and so on. The divisor has to equal chunkSize, and the
    // letters start over after 26 chunks.
    for (int i = 0; i < size; ++i)
        data[i] = char('a' + (i / 1000) % 26);
    return data;
}

// Size and time are read from the disk, so makeLocalFile() has to come first.
SyncFileItemPtr uploadItem(PropagatorFixture &f, const QString &path)
{
    auto item = PropagatorFixture::item(path, QUARN_INSTRUCTION_NEW, SyncFileItem::Up);
    item->_size = QFileInfo(f.localPath(path)).size();
    item->_modtime = FileSystem::getModTime(f.localPath(path));
    return item;
}

QStringList putNames(const PropagatorFixture &f)
{
    QStringList names;
    for (const auto &r : f.requestsWithMethod("PUT"))
        names << r.path.section(QLatin1Char('/'), -1);
    return names;
}

}

// The first chunking protocol against the test server, with a small chunk
// size so that small files are cut into several chunks.
class TestChunkingV1 : public QObject
{
    Q_OBJECT

    static constexpr qint64 chunkSize = 1000;

private slots:
    // Qt Test calls this before each test function and each data row, so a test that sets the
    // variable to 1 does not affect the next one.
    void init()
    {
        // One chunk after the other unless a test asks otherwise.
        qputenv("FERNWOLD_PARALLEL_CHUNK", "0");
    }

    void fileIsCutIntoChunks_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("requests");
        QTest::addColumn<bool>("chunked");

        // An empty file still needs one request to come into being. Otherwise the count is the
        // size divided by 1000 and rounded up, so 3500 bytes give 4, and a single request goes out
        // without the chunk naming.
        QTest::newRow("empty file") << 0 << 1 << false;
        QTest::newRow("exactly one chunk") << 1000 << 1 << false;
        QTest::newRow("one byte more") << 1001 << 2 << true;
        QTest::newRow("three full chunks") << 3000 << 3 << true;
        QTest::newRow("three and a half") << 3500 << 4 << true;
    }

    void fileIsCutIntoChunks()
    {
        QFETCH(int, size);
        QFETCH(int, requests);
        QFETCH(bool, chunked);

        PropagatorFixture f;
        f.options._initialChunkSize = chunkSize;
        f.setCapabilities(QJsonObject()); // no NG chunking, no bulk upload
        const QByteArray content = patterned(size);
        f.makeLocalFile(QStringLiteral("f.bin"), content, QDateTime::currentSecsSinceEpoch() - 3600);

        auto item = uploadItem(f, QStringLiteral("f.bin"));
        QVERIFY(f.run({ item }));
        QCOMPARE(f.remote()->readFile(QStringLiteral("f.bin")), content);

        const auto puts = f.requestsWithMethod("PUT");
        QCOMPARE(puts.size(), requests);
        for (int i = 0; i < puts.size(); ++i) {
            const auto &put = puts.at(i);
            // Chunks go one at a time here, so the position in the log is the chunk index and the
            // last entry is the completing request.
            const bool last = i == puts.size() - 1;
            QCOMPARE(put.path.contains(QStringLiteral("-chunking-")), chunked);
            QCOMPARE(put.header("VY-Chunked"), chunked ? QByteArray("1") : QByteArray());
            QCOMPARE(put.header("VY-Total-Length"), QByteArray::number(size));
            QCOMPARE(put.header("VY-Chunk-Size"), QByteArray::number(chunkSize));
            // The checksum goes with the request that completes the file.
            QCOMPARE(put.header("VY-Checksum").isEmpty(), !last);
            // The name ends in the count and then the index from zero, so 3500 bytes go up as -4-0
            // to -4-3.
            if (chunked)
                QVERIFY2(put.path.endsWith(QStringLiteral("-%1-%2").arg(requests).arg(i)), qPrintable(put.path));
        }

        SyncJournalFileRecord rec;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("f.bin"), &rec));
        QCOMPARE(rec._etag, f.remote()->find(QStringLiteral("f.bin"))->etag);
        QVERIFY(!f.journal->getUploadInfo(QStringLiteral("f.bin"))._valid);
    }

    void interruptedRunResumesWithoutResendingChunks()
    {
        PropagatorFixture f;
        f.options._initialChunkSize = chunkSize;
        f.setCapabilities(QJsonObject());
        const QByteArray content = patterned(4500);
        f.makeLocalFile(QStringLiteral("f.bin"), content, QDateTime::currentSecsSinceEpoch() - 3600);

        // The run is killed while chunk 2 is on its way.
        f.addFault(QStringLiteral("PUT -chunking-\\d+-5-2$ stall times=1"));
        {
            // The propagator is started by hand because f.run() would wait for an end that the
            // stalled chunk holds back.
            auto p = f.makePropagator();
            p->start({ uploadItem(f, QStringLiteral("f.bin")) });
            QTRY_COMPARE(f.requests.inFlight, 1);
            QTRY_VERIFY(putNames(f).size() == 2);
            // Let the stalled chunk be the one in flight.
            QTRY_COMPARE(f.journal->getUploadInfo(QStringLiteral("f.bin"))._chunk, 2);
            // Destroying the propagator with the request still open plays the part of the killed
            // run. The journal lives on in the fixture.
            f.propagator.reset();
        }
        QVERIFY(!f.remote()->find(QStringLiteral("f.bin")));
        const auto record = f.journal->getUploadInfo(QStringLiteral("f.bin"));
        QVERIFY(record._valid);
        QCOMPARE(record._chunk, 2);

        f.server->clearRequestLog();
        QVERIFY(f.run({ uploadItem(f, QStringLiteral("f.bin")) }));
        QCOMPARE(f.remote()->readFile(QStringLiteral("f.bin")), content);
        QStringList sent = putNames(f);
        // Of the five chunks, 0 and 1 had arrived, so 2, 3 and 4 remain, starting at the recorded
        // index.
        QCOMPARE(sent.size(), 3);
        for (int i = 0; i < 3; ++i) {
            QVERIFY2(sent.at(i).endsWith(QStringLiteral("-5-%1").arg(i + 2)), qPrintable(sent.at(i)));
        }
    }

    void failedLastChunkIsRetriedAlone()
    {
        PropagatorFixture f;
        f.options._initialChunkSize = chunkSize;
        f.setCapabilities(QJsonObject());
        const QByteArray content = patterned(3200);
        f.makeLocalFile(QStringLiteral("f.bin"), content, QDateTime::currentSecsSinceEpoch() - 3600);
        // 3200 bytes make four chunks, and index 3 holds the last 200 bytes. The fault applies
        // once, so the second run gets through.
        f.addFault(QStringLiteral("PUT -chunking-\\d+-4-3$ drop=0 times=1"));

        QVERIFY(!f.run({ uploadItem(f, QStringLiteral("f.bin")) }));
        QVERIFY(!f.remote()->find(QStringLiteral("f.bin")));
        QCOMPARE(f.journal->getUploadInfo(QStringLiteral("f.bin"))._chunk, 3);

        f.server->clearRequestLog();
        QVERIFY(f.run({ uploadItem(f, QStringLiteral("f.bin")) }));
        QCOMPARE(putNames(f).size(), 1);
        QCOMPARE(f.remote()->readFile(QStringLiteral("f.bin")), content);
    }

    void changedFileStartsANewTransfer()
    {
        PropagatorFixture f;
        f.options._initialChunkSize = chunkSize;
        f.setCapabilities(QJsonObject());
        f.makeLocalFile(QStringLiteral("f.bin"), patterned(2500), QDateTime::currentSecsSinceEpoch() - 3600);
        SyncJournalDb::UploadInfo stale;
        stale._valid = true;
        stale._chunk = 2;
        stale._transferid = 4242;
        stale._size = 2500;
        // Size and time agree with the file, which leaves the checksum as the one sign that the
        // record belongs to other content.
        stale._modtime = FileSystem::getModTime(f.localPath(QStringLiteral("f.bin")));
        stale._contentChecksum = "SHA1:0000000000000000000000000000000000000000";
        f.journal->setUploadInfo(QStringLiteral("f.bin"), stale);

        auto item = uploadItem(f, QStringLiteral("f.bin"));
        item->_checksumHeader = "SHA1:" + QCryptographicHash::hash(patterned(2500), QCryptographicHash::Sha1).toHex();
        QVERIFY(f.run({ item }));
        const QStringList sent = putNames(f);
        // Going on from the recorded chunk 2 would take a single request. Three requests beginning
        // at index 0 show a new start.
        QCOMPARE(sent.size(), 3);
        QVERIFY2(sent.first().endsWith(QStringLiteral("-3-0")), qPrintable(sent.first()));
        // The id looked for is the old transfer id combined with the chunk size, 4242 ^ 1000 =
        // 4986.
        QVERIFY(!sent.first().contains(QStringLiteral("-chunking-%1-").arg(4242u ^ 1000u)));
        QCOMPARE(f.remote()->readFile(QStringLiteral("f.bin")), patterned(2500));
    }

    void parallelChunksNeverOverlapTheLastOne()
    {
        qputenv("FERNWOLD_PARALLEL_CHUNK", "1");
        PropagatorFixture f;
        f.options._initialChunkSize = chunkSize;
        f.setCapabilities(QJsonObject());
        const QByteArray content = patterned(5500);
        f.makeLocalFile(QStringLiteral("f.bin"), content, QDateTime::currentSecsSinceEpoch() - 3600);
        // Slow chunks show what runs at once.
        f.addFault(QStringLiteral("PUT -chunking- delay=50"));

        QVERIFY(f.run({ uploadItem(f, QStringLiteral("f.bin")) }));
        QCOMPARE(f.remote()->readFile(QStringLiteral("f.bin")), content);
        QVERIFY2(f.requests.maxInFlight > 1, "chunks went one at a time");
        // Up to three requests may overlap. The six chunks of this file would allow more, so the
        // limit does show.
        QVERIFY(f.requests.maxInFlight <= 3);
        // The last chunk is the last request.
        const QStringList sent = putNames(f);
        // The chunk with index 5 completes the file, so it must not be sent before the others.
        QVERIFY2(sent.last().endsWith(QStringLiteral("-6-5")), qPrintable(sent.join(QLatin1Char(' '))));
    }

    void parallelChunkingSwitchedOffByTheServer()
    {
        qputenv("FERNWOLD_PARALLEL_CHUNK", "1");
        PropagatorFixture f;
        f.options._initialChunkSize = chunkSize;
        QJsonObject caps;
        QJsonObject dav;
        // The variable asks for parallel chunks, but the server's setting has to win. The dav
        // object has no chunking entry, so NG is not announced here either.
        dav.insert(QStringLiteral("chunkingParallelUploadDisabled"), true);
        caps.insert(QStringLiteral("dav"), dav);
        f.setCapabilities(caps);
        f.makeLocalFile(QStringLiteral("f.bin"), patterned(4500), QDateTime::currentSecsSinceEpoch() - 3600);
        f.addFault(QStringLiteral("PUT -chunking- delay=20"));
        QVERIFY(f.run({ uploadItem(f, QStringLiteral("f.bin")) }));
        // The delay keeps each chunk open for a while, so two sent together would raise this above
        // 1.
        QCOMPARE(f.requests.maxInFlight, 1);
    }
};

QTEST_GUILESS_MAIN(TestChunkingV1)
#include "testchunkingv1.moc"
