/*
 * Each job handles its chunks one after another: start() launches an inner QKeychain job for one
 * entry, and the slot on its finished signal either launches the next or ends the run through
 * emitFinished(). _chunkCount is both the number of chunks handled so far and the number of the
 * next one, and chunkKey() turns it into an entry name, so writing, reading and deleting agree on
 * where a chunk lives. exec() wraps the same path in runToEnd(), which waits in a local event
 * loop. Callers that use start() must connect to finished beforehand, as it can be emitted before
 * start() returns.
 */
#include "creds/keychainchunk.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLoggingCategory>

#include "account.h"
#include "creds/abstractcredentials.h"
#include "theme.h"

Q_LOGGING_CATEGORY(lcKeychainChunk, "skarvelin.sync.credentials.keychainchunk", QtInfoMsg)

namespace VYC {
namespace KeychainChunk {

namespace {

// The hook lives in a function-local static, created on first use, and is returned by reference so
// that the setter replaces the very object startInner() tests.
std::function<void(QKeychain::Job *)> &innerJobHook()
{
    static std::function<void(QKeychain::Job *)> hook;
    return hook;
}

// Every inner job starts here, so the test hook sees each one.
void startInner(QKeychain::Job *job)
{
    if (innerJobHook())
        innerJobHook()(job);
    job->start();
}

// Used by the constructors without an account. With application name "app" and key "proxy" the
// first entry is "app_proxy" and the third "app_proxy.2". Keys of account jobs stay unprefixed,
// because chunkKey() combines them with the account's URL instead.
QString prefixedKey(const QString &key)
{
    return QCoreApplication::applicationName() + QLatin1Char('_') + key;
}

// Runs a started job's local event loop unless it already finished inside
// start(). Auto-delete is held back meanwhile so the caller can still read
// the result when this returns; the deletion follows from the event loop.
template <typename J>
void runToEnd(J *job, bool &finishedFlag)
{
    const bool autoDelete = job->autoDelete();
    job->setAutoDelete(false);
    QEventLoop loop;
    // Connected before start(), since the job may finish at any time from then on.
    QObject::connect(job, &J::finished, &loop, &QEventLoop::quit);
    job->start();
    // A quit() that arrives before exec() has no effect, so entering the loop after the job has
    // finished would wait forever. The flag is a reference to the job's own _finished and
    // therefore shows what happened inside start().
    if (!finishedFlag)
        loop.exec();
    job->setAutoDelete(autoDelete);
    if (autoDelete)
        job->deleteLater();
}

} // namespace

void setInnerJobHookForTests(std::function<void(QKeychain::Job *)> hook)
{
    innerJobHook() = std::move(hook);
}

Job::Job(QObject *parent)
    : QObject(parent)
    , _serviceName(Theme::instance()->appName())
{
}

Job::~Job()
{
    _chunkCount = 0;
    _chunkBuffer.clear();
}

QString Job::textData() const
{
    // The chunks are joined before they are decoded, so a multi-byte character split between two
    // entries comes out whole. The bytes "ab", zero, "cd" give the text "ab", while binaryData()
    // still returns all five.
    const int end = _chunkBuffer.indexOf('\0');
    return QString::fromUtf8(end < 0 ? _chunkBuffer : _chunkBuffer.left(end));
}

// Chunk 0 uses the plain key, so a value that fits one entry has no suffix; chunk 3 of "key" is
// "key.3". With an account, the name is combined with its URL and, if withAccountId is set, its
// id. Changing this scheme would make stored values unreachable.
QString Job::chunkKey(int n, bool withAccountId) const
{
    const QString name = n == 0 ? _key : _key + QLatin1Char('.') + QString::number(n);
    if (!_account)
        return name;
    return AbstractCredentials::keychainKey(_account->url().toString(), name, withAccountId ? _account->id() : QString());
}

// Runs after finished has been emitted and still reads a member, so a slot connected to finished
// must not delete the job directly; deleteLater() is fine.
void Job::finishedDone()
{
    if (_autoDelete)
        deleteLater();
}

// Write

WriteJob::WriteJob(const QString &key, const QByteArray &data, QObject *parent)
    : Job(parent)
{
    _key = prefixedKey(key);
    _chunkBuffer = data;
}

// The account is kept as a plain pointer and asked for its URL and id at each chunk, so it has to
// outlive the job.
WriteJob::WriteJob(Account *account, const QString &key, const QByteArray &data, QObject *parent)
    : Job(parent)
{
    _account = account;
    _key = key;
    _chunkBuffer = data;
}

void WriteJob::start()
{
    _error = QKeychain::NoError;
    _errorString.clear();
    _finished = false;

    // finished is emitted inside start() here, as it is for a value that is too long; runToEnd()
    // checks its flag for such cases.
    if (_chunkBuffer.isEmpty()) {
        emitFinished();
        return;
    }

    // Cutting a value short and calling it stored would lose it silently.
    if (_chunkBuffer.size() > ChunkSize * MaxChunks) {
        // Exactly 20480 bytes still fit the ten entries; 20481 end here, before an inner job
        // exists.
        _error = QKeychain::OtherError;
        _errorString = tr("The value of %1 bytes is too long for the keychain (at most %2 bytes)")
                           .arg(_chunkBuffer.size())
                           .arg(ChunkSize * MaxChunks);
        qCWarning(lcKeychainChunk) << "Refusing to write" << _key << ":" << _errorString;
        _chunkBuffer.clear();
        emitFinished();
        return;
    }

    _chunkCount = 0;
    writeNextChunk();
}

bool WriteJob::exec()
{
    runToEnd(this, _finished);
    if (_error != QKeychain::NoError) {
        qCWarning(lcKeychainChunk) << "WritePasswordJob failed with" << _errorString;
        return false;
    }
    return true;
}

// Cuts the next chunk off the front of the buffer and stores it. A value of 5000 bytes becomes
// entries 0, 1 and 2 with 2048, 2048 and 904 bytes; the fourth call finds the buffer empty and
// starts removing at chunk 3. The buffer is used up on the way, so binaryData() is empty after a
// successful write.
void WriteJob::writeNextChunk()
{
    if (_chunkBuffer.isEmpty()) {
        // Every chunk of the new value is stored; what is left of an
        // earlier, longer value goes now.
        _deleteCount = _chunkCount;
        deleteLeftoverChunk();
        return;
    }

    const QByteArray chunk = _chunkBuffer.left(ChunkSize);
    _chunkBuffer.remove(0, chunk.size());
    const int n = _chunkCount++;

    auto *job = new QKeychain::WritePasswordJob(_serviceName, this);
    job->setInsecureFallback(_insecureFallback);
    job->setKey(chunkKey(n, true));
    job->setBinaryData(chunk);
    connect(job, &QKeychain::Job::finished, this, &WriteJob::slotWriteJobDone);
    startInner(job);
}

void WriteJob::slotWriteJobDone(QKeychain::Job *incomingJob)
{
    _error = incomingJob->error();
    _errorString = incomingJob->errorString();
    // The deletion waits for the event loop, so the key can still be read for the log message
    // below.
    incomingJob->deleteLater();
    if (_error != QKeychain::NoError) {
        // Nothing of the old value was removed yet: a write that fails at
        // its first chunk leaves the stored value as it was.
        qCWarning(lcKeychainChunk) << "Error while writing" << incomingJob->key() << "chunk" << _errorString;
        _chunkBuffer.clear();
        emitFinished();
        return;
    }
    writeNextChunk();
}

void WriteJob::deleteLeftoverChunk()
{
    // After a value of three chunks the entries 3 to 9 are cleared in turn; a value that fills all
    // ten has nothing to clear and finishes at once.
    if (_deleteCount >= MaxChunks) {
        emitFinished();
        return;
    }
    auto *job = new QKeychain::DeletePasswordJob(_serviceName, this);
    job->setInsecureFallback(_insecureFallback);
    job->setKey(chunkKey(_deleteCount, true));
    connect(job, &QKeychain::Job::finished, this, &WriteJob::slotDeleteJobDone);
    startInner(job);
}

void WriteJob::slotDeleteJobDone(QKeychain::Job *incomingJob)
{
    // A gap left by an earlier failed write may hide chunks further up, so
    // every chunk key past the new value is cleared, not only the next one.
    const auto error = incomingJob->error();
    const QString errorString = incomingJob->errorString();
    incomingJob->deleteLater();
    // A missing entry counts as removed. _error keeps the NoError of the last write, so such gaps
    // are not reported to the caller.
    if (error != QKeychain::NoError && error != QKeychain::EntryNotFound) {
        // A chunk left behind would be read as the tail of the new value.
        _error = error;
        _errorString = errorString;
        qCWarning(lcKeychainChunk) << "Error while removing the rest of the old value of" << incomingJob->key() << ":"
                                   << errorString;
        emitFinished();
        return;
    }
    ++_deleteCount;
    deleteLeftoverChunk();
}

void WriteJob::emitFinished()
{
    // Set before the signal, so that runToEnd() knows the job has ended even when this happens
    // inside start().
    _finished = true;
    emit finished(this);
    finishedDone();
}

// Read

ReadJob::ReadJob(const QString &key, QObject *parent)
    : Job(parent)
{
    _key = prefixedKey(key);
}

ReadJob::ReadJob(Account *account, const QString &key, bool keychainMigration, QObject *parent)
    : Job(parent)
{
    _account = account;
    _key = key;
    _keychainMigration = keychainMigration;
}

void ReadJob::start()
{
    _chunkCount = 0;
    _chunkBuffer.clear();
    _error = QKeychain::NoError;
    _errorString.clear();
    _finished = false;
    readChunk();
}

bool ReadJob::exec()
{
    runToEnd(this, _finished);
    // The buffer may hold the chunks read before a failure, and exec() discards them. Users of the
    // finished signal get no such clearing and must check error() before they use the data.
    if (_error != QKeychain::NoError) {
        _chunkCount = 0;
        _chunkBuffer.clear();
        // A missing value also returns false, but error() tells it apart from a real failure.
        if (_error != QKeychain::EntryNotFound)
            qCWarning(lcKeychainChunk) << "ReadPasswordJob failed with" << _errorString;
        return false;
    }
    return true;
}

void ReadJob::readChunk()
{
    auto *job = new QKeychain::ReadPasswordJob(_serviceName, this);
    job->setInsecureFallback(_insecureFallback);
    job->setKey(chunkKey(_chunkCount, !_keychainMigration));
    connect(job, &QKeychain::Job::finished, this, &ReadJob::slotReadJobDone);
    startInner(job);
}

void ReadJob::slotReadJobDone(QKeychain::Job *incomingJob)
{
    auto *readJob = qobject_cast<QKeychain::ReadPasswordJob *>(incomingJob);
    incomingJob->deleteLater();

    // An entry that exists but is empty ends the run too. Its error is NoError, so the job
    // succeeds with whatever was read before it.
    if (readJob && readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        _chunkBuffer.append(readJob->binaryData());
        ++_chunkCount;
        // After key.9 the run ends without asking for another entry, and a value that fills all
        // ten entries is still a success.
        if (_chunkCount < MaxChunks) {
            readChunk();
            return;
        }
        qCWarning(lcKeychainChunk) << "Maximum chunk count for" << incomingJob->key() << "reached, ignoring after"
                                   << MaxChunks;
    } else {
        // A missing entry after the first one is the normal end of a run.
        if (!(incomingJob->error() == QKeychain::EntryNotFound && _chunkCount > 0)) {
            _error = incomingJob->error();
            _errorString = incomingJob->errorString();
            qCWarning(lcKeychainChunk) << "Unable to read" << incomingJob->key() << "chunk" << _chunkCount
                                       << _errorString;
        }
    }
    emitFinished();
}

void ReadJob::emitFinished()
{
    _finished = true;
    emit finished(this);
    finishedDone();
}

// Delete

DeleteJob::DeleteJob(const QString &key, QObject *parent)
    : Job(parent)
{
    _key = prefixedKey(key);
}

DeleteJob::DeleteJob(Account *account, const QString &key, bool keychainMigration, QObject *parent)
    : Job(parent)
{
    _account = account;
    _key = key;
    _keychainMigration = keychainMigration;
}

void DeleteJob::start()
{
    _chunkCount = 0;
    _error = QKeychain::NoError;
    _errorString.clear();
    _finished = false;
    deleteChunk();
}

bool DeleteJob::exec()
{
    runToEnd(this, _finished);
    if (_error != QKeychain::NoError) {
        _chunkCount = 0;
        if (_error != QKeychain::EntryNotFound)
            qCWarning(lcKeychainChunk) << "DeletePasswordJob failed with" << _errorString;
        return false;
    }
    return true;
}

void DeleteJob::deleteChunk()
{
    auto *job = new QKeychain::DeletePasswordJob(_serviceName, this);
    job->setInsecureFallback(_insecureFallback);
    job->setKey(chunkKey(_chunkCount, !_keychainMigration));
    connect(job, &QKeychain::Job::finished, this, &DeleteJob::slotDeleteJobDone);
    startInner(job);
}

void DeleteJob::slotDeleteJobDone(QKeychain::Job *incomingJob)
{
    incomingJob->deleteLater();
    // Deletes upwards until an entry is missing. For three chunks the fourth request meets
    // EntryNotFound with _chunkCount at 3, which is the normal end. If the first request already
    // finds nothing, the error is kept and exec() returns false.
    if (incomingJob->error() == QKeychain::NoError) {
        ++_chunkCount;
        if (_chunkCount < MaxChunks) {
            deleteChunk();
            return;
        }
        qCWarning(lcKeychainChunk) << "Maximum chunk count for" << incomingJob->key() << "reached, ignoring after"
                                   << MaxChunks;
    } else if (!(incomingJob->error() == QKeychain::EntryNotFound && _chunkCount > 0)) {
        _error = incomingJob->error();
        _errorString = incomingJob->errorString();
        qCWarning(lcKeychainChunk) << "Unable to delete" << incomingJob->key() << "chunk" << _chunkCount
                                   << _errorString;
    }
    emitFinished();
}

void DeleteJob::emitFinished()
{
    _finished = true;
    emit finished(this);
    finishedDone();
}

} // namespace KeychainChunk
} // namespace VYC
