#pragma once

#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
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

signals:
    void changed(const QString &path);
    void lostChanges();
    void ready();
    void becameUnreliable(const QString &message);

protected:
    void run() override;

private:
    QString _path;
    std::unique_ptr<Platform::DirWatcher> _watcher;
    std::atomic<int> _done{ 0 };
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

private:
    int _ready = 0;
    FolderWatcher *_parent;
    std::unique_ptr<WatcherThread> _thread;
};

} // namespace VYC
