/*
 * Runs one recipient search as a GET whose filters and paging travel as text parameters, then
 * passes the reply on through shareeJobFinished.
 */
#include "ocsshareejob.h"

namespace VYC {

OcsShareeJob::OcsShareeJob(AccountPtr account)
    : OcsJob(account)
{
    setPath(QStringLiteral("ocs/v2.php/apps/files_sharing/api/v1/sharees"));
    connect(this, &OcsJob::jobFinished, this, &OcsShareeJob::jobDone);
}

void OcsShareeJob::getSharees(const QString &search, const QString &itemType, int page, int perPage, bool lookup)
{
    setVerb(QByteArrayLiteral("GET"));
    setParameter(QStringLiteral("search"), search);
    setParameter(QStringLiteral("itemType"), itemType);
    setParameter(QStringLiteral("page"), QString::number(page));
    setParameter(QStringLiteral("perPage"), QString::number(perPage));
    setParameter(QStringLiteral("lookup"), lookup ? QStringLiteral("true") : QStringLiteral("false"));
    start();
}

// Takes only the first argument of jobFinished: the status code is dropped here, and a receiver
// that needs it must read it from the document.
void OcsShareeJob::jobDone(QJsonDocument reply)
{
    emit shareeJobFinished(reply);
}

}
