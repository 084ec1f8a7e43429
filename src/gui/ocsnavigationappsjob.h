#pragma once

#include "ocsjob.h"

namespace VYC {

// Fetches the list of the server's navigation apps ("absolute" links). The
// creator may set "If-None-Match" first; an unchanged list then arrives as
// 304 with a null document. Deletes itself after its one result.
class OcsNavigationAppsJob : public OcsJob
{
    Q_OBJECT

public:
    explicit OcsNavigationAppsJob(AccountPtr account);

    void getNavigationApps();

signals:
    void appsJobFinished(const QJsonDocument &reply, int statusCode);

private slots:
    void jobDone(const QJsonDocument &reply, int statusCode);
};

}
