#pragma once

// What the bytes of a picture from a server tell, so far.
namespace VYC {
namespace Pictures {

    enum class PictureHead {
        Accepted, // may be decoded
        Incomplete, // more bytes are needed to tell
        Refused, // must not be decoded; a line is logged
    };

} // namespace Pictures
} // namespace VYC
