#include "fernwoldgui.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include "account.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "folder.h"
#include "folderman.h"
#include "guiutility.h"
#include "logger.h"
#include "theme.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcFernwoldGui, "com.skarvelin.fernwoldgui")
Q_DECLARE_LOGGING_CATEGORY(lcApplication)

namespace {
// The account state a sender names in its "vy_account" property, if any.
AccountStatePtr senderAccountState(QObject *sender)
{
    return sender ? sender->property("vy_account").value<AccountStatePtr>() : AccountStatePtr();
}
} // namespace

fernwoldGui::fernwoldGui(QObject *parent)
    : QObject(parent)
{
    // The tray (its icon, QML engine and window) and the QML types and
    // singletons of the tray, sharing and user-status pages are registered
    // here once those parts of the program exist.

    connect(ProgressDispatcher::instance(), &ProgressDispatcher::progressInfo, this, &fernwoldGui::slotUpdateProgress);
    if (auto *folderMan = FolderMan::instance())
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &fernwoldGui::slotSyncStateChange);

    auto *logger = Logger::instance();
    connect(logger, &Logger::guiLog, this, &fernwoldGui::slotShowTrayMessage);
    connect(logger, &Logger::optionalGuiLog, this, &fernwoldGui::slotShowOptionalTrayMessage);
    connect(logger, &Logger::guiMessage, this, &fernwoldGui::slotShowGuiMessage);
}

fernwoldGui::~fernwoldGui() = default;

void fernwoldGui::createTray()
{
    // The tray window is created here once the tray exists.
}

void fernwoldGui::hideAndShowTray()
{
    // Without a tray icon there is nothing to show again.
}

void fernwoldGui::slotComputeOverallSyncStatus()
{
    // The overall status only sets the tray icon and its tooltip; without a
    // tray there is nothing to set.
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
    qCWarning(lcApplication) << "Tray not ready: " << msg;
}

void fernwoldGui::slotShowTrayUpdateMessage(const QString &title, const QString &msg, const QUrl &webUrl)
{
    Q_UNUSED(title);
    Q_UNUSED(webUrl);
    qCWarning(lcApplication) << "Tray not ready: " << msg;
}

void fernwoldGui::slotShowOptionalTrayMessage(const QString &title, const QString &msg)
{
    slotShowTrayMessage(title, msg);
}

void fernwoldGui::slotShowGuiMessage(const QString &title, const QString &message)
{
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
    if (!account || !account->serverVersionUnsupported())
        return;
    slotShowTrayMessage(tr("Unsupported Server Version"),
        tr("The server on account %1 runs an unsupported version %2. Using this client with unsupported server versions is untested and potentially dangerous. Proceed at your own risk.")
            .arg(account->displayName(), account->serverVersion()));
}

void fernwoldGui::raiseDialog(QWidget *raiseWidget)
{
    if (!raiseWidget || raiseWidget->parentWidget())
        return;
    // Showing normal restores a minimised window; the window manager decides
    // whether activation takes the focus from another program.
    raiseWidget->showNormal();
    raiseWidget->raise();
    raiseWidget->activateWindow();
}

void fernwoldGui::slotShowSettings()
{
    // Opens the settings dialog once it exists.
}

void fernwoldGui::slotShowSyncProtocol()
{
    slotShowSettings();
}

void fernwoldGui::slotOpenSettingsDialog()
{
    if (AccountManager::instance()->accounts().isEmpty()) {
        qCInfo(lcApplication) << "No configured folders yet, starting setup wizard";
        slotNewAccountWizard();
        return;
    }
    slotShowSettings();
}

void fernwoldGui::slotToggleLogBrowser()
{
    // Shows or hides the log browser once it exists.
}

void fernwoldGui::slotOpenMainDialog()
{
    // Opens the tray window once the tray exists.
}

void fernwoldGui::slotNewAccountWizard()
{
    // Starts the account wizard once it exists; it then calls the
    // application's slotfernwoldWizardDone(int) when it ends.
}

void fernwoldGui::slotSettingsDialogActivated()
{
    emit isShowingSettingsDialog();
}

void fernwoldGui::slotShowShareDialog(const QString &localPath)
{
    Q_UNUSED(localPath);
    // The share dialog belongs to the tray window.
}

void fernwoldGui::slotShowFileActivityDialog(const QString &localPath)
{
    Q_UNUSED(localPath);
    // The file activity dialog belongs to the tray window.
}

void fernwoldGui::slotHelp()
{
    QDesktopServices::openUrl(QUrl(Theme::instance()->helpUrl()));
}

void fernwoldGui::slotOpenFernwold()
{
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
    if (!folder)
        return;
    qCInfo(lcApplication) << "opening local url " << folder->path();
    QString path = folder->path();
    if (path.startsWith(QLatin1String("\\\\")) || path.startsWith(QLatin1String("//")))
        path = QDir::toNativeSeparators(path);
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void fernwoldGui::slotSyncStateChange(Folder *folder)
{
    slotComputeOverallSyncStatus();
    if (!folder)
        return;
    const SyncResult result = folder->syncResult();
    qCInfo(lcApplication) << "Sync state changed for folder " << folder->remoteUrl().toString() << ": " << result.statusString();
    const auto status = result.status();
    if (status == SyncResult::Success || status == SyncResult::Problem || status == SyncResult::SyncAbortRequested
        || status == SyncResult::Error) {
        Logger::instance()->enterNextLogFile();
    }
}

void fernwoldGui::slotTrayClicked(QSystemTrayIcon::ActivationReason reason)
{
    if (reason != QSystemTrayIcon::Trigger)
        return;
    // A running wizard, open file-details dialogs and the tray window come
    // first here once they exist.
    if (AccountManager::instance()->accounts().isEmpty())
        slotOpenSettingsDialog();
}

void fernwoldGui::slotLogin()
{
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
    if (const auto accountState = senderAccountState(sender()))
        accounts = { accountState };
    for (const auto &accountState : qAsConst(accounts))
        accountState->signOut();
}

void fernwoldGui::slotUpdateProgress(const QString &folder, const ProgressInfo &progress)
{
    Q_UNUSED(folder);
    if (progress.status() == ProgressInfo::Done)
        QTimer::singleShot(2000, this, &fernwoldGui::slotComputeOverallSyncStatus);
}

void fernwoldGui::slotShutdown()
{
    // The settings dialog is closed and the log browser deleted here once
    // they exist.
    qApp->quit();
}

} // namespace VYC
