/*
 * Fetches an account's server notifications once, turns each JSON entry into an Activity and hands
 * the results on by signal. A handler serves a single fetch: startFetchNotifications sends the
 * request, the slots take the reply, and the object then schedules its own deletion. The ETag of a
 * successful reply is stored in the AccountState, which outlives the handler, so the next fetch
 * can ask whether anything changed. Both slots find their account through a property on the
 * sending job, so they must be invoked by that job's signals.
 */
#include "notificationhandler.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>

#include <cmath>

#include "account.h"
#include "accountstate.h"
#include "capabilities.h"
#include "creds/abstractcredentials.h"
#include "networkjobs.h"
#include "networkutil_p.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcServerNotification, "skarvelin.gui.servernotification", QtInfoMsg)

namespace {
// Key under which the job carries its AccountState; the request sets it and both reply slots read
// it back.
const char accountStateProperty[] = "vy_account_state";
}

ServerNotificationHandler::ServerNotificationHandler(AccountState *accountState, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
{
}

// Returns true once the request is under way. On false the handler has already scheduled its own
// deletion and no signal follows, so a caller must not wait for jobFinished or keep the pointer.
bool ServerNotificationHandler::startFetchNotifications()
{
    if (!_accountState || !_accountState->isConnected() || !_accountState->account() || !_accountState->account()->credentials()
        || !_accountState->account()->credentials()->ready()) {
        deleteLater();
        return false;
    }
    const AccountPtr account = _accountState->account();
    // Only capabilities that are known can rule the fetch out; while they are not yet valid the
    // request is sent anyway.
    if (account->capabilities().isValid() && !account->capabilities().notificationsAvailable()) {
        qCInfo(lcServerNotification) << "Account" << account->displayName() << "does not have notifications enabled.";
        deleteLater();
        return false;
    }
    _notificationJob = new JsonApiJob(account, QStringLiteral("ocs/v2.php/apps/notifications/api/v2/notifications"), this);
    connect(_notificationJob.data(), &JsonApiJob::jsonReceived, this, &ServerNotificationHandler::slotNotificationsReceived);
    connect(_notificationJob.data(), &JsonApiJob::etagResponseHeaderReceived, this,
        &ServerNotificationHandler::slotEtagResponseHeaderReceived);
    _notificationJob->setProperty(accountStateProperty, QVariant::fromValue<AccountState *>(_accountState));
    // Sending the stored ETag lets the server answer 304 without a body when nothing has changed.
    _notificationJob->addRawHeader("If-None-Match", _accountState->notificationsEtagResponseHeader());
    _notificationJob->start();
    return true;
}

void ServerNotificationHandler::slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode)
{
    // Only a 200 comes with a list that matches its ETag; after any other status the stored value
    // stays as it was.
    if (statusCode != 200)
        return;
    qCWarning(lcServerNotification) << "New Notification ETag Response Header received " << value;
    auto *account = qvariant_cast<AccountState *>(sender()->property(accountStateProperty));
    if (account)
        account->setNotificationsEtagResponseHeader(value);
}

void ServerNotificationHandler::slotNotificationsReceived(const QJsonDocument &json, int statusCode)
{
    // Neither list signal is emitted here, not even for a 304, so receivers keep the rows they
    // have and hear only jobFinished. The deletion waits for the event loop, which is why it can
    // be scheduled before the emit.
    if (statusCode != 200) {
        if (statusCode == 304)
            qCWarning(lcServerNotification) << "Status code " << statusCode << " Not Modified - No new notifications.";
        else
            qCWarning(lcServerNotification) << "Notifications failed with status code " << statusCode;
        deleteLater();
        emit jobFinished();
        return;
    }

    const QJsonArray notifies = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
    auto *accountState = qvariant_cast<AccountState *>(sender()->property(accountStateProperty));
    const AccountPtr account = accountState ? accountState->account() : AccountPtr();
    ActivityList list;
    ActivityList callList;

    // One reply makes at most this many rows (the newest, in the server's
    // order); the rest waits for the user to dismiss some.
    const int maxNotifications = 300;
    if (notifies.size() > maxNotifications)
        qCWarning(lcServerNotification) << "The server sent" << notifies.size() << "notifications; the first"
                                        << maxNotifications << "are shown";
    for (const auto &element : notifies) {
        if (list.size() >= maxNotifications)
            break;
        const QJsonObject json = element.toObject();
        Activity a = Activity::fromServerJson(json, account);
        a._type = Activity::NotificationType;
        const QJsonValue idValue = json.value(QStringLiteral("notification_id"));
        // JSON numbers arrive as doubles, and casting one beyond the qint64 range (about 9.22e18)
        // is undefined. A missing, non-numeric or too large id becomes 0.
        a._id = idValue.isDouble() && std::abs(idValue.toDouble()) < 9.2e18 ? static_cast<qint64>(idValue.toDouble()) : 0;

        if (json.contains(QStringLiteral("subjectRichParameters"))) {
            const QJsonObject parameters = json.value(QStringLiteral("subjectRichParameters")).toObject();
            for (auto it = parameters.begin(); it != parameters.end(); ++it) {
                const QJsonObject p = it.value().toObject();
                Activity::RichSubjectParameter parameter;
                parameter._type = p.value(QStringLiteral("type")).toString();
                parameter._id = p.value(QStringLiteral("id")).toString();
                parameter._name = Activity::rowText(p.value(QStringLiteral("name")));
                // Kept under the server's own key, which is how the "user" entry is found again
                // below.
                a._subjectRichParameters.insert(it.key(), QVariant::fromValue(parameter));
            }
        }
        if (json.contains(QStringLiteral("shouldNotify")))
            a._shouldNotify = json.value(QStringLiteral("shouldNotify")).toBool(true);

        if (a._objectType == QLatin1String("chat") || a._objectType == QLatin1String("call") || a._objectType == QLatin1String("room")) {
            const QJsonValue objectId = json.value(QStringLiteral("object_id"));
            // A numeric id is printed without exponent or decimals, so 1234567 gives "1234567" and
            // not "1.23457e+06".
            const QString objectIdText = objectId.isString() ? objectId.toString() : QString::number(objectId.toDouble(), 'f', 0);
            // For a chat, "abc/42" gives the token "abc" and the message id "42". Without a slash
            // the whole text is the token, and split returns at least one part, so first() has
            // something to return even for an empty id.
            const QStringList parts = objectIdText.split(QLatin1Char('/'));
            a._parloNotificationData._conversationToken = parts.first();

            ActivityLink reply;
            reply._label = tr("Reply");
            reply._verb = "REPLY";
            reply._primary = true;

            if (a._objectType == QLatin1String("chat") && parts.size() > 1) {
                a._parloNotificationData._messageId = parts.last();
            } else {
                qCInfo(lcServerNotification) << "Replying directly to Parlo conversation"
                                             << NetworkUtil::shortTokenHash(a._parloNotificationData._conversationToken)
                                             << "will not be possible because the notification doesn't contain the message ID.";
            }
            if (a._subjectRichParameters.contains(QStringLiteral("user"))) {
                // A call that names a user gets a non-primary reply, which is placed after the
                // server's links; in the other cases the reply goes first.
                if (a._objectType == QLatin1String("call"))
                    reply._primary = false;
                const auto user = a._subjectRichParameters.value(QStringLiteral("user")).value<Activity::RichSubjectParameter>();
                if (account) {
                    // Percent-encoding keeps the user id within one path segment: "a/b" becomes
                    // "a%2Fb".
                    a._parloNotificationData._userAvatar = account->url().toString() + QStringLiteral("/index.php/avatar/")
                        + QString::fromUtf8(QUrl::toPercentEncoding(user._id)) + QStringLiteral("/128");
                }
            }
            // A recent call goes into both lists. The copy for callList is taken here, so the
            // reply link and the link set further down reach only the row in list.
            if (a._objectType == QLatin1String("call") && a._dateTime.isValid()
                && a._dateTime.secsTo(QDateTime::currentDateTimeUtc()) < callMaxAgeSecs) {
                callList.append(a);
            }
            if (reply._primary)
                a._links.prepend(reply);
            else
                a._links.append(reply);
        }

        // Chat, call and room rows already have their reply link by now, so this applies to other
        // kinds that came without any link.
        if (a._links.isEmpty()) {
            ActivityLink dismiss;
            dismiss._label = tr("Dismiss");
            dismiss._verb = "DELETE";
            dismiss._primary = false;
            a._links.prepend(dismiss);
        }

        QUrl link(json.value(QStringLiteral("link")).toString(), QUrl::TolerantMode);
        if (!link.isEmpty() && account) {
            // A link without a host is completed from the account's address: "/call/abc" takes its
            // scheme and host, and below also its port, such as 8443. When the account's address
            // names no port, port() is -1 and the link stays without one.
            if (link.host().isEmpty()) {
                link.setScheme(account->url().scheme());
                link.setHost(account->url().host());
            }
            if (link.port() == -1)
                link.setPort(account->url().port());
        }
        a._link = link;

        list.append(a);
    }
    // Both lists are emitted even when empty, so receivers learn that nothing is left; jobFinished
    // comes after them.
    emit newNotificationList(list);
    emit newIncomingCallsList(callList);
    emit jobFinished();
    deleteLater();
}

} // namespace VYC
