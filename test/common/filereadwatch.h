#pragma once

#include <QFile>
#include <QString>

#include <sys/inotify.h>
#include <unistd.h>

namespace VYC {
namespace Test {

// Tells whether anything opened or read a file since the watch began
// (events: IN_ACCESS alone for reads of its content only).
class FileReadWatch
{
public:
    explicit FileReadWatch(const QString &path, uint32_t events = IN_OPEN | IN_ACCESS)
        : _fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
        , _events(events)
    {
        _ok = _fd >= 0 && inotify_add_watch(_fd, QFile::encodeName(path).constData(), events) >= 0;
    }
    ~FileReadWatch()
    {
        if (_fd >= 0)
            close(_fd);
    }
    FileReadWatch(const FileReadWatch &) = delete;
    FileReadWatch &operator=(const FileReadWatch &) = delete;

    bool isValid() const { return _ok; }
    bool touched() const
    {
        // Only opens and reads count: the watch ends with an event of its
        // own when the file is removed or replaced (IN_IGNORED).
        alignas(struct inotify_event) char events[4096];
        bool opened = false;
        ssize_t n;
        while ((n = read(_fd, events, sizeof events)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const struct inotify_event *>(events + at);
                opened = opened || (event->mask & _events);
                at += ssize_t(sizeof(struct inotify_event)) + event->len;
            }
        }
        return opened;
    }

private:
    int _fd;
    uint32_t _events;
    bool _ok = false;
};

} // namespace Test
} // namespace VYC
