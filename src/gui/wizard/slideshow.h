#pragma once

#include <QBasicTimer>
#include <QPixmap>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

namespace VYC {

// Pictures with captions, one at a time; a change slides the old picture
// out and the new one in while they cross-fade. Can advance by itself on a
// timer. Owned by its parent widget; GUI thread.
class SlideShow : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int interval READ interval WRITE setInterval NOTIFY intervalChanged)
    Q_PROPERTY(int currentSlide READ currentSlide WRITE setCurrentSlide NOTIFY currentSlideChanged)

public:
    explicit SlideShow(QWidget *parent = nullptr);

    void appendSlide(const QPixmap &pixmap, const QString &label);
    int slideCount() const { return _pixmaps.size(); }
    // The direction of the last change: true when it moved backwards.
    bool isReverse() const { return _reverse; }
    bool isTransitionRunning() const { return !_animation.isNull(); }
    bool isShowRunning() const { return _timer.isActive(); }

    int interval() const { return _interval; }
    void setInterval(int interval);

    int currentSlide() const { return _currentIndex; }
    void setCurrentSlide(int index);

    QSize sizeHint() const override;

signals:
    void clicked();
    void currentSlideChanged(int index);
    void intervalChanged();

public slots:
    void startShow(int interval = 0);
    void stopShow();
    void nextSlide();
    void prevSlide();
    void reset();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    void drawSlide(QPainter *painter, int index);

    bool _reverse = false;
    int _interval = 3500;
    int _currentIndex = 0;
    QPoint _pressPoint;
    QBasicTimer _timer;
    QStringList _labels;
    QVector<QPixmap> _pixmaps;
    QPointer<QVariantAnimation> _animation = nullptr;
};

} // namespace VYC
