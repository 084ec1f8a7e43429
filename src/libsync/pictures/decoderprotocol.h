#pragma once

#include <QtGlobal>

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

    enum Op : quint32 {
        // Decode a picture: comes with two files, the picture to read and
        // the pipe to write the decoded picture to.
        Decode = 1,
        // End the child of that request, if it still runs, or drop the
        // request if it waits for one.
        End = 2,
    };
    enum Fault : quint32 { NoFault = 0, Abort = 1, Hang = 2, LyingSize = 3, Flood = 4 };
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
    };

    enum Event : quint32 {
        Started = 1, // value: the child's process id
        Ended = 2, // value: its wait status, or -1 when it could not be forked
        Dropped = 3, // ended before a child was forked for it
    };
    struct Reply
    {
        quint32 event = 0;
        quint32 id = 0;
        qint32 value = 0;
    };

} // namespace DecoderServer
} // namespace VYC
