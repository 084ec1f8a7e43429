#pragma once

#include "updateinfo.h"
#include "updater.h"

#include <QTimer>

#include <chrono>

class QNetworkReply;

// The update check against the maker's endpoint: asks it, keeps one
// download state with a text for the settings window, and announces a newer
// version. Child of nothing; lives on the GUI thread.
namespace VYC {

class AccessManager;

class VYUpdater : public Updater
{
    Q_OBJECT
public:
    enum DownloadState {
        Unknown = 0,
        CheckingServer,
        UpToDate,
        Downloading,
        DownloadComplete,
        DownloadFailed,
        DownloadTimedOut,
        UpdateOnlyAvailableThroughSystem
    };
    Q_ENUM(DownloadState)

    explicit VYUpdater(const QUrl &url);

    void setUpdateUrl(const QUrl &url) { _updateUrl = url; }
    QUrl updateUrl() const { return _updateUrl; }
    void checkForUpdate() override;
    QString statusString(Qt::TextFormat format = Qt::PlainText) const;
    DownloadState downloadState() const { return _state; }
    UpdateInfo updateInfo() const { return _updateInfo; }

    // The check's watchdog (30 s); tests shorten it.
    void setCheckTimeout(std::chrono::milliseconds timeout) { _checkTimeout = timeout; }

signals:
    void downloadStateChanged();
    void newUpdateAvailable(const QString &header, const QString &message, const QUrl &webUrl);
    void requestRestart();

public slots:
    virtual void slotStartInstaller() = 0;
    void backgroundCheckForUpdate() override;
    void slotOpenUpdateUrl();

protected:
    virtual void versionInfoArrived(const UpdateInfo &info) = 0;
    void setDownloadState(DownloadState state);
    AccessManager *accessManager() const { return _accessManager; }
    UpdateInfo _updateInfo;

private slots:
    void slotVersionInfoArrived();
    void slotTimedOut();

private:
    QUrl _updateUrl;
    DownloadState _state = Unknown;
    AccessManager *_accessManager;
    QTimer _timeoutWatchdog;
    std::chrono::milliseconds _checkTimeout { 30000 };
};

} // namespace VYC
