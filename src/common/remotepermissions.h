#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "quarnexport.h"

namespace VYC {

// What the server allows for one item, parsed from its permissions string.
// A plain value type: the journal stores it per file, discovery and
// propagation ask it before they change anything on the server.
// Bit 0 tells "no information" (null) apart from "known to allow nothing".
class QUARN_EXPORT RemotePermissions
{
public:
    enum Permissions {
        Write = 1,
        Delete = 2,
        Rename = 3,
        Move = 4,
        AddFile = 5,
        AddSubdirectory = 6,
        Reshare = 7,
        Shared = 8,
        Mounted = 9,
        MountedSub = 10,
        PermissionsCount = MountedSub
    };

    static constexpr quint16 notNullMask = 0x1;

    RemotePermissions() = default;

    // Never null, even for an empty text: the server did send a value.
    static RemotePermissions fromServerString(const QString &value);
    // Empty bytes mean "no information"; reading stops at the first zero byte.
    static RemotePermissions fromDbValue(const QByteArray &value);

    // Empty for null, else the letters in bit order, or one blank if none is set.
    QByteArray toDbValue() const;
    QString toString() const;

    bool hasPermission(Permissions p) const { return _value & (1u << p); }
    void setPermission(Permissions p) { _value |= quint16((1u << p) | notNullMask); }
    void unsetPermission(Permissions p) { _value &= quint16(~(1u << p)); }
    bool isNull() const { return !(_value & notNullMask); }

    friend bool operator==(RemotePermissions a, RemotePermissions b) { return a._value == b._value; }
    friend bool operator!=(RemotePermissions a, RemotePermissions b) { return a._value != b._value; }

private:
    template <typename Char>
    static RemotePermissions fromArray(const Char *begin, const Char *end);

    quint16 _value = 0;
};

} // namespace VYC
