#pragma once

#include <QObject>

namespace VYC {

// Receiver of one run's progress. The console program prints no progress of
// its own, so the slot does nothing; one per run, main thread.
class Cmd : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

public slots:
    void transmissionProgressSlot() {}
};

} // namespace VYC
