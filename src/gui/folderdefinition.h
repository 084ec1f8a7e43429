#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>

#include "account.h"
#include "vfs.h"

class QSettings;

namespace VYC {

// The stored description of one synchronised folder: which local directory
// is kept in sync with which server path, where its journal lies and how it
// syncs. A value type, copied freely; written into and read from the
// account's group of the settings file.
class FolderDefinition
{
public:
    // Unique among all folders; the folder map's key and, escaped, the name
    // of the folder's settings group.
    QString alias;
    // Absolute, '/' separators, always ending with '/'.
    QString localPath;
    // The journal database file, relative to localPath.
    QString journalPath;
    // Below the account's WebDAV root; begins with '/', never ends with one
    // except the root "/" itself.
    QString targetPath;
    bool paused = false;
    bool ignoreHiddenFiles = false;
    Vfs::Mode virtualFilesMode = Vfs::Off;
    // The folder's navigation-pane entry; null when it has none.
    QUuid navigationPaneClsid;
    // Never stored: the mode came from the legacy key "usePlaceholders".
    bool upgradeVfsMode = false;
    // A copy of the journal's selective-sync lists (by list type, each path
    // ending with '/'), so that the user's choices outlive a journal that is
    // lost, replaced or made anew. Empty when none was kept yet (settings
    // of an older version).
    QMap<int, QStringList> selectiveSyncLists;
    // The folder is compared with the server afresh until a run went
    // through its whole tree: it was lost, found again or given another
    // journal, and the journal's records may describe another state of it.
    // Kept here so that a quit, a crash or a failed run does not end it.
    bool compareAfresh = false;

    // Writes the keys into the settings' current group.
    static void save(QSettings &settings, const FolderDefinition &folder);
    // Whether the settings' current group holds exactly what save() would
    // write there.
    static bool isSaved(QSettings &settings, const FolderDefinition &folder);
    // Reads the settings' current group, named by the escaped alias.
    static bool load(QSettings &settings, const QString &alias, FolderDefinition *folder);

    // Native separators become '/', and a trailing '/' is added.
    static QString prepareLocalPath(const QString &path);
    // One trailing '/' removed and a leading one added: "" and "/" give "/".
    static QString prepareTargetPath(const QString &path);

    QString absoluteJournalPath() const;
    // The journal name for a new folder of this account.
    QString defaultJournalPath(AccountPtr account) const;
};

} // namespace VYC
