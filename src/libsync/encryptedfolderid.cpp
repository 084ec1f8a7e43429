/*
 * Asks the server for a folder's fileid property and folds the PROPFIND job's two outcomes, result
 * and finishedWithError, into the one callback `done`.
 */
#include "encryptedfolderid.h"

#include <QNetworkReply>
#include <QPointer>

#include "account.h"
#include "networkjobs.h"
#include "networkutil_p.h"
#include "xmlnamespaces.h"

namespace VYC {

void fetchEncryptedFolderId(const AccountPtr &account, const QString &davPath, QObject *context,
    const std::function<void(const QByteArray &fileId, int httpStatus)> &done)
{
    auto *job = new PropfindJob(account, davPath, context);
    job->setProperties({ QByteArrayLiteral("resourcetype"), QByteArray(XmlNamespaces::vy) + ":fileid" });
    QObject::connect(job, &PropfindJob::result, context, [done](const QVariantMap &values) {
        // An answer that lacks the property also ends here, with an empty id and 207, so a caller
        // has to test the id as well as the status.
        done(values.value(QStringLiteral("fileid")).toByteArray(), 207);
    });
    QObject::connect(job, &PropfindJob::finishedWithError, context, [done](QNetworkReply *reply) {
        done(QByteArray(), reply ? NetworkUtil::httpStatus(reply) : 0);
    });
    job->start();
}

}
