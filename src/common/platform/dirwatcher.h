#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <atomic>
#include <functional>

// Stands in for the system's directory-change notifications on a whole
// tree (one open directory handle, a subtree flag, a wait on an event).
// Here it is one inotify descriptor with one watch per directory of the
// tree: a directory created or moved in gets its watch and is then read,
// a directory moved out or deleted loses its watches, and a queue overflow
// reports the root as changed together with lost changes. Unlike the
// system's interface it can fail to cover the tree (the per-user limit on
// watches); that is reported once as unreliability. Leaves out: buffer
// sizes (the kernel queue is fixed), short names (none here).

namespace VYC {
namespace Platform {

// One watched tree. open() and stop() may be called from any thread; run()
// blocks the calling thread (the watcher's own) until stop().
class DirWatcher
{
public:
    struct Sink
    {
        // An absolute path in the root's form: the cleaned root given to the
        // constructor, '/' and the path below it; never a trailing '/'.
        std::function<void(const QString &path)> changed;
        // The whole tree is armed; from now on changes are reported. Comes
        // again when the root is armed again after rootGone.
        std::function<void()> ready;
        // The root was moved away or deleted: nothing is watched until a
        // directory is at the root's path again, which is then armed and
        // reported as changed, together with lost changes.
        std::function<void()> rootGone;
        // Events were lost; the root was reported as changed as well.
        std::function<void()> lostChanges;
        // A part of the tree could not be watched; the message says why.
        std::function<void(const QString &message)> unreliable;
        // An entry of the tree was deleted or moved away from its name (the
        // root itself among them), called as the event is read, before its
        // path is reported: cheap, it may come thousands of times a second.
        std::function<void()> removed;
    };

    // root: absolute; a trailing '/' is dropped.
    explicit DirWatcher(const QString &root);
    ~DirWatcher();
    DirWatcher(const DirWatcher &) = delete;
    DirWatcher &operator=(const DirWatcher &) = delete;

    // Creates the descriptors. False with errorString() set.
    bool open();
    QString errorString() const { return _error; }

    // Arms the tree, reports ready, then reports changes until stop().
    void run(const Sink &sink);

    // Ends run() soon, also while it waits or arms; safe from any thread.
    void stop();

    // The number of watches held now (for tests and benchmarks).
    int watchCount() const;

    // Test-only hooks for what a test cannot provoke safely: a limit on the
    // number of watches all watchers of this process may add (negative: no
    // limit), after which adding fails as at the kernel's per-user limit;
    // and a queue overflow delivered to every running watcher.
    static void setWatchLimitForTesting(int limit);
    static void simulateOverflowForTesting();

private:
    struct Dir
    {
        QByteArray bytePath;
        // The path reported for changes inside: this directory's own path
        // when every component decodes losslessly, else the nearest
        // ancestor's that does.
        QString reportPath;
        bool decodable = true;
    };

    void armTree(const QByteArray &bytePath, const QString &reportPath, bool decodable, const Sink &sink);
    bool addWatch(const QByteArray &bytePath, const QString &reportPath, bool decodable, const Sink &sink);
    void forgetTree(const QByteArray &bytePath);
    void handleOverflow(const Sink &sink);
    bool readEvents(const Sink &sink);
    void armRoot(const Sink &sink);

    QString _root;
    QByteArray _rootBytes;
    int _inotifyFd = -1;
    int _stopFd = -1;
    std::atomic<bool> _done{ false };
    std::atomic<bool> _overflowRequested{ false };
    bool _unreliableReported = false;
    bool _rootGone = false;
    QHash<int, Dir> _dirs;
    QHash<QByteArray, int> _wdByPath;
    QString _error;
};

}
}
