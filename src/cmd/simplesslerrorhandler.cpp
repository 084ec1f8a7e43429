#include "simplesslerrorhandler.h"

#include <QLoggingCategory>

namespace VYC {

Q_LOGGING_CATEGORY(lcSimpleSsl, "skarvelin.cmd.ssl", QtInfoMsg)

SimpleSslErrorHandler::~SimpleSslErrorHandler() = default;

bool SimpleSslErrorHandler::handleErrors(QList<QSslError> errors, const QSslConfiguration &conf,
    QList<QSslCertificate> *certs, AccountPtr account)
{
    Q_UNUSED(conf)
    if (!account || !certs) {
        qCDebug(lcSimpleSsl) << "account and certs parameters are required!";
        return false;
    }

    if (account->trustCertificates()) {
        for (const QSslError &error : qAsConst(errors))
            certs->append(error.certificate());
        return true;
    }

    // Every certificate in the reply must be known; one stranger refuses the
    // whole reply even though the others are listed.
    bool allApproved = true;
    const QList<QSslCertificate> approved = account->approvedCerts();
    for (const QSslError &error : qAsConst(errors)) {
        if (!approved.contains(error.certificate()))
            allApproved = false;
        certs->append(error.certificate());
    }
    return allApproved;
}

} // namespace VYC
