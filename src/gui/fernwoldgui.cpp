/*
 * Links the tray icon and the program's windows to the accounts, folders and logger behind them.
 * The constructor connects the signals; from then on tray actions open or toggle windows, logger
 * messages become tray notifications or message boxes, and folder or progress changes lead to
 * slotComputeOverallSyncStatus, which derives the icon and tooltip afresh from the current
 * accounts and folders. Some slots act on the account that the signal's sender carries in a
 * property, so calling them directly has a different effect from reaching them through such a
 * sender.
 */
#include "fernwoldgui.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QQmlApplicationEngine>
#include <QTimer>
#include <QWidget>

#include "account.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "fernwoldsetupwizard.h"
#include "folder.h"
#include "folderman.h"
#include "overallstatus.h"
#include "guiutility.h"
#include "logbrowser.h"
#include "logger.h"
#include "settingsdialog.h"
#include "systray.h"
#include "theme.h"
#include "tray/usermodel.h"
#include "trayqml.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcFernwoldGui, "com.skarvelin.fernwoldgui")
Q_DECLARE_LOGGING_CATEGORY(lcApplication)

namespace {
// The account state a sender names in its "vy_account" property, if any.
AccountStatePtr senderAccountState(QObject *sender)
{
    // A missing property, or no sender at all, gives a null pointer. slotLogin and slotLogout take
    // that to mean every account.
    return sender ? sender->property("vy_account").value<AccountStatePtr>() : AccountStatePtr();
}
} // namespace

fernwoldGui::fernwoldGui(QObject *parent)
    : QObject(parent)
{
    _tray = Systray::instance();
    // The engine is a child of this object and goes with it, whereas the tray comes from its own
    // instance().
    _trayEngine = new QQmlApplicationEngine(this);
    _tray->setTrayEngine(_trayEngine);
    // The icon is set before show(), because a tray icon needs an image to be visible. Offline is
    // the starting picture until the first status computation replaces it.
    _tray->setIcon(Theme::instance()->folderOfflineIcon(true));
    _tray->show();
    connect(_tray.data(), &QSystemTrayIcon::activated, this, &fernwoldGui::slotTrayClicked);
    connect(_tray.data(), &Systray::openHelp, this, &fernwoldGui::slotHelp);
    connect(_tray.data(), &Systray::openAccountWizard, this, &fernwoldGui::slotNewAccountWizard);
    connect(_tray.data(), &Systray::openSettings, this, &fernwoldGui::slotShowSettings);
    connect(_tray.data(), &Systray::shutdown, this, &fernwoldGui::slotShutdown);
    // The QML types of the sharing, user-status and activity pages join the
    // module as those pages become part of the program.
    registerTrayQmlTypes();

    connect(ProgressDispatcher::instance(), &ProgressDispatcher::progressInfo, this, &fernwoldGui::slotUpdateProgress);
    // The folder manager may not exist yet. In that case no connection is made here, and nothing
    // later in this class makes up for it.
    if (auto *folderMan = FolderMan::instance())
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &fernwoldGui::slotSyncStateChange);

    auto *logger = Logger::instance();
    connect(logger, &Logger::guiLog, this, &fernwoldGui::slotShowTrayMessage);
    connect(logger, &Logger::optionalGuiLog, this, &fernwoldGui::slotShowOptionalTrayMessage);
    connect(logger, &Logger::guiMessage, this, &fernwoldGui::slotShowGuiMessage);
}

fernwoldGui::~fernwoldGui() = default;

Systray *fernwoldGui::tray() const
{
    return _tray.data();
}

void fernwoldGui::createTray()
{
    if (_tray)
        _tray->create();
}

void fernwoldGui::hideAndShowTray()
{
    if (!_tray)
        return;
    // Hiding takes the icon out of the system tray and showing adds it again, so the order
    // matters: the other way round would leave it hidden.
    _tray->hide();
    _tray->show();
}

// Picks the tray's icon and tooltip by the first case that applies: an account without connection,
// no accounts, all folders paused, and last the combined status of the folders. One disconnected
// account therefore hides the sync state of the others.
void fernwoldGui::slotComputeOverallSyncStatus()
{
    if (!_tray)
        return;
    QStringList problemAccounts;
    for (const auto &state : AccountManager::instance()->accounts()) {
        // Anything short of connected counts, so an account the user signed out is listed here as
        // well. With two such accounts the tooltip names both, separated by a comma.
        if (!state->isConnected())
            problemAccounts.append(state->account()->displayName());
    }
    // True only when no account is configured. Accounts that exist but are not connected have
    // already been caught by the list above.
    const bool allSignedOut = AccountManager::instance()->accounts().isEmpty();
    QList<Folder *> folders;
    // Starts true and is cleared by the first folder that does not count as paused. With no
    // folders it stays true, and the paused icon is shown.
    bool allPaused = true;
    if (auto *folderMan = FolderMan::instance()) {
        for (Folder *folder : folderMan->map()) {
            folders.append(folder);
            allPaused = allPaused && OverallStatus::countsAsPaused(folder);
        }
    }
    const Theme *theme = Theme::instance();
    if (!problemAccounts.isEmpty()) {
        _tray->setIcon(theme->folderOfflineIcon(true));
        _tray->setToolTip(tr("Disconnected from %1").arg(problemAccounts.join(QStringLiteral(", "))));
    } else if (allSignedOut) {
        _tray->setIcon(theme->folderOfflineIcon(true));
        _tray->setToolTip(tr("Please sign in"));
    } else if (allPaused) {
        _tray->setIcon(theme->syncStateIcon(SyncResult::Paused, true));
        _tray->setToolTip(tr("Account synchronization is disabled"));
    } else {
        SyncResult::Status status = SyncResult::Undefined;
        bool unresolvedConflicts = false;
        FolderMan::trayOverallStatus(folders, &status, &unresolvedConflicts);
        SyncResult::Status iconStatus = status;
        // Only the icon is changed to a problem: for a success with unresolved conflicts and for
        // an undefined status. The tooltip below still receives the original status and the
        // conflict flag, so it can put the cause into words.
        if ((status == SyncResult::Success && unresolvedConflicts) || status == SyncResult::Undefined)
            iconStatus = SyncResult::Problem;
        _tray->setIcon(theme->syncStateIcon(iconStatus, true));
        _tray->setToolTip(FolderMan::trayTooltipStatusString(status, unresolvedConflicts, false));
    }
}

void fernwoldGui::slotAccountStateChanged()
{
    slotComputeOverallSyncStatus();
}

void fernwoldGui::slotFoldersChanged()
{
    slotComputeOverallSyncStatus();
}

void fernwoldGui::slotShowTrayMessage(const QString &title, const QString &msg)
{
    qCDebug(lcFernwoldGui) << "Going to show notification with title: '" << title << "' and message: '" << msg << "'";
    // Without a tray the message goes to the log as a warning, so it is not lost.
    if (_tray)
        _tray->showMessage(title, msg, QSystemTrayIcon::Information);
    else
        qCWarning(lcApplication) << "Tray not ready: " << msg;
}

void fernwoldGui::slotShowTrayUpdateMessage(const QString &title, const QString &msg, const QUrl &webUrl)
{
    if (_tray)
        _tray->showUpdateMessage(title, msg, webUrl);
    else
        qCWarning(lcApplication) << "Tray not ready: " << msg;
}

void fernwoldGui::slotShowOptionalTrayMessage(const QString &title, const QString &msg)
{
    slotShowTrayMessage(title, msg);
}

void fernwoldGui::slotShowGuiMessage(const QString &title, const QString &message)
{
    // The box has no parent and open() returns at once, so it must live on the heap;
    // WA_DeleteOnClose frees it when the user closes it. The caller carries on while the box is
    // up.
    auto *msgBox = new QMessageBox;
    msgBox->setWindowFlags(msgBox->windowFlags() | Qt::WindowStaysOnTopHint);
    msgBox->setAttribute(Qt::WA_DeleteOnClose);
    msgBox->setText(message);
    msgBox->setWindowTitle(title);
    msgBox->setIcon(QMessageBox::Information);
    msgBox->open();
}

void fernwoldGui::slotTrayMessageIfServerUnsupported(Account *account)
{
    // Does nothing for a null account or a supported version, so callers need not check first.
    if (!account || !account->serverVersionUnsupported())
        return;
    slotShowTrayMessage(tr("Unsupported Server Version"),
        tr("The server on account %1 runs an unsupported version %2. Using this client with unsupported server versions is untested and potentially dangerous. Proceed at your own risk.")
            .arg(account->displayName(), account->serverVersion()));
}

void fernwoldGui::raiseDialog(QWidget *raiseWidget)
{
    Utility::raiseDialog(raiseWidget);
}

void fernwoldGui::slotShowSettings()
{
    // An existing dialog is only raised, which keeps it to one at a time. It deletes itself on
    // close, so nothing may hold on to it past that point.
    if (!_settingsDialog) {
        _settingsDialog = new SettingsDialog(this);
        _settingsDialog->setAttribute(Qt::WA_DeleteOnClose, true);
        _settingsDialog->show();
    }
    raiseDialog(_settingsDialog.data());
}

void fernwoldGui::slotShowSyncProtocol()
{
    // Opens the settings dialog as it is, without choosing a page in it.
    slotShowSettings();
}

void fernwoldGui::slotOpenSettingsDialog()
{
    // Works as a toggle: a settings dialog in front is closed, one that is hidden behind other
    // windows or not open is brought up. Without accounts the setup wizard starts instead.
    if (AccountManager::instance()->accounts().isEmpty()) {
        qCInfo(lcApplication) << "No configured folders yet, starting setup wizard";
        slotNewAccountWizard();
        return;
    }
    if (_settingsDialog && _settingsDialog->isActiveWindow()) {
        _settingsDialog->close();
        return;
    }
    slotShowSettings();
}

void fernwoldGui::slotToggleLogBrowser()
{
    if (!_logBrowser)
        _logBrowser = new LogBrowser;

    // The log browser is made on first use and then hidden, not closed, so the same window returns
    // next time. It has no parent; slotShutdown deletes it.
    if (_logBrowser->isVisible()) {
        _logBrowser->hide();
    } else {
        raiseDialog(_logBrowser.data());
    }
}

void fernwoldGui::slotOpenMainDialog()
{
    if (_tray)
        _tray->showWindow();
}

void fernwoldGui::slotNewAccountWizard()
{
    // The application's slot switches scheduled syncing on again when the
    // wizard ends.
    FernwoldSetupWizard::runWizard(qApp, SLOT(slotfernwoldWizardDone(int)));
}

void fernwoldGui::slotSettingsDialogActivated()
{
    emit isShowingSettingsDialog();
}

void fernwoldGui::slotShowShareDialog(const QString &localPath)
{
    if (_tray)
        _tray->createShareDialog(localPath);
}

void fernwoldGui::slotShowFileActivityDialog(const QString &localPath)
{
    if (_tray)
        _tray->createFileActivityDialog(localPath);
}

void fernwoldGui::slotHelp()
{
    QDesktopServices::openUrl(QUrl(Theme::instance()->helpUrl()));
}

void fernwoldGui::slotOpenFernwold()
{
    // Here the sender must carry an AccountPtr, not the AccountStatePtr that slotLogin and
    // slotLogout look for under the same property name. With no account, no browser opens.
    const auto account = sender() ? sender()->property("vy_account").value<AccountPtr>() : AccountPtr();
    if (account)
        Utility::openBrowser(account->url());
}

void fernwoldGui::slotOpenPath(const QString &path)
{
    Utility::revealInExplorer(path);
}

void fernwoldGui::slotFolderOpenAction(const QString &alias)
{
    auto *folderMan = FolderMan::instance();
    Folder *folder = folderMan ? folderMan->map().value(alias) : nullptr;
    // Covers both a missing folder manager and an alias that is not in the map, for which value()
    // returns a null pointer.
    if (!folder)
        return;
    qCInfo(lcApplication) << "opening local url " << folder->path();
    QString path = folder->path();
    // Network paths begin with two slashes or backslashes. On Windows "//server/share" becomes
    // "\\server\share" before it is made into a URL; on other platforms toNativeSeparators leaves
    // the path unchanged.
    if (path.startsWith(QLatin1String("\\\\")) || path.startsWith(QLatin1String("//")))
        path = QDir::toNativeSeparators(path);
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void fernwoldGui::slotSyncStateChange(Folder *folder)
{
    // The icon is refreshed even for a null folder; the steps after it need the folder's result.
    slotComputeOverallSyncStatus();
    if (!folder)
        return;
    const SyncResult result = folder->syncResult();
    qCInfo(lcApplication) << "Sync state changed for folder " << folder->remoteUrl().toString() << ": " << result.statusString();
    const auto status = result.status();
    // Only these four results move the logger to its next file; other state changes, such as a run
    // in progress, keep writing to the current one.
    if (status == SyncResult::Success || status == SyncResult::Problem || status == SyncResult::SyncAbortRequested
        || status == SyncResult::Error) {
        Logger::instance()->enterNextLogFile();
    }
}

void fernwoldGui::slotTrayClicked(QSystemTrayIcon::ActivationReason reason)
{
    // Returns in any case, so a double click never reaches the toggling of the window below, even
    // when the user has no local folder to open.
    if (reason == QSystemTrayIcon::DoubleClick) {
        if (User *user = UserModel::instance()->currentUser(); user && user->hasLocalFolder())
            UserModel::instance()->openCurrentAccountLocalFolder();
        return;
    }
    if (reason != QSystemTrayIcon::Trigger)
        return;
    // A single click goes to the first taker: a visible setup wizard, then open dialogs the tray
    // can raise, and only then the main window, which is hidden if open and shown if not. With no
    // accounts, slotOpenSettingsDialog starts the wizard in place of the window.
    if (FernwoldSetupWizard::bringWizardToFrontIfVisible())
        return;
    if (_tray && _tray->raiseDialogs())
        return;
    if (_tray && _tray->isOpen())
        _tray->hideWindow();
    else if (AccountManager::instance()->accounts().isEmpty())
        slotOpenSettingsDialog();
    else if (_tray)
        _tray->showWindow();
}

void fernwoldGui::slotLogin()
{
    // When the sender names an account, only that one signs in, after its rejected certificates
    // are reset. The loop over the accounts below signs in without that reset.
    if (const auto accountState = senderAccountState(sender())) {
        accountState->account()->resetRejectedCertificates();
        accountState->signIn();
        return;
    }
    const auto accounts = AccountManager::instance()->accounts();
    for (const auto &accountState : accounts)
        accountState->signIn();
}

void fernwoldGui::slotLogout()
{
    auto accounts = AccountManager::instance()->accounts();
    // Narrows the list to the sender's account if it names one; otherwise every account is signed
    // out.
    if (const auto accountState = senderAccountState(sender()))
        accounts = { accountState };
    for (const auto &accountState : qAsConst(accounts))
        accountState->signOut();
}

void fernwoldGui::slotUpdateProgress(const QString &folder, const ProgressInfo &progress)
{
    Q_UNUSED(folder);
    // Recomputes the icon two seconds after a run reports Done; other progress is ignored. Passing
    // this object as the context drops the pending call if it is destroyed first. Each finished
    // run starts its own timer.
    if (progress.status() == ProgressInfo::Done)
        QTimer::singleShot(2000, this, &fernwoldGui::slotComputeOverallSyncStatus);
}

void fernwoldGui::slotShutdown()
{
    if (_settingsDialog)
        _settingsDialog->close();
    // deleteLater defers the deletion until control is back in the event loop, so the browser is
    // not destroyed in the middle of this slot. quit() likewise only asks the loop to end, and the
    // slot still returns normally.
    if (_logBrowser)
        _logBrowser->deleteLater();
    qApp->quit();
}

} // namespace VYC
