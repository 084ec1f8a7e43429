#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslError>

#include "account.h"

// Trusts exactly one certificate, as a user who checked it would: tests of
// the login pages give it the test server's own certificate. The account
// that it is set on owns it.
namespace VYC {

class TrustOne : public AbstractSslErrorHandler
{
public:
    explicit TrustOne(const QSslCertificate &cert)
        : _cert(cert)
    {
    }
    bool handleErrors(QList<QSslError> errors, const QSslConfiguration &, QList<QSslCertificate> *certs, AccountPtr) override
    {
        for (const auto &e : errors) {
            if (e.certificate() != _cert)
                return false;
        }
        certs->append(_cert);
        return true;
    }
    QSslCertificate _cert;
};

} // namespace VYC
