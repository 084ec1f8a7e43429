/*
 * Runs small sets of sync items through the propagator and checks what is left behind. Most tests
 * build a PropagatorFixture, prepare remote files, local files, journal rows or server faults, and
 * then call run(); those that must act in the middle of a run take the propagator from
 * makePropagator() and start it themselves. Results are read from the items, which are shared
 * pointers the run writes its status into, and from the journal, the disk and the request
 * counters. The journal lives as long as the fixture, so a second run in the same test sees the
 * errors of the first. Two tests call the path and blacklist helpers directly, without a
 * propagator.
 */
#include <QtTest>

#include "propagatorfixture.h"

using namespace VYC;
using namespace VYC::Test;

// The job tree, its scheduling, completion and abort, and the error
// blacklist, driven with hand-made item lists against the test server.
class TestPropagator : public QObject
{
    Q_OBJECT

private slots:
    void emptyRunFinishesOnceWithSuccess()
    {
        PropagatorFixture f;
        // With no items there is no job whose end could trigger the finish, yet the run must still
        // report success, and just once.
        QVERIFY(f.run({}));
        QCOMPARE(f.finishedCount, 1);
    }

    void abortBeforeStartFinishesOnceWithFailure()
    {
        PropagatorFixture f;
        auto p = f.makePropagator();
        QSignalSpy finished(p, &FernwoldPropagator::finished);
        // No job exists yet that could report the abort, so the propagator itself emits
        // finished(false), before abort() returns.
        p->abort();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toBool(), false);
        // A second abort must add no signal, neither at once nor from events still queued.
        p->abort();
        PropagatorFixture::settle();
        QCOMPARE(finished.count(), 1);
    }

    void abortDuringRunFinishesBeforeTheTimeout()
    {
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("a.txt"), "a");
        f.remote()->putFile(QStringLiteral("b.txt"), "b");
        // The faults name a request method, a path pattern and an effect. With this one the server
        // leaves the MOVE requests unanswered, so both renames stay open until the abort.
        f.addFault(QStringLiteral("MOVE .* stall"));
        auto p = f.makePropagator();
        QSignalSpy finished(p, &FernwoldPropagator::finished);
        p->start({ PropagatorFixture::renameItem(QStringLiteral("a.txt"), QStringLiteral("a2.txt"), SyncFileItem::Up),
            PropagatorFixture::renameItem(QStringLiteral("b.txt"), QStringLiteral("b2.txt"), SyncFileItem::Up) });
        // Waits until both requests are out; an earlier abort would have less to cancel and would
        // prove less.
        QTRY_COMPARE(f.requests.inFlight, 2);

        QElapsedTimer timer;
        timer.start();
        p->abort();
        // The 4 s limit lies below the 5 s after which the abort is forced. Finishing within it
        // shows that the jobs ended because they were aborted, not because the time-out cut them
        // off.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 4000);
        QVERIFY(timer.elapsed() < 5000);
        QCOMPARE(finished.first().first().toBool(), false);
        // The aborted items are soft errors: nothing gets blacklisted.
        QCOMPARE(f.journal->errorBlackListEntryCount(), 0);
        // Aborting must also end the requests themselves; a finished signal with requests still
        // open would let late replies reach jobs that are done.
        QCOMPARE(f.requests.inFlight, 0);

        // The forced abort after the time-out reports nothing more.
        QVERIFY(!finished.wait(5500));
        QCOMPARE(finished.count(), 1);
    }

    // An idle composite asks for its finalize through the event loop, once
    // per pass that finds it idle. When it finished and got new work before
    // the second of those ran (the root hands its delayed uploads to the
    // finished composite), the stale finalize must not end it again under
    // the running job.
    void staleFinalizeLeavesNewWorkRunning()
    {
        // Starts and keeps running until told to finish.
        class HeldJob : public PropagatorJob
        {
        public:
            using PropagatorJob::PropagatorJob;
            // Reports true just for the call that starts the job. Later passes get false, which
            // tells the scheduler that there is nothing more to start here while the job stays in
            // Running.
            bool scheduleSelfOrChild() override
            {
                if (_state != NotYetStarted)
                    return false;
                _state = Running;
                return true;
            }
            void finish()
            {
                // The state changes before the signal, so a slot called by the emit already sees a
                // finished job.
                _state = Finished;
                emit finished(SyncFileItem::Success);
            }
        };

        PropagatorFixture f;
        auto p = f.makePropagator();
        PropagatorCompositeJob composite(p);
        // The composite is empty, so it has nothing to start and returns false, but the pass
        // queues a finalize. The call below queues another one before the event loop has run
        // either.
        QVERIFY(!composite.scheduleSelfOrChild());
        QVERIFY(!composite.scheduleSelfOrChild()); // a second idle pass
        HeldJob *held = nullptr;
        QSignalSpy finished(&composite, &PropagatorJob::finished);
        // Runs inside the first finalize and plays the part of the root: it gives the finished
        // composite a new job while the second finalize is still queued.
        connect(&composite, &PropagatorJob::finished, this, [&] {
            // The finished signal comes a second time when the held job ends; without this check
            // another job would be added then.
            if (held)
                return;
            held = new HeldJob(p);
            composite.appendJob(held);
            // The composite has just finished and would not schedule new work in that state, so it
            // is set back to Running by hand before the next pass.
            composite._state = PropagatorJob::Running;
            QVERIFY(composite.scheduleSelfOrChild());
        });
        QTRY_VERIFY(held);
        PropagatorFixture::settle();
        // By now the second finalize has been delivered as well. A count of 2 here would mean that
        // it ended the composite while the held job was still running.
        QCOMPARE(finished.count(), 1);

        // The new job ends for real, and this time the composite must finish again. Ignoring the
        // stale finalize must not make it deaf to a valid one.
        held->finish();
        QTRY_COMPARE(finished.count(), 2);
    }

    void parallelismFollowsTheLimits_data()
    {
        QTest::addColumn<int>("parallelJobs");
        QTest::addColumn<int>("uploadLimit");
        QTest::addColumn<bool>("quickJobs");
        QTest::addColumn<int>("expectedInFlight");

        // Transfers are limited to three at a time even though six jobs are allowed; the other
        // slots are left for quick jobs.
        QTest::newRow("6 jobs: three transfers") << 6 << 0 << false << 3;
        QTest::newRow("6 jobs: quick jobs fill up to six") << 6 << 0 << true << 6;
        // Three transfer slots plus one extra for each of the first three jobs when they are
        // quick: 3 + 3 = 6, well below the 20 allowed.
        QTest::newRow("20 jobs: quick jobs add only one slot each of the first three") << 20 << 0 << true << 6;
        // The overall limit wins: a quick job earns an extra slot, but one parallel job leaves no
        // room for it.
        QTest::newRow("1 job") << 1 << 0 << true << 1;
        QTest::newRow("bandwidth limit: one transfer") << 6 << 100000 << false << 1;
        // A negative limit restricts transfers just as a positive one does: 1 transfer slot + 1
        // extra for the quick job in it = 2.
        QTest::newRow("bandwidth limit: one transfer plus one quick") << 6 << -50 << true << 2;
    }

    void parallelismFollowsTheLimits()
    {
        QFETCH(int, parallelJobs);
        QFETCH(int, uploadLimit);
        QFETCH(bool, quickJobs);
        QFETCH(int, expectedInFlight);

        PropagatorFixture f;
        f.options._parallelNetworkJobs = parallelJobs;
        // Requests of all methods hang, so no job finishes and frees a slot. The number in flight
        // then settles at the limit of the scheduler.
        f.addFault(QStringLiteral("* .* stall"));
        SyncFileItemVector items;
        // 30 items are far more than the largest expected count of 6, so the limit stops the
        // scheduler and not a lack of work.
        for (int i = 0; i < 30; ++i) {
            const QString name = QStringLiteral("f%1.txt").arg(i, 2, 10, QLatin1Char('0'));
            // File deletes count as quick, moves do not.
            items.append(quickJobs ? PropagatorFixture::item(name, QUARN_INSTRUCTION_REMOVE, SyncFileItem::Up)
                                   : PropagatorFixture::renameItem(name, name + QStringLiteral(".new"), SyncFileItem::Up));
        }
        auto p = f.makePropagator();
        p->_uploadLimit = uploadLimit;
        QSignalSpy finished(p, &FernwoldPropagator::finished);
        p->start(std::move(items));

        QTRY_COMPARE(f.requests.inFlight, expectedInFlight);
        // A count that must not grow can only be watched for a while: give
        // the scheduler (a pass every 3 ms) many more passes.
        QTest::qWait(100);
        // Checks the peak rather than the present count, so a brief overshoot is caught too.
        QCOMPARE(f.requests.maxInFlight, expectedInFlight);

        // The stalled requests would not end by themselves, so the run is aborted and its finish
        // awaited before the fixture goes away.
        p->abort();
        QTRY_COMPARE(finished.count(), 1);
    }

    // Removing a folder takes its contents along, so separate jobs for items inside it would act
    // on paths that are gone. A rename out of the folder is the exception: dropping it would lose
    // the file.
    void itemsInsideARemovedDirectoryAreDropped()
    {
        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("A/x.txt"), "x");
        f.makeLocalFile(QStringLiteral("A/sub/y.txt"), "y");
        f.makeLocalFile(QStringLiteral("A/moved.txt"), "keep me");
        f.recordDirectory(QStringLiteral("A"));
        f.recordDirectory(QStringLiteral("A/sub"));
        f.recordLocalFile(QStringLiteral("A/x.txt"));
        f.recordLocalFile(QStringLiteral("A/sub/y.txt"));
        f.recordLocalFile(QStringLiteral("A/moved.txt"));

        const bool ok = f.run({
            PropagatorFixture::item(QStringLiteral("A"), QUARN_INSTRUCTION_REMOVE, SyncFileItem::Down, ItemTypeDirectory),
            PropagatorFixture::renameItem(QStringLiteral("A/moved.txt"), QStringLiteral("moved.txt"), SyncFileItem::Down),
            PropagatorFixture::item(QStringLiteral("A/ignored.txt"), QUARN_INSTRUCTION_IGNORE, SyncFileItem::None),
            PropagatorFixture::item(QStringLiteral("A/sub"), QUARN_INSTRUCTION_REMOVE, SyncFileItem::Down, ItemTypeDirectory),
            PropagatorFixture::item(QStringLiteral("A/x.txt"), QUARN_INSTRUCTION_REMOVE, SyncFileItem::Down),
        });
        QVERIFY(ok);
        QCOMPARE(f.finishedCount, 1);

        QStringList completedFiles;
        // Jobs may complete in another order than they were listed, so the names are sorted before
        // the compare. The ignored file and both inner removals are absent: dropped items report
        // no completion.
        for (const auto &i : qAsConst(f.completed))
            completedFiles << i->_file;
        completedFiles.sort();
        QCOMPARE(completedFiles, (QStringList{ QStringLiteral("A"), QStringLiteral("A/moved.txt") }));
        QCOMPARE(f.completedItem(QStringLiteral("A"))->_affectedItems, 3);

        // The rename ran before the removal, so its file survived.
        QVERIFY(!QFileInfo::exists(f.localPath(QStringLiteral("A"))));
        QCOMPARE(readFile(f.localPath(QStringLiteral("moved.txt"))), QByteArray("keep me"));
        SyncJournalFileRecord rec;
        // The return value tells that the lookup worked, not that a row was found. For an unknown
        // path the call succeeds and leaves an invalid record.
        QVERIFY(f.journal->getFileRecord(QStringLiteral("A/x.txt"), &rec));
        QVERIFY(!rec.isValid());
        QVERIFY(f.journal->getFileRecord(QStringLiteral("moved.txt"), &rec));
        QVERIFY(rec.isValid());
    }

    void directoryRemovalsRunAfterEverythingElse()
    {
        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("old/a.txt"), "a");
        f.recordDirectory(QStringLiteral("old"));
        f.recordLocalFile(QStringLiteral("old/a.txt"));
        f.remote()->putFile(QStringLiteral("gone.txt"), "g");
        // The delete of the file is held until the directory removal
        // would already have run if it were not last.
        f.addFault(QStringLiteral("DELETE gone\\.txt$ delay=200"));

        QVERIFY(f.run({
            PropagatorFixture::item(QStringLiteral("gone.txt"), QUARN_INSTRUCTION_REMOVE, SyncFileItem::Up),
            PropagatorFixture::item(QStringLiteral("old"), QUARN_INSTRUCTION_REMOVE, SyncFileItem::Down, ItemTypeDirectory),
        }));
        QCOMPARE(f.completed.size(), 2);
        QCOMPARE(f.completed.at(0)->_file, QStringLiteral("gone.txt"));
        QCOMPARE(f.completed.at(1)->_file, QStringLiteral("old"));
        QVERIFY(!QFileInfo::exists(f.localPath(QStringLiteral("old"))));
        QVERIFY(!f.remote()->find(QStringLiteral("gone.txt")));
    }

    void contentsOfAConflictDirectoryAreSkipped()
    {
        PropagatorFixture f;
        // The folder is in conflict and ignored, so a download into it would have no proper
        // parent. The run changes the inner item to NONE instead of starting it.
        auto conflict = PropagatorFixture::item(QStringLiteral("c"), QUARN_INSTRUCTION_CONFLICT, SyncFileItem::None);
        conflict->_status = SyncFileItem::FileIgnored;
        auto inner = PropagatorFixture::item(QStringLiteral("c/inner.txt"), QUARN_INSTRUCTION_NEW, SyncFileItem::Down);
        // The name starts with the letter c as well but lies outside the folder. It guards against
        // comparing prefixes without the slash, which would skip this file too.
        auto sibling = PropagatorFixture::item(QStringLiteral("c2.txt"), QUARN_INSTRUCTION_IGNORE, SyncFileItem::None);
        f.run({ conflict, inner, sibling });
        QCOMPARE(inner->_instruction, QUARN_INSTRUCTION_NONE);
        QVERIFY(!f.completedItem(QStringLiteral("c/inner.txt")));
        QVERIFY(f.completedItem(QStringLiteral("c2.txt")));
    }

    void filePatternKeepsMatchesAndTheirFolders()
    {
        PropagatorFixture f;
        f.options.setFilePattern(QStringLiteral("c\\.txt"));
        QDir(f.localPath()).mkpath(QStringLiteral("a/b"));
        // This folder exists on disk like the others, so when its journal row is absent below, the
        // pattern is the cause and not a lacking folder.
        QDir(f.localPath()).mkpath(QStringLiteral("e"));
        f.run({
            PropagatorFixture::item(QStringLiteral("a"), QUARN_INSTRUCTION_UPDATE_METADATA, SyncFileItem::None, ItemTypeDirectory),
            PropagatorFixture::item(QStringLiteral("a/b"), QUARN_INSTRUCTION_UPDATE_METADATA, SyncFileItem::None, ItemTypeDirectory),
            PropagatorFixture::item(QStringLiteral("a/b/c.txt"), QUARN_INSTRUCTION_IGNORE, SyncFileItem::None),
            PropagatorFixture::item(QStringLiteral("a/d.txt"), QUARN_INSTRUCTION_IGNORE, SyncFileItem::None),
            PropagatorFixture::item(QStringLiteral("e"), QUARN_INSTRUCTION_UPDATE_METADATA, SyncFileItem::None, ItemTypeDirectory),
        });
        QVERIFY(f.completedItem(QStringLiteral("a/b/c.txt")));
        QVERIFY(!f.completedItem(QStringLiteral("a/d.txt")));
        // The folders of a match get their journal rows; the others are left out.
        SyncJournalFileRecord rec;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("a/b"), &rec));
        QVERIFY(rec.isValid());
        QVERIFY(f.journal->getFileRecord(QStringLiteral("e"), &rec));
        QVERIFY(!rec.isValid());
    }

    void newFolderBelowALocallyRemovedFolderIsUploaded_data()
    {
        QTest::addColumn<QStringList>("removedBefore");
        QTest::addColumn<QStringList>("reuploaded");

        // Both listed folders are ancestors of top/mid/new. They were removed locally, but the new
        // folder needs them on the server, so both removals turn into uploads.
        QTest::newRow("parent and grand-parent") << QStringList{ QStringLiteral("top"), QStringLiteral("top/mid") }
                                                 << QStringList{ QStringLiteral("top"), QStringLiteral("top/mid") };
        // top/other is not on the path to the new folder, so its removal stands while top is
        // turned around.
        QTest::newRow("sibling folder stays removed")
            << QStringList{ QStringLiteral("top"), QStringLiteral("top/other") } << QStringList{ QStringLiteral("top") };
    }

    void newFolderBelowALocallyRemovedFolderIsUploaded()
    {
        QFETCH(QStringList, removedBefore);
        QFETCH(QStringList, reuploaded);

        SyncFileItemVector items;
        for (const auto &path : removedBefore)
            items.append(PropagatorFixture::item(path, QUARN_INSTRUCTION_REMOVE, SyncFileItem::Down, ItemTypeDirectory));
        items.append(PropagatorFixture::item(QStringLiteral("top/mid/new"), QUARN_INSTRUCTION_NEW, SyncFileItem::Up, ItemTypeDirectory));

        // Works on the list alone and changes the items through their shared pointers, so no
        // fixture is needed.
        FernwoldPropagator::adjustDeletedFoldersWithNewChildren(items);
        for (const auto &i : qAsConst(items)) {
            const bool expectUp = reuploaded.contains(i->_file) || i->_file == QStringLiteral("top/mid/new");
            // Direction and instruction have to change together: a removal that points up would
            // delete the folder on the server instead of creating it.
            QCOMPARE(i->_direction, expectUp ? SyncFileItem::Up : SyncFileItem::Down);
            QCOMPARE(i->_instruction, expectUp ? QUARN_INSTRUCTION_NEW : QUARN_INSTRUCTION_REMOVE);
        }
    }

    void renamedPathsFollowTheirFolder_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");

        QTest::newRow("child") << QStringLiteral("A/x.txt") << QStringLiteral("B/x.txt");
        // Both A and A/S match this path. The longer one decides and gives Z/y.txt; applying A
        // first would give B/S/y.txt, which no longer exists after the second rename.
        QTest::newRow("deepest rename wins") << QStringLiteral("A/S/y.txt") << QStringLiteral("Z/y.txt");
        QTest::newRow("grand-child") << QStringLiteral("A/T/y.txt") << QStringLiteral("B/T/y.txt");
        // Just paths below a renamed folder are adjusted. The folder itself keeps its name here,
        // since its own item already carries the rename target.
        QTest::newRow("the folder itself") << QStringLiteral("A") << QStringLiteral("A");
        QTest::newRow("similar prefix") << QStringLiteral("AB/x.txt") << QStringLiteral("AB/x.txt");
        QTest::newRow("unrelated") << QStringLiteral("C/x.txt") << QStringLiteral("C/x.txt");
    }

    void renamedPathsFollowTheirFolder()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        PropagatorFixture f;
        auto p = f.makePropagator();
        // The map is normally filled while renames run; the test fills it directly to have a
        // nested pair without a server.
        p->_renamedDirectories.insert(QStringLiteral("A"), QStringLiteral("B"));
        p->_renamedDirectories.insert(QStringLiteral("A/S"), QStringLiteral("Z"));
        QCOMPARE(p->adjustRenamedPath(path), expected);
    }

    void blacklistDurationsGrow_data()
    {
        QTest::addColumn<int>("oldRetries");
        QTest::addColumn<qint64>("oldDuration");
        QTest::addColumn<int>("httpCode");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<int>("category");

        const int normal = SyncFileItem::NormalError;
        QTest::newRow("first failure") << 0 << qint64(0) << 500 << normal << qint64(25) << 0;
        // The wait grows by a factor of five from 25 s: 25, 125, 625, 3125, 15625, 78125. The next
        // step would be 390625 and is cut to 86400.
        QTest::newRow("second failure") << 1 << qint64(25) << 500 << normal << qint64(125) << 0;
        QTest::newRow("sixth failure") << 5 << qint64(15625) << 500 << normal << qint64(78125) << 0;
        QTest::newRow("capped at a day") << 6 << qint64(78125) << 500 << normal << qint64(86400) << 0;
        // 3125 * 5 = 15625 would apply, but a 403 is limited to 3600, so a changed permission is
        // noticed sooner.
        QTest::newRow("403 capped at an hour") << 4 << qint64(3125) << 403 << normal << qint64(3600) << 0;
        // No earlier failure is needed: the server refuses the file as it is, and early retries
        // would meet the same refusal.
        QTest::newRow("413 at once the maximum") << 0 << qint64(0) << 413 << normal << qint64(86400) << 0;
        QTest::newRow("415 at once the maximum") << 0 << qint64(0) << 415 << normal << qint64(86400) << 0;
        // The retry count still rises from 3 to 4, but a duration of 0 means that the next sync
        // may try the item at once.
        QTest::newRow("soft error tracked, not held back") << 3 << qint64(625) << 500 << int(SyncFileItem::SoftError)
                                                          << qint64(0) << 0;
        QTest::newRow("507 marks missing server space") << 0 << qint64(0) << 507 << normal << qint64(25) << 1;
    }

    void blacklistDurationsGrow()
    {
        QFETCH(int, oldRetries);
        QFETCH(qint64, oldDuration);
        QFETCH(int, httpCode);
        QFETCH(int, status);
        QFETCH(qint64, duration);
        QFETCH(int, category);

        // Count and duration are what the new entry builds on; a default record, as in the rows
        // with 0 and 0, stands for a first failure.
        SyncJournalErrorBlacklistRecord old;
        old._retryCount = oldRetries;
        old._ignoreDuration = oldDuration;
        SyncFileItem item;
        item._file = QStringLiteral("dir/a.txt");
        item._httpErrorCode = httpCode;
        item._status = static_cast<SyncFileItem::Status>(status);
        item._errorString = QStringLiteral("boom");
        item._etag = "e1";
        item._modtime = 1600000000;

        const auto entry = createBlacklistEntry(old, item);
        QCOMPARE(entry._retryCount, oldRetries + 1);
        QCOMPARE(entry._ignoreDuration, duration);
        QCOMPARE(int(entry._errorCategory), category);
        QCOMPARE(entry._file, item._file);
        QCOMPARE(entry._errorString, item._errorString);
        // The entry records the state of the file at the time of the failure, so that a later
        // change can be told apart from a plain retry.
        QCOMPARE(entry._lastTryEtag, item._etag);
        QVERIFY(entry._lastTryTime > 0);
    }

    void failingItemIsBlacklistedThenHeldBack()
    {
        PropagatorFixture f;
        // Builds a new item per call, because a run writes its result into the item it was given.
        auto failing = [] {
            auto i = PropagatorFixture::item(QStringLiteral("bad.txt"), QUARN_INSTRUCTION_ERROR, SyncFileItem::None);
            i->_httpErrorCode = 500;
            i->_errorString = QStringLiteral("server trouble");
            return i;
        };

        auto first = failing();
        QVERIFY(!f.run({ first }));
        QCOMPARE(first->_status, SyncFileItem::NormalError);
        auto entry = f.journal->errorBlacklistEntry(QStringLiteral("bad.txt"));
        QCOMPARE(entry._retryCount, 1);
        // The first failure with a server code creates the entry, with the shortest duration.
        QCOMPARE(entry._ignoreDuration, qint64(25));

        // The next run knows it failed before.
        auto second = failing();
        // Nothing reads the journal into the items here, so the flag is set by hand. With it the
        // failure is reported as BlacklistedError, and the entry grows from 25 to 25 * 5 = 125.
        second->_hasBlacklistEntry = true;
        QVERIFY(!f.run({ second }));
        QCOMPARE(second->_status, SyncFileItem::BlacklistedError);
        entry = f.journal->errorBlacklistEntry(QStringLiteral("bad.txt"));
        QCOMPARE(entry._retryCount, 2);
        QCOMPARE(entry._ignoreDuration, qint64(125));
    }

    void repeatedSoftErrorBecomesNormalError()
    {
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("x.txt"), "x");
        // The fault stays in place for both runs, so the same item meets the same 412 twice.
        f.addFault(QStringLiteral("DELETE x\\.txt$ status=412"));
        auto first = PropagatorFixture::item(QStringLiteral("x.txt"), QUARN_INSTRUCTION_REMOVE, SyncFileItem::Up);
        f.run({ first });
        QCOMPARE(first->_status, SyncFileItem::SoftError);
        QCOMPARE(f.journal->errorBlacklistEntry(QStringLiteral("x.txt"))._ignoreDuration, qint64(0));

        auto second = PropagatorFixture::item(QStringLiteral("x.txt"), QUARN_INSTRUCTION_REMOVE, SyncFileItem::Up);
        f.run({ second });
        // The first soft error left an entry with duration 0: it does not hold the item back but
        // remembers the failure. Finding it, the second run raises the error to a normal one, so a
        // lasting problem gets reported.
        QCOMPARE(second->_status, SyncFileItem::NormalError);
    }

    void errorWithoutServerCodeWipesTheBlacklistEntry()
    {
        PropagatorFixture f;
        SyncJournalErrorBlacklistRecord old;
        old._file = QStringLiteral("b.txt");
        old._retryCount = 2;
        old._ignoreDuration = 125;
        old._lastTryEtag = "e";
        old._lastTryTime = 1600000000;
        f.journal->setErrorBlacklistEntry(old);
        // Confirms that the entry was stored; otherwise the final check would pass without
        // anything having been wiped.
        QVERIFY(f.journal->errorBlacklistEntry(QStringLiteral("b.txt")).isValid());

        // No HTTP code is set, so the failure did not come from a server answer. Such an error is
        // reported as usual but keeps no entry, and the old one with its 125 s goes away.
        auto item = PropagatorFixture::item(QStringLiteral("b.txt"), QUARN_INSTRUCTION_ERROR, SyncFileItem::None);
        f.run({ item });
        QCOMPARE(item->_status, SyncFileItem::NormalError);
        QVERIFY(!f.journal->errorBlacklistEntry(QStringLiteral("b.txt")).isValid());
    }

    void successWipesTheBlacklistOfBothNames()
    {
        PropagatorFixture f;
        for (const auto &name : { QStringLiteral("old.txt"), QStringLiteral("new.txt") }) {
            SyncJournalErrorBlacklistRecord old;
            old._file = name;
            old._retryCount = 1;
            old._ignoreDuration = 25;
            old._lastTryEtag = "e";
            old._lastTryTime = 1600000000;
            f.journal->setErrorBlacklistEntry(old);
        }
        // An item that was known under another name before.
        auto removal = PropagatorFixture::item(QStringLiteral("new.txt"), QUARN_INSTRUCTION_REMOVE, SyncFileItem::Down);
        // The item now runs as new.txt, while an earlier failure may be filed under old.txt.
        // Wiping one name alone would leave an entry behind for the other.
        removal->_originalFile = QStringLiteral("old.txt");
        removal->_hasBlacklistEntry = true;
        // No local file new.txt was created, and removing a file that is already gone still counts
        // as success.
        QVERIFY(f.run({ removal }));
        QVERIFY(!f.journal->errorBlacklistEntry(QStringLiteral("old.txt")).isValid());
        QVERIFY(!f.journal->errorBlacklistEntry(QStringLiteral("new.txt")).isValid());
    }

    void blacklistedSubtreeStillRunsTheRemovalsButFails()
    {
        PropagatorFixture f;
        SyncJournalErrorBlacklistRecord old;
        old._file = QStringLiteral("bad.txt");
        old._retryCount = 1;
        old._ignoreDuration = 25;
        old._lastTryEtag = "e";
        old._lastTryTime = 1600000000;
        f.journal->setErrorBlacklistEntry(old);
        f.makeLocalFile(QStringLiteral("gone/a.txt"), "a");
        f.recordDirectory(QStringLiteral("gone"));
        f.recordLocalFile(QStringLiteral("gone/a.txt"));

        // This item fails in the main part of the run, before the folder removals get their turn.
        auto bad = PropagatorFixture::item(QStringLiteral("bad.txt"), QUARN_INSTRUCTION_ERROR, SyncFileItem::None);
        bad->_httpErrorCode = 500;
        bad->_hasBlacklistEntry = true;
        const bool ok = f.run({
            bad,
            PropagatorFixture::item(QStringLiteral("gone"), QUARN_INSTRUCTION_REMOVE, SyncFileItem::Down, ItemTypeDirectory),
        });
        QVERIFY(!ok);
        QCOMPARE(bad->_status, SyncFileItem::BlacklistedError);
        // One failed item must not keep unrelated folders from being removed, but the run as a
        // whole still reports failure, as checked above.
        QVERIFY(!QFileInfo::exists(f.localPath(QStringLiteral("gone"))));
    }

    void failedFolderCreationKeepsItsChildrenFromStarting()
    {
        PropagatorFixture f;
        // The pattern ends right after newdir, so a request for newdir/sub would not be refused by
        // it. The count of one MKCOL below therefore shows that the second request was not sent at
        // all.
        f.addFault(QStringLiteral("MKCOL newdir$ status=403"));
        f.makeLocalFile(QStringLiteral("newdir/x.txt"), "x");
        QVERIFY(!f.run({
            PropagatorFixture::item(QStringLiteral("newdir"), QUARN_INSTRUCTION_NEW, SyncFileItem::Up, ItemTypeDirectory),
            PropagatorFixture::item(QStringLiteral("newdir/sub"), QUARN_INSTRUCTION_NEW, SyncFileItem::Up, ItemTypeDirectory),
        }));
        // A child whose parent could not be created is not reported as completed, so its work is
        // left for a later sync.
        QVERIFY(!f.completedItem(QStringLiteral("newdir/sub")));
        QCOMPARE(f.requestsWithMethod("MKCOL").size(), 1);
        QCOMPARE(f.finishedCount, 1);
    }
};

// Defines main(), as the progress test does, so the two test files have to be built into separate
// executables.
QTEST_GUILESS_MAIN(TestPropagator)
#include "testpropagator.moc"
