#pragma once

#include <QStringList>

// The test program's own open, openat and fopen stand in for the C
// library's (for the code under test as well as for Qt and every library
// it loads) and pass every call on; while recording, each path that any
// thread of the process asks to open is noted, whether or not the open
// succeeds. Calls that bypass the C library's entry points (a raw system
// call) are not seen.
namespace FileOpenRecorder {

// Starts recording afresh.
void start();

// Stops recording; the paths asked for since start(), in order.
QStringList stop();

}
