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

// "image://tray-image-provider/[account:<id>;]<source>;<source>...[/<colour>]":
// tries each source in turn until one gives an image: a ":/client" resource,
// a ":/fileicon" file-type icon, or a URL on the server of one of the
// accounts (an SVG from the server is recoloured when a colour is given).
// A picture from a server is asked for as the account named first, the one
// the row showing it belongs to, and decoded in a process of its own: the
// QML engine never gets a server's URL or bytes.
class TrayImageProvider : public QQuickAsyncImageProvider
{
public:
    QQuickImageResponse *requestImageResponse(const QString &id, const QSize &requestedSize) override;

    // The account whose server the URL lies on: same scheme, host and port,
    // and a path below the account's. With an account id, only that account,
    // when the URL lies on its server (two accounts may share one server,
    // and each sees only its own files); without one, the first in the list
    // that matches. Null when none does: such a URL gets no request.
    static QSharedPointer<Account> accountForUrl(const QUrl &url, const QString &accountId = QString());
    // Whether the URL lies on the account's server, as above.
    static bool onServerOf(const QUrl &url, const Account &account);

    // The image URL of a picture on the server of the account with
    // `accountId`: `source` taken only as an http or https URL on that
    // account's server (any ";" in it escaped, so that it stays one
    // source), else an empty text. A server's text never names a local
    // file or one of the program's resources; `fallback`, a ":/client"
    // resource of the program's choosing, shows when the picture fails.
    static QString serverPictureUrl(const QString &accountId, const QString &source, const QString &fallback = QString());
    static QString serverPictureUrl(const QSharedPointer<Account> &account, const QString &source, const QString &fallback = QString());

    // `sources` (as above) asked for as the account with `accountId`, and
    // the image URL QML shows them by.
    static QString asAccount(const QString &accountId, const QString &sources);
    static QString imageUrl(const QString &accountId, const QString &sources);

    // A picture from a server that was dropped (refused, or its decoder
    // failed or ran out of time) is not asked for again for a few minutes:
    // each request for it finds no image at once. Forgets them all.
    static void forgetDroppedPictures();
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
    QString _accountId;
    QString _askedAs; // the account the last server picture was asked for as
    int _index = 0;
    QFileIconProvider _fileIconProvider;
};

} // namespace VYC
