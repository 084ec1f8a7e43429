/*
 * Asks the update endpoint and keeps the outcome as one download state. checkForUpdate sends the
 * request, slotVersionInfoArrived parses the answer into _updateInfo, and the subclass's
 * versionInfoArrived decides what it means. State changes go through setDownloadState, which
 * notifies listeners and announces an available update. A watchdog timer ends the waiting state
 * when no answer comes in time.
 */
#include "vyupdater.h"

#include "accessmanager.h"
#include "guiutility.h"
#include "serverlimits.h"
#include "utility.h"

#include <QLoggingCategory>
#include <QNetworkReply>

Q_DECLARE_LOGGING_CATEGORY(lcUpdater)

namespace VYC {

VYUpdater::VYUpdater(const QUrl &url)
    : _updateUrl(url)
    , _accessManager(new AccessManager(this))
    , _timeoutWatchdog(this)
{
    _timeoutWatchdog.setSingleShot(true);
    connect(&_timeoutWatchdog, &QTimer::timeout, this, &VYUpdater::slotTimedOut);
}

QString VYUpdater::statusString(Qt::TextFormat format) const
{
    // What the update server sent stays text inside the rich form's markup.
    const bool rich = format == Qt::RichText;
    const QString updateVersion = rich ? Utility::escape(_updateInfo.versionString()) : _updateInfo.versionString();
    const QString web = rich ? Utility::escape(_updateInfo.web()) : _updateInfo.web();
    switch (_state) {
    case Unknown:
        return tr("Update status is unknown: Did not check for new updates.");
    case CheckingServer:
        return tr("Checking update server …");
    case UpToDate:
        return tr("No updates available. Your installation is at the latest version.");
    case Downloading:
        return tr("Downloading %1. Please wait …").arg(updateVersion);
    case DownloadComplete:
        return tr("%1 available. Restart application to start the update.").arg(updateVersion);
    case DownloadFailed:
        if (rich)
            return tr("Could not download update. Please open <a href=\"%1\">%1</a> to download the update manually.").arg(web);
        return tr("Could not download update. Please open %1 to download the update manually.").arg(web);
    case DownloadTimedOut:
        return tr("Could not check for new updates.");
    case UpdateOnlyAvailableThroughSystem:
        // Both values go into one arg() call, so a "%2" inside the version text is not taken for a
        // placeholder.
        if (rich)
            return tr("New %1 is available. Please open <a href=\"%2\">%2</a> to download the update.").arg(updateVersion, web);
        return tr("New %1 is available. Please open %2 to download the update.").arg(updateVersion, web);
    }
    return {};
}

// The state is stored before the signals go out, so a slot that asks for downloadState() or
// statusString() gets the new one. _updateInfo must already be filled, since the announcement
// takes its text and address from it.
void VYUpdater::setDownloadState(DownloadState state)
{
    const auto oldState = _state;
    _state = state;
    emit downloadStateChanged();
    // Setting UpdateOnlyAvailableThroughSystem twice in a row announces once. A new checkForUpdate
    // passes through CheckingServer, so finding the update again announces it again.
    if (state == DownloadComplete || (state == UpdateOnlyAvailableThroughSystem && oldState != UpdateOnlyAvailableThroughSystem))
        emit newUpdateAvailable(tr("Update Check"), statusString(), QUrl(_updateInfo.web()));
}

// Starts a check only from a state without a pending result: a running check is not doubled, and
// an update already found is not asked for again. checkForUpdate itself has no such guard.
void VYUpdater::backgroundCheckForUpdate()
{
    switch (_state) {
    case Unknown:
    case UpToDate:
    case DownloadFailed:
    case DownloadTimedOut:
        qCInfo(lcUpdater) << "Checking for available update";
        checkForUpdate();
        break;
    case DownloadComplete:
        qCInfo(lcUpdater) << "Update is downloaded, skip new check.";
        break;
    case UpdateOnlyAvailableThroughSystem:
        qCInfo(lcUpdater) << "Update is only available through system, skip check.";
        break;
    case CheckingServer:
    case Downloading:
        break;
    }
}

void VYUpdater::checkForUpdate()
{
    QNetworkReply *reply = _accessManager->get(QNetworkRequest(_updateUrl));
    ServerLimits::limitReplySize(reply, ServerLimits::maxJsonReplyBytes);
    // Starting the timer again restarts its countdown, so a repeated check gets the full timeout.
    _timeoutWatchdog.start(_checkTimeout);
    connect(reply, &QNetworkReply::finished, this, &VYUpdater::slotVersionInfoArrived);
    setDownloadState(CheckingServer);
}

void VYUpdater::slotOpenUpdateUrl()
{
    Utility::openBrowser(QUrl(_updateInfo.web()));
}

void VYUpdater::slotTimedOut()
{
    // The request goes on; a late answer is still handled.
    setDownloadState(DownloadTimedOut);
}

void VYUpdater::slotVersionInfoArrived()
{
    qCDebug(lcUpdater) << "received a reply";
    _timeoutWatchdog.stop();
    // sender() is set only while a signal is being delivered, so this slot must be reached through
    // the reply's finished signal and not called directly.
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    // Deletion waits for the event loop, so the reply can still be read below.
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        qCWarning(lcUpdater) << "Failed to reach version check url: " << reply->errorString();
        setDownloadState(DownloadTimedOut);
        return;
    }
    bool ok = false;
    // A failed parse returns an empty value, so it also clears what an earlier check found; a
    // network error above leaves that in place.
    _updateInfo = UpdateInfo::parseString(QString::fromUtf8(reply->readAll()), &ok);
    if (ok) {
        versionInfoArrived(_updateInfo);
    } else {
        qCWarning(lcUpdater) << "Could not parse update information.";
        setDownloadState(DownloadTimedOut);
    }
}

} // namespace VYC
