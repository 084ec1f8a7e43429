#pragma once

#include <QCheckBox>
#include <QTimer>
#include <QWizard>
#include <QWizardPage>

#include <memory>

#include "account.h"

class QNetworkReply;
class QTreeWidgetItem;

namespace Ui {
class FolderWizardSourcePage;
class FolderWizardTargetPage;
}

namespace VYC {

class LsColJob;
class SelectiveSyncWidget;
class TreeWidgetBatch;

// Base of the folder wizard's pages that show warnings: turns a list of
// warnings into one rich-text message.
class FormatWarningsWizardPage : public QWizardPage
{
    Q_OBJECT
protected:
    QString formatWarnings(const QStringList &warnings) const;
};

// First page of the folder wizard: the local folder to synchronise, checked
// with the folder manager as it is typed. Owned by the wizard; GUI thread.
class FolderWizardLocalPath : public FormatWarningsWizardPage
{
    Q_OBJECT
public:
    explicit FolderWizardLocalPath(const AccountPtr &account);
    ~FolderWizardLocalPath() override;

    bool isComplete() const override;
    void initializePage() override;
    void cleanupPage() override;

protected:
    void changeEvent(QEvent *) override;

protected slots:
    void slotChooseLocalFolder();

private:
    void changeStyle();
    QUrl serverUrl() const;

    std::unique_ptr<::Ui::FolderWizardSourcePage> _ui;
    AccountPtr _account;
};

// Second page: the folder on the server, from a tree listed level by level,
// a typed path or a folder created here; warns about folders the account
// already synchronises. Owned by the wizard; GUI thread.
class FolderWizardRemotePath : public FormatWarningsWizardPage
{
    Q_OBJECT
public:
    explicit FolderWizardRemotePath(const AccountPtr &account);
    ~FolderWizardRemotePath() override;

    bool isComplete() const override;
    void initializePage() override;
    void cleanupPage() override;

protected slots:
    void showWarn(const QString &msg = QString()) const;
    void slotAddRemoteFolder();
    void slotCreateRemoteFolder(const QString &);
    void slotCreateRemoteFolderFinished();
    void slotHandleMkdirNetworkError(QNetworkReply *);
    void slotHandleLsColNetworkError(QNetworkReply *);
    void slotUpdateDirectories(const QStringList &);
    void slotGatherEncryptedPaths(const QString &, const QMap<QString, QString> &);
    void slotRefreshFolders();
    void slotItemExpanded(QTreeWidgetItem *);
    void slotCurrentItemChanged(QTreeWidgetItem *);
    void slotFolderEntryEdited(const QString &text);
    void slotLsColFolderEntry();
    void slotTypedPathFound(const QStringList &subpaths);

private:
    LsColJob *runLsColJob(const QString &path);
    void recursiveInsert(QTreeWidgetItem *parent, QStringList pathTrail, const QString &path, TreeWidgetBatch *batch);
    bool selectByPath(QString path);

    std::unique_ptr<::Ui::FolderWizardTargetPage> _ui;
    AccountPtr _account;
    QTimer _lscolTimer;
    QStringList _encryptedPaths;
};

// Last page: the subfolders to leave out, or virtual files. Owned by the
// wizard; GUI thread.
class FolderWizardSelectiveSync : public QWizardPage
{
    Q_OBJECT
public:
    explicit FolderWizardSelectiveSync(const AccountPtr &account);
    ~FolderWizardSelectiveSync() override;

    bool validatePage() override;
    void initializePage() override;
    void cleanupPage() override;

private slots:
    void virtualFilesCheckboxClicked();

private:
    QString virtualFilesText() const;

    SelectiveSyncWidget *_selectiveSync;
    QCheckBox *_virtualFilesCheckBox = nullptr;
};

// The dialog that adds a folder sync connection to an account already set
// up. Creates nothing locally; the caller reads "sourceFolder",
// "targetPath", "selectiveSyncBlackList" and "useVirtualFiles" after it was
// accepted. GUI thread.
class FolderWizard : public QWizard
{
    Q_OBJECT
public:
    enum {
        Page_Source,
        Page_Target,
        Page_SelectiveSync
    };

    explicit FolderWizard(AccountPtr account, QWidget *parent = nullptr);
    ~FolderWizard() override;

    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    FolderWizardLocalPath *_folderWizardSourcePage;
    FolderWizardRemotePath *_folderWizardTargetPage = nullptr;
    FolderWizardSelectiveSync *_folderWizardSelectiveSyncPage;
};

} // namespace VYC
