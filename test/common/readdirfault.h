#pragma once

#include <QByteArray>

// The test program's own readdir stands in for the C library's (for the
// code under test as well as for Qt) and passes every call on, except in
// one chosen directory: there it hands out the first real entry and then
// fails with EIO, as a disk that breaks down in the middle of a listing.
namespace ReaddirFault {

// `directory` is an absolute path without symbolic links; an empty one
// ends the fault.
void failAfterFirstEntry(const QByteArray &directory);

// How often the fault struck since it was last set (ending it keeps the count).
int failures();

}
