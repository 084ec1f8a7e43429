#pragma once

#include <QString>

#include "quarnexport.h"

// What the named pipes of the program stand in for on Linux: local sockets
// in a private runtime directory that only this user can enter, and a check
// of the connecting peer's user id, so that no other user of the machine can
// send the program a message or read one of its answers. The peer's user is
// taken from the kernel (SO_PEERCRED), never from the environment.

namespace VYC {
namespace LocalSockets {

// The directory "brennova" in the user's runtime folder, created with mode
// 0700. Empty, with *error set, when it cannot be created or when it exists
// but is not a directory owned by this user with no access for others: then
// no server may be placed there.
QUARN_EXPORT QString privateRuntimeDirectory(QString *error = nullptr);

// The longest path, in bytes of the file system's encoding, that a local
// socket can listen or connect on: the kernel's address keeps it with its
// terminating zero in 108 bytes.
QUARN_EXPORT int maxSocketPathBytes();

// Empty when a server can listen on the path, closed to other users, and a
// client reach it; otherwise the one-line warning to log, naming the path,
// the length it takes and the limit.
QUARN_EXPORT QString socketPathTooLong(const QString &path);

// Whether the process at the other end of a connected local socket runs
// under this process's user id. False when the id cannot be read.
QUARN_EXPORT bool peerIsCurrentUser(qintptr socketDescriptor);

} // namespace LocalSockets
} // namespace VYC
