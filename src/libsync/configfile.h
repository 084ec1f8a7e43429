#pragma once

#include <QPair>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <chrono>
#include <memory>

#include "syncexport.h"

class ExcludedFiles;
class QHeaderView;
class QWidget;

namespace VYC {

// Typed access to the settings file "brennova.cfg" in the configuration
// folder, with built-in defaults, machine defaults and user and machine
// policies from the registry stand-in. A cheap value object without state of
// its own: construct one where a setting is needed; every accessor reads the
// file (and the registry keys its lookup needs) at the moment of the call.
// Meant for the main thread.
class SYNC_EXPORT ConfigFile
{
public:
    ConfigFile();

    enum Scope {
        UserListScope = 0,
        SystemListScope = 1,
    };

    // Files and folders
    QString configPath() const;
    QString configFile() const;
    bool exists();
    static bool setConfDir(const QString &value);
    static QString discoveredLegacyConfigPath();
    static void setDiscoveredLegacyConfigPath(const QString &discoveredLegacyConfigPath);
    QString defaultConnection() const;

    // A new settings object on the file with the group begun; the caller owns it.
    static std::unique_ptr<QSettings> settingsWithGroup(const QString &group, QObject *parent = nullptr);

    QString excludeFile(Scope scope) const;
    static QString excludeFileFromSystem();
    // Makes sure the user's list exists and registers exactly one list.
    static void setupDefaultExcludeFilePaths(ExcludedFiles &excludedFiles);

    // Copies a file of the configuration folder to a dated backup beside it.
    QString backup(const QString &fileName) const;

    void saveGeometry(QWidget *w);
    void restoreGeometry(QWidget *w);
    void saveGeometryHeader(QHeaderView *header);
    void restoreGeometryHeader(QHeaderView *header);

    // Synchronisation and transfers
    std::chrono::milliseconds remotePollInterval(const QString &connection = QString()) const;
    void setRemotePollInterval(std::chrono::milliseconds interval, const QString &connection = QString());
    std::chrono::milliseconds forceSyncInterval(const QString &connection = QString()) const;
    std::chrono::milliseconds fullLocalDiscoveryInterval() const;
    std::chrono::milliseconds notificationRefreshInterval(const QString &connection = QString()) const;
    int timeout() const;
    qint64 chunkSize() const;
    qint64 minChunkSize() const;
    qint64 maxChunkSize() const;
    std::chrono::milliseconds targetChunkUploadDuration() const;
    // (enabled, size in megabytes)
    QPair<bool, qint64> newBigFolderSizeLimit() const;
    void setNewBigFolderSizeLimit(bool isChecked, qint64 mbytes);
    bool useNewBigFolderSizeLimit() const;
    bool confirmExternalStorage() const;
    void setConfirmExternalStorage(bool);
    bool moveToTrash() const;
    void setMoveToTrash(bool);
    bool promptDeleteFiles() const;
    void setPromptDeleteFiles(bool promptDeleteFiles);
    bool isVfsEnabled() const;
    void setVfsEnabled(bool enabled);

    // Network
    int proxyType() const;
    QString proxyHostName() const;
    int proxyPort() const;
    bool proxyNeedsAuth() const;
    QString proxyUser() const;
    // The password lives in the keychain, never in the file; a password an
    // older client left in the file moves to the keychain when first read.
    QString proxyPassword() const;
    // Writes the proxy section; host, port, authentication, user and
    // password only for SOCKS 5 (1) and HTTP (3) proxies.
    void setProxyType(int proxyType, const QString &host = QString(), int port = 0, bool needsAuth = false,
        const QString &user = QString(), const QString &pass = QString());
    int useDownloadLimit() const;
    void setUseDownloadLimit(int);
    int downloadLimit() const;
    void setDownloadLimit(int kbytes);
    int useUploadLimit() const;
    void setUseUploadLimit(int);
    int uploadLimit() const;
    void setUploadLimit(int kbytes);

    // Logging
    QString logDir() const;
    void setLogDir(const QString &dir);
    int logExpire() const;
    void setLogExpire(int hours);
    bool logFlush() const;
    void setLogFlush(bool enabled);
    bool logDebug() const;
    void setLogDebug(bool enabled);
    bool automaticLogDir() const;
    void setAutomaticLogDir(bool enabled);

    // Updates
    bool autoUpdateCheck(const QString &connection = QString()) const;
    void setAutoUpdateCheck(bool autoCheck, const QString &connection);
    bool skipUpdateCheck(const QString &connection = QString()) const;
    void setSkipUpdateCheck(bool skip, const QString &connection);
    std::chrono::milliseconds updateCheckInterval(const QString &connection = QString()) const;
    QString updateChannel() const;
    void setUpdateChannel(const QString &channel);
    int updateSegment() const;
    QString clientVersionString() const;
    void setClientVersionString(const QString &version);

    // User interface and other switches
    bool monoIcons() const;
    void setMonoIcons(bool);
    bool optionalServerNotifications() const;
    void setOptionalServerNotifications(bool show);
    bool showCallNotifications() const;
    void setShowCallNotifications(bool show);
    bool showInExplorerNavigationPane() const;
    void setShowInExplorerNavigationPane(bool show);
    bool showMainDialogAsNormalWindow() const;
    bool showExperimentalOptions() const;
    bool showConfigBackupWarning() const;
    bool crashReporter() const;
    void setCrashReporter(bool enabled);
    QString overrideServerUrl() const;
    void setOverrideServerUrl(const QString &url);
    QString overrideLocalDir() const;
    void setOverrideLocalDir(const QString &localDir);
    QString certificatePath() const;
    void setCertificatePath(const QString &cPath);

    // The OAuth2 client identity the client presents to the server. The
    // defaults are the desktop client's registered identity; an
    // administrator can replace them by a machine default or in the file.
    QString oauthClientId() const;
    QString oauthClientSecret() const;
    // The provider's account registration page that "Sign up with provider"
    // opens; a brand default that a setting can replace.
    QString registrationUrl() const;

protected:
    QVariant getPolicySetting(const QString &policy, const QVariant &defaultValue = QVariant()) const;
    void storeData(const QString &group, const QString &key, const QVariant &value);
    QVariant retrieveData(const QString &group, const QString &key) const;
    void removeData(const QString &group, const QString &key);
    bool dataExists(const QString &group, const QString &key) const;

private:
    QString keychainProxyPasswordKey() const;
    QVariant getValue(const QString &param, const QString &group = QString(), const QVariant &defaultValue = QVariant()) const;
    void setValue(const QString &key, const QVariant &value);

    static QString _confDir;
    static QString _discoveredLegacyConfigPath;
};

}
