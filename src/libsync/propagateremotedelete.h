#pragma once

#include <QPointer>

#include "fernwoldpropagator.h"

namespace VYC {

class AbstractPropagateRemoteDeleteEncrypted;
class DeleteJob;

// Removes one file or directory on the server with a DELETE and drops its
// journal records. A child of the propagator; sync thread.
class SYNC_EXPORT PropagateRemoteDelete : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateRemoteDelete(FernwoldPropagator *propagator, const SyncFileItemPtr &item)
        : PropagateItemJob(propagator, item)
    {
    }

    bool isLikelyFinishedQuickly() override { return !_item->isDirectory(); }
    void abort(VYC::PropagatorJob::AbortType abortType) override;
    void start() override;

    void createDeleteJob(const QString &filename);

private slots:
    void slotDeleteJobFinished();

private:
    QPointer<DeleteJob> _job;
    AbstractPropagateRemoteDeleteEncrypted *_encryptedDelete = nullptr;
};

} // namespace VYC
