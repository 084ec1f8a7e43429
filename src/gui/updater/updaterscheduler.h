#pragma once

#include <QObject>
#include <QTimer>
#include <QUrl>

// Runs the background update check: first 3 s after start, then every
// update-check interval of the settings. Child of the application object.
namespace VYC {

class UpdaterScheduler : public QObject
{
    Q_OBJECT
public:
    explicit UpdaterScheduler(QObject *parent);

signals:
    void updaterAnnouncement(const QString &title, const QString &msg, const QUrl &webUrl);
    void requestRestart();

private slots:
    void slotTimerFired();

private:
    QTimer _updateCheckTimer;
};

} // namespace VYC
