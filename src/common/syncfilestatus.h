#pragma once

#include <QMetaType>
#include <QString>

#include "quarnexport.h"

namespace VYC {

// The per-file status the status tracker computes for the shell integration
// and the virtual-file plug-ins. A plain value type; it travels in queued
// signals, hence the meta-type.
class QUARN_EXPORT SyncFileStatus
{
public:
    enum SyncFileStatusTag : qint32 {
        TagNone = 0,
        TagSyncing = 1,
        TagWarning = 2,
        TagUpToDate = 3,
        TagError = 4,
        TagExcluded = 5,
    };

    SyncFileStatus() = default;
    SyncFileStatus(SyncFileStatusTag tag)
        : _tag(tag)
    {
    }

    void set(SyncFileStatusTag tag) { _tag = tag; }
    SyncFileStatusTag tag() const { return _tag; }

    void setShared(bool isShared) { _shared = isShared; }
    bool shared() const { return _shared; }

    // The word the socket API sends to the file-manager extensions.
    QString toSocketAPIString() const;

    friend bool operator==(const SyncFileStatus &a, const SyncFileStatus &b)
    {
        return a._tag == b._tag && a._shared == b._shared;
    }
    friend bool operator!=(const SyncFileStatus &a, const SyncFileStatus &b) { return !(a == b); }

private:
    SyncFileStatusTag _tag = TagNone;
    bool _shared = false;
};

} // namespace VYC

Q_DECLARE_METATYPE(VYC::SyncFileStatus)
