#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

namespace VYC {

class IgnoreListEditor;

namespace Ui {
    class GeneralSettings;
}

// The "General" page of the settings window: application-wide options
// (launch at login, tray icons, notifications, confirmation limits), the
// about text and legal notice, the update check and channel, the global
// ignore list and the debug archive. Every change is written at once; there
// is no apply button. Owned by the settings window's page stack. GUI thread.
class GeneralSettings : public QWidget
{
    Q_OBJECT
public:
    explicit GeneralSettings(QWidget *parent = nullptr);
    ~GeneralSettings() override;
    QSize sizeHint() const override;

public slots:
    void slotStyleChanged();

private slots:
    void saveMiscSettings();
    void slotToggleLaunchOnStartup(bool enable);
    void slotToggleOptionalServerNotifications(bool enable);
    void slotToggleCallNotifications(bool enable);
    void slotShowInExplorerNavigationPane(bool checked);
    void slotIgnoreFilesEditor();
    void slotCreateDebugArchive();
    void loadMiscSettings();
    void slotShowLegalNotice();
    void slotUpdateInfo();
    void slotUpdateChannelChanged();
    void slotUpdateCheckNow();
    void slotToggleAutoUpdateCheck();

private:
    void customizeStyle();

    std::unique_ptr<Ui::GeneralSettings> _ui;
    QPointer<IgnoreListEditor> _ignoreEditor;
    bool _currentlyLoading = false;
};

} // namespace VYC
