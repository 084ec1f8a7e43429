#pragma once

#include <QDialog>
#include <QStringList>
#include <QTreeWidgetItem>

#include <memory>

#include "account.h"

class ExcludedFiles;
class QLabel;
class QNetworkReply;
class QPushButton;
class QTreeWidget;

namespace VYC {

class TreeWidgetBatch;

// The folders below one remote folder of an account as a tree with a check
// box per folder, listed level by level; turns the checks into the
// selective-sync black list and estimates the size of what is checked.
// Owned by its parent widget; GUI thread.
class SelectiveSyncWidget : public QWidget
{
    Q_OBJECT
public:
    explicit SelectiveSyncWidget(AccountPtr account, QWidget *parent = nullptr);
    ~SelectiveSyncWidget() override;

    // The remote folder shown as the root and the black list to start from
    // (["/"]: nothing selected). Starts a new listing.
    void setFolderInfo(const QString &folderPath, const QString &rootName, const QStringList &oldBlackList = {});

    QStringList createBlackList(QTreeWidgetItem *root = nullptr) const;
    QStringList oldBlackList() const { return _oldBlackList; }
    // Bytes of what is checked; -1 when unknown.
    qint64 estimatedSize(QTreeWidgetItem *root = nullptr) const;

    QSize sizeHint() const override;

private slots:
    void slotUpdateDirectories(QStringList);
    void slotUpdateRootFolderFilesSize(const QStringList &subfolders);
    void slotItemExpanded(QTreeWidgetItem *);
    void slotItemChanged(QTreeWidgetItem *, int);
    void slotLscolFinishedWithError(QNetworkReply *);
    void slotGatherEncryptedPaths(const QString &, const QMap<QString, QString> &);

private:
    void refreshFolders();
    void recursiveInsert(QTreeWidgetItem *parent, QStringList pathTrail, const QString &path, qint64 size, TreeWidgetBatch *batch);
    void showLoadingText(const QString &text);

    AccountPtr _account;
    QString _folderPath;
    QString _rootName;
    QStringList _oldBlackList;
    bool _inserting = false;
    QLabel *_loading;
    QTreeWidget *_folderTree;
    std::unique_ptr<ExcludedFiles> _excludedFiles;
    QStringList _encryptedPaths;
    qint64 _rootFilesSize = 0;
};

// The selective-sync tree in a dialog with OK and Cancel; the caller reads
// the results after it closed. GUI thread.
class SelectiveSyncDialog : public QDialog
{
    Q_OBJECT
public:
    explicit SelectiveSyncDialog(AccountPtr account, const QString &folder, const QStringList &blacklist,
        QWidget *parent = nullptr, Qt::WindowFlags f = {});

    QStringList createBlackList() const;
    QStringList oldBlackList() const;
    qint64 estimatedSize();
    SelectiveSyncWidget *widget() const { return _selectiveSync; }

private:
    void init(const AccountPtr &account);

    SelectiveSyncWidget *_selectiveSync = nullptr;
    QPushButton *_okButton = nullptr;
};

} // namespace VYC
