/*
 * Wraps the generated form so that callers can show the proxy's address and read or clear the
 * inputs without touching its widgets.
 */
#include "proxyauthdialog.h"
#include "ui_proxyauthdialog.h"

namespace VYC {

ProxyAuthDialog::ProxyAuthDialog(QWidget *parent)
    : QDialog(parent)
    , _ui(new Ui::ProxyAuthDialog)
{
    _ui->setupUi(this);
}

// Defaulted here because the unique_ptr needs the complete Ui type to delete it.
ProxyAuthDialog::~ProxyAuthDialog() = default;

void ProxyAuthDialog::showProxyAddress(const QString &address)
{
    _ui->proxyAddress->setText(address);
}

QString ProxyAuthDialog::enteredUserName() const
{
    return _ui->usernameEdit->text();
}

QString ProxyAuthDialog::enteredPassword() const
{
    return _ui->passwordEdit->text();
}

void ProxyAuthDialog::clearInputs()
{
    _ui->usernameEdit->setFocus();
    _ui->usernameEdit->clear();
    _ui->passwordEdit->clear();
}

} // namespace VYC
