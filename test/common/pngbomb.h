#pragma once

#include <QByteArray>
#include <QtEndian>
#include <zlib.h>

// Test pictures that are small on the wire and huge once decoded, for the
// checks that pictures from a server are bounded.
namespace VYC {
namespace Test {

// A PNG of width x height transparent pixels, deflated row by row: some
// hundred kilobytes that decode to width x height x 4 bytes (about one
// thousandth of that on the wire).
inline QByteArray pngBomb(int width, int height)
{
    auto chunk = [](QByteArray &out, const char *type, const QByteArray &data) {
        char length[4];
        qToBigEndian<quint32>(quint32(data.size()), length);
        out.append(length, 4);
        const QByteArray typed = QByteArray(type, 4) + data;
        out += typed;
        char crc[4];
        qToBigEndian<quint32>(quint32(crc32(0L, reinterpret_cast<const Bytef *>(typed.constData()), uInt(typed.size()))), crc);
        out.append(crc, 4);
    };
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

} // namespace Test
} // namespace VYC
