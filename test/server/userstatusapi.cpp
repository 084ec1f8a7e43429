/*
 * Answers user status requests from memory, with one JSON object per user in _statuses. handle()
 * matches method and endpoint; reads go through status(), which lays the stored fields over
 * defaults and blanks an expired message. Writes start from that same merged view, change some
 * fields and store the whole object back. Rejected requests return before the store, so they leave
 * the user's state as it was.
 */
#include "userstatusapi.h"

#include <QDateTime>
#include <QJsonDocument>

namespace VYC {

namespace {

// The values a PUT may set; setStatus() does not check against this list.
const QStringList onlineStates = { QStringLiteral("online"), QStringLiteral("away"), QStringLiteral("dnd"),
    QStringLiteral("invisible"), QStringLiteral("offline") };

// Empty fields are explicit nulls rather than missing keys, so an answer has the full set of
// fields even for a user nothing was stored for.
QJsonObject defaultStatus(const QString &user)
{
    QJsonObject status;
    status.insert(QStringLiteral("userId"), user);
    status.insert(QStringLiteral("status"), QStringLiteral("online"));
    status.insert(QStringLiteral("icon"), QJsonValue::Null);
    status.insert(QStringLiteral("message"), QJsonValue::Null);
    status.insert(QStringLiteral("messageId"), QJsonValue::Null);
    status.insert(QStringLiteral("messageIsPredefined"), false);
    status.insert(QStringLiteral("clearAt"), QJsonValue::Null);
    status.insert(QStringLiteral("statusIsUserDefined"), false);
    return status;
}

// Touches only the message fields; the online state and statusIsUserDefined survive.
void clearMessage(QJsonObject *status)
{
    status->insert(QStringLiteral("icon"), QJsonValue::Null);
    status->insert(QStringLiteral("message"), QJsonValue::Null);
    status->insert(QStringLiteral("messageId"), QJsonValue::Null);
    status->insert(QStringLiteral("messageIsPredefined"), false);
    status->insert(QStringLiteral("clearAt"), QJsonValue::Null);
}

// A clear-at of a request: seconds since the epoch, or null for never.
bool readClearAt(const QJsonObject &request, QJsonValue *clearAt)
{
    const QJsonValue value = request.value(QStringLiteral("clearAt"));
    // A missing key and an explicit null mean the same.
    if (value.isUndefined() || value.isNull()) {
        *clearAt = QJsonValue::Null;
        return true;
    }
    // Strings, booleans and negative numbers are refused. A fraction is cut off: 1000.9 becomes
    // 1000. Zero passes, but status() treats it as already past.
    if (!value.isDouble() || value.toDouble() < 0)
        return false;
    *clearAt = static_cast<double>(static_cast<qint64>(value.toDouble()));
    return true;
}

// Callers return this directly, before anything is stored; data is an empty array, as after a
// deleted message.
UserStatusApi::Answer badRequest(const QString &message)
{
    UserStatusApi::Answer answer;
    answer.ocsStatus = 400;
    answer.data = QJsonArray();
    answer.message = message;
    return answer;
}

} // namespace

UserStatusApi::UserStatusApi()
    : _predefined(defaultPredefinedStatuses())
{
}

// The clearAt entries here describe a span or an end point, not a moment. handle() does not
// convert them: the client works out the time and sends it in its request.
QJsonArray UserStatusApi::defaultPredefinedStatuses()
{
    const char *json = R"([
        {"id": "meeting", "icon": "📅", "message": "In a meeting", "clearAt": {"type": "period", "time": 3600}},
        {"id": "commuting", "icon": "🚌", "message": "Commuting", "clearAt": {"type": "period", "time": 1800}},
        {"id": "remote-work", "icon": "🏡", "message": "Working remotely", "clearAt": {"type": "end-of", "time": "day"}},
        {"id": "sick-leave", "icon": "🤒", "message": "Out sick", "clearAt": {"type": "end-of", "time": "day"}},
        {"id": "vacationing", "icon": "🌴", "message": "Vacationing", "clearAt": null}
    ])";
    return QJsonDocument::fromJson(json).array();
}

QJsonObject UserStatusApi::status(const QString &user) const
{
    QJsonObject status = defaultStatus(user);
    // An unknown user gives an empty object, which leaves the defaults untouched.
    const QJsonObject stored = _statuses.value(user);
    for (auto it = stored.begin(); it != stored.end(); ++it)
        status.insert(it.key(), it.value());
    // A message whose moment has come is gone, as on a real server.
    const QJsonValue clearAt = status.value(QStringLiteral("clearAt"));
    // The given second itself counts as past: a clearAt of 1000 is gone at 1000. Only the returned
    // copy is cleared; the stored object keeps the message until the next write through handle().
    // Null is no double and so never expires.
    if (clearAt.isDouble() && static_cast<qint64>(clearAt.toDouble()) <= QDateTime::currentSecsSinceEpoch())
        clearMessage(&status);
    return status;
}

// Merges instead of replacing: keys absent from the argument keep their stored value. Values are
// taken unchecked, so a test can set up states that a request could not.
void UserStatusApi::setStatus(const QString &user, const QJsonObject &status)
{
    QJsonObject stored = _statuses.value(user);
    for (auto it = status.begin(); it != status.end(); ++it)
        stored.insert(it.key(), it.value());
    _statuses.insert(user, stored);
}

// An empty object stands for an unknown id, which handle() turns into an error.
QJsonObject UserStatusApi::predefinedStatus(const QString &id) const
{
    for (const auto &value : _predefined) {
        if (value.toObject().value(QStringLiteral("id")).toString() == id)
            return value.toObject();
    }
    return QJsonObject();
}

UserStatusApi::Answer UserStatusApi::handle(const QString &user, const QByteArray &method, const QString &endpoint,
    const QByteArray &body)
{
    Answer answer;
    if (endpoint == QLatin1String("user_status") && method == "GET") {
        answer.data = status(user);
        return answer;
    }
    if (endpoint == QLatin1String("predefined_statuses") && method == "GET") {
        answer.data = _predefined;
        return answer;
    }
    // Stores the merged status with its message blanked, so the online state stays. The reply
    // carries an empty array, not the new status.
    if (endpoint == QLatin1String("user_status/message") && method == "DELETE") {
        QJsonObject current = status(user);
        clearMessage(&current);
        _statuses.insert(user, current);
        answer.data = QJsonArray();
        return answer;
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    const QJsonObject request = document.object();
    // Checked before the parse result, so a bodiless GET to an unknown endpoint gets 998 and not a
    // complaint about JSON.
    if (method != "PUT") {
        answer.ocsStatus = 998;
        answer.message = QStringLiteral("Invalid query, please check the syntax.");
        return answer;
    }
    // Comes before the endpoint is matched: a PUT with a broken body gets 400 even where the
    // endpoint is unknown.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return badRequest(QStringLiteral("The request body is no JSON object"));

    // A working copy, written back only at the end. Since status() has already blanked an expired
    // message, a successful PUT also removes it from the store.
    QJsonObject current = status(user);
    if (endpoint == QLatin1String("user_status/status")) {
        const QString type = request.value(QStringLiteral("statusType")).toString();
        // A missing or non-string statusType reads as an empty string and is refused here.
        if (!onlineStates.contains(type))
            return badRequest(QStringLiteral("Status-type \"%1\" is not supported").arg(type));
        current.insert(QStringLiteral("status"), type);
        current.insert(QStringLiteral("statusIsUserDefined"), true);
    } else if (endpoint == QLatin1String("user_status/message/predefined")) {
        const QString id = request.value(QStringLiteral("messageId")).toString();
        const QJsonObject predefined = predefinedStatus(id);
        QJsonValue clearAt;
        if (predefined.isEmpty())
            return badRequest(QStringLiteral("Message-Id \"%1\" is not supported").arg(id));
        if (!readClearAt(request, &clearAt))
            return badRequest(QStringLiteral("Invalid clearAt value"));
        current.insert(QStringLiteral("messageId"), id);
        current.insert(QStringLiteral("messageIsPredefined"), true);
        // Icon and text come from the predefined list; whatever the request says about them is
        // ignored.
        current.insert(QStringLiteral("icon"), predefined.value(QStringLiteral("icon")));
        current.insert(QStringLiteral("message"), predefined.value(QStringLiteral("message")));
        current.insert(QStringLiteral("clearAt"), clearAt);
    } else if (endpoint == QLatin1String("user_status/message/custom")) {
        QJsonValue clearAt;
        if (!readClearAt(request, &clearAt))
            return badRequest(QStringLiteral("Invalid clearAt value"));
        // Empty or missing texts are stored as null. A request with only the message "Lunch" gives
        // that message, a null icon and a null clearAt, so it stays until changed.
        const QString icon = request.value(QStringLiteral("statusIcon")).toString();
        const QString message = request.value(QStringLiteral("message")).toString();
        current.insert(QStringLiteral("messageId"), QJsonValue::Null);
        current.insert(QStringLiteral("messageIsPredefined"), false);
        current.insert(QStringLiteral("icon"), icon.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(icon));
        current.insert(QStringLiteral("message"), message.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(message));
        current.insert(QStringLiteral("clearAt"), clearAt);
    } else {
        answer.ocsStatus = 998;
        answer.message = QStringLiteral("Invalid query, please check the syntax.");
        return answer;
    }
    // Only valid PUTs get here, and they answer with the complete new status rather than just the
    // changed fields.
    _statuses.insert(user, current);
    answer.data = current;
    return answer;
}

} // namespace VYC
