// Small files go up together in multipart POSTs to the bulk endpoint; each
// file is reported exactly once, whatever happens to its request, and the
// job finishes once. Runs against the in-process test server.

#include <QtTest>

#include <deque>

#include <fcntl.h>
#include <sys/stat.h>

#include "bulkpropagatorjob.h"
#include "checksums.h"
#include "common/messagecapture.h"
#include "common/propagatorfixture.h"

using namespace VYC;
using namespace VYC::Test;

namespace {

// Shared by the files on disk and their items, which have to agree, and far enough in the past
// that no file is held back as just written.
const qint64 fileTime = 1600000000;

// HTTP header names are compared without regard to case. The first match wins, and a missing
// header gives an empty array.
QByteArray header(const LoggedRequest &request, const QByteArray &name)
{
    for (const auto &h : request.headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

// The header blocks of the parts of a logged multipart body, in order.
QList<QByteArray> partHeaders(const LoggedRequest &request)
{
    const QByteArray contentType = header(request, "Content-Type");
    const int b = contentType.indexOf("boundary=");
    // Skips the 9 characters of "boundary=" and takes the rest of the header, so the boundary has
    // to be the last parameter. Its quotes are removed below because the delimiters in the body
    // don't have them.
    QByteArray boundary = contentType.mid(b + 9);
    boundary.replace('"', "");
    QList<QByteArray> result;
    // The closing delimiter has "--" in place of the line break right after the boundary, so it
    // doesn't match and isn't counted as a part.
    const QByteArray delimiter = "--" + boundary + "\r\n";
    int pos = request.body.indexOf(delimiter);
    while (pos >= 0) {
        pos += delimiter.size();
        const int end = request.body.indexOf("\r\n\r\n", pos);
        if (end < 0)
            break;
        // The block is cut before the blank line, so it ends with the last header's value and no
        // line break. Callers that test the end of a block rely on this.
        result.append(request.body.mid(pos, end - pos));
        pos = request.body.indexOf(delimiter, end);
    }
    return result;
}

} // namespace

// Most cases build matching files and items with newFile(), run a BulkPropagatorJob directly
// through runBulk(), then compare the items, the journal and the request log of the server. Cases
// about which files are sent in bulk at all go through the whole propagator instead. Faults added
// to the fixture make the server fail chosen requests or single files.
class TestBulkUpload : public QObject
{
    Q_OBJECT

private:
    // Size and modification time of the item are taken from the same values as the file. Cases
    // about stale items change one side after this call.
    static SyncFileItemPtr newFile(PropagatorFixture &f, const QString &file, const QByteArray &data,
        qint64 mtime = fileTime)
    {
        f.makeLocalFile(file, data, mtime);
        auto item = PropagatorFixture::item(file, QUARN_INSTRUCTION_NEW, SyncFileItem::Up);
        item->_size = data.size();
        item->_modtime = mtime;
        return item;
    }

    // n new files "f0.txt" .. "f<n-1>.txt", each holding its number.
    static std::deque<SyncFileItemPtr> newFiles(PropagatorFixture &f, int n)
    {
        std::deque<SyncFileItemPtr> items;
        for (int i = 0; i < n; ++i)
            items.push_back(newFile(f, QStringLiteral("f%1.txt").arg(i), QByteArray::number(i)));
        return items;
    }

    // Runs one bulk job over the items; the status it finished with, or
    // NoStatus when it never finished.
    static SyncFileItem::Status runBulk(PropagatorFixture &f, const std::deque<SyncFileItemPtr> &items,
        int *finishedCount = nullptr)
    {
        auto p = f.makePropagator();
        // Drops reports from earlier runs on the same fixture, so verifyReportedOnce() counts this
        // run alone.
        f.completed.clear();
        auto job = new BulkPropagatorJob(p, items);
        QSignalSpy finished(job, &PropagatorJob::finished);
        job->scheduleSelfOrChild();
        // The job may finish inside scheduleSelfOrChild(). Then wait() would sit out its 30
        // seconds for a second signal, so the spy is looked at first.
        if (finished.isEmpty() && !finished.wait(30000))
            return SyncFileItem::NoStatus;
        // Lets late events arrive before counting, so a second finished signal would be noticed.
        // After a timeout finishedCount isn't touched and keeps the caller's value.
        PropagatorFixture::settle();
        if (finishedCount)
            *finishedCount = finished.count();
        return finished.first().first().value<SyncFileItem::Status>();
    }

    // Every item was reported once.
    static void verifyReportedOnce(const PropagatorFixture &f, const std::deque<SyncFileItemPtr> &items)
    {
        // The total and the single counts belong together: the total rules out reports of foreign
        // items, the counts rule out one item reported twice in place of another. A failure here
        // leaves just this helper, so the case runs on but is marked as failed.
        QCOMPARE(f.completed.size(), int(items.size()));
        for (const auto &item : items)
            QCOMPARE(std::count(f.completed.cbegin(), f.completed.cend(), item), qint64(1));
    }

private slots:
    void initTestCase()
    {
        // The spies store the status in a QVariant, which needs the type to be known before the
        // first of them is created.
        qRegisterMetaType<SyncFileItem::Status>();
    }

    void smallFilesGoUpInOneRequest()
    {
        PropagatorFixture f;
        std::deque<SyncFileItemPtr> items = { newFile(f, QStringLiteral("a.txt"), "alpha"),
            newFile(f, QStringLiteral("sub/b c.txt"), "bravo"), newFile(f, QStringLiteral("empty"), QByteArray()) };
        // Puts the folder "sub" on the server beforehand, since no item in this run creates it.
        f.remote()->putFile(QStringLiteral("sub/.keep"), "", fileTime);

        int finishedCount = 0;
        // A job without failures finishes with NoStatus, which runBulk() also returns on a
        // timeout. The count of 1 below tells the two apart.
        QCOMPARE(runBulk(f, items, &finishedCount), SyncFileItem::NoStatus);
        QCOMPARE(finishedCount, 1);
        verifyReportedOnce(f, items);

        const auto posts = f.requestsWithMethod("POST");
        QCOMPARE(posts.size(), 1);
        QCOMPARE(posts.first().path, QStringLiteral("/remote.php/dav/bulk"));
        QVERIFY(header(posts.first(), "Content-Type").startsWith("multipart/related"));

        // one part per file, each with its own headers in ascending order of
        // name; files join the request as their checksums are ready
        const auto parts = partHeaders(posts.first());
        QCOMPARE(parts.size(), 3);
        const auto partFor = [&parts](const QByteArray &path) {
            for (const auto &p : parts) {
                // Works because X-File-Path sorts last among these headers, and it matches the
                // full path rather than some ending of it.
                if (p.endsWith("X-File-Path: " + path))
                    return p;
            }
            return QByteArray();
        };
        // The length is that of "alpha", 5 bytes. MD5 comes before Mtime since 'D' sorts before
        // 't'. The path starts with a slash and is relative to the synced root.
        const QByteArray expectedFirst = "Content-Length: 5\r\nContent-Type: application/octet-stream\r\n"
                                         "X-File-MD5: " + QCryptographicHash::hash("alpha", QCryptographicHash::Md5).toHex()
            + "\r\nX-File-Mtime: 1600000000\r\nX-File-Path: /a.txt";
        QCOMPARE(partFor("/a.txt"), expectedFirst);
        QVERIFY(partFor("/empty").startsWith("Content-Length: 0\r\n"));
        QVERIFY(!partFor("/sub/b c.txt").isEmpty());

        for (const auto &item : items) {
            QCOMPARE(item->_status, SyncFileItem::Success);
            const DavNode *node = f.remote()->find(item->_file);
            QVERIFY2(node, qPrintable(item->_file));
            QCOMPARE(node->content, readFile(f.localPath(item->_file)));
            QCOMPARE(node->mtime, fileTime);
            // the etag is kept without its quotes
            QVERIFY(!item->_etag.isEmpty());
            QVERIFY(!item->_etag.contains('"'));
            SyncJournalFileRecord rec;
            QVERIFY(f.journal->getFileRecord(item->_file, &rec));
            QCOMPARE(rec._etag, item->_etag);
            // The upload record is written before the request goes out and must be gone once the
            // file has arrived.
            QVERIFY(!f.journal->getUploadInfo(item->_file)._valid);
        }
        QVERIFY(f.bulkBlackList.isEmpty());
    }

    void manyFilesGoInBatchesOfAHundred()
    {
        PropagatorFixture f;
        const std::deque<SyncFileItemPtr> items = newFiles(f, 250);

        int finishedCount = 0;
        QCOMPARE(runBulk(f, items, &finishedCount), SyncFileItem::NoStatus);
        QCOMPARE(finishedCount, 1);
        verifyReportedOnce(f, items);

        QList<int> batchSizes;
        for (const auto &post : f.requestsWithMethod("POST"))
            batchSizes.append(partHeaders(post).size());
        // 250 files make two full requests and one with the remaining 50. The list follows the
        // request log, so the short batch has to be the last.
        QCOMPARE(batchSizes, QList<int>({ 100, 100, 50 }));
        QCOMPARE(f.remote()->find(QStringLiteral("f249.txt"))->content, QByteArray("249"));
    }

    // The upload records of one request's files are committed together, once
    // the request is ready and before it goes out (the next run's discovery
    // needs them should the program end while the request is on its way).
    void eachRequestsUploadRecordsAreCommittedOnceBeforeItGoesOut()
    {
        // The commits are visible in the log alone, and there just at debug level, so the category
        // is switched on for this case.
        QLoggingCategory::setFilterRules(QStringLiteral("skarvelin.sync.database.debug=true"));
        // Restores the rules on the early return of a failed check too; otherwise the debug output
        // would stay on for later cases.
        const auto rules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
        MessageCapture capture;
        PropagatorFixture f;
        const std::deque<SyncFileItemPtr> items = newFiles(f, 250);
        QCOMPARE(runBulk(f, items), SyncFileItem::NoStatus);
        verifyReportedOnce(f, items);
        QStringList steps;
        // Reduces the log to the two kinds of lines that matter, in order. The match is on the
        // wording of the messages, so changing them in the sources means changing it here.
        for (const QString &line : capture.lines()) {
            if (line.contains(QStringLiteral("Transaction commit \"Upload info\"")))
                steps << QStringLiteral("commit");
            else if (line.contains(QStringLiteral("PutMultiFileJob created for")))
                steps << QStringLiteral("POST");
        }
        const QString commit = QStringLiteral("commit"), post = QStringLiteral("POST");
        // Three requests, each with one commit directly before it. Commits made file by file would
        // show as long runs of "commit", and one made too late would follow its "POST".
        QCOMPARE(steps, QStringList({ commit, post, commit, post, commit, post }));
    }

    // The records of the files one reply confirms are committed together,
    // before the first of them is reported.
    void eachReplyIsCommittedOnceBeforeItsFilesAreReported()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("skarvelin.sync.database.debug=true"));
        const auto rules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
        MessageCapture capture;
        // Counts the commits logged so far. The handler below calls it at the moment a file is
        // reported, which ties the reports to the commits.
        const auto commits = [&capture] {
            return capture.lines().filter(QStringLiteral("Transaction commit \"upload file start\"")).size();
        };
        PropagatorFixture f;
        const std::deque<SyncFileItemPtr> items = newFiles(f, 250);
        QList<int> commitsWhenReported;
        // runBulk() creates its propagator itself, but the handler has to be connected before the
        // job starts, so the steps are written out here.
        auto p = f.makePropagator();
        connect(p, &FernwoldPropagator::itemCompleted, p, [&] { commitsWhenReported.append(commits()); });
        auto job = new BulkPropagatorJob(p, items);
        QSignalSpy finished(job, &PropagatorJob::finished);
        job->scheduleSelfOrChild();
        QVERIFY(!finished.isEmpty() || finished.wait(30000));
        PropagatorFixture::settle();
        verifyReportedOnce(f, items);
        QCOMPARE(f.requestsWithMethod("POST").size(), 3);
        QCOMPARE(commits(), 3);
        QCOMPARE(commitsWhenReported.size(), 250);
        // A commit after the report would give 0 here.
        QCOMPARE(commitsWhenReported.first(), 1);
        // Indexes 0 to 99 belong to the first reply, so index 100 is the first file of the second
        // one and must already see its commit.
        QCOMPARE(commitsWhenReported.at(100), 2);
        QCOMPARE(commitsWhenReported.last(), 3);
        for (const auto &item : items) {
            SyncJournalFileRecord rec;
            QVERIFY(f.journal->getFileRecord(item->_file, &rec));
            // The return value of getFileRecord() tells that the lookup worked; isValid() tells
            // that a record was found.
            QVERIFY2(rec.isValid(), qPrintable(item->_file));
            QVERIFY(!f.journal->getUploadInfo(item->_file)._valid);
        }
    }

    void perFileErrorFailsOnlyThatFile()
    {
        PropagatorFixture f;
        std::deque<SyncFileItemPtr> items = { newFile(f, QStringLiteral("a.txt"), "a"),
            newFile(f, QStringLiteral("b.txt"), "b"), newFile(f, QStringLiteral("c.txt"), "c") };
        // This fault hits one file inside the bulk request, not the request as a whole, so the
        // other two parts are still accepted.
        f.addFault(QStringLiteral("BULKFILE b\\.txt$ body=Nope"));

        int finishedCount = 0;
        // One failed file is enough to give the whole job an error status, though the others
        // succeeded.
        QCOMPARE(runBulk(f, items, &finishedCount), SyncFileItem::NormalError);
        QCOMPARE(finishedCount, 1);
        verifyReportedOnce(f, items);

        QCOMPARE(items[0]->_status, SyncFileItem::Success);
        QCOMPARE(items[2]->_status, SyncFileItem::Success);
        QCOMPARE(items[1]->_status, SyncFileItem::NormalError);
        QCOMPARE(items[1]->_httpErrorCode, quint16(412));
        QCOMPARE(items[1]->_errorString, QStringLiteral("Nope"));
        QVERIFY(!f.remote()->find(QStringLiteral("b.txt")));
        // the next run sends the failed file on its own
        QCOMPARE(f.bulkBlackList, QSet<QString>({ QStringLiteral("b.txt") }));
        // The failed file needs no further change to be tried again: the run itself asks for
        // another one.
        QVERIFY(f.propagator->_anotherSyncNeeded);
    }

    void failedRequestReportsEveryFileOnce_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("networkError");

        // Status 500 fails as a network error and gets that prefix in its message. The other two
        // rows arrive as a proper 200 and fail when the answer is read, so the prefix isn't
        // checked for them.
        QTest::newRow("server error") << QStringLiteral("POST /bulk$ status=500") << true;
        // a success that names none of the files must not pass them as uploaded
        QTest::newRow("answer without the files") << QStringLiteral("POST /bulk$ status=200 body={}") << false;
        QTest::newRow("answer that is no JSON") << QStringLiteral("POST /bulk$ status=200 body=<html>") << false;
    }

    void failedRequestReportsEveryFileOnce()
    {
        QFETCH(QString, fault);
        QFETCH(bool, networkError);
        PropagatorFixture f;
        std::deque<SyncFileItemPtr> items = { newFile(f, QStringLiteral("a.txt"), "a"),
            newFile(f, QStringLiteral("b.txt"), "b") };
        f.addFault(fault);

        int finishedCount = 0;
        QCOMPARE(runBulk(f, items, &finishedCount), SyncFileItem::NormalError);
        QCOMPARE(finishedCount, 1);
        verifyReportedOnce(f, items);
        for (const auto &item : items) {
            QCOMPARE(item->_status, SyncFileItem::NormalError);
            if (networkError)
                QVERIFY2(item->_errorString.startsWith(QLatin1String("Network error: ")), qPrintable(item->_errorString));
            // The files are also marked to go singly in the next run, since it can't be told which
            // of them made the request fail.
            QVERIFY(f.bulkBlackList.contains(item->_file));
            SyncJournalFileRecord rec;
            QVERIFY(f.journal->getFileRecord(item->_file, &rec));
            // The lookup itself succeeds without finding a record. One written here would make the
            // next discovery believe that the file is on the server.
            QVERIFY(!rec.isValid());
        }
    }

    void fileThatCannotBeOpenedFailsAlone()
    {
        PropagatorFixture f;
        auto good = newFile(f, QStringLiteral("good.txt"), "fine");
        // A directory where the file was: every check before sending passes,
        // opening it for reading does not.
        const QString oddPath = f.localPath(QStringLiteral("odd.txt"));
        QVERIFY(QDir().mkpath(oddPath));
        // utimensat() takes the access time first and the modification time second. The directory
        // needs the time stored in the item, or it would already be turned down as changed and
        // never reach the opening.
        const struct timespec times[2] = { { fileTime, 0 }, { fileTime, 0 } };
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(oddPath).constData(), times, 0), 0);
        auto odd = PropagatorFixture::item(QStringLiteral("odd.txt"), QUARN_INSTRUCTION_NEW, SyncFileItem::Up);
        odd->_modtime = fileTime;
        // The bad item goes first, so a job that gave up on it would leave good.txt unsent and be
        // noticed.
        std::deque<SyncFileItemPtr> items = { odd, good };

        int finishedCount = 0;
        const auto status = runBulk(f, items, &finishedCount);
        QCOMPARE(status, SyncFileItem::NormalError);
        QCOMPARE(finishedCount, 1);
        verifyReportedOnce(f, items);
        QCOMPARE(odd->_status, SyncFileItem::NormalError);
        QCOMPARE(good->_status, SyncFileItem::Success);
        QCOMPARE(f.remote()->find(QStringLiteral("good.txt"))->content, QByteArray("fine"));
    }

    void preparationFailuresStillSendTheRest_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("file removed") << QStringLiteral("removed");
        QTest::newRow("modification time changed") << QStringLiteral("touched");
    }

    void preparationFailuresStillSendTheRest()
    {
        QFETCH(QString, failure);
        PropagatorFixture f;
        auto a = newFile(f, QStringLiteral("a.txt"), "a");
        auto z = newFile(f, QStringLiteral("z.txt"), "z");
        // Both ways make z differ from its item after newFile() had them agree: the file is gone,
        // or on disk it is 60 seconds newer than the item says.
        if (failure == QLatin1String("removed"))
            QVERIFY(QFile::remove(f.localPath(QStringLiteral("z.txt"))));
        else
            z->_modtime = fileTime - 60; // discovery saw another version
        std::deque<SyncFileItemPtr> items = { a, z };

        int finishedCount = 0;
        QCOMPARE(runBulk(f, items, &finishedCount), SyncFileItem::NormalError);
        QCOMPARE(finishedCount, 1);
        verifyReportedOnce(f, items);
        QCOMPARE(a->_status, SyncFileItem::Success);
        // The file itself gets the milder SoftError, as it merely changed since discovery, while
        // the job as a whole ends with NormalError.
        QCOMPARE(z->_status, SyncFileItem::SoftError);
        // The one request carries a.txt alone; z.txt was dropped while the batch was being
        // prepared.
        QCOMPARE(f.requestsWithMethod("POST").size(), 1);
        QVERIFY(!f.remote()->find(QStringLiteral("z.txt")));
    }

    void batchWhereEveryFileFailsSendsNothing()
    {
        PropagatorFixture f;
        auto gone = newFile(f, QStringLiteral("gone.txt"), "x");
        QVERIFY(QFile::remove(f.localPath(QStringLiteral("gone.txt"))));
        std::deque<SyncFileItemPtr> items = { gone };

        int finishedCount = 0;
        // With nothing to send there is no reply that could end the job, so it has to finish from
        // the failed preparation. If it didn't, runBulk() would return NoStatus after its timeout.
        QCOMPARE(runBulk(f, items, &finishedCount), SyncFileItem::NormalError);
        QCOMPARE(finishedCount, 1);
        verifyReportedOnce(f, items);
        QVERIFY(f.requestsWithMethod("POST").isEmpty());
    }

    void recentFilesAreHeldBack_data()
    {
        QTest::addColumn<int>("secondsAgo");
        QTest::addColumn<bool>("uploaded");

        QTest::newRow("written a second ago") << 1 << false;
        // A negative value lies ahead of the clock: now - (-5) is now + 5. A small lead counts as
        // just written, while the 20 seconds of the next row no longer hold the file back.
        QTest::newRow("5 s in the future") << -5 << false;
        QTest::newRow("20 s in the future: clock skew") << -20 << true;
        QTest::newRow("a minute old") << 60 << true;
    }

    void recentFilesAreHeldBack()
    {
        QFETCH(int, secondsAgo);
        QFETCH(bool, uploaded);
        PropagatorFixture f;
        const qint64 mtime = QDateTime::currentSecsSinceEpoch() - secondsAgo;
        auto item = newFile(f, QStringLiteral("fresh.txt"), "fresh", mtime);

        runBulk(f, { item });
        QCOMPARE(bool(f.remote()->find(QStringLiteral("fresh.txt"))), uploaded);
        if (!uploaded) {
            // Waiting is neither a warning nor an error.
            QCOMPARE(item->_status, SyncFileItem::NoStatus);
            QVERIFY(item->_waitsForUploadAge);
            QVERIFY(!item->hasErrorStatus());
            // A run once it is old enough, not one right after this run.
            QVERIFY(!f.propagator->_anotherSyncNeeded);
            // The propagator keeps the file in a list of its own, from which a later run can be
            // planned.
            QCOMPARE(f.propagator->_filesTooYoungToUpload.size(), 1);
            // It did not fail: it goes up in bulk again.
            QVERIFY(f.bulkBlackList.isEmpty());
        }
    }

    void fileIsRenamedLocallyBeforeItGoesUp()
    {
        // Discovery asks for another name (trailing blank): the file goes up,
        // and stays on disk, under the new one.
        PropagatorFixture f;
        auto item = newFile(f, QStringLiteral("note .txt"), "text");
        // The item still names the old file; the new name is given just here, and the job does the
        // renaming before it reads the file.
        item->_renameTarget = QStringLiteral("note.txt");

        QCOMPARE(runBulk(f, { item }), SyncFileItem::NoStatus);
        QCOMPARE(item->_status, SyncFileItem::Success);
        QVERIFY(!QFile::exists(f.localPath(QStringLiteral("note .txt"))));
        QCOMPARE(readFile(f.localPath(QStringLiteral("note.txt"))), QByteArray("text"));
        QCOMPARE(f.remote()->find(QStringLiteral("note.txt"))->content, QByteArray("text"));
        QVERIFY(!f.remote()->find(QStringLiteral("note .txt")));
        SyncJournalFileRecord rec;
        // The journal has to follow the new name, or the next discovery would find no record for
        // the file on disk.
        QVERIFY(f.journal->getFileRecord(QStringLiteral("note.txt"), &rec));
        QVERIFY(rec.isValid());
    }

    // Run in a process of its own with FERNWOLD_DISABLE_CHECKSUM_UPLOAD set
    // (read once per process).
    void disabledChecksumsSendAnEmptyMd5()
    {
        if (uploadChecksumEnabled())
            QSKIP("needs FERNWOLD_DISABLE_CHECKSUM_UPLOAD");
        PropagatorFixture f;
        auto item = newFile(f, QStringLiteral("a.txt"), "alpha");

        QCOMPARE(runBulk(f, { item }), SyncFileItem::NoStatus);
        QCOMPARE(item->_status, SyncFileItem::Success);
        // value(0) gives an empty default when there is nothing at that index, so a missing
        // request or part can't crash the test.
        const QByteArray part = partHeaders(f.requestsWithMethod("POST").value(0)).value(0);
        // no digest: the header is empty (the multipart writer leaves it out)
        for (const QByteArray &line : part.split('\n')) {
            // 11 is the length of "X-File-MD5:", so what remains is the value.
            if (line.startsWith("X-File-MD5:"))
                QCOMPARE(line.mid(11).trimmed(), QByteArray());
        }
        SyncJournalFileRecord rec;
        QVERIFY(f.journal->getFileRecord(item->_file, &rec));
        QVERIFY(rec._checksumHeader.isEmpty());
    }

    void smallFilesAreHeldBackForTheBulkRequest()
    {
        PropagatorFixture f;
        // Splits the files by size: the two of 3 bytes fall below 100 and go in bulk, the one of
        // 200 bytes gets a request of its own.
        f.options._minChunkSize = 100;
        auto small1 = newFile(f, QStringLiteral("s1.txt"), "one");
        auto small2 = newFile(f, QStringLiteral("s2.txt"), "two");
        auto large = newFile(f, QStringLiteral("large.bin"), QByteArray(200, 'x'));

        // Runs the whole propagator, which decides between the two ways; runBulk() would hand over
        // the files to the bulk job directly. The large file comes first and must not draw the
        // small ones along.
        QVERIFY(f.run({ large, small1, small2 }));
        QCOMPARE(f.finishedCount, 1);
        QCOMPARE(f.completed.size(), 3);
        QCOMPARE(partHeaders(f.requestsWithMethod("POST").value(0)).size(), 2);
        const auto puts = f.requestsWithMethod("PUT");
        QCOMPARE(puts.size(), 1);
        QCOMPARE(puts.first().path.section(QLatin1Char('/'), -1), QStringLiteral("large.bin"));
        QCOMPARE(f.remote()->find(QStringLiteral("s2.txt"))->content, QByteArray("two"));
    }

    void failedFileGoesUpOnItsOwnInTheNextRun()
    {
        PropagatorFixture f;
        auto a = newFile(f, QStringLiteral("a.txt"), "a");
        auto b = newFile(f, QStringLiteral("b.txt"), "b");
        // With times=1 the fault is used up in the first run and can't disturb the second.
        f.addFault(QStringLiteral("BULKFILE b\\.txt$ body=Nope times=1"));

        QVERIFY(!f.run({ a, b }));
        QCOMPARE(f.completed.size(), 2);
        QCOMPARE(b->_status, SyncFileItem::NormalError);
        QVERIFY(f.bulkBlackList.contains(QStringLiteral("b.txt")));

        // Without this the POST of the first run would still be counted below.
        f.server->clearRequestLog();
        // The old item carries the status of its failure, so the second run gets a new one. The
        // fixture stays the same and with it bulkBlackList, which is what sends the file by PUT.
        auto retry = newFile(f, QStringLiteral("b.txt"), "b");
        QVERIFY(f.run({ retry }));
        QCOMPARE(retry->_status, SyncFileItem::Success);
        QVERIFY(f.requestsWithMethod("POST").isEmpty());
        QCOMPARE(f.requestsWithMethod("PUT").size(), 1);
        QCOMPARE(f.remote()->find(QStringLiteral("b.txt"))->content, QByteArray("b"));
        // Success takes the file off the list, so its next change can go in bulk again.
        QVERIFY(f.bulkBlackList.isEmpty());
    }

    // A user's upload limit must hold: the bulk request is one body the
    // limit cannot pace, so small files go one by one while it is set.
    void smallFilesGoSinglyWhileUploadsAreLimited_data()
    {
        QTest::addColumn<int>("uploadLimit");
        QTest::addColumn<int>("posts");
        QTest::addColumn<int>("puts");
        // The columns are the limit, the expected POSTs and the expected PUTs: both files in one
        // bulk request, or one PUT for each as soon as a limit of either kind is set.
        QTest::newRow("no limit") << 0 << 1 << 0;
        QTest::newRow("absolute limit") << 1000000 << 0 << 2;
        QTest::newRow("relative limit") << -50 << 0 << 2;
    }

    void smallFilesGoSinglyWhileUploadsAreLimited()
    {
        QFETCH(int, uploadLimit);
        QFETCH(int, posts);
        QFETCH(int, puts);
        PropagatorFixture f;
        auto a = newFile(f, QStringLiteral("a.txt"), "alpha");
        auto b = newFile(f, QStringLiteral("b.txt"), "beta");

        auto p = f.makePropagator();
        // The limit has to be set between creating the propagator and start(), which is when the
        // files are divided up; hence the separate steps.
        p->_uploadLimit = uploadLimit;
        QSignalSpy finished(p, &FernwoldPropagator::finished);
        p->start({ a, b });
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.first().first().toBool(), true);
        QCOMPARE(f.requestsWithMethod("POST").size(), posts);
        QCOMPARE(f.requestsWithMethod("PUT").size(), puts);
        QCOMPARE(f.remote()->find(QStringLiteral("a.txt"))->content, QByteArray("alpha"));
        QCOMPARE(f.remote()->find(QStringLiteral("b.txt"))->content, QByteArray("beta"));
    }

    void successEndsTheRecordOfEarlierFailures()
    {
        PropagatorFixture f;
        SyncJournalErrorBlacklistRecord old;
        old._file = QStringLiteral("a.txt");
        old._retryCount = 2;
        old._ignoreDuration = 60;
        old._lastTryTime = QDateTime::currentSecsSinceEpoch();
        // Differs from the file's modification time, as if the file had been changed since the
        // failed attempt.
        old._lastTryModtime = fileTime - 100;
        old._errorString = QStringLiteral("boom");
        f.journal->setErrorBlacklistEntry(old);
        // Makes sure that the journal really holds the entry, so that its absence at the end
        // proves it was removed.
        QVERIFY(f.journal->errorBlacklistEntry(QStringLiteral("a.txt")).isValid());
        auto item = newFile(f, QStringLiteral("a.txt"), "alpha");
        // No discovery runs in this case, so the flag that an entry exists is set by hand.
        item->_hasBlacklistEntry = true;

        QCOMPARE(runBulk(f, { item }), SyncFileItem::NoStatus);
        QCOMPARE(item->_status, SyncFileItem::Success);
        QVERIFY(!f.journal->errorBlacklistEntry(QStringLiteral("a.txt")).isValid());
    }

    void partHeadersFollowTheItem_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<QByteArray>("absent");

        // Etags are kept without quotes, but the If-Match header needs them: E1 becomes "E1".
        QTest::newRow("changed file: If-Match") << QStringLiteral("c.txt") << int(QUARN_INSTRUCTION_SYNC) << QByteArray("E1")
                                                << QByteArray("If-Match: \"E1\"") << QByteArray();
        // Has the same etag as the row above, so the instruction alone decides that the header is
        // left out.
        QTest::newRow("new file: no If-Match") << QStringLiteral("n.txt") << int(QUARN_INSTRUCTION_NEW) << QByteArray("E1")
                                               << QByteArray() << QByteArray("If-Match");
        QTest::newRow("placeholder etag: no If-Match") << QStringLiteral("p.txt") << int(QUARN_INSTRUCTION_SYNC)
                                                       << QByteArray("empty_etag") << QByteArray() << QByteArray("If-Match");
        QTest::newRow("recall file tag") << QStringLiteral("x.sys.admin#recall#") << int(QUARN_INSTRUCTION_NEW) << QByteArray()
                                         << QByteArray("VY-Tag: .sys.admin#recall#") << QByteArray();
    }

    void partHeadersFollowTheItem()
    {
        QFETCH(QString, file);
        QFETCH(int, instruction);
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, expected);
        QFETCH(QByteArray, absent);
        PropagatorFixture f;
        auto item = newFile(f, file, "data");
        // The instruction travels through the data table as an int, a type QtTest already knows,
        // and is turned back here.
        item->_instruction = SyncInstructions(instruction);
        item->_etag = etag;

        // The result is not looked at: the server has no c.txt to match against, and what counts
        // are the headers that were sent.
        runBulk(f, { item });
        const auto posts = f.requestsWithMethod("POST");
        QCOMPARE(posts.size(), 1);
        const QByteArray part = partHeaders(posts.first()).value(0);
        // An empty column means nothing to check. The guard is needed for absent in particular,
        // since an array always contains the empty one.
        if (!expected.isEmpty())
            QVERIFY2(part.contains(expected), part.constData());
        if (!absent.isEmpty())
            QVERIFY2(!part.contains(absent), part.constData());
    }

    void conflictCopyCarriesItsOrigin()
    {
        PropagatorFixture f;
        auto item = newFile(f, QStringLiteral("a (conflicted copy 2023-01-01 101010).txt"), "mine");
        ConflictRecord rec;
        rec.path = item->_file.toUtf8();
        rec.baseFileId = "77";
        rec.baseModtime = 1500000000;
        rec.baseEtag = "be";
        rec.initialBasePath = "a.txt";
        // Has to be stored before the run. The record is found by the path of the conflict copy,
        // not by that of the original a.txt.
        f.journal->setConflictRecord(rec);

        runBulk(f, { item });
        const QByteArray part = partHeaders(f.requestsWithMethod("POST").value(0)).value(0);
        // The values all differ, so two fields written to each other's header would be noticed.
        for (const QByteArray &expected : { QByteArray("VY-Conflict: 1"), QByteArray("VY-ConflictBaseFileId: 77"),
                 QByteArray("VY-ConflictBaseMtime: 1500000000"), QByteArray("VY-ConflictBaseEtag: be"),
                 QByteArray("VY-ConflictInitialBasePath: a.txt") })
            QVERIFY2(part.contains(expected), part.constData());
    }

    void etagOfTheReply_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("expected");

        // After the JSON escapes are undone the value still has quotes around it; they have to go,
        // so that etags from replies compare equal to those in the journal.
        QTest::newRow("quoted etag") << QByteArray("{\"etag\":\"\\\"abc\\\"\"}") << QByteArray("abc");
        // With three spellings present the order of preference shows: VY-ETag, then ETag, then
        // etag. JSON keys are case-sensitive, so the last two are different keys.
        QTest::newRow("VY-ETag wins") << QByteArray("{\"VY-ETag\":\"v\",\"ETag\":\"e\",\"etag\":\"l\"}") << QByteArray("v");
        QTest::newRow("ETag before etag") << QByteArray("{\"ETag\":\"e\",\"etag\":\"l\"}") << QByteArray("e");
        // The suffix sits inside the quotes, so they have to come off before it can be recognised
        // at the end.
        QTest::newRow("gzip suffix dropped") << QByteArray("{\"etag\":\"\\\"abc-gzip\\\"\"}") << QByteArray("abc");
        QTest::newRow("none") << QByteArray("{\"error\":false}") << QByteArray();
    }

    void etagOfTheReply()
    {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, expected);
        // A static function that works on the JSON object alone, so this case needs neither a
        // fixture nor a server.
        QCOMPARE(BulkPropagatorJob::getEtagFromJsonReply(QJsonDocument::fromJson(json).object()), expected);
    }
};

QTEST_GUILESS_MAIN(TestBulkUpload)
#include "testbulkupload.moc"
