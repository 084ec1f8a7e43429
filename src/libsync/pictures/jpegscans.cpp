#include "jpegscans.h"

#include <cstring>

namespace VYC {

// The scans of a JPEG, found as its decoder finds them, from marker to
// marker: a segment is passed over by its length, a scan's coded data
// (after its header) up to the next marker. Between them the decoder
// passes over 0xFF fill bytes, stuffed zeros (0xFF 0x00) and any bytes
// that are no marker, and it takes restart markers as markers without a
// length; so does this. A marker the decoder does not know stops it with
// an error: here it is taken as one without a length, so that no length
// it seems to give hides a scan that follows. Counting stops past
// `countAbove` and at the end marker, where the decoder stops.
Pictures::JpegScans Pictures::countJpegScans(const QByteArray &data, int countAbove)
{
    JpegScans scans;
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    const qint64 size = data.size();
    qint64 pos = 2; // after the start marker
    while (pos < size) {
        const void *ff = std::memchr(bytes + pos, 0xFF, size_t(size - pos));
        if (!ff)
            break;
        qint64 at = static_cast<const uchar *>(ff) - bytes;
        while (at < size && bytes[at] == 0xFF)
            ++at;
        if (at >= size)
            break;
        const uchar marker = bytes[at];
        pos = at + 1;
        if (marker == 0xD9) {
            scans.complete = true;
            break;
        }
        // A stuffed zero, what is no marker the decoder knows, the
        // restart markers and a second start marker have no length.
        if (marker < 0xC0 || (marker >= 0xD0 && marker <= 0xD8))
            continue;
        if (marker == 0xDA && ++scans.count > countAbove)
            break;
        if (pos + 2 > size)
            break;
        // The length counts its own two bytes; a smaller one skips nothing.
        pos += qMax(2, (bytes[pos] << 8) | bytes[pos + 1]);
    }
    return scans;
}

} // namespace VYC
