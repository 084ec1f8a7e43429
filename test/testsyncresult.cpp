/*
 * Pins down how SyncResult keeps the outcome of a sync run: the text and time that go with a
 * status, the sorting of finished items into counters, and the clearing of it all. Items are built
 * by small helpers and handed to processCompletedItem(), after which the getters are compared with
 * expected values. Two of the tests are data-driven: a slot ending in _data fills a table, and Qt
 * Test runs the slot of the same name once per row. Every test makes its own SyncResult, so
 * nothing carries over between tests or rows.
 */
#include <QtTest>

#include "syncresult.h"

using namespace VYC;

namespace {

// The defaults describe a file coming down from the server, so a row names direction and type only
// where they matter. The error text stays unset; withError() or the test adds it.
SyncFileItemPtr item(const QString &file, SyncFileItem::Status status, SyncInstructions instruction,
    SyncFileItem::Direction direction = SyncFileItem::Down, ItemType type = ItemTypeFile)
{
    auto i = SyncFileItemPtr::create();
    i->_file = file;
    i->_status = status;
    i->_instruction = instruction;
    i->_direction = direction;
    i->_type = type;
    return i;
}

// Changes the item it was given and returns the same pointer, so that a call can wrap item()
// inside a table row.
SyncFileItemPtr withError(SyncFileItemPtr i, const QString &error)
{
    i->_errorString = error;
    return i;
}

} // namespace

class TestSyncResult : public QObject
{
    Q_OBJECT

private slots:
    // The statuses are written as plain numbers to pin the enum's values as well as the texts: a
    // status inserted before Success would shift it from 5 and fail the "success" row.
    void statusTexts_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("undefined") << 0 << QStringLiteral("Undefined");
        QTest::newRow("not yet started") << 1 << QStringLiteral("Not yet started");
        QTest::newRow("prepare") << 2 << QStringLiteral("Preparing to sync");
        QTest::newRow("running") << 3 << QStringLiteral("Sync running");
        QTest::newRow("abort") << 4 << QStringLiteral("Sync request cancelled");
        QTest::newRow("success") << 5 << QStringLiteral("Success");
        QTest::newRow("problem") << 6 << QStringLiteral("Success, some files were ignored.");
        QTest::newRow("error") << 7 << QStringLiteral("Error");
        QTest::newRow("setup error") << 8 << QStringLiteral("Setup error");
        QTest::newRow("paused") << 9 << QStringLiteral("Sync paused");
        // A value the type can hold (its statuses need four bits) that names
        // no status; one past that would be undefined behaviour.
        QTest::newRow("no such status") << 15 << QString();
    }
    void statusTexts()
    {
        QFETCH(int, status);
        SyncResult result;
        result.setStatus(static_cast<SyncResult::Status>(status));
        QTEST(result.statusString(), "text");
        // Checked for the unnamed value 15 too: its text is empty, yet the number must come back
        // unchanged.
        QCOMPARE(int(result.status()), status);
    }

    void setStatusStampsTheTime()
    {
        SyncResult result;
        QVERIFY(!result.syncTime().isValid());
        // Taken before setStatus(), so the stamp can't be earlier. The check uses >= because both
        // times may fall in the same millisecond.
        const auto before = QDateTime::currentDateTimeUtc();
        result.setStatus(SyncResult::Success);
        QVERIFY(result.syncTime() >= before);
        // Comparing two QDateTime values takes their time zones into account, so the check above
        // would also pass for a local time. This one insists on UTC.
        QCOMPARE(result.syncTime().timeSpec(), Qt::UTC);
    }

    void completedItemsAreCounted_data()
    {
        QTest::addColumn<SyncFileItemPtr>("item");
        // The order must match the vector built in completedItemsAreCounted(), which also uses
        // these positions to decide which first items to expect.
        QTest::addColumn<QVector<int>>("counters"); // new, removed, updated, renamed, newConflicts, oldConflicts, errors, locked, waiting
        QTest::addColumn<bool>("notSynced");
        QTest::addColumn<bool>("structureChanged");

        using V = QVector<int>;
        // What the server changed.
        QTest::newRow("download") << item(QStringLiteral("a"), SyncFileItem::Success, QUARN_INSTRUCTION_NEW) << V{1, 0, 0, 0, 0, 0, 0, 0, 0} << false << false;
        // A type change counts as a new item, not as an update.
        QTest::newRow("type change") << item(QStringLiteral("a"), SyncFileItem::Success, QUARN_INSTRUCTION_TYPE_CHANGE) << V{1, 0, 0, 0, 0, 0, 0, 0, 0} << false << false;
        QTest::newRow("local removal") << item(QStringLiteral("a"), SyncFileItem::Success, QUARN_INSTRUCTION_REMOVE) << V{0, 1, 0, 0, 0, 0, 0, 0, 0} << false << false;
        QTest::newRow("update") << item(QStringLiteral("a"), SyncFileItem::Success, QUARN_INSTRUCTION_SYNC) << V{0, 0, 1, 0, 0, 0, 0, 0, 0} << false << false;
        QTest::newRow("rename") << item(QStringLiteral("a"), SyncFileItem::Success, QUARN_INSTRUCTION_RENAME) << V{0, 0, 0, 1, 0, 0, 0, 0, 0} << false << false;
        // Same counters as the "download" row; being a directory is what sets the structure flag.
        QTest::newRow("new directory") << item(QStringLiteral("d"), SyncFileItem::Success, QUARN_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeDirectory)
                                       << V{1, 0, 0, 0, 0, 0, 0, 0, 0} << false << true;
        QTest::newRow("metadata only") << item(QStringLiteral("a"), SyncFileItem::Success, QUARN_INSTRUCTION_UPDATE_METADATA) << V{0, 0, 0, 0, 0, 0, 0, 0, 0} << false << false;
        // Uploads are not what the server changed.
        QTest::newRow("upload") << item(QStringLiteral("a"), SyncFileItem::Success, QUARN_INSTRUCTION_NEW, SyncFileItem::Up) << V{0, 0, 0, 0, 0, 0, 0, 0, 0} << false << false;
        // The structure flag ignores the direction: a directory removed by an upload run raises no
        // counter but still sets it.
        QTest::newRow("removed directory upward") << item(QStringLiteral("d"), SyncFileItem::Success, QUARN_INSTRUCTION_REMOVE, SyncFileItem::Up, ItemTypeDirectory)
                                                  << V{0, 0, 0, 0, 0, 0, 0, 0, 0} << false << true;
        // Problems.
        QTest::newRow("ignored") << item(QStringLiteral("a"), SyncFileItem::FileIgnored, QUARN_INSTRUCTION_IGNORE) << V{0, 0, 0, 0, 0, 0, 0, 0, 0} << true << false;
        // A soft error lands in the waiting counter, not among the errors, and the ignore
        // instruction doesn't change that.
        QTest::newRow("soft error on ignore") << item(QStringLiteral("a"), SyncFileItem::SoftError, QUARN_INSTRUCTION_IGNORE) << V{0, 0, 0, 0, 0, 0, 0, 0, 1} << true << false;
        QTest::newRow("new conflict") << item(QStringLiteral("a"), SyncFileItem::Conflict, QUARN_INSTRUCTION_CONFLICT) << V{0, 0, 0, 0, 1, 0, 0, 0, 0} << true << false;
        QTest::newRow("old conflict") << item(QStringLiteral("a"), SyncFileItem::Conflict, QUARN_INSTRUCTION_NONE) << V{0, 0, 0, 0, 0, 1, 0, 0, 0} << true << false;
        // Invalid names share the counter of old conflicts.
        QTest::newRow("invalid name") << item(QStringLiteral("a"), SyncFileItem::FileNameInvalid, QUARN_INSTRUCTION_IGNORE) << V{0, 0, 0, 0, 0, 1, 0, 0, 0} << true << false;
        // One item may raise two counters: a locked file is both locked and waiting, and is the
        // first item of both.
        QTest::newRow("locked") << item(QStringLiteral("a"), SyncFileItem::FileLocked, QUARN_INSTRUCTION_SYNC, SyncFileItem::Up) << V{0, 0, 0, 0, 0, 0, 0, 1, 1} << true << false;
        // The status outweighs the instruction: a failed update counts as an error and not as
        // updated.
        QTest::newRow("fatal") << item(QStringLiteral("a"), SyncFileItem::FatalError, QUARN_INSTRUCTION_SYNC) << V{0, 0, 0, 0, 0, 0, 1, 0, 0} << true << false;
        // Not transferred in this run and tried again later: waiting.
        QTest::newRow("changed during upload") << item(QStringLiteral("a"), SyncFileItem::SoftError, QUARN_INSTRUCTION_NEW, SyncFileItem::Up) << V{0, 0, 0, 0, 0, 0, 0, 0, 1} << true << false;
        QTest::newRow("disk full") << withError(item(QStringLiteral("a"), SyncFileItem::DetailError, QUARN_INSTRUCTION_SYNC),
                                          QStringLiteral("The download would reduce free local disk space below the limit"))
                                   << V{0, 0, 0, 0, 0, 0, 0, 0, 1} << true << false;
        QTest::newRow("skipped until its retry") << item(QStringLiteral("a"), SyncFileItem::BlacklistedError, QUARN_INSTRUCTION_IGNORE, SyncFileItem::Up) << V{0, 0, 0, 0, 0, 0, 0, 0, 1} << true << false;
    }
    void completedItemsAreCounted()
    {
        // This local variable hides the item() helper for the rest of the function.
        QFETCH(SyncFileItemPtr, item);
        QFETCH(QVector<int>, counters);

        SyncResult result;
        result.processCompletedItem(item);
        // All nine counters are compared at once, so a row also fails when an item raises one it
        // shouldn't.
        const QVector<int> actual{result.numNewItems(), result.numRemovedItems(), result.numUpdatedItems(),
            result.numRenamedItems(), result.numNewConflictItems(), result.numOldConflictItems(),
            result.numErrorItems(), result.numLockedItems(), result.numWaitingItems()};
        QCOMPARE(actual, counters);
        QTEST(result.foundFilesNotSynced(), "notSynced");
        QTEST(result.folderStructureWasChanged(), "structureChanged");

        // Each counted category remembers its first item.
        QCOMPARE(result.firstItemNew(), counters[0] ? item : SyncFileItemPtr());
        QCOMPARE(result.firstItemDeleted(), counters[1] ? item : SyncFileItemPtr());
        QCOMPARE(result.firstItemUpdated(), counters[2] ? item : SyncFileItemPtr());
        QCOMPARE(result.firstItemRenamed(), counters[3] ? item : SyncFileItemPtr());
        QCOMPARE(result.firstNewConflictItem(), counters[4] ? item : SyncFileItemPtr());
        // Position 5, the old conflicts, is passed over: no first item is checked for it.
        QCOMPARE(result.firstItemError(), counters[6] ? item : SyncFileItemPtr());
        QCOMPARE(result.firstItemLocked(), counters[7] ? item : SyncFileItemPtr());
        QCOMPARE(result.firstItemWaiting(), counters[8] ? item : SyncFileItemPtr());
        QCOMPARE(result.hasWaitingItems(), counters[8] > 0);
    }

    void errorsKeepTheirOrderAndFirstItem()
    {
        SyncResult result;
        auto first = item(QStringLiteral("a"), SyncFileItem::NormalError, QUARN_INSTRUCTION_NEW);
        first->_errorString = QStringLiteral("disk full");
        auto second = item(QStringLiteral("b/c"), SyncFileItem::NormalError, QUARN_INSTRUCTION_SYNC);
        second->_errorString = QStringLiteral("denied");
        result.processCompletedItem(first);
        result.processCompletedItem(second);
        // Each entry is the item's whole path, a colon and its error text, in the order processed.
        // errorString() gives just the first entry.
        QCOMPARE(result.errorStrings(), (QStringList{QStringLiteral("a: disk full"), QStringLiteral("b/c: denied")}));
        QCOMPARE(result.errorString(), QStringLiteral("a: disk full"));
        QCOMPARE(result.numErrorItems(), 2);
        QCOMPARE(result.firstItemError(), first);

        result.clearErrors();
        QVERIFY(result.errorStrings().isEmpty());
        QCOMPARE(result.errorString(), QString());
    }

    void downloadWithErrorTextIsNotCounted()
    {
        SyncResult result;
        auto i = item(QStringLiteral("a"), SyncFileItem::Success, QUARN_INSTRUCTION_NEW);
        // Without this text the item equals the "download" row, which counts one new item. The
        // text alone keeps it out of the counter, even though the status is Success.
        i->_errorString = QStringLiteral("partly");
        result.processCompletedItem(i);
        QCOMPARE(result.numNewItems(), 0);
        QVERIFY(!result.firstItemNew());
    }

    void oldConflictsFromOutsideTheRunAreUnresolved()
    {
        SyncResult result;
        QVERIFY(!result.hasUnresolvedConflicts());
        // Sets the count directly, with no item processed; that alone must make conflicts
        // unresolved, without touching the locked state.
        result.setNumOldConflictItems(1);
        QVERIFY(result.hasUnresolvedConflicts());
        QVERIFY(!result.hasLockedFiles());
    }

    void resetForgetsEverything()
    {
        SyncResult result;
        result.setFolder(QStringLiteral("docs"));
        result.setStatus(SyncResult::Error);
        result.appendErrorString(QStringLiteral("x"));
        // Fills several fields through one item, so that reset() has counters, a first item and
        // flags to clear besides the values set above.
        result.processCompletedItem(item(QStringLiteral("a"), SyncFileItem::FileLocked, QUARN_INSTRUCTION_SYNC));
        result.reset();
        QCOMPARE(result.status(), SyncResult::Undefined);
        QVERIFY(!result.syncTime().isValid());
        QCOMPARE(result.folder(), QString());
        QVERIFY(result.errorStrings().isEmpty());
        QCOMPARE(result.numLockedItems(), 0);
        QCOMPARE(result.numUpdatedItems(), 0);
        QVERIFY(!result.firstItemLocked());
        QVERIFY(!result.foundFilesNotSynced());
    }

    void statusTravelsByName()
    {
        // Logs and queued signals show the status by name.
        const auto e = QMetaEnum::fromType<SyncResult::Status>();
        // valueToKey() returns null for a value without a name. Wrapping both sides in QByteArray
        // compares the characters rather than the pointers, and turns null into a plain mismatch.
        QCOMPARE(QByteArray(e.valueToKey(SyncResult::Problem)), QByteArray("Problem"));
        // QVariant::fromValue() needs SyncResult to be known to Qt's meta-type system, as
        // arguments of queued signals must be.
        QVERIFY(QVariant::fromValue(SyncResult()).isValid());
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestSyncResult)
#include "testsyncresult.moc"
