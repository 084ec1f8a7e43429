#pragma once

#include <QList>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>

#include "creds/abstractcredentials.h"

class QAuthenticator;

namespace QKeychain {
class Job;
class ReadPasswordJob;
}

namespace VYC {

class AbstractNetworkJob;

// Credentials of an account on the Skarvelin server: HTTP Basic with a
// password or app password, or OAuth2 bearer tokens with refresh, and an
// optional TLS client certificate. Secrets live in the keychain, their
// non-secret companions in the account's credential settings. Owned by its
// account; lives on the account's thread. The GUI and the console program
// derive from it to ask the user.
class SYNC_EXPORT HttpCredentials : public AbstractCredentials
{
    Q_OBJECT
    friend class HttpCredentialsAccessManager;

public:
    // A request that sets this attribute to true gets no credentials.
    static constexpr QNetworkRequest::Attribute DontAddCredentialsAttribute = QNetworkRequest::User;

    HttpCredentials();
    HttpCredentials(const QString &user, const QString &password, const QByteArray &clientCertBundle = QByteArray(),
        const QByteArray &clientCertPassword = QByteArray());

    void setAccount(Account *account) override;
    QString authType() const override;
    QString user() const override;
    QString password() const override;
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    void fetchFromKeychain() override;
    bool stillValid(QNetworkReply *reply) override;
    void persist() override;
    void invalidateToken() override;
    void forgetSensitiveData() override;
    void removeFromKeychain() override;
    bool retryIfNeeded(AbstractNetworkJob *job) override;

    virtual bool sslIsTrusted() { return false; }

    // Reads the user name from the account's credential settings.
    QString fetchUser();
    // Asks the server for a new access token; false when there is no refresh token.
    bool refreshAccessToken();
    bool isUsingOAuth() const { return !_refreshToken.isNull(); }

protected:
    void fetchFromKeychainHelper();
    void deleteOldKeychainEntries();
    bool unpackClientCertBundle();
    // An unavailable keychain is not retried on this platform.
    bool keychainUnavailableRetryLater(QKeychain::ReadPasswordJob *job);

    QString _user;
    QString _password; // password, app password or OAuth2 access token
    QString _refreshToken; // null when OAuth2 is not used
    QString _previousPassword;
    QString _fetchErrorString;
    bool _ready = false;
    bool _isRenewingOAuthToken = false;
    QByteArray _clientCertBundle;
    QByteArray _clientCertPassword;
    QSslKey _clientSslKey;
    QSslCertificate _clientSslCertificate;
    bool _keychainMigration = false;
    QList<QPointer<AbstractNetworkJob>> _retryQueue;
    // Counts the access tokens a refresh brought; a request remembers the
    // one it carried. A token fresh from a refresh that the server refuses
    // before it ever worked is not refreshed again: that would go on for ever.
    quint64 _tokenGeneration = 0;
    mutable bool _tokenWorked = false;

private slots:
    void slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator);
    void slotReadClientCertPasswordJobDone(QKeychain::Job *job);
    void slotReadClientCertPEMJobDone(QKeychain::Job *job);
    void slotReadClientKeyPEMJobDone(QKeychain::Job *job);
    void slotReadPasswordFromKeychain();
    void slotReadJobDone(QKeychain::Job *job);
    void slotWriteClientCertPasswordJobDone(QKeychain::Job *job);
    void slotWriteClientCertPEMJobDone(QKeychain::Job *job);
    void slotWriteClientKeyPEMJobDone(QKeychain::Job *job);
    void slotWritePasswordToKeychain();
    void slotWriteJobDone(QKeychain::Job *job);

private:
    void onRefreshFinished(QNetworkReply *reply);
    QString keychainKeyFor(const QString &name, bool withAccountId) const;
    void startReadJob(const QString &key, void (HttpCredentials::*slot)(QKeychain::Job *));
    void startWriteJob(const QString &key, const QByteArray &data, bool asText,
        void (HttpCredentials::*slot)(QKeychain::Job *));
    void startDeleteJob(const QString &key);
};

}
