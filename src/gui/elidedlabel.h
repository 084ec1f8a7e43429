#pragma once

#include <QLabel>

// A label that shortens its text with "…" to fit its width and shows the
// whole text again when it grows. Owned by its parent widget; GUI thread.
namespace VYC {

class ElidedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr);

    void setText(const QString &text);
    QString fullText() const { return _text; }
    void setElideMode(Qt::TextElideMode elideMode);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QString _text;
    Qt::TextElideMode _elideMode = Qt::ElideNone;
};

} // namespace VYC
