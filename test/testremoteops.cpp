/*
 * Runs sync items through the propagator against the fixture's server, then compares the server
 * tree, the item's status and the journal records with what each case expects. Every test builds
 * its own PropagatorFixture, so no state passes between tests. The order inside a test matters:
 * the server tree, local files, records and faults must be in place before run(), because run()
 * carries out the whole propagation and the checks read what it left behind. Table-driven tests
 * take their rows from the slot of the same name ending in _data, which Qt Test calls first.
 */
#include <QtTest>

#include "propagateremotemove.h"
#include "propagatorfixture.h"

using namespace VYC;
using namespace VYC::Test;

// Remote delete, move and folder creation against the test server.
class TestRemoteOps : public QObject
{
    Q_OBJECT

private slots:
    // Two records besides the target show how narrow the delete is: the parent folder must stay on
    // the server and the unrelated keep.txt must stay in the journal.
    void deleteRemovesTheServerFileAndItsRecord()
    {
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("dir/a.txt"), "a");
        f.makeLocalFile(QStringLiteral("keep.txt"), "k");
        f.recordLocalFile(QStringLiteral("keep.txt"));
        f.recordDirectory(QStringLiteral("dir"));
        // recordDirectory() also serves for file paths in these tests wherever the checks ask
        // merely whether a record exists, not what it holds.
        f.recordDirectory(QStringLiteral("dir/a.txt"));

        auto item = PropagatorFixture::item(QStringLiteral("dir/a.txt"), QUARN_INSTRUCTION_REMOVE, SyncFileItem::Up);
        QVERIFY(f.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QVERIFY(!f.remote()->find(QStringLiteral("dir/a.txt")));
        QVERIFY(f.remote()->find(QStringLiteral("dir")));
        QVERIFY(!recordOf(*f.journal, QStringLiteral("dir/a.txt")).isValid());
        QVERIFY(recordOf(*f.journal, QStringLiteral("keep.txt")).isValid());
    }

    // One request for the folder has to account for everything below it, on the server and in the
    // journal.
    void deleteOfAFolderDropsTheRecordsBelowIt()
    {
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("dir/sub/a.txt"), "a");
        f.recordDirectory(QStringLiteral("dir"));
        f.recordDirectory(QStringLiteral("dir/sub"));
        f.recordDirectory(QStringLiteral("dir/sub/a.txt"));
        // dir2 begins with the same letters as dir but is not below it. Matching records by the
        // bare prefix "dir" instead of "dir/" would drop this one as well.
        f.recordDirectory(QStringLiteral("dir2"));

        // The child comes as an item of its own, as well as being covered by its folder. It must
        // not cause a second DELETE, hence the request count of 1 below.
        QVERIFY(f.run({ PropagatorFixture::item(QStringLiteral("dir"), QUARN_INSTRUCTION_REMOVE, SyncFileItem::Up, ItemTypeDirectory),
            PropagatorFixture::item(QStringLiteral("dir/sub/a.txt"), QUARN_INSTRUCTION_REMOVE, SyncFileItem::Up) }));
        QVERIFY(!f.remote()->find(QStringLiteral("dir")));
        QCOMPARE(f.requestsWithMethod("DELETE").size(), 1);
        QVERIFY(!recordOf(*f.journal, QStringLiteral("dir")).isValid());
        QVERIFY(!recordOf(*f.journal, QStringLiteral("dir/sub/a.txt")).isValid());
        QVERIFY(recordOf(*f.journal, QStringLiteral("dir2")).isValid());
    }

    // Each row pairs a faulty reply with its outcome. The journal record may go only when the file
    // is known to be gone from the server; otherwise it stays.
    void deleteReplies_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("errorPart");
        QTest::addColumn<bool>("recordKept");
        QTest::addColumn<bool>("anotherSyncNeeded");

        // The file is already missing on the server, which is the state the delete wanted, so the
        // item succeeds and its record is dropped.
        QTest::newRow("404 counts as deleted") << QStringLiteral("status=404") << int(SyncFileItem::Success) << QString()
                                               << false << false;
        // A 2xx code alone is not enough: anything other than 204 may come from something that
        // never performed the delete, so the record is kept.
        QTest::newRow("200 from a proxy") << QStringLiteral("status=200") << int(SyncFileItem::NormalError)
                                          << QStringLiteral("Expected 204, but received \"200 OK\"") << true << false;
        // A lock is expected to pass, so this is the one row that also asks for another sync.
        QTest::newRow("423 locked") << QStringLiteral("status=423") << int(SyncFileItem::FileLocked) << QString() << true
                                    << true;
        QTest::newRow("412 precondition") << QStringLiteral("status=412") << int(SyncFileItem::SoftError) << QString()
                                          << true << false;
        QTest::newRow("500 server error") << QStringLiteral("status=500") << int(SyncFileItem::NormalError) << QString()
                                          << true << false;
        // No HTTP status arrives at all here, so the outcome has to come from the network error.
        QTest::newRow("connection dropped") << QStringLiteral("drop=0") << int(SyncFileItem::NormalError) << QString()
                                            << true << false;
    }

    void deleteReplies()
    {
        QFETCH(QString, fault);
        QFETCH(int, status);
        QFETCH(QString, errorPart);
        QFETCH(bool, recordKept);
        QFETCH(bool, anotherSyncNeeded);

        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("a.txt"), "a");
        f.recordDirectory(QStringLiteral("a.txt"));
        // A fault is a method, a regular expression for the path and the reply to give, separated
        // by spaces. For the first row the text is DELETE a\.txt$ status=404. The dot is escaped
        // and the end anchored so that no other path matches.
        f.addFault(QStringLiteral("DELETE a\\.txt$ ") + fault);

        auto item = PropagatorFixture::item(QStringLiteral("a.txt"), QUARN_INSTRUCTION_REMOVE, SyncFileItem::Up);
        // The result of run() is left unchecked because the rows mix success and failure; the
        // item's status tells them apart.
        f.run({ item });
        // Statuses travel through the table as int, which QFETCH handles without registering the
        // enum as a metatype.
        QCOMPARE(int(item->_status), status);
        // An empty errorPart means the row makes no claim about the message. The second argument
        // of QVERIFY2 prints the actual text when the match fails.
        if (!errorPart.isEmpty())
            QVERIFY2(item->_errorString.contains(errorPart), qPrintable(item->_errorString));
        QCOMPARE(recordOf(*f.journal, QStringLiteral("a.txt")).isValid(), recordKept);
        QCOMPARE(f.propagator->_anotherSyncNeeded, anotherSyncNeeded);
    }

    // Besides creating the folder, the upload must learn its file id and permissions at once,
    // since the record is checked for both right after the run.
    void mkdirCreatesTheFolderAndItsRecord()
    {
        PropagatorFixture f;
        QDir(f.localPath()).mkpath(QStringLiteral("new"));
        auto item = PropagatorFixture::item(QStringLiteral("new"), QUARN_INSTRUCTION_NEW, SyncFileItem::Up, ItemTypeDirectory);
        QVERIFY(f.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        const auto node = f.remote()->find(QStringLiteral("new"));
        QVERIFY(node && node->isDir);

        const auto rec = recordOf(*f.journal, QStringLiteral("new"));
        QVERIFY(rec.isValid());
        QVERIFY(rec.isDirectory());
        QVERIFY(!rec._fileId.isEmpty());
        // Comparing with the id of the server's own node proves that the id belongs to this
        // folder, which a check for a non-empty value would not.
        QCOMPARE(rec._fileId, f.remote()->fileIdOf(node).toUtf8());
        // The folder's etag is learnt by the next listing, after its contents went up.
        QVERIFY(rec._etag.isEmpty());
        // Null permissions mean unknown, so the record must already hold known ones even though
        // its etag is still empty.
        QVERIFY(!rec._remotePerm.isNull());
    }

    // WebDAV answers MKCOL on an existing collection with 405. The folder being there is what the
    // item wanted, so it must end in Success with a record, not in an error.
    void mkdirOfAnExistingFolderSucceeds()
    {
        PropagatorFixture f;
        f.remote()->mkpath(QStringLiteral("there"));
        QDir(f.localPath()).mkpath(QStringLiteral("there"));
        auto item = PropagatorFixture::item(QStringLiteral("there"), QUARN_INSTRUCTION_NEW, SyncFileItem::Up, ItemTypeDirectory);
        QVERIFY(f.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QVERIFY(recordOf(*f.journal, QStringLiteral("there")).isValid());
    }

    // Same idea as the delete table, but MKCOL has to be answered with 201, and there is no
    // recordKept column because none of these rows may leave a record.
    void mkdirReplies_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("errorPart");
        QTest::addColumn<bool>("anotherSyncNeeded");

        QTest::newRow("200 from a proxy") << QStringLiteral("status=200") << int(SyncFileItem::NormalError)
                                          << QStringLiteral("Expected 201, but received \"200 OK\"") << false;
        QTest::newRow("423 locked") << QStringLiteral("status=423") << int(SyncFileItem::FileLocked) << QString() << true;
        // The body names a server exception, with the doubled backslashes reaching the fault as
        // single ones. It must not change the outcome: the 503 is a NormalError and asks for no
        // further sync.
        QTest::newRow("503 whatever the body") << QStringLiteral("status=503 body=Sabre\\DAV\\Exception\\ServiceUnavailable")
                                               << int(SyncFileItem::NormalError) << QString() << false;
        QTest::newRow("412") << QStringLiteral("status=412") << int(SyncFileItem::SoftError) << QString() << false;
    }

    void mkdirReplies()
    {
        QFETCH(QString, fault);
        QFETCH(int, status);
        QFETCH(QString, errorPart);
        QFETCH(bool, anotherSyncNeeded);

        PropagatorFixture f;
        f.addFault(QStringLiteral("MKCOL new$ ") + fault);
        auto item = PropagatorFixture::item(QStringLiteral("new"), QUARN_INSTRUCTION_NEW, SyncFileItem::Up, ItemTypeDirectory);
        f.run({ item });
        // The propagator must report its end exactly once on failure too; a second signal or a
        // missing one would show up here.
        QCOMPARE(f.finishedCount, 1);
        QCOMPARE(int(item->_status), status);
        if (!errorPart.isEmpty())
            QVERIFY2(item->_errorString.contains(errorPart), qPrintable(item->_errorString));
        // A record would claim that the folder exists on the server, although the request failed.
        QVERIFY(!recordOf(*f.journal, QStringLiteral("new")).isValid());
        QCOMPARE(f.propagator->_anotherSyncNeeded, anotherSyncNeeded);
    }

    // A path cannot be a file and a folder at once, so the old file has to leave the server before
    // MKCOL can succeed.
    void mkdirOverAServerFileDeletesItFirst()
    {
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("thing"), "was a file");
        QDir(f.localPath()).mkpath(QStringLiteral("thing"));
        // For a type change the item carries the new type, here a directory, while the server
        // still holds the old one.
        auto item = PropagatorFixture::item(QStringLiteral("thing"), QUARN_INSTRUCTION_TYPE_CHANGE, SyncFileItem::Up, ItemTypeDirectory);
        QVERIFY(f.run({ item }));
        const auto node = f.remote()->find(QStringLiteral("thing"));
        QVERIFY(node && node->isDir);
        const auto log = f.server->requestLog();
        QStringList methods;
        for (const auto &r : log)
            methods << QString::fromLatin1(r.method);
        // indexOf() gives -1 when nothing matches, and -1 would pass the order check below, so the
        // presence of DELETE is checked first. A missing MKCOL fails the second check, as no valid
        // index is below -1.
        QVERIFY(methods.indexOf(QStringLiteral("DELETE")) >= 0);
        QVERIFY(methods.indexOf(QStringLiteral("DELETE")) < methods.indexOf(QStringLiteral("MKCOL")));
    }

    void moveRenamesOnTheServerAndRekeysTheRecord()
    {
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("a.txt"), "content");
        f.makeLocalFile(QStringLiteral("b.txt"), "content");
        // The record is filled in by hand because the test compares its checksum and size after
        // the move. The size of 7 is the length of "content".
        SyncJournalFileRecord rec;
        rec._path = "a.txt";
        rec._type = ItemTypeFile;
        rec._modtime = 1600000000;
        rec._fileSize = 7;
        rec._etag = "e1";
        rec._fileId = "fid";
        rec._checksumHeader = "SHA1:abcdef";
        QVERIFY(f.journal->setFileRecord(rec));

        auto item = PropagatorFixture::renameItem(QStringLiteral("a.txt"), QStringLiteral("b.txt"), SyncFileItem::Up);
        item->_size = 99; // what a listing claimed; the journal knows better
        QVERIFY(f.run({ item }));
        QCOMPARE(f.remote()->readFile(QStringLiteral("b.txt")), QByteArray("content"));
        QVERIFY(!f.remote()->find(QStringLiteral("a.txt")));

        QVERIFY(!recordOf(*f.journal, QStringLiteral("a.txt")).isValid());
        const auto moved = recordOf(*f.journal, QStringLiteral("b.txt"));
        QVERIFY(moved.isValid());
        QCOMPARE(moved._checksumHeader, QByteArray("SHA1:abcdef"));
        // Taking the size from the item would give 99 here, so this shows that the old record was
        // carried over to the new path.
        QCOMPARE(moved._fileSize, qint64(7));

        // No Overwrite header: the server decides on an existing target.
        const auto moves = f.requestsWithMethod("MOVE");
        QCOMPARE(moves.size(), 1);
        QVERIFY(moves.first().header("Overwrite").isEmpty());
        // The header holds the absolute path on the server, including the DAV root and the user's
        // folder, not a path relative to the sync root.
        QCOMPARE(moves.first().header("Destination"), QByteArray("/remote.php/dav/files/admin/b.txt"));
    }

    void moveDestinationIsPercentEncoded()
    {
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("a.txt"), "x");
        const QString target = QStringLiteral("Neue Ordner/Grüße #1.txt");
        // WebDAV refuses a MOVE into a collection that does not exist, so the target's parent must
        // be on the server first.
        f.remote()->mkpath(QStringLiteral("Neue Ordner"));
        f.makeLocalFile(target, "x");
        QVERIFY(f.run({ PropagatorFixture::renameItem(QStringLiteral("a.txt"), target, SyncFileItem::Up) }));
        QCOMPARE(f.remote()->readFile(target), QByteArray("x"));
        const auto moves = f.requestsWithMethod("MOVE");
        QCOMPARE(moves.size(), 1);
        // Each UTF-8 byte is escaped on its own: ü becomes %C3%BC and ß becomes %C3%9F. The space
        // turns into %20, and # into %23, since a bare # would start a URL fragment. The slash
        // between folder and file stays as it is.
        QCOMPARE(moves.first().header("Destination"),
            QByteArray("/remote.php/dav/files/admin/Neue%20Ordner/Gr%C3%BC%C3%9Fe%20%231.txt"));
    }

    // Moving a folder must also rewrite what the journal stores by path: the records below it and
    // the selective sync entries.
    void folderMoveCarriesItsChildrenAndSelectiveSync()
    {
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("A/B/x/f.txt"), "f");
        f.remote()->mkpath(QStringLiteral("A/BC"));
        // The local tree already has the new layout, because an upload rename repeats on the
        // server what has happened on disk.
        f.makeLocalFile(QStringLiteral("B2/x/f.txt"), "f");
        f.recordDirectory(QStringLiteral("A"));
        f.recordDirectory(QStringLiteral("A/B"));
        f.recordDirectory(QStringLiteral("A/B/x"));
        f.recordDirectory(QStringLiteral("A/B/x/f.txt"));
        // Entries end in a slash. A/B/x/ lies below the moved A/B and must follow it, whereas
        // A/BC/ merely shares its first letters and other/ has no relation to it.
        f.journal->setSelectiveSyncList(SyncJournalDb::BlackList,
            { QStringLiteral("A/B/x/"), QStringLiteral("A/BC/"), QStringLiteral("other/") });

        QVERIFY(f.run({
            PropagatorFixture::renameItem(QStringLiteral("A/B"), QStringLiteral("B2"), SyncFileItem::Up, ItemTypeDirectory),
            PropagatorFixture::renameItem(QStringLiteral("A/B/x"), QStringLiteral("B2/x"), SyncFileItem::Up, ItemTypeDirectory),
            PropagatorFixture::renameItem(QStringLiteral("A/B/x/f.txt"), QStringLiteral("B2/x/f.txt"), SyncFileItem::Up),
        }));

        // One MOVE for the folder; its children went along.
        QCOMPARE(f.requestsWithMethod("MOVE").size(), 1);
        QCOMPARE(f.remote()->readFile(QStringLiteral("B2/x/f.txt")), QByteArray("f"));
        QVERIFY(recordOf(*f.journal, QStringLiteral("B2")).isValid());
        QVERIFY(recordOf(*f.journal, QStringLiteral("B2/x/f.txt")).isValid());
        QVERIFY(!recordOf(*f.journal, QStringLiteral("A/B/x/f.txt")).isValid());

        bool ok = false;
        auto list = f.journal->getSelectiveSyncList(SyncJournalDb::BlackList, &ok);
        QVERIFY(ok);
        // The order in which the journal returns entries is not under test, so the list is sorted
        // before comparing.
        list.sort();
        // Replacing the leading A/B/ with B2/ turns A/B/x/ into B2/x/. A/BC/ does not start with
        // A/B/ and stays unchanged.
        QCOMPARE(list, (QStringList{ QStringLiteral("A/BC/"), QStringLiteral("B2/x/"), QStringLiteral("other/") }));
    }

    void failedMoveIsUndoneLocally_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("403") << QStringLiteral("status=403");
        QTest::newRow("connection dropped") << QStringLiteral("drop=0");
    }

    // When the server refuses the move, the local file goes back to its old name, so that disk,
    // journal and server agree on a.txt again.
    void failedMoveIsUndoneLocally()
    {
        QFETCH(QString, fault);
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("a.txt"), "server");
        f.makeLocalFile(QStringLiteral("b.txt"), "local");
        f.recordDirectory(QStringLiteral("a.txt"));
        f.addFault(QStringLiteral("MOVE a\\.txt$ ") + fault);

        auto item = PropagatorFixture::renameItem(QStringLiteral("a.txt"), QStringLiteral("b.txt"), SyncFileItem::Up);
        QVERIFY(!f.run({ item }));
        QVERIFY(item->_status != SyncFileItem::Success);
        // The server and local contents differ on purpose: reading "local" proves that b.txt was
        // renamed back rather than a.txt being downloaded.
        QCOMPARE(readFile(f.localPath(QStringLiteral("a.txt"))), QByteArray("local"));
        QVERIFY(!QFileInfo::exists(f.localPath(QStringLiteral("b.txt"))));
        QVERIFY(recordOf(*f.journal, QStringLiteral("a.txt")).isValid());
        QVERIFY(!recordOf(*f.journal, QStringLiteral("b.txt")).isValid());
    }

    // Undoing the rename would need the name a.txt, which another file now holds. The undo must
    // give way, so both local files survive with their own contents.
    void failedMoveNeverOverwritesANewFileAtTheOldName()
    {
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("a.txt"), "server");
        f.makeLocalFile(QStringLiteral("b.txt"), "renamed");
        // Created at the old name after discovery.
        f.makeLocalFile(QStringLiteral("a.txt"), "brand new");
        f.addFault(QStringLiteral("MOVE a\\.txt$ status=403"));

        QVERIFY(!f.run({ PropagatorFixture::renameItem(QStringLiteral("a.txt"), QStringLiteral("b.txt"), SyncFileItem::Up) }));
        QCOMPARE(readFile(f.localPath(QStringLiteral("a.txt"))), QByteArray("brand new"));
        QCOMPARE(readFile(f.localPath(QStringLiteral("b.txt"))), QByteArray("renamed"));
    }

    // WebDAV uses 204 for a MOVE that replaced an existing target, but the propagator accepts 201
    // alone. Any other code counts as a failure, and the record stays under the old name.
    void moveAnsweredWithTheWrongSuccessCode()
    {
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("a.txt"), "x");
        f.makeLocalFile(QStringLiteral("b.txt"), "x");
        f.recordDirectory(QStringLiteral("a.txt"));
        f.addFault(QStringLiteral("MOVE a\\.txt$ status=204"));
        auto item = PropagatorFixture::renameItem(QStringLiteral("a.txt"), QStringLiteral("b.txt"), SyncFileItem::Up);
        QVERIFY(!f.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::NormalError);
        QVERIFY2(item->_errorString.contains(QStringLiteral("Expected 201, but received \"204 No Content\"")),
            qPrintable(item->_errorString));
        QVERIFY(recordOf(*f.journal, QStringLiteral("a.txt")).isValid());
        QVERIFY(!recordOf(*f.journal, QStringLiteral("b.txt")).isValid());
    }

    // b.txt is never created locally, as if it vanished after the rename was found. The server
    // move still succeeds, but there is no file on disk for a new record to describe.
    void moveWhoseTargetIsGoneLocallyWritesNoRecord()
    {
        PropagatorFixture f;
        f.remote()->putFile(QStringLiteral("a.txt"), "x");
        f.recordDirectory(QStringLiteral("a.txt"));
        auto item = PropagatorFixture::renameItem(QStringLiteral("a.txt"), QStringLiteral("b.txt"), SyncFileItem::Up);
        QVERIFY(f.run({ item }));
        QCOMPARE(item->_status, SyncFileItem::Success);
        QVERIFY(!recordOf(*f.journal, QStringLiteral("b.txt")).isValid());
    }
};

// Starts the tests with a QCoreApplication, so no display is needed. The moc include that follows
// is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestRemoteOps)
#include "testremoteops.moc"
