#pragma once

#include <QColor>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtMath>

// Whether what a QML item draws reads on what lies behind it: the colours
// the items use, composed as the scene graph draws them, and their contrast
// ratio as accessibility guidelines count it (1 to 21; 4.5 for text).
namespace VYC {
namespace Test {

    inline qreal relativeLuminance(const QColor &colour)
    {
        const auto linear = [](qreal channel) {
            return channel <= 0.03928 ? channel / 12.92 : qPow((channel + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
    }

    inline qreal contrastRatio(const QColor &a, const QColor &b)
    {
        const qreal la = relativeLuminance(a);
        const qreal lb = relativeLuminance(b);
        return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
    }

    // colour at that opacity over an opaque backdrop.
    inline QColor over(const QColor &colour, qreal opacity, const QColor &backdrop)
    {
        const qreal a = colour.alphaF() * opacity;
        return QColor::fromRgbF(colour.redF() * a + backdrop.redF() * (1 - a), colour.greenF() * a + backdrop.greenF() * (1 - a),
            colour.blueF() * a + backdrop.blueF() * (1 - a));
    }

    // The colour a shown, fully opaque rectangle fills itself with.
    inline bool opaqueFill(QQuickItem *item, QColor *fill)
    {
        if (!item || !item->isVisible() || item->opacity() < 1)
            return false;
        if (item->inherits("QQuickRectangle")) {
            const QColor colour = item->property("color").value<QColor>();
            if (colour.alpha() == 255) {
                *fill = colour;
                return true;
            }
        }
        return false;
    }

    // The colour behind an item: the nearest opaque fill among the items
    // it is drawn over (the backgrounds of its ancestors, which Qt Quick
    // Controls draw as their first child), else the window's colour.
    inline QColor backdropOf(QQuickItem *item)
    {
        QColor fill;
        for (QQuickItem *up = item ? item->parentItem() : nullptr; up; up = up->parentItem()) {
            if (auto *background = up->property("background").value<QQuickItem *>(); background && background != item
                && opaqueFill(background, &fill))
                return fill;
            if (opaqueFill(up, &fill))
                return fill;
        }
        return item && item->window() ? item->window()->color() : QColor(Qt::white);
    }

    // The first item of that type (a class name such as "QQuickText") in
    // the tree below item, shown or not.
    inline QQuickItem *firstOfType(QQuickItem *item, const char *className)
    {
        if (!item)
            return nullptr;
        if (item->inherits(className))
            return item;
        for (QQuickItem *child : item->childItems()) {
            if (QQuickItem *found = firstOfType(child, className))
                return found;
        }
        return nullptr;
    }

} // namespace Test
} // namespace VYC
