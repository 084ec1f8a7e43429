/*
 * Creates one folder on the server and follows it through to its journal record. The work is a
 * chain of asynchronous steps: an optional DELETE, a pending local rename, the MKCOL (plain, or
 * prepared by the encryption helper), a PROPFIND for permissions and file id, and, where
 * encryption applies, a job that marks the new folder encrypted. DELETE, MKCOL and PROPFIND take
 * turns in _job, which is how abort() reaches the request under way. The job enters the
 * propagator's _activeJobList before its requests and has left it again whenever done() is called.
 */
#include "propagateremotemkdir.h"

#include <QDateTime>
#include <QDir>
#include <QLoggingCategory>

#include "clientsideencryption.h"
#include "downloadsupport.h"
#include "encryptfolderjob.h"
#include "filesystem.h"
#include "networkjobs.h"
#include "propagateuploadencrypted.h"
#include "xmlnamespaces.h"

namespace VYC {

// The threshold is info, so the qCDebug lines below stay silent until debug output is enabled for
// this category.
Q_LOGGING_CATEGORY(lcPropagateRemoteMkdir, "skarvelin.sync.propagator.remotemkdir", QtInfoMsg)

void PropagateRemoteMkdir::start()
{
    auto p = propagator();
    if (p->_abortRequested)
        return;

    qCDebug(lcPropagateRemoteMkdir) << _item->_file;

    // Stays listed from here through slotMkdir() until the MKCOL is answered, so each early
    // failure in slotMkdir() has to remove the entry itself before done().
    p->_activeJobList.append(this);

    if (!_deleteRemoteFirst) {
        slotMkdir();
        return;
    }

    auto job = new DeleteJob(p->account(), p->fullRemotePath(_item->_file), this);
    _job = job;
    // Whatever the DELETE answers, the MKCOL decides.
    connect(job, &DeleteJob::finishedSignal, this, &PropagateRemoteMkdir::slotMkdir);
    job->start();
}

// Called directly by start(), or by the finished DELETE. It settles the local name first, then
// lets the parent's journal record decide whether the folder can be created now and whether the
// encryption helper must prepare it.
void PropagateRemoteMkdir::slotMkdir()
{
    auto p = propagator();

    if (!_item->_originalFile.isEmpty() && !_item->_renameTarget.isEmpty()
        && _item->_renameTarget != _item->_originalFile) {
        // The old path is adjusted because a folder above it may have been renamed earlier in this
        // run: with A now called B, an original "A/x" has to be looked for at "B/x".
        const auto existingFile = p->fullLocalPath(p->adjustRenamedPath(_item->_originalFile));
        const auto targetFile = p->fullLocalPath(_item->_renameTarget);
        QString renameError;
        // A failed rename ends the item before any MKCOL goes out, so the server gets no folder
        // for a local rename that did not happen.
        if (!p->localTree().rename(existingFile, targetFile, &renameError)) {
            p->_activeJobList.removeOne(this);
            done(SyncFileItem::NormalError, renameError, ErrorCategory::GenericError);
            return;
        }
        emit p->touchedFile(existingFile);
        emit p->touchedFile(targetFile);
    }

    // For "Photos/2024/May" the last slash is at index 11 and the parent is "Photos/2024". A
    // top-level "Photos" has no slash, so the parent path stays empty and stands for the sync
    // root.
    const int slash = _item->_file.lastIndexOf(QLatin1Char('/'));
    const QString path = _item->_file;
    const QString parentPath = slash < 0 ? QString() : path.left(slash);

    SyncJournalFileRecord parentRec;
    // A false return means the lookup itself failed. A parent that simply has no record comes back
    // as an invalid parentRec, which the next check deals with.
    if (!p->_journal->getFileRecord(parentPath, &parentRec)) {
        p->_activeJobList.removeOne(this);
        done(SyncFileItem::NormalError, {}, ErrorCategory::GenericError);
        return;
    }

    if (!parentRec.isValid() && _item->isEncrypted()) {
        // Inside an encrypted folder that has no record yet: created now, it
        // would carry its plain name.
        p->_activeJobList.removeOne(this);
        p->_anotherSyncNeeded = true;
        done(SyncFileItem::SoftError, tr("The encrypted folder of %1 is not recorded yet; it is created in the next run.")
                                          .arg(QDir::toNativeSeparators(_item->_file)),
            ErrorCategory::GenericError);
        return;
    }
    if (parentRec.isValid() && parentRec.isE2eEncrypted()) {
        // An empty reason means encryption can be used. Asking here stops the item before the
        // helper is even created.
        const QString unavailable = ClientSideEncryption::unavailableReason(p->account());
        if (!unavailable.isEmpty()) {
            // Created plainly, it would carry its plain name on the server.
            p->_activeJobList.removeOne(this);
            done(SyncFileItem::NormalError,
                tr("%1 is not created: its folder is end-to-end encrypted and %2")
                    .arg(QDir::toNativeSeparators(_item->_file), unavailable),
                ErrorCategory::GenericError);
            return;
        }
    }
    // On the plain route _encryptionHelper stays null. Later steps rely on that: there is no lock
    // to release, and the new folder is encrypted only if the item itself is flagged so.
    if (!hasEncryptedAncestor()) {
        slotStartMkcolJob();
        return;
    }

    // An encrypted parent may stand on the server under its mangled name, and the helper needs
    // that server path. Without a mangled name, the local path is used as it is.
    const QString remoteParentPath = parentRec._e2eMangledName.isEmpty() ? parentPath : parentRec.e2eMangledName();
    _encryptionHelper = new PropagateUploadEncrypted(p, remoteParentPath, _item, this);
    connect(_encryptionHelper, &PropagateUploadEncrypted::finalized, this, &PropagateRemoteMkdir::slotStartEncryptedMkcolJob);
    connect(_encryptionHelper, &PropagateUploadEncrypted::error, this, [this] {
        qCDebug(lcPropagateRemoteMkdir) << "Error setting up encryption.";
        propagator()->_activeJobList.removeOne(this);
        // This folder's own failure; the rest of the run goes on.
        done(SyncFileItem::NormalError, tr("Failed to encrypt a folder %1").arg(_item->_file), ErrorCategory::GenericError);
    });
    _encryptionHelper->start();
}

// Continues once the helper has finished its preparation. The filename argument goes whole into
// fullRemotePath(), where the plain variant passes _item->_file, so it must be a path below the
// remote root and not just a last component.
void PropagateRemoteMkdir::slotStartEncryptedMkcolJob(const QString &path, const QString &filename, quint64 size)
{
    Q_UNUSED(path)
    Q_UNUSED(size)
    auto p = propagator();
    if (p->_abortRequested)
        return;

    qCDebug(lcPropagateRemoteMkdir) << filename;
    QMap<QByteArray, QByteArray> headers;
    // The request names the lock the helper holds on the parent folder; slotMkcolJobFinished()
    // releases that lock afterwards.
    headers.insert(QByteArrayLiteral("e2e-token"), _encryptionHelper->folderLockToken());
    auto job = new MkColJob(p->account(), p->fullRemotePath(filename), headers, this);
    _job = job;
    connect(job, &MkColJob::finishedWithError, this, &PropagateRemoteMkdir::slotMkcolJobFinished);
    connect(job, &MkColJob::finishedWithoutError, this, &PropagateRemoteMkdir::slotMkcolJobFinished);
    job->start();
}

void PropagateRemoteMkdir::slotStartMkcolJob()
{
    auto p = propagator();
    if (p->_abortRequested)
        return;

    qCDebug(lcPropagateRemoteMkdir) << _item->_file;

    auto job = new MkColJob(p->account(), p->fullRemotePath(_item->_file), this);
    _job = job;
    // Both outcomes go to the same slot because success is judged there by HTTP status: a 405
    // arrives as an error yet counts as a created folder.
    connect(job, &MkColJob::finishedWithError, this, &PropagateRemoteMkdir::slotMkcolJobFinished);
    connect(job, &MkColJob::finishedWithoutError, this, &PropagateRemoteMkdir::slotMkcolJobFinished);
    job->start();
}

void PropagateRemoteMkdir::abort(PropagatorJob::AbortType abortType)
{
    // _job is a QPointer, so a job deleted in the meantime reads as null here. An asynchronous
    // abort is reported as finished at once, without waiting for the cancelled reply to pass
    // through the slots.
    if (_job && _job->reply())
        _job->reply()->abort();

    if (abortType == AbortType::Asynchronous)
        emit abortFinished();
}

void PropagateRemoteMkdir::slotMkcolJobFinished()
{
    auto p = propagator();
    p->_activeJobList.removeOne(this);

    if (!_job || !_job->reply()) {
        done(SyncFileItem::NormalError, tr("The folder creation request ended without a reply"),
            ErrorCategory::GenericError);
        return;
    }

    QNetworkReply *reply = _job->reply();
    // Without an HTTP answer the attribute is invalid and the code becomes 0, which matches
    // neither 405 nor 409 and leaves the verdict to the network error.
    _item->_httpErrorCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A cancelled request has no reply time.
    if (reply->error() == QNetworkReply::NoError)
        _item->_responseTimestamp = _job->responseTimestamp();
    _item->_requestId = _job->requestId();
    _item->_fileId = reply->rawHeader("VY-FileId");
    // Provisional: finalizeMkColJob() clears it again when the folder turns out to exist or when
    // it reports a message of its own.
    _item->_errorString = _job->errorString();

    // Copied out now because finalizeMkColJob() may run only after the unlock has been answered,
    // and by then it should not depend on _job or its reply.
    const auto jobHttpReasonPhraseString = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    const auto jobPath = _job->path();
    const auto error = reply->error();

    // This comes before any look at the error, so a failed MKCOL releases the parent's lock too.
    if (_encryptionHelper && _encryptionHelper->isFolderLocked() && !_encryptionHelper->isUnlockRunning()) {
        // The parent is unlocked before the result counts.
        connect(_encryptionHelper, &PropagateUploadEncrypted::folderUnlocked, this,
            [this, error, jobHttpReasonPhraseString, jobPath] { finalizeMkColJob(error, jobHttpReasonPhraseString, jobPath); });
        _encryptionHelper->unlockFolder();
        return;
    }
    finalizeMkColJob(error, jobHttpReasonPhraseString, jobPath);
}

void PropagateRemoteMkdir::finalizeMkColJob(
    QNetworkReply::NetworkError err, const QString &jobHttpReasonPhraseString, const QString &jobPath)
{
    auto p = propagator();
    // The 405 and 409 cases must precede the general error check: Qt reports both statuses as
    // network errors, so that branch would otherwise swallow them.
    if (_item->_httpErrorCode == 405) {
        // The folder exists already: just as good as a new one.
        qCDebug(lcPropagateRemoteMkdir) << "Folder" << jobPath << "already exists.";
        _item->_errorString.clear();
    } else if (_item->_httpErrorCode == 409) {
        // The folder above is missing on the server although the journal
        // lists it (say one removed there and kept here for an ignored file).
        // The next run lists the folders above again, sees it missing and
        // creates it first; holding this folder back would only delay that.
        p->listAgainInNextRun(_item->_file);
        done(SyncFileItem::SoftError, _item->_errorString, errorCategoryFromNetworkError(err));
        return;
    } else if (err != QNetworkReply::NoError) {
        const auto status = itemStatusFromNetworkError(err, _item->_httpErrorCode, &p->_anotherSyncNeeded);
        done(status, _item->_errorString, errorCategoryFromNetworkError(err));
        return;
    } else if (_item->_httpErrorCode != 201) {
        // Only a real creation answers 201; a proxy's 200 proves nothing.
        _item->_errorString.clear();
        done(SyncFileItem::NormalError,
            tr("Wrong HTTP code returned by server. Expected 201, but received \"%1 %2\".")
                .arg(_item->_httpErrorCode)
                .arg(jobHttpReasonPhraseString),
            ErrorCategory::GenericError);
        return;
    } else {
        _item->_errorString.clear();
    }

    // slotMkcolJobFinished() took the job off the list, so it is entered again for the PROPFIND.
    // The query uses the path of the MKCOL, which for an encrypted folder is its server name.
    p->_activeJobList.append(this);
    auto propfindJob = new PropfindJob(p->account(), jobPath, this);
    _job = propfindJob;
    propfindJob->setProperties({ QByteArray(XmlNamespaces::vy) + ":share-types", QByteArray(XmlNamespaces::vy) + ":permissions",
        QByteArray(XmlNamespaces::vy) + ":fileid" });
    connect(propfindJob, &PropfindJob::result, this, [this](const QVariantMap &result) {
        propagator()->_activeJobList.removeOne(this);
        _item->_remotePerm = RemotePermissions::fromServerString(result.value(QStringLiteral("permissions")).toString());
        _item->_sharedByMe = !result.value(QStringLiteral("share-types")).toString().isEmpty();
        // Either sign is enough: a non-empty share-types value marks the folder shared even if the
        // permission string lacks the Shared flag.
        _item->_isShared = _item->_remotePerm.hasPermission(RemotePermissions::Shared) || _item->_sharedByMe;
        _item->_lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();
        // The helper covers a folder inside an encrypted one, isEncrypted() a folder that is
        // itself flagged. If neither holds, the record can be written right away.
        if (!_encryptionHelper && !_item->isEncrypted()) {
            success();
            return;
        }
        // The encryption requests name the folder by its numeric file id.
        propagator()->_activeJobList.append(this);
        auto *job = new EncryptFolderJob(propagator()->account(), propagator()->_journal, _item->_file,
            result.value(QStringLiteral("fileid")).toByteArray(), this);
        connect(job, &EncryptFolderJob::finished, this, [this, job](int status) { slotEncryptFolderFinished(job, status); });
        job->start();
    });
    // The reply may be null here, in which case the category is derived from an unknown network
    // error.
    connect(propfindJob, &PropfindJob::finishedWithError, this, [this](QNetworkReply *reply) {
        propagator()->_activeJobList.removeOne(this);
        // The folder exists, but without a record the next run finds it again.
        done(SyncFileItem::NormalError, {},
            errorCategoryFromNetworkError(reply ? reply->error() : QNetworkReply::UnknownNetworkError));
    });
    propfindJob->start();
}

void PropagateRemoteMkdir::slotEncryptFolderFinished(EncryptFolderJob *job, int status)
{
    propagator()->_activeJobList.removeOne(this);
    if (status != EncryptFolderJob::Success) {
        // A folder left unencrypted inside an encrypted one would take its
        // content in the clear: the item fails and the next run tries again.
        done(SyncFileItem::NormalError,
            tr("Could not make the new folder %1 encrypted: %2").arg(_item->_file, job->errorString()),
            ErrorCategory::GenericError);
        return;
    }
    qCDebug(lcPropagateRemoteMkdir) << "Success making the new folder encrypted";
    // Set before success(), which copies the item and writes the record from that copy.
    _item->_e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV1_2;
    success();
}

void PropagateRemoteMkdir::success()
{
    // No etag yet: the folder's etag is stored only after its contents
    // went up, so an interrupted run lists the folder again.
    SyncFileItem itemCopy = *_item;
    // Cleared on the copy alone; the shared _item keeps its etag for whoever stores it later.
    itemCopy._etag.clear();
    // An empty result is a database failure and fatal, while a locked folder gives a soft error.
    const auto result = propagator()->updateMetadata(itemCopy);
    if (!result) {
        done(SyncFileItem::FatalError, tr("Error writing metadata to the database: %1").arg(result.error()),
            ErrorCategory::GenericError);
        return;
    } else if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        done(SyncFileItem::SoftError, tr("The file %1 is currently in use").arg(_item->_file),
            ErrorCategory::GenericError);
        return;
    }

    done(SyncFileItem::Success, {}, ErrorCategory::NoError);
}

} // namespace VYC
