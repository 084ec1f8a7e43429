#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <chrono>

namespace VYC {

// Files a run could not sync because another program held them: checked
// now and then, and each one handed back once its lock is gone. Owned by
// the folder manager; GUI thread only.
class LockWatcher : public QObject
{
    Q_OBJECT
public:
    // The check interval; tests pass a short one.
    explicit LockWatcher(QObject *parent = nullptr, std::chrono::milliseconds interval = std::chrono::seconds(20));

    // Watches path until a check finds it unlocked; each path once.
    void addFile(const QString &path);
    QSet<QString> watchedFiles() const { return _watchedPaths; }

signals:
    void fileUnlocked(const QString &path);

private slots:
    void checkFiles();

private:
    QSet<QString> _watchedPaths;
    QTimer _timer;
};

} // namespace VYC
