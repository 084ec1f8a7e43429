#pragma once

#include <QByteArray>
#include <QMap>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>
#include <QVector>

#include "syncexport.h"

#include "quarnenums.h"
#include "remotepermissions.h"
#include "syncjournalfilerecord.h"

namespace VYC {

// Lets the user interface tell passing network trouble from real errors; it
// travels with every completed item and every error signal.
enum class ErrorCategory {
    NoError = 0,
    GenericError = 1,
    NetworkError = 2,
    InsufficientRemoteStorage = 3,
    // Downloads wait for free local space: their files are not synced yet,
    // but nothing failed.
    InsufficientLocalStorage = 4,
};

class SyncFileItem;
using SyncFileItemPtr = QSharedPointer<SyncFileItem>;
using SyncFileItemVector = QVector<SyncFileItemPtr>;

// The record of one file or directory in one sync run: discovery fills in
// what it found and the instruction, propagation writes the outcome back.
// Items are shared (SyncFileItemPtr), not copied; created on a listing worker
// thread at most, then only touched on the engine's thread.
class SYNC_EXPORT SyncFileItem
{
    Q_GADGET
public:
    enum Direction {
        None = 0,
        Up, // the server is changed
        Down // the local side is changed
    };
    Q_ENUM(Direction)

    enum Status { // stored in 5 signed bits: keep every value below 16
        NoStatus,
        FatalError, // the whole run must stop
        NormalError,
        SoftError, // retried at once, not blacklisted
        Conflict,
        FileIgnored,
        FileLocked,
        Restoration, // a change the user may not make was undone
        FileNameInvalid,
        FileNameInvalidOnServer,
        FileNameClash,
        DetailError,
        BlacklistedError,
        Success,
    };
    Q_ENUM(Status)

    enum class LockStatus {
        UnlockedItem = 0,
        LockedItem = 1,
    };
    Q_ENUM(LockStatus)

    enum class LockOwnerType {
        UserLock = 0,
        AppLock = 1,
        TokenLock = 2,
    };
    Q_ENUM(LockOwnerType)

    SyncFileItem();

    // Builds an item from one PROPFIND response entry (property name -> text).
    static SyncFileItemPtr fromProperties(const QString &filePath, const QMap<QString, QString> &properties);
    static SyncFileItemPtr fromSyncJournalFileRecord(const SyncJournalFileRecord &rec);

    // The journal row that stores this item after a successful change. The
    // inode is read anew from localFileName; when that fails the item's is kept.
    SyncJournalFileRecord toSyncJournalFileRecordWithInode(const QString &localFileName) const;

    QString destination() const { return _renameTarget.isEmpty() ? _file : _renameTarget; }
    bool isEmpty() const { return _file.isEmpty(); }
    bool isDirectory() const { return _type == ItemTypeDirectory; }
    bool isEncrypted() const { return _e2eEncryptionStatus != EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted; }

    bool hasErrorStatus() const
    {
        return _status == FatalError || _status == NormalError || _status == SoftError || !_errorString.isEmpty();
    }
    bool showInIssuesTab() const { return hasErrorStatus() || _status == Conflict; }
    bool showInProtocolTab() const
    {
        return (!hasErrorStatus() || _status == Restoration)
            && _status != Conflict
            && !(_instruction == QUARN_INSTRUCTION_CONFLICT && _status == Success);
    }

    // A directory's contents sort directly after it: "/" sorts before every
    // other character.
    friend SYNC_EXPORT bool operator<(const SyncFileItem &a, const SyncFileItem &b);

    QString _file;
    QString _renameTarget;
    QString _originalFile;
    QString _encryptedFileName;

    ItemType _type : 4;
    Direction _direction : 4;
    bool _serverHasIgnoredFiles : 2;
    bool _hasBlacklistEntry : 2;
    bool _errorMayBeBlacklisted : 2;
    Status _status : 5;
    bool _isRestoration : 2;
    bool _isSelectiveSync : 2;

    EncryptionStatusEnums::ItemEncryptionStatus _e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    quint16 _httpErrorCode = 0;
    RemotePermissions _remotePerm;
    QString _errorString;
    QByteArray _responseTimestamp;
    QByteArray _requestId;
    int _affectedItems = 1;
    SyncInstructions _instruction = QUARN_INSTRUCTION_NONE;
    qint64 _modtime = 0;
    QByteArray _etag;
    qint64 _size = 0;
    quint64 _inode = 0;
    QByteArray _fileId;
    QByteArray _checksumHeader;
    qint64 _previousSize = 0;
    qint64 _previousModtime = 0;
    // Written to the journal record (see SyncJournalFileRecord): discovery
    // sets it where this run reads or writes the file's content, a move
    // keeps the one of its source.
    qint64 _contentSeenAt = 0;
    // Written to the journal record too (see SyncJournalFileRecord):
    // discovery sets the one it listed, or keeps the record's where the
    // file changed behind this program and this run did not read it.
    qint64 _changetimeNs = 0;
    // This run wrote the file itself (a download put in place, or one it
    // found holding the server's bytes and gave the server's time): its
    // record takes the change time the file has once that is done.
    bool _changetimeFromFile = false;
    QString _directDownloadUrl;
    QString _directDownloadCookies;

    LockStatus _locked = LockStatus::UnlockedItem;
    QString _lockOwnerId;
    QString _lockOwnerDisplayName;
    LockOwnerType _lockOwnerType = LockOwnerType::UserLock;
    QString _lockEditorApp;
    qint64 _lockTime = 0;
    qint64 _lockTimeout = 0;

    bool _isShared = false;
    qint64 _lastShareStateFetchedTimestamp = 0;
    bool _sharedByMe = false;

    bool _isFileDropDetected = false;
    bool _encryptedMetadataNeedUpdate = false;
    // Held back because it was saved a moment ago: not done, and no failure
    // either. It goes up in the run that comes once it is old enough.
    bool _waitsForUploadAge = false;
};

SYNC_EXPORT EncryptionStatusEnums::ItemEncryptionStatus itemEncryptionStatusFromJournal(
    EncryptionStatusEnums::JournalDbEncryptionStatus status);

inline bool operator<(const SyncFileItemPtr &a, const SyncFileItemPtr &b)
{
    return *a < *b;
}

} // namespace VYC

Q_DECLARE_METATYPE(VYC::SyncFileItem)
Q_DECLARE_METATYPE(VYC::SyncFileItemPtr)
Q_DECLARE_METATYPE(VYC::SyncFileItemVector)
Q_DECLARE_METATYPE(VYC::ErrorCategory)
