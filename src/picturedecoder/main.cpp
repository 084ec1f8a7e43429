// brennova-picturedecoder: decodes pictures from a server for the program,
// in processes of their own. The program runs it as a decoder server (see
// "--serve" below); run with a picture's arguments, it decodes one picture
// itself, as each child of the server does, within whatever limits its
// caller set. It reads the picture (which the program's checks have
// accepted) on its input and
// writes back its width and height (two native 32-bit numbers) and its
// pixels as ARGB32, row after row, and ends with status 0. Without a
// picture it writes a short text saying why and ends with status 2. A fault
// in a decoder, an endless loop or a picture that takes all the memory it
// may have ends this process, never the program.
//
// Arguments: "svg" or "raster", the width and height to draw at (0 for the
// picture's own size), and for tests "--test-abort", "--test-hang",
// "--test-lying-size" (says it wrote 2048 x 2048 pixels, writes 16 x 16),
// "--test-flood" (writes 200 MiB) or "--test-forks" (tries to leave
// processes behind, then decodes).
//
// With "--serve" it is the program's decoder server instead: started once,
// with its standard input a socket to the program, it loads Qt and its image
// plug-ins once and never reads a picture itself. For each picture the
// program sends the decoding's arguments and two files: the picture to read
// and a pipe to write to. The server forks a child, which sets its limits,
// keeps only those two files (as its input and output) and decodes as the
// program above does; starting a process for each picture would cost many
// times what decoding it does. A picture of a group (one account's) may
// instead go to a child that has just drawn a small picture of the same
// group and waits on its socket to the server for the next; forking and
// warming a child for each icon, too, costs many times the decoding. Such a
// child decodes bytes from a server, so its word is not taken for more than
// it can tell: the server counts the pictures it handed the child and reads
// its CPU time from the kernel, and takes its word on how a picture ended
// only once, carrying the token that picture was handed with. The server
// tells the program when a picture's child started and how the picture
// ended, and ends the child of a picture the program asks it to. Nothing a
// child starts outlives it: a child can start no process, and it leads a
// process group of its own, which the server ends with it whatever ended
// it.

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QSemaphore>
#include <QString>
#include <QSvgRenderer>
#include <QThreadPool>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <limits>
#include <map>
#include <vector>

#include <time.h>

#include "decoderprotocol.h"
#include "picturedecoding.h"

namespace {

// What the program's checks let through: the largest picture a server may
// send (the program's own limit), and the size of what is written back.
constexpr qint64 maxInputBytes = 4 * 1024 * 1024;
constexpr int maxSide = 2048;
constexpr int maxSvgSide = 1024;

enum Status { Decoded = 0, Usage = 1, NoPicture = 2 };

namespace DS = VYC::DecoderServer;

bool writeAll(const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

int noPicture(const QString &why)
{
    const QByteArray text = why.toUtf8().left(200);
    writeAll(text.constData(), text.size());
    return NoPicture;
}

// Standard error is closed: Qt's messages go nowhere.
void discardMessage(QtMsgType, const QMessageLogContext &, const QString &)
{
}

// Decodes the picture and converts it to what is written back. Qt splits
// converting and scaling a large picture over its global thread pool, but
// not when it is asked on a thread of that pool: then it does all of it on
// that thread. Every thread takes a stack, and one with a malloc arena of its
// own 64 MiB of address space: within a decoder's limit the last of eight
// could not start, its part would never run, and the decode would wait for
// it until it is ended. So the whole decode runs on one thread of the pool,
// made before anything is decoded, and all threads share one arena. (The
// decoder server never uses the pool: a child must not inherit threads that
// the fork left behind.)
QImage decodeOnOneThread(const QByteArray &data, bool svg, const QSize &size, QString *why)
{
    ::mallopt(M_ARENA_MAX, 1);
    QImage image;
    QSemaphore done;
    QThreadPool::globalInstance()->start([&] {
        image = VYC::PictureDecoding::decodeAccepted(data, svg, size, maxSvgSide, why);
        if (!image.isNull() && (image.width() > maxSide || image.height() > maxSide)) {
            image = QImage();
            *why = QStringLiteral("dropped: larger than %1 pixels per side").arg(maxSide);
        }
        if (!image.isNull()) {
            image = image.convertToFormat(QImage::Format_ARGB32);
            if (image.isNull())
                *why = QStringLiteral("dropped: no memory to convert it");
        }
        done.release();
    });
    done.acquire();
    return image;
}

// For tests: what a decoder that its picture took over might do to outlive
// its end. What it forks is named "decfork" and the decoder's process id
// from its fork on, forks again, and both sleep for good; the decoder goes
// on with its picture, under its own name, whether or not the forks were
// let through.
void forkForGood()
{
    char own[16] = {};
    ::prctl(PR_GET_NAME, own);
    char name[16];
    std::snprintf(name, sizeof name, "decfork%d", int(::getpid()));
    ::prctl(PR_SET_NAME, name);
    if (::fork() != 0) {
        ::prctl(PR_SET_NAME, own);
        return;
    }
    ::fork();
    for (;;)
        ::pause();
}

// Reads the picture on the standard input, decodes it and writes it to the
// standard output; the status to end with. `loaded`: the image plug-ins are
// loaded already (in a child of the server). `small`, when given: set when
// the picture was small, in its bytes and in what was drawn, and nothing
// was set up for it alone, so that this process may take another.
int decodeInput(bool svg, int width, int height, const QByteArray &fault, bool loaded, bool *small = nullptr)
{
    if (small)
        *small = false;
    QByteArray data;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return noPicture(QStringLiteral("dropped: its decoder could not read it"));
        if (got == 0)
            break;
        data.append(buffer, int(got));
        if (data.size() > maxInputBytes)
            return noPicture(QStringLiteral("refused: more bytes than a picture may have"));
    }
    if (fault == "--test-abort")
        std::abort();
    if (fault == "--test-hang") {
        for (;;)
            ::pause();
    }
    if (fault == "--test-forks")
        forkForGood();
    if (fault == "--test-lying-size" || fault == "--test-flood") {
        // Says it wrote the largest picture taken, and writes a small one,
        // or no end of bytes.
        const quint32 header[2] = { quint32(maxSide), quint32(maxSide) };
        if (!writeAll(reinterpret_cast<const char *>(header), sizeof header))
            return NoPicture;
        static const QByteArray pixels(64 * 1024, '\xff');
        const qint64 size = fault == "--test-flood" ? qint64(200) * 1024 * 1024 : 16 * 16 * 4;
        for (qint64 written = 0; written < size; written += pixels.size()) {
            if (!writeAll(pixels.constData(), qMin<qint64>(pixels.size(), size - written)))
                return NoPicture;
        }
        return Decoded;
    }

    // An SVG's text needs the fonts, which only a GUI application has (it
    // draws off the screen); starting one takes most of a decoder's time,
    // so shapes and raster pictures go without.
    QGuiApplication *app = nullptr;
    const bool needsApp = svg && (data.contains("<text") || data.contains("<tspan"));
    if (needsApp && !QCoreApplication::instance()) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int appArgc = 1;
        static char name[] = "brennova-picturedecoder";
        static char *appArgv[] = { name, nullptr };
        app = new QGuiApplication(appArgc, appArgv);
    }

    // PNG and BMP are read by Qt itself: without a look through the image
    // plug-ins, which takes longer than decoding a small picture.
    if (!loaded && !svg && (data.startsWith("\x89PNG\r\n\x1a\n") || data.startsWith("BM")))
        QCoreApplication::setLibraryPaths(QStringList());

    QString why;
    const QImage image = decodeOnOneThread(data, svg, QSize(width, height), &why);
    if (image.isNull())
        return noPicture(why);
    if (small) {
        *small = !needsApp && data.size() <= DS::reusedChildInputBytes
            && qint64(image.width()) * image.height() <= DS::reusedChildPixels;
    }
    const quint32 header[2] = { quint32(image.width()), quint32(image.height()) };
    // In one piece where the rows lie end to end (they do in a picture of
    // this format): each write may wake the program.
    if (image.bytesPerLine() == image.width() * 4) {
        QByteArray whole(reinterpret_cast<const char *>(header), sizeof header);
        whole.append(reinterpret_cast<const char *>(image.constBits()), int(image.sizeInBytes()));
        return writeAll(whole.constData(), whole.size()) ? Decoded : NoPicture;
    }
    if (!writeAll(reinterpret_cast<const char *>(header), sizeof header))
        return NoPicture;
    for (int y = 0; y < image.height(); ++y) {
        if (!writeAll(reinterpret_cast<const char *>(image.constScanLine(y)), qint64(image.width()) * 4))
            return NoPicture;
    }
    Q_UNUSED(app);
    return Decoded;
}

// The control socket to the program: the server's standard input.
constexpr int controlFd = STDIN_FILENO;

void tell(DS::Event event, quint32 id, qint32 value)
{
    DS::Reply reply;
    reply.event = event;
    reply.id = id;
    reply.value = value;
    // The program gone: the server ends with it anyway.
    ::send(controlFd, &reply, sizeof reply, MSG_NOSIGNAL);
}

// Reads one message and the files that came with it (at most two) from the
// socket; the size read (0: the other end is gone; below 0: an error, or
// nothing yet with MSG_DONTWAIT in `flags`).
ssize_t receive(int socket, void *data, size_t size, int files[2], int *fileCount, bool *truncated, int flags)
{
    iovec part { data, size };
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | flags);
    *fileCount = 0;
    *truncated = (message.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr *header = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr; header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const int count = int((header->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            if (*fileCount < 2)
                files[(*fileCount)++] = fd;
            else
                ::close(fd);
        }
    }
    return got;
}

// A child that may take more pictures of its group has its socket to the
// server here; after each picture it tells the server how that one ended,
// and whether it ends too, and waits there for the next.
constexpr int childChannelFd = 3;

struct ChildReport
{
    qint32 status = 0;
    quint32 ends = 0;
    // The token of the picture it tells of, as the server handed it.
    quint32 token = 0;
};

// The fault a test asked for, as the one-picture decoder takes it.
QByteArray faultArgument(quint32 fault)
{
    return fault == DS::Abort   ? QByteArray("--test-abort")
        : fault == DS::Hang      ? QByteArray("--test-hang")
        : fault == DS::LyingSize ? QByteArray("--test-lying-size")
        : fault == DS::Flood     ? QByteArray("--test-flood")
        : fault == DS::Forks     ? QByteArray("--test-forks")
                                 : QByteArray();
}

// The CPU time this process has spent so far, in milliseconds.
long cpuSpentMs()
{
    rusage used {};
    ::getrusage(RUSAGE_SELF, &used);
    return long(used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000 + long(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1000;
}

// The CPU time a child has spent so far, in milliseconds, as the kernel
// counts it; the most there is when it cannot be read (the child is gone).
long cpuSpentMs(pid_t child)
{
    clockid_t clock {};
    timespec used {};
    if (::clock_getcpuclockid(child, &clock) != 0 || ::clock_gettime(clock, &used) != 0)
        return std::numeric_limits<long>::max();
    return long(used.tv_sec) * 1000 + long(used.tv_nsec / 1000000);
}

// A token the child it is handed with cannot have guessed.
quint32 newToken()
{
    quint32 token = 0;
    ssize_t got;
    do {
        got = ::getrandom(&token, sizeof token, 0);
    } while (got < 0 && errno == EINTR);
    if (got != ssize_t(sizeof token)) {
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        token = quint32(now.tv_nsec) ^ quint32(now.tv_sec * 2654435761U);
    }
    return token;
}

// For tests: spends `ms` of CPU time.
void spendCpu(long ms)
{
    const long until = cpuSpentMs() + ms;
    while (cpuSpentMs() < until) {
    }
}

// Decodes one picture in this child, within its own wall time and, in a
// child that takes more than one, its own CPU time on top of what the
// earlier ones spent.
int decodeOne(const DS::Request &request, bool reused, bool *small)
{
    if (reused) {
        const rlim_t spent = rlim_t((cpuSpentMs() + 999) / 1000);
        const rlimit cpu { qMin<rlim_t>(spent + rlim_t(DS::childCpuSeconds), rlim_t(DS::reusedChildCpuSeconds)),
            rlim_t(DS::reusedChildCpuSeconds) };
        if (::setrlimit(RLIMIT_CPU, &cpu) != 0)
            return Usage;
    }
    if (request.wallSeconds > 0)
        ::alarm(request.wallSeconds);
    const bool sizeOk = request.width >= 0 && request.height >= 0 && request.width <= maxSide && request.height <= maxSide;
    const int status = sizeOk ? decodeInput(request.svg != 0, request.width, request.height, faultArgument(request.fault), true, small) : Usage;
    ::alarm(0);
    return status;
}

// Takes the next picture of its group from the server: its request, and
// its files as the input and output. False when the server has no more
// for this child (it closed the socket) or sent something else.
bool nextPicture(DS::Request *request)
{
    int files[2] = { -1, -1 };
    int fileCount = 0;
    bool truncated = false;
    ssize_t got;
    do {
        got = receive(childChannelFd, request, sizeof *request, files, &fileCount, &truncated, 0);
    } while (got < 0 && errno == EINTR);
    if (got != ssize_t(sizeof *request) || fileCount != 2 || truncated || request->op != DS::Decode) {
        for (int i = 0; i < fileCount; ++i)
            ::close(files[i]);
        return false;
    }
    // Out of the way of each other first: either may have come as 0 or 1.
    const int input = ::fcntl(files[0], F_DUPFD, childChannelFd + 1);
    const int output = ::fcntl(files[1], F_DUPFD, childChannelFd + 1);
    ::close(files[0]);
    ::close(files[1]);
    const bool placed = input >= 0 && output >= 0 && ::dup2(input, STDIN_FILENO) == STDIN_FILENO
        && ::dup2(output, STDOUT_FILENO) == STDOUT_FILENO;
    if (input >= 0)
        ::close(input);
    if (output >= 0)
        ::close(output);
    return placed;
}

// The system calls of this architecture's own table, as the kernel tells a
// filter of them.
#if defined(__x86_64__)
constexpr quint32 nativeArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr quint32 nativeArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "The picture decoder knows the system calls of x86-64 and AArch64 only"
#endif
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "The picture decoder's filter reads the low half of an argument as a little-endian machine lays it out"
#endif
#ifndef __NR_clone3
#define __NR_clone3 435
#endif

// Makes this process (a child, before it reads its picture) unable to
// start another: a process it started would be out of reach of its limits
// and outlive its end. The kernel holds it to that, root or not, in every
// thread it makes and every program it might run, by a filter on its
// system calls: a clone that makes a thread of this process (which ends
// with it) goes through; fork, vfork and a clone that makes a process fail
// as a process limit does. clone3 passes its flags in memory, which a
// filter cannot read: it fails as a call the kernel lacks, and the C
// library then makes its threads with clone. A call through another
// table (32-bit or x32 calls on a 64-bit kernel) ends the process. The
// limit on processes (RLIMIT_NPROC) would not do: it counts every process
// and thread of the user, whoever started it, is not held for root at all,
// and at 0 would refuse the thread the decoding runs on as well.
bool forbidProcesses()
{
    constexpr quint32 failsAsOverLimit = SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nativeArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __X32_SYSCALL_BIT
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
#ifdef __NR_fork
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, failsAsOverLimit),
#endif
#ifdef __NR_vfork
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, failsAsOverLimit),
#endif
        // clone: its flags are its first argument, CLONE_THREAD in their
        // low half.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, failsAsOverLimit),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program { static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter };
    // Without privileges a filter is taken only from a process that can
    // gain none, as this one needs none.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// In the forked child, before it reads a byte: its limits, its end with the
// server, its own process group, no way to start a process, only the
// picture and the pipe open (as input and output), and the socket to the
// server when it may take more pictures of its group (`channel`, else -1),
// its own wall-time end. Only one thread ran at the
// fork: the server's.
[[noreturn]] void decodeInChild(const DS::Request &request, int input, int output, int channel, pid_t server)
{
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGCHLD, SIG_DFL);
    const bool reused = channel >= 0;
    const rlimit cpu { rlim_t(DS::childCpuSeconds), rlim_t(reused ? DS::reusedChildCpuSeconds : DS::childCpuSeconds + 1) };
    const rlimit memory { rlim_t(DS::childAddressSpace), rlim_t(DS::childAddressSpace) };
    const rlimit core { 0, 0 };
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0 || ::setrlimit(RLIMIT_AS, &memory) != 0 || ::setrlimit(RLIMIT_CORE, &core) != 0)
        ::_exit(127);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != server)
        ::_exit(127);
    // Its own process group, which the server ends with it (it sets it as
    // well, so that the group is there from the fork on): whatever of it
    // the filter below could not stop is ended too.
    if (::setpgid(0, 0) != 0 || !forbidProcesses())
        ::_exit(127);
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0)
        ::_exit(127);
    if (reused && ::dup2(channel, childChannelFd) < 0)
        ::_exit(127);
    // Everything else: the socket to the program, the server's signal
    // file, the files of other pictures and children.
    const unsigned firstClosed = reused ? childChannelFd + 1 : 2;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, firstClosed, ~0U, 0U) != 0)
#endif
    {
        rlimit files {};
        const long last = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY ? long(files.rlim_cur) : 65536;
        for (long fd = firstClosed; fd < last; ++fd)
            ::close(int(fd));
    }
    if (!reused)
        ::_exit(decodeOne(request, false, nullptr));
    ::close(2);
    DS::Request next = request;
    quint32 lastToken = 0;
    quint32 wordFault = DS::NoFault;
    for (int decoded = 1;; ++decoded) {
        if (next.fault == DS::ReportsTwice || next.fault == DS::ReportsStale)
            wordFault = next.fault;
        if (wordFault == DS::ReportsStale && decoded > 1) {
            ChildReport stale;
            stale.token = lastToken;
            ::send(childChannelFd, &stale, sizeof stale, MSG_NOSIGNAL);
        }
        bool small = false;
        const int status = decodeOne(next, true, &small);
        if (next.fault == DS::BusyGoesOn)
            spendCpu(334);
        // Its picture is all written: the program sees its end.
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ChildReport report;
        report.status = status;
        report.token = next.token;
        report.ends = status != Decoded || !small || decoded >= DS::picturesPerChild || cpuSpentMs() > DS::reusedChildCpuMs;
        if (next.fault == DS::GoesOnAlways || next.fault == DS::BusyGoesOn)
            report.ends = 0;
        if (::send(childChannelFd, &report, sizeof report, MSG_NOSIGNAL) != ssize_t(sizeof report) || report.ends)
            ::_exit(status);
        if (wordFault == DS::ReportsTwice)
            ::send(childChannelFd, &report, sizeof report, MSG_NOSIGNAL);
        lastToken = next.token;
        ::malloc_trim(0);
        if (!nextPicture(&next))
            ::_exit(Decoded);
    }
}

// Loads what decoding needs once, here, so that no child loads it again:
// the image plug-ins and what the SVG renderer sets up on first use. No
// picture from a server is read here.
void loadDecoders()
{
    for (const QByteArray &format : QImageReader::supportedImageFormats()) {
        QBuffer empty;
        empty.open(QIODevice::ReadOnly);
        QImageReader reader(&empty, format);
        reader.canRead();
    }
    // A small drawing and a small picture of each common kind, the way a
    // child decodes them: what they set up on first use, and the library
    // calls they make, are ready in every child.
    const auto drawOnce = [](const QByteArray &bytes, bool svg) {
        QString why;
        const QImage drawn = VYC::PictureDecoding::decodeAccepted(bytes, svg, QSize(16, 16), maxSvgSide, &why);
        return !drawn.convertToFormat(QImage::Format_ARGB32).isNull();
    };
    const QByteArray drawing("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 16\">"
                             "<style>.a{fill:#3366cc}</style><path class=\"a\" d=\"M2 2h12v12H2z\"/>"
                             "<circle cx=\"8\" cy=\"8\" r=\"3\" fill=\"#fff\" stroke=\"#000\"/></svg>");
    drawOnce(drawing, true);
    QImage sample(32, 32, QImage::Format_ARGB32);
    sample.fill(Qt::darkCyan);
    for (const char *format : { "PNG", "JPEG", "GIF" }) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (sample.save(&buffer, format))
            drawOnce(bytes, false);
    }
}

// Milliseconds on the machine's monotonic clock.
qint64 nowMs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}


int serve(int childrenAtOnce)
{
    sigset_t childEnds;
    sigemptyset(&childEnds);
    sigaddset(&childEnds, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &childEnds, nullptr);
    const int childSignals = ::signalfd(-1, &childEnds, SFD_CLOEXEC | SFD_NONBLOCK);
    if (childSignals < 0)
        return Usage;
    loadDecoders();
    const pid_t self = ::getpid();

    struct Child
    {
        // Its socket, when it may take more pictures of its group.
        int channel = -1;
        quint32 group = 0;
        bool busy = false;
        quint32 picture = 0; // the request it decodes, while busy
        quint32 idleMs = 0; // how long it may then wait for the next
        qint64 idleSince = 0;
        // What it was handed, counted here: its word on how many it took
        // is not taken. The token its word on the picture must carry.
        int pictures = 0;
        quint32 token = 0;
        // Ended for saying what it was not asked while it held a picture:
        // its fault, not that picture's.
        bool faulted = false;
    };
    // Children that ended on their own or were ended are left out once
    // their end is taken.
    std::map<pid_t, Child> children;
    struct Waiting
    {
        DS::Request request;
        int input;
        int output;
    };
    std::deque<Waiting> waiting;

    // Ends a child and whatever is left in its group. Only for a child whose
    // end has not been taken: until then its process id, and so its group's,
    // is no other process's.
    const auto endGroup = [](pid_t pid) {
        ::killpg(pid, SIGKILL);
        ::kill(pid, SIGKILL);
    };
    const auto endChild = [&](pid_t pid, Child &child) {
        // Its end is taken with the others'; it has no picture to tell of.
        endGroup(pid);
        if (child.channel >= 0)
            ::close(child.channel);
        child.channel = -1;
    };
    // Children that count against the number at once: all but those ended
    // while idle, which are gone a moment later.
    const auto childrenHeld = [&] {
        return int(std::count_if(children.cbegin(), children.cend(), [](const auto &child) { return child.second.busy || child.second.channel >= 0; }));
    };
    const auto idleChildOf = [&](quint32 group) -> std::pair<const pid_t, Child> * {
        for (auto &child : children) {
            if (!child.second.busy && child.second.channel >= 0 && (group == 0 || child.second.group == group))
                return &child;
        }
        return nullptr;
    };
    // A waiting child of its group takes the picture; false when it has
    // gone meanwhile.
    const auto handTo = [&](std::pair<const pid_t, Child> &child, const Waiting &next) {
        DS::Request handed = next.request;
        handed.token = newToken();
        if (!DS::sendRequest(child.second.channel, handed, { next.input, next.output }, MSG_DONTWAIT)) {
            endChild(child.first, child.second);
            return false;
        }
        child.second.busy = true;
        child.second.picture = next.request.id;
        child.second.idleMs = next.request.idleMs;
        child.second.token = handed.token;
        ++child.second.pictures;
        tell(DS::Started, next.request.id, child.first);
        return true;
    };
    const auto forkFor = [&](const Waiting &next) {
        int channel[2] = { -1, -1 };
        if (next.request.group != 0 && ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0)
            channel[0] = channel[1] = -1;
        DS::Request handed = next.request;
        handed.token = newToken();
        const pid_t pid = ::fork();
        if (pid == 0)
            decodeInChild(handed, next.input, next.output, channel[1], self);
        // Its group, before it can be asked to end (the child sets it too).
        if (pid > 0)
            ::setpgid(pid, pid);
        if (channel[1] >= 0)
            ::close(channel[1]);
        if (pid > 0) {
            Child child;
            child.channel = channel[0];
            child.group = next.request.group;
            child.busy = true;
            child.picture = next.request.id;
            child.idleMs = next.request.idleMs;
            child.token = handed.token;
            child.pictures = 1;
            children[pid] = child;
            tell(DS::Started, next.request.id, pid);
        } else {
            if (channel[0] >= 0)
                ::close(channel[0]);
            tell(DS::Ended, next.request.id, -1);
        }
    };
    // Each waiting picture, in turn, to a waiting child of its group, else
    // to a new child while there is room; a waiting child of another group
    // makes room.
    const auto startWaiting = [&] {
        for (auto it = waiting.begin(); it != waiting.end();) {
            bool handed = false;
            if (it->request.group != 0) {
                while (auto *child = idleChildOf(it->request.group)) {
                    if ((handed = handTo(*child, *it)))
                        break;
                }
            }
            if (!handed && childrenHeld() >= childrenAtOnce) {
                if (auto *other = idleChildOf(0))
                    endChild(other->first, other->second);
            }
            if (!handed && childrenHeld() < childrenAtOnce) {
                forkFor(*it);
                handed = true;
            }
            if (!handed) {
                ++it;
                continue;
            }
            ::close(it->input);
            ::close(it->output);
            it = waiting.erase(it);
        }
    };

    std::vector<pollfd> watched;
    std::vector<pid_t> watchedChildren;
    for (;;) {
        // Children waiting for a picture longer than they may are ended.
        const qint64 now = nowMs();
        int timeout = -1;
        for (auto &child : children) {
            if (child.second.busy || child.second.channel < 0)
                continue;
            const qint64 left = child.second.idleSince + qint64(child.second.idleMs) - now;
            if (left <= 0)
                endChild(child.first, child.second);
            else
                timeout = timeout < 0 ? int(left) : qMin(timeout, int(left));
        }
        watched.assign({ { controlFd, POLLIN, 0 }, { childSignals, POLLIN, 0 } });
        watchedChildren.clear();
        for (const auto &child : children) {
            if (child.second.channel >= 0) {
                watched.push_back({ child.second.channel, POLLIN, 0 });
                watchedChildren.push_back(child.first);
            }
        }
        if (::poll(watched.data(), nfds_t(watched.size()), timeout) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // What children said about their pictures, before their ends.
        for (size_t i = 2; i < watched.size(); ++i) {
            if (!watched[i].revents)
                continue;
            const auto it = children.find(watchedChildren[i - 2]);
            if (it == children.end() || it->second.channel != watched[i].fd)
                continue;
            Child &child = it->second;
            ChildReport report;
            const ssize_t got = ::recv(child.channel, &report, sizeof report, MSG_DONTWAIT);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got != ssize_t(sizeof report) || !child.busy || report.token != child.token) {
                // Gone, or saying what it was not asked (a second word on
                // its last picture, or one sent before it had this one):
                // ended, and its end tells of its picture, if it had one:
                // a picture it held lost its child for the child's word,
                // which may have come before the picture did.
                if (got != 0) {
                    endGroup(it->first);
                    child.faulted = child.busy && got > 0;
                }
                ::close(child.channel);
                child.channel = -1;
                continue;
            }
            child.busy = false;
            tell(DS::Ended, child.picture, W_EXITCODE(report.status & 0xff, 0));
            child.idleSince = nowMs();
            if (report.ends) {
                // It ends on its own; its end is taken with the others'.
                ::close(child.channel);
                child.channel = -1;
            } else if (child.pictures >= DS::picturesPerChild || cpuSpentMs(it->first) > DS::reusedChildCpuMs) {
                // It would go on past its bounds, whatever it says.
                endChild(it->first, child);
            }
        }
        if (watched[1].revents) {
            signalfd_siginfo info;
            while (::read(childSignals, &info, sizeof info) > 0) {
            }
            for (;;) {
                // Its group is ended before its end is taken: a process it
                // left there is ended with it, and no other group has its
                // id meanwhile.
                siginfo_t ended {};
                if (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0)
                    break;
                const pid_t pid = ended.si_pid;
                ::killpg(pid, SIGKILL);
                int status = 0;
                pid_t taken;
                do {
                    taken = ::waitpid(pid, &status, 0);
                } while (taken < 0 && errno == EINTR);
                if (taken != pid)
                    break;
                const auto it = children.find(pid);
                if (it == children.end())
                    continue;
                if (it->second.busy)
                    tell(it->second.faulted ? DS::Again : DS::Ended, it->second.picture, status);
                if (it->second.channel >= 0)
                    ::close(it->second.channel);
                children.erase(it);
            }
        }
        startWaiting();
        if (!watched[0].revents)
            continue;
        DS::Request request;
        int files[2] = { -1, -1 };
        int fileCount = 0;
        bool truncated = false;
        const ssize_t got = receive(controlFd, &request, sizeof request, files, &fileCount, &truncated, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            break; // the program is gone
        if (got == sizeof request && request.op == DS::Decode && fileCount == 2 && !truncated) {
            if (request.fault == DS::StopsServer)
                ::raise(SIGSTOP);
            waiting.push_back({ request, files[0], files[1] });
            fileCount = 0;
        } else if (got == sizeof request && request.op == DS::Decode) {
            // Its files did not come (none left to take them here): the
            // program hears at once that it has no decoder.
            tell(DS::Ended, request.id, -1);
        } else if (got == sizeof request && request.op == DS::End) {
            for (const auto &child : children) {
                if (child.second.busy && child.second.picture == request.id)
                    endGroup(child.first);
            }
            for (auto it = waiting.begin(); it != waiting.end(); ++it) {
                if (it->request.id == request.id) {
                    ::close(it->input);
                    ::close(it->output);
                    waiting.erase(it);
                    tell(DS::Dropped, request.id, 0);
                    break;
                }
            }
        }
        for (int i = 0; i < fileCount; ++i)
            ::close(files[i]);
        startWaiting();
    }
    for (const auto &child : children)
        endGroup(child.first);
    return Decoded;
}

} // namespace

int main(int argc, char **argv)
{
    qInstallMessageHandler(discardMessage);
    if ((argc == 2 || argc == 3) && QByteArray(argv[1]) == "--serve")
        return serve(qBound(DS::minChildren, argc == 3 ? QByteArray(argv[2]).toInt() : DS::minChildren, DS::maxChildren));
    if (argc < 4)
        return Usage;
    const QByteArray kind(argv[1]);
    const bool svg = kind == "svg";
    if (!svg && kind != "raster")
        return Usage;
    bool widthOk = false;
    bool heightOk = false;
    const int width = QByteArray(argv[2]).toInt(&widthOk);
    const int height = QByteArray(argv[3]).toInt(&heightOk);
    if (!widthOk || !heightOk || width < 0 || height < 0 || width > maxSide || height > maxSide)
        return Usage;
    const int status = decodeInput(svg, width, height, QByteArray(argc > 4 ? argv[4] : ""), false);
    // Ends without tearing anything down: the process is gone a moment later.
    std::fflush(nullptr);
    ::_exit(status);
}
