#include <QtTest>

#include "davtree.h"
#include "progressdispatcher.h"
#include "syncedfoldertesting.h"

#include <utime.h>

using namespace VYC;

// When a local change reaches the server: an edit made while the program's
// own write to the file is fresh, the same file reported again within the
// watcher's second, and a file saved every second. Real file operations in
// the folder, against the test server over HTTP; nothing but the change
// itself starts a run.
namespace {

const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("secret");

// Written with the modification time given (seconds since 1970).
void writeAt(const QString &path, const QByteArray &data, qint64 mtime, QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    {
        QFile file(path);
        QVERIFY2(file.open(mode), qPrintable(path));
        file.write(data);
    }
    struct utimbuf times { mtime, mtime };
    QCOMPARE(::utime(QFile::encodeName(path).constData(), &times), 0);
}

// Old enough to go up at once, and never a time the file had before.
void writeOld(const QString &path, const QByteArray &data)
{
    static qint64 age = 1000;
    writeAt(path, data, QDateTime::currentSecsSinceEpoch() - age--);
}

} // namespace

// The folder is made outside the manager's map (root is its path()).
class TestLocalChangeTiming : public QObject, public Test::LiveAccountFixture
{
    Q_OBJECT

    std::unique_ptr<Folder> folder;
    FolderWatcher::Intervals watcherIntervals;

    DavTree &serverFiles() { return *server->files(userName); }

    void watch()
    {
        folder->registerFolderWatcher();
        QVERIFY(folder->folderWatcher());
        QTRY_VERIFY(folder->folderWatcher()->isReady());
    }

    // What the tray shows for the folder.
    SyncResult::Status overall() const
    {
        SyncResult::Status status = SyncResult::Undefined;
        bool conflicts = false;
        FolderMan::trayOverallStatus({ folder.get() }, &status, &conflicts);
        return status;
    }

    // Nothing runs, nothing is queued, and the folder asked for nothing.
    bool settled() const
    {
        return !folder->isBusy() && !folderMan->scheduleQueue().contains(folder.get()) && !folder->isScheduledSoon();
    }

private slots:
    void initTestCase()
    {
        FolderMan::Timing timing = FolderMan::timing();
        // No run starts by time: only the changes do.
        timing.timeSchedulerInterval = std::chrono::hours(1);
        timing.startDelay = [](std::chrono::milliseconds) { return std::chrono::milliseconds(0); };
        FolderMan::setTiming(timing);
        Logger::instance();
        SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(300);
        watcherIntervals.readyRetry = std::chrono::milliseconds(20);
        watcherIntervals.notificationTest = std::chrono::milliseconds(2000);
    }

    void init()
    {
        FolderWatcher::setIntervalsForTesting(watcherIntervals);
        startAccount(userName, password);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(QDir().mkpath(root));

        FolderDefinition definition;
        definition.alias = QStringLiteral("f");
        definition.localPath = root;
        // Beside the folder: the journal's own writes are no reports here.
        definition.journalPath = base + QStringLiteral("/journal.db");
        definition.targetPath = QStringLiteral("/");
        folder = std::make_unique<Folder>(definition, state.data(), createVfsFromPlugin(Vfs::Off));
        Test::reportToManager(folder.get(), folderMan.get());
        QCOMPARE(folder->path(), root);
    }

    void cleanup()
    {
        SyncEngine::setUploadAgeClockForTesting({});
        folder.reset();
        stopAccount();
    }

    // A file appended to right after it came down, while the download's
    // write still counts as the program's own, with nothing else changing:
    // the edit goes up, and the tray leaves "synced" until it has.
    void editRightAfterADownloadGoesUp()
    {
        serverFiles().putFile(QStringLiteral("log.txt"), "from the server\n");
        watch();
        {
            QSignalSpy finished(folder.get(), &Folder::syncFinished);
            folder->startSync();
            QVERIFY(finished.wait(20000));
        }
        const QString path = root + QStringLiteral("log.txt");
        QCOMPARE(overall(), SyncResult::Success);

        QList<std::pair<SyncResult::Status, QByteArray>> shown;
        const auto record = [&] { shown.append({ folder->syncResult().status(), serverFiles().readFile(QStringLiteral("log.txt")) }); };
        const auto ownState = connect(folder.get(), &Folder::syncStateChange, this, record);
        const auto managerState = connect(folderMan.get(), &FolderMan::folderSyncStateChange, this, record);
        const auto done = qScopeGuard([&] {
            disconnect(ownState);
            disconnect(managerState);
        });

        writeAt(path, "appended here\n", QDateTime::currentSecsSinceEpoch(), QIODevice::Append);
        // The case looked at: the edit falls within the download's own time.
        QVERIFY(folder->syncEngine().wasFileTouched(path));

        QTRY_COMPARE_WITH_TIMEOUT(serverFiles().readFile(QStringLiteral("log.txt")),
            QByteArray("from the server\nappended here\n"), 20000);
        QTRY_COMPARE(overall(), SyncResult::Success);
        // Once the change was noticed, "synced" only with the edit on the
        // server.
        const auto noticed = std::find_if(shown.cbegin(), shown.cend(), [](const auto &entry) { return entry.first != SyncResult::Success; });
        QVERIFY(noticed != shown.cend());
        for (auto it = noticed; it != shown.cend(); ++it) {
            if (it->first == SyncResult::Success)
                QCOMPARE(it->second, QByteArray("from the server\nappended here\n"));
        }
    }

    // An edit of a file the run wrote, reported while that run still goes
    // on (another download waits at the server): it is looked at again once
    // the run's write is no longer fresh, and goes up.
    void editWhileTheRunThatWroteTheFileGoesOnGoesUp()
    {
        serverFiles().putFile(QStringLiteral("log.txt"), "from the server\n");
        serverFiles().putFile(QStringLiteral("slow.bin"), "slow");
        server->addFault(rule(QStringLiteral("GET .*/slow.bin$ hold")));
        const QRegularExpression slow(QStringLiteral("slow.bin$"));
        const QString path = root + QStringLiteral("log.txt");
        QSignalSpy finished(folder.get(), &Folder::syncFinished);
        folder->startSync();
        QTRY_VERIFY_WITH_TIMEOUT(server->heldCount(slow) == 1 && QFileInfo::exists(path), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path).size() == 16, 20000);

        writeAt(path, "appended here\n", QDateTime::currentSecsSinceEpoch(), QIODevice::Append);
        QVERIFY(folder->isBusy());
        QVERIFY(folder->syncEngine().wasFileTouched(path));
        folder->slotWatchedPathChanged(path, Folder::ChangeReason::Other);
        server->releaseHeld(slow);
        QVERIFY(finished.wait(20000));

        QTRY_COMPARE_WITH_TIMEOUT(serverFiles().readFile(QStringLiteral("log.txt")),
            QByteArray("from the server\nappended here\n"), 20000);
    }

    // The same file reported again within the watcher's window, after the
    // run that took its first version: the second version goes up too.
    void sameFileAgainWithinTheWatchersWindowGoesUpAgain()
    {
        FolderWatcher::Intervals intervals = watcherIntervals;
        // Long enough that the first version is up before it ends.
        intervals.duplicateBatch = std::chrono::milliseconds(5000);
        FolderWatcher::setIntervalsForTesting(intervals);
        watch();
        const QString path = root + QStringLiteral("notes.txt");
        writeOld(path, "first");
        QTRY_COMPARE_WITH_TIMEOUT(serverFiles().readFile(QStringLiteral("notes.txt")), QByteArray("first"), 20000);
        QTRY_VERIFY(settled());

        // Saved now: a time set afterwards would let the content decide.
        writeAt(path, "second", QDateTime::currentSecsSinceEpoch());
        QTRY_COMPARE_WITH_TIMEOUT(serverFiles().readFile(QStringLiteral("notes.txt")), QByteArray("second"), 20000);
    }

    // A file saved every second for a minute, on the test's clock: while it
    // is too young to go up no run starts for it, another file changed
    // meanwhile goes up at once, and a run takes its last version once it
    // is old enough. (A run that uploaded something checks the server's
    // ETag at once, which its own upload changed: one more run follows it.)
    void fileSavedEverySecondRunsOnceItIsOldEnough()
    {
        qint64 now = QDateTime::currentSecsSinceEpoch() * 1000;
        SyncEngine::setUploadAgeClockForTesting([&now] { return now; });
        QSignalSpy started(folder.get(), &Folder::syncStarted);
        const auto quiet = [&] { return settled() && !folderMan->currentEtagJob(); };
        const QString path = root + QStringLiteral("autosave.doc");
        const int otherAt = 30;
        int runsForOther = 0;
        for (int second = 1; second <= 60; ++second) {
            now += 1000;
            writeAt(path, QByteArray("version ") + QByteArray::number(second), now / 1000);
            folder->slotWatchedPathChanged(path, Folder::ChangeReason::Other);
            if (second == otherAt) {
                QSignalSpy finished(folder.get(), &Folder::syncFinished);
                writeOld(root + QStringLiteral("other.txt"), "other");
                folder->slotWatchedPathChanged(root + QStringLiteral("other.txt"), Folder::ChangeReason::Other);
                QTRY_COMPARE_WITH_TIMEOUT(serverFiles().readFile(QStringLiteral("other.txt")), QByteArray("other"), 20000);
                QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 20000);
                QTRY_VERIFY_WITH_TIMEOUT(quiet(), 20000);
                runsForOther = started.count();
                QVERIFY(runsForOther >= 1 && runsForOther <= 2);
            }
            QTRY_VERIFY_WITH_TIMEOUT(quiet(), 20000);
            QCOMPARE(started.count(), second < otherAt ? 0 : runsForOther);
        }
        QVERIFY(!serverFiles().find(QStringLiteral("autosave.doc")));

        now += 1000;
        QTRY_COMPARE_WITH_TIMEOUT(serverFiles().readFile(QStringLiteral("autosave.doc")), QByteArray("version 60"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(quiet(), 20000);
        QVERIFY2(started.count() <= runsForOther + 2, qPrintable(QString::number(started.count())));
    }

    // A file saved a moment ago is not uploaded yet, and waiting for its age
    // is neither a warning nor an error: no row in the activity list, no
    // file waiting after a problem, and the folder is shown waiting until
    // the file is up. Then it has one row, that of its upload. Saved before
    // the run, or again between the run's look at it and its upload; one
    // file on its own and in a bulk upload.
    void fileSavedAMomentAgoWaitsWithoutAWarning_data()
    {
        QTest::addColumn<bool>("savedDuringRun");
        QTest::addColumn<bool>("bulk");
        QTest::newRow("saved before the run, single upload") << false << false;
        QTest::newRow("saved before the run, bulk upload") << false << true;
        QTest::newRow("saved again after the run looked, single upload") << true << false;
        QTest::newRow("saved again after the run looked, bulk upload") << true << true;
    }

    void fileSavedAMomentAgoWaitsWithoutAWarning()
    {
        QFETCH(bool, savedDuringRun);
        QFETCH(bool, bulk);
        if (!bulk) {
            QJsonObject caps = server->capabilities();
            QJsonObject dav = caps.value(QStringLiteral("dav")).toObject();
            dav.remove(QStringLiteral("bulkupload"));
            caps.insert(QStringLiteral("dav"), dav);
            account->setCapabilities(caps.toVariantMap());
        }
        qint64 now = QDateTime::currentSecsSinceEpoch() * 1000;
        SyncEngine::setUploadAgeClockForTesting([&now] { return now; });
        const QString path = root + QStringLiteral("draft.txt");

        QList<SyncFileItem::Status> rows;
        const auto rowsConnection = connect(ProgressDispatcher::instance(), &ProgressDispatcher::itemCompleted, this,
            [&rows](const QString &, const SyncFileItemPtr &item) {
                if (item->_file == QLatin1String("draft.txt"))
                    rows.append(item->_status);
            });
        const auto done = qScopeGuard([&] { disconnect(rowsConnection); });

        QMetaObject::Connection saveAgain;
        if (savedDuringRun) {
            writeOld(path, "first");
            saveAgain = connect(&folder->syncEngine(), &SyncEngine::aboutToPropagate, this, [&] {
                disconnect(saveAgain);
                writeAt(path, "second", now / 1000);
            });
        } else {
            writeAt(path, "second", now / 1000);
        }
        {
            QSignalSpy finished(folder.get(), &Folder::syncFinished);
            folder->startSync();
            QVERIFY(finished.wait(20000));
        }
        QVERIFY(!serverFiles().find(QStringLiteral("draft.txt")));
        QCOMPARE(rows, QList<SyncFileItem::Status>());
        QVERIFY(!folder->syncResult().hasWaitingItems());
        QTRY_COMPARE(overall(), SyncResult::NotYetStarted);

        now += 1000;
        QTRY_COMPARE_WITH_TIMEOUT(serverFiles().readFile(QStringLiteral("draft.txt")), QByteArray("second"), 20000);
        QTRY_COMPARE(overall(), SyncResult::Success);
        QCOMPARE(rows, QList<SyncFileItem::Status>{ SyncFileItem::Success });
        bool posted = false;
        for (const auto &entry : server->requestLog())
            posted = posted || (entry.method == "POST" && entry.path.endsWith(QLatin1String("/bulk")));
        QCOMPARE(posted, bulk);
    }

    // A file the run left because it was saved a moment ago, with no other
    // change: the run hands it to the folder, whose look at its age comes
    // before it is old enough and looks again, and the file goes up once it
    // is old enough.
    void fileLeftByARunGoesUpOnceOldWithoutAnotherChange()
    {
        qint64 now = QDateTime::currentSecsSinceEpoch() * 1000;
        int clockReads = 0;
        SyncEngine::setUploadAgeClockForTesting([&] {
            ++clockReads;
            return now;
        });
        const QString path = root + QStringLiteral("left.txt");
        writeAt(path, "left", now / 1000);
        {
            QSignalSpy finished(folder.get(), &Folder::syncFinished);
            folder->startSync();
            QVERIFY(finished.wait(20000));
        }
        QVERIFY(!serverFiles().find(QStringLiteral("left.txt")));

        // Only the folder's look at the file's age reads the clock now: it
        // came, and found the file still too young.
        const int readsAtEnd = clockReads;
        QTRY_VERIFY_WITH_TIMEOUT(clockReads > readsAtEnd, 20000);
        QVERIFY(!serverFiles().find(QStringLiteral("left.txt")));

        now += 1000;
        QTRY_COMPARE_WITH_TIMEOUT(serverFiles().readFile(QStringLiteral("left.txt")), QByteArray("left"), 20000);
    }

    // A document saved once while another file is saved every 150 ms: the
    // document goes up once it is old enough, while the other is still
    // being saved; each save of the other does not put off the look at the
    // document. On the real clock, with the default age.
    void documentSavedOnceGoesUpWhileAnotherIsSavedOnAndOn()
    {
        SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(2000);
        const auto restoreAge = qScopeGuard([] { SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(300); });
        const QString document = root + QStringLiteral("letter.txt");
        const QString autosaved = root + QStringLiteral("autosave.tmp");

        writeAt(document, "dear", QDateTime::currentSecsSinceEpoch());
        folder->slotWatchedPathChanged(document, Folder::ChangeReason::Other);
        int saves = 0;
        QTimer saver;
        saver.setInterval(150);
        connect(&saver, &QTimer::timeout, this, [&] {
            ++saves;
            writeAt(autosaved, QByteArray("save ") + QByteArray::number(saves), QDateTime::currentSecsSinceEpoch());
            folder->slotWatchedPathChanged(autosaved, Folder::ChangeReason::Other);
        });
        saver.start();
        QTRY_COMPARE_WITH_TIMEOUT(serverFiles().readFile(QStringLiteral("letter.txt")), QByteArray("dear"), 6000);
        saver.stop();
    }
};

QTEST_MAIN(TestLocalChangeTiming)
#include "testlocalchangetiming.moc"
