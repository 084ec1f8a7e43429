#pragma once

#include <QDialog>

#include <memory>

#include "account.h"
#include "caseclashconflictsolver.h"

class QLabel;
class QToolButton;

namespace VYC {

class Folder;

namespace Ui {
    class CaseClashFilenameDialog;
}

// Shows a file and the server file whose name differs from it only in
// letter case side by side, and renames the server file to a name the user
// picks (through CaseClashConflictSolver). Shown without parent by the
// activity list; GUI thread.
class CaseClashFilenameDialog : public QDialog
{
    Q_OBJECT
public:
    // filePath: the folder's local path joined with the file's
    // folder-relative path; conflictFilePath: the same for the tagged copy.
    CaseClashFilenameDialog(AccountPtr account, Folder *folder, const QString &filePath, const QString &conflictFilePath,
        QWidget *parent = nullptr);
    ~CaseClashFilenameDialog() override;

    void accept() override;

    // The file in the same directory whose name equals the path's file
    // name but for letter case; empty when there is none.
    static QString caseClashConflictFile(const QString &path);

signals:
    void successfulRename(const QString &filePath);

public slots:
    void updateFileWidgetGroup(const QString &filePath, const QString &linkText, QLabel *filenameLabel, QLabel *linkLabel,
        QLabel *mtimeLabel, QLabel *sizeLabel, QToolButton *button) const;

private:
    void onFilenameLineEditTextChanged(const QString &text);
    void removeNoButton();

    std::unique_ptr<Ui::CaseClashFilenameDialog> _ui;
    CaseClashConflictSolver _conflictSolver;
    AccountPtr _account;
    Folder *_folder = nullptr;
    QString _filePath;
    QString _relativeDirectory;
    QString _originalFileName;
    QString _newFilename;
};

} // namespace VYC
