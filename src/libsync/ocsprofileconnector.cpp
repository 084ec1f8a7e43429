/*
 * Asks the server for the actions of one user's hovercard, keeps the parsed result, then loads one
 * icon for each action. Control runs from fetchHovercard through the JSON answer to fetchIcons,
 * and for each icon on through download, decoding and setHovercardActionIcon. These steps share
 * _currentHovercard and find their action by its index, while each successful fetch replaces the
 * whole hovercard. The hovercard must therefore be stored before the icon requests are made, and
 * an index must be checked again after a wait.
 */
#include "ocsprofileconnector.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPixmapCache>

#include "networkjobs.h"
#include "pictures/decoderpool.h"
#include "theme.h"
#include "utility.h"

Q_LOGGING_CATEGORY(lcOcsProfileConnector, "skarvelin.gui.ocsprofileconnector", QtInfoMsg)

namespace VYC {

namespace {

// Fields that are missing or not strings fall back to fixed texts, so an action is always built. A
// picture already cached under the icon's URL is shown at once; fetchIcons still requests the
// icon.
HovercardAction jsonToAction(const QJsonObject &jsonActionObject)
{
    const auto iconUrl = jsonActionObject.value(QStringLiteral("icon")).toString(QStringLiteral("no-icon"));
    QPixmap iconPixmap;
    HovercardAction hovercardAction {
        jsonActionObject.value(QStringLiteral("title")).toString(QStringLiteral("No title")), QUrl(iconUrl),
        QUrl(jsonActionObject.value(QStringLiteral("hyperlink")).toString(QStringLiteral("no-link"))) };
    if (QPixmapCache::find(iconUrl, &iconPixmap))
        hovercardAction._icon = iconPixmap;
    return hovercardAction;
}

// Entries that are not objects are skipped, so an action's index counts the kept entries and not
// the array positions: an object, a number and an object give actions 0 and 1.
Hovercard jsonToHovercard(const QJsonArray &jsonDataArray)
{
    Hovercard hovercard;
    hovercard._actions.reserve(jsonDataArray.size());
    for (const auto &jsonEntry : jsonDataArray) {
        if (!jsonEntry.isObject())
            continue;
        hovercard._actions.push_back(jsonToAction(jsonEntry.toObject()));
    }
    return hovercard;
}

} // namespace

HovercardAction::HovercardAction() = default;

// _icon stays null here; it is filled from the pixmap cache or when the icon has been loaded.
HovercardAction::HovercardAction(QString title, QUrl iconUrl, QUrl link)
    : _title(std::move(title))
    , _iconUrl(std::move(iconUrl))
    , _link(std::move(link))
{
}

OcsProfileConnector::OcsProfileConnector(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
    // iconLoaded carries a size_t, which Qt must know by name before it can pass it through a
    // queued connection.
    qRegisterMetaType<size_t>("size_t");
}

void OcsProfileConnector::fetchHovercard(const QString &userId)
{
    if (_account->serverVersionInt() < Account::makeServerVersion(23, 0, 0)) {
        qCInfo(lcOcsProfileConnector) << "Server version" << _account->serverVersion()
                                      << "does not support profile page";
        emit error();
        return;
    }
    // The user id comes from the server and is exactly one path segment.
    const QString path = QStringLiteral("/ocs/v2.php/hovercard/v1");
    // The id is added as a segment of its own, so that a slash or question mark in it cannot
    // change which path is requested.
    const QUrl url = Utility::urlWithPathSegment(Utility::concatUrlPath(_account->url(), path), userId);
    if (!url.isValid()) {
        qCWarning(lcOcsProfileConnector) << "Not fetching the hovercard of user id" << userId;
        emit error();
        return;
    }
    const auto job = new JsonApiJob(_account, path + QLatin1Char('/') + userId, this);
    // The path given to the constructor holds the id as it came; the request must use the URL
    // built above.
    job->setUrl(url);
    connect(job, &JsonApiJob::jsonReceived, this, &OcsProfileConnector::onHovercardFetched);
    job->start();
}

void OcsProfileConnector::onHovercardFetched(const QJsonDocument &json, int statusCode)
{
    qCDebug(lcOcsProfileConnector) << "Hovercard fetched:" << json;

    // Any other status keeps the hovercard fetched before.
    if (statusCode != 200) {
        qCInfo(lcOcsProfileConnector) << "Fetching of hovercard finished with status code" << statusCode;
        return;
    }
    // A missing level yields an empty object and in the end an empty array, so such an answer
    // gives a hovercard without actions, and hovercardFetched is still emitted.
    const auto jsonData = json.object()
                              .value(QStringLiteral("ocs"))
                              .toObject()
                              .value(QStringLiteral("data"))
                              .toObject()
                              .value(QStringLiteral("actions"));
    _currentHovercard = jsonToHovercard(jsonData.toArray());
    fetchIcons();
    emit hovercardFetched();
}

// The index must already have been checked against the current actions, as the callers do.
void OcsProfileConnector::setHovercardActionIcon(int index, const QPixmap &pixmap)
{
    auto &hovercardAction = _currentHovercard._actions[index];
    QPixmapCache::insert(hovercardAction._iconUrl.toString(), pixmap);
    hovercardAction._icon = pixmap;
    emit iconLoaded(static_cast<size_t>(index));
}

void OcsProfileConnector::loadHovercardActionIcon(int hovercardActionIndex, const QByteArray &iconData)
{
    if (hovercardActionIndex < 0 || hovercardActionIndex >= _currentHovercard._actions.size()) {
        // The hovercard was replaced meanwhile.
        return;
    }
    // The test is on the very first bytes: data that starts with a blank or an XML declaration is
    // refused as well. The log line quotes at most 256 bytes.
    if (!iconData.startsWith("<svg")) {
        qCWarning(lcOcsProfileConnector) << "Could not load Svg icon from data" << iconData.left(256);
        return;
    }
    // Copied, because the callback compares it with the action that holds this index by then.
    const QUrl iconUrl = _currentHovercard._actions[hovercardActionIndex]._iconUrl;
    const int side = Theme::isHidpi() ? 32 : 16;
    // Drawn on another thread; the hovercard may be replaced meanwhile.
    Pictures::decodeImageLater(iconData, QSize(side, side), QStringLiteral("hovercard action icon"), this,
        [this, hovercardActionIndex, iconUrl, iconData](const QImage &icon, bool) {
            // The same index may now belong to another action. Only an equal icon URL shows that
            // the picture still fits; a lower bound needs no second test, as the index was checked
            // above.
            if (hovercardActionIndex >= _currentHovercard._actions.size()
                || _currentHovercard._actions[hovercardActionIndex]._iconUrl != iconUrl) {
                return;
            }
            if (icon.isNull()) {
                qCWarning(lcOcsProfileConnector) << "Could not load Svg icon from data" << iconData.left(256);
                return;
            }
            // The decoder hands over a QImage, which may be made on any thread; a QPixmap belongs
            // to the GUI thread, so the conversion waits until here.
            setHovercardActionIcon(hovercardActionIndex, QPixmap::fromImage(icon));
        });
}

void OcsProfileConnector::startFetchIconJob(int hovercardActionIndex)
{
    const auto hovercardAction = _currentHovercard._actions[hovercardActionIndex];
    const auto iconJob = new IconJob { _account, hovercardAction._iconUrl, this };
    connect(iconJob, &IconJob::jobFinished, this, [this, hovercardActionIndex](const QByteArray &iconData) {
        loadHovercardActionIcon(hovercardActionIndex, iconData);
    });
    // A failed download is only logged; the action keeps the icon it had, if any.
    connect(iconJob, &IconJob::error, this,
        [](QNetworkReply::NetworkError errorType) { qCWarning(lcOcsProfileConnector) << "Could not fetch icon:" << errorType; });
}

void OcsProfileConnector::fetchIcons()
{
    for (int hovercardActionIndex = 0; hovercardActionIndex < _currentHovercard._actions.size(); ++hovercardActionIndex)
        startFetchIconJob(hovercardActionIndex);
}

// The reference follows the connector's state: a later fetch or a loaded icon changes what it
// shows, so a caller that needs a fixed state must copy it.
const Hovercard &OcsProfileConnector::hovercard() const
{
    return _currentHovercard;
}

}
