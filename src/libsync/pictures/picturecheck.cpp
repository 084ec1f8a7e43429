#include "picturecheck.h"

#include <QBuffer>
#include <QImageReader>

#include "containerwalks.h"
#include "jpegscans.h"
#include "picturelimits.h"
#include "svgcheck.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcPictures, "skarvelin.sync.pictures", QtInfoMsg)

Pictures::PictureHead Pictures::checkPicture(
    const QByteArray &head, const QString &what, bool svgAtDeclaredSize, bool *isSvg, QByteArray *drawable)
{
    if (isSvg)
        *isSvg = false;
    // A compressed SVG would unpack to any size: not taken.
    if (head.startsWith("\x1f\x8b")) {
        qCWarning(lcPictures) << "Picture" << what << "refused: compressed data";
        return PictureHead::Refused;
    }
    // A PNG and a GIF are walked before any decoder sees them: reading
    // even the size of a PNG reads every chunk before its pixels.
    const bool png = head.startsWith(QByteArray::fromRawData(pngSignature, 8));
    const bool gif = head.startsWith("GIF87a") || head.startsWith("GIF89a");
    if (png || gif) {
        ContainerWalk walk = png ? walkPng(head, drawable != nullptr) : walkGif(head);
        if (walk.verdict == PictureHead::Refused) {
            qCWarning(lcPictures).noquote() << "Picture" << what << "refused: it is" << walk.why;
            return PictureHead::Refused;
        }
        if (walk.size.width() > maxImageSide || walk.size.height() > maxImageSide) {
            qCWarning(lcPictures) << "Picture" << what << "refused: it declares" << walk.size.width() << "x"
                                      << walk.size.height() << "pixels, more than" << maxImageSide
                                      << "per side";
            return PictureHead::Refused;
        }
        if (walk.verdict == PictureHead::Incomplete || walk.size.isEmpty())
            return PictureHead::Incomplete;
        if (drawable)
            *drawable = png ? walk.drawable : head;
        return PictureHead::Accepted;
    }
    QBuffer buffer;
    buffer.setData(head);
    buffer.open(QIODevice::ReadOnly);
    // No name is given: the format is told by the content alone.
    QImageReader reader(&buffer);
    const QByteArray format = reader.format();
    const bool svg = looksLikeSvg(head) || format == "svg";
    if (isSvg)
        *isSvg = svg;
    if (svg) {
        // Before anything reads it as an SVG, even for its size.
        const SvgCheck check = checkSvg(head);
        if (check.verdict == PictureHead::Refused)
            qCWarning(lcPictures).noquote() << "Picture" << what << "refused: it is an SVG that" << check.why;
        const PictureHead content = check.verdict;
        if (content == PictureHead::Accepted && drawable)
            *drawable = head;
        if (content != PictureHead::Accepted || !svgAtDeclaredSize)
            return content;
    }
    if (!svg) {
        // The formats whose header states the size of what is decoded;
        // a PNG or GIF is told by its signature above.
        static const QByteArrayList taken = { "jpeg", "jpg", "bmp", "webp" };
        if (format.isEmpty())
            return PictureHead::Incomplete;
        if (!taken.contains(format)) {
            qCWarning(lcPictures).noquote() << "Picture" << what << "refused:" << format.toUpper()
                                                << "pictures are not taken from a server";
            return PictureHead::Refused;
        }
    }
    const QSize declared = reader.size();
    if (!declared.isValid() || declared.isEmpty())
        return PictureHead::Incomplete;
    if (declared.width() > maxImageSide || declared.height() > maxImageSide) {
        qCWarning(lcPictures) << "Picture" << what << "refused: it declares" << declared.width() << "x"
                                  << declared.height() << "pixels, more than" << maxImageSide << "per side";
        return PictureHead::Refused;
    }
    if (format == "jpeg" || format == "jpg") {
        // Told only by the whole file, except when there are too many.
        const int limit = decodeLimits().jpegScans;
        const JpegScans scans = countJpegScans(head, limit);
        if (scans.count > limit) {
            qCWarning(lcPictures) << "Picture" << what << "refused: a JPEG of more than" << limit << "scans";
            return PictureHead::Refused;
        }
        if (!scans.complete)
            return PictureHead::Incomplete;
    }
    if (drawable)
        *drawable = head;
    return PictureHead::Accepted;
}

Pictures::PictureHead Pictures::checkPictureHead(
    const QByteArray &head, const QString &what, bool svgAtDeclaredSize, bool *isSvg)
{
    return checkPicture(head, what, svgAtDeclaredSize, isSvg, nullptr);
}

} // namespace VYC
