/*
 * Deletes one item on the server and reports the outcome through done(). start() picks one of
 * three routes: a helper for items with an encrypted name, another for encrypted folders without
 * one, and a plain DELETE for the rest. The helpers run their own sequence and hand back a single
 * success flag, while the plain route ends in slotDeleteJobFinished(), which judges the reply and
 * then removes the journal records. Those records go only after the server has confirmed that the
 * item is gone.
 */
#include "propagateremotedelete.h"

#include <QLoggingCategory>

#include "asserts.h"
#include "downloadsupport.h"
#include "networkjobs.h"
#include "propagateremotedeleteencrypted.h"
#include "propagateremotedeleteencryptedrootfolder.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcPropagateRemoteDelete, "skarvelin.sync.propagator.remotedelete", QtInfoMsg)

void PropagateRemoteDelete::start()
{
    qCInfo(lcPropagateRemoteDelete) << "Start propagate remote delete job for" << _item->_file;

    if (propagator()->_abortRequested)
        return;

    // Items of end-to-end encrypted folders go through their folder's
    // metadata and lock.
    if (!_item->_encryptedFileName.isEmpty()) {
        // The encrypted name is tested first, so an encrypted folder that itself has an encrypted
        // name takes this route and not the one for root folders.
        _encryptedDelete = new PropagateRemoteDeleteEncrypted(propagator(), _item, this);
    } else if (_item->isEncrypted()) {
        _encryptedDelete = new PropagateRemoteDeleteEncryptedRootFolder(propagator(), _item, this);
    } else {
        createDeleteJob(_item->_file);
        return;
    }
    // Connected before start(), because the root folder helper can already fail inside its start()
    // when a child has no known encrypted name.
    connect(_encryptedDelete, &AbstractPropagateRemoteDeleteEncrypted::finished, this, [this](bool success) {
        if (success) {
            done(SyncFileItem::Success, {}, ErrorCategory::NoError);
            return;
        }
        // NormalError stands when the helper failed without a network error, for example on
        // unreadable metadata, and also for "not found". Other network errors are mapped to a
        // status, and that mapping may also request another sync.
        auto status = SyncFileItem::NormalError;
        const auto err = _encryptedDelete->networkError();
        if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError)
            status = itemStatusFromNetworkError(err, _item->_httpErrorCode, &propagator()->_anotherSyncNeeded);
        done(status, _encryptedDelete->errorString(), ErrorCategory::GenericError);
    });
    _encryptedDelete->start();
}

void PropagateRemoteDelete::createDeleteJob(const QString &filename)
{
    qCInfo(lcPropagateRemoteDelete) << "Deleting file, local" << _item->_file << "remote" << filename;

    auto p = propagator();
    _job = new DeleteJob(p->account(), p->fullRemotePath(filename), this);
    connect(_job.data(), &DeleteJob::finishedSignal, this, &PropagateRemoteDelete::slotDeleteJobFinished);
    // The job stays in the active list from here until slotDeleteJobFinished() takes it out, so
    // each append is paired with one removal.
    p->_activeJobList.append(this);
    _job->start();
}

void PropagateRemoteDelete::abort(PropagatorJob::AbortType abortType)
{
    // Both checks are needed: _job is null on the encrypted routes and before the request is
    // created, and a job may have no reply yet.
    if (_job && _job->reply())
        _job->reply()->abort();

    if (abortType == AbortType::Asynchronous)
        emit abortFinished();
}

void PropagateRemoteDelete::slotDeleteJobFinished()
{
    auto p = propagator();
    // Taken out before any of the early returns below, so that a failed delete does not keep
    // occupying a place among the active jobs.
    p->_activeJobList.removeOne(this);

    ASSERT(_job);
    if (!_job || !_job->reply()) {
        done(SyncFileItem::NormalError, tr("The delete request ended without a reply"), ErrorCategory::GenericError);
        return;
    }

    const QNetworkReply::NetworkError err = _job->reply()->error();
    const int httpStatus = _job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    _item->_httpErrorCode = httpStatus;
    // A cancelled request has no reply time.
    if (err == QNetworkReply::NoError)
        _item->_responseTimestamp = _job->responseTimestamp();
    _item->_requestId = _job->requestId();

    // Qt reports HTTP 404 as ContentNotFoundError, so that error is let through here and accepted
    // by the status check below. A 403, in contrast, is a network error of another kind and ends
    // here.
    if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError) {
        const auto status = itemStatusFromNetworkError(err, httpStatus, &p->_anotherSyncNeeded);
        done(status, _job->errorString(), errorCategoryFromNetworkError(err));
        return;
    }

    // A file that is gone already is as good as deleted.
    if (httpStatus != 204 && httpStatus != 404) {
        // Reached by replies without a network error but with an unexpected status: a 200, for
        // instance, is not taken as proof of deletion, and the journal records stay.
        done(SyncFileItem::NormalError,
            tr("Wrong HTTP code returned by server. Expected 204, but received \"%1 %2\".")
                .arg(httpStatus)
                .arg(_job->reply()->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()),
            ErrorCategory::GenericError);
        return;
    }

    QString failedRecord;
    // The item is gone from the server at this point, yet a journal failure still makes the job
    // fail, since the leftover record would describe something that no longer exists.
    if (!p->deleteRecordsOfRemovedItem(*_item, &failedRecord)) {
        qCWarning(lcPropagateRemoteDelete) << "could not delete file from local DB" << failedRecord;
        done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(failedRecord),
            ErrorCategory::GenericError);
        return;
    }

    p->_journal->commit(QStringLiteral("Remote Remove"));
    done(SyncFileItem::Success, {}, ErrorCategory::NoError);
}

} // namespace VYC
