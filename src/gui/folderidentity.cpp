#include "folderidentity.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include "filesystembase.h"

namespace VYC {

Q_DECLARE_LOGGING_CATEGORY(lcFolder)

FolderIdentity::FolderIdentity(const QString &localPath, const QString &journalPath, QObject *parent)
    : QObject(parent)
    , _localPath(localPath)
    , _journal(journalPath)
{
    if (resolve(&_path))
        _root = FileIdentity::ofTarget(_path);
}

bool FolderIdentity::resolve(QString *canonical, QString *error) const
{
    // Without the trailing '/': with it, a file at the path would count as
    // missing.
    const QFileInfo fi(QDir::cleanPath(_localPath));
    *canonical = fi.canonicalFilePath();
    if (canonical->isEmpty()) {
        if (error)
            qCWarning(lcFolder) << "Broken symlink:" << _localPath;
        *canonical = _localPath;
    } else {
        *canonical = FileSystem::normalizedLocalFolderPath(*canonical);
    }

    if (fi.isDir() && fi.isReadable())
        return true;

    if (error) {
        if (!fi.exists())
            *error = tr("Local folder %1 does not exist.").arg(_localPath);
        else if (!fi.isDir())
            *error = tr("%1 should be a folder but is not.").arg(_localPath);
        else
            *error = tr("%1 is not readable.").arg(_localPath);
    }
    return false;
}

FolderIdentity::Found FolderIdentity::look() const
{
    QString canonical;
    if (!resolve(&canonical))
        return Found::FolderGone;
    const auto root = FileIdentity::ofTarget(canonical);
    // A folder that was not there when the folder was set up has no
    // identity to compare yet: only its place counts.
    const bool samePlace = canonical == _path && (_root.isNull() || root == _root);
    switch (_journal.fileAtPath()) {
    case SyncJournalDb::FileAtPath::NoFile:
        // Another folder without the journal is no folder this one knows.
        return samePlace ? Found::JournalGone : Found::FolderGone;
    case SyncJournalDb::FileAtPath::AnotherOne:
        return Found::Another;
    case SyncJournalDb::FileAtPath::OpenElsewhere:
        return Found::JournalOfAnotherFolder;
    case SyncJournalDb::FileAtPath::HardLinked:
        return Found::JournalHardLinked;
    case SyncJournalDb::FileAtPath::NeverOpened:
    case SyncJournalDb::FileAtPath::TheOpenedOne:
        break;
    }
    return samePlace ? Found::Same : Found::Another;
}

bool FolderIdentity::stillLeadsToTheRoot() const
{
    if (_root.isNull() || FileIdentity::ofTarget(_localPath) != _root)
        return false;
    // A link on the way may lead to the same directory by another path
    // now: the path the parts work on is looked at too, unless it is the
    // configured one.
    const QString configured = FileSystem::normalizedLocalFolderPath(QDir::cleanPath(_localPath));
    return configured == _path || FileIdentity::ofTarget(_path) == _root;
}

bool FolderIdentity::adopt()
{
    QString canonical;
    if (!resolve(&canonical))
        return false;
    if (!_journal.adoptFileAtPath())
        return false;
    const auto root = FileIdentity::ofTarget(canonical);
    const bool moved = canonical != _path || (!_root.isNull() && root != _root);
    _root = root;
    if (!moved)
        return true;
    qCInfo(lcFolder) << "The folder at" << _localPath << "is now" << canonical << "instead of" << _path;
    _path = canonical;
    emit placeChanged(canonical);
    return true;
}

bool FolderIdentity::confirmOpened(const FileIdentity &opened)
{
    // A folder that was not there when the folder was set up has no
    // identity to compare yet: it is taken through the lost state first.
    if (_root.isNull() || opened != _root)
        return false;
    QString canonical;
    if (!resolve(&canonical) || canonical != _path)
        return false;
    switch (_journal.fileAtPath()) {
    case SyncJournalDb::FileAtPath::NeverOpened:
    case SyncJournalDb::FileAtPath::TheOpenedOne:
        return _journal.adoptFileAtPath();
    case SyncJournalDb::FileAtPath::NoFile:
    case SyncJournalDb::FileAtPath::AnotherOne:
    case SyncJournalDb::FileAtPath::OpenElsewhere:
    case SyncJournalDb::FileAtPath::HardLinked:
        break;
    }
    return false;
}

} // namespace VYC
