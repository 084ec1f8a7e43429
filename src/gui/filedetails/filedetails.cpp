/*
 * Combines what the disk, the sync journal and the server say about one local path. setLocalPath
 * drives a load: it moves the file watch, reads the disk, then looks up the sync folder and the
 * journal record, after which the lock text and a new tag model are set up. When the folder or the
 * record cannot be had, forgetServerState clears that part, so lock and tags do not outlive their
 * file. Later updates come from the watcher, which rereads only the disk, and from a timer that
 * rewrites the lock text.
 */
#include "filedetails.h"

#include <QDateTime>
#include <QLoggingCategory>

#include "account.h"
#include "accountstate.h"
#include "capabilities.h"
#include "filetagmodel.h"
#include "folder.h"
#include "folderman.h"
#include "syncjournaldb.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcFileDetails, "skarvelin.gui.filedetails", QtInfoMsg)

FileDetails::FileDetails(QObject *parent)
    : QObject(parent)
{
    _fileLockExpiryTimer.setInterval(lockExpiryIntervalMs);
    _fileLockExpiryTimer.setSingleShot(false);
    connect(&_fileLockExpiryTimer, &QTimer::timeout, this, &FileDetails::updateLockExpireString);
    connect(&_fileWatcher, &QFileSystemWatcher::fileChanged, this, &FileDetails::refreshFileDetails);
}

// Defined here, where FileTagModel is a complete type: the header only forward-declares it, and
// the unique_ptr cannot delete an incomplete type.
FileDetails::~FileDetails() = default;

void FileDetails::setLocalPath(const QString &localPath)
{
    // An empty path is ignored, so the details of the previous file stay.
    if (localPath.isEmpty())
        return;

    // Taken before _fileInfo is replaced, because isFolder() reads that object; later on the new
    // path would be compared with itself.
    const bool wasFolder = isFolder();
    // The watcher lists files and folders apart, so both lists are emptied. The checks spare
    // removePaths an empty list, about which Qt warns.
    if (!_localPath.isEmpty() && !_fileWatcher.files().isEmpty())
        _fileWatcher.removePaths(_fileWatcher.files());
    if (!_fileWatcher.directories().isEmpty())
        _fileWatcher.removePaths(_fileWatcher.directories());

    const bool pathChanged = localPath != _localPath;
    _localPath = localPath;
    _fileInfo = QFileInfo(_localPath);
    if (_fileInfo.exists())
        _fileWatcher.addPath(_localPath);
    // The disk values are new by now, but the lock text and the tag model are still those of the
    // previous load; the fileChanged that ends each branch below marks the load as complete.
    if (pathChanged)
        emit localPathChanged();
    if (wasFolder != isFolder())
        emit isFolderChanged();

    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folderForPath(_localPath) : nullptr;
    if (!folder) {
        qCWarning(lcFileDetails) << "No folder found for path:" << _localPath << "will not load file details.";
        forgetServerState();
        return;
    }

    // The extra 1 skips the slash after the folder's path: "/home/a/Sync" has 12 characters, so
    // mid(13) of "/home/a/Sync/docs/x.txt" gives "docs/x.txt".
    const QString relativePath = _localPath.mid(folder->cleanPath().length() + 1);
    // A fresh record for every file: a file the journal does not know must
    // not show what was read for the one before.
    _fileRecord = SyncJournalFileRecord();
    if (!folder->journalDb()->getFileRecord(relativePath, &_fileRecord)) {
        qCWarning(lcFileDetails) << "Invalid file record for path:" << _localPath << "will not load file details.";
        forgetServerState();
        return;
    }

    _fileLockState = _fileRecord._lockstate;
    updateLockExpireString();
    updateFileTagModel(folder);

    const auto *state = folder->accountState();
    _sharingAvailable = !state || !state->account() || state->account()->capabilities().shareAPI();
    emit fileChanged();
}

void FileDetails::forgetServerState()
{
    // What was read for the previous file is not shown for this one: no
    // lock, no tags, only what the disk says.
    _fileRecord = SyncJournalFileRecord();
    _fileLockState = SyncJournalFileLockInfo();
    updateLockExpireString();
    if (_fileTagModel) {
        _fileTagModel.reset();
        emit fileTagModelChanged();
    }
    emit fileChanged();
}

void FileDetails::refreshFileDetails()
{
    _fileInfo.refresh();
    // A save that renames a new file over the old one ends the watch on the
    // old one: watch the path again, so the details keep following it.
    if (_fileInfo.exists() && !_fileWatcher.files().contains(_localPath))
        _fileWatcher.addPath(_localPath);
    emit fileChanged();
}

void FileDetails::updateLockExpireString()
{
    if (_fileLockState._locked) {
        if (!_fileLockExpiryTimer.isActive())
            _fileLockExpiryTimer.start();
        const auto expiry = QDateTime::fromSecsSinceEpoch(_fileLockState._lockTime + _fileLockState._lockTimeout);
        // With a lock time of 1000 and a timeout of 1800 the expiry is 2800; at 2650 there are 150
        // seconds left, shown as 2 minutes because the division rounds down. A lock past its
        // expiry shows 0 until another load brings a new lock state.
        const qint64 seconds = QDateTime::currentDateTime().secsTo(expiry);
        const int minutes = seconds > 0 ? int(seconds / 60) : 0;
        // Both values in one step: a "%1" in the owner's name is text, not a
        // place for the minutes.
        _lockExpireString = tr("Locked by %1 - Expires in %2 minute(s)", "remaining time before lock expires", minutes)
                                .arg(_fileLockState._lockOwnerDisplayName, QString::number(minutes));
    } else {
        _fileLockExpiryTimer.stop();
        _lockExpireString.clear();
    }
    emit lockExpireStringChanged();
}

void FileDetails::updateFileTagModel(Folder *folder)
{
    const QString relativePath = _localPath.mid(folder->cleanPath().length() + 1);
    const QString serverPath = folder->remotePathTrailingSlash() + relativePath;
    const auto account = folder->accountState() ? folder->accountState()->account() : AccountPtr();
    // Each load that gets this far builds a new model, even for an unchanged path; the model's
    // constructor starts the request for the tags.
    _fileTagModel.reset(new FileTagModel(serverPath, account));
    emit fileTagModelChanged();
}

QString FileDetails::name() const
{
    return _fileInfo.fileName();
}

QString FileDetails::sizeString() const
{
    // 1536 bytes become "1.50 KiB", with the decimal sign of the locale; a missing file counts as
    // 0 bytes.
    return _locale.formattedDataSize(_fileInfo.exists() ? _fileInfo.size() : 0, 2, QLocale::DataSizeIecFormat);
}

QString FileDetails::lastChangedString() const
{
    static constexpr qint64 minute = 60;
    static constexpr qint64 hour = 3600;
    static constexpr qint64 day = 86400;
    static constexpr qint64 month = 30 * day;
    // Twelve of the 30-day months above, so that the month text ends at 11: 359 days give 359 / 30
    // = 11 months and 360 days give 1 year. A year of 365 days would let "12 months" through.
    static constexpr qint64 year = 360 * day;

    const QDateTime modified = _fileInfo.exists() ? _fileInfo.lastModified() : QDateTime();
    const qint64 s = modified.isValid() ? modified.secsTo(QDateTime::currentDateTime()) : 0;
    const auto text = [](const char *source, const char *disambiguation, qint64 count) {
        // The count is used twice: tr() chooses the plural form by it, and arg() puts it in the
        // place of %1.
        const int n = int(count);
        return tr(source, disambiguation, n).arg(n);
    };
    if (s < minute)
        return text("%1 second(s) ago", "seconds elapsed since file last modified", s);
    if (s < hour)
        return text("%1 minute(s) ago", "minutes elapsed since file last modified", s / minute);
    if (s < day)
        return text("%1 hour(s) ago", "hours elapsed since file last modified", s / hour);
    if (s < month)
        return text("%1 day(s) ago", "days elapsed since file last modified", s / day);
    if (s < year)
        return text("%1 month(s) ago", "months elapsed since file last modified", s / month);
    return text("%1 year(s) ago", "years elapsed since file last modified", s / year);
}

QString FileDetails::iconUrl() const
{
    return QStringLiteral("image://tray-image-provider/:/fileicon") + _localPath;
}

bool FileDetails::isFolder() const
{
    return _fileInfo.isDir();
}

}
