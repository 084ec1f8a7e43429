/*
 * Brings the current user's registry into line with the folder list. A change of the setting gives
 * the folders new class ids or clears them, then starts a short timer whose timeout runs a single
 * pass. That pass collects the class ids already marked with the application's name, writes the
 * keys of the folders that have an id while striking those ids off the list, and deletes what is
 * left on it. The class id held by a folder is the link between it and its keys, so replacing the
 * id is enough to retire the old keys.
 */
#include "navigationpanehelper.h"

#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QUuid>

#include "accountmanager.h"
#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "platform/registry.h"
#include "theme.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcNavPane, "skarvelin.gui.folder.navigationpane", QtInfoMsg)

namespace {

    const QString nameSpaceKey = QStringLiteral(R"(Software\Microsoft\Windows\CurrentVersion\Explorer\Desktop\NameSpace)");
    const QString hideDesktopIconsKey = QStringLiteral(R"(Software\Microsoft\Windows\CurrentVersion\Explorer\HideDesktopIcons\NewStartPanel)");

    // The entry's title: the last part of the folder's server path, or the
    // application's name for a folder at the server's root.
    QString titleOf(Folder *folder)
    {
        // Skipping empty parts makes leading and trailing slashes harmless: "/Shared/Photos/"
        // gives "Shared" and "Photos", so the title is "Photos", while "/" gives an empty list,
        // for which last() must not be called.
        const QStringList parts = folder->remotePath().split(QLatin1Char('/'), Qt::SkipEmptyParts);
        return parts.isEmpty() ? Theme::instance()->appNameGUI() : parts.last();
    }

} // namespace

NavigationPaneHelper::NavigationPaneHelper(FolderMan *folderMan)
    : _folderMan(folderMan)
{
    ConfigFile cfg;
    _showInExplorerNavigationPane = cfg.showInExplorerNavigationPane();

    // Single shot, so each scheduling leads to one pass and the timer is inactive again
    // afterwards, which the check in scheduleUpdateCloudStorageRegistry() relies on.
    _updateCloudStorageRegistryTimer.setSingleShot(true);
    connect(&_updateCloudStorageRegistryTimer, &QTimer::timeout, this, &NavigationPaneHelper::updateCloudStorageRegistry);

    // The folder manager holds no folders yet: this schedules one update,
    // which finds the folders loaded from the settings by then.
    _showInExplorerNavigationPane = !_showInExplorerNavigationPane;
    // With a stored value of true, the member holds false at this point and true is passed, so the
    // early return for an unchanged value is not taken and the member ends up as stored.
    setShowInExplorerNavigationPane(!_showInExplorerNavigationPane);
}

void NavigationPaneHelper::setShowInExplorerNavigationPane(bool show)
{
    // Without this return, setting the same value again would hand every folder a new class id and
    // make the next pass replace all entries for nothing.
    if (_showInExplorerNavigationPane == show)
        return;
    _showInExplorerNavigationPane = show;
    // Fresh class ids: the old registrations go with the next update.
    for (Folder *folder : _folderMan->map())
        folder->setNavigationPaneClsid(show ? QUuid::createUuid() : QUuid());
    // Must follow the loop's id changes in the same call; the pass itself runs later from the
    // event loop and reads the ids the folders hold by then.
    scheduleUpdateCloudStorageRegistry();
}

void NavigationPaneHelper::scheduleUpdateCloudStorageRegistry()
{
    // A running timer is not restarted, so a burst of calls shares one pass and a steady stream of
    // them cannot postpone it: calls at 0, 200 and 400 ms lead to one pass at about 500 ms.
    if (!_updateCloudStorageRegistryTimer.isActive())
        _updateCloudStorageRegistryTimer.start(500);
}

void NavigationPaneHelper::updateCloudStorageRegistry()
{
    // Starts as all of this application's registered ids. Deletion waits until the end because an
    // id is only known to be stale once the folders have been gone through, and so no subkey is
    // deleted during the walk.
    QList<QUuid> entriesToRemove;
    if (Utility::registryKeyExists(HKEY_CURRENT_USER, nameSpaceKey)) {
        Utility::registryWalkSubKeys(HKEY_CURRENT_USER, nameSpaceKey, [&entriesToRemove](HKEY key, const QString &subKey) {
            // Other programs register under the same parent key. An entry is taken for this
            // application's own only if its "ApplicationName" value matches, so foreign entries
            // are never put on the removal list.
            const QVariant appName = Utility::registryGetKeyValue(key, subKey, QStringLiteral("ApplicationName"));
            if (appName.toString() == Theme::instance()->appNameGUI())
                entriesToRemove.append(QUuid(subKey));
        });
    }

    // With the setting off this block is skipped, nothing is struck off the list, and every entry
    // of this application is deleted below.
    if (_showInExplorerNavigationPane) {
        const bool severalAccounts = AccountManager::instance()->accounts().size() > 1;
        for (Folder *folder : _folderMan->map()) {
            // A folder without a class id gets no entry. It must not reach the writes, where all
            // such folders would share the keys of the null id.
            if (folder->navigationPaneClsid().isNull())
                continue;
            // The id is still in use, so its keys are overwritten in place instead of deleted. For
            // a folder not registered before, the id is not on the list and the call changes
            // nothing.
            entriesToRemove.removeOne(folder->navigationPaneClsid());

            const QString clsidStr = folder->navigationPaneClsid().toString();
            const QString clsidPath = QStringLiteral(R"(Software\Classes\CLSID\)") + clsidStr;
            const QString clsidPathWow64 = QStringLiteral(R"(Software\Classes\Wow6432Node\CLSID\)") + clsidStr;
            const QString namespacePath = nameSpaceKey + QLatin1Char('\\') + clsidStr;

            QString title = titleOf(folder);
            // Folders of different accounts can have the same last path part; the account's
            // display name tells them apart, as in "Photos - " followed by that name.
            if (severalAccounts)
                title += QStringLiteral(" - ") + folder->accountState()->account()->displayName();
            const QString iconPath = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
            const QString targetFolderPath = QDir::toNativeSeparators(folder->cleanPath());

            qCInfo(lcNavPane) << "Explorer Cloud storage provider: saving path" << targetFolderPath << "to CLSID" << clsidStr;

            const QString shell32 = QStringLiteral(R"(%systemroot%\system32\shell32.dll)");
            const QString instanceClsid = QStringLiteral("{0E5AAE11-A475-4c5b-AB00-C66DE400274E}");
            // Each class value is written twice, to the plain tree and to Wow6432Node, which holds
            // the classes seen by 32-bit programs. Both trees are deleted again below, so a key
            // added outside them needs its own deletion there.
            for (const QString &key : { clsidPath, clsidPathWow64 })
                Utility::registrySetKeyValue(HKEY_CURRENT_USER, key, QString(), REG_SZ, title);
            for (const QString &key : { clsidPath, clsidPathWow64 })
                Utility::registrySetKeyValue(HKEY_CURRENT_USER, key + QStringLiteral(R"(\DefaultIcon)"), QString(), REG_SZ, iconPath);
            for (const QString &key : { clsidPath, clsidPathWow64 })
                Utility::registrySetKeyValue(HKEY_CURRENT_USER, key, QStringLiteral("System.IsPinnedToNameSpaceTree"), REG_DWORD, 1);
            for (const QString &key : { clsidPath, clsidPathWow64 })
                Utility::registrySetKeyValue(HKEY_CURRENT_USER, key, QStringLiteral("SortOrderIndex"), REG_DWORD, 0x41);
            // The path contains %systemroot%, so the type has to be REG_EXPAND_SZ; under REG_SZ a
            // reader would take the variable as literal text.
            for (const QString &key : { clsidPath, clsidPathWow64 })
                Utility::registrySetKeyValue(HKEY_CURRENT_USER, key + QStringLiteral(R"(\InProcServer32)"), QString(), REG_EXPAND_SZ, shell32);
            for (const QString &key : { clsidPath, clsidPathWow64 })
                Utility::registrySetKeyValue(HKEY_CURRENT_USER, key + QStringLiteral(R"(\Instance)"), QStringLiteral("CLSID"), REG_SZ, instanceClsid);
            for (const QString &key : { clsidPath, clsidPathWow64 })
                Utility::registrySetKeyValue(HKEY_CURRENT_USER, key + QStringLiteral(R"(\Instance\InitPropertyBag)"), QStringLiteral("Attributes"), REG_DWORD, 0x11);
            for (const QString &key : { clsidPath, clsidPathWow64 })
                Utility::registrySetKeyValue(HKEY_CURRENT_USER, key + QStringLiteral(R"(\Instance\InitPropertyBag)"), QStringLiteral("TargetFolderPath"), REG_SZ, targetFolderPath);
            for (const QString &key : { clsidPath, clsidPathWow64 })
                Utility::registrySetKeyValue(HKEY_CURRENT_USER, key + QStringLiteral(R"(\ShellFolder)"), QStringLiteral("FolderValueFlags"), REG_DWORD, 0x28);
            for (const QString &key : { clsidPath, clsidPathWow64 })
                Utility::registrySetKeyValue(HKEY_CURRENT_USER, key + QStringLiteral(R"(\ShellFolder)"), QStringLiteral("Attributes"), REG_DWORD, 0xF080004D);
            Utility::registrySetKeyValue(HKEY_CURRENT_USER, namespacePath, QString(), REG_SZ, title);
            // Here the class id is the name of a value in a key shared with other entries, not a
            // key of its own.
            Utility::registrySetKeyValue(HKEY_CURRENT_USER, hideDesktopIconsKey, clsidStr, REG_DWORD, 0x1);
            // The mark that the walk at the top looks for. An entry without it would not be
            // recognised in later passes and would stay after its folder is gone.
            Utility::registrySetKeyValue(HKEY_CURRENT_USER, namespacePath, QStringLiteral("ApplicationName"), REG_SZ, Theme::instance()->appNameGUI());
        }
    }

    for (const QUuid &clsid : qAsConst(entriesToRemove)) {
        const QString clsidStr = clsid.toString();
        qCInfo(lcNavPane) << "Explorer Cloud storage provider: now unused, removing own CLSID" << clsidStr;
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, QStringLiteral(R"(Software\Classes\CLSID\)") + clsidStr);
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, QStringLiteral(R"(Software\Classes\Wow6432Node\CLSID\)") + clsidStr);
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, nameSpaceKey + QLatin1Char('\\') + clsidStr);
        // Only the one value goes, since the key also holds the values of other entries; the three
        // deletions before it remove whole trees.
        Utility::registryDeleteKeyValue(HKEY_CURRENT_USER, hideDesktopIconsKey, clsidStr);
    }
}

} // namespace VYC
