#pragma once

#include <QString>
#include <QUrl>

#include <utility>

#include "folder.h"
#include "folderman.h"

namespace VYC {

// The checks and choices of a local directory for a new sync folder, given
// the folders that exist already: whether a path may be used, a free name
// near a wanted one, and clearing a directory for a fresh start. Free
// functions on the GUI thread; the folder manager's members of the same
// names forward here with its folder map.
namespace FolderPaths {

    // The folder whose directory holds path (or is path); null when none does.
    Folder *folderForPath(const Folder::Map &folders, const QString &path);

    // Empty when the path, or the nearest existing directory above it, is a
    // writable directory; otherwise the reason it is not.
    QString checkPathValidityRecursive(const QString &path);

    // The canonical form of the nearest existing directory above path,
    // followed by the parts that do not exist yet.
    QString canonicalPath(const QString &path);

    // Whether path may hold a new folder synchronised with serverUrl (user
    // name included): it must be usable and neither hold, lie in nor be
    // another sync folder, of any server or user.
    std::pair<FolderMan::PathValidityResult, QString> checkPathValidityForNewFolder(
        const Folder::Map &folders, const QString &path, const QUrl &serverUrl = QUrl());

    // basePath, or basePath followed by the first number from 2 to 100 that
    // gives a valid path; basePath itself when none does.
    QString findGoodPathForNewSyncFolder(
        const Folder::Map &folders, const QString &basePath, const QUrl &serverUrl, FolderMan::ExistingPathPolicy policy);

    // A free name beside the path for its old content: " (backup)", then
    // " (backup 2)" and so on.
    QString getBackupName(QString fullPathName);

    // Leaves an empty directory at localFolder, moving what was there to a
    // backup name; false when that fails.
    bool startFromScratch(const Folder::Map &folders, const QString &localFolder);

    // A folder of another account than accountState at path, inside it or
    // around it; null when there is none.
    const Folder *folderOfAnotherAccountOverlapping(
        const Folder::Map &folders, const QString &path, const AccountState *accountState);

} // namespace FolderPaths
} // namespace VYC
