#pragma once

#include <QDialog>
#include <QString>

#include <memory>

namespace VYC {

namespace Ui {
    class FolderCreationDialog;
}

// Asks for the name of a new local folder, proposing a free one, and creates
// it inside the destination when OK is pressed. The account page opens it
// window-modal with delete-on-close; GUI thread.
class FolderCreationDialog : public QDialog
{
    Q_OBJECT
public:
    // destination: the local folder to create in, without a trailing "/".
    explicit FolderCreationDialog(const QString &destination, QWidget *parent = nullptr);
    ~FolderCreationDialog() override;

signals:
    void folderCreated(const QString &fullFolderPath);

public slots:
    void accept() override;

private slots:
    void slotNewFolderNameEditTextEdited();

private:
    std::unique_ptr<Ui::FolderCreationDialog> _ui;
    QString _destination;
};

} // namespace VYC
