#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>

#include "picturehead.h"

// The containers of PNG and GIF pictures, walked as their decoders read
// them before any decoder sees a byte. Safe on any thread.
namespace VYC {
namespace Pictures {

    // PNG pictures start with it.
    extern const char pngSignature[];

    // What walking a picture's container found.
    struct ContainerWalk
    {
        PictureHead verdict = PictureHead::Incomplete;
        QString why; // when refused
        QSize size; // what the picture declares
        QByteArray drawable; // a PNG without the chunks skipped, when asked for
    };

    // Walks a PNG chunk by chunk, as its decoder does, to its end chunk.
    // Chunks drawing needs are checked against their sizes; the others are
    // skipped (left out of `drawable`) when `skip` is set, and otherwise
    // those that would be unpacked refuse the picture. Incomplete until the
    // end chunk.
    ContainerWalk walkPng(const QByteArray &data, bool skip);

    // The GIF's own bytes are walked block by block to its trailer, as its
    // decoder reads them: each picture in it (a GIF may hold many) lies
    // within maxImageSide per side, and all of them together within
    // maxGifPixels; only the extensions drawing knows (graphic control,
    // application, comment, plain text) may come between. Incomplete until
    // the trailer.
    ContainerWalk walkGif(const QByteArray &data);

} // namespace Pictures
} // namespace VYC
