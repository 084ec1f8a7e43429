#pragma once

// Key material and the independent implementation (test/e2e/crosscheck.py on
// python3-cryptography) for tests of end-to-end encrypted folders. Needs
// E2E_TEST_DATA to point at test/e2e.

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSslKey>
#include <QStringList>
#include <QTemporaryFile>
#include <QtTest>

#include "account.h"
#include "clientsideencryption.h"

namespace VYC {
namespace Test {

    inline QByteArray katPrivateKey()
    {
        QFile f(QStringLiteral(E2E_TEST_DATA "/kat-key.pem"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    inline QSslKey katPublicKey()
    {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"), { QStringLiteral("pkey"), QStringLiteral("-pubout") });
        openssl.write(katPrivateKey());
        openssl.closeWriteChannel();
        openssl.waitForFinished();
        return QSslKey(openssl.readAllStandardOutput(), QSsl::Rsa, QSsl::Pem, QSsl::PublicKey);
    }

    inline const QString &katMnemonic()
    {
        static const QString m = QStringLiteral("abandon ability able about above absent absorb abstract absurd abuse access accident");
        return m;
    }

    // Gives the account the test key pair and mnemonic, as a finished
    // initialization of its keys would.
    inline void giveKeys(const AccountPtr &account)
    {
        account->e2e()->_privateKey = katPrivateKey();
        account->e2e()->_publicKey = katPublicKey();
        account->e2e()->_mnemonic = katMnemonic();
    }

    // Runs the independent implementation; its standard output, or a null
    // array with a failed check when it failed.
    inline QByteArray crosscheck(const QStringList &arguments)
    {
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"), QStringList { QStringLiteral(E2E_TEST_DATA "/crosscheck.py") } + arguments);
        if (!python.waitForFinished(60000) || python.exitCode() != 0) {
            qWarning() << "crosscheck failed:" << python.readAllStandardError();
            return QByteArray();
        }
        const QByteArray out = python.readAllStandardOutput();
        // Success with nothing printed is still not the null failure value.
        return out.isNull() ? QByteArray("") : out;
    }

    // A metadata document written by the independent implementation from a
    // JSON spec (see crosscheck.py metadata-write).
    inline QByteArray metadataByOtherImplementation(const QJsonObject &spec)
    {
        QTemporaryFile specFile;
        if (!specFile.open())
            return QByteArray();
        specFile.write(QJsonDocument(spec).toJson());
        specFile.close();
        return crosscheck({ QStringLiteral("metadata-write"), QStringLiteral(E2E_TEST_DATA "/kat-key.pem"), specFile.fileName() })
            .trimmed();
    }

    // The entries of a document the client wrote, as the independent
    // implementation reads them (its checksum checked); null on failure.
    inline QJsonObject metadataReadByOtherImplementation(const QByteArray &document)
    {
        QTemporaryFile docFile;
        if (!docFile.open())
            return QJsonObject();
        docFile.write(document);
        docFile.close();
        const QByteArray out = crosscheck({ QStringLiteral("metadata-read"), QStringLiteral(E2E_TEST_DATA "/kat-key.pem"),
            katMnemonic(), docFile.fileName() });
        return QJsonDocument::fromJson(out).object();
    }

    // The reply of the metadata request around an inner document.
    inline QByteArray metadataEnvelope(const QByteArray &document)
    {
        const QJsonObject data { { QStringLiteral("meta-data"), QString::fromUtf8(document) } };
        const QJsonObject ocs { { QStringLiteral("data"), data } };
        return QJsonDocument(QJsonObject { { QStringLiteral("ocs"), ocs } }).toJson(QJsonDocument::Compact);
    }

}
}
