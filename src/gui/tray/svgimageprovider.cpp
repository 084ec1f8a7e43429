/*
 * Answers QML's image requests: one provider draws a theme icon in a colour, the other hands out a
 * response that works through a list of sources. That response takes the id apart on the engine's
 * thread, moves itself to the application's thread and tries the sources there in order. A server
 * picture goes from request to reply to decoder, and a failure on that way leads back to the step
 * that picks the next source. The work ends in setImageAndEmitFinished, with a null image when
 * nothing was found. The static helpers build the ids that the response's constructor takes apart
 * and decide which account a URL belongs to.
 */
#include "svgimageprovider.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QIcon>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QPainter>
#include <QSvgRenderer>

#include "account.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "iconutils.h"
#include "networkutil_p.h"
#include "serverlimits.h"
#include "pictures/decoderpool.h"
#include "pictures/droppedpictures.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcSvgImageProvider, "skarvelin.gui.svgimageprovider", QtInfoMsg)

namespace Ui {

SvgImageProvider::SvgImageProvider()
    : QQuickImageProvider(QQuickImageProvider::Image)
{
}

QImage SvgImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    const QStringList parts = id.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        qCWarning(lcSvgImageProvider) << "Image id is incorrect!";
        return {};
    }
    const QString name = parts.at(0);
    // "folder.svg/red" gives the icon in red and "folder.svg" alone gives it in black. An unknown
    // colour word makes an invalid QColor, which is refused below.
    const QColor color = parts.size() > 1 ? QColor(parts.at(1)) : QColor(Qt::black);
    if (name.isEmpty() || !color.isValid()) {
        qCWarning(lcSvgImageProvider) << "Image id is incorrect!";
        return {};
    }
    return IconUtils::createSvgImageWithCustomColor(name, color, size, requestedSize);
}

} // namespace Ui

QQuickImageResponse *TrayImageProvider::requestImageResponse(const QString &id, const QSize &requestedSize)
{
    return new AsyncImageResponse(id, requestedSize);
}

namespace {
    const QString accountPrefix = QStringLiteral("account:");

}

void TrayImageProvider::forgetDroppedPictures()
{
    Pictures::forgetDroppedPictures();
}

QString TrayImageProvider::asAccount(const QString &accountId, const QString &sources)
{
    // The prefix has to stay in front: the constructor of AsyncImageResponse looks for it in the
    // first source only. Account "a1" with ":/client/x.svg" becomes "account:a1;:/client/x.svg".
    return accountPrefix + accountId + QLatin1Char(';') + sources;
}

QString TrayImageProvider::imageUrl(const QString &accountId, const QString &sources)
{
    return QStringLiteral("image://tray-image-provider/") + asAccount(accountId, sources);
}

namespace {
    // A server's text as an http or https URL, or an invalid one.
    QUrl webUrl(const QString &source)
    {
        const QUrl url(source, QUrl::StrictMode);
        if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))
            return {};
        return url;
    }

    QString pictureSources(const QUrl &url, const QString &fallback)
    {
        // One source, whatever it holds.
        QString sources = url.toString(QUrl::FullyEncoded).replace(QLatin1Char(';'), QLatin1String("%3B"));
        if (!fallback.isEmpty())
            sources += QLatin1Char(';') + fallback;
        return sources;
    }
}

QString TrayImageProvider::serverPictureUrl(const QString &accountId, const QString &source, const QString &fallback)
{
    const QUrl url = webUrl(source);
    if (!url.isValid() || !accountForUrl(url, accountId))
        return {};
    const QString sources = pictureSources(url, fallback);
    return accountId.isEmpty() ? QStringLiteral("image://tray-image-provider/") + sources : imageUrl(accountId, sources);
}

// Tests the URL against the given account alone, without searching the account list as the
// overload by id does.
QString TrayImageProvider::serverPictureUrl(const QSharedPointer<Account> &account, const QString &source, const QString &fallback)
{
    const QUrl url = webUrl(source);
    if (!account || !url.isValid() || !onServerOf(url, *account))
        return {};
    const QString sources = pictureSources(url, fallback);
    return account->id().isEmpty() ? QStringLiteral("image://tray-image-provider/") + sources : imageUrl(account->id(), sources);
}

bool TrayImageProvider::onServerOf(const QUrl &url, const Account &account)
{
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return false;
    const QUrl server = account.url();
    const int defaultPort = server.scheme() == QLatin1String("https") ? 443 : 80;
    if (server.scheme() != url.scheme() || server.host().compare(url.host(), Qt::CaseInsensitive) != 0
        || server.port(defaultPort) != url.port(defaultPort)) {
        return false;
    }
    // Below the account's path, on a segment boundary.
    QString base = server.path();
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    const QString path = url.path();
    // With the account at "/cloud" the base is "/cloud/": "/cloud/x" matches the first test,
    // "/cloud" itself the second, and "/cloudy" neither.
    return path.startsWith(base) || path + QLatin1Char('/') == base;
}

QSharedPointer<Account> TrayImageProvider::accountForUrl(const QUrl &url, const QString &accountId)
{
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return {};
    for (const auto &state : AccountManager::instance()->accounts()) {
        const AccountPtr account = state ? state->account() : AccountPtr();
        if (!account || (!accountId.isEmpty() && account->id() != accountId))
            continue;
        if (onServerOf(url, *account))
            return account;
    }
    return {};
}

AsyncImageResponse::AsyncImageResponse(const QString &id, const QSize &requestedSize)
    : _requestedImageSize(requestedSize)
{
    if (id.isEmpty()) {
        setImageAndEmitFinished();
        return;
    }
    QString sources = id;
    const QStringList parts = id.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!parts.isEmpty() && QColor::isValidColor(parts.last())) {
        _svgRecolor = QColor(parts.last());
        // Only the colour at the end: a source may have the same word in
        // its path ("…/theme/white/activity.svg").
        const QString suffix = QLatin1Char('/') + parts.last();
        if (sources.endsWith(suffix))
            sources.chop(suffix.size());
    }
    _imagePaths = sources.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    if (!_imagePaths.isEmpty() && _imagePaths.first().startsWith(accountPrefix))
        _accountId = _imagePaths.takeFirst().mid(accountPrefix.size());
    if (_imagePaths.isEmpty()) {
        setImageAndEmitFinished();
        return;
    }
    // The engine asks on its image thread, but an account's requests may
    // only be sent from the thread its network access lives on.
    moveToThread(QCoreApplication::instance()->thread());
    // Queued, so the first source is handled by the event loop of the thread the object has just
    // moved to, after the constructor has returned.
    QMetaObject::invokeMethod(this, &AsyncImageResponse::processNextImage, Qt::QueuedConnection);
}

QQuickTextureFactory *AsyncImageResponse::textureFactory() const
{
    return QQuickTextureFactory::textureFactoryForImage(_image);
}

QString AsyncImageResponse::errorString() const
{
    return _image.isNull() ? QStringLiteral("No image from any of the sources") : QString();
}

// The engine waits for finished before it takes the texture or the error text, so a path that
// gives up has to come through here as well; otherwise the image would stay in its loading state.
void AsyncImageResponse::setImageAndEmitFinished(const QImage &image)
{
    _image = image;
    // The engine connects to finished after the response is returned: emit
    // it from the event loop, never from inside the constructor.
    QMetaObject::invokeMethod(this, &QQuickImageResponse::finished, Qt::QueuedConnection);
}

void AsyncImageResponse::processNextImage()
{
    // All sources have been used up. The null image makes errorString report the failure.
    if (_index < 0 || _index >= _imagePaths.size()) {
        setImageAndEmitFinished();
        return;
    }
    const QString source = _imagePaths.at(_index);
    if (source.startsWith(QLatin1String(":/client"))) {
        setImageAndEmitFinished(QIcon(source).pixmap(_requestedImageSize).toImage());
        return;
    }
    if (source.startsWith(QLatin1String(":/fileicon"))) {
        // ":/fileicon" has 10 characters, so ":/fileicon/docs/a.pdf" leaves "/docs/a.pdf", the
        // path whose icon is wanted.
        const QString path = source.mid(10);
        setImageAndEmitFinished(_fileIconProvider.icon(QFileInfo(path)).pixmap(_requestedImageSize).toImage());
        return;
    }
    const QUrl url(source);
    const AccountPtr account = TrayImageProvider::accountForUrl(url, _accountId);
    if (!account) {
        // Not on a server of ours: the account's credentials must not go there.
        qCWarning(lcSvgImageProvider) << "No account for the image source" << url.host() << "- not requested";
        setImageAndEmitFinished();
        return;
    }
    if (Pictures::droppedLately(account->id(), source)) {
        qCDebug(lcSvgImageProvider) << "Picture" << NetworkUtil::loggableUrl(url) << "dropped lately: not asked for again yet";
        // Stepping on before the call keeps the recursion finite: it goes at most one level deep
        // for each source.
        ++_index;
        processNextImage();
        return;
    }
    // Kept until the decoder answers, so that a dropped picture is remembered under the same
    // account that droppedLately is asked about above.
    _askedAs = account->id();
    QNetworkReply *reply = account->sendRawRequest("GET", url);
    if (!reply) {
        setImageAndEmitFinished();
        return;
    }
    ServerLimits::limitReplySize(reply, ServerLimits::maxImageBytes);
    connect(reply, &QNetworkReply::finished, this, &AsyncImageResponse::slotProcessNetworkReply);
    // From here until the answer is dealt with, _index stands one past the source being fetched.
    // slotImageDecoded relies on this when it looks at _index - 1.
    ++_index;
}

void AsyncImageResponse::slotProcessNetworkReply()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply) {
        setImageAndEmitFinished();
        return;
    }
    reply->deleteLater();
    // A failed request (404, refused, time-out, over the size limit) counts
    // as no answer: its error page is not a picture.
    QByteArray data;
    if (reply->error() == QNetworkReply::NoError) {
        // In one piece of the size it has (the limit on replies bounds it):
        // growing it piece by piece costs this thread more than the copy.
        const qint64 available = reply->bytesAvailable();
        if (available > 0 && available <= ServerLimits::maxImageBytes) {
            data.resize(int(available));
            // read returns -1 on an error; qMax turns that into an empty array, which then counts
            // as no answer. A short read cuts the array to the bytes that really came.
            data.resize(int(qMax<qint64>(0, reply->read(data.data(), available))));
        }
    }
    // "[]" is an empty JSON array, so it counts as no picture just like an empty body.
    if (data.isEmpty() || data == "[]") {
        processNextImage();
        return;
    }
    // Decoded in a process of its own: the network work stays on this
    // thread, the decoding never runs in the program.
    Pictures::decodeImageLater(
        data, _requestedImageSize, NetworkUtil::loggableUrl(reply->request().url()), this,
        [this](const QImage &image, bool isSvg) { slotImageDecoded(image, isSvg); }, _askedAs);
}

// Gets the decoder's result back. A null image marks the source as dropped and moves on; any other
// image ends the search for a source.
void AsyncImageResponse::slotImageDecoded(const QImage &decoded, bool isSvg)
{
    if (decoded.isNull()) {
        // Over a limit, unreadable or dropped: the next source, or the placeholder.
        if (_index > 0 && _index <= _imagePaths.size())
            Pictures::rememberDropped(_askedAs, _imagePaths.at(_index - 1));
        processNextImage();
        return;
    }
    QImage image = decoded;
    // Only an SVG is recoloured; a photo or other raster picture keeps its own colours.
    if (isSvg && _svgRecolor.isValid()) {
        QImage colored(image.size(), QImage::Format_ARGB32_Premultiplied);
        colored.fill(_svgRecolor);
        QPainter painter(&colored);
        // DestinationIn keeps the filled colour but scales it by the alpha of the image drawn over
        // it: opaque pixels show the full colour, half-transparent ones half of it, and
        // transparent ones nothing. The colours of the SVG itself are lost.
        painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        painter.drawImage(0, 0, image);
        // The painter has to let go of its image before that image is handed on.
        painter.end();
        image = colored;
    }
    setImageAndEmitFinished(image);
}

} // namespace VYC
