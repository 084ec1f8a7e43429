// brennova-picturedecoder: decodes pictures from a server for the program,
// each in a process of its own. The program runs it as a decoder server (see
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
// "--test-lying-size" (says it wrote 2048 x 2048 pixels, writes 16 x 16) or
// "--test-flood" (writes 200 MiB).
//
// With "--serve" it is the program's decoder server instead: started once,
// with its standard input a socket to the program, it loads Qt and its image
// plug-ins once and never reads a picture itself. For each picture the
// program sends the decoding's arguments and two files: the picture to read
// and a pipe to write to. The server forks a child, which sets its limits,
// keeps only those two files (as its input and output) and decodes as the
// program above does; starting a process for each picture would cost many
// times what decoding it does. The server tells the program when a child
// started and how it ended, and ends a child the program asks it to.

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

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <map>

#include "decoderprotocol.h"
#include "picturedecoding.h"

namespace {

// What the program's checks let through: the largest picture a server may
// send (the program's own limit), and the size of what is written back.
constexpr qint64 maxInputBytes = 4 * 1024 * 1024;
constexpr int maxSide = 2048;
constexpr int maxSvgSide = 1024;

enum Status { Decoded = 0, Usage = 1, NoPicture = 2 };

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

// Reads the picture on the standard input, decodes it and writes it to the
// standard output; the status to end with. `loaded`: the image plug-ins are
// loaded already (in a child of the server).
int decodeInput(bool svg, int width, int height, const QByteArray &fault, bool loaded)
{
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
    if (svg && (data.contains("<text") || data.contains("<tspan"))) {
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

namespace DS = VYC::DecoderServer;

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

// In the forked child, before it reads a byte: its limits, its end with the
// server, only the picture and the pipe open (as input and output), its
// own wall-time end. Only one thread ran at the fork: the server's.
[[noreturn]] void decodeInChild(const DS::Request &request, int input, int output, pid_t server)
{
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGCHLD, SIG_DFL);
    const rlimit cpu { rlim_t(DS::childCpuSeconds), rlim_t(DS::childCpuSeconds + 1) };
    const rlimit memory { rlim_t(DS::childAddressSpace), rlim_t(DS::childAddressSpace) };
    const rlimit core { 0, 0 };
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0 || ::setrlimit(RLIMIT_AS, &memory) != 0 || ::setrlimit(RLIMIT_CORE, &core) != 0)
        ::_exit(127);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != server)
        ::_exit(127);
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0)
        ::_exit(127);
    // Everything else: the socket to the program, the server's signal file.
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 2U, ~0U, 0U) != 0)
#endif
    {
        rlimit files {};
        const long last = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY ? long(files.rlim_cur) : 65536;
        for (long fd = 2; fd < last; ++fd)
            ::close(int(fd));
    }
    if (request.wallSeconds > 0)
        ::alarm(request.wallSeconds);
    const QByteArray fault = request.fault == DS::Abort ? QByteArray("--test-abort")
        : request.fault == DS::Hang                     ? QByteArray("--test-hang")
        : request.fault == DS::LyingSize                ? QByteArray("--test-lying-size")
        : request.fault == DS::Flood                    ? QByteArray("--test-flood")
                                                        : QByteArray();
    const bool sizeOk = request.width >= 0 && request.height >= 0 && request.width <= maxSide && request.height <= maxSide;
    const int status = sizeOk ? decodeInput(request.svg != 0, request.width, request.height, fault, true) : Usage;
    ::_exit(status);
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
    QSvgRenderer renderer(QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"><rect width=\"1\" height=\"1\"/></svg>"));
    QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    renderer.render(&painter);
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
    std::map<pid_t, quint32> children;
    struct Waiting
    {
        DS::Request request;
        int input;
        int output;
    };
    std::deque<Waiting> waiting;
    const auto startWaiting = [&] {
        while (int(children.size()) < childrenAtOnce && !waiting.empty()) {
            const Waiting next = waiting.front();
            waiting.pop_front();
            const pid_t pid = ::fork();
            if (pid == 0)
                decodeInChild(next.request, next.input, next.output, self);
            if (pid > 0) {
                children[pid] = next.request.id;
                tell(DS::Started, next.request.id, pid);
            } else {
                tell(DS::Ended, next.request.id, -1);
            }
            ::close(next.input);
            ::close(next.output);
        }
    };

    for (;;) {
        pollfd watched[2] = { { controlFd, POLLIN, 0 }, { childSignals, POLLIN, 0 } };
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (watched[1].revents) {
            signalfd_siginfo info;
            while (::read(childSignals, &info, sizeof info) > 0) {
            }
            int status = 0;
            pid_t pid;
            while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
                const auto it = children.find(pid);
                if (it == children.end())
                    continue;
                tell(DS::Ended, it->second, status);
                children.erase(it);
            }
            startWaiting();
        }
        if (!watched[0].revents)
            continue;
        DS::Request request;
        iovec part { &request, sizeof request };
        alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
        msghdr message {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(controlFd, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            break; // the program is gone
        int files[2] = { -1, -1 };
        int fileCount = 0;
        for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
                continue;
            const int count = int((header->cmsg_len - CMSG_LEN(0)) / sizeof(int));
            for (int i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
                if (fileCount < 2)
                    files[fileCount++] = fd;
                else
                    ::close(fd);
            }
        }
        if (got == sizeof request && request.op == DS::Decode && fileCount == 2 && !(message.msg_flags & MSG_CTRUNC)) {
            waiting.push_back({ request, files[0], files[1] });
            fileCount = 0;
        } else if (got == sizeof request && request.op == DS::Decode) {
            // Its files did not come (none left to take them here): the
            // program hears at once that it has no decoder.
            tell(DS::Ended, request.id, -1);
        } else if (got == sizeof request && request.op == DS::End) {
            for (const auto &child : children) {
                if (child.second == request.id)
                    ::kill(child.first, SIGKILL);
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
        ::kill(child.first, SIGKILL);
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
