/*
 * Translates encryption states between sync items and the journal, one switch for each direction,
 * because the two enums number their states differently.
 */
#include "encryptionstatusenums.h"

namespace VYC {
namespace EncryptionStatusEnums {

ItemEncryptionStatus fromDbEncryptionStatus(JournalDbEncryptionStatus status)
{
    switch (status) {
    case JournalDbEncryptionStatus::Encrypted:
    case JournalDbEncryptionStatus::EncryptedMigratedV1_2Invalid:
        return ItemEncryptionStatus::Encrypted;
    case JournalDbEncryptionStatus::EncryptedMigratedV1_2:
        return ItemEncryptionStatus::EncryptedMigratedV1_2;
    case JournalDbEncryptionStatus::NotEncrypted:
        break;
    }
    return ItemEncryptionStatus::NotEncrypted;
}

JournalDbEncryptionStatus toDbEncryptionStatus(ItemEncryptionStatus status)
{
    switch (status) {
    // The round trip is not exact: a stored 2 is read as Encrypted and written back as 1.
    case ItemEncryptionStatus::Encrypted:
        return JournalDbEncryptionStatus::Encrypted;
    // A plain cast would be wrong here: item value 2 is stored as 3.
    case ItemEncryptionStatus::EncryptedMigratedV1_2:
        return JournalDbEncryptionStatus::EncryptedMigratedV1_2;
    case ItemEncryptionStatus::NotEncrypted:
        break;
    }
    return JournalDbEncryptionStatus::NotEncrypted;
}

}
}
