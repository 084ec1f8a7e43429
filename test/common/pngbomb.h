#pragma once

#include <QByteArray>
#include <QtEndian>
#include <zlib.h>

// Test pictures that are small on the wire and huge once decoded, for the
// checks that pictures from a server are bounded.
namespace VYC {
namespace Test {

// One PNG chunk of the given type and content, with its length and CRC.
inline QByteArray pngChunk(const char *type, const QByteArray &data)
{
    QByteArray out;
    char length[4];
    qToBigEndian<quint32>(quint32(data.size()), length);
    out.append(length, 4);
    const QByteArray typed = QByteArray(type, 4) + data;
    out += typed;
    char crc[4];
    qToBigEndian<quint32>(quint32(crc32(0L, reinterpret_cast<const Bytef *>(typed.constData()), uInt(typed.size()))), crc);
    out.append(crc, 4);
    return out;
}

// A PNG of width x height transparent pixels, deflated row by row: some
// hundred kilobytes that decode to width x height x 4 bytes (about one
// thousandth of that on the wire).
inline QByteArray pngBomb(int width, int height)
{
    const auto chunk = [](QByteArray &out, const char *type, const QByteArray &data) { out += pngChunk(type, data); };
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray header(13, '\0');
    qToBigEndian<quint32>(quint32(width), header.data());
    qToBigEndian<quint32>(quint32(height), header.data() + 4);
    header[8] = 8; // bits per channel
    header[9] = 6; // RGBA
    chunk(png, "IHDR", header);
    z_stream zs {};
    deflateInit(&zs, Z_BEST_COMPRESSION); // the most a byte on the wire can unpack to
    QByteArray row(1 + width * 4, '\0');
    QByteArray compressed;
    char buffer[65536];
    for (int y = 0; y <= height; ++y) {
        const bool last = y == height;
        zs.next_in = last ? nullptr : reinterpret_cast<Bytef *>(row.data());
        zs.avail_in = last ? 0 : uInt(row.size());
        do {
            zs.next_out = reinterpret_cast<Bytef *>(buffer);
            zs.avail_out = sizeof buffer;
            deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
            compressed.append(buffer, int(sizeof buffer - zs.avail_out));
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    chunk(png, "IDAT", compressed);
    chunk(png, "IEND", QByteArray());
    return png;
}

// An ICO file of one entry whose directory declares 256 x 256 pixels (a
// zero byte for each side) and which holds the given PNG, of whatever size.
inline QByteArray icoHolding(const QByteArray &png)
{
    QByteArray ico(6 + 16, '\0');
    qToLittleEndian<quint16>(1, ico.data() + 2); // an icon
    qToLittleEndian<quint16>(1, ico.data() + 4); // one entry
    char *entry = ico.data() + 6;
    qToLittleEndian<quint16>(1, entry + 4); // planes
    qToLittleEndian<quint16>(32, entry + 6); // bits per pixel
    qToLittleEndian<quint32>(quint32(png.size()), entry + 8);
    qToLittleEndian<quint32>(quint32(ico.size()), entry + 12); // offset of the PNG
    return ico + png;
}

// An SVG of 20 x 20 whose <image> holds the given PNG, of whatever size,
// as a data: URL.
inline QByteArray svgHolding(const QByteArray &png)
{
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"20\" height=\"20\">"
           "<rect width=\"20\" height=\"20\" fill=\"#00ff00\"/>"
           "<image x=\"0\" y=\"0\" width=\"20\" height=\"20\" xlink:href=\"data:image/png;base64,"
        + png.toBase64() + "\"/></svg>";
}

// An SVG of 20 x 20 whose <image> names a local file.
inline QByteArray svgNaming(const QByteArray &path)
{
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"20\" height=\"20\">"
           "<rect width=\"20\" height=\"20\" fill=\"#00ff00\"/>"
           "<image x=\"0\" y=\"0\" width=\"20\" height=\"20\" xlink:href=\""
        + path + "\"/></svg>";
}

inline QByteArray zlibCompressed(const QByteArray &data)
{
    uLongf size = compressBound(uLong(data.size()));
    QByteArray out(int(size), '\0');
    compress2(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(data.constData()),
        uLong(data.size()), Z_BEST_COMPRESSION);
    out.resize(int(size));
    return out;
}

// The content of a text chunk that unpacks to `unpacked` bytes: zTXt, or
// iTXt with its compression flag set (or not, and then as it is).
inline QByteArray zTxt(int unpacked)
{
    return QByteArray("Comment\0\0", 9) + zlibCompressed(QByteArray(unpacked, 'a'));
}
inline QByteArray iTxt(int unpacked, bool compressed)
{
    const QByteArray text(unpacked, 'a');
    return QByteArray("Comment\0", 8) + (compressed ? QByteArray("\1\0", 2) : QByteArray("\0\0", 2)) + QByteArray("\0\0", 2)
        + (compressed ? zlibCompressed(text) : text);
}
// An ICC profile chunk that unpacks to `unpacked` bytes.
inline QByteArray iCcp(int unpacked)
{
    return QByteArray("icc\0\0", 5) + zlibCompressed(QByteArray(unpacked, '\0'));
}

// The PNG with the chunks put right after its header (before its pixels)
// or right before its end chunk (after them), where decoders read text too.
inline QByteArray pngWithChunks(const QByteArray &png, const QByteArray &chunks, bool afterPixels = false)
{
    const int headerEnd = 8 + 12 + 13;
    if (!afterPixels)
        return png.left(headerEnd) + chunks + png.mid(headerEnd);
    return png.left(png.size() - 12) + chunks + png.right(12);
}

// A GIF of width x height in two colours (black, green), all green, in as
// many frames as asked, each as large as the screen unless frameSide says
// otherwise; `between` goes before the first frame.
inline QByteArray gif(int width, int height, int frames = 1, int frameSide = 0, const QByteArray &between = QByteArray())
{
    QByteArray out("GIF89a", 6);
    char screen[7] = { 0, 0, 0, 0, char(0x80), 0, 0 }; // a colour table of two
    qToLittleEndian<quint16>(quint16(width), screen);
    qToLittleEndian<quint16>(quint16(height), screen + 2);
    out.append(screen, 7);
    out.append("\x00\x00\x00\x00\xff\x00", 6);
    out += between;
    // The pixels: a clear code before each so that codes stay 3 bits.
    const int fw = frameSide ? frameSide : width;
    const int fh = frameSide ? frameSide : height;
    QByteArray codes;
    quint32 bits = 0;
    int count = 0;
    auto put = [&](quint32 code) {
        bits |= code << count;
        count += 3;
        while (count >= 8) {
            codes.append(char(bits & 0xFF));
            bits >>= 8;
            count -= 8;
        }
    };
    const qint64 pixels = frameSide ? 1 : qint64(fw) * fh; // a large frame: one pixel, the rest left out
    for (qint64 i = 0; i < pixels; ++i) {
        put(4);
        put(1);
    }
    put(5);
    if (count > 0)
        codes.append(char(bits & 0xFF));
    for (int f = 0; f < frames; ++f) {
        char descriptor[10] = { 0x2C, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
        qToLittleEndian<quint16>(quint16(fw), descriptor + 5);
        qToLittleEndian<quint16>(quint16(fh), descriptor + 7);
        out.append(descriptor, 10);
        out.append(char(2)); // the code size
        for (int at = 0; at < codes.size(); at += 255) {
            const QByteArray block = codes.mid(at, 255);
            out.append(char(block.size())).append(block);
        }
        out.append(char(0));
    }
    out.append(char(0x3B));
    return out;
}

} // namespace Test
} // namespace VYC
