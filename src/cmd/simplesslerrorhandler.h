#pragma once

#include "account.h"

namespace VYC {

// The console program's policy for certificates that fail verification:
// with "--trust" every one is accepted, otherwise only those the account
// already approved. Owned by the account; asked on the account's thread.
class SimpleSslErrorHandler : public AbstractSslErrorHandler
{
public:
    ~SimpleSslErrorHandler() override;
    bool handleErrors(QList<QSslError> errors, const QSslConfiguration &conf, QList<QSslCertificate> *certs,
        AccountPtr account) override;
};

} // namespace VYC
