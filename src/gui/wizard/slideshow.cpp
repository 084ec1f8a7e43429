/*
 * Shows one captioned picture at a time and animates the change to another. Buttons, callers and
 * the timer all end up in setCurrentSlide, which moves the index at once and starts an animation
 * whose ticks only request repaints. paintEvent then works out both slides' positions from the
 * animation's clock. The animation deletes itself when it stops, and the guarded pointer turning
 * null is what marks the widget as idle again. Labels and pixmaps are parallel lists, so they must
 * grow and shrink together.
 */
#include "slideshow.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleHints>

namespace VYC {

namespace {
const int spacing = 6;
const int slideDuration = 1000;
const int slideDistance = 400;
}

SlideShow::SlideShow(QWidget *parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    setStyleSheet(QStringLiteral("font: bold 18pt"));
}

void SlideShow::appendSlide(const QPixmap &pixmap, const QString &label)
{
    _labels += label;
    _pixmaps += pixmap;
    // The size hint depends on the slides, so the layout has to ask for it again.
    updateGeometry();
}

void SlideShow::setInterval(int interval)
{
    if (_interval == interval)
        return;
    _interval = interval;
    // Restarting makes a running show use the new interval at once; a stopped show stays stopped.
    if (_timer.isActive())
        _timer.start(_interval, this);
    emit intervalChanged();
}

void SlideShow::setCurrentSlide(int index)
{
    if (_currentIndex == index)
        return;

    // The start value is set only here, while _currentIndex still holds the slide being left.
    if (!_animation) {
        _animation = new QVariantAnimation(this);
        _animation->setDuration(slideDuration);
        _animation->setEasingCurve(QEasingCurve::OutCubic);
        _animation->setStartValue(static_cast<qreal>(_currentIndex));
        connect(_animation.data(), &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    }
    // A running change is retargeted: it still comes from where it began.
    _animation->setEndValue(static_cast<qreal>(index));
    // Starting an animation that is already running does nothing, so a retargeted change keeps its
    // elapsed time.
    _animation->start(QAbstractAnimation::DeleteWhenStopped);

    _reverse = index < _currentIndex;
    _currentIndex = index;
    // Gives the new slide a full interval, even when it was chosen by hand just before the timer
    // was due.
    if (_timer.isActive())
        _timer.start(_interval, this);
    update();
    emit currentSlideChanged(index);
}

// Takes the largest width and height over all slides, so the widget need not change size between
// them. With captions up to 300x20 and pictures up to 400x200, the hint is 400 wide and 20 + 6 +
// 200 = 226 high.
QSize SlideShow::sizeHint() const
{
    const QFontMetrics fm = fontMetrics();
    QSize labelSize(-1, -1);
    for (const auto &label : _labels) {
        const QRect labelRect = fm.boundingRect(rect(), Qt::TextWordWrap, label);
        labelSize = labelSize.expandedTo(labelRect.size());
    }
    QSize pixmapSize(-1, -1);
    for (const auto &pixmap : _pixmaps)
        pixmapSize = pixmapSize.expandedTo(pixmap.size());
    return { qMax(labelSize.width(), pixmapSize.width()), labelSize.height() + spacing + pixmapSize.height() };
}

void SlideShow::startShow(int interval)
{
    // Zero, the default argument, or a negative value keeps the interval already set.
    if (interval > 0)
        _interval = interval;
    _timer.start(_interval, this);
}

void SlideShow::stopShow()
{
    _timer.stop();
}

void SlideShow::nextSlide()
{
    // Nothing to advance to without slides.
    if (_pixmaps.isEmpty())
        return;
    setCurrentSlide((_currentIndex + 1) % _pixmaps.count());
    // Overrides the direction setCurrentSlide derived from the indexes: wrapping from slide 3 to 0
    // of four would count as backwards. Painting happens later, so it sees this value.
    _reverse = false;
}

void SlideShow::prevSlide()
{
    if (_pixmaps.isEmpty())
        return;
    setCurrentSlide(_currentIndex > 0 ? _currentIndex - 1 : _pixmaps.count() - 1);
    _reverse = true;
}

void SlideShow::reset()
{
    stopShow();
    _pixmaps.clear();
    _labels.clear();
    updateGeometry();
    update();
}

void SlideShow::mousePressEvent(QMouseEvent *event)
{
    _pressPoint = event->pos();
}

void SlideShow::mouseReleaseEvent(QMouseEvent *event)
{
    // A press that moved as far as a drag is no click, nor is a release during a transition.
    if (!_animation && QLineF(_pressPoint, event->pos()).length() < QGuiApplication::styleHints()->startDragDistance())
        emit clicked();
}

void SlideShow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);

    if (_animation) {
        const int from = _animation->startValue().toInt();
        const int to = _animation->endValue().toInt();
        // Eased progress drives both opacity and offset. Halfway through the 1000 ms, OutCubic
        // gives 0.875: going forwards, the old slide is at opacity 0.125 and shifted 350 pixels
        // left, the new one at 0.875 and still 50 pixels to the right.
        const qreal progress = _animation->easingCurve().valueForProgress(_animation->currentTime() / qreal(_animation->duration()));

        painter.save();
        painter.setOpacity(1.0 - progress);
        painter.translate(progress * (_reverse ? slideDistance : -slideDistance), 0);
        drawSlide(&painter, from);
        painter.restore();

        painter.setOpacity(progress);
        painter.translate((1.0 - progress) * (_reverse ? -slideDistance : slideDistance), 0);
        drawSlide(&painter, to);
    } else {
        drawSlide(&painter, _currentIndex);
    }
}

void SlideShow::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == _timer.timerId())
        nextSlide();
}

// An index outside the lists draws an empty caption and picture, so painting works with no slides
// at all. The caption is placed first, at the bottom, because the picture is centred in the height
// left above it.
void SlideShow::drawSlide(QPainter *painter, int index)
{
    const QString label = index >= 0 && index < _labels.size() ? _labels.at(index) : QString();
    const QRect labelRect = style()->itemTextRect(fontMetrics(), rect(), Qt::AlignBottom | Qt::AlignHCenter | Qt::TextWordWrap, isEnabled(), label);
    style()->drawItemText(painter, labelRect, Qt::AlignCenter | Qt::TextWordWrap, palette(), isEnabled(), label, QPalette::WindowText);

    const QPixmap pixmap = index >= 0 && index < _pixmaps.size() ? _pixmaps.at(index) : QPixmap();
    const QRect pixmapRect = style()->itemPixmapRect(QRect(0, 0, width(), labelRect.top() - spacing), Qt::AlignCenter, pixmap);
    style()->drawItemPixmap(painter, pixmapRect, Qt::AlignCenter, pixmap);
}

} // namespace VYC
