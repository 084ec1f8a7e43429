/*
 * Sends one GET for the navigation apps and relays the reply through appsJobFinished. The status
 * code goes along, so receivers can tell a 304 with its null document from a new list.
 */
#include "ocsnavigationappsjob.h"

namespace VYC {

OcsNavigationAppsJob::OcsNavigationAppsJob(AccountPtr account)
    : OcsJob(account)
{
    setPath(QStringLiteral("ocs/v2.php/core/navigation/apps"));
    connect(this, &OcsNavigationAppsJob::jobFinished, this, &OcsNavigationAppsJob::jobDone);
}

void OcsNavigationAppsJob::getNavigationApps()
{
    setVerb(QByteArrayLiteral("GET"));
    setParameter(QStringLiteral("absolute"), QStringLiteral("true"));
    start();
}

void OcsNavigationAppsJob::jobDone(const QJsonDocument &reply, int statusCode)
{
    emit appsJobFinished(reply, statusCode);
}

}
