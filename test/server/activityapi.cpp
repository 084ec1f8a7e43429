/*
 * Keeps activities and notifications per user in memory and answers the OCS requests that read or
 * delete them. File events are turned into activity objects and stored through the same
 * addActivity() that tests use, while handle() filters, sorts and trims copies of what is stored.
 * Links are stored relative to the server and completed only on the way out, so one stored object
 * serves clients that use different addresses. Action links are answered with a whole document
 * instead of data for the caller to wrap.
 */
#include "activityapi.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QUrlQuery>

#include <algorithm>

namespace VYC {

namespace {

QString nowIso()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

// Links stored relative to the server get the address the client used.
QJsonValue absolute(const QJsonValue &value, const QString &origin)
{
    // Only strings that start with "/" change. A full address, a value of another type or a
    // missing (undefined) value comes back as it was.
    if (value.isString() && value.toString().startsWith(QLatin1Char('/')))
        return QString(origin + value.toString());
    return value;
}

// Works on its own copy, so the stored activity keeps its relative links. It serves notifications
// too, which is why it handles both "previews" and "actions".
QJsonObject withAbsoluteLinks(QJsonObject activity, const QString &origin)
{
    // A missing key stays missing: absolute() hands back the undefined value, and inserting
    // undefined into a QJsonObject removes the key instead of adding a null.
    for (const auto &key : { QStringLiteral("link"), QStringLiteral("icon") })
        activity.insert(key, absolute(activity.value(key), origin));
    QJsonArray previews;
    for (const auto &p : activity.value(QStringLiteral("previews")).toArray()) {
        QJsonObject preview = p.toObject();
        preview.insert(QStringLiteral("link"), absolute(preview.value(QStringLiteral("link")), origin));
        preview.insert(QStringLiteral("source"), absolute(preview.value(QStringLiteral("source")), origin));
        previews.append(preview);
    }
    // Written back only where the key was there before, so an object without previews does not
    // gain an empty list.
    if (activity.contains(QStringLiteral("previews")))
        activity.insert(QStringLiteral("previews"), previews);
    // "subject_rich" is a pair: the text with its placeholders, then an object that describes each
    // placeholder. Only the second part holds links.
    QJsonArray rich = activity.value(QStringLiteral("subject_rich")).toArray();
    if (rich.size() > 1 && rich.at(1).isObject()) {
        QJsonObject parameters = rich.at(1).toObject();
        for (auto it = parameters.begin(); it != parameters.end(); ++it) {
            QJsonObject p = it.value().toObject();
            if (p.contains(QStringLiteral("link")))
                p.insert(QStringLiteral("link"), absolute(p.value(QStringLiteral("link")), origin));
            it.value() = p;
        }
        // QJsonArray and QJsonObject hand out copies, so the changed parameters must go back into
        // the array and the array back into the activity, or the new links would be lost.
        rich.replace(1, parameters);
        activity.insert(QStringLiteral("subject_rich"), rich);
    }
    QJsonArray actions;
    for (const auto &a : activity.value(QStringLiteral("actions")).toArray()) {
        QJsonObject action = a.toObject();
        action.insert(QStringLiteral("link"), absolute(action.value(QStringLiteral("link")), origin));
        actions.append(action);
    }
    if (activity.contains(QStringLiteral("actions")))
        activity.insert(QStringLiteral("actions"), actions);
    return activity;
}

// JSON numbers are doubles, so ids are exact up to 2^53. An id that is missing or not a number
// reads as 0.
qint64 idOf(const QJsonObject &o, const QString &key)
{
    return static_cast<qint64>(o.value(key).toDouble());
}

// The status code travels inside the document and also picks the status word: 200 gives "ok", 404
// gives "failure".
QByteArray actionDocument(int statusCode)
{
    return "<?xml version=\"1.0\"?>\n<ocs>\n <meta>\n  <status>" + QByteArray(statusCode < 300 ? "ok" : "failure")
        + "</status>\n  <statuscode>" + QByteArray::number(statusCode) + "</statuscode>\n  <message>OK</message>\n </meta>\n <data/>\n</ocs>\n";
}

} // namespace

// Returns the id the activity ended up with. A given id moves the counter up but never down: with
// the counter at 5, adding id 9 makes the next automatic id 10, while adding id 3 leaves it at 6.
// Automatic ids are therefore always above those already used.
qint64 ActivityApi::addActivity(const QString &user, QJsonObject activity)
{
    if (!activity.contains(QStringLiteral("activity_id")))
        activity.insert(QStringLiteral("activity_id"), double(++_lastActivityId));
    else
        _lastActivityId = std::max(_lastActivityId, idOf(activity, QStringLiteral("activity_id")));
    if (!activity.contains(QStringLiteral("datetime")))
        activity.insert(QStringLiteral("datetime"), nowIso());
    _activities[user].append(activity);
    return idOf(activity, QStringLiteral("activity_id"));
}

// `user` is the one whose list gets the entry, `actor` the one who made the change. The same event
// can be recorded for several users, and the wording depends on whether the two are equal.
void ActivityApi::recordFileEvent(const QString &user, const QString &actor, const QString &type, const QString &path, const QString &newPath,
    qint64 knownFileId)
{
    if (!_recordFileEvents)
        return;
    // After a rename the file is found under its new path, so name, link and folder come from
    // there; the old path only appears as "oldfile".
    const QString shown = type == QLatin1String("file_renamed") ? newPath : path;
    const QString name = QFileInfo(shown).fileName();
    // The texts share numbered markers: %1 is the file's name, %2 the actor and %3 the name before
    // a rename. Texts about the user's own changes have no %2.
    const bool own = actor == user;
    QString verb;
    QString icon;
    if (type == QLatin1String("file_created")) {
        verb = own ? QStringLiteral("You created %1") : QStringLiteral("%2 created %1");
        icon = QStringLiteral("/apps/files/img/add-color.svg");
    } else if (type == QLatin1String("file_deleted")) {
        verb = own ? QStringLiteral("You deleted %1") : QStringLiteral("%2 deleted %1");
        icon = QStringLiteral("/apps/files/img/delete-color.svg");
    } else if (type == QLatin1String("file_renamed")) {
        verb = own ? QStringLiteral("You renamed %3 to %1") : QStringLiteral("%2 renamed %3 to %1");
        icon = QStringLiteral("/apps/files/img/change.svg");
    } else {
        verb = own ? QStringLiteral("You changed %1") : QStringLiteral("%2 changed %1");
        icon = QStringLiteral("/apps/files/img/change.svg");
    }
    // A made-up id follows the activity counter: with the last activity at 12 it is 1012. Since
    // each recorded event raises the counter, the next made-up id differs.
    const qint64 fileId = knownFileId > 0 ? knownFileId : _lastActivityId + 1000;
    QJsonObject parameters;
    parameters.insert(QStringLiteral("file"),
        QJsonObject{ { QStringLiteral("type"), QStringLiteral("file") }, { QStringLiteral("id"), QString::number(fileId) },
            { QStringLiteral("name"), name }, { QStringLiteral("path"), shown },
            { QStringLiteral("link"), QStringLiteral("/index.php/f/%1").arg(fileId) } });
    // The rich text contains "{user}" only when someone else acted, so the parameter is added
    // under the same condition. The same goes for "oldfile" and renames below.
    if (!own) {
        parameters.insert(QStringLiteral("user"),
            QJsonObject{ { QStringLiteral("type"), QStringLiteral("user") }, { QStringLiteral("id"), actor }, { QStringLiteral("name"), actor } });
    }
    // The old name carries the same file id as the new one, since a rename keeps the file.
    if (type == QLatin1String("file_renamed")) {
        parameters.insert(QStringLiteral("oldfile"),
            QJsonObject{ { QStringLiteral("type"), QStringLiteral("file") }, { QStringLiteral("id"), QString::number(fileId) },
                { QStringLiteral("name"), QFileInfo(path).fileName() }, { QStringLiteral("path"), path } });
    }
    // Replacing step by step is fine here, because the text holds only the fixed wording and
    // placeholders, no file names that could contain a marker themselves.
    QString richText = verb;
    richText.replace(QStringLiteral("%1"), QStringLiteral("{file}")).replace(QStringLiteral("%2"), QStringLiteral("{user}"))
        .replace(QStringLiteral("%3"), QStringLiteral("{oldfile}"));
    const QString dir = QFileInfo(shown).path();

    QJsonObject activity;
    activity.insert(QStringLiteral("app"), QStringLiteral("files"));
    activity.insert(QStringLiteral("type"), type);
    activity.insert(QStringLiteral("user"), actor);
    activity.insert(QStringLiteral("affecteduser"), user);
    activity.insert(QStringLiteral("object_type"), QStringLiteral("files"));
    activity.insert(QStringLiteral("object_id"), double(fileId));
    activity.insert(QStringLiteral("object_name"), shown);
    activity.insert(QStringLiteral("objects"), QJsonObject{ { QString::number(fileId), shown } });
    // Each marker by its own number: a multi-argument arg() would hand the
    // actor to "%3" where a text has no "%2".
    const QStringList values{ name, actor, QFileInfo(path).fileName() };
    QString subject;
    for (int i = 0; i < verb.size(); ++i) {
        // n is the marker's number, or -1 when this character does not start one; anything outside
        // 1 to 3 is copied as plain text. For a rename from a.txt to b.txt, "You renamed %3 to %1"
        // becomes "You renamed a.txt to b.txt". Only the wording is scanned, so a file called
        // "50%2.txt" comes through unchanged.
        const int n = i + 1 < verb.size() && verb.at(i) == QLatin1Char('%') ? verb.at(i + 1).digitValue() : -1;
        if (n >= 1 && n <= values.size()) {
            subject += values.at(n - 1);
            // Skips the digit; the loop's own step moves past the percent sign.
            ++i;
        } else {
            subject += verb.at(i);
        }
    }
    activity.insert(QStringLiteral("subject"), subject);
    activity.insert(QStringLiteral("subject_rich"), QJsonArray{ richText, parameters });
    activity.insert(QStringLiteral("message"), QString());
    activity.insert(QStringLiteral("icon"), icon);
    // The slashes stay readable while other special characters are encoded: the folder "/my
    // docs/x" becomes "/my%20docs/x".
    activity.insert(QStringLiteral("link"),
        QString(QStringLiteral("/index.php/apps/files/?dir=") + QString::fromUtf8(QUrl::toPercentEncoding(dir, "/"))));
    // A deleted file has nothing left to preview, so its activity has no "previews" key at all.
    if (type != QLatin1String("file_deleted")) {
        // Matching by extension needs only the name; the file does not have to exist on disk.
        const QString mime = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension).name();
        activity.insert(QStringLiteral("previews"),
            QJsonArray{ QJsonObject{ { QStringLiteral("link"), QStringLiteral("/index.php/f/%1").arg(fileId) },
                { QStringLiteral("source"), QStringLiteral("/index.php/core/preview?fileId=%1&x=250&y=250").arg(fileId) },
                { QStringLiteral("mimeType"), mime }, { QStringLiteral("fileId"), double(fileId) }, { QStringLiteral("view"), QStringLiteral("files") },
                { QStringLiteral("filename"), name }, { QStringLiteral("isMimeTypeIcon"), false } } });
    }
    // The object has neither "activity_id" nor "datetime" yet, so both are filled in here. The id
    // must not be set earlier, as the made-up file id above relies on the counter.
    addActivity(user, activity);
}

// Same id rules as addActivity(), but with a counter of its own, so an activity and a notification
// can carry the same number.
qint64 ActivityApi::addNotification(const QString &user, QJsonObject notification)
{
    if (!notification.contains(QStringLiteral("notification_id")))
        notification.insert(QStringLiteral("notification_id"), double(++_lastNotificationId));
    else
        _lastNotificationId = std::max(_lastNotificationId, idOf(notification, QStringLiteral("notification_id")));
    if (!notification.contains(QStringLiteral("datetime")))
        notification.insert(QStringLiteral("datetime"), nowIso());
    _notifications[user].append(notification);
    return idOf(notification, QStringLiteral("notification_id"));
}

// Tries each API in turn. When none fits, or the matching app is switched off, the answer goes
// back with `handled` false and it is up to the caller what to reply.
ActivityApi::Answer ActivityApi::handle(const QString &user, const QByteArray &method, const QString &api, const QByteArray &query,
    const QByteArray &ifNoneMatch, const QString &origin, bool activitiesOn, bool notificationsOn)
{
    Answer answer;
    const QUrlQuery q(QString::fromUtf8(query));
    if (api == QLatin1String("apps/activity/api/v2/activity") && method == "GET" && activitiesOn) {
        answer.handled = true;
        // "since" is an upper bound that is itself left out, for paging back in time: with ids 1
        // to 60 and since=11, ids 10 down to 1 are listed. A missing or unreadable value gives 0,
        // which means no bound.
        const qint64 since = q.queryItemValue(QStringLiteral("since")).toLongLong();
        // Asking whether the item is present keeps limit=0 apart from no limit: the first gives an
        // empty list, the second up to 50 entries.
        const int limit = q.hasQueryItem(QStringLiteral("limit")) ? q.queryItemValue(QStringLiteral("limit")).toInt() : 50;
        QList<QJsonObject> list;
        for (const auto &value : _activities.value(user)) {
            const QJsonObject a = value.toObject();
            if (since <= 0 || idOf(a, QStringLiteral("activity_id")) < since)
                list.append(a);
        }
        // Tests may add activities with ids in any order, so the list order cannot be relied on.
        // Entries with equal ids keep the order in which they were added.
        std::stable_sort(list.begin(), list.end(), [](const QJsonObject &a, const QJsonObject &b) {
            return idOf(a, QStringLiteral("activity_id")) > idOf(b, QStringLiteral("activity_id"));
        });
        QJsonArray data;
        for (int i = 0; i < list.size() && i < limit; ++i) {
            QJsonObject a = list.at(i);
            if (q.queryItemValue(QStringLiteral("previews")) != QLatin1String("true"))
                a.remove(QStringLiteral("previews"));
            data.append(withAbsoluteLinks(a, origin));
        }
        answer.data = data;
        return answer;
    }
    const QString notificationsApi = QStringLiteral("apps/notifications/api/v2/notifications");
    if (api == notificationsApi && method == "GET" && notificationsOn) {
        answer.handled = true;
        QJsonArray data;
        for (const auto &n : _notifications.value(user))
            data.append(withAbsoluteLinks(n.toObject(), origin));
        // The tag is a digest of the list as this client would get it, quotes included, so adding
        // or removing a notification changes it. As the links are already complete, it also
        // depends on the origin.
        answer.etag = '"' + QCryptographicHash::hash(QJsonDocument(data).toJson(QJsonDocument::Compact), QCryptographicHash::Md5).toHex() + '"';
        // The header must equal the tag exactly, quotes included. On a match `data` stays unset,
        // since the reply has no body.
        if (!ifNoneMatch.isEmpty() && ifNoneMatch == answer.etag) {
            answer.notModified = true;
            return answer;
        }
        answer.data = data;
        return answer;
    }
    if (api.startsWith(notificationsApi + QLatin1Char('/')) && method == "DELETE" && notificationsOn) {
        answer.handled = true;
        const qint64 id = api.mid(notificationsApi.size() + 1).toLongLong();
        // A reference, so that removing the entry changes the stored list and the next GET gets a
        // new tag.
        QJsonArray &list = _notifications[user];
        for (int i = 0; i < list.size(); ++i) {
            if (idOf(list.at(i).toObject(), QStringLiteral("notification_id")) == id) {
                list.removeAt(i);
                answer.data = QJsonArray();
                return answer;
            }
        }
        // Reached when no entry has this id, for example when the same notification is deleted a
        // second time.
        answer.ocsStatus = 404;
        answer.message = QStringLiteral("Notification not found");
        answer.data = QJsonArray();
        return answer;
    }
    const QString actionsPrefix = QStringLiteral("apps/testactions/");
    // Looks at neither the method nor the two switches, so action links work whatever the server
    // announces.
    if (api.startsWith(actionsPrefix)) {
        answer.handled = true;
        const QString name = api.mid(actionsPrefix.size());
        const int code = _actionAnswers.value(name, 200);
        if (_jsonActions.contains(name)) {
            const QJsonObject meta{ { QStringLiteral("status"), code < 300 ? QStringLiteral("ok") : QStringLiteral("failure") },
                { QStringLiteral("statuscode"), code }, { QStringLiteral("message"), QStringLiteral("OK") } };
            // Despite the field's name this is JSON here, built with the same meta fields as the
            // XML document.
            answer.xmlBody = QJsonDocument(QJsonObject{ { QStringLiteral("ocs"),
                                               QJsonObject{ { QStringLiteral("meta"), meta }, { QStringLiteral("data"), QJsonArray() } } } })
                                 .toJson(QJsonDocument::Compact);
        } else {
            answer.xmlBody = actionDocument(code);
        }
        return answer;
    }
    return answer;
}

QJsonObject ActivityApi::activityCapability()
{
    return QJsonObject{ { QStringLiteral("activity"),
        QJsonObject{ { QStringLiteral("apiv2"), QJsonArray{ QStringLiteral("filters"), QStringLiteral("filters-api"), QStringLiteral("previews"),
                                                   QStringLiteral("rich-strings") } } } } };
}

QJsonObject ActivityApi::notificationsCapability()
{
    return QJsonObject{ { QStringLiteral("notifications"),
        QJsonObject{ { QStringLiteral("ocs-endpoints"), QJsonArray{ QStringLiteral("list"), QStringLiteral("get"), QStringLiteral("delete"),
                                                            QStringLiteral("delete-all"), QStringLiteral("icons"), QStringLiteral("rich-strings"),
                                                            QStringLiteral("action-web") } } } } };
}

QByteArray ActivityApi::fileTypeIcon(const QString &name)
{
    // Demands at least one character and allows neither dots nor slashes, so "x.svg" or an empty
    // name gets an empty result.
    static const QRegularExpression valid(QStringLiteral("^[A-Za-z0-9_-]+$"));
    if (!valid.match(name).hasMatch())
        return QByteArray();
    // A sheet with a folded corner; the colour tells the kinds apart.
    const QByteArray colour = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Md5).toHex().left(6);
    // The colour is the first six hex digits of the name's digest, so one name gets the same
    // picture every time.
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\" viewBox=\"0 0 32 32\">"
           "<path d=\"M6 2h14l6 6v22H6z\" fill=\"#"
        + colour + "\"/><path d=\"M20 2v6h6\" fill=\"#ffffff\" opacity=\"0.6\"/></svg>\n";
}

} // namespace VYC
