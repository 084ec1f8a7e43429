#pragma once

#include <QByteArray>
#include <QtEndian>

// A JPEG that is small on the wire and slow to decode: a progressive
// picture of `scans` scans in all, a first one of the DC coefficients and
// one tiny scan of the others repeated. The decoder makes a pass over the
// whole picture for each scan, however few bytes it has.
namespace VYC {
namespace Test {

enum class ScanBombShape {
    Plain,
    FillBytes, // each scan marker after a run of 0xFF fill bytes
    ExtraneousBytes, // bytes that are no marker between the scans, which the decoder skips
    RestartMarkers, // parameterless markers between the scans
    FakeEndInComments, // a comment holding an end marker before each scan
    NoEnd, // the last bytes, with the end marker, are missing
};

inline QByteArray jpegScanBomb(int width, int height, int scans, ScanBombShape shape = ScanBombShape::Plain)
{
    auto segment = [](QByteArray &out, quint8 marker, const QByteArray &payload) {
        out.append(char(0xFF)).append(char(marker));
        char length[2];
        qToBigEndian<quint16>(quint16(payload.size() + 2), length);
        out.append(length, 2).append(payload);
    };
    // Entropy-coded bits, a 0xFF byte followed by a stuffed zero, the last
    // byte padded with ones.
    struct Bits
    {
        QByteArray bytes;
        quint32 pending = 0;
        int count = 0;
        void put(quint32 value, int n)
        {
            for (int i = n - 1; i >= 0; --i) {
                pending = (pending << 1) | ((value >> i) & 1);
                if (++count == 8)
                    flushByte();
            }
        }
        void flushByte()
        {
            bytes.append(char(pending & 0xFF));
            if ((pending & 0xFF) == 0xFF)
                bytes.append('\0');
            pending = 0;
            count = 0;
        }
        QByteArray finish()
        {
            if (count > 0)
                put(0xFF, 8 - count);
            return bytes;
        }
    };
    const int blocks = ((width + 7) / 8) * ((height + 7) / 8);

    QByteArray jpeg("\xFF\xD8", 2);
    segment(jpeg, 0xDB, QByteArray(1, '\0') + QByteArray(64, '\1')); // quantisation table 0, all ones
    QByteArray frame(6, '\0');
    frame[0] = 8; // bits per sample
    qToBigEndian<quint16>(quint16(height), frame.data() + 1);
    qToBigEndian<quint16>(quint16(width), frame.data() + 3);
    frame[5] = 1; // one component:
    frame.append("\x01\x11\x00", 3); // id 1, no subsampling, table 0
    segment(jpeg, 0xC2, frame); // progressive
    // DC table 0: one code "0" for a difference of nothing. AC table 0:
    // the fifteen end-of-band runs (symbols 0x00 to 0xE0), four bits each.
    QByteArray dc(1, '\0');
    QByteArray dcCounts(16, '\0');
    dcCounts[0] = 1;
    dc += dcCounts + QByteArray(1, '\0');
    QByteArray ac(1, '\x10');
    QByteArray acCounts(16, '\0');
    acCounts[3] = 15;
    ac += acCounts;
    for (int r = 0; r <= 14; ++r)
        ac.append(char(r << 4));
    segment(jpeg, 0xC4, dc + ac);

    // The first DC scan: every block a difference of nothing.
    segment(jpeg, 0xDA, QByteArray("\x01\x01\x00\x00\x00\x00", 6));
    Bits dcBits;
    for (int b = 0; b < blocks; ++b)
        dcBits.put(0, 1);
    jpeg += dcBits.finish();

    // The repeated scan: all AC coefficients of all blocks nothing, told in
    // end-of-band runs of up to 32767 blocks.
    Bits acBits;
    for (int left = blocks; left > 0;) {
        const int run = qMin(left, 32767);
        int r = 0;
        while ((2 << r) <= run)
            ++r;
        acBits.put(quint32(r), 4);
        acBits.put(quint32(run - (1 << r)), r);
        left -= run;
    }
    const QByteArray acData = acBits.finish();
    QByteArray acScan;
    segment(acScan, 0xDA, QByteArray("\x01\x01\x00\x01\x3F\x00", 6));
    acScan += acData;
    QByteArray before;
    switch (shape) {
    case ScanBombShape::Plain:
    case ScanBombShape::NoEnd:
        break;
    case ScanBombShape::FillBytes:
        before = QByteArray(5, char(0xFF));
        break;
    case ScanBombShape::ExtraneousBytes:
        before = QByteArray("\x12\x34\xFF\x00\x56", 5);
        break;
    case ScanBombShape::RestartMarkers:
        before = QByteArray("\xFF\xD0\xFF\xD1", 4);
        break;
    case ScanBombShape::FakeEndInComments:
        segment(before, 0xFE, QByteArray("\xFF\xD9\xFF\xD9", 4));
        break;
    }
    acScan = before + acScan; // fill bytes run into the scan marker's own 0xFF
    jpeg.reserve(jpeg.size() + acScan.size() * scans + 2);
    for (int s = 1; s < scans; ++s)
        jpeg += acScan;
    if (shape == ScanBombShape::NoEnd)
        return jpeg.left(jpeg.size() - 3);
    jpeg.append("\xFF\xD9", 2);
    return jpeg;
}

} // namespace Test
} // namespace VYC
