#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include "syncexport.h"

namespace VYC {
namespace Pictures {

    // Decodes a picture from a server in this process, once
    // checkPictureHead accepts all of it, with one difference: the chunks of
    // a PNG that drawing does not need are left out, whatever they hold, and
    // the rest decoded. It gives a raster picture scaled down to fit drawSize
    // when that is valid; an SVG drawn at drawSize (or its own size fitted
    // into maxSvgSide when none is given), never larger than maxSvgSide. Data
    // over ServerLimits::maxImageBytes, refused, incomplete and undecodable
    // data give a null image and a log line naming `what`, and so does a
    // decoder that fails to allocate memory or throws for any other reason.
    // *isSvg tells whether the data was an SVG. The program itself decodes
    // with decodeImageLater: what a decoder costs is bounded only there.
    SYNC_EXPORT QImage decodeImage(const QByteArray &data, const QSize &drawSize, const QString &what, bool *isSvg = nullptr);

} // namespace Pictures
} // namespace VYC
