#pragma once

#include <QString>
#include <QtGlobal>

// The test program's own read, pread and pread64 stand in for the C
// library's (for the code under test as well as for Qt) and pass every call
// on; while a file is watched, each read of it is counted by whether the
// process's main thread, the one the engine lives on in the tests, made it,
// and the bytes they returned are added up.
// Reads that bypass the C library's entry points (a raw system call, a
// memory mapping) are not seen.
namespace FileReadThreads {

struct Counts
{
    int onMainThread = 0;
    int onOtherThreads = 0;
    qint64 bytes = 0; // read by all of them
};

// Starts counting afresh the reads of the file now at path (its device and
// inode, so the name may change meanwhile); false when it cannot be looked at.
bool watch(const QString &path);

// Stops counting; the reads since watch().
Counts stop();

}
