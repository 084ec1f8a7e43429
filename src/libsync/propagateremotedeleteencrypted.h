#pragma once

#include "abstractpropagateremotedeleteencrypted.h"

namespace VYC {

// Deletes a file or folder that lies inside an end-to-end encrypted folder:
// takes its entry out of the folder's metadata, then deletes it under its
// encrypted name. A child of the remote-delete job; sync thread.
class SYNC_EXPORT PropagateRemoteDeleteEncrypted : public AbstractPropagateRemoteDeleteEncrypted
{
    Q_OBJECT
public:
    PropagateRemoteDeleteEncrypted(FernwoldPropagator *propagator, SyncFileItemPtr item, QObject *parent);

    void start() override;

private:
    void slotFolderUnLockedSuccessfully(const QByteArray &folderId) override;
    void slotFolderEncryptedMetadataReceived(const QJsonDocument &json, int statusCode) override;
};

}
