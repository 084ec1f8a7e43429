/*
 * Brings the desktop client up, serves it while it runs and takes it down again. The constructor
 * runs the start-up steps in a fixed order, because later ones use what earlier ones left:
 * identity and paths, command line, logging, stored settings, accounts, GUI, folders. Three of the
 * steps can end it early; _gui is then unset, in two cases the folder manager too, hence the null
 * checks further down. Afterwards work arrives as signals: command lines forwarded by later
 * starts, accounts coming and going, a timer, network changes. On the way out slotCleanup saves
 * and unloads, and shutDown then releases the managers.
 */
#include "application.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFileOpenEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QNetworkConfiguration>
#include <QNetworkConfigurationManager>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTranslator>
#include <QVersionNumber>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "abstractnetworkjob.h"
#include "account.h"
#include "accountmanager.h"
#include "accountsetupcommandlinemanager.h"
#include "accountstate.h"
#include "configfile.h"
#include "editlocallymanager.h"
#include "fernwoldgui.h"
#include "fernwoldsetupwizard.h"
#include "folder.h"
#include "folderman.h"
#include "logger.h"
#include "platform/autostart.h"
#include "platform/networkchanges.h"
#include "settingswriter.h"
#include "shellextensionsserver.h"
#include "socketapi.h"
#include "systray.h"
#include "theme.h"
#include "updater/updaterscheduler.h"
#include "utility.h"
#include "version.h"
#include "vfs.h"

namespace VYC {

// Debug messages of this category are off unless a logging rule turns them on; info and above
// pass.
Q_LOGGING_CATEGORY(lcApplication, "skarvelin.gui.application", QtInfoMsg)

namespace {

// Marks a command-line argument as the path of a placeholder file. openVirtualFile() cuts as many
// characters as this has to get the real name, so both uses must share the one constant.
const QString virtualFileSuffix = QStringLiteral(".Brennova_virtual");
const QString editLocallyPrefix = QStringLiteral("zv://open");
// Start of a message from another start of the program. The arguments follow, joined by '|' and
// with the program name first, because parseOptions() skips the first element:
// "MSG_PARSEOPTIONS:prog|-l" is parsed as the single option -l.
const QString parseOptionsMessage = QStringLiteral("MSG_PARSEOPTIONS:");
const QString showMainDialogMessage = QStringLiteral("MSG_SHOWMAINDIALOG");

constexpr int checkConnectionIntervalMs = 62000;
// Counted from the clock the constructor starts. A request to show the main dialog that comes
// earlier than this is dropped in slotParseMessage().
constexpr qint64 showMainDialogGraceMs = 10000;

// Kept by hand: parseOptions() does not read this table, so a new option has to be added in both
// places. The text must stay within Latin-1, since showHelp() converts it with fromLatin1().
const char optionsText[] =
    "Options:\n"
    "  --help, -h                 : show this help screen.\n"
    "  --version, -v              : show version information.\n"
    "  -q --quit                  : quit the running instance\n"
    "  --logwindow, -l            : open a window to show log output.\n"
    "  --logfile <filename>       : write log output to file <filename>.\n"
    "  --logdir <name>            : write each sync log output in a new file\n"
    "                               in folder <name>.\n"
    "  --logexpire <hours>        : removes logs older than <hours> hours.\n"
    "                               (to be used with --logdir)\n"
    "  --logflush                 : flush the log file after every write.\n"
    "  --logdebug                 : also output debug-level messages in the log.\n"
    "  --confdir <dirname>        : Use the given configuration folder.\n"
    "  --background               : launch the application in the background.\n"
    "  --overrideserverurl        : specify a server URL to use for the force override to be used in the account setup wizard.\n"
    "  --overridelocaldir         : specify a local dir to be used in the account setup wizard.\n"
    "  --userid                   : userId (username as on the server) to pass when creating an account via command-line.\n"
    "  --apppassword              : appPassword to pass when creating an account via command-line.\n"
    "  --localdirpath             : (optional) path where to create a local sync folder when creating an account via command-line.\n"
    "  --isvfsenabled             : whether to set a VFS or non-VFS folder (1 for 'yes' or 0 for 'no') when creating an account via command-line.\n"
    "  --remotedirpath            : (optional) path to a remote subfolder when creating an account via command-line.\n"
    "  --serverurl                : a server URL to use when creating an account via command-line.\n"
    "  --forcelegacyconfigimport  : forcefully import account configurations from legacy clients (if available).\n";

// The program's file name, taken once per process.
QString applicationFileName()
{
    // Needs the application object, so the first call must not come before it exists; later calls
    // get the stored name.
    static const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    return name;
}

// The arguments as they may appear in the log: the value after
// "--apppassword" is a secret.
QString maskedArguments(const QStringList &arguments)
{
    // The flag is set after an argument was added and so acts on the one behind it: "prog
    // --apppassword abc -l" gives "(prog, --apppassword, ***, -l)".
    QStringList shown;
    bool maskNext = false;
    for (const QString &argument : arguments) {
        // An edit-locally link carries its request token.
        shown << (maskNext ? QStringLiteral("***") : EditLocallyManager::withoutToken(argument));
        maskNext = AccountSetupCommandLineManager::isSecretOption(argument);
    }
    return QLatin1Char('(') + shown.join(QStringLiteral(", ")) + QLatin1Char(')');
}

// Ends the process at once; what was logged so far reaches the log file.
[[noreturn]] void endProcess(int exitCode)
{
    Logger::instance()->setLogFile(QString());
    std::fflush(stdout);
    std::fflush(stderr);
    // std::exit() unwinds no stack, so the destructors of the callers' local objects do not run.
    // Whatever must be done before the end has to be done before the call.
    std::exit(exitCode);
}

// The next element as the option's value: missing at the end of the list
// or when the next element is an option itself.
bool takeValue(QStringListIterator &it, QString *value)
{
    // peekNext() leaves the iterator in place, so on failure the next option is still there and
    // *value is unchanged. Only a double dash counts as an option here: in "--logfile -l" the file
    // is named "-l", while "--logfile --logdebug" has no value.
    if (!it.hasNext() || it.peekNext().startsWith(QLatin1String("--")))
        return false;
    *value = it.next();
    return true;
}

} // namespace

void displayHelpText(const QString &t)
{
    // Started from a terminal on this platform, the program prints its texts
    // there; they need neither a window nor a display.
    QString text = t;
    if (!text.endsWith(QLatin1Char('\n')))
        text += QLatin1Char('\n');
    // The terminal expects the encoding of the locale, not Qt's UTF-16.
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

// Does not return: endProcess() leaves with exit code 1. Callers count on that and go on without a
// return of their own.
void showHint(const std::string &errorHint)
{
    std::cerr << errorHint << std::endl;
    std::cerr << "Try '" << applicationFileName().toStdString() << " --help' for more information" << std::endl;
    endProcess(1);
}

Application::Application(int &argc, char **argv)
    : SingleApplication(argc, argv)
    , _theme(Theme::instance())
{
    nameSingleInstance();
    startStartupClock();
    useOwnOpenSslConfig();
    setApplicationIdentity();
    moveLegacyConfigFolderOfFreshStart();
    applyThemeProxyDefault();
    parseCommandLine();
    // A quit asked for by option, help, version or a running instance: neither managers nor GUI
    // are made, and aboutToQuit is not connected to slotCleanup(). The destructor still runs
    // shutDown(), which therefore checks for a folder manager.
    if (endsBeforeStartup())
        return;
    // Taken once the options have been applied and before the first step that could open a dialog.
    // The collector behind it is destroyed at the end of the constructor, so this copy is what
    // later code asks.
    _unattended = AccountSetupCommandLineManager::instance()->isCommandLineParsed();
    setupLogging();
    setupTranslations();
    if (!configVersionMigration())
        return;
    storeCommandLineSettings();
    logVfsPlugins();
    createFolderManager();
    // Connected before the accounts are read, so a message may be handled while the error box of
    // restoreAccounts() runs its event loop. There is no GUI at that moment, which
    // slotParseMessage() has to allow for.
    connect(this, &SingleApplication::messageReceived, this, &Application::slotParseMessage);
    if (!restoreAccounts())
        return;
    enableSyncing();
    createGui();
    setupFoldersAndProxy();
    followAccounts();
    // The socket API's share and file-activity commands open the glue's
    // file-details pages.
    connect(_folderManager->socketApi(), &SocketApi::shareCommandReceived, _gui.data(), &fernwoldGui::slotShowShareDialog);
    // Connects to _gui.data(), so it has to stay behind createGui().
    connect(_folderManager->socketApi(), &SocketApi::fileActivityCommandReceived, _gui.data(),
        &fernwoldGui::slotShowFileActivityDialog);
    startConnectionChecks();
    watchNetworkConfiguration();
    // A set-up run ends before an update could matter, and shows nothing.
    if (!_unattended)
        createUpdaterScheduler();
    // Reached only by a full start. A run that returned earlier has no GUI to shut down and is
    // taken down by the destructor alone.
    connect(this, &QCoreApplication::aboutToQuit, this, &Application::slotCleanup);
    connect(_gui.data(), &fernwoldGui::isShowingSettingsDialog, this, &Application::slotGuiIsShowingSettings);
    // Without the tray window a set-up run opens none when its account is
    // added; the icon alone comes and goes with the run.
    if (!_unattended)
        _gui->createTray();
    // Comes last because a link from the command line is acted on at once, and by now the
    // accounts, the folders and the tray are in place.
    handleEditLocallyUrl();
    setupAccountFromCommandLine();
}

// The single-instance base is named after the program.
void Application::nameSingleInstance()
{
    setInstanceId(_theme->appName());
    // Registered under its qualified name so that signals carrying this pointer can be queued,
    // which Qt does by looking the type up at run time.
    qRegisterMetaType<VYC::AccountState *>("VYC::AccountState *");
}

// Nothing in the program draws from qrand, which Qt 5.15 retired: random
// numbers come from QRandomGenerator, seeded by the system.
void Application::startStartupClock()
{
    // Started near the beginning, so that the time the start-up itself takes counts towards the
    // grace period in slotParseMessage().
    _startedAt.start();
}

// Debian's OpenSSL configuration stays in force unless the program brings
// its own.
void Application::useOwnOpenSslConfig()
{
    const QString opensslConf = QCoreApplication::applicationDirPath() + QStringLiteral("/openssl.cnf");
    // OpenSSL reads the variable when it is initialised, so this has to happen before the first
    // use of TLS. A value inherited from the environment is replaced, but only if the file is
    // there.
    if (QFileInfo::exists(opensslConf))
        qputenv("OPENSSL_CONF", opensslConf.toLocal8Bit());
}

void Application::setApplicationIdentity()
{
    setOrganizationDomain(QStringLiteral("org.brennova"));
    setDesktopFileName(QStringLiteral("org.brennova.brennova.desktop"));
    // QStandardPaths builds its folders from the application name. The steps that look for
    // configuration files come after this one for that reason.
    setApplicationName(_theme->appName());
    setWindowIcon(_theme->applicationIcon());
}

// Looked up without ConfigFile, whose first use would copy the old folder
// into the new one.
void Application::moveLegacyConfigFolderOfFreshStart()
{
    // Runs before the command line is read, so it looks in the standard folder, whatever --confdir
    // says. An existing configuration file there means this is no fresh start, and nothing is
    // moved.
    const QString configFile = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QLatin1Char('/')
        + _theme->configFileName();
    if (!QFileInfo::exists(configFile))
        moveLegacyConfigFolder();
}

void Application::applyThemeProxyDefault()
{
    if (_theme->doNotUseProxy())
        ConfigFile().setProxyType(QNetworkProxy::NoProxy);
}

// Checked whole before anything takes effect, so that a refused option
// leaves no trace.
void Application::parseCommandLine()
{
    QString hint;
    // The first pass only checks, the second one applies. With "--logdebug --logfile" the first
    // pass fails at the missing file name, so debug logging is not switched on either. The second
    // pass can still fail, because a configuration folder is really set only there. showHint()
    // ends the process, so no code after it has to handle a refusal.
    if (!parseOptions(arguments(), false, &hint) || !parseOptions(arguments(), true, &hint))
        showHint(hint.toStdString());
}

// Help, version, a quit for the running instance, or another instance that
// runs already: main takes over from here.
bool Application::endsBeforeStartup()
{
    if (_helpOnly || _versionOnly)
        return true;

    if (_quitInstance) {
        // No event loop runs yet and a direct quit() would have no effect. The timer fires once
        // the loop has started.
        QTimer::singleShot(0, qApp, &QApplication::quit);
        return true;
    }

    return isRunning();
}

void Application::storeCommandLineSettings()
{
    ConfigFile cfg;
    if (!_overrideServerUrl.isEmpty())
        cfg.setOverrideServerUrl(_overrideServerUrl);
    if (!_overrideLocalDir.isEmpty())
        cfg.setOverrideLocalDir(_overrideLocalDir);
    // Reads the collector of the account options, so it has to come before
    // setupAccountFromCommandLine() destroys it.
    cfg.setVfsEnabled(AccountSetupCommandLineManager::instance()->isVfsEnabled());
    // Either option alone turns this start into one that only stores settings: the process ends
    // with exit code 0 before any account is read.
    if (!_overrideServerUrl.isEmpty() || !_overrideLocalDir.isEmpty()) {
        qCInfo(lcApplication) << "Override options stored for the account wizard of the next start";
        endProcess(0);
    }

    // Zero stands for "not set yet". A timeout that was set before this point wins over the
    // configured one.
    if (AbstractNetworkJob::httpTimeout == 0)
        AbstractNetworkJob::httpTimeout = cfg.timeout();
}

void Application::logVfsPlugins()
{
    // These checks only write to the log. A missing plugin changes nothing about how the start
    // goes on.
    if (_theme->showVirtualFilesOption() && bestAvailableVfsMode() == Vfs::Off)
        qCWarning(lcApplication) << "Theme wants to show vfs mode, but no vfs plugins are available";
    if (isVfsPluginAvailable(Vfs::WindowsCfApi))
        qCInfo(lcApplication) << "VFS windows plugin is available";
    if (isVfsPluginAvailable(Vfs::WithSuffix))
        qCInfo(lcApplication) << "VFS suffix plugin is available";
}

// The shell-extension server maps paths to folders through the manager, so
// it comes right after it.
void Application::createFolderManager()
{
    _folderManager.reset(new FolderMan);
    _shellExtensionsServer.reset(new ShellExtensionsServer);
}

// False when the account settings could not be read twice; the quit is then
// scheduled.
bool Application::restoreAccounts()
{
    // A stored server override makes this false, and the accounts of a legacy client are then left
    // out of the restore.
    const bool restoreLegacy = ConfigFile().overrideServerUrl().isEmpty();
    auto *accountManager = AccountManager::instance();
    // Has to be known before restore(), which in an unattended run must note an open question
    // instead of asking it. The note is read below through unaskedLegacyImport().
    accountManager->setUnattended(_unattended);
    auto result = accountManager->restore(restoreLegacy);
    if (result == AccountManager::AccountsRestoreFailure) {
        // The file may be held by a backup or synchronisation program for a
        // moment.
        Utility::sleep(5);
        // One retry and no more. The sleep blocks the thread, which no window of the client
        // notices because the GUI is not made yet.
        result = accountManager->restore(restoreLegacy);
    }
    if (result != AccountManager::AccountsRestoreFailure) {
        // The question whether to import a legacy client's accounts waits
        // for a start with a person in front of it.
        const QString unasked = accountManager->unaskedLegacyImport();
        if (!unasked.isEmpty()) {
            std::cerr << QStringLiteral("The account set-up from the command line cannot ask whether to import the accounts "
                                        "of the legacy client configuration %1. Start %2 once without the account options "
                                        "to answer, or add --forcelegacyconfigimport.")
                             .arg(QDir::toNativeSeparators(unasked), _theme->appNameGUI())
                             .toStdString()
                      << std::endl;
            // A non-zero exit code lets the calling script see that no account was set up. Going
            // on would leave the import undecided without anybody knowing.
            endProcess(1);
        }
        return true;
    }

    qCCritical(lcApplication) << "Could not read the account settings, quitting";
    // Without a person to press a button the box would hold the run for good, so the text goes to
    // the error output and the exit code tells the rest.
    if (_unattended) {
        std::cerr << tr("There was an error while accessing the configuration file at %1.")
                         .arg(ConfigFile().configFile())
                         .toStdString()
                  << std::endl;
        endProcess(1);
    }
    QMessageBox box(QMessageBox::Critical, tr("Error accessing the configuration file"),
        tr("There was an error while accessing the configuration file at %1. Please make sure the file can be accessed by your system account.")
            .arg(ConfigFile().configFile()),
        QMessageBox::NoButton);
    box.addButton(tr("Quit %1").arg(_theme->appNameGUI()), QMessageBox::AcceptRole);
    box.exec();
    // The constructor is still running and main's event loop is not, so the quit has to wait for
    // it. The false return keeps the constructor from building a GUI in the meantime.
    QTimer::singleShot(0, qApp, &QApplication::quit);
    return false;
}

void Application::enableSyncing()
{
    _folderManager->setSyncEnabled(true);
    // The client goes on without a window, reachable through the tray. With Qt's default, closing
    // the settings window would end it.
    setQuitOnLastWindowClosed(false);
    // The stored value is set before the signal is connected, so restoring it does not count as a
    // change made by the user.
    _theme->setSystrayUseMonoIcons(ConfigFile().monoIcons());
    connect(_theme, &Theme::systrayUseMonoIconsChanged, this, &Application::slotUseMonoIconsChanged);
}

void Application::createGui()
{
    _gui = new fernwoldGui(this);
    // Acts on the first start's option. slotParseMessage() does the same for forwarded ones.
    if (_showLogWindow)
        _gui->slotToggleLogBrowser();
}

void Application::setupFoldersAndProxy()
{
    _folderManager->setupFolders();
    _proxy.setupQtProxyFromConfig();
}

void Application::followAccounts()
{
    connect(AccountManager::instance(), &AccountManager::accountAdded, this, &Application::slotAccountStateAdded);
    connect(AccountManager::instance(), &AccountManager::accountRemoved, this, &Application::slotAccountStateRemoved);
    // The restored accounts were added before anything was connected here, so their signal has
    // been missed and the slot is called by hand for each. No event loop runs between the connect
    // and this loop, so none is handled twice.
    const auto accounts = AccountManager::instance()->accounts();
    for (const auto &accountState : accounts)
        slotAccountStateAdded(accountState.data());
}

void Application::startConnectionChecks()
{
    // A child of the application, found by its name like other objects.
    _checkConnectionTimer.setParent(this);
    // The timer is a member and a child at once. Members are destroyed before the QObject base
    // deletes its children, and a destroyed child takes itself off that list, so it is not deleted
    // a second time.
    _checkConnectionTimer.setObjectName(QStringLiteral("startupCheckTimer"));
    connect(&_checkConnectionTimer, &QTimer::timeout, this, &Application::slotCheckConnection);
    _checkConnectionTimer.setInterval(checkConnectionIntervalMs);
    _checkConnectionTimer.start();
    // The first check comes as soon as an event loop runs instead of after a full interval of 62
    // s.
    QTimer::singleShot(0, this, &Application::slotCheckConnection);
}

void Application::createUpdaterScheduler()
{
    // Both targets are connected without a check, so the GUI and the folder manager must exist
    // when this is called.
    auto *updaterScheduler = new UpdaterScheduler(this);
    connect(updaterScheduler, &UpdaterScheduler::updaterAnnouncement, _gui.data(), &fernwoldGui::slotShowTrayUpdateMessage);
    connect(updaterScheduler, &UpdaterScheduler::requestRestart, _folderManager.get(), &FolderMan::slotScheduleAppRestart);
}

void Application::setupAccountFromCommandLine()
{
    if (AccountSetupCommandLineManager::instance()->isCommandLineParsed())
        AccountSetupCommandLineManager::instance()->setupAccountFromCommandLine();
    // Drops the collected options, password included, once they have been used. Later code has to
    // ask _unattended, not the collector.
    AccountSetupCommandLineManager::destroy();
}

Application::~Application()
{
    shutDown();
}

void Application::shutDown()
{
    // The destructor calls this in any case. The flag makes that call do nothing if the shut-down
    // has been run by hand before.
    if (_shutDown)
        return;
    _shutDown = true;
    // Missing when the constructor returned before createFolderManager().
    if (_folderManager)
        _folderManager->unloadAndDeleteAllFolders();

    // Accounts removed from here on belong to the shut-down and must not
    // start the wizard.
    disconnect(AccountManager::instance(), &AccountManager::accountRemoved, this, &Application::slotAccountStateRemoved);
    AccountManager::instance()->shutdown();

    // The shell-extension server asks the folder manager, so it goes first.
    _shellExtensionsServer.reset();
    _folderManager.reset();

    // Whatever was saved on the way out is on the disk before the process ends.
    SettingsWriter::instance()->waitForDone();
}

void Application::moveLegacyConfigFolder()
{
    // Borrows the display name for a moment, because QStandardPaths derives the folder from the
    // application name. Every path asked for before the name is set back would point to the wrong
    // folder. With the names "abc" and "Abc" and no organisation name, Linux gives
    // ~/.local/share/Abc as the old folder and ~/.config/abc as the new one.
    setApplicationName(_theme->appNameGUI());
    QString oldDir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // The comparison with newDir below is one of plain strings, so a trailing slash on one side
    // would make equal folders look different.
    if (oldDir.endsWith(QLatin1Char('/')))
        oldDir.chop(1);
    setApplicationName(_theme->appName());

    // Where both names lead to the data folder this program uses now (on
    // this platform they do), it is no older release's folder: it stays.
    if (QDir::cleanPath(oldDir) == QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)))
        return;
    if (!QFileInfo(oldDir).isDir())
        return;

    QString newDir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    if (newDir.endsWith(QLatin1Char('/')))
        newDir.chop(1);
    if (oldDir == newDir)
        return;
    qCInfo(lcApplication) << "Migrating old config from" << oldDir << "to" << newDir;

    // The folder that holds the configuration folder ($XDG_CONFIG_HOME)
    // need not exist yet in a fresh home; without it the move would fail.
    QDir().mkpath(QFileInfo(newDir).absolutePath());
    // QFile::rename() does not replace an existing target. If the new folder is already there the
    // move fails, and the files are moved one by one below.
    if (QFile::rename(oldDir, newDir))
        return;
    qCWarning(lcApplication) << "Failed to move the old config directory to its new location (" << oldDir << "to" << newDir << ")";

    // An existing folder is no failure here, it is the usual reason why the rename did not work.
    // mkdir() makes a single level, which is enough since the parent was made above.
    if (!QFileInfo(newDir).isDir() && !QDir().mkdir(newDir)) {
        qCWarning(lcApplication) << "Failed to create the new config directory" << newDir;
        return;
    }
    const QDir old(oldDir);
    // Only files directly in the old folder are listed. Subfolders stay where they are.
    const QStringList filesList = old.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort);
    qCInfo(lcApplication) << "Will move the individual files" << filesList;
    for (const QString &name : filesList) {
        // A file whose name is already taken in the new folder is not overwritten. It stays in the
        // old one and the log names it.
        if (!QFile::rename(oldDir + QLatin1Char('/') + name, newDir + QLatin1Char('/') + name))
            qCWarning(lcApplication) << "Fallback move of " << name << "also failed";
    }
}

// Compares the version that last wrote the settings with the running one, backs the configuration
// up if they differ, and asks before settings are deleted. Returns false only if the user chose to
// quit, with the quit then already scheduled.
bool Application::configVersionMigration()
{
    QStringList deleteKeys;
    QStringList ignoreKeys;
    AccountManager::tooNewSettingsGroups(&deleteKeys, &ignoreKeys);
    FolderMan::backwardMigrationSettingsKeys(&deleteKeys, &ignoreKeys);

    ConfigFile configFile;
    const QString recordedVersionString = configFile.clientVersionString();
    const auto recordedVersion = QVersionNumber::fromString(recordedVersionString);
    const auto runningVersion = QVersionNumber::fromString(_theme->version());
    // Numbers are compared part by part: 3.10.0 is above 3.9.0. A positive result means the
    // settings come from a newer client than this one. If no version is recorded, the empty
    // version number sorts below every real one.
    const int versionComparison = QVersionNumber::compare(recordedVersion, runningVersion);
    // The ordinary start ends here, without a backup and without a question.
    if (versionComparison == 0 && deleteKeys.isEmpty())
        return true;

    const QString configPath = configFile.configPath();
    const QDir configDir(configPath);
    QStringList backupFilesList;
    const QStringList cfgFiles = configDir.entryList({ QStringLiteral("*.cfg") }, QDir::Files, QDir::NoSort);
    for (const QString &fileName : cfgFiles) {
        // The backup is made while the file still has its own name, before the rename below can
        // move it away.
        backupFilesList << configFile.backup(fileName);
        const QString filePath = configDir.filePath(fileName);
        if (QDir::cleanPath(filePath) != QDir::cleanPath(configFile.configFile())) {
            // A .cfg file with another name takes the place of the configuration file, but only if
            // that place is free, since the rename does not overwrite. Of several such files at
            // most one can succeed; the others stay put and are logged. The listing is unsorted,
            // so which one comes first is not fixed.
            if (!QFile::rename(filePath, configFile.configFile())) {
                qCWarning(lcApplication) << "Failed to rename configuration file from" << filePath << "to"
                                         << configFile.configFile();
            }
        }
    }

    if (configFile.showConfigBackupWarning() && !backupFilesList.isEmpty()) {
        if (_unattended) {
            std::cerr << QStringLiteral("The account set-up from the command line cannot ask whether to go on with settings "
                                        "of another client version. Start %1 once without the account options to answer.")
                             .arg(_theme->appNameGUI())
                             .toStdString()
                      << std::endl;
            endProcess(1);
        }
        const QString versionText = versionComparison > 0 ? tr("newer", "newer software version")
                                                          : tr("older", "older software version");
        const QString actionText = deleteKeys.isEmpty() ? tr("ignoring") : tr("deleting");
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Brennova"),
            tr("Some settings were configured in %1 versions of this client and use features that are not available in this version.<br>"
               "<br>Continuing will mean <b>%2 these settings</b>.<br><br>The current configuration file was already backed up to <i>%3</i>.")
                .arg(versionText, actionText, backupFilesList.join(QStringLiteral("<br>"))),
            QMessageBox::NoButton, nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
        box.setTextFormat(Qt::RichText);
        box.addButton(tr("Quit"), QMessageBox::AcceptRole);
        auto *continueButton = box.addButton(tr("Continue"), QMessageBox::DestructiveRole);
        box.exec();
        // Only a click on Continue counts as consent. Closing the box in another way is treated
        // like Quit, and the settings stay untouched.
        if (box.clickedButton() != continueButton) {
            QTimer::singleShot(0, qApp, &QApplication::quit);
            return false;
        }
        QSettings settings(configFile.configFile(), QSettings::IniFormat);
        // remove() also takes the keys below the given one, so the name of a group drops the whole
        // group.
        for (const QString &key : qAsConst(deleteKeys))
            settings.remove(key);
        // Writes the removals to the disk now, before the file is used again through ConfigFile.
        settings.sync();
    }

    // Recorded only when the start goes on. After a quit the old version is still there, so the
    // next start asks again.
    configFile.setClientVersionString(_theme->version());
    return true;
}

// Walks through the options once and stops at the first bad one, with the reason in *hint. With
// apply unset no member and no setting changes, so callers run that pass first and the applying
// one only if it succeeds. *hint is written only on a refusal.
bool Application::parseOptions(const QStringList &options, bool apply, QString *hint)
{
    // A scratch collector checks the account options without touching the
    // real one.
    std::unique_ptr<AccountSetupCommandLineManager> scratch;
    AccountSetupCommandLineManager *accountSetup = nullptr;
    if (apply) {
        accountSetup = AccountSetupCommandLineManager::instance();
    } else {
        // Collects and checks the account options like the real one, then goes away with this
        // call, so that a refused command line leaves no half-filled collector.
        scratch.reset(new AccountSetupCommandLineManager);
        accountSetup = scratch.get();
    }

    QStringListIterator it(options);
    // The program name.
    if (it.hasNext())
        it.next();

    auto refuse = [hint](const QString &text) {
        *hint = text;
        return false;
    };

    QString value;
    while (it.hasNext()) {
        const QString option = it.next();
        if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
            if (apply)
                _helpOnly = true;
            // Nothing after the help option is read: "--help --bogus" is accepted, while "--bogus
            // --help" is refused at the first option.
            break;
        } else if (option == QLatin1String("--quit") || option == QLatin1String("-q")) {
            if (apply)
                _quitInstance = true;
        } else if (option == QLatin1String("--logwindow") || option == QLatin1String("-l")) {
            if (apply)
                _showLogWindow = true;
        } else if (option == QLatin1String("--logfile")) {
            if (!takeValue(it, &value))
                return refuse(QStringLiteral("Log file not specified"));
            if (apply)
                _logFile = value;
        } else if (option == QLatin1String("--logdir")) {
            if (!takeValue(it, &value))
                return refuse(QStringLiteral("Log dir not specified"));
            if (apply)
                _logDir = value;
        } else if (option == QLatin1String("--logexpire")) {
            if (!takeValue(it, &value))
                return refuse(QStringLiteral("Log expiration not specified"));
            // Text that is no number becomes 0, and setupLogging() falls back to the configured
            // value for anything not above 0.
            if (apply)
                _logExpire = value.toInt();
        } else if (option == QLatin1String("--logflush")) {
            if (apply)
                _logFlush = true;
        } else if (option == QLatin1String("--logdebug") || option == QLatin1String("--debug")) {
            if (apply)
                _logDebug = true;
        } else if (option == QLatin1String("--confdir")) {
            if (!takeValue(it, &value))
                return refuse(QStringLiteral("Path for confdir not specified"));
            if (_parsingForwardedOptions) {
                // This program's accounts and folders stay where it read
                // them; another folder is for a program started with it.
                const QString current = QDir::cleanPath(ConfigFile().configPath());
                // Both sides are cleaned, so "/a/b/" and "/a/b" count as the same folder. Naming
                // the folder already in use is accepted and changes nothing.
                if (QDir::cleanPath(QFileInfo(value).absoluteFilePath()) != current) {
                    return refuse(QStringLiteral("The running program uses the configuration folder %1; "
                                                 "quit it before using --confdir %2")
                                      .arg(QDir::toNativeSeparators(current), QDir::toNativeSeparators(value)));
                }
            } else if (apply) {
                // Only this call can tell whether the folder is really usable, so a path that
                // passed the checking pass can still be refused here.
                if (!ConfigFile::setConfDir(value))
                    return refuse(QStringLiteral("Invalid path passed to --confdir"));
            } else {
                // Looks without creating anything. A path that does not exist yet passes, an
                // existing file does not.
                const QFileInfo info(value);
                if (value.isEmpty() || (info.exists() && !info.isDir()))
                    return refuse(QStringLiteral("Invalid path passed to --confdir"));
            }
        } else if (option == QLatin1String("--background")) {
            if (apply)
                _backgroundMode = true;
        } else if (option == QLatin1String("--version") || option == QLatin1String("-v")) {
            if (apply)
                _versionOnly = true;
        } else if (option.endsWith(virtualFileSuffix)) {
            // Put off until an event loop runs, because during start-up the folders are not set up
            // yet. The option is captured by value, since the loop variable is gone by then.
            if (apply)
                QTimer::singleShot(0, this, [this, option] { openVirtualFile(option); });
        } else if (option.startsWith(editLocallyPrefix)) {
            const QUrl url = QUrl::fromUserInput(option);
            if (!url.isValid()) {
                const QString text = QStringLiteral("The supplied url for local file editing '%1' is invalid!")
                                         .arg(EditLocallyManager::withoutToken(option));
                // Logged in either pass, and without the token, because the log may be read by
                // others.
                qCInfo(lcApplication) << text;
                if (apply)
                    _editFileLocallyUrl.clear();
                return refuse(text);
            }
            if (apply)
                _editFileLocallyUrl = url;
        } else if (option == QLatin1String("--overrideserverurl")) {
            // takeValue() comes first, as the checks behind it read the value it fills in. The
            // scheme must be spelled out: fromUserInput() would turn a bare "example.org" into a
            // valid http address, so its validity check alone would let that pass.
            if (!takeValue(it, &value)
                || !(value.startsWith(QLatin1String("http://")) || value.startsWith(QLatin1String("https://")))
                || !QUrl::fromUserInput(value).isValid())
                return refuse(QStringLiteral("Invalid URL passed to --overrideserverurl"));
            if (apply)
                _overrideServerUrl = value;
        } else if (option == QLatin1String("--overridelocaldir")) {
            if (!takeValue(it, &value))
                return refuse(QStringLiteral("Invalid URL passed to --overridelocaldir"));
            if (apply)
                _overrideLocalDir = value;
        } else if (option == QLatin1String("--forcelegacyconfigimport")) {
            if (apply)
                AccountManager::instance()->setForceLegacyImport(true);
        } else {
            QString errorMessage;
            // Whatever is not known here goes to the collector of the account options. It gets the
            // iterator too, so that it can take the option's value from the list. A refusal
            // without a message means that it does not know the option either.
            if (!accountSetup->parseCommandlineOption(option, it, errorMessage)) {
                if (!errorMessage.isEmpty())
                    return refuse(errorMessage);
                return refuse(QStringLiteral("Unrecognized option '") + option + QLatin1Char('\''));
            }
        }
    }
    return true;
}

void Application::showHelp()
{
    _helpOnly = true;
    QString helpText;
    helpText += _theme->appName() + QStringLiteral(" version ") + _theme->version() + QLatin1Char('\n');
    helpText += QStringLiteral("File synchronisation desktop utility.\n\n");
    helpText += QString::fromLatin1(optionsText);
    displayHelpText(helpText);
}

void Application::showVersion()
{
    displayHelpText(_theme->versionSwitchOutput());
}

// Runs at start-up and again for each accepted set of forwarded options. An option wins over the
// configuration, and a log file wins over a log folder.
void Application::setupLogging()
{
    auto *logger = Logger::instance();
    // Opening a file starts it afresh; a later start that forwards its
    // options must not wipe what this run has logged to the same file.
    if (_logFile.isEmpty() || !logger->isLoggingToFile() || logger->logFile() != _logFile)
        logger->setLogFile(_logFile);
    const ConfigFile cfg;
    if (_logFile.isEmpty())
        logger->setLogDir(_logDir.isEmpty() ? cfg.logDir() : _logDir);
    logger->setLogExpire(_logExpire > 0 ? _logExpire : cfg.logExpire());
    // The options can only switch flushing and debug output on. Left out, they leave the
    // configured choice in force.
    logger->setLogFlush(_logFlush || cfg.logFlush());
    logger->setLogDebug(_logDebug || cfg.logDebug());
    // Applies only if neither a file nor a folder, given or configured, has switched file logging
    // on.
    if (!logger->isLoggingToFile() && cfg.automaticLogDir())
        logger->setupTemporaryFolderLogDir();
    logger->enterNextLogFile();

    // On the first call the translations are not chosen yet, so ui_lang is still empty in this
    // line.
    qCInfo(lcApplication) << "##################" << _theme->appName() << "locale:" << QLocale::system().name()
                          << "ui_lang:" << property("ui_lang") << "version:" << _theme->version()
                          << "os:" << Utility::platformName();
    // noquote() keeps the list readable, as it is one string and would otherwise be quoted and
    // escaped. These are the arguments of this process, also when the call comes from a forwarded
    // command line.
    qCInfo(lcApplication).noquote() << "Arguments:" << maskedArguments(arguments());
}

QString Application::applicationTrPath()
{
    // This relative folder exists next to a program run from its source tree, not next to an
    // installed one.
    const QString devTrPath = QCoreApplication::applicationDirPath() + QStringLiteral("/../src/gui/");
    if (QDir(devTrPath).exists()) {
        qCWarning(lcApplication) << "Running from build location! Translations may be incomplete!";
        return devTrPath;
    }
    return QCoreApplication::applicationDirPath() + QStringLiteral("/i18n/");
}

void Application::setupTranslations()
{
    QStringList uiLanguages = QLocale::system().uiLanguages();
    const QString enforcedLocale = _theme->enforcedLocale();
    // Put in front, not in place of the system's languages, which still serve if no translation
    // for the enforced one is found.
    if (!enforcedLocale.isEmpty())
        uiLanguages.prepend(enforcedLocale);

    // Installing a translator does not hand over ownership. As children of the application they
    // live as long as their texts are needed.
    auto *translator = new QTranslator(this);
    auto *qtTranslator = new QTranslator(this);
    auto *qtkeychainTranslator = new QTranslator(this);
    const QString trPath = applicationTrPath();
    const QString qtTrPath = QLibraryInfo::location(QLibraryInfo::TranslationsPath);

    for (QString lang : qAsConst(uiLanguages)) {
        // Qt reports "pt-BR" while the files are named with an underscore, so this looks for
        // "client_pt_BR". If that is missing, load() shortens the name at the underscore and finds
        // "client_pt".
        lang.replace(QLatin1Char('-'), QLatin1Char('_'));
        // The Chinese files are named by region, so the names of the two scripts are mapped to
        // them: "zh-Hans" ends up as "zh_CN".
        if (lang == QLatin1String("zh_Hans"))
            lang = QStringLiteral("zh_CN");
        else if (lang == QLatin1String("zh_Hant"))
            lang = QStringLiteral("zh_TW");

        // The source texts are English, so an English entry ends the search even without a file.
        // With "en_US" before "de" the user gets English, not German.
        if (translator->load(QStringLiteral("client_") + lang, trPath) || lang.startsWith(QLatin1String("en"))) {
            qCInfo(lcApplication) << "Using" << lang << "translation";
            setProperty("ui_lang", lang);
            const QString qtTrFile = QStringLiteral("qt_") + lang;
            const QString qtBaseTrFile = QStringLiteral("qtbase_") + lang;
            // Stops at the first file found: the "qt_" catalogue in Qt's folder, then in the
            // program's, then "qtbase_" in the same order.
            if (!qtTranslator->load(qtTrFile, qtTrPath) && !qtTranslator->load(qtTrFile, trPath)
                && !qtTranslator->load(qtBaseTrFile, qtTrPath)) {
                qtTranslator->load(qtBaseTrFile, trPath);
            }
            const QString qtkeychainTrFile = QStringLiteral("qtkeychain_") + lang;
            if (!qtkeychainTranslator->load(qtkeychainTrFile, qtTrPath))
                qtkeychainTranslator->load(qtkeychainTrFile, trPath);
            // Empty when English was chosen without a file; the source texts are then shown as
            // they are.
            if (!translator->isEmpty())
                installTranslator(translator);
            if (!qtTranslator->isEmpty())
                installTranslator(qtTranslator);
            if (!qtkeychainTranslator->isEmpty())
                installTranslator(qtkeychainTranslator);
            break;
        }
        // Reached only when a language had no translation. With "xx" before "de" the first round
        // sets "C" and the second replaces it with "de"; if nothing matches, "C" stays.
        if (property("ui_lang").isNull())
            setProperty("ui_lang", QStringLiteral("C"));
    }
}

void Application::showMainDialog()
{
    if (_gui)
        _gui->slotOpenMainDialog();
}

void Application::tryTrayAgain()
{
    qCInfo(lcApplication) << "Trying tray icon, tray available:" << QSystemTrayIcon::isSystemTrayAvailable();
    // Hiding and showing registers the icon anew, which helps once a tray has appeared after the
    // program.
    if (_gui)
        _gui->hideAndShowTray();
}

void Application::slotParseMessage(const QString &message, QObject *socket)
{
    Q_UNUSED(socket);
    if (message.startsWith(parseOptionsMessage)) {
        const QStringList options = message.mid(parseOptionsMessage.size()).split(QLatin1Char('|'));
        // A command line the first start would have refused changes
        // nothing here; the running instance goes on.
        QString hint;
        // Makes --confdir a mere comparison with the folder in use. The flag is set around each
        // parse alone, so that no other call of parseOptions() sees it.
        _parsingForwardedOptions = true;
        const bool accepted = parseOptions(options, false, &hint);
        _parsingForwardedOptions = false;
        if (!accepted) {
            qCWarning(lcApplication) << "Ignoring the options of another start:" << hint;
            // That start has ended; the tray is where its user learns why
            // nothing happened.
            if (_gui)
                _gui->slotShowTrayMessage(tr("Options of another start not taken"), hint);
            return;
        }
        // Left over from an earlier command line it would toggle the log window again with every
        // message. The logging options are not reset and stay in force.
        _showLogWindow = false;
        _parsingForwardedOptions = true;
        const bool applied = parseOptions(options, true, &hint);
        _parsingForwardedOptions = false;
        if (!applied) {
            // Options in front of the refused one have taken effect by now and are not taken back.
            qCWarning(lcApplication) << "Ignoring the rest of the options of another start:" << hint;
            return;
        }
        // A quit keeps the run's log to its end: starting the next log file
        // would first compress the current one, on the way out.
        if (!_quitInstance)
            setupLogging();
        if (_showLogWindow && _gui)
            _gui->slotToggleLogBrowser();
        // Quitting now ends every event loop that runs; a message handled
        // in a dialog's loop during start-up is kept for main's loop (see
        // quitRequested).
        if (_quitInstance)
            qApp->quit();
        // Still runs after a quit, because quit() only tells the event loops to end and returns
        // here.
        handleEditLocallyUrl();
        auto *accountSetup = AccountSetupCommandLineManager::instance();
        if (accountSetup->isCommandLineParsed()) {
            // The start that gave these options has its own terminal, which this process cannot
            // write to.
            accountSetup->setShowOutcomeInTray(true);
            accountSetup->setupAccountFromCommandLine();
        }
        // Emptied after each message, so that account options do not carry over to the next one.
        AccountSetupCommandLineManager::destroy();
    } else if (message.startsWith(showMainDialogMessage)) {
        const qint64 elapsed = _startedAt.elapsed();
        qCInfo(lcApplication) << "Running for" << (static_cast<double>(elapsed) / 1000.0) << "sec";
        // At 9999 ms the request is still dropped, at 10000 ms it is followed.
        if (elapsed < showMainDialogGraceMs) {
            qCWarning(lcApplication) << "Ignoring MSG_SHOWMAINDIALOG, possibly double-invocation of client via session restore and auto start";
            return;
        }
        if (!_gui)
            return;
        if (AccountManager::instance()->accounts().isEmpty())
            _gui->slotNewAccountWizard();
        else
            _gui->slotOpenMainDialog();
    }
}

void Application::handleEditLocallyUrl()
{
    // The address is empty if no link was given, and an empty one is not valid, so callers need
    // not check. It is cleared afterwards so that a later message without a link does not open the
    // same file again.
    if (_editFileLocallyUrl.isValid())
        EditLocallyManager::instance()->editLocally(_editFileLocallyUrl);
    _editFileLocallyUrl.clear();
}

void Application::slotAccountStateAdded(AccountState *accountState)
{
    // Returns before any connection is made, so without a GUI the folder manager does not follow
    // the account either.
    if (!_gui)
        return;
    connect(accountState, &AccountState::stateChanged, _gui.data(), &fernwoldGui::slotAccountStateChanged);
    connect(accountState->account().data(), &Account::serverVersionChanged, _gui.data(),
        &fernwoldGui::slotTrayMessageIfServerUnsupported);
    // The connection by name is checked at run time only: if either signature changes, the
    // compiler stays silent, Qt logs a warning and nothing is connected.
    if (auto *folderMan = FolderMan::instance()) {
        connect(accountState, &AccountState::stateChanged, folderMan, &FolderMan::slotAccountStateChanged);
        // Private to the folder manager, so named rather than pointed to.
        connect(accountState->account().data(), SIGNAL(serverVersionChanged(VYC::Account *, QString, QString)), folderMan,
            SLOT(slotServerVersionChanged(VYC::Account *)));
    }
    // The signal reports later changes only. A version known already is looked at here.
    _gui->slotTrayMessageIfServerUnsupported(accountState->account().data());
}

// Undoes the connections of slotAccountStateAdded(), one for one, so a connection added there
// needs its counterpart here.
void Application::slotAccountStateRemoved(AccountState *accountState)
{
    if (_gui) {
        disconnect(accountState, &AccountState::stateChanged, _gui.data(), &fernwoldGui::slotAccountStateChanged);
        disconnect(accountState->account().data(), &Account::serverVersionChanged, _gui.data(),
            &fernwoldGui::slotTrayMessageIfServerUnsupported);
    }
    if (auto *folderMan = FolderMan::instance()) {
        disconnect(accountState, &AccountState::stateChanged, folderMan, &FolderMan::slotAccountStateChanged);
        disconnect(accountState->account().data(), SIGNAL(serverVersionChanged(VYC::Account *, QString, QString)), folderMan,
            SLOT(slotServerVersionChanged(VYC::Account *)));
    }
    // Relies on the manager having taken the account off its list before it sends the signal;
    // otherwise the last one would still be counted.
    if (_gui && AccountManager::instance()->accounts().isEmpty()) {
        // The slot is passed by name, so renaming it or changing its parameter has to be repeated
        // in this string.
        FernwoldSetupWizard::runWizard(this, SLOT(slotfernwoldWizardDone(int)));
        // The start-up check has work again now that no account is left.
        _checkConnectionTimer.start();
    }
}

void Application::slotfernwoldWizardDone(int res)
{
    // Comes before the result is looked at, so syncing is on again after a cancelled wizard too.
    if (auto *folderMan = FolderMan::instance())
        folderMan->setSyncEnabled(true);
    if (res != QDialog::Accepted)
        return;
    // Started first, because the check right after stops it again if an account exists.
    _checkConnectionTimer.start();
    slotCheckConnection();
    // Exactly one account means that this was the first. Adding a second one leaves the autostart
    // choice as it is.
    if (AccountManager::instance()->accounts().size() == 1)
        Utility::setLaunchOnStartup(_theme->appName(), _theme->appNameGUI(), true);
    if (auto *tray = Systray::instance())
        tray->showWindow();
}

void Application::slotCheckConnection()
{
    // The account being set up from the command line is the one to come;
    // no wizard opens meanwhile.
    if (_unattended)
        return;
    if (!AccountManager::instance()->accounts().isEmpty()) {
        // Nothing to check while an account exists: the timer rests, so an
        // idle program is not woken for it, until the last account goes.
        _checkConnectionTimer.stop();
        return;
    }
    if (_gui)
        _gui->slotOpenSettingsDialog();
    // Without an account the settings open once, not every 62 s. The timer starts again when the
    // last account is removed or the wizard is completed.
    _checkConnectionTimer.stop();
}

void Application::slotSystemOnlineConfigurationChanged()
{
    const auto accounts = AccountManager::instance()->accounts();
    for (const auto &accountState : accounts)
        accountState->triggerQueuedConnectionCheck();
}

void Application::watchNetworkConfiguration()
{
    // Qt 5.15 marks its network configuration classes deprecated without a
    // replacement (that came with Qt 6); they still report when a network
    // comes up, which is what the accounts wait for.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    auto *manager = new QNetworkConfigurationManager(this);
    connect(manager, &QNetworkConfigurationManager::configurationChanged, this,
        [this](const QNetworkConfiguration &configuration) {
            // Active stands for the bits of the defined, discovered and
            // active states.
            if (configuration.state() & QNetworkConfiguration::Active)
                slotSystemOnlineConfigurationChanged();
        });
    // The manager reads the configurations again when the kernel announces
    // a change, instead of every 10 s (main turned that poll off).
    auto *changes = new Platform::NetworkChanges(this);
    // The call only asks for a new scan. What it finds comes back through the configurationChanged
    // connection above.
    connect(changes, &Platform::NetworkChanges::configurationChanged, manager,
        &QNetworkConfigurationManager::updateConfigurations);
    QT_WARNING_POP
}

void Application::slotUseMonoIconsChanged(bool)
{
    if (_gui)
        _gui->slotComputeOverallSyncStatus();
}

void Application::slotCleanup()
{
    // The settings file and the cookie files are written beside the
    // journals' closes: on a busy disk each file's sync takes its time, and
    // one after the other they would hold the end for their sum.
    const auto writes = AccountManager::instance()->prepareSave(true);
    if (auto *folderMan = FolderMan::instance()) {
        folderMan->unloadAndDeleteAllFolders(writes);
    } else {
        for (const auto &write : writes)
            write();
    }
    if (_gui) {
        _gui->slotShutdown();
        // Deleted later and not on the spot, because this runs inside a signal and other receivers
        // may still use the GUI.
        _gui->deleteLater();
    }
}

void Application::slotGuiIsShowingSettings()
{
    emit isShowingSettingsDialog();
}

void Application::slotCrash()
{
    Utility::crash();
}

// Asks the folder to fetch the content of a placeholder file and opens the real file when it is
// there. It returns at once; the rest happens when a sync run finishes.
void Application::openVirtualFile(const QString &filename)
{
    // The system's file-open event passes on any file name, so the suffix is checked here and not
    // only in parseOptions().
    if (!filename.endsWith(virtualFileSuffix)) {
        qCWarning(lcApplication) << "Can only handle file ending in .fernwold. Unable to open" << filename;
        return;
    }
    auto *folderMan = FolderMan::instance();
    Folder *folder = folderMan ? folderMan->folderForPath(filename) : nullptr;
    if (!folder) {
        qCWarning(lcApplication) << "Can't find sync folder for" << filename;
        return;
    }
    // The file opens once a run of the folder has brought it down. A run
    // already going when the file was asked for may end without it.
    struct Pending
    {
        QMetaObject::Connection started;
        QMetaObject::Connection finished;
        bool runStarted = false;
    };
    // Shared by both handlers, because the second has to cut its own connection, which is known
    // only after connect() has returned.
    const auto pending = std::make_shared<Pending>();
    const QString cleanFile = QDir::cleanPath(filename);
    // "/home/u/S/a.txt.Brennova_virtual" loses its last 17 characters and becomes
    // "/home/u/S/a.txt", the name the file has once its content is there.
    const QString normalName = cleanFile.left(cleanFile.size() - virtualFileSuffix.size());
    const QString folderPath = folder->path();
    // The folder is the context of both connections, so they end with it if it is removed before
    // the file arrives.
    pending->started = connect(folder, &Folder::syncStarted, folder, [pending] { pending->runStarted = true; });
    pending->finished = connect(folder, &Folder::syncFinished, folder, [pending, normalName, folderPath] {
        // A run that was under way already and ended without the file is passed over, and the next
        // one is awaited. If the file exists, it does not matter which run brought it.
        if (!pending->runStarted && !QFileInfo::exists(normalName))
            return;
        // Both go after the first run that counts, or each later sync would open the file again.
        QObject::disconnect(pending->started);
        QObject::disconnect(pending->finished);
        // Only a file that really lies in the folder is handed to the
        // desktop: the name came from another process.
        const QString canonical = QFileInfo(normalName).canonicalFilePath();
        // The canonical path is empty for a file that does not exist and has links resolved, so a
        // link leading out of the folder is refused too.
        if (canonical.isEmpty() || !canonical.startsWith(folderPath)) {
            qCWarning(lcApplication) << "Virtual file was not hydrated, not opening" << normalName;
            return;
        }
        QDesktopServices::openUrl(QUrl::fromLocalFile(canonical));
    });
    // Asked for after the connections are made, so that a run starting at once is not missed. The
    // extra 1 skips the slash: with "/home/u/S", 9 characters long, the cut at 10 leaves
    // "a.txt.Brennova_virtual".
    folder->implicitlyHydrateFile(cleanFile.mid(folder->cleanPath().size() + 1));
}

bool Application::event(QEvent *event)
{
    if (event->type() == QEvent::FileOpen) {
        const auto *openEvent = static_cast<QFileOpenEvent *>(event);
        qCDebug(lcApplication) << "macOS: Received a QFileOpenEvent";
        if (!openEvent->file().isEmpty()) {
            const QString file = openEvent->file();
            qCInfo(lcApplication) << "QFileOpenEvent" << file;
            // Opened from the event loop, not inside the event. The name is copied because the
            // event is gone by then.
            QTimer::singleShot(0, this, [this, file] { openVirtualFile(file); });
        } else {
            const QUrl url = openEvent->url();
            if (url.isEmpty() || !url.isValid()) {
                const QString text = QStringLiteral("The supplied url for local file editing '%1' is invalid!")
                                         .arg(EditLocallyManager::withoutToken(url.toString()));
                qCInfo(lcApplication) << text;
                // Ends the whole process, so the lines below see only a valid link.
                showHint(text.toStdString());
            }
            qCInfo(lcApplication) << "macOS: Opening local file for editing: "
                                  << EditLocallyManager::withoutToken(url.toString());
            _editFileLocallyUrl = url;
            handleEditLocallyUrl();
        }
    }
    // The base class gets the event in any case, also after it has been acted on here.
    return SingleApplication::event(event);
}

} // namespace VYC
