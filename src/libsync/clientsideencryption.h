#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <functional>
#include <memory>

#include "syncexport.h"

class QDialog;

namespace QKeychain {
class Job;
}

typedef struct evp_pkey_st EVP_PKEY;

namespace VYC {

class Account;
using AccountPtr = QSharedPointer<Account>;

// One account's end-to-end encryption identity: the RSA private key, the
// certificate the server signed for it, its public key and the mnemonic that
// protects the server's copy of the private key. `initialize` loads them from
// the keychain, else from the server (the user types the mnemonic), else
// creates new ones; every initialization ends with exactly one
// initializationFinished. `forgetSensitiveData` drops them from memory and
// the keychain. Every Account owns exactly one; it lives on the GUI thread.
class SYNC_EXPORT ClientSideEncryption : public QObject
{
    Q_OBJECT
public:
    ClientSideEncryption();
    ~ClientSideEncryption() override;

    // Owns one OpenSSL key pair; movable, never copied.
    class PKey
    {
    public:
        PKey() = default;
        explicit PKey(EVP_PKEY *key);
        PKey(PKey &&other) noexcept;
        PKey &operator=(PKey &&other) noexcept;
        PKey(const PKey &) = delete;
        PKey &operator=(const PKey &) = delete;
        ~PKey();
        EVP_PKEY *get() const { return _key; }

    private:
        EVP_PKEY *_key = nullptr;
    };

    // Key material; empty or null until initialization fills it. Read
    // directly by the metadata, lock and encrypted propagation code.
    QByteArray _privateKey; // PEM, unencrypted
    QSslKey _publicKey; // of _certificate
    QSslCertificate _certificate; // signed by the server
    QString _mnemonic; // 12 words, as generated or as typed
    bool _newMnemonicGenerated = false;

    // Rounds of fetching the user's certificate again after the server's key
    // refused it, before initialization gives up.
    static constexpr int maxInvalidServerKeyRetries = 3;

    // Whether any of private key, certificate or mnemonic is still held.
    bool sensitiveDataRemaining() const;

    // Whether an initialization runs: the keys may still be on their way.
    bool isInitializing() const { return _run != 0; }

    // Test hook: called with the keychain read of the keys instead of
    // starting it, so that a test can make the keychain slow.
    static std::function<void(const std::function<void()> &read)> keychainReadHook;

    // Why the account cannot read or write end-to-end encrypted folders
    // now: the server does not offer the encryption, or the keys are not
    // loaded (the console client never loads them). Empty when it can.
    static QString unavailableReason(const AccountPtr &account);

    // The mnemonic as the key derivation and the metadata checksum read it:
    // without blanks and in lower case, however the user typed it.
    static QString normalizedMnemonic(const QString &mnemonic);

public slots:
    void initialize(const VYC::AccountPtr &account);
    void forgetSensitiveData(const VYC::AccountPtr &account);

signals:
    void initializationFinished(bool isNewMnemonicGenerated = false);
    void privateKeyDeleted();
    void certificateDeleted();
    void mnemonicDeleted();
    void sensitiveDataForgotten();

private:
    // Each step takes the run it belongs to: a step of an earlier run that
    // answers late is dropped.
    void fetchFromKeyChain(const AccountPtr &account, int run);
    void publicKeyFetched(const AccountPtr &account, int run, QKeychain::Job *incoming);
    void privateKeyFetched(const AccountPtr &account, int run, QKeychain::Job *incoming);
    void mnemonicKeyFetched(const AccountPtr &account, int run, QKeychain::Job *incoming);
    void getPublicKeyFromServer(const AccountPtr &account, int run);
    void fetchAndValidatePublicKeyFromServer(const AccountPtr &account, int run);
    void getPrivateKeyFromServer(const AccountPtr &account, int run);
    void decryptPrivateKey(const AccountPtr &account, int run, const QByteArray &key);
    void generateKeyPair(const AccountPtr &account, int run);
    void generateCSR(const AccountPtr &account, int run, PKey keyPair);
    void sendSignRequestCSR(const AccountPtr &account, int run, PKey keyPair, const QByteArray &csrContent);
    void encryptPrivateKey(const AccountPtr &account, int run);
    // Writes the three entries, then calls done once all have finished.
    void writeKeysToKeychain(const AccountPtr &account, const std::function<void()> &done);
    void writeKeychainEntry(const AccountPtr &account, const QString &suffix, const QByteArray &data, bool asText,
        const std::function<void()> &done);
    void handlePrivateKeyDeleted(const QKeychain::Job *const incoming);
    void handleCertificateDeleted(const QKeychain::Job *const incoming);
    void handleMnemonicDeleted(const QKeychain::Job *const incoming);
    void checkAllSensitiveDataDeleted();

    bool checkPublicKeyValidity(const AccountPtr &account) const;
    bool checkServerPublicKeyValidity(const QByteArray &serverPublicKeyString) const;

    // Asks for the mnemonic until it unlocks `encryptedKey` or the user
    // cancels; true when unlocked.
    bool askForMnemonic(const AccountPtr &account, const QByteArray &encryptedKey);

    bool isCurrent(int run) const { return run == _run; }
    void failInitialization(int run, const char *reason);
    void finishInitialization(int run, bool isNewMnemonicGenerated);
    void clearKeyMaterial();

    int _run = 0; // the running initialization; 0 when none runs
    // The passphrase question while it is open: forgetting the account's
    // secrets (its removal) closes it and ends that initialization.
    QPointer<QDialog> _mnemonicDialog;
    int _lastRun = 0;
    int _invalidServerKeyRetries = 0;
};

}
