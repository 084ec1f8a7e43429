#pragma once

#include <QByteArray>
#include <QSslKey>
#include <QString>

#include <memory>

#include "syncexport.h"

class QFile;
namespace VYC {
class ChecksumCalculator;
}
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace VYC {

// The stateless cipher functions of end-to-end encryption: random bytes and
// names, AES-GCM for short texts and whole files, RSA-OAEP for short secrets
// and the mnemonic's protection of the private key. Their text forms are
// shared with the server and other clients:
//   symmetric text:    Base64(ciphertext|tag) "|" Base64(IV)
//   private-key blob:  Base64(ciphertext|tag) "|" Base64(IV) "|" Base64(salt)
//   asymmetric text:   Base64(RSA-OAEP(Base64(data)))
// Readers also accept "fA==" as separator, as older clients wrote it.
// Every function reports failure by an empty result (or false); none ends
// the process, and none returns key material it did not really generate.
namespace EncryptionHelper {

    // `size` cryptographically random bytes, or an empty array when the
    // random source failed.
    SYNC_EXPORT QByteArray generateRandom(int size);
    // 32 lower-case hexadecimal characters from a new random UUID.
    SYNC_EXPORT QByteArray generateRandomFilename();
    // PBKDF2-HMAC-SHA1, 1024 rounds, 32 bytes; empty on failure.
    SYNC_EXPORT QByteArray generatePassword(const QString &wordlist, const QByteArray &salt);

    SYNC_EXPORT QByteArray encryptPrivateKey(const QByteArray &key, const QByteArray &privateKey, const QByteArray &salt);
    SYNC_EXPORT QByteArray decryptPrivateKey(const QByteArray &key, const QByteArray &data);
    SYNC_EXPORT QByteArray extractPrivateKeySalt(const QByteArray &data);

    SYNC_EXPORT QByteArray encryptStringSymmetric(const QByteArray &key, const QByteArray &data);
    SYNC_EXPORT QByteArray decryptStringSymmetric(const QByteArray &key, const QByteArray &data);

    // Base64 text of RSA-OAEP (SHA-256, MGF1 SHA-256) over Base64(data).
    SYNC_EXPORT QByteArray encryptStringAsymmetric(const QSslKey &publicKey, const QByteArray &data);
    // Base64 text of RSA-OAEP over the bytes as given.
    SYNC_EXPORT QByteArray encryptStringAsymmetric(EVP_PKEY *publicKey, const QByteArray &data);
    // Reverse of the QSslKey form; `privateKeyPem` is unencrypted PEM.
    SYNC_EXPORT QByteArray decryptStringAsymmetric(const QByteArray &privateKeyPem, const QByteArray &data);
    // Plain bytes of RSA-OAEP cipher bytes.
    SYNC_EXPORT QByteArray decryptStringAsymmetric(EVP_PKEY *privateKey, const QByteArray &data);

    // AES-128-GCM over a whole file: the output is the ciphertext followed by
    // the 16-byte tag, which is also handed back in `returnTag`. When given,
    // `plainDigest` is fed the plaintext as it is read, so its digest names
    // exactly the content that was encrypted.
    SYNC_EXPORT bool fileEncryption(const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output,
        QByteArray &returnTag, ChecksumCalculator *plainDigest = nullptr);
    // Reverse of fileEncryption. On any failure, the tag check included, the
    // output is emptied: unverified plaintext is never left behind. When
    // given, `plainDigest` is fed the plaintext written; its digest is only
    // worth anything when the call succeeds.
    SYNC_EXPORT bool fileDecryption(const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output,
        ChecksumCalculator *plainDigest = nullptr);

    // Decrypts a stream in the layout of fileEncryption while it arrives,
    // chunk by chunk. The last 16 bytes of the stream are the tag; they are
    // held back, never decrypted, and checked once the total size is reached.
    // One object serves one download, on one thread.
    class SYNC_EXPORT StreamingDecryptor
    {
    public:
        StreamingDecryptor(const QByteArray &key, const QByteArray &iv, quint64 totalSize);
        ~StreamingDecryptor();
        StreamingDecryptor(const StreamingDecryptor &) = delete;
        StreamingDecryptor &operator=(const StreamingDecryptor &) = delete;

        // The plaintext this chunk yields; empty on failure (and for a chunk
        // holding only tag bytes: isFinished tells a finished stream apart).
        QByteArray chunkDecryption(const char *input, quint64 chunkSize);

        bool isInitialized() const { return _isInitialized; }
        bool isFinished() const { return _isFinished; }

    private:
        struct CipherCtxFree {
            void operator()(EVP_CIPHER_CTX *ctx) const;
        };
        std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> _ctx;
        bool _isInitialized = false;
        bool _isFinished = false;
        quint64 _decryptedSoFar = 0;
        quint64 _totalSize = 0;
        QByteArray _tag; // tag bytes received so far
    };

}

}
