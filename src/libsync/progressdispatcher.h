#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "syncexport.h"

#include "syncfileitem.h"

namespace VYC {

// Counters, items in transfer and smoothed rates of one sync run, with the
// bandwidth and time-to-completion estimates derived from them. Owned by the
// engine, reset at the start of every run; main thread only.
class SYNC_EXPORT ProgressInfo : public QObject
{
    Q_OBJECT
public:
    enum Status {
        Starting = 0,
        Discovery = 1,
        Reconcile = 2,
        Propagation = 3,
        Done = 4,
    };

    struct Estimates
    {
        qint64 estimatedBandwidth = 0; // units per second
        quint64 estimatedEta = 0; // milliseconds
    };

    // One smoothed counter.
    struct SYNC_EXPORT Progress
    {
        Estimates estimates() const;
        qint64 completed() const { return _completed; }
        qint64 remaining() const { return _total - _completed; }

        // Never beyond the total; a counter that goes back does not produce
        // a negative rate.
        void setCompleted(qint64 completed);
        // Called once per second.
        void update();

        double _progressPerSec = 0;
        qint64 _prevCompleted = 0;
        // Falls from 1 towards 0: the first updates follow the measured rate
        // closely, later ones are smoothed more.
        double _initialSmoothing = 1.0;
        qint64 _completed = 0;
        qint64 _total = 0;
    };

    struct ProgressItem
    {
        SyncFileItem _item;
        Progress _progress;
    };

    ProgressInfo();

    void reset();

    // Starts the once-a-second estimate updates; reset stops them, and so
    // does the end of a run: the estimates then stay as the run left them
    // and nothing wakes the program up while it is idle.
    void startEstimateUpdates();
    void stopEstimateUpdates();
    bool isUpdatingEstimates() const;

    // Only items that transfer content count towards the byte totals: a
    // directory or a virtual-file creation or dehydration moves no content.
    static bool isSizeDependent(const SyncFileItem &item);

    void adjustTotalsForFile(const SyncFileItem &item);
    void setProgressItem(const SyncFileItem &item, qint64 completed);
    void setProgressComplete(const SyncFileItem &item);

    qint64 completedFiles() const;
    qint64 totalFiles() const;
    qint64 currentFile() const;
    qint64 completedSize() const;
    qint64 totalSize() const;
    Status status() const;

    Estimates fileProgress(const SyncFileItem &item) const;
    Estimates totalProgress() const;
    // The time the rest would take at the best rates seen so far.
    quint64 optimisticEta() const;
    bool trustEta() const;

    Status _status = Starting;
    QHash<QString, ProgressItem> _currentItems;
    SyncFileItem _lastCompletedItem;
    QString _currentDiscoveredRemoteFolder;
    QString _currentDiscoveredLocalFolder;

public slots:
    void updateEstimates();

private:
    void recomputeCompletedSize();
    static bool isCounted(const SyncFileItem &item);

    QTimer _updateEstimatesTimer;
    Progress _sizeProgress;
    Progress _fileProgress;
    qint64 _totalSizeOfCompletedJobs = 0;
    double _maxFilesPerSecond = 10.0;
    double _maxBytesPerSecond = 2000000.0;
};

namespace Progress {

    SYNC_EXPORT QString asActionString(const SyncFileItem &item);
    SYNC_EXPORT QString asResultString(const SyncFileItem &item);

    // Every status but NoStatus and Success.
    SYNC_EXPORT bool isWarningKind(SyncFileItem::Status);
    SYNC_EXPORT bool isIgnoredKind(SyncFileItem::Status);

} // namespace Progress

class Folder;

// The process-wide relay through which the folders forward progress,
// completed items, errors and conflict lists to the user interface. Created
// on first use, lives as long as the process; main thread only.
class SYNC_EXPORT ProgressDispatcher : public QObject
{
    Q_OBJECT
    friend class Folder;

public:
    static ProgressDispatcher *instance();
    ~ProgressDispatcher() override;

signals:
    // Passed by reference: connect it directly.
    void progressInfo(const QString &folder, const VYC::ProgressInfo &progress);
    void itemCompleted(const QString &folder, const VYC::SyncFileItemPtr &item, VYC::ErrorCategory category);
    void syncError(const QString &folder, const QString &message, VYC::ErrorCategory category);
    void addErrorToGui(const QString &folder, VYC::SyncFileItem::Status status, const QString &errorMessage,
        const QString &subject, VYC::ErrorCategory category);
    void folderConflicts(const QString &folder, const QStringList &conflictPaths);

protected:
    void setProgressInfo(const QString &folder, const ProgressInfo &progress);

private:
    ProgressDispatcher(QObject *parent = nullptr);

    static ProgressDispatcher *_instance;
};

} // namespace VYC
