#pragma once

#include <QIODevice>
#include <QSharedPointer>

#include "quarnexport.h"

namespace VYC {

// One open local file, shared by everything that reads it for one transfer
// (its checksum, the request bodies of its chunks): each reads at its own
// position, so they never disturb each other, and all of them read the very
// file that was opened and checked, whatever happens to its name meanwhile.
// Closed with the last reference; any thread may read it.
class QUARN_EXPORT LocalFileHandle
{
public:
    // Takes fd.
    explicit LocalFileHandle(int fd);
    ~LocalFileHandle();
    LocalFileHandle(const LocalFileHandle &) = delete;
    LocalFileHandle &operator=(const LocalFileHandle &) = delete;

    int fd() const { return _fd; }
    // Up to maxlen bytes from pos: the count, 0 at the end, -1 with errno set.
    qint64 readAt(char *data, qint64 maxlen, qint64 pos) const;
    // The file's size now, -1 when it cannot be told.
    qint64 currentSize() const;

private:
    int _fd;
};

using LocalFileHandlePtr = QSharedPointer<LocalFileHandle>;

// The bytes [start, start + size) of a shared local file as a read-only,
// seekable device; fewer when the file got shorter.
class QUARN_EXPORT LocalFileRangeDevice : public QIODevice
{
    Q_OBJECT
public:
    LocalFileRangeDevice(LocalFileHandlePtr handle, qint64 start, qint64 size);

    bool open(OpenMode mode) override;
    bool isSequential() const override { return false; }
    qint64 size() const override { return _size; }

protected:
    qint64 readData(char *data, qint64 maxlen) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    LocalFileHandlePtr _handle;
    qint64 _start;
    qint64 _size;
};

} // namespace VYC
