#pragma once

#include <QByteArray>

#include <functional>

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

// Runs action once, as the n-th listing of directory that is opened from
// an open handle (fdopendir) from now on is opened: another program's
// change at that very moment. An empty directory forgets the action.
void atListing(const QByteArray &directory, int n, std::function<void()> action);

}
