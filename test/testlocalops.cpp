/*
 * Runs the propagator on short lists of items against real files and a real journal, both held by
 * a PropagatorFixture made anew in each test. A test usually writes files, records them so that
 * the journal holds what discovery saw, may change the disk afterwards, and then runs the item.
 * The order matters, because the difference between record and disk is how a later edit is
 * recognised. Afterwards the tests compare the item's status, the disk and the journal, since a
 * refused operation has to leave both file and record in place.
 */
#include <QtTest>

#include "configfile.h"
#include "propagatorfixture.h"
#include "quarn_exclude.h"
#include "utility.h"

using namespace VYC;
using namespace VYC::Test;

// Local remove, mkdir and rename: what they do to the disk and the journal.
class TestLocalOps : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A user's home folder exists: the trash of the home folder's volume
        // is the one in it, and the tests' files lie on that volume.
        QVERIFY(QDir().mkpath(QDir::homePath()));
    }

    void removeDeletesTheFileAndItsRecord_data()
    {
        QTest::addColumn<bool>("fileThere");
        QTest::newRow("file on disk") << true;
        QTest::newRow("file already gone") << false;
    }

    void removeDeletesTheFileAndItsRecord()
    {
        // The record is made while the file still exists, so in the second row the journal knows a
        // file the disk no longer has. That counts as a finished removal and the record goes too.
        QFETCH(bool, fileThere);
        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("a.txt"), "a");
        f.recordLocalFile(QStringLiteral("a.txt"));
        if (!fileThere)
            QVERIFY(QFile::remove(f.localPath(QStringLiteral("a.txt"))));

        auto item = PropagatorFixture::item(QStringLiteral("a.txt"), QUARN_INSTRUCTION_REMOVE, SyncFileItem::Down);
        QVERIFY(f.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QVERIFY(!QFileInfo::exists(f.localPath(QStringLiteral("a.txt"))));
        QVERIFY(!recordOf(*f.journal, QStringLiteral("a.txt")).isValid());
    }

    void removeKeepsAFileChangedSinceDiscovery()
    {
        PropagatorFixture f;
        // The record keeps 3 bytes at 1600000000. The later save has 11 bytes and a time 100
        // seconds on, so it differs from the record in both size and time.
        f.makeLocalFile(QStringLiteral("a.txt"), "old", 1600000000);
        f.recordLocalFile(QStringLiteral("a.txt"));
        // The user saves new content after the run looked at the file.
        f.makeLocalFile(QStringLiteral("a.txt"), "new content", 1600000100);

        auto item = PropagatorFixture::item(QStringLiteral("a.txt"), QUARN_INSTRUCTION_REMOVE, SyncFileItem::Down);
        QVERIFY(!f.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QCOMPARE(readFile(f.localPath(QStringLiteral("a.txt"))), QByteArray("new content"));
        QVERIFY(recordOf(*f.journal, QStringLiteral("a.txt")).isValid());
        // The removal was refused, so the kept file still has to be dealt with. The flag asks for
        // a further run to do that.
        QVERIFY(f.propagator->_anotherSyncNeeded);
    }

    // What discovery saw of a folder the server removed is in the journal.
    // Anything the user wrote or added there since is kept, with the whole
    // folder, for the next run to upload; what the exclude rules let go
    // with a folder does not hold it back.
    void removeOfAFolderKeepsWhatChangedSinceDiscovery_data()
    {
        // Relative to the sync folder. The first row overwrites a file that has a record, the
        // others create something the journal does not know.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("content"); // empty: a folder
        QTest::addColumn<bool>("kept");
        QTest::newRow("file edited") << QStringLiteral("d/sub/y.txt") << QByteArray("edited after discovery") << true;
        QTest::newRow("file added") << QStringLiteral("d/new.txt") << QByteArray("saved after discovery") << true;
        QTest::newRow("file added deeper") << QStringLiteral("d/sub/new.txt") << QByteArray("saved after discovery") << true;
        QTest::newRow("hidden file added") << QStringLiteral("d/.notes") << QByteArray("saved after discovery") << true;
        QTest::newRow("folder added") << QStringLiteral("d/sub/New") << QByteArray() << true;
        QTest::newRow("editor backup added") << QStringLiteral("d/x.txt~") << QByteArray("backup") << false;
        QTest::newRow("office lock file added") << QStringLiteral("d/sub/.~lock.y.txt#") << QByteArray("lock") << false;
    }

    void removeOfAFolderKeepsWhatChangedSinceDiscovery()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, content);
        QFETCH(bool, kept);

        PropagatorFixture f;
        ExcludedFiles excludes(f.localPath());
        // The path has to be added before the reload, which reads the patterns. The result is
        // checked here so that a list that did not load is not mistaken for a wrong removal in the
        // last two rows.
        excludes.addExcludeFilePath(ConfigFile::excludeFileFromSystem());
        QVERIFY(excludes.reloadExcludeFiles());
        // The fixture is given a pointer, so the list has to outlive the run below.
        f.excludes = &excludes;
        f.makeLocalFile(QStringLiteral("d/x.txt"), "x", 1600000000);
        f.makeLocalFile(QStringLiteral("d/sub/y.txt"), "y", 1600000000);
        // The folders get records as well as the files. The row that adds a folder shows that one
        // without a record counts as the user's and holds the removal back.
        f.recordDirectory(QStringLiteral("d"));
        f.recordDirectory(QStringLiteral("d/sub"));
        f.recordLocalFile(QStringLiteral("d/x.txt"));
        f.recordLocalFile(QStringLiteral("d/sub/y.txt"));
        // Empty content makes a folder. Otherwise the file is written with a time 100 seconds
        // after the recorded one, so the edited d/sub/y.txt goes from 1 byte at 1600000000 to 22
        // bytes at 1600000100.
        if (content.isEmpty())
            QVERIFY(QDir().mkpath(f.localPath(path)));
        else
            f.makeLocalFile(path, content, 1600000100);

        auto item = PropagatorFixture::item(QStringLiteral("d"), QUARN_INSTRUCTION_REMOVE, SyncFileItem::Down, ItemTypeDirectory);
        QCOMPARE(f.run({ item }), !kept);
        if (!kept) {
            QCOMPARE(item->_status, SyncFileItem::Success);
            QVERIFY(!QFileInfo::exists(f.localPath(QStringLiteral("d"))));
            QVERIFY(!recordOf(*f.journal, QStringLiteral("d/sub/y.txt")).isValid());
            return;
        }
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        // The message must name the very path that stopped the removal, written with the
        // platform's separators, so that the user can find it.
        QVERIFY2(item->_errorString.contains(QDir::toNativeSeparators(f.localPath(path))), qPrintable(item->_errorString));
        QCOMPARE(QFileInfo(f.localPath(path)).isDir(), content.isEmpty());
        if (!content.isEmpty())
            QCOMPARE(readFile(f.localPath(path)), content);
        // d/x.txt did not change, yet it stays with its record. One new or edited entry, even deep
        // in d/sub, keeps the folder whole instead of leaving it half deleted.
        QCOMPARE(readFile(f.localPath(QStringLiteral("d/x.txt"))), QByteArray("x"));
        QVERIFY(recordOf(*f.journal, QStringLiteral("d")).isValid());
        QVERIFY(recordOf(*f.journal, QStringLiteral("d/x.txt")).isValid());
        QVERIFY(f.propagator->_anotherSyncNeeded);
    }

    void typeChangeKeepsAFileChangedSinceDiscovery()
    {
        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("thing"), "old", 1600000000);
        f.recordLocalFile(QStringLiteral("thing"));
        f.makeLocalFile(QStringLiteral("thing"), "edited", 1600000100);
        // The server now has a folder where the journal has a file. Making way for the folder
        // would delete the edited file, so the item ends as a soft error with the edit intact.
        auto item = PropagatorFixture::item(QStringLiteral("thing"), QUARN_INSTRUCTION_TYPE_CHANGE, SyncFileItem::Down, ItemTypeDirectory);
        QVERIFY(!f.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QCOMPARE(readFile(f.localPath(QStringLiteral("thing"))), QByteArray("edited"));
    }

    void removeOfAFolderTakesItsTreeAndRecords()
    {
        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("d/x.txt"), "x");
        f.makeLocalFile(QStringLiteral("d/sub/y.txt"), "y");
        // d2 begins with the same letter as d but does not lie below it. Its file and record must
        // survive, which would fail if paths were matched by prefix without the slash.
        f.makeLocalFile(QStringLiteral("d2/z.txt"), "z");
        f.recordDirectory(QStringLiteral("d"));
        f.recordDirectory(QStringLiteral("d/sub"));
        f.recordLocalFile(QStringLiteral("d/x.txt"));
        f.recordLocalFile(QStringLiteral("d/sub/y.txt"));
        f.recordLocalFile(QStringLiteral("d2/z.txt"));

        // The folder's single item is enough: no items are passed for the files and the subfolder,
        // and their records have to go along with the folder's.
        QVERIFY(f.run({ PropagatorFixture::item(QStringLiteral("d"), QUARN_INSTRUCTION_REMOVE, SyncFileItem::Down, ItemTypeDirectory) }));
        QVERIFY(!QFileInfo::exists(f.localPath(QStringLiteral("d"))));
        QCOMPARE(readFile(f.localPath(QStringLiteral("d2/z.txt"))), QByteArray("z"));
        QVERIFY(!recordOf(*f.journal, QStringLiteral("d/sub/y.txt")).isValid());
        QVERIFY(!recordOf(*f.journal, QStringLiteral("d")).isValid());
        QVERIFY(recordOf(*f.journal, QStringLiteral("d2/z.txt")).isValid());
    }

    void removeWithTrashMovesItToTheTrash()
    {
        PropagatorFixture f;
        f.options._moveFilesToTrash = true;
        f.makeLocalFile(QStringLiteral("a.txt"), "a");
        f.recordLocalFile(QStringLiteral("a.txt"));
        auto item = PropagatorFixture::item(QStringLiteral("a.txt"), QUARN_INSTRUCTION_REMOVE, SyncFileItem::Down);
        QVERIFY(f.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QVERIFY(!QFileInfo::exists(f.localPath(QStringLiteral("a.txt"))));
        QVERIFY(!recordOf(*f.journal, QStringLiteral("a.txt")).isValid());
        // On the desktop systems that follow XDG, the home trash lies below the data folder and
        // keeps the trashed files themselves in its files subfolder.
        const QString trash = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
        // A pattern instead of the exact name, because a trashed file may get a changed name when
        // one of the same name is already there. The count of 1 below needs a trash with no
        // earlier match, hence the clearing at the end of the test.
        const QStringList inTrash = QDir(trash + QStringLiteral("/files")).entryList({ QStringLiteral("a*.txt") }, QDir::Files);
        QCOMPARE(inTrash.size(), 1);
        QCOMPARE(readFile(trash + QStringLiteral("/files/") + inTrash.first()), QByteArray("a"));
        QVERIFY(QDir(trash).removeRecursively());
    }

    void removeWithUnusableTrashKeepsFileAndRecord()
    {
        PropagatorFixture f;
        f.options._moveFilesToTrash = true;
        f.makeLocalFile(QStringLiteral("a.txt"), "a");
        f.recordLocalFile(QStringLiteral("a.txt"));
        f.makeLocalFile(QStringLiteral("not-a-folder"), "");
        const QByteArray oldDataHome = qgetenv("XDG_DATA_HOME");
        // The data folder now points at a regular file, so no trash folder can be made below it
        // and moving the file there has to fail.
        qputenv("XDG_DATA_HOME", QFile::encodeName(f.localPath(QStringLiteral("not-a-folder"))));
        auto item = PropagatorFixture::item(QStringLiteral("a.txt"), QUARN_INSTRUCTION_REMOVE, SyncFileItem::Down);
        const bool ok = f.run({ item });
        // Put back before the checks: a failing QVERIFY or QCOMPARE leaves the function at once,
        // and the following tests would inherit the broken data folder.
        qputenv("XDG_DATA_HOME", oldDataHome);
        QVERIFY(!ok);
        // A trash that cannot be used must not turn into a plain delete. The item fails, and both
        // the file and its record stay.
        QCOMPARE(item->_status, SyncFileItem::NormalError);
        QVERIFY2(item->_errorString.contains(QStringLiteral("trash")), qPrintable(item->_errorString));
        QCOMPARE(readFile(f.localPath(QStringLiteral("a.txt"))), QByteArray("a"));
        QVERIFY(recordOf(*f.journal, QStringLiteral("a.txt")).isValid());
    }

    void mkdir_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<QString>("inTheWay"); // "", "file" or "dir"
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("dirCreated");
        QTest::addColumn<bool>("conflictCopy");

        QTest::newRow("new") << int(QUARN_INSTRUCTION_NEW) << QString() << int(SyncFileItem::Success) << true << false;
        QTest::newRow("new, folder exists") << int(QUARN_INSTRUCTION_NEW) << QStringLiteral("dir")
                                            << int(SyncFileItem::Success) << true << false;
        // The type change replaces the file without keeping a copy. The file has no record here,
        // unlike the edited one in typeChangeKeepsAFileChangedSinceDiscovery().
        QTest::newRow("type change over a file") << int(QUARN_INSTRUCTION_TYPE_CHANGE) << QStringLiteral("file")
                                                 << int(SyncFileItem::Success) << true << false;
        // Conflict is the expected end here, not a failure: the folder is made, and the local file
        // lives on under its conflict name.
        QTest::newRow("conflict over a file") << int(QUARN_INSTRUCTION_CONFLICT) << QStringLiteral("file")
                                              << int(SyncFileItem::Conflict) << true << true;
        // A plain new folder does not expect a file in its place. It must fail without touching
        // the file, and no record may claim that the folder exists.
        QTest::newRow("new over a file fails") << int(QUARN_INSTRUCTION_NEW) << QStringLiteral("file")
                                               << int(SyncFileItem::NormalError) << false << false;
    }

    void mkdir()
    {
        QFETCH(int, instruction);
        QFETCH(QString, inTheWay);
        QFETCH(int, status);
        QFETCH(bool, dirCreated);
        QFETCH(bool, conflictCopy);

        PropagatorFixture f;
        // Fixed, because the name of a conflict copy is built from the file's modification time.
        // The test can then work out the expected name itself.
        const qint64 fileTime = 1500000000;
        if (inTheWay == QLatin1String("file"))
            f.makeLocalFile(QStringLiteral("p/d"), "local data", fileTime);
        else if (inTheWay == QLatin1String("dir"))
            QDir(f.localPath()).mkpath(QStringLiteral("p/d"));
        // The row with nothing in the way still needs the parent folder. In the other rows it is
        // there already, and mkpath accepts that.
        QDir(f.localPath()).mkpath(QStringLiteral("p"));

        auto item = PropagatorFixture::item(QStringLiteral("p/d"), static_cast<SyncInstructions>(instruction),
            instruction == QUARN_INSTRUCTION_CONFLICT ? SyncFileItem::None : SyncFileItem::Down, ItemTypeDirectory);
        // The result is not checked here, as the table mixes rows that succeed and one that fails.
        // The item's status tells them apart.
        f.run({ item });
        QCOMPARE(int(item->_status), status);
        QCOMPARE(QFileInfo(f.localPath(QStringLiteral("p/d"))).isDir(), dirCreated);

        const auto rec = recordOf(*f.journal, QStringLiteral("p/d"));
        QCOMPARE(rec.isValid(), dirCreated);

        // Worked out for each row, also those without a conflict, so that an unwanted copy would
        // be noticed there.
        const QString conflictName = Utility::makeConflictFileName(
            QStringLiteral("p/d"), Utility::qDateTimeFromTime_t(fileTime), QString());
        QCOMPARE(QFileInfo::exists(f.localPath(conflictName)), conflictCopy);
        if (conflictCopy) {
            QCOMPARE(readFile(f.localPath(conflictName)), QByteArray("local data"));
            // The journal files the conflict under the copy's path and leads back from it to the
            // original path p/d.
            const auto conflictRec = f.journal->conflictRecord(conflictName.toUtf8());
            QVERIFY(conflictRec.isValid());
            QCOMPARE(conflictRec.initialBasePath, QByteArray("p/d"));
        }
        if (status == SyncFileItem::NormalError)
            QCOMPARE(readFile(f.localPath(QStringLiteral("p/d"))), QByteArray("local data"));
    }

    void newLocalFolderGetsItsRecordAndTimeAfterItsContents()
    {
        PropagatorFixture f;
        auto dir = PropagatorFixture::item(QStringLiteral("d"), QUARN_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeDirectory);
        // Creating d/sub inside d sets the modification time of d to the present. The time from
        // the server therefore holds only if it is applied after the contents, and setting it when
        // d is made would fail the check below.
        dir->_modtime = 1400000000;
        dir->_etag = "server-etag";
        QVERIFY(f.run({ dir, PropagatorFixture::item(QStringLiteral("d/sub"), QUARN_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeDirectory) }));
        QCOMPARE(QFileInfo(f.localPath(QStringLiteral("d"))).lastModified().toSecsSinceEpoch(), qint64(1400000000));
        // The real etag replaces the placeholder once the contents are there.
        QCOMPARE(recordOf(*f.journal, QStringLiteral("d"))._etag, QByteArray("server-etag"));
    }

    void renameMovesTheFileAndItsRecord()
    {
        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("a.txt"), "data");
        SyncJournalFileRecord rec;
        rec._path = "a.txt";
        rec._type = ItemTypeFile;
        rec._modtime = 1600000000;
        rec._fileSize = 4;
        rec._etag = "e1";
        rec._fileId = "fid";
        // The test passes no checksum to the rename item, so finding this value under the new path
        // shows that it was carried over from the old record.
        rec._checksumHeader = "SHA1:0123";
        QVERIFY(f.journal->setFileRecord(rec));

        auto item = PropagatorFixture::renameItem(QStringLiteral("a.txt"), QStringLiteral("sub/b.txt"), SyncFileItem::Down);
        // The rename goes into another folder, which has to be there before the run because no
        // item in the list creates it.
        QDir(f.localPath()).mkpath(QStringLiteral("sub"));
        QVERIFY(f.run({ item }));
        QVERIFY(!QFileInfo::exists(f.localPath(QStringLiteral("a.txt"))));
        QCOMPARE(readFile(f.localPath(QStringLiteral("sub/b.txt"))), QByteArray("data"));
        QVERIFY(!recordOf(*f.journal, QStringLiteral("a.txt")).isValid());
        const auto moved = recordOf(*f.journal, QStringLiteral("sub/b.txt"));
        QVERIFY(moved.isValid());
        QCOMPARE(moved._checksumHeader, QByteArray("SHA1:0123"));
    }

    void renameNeverReplacesAnExistingTarget()
    {
        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("a.txt"), "a");
        f.makeLocalFile(QStringLiteral("b.txt"), "b");
        f.recordLocalFile(QStringLiteral("a.txt"));
        // b.txt exists on disk but has no record. The rename must notice it there and fail,
        // leaving both files and the record of a.txt as they were, since a plain overwrite would
        // lose the content of b.txt.
        auto item = PropagatorFixture::renameItem(QStringLiteral("a.txt"), QStringLiteral("b.txt"), SyncFileItem::Down);
        QVERIFY(!f.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::NormalError);
        QCOMPARE(readFile(f.localPath(QStringLiteral("a.txt"))), QByteArray("a"));
        QCOMPARE(readFile(f.localPath(QStringLiteral("b.txt"))), QByteArray("b"));
        QVERIFY(recordOf(*f.journal, QStringLiteral("a.txt")).isValid());
    }

    void folderRenameRekeysEverythingBelow()
    {
        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("A/x.txt"), "x");
        f.makeLocalFile(QStringLiteral("A/s/y.txt"), "y");
        f.recordDirectory(QStringLiteral("A"));
        f.recordDirectory(QStringLiteral("A/s"));
        f.recordLocalFile(QStringLiteral("A/x.txt"));
        f.recordLocalFile(QStringLiteral("A/s/y.txt"));
        // AB starts with the old folder name but is not inside A. Its record, and the AB/ entry in
        // the selective sync list, must keep their names when A becomes B.
        f.recordLocalFile(QStringLiteral("AB"));
        f.journal->setSelectiveSyncList(SyncJournalDb::BlackList, { QStringLiteral("A/s/"), QStringLiteral("AB/") });

        // The items below the folder come along as renames of their own,
        // already under the new name.
        auto below = [](const QString &oldPath, const QString &newPath, ItemType type) {
            // Source and target are both the new path, because renaming the parent has already
            // moved the entry on disk. The old path survives in _originalFile: A/x.txt arrives as
            // B/x.txt with A/x.txt as its original.
            auto i = PropagatorFixture::renameItem(newPath, newPath, SyncFileItem::Down, type);
            i->_originalFile = oldPath;
            return i;
        };
        // The parent comes first in the list. The items below it refer to paths under B, which do
        // not exist until A has been renamed.
        QVERIFY(f.run({
            PropagatorFixture::renameItem(QStringLiteral("A"), QStringLiteral("B"), SyncFileItem::Down, ItemTypeDirectory),
            below(QStringLiteral("A/s"), QStringLiteral("B/s"), ItemTypeDirectory),
            below(QStringLiteral("A/s/y.txt"), QStringLiteral("B/s/y.txt"), ItemTypeFile),
            below(QStringLiteral("A/x.txt"), QStringLiteral("B/x.txt"), ItemTypeFile),
        }));

        QCOMPARE(readFile(f.localPath(QStringLiteral("B/x.txt"))), QByteArray("x"));
        QCOMPARE(readFile(f.localPath(QStringLiteral("B/s/y.txt"))), QByteArray("y"));
        QVERIFY(!QFileInfo::exists(f.localPath(QStringLiteral("A"))));
        for (const auto &path : { QStringLiteral("B"), QStringLiteral("B/s"), QStringLiteral("B/x.txt"), QStringLiteral("B/s/y.txt") })
            QVERIFY2(recordOf(*f.journal, path).isValid(), qPrintable(path));
        for (const auto &path : { QStringLiteral("A"), QStringLiteral("A/s"), QStringLiteral("A/x.txt"), QStringLiteral("A/s/y.txt") })
            QVERIFY2(!recordOf(*f.journal, path).isValid(), qPrintable(path));
        QVERIFY(recordOf(*f.journal, QStringLiteral("AB")).isValid());

        bool ok = false;
        auto list = f.journal->getSelectiveSyncList(SyncJournalDb::BlackList, &ok);
        // Sorted so that the comparison does not depend on the order in which the journal returns
        // the entries. A/s/ has become B/s/, and AB/ is unchanged.
        list.sort();
        QCOMPARE(list, (QStringList{ QStringLiteral("AB/"), QStringLiteral("B/s/") }));
    }

    // Run with FERNWOLD_TEST_CASE_PRESERVING=1 (a separate CTest entry).
    void caseOnlyRenameIsNoClash()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("readme.txt"), "r");
        f.recordLocalFile(QStringLiteral("readme.txt"));
        // The two names differ just in case, so with case ignored the target seems to exist
        // already. What is found there is the source itself, which must not be taken for a clash.
        QVERIFY(f.run({ PropagatorFixture::renameItem(QStringLiteral("readme.txt"), QStringLiteral("README.txt"), SyncFileItem::Down) }));
        QCOMPARE(readFile(f.localPath(QStringLiteral("README.txt"))), QByteArray("r"));
        // Listing the folder shows the name as it is stored. Asking whether README.txt exists
        // would also succeed for readme.txt on a disk that ignores case.
        QCOMPARE(QDir(f.localPath()).entryList(QDir::Files), (QStringList{ QStringLiteral("README.txt") }));
    }

    void renameOntoACaseClashMakesACaseClashCopy()
    {
        if (!Utility::fsCasePreserving())
            QSKIP("needs FERNWOLD_TEST_CASE_PRESERVING=1");
        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("a.txt"), "renamed one", 1600000000);
        f.makeLocalFile(QStringLiteral("Other.txt"), "existing");
        f.recordLocalFile(QStringLiteral("a.txt"));
        // other.txt differs from the existing Other.txt in case alone. The two cannot share a disk
        // that ignores case, so the renamed file must go to a name of its own.
        auto item = PropagatorFixture::renameItem(QStringLiteral("a.txt"), QStringLiteral("other.txt"), SyncFileItem::Down);
        f.run({ item });
        QCOMPARE(item->_status, SyncFileItem::FileNameClash);
        QCOMPARE(readFile(f.localPath(QStringLiteral("Other.txt"))), QByteArray("existing"));
        // This holds on a disk that tells the two names apart. One that ignores case would answer
        // for Other.txt.
        QVERIFY(!QFileInfo::exists(f.localPath(QStringLiteral("other.txt"))));
        // The copy is found by the fixed part of its name, as the rest is not worked out here.
        // There must be exactly one, with the content of a.txt, so neither file is lost.
        const auto copies = QDir(f.localPath()).entryList({ QStringLiteral("*case clash from*") }, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(readFile(f.localPath(copies.first())), QByteArray("renamed one"));
    }
};

QTEST_GUILESS_MAIN(TestLocalOps)
#include "testlocalops.moc"
