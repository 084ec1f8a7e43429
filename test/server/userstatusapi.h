#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace VYC {

// The test server's user-status API: per user the online status and a
// status message with its icon and clear-at moment, and the server's list
// of predefined statuses. Owned by TestServer, which answers it only while
// the capabilities enable "user_status"; lives on its thread.
class UserStatusApi
{
public:
    UserStatusApi();

    struct Answer
    {
        int ocsStatus = 200; // 200 success; otherwise the HTTP status
        QJsonValue data;
        QString message;
    };

    // endpoint: the path after ".../user_status/api/v1/"; body: the request
    // body, a JSON object for the PUT requests.
    Answer handle(const QString &user, const QByteArray &method, const QString &endpoint, const QByteArray &body);

    // The status as GET ".../user_status" answers it: "userId", "status",
    // "icon", "message", "messageId", "messageIsPredefined", "clearAt"
    // (seconds since the epoch or null) and "statusIsUserDefined".
    QJsonObject status(const QString &user) const;
    // Keys of `status` replace those of the current status.
    void setStatus(const QString &user, const QJsonObject &status);

    // Objects with "id", "icon", "message" and "clearAt" (null, or an
    // object with "type" "period" and "time" in seconds, or "type" "end-of"
    // and "time" "day" or "week").
    QJsonArray predefinedStatuses() const { return _predefined; }
    void setPredefinedStatuses(const QJsonArray &statuses) { _predefined = statuses; }
    static QJsonArray defaultPredefinedStatuses();

private:
    QJsonObject predefinedStatus(const QString &id) const;

    QHash<QString, QJsonObject> _statuses;
    QJsonArray _predefined;
};

} // namespace VYC
