/*
 * Reads go through pread at explicit offsets, so range devices sharing one handle need no common
 * file position. Opening a device fits its size to the file; readData then maps device positions
 * to file offsets.
 */
#include "localfilehandle.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace VYC {

LocalFileHandle::LocalFileHandle(int fd)
    : _fd(fd)
{
}

LocalFileHandle::~LocalFileHandle()
{
    if (_fd >= 0)
        ::close(_fd);
}

qint64 LocalFileHandle::readAt(char *data, qint64 maxlen, qint64 pos) const
{
    for (;;) {
        const ssize_t n = ::pread(_fd, data, size_t(maxlen), off_t(pos));
        // Interrupted before any byte arrived, so the same read is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        return qint64(n);
    }
}

qint64 LocalFileHandle::currentSize() const
{
    struct stat st;
    if (::fstat(_fd, &st) != 0)
        return -1;
    return qint64(st.st_size);
}

LocalFileRangeDevice::LocalFileRangeDevice(LocalFileHandlePtr handle, qint64 start, qint64 size)
    : _handle(std::move(handle))
    , _start(start)
    , _size(size)
{
}

bool LocalFileRangeDevice::open(OpenMode mode)
{
    if (!_handle || (mode & WriteOnly)) {
        setErrorString(QStringLiteral("not readable"));
        return false;
    }
    // A file that shrank since the range was planned gives fewer bytes.
    const qint64 now = _handle->currentSize();
    // Planned start 100 and size 50 with 120 bytes now gives 20; when the size cannot be told, the
    // planned one stays.
    if (now >= 0)
        _size = qBound(qint64(0), _size, now - _start);
    // Without read-ahead, pos() is where the next readData must read.
    return QIODevice::open(mode | Unbuffered);
}

qint64 LocalFileRangeDevice::readData(char *data, qint64 maxlen)
{
    const qint64 left = _size - pos();
    if (left <= 0)
        return -1;
    // Start 100, size 50, position 40: a request for 64 reads at most 10 bytes from offset 140.
    const qint64 n = _handle->readAt(data, qMin(maxlen, left), _start + pos());
    if (n < 0) {
        setErrorString(QString::fromLocal8Bit(std::strerror(errno)));
        return -1;
    }
    if (n == 0)
        return -1; // shorter than it was when opened
    return n;
}

} // namespace VYC
