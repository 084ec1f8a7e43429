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

// Holds one account's end-to-end-encryption key material. Every Account owns
// exactly one, built empty; the encryption code loads keys into it later. It
// touches neither the keychain nor the server on its own. Lives on the
// account's thread.
class SYNC_EXPORT ClientSideEncryption : public QObject
{
    Q_OBJECT
public:
    ClientSideEncryption();

    // Key material; empty until the encryption code fills it.
    QByteArray _privateKey;
    QSslKey _publicKey;
    QSslCertificate _certificate;
    QString _mnemonic;
    bool _newMnemonicGenerated = false;

public slots:
    // Loads or creates the key material; ends with initializationFinished.
    void initialize(const VYC::AccountPtr &account);

signals:
    void initializationFinished(bool isNewMnemonicGenerated = false);
};

}
