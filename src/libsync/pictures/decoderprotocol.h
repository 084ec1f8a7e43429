#pragma once

#include <QtGlobal>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include <sys/socket.h>

namespace VYC {

// What the program and its decoder server say to each other over their
// socket (of packets: one message each, in the byte order of the machine).
namespace DecoderServer {

    // The limits of each child the server forks to decode a picture, set
    // before it reads a byte: CPU seconds (a picture of the largest size
    // taken decodes in a small part of one; the kernel ends the child at the
    // soft limit), and address space (the largest picture taken, 16 MiB as
    // pixels, with room for the decoder and the libraries it has loaded).
    constexpr long childCpuSeconds = 2;
    constexpr long childAddressSpace = 512L * 1024 * 1024;
    // Children that decode at once: one for every two of the machine's
    // cores, between these bounds (the program names the number on the
    // server's command line, after "--serve"). Pictures are small: a few
    // keep up with a tray full of them and leave the rest of the machine
    // to the sync. The server keeps the pictures it was handed beyond
    // these and forks a child for the next as soon as one has ended: the
    // program need not be asked in between.
    constexpr int minChildren = 2;
    constexpr int maxChildren = 8;
    inline int childrenFor(int cores) { return qBound(minChildren, cores / 2, maxChildren); }

    // A child that decoded a small picture well may decode the next
    // picture of the same group (pictures from one account: one server
    // and one user, which could send any of those bytes itself), one after
    // the other: forking and warming a process costs many times what
    // decoding an icon does. Each picture has the CPU time above on top of
    // what the child spent before it; a child that spent more than this
    // (milliseconds), decoded this many, found no picture, drew a larger
    // one or waited for the next picture longer than its last picture's
    // request says ends, and the next picture gets a new child.
    constexpr long reusedChildCpuMs = 500;
    constexpr int picturesPerChild = 64;
    // Pictures no larger than these (bytes read, pixels written) leave
    // their child for the next.
    constexpr qint64 reusedChildInputBytes = 256 * 1024;
    constexpr qint64 reusedChildPixels = 256 * 256;
    // Such a child's hard CPU limit: what it may spend before its last
    // picture, that picture's own time, and the kernel's second of grace.
    constexpr long reusedChildCpuSeconds = (reusedChildCpuMs + 999) / 1000 + childCpuSeconds + 1;

    enum Op : quint32 {
        // Decode a picture: comes with two files, the picture to read and
        // the pipe to write the decoded picture to.
        Decode = 1,
        // End the child of that request, if it still runs, or drop the
        // request if it waits for one.
        End = 2,
    };
    // For tests: a child that fails in one of these ways, or a server
    // that stops as it is handed the picture.
    enum Fault : quint32 {
        NoFault = 0,
        Abort = 1,
        Hang = 2,
        LyingSize = 3,
        Flood = 4,
        // It says it goes on after every picture, whatever it decoded and
        // spent; it spends a third of a second of CPU time on each picture
        // as well; it tells the end of each picture twice; it tells the end
        // of its last picture again as it takes the next. A child handed
        // one picture that tells twice or late does so for the rest of its
        // life.
        GoesOnAlways = 5,
        BusyGoesOn = 6,
        ReportsTwice = 7,
        ReportsStale = 8,
        StopsServer = 9,
        // It forks, and what it forked forks again, each fork taking a name
        // made of "decfork" and the child's process id and sleeping for
        // good; then it decodes its picture.
        Forks = 10,
    };
    struct Request
    {
        quint32 op = 0;
        quint32 id = 0;
        quint32 svg = 0;
        qint32 width = 0;
        qint32 height = 0;
        quint32 fault = NoFault;
        // Wall-time seconds after which the child ends itself, whatever the
        // program does.
        quint32 wallSeconds = 0;
        // The picture's group (above); 0: a child of its own. Milliseconds
        // its child may then wait for the next picture of the group.
        quint32 group = 0;
        quint32 idleMs = 0;
        // Set by the server as it hands the picture to a child that may go
        // on: the child's word on how the picture ended carries it, so that
        // a word sent before the child had the picture is not taken for it.
        quint32 token = 0;
    };

    enum Event : quint32 {
        Started = 1, // value: the child's process id
        Ended = 2, // value: its wait status, or -1 when it could not be forked
        Dropped = 3, // ended before a child was forked for it
        // Its child was ended for saying what it was not asked (a word on
        // another picture) while it held this one, which may go to another
        // child; value: the child's wait status.
        Again = 4,
    };
    struct Reply
    {
        quint32 event = 0;
        quint32 id = 0;
        qint32 value = 0;
    };

    // Sends one request on a socket of packets, with the files named (at
    // most two) passed along; whether it went whole.
    inline bool sendRequest(int socket, const Request &request, std::initializer_list<int> files, int flags = 0)
    {
        if (socket < 0 || files.size() > 2)
            return false;
        iovec part { const_cast<Request *>(&request), sizeof request };
        msghdr header {};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
        if (files.size() > 0) {
            header.msg_control = control;
            header.msg_controllen = CMSG_SPACE(files.size() * sizeof(int));
            cmsghdr *rights = CMSG_FIRSTHDR(&header);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN(files.size() * sizeof(int));
            std::memcpy(CMSG_DATA(rights), files.begin(), files.size() * sizeof(int));
        }
        for (;;) {
            const ssize_t sent = ::sendmsg(socket, &header, MSG_NOSIGNAL | flags);
            if (sent < 0 && errno == EINTR)
                continue;
            return sent == ssize_t(sizeof request);
        }
    }

} // namespace DecoderServer
} // namespace VYC
