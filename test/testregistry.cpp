/*
 * Checks a registry kept in one file per hive, through both the Utility calls that take a QVariant
 * and the Registry calls that expose the stored type and data. Each test gets a temporary root
 * through an environment variable, and a message handler collects critical messages, which tells a
 * quiet failure from a reported one. The program also serves as its own child process: with
 * special arguments it writes values under the inherited root and exits, and the parent reads them
 * back. For that, main has to look at the arguments before QtTest parses them.
 */
#include <QtTest>

#include "platform/registry.h"

#include <cstring>

using namespace VYC;

namespace {
// Passed by the parent on the child's command line and matched in main.
const char writeManyArg[] = "--write-many";
const char writeTypedArg[] = "--write-typed";
// Used by the tests and by both child modes, so each process finds what the other wrote.
const QString sharedKey = QStringLiteral("Software\\Skarvelin GmbH\\Brennova");

// At file scope because a message handler is a plain function with no object to store into. init
// empties it, so a test sees its own messages only.
QStringList criticals;
// Keeps critical messages and drops all others, so nothing logged during a test reaches the output
// while this is installed.
void captureCriticals(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (type == QtCriticalMsg)
        criticals.append(msg);
}

// Returns the raw bytes, for checking that a hive file was left alone. A file that cannot be
// opened gives the same empty result as an empty one.
QByteArray contentOf(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// Child mode: write values "<prefix>-0" .. "<prefix>-<count-1>" one call at a time.
int writeMany(const QString &prefix, int count)
{
    for (int i = 0; i < count; ++i) {
        // The number is both name suffix and value, so the parent can work out what to expect:
        // prefix "w2" and i = 7 give "w2-7" with value 7. The first failure ends the child with
        // exit code 1.
        if (!Utility::registrySetKeyValue(HKEY_CURRENT_USER, sharedKey, prefix + QLatin1Char('-') + QString::number(i), REG_DWORD, i))
            return 1;
    }
    return 0;
}

// Child mode: write one value of each kind the parent then reads back.
int writeTyped()
{
    // Non-ASCII letters, "=" and "%" have to survive the way through the file into another
    // process.
    bool ok = Utility::registrySetKeyValue(HKEY_CURRENT_USER, sharedKey, QStringLiteral("text"), REG_SZ, QStringLiteral("Grüße = 100%"));
    // &= does not short-circuit, so the remaining writes are still tried after a failure and ok
    // stays false.
    ok &= Utility::registrySetKeyValue(HKEY_LOCAL_MACHINE, sharedKey, QStringLiteral("number"), REG_DWORD, 42);
    // Written through Registry because Utility would turn a number given as REG_BINARY into
    // REG_DWORD. Of the 14 bytes, the one at index 12 is 03, which the parent reads back as 3.
    Registry::Value binary;
    binary.type = REG_BINARY;
    binary.data = QByteArray::fromHex("00112233445566778899aabb03ff");
    ok &= Registry::writeValue(HKEY_CURRENT_USER, QStringLiteral("Taskbar"), QStringLiteral("Settings"), binary) == RegistrySuccess;
    return ok ? 0 : 1;
}
}

// QtTest runs init before and cleanup after every test function and every data row, so no row sees
// values or messages of another.
class TestRegistry : public QObject
{
    Q_OBJECT

    QScopedPointer<QTemporaryDir> _root;
    // The handler found by init, which cleanup puts back.
    QtMessageHandler _previousHandler = nullptr;

private slots:
    void init()
    {
        // Replacing the pointer also deletes the directory of the previous test, with its hive
        // files.
        _root.reset(new QTemporaryDir);
        QVERIFY(_root->isValid());
        // Set in the process environment, so child processes started by a test inherit the same
        // root.
        qputenv("FERNWOLD_REGISTRY_ROOT", QFile::encodeName(_root->path()));
        criticals.clear();
        _previousHandler = qInstallMessageHandler(captureCriticals);
    }
    // Also runs after a failed test, so neither the handler nor the root leaks into the next one.
    void cleanup()
    {
        qInstallMessageHandler(_previousHandler);
        qunsetenv("FERNWOLD_REGISTRY_ROOT");
    }

    // Written and read values are separate columns because some change on the way: the text "17"
    // asked for as REG_DWORD comes back as the number 17.
    void typedValuesRoundTrip_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QVariant>("written");
        QTest::addColumn<QVariant>("read");

        QTest::newRow("text") << int(REG_SZ) << QVariant(QStringLiteral("abc")) << QVariant(QStringLiteral("abc"));
        // Holds characters that could be taken for file syntax: "=", a line break, brackets,
        // comment signs, a backslash and a trailing space. "%25" must return as these three
        // characters, not as a decoded "%".
        QTest::newRow("text with line-format characters")
            << int(REG_SZ) << QVariant(QStringLiteral("a=b\n[c];#d%25 \\e "))
            << QVariant(QStringLiteral("a=b\n[c];#d%25 \\e "));
        QTest::newRow("unicode text") << int(REG_SZ) << QVariant(QStringLiteral("日本 Grüße")) << QVariant(QStringLiteral("日本 Grüße"));
        QTest::newRow("empty text") << int(REG_SZ) << QVariant(QString()) << QVariant(QString());
        // The variable reference has to come back as written; reading does not expand it.
        QTest::newRow("expandable text") << int(REG_EXPAND_SZ) << QVariant(QStringLiteral("%HOME%/x")) << QVariant(QStringLiteral("%HOME%/x"));
        QTest::newRow("number") << int(REG_DWORD) << QVariant(5) << QVariant(5);
        QTest::newRow("negative number") << int(REG_DWORD) << QVariant(-1) << QVariant(-1);
        QTest::newRow("number given as text") << int(REG_DWORD) << QVariant(QStringLiteral("17")) << QVariant(17);
        QTest::newRow("binary asked, number written") << int(REG_BINARY) << QVariant(3) << QVariant(3);
    }
    void typedValuesRoundTrip()
    {
        QFETCH(int, type);
        QFETCH(QVariant, written);
        QFETCH(QVariant, read);

        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, sharedKey, QStringLiteral("value"), ulong(type), written));
        const QVariant back = Utility::registryGetKeyValue(HKEY_CURRENT_USER, sharedKey, QStringLiteral("value"));
        // QVariant can call values of different types equal, so the type is compared on its own.
        QCOMPARE(back.userType(), read.userType());
        QCOMPARE(back, read);
        QVERIFY(criticals.isEmpty());
    }

    // A key's default value has the empty name; it must survive the file
    // being read back and rewritten.
    void defaultValueRoundTrips()
    {
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, sharedKey, QString(), REG_SZ, QStringLiteral("default")));
        // The reverse of the default value: a name with empty data instead of an empty name with
        // data.
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, sharedKey, QStringLiteral("other"), REG_SZ, QString()));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, sharedKey, QString()).toString(), QStringLiteral("default"));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, sharedKey, QStringLiteral("other")).toString(), QString());
        // Another write to the same key, after which the default value is read once more.
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, sharedKey, QStringLiteral("third"), REG_SZ, QStringLiteral("3")));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, sharedKey, QString()).toString(), QStringLiteral("default"));
        QVERIFY(criticals.isEmpty());
    }

    // The same number 1 is written with each asked type. Asking for REG_BINARY or REG_QWORD ends
    // in REG_DWORD, while the text types are kept.
    void storedTypeIsKept_data()
    {
        QTest::addColumn<int>("askedType");
        QTest::addColumn<int>("storedType");

        QTest::newRow("text") << int(REG_SZ) << int(REG_SZ);
        QTest::newRow("expandable") << int(REG_EXPAND_SZ) << int(REG_EXPAND_SZ);
        QTest::newRow("number") << int(REG_DWORD) << int(REG_DWORD);
        QTest::newRow("binary becomes a number") << int(REG_BINARY) << int(REG_DWORD);
        QTest::newRow("64-bit becomes a number") << int(REG_QWORD) << int(REG_DWORD);
    }
    void storedTypeIsKept()
    {
        QFETCH(int, askedType);
        QFETCH(int, storedType);

        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("K"), QStringLiteral("v"), ulong(askedType), 1));
        // Read through Registry, since the QVariant from Utility does not tell the stored type.
        Registry::Value value;
        QCOMPARE(Registry::readValue(HKEY_CURRENT_USER, QStringLiteral("K"), QStringLiteral("v"), &value), long(RegistrySuccess));
        QCOMPARE(int(value.type), storedType);
    }

    // Looking up something absent is an ordinary answer: an invalid QVariant or false, and no
    // critical message. Failed deletes and walks are reported instead, as failedChangesAreReported
    // checks.
    void missingKeyOrValueIsQuiet()
    {
        QVERIFY(!Utility::registryGetKeyValue(HKEY_CURRENT_USER, QStringLiteral("No\\Such\\Key"), QStringLiteral("v")).isValid());
        // Creates the key, so the next lookup fails on the value and not on the key.
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("Key"), QStringLiteral("other"), REG_DWORD, 1));
        QVERIFY(!Utility::registryGetKeyValue(HKEY_CURRENT_USER, QStringLiteral("Key"), QStringLiteral("v")).isValid());
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, QStringLiteral("No\\Such\\Key")));
        QVERIFY(criticals.isEmpty());
    }

    // Reading binary data through Utility gives the byte at index 12, counted from zero, as a
    // signed number. At least 13 bytes are needed: 0x80 in the last of 13 gives -128, while 12
    // bytes or none give an invalid QVariant.
    void binaryValuesYieldTheirTwelfthByte_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QVariant>("read");

        QTest::newRow("edge 3") << QByteArray::fromHex("000000000000000000000000030000") << QVariant(3);
        QTest::newRow("signed byte") << QByteArray::fromHex("00000000000000000000000080") << QVariant(-128);
        QTest::newRow("too short") << QByteArray::fromHex("000000000000000000000000") << QVariant();
        QTest::newRow("empty") << QByteArray() << QVariant();
    }
    void binaryValuesYieldTheirTwelfthByte()
    {
        QFETCH(QByteArray, data);
        QFETCH(QVariant, read);

        Registry::Value value;
        value.type = REG_BINARY;
        value.data = data;
        // Stored through Registry so that the bytes go in as they are and not converted to a
        // number.
        QCOMPARE(Registry::writeValue(HKEY_CURRENT_USER, QStringLiteral("Taskbar"), QStringLiteral("Settings"), value), long(RegistrySuccess));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, QStringLiteral("Taskbar"), QStringLiteral("Settings")), read);

        // The reduction to one byte happens in the Utility read alone; the stored data is still
        // complete, even when it is too short to yield a number.
        Registry::Value back;
        QCOMPARE(Registry::readValue(HKEY_CURRENT_USER, QStringLiteral("Taskbar"), QStringLiteral("Settings"), &back), long(RegistrySuccess));
        QCOMPARE(back.data.toByteArray(), data);
    }

    void namesIgnoreCaseAndStraySeparators()
    {
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("Software\\Vendor\\App"), QStringLiteral("Name"), REG_SZ, QStringLiteral("one")));
        // Differs from the written path in case and by a trailing backslash, and from the value
        // name in case.
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, QStringLiteral("software\\VENDOR\\app\\"), QStringLiteral("nAME")).toString(),
            QStringLiteral("one"));
        // Writing with another spelling replaces the value instead of adding one.
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("\\SOFTWARE\\vendor\\App"), QStringLiteral("NAME"), REG_SZ, QStringLiteral("two")));
        // A single name is left, in the spelling of the first write, although the second write
        // used "NAME" and a leading backslash.
        QStringList names;
        QCOMPARE(Registry::valueNames(HKEY_CURRENT_USER, QStringLiteral("Software\\Vendor\\App"), &names), long(RegistrySuccess));
        QCOMPARE(names, QStringList{ QStringLiteral("Name") });
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, QStringLiteral("Software\\Vendor\\App"), QStringLiteral("Name")).toString(),
            QStringLiteral("two"));
    }

    // The same key path and value name in the other hive must stay invisible, so the hive is part
    // of the address.
    void hivesAreSeparate()
    {
        QVERIFY(Utility::registrySetKeyValue(HKEY_LOCAL_MACHINE, sharedKey, QStringLiteral("v"), REG_DWORD, 1));
        QVERIFY(!Utility::registryGetKeyValue(HKEY_CURRENT_USER, sharedKey, QStringLiteral("v")).isValid());
        QCOMPARE(Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, sharedKey, QStringLiteral("v")), QVariant(1));
    }

    // One write three levels deep makes "A" and "A\B" exist as keys although they hold no values.
    // The last level is looked up in lower case to show that this check ignores case too.
    void creatingAKeyCreatesItsParents()
    {
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("A\\B\\C"), QStringLiteral("v"), REG_DWORD, 1));
        QVERIFY(Utility::registryKeyExists(HKEY_CURRENT_USER, QStringLiteral("A")));
        QVERIFY(Utility::registryKeyExists(HKEY_CURRENT_USER, QStringLiteral("A\\B")));
        QVERIFY(Utility::registryKeyExists(HKEY_CURRENT_USER, QStringLiteral("a\\b\\c")));
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, QStringLiteral("A\\B\\C\\D")));
        // "A\BX" is not below "A\B".
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, QStringLiteral("A\\BX")));
    }

    void deletingValuesAndTrees()
    {
        const QString root = QStringLiteral("Software\\Classes\\CLSID");
        // The tree to delete has a value at its top and one in a subkey, and "{10}" is a neighbour
        // sharing the first characters of its name.
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, root + QStringLiteral("\\{1}\\Sub"), QStringLiteral("a"), REG_SZ, QStringLiteral("x")));
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, root + QStringLiteral("\\{1}"), QStringLiteral("b"), REG_SZ, QStringLiteral("y")));
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, root + QStringLiteral("\\{10}"), QStringLiteral("c"), REG_SZ, QStringLiteral("z")));

        // Deleting the only value of "{1}" must leave the key itself in place.
        QVERIFY(Utility::registryDeleteKeyValue(HKEY_CURRENT_USER, root + QStringLiteral("\\{1}"), QStringLiteral("b")));
        QVERIFY(!Utility::registryGetKeyValue(HKEY_CURRENT_USER, root + QStringLiteral("\\{1}"), QStringLiteral("b")).isValid());
        QVERIFY(Utility::registryKeyExists(HKEY_CURRENT_USER, root + QStringLiteral("\\{1}")));

        QVERIFY(Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, root + QStringLiteral("\\{1}")));
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, root + QStringLiteral("\\{1}")));
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, root + QStringLiteral("\\{1}\\Sub")));
        // A sibling whose name starts the same survives.
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, root + QStringLiteral("\\{10}"), QStringLiteral("c")).toString(),
            QStringLiteral("z"));
        // The parent stays, though it has no values of its own, because deleting a tree stops at
        // the named key.
        QVERIFY(Utility::registryKeyExists(HKEY_CURRENT_USER, root));
        QVERIFY(criticals.isEmpty());
    }

    // The number picks the case in the switch of the test. Walking a missing key counts as a
    // failure here, unlike reading a value from one.
    void failedChangesAreReported_data()
    {
        QTest::addColumn<int>("operation");
        QTest::newRow("delete value of a missing key") << 0;
        QTest::newRow("delete missing value") << 1;
        QTest::newRow("delete missing tree") << 2;
        QTest::newRow("walk missing key") << 3;
        QTest::newRow("walk values of a missing key") << 4;
    }
    void failedChangesAreReported()
    {
        QFETCH(int, operation);
        // Makes sure that a hive file exists to compare, and gives row 1 a key that is there
        // without the value "w".
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("Present"), QStringLiteral("v"), REG_DWORD, 1));
        const QByteArray before = contentOf(Registry::hiveFilePath(RegistryHive::CurrentUser));

        // Starts as true, so a row without a matching case would fail the check below.
        bool ok = true;
        switch (operation) {
        case 0:
            ok = Utility::registryDeleteKeyValue(HKEY_CURRENT_USER, QStringLiteral("Missing"), QStringLiteral("v"));
            break;
        case 1:
            ok = Utility::registryDeleteKeyValue(HKEY_CURRENT_USER, QStringLiteral("Present"), QStringLiteral("w"));
            break;
        case 2:
            ok = Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, QStringLiteral("Missing"));
            break;
        case 3:
            ok = Utility::registryWalkSubKeys(HKEY_CURRENT_USER, QStringLiteral("Missing"), [](HKEY, const QString &) {});
            break;
        case 4:
            ok = Utility::registryWalkValues(HKEY_CURRENT_USER, QStringLiteral("Missing"), [](const QString &, bool *) {});
            break;
        }
        QVERIFY(!ok);
        // Exactly one message per failed call, naming the condition that did not hold. init has
        // emptied the list, and the successful write above must not have added to it.
        QCOMPARE(criticals.size(), 1);
        QVERIFY2(criticals.first().startsWith(QStringLiteral("ASSERT: \"result == 0L\"")), qPrintable(criticals.first()));
        // Byte for byte the same: a failed operation must not touch the stored file.
        QCOMPARE(contentOf(Registry::hiveFilePath(RegistryHive::CurrentUser)), before);
    }

    // The callback receives a key from which the subkey's name can be resolved directly. For
    // "beta" it opens "beta\UserSyncRoots" relative to that key and finds "BETA", with no need to
    // repeat the parent's path.
    void walkingSubKeysHandsOutUsableKeys()
    {
        const QString parent = QStringLiteral("SyncRootManager");
        for (const QString &name : { QStringLiteral("beta"), QStringLiteral("Alpha"), QStringLiteral("gamma") })
            QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, parent + QLatin1Char('\\') + name + QStringLiteral("\\UserSyncRoots"),
                QStringLiteral("id"), REG_SZ, name.toUpper()));

        QStringList seen;
        QStringList values;
        QVERIFY(Utility::registryWalkSubKeys(HKEY_CURRENT_USER, parent, [&](HKEY key, const QString &name) {
            seen.append(name);
            values.append(Utility::registryGetKeyValue(key, name + QStringLiteral("\\UserSyncRoots"), QStringLiteral("id")).toString());
        }));
        // Alphabetical, not in the order of writing, which was beta, Alpha, gamma. "UserSyncRoots"
        // is missing because only direct children are visited.
        QCOMPARE(seen, QStringList({ QStringLiteral("Alpha"), QStringLiteral("beta"), QStringLiteral("gamma") }));
        QCOMPARE(values, QStringList({ QStringLiteral("ALPHA"), QStringLiteral("BETA"), QStringLiteral("GAMMA") }));

        // A key without subkeys is walked successfully, without calls.
        int calls = 0;
        QVERIFY(Utility::registryWalkSubKeys(HKEY_CURRENT_USER, parent + QStringLiteral("\\Alpha\\UserSyncRoots"),
            [&](HKEY, const QString &) { ++calls; }));
        QCOMPARE(calls, 0);
    }

    // Setting done ends the walk after the current value: "second" is still seen, "third" is not.
    // Stopping early counts as success, so the call returns true.
    void walkingValuesStopsWhenAsked()
    {
        for (const QString &name : { QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third") })
            QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("Run"), name, REG_SZ, name));

        QStringList seen;
        QVERIFY(Utility::registryWalkValues(HKEY_CURRENT_USER, QStringLiteral("Run"), [&](const QString &name, bool *done) {
            seen.append(name);
            if (name == QStringLiteral("second"))
                *done = true;
        }));
        QCOMPARE(seen, QStringList({ QStringLiteral("first"), QStringLiteral("second") }));
    }

    void rootOverrideDecidesWhereHivesLive()
    {
        QCOMPARE(Registry::hiveFilePath(RegistryHive::CurrentUser), _root->filePath(QStringLiteral("HKEY_CURRENT_USER.ini")));
        QCOMPARE(Registry::hiveFilePath(RegistryHive::LocalMachine), _root->filePath(QStringLiteral("HKEY_LOCAL_MACHINE.ini")));
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("K"), QStringLiteral("v"), REG_SZ, QStringLiteral("x")));
        // The first write creates the file of its own hive and leaves the other one uncreated.
        QVERIFY(QFileInfo::exists(_root->filePath(QStringLiteral("HKEY_CURRENT_USER.ini"))));
        QVERIFY(!QFileInfo::exists(_root->filePath(QStringLiteral("HKEY_LOCAL_MACHINE.ini"))));

        // Another root is another store.
        QTemporaryDir other;
        // The variable takes effect within the running process, so the value written under the
        // first root is out of reach from here on.
        qputenv("FERNWOLD_REGISTRY_ROOT", QFile::encodeName(other.path()));
        QVERIFY(!Utility::registryGetKeyValue(HKEY_CURRENT_USER, QStringLiteral("K"), QStringLiteral("v")).isValid());

        // Without the override the hives belong to the real user and system. Only paths are asked
        // for from here on; no value is read or written there.
        qunsetenv("FERNWOLD_REGISTRY_ROOT");
        QCOMPARE(Registry::hiveFilePath(RegistryHive::CurrentUser),
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Brennova/HKEY_CURRENT_USER.ini"));
        QCOMPARE(Registry::hiveFilePath(RegistryHive::LocalMachine), QStringLiteral("/etc/xdg/Brennova/HKEY_LOCAL_MACHINE.ini"));
    }

    // Lines that make sense can still be read from a damaged file, but every change to it is
    // refused. Rewriting it from the parsed values alone could lose the lines that were not
    // understood.
    void malformedHiveIsReadButNeverRewritten()
    {
        const QString file = Registry::hiveFilePath(RegistryHive::CurrentUser);
        // Two lines are bad in different ways: one has no name and value at all, the other has a
        // number that is none.
        const QByteArray content = "[Software\\App]\ngood=dword:7\nthis line means nothing\nbad=dword:x\n";
        {
            // The inner block closes the file, so the content is on disk before the first read.
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, QStringLiteral("Software\\App"), QStringLiteral("good")), QVariant(7));
        QVERIFY(!Utility::registryGetKeyValue(HKEY_CURRENT_USER, QStringLiteral("Software\\App"), QStringLiteral("bad")).isValid());

        QVERIFY(!Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("Software\\App"), QStringLiteral("new"), REG_DWORD, 1));
        // The refused write must leave the bad lines in place too.
        QCOMPARE(contentOf(file), content);
    }

    void unreadableHiveIsReportedAndCountsAsExisting()
    {
        // A folder where the hive file should be cannot be read as one.
        QVERIFY(QDir().mkpath(Registry::hiveFilePath(RegistryHive::CurrentUser)));

        // The result looks like that of a missing value, and only the critical message tells them
        // apart. The condition quoted in it accepts two results for reads, where the one for
        // changes accepts 0 alone.
        QVERIFY(!Utility::registryGetKeyValue(HKEY_CURRENT_USER, sharedKey, QStringLiteral("v")).isValid());
        QCOMPARE(criticals.size(), 1);
        QVERIFY2(criticals.first().startsWith(QStringLiteral("ASSERT: \"result == 0L || result == 2L\"")), qPrintable(criticals.first()));
        // Only a key known to be missing is absent.
        QVERIFY(Utility::registryKeyExists(HKEY_CURRENT_USER, sharedKey));
        // The write has to fail as well, and the folder must still be there afterwards rather than
        // be replaced by a new hive file.
        QVERIFY(!Utility::registrySetKeyValue(HKEY_CURRENT_USER, sharedKey, QStringLiteral("v"), REG_DWORD, 1));
        QVERIFY(QFileInfo(Registry::hiveFilePath(RegistryHive::CurrentUser)).isDir());
    }

    void valuesWrittenByAnotherProcessAreRead()
    {
        QProcess child;
        // Starts this same program in its typed write mode. The child inherits the root from init,
        // so it writes to the hives that are read below.
        child.start(QCoreApplication::applicationFilePath(), { QString::fromLatin1(writeTypedArg) });
        QVERIFY(child.waitForFinished(30000));
        // Exit code 0 means that all three writes succeeded, so a mismatch below comes from the
        // stored or the read data.
        QCOMPARE(child.exitCode(), 0);

        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, sharedKey, QStringLiteral("text")), QVariant(QStringLiteral("Grüße = 100%")));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, sharedKey, QStringLiteral("number")), QVariant(42));
        // The byte at index 12 of the binary data the child wrote.
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, QStringLiteral("Taskbar"), QStringLiteral("Settings")), QVariant(3));
    }

    // Several processes add values to one key at the same time. If two of them worked from the
    // same old state of the file, the later one would wipe out the value of the earlier, so each
    // change has to be kept apart from the others.
    void concurrentWritersLoseNothing()
    {
        const int writers = 6;
        const int perWriter = 15;
        // QProcess can be neither copied nor moved, so the vector holds pointers.
        std::vector<std::unique_ptr<QProcess>> children;
        // All children are started before any is waited for; waiting inside this loop would run
        // them one after another and test nothing.
        for (int w = 0; w < writers; ++w) {
            children.emplace_back(new QProcess);
            children.back()->start(QCoreApplication::applicationFilePath(),
                { QString::fromLatin1(writeManyArg), QStringLiteral("w%1").arg(w), QString::number(perWriter) });
        }
        for (auto &child : children) {
            QVERIFY(child->waitForFinished(60000));
            QCOMPARE(child->exitCode(), 0);
        }

        QStringList names;
        QCOMPARE(Registry::valueNames(HKEY_CURRENT_USER, sharedKey, &names), long(RegistrySuccess));
        // 6 writers with 15 values each make 90 names. A lost update would show as a smaller
        // count.
        QCOMPARE(names.size(), writers * perWriter);
        for (int w = 0; w < writers; ++w) {
            for (int i = 0; i < perWriter; ++i) {
                // Checks the values too, from "w0-0" with 0 to "w5-14" with 14.
                QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, sharedKey, QStringLiteral("w%1-%2").arg(w).arg(i)), QVariant(i));
            }
        }
    }
};

// Picks between the two child modes and the normal test run. Arguments that fit neither mode go on
// to QtTest, so its usual options keep working.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Program name, mode, prefix and count make four arguments. The result becomes the exit code
    // that the parent checks.
    if (argc == 4 && std::strcmp(argv[1], writeManyArg) == 0)
        return writeMany(QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]));
    if (argc == 2 && std::strcmp(argv[1], writeTypedArg) == 0)
        return writeTyped();
    TestRegistry test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "testregistry.moc"
