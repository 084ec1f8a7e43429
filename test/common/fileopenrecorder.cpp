// The 64-bit variants have names of their own only without this switch;
// all are replaced below.
#undef _FILE_OFFSET_BITS

#include "fileopenrecorder.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>

namespace {

std::atomic<bool> recording { false };
std::mutex mutex;
std::vector<std::string> paths;

template <typename Fn>
Fn nextDefinition(const char *name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

void note(int directory, const char *path)
{
    if (!recording || !path)
        return;
    std::string entry(path);
    if (directory != AT_FDCWD && path[0] != '/')
        entry += " (in the folder of descriptor " + std::to_string(directory) + ")";
    std::lock_guard<std::mutex> lock(mutex);
    paths.push_back(entry);
}

// open's third argument is there only when a file may be created.
bool takesMode(int flags)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

}

// Reads open's third argument into mode when flags say it is there; in the
// stand-in itself, whose arguments they are.
#define READ_MODE(flags)                                                                                               \
    mode_t mode = 0;                                                                                                   \
    if (takesMode(flags)) {                                                                                            \
        va_list arguments;                                                                                             \
        va_start(arguments, flags);                                                                                    \
        mode = va_arg(arguments, mode_t);                                                                              \
        va_end(arguments);                                                                                             \
    }

// The stand-in for name: notes the path asked for (relative to directory),
// reads what else it needs (readRest), and passes the call on to the C
// library's own definition. Visible outside the program, so that the
// libraries' calls land here too.
#define STAND_IN(Result, name, parameters, directory, readRest, arguments)                                             \
    extern "C" __attribute__((visibility("default"))) Result name parameters                                           \
    {                                                                                                                  \
        static const auto next = nextDefinition<Result(*) parameters>(#name);                                          \
        note(directory, path);                                                                                         \
        readRest return next arguments;                                                                                \
    }

#define OPEN_STAND_IN(name) STAND_IN(int, name, (const char *path, int flags, ...), AT_FDCWD, READ_MODE(flags), (path, flags, mode))
#define OPENAT_STAND_IN(name)                                                                                          \
    STAND_IN(int, name, (int directory, const char *path, int flags, ...), directory, READ_MODE(flags), (directory, path, flags, mode))
// The checked forms that fortified callers use.
#define OPEN2_STAND_IN(name) STAND_IN(int, name, (const char *path, int flags), AT_FDCWD, , (path, flags))
#define FOPEN_STAND_IN(name) STAND_IN(FILE *, name, (const char *path, const char *mode), AT_FDCWD, , (path, mode))

OPEN_STAND_IN(open)
OPEN_STAND_IN(open64)
OPENAT_STAND_IN(openat)
OPENAT_STAND_IN(openat64)
OPEN2_STAND_IN(__open_2)
OPEN2_STAND_IN(__open64_2)
FOPEN_STAND_IN(fopen)
FOPEN_STAND_IN(fopen64)

namespace FileOpenRecorder {

void start()
{
    std::lock_guard<std::mutex> lock(mutex);
    paths.clear();
    recording = true;
}

QStringList stop()
{
    recording = false;
    std::lock_guard<std::mutex> lock(mutex);
    QStringList result;
    for (const std::string &path : paths)
        result.append(QString::fromLocal8Bit(path.c_str()));
    paths.clear();
    return result;
}

}
