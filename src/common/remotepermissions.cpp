/*
 * Translates between permission letters and the bits of _value, using a letter's index in one
 * table as its bit number. Both parsers feed fromArray(), and toDbValue() walks the same table
 * back. The table's order must therefore match the Permissions enum: "WDm" sets bits 1, 2 and 10
 * plus the not-null bit, giving 0x407.
 */
#include "remotepermissions.h"

#include <cstring>

namespace VYC {

namespace {
// Each letter's position is its bit; the blank stands for the not-null bit.
const char letters[] = " WDNVCKRSMm";
constexpr int letterCount = sizeof(letters) - 1;

int bitOfLetter(int c)
{
    // memchr compares only the low byte, so without the upper limit U+0157 would pass for 'W'
    // (0x57).
    if (c <= 0 || c > 127 || c == ' ')
        return -1;
    const char *found = static_cast<const char *>(std::memchr(letters, c, letterCount));
    return found ? int(found - letters) : -1;
}
}

template <typename Char>
RemotePermissions RemotePermissions::fromArray(const Char *begin, const Char *end)
{
    RemotePermissions perm;
    perm._value = notNullMask;
    for (const Char *it = begin; it != end; ++it) {
        // Unknown letters and the blank give -1 and are skipped, so " " parses to just the
        // not-null bit.
        const int bit = bitOfLetter(int(*it));
        if (bit > 0)
            perm._value |= quint16(1u << bit);
    }
    return perm;
}

RemotePermissions RemotePermissions::fromServerString(const QString &value)
{
    const ushort *data = value.utf16();
    return fromArray(data, data + value.size());
}

RemotePermissions RemotePermissions::fromDbValue(const QByteArray &value)
{
    if (value.isEmpty())
        return {};
    const char *data = value.constData();
    const char *end = static_cast<const char *>(std::memchr(data, 0, size_t(value.size())));
    return fromArray(data, end ? end : data + value.size());
}

QByteArray RemotePermissions::toDbValue() const
{
    QByteArray result;
    if (isNull())
        return result;
    result.reserve(PermissionsCount);
    for (int bit = 1; bit <= PermissionsCount; ++bit) {
        if (_value & (1u << bit))
            result.append(letters[bit]);
    }
    if (result.isEmpty())
        result.append(' ');
    return result;
}

QString RemotePermissions::toString() const
{
    return QString::fromUtf8(toDbValue());
}

} // namespace VYC
