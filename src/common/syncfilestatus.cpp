/*
 * Turns a status tag into the word sent to the file-manager extensions, adding a suffix when the
 * item is shared.
 */
#include "syncfilestatus.h"

namespace VYC {

QString SyncFileStatus::toSocketAPIString() const
{
    QString statusString;
    switch (_tag) {
    case TagNone:
        // Nothing known: the shared mark would mean nothing either.
        return QStringLiteral("NOP");
    case TagSyncing:
        statusString = QStringLiteral("SYNC");
        break;
    case TagWarning:
    case TagExcluded:
        statusString = QStringLiteral("IGNORE");
        break;
    case TagUpToDate:
        statusString = QStringLiteral("OK");
        break;
    case TagError:
        statusString = QStringLiteral("ERROR");
        break;
    default:
        // A number outside the enumeration gives a null string, and returns before the shared
        // suffix is added.
        return QString();
    }
    if (_shared)
        statusString += QStringLiteral("+SWM");
    return statusString;
}

} // namespace VYC
