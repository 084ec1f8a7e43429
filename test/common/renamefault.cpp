/*
 * Each rename function defined here first asks refused(), and calls the C library's function of
 * the same name only when the answer is no. The decision makes both paths absolute and compares
 * them as text with the folder that mountedAt() sets. That folder is shared by all threads under
 * the mutex, while the refusal count is atomic and is read without it.
 */
#include "renamefault.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::mutex mutex;
std::string mountPoint;
std::atomic<int> refusalCount { 0 };

template <typename Fn>
Fn nextDefinition(const char *name)
{
    // RTLD_NEXT searches after this program, since a plain lookup would find the replacement
    // itself and recurse without end.
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// The absolute path of path taken relative to the folder open as dir.
std::string fullPath(int dir, const char *path)
{
    if (path[0] == '/')
        return path;
    char buffer[PATH_MAX + 1];
    ssize_t n = -1;
    if (dir == AT_FDCWD) {
        n = ::getcwd(buffer, sizeof(buffer)) ? ssize_t(std::char_traits<char>::length(buffer)) : -1;
    } else {
        const std::string link = "/proc/self/fd/" + std::to_string(dir);
        n = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
    }
    // A folder that can't be resolved gives an empty path, which inside() counts as outside.
    if (n <= 0)
        return std::string();
    return std::string(buffer, size_t(n)) + '/' + path;
}

bool inside(const std::string &path, const std::string &folder)
{
    // The slash check keeps /a/bc from counting as inside /a/b.
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

// Whether the rename crosses the mount point; errno is EXDEV then.
bool refused(int fromDir, const char *from, int toDir, const char *to)
{
    const int savedErrno = errno;
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(mutex);
        folder = mountPoint;
    }
    errno = savedErrno;
    if (folder.empty())
        return false;
    // Equal answers mean no crossing: with /m as the folder, /m/a to /m/b passes, but /m/a to /b
    // is refused.
    if (inside(fullPath(fromDir, from), folder) == inside(fullPath(toDir, to), folder)) {
        // The path lookups may have changed errno, and a rename that is passed on must not show
        // that to its caller.
        errno = savedErrno;
        return false;
    }
    refusalCount++;
    errno = EXDEV;
    return true;
}

}

// Visible outside the program, so that the libraries' calls land here too;
// declared as the C library declares them.
extern "C" __attribute__((visibility("default"))) int renameat2(
    int fromDir, const char *from, int toDir, const char *to, unsigned int flags) noexcept
{
    static const auto next = nextDefinition<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    if (refused(fromDir, from, toDir, to))
        return -1;
    return next(fromDir, from, toDir, to, flags);
}

extern "C" __attribute__((visibility("default"))) int renameat(int fromDir, const char *from, int toDir, const char *to) noexcept
{
    static const auto next = nextDefinition<int (*)(int, const char *, int, const char *)>("renameat");
    if (refused(fromDir, from, toDir, to))
        return -1;
    return next(fromDir, from, toDir, to);
}

extern "C" __attribute__((visibility("default"))) int rename(const char *from, const char *to) noexcept
{
    static const auto next = nextDefinition<int (*)(const char *, const char *)>("rename");
    if (refused(AT_FDCWD, from, AT_FDCWD, to))
        return -1;
    return next(from, to);
}

namespace RenameFault {

void mountedAt(const QByteArray &folder)
{
    std::lock_guard<std::mutex> lock(mutex);
    mountPoint = folder.toStdString();
    if (!folder.isEmpty())
        refusalCount = 0;
}

int refusals()
{
    return refusalCount;
}

}
