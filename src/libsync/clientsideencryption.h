#pragma once

#include <QByteArray>
#include <QObject>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include "syncexport.h"

namespace VYC {

class Account;
using AccountPtr = QSharedPointer<Account>;

// One account's end-to-end encryption identity: the RSA private key, the
// certificate the server signed for it, its public key and the mnemonic that
// protects the server's copy of the private key. `initialize` loads them;
// every initialization ends with exactly one initializationFinished.
// `forgetSensitiveData` drops them. Every Account owns exactly one; it lives
// on the GUI thread.
class SYNC_EXPORT ClientSideEncryption : public QObject
{
    Q_OBJECT
public:
    ClientSideEncryption();
    ~ClientSideEncryption() override;

    // Key material; empty or null until initialization fills it. Read
    // directly by the metadata, lock and encrypted propagation code.
    QByteArray _privateKey; // PEM, unencrypted
    QSslKey _publicKey; // of _certificate
    QSslCertificate _certificate; // signed by the server
    QString _mnemonic; // 12 words, as generated or as typed
    bool _newMnemonicGenerated = false;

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
    void finishInitialization(bool isNewMnemonicGenerated);
};

}
