#pragma once

#include <QPointer>

#include "fernwoldpropagator.h"

namespace VYC {

class AbstractNetworkJob;
class EncryptFolderJob;
class PropagateUploadEncrypted;

// Creates a directory on the server (MKCOL), after a DELETE when a server
// file has to make room, then reads its permissions and writes its
// journal record. Sync thread.
class SYNC_EXPORT PropagateRemoteMkdir : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateRemoteMkdir(FernwoldPropagator *propagator, const SyncFileItemPtr &item)
        : PropagateItemJob(propagator, item)
    {
    }

    bool isLikelyFinishedQuickly() override { return true; }
    void abort(VYC::PropagatorJob::AbortType abortType) override;
    void start() override;

    void setDeleteRemoteFirst(bool enabled) { _deleteRemoteFirst = enabled; }

private slots:
    void slotMkdir();
    void slotStartMkcolJob();
    void slotStartEncryptedMkcolJob(const QString &path, const QString &filename, quint64 size);
    void slotMkcolJobFinished();
    void success();

private:
    void slotEncryptFolderFinished(EncryptFolderJob *job, int status);
    void finalizeMkColJob(QNetworkReply::NetworkError err, const QString &jobHttpReasonPhraseString, const QString &jobPath);

    QPointer<AbstractNetworkJob> _job;
    bool _deleteRemoteFirst = false;
    PropagateUploadEncrypted *_encryptionHelper = nullptr;
};

} // namespace VYC
