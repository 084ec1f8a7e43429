#pragma once

#include <QObject>

#include "quarnexport.h"

// The shared vocabulary of discovery, propagation and the journal: the kind
// of an item, what a run is to do with it, and the status codes of the
// lower layers. The values are stored in journals and compared across
// versions, so they never change. Kept in the global namespace and usable
// unqualified, because every layer of the client spells them out.
namespace QuarnEnums {
Q_NAMESPACE_EXPORT(QUARN_EXPORT)

enum ItemType : qint32 {
    ItemTypeFile = 0,
    ItemTypeSoftLink = 1,
    ItemTypeDirectory = 2,
    ItemTypeSkip = 3,
    ItemTypeVirtualFile = 4,
    ItemTypeVirtualFileDownload = 5,
    ItemTypeVirtualFileDehydration = 6,
};
Q_ENUM_NS(ItemType)

// Bit values; the declaration order is the one the meta-object lists.
enum SyncInstructions : qint32 {
    QUARN_INSTRUCTION_NONE = 0,
    QUARN_INSTRUCTION_EVAL = 1 << 0,
    QUARN_INSTRUCTION_REMOVE = 1 << 1,
    QUARN_INSTRUCTION_RENAME = 1 << 2,
    QUARN_INSTRUCTION_EVAL_RENAME = 1 << 11,
    QUARN_INSTRUCTION_NEW = 1 << 3,
    QUARN_INSTRUCTION_CONFLICT = 1 << 4,
    QUARN_INSTRUCTION_IGNORE = 1 << 5,
    QUARN_INSTRUCTION_SYNC = 1 << 6,
    QUARN_INSTRUCTION_STAT_ERROR = 1 << 7,
    QUARN_INSTRUCTION_ERROR = 1 << 8,
    QUARN_INSTRUCTION_TYPE_CHANGE = 1 << 9,
    QUARN_INSTRUCTION_UPDATE_METADATA = 1 << 10,
    QUARN_INSTRUCTION_CASE_CLASH_CONFLICT = 1 << 12,
};
Q_ENUM_NS(SyncInstructions)

enum quarn_status_codes_e {
    QUARN_STATUS_OK = 0,

    QUARN_STATUS_ERROR = 1024,
    QUARN_STATUS_UNSUCCESSFUL,
    QUARN_STATUS_STATEDB_LOAD_ERROR,
    QUARN_STATUS_UPDATE_ERROR,
    QUARN_STATUS_TIMEOUT,
    QUARN_STATUS_HTTP_ERROR,
    QUARN_STATUS_PERMISSION_DENIED,
    QUARN_STATUS_NOT_FOUND,
    QUARN_STATUS_FILE_EXISTS,
    QUARN_STATUS_OUT_OF_SPACE,
    QUARN_STATUS_SERVICE_UNAVAILABLE,
    QUARN_STATUS_STORAGE_UNAVAILABLE,
    QUARN_STATUS_FILE_SIZE_ERROR,
    QUARN_STATUS_OPENDIR_ERROR,
    QUARN_STATUS_READDIR_ERROR,
    QUARN_STATUS_OPEN_ERROR,
    QUARN_STATUS_ABORTED,
    QUARN_STATUS_INDIVIDUAL_IS_SYMLINK,
    QUARN_STATUS_INDIVIDUAL_IGNORE_LIST,
    QUARN_STATUS_INDIVIDUAL_IS_INVALID_CHARS,
    QUARN_STATUS_INDIVIDUAL_TRAILING_SPACE,
    QUARN_STATUS_INDIVIDUAL_EXCLUDE_LONG_FILENAME,
    QUARN_STATUS_INDIVIDUAL_EXCLUDE_HIDDEN,
    QUARN_STATUS_INVALID_CHARACTERS,
    QUARN_STATUS_INDIVIDUAL_STAT_FAILED,
    QUARN_STATUS_FORBIDDEN,
    QUARN_STATUS_INDIVIDUAL_TOO_DEEP,
    QUARN_STATUS_INDIVIDUAL_IS_CONFLICT_FILE,
    QUARN_STATUS_INDIVIDUAL_CANNOT_ENCODE,
};
Q_ENUM_NS(quarn_status_codes_e)
}

using namespace QuarnEnums;
