#pragma once

#include <QObject>
#include <QTimer>
#include <QUrl>

#include <chrono>

// Runs the background update check: first 3 s after start, then every
// update-check interval of the settings. Child of the application object.
namespace VYC {

class UpdaterScheduler : public QObject
{
    Q_OBJECT
public:
    // firstCheckDelay: when the first check runs (tests shorten it).
    explicit UpdaterScheduler(QObject *parent, std::chrono::milliseconds firstCheckDelay = std::chrono::milliseconds(3000));

signals:
    void updaterAnnouncement(const QString &title, const QString &msg, const QUrl &webUrl);
    void requestRestart();

private slots:
    void slotTimerFired();

private:
    QTimer _updateCheckTimer;
};

} // namespace VYC
