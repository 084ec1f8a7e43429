#include "serverlimits.h"

#include <QBuffer>
#include <QImageReader>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QPainter>
#include <QSvgRenderer>

#include "abstractnetworkjob.h"
#include "networkutil_p.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcServerLimits, "skarvelin.sync.serverlimits", QtInfoMsg)

namespace {
    const char overLimitProperty[] = "brennovaReplyOverLimit";
    const char limitedProperty[] = "brennovaReplyLimit";

    bool looksLikeSvg(const QByteArray &data)
    {
        const QByteArray head = data.left(4096).trimmed();
        return head.startsWith("<svg") || ((head.startsWith("<?xml") || head.startsWith("<!")) && head.contains("<svg"));
    }

    QSize fitted(QSize size, int maxSide)
    {
        if (size.width() > maxSide || size.height() > maxSide)
            size.scale(maxSide, maxSide, Qt::KeepAspectRatio);
        return size.expandedTo(QSize(1, 1));
    }
}

void ServerLimits::limitReplySize(QNetworkReply *reply, qint64 maxBytes)
{
    if (!reply || reply->property(limitedProperty).isValid())
        return;
    reply->setProperty(limitedProperty, maxBytes);
    auto check = [reply, maxBytes](qint64 received, qint64 total) {
        if (reply->property(overLimitProperty).toBool() || (received <= maxBytes && total <= maxBytes))
            return;
        reply->setProperty(overLimitProperty, true);
        qCWarning(lcServerLimits) << "Reply from" << NetworkUtil::loggableUrl(reply->request().url()) << "is larger than"
                                  << maxBytes << "bytes (" << qMax(received, total) << "announced or received ): refused";
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, check] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            check(0, length.toLongLong());
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, check);
    // What arrived before the limit was set counts too.
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (!reply->isFinished())
        check(reply->bytesAvailable(), length.isValid() ? length.toLongLong() : -1);
}

void ServerLimits::limitJobReplies(AbstractNetworkJob *job, qint64 maxBytes)
{
    // Every reply's first signals reach the job as networkActivity; the
    // redirected and retried requests get replies of their own.
    QObject::connect(job, &AbstractNetworkJob::networkActivity, job, [job, maxBytes] { limitReplySize(job->reply(), maxBytes); });
}

bool ServerLimits::replyOverLimit(const QNetworkReply *reply)
{
    return reply && reply->property(overLimitProperty).toBool();
}

ServerLimits::PictureHead ServerLimits::checkPictureHead(
    const QByteArray &head, const QString &what, bool svgAtDeclaredSize, bool *isSvg)
{
    if (isSvg)
        *isSvg = false;
    // A compressed SVG would unpack to any size: not taken.
    if (head.startsWith("\x1f\x8b")) {
        qCWarning(lcServerLimits) << "Picture" << what << "refused: compressed data";
        return PictureHead::Refused;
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
    if (svg && !svgAtDeclaredSize)
        return PictureHead::Accepted;
    if (!svg) {
        // The formats whose header states the size of what is decoded.
        static const QByteArrayList taken = { "png", "jpeg", "jpg", "gif", "bmp", "webp" };
        if (format.isEmpty())
            return PictureHead::Incomplete;
        if (!taken.contains(format)) {
            qCWarning(lcServerLimits).noquote() << "Picture" << what << "refused:" << format.toUpper()
                                                << "pictures are not taken from a server";
            return PictureHead::Refused;
        }
    }
    const QSize declared = reader.size();
    if (!declared.isValid() || declared.isEmpty())
        return PictureHead::Incomplete;
    if (declared.width() > maxImageSide || declared.height() > maxImageSide) {
        qCWarning(lcServerLimits) << "Picture" << what << "refused: it declares" << declared.width() << "x"
                                  << declared.height() << "pixels, more than" << maxImageSide << "per side";
        return PictureHead::Refused;
    }
    return PictureHead::Accepted;
}

QImage ServerLimits::decodeImage(const QByteArray &data, const QSize &drawSize, const QString &what, bool *isSvg)
{
    if (isSvg)
        *isSvg = false;
    if (data.size() > maxImageBytes) {
        qCWarning(lcServerLimits) << "Picture" << what << "refused:" << data.size() << "bytes, more than" << maxImageBytes;
        return {};
    }
    bool svg = false;
    switch (checkPictureHead(data, what, false, &svg)) {
    case PictureHead::Refused:
        return {};
    case PictureHead::Incomplete:
        qCWarning(lcServerLimits) << "Picture" << what << "refused: no known format and readable size";
        return {};
    case PictureHead::Accepted:
        break;
    }
    if (isSvg)
        *isSvg = svg;

    if (svg) {
        QSvgRenderer renderer;
        if (!renderer.load(data)) {
            qCWarning(lcServerLimits) << "Picture" << what << "is not a readable SVG";
            return {};
        }
        // Drawn at the size it is shown at: what it declares costs nothing.
        const QSize size = fitted(drawSize.isValid() && !drawSize.isEmpty() ? drawSize : renderer.defaultSize(), maxSvgSide);
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        painter.end();
        return image;
    }

    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QImage image;
    if (!reader.read(&image)) {
        qCWarning(lcServerLimits) << "Picture" << what << "is not readable:" << reader.errorString();
        return {};
    }
    // Held at the size it is drawn at, no larger.
    if (drawSize.isValid() && !drawSize.isEmpty() && (image.width() > drawSize.width() || image.height() > drawSize.height()))
        image = image.scaled(drawSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

} // namespace VYC
