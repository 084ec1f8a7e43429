/*
 * Keeps a registry-like tree of keys and typed values in one text file per hive. Nothing is
 * cached: a read parses the whole file without a lock, while a change goes through modify(), which
 * locks, loads, edits the hive in memory and replaces the file in one step. Key paths and value
 * names are compared ignoring case but keep the spelling they were first stored with. The Utility
 * functions at the end wrap the status codes of Registry into QVariant and bool results.
 */
#include "registry.h"

#include "asserts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>
#include <QVector>

#include <cstring>

namespace VYC {

Q_LOGGING_CATEGORY(lcRegistry, "skarvelin.sync.registry", QtInfoMsg)

namespace {

// When this variable is set and not empty, hiveFilePath() places both hive files in the directory
// it names.
const char rootEnvironmentVariable[] = "FERNWOLD_REGISTRY_ROOT";
// How long a writer waits for another process to finish its write.
constexpr int lockTimeoutMs = 10000;

// One value of a key. Writing to an existing name replaces only the value, so the name keeps its
// first spelling.
struct Entry
{
    QString name;
    Registry::Value value;
};

// One key with its values in file order. The path is normalized, without outer or doubled
// backslashes, and is empty for the root of the hive. Names are unique ignoring case, because both
// places that append an entry call findValue() first.
struct Key
{
    QString path;
    QVector<Entry> values;

    int findValue(const QString &name) const
    {
        for (int i = 0; i < values.size(); ++i) {
            if (values.at(i).name.compare(name, Qt::CaseInsensitive) == 0)
                return i;
        }
        return -1;
    }
};

// "a\\b\" and "\a\b" mean "a\b".
QString normalizePath(const QString &path)
{
    return path.split(QLatin1Char('\\'), Qt::SkipEmptyParts).join(QLatin1Char('\\'));
}

// True only for a strict descendant; a key is not below itself. The character after the ancestor
// must be a backslash: "A\B" is below "a", but "AB" is not. The size test comes first because it
// keeps at() within the string.
bool isBelow(const QString &path, const QString &ancestor)
{
    if (ancestor.isEmpty())
        return !path.isEmpty();
    return path.size() > ancestor.size() && path.at(ancestor.size()) == QLatin1Char('\\')
        && path.startsWith(ancestor, Qt::CaseInsensitive);
}

// The tree is held as a flat list, with nesting expressed only by the paths. ensureKey() adds
// missing parents and deleteTree() takes descendants along, so a stored key has its parents stored
// too, apart from the root, which may have no element.
struct Hive
{
    QVector<Key> keys;

    int findKey(const QString &path) const
    {
        for (int i = 0; i < keys.size(); ++i) {
            if (keys.at(i).path.compare(path, Qt::CaseInsensitive) == 0)
                return i;
        }
        return -1;
    }

    // The root counts as existing even in an empty hive, where findKey() returns -1 for it. Code
    // that needs the element itself has to handle that case.
    bool hasKey(const QString &path) const { return path.isEmpty() || findKey(path) != -1; }

    // Creates the key and every missing parent, as creating a key does.
    Key &ensureKey(const QString &path)
    {
        // The returned reference points into keys and is valid only until the list changes again.
        const QStringList parts = path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
        QString prefix;
        // Decides the result only for an empty path; otherwise the loop below sets the index. The
        // root gets an element only when it is asked for by itself.
        int index = findKey(QString());
        if (index == -1 && parts.isEmpty()) {
            keys.append(Key{ QString(), {} });
            index = keys.size() - 1;
        }
        for (const QString &part : parts) {
            // With "software" stored, a request for "Software\Foo" finds it, takes over its
            // spelling and then appends "software\Foo".
            prefix = prefix.isEmpty() ? part : prefix + QLatin1Char('\\') + part;
            index = findKey(prefix);
            if (index == -1) {
                keys.append(Key{ prefix, {} });
                index = keys.size() - 1;
            } else {
                // Keep the spelling the key was created with.
                prefix = keys.at(index).path;
            }
        }
        return keys[index];
    }
};

// Field encoding: the few characters that would break the line format are
// written as %XX; everything else stays readable.
QByteArray encodeField(const QString &text)
{
    // The percent sign is in the list so that decoding is unambiguous: "50%" is written as
    // "50%25". Brackets, ";" and "#" are there because load() judges a line by its first
    // character, and "=" because it ends the name: "a=b" becomes "a%3Db". Bytes of multi-byte
    // UTF-8 characters are above 0x7F and never match.
    static const char special[] = "%\r\n=[];#";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size());
    for (char c : utf8) {
        if (c == '\0' || std::strchr(special, c)) {
            out += '%';
            out += QByteArray(1, c).toHex().toUpper();
        } else {
            out += c;
        }
    }
    return out;
}

QString decodeField(const QByteArray &field)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(field));
}

// Gives "type:data". An empty result means the type cannot be stored, which writeValue() relies
// on; an empty string still yields "sz:" and so is not mistaken for it.
QByteArray encodeValue(const Registry::Value &value)
{
    switch (value.type) {
    case REG_SZ:
        return "sz:" + encodeField(value.data.toString());
    case REG_EXPAND_SZ:
        return "expand_sz:" + encodeField(value.data.toString());
    case REG_DWORD:
        return "dword:" + QByteArray::number(value.data.toUInt());
    case REG_QWORD:
        return "qword:" + QByteArray::number(value.data.toULongLong());
    case REG_BINARY:
        return "binary:" + value.data.toByteArray().toHex();
    default:
        return QByteArray();
    }
}

bool decodeValue(const QByteArray &text, Registry::Value *value)
{
    // Only the first colon separates, so "sz:a:b" gives the text "a:b" and colons need no
    // escaping.
    const int colon = text.indexOf(':');
    if (colon == -1)
        return false;
    const QByteArray type = text.left(colon);
    const QByteArray data = text.mid(colon + 1);
    bool ok = true;
    // On failure *value may already hold a type or data, so the caller must use it only when the
    // result is true.
    if (type == "sz") {
        value->type = REG_SZ;
        value->data = decodeField(data);
    } else if (type == "expand_sz") {
        value->type = REG_EXPAND_SZ;
        value->data = decodeField(data);
    } else if (type == "dword") {
        value->type = REG_DWORD;
        // A number that does not fit clears ok: 4294967296 is refused as a dword but accepted as a
        // qword.
        value->data = data.toUInt(&ok);
    } else if (type == "qword") {
        value->type = REG_QWORD;
        value->data = data.toULongLong(&ok);
    } else if (type == "binary") {
        value->type = REG_BINARY;
        // fromHex() skips characters that are not hex digits instead of failing, so the bytes are
        // converted back and compared. "abc" is refused as well, since toHex() writes two digits
        // per byte and cannot return three.
        const QByteArray bytes = QByteArray::fromHex(data);
        ok = bytes.toHex() == data.toLower();
        value->data = bytes;
    } else {
        ok = false;
    }
    return ok;
}

struct Loaded
{
    Hive hive;
    long status = RegistrySuccess;
    // A file with lines we do not understand is read as far as it goes but
    // never rewritten, so nothing in it is lost.
    bool malformed = false;
};

// A missing file is an empty hive with success, so a first write needs no special case. Only a
// file that exists but cannot be opened sets an error status.
Loaded load(const QString &fileName)
{
    Loaded result;
    QFile file(fileName);
    if (!file.exists())
        return result; // an empty hive
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcRegistry) << "Cannot read" << fileName << ":" << file.errorString();
        result.status = RegistryAccessDenied;
        return result;
    }

    // Points into result.hive.keys. It stays valid because that list changes only in ensureKey(),
    // whose result is assigned to it again. While it is null, a value line has no section and
    // counts as malformed.
    Key *current = nullptr;
    int lineNumber = 0;
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        ++lineNumber;
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        // These lines are not kept in the hive, so a later save() writes only its own heading
        // line.
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#'))
            continue;
        if (line.startsWith('[') && line.endsWith(']')) {
            // A section that appears twice is merged, as ensureKey() returns the key already
            // stored; "[]" is the root.
            current = &result.hive.ensureKey(normalizePath(decodeField(line.mid(1, line.size() - 2))));
            continue;
        }
        // The first "=" ends the name, because encodeField() leaves none inside it.
        const int eq = line.indexOf('=');
        Registry::Value value;
        // An empty name is the key's default value.
        if (!current || eq < 0 || !decodeValue(line.mid(eq + 1), &value)) {
            qCWarning(lcRegistry) << "Malformed line" << lineNumber << "in" << fileName;
            result.malformed = true;
            continue;
        }
        const QString name = decodeField(line.left(eq));
        // For a repeated name the last line wins.
        const int existing = current->findValue(name);
        if (existing == -1)
            current->values.append(Entry{ name, value });
        else
            current->values[existing].value = value;
    }
    return result;
}

bool save(const QString &fileName, const Hive &hive)
{
    // QSaveFile writes to a temporary file and renames it over the old one in commit(). A reader,
    // which takes no lock, therefore sees either the old or the new contents, never half of them.
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcRegistry) << "Cannot write" << fileName << ":" << file.errorString();
        return false;
    }
    QByteArray out = "; Settings store of Brennova. Written by the program; one [key] per section, name=type:value.\n";
    for (const Key &key : hive.keys) {
        out += "\n[" + encodeField(key.path) + "]\n";
        for (const Entry &entry : key.values)
            out += encodeField(entry.name) + '=' + encodeValue(entry.value) + '\n';
    }
    // The result needs no test here: after a failed write commit() fails too and leaves the old
    // file in place.
    file.write(out);
    if (!file.commit()) {
        qCWarning(lcRegistry) << "Cannot write" << fileName << ":" << file.errorString();
        return false;
    }
    return true;
}

// Runs one read-modify-write of a hive under its lock. change() returns a
// status; only on success is the file rewritten.
template <typename Change>
long modify(RegistryHive hiveId, Change change)
{
    const QString fileName = Registry::hiveFilePath(hiveId);
    // The lock file lies in the same folder, so the folder must exist before locking.
    if (!QDir().mkpath(QFileInfo(fileName).absolutePath())) {
        qCWarning(lcRegistry) << "Cannot create the folder of" << fileName;
        return RegistryAccessDenied;
    }
    // A separate file is locked because save() replaces the hive file itself. The lock is released
    // when the function returns, after the save.
    QLockFile lock(fileName + QStringLiteral(".lock"));
    if (!lock.tryLock(lockTimeoutMs)) {
        qCWarning(lcRegistry) << "Cannot lock" << fileName << "for writing, error" << lock.error();
        return RegistryAccessDenied;
    }
    // Loading has to happen under the lock; a hive read earlier could lack another writer's
    // change, and saving it would undo that change.
    Loaded loaded = load(fileName);
    if (loaded.status != RegistrySuccess)
        return loaded.status;
    if (loaded.malformed) {
        qCWarning(lcRegistry) << "Not rewriting" << fileName << "because some of its lines are malformed";
        return RegistryInvalidData;
    }
    const long status = change(loaded.hive);
    if (status != RegistrySuccess)
        return status;
    return save(fileName, loaded.hive) ? long(RegistrySuccess) : long(RegistryAccessDenied);
}

// Takes no lock and relies on save() replacing the file in one step.
Loaded read(RegistryHive hive)
{
    return load(Registry::hiveFilePath(hive));
}

} // namespace

RegistryKey::RegistryKey(RegistryHive hive, const QString &path)
    : _hive(hive)
    , _path(normalizePath(path))
{
}

QString RegistryKey::resolve(const QString &subKey) const
{
    // The added backslash does no harm when one side is empty, because normalizing drops empty
    // parts: "" with "A" gives "A", and so does "A" with "".
    return normalizePath(_path + QLatin1Char('\\') + subKey);
}

QString Registry::hiveFilePath(RegistryHive hive)
{
    const QString fileName = hive == RegistryHive::CurrentUser ? QStringLiteral("HKEY_CURRENT_USER.ini")
                                                               : QStringLiteral("HKEY_LOCAL_MACHINE.ini");
    // Read again at each call, so a change of the variable takes effect at the next access.
    const QString root = qEnvironmentVariable(rootEnvironmentVariable);
    if (!root.isEmpty())
        return QDir(root).filePath(fileName);
    if (hive == RegistryHive::LocalMachine)
        return QStringLiteral("/etc/xdg/Brennova/") + fileName;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Brennova/") + fileName;
}

long Registry::keyExists(const RegistryKey &root, const QString &subKey)
{
    const Loaded loaded = read(root.hive());
    if (loaded.status != RegistrySuccess)
        return loaded.status;
    return loaded.hive.hasKey(root.resolve(subKey)) ? RegistrySuccess : RegistryNotFound;
}

// *value is assigned only on success; on any other status it keeps what the caller had in it.
long Registry::readValue(const RegistryKey &root, const QString &subKey, const QString &name, Value *value)
{
    const Loaded loaded = read(root.hive());
    if (loaded.status != RegistrySuccess)
        return loaded.status;
    const int keyIndex = loaded.hive.findKey(root.resolve(subKey));
    if (keyIndex == -1)
        return RegistryNotFound;
    const Key &key = loaded.hive.keys.at(keyIndex);
    const int valueIndex = key.findValue(name);
    if (valueIndex == -1)
        return RegistryNotFound;
    *value = key.values.at(valueIndex).value;
    return RegistrySuccess;
}

long Registry::writeValue(const RegistryKey &root, const QString &subKey, const QString &name, const Value &value)
{
    // Tested before the file is touched. A value without a type prefix would be a malformed line
    // at the next load, and modify() would then refuse every further change to the hive.
    if (encodeValue(value).isEmpty())
        return RegistryInvalidData;
    const QString path = root.resolve(subKey);
    return modify(root.hive(), [&](Hive &hive) {
        Key &key = hive.ensureKey(path);
        const int existing = key.findValue(name);
        if (existing == -1)
            key.values.append(Entry{ name, value });
        else
            key.values[existing].value = value;
        return long(RegistrySuccess);
    });
}

// Creating a key that exists succeeds and leaves its values alone.
long Registry::createKey(const RegistryKey &root, const QString &subKey)
{
    const QString path = root.resolve(subKey);
    return modify(root.hive(), [&](Hive &hive) {
        hive.ensureKey(path);
        return long(RegistrySuccess);
    });
}

// Removes the value only; the key stays, even when it has no values left.
long Registry::deleteValue(const RegistryKey &root, const QString &subKey, const QString &name)
{
    const QString path = root.resolve(subKey);
    return modify(root.hive(), [&](Hive &hive) {
        const int keyIndex = hive.findKey(path);
        if (keyIndex == -1)
            return long(RegistryNotFound);
        Key &key = hive.keys[keyIndex];
        const int valueIndex = key.findValue(name);
        if (valueIndex == -1)
            return long(RegistryNotFound);
        key.values.remove(valueIndex);
        return long(RegistrySuccess);
    });
}

long Registry::deleteTree(const RegistryKey &root, const QString &subKey)
{
    const QString path = root.resolve(subKey);
    if (path.isEmpty())
        return RegistryAccessDenied; // a hive itself cannot be deleted
    return modify(root.hive(), [&](Hive &hive) {
        if (hive.findKey(path) == -1)
            return long(RegistryNotFound);
        // Runs backwards so that remove(i) shifts only elements already visited. keyPath refers
        // into the list and must not be used after the removal.
        for (int i = hive.keys.size() - 1; i >= 0; --i) {
            const QString &keyPath = hive.keys.at(i).path;
            if (keyPath.compare(path, Qt::CaseInsensitive) == 0 || isBelow(keyPath, path))
                hive.keys.remove(i);
        }
        return long(RegistrySuccess);
    });
}

// Lists the direct children only, each once. names is cleared first, so it is empty after a
// failure.
long Registry::subKeys(const RegistryKey &root, const QString &subKey, QStringList *names)
{
    names->clear();
    const Loaded loaded = read(root.hive());
    if (loaded.status != RegistrySuccess)
        return loaded.status;
    const QString path = root.resolve(subKey);
    if (!loaded.hive.hasKey(path))
        return RegistryNotFound;
    // Length of the parent's path with its backslash. For the parent "A\B" it is 4, so "A\B\C\D"
    // leaves "C\D", whose first section is the child "C".
    const int skip = path.isEmpty() ? 0 : path.size() + 1;
    for (const Key &key : loaded.hive.keys) {
        if (!isBelow(key.path, path))
            continue;
        const QString child = key.path.mid(skip).section(QLatin1Char('\\'), 0, 0);
        // "A\B\C" and "A\B\C\D" both yield "C".
        if (!names->contains(child, Qt::CaseInsensitive))
            names->append(child);
    }
    std::sort(names->begin(), names->end(),
        [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    return RegistrySuccess;
}

long Registry::valueNames(const RegistryKey &root, const QString &subKey, QStringList *names)
{
    names->clear();
    const Loaded loaded = read(root.hive());
    if (loaded.status != RegistrySuccess)
        return loaded.status;
    const QString path = root.resolve(subKey);
    const int keyIndex = loaded.hive.findKey(path);
    // The root without an element is an existing key with no values, so the empty list is a
    // success there.
    if (keyIndex == -1)
        return path.isEmpty() ? long(RegistrySuccess) : long(RegistryNotFound);
    for (const Entry &entry : loaded.hive.keys.at(keyIndex).values)
        names->append(entry.name);
    return RegistrySuccess;
}

namespace Utility {

QVariant registryGetKeyValue(HKEY hRootKey, const QString &subKey, const QString &valueName)
{
    Registry::Value value;
    const long result = Registry::readValue(hRootKey, subKey, valueName, &value);
    // A missing key or value is an ordinary answer.
    ASSERT(result == 0L || result == 2L);
    if (result != RegistrySuccess)
        return QVariant();

    switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        QString text = value.data.toString();
        // Drops one terminating zero character that was stored as part of the text.
        if (text.endsWith(QChar(0)))
            text.chop(1);
        return text;
    }
    case REG_BINARY: {
        // Byte 12 is where the taskbar settings keep their edge; shorter data
        // has no such byte.
        const QByteArray data = value.data.toByteArray();
        if (data.size() < 13)
            return QVariant();
        // Read as a signed byte: 0x03 gives 3 and 0xFF gives -1.
        return int(static_cast<qint8>(data.at(12)));
    }
    case REG_DWORD:
        // Undoes the conversion in registrySetKeyValue(): -1 is stored as 4294967295 and comes
        // back as -1.
        return int(value.data.toUInt());
    case REG_QWORD:
        return qlonglong(value.data.toULongLong());
    default:
        return QVariant();
    }
}

bool registrySetKeyValue(HKEY hRootKey, const QString &subKey, const QString &valueName, unsigned long type, const QVariant &value)
{
    Registry::Value stored;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        stored.type = type;
        stored.data = value.toString();
    } else {
        // Any type other than the two string types ends up here and is stored as a 32-bit number,
        // whichever type was passed.
        stored.type = REG_DWORD;
        stored.data = quint32(value.toInt());
    }
    const long result = Registry::writeValue(hRootKey, subKey, valueName, stored);
    ASSERT(result == 0L);
    return result == RegistrySuccess;
}

// Expects the key to exist: a missing one is not an ordinary answer here, as it is in
// registryGetKeyValue(), but makes the result false.
bool registryDeleteKeyTree(HKEY hRootKey, const QString &subKey)
{
    const long result = Registry::deleteTree(hRootKey, subKey);
    ASSERT(result == 0L);
    return result == RegistrySuccess;
}

bool registryDeleteKeyValue(HKEY hRootKey, const QString &subKey, const QString &valueName)
{
    const long result = Registry::deleteValue(hRootKey, subKey, valueName);
    ASSERT(result == 0L);
    return result == RegistrySuccess;
}

bool registryKeyExists(HKEY hRootKey, const QString &subKey)
{
    // Only RegistryNotFound counts as absence, so a hive file that cannot be read gives true.
    return Registry::keyExists(hRootKey, subKey) != RegistryNotFound;
}

bool registryWalkSubKeys(HKEY hRootKey, const QString &subKey, const std::function<void(HKEY, const QString &)> &callback)
{
    QStringList names;
    const long result = Registry::subKeys(hRootKey, subKey, &names);
    ASSERT(result == 0L);
    if (result != RegistrySuccess)
        return false;
    const QString path = hRootKey.resolve(subKey);
    // The callback gets the parent key and a child's name, which it can pass on together as root
    // and subKey. The names were collected beforehand and no lock is held, so the callback may
    // itself change or delete keys.
    const RegistryKey opened(hRootKey.hive(), path);
    for (const QString &name : qAsConst(names))
        callback(opened, name);
    return true;
}

bool registryWalkValues(HKEY hRootKey, const QString &subKey, const std::function<void(const QString &, bool *)> &callback)
{
    QStringList names;
    const long result = Registry::valueNames(hRootKey, subKey, &names);
    ASSERT(result == 0L);
    if (result != RegistrySuccess)
        return false;
    // Shared by all calls: once the callback sets it, the remaining names are skipped, and the
    // walk still returns true.
    bool done = false;
    for (const QString &name : qAsConst(names)) {
        callback(name, &done);
        if (done)
            break;
    }
    return true;
}

} // namespace Utility
} // namespace VYC
