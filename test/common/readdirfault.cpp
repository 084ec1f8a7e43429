// The 64-bit variant has a name of its own only without this switch; both
// are replaced below.
#undef _FILE_OFFSET_BITS

#include "readdirfault.h"

#include <atomic>
#include <functional>
#include <cerrno>
#include <mutex>
#include <string>

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

namespace {

std::mutex mutex;
std::string faultyDirectory;
std::atomic<int> failureCount { 0 };
// Real entries handed out from the faulty directory.
int entriesGiven = 0;

template <typename Fn>
Fn nextDefinition(const char *name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

bool isDotOrDotDot(const char *n)
{
    return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

std::string pathOfFd(int fd)
{
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[4096];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer));
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string pathOf(DIR *dir)
{
    return pathOfFd(::dirfd(dir));
}

// The listing that runs an action as it is opened.
std::string listedDirectory;
int listingsLeft = 0;
std::function<void()> listingAction;

// The next entry from the C library, except in the faulty directory once
// it has given one entry there.
template <typename Entry, typename Next>
Entry *readEntry(DIR *dir, Next next)
{
    const int savedErrno = errno;
    bool faulty = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        faulty = !faultyDirectory.empty() && pathOf(dir) == faultyDirectory;
        if (faulty && entriesGiven > 0) {
            failureCount++;
            errno = EIO;
            return nullptr;
        }
    }
    errno = savedErrno;
    Entry *entry = next(dir);
    if (faulty && entry && !isDotOrDotDot(entry->d_name)) {
        std::lock_guard<std::mutex> lock(mutex);
        entriesGiven++;
    }
    return entry;
}

}

// Visible outside the program, so that the libraries' calls land here too.
extern "C" __attribute__((visibility("default"))) struct dirent *readdir(DIR *dir)
{
    static const auto next = nextDefinition<struct dirent *(*)(DIR *)>("readdir");
    return readEntry<struct dirent>(dir, next);
}

extern "C" __attribute__((visibility("default"))) struct dirent64 *readdir64(DIR *dir)
{
    static const auto next = nextDefinition<struct dirent64 *(*)(DIR *)>("readdir64");
    return readEntry<struct dirent64>(dir, next);
}

extern "C" __attribute__((visibility("default"))) DIR *fdopendir(int fd)
{
    static const auto next = nextDefinition<DIR *(*)(int)>("fdopendir");
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!listedDirectory.empty() && pathOfFd(fd) == listedDirectory && --listingsLeft == 0) {
            action = std::move(listingAction);
            listedDirectory.clear();
        }
    }
    if (action)
        action();
    return next(fd);
}

namespace ReaddirFault {

void failAfterFirstEntry(const QByteArray &directory)
{
    std::lock_guard<std::mutex> lock(mutex);
    faultyDirectory = directory.toStdString();
    entriesGiven = 0;
    if (!directory.isEmpty())
        failureCount = 0;
}

int failures()
{
    return failureCount;
}

void atListing(const QByteArray &directory, int n, std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(mutex);
    listedDirectory = directory.toStdString();
    listingsLeft = n;
    listingAction = std::move(action);
}

}
