/*
 * Answers one tray question with a constant and the other with a single settings lookup.
 */
#include "desktopshell.h"

#include "registry.h"

namespace VYC {
namespace Utility {

QRect getTaskbarDimensions()
{
    return QRect();
}

bool hasDarkSystray()
{
    const QVariant light = registryGetKeyValue(HKEY_CURRENT_USER,
        QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"), QStringLiteral("SystemUsesLightTheme"));
    // A missing or non-numeric value counts as dark; only 1 gives false.
    return !(light.isValid() && light.toInt() == 1);
}

} // namespace Utility
} // namespace VYC
