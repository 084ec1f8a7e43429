/*
 * Drives a LocalDiscoveryTracker by hand through the calls a sync run makes, without an engine or
 * files on disk. Paths are added as touched, a partial or full discovery starts, items complete,
 * and the run ends in success or failure. Starting a partial discovery hands the collected paths
 * to the run, and completions and the final result then decide which of them come back for the
 * next look. Each test reads the outcome from localDiscoveryPaths(), so the order of these calls
 * is what is really under test.
 */
#include <QtTest>

#include "localdiscoverytracker.h"

using namespace VYC;

namespace {

// Fills in the fields these tests vary. A plain call stands for an ordinary sync of a file, and a
// rename also names its target.
SyncFileItemPtr completed(const QString &file, SyncFileItem::Status status,
    SyncInstructions instruction = QUARN_INSTRUCTION_SYNC, const QString &renameTarget = QString())
{
    auto item = SyncFileItemPtr::create();
    item->_file = file;
    item->_status = status;
    item->_instruction = instruction;
    item->_renameTarget = renameTarget;
    return item;
}

// Copies the paths in the order the tracker iterates them. The comparisons need that order to be
// sorted: b, a/x, b must read back as a/x, b.
QStringList paths(const LocalDiscoveryTracker &tracker)
{
    QStringList result;
    for (const auto &p : tracker.localDiscoveryPaths())
        result.append(p);
    return result;
}

} // namespace

class TestLocalDiscoveryTracker : public QObject
{
    Q_OBJECT

private slots:
    void touchedPathsAreKeptOnceInOrder()
    {
        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("b"));
        tracker.addTouchedPath(QStringLiteral("a/x"));
        tracker.addTouchedPath(QStringLiteral("b"));
        QCOMPARE(paths(tracker), (QStringList{QStringLiteral("a/x"), QStringLiteral("b")}));
    }

    // b is touched before the run but never reported as completed. A successful run settles it
    // anyway, while a failed one must bring it back, so b is the whole difference between the two
    // rows.
    void failedRunKeepsWhatItDidNotFinish_data()
    {
        QTest::addColumn<bool>("success");
        QTest::addColumn<QStringList>("expected");
        // a succeeded, c was touched during the run, e failed.
        QTest::newRow("run failed") << false << QStringList{QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("e")};
        QTest::newRow("run succeeded") << true << QStringList{QStringLiteral("c"), QStringLiteral("e")};
    }
    void failedRunKeepsWhatItDidNotFinish()
    {
        QFETCH(bool, success);

        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("a"));
        tracker.addTouchedPath(QStringLiteral("b"));
        tracker.startSyncPartialDiscovery();
        // The run has taken a and b over. The set is empty now, so a path added from here on
        // belongs to the next run and survives even a success.
        QVERIFY(tracker.localDiscoveryPaths().empty());

        tracker.addTouchedPath(QStringLiteral("c"));
        tracker.slotItemCompleted(completed(QStringLiteral("a"), SyncFileItem::Success));
        tracker.slotItemCompleted(completed(QStringLiteral("e"), SyncFileItem::NormalError));
        tracker.slotSyncFinished(success);
        QTEST(paths(tracker), "expected");

        // Nothing of that run is carried into the next one.
        tracker.startSyncPartialDiscovery();
        // This second run completes nothing and fails, so it gives back exactly what it was
        // handed. A path left over from the first run, such as a, would show up as an extra entry.
        tracker.slotSyncFinished(false);
        QTEST(paths(tracker), "expected");
    }

    void renamedItemClearsSourceAndTarget()
    {
        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("a"));
        tracker.addTouchedPath(QStringLiteral("c"));
        tracker.addTouchedPath(QStringLiteral("d"));
        tracker.startSyncPartialDiscovery();
        // The rename from a to c settles both paths, though c was touched on its own and has no
        // completion of its own. d was not reported, so the failed run returns it.
        tracker.slotItemCompleted(completed(QStringLiteral("a"), SyncFileItem::Success, QUARN_INSTRUCTION_RENAME, QStringLiteral("c")));
        tracker.slotSyncFinished(false);
        QCOMPARE(paths(tracker), QStringList{QStringLiteral("d")});
    }

    // For an item without a status the instruction decides: nothing to do and a metadata update
    // count as done, a new file does not. The enums travel as int and are cast back in the test.
    void whichCompletionsCountAsDone_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<bool>("done");
        QTest::newRow("success") << int(SyncFileItem::Success) << int(QUARN_INSTRUCTION_SYNC) << true;
        QTest::newRow("conflict") << int(SyncFileItem::Conflict) << int(QUARN_INSTRUCTION_CONFLICT) << true;
        QTest::newRow("ignored") << int(SyncFileItem::FileIgnored) << int(QUARN_INSTRUCTION_IGNORE) << true;
        QTest::newRow("restoration") << int(SyncFileItem::Restoration) << int(QUARN_INSTRUCTION_NEW) << true;
        QTest::newRow("no status, nothing to do") << int(SyncFileItem::NoStatus) << int(QUARN_INSTRUCTION_NONE) << true;
        QTest::newRow("no status, metadata") << int(SyncFileItem::NoStatus) << int(QUARN_INSTRUCTION_UPDATE_METADATA) << true;
        QTest::newRow("no status, new") << int(SyncFileItem::NoStatus) << int(QUARN_INSTRUCTION_NEW) << false;
        QTest::newRow("soft error") << int(SyncFileItem::SoftError) << int(QUARN_INSTRUCTION_SYNC) << false;
        QTest::newRow("locked") << int(SyncFileItem::FileLocked) << int(QUARN_INSTRUCTION_SYNC) << false;
        QTest::newRow("blacklisted") << int(SyncFileItem::BlacklistedError) << int(QUARN_INSTRUCTION_SYNC) << false;
    }
    void whichCompletionsCountAsDone()
    {
        QFETCH(int, status);
        QFETCH(int, instruction);
        QFETCH(bool, done);

        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("f"));
        tracker.startSyncPartialDiscovery();
        tracker.slotItemCompleted(completed(QStringLiteral("f"), static_cast<SyncFileItem::Status>(status),
            static_cast<SyncInstructions>(instruction)));
        // Not done: back in the set right away.
        QCOMPARE(paths(tracker), done ? QStringList() : QStringList{QStringLiteral("f")});
        tracker.slotSyncFinished(false);
        // Done: the failed run does not bring it back.
        QCOMPARE(paths(tracker), done ? QStringList() : QStringList{QStringLiteral("f")});
    }

    void fullDiscoveryForgetsEverything()
    {
        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("a"));
        tracker.startSyncPartialDiscovery();
        tracker.addTouchedPath(QStringLiteral("b"));
        tracker.startSyncFullDiscovery();
        QVERIFY(tracker.localDiscoveryPaths().empty());
        // a was with the interrupted partial run and b was waiting for the next one. Even a failed
        // finish must restore neither.
        tracker.slotSyncFinished(false);
        QVERIFY(tracker.localDiscoveryPaths().empty());
    }

    void followsTheEngineSignals()
    {
        // The tracker is wired to the engine through queued-capable slots.
        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("a"));
        tracker.startSyncPartialDiscovery();
        // Calling by name fails at run time if the slot or its argument type does not match, and
        // QVERIFY catches that. Both calls run directly in this thread, so the result can be
        // compared at once.
        QVERIFY(QMetaObject::invokeMethod(&tracker, "slotItemCompleted",
            Q_ARG(VYC::SyncFileItemPtr, completed(QStringLiteral("x"), SyncFileItem::NormalError))));
        QVERIFY(QMetaObject::invokeMethod(&tracker, "slotSyncFinished", Q_ARG(bool, false)));
        QCOMPARE(paths(tracker), (QStringList{QStringLiteral("a"), QStringLiteral("x")}));
    }
};

QTEST_GUILESS_MAIN(TestLocalDiscoveryTracker)
#include "testlocaldiscoverytracker.moc"
