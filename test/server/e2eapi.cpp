/*
 * Answers end-to-end encryption requests from state held in memory: certificates and private keys
 * under the user's name, metadata and lock tokens under the folder's id. handle() tries the
 * per-user endpoints first and reads what they don't take as an operation plus a folder id, which
 * has to name a directory in the tree. A posted certificate request goes through signRequest(),
 * which signs with a server key made on first use. Replacing a folder's metadata needs the token
 * that locking it returned. The encrypted flag is set on the tree's node instead of being kept
 * here.
 */
#include "e2eapi.h"

#include <QJsonObject>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "davtree.h"
#include "opensslowned.h"

namespace VYC {

namespace {

    using namespace OpenSsl;

    // Searches depth first, the node itself before its children, and stops at the first match.
    // `node` must not be null; the result still belongs to the tree, and null means the id is
    // nowhere below.
    DavNode *nodeWithId(DavNode *node, quint64 id)
    {
        if (node->id == id)
            return node;
        for (const auto &c : node->children) {
            if (DavNode *found = nodeWithId(c.second.get(), id))
                return found;
        }
        return nullptr;
    }

    // Full decoding matters because PEM and base64 contain "+", "/" and line ends: "csr=a%2Bb"
    // yields "a+b". A missing field gives an empty string, so callers can't tell it from an empty
    // one.
    QString formValue(const QByteArray &body, const QString &name)
    {
        return QUrlQuery(QString::fromLatin1(body)).queryItemValue(name, QUrl::FullyDecoded);
    }

    E2eApi::Answer answer(int status, const QJsonValue &data = QJsonObject(), const QString &message = QString())
    {
        E2eApi::Answer a;
        a.ocsStatus = status;
        a.data = data;
        a.message = message;
        return a;
    }

    // Nested calls build nested objects: for user "ann", the public-key GET yields {"public-keys":
    // {"ann": "<pem>"}}.
    QJsonObject member(const QString &name, const QJsonValue &value)
    {
        QJsonObject o;
        o.insert(name, value);
        return o;
    }

}

// The serial counter sits beside the key, so a new key pair starts again at serial 1.
struct E2eApi::ServerKey
{
    Owned<EVP_PKEY> key;
    long nextSerial = 1;
};

// Defaulted here rather than in the header because the unique_ptr member needs the complete
// ServerKey to delete it.
E2eApi::E2eApi() = default;
E2eApi::~E2eApi() = default;

// Generates the RSA key on the first call and returns the same one afterwards. The reference
// dangles once replaceServerKey() has run, so don't hold it across that call.
E2eApi::ServerKey &E2eApi::serverKey()
{
    if (!_serverKey) {
        _serverKey = std::make_unique<ServerKey>();
        _serverKey->key.reset(EVP_RSA_gen(2048));
    }
    return *_serverKey;
}

void E2eApi::replaceServerKey()
{
    _serverKey.reset();
    serverKey();
}

QByteArray E2eApi::serverPublicKeyPem()
{
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(bio.get(), serverKey().key.get());
    return bioBytes(bio.get());
}

// An empty argument leaves the stored value alone, so one of the two can be seeded without wiping
// the other.
void E2eApi::seedUserKeys(const QString &user, const QByteArray &certificatePem, const QByteArray &privateKeyBlob)
{
    if (!certificatePem.isEmpty())
        _certificates.insert(user, certificatePem);
    if (!privateKeyBlob.isEmpty())
        _privateKeys.insert(user, privateKeyBlob);
}

QByteArray E2eApi::signRequest(const QByteArray &csrPem, QString *commonName)
{
    auto in = memBio(csrPem);
    Owned<X509_REQ> req(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
    if (!req)
        return {};
    Owned<EVP_PKEY> requestKey(X509_REQ_get_pubkey(req.get()));
    // The request must be signed by the key it carries, which proves that the sender holds the
    // private half. The result is compared with 1 because OpenSSL reports a bad signature as 0 and
    // other errors as negative values.
    if (!requestKey || X509_REQ_verify(req.get(), requestKey.get()) != 1)
        return {};
    // Borrowed from `req`, so it is not freed here and `req` has to outlive its uses below.
    X509_NAME *subject = X509_REQ_get_subject_name(req.get());
    if (commonName) {
        // Cleared first, so a request without a common name reports an empty one instead of the
        // caller's old value.
        commonName->clear();
        // Starting from -1 makes the search include the first entry; a negative result means there
        // is no common name.
        const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
        if (at >= 0) {
            unsigned char *utf8 = nullptr;
            const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
            if (length >= 0)
                *commonName = QString::fromUtf8(reinterpret_cast<const char *>(utf8), length);
            // The conversion allocates this buffer. After a failed conversion it is still null,
            // which OPENSSL_free accepts.
            OPENSSL_free(utf8);
        }
    }

    ServerKey &server = serverKey();
    Owned<X509> cert(X509_new());
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(cert.get(), 2);
    // The serial is used up here, before signing and before the caller compares names, so a
    // certificate that handle() then discards leaves a gap in the numbers.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), server.nextSerial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // Both times are offsets in seconds from now: valid at once, and for 365 * 24 * 3600 =
    // 31,536,000 seconds, one year.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    X509_set_subject_name(cert.get(), subject);
    Owned<X509_NAME> issuer(X509_NAME_new());
    X509_NAME_add_entry_by_txt(issuer.get(), "CN", MBSTRING_ASC,
        reinterpret_cast<const unsigned char *>("Skarvelin test server"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer.get());
    X509_set_pubkey(cert.get(), requestKey.get());
    // Signing comes last because the signature covers the fields set above; a later change to them
    // would invalidate it.
    if (X509_sign(cert.get(), server.key.get(), EVP_sha256()) <= 0)
        return {};
    Owned<BIO> out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(out.get(), cert.get());
    return bioBytes(out.get());
}

// The per-user endpoints are compared as a whole and must come before the split into operation and
// folder id. In those branches a known endpoint with an unsupported method gets 405, except
// "server-key": anything but GET falls through and ends as 404, since it carries no folder id.
E2eApi::Answer E2eApi::handle(const QString &user, const QByteArray &method, const QString &endpoint,
    const QByteArray &query, const ServerRequest &request, const QByteArray &body, DavTree *tree)
{
    if (endpoint == QLatin1String("public-key")) {
        if (method == "GET") {
            if (!_certificates.contains(user))
                return answer(404, QJsonObject(), QStringLiteral("Could not find the public key"));
            return answer(200,
                member(QStringLiteral("public-keys"),
                    member(user, QString::fromLatin1(_certificates.value(user)))));
        }
        if (method == "POST") {
            QString commonName;
            const QByteArray certificate = signRequest(formValue(body, QStringLiteral("csr")).toLatin1(), &commonName);
            if (certificate.isEmpty())
                return answer(400, QJsonObject(), QStringLiteral("Invalid certificate request"));
            // A certificate only for the authenticated user's own name.
            if (commonName != user)
                return answer(409, QJsonObject(), QStringLiteral("Common name (CN) does not match the current user"));
            _certificates.insert(user, certificate);
            return answer(200, member(QStringLiteral("public-key"), QString::fromLatin1(certificate)));
        }
        if (method == "DELETE") {
            // Succeeds even when nothing was stored, unlike deleting metadata, which answers 404
            // then.
            _certificates.remove(user);
            return answer(200);
        }
        return answer(405);
    }
    if (endpoint == QLatin1String("server-key") && method == "GET")
        return answer(200, member(QStringLiteral("public-key"), QString::fromLatin1(serverPublicKeyPem())));
    if (endpoint == QLatin1String("private-key")) {
        if (method == "GET") {
            if (!_privateKeys.contains(user))
                return answer(404, QJsonObject(), QStringLiteral("Could not find the private key of the user"));
            return answer(200, member(QStringLiteral("private-key"), QString::fromLatin1(_privateKeys.value(user))));
        }
        if (method == "POST") {
            const QString blob = formValue(body, QStringLiteral("privateKey"));
            if (blob.isEmpty())
                return answer(400, QJsonObject(), QStringLiteral("No private key given"));
            // Replaces an earlier blob without complaint, whereas a second POST of metadata gets
            // 409.
            _privateKeys.insert(user, blob.toLatin1());
            return answer(200, member(QStringLiteral("private-key"), blob));
        }
        if (method == "DELETE") {
            _privateKeys.remove(user);
            return answer(200);
        }
        return answer(405);
    }

    // "meta-data/42" splits into kind "meta-data" and fileId "42". Without a slash fileId is
    // empty, the number fails to parse and the answer is 404.
    const QString kind = endpoint.section(QLatin1Char('/'), 0, 0);
    const QByteArray fileId = endpoint.section(QLatin1Char('/'), 1).toUtf8();
    bool numeric = false;
    const quint64 id = fileId.toULongLong(&numeric);
    DavNode *node = numeric && tree ? nodeWithId(tree->root(), id) : nullptr;
    // Checked before the kind, so the branches below can rely on a non-null directory node.
    if (!node || !node->isDir)
        return answer(404, QJsonObject(), QStringLiteral("Folder not found"));
    const QByteArray sentToken = request.header("e2e-token");

    if (kind == QLatin1String("meta-data")) {
        if (method == "GET") {
            if (!_metadata.contains(fileId))
                return answer(404, QJsonObject(), QStringLiteral("Could not find metadata"));
            return answer(200, member(QStringLiteral("meta-data"), QString::fromLatin1(_metadata.value(fileId))));
        }
        const QString text = formValue(body, QStringLiteral("metaData"));
        if (method == "POST") {
            if (_metadata.contains(fileId))
                return answer(409, QJsonObject(), QStringLiteral("Metadata already exists"));
            if (text.isEmpty())
                return answer(400, QJsonObject(), QStringLiteral("No metadata given"));
            _metadata.insert(fileId, text.toLatin1());
            return answer(200, member(QStringLiteral("meta-data"), text));
        }
        if (method == "PUT") {
            // Here the token comes from the query string, while the lock requests below read it
            // from the header.
            const QByteArray token = QUrlQuery(QString::fromLatin1(query))
                                         .queryItemValue(QStringLiteral("e2e-token"), QUrl::FullyDecoded)
                                         .toLatin1();
            // The contains() test is needed: value() gives an empty array for an unlocked folder,
            // which would equal a missing token.
            if (!_locks.contains(fileId) || _locks.value(fileId) != token)
                return answer(403, QJsonObject(), QStringLiteral("You are not allowed to edit the file, make sure to first lock it, and then send the right token"));
            if (!_metadata.contains(fileId))
                return answer(404, QJsonObject(), QStringLiteral("Could not find metadata"));
            _metadata.insert(fileId, text.toLatin1());
            return answer(200, member(QStringLiteral("meta-data"), text));
        }
        if (method == "DELETE") {
            if (!_metadata.remove(fileId))
                return answer(404, QJsonObject(), QStringLiteral("Could not find metadata"));
            return answer(200);
        }
        return answer(405);
    }
    if (kind == QLatin1String("lock")) {
        if (method == "POST") {
            if (_locks.contains(fileId)) {
                // Locking again with the token already held succeeds and returns that token, so a
                // client can repeat its request; another token gets 403.
                if (_locks.value(fileId) == sentToken)
                    return answer(200, member(QStringLiteral("e2e-token"), QString::fromLatin1(sentToken)));
                return answer(403, QJsonObject(), QStringLiteral("File already locked"));
            }
            QByteArray token(20, '\0');
            for (char &c : token)
                c = char(QRandomGenerator::global()->bounded(256));
            // Hex turns the 20 random bytes into 40 ASCII characters, which pass unchanged through
            // JSON, a header or a query.
            token = token.toHex();
            _locks.insert(fileId, token);
            return answer(200, member(QStringLiteral("e2e-token"), QString::fromLatin1(token)));
        }
        if (method == "DELETE") {
            if (!_locks.contains(fileId))
                return answer(404, QJsonObject(), QStringLiteral("File not locked"));
            if (_locks.value(fileId) != sentToken)
                return answer(403, QJsonObject(), QStringLiteral("Wrong lock token"));
            _locks.remove(fileId);
            return answer(200);
        }
        return answer(405);
    }
    if (kind == QLatin1String("encrypted")) {
        if (method == "PUT" || method == "DELETE") {
            // PUT sets the flag and DELETE clears it; neither looks at the folder's lock.
            node->encrypted = method == "PUT";
            if (tree)
                tree->changed(node);
            return answer(200);
        }
        return answer(405);
    }
    // Reached by an unknown operation on an existing folder; with an unknown folder the answer was
    // already "Folder not found".
    return answer(404, QJsonObject(), QStringLiteral("Unknown end-to-end encryption request"));
}

} // namespace VYC
