#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QObject>
#include <QSize>

#include "pictures/decoderpool.h"
#include "pictures/inprocessdecode.h"

namespace VYC {
namespace Test {

// The two ways a picture from a server is drawn here: in this process, by
// the code a picture decoder runs (to see what the decoders do, and what
// they open), and the program's own way, in a picture decoder process of its
// own after the check (avatars, the tray's provider and its app icons,
// action icons).
enum class PictureWay { InProcess, Program };

// Draws `data` shown at `shownAt` as the program would on that way, sent by
// `origin` (none: a decoder of its own); a null image when the picture was
// refused or dropped.
inline QImage drawServerPicture(PictureWay way, const QByteArray &data, const QSize &shownAt, const QString &origin = QString(),
    const QString &what = QStringLiteral("test picture"))
{
    if (way == PictureWay::InProcess)
        return Pictures::decodeImage(data, shownAt, QStringLiteral("test picture"));
    QObject requester;
    QImage drawn;
    bool delivered = false;
    Pictures::decodeImageLater(
        data, shownAt, what, &requester,
        [&](const QImage &image, bool) {
            drawn = image;
            delivered = true;
        },
        origin);
    // The decoder's own budget ends it long before this.
    const QDeadlineTimer deadline(60000);
    while (!delivered && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    return drawn;
}

} // namespace Test
} // namespace VYC
