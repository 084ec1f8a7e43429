#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QSize>

#include "serverlimits.h"

namespace VYC {
namespace Test {

// The two ways a picture from a server is drawn: by the program's own
// decoder (avatars, the tray's provider, action icons), and by the tray
// window's engine once the reply has passed the check (app icons).
enum class PictureWay { Decoder, Engine };

// Draws `data` as the program would on that way; a null image when the
// picture was refused. `engineScales` has the engine scale it to
// `shownAt`, as an item with a source size does.
inline QImage drawServerPicture(PictureWay way, const QByteArray &data, const QSize &shownAt, bool engineScales = false)
{
    if (way == PictureWay::Decoder)
        return ServerLimits::decodeImage(data, shownAt, QStringLiteral("test picture"));
    if (ServerLimits::checkPictureHead(data, QStringLiteral("test picture"), true) != ServerLimits::PictureHead::Accepted)
        return {};
    QByteArray bytes = data;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (engineScales)
        reader.setScaledSize(shownAt);
    return reader.read();
}

} // namespace Test
} // namespace VYC
