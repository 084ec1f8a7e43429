#pragma once

#include <QString>

#include "quarnexport.h"

// Launch at login, standing in for the per-user and machine-wide "Run"
// entries: an XDG autostart entry "<appName>.desktop" in the user's
// autostart folder ($XDG_CONFIG_HOME/autostart) and, read only, in the
// autostart folders of $XDG_CONFIG_DIRS (by default /etc/xdg/autostart).
// An entry marked Hidden=true counts as absent, as session managers treat it.

namespace VYC {
namespace Utility {

QUARN_EXPORT bool hasLaunchOnStartup(const QString &appName);
// Whether a machine-wide entry starts the program for every user.
QUARN_EXPORT bool hasSystemLaunchOnStartup(const QString &appName);
// Writes the user's entry starting the running program, or removes it.
// guiName is the name a session manager shows for the entry.
QUARN_EXPORT void setLaunchOnStartup(const QString &appName, const QString &guiName, bool enable);

} // namespace Utility
} // namespace VYC
