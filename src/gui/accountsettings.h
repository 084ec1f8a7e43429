#pragma once

#include <QHash>
#include <QMetaObject>
#include <QPoint>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

#include "account.h"
#include "accountstate.h"
#include "folderstatusmodel.h"
#include "pinstate.h"
#include "userinfo.h"

class QAction;
class QModelIndex;
class QTreeView;

namespace VYC {

namespace Ui {
    class AccountSettings;
}

class Folder;
class FolderStatusDelegate;

// The settings-window page of one account: connection state, storage quota,
// the tree of synchronised folders with their menus and actions, selective
// sync, virtual files and end-to-end encryption. Owned by the settings window
// for as long as the account exists; GUI thread.
class AccountSettings : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(AccountState *accountState MEMBER _accountState)

public:
    explicit AccountSettings(AccountState *accountState, QWidget *parent = nullptr);
    ~AccountSettings() override;
    QSize sizeHint() const override { return { 800, 500 }; }

signals:
    void folderChanged();
    void openFolderAlias(const QString &alias);
    void showIssuesList(VYC::AccountState *account);
    void styleChanged();

public slots:
    void slotUpdateQuota(qint64 total, qint64 used);
    void slotAccountStateChanged();
    void slotStyleChanged();
    AccountState *accountsState() { return _accountState; }
    void slotHideSelectiveSyncWidget();

protected slots:
    void slotAddFolder();
    void slotEnableCurrentFolder(bool terminate = false);
    void slotScheduleCurrentFolder();
    void slotScheduleCurrentFolderForceRemoteDiscovery();
    void slotForceSyncCurrentFolder();
    void slotRemoveCurrentFolder();
    void slotOpenCurrentFolder();
    void slotOpenCurrentLocalSubFolder();
    void slotEditCurrentIgnoredFiles();
    void slotOpenMakeFolderDialog();
    void slotEditCurrentLocalIgnoredFiles();
    void slotEnableVfsCurrentFolder();
    void slotDisableVfsCurrentFolder();
    void slotSetCurrentFolderAvailability(VYC::PinState state);
    void slotSetSubFolderAvailability(VYC::Folder *folder, const QString &path, VYC::PinState state);
    void slotFolderWizardAccepted();
    void slotFolderWizardRejected();
    void slotToggleSignInState();
    void refreshSelectiveSyncStatus();
    void slotMarkSubfolderEncrypted(VYC::FolderStatusModel::SubFolderInfo *folderInfo);
    void slotSubfolderContextMenuRequested(const QModelIndex &index, const QPoint &point);
    void slotCustomContextMenuRequested(const QPoint &point);
    void slotFolderListClicked(const QModelIndex &indx);
    void doExpand();
    void slotLinkActivated(const QString &link);

    void slotE2eEncryptionMnemonicReady();
    void slotE2eEncryptionGenerateKeys();
    void slotE2eEncryptionInitializationFinished(bool isNewMnemonicGenerated);
    void slotEncryptFolderFinished(int status);

    void slotSelectiveSyncChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QVector<int> &roles);
    void slotPossiblyUnblacklistE2EeFoldersAndRestartSync();

private slots:
    void updateBlackListAndScheduleFolderSync(const QStringList &blackList, VYC::Folder *folder,
        const QStringList &foldersToRemoveFromBlacklist) const;
    void folderTerminateSyncAndUpdateBlackList(const QStringList &blackList, VYC::Folder *folder,
        const QStringList &foldersToRemoveFromBlacklist);
    void displayMnemonic(const QString &mnemonic);
    void disableEncryptionForAccount(const VYC::AccountPtr &account) const;
    void showConnectionLabel(const QString &message, QStringList errors = QStringList());
    void openIgnoredFilesDialog(const QString &absFolderPath);
    void customizeStyle();
    void initializeE2eEncryption();
    void resetE2eEncryption();
    void checkClientSideEncryptionState();
    void removeActionFromEncryptionMessage(const QString &actionId);

protected:
    bool event(QEvent *) override;

private:
    QString currentFolderAlias() const;
    Folder *currentFolder() const;
    QAction *ensureEncryptionMessageAction(const QString &title, const QString &id);
    bool confirmFolderCanBeEncrypted(const FolderStatusModel::SubFolderInfo *folderInfo);
    void askEncryptFolderWithVirtualFiles(const std::function<void()> &callback);
    // Runs `switchStep` once the folder's running sync, if any, has ended.
    void switchVfsWhenIdle(Folder *folder, const std::function<void(Folder *)> &switchStep);

    // Opens the rows among these that the user has open.
    void expandOpenRows(const QModelIndex &parent, int first, int last);

    std::unique_ptr<Ui::AccountSettings> _ui;
    FolderStatusModel *_model = nullptr;
    // Folder alias and path of each row the user has open.
    QSet<QPair<QString, QString>> _openRows;
    AccountState *_accountState = nullptr;
    UserInfo _userInfo;
    QHash<QString, QMetaObject::Connection> _syncFinishedConnections;
    QMetaObject::Connection _generateKeysConnection;
    QMetaObject::Connection _otherDeviceConnection;
};

// Shows the pointing hand over a folder row's message boxes and "more"
// button. A child of the page, event filter of the folder list.
class MouseCursorChanger : public QObject
{
    Q_OBJECT
public:
    MouseCursorChanger(QObject *parent);
    bool eventFilter(QObject *watched, QEvent *event) override;
    QTreeView *folderList = nullptr;
    FolderStatusModel *model = nullptr;
};

// Refreshes an open tool tip in place when the row under the pointer changes
// its tool-tip text. A child of the view it watches.
class ToolTipUpdater : public QObject
{
    Q_OBJECT
public:
    ToolTipUpdater(QTreeView *treeView);

protected:
    bool eventFilter(QObject *obj, QEvent *ev) override;

private slots:
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QVector<int> &roles);

private:
    QTreeView *_treeView;
    QPoint _toolTipPos;
};

} // namespace VYC
