/*
 * Collects a certificate path and a password for the caller, who can report a failure in the same
 * dialog and empty it with reinit().
 */
#include "addcertificatedialog.h"
#include "ui_addcertificatedialog.h"

#include <QFileDialog>

namespace VYC {

AddCertificateDialog::AddCertificateDialog(QWidget *parent)
    : QDialog(parent)
    , _ui(new Ui::AddCertificateDialog)
{
    _ui->setupUi(this);
    _ui->labelErrorCertif->setText(QString());
}

// Defaulted here, where the generated Ui class is complete, because unique_ptr needs the full type
// to delete it.
AddCertificateDialog::~AddCertificateDialog() = default;

// setupUi() connects this slot by its name, so it has to keep matching the button's object name.
void AddCertificateDialog::on_pushButtonBrowseCertificate_clicked()
{
    const QString fileName = QFileDialog::getOpenFileName(this, tr("Select a certificate"), QString(), tr("Certificate files (*.p12 *.pfx)"));
    _ui->lineEditCertificatePath->setText(fileName);
}

QString AddCertificateDialog::certificatePath()
{
    return _ui->lineEditCertificatePath->text();
}

QString AddCertificateDialog::certificatePassword()
{
    return _ui->lineEditPWDCertificate->text();
}

void AddCertificateDialog::showErrorMessage(const QString &message)
{
    _ui->labelErrorCertif->setText(message);
}

void AddCertificateDialog::reinit()
{
    _ui->labelErrorCertif->clear();
    _ui->lineEditCertificatePath->clear();
    _ui->lineEditPWDCertificate->clear();
}

} // namespace VYC
