#pragma once

#include <QByteArray>
#include <QFutureWatcher>
#include <QObject>
#include <QSharedPointer>

#include <memory>

#include "localfilehandle.h"
#include "quarnexport.h"

class QIODevice;

namespace VYC {

class ChecksumCalculator;

// The checksum type names that can be computed and compared. They are
// case-sensitive: "ADLER32" or "md5" are unknown types.
static constexpr char checkSumMD5C[] = "MD5";
static constexpr char checkSumSHA1C[] = "SHA1";
static constexpr char checkSumSHA2C[] = "SHA256";
static constexpr char checkSumSHA3C[] = "SHA3-256";
static constexpr char checkSumAdlerC[] = "Adler32";

// A checksum header is "<type>:<digest>"; an empty array means no checksum.
QUARN_EXPORT QByteArray makeChecksumHeader(const QByteArray &checksumType, const QByteArray &checksum);

// Splits at the first colon. An empty header clears both outputs and is
// valid; a header without colon is invalid and leaves the outputs alone.
QUARN_EXPORT bool parseChecksumHeader(const QByteArray &header, QByteArray *type, QByteArray *checksum);

// The bytes before the first colon, empty when there is none.
QUARN_EXPORT QByteArray parseChecksumHeaderType(const QByteArray &header);

// Picks the strongest of the checksums a server lists in one value
// (separated by spaces), keeping the letter case of the input.
QUARN_EXPORT QByteArray findBestChecksum(const QByteArray &checksums);

// False when FERNWOLD_DISABLE_CHECKSUM_UPLOAD is set; read once per process.
QUARN_EXPORT bool uploadChecksumEnabled();

// Computes the checksum of a file or device on Qt's global thread pool and
// reports it with done(). Created per transfer on the GUI thread; each
// start() replaces (and cuts short) the previous run, so only the latest run
// reports.
class QUARN_EXPORT ComputeChecksum : public QObject
{
    Q_OBJECT
public:
    explicit ComputeChecksum(QObject *parent = nullptr);
    ~ComputeChecksum() override;

    void setChecksumType(const QByteArray &type);
    QByteArray checksumType() const;

    // A second type to digest from the same read of a small file, so that a
    // caller needing two checksums of one file reads it once. Its result is
    // extraChecksum() while done() is emitted; it stays empty when the file
    // was digested on a worker (the caller then computes it itself).
    void setExtraChecksumType(const QByteArray &type);
    QByteArray extraChecksumType() const;
    QByteArray extraChecksum() const;

    void start(const QString &filePath);
    // The device must not be null and should not have a QObject parent.
    void start(QSharedPointer<QIODevice> device);
    // Digests bytes already in memory (a small download kept as it was
    // written), saving the read back from disk.
    void startOnContent(const QByteArray &content);
    // The first size bytes of an open file, read from that handle only.
    void start(const LocalFileHandlePtr &handle, qint64 size);

    // Synchronous, in the calling thread. Empty when computations are turned
    // off by FERNWOLD_DISABLE_CHECKSUM_COMPUTATIONS.
    static QByteArray computeNow(QSharedPointer<QIODevice> device, const QByteArray &checksumType);
    static QByteArray computeNowOnFile(const QString &filePath, const QByteArray &checksumType);

signals:
    void done(const QByteArray &checksumType, const QByteArray &checksum);

private slots:
    void slotCalculationDone();

private:
    void startImpl(QSharedPointer<QIODevice> device);
    // Digests in this thread and reports through the event loop; with
    // readWhole false the result is empty (the content was not read whole).
    void digestInMemory(const QByteArray &content, bool readWhole);

    QByteArray _checksumType;
    QByteArray _extraChecksumType;
    QByteArray _extraChecksum;
    // Made for the first computation on a worker: setting one up costs more
    // than the whole digest of a small file.
    std::unique_ptr<QFutureWatcher<QByteArray>> _watcher;
    QSharedPointer<ChecksumCalculator> _checksumCalculator;
    // Counts the starts, so that the result of a replaced run is dropped.
    quint64 _run = 0;
};

// Checks a file or device against a checksum header, typically the one the
// server sent with a download. Created per transfer on the GUI thread.
class QUARN_EXPORT ValidateChecksumHeader : public QObject
{
    Q_OBJECT
public:
    enum FailureReason {
        Success = 0,
        ChecksumHeaderMalformed = 1,
        ChecksumTypeUnknown = 2,
        ChecksumMismatch = 3,
    };
    Q_ENUM(FailureReason)

    explicit ValidateChecksumHeader(QObject *parent = nullptr);

    void start(const QString &filePath, const QByteArray &checksumHeader);
    void start(QSharedPointer<QIODevice> device, const QByteArray &checksumHeader);
    // See ComputeChecksum::startOnContent.
    void startOnContent(const QByteArray &content, const QByteArray &checksumHeader);

    // See ComputeChecksum::setExtraChecksumType; set before start(). The
    // extra checksum is only taken from the same read that was validated.
    void setExtraChecksumType(const QByteArray &type);
    QByteArray extraChecksum() const;

    QByteArray calculatedChecksumType() const;
    QByteArray calculatedChecksum() const;

signals:
    void validated(const QByteArray &checksumType, const QByteArray &checksum);
    void validationFailed(const QString &errMsg, const QByteArray &calculatedChecksumType,
        const QByteArray &calculatedChecksum, VYC::ValidateChecksumHeader::FailureReason reason);

private slots:
    void slotChecksumCalculated(const QByteArray &checksumType, const QByteArray &checksum);

private:
    ComputeChecksum *prepareStart(const QByteArray &checksumHeader);

    QByteArray _expectedChecksumType;
    QByteArray _expectedChecksum;
    QByteArray _extraChecksumType;
    QByteArray _extraChecksum;
    QByteArray _calculatedChecksumType;
    QByteArray _calculatedChecksum;
};

// Holder of the hook that answers "what is the checksum of this local file,
// in the type of that header".
class QUARN_EXPORT QuarnChecksumHook : public QObject
{
    Q_OBJECT
public:
    QuarnChecksumHook() = default;

    // path is UTF-8; the last argument is ignored. Null when the other header
    // has no type or the computation failed.
    static QByteArray hook(const QByteArray &path, const QByteArray &otherChecksumHeader, void *thisObj);
};

}
