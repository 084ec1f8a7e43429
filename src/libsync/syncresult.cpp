/*
 * Gathers the outcome of a sync run from its completed items: counters, the first item of several
 * kinds, error texts and flags. Each item passes through several independent tests, so one item
 * can add to more than one counter. Everything accumulates until reset, while the status is set
 * separately and is not derived from the items here.
 */
#include "syncresult.h"

#include "progressdispatcher.h"

#include <QCoreApplication>

namespace VYC {

SyncResult::SyncResult() = default;

// Assigning a fresh object clears counters, first items, errors and flags together, so a new
// member needs no line here as long as it has a proper default.
void SyncResult::reset()
{
    *this = SyncResult();
}

// The time is renewed on every call, even if the status stays the same.
void SyncResult::setStatus(Status status)
{
    _status = status;
    _syncTime = QDateTime::currentDateTimeUtc();
}

QString SyncResult::statusString() const
{
    switch (_status) {
    case Undefined:
        return QStringLiteral("Undefined");
    case NotYetStarted:
        return QStringLiteral("Not yet started");
    case SyncPrepare:
        return QStringLiteral("Preparing to sync");
    case SyncRunning:
        return QStringLiteral("Sync running");
    case SyncAbortRequested:
        return QStringLiteral("Sync request cancelled");
    case Success:
        return QStringLiteral("Success");
    case Problem:
        return QStringLiteral("Success, some files were ignored.");
    case Error:
        return QStringLiteral("Error");
    case SetupError:
        return QStringLiteral("Setup error");
    case Paused:
        return QStringLiteral("Sync paused");
    }
    // Reached only for a value outside the cases above. Without a default label, compilers can
    // warn when a new status is not handled.
    return QString();
}

// The two switches on the status answer different questions. A soft error with the ignore
// instruction, for example, counts as waiting in the first and sets the not-synced flag in the
// second.
void SyncResult::processCompletedItem(const SyncFileItemPtr &item)
{
    if (Progress::isWarningKind(item->_status))
        _foundFilesNotSynced = true;

    // Only a directory that appears, disappears, moves or changes type counts; a change to a file
    // leaves the flag alone.
    if (item->isDirectory()
        && (item->_instruction == QUARN_INSTRUCTION_NEW
            || item->_instruction == QUARN_INSTRUCTION_TYPE_CHANGE
            || item->_instruction == QUARN_INSTRUCTION_REMOVE
            || item->_instruction == QUARN_INSTRUCTION_RENAME)) {
        _folderStructureWasChanged = true;
    }

    // A locked file is counted here and again among the waiting items below, so the two numbers
    // must not be added up.
    if (item->_status == SyncFileItem::FileLocked) {
        _numLockedItems++;
        if (!_firstItemLocked)
            _firstItemLocked = item;
    }

    switch (item->_status) {
    case SyncFileItem::SoftError:
    case SyncFileItem::DetailError:
    case SyncFileItem::BlacklistedError:
    case SyncFileItem::FileLocked:
        _numWaitingItems++;
        if (!_firstItemWaiting)
            _firstItemWaiting = item;
        break;
    default:
        break;
    }

    switch (item->_status) {
    case SyncFileItem::FatalError:
    case SyncFileItem::NormalError:
        // Passing both texts to one arg call fills them in a single pass. Chained calls would
        // replace a "%2" occurring in a file name such as "a%2.txt".
        _errors.append(QCoreApplication::translate("SyncResult", "%1: %2").arg(item->_file, item->_errorString));
        _numErrorItems++;
        if (!_firstItemError)
            _firstItemError = item;
        break;
    case SyncFileItem::Conflict:
    case SyncFileItem::FileNameInvalid:
    case SyncFileItem::FileNameInvalidOnServer:
    case SyncFileItem::FileNameClash:
        // The instruction tells a conflict arising in this run from one that was there already;
        // invalid or clashing names with another instruction also land in the old count.
        if (item->_instruction == QUARN_INSTRUCTION_CONFLICT) {
            _numNewConflictItems++;
            if (!_firstNewConflictItem)
                _firstNewConflictItem = item;
        } else {
            _numOldConflictItems++;
        }
        break;
    case SyncFileItem::SoftError:
        if (item->_instruction == QUARN_INSTRUCTION_IGNORE)
            _foundFilesNotSynced = true;
        break;
    default:
        // Only changes coming down without an error text are counted, so uploads do not add to
        // these numbers. An ignored item gets to the other branch if it has an error text, the
        // FileIgnored status or another direction.
        if (item->_errorString.isEmpty() && item->_status != SyncFileItem::FileIgnored && item->_direction == SyncFileItem::Down) {
            switch (item->_instruction) {
            case QUARN_INSTRUCTION_REMOVE:
                _numRemovedItems++;
                if (!_firstItemDeleted)
                    _firstItemDeleted = item;
                break;
            case QUARN_INSTRUCTION_RENAME:
                _numRenamedItems++;
                if (!_firstItemRenamed)
                    _firstItemRenamed = item;
                break;
            case QUARN_INSTRUCTION_NEW:
            // An item that changed type counts as new, as it takes the place of the former one.
            case QUARN_INSTRUCTION_TYPE_CHANGE:
                _numNewItems++;
                if (!_firstItemNew)
                    _firstItemNew = item;
                break;
            case QUARN_INSTRUCTION_SYNC:
                _numUpdatedItems++;
                if (!_firstItemUpdated)
                    _firstItemUpdated = item;
                break;
            default:
                break;
            }
        } else if (item->_instruction == QUARN_INSTRUCTION_IGNORE) {
            _foundFilesNotSynced = true;
        }
        break;
    }
}

} // namespace VYC
