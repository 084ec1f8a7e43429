/*
 * Drives the background update check with two timers, a one-time first check and a repeating one,
 * both ending in slotTimerFired. It also passes the updater's announcement and restart signals on
 * as its own.
 */
#include "updaterscheduler.h"

#include "configfile.h"
#include "vyupdater.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcUpdater)

namespace VYC {

UpdaterScheduler::UpdaterScheduler(QObject *parent, std::chrono::milliseconds firstCheckDelay)
    : QObject(parent)
{
    connect(&_updateCheckTimer, &QTimer::timeout, this, &UpdaterScheduler::slotTimerFired);
    if (auto *updater = qobject_cast<VYUpdater *>(Updater::instance())) {
        connect(updater, &VYUpdater::newUpdateAvailable, this, &UpdaterScheduler::updaterAnnouncement);
        connect(updater, &VYUpdater::requestRestart, this, &UpdaterScheduler::requestRestart);
    }
    QTimer::singleShot(firstCheckDelay, this, &UpdaterScheduler::slotTimerFired);
    _updateCheckTimer.start(ConfigFile().updateCheckInterval());
}

void UpdaterScheduler::slotTimerFired()
{
    ConfigFile cfg;
    const auto interval = cfg.updateCheckInterval();
    // Setting the interval of a running QTimer restarts its countdown, so this happens only on a
    // change.
    if (interval.count() != _updateCheckTimer.interval()) {
        _updateCheckTimer.setInterval(interval);
        qCInfo(lcUpdater) << "Setting new update check interval " << interval.count();
    }
    // Only this check is skipped; the timer keeps running, so switching checks back on takes
    // effect at the next tick.
    if (cfg.skipUpdateCheck() || !cfg.autoUpdateCheck()) {
        qCInfo(lcUpdater) << "Skipping update check because of config file";
        return;
    }
    if (Updater *updater = Updater::instance())
        updater->backgroundCheckForUpdate();
}

} // namespace VYC
