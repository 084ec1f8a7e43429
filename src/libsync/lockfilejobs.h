#pragma once

#include "abstractnetworkjob.h"
#include "localtree.h"
#include "syncfileitem.h"

class QXmlStreamReader;

namespace VYC {

class SyncJournalDb;
class SyncJournalFileRecord;

// Locks or unlocks one file on the server (WebDAV LOCK/UNLOCK with
// "X-User-Lock") and writes the lock state the server returns into the
// file's journal record. While somebody else holds the lock the local file
// is made read-only, and writable again once nobody else does. Created and
// started by the account; deletes itself after finishing. The journal must
// outlive it.
class SYNC_EXPORT LockFileJob : public AbstractNetworkJob
{
    Q_OBJECT

public:
    static constexpr auto LOCKED_HTTP_ERROR_CODE = 423;
    static constexpr auto PRECONDITION_FAILED_ERROR_CODE = 412;

    // path: the file relative to the user's WebDAV root, beginning with "/".
    // localSyncPath: the synchronised folder on disk; when empty, the folder
    // that holds the journal's database, which lives at the folder's root.
    explicit LockFileJob(const AccountPtr account, SyncJournalDb *const journal, const QString &path,
        const SyncFileItem::LockStatus requestedLockState, QObject *parent = nullptr,
        const QString &localSyncPath = QString());
    void start() override;

    // The synchronised folder held open by its owner, through which the
    // file's read-only bit is changed; null when the owner cannot vouch for
    // the folder at its path (moved away, or something else put there),
    // which leaves the file alone. Without a call, the folder at its path is
    // opened when the reply comes.
    void setLocalRoot(const LocalTree::RootPtr &root);

signals:
    void finishedWithError(int httpErrorCode, const QString &errorString, const QString &lockOwnerName);
    void finishedWithoutError();

private:
    bool finished() override;

    void resetState();
    SyncJournalFileRecord handleReply();
    void decodeStartElement(const QString &name, QXmlStreamReader &reader);
    void setFileRecordLocked(SyncJournalFileRecord &record) const;
    void setLocalFileReadOnly(const SyncJournalFileRecord &record, bool readonly) const;

    SyncJournalDb *_journal = nullptr;
    SyncFileItem::LockStatus _requestedLockState = SyncFileItem::LockStatus::LockedItem;
    QString _localSyncPath;
    LocalTree::RootPtr _localRoot;
    bool _localRootGiven = false;

    qint32 _lockStatus = 0;
    qint32 _lockOwnerType = 0;
    QString _userDisplayName;
    QString _editorName;
    QString _userId;
    qint64 _lockTime = 0;
    qint64 _lockTimeout = 0;
};

}
