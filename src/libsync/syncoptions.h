#pragma once

#include <QRegularExpression>
#include <QSharedPointer>
#include <QString>

#include <chrono>

#include "syncexport.h"

namespace VYC {

class Vfs;

// The per-folder settings of one sync run, copied into the engine, the
// discovery phase and the propagator. A copyable value type; copies share
// the folder's virtual-file instance. Main thread only.
class SYNC_EXPORT SyncOptions
{
public:
    static constexpr qint64 defaultInitialChunkSize = 10 * 1000 * 1000;
    static constexpr qint64 defaultMinChunkSize = 1000 * 1000;
    static constexpr qint64 defaultMaxChunkSize = 1000 * 1000 * 1000;
    static constexpr std::chrono::milliseconds defaultTargetChunkUploadDuration = std::chrono::minutes(1);

    SyncOptions();
    ~SyncOptions();
    SyncOptions(const SyncOptions &);
    SyncOptions &operator=(const SyncOptions &);

    // A new remote folder larger than this is only synced once the user
    // accepts it; negative means no limit.
    qint64 _newBigFolderSizeLimit = -1;

    bool _confirmExternalStorage = false;

    bool _moveFilesToTrash = false;

    // Never null: a folder without virtual files has the do-nothing instance.
    QSharedPointer<Vfs> _vfs;

    // Size of the first chunk, and the size above which an upload is chunked.
    qint64 _initialChunkSize = defaultInitialChunkSize;

    // Bounds of the adaptive chunk size.
    qint64 _minChunkSize = defaultMinChunkSize;
    qint64 _maxChunkSize = defaultMaxChunkSize;

    // The time one chunk upload should take; the adaptive size aims at it.
    std::chrono::milliseconds _targetChunkUploadDuration = defaultTargetChunkUploadDuration;

    // Network jobs that discovery and propagation run at once.
    int _parallelNetworkJobs = 6;

    // The journal may describe another state of the folder than the one on
    // disk (the folder was lost, replaced or found again): a record whose
    // file differs in size or time is compared by content, a file that
    // differs in content becomes a conflict instead of going up, and a
    // recorded item missing here comes down again instead of being removed
    // on the server, and a recorded item here that the server no longer has
    // is kept and goes up again instead of being removed here (the server's
    // removal may be one this program sent while the folder went). No local
    // moves are taken from the records.
    bool _freshComparison = false;

    // Overrides from the FERNWOLD_* tuning variables. A value that is not a
    // positive number is ignored with a warning: a zero chunk size or
    // duration would make the upload code divide by zero or send nothing.
    void fillFromEnvironmentVariables();

    // Ensures 0 < min <= initial <= max and a positive duration; values
    // that are not positive fall back to the defaults.
    void verifyChunkSizes();

    // Invalid (the default) means no filter.
    QRegularExpression fileRegex() const;

    // Restricts the run to paths whose last component matches the regular
    // expression pattern as a whole.
    void setFilePattern(const QString &pattern);

    // Restricts the run to paths that the regular expression matches.
    void setPathPattern(const QString &pattern);

private:
    // "(" is deliberately invalid: no filter until a pattern is set.
    QRegularExpression _fileRegex = QRegularExpression(QStringLiteral("("));
};

} // namespace VYC
