#include "containerwalks.h"

#include <QHash>

#include <cstring>

#include "picturelimits.h"

namespace VYC {

const char Pictures::pngSignature[] = "\x89PNG\r\n\x1a\n";

namespace {
    quint32 bigEndian32(const uchar *at)
    {
        return (quint32(at[0]) << 24) | (quint32(at[1]) << 16) | (quint32(at[2]) << 8) | quint32(at[3]);
    }

    quint16 littleEndian16(const uchar *at)
    {
        return quint16(at[0] | (at[1] << 8));
    }

    // A chunk's type as a log line names it: its four letters, or its
    // bytes in hexadecimal when they are not letters.
    QString chunkName(const QByteArray &type)
    {
        for (const char c : type) {
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
                return QStringLiteral("0x") + QString::fromLatin1(type.toHex());
        }
        return QString::fromLatin1(type);
    }

    // The chunks of a PNG that drawing it needs, and how many bytes each
    // may have. Everything else is ancillary data: text, colour profiles,
    // dates, frames of an animation the decoder does not play. The decoder
    // reads it whole and unpacks what is compressed (a zTXt, iTXt or iCCP
    // chunk unpacks to megabytes from a few hundred bytes, and the decoder
    // keeps every text it finds), before and after the pixels.
    int pngChunkMaxBytes(const QByteArray &type)
    {
        static const QHash<QByteArray, int> needed = {
            { "IHDR", 13 }, { "PLTE", 768 }, { "IDAT", -1 }, { "IEND", 0 }, { "tRNS", 256 },
            { "gAMA", 4 }, { "cHRM", 32 }, { "sRGB", 1 }, { "sBIT", 4 }, { "bKGD", 6 }, { "pHYs", 9 },
        };
        return needed.value(type, -2);
    }

    // Ancillary chunks whose content the decoder unpacks.
    bool pngChunkIsInflated(const QByteArray &type, const uchar *data, quint32 length)
    {
        if (type == "zTXt" || type == "iCCP")
            return true;
        if (type == "iTXt") {
            // keyword, a zero byte, then the compression flag
            const void *end = std::memchr(data, 0, length);
            if (!end)
                return true; // malformed: taken at its worst
            const quint32 flagAt = quint32(static_cast<const uchar *>(end) - data) + 1;
            return flagAt >= length || data[flagAt] != 0;
        }
        return false;
    }
}

Pictures::ContainerWalk Pictures::walkPng(const QByteArray &data, bool skip)
{
    ContainerWalk walk;
    auto refuse = [&walk](const QString &why) {
        walk.verdict = PictureHead::Refused;
        walk.why = why;
        walk.drawable.clear();
        return walk;
    };
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    const qint64 size = data.size();
    qint64 pos = 8;
    int chunks = 0;
    int ancillary = 0;
    if (skip)
        walk.drawable = data.left(8);
    while (pos + 8 <= size) {
        const quint32 length = bigEndian32(bytes + pos);
        const QByteArray type(data.constData() + pos + 4, 4);
        if (length > 0x7FFFFFFFu)
            return refuse(QStringLiteral("a PNG chunk declares %1 bytes").arg(length));
        if (++chunks > maxPngChunks)
            return refuse(QStringLiteral("a PNG of more than %1 chunks").arg(maxPngChunks));
        const qint64 end = pos + 12 + qint64(length);
        if (end > size)
            return walk; // the rest of the chunk is to come
        const uchar *content = bytes + pos + 8;
        if (chunks == 1) {
            if (type != "IHDR" || length != 13)
                return refuse(QStringLiteral("a PNG that does not begin with its header"));
            walk.size = QSize(int(qMin<quint32>(bigEndian32(content), 0x7FFFFFFF)),
                int(qMin<quint32>(bigEndian32(content + 4), 0x7FFFFFFF)));
        }
        const int maxBytes = pngChunkMaxBytes(type);
        const bool critical = (uchar(type.at(0)) & 0x20) == 0;
        if (maxBytes == -2 && critical) {
            // The decoder stops at a critical chunk it does not know.
            return refuse(QStringLiteral("a PNG holding the unknown chunk %1").arg(chunkName(type)));
        }
        if (maxBytes >= 0 && length > quint32(maxBytes))
            return refuse(QStringLiteral("a PNG whose %1 chunk has %2 bytes").arg(chunkName(type)).arg(length));
        if (maxBytes == -2) {
            if (!skip) {
                if (pngChunkIsInflated(type, content, length))
                    return refuse(QStringLiteral("a PNG holding a %1 chunk, which would be unpacked")
                                      .arg(chunkName(type)));
                if (++ancillary > maxPngAncillaryChunks)
                    return refuse(QStringLiteral("a PNG of more than %1 chunks drawing does not need")
                                      .arg(maxPngAncillaryChunks));
            }
        } else if (skip) {
            walk.drawable.append(data.constData() + pos, int(end - pos));
        }
        pos = end;
        if (type == "IEND") {
            walk.verdict = PictureHead::Accepted;
            return walk;
        }
    }
    return walk;
}

Pictures::ContainerWalk Pictures::walkGif(const QByteArray &data)
{
    ContainerWalk walk;
    auto refuse = [&walk](const QString &why) {
        walk.verdict = PictureHead::Refused;
        walk.why = why;
        return walk;
    };
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    const qint64 size = data.size();
    if (size < 13)
        return walk;
    walk.size = QSize(littleEndian16(bytes + 6), littleEndian16(bytes + 8));
    qint64 pos = 13;
    if (bytes[10] & 0x80)
        pos += 3 * (qint64(2) << (bytes[10] & 7));
    // Sub-blocks: a length byte and that many bytes, to a zero length.
    auto skipSubBlocks = [bytes, size](qint64 at) -> qint64 {
        while (at < size) {
            const int length = bytes[at];
            at += 1 + length;
            if (length == 0)
                return at;
        }
        return -1;
    };
    qint64 pixels = 0;
    int blocks = 0;
    while (pos < size) {
        if (++blocks > maxGifBlocks)
            return refuse(QStringLiteral("a GIF of more than %1 blocks").arg(maxGifBlocks));
        const uchar kind = bytes[pos];
        if (kind == 0x3B) {
            walk.verdict = PictureHead::Accepted;
            return walk;
        }
        if (kind == 0x21) {
            if (pos + 2 > size)
                return walk;
            const uchar label = bytes[pos + 1];
            if (label != 0xF9 && label != 0xFF && label != 0xFE && label != 0x01)
                return refuse(QStringLiteral("a GIF holding the unknown extension %1").arg(label, 2, 16, QLatin1Char('0')));
            pos = skipSubBlocks(pos + 2);
            if (pos < 0)
                return walk;
            continue;
        }
        if (kind != 0x2C)
            return refuse(QStringLiteral("a GIF holding the unknown block %1").arg(kind, 2, 16, QLatin1Char('0')));
        if (pos + 11 > size)
            return walk;
        const int width = littleEndian16(bytes + pos + 5);
        const int height = littleEndian16(bytes + pos + 7);
        if (width > maxImageSide || height > maxImageSide)
            return refuse(QStringLiteral("a GIF holding a picture of %1 x %2 pixels").arg(width).arg(height));
        pixels += qint64(width) * height;
        if (pixels > maxGifPixels)
            return refuse(QStringLiteral("a GIF of more than %1 pixels in all its pictures").arg(maxGifPixels));
        const uchar flags = bytes[pos + 9];
        pos += 10;
        if (flags & 0x80)
            pos += 3 * (qint64(2) << (flags & 7));
        pos = pos + 1 <= size ? skipSubBlocks(pos + 1) : -1; // after the code size
        if (pos < 0)
            return walk;
    }
    return walk;
}

} // namespace VYC
