#pragma once

#include <QImage>
#include <QSize>
#include <QString>

#include <functional>

#include "syncexport.h"

class QNetworkReply;
class QNetworkRequest;
class QObject;

// What the program takes from a server, bounded: a hostile or broken server
// must not make it read, parse or decode more than it can show. Pictures
// (avatars, previews, app and file-type icons) and JSON replies have a byte
// limit; pictures are decoded at a bounded size and SVGs are drawn at the
// size they are shown at, whatever size they declare.
namespace VYC {
namespace ServerLimits {

    // Bytes of one picture from a server.
    constexpr qint64 maxImageBytes = 4 * 1024 * 1024;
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
    // more, so a picture of maxImageBytes has some hundreds.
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
    // Bytes of pictures that may wait for a decoder: as many as of eight
    // pictures of the largest size taken.
    constexpr qint64 maxWaitingDecodeBytes = 8 * maxImageBytes;
    // Bytes of one reply a network job reads into memory, unless its kind
    // says otherwise: JSON and OCS replies (notifications, activities, user
    // status, apps, shares, capabilities ...), status.php, the login flow,
    // thumbnails, WebDAV answers about one item. The largest normal ones are
    // some hundred kilobytes.
    constexpr qint64 maxJsonReplyBytes = 8 * 1024 * 1024;
    // Bytes of one folder listing (PROPFIND of depth 1). It grows with the
    // folder's entries, about 1 KiB each with the properties the sync asks
    // for: this is over a hundred thousand entries.
    constexpr qint64 maxFolderListingBytes = 128 * 1024 * 1024;

    // Asks the server for a reply as it is, not compressed. The network
    // layer would otherwise ask for gzip and deflate itself and unpack a
    // reply whole, whatever it grows to, before any limit sees a byte. Every
    // request whose reply is read into memory carries it (the accounts'
    // access manager adds it); a header the request already has is kept.
    SYNC_EXPORT void askForUncompressedReply(QNetworkRequest *request);

    // Aborts the reply as soon as its body (announced or received) passes
    // maxBytes, and bounds its read buffer so that the network layer holds
    // no more than that either. A reply that comes compressed is refused as
    // soon as its headers arrive: its size tells nothing of what it unpacks
    // to. The reply then ends with an error whose text says so
    // (QNetworkReply::UnknownContentError); one warning names the URL.
    // replyOverLimit tells afterwards. Calling it again for the same reply
    // sets the new limit; 0 lifts it (and leaves the read buffer).
    SYNC_EXPORT void limitReplySize(QNetworkReply *reply, qint64 maxBytes);
    SYNC_EXPORT bool replyOverLimit(const QNetworkReply *reply);
    // The error text of a reply refused for its size.
    SYNC_EXPORT QString replyTooLargeText(qint64 maxBytes);
    // The error text of a reply refused because it came compressed.
    SYNC_EXPORT QString replyCompressedText();
    // The error text of a reply limitReplySize refused, whichever the cause.
    SYNC_EXPORT QString replyRefusedText(const QNetworkReply *reply, qint64 maxBytes);

    // What the first bytes of a picture from a server tell.
    enum class PictureHead {
        Accepted, // may be decoded
        Incomplete, // more bytes are needed to tell
        Refused, // must not be decoded; a line is logged
    };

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
    // whether the data is an SVG.
    SYNC_EXPORT PictureHead checkPictureHead(
        const QByteArray &head, const QString &what, bool svgAtDeclaredSize = false, bool *isSvg = nullptr);

    // Decodes a picture from a server in this process, once
    // checkPictureHead accepts all of it, with one difference: the chunks of
    // a PNG that drawing does not need are left out, whatever they hold, and
    // the rest decoded. It gives a raster picture scaled down to fit drawSize
    // when that is valid; an SVG drawn at drawSize (or its own size fitted
    // into maxSvgSide when none is given), never larger than maxSvgSide. Data
    // over maxImageBytes, refused, incomplete and undecodable data give a
    // null image and a log line naming `what`, and so does a decoder that
    // fails to allocate memory or throws for any other reason. *isSvg tells
    // whether the data was an SVG. The program itself decodes with
    // decodeImageLater: what a decoder costs is bounded only there.
    SYNC_EXPORT QImage decodeImage(const QByteArray &data, const QSize &drawSize, const QString &what, bool *isSvg = nullptr);

    // How the program decodes every picture from a server. The check of
    // checkPictureHead runs first, here; what it accepts is decoded as
    // decodeImage does, in a short-lived process of its own: a child that
    // the program's decoder server (started on first use, and again after
    // it ended) forks for it, which the kernel limits in CPU time and
    // memory, which has no other file open than its input and output and
    // nothing of the program's environment, and which gets the bytes on its
    // input and writes back one flat picture. A picture whose server ends
    // while it decodes is dropped. At most two decoders run at once; other
    // pictures wait for them. A decoder that has not written its picture
    // within the decode budget, counted from its start, is ended; so is one
    // whose requester is gone. `done` gets the image, and whether it was an
    // SVG, on the thread of `context`, once, unless `context` is gone by
    // then; a picture refused, dropped or not decoded gives a null image and
    // one log line. Call it on the application's main thread. A picture that
    // would bring the bytes waiting past maxWaitingDecodeBytes is dropped at
    // once.
    using DecodedImage = std::function<void(const QImage &image, bool isSvg)>;
    SYNC_EXPORT void decodeImageLater(
        const QByteArray &data, const QSize &drawSize, const QString &what, QObject *context, DecodedImage done);

    // The picture decoder's program: beside the program's own, never looked
    // up on the PATH.
    SYNC_EXPORT QString pictureDecoderProgram();

    // For the end of a program: drops the pictures still waiting and takes
    // no more (each later one gets a null image), and ends the decoders at
    // work, waiting up to waitMs for the kernel to have ended each. False
    // when one has not ended by then.
    SYNC_EXPORT bool stopDecoding(int waitMs);

    // The decode budget in milliseconds, the scans a JPEG may have and the
    // cost an SVG may have: the constants above, which tests change to see
    // what the budget does to a picture that takes long.
    struct DecodeLimits
    {
        int budgetMs = decodeBudgetMs;
        int jpegScans = maxJpegScans;
        int svgElements = maxSvgElements;
        int svgStyleRules = maxSvgStyleRules;
        qint64 svgElementRules = maxSvgElementRules;
    };
    SYNC_EXPORT DecodeLimits decodeLimits();
    SYNC_EXPORT void setDecodeLimits(const DecodeLimits &limits);

    // For tests: the picture decoders started from now on abort as soon as
    // they have read their picture, or never end.
    enum class DecoderFault { None, Abort, Hang };
    SYNC_EXPORT DecoderFault decoderFault();
    SYNC_EXPORT void setDecoderFault(DecoderFault fault);

} // namespace ServerLimits
} // namespace VYC
