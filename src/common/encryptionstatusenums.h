#pragma once

#include <QObject>

#include "quarnexport.h"

// End-to-end encryption state of an item. The sync engine's items use
// ItemEncryptionStatus; the journal stores JournalDbEncryptionStatus, which
// keeps one more value for folders whose metadata migration to 1.2 failed.
namespace VYC {
namespace EncryptionStatusEnums {
Q_NAMESPACE_EXPORT(QUARN_EXPORT)

enum class ItemEncryptionStatus : qint32 {
    NotEncrypted = 0,
    Encrypted = 1,
    EncryptedMigratedV1_2 = 2,
};
Q_ENUM_NS(ItemEncryptionStatus)

enum class JournalDbEncryptionStatus : qint32 {
    NotEncrypted = 0,
    Encrypted = 1,
    EncryptedMigratedV1_2Invalid = 2,
    EncryptedMigratedV1_2 = 3,
};
Q_ENUM_NS(JournalDbEncryptionStatus)

// Stored 1 and 2 both read back as Encrypted; unknown stored values as
// NotEncrypted, so a newer journal never yields an out-of-range item state.
QUARN_EXPORT ItemEncryptionStatus fromDbEncryptionStatus(JournalDbEncryptionStatus status);
QUARN_EXPORT JournalDbEncryptionStatus toDbEncryptionStatus(ItemEncryptionStatus status);
}
}
