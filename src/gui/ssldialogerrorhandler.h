#pragma once

#include "account.h"

namespace VYC {

// The GUI's answer to certificate errors of an account: errors on
// certificates the user approved earlier pass, anything else is put to the
// user in an SslErrorDialog. One per account, owned by the account.
class SslDialogErrorHandler : public AbstractSslErrorHandler
{
public:
    ~SslDialogErrorHandler() override;
    bool handleErrors(QList<QSslError> errors, const QSslConfiguration &conf, QList<QSslCertificate> *certs,
        AccountPtr account) override;
};

} // namespace VYC
