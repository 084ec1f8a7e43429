#include "inprocessdecode.h"

#include <new>

#include "picturecheck.h"
#include "picturedecoding.h"
#include "picturelimits.h"
#include "serverlimits.h"

namespace VYC {

namespace {
    // decodeImage once the picture is known to be complete and taken.
    QImage decodeDrawable(const QByteArray &data, bool svg, const QSize &drawSize, const QString &what)
    {
        QString why;
        const QImage image = PictureDecoding::decodeAccepted(data, svg, drawSize, Pictures::maxSvgSide, &why);
        if (image.isNull())
            qCWarning(lcPictures).noquote() << "Picture" << what << why;
        return image;
    }
}

QImage Pictures::decodeImage(const QByteArray &data, const QSize &drawSize, const QString &what, bool *isSvg)
{
    if (isSvg)
        *isSvg = false;
    if (data.size() > ServerLimits::maxImageBytes) {
        qCWarning(lcPictures) << "Picture" << what << "refused:" << data.size() << "bytes, more than" << ServerLimits::maxImageBytes;
        return {};
    }
    // A decoder may run out of memory (Qt's containers then throw), or
    // throw for a reason of its own: it is this picture that fails, never
    // the program. Nothing is logged while memory may still be short.
    bool failed = false;
    QImage image;
    try {
        bool svg = false;
        QByteArray drawable;
        switch (checkPicture(data, what, false, &svg, &drawable)) {
        case PictureHead::Refused:
            return {};
        case PictureHead::Incomplete:
            qCWarning(lcPictures) << "Picture" << what << "refused: no known format and readable size, or cut short";
            return {};
        case PictureHead::Accepted:
            break;
        }
        if (isSvg)
            *isSvg = svg;
        image = decodeDrawable(drawable, svg, drawSize, what);
    } catch (const std::bad_alloc &) {
        failed = true;
    } catch (...) {
        failed = true;
    }
    if (failed) {
        image = QImage();
        qCWarning(lcPictures) << "Picture" << what << "dropped: its decoder failed, out of memory or otherwise";
        if (isSvg)
            *isSvg = false;
    }
    return image;
}

} // namespace VYC
