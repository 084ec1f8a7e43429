/*
 * Reads and writes the client's settings in one INI file, whose folder is either chosen through
 * setConfDir or worked out on the first configPath call and then kept in static state for the
 * whole process. Accessors open a short-lived QSettings on that file, so objects of this class
 * hold no settings of their own and can be created wherever they are needed. Two lookup helpers
 * add the registry: getValue puts machine-wide defaults below the INI value, and getPolicySetting
 * puts policies above whatever value it is handed. Nesting the two gives the full order of policy,
 * user file, machine default, built-in default. Setters write only the INI file, so a policy still
 * wins after a successful write.
 */
#include "configfile.h"

#include "asserts.h"
#include "brandconfig.h"
#include "theme.h"
#include "utility.h"
#include "version.h"
#include "platform/registry.h"
#include "quarn_exclude.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLoggingCategory>
#include <QOperatingSystemVersion>
#include <QStandardPaths>
#include <QWidget>

// The threshold QtInfoMsg leaves info and warning messages on and debug messages off unless
// logging rules say otherwise.
Q_LOGGING_CATEGORY(lcConfigFile, "skarvelin.sync.configfile", QtInfoMsg)

namespace VYC {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Shared by all instances. Changing the folder affects every later access, while values already
// read, and QSettings objects already handed out by settingsWithGroup, stay with the old file.
QString ConfigFile::_confDir;
QString ConfigFile::_discoveredLegacyConfigPath;

namespace {

// These strings are the names stored on disk and, for settings read through getValue or
// getPolicySetting, also the registry value names. Changing one makes existing values unreachable
// and the setting falls back to its default.
const QString remotePollIntervalC = QStringLiteral("remotePollInterval");
const QString forceSyncIntervalC = QStringLiteral("forceSyncInterval");
const QString fullLocalDiscoveryIntervalC = QStringLiteral("fullLocalDiscoveryInterval");
const QString notificationRefreshIntervalC = QStringLiteral("notificationRefreshInterval");
const QString timeoutC = QStringLiteral("timeout");
const QString chunkSizeC = QStringLiteral("chunkSize");
const QString minChunkSizeC = QStringLiteral("minChunkSize");
const QString maxChunkSizeC = QStringLiteral("maxChunkSize");
const QString targetChunkUploadDurationC = QStringLiteral("targetChunkUploadDuration");
const QString newBigFolderSizeLimitC = QStringLiteral("newBigFolderSizeLimit");
const QString useNewBigFolderSizeLimitC = QStringLiteral("useNewBigFolderSizeLimit");
const QString confirmExternalStorageC = QStringLiteral("confirmExternalStorage");
const QString moveToTrashC = QStringLiteral("moveToTrash");
const QString promptDeleteC = QStringLiteral("promptDeleteAllFiles");
const QString isVfsEnabledC = QStringLiteral("isVfsEnabled");

// The slash splits group from name: QSettings files Proxy/type under the section Proxy, and
// registryValue turns the same string into the sub-key Proxy with the value type. One constant
// therefore addresses both stores.
const QString proxyTypeC = QStringLiteral("Proxy/type");
const QString proxyHostC = QStringLiteral("Proxy/host");
const QString proxyPortC = QStringLiteral("Proxy/port");
const QString proxyNeedsAuthC = QStringLiteral("Proxy/needsAuth");
const QString proxyUserC = QStringLiteral("Proxy/user");
const QString useDownloadLimitC = QStringLiteral("BWLimit/useDownloadLimit");
const QString downloadLimitC = QStringLiteral("BWLimit/downloadLimit");
const QString useUploadLimitC = QStringLiteral("BWLimit/useUploadLimit");
const QString uploadLimitC = QStringLiteral("BWLimit/uploadLimit");

const QString logDirC = QStringLiteral("logDir");
const QString logExpireC = QStringLiteral("logExpire");
const QString logFlushC = QStringLiteral("logFlush");
const QString logDebugC = QStringLiteral("logDebug");
// The stored name differs from the accessors automaticLogDir and setAutomaticLogDir, so search for
// this constant rather than the text when tracing the setting.
const QString automaticLogDirC = QStringLiteral("logToTemporaryLogDir");

const QString autoUpdateCheckC = QStringLiteral("autoUpdateCheck");
const QString skipUpdateCheckC = QStringLiteral("skipUpdateCheck");
const QString updateCheckIntervalC = QStringLiteral("updateCheckInterval");
const QString updateChannelC = QStringLiteral("updateChannel");
const QString updateSegmentC = QStringLiteral("updateSegment");
const QString clientVersionC = QStringLiteral("clientVersion");

const QString monoIconsC = QStringLiteral("monoIcons");
const QString optionalServerNotificationsC = QStringLiteral("optionalServerNotifications");
const QString showCallNotificationsC = QStringLiteral("showCallNotifications");
const QString showInExplorerNavigationPaneC = QStringLiteral("showInExplorerNavigationPane");
const QString showMainDialogAsNormalWindowC = QStringLiteral("showMainDialogAsNormalWindow");
const QString showExperimentalOptionsC = QStringLiteral("showExperimentalOptions");
const QString showConfigBackupWarningC = QStringLiteral("showConfigBackupWarning");
const QString crashReporterC = QStringLiteral("crashReporter");
const QString overrideServerUrlC = QStringLiteral("overrideServerUrl");
const QString overrideLocalDirC = QStringLiteral("overrideLocalDir");
const QString geometryC = QStringLiteral("geometry");
const QString certPathC = QStringLiteral("http_certificatePath");
const QString oauthClientIdC = QStringLiteral("oauthClientId");
const QString oauthClientSecretC = QStringLiteral("oauthClientSecret");
const QString registrationUrlC = QStringLiteral("registrationUrl");

const QString excludeFileNameC = QStringLiteral("sync-exclude.lst");
const QString legacyExcludeFileNameC = QStringLiteral("exclude.lst");

// Checked both when a channel is stored and when it is read. The results of defaultUpdateChannel
// must be in this list, and the warning in setUpdateChannel spells the names out again, so change
// them together.
const QStringList validUpdateChannels { QStringLiteral("stable"), QStringLiteral("beta") };

// Held in milliseconds because the INI file stores plain millisecond counts; 30s is written and
// compared as 30000.
constexpr milliseconds defaultRemotePollInterval = 30s;
constexpr milliseconds minimumRemotePollInterval = 5s;
constexpr milliseconds minimumNotificationRefreshInterval = 1min;
constexpr milliseconds minimumUpdateCheckInterval = 5min;

QString vendorName()
{
    return QStringLiteral("Skarvelin GmbH");
}

// The three registry keys a setting may be looked up under.
QString machineDefaultsKey()
{
    return QStringLiteral("Software\\%1\\%2").arg(vendorName(), Theme::instance()->appName());
}

// Queried under both HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE by getPolicySetting, whereas
// machineDefaultsKey is only read under HKEY_LOCAL_MACHINE.
QString policiesKey()
{
    return QStringLiteral("Software\\Policies\\%1\\%2").arg(vendorName(), Theme::instance()->appName());
}

// Reads a settings key below a registry key: a "/" in the key (and the
// group) names a sub-key, the last part is the value name.
QVariant registryValue(const RegistryKey &root, const QString &baseKey, const QString &group, const QString &key)
{
    // For the key BWLimit/downloadLimit, takeLast removes downloadLimit as the value name and
    // leaves BWLimit as a path part, so the value is read from baseKey\BWLimit. A key without a
    // slash leaves no parts and is read straight from the base key, or from the group's sub-key.
    QStringList parts = key.split(QLatin1Char('/'));
    const QString valueName = parts.takeLast();
    QString keyPath = baseKey;
    // The group comes before the key's own parts, matching the nesting QSettings uses. Skipping an
    // empty group avoids a doubled backslash in the path.
    if (!group.isEmpty())
        keyPath += QLatin1Char('\\') + QString(group).replace(QLatin1Char('/'), QLatin1Char('\\'));
    for (const QString &part : qAsConst(parts))
        keyPath += QLatin1Char('\\') + part;
    return Utility::registryGetKeyValue(root, keyPath, valueName);
}

// Picks the channel from the build's version suffix by a case-sensitive prefix match: rc2 starts
// with rc and gives beta, while a suffix matching none of the prefixes gives stable.
QString defaultUpdateChannel()
{
    const QString suffix = QStringLiteral(BRENNOVA_VERSION_SUFFIX);
    for (const char *prefix : { "daily", "nightly", "alpha", "rc", "beta" }) {
        if (suffix.startsWith(QLatin1String(prefix)))
            return QStringLiteral("beta");
    }
    return QStringLiteral("stable");
}

} // namespace

// Constructing an object has process-wide effects. The application name has to be set before
// configPath first asks QStandardPaths for a folder, since that answer is then kept; static
// helpers such as settingsWithGroup build a temporary ConfigFile and so get this as well.
ConfigFile::ConfigFile()
{
    // Qt derives the standard per-user folders from the application name.
    QCoreApplication::setApplicationName(Theme::instance()->appName());
    // Affects only QSettings objects created without an explicit format; the ones in this class
    // name IniFormat themselves.
    QSettings::setDefaultFormat(QSettings::IniFormat);
}

QString ConfigFile::configPath() const
{
    // A folder set by setConfDir is already here and skips the lookup. Being static, the member
    // can be filled from this const method, and the lookup is not repeated while it is non-empty.
    if (_confDir.isEmpty()) {
        // The roaming configuration folder. The local data folder, where
        // older clients of another platform kept their files, is on this
        // platform the data folder this client uses now (its sync logs):
        // nothing is taken over from it.
        const QString newLocation = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
        _confDir = newLocation;
    }
    // The slash is added to a copy, so _confDir keeps its original form. Callers rely on the
    // trailing slash, because they append bare file names to the result.
    QString dir = _confDir;
    if (!dir.endsWith(QLatin1Char('/')))
        dir.append(QLatin1Char('/'));
    return dir;
}

QString ConfigFile::configFile() const
{
    return configPath() + Theme::instance()->configFileName();
}

bool ConfigFile::exists()
{
    return QFile::exists(configFile());
}

// Returns false and leaves the current folder untouched when the value is empty, when the folder
// cannot be created, or when the path names something other than a directory. It should run before
// settings are read, or those reads will have come from the previous folder.
bool ConfigFile::setConfDir(const QString &value)
{
    if (value.isEmpty())
        return false;
    QFileInfo fi(value);
    if (!fi.exists())
        QDir().mkpath(value);
    // QFileInfo caches what it learned in the exists() call above; without the refresh a folder
    // just created by mkpath would still look missing.
    fi.refresh();
    if (fi.exists() && fi.isDir()) {
        // Stored as an absolute path so that a later change of the working directory does not move
        // the configuration.
        const QString dirPath = fi.absoluteFilePath();
        qCInfo(lcConfigFile) << "Using custom config dir " << dirPath;
        _confDir = dirPath;
        return true;
    }
    return false;
}

QString ConfigFile::discoveredLegacyConfigPath()
{
    return _discoveredLegacyConfigPath;
}

void ConfigFile::setDiscoveredLegacyConfigPath(const QString &discoveredLegacyConfigPath)
{
    if (_discoveredLegacyConfigPath == discoveredLegacyConfigPath)
        return;
    _discoveredLegacyConfigPath = discoveredLegacyConfigPath;
}

// The application name doubles as the group name for per-connection settings when a caller gives
// no connection.
QString ConfigFile::defaultConnection() const
{
    return Theme::instance()->appName();
}

std::unique_ptr<QSettings> ConfigFile::settingsWithGroup(const QString &group, QObject *parent)
{
    // Not cached: the configuration folder can still change (setConfDir).
    auto settings = std::make_unique<QSettings>(ConfigFile().configFile(), QSettings::IniFormat, parent);
    // The group stays open on the returned object, so the caller's keys are relative to it. If a
    // parent is passed, the caller must drop or release the pointer before the parent is
    // destroyed, as both would otherwise delete the object.
    settings->beginGroup(group);
    return settings;
}

// Lookup recipes

QVariant ConfigFile::getValue(const QString &param, const QString &group, const QVariant &defaultValue) const
{
    // The machine value only takes the place of the caller's default; it never overrides the
    // user's file. With a machine value of 200 and a default of 80, a file without the key yields
    // 200, and a file holding 50 yields 50. If nothing is found and no default was given, the
    // result is an invalid QVariant, which converts to 0, false or an empty string.
    QVariant systemSetting = registryValue(HKEY_LOCAL_MACHINE, machineDefaultsKey(), group, param);
    if (!systemSetting.isValid())
        systemSetting = defaultValue;

    QSettings settings(configFile(), QSettings::IniFormat);
    // An empty group means the top level of the file here, unlike in storeData and its siblings,
    // where it means the default connection's group.
    if (!group.isEmpty())
        settings.beginGroup(group);
    return settings.value(param, systemSetting);
}

// A user policy beats a machine policy, and either beats the default. Callers pass the user's own
// setting as that default, which places policies above the file. The argument is evaluated first,
// so the file is read even when a policy decides.
QVariant ConfigFile::getPolicySetting(const QString &setting, const QVariant &defaultValue) const
{
    const QVariant userPolicy = registryValue(HKEY_CURRENT_USER, policiesKey(), QString(), setting);
    if (userPolicy.isValid())
        return userPolicy;
    const QVariant machinePolicy = registryValue(HKEY_LOCAL_MACHINE, policiesKey(), QString(), setting);
    if (machinePolicy.isValid())
        return machinePolicy;
    return defaultValue;
}

// Writes at the top level unless the key itself contains a slash. The sync() writes the change out
// at once and merges in what other processes have stored in the file meanwhile.
void ConfigFile::setValue(const QString &key, const QVariant &value)
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
}

// Together with retrieveData, removeData and dataExists this forms a plain per-group store that
// bypasses the registry. All four must resolve an empty group in the same way, or data written by
// one would not be found by the others.
void ConfigFile::storeData(const QString &group, const QString &key, const QVariant &value)
{
    const QString con(group.isEmpty() ? defaultConnection() : group);
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(con);
    settings.setValue(key, value);
    settings.sync();
}

QVariant ConfigFile::retrieveData(const QString &group, const QString &key) const
{
    const QString con(group.isEmpty() ? defaultConnection() : group);
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(con);
    // A missing key gives an invalid QVariant; use dataExists where a missing value has to be told
    // apart from an empty one.
    return settings.value(key);
}

void ConfigFile::removeData(const QString &group, const QString &key)
{
    const QString con(group.isEmpty() ? defaultConnection() : group);
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(con);
    // QSettings also removes any sub-keys of the key, and an empty key clears the entire group, so
    // callers must not pass an empty one to remove a single value.
    settings.remove(key);
    settings.sync();
}

bool ConfigFile::dataExists(const QString &group, const QString &key) const
{
    const QString con(group.isEmpty() ? defaultConnection() : group);
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(con);
    return settings.contains(key);
}

// Exclude lists

QString ConfigFile::excludeFile(Scope scope) const
{
    switch (scope) {
    case UserListScope: {
        // Prefers sync-exclude.lst, then exclude.lst if only that one can be read. When neither is
        // readable it goes back to the newer name, so the path returned may not exist yet;
        // setupDefaultExcludeFilePaths uses that path as the place to create the list.
        QFileInfo fi(configPath() + excludeFileNameC);
        if (!fi.isReadable())
            fi.setFile(configPath() + legacyExcludeFileNameC);
        if (!fi.isReadable())
            fi.setFile(configPath() + excludeFileNameC);
        return fi.absoluteFilePath();
    }
    case SystemListScope:
        return excludeFileFromSystem();
    }
    ASSERT(false);
    return QString();
}

QString ConfigFile::excludeFileFromSystem()
{
    // Beside the program in the build folder; once installed, in the data
    // folder, found from the program's own place so that any prefix works.
    const QDir programDir(QCoreApplication::applicationDirPath());
    const QString beside = programDir.absoluteFilePath(excludeFileNameC);
    if (QFileInfo::exists(beside))
        return beside;
    // cleanPath resolves any parent-directory steps, which absoluteFilePath leaves in the string.
    const QString installed =
        QDir::cleanPath(programDir.absoluteFilePath(QStringLiteral(BRENNOVA_DATADIR_FROM_BINDIR "/") + excludeFileNameC));
    // With neither file present the path beside the program is still returned, so the result is
    // never empty but has to be checked for existence by whoever opens it.
    return QFileInfo::exists(installed) ? installed : beside;
}

void ConfigFile::setupDefaultExcludeFilePaths(ExcludedFiles &excludedFiles)
{
    const ConfigFile cfg;
    const QString systemList = cfg.excludeFile(SystemListScope);
    const QString userList = cfg.excludeFile(UserListScope);

    // Seeds the user's list with a copy of the system list on first use. From then on the copy is
    // independent: later changes to the system list do not reach a user whose file already exists.
    if (!QFile::exists(userList)) {
        qCInfo(lcConfigFile) << "User defined ignore list does not exist:" << userList;
        // QFile::copy does not create missing folders, so the target folder has to exist first.
        QDir().mkpath(QFileInfo(userList).absolutePath());
        if (!QFile::copy(systemList, userList))
            qCInfo(lcConfigFile) << "Could not copy over default list to:" << userList;
    }

    // Tested again because the copy above may have failed. Only one of the two lists is added: the
    // user's list replaces the system list rather than extending it.
    if (QFile::exists(userList)) {
        qCInfo(lcConfigFile) << "Adding user defined ignore list to quarn:" << userList;
        excludedFiles.addExcludeFilePath(userList);
    } else {
        qCInfo(lcConfigFile) << "Adding system ignore list to quarn:" << systemList;
        excludedFiles.addExcludeFilePath(systemList);
    }
}

QString ConfigFile::backup(const QString &fileName) const
{
    const QString baseFilePath = configPath() + fileName;
    // This is the version stored in the file, not that of the running program. To label a backup
    // with the previous version, call this before setClientVersionString.
    const QString versionString = clientVersionString();
    const QString versionPart = versionString.isEmpty() ? QString() : QLatin1Char('_') + versionString;
    // For x.cfg and a stored version 3.1 the name is x.cfg.backup_ followed by the timestamp and
    // _3.1. The multi-argument arg() fills all markers in one pass, so a percent sign and digit
    // inside the path are not taken for a marker.
    const QString backupFile = QStringLiteral("%1.backup_%2%3")
                                   .arg(baseFilePath,
                                       QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")),
                                       versionPart);
    // QFile::copy never overwrites, so an existing backup of that name stays.
    if (!QFile::copy(baseFilePath, backupFile))
        qCWarning(lcConfigFile) << "Failed to create a backup of the config file" << baseFilePath;
    // The name is returned even if the copy failed, so a non-empty result does not prove that a
    // backup exists.
    return backupFile;
}

// Window geometry

void ConfigFile::saveGeometry(QWidget *w)
{
    // The object name becomes the group in the file. It must be set before saving, stay the same
    // between runs, and differ from the name of any header saved with saveGeometryHeader, because
    // both use the same key inside their group.
    ASSERT(!w->objectName().isNull());
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(w->objectName());
    settings.setValue(geometryC, w->saveGeometry());
    settings.sync();
}

void ConfigFile::restoreGeometry(QWidget *w)
{
    // With nothing stored this passes an empty array, which QWidget rejects, leaving the window as
    // it was.
    w->restoreGeometry(getValue(geometryC, w->objectName()).toByteArray());
}

void ConfigFile::saveGeometryHeader(QHeaderView *header)
{
    if (!header)
        return;
    ASSERT(!header->objectName().isEmpty());
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(header->objectName());
    // A header's section sizes and order come from saveState, not saveGeometry, so the data can
    // only be read back by restoreGeometryHeader.
    settings.setValue(geometryC, header->saveState());
    settings.sync();
}

void ConfigFile::restoreGeometryHeader(QHeaderView *header)
{
    if (!header)
        return;
    ASSERT(!header->objectName().isNull());
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(header->objectName());
    header->restoreState(settings.value(geometryC).toByteArray());
}

// Synchronisation and transfers

milliseconds ConfigFile::remotePollInterval(const QString &connection) const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(connection.isEmpty() ? defaultConnection() : connection);

    auto remoteInterval = milliseconds(settings.value(remotePollIntervalC, qlonglong(defaultRemotePollInterval.count())).toLongLong());
    // A value that is too small goes back to the 30 second default, not up to the minimum: 4000
    // becomes 30000, while 5000 is kept. Text that is not a number converts to 0 and is caught
    // here too. The file itself is not corrected.
    if (remoteInterval < minimumRemotePollInterval) {
        qCWarning(lcConfigFile) << "Remote Interval is less than 5 seconds, reverting to" << defaultRemotePollInterval.count();
        remoteInterval = defaultRemotePollInterval;
    }
    return remoteInterval;
}

void ConfigFile::setRemotePollInterval(milliseconds interval, const QString &connection)
{
    // An interval that is too short is dropped with a warning and the stored one stays in force;
    // the caller gets no other sign of it.
    if (interval < minimumRemotePollInterval) {
        qCWarning(lcConfigFile) << "Remote Poll interval of " << interval.count() << " is below five seconds.";
        return;
    }
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(connection.isEmpty() ? defaultConnection() : connection);
    settings.setValue(remotePollIntervalC, qlonglong(interval.count()));
    settings.sync();
}

milliseconds ConfigFile::forceSyncInterval(const QString &connection) const
{
    // The poll interval is the lower bound for a forced sync, so it is fetched first, already
    // corrected by its own minimum. With a poll interval of three hours and no force interval
    // stored, the two hour default (7200000) is below 10800000 and the result becomes 10800000.
    const auto pollInterval = remotePollInterval(connection);

    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(connection.isEmpty() ? defaultConnection() : connection);
    const auto defaultInterval = milliseconds(2h);
    auto interval = milliseconds(settings.value(forceSyncIntervalC, qlonglong(defaultInterval.count())).toLongLong());
    if (interval < pollInterval) {
        qCWarning(lcConfigFile) << "Force sync interval is less than the remote poll interval, reverting to" << pollInterval.count();
        interval = pollInterval;
    }
    return interval;
}

milliseconds ConfigFile::fullLocalDiscoveryInterval() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(defaultConnection());
    // Read only from the default connection's group and not bounded, so zero or a negative number
    // in the file reaches the caller unchanged.
    return milliseconds(settings.value(fullLocalDiscoveryIntervalC, qlonglong(milliseconds(1h).count())).toLongLong());
}

milliseconds ConfigFile::notificationRefreshInterval(const QString &connection) const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(connection.isEmpty() ? defaultConnection() : connection);
    auto interval = milliseconds(settings.value(notificationRefreshIntervalC, qlonglong(minimumNotificationRefreshInterval.count())).toLongLong());
    // Raised to the minimum, which is also the default, unlike the remote poll interval: 30000
    // becomes 60000.
    if (interval < minimumNotificationRefreshInterval) {
        qCWarning(lcConfigFile) << "Notification refresh interval smaller than one minute, setting to one minute";
        interval = minimumNotificationRefreshInterval;
    }
    return interval;
}

int ConfigFile::timeout() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    return settings.value(timeoutC, 300).toInt();
}

qint64 ConfigFile::chunkSize() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    // The chunk size, its minimum and its maximum are read independently and not compared, so a
    // caller that needs them in order must enforce that itself.
    return settings.value(chunkSizeC, qlonglong(10 * 1000 * 1000)).toLongLong();
}

qint64 ConfigFile::minChunkSize() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    return settings.value(minChunkSizeC, qlonglong(1000 * 1000)).toLongLong();
}

qint64 ConfigFile::maxChunkSize() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    // The product is computed as int before the cast. 1000000000 still fits below 2147483647, but
    // a factor of 3000 would overflow, so a larger default needs a 64-bit operand.
    return settings.value(maxChunkSizeC, qlonglong(1000 * 1000 * 1000)).toLongLong();
}

milliseconds ConfigFile::targetChunkUploadDuration() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    return milliseconds(settings.value(targetChunkUploadDurationC, qlonglong(milliseconds(1min).count())).toLongLong());
}

QPair<bool, qint64> ConfigFile::newBigFolderSizeLimit() const
{
    const qint64 defaultValue = Theme::instance()->newBigFolderSizeLimit();
    // The value is resolved as policy, then file, then machine default, then the theme's number.
    const qint64 value = getPolicySetting(newBigFolderSizeLimitC, getValue(newBigFolderSizeLimitC, QString(), defaultValue)).toLongLong();
    // A negative limit switches the check off whatever the separate switch says, and is reported
    // as 0: -1 gives (false, 0). A limit of 0 with the switch on gives (true, 0), so callers must
    // look at the flag and not only the number.
    const bool use = value >= 0 && useNewBigFolderSizeLimit();
    return qMakePair(use, qMax<qint64>(0, value));
}

void ConfigFile::setNewBigFolderSizeLimit(bool isChecked, qint64 mbytes)
{
    // The limit and the switch are separate keys written one after the other, so unticking the
    // option still keeps the number for the next time it is enabled.
    setValue(newBigFolderSizeLimitC, mbytes);
    setValue(useNewBigFolderSizeLimitC, isChecked);
}

bool ConfigFile::useNewBigFolderSizeLimit() const
{
    return getPolicySetting(useNewBigFolderSizeLimitC, getValue(useNewBigFolderSizeLimitC, QString(), true)).toBool();
}

bool ConfigFile::confirmExternalStorage() const
{
    // A policy outranks what setConfirmExternalStorage stored, so the value read back can differ
    // from the one just set.
    return getPolicySetting(confirmExternalStorageC, getValue(confirmExternalStorageC, QString(), true)).toBool();
}

void ConfigFile::setConfirmExternalStorage(bool isChecked)
{
    setValue(confirmExternalStorageC, isChecked);
}

bool ConfigFile::moveToTrash() const
{
    // Follows the machine default but no policy, whereas promptDeleteFiles and isVfsEnabled look
    // only at the user's file.
    return getValue(moveToTrashC, QString(), false).toBool();
}

void ConfigFile::setMoveToTrash(bool isChecked)
{
    setValue(moveToTrashC, isChecked);
}

bool ConfigFile::promptDeleteFiles() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    return settings.value(promptDeleteC, false).toBool();
}

void ConfigFile::setPromptDeleteFiles(bool promptDeleteFiles)
{
    setValue(promptDeleteC, promptDeleteFiles);
}

bool ConfigFile::isVfsEnabled() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    return settings.value(isVfsEnabledC, false).toBool();
}

void ConfigFile::setVfsEnabled(bool enabled)
{
    setValue(isVfsEnabledC, enabled);
}

// Network

int ConfigFile::proxyType() const
{
    // A theme that forces the system proxy makes this return 0, the same as when nothing is
    // stored, and ignores the user's type. The other proxy getters do not check the theme, so
    // decide by the type before using host or port.
    if (Theme::instance()->forceSystemNetworkProxy())
        return 0;
    return getValue(proxyTypeC, QString(), 0).toInt();
}

QString ConfigFile::proxyHostName() const
{
    return getValue(proxyHostC).toString();
}

int ConfigFile::proxyPort() const
{
    return getValue(proxyPortC, QString(), 0).toInt();
}

bool ConfigFile::proxyNeedsAuth() const
{
    return getValue(proxyNeedsAuthC, QString(), false).toBool();
}

QString ConfigFile::proxyUser() const
{
    return getValue(proxyUserC).toString();
}

int ConfigFile::useDownloadLimit() const
{
    // An int rather than a bool, passed through unchanged in both directions. The limit itself
    // lives under its own key, so it survives when this mode changes.
    return getValue(useDownloadLimitC, QString(), 0).toInt();
}

void ConfigFile::setUseDownloadLimit(int val)
{
    setValue(useDownloadLimitC, val);
}

int ConfigFile::downloadLimit() const
{
    return getValue(downloadLimitC, QString(), 80).toInt();
}

void ConfigFile::setDownloadLimit(int kbytes)
{
    setValue(downloadLimitC, kbytes);
}

int ConfigFile::useUploadLimit() const
{
    return getValue(useUploadLimitC, QString(), 0).toInt();
}

void ConfigFile::setUseUploadLimit(int val)
{
    setValue(useUploadLimitC, val);
}

int ConfigFile::uploadLimit() const
{
    return getValue(uploadLimitC, QString(), 10).toInt();
}

void ConfigFile::setUploadLimit(int kbytes)
{
    setValue(uploadLimitC, kbytes);
}

// Logging

QString ConfigFile::logDir() const
{
    // The default is built from the current configuration folder on each call, so it follows
    // setConfDir until a folder is stored explicitly. Nothing here creates the folder.
    const QString defaultLogDir = configPath() + QStringLiteral("logs");
    QSettings settings(configFile(), QSettings::IniFormat);
    return settings.value(logDirC, defaultLogDir).toString();
}

void ConfigFile::setLogDir(const QString &dir)
{
    setValue(logDirC, dir);
}

int ConfigFile::logExpire() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    return settings.value(logExpireC, 24).toInt();
}

void ConfigFile::setLogExpire(int hours)
{
    setValue(logExpireC, hours);
}

bool ConfigFile::logFlush() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    return settings.value(logFlushC, false).toBool();
}

void ConfigFile::setLogFlush(bool enabled)
{
    setValue(logFlushC, enabled);
}

bool ConfigFile::logDebug() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    return settings.value(logDebugC, false).toBool();
}

void ConfigFile::setLogDebug(bool enabled)
{
    setValue(logDebugC, enabled);
}

bool ConfigFile::automaticLogDir() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    return settings.value(automaticLogDirC, false).toBool();
}

void ConfigFile::setAutomaticLogDir(bool enabled)
{
    setValue(automaticLogDirC, enabled);
}

// Updates

bool ConfigFile::autoUpdateCheck(const QString &connection) const
{
    const QString con(connection.isEmpty() ? defaultConnection() : connection);
    // Each lookup feeds the next as its default, so the last one to find a value wins: the
    // connection's group is weakest, then the top level of machine defaults and file, then
    // policies. With false in the group and nothing elsewhere the result is false; a top-level
    // true would turn it into true.
    QVariant fallback = getValue(autoUpdateCheckC, con, true);
    fallback = getValue(autoUpdateCheckC, QString(), fallback);
    return getPolicySetting(autoUpdateCheckC, fallback).toBool();
}

void ConfigFile::setAutoUpdateCheck(bool autoCheck, const QString &connection)
{
    const QString con(connection.isEmpty() ? defaultConnection() : connection);
    // Writes to the connection's group, the weakest place autoUpdateCheck reads from, so a
    // top-level value or a policy still takes precedence.
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(con);
    settings.setValue(autoUpdateCheckC, autoCheck);
    settings.sync();
}

bool ConfigFile::skipUpdateCheck(const QString &connection) const
{
    const QString con(connection.isEmpty() ? defaultConnection() : connection);
    // The same chain as in autoUpdateCheck, but starting from false, so checks are not skipped
    // unless some level asks for it.
    QVariant fallback = getValue(skipUpdateCheckC, con, false);
    fallback = getValue(skipUpdateCheckC, QString(), fallback);
    return getPolicySetting(skipUpdateCheckC, fallback).toBool();
}

void ConfigFile::setSkipUpdateCheck(bool skip, const QString &connection)
{
    const QString con(connection.isEmpty() ? defaultConnection() : connection);
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(con);
    settings.setValue(skipUpdateCheckC, skip);
    settings.sync();
}

milliseconds ConfigFile::updateCheckInterval(const QString &connection) const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(connection.isEmpty() ? defaultConnection() : connection);
    auto interval = milliseconds(settings.value(updateCheckIntervalC, qlonglong(milliseconds(10h).count())).toLongLong());
    // Raised to the minimum rather than reset to the ten hour default: 60000 becomes 300000.
    if (interval < minimumUpdateCheckInterval) {
        qCWarning(lcConfigFile) << "Update check interval less than five minutes, resetting to 5 minutes";
        interval = minimumUpdateCheckInterval;
    }
    return interval;
}

QString ConfigFile::updateChannel() const
{
    const QString defaultChannel = defaultUpdateChannel();
    QSettings settings(configFile(), QSettings::IniFormat);
    const QString channel = settings.value(updateChannelC, defaultChannel).toString();
    // An unknown name in the file is replaced in the result only and stays in the file, so the
    // warning returns on every read until setUpdateChannel stores a valid name.
    if (!validUpdateChannels.contains(channel)) {
        qCWarning(lcConfigFile) << "Received invalid update channel from confog:" << channel << "defaulting to:" << defaultChannel;
        return defaultChannel;
    }
    return channel;
}

void ConfigFile::setUpdateChannel(const QString &channel)
{
    if (!validUpdateChannels.contains(channel)) {
        qCWarning(lcConfigFile) << "Received invalid update channel:" << channel << "can only accept 'stable' or 'beta'. Ignoring.";
        return;
    }
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.setValue(updateChannelC, channel);
    settings.sync();
}

int ConfigFile::updateSegment() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    // The default of -1 lies outside the accepted range, so a missing segment takes the same path
    // as an invalid one. This getter can therefore write to the file despite being const.
    int segment = settings.value(updateSegmentC, -1).toInt();
    // Every client draws its segment once; the update server spreads a
    // release over the segments.
    if (segment < 0 || segment > 99) {
        segment = Utility::rand() % 99;
        settings.setValue(updateSegmentC, segment);
        settings.sync();
    }
    return segment;
}

QString ConfigFile::clientVersionString() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    return settings.value(clientVersionC, QString()).toString();
}

void ConfigFile::setClientVersionString(const QString &version)
{
    setValue(clientVersionC, version);
}

// User interface and other switches

bool ConfigFile::monoIcons() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    return settings.value(monoIconsC, false).toBool();
}

void ConfigFile::setMonoIcons(bool useMonoIcons)
{
    setValue(monoIconsC, useMonoIcons);
}

bool ConfigFile::optionalServerNotifications() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    return settings.value(optionalServerNotificationsC, true).toBool();
}

void ConfigFile::setOptionalServerNotifications(bool show)
{
    setValue(optionalServerNotificationsC, show);
}

bool ConfigFile::showCallNotifications() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    // Call notifications count as part of the optional server notifications: with those off this
    // returns false even if its own key is true. The stored key is left alone, so the choice comes
    // back when they are switched on again.
    return settings.value(showCallNotificationsC, true).toBool() && optionalServerNotifications();
}

void ConfigFile::setShowCallNotifications(bool show)
{
    setValue(showCallNotificationsC, show);
}

bool ConfigFile::showInExplorerNavigationPane() const
{
    const auto current = QOperatingSystemVersion::current();
    // The type identifies the operating system family, not the version, and is compared first
    // because version numbers of different systems cannot be meaningfully ordered. The result is
    // only a default; a stored choice wins.
    const bool defaultValue = current.type() == QOperatingSystemVersion::Windows10.type()
        && current >= QOperatingSystemVersion::Windows10;
    QSettings settings(configFile(), QSettings::IniFormat);
    return settings.value(showInExplorerNavigationPaneC, defaultValue).toBool();
}

void ConfigFile::setShowInExplorerNavigationPane(bool show)
{
    setValue(showInExplorerNavigationPaneC, show);
}

bool ConfigFile::showMainDialogAsNormalWindow() const
{
    return getValue(showMainDialogAsNormalWindowC, QString(), false).toBool();
}

bool ConfigFile::showExperimentalOptions() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    return settings.value(showExperimentalOptionsC, false).toBool();
}

bool ConfigFile::showConfigBackupWarning() const
{
    return getValue(showConfigBackupWarningC, QString(), false).toBool();
}

bool ConfigFile::crashReporter() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    // Unlike settings read through getValue, this skips the machine defaults: only a policy, the
    // file and the built-in true take part.
    const QVariant fallback = settings.value(crashReporterC, true);
    return getPolicySetting(crashReporterC, fallback).toBool();
}

void ConfigFile::setCrashReporter(bool enabled)
{
    setValue(crashReporterC, enabled);
}

QString ConfigFile::overrideServerUrl() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    return settings.value(overrideServerUrlC, QString()).toString();
}

void ConfigFile::setOverrideServerUrl(const QString &url)
{
    setValue(overrideServerUrlC, url);
}

QString ConfigFile::overrideLocalDir() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    return settings.value(overrideLocalDirC, QString()).toString();
}

void ConfigFile::setOverrideLocalDir(const QString &localDir)
{
    setValue(overrideLocalDirC, localDir);
}

QString ConfigFile::certificatePath() const
{
    // Read where the setter writes: the top level.
    QSettings settings(configFile(), QSettings::IniFormat);
    return settings.value(certPathC, QString()).toString();
}

void ConfigFile::setCertificatePath(const QString &cPath)
{
    setValue(certPathC, cPath);
}

QString ConfigFile::oauthClientId() const
{
    // The default is fixed at build time, but the user's file or a machine default can replace it
    // without a new build; the same holds for the client secret and the registration URL.
    return getValue(oauthClientIdC, QString(), QStringLiteral(BRENNOVA_OAUTH_CLIENT_ID_DEFAULT)).toString();
}

QString ConfigFile::oauthClientSecret() const
{
    return getValue(oauthClientSecretC, QString(), QStringLiteral(BRENNOVA_OAUTH_CLIENT_SECRET_DEFAULT)).toString();
}

QString ConfigFile::registrationUrl() const
{
    return getValue(registrationUrlC, QString(), QStringLiteral(BRENNOVA_REGISTRATION_URL_DEFAULT)).toString();
}

}
