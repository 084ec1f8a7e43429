/*
 * Tests how virtual file system plugins are found, checked and created, and how pin states and
 * availability are read from the journal. The plugin tests point the library search path at a
 * scenario folder, call the lookup functions and then compare the result and the log text. Log
 * messages are collected by a handler that is installed before each test and removed after it.
 * Search path and environment variables belong to the whole process, so tests that depend on a set
 * of plugins select it at their start.
 */
#include <QtTest>

#include "plugin.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "vfs.h"

using namespace VYC;

namespace {

// Holds the messages since init() of the current test or row, so a text found here cannot stem
// from an earlier one.
QStringList capturedLog;
QtMessageHandler previousHandler = nullptr;

// Stores the message without passing it on to the previous handler. While a test runs, log output
// is therefore not visible unless a failing check prints capturedLog.
void captureHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    capturedLog.append(msg);
    Q_UNUSED(type);
    Q_UNUSED(context);
}

bool logContains(const QString &text)
{
    // qAsConst keeps the loop from detaching, that is copying, the shared list just to read it.
    for (const QString &line : qAsConst(capturedLog)) {
        if (line.contains(text))
            return true;
    }
    return false;
}

QString scenarioDir(const QString &scenario)
{
    // TEST_VFS_PLUGIN_DIR must be a string literal, because it is joined with the slash at compile
    // time.
    return QStringLiteral(TEST_VFS_PLUGIN_DIR "/") + scenario;
}

void usePluginsOf(const QString &scenario)
{
    // Replaces the whole list of search paths instead of adding to it, so plugins of an installed
    // program are not picked up. The setting outlives the test that made it.
    QCoreApplication::setLibraryPaths({scenarioDir(scenario)});
}

// Offers the cloud-files stand-in (or not) for one test.
class CloudFilesSwitch
{
public:
    // Passing false also clears a value inherited from the shell, so both states are certain
    // whatever the surroundings.
    explicit CloudFilesSwitch(bool on)
    {
        if (on)
            qputenv("FERNWOLD_TEST_CLOUDFILES", "1");
        else
            qunsetenv("FERNWOLD_TEST_CLOUDFILES");
    }
    // Clears the variable even when a failed check returns from the test early. An earlier value
    // is not restored.
    ~CloudFilesSwitch() { qunsetenv("FERNWOLD_TEST_CLOUDFILES"); }
};

// Gives the tests the journal-backed helpers of the base class.
class JournalVfs : public VfsOff
{
public:
    using VfsOff::VfsOff;
    using Vfs::availabilityInDb;
    using Vfs::pinStateInDb;
    using Vfs::setPinStateInDb;
};

// Stores a minimal journal entry in which path and type are what the tests vary.
void addRecord(SyncJournalDb &db, const QByteArray &path, ItemType type)
{
    SyncJournalFileRecord rec;
    rec._path = path;
    rec._type = type;
    rec._etag = "e";
    rec._fileId = "1";
    // Derives the inode from the path, so that records of different paths do not share one fixed
    // number.
    rec._inode = static_cast<quint64>(qHash(path));
    // A failure here returns from this helper and marks the test as failed, but the calling test
    // goes on with its next line.
    QVERIFY(db.setFileRecord(rec));
}

}

// Lets the mode be stored in a QVariant, which addColumn and QFETCH need. It specialises a Qt
// template and so has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Vfs::Mode)

class TestVfs : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before each test function and each data row, so a row starts with an empty
    // log.
    void init()
    {
        capturedLog.clear();
        previousHandler = qInstallMessageHandler(captureHandler);
        // Debug messages of this category may be off by default, and the tests search the log for
        // their text.
        QLoggingCategory::setFilterRules(QStringLiteral("plugins.debug=true"));
    }
    // Runs after failed tests too, so the previous handler is put back in any case.
    void cleanup() { qInstallMessageHandler(previousHandler); }

    // The name is made of a program prefix, the plugin type and the plugin name, joined by
    // underscores.
    void pluginBaseNameFollowsTheProgram()
    {
        QCOMPARE(pluginBaseName(QStringLiteral("vfs"), QStringLiteral("cfapi")), QStringLiteral("brennovasync_vfs_cfapi"));
        QCOMPARE(pluginBaseName(QStringLiteral("vfs"), QStringLiteral("suffix")), QStringLiteral("brennovasync_vfs_suffix"));
    }

    void modeNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<Vfs::Mode>("mode");
        QTest::newRow("off") << QStringLiteral("off") << true << Vfs::Off;
        QTest::newRow("suffix") << QStringLiteral("suffix") << true << Vfs::WithSuffix;
        QTest::newRow("wincfapi") << QStringLiteral("wincfapi") << true << Vfs::WindowsCfApi;
        // XAttr can be turned into a name but is not accepted back from one. In refused rows the
        // mode column is just a filler and is not compared.
        QTest::newRow("xattr is not a setting") << QStringLiteral("xattr") << false << Vfs::XAttr;
        QTest::newRow("upper case") << QStringLiteral("WINCFAPI") << false << Vfs::WindowsCfApi;
        QTest::newRow("empty") << QString() << false << Vfs::Off;
    }
    void modeNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        QFETCH(Vfs::Mode, mode);
        const auto parsed = Vfs::modeFromString(name);
        QCOMPARE(bool(parsed), accepted);
        if (accepted) {
            // The result holds a value only if the name was accepted, so it is not dereferenced
            // before that check.
            QCOMPARE(*parsed, mode);
            QCOMPARE(Vfs::modeToString(mode), name);
        }
    }

    void modeToStringOfEveryMode()
    {
        QCOMPARE(Vfs::modeToString(Vfs::XAttr), QStringLiteral("xattr"));
        // 42 matches no enumerator, and such a value falls back to "off" instead of an empty name.
        QCOMPARE(Vfs::modeToString(static_cast<Vfs::Mode>(42)), QStringLiteral("off"));
    }

    void offIsAlwaysAvailable()
    {
        // The search path points to a scenario without a usable plugin, which shows that Off does
        // not depend on one.
        usePluginsOf(QStringLiteral("none"));
        QVERIFY(isVfsPluginAvailable(Vfs::Off));
        auto vfs = createVfsFromPlugin(Vfs::Off);
        QVERIFY(vfs);
        QCOMPARE(vfs->mode(), Vfs::Off);
    }

    void vfsOffKeepsEverythingLocal()
    {
        VfsOff vfs;
        VfsSetupParams params;
        params.filesystemPath = QStringLiteral("/f/");
        params.remotePath = QStringLiteral("/r/");
        vfs.start(params);
        QCOMPARE(vfs.params().filesystemPath, QStringLiteral("/f/"));
        QCOMPARE(vfs.params().remotePath, QStringLiteral("/r/"));
        QVERIFY(vfs.fileSuffix().isEmpty());
        // The call reports success, but nothing changes: the state read next is still AlwaysLocal.
        // Success here does not mean that the requested state took effect.
        QVERIFY(vfs.setPinState(QStringLiteral("a"), PinState::OnlineOnly));
        QCOMPARE(*vfs.pinState(QStringLiteral("a")), PinState::AlwaysLocal);
        QCOMPARE(*vfs.availability(QStringLiteral("a")), VfsItemAvailability::AlwaysLocal);
        QVERIFY(!vfs.isDehydratedPlaceholder(QStringLiteral("/f/a")));
        // No stat data is handed over, so the answer has to come without looking at it.
        quarn_file_stat_s *noStat = nullptr;
        QVERIFY(!vfs.statTypeVirtualFile(noStat, nullptr));
        QVERIFY(!vfs.socketApiPinStateActionsShown());
        QVERIFY(!vfs.isHydrating());
    }

    void acceptedPluginCreatesItsVfs_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<Vfs::Mode>("mode");
        QTest::newRow("suffix") << QStringLiteral("suffixonly") << Vfs::WithSuffix;
        // This row and the next use the same folder with several plugins, so they also show that
        // the plugin is chosen by mode and not by what is found first.
        QTest::newRow("cloud files") << QStringLiteral("all") << Vfs::WindowsCfApi;
        QTest::newRow("xattr") << QStringLiteral("all") << Vfs::XAttr;
    }
    void acceptedPluginCreatesItsVfs()
    {
        QFETCH(QString, scenario);
        QFETCH(Vfs::Mode, mode);
        usePluginsOf(scenario);
        CloudFilesSwitch cloudFiles(true);
        QVERIFY(isVfsPluginAvailable(mode));
        auto vfs = createVfsFromPlugin(mode);
        QVERIFY(vfs);
        QCOMPARE(vfs->mode(), mode);
        // Without a QObject parent, no other object deletes the instance while the caller still
        // holds it.
        QVERIFY(!vfs->parent());
        QVERIFY(logContains(QStringLiteral("Created VFS instance from plugin")));
    }

    // The message column names the stage at which the plugin fails. Availability is decided from
    // the metadata, so it can be true even though creation fails later.
    void rejectedPlugin_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<bool>("available");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing") << QStringLiteral("none") << false << QStringLiteral("Plugin doesn't exist");
        // A file that is no library gives the same message as a missing one, so the log does not
        // tell these two apart.
        QTest::newRow("not a library") << QStringLiteral("notalibrary") << false << QStringLiteral("Plugin doesn't exist");
        QTest::newRow("wrong interface") << QStringLiteral("wrongiid") << false << QStringLiteral("Plugin has wrong IID");
        QTest::newRow("wrong type") << QStringLiteral("wrongtype") << false << QStringLiteral("Plugin has wrong type");
        QTest::newRow("wrong version") << QStringLiteral("wrongversion") << false << QStringLiteral("Plugin has wrong version");
        // These pass the metadata check; only creating the Vfs fails.
        QTest::newRow("no factory") << QStringLiteral("nofactory") << true << QStringLiteral("does not implement PluginFactory");
        QTest::newRow("factory makes no vfs") << QStringLiteral("novfs") << true << QStringLiteral("does not create a Vfs instance");
    }
    void rejectedPlugin()
    {
        QFETCH(QString, scenario);
        QFETCH(bool, available);
        QFETCH(QString, message);
        usePluginsOf(scenario);
        QCOMPARE(isVfsPluginAvailable(Vfs::WithSuffix), available);
        QVERIFY(!createVfsFromPlugin(Vfs::WithSuffix));
        // The handler has swallowed the log, so a failure prints all of it to show which message
        // came instead.
        QVERIFY2(logContains(message), qPrintable(capturedLog.join(QLatin1Char('\n'))));
        if (!available)
            QVERIFY(logContains(QStringLiteral("Could not load plugin: not existent or bad metadata")));
    }

    void pluginWithBadMetadataIsNeverLoaded_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("wrong interface") << QStringLiteral("wrongiid");
        QTest::newRow("wrong type") << QStringLiteral("wrongtype");
        QTest::newRow("wrong version") << QStringLiteral("wrongversion");
    }
    void pluginWithBadMetadataIsNeverLoaded()
    {
        QFETCH(QString, scenario);
        usePluginsOf(scenario);
        QVERIFY(!isVfsPluginAvailable(Vfs::WithSuffix));
        QVERIFY(!createVfsFromPlugin(Vfs::WithSuffix));
        const QString file = scenarioDir(scenario) + QStringLiteral("/libbrennovasync_vfs_suffix.so");
        // Makes sure that the file is really there. Without this check the test would also pass if
        // the plugin had never been built.
        QVERIFY(QFileInfo::exists(file));
        // Loaders for the same file share their state within a process, so a new one would report
        // a load done by the calls above. Loading would already run code from the library.
        QVERIFY(!QPluginLoader(file).isLoaded());
    }

    // The order of preference is cloud files, then suffix. XAttr is chosen when it is the one
    // installed, but in the "all" folder without the switch suffix wins over it.
    void bestAvailableModeAnswersFromWhatIsInstalled_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<bool>("cloudFiles");
        QTest::addColumn<Vfs::Mode>("best");
        QTest::newRow("nothing") << QStringLiteral("none") << true << Vfs::Off;
        QTest::newRow("suffix only") << QStringLiteral("suffixonly") << true << Vfs::WithSuffix;
        QTest::newRow("xattr only") << QStringLiteral("xattronly") << true << Vfs::XAttr;
        QTest::newRow("all, cloud files switched on") << QStringLiteral("all") << true << Vfs::WindowsCfApi;
        // Without the switch the cloud-files stand-in is never offered.
        QTest::newRow("all") << QStringLiteral("all") << false << Vfs::WithSuffix;
        // A plugin with bad metadata counts as not installed, so the answer is Off and not an
        // unusable mode.
        QTest::newRow("only a rejected one") << QStringLiteral("wrongversion") << true << Vfs::Off;
    }
    void bestAvailableModeAnswersFromWhatIsInstalled()
    {
        QFETCH(QString, scenario);
        QFETCH(bool, cloudFiles);
        QFETCH(Vfs::Mode, best);
        usePluginsOf(scenario);
        CloudFilesSwitch onOff(cloudFiles);
        QCOMPARE(bestAvailableVfsMode(), best);
    }

    void checkAvailabilityNeedsUserAttributesOnlyForCloudFiles()
    {
        QTemporaryDir dir;
        usePluginsOf(QStringLiteral("suffixonly"));
        // With suffix as the best mode the file system does not matter, so even /proc is accepted.
        QVERIFY(Vfs::checkAvailability(QStringLiteral("/proc")));

        usePluginsOf(QStringLiteral("all"));
        CloudFilesSwitch cloudFiles(true);
        // Needs a temporary folder on a file system that keeps user extended attributes; elsewhere
        // this line fails.
        QVERIFY(Vfs::checkAvailability(dir.path()));
        // A file system that keeps no user attributes cannot hold placeholders.
        const auto result = Vfs::checkAvailability(QStringLiteral("/proc"));
        QVERIFY(!result);
        // The text goes on with the name of the file system, which is not compared.
        QVERIFY2(result.error().startsWith(QStringLiteral(
                     "The Virtual filesystem feature requires a file system with user extended attributes, /proc is using ")),
            qPrintable(result.error()));
        // A percent sign left in the text would mean that a placeholder of the message was not
        // filled in.
        QVERIFY(!result.error().contains(QLatin1Char('%')));
    }

    void pinStatesInTheJournal()
    {
        QTemporaryDir dir;
        // Declared after the folder and before the Vfs. Destruction runs the other way round, so
        // the journal outlives the Vfs that points to it and is closed before its folder is
        // deleted.
        SyncJournalDb db(dir.filePath(QStringLiteral(".sync_test.db")));
        JournalVfs vfs;
        VfsSetupParams params;
        params.journal = &db;
        vfs.start(params);

        QVERIFY(vfs.setPinStateInDb(QStringLiteral("A"), PinState::OnlineOnly));
        QVERIFY(vfs.setPinStateInDb(QStringLiteral("A/x"), PinState::AlwaysLocal));
        // A path without a state of its own takes that of the nearest ancestor: A/x/y follows A/x,
        // while A/z finds nothing closer than A.
        QCOMPARE(*vfs.pinStateInDb(QStringLiteral("A/x/y")), PinState::AlwaysLocal);
        QCOMPARE(*vfs.pinStateInDb(QStringLiteral("A/z")), PinState::OnlineOnly);

        // Setting a state replaces what was stored below the path.
        QVERIFY(vfs.setPinStateInDb(QStringLiteral("A"), PinState::OnlineOnly));
        QCOMPARE(*vfs.pinStateInDb(QStringLiteral("A/x/y")), PinState::OnlineOnly);

        // Inherited leaves nothing stored at or below the path.
        QVERIFY(vfs.setPinStateInDb(QStringLiteral("A"), PinState::Inherited));
        // rawForPath shows what is stored for exactly this path, with Inherited standing for no
        // entry. The effective state of A/x, checked last, then falls back to AlwaysLocal.
        QCOMPARE(*db.internalPinStates().rawForPath("A"), PinState::Inherited);
        QCOMPARE(*db.internalPinStates().rawForPath("A/x"), PinState::Inherited);
        QCOMPARE(*vfs.pinStateInDb(QStringLiteral("A/x")), PinState::AlwaysLocal);
    }

    // Availability combines two things: the effective pin state and whether the files at or below
    // the path are virtual or real.
    void availabilityFromTheJournal()
    {
        QTemporaryDir dir;
        SyncJournalDb db(dir.filePath(QStringLiteral(".sync_test.db")));
        JournalVfs vfs;
        VfsSetupParams params;
        params.journal = &db;
        vfs.start(params);

        addRecord(db, "online", ItemTypeDirectory);
        addRecord(db, "online/a", ItemTypeVirtualFile);
        addRecord(db, "online/b", ItemTypeVirtualFile);
        // One virtual and one real file in the same folder. There is no record for "mixed" itself,
        // so its answer comes from the records below it.
        addRecord(db, "mixed/a", ItemTypeVirtualFile);
        addRecord(db, "mixed/b", ItemTypeFile);
        addRecord(db, "local/a", ItemTypeFile);
        QVERIFY(vfs.setPinStateInDb(QStringLiteral("online"), PinState::OnlineOnly));
        QVERIFY(vfs.setPinStateInDb(QStringLiteral("mixed"), PinState::OnlineOnly));

        QCOMPARE(*vfs.availabilityInDb(QStringLiteral("online")), VfsItemAvailability::OnlineOnly);
        // The pin state asks for OnlineOnly, but "mixed/b" is a real file, so the answer reports
        // what is actually there.
        QCOMPARE(*vfs.availabilityInDb(QStringLiteral("mixed")), VfsItemAvailability::Mixed);
        // With no pin state at all the effective state is AlwaysLocal.
        QCOMPARE(*vfs.availabilityInDb(QStringLiteral("local")), VfsItemAvailability::AlwaysLocal);
        QVERIFY(vfs.setPinStateInDb(QStringLiteral("local"), PinState::Unspecified));
        // Without a pin that settles the matter the files decide: all real gives AllHydrated, and
        // all virtual, as for "online" below, gives AllDehydrated.
        QCOMPARE(*vfs.availabilityInDb(QStringLiteral("local")), VfsItemAvailability::AllHydrated);
        QVERIFY(vfs.setPinStateInDb(QStringLiteral("online"), PinState::Unspecified));
        QCOMPARE(*vfs.availabilityInDb(QStringLiteral("online")), VfsItemAvailability::AllDehydrated);

        // No record exists at or below this path. That is an error of its own and not the
        // AlwaysLocal that an unpinned path would otherwise get.
        const auto unknown = vfs.availabilityInDb(QStringLiteral("nowhere"));
        QVERIFY(!unknown);
        QCOMPARE(unknown.error(), Vfs::AvailabilityError::ItemUnknown);
    }
};

// Creates a QCoreApplication, whose library paths the tests change, but no GUI application, so no
// display is needed.
QTEST_GUILESS_MAIN(TestVfs)
#include "testvfs.moc"
