#pragma once

#include <QObject>
#include <QTimer>

namespace VYC {

class FolderMan;

// Keeps one navigation-pane entry per synchronised folder in the user's
// registry store, under the folder's own class id and marked as this
// program's, in step with the folder list and the setting that shows them.
// No file manager on this platform reads these entries. A member of the
// folder manager; GUI thread only.
class NavigationPaneHelper : public QObject
{
    Q_OBJECT
public:
    explicit NavigationPaneHelper(FolderMan *folderMan);

    bool showInExplorerNavigationPane() const { return _showInExplorerNavigationPane; }
    // New class ids for every folder when switched on, none when off.
    void setShowInExplorerNavigationPane(bool show);

    // Updates the store 500 ms from now, unless an update is pending already.
    void scheduleUpdateCloudStorageRegistry();

private:
    void updateCloudStorageRegistry();

    FolderMan *_folderMan;
    bool _showInExplorerNavigationPane;
    QTimer _updateCloudStorageRegistryTimer;
};

} // namespace VYC
