#pragma once

#include <QObject>
#include <QPointer>

#include "account.h"
#include "accountstate.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace VYC {

class AccountState;

// Carries out the server's order to wipe one account. Asked only when the
// account's credentials stop working: posts the app password to the
// wipe-check endpoint; on a wipe order removes the account and has its
// folders wiped, then reports success with the same token; otherwise has the
// account state ask the user for credentials. Its requests go through a plain
// access manager of its own, so they carry none of the account's
// credentials, cookies or headers: the token in the body is their only
// authentication. Outlives its account state (it sends the success notice
// after the account is gone); GUI thread only.
class RemoteWipe : public QObject
{
    Q_OBJECT

public:
    explicit RemoteWipe(AccountPtr account, QObject *parent = nullptr);

signals:
    // The server ordered a wipe and the account is out of the account manager.
    void authorized(VYC::AccountState *account);

public slots:
    void startCheckJobWithAppPassword(const QString &appPassword);
    void notifyServerSuccessJob(VYC::AccountState *account, bool dataWiped);

private slots:
    void checkJobSlot(QNetworkReply *reply);
    void notifyServerSuccessJobSlot(QNetworkReply *reply);

private:
    QNetworkReply *post(const QString &path);

    AccountPtr _account;
    QString _appPassword;
    bool _accountRemoved = false;
    AccountStatePtr _wipedState;
    QNetworkAccessManager *_networkManager;
};

} // namespace VYC
