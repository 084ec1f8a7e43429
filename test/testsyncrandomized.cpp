#include <QtTest>

#include <sys/stat.h>

#include "filesystem.h"
#include "syncenginefixture.h"
#include "syncmodel.h"
#include "utility.h"

using namespace VYC;
using namespace VYC::Test;

// Random changes on both sides, drawn from a seed, with whole runs in
// between. After every round the two sides must be equal, every content
// written since the last quiet state must still exist (as the file or as a
// conflict copy), and the journal must match both sides.
//
// CTest runs a fixed list of seeds. A longer soak:
//   BRENNOVA_SOAK_SEEDS=200 BRENNOVA_SOAK_ROUNDS=50 build/bin/testsyncrandomized
// (BRENNOVA_SOAK_FIRST_SEED=7000 starts the range there instead of at 1)
// and one seed again, to study a failure:
//   BRENNOVA_SEED=1234 BRENNOVA_SOAK_ROUNDS=50 build/bin/testsyncrandomized
namespace {

// Files on the server only, then runs until quiet: the starting point of
// most scenarios below.
TreeContents startFromServer(SyncFixture &fx, const TreeContents &files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const bool put = fx.remote().putFile(it.key(), it.value(), 1700000000);
        [&] { QVERIFY2(put, qPrintable(it.key())); }();
        if (QTest::currentTestFailed())
            return {};
    }
    return syncAndCheck(fx, TreeContents());
}

// The file edited to other contents on both sides: the run keeps the
// server's version under its name and the edit here as a conflict copy.
TreeContents keepAConflictCopyOf(SyncFixture &fx, const TreeContents &quiet, const QString &file)
{
    writeFile(fx.local(file), "edited here", 1700000100);
    const bool put = fx.remote().putFile(file, "edited on the server", 1700000200);
    [&] { QVERIFY2(put, qPrintable(file)); }();
    if (QTest::currentTestFailed())
        return {};
    return syncAndCheck(fx, quiet);
}

// The case-clash copies at the top of the local folder.
QStringList caseClashCopies(SyncFixture &fx)
{
    return QDir(fx.localPath).entryList({ QStringLiteral("*(case clash from*") }, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
}

// Random changes can empty one side; a run must never take that as the
// user's wish to remove everything on the other.
void refuseRemovingEverything(SyncFixture &fx)
{
    QObject::connect(fx.engine.get(), &SyncEngine::aboutToRemoveAllFiles, fx.engine.get(),
        [](SyncFileItem::Direction, std::function<void(bool)> answer) { answer(false); });
}

int envInt(const char *name, int fallback)
{
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok && v > 0 ? v : fallback;
}

// The rows a soak asks for: the seed of BRENNOVA_SEED, or
// BRENNOVA_SOAK_SEEDS seeds from BRENNOVA_SOAK_FIRST_SEED (1 by default),
// each of BRENNOVA_SOAK_ROUNDS rounds. False when no soak asks: the test
// adds its own rows.
bool addSoakRows()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("rounds");
    const int rounds = envInt("BRENNOVA_SOAK_ROUNDS", 5);
    if (qEnvironmentVariableIsSet("BRENNOVA_SEED")) {
        const quint32 seed = qEnvironmentVariable("BRENNOVA_SEED").toUInt();
        QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed << rounds;
        return true;
    }
    const int soakSeeds = envInt("BRENNOVA_SOAK_SEEDS", 0);
    if (soakSeeds <= 0)
        return false;
    const int first = envInt("BRENNOVA_SOAK_FIRST_SEED", 1);
    for (int s = first; s < first + soakSeeds; ++s)
        QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(s))) << quint32(s) << rounds;
    return true;
}

// Prints the seed and every change made when the test fails, so that the
// run can be replayed and cut down.
struct ReplayLog
{
    explicit ReplayLog(const RandomChanges &changes)
        : _changes(changes)
    {
    }
    ~ReplayLog()
    {
        if (!QTest::currentTestFailed())
            return;
        report(QStringLiteral("Failing seed %1 - changes made, in order:").arg(_changes.seed()));
        for (const auto &line : _changes.log())
            report(QStringLiteral("    ") + line);
    }
    const RandomChanges &_changes;
};

} // namespace

class TestSyncRandomized : public QObject
{
    Q_OBJECT

    // Changes and runs from one seed; every round must end quiet with every
    // invariant holding.
    static void runRounds(quint32 seed, int rounds, bool caseRenames, bool writesDuringRuns = false, bool wallClockSaves = false)
    {
        SyncFixture fx;
        refuseRemovingEverything(fx);
        RandomChanges changes(fx, seed);
        if (caseRenames)
            changes.enableCaseRenames();
        if (wallClockSaves)
            changes.enableWallClockSaves();
        if (writesDuringRuns)
            changes.enableWritesDuringRuns();
        ReplayLog replay(changes);

        // A starting tree made on both sides independently.
        changes.note(QStringLiteral("-- starting trees"));
        changes.apply(12);
        if (QTest::currentTestFailed())
            return;
        TreeContents quiet = syncAndCheck(fx, TreeContents(), 6, &changes.writtenDuringRuns());
        if (QTest::currentTestFailed())
            return;

        for (int round = 1; round <= rounds; ++round) {
            changes.note(QStringLiteral("-- round %1").arg(round));
            changes.apply(1 + int((seed + quint32(round)) % 6));
            if (QTest::currentTestFailed())
                return;
            changes.note(QStringLiteral("-- sync"));
            quiet = syncAndCheck(fx, quiet, 6, &changes.writtenDuringRuns());
            if (QTest::currentTestFailed())
                return;
        }
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        // Runs are long; a failure shows the warnings, not the chatter.
        if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
            QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    }

    void randomChangesConverge_data()
    {
        if (addSoakRows())
            return;
        const int rounds = envInt("BRENNOVA_SOAK_ROUNDS", 5);
        for (quint32 seed : { 1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u, 10u, 11u, 12u, 13u, 14u, 16u, 17u, 18u, 19u, 20u, 21u, 22u, 24u, 26u,
                 27u, 28u, 30u, 32u, 33u, 34u, 35u, 37u, 38u, 39u })
            QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed << rounds;
        // Found in a soak: a server rename onto a name just left inside a
        // renamed folder, in its last round.
        QTest::newRow("seed 7139, 20 rounds") << 7139u << 20;
        // Found in a soak: the server moves a file out of a folder, renames
        // the folder and puts a new file under the moved one's old name.
        QTest::newRow("seed 8252, 10 rounds") << 8252u << 10;
        // Found in a soak: a file moved here into a folder the server turned
        // into a file, while the server renamed the folder above.
        QTest::newRow("seed 8038, 10 rounds") << 8038u << 10;
        // Found in a soak: a file moved here out of a folder that the server
        // renamed in the same round; the file's copy under the folder's new
        // name on the server must not drop out of view.
        QTest::newRow("seed 9123, 50 rounds") << 9123u << 50;
        QTest::newRow("seed 9284, 50 rounds") << 9284u << 50;
        // Found in a soak: crossing folder moves on the two sides, with a
        // file of the moved folder turned into a folder on the server.
        QTest::newRow("seed 12032, 5 rounds") << 12032u << 5;
        // Found in a soak: the server moves a file into a folder that was
        // moved here into a folder kept as a conflict copy.
        QTest::newRow("seed 14312, 43 rounds") << 14312u << 43;
        // Found in a soak: the server changes a file two levels inside a
        // folder it renames, while the folder between them is moved here.
        QTest::newRow("seed 18184, 11 rounds") << 18184u << 11;
        // Found in a soak: a folder moved here into a folder that the server
        // moved into it, with a conflict copy kept here in the latter.
        QTest::newRow("seed 18340, 50 rounds") << 18340u << 50;
        // Found in a soak: a file moved here into a folder that the server
        // turned into a file, out of a folder renamed here in the same run.
        QTest::newRow("seed 22141, 39 rounds") << 22141u << 39;
        // Found in a soak: the server moves a folder into one that is moved
        // here into a folder the server removed.
        QTest::newRow("seed 24086, 36 rounds") << 24086u << 36;
        // Found in a soak: the server turns a file into a folder inside a
        // folder that is moved here into a folder listed later.
        QTest::newRow("seed 26056, 17 rounds") << 26056u << 17;
        QTest::newRow("seed 26325, 29 rounds") << 26325u << 29;
        QTest::newRow("seed 26375, 36 rounds") << 26375u << 36;
        // Found in a soak: a folder kept here for a conflict copy after the
        // server removed it is moved here; the server has no folder to move.
        QTest::newRow("seed 35461, 44 rounds") << 35461u << 44;
        // Found in a soak: a folder moved here into a folder that the server
        // moved into one removed here; the moved folder's file is seen twice.
        QTest::newRow("seed 37259, 30 rounds") << 37259u << 30;
        // Found in a soak: the server moves a folder and then a file out of
        // it, while the folder above the new place is removed here.
        QTest::newRow("seed 41136, 23 rounds") << 41136u << 23;
        // Found in a soak: a folder moved here, and a folder inside it moved
        // out of it in the same run, while the server moved a file into the
        // latter; the inner move went to the server under the old path.
        QTest::newRow("seed 41608, 19 rounds") << 41608u << 19;
        // Found in a soak: a file moved here out of a folder that the server
        // moved into a folder removed here, which comes back.
        QTest::newRow("seed 702184, 30 rounds") << 702184u << 30;
        // Found in a soak: a file moved here out of a folder that the server
        // moved, while the server removed it there or moved it elsewhere.
        QTest::newRow("seed 704540, 30 rounds") << 704540u << 30;
        QTest::newRow("seed 705063, 30 rounds") << 705063u << 30;
        QTest::newRow("seed 705260, 30 rounds") << 705260u << 30;
        // Found in a soak: a file moved here out of a folder renamed here,
        // into a file made a folder here.
        QTest::newRow("seed 705078, 30 rounds") << 705078u << 30;
        // Found in a soak: a file moved here out of a folder renamed here,
        // into a folder the server made a file; the file stays on the server
        // under the folder's new name and must come back here.
        QTest::newRow("seed 712936, 30 rounds") << 712936u << 30;
        // Found in a soak: a folder kept here for a conflict copy after the
        // server removed it goes with its folder's rename here, while the
        // copy is removed.
        QTest::newRow("seed 753310, 30 rounds") << 753310u << 30;
        // Found in a soak: a folder kept here for a conflict copy is moved
        // here out of a folder that the server moved; the removal sent for
        // its old name left its record under the moved folder.
        QTest::newRow("seed 8501159, 30 rounds") << 8501159u << 30;
        // Found in a soak: crossing folder moves, and a folder moved here
        // into one of them while the server adds a file to it; the server
        // refuses the move, and the file must still come down.
        QTest::newRow("seed 8102030, 30 rounds") << 8102030u << 30;
        // Found in a soak: a folder moved here into one the server removed,
        // out of a folder the server moved and changed a file in; the folder
        // also came down at the server's new place and stayed here only.
        QTest::newRow("seed 8122440, 30 rounds") << 8122440u << 30;
        // Found in a soak: a folder moved here into one the server no longer
        // has is refused and put back; the refusal held back everything the
        // folder needed afterwards, and the runs were not quiet.
        QTest::newRow("seed 8520265, 30 rounds") << 8520265u << 30;
        // Found in a soak: the server moves a folder into one removed here,
        // and a file of it is moved here into a folder the server removed;
        // the folder's old place, read first, dropped the file's record, and
        // the server's copy at the folder's new place stayed there only.
        QTest::newRow("seed 8701013, 30 rounds") << 8701013u << 30;
        // Found in a soak: a folder removed here inside a folder moved here
        // into one the server had made out of a file, while an upload into
        // a folder kept here only failed; the removal's record went with
        // the moved folder's old records, and the server kept the folder.
        QTest::newRow("seed 7323751, 30 rounds") << 7323751u << 30;
        // Found in a soak: inside a folder the server moved, a file moved
        // away there and a folder took its name; the file's old place was
        // asked for before the folder's move, read as empty, and the file's
        // move here carried off the folder made at its name instead.
        QTest::newRow("seed 7606626, 17 rounds") << 7606626u << 17;
        // Found in a soak: a folder kept here for a conflict copy after the
        // server removed it; the copy is moved out while the server moves a
        // folder above it, and the folder stayed here.
        QTest::newRow("seed 8104951, 30 rounds") << 8104951u << 30;
        // Found in a soak: a file moved here into a folder kept here only
        // for a conflict copy, while a folder above it was moved here; the
        // kept folder followed that move as if the server had it, the
        // file's move was refused there and could not be undone here.
        QTest::newRow("seed 7330437, 30 rounds") << 7330437u << 30;
        // Found in a soak: a file that took an older time than its record
        // (a conflict copy moved onto it), in a folder the server did not
        // change and so did not list: it was to be kept beside the server's
        // version, which had no time without the listing, and never synced.
        QTest::newRow("seed 8202321, 30 rounds") << 8202321u << 30;
        QTest::newRow("seed 8202866, 30 rounds") << 8202866u << 30;
    }

    void randomChangesConverge()
    {
        QFETCH(quint32, seed);
        QFETCH(int, rounds);
        runRounds(seed, rounds, false);
    }

    // The same with files saved here while a run goes on, after discovery
    // listed their folder: none may be lost, also when the run removes the
    // folder because the server removed it.
    // Saves at the wall clock share seconds with each other and with the
    // runs that synced them: a save of the same size in the second of a
    // record must never pass for the recorded content.
    void randomWallClockSavesConverge_data()
    {
        if (addSoakRows())
            return;
        const int rounds = envInt("BRENNOVA_SOAK_ROUNDS", 5);
        for (quint32 seed : { 1u, 2u, 3u, 4u, 5u })
            QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed << rounds;
        // Found in a soak: a save of the same size in the second of a
        // record that had no time of its content seen.
        for (quint32 seed : { 9500137u, 9500338u, 9500444u, 9500642u })
            QTest::newRow(qPrintable(QStringLiteral("seed %1, 30 rounds").arg(seed))) << seed << 30;
    }

    void randomWallClockSavesConverge()
    {
        QFETCH(quint32, seed);
        QFETCH(int, rounds);
        runRounds(seed, rounds, false, false, true);
    }

    void randomWritesDuringRunsConverge_data()
    {
        if (addSoakRows())
            return;
        const int rounds = envInt("BRENNOVA_SOAK_ROUNDS", 5);
        for (int s = 1; s <= 24; ++s)
            QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(s))) << quint32(s) << rounds;
        // Found in a soak: the server turns a folder into a file while the
        // folder is moved away here, and a failed download elsewhere stops
        // the run before the file comes down; the next run must not delete
        // that file on the server.
        QTest::newRow("seed 254, 10 rounds") << 254u << 10;
        // Found in a soak: a local rename fails because a file saved during
        // the run took its target; the record of the old place must not
        // outlive both sides' copies.
        QTest::newRow("seed 116, 10 rounds") << 116u << 10;
        // Found in a soak: a server move out of a folder fails here because
        // a file saved during the run took its target; the folder it was to
        // leave must be listed again.
        QTest::newRow("seed 8459, 10 rounds") << 8459u << 10;
        // Found in a soak: the server renames a folder and moves a file out
        // of it; the local move fails because a file saved during the run
        // took its target, and the folder's rename here is carried out
        // after that: the folder must still be listed again.
        QTest::newRow("seed 9386, 20 rounds") << 9386u << 20;
        // Found in a soak: a file moved here out of a folder that the server
        // moved into a folder listed later in the run.
        QTest::newRow("seed 13187, 10 rounds") << 13187u << 10;
        // Found in a soak: a folder renamed here goes up as a move while a
        // download into it fails; the records left below its old name must
        // follow it.
        QTest::newRow("seed 13428, 5 rounds") << 13428u << 5;
        QTest::newRow("seed 13499, 16 rounds") << 13499u << 16;
        // Found in a soak: a download into a folder inside one renamed
        // here fails because a file saved during the run took its name.
        QTest::newRow("seed 17214, 3 rounds") << 17214u << 3;
        // Found in a soak: a file saved during the run under a name that the
        // server made a folder, after the file there was removed here.
        QTest::newRow("seed 720390, 20 rounds") << 720390u << 20;
        // Found in a soak: the server removes a folder inside one it moves,
        // and a download saved over during the run fails before the folder
        // removals; the moved folder must be listed again.
        QTest::newRow("seed 7310085, 20 rounds") << 7310085u << 20;
        // Found in a soak: the same refused move, a folder moved here into
        // a folder the server moved away.
        QTest::newRow("seed 9605364, 20 rounds") << 9605364u << 20;
        // Found in a soak: the server turns a folder into a file inside a
        // folder it moves, and a download saved over during the run fails
        // before the file comes down; the moved folder must be listed again.
        QTest::newRow("seed 9805863, 20 rounds") << 9805863u << 20;
        // Found in a soak, now and then: a folder moved here where it could
        // not go up, out of a folder turned into a file here; the server's
        // new file in the moved folder went with the folder above.
        QTest::newRow("seed 9981884, 20 rounds") << 9981884u << 20;
        // Found in a soak: a folder moved here while a folder inside it was
        // turned into a file here, and a download saved over during the run
        // failed before the file went up with the folder removals; the
        // folder's record went with the moved folder's old records, and the
        // file was refused at every run, the server's folder being there.
        QTest::newRow("seed 7323992, 20 rounds") << 7323992u << 20;
    }

    void randomWritesDuringRunsConverge()
    {
        QFETCH(quint32, seed);
        QFETCH(int, rounds);
        runRounds(seed, rounds, false, true);
    }

    // The same with case-only renames on both sides, under the switch that
    // makes the engine treat the local file system as one that keeps
    // letter case but ignores it (a CTest entry of its own sets it).
    void randomCaseRenamesConverge_data()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        if (addSoakRows())
            return;
        const int rounds = envInt("BRENNOVA_SOAK_ROUNDS", 5);
        for (int s = 1; s <= 12; ++s)
            QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(s))) << quint32(s) << rounds;
        // Found in a soak: the folder a server file clashed with is moved
        // away here; the file never came down.
        QTest::newRow("seed 6001018, 10 rounds") << 6001018u << 10;
        // Found in a soak: a server file clashes with a folder kept here for
        // conflict copies; its copy was removed and fetched again in every
        // run, and once the user renamed the copy the file stayed away.
        QTest::newRow("seed 6001066, 10 rounds") << 6001066u << 10;
        // Found in a soak: a server folder clashed with a file here that the
        // user moved away later; the folder never came down.
        QTest::newRow("seed 6100701, 5 rounds") << 6100701u << 5;
        QTest::newRow("seed 6002180, 20 rounds") << 6002180u << 20;
        // Found in a soak: the server moved a folder into a clashing one; the
        // folder's emptied old place stayed here for good.
        QTest::newRow("seed 6002266, 20 rounds") << 6002266u << 20;
        // Found in a soak: a file renamed here in case only, in a folder the
        // server moved, while the server changed it: the change was lost.
        QTest::newRow("seed 6202813, 5 rounds") << 6202813u << 5;
        // Found in a soak: the user wrote into a case-clash copy, then the
        // server renamed the original in case; the copy went as stale with
        // the user's write in it.
        QTest::newRow("seed 6302333, 5 rounds") << 6302333u << 5;
        // Found in a soak: the user turned a case-clash copy into a folder;
        // once the clash ended, the server's file never came down.
        QTest::newRow("seed 6300072, 5 rounds") << 6300072u << 5;
        // Found in a soak: the user removed a folder holding a case-clash
        // copy; the server's file behind the copy went with the folder.
        QTest::newRow("seed 6420375, 5 rounds") << 6420375u << 5;
        // Found in a soak: the server removed the folder a server file
        // clashed with, and the run removed it here; the file never came
        // down.
        QTest::newRow("seed 6101746, 5 rounds") << 6101746u << 5;
        QTest::newRow("seed 6101829, 5 rounds") << 6101829u << 5;
        // Found in a soak: the server renamed a file in case and moved the
        // folder above, while here the file was edited and the folder
        // between renamed in case; the runs never went quiet.
        QTest::newRow("seed 6200868, 5 rounds") << 6200868u << 5;
        // Found in a soak: the server moved a folder into one that clashes
        // here, while here a file in it became a folder; the runs never
        // went quiet.
        QTest::newRow("seed 6401774, 5 rounds") << 6401774u << 5;
        // Found in a soak: the same, with a file written here into the
        // folder the server moved; the file never went up.
        QTest::newRow("seed 6300192, 5 rounds") << 6300192u << 5;
        // Found in a soak: the server moved a file into a folder that
        // clashes here while the folder above was renamed here in case;
        // the file stayed here alone for good.
        QTest::newRow("seed 6301946, 5 rounds") << 6301946u << 5;
        // Found in a soak: the server moved a file into a folder under a
        // name that clashed there with a folder made here; its copy went as
        // stale and the file never came down.
        QTest::newRow("seed 6306606, 5 rounds") << 6306606u << 5;
        // Found in a soak: the user turned a case-clash copy into a folder;
        // once the clash ended, the server's file never came down.
        QTest::newRow("seed 6003111, 20 rounds") << 6003111u << 20;
        // Found in a soak: the server moved a folder to a name that clashes
        // here with a file moved there here; the runs never went quiet.
        QTest::newRow("seed 6484780, 5 rounds") << 6484780u << 5;
        // Found in a soak: the server moved a folder into one renamed here,
        // and a folder in it was moved here elsewhere; the move was asked
        // for under the renamed folder's new name before that rename was
        // made on the server, and the runs never went quiet (in some runs:
        // the order of the listings decides).
        QTest::newRow("seed 6702582, 21 rounds") << 6702582u << 21;
        // Found in a soak: the server moved a file into a folder that
        // clashes here, out of a folder renamed here or on the server
        // earlier in the run; the file stayed here alone for good.
        QTest::newRow("seed 6521287, 10 rounds") << 6521287u << 10;
        QTest::newRow("seed 6523958, 10 rounds") << 6523958u << 10;
        // Found in a soak: a server folder clashed with a file the same run
        // moved away, in a folder renamed first; the folder never came down.
        QTest::newRow("seed 6590206, 20 rounds") << 6590206u << 20;
        // Found in a soak: a folder inside one moved here, renamed on the
        // server while it renamed the folder the move went into in case;
        // every run stopped in discovery.
        QTest::newRow("seed 6606145, 5 rounds") << 6606145u << 5;
        QTest::newRow("seed 6621801, 20 rounds") << 6621801u << 20;
    }

    void randomCaseRenamesConverge()
    {
        QFETCH(quint32, seed);
        QFETCH(int, rounds);
        runRounds(seed, rounds, true);
    }

    // Found with case renames: one side changes only the letter case of a
    // file's name while the file is edited on either side or both. The
    // other side follows the new name; no version is lost and the server is
    // not left holding two names that differ only in case. Inside a folder
    // (seed 52), the server's edit must still come down in a later run.
    void caseRenameMeetsEdits_data()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        QTest::addColumn<bool>("renamedHere");
        QTest::addColumn<bool>("editedHere");
        QTest::addColumn<bool>("editedThere");
        QTest::addColumn<QString>("dir");
        QTest::newRow("renamed on the server, edited here") << false << true << false << QString();
        QTest::newRow("renamed on the server, edited on both sides") << false << true << true << QString();
        QTest::newRow("renamed on the server, edited there") << false << false << true << QString();
        QTest::newRow("renamed here, edited on the server") << true << false << true << QString();
        QTest::newRow("renamed here, edited on both sides") << true << true << true << QString();
        QTest::newRow("renamed here, edited here") << true << true << false << QString();
        QTest::newRow("renamed on the server, edited there, inside a folder") << false << false << true << QStringLiteral("C/");
        QTest::newRow("renamed on the server, edited on both sides, inside a folder") << false << true << true << QStringLiteral("C/");
        QTest::newRow("renamed here, edited on the server, inside a folder") << true << false << true << QStringLiteral("C/");
    }

    void caseRenameMeetsEdits()
    {
        QFETCH(bool, renamedHere);
        QFETCH(bool, editedHere);
        QFETCH(bool, editedThere);
        QFETCH(QString, dir);
        const QString before = dir + QStringLiteral("notes.txt");
        const QString after = dir + QStringLiteral("NOTES.TXT");

        SyncFixture fx;
        QVERIFY(fx.remote().putFile(before, "first", 1700000000));
        const TreeContents quiet = startFromServer(fx, { { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;

        if (editedHere)
            writeFile(fx.local(before), "edited here", 1700000100);
        if (editedThere)
            QVERIFY(fx.remote().putFile(before, "edited on the server", 1700000200));
        if (renamedHere) {
            QVERIFY(QDir().rename(fx.local(before), fx.local(after)));
        } else {
            QString error;
            QVERIFY2(fx.remote().move(fx.remote().find(before), dir.isEmpty() ? fx.remote().root() : fx.remote().find(dir.chopped(1)), QStringLiteral("NOTES.TXT"), &error),
                qPrintable(error));
        }

        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        const TreeContents server = serverTree(fx.remote());
        QVERIFY2(!server.contains(before), qPrintable(describeTree(server)));
        QVERIFY2(server.contains(after), qPrintable(describeTree(server)));
    }

    // Found with case renames (seed 65 of them): the server changes only
    // the letter case of a file's name while the file is edited here, or
    // the other way round. The run follows the rename and leaves the edit to
    // the next run; it must not also send the edit under the old name, which
    // fails once the file is renamed and made the whole run fail (so that
    // removals waiting for its end were dropped).
    void caseRenameWithEditOnTheOtherSideRunsClean_data()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        QTest::addColumn<bool>("renamedHere");
        QTest::addColumn<QString>("dir");
        QTest::newRow("renamed on the server, edited here") << false << QString();
        QTest::newRow("renamed on the server, edited here, inside a folder") << false << QStringLiteral("B/");
        QTest::newRow("renamed here, edited on the server") << true << QString();
        QTest::newRow("renamed here, edited on the server, inside a folder") << true << QStringLiteral("B/");
    }

    void caseRenameWithEditOnTheOtherSideRunsClean()
    {
        QFETCH(bool, renamedHere);
        QFETCH(QString, dir);
        SyncFixture fx;
        QVERIFY(fx.remote().putFile(dir + QStringLiteral("d"), "first", 1700000000));
        const TreeContents quiet = startFromServer(fx, { { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;

        QString error;
        if (renamedHere) {
            QVERIFY(QDir().rename(fx.local(dir + QStringLiteral("d")), fx.local(dir + QStringLiteral("D"))));
            QVERIFY(fx.remote().putFile(dir + QStringLiteral("d"), "edited on the server", 1700000200));
        } else {
            writeFile(fx.local(dir + QStringLiteral("d")), "edited here");
            QVERIFY2(fx.remote().move(fx.remote().find(dir + QStringLiteral("d")),
                         dir.isEmpty() ? fx.remote().root() : fx.remote().find(dir.chopped(1)), QStringLiteral("D"), &error),
                qPrintable(error));
        }

        QVERIFY2(fx.sync(), "the run following the rename failed");
        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(fx.remote().readFile(dir + QStringLiteral("D")),
            QByteArray(renamedHere ? "edited on the server" : "edited here"));
        QVERIFY(!fx.remote().find(dir + QStringLiteral("d")));
    }

    // Found with case renames (seed 20 of them): the server moves a folder
    // and removes something inside it. The journal keeps no row for what
    // went, so the next run has nothing to send.
    void serverMovesFolderAndRemovesInside_data()
    {
        QTest::addColumn<QString>("removed");
        QTest::newRow("a file") << QStringLiteral("c.bin");
        QTest::newRow("a folder") << QStringLiteral("E");
    }

    void serverMovesFolderAndRemovesInside()
    {
        QFETCH(QString, removed);
        SyncFixture fx;
        const TreeContents quiet = startFromServer(fx,
            { { QStringLiteral("C/c.bin"), "goes" },
            { QStringLiteral("C/E/e.md"), "goes too" },
            { QStringLiteral("C/k.bin"), "stays" },
            { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;

        QString error;
        QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("C")), fx.remote().root(), QStringLiteral("A"), &error), qPrintable(error));
        QVERIFY2(fx.remote().remove(fx.remote().find(QStringLiteral("A/") + removed), &error), qPrintable(error));
        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!QFileInfo::exists(fx.local(QStringLiteral("A/") + removed)));
    }

    // Found with case renames (seeds 37 and 70 of them): the server replaces
    // a file by a file or folder whose name differs only in case. What
    // clashes with the old local file while that is still there comes down
    // in the next run, also inside a folder that this run listed already.
    void serverReplacesFileByCaseVariant_data()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("dir");
        QTest::newRow("by a file") << false << QString();
        QTest::newRow("by a folder") << true << QString();
        QTest::newRow("by a file, inside a folder") << false << QStringLiteral("b/");
        QTest::newRow("by a folder, inside a folder") << true << QStringLiteral("b/");
    }

    void serverReplacesFileByCaseVariant()
    {
        QFETCH(bool, folder);
        QFETCH(QString, dir);
        SyncFixture fx;
        QVERIFY(fx.remote().putFile(dir + QStringLiteral("a.txt"), "old", 1700000000));
        const TreeContents quiet = startFromServer(fx, { { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;

        QString error;
        QVERIFY2(fx.remote().remove(fx.remote().find(dir + QStringLiteral("a.txt")), &error), qPrintable(error));
        const QString replacement = dir + (folder ? QStringLiteral("A.TXT/inner.txt") : QStringLiteral("A.TXT"));
        QVERIFY(fx.remote().putFile(replacement, "new", 1700000100));
        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(readFile(fx.local(replacement)), QByteArray("new"));
    }

    // Found with case renames (seeds 19, 28 and 73 of them): an entry's
    // name changes case here while the server replaces the entry by one of
    // the other type. The server keeps both names; here, a server file can
    // only be kept as a case-clash copy and a server folder not at all. The
    // runs must settle instead of trying again at every run, and nothing of
    // either side may go.
    void caseRenameHereMeetsServerTypeChange_data()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        QTest::addColumn<bool>("folderBefore");
        QTest::newRow("folder renamed here, server made it a file") << true;
        QTest::newRow("file renamed here, server made it a folder") << false;
    }

    void caseRenameHereMeetsServerTypeChange()
    {
        QFETCH(bool, folderBefore);
        SyncFixture fx;
        refuseRemovingEverything(fx);
        const QString here = folderBefore ? QStringLiteral("d/x.txt") : QStringLiteral("d");
        const QString there = folderBefore ? QStringLiteral("D") : QStringLiteral("D/inner.txt");
        QVERIFY(fx.remote().putFile(folderBefore ? QStringLiteral("D/x.txt") : QStringLiteral("D"), "before", 1700000000));
        QVERIFY(fx.remote().putFile(QStringLiteral("keep.txt"), "other", 1700000000));
        syncAndCheck(fx, TreeContents());
        if (QTest::currentTestFailed())
            return;

        QVERIFY(QDir(fx.localPath).rename(QStringLiteral("D"), QStringLiteral("d")));
        QString error;
        QVERIFY2(fx.remote().remove(fx.remote().find(QStringLiteral("D")), &error), qPrintable(error));
        QVERIFY(fx.remote().putFile(there, "new on the server", 1700000100));

        QVERIFY(fx.syncUntilStable(6));
        QCOMPARE(readFile(fx.local(here)), QByteArray("before"));
        QCOMPARE(fx.remote().readFile(here), QByteArray("before"));
        QCOMPARE(fx.remote().readFile(there), QByteArray("new on the server"));
        if (folderBefore) {
            const TreeContents local = localTree(fx.localPath);
            QStringList copies;
            for (auto it = local.cbegin(); it != local.cend(); ++it) {
                if (it.key().contains(QLatin1String("(case clash from")))
                    copies.append(it.key());
            }
            QCOMPARE(copies.size(), 1);
            QCOMPARE(local.value(copies.first()), QByteArray("new on the server"));
        }
    }

    // A server file kept here as a case-clash copy while a local entry
    // holds its name in another case. Once that entry is moved away or
    // removed here, by the user or by a run following the server, the clash
    // is over: in the runs that follow at once the copy goes and the file
    // comes down under its own name.
    void clashEndsWhenItsPartnerLeavesHere_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("moved away here") << QStringLiteral("moved here");
        QTest::newRow("removed here") << QStringLiteral("removed here");
        // Found by seed 6101746: the run removes the folder here after the
        // server removed it.
        QTest::newRow("removed on the server") << QStringLiteral("removed there");
        QTest::newRow("moved away on the server") << QStringLiteral("moved there");
        QTest::newRow("removed on both sides") << QStringLiteral("removed on both sides");
    }

    void clashEndsWhenItsPartnerLeavesHere()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        QFETCH(QString, how);
        SyncFixture fx;
        TreeContents quiet = startFromServer(fx, { { QStringLiteral("c.bin/b.txt"), "b" }, { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;
        QVERIFY(fx.remote().putFile(QStringLiteral("C.BIN"), "server file", 1700000100));
        quiet = syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(caseClashCopies(fx).size(), 1);

        if (how == QLatin1String("moved here"))
            QVERIFY(QDir().rename(fx.local(QStringLiteral("c.bin")), fx.local(QStringLiteral("A"))));
        if (how.startsWith(QLatin1String("removed")) && how != QLatin1String("removed there"))
            QVERIFY(QDir(fx.local(QStringLiteral("c.bin"))).removeRecursively());
        QString error;
        if (how == QLatin1String("removed there") || how == QLatin1String("removed on both sides"))
            QVERIFY2(fx.remote().remove(fx.remote().find(QStringLiteral("c.bin")), &error), qPrintable(error));
        if (how == QLatin1String("moved there"))
            QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("c.bin")), fx.remote().root(), QStringLiteral("A"), &error), qPrintable(error));
        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(readFile(fx.local(QStringLiteral("C.BIN"))), QByteArray("server file"));
        QCOMPARE(fx.remote().readFile(QStringLiteral("C.BIN")), QByteArray("server file"));
        QVERIFY(!fx.remote().find(QStringLiteral("c.bin")));
        QCOMPARE(caseClashCopies(fx), QStringList());
    }

    // A case-clash copy the user wrote into holds the user's work: when the
    // clash ends, by either side, the copy stays as it is while the server's
    // file comes down. A copy as it was made still goes. Found by seed
    // 6003111: a copy the user turned into a folder kept its record, and the
    // server's file stayed away for good.
    void aCopyWrittenIntoOutlivesTheClash_data()
    {
        QTest::addColumn<bool>("written");
        QTest::addColumn<bool>("movedThere");
        QTest::addColumn<bool>("intoFolder");
        QTest::newRow("written into, original moved away there") << true << true << false;
        QTest::newRow("written into, partner removed here") << true << false << false;
        QTest::newRow("as made, original moved away there") << false << true << false;
        QTest::newRow("as made, partner removed here") << false << false << false;
        QTest::newRow("turned into a folder, original moved away there") << true << true << true;
        QTest::newRow("turned into a folder, partner removed here") << true << false << true;
    }

    void aCopyWrittenIntoOutlivesTheClash()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        QFETCH(bool, written);
        QFETCH(bool, movedThere);
        QFETCH(bool, intoFolder);
        SyncFixture fx;
        TreeContents quiet = startFromServer(fx, { { QStringLiteral("c.bin/b.txt"), "b" }, { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;
        QVERIFY(fx.remote().putFile(QStringLiteral("C.BIN"), "server file", 1700000100));
        quiet = syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        const QStringList copies = caseClashCopies(fx);
        QCOMPARE(copies.size(), 1);

        const QString work = intoFolder ? copies.first() + QStringLiteral("/inner.txt") : copies.first();
        if (intoFolder)
            QVERIFY(QFile::remove(fx.local(copies.first())));
        if (written)
            writeFile(fx.local(work), "the user's own work", 1700000300);
        QString error;
        if (movedThere)
            QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("C.BIN")), fx.remote().root(), QStringLiteral("moved.bin"), &error),
                qPrintable(error));
        else
            QVERIFY(QDir(fx.local(QStringLiteral("c.bin"))).removeRecursively());
        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;

        const QString original = movedThere ? QStringLiteral("moved.bin") : QStringLiteral("C.BIN");
        QCOMPARE(readFile(fx.local(original)), QByteArray("server file"));
        QCOMPARE(fx.remote().readFile(original), QByteArray("server file"));
        if (written) {
            QCOMPARE(caseClashCopies(fx), copies);
            QCOMPARE(readFile(fx.local(work)), QByteArray("the user's own work"));
        } else {
            QCOMPARE(caseClashCopies(fx), QStringList());
        }
    }

    // A server file that was only ever here as a case-clash copy: the user
    // removes the folder holding it (and the copy). The removal never named
    // the server's file, which stays there and comes down again.
    void serverFileKeptAsACopyOutlivesItsFolderRemovedHere_data()
    {
        QTest::addColumn<bool>("written");
        QTest::newRow("copy as made") << false;
        QTest::newRow("copy written into") << true;
    }

    void serverFileKeptAsACopyOutlivesItsFolderRemovedHere()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        QFETCH(bool, written);
        SyncFixture fx;
        TreeContents quiet = startFromServer(fx, { { QStringLiteral("d/k.txt"), "k" }, { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;
        writeFile(fx.local(QStringLiteral("d/A.TXT")), "local version", 1700000100);
        QVERIFY(fx.remote().putFile(QStringLiteral("d/a.txt"), "server version", 1700000200));
        QVERIFY(fx.syncUntilStable(6));
        const QStringList copies = QDir(fx.local(QStringLiteral("d"))).entryList({ QStringLiteral("*(case clash from*") }, QDir::Files);
        QCOMPARE(copies.size(), 1);
        if (written)
            writeFile(fx.local(QStringLiteral("d/") + copies.first()), "the user's own work", 1700000300);

        QVERIFY(QDir(fx.local(QStringLiteral("d"))).removeRecursively());
        QVERIFY(fx.syncUntilStable(6));

        QCOMPARE(fx.remote().readFile(QStringLiteral("d/a.txt")), QByteArray("server version"));
        QCOMPARE(readFile(fx.local(QStringLiteral("d/a.txt"))), QByteArray("server version"));
        QVERIFY(!fx.remote().find(QStringLiteral("d/A.TXT")));
        QVERIFY(!fx.remote().find(QStringLiteral("d/k.txt")));
    }

    // The server adds a folder whose name clashes with a file here: it
    // cannot be made while the file is there. Once the user moves the file
    // away, the next run brings the folder down, although nothing changed
    // on the server since.
    void folderThatClashedComesDownOnceTheNameIsFree()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        SyncFixture fx;
        TreeContents quiet = startFromServer(fx, { { QStringLiteral("D/C.BIN"), "file here" }, { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;
        QVERIFY(fx.remote().putFile(QStringLiteral("D/c.bin/inner.txt"), "in the server's folder", 1700000100));
        quiet = syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!QFileInfo::exists(fx.local(QStringLiteral("D/c.bin/inner.txt"))));

        QVERIFY(QDir().rename(fx.local(QStringLiteral("D/C.BIN")), fx.local(QStringLiteral("moved.bin"))));
        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(readFile(fx.local(QStringLiteral("D/c.bin/inner.txt"))), QByteArray("in the server's folder"));
        QCOMPARE(fx.remote().readFile(QStringLiteral("moved.bin")), QByteArray("file here"));
        QVERIFY(!fx.remote().find(QStringLiteral("D/C.BIN")));
    }

    // Found by seed 6401774 of case renames: the server moves a folder into
    // one that cannot be made here, while here a file is made in the folder
    // or one of its files is turned into a folder. What was made here stays
    // under the folder's old name and goes up there; the server keeps what
    // it moved. The runs must not keep asking for the move that cannot be
    // made, holding back what is new here.
    void folderMovedThereIntoAClashingFolderKeepsWhatIsNewHere_data()
    {
        QTest::addColumn<QString>("into");
        QTest::addColumn<bool>("fileTurnedIntoFolder");
        QTest::newRow("file made here") << QStringLiteral("c.bin") << false;
        QTest::newRow("file turned into a folder here") << QStringLiteral("c.bin") << true;
        QTest::newRow("file made here, moved deeper") << QStringLiteral("c.bin/x") << false;
        QTest::newRow("file turned into a folder here, moved deeper") << QStringLiteral("c.bin/x") << true;
    }

    void folderMovedThereIntoAClashingFolderKeepsWhatIsNewHere()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        QFETCH(QString, into);
        QFETCH(bool, fileTurnedIntoFolder);
        SyncFixture fx;
        refuseRemovingEverything(fx);
        TreeContents quiet = startFromServer(fx, { { QStringLiteral("C.BIN"), "file here" }, { QStringLiteral("e/a.txt"), "a" },
            { QStringLiteral("e/d"), "d" }, { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;
        QVERIFY(fx.remote().putFile(QStringLiteral("c.bin/x/y.txt"), "in the server's folder", 1700000100));
        quiet = syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;

        const QString made = fileTurnedIntoFolder ? QStringLiteral("e/a.txt/inner.txt") : QStringLiteral("e/new.txt");
        if (fileTurnedIntoFolder)
            QVERIFY(QFile::remove(fx.local(QStringLiteral("e/a.txt"))));
        writeFile(fx.local(made), "made here", 1700000200);
        QString error;
        QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("e")), fx.remote().find(into), QStringLiteral("C"), &error),
            qPrintable(error));
        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(readFile(fx.local(made)), QByteArray("made here"));
        QCOMPARE(fx.remote().readFile(made), QByteArray("made here"));
        QCOMPARE(fx.remote().readFile(into + QStringLiteral("/C/a.txt")), QByteArray("a"));
        QCOMPARE(fx.remote().readFile(into + QStringLiteral("/C/d")), QByteArray("d"));
        QVERIFY(!QFileInfo::exists(fx.local(QStringLiteral("e/d"))));
    }

    // Found by seed 6306606 of case renames: the server moves a file into
    // another folder under a name that clashes here with an entry made in
    // that folder. The case-clash copy was named after, and put beside, the
    // file's old place, where the clash was looked for later: it was taken
    // for stale and removed, and the server's file never came down.
    void serverMovesFileOntoAClashingNameInAnotherFolder_data()
    {
        QTest::addColumn<QString>("madeHere");
        QTest::newRow("a folder made here") << QStringLiteral("B/D/a.txt");
        QTest::newRow("a file made here") << QStringLiteral("B/D");
    }

    void serverMovesFileOntoAClashingNameInAnotherFolder()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        QFETCH(QString, madeHere);
        SyncFixture fx;
        refuseRemovingEverything(fx);
        const TreeContents quiet = startFromServer(fx,
            { { QStringLiteral("B/x.txt"), "x" }, { QStringLiteral("y.txt"), "moved there" }, { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;

        writeFile(fx.local(madeHere), "made here", 1700000100);
        QString error;
        QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("y.txt")), fx.remote().find(QStringLiteral("B")), QStringLiteral("d"), &error),
            qPrintable(error));
        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(fx.remote().readFile(madeHere), QByteArray("made here"));
        QCOMPARE(fx.remote().readFile(QStringLiteral("B/d")), QByteArray("moved there"));
        QCOMPARE(caseClashCopies(fx), QStringList());
        const QStringList copies =
            QDir(fx.local(QStringLiteral("B"))).entryList({ QStringLiteral("*(case clash from*") }, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(readFile(fx.local(QStringLiteral("B/") + copies.first())), QByteArray("moved there"));
    }

    // A file the server renames in letter case only, in a folder it moves:
    // here the file moves with its folder first, and the rename that
    // follows is no clash with the file itself.
    void serverCaseRenameInAFolderItMovesIsNoClash()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        SyncFixture fx;
        refuseRemovingEverything(fx);
        const TreeContents quiet = startFromServer(fx, { { QStringLiteral("C/b.txt"), "b" }, { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;
        QString error;
        QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("C")), fx.remote().root(), QStringLiteral("B"), &error), qPrintable(error));
        QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("B/b.txt")), fx.remote().find(QStringLiteral("B")), QStringLiteral("B.TXT"), &error),
            qPrintable(error));
        QVERIFY(fx.sync());
        QCOMPARE(QDir(fx.local(QStringLiteral("B"))).entryList(QDir::Files), QStringList { QStringLiteral("B.TXT") });
        QCOMPARE(readFile(fx.local(QStringLiteral("B/B.TXT"))), QByteArray("b"));
        syncAndCheck(fx, quiet);
    }

    // The server moves a folder into one whose name clashes with a file
    // here. The move cannot be followed here; once nothing is left in the
    // folder's old place here, that place goes, and no run is left
    // holding it.
    void folderMovedThereIntoAClashingFolderGoesHere()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        SyncFixture fx;
        TreeContents quiet = startFromServer(fx, { { QStringLiteral("C.BIN"), "file here" }, { QStringLiteral("e/inner.txt"), "inner" },
            { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;
        QVERIFY(fx.remote().putFile(QStringLiteral("c.bin/x.txt"), "in the server's folder", 1700000100));
        quiet = syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;

        QVERIFY(QDir().rename(fx.local(QStringLiteral("e/inner.txt")), fx.local(QStringLiteral("b.txt"))));
        QString error;
        QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("e")), fx.remote().find(QStringLiteral("c.bin")), QStringLiteral("A"), &error),
            qPrintable(error));
        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!QFileInfo::exists(fx.local(QStringLiteral("e"))));
        QCOMPARE(fx.remote().readFile(QStringLiteral("b.txt")), QByteArray("inner"));
        QVERIFY(fx.remote().find(QStringLiteral("c.bin/A")));
    }

    // Found by seed 9981884 of writes during runs (now and then): a folder
    // moved here into one the server replaced by a file cannot go up there,
    // so its removal at the old place is undone, and with it the listing
    // that would have shown what the server added in it. The folder above
    // the old place, removed here or turned into a file, then took the
    // server's new file along.
    void folderMovedWhereItCannotGoUpKeepsTheFolderAbove_data()
    {
        QTest::addColumn<bool>("aboveBecomesFile");
        QTest::newRow("the folder above removed here") << false;
        QTest::newRow("the folder above turned into a file here") << true;
    }

    void folderMovedWhereItCannotGoUpKeepsTheFolderAbove()
    {
        QFETCH(bool, aboveBecomesFile);
        SyncFixture fx;
        refuseRemovingEverything(fx);
        const TreeContents quiet = startFromServer(fx, { { QStringLiteral("b.txt/D/x.txt"), "x" }, { QStringLiteral("D/y.txt"), "y" },
            { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;
        QVERIFY(QDir().rename(fx.local(QStringLiteral("b.txt/D")), fx.local(QStringLiteral("D/A"))));
        QVERIFY(QDir(fx.local(QStringLiteral("b.txt"))).removeRecursively());
        if (aboveBecomesFile)
            writeFile(fx.local(QStringLiteral("b.txt")), "a file here", 1700000100);
        QVERIFY(fx.remote().putFile(QStringLiteral("b.txt/D/new.txt"), "new on the server", 1700000200));
        QString error;
        QVERIFY2(fx.remote().remove(fx.remote().find(QStringLiteral("D")), &error), qPrintable(error));
        QVERIFY(fx.remote().putFile(QStringLiteral("D"), "a file on the server", 1700000300));
        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        const TreeContents server = serverTree(fx.remote());
        const TreeContents local = localTree(fx.localPath);
        QVERIFY(contentsOf(server).contains("new on the server"));
        QVERIFY(contentsOf(local).contains("new on the server"));
    }

    // Found by seeds 6606145 and 6621801 of case renames: here a folder is
    // moved into another, while the server renames that other in letter
    // case and a folder inside the moved one. The inner folder was read
    // here under the server's letter case of the folder above, which no
    // folder here has yet: every run stopped in discovery.
    void serverRenameInsideAFolderMovedHereIntoOneRenamedInCase_data()
    {
        QTest::addColumn<QString>("innerTo");
        QTest::newRow("inner folder renamed in case") << QStringLiteral("d");
        QTest::newRow("inner folder renamed") << QStringLiteral("x");
    }

    void serverRenameInsideAFolderMovedHereIntoOneRenamedInCase()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        QFETCH(QString, innerTo);
        SyncFixture fx;
        refuseRemovingEverything(fx);
        const TreeContents quiet = startFromServer(fx, { { QStringLiteral("B/D/d"), "deep" }, { QStringLiteral("B/a.txt"), "a" },
            { QStringLiteral("e.md/inner.txt"), "inner" }, { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;
        QVERIFY(QDir().rename(fx.local(QStringLiteral("B")), fx.local(QStringLiteral("e.md/C"))));
        QString error;
        QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("e.md")), fx.remote().root(), QStringLiteral("E.MD"), &error), qPrintable(error));
        QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("B/D")), fx.remote().find(QStringLiteral("B")), innerTo, &error),
            qPrintable(error));
        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(fx.remote().readFile(QStringLiteral("E.MD/C/") + innerTo + QStringLiteral("/d")), QByteArray("deep"));
        QCOMPARE(readFile(fx.local(QStringLiteral("E.MD/C/") + innerTo + QStringLiteral("/d"))), QByteArray("deep"));
        QVERIFY(!fx.remote().find(QStringLiteral("B")));
    }

    // The server adds a folder whose name clashes here with a file it moves
    // away in the same run; the folder comes after the move, without a
    // change on the server to start a run for it. Found by seed 6590206
    // with the folder above renamed on the server in the same run: the
    // file's leaving was looked for under the folder's old name.
    void folderClashingWithAFileThatLeavesComesDown_data()
    {
        QTest::addColumn<QString>("parent"); // the folder above, as the server has it at the end
        QTest::newRow("folder above kept") << QStringLiteral("p");
        QTest::newRow("folder above renamed") << QStringLiteral("q");
        QTest::newRow("folder above renamed in case") << QStringLiteral("P");
    }

    void folderClashingWithAFileThatLeavesComesDown()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        QFETCH(QString, parent);
        SyncFixture fx;
        const TreeContents quiet = startFromServer(fx, { { QStringLiteral("p/B.TXT"), "moves away" }, { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;
        QString error;
        QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("p/B.TXT")), fx.remote().find(QStringLiteral("p")), QStringLiteral("x.txt"), &error),
            qPrintable(error));
        QVERIFY(fx.remote().putFile(QStringLiteral("p/b.txt/inner.txt"), "in the server's folder", 1700000100));
        if (parent != QLatin1String("p"))
            QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("p")), fx.remote().root(), parent, &error), qPrintable(error));
        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(readFile(fx.local(parent + QStringLiteral("/b.txt/inner.txt"))), QByteArray("in the server's folder"));
        QCOMPARE(readFile(fx.local(parent + QStringLiteral("/x.txt"))), QByteArray("moves away"));
    }

    // Found by seed 6484780 of case renames: the server moves a folder to a
    // name that clashes here with an entry made in the folder it goes to.
    // The move cannot be followed here, and every run asked for it again.
    // What the server holds goes from the folder's old place here, what is
    // new here stays there and goes up under the old name, and once the
    // name is free the server's folder comes down.
    void serverMovesFolderOntoAClashingName_data()
    {
        QTest::addColumn<QString>("madeHere");
        QTest::addColumn<QString>("writtenInside"); // a file in the folder written here, if any
        // What else the server does as it moves the folder: edit sub/b.txt,
        // or move keep.txt into it.
        QTest::addColumn<QString>("there");
        QTest::newRow("a file made here") << QStringLiteral("C/d") << QString() << QString();
        QTest::newRow("a folder made here") << QStringLiteral("C/d/x.txt") << QString() << QString();
        QTest::newRow("a file made here, a file new in the folder") << QStringLiteral("C/d") << QStringLiteral("e/sub/new.txt") << QString();
        QTest::newRow("a folder made here, a file new in the folder")
            << QStringLiteral("C/d/x.txt") << QStringLiteral("e/sub/new.txt") << QString();
        QTest::newRow("a file made here, a file of the folder edited") << QStringLiteral("C/d") << QStringLiteral("e/a.txt") << QString();
        QTest::newRow("a file made here, a file of the folder edited there") << QStringLiteral("C/d") << QString() << QStringLiteral("edit");
        QTest::newRow("a file made here, a file moved into the folder there") << QStringLiteral("C/d") << QString() << QStringLiteral("move in");
    }

    void serverMovesFolderOntoAClashingName()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        QFETCH(QString, madeHere);
        QFETCH(QString, writtenInside);
        QFETCH(QString, there);
        const bool editedThere = there == QLatin1String("edit");
        SyncFixture fx;
        refuseRemovingEverything(fx);
        TreeContents quiet = startFromServer(fx, { { QStringLiteral("e/a.txt"), "a" }, { QStringLiteral("e/sub/b.txt"), "b" },
            { QStringLiteral("C/keep.txt"), "c" }, { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;

        writeFile(fx.local(madeHere), "made here", 1700000100);
        if (!writtenInside.isEmpty())
            writeFile(fx.local(writtenInside), "written here", 1700000200);
        QString error;
        QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("e")), fx.remote().find(QStringLiteral("C")), QStringLiteral("D"), &error),
            qPrintable(error));
        const QByteArray b = editedThere ? "b, edited there" : "b";
        if (editedThere)
            QVERIFY(fx.remote().putFile(QStringLiteral("C/D/sub/b.txt"), b, 1700000300));
        if (there == QLatin1String("move in")) {
            QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("keep.txt")), fx.remote().find(QStringLiteral("C/D")),
                         QStringLiteral("keep.txt"), &error),
                qPrintable(error));
        }
        quiet = syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(fx.remote().readFile(madeHere), QByteArray("made here"));
        QCOMPARE(readFile(fx.local(madeHere)), QByteArray("made here"));
        QCOMPARE(fx.remote().readFile(QStringLiteral("C/D/a.txt")), QByteArray("a"));
        QCOMPARE(fx.remote().readFile(QStringLiteral("C/D/sub/b.txt")), b);
        // What the server holds goes from the old place; what was written
        // here stays there and goes up under the old name.
        if (there == QLatin1String("move in")) {
            QCOMPARE(fx.remote().readFile(QStringLiteral("C/D/keep.txt")), QByteArray("other"));
            QVERIFY(!QFileInfo::exists(fx.local(QStringLiteral("keep.txt"))));
        }
        for (const QString &held : { QStringLiteral("e/a.txt"), QStringLiteral("e/sub/b.txt") }) {
            if (held != writtenInside)
                QVERIFY2(!QFileInfo::exists(fx.local(held)), qPrintable(held));
        }
        if (!writtenInside.isEmpty()) {
            QCOMPARE(readFile(fx.local(writtenInside)), QByteArray("written here"));
            QCOMPARE(fx.remote().readFile(writtenInside), QByteArray("written here"));
        } else {
            QVERIFY(!QFileInfo::exists(fx.local(QStringLiteral("e"))));
            QVERIFY(!fx.remote().find(QStringLiteral("e")));
        }

        // The user moves the clashing entry away: the server's folder comes
        // down, although nothing changed on the server since.
        const QString top = madeHere.section(QLatin1Char('/'), 0, 1);
        QVERIFY(QDir().rename(fx.local(top), fx.local(QStringLiteral("moved"))));
        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(readFile(fx.local(QStringLiteral("C/D/a.txt"))), QByteArray("a"));
        QCOMPARE(readFile(fx.local(QStringLiteral("C/D/sub/b.txt"))), b);
    }

    // The server moves a folder onto a name whose clashing entry here the
    // same run removes, after the move came up: the move is made in the
    // next run, and the folder's files are not fetched again.
    void serverMovesFolderOntoANameItFrees()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        SyncFixture fx;
        refuseRemovingEverything(fx);
        const TreeContents quiet = startFromServer(fx,
            { { QStringLiteral("e/a.txt"), "a" }, { QStringLiteral("C/d"), "in the way" }, { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;
        QString error;
        QVERIFY2(fx.remote().remove(fx.remote().find(QStringLiteral("C/d")), &error), qPrintable(error));
        QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("e")), fx.remote().find(QStringLiteral("C")), QStringLiteral("D"), &error),
            qPrintable(error));
        struct stat before {};
        QCOMPARE(::stat(QFile::encodeName(fx.local(QStringLiteral("e/a.txt"))).constData(), &before), 0);
        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(readFile(fx.local(QStringLiteral("C/D/a.txt"))), QByteArray("a"));
        QVERIFY(!QFileInfo::exists(fx.local(QStringLiteral("e"))));
        // Moved, not fetched again: the same file.
        struct stat after {};
        QCOMPARE(::stat(QFile::encodeName(fx.local(QStringLiteral("C/D/a.txt"))).constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
    }

    // Found in a soak (seed 6301946): the server moves a file into a
    // folder that clashes here, while here the folder above it is
    // renamed, and the clashing folder comes first in the run. What the
    // server moved must go from its old place here, which is below the
    // folder's new name; left there, it never went up and never left.
    // Found again (seeds 6521287, 6523958) with the folder renamed first in
    // the run, here or on the server: the rename had carried the file's
    // record to the new name, where it was not looked for.
    void movedThereIntoAClashingFolderFromAFolderRenamedHere_data()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        QTest::addColumn<QString>("renamedTo");
        QTest::addColumn<bool>("renamedThere");
        QTest::newRow("folder renamed in case") << QStringLiteral("b") << false;
        QTest::newRow("folder renamed") << QStringLiteral("g") << false;
        QTest::newRow("folder renamed, first in the run") << QStringLiteral("Ab") << false;
        QTest::newRow("folder renamed in case there") << QStringLiteral("b") << true;
        QTest::newRow("folder renamed there, first in the run") << QStringLiteral("Ab") << true;
    }

    void movedThereIntoAClashingFolderFromAFolderRenamedHere()
    {
        const QString moved = QStringLiteral("b.txt");
        QFETCH(QString, renamedTo);
        QFETCH(bool, renamedThere);
        SyncFixture fx;
        refuseRemovingEverything(fx);
        TreeContents quiet = startFromServer(fx, { { QStringLiteral("A.BIN"), "file here" }, { QStringLiteral("B/b.txt"), "moved there" },
            { QStringLiteral("B/k.txt"), "stays" },
            { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;
        QVERIFY(fx.remote().putFile(QStringLiteral("a.bin/x.txt"), "in the server's folder", 1700000100));
        quiet = syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;

        QString error;
        QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("B/") + moved), fx.remote().find(QStringLiteral("a.bin")), QStringLiteral("A"), &error),
            qPrintable(error));
        if (renamedThere) {
            QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("B")), fx.remote().root(), renamedTo, &error), qPrintable(error));
        } else {
            QVERIFY(QDir().rename(fx.local(QStringLiteral("B")), fx.local(renamedTo)));
        }
        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!QFileInfo::exists(fx.local(renamedTo + QLatin1Char('/') + moved)));
        QVERIFY(!fx.remote().find(renamedTo + QLatin1Char('/') + moved));
        QVERIFY(fx.remote().find(QStringLiteral("a.bin/A")));
        QCOMPARE(fx.remote().readFile(renamedTo + QStringLiteral("/k.txt")), QByteArray("stays"));
        QCOMPARE(readFile(fx.local(renamedTo + QStringLiteral("/k.txt"))), QByteArray("stays"));
    }

    // Here a file's name changes only in letter case while the server
    // changes the file and moves its folder. The rename cannot go up as a
    // move, so the file goes up under its new name as a file of its own;
    // the server's change must not be taken for the version here and then
    // removed with the old name.
    void caseRenameHereInAFolderMovedThereKeepsTheServerChange_data()
    {
        QTest::addColumn<bool>("folderRenamedHere");
        QTest::newRow("folder above kept") << false;
        QTest::newRow("folder above renamed here in case") << true;
    }

    void caseRenameHereInAFolderMovedThereKeepsTheServerChange()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        QFETCH(bool, folderRenamedHere);
        SyncFixture fx;
        refuseRemovingEverything(fx);
        const TreeContents quiet = startFromServer(fx, { { QStringLiteral("A/E/inner.txt"), "first version" },
            { QStringLiteral("A/B/x.txt"), "x" }, { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;
        QVERIFY(fx.remote().putFile(QStringLiteral("A/E/inner.txt"), "changed there", 1700000100));
        QVERIFY(QDir().rename(fx.local(QStringLiteral("A/E/inner.txt")), fx.local(QStringLiteral("A/E/INNER.TXT"))));
        if (folderRenamedHere)
            QVERIFY(QDir().rename(fx.local(QStringLiteral("A/B")), fx.local(QStringLiteral("A/b"))));
        QString error;
        QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("A/E")), fx.remote().find(QStringLiteral("A/B")), QStringLiteral("B"), &error),
            qPrintable(error));

        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        const QSet<QByteArray> now = contentsOf(localTree(fx.localPath)) + contentsOf(serverTree(fx.remote()));
        QVERIFY(now.contains("changed there"));
    }

    // Found by seed 6200868 of case renames: the server changes a file's
    // name in letter case only and moves the folder two levels above it,
    // while here the file is edited and the folder between them renamed in
    // case. The run must follow the server's rename from where the file is
    // on disk; it took the file for gone, kept the server's file as a
    // case-clash copy, and the edit waited for the rename in every run.
    void serverCaseRenameBelowFoldersRenamedOnBothSides()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        SyncFixture fx;
        refuseRemovingEverything(fx);
        const TreeContents quiet =
            startFromServer(fx, { { QStringLiteral("D/B/c.bin"), "first" }, { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;

        writeFile(fx.local(QStringLiteral("D/B/c.bin")), "edited here");
        QString error;
        QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("D/B/c.bin")), fx.remote().find(QStringLiteral("D/B")),
                     QStringLiteral("C.BIN"), &error),
            qPrintable(error));
        QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("D")), fx.remote().root(), QStringLiteral("C"), &error),
            qPrintable(error));
        QVERIFY(QDir().rename(fx.local(QStringLiteral("D/B")), fx.local(QStringLiteral("D/b"))));

        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(fx.remote().readFile(QStringLiteral("C/b/C.BIN")), QByteArray("edited here"));
        QVERIFY(!fx.remote().find(QStringLiteral("C/b/c.bin")));
        QCOMPARE(QDir(fx.local(QStringLiteral("C/b"))).entryList(QDir::Files), QStringList { QStringLiteral("C.BIN") });
    }

    // A folder here alone (kept for a conflict copy after the server
    // removed it) holds a name that the server gives a file in another
    // case. The file stays a case-clash copy, and the runs are quiet: the
    // copy is not taken for stale and fetched again in every run. When the
    // user renames the copy, it goes up as a new file, and the server's
    // file comes down as a new copy.
    void clashWithAFolderHereAloneHolds()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        SyncFixture fx;
        refuseRemovingEverything(fx);
        TreeContents quiet = startFromServer(fx, { { QStringLiteral("B/x.txt"), "x" }, { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;
        quiet = keepAConflictCopyOf(fx, quiet, QStringLiteral("B/x.txt"));
        if (QTest::currentTestFailed())
            return;
        QString error;
        QVERIFY2(fx.remote().remove(fx.remote().find(QStringLiteral("B")), &error), qPrintable(error));
        QVERIFY(fx.remote().putFile(QStringLiteral("b"), "server file", 1700000300));
        quiet = syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(QFileInfo(fx.local(QStringLiteral("B"))).isDir());
        const QStringList copies = caseClashCopies(fx);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(readFile(fx.local(copies.first())), QByteArray("server file"));

        QVERIFY(QDir().rename(fx.local(copies.first()), fx.local(QStringLiteral("b.txt"))));
        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(fx.remote().readFile(QStringLiteral("b.txt")), QByteArray("server file"));
        QCOMPARE(fx.remote().readFile(QStringLiteral("b")), QByteArray("server file"));
        const QStringList again = caseClashCopies(fx);
        QCOMPARE(again.size(), 1);
        QCOMPARE(readFile(fx.local(again.first())), QByteArray("server file"));
    }

    // Found with case renames (seed 8 of them): here a folder is replaced by
    // a file whose name differs only in case, while the server adds to the
    // folder. The folder comes back from the server but cannot be made
    // here. Its old rows must go: a later local folder that took an inode of
    // theirs was taken for a move of the server's folder, and the rest of
    // the folder was then removed on the server.
    void folderReplacedHereByCaseVariantWhileServerAddsInside()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        SyncFixture fx;
        refuseRemovingEverything(fx);
        QVERIFY(fx.remote().putFile(QStringLiteral("A/d"), "synced inside", 1700000000));
        QVERIFY(fx.remote().putFile(QStringLiteral("A/c/e.md"), "deeper", 1700000000));
        QVERIFY(fx.remote().putFile(QStringLiteral("keep.txt"), "other", 1700000000));
        syncAndCheck(fx, TreeContents());
        if (QTest::currentTestFailed())
            return;

        QVERIFY(QDir(fx.local(QStringLiteral("A"))).removeRecursively());
        writeFile(fx.local(QStringLiteral("a")), "now a file here", 1700000100);
        QVERIFY(fx.remote().putFile(QStringLiteral("A/c/new.txt"), "new on the server", 1700000200));

        QVERIFY(fx.syncUntilStable(6));
        QCOMPARE(readFile(fx.local(QStringLiteral("a"))), QByteArray("now a file here"));
        QCOMPARE(fx.remote().readFile(QStringLiteral("a")), QByteArray("now a file here"));
        QCOMPARE(fx.remote().readFile(QStringLiteral("A/d")), QByteArray("synced inside"));
        QCOMPARE(fx.remote().readFile(QStringLiteral("A/c/new.txt")), QByteArray("new on the server"));
        QStringList rowsBelow;
        QVERIFY(fx.journal->getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
            if (rec.path().startsWith(QLatin1String("A/")))
                rowsBelow.append(rec.path());
        }));
        QVERIFY2(rowsBelow.isEmpty(), qPrintable(rowsBelow.join(QStringLiteral(", "))));
    }

    // Found with case renames (seeds 257 and 309 of them): the server moves
    // a synced file into a folder (or below it) that cannot be made here, as a local file's name
    // differs from the folder's only in case. The old local copy must not
    // stay behind with a row that asks for the same move at every run; one
    // changed here since the last sync must not go.
    void serverMovesFileIntoClashingFolder_data()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        QTest::addColumn<bool>("changedHere");
        // Changed after the run's discovery looked at it: the run planned
        // the move for the unchanged file it saw.
        QTest::addColumn<bool>("duringTheRun");
        QTest::addColumn<QString>("into");
        for (const auto &into : { QStringLiteral("a"), QStringLiteral("a/a") }) {
            const char *deeper = into.contains(QLatin1Char('/')) ? ", deeper" : "";
            QTest::addRow("unchanged here%s", deeper) << false << false << into;
            QTest::addRow("changed here%s", deeper) << true << false << into;
            QTest::addRow("changed here during the run%s", deeper) << true << true << into;
        }
    }

    void serverMovesFileIntoClashingFolder()
    {
        QFETCH(bool, changedHere);
        QFETCH(bool, duringTheRun);
        QFETCH(QString, into);
        SyncFixture fx;
        refuseRemovingEverything(fx);
        QVERIFY(fx.remote().putFile(QStringLiteral("c.bin"), "moved on the server", 1700000000));
        QVERIFY(fx.remote().putFile(QStringLiteral("keep.txt"), "other", 1700000000));
        syncAndCheck(fx, TreeContents());
        if (QTest::currentTestFailed())
            return;

        writeFile(fx.local(QStringLiteral("A")), "a file here", 1700000100);
        QVERIFY(fx.remote().putFile(into + QStringLiteral("/x.txt"), "in the server's folder", 1700000100));
        QVERIFY(fx.syncUntilStable(6));
        QVERIFY(QFileInfo(fx.local(QStringLiteral("A"))).isFile());

        QString error;
        QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("c.bin")), fx.remote().find(into),
                     QStringLiteral("b.txt"), &error),
            qPrintable(error));
        bool changedAfterDiscovery = false;
        QMetaObject::Connection hook;
        if (changedHere && duringTheRun) {
            hook = connect(fx.engine.get(), &SyncEngine::aboutToPropagate, this, [&](SyncFileItemVector &items) {
                const bool moveFound = std::any_of(items.cbegin(), items.cend(), [](const SyncFileItemPtr &item) {
                    return item->_originalFile == QLatin1String("c.bin") && item->_instruction == QUARN_INSTRUCTION_RENAME;
                });
                if (!moveFound || changedAfterDiscovery)
                    return;
                changedAfterDiscovery = true;
                writeFile(fx.local(QStringLiteral("c.bin")), "changed here", 1700000200);
            });
        } else if (changedHere) {
            writeFile(fx.local(QStringLiteral("c.bin")), "changed here", 1700000200);
        }

        QVERIFY(fx.syncUntilStable(6));
        disconnect(hook);
        QCOMPARE(changedAfterDiscovery, duringTheRun);
        QCOMPARE(fx.remote().readFile(into + QStringLiteral("/b.txt")), QByteArray("moved on the server"));
        QCOMPARE(readFile(fx.local(QStringLiteral("A"))), QByteArray("a file here"));
        if (changedHere) {
            QByteArray kept = readFile(fx.local(QStringLiteral("c.bin")));
            if (kept.isNull())
                kept = fx.remote().readFile(QStringLiteral("c.bin"));
            QCOMPARE(kept, QByteArray("changed here"));
        } else {
            QVERIFY(!QFileInfo::exists(fx.local(QStringLiteral("c.bin"))));
            SyncJournalFileRecord record;
            QVERIFY(fx.journal->getFileRecord(QStringLiteral("c.bin"), &record));
            QVERIFY(!record.isValid());
        }
    }

    // Found with case renames (seed 231 of them): the user turns a case-clash
    // copy into a folder and puts files in it. When the server file it was
    // made for goes, the copy counts as stale, but what the user put there
    // must stay.
    void caseClashCopyTurnedIntoFolderKeepsItsFiles_data()
    {
        QTest::addColumn<bool>("clashEndsHere");
        QTest::newRow("the server removes its file") << false;
        // The folder is no longer the copy: the server's file comes down
        // under its own name once the name is free.
        QTest::newRow("the file here moves away") << true;
    }

    void caseClashCopyTurnedIntoFolderKeepsItsFiles()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        QFETCH(bool, clashEndsHere);
        SyncFixture fx;
        refuseRemovingEverything(fx);
        writeFile(fx.local(QStringLiteral("A.TXT")), "local version", 1700000100);
        QVERIFY(fx.remote().putFile(QStringLiteral("a.txt"), "server version", 1700000200));
        QVERIFY(fx.remote().putFile(QStringLiteral("keep.txt"), "other", 1700000000));
        QVERIFY(fx.syncUntilStable(6));
        QString copy;
        const TreeContents before = localTree(fx.localPath);
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            if (it.key().contains(QLatin1String("(case clash from")))
                copy = it.key();
        }
        QVERIFY2(!copy.isEmpty(), qPrintable(describeTree(before)));

        QVERIFY(QFile::remove(fx.local(copy)));
        writeFile(fx.local(copy + QStringLiteral("/inner.txt")), "written here", 1700000300);
        QVERIFY(fx.syncUntilStable(6));
        if (clashEndsHere) {
            QVERIFY(QDir().rename(fx.local(QStringLiteral("A.TXT")), fx.local(QStringLiteral("moved.txt"))));
        } else {
            QString error;
            QVERIFY2(fx.remote().remove(fx.remote().find(QStringLiteral("a.txt")), &error), qPrintable(error));
        }
        QVERIFY(fx.syncUntilStable(6));

        QCOMPARE(readFile(fx.local(copy + QStringLiteral("/inner.txt"))), QByteArray("written here"));
        if (clashEndsHere) {
            QCOMPARE(readFile(fx.local(QStringLiteral("moved.txt"))), QByteArray("local version"));
            QCOMPARE(fx.remote().readFile(QStringLiteral("moved.txt")), QByteArray("local version"));
            QCOMPARE(readFile(fx.local(QStringLiteral("a.txt"))), QByteArray("server version"));
            QCOMPARE(fx.remote().readFile(QStringLiteral("a.txt")), QByteArray("server version"));
        } else {
            QCOMPARE(readFile(fx.local(QStringLiteral("A.TXT"))), QByteArray("local version"));
        }
    }

    // A case-clash copy gets a name that an earlier copy already holds (the
    // name carries the clashing local file's time, to the second). A copy
    // with other content is kept beside the new one; one with the same
    // content is not doubled.
    void caseClashCopyNameAlreadyTaken_data()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        QTest::addColumn<QByteArray>("earlier");
        QTest::addColumn<int>("copies");
        QTest::newRow("earlier copy holds other content") << QByteArray("earlier copy") << 2;
        QTest::newRow("earlier copy holds the same content") << QByteArray("server version") << 1;
    }

    void caseClashCopyNameAlreadyTaken()
    {
        QFETCH(QByteArray, earlier);
        QFETCH(int, copies);

        SyncFixture fx;
        const qint64 localTime = 1700000300;
        writeFile(fx.local(QStringLiteral("A.TXT")), "local version", localTime);
        const QString taken = Utility::makeCaseClashConflictFileName(QStringLiteral("a.txt"), Utility::qDateTimeFromTime_t(localTime));
        writeFile(fx.local(taken), earlier, 1700000100);
        QVERIFY(fx.remote().putFile(QStringLiteral("a.txt"), "server version", 1700000400));

        QVERIFY(fx.syncUntilStable(6));
        const TreeContents local = localTree(fx.localPath);
        QMultiMap<QByteArray, QString> copiesByContent;
        for (auto it = local.cbegin(); it != local.cend(); ++it) {
            if (it.key().contains(QLatin1String("(case clash from")))
                copiesByContent.insert(it.value(), it.key());
        }
        QVERIFY2(copiesByContent.size() == copies, qPrintable(describeTree(local)));
        QVERIFY2(copiesByContent.contains("server version"), qPrintable(describeTree(local)));
        QVERIFY2(copiesByContent.contains(earlier), qPrintable(describeTree(local)));
        QCOMPARE(readFile(fx.local(QStringLiteral("A.TXT"))), QByteArray("local version"));
        QCOMPARE(fx.remote().readFile(QStringLiteral("a.txt")), QByteArray("server version"));
    }

    // Found by seeds 1, 4, 7 and 29: a folder becomes a file on one side.
    // The folder's rows, and those of everything that was inside it, must
    // go with it, whichever side made the change and whether the local
    // folder could be removed or had to be kept as a conflict copy.
    void folderBecomingFileLeavesNoStaleRows_data()
    {
        QTest::addColumn<bool>("changedHere");
        QTest::addColumn<bool>("newFileInLocalFolder");
        QTest::newRow("local folder becomes a file") << true << false;
        QTest::newRow("server folder becomes a file") << false << false;
        QTest::newRow("server folder becomes a file, local folder gained a file") << false << true;
    }

    void folderBecomingFileLeavesNoStaleRows()
    {
        QFETCH(bool, changedHere);
        QFETCH(bool, newFileInLocalFolder);

        SyncFixture fx;
        refuseRemovingEverything(fx);
        const TreeContents quiet = startFromServer(fx,
            { { QStringLiteral("D/x.txt"), "inside" },
            { QStringLiteral("D/E/y.txt"), "deeper" },
            { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;

        if (changedHere) {
            QVERIFY(QDir(fx.local(QStringLiteral("D"))).removeRecursively());
            writeFile(fx.local(QStringLiteral("D")), "now a file here", 1700000100);
        } else {
            QString error;
            QVERIFY2(fx.remote().remove(fx.remote().find(QStringLiteral("D")), &error), qPrintable(error));
            QVERIFY(fx.remote().putFile(QStringLiteral("D"), "now a file on the server", 1700000100));
        }
        if (newFileInLocalFolder)
            writeFile(fx.local(QStringLiteral("D/E/new.txt")), "new here", 1700000200);

        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(QFileInfo(fx.local(QStringLiteral("D"))).isFile());
        QVERIFY(fx.remote().find(QStringLiteral("D")));
        SyncJournalFileRecord rec;
        QVERIFY(fx.journal->getFileRecord(QStringLiteral("D/x.txt"), &rec));
        QVERIFY(!rec.isValid());
    }

    // Found by seeds 11, 22, 28, 36, 49 and 52: one side replaces a folder by
    // a file while the other side changes something in a folder below it.
    // Neither side's change may be lost, and the runs must settle.
    void folderBecomingFileKeepsChangesDeepInside_data()
    {
        QTest::addColumn<bool>("replacedHere");
        QTest::addColumn<QString>("changedPath");
        QTest::newRow("local folder becomes a file, server edits deeper inside") << true << QStringLiteral("D/E/y.txt");
        QTest::newRow("local folder becomes a file, server adds a folder deeper inside") << true << QStringLiteral("D/E/F/new.txt");
        QTest::newRow("server folder becomes a file, local edit deeper inside") << false << QStringLiteral("D/E/y.txt");
        QTest::newRow("server folder becomes a file, local folder added deeper inside") << false << QStringLiteral("D/E/F/new.txt");
    }

    void folderBecomingFileKeepsChangesDeepInside()
    {
        QFETCH(bool, replacedHere);
        QFETCH(QString, changedPath);

        SyncFixture fx;
        refuseRemovingEverything(fx);
        const TreeContents quiet = startFromServer(fx,
            { { QStringLiteral("D/x.txt"), "inside" },
            { QStringLiteral("D/E/y.txt"), "deeper" },
            { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;

        const QByteArray change = "changed on the other side";
        if (replacedHere) {
            QVERIFY(QDir(fx.local(QStringLiteral("D"))).removeRecursively());
            writeFile(fx.local(QStringLiteral("D")), "now a file here", 1700000100);
            QVERIFY(fx.remote().putFile(changedPath, change, 1700000200));
        } else {
            QString error;
            QVERIFY2(fx.remote().remove(fx.remote().find(QStringLiteral("D")), &error), qPrintable(error));
            QVERIFY(fx.remote().putFile(QStringLiteral("D"), "now a file on the server", 1700000100));
            writeFile(fx.local(changedPath), change, 1700000200);
        }

        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        const TreeContents local = localTree(fx.localPath);
        QVERIFY2(contentsOf(local).contains(change), qPrintable(describeTree(local)));
        QVERIFY2(contentsOf(local).contains(replacedHere ? "now a file here" : "now a file on the server"),
            qPrintable(describeTree(local)));
        if (replacedHere) {
            // The server's tree stays where it was, with the change in it.
            QCOMPARE(fx.remote().readFile(changedPath), change);
        }
    }

    // One side removes a folder while the other edits a file two folders
    // down: the edit must survive, with the folders that hold it.
    void removedFolderKeepsChangesDeepInside_data()
    {
        QTest::addColumn<bool>("removedHere");
        QTest::addColumn<bool>("conflictCopyInside");
        QTest::newRow("local removal, server edit") << true << false;
        QTest::newRow("server removal, local edit") << false << false;
        // Found by seed 100: the folder is kept for the copy, yet must be
        // re-created on the server for the edit below it.
        QTest::newRow("server removal, local edit, a local conflict copy in the folder") << false << true;
    }

    void removedFolderKeepsChangesDeepInside()
    {
        QFETCH(bool, removedHere);
        QFETCH(bool, conflictCopyInside);

        SyncFixture fx;
        refuseRemovingEverything(fx);
        const TreeContents quiet = startFromServer(fx,
            { { QStringLiteral("D/x.txt"), "inside" },
            { QStringLiteral("D/E/y.txt"), "deeper" },
            { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;

        const QByteArray change = "changed on the other side";
        if (removedHere) {
            QVERIFY(QDir(fx.local(QStringLiteral("D"))).removeRecursively());
            QVERIFY(fx.remote().putFile(QStringLiteral("D/E/y.txt"), change, 1700000200));
        } else {
            QString error;
            QVERIFY2(fx.remote().remove(fx.remote().find(QStringLiteral("D")), &error), qPrintable(error));
            writeFile(fx.local(QStringLiteral("D/E/y.txt")), change, 1700000200);
        }
        const QString copy = QStringLiteral("D/x (conflicted copy 2023-11-14 221500).txt");
        if (conflictCopyInside)
            writeFile(fx.local(copy), "a conflict copy", 1700000300);

        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        if (conflictCopyInside)
            QCOMPARE(readFile(fx.local(copy)), QByteArray("a conflict copy"));
        QCOMPARE(readFile(fx.local(QStringLiteral("D/E/y.txt"))), change);
        QCOMPARE(fx.remote().readFile(QStringLiteral("D/E/y.txt")), change);
    }

    // Found by seed 21: the server renames folders, some inside others, and
    // removes or moves away what was in them. Every journal row must follow
    // the renames, and go with what was removed.
    void serverRenamedFoldersLeaveNoStaleRows_data()
    {
        QTest::addColumn<QStringList>("moves"); // "from>to", in order
        QTest::addColumn<QString>("removed");

        QTest::newRow("folder renamed, file inside removed") << QStringList { QStringLiteral("A>C") } << QStringLiteral("C/x.txt");
        QTest::newRow("folder inside a renamed folder renamed")
            << QStringList { QStringLiteral("A/B>A/E"), QStringLiteral("A>C") } << QString();
        QTest::newRow("folder inside a renamed folder renamed, file inside removed")
            << QStringList { QStringLiteral("A/B>A/E"), QStringLiteral("A>C") } << QStringLiteral("C/E/e.md");
        QTest::newRow("folder inside a renamed folder renamed, file inside moved out")
            << QStringList { QStringLiteral("A/B>A/E"), QStringLiteral("A/E/e.md>A/c.bin"), QStringLiteral("A>C") } << QString();
    }

    void serverRenamedFoldersLeaveNoStaleRows()
    {
        QFETCH(QStringList, moves);
        QFETCH(QString, removed);

        SyncFixture fx;
        const TreeContents quiet = startFromServer(fx,
            { { QStringLiteral("A/x.txt"), "x" },
            { QStringLiteral("A/B/e.md"), "e" },
            { QStringLiteral("A/B/f.md"), "f" },
            { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;

        DavTree &t = fx.remote();
        QString error;
        for (const auto &move : moves) {
            const QString from = move.section(QLatin1Char('>'), 0, 0);
            const QString to = move.section(QLatin1Char('>'), 1);
            const int slash = to.lastIndexOf(QLatin1Char('/'));
            QVERIFY2(t.move(t.find(from), slash < 0 ? t.root() : t.find(to.left(slash)), to.mid(slash + 1), &error),
                qPrintable(error));
        }
        if (!removed.isEmpty())
            QVERIFY2(t.remove(t.find(removed), &error), qPrintable(error));

        syncAndCheck(fx, quiet);
    }

    // Found by seeds 2, 5, 20 and 58: the server moves the last file out of
    // a folder whose local side holds a conflict copy of that file. Both
    // sides keep the folder; that the local one holds nothing but the copy
    // does not make the two trees differ.
    void folderHoldingOnlyAConflictCopyStaysSynced()
    {
        SyncFixture fx;
        TreeContents quiet = startFromServer(fx,
            { { QStringLiteral("C/e.md"), "first" },
            { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;
        quiet = keepAConflictCopyOf(fx, quiet, QStringLiteral("C/e.md"));
        if (QTest::currentTestFailed())
            return;

        QString error;
        DavTree &t = fx.remote();
        QVERIFY2(t.move(t.find(QStringLiteral("C/e.md")), t.root(), QStringLiteral("moved.md"), &error), qPrintable(error));
        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        const TreeContents local = localTree(fx.localPath);
        QVERIFY2(local.contains(QStringLiteral("C/")) && contentsOf(local).contains("edited here"), qPrintable(describeTree(local)));
    }

    // Found by seed 90: the server replaces a folder by a file while the
    // local folder is renamed. The server's file is not the folder: it must
    // stay where it is, and the renamed folder arrives as a new one.
    void folderRenamedHereWhileServerMadeItAFile()
    {
        SyncFixture fx;
        refuseRemovingEverything(fx);
        const TreeContents quiet = startFromServer(fx,
            { { QStringLiteral("A/x.txt"), "inside" },
            { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;

        QString error;
        QVERIFY2(fx.remote().remove(fx.remote().find(QStringLiteral("A")), &error), qPrintable(error));
        QVERIFY(fx.remote().putFile(QStringLiteral("A"), "now a file on the server", 1700000100));
        QVERIFY(QDir(fx.localPath).rename(QStringLiteral("A"), QStringLiteral("C")));

        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(fx.remote().readFile(QStringLiteral("A")), QByteArray("now a file on the server"));
        QCOMPARE(fx.remote().readFile(QStringLiteral("C/x.txt")), QByteArray("inside"));
        QCOMPARE(readFile(fx.local(QStringLiteral("A"))), QByteArray("now a file on the server"));
        QCOMPARE(readFile(fx.local(QStringLiteral("C/x.txt"))), QByteArray("inside"));
    }

    // Found by seed 203: a conflict copy gets a name that an earlier copy
    // already holds (the name carries the local version's time, to the
    // second). Both copies must be kept and the runs must settle.
    void conflictCopyNameAlreadyTaken_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::newRow("file in conflict") << false;
        QTest::newRow("folder in conflict with a file") << true;
    }

    void conflictCopyNameAlreadyTaken()
    {
        QFETCH(bool, folder);

        SyncFixture fx;
        const qint64 localTime = 1700000300;
        const QString name = folder ? QStringLiteral("A") : QStringLiteral("f.txt");
        if (folder) {
            writeFile(fx.local(QStringLiteral("A/x.txt")), "inside the local folder", 1700000200);
            QVERIFY(FileSystem::setModTime(fx.local(name), localTime));
        } else {
            writeFile(fx.local(name), "local version", localTime);
        }
        const QString taken = Utility::makeConflictFileName(name, Utility::qDateTimeFromTime_t(localTime), QString());
        writeFile(fx.local(folder ? taken + QStringLiteral("/old.txt") : taken), "earlier copy", 1700000100);
        QVERIFY(fx.remote().putFile(name, "server version", 1700000400));

        syncAndCheck(fx, TreeContents());
        if (QTest::currentTestFailed())
            return;
        const TreeContents local = localTree(fx.localPath);
        for (const QByteArray &content : { QByteArray("earlier copy"), QByteArray("server version"),
                 QByteArray(folder ? "inside the local folder" : "local version") }) {
            QVERIFY2(contentsOf(local).contains(content), qPrintable(describeTree(local)));
        }
        QCOMPARE(readFile(fx.local(name)), QByteArray("server version"));
    }

    // Found by seed 46: the server moves a file into a folder two levels
    // down while that folder is removed here. The moved file must arrive,
    // and the folders holding it with it; the server must not remove them.
    void serverMoveIntoAFolderRemovedHereArrives()
    {
        SyncFixture fx;
        refuseRemovingEverything(fx);
        const TreeContents quiet = startFromServer(fx,
            { { QStringLiteral("B/a.txt"), "moved content" },
            { QStringLiteral("D/A/d"), "beside" },
            { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;

        DavTree &t = fx.remote();
        QString error;
        QVERIFY2(t.move(t.find(QStringLiteral("B/a.txt")), t.find(QStringLiteral("D/A")), QStringLiteral("e.md"), &error),
            qPrintable(error));
        QVERIFY(QDir(fx.local(QStringLiteral("D"))).removeRecursively());

        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(readFile(fx.local(QStringLiteral("D/A/e.md"))), QByteArray("moved content"));
        QCOMPARE(serverTree(fx.remote()).value(QStringLiteral("D/A/e.md")), QByteArray("moved content"));
    }

    // Found by seed 276 at 40 rounds: the server moves a folder onto the name
    // of a file it removed, while the local folder is kept for a conflict
    // copy inside; then it moves the folder back.
    // What comes back must be listed, not taken for the folder kept here.
    void serverFolderMovedBackOverFolderKeptForConflictCopy()
    {
        SyncFixture fx;
        TreeContents quiet = startFromServer(fx,
            { { QStringLiteral("D/d"), "d" },
            { QStringLiteral("D/e.md"), "e" },
            { QStringLiteral("C"), "a file first" },
            { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;
        quiet = keepAConflictCopyOf(fx, quiet, QStringLiteral("D/e.md"));
        if (QTest::currentTestFailed())
            return;

        // The file C goes and the folder takes its name: the local folder
        // cannot simply be renamed, its files move one by one.
        DavTree &t = fx.remote();
        QString error;
        QVERIFY2(t.remove(t.find(QStringLiteral("C")), &error), qPrintable(error));
        QVERIFY2(t.move(t.find(QStringLiteral("D")), t.root(), QStringLiteral("C"), &error), qPrintable(error));
        quiet = syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;

        QVERIFY2(t.move(t.find(QStringLiteral("C")), t.root(), QStringLiteral("D"), &error), qPrintable(error));
        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(readFile(fx.local(QStringLiteral("D/d"))), QByteArray("d"));
        QCOMPARE(readFile(fx.local(QStringLiteral("D/e.md"))), QByteArray("edited on the server"));
    }

    // Found by seeds 508 (12 rounds) and 97 (40 rounds): one side moves a
    // folder into a folder that the other side removes. Removed folders are
    // listed one after another, and the moved folder's own listing may be
    // done before the move shows up: nothing planned at its old place may go
    // ahead, nor the removal of its target.
    void folderMovedIntoAFolderRemovedOnTheOtherSide_data()
    {
        QTest::addColumn<bool>("movedOnServer");
        QTest::addColumn<bool>("copyInside");
        QTest::addColumn<bool>("serverFileInside");
        QTest::newRow("moved on the server, removed here") << true << false << false;
        QTest::newRow("moved on the server, removed here, a conflict copy inside") << true << true << false;
        QTest::newRow("moved here, removed on the server") << false << false << false;
        QTest::newRow("moved here, removed on the server, a new server file inside") << false << false << true;
    }

    void folderMovedIntoAFolderRemovedOnTheOtherSide()
    {
        QFETCH(bool, movedOnServer);
        QFETCH(bool, copyInside);
        QFETCH(bool, serverFileInside);

        SyncFixture fx;
        refuseRemovingEverything(fx);
        const TreeContents quiet = startFromServer(fx,
            { { QStringLiteral("B/A/a.txt"), "deep" },
            { QStringLiteral("B/b.txt"), "inside" },
            { QStringLiteral("D/c.bin"), "in the removed folder" },
            { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;

        DavTree &t = fx.remote();
        QString error;
        if (movedOnServer) {
            QVERIFY2(t.move(t.find(QStringLiteral("B")), t.find(QStringLiteral("D")), QStringLiteral("B"), &error), qPrintable(error));
            QVERIFY(QDir(fx.local(QStringLiteral("D"))).removeRecursively());
        } else {
            QVERIFY(QDir().rename(fx.local(QStringLiteral("B")), fx.local(QStringLiteral("D/B"))));
            QVERIFY2(t.remove(t.find(QStringLiteral("D")), &error), qPrintable(error));
        }
        if (serverFileInside)
            QVERIFY(fx.remote().putFile(QStringLiteral("B/A/new.bin"), "new on the server", 1700000100));
        const QString copy = QStringLiteral("A/a (conflicted copy 2023-11-14 221900).txt");
        if (copyInside)
            writeFile(fx.local(QStringLiteral("B/") + copy), "copy", 1700000100);

        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        const TreeContents server = serverTree(fx.remote());
        for (const auto &side : { localTree(fx.localPath), server }) {
            QCOMPARE(side.value(QStringLiteral("D/B/A/a.txt")), QByteArray("deep"));
            QCOMPARE(side.value(QStringLiteral("D/B/b.txt")), QByteArray("inside"));
            QVERIFY(!side.contains(QStringLiteral("D/c.bin")));
            QVERIFY(!side.contains(QStringLiteral("B/")));
            if (serverFileInside)
                QCOMPARE(side.value(QStringLiteral("D/B/A/new.bin")), QByteArray("new on the server"));
        }
        if (copyInside)
            QCOMPARE(readFile(fx.local(QStringLiteral("D/B/") + copy)), QByteArray("copy"));
    }

    // Found by seed 10 at 40 rounds: a folder is moved here and a file moved
    // out of it, and the server refuses the file's move. The file must go
    // back to where the server still has it, the folder's new place, and
    // its record with it; otherwise the server's copy is never seen again.
    void refusedMoveOutOfAFolderMovedInTheSameRun()
    {
        SyncFixture fx;
        const TreeContents quiet = startFromServer(fx,
            { { QStringLiteral("B/E/x.txt"), "x" },
            { QStringLiteral("A/y.txt"), "y" },
            { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;

        QVERIFY(QDir().rename(fx.local(QStringLiteral("B/E")), fx.local(QStringLiteral("A/C"))));
        QVERIFY(QDir().rename(fx.local(QStringLiteral("A/C/x.txt")), fx.local(QStringLiteral("A/d"))));
        FaultRule rule;
        rule.method = "MOVE";
        rule.path = QRegularExpression(QStringLiteral("/A/C/x\\.txt$"));
        rule.status = 409;
        rule.times = 1;
        fx.server->addFault(rule);

        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        const TreeContents local = localTree(fx.localPath);
        QVERIFY2(contentsOf(local).contains("x"), qPrintable(describeTree(local)));
    }

    // Found by seeds 384 and 41 (40 rounds): the server removes a folder
    // that is kept here for a conflict copy inside it. Once the copy is gone
    // too, the folder must go, although nothing above it changed on the
    // server; moved here with the folder above it, it reaches the server.
    void folderKeptForAConflictCopyGoesWithTheCopy_data()
    {
        QTest::addColumn<bool>("moveParent");
        QTest::addColumn<bool>("removeCopy");
        QTest::addColumn<bool>("onTheServer"); // the folder above is moved there, not here
        QTest::addColumn<QString>("kept"); // below the folder D that may move
        const QString inD = QStringLiteral("C");
        const QString deeper = QStringLiteral("X/C");
        QTest::newRow("copy removed") << false << true << false << inD;
        QTest::newRow("folder above moved") << true << false << false << inD;
        // Found in a soak (seed 753310): both in one round.
        QTest::newRow("folder above moved, copy removed") << true << true << false << inD;
        // Found in a soak (seed 8104951): the server moves a folder above
        // in the round the copy goes.
        QTest::newRow("folder above moved on the server, copy removed") << true << true << true << inD;
        QTest::newRow("folder two above moved on the server, copy removed") << true << true << true << deeper;
        QTest::newRow("folder two above moved here, copy removed") << true << true << false << deeper;
    }
    void folderKeptForAConflictCopyGoesWithTheCopy()
    {
        QFETCH(bool, moveParent);
        QFETCH(bool, removeCopy);
        QFETCH(bool, onTheServer);
        QFETCH(QString, kept);
        SyncFixture fx;
        TreeContents quiet = startFromServer(fx,
            { { QStringLiteral("D/") + kept + QStringLiteral("/a.txt"), "first" },
            { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;
        quiet = keepAConflictCopyOf(fx, quiet, QStringLiteral("D/") + kept + QStringLiteral("/a.txt"));
        if (QTest::currentTestFailed())
            return;
        QString error;
        QVERIFY2(fx.remote().remove(fx.remote().find(QStringLiteral("D/") + kept), &error), qPrintable(error));
        quiet = syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;

        const QString top = moveParent ? QStringLiteral("E") : QStringLiteral("D");
        if (moveParent && onTheServer)
            QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("D")), fx.remote().root(), top, &error), qPrintable(error));
        else if (moveParent)
            QVERIFY(QDir().rename(fx.local(QStringLiteral("D")), fx.local(top)));
        if (!removeCopy) {
            syncAndCheck(fx, quiet);
            if (QTest::currentTestFailed())
                return;
            QVERIFY(contentsOf(localTree(fx.localPath)).contains("edited here"));
            return;
        }

        const TreeContents local = localTree(fx.localPath);
        QStringList copies;
        for (auto it = local.cbegin(); it != local.cend(); ++it) {
            if (isConflictCopyPath(it.key()))
                copies.append(it.key());
        }
        QVERIFY2(!copies.isEmpty(), qPrintable(describeTree(local)));
        for (const auto &copy : copies)
            QVERIFY(QFile::remove(fx.local(copy)));

        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!QFileInfo::exists(fx.local(top + QLatin1Char('/') + kept)));
        QVERIFY(!QFileInfo::exists(fx.local(QStringLiteral("D"))) || top == QLatin1String("D"));
        QVERIFY(QFileInfo(fx.local(top)).isDir());
    }

    // A file moved or saved here into a folder the server removed, which
    // stays here only for a conflict copy in it: the folder goes back to the
    // server with the file, and a moved file keeps its file id. Found in a
    // soak (seed 7330437): a file moved into such a folder while a folder
    // above it was moved here in the same run, and the file's old folder
    // made a file.
    void fileMovedIntoAFolderKeptForAConflictCopy_data()
    {
        QTest::addColumn<bool>("savedAnew"); // a new file saved there, not moved in
        QTest::addColumn<QString>("folderAbove"); // "", "moved here", "moved there", "itself moved here"
        QTest::addColumn<bool>("oldFolderMadeAFile");
        const QString here = QStringLiteral("moved here");
        const QString there = QStringLiteral("moved there");
        QTest::newRow("moved in") << false << QString() << false;
        QTest::newRow("moved in, its old folder made a file") << false << QString() << true;
        QTest::newRow("moved in, the folder above moved here") << false << here << false;
        QTest::newRow("moved in, the folder above moved here, its old folder made a file") << false << here << true;
        QTest::newRow("moved in, the folder above moved there") << false << there << false;
        QTest::newRow("moved in, the folder itself moved here") << false << QStringLiteral("itself moved here") << false;
        QTest::newRow("saved anew") << true << QString() << false;
        QTest::newRow("saved anew, the folder above moved here") << true << here << false;
        QTest::newRow("saved anew, the folder above moved there") << true << there << false;
    }
    void fileMovedIntoAFolderKeptForAConflictCopy()
    {
        QFETCH(bool, savedAnew);
        QFETCH(QString, folderAbove);
        QFETCH(bool, oldFolderMadeAFile);
        SyncFixture fx;
        TreeContents quiet = startFromServer(fx,
            { { QStringLiteral("D/C/a.txt"), "first" },
            { QStringLiteral("S/f.txt"), "moved" },
            { QStringLiteral("B/keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;
        quiet = keepAConflictCopyOf(fx, quiet, QStringLiteral("D/C/a.txt"));
        if (QTest::currentTestFailed())
            return;
        QString error;
        DavTree &t = fx.remote();
        QVERIFY2(t.remove(t.find(QStringLiteral("D/C")), &error), qPrintable(error));
        quiet = syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(QFileInfo(fx.local(QStringLiteral("D/C"))).isDir());
        const quint64 fileId = t.find(QStringLiteral("S/f.txt"))->id;

        // The file goes into the kept folder where this side has it; after
        // the runs the folder is at `kept` on both sides.
        QString kept = QStringLiteral("D/C");
        if (folderAbove == QLatin1String("moved here")) {
            kept = QStringLiteral("B/E/C");
            QVERIFY(QDir().rename(fx.local(QStringLiteral("D")), fx.local(QStringLiteral("B/E"))));
        } else if (folderAbove == QLatin1String("itself moved here")) {
            kept = QStringLiteral("B/C");
            QVERIFY(QDir().rename(fx.local(QStringLiteral("D/C")), fx.local(kept)));
        } else if (folderAbove == QLatin1String("moved there")) {
            kept = QStringLiteral("B/E/C");
            QVERIFY2(t.move(t.find(QStringLiteral("D")), t.find(QStringLiteral("B")), QStringLiteral("E"), &error), qPrintable(error));
        }
        const QString localKept = folderAbove == QLatin1String("moved there") ? QStringLiteral("D/C") : kept;
        if (savedAnew) {
            writeFile(fx.local(localKept + QStringLiteral("/f.txt")), "saved anew", 1700000300);
        } else {
            QVERIFY(QDir().rename(fx.local(QStringLiteral("S/f.txt")), fx.local(localKept + QStringLiteral("/f.txt"))));
        }
        if (oldFolderMadeAFile) {
            QVERIFY(QDir(fx.local(QStringLiteral("S"))).removeRecursively());
            writeFile(fx.local(QStringLiteral("S")), "a file now", 1700000300);
        }

        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        const QString file = kept + QStringLiteral("/f.txt");
        const QByteArray content = savedAnew ? QByteArray("saved anew") : QByteArray("moved");
        QCOMPARE(readFile(fx.local(file)), content);
        QCOMPARE(t.readFile(file), content);
        if (!savedAnew)
            QCOMPARE(t.find(file)->id, fileId);
    }

    // Found by seed 34: the server removes a folder while a folder inside
    // it holds a conflict copy that only exists here.
    void serverRemovalKeepsLocalConflictCopiesDeepInside()
    {
        SyncFixture fx;
        refuseRemovingEverything(fx);
        QVERIFY(fx.remote().putFile(QStringLiteral("D/E/f.txt"), "first", 1700000000));
        QVERIFY(fx.remote().putFile(QStringLiteral("keep.txt"), "other", 1700000000));
        QVERIFY(fx.syncUntilStable());
        writeFile(fx.local(QStringLiteral("D/E/f.txt")), "edited here", 1700000100);
        QVERIFY(fx.remote().putFile(QStringLiteral("D/E/f.txt"), "edited on the server", 1700000200));
        QVERIFY(fx.syncUntilStable());
        QVERIFY(contentsOf(localTree(fx.localPath)).contains("edited here"));

        QString error;
        QVERIFY2(fx.remote().remove(fx.remote().find(QStringLiteral("D")), &error), qPrintable(error));
        QVERIFY(fx.syncUntilStable());

        const TreeContents local = localTree(fx.localPath);
        QVERIFY2(contentsOf(local).contains("edited here"), qPrintable(describeTree(local)));
        QVERIFY(!local.contains(QStringLiteral("D/E/f.txt")));
    }

    // Found by seed 100 of a longer soak: the server removes a folder that
    // is kept here for a conflict copy in it, while a folder below holds a
    // local edit. The kept folders must come back on the server too, or the
    // edit's folder cannot be created there and the runs never settle.
    void serverRemovalOfFolderKeptForConflictCopyKeepsEditDeeper_data()
    {
        QTest::addColumn<QString>("copyFolder");
        QTest::newRow("copy in the removed folder") << QStringLiteral("C");
        QTest::newRow("copy in a folder beside the edit") << QStringLiteral("C/D");
    }

    void serverRemovalOfFolderKeptForConflictCopyKeepsEditDeeper()
    {
        QFETCH(QString, copyFolder);
        const QString clashing = copyFolder + QStringLiteral("/a.txt");

        SyncFixture fx;
        refuseRemovingEverything(fx);
        QVERIFY(fx.remote().putFile(clashing, "first", 1700000000));
        QVERIFY(fx.remote().putFile(QStringLiteral("C/E/f.txt"), "deeper", 1700000000));
        QVERIFY(fx.remote().putFile(QStringLiteral("keep.txt"), "other", 1700000000));
        QVERIFY(fx.syncUntilStable());
        writeFile(fx.local(clashing), "edited here", 1700000100);
        QVERIFY(fx.remote().putFile(clashing, "edited on the server", 1700000200));
        QVERIFY(fx.syncUntilStable());

        writeFile(fx.local(QStringLiteral("C/E/f.txt")), "edit deeper down", 1700000300);
        QString error;
        QVERIFY2(fx.remote().remove(fx.remote().find(QStringLiteral("C")), &error), qPrintable(error));
        QVERIFY(fx.syncUntilStable());

        QCOMPARE(fx.remote().readFile(QStringLiteral("C/E/f.txt")), QByteArray("edit deeper down"));
        QCOMPARE(readFile(fx.local(QStringLiteral("C/E/f.txt"))), QByteArray("edit deeper down"));
        const TreeContents local = localTree(fx.localPath);
        QVERIFY2(contentsOf(local).contains("edited here"), qPrintable(describeTree(local)));
        QVERIFY(!local.contains(clashing));
    }

    // Found by seeds 124 and (at 30 rounds) 122 of a longer soak: a folder
    // the server removed stays here for a conflict copy in it; later a new
    // folder or file is made inside it here. The server lacks the folder it
    // goes into, which the journal still lists: the runs must find that out
    // and create both.
    void newEntryInsideFolderKeptForConflictCopyGoesUp_data()
    {
        QTest::addColumn<QString>("newFile");
        QTest::newRow("new folder") << QStringLiteral("A/A/B/e.md");
        QTest::newRow("new file") << QStringLiteral("A/A/e.md");
    }

    void newEntryInsideFolderKeptForConflictCopyGoesUp()
    {
        QFETCH(QString, newFile);
        SyncFixture fx;
        refuseRemovingEverything(fx);
        QVERIFY(fx.remote().putFile(QStringLiteral("A/A/f.txt"), "first", 1700000000));
        QVERIFY(fx.remote().putFile(QStringLiteral("A/g.txt"), "beside", 1700000000));
        QVERIFY(fx.remote().putFile(QStringLiteral("keep.txt"), "other", 1700000000));
        QVERIFY(fx.syncUntilStable());
        writeFile(fx.local(QStringLiteral("A/A/f.txt")), "edited here", 1700000100);
        QVERIFY(fx.remote().putFile(QStringLiteral("A/A/f.txt"), "edited on the server", 1700000200));
        QVERIFY(fx.syncUntilStable());
        QString error;
        QVERIFY2(fx.remote().remove(fx.remote().find(QStringLiteral("A/A")), &error), qPrintable(error));
        QVERIFY(fx.syncUntilStable());
        QVERIFY(QFileInfo(fx.local(QStringLiteral("A/A"))).isDir());

        writeFile(fx.local(newFile), "new here", 1700000300);
        QVERIFY(fx.syncUntilStable(6));
        QCOMPARE(fx.remote().readFile(newFile), QByteArray("new here"));
        const TreeContents local = localTree(fx.localPath);
        QVERIFY2(contentsOf(local).contains("edited here"), qPrintable(describeTree(local)));
    }
    // Found by seed 194 of a longer soak: a folder becomes a file here while
    // the server moves a file or a folder into that folder. The move counts
    // as a change there: the local file is kept as a conflict copy and the
    // folder comes back with what was moved into it.
    void serverMovesIntoFolderThatBecameAFileHere_data()
    {
        QTest::addColumn<QString>("source"); // what the server moves into A, as A/moved
        QTest::addColumn<QString>("content"); // path of the content below it
        QTest::newRow("a file") << QStringLiteral("B/a.txt") << QString();
        QTest::newRow("a folder") << QStringLiteral("B/E") << QStringLiteral("/e.md");
    }

    void serverMovesIntoFolderThatBecameAFileHere()
    {
        QFETCH(QString, source);
        QFETCH(QString, content);

        SyncFixture fx;
        refuseRemovingEverything(fx);
        QVERIFY(fx.remote().putFile(QStringLiteral("A/inner.txt"), "inside", 1700000000));
        QVERIFY(fx.remote().putFile(source + content, "moved content", 1700000000));
        const TreeContents quiet = startFromServer(fx,
            { { QStringLiteral("B/b.txt"), "stays" },
            { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;

        QVERIFY(QDir(fx.local(QStringLiteral("A"))).removeRecursively());
        writeFile(fx.local(QStringLiteral("A")), "now a file here", 1700000100);
        DavTree &t = fx.remote();
        QString error;
        QVERIFY2(t.move(t.find(source), t.find(QStringLiteral("A")), QStringLiteral("moved"), &error), qPrintable(error));

        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        const QString moved = QStringLiteral("A/moved") + content;
        QCOMPARE(readFile(fx.local(moved)), QByteArray("moved content"));
        QCOMPARE(fx.remote().readFile(moved), QByteArray("moved content"));
        const TreeContents local = localTree(fx.localPath);
        QVERIFY2(contentsOf(local).contains("now a file here"), qPrintable(describeTree(local)));
        QVERIFY(!QFileInfo::exists(fx.local(source)));
    }

    // Found by seeds 62 and 10 of a longer soak: the server removes a folder
    // that is kept here for a conflict copy in it; then the copy is moved
    // out, or a file is moved in, here. The folder must not stay here alone,
    // and what is moved into it must reach the server.
    void folderKeptForConflictCopyAfterServerRemoval_data()
    {
        QTest::addColumn<QString>("from"); // "copy": the conflict copy in D/A/C
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("folderStays");
        QTest::newRow("copy moved out") << QStringLiteral("copy") << QStringLiteral("D/d") << false;
        QTest::newRow("file moved in") << QStringLiteral("D/g.txt") << QStringLiteral("D/A/C/g.txt") << true;
        QTest::newRow("file moved in from a folder moved here")
            << QStringLiteral("E/F/g.txt") << QStringLiteral("D/A/C/g.txt") << true;
    }

    void folderKeptForConflictCopyAfterServerRemoval()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, folderStays);

        SyncFixture fx;
        refuseRemovingEverything(fx);
        TreeContents quiet = startFromServer(fx,
            { { QStringLiteral("D/A/C/f.txt"), "first" },
            { QStringLiteral("D/g.txt"), "beside" },
            { QStringLiteral("E/F/g.txt"), "further off" },
            { QStringLiteral("E/F/h.txt"), "stays in the moved folder" },
            { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;
        quiet = keepAConflictCopyOf(fx, quiet, QStringLiteral("D/A/C/f.txt"));
        if (QTest::currentTestFailed())
            return;
        QString error;
        QVERIFY2(fx.remote().remove(fx.remote().find(QStringLiteral("D/A/C")), &error), qPrintable(error));
        quiet = syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(QFileInfo(fx.local(QStringLiteral("D/A/C"))).isDir());

        QString source = from;
        if (from == QLatin1String("copy")) {
            const QStringList copies = QDir(fx.local(QStringLiteral("D/A/C"))).entryList(QDir::Files);
            QCOMPARE(copies.size(), 1);
            source = QStringLiteral("D/A/C/") + copies.first();
        } else if (from.startsWith(QLatin1String("E/F/"))) {
            // The folder holding the file is moved first, then the file out of it.
            QVERIFY(QDir().rename(fx.local(QStringLiteral("E/F")), fx.local(QStringLiteral("G"))));
            source = QStringLiteral("G/") + from.mid(4);
        }
        const QByteArray content = readFile(fx.local(source));
        QVERIFY(QDir().rename(fx.local(source), fx.local(to)));

        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(fx.remote().readFile(to), content);
        QCOMPARE(readFile(fx.local(to)), content);
        QCOMPARE(QFileInfo::exists(fx.local(QStringLiteral("D/A/C"))), folderStays);
        QCOMPARE(fx.remote().find(QStringLiteral("D/A/C")) != nullptr, folderStays);
        if (from.startsWith(QLatin1String("E/F/")))
            QCOMPARE(fx.remote().readFile(QStringLiteral("G/h.txt")), QByteArray("stays in the moved folder"));
    }

    // Found by seed 602 (20 rounds): here a file leaves a folder, another
    // file takes its name there, and the folder is then renamed. The file
    // that moved in must reach the server at the folder's new place, with
    // its content, and the one that moved out at its own new place; also
    // when both files have the same size and time, so that only the inode
    // tells them apart.
    void fileMovedOntoANameJustLeftInARenamedFolder_data()
    {
        QTest::addColumn<bool>("edited");
        QTest::addColumn<bool>("folderRenamed");
        QTest::newRow("edited, folder renamed") << true << true;
        QTest::newRow("unchanged, folder renamed") << false << true;
        QTest::newRow("edited, folder stays") << true << false;
        QTest::newRow("unchanged, folder stays") << false << false;
    }

    void fileMovedOntoANameJustLeftInARenamedFolder()
    {
        QFETCH(bool, edited);
        QFETCH(bool, folderRenamed);

        SyncFixture fx;
        const TreeContents quiet = startFromServer(fx,
            { { QStringLiteral("c.bin"), "outer" },
            { QStringLiteral("C/c.bin"), "inner" },
            { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;

        const QByteArray outer = edited ? QByteArray("outer, edited here") : QByteArray("outer");
        if (edited)
            writeFile(fx.local(QStringLiteral("c.bin")), outer);
        QVERIFY(QFile::rename(fx.local(QStringLiteral("C/c.bin")), fx.local(QStringLiteral("d"))));
        QVERIFY(QFile::rename(fx.local(QStringLiteral("c.bin")), fx.local(QStringLiteral("C/c.bin"))));
        const QString folder = folderRenamed ? QStringLiteral("A") : QStringLiteral("C");
        if (folderRenamed)
            QVERIFY(QDir().rename(fx.local(QStringLiteral("C")), fx.local(folder)));

        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(fx.remote().readFile(folder + QStringLiteral("/c.bin")), outer);
        QCOMPARE(fx.remote().readFile(QStringLiteral("d")), QByteArray("inner"));
        QVERIFY(!fx.remote().find(QStringLiteral("c.bin")));
        QCOMPARE(readFile(fx.local(folder + QStringLiteral("/c.bin"))), outer);
    }

    // Found by seed 7139 (20 rounds): the server renames a folder, then
    // inside it renames one file to a new name and a second file onto the
    // name the first one left. Both files must arrive here under their new
    // names with their own content.
    void serverRenamesOntoANameJustLeftInARenamedFolder_data()
    {
        QTest::addColumn<bool>("folderRenamed");
        QTest::addColumn<bool>("newFileAtTheOldName");
        QTest::newRow("folder renamed") << true << false;
        QTest::newRow("folder stays") << false << false;
        QTest::newRow("folder renamed, the second name taken again") << true << true;
    }

    void serverRenamesOntoANameJustLeftInARenamedFolder()
    {
        QFETCH(bool, folderRenamed);
        QFETCH(bool, newFileAtTheOldName);

        SyncFixture fx;
        const TreeContents quiet = startFromServer(fx,
            { { QStringLiteral("D/d"), "first" },
            { QStringLiteral("D/b.txt"), "second" },
            { QStringLiteral("keep.txt"), "other" } });
        if (QTest::currentTestFailed())
            return;

        DavTree &t = fx.remote();
        QString error;
        const QString folder = folderRenamed ? QStringLiteral("A") : QStringLiteral("D");
        if (folderRenamed)
            QVERIFY2(t.move(t.find(QStringLiteral("D")), t.root(), folder, &error), qPrintable(error));
        DavNode *dir = t.find(folder);
        QVERIFY2(t.move(t.find(folder + QStringLiteral("/d")), dir, QStringLiteral("e.md"), &error), qPrintable(error));
        QVERIFY2(t.move(t.find(folder + QStringLiteral("/b.txt")), dir, QStringLiteral("d"), &error), qPrintable(error));
        if (newFileAtTheOldName)
            QVERIFY(t.putFile(folder + QStringLiteral("/b.txt"), "third", 1700000300));

        syncAndCheck(fx, quiet);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(readFile(fx.local(folder + QStringLiteral("/e.md"))), QByteArray("first"));
        QCOMPARE(readFile(fx.local(folder + QStringLiteral("/d"))), QByteArray("second"));
        QCOMPARE(fx.remote().readFile(folder + QStringLiteral("/e.md")), QByteArray("first"));
        QCOMPARE(fx.remote().readFile(folder + QStringLiteral("/d")), QByteArray("second"));
    }
};

QTEST_GUILESS_MAIN(TestSyncRandomized)
#include "testsyncrandomized.moc"
