#pragma once

#include <QJsonDocument>
#include <QPointer>

#include "account.h"
#include "userstatusconnector.h"

namespace VYC {

class JsonApiJob;

// The user status over the server's OCS user-status API. Created and
// replaced by its account whenever the capabilities change; lives on the
// GUI thread.
class SYNC_EXPORT OcsUserStatusConnector : public UserStatusConnector
{
public:
    explicit OcsUserStatusConnector(AccountPtr account, QObject *parent = nullptr);

    void fetchUserStatus() override;
    void fetchPredefinedStatuses() override;
    void setUserStatus(const UserStatus &userStatus) override;
    void clearMessage() override;
    UserStatus userStatus() const override;

    // The moment a clear-at stands for, in seconds since the Unix epoch,
    // counted from now.
    static qint64 clearAtToTimestamp(const ClearAt &clearAt, const QDateTime &now);

private:
    void onUserStatusFetched(const QJsonDocument &json, int statusCode);
    void onPredefinedStatusesFetched(const QJsonDocument &json, int statusCode);
    void onUserStatusOnlineStatusSet(const QJsonDocument &json, int statusCode);
    void onUserStatusMessageSet(const QJsonDocument &json, int statusCode);
    void onMessageCleared(const QJsonDocument &json, int statusCode);

    void logResponse(const QString &message, const QJsonDocument &json, int statusCode);
    void startFetchUserStatusJob();
    void startFetchPredefinedStatuses();
    void setUserStatusOnlineStatus(UserStatus::OnlineStatus onlineStatus);
    void setUserStatusMessage(const UserStatus &userStatus);
    void setUserStatusMessagePredefined(const UserStatus &userStatus);
    void setUserStatusMessageCustom(const UserStatus &userStatus);
    // A new request of the account, or null once the account is gone.
    JsonApiJob *makeJob(const QString &path, QObject *parent);

    // Weak: the account owns its connector, and a strong reference back
    // would keep both alive for ever.
    QWeakPointer<Account> _account;

    bool _userStatusSupported = false;
    bool _userStatusEmojisSupported = false;

    QPointer<JsonApiJob> _clearMessageJob;
    QPointer<JsonApiJob> _setMessageJob;
    QPointer<JsonApiJob> _setOnlineStatusJob;
    QPointer<JsonApiJob> _getPredefinedStausesJob;
    QPointer<JsonApiJob> _getUserStatusJob;

    UserStatus _userStatus;
};

}
