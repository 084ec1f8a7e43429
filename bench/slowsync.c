/* A slow disk for the benchmarks, preloaded into the program they measure
 * (LD_PRELOAD): every fsync and fdatasync waits SLOW_SYNC_MS milliseconds
 * (default 200) before it goes to the disk, as a disk busy with other
 * writes keeps its callers waiting. Only the wait is added; the sync itself
 * still happens. With SLOW_SYNC_LOG naming a file, each sync is noted there
 * as it begins and ends: the monotonic time in seconds, the thread, the
 * path of the file. The benchmark scripts build it with the system's C compiler:
 *   cc -shared -fPIC -O2 -o slowsync.so bench/slowsync.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static long delay_ms(void)
{
    static long ms = -1;
    if (ms < 0) {
        const char *v = getenv("SLOW_SYNC_MS");
        ms = v && *v ? atol(v) : 200;
        if (ms < 0)
            ms = 0;
    }
    return ms;
}

static void note(const char *what, int fd)
{
    const char *log = getenv("SLOW_SYNC_LOG");
    if (!log || !*log)
        return;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    path[n > 0 ? n : 0] = 0;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[4300];
    const int len = snprintf(line, sizeof line, "%ld.%06ld %ld %s %s\n", (long)now.tv_sec, now.tv_nsec / 1000L,
        (long)syscall(SYS_gettid), what, path);
    /* One write a line, appended: lines of several threads do not mix. */
    const int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out < 0)
        return;
    if (write(out, line, len > 0 && (size_t)len < sizeof line ? (size_t)len : strlen(line)) < 0) {
    }
    close(out);
}

static void wait_for_disk(void)
{
    const long ms = delay_ms();
    struct timespec t = { ms / 1000, (ms % 1000) * 1000000L };
    while (nanosleep(&t, &t) != 0) {
    }
}

/* The libc function of that name, called after the wait. */
static int slow(const char *name, int (**real)(int), int fd)
{
    if (!*real)
        *real = (int (*)(int))dlsym(RTLD_NEXT, name);
    note("begin", fd);
    wait_for_disk();
    const int r = (*real)(fd);
    note("end", fd);
    return r;
}

int fsync(int fd)
{
    static int (*real)(int);
    return slow("fsync", &real, fd);
}

int fdatasync(int fd)
{
    static int (*real)(int);
    return slow("fdatasync", &real, fd);
}
