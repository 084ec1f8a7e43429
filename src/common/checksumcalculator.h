#pragma once

#include <QByteArray>
#include <QMutex>
#include <QSharedPointer>

#include "quarnexport.h"

#include <memory>

class QIODevice;

namespace VYC {

// Streams one device through one digest algorithm in blocks. Not a QObject:
// it runs on a worker thread for background computations and in the
// caller's thread otherwise. Every use of the device happens under one lock,
// so another thread may close the device (cancel() or the destructor) to cut
// a running computation short; calculate() then gives an empty result.
class QUARN_EXPORT ChecksumCalculator
{
public:
    enum AlgorithmType {
        Undefined = -1,
        MD5 = 0,
        SHA1 = 1,
        SHA256 = 2,
        SHA3_256 = 3,
        Adler32 = 4,
    };

    ChecksumCalculator(QSharedPointer<QIODevice> sharedDevice, const QByteArray &checksumTypeName);
    // Without a device: the data is handed in with addData, for a digest of
    // bytes that pass through another step (encryption, decryption) and are
    // not to be read a second time.
    explicit ChecksumCalculator(const QByteArray &checksumTypeName);
    ~ChecksumCalculator();
    ChecksumCalculator(const ChecksumCalculator &) = delete;
    ChecksumCalculator &operator=(const ChecksumCalculator &) = delete;

    // The lowercase hexadecimal digest (Adler-32 without leading zeros), or
    // an empty array when the type is unknown, the device cannot be opened,
    // a read fails or ends early, or the device was closed meanwhile.
    QByteArray calculate();

    // Closes the device under the device lock; a calculate() running on
    // another thread stops at its next block and returns an empty result.
    void cancel();

    AlgorithmType algorithmType() const { return _algorithmType; }

    // For a calculator without a device: adds the next bytes; false when
    // the type is unknown or the digest refused them (its result is then
    // worth nothing).
    bool addData(const char *data, qint64 size);
    // The digest of all bytes added, in the form of calculate(); empty for
    // an unknown type. Call it once.
    QByteArray digest();

private:
    struct HashState;

    void initChecksumAlgorithm();
    bool addChunk(const char *data, qint64 size);
    QByteArray finalDigest();

    QSharedPointer<QIODevice> _device;
    std::unique_ptr<HashState> _hash;
    quint32 _adlerHash = 0;
    bool _isInitialized = false;
    bool _cancelled = false; // guarded by _deviceMutex
    AlgorithmType _algorithmType = Undefined;
    QMutex _deviceMutex;
};

}
