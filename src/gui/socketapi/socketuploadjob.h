#pragma once

#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QStringList>
#include <QTemporaryDir>

namespace VYC {

class AccountState;
class MkColJob;
class SocketApiJobV2;
class SyncEngine;
class SyncJournalDb;

// Uploads the files of a local directory that match a pattern into a new
// server folder, outside every synchronised folder, with a journal of its
// own that is thrown away afterwards. Lives until its request has replied;
// GUI thread. An upload whose account is removed or signed out ends at
// once: nothing more of it reaches the server, and the caller is answered.
class SocketUploadJob : public QObject
{
    Q_OBJECT
public:
    explicit SocketUploadJob(const QSharedPointer<SocketApiJobV2> &job);
    ~SocketUploadJob() override;

    void start();

private:
    void slotRunFinished(bool ok);
    // Ends the upload where it stands: the folder creation and the engine
    // with every request they still have out go now.
    void abandon();


    QSharedPointer<SocketApiJobV2> _apiJob;
    QString _localPath;
    QString _remotePath;
    QString _pattern;
    // Private (mode 0700) and removed with everything in it: the journal
    // and its companion files leave nothing behind.
    QTemporaryDir _tmp;
    SyncJournalDb *_db = nullptr;
    SyncEngine *_engine = nullptr;
    QPointer<AccountState> _accountState;
    QPointer<MkColJob> _mkcol;
    bool _abandoned = false;
    QStringList _syncedFiles;
    int _failedItems = 0;
};

} // namespace VYC
