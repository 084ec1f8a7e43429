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
}

namespace VYC {

class WebFlowCredentialsDialog;

namespace KeychainChunk {
class Job;
class ReadJob;
class WriteJob;
}

// The credentials of accounts that logged in through a browser login flow:
// the user name (a plain account setting), the app password the server
// issued, and optionally a TLS client certificate, its key and up to ten
// extra CA certificates, all of them in the keychain. When the server stops
// accepting the app password, the re-login dialog asks the user to log in
// again, as the same user.
class WebFlowCredentials : public AbstractCredentials
{
    Q_OBJECT
    friend class WebFlowCredentialsAccessManager;

public:
    // A request that sets this attribute to true gets no Authorization header.
    static constexpr QNetworkRequest::Attribute DontAddCredentialsAttribute = QNetworkRequest::User;
    static constexpr int maxCaCertificates = 10;

    WebFlowCredentials();
    WebFlowCredentials(const QString &user, const QString &password,
        const QSslCertificate &certificate = QSslCertificate(), const QSslKey &key = QSslKey(),
        const QList<QSslCertificate> &caCertificates = QList<QSslCertificate>());
    ~WebFlowCredentials() override;

    void setAccount(Account *account) override;
    QString authType() const override;
    QString user() const override;
    QString password() const override;
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    void fetchFromKeychain() override;
    void askFromUser() override;
    bool stillValid(QNetworkReply *reply) override;
    void persist() override;
    void invalidateToken() override;
    void forgetSensitiveData() override;
    void removeFromKeychain() override;

    QString fetchUser();

signals:
    // The password write that persist() started has ended; ok is false when
    // the keychain refused it.
    void persisted(bool ok);

private slots:
    void slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator);
    void slotFinished(QNetworkReply *reply);
    void slotAskFromUserCredentialsProvided(const QString &user, const QString &password, const QString &host);
    void slotAskFromUserCancelled();
    void slotReadClientCertPEMJobDone(VYC::KeychainChunk::ReadJob *readJob);
    void slotReadClientKeyPEMJobDone(VYC::KeychainChunk::ReadJob *readJob);
    void slotReadClientCaCertsPEMJobDone(VYC::KeychainChunk::ReadJob *readJob);
    void slotReadPasswordJobDone(QKeychain::Job *incomingJob);
    void slotWriteClientCertPEMJobDone(VYC::KeychainChunk::WriteJob *writeJob);
    void slotWriteClientKeyPEMJobDone(VYC::KeychainChunk::WriteJob *writeJob);
    void slotWriteClientCaCertsPEMJobDone(VYC::KeychainChunk::WriteJob *writeJob);
    void slotWriteJobDone(QKeychain::Job *job);

private:
    void askFromUserAsync();
    void fetchFromKeychainHelper();
    void readSingleClientCaCertPEM();
    void writeSingleClientCaCertPEM();
    void deleteKeychainEntries(bool oldKeychainEntries = false);
    // Deletes the client certificate, its key and the CA slots from
    // firstCaSlot on; oldKeychainEntries: those named without the account id.
    void deleteClientCertificateEntries(int firstCaSlot, bool oldKeychainEntries);
    void startReadChunk(const QString &key, void (WebFlowCredentials::*slot)(VYC::KeychainChunk::ReadJob *));

    QList<QSslCertificate> _clientSslCaCertificatesWriteQueue;
    QString _user;
    QString _password;
    QSslKey _clientSslKey;
    QSslCertificate _clientSslCertificate;
    QList<QSslCertificate> _clientSslCaCertificates;
    bool _ready = false;
    bool _credentialsValid = false;
    bool _keychainMigration = false;
    // The re-login dialog while it is open; it deletes itself when done.
    QPointer<WebFlowCredentialsDialog> _askDialog;
};

} // namespace VYC
