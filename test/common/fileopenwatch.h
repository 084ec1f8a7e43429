#pragma once

#include <QFile>
#include <QString>

#include <sys/inotify.h>
#include <unistd.h>

namespace VYC {
namespace Test {

// Tells whether anything, this process included, opened or read a file
// since the watch began (inotify).
class FileOpenWatch
{
public:
    explicit FileOpenWatch(const QString &path)
        : _fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (_fd >= 0)
            _wd = inotify_add_watch(_fd, QFile::encodeName(path).constData(), IN_OPEN | IN_ACCESS);
    }
    ~FileOpenWatch()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    FileOpenWatch(const FileOpenWatch &) = delete;
    FileOpenWatch &operator=(const FileOpenWatch &) = delete;

    bool isWatching() const { return _fd >= 0 && _wd >= 0; }

    // The events so far; the kernel queues them as the file is opened.
    bool opened()
    {
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = ::read(_fd, buffer, sizeof buffer)) > 0) {
            for (char *at = buffer; at < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                if (event->mask & (IN_OPEN | IN_ACCESS))
                    _opened = true;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return _opened;
    }

private:
    int _fd = -1;
    int _wd = -1;
    bool _opened = false;
};

} // namespace Test
} // namespace VYC
