#pragma once

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include "picturehead.h"
#include "syncexport.h"

namespace VYC {

// Lines about pictures from a server: each names the picture, and why it
// was refused or dropped.
Q_DECLARE_LOGGING_CATEGORY(lcPictures)

namespace Pictures {

    // The check every picture from a server passes before anything decodes
    // it, or reads its size. Its format is told by its content, never by its
    // name or type, and must be one whose header states the size that is
    // really decoded: PNG (walked chunk by chunk to its end chunk, as its
    // decoder would: the chunks drawing needs within their sizes, at most
    // maxPngChunks, and at most maxPngAncillaryChunks others, none of them
    // one the decoder would unpack: compressed text or a colour profile),
    // JPEG (of no more than maxJpegScans scans; it is Incomplete until its
    // end marker), GIF (walked block by block to its trailer: known blocks
    // only, at most maxGifBlocks, each picture in it within maxImageSide
    // per side and all within maxGifPixels), BMP, WebP, or an uncompressed
    // SVG of no more than maxSvgElements elements (counting those a <use>
    // draws again), maxSvgStyleRules style rules and maxSvgElementRules
    // elements times rules, all of whose parts
    // are on the list of what a drawing needs (the XML declaration and no
    // other processing instruction, no DOCTYPE, shape, text, paint and
    // grouping elements with their geometry and presentation attributes,
    // links and url() only to "#id", CSS without at-rules); anything else in
    // it is refused, and it is Incomplete until the whole document is there,
    // unless a part that is not allowed comes first. Containers of other
    // pictures (ICO and CUR, whose directory may say 256 x 256 over an
    // embedded PNG of any size, and the like) and unknown data are refused,
    // and so is a raster picture that declares more than maxImageSide per
    // side, or an SVG that does when svgAtDeclaredSize (the decoder draws
    // it at the size it declares). The log line names `what`. *isSvg tells
    // whether the data is an SVG. Safe on any thread; its cost grows with
    // the bytes.
    SYNC_EXPORT PictureHead checkPictureHead(
        const QByteArray &head, const QString &what, bool svgAtDeclaredSize = false, bool *isSvg = nullptr);

    // The same check, for what is decoded next: with `drawable` given, the
    // chunks of a PNG that drawing does not need are left out of what it
    // gets rather than refuse the picture.
    PictureHead checkPicture(
        const QByteArray &head, const QString &what, bool svgAtDeclaredSize, bool *isSvg, QByteArray *drawable);

} // namespace Pictures
} // namespace VYC
