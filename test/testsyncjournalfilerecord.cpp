/*
 * Pins the enum numbers behind stored values, the conversions between journal and item encryption
 * status, and what a SyncJournalFileRecord derives from its fields. A slot ending in _data fills a
 * table, and QtTest then calls the slot of the same name without the suffix once per row. Records
 * are built inside the test that uses them, so the tests share no state and can run in any order.
 */
#include <QtTest>

#include "encryptionstatusenums.h"
#include "pinstate.h"
#include "quarnenums.h"
#include "quarnfilestat.h"
#include "syncjournalfilerecord.h"

using namespace VYC;
using namespace VYC::EncryptionStatusEnums;

class TestSyncJournalFileRecord : public QObject
{
    Q_OBJECT

private slots:
    // Log lines print these enums by name; the stored values never change.
    void enumsCarryNamesForTheirStoredValues_data()
    {
        // valueToKey() returns a null pointer for a number the enum lacks. QByteArray turns that
        // into an empty array, so a removed value shows up as a failed comparison, not a crash.
        QTest::addColumn<QByteArray>("printed");
        QTest::addColumn<QByteArray>("name");

        const auto itemType = QMetaEnum::fromType<ItemType>();
        // Bare numbers are used on purpose. With enumerators here, a renumbering would change both
        // sides together and the test would still pass while existing stored values changed
        // meaning.
        QTest::newRow("file") << QByteArray(itemType.valueToKey(0)) << QByteArray("ItemTypeFile");
        QTest::newRow("directory") << QByteArray(itemType.valueToKey(2)) << QByteArray("ItemTypeDirectory");
        QTest::newRow("dehydration") << QByteArray(itemType.valueToKey(6)) << QByteArray("ItemTypeVirtualFileDehydration");

        const auto instr = QMetaEnum::fromType<SyncInstructions>();
        // 2048 and 4096 are the single bits 1 << 11 and 1 << 12.
        QTest::newRow("eval rename") << QByteArray(instr.valueToKey(2048)) << QByteArray("QUARN_INSTRUCTION_EVAL_RENAME");
        QTest::newRow("case clash") << QByteArray(instr.valueToKey(4096)) << QByteArray("QUARN_INSTRUCTION_CASE_CLASH_CONFLICT");

        const auto status = QMetaEnum::fromType<quarn_status_codes_e>();
        QTest::newRow("status ok") << QByteArray(status.valueToKey(0)) << QByteArray("QUARN_STATUS_OK");
        QTest::newRow("status last") << QByteArray(status.valueToKey(1052)) << QByteArray("QUARN_STATUS_INDIVIDUAL_CANNOT_ENCODE");

        const auto pin = QMetaEnum::fromType<PinState>();
        QTest::newRow("pin online") << QByteArray(pin.valueToKey(2)) << QByteArray("OnlineOnly");
        const auto avail = QMetaEnum::fromType<VfsItemAvailability>();
        QTest::newRow("availability mixed") << QByteArray(avail.valueToKey(2)) << QByteArray("Mixed");
        const auto db = QMetaEnum::fromType<JournalDbEncryptionStatus>();
        QTest::newRow("db migrated") << QByteArray(db.valueToKey(3)) << QByteArray("EncryptedMigratedV1_2");
    }
    void enumsCarryNamesForTheirStoredValues()
    {
        QFETCH(QByteArray, printed);
        QFETCH(QByteArray, name);
        QCOMPARE(printed, name);
    }

    void instructionsListInTheirOwnOrder()
    {
        // key(i) takes a position in the declaration, not a value: QUARN_INSTRUCTION_EVAL_RENAME
        // has the value 2048 but sits at index 4. Adding, removing or moving an enumerator can
        // therefore fail this test even if the numbers stay the same.
        const auto instr = QMetaEnum::fromType<SyncInstructions>();
        QCOMPARE(instr.keyCount(), 14);
        QCOMPARE(QByteArray(instr.key(4)), QByteArray("QUARN_INSTRUCTION_EVAL_RENAME"));
        QCOMPARE(QByteArray(instr.key(5)), QByteArray("QUARN_INSTRUCTION_NEW"));
    }

    void encryptionStatusConvertsBetweenItemAndJournal_data()
    {
        // Held as int so that a row can carry a number such as 9 that stands for an unknown
        // status.
        QTest::addColumn<int>("stored");
        QTest::addColumn<ItemEncryptionStatus>("item");

        QTest::newRow("not encrypted") << 0 << ItemEncryptionStatus::NotEncrypted;
        QTest::newRow("encrypted") << 1 << ItemEncryptionStatus::Encrypted;
        // 1 and 2 both read as Encrypted, so the mapping cannot be reversed: a stored 2 that is
        // read and converted back with toDbEncryptionStatus() becomes 1.
        QTest::newRow("failed migration reads as encrypted") << 2 << ItemEncryptionStatus::Encrypted;
        QTest::newRow("migrated") << 3 << ItemEncryptionStatus::EncryptedMigratedV1_2;
        QTest::newRow("unknown from a newer client") << 9 << ItemEncryptionStatus::NotEncrypted;
    }
    void encryptionStatusConvertsBetweenItemAndJournal()
    {
        QFETCH(int, stored);
        QFETCH(ItemEncryptionStatus, item);
        // The cast checks no range, so the fallback to NotEncrypted for 9 has to come from
        // fromDbEncryptionStatus() itself.
        QCOMPARE(fromDbEncryptionStatus(static_cast<JournalDbEncryptionStatus>(stored)), item);
    }

    void itemEncryptionStatusIsStoredAsJournalValue()
    {
        // The writing direction yields 0, 1 and 3 for these item states; 2 is accepted on reading
        // but is not produced here.
        QCOMPARE(int(toDbEncryptionStatus(ItemEncryptionStatus::NotEncrypted)), 0);
        QCOMPARE(int(toDbEncryptionStatus(ItemEncryptionStatus::Encrypted)), 1);
        QCOMPARE(int(toDbEncryptionStatus(ItemEncryptionStatus::EncryptedMigratedV1_2)), 3);
    }

    void numericFileIdIsTheLeadingDigits_data()
    {
        QTest::addColumn<QByteArray>("fileId");
        QTest::addColumn<QByteArray>("numeric");
        // Leading zeros stay, since the result is text and not a parsed number. The scan stops at
        // the first non-digit, so the final 7 is dropped.
        QTest::newRow("server id with instance suffix") << QByteArray("00012345abc7") << QByteArray("00012345");
        // Digits further in are not searched for: without a leading digit the result is empty.
        QTest::newRow("starts with a letter") << QByteArray("x12") << QByteArray();
        QTest::newRow("digits only") << QByteArray("123") << QByteArray("123");
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }
    void numericFileIdIsTheLeadingDigits()
    {
        QFETCH(QByteArray, fileId);
        QFETCH(QByteArray, numeric);
        SyncJournalFileRecord rec;
        rec._fileId = fileId;
        QCOMPARE(rec.numericFileId(), numeric);
    }

    void typeDecidesWhatTheRecordIs_data()
    {
        QTest::addColumn<ItemType>("type");
        QTest::addColumn<bool>("file");
        QTest::addColumn<bool>("directory");
        QTest::addColumn<bool>("virtualFile");
        // The three flags do not cover every type. Skip and soft link answer false to all of them,
        // so "not a file" must not be read as "directory".
        QTest::newRow("default skip") << ItemTypeSkip << false << false << false;
        QTest::newRow("file") << ItemTypeFile << true << false << false;
        // Dehydration is still pending for this type, so it counts as a file and not yet as a
        // virtual one.
        QTest::newRow("to be dehydrated still has content") << ItemTypeVirtualFileDehydration << true << false << false;
        QTest::newRow("placeholder") << ItemTypeVirtualFile << false << false << true;
        QTest::newRow("placeholder to download") << ItemTypeVirtualFileDownload << false << false << true;
        QTest::newRow("directory") << ItemTypeDirectory << false << true << false;
        QTest::newRow("link") << ItemTypeSoftLink << false << false << false;
    }
    void typeDecidesWhatTheRecordIs()
    {
        QFETCH(ItemType, type);
        QFETCH(bool, file);
        QFETCH(bool, directory);
        QFETCH(bool, virtualFile);
        SyncJournalFileRecord rec;
        rec._type = type;
        QCOMPARE(rec.isFile(), file);
        QCOMPARE(rec.isDirectory(), directory);
        QCOMPARE(rec.isVirtualFile(), virtualFile);
    }

    void defaultRecordIsInvalidAndUnencrypted()
    {
        // One record is changed step by step here, so the later checks build on the earlier
        // assignments.
        SyncJournalFileRecord rec;
        QVERIFY(!rec.isValid());
        QCOMPARE(rec._type, ItemTypeSkip);
        QVERIFY(!rec.isE2eEncrypted());
        // Even the status named Invalid counts as encrypted; treating it as plain would misreport
        // the item.
        rec._encryptionStatus = JournalDbEncryptionStatus::EncryptedMigratedV1_2Invalid;
        QVERIFY(rec.isE2eEncrypted());
        // The path is kept as UTF-8 bytes: these 9 characters take 11 bytes, and path() must
        // decode them. Setting the path is also what turns isValid() true.
        rec._path = "Grüße.txt";
        QVERIFY(rec.isValid());
        QCOMPARE(rec.path(), QStringLiteral("Grüße.txt"));
        rec._modtime = 4102444800; // 2100-01-01, past the 32-bit limit
        // The expected time is built in UTC, so the result does not depend on the time zone of the
        // machine.
        QCOMPARE(rec.modDateTime(), QDateTime(QDate(2100, 1, 1), QTime(0, 0), Qt::UTC));
    }

    // Equality tells whether an item changed; lock, sharing and encryption
    // state are kept apart from that.
    void equalityIgnoresLockSharingAndEncryption()
    {
        SyncJournalFileRecord a;
        a._path = "a.txt";
        a._etag = "e";
        // The copy starts equal, then five ignored fields change at once. If operator== looked at
        // even one of them, the check below would fail.
        SyncJournalFileRecord b = a;
        b._lockstate._locked = true;
        b._isShared = true;
        b._sharedByMe = true;
        b._encryptionStatus = JournalDbEncryptionStatus::Encrypted;
        b._e2eMangledName = "x";
        QVERIFY(a == b);

        // Resetting b before each change leaves a single differing field, so each inequality can
        // be traced to that field alone.
        b = a;
        // The permissions in a were never assigned. Parsing even a null server string has to give
        // a value that differs from that unset state.
        b._remotePerm = RemotePermissions::fromServerString(QString());
        QVERIFY(a != b);
        b = a;
        b._checksumHeader = "SHA1:aa";
        QVERIFY(a != b);
        b = a;
        b._ignoredChildrenRemote = true;
        QVERIFY(a != b);
    }

    void defaultStatRecordIsASkippedVisibleEntry()
    {
        auto st = std::make_unique<quarn_file_stat_s>();
        QCOMPARE(st->type, ItemTypeSkip);
        QVERIFY(!st->is_hidden);
        QCOMPARE(st->modtime, 0);
        QCOMPARE(st->inode, 0u);
        QVERIFY(st->path.isEmpty());
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc include has to follow
// the class because the class is defined in this source file.
QTEST_GUILESS_MAIN(TestSyncJournalFileRecord)
#include "testsyncjournalfilerecord.moc"
