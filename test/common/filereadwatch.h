#pragma once

#include <QFile>
#include <QString>

#include <sys/inotify.h>
#include <unistd.h>

namespace VYC {
namespace Test {

// Tells whether anything opened or read a file since the watch began.
class FileReadWatch
{
public:
    explicit FileReadWatch(const QString &path)
        : _fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        _ok = _fd >= 0 && inotify_add_watch(_fd, QFile::encodeName(path).constData(), IN_OPEN | IN_ACCESS) >= 0;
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
        char events[4096];
        return read(_fd, events, sizeof events) > 0;
    }

private:
    int _fd;
    bool _ok = false;
};

} // namespace Test
} // namespace VYC
