#pragma once

#include <QByteArray>

// The scans of a JPEG, which its decoder makes a pass over the whole
// picture for each. Safe on any thread.
namespace VYC {
namespace Pictures {

    struct JpegScans
    {
        int count = 0;
        bool complete = false; // the end marker was reached
    };

    // Counted as its decoder finds them; counting stops past `countAbove`.
    JpegScans countJpegScans(const QByteArray &data, int countAbove);

} // namespace Pictures
} // namespace VYC
