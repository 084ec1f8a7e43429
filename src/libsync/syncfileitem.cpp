/*
 * Translates a sync item to and from the forms it takes outside a run, and defines the order in
 * which items are sorted. One factory builds an item from the text properties of a server listing
 * entry, the other from a journal row. The way back writes an item into a row, after asking the
 * file system for the inode the file has at that moment. Neither factory decides what to do with
 * the item: direction and instruction stay at none until other code sets them.
 */
#include "syncfileitem.h"

#include "checksums.h"
#include "filesystem.h"
#include "vio/quarn_vio_local.h"

#include <QDateTime>
#include <QLoggingCategory>

namespace VYC {

// The threshold is info, so the debug line with the retrieved inode stays silent unless the
// category is turned up, while the warning about a failed query is shown.
Q_LOGGING_CATEGORY(lcFileItem, "skarvelin.sync.fileitem", QtInfoMsg)

SyncFileItem::SyncFileItem()
    : _type(ItemTypeSkip)
    , _direction(None)
    , _serverHasIgnoredFiles(false)
    , _hasBlacklistEntry(false)
    , _errorMayBeBlacklisted(false)
    , _status(NoStatus)
    , _isRestoration(false)
    , _isSelectiveSync(false)
{
}

EncryptionStatusEnums::ItemEncryptionStatus itemEncryptionStatusFromJournal(EncryptionStatusEnums::JournalDbEncryptionStatus status)
{
    return EncryptionStatusEnums::fromDbEncryptionStatus(status);
}

// Compares destinations, so a renamed item sorts under its new name. The slash rule keeps a
// subtree together: "a", "a/b", "a-b" is the resulting order, whereas plain character order would
// put "a-b" (45) before "a/b" (47) and split "a" from its contents.
bool operator<(const SyncFileItem &a, const SyncFileItem &b)
{
    const QString da = a.destination();
    const QString db = b.destination();
    const int n = qMin(da.size(), db.size());
    int k = 0;
    while (k < n && da.at(k) == db.at(k))
        ++k;
    // This test has to come before the one on da: for equal paths k reaches both sizes, and the
    // answer must be false, since sorting needs a strict order in which no item precedes itself.
    if (k == db.size())
        return false; // b is a prefix of a, or they are equal
    if (k == da.size())
        return true;
    // Both paths have a character at k and the two differ, so at most one of them is a slash.
    const QChar ca = da.at(k);
    const QChar cb = db.at(k);
    if (ca == QLatin1Char('/'))
        return true;
    if (cb == QLatin1Char('/'))
        return false;
    // Compares UTF-16 code units, independent of locale and case sensitive: "B" (66) comes before
    // "a" (97).
    return ca.unicode() < cb.unicode();
}

namespace {

// Empty text, text that is no number and numbers beyond 64 bits all give 0, so an absent lock
// property reads the same as a zero one.
qint64 parseUnsigned(const QString &value)
{
    bool ok = false;
    const qulonglong v = value.toULongLong(&ok);
    return ok ? qint64(v) : 0;
}

} // namespace

// A property missing from the map reads as an empty string, so most fields need no check of their
// own and fall back to zero, empty or false.
SyncFileItemPtr SyncFileItem::fromProperties(const QString &filePath, const QMap<QString, QString> &properties)
{
    auto item = SyncFileItemPtr::create();
    item->_file = filePath;
    item->_originalFile = filePath;
    item->_direction = None;
    item->_instruction = QUARN_INSTRUCTION_NONE;

    const bool isDirectory = properties.value(QStringLiteral("resourcetype")).contains(QStringLiteral("collection"));
    item->_type = isDirectory ? ItemTypeDirectory : ItemTypeFile;
    // Sizes of 4 GiB and more are common: parse the full 64-bit range.
    item->_size = isDirectory ? 0 : properties.value(QStringLiteral("size")).toLongLong();
    item->_fileId = properties.value(QStringLiteral("id")).toUtf8();

    if (properties.contains(QStringLiteral("permissions")))
        item->_remotePerm = RemotePermissions::fromServerString(properties.value(QStringLiteral("permissions")));
    // Any share type marks the item as shared, even when the permissions string did not say so or
    // was absent.
    if (!properties.value(QStringLiteral("share-types")).isEmpty())
        item->_remotePerm.setPermission(RemotePermissions::Shared);
    // Read back from the permissions, so it must follow both steps above that can set the shared
    // flag.
    item->_isShared = item->_remotePerm.hasPermission(RemotePermissions::Shared);
    item->_lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();

    item->_e2eEncryptionStatus = properties.value(QStringLiteral("is-encrypted")) == QLatin1String("1")
        ? EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV1_2
        : EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;

    // Only the exact text "1" means locked; a missing property or any other value leaves the item
    // unlocked.
    item->_locked = properties.value(QStringLiteral("lock")) == QLatin1String("1") ? LockStatus::LockedItem : LockStatus::UnlockedItem;
    item->_lockOwnerDisplayName = properties.value(QStringLiteral("lock-owner-displayname"));
    item->_lockOwnerId = properties.value(QStringLiteral("lock-owner"));
    item->_lockEditorApp = properties.value(QStringLiteral("lock-owner-editor"));
    // Without this property the parsed 0 becomes UserLock.
    item->_lockOwnerType = static_cast<LockOwnerType>(parseUnsigned(properties.value(QStringLiteral("lock-owner-type"))));
    item->_lockTime = parseUnsigned(properties.value(QStringLiteral("lock-time")));
    item->_lockTimeout = parseUnsigned(properties.value(QStringLiteral("lock-timeout")));

    // An unreadable or missing date, or one not after the start of 1970, leaves _modtime at 0,
    // which therefore stands for an unknown time.
    const QDateTime lastModified = QDateTime::fromString(properties.value(QStringLiteral("getlastmodified")), Qt::RFC2822Date);
    if (lastModified.isValid() && lastModified.toSecsSinceEpoch() > 0)
        item->_modtime = lastModified.toSecsSinceEpoch();

    if (properties.contains(QStringLiteral("getetag")))
        item->_etag = parseEtag(properties.value(QStringLiteral("getetag")).toUtf8().constData());
    if (properties.contains(QStringLiteral("checksums")))
        item->_checksumHeader = findBestChecksum(properties.value(QStringLiteral("checksums")).toUtf8());

    return item;
}

// Fields the row does not hold keep their defaults; _originalFile in particular stays empty here,
// while fromProperties fills it.
SyncFileItemPtr SyncFileItem::fromSyncJournalFileRecord(const SyncJournalFileRecord &rec)
{
    auto item = SyncFileItemPtr::create();
    item->_file = rec.path();
    item->_inode = rec._inode;
    item->_modtime = rec._modtime;
    item->_type = rec._type;
    item->_etag = rec._etag;
    item->_fileId = rec._fileId;
    item->_size = rec._fileSize;
    item->_remotePerm = rec._remotePerm;
    item->_serverHasIgnoredFiles = rec._ignoredChildrenRemote;
    item->_checksumHeader = rec._checksumHeader;
    item->_encryptedFileName = rec.e2eMangledName();
    item->_e2eEncryptionStatus = itemEncryptionStatusFromJournal(rec._encryptionStatus);
    item->_locked = rec._lockstate._locked ? LockStatus::LockedItem : LockStatus::UnlockedItem;
    item->_lockOwnerDisplayName = rec._lockstate._lockOwnerDisplayName;
    item->_lockOwnerId = rec._lockstate._lockOwnerId;
    item->_lockOwnerType = static_cast<LockOwnerType>(rec._lockstate._lockOwnerType);
    item->_lockEditorApp = rec._lockstate._lockOwnerEditor;
    item->_lockTime = rec._lockstate._lockTime;
    item->_lockTimeout = rec._lockstate._lockTimeout;
    item->_sharedByMe = rec._sharedByMe;
    item->_isShared = rec._isShared;
    item->_lastShareStateFetchedTimestamp = rec._lastShareStateFetchedTimestamp;
    item->_contentSeenAt = rec._contentSeenAt;
    item->_changetimeNs = rec._changetimeNs;
    return item;
}

SyncJournalFileRecord SyncFileItem::toSyncJournalFileRecordWithInode(const QString &localFileName) const
{
    SyncJournalFileRecord rec;
    // The row goes under the new name after a rename: with _file "a.txt" and _renameTarget "b.txt"
    // it is stored for "b.txt".
    rec._path = destination().toUtf8();
    rec._modtime = _modtime;

    // A placeholder being hydrated is a plain file once stored, one being
    // dehydrated a placeholder: the journal only knows the end states.
    rec._type = _type;
    if (rec._type == ItemTypeVirtualFileDownload)
        rec._type = ItemTypeFile;
    if (rec._type == ItemTypeVirtualFileDehydration)
        rec._type = ItemTypeVirtualFile;

    rec._etag = _etag;
    rec._fileId = _fileId;
    rec._fileSize = _size;
    rec._remotePerm = _remotePerm;
    rec._isShared = _isShared;
    rec._sharedByMe = _sharedByMe;
    rec._lastShareStateFetchedTimestamp = _lastShareStateFetchedTimestamp;
    rec._contentSeenAt = _contentSeenAt;
    rec._changetimeNs = _changetimeNs;
    rec._ignoredChildrenRemote = _serverHasIgnoredFiles;
    rec._checksumHeader = _checksumHeader;
    rec._e2eMangledName = _encryptedFileName.toUtf8();
    rec._encryptionStatus = EncryptionStatusEnums::toDbEncryptionStatus(_e2eEncryptionStatus);
    rec._lockstate._locked = _locked == LockStatus::LockedItem;
    rec._lockstate._lockOwnerDisplayName = _lockOwnerDisplayName;
    rec._lockstate._lockOwnerId = _lockOwnerId;
    rec._lockstate._lockOwnerType = static_cast<qint64>(_lockOwnerType);
    rec._lockstate._lockOwnerEditor = _lockEditorApp;
    rec._lockstate._lockTime = _lockTime;
    rec._lockstate._lockTimeout = _lockTimeout;
    // Set before the query so that a failed one still leaves the inode known from the item.
    rec._inode = _inode;

    // The inode may have changed since discovery (a download replaces the
    // file), and renames are later detected by it.
    quarn_file_stat_s stat;
    if (quarn_vio_local_stat(localFileName, &stat) != -1) {
        rec._inode = stat.inode;
        // Taken from disk only when this run wrote the file itself. Otherwise the item's value
        // stands, because a newer time found here could belong to a change by someone else that
        // the run has not read, and storing it would make that change look known.
        if (_changetimeFromFile)
            rec._changetimeNs = stat.changetimeNs;
        qCDebug(lcFileItem) << localFileName << "Retrieved inode " << stat.inode << "(previous item inode: " << _inode << ")";
    } else {
        qCWarning(lcFileItem) << "Failed to query the 'inode' for file " << localFileName;
    }
    return rec;
}

} // namespace VYC
