#pragma once

#include <QFileIconProvider>
#include <QQuickAsyncImageProvider>
#include <QQuickImageProvider>
#include <QQuickImageResponse>

class QNetworkReply;

namespace VYC {

class Account;

namespace Ui {

// "image://svgimage-custom-color/<icon file>/<colour>": one of the theme's
// SVG icons drawn in the colour the QML asks for (black without one).
class SvgImageProvider : public QQuickImageProvider
{
public:
    SvgImageProvider();
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

} // namespace Ui

// "image://tray-image-provider/<source>;<source>...[/<colour>]": tries each
// source in turn until one gives an image: a ":/client" resource, a
// ":/fileicon" file-type icon, or a URL on the server of one of the accounts
// (an SVG from the server is recoloured when a colour is given).
class TrayImageProvider : public QQuickAsyncImageProvider
{
public:
    QQuickImageResponse *requestImageResponse(const QString &id, const QSize &requestedSize) override;

    // The account whose server the URL lies on: same scheme, host and port,
    // and a path below the account's; the last in the list when several
    // match. Null when none does: such a URL gets no request.
    static QSharedPointer<Account> accountForUrl(const QUrl &url);
};

class AsyncImageResponse : public QQuickImageResponse
{
    Q_OBJECT
public:
    AsyncImageResponse(const QString &id, const QSize &requestedSize);
    QQuickTextureFactory *textureFactory() const override;
    // Not empty when no source gave an image: QML then marks the Image as
    // failed (status Error) rather than ready with nothing to show, so the
    // view can put its placeholder there.
    QString errorString() const override;

private:
    void processNextImage();
    void setImageAndEmitFinished(const QImage &image = {});
    void slotProcessNetworkReply();
    void slotImageDecoded(const QImage &decoded, bool isSvg);

    QImage _image;
    QStringList _imagePaths;
    QSize _requestedImageSize;
    QColor _svgRecolor;
    int _index = 0;
    QFileIconProvider _fileIconProvider;
};

} // namespace VYC
