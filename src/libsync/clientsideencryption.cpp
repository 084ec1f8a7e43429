#include "clientsideencryption.h"

#include <QLoggingCategory>

#include "account.h"
#include "capabilities.h"

Q_LOGGING_CATEGORY(lcCse, "skarvelin.sync.clientsideencryption", QtInfoMsg)

namespace VYC {

ClientSideEncryption::ClientSideEncryption() = default;

ClientSideEncryption::~ClientSideEncryption() = default;

void ClientSideEncryption::initialize(const AccountPtr &account)
{
    qCInfo(lcCse) << "Initializing";
    if (!account || !account->capabilities().clientSideEncryptionAvailable()) {
        qCInfo(lcCse) << "No Client side encryption available on server.";
        finishInitialization(false);
        return;
    }
    // Loading keys from the keychain or the server is not wired yet; report
    // the end so a connection check never waits for ever.
    finishInitialization(false);
}

void ClientSideEncryption::forgetSensitiveData(const AccountPtr &account)
{
    Q_UNUSED(account)
    _publicKey = QSslKey();
    _privateKey.clear();
    _certificate = QSslCertificate();
    _mnemonic.clear();
    emit sensitiveDataForgotten();
}

void ClientSideEncryption::finishInitialization(bool isNewMnemonicGenerated)
{
    emit initializationFinished(isNewMnemonicGenerated);
}

}
