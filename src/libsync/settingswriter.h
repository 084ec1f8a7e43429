#pragma once

#include <QtGlobal>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "syncexport.h"

class QSettings;
class QThread;

namespace VYC {

// Writes settings files off the thread that changes them. The caller makes
// its changes through a QSettings (in memory, and at once visible to every
// QSettings of that file in the process) and hands the object over; one
// thread of the writer's own writes the file and destroys the object, in the
// order things were handed over. A process-wide object; any thread may hand
// work over or wait for it.
class SYNC_EXPORT SettingsWriter
{
public:
    static SettingsWriter *instance();

    ~SettingsWriter();

    // Writes the file of `settings` and destroys the object on the writer's
    // thread, after everything handed over before. The object must belong
    // to the calling thread (it moves to the writer's) and have no parent.
    void write(std::unique_ptr<QSettings> settings);

    // Runs `work` on the writer's thread after everything handed over before.
    void run(std::function<void()> work);

    // Returns once everything handed over until now is done: to be called
    // before the process ends, and wherever the files must be on the disk.
    void waitForDone();

    // The threads in waitForDone now.
    int waitingThreads() const;

private:
    SettingsWriter();

    class Thread;
    void work();
    // With _mutex held.
    void enqueue(std::function<void()> work);

    std::unique_ptr<Thread> _thread;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<std::function<void()>> _queue;
    quint64 _handedOver = 0;
    quint64 _done = 0;
    int _waiting = 0;
    bool _stopping = false;
};

} // namespace VYC
