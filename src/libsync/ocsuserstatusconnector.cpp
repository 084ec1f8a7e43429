/*
 * Reads and changes the account's user status through JSON requests and keeps the last known
 * status in _userStatus. A fetch parses the answer into that copy and then signals it. A change is
 * split into one request for the online state and one for the message, and a message that was
 * accepted leads to a new fetch. The job pointers turn null when their job is destroyed, which
 * lets the code see whether a request is still under way. Clear times come in as periods, named
 * ends or timestamps, and are sent as seconds since the epoch.
 */
#include "ocsuserstatusconnector.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLoggingCategory>

#include "networkjobs.h"

// The threshold is QtInfoMsg, so the debug lines below, including the full answers, appear only
// when debug output is enabled for this category.
Q_LOGGING_CATEGORY(lcOcsUserStatusConnector, "skarvelin.gui.ocsuserstatusconnector", QtInfoMsg)

namespace VYC {

namespace {

// Must stay above userStatusBaseUrl: statics of one source file are initialized in the order of
// their definitions, and the next one is built from this.
const QString baseUrl = QStringLiteral("/ocs/v2.php/apps/user_status/api/v1");
const QString userStatusBaseUrl = baseUrl + QStringLiteral("/user_status");

QString onlineStatusToString(UserStatus::OnlineStatus status)
{
    switch (status) {
    case UserStatus::OnlineStatus::Online:
        return QStringLiteral("online");
    case UserStatus::OnlineStatus::DoNotDisturb:
        return QStringLiteral("dnd");
    case UserStatus::OnlineStatus::Away:
        return QStringLiteral("away");
    case UserStatus::OnlineStatus::Offline:
        return QStringLiteral("offline");
    case UserStatus::OnlineStatus::Invisible:
        return QStringLiteral("invisible");
    }
    // Reached only by a value that none of the cases names.
    return QStringLiteral("online");
}

// Upper and lower case are equal, and an unknown or empty name counts as Online: "DND" gives
// DoNotDisturb, "busy" gives Online.
UserStatus::OnlineStatus stringToUserOnlineStatus(const QString &status)
{
    static const QMap<QString, UserStatus::OnlineStatus> statuses {
        { QStringLiteral("online"), UserStatus::OnlineStatus::Online },
        { QStringLiteral("dnd"), UserStatus::OnlineStatus::DoNotDisturb },
        { QStringLiteral("away"), UserStatus::OnlineStatus::Away },
        { QStringLiteral("offline"), UserStatus::OnlineStatus::Offline },
        { QStringLiteral("invisible"), UserStatus::OnlineStatus::Invisible },
    };
    return statuses.value(status.toLower(), UserStatus::OnlineStatus::Online);
}

// Seconds since the epoch held by a JSON number. Kept at 64 bits so that
// moments after January 2038 survive.
qint64 jsonToSeconds(const QJsonValue &value)
{
    // A fraction is cut off, and whatever is not a number, such as a string of digits, gives 0.
    // 2147483648, one more than a signed 32-bit integer holds, comes through unchanged.
    return value.isDouble() ? static_cast<qint64>(value.toDouble()) : 0;
}

// For the user's own status, where the clear time is a moment in seconds. A missing or null entry
// means that the status is not cleared by itself and gives an empty Optional.
Optional<ClearAt> jsonExtractClearAt(const QJsonObject &jsonObject)
{
    Optional<ClearAt> clearAt;
    if (jsonObject.contains(QStringLiteral("clearAt")) && !jsonObject.value(QStringLiteral("clearAt")).isNull()) {
        ClearAt clearAtValue;
        clearAtValue._type = ClearAtType::Timestamp;
        // Negative values are raised to 0 before the cast; otherwise -5 would turn into
        // 18446744073709551611.
        clearAtValue._timestamp = static_cast<quint64>(qMax<qint64>(0, jsonToSeconds(jsonObject.value(QStringLiteral("clearAt")))));
        clearAt = clearAtValue;
    }
    return clearAt;
}

// Works on partial objects too: missing texts become empty, a missing state becomes Online, and a
// message counts as predefined only if the JSON holds a real boolean true.
UserStatus jsonExtractUserStatus(const QJsonObject &json)
{
    const auto clearAt = jsonExtractClearAt(json);
    const UserStatus userStatus(json.value(QStringLiteral("messageId")).toString(),
        json.value(QStringLiteral("message")).toString().trimmed(),
        json.value(QStringLiteral("icon")).toString().trimmed(),
        stringToUserOnlineStatus(json.value(QStringLiteral("status")).toString()),
        json.value(QStringLiteral("messageIsPredefined")).toBool(false), clearAt);
    return userStatus;
}

// An answer whose data is not an object gives a status that is online, with no id, message, icon
// or clear time, so callers always get a usable value.
UserStatus jsonToUserStatus(const QJsonDocument &json)
{
    const QJsonValue data = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data"));
    if (data.isObject())
        return jsonExtractUserStatus(data.toObject());

    const QJsonObject defaultValues {
        { QStringLiteral("icon"), QString() },
        { QStringLiteral("message"), QString() },
        { QStringLiteral("status"), QStringLiteral("online") },
        { QStringLiteral("messageIsPredefined"), QStringLiteral("false") },
        { QStringLiteral("statusIsUserDefined"), QStringLiteral("false") },
    };
    return jsonExtractUserStatus(defaultValues);
}

// For predefined statuses, where the clear time is a rule and not a moment. A period of 1800 means
// 1800 seconds after the status is set; an "end-of" entry names the day or week whose end counts.
// Without a type it is read as a period, and without a time as 0 seconds or the end of the day.
// clearAtToTimestamp turns the rule into a moment.
ClearAt jsonToClearAt(const QJsonObject &jsonObject)
{
    ClearAt clearAt;
    const QString type = jsonObject.value(QStringLiteral("type")).toString(QStringLiteral("period"));
    if (type == QLatin1String("period")) {
        clearAt._type = ClearAtType::Period;
        clearAt._period = jsonObject.value(QStringLiteral("time")).toInt(0);
    } else if (type == QLatin1String("end-of")) {
        clearAt._type = ClearAtType::EndOf;
        clearAt._endof = jsonObject.value(QStringLiteral("time")).toString(QStringLiteral("day"));
    } else {
        qCWarning(lcOcsUserStatusConnector) << "Can not handle clear type value" << type;
    }
    return clearAt;
}

// The entry is a template and no online state is read from it, so Online is filled in. The flag
// for a predefined message is always set; setUserStatusMessage later uses it to send the id
// instead of the text.
UserStatus jsonToPredefinedStatus(const QJsonObject &jsonObject)
{
    Optional<ClearAt> clearAt;
    // Only an object holds a rule; null or a missing entry leaves the status without a clear time.
    if (jsonObject.value(QStringLiteral("clearAt")).isObject())
        clearAt = jsonToClearAt(jsonObject.value(QStringLiteral("clearAt")).toObject());

    return UserStatus(jsonObject.value(QStringLiteral("id")).toString(QStringLiteral("no-id")),
        jsonObject.value(QStringLiteral("message")).toString(QStringLiteral("No message")),
        jsonObject.value(QStringLiteral("icon")).toString(QStringLiteral("no-icon")), UserStatus::OnlineStatus::Online,
        true, clearAt);
}

// The end of a day or week is the midnight that starts the next one, taken in local time.
qint64 clearAtEndOfToTimestamp(const ClearAt &clearAt, const QDateTime &now)
{
    Q_ASSERT(clearAt._type == ClearAtType::EndOf);
    const QDate today = now.date();
    if (clearAt._endof == QLatin1String("day"))
        return QDateTime(today.addDays(1), QTime(0, 0)).toSecsSinceEpoch();
    if (clearAt._endof == QLatin1String("week")) {
        // dayOfWeek runs from 1 for Monday to 7 for Sunday, so this leads to the next Monday: 5
        // days from a Wednesday (8 - 3), 1 from a Sunday and 7 from a Monday.
        const int days = 8 - today.dayOfWeek();
        return QDateTime(today.addDays(days), QTime(0, 0)).toSecsSinceEpoch();
    }
    qCWarning(lcOcsUserStatusConnector) << "Can not handle clear at endof day type" << clearAt._endof;
    // A name other than "day" or "week" stands for now itself.
    return now.toSecsSinceEpoch();
}

// The moment is worked out while the request is being built, so a period starts then and not when
// the user picked the status. Without a clear time the value is JSON null. JSON numbers are
// doubles, which hold whole seconds exactly up to 2^53.
QJsonValue clearAtToJson(const Optional<ClearAt> &clearAt)
{
    if (clearAt)
        return QJsonValue(static_cast<double>(OcsUserStatusConnector::clearAtToTimestamp(*clearAt, QDateTime::currentDateTime())));
    return QJsonValue();
}

} // namespace

// Only Period and EndOf depend on now: at 1700000000 a period of 1800 gives 1700001800, while a
// Timestamp is returned as it is.
qint64 OcsUserStatusConnector::clearAtToTimestamp(const ClearAt &clearAt, const QDateTime &now)
{
    switch (clearAt._type) {
    case ClearAtType::Period:
        return now.toSecsSinceEpoch() + clearAt._period;
    case ClearAtType::EndOf:
        return clearAtEndOfToTimestamp(clearAt, now);
    case ClearAtType::Timestamp:
        return static_cast<qint64>(clearAt._timestamp);
    }
    return 0;
}

OcsUserStatusConnector::OcsUserStatusConnector(AccountPtr account, QObject *parent)
    : UserStatusConnector(parent)
    , _account(account)
{
    // The capabilities are read once and kept for the life of the connector. Without an account
    // both flags stay false, and fetches and changes then answer with UserStatusNotSupported.
    if (account) {
        _userStatusSupported = account->capabilities().userStatus();
        _userStatusEmojisSupported = account->capabilities().userStatusSupportsEmoji();
    }
}

JsonApiJob *OcsUserStatusConnector::makeJob(const QString &path, QObject *parent)
{
    // The strong reference keeps the account alive while the job is being built. Callers must test
    // the result for null.
    const AccountPtr account = _account.toStrongRef();
    if (!account)
        return nullptr;
    return new JsonApiJob(account, path, parent);
}

// Also called after a message was set, to read back what the server made of it.
void OcsUserStatusConnector::fetchUserStatus()
{
    qCDebug(lcOcsUserStatusConnector) << "Try to fetch user status";

    if (!_userStatusSupported) {
        qCDebug(lcOcsUserStatusConnector) << "User status not supported";
        emit error(Error::UserStatusNotSupported);
        return;
    }

    startFetchUserStatusJob();
}

void OcsUserStatusConnector::startFetchUserStatusJob()
{
    // At most one fetch runs at a time; a second call relies on the answer to the first. The
    // pointer turns null when the job is destroyed, which allows the next fetch.
    if (_getUserStatusJob) {
        qCDebug(lcOcsUserStatusConnector) << "Get user status job is already running.";
        return;
    }

    _getUserStatusJob = makeJob(userStatusBaseUrl, this);
    if (!_getUserStatusJob)
        return;
    connect(_getUserStatusJob, &JsonApiJob::jsonReceived, this, &OcsUserStatusConnector::onUserStatusFetched);
    _getUserStatusJob->start();
}

void OcsUserStatusConnector::onUserStatusFetched(const QJsonDocument &json, int statusCode)
{
    logResponse(QStringLiteral("user status fetched"), json, statusCode);

    if (statusCode != 200) {
        qCInfo(lcOcsUserStatusConnector) << "Slot fetch UserStatus finished with status code" << statusCode;
        emit error(Error::CouldNotFetchUserStatus);
        return;
    }

    // Must be read before the new status overwrites it. serverUserStatusChanged tells of a new
    // online state only; a change of message or icon alone is announced by userStatusFetched.
    const auto oldOnlineState = _userStatus.state();
    _userStatus = jsonToUserStatus(json);

    emit userStatusFetched(_userStatus);

    if (oldOnlineState != _userStatus.state())
        emit serverUserStatusChanged();
}

void OcsUserStatusConnector::startFetchPredefinedStatuses()
{
    // As with the user status, a call made while the list is being fetched starts no second
    // request.
    if (_getPredefinedStausesJob) {
        qCDebug(lcOcsUserStatusConnector) << "Get predefined statuses job is already running";
        return;
    }

    _getPredefinedStausesJob = makeJob(baseUrl + QStringLiteral("/predefined_statuses"), this);
    if (!_getPredefinedStausesJob)
        return;
    connect(_getPredefinedStausesJob, &JsonApiJob::jsonReceived, this,
        &OcsUserStatusConnector::onPredefinedStatusesFetched);
    _getPredefinedStausesJob->start();
}

void OcsUserStatusConnector::fetchPredefinedStatuses()
{
    if (!_userStatusSupported) {
        emit error(Error::UserStatusNotSupported);
        return;
    }
    startFetchPredefinedStatuses();
}

void OcsUserStatusConnector::onPredefinedStatusesFetched(const QJsonDocument &json, int statusCode)
{
    logResponse(QStringLiteral("predefined statuses"), json, statusCode);

    if (statusCode != 200) {
        qCInfo(lcOcsUserStatusConnector) << "Slot predefined user statuses finished with status code" << statusCode;
        emit error(Error::CouldNotFetchPredefinedUserStatuses);
        return;
    }
    const auto jsonData = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data"));
    if (!jsonData.isArray())
        return;

    // Entries that are not objects are left out, and an empty array is still announced, as an
    // empty list.
    QVector<UserStatus> statuses;
    const auto array = jsonData.toArray();
    for (const auto &jsonEntry : array) {
        if (jsonEntry.isObject())
            statuses.append(jsonToPredefinedStatus(jsonEntry.toObject()));
    }
    emit predefinedStatusesFetched(statuses);
}

void OcsUserStatusConnector::logResponse(const QString &message, const QJsonDocument &json, int statusCode)
{
    qCDebug(lcOcsUserStatusConnector) << "Response from:" << message << "Status:" << statusCode << "Json:" << json;
}

// Sends the online state alone, for example {"statusType": "dnd"}; the message travels in a
// request of its own. setUserStatus has already checked that no earlier change is running, which
// matters because the job pointer is overwritten here.
void OcsUserStatusConnector::setUserStatusOnlineStatus(UserStatus::OnlineStatus onlineStatus)
{
    _setOnlineStatusJob = makeJob(userStatusBaseUrl + QStringLiteral("/status"), this);
    if (!_setOnlineStatusJob)
        return;
    _setOnlineStatusJob->setVerb(JsonApiJob::Verb::Put);
    QJsonObject dataObject;
    dataObject.insert(QStringLiteral("statusType"), onlineStatusToString(onlineStatus));
    _setOnlineStatusJob->setBody(QJsonDocument(dataObject));
    connect(_setOnlineStatusJob, &JsonApiJob::jsonReceived, this, &OcsUserStatusConnector::onUserStatusOnlineStatusSet);
    _setOnlineStatusJob->start();
}

// Sends only the id and the clear time, not the message or icon held in the status. A rule such as
// the end of the week goes out as a moment in seconds.
void OcsUserStatusConnector::setUserStatusMessagePredefined(const UserStatus &userStatus)
{
    if (!userStatus.messagePredefined())
        return;

    _setMessageJob = makeJob(userStatusBaseUrl + QStringLiteral("/message/predefined"), this);
    if (!_setMessageJob)
        return;
    _setMessageJob->setVerb(JsonApiJob::Verb::Put);
    QJsonObject dataObject;
    dataObject.insert(QStringLiteral("messageId"), userStatus.id());
    dataObject.insert(QStringLiteral("clearAt"), clearAtToJson(userStatus.clearAt()));
    _setMessageJob->setBody(QJsonDocument(dataObject));
    connect(_setMessageJob, &JsonApiJob::jsonReceived, this, &OcsUserStatusConnector::onUserStatusMessageSet);
    _setMessageJob->start();
}

void OcsUserStatusConnector::setUserStatusMessageCustom(const UserStatus &userStatus)
{
    if (userStatus.messagePredefined())
        return;

    // Checked for every custom message, with or without an icon. A request for the online state
    // that setUserStatus started just before is not taken back.
    if (!_userStatusEmojisSupported) {
        emit error(Error::EmojisNotSupported);
        return;
    }
    _setMessageJob = makeJob(userStatusBaseUrl + QStringLiteral("/message/custom"), this);
    if (!_setMessageJob)
        return;
    _setMessageJob->setVerb(JsonApiJob::Verb::Put);
    QJsonObject dataObject;
    dataObject.insert(QStringLiteral("statusIcon"), userStatus.icon());
    dataObject.insert(QStringLiteral("message"), userStatus.message());
    dataObject.insert(QStringLiteral("clearAt"), clearAtToJson(userStatus.clearAt()));
    _setMessageJob->setBody(QJsonDocument(dataObject));
    connect(_setMessageJob, &JsonApiJob::jsonReceived, this, &OcsUserStatusConnector::onUserStatusMessageSet);
    _setMessageJob->start();
}

// Both ways use _setMessageJob, so one pointer is enough for setUserStatus to see that a message
// is being sent.
void OcsUserStatusConnector::setUserStatusMessage(const UserStatus &userStatus)
{
    if (userStatus.messagePredefined()) {
        setUserStatusMessagePredefined(userStatus);
        return;
    }
    setUserStatusMessageCustom(userStatus);
}

void OcsUserStatusConnector::setUserStatus(const UserStatus &userStatus)
{
    if (!_userStatusSupported) {
        emit error(Error::UserStatusNotSupported);
        return;
    }

    // A change made while either request is pending is dropped, not queued, and no signal tells of
    // it.
    if (_setOnlineStatusJob || _setMessageJob) {
        qCDebug(lcOcsUserStatusConnector) << "Set online status job or set message job are already running.";
        return;
    }

    // The online state is sent only if it differs from the last known one, the message each time.
    // The two requests are independent: going from Online to Away with a new message sends both,
    // and userStatusSet is emitted once for each that succeeds.
    if (userStatus.state() != _userStatus.state())
        setUserStatusOnlineStatus(userStatus.state());
    setUserStatusMessage(userStatus);
}

void OcsUserStatusConnector::onUserStatusOnlineStatusSet(const QJsonDocument &json, int statusCode)
{
    logResponse(QStringLiteral("Online status set"), json, statusCode);

    if (statusCode != 200) {
        emit error(Error::CouldNotSetUserStatus);
        return;
    }

    const auto oldOnlineState = _userStatus.state();
    // Only the state is taken from the answer. The message belongs to the other request, which may
    // still be running, so the rest of the local copy is left alone.
    _userStatus.setState(jsonToUserStatus(json).state());

    emit userStatusSet();

    if (oldOnlineState != _userStatus.state())
        emit serverUserStatusChanged();
}

void OcsUserStatusConnector::onUserStatusMessageSet(const QJsonDocument &json, int statusCode)
{
    logResponse(QStringLiteral("Message set"), json, statusCode);

    if (statusCode != 200) {
        emit error(Error::CouldNotSetUserStatus);
        return;
    }

    // The server's answer is the authority on what the status now is.
    fetchUserStatus();

    // The fetch has only been started at this point, so userStatus() may still return the former
    // message; userStatusFetched marks the arrival of the new one.
    emit userStatusSet();
}

void OcsUserStatusConnector::clearMessage()
{
    // The job gets no parent, so destroying the connector does not destroy the request with it.
    // The connection below names the connector as receiver, and Qt drops it when the connector
    // goes, so the handler is not called afterwards.
    _clearMessageJob = makeJob(userStatusBaseUrl + QStringLiteral("/message"), nullptr);
    if (!_clearMessageJob)
        return;
    _clearMessageJob->setVerb(JsonApiJob::Verb::Delete);
    connect(_clearMessageJob, &JsonApiJob::jsonReceived, this, &OcsUserStatusConnector::onMessageCleared);
    _clearMessageJob->start();
}

// Returns a copy of the last known status without asking the server; before the first answer it is
// a default UserStatus.
UserStatus OcsUserStatusConnector::userStatus() const
{
    return _userStatus;
}

void OcsUserStatusConnector::onMessageCleared(const QJsonDocument &json, int statusCode)
{
    logResponse(QStringLiteral("Message cleared"), json, statusCode);

    if (statusCode != 200) {
        emit error(Error::CouldNotClearMessage);
        return;
    }

    // The local copy is rebuilt without a new fetch: id, message, icon and clear time are emptied,
    // and the online state stays, so a user who was Away is still Away.
    _userStatus = UserStatus(QString(), QString(), QString(), _userStatus.state(), false, {});
    emit messageCleared();
}

}
