#pragma once

#include "vyupdater.h"

// The updater of this platform: a newer version is announced with its web
// page (an https address only), where the user gets it; nothing is
// downloaded and no installer ever runs, so no attempt is recorded and the
// program never quits for an update.
namespace VYC {

class NSISUpdater : public VYUpdater
{
    Q_OBJECT
public:
    explicit NSISUpdater(const QUrl &url);

    bool handleStartup() override;

public slots:
    void slotStartInstaller() override;

protected:
    void versionInfoArrived(const UpdateInfo &info) override;

private:
    void showNewVersionDialog(const UpdateInfo &info);
    void wipeUpdateData();
};

} // namespace VYC
