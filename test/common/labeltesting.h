#pragma once

#include <QApplication>
#include <QDeadlineTimer>
#include <QHash>
#include <QHelpEvent>
#include <QLabel>
#include <QPoint>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

namespace VYC {
namespace Test {

// Where a shown label draws its links, as the user finds them: the pointer
// passed over the whole label a few pixels apart, each link at the first
// point that hovers it.
inline QHash<QString, QPoint> linkPoints(QLabel *label)
{
    QHash<QString, QPoint> points;
    QSignalSpy hovered(label, &QLabel::linkHovered);
    for (int y = 1; y < label->height(); y += 3) {
        for (int x = 1; x < label->width(); x += 3) {
            const int before = hovered.count();
            QTest::mouseMove(label, QPoint(x, y));
            if (hovered.count() == before)
                continue;
            const QString link = hovered.last().at(0).toString();
            if (!link.isEmpty() && !points.contains(link))
                points.insert(link, QPoint(x, y));
        }
    }
    return points;
}

// The text a label shows, as its format makes of what it holds.
inline QString shownText(const QLabel *label)
{
    const bool rich = label->textFormat() == Qt::RichText
        || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (!rich)
        return label->text();
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

// The text of the tool tip that the pointer resting on `pos` of `widget`
// shows; empty when none shows.
inline QString shownToolTip(QWidget *widget, const QPoint &pos)
{
    QToolTip::hideText();
    QHelpEvent event(QEvent::ToolTip, pos, widget->mapToGlobal(pos));
    QApplication::sendEvent(widget, &event);
    QString shown;
    const QDeadlineTimer deadline(5000);
    while (shown.isEmpty() && !deadline.hasExpired()) {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->inherits("QTipLabel") && w->isVisible())
                shown = shownText(static_cast<QLabel *>(w));
        }
        if (shown.isEmpty())
            QTest::qWait(20);
    }
    QToolTip::hideText();
    return shown;
}

} // namespace Test
} // namespace VYC
