/*
 * Paces transfers by telling upload devices and download jobs whether they are limited or choked
 * and by handing them byte quotas. A positive limit is shared out once a second, a negative one is
 * a percentage of the speed measured on one transfer running alone, and zero lets transfers run
 * free. For percentages, a measuring timer and a delay timer per direction start each other in
 * turn, so a path that starts neither ends the cycle. The limits used here are copies refreshed by
 * switchingTimerExpired, and destroyed transfers leave the lists through their destroyed signal.
 */
#include "bandwidthmanager.h"

#include <QLoggingCategory>
#include <QMetaObject>

#include "fernwoldpropagator.h"
#include "propagatedownload.h"
#include "propagateupload.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcBandwidthManager, "skarvelin.sync.bandwidthmanager", QtInfoMsg)

namespace {

    // Length of one measuring phase of the relative limits.
    constexpr qint64 relativeLimitMeasuringTimerIntervalMsec = 1000 * 2;

    // Average of what the device handed out and what the network layer
    // reports as sent: neither alone tracks the wire well.
    qint64 uploadProgress(const UploadDevice *device)
    {
        // A device that has handed out 3000 bytes, of which 1000 are reported as sent, counts as
        // 2000. What matters is the difference between two readings of the same device, one at
        // each end of a measuring phase.
        return (device->_bytesRead + device->_progressSent) / 2;
    }

    // Turns a negative limit into its percentage: -50 gives 50. The clamp turns -5 into 10 and
    // -100 into 90, which keeps the divisor of the delay computation away from zero and leaves a
    // pause after measuring even at the top.
    qint64 percentOf(qint64 limit)
    {
        return qBound(qint64(10), -limit, qint64(90));
    }

} // namespace

BandwidthManager::BandwidthManager(FernwoldPropagator *p)
    : _propagator(p)
{
    _currentUploadLimit = _propagator->_uploadLimit;
    _currentDownloadLimit = _propagator->_downloadLimit;

    QObject::connect(&_switchingTimer, &QTimer::timeout, this, &BandwidthManager::switchingTimerExpired);
    _switchingTimer.setInterval(10 * 1000);
    _switchingTimer.start();
    // Queued rather than called directly, so it runs once the event loop is reached and picks up a
    // limit set after construction without waiting ten seconds. The slot is looked up by name at
    // run time, so renaming it breaks this without a compile error.
    QMetaObject::invokeMethod(this, "switchingTimerExpired", Qt::QueuedConnection);

    QObject::connect(&_absoluteLimitTimer, &QTimer::timeout, this, &BandwidthManager::absoluteLimitTimerExpired);
    // One second, because each tick hands out the limit itself divided among the transfers;
    // another interval would change the rate that a limit stands for.
    _absoluteLimitTimer.setInterval(1000);
    _absoluteLimitTimer.start();

    // Both relative timers are single shot: the slot of one starts the other, so measuring and
    // delay alternate. The first measuring phase finds no measured device yet and falls through to
    // a one second delay.
    QObject::connect(&_relativeUploadMeasuringTimer, &QTimer::timeout, this,
        &BandwidthManager::relativeUploadMeasuringTimerExpired);
    _relativeUploadMeasuringTimer.setInterval(relativeLimitMeasuringTimerIntervalMsec);
    _relativeUploadMeasuringTimer.start();
    _relativeUploadMeasuringTimer.setSingleShot(true);
    QObject::connect(&_relativeUploadDelayTimer, &QTimer::timeout, this, &BandwidthManager::relativeUploadDelayTimerExpired);
    _relativeUploadDelayTimer.setSingleShot(true);

    QObject::connect(&_relativeDownloadMeasuringTimer, &QTimer::timeout, this,
        &BandwidthManager::relativeDownloadMeasuringTimerExpired);
    _relativeDownloadMeasuringTimer.setInterval(relativeLimitMeasuringTimerIntervalMsec);
    _relativeDownloadMeasuringTimer.start();
    _relativeDownloadMeasuringTimer.setSingleShot(true);
    QObject::connect(&_relativeDownloadDelayTimer, &QTimer::timeout, this,
        &BandwidthManager::relativeDownloadDelayTimerExpired);
    _relativeDownloadDelayTimer.setSingleShot(true);
}

BandwidthManager::~BandwidthManager() = default;

// Enters the device in both lists whatever the current mode, so that a later change of limit finds
// it in either.
void BandwidthManager::registerUploadDevice(UploadDevice *p)
{
    _absoluteUploadDeviceList.append(p);
    _relativeUploadDeviceList.append(p);
    QObject::connect(p, &QObject::destroyed, this, &BandwidthManager::unregisterUploadDevice);

    if (usingAbsoluteUploadLimit()) {
        p->setBandwidthLimited(true);
        p->setChoked(false);
    } else if (usingRelativeUploadLimit()) {
        // Waits for the next measuring phase to get quota.
        p->setBandwidthLimited(true);
        p->setChoked(true);
    } else {
        p->setBandwidthLimited(false);
        p->setChoked(false);
    }
}

void BandwidthManager::unregisterUploadDevice(QObject *o)
{
    // Only the address is used: the object may be half destroyed.
    auto p = reinterpret_cast<UploadDevice *>(o);
    _absoluteUploadDeviceList.removeAll(p);
    _relativeUploadDeviceList.removeAll(p);
    // The measuring slot reads this device's counters when its timer expires, so a pointer left
    // behind would be read after the device's death. With null the slot waits one second and the
    // cycle picks another device.
    if (p == _relativeLimitCurrentMeasuredDevice) {
        _relativeLimitCurrentMeasuredDevice = nullptr;
        _relativeUploadLimitProgressAtMeasuringRestart = 0;
    }
}

void BandwidthManager::registerDownloadJob(GETFileJob *j)
{
    _downloadJobList.append(j);
    QObject::connect(j, &QObject::destroyed, this, &BandwidthManager::unregisterDownloadJob);

    if (usingAbsoluteDownloadLimit()) {
        j->setBandwidthLimited(true);
        j->setChoked(false);
    } else if (usingRelativeDownloadLimit()) {
        j->setBandwidthLimited(true);
        j->setChoked(true);
    } else {
        j->setBandwidthLimited(false);
        j->setChoked(false);
    }
}

void BandwidthManager::unregisterDownloadJob(QObject *o)
{
    auto *j = reinterpret_cast<GETFileJob *>(o);
    _downloadJobList.removeAll(j);
    if (_relativeLimitCurrentMeasuredJob == j) {
        _relativeLimitCurrentMeasuredJob = nullptr;
        _relativeDownloadLimitProgressAtMeasuringRestart = 0;
    }
}

// Ends a measuring phase: takes the bytes the measured device moved in two seconds, sets how long
// the following delay lasts, and gives the devices their share of those bytes for that time. Each
// way out starts the delay timer, without which the cycle would stop.
void BandwidthManager::relativeUploadMeasuringTimerExpired()
{
    if (!usingRelativeUploadLimit() || _relativeUploadDeviceList.isEmpty()) {
        // Not in use: keep the cycle ticking slowly.
        _relativeUploadDelayTimer.setInterval(1000);
        _relativeUploadDelayTimer.start();
        return;
    }
    if (!_relativeLimitCurrentMeasuredDevice) {
        qCDebug(lcBandwidthManager) << "No device set, just waiting 1 sec";
        _relativeUploadDelayTimer.setInterval(1000);
        _relativeUploadDelayTimer.start();
        return;
    }

    qCDebug(lcBandwidthManager) << _relativeUploadDeviceList.count() << "Starting Delay";

    const qint64 relativeLimitProgressMeasured = uploadProgress(_relativeLimitCurrentMeasuredDevice);
    const qint64 relativeLimitProgressDifference =
        relativeLimitProgressMeasured - _relativeUploadLimitProgressAtMeasuringRestart;
    qCDebug(lcBandwidthManager) << _relativeUploadLimitProgressAtMeasuringRestart << relativeLimitProgressMeasured
                                << relativeLimitProgressDifference;

    // Serves the log alone. The division by 2000 comes first, so a difference below 2000 bytes
    // shows as zero, while 4096000 gives 2048, then 2048000, then 2000.
    const qint64 speedkBPerSec = (relativeLimitProgressDifference / relativeLimitMeasuringTimerIntervalMsec * 1000) / 1024;
    qCDebug(lcBandwidthManager) << relativeLimitProgressDifference / 1024 << "kB =>" << speedkBPerSec
                                << "kB/sec on full speed (" << _relativeLimitCurrentMeasuredDevice->_bytesRead
                                << _relativeLimitCurrentMeasuredDevice->_progressSent
                                << qAbs(_relativeLimitCurrentMeasuredDevice->_bytesRead
                                       - _relativeLimitCurrentMeasuredDevice->_progressSent)
                                << ")";

    const qint64 uploadLimitPercent = percentOf(_currentUploadLimit);
    // At 50 percent wholeTime is 4000 ms, waitTime 2000 and realWaitTime 6000; at 10 percent they
    // are 20000, 18000 and 38000. A lower percentage thus means a longer delay as well as a
    // smaller quota.
    const double wholeTime = (100.0 / uploadLimitPercent) * relativeLimitMeasuringTimerIntervalMsec;
    const double waitTime = wholeTime - relativeLimitMeasuringTimerIntervalMsec;
    const double realWaitTime = waitTime + wholeTime;
    qCDebug(lcBandwidthManager) << waitTime << " - " << realWaitTime << " msec for " << uploadLimitPercent << "%";

    // Wait a delay, then measure the next device.
    _relativeUploadDelayTimer.setInterval(static_cast<int>(realWaitTime));
    _relativeUploadDelayTimer.start();

    const auto deviceCount = _relativeUploadDeviceList.count();
    // With 1000000 bytes measured, 50 percent and four devices, each gets 125001. The added one
    // keeps the quota above zero even when nothing moved during the measurement.
    const qint64 quotaPerDevice =
        static_cast<qint64>(relativeLimitProgressDifference * (uploadLimitPercent / 100.0) / deviceCount + 1.0);
    for (auto *ud : qAsConst(_relativeUploadDeviceList)) {
        // Puts the measured device, which ran free, back under a limit, and lifts the choke from
        // the others.
        ud->setBandwidthLimited(true);
        ud->setChoked(false);
        ud->giveBandwidthQuota(quotaPerDevice);
        qCDebug(lcBandwidthManager) << "Gave" << quotaPerDevice / 1024.0 << "kB to" << ud;
    }
    // A measurement is used once. If the next phase chooses no device, the null check above waits
    // instead of reusing an old starting point.
    _relativeLimitCurrentMeasuredDevice = nullptr;
}

// Opens the next measuring phase by noting one device's progress and freeing it while the others
// are choked. With devices A, B and C the order becomes B, C, A, so the phase after this one
// measures B.
void BandwidthManager::relativeUploadDelayTimerExpired()
{
    // Measuring continues the cycle in every case.
    _relativeUploadMeasuringTimer.start();

    if (!usingRelativeUploadLimit() || _relativeUploadDeviceList.isEmpty())
        return;

    qCDebug(lcBandwidthManager) << _relativeUploadDeviceList.count() << "Starting measuring";

    // Take the first device and move it to the end: round robin.
    _relativeLimitCurrentMeasuredDevice = _relativeUploadDeviceList.takeFirst();
    _relativeUploadDeviceList.append(_relativeLimitCurrentMeasuredDevice);

    _relativeUploadLimitProgressAtMeasuringRestart = uploadProgress(_relativeLimitCurrentMeasuredDevice);
    _relativeLimitCurrentMeasuredDevice->setBandwidthLimited(false);
    _relativeLimitCurrentMeasuredDevice->setChoked(false);

    // Only the measured device transfers meanwhile.
    for (auto *ud : qAsConst(_relativeUploadDeviceList)) {
        if (ud != _relativeLimitCurrentMeasuredDevice) {
            ud->setBandwidthLimited(true);
            ud->setChoked(true);
        }
    }
}

// Works as the upload side does, but measures a job's currentDownloadPosition and holds back part
// of the budget.
void BandwidthManager::relativeDownloadMeasuringTimerExpired()
{
    if (!usingRelativeDownloadLimit() || _downloadJobList.isEmpty()) {
        _relativeDownloadDelayTimer.setInterval(1000);
        _relativeDownloadDelayTimer.start();
        return;
    }
    if (!_relativeLimitCurrentMeasuredJob) {
        qCDebug(lcBandwidthManager) << "No job set, just waiting 1 sec";
        _relativeDownloadDelayTimer.setInterval(1000);
        _relativeDownloadDelayTimer.start();
        return;
    }

    qCDebug(lcBandwidthManager) << _downloadJobList.count() << "Starting Delay";

    const qint64 relativeLimitProgressMeasured = _relativeLimitCurrentMeasuredJob->currentDownloadPosition();
    const qint64 relativeLimitProgressDifference =
        relativeLimitProgressMeasured - _relativeDownloadLimitProgressAtMeasuringRestart;
    qCDebug(lcBandwidthManager) << _relativeDownloadLimitProgressAtMeasuringRestart << relativeLimitProgressMeasured
                                << relativeLimitProgressDifference;

    const qint64 speedkBPerSec = (relativeLimitProgressDifference / relativeLimitMeasuringTimerIntervalMsec * 1000) / 1024;
    qCDebug(lcBandwidthManager) << relativeLimitProgressDifference / 1024 << "kB =>" << speedkBPerSec
                                << "kB/sec on full speed (" << _relativeLimitCurrentMeasuredJob->currentDownloadPosition();

    const qint64 downloadLimitPercent = percentOf(_currentDownloadLimit);
    const double wholeTime = (100.0 / downloadLimitPercent) * relativeLimitMeasuringTimerIntervalMsec;
    const double waitTime = wholeTime - relativeLimitMeasuringTimerIntervalMsec;
    const double realWaitTime = waitTime + wholeTime;
    qCDebug(lcBandwidthManager) << waitTime << " - " << realWaitTime << " msec for " << downloadLimitPercent << "%";

    _relativeDownloadDelayTimer.setInterval(static_cast<int>(realWaitTime));
    _relativeDownloadDelayTimer.start();

    const auto jobCount = _downloadJobList.count();
    // With 400000 bytes measured at 50 percent, 200000 exceeds 20480 and becomes 179520; two jobs
    // then get 89761 each. A budget of 20480 or less is left whole, so the deduction cannot make
    // it negative.
    double quota = relativeLimitProgressDifference * (downloadLimitPercent / 100.0);
    // A little is kept back from each cycle's budget.
    if (quota > 20 * 1024) {
        qCDebug(lcBandwidthManager) << "ADJUSTING QUOTA FROM " << quota << " TO " << quota - 20 * 1024;
        quota -= 20 * 1024;
    }
    const qint64 quotaPerJob = static_cast<qint64>(quota / jobCount + 1.0);
    for (auto *gfj : qAsConst(_downloadJobList)) {
        gfj->setBandwidthLimited(true);
        gfj->setChoked(false);
        gfj->giveBandwidthQuota(quotaPerJob);
        qCDebug(lcBandwidthManager) << "Gave" << quotaPerJob / 1024.0 << "kB to" << gfj;
    }
    _relativeLimitCurrentMeasuredJob = nullptr;
}

void BandwidthManager::relativeDownloadDelayTimerExpired()
{
    _relativeDownloadMeasuringTimer.start();

    if (!usingRelativeDownloadLimit())
        return;

    if (_downloadJobList.isEmpty()) {
        qCDebug(lcBandwidthManager) << _downloadJobList.count() << "No jobs?";
        return;
    }

    qCDebug(lcBandwidthManager) << _downloadJobList.count() << "Starting measuring";

    // The rotation reorders the list that absolute sharing also walks, which changes nothing there
    // because each job gets the same quota.
    _relativeLimitCurrentMeasuredJob = _downloadJobList.takeFirst();
    _downloadJobList.append(_relativeLimitCurrentMeasuredJob);

    _relativeDownloadLimitProgressAtMeasuringRestart = _relativeLimitCurrentMeasuredJob->currentDownloadPosition();
    _relativeLimitCurrentMeasuredJob->setBandwidthLimited(false);
    _relativeLimitCurrentMeasuredJob->setChoked(false);

    for (auto *gfj : qAsConst(_downloadJobList)) {
        if (gfj != _relativeLimitCurrentMeasuredJob) {
            gfj->setBandwidthLimited(true);
            gfj->setChoked(true);
        }
    }
}

// Compares the propagator's limits with the copies kept here and, on a change, resets the flags of
// transfers already registered: zero means free, positive means limited, negative means limited
// and choked until a phase frees them or gives them quota.
void BandwidthManager::switchingTimerExpired()
{
    const qint64 newUploadLimit = _propagator->_uploadLimit;
    if (newUploadLimit != _currentUploadLimit) {
        qCInfo(lcBandwidthManager) << "Upload Bandwidth limit changed" << _currentUploadLimit << newUploadLimit;
        _currentUploadLimit = newUploadLimit;
        for (auto *ud : qAsConst(_relativeUploadDeviceList)) {
            ud->setBandwidthLimited(newUploadLimit != 0);
            ud->setChoked(newUploadLimit < 0);
        }
    }
    const qint64 newDownloadLimit = _propagator->_downloadLimit;
    if (newDownloadLimit != _currentDownloadLimit) {
        qCInfo(lcBandwidthManager) << "Download Bandwidth limit changed" << _currentDownloadLimit << newDownloadLimit;
        _currentDownloadLimit = newDownloadLimit;
        for (auto *j : qAsConst(_downloadJobList)) {
            j->setBandwidthLimited(newDownloadLimit != 0);
            j->setChoked(newDownloadLimit < 0);
        }
    }
}

// Shares the limit equally among registered transfers, busy or not: 100000 bytes for three devices
// gives 33333 each, and the remainder is dropped.
void BandwidthManager::absoluteLimitTimerExpired()
{
    if (usingAbsoluteUploadLimit() && !_absoluteUploadDeviceList.isEmpty()) {
        const qint64 quotaPerDevice = _currentUploadLimit / qMax(1, _absoluteUploadDeviceList.count());
        qCDebug(lcBandwidthManager) << quotaPerDevice << _absoluteUploadDeviceList.count() << _currentUploadLimit;
        for (auto *device : qAsConst(_absoluteUploadDeviceList)) {
            device->giveBandwidthQuota(quotaPerDevice);
            qCDebug(lcBandwidthManager) << "Gave " << quotaPerDevice / 1024.0 << " kB to" << device;
        }
    }
    if (usingAbsoluteDownloadLimit() && !_downloadJobList.isEmpty()) {
        const qint64 quotaPerJob = _currentDownloadLimit / qMax(1, _downloadJobList.count());
        qCDebug(lcBandwidthManager) << quotaPerJob << _downloadJobList.count() << _currentDownloadLimit;
        for (auto *j : qAsConst(_downloadJobList)) {
            j->giveBandwidthQuota(quotaPerJob);
            qCDebug(lcBandwidthManager) << "Gave " << quotaPerJob / 1024.0 << " kB to" << j;
        }
    }
}

} // namespace VYC
