#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonValue>
#include <QMap>
#include <QString>

#include <memory>

#include "serverexchange.h"

namespace VYC {

class DavTree;

// The test server's end-to-end encryption API: users' certificates and
// encrypted private keys, the server's own key pair that signs certificate
// requests, folder metadata, folder locks and the encrypted flag. Owned by
// TestServer; lives on its thread.
class E2eApi
{
public:
    E2eApi();
    ~E2eApi();

    struct Answer
    {
        int ocsStatus = 200; // 200 success; otherwise the HTTP status
        QJsonValue data;
        QString message;
    };

    // endpoint: the path after ".../end_to_end_encryption/api/v1/".
    Answer handle(const QString &user, const QByteArray &method, const QString &endpoint, const QByteArray &query,
        const ServerRequest &request, const QByteArray &body, DavTree *tree);

    // Test switches.
    // What another device of the user left: its certificate and its private
    // key encrypted with the mnemonic.
    void seedUserKeys(const QString &user, const QByteArray &certificatePem, const QByteArray &privateKeyBlob);
    QByteArray userCertificate(const QString &user) const { return _certificates.value(user); }
    QByteArray userPrivateKey(const QString &user) const { return _privateKeys.value(user); }
    // A new server key pair: certificates signed before stop validating.
    void replaceServerKey();
    QByteArray serverPublicKeyPem();
    // Signs a certificate for the key of `csrPem` with the server's key,
    // whatever its common name; empty when the request is unreadable.
    QByteArray signRequest(const QByteArray &csrPem, QString *commonName = nullptr);
    // Folder id -> token of every lock held.
    QMap<QByteArray, QByteArray> heldLocks() const { return _locks; }
    // A folder's stored metadata document, as the client sent it.
    QByteArray metadata(const QByteArray &fileId) const { return _metadata.value(fileId); }
    // Stores a document as given, as another client or a file drop leaves
    // it; an empty one removes it.
    void setMetadata(const QByteArray &fileId, const QByteArray &document)
    {
        if (document.isEmpty())
            _metadata.remove(fileId);
        else
            _metadata.insert(fileId, document);
    }

private:
    struct ServerKey;
    ServerKey &serverKey();

    std::unique_ptr<ServerKey> _serverKey;
    QHash<QString, QByteArray> _certificates; // by user
    QHash<QString, QByteArray> _privateKeys; // by user
    QHash<QByteArray, QByteArray> _metadata; // by folder id
    QMap<QByteArray, QByteArray> _locks; // folder id -> token
};

} // namespace VYC
