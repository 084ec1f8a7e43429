// Owners for OpenSSL objects and helpers for memory BIOs. Header only: the
// test server, which reads and writes the same keys and certificates, uses
// it without linking this library.

#pragma once

#include <QByteArray>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace VYC {
namespace OpenSsl {

    struct Free {
        void operator()(BIO *p) const { BIO_free_all(p); }
        void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
        void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
        void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
        void operator()(X509 *p) const { X509_free(p); }
        void operator()(X509_REQ *p) const { X509_REQ_free(p); }
        void operator()(X509_NAME *p) const { X509_NAME_free(p); }
    };
    template <typename T>
    using Owned = std::unique_ptr<T, Free>;

    // What was written to a memory BIO.
    inline QByteArray bioBytes(BIO *bio)
    {
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        return QByteArray(data, int(size));
    }

    // A read-only BIO over bytes, which must outlive it.
    inline Owned<BIO> memBio(const QByteArray &bytes)
    {
        return Owned<BIO>(BIO_new_mem_buf(bytes.constData(), bytes.size()));
    }

}
}
