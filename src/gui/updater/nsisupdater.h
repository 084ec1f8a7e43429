#pragma once

#include "vyupdater.h"

#include <QTemporaryFile>

#include <memory>

// The updater that downloads the installer into the configuration folder
// and starts it at the next program start. On this platform the installer
// is never run: the user is offered the update's web page instead.
namespace VYC {

class NSISUpdater : public VYUpdater
{
    Q_OBJECT
public:
    explicit NSISUpdater(const QUrl &url);
    ~NSISUpdater() override;

    bool handleStartup() override;

public slots:
    void slotStartInstaller() override;

protected:
    void versionInfoArrived(const UpdateInfo &info) override;

private slots:
    void slotDownloadFinished();
    void slotWriteFile();

private:
    bool announceDownloadedUpdate();
    bool updateSucceeded() const;
    void showNewVersionDialog(const UpdateInfo &info);
    void showUpdateFailedDialog(const QString &targetVersion);
    void wipeUpdateData();

    std::unique_ptr<QTemporaryFile> _file;
    QString _targetFile;
};

} // namespace VYC
