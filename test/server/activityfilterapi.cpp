/*
 * Picks out the activities that belong to one object and returns them sorted by id. It keeps no
 * state: the caller checks handles() first, then passes the user's activity list and the raw query
 * to answer().
 */
#include "activityfilterapi.h"

#include <QJsonObject>
#include <QUrlQuery>

#include <algorithm>

namespace VYC {
namespace ActivityFilterApi {

    bool handles(const QByteArray &method, const QString &api)
    {
        return method == "GET" && api == QLatin1String("apps/activity/api/v2/activity/filter");
    }

    QJsonArray answer(const QJsonArray &activities, const QByteArray &query)
    {
        const QUrlQuery q(QString::fromUtf8(query));
        const QString type = q.queryItemValue(QStringLiteral("object_type"));
        bool idOk = false;
        // A missing or unreadable id leaves idOk false, and then nothing matches. Otherwise it
        // would count as 0 and match activities that have no object id.
        const qint64 id = q.queryItemValue(QStringLiteral("object_id")).toLongLong(&idOk);
        const bool ascending = q.queryItemValue(QStringLiteral("sort")) == QLatin1String("asc");

        // Accepts ids stored as numbers or as strings, so 42 and "42" match the same query.
        const auto idOf = [](const QJsonObject &o, const QString &key) {
            const QJsonValue v = o.value(key);
            return v.isString() ? v.toString().toLongLong() : qint64(v.toDouble());
        };
        QList<QJsonObject> found;
        for (const auto &value : activities) {
            const QJsonObject a = value.toObject();
            if (idOk && a.value(QStringLiteral("object_type")).toString() == type && idOf(a, QStringLiteral("object_id")) == id)
                found.append(a);
        }
        // Newest first unless "asc" is asked for: ids 3, 7, 5 come out as 7, 5, 3, or as 3, 5, 7.
        std::stable_sort(found.begin(), found.end(), [&](const QJsonObject &a, const QJsonObject &b) {
            const qint64 x = idOf(a, QStringLiteral("activity_id"));
            const qint64 y = idOf(b, QStringLiteral("activity_id"));
            return ascending ? x < y : x > y;
        });
        QJsonArray data;
        for (const auto &a : found)
            data.append(a);
        return data;
    }

} // namespace ActivityFilterApi
} // namespace VYC
