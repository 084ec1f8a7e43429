/*
 * Keeps a fixed ending out of the editable text while showing it inside the field. Assigning the
 * ending reserves space in the right text margin, and painting fills that space after the base
 * class has drawn the field. Callers convert between the full and the short text with the two
 * postfix methods.
 */
#include "postfixlineedit.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

namespace VYC {

namespace {
const int horizontalMargin = 4;
const int verticalMargin = 3;
}

PostfixLineEdit::PostfixLineEdit(QWidget *parent)
    : QLineEdit(parent)
{
}

int PostfixLineEdit::postfixWidth() const
{
    return qRound(QFontMetricsF(font()).horizontalAdvance(_postfix));
}

void PostfixLineEdit::assignPostfix(const QString &postfix)
{
    _postfix = postfix;
    QMargins margins = textMargins();
    margins.setRight(margins.right() + postfixWidth() + horizontalMargin);
    setTextMargins(margins);
}

QString PostfixLineEdit::textWithPostfix() const
{
    return text() + _postfix;
}

void PostfixLineEdit::setTextWithPostfix(const QString &text)
{
    // With the postfix "/dav", "host/dav" is stored as "host", while "host/other" is kept whole.
    if (!_postfix.isEmpty() && text.endsWith(_postfix))
        setText(text.left(text.size() - _postfix.size()));
    else
        setText(text);
}

void PostfixLineEdit::paintEvent(QPaintEvent *event)
{
    QLineEdit::paintEvent(event);
    QPainter p(this);
    p.setPen(palette().color(QPalette::Disabled, QPalette::Text));

    QStyleOptionFrame panel;
    initStyleOption(&panel);
    QRect r = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
    r.setTop(r.top() + verticalMargin);
    // The text starts where the reserved margin begins, so typed text does not run underneath it.
    r.setLeft(rect().right() - postfixWidth() - horizontalMargin);
    p.drawText(r, _postfix);
}

} // namespace VYC
