#pragma once

#include <QMap>
#include <QPointer>
#include <QUrl>

#include "abstractnetworkjob.h"
#include "fernwoldpropagator.h"

namespace VYC {

// One WebDAV MOVE request. The receiver of finishedSignal reads the reply;
// the job deletes itself afterwards.
class SYNC_EXPORT MoveJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    // destination: an absolute server path, sent percent-encoded.
    explicit MoveJob(AccountPtr account, const QString &path, const QString &destination, QObject *parent = nullptr);
    explicit MoveJob(AccountPtr account, const QUrl &url, const QString &destination,
        QMap<QByteArray, QByteArray> _extraHeaders, QObject *parent = nullptr);

    void start() override;
    bool finished() override;

signals:
    void finishedSignal();

private:
    const QString _destination;
    const QUrl _url; // Only used (instead of path) when the constructor taking a URL was used.
    const QMap<QByteArray, QByteArray> _extraHeaders;
};

// Carries a local rename or move to the server and moves the journal
// record along. Sync thread.
class SYNC_EXPORT PropagateRemoteMove : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateRemoteMove(FernwoldPropagator *propagator, const SyncFileItemPtr &item)
        : PropagateItemJob(propagator, item)
    {
    }
    void start() override;
    void abort(VYC::PropagatorJob::AbortType abortType) override;
    // A folder moves alone, so nothing works below it meanwhile.
    JobParallelism parallelism() const override
    {
        return _item->isDirectory() ? WaitForFinished : FullParallelism;
    }

    // Rewrites the selective-sync black list after a folder moved from
    // "from" to "to"; false only when the list cannot be read.
    static bool adjustSelectiveSync(SyncJournalDb *journal, const QString &from, const QString &to);

private slots:
    void slotMoveJobFinished();
    void finalize();

private:
    // Re-keys the records of an item put back after a refused move.
    void moveRecordsAlong(const QString &from, const QString &to);

    QPointer<MoveJob> _job;
    // The server path the request moved, and whether it was asked again
    // under the path a folder move of this run gave it meanwhile.
    QString _origin;
    bool _retriedAfterParentMove = false;
};

} // namespace VYC
