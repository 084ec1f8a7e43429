#pragma once

#include <QString>

#include <functional>

#include "syncexport.h"

// Pictures from a server that were dropped lately (refused, or their
// decoder failed or ran out of its budget), by account and address, for
// every window that asks for them. A window asks again for a picture that
// failed (an icon as soon as it is laid out again, every time a menu
// opens, each check of the account), and the same bytes would cost a
// decoder's whole budget once more and hold up the pictures behind it.
// Kept for a while only: a server may mend its picture. Used on the main
// thread only.
namespace VYC {
namespace Pictures {

    // How long a dropped picture is not asked for again.
    constexpr qint64 droppedPictureMemoryMs = 5 * 60 * 1000;

    SYNC_EXPORT bool droppedLately(const QString &accountId, const QString &address);
    SYNC_EXPORT void rememberDropped(const QString &accountId, const QString &address);
    SYNC_EXPORT void forgetDroppedPictures();

    // For tests: the clock (milliseconds) the memory goes by; none sets
    // the monotonic clock back.
    SYNC_EXPORT void setDroppedPictureClock(std::function<qint64()> clock);

} // namespace Pictures
} // namespace VYC
