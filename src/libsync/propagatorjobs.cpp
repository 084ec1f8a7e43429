#include "propagatorjobs.h"

#include <cerrno>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLoggingCategory>

#include "filesystem.h"
#include "propagateremotemove.h"
#include "quarn_exclude.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcPropagateLocalRemove, "skarvelin.sync.propagator.localremove", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateLocalMkdir, "skarvelin.sync.propagator.localmkdir", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateLocalRename, "skarvelin.sync.propagator.localrename", QtInfoMsg)

namespace {

    struct LocalChange
    {
        QString path; // relative to the folder; empty when nothing changed
        bool unknown = false; // an entry the journal has no row for
    };

    // Entries that discovery lets go with their folder without a row: the
    // silently excluded ones, and the case-clash copies it judged itself.
    bool goesWithItsFolder(ExcludedFiles *excludes, const QString &relativePath, bool isDir)
    {
        if (!excludes)
            return false;
        switch (excludes->traversalPatternMatch(relativePath, isDir ? ItemTypeDirectory : ItemTypeFile)) {
        case QUARN_EXCLUDE_SILENT:
        case QUARN_EXCLUDE_AND_REMOVE:
        case QUARN_EXCLUDE_CASE_CLASH_CONFLICT:
            return true;
        default:
            return false;
        }
    }

    // Whether the entry at relativePath still is what the journal says:
    // a row of the same type and, for a file, the same size and time.
    // Without a row the entry is unknown, unless it is the removed item
    // itself (`top`), which discovery may remove without a row.
    LocalChange judgeEntry(FernwoldPropagator *p, const QString &relativePath, const LocalTree::Entry &entry, bool top)
    {
        SyncJournalFileRecord record;
        if (!p->_journal->getFileRecord(relativePath, &record))
            return { relativePath, false }; // cannot tell: keep it
        if (!record.isValid())
            return top ? LocalChange() : LocalChange { relativePath, true };
        if (entry.isLink || record.isDirectory() != entry.isDirectory)
            return { relativePath, false };
        // As FileSystem::verifyFileUnchanged, on what the entry showed. A
        // suffix placeholder holds one byte whatever size its row gives
        // the server's file: only more than that is data of its own.
        const bool placeholderByte = record.isVirtualFile() && entry.size <= 1;
        if (!entry.isDirectory && entry.modTime > 0
            && ((entry.size != record._fileSize && !placeholderByte)
                || (record._modtime > 0 && entry.modTime != record._modtime)))
            return { relativePath, false };
        return {};
    }

    LocalChange judgeEntry(FernwoldPropagator *p, const QString &relativePath, const QFileInfo &info, bool top)
    {
        LocalTree::Entry entry;
        entry.isLink = info.isSymLink();
        entry.isDirectory = info.isDir() && !entry.isLink;
        if (!entry.isDirectory && !entry.isLink) {
            entry.size = FileSystem::getSize(info.absoluteFilePath());
            entry.modTime = FileSystem::getModTime(info.absoluteFilePath());
        }
        return judgeEntry(p, relativePath, entry, top);
    }

    // The first entry at or below relativePath that is not as discovery
    // saw it: a file written to since (its size or time differs from its
    // row), or an entry the journal does not know, such as a file saved
    // into the folder after discovery listed it. It holds data the server
    // never got. Links are judged, not followed.
    LocalChange firstEntryChangedSinceRecorded(FernwoldPropagator *p, const QString &relativePath)
    {
        const QFileInfo topInfo(p->fullLocalPath(relativePath));
        if (!topInfo.exists() && !topInfo.isSymLink())
            return {};
        const LocalChange top = judgeEntry(p, relativePath, topInfo, true);
        if (!top.path.isEmpty() || !topInfo.isDir() || topInfo.isSymLink())
            return top;

        QStringList pending { relativePath };
        while (!pending.isEmpty()) {
            const QString dir = pending.takeFirst();
            const QFileInfoList entries = QDir(p->fullLocalPath(dir))
                                              .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                  QDir::Name);
            for (const auto &info : entries) {
                const QString path = dir + QLatin1Char('/') + info.fileName();
                const bool isDir = info.isDir() && !info.isSymLink();
                if (goesWithItsFolder(p->excludedFiles(), path, isDir))
                    continue;
                const LocalChange change = judgeEntry(p, path, info, false);
                if (!change.path.isEmpty())
                    return change;
                if (isDir)
                    pending.append(path);
            }
        }
        return {};
    }

} // namespace

// ---------------------------------------------------------------------------
// PropagateLocalRemove

bool PropagateLocalRemove::removeRecursively(const LocalTree::Identity &identity)
{
    auto p = propagator();
    const QString absolute = p->fullLocalPath(_item->_file);
    const QString localPath = p->localPath();
    QStringList errors;
    QList<QPair<QString, bool>> deleted;
    // Discovery saw this tree as the journal holds it. An entry written to
    // or added since then holds data the server never got: keep everything
    // and let the next run look again, which uploads it. The tree is judged
    // through the handles its removal uses, on the folder checked before,
    // and the removal takes only what was judged: an entry saved or put in
    // place meanwhile keeps its folder.
    _changedPath.clear();
    LocalTree::Entry unseen;
    const bool success = p->localTree().removeRecursively(
        absolute,
        [&deleted](const QString &path, bool isDir) {
            // A directory is removed after its contents, so prepending puts
            // it before them.
            deleted.prepend(qMakePair(path, isDir));
        },
        &errors, &identity,
        [&](const LocalTree::Entry &entry) {
            const QString relative = entry.path.mid(localPath.size());
            const bool top = relative == _item->_file;
            if (!top && goesWithItsFolder(p->excludedFiles(), relative, entry.isDirectory))
                return LocalTree::Verdict::RemoveWithContents;
            const LocalChange change = judgeEntry(p, relative, entry, top);
            if (change.path.isEmpty())
                return LocalTree::Verdict::Remove;
            _changedPath = change.path;
            _changedUnknown = change.unknown;
            return LocalTree::Verdict::Keep;
        },
        &unseen);

    if (success)
        return true;
    if (!unseen.path.isEmpty()) {
        const QString relative = unseen.path.mid(localPath.size());
        const LocalChange change = judgeEntry(p, relative, unseen, false);
        _changedPath = change.path.isEmpty() ? relative : change.path;
        _changedUnknown = change.unknown;
    }

    // Bring the journal in line with what is gone from the disk.
    QString removedDirectory;
    for (const auto &it : qAsConst(deleted)) {
        if (!it.first.startsWith(localPath))
            continue;
        if (!removedDirectory.isEmpty() && it.first.startsWith(removedDirectory + QLatin1Char('/')))
            continue;
        if (it.second)
            removedDirectory = it.first;
        const QString relative = it.first.mid(localPath.size());
        if (!p->_journal->deleteFileRecord(relative, it.second))
            qCWarning(lcPropagateLocalRemove) << "Failed to delete file record from local DB" << relative;
    }

    _removeError = errors.join(QStringLiteral(", "));
    return false;
}

void PropagateLocalRemove::start()
{
    qCInfo(lcPropagateLocalRemove) << "Start propagate local remove job";

    auto p = propagator();
    _moveToTrash = p->syncOptions()._moveFilesToTrash;

    if (p->_abortRequested)
        return;

    const QString filename = p->fullLocalPath(_item->_file);
    qCInfo(lcPropagateLocalRemove) << "Going to delete:" << filename;

    if (p->localFileNameClash(_item->_file)) {
        done(SyncFileItem::FileNameClash,
            tr("Could not remove %1 because of a local file name clash").arg(QDir::toNativeSeparators(filename)),
            ErrorCategory::GenericError);
        return;
    }

    // What is there now, reached through the folder's own folders only.
    LocalTree::EntryType onDisk = LocalTree::EntryType::Missing;
    LocalTree::Identity identity;
    QString removeError;
    if (!p->localTree().entryType(filename, &onDisk, &removeError, &identity)) {
        done(SyncFileItem::NormalError, removeError, ErrorCategory::GenericError);
        return;
    }
    const bool isDirOnDisk = onDisk == LocalTree::EntryType::Directory;
    const bool existsOnDisk = onDisk != LocalTree::EntryType::Missing;

    const auto keepChanged = [&](const LocalChange &changed) {
        p->_anotherSyncNeeded = true;
        const QString where = QDir::toNativeSeparators(p->fullLocalPath(changed.path));
        done(SyncFileItem::SoftError,
            changed.unknown ? tr("%1 was added locally after its folder was removed on the server; it is kept").arg(where)
                            : tr("%1 was changed locally after it was removed on the server; it is kept").arg(where),
            ErrorCategory::GenericError);
    };
    // A folder's tree is judged by its removal itself (below); anything
    // else is looked at here. Discovery saw it as the journal holds it: an
    // entry written to or added since holds data the server never got.
    const bool removesTree = !_moveToTrash && _item->isDirectory() && isDirOnDisk;
    if (!removesTree) {
        const LocalChange changed = firstEntryChangedSinceRecorded(p, _item->_file);
        if (!changed.path.isEmpty()) {
            keepChanged(changed);
            return;
        }
    }

    // The watcher takes what the run does here for no change of the user.
    if (existsOnDisk)
        emit p->touchedFile(filename);
    if (_moveToTrash) {
        if (existsOnDisk) {
            if (!p->localTree().moveToTrash(filename, &removeError)) {
                done(SyncFileItem::NormalError, removeError, ErrorCategory::GenericError);
                return;
            }
        }
    } else {
        if (_item->isDirectory()) {
            if (isDirOnDisk && !removeRecursively(identity)) {
                if (!_changedPath.isEmpty())
                    keepChanged(LocalChange { _changedPath, _changedUnknown });
                else
                    done(SyncFileItem::NormalError, _removeError, ErrorCategory::GenericError);
                return;
            }
        } else {
            if (existsOnDisk && !p->localTree().remove(filename, &removeError)) {
                done(SyncFileItem::NormalError, removeError, ErrorCategory::GenericError);
                return;
            }
        }
    }

    p->reportProgress(*_item, 0);

    QString failedRecord;
    if (!p->deleteRecordsOfRemovedItem(*_item, &failedRecord)) {
        qCWarning(lcPropagateLocalRemove) << "could not delete file from local DB" << failedRecord;
        done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(failedRecord),
            ErrorCategory::GenericError);
        return;
    }

    p->_journal->commit(QStringLiteral("Local remove"));
    done(SyncFileItem::Success, QString(), ErrorCategory::NoError);
}

// ---------------------------------------------------------------------------
// PropagateLocalMkdir

void PropagateLocalMkdir::start()
{
    if (propagator()->_abortRequested)
        return;
    startLocalMkdir();
}

void PropagateLocalMkdir::startLocalMkdir()
{
    auto p = propagator();
    const QString newDirStr = QDir::toNativeSeparators(QDir(p->fullLocalPath(_item->_file)).path());

    // A file standing where the directory goes: removed for a type change,
    // kept as a conflict copy in a conflict, otherwise left alone.
    const QFileInfo fi(newDirStr);
    if (fi.exists() && fi.isFile()) {
        if (_removeExistingFile) {
            // A file edited after discovery is not given up for the folder.
            if (!firstEntryChangedSinceRecorded(p, _item->_file).path.isEmpty()) {
                p->_anotherSyncNeeded = true;
                done(SyncFileItem::SoftError,
                    tr("%1 was changed locally after it was replaced on the server; it is kept").arg(newDirStr),
                    ErrorCategory::GenericError);
                return;
            }
            QString removeError;
            if (!p->localTree().remove(newDirStr, &removeError)) {
                done(SyncFileItem::NormalError, tr("could not delete file %1, error: %2").arg(newDirStr, removeError),
                    ErrorCategory::GenericError);
                return;
            }
        } else if (_item->_instruction == QUARN_INSTRUCTION_CONFLICT) {
            QString error;
            if (!p->createConflict(_item, _associatedComposite, &error)) {
                done(SyncFileItem::SoftError, error, ErrorCategory::GenericError);
                return;
            }
        }
    }

    if (Utility::fsCasePreserving() && p->localFileNameClash(_item->_file)) {
        qCWarning(lcPropagateLocalMkdir) << "New folder to create locally already exists with different case:"
                                         << _item->_file;
        // The entry in the way may be one this run removes or moves away
        // after this job (the server replaced a file by a folder whose name
        // differs in case only): the next run tries again. A clash with an
        // entry that stays (new here, or kept on both sides) lasts until
        // the user resolves it, and starts no runs one after another; but
        // whichever run comes after the user moved the entry away must find
        // the folder, so the folders above are listed again in each run
        // while the clash lasts, instead of keeping the ETags listed now.
        p->listClashedFolderAgain(_item->_file);
        // Nothing here has this name now: rows kept under it (a folder
        // removed here that the server's changes bring back) describe
        // nothing, and a new local entry that takes an inode of theirs must
        // not be taken for a move of the server's folder.
        p->_journal->deleteFileRecord(_item->_file, true);
        done(SyncFileItem::FileNameClash,
            tr("Folder %1 cannot be created because of a local file or folder name clash!").arg(newDirStr),
            ErrorCategory::GenericError);
        return;
    }

    emit p->touchedFile(newDirStr);
    if (!p->localTree().makePath(p->fullLocalPath(_item->_file))) {
        // A folder above that is no longer the folder's own says so.
        LocalTree::EntryType entry;
        QString reason;
        const bool reached = p->localTree().entryType(p->fullLocalPath(_item->_file), &entry, &reason);
        done(SyncFileItem::NormalError, reached ? tr("Could not create folder %1").arg(newDirStr) : reason,
            ErrorCategory::GenericError);
        return;
    }

    // The journal learns that the directory exists, with an etag that makes
    // the next run list it again.
    SyncFileItem newItem(*_item);
    newItem._etag = "_invalid_";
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
    p->_journal->commit(QStringLiteral("localMkdir"));

    const auto resultStatus =
        _item->_instruction == QUARN_INSTRUCTION_CONFLICT ? SyncFileItem::Conflict : SyncFileItem::Success;
    done(resultStatus, QString(), ErrorCategory::NoError);
}

// ---------------------------------------------------------------------------
// PropagateLocalRename

PropagateLocalRename::PropagateLocalRename(FernwoldPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{
    qCDebug(lcPropagateLocalRename) << _item->_file << _item->_renameTarget << _item->_originalFile;
}

void PropagateLocalRename::start()
{
    auto p = propagator();
    if (p->_abortRequested)
        return;

    const QString fileAlreadyMoved = p->adjustRenamedPath(_item->_file);
    const QString existingFile = p->fullLocalPath(fileAlreadyMoved);
    const QString targetFile = p->fullLocalPath(_item->_renameTarget);
    qint64 changetimeBeforeRename = 0;
    const bool originalFileAlreadyMoved = !FileSystem::fileExists(p->fullLocalPath(_item->_originalFile));

    auto pinState = PinState::Unspecified;
    if (!originalFileAlreadyMoved) {
        if (const auto state = p->syncOptions()._vfs->pinState(fileAlreadyMoved))
            pinState = *state;
    }

    qCDebug(lcPropagateLocalRename) << _item->_file << _item->_renameTarget << _item->_originalFile << fileAlreadyMoved
                                    << (originalFileAlreadyMoved ? "original file has already moved"
                                                                 : "original file is still there");

    // Discovery found this rename by the server's file id. When the journal
    // row at the source now names another file, a job of this run (such as
    // a download of the new file at that name) got there first: the local
    // file there is no longer the one to move. Moving it would put the
    // other file's content under the new name; the next run fetches the
    // file under its new name instead.
    // (A change of letter case only is one local file on a file system
    // that ignores case, whatever rows the journal holds for both names.)
    if (!_item->isDirectory() && QString::compare(_item->_file, _item->_renameTarget, Qt::CaseInsensitive) != 0) {
        SyncJournalFileRecord sourceRecord;
        if (p->_journal->getFileRecord(originalFileAlreadyMoved ? fileAlreadyMoved : _item->_originalFile, &sourceRecord)
            && sourceRecord.isValid() && !sourceRecord.isDirectory() && !sourceRecord._fileId.isEmpty()
            && !_item->_fileId.isEmpty() && sourceRecord._fileId != _item->_fileId) {
            qCInfo(lcPropagateLocalRename) << "not moving" << existingFile << "to" << targetFile
                                           << ": it was replaced by another file in this run";
            p->_anotherSyncNeeded = true;
            done(SyncFileItem::SoftError,
                tr("%1 was replaced by another file before it could be moved to %2; the next sync fetches it")
                    .arg(QDir::toNativeSeparators(existingFile), QDir::toNativeSeparators(targetFile)),
                ErrorCategory::GenericError);
            return;
        }
    }

    // An item below a renamed folder moved with it.
    if (_item->_file != _item->_renameTarget) {
        p->reportProgress(*_item, 0);
        qCDebug(lcPropagateLocalRename) << "MOVE " << existingFile << " => " << targetFile;

        // A folder cannot be moved onto a name an entry here takes in
        // another letter case, and has no case-clash copy: it stays at its
        // old place. Once this job is done, what the server holds goes from
        // there (see PropagateDirectory); an entry in the way that this run
        // moves away lets the next run try the move again.
        if (_item->isDirectory() && QString::compare(fileAlreadyMoved, _item->_renameTarget, Qt::CaseInsensitive) != 0
            && p->localFileNameClash(_item->_renameTarget)) {
            qCWarning(lcPropagateLocalRename) << "Folder to move here clashes with an entry of another case:"
                                              << _item->_renameTarget;
            p->listClashedFolderAgain(_item->_renameTarget);
            done(SyncFileItem::FileNameClash,
                tr("Folder %1 cannot be moved to %2 because of a local file or folder name clash!")
                    .arg(QDir::toNativeSeparators(existingFile), QDir::toNativeSeparators(targetFile)),
                ErrorCategory::GenericError);
            return;
        }

        // The file itself, below a folder that moved with it, is no clash
        // when only its letter case changes.
        if (QString::compare(fileAlreadyMoved, _item->_renameTarget, Qt::CaseInsensitive) != 0
            && p->localFileNameClash(_item->_renameTarget)) {
            qCInfo(lcPropagateLocalRename) << "renaming a case clashed file" << _item->_file << _item->_renameTarget;
            const auto caseClashConflictResult = p->createCaseClashConflict(_item, existingFile);
            if (caseClashConflictResult) {
                done(SyncFileItem::SoftError, *caseClashConflictResult, ErrorCategory::GenericError);
            } else {
                done(SyncFileItem::FileNameClash,
                    tr("File %1 downloaded but it resulted in a local file name clash!")
                        .arg(QDir::toNativeSeparators(_item->_file)),
                    ErrorCategory::GenericError);
            }
            return;
        }

        emit p->touchedFile(existingFile);
        emit p->touchedFile(targetFile);
        if (!_item->isDirectory())
            FileSystem::getChangeTimeNs(existingFile, &changetimeBeforeRename);
        QString renameError;
        int renameErrno = 0;
        if (!p->localTree().rename(existingFile, targetFile, &renameError, &renameErrno)) {
            // The folder the file was to leave is finished with the ETag the
            // server listed, which no longer holds the file: unless it is
            // listed again, the next run trusts the journal there and never
            // sees that the file left it.
            const int slash = fileAlreadyMoved.lastIndexOf(QLatin1Char('/'));
            if (slash > 0)
                p->_journal->schedulePathForRemoteDiscovery(fileAlreadyMoved.left(slash));
            if (_item->isDirectory() && renameErrno == EXDEV) {
                // A folder cannot be renamed onto another file system. Its
                // move is not followed here: what the server holds comes
                // down at the new place with the next run, while what was
                // written here at the old place goes up from there.
                qCInfo(lcPropagateLocalRename) << "Folder" << existingFile << "moved onto another file system at"
                                               << targetFile << "comes down there with the next run";
                _folderStaysOnItsFileSystem = true;
                p->_anotherSyncNeeded = true;
                done(SyncFileItem::SoftError,
                    tr("Folder %1 was moved to %2, which is on another file system here; it is downloaded there with the next sync")
                        .arg(QDir::toNativeSeparators(existingFile), QDir::toNativeSeparators(targetFile)),
                    ErrorCategory::GenericError);
                return;
            }
            done(SyncFileItem::NormalError, renameError, ErrorCategory::GenericError);
            return;
        }
    }

    SyncJournalFileRecord oldRecord;
    if (!p->_journal->getFileRecord(originalFileAlreadyMoved ? fileAlreadyMoved : _item->_originalFile, &oldRecord)) {
        qCWarning(lcPropagateLocalRename) << "could not get file from local DB" << _item->_originalFile;
        done(SyncFileItem::NormalError, tr("could not get file %1 from local DB").arg(_item->_originalFile),
            ErrorCategory::GenericError);
        return;
    }

    if (originalFileAlreadyMoved && !deleteOldDbRecord(fileAlreadyMoved))
        return;
    if (!deleteOldDbRecord(_item->_originalFile)) {
        qCWarning(lcPropagateLocalRename) << "could not delete file from local DB" << _item->_originalFile;
        return;
    }

    auto &vfs = p->syncOptions()._vfs;
    if (!vfs->setPinState(_item->_renameTarget, pinState)) {
        qCWarning(lcPropagateLocalRename) << "Could not set pin state of" << _item->_renameTarget << "to old value"
                                          << pinState;
        done(SyncFileItem::NormalError, tr("Error setting pin state"), ErrorCategory::GenericError);
        return;
    }

    const auto oldFile = _item->_file;

    if (!_item->isDirectory()) {
        // A directory's own record is written when its contents are done.
        SyncFileItem newItem(*_item);
        if (oldRecord.isValid()) {
            newItem._checksumHeader = oldRecord._checksumHeader;
            // A move reads no content: a same-second write before it is
            // as undecided at the new name as it was at the old one.
            newItem._contentSeenAt = oldRecord._contentSeenAt;
            newItem._changetimeNs = oldRecord._changetimeNs;
            // The rename gave the file a new change time; where nothing
            // else had changed it since its record, the record takes that.
            newItem._changetimeFromFile = oldRecord._changetimeNs > 0 && changetimeBeforeRename == oldRecord._changetimeNs;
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
    } else {
        // Re-key every record below the old path; only the first failure
        // is reported. A folder renamed here earlier in this run above this
        // one has re-keyed them already, to below the path it gave; a folder
        // moved on the server leaves them where they were.
        // Collected first: the journal is not called back into while it
        // walks its rows.
        QVector<QPair<SyncJournalFileRecord, int>> below;
        bool walked = true;
        QStringList bases { fileAlreadyMoved };
        if (oldFile != fileAlreadyMoved)
            bases.append(oldFile);
        for (const auto &base : qAsConst(bases)) {
            walked = p->_journal->getFilesBelowPath(base.toUtf8(), [&below, &base](const SyncJournalFileRecord &record) {
                below.append(qMakePair(record, base.length()));
            }) && walked;
        }
        bool failed = false;
        for (const auto &entry : qAsConst(below)) {
            const auto oldFileName = entry.first.path();
            const auto newFileName = QString(oldFileName).replace(0, entry.second, _item->_renameTarget);
            if (oldFileName == newFileName)
                continue;

            SyncJournalFileRecord oldFileRecord;
            if (!p->_journal->getFileRecord(oldFileName, &oldFileRecord)) {
                qCWarning(lcPropagateLocalRename) << "could not get file from local DB" << oldFileName;
                done(SyncFileItem::NormalError, tr("could not get file %1 from local DB").arg(oldFileName),
                    ErrorCategory::GenericError);
                failed = true;
                break;
            }
            if (!p->_journal->deleteFileRecord(oldFileName)) {
                qCWarning(lcPropagateLocalRename) << "could not delete file from local DB" << oldFileName;
                done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(oldFileName),
                    ErrorCategory::GenericError);
                failed = true;
                break;
            }

            auto newItem = SyncFileItem::fromSyncJournalFileRecord(oldFileRecord);
            newItem->_file = newFileName;
            const auto result = p->updateMetadata(*newItem);
            if (!result) {
                done(SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(result.error()),
                    ErrorCategory::GenericError);
                failed = true;
                break;
            }
        }
        if (failed)
            return;
        if (!walked) {
            done(SyncFileItem::FatalError, tr("Failed to propagate directory rename in hierarchy"),
                ErrorCategory::GenericError);
            return;
        }

        // A folder marked to be listed again (a file that was to leave it
        // could not be moved here earlier in this run) keeps the mark under
        // its new name. Its own record is written with the ETag the server
        // listed once its contents are done, and the next run would trust
        // the journal there and never see that the file left it.
        if (oldRecord.isValid() && oldRecord._etag == "_invalid_")
            p->_journal->schedulePathForRemoteDiscovery(_item->_renameTarget);

        p->_renamedDirectories.insert(oldFile, _item->_renameTarget);
        if (!PropagateRemoteMove::adjustSelectiveSync(p->_journal, fileAlreadyMoved, _item->_renameTarget)) {
            done(SyncFileItem::FatalError, tr("Failed to rename file"), ErrorCategory::GenericError);
            return;
        }
    }

    if (pinState != PinState::Inherited && !vfs->setPinState(_item->_renameTarget, pinState)) {
        done(SyncFileItem::NormalError, tr("Error setting pin state"), ErrorCategory::GenericError);
        return;
    }

    p->_journal->commit(QStringLiteral("localRename"));
    done(SyncFileItem::Success, QString(), ErrorCategory::NoError);
}

bool PropagateLocalRename::deleteOldDbRecord(const QString &fileName)
{
    auto p = propagator();
    SyncJournalFileRecord oldRecord;
    if (!p->_journal->getFileRecord(fileName, &oldRecord)) {
        qCWarning(lcPropagateLocalRename) << "could not get file from local DB" << fileName;
        done(SyncFileItem::NormalError, tr("could not get file %1 from local DB").arg(fileName),
            ErrorCategory::GenericError);
        return false;
    }
    if (!p->_journal->deleteFileRecord(fileName)) {
        qCWarning(lcPropagateLocalRename) << "could not delete file from local DB" << fileName;
        done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(fileName),
            ErrorCategory::GenericError);
        return false;
    }
    return true;
}

} // namespace VYC
