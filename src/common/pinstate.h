#pragma once

#include <QObject>

#include "quarnexport.h"

// What the user wants for a path's content in virtual-file mode, and how a
// folder's content is available. Pin states are stored by value in each
// folder's journal, so the numbers never change.
namespace VYC {
Q_NAMESPACE_EXPORT(QUARN_EXPORT)

enum class PinState {
    // No state of its own: the nearest ancestor's state applies. Asked for
    // a whole subtree it also means "mixed".
    Inherited = 0,
    // Content kept on the local disk; the state when nothing is pinned.
    AlwaysLocal = 1,
    // Content kept on the server only.
    OnlineOnly = 2,
    // No preference.
    Unspecified = 3,
    Excluded = 4,
};
Q_ENUM_NS(PinState)

enum class VfsItemAvailability {
    // Every file pinned to the local disk and hydrated.
    AlwaysLocal = 0,
    AllHydrated = 1,
    Mixed = 2,
    AllDehydrated = 3,
    // Pinned online-only and all dehydrated.
    OnlineOnly = 4,
};
Q_ENUM_NS(VfsItemAvailability)
}
