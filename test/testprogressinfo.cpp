/*
 * Checks the progress arithmetic, the item words and the progress broadcast without a real sync.
 * The tests feed hand-made items to ProgressInfo in the order a run would: totals first, then
 * partial progress, then completion, and compare counters and estimates after each stage. Rates
 * change when updateEstimates() or the timer takes a measurement, so a test sets its byte counts
 * before measuring. The remaining tests map items and statuses to words and flags, and watch the
 * dispatcher singleton, the one object here that outlives a single test.
 */
#include <QtTest>

#include "progressdispatcher.h"

using namespace VYC;

// The dispatcher accepts progress only from the folder layer; this stand-in
// plays that role.
namespace VYC {
class Folder
{
public:
    // Static, so a test can publish progress without building a folder. It goes through the same
    // singleton that dispatcherRelaysOnlyNamedFolders() listens to.
    static void relayProgress(const QString &alias, const ProgressInfo &progress)
    {
        ProgressDispatcher::instance()->setProgressInfo(alias, progress);
    }
};
}

namespace {

// The defaults describe the download of a new plain file, so a test names just what differs.
// Fields not set here, such as _affectedItems and _renameTarget, keep their SyncFileItem defaults
// until a test changes them.
SyncFileItem fileItem(const QString &path, qint64 size, SyncInstructions instruction = QUARN_INSTRUCTION_NEW,
    ItemType type = ItemTypeFile, SyncFileItem::Direction direction = SyncFileItem::Down)
{
    SyncFileItem item;
    item._file = path;
    item._size = size;
    item._instruction = instruction;
    item._type = type;
    item._direction = direction;
    return item;
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in declaration order. A
// slot whose name ends in _data is not a test; it fills the rows for the slot of the same name,
// which then runs once per row.
class TestProgressInfo : public QObject
{
    Q_OBJECT

private slots:
    // The first measurement is taken as it is, because there is no earlier rate to blend with.
    // Blending it with zero would report a much too low speed at the start of a transfer.
    void rateFollowsTheFirstMeasurementThenSmooths()
    {
        ProgressInfo::Progress p;
        p._total = 100000;
        p.setCompleted(5000);
        p.update();
        QCOMPARE(p._progressPerSec, 5000.0);
        QCOMPARE(p.estimates().estimatedBandwidth, qint64(5000));
        // 95000 bytes left at 5000/s: 19 s.
        QCOMPARE(p.estimates().estimatedEta, quint64(19000));

        p.update(); // nothing new: smoothing 0.9 * (1 - 0.7)
        // With no new bytes the old rate decays: 5000 * 0.27 = 1350. The factor has no exact
        // binary form, hence the tolerance instead of an exact compare.
        QVERIFY(qAbs(p._progressPerSec - 1350.0) < 1e-6);
    }

    void completedNeverExceedsTotalNorGoesNegativeInRate()
    {
        ProgressInfo::Progress p;
        p._total = 100;
        // 500 is cut to the total of 100, which keeps remaining() at 0 instead of -400.
        p.setCompleted(500);
        QCOMPARE(p.completed(), qint64(100));
        QCOMPARE(p.remaining(), qint64(0));
        p.update();
        // Going from 100 back to 40 gives a difference of -60 between two measurements. It must
        // not pull the rate below zero, or the estimates built on it would turn negative.
        p.setCompleted(40); // a transfer restarted
        p.update();
        QVERIFY(p._progressPerSec >= 0);
    }

    void noRateMeansNoEstimate()
    {
        ProgressInfo::Progress p;
        p._total = 1000;
        // With a rate of 0 there is nothing to divide the remaining 1000 bytes by, so the estimate
        // is 0 instead of an infinite or overflowing time.
        QCOMPARE(p.estimates().estimatedEta, quint64(0));
        QCOMPARE(p.estimates().estimatedBandwidth, qint64(0));
    }

    void instructionsThatMoveNothingAreNotCounted_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<bool>("counted");
        QTest::newRow("none") << int(QUARN_INSTRUCTION_NONE) << false;
        QTest::newRow("ignore") << int(QUARN_INSTRUCTION_IGNORE) << false;
        QTest::newRow("error") << int(QUARN_INSTRUCTION_ERROR) << false;
        QTest::newRow("update metadata") << int(QUARN_INSTRUCTION_UPDATE_METADATA) << false;
        // Unlike the plain error above, a stat error does count as an item of the run.
        QTest::newRow("stat error") << int(QUARN_INSTRUCTION_STAT_ERROR) << true;
        QTest::newRow("new") << int(QUARN_INSTRUCTION_NEW) << true;
        QTest::newRow("remove") << int(QUARN_INSTRUCTION_REMOVE) << true;
    }
    void instructionsThatMoveNothingAreNotCounted()
    {
        QFETCH(int, instruction);
        QFETCH(bool, counted);

        ProgressInfo info;
        const auto item = fileItem(QStringLiteral("a"), 10, static_cast<SyncInstructions>(instruction));
        // The same filter has to hold at all three stages. If an item were left out of the totals
        // but counted on completion, the completed count would pass the total.
        info.adjustTotalsForFile(item);
        QCOMPARE(info.totalFiles(), qint64(counted ? 1 : 0));
        info.setProgressItem(item, 5);
        QCOMPARE(info.currentFile(), qint64(counted ? 1 : 0));
        info.setProgressComplete(item);
        QCOMPARE(info.completedFiles(), qint64(counted ? 1 : 0));
        // An uncounted item must not show up as the last completed one either, so the field stays
        // empty.
        QCOMPARE(info._lastCompletedItem._file, counted ? QStringLiteral("a") : QString());
    }

    void onlyContentTransfersCountBytes_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<qint64>("bytes");
        QTest::newRow("new file") << int(ItemTypeFile) << int(QUARN_INSTRUCTION_NEW) << qint64(1000);
        QTest::newRow("conflict") << int(ItemTypeFile) << int(QUARN_INSTRUCTION_CONFLICT) << qint64(1000);
        // The size of 1000 is set on this item too, yet creating a virtual file fetches no
        // content. Counting it would leave bytes in the total that no transfer delivers.
        QTest::newRow("virtual file creation") << int(ItemTypeVirtualFile) << int(QUARN_INSTRUCTION_NEW) << qint64(0);
        QTest::newRow("dehydration") << int(ItemTypeVirtualFileDehydration) << int(QUARN_INSTRUCTION_SYNC) << qint64(0);
        QTest::newRow("directory") << int(ItemTypeDirectory) << int(QUARN_INSTRUCTION_NEW) << qint64(0);
        QTest::newRow("removal") << int(ItemTypeFile) << int(QUARN_INSTRUCTION_REMOVE) << qint64(0);
        QTest::newRow("rename") << int(ItemTypeFile) << int(QUARN_INSTRUCTION_RENAME) << qint64(0);
    }
    void onlyContentTransfersCountBytes()
    {
        QFETCH(int, type);
        QFETCH(int, instruction);
        QFETCH(qint64, bytes);

        ProgressInfo info;
        const auto item = fileItem(QStringLiteral("a"), 1000, static_cast<SyncInstructions>(instruction), static_cast<ItemType>(type));
        info.adjustTotalsForFile(item);
        // Each of these rows is one item of work whatever its byte count, so file and byte totals
        // are tracked apart.
        QCOMPARE(info.totalFiles(), qint64(1));
        QCOMPARE(info.totalSize(), bytes);
        info.setProgressComplete(item);
        QCOMPARE(info.completedSize(), bytes);
    }

    void scriptedRunGivesCountersAndEstimates()
    {
        ProgressInfo info;
        // The size does not fit in 32 bits, so a narrowing anywhere in the sums would show up in
        // the totals below.
        auto big = fileItem(QStringLiteral("big"), 6000000000LL); // more than 4 GiB
        auto small = fileItem(QStringLiteral("small"), 1000);
        auto folder = fileItem(QStringLiteral("dir"), 0, QUARN_INSTRUCTION_REMOVE, ItemTypeDirectory);
        // A folder removal stands for several items: the file total becomes 1 + 1 + 3 = 5, while
        // its bytes add nothing.
        folder._affectedItems = 3;
        for (const auto &item : {big, small, folder})
            info.adjustTotalsForFile(item);
        QCOMPARE(info.totalFiles(), qint64(5));
        QCOMPARE(info.totalSize(), qint64(6000001000LL));

        info.startEstimateUpdates();
        QVERIFY(info.isUpdatingEstimates());

        info.setProgressItem(big, 2000000000LL);
        // The second argument is the absolute number of bytes done so far, not an increment. Both
        // items are now in progress, so currentFile() is 2 although neither is complete.
        info.setProgressItem(small, 500);
        QCOMPARE(info.completedSize(), qint64(2000000500LL));
        QCOMPARE(info.currentFile(), qint64(2));
        // Measures by hand. No event loop runs in this test, so the timer started above cannot add
        // a second measurement and smooth the rates.
        info.updateEstimates();
        QCOMPARE(info.fileProgress(big).estimatedBandwidth, qint64(2000000000LL));
        // 4e9 bytes left at 2e9/s.
        QCOMPARE(info.fileProgress(big).estimatedEta, quint64(2000));

        info.setProgressComplete(small);
        info.setProgressComplete(folder);
        // One for the small file plus three for the folder.
        QCOMPARE(info.completedFiles(), qint64(4));
        // The full 1000 bytes of the small file replace its 500 in progress: 2000000000 + 1000,
        // not 2000000000 + 1500.
        QCOMPARE(info.completedSize(), qint64(2000001000LL));
        QCOMPARE(info._lastCompletedItem._file, QStringLiteral("dir"));
        // New progress on a running item clears the last completed item, so that field is filled
        // just while a completion is the latest event.
        info.setProgressItem(big, 3000000000LL);
        QVERIFY(info._lastCompletedItem.isEmpty());

        // Bytes flow well: the estimate follows the byte rate.
        const auto total = info.totalProgress();
        // Still the rate from the single measurement, 2000000000 + 500 bytes. The progress and
        // completions reported since then wait for the next measurement.
        QCOMPARE(total.estimatedBandwidth, qint64(2000000500LL));
        QVERIFY(total.estimatedEta > 0);
        QVERIFY(info.trustEta());

        info.setProgressComplete(big);
        // Once the last item completes, the counters must meet the totals exactly; a byte counted
        // both as in progress and as complete would break this.
        QCOMPARE(info.completedFiles(), info.totalFiles());
        QCOMPARE(info.completedSize(), info.totalSize());

        info.reset();
        // A reset also stops the timer, so an idle object no longer takes measurements.
        QVERIFY(!info.isUpdatingEstimates());
        QCOMPARE(info.totalFiles(), qint64(0));
        QCOMPARE(info.totalSize(), qint64(0));
        QCOMPARE(info.status(), ProgressInfo::Starting);
    }

    void itemsWithoutContentReportTheFileRate()
    {
        ProgressInfo info;
        QVector<SyncFileItem> items;
        for (int i = 0; i < 10; ++i) {
            items.append(fileItem(QStringLiteral("d%1").arg(i), 0, QUARN_INSTRUCTION_REMOVE));
            info.adjustTotalsForFile(items.last());
        }
        for (int i = 0; i < 4; ++i)
            info.setProgressComplete(items.at(i));
        info.updateEstimates();
        QCOMPARE(info.totalSize(), qint64(0));
        const auto total = info.totalProgress();
        // With a byte total of 0 there is no byte rate to show, so this field carries the file
        // rate: 4 files completed before the first measurement.
        QCOMPARE(total.estimatedBandwidth, qint64(4));
        // 6 files left at 4 files/s, rounded to whole seconds.
        QCOMPARE(total.estimatedEta, quint64(2000));
    }

    void optimisticEtaUsesTheBestRatesSeen()
    {
        ProgressInfo info;
        const auto item = fileItem(QStringLiteral("f"), 4000000);
        info.adjustTotalsForFile(item);
        // 1 file at 10 files/s and 4e6 bytes at 2e6 bytes/s.
        QCOMPARE(info.optimisticEta(), quint64(2100));
    }

    void fileProgressOfAnIdleItemIsZero()
    {
        ProgressInfo info;
        // The item was not announced or started, so looking it up must give zeros rather than
        // fail.
        const auto est = info.fileProgress(fileItem(QStringLiteral("nowhere"), 10));
        QCOMPARE(est.estimatedBandwidth, qint64(0));
        QCOMPARE(est.estimatedEta, quint64(0));
    }

    void timerDrivesTheEstimates()
    {
        ProgressInfo info;
        const auto item = fileItem(QStringLiteral("f"), 100000);
        info.adjustTotalsForFile(item);
        // The bytes are in place before the timer starts, so the first tick already sees 50000 new
        // ones. The wait below runs the event loop the timer needs and ends as soon as a rate
        // appears.
        info.setProgressItem(item, 50000);
        info.startEstimateUpdates();
        QTRY_VERIFY_WITH_TIMEOUT(info.totalProgress().estimatedBandwidth > 0, 5000);
    }

    void actionAndResultWords_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("direction");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("result");

        const int up = SyncFileItem::Up;
        const int down = SyncFileItem::Down;
        QTest::newRow("upload") << int(QUARN_INSTRUCTION_NEW) << int(ItemTypeFile) << up << QStringLiteral("uploading") << QStringLiteral("Uploaded");
        QTest::newRow("download") << int(QUARN_INSTRUCTION_NEW) << int(ItemTypeFile) << down << QStringLiteral("downloading") << QStringLiteral("Downloaded");
        // The action depends on instruction and direction, the result also on the item type. That
        // is why this row still says downloading but ends in different words.
        QTest::newRow("virtual file") << int(QUARN_INSTRUCTION_NEW) << int(ItemTypeVirtualFile) << down << QStringLiteral("downloading") << QStringLiteral("Virtual file created");
        QTest::newRow("dehydration") << int(QUARN_INSTRUCTION_SYNC) << int(ItemTypeVirtualFileDehydration) << down << QStringLiteral("downloading") << QStringLiteral("Replaced by virtual file");
        QTest::newRow("conflict") << int(QUARN_INSTRUCTION_CONFLICT) << int(ItemTypeFile) << down << QStringLiteral("downloading")
                                  << QStringLiteral("Server version downloaded, copied changed local file into conflict file");
        QTest::newRow("case clash") << int(QUARN_INSTRUCTION_CASE_CLASH_CONFLICT) << int(ItemTypeFile) << up << QStringLiteral("uploading")
                                    << QStringLiteral("Server version downloaded, copied changed local file into case conflict conflict file");
        QTest::newRow("remove") << int(QUARN_INSTRUCTION_REMOVE) << int(ItemTypeFile) << down << QStringLiteral("deleting") << QStringLiteral("Deleted");
        QTest::newRow("rename") << int(QUARN_INSTRUCTION_RENAME) << int(ItemTypeFile) << up << QStringLiteral("moving") << QStringLiteral("Moved to b");
        QTest::newRow("ignore") << int(QUARN_INSTRUCTION_IGNORE) << int(ItemTypeFile) << down << QStringLiteral("ignoring") << QStringLiteral("Ignored");
        QTest::newRow("stat error") << int(QUARN_INSTRUCTION_STAT_ERROR) << int(ItemTypeFile) << down << QStringLiteral("error") << QStringLiteral("Filesystem access error");
        QTest::newRow("error") << int(QUARN_INSTRUCTION_ERROR) << int(ItemTypeFile) << down << QStringLiteral("error") << QStringLiteral("Error");
        QTest::newRow("metadata") << int(QUARN_INSTRUCTION_UPDATE_METADATA) << int(ItemTypeFile) << down << QStringLiteral("updating local metadata") << QStringLiteral("Updated local metadata");
        QTest::newRow("none") << int(QUARN_INSTRUCTION_NONE) << int(ItemTypeFile) << down << QString() << QStringLiteral("Unknown");
    }
    void actionAndResultWords()
    {
        QFETCH(int, instruction);
        QFETCH(int, type);
        QFETCH(int, direction);
        auto item = fileItem(QStringLiteral("a"), 1, static_cast<SyncInstructions>(instruction), static_cast<ItemType>(type),
            static_cast<SyncFileItem::Direction>(direction));
        // Set for all rows, though just the rename result contains the target.
        item._renameTarget = QStringLiteral("b");
        QTEST(Progress::asActionString(item), "action");
        QTEST(Progress::asResultString(item), "result");
    }

    void statusKinds()
    {
        // Walks the enum by value, so a status placed outside the span from NoStatus to Success
        // would not be checked.
        for (int s = SyncFileItem::NoStatus; s <= SyncFileItem::Success; ++s) {
            const auto status = static_cast<SyncFileItem::Status>(s);
            QCOMPARE(Progress::isWarningKind(status), status != SyncFileItem::NoStatus && status != SyncFileItem::Success);
            QCOMPARE(Progress::isIgnoredKind(status), status == SyncFileItem::FileIgnored);
        }
    }

    void dispatcherRelaysOnlyNamedFolders()
    {
        auto *dispatcher = ProgressDispatcher::instance();
        QCOMPARE(ProgressDispatcher::instance(), dispatcher);
        ProgressInfo info;
        const auto item = fileItem(QStringLiteral("f"), 10);
        info.adjustTotalsForFile(item);

        QStringList folders;
        // -1 cannot be a real total, so a slot that did not run differs from one that saw a total
        // of 0.
        qint64 seenTotal = -1;
        const auto connection = connect(dispatcher, &ProgressDispatcher::progressInfo, this,
            [&](const QString &folder, const ProgressInfo &p) {
                folders.append(folder);
                seenTotal = p.totalSize();
            });

        // An empty alias names no folder, so no signal goes out. Sender and receiver share a
        // thread, so the slot would have run before this call returned.
        Folder::relayProgress(QString(), info);
        QVERIFY(folders.isEmpty());

        Folder::relayProgress(QStringLiteral("docs"), info);
        QCOMPARE(folders, QStringList{QStringLiteral("docs")});
        QCOMPARE(seenTotal, qint64(10));
        // The slot refers to local variables and the dispatcher lives on after this test, so the
        // connection has to end here.
        disconnect(connection);
    }
};

// Provides main() with an event loop but no GUI. The generated .moc file is included below because
// the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestProgressInfo)
#include "testprogressinfo.moc"
