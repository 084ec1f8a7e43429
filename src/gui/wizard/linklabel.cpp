/*
 * Makes a label behave like a link: hovering underlines the text and shows a hand cursor, and
 * releasing a mouse button over it opens the stored address and then reports the click.
 */
#include "linklabel.h"

#include "guiutility.h"

namespace VYC {

LinkLabel::LinkLabel(QWidget *parent)
    : QLabel(parent)
{
}

void LinkLabel::setTargetUrl(const QUrl &url)
{
    _url = url;
}

void LinkLabel::enterEvent(QEvent *)
{
    setFontUnderline(true);
    setCursor(Qt::PointingHandCursor);
}

void LinkLabel::leaveEvent(QEvent *)
{
    setFontUnderline(false);
    setCursor(Qt::ArrowCursor);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent *)
{
    // A default-constructed QUrl is invalid, so without a target no browser opens, but clicked is
    // still emitted.
    if (_url.isValid())
        Utility::openBrowser(_url);
    emit clicked();
}

void LinkLabel::setFontUnderline(bool value)
{
    auto labelFont = font();
    labelFont.setUnderline(value);
    setFont(labelFont);
}

} // namespace VYC
