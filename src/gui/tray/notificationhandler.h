#pragma once

#include <QJsonDocument>
#include <QObject>
#include <QPointer>

#include "activity.h"

namespace VYC {

class AccountState;
class JsonApiJob;

// One fetch of an account's server notifications: sends the ETag of the
// last reply, turns each notification into an Activity with its chat data
// and default action, and reports the list and the incoming calls. Made
// without parent for one fetch; deletes itself afterwards. GUI thread.
class ServerNotificationHandler : public QObject
{
    Q_OBJECT
public:
    explicit ServerNotificationHandler(AccountState *accountState, QObject *parent = nullptr);

    // False when no request was started; the handler is then deleted
    // without emitting anything.
    bool startFetchNotifications();

    // Calls younger than this are offered as incoming calls.
    static constexpr qint64 callMaxAgeSecs = 120;

signals:
    void newNotificationList(const VYC::ActivityList &list);
    void newIncomingCallsList(const VYC::ActivityList &list);
    void jobFinished();

private slots:
    void slotNotificationsReceived(const QJsonDocument &json, int statusCode);
    void slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode);

private:
    QPointer<JsonApiJob> _notificationJob;
    AccountState *_accountState = nullptr;
};

} // namespace VYC
