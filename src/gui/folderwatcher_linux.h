#pragma once

#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <deque>
#include <memory>

namespace VYC {

namespace Platform {
class DirWatcher;
}

class FolderWatcher;

// Waits for the changes of one tree on its own thread and reports each
// changed path; stopped from the GUI thread through stop(), which also ends
// a wait in progress. Owned by FolderWatcherPrivate.
class WatcherThread : public QThread
{
    Q_OBJECT
public:
    explicit WatcherThread(const QString &path);
    ~WatcherThread() override;

    // GUI thread: ends run() soon.
    void stop();

    // Paths reported and not yet taken up by the GUI thread. Another change
    // of such a path is not reported a second time: the report still
    // waiting looks at the path as it is when it is handled, which covers
    // the later change too. A busy file (the journal's own database and
    // log, written on every commit while a sync runs) thus queues one
    // report at a time instead of one per write. Shared with the reports
    // in flight, which may outlive the thread.
    struct PendingPaths
    {
        QMutex mutex;
        QSet<QString> paths;
        // The reports made and not taken yet, in the order made, each
        // with what lay below a changed directory.
        std::deque<std::pair<QString, QStringList>> reports;
        // Watcher thread: whether the path is to be reported.
        bool add(const QString &path);
        // Watcher thread: queues the report of a path add() let through;
        // true when none was waiting (the GUI thread is to be told).
        bool push(const QString &path, const QStringList &below);
        // GUI thread, as a report is taken up: a change of that path from
        // now on is reported again. False when none waits.
        bool takeFirst(QString *path, QStringList *below);
    };
    std::shared_ptr<PendingPaths> pendingPaths() const { return _pending; }

    // Any thread: milliseconds since an entry of the tree was last removed
    // or moved away (steady clock), -1 when none was since the start.
    qint64 msecSinceLastRemoval() const;

signals:
    // below: what lies below a changed directory, listed on this thread
    // so that a tree put back or copied in does not hold the GUI thread.
    // Reports wait in pendingPaths(): this comes when the first of them
    // is queued, not for each.
    void changed();
    void lostChanges();
    void ready();
    void rootGone();
    void becameUnreliable(const QString &message);

protected:
    void run() override;

private:
    QString _path;
    std::unique_ptr<Platform::DirWatcher> _watcher;
    std::atomic<int> _done{ 0 };
    std::shared_ptr<PendingPaths> _pending = std::make_shared<PendingPaths>();
    // The steady clock's milliseconds at the last removal; -1: none yet.
    std::atomic<qint64> _lastRemoval{ -1 };
};

// The Linux back-end of FolderWatcher: owns the watcher thread, forwards
// its reports to the FolderWatcher on the GUI thread. Owned exclusively by
// the FolderWatcher; destroying it stops and joins the thread.
class FolderWatcherPrivate : public QObject
{
    Q_OBJECT
public:
    FolderWatcherPrivate(FolderWatcher *parent, const QString &path);
    ~FolderWatcherPrivate() override;

    bool isReady() const { return _ready; }
    qint64 msecSinceLastRemoval() const { return _thread->msecSinceLastRemoval(); }

private:
    // Takes the waiting reports up until a slice of time is spent, then
    // lets the event loop run: a tree removed reports each of its paths.
    void takeReports();
    bool _takeScheduled = false;
    // The report being handed on, and how much of it was.
    QStringList _tree;
    int _treeReported = 0;
    int _ready = 0;
    FolderWatcher *_parent;
    std::unique_ptr<WatcherThread> _thread;
};

} // namespace VYC
