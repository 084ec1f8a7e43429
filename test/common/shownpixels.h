#pragma once

#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

// What a QML window shows on screen in an item's area, for tests that check
// that a picture is drawn, not only loaded.
namespace VYC {
namespace Test {

    // The window's pixels in the item's area.
    inline QImage shownIn(QQuickItem *item)
    {
        QQuickWindow *window = item->window();
        const QImage shot = window->grabWindow();
        const qreal ratio = qreal(shot.width()) / window->width();
        const QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        return shot.copy(QRectF(area.topLeft() * ratio, area.size() * ratio).toAlignedRect());
    }

    // True when the area holds more than one colour: something is drawn there.
    inline bool drawsSomething(QQuickItem *item)
    {
        const QImage shown = shownIn(item);
        for (int y = 0; y < shown.height(); ++y) {
            for (int x = 0; x < shown.width(); ++x) {
                if (shown.pixel(x, y) != shown.pixel(0, 0))
                    return true;
            }
        }
        return false;
    }

} // namespace Test
} // namespace VYC
