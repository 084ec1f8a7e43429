#include <QtTest>

#include "davtree.h"
#include "folder.h"
#include "folderman.h"
#include "progressdispatcher.h"
#include "syncedfoldertesting.h"
#include "syncstatussummary.h"
#include "testserver.h"
#include "theme.h"
#include "tray/user.h"
#include "tray/usermodel.h"

using namespace VYC;
using namespace VYC::Test;

// What the tray's status band says for the current account, against real
// runs of its folders with the test server over HTTP.
namespace {

// Every text the summary showed, in order.
class Recorder : public QObject
{
public:
    explicit Recorder(SyncStatusSummary *summary)
    {
        connect(summary, &SyncStatusSummary::syncStatusStringChanged, this,
            [this, summary] { statuses << summary->syncStatusString(); });
        connect(summary, &SyncStatusSummary::syncStatusDetailStringChanged, this,
            [this, summary] { details << summary->syncStatusDetailString(); });
        connect(summary, &SyncStatusSummary::syncProgressChanged, this,
            [this, summary] { progress << summary->syncProgress(); });
    }
    QStringList statuses;
    QStringList details;
    QList<double> progress;
};

} // namespace

class TestSyncStatusSummary : public QObject, SyncedFolderFixture
{
    Q_OBJECT

    DavTree *tree() const { return _server->files(QStringLiteral("alice")); }

    // The folder A, with many small files on the server, a hundred a folder.
    Folder *addFolderOfManyFiles(int count)
    {
        for (int i = 0; i < count; ++i)
            tree()->putFile(QStringLiteral("A/d%1/f%2.txt").arg(i / 100).arg(i), QByteArray(100, char('a' + i % 26)));
        return addFolder(QStringLiteral("A"), QStringLiteral("/A"));
    }

    IdleAccountState *idleState() const { return static_cast<IdleAccountState *>(_state.data()); }

private slots:
    void initTestCase()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // A connected account refreshes its activities, which asks whether
        // the tray is open; this test runs without a GUI, so no tray icon.
        User::setTrayOpenProbe([] { return false; });
        setUpTestCase();
    }

    void cleanupTestCase()
    {
        tearDownTestCase();
        User::setTrayOpenProbe(nullptr);
    }

    void init()
    {
        startServer();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(_server->addUser(QStringLiteral("alice"), QStringLiteral("secret")));
        tree()->mkpath(QStringLiteral("A"));
        tree()->mkpath(QStringLiteral("B"));
        connectAccount(QStringLiteral("alice"), QStringLiteral("secret"));
        UserModel::instance()->addUser(_state, true);
        QCOMPARE(UserModel::instance()->currentUser()->accountState(), _state);
    }

    void cleanup() { stopServer(); }

    void startsAllSyncedAndLoadsNothingWithoutFolders()
    {
        _folderMan.reset();
        _folderMan = std::make_unique<FolderMan>();
        SyncStatusSummary summary;
        QCOMPARE(summary.syncStatusString(), QStringLiteral("All synced!"));
        QCOMPARE(summary.syncProgress(), 1.0);
        QCOMPARE(summary.syncIcon(), Theme::instance()->syncStatusOk());

        // No folders at all: the connection alone decides.
        idleState()->setState(AccountState::Disconnected);
        summary.load();
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Offline"));
        QCOMPARE(summary.syncIcon(), Theme::instance()->folderOffline());
        idleState()->setState(AccountState::Connected);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("All synced!"));
    }

    // A run shows "Syncing" with the file count, sizes and its progress,
    // and "All synced!" when it is done.
    void aRunShowsItsProgress()
    {
        for (int i = 0; i < 4; ++i)
            tree()->putFile(QStringLiteral("A/f%1.bin").arg(i), QByteArray(200 * 1024, char('a' + i)));
        Folder *folder = addFolder(QStringLiteral("A"), QStringLiteral("/A"));
        QVERIFY(folder);
        SyncStatusSummary summary;
        summary.load();
        Recorder seen(&summary);
        QVERIFY(sync(folder));

        QVERIFY2(seen.statuses.contains(QStringLiteral("Syncing")), qPrintable(seen.statuses.join(QLatin1Char('|'))));
        QVERIFY2(seen.statuses.contains(QStringLiteral("Syncing file 4 of 4")), qPrintable(seen.statuses.join(QLatin1Char('|'))));
        const QRegularExpression sizes(QStringLiteral("^[0-9.]+ [KM]B of 800 KB( · .* left)?$"));
        bool sawSizes = false;
        for (const auto &detail : seen.details)
            sawSizes = sawSizes || sizes.match(detail).hasMatch();
        QVERIFY2(sawSizes, qPrintable(seen.details.join(QLatin1Char('|'))));
        QVERIFY(!seen.progress.isEmpty());
        for (double p : seen.progress)
            QVERIFY(p >= 0.0 && p <= 1.0);

        QCOMPARE(summary.syncStatusString(), QStringLiteral("All synced!"));
        QCOMPARE(summary.syncStatusDetailString(), QString());
        QCOMPARE(summary.syncIcon(), Theme::instance()->syncStatusOk());
        QVERIFY(!summary.syncing());
    }

    // A run of many files reports its progress hundreds of times; the band
    // tells it a few times a second, its last figures before the run's end,
    // and then "All synced!", which no late report overwrites.
    void aRunOfManyFilesIsToldAFewTimesASecond()
    {
        Folder *folder = addFolderOfManyFiles(400);
        QVERIFY(folder);
        SyncStatusSummary summary;
        summary.load();
        Recorder seen(&summary);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(sync(folder));
        const qint64 runMs = timer.elapsed();

        QStringList counts = seen.statuses.filter(QStringLiteral("Syncing file"));
        QVERIFY2(!counts.isEmpty(), qPrintable(seen.statuses.join(QLatin1Char('|'))));
        // At most one text per interval, and one at each end.
        QVERIFY2(counts.size() <= runMs / 200 + 3, qPrintable(QStringLiteral("%1 texts in %2 ms").arg(counts.size()).arg(runMs)));
        QCOMPARE(seen.statuses.last(), QStringLiteral("All synced!"));
        QTest::qWait(500);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("All synced!"));
        QCOMPARE(summary.syncStatusDetailString(), QString());
    }

    // When the tray turns to another account in the middle of a run, a
    // report of the run still waiting for its turn is not shown for the
    // other account.
    void aWaitingReportStaysWithItsAccount()
    {
        Folder *folder = addFolderOfManyFiles(400);
        QVERIFY(folder);
        SyncStatusSummary summary;
        summary.load();
        Recorder seen(&summary);
        auto other = connectedAccountState(*_server, _front->url(), QStringLiteral("alice"), QStringLiteral("secret"));
        int shownBeforeTheTurn = -1;
        // Soon after the run's first report, while later ones wait.
        QMetaObject::Connection first = connect(&summary, &SyncStatusSummary::syncStatusStringChanged, this, [&] {
            if (!summary.syncStatusString().startsWith(QLatin1String("Syncing file")))
                return;
            disconnect(first);
            QTimer::singleShot(20, this, [&] {
                shownBeforeTheTurn = seen.statuses.size();
                UserModel::instance()->addUser(other, true);
                summary.load();
            });
        });
        QVERIFY(sync(folder));
        QVERIFY(shownBeforeTheTurn >= 0);
        QTest::qWait(500);
        const QStringList after = seen.statuses.mid(shownBeforeTheTurn);
        QVERIFY2(after.filter(QStringLiteral("Syncing file")).isEmpty(), qPrintable(after.join(QLatin1Char('|'))));
        QCOMPARE(summary.syncStatusString(), QStringLiteral("All synced!"));
    }

    // One failing folder keeps the band on its error while another folder
    // succeeds; once it succeeds itself, "All synced!" comes back.
    void anErrorStaysUntilItsFolderSucceeds()
    {
        Folder *a = addFolder(QStringLiteral("A"), QStringLiteral("/A"));
        Folder *b = addFolder(QStringLiteral("B"), QStringLiteral("/B"));
        QVERIFY(a && b);
        QVERIFY(sync(b));
        SyncStatusSummary summary;
        summary.load();
        _server->addFault(rule(QStringLiteral("PROPFIND ^/remote\\.php/dav/files/alice/A status=500")));
        QVERIFY(sync(a));
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Some files couldn't be synced!"));
        QCOMPARE(summary.syncStatusDetailString(), QStringLiteral("See below for errors"));
        QCOMPARE(summary.syncIcon(), Theme::instance()->syncStatusError());

        QVERIFY(sync(b));
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Some files couldn't be synced!"));

        _server->clearFaults();
        QVERIFY(sync(a));
        QCOMPARE(summary.syncStatusString(), QStringLiteral("All synced!"));
        QCOMPARE(summary.syncStatusDetailString(), QString());
    }

    // A download refused by the server fails, and the runs until its retry
    // skip it: the band never says "All synced!" while the file is not
    // here, and does once it came.
    void aWaitingFileIsNotSynced()
    {
        Folder *a = addFolder(QStringLiteral("A"), QStringLiteral("/A"));
        QVERIFY(sync(a));
        SyncStatusSummary summary;
        summary.load();
        tree()->putFile(QStringLiteral("A/report.txt"), "new version");
        _server->addFault(rule(QStringLiteral("GET .*/A/report\\.txt status=500")));
        QVERIFY(sync(a));
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Some files couldn't be synced!"));

        QVERIFY(sync(a));
        QVERIFY(a->syncResult().hasWaitingItems());
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Some files are waiting to be synced"));
        QCOMPARE(summary.syncStatusDetailString(), QStringLiteral("See below for warnings"));
        QCOMPARE(summary.syncIcon(), Theme::instance()->syncStatusWarning());

        _server->clearFaults();
        a->slotWipeErrorBlacklist();
        QVERIFY(sync(a));
        QVERIFY(QFile::exists(a->path() + QStringLiteral("report.txt")));
        QCOMPARE(summary.syncStatusString(), QStringLiteral("All synced!"));
        QCOMPARE(summary.syncIcon(), Theme::instance()->syncStatusOk());
    }

    // The synced folder removed on the server: the band says so instead of
    // blaming some files.
    void aFolderGoneFromTheServerIsNamed()
    {
        Folder *a = addFolder(QStringLiteral("A"), QStringLiteral("/A"));
        QVERIFY(sync(a));
        SyncStatusSummary summary;
        summary.load();
        QString error;
        QVERIFY2(tree()->remove(tree()->find(QStringLiteral("A")), &error), qPrintable(error));
        QVERIFY(sync(a));
        QCOMPARE(summary.syncStatusString(), QStringLiteral("The folder /A is gone from the server"));
        QCOMPARE(summary.syncStatusDetailString(), QStringLiteral("See below for errors"));
        QCOMPARE(summary.syncIcon(), Theme::instance()->syncStatusError());

        // Made again: synced as before.
        tree()->mkpath(QStringLiteral("A"));
        QVERIFY(sync(a));
        QCOMPARE(summary.syncStatusString(), QStringLiteral("All synced!"));
    }

    // A file changed on both sides leaves a conflict copy: a warning.
    void unresolvedConflictsAreAWarning()
    {
        tree()->putFile(QStringLiteral("A/doc.txt"), "base");
        Folder *a = addFolder(QStringLiteral("A"), QStringLiteral("/A"));
        QVERIFY(sync(a));
        QFile local(a->cleanPath() + QStringLiteral("/doc.txt"));
        QVERIFY(local.open(QIODevice::WriteOnly));
        local.write("local edit");
        local.close();
        tree()->putFile(QStringLiteral("A/doc.txt"), "server edit");
        SyncStatusSummary summary;
        summary.load();
        QVERIFY(sync(a));
        const SyncResult &result = a->syncResult();
        QVERIFY2(result.hasUnresolvedConflicts(),
            qPrintable(QStringLiteral("status %1, %2 new and %3 old conflicts, busy %4")
                           .arg(result.statusString())
                           .arg(result.numNewConflictItems())
                           .arg(result.numOldConflictItems())
                           .arg(a->isBusy())));
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Some files could not be synced!"));
        QCOMPARE(summary.syncStatusDetailString(), QStringLiteral("See below for warnings"));
        QCOMPARE(summary.syncIcon(), Theme::instance()->syncStatusWarning());
    }

    // A folder scheduled again before its run has told its end (an ETag
    // check that saw the run's own changes does so, and so does a run that
    // asks for a follow-up) keeps what the run found: the conflict of this
    // run still shows when the run ends. The run after it starts afresh.
    void aRunScheduledAgainKeepsItsResult_data()
    {
        QTest::addColumn<bool>("afterTheEnd");
        QTest::newRow("while it runs") << false;
        QTest::newRow("after its end, before it is told") << true;
    }

    void aRunScheduledAgainKeepsItsResult()
    {
        tree()->putFile(QStringLiteral("A/doc.txt"), "base");
        Folder *a = addFolder(QStringLiteral("A"), QStringLiteral("/A"));
        QVERIFY(sync(a));
        // The check of the server's ETag that follows a run finds nothing
        // new and schedules nothing.
        QTRY_VERIFY(!a->etagJob());
        QFile local(a->cleanPath() + QStringLiteral("/doc.txt"));
        QVERIFY(local.open(QIODevice::WriteOnly));
        local.write("local edit");
        local.close();
        tree()->putFile(QStringLiteral("A/doc.txt"), "server edit");
        SyncStatusSummary summary;
        summary.load();

        // Scheduled once more when the conflict is done, before the run
        // ends; or when the run has ended, before its end is told.
        QFETCH(bool, afterTheEnd);
        bool scheduled = false;
        QMetaObject::Connection connection;
        if (afterTheEnd) {
            connection = connect(a, &Folder::syncStateChange, this, [&] {
                if (scheduled || a->syncResult().status() != SyncResult::Problem)
                    return;
                scheduled = true;
                QVERIFY(!a->isBusy());
                _folderMan->scheduleFolder(a);
            });
        } else {
            connection = connect(ProgressDispatcher::instance(), &ProgressDispatcher::itemCompleted, this,
                [&](const QString &alias, const SyncFileItemPtr &item) {
                    if (alias != a->alias() || item->_status != SyncFileItem::Conflict || scheduled)
                        return;
                    scheduled = true;
                    QVERIFY(a->isBusy());
                    _folderMan->scheduleFolder(a);
                });
        }
        auto disconnectAtEnd = qScopeGuard([connection] { QObject::disconnect(connection); });
        QVERIFY(sync(a));
        QVERIFY(scheduled);
        QVERIFY(a->syncResult().hasUnresolvedConflicts());
        QCOMPARE(a->syncResult().numNewConflictItems(), 1);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Some files could not be synced!"));

        // The queued run, as the scheduler starts it: its preparation came
        // while the last run went on, yet it reports only what it found.
        QSignalSpy again(a, &Folder::syncFinished);
        a->startSync();
        QVERIFY(again.wait(30000));
        QCOMPARE(a->syncResult().numNewConflictItems(), 0);
    }

    // Paused, then offline while paused, in maintenance, and back: the
    // connection resets the band whatever the folders said last.
    void pausedAndOffline()
    {
        Folder *a = addFolder(QStringLiteral("A"), QStringLiteral("/A"));
        SyncStatusSummary summary;
        summary.load();
        a->setSyncPaused(true);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Sync paused"));
        QCOMPARE(summary.syncIcon(), Theme::instance()->syncStatusPause());

        idleState()->setState(AccountState::Disconnected);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Offline"));
        QCOMPARE(summary.syncIcon(), Theme::instance()->folderOffline());
        a->setSyncPaused(false);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Offline"));

        // Found to be a server in maintenance: said as the settings say it.
        idleState()->setState(AccountState::MaintenanceMode);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Server in maintenance mode"));
        QCOMPARE(summary.syncIcon(), Theme::instance()->folderOffline());
        a->setSyncPaused(true);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Server in maintenance mode"));
        a->setSyncPaused(false);

        idleState()->setState(AccountState::Connected);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("All synced!"));
        QCOMPARE(summary.syncIcon(), Theme::instance()->syncStatusOk());
    }

    // Another account's folders never reach the band.
    void otherAccountsAreIgnored()
    {
        SyncStatusSummary summary;
        summary.load();
        auto other = connectedAccountState(*_server, _front->url(), QStringLiteral("alice"), QStringLiteral("secret"));
        const QString localPath = _work->filePath(QStringLiteral("Other"));
        QDir().mkpath(localPath);
        FolderDefinition def;
        def.alias = QStringLiteral("Other");
        def.localPath = FolderDefinition::prepareLocalPath(localPath);
        def.targetPath = FolderDefinition::prepareTargetPath(QStringLiteral("/B"));
        Folder *folder = _folderMan->addFolder(other.data(), def);
        QVERIFY(folder);
        Recorder seen(&summary);
        _server->addFault(rule(QStringLiteral("PROPFIND ^/remote\\.php/dav/files/alice/B status=500")));
        QVERIFY(sync(folder));
        QVERIFY(seen.statuses.isEmpty());
        QCOMPARE(summary.syncStatusString(), QStringLiteral("All synced!"));
    }
};

QTEST_GUILESS_MAIN(TestSyncStatusSummary)
#include "testsyncstatussummary.moc"
