#pragma once

#include <QByteArray>

#include "quarnexport.h"

#include <dirent.h>
#include <sys/stat.h>

// Stands in for the system's directory enumeration (find first / find next
// entry, with each entry's metadata). Here it is opendir/readdir plus one
// fstatat per entry that does not follow symbolic links, so links, fifos
// and sockets are reported as themselves. Leaves out: long-path prefixes
// (not needed), the archive/offline attribute bits (no such thing here).

namespace VYC {
namespace Platform {

// What a virtual-file implementation gets for one entry during a listing.
// It may read the entry through the open directory (for example its
// extended attributes) and adjust the metadata.
struct DirectoryEntryData
{
    int directoryFd = -1;
    const char *name = nullptr;
    struct stat *stat = nullptr;
};

// One open directory, used by one thread at a time.
class QUARN_EXPORT DirectoryEntries
{
public:
    DirectoryEntries() = default;
    ~DirectoryEntries();
    DirectoryEntries(const DirectoryEntries &) = delete;
    DirectoryEntries &operator=(const DirectoryEntries &) = delete;

    // False with errno set (ENOENT for a missing directory, ENOTDIR, EACCES...).
    bool open(const QByteArray &path);
    // Lists the directory open at fd, which it takes (closed on failure too).
    bool openFd(int fd);

    // The next entry other than "." and "..". False at the end (errno 0) or
    // on a read error (errno set). statErrno is 0, or the error of reading
    // the entry's metadata (it may have vanished since it was listed).
    bool next(QByteArray *name, struct stat *st, int *statErrno);

    // 0, or -1 with errno set; the directory is closed in both cases.
    int close();

    int fd() const;

private:
    DIR *_dir = nullptr;
};

}
}
