#pragma once

#include <QMap>

#include "abstractpropagateremotedeleteencrypted.h"
#include "syncjournalfilerecord.h"

namespace VYC {

// Deletes an encrypted top-level folder (one whose parent is not
// encrypted): empties its metadata and deletes its direct children under
// the folder's lock, then clears its encryption flag and deletes it. A
// child of the remote-delete job; sync thread.
class SYNC_EXPORT PropagateRemoteDeleteEncryptedRootFolder : public AbstractPropagateRemoteDeleteEncrypted
{
    Q_OBJECT
public:
    PropagateRemoteDeleteEncryptedRootFolder(FernwoldPropagator *propagator, SyncFileItemPtr item, QObject *parent);

    void start() override;

private:
    void slotFolderUnLockedSuccessfully(const QByteArray &folderId) override;
    void slotFolderEncryptedMetadataReceived(const QJsonDocument &json, int statusCode) override;
    void deleteNestedRemoteItems();
    void deleteNestedRemoteItem(const QString &mangledName);
    void slotDeleteNestedRemoteItemFinished();
    void clearEncryptionFlagAndDelete();

    QMap<QString, SyncJournalFileRecord> _nestedItems; // by encrypted name
    bool _nestedFailed = false;
};

}
