#pragma once

#include <QByteArray>
#include <QString>

#include "picturehead.h"

// Whether an SVG from a server may be drawn: what it holds, and what
// drawing it costs. Used by the picture check; safe on any thread.
namespace VYC {
namespace Pictures {

    // Whether the data starts as an SVG document.
    bool looksLikeSvg(const QByteArray &data);

    struct SvgCheck
    {
        PictureHead verdict = PictureHead::Incomplete;
        QString why; // when refused: "holds ...", "has ...", after "it is an SVG that"
    };

    // Every part of the document must be on the list of what a drawing
    // needs, and its cost within the SVG limits of decodeLimits(). Tells
    // only once the whole document is there, unless a part that is not
    // allowed comes first; a document that is not well-formed is refused.
    SvgCheck checkSvg(const QByteArray &data);

} // namespace Pictures
} // namespace VYC
