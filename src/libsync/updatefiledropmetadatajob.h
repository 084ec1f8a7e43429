#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

#include "fernwoldpropagator.h"
#include "foldermetadata.h"

namespace VYC {

// Moves the entries other users dropped into an end-to-end encrypted folder
// into its regular file list, and writes back metadata that was migrated
// from an older version, under the folder's lock. A job of the folder's
// directory job; nothing after it starts before it has finished. Sync thread.
class SYNC_EXPORT UpdateFileDropMetadataJob : public PropagatorJob
{
    Q_OBJECT
public:
    UpdateFileDropMetadataJob(FernwoldPropagator *propagator, const QString &path);

    JobParallelism parallelism() const override { return WaitForFinished; }
    bool scheduleSelfOrChild() override;

signals:
    void folderUnlocked(const QByteArray &folderId, int httpStatus);
    void fileDropMetadataParsedAndAdjusted(const VYC::FolderMetadata *metadata);

private:
    void start();
    void slotTryLock(const QByteArray &folderId);
    void slotFolderLockedSuccessfully(const QByteArray &folderId, const QByteArray &token);
    void slotFolderEncryptedMetadataReceived(const QJsonDocument &json, int statusCode);
    void unlockFolder();
    void finish(SyncFileItem::Status status);

    QString _path;
    bool _isUnlockRunning = false;
    bool _isFolderLocked = false;
    QByteArray _folderToken;
    QByteArray _folderId;
    std::unique_ptr<FolderMetadata> _metadata;
    // The outcome before the unlock; a failed unlock makes it an error.
    SyncFileItem::Status _statusBeforeUnlock = SyncFileItem::Success;
};

}
