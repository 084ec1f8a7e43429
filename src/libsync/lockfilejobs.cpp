/*
 * Sends one LOCK or UNLOCK request and carries the lock state in the XML reply over to the journal
 * and the local file. The finish handler sorts replies by outcome; success, 423 and 412 all pass
 * through the same reply reader, which resets the lock fields, fills them from the XML, checks
 * them, sets the file's read-only bit and then saves the record. Signals go out after that, so
 * listeners find this work already done. Other errors leave journal and file untouched.
 */
#include "lockfilejobs.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QXmlStreamReader>

#include "account.h"
#include "filesystembase.h"
#include "localtree.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

Q_LOGGING_CATEGORY(lcLockFileJob, "skarvelin.sync.networkjob.lockfile", QtInfoMsg)

namespace VYC {

LockFileJob::LockFileJob(const AccountPtr account, SyncJournalDb *const journal, const QString &path,
    const SyncFileItem::LockStatus requestedLockState, QObject *parent, const QString &localSyncPath)
    : AbstractNetworkJob(account, path, parent)
    , _journal(journal)
    , _requestedLockState(requestedLockState)
    , _localSyncPath(localSyncPath)
{
    // With neither a path nor a journal this stays empty, and the read-only step is then skipped.
    if (_localSyncPath.isEmpty() && _journal)
        _localSyncPath = QFileInfo(_journal->databaseFilePath()).absolutePath();
}

void LockFileJob::setLocalRoot(const LocalTree::RootPtr &root)
{
    _localRoot = root;
    // Kept apart from the pointer because a null root that was given means "leave the file alone",
    // while no call at all means "open the folder by its path".
    _localRootGiven = true;
}

void LockFileJob::start()
{
    qCInfo(lcLockFileJob) << "start" << path() << _requestedLockState;

    QNetworkRequest request;
    request.setRawHeader(QByteArrayLiteral("X-User-Lock"), QByteArrayLiteral("1"));

    // Any requested state other than LockedItem is sent as UNLOCK.
    const QByteArray verb = _requestedLockState == SyncFileItem::LockStatus::LockedItem
        ? QByteArrayLiteral("LOCK")
        : QByteArrayLiteral("UNLOCK");
    sendRequest(verb, makeDavUrl(path()), request);

    AbstractNetworkJob::start();
}

bool LockFileJob::finished()
{
    if (reply()->error() == QNetworkReply::NoError) {
        qCInfo(lcLockFileJob) << "success" << path();
        handleReply();
        emit finishedWithoutError();
        return true;
    }

    qCInfo(lcLockFileJob) << "finished with error" << reply()->error() << reply()->errorString();
    const int httpErrorCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (httpErrorCode == LOCKED_HTTP_ERROR_CODE) {
        // A refusal with 423 is read like a success, so the journal learns who holds the lock. The
        // signal carries that holder instead of an error text: the display name for a user lock,
        // the editor name for other lock types.
        const auto record = handleReply();
        const bool userLock = static_cast<SyncFileItem::LockOwnerType>(record._lockstate._lockOwnerType)
            == SyncFileItem::LockOwnerType::UserLock;
        emit finishedWithError(httpErrorCode, {},
            userLock ? record._lockstate._lockOwnerDisplayName : record._lockstate._lockOwnerEditor);
    } else if (httpErrorCode == PRECONDITION_FAILED_ERROR_CODE) {
        const auto record = handleReply();
        // An unlock refused with 412 counts as done when the returned record shows no lock, since
        // the wanted state already holds. A refused lock request is reported as an error either
        // way.
        if (_requestedLockState == SyncFileItem::LockStatus::UnlockedItem && !record._lockstate._locked)
            emit finishedWithoutError();
        else
            emit finishedWithError(httpErrorCode, reply()->errorString(), {});
    } else {
        emit finishedWithError(httpErrorCode, reply()->errorString(), {});
    }
    return true;
}

// Overwrites the whole lock state, not just the flag, so details of an earlier lock do not linger
// in the record.
void LockFileJob::setFileRecordLocked(SyncJournalFileRecord &record) const
{
    record._lockstate._locked = (_lockStatus == static_cast<qint32>(SyncFileItem::LockStatus::LockedItem));
    record._lockstate._lockOwnerType = _lockOwnerType;
    record._lockstate._lockOwnerDisplayName = _userDisplayName;
    record._lockstate._lockOwnerEditor = _editorName;
    record._lockstate._lockOwnerId = _userId;
    record._lockstate._lockTime = _lockTime;
    record._lockstate._lockTimeout = _lockTimeout;
}

void LockFileJob::resetState()
{
    // Must run before parsing: an element absent from the reply then reads as zero or empty, which
    // the check for missing lock details relies on.
    _lockStatus = 0;
    _lockOwnerType = 0;
    _userDisplayName.clear();
    _editorName.clear();
    _userId.clear();
    _lockTime = 0;
    _lockTimeout = 0;
}

// Failures here are at most logged and not passed back; the caller goes on to save the record
// whether or not the bit was changed.
void LockFileJob::setLocalFileReadOnly(const SyncJournalFileRecord &record, bool readonly) const
{
    if (_localSyncPath.isEmpty())
        return;
    // The change goes through the folder held open and through real folders
    // below it only: a folder on the way, or the file itself, that another
    // program swapped for a link since must not carry the change to a file
    // outside the synchronised folder.
    QString error;
    if (_localRootGiven && !_localRoot) {
        qCWarning(lcLockFileJob) << "Read-only bit of" << record._path
                                 << "left unchanged: the synchronised folder is not where it was";
        return;
    }
    const auto root = _localRootGiven ? _localRoot : LocalTree::Root::open(_localSyncPath, &error);
    if (!root) {
        qCWarning(lcLockFileJob) << "Read-only bit of" << record._path << "left unchanged, the folder cannot be opened:" << error;
        return;
    }
    const LocalTree tree(_localSyncPath, root);
    // The record path comes from a server reply: it must not lead outside
    // the synchronised folder.
    const QString localPath = FileSystem::pathInsideFolder(tree.root(), QString::fromUtf8(record._path));
    if (localPath.isEmpty())
        return;
    auto type = LocalTree::EntryType::Missing;
    if (!tree.entryType(localPath, &type, &error)) {
        qCWarning(lcLockFileJob) << "Read-only bit of" << localPath << "left unchanged:" << error;
        return;
    }
    if (type == LocalTree::EntryType::Link) {
        qCWarning(lcLockFileJob) << "Read-only bit of" << localPath << "left unchanged: it is a symbolic link";
        return;
    }
    // A folder or a missing entry falls through here without a change or a warning.
    if (type == LocalTree::EntryType::File)
        tree.setFileReadOnly(localPath, readonly);
}

SyncJournalFileRecord LockFileJob::handleReply()
{
    const auto xml = reply()->readAll();
    QXmlStreamReader reader(xml);

    resetState();

    // atEnd() also turns true after a parse error, so malformed XML ends the loop too.
    while (!reader.atEnd()) {
        const auto type = reader.readNext();
        // The name comes without its namespace prefix, so elements match whatever prefix the
        // server chose.
        const auto name = reader.name().toString();
        switch (type) {
        case QXmlStreamReader::StartElement:
            decodeStartElement(name, reader);
            break;
        default:
            break;
        }
    }

    if (_lockStatus == static_cast<qint32>(SyncFileItem::LockStatus::LockedItem)) {
        const auto ownerType = static_cast<SyncFileItem::LockOwnerType>(_lockOwnerType);
        // Which name is required depends on the owner type: the display name for a user lock, the
        // editor for an app lock, neither for other types. The user id and positive times are
        // required for all. Returning here keeps an incomplete lock out of both the journal and
        // the file.
        if ((ownerType == SyncFileItem::LockOwnerType::UserLock && _userDisplayName.isEmpty())
            || (ownerType == SyncFileItem::LockOwnerType::AppLock && _editorName.isEmpty()) || _userId.isEmpty()
            || _lockTime <= 0 || _lockTimeout <= 0) {
            qCWarning(lcLockFileJob) << "Missing lock details in the reply for" << path();
            return {};
        }
    }

    SyncJournalFileRecord record;
    // Journal paths have no leading slash: "/docs/a.txt" is looked up as "docs/a.txt".
    const QString relativePath = path().mid(1);
    if (_journal->getFileRecord(relativePath, &record) && record.isValid()) {
        setFileRecordLocked(record);

        // Somebody else's lock makes the local copy read-only, so that edits
        // the server would refuse are not made at all; without one (after an
        // unlock, or our own lock) it is writable again.
        const bool lockedByOther = record._lockstate._locked
            && (static_cast<SyncFileItem::LockOwnerType>(_lockOwnerType) != SyncFileItem::LockOwnerType::UserLock
                || _userId != account()->davUser());
        // Only a user lock held by this account leaves the file writable while locked. An app lock
        // gives true even when its user id is our own.
        setLocalFileReadOnly(record, lockedByOther);

        const auto result = _journal->setFileRecord(record);
        // A failed write is only logged; the record is still returned, so the caller can report
        // the state the server sent.
        if (!result)
            qCWarning(lcLockFileJob) << "Error when setting the file record to the database" << record._path
                                     << result.error();
        _journal->commit(QStringLiteral("lock file job"));
        return record;
    }

    // Without a valid journal record there is nothing to update, and the local file keeps its
    // read-only bit as it was.
    return {};
}

// readElementText() moves the reader to the element's end tag. Elements not named here are not
// consumed, so the caller's loop walks on into their children and finds the lock fields at any
// depth.
void LockFileJob::decodeStartElement(const QString &name, QXmlStreamReader &reader)
{
    if (name == QLatin1String("lock")) {
        const auto valueText = reader.readElementText();
        bool isValid = false;
        const auto convertedValue = valueText.toInt(&isValid);
        // Text that is no number leaves the reset value in place. A "lock-time" of "abc" thus
        // stays 0, and a reply that says locked is then rejected for missing details.
        if (isValid)
            _lockStatus = convertedValue;
    } else if (name == QLatin1String("lock-owner-type")) {
        bool isValid = false;
        const auto convertedValue = reader.readElementText().toInt(&isValid);
        if (isValid)
            _lockOwnerType = convertedValue;
    } else if (name == QLatin1String("lock-owner-displayname")) {
        _userDisplayName = reader.readElementText();
    } else if (name == QLatin1String("lock-owner")) {
        _userId = reader.readElementText();
    } else if (name == QLatin1String("lock-time")) {
        bool isValid = false;
        const auto convertedValue = reader.readElementText().toLongLong(&isValid);
        if (isValid)
            _lockTime = convertedValue;
    } else if (name == QLatin1String("lock-timeout")) {
        bool isValid = false;
        const auto convertedValue = reader.readElementText().toLongLong(&isValid);
        if (isValid)
            _lockTimeout = convertedValue;
    } else if (name == QLatin1String("lock-owner-editor")) {
        _editorName = reader.readElementText();
    }
}

}
