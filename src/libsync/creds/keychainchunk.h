#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

#include <qt5keychain/keychain.h>

#include "syncexport.h"

namespace VYC {

class Account;

// Stores one value of up to 20480 bytes in the keychain as a run of entries
// of at most 2048 bytes each (key, key.1 ... key.9), reads a run back into
// one value and deletes it. Each job is used once, asynchronously (start,
// then finished) or synchronously (exec, which spins a local event loop).
// Jobs live on the thread that created them and delete themselves after
// finished unless auto-delete is switched off.
namespace KeychainChunk {

// The size of one keychain entry and the number of entries a value may use.
constexpr int ChunkSize = 2048;
constexpr int MaxChunks = 10;

// Called with every inner keychain job just before it starts; tests use it
// to make the keychain fail at a chosen step. Empty by default.
SYNC_EXPORT void setInnerJobHookForTests(std::function<void(QKeychain::Job *)> hook);

class SYNC_EXPORT Job : public QObject
{
    Q_OBJECT
public:
    explicit Job(QObject *parent = nullptr);
    ~Job() override;

    QKeychain::Error error() const { return _error; }
    QString errorString() const { return _errorString; }

    QByteArray binaryData() const { return _chunkBuffer; }
    // The value as UTF-8 text, up to its first zero byte.
    QString textData() const;

    bool insecureFallback() const { return _insecureFallback; }
    bool autoDelete() const { return _autoDelete; }
    void setAutoDelete(bool autoDelete) { _autoDelete = autoDelete; }

protected:
    // The keychain key of chunk number n of this job's value.
    QString chunkKey(int n, bool withAccountId) const;
    void finishedDone();

    QString _serviceName;
    Account *_account = nullptr;
    QString _key;
    bool _insecureFallback = false;
    bool _autoDelete = true;
    bool _keychainMigration = false;

    QKeychain::Error _error = QKeychain::NoError;
    QString _errorString;

    int _chunkCount = 0;
    QByteArray _chunkBuffer;
};

// Writes a value. The new chunks are written first, over the old ones; only
// then are the chunks of an earlier, longer value removed, so that a shorter
// value never inherits the tail of a longer one and a write that fails at
// its first chunk keeps the stored value. A value that needs more than
// MaxChunks entries is refused with an error and nothing is touched.
class SYNC_EXPORT WriteJob : public Job
{
    Q_OBJECT
public:
    WriteJob(const QString &key, const QByteArray &data, QObject *parent = nullptr);
    WriteJob(Account *account, const QString &key, const QByteArray &data, QObject *parent = nullptr);

    void start();
    // Runs the job to its end; true when it succeeded.
    bool exec();

signals:
    void finished(VYC::KeychainChunk::WriteJob *job);

private slots:
    void slotDeleteJobDone(QKeychain::Job *incomingJob);
    void slotWriteJobDone(QKeychain::Job *incomingJob);

private:
    void writeNextChunk();
    void deleteLeftoverChunk();
    void emitFinished();

    int _deleteCount = 0;
    bool _finished = false;
};

class SYNC_EXPORT ReadJob : public Job
{
    Q_OBJECT
public:
    explicit ReadJob(const QString &key, QObject *parent = nullptr);
    // keychainMigration: read the entries of the older form without the account id.
    ReadJob(Account *account, const QString &key, bool keychainMigration, QObject *parent = nullptr);

    void start();
    bool exec();

signals:
    void finished(VYC::KeychainChunk::ReadJob *job);

private slots:
    void slotReadJobDone(QKeychain::Job *incomingJob);

private:
    void readChunk();
    void emitFinished();

    bool _finished = false;
};

class SYNC_EXPORT DeleteJob : public Job
{
    Q_OBJECT
public:
    explicit DeleteJob(const QString &key, QObject *parent = nullptr);
    DeleteJob(Account *account, const QString &key, bool keychainMigration, QObject *parent = nullptr);

    void start();
    bool exec();

signals:
    void finished(VYC::KeychainChunk::DeleteJob *job);

private slots:
    void slotDeleteJobDone(QKeychain::Job *incomingJob);

private:
    void deleteChunk();
    void emitFinished();

    bool _finished = false;
};

} // namespace KeychainChunk
} // namespace VYC
