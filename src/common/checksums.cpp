/*
 * Digests files, devices and bytes in memory and checks the result against "<type>:<digest>"
 * headers. Files and content of up to 64 KiB go through digestInMemory() in the caller's thread;
 * larger ones, and devices of whatever size, go through startImpl() to a pool thread. Both ways
 * end in done(), emitted from the event loop. The checksum type has to be set before start() and
 * left alone until done(), because it is read again when the result is delivered.
 * ValidateChecksumHeader parses the expected header, lets a child ComputeChecksum do the work and
 * turns its done() into validated() or validationFailed().
 */
#include "checksums.h"

#include "asserts.h"
#include "checksumcalculator.h"

#include <QBuffer>
#include <QFile>
#include <QLoggingCategory>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

namespace VYC {

Q_LOGGING_CATEGORY(lcChecksums, "skarvelin.sync.checksums", QtInfoMsg)

QByteArray makeChecksumHeader(const QByteArray &checksumType, const QByteArray &checksum)
{
    // Both parts are needed, so a bare "MD5:" or ":ab" is not produced; "MD5" and "ab" give
    // "MD5:ab".
    if (checksumType.isEmpty() || checksum.isEmpty())
        return QByteArray();
    return checksumType + ':' + checksum;
}

bool parseChecksumHeader(const QByteArray &header, QByteArray *type, QByteArray *checksum)
{
    if (header.isEmpty()) {
        type->clear();
        checksum->clear();
        return true;
    }
    // Later colons stay in the checksum: "SHA1:ab:cd" gives the type "SHA1" and the checksum
    // "ab:cd".
    const int idx = header.indexOf(':');
    if (idx < 0)
        return false;
    *type = header.left(idx);
    *checksum = header.mid(idx + 1);
    return true;
}

QByteArray parseChecksumHeaderType(const QByteArray &header)
{
    const int idx = header.indexOf(':');
    if (idx < 0)
        return QByteArray();
    return header.left(idx);
}

QByteArray findBestChecksum(const QByteArray &checksums)
{
    if (checksums.isEmpty())
        return QByteArray();
    // Upper case serves the search alone. toUpper() keeps the length, so an offset found in the
    // copy fits the original too. In "MD5:ab SHA1:cd" the prefix "SHA1:" is found at offset 7 and
    // "SHA1:cd" is returned, although MD5 is listed first.
    const QByteArray upper = checksums.toUpper();
    // Strongest first; the first kind that occurs anywhere wins.
    static const char *const preference[] = {"SHA3-256:", "SHA256:", "SHA1:", "MD5:", "ADLER32:"};
    for (const char *prefix : preference) {
        const int start = upper.indexOf(prefix);
        if (start < 0)
            continue;
        // The entry ends at the next space or, if none follows, at the next '<', so
        // "<checksum>MD5:ab</checksum>" yields "MD5:ab". With neither it runs to the end of the
        // input.
        int end = checksums.indexOf(' ', start);
        if (end < 0)
            end = checksums.indexOf('<', start);
        return end < 0 ? checksums.mid(start) : checksums.mid(start, end - start);
    }
    qCWarning(lcChecksums) << "Failed to parse" << checksums;
    return QByteArray();
}

bool uploadChecksumEnabled()
{
    // A variable that is set but empty counts as unset; another value, even "0", turns the upload
    // off.
    static const bool enabled = qEnvironmentVariableIsEmpty("FERNWOLD_DISABLE_CHECKSUM_UPLOAD");
    return enabled;
}

namespace {
// Up to this size a content is digested in the caller's thread: setting up
// a worker costs more than the whole digest.
constexpr qint64 smallFileSize = 64 * 1024;

// Asked by computeNow() alone; start() and startOnContent() digest whatever this switch says.
bool computationsDisabled()
{
    static const bool disabled = !qEnvironmentVariableIsEmpty("FERNWOLD_DISABLE_CHECKSUM_COMPUTATIONS");
    return disabled;
}
}

ComputeChecksum::ComputeChecksum(QObject *parent)
    : QObject(parent)
{
}

ComputeChecksum::~ComputeChecksum()
{
    // The worker keeps its own reference to the calculator; closing the
    // device makes it stop at its next block instead of reading to the end.
    if (_checksumCalculator)
        _checksumCalculator->cancel();
}

void ComputeChecksum::setChecksumType(const QByteArray &type)
{
    _checksumType = type;
}

QByteArray ComputeChecksum::checksumType() const
{
    return _checksumType;
}

void ComputeChecksum::setExtraChecksumType(const QByteArray &type)
{
    _extraChecksumType = type;
}

QByteArray ComputeChecksum::extraChecksumType() const
{
    return _extraChecksumType;
}

QByteArray ComputeChecksum::extraChecksum() const
{
    return _extraChecksum;
}

void ComputeChecksum::start(const QString &filePath)
{
    // A small file costs less to read here than to hand to a worker and
    // back; the result still arrives through the event loop, as from a
    // worker.
    // The file is read whole at once (one open, one size, the reads) and
    // digested from memory.
    QFile file(filePath);
    const bool opened = file.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // A file that could not be opened skips this branch as well. The worker then fails to open it
    // too, and the caller gets done() with two empty arrays instead of an error from start().
    if (opened && file.size() <= smallFileSize) {
        qCInfo(lcChecksums) << "Computing" << checksumType() << "checksum of" << filePath;
        // One byte more than allowed shows a file that grew meanwhile.
        const QByteArray content = file.read(smallFileSize + 1);
        // The limit is 65536 bytes, so 65537 bytes read mean that the file outgrew it after size()
        // was asked.
        const bool readWhole = file.error() == QFileDevice::NoError && content.size() <= smallFileSize;
        if (!readWhole)
            qCWarning(lcChecksums) << "Could not read" << filePath << "whole to compute a checksum" << file.errorString();
        file.close();
        digestInMemory(content, readWhole);
        return;
    }
    file.close();
    qCInfo(lcChecksums) << "Computing" << checksumType() << "checksum of" << filePath << "in a thread";
    // The worker gets a QFile of its own, because the one above lives on this stack and is gone
    // before the task ends.
    startImpl(QSharedPointer<QFile>::create(filePath));
}

void ComputeChecksum::start(const LocalFileHandlePtr &handle, qint64 size)
{
    if (size <= smallFileSize) {
        // As for a path: a small file is read whole here, in one go.
        QByteArray content(int(size + 1), Qt::Uninitialized);
        qint64 got = 0;
        // readAt() may deliver less than asked, so it is repeated at the new offset. With size 10
        // the loop asks for 11 bytes; pieces of 4 and 6 followed by 0 leave got at 10, which is
        // whole, while 9 or 11 are not.
        while (got < content.size()) {
            const qint64 n = handle->readAt(content.data() + got, content.size() - got, got);
            if (n <= 0)
                break;
            got += n;
        }
        // One byte more than expected shows a file that grew meanwhile.
        const bool readWhole = got == size;
        content.resize(int(qMax(got, qint64(0))));
        if (!readWhole)
            qCWarning(lcChecksums) << "Could not read" << size << "bytes whole to compute a checksum, got" << got;
        digestInMemory(content, readWhole);
        return;
    }
    qCInfo(lcChecksums) << "Computing" << checksumType() << "checksum of an open file in a thread";
    startImpl(QSharedPointer<LocalFileRangeDevice>::create(handle, 0, size));
}

void ComputeChecksum::startOnContent(const QByteArray &content)
{
    if (content.size() > smallFileSize) {
        // The buffer shares the bytes by reference count, so the caller may change or drop its own
        // array while the worker reads.
        auto device = QSharedPointer<QBuffer>::create();
        device->setData(content);
        startImpl(std::move(device));
        return;
    }
    digestInMemory(content, true);
}

void ComputeChecksum::digestInMemory(const QByteArray &content, bool readWhole)
{
    // Three things retire an earlier run: cancel() stops its reading, the disconnect keeps the
    // empty result of that cancelled worker from being reported as done(), and the new _run number
    // voids an in-memory result still waiting in the event queue.
    if (_checksumCalculator)
        _checksumCalculator->cancel();
    _checksumCalculator.reset();
    if (_watcher)
        disconnect(_watcher.get(), &QFutureWatcherBase::finished, this, &ComputeChecksum::slotCalculationDone);
    const quint64 run = ++_run;
    QByteArray checksum;
    QByteArray extraChecksum;
    if (readWhole) {
        // A buffer per digest over the same (shared) bytes: a digest reads
        // its device to the end and closes it.
        const auto bufferOf = [&content] {
            auto buffer = QSharedPointer<QBuffer>::create();
            buffer->setData(content);
            return buffer;
        };
        ChecksumCalculator calculator(bufferOf(), _checksumType);
        checksum = calculator.calculate();
        // Without a main checksum the extra one is not tried, so a failed run delivers neither.
        if (!checksum.isEmpty() && !_extraChecksumType.isEmpty()) {
            ChecksumCalculator extraCalculator(bufferOf(), _extraChecksumType);
            extraChecksum = extraCalculator.calculate();
        }
    }
    // Queued, so done() comes after start() has returned and the caller may still connect in
    // between. With this object as context, Qt drops the call if the object is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this, run, checksum, extraChecksum] {
            // A result queued as run 1 finds _run at 2 after another start and is dropped.
            if (run != _run)
                return;
            // Stored before done() is emitted, since receivers read extraChecksum() in their slot.
            _extraChecksum = extraChecksum;
            if (checksum.isEmpty())
                emit done(QByteArray(), QByteArray());
            else
                emit done(_checksumType, checksum);
        },
        Qt::QueuedConnection);
}

void ComputeChecksum::start(QSharedPointer<QIODevice> device)
{
    ENFORCE(device);
    ASSERT(!device->parent(), "the device is used on a worker thread and must not have a parent");
    qCInfo(lcChecksums) << "Computing" << checksumType() << "checksum of device" << device.data() << "in a thread";
    // No size check here: even a tiny device goes to a worker, so extraChecksum() stays empty.
    startImpl(std::move(device));
}

void ComputeChecksum::startImpl(QSharedPointer<QIODevice> device)
{
    ++_run;
    _extraChecksum.clear();
    if (!_watcher)
        _watcher = std::make_unique<QFutureWatcher<QByteArray>>();
    // Connected before setFuture(), so that a task finishing at once is not missed. The watcher is
    // reused between runs, and a second plain connection would emit done() twice.
    connect(_watcher.get(), &QFutureWatcherBase::finished, this, &ComputeChecksum::slotCalculationDone,
        Qt::UniqueConnection);

    if (_checksumCalculator)
        _checksumCalculator->cancel();
    auto calculator = QSharedPointer<ChecksumCalculator>::create(std::move(device), _checksumType);
    _checksumCalculator = calculator;

    // The task owns a reference to the calculator of its own run, so a later
    // start() or the destruction of this object never frees it under the task.
    _watcher->setFuture(QtConcurrent::run([calculator]() { return calculator->calculate(); }));
}

void ComputeChecksum::slotCalculationDone()
{
    // Does not block, as the watcher has already signalled that the future is finished.
    const QByteArray checksum = _watcher->future().result();
    if (checksum.isEmpty()) {
        emit done(QByteArray(), QByteArray());
    } else {
        emit done(_checksumType, checksum);
    }
}

QByteArray ComputeChecksum::computeNow(QSharedPointer<QIODevice> device, const QByteArray &checksumType)
{
    if (computationsDisabled()) {
        qCWarning(lcChecksums) << "Checksum computation disabled by environment variable";
        return QByteArray();
    }
    ChecksumCalculator calculator(std::move(device), checksumType);
    return calculator.calculate();
}

QByteArray ComputeChecksum::computeNowOnFile(const QString &filePath, const QByteArray &checksumType)
{
    return computeNow(QSharedPointer<QFile>::create(filePath), checksumType);
}

ValidateChecksumHeader::ValidateChecksumHeader(QObject *parent)
    : QObject(parent)
{
    // Receivers may be queued or spied on by name.
    qRegisterMetaType<ValidateChecksumHeader::FailureReason>("VYC::ValidateChecksumHeader::FailureReason");
}

ComputeChecksum *ValidateChecksumHeader::prepareStart(const QByteArray &checksumHeader)
{
    // Nothing to compare counts as valid. This signal and the one for a malformed header are
    // emitted inside start(), so receivers have to be connected before it is called.
    if (checksumHeader.isEmpty()) {
        emit validated(QByteArray(), QByteArray());
        return nullptr;
    }
    if (!parseChecksumHeader(checksumHeader, &_expectedChecksumType, &_expectedChecksum)) {
        qCWarning(lcChecksums) << "Checksum header malformed:" << checksumHeader;
        emit validationFailed(tr("The checksum header is malformed."), _calculatedChecksumType, _calculatedChecksum,
            ChecksumHeaderMalformed);
        return nullptr;
    }
    // As a child it is destroyed together with this object, and its destructor then cancels a
    // running digest.
    auto calculator = new ComputeChecksum(this);
    calculator->setChecksumType(_expectedChecksumType);
    // An extra type equal to the expected one would only repeat the same digest; the caller finds
    // that value in calculatedChecksum().
    if (_extraChecksumType != _expectedChecksumType)
        calculator->setExtraChecksumType(_extraChecksumType);
    connect(calculator, &ComputeChecksum::done, this, [this, calculator](const QByteArray &type, const QByteArray &checksum) {
        // Copied first, because the next call emits the final signal and its receivers may ask for
        // extraChecksum().
        _extraChecksum = calculator->extraChecksum();
        slotChecksumCalculated(type, checksum);
    });
    return calculator;
}

void ValidateChecksumHeader::setExtraChecksumType(const QByteArray &type)
{
    _extraChecksumType = type;
}

QByteArray ValidateChecksumHeader::extraChecksum() const
{
    return _extraChecksum;
}

void ValidateChecksumHeader::start(const QString &filePath, const QByteArray &checksumHeader)
{
    if (auto calculator = prepareStart(checksumHeader))
        calculator->start(filePath);
}

void ValidateChecksumHeader::start(QSharedPointer<QIODevice> device, const QByteArray &checksumHeader)
{
    if (auto calculator = prepareStart(checksumHeader))
        calculator->start(std::move(device));
}

void ValidateChecksumHeader::startOnContent(const QByteArray &content, const QByteArray &checksumHeader)
{
    if (auto calculator = prepareStart(checksumHeader))
        calculator->startOnContent(content);
}

QByteArray ValidateChecksumHeader::calculatedChecksumType() const
{
    return _calculatedChecksumType;
}

QByteArray ValidateChecksumHeader::calculatedChecksum() const
{
    return _calculatedChecksum;
}

void ValidateChecksumHeader::slotChecksumCalculated(const QByteArray &checksumType, const QByteArray &checksum)
{
    _calculatedChecksumType = checksumType;
    _calculatedChecksum = checksum;

    // ComputeChecksum reports an empty type whenever it got no digest, and that differs from any
    // non-empty expected type.
    if (checksumType != _expectedChecksumType) {
        emit validationFailed(
            tr("The checksum header contained an unknown checksum type \"%1\"").arg(QString::fromUtf8(_expectedChecksumType)),
            _calculatedChecksumType, _calculatedChecksum, ChecksumTypeUnknown);
        return;
    }
    // Compared byte for byte. The calculator writes lowercase hexadecimal, so "AB" in the header
    // does not match a computed "ab".
    if (checksum != _expectedChecksum) {
        emit validationFailed(tr("The downloaded file does not match the checksum, it will be resumed. \"%1\" != \"%2\"")
                                  .arg(QString::fromUtf8(_expectedChecksum), QString::fromUtf8(checksum)),
            _calculatedChecksumType, _calculatedChecksum, ChecksumMismatch);
        return;
    }
    emit validated(checksumType, checksum);
}

QByteArray QuarnChecksumHook::hook(const QByteArray &path, const QByteArray &otherChecksumHeader, void *)
{
    // Only the type of the other header matters: for "SHA1:ab" the file is digested with SHA1 and
    // "ab" is ignored.
    const QByteArray type = parseChecksumHeaderType(otherChecksumHeader);
    if (type.isEmpty())
        return QByteArray();

    const QString filePath = QString::fromUtf8(path);
    qCInfo(lcChecksums) << "Computing" << type << "checksum of" << filePath << "in the quarn hook";
    const QByteArray checksum = ComputeChecksum::computeNowOnFile(filePath, type);
    if (checksum.isNull()) {
        qCWarning(lcChecksums) << "Failed to compute checksum" << type << "for" << filePath;
        return QByteArray();
    }
    return makeChecksumHeader(type, checksum);
}

}
