#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

// The decoding itself of a picture that the checks on pictures from a
// server have accepted. Compiled into the sync library and into the picture
// decoder, whose short-lived children decode every picture from a server
// for the program; it logs nothing and uses nothing of the library.
namespace VYC {
namespace PictureDecoding {

    // A raster picture scaled down to fit drawSize when that is valid; an
    // SVG drawn at drawSize (or its own size), fitted into maxSvgSide. A
    // null image when it cannot be decoded: *why then says why.
    QImage decodeAccepted(const QByteArray &data, bool svg, const QSize &drawSize, int maxSvgSide, QString *why);

} // namespace PictureDecoding
} // namespace VYC
