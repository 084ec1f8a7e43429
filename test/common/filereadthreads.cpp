// The 64-bit variants have names of their own only without this switch;
// all are replaced below.
#undef _FILE_OFFSET_BITS

#include "filereadthreads.h"

#include <QFile>

#include <atomic>
#include <cerrno>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

std::atomic<bool> watching { false };
std::atomic<unsigned long long> watchedDevice { 0 };
std::atomic<unsigned long long> watchedInode { 0 };
std::atomic<int> mainThreadReads { 0 };
std::atomic<int> otherThreadReads { 0 };
std::atomic<long long> bytesRead { 0 };

template <typename Fn>
Fn nextDefinition(const char *name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Counts a read of fd that returned result, when fd is the watched file.
ssize_t note(int fd, ssize_t result)
{
    if (!watching.load(std::memory_order_acquire))
        return result;
    const int savedErrno = errno;
    struct stat64 st;
    if (::fstat64(fd, &st) == 0 && st.st_dev == watchedDevice.load() && st.st_ino == watchedInode.load()) {
        // The main thread's id is the process's.
        if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid())
            ++mainThreadReads;
        else
            ++otherThreadReads;
        if (result > 0)
            bytesRead += result;
    }
    errno = savedErrno;
    return result;
}

}

namespace FileReadThreads {

bool watch(const QString &path)
{
    struct stat64 st;
    if (::stat64(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    watching.store(false);
    mainThreadReads = 0;
    otherThreadReads = 0;
    bytesRead = 0;
    watchedDevice = st.st_dev;
    watchedInode = st.st_ino;
    watching.store(true, std::memory_order_release);
    return true;
}

Counts stop()
{
    watching.store(false);
    return { mainThreadReads.load(), otherThreadReads.load(), bytesRead.load() };
}

}

// Visible outside the program, so that the libraries' calls land here too.
extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void *buffer, size_t count)
{
    static const auto next = nextDefinition<ssize_t (*)(int, void *, size_t)>("read");
    return note(fd, next(fd, buffer, count));
}

extern "C" __attribute__((visibility("default"))) ssize_t pread(int fd, void *buffer, size_t count, off_t offset)
{
    static const auto next = nextDefinition<ssize_t (*)(int, void *, size_t, off_t)>("pread");
    return note(fd, next(fd, buffer, count, offset));
}

extern "C" __attribute__((visibility("default"))) ssize_t pread64(int fd, void *buffer, size_t count, off64_t offset)
{
    static const auto next = nextDefinition<ssize_t (*)(int, void *, size_t, off64_t)>("pread64");
    return note(fd, next(fd, buffer, count, offset));
}
