#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include "quarnexport.h"

#include <sys/stat.h>

// Stands in for the operating system's cloud-files service: sync roots that
// a provider registers and connects to, placeholder files whose content the
// provider delivers on demand, pin states, and the fetch and cancel requests
// the system sends to the provider.
//
// Placeholder state lives in user extended attributes of each file
// ("user.brennova.cf.*": placeholder, in-sync, identity of any length, pin
// state, dehydrated). A dehydrated placeholder has the file's size but no
// data (a sparse hole) and no read permission, so no program takes zeros for
// content; a completed hydration clears the mark and gives the permissions
// back. The owner can always read the attributes: where the missing read
// permission hides them, the stand-in lends itself owner-read for the call.
//
// The system's part is played on request: requestFetch runs the connected
// provider's fetch callback on a thread of its own (not a Qt thread) and
// waits for it, requestCancel runs the cancel callback on another. Nothing
// hydrates when a program merely opens a file. Left out: hydration on
// open(), partial (range) hydration policies, hard links, the shell's
// status display and the on-demand population of directories.
//
// Every call returns a status code; statusText gives its text.

namespace VYC {
namespace CloudFiles {

// Status codes of every call. 0 is success.
enum Status : long {
    Ok = 0,
    InvalidArgument = 1,
    NotFound = 2,
    AlreadyExists = 3,
    NotAPlaceholder = 4,
    NotInSyncRoot = 5,
    NotRegistered = 6,
    NotConnected = 7,
    AlreadyConnected = 8,
    UnalignedTransfer = 9,
    NoSuchTransfer = 10,
    TransferCancelled = 11,
    FetchFailed = 12,
    IoError = 13,
    AttributesUnsupported = 14,
};

// The text of a status, as the system's message table would give it.
QUARN_EXPORT QString statusText(long status);

// The data unit of a transfer: every piece but the last covers whole blocks.
constexpr qint64 transferBlockSize = 4096;

// Completion status that a provider passes to fail a transfer.
constexpr qint32 statusUnsuccessful = qint32(0xC0000001);

enum class PinState {
    Unspecified = 0,
    Pinned = 1,
    Unpinned = 2,
    Excluded = 3,
    Inherit = 4,
};

enum class PinRecurse {
    None, // the item only
    Recurse, // the item and everything below it
    RecurseOnly, // everything below the item, not the item itself
};

// What a listing or an attribute query reports of an item.
enum Attribute {
    AttributePlaceholder = 0x1,
    AttributeDehydrated = 0x2, // the role of the system's sparse bit
    AttributePinned = 0x4,
    AttributeUnpinned = 0x8,
};

struct PlaceholderInfo
{
    PinState pinState = PinState::Unspecified;
    bool inSync = false;
    bool dehydrated = false;
    QByteArray identity;
};

// Whether the file system of the path keeps user extended attributes.
QUARN_EXPORT bool supportsAttributes(const QString &path);

// Sync roots ---------------------------------------------------------------

struct SyncRootRegistration
{
    QString providerName;
    QString providerVersion;
    QByteArray providerId;
};

// The root must be an existing directory. An existing registration is
// replaced only when update is true.
QUARN_EXPORT long registerSyncRoot(const QString &path, const SyncRootRegistration &registration, bool update);
QUARN_EXPORT long unregisterSyncRoot(const QString &path);
QUARN_EXPORT bool isSyncRootRegistered(const QString &path);

// Filled by the system for each callback; valid during the call only.
struct CallbackInfo
{
    qint64 connectionKey = 0;
    void *callbackContext = nullptr;
    qint64 transferKey = 0;
    qint64 fileSize = 0;
    QString volumeDosName; // empty here: paths carry no drive
    QString normalizedPath; // absolute path of the file
    QByteArray fileIdentity;
};

struct CallbackParameters
{
    qint64 requiredFileOffset = 0;
    qint64 requiredLength = 0;
};

enum class CallbackType {
    None,
    FetchData,
    CancelFetchData,
};

using Callback = void (*)(const CallbackInfo *info, const CallbackParameters *parameters);

// A table ends with an entry of type None.
struct CallbackRegistration
{
    CallbackType type;
    Callback callback;
};

// Connects this process as the provider of a registered root: the callbacks
// and context go into a process-wide table. key receives a non-zero value.
QUARN_EXPORT long connectSyncRoot(const QString &path, const CallbackRegistration *callbacks, void *context, qint64 *key);
// Fails without effect for a key no connection filled.
QUARN_EXPORT long disconnectSyncRoot(qint64 key);

// Placeholders -------------------------------------------------------------

struct FileMetadata
{
    qint64 modtime = 0; // seconds since the Unix epoch
    qint64 size = 0;
};

// A new dehydrated placeholder file, or, for an existing directory, marks
// the directory a placeholder.
QUARN_EXPORT long createPlaceholder(const QString &path, const FileMetadata &metadata, const QByteArray &identity, bool markInSync);
QUARN_EXPORT long convertToPlaceholder(const QString &path, const QByteArray &identity, bool markInSync, bool dehydrate);
// metadata may be null (left as it is).
QUARN_EXPORT long updatePlaceholder(const QString &path, const FileMetadata *metadata, const QByteArray &identity, bool markInSync,
    bool dehydrate);
QUARN_EXPORT long getPlaceholderInfo(const QString &path, PlaceholderInfo *info);
QUARN_EXPORT long setPinState(const QString &path, PinState state, PinRecurse recurse);

// Attribute bits of an item (0 for a plain file or a missing one).
QUARN_EXPORT int attributes(const QString &path);
// The same for a directory entry during a listing.
QUARN_EXPORT int attributesAt(int directoryFd, const char *name, const struct stat &st);

// Provider side of a transfer ------------------------------------------------

// Hands one piece of data to the system (completionStatus 0), or fails the
// transfer (any other status). Pieces that end before the file does must
// cover whole blocks of transferBlockSize.
QUARN_EXPORT long transferData(qint64 connectionKey, qint64 transferKey, qint32 completionStatus, const char *buffer, qint64 offset,
    qint64 length);
QUARN_EXPORT long reportProgress(qint64 connectionKey, qint64 transferKey, qint64 total, qint64 completed);

// System side: the requests the operating system would make ---------------

struct TransferPiece
{
    qint64 offset = 0;
    qint64 length = 0;
};

struct ProgressReport
{
    qint64 total = 0;
    qint64 completed = 0;
};

struct FetchOutcome
{
    long status = FetchFailed; // Ok when the file is hydrated now
    qint64 transferKey = 0;
    QVector<TransferPiece> pieces; // accepted pieces in order
    QVector<ProgressReport> progress;
    int refusedPieces = 0;
};

// Plays a program reading a dehydrated placeholder: runs the fetch callback
// of the root that holds the path on a new thread, waits for it, and
// completes or undoes the hydration. Blocks the calling thread, which must
// not be the one the provider answers on. A path outside every connected
// root is refused (NotInSyncRoot); a hydrated file needs nothing (Ok).
QUARN_EXPORT FetchOutcome requestFetch(const QString &path);
// Runs the cancel callback for the running fetch of the path on another
// thread and waits for the callback; NoSuchTransfer when none runs.
QUARN_EXPORT long requestCancel(const QString &path);
// Whether a fetch of the path is running (tests wait for it).
QUARN_EXPORT bool isFetchRunning(const QString &path);

// The switch that offers this stand-in at all: FERNWOLD_TEST_CLOUDFILES=1.
QUARN_EXPORT bool isEnabled();

} // namespace CloudFiles
} // namespace VYC
