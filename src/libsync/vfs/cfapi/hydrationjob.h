#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include "account.h"

class QJsonDocument;
class QLocalSocket;

namespace VYC {

class GETFileJob;
class PrivateLocalServer;
class SyncJournalDb;
class VfsCfApi;

// One on-demand hydration: listens on two private local servers named by
// the request id (data, and "<id>:cancellation"), downloads the file into
// the data connection as the system's callback reads it, and records the
// outcome in the journal when finalised. Owned by its VfsCfApi, GUI thread.
class HydrationJob : public QObject
{
    Q_OBJECT
public:
    enum Status {
        Success = 0,
        Error,
        Cancelled,
    };
    Q_ENUM(Status)

    explicit HydrationJob(QObject *parent = nullptr);
    ~HydrationJob() override;

    void setAccount(const AccountPtr &account) { _account = account; }
    void setRemotePath(const QString &remotePath) { _remotePath = remotePath; }
    void setLocalPath(const QString &localPath) { _localPath = localPath; }
    void setJournal(SyncJournalDb *journal) { _journal = journal; }
    void setRequestId(const QString &requestId) { _requestId = requestId; }
    void setFolderPath(const QString &folderPath) { _folderPath = folderPath; }
    void setIsEncryptedFile(bool isEncrypted) { _isEncryptedFile = isEncrypted; }
    void setE2eMangledName(const QString &name) { _e2eMangledName = name; }
    // The placeholder's size: content of any other length fails the job.
    void setFileSize(qint64 size) { _fileSize = size; }

    QString requestId() const { return _requestId; }
    QString folderPath() const { return _folderPath; }
    Status status() const { return _status; }
    bool isFinished() const { return _finished; }

    void start();
    void cancel();
    // Ends a job whose callback gave up before reading it, as an error.
    void abort();
    void finalize(VfsCfApi *vfs);

signals:
    void finished(VYC::HydrationJob *job);

private:
    bool openServer(PrivateLocalServer *server, const QString &name);
    void onNewConnection();
    void onCancellationServerNewConnection();
    void handleNewConnection();
    void handleNewConnectionForEncryptedFile();
    void slotCheckFolderId(const QByteArray &folderId);
    void slotFolderIdError();
    void slotCheckFolderEncryptedMetadata(const QJsonDocument &json);
    void slotFolderEncryptedMetadataError(const QByteArray &fileId, int httpReturnCode);
    void onGetFinished();
    void emitFinished(Status status);
    void updateChoke();

    AccountPtr _account;
    QString _remotePath;
    QString _localPath;
    SyncJournalDb *_journal = nullptr;
    bool _isCancelled = false;
    QString _requestId;
    QString _folderPath;
    bool _isEncryptedFile = false;
    QString _e2eMangledName;
    PrivateLocalServer *_transferDataServer = nullptr;
    PrivateLocalServer *_signalServer = nullptr;
    QLocalSocket *_transferDataSocket = nullptr;
    QLocalSocket *_signalSocket = nullptr;
    QPointer<GETFileJob> _job;
    qint64 _fileSize = -1;
    qint64 _bytesReceived = 0;
    // Encrypted files: set once the content's tag was checked and matched.
    bool _tagVerified = false;
    bool _metadataRequested = false;
    Status _status = Success;
    bool _finished = false;
    bool _choked = false;
};

}
