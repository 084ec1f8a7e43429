#pragma once

#include <QObject>
#include <QTimer>
#include <QSet>
#include <QUrl>

#include <optional>

#include "accountstate.h"
#include "folder.h"

namespace VYC {

class ProgressInfo;

// What the tray window's status band shows for the current account: synced,
// syncing (with progress), paused, offline, warnings or errors, from the
// folders' last results, their progress reports and the connection. The
// band creates one for itself. GUI thread only.
class SyncStatusSummary : public QObject
{
    Q_OBJECT

    Q_PROPERTY(double syncProgress READ syncProgress NOTIFY syncProgressChanged)
    Q_PROPERTY(QUrl syncIcon READ syncIcon NOTIFY syncIconChanged)
    Q_PROPERTY(bool syncing READ syncing NOTIFY syncingChanged)
    Q_PROPERTY(QString syncStatusString READ syncStatusString NOTIFY syncStatusStringChanged)
    Q_PROPERTY(QString syncStatusDetailString READ syncStatusDetailString NOTIFY syncStatusDetailStringChanged)

public:
    explicit SyncStatusSummary(QObject *parent = nullptr);

    double syncProgress() const { return _progress; }
    QUrl syncIcon() const { return _syncIcon; }
    bool syncing() const { return _isSyncing; }
    QString syncStatusString() const { return _syncStatusString; }
    QString syncStatusDetailString() const { return _syncStatusDetailString; }

signals:
    void syncProgressChanged();
    void syncIconChanged();
    void syncingChanged();
    void syncStatusStringChanged();
    void syncStatusDetailStringChanged();

public slots:
    // Follows the current user's account afresh.
    void load();

private:
    void setAccountState(const AccountStatePtr &state);
    void trackProgress(const Folder::Map &map);
    void onFolderSyncStateChanged(const Folder *folder);
    void onFolderProgressInfo(const ProgressInfo &progress);
    void showPendingProgress();
    void resetFromAccountState();
    void offlineStateChanged();
    QString offlineText() const;
    void markFolderAsError(const Folder *folder);
    void markFolderAsSuccess(const Folder *folder);
    bool folderErrors() const { return !_foldersWithErrors.isEmpty(); }
    bool folderError(const Folder *folder) const;
    void showFolderWithErrors();

    void setSyncProgress(double value);
    void setSyncIcon(const QUrl &value);
    void setSyncing(bool value);
    void setSyncStatusString(const QString &value);
    void setSyncStatusDetailString(const QString &value);

    AccountStatePtr _accountState;
    QSet<QString> _foldersWithErrors;
    QUrl _syncIcon;
    double _progress = 1.0;
    bool _isSyncing = false;
    QString _syncStatusString;
    QString _syncStatusDetailString;

    // A run reports its progress many times a second; the band shows it at
    // most every progressIntervalMs (the first report at once, the latest of
    // those that follow at the interval's end), and a pending report is shown
    // before any change of the run's state.
    static constexpr int progressIntervalMs = 200;
    struct ProgressFigures {
        qint64 completedSize = 0;
        qint64 totalSize = 0;
        qint64 currentFile = 0;
        qint64 totalFileCount = 0;
        double percent = 0;
        bool trustEta = false;
        quint64 eta = 0;
    };
    void showProgress(const ProgressFigures &figures);
    std::optional<ProgressFigures> _pendingProgress;
    QTimer _progressTimer;
};

} // namespace VYC
