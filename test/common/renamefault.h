#pragma once

#include <QByteArray>

// The test program's own rename functions stand in for the C library's (for
// the code under test as well as for Qt) and pass every call on, except a
// rename between one chosen folder and the rest of the disk: that fails
// with EXDEV, as it does when another file system is mounted on the folder.
namespace RenameFault {

// `folder` is an absolute path without symbolic links; an empty one ends
// the fault.
void mountedAt(const QByteArray &folder);

// How many renames were refused since the fault was last set.
int refusals();

}
