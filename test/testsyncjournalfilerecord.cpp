#include <QtTest>

#include "encryptionstatusenums.h"
#include "pinstate.h"
#include "quarnenums.h"
#include "quarnfilestat.h"

using namespace VYC;
using namespace VYC::EncryptionStatusEnums;

class TestSyncJournalFileRecord : public QObject
{
    Q_OBJECT

private slots:
    // Log lines print these enums by name; the stored values never change.
    void enumsCarryNamesForTheirStoredValues_data()
    {
        QTest::addColumn<QByteArray>("printed");
        QTest::addColumn<QByteArray>("name");

        const auto itemType = QMetaEnum::fromType<ItemType>();
        QTest::newRow("file") << QByteArray(itemType.valueToKey(0)) << QByteArray("ItemTypeFile");
        QTest::newRow("directory") << QByteArray(itemType.valueToKey(2)) << QByteArray("ItemTypeDirectory");
        QTest::newRow("dehydration") << QByteArray(itemType.valueToKey(6)) << QByteArray("ItemTypeVirtualFileDehydration");

        const auto instr = QMetaEnum::fromType<SyncInstructions>();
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
        const auto instr = QMetaEnum::fromType<SyncInstructions>();
        QCOMPARE(instr.keyCount(), 14);
        QCOMPARE(QByteArray(instr.key(4)), QByteArray("QUARN_INSTRUCTION_EVAL_RENAME"));
        QCOMPARE(QByteArray(instr.key(5)), QByteArray("QUARN_INSTRUCTION_NEW"));
    }

    void encryptionStatusConvertsBetweenItemAndJournal_data()
    {
        QTest::addColumn<int>("stored");
        QTest::addColumn<ItemEncryptionStatus>("item");

        QTest::newRow("not encrypted") << 0 << ItemEncryptionStatus::NotEncrypted;
        QTest::newRow("encrypted") << 1 << ItemEncryptionStatus::Encrypted;
        QTest::newRow("failed migration reads as encrypted") << 2 << ItemEncryptionStatus::Encrypted;
        QTest::newRow("migrated") << 3 << ItemEncryptionStatus::EncryptedMigratedV1_2;
        QTest::newRow("unknown from a newer client") << 9 << ItemEncryptionStatus::NotEncrypted;
    }
    void encryptionStatusConvertsBetweenItemAndJournal()
    {
        QFETCH(int, stored);
        QFETCH(ItemEncryptionStatus, item);
        QCOMPARE(fromDbEncryptionStatus(static_cast<JournalDbEncryptionStatus>(stored)), item);
    }

    void itemEncryptionStatusIsStoredAsJournalValue()
    {
        QCOMPARE(int(toDbEncryptionStatus(ItemEncryptionStatus::NotEncrypted)), 0);
        QCOMPARE(int(toDbEncryptionStatus(ItemEncryptionStatus::Encrypted)), 1);
        QCOMPARE(int(toDbEncryptionStatus(ItemEncryptionStatus::EncryptedMigratedV1_2)), 3);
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

QTEST_GUILESS_MAIN(TestSyncJournalFileRecord)
#include "testsyncjournalfilerecord.moc"
