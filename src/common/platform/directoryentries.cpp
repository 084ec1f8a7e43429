/*
 * Walks one directory through a single DIR stream, which open() or openFd() sets up, next()
 * advances and close() or the destructor releases. Failures travel in errno, so it is preserved
 * across cleanup and cleared where it could mislead.
 */
#include "directoryentries.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace VYC {
namespace Platform {

DirectoryEntries::~DirectoryEntries()
{
    if (_dir)
        closedir(_dir);
}

bool DirectoryEntries::open(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    return openFd(fd);
}

bool DirectoryEntries::openFd(int fd)
{
    _dir = fdopendir(fd);
    if (!_dir) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    return true;
}

bool DirectoryEntries::next(QByteArray *name, struct stat *st, int *statErrno)
{
    if (!_dir) {
        errno = EBADF;
        return false;
    }
    for (;;) {
        // readdir returns null both at the end and on error, so errno is
        // cleared first.
        errno = 0;
        const struct dirent *entry = readdir(_dir);
        if (!entry)
            return false;
        const char *n = entry->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
            continue;
        *name = QByteArray(n);
        *statErrno = fstatat(dirfd(_dir), n, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
        // A failed fstatat leaves errno set, but the entry is still delivered and its error
        // travels in statErrno alone.
        errno = 0;
        return true;
    }
}

int DirectoryEntries::close()
{
    if (!_dir)
        return 0;
    DIR *dir = _dir;
    // Cleared before closedir, so the destructor cannot close the stream again, even if closedir
    // fails.
    _dir = nullptr;
    return closedir(dir);
}

int DirectoryEntries::fd() const
{
    return _dir ? dirfd(_dir) : -1;
}

}
}
