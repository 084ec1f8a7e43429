#pragma once

#include <QObject>

#include "quarnexport.h"

// The cloud-files stand-in's request socket: a running program that
// connected a sync root takes the system's fetch and cancel requests from
// the small tool brennova-cfemu ("hydrate PATH", "cancel PATH", one line
// each, answered with "ok" or "error TEXT"). The socket is "cfemu" in the
// user's private runtime folder and serves the same user only. Each request
// runs on a thread of its own, as the system's requests would.
namespace VYC {
namespace CloudFiles {

// Starts the server on the calling thread (which must run an event loop)
// once per process; false when it cannot listen.
QUARN_EXPORT bool startRequestServer();
QUARN_EXPORT void stopRequestServer();

// The name of the socket in the private runtime folder.
QUARN_EXPORT QString requestServerName();

} // namespace CloudFiles
} // namespace VYC
