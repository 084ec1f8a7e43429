#pragma once

#include <QString>

#include "quarnexport.h"

// The handler of "zv" links (edit locally). On the original platform the
// installer registers it; here the program registers itself for the current
// user: a desktop entry in $XDG_DATA_HOME/applications whose Exec runs this
// program with the link (%u), made the default for x-scheme-handler/zv in
// $XDG_CONFIG_HOME/mimeapps.list the way `xdg-mime default` writes it. No
// other scheme and no other line of mimeapps.list is touched.

namespace VYC {
namespace Utility {

QUARN_EXPORT void registerUriHandlerForLocalEditing();

// The desktop entry's file name (without directory) that the handler is
// registered under.
QUARN_EXPORT QString uriHandlerDesktopFileName();

} // namespace Utility
} // namespace VYC
