#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "encryptionstatusenums.h"
#include "quarnenums.h"
#include "quarnexport.h"
#include "quarnfilestat.h"
#include "remotepermissions.h"

// The rows the journal exchanges with the rest of the client: one file
// record per synchronised item, the error blacklist entry and the conflict
// record. Plain values, copied freely between threads.

namespace VYC {

// The server-side lock of a file as the server last reported it.
struct QUARN_EXPORT SyncJournalFileLockInfo
{
    bool _locked = false;
    QString _lockOwnerDisplayName;
    QString _lockOwnerId;
    // A value of the sync library's lock owner type (user, app or token).
    qint64 _lockOwnerType = 0;
    QString _lockOwnerEditor;
    qint64 _lockTime = 0;
    qint64 _lockTimeout = 0;
};

// One row of the journal's file table: the state the last run saw.
class QUARN_EXPORT SyncJournalFileRecord
{
public:
    // A record that a lookup did not find has an empty path.
    bool isValid() const { return !_path.isEmpty(); }
    bool isDirectory() const { return _type == ItemTypeDirectory; }
    bool isFile() const { return _type == ItemTypeFile || _type == ItemTypeVirtualFileDehydration; }
    bool isVirtualFile() const { return _type == ItemTypeVirtualFile || _type == ItemTypeVirtualFileDownload; }
    bool isE2eEncrypted() const { return _encryptionStatus != EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted; }

    // Whether the file time cannot tell this record's content from a later
    // write: a write sets the time to its own second, so a file time no
    // older than the second the content was last seen in (up to now) may
    // belong to a later write of the same size. Such a file's content is
    // compared before it counts as unchanged. Times still ahead of now are
    // left until they are reached.
    bool isContentUnsure(qint64 now) const { return _contentSeenAt > 0 && _contentSeenAt <= _modtime && _modtime <= now; }

    QString path() const { return QString::fromUtf8(_path); }
    QString e2eMangledName() const { return QString::fromUtf8(_e2eMangledName); }
    QDateTime modDateTime() const;
    // The leading run of decimal digits of the file id.
    QByteArray numericFileId() const;

    QByteArray _path; // UTF-8, "/" separated, relative to the folder
    quint64 _inode = 0;
    qint64 _modtime = 0; // seconds since 1970
    ItemType _type = ItemTypeSkip;
    QByteArray _etag; // "_invalid_" forces a new listing of a directory
    QByteArray _fileId;
    qint64 _fileSize = 0;
    RemotePermissions _remotePerm;
    bool _ignoredChildrenRemote = false;
    QByteArray _checksumHeader; // "TYPE:hexdigest"
    QByteArray _e2eMangledName;
    EncryptionStatusEnums::JournalDbEncryptionStatus _encryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted;
    SyncJournalFileLockInfo _lockstate;
    bool _isShared = false;
    qint64 _lastShareStateFetchedTimestamp = 0; // milliseconds since 1970
    bool _sharedByMe = false;
    // Seconds since 1970, no later than when the run that wrote this record
    // last read or wrote the file's content. 0: not known (rows of journals
    // from before it was kept), taken as long before the file time.
    qint64 _contentSeenAt = 0;
    // The file's change time (nanoseconds since 1970) as this program last
    // left it or found it holding what this record names: where it differs
    // now, something else changed the file since (written in place with its
    // times set back, say). 0: not known (rows of journals from before it
    // was kept, or of files never seen here).
    qint64 _changetimeNs = 0;
};

// Compares what decides whether an item changed; the end-to-end, lock and
// sharing fields are not part of that.
QUARN_EXPORT bool operator==(const SyncJournalFileRecord &lhs, const SyncJournalFileRecord &rhs);
inline bool operator!=(const SyncJournalFileRecord &lhs, const SyncJournalFileRecord &rhs)
{
    return !(lhs == rhs);
}

// An item that failed recently, held back from the next runs for a while.
class QUARN_EXPORT SyncJournalErrorBlacklistRecord
{
public:
    enum Category {
        Normal = 0,
        // The failed request ended with HTTP 507.
        InsufficientRemoteStorage = 1,
        // A download that would have left too little free space here.
        InsufficientLocalStorage = 2,
    };

    bool isValid() const;

    int _retryCount = 0;
    QString _errorString;
    Category _errorCategory = Category::Normal;
    qint64 _lastTryModtime = 0;
    QByteArray _lastTryEtag;
    qint64 _lastTryTime = 0; // seconds since the epoch
    qint64 _ignoreDuration = 0; // seconds
    QString _file;
    QString _renameTarget;
    QByteArray _requestId;
};

// A conflict copy, or a case-clash copy, and the base version it was made
// from.
class QUARN_EXPORT ConflictRecord
{
public:
    bool isValid() const { return !path.isEmpty(); }

    QByteArray path;
    QByteArray baseFileId;
    qint64 baseModtime = -1;
    QByteArray baseEtag;
    QByteArray initialBasePath;
};

} // namespace VYC
