/*
 * Computes a checksum as hex text, either by streaming a device in calculate or from pieces passed
 * to addData and closed with digest. The constructor picks the algorithm and prepares its state;
 * if that fails, _isInitialized is not set and these methods return an empty array or false. Both
 * ways share addChunk and finalDigest. _deviceMutex guards the device and _cancelled, so that
 * cancel can be called from another thread while calculate is reading.
 */
#include "checksumcalculator.h"

#include "checksums.h"

#include <QFile>
#include <QIODevice>
#include <QLoggingCategory>
#include <QMutexLocker>

#include <openssl/evp.h>
#include <zlib.h>

namespace VYC {

Q_LOGGING_CATEGORY(lcChecksumCalculator, "skarvelin.common.checksumcalculator", QtInfoMsg)

namespace {
// Files are streamed in blocks of this size; no file is read whole.
constexpr qint64 bufferSize = 500 * 1024;

const EVP_MD *digestFor(ChecksumCalculator::AlgorithmType type)
{
    switch (type) {
    case ChecksumCalculator::MD5:
        return EVP_md5();
    case ChecksumCalculator::SHA1:
        return EVP_sha1();
    case ChecksumCalculator::SHA256:
        return EVP_sha256();
    case ChecksumCalculator::SHA3_256:
        return EVP_sha3_256(); // FIPS 202, not the older Keccak padding
    // Adler32 has no OpenSSL digest, so initChecksumAlgorithm handles it before asking here.
    default:
        return nullptr;
    }
}
}

struct ChecksumCalculator::HashState
{
    // Freeing a null context is allowed, so a state whose context could not be created can still
    // be destroyed.
    ~HashState() { EVP_MD_CTX_free(ctx); }
    EVP_MD_CTX *ctx = nullptr;
};

ChecksumCalculator::ChecksumCalculator(QSharedPointer<QIODevice> sharedDevice, const QByteArray &checksumTypeName)
    : _device(std::move(sharedDevice))
{
    if (checksumTypeName == checkSumMD5C) {
        _algorithmType = MD5;
    } else if (checksumTypeName == checkSumSHA1C) {
        _algorithmType = SHA1;
    } else if (checksumTypeName == checkSumSHA2C) {
        _algorithmType = SHA256;
    } else if (checksumTypeName == checkSumSHA3C) {
        _algorithmType = SHA3_256;
    } else if (checksumTypeName == checkSumAdlerC) {
        _algorithmType = Adler32;
    }
    initChecksumAlgorithm();
}

// Without a device only addData and digest are of use; calculate returns an empty array.
ChecksumCalculator::ChecksumCalculator(const QByteArray &checksumTypeName)
    : ChecksumCalculator(QSharedPointer<QIODevice>(), checksumTypeName)
{
}

ChecksumCalculator::~ChecksumCalculator()
{
    // The device is closed even when another holder of the shared pointer still keeps it.
    cancel();
}

void ChecksumCalculator::cancel()
{
    // The lock makes the close fall between two blocks, not into the middle of a read.
    QMutexLocker locker(&_deviceMutex);
    // Also remembered, for a calculation that has not opened the device yet.
    _cancelled = true;
    if (_device && _device->isOpen())
        _device->close();
}

void ChecksumCalculator::initChecksumAlgorithm()
{
    if (_algorithmType == Undefined) {
        qCWarning(lcChecksumCalculator) << "_algorithmType is Undefined, impossible to init Checksum Algorithm";
        return;
    }
    if (_algorithmType == Adler32) {
        // With no buffer, zlib returns the start value 1, from which addChunk continues the sum.
        _adlerHash = static_cast<quint32>(adler32(0L, Z_NULL, 0));
    } else {
        const EVP_MD *md = digestFor(_algorithmType);
        if (!md) {
            qCWarning(lcChecksumCalculator) << "Invalid algorithm type" << static_cast<int>(_algorithmType);
            return;
        }
        _hash.reset(new HashState);
        _hash->ctx = EVP_MD_CTX_new();
        if (!_hash->ctx || EVP_DigestInit_ex(_hash->ctx, md, nullptr) != 1) {
            qCWarning(lcChecksumCalculator) << "Could not set up the digest for algorithm type" << static_cast<int>(_algorithmType);
            _hash.reset();
            return;
        }
    }
    _isInitialized = true;
}

bool ChecksumCalculator::addChunk(const char *data, qint64 size)
{
    if (_algorithmType == Undefined) {
        qCWarning(lcChecksumCalculator) << "_algorithmType is Undefined, impossible to add a chunk!";
        return false;
    }
    if (_algorithmType == Adler32) {
        // zlib takes the length as an unsigned int, so a single piece has to fit one; calculate
        // passes at most 512000 bytes.
        _adlerHash = static_cast<quint32>(adler32(_adlerHash, reinterpret_cast<const Bytef *>(data), static_cast<uInt>(size)));
        return true;
    }
    return _hash && EVP_DigestUpdate(_hash->ctx, data, static_cast<size_t>(size)) == 1;
}

bool ChecksumCalculator::addData(const char *data, qint64 size)
{
    return _isInitialized && addChunk(data, size);
}

QByteArray ChecksumCalculator::digest()
{
    if (!_isInitialized)
        return QByteArray();
    return finalDigest();
}

QByteArray ChecksumCalculator::finalDigest()
{
    // Leading zeros are not written: the single byte "a" sums to 0x00620062 and gives "620062".
    if (_algorithmType == Adler32)
        return QByteArray::number(_adlerHash, 16);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finalising ends the context's use until a new init, so no data may be added after it.
    if (!_hash || EVP_DigestFinal_ex(_hash->ctx, md, &length) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(md), static_cast<int>(length)).toHex();
}

QByteArray ChecksumCalculator::calculate()
{
    if (!_isInitialized)
        return QByteArray();

    {
        QMutexLocker locker(&_deviceMutex);
        if (!_device || _cancelled)
            return QByteArray();
        // An open device is not rewound, so the checksum covers the data from its current position
        // on.
        if (_device->isOpen()) {
            qCWarning(lcChecksumCalculator) << "Device already open. Ignoring.";
        } else if (!_device->open(QIODevice::ReadOnly)) {
            if (auto file = qobject_cast<QFile *>(_device.data())) {
                qCWarning(lcChecksumCalculator) << "Could not open file" << file->fileName()
                                                << "for reading to compute a checksum" << file->errorString();
            } else {
                qCWarning(lcChecksumCalculator) << "Could not open device" << _device.data()
                                                << "for reading to compute a checksum" << _device->errorString();
            }
            return QByteArray();
        }
    }

    bool readFailed = false;
    for (;;) {
        // Taken anew for each block, so cancel waits for at most one block to be read and hashed.
        QMutexLocker locker(&_deviceMutex);
        // A closed device and the end of the data both leave the loop here; the check after the
        // loop tells them apart.
        if (!_device->isOpen() || _device->atEnd())
            break;
        // A file of 1200000 bytes is read in blocks of 512000, 512000 and 176000.
        const qint64 toRead = qMin(_device->bytesAvailable(), bufferSize);
        if (toRead < 1) {
            // Nothing more to read, yet not at the end: the data stopped early.
            readFailed = true;
            break;
        }
        QByteArray chunk(static_cast<int>(toRead), Qt::Uninitialized);
        const qint64 got = _device->read(chunk.data(), toRead);
        if (got < 1) {
            readFailed = true;
            break;
        }
        // A read may return less than was asked for; without the cut, the uninitialised rest of
        // the buffer would be hashed too.
        chunk.resize(static_cast<int>(got));
        if (!addChunk(chunk.constData(), chunk.size())) {
            readFailed = true;
            break;
        }
    }

    // The loop's lock ended with its last pass, so cancel may have run in between and the state is
    // checked again.
    QMutexLocker locker(&_deviceMutex);
    if (!_device->isOpen() || _cancelled) {
        // Closed by cancel() or the destructor on another thread.
        return QByteArray();
    }
    if (readFailed) {
        // A digest of part of the content would be taken for the whole file's
        // and could validate or record wrong data, so there is none.
        qCWarning(lcChecksumCalculator) << "Reading failed before the end of the data, no checksum:"
                                        << _device->errorString();
        _device->close();
        return QByteArray();
    }
    // An empty file never enters addChunk and still gets a valid checksum, "1" for Adler32.
    const QByteArray digest = finalDigest();
    _device->close();
    return digest;
}

}
