/*
 * Runs uploads through the propagator against a test server and checks each from several sides:
 * the status left on the item, the requests the server logged, the server's files and the sync
 * journal. A typical case builds a PropagatorFixture, writes a local file with a chosen time, has
 * uploadItem() describe it, sets a fault on the server if one is needed, and calls f.run(). The
 * order matters: uploadItem() reads size and time from disk, so the file must exist by then and
 * later changes to it are not seen by the item. Data functions feed the cases that differ only in
 * the server's answer or in the item's known state.
 */
#include <QtTest>

#include "filesystem.h"
#include "utility.h"
#include "propagateupload.h"
#include "propagatorfixture.h"

using namespace VYC;
using namespace VYC::Test;

namespace {

// Gives the "TYPE:hex" form that the tests compare with both the VY-Checksum header and the
// journal, and that an item takes as an already known checksum. For "hello" the result starts with
// "SHA1:aaf4c61d"; toHex() writes lower case, and the comparisons are byte for byte.
QByteArray sha1Header(const QByteArray &data)
{
    return "SHA1:" + QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex();
}

// One hour before now, far enough back that the upload does not hold the file for being too young.
// The clock is read on each call, so two calls may differ by a second; a test that compares the
// time later must keep the value in a variable.
qint64 oldEnough()
{
    return QDateTime::currentSecsSinceEpoch() - 3600;
}

// Writes to a file the moment its checksum is handed to a worker thread,
// as an editor saving while the upload prepares.
QString rewriteWhenHashedInAThread;
// Receives what qInstallMessageHandler() returns. The handler below calls it without a check for
// every message, and the test puts it back when the run is over.
QtMessageHandler previousHandler = nullptr;

// Qt calls a message handler synchronously on the thread that logs, so the file is rewritten
// before the logging call returns. The trigger is the wording of a log line: if "Computing" or "in
// a thread" changes there, no rewrite happens and the test reports that the checksum was not
// computed on a worker.
void rewriteWhenHashedHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    // The upload hashes the file it has open, so the line does not name it:
    // the first file hashed on a worker is the one the test set.
    if (!rewriteWhenHashedInAThread.isEmpty() && msg.startsWith(QLatin1String("Computing")) && msg.contains(QLatin1String("in a thread"))) {
        const QString path = rewriteWhenHashedInAThread;
        // Cleared before the file is touched, so a second matching line does not rewrite it again.
        // The test also reads the empty string as the sign that the trigger fired.
        rewriteWhenHashedInAThread.clear();
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            // The new content differs from the old in size as well as in bytes: 300 KiB of 'n'
            // replace the 200 KiB of 'o' that the test wrote.
            f.write(QByteArray(300 * 1024, 'n'));
            // Set after the write, which by itself would stamp the file with the present time. The
            // result is 3540 seconds ago against 3600 for the original: a different time, yet
            // still well in the past.
            f.setFileTime(QDateTime::fromSecsSinceEpoch(oldEnough() + 60), QFileDevice::FileModificationTime);
        }
    }
    // Matching or not, each message is passed on, so the normal log output and QtTest's own
    // message handling go on working.
    previousHandler(type, context, msg);
}

// Takes the place of discovery: the item gets the size and modification time the file has at this
// moment. Call it after makeLocalFile(); tests that change or remove the file afterwards do so to
// make the item out of date on purpose.
SyncFileItemPtr uploadItem(PropagatorFixture &f, const QString &path, SyncInstructions instruction = QUARN_INSTRUCTION_NEW)
{
    auto item = PropagatorFixture::item(path, instruction, SyncFileItem::Up);
    const QFileInfo info(f.localPath(path));
    item->_size = info.size();
    item->_modtime = FileSystem::getModTime(f.localPath(path));
    return item;
}

}

// Single-request uploads against the test server: headers, checks before
// sending, failures and asynchronous completion.
class TestUpload : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this once before the first case. The value is set through a static function and
    // not on one fixture, so it has to be in place before the cases build theirs.
    void initTestCase()
    {
        // Small new files would otherwise travel together in one bulk
        // request; these cases are about single-request uploads.
        PropagatorFixture::initialCapabilities() = PropagatorFixture::capabilitiesWithoutBulkUpload();
    }

    // Follows one plain upload through all the places it leaves a trace: the server's file, the
    // request headers and the journal.
    void newFileGoesUpWithItsTimeAndChecksum()
    {
        PropagatorFixture f;
        // Kept in a variable because the same second is expected twice, on the server's file and
        // in the X-VY-Mtime header.
        const qint64 mtime = oldEnough();
        f.makeLocalFile(QStringLiteral("a.txt"), "hello", mtime);
        auto item = uploadItem(f, QStringLiteral("a.txt"));
        QVERIFY(f.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);

        const auto node = f.remote()->find(QStringLiteral("a.txt"));
        QVERIFY(node);
        QCOMPARE(f.remote()->readFile(QStringLiteral("a.txt")), QByteArray("hello"));
        QCOMPARE(node->mtime, mtime);

        const auto puts = f.requestsWithMethod("PUT");
        QCOMPARE(puts.size(), 1);
        QCOMPARE(puts.first().header("X-VY-Mtime"), QByteArray::number(mtime));
        QCOMPARE(puts.first().header("VY-Checksum"), sha1Header("hello"));
        // A new file has no known server version to match against, and the content went up whole,
        // so neither header may appear.
        QVERIFY(!puts.first().hasHeader("If-Match"));
        QVERIFY(!puts.first().hasHeader("VY-Chunked"));

        SyncJournalFileRecord rec;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("a.txt"), &rec));
        // The journal must hold the etag and file id the server gave to this very upload, and no
        // upload record may be left behind once it succeeded.
        QCOMPARE(rec._etag, node->etag);
        QCOMPARE(rec._fileId, f.remote()->fileIdOf(node).toUtf8());
        QCOMPARE(rec._checksumHeader, sha1Header("hello"));
        QVERIFY(!f.journal->getUploadInfo(QStringLiteral("a.txt"))._valid);
    }

    void ifMatchCarriesTheKnownEtag_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("ifMatch");

        // Only a changed file with a real etag sends the header, and the value is put in quotes:
        // E1 becomes "E1". A new file ignores its etag, and "empty_etag" counts as having none,
        // just like an empty value. The instruction travels as an int and is cast back in the
        // test.
        QTest::newRow("changed file") << int(QUARN_INSTRUCTION_SYNC) << QByteArray("E1") << QByteArray("\"E1\"");
        QTest::newRow("new file") << int(QUARN_INSTRUCTION_NEW) << QByteArray("E1") << QByteArray();
        QTest::newRow("placeholder etag") << int(QUARN_INSTRUCTION_SYNC) << QByteArray("empty_etag") << QByteArray();
        QTest::newRow("no etag") << int(QUARN_INSTRUCTION_SYNC) << QByteArray() << QByteArray();
    }

    void ifMatchCarriesTheKnownEtag()
    {
        QFETCH(int, instruction);
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, ifMatch);

        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("a.txt"), "v2", oldEnough());
        // Whatever the server answers, the request is what counts here.
        f.addFault(QStringLiteral("PUT a\\.txt$ status=500"));
        auto item = uploadItem(f, QStringLiteral("a.txt"), static_cast<SyncInstructions>(instruction));
        item->_etag = etag;
        f.run({ item });
        const auto puts = f.requestsWithMethod("PUT");
        QCOMPARE(puts.size(), 1);
        // The three rows that expect no precondition compare with an empty array.
        QCOMPARE(puts.first().header("If-Match"), ifMatch);
    }

    // The server's file has an etag of its own, which the one set on the item does not match. The
    // refusal must show as a soft error and ask for another sync, and the server's newer content
    // must survive.
    void staleEtagIsASoftErrorAndTheServerFileStays()
    {
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("a.txt"), "changed on the server meanwhile");
        f.makeLocalFile(QStringLiteral("a.txt"), "local edit", oldEnough());
        auto item = uploadItem(f, QStringLiteral("a.txt"), QUARN_INSTRUCTION_SYNC);
        item->_etag = "etag-of-the-old-version";
        f.run({ item });
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QVERIFY(f.propagator->_anotherSyncNeeded);
        QCOMPARE(f.remote()->readFile(QStringLiteral("a.txt")), QByteArray("changed on the server meanwhile"));
    }

    // A file saved a moment ago waits for a run once it is old enough, not
    // for one right after this run; waiting is neither a warning nor an
    // error.
    void youngFileWaitsForTheNextRun()
    {
        PropagatorFixture f;
        // No time is passed here, unlike in the other cases, so the file counts as just saved.
        f.makeLocalFile(QStringLiteral("a.txt"), "still being written");
        auto item = uploadItem(f, QStringLiteral("a.txt"));
        f.run({ item });
        QCOMPARE(item->_status, SyncFileItem::NoStatus);
        QVERIFY(item->_waitsForUploadAge);
        QVERIFY(!item->hasErrorStatus());
        QVERIFY(!f.propagator->_anotherSyncNeeded);
        // The file is noted by its full local path, not by the path relative to the sync folder.
        QCOMPARE(f.propagator->_filesTooYoungToUpload, QSet<QString>{ f.localPath(QStringLiteral("a.txt")) });
        QVERIFY(f.requestsWithMethod("PUT").isEmpty());
    }

    // The checksum of a larger file is computed on a worker while the file
    // may change: the new bytes must not go up under the old checksum.
    void fileChangedWhileItsChecksumIsComputedIsNotSent()
    {
        PropagatorFixture f;
        // The size has to be one at which the hash goes to a worker thread. A file hashed in place
        // would never log the awaited line, and the rewrite would not take place.
        f.makeLocalFile(QStringLiteral("big.bin"), QByteArray(200 * 1024, 'o'), oldEnough());
        auto item = uploadItem(f, QStringLiteral("big.bin"));
        // Set after uploadItem(), so the item still describes the old 200 KiB and the old time
        // when the handler swaps the content.
        rewriteWhenHashedInAThread = f.localPath(QStringLiteral("big.bin"));
        previousHandler = qInstallMessageHandler(rewriteWhenHashedHandler);
        f.run({ item });
        // Put back before the checks: a failing QCOMPARE or QVERIFY returns from the function at
        // once and would leave the handler installed for the cases that follow.
        qInstallMessageHandler(previousHandler);
        QVERIFY2(rewriteWhenHashedInAThread.isEmpty(), "the checksum was not computed on a worker");
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QCOMPARE(item->_errorString, QStringLiteral("Local file changed during syncing. It will be resumed."));
        // Another run takes it: at once, or once the new bytes are old enough.
        QVERIFY(f.propagator->_anotherSyncNeeded
            || f.propagator->_filesTooYoungToUpload.contains(f.localPath(QStringLiteral("big.bin"))));
        QVERIFY(f.requestsWithMethod("PUT").isEmpty());
    }

    void fileWithATimeInTheFutureIsSent()
    {
        PropagatorFixture f;
        // The age of this file is about minus 15 seconds. A bare "younger than the limit"
        // comparison would hold it back, so a negative age must not count as young.
        f.makeLocalFile(QStringLiteral("a.txt"), "from the future", QDateTime::currentSecsSinceEpoch() + 15);
        auto item = uploadItem(f, QStringLiteral("a.txt"));
        QVERIFY(f.run({ item }));
        QCOMPARE(f.remote()->readFile(QStringLiteral("a.txt")), QByteArray("from the future"));
    }

    void vanishedFileIsNotSent()
    {
        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("a.txt"), "x", oldEnough());
        auto item = uploadItem(f, QStringLiteral("a.txt"));
        // Removed only after uploadItem() has read size and time, so the item looks like one found
        // by discovery whose file went away before the upload. Either kind of error will do; what
        // counts is that no request is sent.
        QVERIFY(QFile::remove(f.localPath(QStringLiteral("a.txt"))));
        f.run({ item });
        QVERIFY(item->_status == SyncFileItem::NormalError || item->_status == SyncFileItem::SoftError);
        QVERIFY(f.requestsWithMethod("PUT").isEmpty());
    }

    // A local file took the place of a folder: the server folder goes first,
    // then the file. Discovery may already know the file's checksum, and
    // then the upload follows the removal without a pause.
    void fileReplacingAServerFolderGoesUp_data()
    {
        QTest::addColumn<bool>("checksumKnown");
        QTest::newRow("checksum computed") << false;
        QTest::newRow("checksum known") << true;
    }

    // Putting d/B/e.md makes d/B a folder on the server, and recordDirectory() makes the journal
    // know it as one. After the run both must hold a file under the same path: the server node is
    // no directory, and the journal's record is a file record with the new etag.
    void fileReplacingAServerFolderGoesUp()
    {
        QFETCH(bool, checksumKnown);
        PropagatorFixture f;
        QVERIFY(f.remote()->putFile(QStringLiteral("d/B/e.md"), "inside", 1600000000));
        f.recordDirectory(QStringLiteral("d/B"));
        f.makeLocalFile(QStringLiteral("d/B"), "now a file", oldEnough());
        auto item = uploadItem(f, QStringLiteral("d/B"), QUARN_INSTRUCTION_TYPE_CHANGE);
        // The known checksum belongs to the file's real content, so this row differs from the
        // other only in skipping the computation.
        if (checksumKnown)
            item->_checksumHeader = sha1Header("now a file");

        QVERIFY(f.run({ item }, 5000));
        QCOMPARE(item->_status, SyncFileItem::Success);
        const auto node = f.remote()->find(QStringLiteral("d/B"));
        QVERIFY(node);
        QVERIFY(!node->isDir);
        QCOMPARE(f.remote()->readFile(QStringLiteral("d/B")), QByteArray("now a file"));
        SyncJournalFileRecord rec;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("d/B"), &rec));
        QVERIFY(rec.isFile());
        QCOMPARE(rec._etag, node->etag);
    }

    // The fault text is appended to a pattern matching PUT of a.txt. Of these failures only the
    // 423 asks for another sync; a full server gives DetailError, while a 500 and a dropped
    // connection end as plain errors.
    void failedRequests_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("anotherSyncNeeded");

        QTest::newRow("423 locked") << QStringLiteral("status=423") << int(SyncFileItem::FileLocked) << true;
        QTest::newRow("500") << QStringLiteral("status=500") << int(SyncFileItem::NormalError) << false;
        QTest::newRow("connection dropped") << QStringLiteral("drop=0") << int(SyncFileItem::NormalError) << false;
        QTest::newRow("507 no space") << QStringLiteral("status=507") << int(SyncFileItem::DetailError) << false;
    }

    void failedRequests()
    {
        QFETCH(QString, fault);
        QFETCH(int, status);
        QFETCH(bool, anotherSyncNeeded);

        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("a.txt"), "local", oldEnough());
        f.addFault(QStringLiteral("PUT a\\.txt$ ") + fault);
        auto item = uploadItem(f, QStringLiteral("a.txt"));
        f.run({ item });
        QCOMPARE(int(item->_status), status);
        QCOMPARE(f.propagator->_anotherSyncNeeded, anotherSyncNeeded);
        // Whatever the failure, nothing may appear on the server and the local file must stay as
        // it was.
        QVERIFY(!f.remote()->find(QStringLiteral("a.txt")));
        QCOMPARE(readFile(f.localPath(QStringLiteral("a.txt"))), QByteArray("local"));
        SyncJournalFileRecord rec;
        // getFileRecord() also returns true when there is no record for the path; the absence
        // shows only in isValid().
        QVERIFY(f.journal->getFileRecord(QStringLiteral("a.txt"), &rec));
        QVERIFY(!rec.isValid());
    }

    // A 507 for 1000 bytes is taken to mean that at most 999 are free in that folder. So same.bin
    // with 1000 bytes fails without a request, and small.bin with 500 still goes up and leaves
    // 499.
    void quotaGuessStopsLargerFilesOfTheSameFolder()
    {
        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("d/big.bin"), QByteArray(1000, 'b'), oldEnough());
        f.makeLocalFile(QStringLiteral("d/small.bin"), QByteArray(500, 's'), oldEnough());
        f.makeLocalFile(QStringLiteral("d/same.bin"), QByteArray(1000, 'x'), oldEnough());
        f.remote()->mkpath(QStringLiteral("d"));
        f.addFault(QStringLiteral("PUT big\\.bin$ status=507"));
        // With several jobs at once, same.bin could be sent before the 507 for big.bin had set the
        // limit.
        f.options._parallelNetworkJobs = 1; // in list order

        auto big = uploadItem(f, QStringLiteral("d/big.bin"));
        auto small = uploadItem(f, QStringLiteral("d/small.bin"));
        auto same = uploadItem(f, QStringLiteral("d/same.bin"));
        f.run({ big, same, small });
        QCOMPARE(big->_status, SyncFileItem::DetailError);
        QVERIFY2(big->_errorString.startsWith(QStringLiteral("Upload of "))
                && big->_errorString.endsWith(QStringLiteral(" exceeds the quota for the folder")),
            qPrintable(big->_errorString));
        QCOMPARE(same->_status, SyncFileItem::DetailError);
        QCOMPARE(small->_status, SyncFileItem::Success);
        QCOMPARE(f.propagator->_folderQuota.value(QStringLiteral("d")), qint64(999 - 500));

        // Only the last part of each path is kept. The missing same.bin shows that it was stopped
        // locally and not refused by the server.
        QStringList sent;
        for (const auto &r : f.requestsWithMethod("PUT"))
            sent << r.path.section(QLatin1Char('/'), -1);
        QCOMPARE(sent, (QStringList{ QStringLiteral("big.bin"), QStringLiteral("small.bin") }));
        // The failure is also stored in the journal under its own category, apart from other
        // upload errors.
        QCOMPARE(f.journal->errorBlacklistEntry(QStringLiteral("d/big.bin"))._errorCategory,
            SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage);
    }

    void invalidCharactersAreReportedAsSuch()
    {
        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("a.txt"), "x", oldEnough());
        // The answer pairs a 400 with a sabre/dav error body whose exception is InvalidPath. The
        // item gets its own status and a fixed text; the server's message "bad name" does not
        // appear in it.
        FaultRule rule;
        rule.method = "PUT";
        rule.path = QRegularExpression(QStringLiteral("a\\.txt$"));
        rule.status = 400;
        rule.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<d:error xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\">"
                    "<s:exception>Sabre\\DAV\\Exception\\InvalidPath</s:exception>"
                    "<s:message>bad name</s:message></d:error>";
        f.server->addFault(rule);
        auto item = uploadItem(f, QStringLiteral("a.txt"));
        f.run({ item });
        QCOMPARE(item->_status, SyncFileItem::FileNameInvalidOnServer);
        QCOMPARE(item->_errorString, QStringLiteral("Unable to upload an item with invalid characters"));
    }

    // The upload counts as done only when polling has brought the result, and f.run() must last
    // until then. The journal then has to look as it does after a direct upload, with the etag and
    // file id of the server's file.
    void asynchronousUploadIsPolledToTheEnd()
    {
        PropagatorFixture f;
        f.server->setAsyncUploads(true, 0);
        f.makeLocalFile(QStringLiteral("a.txt"), "later", oldEnough());
        auto item = uploadItem(f, QStringLiteral("a.txt"));
        QVERIFY(f.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        const auto node = f.remote()->find(QStringLiteral("a.txt"));
        QVERIFY(node);
        SyncJournalFileRecord rec;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("a.txt"), &rec));
        QCOMPARE(rec._etag, node->etag);
        QCOMPARE(rec._fileId, f.remote()->fileIdOf(node).toUtf8());
        // The poll record is gone once the result is in.
        QVERIFY(f.journal->getPollInfos().isEmpty());
    }

    // Two codes are in play: the HTTP status of the poll and the errorCode inside its JSON. A
    // clear verdict, or a 404 for the poll address, ends the matter and drops the poll record. An
    // answer that says nothing about the upload, such as "<html>" or a 503, keeps the record so
    // the result can still be asked for.
    void pollResults_data()
    {
        QTest::addColumn<QByteArray>("pollBody");
        QTest::addColumn<int>("pollStatus");
        QTest::addColumn<int>("itemStatus");
        QTest::addColumn<bool>("pollRecordKept");

        QTest::newRow("locked") << QByteArray("{\"status\":\"error\",\"errorCode\":423,\"errorMessage\":\"locked by someone\"}") << 200
                                << int(SyncFileItem::FileLocked) << false;
        QTest::newRow("server error") << QByteArray("{\"status\":\"error\",\"errorCode\":500,\"errorMessage\":\"boom\"}") << 200
                                      << int(SyncFileItem::NormalError) << false;
        QTest::newRow("not json") << QByteArray("<html>") << 200 << int(SyncFileItem::NormalError) << true;
        QTest::newRow("poll answered 503") << QByteArray("busy") << 503 << int(SyncFileItem::NormalError) << true;
        QTest::newRow("poll answered 404") << QByteArray("gone") << 404 << int(SyncFileItem::NormalError) << false;
    }

    void pollResults()
    {
        QFETCH(QByteArray, pollBody);
        QFETCH(int, pollStatus);
        QFETCH(int, itemStatus);
        QFETCH(bool, pollRecordKept);

        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("a.txt"), "x", oldEnough());
        // The first rule answers the PUT with 202 and the address to poll, the second answers that
        // address. Its pattern is anchored at both ends, so it matches just this one path.
        FaultRule put;
        put.method = "PUT";
        put.path = QRegularExpression(QStringLiteral("a\\.txt$"));
        put.status = 202;
        put.body = " ";
        put.headers.append(qMakePair(QByteArray("VY-JobStatus-Location"), QByteArray("/poll/job-1")));
        f.server->addFault(put);
        FaultRule poll;
        poll.method = "GET";
        poll.path = QRegularExpression(QStringLiteral("^/poll/job-1$"));
        poll.status = pollStatus;
        poll.body = pollBody;
        f.server->addFault(poll);

        auto item = uploadItem(f, QStringLiteral("a.txt"));
        f.run({ item });
        QCOMPARE(int(item->_status), itemStatus);
        QCOMPARE(!f.journal->getPollInfos().isEmpty(), pollRecordKept);
        SyncJournalFileRecord rec;
        // None of the rows brings a success, so the file must not be entered in the journal, even
        // where the poll record stays.
        QVERIFY(f.journal->getFileRecord(QStringLiteral("a.txt"), &rec));
        QVERIFY(!rec.isValid());
    }

    void leftOverPollRecordIsFinishedBeforeTheRun()
    {
        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("a.txt"), "x", oldEnough());
        f.remote()->putFile(QStringLiteral("a.txt"), "x");
        // Stands for an upload whose answer was still open when an earlier run ended. Size and
        // time are those of the local file; "x" is one byte.
        SyncJournalDb::PollInfo info;
        info._file = QStringLiteral("a.txt");
        info._url = QStringLiteral("/poll/job-7");
        info._modtime = FileSystem::getModTime(f.localPath(QStringLiteral("a.txt")));
        info._fileSize = 1;
        f.journal->setPollInfo(info);
        // After the C++ and JSON escapes are undone the ETag value is "e77" with its quotes, while
        // the journal must store it without them.
        f.addFault(QStringLiteral("GET ^/poll/job-7$ status=200 body={\"status\":\"finished\",\"fileId\":\"77\",\"ETag\":\"\\\"e77\\\"\"}"));

        auto *job = new CleanupPollsJob(f.account, f.journal.get(), f.localPath(), f.options._vfs);
        QSignalSpy finished(job, &CleanupPollsJob::finished);
        QSignalSpy aborted(job, &CleanupPollsJob::aborted);
        job->start();
        // Waits for either signal, so an aborted job fails the next comparison at once instead of
        // running into the timeout.
        QTRY_COMPARE(finished.count() + aborted.count(), 1);
        QCOMPARE(finished.count(), 1);
        SyncJournalFileRecord rec;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("a.txt"), &rec));
        QCOMPARE(rec._etag, QByteArray("e77"));
        QCOMPARE(rec._fileId, QByteArray("77"));
        QVERIFY(f.journal->getPollInfos().isEmpty());
    }

    // The stored count starts at 2. The 412 of the first run raises it to 3 and keeps the upload
    // record; the 412 of the second run removes the record, so a later upload starts afresh.
    void repeatedPreconditionFailuresResetTheTransfer()
    {
        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("a.txt"), "x", oldEnough());
        SyncJournalDb::UploadInfo info;
        info._valid = true;
        info._chunk = 2;
        info._transferid = 1234;
        info._size = 1;
        info._modtime = FileSystem::getModTime(f.localPath(QStringLiteral("a.txt")));
        info._errorCount = 2;
        f.journal->setUploadInfo(QStringLiteral("a.txt"), info);
        f.addFault(QStringLiteral("PUT a\\.txt$ status=412"));

        f.run({ uploadItem(f, QStringLiteral("a.txt"), QUARN_INSTRUCTION_SYNC) });
        QCOMPARE(f.journal->getUploadInfo(QStringLiteral("a.txt"))._errorCount, 3);
        // A new item is built for the second run, since the first one already carries the result
        // of its own.
        f.run({ uploadItem(f, QStringLiteral("a.txt"), QUARN_INSTRUCTION_SYNC) });
        QVERIFY(!f.journal->getUploadInfo(QStringLiteral("a.txt"))._valid);
    }

    void conflictCopyGoesUpWithItsBase()
    {
        PropagatorFixture f;
        const QString name = QStringLiteral("a (conflicted copy 2020-01-01 000000).txt");
        f.makeLocalFile(name, "mine", oldEnough());
        // The record is found by the path of the copy, and each of its fields turns up in a header
        // of its own, the time as decimal text. The copy itself is uploaded like any new file.
        ConflictRecord record;
        record.path = name.toUtf8();
        record.baseFileId = "fid1";
        record.baseEtag = "base";
        record.baseModtime = 1500000000;
        record.initialBasePath = "a.txt";
        f.journal->setConflictRecord(record);
        // The successful run is checked first because first() in the next line needs a list that
        // is not empty.
        QVERIFY(f.run({ uploadItem(f, name) }));
        const auto put = f.requestsWithMethod("PUT").first();
        QCOMPARE(put.header("VY-Conflict"), QByteArray("1"));
        QCOMPARE(put.header("VY-ConflictBaseFileId"), QByteArray("fid1"));
        QCOMPARE(put.header("VY-ConflictBaseEtag"), QByteArray("base"));
        QCOMPARE(put.header("VY-ConflictBaseMtime"), QByteArray("1500000000"));
        QCOMPARE(put.header("VY-ConflictInitialBasePath"), QByteArray("a.txt"));
    }

    // Run with FERNWOLD_TEST_CASE_PRESERVING=1 (a CTest entry of its own).
    void namesDifferingOnlyInCaseAreNotSent()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        PropagatorFixture f;
        // Both names must exist side by side, so the disk has to tell them apart while
        // fsCasePreserving() answers true. Only a.txt is run, and it fails because of its
        // neighbour.
        f.makeLocalFile(QStringLiteral("a.txt"), "one", oldEnough());
        f.makeLocalFile(QStringLiteral("A.txt"), "two", oldEnough());
        auto item = uploadItem(f, QStringLiteral("a.txt"));
        f.run({ item });
        QCOMPARE(item->_status, SyncFileItem::NormalError);
        QVERIFY(f.requestsWithMethod("PUT").isEmpty());
    }

    // The rows fit three minutes per 10^9 bytes: two such units give 360000 ms, while fifty would
    // give 9000000 and are cut to 1800000. For 1000 bytes the share is below one millisecond, and
    // the timeout already set stays.
    void timeoutOfTheLastRequestGrowsWithTheSize_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("timeout");
        QTest::newRow("small file keeps the default") << qint64(1000) << qint64(300000);
        QTest::newRow("two gigabytes") << qint64(2000000000) << qint64(360000);
        QTest::newRow("capped at thirty minutes") << qint64(50000000000) << qint64(1800000);
    }

    void timeoutOfTheLastRequestGrowsWithTheSize()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, timeout);
        PropagatorFixture f;
        // The job is never started, so it can do without a device, and the test has to delete it
        // itself.
        auto *job = new PUTFileJob(f.account, QStringLiteral("x"), nullptr, {}, 0);
        job->setTimeout(300000);
        PropagateUploadFileCommon::scaleTimeoutToFileSize(job, size);
        QCOMPARE(job->timeoutMsec(), timeout);
        delete job;
    }
};

// Starts a QCoreApplication, which gives the network code its event loop without needing a
// display.
QTEST_GUILESS_MAIN(TestUpload)
#include "testupload.moc"
