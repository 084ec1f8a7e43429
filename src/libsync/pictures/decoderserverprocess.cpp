#include "decoderserverprocess.h"

#include <csignal>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "decoderprotocol.h"

namespace VYC {

DecoderServerProcess::DecoderServerProcess(int control, QObject *parent)
    : QProcess(parent)
    , _control(control)
{
}

void DecoderServerProcess::setupChildProcess()
{
    // Its children get their CPU time and address space from it;
    // the server itself has no core file either.
    const rlimit memory { rlim_t(DecoderServer::childAddressSpace), rlim_t(DecoderServer::childAddressSpace) };
    const rlimit core { 0, 0 };
    if (::setrlimit(RLIMIT_AS, &memory) != 0 || ::setrlimit(RLIMIT_CORE, &core) != 0)
        ::_exit(127);
    // It does not outlive the program, also when the program is
    // killed: the kernel ends it with its parent, and its children
    // with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Its input is its socket to the program; its output goes
    // nowhere and its error output is shut.
    if (::dup2(_control, STDIN_FILENO) < 0)
        ::_exit(127);
    ::close(STDERR_FILENO);
    // Every other file the program has open (sockets, the journal,
    // the keychain's connection) is closed as the server starts; so
    // is the pipe through which Qt learns that it started.
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0)
        return;
#endif
    rlimit files {};
    const long last = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY ? long(files.rlim_cur) : 65536;
    for (long fd = 3; fd < last; ++fd) {
        const int flags = ::fcntl(int(fd), F_GETFD);
        if (flags >= 0)
            ::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

} // namespace VYC
