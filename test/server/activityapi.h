#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace VYC {

// The test server's activity and notification apps: per user a list of
// activities (made from what happens in the user's tree, and any a test
// adds), a list of notifications a test adds, and action links that answer
// with the OCS status code a test chooses. Owned by TestServer, which
// answers the activity API only while the capabilities announce "activity"
// and the notification API only while they announce "notifications"; lives
// on its thread.
class ActivityApi
{
public:
    struct Answer
    {
        bool handled = false;
        int ocsStatus = 100;
        QJsonValue data;
        QString message;
        QByteArray etag; // sent as "ETag" when not empty
        bool notModified = false; // answer 304 without a body
        QByteArray xmlBody; // an action link's answer (XML, or JSON), sent as it is
    };

    // api: the path after "/ocs/v2.php/"; origin: scheme, host and path
    // prefix the client used, put in front of links that start with "/".
    Answer handle(const QString &user, const QByteArray &method, const QString &api, const QByteArray &query,
        const QByteArray &ifNoneMatch, const QString &origin, bool activitiesOn, bool notificationsOn);

    // Activities: an object without "activity_id" gets the next id, one
    // without "datetime" the current time. GET lists them by falling id.
    qint64 addActivity(const QString &user, QJsonObject activity);
    QJsonArray activities(const QString &user) const { return _activities.value(user); }
    void clearActivities(const QString &user) { _activities.remove(user); }
    // A change in the user's tree made by `actor`: type is "file_created",
    // "file_changed", "file_deleted" or "file_renamed" (newPath set); fileId
    // is the file's id in the tree (0 where it is gone: one is made up).
    void recordFileEvent(const QString &user, const QString &actor, const QString &type, const QString &path,
        const QString &newPath = QString(), qint64 fileId = 0);
    // Whether changes of the trees become activities (on by default).
    void setRecordFileEvents(bool on) { _recordFileEvents = on; }

    // Notifications: an object without "notification_id" gets the next id,
    // one without "datetime" the current time.
    qint64 addNotification(const QString &user, QJsonObject notification);
    QJsonArray notifications(const QString &user) const { return _notifications.value(user); }
    void clearNotifications(const QString &user) { _notifications.remove(user); }

    // The action link "/ocs/v2.php/apps/testactions/<name>" answers any
    // method with the OCS XML document carrying this status code (200
    // unless set), or with the JSON document; actionLink gives its path.
    void setActionAnswer(const QString &name, int statusCode, bool json = false)
    {
        _actionAnswers.insert(name, statusCode);
        if (json)
            _jsonActions.insert(name);
    }
    static QString actionLink(const QString &name) { return QStringLiteral("/ocs/v2.php/apps/testactions/") + name; }

    // The capability sections, for TestServer::mergeCapabilities.
    static QJsonObject activityCapability();
    static QJsonObject notificationsCapability();
    // "/index.php/apps/theming/img/core/filetypes/<name>.svg": a small
    // picture for every name made of letters, digits, "-" and "_".
    static QByteArray fileTypeIcon(const QString &name);

private:
    QHash<QString, QJsonArray> _activities;
    QHash<QString, QJsonArray> _notifications;
    QHash<QString, int> _actionAnswers;
    QSet<QString> _jsonActions;
    qint64 _lastActivityId = 0;
    qint64 _lastNotificationId = 0;
    bool _recordFileEvents = true;
};

} // namespace VYC
