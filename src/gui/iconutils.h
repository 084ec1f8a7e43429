#pragma once

#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>

// Recoloured theme icons for the QML image provider and the widgets: the
// shape of an SVG, filled with one colour. Stateless; GUI thread.
namespace VYC {
namespace Ui {
namespace IconUtils {

    // fileName is relative to the theme prefix; a null image on failure.
    QImage createSvgImageWithCustomColor(const QString &fileName, const QColor &customColor,
        QSize *originalSize = nullptr, const QSize &requestedSize = {});
    QImage drawSvgWithCustomFillColor(const QString &sourceSvgPath, const QColor &fillColor,
        QSize *originalSize = nullptr, const QSize &requestedSize = {});

    // "black" for #000000, "white" for #ffffff, otherwise "#rrggbb".
    QString colorNameForVariant(const QColor &color);
    QImage findPremadeColoredImage(const QString &fileName, const QColor &color, const QSize &requestedSize);
    QString findBaseSvgPath(const QString &fileName);

} // namespace IconUtils
} // namespace Ui
} // namespace VYC
