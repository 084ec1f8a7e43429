#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

namespace VYC {
namespace Test {

// Stands in for the desktop's URL handlers (QDesktopServices::setUrlHandler
// with the slot "open"): records what the program asked it to open.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

} // namespace Test
} // namespace VYC
