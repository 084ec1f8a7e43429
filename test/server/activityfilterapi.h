#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QString>

namespace VYC {

// The activity app's filter: the activities of one object (for the client,
// one file) out of a user's activity list, oldest or newest first. Stateless;
// TestServer answers it from the activity API's list while the capabilities
// announce "activity".
namespace ActivityFilterApi {

    // Whether the request (api: the path after "/ocs/v2.php/") is the filter.
    bool handles(const QByteArray &method, const QString &api);

    // The activities whose "object_type" and "object_id" are those of the
    // query ("object_type", "object_id"), by id ascending for "sort=asc",
    // else descending.
    QJsonArray answer(const QJsonArray &activities, const QByteArray &query);

} // namespace ActivityFilterApi

} // namespace VYC
