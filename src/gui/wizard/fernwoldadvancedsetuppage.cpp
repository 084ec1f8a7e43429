/*
 * Runs the wizard step that chooses the local folder and what to sync into it. initializePage
 * proposes a folder, requests the remote size and the avatar, and loads the saved limits; a new
 * folder, a closed selection dialog or an arrived size then goes through updateStatus, which
 * rechecks path and space. validatePage emits createLocalAndRemoteFolders and holds the wizard
 * back until markFoldersCreated or setErrorString reports the outcome. The chosen path lives in
 * the wizard's "localFolder" property, while _checking, _localFolderValid and _created decide
 * whether the user can go on.
 */
#include "fernwoldadvancedsetuppage.h"
#include "ui_fernwoldadvancedsetuppage.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QStorageInfo>
#include <QTimer>

#include "account.h"
#include "configfile.h"
#include "creds/abstractcredentials.h"
#include "elidedlabel.h"
#include "fernwoldwizard.h"
#include "folderman.h"
#include "networkjobs.h"
#include "qprogressindicator.h"
#include "selectivesyncdialog.h"
#include "platform/systeminfo.h"
#include "theme.h"
#include "utility.h"
#include "vfs.h"
#include "wizardlook.h"
#include "xmlnamespaces.h"

namespace VYC {

FernwoldAdvancedSetupPage::FernwoldAdvancedSetupPage(FernwoldWizard *wizard)
    : QWizardPage()
    , _ui(new ::Ui::FernwoldAdvancedSetupPage)
    , _progressIndi(new QProgressIndicator(this))
    , _wizard(wizard)
{
    _ui->setupUi(this);

    // Hidden widgets keep their room, so the page does not jump when updateStatus shows or hides
    // the resolution choices. Layout items without a widget, such as spacers, are skipped.
    for (int i = 0; i < _ui->resolutionWidgetLayout->count(); ++i) {
        if (auto *widget = _ui->resolutionWidgetLayout->itemAt(i)->widget()) {
            QSizePolicy policy = widget->sizePolicy();
            policy.setRetainSizeWhenHidden(true);
            widget->setSizePolicy(policy);
        }
    }

    _filePathLabel = new ElidedLabel(this);
    _filePathLabel->setObjectName(QStringLiteral("localFolderPathLabel"));
    _filePathLabel->setElideMode(Qt::ElideMiddle);
    _filePathLabel->setAlignment(Qt::AlignCenter);
    _filePathLabel->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    _ui->locationsGridLayout->addWidget(_filePathLabel, 3, 3);

    // Names of folders, users and servers are shown as they are, never
    // interpreted as markup.
    _filePathLabel->setTextFormat(Qt::PlainText);
    _ui->userNameLabel->setTextFormat(Qt::PlainText);
    _ui->serverAddressLabel->setTextFormat(Qt::PlainText);
    _ui->localFolderDescriptionLabel->setTextFormat(Qt::PlainText);
    // The sync-mode text carries folder names escaped for rich text; read
    // as anything else, the escapes would show.
    _ui->syncModeLabel->setTextFormat(Qt::RichText);

    // Makes the choice readable through the wizard's field() under this exact name.
    registerField(QStringLiteral("VYSyncFromScratch"), _ui->cbSyncFromScratch);

    QSizePolicy indicatorPolicy = _progressIndi->sizePolicy();
    indicatorPolicy.setRetainSizeWhenHidden(true);
    _progressIndi->setSizePolicy(indicatorPolicy);
    _ui->resultLayout->addWidget(_progressIndi);
    stopSpinner();
    setupCustomization();

    connect(_ui->pbSelectLocalFolder, &QAbstractButton::clicked, this, &FernwoldAdvancedSetupPage::slotSelectFolder);
    if (_wizard)
        _wizard->setButtonText(QWizard::FinishButton, tr("Connect"));

    if (Theme::instance()->enforceVirtualFilesSyncFolder()) {
        _ui->rSyncEverything->setDisabled(true);
        _ui->rSelectiveSync->setDisabled(true);
        _ui->bSelectiveSync->setDisabled(true);
    }

    // clicked() is emitted for user clicks and not by setChecked(), so these slots can call
    // setRadioChecked without triggering one another.
    connect(_ui->rSyncEverything, &QAbstractButton::clicked, this, &FernwoldAdvancedSetupPage::slotSyncEverythingClicked);
    connect(_ui->rSelectiveSync, &QAbstractButton::clicked, this, &FernwoldAdvancedSetupPage::slotSelectiveSyncClicked);
    connect(_ui->rVirtualFileSync, &QAbstractButton::clicked, this, &FernwoldAdvancedSetupPage::slotVirtualFileSyncClicked);
    // toggled() also fires when the button is checked from code, so the left-out folders and their
    // size label are dropped whichever way virtual files get chosen.
    connect(_ui->rVirtualFileSync, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked) {
            _ui->lSelectiveSyncSizeLabel->clear();
            _selectiveSyncBlacklist.clear();
        }
    });
    connect(_ui->bSelectiveSync, &QAbstractButton::clicked, this, &FernwoldAdvancedSetupPage::slotSelectiveSyncClicked);

    const int iconSize = Theme::isHidpi() ? 128 : 64;
    _ui->lServerIcon->setPixmap(Theme::instance()->applicationIcon().pixmap(iconSize));

    if (Theme::instance()->wizardHideExternalStorageConfirmationCheckbox())
        _ui->confCheckBoxExternal->hide();
    if (Theme::instance()->wizardHideFolderSizeLimitCheckbox()) {
        _ui->confCheckBoxSize->hide();
        _ui->confSpinBox->hide();
        _ui->confTraillingSizeLabel->hide();
    }

    setupVirtualFileText();
    // Virtual files are preselected only in this mode; in the others the option is labelled
    // experimental and left for the user to choose.
    if (bestAvailableVfsMode() == Vfs::WindowsCfApi)
        setRadioChecked(_ui->rVirtualFileSync);
}

FernwoldAdvancedSetupPage::~FernwoldAdvancedSetupPage() = default;

// Also restores the normal label after adaptVirtualFileOption has replaced it with an explanation.
void FernwoldAdvancedSetupPage::setupVirtualFileText()
{
    _ui->rVirtualFileSync->setText(tr("Use &virtual files instead of downloading content immediately %1")
                                       .arg(bestAvailableVfsMode() == Vfs::WindowsCfApi ? QString() : tr("(experimental)")));
}

void FernwoldAdvancedSetupPage::setupCustomization()
{
    WizardLook::showSetupBranding(_ui->topLabel, _ui->bottomLabel);
    WizardLook::styleHintLabel(_filePathLabel);
    WizardLook::styleHintLabel(_ui->lFreeSpace);
    WizardLook::styleHintLabel(_ui->lSyncEverythingSizeLabel);
    WizardLook::styleHintLabel(_ui->lSelectiveSyncSizeLabel);
    WizardLook::styleHintLabel(_ui->serverAddressLabel);
}

// The wizard rereads this on completeChanged(), so code that changes either flag has to emit that
// signal afterwards, or the buttons keep their old state.
bool FernwoldAdvancedSetupPage::isComplete() const
{
    return !_checking && _localFolderValid;
}

// QWizard calls this whenever the page is reached with Next, so errors and size labels of an
// earlier visit are dropped first. The proposed folder has to be stored in the wizard before
// updateStatus() runs, which reads it back through chosenLocalFolder().
void FernwoldAdvancedSetupPage::initializePage()
{
    WizardLook::prepareErrorLabel(_ui->errorLabel);

    // Hiding the button also switches off adaptVirtualFileOption, which returns early while the
    // button is not visible.
    if (!Theme::instance()->showVirtualFilesOption() || bestAvailableVfsMode() == Vfs::Off) {
        _ui->rVirtualFileSync->hide();
        _ui->wSyncStrategy->removeItem(_ui->lVirtualFileSync);
    }

    _checking = false;
    _setupError.clear();
    _ui->lSelectiveSyncSizeLabel->clear();
    _ui->lSyncEverythingSizeLabel->clear();

    // Proposes a folder that does not exist yet, or the configured one
    // even when it exists.
    if (auto *folderMan = FolderMan::instance()) {
        const QString overrideLocalDir = ConfigFile().overrideLocalDir();
        QString goodLocalFolder;
        if (overrideLocalDir.isEmpty()) {
            goodLocalFolder = folderMan->findGoodPathForNewSyncFolder(
                _wizard->property("localFolder").toString(), serverUrl(), FolderMan::RequireFreshPath);
        } else {
            goodLocalFolder = folderMan->findGoodPathForNewSyncFolder(overrideLocalDir, serverUrl(), FolderMan::AllowExistingPath);
        }
        _wizard->setProperty("localFolder", goodLocalFolder);
    }

    updateStatus();

    // Connect is what the user most likely wants next.
    QTimer::singleShot(0, this, [this] {
        // Runs from the event loop, when the wizard has finished switching pages and its own focus
        // handling can no longer override this.
        if (auto *button = wizard() ? wizard()->button(QWizard::FinishButton) : nullptr)
            button->setFocus();
    });

    // The answer arrives in slotQuotaRetrieved, which repeats the space check; until then the
    // check works with the _rSize held so far.
    auto *quotaJob = new PropfindJob(_wizard->account(), _remoteFolder, this);
    quotaJob->setProperties(QList<QByteArray>() << QByteArray(XmlNamespaces::vy) + ":size");
    connect(quotaJob, &PropfindJob::result, this, &FernwoldAdvancedSetupPage::slotQuotaRetrieved);
    quotaJob->start();

    // A list holding just "/" leaves everything out. slotSelectiveSyncClicked compares against
    // exactly this list when its dialog is cancelled, so the two have to stay the same. The dialog
    // opens from the event loop, after the rest of this method has set up the page.
    if (Theme::instance()->wizardSelectiveSyncDefaultNothing()) {
        _selectiveSyncBlacklist = QStringList(QStringLiteral("/"));
        setRadioChecked(_ui->rSelectiveSync);
        QTimer::singleShot(0, this, &FernwoldAdvancedSetupPage::slotSelectiveSyncClicked);
    }

    // Loads the saved limits; validatePage writes them back, but only when everything is to be
    // synced.
    ConfigFile cfgFile;
    const auto newFolderLimit = cfgFile.newBigFolderSizeLimit();
    _ui->confCheckBoxSize->setChecked(newFolderLimit.first);
    _ui->confSpinBox->setValue(int(newFolderLimit.second));
    _ui->confCheckBoxExternal->setChecked(cfgFile.confirmExternalStorage());

    fetchUserAvatar();
    setUserInformation();
    customizeStyle();

    // The cast is needed because button() returns a QAbstractButton, which has no setDefault().
    if (auto *nextButton = qobject_cast<QPushButton *>(_wizard->button(QWizard::NextButton)))
        nextButton->setDefault(true);

    if (Theme::instance()->forceOverrideServerUrl()) {
        // Deferred so that the wizard is not accepted while it is still entering the page. The
        // connection is made before accept() is called, so an automatic accept also clears both
        // overrides.
        QTimer::singleShot(0, this, [this] {
            connect(_wizard, &QDialog::accepted, _wizard, [] {
                ConfigFile cfg;
                cfg.setOverrideServerUrl(QString());
                cfg.setOverrideLocalDir(QString());
            });
            if (!ConfigFile().overrideLocalDir().isEmpty())
                _wizard->accept();
        });
    }
}

// The application icon is set first and replaced only by an avatar that really arrives, so a
// failed request or a null image leaves the icon in place.
void FernwoldAdvancedSetupPage::fetchUserAvatar()
{
    const AccountPtr account = _wizard->account();
    // The icon and the avatar take the same place: the label is sized for it.
    constexpr int shownSize = 32;
    _ui->lServerIcon->setPixmap(Theme::instance()->applicationIcon().pixmap(shownSize));
    const int avatarSize = Theme::isHidpi() ? 64 : 32;
    auto *avatarJob = new AvatarJob(account, account->davUser(), avatarSize, this);
    avatarJob->setTimeout(20 * 1000);
    connect(avatarJob, &AvatarJob::avatarPixmap, this, [this](const QImage &avatarImage) {
        if (avatarImage.isNull())
            return;
        // A server may answer with a larger picture than asked for: it is
        // scaled to the label, sharp on a high-density screen too.
        const qreal ratio = _ui->lServerIcon->devicePixelRatioF();
        const QImage avatar = AvatarJob::makeCircularAvatar(avatarImage)
                                  .scaled(QSize(shownSize, shownSize) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QPixmap pixmap = QPixmap::fromImage(avatar);
        // On a screen with ratio 2 the picture was scaled to 64 by 64 pixels; this makes it cover
        // 32 by 32 on the page instead of twice that.
        pixmap.setDevicePixelRatio(ratio);
        _ui->lServerIcon->setPixmap(pixmap);
    });
    avatarJob->start();
}

void FernwoldAdvancedSetupPage::setUserInformation()
{
    const AccountPtr account = _wizard->account();
    const QUrl url(account->url().toString());
    if (url.isValid())
        setServerAddressLabelUrl(url);
    _ui->userNameLabel->setText(account->davDisplayName());
}

void FernwoldAdvancedSetupPage::setServerAddressLabelUrl(const QUrl &url)
{
    // For https, 5 + 3 = 8 characters are cut and the rest of the address remains. This relies on
    // the scheme being followed by "://".
    const QString prettyUrl = url.toString().mid(url.scheme().size() + 3); // + "://"
    _ui->serverAddressLabel->setText(prettyUrl);
}

// Builds the address that FolderMan's path checks receive: what the user entered, parsed
// leniently, plus the login name. DecodedMode takes the name literally, so a percent sign in it is
// not read as the start of an escape.
QUrl FernwoldAdvancedSetupPage::serverUrl() const
{
    const QString urlString = _wizard->enteredServerUrl();
    QUrl url(urlString, QUrl::TolerantMode);
    if (const auto *creds = _wizard->getCredentials())
        url.setUserName(creds->user(), QUrl::DecodedMode);
    return url;
}

// Picks the size for the free-space check: the whole remote folder when everything is synced,
// otherwise the last estimate from the selection dialog.
qint64 FernwoldAdvancedSetupPage::remoteSizeForCheck() const
{
    return _ui->rSyncEverything->isChecked() ? _rSize : _rSelectedSize;
}

// Recomputes what depends on the local folder: its validity, the resolution choices, the free
// space and the error shown. It has to run after a change of the "localFolder" property, as the
// page otherwise keeps judging the previous folder.
void FernwoldAdvancedSetupPage::updateStatus()
{
    const QString locFolder = chosenLocalFolder();

    _pathError.clear();
    if (auto *folderMan = FolderMan::instance()) {
        const auto result = folderMan->checkPathValidityForNewFolder(locFolder, serverUrl());
        _pathError = result.second;
        // A path that is already synced does not block the page: its message is shown, yet the
        // folder counts as valid.
        _localFolderValid = _pathError.isEmpty() || result.first == FolderMan::PathAlreadySynced;
    } else {
        _localFolderValid = false;
    }

    QString t;
    setLocalFolderPushButtonPath(locFolder);

    // An empty path and "/" both stand for the whole account, so no particular remote folder is
    // named.
    if (_remoteFolder.isEmpty() || _remoteFolder == QLatin1String("/")) {
        t.clear();
    } else {
        t = tr("%1 folder \"%2\" is synced to local folder \"%3\"")
                .arg(Utility::escape(Theme::instance()->appName()), Utility::escape(_remoteFolder),
                    Utility::escape(QDir::toNativeSeparators(locFolder)));
        _ui->rSyncEverything->setText(tr("Sync the folder \"%1\"").arg(_remoteFolder));
    }

    // Hidden entries are not listed: a folder holding only dot files
    // counts as empty. A refused folder (the home folder, "/") offers no
    // resolution: erasing it is never a choice.
    const bool dirNotEmpty = !QDir(locFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty();
    const bool offerResolution = dirNotEmpty && _localFolderValid;
    // When there is nothing to resolve, the choice goes back to keeping local files, since the
    // user can no longer see or change it.
    if (offerResolution)
        t += tr("Warning: The local folder is not empty. Pick a resolution!");
    else
        _ui->rKeepLocal->setChecked(true);
    setResolutionGuiVisible(offerResolution);

    const QString lfreeSpaceStr = Utility::octetsToString(availableLocalSpace());
    _ui->lFreeSpace->setText(tr("%1 free space", "%1 gets replaced with the size and a matching unit. Example: 3 MB or 5 GB").arg(lfreeSpaceStr));

    _ui->syncModeLabel->setText(t);
    // The height is read after setText(), so the label fits the text it has just been given.
    _ui->syncModeLabel->setFixedHeight(_ui->syncModeLabel->sizeHint().height());

    showFolderError();
    emit completeChanged();
}

// Three kinds of error share one label, and the first present wins: what Connect reported, then
// missing space, then the path. A path error therefore appears only once the space suffices.
void FernwoldAdvancedSetupPage::showFolderError()
{
    if (!_setupError.isEmpty()) {
        showError(_setupError);
        return;
    }
    const QString spaceError = checkLocalSpace(remoteSizeForCheck());
    showError(spaceError.isEmpty() ? _pathError : spaceError);
}

void FernwoldAdvancedSetupPage::setResolutionGuiVisible(bool value)
{
    _ui->syncModeLabel->setVisible(value);
    _ui->rKeepLocal->setVisible(value);
    _ui->cbSyncFromScratch->setVisible(value);
}

void FernwoldAdvancedSetupPage::startSpinner()
{
    _ui->resultLayout->setEnabled(true);
    _progressIndi->setVisible(true);
    _progressIndi->startAnimation();
}

void FernwoldAdvancedSetupPage::stopSpinner()
{
    _ui->resultLayout->setEnabled(false);
    _progressIndi->setVisible(false);
    _progressIndi->stopAnimation();
}

// Both initializePage and slotSelectFolder write this property, and the page keeps no copy of its
// own that could differ from it.
QString FernwoldAdvancedSetupPage::chosenLocalFolder() const
{
    return _wizard ? _wizard->property("localFolder").toString() : QString();
}


// Asks for the same choice as validatePage does before it saves the limit: the limit matters only
// when everything is synced.
bool FernwoldAdvancedSetupPage::asksBeforeBigFolders() const
{
    return _ui->rSyncEverything->isChecked() && _ui->confCheckBoxSize->isChecked();
}

bool FernwoldAdvancedSetupPage::virtualFilesChosen() const
{
    return _ui->rVirtualFileSync->isChecked();
}

// An empty name keeps the present remote folder. To affect the size request, this has to be called
// before initializePage, which already uses _remoteFolder.
void FernwoldAdvancedSetupPage::presetRemoteFolder(const QString &folder)
{
    if (!folder.isEmpty())
        _remoteFolder = folder;
}

// Ends a failed Connect: the text is kept in _setupError, so later calls of updateStatus show it
// again, and _checking is lowered so the user can retry. An empty string hides the label
// altogether, without looking for space or path errors.
void FernwoldAdvancedSetupPage::setErrorString(const QString &err)
{
    _setupError = err;
    if (err.isEmpty())
        showError(QString());
    else
        showFolderError();
    _checking = false;
    emit completeChanged();
}

void FernwoldAdvancedSetupPage::showError(const QString &err)
{
    _error = err;
    if (err.isEmpty()) {
        _ui->errorLabel->setVisible(false);
    } else {
        _ui->errorLabel->setVisible(true);
        _ui->errorLabel->setText(err);
    }
}

// Takes two passes. The first starts the creation of the folders and returns false, which keeps
// the wizard on this page; once markFoldersCreated has set _created, a later call returns true and
// lets the wizard continue.
bool FernwoldAdvancedSetupPage::validatePage()
{
    if (_ui->rVirtualFileSync->isChecked()) {
        const auto availability = Vfs::checkAvailability(chosenLocalFolder());
        if (!availability) {
            auto *msg = new QMessageBox(QMessageBox::Warning, tr("Virtual files are not available for the selected folder"),
                availability.error(), QMessageBox::Ok, this);
            msg->setObjectName(QStringLiteral("virtualFilesUnavailableBox"));
            msg->setAttribute(Qt::WA_DeleteOnClose);
            // open() returns at once instead of waiting for an answer, and the box deletes itself
            // when closed. Nothing has been started at this point, so the user can pick another
            // folder or option.
            msg->open();
            return false;
        }
    }

    if (_created) {
        _checking = false;
        emit completeChanged();
        stopSpinner();
        return true;
    }

    // This has to come before _checking is raised, because setErrorString() lowers that flag
    // itself.
    setErrorString(QString());
    _checking = true;
    startSpinner();
    emit completeChanged();

    // The limits concern a full sync only, so the other choices leave the saved values untouched.
    if (_ui->rSyncEverything->isChecked()) {
        ConfigFile cfgFile;
        cfgFile.setNewBigFolderSizeLimit(_ui->confCheckBoxSize->isChecked(), _ui->confSpinBox->value());
        cfgFile.setConfirmExternalStorage(_ui->confCheckBoxExternal->isChecked());
    }

    // Flag and spinner are set before the signal, because a directly connected receiver may report
    // back through markFoldersCreated() or setErrorString() before emit returns. Setting them
    // afterwards would leave the page waiting for ever.
    emit createLocalAndRemoteFolders(chosenLocalFolder(), _remoteFolder);
    return false;
}

// Reports success for createLocalAndRemoteFolders. It does not advance the wizard; it only makes
// the next validatePage() call pass.
void FernwoldAdvancedSetupPage::markFoldersCreated()
{
    _checking = false;
    _created = true;
    stopSpinner();
    emit completeChanged();
}

// A folder that does not exist yet cannot be measured, so for one inside the home directory the
// home directory is measured instead. The result is -1 when the volume is unknown or not ready,
// which checkLocalSpace treats as too little space even for a size of 0.
qint64 FernwoldAdvancedSetupPage::availableLocalSpace() const
{
    QString localDir = chosenLocalFolder();
    const QString homeDir = QDir::homePath();
    if (!QFileInfo::exists(localDir) && localDir.contains(homeDir))
        localDir = homeDir;
    const QStorageInfo storage(QDir::toNativeSeparators(localDir));
    if (!storage.isValid() || !storage.isReady())
        return -1;
    return storage.bytesAvailable();
}

// The size has to be strictly smaller than the free space: 5 GB needed with exactly 5 GB free
// gives the error. The result is only a text to show; isComplete() does not depend on it.
QString FernwoldAdvancedSetupPage::checkLocalSpace(qint64 remoteSize) const
{
    return (remoteSize < availableLocalSpace()) ? QString() : tr("There isn't enough free space in the local folder!");
}

// Cancelling the file dialog returns an empty string, which keeps the present folder and any error
// that Connect reported.
void FernwoldAdvancedSetupPage::slotSelectFolder()
{
    const QString dir = QFileDialog::getExistingDirectory(nullptr, tr("Local Sync Folder"), QDir::homePath(), QFileDialog::ShowDirsOnly);
    if (!dir.isEmpty()) {
        // What Connect reported was about the folder chosen before.
        _setupError.clear();
        // This comes before updateStatus() because it may switch to syncing everything, and that
        // changes the size the space check uses.
        adaptVirtualFileOption(dir);
        _wizard->setProperty("localFolder", dir);
        updateStatus();
    }

    showFolderError();
    _checking = false;
    emit completeChanged();
}

// For a drive root the option is disabled, its label gives the reason and syncing everything is
// selected. Choosing a subfolder afterwards enables the option again but does not select it.
void FernwoldAdvancedSetupPage::adaptVirtualFileOption(const QString &path)
{
    if (!_ui->rVirtualFileSync->isVisible())
        return;
    if (Utility::isPathWindowsDrivePartitionRoot(path)) {
        _ui->rVirtualFileSync->setText(tr("Virtual files are not supported for Windows partition roots as local folder. "
                                          "Please choose a valid subfolder under drive letter."));
        setRadioChecked(_ui->rSyncEverything);
        _ui->rVirtualFileSync->setEnabled(false);
    } else {
        setupVirtualFileText();
        _ui->rVirtualFileSync->setEnabled(true);
    }
}

void FernwoldAdvancedSetupPage::setLocalFolderPushButtonPath(const QString &path)
{
    _filePathLabel->setText(QDir::toNativeSeparators(path));
}

// The dialog starts from the current list of left-out folders and reports back when it finishes.
// Accepting takes over the new list. Cancelling changes something only while the list is the
// preset "/", which is then exchanged for the dialog's old list; otherwise the earlier selection
// stands.
void FernwoldAdvancedSetupPage::slotSelectiveSyncClicked()
{
    const AccountPtr acc = _wizard->account();
    auto *dlg = new SelectiveSyncDialog(acc, _remoteFolder, _selectiveSyncBlacklist, this);
    dlg->setAttribute(Qt::WA_DeleteOnClose);

    connect(dlg, &SelectiveSyncDialog::finished, this, [this, dlg] {
        const int result = dlg->result();
        bool updateBlacklist = false;

        if (result == QDialog::Accepted) {
            _selectiveSyncBlacklist = dlg->createBlackList();
            updateBlacklist = true;
        } else if (result == QDialog::Rejected && _selectiveSyncBlacklist == QStringList(QStringLiteral("/"))) {
            _selectiveSyncBlacklist = dlg->oldBlackList();
            updateBlacklist = true;
        }

        if (updateBlacklist) {
            // An empty list leaves nothing out, which equals syncing everything, so the else
            // branch checks that option instead.
            if (!_selectiveSyncBlacklist.isEmpty()) {
                _ui->rSelectiveSync->blockSignals(true);
                setRadioChecked(_ui->rSelectiveSync);
                _ui->rSelectiveSync->blockSignals(false);
                // The estimate of the selection is what the free-space check
                // measures while something is left out.
                const auto s = dlg->estimatedSize();
                _rSelectedSize = s;
                if (s > 0)
                    _ui->lSelectiveSyncSizeLabel->setText(tr("(%1)").arg(Utility::octetsToString(s)));
                else
                    _ui->lSelectiveSyncSizeLabel->clear();
            } else {
                setRadioChecked(_ui->rSyncEverything);
                _ui->lSelectiveSyncSizeLabel->clear();
            }
        }
        updateStatus();
    });
    dlg->open();
}

// After another option was set through setRadioChecked, this button is not checkable, so a click
// leaves it unchecked and only asks the question. Agreeing then checks it; declining leaves the
// previous option in place, and a click while it is already checked asks nothing.
void FernwoldAdvancedSetupPage::slotVirtualFileSyncClicked()
{
    if (!_ui->rVirtualFileSync->isChecked()) {
        FernwoldWizard::askExperimentalVirtualFilesFeature(this, [this](bool enable) {
            if (!enable)
                return;
            setRadioChecked(_ui->rVirtualFileSync);
        });
    }
}

// The radio button is set before the error is refreshed, because the space check now has to
// compare with the whole remote size instead of the selection.
void FernwoldAdvancedSetupPage::slotSyncEverythingClicked()
{
    _ui->lSelectiveSyncSizeLabel->clear();
    setRadioChecked(_ui->rSyncEverything);
    _selectiveSyncBlacklist.clear();

    showFolderError();
}

void FernwoldAdvancedSetupPage::slotQuotaRetrieved(const QVariantMap &result)
{
    // A reply without the property counts as 0 bytes. A double holds whole byte counts exactly up
    // to 2^53, about 9 PB.
    _rSize = qint64(result.value(QStringLiteral("size")).toDouble());
    _ui->lSyncEverythingSizeLabel->setText(tr("(%1)").arg(Utility::octetsToString(_rSize)));

    updateStatus();
}

void FernwoldAdvancedSetupPage::setRadioChecked(QRadioButton *radio)
{
    // A not checkable button unchecks itself; the selective and the
    // virtual-file buttons become checked only through their own flows.
    radio->setCheckable(true);
    // setChecked() has no effect on a button that is not checkable, hence the order.
    radio->setChecked(true);

    // Choosing rSyncEverything makes both other buttons uncheckable, while rSyncEverything itself
    // stays checkable, so a plain click can select it at any time.
    if (radio != _ui->rSelectiveSync)
        _ui->rSelectiveSync->setCheckable(false);
    if (radio != _ui->rVirtualFileSync)
        _ui->rVirtualFileSync->setCheckable(false);
}

void FernwoldAdvancedSetupPage::slotStyleChanged()
{
    customizeStyle();
}

// Used on entering the page and again after a style change, because the spinner colour and the
// icons are picked from the palette in force at that moment.
void FernwoldAdvancedSetupPage::customizeStyle()
{
    if (_progressIndi) {
        const auto isDarkBackground = Theme::isDarkColor(palette().window().color());
        _progressIndi->setColor(isDarkBackground ? Qt::white : Qt::black);
    }
    styleSyncLogo();
    styleLocalFolderLabel();
}

void FernwoldAdvancedSetupPage::styleSyncLogo()
{
    const auto syncArrowIcon = Theme::createColorAwareIcon(QStringLiteral(":/client/theme/sync-arrow.svg"), palette());
    _ui->syncLogoLabel->setPixmap(syncArrowIcon.pixmap(QSize(50, 50)));
}

void FernwoldAdvancedSetupPage::styleLocalFolderLabel()
{
    const auto backgroundColor = palette().window().color();
    // Only the branded icon is chosen by background colour; the standard one is the same on light
    // and dark.
    const auto folderIconFileName = Theme::instance()->isBranded()
        ? Theme::hidpiFileName(QStringLiteral("folder.png"), backgroundColor)
        : Theme::hidpiFileName(QStringLiteral(":/client/theme/colored/folder.png"));
    _ui->lLocal->setPixmap(QPixmap(folderIconFileName));
}

} // namespace VYC
