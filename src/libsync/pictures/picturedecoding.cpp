#include "picturedecoding.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>

namespace VYC {

namespace {
    QSize fitted(QSize size, int maxSide)
    {
        if (size.width() > maxSide || size.height() > maxSide)
            size.scale(maxSide, maxSide, Qt::KeepAspectRatio);
        return size.expandedTo(QSize(1, 1));
    }
}

QImage PictureDecoding::decodeAccepted(const QByteArray &data, bool svg, const QSize &drawSize, int maxSvgSide, QString *why)
{
    if (svg) {
        QSvgRenderer renderer;
        if (!renderer.load(data)) {
            *why = QStringLiteral("is not a readable SVG");
            return {};
        }
        // Drawn at the size it is shown at: what it declares costs nothing.
        const QSize size = fitted(drawSize.isValid() && !drawSize.isEmpty() ? drawSize : renderer.defaultSize(), maxSvgSide);
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        if (image.isNull()) {
            *why = QStringLiteral("dropped: no memory to draw it");
            return {};
        }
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
        *why = QStringLiteral("is not readable: ") + reader.errorString();
        return {};
    }
    // Held at the size it is drawn at, no larger.
    if (drawSize.isValid() && !drawSize.isEmpty() && (image.width() > drawSize.width() || image.height() > drawSize.height()))
        image = image.scaled(drawSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

} // namespace VYC
