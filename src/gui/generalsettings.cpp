/*
 * Connects the widgets of the general settings page with the stored configuration. There is no
 * save step: a change by the user is written at once, while _currentlyLoading tells the slots that
 * a change merely shows what is stored. Autostart bypasses the configuration and goes to the
 * platform's own entry. The update section is filled by slotUpdateInfo(), which runs at
 * construction, on a style change and whenever the updater reports a new state, so it must stand
 * being repeated.
 */
#include "generalsettings.h"
#include "ui_generalsettings.h"

#include "accountmanager.h"
#include "configfile.h"
#include "debugarchive.h"
#include "fernwoldgui.h"
#include "folderman.h"
#include "guiutility.h"
#include "ignorelisteditor.h"
#include "legalnotice.h"
#include "navigationpanehelper.h"
#include "platform/autostart.h"
#include "theme.h"
#include "updater/updater.h"
#include "updater/vyupdater.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QOperatingSystemVersion>
#include <QPushButton>
#include <QScopedValueRollback>

namespace VYC {

namespace {

// Gives the translated name under which the channel is selected in the combo box again after a
// cancelled change; an unknown channel gives an empty string.
QString updateChannelDisplayName(const QString &channel)
{
    if (channel == QLatin1String("stable"))
        return GeneralSettings::tr("stable");
    if (channel == QLatin1String("beta"))
        return GeneralSettings::tr("beta");
    return QString();
}

// The navigation pane exists from Windows 10 on; the stored option's
// default follows the same rule.
bool hasNavigationPane()
{
    // Version numbers compare meaningfully only within one system, so the type is tested first; on
    // other systems the option stays hidden.
    const auto current = QOperatingSystemVersion::current();
    return current.type() == QOperatingSystemVersion::Windows10.type() && current >= QOperatingSystemVersion::Windows10;
}

} // namespace

GeneralSettings::GeneralSettings(QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui::GeneralSettings)
{
    _ui->setupUi(this);

    // Connected here, once: the status is refreshed many times, and a
    // lambda is never recognised as the same connection again, so each
    // refresh would add a page to open per click.
    _ui->updateStateLabel->setOpenExternalLinks(false);
    connect(_ui->updateStateLabel, &QLabel::linkActivated, this, [](const QString &link) {
        Utility::openBrowser(QUrl(link));
    });

    // Connected before the first load on purpose: the slots also run while the stored values are
    // set, and their loading check prevents them from writing.
    connect(_ui->serverNotificationsCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotToggleOptionalServerNotifications);
    _ui->serverNotificationsCheckBox->setToolTip(tr("Server notifications that require attention."));
    connect(_ui->callNotificationsCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::slotToggleCallNotifications);
    _ui->callNotificationsCheckBox->setToolTip(tr("Show call notification dialogs."));
    connect(_ui->showInExplorerNavigationPaneCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotShowInExplorerNavigationPane);

    // A machine-wide entry starts the program for everyone; it cannot be
    // switched off here.
    const QString appName = Theme::instance()->appName();
    if (Utility::hasSystemLaunchOnStartup(appName)) {
        _ui->autostartCheckBox->setChecked(true);
        _ui->autostartCheckBox->setDisabled(true);
        _ui->autostartCheckBox->setToolTip(tr("You cannot disable autostart because system-wide autostart is enabled."));
    } else {
        const bool hasAutoStart = Utility::hasLaunchOnStartup(appName);
        // An existing entry is written again with the current program path.
        slotToggleLaunchOnStartup(hasAutoStart);
        // Set before the connection is made, so that showing the state does not write the entry a
        // second time.
        _ui->autostartCheckBox->setChecked(hasAutoStart);
        connect(_ui->autostartCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::slotToggleLaunchOnStartup);
    }

    _ui->aboutLabel->setTextInteractionFlags(Qt::TextBrowserInteraction);
    _ui->aboutLabel->setText(Theme::instance()->about());
    _ui->aboutLabel->setOpenExternalLinks(true);

    connect(_ui->legalNoticeButton, &QPushButton::clicked, this, &GeneralSettings::slotShowLegalNotice);

    // The first load comes before the connections to saveMiscSettings(). Later loads, after an
    // account was added, find them in place and depend on the _currentlyLoading check.
    loadMiscSettings();

    connect(_ui->monoIconsCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::saveMiscSettings);
    connect(_ui->crashreporterCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::saveMiscSettings);
    connect(_ui->newFolderLimitCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::saveMiscSettings);
    // valueChanged may be overloaded, and QOverload picks the version that passes an int.
    connect(_ui->newFolderLimitSpinBox, QOverload<int>::of(&QSpinBox::valueChanged), this, &GeneralSettings::saveMiscSettings);
    connect(_ui->newExternalStorage, &QAbstractButton::toggled, this, &GeneralSettings::saveMiscSettings);

    // No crash reporter in this product.
    _ui->crashreporterCheckBox->setVisible(false);
    _ui->showInExplorerNavigationPaneCheckBox->setVisible(hasNavigationPane());

    auto *limitLine = _ui->horizontalLayout_limit;
    const QMargins margins = limitLine->contentsMargins();
    // Only the left margin is removed; the other three keep the values of the form.
    limitLine->setContentsMargins(0, margins.top(), margins.right(), margins.bottom());

    _ui->monoIconsCheckBox->setVisible(Theme::instance()->monoIconsAvailable());

    connect(_ui->ignoredFilesButton, &QAbstractButton::clicked, this, &GeneralSettings::slotIgnoreFilesEditor);
    connect(_ui->debugArchiveButton, &QAbstractButton::clicked, this, &GeneralSettings::slotCreateDebugArchive);

    // A finished account set-up may have changed options.
    connect(AccountManager::instance(), &AccountManager::accountAdded, this, &GeneralSettings::loadMiscSettings);

    customizeStyle();
}

GeneralSettings::~GeneralSettings() = default;

// Asks for a fixed width of 800 and leaves the height to the layout.
QSize GeneralSettings::sizeHint() const
{
    return { 800, QWidget::sizeHint().height() };
}

// Shows the stored options. Each setter that changes a widget emits its signal, so the flag is
// raised for the whole function; the rollback object restores the former value on return.
void GeneralSettings::loadMiscSettings()
{
    QScopedValueRollback<bool> loading(_currentlyLoading, true);
    const ConfigFile cfg;
    _ui->monoIconsCheckBox->setChecked(cfg.monoIcons());
    _ui->serverNotificationsCheckBox->setChecked(cfg.optionalServerNotifications());
    // Set explicitly, because toggled is not emitted when the box already has the stored value,
    // and the dependent box would then keep its old state.
    _ui->callNotificationsCheckBox->setEnabled(_ui->serverNotificationsCheckBox->isChecked());
    _ui->callNotificationsCheckBox->setChecked(cfg.showCallNotifications());
    _ui->showInExplorerNavigationPaneCheckBox->setChecked(cfg.showInExplorerNavigationPane());
    _ui->crashreporterCheckBox->setChecked(cfg.crashReporter());
    // The first value says whether the limit applies, the second is its size.
    const auto newFolderLimit = cfg.newBigFolderSizeLimit();
    _ui->newFolderLimitCheckBox->setChecked(newFolderLimit.first);
    _ui->newFolderLimitSpinBox->setValue(int(newFolderLimit.second));
    _ui->newExternalStorage->setChecked(cfg.confirmExternalStorage());
    _ui->monoIconsCheckBox->setChecked(cfg.monoIcons());
}

// Writes the whole group whichever widget changed. During a load this would store a mixture of new
// values and ones not yet loaded, hence the early return.
void GeneralSettings::saveMiscSettings()
{
    if (_currentlyLoading)
        return;
    ConfigFile cfg;
    const bool isChecked = _ui->monoIconsCheckBox->isChecked();
    cfg.setMonoIcons(isChecked);
    // Applied to the running program too, so the tray icon changes without a restart.
    Theme::instance()->setSystrayUseMonoIcons(isChecked);
    // The box is hidden but was filled from the configuration, so this writes the stored value
    // back unchanged.
    cfg.setCrashReporter(_ui->crashreporterCheckBox->isChecked());
    cfg.setNewBigFolderSizeLimit(_ui->newFolderLimitCheckBox->isChecked(), _ui->newFolderLimitSpinBox->value());
    cfg.setConfirmExternalStorage(_ui->newExternalStorage->isChecked());
}

void GeneralSettings::slotToggleLaunchOnStartup(bool enable)
{
    const auto theme = Theme::instance();
    Utility::setLaunchOnStartup(theme->appName(), theme->appNameGUI(), enable);
}

// The toggle slots run while the page loads as well: loading shows what
// is stored and writes nothing back.

void GeneralSettings::slotToggleOptionalServerNotifications(bool enable)
{
    if (!_currentlyLoading)
        ConfigFile().setOptionalServerNotifications(enable);
    // Outside the check, because the dependent box has to follow while loading as well.
    _ui->callNotificationsCheckBox->setEnabled(enable);
}

void GeneralSettings::slotToggleCallNotifications(bool enable)
{
    if (!_currentlyLoading)
        ConfigFile().setShowCallNotifications(enable);
}

void GeneralSettings::slotShowInExplorerNavigationPane(bool checked)
{
    // Leaves before the folder manager is reached too, so opening the page does not register any
    // folders again.
    if (_currentlyLoading)
        return;
    ConfigFile().setShowInExplorerNavigationPane(checked);
    // The folders are registered again, or taken out.
    if (auto *folderMan = FolderMan::instance())
        folderMan->navigationPaneHelper().setShowInExplorerNavigationPane(checked);
}

void GeneralSettings::slotIgnoreFilesEditor()
{
    // An editor already open is brought to the front instead of opening a second one. This works
    // only if the member becomes null when closing deletes the dialog.
    if (_ignoreEditor) {
        fernwoldGui::raiseDialog(_ignoreEditor);
        return;
    }
    _ignoreEditor = new IgnoreListEditor(this);
    _ignoreEditor->setAttribute(Qt::WA_DeleteOnClose, true);
    _ignoreEditor->open();
}

void GeneralSettings::slotCreateDebugArchive()
{
    const QString filename = QFileDialog::getSaveFileName(this, tr("Create Debug Archive"), QString(),
        tr("Zip Archives") + QStringLiteral(" (*.zip)"));
    // An empty name means the file dialog was cancelled.
    if (filename.isEmpty())
        return;

    // The result is a list of problems, empty when the archive is complete; otherwise they are
    // shown one per line together with the file's path.
    const QStringList problems = writeDebugArchive(filename);
    if (problems.isEmpty()) {
        QMessageBox::information(this, tr("Debug Archive Created"), tr("Debug archive is created at %1").arg(filename));
        return;
    }
    QMessageBox::warning(this, tr("Debug Archive Incomplete"),
        tr("The debug archive at %1 could not be created completely:\n\n%2").arg(filename, problems.join(QLatin1Char('\n'))));
}

void GeneralSettings::slotShowLegalNotice()
{
    auto notice = std::make_unique<LegalNotice>();
    // exec() waits until the notice is closed, so the local owner keeps it alive long enough.
    notice->exec();
}

// Link colours depend on the background. The text is fetched from the theme each time because the
// replacement changes it in place; the update status also holds links and is refreshed with it.
void GeneralSettings::customizeStyle()
{
    QString about = Theme::instance()->about();
    Theme::replaceLinkColorStringBackgroundAware(about);
    _ui->aboutLabel->setText(about);

    slotUpdateInfo();
}

void GeneralSettings::slotStyleChanged()
{
    customizeStyle();
}

void GeneralSettings::slotUpdateInfo()
{
    auto *updater = Updater::instance();
    // With update checks switched off or no updater, the whole group is hidden and nothing is
    // connected.
    if (ConfigFile().skipUpdateCheck() || !updater) {
        _ui->updatesGroupBox->setVisible(false);
        return;
    }

    // This function runs repeatedly, and Qt::UniqueConnection keeps a click from triggering the
    // slot once per run. It works because the slots are member functions, not lambdas.
    connect(_ui->updateButton, &QAbstractButton::clicked, this, &GeneralSettings::slotUpdateCheckNow, Qt::UniqueConnection);
    connect(_ui->autoCheckForUpdatesCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::slotToggleAutoUpdateCheck,
        Qt::UniqueConnection);
    _ui->autoCheckForUpdatesCheckBox->setChecked(ConfigFile().autoUpdateCheck());

    // The status text and both buttons are handled only for this kind of updater; with another
    // kind they are left as they are.
    if (auto *vyUpdater = qobject_cast<VYUpdater *>(updater)) {
        connect(vyUpdater, &VYUpdater::downloadStateChanged, this, &GeneralSettings::slotUpdateInfo, Qt::UniqueConnection);
        // Downloaded code never runs on this platform: the updater offers
        // the update's web page, and the program does not quit for it.
        connect(_ui->restartButton, &QAbstractButton::clicked, vyUpdater, &VYUpdater::slotStartInstaller, Qt::UniqueConnection);

        QString status = vyUpdater->statusString(Qt::RichText);
        Theme::replaceLinkColorStringBackgroundAware(status);

        _ui->updateStateLabel->setText(status);

        const auto state = vyUpdater->downloadState();
        _ui->restartButton->setVisible(state == VYUpdater::DownloadComplete);
        // No new check can be started while one is running, during a download, or when an update
        // is ready; in that last state the other button is shown instead.
        _ui->updateButton->setEnabled(state != VYUpdater::CheckingServer && state != VYUpdater::Downloading
            && state != VYUpdater::DownloadComplete);
    }

    // On the first run the index is set before the connection exists. On later runs the slot may
    // be called, but it finds the stored channel selected and returns without asking.
    _ui->updateChannel->setCurrentIndex(ConfigFile().updateChannel() == QLatin1String("beta") ? 1 : 0);
    connect(_ui->updateChannel, &QComboBox::currentTextChanged, this, &GeneralSettings::slotUpdateChannelChanged,
        Qt::UniqueConnection);
}

// Asks before switching the channel. The box already shows the new choice at this point, while the
// configuration keeps the old one until the user confirms.
void GeneralSettings::slotUpdateChannelChanged()
{
    const QString channel = _ui->updateChannel->currentIndex() == 1 ? QStringLiteral("beta") : QStringLiteral("stable");
    // Also ends the second call that occurs when a cancelled change sets the box back to the
    // stored channel.
    if (channel == ConfigFile().updateChannel())
        return;

    auto *msgBox = new QMessageBox(QMessageBox::Warning, tr("Change update channel?"),
        tr("The update channel determines which client updates will be offered for installation. "
           "The \"stable\" channel contains only upgrades that are considered reliable, "
           "while the versions in the \"beta\" channel may contain newer features and bugfixes, "
           "but have not yet been tested thoroughly."
           "\n\n"
           "Note that this selects only what pool upgrades are taken from, and that "
           "there are no downgrades: So going back from the beta channel to "
           "the stable channel usually cannot be done immediately and means waiting "
           "for a stable version that is newer than the currently installed beta "
           "version."),
        QMessageBox::NoButton, this);
    auto *acceptButton = msgBox->addButton(tr("Change update channel"), QMessageBox::AcceptRole);
    msgBox->addButton(tr("Cancel"), QMessageBox::RejectRole);
    // The dialog does not block, so the answer is handled here. Closing it in any way other than
    // the accept button counts as cancelling. On acceptance the channel is stored first, then the
    // updater gets its new address and checks at once.
    connect(msgBox, &QMessageBox::finished, msgBox, [this, channel, msgBox, acceptButton] {
        msgBox->deleteLater();
        if (msgBox->clickedButton() == acceptButton) {
            ConfigFile().setUpdateChannel(channel);
            if (auto *updater = qobject_cast<VYUpdater *>(Updater::instance())) {
                updater->setUpdateUrl(Updater::updateUrl());
                updater->checkForUpdate();
            }
        } else {
            _ui->updateChannel->setCurrentText(updateChannelDisplayName(ConfigFile().updateChannel()));
        }
    });
    msgBox->open();
}

// Does nothing under the same conditions that hide the update group, and also when the updater is
// of another kind.
void GeneralSettings::slotUpdateCheckNow()
{
    auto *updater = qobject_cast<VYUpdater *>(Updater::instance());
    if (ConfigFile().skipUpdateCheck() || !updater)
        return;
    // Enabled again when the download state changes.
    _ui->updateButton->setEnabled(false);
    updater->checkForUpdate();
}

void GeneralSettings::slotToggleAutoUpdateCheck()
{
    ConfigFile().setAutoUpdateCheck(_ui->autoCheckForUpdatesCheckBox->isChecked(), QString());
}

} // namespace VYC
