/*
 * Checks the typed name against the disk with QDir. The constructor looks for a free suggestion,
 * each change of the text shows or hides the error label, and accept() looks once more before it
 * calls mkdir(). All of them build the same path, _destination plus "/" plus the name.
 */
#include "foldercreationdialog.h"
#include "ui_foldercreationdialog.h"

#include <QDir>
#include <QLoggingCategory>
#include <QMessageBox>

#include <limits>

namespace VYC {

Q_LOGGING_CATEGORY(lcFolderCreationDialog, "skarvelin.gui.foldercreationdialog", QtInfoMsg)

FolderCreationDialog::FolderCreationDialog(const QString &destination, QWidget *parent)
    : QDialog(parent)
    , _ui(new Ui::FolderCreationDialog)
    , _destination(destination)
{
    _ui->setupUi(this);
    _ui->labelErrorMessage->setVisible(false);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    // Connected before the suggestion is set below, so setText() already runs the check on it.
    connect(_ui->newFolderNameEdit, &QLineEdit::textChanged, this,
        &FolderCreationDialog::slotNewFolderNameEditTextEdited);

    const QString base = QObject::tr("New folder");
    QString suggested;
    if (!QDir(_destination + QLatin1Char('/') + base).exists()) {
        suggested = base;
    } else {
        // The first free "New folder (n)"; each probe is one stat, and a
        // free name is found long before the counter runs out.
        for (unsigned int i = 2; i < std::numeric_limits<unsigned int>::max(); ++i) {
            // With "New folder" and "New folder (2)" on the disk, the second pass finds "New
            // folder (3)".
            const QString candidate = base + QStringLiteral(" (%1)").arg(i);
            if (!QDir(_destination + QLatin1Char('/') + candidate).exists()) {
                suggested = candidate;
                break;
            }
        }
    }
    _ui->newFolderNameEdit->setText(suggested);
    _ui->newFolderNameEdit->setFocus();
    _ui->newFolderNameEdit->selectAll();
}

FolderCreationDialog::~FolderCreationDialog() = default;

void FolderCreationDialog::accept()
{
    const QString name = _ui->newFolderNameEdit->text();
    const QString fullPath = _destination + QLatin1Char('/') + name;
    // An empty name gives the destination itself, which normally exists, so it keeps the dialog
    // open too.
    if (QDir(fullPath).exists()) {
        _ui->labelErrorMessage->setVisible(true);
        return;
    }

    // The name is one folder name: a "/" would reach into other folders or
    // out of the destination.
    if (!name.contains(QLatin1Char('/')) && QDir(_destination).mkdir(name)) {
        emit folderCreated(fullPath);
    } else {
        qCWarning(lcFolderCreationDialog) << "Creating" << fullPath << "failed";
        QMessageBox::critical(this, tr("Error"), tr("Could not create a folder! Check your write permissions."),
            QMessageBox::Ok);
    }
    // Reached after a failed creation as well: the dialog's Accepted result does not prove that a
    // folder was made, only folderCreated() does.
    QDialog::accept();
}

void FolderCreationDialog::slotNewFolderNameEditTextEdited()
{
    const QString text = _ui->newFolderNameEdit->text();
    _ui->labelErrorMessage->setVisible(!text.isEmpty() && QDir(_destination + QLatin1Char('/') + text).exists());
}

} // namespace VYC
