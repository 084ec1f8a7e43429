#pragma once

#include <QtGlobal>

#include "serverlimits.h"
#include "syncexport.h"

// What a picture from a server may be and cost: a hostile or broken server
// must not make the program parse or decode more than it can show. The
// bytes of one picture are a limit on its reply (ServerLimits::maxImageBytes);
// these bound what is in them. Pictures are decoded at a bounded size and
// SVGs are drawn at the size they are shown at, whatever size they declare.
namespace VYC {
namespace Pictures {

    // Pixels per side a raster picture may declare; a larger one is not
    // decoded (it would take width x height x 4 bytes before scaling).
    constexpr int maxImageSide = 2048;
    // Pixels per side an SVG is drawn at, at most.
    constexpr int maxSvgSide = 1024;
    // Scans of one JPEG. The decoder makes a pass over the whole picture for
    // each scan, however few bytes the scan takes: a file of a few megabytes
    // can hold a hundred thousand of them and keep it busy for a minute.
    // Encoders write one scan per colour component (or one for all) for a
    // sequential picture and about ten for a progressive one, rarely more than
    // twenty. A hundred leaves room for any real picture, and a hundred scans
    // of the largest picture taken decode well within the decode budget.
    constexpr int maxJpegScans = 100;
    // Chunks of one PNG. Encoders write the pixels in chunks of 8 KiB or
    // more, so a picture of the largest size taken has some hundreds.
    constexpr int maxPngChunks = 10000;
    // Chunks of one PNG that drawing it does not need (text, dates and the
    // like), where the picture goes to a decoder as it is.
    constexpr int maxPngAncillaryChunks = 64;
    // Blocks of one GIF (pictures and extensions), and the pixels of all
    // the pictures it holds together: sixteen of the largest size taken.
    constexpr int maxGifBlocks = 10000;
    constexpr qint64 maxGifPixels = qint64(16) * maxImageSide * maxImageSide;
    // What drawing an SVG costs. Each element is a node the drawing walks
    // (an element a <use> draws again counts again), and each node is
    // matched against every style rule of the document: real icons and
    // avatars have some hundreds of elements and a few dozen rules. These
    // bounds keep the drawing of any SVG taken well within the decode
    // budget.
    constexpr int maxSvgElements = 20000;
    constexpr int maxSvgStyleRules = 2000;
    constexpr qint64 maxSvgElementRules = 2000000;
    // Milliseconds a picture's decoder may take, from its start: time for
    // the decoder to start and to decode a picture of the largest size
    // taken, also on a loaded machine. One that takes longer has something
    // else in it; its decoder is ended and the picture dropped. While a
    // picture waits for a decoder, its time does not run.
    constexpr int decodeBudgetMs = 3000;
    // Milliseconds a decoder that drew a small picture waits for the next
    // one of the same origin before it ends: the pictures of a window that
    // opens come within it.
    constexpr int decoderIdleMs = 2000;
    // Bytes of pictures that may wait for a decoder: as many as of eight
    // pictures of the largest size taken.
    constexpr qint64 maxWaitingDecodeBytes = 8 * ServerLimits::maxImageBytes;

    // The decode budget in milliseconds, the scans a JPEG may have, the cost
    // an SVG may have and how long a decoder waits for its next picture: the
    // constants above, which tests change to see what the budget does to a
    // picture that takes long, or to keep a decoder for the next picture
    // on a machine too busy to send it within the usual time.
    struct DecodeLimits
    {
        int budgetMs = decodeBudgetMs;
        int decoderIdleMs = Pictures::decoderIdleMs;
        int jpegScans = maxJpegScans;
        int svgElements = maxSvgElements;
        int svgStyleRules = maxSvgStyleRules;
        qint64 svgElementRules = maxSvgElementRules;
    };
    SYNC_EXPORT DecodeLimits decodeLimits();
    SYNC_EXPORT void setDecodeLimits(const DecodeLimits &limits);

} // namespace Pictures
} // namespace VYC
