// Large files go up as numbered chunks into an upload collection and are
// assembled by a MOVE; a transfer cut short resumes from what the server
// holds. Runs against the in-process test server.

#include <QtTest>

#include "common/propagatorfixture.h"
#include "networkjobs.h"
#include "propagateuploadng.h"
#include "utility.h"

using namespace VYC;
using namespace VYC::Test;

namespace {

// The local file, the items and the journal records that the tests write all share this time.
// Resuming depends on it: a record whose modification time is one second off counts as stale.
const qint64 fileTime = 1600000000;

// The pattern repeats every 23 bytes but moves on by one step every 251 bytes, so chunks differ
// from each other. With seed 'a', byte 0 is 'a' and byte 1000 is 'l', since (7000 + 3) % 23 = 11.
// A chunk in the wrong place therefore shows when the whole content is compared.
QByteArray content(int size, char seed = 'a')
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(seed + (i * 7 + i / 251) % 23);
    return data;
}

// Names compare without regard to case, as HTTP header names do, and the first match wins. A
// missing header gives the same empty array as an empty value; hasHeader() tells the two apart.
QByteArray header(const LoggedRequest &request, const QByteArray &name)
{
    for (const auto &h : request.headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

bool hasHeader(const LoggedRequest &request, const QByteArray &name)
{
    for (const auto &h : request.headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The last path segment of every chunk PUT, in the order sent.
QStringList chunkPuts(const PropagatorFixture &f)
{
    QStringList names;
    // PUTs that go straight to the files path are left out, so an empty list can also mean that
    // the file went up in a single plain request.
    for (const auto &r : f.requestsWithMethod("PUT")) {
        if (r.path.contains(QLatin1String("/remote.php/dav/uploads/")))
            names.append(r.path.section(QLatin1Char('/'), -1));
    }
    return names;
}

} // namespace

class TestChunkingNg : public QObject
{
    Q_OBJECT

private:
    // Fixed chunks of chunkSize bytes: the adaptive size is pinned by equal bounds.
    static void pinChunkSize(PropagatorFixture &f, qint64 chunkSize)
    {
        // upload() copies _initialChunkSize into the propagator, so the options have to be pinned
        // before it is called.
        f.options._initialChunkSize = chunkSize;
        f.options._minChunkSize = chunkSize;
        f.options._maxChunkSize = chunkSize;
    }

    static SyncFileItemPtr uploadItem(PropagatorFixture &f, const QString &file, const QByteArray &data,
        SyncInstructions instruction = QUARN_INSTRUCTION_NEW)
    {
        // The item gets the size and time of the file just written. A second call with the same
        // path and data gives a new item that still matches the journal's record of the transfer,
        // which the resume test needs.
        f.makeLocalFile(file, data, fileTime);
        auto item = PropagatorFixture::item(file, instruction, SyncFileItem::Up);
        item->_size = data.size();
        item->_modtime = fileTime;
        return item;
    }

    // Uploads the item with a fresh propagator; the status it finished with.
    static SyncFileItem::Status upload(PropagatorFixture &f, const SyncFileItemPtr &item, int *finishedCount = nullptr)
    {
        auto p = f.makePropagator();
        // The job is started directly and not through f.run(), so the propagator is given its
        // chunk size by hand.
        p->_chunkSize = f.options._initialChunkSize;
        f.completed.clear();
        auto job = new PropagateUploadFileNG(p, item);
        // The spy must be attached before start(), because the job may finish inside that call.
        // wait() looks only for further emissions, hence the isEmpty() check before it: without
        // that, an early finish would use up the 20 seconds and be reported as NoStatus.
        QSignalSpy finished(job, &PropagatorJob::finished);
        job->start();
        if (finished.isEmpty() && !finished.wait(20000))
            return SyncFileItem::NoStatus;
        PropagatorFixture::settle();
        // Counting after settle() lets a second finished signal show up, where callers expect
        // exactly 1. After a timeout the count stays as the caller set it.
        if (finishedCount)
            *finishedCount = finished.count();
        return finished.first().first().value<SyncFileItem::Status>();
    }

private slots:
    void initTestCase()
    {
        // Signal spies keep arguments as QVariants. Registering the type lets them store the
        // status and lets upload() take it out again with value().
        qRegisterMetaType<SyncFileItem::Status>();
    }

    void nextChunkSizeFollowsThroughput_data()
    {
        QTest::addColumn<qint64>("current");
        QTest::addColumn<qint64>("inFlight");
        // The upload time is in the same unit as the target duration, which the test passes as
        // 60000.
        QTest::addColumn<qint64>("uploadTime");
        QTest::addColumn<qint64>("expected");

        // half the target duration: the prediction doubles, the average moves half way
        QTest::newRow("twice as fast as wanted") << qint64(10000000) << qint64(10000000) << qint64(30000) << qint64(15000000);
        QTest::newRow("on target") << qint64(10000000) << qint64(10000000) << qint64(60000) << qint64(10000000);
        // The prediction is 1500000 * 60000 / 6000000 = 15000, and its average with the current
        // size is 757500, below the minimum. Clamping the prediction before averaging would give
        // 1250000, so this row also fixes the order of the two steps.
        QTest::newRow("far too slow stops at the minimum") << qint64(1500000) << qint64(1500000) << qint64(6000000) << qint64(1000000);
        // Here the product is 54000000000000, which needs 64-bit arithmetic. A prediction clamped
        // before the average would end at 950000000 and miss the maximum.
        QTest::newRow("far too fast stops at the maximum") << qint64(900000000) << qint64(900000000) << qint64(1) << qint64(1000000000);
    }

    void nextChunkSizeFollowsThroughput()
    {
        QFETCH(qint64, current);
        QFETCH(qint64, inFlight);
        QFETCH(qint64, uploadTime);
        QFETCH(qint64, expected);
        // After the measured values come the target duration, the smallest and the largest chunk
        // size.
        QCOMPARE(PropagateUploadFileNG::nextChunkSize(current, inFlight, uploadTime, 60000, 1000000, 1000000000), expected);
    }

    void fileGoesUpInChunksAndIsAssembled()
    {
        PropagatorFixture f;
        pinChunkSize(f, 1000);
        const QByteArray data = content(12500);
        // The space in the name is there for the Destination header, which must carry it as %20.
        auto item = uploadItem(f, QStringLiteral("big file.bin"), data);

        int finishedCount = 0;
        QCOMPARE(upload(f, item, &finishedCount), SyncFileItem::Success);
        QCOMPARE(finishedCount, 1);

        // chunks numbered from 0, zero-padded to 16 digits, at their offsets
        QCOMPARE(f.requestsWithMethod("MKCOL").size(), 1);
        const QStringList names = chunkPuts(f);
        // 12500 bytes make twelve chunks of 1000 and a last one of 500, so the numbers run from 0
        // to 12.
        QCOMPARE(names.size(), 13);
        QCOMPARE(names.first(), QStringLiteral("0000000000000000"));
        QCOMPARE(names.at(7), QStringLiteral("0000000000000007"));
        QCOMPARE(names.last(), QStringLiteral("0000000000000012"));
        const auto puts = f.requestsWithMethod("PUT");
        // All PUTs in this test are chunks sent in order, so the position in the list is the chunk
        // number and the offset is that number times 1000.
        QCOMPARE(header(puts.at(1), "VY-Chunk-Offset"), QByteArray("1000"));
        QCOMPARE(header(puts.last(), "VY-Chunk-Offset"), QByteArray("12000"));
        QCOMPARE(puts.last().body.size(), 500);

        const auto moves = f.requestsWithMethod("MOVE");
        QCOMPARE(moves.size(), 1);
        // The source of the MOVE is .file inside the collection, which stands for the chunks put
        // together. Destination is compared by its end only, so the address of the test server
        // does not matter.
        QVERIFY(moves.first().path.endsWith(QLatin1String("/.file")));
        QCOMPARE(header(moves.first(), "VY-Total-Length"), QByteArray("12500"));
        QVERIFY(header(moves.first(), "Destination").endsWith("/remote.php/dav/files/admin/big%20file.bin"));

        const DavNode *node = f.remote()->find(QStringLiteral("big file.bin"));
        QVERIFY(node);
        QCOMPARE(node->content, data);
        QCOMPARE(node->mtime, fileTime);
        QVERIFY(!item->_etag.isEmpty());
        // Items hold the etag without quotes; they are added back where a request needs them, as
        // in the If condition.
        QVERIFY(!item->_etag.contains('"'));
        QVERIFY(!item->_fileId.isEmpty());

        // the transfer is over: nothing left to resume, the file is recorded
        QVERIFY(!f.journal->getUploadInfo(item->_file)._valid);
        SyncJournalFileRecord rec;
        QVERIFY(f.journal->getFileRecord(item->_file, &rec));
        QVERIFY(rec.isValid());
        QCOMPARE(rec._etag, item->_etag);
    }

    void moveCarriesTheEtagConditionForTheDestination_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::newRow("new file: no condition") << false;
        QTest::newRow("changed file: If with the quoted etag") << true;
    }

    void moveCarriesTheEtagConditionForTheDestination()
    {
        QFETCH(bool, existing);
        PropagatorFixture f;
        pinChunkSize(f, 1000);
        QByteArray etag;
        // For a new file the etag stays empty, and the placeholder gives the server the directory
        // that the MOVE will put the file into.
        if (existing)
            etag = f.remote()->putFile(QStringLiteral("dir/a b.bin"), "old", fileTime - 100)->etag;
        else
            f.remote()->putFile(QStringLiteral("dir/placeholder"), "x", fileTime);
        const QByteArray data = content(2500);
        auto item = uploadItem(f, QStringLiteral("dir/a b.bin"), data,
            existing ? QUARN_INSTRUCTION_SYNC : QUARN_INSTRUCTION_NEW);
        item->_etag = QByteArray(etag).replace('"', "");
        // A successful upload writes the new etag into the item, so the one the condition was
        // built from has to be kept beforehand.
        const QByteArray knownEtag = item->_etag;

        QCOMPARE(upload(f, item), SyncFileItem::Success);

        // value(0) gives an empty request if no MOVE was sent, so the checks below can run without
        // reading past the end of the list.
        const auto move = f.requestsWithMethod("MOVE").value(0);
        // If-Match would apply to the URL of the request, which for a MOVE is the source. The
        // condition is about the file being replaced, so it goes into an If header that names the
        // destination.
        QVERIFY(!hasHeader(move, "If-Match"));
        if (existing) {
            // The tag is the percent-encoded path of the destination, and the etag stands in
            // quotes inside the brackets.
            QCOMPARE(header(move, "If"), "</remote.php/dav/files/admin/dir/a%20b.bin> ([\"" + knownEtag + "\"])");
        }
        QCOMPARE(hasHeader(move, "If"), existing);
        QCOMPARE(f.remote()->find(QStringLiteral("dir/a b.bin"))->content, data);
    }

    void conditionOnAChangedServerFileStopsTheMove()
    {
        // The server's copy changed after discovery: the MOVE must not
        // overwrite it.
        PropagatorFixture f;
        pinChunkSize(f, 1000);
        f.remote()->putFile(QStringLiteral("a.bin"), "theirs", fileTime - 100);
        auto item = uploadItem(f, QStringLiteral("a.bin"), content(1500), QUARN_INSTRUCTION_SYNC);
        // This differs from the etag the server gave the file, so the If condition sent with the
        // MOVE cannot hold.
        item->_etag = "stale-etag";

        const auto status = upload(f, item);
        QVERIFY(status != SyncFileItem::Success);
        QCOMPARE(f.remote()->find(QStringLiteral("a.bin"))->content, QByteArray("theirs"));
    }

    void interruptedTransferResumesWithTheMissingChunks()
    {
        PropagatorFixture f;
        pinChunkSize(f, 1000);
        const QByteArray data = content(4500);
        auto item = uploadItem(f, QStringLiteral("r.bin"), data);
        // The 4500 bytes make chunks 0 to 4. Chunk 2 fails once, which leaves chunks 0 and 1 on
        // the server and lets the second run through.
        f.addFault(QStringLiteral("PUT /uploads/.*/0000000000000002$ status=500 times=1"));

        QVERIFY(upload(f, item) != SyncFileItem::Success);
        // The failed run must leave its transfer id in the journal, because that is how the next
        // run finds the collection again.
        const auto info = f.journal->getUploadInfo(item->_file);
        QVERIFY(info._valid);
        QVERIFY(info._transferid != 0);
        QVERIFY(!f.remote()->find(QStringLiteral("r.bin")));

        // A stray chunk after the gap cannot be part of the file.
        const QUrl collection = Utility::concatUrlPath(f.account->url(),
            QStringLiteral("remote.php/dav/uploads/admin/%1").arg(info._transferid));
        {
            QNetworkRequest req;
            auto reply = f.account->sendRawRequest("PUT",
                Utility::concatUrlPath(collection, QStringLiteral("0000000000000003")), req, QByteArray("junk"));
            QSignalSpy done(reply, &QNetworkReply::finished);
            // The reply may be finished before the spy is attached, and wait() would then run into
            // its timeout, so isFinished() is asked first.
            QVERIFY(reply->isFinished() || done.wait());
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            reply->deleteLater();
        }

        // The log is emptied so that the counts below cover the second run alone, without the
        // first run's MKCOL and the stray PUT.
        f.server->clearRequestLog();
        auto again = uploadItem(f, QStringLiteral("r.bin"), data);
        QCOMPARE(upload(f, again), SyncFileItem::Success);

        // One PROPFIND is enough to learn which chunks the server holds. The collection is used
        // again, so there is no MKCOL.
        QCOMPARE(f.requestsWithMethod("PROPFIND").size(), 1);
        QCOMPARE(f.requestsWithMethod("MKCOL").size(), 0);
        const auto deletes = f.requestsWithMethod("DELETE");
        QCOMPARE(deletes.size(), 1);
        QVERIFY(deletes.first().path.endsWith(QLatin1String("/0000000000000003")));
        // Sending starts at the gap. Chunk 3 goes up again although the server had something under
        // that number, because the stray one was deleted first.
        QCOMPARE(chunkPuts(f),
            QStringList({ QStringLiteral("0000000000000002"), QStringLiteral("0000000000000003"),
                QStringLiteral("0000000000000004") }));
        // Chunks 0 and 1 hold 2000 bytes, so the first chunk of the second run starts there.
        QCOMPARE(header(f.requestsWithMethod("PUT").first(), "VY-Chunk-Offset"), QByteArray("2000"));
        QCOMPARE(f.remote()->find(QStringLiteral("r.bin"))->content, data);
    }

    void staleOrOversizedTransferStartsAfresh_data()
    {
        QTest::addColumn<bool>("recordMatchesFile");
        // Both rows leave 3000 bytes on the server for a file of 1500. In this one the record
        // already disagrees with the file; in the next the record matches, so the excess on the
        // server is what must rule out a resume.
        QTest::newRow("file changed since the transfer began") << false;
        QTest::newRow("server holds more than the file") << true;
    }

    void staleOrOversizedTransferStartsAfresh()
    {
        QFETCH(bool, recordMatchesFile);
        PropagatorFixture f;
        pinChunkSize(f, 1000);
        const QByteArray data = content(1500);
        auto item = uploadItem(f, QStringLiteral("s.bin"), data);

        // An old collection on the server with more bytes than the file.
        const uint oldId = 4242;
        const QUrl collection = Utility::concatUrlPath(f.account->url(),
            QStringLiteral("remote.php/dav/uploads/admin/%1").arg(oldId));
        // The collection has to exist before a chunk can be put into it, so the order of the steps
        // matters. An empty name means the collection itself.
        for (const auto &step : { qMakePair(QByteArray("MKCOL"), QString()),
                 qMakePair(QByteArray("PUT"), QStringLiteral("0000000000000000")) }) {
            const QUrl url = step.second.isEmpty() ? collection : Utility::concatUrlPath(collection, step.second);
            auto reply = f.account->sendRawRequest(step.first, url, QNetworkRequest(), content(3000, 'k'));
            QSignalSpy done(reply, &QNetworkReply::finished);
            QVERIFY(reply->isFinished() || done.wait());
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            reply->deleteLater();
        }
        SyncJournalDb::UploadInfo info;
        info._valid = true;
        info._transferid = oldId;
        // One second of difference is enough to make the record stale.
        info._modtime = recordMatchesFile ? fileTime : fileTime - 1;
        info._size = data.size();
        f.journal->setUploadInfo(item->_file, info);
        f.server->clearRequestLog();

        QCOMPARE(upload(f, item), SyncFileItem::Success);

        bool oldDeleted = false;
        // The collection may be addressed with or without a trailing slash. Matching the end of
        // the path keeps the delete of a single chunk inside it from counting.
        for (const auto &r : f.requestsWithMethod("DELETE"))
            oldDeleted |= r.path.endsWith(QStringLiteral("/%1").arg(oldId)) || r.path.endsWith(QStringLiteral("/%1/").arg(oldId));
        QVERIFY(oldDeleted);
        const auto mkcols = f.requestsWithMethod("MKCOL");
        QCOMPARE(mkcols.size(), 1);
        // The new transfer must run under an id of its own and not in the old collection.
        QVERIFY(!mkcols.first().path.contains(QString::number(oldId)));
        QCOMPARE(f.remote()->find(QStringLiteral("s.bin"))->content, data);
    }

    void zeroChunkSizeNeverAssemblesAnIncompleteFile()
    {
        PropagatorFixture f;
        pinChunkSize(f, 1000);
        auto item = uploadItem(f, QStringLiteral("z.bin"), content(2500));
        auto p = f.makePropagator();
        // Set after makePropagator(), this replaces the pinned size. upload() is not used here
        // because it would copy the 1000 from the options back in.
        p->_chunkSize = 0;
        auto job = new PropagateUploadFileNG(p, item);
        QSignalSpy finished(job, &PropagatorJob::finished);
        job->start();
        QVERIFY(!finished.isEmpty() || finished.wait(20000));
        PropagatorFixture::settle();

        QCOMPARE(finished.count(), 1);
        // With chunks of no size the transfer cannot advance, so the job has to end with an error,
        // once, and without a MOVE that would put a file without its content in place.
        QVERIFY(item->hasErrorStatus());
        QVERIFY(f.requestsWithMethod("MOVE").isEmpty());
        QVERIFY(!f.remote()->find(QStringLiteral("z.bin")));
    }

    void largeFilesUseTheAnnouncedProtocol_data()
    {
        QTest::addColumn<bool>("ngAnnounced");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("expectNg");

        QTest::newRow("announced, larger than a chunk") << true << 2500 << true;
        // A file of exactly the chunk size still goes up in one request; only a larger one is
        // split.
        QTest::newRow("announced, fits one chunk") << true << 1000 << false;
        QTest::newRow("not announced") << false << 2500 << false;
    }

    void largeFilesUseTheAnnouncedProtocol()
    {
        QFETCH(bool, ngAnnounced);
        QFETCH(int, size);
        QFETCH(bool, expectNg);
        PropagatorFixture f;
        f.options._initialChunkSize = 1000;
        f.options._minChunkSize = 100; // nothing of this size is held back for the bulk request
        if (!ngAnnounced) {
            auto caps = TestServer::defaultCapabilities();
            // toObject() returns a copy, so the changed object has to be inserted into the
            // capabilities again.
            auto dav = caps.value(QStringLiteral("dav")).toObject();
            dav.remove(QStringLiteral("chunking"));
            caps.insert(QStringLiteral("dav"), dav);
            f.setCapabilities(caps);
        }
        const QByteArray data = content(size);
        auto item = uploadItem(f, QStringLiteral("p.bin"), data);

        // f.run() leaves the choice of upload job to the propagator, and that choice is what is
        // tested here. Most other tests create the NG job themselves.
        QVERIFY(f.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(f.remote()->find(QStringLiteral("p.bin"))->content, data);
        // MKCOL and MOVE belong to the chunked upload through a collection, so their absence shows
        // that another way was taken.
        QCOMPARE(f.requestsWithMethod("MKCOL").size(), expectNg ? 1 : 0);
        QCOMPARE(f.requestsWithMethod("MOVE").size(), expectNg ? 1 : 0);
    }

    void asynchronousAbortSparesOnlyTheMove_data()
    {
        QTest::addColumn<QString>("stalled");
        QTest::addColumn<int>("chunksBefore");
        QTest::addColumn<bool>("requestAborted");

        // cut off, the assembling MOVE would leave the outcome unknown
        QTest::newRow("during the MOVE") << QStringLiteral("MOVE /\\.file$ stall") << 3 << false;
        // Chunk 1 stalls, so only chunk 0 comes before it. The MOVE in the other row follows all
        // three chunks of the 2500 byte file.
        QTest::newRow("during a chunk") << QStringLiteral("PUT /0000000000000001$ stall") << 1 << true;
    }

    void asynchronousAbortSparesOnlyTheMove()
    {
        QFETCH(QString, stalled);
        QFETCH(int, chunksBefore);
        QFETCH(bool, requestAborted);
        PropagatorFixture f;
        pinChunkSize(f, 1000);
        auto item = uploadItem(f, QStringLiteral("a.bin"), content(2500));
        f.addFault(stalled);
        auto p = f.makePropagator();
        p->_chunkSize = 1000;
        auto job = new PropagateUploadFileNG(p, item);
        QSignalSpy abortFinished(job, &PropagatorJob::abortFinished);
        job->start();
        // the chunks before it are answered; the stalled request is the only one open
        QTRY_COMPARE(chunkPuts(f).size(), chunksBefore);
        PropagatorFixture::settle();
        QCOMPARE(f.requests.inFlight, 1);

        job->abort(PropagatorJob::Asynchronous);
        // A chunk can be cut off without harm to the server's file, so its request ends and the
        // job reports that the abort is done. The MOVE stays open and no abortFinished arrives.
        if (requestAborted) {
            QTRY_VERIFY(!abortFinished.isEmpty());
            QTRY_COMPARE(f.requests.inFlight, 0);
        } else {
            PropagatorFixture::settle();
            QCOMPARE(abortFinished.count(), 0);
            QCOMPARE(f.requests.inFlight, 1);
        }
    }

    void abortWithSeveralRequestsOpenEndsOnce_data()
    {
        QTest::addColumn<bool>("asynchronous");
        QTest::addColumn<int>("abortFinishedSignals");

        QTest::newRow("asynchronous: one end for all requests") << true << 1;
        QTest::newRow("synchronous: the caller needs no signal") << false << 0;
    }

    void abortWithSeveralRequestsOpenEndsOnce()
    {
        QFETCH(bool, asynchronous);
        QFETCH(int, abortFinishedSignals);
        PropagatorFixture f;
        pinChunkSize(f, 1000);
        const QByteArray data = content(4500);
        auto item = uploadItem(f, QStringLiteral("o.bin"), data);

        // A transfer to resume whose chunks 2 and 3 lie after a gap: both
        // are deleted at once, and the server leaves both deletes open.
        const uint transferId = 777;
        const QUrl collection = Utility::concatUrlPath(f.account->url(),
            QStringLiteral("remote.php/dav/uploads/admin/%1").arg(transferId));
        // The empty string stands for the MKCOL and has to come first. Chunk 1 is left out on
        // purpose, which makes the gap.
        for (const QString &chunk : { QString(), QStringLiteral("0000000000000000"), QStringLiteral("0000000000000002"),
                 QStringLiteral("0000000000000003") }) {
            auto reply = chunk.isEmpty()
                ? f.account->sendRawRequest("MKCOL", collection, QNetworkRequest(), QByteArray())
                : f.account->sendRawRequest("PUT", Utility::concatUrlPath(collection, chunk), QNetworkRequest(), content(1000));
            QSignalSpy done(reply, &QNetworkReply::finished);
            QVERIFY(reply->isFinished() || done.wait());
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            reply->deleteLater();
        }
        SyncJournalDb::UploadInfo info;
        info._valid = true;
        info._transferid = transferId;
        // Time and size must equal those of the item, or the transfer would start afresh and the
        // two deletes would not come from a resume.
        info._modtime = fileTime;
        info._size = data.size();
        f.journal->setUploadInfo(item->_file, info);
        f.addFault(QStringLiteral("DELETE /uploads/.*/000000000000000[23]$ stall"));

        auto p = f.makePropagator();
        p->_chunkSize = 1000;
        auto job = new PropagateUploadFileNG(p, item);
        QSignalSpy abortFinished(job, &PropagatorJob::abortFinished);
        job->start();
        // Two open requests are the deletes of chunks 2 and 3, so the abort meets both at once.
        QTRY_COMPARE(f.requests.inFlight, 2);

        job->abort(asynchronous ? PropagatorJob::Asynchronous : PropagatorJob::Synchronous);
        QTRY_COMPARE(f.requests.inFlight, 0);
        // A surplus signal would come late, one for each ended request, so it gets time to arrive
        // before the count is checked.
        PropagatorFixture::settle();
        QCOMPARE(abortFinished.count(), abortFinishedSignals);
        QVERIFY(!f.remote()->find(QStringLiteral("o.bin")));
    }

    void moveAnswersThatAreNotASuccess_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("error");

        QTest::newRow("no file id") << QStringLiteral("MOVE /\\.file$ status=201 body=x") << QStringLiteral("Missing File ID from server");
        // Status 202 means the server has not finished the work yet. Without an address to poll,
        // the outcome cannot be learned.
        QTest::newRow("accepted without a poll location") << QStringLiteral("MOVE /\\.file$ status=202 body=x") << QStringLiteral("Poll URL missing");
        // The file is in place on the server, but nothing names its version.
        QTest::newRow("no etag") << QStringLiteral("MOVE /\\.file$ dropheader=ETag dropheader=VY-ETag") << QStringLiteral("Missing ETag from server");
        // The file id is supplied so that the status, and not a missing id, is what the error
        // names.
        QTest::newRow("unexpected status") << QStringLiteral("MOVE /\\.file$ status=200 body=x header=VY-FileID:1") << QStringLiteral("Unexpected return code from server (200)");
    }

    void moveAnswersThatAreNotASuccess()
    {
        QFETCH(QString, fault);
        QFETCH(QString, error);
        PropagatorFixture f;
        pinChunkSize(f, 1000);
        auto item = uploadItem(f, QStringLiteral("m.bin"), content(1200));
        f.addFault(fault);

        int finishedCount = 0;
        const auto status = upload(f, item, &finishedCount);
        QCOMPARE(finishedCount, 1);
        QCOMPARE(status, SyncFileItem::NormalError);
        QCOMPARE(item->_errorString, error);
        SyncJournalFileRecord rec;
        // getFileRecord() returns true even when there is no record for the path; isValid() tells
        // whether one was found.
        QVERIFY(f.journal->getFileRecord(item->_file, &rec));
        QVERIFY(!rec.isValid());
    }
};

QTEST_GUILESS_MAIN(TestChunkingNg)
#include "testchunkingng.moc"
