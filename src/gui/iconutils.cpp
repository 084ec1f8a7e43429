/*
 * Produces theme icons in a wanted colour. createSvgImageWithCustomColor first looks for a
 * ready-made black or white file, and failing that finds any base SVG and has
 * drawSvgWithCustomFillColor tint it. Failures travel back as null images or empty paths, so each
 * step tests the result of the one before.
 */
#include "iconutils.h"

#include "theme.h"

#include <QFile>
#include <QLoggingCategory>
#include <QPainter>
#include <QSvgRenderer>

Q_LOGGING_CATEGORY(lcIconUtils, "skarvelin.gui.iconutils", QtInfoMsg)

namespace VYC {
namespace Ui {
namespace IconUtils {

namespace {
    // These are folder names under the theme prefix and also results of colorNameForVariant, so
    // both must change together. The order counts: findBaseSvgPath tries black before white.
    const QStringList baseColors = { QStringLiteral("black"), QStringLiteral("white") };
}

QString colorNameForVariant(const QColor &color)
{
    const QString name = color.name(QColor::HexRgb).toLower();
    if (name == QLatin1String("#000000"))
        return QStringLiteral("black");
    if (name == QLatin1String("#ffffff"))
        return QStringLiteral("white");
    return name;
}

QImage findPremadeColoredImage(const QString &fileName, const QColor &color, const QSize &requestedSize)
{
    const QString variant = colorNameForVariant(color);
    // A colour such as "#ff8800" has no folder of its own; the null image makes
    // createSvgImageWithCustomColor go on to tinting.
    if (!baseColors.contains(variant))
        return {};
    const QString path = Theme::themePrefix + variant + QLatin1Char('/') + fileName;
    if (!QFile::exists(path))
        return {};
    // The default QSize is -1 x -1, so a caller that names no size gets the image as loaded.
    if (requestedSize.width() <= 0 || requestedSize.height() <= 0)
        return QImage(path);
    // Rendering the vector at the requested size keeps edges sharp. A file the renderer cannot
    // read is loaded as an image and stretched to exactly that size, whatever its proportions.
    QSvgRenderer renderer(path);
    if (!renderer.isValid())
        return QImage(path).scaled(requestedSize);
    QImage image(requestedSize, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    return image;
}

QString findBaseSvgPath(const QString &fileName)
{
    const QString direct = Theme::themePrefix + fileName;
    if (QFile::exists(direct))
        return direct;
    for (const auto &color : baseColors) {
        const QString path = Theme::themePrefix + color + QLatin1Char('/') + fileName;
        if (QFile::exists(path))
            return path;
    }
    return {};
}

QImage createSvgImageWithCustomColor(const QString &fileName, const QColor &customColor, QSize *originalSize, const QSize &requestedSize)
{
    if (fileName.isEmpty() || !customColor.isValid()) {
        qCWarning(lcIconUtils) << "invalid fileName or customColor";
        return {};
    }
    // Null only means that no ready-made variant was found, so nothing is logged yet.
    const QImage premade = findPremadeColoredImage(fileName, customColor, requestedSize);
    if (!premade.isNull())
        return premade;
    const QString source = findBaseSvgPath(fileName);
    if (source.isEmpty()) {
        qCWarning(lcIconUtils) << "Failed to find base SVG file for" << fileName;
        return {};
    }
    const QImage result = drawSvgWithCustomFillColor(source, customColor, originalSize, requestedSize);
    if (result.isNull())
        qCWarning(lcIconUtils) << "Failed to load pixmap for" << fileName;
    return result;
}

QImage drawSvgWithCustomFillColor(const QString &sourceSvgPath, const QColor &fillColor, QSize *originalSize, const QSize &requestedSize)
{
    QSvgRenderer renderer(sourceSvgPath);
    if (!renderer.isValid()) {
        qCWarning(lcIconUtils) << "Could no load initial SVG image";
        return {};
    }
    const QSize defaultSize = renderer.defaultSize();
    // A size of 0 x 0 counts as valid in Qt, hence the separate zero tests. For an SVG of 128 x
    // 128 and a request of 16 x 16, the result is 16 x 16 while originalSize receives 128 x 128.
    const QSize size = requestedSize.isValid() && requestedSize.width() != 0 && requestedSize.height() != 0
        ? requestedSize
        : defaultSize;
    if (!size.isValid() || size.width() == 0 || size.height() == 0)
        return {};
    if (originalSize)
        *originalSize = defaultSize;

    // A new QImage holds uninitialised memory, so it is cleared to alpha 0 before drawing. The
    // inner block ends the painter before the shape is read below.
    QImage shape(size, QImage::Format_ARGB32);
    shape.fill(Qt::transparent);
    {
        QPainter painter(&shape);
        renderer.render(&painter);
    }
    // The colour everywhere, cut to the SVG's alpha.
    QImage result(size, QImage::Format_ARGB32);
    result.fill(fillColor);
    QPainter painter(&result);
    // DestinationIn keeps the fill colour and multiplies its alpha by that of the shape: an opaque
    // fill under a shape alpha of 128 ends at 128. The SVG's own colours have no effect.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    painter.drawImage(0, 0, shape);
    return result;
}

} // namespace IconUtils
} // namespace Ui
} // namespace VYC
