#pragma once

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include "progressdispatcher.h"

class QWidget;
class QQmlApplicationEngine;

namespace VYC {

class Account;
class Folder;
class LogBrowser;
class SettingsDialog;
class Systray;

// Ties the program's windows and messages together: turns account, run and
// log events into the tray icon, its tooltip and messages, and offers the
// slots through which the tray, the settings, the socket API and the
// application open dialogs, the browser, the file manager or the account
// wizard. Created by the application once the accounts are restored, a
// child of it, deleted on quit. GUI thread.
//
// The tray icon and window, the account wizard, the settings window and the
// log settings dialog are in place; balloon messages are only logged while
// the tray is not. The share dialog and the file activity window come
// later: until they exist, the slots that open them do nothing.
class fernwoldGui : public QObject
{
    Q_OBJECT
public:
    explicit fernwoldGui(QObject *parent);
    ~fernwoldGui() override;

    void createTray();
    void hideAndShowTray();

    // Brings a top-level widget to the front; static.
    static void raiseDialog(QWidget *raiseWidget);

    // The tray icon and window host; null once it is gone.
    Systray *tray() const;

signals:
    void setupProxy();
    void serverError(int code, const QString &message);
    void isShowingSettingsDialog();

public slots:
    void slotComputeOverallSyncStatus();
    void slotShowTrayMessage(const QString &title, const QString &msg);
    void slotShowTrayUpdateMessage(const QString &title, const QString &msg, const QUrl &webUrl);
    void slotShowOptionalTrayMessage(const QString &title, const QString &msg);
    void slotFolderOpenAction(const QString &alias);
    void slotUpdateProgress(const QString &folder, const VYC::ProgressInfo &progress);
    void slotShowGuiMessage(const QString &title, const QString &message);
    void slotFoldersChanged();
    void slotShowSettings();
    void slotShowSyncProtocol();
    void slotShutdown();
    void slotSyncStateChange(VYC::Folder *folder);
    void slotTrayClicked(QSystemTrayIcon::ActivationReason reason);
    void slotToggleLogBrowser();
    void slotOpenFernwold();
    void slotOpenSettingsDialog();
    void slotOpenMainDialog();
    void slotSettingsDialogActivated();
    void slotHelp();
    void slotOpenPath(const QString &path);
    void slotAccountStateChanged();
    void slotTrayMessageIfServerUnsupported(VYC::Account *account);
    void slotShowShareDialog(const QString &localPath);
    void slotShowFileActivityDialog(const QString &localPath);
    void slotNewAccountWizard();
    void slotLogin();
    void slotLogout();

private:
    QPointer<Systray> _tray;
    QQmlApplicationEngine *_trayEngine = nullptr;
    QPointer<SettingsDialog> _settingsDialog;
    QPointer<LogBrowser> _logBrowser;
};

} // namespace VYC
