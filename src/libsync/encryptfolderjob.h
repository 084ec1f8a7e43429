#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <QSharedPointer>

#include "syncexport.h"

namespace VYC {

class Account;
using AccountPtr = QSharedPointer<Account>;
class SyncJournalDb;

// Turns a server folder into an end-to-end encrypted one: sets its flag,
// marks its journal record, locks it, stores empty metadata and unlocks it.
// Used by the create-directory job and the GUI; lives on the caller's
// thread; emits finished once and does not delete itself.
class SYNC_EXPORT EncryptFolderJob : public QObject
{
    Q_OBJECT
public:
    enum Status {
        Success = 0,
        Error = 1,
    };
    Q_ENUM(Status)

    // `path`: the folder's path in the journal; `fileId`: its numeric file id.
    EncryptFolderJob(const AccountPtr &account, SyncJournalDb *journal, const QString &path, const QByteArray &fileId,
        QObject *parent = nullptr);

    void start();
    QString errorString() const { return _errorString; }

signals:
    void finished(int status);

private:
    void slotEncryptionFlagSuccess(const QByteArray &folderId);
    void slotEncryptionFlagError(const QByteArray &folderId, int httpReturnCode, const QString &errorMessage);
    void slotLockForEncryptionSuccess(const QByteArray &folderId, const QByteArray &token);
    void slotLockForEncryptionError(const QByteArray &folderId, int httpReturnCode, const QString &errorMessage);
    void slotUploadMetadataSuccess(const QByteArray &folderId);
    void slotUpdateMetadataError(const QByteArray &folderId, int httpReturnCode);
    // Unlocks, then finishes with `status`; a failed unlock finishes with
    // Error and its message.
    void unlockAndFinish(Status status);

    AccountPtr _account;
    SyncJournalDb *_journal;
    QString _path;
    QByteArray _fileId;
    QByteArray _folderToken;
    QString _errorString;
};

}
