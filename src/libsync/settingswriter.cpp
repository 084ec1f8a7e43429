#include "settingswriter.h"

#include <QLoggingCategory>
#include <QSettings>
#include <QThread>

namespace VYC {

Q_LOGGING_CATEGORY(lcSettingsWriter, "skarvelin.sync.settingswriter", QtInfoMsg)

// No event loop: the thread takes the writer's queue in order. Objects that
// moved here keep the events posted to them until they are destroyed here.
class SettingsWriter::Thread : public QThread
{
public:
    explicit Thread(SettingsWriter *writer)
        : _writer(writer)
    {
        setObjectName(QStringLiteral("SettingsWriter"));
    }

protected:
    void run() override { _writer->work(); }

private:
    SettingsWriter *_writer;
};

SettingsWriter *SettingsWriter::instance()
{
    static SettingsWriter writer;
    return &writer;
}

SettingsWriter::SettingsWriter()
    : _thread(new Thread(this))
{
    _thread->start();
}

SettingsWriter::~SettingsWriter()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _changed.notify_all();
    // What is queued still gets written.
    _thread->wait();
}

void SettingsWriter::write(std::unique_ptr<QSettings> settings)
{
    if (!settings)
        return;
    std::unique_lock<std::mutex> lock(_mutex);
    if (_stopping) {
        // Only while the process ends.
        lock.unlock();
        settings->sync();
        return;
    }
    // The object is used and destroyed on the writer's thread only from now
    // on; the update QSettings posted to itself moves along and goes with it.
    QSettings *handed = settings.release();
    handed->moveToThread(_thread.get());
    enqueue([handed] {
        handed->sync();
        if (handed->status() != QSettings::NoError)
            qCWarning(lcSettingsWriter) << "Could not write" << handed->fileName() << "status" << handed->status();
        else
            qCDebug(lcSettingsWriter) << "Wrote" << handed->fileName();
        delete handed;
    });
}

void SettingsWriter::run(std::function<void()> work)
{
    std::unique_lock<std::mutex> lock(_mutex);
    if (_stopping) {
        // Only while the process ends.
        lock.unlock();
        work();
        return;
    }
    enqueue(std::move(work));
}

void SettingsWriter::enqueue(std::function<void()> work)
{
    _queue.push_back(std::move(work));
    ++_handedOver;
    _changed.notify_all();
}

void SettingsWriter::waitForDone()
{
    if (QThread::currentThread() == _thread.get())
        return;
    std::unique_lock<std::mutex> lock(_mutex);
    const quint64 target = _handedOver;
    ++_waiting;
    _changed.notify_all();
    _changed.wait(lock, [&] { return _done >= target; });
    --_waiting;
}

int SettingsWriter::waitingThreads() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _waiting;
}

void SettingsWriter::work()
{
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _changed.wait(lock, [this] { return !_queue.empty() || _stopping; });
        if (_queue.empty())
            return;
        auto next = std::move(_queue.front());
        _queue.pop_front();
        lock.unlock();
        next();
        next = nullptr;
        lock.lock();
        ++_done;
        _changed.notify_all();
    }
}

} // namespace VYC
