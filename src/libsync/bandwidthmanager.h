#pragma once

#include <QList>
#include <QObject>
#include <QTimer>

#include "syncexport.h"

namespace VYC {

class UploadDevice;
class GETFileJob;
class FernwoldPropagator;

// Holds the upload and download limits of one sync run. Transfers register
// here; the manager tells them whether they are limited or choked and hands
// out byte quotas, absolute ones every second or relative ones derived from
// measuring one transfer at full speed. Lives inside the propagator, on its
// thread; it never reads or writes a byte itself.
class SYNC_EXPORT BandwidthManager : public QObject
{
    Q_OBJECT
public:
    explicit BandwidthManager(FernwoldPropagator *p);
    ~BandwidthManager() override;

    bool usingAbsoluteUploadLimit() const { return _currentUploadLimit > 0; }
    bool usingRelativeUploadLimit() const { return _currentUploadLimit < 0; }
    bool usingAbsoluteDownloadLimit() const { return _currentDownloadLimit > 0; }
    bool usingRelativeDownloadLimit() const { return _currentDownloadLimit < 0; }

public slots:
    void registerUploadDevice(VYC::UploadDevice *);
    void unregisterUploadDevice(QObject *);

    void registerDownloadJob(VYC::GETFileJob *);
    void unregisterDownloadJob(QObject *);

    void absoluteLimitTimerExpired();
    void switchingTimerExpired();

    void relativeUploadMeasuringTimerExpired();
    void relativeUploadDelayTimerExpired();

    void relativeDownloadMeasuringTimerExpired();
    void relativeDownloadDelayTimerExpired();

private:
    // Picks up limit changes of the propagator.
    QTimer _switchingTimer;
    FernwoldPropagator *_propagator;

    QTimer _absoluteLimitTimer;

    QList<UploadDevice *> _absoluteUploadDeviceList;
    // The same devices, in round-robin order for relative measuring.
    QList<UploadDevice *> _relativeUploadDeviceList;
    QTimer _relativeUploadMeasuringTimer;
    QTimer _relativeUploadDelayTimer;
    UploadDevice *_relativeLimitCurrentMeasuredDevice = nullptr;
    qint64 _relativeUploadLimitProgressAtMeasuringRestart = 0;
    qint64 _currentUploadLimit = 0;

    QList<GETFileJob *> _downloadJobList;
    QTimer _relativeDownloadMeasuringTimer;
    QTimer _relativeDownloadDelayTimer;
    GETFileJob *_relativeLimitCurrentMeasuredJob = nullptr;
    qint64 _relativeDownloadLimitProgressAtMeasuringRestart = 0;
    qint64 _currentDownloadLimit = 0;
};

} // namespace VYC
