/*
 * Drives a status tracker through scripted sync runs and checks what it answers and what it
 * announces. The tests emit the engine's signals by hand in the order of a run: aboutToPropagate
 * hands over the items, itemCompleted reports them one by one, and finished closes the run. An
 * answer draws on the items of the run, touched paths, exclude rules and the journal's file
 * records, so a test writes the records it depends on before it asks. fileStatus() gives the
 * present answer, while a recorder connected to fileStatusChanged collects the announcements.
 * Every test gets a new fixture, so no state passes between them.
 */
#include <QtTest>

#include "messagecapture.h"
#include "quarn_exclude.h"
#include "syncenginefixture.h"
#include "syncfilestatustracker.h"
#include "utility.h"

using namespace VYC;
using namespace VYC::Test;

// The status the shell shows for the paths of one folder, driven by the
// engine's run signals as a scripted run would emit them.
namespace {

// The default NoStatus describes an item still under way. A test that completes an item passes its
// final status here or sets it through the shared pointer before it emits itemCompleted.
SyncFileItemPtr makeItem(const QString &file, SyncInstructions instruction, SyncFileItem::Status status = SyncFileItem::NoStatus)
{
    SyncFileItemPtr item(new SyncFileItem);
    item->_file = file;
    item->_instruction = instruction;
    item->_status = status;
    item->_type = ItemTypeFile;
    item->_direction = SyncFileItem::Down;
    return item;
}

// n new files "f0.txt" .. "f<n-1>.txt".
SyncFileItemVector newItems(int n)
{
    // These items have no journal record, so their files fall back to TagNone once the run's
    // counts are dropped.
    SyncFileItemVector items;
    for (int i = 0; i < n; ++i)
        items << makeItem(QStringLiteral("f%1.txt").arg(i), QUARN_INSTRUCTION_NEW);
    return items;
}

// One status announcement as the shell integration receives it.
struct Announcement
{
    // Relative to the sync folder, and empty for the folder itself.
    QString path;
    SyncFileStatus::SyncFileStatusTag tag;
};

// Thousands of "Investigating" lines say nothing to a test of many items.
struct QuietTrackerLog
{
    // The destructor clears all filter rules set in code instead of restoring earlier ones, so two
    // of these must not be nested: the end of the inner one would turn the lines on again for the
    // outer.
    QuietTrackerLog() { QLoggingCategory::setFilterRules(QStringLiteral("skarvelin.sync.statustracker.info=false")); }
    ~QuietTrackerLog() { QLoggingCategory::setFilterRules(QString()); }
};

// Keeps the announcements in the order they arrive. It hears what is sent after its construction,
// so a test that creates it between two runs sees the second run alone.
class StatusRecorder
{
public:
    StatusRecorder(SyncFileStatusTracker &tracker, const QString &localPath)
        : _localPath(localPath)
    {
        // The lambda uses this object, so the connection is tied to _context and ends with it.
        // _context is declared after announcements and is therefore destroyed first, which leaves
        // no moment where a signal could reach a destroyed vector.
        QObject::connect(&tracker, &SyncFileStatusTracker::fileStatusChanged, &_context,
            [this](const QString &systemFileName, SyncFileStatus status) {
                // Relies on _localPath ending with "/": with "/tmp/s/" (7 characters),
                // "/tmp/s/d/x" becomes "d/x". The folder itself arrives as "/tmp/s", 6 characters,
                // and is caught by the length check below.
                QString rel = systemFileName.mid(_localPath.size());
                if (systemFileName.size() < _localPath.size())
                    rel = QString(); // the root has no trailing "/"
                // Keeps the tag and drops the shared flag, so a test about sharing has to ask the
                // tracker instead.
                announcements.append({ rel, status.tag() });
            });
    }

    int countFor(const QString &path) const
    {
        return int(std::count_if(announcements.cbegin(), announcements.cend(), [&](const Announcement &a) { return a.path == path; }));
    }
    SyncFileStatus::SyncFileStatusTag lastFor(const QString &path) const
    {
        // Searches from the newest entry backwards, since a path may be announced several times in
        // one run.
        for (auto it = announcements.crbegin(); it != announcements.crend(); ++it) {
            if (it->path == path)
                return it->tag;
        }
        // Marks a path that was not announced at all, so that a missing announcement fails a
        // comparison instead of reading as a real status.
        return SyncFileStatus::SyncFileStatusTag(-1);
    }

    QVector<Announcement> announcements;

private:
    QObject _context;
    QString _localPath;
};

} // namespace

class TestSyncFileStatusTracker : public QObject
{
    Q_OBJECT

    std::unique_ptr<SyncFixture> fx;

    SyncFileStatusTracker &tracker() { return fx->engine->syncFileStatusTracker(); }
    SyncFileStatus::SyncFileStatusTag tagOf(const QString &path) { return tracker().fileStatus(path).tag(); }

    void addRecord(const QString &path, ItemType type = ItemTypeFile, const QString &perms = QStringLiteral("RGDNVW"))
    {
        // All records get the same etag, file id and time; the tests tell them apart by path. The
        // default permissions lack S, so a file is not shared unless a test says so.
        SyncJournalFileRecord rec;
        rec._path = path.toUtf8();
        rec._type = type;
        rec._etag = "e1";
        rec._fileId = "00000001";
        rec._modtime = 1600000000;
        rec._remotePerm = RemotePermissions::fromServerString(perms);
        // A failing QVERIFY in a helper returns from the helper alone. The test is marked as
        // failed but its body runs on, so later failures may be mere consequences of this one.
        QVERIFY(fx->journal->setFileRecord(rec));
    }

    // A whole scripted propagation: the items are announced, each completes,
    // the run ends.
    void runWith(SyncFileItemVector items)
    {
        // The first slice of items is counted within this emit, the rest from the event loop. As
        // nothing here waits for that, the list must fit into one slice, or items would complete
        // before they are counted.
        emit fx->engine->aboutToPropagate(items);
        emit fx->engine->started();
        for (const auto &item : qAsConst(items))
            emit fx->engine->itemCompleted(item, ErrorCategory::NoError);
        emit fx->engine->finished(true);
    }

private slots:
    // QtTest calls this before every test function and every data row, so no row sees the records
    // or problems of the one before.
    void init()
    {
        fx.reset(new SyncFixture);
        QVERIFY(fx->journal->open());
    }

    // Runs after the test function has returned, so recorders and spies local to a test are gone
    // before the tracker they listen to.
    void cleanup() { fx.reset(); }

    void rootIsUpToDateWhenNothingIsWrong()
    {
        // The empty path asks for the sync folder itself. It shows OK without a journal record of
        // its own.
        runWith({ makeItem(QStringLiteral("a.txt"), QUARN_INSTRUCTION_NEW, SyncFileItem::Success) });
        QCOMPARE(tracker().fileStatus(QString()).toSocketAPIString(), QStringLiteral("OK"));
    }

    // What a file shows after the run, by how its item ended.
    void fileStatusAfterRun_data()
    {
        // The blacklist flag and the journal record are inputs beside the item's end state,
        // because they can change what the same status shows.
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("blacklisted");
        QTest::addColumn<bool>("hasRecord");
        QTest::addColumn<QString>("expected");

        QTest::newRow("success, in journal") << int(QUARN_INSTRUCTION_NEW) << int(SyncFileItem::Success) << false << true << "OK";
        // A soft error is not shown as a problem. The journal decides instead: OK with a record,
        // and NOP without one in the next row.
        QTest::newRow("soft error, in journal") << int(QUARN_INSTRUCTION_NEW) << int(SyncFileItem::SoftError) << false << true << "OK";
        QTest::newRow("soft error, not in journal") << int(QUARN_INSTRUCTION_NEW) << int(SyncFileItem::SoftError) << false << false << "NOP";
        QTest::newRow("normal error") << int(QUARN_INSTRUCTION_NEW) << int(SyncFileItem::NormalError) << false << false << "ERROR";
        QTest::newRow("detail error") << int(QUARN_INSTRUCTION_SYNC) << int(SyncFileItem::DetailError) << false << true << "ERROR";
        // The item carries no status at all; the error instruction alone is enough for ERROR.
        QTest::newRow("error instruction") << int(QUARN_INSTRUCTION_ERROR) << int(SyncFileItem::NoStatus) << false << true << "ERROR";
        // The item itself succeeded, yet the blacklist entry still makes it an error.
        QTest::newRow("blacklist entry only") << int(QUARN_INSTRUCTION_SYNC) << int(SyncFileItem::Success) << true << true << "ERROR";
        QTest::newRow("conflict") << int(QUARN_INSTRUCTION_CONFLICT) << int(SyncFileItem::Conflict) << false << true << "IGNORE";
        QTest::newRow("ignored") << int(QUARN_INSTRUCTION_IGNORE) << int(SyncFileItem::FileIgnored) << false << false << "IGNORE";
        QTest::newRow("locked") << int(QUARN_INSTRUCTION_SYNC) << int(SyncFileItem::FileLocked) << false << true << "IGNORE";
    }

    void fileStatusAfterRun()
    {
        QFETCH(int, instruction);
        QFETCH(int, status);
        QFETCH(bool, blacklisted);
        QFETCH(bool, hasRecord);
        QFETCH(QString, expected);

        if (hasRecord)
            addRecord(QStringLiteral("dir/f.txt"));
        auto item = makeItem(QStringLiteral("dir/f.txt"), SyncInstructions(instruction), SyncFileItem::Status(status));
        item->_hasBlacklistEntry = blacklisted;
        runWith({ item });
        QCOMPARE(tracker().fileStatus(QStringLiteral("dir/f.txt")).toSocketAPIString(), expected);
    }

    // The problem belongs to the file, and the folders above it, up to the root, show a warning
    // derived from it. The folders have journal records and would be up to date otherwise, so the
    // warning has to take precedence over the record.
    void errorShowsAsWarningOnEveryAncestor()
    {
        addRecord(QStringLiteral("a"), ItemTypeDirectory, QStringLiteral("RGDNVCK"));
        addRecord(QStringLiteral("a/b"), ItemTypeDirectory, QStringLiteral("RGDNVCK"));
        runWith({ makeItem(QStringLiteral("a/b/c.txt"), QUARN_INSTRUCTION_NEW, SyncFileItem::NormalError),
            makeItem(QStringLiteral("ab.txt"), QUARN_INSTRUCTION_NEW, SyncFileItem::Success) });

        QCOMPARE(tagOf(QStringLiteral("a/b/c.txt")), SyncFileStatus::TagError);
        QCOMPARE(tagOf(QStringLiteral("a/b")), SyncFileStatus::TagWarning);
        QCOMPARE(tagOf(QStringLiteral("a")), SyncFileStatus::TagWarning);
        QCOMPARE(tagOf(QString()), SyncFileStatus::TagWarning);
        // A name that merely shares the prefix is not a descendant.
        addRecord(QStringLiteral("ab.txt"));
        QCOMPARE(tagOf(QStringLiteral("ab.txt")), SyncFileStatus::TagUpToDate);
    }

    // Where the file system ignores letter case, "A/B" is the folder "a/b";
    // where it does not, it is another folder with no problem of its own.
    void otherLetterCaseFollowsTheFileSystem()
    {
        addRecord(QStringLiteral("a"), ItemTypeDirectory, QStringLiteral("RGDNVCK"));
        addRecord(QStringLiteral("A"), ItemTypeDirectory, QStringLiteral("RGDNVCK"));
        runWith({ makeItem(QStringLiteral("a/c.txt"), QUARN_INSTRUCTION_NEW, SyncFileItem::NormalError) });
        QCOMPARE(tagOf(QStringLiteral("a")), SyncFileStatus::TagWarning);
        // fsCasePreserving() selects the branch where "A" shares the warning of "a", so true means
        // here that letter case is ignored. Where case counts, "A" is up to date through its own
        // record, and "A/C.txt" below has no record and shows nothing.
        QCOMPARE(tagOf(QStringLiteral("A")), Utility::fsCasePreserving() ? SyncFileStatus::TagWarning : SyncFileStatus::TagUpToDate);
        QCOMPARE(tagOf(QStringLiteral("A/C.txt")), Utility::fsCasePreserving() ? SyncFileStatus::TagError : SyncFileStatus::TagNone);
    }

    void excludedDescendantDoesNotWarnTheParent()
    {
        addRecord(QStringLiteral("d"), ItemTypeDirectory, QStringLiteral("RGDNVCK"));
        // In contrast to an error, an ignored file shows its own state without passing a warning
        // upwards. The record for d is what makes the folder up to date; the file needs none to
        // show as excluded.
        runWith({ makeItem(QStringLiteral("d/x.txt"), QUARN_INSTRUCTION_IGNORE, SyncFileItem::FileIgnored) });
        QCOMPARE(tagOf(QStringLiteral("d")), SyncFileStatus::TagUpToDate);
        QCOMPARE(tagOf(QStringLiteral("d/x.txt")), SyncFileStatus::TagExcluded);
    }

    void touchedNewFileIsSyncingUntilPropagationStarts()
    {
        StatusRecorder recorder(tracker(), fx->localPath);
        QCOMPARE(tracker().fileStatus(QStringLiteral("new.txt")).toSocketAPIString(), QStringLiteral("NOP"));

        // Takes the absolute local path, while fileStatus() is asked with the path relative to the
        // folder. The announcement comes at once, before any run has started.
        tracker().slotPathTouched(fx->local(QStringLiteral("new.txt")));
        QCOMPARE(recorder.lastFor(QStringLiteral("new.txt")), SyncFileStatus::TagSyncing);
        QCOMPARE(tagOf(QStringLiteral("new.txt")), SyncFileStatus::TagSyncing);

        // The run produced no item for it: the syncing state is withdrawn.
        SyncFileItemVector none;
        emit fx->engine->aboutToPropagate(none);
        // The file has no record and no item, so nothing is left to show once the touch is
        // forgotten. Without this withdrawal it would go on showing as syncing.
        QCOMPARE(tagOf(QStringLiteral("new.txt")), SyncFileStatus::TagNone);
        QCOMPARE(recorder.lastFor(QStringLiteral("new.txt")), SyncFileStatus::TagNone);
    }

    void touchedPathsCompareExactly()
    {
        tracker().slotPathTouched(fx->local(QStringLiteral("Doc.txt")));
        QCOMPARE(tagOf(QStringLiteral("Doc.txt")), SyncFileStatus::TagSyncing);
        // Touched paths differ by letter case on every system, unlike the problems of items, which
        // follow the file system.
        QCOMPARE(tagOf(QStringLiteral("doc.txt")), SyncFileStatus::TagNone);
    }

    void excludedPathIsExcludedWhateverElse()
    {
        fx->engine->excludedFiles().addManualExclude(QStringLiteral("*.tmp"));
        QVERIFY(fx->engine->excludedFiles().reloadExcludeFiles());
        // The record alone would show the file as up to date and the touch alone as syncing. The
        // exclude rule has to win over both.
        addRecord(QStringLiteral("x.tmp"));
        tracker().slotPathTouched(fx->local(QStringLiteral("x.tmp")));
        QCOMPARE(tracker().fileStatus(QStringLiteral("x.tmp")).toSocketAPIString(), QStringLiteral("IGNORE"));
        QCOMPARE(tagOf(QStringLiteral("x.tmp")), SyncFileStatus::TagExcluded);
    }

    void directoryIsSyncingWhileAnyChildPropagates()
    {
        StatusRecorder recorder(tracker(), fx->localPath);
        // The folder counts its items under way: 2 after aboutToPropagate, 1 after x, 0 after y.
        // Announcements are expected when the count leaves 0 and when it returns there, so d is
        // announced twice in all and not once for each child.
        auto x = makeItem(QStringLiteral("d/x"), QUARN_INSTRUCTION_NEW);
        auto y = makeItem(QStringLiteral("d/y"), QUARN_INSTRUCTION_NEW);
        SyncFileItemVector items { x, y };
        emit fx->engine->aboutToPropagate(items);

        QCOMPARE(tagOf(QStringLiteral("d")), SyncFileStatus::TagSyncing);
        QCOMPARE(tagOf(QString()), SyncFileStatus::TagSyncing);
        QCOMPARE(recorder.countFor(QStringLiteral("d")), 1);
        QCOMPARE(recorder.countFor(QString()), 1);

        // Items are shared pointers, so this also changes the entry in the vector the tracker was
        // given.
        x->_status = SyncFileItem::Success;
        emit fx->engine->itemCompleted(x, ErrorCategory::NoError);
        QCOMPARE(tagOf(QStringLiteral("d")), SyncFileStatus::TagSyncing);
        QCOMPARE(recorder.countFor(QStringLiteral("d")), 1);

        y->_status = SyncFileItem::Success;
        // Written before the last item completes, because that is when the folder's new status is
        // worked out. A folder still without a record could not be announced as up to date.
        addRecord(QStringLiteral("d"), ItemTypeDirectory, QStringLiteral("RGDNVCK"));
        emit fx->engine->itemCompleted(y, ErrorCategory::NoError);
        QCOMPARE(recorder.countFor(QStringLiteral("d")), 2);
        QCOMPARE(recorder.lastFor(QStringLiteral("d")), SyncFileStatus::TagUpToDate);
        // The root settles as soon as its last item completes; the run has not been finished at
        // this point.
        QCOMPARE(recorder.lastFor(QString()), SyncFileStatus::TagUpToDate);
    }

    void problemGoneWithoutItemIsAnnouncedAgain()
    {
        addRecord(QStringLiteral("sub"), ItemTypeDirectory, QStringLiteral("RGDNVCK"));
        addRecord(QStringLiteral("sub/a.txt"));
        runWith({ makeItem(QStringLiteral("sub/a.txt"), QUARN_INSTRUCTION_SYNC, SyncFileItem::NormalError) });
        QCOMPARE(tagOf(QStringLiteral("sub")), SyncFileStatus::TagWarning);

        // Created after the failing run, so what it records belongs to the second run. That run
        // brings no items, which means the earlier error is gone, and nothing else would tell the
        // shell to redraw the file and the folders that warned because of it.
        StatusRecorder recorder(tracker(), fx->localPath);
        SyncFileItemVector none;
        emit fx->engine->aboutToPropagate(none);
        QCOMPARE(recorder.lastFor(QStringLiteral("sub/a.txt")), SyncFileStatus::TagUpToDate);
        QCOMPARE(recorder.lastFor(QStringLiteral("sub")), SyncFileStatus::TagUpToDate);
        QCOMPARE(recorder.lastFor(QString()), SyncFileStatus::TagUpToDate);
    }

    void sharedFlagFollowsTheServerPermissions()
    {
        // The leading S in the permissions sets the flag. No run is needed, since it is read from
        // the journal record.
        addRecord(QStringLiteral("shared.txt"), ItemTypeFile, QStringLiteral("SRGDNVW"));
        addRecord(QStringLiteral("own.txt"));
        QVERIFY(tracker().fileStatus(QStringLiteral("shared.txt")).shared());
        QVERIFY(!tracker().fileStatus(QStringLiteral("own.txt")).shared());
    }

    void silentlyExcludedFolderShowsExcluded()
    {
        addRecord(QStringLiteral("big"), ItemTypeDirectory, QStringLiteral("RGDNVCK"));
        StatusRecorder recorder(tracker(), fx->localPath);
        // Takes the path relative to the folder, unlike slotPathTouched. The change is announced
        // outside any run and overrides the up to date state from the record.
        tracker().slotAddSilentlyExcluded(QStringLiteral("big"));
        QCOMPARE(recorder.lastFor(QStringLiteral("big")), SyncFileStatus::TagExcluded);
        QCOMPARE(tagOf(QStringLiteral("big")), SyncFileStatus::TagExcluded);
    }

    // Before propagation each item gets a line in the log, in the items'
    // order; a worker writes them, so that a run of many items does not hold
    // the engine's thread (the GUI's) for them.
    void investigatedItemsAreLoggedOffTheEngineThread()
    {
        // Lines of earlier tests are all written.
        QThreadPool::globalInstance()->waitForDone();
        // Installed after the wait above, so lines still queued from an earlier test cannot be
        // counted here.
        MessageCapture capture;
        SyncFileItemVector items = newItems(50);
        emit fx->engine->aboutToPropagate(items);
        const auto investigating = [](const QStringList &lines) {
            return lines.filter(QRegularExpression(QStringLiteral("^Investigating ")));
        };
        // The lines come from another thread at some later time, so this polls until all 50 are
        // there. A plain comparison right after the emit would depend on how fast the worker is.
        QTRY_COMPARE(investigating(capture.lines()).size(), 50);
        const QStringList lines = investigating(capture.lines());
        for (int i = 0; i < 50; ++i)
            QVERIFY2(lines.at(i).startsWith(QStringLiteral("Investigating \"f%1.txt\"").arg(i)), qPrintable(lines.at(i)));
        // None of them on the engine's thread.
        QCOMPARE(investigating(capture.linesFromOtherThreads()), lines);
        // The items are counted at once all the same.
        QCOMPARE(tagOf(QStringLiteral("f49.txt")), SyncFileStatus::TagSyncing);
        // Closes the scripted run, so that the counted items do not stay under way.
        emit fx->engine->finished(true);
    }

    // The items of a large run are counted in slices: the engine's thread
    // (the GUI's) takes its events in between, and the tracker says when
    // every item counts.
    void manyItemsAreCountedInSlices()
    {
        const QuietTrackerLog quiet;
        // Two full slices and one item more, so the last file falls into a third slice and the
        // work has to resume from the event loop twice.
        const int n = 2 * SyncFileStatusTracker::itemsPerSlice + 1;
        const QString last = QStringLiteral("f%1.txt").arg(n - 1);
        SyncFileItemVector items = newItems(n);
        // Connected before the emit, so that a signal sent too early, from within it, would be
        // caught by the check for an empty spy below.
        QSignalSpy prepared(&tracker(), &SyncFileStatusTracker::preparedForPropagation);

        emit fx->engine->aboutToPropagate(items);
        QVERIFY(tracker().isPreparingPropagation());
        QCOMPARE(tagOf(QStringLiteral("f0.txt")), SyncFileStatus::TagSyncing);
        QCOMPARE(tagOf(last), SyncFileStatus::TagNone);
        QVERIFY(prepared.isEmpty());

        // Runs the event loop, which is what lets the remaining slices be counted. Up to here the
        // test has not returned to it, so the state after the first slice is certain to be seen.
        QVERIFY(prepared.wait());
        QVERIFY(!tracker().isPreparingPropagation());
        QCOMPARE(tagOf(last), SyncFileStatus::TagSyncing);
        QCOMPARE(prepared.count(), 1);
        emit fx->engine->finished(true);
    }

    // A run that ends while its items are counted: what was counted is
    // dropped, the problems of the items not yet taken stay, and nothing of
    // it comes later.
    void runEndingWhileItemsAreCountedKeepsTheRest()
    {
        const QuietTrackerLog quiet;
        // One item more than a slice: the first slice takes all but the last file, and that file
        // is the one with the error from the earlier run.
        const int n = SyncFileStatusTracker::itemsPerSlice + 1;
        const QString last = QStringLiteral("f%1.txt").arg(n - 1);
        addRecord(last);
        runWith({ makeItem(last, QUARN_INSTRUCTION_SYNC, SyncFileItem::NormalError) });
        QCOMPARE(tagOf(last), SyncFileStatus::TagError);

        SyncFileItemVector items = newItems(n);
        QSignalSpy prepared(&tracker(), &SyncFileStatusTracker::preparedForPropagation);
        emit fx->engine->aboutToPropagate(items);
        QVERIFY(tracker().isPreparingPropagation());
        // Comes before the event loop has run, so the second slice is still due when the run ends.
        emit fx->engine->finished(false);

        QVERIFY(!tracker().isPreparingPropagation());
        // f0.txt was counted as syncing, and that count is dropped. It has no record, so nothing
        // is shown.
        QCOMPARE(tagOf(QStringLiteral("f0.txt")), SyncFileStatus::TagNone);
        QCOMPARE(tagOf(last), SyncFileStatus::TagError);
        // The slice that was due finds the run gone.
        QCoreApplication::processEvents();
        // Delivers what is still posted, so a leftover slice gets its chance to run here. If it
        // did its work after all, the old error would be lost or the spy would have an entry.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(tagOf(last), SyncFileStatus::TagError);
        QVERIFY(prepared.isEmpty());
        // The root still warns because the old error of the last file was kept.
        QCOMPARE(tagOf(QString()), SyncFileStatus::TagWarning);
    }

    void unfinishedCountsAreDroppedWhenTheRunEnds()
    {
        addRecord(QStringLiteral("u.txt"));
        auto item = makeItem(QStringLiteral("u.txt"), QUARN_INSTRUCTION_SYNC);
        SyncFileItemVector items { item };
        emit fx->engine->aboutToPropagate(items);
        QCOMPARE(tagOf(QStringLiteral("u.txt")), SyncFileStatus::TagSyncing);
        // Aborted: the item never completes.
        StatusRecorder recorder(tracker(), fx->localPath);
        emit fx->engine->finished(false);
        // The count is dropped although the item did not complete, and the file returns to what
        // its record says. Without this an aborted run would leave the file and its folders
        // syncing.
        QCOMPARE(tagOf(QStringLiteral("u.txt")), SyncFileStatus::TagUpToDate);
        QCOMPARE(recorder.lastFor(QStringLiteral("u.txt")), SyncFileStatus::TagUpToDate);
        QCOMPARE(recorder.lastFor(QString()), SyncFileStatus::TagUpToDate);
    }
};

// No GUI is needed, but the application object is: the slices and the waiting checks depend on its
// event loop.
QTEST_GUILESS_MAIN(TestSyncFileStatusTracker)
#include "testsyncfilestatustracker.moc"
