#pragma once

#include <QRect>

#include "quarnexport.h"

// What the tray asks of the desktop around it. There is no fixed taskbar to
// measure here, so its rectangle is unknown; whether the tray is dark is
// read from the settings store (HKEY_CURRENT_USER,
// "Software\Microsoft\Windows\CurrentVersion\Themes\Personalize",
// "SystemUsesLightTheme"), where an administrator or a test may set it.

namespace VYC {
namespace Utility {

// A null rectangle: the taskbar's place is not known.
QUARN_EXPORT QRect getTaskbarDimensions();
// Dark unless the store says the tray uses a light theme (value 1).
QUARN_EXPORT bool hasDarkSystray();

} // namespace Utility
} // namespace VYC
