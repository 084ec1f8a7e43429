#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <memory>

#include "clientproxy.h"
#include "singleapplication.h"

namespace VYC {

class AccountState;
class FolderMan;
class ShellExtensionsServer;
class Theme;
class fernwoldGui;

// The application object of the GUI program: runs the start-up sequence in
// its constructor (single instance, options, logging, translations,
// settings migration, accounts, the glue object, the account wiring, the
// checks and the command-line account set-up), takes messages of later
// starts, and tears everything down on quit. One per process; GUI thread.
class Application : public SingleApplication
{
    Q_OBJECT
public:
    Application(int &argc, char **argv);
    ~Application() override;

    // What the destructor does before Qt's own shut-down: the folders
    // unloaded, the accounts shut down, the servers of the shell
    // integration and the folder manager deleted. Once only.
    void shutDown();

    bool giveHelp() const { return _helpOnly; }
    bool versionOnly() const { return _versionOnly; }
    bool backgroundMode() const { return _backgroundMode; }
    // "--quit" was given, here or by another start. A quit that arrives
    // before the main event loop runs (in the loop of a dialog shown during
    // start-up) ends only that loop, so main asks again once it runs.
    bool quitRequested() const { return _quitInstance; }
    // This start sets up an account from its command line: nobody is there
    // to answer a question, and no window opens.
    bool unattended() const { return _unattended; }

    void showHelp();
    void showVersion();
    void showMainDialog();

    // The folder of the program's translation files.
    static QString applicationTrPath();

public slots:
    void slotfernwoldWizardDone(int res);
    void slotCrash();
    void openVirtualFile(const QString &filename);
    void tryTrayAgain();

signals:
    void isShowingSettingsDialog();

protected:
    bool event(QEvent *event) override;

    // Options of one command line (program name first). False with the
    // hint when an option or its value is refused; with apply false
    // nothing is changed, so that a forwarded command line can be checked
    // before any of it takes effect.
    bool parseOptions(const QStringList &options, bool apply, QString *hint);
    void setupLogging();
    void setupTranslations();
    bool configVersionMigration();
    void moveLegacyConfigFolder();

protected slots:
    void slotParseMessage(const QString &message, QObject *socket);
    void slotCheckConnection();
    void slotUseMonoIconsChanged(bool);
    void slotCleanup();
    void slotAccountStateAdded(VYC::AccountState *accountState);
    void slotAccountStateRemoved(VYC::AccountState *accountState);
    // A network configuration became active.
    void slotSystemOnlineConfigurationChanged();
    void slotGuiIsShowingSettings();

private:
    // The start-up sequence, in the constructor's order.
    void nameSingleInstance();
    void startStartupClock();
    void useOwnOpenSslConfig();
    void setApplicationIdentity();
    void moveLegacyConfigFolderOfFreshStart();
    void applyThemeProxyDefault();
    void parseCommandLine();
    bool endsBeforeStartup();
    void storeCommandLineSettings();
    void logVfsPlugins();
    void createFolderManager();
    bool restoreAccounts();
    void enableSyncing();
    void createGui();
    void setupFoldersAndProxy();
    void followAccounts();
    void startConnectionChecks();
    void watchNetworkConfiguration();
    void createUpdaterScheduler();
    void handleEditLocallyUrl();
    void setupAccountFromCommandLine();

    QPointer<fernwoldGui> _gui;
    Theme *_theme;

    bool _shutDown = false;
    bool _helpOnly = false;
    bool _versionOnly = false;
    bool _unattended = false;
    // The options being parsed came from another start.
    bool _parsingForwardedOptions = false;
    QElapsedTimer _startedAt;

    bool _showLogWindow = false;
    bool _quitInstance = false;
    QString _logFile;
    QString _logDir;
    int _logExpire = 0;
    bool _logFlush = false;
    bool _logDebug = false;
    bool _backgroundMode = false;
    QUrl _editFileLocallyUrl;

    ClientProxy _proxy;
    QTimer _checkConnectionTimer;

    QString _overrideServerUrl;
    QString _overrideLocalDir;

    std::unique_ptr<FolderMan> _folderManager;
    std::unique_ptr<ShellExtensionsServer> _shellExtensionsServer;
};

// Writes a plain text to standard output.
void displayHelpText(const QString &t);
// Writes the hint and a pointer to "--help" to standard error and ends the
// process with exit code 1.
[[noreturn]] void showHint(const std::string &errorHint);

} // namespace VYC
