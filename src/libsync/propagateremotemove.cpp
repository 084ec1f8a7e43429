#include "propagateremotemove.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include "asserts.h"
#include "downloadsupport.h"
#include "filesystem.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcMoveJob, "skarvelin.sync.networkjob.move", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateRemoteMove, "skarvelin.sync.propagator.remotemove", QtInfoMsg)

// ---------------------------------------------------------------------------
// MoveJob

MoveJob::MoveJob(AccountPtr account, const QString &path, const QString &destination, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _destination(destination)
{
}

MoveJob::MoveJob(AccountPtr account, const QUrl &url, const QString &destination,
    QMap<QByteArray, QByteArray> extraHeaders, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _destination(destination)
    , _url(url)
    , _extraHeaders(extraHeaders)
{
}

void MoveJob::start()
{
    QNetworkRequest req;
    req.setRawHeader("Destination", account()->encodedDavPath(_destination));
    for (auto it = _extraHeaders.constBegin(); it != _extraHeaders.constEnd(); ++it)
        req.setRawHeader(it.key(), it.value());

    if (_url.isValid()) {
        sendRequest("MOVE", _url, req);
    } else {
        sendRequest("MOVE", makeDavUrl(path()), req);
    }

    if (reply()->error() != QNetworkReply::NoError)
        qCWarning(lcPropagateRemoteMove) << " Network error: " << reply()->errorString();
    AbstractNetworkJob::start();
}

bool MoveJob::finished()
{
    qCInfo(lcMoveJob) << "MOVE of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();
    emit finishedSignal();
    return true;
}

// ---------------------------------------------------------------------------
// PropagateRemoteMove

void PropagateRemoteMove::start()
{
    auto p = propagator();
    if (p->_abortRequested)
        return;

    const QString origin = p->adjustRenamedPath(_item->_file);
    _origin = origin;
    qCInfo(lcPropagateRemoteMove) << origin << _item->_renameTarget;

    if (origin == _item->_renameTarget) {
        // The move of a parent directory has already moved this item.
        if (!_item->_encryptedFileName.isEmpty()) {
            const int slash = _item->_file.lastIndexOf(QLatin1Char('/'));
            const QString parentPath = slash < 0 ? QString() : _item->_file.left(slash);
            SyncJournalFileRecord parentRec;
            if (!p->_journal->getFileRecord(parentPath, &parentRec)) {
                done(SyncFileItem::NormalError, {}, ErrorCategory::GenericError);
                return;
            }
            const QString remoteParentPath = parentRec.e2eMangledName().isEmpty() ? parentPath : parentRec.e2eMangledName();
            const int encSlash = _item->_encryptedFileName.lastIndexOf(QLatin1Char('/'));
            const QString encryptedName = encSlash < 0 ? QString() : _item->_encryptedFileName.mid(encSlash + 1);
            if (!encryptedName.isEmpty())
                _item->_encryptedFileName = remoteParentPath + QLatin1Char('/') + encryptedName;
        }
        finalize();
        return;
    }

    QString source = p->fullRemotePath(origin);
    QString destination = QDir::cleanPath(
        p->account()->davUrl().path(QUrl::FullyDecoded) + p->fullRemotePath(_item->_renameTarget));

    if (_item->_type == ItemTypeVirtualFileDownload || _item->_type == ItemTypeVirtualFileDehydration)
        qCCritical(lcPropagateRemoteMove) << "ASSERT failure:" << "item type is not a pending virtual-file change";

    auto &vfs = p->syncOptions()._vfs;
    if (vfs->mode() == Vfs::WithSuffix && !_item->isDirectory()) {
        const auto suffix = vfs->fileSuffix();
        const bool sourceHadSuffix = source.endsWith(suffix);
        const bool destinationHadSuffix = destination.endsWith(suffix);

        // Remote files never have the suffix.
        if (sourceHadSuffix)
            source.chop(suffix.size());
        if (destinationHadSuffix)
            destination.chop(suffix.size());

        const QString target = _item->_renameTarget;
        QString alternativeTarget = target;
        if (_item->_type == ItemTypeFile) {
            if (sourceHadSuffix || destinationHadSuffix)
                qCCritical(lcPropagateRemoteMove) << "ASSERT failure:" << "!sourceHadSuffix && !destinationHadSuffix";
            // If the rename added the suffix, the local file is renamed back.
            alternativeTarget = target + suffix;
        } else if (_item->_type == ItemTypeVirtualFile) {
            if (!(sourceHadSuffix && destinationHadSuffix))
                qCCritical(lcPropagateRemoteMove) << "ASSERT failure:" << "sourceHadSuffix && destinationHadSuffix";
            // If the rename removed the suffix, it is put back locally.
            alternativeTarget = target.left(target.size() - suffix.size());
        }

        const QString localTarget = p->fullLocalPath(target);
        const QString localAlternativeTarget = p->fullLocalPath(alternativeTarget);
        if (!FileSystem::fileExists(localTarget) && FileSystem::fileExists(localAlternativeTarget)) {
            emit p->touchedFile(localAlternativeTarget);
            emit p->touchedFile(localTarget);
            QString error;
            if (!p->localTree().renameReplace(localAlternativeTarget, localTarget, &error)) {
                done(SyncFileItem::NormalError,
                    tr("Could not rename %1 to %2, error: %3").arg(alternativeTarget, target, error),
                    ErrorCategory::GenericError);
                return;
            }
            qCInfo(lcPropagateRemoteMove) << "Suffix vfs required local rename of" << alternativeTarget << "to" << target;
        }
    }

    qCDebug(lcPropagateRemoteMove) << source << destination;

    _job = new MoveJob(p->account(), source, destination, this);
    connect(_job.data(), &MoveJob::finishedSignal, this, &PropagateRemoteMove::slotMoveJobFinished);
    p->_activeJobList.append(this);
    _job->start();
}

void PropagateRemoteMove::abort(PropagatorJob::AbortType abortType)
{
    if (_job && _job->reply())
        _job->reply()->abort();

    if (abortType == AbortType::Asynchronous)
        emit abortFinished();
}

void PropagateRemoteMove::slotMoveJobFinished()
{
    auto p = propagator();
    p->_activeJobList.removeOne(this);

    ASSERT(_job);
    if (!_job || !_job->reply()) {
        done(SyncFileItem::NormalError, tr("The move request ended without a reply"), ErrorCategory::GenericError);
        return;
    }

    const QNetworkReply::NetworkError err = _job->reply()->error();
    _item->_httpErrorCode = _job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A cancelled request has no reply time.
    if (err == QNetworkReply::NoError)
        _item->_responseTimestamp = _job->responseTimestamp();
    _item->_requestId = _job->requestId();

    if (err != QNetworkReply::NoError) {
        // A folder above the source, moved in this run while this request
        // was under way, took the source along: asked once more under the
        // source's new place.
        const QString movedOrigin = p->adjustRenamedPath(_item->_file);
        if (_item->_httpErrorCode == 404 && !_retriedAfterParentMove && movedOrigin != _origin) {
            qCInfo(lcPropagateRemoteMove) << "The source moved along with its folder meanwhile; moving it from" << movedOrigin;
            _retriedAfterParentMove = true;
            start();
            return;
        }
        const auto status = itemStatusFromNetworkError(err, _item->_httpErrorCode, &p->_anotherSyncNeeded);

        // Put the local item back under its old name so that the next run
        // sees the state the server still has. Never replace anything that
        // appeared at the old path meanwhile. A folder above the old path
        // moved in this run took that path along: the item goes back there.
        const QString origin = p->adjustRenamedPath(_item->_file);
        const QString newPath = p->fullLocalPath(_item->_renameTarget);
        const QString oldPath = p->fullLocalPath(origin);
        QString renameError;
        const bool restored = p->localTree().rename(newPath, oldPath, &renameError);
        qCWarning(lcPropagateRemoteMove) << "Could not MOVE file" << oldPath << " to" << newPath
                                         << " with error:" << _job->errorString()
                                         << (restored ? " and successfully restored it." : " and failed to restore it !")
                                         << renameError;
        if (restored && origin != _item->_originalFile)
            moveRecordsAlong(_item->_originalFile, origin);
        // What the server changed below the item in this run was to come
        // down under the new name and was not carried out, while the folders
        // above the old name may already be stored as up to date: list the
        // old place again, or the next run never looks below it.
        if (restored)
            p->_journal->schedulePathForRemoteDiscovery(origin);
        done(status, _job->errorString(), ErrorCategory::GenericError);
        return;
    }

    if (_item->_httpErrorCode != 201) {
        // Only the server itself answers a move with 201; any other success
        // code comes from something in between and proves nothing.
        done(SyncFileItem::NormalError,
            tr("Wrong HTTP code returned by server. Expected 201, but received \"%1 %2\".")
                .arg(_item->_httpErrorCode)
                .arg(_job->reply()->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()),
            ErrorCategory::GenericError);
        return;
    }

    finalize();
}

void PropagateRemoteMove::moveRecordsAlong(const QString &from, const QString &to)
{
    // The item stands at `to` on both sides now, as the records must say,
    // or the next run would take it for a new one here and never see it
    // on the server.
    if (propagator()->moveRecordsAlong(from, to))
        propagator()->_journal->commit(QStringLiteral("Remote Rename undone"));
}

void PropagateRemoteMove::finalize()
{
    auto p = propagator();
    // Keep the old record: its checksum and size are what the server holds.
    QString oldRecordPath = _item->_originalFile;
    SyncJournalFileRecord oldRecord;
    if (!p->_journal->getFileRecord(oldRecordPath, &oldRecord)) {
        qCWarning(lcPropagateRemoteMove) << "could not get file from local DB" << oldRecordPath;
        done(SyncFileItem::NormalError, tr("could not get file %1 from local DB").arg(oldRecordPath),
            ErrorCategory::GenericError);
        return;
    }
    // A folder above the old place, renamed here earlier in this run after
    // the server moved it, took the record along to below its new name.
    const QString movedRecordPath = p->adjustRenamedPath(oldRecordPath);
    if (!oldRecord.isValid() && !_item->isDirectory() && movedRecordPath != oldRecordPath) {
        SyncJournalFileRecord movedRecord;
        if (p->_journal->getFileRecord(movedRecordPath, &movedRecord) && movedRecord.isValid()
            && !movedRecord._fileId.isEmpty() && movedRecord._fileId == _item->_fileId) {
            oldRecordPath = movedRecordPath;
            oldRecord = movedRecord;
        }
    }
    auto &vfs = p->syncOptions()._vfs;
    const auto pinState = vfs->pinState(_item->_originalFile);

    const QString targetFile = p->fullLocalPath(_item->_renameTarget);

    // The record moves to the new path; the old one goes.
    if (QFileInfo::exists(targetFile)) {
        if (!p->_journal->deleteFileRecord(oldRecordPath)) {
            qCWarning(lcPropagateRemoteMove) << "could not delete file from local DB" << oldRecordPath;
            done(SyncFileItem::NormalError,
                tr("Could not delete file record %1 from local DB").arg(oldRecordPath),
                ErrorCategory::GenericError);
            return;
        }
        if (!vfs->setPinState(_item->_originalFile, PinState::Inherited))
            qCWarning(lcPropagateRemoteMove) << "Could not set pin state of" << _item->_originalFile << "to inherited";
    }

    SyncFileItem newItem(*_item);
    newItem._type = _item->_type;
    // A folder gets the ETag the server listed only once its contents are
    // done (the folder job writes it then). Stored now, a download inside
    // that fails would leave the folder trusted by the next run, which
    // would never list it and so never see the server's file.
    if (_item->isDirectory())
        newItem._etag = "_invalid_";
    if (oldRecord.isValid()) {
        newItem._checksumHeader = oldRecord._checksumHeader;
        // A move reads no content: see the local rename.
        newItem._contentSeenAt = oldRecord._contentSeenAt;
        newItem._changetimeNs = oldRecord._changetimeNs;
        const bool placeholder = newItem._type == ItemTypeVirtualFile || newItem._type == ItemTypeVirtualFileDownload;
        if (placeholder) {
            // A placeholder's own size says nothing of the file's; the
            // journal holds the server's.
            newItem._size = oldRecord._fileSize;
        } else if (newItem._size != oldRecord._fileSize) {
            // A folder's size here is the file system's: no sign of trouble.
            if (!newItem.isDirectory())
                qCWarning(lcPropagateRemoteMove) << "File sizes differ on server vs sync journal: " << newItem._size
                                                 << oldRecord._fileSize;
            // The journal holds what was uploaded; trust it over the listing.
            newItem._size = oldRecord._fileSize;
        }
    }

    if (!QFileInfo::exists(targetFile)) {
        p->_journal->commit(QStringLiteral("Remote Rename"));
        done(SyncFileItem::Success, QString(), ErrorCategory::NoError);
        return;
    }

    const auto result = p->updateMetadata(newItem);
    if (!result) {
        done(SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(result.error()),
            ErrorCategory::GenericError);
        return;
    } else if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        done(SyncFileItem::SoftError, tr("The file %1 is currently in use").arg(newItem._file),
            ErrorCategory::GenericError);
        return;
    }
    if (pinState && *pinState != PinState::Inherited && !vfs->setPinState(newItem._renameTarget, *pinState)) {
        done(SyncFileItem::NormalError, tr("Error setting pin state"), ErrorCategory::GenericError);
        return;
    }

    if (_item->isDirectory()) {
        p->_renamedDirectories.insert(_item->_file, _item->_renameTarget);
        if (!adjustSelectiveSync(p->_journal, _item->_file, _item->_renameTarget)) {
            done(SyncFileItem::FatalError, tr("Error writing metadata to the database"), ErrorCategory::GenericError);
            return;
        }
    }

    p->_journal->commit(QStringLiteral("Remote Rename"));
    done(SyncFileItem::Success, QString(), ErrorCategory::NoError);
}

bool PropagateRemoteMove::adjustSelectiveSync(SyncJournalDb *journal, const QString &from_, const QString &to_)
{
    bool ok = false;
    // Only the black list names folders the user chose to keep away; the
    // other lists are rebuilt by the next discovery.
    QStringList list = journal->getSelectiveSyncList(SyncJournalDb::BlackList, &ok);
    if (!ok)
        return false;

    bool changed = false;
    if (from_.endsWith(QLatin1String("/")))
        qCCritical(lcPropagateRemoteMove) << "ASSERT failure:" << "!from_.endsWith(QLatin1String(\"/\"))";
    if (to_.endsWith(QLatin1String("/")))
        qCCritical(lcPropagateRemoteMove) << "ASSERT failure:" << "!to_.endsWith(QLatin1String(\"/\"))";
    const QString from = from_ + QLatin1String("/");
    const QString to = to_ + QLatin1String("/");

    for (auto &s : list) {
        if (s.startsWith(from)) {
            s = s.replace(0, from.size(), to);
            changed = true;
        }
    }

    if (changed)
        journal->setSelectiveSyncList(SyncJournalDb::BlackList, list);
    return true;
}

} // namespace VYC
