#include "ssldialogerrorhandler.h"

#include "sslerrordialog.h"

namespace VYC {

SslDialogErrorHandler::~SslDialogErrorHandler() = default;

bool SslDialogErrorHandler::handleErrors(QList<QSslError> errors, const QSslConfiguration &conf,
    QList<QSslCertificate> *certs, AccountPtr account)
{
    Q_UNUSED(conf);
    if (!certs) {
        qCCritical(lcSslErrorDialog) << "Certs parameter required but is NULL!";
        return false;
    }

    SslErrorDialog dialog(account);
    if (dialog.knowsAllFailingCerts(errors)) {
        *certs = dialog.untrustedCertificates();
        return true;
    }

    // Modal: replies of this and other accounts go on arriving meanwhile and
    // may bring dialogs of their own.
    if (dialog.exec() != QDialog::Accepted)
        return false;
    if (!dialog.trustConnection())
        return false;
    *certs = dialog.untrustedCertificates();
    return true;
}

} // namespace VYC
