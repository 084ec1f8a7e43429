/*
 * Checks the object that carries one file through a sync: how it sorts, which tab shows it, how it
 * is built from server properties, and how it converts to and from a journal record. Several tests
 * pair a _data function, whose rows hold input and expected output, with a function of the same
 * name that QtTest runs once for each row. Items are built in memory without a server or an
 * engine, and temporary directories supply the paths that the conversion to a journal record needs
 * for its inode. The tests share no state, so their order does not matter.
 */
#include <QtTest>

#include "syncfileitem.h"

#include <algorithm>
#include <sys/stat.h>

using namespace VYC;

using PropertyMap = QMap<QString, QString>;

namespace {

// Sets just the two fields the ordering tests depend on. With the default null target the item is
// no rename and sorts by its _file.
SyncFileItem itemAt(const QString &file, const QString &renameTarget = QString())
{
    SyncFileItem item;
    item._file = file;
    item._renameTarget = renameTarget;
    return item;
}

// The map holds one value for each key, so a name repeated in a row would silently keep its last
// value. Names left out stay absent, which lets a row tell a property the server did not send from
// one it sent empty.
PropertyMap props(std::initializer_list<std::pair<const char *, const char *>> list)
{
    PropertyMap map;
    for (const auto &p : list)
        map.insert(QString::fromUtf8(p.first), QString::fromUtf8(p.second));
    return map;
}

} // namespace

class TestSyncFileItem : public QObject
{
    Q_OBJECT

private slots:
    // The expected orders put '/' before the other characters used here, so that a directory is
    // followed at once by everything below it. Plain code unit order would not do this: space
    // (0x20), '-' (0x2D) and '.' (0x2E) are lower than '/' (0x2F) and would place siblings between
    // a directory and its contents.
    void directoryContentsSortRightAfterTheDirectory_data()
    {
        QTest::addColumn<QStringList>("input");
        QTest::addColumn<QStringList>("expected");

        // As plain strings these would sort to a, a-b, a.b, a/b, a/c, ab, with two siblings
        // between the directory a and its contents.
        QTest::newRow("separators")
            << QStringList{QStringLiteral("ab"), QStringLiteral("a.b"), QStringLiteral("a/c"), QStringLiteral("a-b"), QStringLiteral("a/b"), QStringLiteral("a")}
            << QStringList{QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("a/c"), QStringLiteral("a-b"), QStringLiteral("a.b"), QStringLiteral("ab")};
        // '-' comes just below '/' in code units and '0' (0x30) directly after it, so the siblings
        // test both sides of the separator.
        QTest::newRow("nested")
            << QStringList{QStringLiteral("foo0"), QStringLiteral("foo-bar"), QStringLiteral("foo/bar"), QStringLiteral("foo")}
            << QStringList{QStringLiteral("foo"), QStringLiteral("foo/bar"), QStringLiteral("foo-bar"), QStringLiteral("foo0")};
        // The directory a itself is not in the list, and the order must not depend on it. Entries
        // below it, even three levels down, still come before its sibling "a b".
        QTest::newRow("deep before sibling")
            << QStringList{QStringLiteral("a b"), QStringLiteral("a/x/y/z"), QStringLiteral("a/x")}
            << QStringList{QStringLiteral("a/x"), QStringLiteral("a/x/y/z"), QStringLiteral("a b")};
        // The code units are 0x42 for B, 0x62 for b and 0xE4 for ä, which gives this order. A
        // locale-aware comparison would usually place ä next to a, ahead of b.
        QTest::newRow("code units, not locale")
            << QStringList{QStringLiteral("b"), QString::fromUtf8("\xc3\xa4"), QStringLiteral("B")}
            << QStringList{QStringLiteral("B"), QStringLiteral("b"), QString::fromUtf8("\xc3\xa4")};
    }
    void directoryContentsSortRightAfterTheDirectory()
    {
        QFETCH(QStringList, input);
        QFETCH(QStringList, expected);

        SyncFileItemVector items;
        for (const auto &path : input) {
            auto item = SyncFileItemPtr::create();
            item->_file = path;
            items.append(item);
        }
        // The vector holds shared pointers, so this passes only if comparing two pointers compares
        // the items behind them and not their addresses.
        std::sort(items.begin(), items.end());
        QStringList sorted;
        for (const auto &item : qAsConst(items))
            sorted.append(item->_file);
        QCOMPARE(sorted, expected);
    }

    // std::sort needs a strict weak ordering; a comparison that is true for an item against itself
    // makes its behaviour undefined. The pair a and a/b is tried in both directions because one
    // path is a prefix of the other, where the special handling of '/' applies.
    void orderingIsStrict()
    {
        const auto a = itemAt(QStringLiteral("a"));
        const auto ab = itemAt(QStringLiteral("a/b"));
        QVERIFY(!(a < a));
        QVERIFY(a < ab);
        QVERIFY(!(ab < a));
    }

    void renameSortsAndStoresUnderItsTarget()
    {
        const auto renamed = itemAt(QStringLiteral("a"), QStringLiteral("z"));
        QCOMPARE(renamed.destination(), QStringLiteral("z"));
        // By its old name a the renamed item would sort before b, by its target z it sorts after
        // b. This holds only if the comparison uses the target.
        QVERIFY(itemAt(QStringLiteral("b")) < renamed);

        QTemporaryDir dir;
        // Nothing exists at this path in the new directory, which does not matter here: the check
        // is on the recorded path, which must be z. Under the old name the journal would describe
        // a file that is gone.
        const auto rec = renamed.toSyncJournalFileRecordWithInode(dir.filePath(QStringLiteral("z")));
        QCOMPARE(rec._path, QByteArray("z"));
    }

    // The two tabs are separate expectations because neither is the opposite of the other: a
    // restoration with text appears in both, a successful conflict in neither. The enum values
    // travel through the table as int and are cast back in the test.
    void tabsShowWhatTheUserMustSee_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<QString>("errorString");
        QTest::addColumn<bool>("hasError");
        QTest::addColumn<bool>("issues");
        QTest::addColumn<bool>("protocol");

        QTest::newRow("success") << int(SyncFileItem::Success) << int(QUARN_INSTRUCTION_NEW) << QString() << false << false << true;
        // Same status as the row above, but the conflict instruction keeps the item out of the
        // protocol tab.
        QTest::newRow("success of a conflict") << int(SyncFileItem::Success) << int(QUARN_INSTRUCTION_CONFLICT) << QString() << false << false << false;
        QTest::newRow("restoration with text") << int(SyncFileItem::Restoration) << int(QUARN_INSTRUCTION_NEW) << QStringLiteral("restored") << true << true << true;
        QTest::newRow("conflict") << int(SyncFileItem::Conflict) << int(QUARN_INSTRUCTION_CONFLICT) << QString() << false << true << false;
        // The status names no error here; the text in _errorString is enough to count as one and
        // to reach the issues tab.
        QTest::newRow("no status with text") << int(SyncFileItem::NoStatus) << int(QUARN_INSTRUCTION_NONE) << QStringLiteral("oops") << true << true << false;
        QTest::newRow("normal error") << int(SyncFileItem::NormalError) << int(QUARN_INSTRUCTION_SYNC) << QString() << true << true << false;
        QTest::newRow("fatal error") << int(SyncFileItem::FatalError) << int(QUARN_INSTRUCTION_SYNC) << QString() << true << true << false;
        QTest::newRow("soft error") << int(SyncFileItem::SoftError) << int(QUARN_INSTRUCTION_SYNC) << QString() << true << true << false;
        // A locked file is neither an error nor an issue, unlike the soft error above with the
        // same instruction; it is listed in the protocol tab.
        QTest::newRow("file locked") << int(SyncFileItem::FileLocked) << int(QUARN_INSTRUCTION_SYNC) << QString() << false << false << true;
    }
    void tabsShowWhatTheUserMustSee()
    {
        QFETCH(int, status);
        QFETCH(int, instruction);
        QFETCH(QString, errorString);

        SyncFileItem item;
        item._status = static_cast<SyncFileItem::Status>(status);
        item._instruction = static_cast<SyncInstructions>(instruction);
        item._errorString = errorString;
        // QTEST compares with the column of that name in the current row, which is why the three
        // expected values are not fetched above.
        QTEST(item.hasErrorStatus(), "hasError");
        QTEST(item.showInIssuesTab(), "issues");
        QTEST(item.showInProtocolTab(), "protocol");
    }

    void everyStatusSurvivesItsBitField()
    {
        // The status is stored in few bits; a value that does not fit would
        // come back as another status.
        SyncFileItem item;
        // Walks the numeric range between two named values, so it relies on NoStatus being the
        // lowest status and Success the highest. One added outside these bounds would go untested;
        // the loop over the item types below has the same limit.
        for (int s = SyncFileItem::NoStatus; s <= SyncFileItem::Success; ++s) {
            item._status = static_cast<SyncFileItem::Status>(s);
            QCOMPARE(int(item._status), s);
        }
        for (int t = ItemTypeFile; t <= ItemTypeVirtualFileDehydration; ++t) {
            item._type = static_cast<ItemType>(t);
            QCOMPARE(int(item._type), t);
        }
        item._direction = SyncFileItem::Down;
        QCOMPARE(item._direction, SyncFileItem::Down);
    }

    // A row gives just the properties it is about. For the rest it expects the defaults: a plain
    // file, size and modtime 0, empty etag and checksum, and a null permission set.
    void fromPropertiesReadsAListingEntry_data()
    {
        QTest::addColumn<PropertyMap>("properties");
        QTest::addColumn<int>("type");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("modtime");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("checksum");
        QTest::addColumn<QByteArray>("permissions"); // stored form; "null" for none

        // The quotes around the etag are dropped, and the HTTP date turns into seconds since 1970
        // in UTC: 15 November 1994, 08:12:31 is 784887151.
        QTest::newRow("plain file")
            << props({{"resourcetype", ""}, {"size", "123"}, {"getetag", "\"abc\""},
                   {"getlastmodified", "Tue, 15 Nov 1994 08:12:31 GMT"}, {"permissions", "WDNV"}})
            << int(ItemTypeFile) << qint64(123) << qint64(784887151) << QByteArray("abc") << QByteArray() << QByteArray("WDNV");
        // 5368709120 is 5 * 2^30. Cut to 32 bits anywhere on the way it would come out as
        // 1073741824.
        QTest::newRow("file above 4 GiB")
            << props({{"resourcetype", ""}, {"size", "5368709120"}})
            << int(ItemTypeFile) << qint64(5368709120) << qint64(0) << QByteArray() << QByteArray() << QByteArray("null");
        QTest::newRow("collection ignores size")
            << props({{"resourcetype", "<d:collection/>"}, {"size", "999"}})
            << int(ItemTypeDirectory) << qint64(0) << qint64(0) << QByteArray() << QByteArray() << QByteArray("null");
        // The text has to be a number as a whole. Stopping at the first letter would give 12, a
        // believable but false size, so the result is 0.
        QTest::newRow("unparsable size")
            << props({{"resourcetype", ""}, {"size", "12abc"}})
            << int(ItemTypeFile) << qint64(0) << qint64(0) << QByteArray() << QByteArray() << QByteArray("null");
        QTest::newRow("unparsable date keeps 0")
            << props({{"getlastmodified", "yesterday"}})
            << int(ItemTypeFile) << qint64(0) << qint64(0) << QByteArray() << QByteArray() << QByteArray("null");
        // No permissions are sent, yet the share types alone make the permission set non-null,
        // with S as its one entry.
        QTest::newRow("share types alone")
            << props({{"share-types", "0"}})
            << int(ItemTypeFile) << qint64(0) << qint64(0) << QByteArray() << QByteArray() << QByteArray("S");
        // Permissions that are present but empty are stored as a single space, which keeps them
        // apart from permissions the server did not send.
        QTest::newRow("empty permissions are not null")
            << props({{"permissions", ""}})
            << int(ItemTypeFile) << qint64(0) << qint64(0) << QByteArray() << QByteArray() << QByteArray(" ");
        // The W/ prefix, the quotes and the -gzip suffix all go, so the value equals the plain
        // etag "abc".
        QTest::newRow("weak gzip etag")
            << props({{"getetag", "W/\"abc-gzip\""}})
            << int(ItemTypeFile) << qint64(0) << qint64(0) << QByteArray("abc") << QByteArray() << QByteArray("null");
        // MD5 comes first in the list, yet SHA1 is chosen: the choice goes by the kind of checksum
        // and not by its position.
        QTest::newRow("best checksum")
            << props({{"checksums", "MD5:aa SHA1:bb"}})
            << int(ItemTypeFile) << qint64(0) << qint64(0) << QByteArray() << QByteArray("SHA1:bb") << QByteArray("null");
    }
    void fromPropertiesReadsAListingEntry()
    {
        // The alias is needed inside this macro: the comma in QMap<QString, QString> would split
        // the type into two macro arguments.
        QFETCH(PropertyMap, properties);
        QFETCH(QByteArray, permissions);

        const auto item = SyncFileItem::fromProperties(QStringLiteral("dir/f"), properties);
        QCOMPARE(item->_file, QStringLiteral("dir/f"));
        QCOMPARE(item->_originalFile, QStringLiteral("dir/f"));
        QTEST(int(item->_type), "type");
        QTEST(item->_size, "size");
        QTEST(item->_modtime, "modtime");
        QTEST(item->_etag, "etag");
        QTEST(item->_checksumHeader, "checksum");
        // Rows without permissions are checked with isNull() instead of the stored form, so a set
        // that is present but empty cannot pass for a missing one.
        if (permissions == "null") {
            QVERIFY(item->_remotePerm.isNull());
        } else {
            QCOMPARE(item->_remotePerm.toDbValue(), permissions);
        }
        // Must hold in every row. It matters most for the one with share types alone, where S
        // comes from no permissions property and both sides must be true.
        QCOMPARE(item->_isShared, item->_remotePerm.hasPermission(RemotePermissions::Shared));
        QCOMPARE(item->_instruction, QUARN_INSTRUCTION_NONE);
        QCOMPARE(item->_direction, SyncFileItem::None);
    }

    void fromPropertiesReadsLockAndEncryption()
    {
        const auto item = SyncFileItem::fromProperties(QStringLiteral("f"),
            props({{"is-encrypted", "1"}, {"lock", "1"}, {"lock-owner", "alice"},
                {"lock-owner-displayname", "Alice"}, {"lock-owner-editor", "office"},
                {"lock-owner-type", "1"}, {"lock-time", "1700000000"}, {"lock-timeout", "1800"},
                {"id", "00012345abc"}}));
        // The listing has just a flag, and a set flag maps to the migrated state, not to plain
        // Encrypted.
        QCOMPARE(item->_e2eEncryptionStatus, EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV1_2);
        QVERIFY(item->isEncrypted());
        QCOMPARE(item->_locked, SyncFileItem::LockStatus::LockedItem);
        QCOMPARE(item->_lockOwnerId, QStringLiteral("alice"));
        QCOMPARE(item->_lockOwnerDisplayName, QStringLiteral("Alice"));
        QCOMPARE(item->_lockEditorApp, QStringLiteral("office"));
        // The number 1 on the wire is AppLock; the round trip below covers 2, which is TokenLock.
        QCOMPARE(item->_lockOwnerType, SyncFileItem::LockOwnerType::AppLock);
        QCOMPARE(item->_lockTime, qint64(1700000000));
        QCOMPARE(item->_lockTimeout, qint64(1800));
        QCOMPARE(item->_fileId, QByteArray("00012345abc"));

        const auto plain = SyncFileItem::fromProperties(QStringLiteral("f"),
            props({{"is-encrypted", "0"}, {"lock", "0"}, {"lock-time", "soon"}}));
        QVERIFY(!plain->isEncrypted());
        QCOMPARE(plain->_locked, SyncFileItem::LockStatus::UnlockedItem);
        // A lock time that is no number becomes 0, as an unparsable size does.
        QCOMPARE(plain->_lockTime, qint64(0));
    }

    // Fills a record with mostly distinct, non-default values, turns it into an item and back, and
    // compares. A field dropped or swapped in either direction then shows up; equal or default
    // values, such as the same number for lock time and timeout, could hide it.
    void journalRecordRoundTrip()
    {
        SyncJournalFileRecord rec;
        rec._path = QString::fromUtf8("d\xc3\xa4/f.txt").toUtf8();
        rec._inode = 42;
        rec._modtime = 1600000000;
        rec._type = ItemTypeFile;
        rec._etag = "etag1";
        rec._fileId = "00000001oc";
        // Above 2^32 (4294967296), so a 32-bit step in either conversion would change it. The
        // share state timestamp below is too large for 32 bits as well.
        rec._fileSize = 6000000000LL;
        rec._remotePerm = RemotePermissions::fromServerString(QStringLiteral("WDNVS"));
        rec._ignoredChildrenRemote = true;
        rec._checksumHeader = "SHA1:abcd";
        rec._e2eMangledName = "mangled";
        rec._encryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV1_2;
        rec._lockstate._locked = true;
        rec._lockstate._lockOwnerDisplayName = QStringLiteral("Bob");
        rec._lockstate._lockOwnerId = QStringLiteral("bob");
        rec._lockstate._lockOwnerType = 2;
        rec._lockstate._lockOwnerEditor = QStringLiteral("editor");
        rec._lockstate._lockTime = 11;
        rec._lockstate._lockTimeout = 22;
        rec._isShared = true;
        rec._sharedByMe = true;
        rec._lastShareStateFetchedTimestamp = 1600000000123;

        const auto item = SyncFileItem::fromSyncJournalFileRecord(rec);
        QCOMPARE(item->_file, rec.path());
        QCOMPARE(item->_size, qint64(6000000000LL));
        QCOMPARE(item->_serverHasIgnoredFiles, true);
        QCOMPARE(item->_encryptedFileName, QStringLiteral("mangled"));
        QCOMPARE(item->_lockOwnerType, SyncFileItem::LockOwnerType::TokenLock);
        QCOMPARE(item->_locked, SyncFileItem::LockStatus::LockedItem);

        // The local file is gone: the record keeps the item's inode.
        QTemporaryDir dir;
        const auto back = item->toSyncJournalFileRecordWithInode(dir.filePath(QStringLiteral("missing")));
        QCOMPARE(back, rec); // the fields that decide whether an item changed
        // Equality covers a part of the record, so the other fields are compared one by one from
        // here on. A new field outside that comparison needs its own line.
        QCOMPARE(back._e2eMangledName, rec._e2eMangledName);
        QCOMPARE(back._encryptionStatus, rec._encryptionStatus);
        QCOMPARE(back._lockstate._locked, true);
        QCOMPARE(back._lockstate._lockOwnerDisplayName, rec._lockstate._lockOwnerDisplayName);
        QCOMPARE(back._lockstate._lockOwnerId, rec._lockstate._lockOwnerId);
        QCOMPARE(back._lockstate._lockOwnerType, rec._lockstate._lockOwnerType);
        QCOMPARE(back._lockstate._lockOwnerEditor, rec._lockstate._lockOwnerEditor);
        QCOMPARE(back._lockstate._lockTime, rec._lockstate._lockTime);
        QCOMPARE(back._lockstate._lockTimeout, rec._lockstate._lockTimeout);
        QCOMPARE(back._isShared, true);
        QCOMPARE(back._sharedByMe, true);
        QCOMPARE(back._lastShareStateFetchedTimestamp, rec._lastShareStateFetchedTimestamp);
    }

    void journalRecordTakesTheCurrentInode()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        struct stat st;
        QCOMPARE(::stat(path.toLocal8Bit().constData(), &st), 0);

        SyncFileItem item;
        item._file = QStringLiteral("f");
        // A stale inode on purpose. Since the file exists, the record must take the number that
        // stat() reports and not this one, in contrast to the missing file in the round trip.
        item._inode = 1;
        QCOMPARE(item.toSyncJournalFileRecordWithInode(path)._inode, quint64(st.st_ino));
    }

    // The journal holds what is on disk once the item is done: after a download that is a plain
    // file, after a dehydration a virtual one. Types that are no transition pass through
    // unchanged.
    void virtualFileTransitionsAreStoredAsTheirEndState_data()
    {
        QTest::addColumn<int>("itemType");
        QTest::addColumn<int>("storedType");
        QTest::newRow("download") << int(ItemTypeVirtualFileDownload) << int(ItemTypeFile);
        QTest::newRow("dehydration") << int(ItemTypeVirtualFileDehydration) << int(ItemTypeVirtualFile);
        QTest::newRow("virtual") << int(ItemTypeVirtualFile) << int(ItemTypeVirtualFile);
        QTest::newRow("directory") << int(ItemTypeDirectory) << int(ItemTypeDirectory);
    }
    void virtualFileTransitionsAreStoredAsTheirEndState()
    {
        QFETCH(int, itemType);
        SyncFileItem item;
        item._file = QStringLiteral("f");
        item._type = static_cast<ItemType>(itemType);
        QTemporaryDir dir;
        QTEST(int(item.toSyncJournalFileRecordWithInode(dir.filePath(QStringLiteral("f")))._type), "storedType");
    }

    // Three columns are needed because the mapping is not one to one: EncryptedMigratedV1_2Invalid
    // reads as Encrypted and is written back as Encrypted, so a round trip changes the stored
    // value.
    void encryptionStateMapsBothWays_data()
    {
        using J = EncryptionStatusEnums::JournalDbEncryptionStatus;
        using I = EncryptionStatusEnums::ItemEncryptionStatus;
        QTest::addColumn<J>("stored");
        QTest::addColumn<I>("item");
        QTest::addColumn<J>("writtenBack");
        QTest::newRow("not encrypted") << J::NotEncrypted << I::NotEncrypted << J::NotEncrypted;
        QTest::newRow("encrypted") << J::Encrypted << I::Encrypted << J::Encrypted;
        QTest::newRow("failed migration") << J::EncryptedMigratedV1_2Invalid << I::Encrypted << J::Encrypted;
        QTest::newRow("migrated") << J::EncryptedMigratedV1_2 << I::EncryptedMigratedV1_2 << J::EncryptedMigratedV1_2;
        // 7 is cast in as a number outside the known states; it has to fall back to NotEncrypted
        // instead of being carried along.
        QTest::newRow("unknown value") << static_cast<J>(7) << I::NotEncrypted << J::NotEncrypted;
    }
    void encryptionStateMapsBothWays()
    {
        using J = EncryptionStatusEnums::JournalDbEncryptionStatus;
        using I = EncryptionStatusEnums::ItemEncryptionStatus;
        QFETCH(J, stored);
        QFETCH(I, item);
        // The mapping is checked by itself first and then through a whole record, so a failure
        // tells whether the function or its use is wrong.
        QCOMPARE(itemEncryptionStatusFromJournal(stored), item);

        SyncJournalFileRecord rec;
        rec._path = "f";
        rec._encryptionStatus = stored;
        const auto fromRec = SyncFileItem::fromSyncJournalFileRecord(rec);
        QCOMPARE(fromRec->_e2eEncryptionStatus, item);
        QTemporaryDir dir;
        QTEST(fromRec->toSyncJournalFileRecordWithInode(dir.filePath(QStringLiteral("f")))._encryptionStatus, "writtenBack");
    }
};

// Creates a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestSyncFileItem)
#include "testsyncfileitem.moc"
