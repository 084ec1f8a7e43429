#pragma once

#include <QDialog>
#include <QList>
#include <QLoggingCategory>
#include <QSslCertificate>
#include <QSslError>

#include <memory>

#include "account.h"

namespace VYC {

Q_DECLARE_LOGGING_CATEGORY(lcSslErrorDialog)

namespace Ui {
    class SslErrorDialog;
}

// The modal question whether a connection whose certificates failed
// verification may go on: an HTML report of every certificate the account
// has not approved, with a box to tick before OK can be pressed. Made and
// discarded by SslDialogErrorHandler for each decision; GUI thread only.
class SslErrorDialog : public QDialog
{
    Q_OBJECT
public:
    explicit SslErrorDialog(AccountPtr account, QWidget *parent = nullptr);
    ~SslErrorDialog() override;

    // Sorts the errors into known and unknown ones and, when something is
    // unknown, loads the report. True when nothing is unknown.
    bool knowsAllFailingCerts(const QList<QSslError> &errors);
    QList<QSslCertificate> untrustedCertificates() const { return _untrustedCertificates; }
    bool trustConnection();

    QString certificateBlock(const QSslCertificate &cert);

private:
    QString report(const QList<QSslError> &errors, const QStringList &additionalErrors);

    bool _allKnown = false;
    QList<QSslCertificate> _untrustedCertificates;
    std::unique_ptr<Ui::SslErrorDialog> _ui;
    AccountPtr _account;
};

} // namespace VYC
