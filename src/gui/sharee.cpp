/*
 * Describes the recipient of a share: a label that tells recipient types apart, and an icon URL
 * coloured for the light or dark scheme. The colour is read when the URL is built, so
 * updateIconUrlColoured has to run again after the scheme changes.
 */
#include "sharee.h"

#include "theme.h"

namespace VYC {

namespace {

QString iconColourForScheme()
{
    return Theme::instance()->darkMode() ? QStringLiteral("white") : QStringLiteral("black");
}

}

Sharee::Sharee(const QString &shareWith, const QString &displayName, Type type, const QString &iconFileName)
    : _shareWith(shareWith)
    , _displayName(displayName)
    , _type(type)
    , _iconFileName(iconFileName)
{
    if (!_iconFileName.isEmpty()) {
        // The image provider adds the colour itself.
        _iconFileName.remove(QStringLiteral("/black"));
        // Removes the colour directory from the path: "theme/white/x.svg" becomes "theme/x.svg".
        _iconFileName.remove(QStringLiteral("/white"));
        _iconColour = iconColourForScheme();
    }
}

QString Sharee::format() const
{
    QString suffix;
    switch (_type) {
    case Group:
        suffix = QStringLiteral(" (group)");
        break;
    case Email:
        suffix = QStringLiteral(" (email)");
        break;
    case Federated:
        suffix = QStringLiteral(" (remote)");
        break;
    case Circle:
        suffix = QStringLiteral(" (circle)");
        break;
    case Room:
        suffix = QStringLiteral(" (conversation)");
        break;
    // Types not listed above show the bare display name.
    default:
        break;
    }
    return _displayName + suffix;
}

void Sharee::setDisplayName(const QString &displayName)
{
    if (_displayName != displayName)
        _displayName = displayName;
}

void Sharee::setType(Type type)
{
    if (_type != type)
        _type = type;
}

void Sharee::setColouredIconEnabled(bool enabled)
{
    if (_colouredIconEnabled == enabled)
        return;
    _colouredIconEnabled = enabled;
    updateIconUrlColoured();
}

bool Sharee::updateIconUrlColoured()
{
    if (_iconFileName.isEmpty() || !_colouredIconEnabled)
        return false;
    _iconColour = iconColourForScheme();
    const QString url = QStringLiteral("image://svgimage-custom-color/") + _iconFileName + QLatin1Char('/') + _iconColour;
    const bool changed = url != _iconUrlColoured;
    _iconUrlColoured = url;
    return changed;
}

}
