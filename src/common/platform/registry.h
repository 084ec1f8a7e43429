#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

#include "quarnexport.h"

#include <functional>

// A small hierarchical store of typed values, standing in for the system
// registry that policies, machine defaults, the tray theme and the
// virtual-file registration read and write. One INI file per hive: the
// user's in ~/.config/Brennova, the machine's in /etc/xdg/Brennova (only an
// administrator writes there). FERNWOLD_REGISTRY_ROOT, read at every call,
// puts both hive files in one folder instead, so tests use their own.
//
// Key paths use "\" between keys; key and value names compare ignoring case,
// as the code that reads these keys expects. Several processes may share the
// store: writers take a lock file, and each write replaces the file in one
// step, so readers never see half a file.
//
// Left out: access rights per key, volatile keys, 32/64-bit views, change
// notifications and value types other than strings, 32/64-bit numbers and
// binary data.

namespace VYC {

enum class RegistryHive {
    CurrentUser,
    LocalMachine,
};

// A hive, or a key opened below one (what the subkey walker hands out).
// Paths given with it are taken relative to it.
class QUARN_EXPORT RegistryKey
{
public:
    RegistryKey(RegistryHive hive)
        : _hive(hive)
    {
    }
    RegistryKey(RegistryHive hive, const QString &path);

    RegistryHive hive() const { return _hive; }
    QString path() const { return _path; }
    // The full path of a key below this one, in the store's normal form.
    QString resolve(const QString &subKey) const;

private:
    RegistryHive _hive;
    QString _path;
};

using HKEY = RegistryKey;
inline const RegistryKey HKEY_CURRENT_USER{ RegistryHive::CurrentUser };
inline const RegistryKey HKEY_LOCAL_MACHINE{ RegistryHive::LocalMachine };

enum RegistryValueType : unsigned long {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_QWORD = 11,
};

// Result codes of the store, numbered as the callers compare them.
enum RegistryStatus : long {
    RegistrySuccess = 0,
    RegistryNotFound = 2,
    RegistryAccessDenied = 5,
    RegistryInvalidData = 13,
};

// The store itself. Every call reads the hive file afresh.
class QUARN_EXPORT Registry
{
public:
    // data holds a QString (REG_SZ, REG_EXPAND_SZ), quint32 (REG_DWORD),
    // quint64 (REG_QWORD) or QByteArray (REG_BINARY).
    struct Value
    {
        unsigned long type = REG_NONE;
        QVariant data;
    };

    static QString hiveFilePath(RegistryHive hive);

    static long keyExists(const RegistryKey &root, const QString &subKey);
    static long readValue(const RegistryKey &root, const QString &subKey, const QString &name, Value *value);
    // Creates the key and its parents as needed.
    static long writeValue(const RegistryKey &root, const QString &subKey, const QString &name, const Value &value);
    static long createKey(const RegistryKey &root, const QString &subKey);
    static long deleteValue(const RegistryKey &root, const QString &subKey, const QString &name);
    // The key with its values and all keys below it.
    static long deleteTree(const RegistryKey &root, const QString &subKey);
    // Direct subkeys, sorted ignoring case.
    static long subKeys(const RegistryKey &root, const QString &subKey, QStringList *names);
    // Value names in the order they were first written.
    static long valueNames(const RegistryKey &root, const QString &subKey, QStringList *names);
};

namespace Utility {

// An invalid QVariant when the key or value is missing. Strings come back as
// QString, 32-bit numbers as int, binary data as the signed byte at offset
// 12 (where the taskbar settings keep their edge).
QUARN_EXPORT QVariant registryGetKeyValue(HKEY hRootKey, const QString &subKey, const QString &valueName);
// REG_SZ and REG_EXPAND_SZ are written as text; any other type as a 32-bit
// number of the value's int.
QUARN_EXPORT bool registrySetKeyValue(HKEY hRootKey, const QString &subKey, const QString &valueName, unsigned long type, const QVariant &value);
QUARN_EXPORT bool registryDeleteKeyTree(HKEY hRootKey, const QString &subKey);
QUARN_EXPORT bool registryDeleteKeyValue(HKEY hRootKey, const QString &subKey, const QString &valueName);
// Only a key known to be missing counts as absent.
QUARN_EXPORT bool registryKeyExists(HKEY hRootKey, const QString &subKey);
QUARN_EXPORT bool registryWalkSubKeys(HKEY hRootKey, const QString &subKey, const std::function<void(HKEY, const QString &)> &callback);
// The callback may set *done to end the walk early (still a success).
QUARN_EXPORT bool registryWalkValues(HKEY hRootKey, const QString &subKey, const std::function<void(const QString &, bool *)> &callback);

} // namespace Utility
} // namespace VYC
