#pragma once

#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <QWizardPage>

#include <memory>

class QProgressIndicator;
class QRadioButton;

namespace Ui {
class FernwoldAdvancedSetupPage;
}

namespace VYC {

class ElidedLabel;
class FernwoldWizard;

// Page 6 of the setup wizard, the last one: who is logged in where, the
// local folder of the first synchronised folder with its free space, the
// remote size, and how to synchronise (everything, a selection, virtual
// files). Connect asks the controller to prepare both folders; the wizard
// then reads the choices through the getters. Owned by the wizard; GUI
// thread.
class FernwoldAdvancedSetupPage : public QWizardPage
{
    Q_OBJECT
public:
    explicit FernwoldAdvancedSetupPage(FernwoldWizard *wizard);
    ~FernwoldAdvancedSetupPage() override;

    bool isComplete() const override;
    void initializePage() override;
    int nextId() const override { return -1; }
    bool validatePage() override;

    QString chosenLocalFolder() const;
    QStringList chosenBlacklist() const { return _selectiveSyncBlacklist; }
    bool asksBeforeBigFolders() const;
    bool virtualFilesChosen() const;
    void presetRemoteFolder(const QString &folder);
    QString remoteFolder() const { return _remoteFolder; }
    void markFoldersCreated();
    QString errorString() const { return _error; }

signals:
    void createLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder);

public slots:
    // Connect's outcome, reported by the controller; empty before a new
    // try. It ends the check Connect started and stays shown until the
    // user tries again or picks another folder.
    void setErrorString(const QString &error);
    void slotStyleChanged();

private slots:
    void slotSelectFolder();
    void slotSyncEverythingClicked();
    void slotSelectiveSyncClicked();
    void slotVirtualFileSyncClicked();
    void slotQuotaRetrieved(const QVariantMap &result);

private:
    void setRadioChecked(QRadioButton *radio);
    void setupCustomization();
    void updateStatus();
    void startSpinner();
    void stopSpinner();
    QUrl serverUrl() const;
    qint64 availableLocalSpace() const;
    QString checkLocalSpace(qint64 remoteSize) const;
    void customizeStyle();
    void setServerAddressLabelUrl(const QUrl &url);
    void setLocalFolderPushButtonPath(const QString &path);
    void styleSyncLogo();
    void styleLocalFolderLabel();
    void setResolutionGuiVisible(bool value);
    void fetchUserAvatar();
    void setUserInformation();
    void setupVirtualFileText();
    void adaptVirtualFileOption(const QString &path);
    qint64 remoteSizeForCheck() const;
    // Connect's outcome when there is one, else the free-space error, else
    // what the folder check found: a refused folder always says why
    // Connect is greyed. Leaves a running check alone.
    void showFolderError();
    void showError(const QString &error);

    std::unique_ptr<::Ui::FernwoldAdvancedSetupPage> _ui;
    bool _checking = false;
    bool _created = false;
    bool _localFolderValid = false;
    // The folder check's message for the chosen folder, empty when fine.
    QString _pathError;
    // What Connect's last check reported, empty when nothing went wrong.
    // Answers that come in later (the remote size) leave it in place.
    QString _setupError;
    QProgressIndicator *_progressIndi;
    QString _remoteFolder;
    QStringList _selectiveSyncBlacklist;
    qint64 _rSize = -1;
    qint64 _rSelectedSize = -1;
    FernwoldWizard *_wizard;
    ElidedLabel *_filePathLabel;
    QString _error;
};

} // namespace VYC
