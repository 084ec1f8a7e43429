#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>

#include "accountstate.h"
#include "syncfileitem.h"

class QNetworkReply;

namespace VYC {

class Folder;

// One request of an edit-locally link: checks the link and lets the server
// confirm its token, finds the synchronised folder that holds the file,
// brings that one file up to date, locks it when the server offers locking
// and opens it in the desktop's application for it. Every failure shows a
// message box (and an activity row) and ends the job with error; success
// ends with finished. Owned by EditLocallyManager; GUI thread, except the
// open itself, which runs on a worker of the global thread pool.
class EditLocallyJob : public QObject
{
    Q_OBJECT
public:
    EditLocallyJob(const QString &userId, const QString &relPath, const QString &token, QObject *parent = nullptr);
    ~EditLocallyJob() override;

    static Folder *folderForRemoteFile(const QString &relPath, const QString &userId);
    static QString withLeadingSlash(const QString &path);
    // Whole minutes from now until the lock ends; 0 when it has ended.
    static int minutesUntilLockExpires(qint64 lockTime, qint64 lockTimeout);

    QString pathInFolder() const;
    QString parentPathInFolder() const;
    bool hasUsableParentItem() const;
    bool eraseBlacklistRecordForItem();
    bool parentNeedsSync();

    // How long the job waits for a step that depends on something outside
    // it (a busy folder's end, the file's item in a run, a lock answer)
    // before it gives up with an error; a run's progress starts the wait
    // anew. Tests shorten it.
    static std::chrono::milliseconds waitLimit();
    static void setWaitLimit(std::chrono::milliseconds limit);

signals:
    void error(const QString &message, const QString &informativeText);
    void finished();
    void callShowError(const QString &message, const QString &informativeText);

public slots:
    void startSetup();
    void startEditLocally();

private slots:
    void fetchRemoteFileParentInfo();
    void startSyncBeforeOpening();
    void startTokenRemoteCheck();
    void proceedWithSetup();
    void findAfolderAndConstructPaths();

    void showError(const QString &message, const QString &informativeText);
    void showErrorNotification(const QString &message, const QString &informativeText) const;
    void showErrorMessageBox(const QString &message, const QString &informativeText) const;

    void remoteTokenCheckResultReceived(int statusCode);
    void slotItemDiscovered(const VYC::SyncFileItemPtr &item);
    void slotItemCompleted(const VYC::SyncFileItemPtr &item);

    void slotLsColJobFinishedWithError(QNetworkReply *reply);
    void slotDirectoryListingIterated(const QString &name, const QMap<QString, QString> &properties);

    void processLocalItem();
    void openFile();
    void lockFile();
    void fileAlreadyLocked();
    void fileLockSuccess(const VYC::SyncFileItemPtr &item);
    void fileLockError(const QString &errorMessage);
    void fileLockProcedureComplete(const QString &notificationTitle, const QString &notificationMessage, bool success);
    void disconnectFolderSignals();

private:
    // The tray's busy dialog: at most one, named once the file is known.
    void showBusyDialog(const QString &fileName) const;
    void closeBusyDialog() const;
    // Has the folder manager run the folder now with the discovery limited
    // to the one file; onRunEnded runs when that run ends.
    void runSingleItemSync(const std::function<void()> &onRunEnded);
    // Until the account is connected its credentials may not be read from
    // the keychain yet: a token check sent then goes without them, is
    // refused, and may even be taken for refused credentials.
    void waitForConnectedAccount();
    void startWaiting();
    void stopWaiting();
    void slotWaitTimedOut();
    // Takes back what the job did to the folder when it ends early: its
    // interrupted run is scheduled again.
    void resumeInterruptedSync();

    bool _tokenAccepted = false;
    bool _resumeFolderSyncAfterOpen = false;

    AccountStatePtr _accountState;
    QString _userId;
    QString _relPath;
    QString _relativePathToRemoteRoot;
    QString _parentPath;
    QString _token;
    SyncFileItemPtr _fileParentItem;
    QString _fileName;
    QString _localFilePath;
    QPointer<Folder> _folderForFile;

    QMetaObject::Connection _folderFinishedConnection;
    QMetaObject::Connection _accountConnection;
    bool _waitingForAccount = false;
    QList<QMetaObject::Connection> _lockConnections;

    // The single-item run: the folder's own start and end, and the
    // engine's item signals.
    QList<QMetaObject::Connection> _runConnections;
    QMetaObject::Connection _discoveredConnection;
    QMetaObject::Connection _completedConnection;
    QTimer _waitTimer;
    bool _ended = false;
};

} // namespace VYC
