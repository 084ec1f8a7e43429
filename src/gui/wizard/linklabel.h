#pragma once

#include <QLabel>
#include <QUrl>

namespace VYC {

// A label that opens a web address in the browser when clicked; used by the
// wizard pages and the login dialogs. GUI thread.
class LinkLabel : public QLabel
{
    Q_OBJECT
public:
    explicit LinkLabel(QWidget *parent = nullptr);
    void setTargetUrl(const QUrl &url);

signals:
    void clicked();

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void setFontUnderline(bool value);

    QUrl _url;
};

} // namespace VYC
