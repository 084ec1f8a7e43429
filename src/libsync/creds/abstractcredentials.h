#pragma once

#include <QObject>
#include <QString>

#include "syncexport.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace VYC {

class AbstractNetworkJob;
class Account;

// The contract of one account's credentials: user and secret, the network
// access manager that authenticates the account's requests, keychain loading
// and storing, and the decision whether a failed request is retried or counts
// as rejected credentials. Owned by its Account; lives on the account's thread.
class SYNC_EXPORT AbstractCredentials : public QObject
{
    Q_OBJECT

public:
    AbstractCredentials();

    // Called once, by Account::setCredentials, before createQNAM.
    virtual void setAccount(Account *account);

    virtual QString authType() const = 0;
    virtual QString user() const = 0;
    virtual QString password() const = 0;
    // A new access manager for the account; the caller owns it.
    virtual QNetworkAccessManager *createQNAM() const = 0;
    virtual bool ready() const = 0;
    // Must set the fetched-once flag and emit fetched() when loading ended.
    virtual void fetchFromKeychain() = 0;
    virtual void askFromUser() = 0;
    virtual bool stillValid(QNetworkReply *reply) = 0;
    virtual void persist() = 0;
    virtual void invalidateToken() = 0;
    virtual void forgetSensitiveData() = 0;
    // The account goes away: forgets the secrets and deletes every keychain
    // entry the account may have, also those never loaded in this run.
    virtual void removeFromKeychain();
    // True when the failed job was re-sent or queued for a re-send; the job
    // then stops handling that reply.
    virtual bool retryIfNeeded(AbstractNetworkJob *job);

    bool wasFetched() const { return _wasFetched; }

    // The one rule by which every keychain user names an account's entries.
    static QString keychainKey(const QString &url, const QString &user, const QString &accountId);

signals:
    void fetched();
    void asked();

protected:
    Account *_account = nullptr;
    bool _wasFetched = false;
};

}
