#pragma once

#include <QObject>

#include "syncexport.h"

namespace VYC {

// The outcome of a folder's synchronisation. For now only the state enum,
// which the branding maps to texts and icons; the engine fills in the rest.
class SYNC_EXPORT SyncResult
{
    Q_GADGET
public:
    enum Status {
        Undefined = 0,
        NotYetStarted = 1,
        SyncPrepare = 2,
        SyncRunning = 3,
        SyncAbortRequested = 4,
        Success = 5,
        Problem = 6,
        Error = 7,
        SetupError = 8,
        Paused = 9,
    };
    Q_ENUM(Status)
};

}
