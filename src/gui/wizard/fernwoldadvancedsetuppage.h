#pragma once

#include <QStringList>
#include <QWizardPage>

namespace VYC {

class FernwoldWizard;

// Page 6 of the setup wizard, the last one. The folder choice and its
// requests come with the advanced setup page's own work; until then the
// page only keeps what the wizard hands it.
class FernwoldAdvancedSetupPage : public QWizardPage
{
    Q_OBJECT
public:
    explicit FernwoldAdvancedSetupPage(FernwoldWizard *wizard);

    int nextId() const override { return -1; }
    void setErrorString(const QString &error) { _error = error; }
    QString errorString() const { return _error; }
    void markFoldersCreated() {}
    void presetRemoteFolder(const QString &folder);
    QString remoteFolder() const { return _remoteFolder; }
    QString chosenLocalFolder() const;
    QStringList chosenBlacklist() const { return {}; }
    bool asksBeforeBigFolders() const { return false; }
    bool virtualFilesChosen() const { return false; }

public slots:
    void slotStyleChanged() {}

signals:
    void createLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder);

private:
    FernwoldWizard *_wizard;
    QString _remoteFolder;
    QString _error;
};

} // namespace VYC
