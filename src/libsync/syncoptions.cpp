#include "syncoptions.h"

#include "utility.h"
#include "vfs.h"

#include <QLoggingCategory>

namespace VYC {

Q_LOGGING_CATEGORY(lcSyncOptions, "skarvelin.sync.engine", QtInfoMsg)

namespace {

    // The value of a tuning variable as a positive unsigned 32-bit number;
    // 0 when it is unset, empty or not usable (then with a warning).
    quint32 positiveEnvValue(const char *name)
    {
        const QByteArray raw = qgetenv(name);
        if (raw.isEmpty())
            return 0;
        bool ok = false;
        const uint value = raw.toUInt(&ok);
        if (!ok || value == 0) {
            qCWarning(lcSyncOptions) << "Ignoring" << name << "=" << raw << ": not a positive number";
            return 0;
        }
        return value;
    }

    void keepPositive(qint64 &value, qint64 fallback, const char *name)
    {
        if (value <= 0) {
            qCWarning(lcSyncOptions) << "Ignoring" << name << value << ": not a positive number";
            value = fallback;
        }
    }

} // namespace

SyncOptions::SyncOptions()
    : _vfs(new VfsOff)
{
}

SyncOptions::~SyncOptions() = default;
SyncOptions::SyncOptions(const SyncOptions &) = default;
SyncOptions &SyncOptions::operator=(const SyncOptions &) = default;

void SyncOptions::fillFromEnvironmentVariables()
{
    if (const quint32 v = positiveEnvValue("FERNWOLD_CHUNK_SIZE"))
        _initialChunkSize = v;
    if (const quint32 v = positiveEnvValue("FERNWOLD_MIN_CHUNK_SIZE"))
        _minChunkSize = v;
    if (const quint32 v = positiveEnvValue("FERNWOLD_MAX_CHUNK_SIZE"))
        _maxChunkSize = v;
    if (const quint32 v = positiveEnvValue("FERNWOLD_TARGET_CHUNK_UPLOAD_DURATION"))
        _targetChunkUploadDuration = std::chrono::milliseconds(v);

    const QByteArray maxParallelRaw = qgetenv("FERNWOLD_MAX_PARALLEL");
    if (!maxParallelRaw.isEmpty()) {
        bool ok = false;
        const int maxParallel = maxParallelRaw.toInt(&ok);
        if (ok && maxParallel > 0)
            _parallelNetworkJobs = maxParallel;
        else
            qCWarning(lcSyncOptions) << "Ignoring FERNWOLD_MAX_PARALLEL =" << maxParallelRaw << ": not a positive number";
    }
}

void SyncOptions::verifyChunkSizes()
{
    // The settings file may hold anything; a chunk size or duration of zero
    // would make the upload code divide by zero or never finish a file.
    keepPositive(_initialChunkSize, defaultInitialChunkSize, "initial chunk size");
    keepPositive(_minChunkSize, defaultMinChunkSize, "minimum chunk size");
    keepPositive(_maxChunkSize, defaultMaxChunkSize, "maximum chunk size");
    if (_targetChunkUploadDuration.count() <= 0) {
        qCWarning(lcSyncOptions) << "Ignoring target chunk upload duration" << _targetChunkUploadDuration.count()
                                 << ": not a positive number";
        _targetChunkUploadDuration = defaultTargetChunkUploadDuration;
    }

    _minChunkSize = qMin(_minChunkSize, _initialChunkSize);
    _maxChunkSize = qMax(_maxChunkSize, _initialChunkSize);
}

QRegularExpression SyncOptions::fileRegex() const
{
    return _fileRegex;
}

void SyncOptions::setFilePattern(const QString &pattern)
{
    // The pattern must match a whole last path component: the part after the
    // last forward or back slash, or the whole path.
    setPathPattern(QStringLiteral("(^|/|\\\\)") + pattern + QLatin1Char('$'));
}

void SyncOptions::setPathPattern(const QString &pattern)
{
    _fileRegex.setPatternOptions(Utility::fsCasePreserving() ? QRegularExpression::CaseInsensitiveOption
                                                             : QRegularExpression::NoPatternOption);
    _fileRegex.setPattern(pattern);
}

} // namespace VYC
