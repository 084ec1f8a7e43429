/*
 * Shows the failed address and turns a click on one of three buttons into the dialog's result
 * code, which the caller reads from exec().
 */
#include "fernwoldconnectionmethoddialog.h"
#include "ui_fernwoldconnectionmethoddialog.h"

namespace VYC {

FernwoldConnectionMethodDialog::FernwoldConnectionMethodDialog(QWidget *parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    , _ui(new Ui::FernwoldConnectionMethodDialog)
{
    _ui->setupUi(this);
    connect(_ui->btnNoTLS, &QAbstractButton::clicked, this, &FernwoldConnectionMethodDialog::returnNoTLS);
    connect(_ui->btnClientSideTLS, &QAbstractButton::clicked, this, &FernwoldConnectionMethodDialog::returnClientSideTLS);
    connect(_ui->btnBack, &QAbstractButton::clicked, this, &FernwoldConnectionMethodDialog::returnBack);
}

FernwoldConnectionMethodDialog::~FernwoldConnectionMethodDialog() = default;

void FernwoldConnectionMethodDialog::setFailedUrl(const QUrl &url)
{
    // toDisplayString() leaves out a password in the URL. Escaping keeps characters such as & or <
    // from being read as markup by the label's rich text.
    _ui->label->setText(tr("<html><head/><body><p>Failed to connect to the secure server address <em>%1</em>. How do you wish to proceed?</p></body></html>")
                            .arg(url.toDisplayString().toHtmlEscaped()));
}

void FernwoldConnectionMethodDialog::returnNoTLS()
{
    // done() closes the dialog and makes exec() return this enumerator. Closing the window instead
    // gives QDialog::Rejected, which is 0 and so equals Closed.
    done(NoTLS);
}

void FernwoldConnectionMethodDialog::returnClientSideTLS()
{
    done(ClientSideTLS);
}

void FernwoldConnectionMethodDialog::returnBack()
{
    done(Back);
}

} // namespace VYC
