#pragma once

#include <QString>

#include "quarnexport.h"

// Quick access to a synchronised folder from the file manager, standing in
// for the Explorer "Links" shortcut: a bookmark line "file:///path Name" in
// the GTK bookmarks file ($XDG_CONFIG_HOME/gtk-3.0/bookmarks), which the
// common file managers show in their side pane. Leaves out the folder icon
// file: a file inside the folder would be synchronised to the server.

namespace VYC {
namespace Utility {

// Adds the folder's bookmark unless one for it exists. Only logs failures.
QUARN_EXPORT void setupFavLink(const QString &folder);
// Removes the folder's bookmark. Only logs failures.
QUARN_EXPORT void removeFavLink(const QString &folder);

} // namespace Utility
} // namespace VYC
