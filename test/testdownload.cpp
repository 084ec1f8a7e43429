/*
 * Runs real downloads through the propagator against the fixture's test server and checks what
 * ends up on disk, in the journal and in the request log. A typical test puts a file on the
 * server, prepares local files, journal entries and faults, builds an item with downloadItem as
 * discovery would have seen it, and then runs it. Tests share no state, since each test or data
 * row creates its own fixture. The order of setup matters: the item copies the server's values
 * when it is built, so later changes to the server are unknown to it, and faults and partial files
 * must be in place before the run starts.
 */
#include <QtTest>

#include "checksums.h"
#include "filesystem.h"
#include "propagatorfixture.h"
#include "utility.h"

using namespace VYC;
using namespace VYC::Test;

namespace {

// Builds a checksum in the form "SHA1:" plus 40 lowercase hex digits. The tests use the same form
// for the server's checksum, the item's header and the value expected in the journal, so the
// strings can be compared directly.
QByteArray sha1Header(const QByteArray &data)
{
    return "SHA1:" + QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex();
}

// Files in the folder other than the journal: what a user sees.
QStringList visibleAndTemporaryFiles(const QString &dir)
{
    // Paths come back relative to the given folder and sorted, so a test can compare the whole
    // list with the names it expects. A leftover temporary file makes that comparison fail.
    QStringList result;
    const QDir root(dir);
    // QDir::Hidden is needed because the temporary files begin with a dot, as in ".big.bin.~1234",
    // and would be skipped without it. Folders are not listed, so an empty one goes unnoticed
    // here.
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = root.relativeFilePath(it.next());
        // The test is on the relative path, so the journal is left out at the top level; a file
        // such as "dir/.sync_x" would still be listed.
        if (!path.startsWith(QLatin1String(".sync_")))
            result << path;
    }
    // QDirIterator promises no order, so without sorting the list comparisons could fail at
    // random.
    result.sort();
    return result;
}

// Plays the part of discovery: the item gets the etag, size, time and file id the server has at
// the moment of the call. A path the server does not have leaves those fields as the fixture made
// them. The server's checksum is not copied, and the previous size and time of a local file are
// left for the test to fill in.
SyncFileItemPtr downloadItem(PropagatorFixture &f, const QString &path, SyncInstructions instruction = QUARN_INSTRUCTION_NEW)
{
    auto item = PropagatorFixture::item(path, instruction, SyncFileItem::Down);
    const auto node = f.remote()->find(path);
    if (node) {
        item->_etag = node->etag;
        item->_size = node->size;
        item->_modtime = node->mtime;
        item->_fileId = f.remote()->fileIdOf(node).toUtf8();
    }
    return item;
}

}

// Downloads against the test server: placement, checksums, resume, conflicts
// and failures that must leave the local file as it was.
class TestDownload : public QObject
{
    Q_OBJECT

private slots:
    void downloadPlacesTheFileWithTheServersTime()
    {
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("dir/a.txt"), "server content", 1500000000);
        f.remote()->find(QStringLiteral("dir/a.txt"))->checksums = sha1Header("server content");
        // The run holds an item for the file alone and none for its folder, so the parent folder
        // is made beforehand.
        QDir(f.localPath()).mkpath(QStringLiteral("dir"));

        auto item = downloadItem(f, QStringLiteral("dir/a.txt"));
        QVERIFY(f.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(readFile(f.localPath(QStringLiteral("dir/a.txt"))), QByteArray("server content"));
        QCOMPARE(FileSystem::getModTime(f.localPath(QStringLiteral("dir/a.txt"))), qint64(1500000000));
        QCOMPARE(visibleAndTemporaryFiles(f.localPath()), QStringList{ QStringLiteral("dir/a.txt") });

        SyncJournalFileRecord rec;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("dir/a.txt"), &rec));
        QCOMPARE(rec._etag, f.remote()->find(QStringLiteral("dir/a.txt"))->etag);
        // "server content" is 14 bytes: 6 for the first word, one space and 7 for the second.
        QCOMPARE(rec._fileSize, qint64(14));
        QCOMPARE(rec._checksumHeader, sha1Header("server content"));
        // The journal's download entry exists for resuming. Once the file is in place it must be
        // gone, or a later run would look for a partial file that was already renamed.
        QVERIFY(!f.journal->getDownloadInfo(QStringLiteral("dir/a.txt"))._valid);
    }

    // The server names an MD5 for the transfer while the content checksum
    // kept is SHA1: both come from the downloaded bytes, for a file read
    // whole at once and for a large one digested on a worker.
    void transmissionAndContentChecksumOfOtherTypes_data()
    {
        // Qt Test calls the function ending in _data first and then runs the test once for each
        // row. The names and types here must match the QFETCH lines of the test.
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("transmissionMatches");
        QTest::newRow("small") << 4096 << true;
        QTest::newRow("large") << 200 * 1024 << true;
        QTest::newRow("small, wrong MD5") << 4096 << false;
        QTest::newRow("large, wrong MD5") << 200 * 1024 << false;
    }
    void transmissionAndContentChecksumOfOtherTypes()
    {
        QFETCH(int, size);
        QFETCH(bool, transmissionMatches);
        PropagatorFixture f;
        QByteArray content(size, 'c');
        // One differing byte in the middle, at offset 2048 for the small size and 102400 for the
        // large one, keeps the content from being a single repeated letter.
        content[size / 2] = 'd';
        f.remote()->putFile(QStringLiteral("a.bin"), content, 1500000000);
        // In the rows that must fail, the header is a well-formed MD5 but belongs to the bytes
        // "other", so the failure comes from comparing digests and not from parsing the header.
        const QByteArray md5 =
            QCryptographicHash::hash(transmissionMatches ? content : QByteArray("other"), QCryptographicHash::Md5).toHex();
        f.remote()->find(QStringLiteral("a.bin"))->checksums = "MD5:" + md5;

        auto item = downloadItem(f, QStringLiteral("a.bin"));
        QCOMPARE(f.run({ item }), transmissionMatches);
        SyncJournalFileRecord rec;
        if (!transmissionMatches) {
            QCOMPARE(item->_status, SyncFileItem::SoftError);
            QVERIFY(!QFile::exists(f.localPath(QStringLiteral("a.bin"))));
            // Either answer of the journal counts as no record: a failed lookup, or a lookup that
            // succeeds but returns an invalid record.
            QVERIFY(!f.journal->getFileRecord(QStringLiteral("a.bin"), &rec) || !rec.isValid());
            return;
        }
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(readFile(f.localPath(QStringLiteral("a.bin"))), content);
        QVERIFY(f.journal->getFileRecord(QStringLiteral("a.bin"), &rec));
        // The server sent just an MD5, so this SHA1 can only have been computed from the
        // downloaded bytes.
        QCOMPARE(rec._checksumHeader, sha1Header(content));
    }

    void checksumMismatchKeepsTheLocalFile()
    {
        PropagatorFixture f;
        // The server version decides how a mismatch is handled. With 23.0.0 no PATCH for a
        // recalculated checksum may be sent, as the end of this test checks; the next test uses
        // 27.1.0, where it is expected.
        f.account->setServerVersion(QStringLiteral("23.0.0"));
        f.remote()->putFile(QStringLiteral("a.txt"), "new content", 1500000000);
        f.remote()->find(QStringLiteral("a.txt"))->checksums = sha1Header("something else");
        f.makeLocalFile(QStringLiteral("a.txt"), "old content", 1400000000);

        auto item = downloadItem(f, QStringLiteral("a.txt"), QUARN_INSTRUCTION_SYNC);
        // Size and time must match the local file, here the 11 bytes of "old content". Otherwise
        // the job would stop because the file changed since discovery, and the checksum failure
        // would not be what keeps the file.
        item->_previousSize = 11;
        item->_previousModtime = 1400000000;
        QVERIFY(!f.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        // The mismatch is a soft error that asks for another sync, so the download gets a new
        // chance.
        QVERIFY(f.propagator->_anotherSyncNeeded);
        QCOMPARE(readFile(f.localPath(QStringLiteral("a.txt"))), QByteArray("old content"));
        // The rejected download must not stay behind as a temporary file next to the old one.
        QCOMPARE(visibleAndTemporaryFiles(f.localPath()), QStringList{ QStringLiteral("a.txt") });
        QVERIFY(f.requestsWithMethod("PATCH").isEmpty());
    }

    void checksumMismatchAsksTheServerToRecalculate()
    {
        PropagatorFixture f;
        f.account->setServerVersion(QStringLiteral("27.1.0"));
        f.remote()->putFile(QStringLiteral("a.txt"), "new content", 1500000000);
        f.remote()->find(QStringLiteral("a.txt"))->checksums = sha1Header("stale");
        // The server keeps its stale checksum, but the PATCH reply carries the one that fits the
        // content. The run can succeed only if the job takes the checksum from that reply and
        // compares the already downloaded bytes with it.
        f.addFault(QStringLiteral("PATCH a\\.txt$ status=200 header=VY-Checksum:") + QString::fromLatin1(sha1Header("new content")));

        auto item = downloadItem(f, QStringLiteral("a.txt"));
        QVERIFY(f.run({ item }));
        QCOMPARE(readFile(f.localPath(QStringLiteral("a.txt"))), QByteArray("new content"));
        const auto patches = f.requestsWithMethod("PATCH");
        QCOMPARE(patches.size(), 1);
        // The header names the checksum type to recalculate, which is the type of the stale
        // checksum the server first gave.
        QCOMPARE(patches.first().header("X-Recalculate-Hash"), QByteArray("SHA1"));
    }

    void resumesFromThePartialFileOfTheJournal()
    {
        PropagatorFixture f;
        // The halves differ in their letter, and the partial file below ends inside the first
        // half. Joining at a wrong offset would change the length or the place where x turns to y.
        const QByteArray content = QByteArray(50000, 'x') + QByteArray(50000, 'y');
        f.remote()->putFile(QStringLiteral("big.bin"), content, 1500000000);
        const QByteArray etag = f.remote()->find(QStringLiteral("big.bin"))->etag;

        const QString tmpName = QStringLiteral(".big.bin.~1234");
        f.makeLocalFile(tmpName, content.left(30000));
        SyncJournalDb::DownloadInfo info;
        info._tmpfile = tmpName;
        // The entry is used for resuming because its etag equals the one the item carries. With
        // another etag the download starts from zero, as changedServerVersionRestartsFromZero
        // shows.
        info._etag = etag;
        info._valid = true;
        f.journal->setDownloadInfo(QStringLiteral("big.bin"), info);

        auto item = downloadItem(f, QStringLiteral("big.bin"));
        QVERIFY(f.run({ item }));
        QCOMPARE(readFile(f.localPath(QStringLiteral("big.bin"))), content);
        const auto gets = f.requestsWithMethod("GET");
        QCOMPARE(gets.size(), 1);
        // Byte offsets count from zero: the 30000 bytes on disk are offsets 0 to 29999, so the
        // request starts at 30000 and leaves the end open.
        QCOMPARE(gets.first().header("Range"), QByteArray("bytes=30000-"));
        QCOMPARE(visibleAndTemporaryFiles(f.localPath()), QStringList{ QStringLiteral("big.bin") });
    }

    // A small file resumed from a partial one is checked whole against the
    // server's checksum, not by the part that just arrived.
    void resumedSmallFileIsCheckedWhole_data()
    {
        QTest::addColumn<bool>("checksumMatches");
        QTest::newRow("matching") << true;
        QTest::newRow("other checksum") << false;
    }
    void resumedSmallFileIsCheckedWhole()
    {
        QFETCH(bool, checksumMatches);
        PropagatorFixture f;
        const QByteArray content = QByteArray(3000, 'a') + QByteArray(3000, 'b');
        f.remote()->putFile(QStringLiteral("a.bin"), content, 1500000000);
        // The row that must fail uses the checksum of the 3000 'b' bytes, which is exactly the
        // part that arrives in this run. A job that digested just the new bytes would accept this
        // row and reject the matching one, so both rows together prove that the whole file is
        // checked.
        f.remote()->find(QStringLiteral("a.bin"))->checksums = sha1Header(checksumMatches ? content : QByteArray(3000, 'b'));
        const QString tmpName = QStringLiteral(".a.bin.~77");
        f.makeLocalFile(tmpName, content.left(3000));
        SyncJournalDb::DownloadInfo info;
        info._tmpfile = tmpName;
        info._etag = f.remote()->find(QStringLiteral("a.bin"))->etag;
        info._valid = true;
        f.journal->setDownloadInfo(QStringLiteral("a.bin"), info);

        auto item = downloadItem(f, QStringLiteral("a.bin"));
        QCOMPARE(f.run({ item }), checksumMatches);
        // Confirms that the download really was resumed; a fresh download of all 6000 bytes would
        // not exercise the case at all.
        QCOMPARE(f.requestsWithMethod("GET").first().header("Range"), QByteArray("bytes=3000-"));
        if (checksumMatches) {
            QCOMPARE(readFile(f.localPath(QStringLiteral("a.bin"))), content);
        } else {
            QCOMPARE(item->_status, SyncFileItem::SoftError);
            QVERIFY(!QFile::exists(f.localPath(QStringLiteral("a.bin"))));
        }
    }

    // Many small downloads name their temporary files in the journal ahead
    // of time. A run stopped early keeps on record just the partial files
    // that exist, and the next run fetches the rest and leaves none.
    void runStoppedEarlyKeepsOnRecordOnlyExistingPartialFiles()
    {
        PropagatorFixture f;
        QStringList names;
        for (int i = 0; i < 80; ++i) {
            // The two-digit number padded with zero, f00.bin to f79.bin, makes creation order the
            // same as sorted order. The comparison with the sorted file list at the end depends on
            // that.
            names << QStringLiteral("f%1.bin").arg(i, 2, 10, QLatin1Char('0'));
            // The letter follows from the number, so f00 holds 'a' and f27 holds 'b' (27 % 26 is
            // 1). Content that landed under a neighbour's name would be noticed.
            f.remote()->putFile(names.last(), QByteArray(4096, char('a' + i % 26)), 1500000000);
        }
        // Builds the list anew at each call and leaves out files already on disk. The first call
        // therefore gives 80 items, and the second gives those the stopped run did not finish.
        const auto items = [&] {
            SyncFileItemVector result;
            for (const QString &name : names) {
                if (!QFile::exists(f.localPath(name)))
                    result.append(downloadItem(f, name));
            }
            return result;
        };

        auto p = f.makePropagator();
        int completed = 0;
        // Comparing for equality after the increment calls abort once, at the tenth completed
        // item. Items that complete after that still raise the counter, which is why the later
        // check asks for fewer than 80 and not for exactly 10.
        QObject::connect(p, &FernwoldPropagator::itemCompleted, p, [&completed, p](const SyncFileItemPtr &, ErrorCategory) {
            if (++completed == 10)
                p->abort();
        });
        // The spy must exist before start, or a finished signal sent early would be missed and the
        // wait would time out.
        QSignalSpy finished(p, &FernwoldPropagator::finished);
        p->start(items());
        QVERIFY(finished.wait(20000));
        PropagatorFixture::settle();
        QVERIFY(completed < names.size());

        QStringList onRecord;
        for (const QString &name : names) {
            const auto info = f.journal->getDownloadInfo(name);
            if (info._valid)
                onRecord << info._tmpfile;
        }
        onRecord.sort();
        // Finished files have no ".~" in their names, so the filter leaves the partial ones. The
        // list is already sorted, as is onRecord, so the two can be compared directly.
        QStringList partialFiles = visibleAndTemporaryFiles(f.localPath()).filter(QStringLiteral(".~"));
        QCOMPARE(onRecord, partialFiles);
        // The loop above asked about the 80 known names. Comparing the total count as well shows
        // that the journal holds no download entry under another name.
        QCOMPARE(f.journal->downloadInfoCount(), onRecord.size());

        QVERIFY(f.run(items()));
        QCOMPARE(visibleAndTemporaryFiles(f.localPath()), names);
        for (int i = 0; i < names.size(); ++i)
            QCOMPARE(readFile(f.localPath(names.at(i))), QByteArray(4096, char('a' + i % 26)));
        // After the second run neither partial files nor their journal entries may remain.
        QCOMPARE(f.journal->downloadInfoCount(), 0);
    }

    void serverIgnoringTheRangeStillGivesTheRightFile()
    {
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("a.bin"), "0123456789", 1500000000);
        const QByteArray etag = f.remote()->find(QStringLiteral("a.bin"))->etag;
        const QString tmpName = QStringLiteral(".a.bin.~5");
        // Five of the ten bytes are on disk. If the full reply were appended to them, the result
        // would be "012340123456789", so the job has to discard the partial content when the
        // server sends the whole body.
        f.makeLocalFile(tmpName, "01234");
        SyncJournalDb::DownloadInfo info;
        info._tmpfile = tmpName;
        info._etag = etag;
        info._valid = true;
        f.journal->setDownloadInfo(QStringLiteral("a.bin"), info);
        // The whole body without Content-Range, as a server that ignores ranges sends it.
        f.addFault(QStringLiteral("GET a\\.bin$ status=200 body=0123456789 header=ETag:\"") + QString::fromLatin1(etag)
            + QStringLiteral("\""));

        auto item = downloadItem(f, QStringLiteral("a.bin"));
        QVERIFY(f.run({ item }));
        QCOMPARE(readFile(f.localPath(QStringLiteral("a.bin"))), QByteArray("0123456789"));
    }

    void abortedDownloadLeavesTheLocalFile()
    {
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("a.txt"), "server", 1500000000);
        f.makeLocalFile(QStringLiteral("a.txt"), "local", 1400000000);
        f.addFault(QStringLiteral("GET a\\.txt$ stall"));
        auto item = downloadItem(f, QStringLiteral("a.txt"), QUARN_INSTRUCTION_SYNC);
        // "local" is 5 bytes. Size and time match the file on disk, so the abort is the one reason
        // the file is not replaced.
        item->_previousSize = 5;
        item->_previousModtime = 1400000000;
        auto p = f.makePropagator();
        QSignalSpy finished(p, &FernwoldPropagator::finished);
        p->start({ item });
        // Waits until the stalled request is really under way. Calling abort earlier would test a
        // run that had not yet started its download.
        QTRY_COMPARE(f.requests.inFlight, 1);
        p->abort();
        QTRY_COMPARE(finished.count(), 1);
        // The first argument of finished tells whether the run succeeded; an aborted run reports
        // false.
        QCOMPARE(finished.first().first().toBool(), false);
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QCOMPARE(readFile(f.localPath(QStringLiteral("a.txt"))), QByteArray("local"));
        // An abort says nothing about the file itself, so it must not put the file on the
        // blacklist.
        QCOMPARE(f.journal->errorBlackListEntryCount(), 0);
    }

    void changedServerVersionRestartsFromZero()
    {
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("big.bin"), "fresh version", 1500000000);
        const QString tmpName = QStringLiteral(".big.bin.~99");
        f.makeLocalFile(tmpName, "stale part");
        SyncJournalDb::DownloadInfo info;
        info._tmpfile = tmpName;
        // Differs from the etag downloadItem takes from the server, so the partial file belongs to
        // another version. It must be dropped and the request sent without a Range header.
        info._etag = "an-older-etag";
        info._valid = true;
        f.journal->setDownloadInfo(QStringLiteral("big.bin"), info);

        QVERIFY(f.run({ downloadItem(f, QStringLiteral("big.bin")) }));
        QCOMPARE(readFile(f.localPath(QStringLiteral("big.bin"))), QByteArray("fresh version"));
        QVERIFY(!f.requestsWithMethod("GET").first().hasHeader("Range"));
        QVERIFY(!QFileInfo::exists(f.localPath(tmpName)));
    }

    // The server's file changed after discovery saw it, into one of the
    // same size and without a checksum: resuming would join the old
    // version's start to the new version's end.
    void serverVersionChangedSinceDiscoveryIsNotJoinedToThePartialFile()
    {
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("a.bin"), "old version 0123", 1500000000);
        // The item is built before the second putFile below, so it keeps the old version's etag.
        // Building it later would hide the change this test is about.
        auto item = downloadItem(f, QStringLiteral("a.bin"));
        const QString tmpName = QStringLiteral(".a.bin.~7");
        f.makeLocalFile(tmpName, "old vers");
        SyncJournalDb::DownloadInfo info;
        info._tmpfile = tmpName;
        // The journal and the item agree on the etag, so nothing known locally speaks against
        // resuming. The change shows up first in the etag of the server's reply.
        info._etag = item->_etag;
        info._valid = true;
        f.journal->setDownloadInfo(QStringLiteral("a.bin"), info);
        // Both versions are 16 bytes and 8 are on disk. A blind resume would append "ION 4567" to
        // "old vers" and give "old versION 4567", which has the right size, so a size check alone
        // could not catch it.
        f.remote()->putFile(QStringLiteral("a.bin"), "NEW VERSION 4567", 1500000100);

        const bool ok = f.run({ item });
        QVERIFY2(readFile(f.localPath(QStringLiteral("a.bin"))) != "old versION 4567", "the new version was joined to the old one's start");
        QVERIFY(!ok);
        QCOMPARE(item->_errorString, QStringLiteral("We received a different E-Tag for resuming. Retrying next time."));
        QVERIFY(!QFileInfo::exists(f.localPath(QStringLiteral("a.bin"))));

        // The next run, with the server's version as discovery sees it now.
        QVERIFY(f.run({ downloadItem(f, QStringLiteral("a.bin")) }));
        QCOMPARE(readFile(f.localPath(QStringLiteral("a.bin"))), QByteArray("NEW VERSION 4567"));
    }

    void droppedConnectionKeepsTheGoodFileAndResumesLater()
    {
        PropagatorFixture f;
        const QByteArray content(200000, 'z');
        f.remote()->putFile(QStringLiteral("a.bin"), content, 1500000000);
        f.makeLocalFile(QStringLiteral("a.bin"), "the good old file", 1400000000);
        // The connection breaks after 70000 of the 200000 bytes, and times=1 limits the fault to
        // one request, so the second run gets a normal reply.
        f.addFault(QStringLiteral("GET a\\.bin$ drop=70000 times=1"));

        auto first = downloadItem(f, QStringLiteral("a.bin"), QUARN_INSTRUCTION_SYNC);
        first->_previousSize = 17;
        first->_previousModtime = 1400000000;
        QVERIFY(!f.run({ first }));
        QCOMPARE(readFile(f.localPath(QStringLiteral("a.bin"))), QByteArray("the good old file"));
        // Unlike a checksum mismatch, a broken connection keeps the journal entry and its partial
        // file, because the bytes received so far can be continued.
        const auto info = f.journal->getDownloadInfo(QStringLiteral("a.bin"));
        QVERIFY(info._valid);
        QVERIFY(QFileInfo(f.localPath(info._tmpfile)).size() > 0);

        // Without clearing the log, the first GET found below would be the one from the failed
        // run, which had no Range header.
        f.server->clearRequestLog();
        auto second = downloadItem(f, QStringLiteral("a.bin"), QUARN_INSTRUCTION_SYNC);
        second->_previousSize = 17;
        second->_previousModtime = 1400000000;
        QVERIFY(f.run({ second }));
        QCOMPARE(readFile(f.localPath(QStringLiteral("a.bin"))), content);
        // Just the start of the header is checked, because how many bytes reached the disk before
        // the break is not fixed.
        QVERIFY(f.requestsWithMethod("GET").first().header("Range").startsWith("bytes="));
        QCOMPARE(visibleAndTemporaryFiles(f.localPath()), QStringList{ QStringLiteral("a.bin") });
    }

    void failedRepliesLeaveTheLocalFile_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("errorPart");

        QTest::newRow("404") << QStringLiteral("status=404") << int(SyncFileItem::SoftError)
                             << QStringLiteral("File was deleted from server");
        QTest::newRow("500") << QStringLiteral("status=500") << int(SyncFileItem::NormalError) << QString();
        // The two 503 rows differ in the reply's body: with the body "busy" the error concerns
        // this file, while the plain 503 counts as maintenance and is fatal for the run.
        QTest::newRow("503 busy") << QStringLiteral("status=503 body=busy") << int(SyncFileItem::NormalError) << QString();
        QTest::newRow("503 maintenance") << QStringLiteral("status=503") << int(SyncFileItem::FatalError) << QString();
        QTest::newRow("423") << QStringLiteral("status=423") << int(SyncFileItem::FileLocked) << QString();
        QTest::newRow("dropped at once") << QStringLiteral("drop=0") << int(SyncFileItem::NormalError) << QString();
        // A reply of 200 is not enough: without an ETag the body is refused, even though its
        // transfer succeeded.
        QTest::newRow("no etag") << QStringLiteral("status=200 body=abc") << int(SyncFileItem::NormalError)
                                 << QStringLiteral("No E-Tag received from server");
    }

    void failedRepliesLeaveTheLocalFile()
    {
        QFETCH(QString, fault);
        QFETCH(int, status);
        QFETCH(QString, errorPart);

        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("a.txt"), "server", 1500000000);
        f.makeLocalFile(QStringLiteral("a.txt"), "local", 1400000000);
        f.addFault(QStringLiteral("GET a\\.txt$ ") + fault);

        auto item = downloadItem(f, QStringLiteral("a.txt"), QUARN_INSTRUCTION_SYNC);
        item->_previousSize = 5;
        item->_previousModtime = 1400000000;
        // The result of the run is not checked here, because the item's status, compared next,
        // says more exactly how the failure was classed.
        f.run({ item });
        QCOMPARE(int(item->_status), status);
        // Rows with an empty errorPart check the status alone.
        if (!errorPart.isEmpty())
            QVERIFY2(item->_errorString.contains(errorPart), qPrintable(item->_errorString));
        QCOMPARE(readFile(f.localPath(QStringLiteral("a.txt"))), QByteArray("local"));
        // Covers the temporary file as well: none of these failures may leave one behind, in
        // contrast to a connection that breaks after some bytes have arrived.
        QCOMPARE(visibleAndTemporaryFiles(f.localPath()), QStringList{ QStringLiteral("a.txt") });
    }

    void rangeTheServerCannotServeStartsOver()
    {
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("a.bin"), QByteArray(1000, 'a'), 1500000000);
        const QString tmpName = QStringLiteral(".a.bin.~7");
        f.makeLocalFile(tmpName, QByteArray(500, 'a'));
        SyncJournalDb::DownloadInfo info;
        info._tmpfile = tmpName;
        info._etag = f.remote()->find(QStringLiteral("a.bin"))->etag;
        info._valid = true;
        f.journal->setDownloadInfo(QStringLiteral("a.bin"), info);
        // The partial file of 500 bytes leads to a range request, and the fault answers it with
        // 416, Range Not Satisfiable.
        f.addFault(QStringLiteral("GET a\\.bin$ status=416"));

        auto item = downloadItem(f, QStringLiteral("a.bin"));
        QVERIFY(!f.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QVERIFY(f.propagator->_anotherSyncNeeded);
        // Both the partial file and its journal entry must go. If they stayed, the next sync would
        // ask for the same range and fail in the same way.
        QVERIFY(!QFileInfo::exists(f.localPath(tmpName)));
        QVERIFY(!f.journal->getDownloadInfo(QStringLiteral("a.bin"))._valid);
    }

    void fileChangedSinceDiscoveryIsNotOverwritten()
    {
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("a.txt"), "server", 1500000000);
        f.makeLocalFile(QStringLiteral("a.txt"), "edited just now", 1400000500);

        auto item = downloadItem(f, QStringLiteral("a.txt"), QUARN_INSTRUCTION_SYNC);
        // What discovery saw before the user's edit.
        item->_previousSize = 5;
        // The file on disk is 500 seconds newer than this and 15 bytes long instead of 5, so the
        // check made before replacing it must stop the job.
        item->_previousModtime = 1400000000;
        QVERIFY(!f.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QCOMPARE(item->_errorString, QStringLiteral("File has changed since discovery"));
        QCOMPARE(readFile(f.localPath(QStringLiteral("a.txt"))), QByteArray("edited just now"));
    }

    void conflictKeepsTheLocalFileAsACopy()
    {
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("d/a.txt"), "server version", 1500000000);
        f.makeLocalFile(QStringLiteral("d/a.txt"), "local version", 1400000000);
        // Gives the journal a record of the file with this etag. The conflict record must later
        // name it as the base version, which is checked at the end.
        f.recordLocalFile(QStringLiteral("d/a.txt"), "base-etag");

        auto item = downloadItem(f, QStringLiteral("d/a.txt"), QUARN_INSTRUCTION_CONFLICT);
        // downloadItem sets the direction to Down; a conflict has none, so it is replaced here.
        item->_direction = SyncFileItem::None;
        item->_previousSize = 13;
        item->_previousModtime = 1400000000;
        QVERIFY(f.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Conflict);
        QCOMPARE(readFile(f.localPath(QStringLiteral("d/a.txt"))), QByteArray("server version"));

        // The name of the copy is made from the local file's own modification time, not from the
        // time of the conflict. That is why the test can work it out in advance.
        const QString conflictName = Utility::makeConflictFileName(
            QStringLiteral("d/a.txt"), Utility::qDateTimeFromTime_t(1400000000), QString());
        QCOMPARE(readFile(f.localPath(conflictName)), QByteArray("local version"));
        const auto record = f.journal->conflictRecord(conflictName.toUtf8());
        QVERIFY(record.isValid());
        QCOMPARE(record.baseEtag, QByteArray("base-etag"));
        QCOMPARE(record.initialBasePath, QByteArray("d/a.txt"));
    }

    // A conflict copy from an earlier conflict of the same second holds the
    // name this conflict would take: both copies must be kept.
    void conflictCopyNameTakenGetsTheNextFreeSecond_data()
    {
        QTest::addColumn<bool>("localFolder");
        QTest::newRow("local file") << false;
        QTest::newRow("local folder in the way of a file") << true;
    }

    void conflictCopyNameTakenGetsTheNextFreeSecond()
    {
        QFETCH(bool, localFolder);
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("a.txt"), "server version", 1500000000);
        SyncFileItemPtr item;
        if (localFolder) {
            // Creating a file below "a.txt" makes "a.txt" itself a folder, which then stands where
            // the server has a file.
            f.makeLocalFile(QStringLiteral("a.txt/inside.txt"), "local version", 1400000000);
            item = downloadItem(f, QStringLiteral("a.txt"), QUARN_INSTRUCTION_TYPE_CHANGE);
        } else {
            f.makeLocalFile(QStringLiteral("a.txt"), "local version", 1400000000);
            f.recordLocalFile(QStringLiteral("a.txt"), "base-etag");
            item = downloadItem(f, QStringLiteral("a.txt"), QUARN_INSTRUCTION_CONFLICT);
            item->_direction = SyncFileItem::None;
            item->_previousSize = 13;
            item->_previousModtime = 1400000000;
        }
        // Read from disk because the folder's time is set by the file system when inside.txt is
        // created. For the plain file it is the 1400000000 given above.
        const QDateTime localTime = Utility::qDateTimeFromTime_t(FileSystem::getModTime(f.localPath(QStringLiteral("a.txt"))));
        const QString taken = Utility::makeConflictFileName(QStringLiteral("a.txt"), localTime, QString());
        f.makeLocalFile(taken, "earlier copy", 1300000000);

        QVERIFY(f.run({ item }));
        QCOMPARE(readFile(f.localPath(QStringLiteral("a.txt"))), QByteArray("server version"));
        QCOMPARE(readFile(f.localPath(taken)), QByteArray("earlier copy"));
        // The name for the local time is taken, so the copy moves on by one second: for the plain
        // file from 1400000000 to 1400000001. The earlier copy must keep its name and content.
        const QString second = Utility::makeConflictFileName(QStringLiteral("a.txt"), localTime.addSecs(1), QString());
        QVERIFY(Utility::isConflictFile(second));
        // When a folder is in the way it is renamed as a whole, so the local content is found
        // inside the renamed folder.
        QCOMPARE(readFile(f.localPath(localFolder ? second + QStringLiteral("/inside.txt") : second)),
            QByteArray("local version"));
    }

    void conflictWithEqualContentNeedsNoDownload_data()
    {
        QTest::addColumn<qint64>("serverTime");
        QTest::newRow("valid server time") << qint64(1500000000);
        // Nothing to set the file's time to: the job falls back to a normal
        // download instead of hanging.
        QTest::newRow("no server time") << qint64(0);
    }

    void conflictWithEqualContentNeedsNoDownload()
    {
        QFETCH(qint64, serverTime);
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("a.txt"), "same bytes", 1500000000);
        f.makeLocalFile(QStringLiteral("a.txt"), "same bytes", 1400000000);

        auto item = downloadItem(f, QStringLiteral("a.txt"), QUARN_INSTRUCTION_CONFLICT);
        item->_direction = SyncFileItem::None;
        // Equal content is recognised by this checksum, which downloadItem does not fill in. With
        // it the job can compare the local file without fetching anything.
        item->_checksumHeader = sha1Header("same bytes");
        item->_previousSize = 10;
        item->_previousModtime = 1400000000;
        item->_modtime = serverTime;
        QVERIFY(f.run({ item }));
        // The run must finish exactly once, also when the job changes over to a normal download
        // midway.
        QCOMPARE(f.finishedCount, 1);
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(readFile(f.localPath(QStringLiteral("a.txt"))), QByteArray("same bytes"));
        // The expected time is the same in both rows. When the item's own time is 0, it has to
        // come with the download.
        QCOMPARE(FileSystem::getModTime(f.localPath(QStringLiteral("a.txt"))), qint64(1500000000));
        // With a usable server time no GET may be sent; with 0 there must be one.
        QCOMPARE(f.requestsWithMethod("GET").isEmpty(), serverTime > 0);
        QCOMPARE(visibleAndTemporaryFiles(f.localPath()), QStringList{ QStringLiteral("a.txt") });
    }

    void directDownload_data()
    {
        QTest::addColumn<QString>("accountUrl");
        QTest::addColumn<QString>("directUrl");
        QTest::addColumn<bool>("directUsed");
        QTest::addColumn<bool>("credentialsOnDirect");

        QTest::newRow("other origin gets no credentials") << QStringLiteral("http://cloud.example")
                                                          << QStringLiteral("http://cdn.example/direct/a.txt") << true << false;
        QTest::newRow("own origin") << QStringLiteral("http://cloud.example")
                                    << QStringLiteral("http://cloud.example/direct/a.txt") << true << true;
        QTest::newRow("not http") << QStringLiteral("http://cloud.example") << QStringLiteral("file:///etc/passwd") << false
                                  << false;
        QTest::newRow("step down from https") << QStringLiteral("https://cloud.example")
                                              << QStringLiteral("http://cdn.example/direct/a.txt") << false << false;
    }

    void directDownload()
    {
        QFETCH(QString, accountUrl);
        QFETCH(QString, directUrl);
        QFETCH(bool, directUsed);
        QFETCH(bool, credentialsOnDirect);

        PropagatorFixture f;
        f.account->setUrl(QUrl(accountUrl));
        // Both ways give the listed size: a body of another length fails.
        f.remote()->putFile(QStringLiteral("a.txt"), "served", 1500000000);
        // The pattern is anchored to the start of the path, so it answers the direct address and
        // leaves the normal server path alone. The two bodies, "direct" and "served", are both 6
        // bytes long, and so the content tells which way was taken.
        f.addFault(QStringLiteral("GET ^/direct/a\\.txt$ status=200 body=direct"));
        auto item = downloadItem(f, QStringLiteral("a.txt"));
        item->_size = 6;
        item->_directDownloadUrl = directUrl;
        item->_directDownloadCookies = QStringLiteral("session=abc");
        // The run must succeed in all four rows: when the direct address is refused, the file is
        // fetched from the server path instead.
        QVERIFY(f.run({ item }));

        QCOMPARE(readFile(f.localPath(QStringLiteral("a.txt"))), directUsed ? QByteArray("direct") : QByteArray("served"));
        bool sawDirect = false;
        for (const auto &r : f.requestsWithMethod("GET")) {
            if (r.path == QLatin1String("/direct/a.txt")) {
                sawDirect = true;
                QCOMPARE(r.hasHeader("Authorization"), credentialsOnDirect);
                QVERIFY(r.hasHeader("Cookie"));
            } else {
                // The server path always gets the credentials.
                QVERIFY(r.hasHeader("Authorization"));
            }
        }
        // The checks on the direct request sit inside the loop and would pass unnoticed if no such
        // request was made. This comparison makes sure it was made exactly in the rows that expect
        // it.
        QCOMPARE(sawDirect, directUsed);
    }

    void folderInTheWayOfAFile_data()
    {
        QTest::addColumn<bool>("folderEmpty");
        QTest::newRow("empty folder is removed") << true;
        QTest::newRow("folder with contents becomes a conflict copy") << false;
    }

    void folderInTheWayOfAFile()
    {
        QFETCH(bool, folderEmpty);
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("thing"), "now a file", 1500000000);
        QDir(f.localPath()).mkpath(QStringLiteral("thing"));
        if (!folderEmpty)
            f.makeLocalFile(QStringLiteral("thing/keep.txt"), "keep", 1400000000);
        // Must be read after keep.txt is created, since adding a file changes the folder's
        // modification time and the conflict name is made from that time.
        const qint64 dirTime = FileSystem::getModTime(f.localPath(QStringLiteral("thing")));

        auto item = downloadItem(f, QStringLiteral("thing"), QUARN_INSTRUCTION_TYPE_CHANGE);
        f.run({ item });
        // Reading the file's content here also proves that the folder is gone from this name, in
        // both rows.
        QCOMPARE(readFile(f.localPath(QStringLiteral("thing"))), QByteArray("now a file"));
        if (!folderEmpty) {
            const QString conflictName = Utility::makeConflictFileName(
                QStringLiteral("thing"), Utility::qDateTimeFromTime_t(dirTime), QString());
            QCOMPARE(readFile(f.localPath(conflictName + QStringLiteral("/keep.txt"))), QByteArray("keep"));
        }
    }

    void fileLockedByAnotherUserIsReadOnly_data()
    {
        QTest::addColumn<bool>("lockedByOther");
        QTest::addColumn<QString>("permissions");
        QTest::addColumn<bool>("writable");

        QTest::newRow("locked by another user") << true << QStringLiteral("WDNV") << false;
        QTest::newRow("not locked, may write") << false << QStringLiteral("WDNV") << true;
        QTest::newRow("not locked, no write permission") << false << QStringLiteral("DNV") << false;
    }

    void fileLockedByAnotherUserIsReadOnly()
    {
        QFETCH(bool, lockedByOther);
        QFETCH(QString, permissions);
        QFETCH(bool, writable);

        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("a.txt"), "x", 1500000000);
        auto item = downloadItem(f, QStringLiteral("a.txt"));
        item->_remotePerm = RemotePermissions::fromServerString(permissions);
        // In the first row the permissions include W, just as in the second, so the read-only
        // result there can come only from the lock held by another user.
        if (lockedByOther) {
            item->_locked = SyncFileItem::LockStatus::LockedItem;
            item->_lockOwnerType = SyncFileItem::LockOwnerType::UserLock;
            item->_lockOwnerId = QStringLiteral("someone-else");
        }
        QVERIFY(f.run({ item }));
        // Checks the owner's write bit on disk, which is what keeps the local user from editing
        // the file.
        QCOMPARE(bool(QFileInfo(f.localPath(QStringLiteral("a.txt"))).permissions() & QFileDevice::WriteOwner), writable);
    }

    // Run with FERNWOLD_TEST_CASE_PRESERVING=1 (a CTest entry of its own).
    void downloadClashingInLetterCaseBecomesACaseClashCopy()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("readme.txt"), "server readme", 1500000000);
        // The two names differ in letter case alone, which the job must treat as the same name
        // when the case-preserving mode is on.
        f.makeLocalFile(QStringLiteral("README.txt"), "local README", 1400000000);

        auto item = downloadItem(f, QStringLiteral("readme.txt"));
        f.run({ item });
        QCOMPARE(item->_status, SyncFileItem::FileNameClash);
        QCOMPARE(readFile(f.localPath(QStringLiteral("README.txt"))), QByteArray("local README"));
        QVERIFY(!QFileInfo::exists(f.localPath(QStringLiteral("readme.txt"))));
        // The copy is searched for by pattern, and the count of one makes sure that the name used
        // below is not ambiguous.
        const auto copies = QDir(f.localPath()).entryList({ QStringLiteral("*case clash from*") }, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(readFile(f.localPath(copies.first())), QByteArray("server readme"));
        QVERIFY(f.journal->caseConflictRecordByPath(copies.first()).isValid());
    }

    // Needs FERNWOLD_FREE_SPACE_BYTES (and for the critical case also
    // FERNWOLD_CRITICAL_FREE_SPACE_BYTES) above the free space; separate
    // CTest entries set them.
    void lowDiskSpaceStopsTheDownload()
    {
        // One test serves two setups. The variable for the critical limit decides which outcome is
        // expected: a fatal error that concerns the whole run, or a lesser one for this file.
        const bool critical = qEnvironmentVariableIsSet("FERNWOLD_CRITICAL_FREE_SPACE_BYTES");
        if (!qEnvironmentVariableIsSet("FERNWOLD_FREE_SPACE_BYTES"))
            QSKIP("needs FERNWOLD_FREE_SPACE_BYTES");
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("a.txt"), "server", 1500000000);
        f.makeLocalFile(QStringLiteral("a.txt"), "local", 1400000000);
        auto item = downloadItem(f, QStringLiteral("a.txt"), QUARN_INSTRUCTION_SYNC);
        item->_previousSize = 5;
        item->_previousModtime = 1400000000;
        QVERIFY(!f.run({ item }));
        if (critical) {
            QCOMPARE(item->_status, SyncFileItem::FatalError);
            QVERIFY2(item->_errorString.startsWith(QStringLiteral("Free space on disk is less than ")),
                qPrintable(item->_errorString));
        } else {
            QCOMPARE(item->_status, SyncFileItem::DetailError);
            // The row says when the download is tried again.
            QVERIFY2(item->_errorString.startsWith(QStringLiteral("The download would reduce free local disk space below the limit (trying again at ")),
                qPrintable(item->_errorString));
        }
        QCOMPARE(readFile(f.localPath(QStringLiteral("a.txt"))), QByteArray("local"));
        QCOMPARE(visibleAndTemporaryFiles(f.localPath()), QStringList{ QStringLiteral("a.txt") });
        // The space check comes before the request, so nothing may have been asked of the server.
        QVERIFY(f.requestsWithMethod("GET").isEmpty());
    }
};

// Starts the tests with a QCoreApplication: signals, timers and network replies need its event
// loop, but no display is required. The moc file is included below because the class with Q_OBJECT
// is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestDownload)
#include "testdownload.moc"
