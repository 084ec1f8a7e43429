#include <QtTest>

#include "configfile.h"
#include "platform/registry.h"
#include "quarn_exclude.h"

#include <QHeaderView>
#include <QStandardPaths>
#include <QTableView>

using namespace VYC;
using namespace std::chrono_literals;

namespace {

const char childModeVariable[] = "BRENNOVA_CONFIG_TEST_CHILD";

QStringList configWarnings;
QtMessageHandler previousHandler = nullptr;

void captureHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    if (type == QtWarningMsg && qstrcmp(context.category, "skarvelin.sync.configfile") == 0)
        configWarnings.append(msg);
}

const QString machineDefaults = QStringLiteral("Software\\Skarvelin GmbH\\Brennova");
const QString policiesKey = QStringLiteral("Software\\Policies\\Skarvelin GmbH\\Brennova");

// Writes "key=value" entries; a "/" in the key names a group.
void writeSettings(const QStringList &entries)
{
    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    for (const QString &entry : entries) {
        const int eq = entry.indexOf(QLatin1Char('='));
        settings.setValue(entry.left(eq), entry.mid(eq + 1));
    }
}

QVariant storedValue(const QString &key)
{
    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    return settings.value(key);
}

// A registry value below one of the three keys; the settings key's "/"
// becomes a sub-key.
void writeRegistry(const RegistryKey &hive, const QString &base, const QString &key, const QVariant &value)
{
    QStringList parts = key.split(QLatin1Char('/'));
    const QString name = parts.takeLast();
    QString path = base;
    for (const QString &p : qAsConst(parts))
        path += QLatin1Char('\\') + p;
    const unsigned long type = value.type() == QVariant::String ? REG_SZ : REG_DWORD;
    QVERIFY(Utility::registrySetKeyValue(hive, path, name, type, value));
}

qint64 readInterval(ConfigFile &cfg, const QString &getter)
{
    if (getter == QLatin1String("remotePollInterval"))
        return cfg.remotePollInterval().count();
    if (getter == QLatin1String("forceSyncInterval"))
        return cfg.forceSyncInterval().count();
    if (getter == QLatin1String("notificationRefreshInterval"))
        return cfg.notificationRefreshInterval().count();
    if (getter == QLatin1String("updateCheckInterval"))
        return cfg.updateCheckInterval().count();
    if (getter == QLatin1String("fullLocalDiscoveryInterval"))
        return cfg.fullLocalDiscoveryInterval().count();
    return -1;
}

// Child processes: a fresh process resolving its configuration folder, and
// one set up exclude lists from a program folder of the test's choice.
int runChild(const QByteArray &mode, int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    if (mode == "configpath") {
        out << ConfigFile().configPath();
        return 0;
    }
    if (mode == "excludes") {
        const QString conf = qEnvironmentVariable("BRENNOVA_CONFIG_TEST_DIR");
        if (!ConfigFile::setConfDir(conf))
            return 3;
        ExcludedFiles excluded(conf + QLatin1Char('/'));
        ConfigFile::setupDefaultExcludeFilePaths(excluded);
        excluded.reloadExcludeFiles();
        out << "system=" << ConfigFile::excludeFileFromSystem() << "\n";
        out << "user=" << ConfigFile().excludeFile(ConfigFile::UserListScope) << "\n";
        for (const char *name : { "a.fromsystem", "a.fromuser", "a.fromlegacy" }) {
            const bool isExcluded = excluded.isExcluded(conf + QLatin1Char('/') + QLatin1String(name), conf + QLatin1Char('/'), false);
            out << name << "=" << (isExcluded ? "excluded" : "kept") << "\n";
        }
        return 0;
    }
    return 2;
}

}

class TestConfigFile : public QObject
{
    Q_OBJECT

    QTemporaryDir _confDir;
    QTemporaryDir _registryRoot;

    void resetStores()
    {
        QFile::remove(ConfigFile().configFile());
        QDir(_registryRoot.path()).removeRecursively();
        QDir().mkpath(_registryRoot.path());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        qputenv("FERNWOLD_REGISTRY_ROOT", QFile::encodeName(_registryRoot.path()));
    }

    void init()
    {
        configWarnings.clear();
        previousHandler = qInstallMessageHandler(captureHandler);
    }

    void cleanup()
    {
        qInstallMessageHandler(previousHandler);
        resetStores();
    }

    // Where the configuration lives

    void configurationFolderOfAFreshProcess_data()
    {
        // The data folder is this client's own (its sync logs), never an
        // older client's configuration: nothing is taken over from it.
        QTest::addColumn<bool>("dataExists");
        QTest::addColumn<bool>("newExists");
        QTest::addColumn<bool>("newHasSettings");
        QTest::newRow("data folder only") << true << false << false;
        QTest::newRow("both missing") << false << false << false;
        // Another file (the platform settings store) created the folder first.
        QTest::newRow("new folder without settings") << true << true << false;
        QTest::newRow("new settings present") << true << true << true;
    }

    void configurationFolderOfAFreshProcess()
    {
        QFETCH(bool, dataExists);
        QFETCH(bool, newExists);
        QFETCH(bool, newHasSettings);
        QTemporaryDir home;
        const QString configHome = home.filePath(QStringLiteral("config"));
        const QString dataHome = home.filePath(QStringLiteral("data"));
        const QString newDir = configHome + QStringLiteral("/Brennova");
        const QString oldDir = dataHome + QStringLiteral("/Brennova");
        if (dataExists) {
            QVERIFY(QDir().mkpath(oldDir + QStringLiteral("/sub/deeper")));
            for (const QString &f : { QStringLiteral("/brennova.cfg"), QStringLiteral("/sub/deeper/a.db") }) {
                QFile file(oldDir + f);
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write("old " + f.toUtf8());
            }
        }
        if (newExists)
            QVERIFY(QDir().mkpath(newDir));
        if (newHasSettings) {
            QFile file(newDir + QStringLiteral("/brennova.cfg"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("new");
        }

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(childModeVariable), QStringLiteral("configpath"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()), newDir + QLatin1Char('/'));

        QVERIFY(!QFile::exists(newDir + QStringLiteral("/sub/deeper/a.db")));
        QCOMPARE(QFile::exists(newDir + QStringLiteral("/brennova.cfg")), newHasSettings);
        if (newHasSettings) {
            QFile file(newDir + QStringLiteral("/brennova.cfg"));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("new"));
        }
        if (!newExists)
            QVERIFY(!QFileInfo::exists(newDir));
        // The data folder's files stay where they were.
        QCOMPARE(QFile::exists(oldDir + QStringLiteral("/sub/deeper/a.db")), dataExists);
    }

    void customConfigurationFolder()
    {
        QVERIFY(!ConfigFile::setConfDir(QString()));
        const QString plainFile = _confDir.filePath(QStringLiteral("plain"));
        {
            QFile f(plainFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QVERIFY(!ConfigFile::setConfDir(plainFile));

        const QString missing = _confDir.filePath(QStringLiteral("conf/nested"));
        QVERIFY(ConfigFile::setConfDir(missing));
        QVERIFY(QFileInfo(missing).isDir());
        QCOMPARE(ConfigFile().configPath(), missing + QLatin1Char('/'));
        QCOMPARE(ConfigFile().configFile(), missing + QStringLiteral("/brennova.cfg"));
        QVERIFY(!ConfigFile().exists());
    }

    // Defaults and bounds

    void defaultsWithoutAnyFile()
    {
        ConfigFile cfg;
        QCOMPARE(cfg.remotePollInterval(), 30000ms);
        QCOMPARE(cfg.forceSyncInterval(), 7200000ms);
        QCOMPARE(cfg.fullLocalDiscoveryInterval(), 3600000ms);
        QCOMPARE(cfg.notificationRefreshInterval(), 60000ms);
        QCOMPARE(cfg.timeout(), 300);
        QCOMPARE(cfg.chunkSize(), qint64(10000000));
        QCOMPARE(cfg.minChunkSize(), qint64(1000000));
        QCOMPARE(cfg.maxChunkSize(), qint64(1000000000));
        QCOMPARE(cfg.targetChunkUploadDuration(), 60000ms);
        QCOMPARE(cfg.newBigFolderSizeLimit(), qMakePair(true, qint64(500)));
        QVERIFY(cfg.useNewBigFolderSizeLimit());
        QVERIFY(cfg.confirmExternalStorage());
        QVERIFY(!cfg.moveToTrash());
        QVERIFY(!cfg.promptDeleteFiles());
        QVERIFY(!cfg.isVfsEnabled());
        QCOMPARE(cfg.proxyType(), 0);
        QVERIFY(cfg.proxyHostName().isEmpty());
        QCOMPARE(cfg.proxyPort(), 0);
        QVERIFY(!cfg.proxyNeedsAuth());
        QVERIFY(cfg.proxyUser().isEmpty());
        QCOMPARE(cfg.useDownloadLimit(), 0);
        QCOMPARE(cfg.downloadLimit(), 80);
        QCOMPARE(cfg.useUploadLimit(), 0);
        QCOMPARE(cfg.uploadLimit(), 10);
        QCOMPARE(cfg.logDir(), cfg.configPath() + QStringLiteral("logs"));
        QCOMPARE(cfg.logExpire(), 24);
        QVERIFY(!cfg.logFlush());
        QVERIFY(!cfg.logDebug());
        QVERIFY(!cfg.automaticLogDir());
        QVERIFY(cfg.autoUpdateCheck());
        QVERIFY(!cfg.skipUpdateCheck());
        QCOMPARE(cfg.updateCheckInterval(), 36000000ms);
        QCOMPARE(cfg.updateChannel(), QStringLiteral("stable"));
        QVERIFY(cfg.clientVersionString().isEmpty());
        QVERIFY(!cfg.monoIcons());
        QVERIFY(cfg.optionalServerNotifications());
        QVERIFY(cfg.showCallNotifications());
        QVERIFY(!cfg.showInExplorerNavigationPane());
        QVERIFY(!cfg.showMainDialogAsNormalWindow());
        QVERIFY(!cfg.showExperimentalOptions());
        QVERIFY(!cfg.showConfigBackupWarning());
        QVERIFY(cfg.crashReporter());
        QVERIFY(cfg.overrideServerUrl().isEmpty());
        QVERIFY(cfg.overrideLocalDir().isEmpty());
        QVERIFY(cfg.certificatePath().isEmpty());
        QVERIFY(configWarnings.isEmpty());
        // Reading creates nothing; only the update segment is stored.
        QVERIFY(!cfg.exists());
        const int segment = cfg.updateSegment();
        QVERIFY(segment >= 0 && segment <= 98);
        QVERIFY(cfg.exists());
        QCOMPARE(storedValue(QStringLiteral("updateSegment")).toInt(), segment);
    }

    void intervalBounds_data()
    {
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QString>("getter");
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<QString>("warning");

        const QString poll = QStringLiteral("Brennova/remotePollInterval=");
        const QString force = QStringLiteral("Brennova/forceSyncInterval=");
        QTest::newRow("poll just below 5 s") << QStringList { poll + QStringLiteral("4999") } << QStringLiteral("remotePollInterval") << qint64(30000)
                                             << QStringLiteral("Remote Interval is less than 5 seconds, reverting to 30000");
        QTest::newRow("poll of 5 s") << QStringList { poll + QStringLiteral("5000") } << QStringLiteral("remotePollInterval") << qint64(5000) << QString();
        QTest::newRow("poll not a number") << QStringList { poll + QStringLiteral("soon") } << QStringLiteral("remotePollInterval") << qint64(30000)
                                           << QStringLiteral("Remote Interval is less than 5 seconds");
        QTest::newRow("force below poll") << QStringList { force + QStringLiteral("10000") } << QStringLiteral("forceSyncInterval") << qint64(30000)
                                          << QStringLiteral("Force sync interval is less than the remote poll interval, reverting to 30000");
        QTest::newRow("force against corrected poll") << QStringList { poll + QStringLiteral("4000"), force + QStringLiteral("10000") }
                                                      << QStringLiteral("forceSyncInterval") << qint64(30000)
                                                      << QStringLiteral("Force sync interval is less than the remote poll interval");
        QTest::newRow("no force, poll of 3 h") << QStringList { poll + QStringLiteral("10800000") } << QStringLiteral("forceSyncInterval")
                                               << qint64(10800000) << QStringLiteral("Force sync interval");
        QTest::newRow("notification just below a minute") << QStringList { QStringLiteral("Brennova/notificationRefreshInterval=59999") }
                                                           << QStringLiteral("notificationRefreshInterval") << qint64(60000)
                                                           << QStringLiteral("Notification refresh interval smaller than one minute, setting to one minute");
        QTest::newRow("update check of 0") << QStringList { QStringLiteral("Brennova/updateCheckInterval=0") } << QStringLiteral("updateCheckInterval")
                                           << qint64(300000) << QStringLiteral("Update check interval less than five minutes, resetting to 5 minutes");
        QTest::newRow("full discovery unbounded") << QStringList { QStringLiteral("Brennova/fullLocalDiscoveryInterval=5") }
                                                  << QStringLiteral("fullLocalDiscoveryInterval") << qint64(5) << QString();
        QTest::newRow("top-level poll is not the connection's") << QStringList { QStringLiteral("remotePollInterval=4000") }
                                                                << QStringLiteral("remotePollInterval") << qint64(30000) << QString();
    }

    void intervalBounds()
    {
        QFETCH(QStringList, stored);
        QFETCH(QString, getter);
        QFETCH(qint64, expected);
        QFETCH(QString, warning);
        writeSettings(stored);
        ConfigFile cfg;
        QCOMPARE(readInterval(cfg, getter), expected);
        if (warning.isEmpty()) {
            QVERIFY2(configWarnings.isEmpty(), qPrintable(configWarnings.join(QLatin1Char('|'))));
        } else {
            QVERIFY2(configWarnings.join(QLatin1Char('|')).contains(warning), qPrintable(configWarnings.join(QLatin1Char('|'))));
        }
        // Reading corrects, it never rewrites.
        for (const QString &entry : stored) {
            const int eq = entry.indexOf(QLatin1Char('='));
            QCOMPARE(storedValue(entry.left(eq)).toString(), entry.mid(eq + 1));
        }
    }

    void pollIntervalSetterRefusesShortIntervals()
    {
        ConfigFile cfg;
        cfg.setRemotePollInterval(4000ms);
        QVERIFY(!cfg.exists());
        QVERIFY(configWarnings.join(QLatin1Char('|')).contains(QStringLiteral("is below five seconds.")));
        cfg.setRemotePollInterval(6000ms, QStringLiteral("acct"));
        QCOMPARE(storedValue(QStringLiteral("acct/remotePollInterval")).toLongLong(), qlonglong(6000));
        QCOMPARE(cfg.remotePollInterval(QStringLiteral("acct")), 6000ms);
        QCOMPARE(cfg.remotePollInterval(), 30000ms);
    }

    void textConversions_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("value");
        QTest::newRow("false word") << QStringLiteral("FaLsE") << false;
        QTest::newRow("zero") << QStringLiteral("0") << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("true word") << QStringLiteral("true") << true;
        QTest::newRow("any other text") << QStringLiteral("no") << true;
    }

    void textConversions()
    {
        QFETCH(QString, stored);
        QFETCH(bool, value);
        writeSettings({ QStringLiteral("moveToTrash=") + stored, QStringLiteral("chunkSize=big") });
        QCOMPARE(ConfigFile().moveToTrash(), value);
        QCOMPARE(ConfigFile().chunkSize(), qint64(0));
    }

    // Registry precedence

    void machineDefaultsApplyOnlyWithoutAFileValue()
    {
        writeRegistry(HKEY_LOCAL_MACHINE, machineDefaults, QStringLiteral("BWLimit/uploadLimit"), 55);
        writeRegistry(HKEY_LOCAL_MACHINE, machineDefaults, QStringLiteral("Proxy/host"), QStringLiteral("proxy.example.net"));
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(ConfigFile().uploadLimit(), 55);
        QCOMPARE(ConfigFile().proxyHostName(), QStringLiteral("proxy.example.net"));
        ConfigFile().setUploadLimit(20);
        QCOMPARE(ConfigFile().uploadLimit(), 20);
        QCOMPARE(storedValue(QStringLiteral("BWLimit/uploadLimit")).toInt(), 20);
    }

    void policies_data()
    {
        QTest::addColumn<QString>("fileValue"); // empty: none stored
        QTest::addColumn<QVariant>("machineDefault");
        QTest::addColumn<QVariant>("machinePolicy");
        QTest::addColumn<QVariant>("userPolicy");
        QTest::addColumn<bool>("expected");
        QTest::newRow("file only") << QStringLiteral("false") << QVariant() << QVariant() << QVariant() << false;
        QTest::newRow("machine default under the file") << QStringLiteral("true") << QVariant(0) << QVariant() << QVariant() << true;
        QTest::newRow("machine default without file") << QString() << QVariant(0) << QVariant() << QVariant() << false;
        QTest::newRow("machine policy over the file") << QStringLiteral("true") << QVariant() << QVariant(0) << QVariant() << false;
        QTest::newRow("user policy over machine policy") << QStringLiteral("false") << QVariant() << QVariant(0) << QVariant(1) << true;
        QTest::newRow("user policy as text") << QStringLiteral("true") << QVariant() << QVariant() << QVariant(QStringLiteral("false")) << false;
    }

    void policies()
    {
        QFETCH(QString, fileValue);
        QFETCH(QVariant, machineDefault);
        QFETCH(QVariant, machinePolicy);
        QFETCH(QVariant, userPolicy);
        QFETCH(bool, expected);
        const QString key = QStringLiteral("confirmExternalStorage");
        if (!fileValue.isEmpty())
            writeSettings({ key + QLatin1Char('=') + fileValue });
        if (machineDefault.isValid())
            writeRegistry(HKEY_LOCAL_MACHINE, machineDefaults, key, machineDefault);
        if (machinePolicy.isValid())
            writeRegistry(HKEY_LOCAL_MACHINE, policiesKey, key, machinePolicy);
        if (userPolicy.isValid())
            writeRegistry(HKEY_CURRENT_USER, policiesKey, key, userPolicy);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(ConfigFile().confirmExternalStorage(), expected);
    }

    void bigFolderLimit_data()
    {
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QVariant>("machinePolicySwitch");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<qint64>("size");
        QTest::newRow("negative switches off") << QStringList { QStringLiteral("newBigFolderSizeLimit=-1"), QStringLiteral("useNewBigFolderSizeLimit=true") }
                                               << QVariant() << false << qint64(0);
        QTest::newRow("zero stays on") << QStringList { QStringLiteral("newBigFolderSizeLimit=0"), QStringLiteral("useNewBigFolderSizeLimit=true") }
                                       << QVariant() << true << qint64(0);
        QTest::newRow("policy switch off") << QStringList { QStringLiteral("newBigFolderSizeLimit=700"), QStringLiteral("useNewBigFolderSizeLimit=true") }
                                           << QVariant(0) << false << qint64(700);
        QTest::newRow("file switch off") << QStringList { QStringLiteral("useNewBigFolderSizeLimit=false") } << QVariant() << false << qint64(500);
    }

    void bigFolderLimit()
    {
        QFETCH(QStringList, stored);
        QFETCH(QVariant, machinePolicySwitch);
        QFETCH(bool, enabled);
        QFETCH(qint64, size);
        writeSettings(stored);
        if (machinePolicySwitch.isValid())
            writeRegistry(HKEY_LOCAL_MACHINE, policiesKey, QStringLiteral("useNewBigFolderSizeLimit"), machinePolicySwitch);
        QCOMPARE(ConfigFile().newBigFolderSizeLimit(), qMakePair(enabled, size));
    }

    void bigFolderLimitSetterWritesBoth()
    {
        ConfigFile().setNewBigFolderSizeLimit(false, 123);
        QCOMPARE(ConfigFile().newBigFolderSizeLimit(), qMakePair(false, qint64(123)));
        QCOMPARE(storedValue(QStringLiteral("newBigFolderSizeLimit")).toLongLong(), qlonglong(123));
    }

    void updateSwitchesPerConnection()
    {
        ConfigFile cfg;
        cfg.setAutoUpdateCheck(false, QString());
        QVERIFY(!cfg.autoUpdateCheck());
        QCOMPARE(storedValue(QStringLiteral("Brennova/autoUpdateCheck")).toBool(), false);
        // A top-level value hides the connection's.
        writeSettings({ QStringLiteral("autoUpdateCheck=true") });
        QVERIFY(cfg.autoUpdateCheck());
        // The policy is looked up with the bare key and wins.
        writeRegistry(HKEY_CURRENT_USER, policiesKey, QStringLiteral("autoUpdateCheck"), 0);
        QVERIFY(!cfg.autoUpdateCheck());

        cfg.setSkipUpdateCheck(true, QStringLiteral("acct"));
        QVERIFY(cfg.skipUpdateCheck(QStringLiteral("acct")));
        QVERIFY(!cfg.skipUpdateCheck());
    }

    void crashReporterTakesPoliciesButNoMachineDefault()
    {
        writeRegistry(HKEY_LOCAL_MACHINE, machineDefaults, QStringLiteral("crashReporter"), 0);
        QVERIFY(ConfigFile().crashReporter());
        writeRegistry(HKEY_LOCAL_MACHINE, policiesKey, QStringLiteral("crashReporter"), 0);
        QVERIFY(!ConfigFile().crashReporter());
    }

    void callNotificationsNeedServerNotifications()
    {
        ConfigFile cfg;
        cfg.setShowCallNotifications(true);
        cfg.setOptionalServerNotifications(false);
        QVERIFY(!cfg.showCallNotifications());
        cfg.setOptionalServerNotifications(true);
        QVERIFY(cfg.showCallNotifications());
    }

    void oauthClientIdentityFromMachineDefault()
    {
        writeRegistry(HKEY_LOCAL_MACHINE, machineDefaults, QStringLiteral("oauthClientSecret"), QStringLiteral("site-secret"));
        QCOMPARE(ConfigFile().oauthClientSecret(), QStringLiteral("site-secret"));
        QCOMPARE(ConfigFile().oauthClientId(), QStringLiteral("Q7rTmLwPz2KdVn8HsXbJ4cYgFa6NeRuD9tWqMhKv3ZpLs5GxBn2CjYd8RfTw7QkA"));
    }

    // Updates

    void updateChannel()
    {
        ConfigFile cfg;
        writeSettings({ QStringLiteral("updateChannel=daily") });
        QCOMPARE(cfg.updateChannel(), QStringLiteral("stable"));
        QVERIFY(configWarnings.join(QLatin1Char('|')).contains(QStringLiteral("Received invalid update channel from confog:")));
        QCOMPARE(storedValue(QStringLiteral("updateChannel")).toString(), QStringLiteral("daily"));

        cfg.setUpdateChannel(QStringLiteral("nightly"));
        QCOMPARE(storedValue(QStringLiteral("updateChannel")).toString(), QStringLiteral("daily"));
        QVERIFY(configWarnings.join(QLatin1Char('|')).contains(QStringLiteral("can only accept 'stable' or 'beta'. Ignoring.")));
        cfg.setUpdateChannel(QStringLiteral("beta"));
        QCOMPARE(cfg.updateChannel(), QStringLiteral("beta"));
    }

    void updateSegment_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("kept");
        QTest::newRow("99 kept") << QStringLiteral("99") << true;
        QTest::newRow("0 kept") << QStringLiteral("0") << true;
        QTest::newRow("100 replaced") << QStringLiteral("100") << false;
        QTest::newRow("-1 replaced") << QStringLiteral("-1") << false;
    }

    void updateSegment()
    {
        QFETCH(QString, stored);
        QFETCH(bool, kept);
        writeSettings({ QStringLiteral("updateSegment=") + stored });
        const int segment = ConfigFile().updateSegment();
        if (kept) {
            QCOMPARE(segment, stored.toInt());
        } else {
            QVERIFY(segment >= 0 && segment <= 98);
        }
        QCOMPARE(storedValue(QStringLiteral("updateSegment")).toInt(), segment);
        // Stable from then on.
        QCOMPARE(ConfigFile().updateSegment(), segment);
    }

    // Files beside the settings

    void backupNames_data()
    {
        QTest::addColumn<QString>("version");
        QTest::newRow("no stored version") << QString();
        QTest::newRow("stored version") << QStringLiteral("3.8.1");
    }

    void backupNames()
    {
        QFETCH(QString, version);
        ConfigFile cfg;
        if (!version.isEmpty())
            cfg.setClientVersionString(version);
        else
            writeSettings({ QStringLiteral("a=1") });

        const QString backup = cfg.backup(QStringLiteral("brennova.cfg"));
        const QString prefix = cfg.configFile() + QStringLiteral(".backup_");
        QVERIFY(backup.startsWith(prefix));
        const QString rest = backup.mid(prefix.size());
        static const QRegularExpression stamp(QStringLiteral("^\\d{8}_\\d{6}$"));
        QVERIFY2(stamp.match(rest.left(15)).hasMatch(), qPrintable(rest));
        QCOMPARE(rest.mid(15), version.isEmpty() ? QString() : QLatin1Char('_') + version);

        QFile original(cfg.configFile());
        QFile copy(backup);
        QVERIFY(original.open(QIODevice::ReadOnly));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), original.readAll());
        QFile::remove(backup);
    }

    void backupOfAMissingFileWarns()
    {
        const QString backup = ConfigFile().backup(QStringLiteral("missing.cfg"));
        QVERIFY(!QFile::exists(backup));
        QVERIFY(configWarnings.join(QLatin1Char('|')).contains(QStringLiteral("Failed to create a backup of the config file")));
    }

    void settingsWithGroupShareTheFile()
    {
        {
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
            settings->setValue(QStringLiteral("0/url"), QStringLiteral("https://cloud.example.net"));
        }
        QCOMPARE(storedValue(QStringLiteral("Accounts/0/url")).toString(), QStringLiteral("https://cloud.example.net"));
    }

    void certificatePathReadsWhatItWrote()
    {
        ConfigFile().setCertificatePath(QStringLiteral("/home/u/cert.p12"));
        QCOMPARE(ConfigFile().certificatePath(), QStringLiteral("/home/u/cert.p12"));
    }

    void geometryRoundTrip()
    {
        QTableView view;
        view.setObjectName(QStringLiteral("folderList"));
        view.horizontalHeader()->setObjectName(QStringLiteral("folderListHeader"));
        view.resize(321, 123);
        ConfigFile().saveGeometry(&view);
        ConfigFile().saveGeometryHeader(view.horizontalHeader());
        ConfigFile().saveGeometryHeader(nullptr);
        QVERIFY(!storedValue(QStringLiteral("folderList/geometry")).toByteArray().isEmpty());
        QVERIFY(!storedValue(QStringLiteral("folderListHeader/geometry")).toByteArray().isEmpty());

        QTableView other;
        other.setObjectName(QStringLiteral("folderList"));
        ConfigFile().restoreGeometry(&other);
        QCOMPARE(other.size(), QSize(321, 123));
        ConfigFile().restoreGeometryHeader(nullptr);
    }

    // Exclude lists

    void excludeLists_data()
    {
        QTest::addColumn<bool>("systemList");
        QTest::addColumn<bool>("userList");
        QTest::addColumn<bool>("legacyUserList");
        QTest::addColumn<QString>("registered"); // "user", "legacy" or "system"
        QTest::addColumn<bool>("copied");
        QTest::newRow("user list present") << true << true << false << QStringLiteral("user") << false;
        QTest::newRow("only the older name") << true << false << true << QStringLiteral("legacy") << false;
        QTest::newRow("user list missing") << true << false << false << QStringLiteral("user") << true;
        QTest::newRow("nothing at all") << false << false << false << QStringLiteral("system") << false;
    }

    void excludeLists()
    {
        QFETCH(bool, systemList);
        QFETCH(bool, userList);
        QFETCH(bool, legacyUserList);
        QFETCH(QString, registered);
        QFETCH(bool, copied);

        // The system list lies beside the program, so the program runs from
        // a folder of this test's own.
        QTemporaryDir programDir;
        QTemporaryDir conf;
        const QString program = programDir.filePath(QStringLiteral("testconfigfile"));
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), program));
        const QString system = programDir.filePath(QStringLiteral("sync-exclude.lst"));
        const QString user = conf.filePath(QStringLiteral("sync-exclude.lst"));
        const QString legacy = conf.filePath(QStringLiteral("exclude.lst"));
        const auto make = [](const QString &path, const QByteArray &pattern) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(pattern + "\n");
        };
        if (systemList)
            make(system, "*.fromsystem");
        if (userList)
            make(user, "*.fromuser");
        if (legacyUserList)
            make(legacy, "*.fromlegacy");
        if (QTest::currentTestFailed())
            return;

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(childModeVariable), QStringLiteral("excludes"));
        env.insert(QStringLiteral("BRENNOVA_CONFIG_TEST_DIR"), conf.path());
        child.setProcessEnvironment(env);
        child.start(program, {});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        QMap<QString, QString> result;
        for (const QString &line : QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            result.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1));

        QCOMPARE(result.value(QStringLiteral("system")), system);
        QCOMPARE(result.value(QStringLiteral("user")), legacyUserList && !userList ? legacy : user);
        QCOMPARE(QFile::exists(user), userList || copied);
        const auto verdict = [](bool excluded) { return excluded ? QStringLiteral("excluded") : QStringLiteral("kept"); };
        QCOMPARE(result.value(QStringLiteral("a.fromsystem")), verdict(registered == QLatin1String("user") && copied));
        QCOMPARE(result.value(QStringLiteral("a.fromuser")), verdict(registered == QLatin1String("user") && !copied));
        QCOMPARE(result.value(QStringLiteral("a.fromlegacy")), verdict(registered == QLatin1String("legacy")));
    }
};

int main(int argc, char **argv)
{
    const QByteArray mode = qgetenv(childModeVariable);
    if (!mode.isEmpty())
        return runChild(mode, argc, argv);
    QApplication app(argc, argv);
    TestConfigFile test;
    return QTest::qExec(&test, argc, argv);
}

#include "testconfigfile.moc"
