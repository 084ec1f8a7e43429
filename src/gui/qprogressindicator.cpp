/*
 * Paints a ring of twelve fading capsules and turns it with a timer. A _timerId of -1 means
 * stopped; starting, stopping and changing the delay all keep to that, and each tick advances
 * _angle and schedules a repaint.
 */
#include "qprogressindicator.h"

#include <QPainter>

QProgressIndicator::QProgressIndicator(QWidget *parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
}

void QProgressIndicator::startAnimation()
{
    _angle = 0;
    if (_timerId == -1)
        _timerId = startTimer(_delay);
}

void QProgressIndicator::stopAnimation()
{
    if (_timerId != -1)
        killTimer(_timerId);
    _timerId = -1;
    update();
}

// A running timer keeps its old interval, so it is replaced; the angle is kept and the ring does
// not jump.
void QProgressIndicator::setAnimationDelay(int delay)
{
    const bool running = _timerId != -1;
    if (running)
        killTimer(_timerId);
    _delay = delay;
    _timerId = running ? startTimer(_delay) : -1;
}

void QProgressIndicator::setDisplayedWhenStopped(bool state)
{
    _displayedWhenStopped = state;
    update();
}

void QProgressIndicator::setColor(const QColor &color)
{
    _color = color;
    update();
}

QSize QProgressIndicator::sizeHint() const
{
    return { 20, 20 };
}

int QProgressIndicator::heightForWidth(int w) const
{
    return w;
}

void QProgressIndicator::timerEvent(QTimerEvent *)
{
    // Twelve steps of 30 degrees make a full turn: 330 wraps to 0.
    _angle = (_angle + 30) % 360;
    update();
}

void QProgressIndicator::paintEvent(QPaintEvent *)
{
    if (!_displayedWhenStopped && !isAnimated())
        return;

    const int width = qMin(this->width(), this->height());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    // At a width of 20 the radii are 10 and 4, giving capsules 6 high and 2 wide.
    const int outerRadius = qRound((width - 1) * 0.5);
    const int innerRadius = qRound((width - 1) * 0.5 * 0.38);
    const int capsuleHeight = outerRadius - innerRadius;
    const int capsuleWidth = width > 32 ? qRound(capsuleHeight * 0.23) : qRound(capsuleHeight * 0.35);
    const int capsuleRadius = capsuleWidth / 2;

    for (int i = 0; i < 12; ++i) {
        QColor color = _color;
        // Opacity falls from 1 at i = 0 to 1/12 at i = 11, replacing any alpha set in _color.
        color.setAlphaF(1.0f - (float(i) / 12.0f));
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.save();
        p.translate(rect().center());
        // Later capsules lie further behind the leading one, so the fade trails the clockwise
        // turn.
        p.rotate(_angle - i * 30.0);
        p.drawRoundedRect(qRound(-capsuleWidth * 0.5), -outerRadius, capsuleWidth, capsuleHeight, capsuleRadius, capsuleRadius);
        p.restore();
    }
}
