#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <chrono>

#include <QExplicitlySharedDataPointer>

#include "account.h"

class QNetworkReply;

namespace VYC {

class AccountState;
class UserInfo;
using AccountStatePtr = QExplicitlySharedDataPointer<AccountState>;

// Performs one connection check of one account and reports one result. The
// full check: proxy, the redirect-free probe, status.php (version and
// maintenance), an authenticated PROPFIND, then capabilities, direct editors,
// the user's data and the end-to-end encryption set-up. The short check only
// repeats the PROPFIND. Created without parent by AccountState; emits
// connectionResult exactly once and then deletes itself. GUI thread only
// (the system proxy lookup comes back as a queued call).
class ConnectionValidator : public QObject
{
    Q_OBJECT

public:
    explicit ConnectionValidator(AccountStatePtr accountState, QObject *parent = nullptr);
    ~ConnectionValidator() override;

    enum Status {
        Undefined,
        Connected,
        NotConfigured,
        ServerVersionMismatch,
        CredentialsNotReady,
        CredentialsWrong,
        SslError,
        StatusNotFound,
        StatusRedirect,
        ServiceUnavailable,
        MaintenanceMode,
        Timeout,
    };
    Q_ENUM(Status)

    // The time-out of every request of a check, 5 s below the account
    // state's check interval. It also bounds the wait for the user's data,
    // which otherwise retries for ever. Tests shorten it here.
    static void setTimeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds timeout();

public slots:
    void checkServerAndAuth();
    void systemProxyLookupDone(const QNetworkProxy &proxy);
    void checkAuthentication();

signals:
    void connectionResult(VYC::ConnectionValidator::Status status, const QStringList &errors);

protected slots:
    void slotCheckRedirectCostFreeUrl();
    void slotCheckServerAndAuth();
    void slotCheckRedirectCostFreeUrlFinished(int statusCode);
    void slotStatusFound(const QUrl &url, const QJsonObject &info);
    void slotNoStatusFound(QNetworkReply *reply);
    void slotJobTimeout(const QUrl &url);
    void slotAuthFailed(QNetworkReply *reply);
    void slotAuthSuccess();
    void slotCapabilitiesRecieved(const QJsonDocument &json);
    void slotUserFetched(VYC::UserInfo *userInfo);

private:
    void reportResult(Status status);
    bool setAndCheckServerVersion(const QString &version);
    void finishAsConnected();
    void fetchUser();

    QStringList _errors;
    AccountStatePtr _accountState;
    AccountPtr _account;
    bool _isCheckingServerAndAuth = false;
    // Set once the one result has gone out; everything after is ignored.
    bool _reported = false;
    // Bounds the steps whose helpers retry on their own (the user's data).
    QTimer _stepDeadline;
};

}

Q_DECLARE_METATYPE(VYC::ConnectionValidator::Status)
