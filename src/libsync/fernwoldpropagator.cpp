#include "fernwoldpropagator.h"

#include <QDateTime>
#include <QLocale>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>


#include <algorithm>
#include <cmath>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "asserts.h"
#include "downloadsupport.h"
#include "filesystem.h"
#include "ondiskname.h"
#include "propagatedownload.h"
#include "propagateupload.h"
#include "propagateremotedelete.h"
#include "propagateremotemkdir.h"
#include "propagateremotemove.h"
#include "propagateuploadng.h"
#include "bulkpropagatorjob.h"
#include "propagatorjobs.h"
#include "syncengine.h"
#include "updatefiledropmetadatajob.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcPropagator, "skarvelin.sync.propagator", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDirectory, "skarvelin.sync.propagator.directory", QtInfoMsg)
Q_LOGGING_CATEGORY(lcRootDirectory, "skarvelin.sync.propagator.root.directory", QtInfoMsg)

namespace {

    // A number from the environment, or nothing when unset or not a number.
    Optional<qint64> envNumber(const char *name)
    {
        bool ok = false;
        const qint64 value = qEnvironmentVariable(name).toLongLong(&ok);
        if (!ok)
            return {};
        return value;
    }

    qint64 blacklistTimeMin()
    {
        static const qint64 value = [] {
            const auto env = envNumber("FERNWOLD_BLACKLIST_TIME_MIN");
            return qMax<qint64>(25, env ? *env : 25);
        }();
        return value;
    }

    qint64 blacklistTimeMax()
    {
        static const qint64 value = [] {
            const auto env = envNumber("FERNWOLD_BLACKLIST_TIME_MAX");
            const qint64 max = env && *env > 0 ? *env : 24 * 60 * 60;
            return qMax(max, blacklistTimeMin());
        }();
        return value;
    }

    QString parentPath(const QString &path)
    {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        return slash < 0 ? QString() : path.left(slash);
    }

    // A conflict copy's name carries a time, to the second, and an earlier
    // copy may hold that name already: the rename would then fail at every
    // run. The first of the names for `time`, the next second, and so on,
    // that is free (at `root`) or that `reuse` accepts.
    QString firstFreeCopyName(const std::function<QString(const QDateTime &)> &nameAt, const QDateTime &time,
        const QString &root, const std::function<bool(const QString &)> &reuse = {})
    {
        QString name = nameAt(time);
        for (int later = 1; later < 100; ++later) {
            const QString path = root + name;
            if (!FileSystem::fileExists(path) || (reuse && reuse(path)))
                break;
            name = nameAt(time.addSecs(later));
        }
        return name;
    }

} // namespace

qint64 freeSpaceLimit()
{
    static const qint64 value = [] {
        const auto env = envNumber("FERNWOLD_FREE_SPACE_BYTES");
        return env ? *env : qint64(250 * 1000 * 1000);
    }();
    return value;
}

qint64 criticalFreeSpaceLimit()
{
    static const qint64 value = [] {
        const auto env = envNumber("FERNWOLD_CRITICAL_FREE_SPACE_BYTES");
        qint64 limit = env ? *env : qint64(50 * 1000 * 1000);
        limit = qMin(limit, freeSpaceLimit());
        return limit > 0 ? limit : qint64(0);
    }();
    return value;
}

QString retryTimeText(qint64 secsSinceEpoch)
{
    // The text stays on show until the next run, which may be long after
    // this one: it names the time of the retry, not a count-down that would
    // be stale a minute later.
    const QDateTime retryTime = QDateTime::fromSecsSinceEpoch(secsSinceEpoch);
    const QLocale locale;
    return retryTime.date() == QDate::currentDate() ? locale.toString(retryTime.time(), QLocale::ShortFormat)
                                                    : locale.toString(retryTime, QLocale::ShortFormat);
}

SyncJournalErrorBlacklistRecord createBlacklistEntry(
    const SyncJournalErrorBlacklistRecord &old, const SyncFileItem &item, ErrorCategory category)
{
    SyncJournalErrorBlacklistRecord entry;
    entry._retryCount = old._retryCount + 1;
    entry._errorString = item._errorString;
    entry._lastTryModtime = item._modtime;
    entry._lastTryEtag = item._etag;
    entry._lastTryTime = QDateTime::currentSecsSinceEpoch();
    entry._renameTarget = item._renameTarget;
    entry._file = item._file;
    entry._requestId = item._requestId;

    // Each failure in a row waits five times longer before the next try.
    entry._ignoreDuration = old._ignoreDuration * 5;

    if (item._httpErrorCode == 403) {
        qCWarning(lcPropagator) << "Probably firewall error: " << item._httpErrorCode << ", blacklisting up to 1h only";
        entry._ignoreDuration = qMin(entry._ignoreDuration, qint64(60 * 60));
    } else if (item._httpErrorCode == 413 || item._httpErrorCode == 415) {
        qCWarning(lcPropagator) << "Fatal Error condition" << item._httpErrorCode << ", maximum blacklist ignore time!";
        entry._ignoreDuration = blacklistTimeMax();
    }

    entry._ignoreDuration = qBound(blacklistTimeMin(), entry._ignoreDuration, blacklistTimeMax());

    if (item._status == SyncFileItem::SoftError) {
        // Tracked so that a repeat escalates, but never suppressed.
        entry._ignoreDuration = 0;
    }

    if (item._httpErrorCode == 507)
        entry._errorCategory = SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage;
    else if (category == ErrorCategory::InsufficientLocalStorage)
        entry._errorCategory = SyncJournalErrorBlacklistRecord::InsufficientLocalStorage;

    return entry;
}

void blacklistUpdate(SyncJournalDb *journal, SyncFileItem &item, ErrorCategory category)
{
    const SyncJournalErrorBlacklistRecord oldEntry = journal->errorBlacklistEntry(item._file);

    const bool mayBlacklist = item._errorMayBeBlacklisted
        || ((item._status == SyncFileItem::NormalError || item._status == SyncFileItem::SoftError
                || item._status == SyncFileItem::DetailError)
            && item._httpErrorCode != 0);

    if (!mayBlacklist) {
        if (oldEntry.isValid())
            journal->wipeErrorBlacklistEntry(item._file);
        return;
    }

    const auto newEntry = createBlacklistEntry(oldEntry, item, category);
    journal->setErrorBlacklistEntry(newEntry);

    // A download held back for disk space is not tried before its retry
    // time, even when space is freed at once: its row says when that is.
    // The blacklist row keeps the bare text, which the skipped item of a
    // later run shows with its own note of the retry.
    if (category == ErrorCategory::InsufficientLocalStorage && newEntry._ignoreDuration > 0) {
        item._errorString = FernwoldPropagator::tr("%1 (trying again at %2)")
                                .arg(item._errorString, retryTimeText(newEntry._lastTryTime + newEntry._ignoreDuration));
    }

    if (item._hasBlacklistEntry && newEntry._ignoreDuration > 0) {
        item._status = SyncFileItem::BlacklistedError;
        qCInfo(lcPropagator) << "blacklisting " << item._file << " for " << newEntry._ignoreDuration
                             << ", retry count " << newEntry._retryCount;
        return;
    }

    if (item._status == SyncFileItem::SoftError && newEntry._retryCount > 1) {
        qCWarning(lcPropagator) << "escalating soft error on " << item._file << " to normal error, "
                                << item._httpErrorCode;
        item._status = SyncFileItem::NormalError;
    }
}

// ---------------------------------------------------------------------------
// PropagatorJob

PropagatorJob::PropagatorJob(FernwoldPropagator *propagator)
    : QObject(propagator)
{
}

FernwoldPropagator *PropagatorJob::propagator() const
{
    // Embedded composites have their directory as parent.
    QObject *p = parent();
    while (p) {
        if (auto prop = qobject_cast<FernwoldPropagator *>(p))
            return prop;
        p = p->parent();
    }
    return nullptr;
}

void PropagatorJob::abort(PropagatorJob::AbortType abortType)
{
    if (abortType == AbortType::Asynchronous)
        emit abortFinished();
}

ErrorCategory PropagatorJob::errorCategoryFromNetworkError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::NoError:
        return ErrorCategory::NoError;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
        return ErrorCategory::NetworkError;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
        return ErrorCategory::GenericError;
    }
    return ErrorCategory::NoError;
}

// ---------------------------------------------------------------------------
// PropagateItemJob

PropagateItemJob::PropagateItemJob(FernwoldPropagator *propagator, const SyncFileItemPtr &item)
    : PropagatorJob(propagator)
    , _parallelism(FullParallelism)
    , _item(item)
{
    // Jobs that lock encrypted folders must run one after another.
    if (_item->isEncrypted() || hasEncryptedAncestor())
        _parallelism = WaitForFinished;
}

PropagateItemJob::~PropagateItemJob()
{
    if (auto p = propagator())
        p->_activeJobList.removeAll(this);
}

bool PropagateItemJob::hasEncryptedAncestor() const
{
    auto p = propagator();
    if (!p || !p->account()->capabilities().clientSideEncryptionAvailable())
        return false;

    QStringList components = parentPath(_item->_file).split(QLatin1Char('/'));
    while (!components.isEmpty()) {
        const QString path = components.join(QLatin1Char('/'));
        SyncJournalFileRecord rec;
        if (!p->_journal->getFileRecord(path, &rec)) {
            qCWarning(lcPropagator) << "could not get file from local DB" << path;
        } else if (rec.isValid() && rec.isE2eEncrypted()) {
            return true;
        }
        components.removeLast();
    }
    return false;
}

bool PropagateItemJob::scheduleSelfOrChild()
{
    if (_state != NotYetStarted)
        return false;
    qCInfo(lcPropagator) << "Starting" << _item->_instruction << "propagation of" << _item->destination() << "by" << this;
    _state = Running;
    // Same thread, so this runs start() before returning.
    QMetaObject::invokeMethod(this, "start");
    return true;
}

void PropagateItemJob::done(SyncFileItem::Status statusArg, const QString &errorString, ErrorCategory category)
{
    if (_state == Finished) {
        qCCritical(lcPropagator) << "A job finished twice, the second result is dropped:" << _item->_file << statusArg
                                 << errorString;
        return;
    }
    _state = Finished;

    _item->_status = statusArg;

    if (_item->_isRestoration) {
        if (_item->_status == SyncFileItem::Success || _item->_status == SyncFileItem::Conflict) {
            _item->_status = SyncFileItem::Restoration;
        } else {
            _item->_errorString += tr("; Restoration Failed: %1").arg(errorString);
        }
    } else if (_item->_errorString.isEmpty()) {
        _item->_errorString = errorString;
    }

    auto p = propagator();
    if (p->_abortRequested
        && (_item->_status == SyncFileItem::NormalError || _item->_status == SyncFileItem::FatalError)) {
        // An abort must not blacklist files.
        _item->_status = SyncFileItem::SoftError;
    }

    switch (_item->_status) {
    case SyncFileItem::SoftError:
    case SyncFileItem::FatalError:
    case SyncFileItem::NormalError:
    case SyncFileItem::DetailError:
        blacklistUpdate(p->_journal, *_item, category);
        break;
    case SyncFileItem::FileLocked:
        // A lock is no error of the folder, which is finished with the ETag
        // it was listed with; the folders above must be listed again all
        // the same, or the change the lock held back is never fetched.
        p->_journal->schedulePathForRemoteDiscovery(_item->_file);
        break;
    case SyncFileItem::Success:
    case SyncFileItem::Restoration:
        if (_item->_hasBlacklistEntry) {
            p->_journal->wipeErrorBlacklistEntry(_item->_file);
            if (_item->_originalFile != _item->_file)
                p->_journal->wipeErrorBlacklistEntry(_item->_originalFile);
        }
        break;
    default:
        break;
    }

    if (_item->hasErrorStatus()) {
        qCWarning(lcPropagator) << "Could not complete propagation of" << _item->destination() << "by" << this
                                << "with status" << _item->_status << "and error:" << _item->_errorString;
    } else {
        qCInfo(lcPropagator) << "Completed propagation of" << _item->destination() << "by" << this << "with status"
                             << _item->_status;
    }

    emit p->itemCompleted(_item, category);
    emit finished(_item->_status);

    if (_item->_status == SyncFileItem::FatalError)
        p->abort();
}

void PropagateItemJob::slotRestoreJobFinished(SyncFileItem::Status status)
{
    QString msg;
    if (_restoreJob) {
        msg = _restoreJob->_item->_isRestoration ? _restoreJob->_item->_errorString : QString();
        _restoreJob->_item->_isRestoration = true;
        _restoreJob->_item->_errorString.clear();
    }

    if (status == SyncFileItem::Success || status == SyncFileItem::Conflict || status == SyncFileItem::Restoration) {
        done(SyncFileItem::SoftError, msg, ErrorCategory::GenericError);
    } else {
        done(status, tr("A file or folder was removed from a read only share, but restoring failed: %1").arg(msg),
            ErrorCategory::GenericError);
    }
}

// ---------------------------------------------------------------------------
// PropagatorCompositeJob

PropagatorCompositeJob::PropagatorCompositeJob(FernwoldPropagator *propagator)
    : PropagatorJob(propagator)
{
}

PropagatorCompositeJob::~PropagatorCompositeJob() = default;

void PropagatorCompositeJob::appendJob(PropagatorJob *job)
{
    job->setAssociatedComposite(this);
    _jobsToDo.append(job);
}

PropagatorJob::JobParallelism PropagatorCompositeJob::parallelism() const
{
    // A blocking job at the head of the list blocks the whole composite.
    if (!_jobsToDo.isEmpty())
        return _jobsToDo.first()->parallelism();
    if (!_runningJobs.isEmpty())
        return _runningJobs.first()->parallelism();
    return FullParallelism;
}

qint64 PropagatorCompositeJob::committedDiskSpace() const
{
    qint64 needed = 0;
    for (auto job : _runningJobs)
        needed += job->committedDiskSpace();
    return needed;
}

bool PropagatorCompositeJob::scheduleSelfOrChild()
{
    if (_state == Finished)
        return false;
    if (_state == NotYetStarted)
        _state = Running;

    // Copy: a sub-job may finish synchronously and change the list.
    const auto runningJobs = _runningJobs;
    for (auto runningJob : runningJobs) {
        if (runningJob->_state != Running)
            qCCritical(lcDirectory) << "ASSERT failure:" << "runningJob->_state == Running";
        if (possiblyRunNextJob(runningJob))
            return true;
        if (runningJob->parallelism() == WaitForFinished)
            return false;
    }

    while (_jobsToDo.isEmpty() && !_tasksToDo.empty()) {
        const SyncFileItemPtr nextTask = _tasksToDo.front();
        _tasksToDo.pop_front();
        const auto delayedBefore = propagator()->delayedTasks().size();
        if (PropagatorJob *job = propagator()->createJob(nextTask)) {
            appendJob(job);
            break;
        }
        // A small upload waits for the bulk request at the end; only a task
        // that nothing takes is worth a warning.
        if (propagator()->delayedTasks().size() == delayedBefore) {
            qCWarning(lcDirectory) << "Useless task found for file" << nextTask->destination() << "instruction"
                                   << nextTask->_instruction;
        }
    }

    if (!_jobsToDo.isEmpty()) {
        PropagatorJob *nextJob = _jobsToDo.first();
        _jobsToDo.remove(0);
        _runningJobs.append(nextJob);
        return possiblyRunNextJob(nextJob);
    }

    if (_jobsToDo.isEmpty() && _tasksToDo.empty() && _runningJobs.isEmpty()) {
        // Our parents may be walking their running jobs right now.
        QMetaObject::invokeMethod(this, "finalize", Qt::QueuedConnection);
    }
    return false;
}

bool PropagatorCompositeJob::possiblyRunNextJob(PropagatorJob *next)
{
    if (next->_state == NotYetStarted)
        connect(next, &PropagatorJob::finished, this, &PropagatorCompositeJob::slotSubJobFinished);
    return next->scheduleSelfOrChild();
}

void PropagatorCompositeJob::slotSubJobFinished(SyncFileItem::Status status)
{
    auto *subJob = static_cast<PropagatorJob *>(sender());
    ASSERT(subJob);

    subJob->deleteLater();
    const int index = _runningJobs.indexOf(subJob);
    ENFORCE(index >= 0, "a sub-job finished that is not running");
    _runningJobs.remove(index);

    if (status == SyncFileItem::FatalError || status == SyncFileItem::NormalError || status == SyncFileItem::SoftError
        || status == SyncFileItem::DetailError || status == SyncFileItem::BlacklistedError) {
        _lastErrorStatus = status;
    }

    if (!_jobsToDo.isEmpty() || !_tasksToDo.empty() || !_runningJobs.isEmpty()) {
        propagator()->scheduleNextJob();
    } else {
        finalize();
    }
}

void PropagatorCompositeJob::finalize()
{
    // A finalize queued while this composite was idle is stale when work
    // came in before it ran (the root hands its delayed uploads to the same
    // composite once it finished): finishing now would end the run under a
    // running upload. That work finishes the composite itself.
    if (_state == Finished || !_jobsToDo.isEmpty() || !_tasksToDo.empty() || !_runningJobs.isEmpty())
        return;
    _state = Finished;
    emit finished(_lastErrorStatus == SyncFileItem::NoStatus ? SyncFileItem::Success : _lastErrorStatus);
}

void PropagatorCompositeJob::abort(PropagatorJob::AbortType abortType)
{
    if (!_runningJobs.isEmpty()) {
        _pendingAborts = _runningJobs.size();
        const auto runningJobs = _runningJobs;
        for (auto j : runningJobs) {
            if (abortType == AbortType::Asynchronous) {
                connect(j, &PropagatorJob::abortFinished, this, &PropagatorCompositeJob::slotSubJobAbortFinished);
            }
            j->abort(abortType);
        }
    } else if (abortType == AbortType::Asynchronous) {
        emit abortFinished();
    }
}

void PropagatorCompositeJob::slotSubJobAbortFinished()
{
    if (--_pendingAborts == 0)
        emit abortFinished();
}

// ---------------------------------------------------------------------------
// PropagateDirectory

PropagateDirectory::PropagateDirectory(FernwoldPropagator *propagator, const SyncFileItemPtr &item)
    : PropagatorJob(propagator)
    , _item(item)
    , _firstJob(propagator->createJob(item))
    , _subJobs(propagator)
{
    // The embedded composite belongs to this directory, not to the
    // propagator's list of children that it deletes.
    _subJobs.setParent(this);
    if (_firstJob) {
        connect(_firstJob, &PropagatorJob::finished, this, &PropagateDirectory::slotFirstJobFinished);
        _firstJob->setAssociatedComposite(&_subJobs);
    }
    connect(&_subJobs, &PropagatorJob::finished, this, &PropagateDirectory::slotSubJobsFinished);
}

PropagateDirectory::~PropagateDirectory()
{
    delete _firstJob;
}

PropagatorJob::JobParallelism PropagateDirectory::parallelism() const
{
    // Wait for the directory's own job; then the children decide.
    if (_firstJob && _firstJob->parallelism() != FullParallelism)
        return WaitForFinished;
    return _subJobs.parallelism();
}

void PropagateDirectory::increaseAffectedCount()
{
    if (_firstJob)
        _firstJob->item()->_affectedItems++;
}

bool PropagateDirectory::scheduleSelfOrChild()
{
    if (_state == Finished)
        return false;
    if (_state == NotYetStarted)
        _state = Running;

    if (_firstJob && _firstJob->_state == NotYetStarted)
        return _firstJob->scheduleSelfOrChild();

    // No child may start before the directory itself exists.
    if (_firstJob && _firstJob->_state == Running)
        return false;

    return _subJobs.scheduleSelfOrChild();
}

void PropagateDirectory::abort(PropagatorJob::AbortType abortType)
{
    if (_firstJob)
        _firstJob->abort(AbortType::Synchronous);

    if (abortType == AbortType::Asynchronous) {
        connect(&_subJobs, &PropagatorJob::abortFinished, this, &PropagatorJob::abortFinished, Qt::UniqueConnection);
    }
    _subJobs.abort(abortType);
}

namespace {

// The server moved files into a folder that cannot exist here because its
// name clashes in case with a local entry. Their old local copies would stay
// behind for good, with journal rows that keep asking for the same move. The
// server still holds each file under its new name, so an unchanged old copy
// goes, as when the server moves a file out of what this side holds. A copy
// changed here since the last sync stays.
//
// Where the old copy of a moved entry is here: a rename found by discovery
// names it below what a folder above was renamed to here (the journal still
// knows it by the old name until that rename goes up); an entry that came
// along in a moved folder is named by its new place, so its old name holds.
// A folder above renamed earlier in this run, here or on the server, has
// taken it along to its new name since.
QString oldPlaceHere(FernwoldPropagator *p, const SyncFileItem &item, const QString &inside)
{
    return p->adjustRenamedPath(item._file.startsWith(inside) ? item._originalFile : item._file);
}

// Whether the file at local (absolute) is as a row recorded it, looked at
// through the tree's own folders.
bool fileAsRecorded(FernwoldPropagator *p, const QString &local, qint64 size, qint64 modtime)
{
    LocalTree::EntryType type = LocalTree::EntryType::Missing;
    if (!p->localTree().entryType(local, &type) || type != LocalTree::EntryType::File)
        return false;
    struct stat st {};
    QString error;
    const int fd = p->localTree().openFileForReading(local, &st, &error);
    if (fd < 0)
        return false;
    ::close(fd);
    return S_ISREG(st.st_mode) && st.st_size == size && (modtime <= 0 || st.st_mtime == modtime);
}

// Removes an old copy here of what the server holds elsewhere.
bool removeOldCopy(FernwoldPropagator *p, const QString &local)
{
    emit p->touchedFile(local);
    QString error;
    if (p->localTree().remove(local, &error))
        return true;
    qCWarning(lcDirectory) << "could not remove" << local << error;
    return false;
}

// The names a moved entry's rows may have: its old name, or where a folder
// rename of this run carried them.
QStringList rowNames(FernwoldPropagator *p, const SyncFileItem &item, const QString &here)
{
    QStringList names { item._originalFile };
    for (const QString &name : { p->adjustRenamedPath(item._originalFile), here }) {
        if (!names.contains(name))
            names.append(name);
    }
    return names;
}

// Entries whose old place is below handledBelow (a folder moved there whose
// old place was dealt with already) are left alone.
void dropFilesMovedIntoClashedFolder(
    FernwoldPropagator *p, const QString &folder, const PropagatorCompositeJob &jobs, const QString &handledBelow = QString())
{
    const QString inside = folder + QLatin1Char('/');
    const auto handled = [&handledBelow](const SyncFileItem &item) {
        return !handledBelow.isEmpty() && item._originalFile.startsWith(handledBelow + QLatin1Char('/'));
    };
    for (const auto &item : jobs._tasksToDo) {
        if (item->_instruction != QUARN_INSTRUCTION_RENAME || item->_direction != SyncFileItem::Down
            || item->isDirectory() || item->_originalFile.startsWith(inside) || handled(*item)) {
            continue;
        }
        const QString here = oldPlaceHere(p, *item, inside);
        SyncJournalFileRecord record;
        QString row;
        for (const QString &name : rowNames(p, *item, here)) {
            if (p->_journal->getFileRecord(name, &record) && record.isValid()) {
                row = name;
                break;
            }
        }
        if (row.isEmpty()) {
            // A folder above renamed here went up earlier in this run and
            // dropped the rows below its old name, this one among them: the
            // item still holds the size and time discovery took from it.
            if (item->_modtime <= 0)
                continue;
            record._fileSize = item->_size;
            record._modtime = item->_modtime;
        }
        const QString oldFile = p->fullLocalPath(here);
        if (!fileAsRecorded(p, oldFile, record._fileSize, record._modtime)) {
            qCInfo(lcDirectory) << "keeping" << item->_originalFile << "changed here; its server move into"
                                << folder << "cannot be followed";
            continue;
        }
        if (!removeOldCopy(p, oldFile))
            continue;
        qCInfo(lcDirectory) << "removed" << item->_originalFile << "moved on the server into clashing folder" << folder;
        if (!row.isEmpty())
            p->_journal->deleteFileRecord(row);
    }
    for (const auto *job : jobs._jobsToDo) {
        const auto *dir = qobject_cast<const PropagateDirectory *>(job);
        if (!dir)
            continue;
        dropFilesMovedIntoClashedFolder(p, folder, dir->_subJobs, handledBelow);
        // A folder moved there goes too once nothing is left in it: what
        // it held went above, or was moved elsewhere here. A folder still
        // holding something (a file changed or made here) stays.
        const SyncFileItemPtr &item = dir->_item;
        if (!item || item->_instruction != QUARN_INSTRUCTION_RENAME || item->_direction != SyncFileItem::Down
            || !item->isDirectory() || item->_originalFile.startsWith(inside) || handled(*item)) {
            continue;
        }
        const QString here = oldPlaceHere(p, *item, inside);
        const QString oldFolder = p->fullLocalPath(here);
        const auto deleteRows = [&] {
            for (const QString &name : rowNames(p, *item, here))
                p->_journal->deleteFileRecord(name, true);
        };
        QString error;
        if (!p->localTree().removeEmptyDirectory(oldFolder, &error)) {
            // What is left in it exists here only; the server holds the
            // moved folder without it. With the rows kept, every run would
            // ask for the same move and hold back what is left, so the rows
            // go: the next run takes the folder and its contents for new
            // here and sends them up under the old name.
            qCInfo(lcDirectory) << "keeping" << item->_originalFile << "as new here; its server move into" << folder
                                << "cannot be followed:" << error;
            deleteRows();
            p->_anotherSyncNeeded = true;
            continue;
        }
        emit p->touchedFile(oldFolder);
        qCInfo(lcDirectory) << "removed" << item->_originalFile << "moved on the server into clashing folder" << folder;
        deleteRows();
    }
}

// The server moved a folder onto a name that an entry here takes in
// another letter case: the folder stays at its old place here, and its rows
// there would ask for the same move at every run. As for files moved into a
// folder that cannot be made, what the server holds goes from there: each
// file unchanged since the last sync (read through the tree's own folders),
// then each folder left empty. What is left (written or made here) stays,
// and its rows go: the next run takes it for new here and sends it up under
// the old name. The server's folder comes down once the name is free.
void dropFolderMovedOntoClashingName(FernwoldPropagator *p, const SyncFileItem &folder, const PropagatorCompositeJob &jobs)
{
    // The rows are under the name the folder has here, or still under its
    // old name when no rename here in this run re-keyed them.
    const QString here = folder._file;
    QStringList keys { here };
    if (folder._originalFile != here)
        keys.append(folder._originalFile);
    QVector<QPair<SyncJournalFileRecord, QString>> below;
    for (const auto &key : qAsConst(keys)) {
        p->_journal->getFilesBelowPath(key.toUtf8(), [&below, &key, &here](const SyncJournalFileRecord &record) {
            const QString path = record.path();
            if (path.size() > key.size())
                below.append(qMakePair(record, here + path.mid(key.size())));
        });
    }

    const auto &vfs = p->syncOptions()._vfs;
    QVector<QPair<SyncJournalFileRecord, QString>> folders;
    for (const auto &entry : qAsConst(below)) {
        const SyncJournalFileRecord &record = entry.first;
        if (record.isDirectory()) {
            folders.append(entry);
            continue;
        }
        QString local = p->fullLocalPath(entry.second);
        bool unchanged = false;
        if (record._type == ItemTypeVirtualFile) {
            // Rows of such files may name them with their suffix already.
            if (vfs->mode() == Vfs::WithSuffix && !local.endsWith(vfs->fileSuffix()))
                local += vfs->fileSuffix();
            unchanged = vfs->isDehydratedPlaceholder(local);
        } else if (record._type == ItemTypeFile) {
            unchanged = fileAsRecorded(p, local, record._fileSize, record._modtime);
        }
        if (unchanged && removeOldCopy(p, local))
            p->_journal->deleteFileRecord(record.path());
    }
    // Deepest first, so that a folder emptied of folders goes too.
    std::sort(folders.begin(), folders.end(),
        [](const auto &a, const auto &b) { return a.second.size() > b.second.size(); });
    for (const auto &entry : qAsConst(folders)) {
        const QString local = p->fullLocalPath(entry.second);
        if (p->localTree().removeEmptyDirectory(local)) {
            emit p->touchedFile(local);
            p->_journal->deleteFileRecord(entry.first.path(), true);
        }
    }

    // Entries the server moved into the folder from elsewhere in this run.
    dropFilesMovedIntoClashedFolder(p, folder._renameTarget, jobs, folder._originalFile);

    const QString oldFolder = p->fullLocalPath(here);
    QString error;
    if (p->localTree().removeEmptyDirectory(oldFolder, &error)) {
        emit p->touchedFile(oldFolder);
        qCInfo(lcDirectory) << "removed" << here << "moved on the server onto clashing name" << folder._renameTarget;
    } else {
        qCInfo(lcDirectory) << "keeping" << here << "as new here; its server move onto" << folder._renameTarget
                            << "cannot be followed:" << error;
        p->_anotherSyncNeeded = true;
    }
    for (const auto &key : qAsConst(keys))
        p->_journal->deleteFileRecord(key, true);
}

} // namespace

void PropagateDirectory::slotFirstJobFinished(SyncFileItem::Status status)
{
    const auto *rename = qobject_cast<const PropagateLocalRename *>(_firstJob);
    const bool folderStayed = rename && rename->folderStaysOnItsFileSystem();
    _firstJob->deleteLater();
    _firstJob = nullptr;

    // The server moved the folder onto another file system here: as for a
    // clashing name, its old place gives up what the server holds
    // elsewhere now and keeps what was written here, which goes up; the
    // next run brings the folder down at its new place.
    if (folderStayed)
        dropFolderMovedOntoClashingName(propagator(), *_item, _subJobs);

    if (status == SyncFileItem::FileNameClash && _item->_direction == SyncFileItem::Down
        && _item->_instruction == QUARN_INSTRUCTION_NEW) {
        dropFilesMovedIntoClashedFolder(propagator(), _item->_file, _subJobs);
    }
    // Unless the entry in the way leaves in this run: the next run makes
    // the move.
    if (status == SyncFileItem::FileNameClash && _item->_direction == SyncFileItem::Down
        && _item->_instruction == QUARN_INSTRUCTION_RENAME && _item->isDirectory()
        && !propagator()->clashingEntryLeaves(_item->_renameTarget)) {
        dropFolderMovedOntoClashingName(propagator(), *_item, _subJobs);
    }

    if (status != SyncFileItem::Success && status != SyncFileItem::Restoration && status != SyncFileItem::Conflict) {
        if (_state != Finished) {
            // The rest of the tree must not run after this failure.
            abort(AbortType::Synchronous);
            _state = Finished;
            qCInfo(lcDirectory) << "PropagateDirectory::slotFirstJobFinished"
                                << "emit finished" << status;
            emit finished(status);
        }
        return;
    }

    propagator()->scheduleNextJob();
}

bool PropagateDirectory::deleteRecordsBelowOldName()
{
    auto p = propagator();
    // Removals inside that are still to come keep their records.
    p->carryRecordsOfRemovalsNotDone(_item->_originalFile);
    if (!p->_journal->deleteFileRecord(_item->_originalFile, true))
        return false;
    // A folder above the old name renamed here in this run re-keyed the
    // records below it, these among them, to below the name it gave; this
    // folder left it before, so they name nothing on either side.
    const QString carriedAlong = p->adjustRenamedPath(_item->_originalFile);
    if (carriedAlong != _item->_originalFile && carriedAlong != _item->_renameTarget
        && !_item->_renameTarget.startsWith(carriedAlong + QLatin1Char('/')))
        return p->_journal->deleteFileRecord(carriedAlong, true);
    return true;
}

void PropagateDirectory::slotSubJobsFinished(SyncFileItem::Status status)
{
    auto p = propagator();
    if (!_item->isEmpty() && status == SyncFileItem::Success) {
        // A renamed folder's old records go, every one below it as well.
        if (_item->_instruction == QUARN_INSTRUCTION_RENAME && _item->_originalFile != _item->_renameTarget) {
            if (!deleteRecordsBelowOldName()) {
                qCWarning(lcDirectory) << "could not delete file from local DB" << _item->_originalFile;
                _state = Finished;
                status = _item->_status = SyncFileItem::FatalError;
                _item->_errorString = tr("could not delete file %1 from local DB").arg(_item->_originalFile);
                qCInfo(lcDirectory) << "PropagateDirectory::slotSubJobsFinished"
                                    << "emit finished" << status;
                emit finished(status);
                return;
            }
        }

        if (_item->_instruction == QUARN_INSTRUCTION_NEW && _item->_direction == SyncFileItem::Down) {
            // The contents were written after the folder was created and
            // changed its time; give it the server's time now.
            if (_item->_modtime <= 0) {
                status = _item->_status = SyncFileItem::NormalError;
                _item->_errorString = tr("Error updating metadata due to invalid modification time");
                qCWarning(lcDirectory) << "Error writing to the database for file" << _item->_file;
            }
            p->localTree().setModTime(p->fullLocalPath(_item->destination()), _item->_modtime);
        }

        // A new folder enters the journal only once all its contents are
        // handled. A folder that replaced a file (type change or conflict)
        // is new here too: the placeholder ETag its creation stored would
        // otherwise stay while the folders above it get their real ones, and
        // nothing would list it again.
        const bool folderReplacedAFile = _item->isDirectory()
            && (_item->_instruction == QUARN_INSTRUCTION_TYPE_CHANGE || _item->_instruction == QUARN_INSTRUCTION_CONFLICT);
        if (_item->_instruction == QUARN_INSTRUCTION_RENAME || _item->_instruction == QUARN_INSTRUCTION_NEW
            || _item->_instruction == QUARN_INSTRUCTION_UPDATE_METADATA || folderReplacedAFile) {
            const auto result = p->updateMetadata(*_item);
            if (!result) {
                status = _item->_status = SyncFileItem::FatalError;
                _item->_errorString = tr("Error updating metadata: %1").arg(result.error());
                qCWarning(lcDirectory) << "Error writing to the database for file" << _item->_file << "with"
                                       << result.error();
            } else if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
                _item->_status = SyncFileItem::SoftError;
                _item->_errorString = tr("File is currently in use");
            }
        }
    } else if (!_item->isEmpty() && _item->_instruction == QUARN_INSTRUCTION_RENAME
        && _item->_originalFile != _item->_renameTarget && _item->_status == SyncFileItem::Success) {
        // The folder itself is at its new name on both sides, but some of
        // its contents failed or never ran. Their records below the old
        // name would stay for good, as no listing visits that name again;
        // they go as after a complete run, and the next run finds those
        // files at the new name.
        if (!deleteRecordsBelowOldName())
            qCWarning(lcDirectory) << "could not delete file from local DB" << _item->_originalFile;
    }
    _state = Finished;
    qCInfo(lcDirectory) << "PropagateDirectory::slotSubJobsFinished"
                        << "emit finished" << status;
    emit finished(status);
}

// ---------------------------------------------------------------------------
// PropagateRootDirectory

PropagateRootDirectory::PropagateRootDirectory(FernwoldPropagator *propagator)
    : PropagateDirectory(propagator, SyncFileItemPtr(new SyncFileItem))
    , _dirDeletionJobs(propagator)
{
    _dirDeletionJobs.setParent(this);
    connect(&_dirDeletionJobs, &PropagatorJob::finished, this, &PropagateRootDirectory::slotDirDeletionJobsFinished);
}

qint64 PropagateRootDirectory::committedDiskSpace() const
{
    return _subJobs.committedDiskSpace() + _dirDeletionJobs.committedDiskSpace();
}

bool PropagateRootDirectory::scheduleSelfOrChild()
{
    auto p = propagator();
    qCInfo(lcRootDirectory) << "scheduleSelfOrChild" << _state << "pending uploads" << p->delayedTasks().size()
                            << "subjobs state" << _subJobs._state;

    if (_state == Finished)
        return false;

    if (PropagateDirectory::scheduleSelfOrChild() && p->delayedTasks().empty())
        return true;

    // Removals wait until every other job is done.
    if (_subJobs._state != Finished)
        return false;

    if (!p->delayedTasks().empty())
        return scheduleDelayedJobs();

    return _dirDeletionJobs.scheduleSelfOrChild();
}

void PropagateRootDirectory::abort(PropagatorJob::AbortType abortType)
{
    if (_firstJob)
        _firstJob->abort(AbortType::Synchronous);

    if (abortType == AbortType::Asynchronous) {
        struct AbortsFinished
        {
            bool subJobsFinished = false;
            bool dirDeletionFinished = false;
        };
        auto abortStatus = QSharedPointer<AbortsFinished>(new AbortsFinished);

        connect(&_subJobs, &PropagatorJob::abortFinished, this, [this, abortStatus]() {
            abortStatus->subJobsFinished = true;
            if (abortStatus->subJobsFinished && abortStatus->dirDeletionFinished)
                emit abortFinished();
        });
        connect(&_dirDeletionJobs, &PropagatorJob::abortFinished, this, [this, abortStatus]() {
            abortStatus->dirDeletionFinished = true;
            if (abortStatus->subJobsFinished && abortStatus->dirDeletionFinished)
                emit abortFinished();
        });
    }
    _subJobs.abort(abortType);
    _dirDeletionJobs.abort(abortType);
}

void PropagateRootDirectory::appendDirDeletionJob(PropagatorJob *job)
{
    job->setAssociatedComposite(&_dirDeletionJobs);
    _dirDeletionJobs.appendJob(job);
}

void PropagateRootDirectory::slotSubJobsFinished(SyncFileItem::Status status)
{
    auto p = propagator();
    qCInfo(lcRootDirectory) << status << "slotSubJobsFinished" << _state << "pending uploads"
                            << p->delayedTasks().size() << "subjobs state" << _subJobs._state;

    if (!p->delayedTasks().empty()) {
        scheduleDelayedJobs();
        return;
    }

    const bool treesFailed = status != SyncFileItem::Success && status != SyncFileItem::Restoration
        && status != SyncFileItem::Conflict && status != SyncFileItem::FileNameClash
        && status != SyncFileItem::BlacklistedError;
    if (treesFailed && p->_abortRequested) {
        if (_state != Finished) {
            // The run stops: nothing else starts.
            abort(AbortType::Synchronous);
            _state = Finished;
            qCInfo(lcRootDirectory) << "PropagateRootDirectory::slotSubJobsFinished"
                                    << "emit finished" << status;
            emit finished(status);
        }
        return;
    }

    // A removal waits for the failures that concern it only: a file moved
    // out of a folder before the folder goes must be at its new place on
    // the other side first, or the removal would take it along. A file
    // elsewhere that changed while it was sent (a log written every
    // second) is retried by the next run and holds back nothing else.
    holdBackRemovalsConcernedByFailures();

    if (treesFailed && _treeErrorStatus == SyncFileItem::NoStatus)
        _treeErrorStatus = status;
    if ((status == SyncFileItem::FileNameClash || status == SyncFileItem::BlacklistedError)
        && _deferredErrorStatus == SyncFileItem::NoStatus) {
        _deferredErrorStatus = status;
    }

    p->scheduleNextJob();
}

namespace {

// A status that leaves the item's change undone, for now or until its
// retry time.
bool itemFailed(const SyncFileItem &item)
{
    switch (item._status) {
    case SyncFileItem::FatalError:
    case SyncFileItem::NormalError:
    case SyncFileItem::SoftError:
    case SyncFileItem::DetailError:
    case SyncFileItem::FileLocked:
    case SyncFileItem::BlacklistedError:
        return true;
    default:
        return false;
    }
}

bool atOrBelow(const QString &path, const QString &folder)
{
    return path.startsWith(folder) && (path.size() == folder.size() || path.at(folder.size()) == QLatin1Char('/'));
}

QStringList pathsOf(const SyncFileItem &item)
{
    QStringList paths { item._file };
    for (const QString &path : { item._originalFile, item._renameTarget }) {
        if (!path.isEmpty() && !paths.contains(path))
            paths.append(path);
    }
    return paths;
}

} // namespace

void PropagateRootDirectory::holdBackRemovalsConcernedByFailures()
{
    QVector<const SyncFileItem *> failures;
    for (const auto &item : qAsConst(_treeItems)) {
        if (itemFailed(*item))
            failures.append(item.data());
    }
    if (failures.isEmpty())
        return;

    auto &removals = _dirDeletionJobs._jobsToDo;
    for (int i = removals.size() - 1; i >= 0; --i) {
        SyncFileItemPtr removed;
        if (const auto *dir = qobject_cast<PropagateDirectory *>(removals.at(i)))
            removed = dir->_item;
        else if (const auto *job = qobject_cast<PropagateItemJob *>(removals.at(i)))
            removed = job->item();
        if (!removed || removed->_file.isEmpty())
            continue;
        const QString &folder = removed->_file;

        // What the removal concerns: the folder, and every item of the trees
        // moved into or out of it. An item that failed at or above one of
        // them (a folder that could not be made keeps what was to move into
        // it from running), or inside the folder, holds the removal back.
        QStringList concerned { folder };
        for (const auto &item : qAsConst(_treeItems)) {
            const QStringList paths = pathsOf(*item);
            if (std::any_of(paths.cbegin(), paths.cend(), [&folder](const QString &p) { return atOrBelow(p, folder); }))
                concerned += paths;
        }
        const SyncFileItem *failure = nullptr;
        for (const SyncFileItem *item : qAsConst(failures)) {
            for (const QString &path : pathsOf(*item)) {
                if (atOrBelow(path, folder)
                    || std::any_of(concerned.cbegin(), concerned.cend(), [&path](const QString &c) { return atOrBelow(c, path); })) {
                    failure = item;
                    break;
                }
            }
            if (failure)
                break;
        }
        if (!failure)
            continue;
        qCInfo(lcRootDirectory) << "holding back the removal of" << folder << "until" << failure->_file
                                << "is synced:" << failure->_status;
        delete removals.takeAt(i);
        // A soft failure is retried by the next run, which comes at once;
        // the others come back with their retry time.
        if (failure->_status == SyncFileItem::SoftError)
            propagator()->_anotherSyncNeeded = true;
    }
}

void PropagateRootDirectory::slotDirDeletionJobsFinished(SyncFileItem::Status status)
{
    if (status == SyncFileItem::Success) {
        const auto earlier = _treeErrorStatus != SyncFileItem::NoStatus ? _treeErrorStatus : _deferredErrorStatus;
        if (earlier != SyncFileItem::NoStatus) {
            qCInfo(lcRootDirectory) << "reporting previous error" << earlier;
            status = earlier;
        }
    }
    _state = Finished;
    qCInfo(lcRootDirectory) << "emit finished" << status;
    emit finished(status);
}

bool PropagateRootDirectory::scheduleDelayedJobs()
{
    qCInfo(lcRootDirectory) << "PropagateRootDirectory::scheduleDelayedJobs";
    auto p = propagator();
    p->setScheduleDelayedTasks(true);
    auto bulkPropagatorJob = new BulkPropagatorJob(p, p->delayedTasks());
    p->clearDelayedTasks();
    _subJobs.appendJob(bulkPropagatorJob);
    _subJobs._state = Running;
    return _subJobs.scheduleSelfOrChild();
}

bool FernwoldPropagator::holdBackWhileTooYoung(SyncFileItem &item, qint64 modtime)
{
    if (modtime <= 0 || SyncEngine::msecsUntilOldEnoughForUpload(modtime) == 0)
        return false;
    _filesTooYoungToUpload.insert(fullLocalPath(item._file));
    item._waitsForUploadAge = true;
    item._errorString.clear();
    return true;
}

// ---------------------------------------------------------------------------
// PropagateIgnoreJob

void PropagateIgnoreJob::start()
{
    SyncFileItem::Status status = _item->_status;
    if (status == SyncFileItem::NoStatus) {
        if (_item->_instruction == QUARN_INSTRUCTION_ERROR) {
            status = SyncFileItem::NormalError;
        } else {
            status = SyncFileItem::FileIgnored;
            if (_item->_instruction != QUARN_INSTRUCTION_IGNORE)
                qCCritical(lcPropagator) << "ASSERT failure:" << "_item->_instruction == QUARN_INSTRUCTION_IGNORE";
        }
    } else if (status == SyncFileItem::FileNameClash) {
        const auto conflictRecord = propagator()->_journal->caseConflictRecordByPath(_item->_file);
        if (conflictRecord.isValid())
            _item->_file = QString::fromUtf8(conflictRecord.initialBasePath);
    }
    done(status, _item->_errorString, ErrorCategory::NoError);
}

// ---------------------------------------------------------------------------
// FernwoldPropagator

FernwoldPropagator::FernwoldPropagator(AccountPtr account, const QString &localDir, const QString &remoteFolder,
    SyncJournalDb *progressDb, QSet<QString> &bulkUploadBlackList, const LocalTree::RootPtr &root)
    : _journal(progressDb)
    , _bandwidthManager(this)
    , _account(account)
    , _localDir((localDir.endsWith(QLatin1Char('/'))) ? localDir : localDir + QLatin1Char('/'))
    , _localTree(_localDir, root, LocalTree::Handles::Kept)
    , _remoteFolder((remoteFolder.endsWith(QLatin1Char('/'))) ? remoteFolder : remoteFolder + QLatin1Char('/'))
    , _bulkUploadBlackList(bulkUploadBlackList)
{
    qRegisterMetaType<PropagatorJob::AbortType>("PropagatorJob::AbortType");
    qRegisterMetaType<SyncFileItem::Status>("SyncFileItem::Status");
    // Short enough that a finished download is on record well before anyone
    // could act on it; long enough to gather the records of many.
    _journalCommitTimer.setSingleShot(true);
    _journalCommitTimer.setInterval(100);
    connect(&_journalCommitTimer, &QTimer::timeout, this, [this] { commitJournal(QStringLiteral("download file start2")); });
    // The directory entries of the files put in place reach the disk before
    // any journal record naming them does (see the journal for the order).
    // A later propagator on the same journal replaces the hook; after this
    // one is gone the hook does nothing.
    QPointer<FernwoldPropagator> self(this);
    if (_journal) {
        _journal->setBeforeRecordsAreDurable([self] {
            if (self)
                self->syncDeferredDirectories();
        });
    }
}

FernwoldPropagator::~FernwoldPropagator()
{
    _rootJob.reset();
    syncDeferredDirectories();
    // Jobs still hold on to this object while they go; delete them before
    // the members they use are gone.
    while (auto job = findChild<PropagatorJob *>(QString(), Qt::FindDirectChildrenOnly))
        delete job;
}

void FernwoldPropagator::setSyncOptions(const SyncOptions &syncOptions)
{
    _syncOptions = syncOptions;
    _chunkSize = syncOptions._initialChunkSize;
}

int FernwoldPropagator::hardMaximumActiveJob() const
{
    if (!_syncOptions._parallelNetworkJobs)
        return 1;
    return _syncOptions._parallelNetworkJobs;
}

int FernwoldPropagator::maximumActiveTransferJob() const
{
    if (_downloadLimit != 0 || _uploadLimit != 0 || !_syncOptions._parallelNetworkJobs) {
        // A limit is easier to hold with one transfer at a time.
        return 1;
    }
    return qMin(3, static_cast<int>(std::ceil(_syncOptions._parallelNetworkJobs / 2.)));
}

QString FernwoldPropagator::adjustRenamedPath(const QString &original) const
{
    int slashPos = original.size();
    while ((slashPos = original.lastIndexOf(QLatin1Char('/'), slashPos - 1)) > 0) {
        auto it = _renamedDirectories.constFind(original.left(slashPos));
        if (it != _renamedDirectories.constEnd())
            return *it + original.mid(slashPos);
    }
    return original;
}

bool FernwoldPropagator::deleteRecordsOfRemovedItem(const SyncFileItem &item, QString *failedPath)
{
    for (const QString &recordPath : { item._originalFile, item._file }) {
        if (!_journal->deleteFileRecord(recordPath, item.isDirectory())) {
            if (failedPath)
                *failedPath = recordPath;
            return false;
        }
        if (item._file == item._originalFile)
            break;
    }
    return true;
}

bool FernwoldPropagator::moveRecordsAlong(const QString &from, const QString &to)
{
    QVector<SyncJournalFileRecord> records;
    SyncJournalFileRecord own;
    if (_journal->getFileRecord(from, &own) && own.isValid())
        records.append(own);
    _journal->getFilesBelowPath(from.toUtf8(), [&records](const SyncJournalFileRecord &rec) { records.append(rec); });
    for (auto rec : qAsConst(records)) {
        const QString oldName = rec.path();
        if (!_journal->deleteFileRecord(oldName)) {
            qCWarning(lcPropagator) << "could not delete file from local DB" << oldName;
            return false;
        }
        rec._path = QString(oldName).replace(0, from.length(), to).toUtf8();
        const auto written = _journal->setFileRecord(rec);
        if (!written) {
            qCWarning(lcPropagator) << "could not write file record" << rec.path() << written.error();
            return false;
        }
    }
    return true;
}

namespace {
    // A removal, or a type change, which removes what was there: a file
    // replacing a folder goes with the folder removals.
    bool removesWhatWasThere(const SyncFileItem &item)
    {
        return item._instruction == QUARN_INSTRUCTION_REMOVE || item._instruction == QUARN_INSTRUCTION_TYPE_CHANGE;
    }
}

void FernwoldPropagator::noteRemovalsBelowMovedFolders(const SyncFileItemVector &items)
{
    _removalsBelowMovedFolders.clear();
    for (const auto &item : items) {
        if (removesWhatWasThere(*item) && !item->_originalFile.isEmpty() && item->_originalFile != item->_file)
            _removalsBelowMovedFolders.append(item);
    }
}

void FernwoldPropagator::carryRecordsOfRemovalsNotDone(const QString &below)
{
    // A folder's move carries the records of what goes along with it, each
    // by its own item, and the records left below its old name go once
    // the folder is done. A removal's record (or that of an entry of
    // another kind replaced) stays where it was until the removal deletes
    // it, and folder removals come last: one not carried out (refused, or
    // held back by a failure before the folder removals) would leave no
    // record anywhere, or one under a path neither side has. The next run
    // would never meet the removal again: the other side would keep the
    // entry for good, or refuse the entry of the new kind at every run.
    // Its records go to where the moves took the entry.
    for (const auto &item : qAsConst(_removalsBelowMovedFolders)) {
        // One that the run dropped (inside a folder kept as a conflict
        // copy) has nothing left to do.
        if (!removesWhatWasThere(*item) || item->_status == SyncFileItem::Success)
            continue;
        if (!below.isEmpty() && !item->_originalFile.startsWith(below + QLatin1Char('/')))
            continue;
        const QString place = adjustRenamedPath(item->_originalFile);
        // Only where every move above it went through.
        if (place == item->_originalFile || place != item->_file)
            continue;
        SyncJournalFileRecord record;
        if (!_journal->getFileRecord(item->_originalFile, &record) || !record.isValid())
            continue;
        qCInfo(lcPropagator) << "Removal not carried out yet below a moved folder; its records go along"
                             << item->_originalFile << "->" << place;
        if (!moveRecordsAlong(item->_originalFile, place))
            qCWarning(lcPropagator) << "could not move the records of" << item->_originalFile;
    }
}

bool FernwoldPropagator::isDelayedUploadItem(const SyncFileItemPtr &item) const
{
    const auto &caps = account()->capabilities();
    if (!caps.bulkUpload() || _scheduleDelayedTasks || item->isEncrypted()
        || item->_size >= syncOptions()._minChunkSize || isInBulkUploadBlackList(item->_file))
        return false;

    // One bulk request carries many files in a single body, which the
    // bandwidth manager cannot pace: while the user limits uploads, every
    // file takes a request of its own so that the limit holds.
    if (_uploadLimit != 0)
        return false;

    // Files going into a folder that is to be encrypted take the single-file
    // path, which encrypts them.
    if (caps.clientSideEncryptionAvailable()) {
        SyncJournalFileRecord parentRec;
        if (_journal->getFileRecord(parentPath(item->_file), &parentRec) && parentRec.isValid() && parentRec.isE2eEncrypted())
            return false;
    }
    return true;
}

void FernwoldPropagator::addToBulkUploadBlackList(const QString &file)
{
    qCDebug(lcPropagator) << "black list for bulk upload" << file;
    _bulkUploadBlackList.insert(file);
}

void FernwoldPropagator::removeFromBulkUploadBlackList(const QString &file)
{
    qCDebug(lcPropagator) << "black list for bulk upload" << file;
    _bulkUploadBlackList.remove(file);
}

bool FernwoldPropagator::isInBulkUploadBlackList(const QString &file) const
{
    return _bulkUploadBlackList.contains(file);
}

PropagateItemJob *FernwoldPropagator::createDownloadJob(const SyncFileItemPtr &item, bool deleteExistingFolder)
{
    auto job = new PropagateDownloadFile(this, item);
    job->setRemoveExistingDirectory(deleteExistingFolder);
    return job;
}

PropagateItemJob *FernwoldPropagator::createUploadJob(const SyncFileItemPtr &item, bool deleteExisting)
{
    PropagateUploadFileCommon *job = nullptr;
    if (item->_size > syncOptions()._initialChunkSize && account()->capabilities().chunkingNg())
        job = new PropagateUploadFileNG(this, item);
    else
        job = new PropagateUploadFileV1(this, item);
    job->setDeleteExistingFirst(deleteExisting);
    // The file takes the single-file path now.
    removeFromBulkUploadBlackList(item->_file);
    return job;
}

PropagateItemJob *FernwoldPropagator::createJob(const SyncFileItemPtr &item)
{
    const bool deleteExisting = item->_instruction == QUARN_INSTRUCTION_TYPE_CHANGE;
    switch (item->_instruction) {
    case QUARN_INSTRUCTION_REMOVE:
        if (item->_direction == SyncFileItem::Down)
            return new PropagateLocalRemove(this, item);
        return new PropagateRemoteDelete(this, item);
    case QUARN_INSTRUCTION_NEW:
    case QUARN_INSTRUCTION_TYPE_CHANGE:
    case QUARN_INSTRUCTION_CONFLICT:
        if (item->isDirectory()) {
            if (item->_direction == SyncFileItem::Up) {
                auto job = new PropagateRemoteMkdir(this, item);
                job->setDeleteRemoteFirst(deleteExisting);
                return job;
            }
            auto job = new PropagateLocalMkdir(this, item);
            job->setRemoveExistingFile(deleteExisting);
            return job;
        }
        Q_FALLTHROUGH();
    case QUARN_INSTRUCTION_SYNC:
        if (item->_direction != SyncFileItem::Up)
            return createDownloadJob(item, deleteExisting);
        if (!deleteExisting && isDelayedUploadItem(item)) {
            _delayedTasks.push_back(item);
            return nullptr;
        }
        return createUploadJob(item, deleteExisting);
    case QUARN_INSTRUCTION_RENAME:
        if (item->_direction == SyncFileItem::Up)
            return new PropagateRemoteMove(this, item);
        return new PropagateLocalRename(this, item);
    case QUARN_INSTRUCTION_IGNORE:
    case QUARN_INSTRUCTION_ERROR:
        return new PropagateIgnoreJob(this, item);
    default:
        return nullptr;
    }
}

void FernwoldPropagator::start(SyncFileItemVector &&items)
{
    _abortRequested = false;

    // An invalid expression (the default) means no filter.
    const QRegularExpression fileRegex = _syncOptions.fileRegex();
    if (fileRegex.isValid()) {
        QSet<QStringRef> names;
        for (const auto &i : items) {
            if (fileRegex.match(i->_file).hasMatch()) {
                int index = -1;
                QStringRef ref;
                do {
                    ref = i->_file.midRef(0, index);
                    names.insert(ref);
                    index = ref.lastIndexOf(QLatin1Char('/'));
                } while (index > 0);
            }
        }
        items.erase(std::remove_if(items.begin(), items.end(),
                        [&names](const SyncFileItemPtr &i) { return !names.contains(QStringRef(&i->_file)); }),
            items.end());
    }

    adjustDeletedFoldersWithNewChildren(items);
    noteRemovalsBelowMovedFolders(items);

    _leavingLocally.clear();
    // Folders this run moves on the server, by their server path before.
    QMap<QString, QString> foldersMovedUp;
    for (const auto &item : qAsConst(items)) {
        if (item->_direction == SyncFileItem::Down
            && (item->_instruction == QUARN_INSTRUCTION_REMOVE || item->_instruction == QUARN_INSTRUCTION_RENAME))
            _leavingLocally.insert(item->_file);
        if (item->_direction == SyncFileItem::Up && item->_instruction == QUARN_INSTRUCTION_RENAME && item->isDirectory())
            foldersMovedUp.insert(item->_file, item->_renameTarget);
    }

    _scheduleDelayedTasks = false;
    _delayedTasks.clear();

    _rootJob.reset(new PropagateRootDirectory(this));

    DirectoryStack directories;
    directories.push_back(qMakePair(QString(), static_cast<PropagateDirectory *>(_rootJob.data())));
    QVector<PropagatorJob *> directoriesToRemove;
    QString removedDirectory;
    QString maybeConflictDirectory;

    for (const SyncFileItemPtr &item : qAsConst(items)) {
        if (!removedDirectory.isEmpty() && item->_file.startsWith(removedDirectory)) {
            // The item lies inside a directory that will be removed.
            auto delDirJob = directoriesToRemove.isEmpty() ? nullptr
                                                            : qobject_cast<PropagateDirectory *>(directoriesToRemove.first());

            const auto instruction = item->_instruction;
            if (instruction == QUARN_INSTRUCTION_REMOVE
                || (item->isDirectory()
                    && (instruction == QUARN_INSTRUCTION_NEW || instruction == QUARN_INSTRUCTION_TYPE_CHANGE))) {
                if (delDirJob)
                    delDirJob->increaseAffectedCount();
                continue;
            } else if (instruction == QUARN_INSTRUCTION_IGNORE) {
                // A move or upload held back until its retry time holds the
                // removal back as a failure does (see the root job): the
                // folder must not take along what is still to leave it.
                if (item->_status != SyncFileItem::BlacklistedError)
                    continue;
                if (item->destination().startsWith(removedDirectory)) {
                    _rootJob->_treeItems.append(item);
                    continue;
                }
            } else if (instruction == QUARN_INSTRUCTION_RENAME) {
                // The rename runs before the directory removal.
            } else {
                qCWarning(lcPropagator) << "WARNING:  Job within a removed directory?  This should not happen!"
                                        << item->_file << item->_instruction;
            }
        }

        if (!maybeConflictDirectory.isEmpty()) {
            if (item->destination().startsWith(maybeConflictDirectory)) {
                qCInfo(lcPropagator) << "Skipping job inside CONFLICT directory" << item->_file << item->_instruction;
                // A server move into the folder that was kept as a conflict
                // copy is not carried out here. The folder the file was to
                // leave is stored with the ETag the server listed, which no
                // longer holds the file: unless it is listed again, the next
                // run trusts the journal there and never sees the file left.
                if (item->_instruction == QUARN_INSTRUCTION_RENAME && item->_direction == SyncFileItem::Down
                    && !item->_originalFile.startsWith(maybeConflictDirectory)) {
                    const int slash = item->_originalFile.lastIndexOf(QLatin1Char('/'));
                    if (slash > 0)
                        _journal->schedulePathForRemoteDiscovery(item->_originalFile.left(slash));
                    _anotherSyncNeeded = true;
                } else if (item->_instruction == QUARN_INSTRUCTION_RENAME && item->_direction == SyncFileItem::Up
                    && !item->_originalFile.startsWith(maybeConflictDirectory)) {
                    // Nor is a move here into that folder carried out on the
                    // server: the item stays there, at its old place or
                    // wherever a folder moved in this run takes it, and comes
                    // back here. Its record goes and the folder holding it
                    // is listed again; else the next run would take it for
                    // removed here, or not look at it at all.
                    if (!_journal->deleteFileRecord(item->_originalFile, item->isDirectory()))
                        qCWarning(lcPropagator) << "could not delete file from local DB" << item->_originalFile;
                    QString place = item->_file;
                    for (int slash = place.size(); (slash = place.lastIndexOf(QLatin1Char('/'), slash - 1)) > 0;) {
                        const auto moved = foldersMovedUp.constFind(place.left(slash));
                        if (moved != foldersMovedUp.constEnd()) {
                            place = *moved + place.mid(slash);
                            break;
                        }
                    }
                    const int slash = place.lastIndexOf(QLatin1Char('/'));
                    if (slash > 0)
                        _journal->schedulePathForRemoteDiscovery(place.left(slash));
                    _anotherSyncNeeded = true;
                }
                item->_instruction = QUARN_INSTRUCTION_NONE;
                continue;
            }
            maybeConflictDirectory.clear();
        }

        while (!item->destination().startsWith(directories.last().first))
            directories.pop_back();

        _rootJob->_treeItems.append(item);

        if (item->isDirectory()) {
            startDirectoryPropagation(item, directories, directoriesToRemove, removedDirectory, items);
        } else {
            startFilePropagation(item, directories, directoriesToRemove, removedDirectory, maybeConflictDirectory);
        }
    }

    for (auto it : qAsConst(directoriesToRemove))
        _rootJob->appendDirDeletionJob(it);

    connect(_rootJob.data(), &PropagatorJob::finished, this, &FernwoldPropagator::emitFinished);

    _jobScheduled = false;
    scheduleNextJob();
}

// The etags of the parents must not be stored in this run when a job below
// them runs with the deletions, after them: if that job does not run, the
// next run must list these folders on the server again.
namespace {
void keepParentEtagsUnstored(QVector<QPair<QString, PropagateDirectory *>> &directories)
{
    for (auto &dir : directories) {
        if (dir.second->_item->_instruction == QUARN_INSTRUCTION_UPDATE_METADATA)
            dir.second->_item->_instruction = QUARN_INSTRUCTION_NONE;
    }
}
} // namespace

void FernwoldPropagator::startDirectoryPropagation(const SyncFileItemPtr &item, DirectoryStack &directories,
    QVector<PropagatorJob *> &directoriesToRemove, QString &removedDirectory, const SyncFileItemVector &items)
{
    auto directoryPropagationJob = new PropagateDirectory(this, item);

    if (item->_instruction == QUARN_INSTRUCTION_TYPE_CHANGE && item->_direction == SyncFileItem::Up) {
        // What lies below goes up in the next run, once the folder exists.
        const QString prefix = item->destination() + QLatin1Char('/');
        for (const auto &dirItem : items) {
            if (dirItem->destination().startsWith(prefix)) {
                dirItem->_instruction = QUARN_INSTRUCTION_NONE;
                _anotherSyncNeeded = true;
            }
        }
    }

    if (item->_instruction == QUARN_INSTRUCTION_REMOVE) {
        // Directory removals run after everything else.
        directoriesToRemove.prepend(directoryPropagationJob);
        removedDirectory = item->_file + QLatin1Char('/');
        keepParentEtagsUnstored(directories);
    } else {
        directories.last().second->appendJob(directoryPropagationJob);
    }

    if (item->isEncrypted() && item->_instruction == QUARN_INSTRUCTION_UPDATE_METADATA) {
        // What goes up into an encrypted folder is encrypted by what its
        // record says; a folder that both sides had before its first run has
        // none yet, so it gets one now, without etag (listed again next time).
        SyncJournalFileRecord existing;
        if (_journal->getFileRecord(item->_file, &existing) && !existing.isValid()) {
            SyncFileItem early = *item;
            early._etag.clear();
            const auto result = updateMetadata(early);
            if (!result)
                qCWarning(lcPropagator) << "could not record the encrypted folder" << item->_file << result.error();
        }
    }

    // Dropped files are merged, and metadata of an older version written
    // back, before anything else in the folder changes.
    auto addFileDropJob = [&] {
        if (item->_instruction == QUARN_INSTRUCTION_REMOVE)
            return;
        directoryPropagationJob->appendJob(new UpdateFileDropMetadataJob(this, item->_file));
        // Not recorded as up to date: the next run lists the folder again
        // and sees the merged entries.
        if (item->_instruction == QUARN_INSTRUCTION_UPDATE_METADATA)
            item->_instruction = QUARN_INSTRUCTION_NONE;
        _anotherSyncNeeded = true;
    };
    if (item->_isFileDropDetected) {
        addFileDropJob();
    } else if (item->_encryptedMetadataNeedUpdate) {
        SyncJournalFileRecord record;
        const bool read = _journal->getFileRecord(item->_file, &record);
        if (read && record._encryptionStatus == EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV1_2) {
            if (_account->shouldSkipE2eeMetadataChecksumValidation()) {
                qCDebug(lcPropagator) << "Getting unexpected metadata format, but allowing to continue as "
                                         "shouldSkipE2eeMetadataChecksumValidation is set.";
            } else {
                qCDebug(lcPropagator) << "could have upgraded metadata";
                item->_instruction = QUARN_INSTRUCTION_ERROR;
                item->_errorString = tr("Error with the metadata. Getting unexpected metadata format.");
                item->_status = SyncFileItem::NormalError;
                emit itemCompleted(item, ErrorCategory::GenericError);
            }
        } else {
            addFileDropJob();
        }
    }

    directories.push_back(qMakePair(item->destination() + QLatin1Char('/'), directoryPropagationJob));
}

void FernwoldPropagator::startFilePropagation(const SyncFileItemPtr &item, DirectoryStack &directories,
    QVector<PropagatorJob *> &directoriesToRemove, QString &removedDirectory, QString &maybeConflictDirectory)
{
    if (item->_instruction == QUARN_INSTRUCTION_TYPE_CHANGE) {
        // A file replaces a directory: its job runs with the deletions.
        if (auto current = createJob(item))
            directoriesToRemove.prepend(current);
        removedDirectory = item->_file + QLatin1Char('/');
        // The deletions are skipped when an earlier item fails; a parent
        // recorded as up to date would then hide the server's new file from
        // the next run, which would take the missing folder for a local
        // removal and delete that file on the server.
        keepParentEtagsUnstored(directories);
    } else {
        directories.last().second->appendTask(item);
    }

    if (item->_instruction == QUARN_INSTRUCTION_CONFLICT) {
        // The local side may be a directory that the conflict handling
        // renames; its contents are skipped.
        maybeConflictDirectory = item->_file + QLatin1Char('/');
    }
}

void FernwoldPropagator::adjustDeletedFoldersWithNewChildren(SyncFileItemVector &items)
{
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const auto &item = *it;
        if (item->_instruction != QUARN_INSTRUCTION_NEW || item->_direction != SyncFileItem::Up
            || !item->isDirectory() || item->_file == QStringLiteral("/")) {
            continue;
        }

        const auto pathSplit = item->_file.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (pathSplit.isEmpty() || pathSplit.first().isEmpty())
            continue;
        const QString topLevel = pathSplit.first();

        auto topLevelIt = std::find_if(it, items.rend(), [&topLevel](const SyncFileItemPtr &other) {
            return other->_file == topLevel;
        });
        if (topLevelIt == items.rend())
            continue;

        // From the top-level directory forwards up to the current item.
        for (auto fwd = topLevelIt.base() - 1; fwd != it.base() - 1; ++fwd) {
            auto &other = *fwd;
            if (other->isDirectory() && other->_instruction == QUARN_INSTRUCTION_REMOVE
                && other->_direction == SyncFileItem::Down
                && item->_file.startsWith(other->_file + QLatin1Char('/'))) {
                qCWarning(lcPropagator) << "WARNING: New directory to upload " << item->_file
                                        << "is in the removed directories tree " << other->_file
                                        << " This should not happen! But, we are going to reupload the entire folder structure.";
                other->_instruction = QUARN_INSTRUCTION_NEW;
                other->_direction = SyncFileItem::Up;
            }
        }
    }
}

void FernwoldPropagator::scheduleNextJob()
{
    if (_jobScheduled)
        return; // one pass pending is enough
    _jobScheduled = true;
    // The pass runs once the events at hand are handled, so the requests of
    // one event-loop turn still make one pass. A fixed delay of a few
    // milliseconds would leave the slots of small files, which finish well
    // within it, empty most of the time.
    QTimer::singleShot(0, this, &FernwoldPropagator::scheduleNextJobImpl);
}

bool FernwoldPropagator::hasFreeJobSlot() const
{
    const int activeJobs = _activeJobList.count();
    const int maxTransfers = maximumActiveTransferJob();
    if (activeJobs < maxTransfers)
        return true;
    if (activeJobs >= hardMaximumActiveJob())
        return false;
    int likelyFinishedQuicklyCount = 0;
    // Each small, quick job among the first ones frees one extra slot.
    for (int i = 0; i < qMin(maxTransfers, activeJobs); ++i) {
        if (_activeJobList.at(i)->isLikelyFinishedQuickly())
            likelyFinishedQuicklyCount++;
    }
    if (activeJobs < maxTransfers + likelyFinishedQuicklyCount) {
        qCDebug(lcPropagator) << "Can pump in another request! activeJobs =" << activeJobs;
        return true;
    }
    return false;
}

void FernwoldPropagator::scheduleNextJobImpl()
{
    _jobScheduled = false;
    // One pass fills every free slot (bounded, as jobs that finish at once
    // take no slot); the next pass follows on the event loop.
    bool started = false;
    for (int i = 0; i < qMax(1, hardMaximumActiveJob()); ++i) {
        if (!_rootJob || !hasFreeJobSlot() || !_rootJob->scheduleSelfOrChild())
            break;
        started = true;
    }
    if (started)
        scheduleNextJob();
    // The downloads started in this pass wait for one commit together.
    if (!_waitingForJournalCommit.isEmpty())
        commitJournal(QStringLiteral("download file start"));
}

void FernwoldPropagator::afterJournalCommit(QObject *context, std::function<void()> then)
{
    _waitingForJournalCommit.append({ QPointer<QObject>(context), std::move(then) });
    // Started outside a scheduling pass: commit once the current event is done.
    if (!_journalCommitPosted) {
        _journalCommitPosted = true;
        QMetaObject::invokeMethod(
            this, [this] {
                _journalCommitPosted = false;
                if (!_waitingForJournalCommit.isEmpty())
                    commitJournal(QStringLiteral("download file start"));
            },
            Qt::QueuedConnection);
    }
}

void FernwoldPropagator::reserveUpcomingDownloads(PropagatorCompositeJob *composite)
{
    // Enough that a commit serves a good stretch of small files; few enough
    // that a run ending early leaves little to tidy.
    constexpr int reserveAhead = 32;
    // A run that is stopping starts nothing more.
    if (!composite || !_journal || _abortRequested || _finishedReported)
        return;
    int reserved = 0;
    for (const SyncFileItemPtr &item : composite->upcomingTasks()) {
        if (reserved >= reserveAhead)
            break;
        if (item->_direction != SyncFileItem::Down || item->_type != ItemTypeFile
            || (item->_instruction != QUARN_INSTRUCTION_NEW && item->_instruction != QUARN_INSTRUCTION_SYNC)
            || item->isEncrypted() || !item->_directDownloadUrl.isEmpty() || _reservedDownloads.contains(item->_file))
            continue;
        // A partial file on record is resumed by its own download.
        if (_journal->getDownloadInfo(item->_file)._valid)
            continue;
        SyncJournalDb::DownloadInfo info;
        info._etag = item->_etag;
        info._tmpfile = createDownloadTmpFileName(item->_file);
        info._valid = true;
        _journal->setDownloadInfo(item->_file, info);
        _reservedDownloads.insert(item->_file, { info._tmpfile, info._etag });
        ++reserved;
    }
}

bool FernwoldPropagator::takeReservedDownload(const QString &file, const QByteArray &etag, QString *tmpFile, bool *committed)
{
    const auto it = _reservedDownloads.find(file);
    if (it == _reservedDownloads.end())
        return false;
    const ReservedDownload reserved = it.value();
    _reservedDownloads.erase(it);
    if (reserved.etag != etag)
        return false;
    *tmpFile = reserved.tmpFile;
    *committed = reserved.committed;
    return true;
}

void FernwoldPropagator::dropReservedDownloads()
{
    if (_reservedDownloads.isEmpty() || !_journal)
        return;
    for (auto it = _reservedDownloads.cbegin(); it != _reservedDownloads.cend(); ++it)
        _journal->setDownloadInfo(it.key(), SyncJournalDb::DownloadInfo());
    _reservedDownloads.clear();
    commitJournalSoon();
}

void FernwoldPropagator::commitJournalSoon()
{
    if (!_journalCommitTimer.isActive())
        _journalCommitTimer.start();
}

void FernwoldPropagator::commitJournal(const QString &context)
{
    _journalCommitTimer.stop();
    _journal->commit(context);
    for (auto &reserved : _reservedDownloads)
        reserved.committed = true;
    const auto waiting = std::exchange(_waitingForJournalCommit, {});
    for (const auto &entry : waiting) {
        if (entry.first)
            entry.second();
    }
}

void FernwoldPropagator::deferDirectorySync(const QString &fileName)
{
    qCDebug(lcPropagator) << "Put in place, its folder to be synced later:" << fileName;
    if (_directoriesToSync.isEmpty())
        _oldestUnsyncedPlacement.start();
    _directoriesToSync.insert(QFileInfo(fileName).absolutePath());
    // A batch bounds what a power cut could take back: about the last
    // second of files put in place. Counting files instead would sync the
    // disk several times a second while many small files arrive, each time
    // waiting for the file system to write out its own journal.
    if (_oldestUnsyncedPlacement.hasExpired(directorySyncIntervalMsec))
        syncDeferredDirectories();
}

void FernwoldPropagator::syncDeferredDirectories()
{
    if (_directoriesToSync.isEmpty())
        return;
    for (const QString &directory : qAsConst(_directoriesToSync))
        FileSystem::syncDirectory(directory);
    qCDebug(lcPropagator) << "Synced the folders of the files put in place:" << _directoriesToSync.size();
    _directoriesToSync.clear();
}

void FernwoldPropagator::emitFinished(SyncFileItem::Status status)
{
    syncDeferredDirectories();
    dropReservedDownloads();
    carryRecordsOfRemovalsNotDone();
    _removalsBelowMovedFolders.clear();
    if (_journalCommitTimer.isActive() || !_waitingForJournalCommit.isEmpty())
        commitJournal(QStringLiteral("download file start2"));
    if (!_finishedReported)
        emit finished(status == SyncFileItem::Success);
    _abortRequested = false;
    _finishedReported = true;
}

void FernwoldPropagator::abort()
{
    if (_abortRequested)
        return;
    _abortRequested = true;

    if (_rootJob) {
        // The tree reports when every running job has let go.
        connect(_rootJob.data(), &PropagatorJob::abortFinished, this, &FernwoldPropagator::emitFinished);

        // Queued, so that a job calling abort from its own done() unwinds first.
        QMetaObject::invokeMethod(_rootJob.data(), "abort", Qt::QueuedConnection,
            Q_ARG(VYC::PropagatorJob::AbortType, PropagatorJob::AbortType::Asynchronous));

        // Jobs that do not let go in time are cut off.
        QTimer::singleShot(5000, this, &FernwoldPropagator::abortTimeout);
    } else {
        // No root job: there is nothing to wait for.
        if (!_finishedReported)
            emit finished(false);
        _abortRequested = false;
        _finishedReported = true;
    }
}

void FernwoldPropagator::abortTimeout()
{
    if (_rootJob)
        _rootJob->abort(PropagatorJob::AbortType::Synchronous);

    if (!_finishedReported)
        emit finished(false);
    _finishedReported = true;
    _abortRequested = false;
}

FernwoldPropagator::DiskSpaceResult FernwoldPropagator::diskSpaceCheck() const
{
    const qint64 freeBytes = Utility::freeDiskSpace(_localDir);
    if (freeBytes < 0)
        return DiskSpaceOk;

    if (freeBytes < criticalFreeSpaceLimit())
        return DiskSpaceCritical;

    if (freeBytes - (_rootJob ? _rootJob->committedDiskSpace() : 0) < freeSpaceLimit())
        return DiskSpaceFailure;

    return DiskSpaceOk;
}

bool FernwoldPropagator::createConflict(
    const SyncFileItemPtr &item, PropagatorCompositeJob *composite, QString *error, const KeptConflictCopy &keptCopy)
{
    const QString fn = fullLocalPath(item->_file);

    if (!keptCopy.path.isEmpty() && FileSystem::fileExists(keptCopy.path)) {
        qint64 size = 0;
        qint64 modtime = 0;
        quint64 inode = 0;
        if (FileSystem::getSizeAndModTime(fn, &size, &modtime) && FileSystem::getInode(fn, &inode) && size == keptCopy.size
            && modtime == keptCopy.modtime && inode == keptCopy.inode) {
            emit touchedFile(fn);
            QString removeError;
            if (!_localTree.remove(fn, &removeError)) {
                if (FileSystem::isFileLocked(fn))
                    emit seenLockedFile(fn);
                if (error)
                    *error = removeError;
                return false;
            }
            qCInfo(lcPropagator) << "No conflict file made for" << fn << "- its content is kept as" << keptCopy.path;
            return true;
        }
    }

    const auto conflictModTime = FileSystem::getModTime(fn);
    if (conflictModTime <= 0) {
        if (error)
            *error = tr("Impossible to get modification time for file in conflict %1").arg(fn);
        return false;
    }

    QString conflictUserName;
    if (account()->capabilities().uploadConflictFiles())
        conflictUserName = account()->davDisplayName();

    // Named after the local version's time; a folder in conflict twice
    // within a second, or a file that kept its time, takes the next free one.
    const QString conflictFileName = firstFreeCopyName(
        [&](const QDateTime &t) { return Utility::makeConflictFileName(item->_file, t, conflictUserName); },
        Utility::qDateTimeFromTime_t(conflictModTime), _localDir);
    const QString conflictFilePath = fullLocalPath(conflictFileName);

    emit touchedFile(fn);
    emit touchedFile(conflictFilePath);

    QString renameError;
    if (!_localTree.rename(fn, conflictFilePath, &renameError)) {
        if (FileSystem::isFileLocked(fn))
            emit seenLockedFile(fn);
        if (error)
            *error = renameError;
        return false;
    }
    qCInfo(lcPropagator) << "Created conflict file" << fn << "->" << conflictFileName;

    ConflictRecord conflictRecord;
    conflictRecord.path = conflictFileName.toUtf8();
    conflictRecord.baseModtime = item->_previousModtime;
    conflictRecord.initialBasePath = item->_file.toUtf8();

    SyncJournalFileRecord baseRecord;
    if (_journal->getFileRecord(item->_originalFile, &baseRecord) && baseRecord.isValid()) {
        conflictRecord.baseEtag = baseRecord._etag;
        conflictRecord.baseFileId = baseRecord._fileId;
    }
    _journal->setConflictRecord(conflictRecord);

    // Uploading conflict copies lets other clients see both versions.
    if (account()->capabilities().uploadConflictFiles() && composite && !QFileInfo(conflictFilePath).isDir()) {
        SyncFileItemPtr conflictItem = SyncFileItemPtr(new SyncFileItem);
        conflictItem->_file = conflictFileName;
        conflictItem->_type = ItemTypeFile;
        conflictItem->_direction = SyncFileItem::Up;
        conflictItem->_instruction = QUARN_INSTRUCTION_NEW;
        conflictItem->_modtime = conflictModTime;
        conflictItem->_size = item->_previousSize;
        emit newItem(conflictItem);
        composite->appendTask(conflictItem);
    }

    _anotherSyncNeeded = true;
    return true;
}

Optional<QString> FernwoldPropagator::createCaseClashConflict(
    const SyncFileItemPtr &item, const QString &temporaryDownloadedFile)
{
    // A file moved here clashes at the name it moves to; the copy goes
    // beside the clashing entry there, where its clash is looked at later.
    const QString target = item->_renameTarget.isEmpty() ? item->_file : item->_renameTarget;
    QString filename;
    if (item->_type == ItemTypeFile) {
        filename = fullLocalPath(target);
    } else if (item->_type == ItemTypeVirtualFileDownload) {
        filename = fullLocalPath(target + syncOptions()._vfs->fileSuffix());
    }

    // A file system that ignores case finds the clashing file under the
    // item's name; emulate that lookup where names are case-sensitive.
    if (!filename.isEmpty() && !FileSystem::fileExists(filename)) {
        if (const auto onDisk = OnDiskName::lookup(filename))
            filename = filename.left(filename.lastIndexOf(QLatin1Char('/')) + 1) + *onDisk;
    }
    const auto conflictModTime = filename.isEmpty() ? qint64(0) : FileSystem::getModTime(filename);
    if (conflictModTime <= 0)
        return tr("Impossible to get modification time for file in conflict %1").arg(filename);

    // Named after the clashing local entry's time, which may not have
    // changed since an earlier copy was stored under that name. A copy with
    // the same content is kept as it is; otherwise the next free second
    // names the new one.
    const auto holdsThisContent = [&](const QString &path) {
        return QFileInfo(path).isFile() && FileSystem::fileEquals(path, temporaryDownloadedFile);
    };
    const QString conflictFileName = firstFreeCopyName(
        [&](const QDateTime &t) { return Utility::makeCaseClashConflictFileName(target, t); },
        Utility::qDateTimeFromTime_t(conflictModTime), _localDir, holdsThisContent);
    const QString conflictFilePath = fullLocalPath(conflictFileName);
    const bool sameCopyExists = FileSystem::fileExists(conflictFilePath) && holdsThisContent(conflictFilePath);

    emit touchedFile(filename);
    emit touchedFile(conflictFilePath);

    if (sameCopyExists) {
        qCInfo(lcPropagator) << "case clash conflict file" << conflictFilePath << "already holds" << temporaryDownloadedFile;
        _localTree.remove(temporaryDownloadedFile);
    } else {
        qCInfo(lcPropagator) << "rename from" << temporaryDownloadedFile << "to" << conflictFilePath;
        QString renameError;
        if (!_localTree.rename(temporaryDownloadedFile, conflictFilePath, &renameError)) {
            if (FileSystem::isFileLocked(filename))
                emit seenLockedFile(filename);
            return renameError;
        }
    }

    FileSystem::setFileHidden(conflictFilePath, false);
    qCInfo(lcPropagator) << "Created case clash conflict file" << filename << "->" << conflictFilePath;

    ConflictRecord conflictRecord;
    conflictRecord.path = conflictFileName.toUtf8();
    conflictRecord.baseModtime = item->_previousModtime;
    conflictRecord.initialBasePath = target.toUtf8();

    SyncJournalFileRecord baseRecord;
    if (_journal->getFileRecord(item->_originalFile, &baseRecord) && baseRecord.isValid()) {
        conflictRecord.baseEtag = baseRecord._etag;
        conflictRecord.baseFileId = baseRecord._fileId;
    }
    _journal->setCaseConflictRecord(conflictRecord);
    // What the copy is now: a copy changed since is the user's own.
    struct stat copyStat {};
    QString statError;
    const int copyFd = _localTree.openFileForReading(conflictFilePath, &copyStat, &statError);
    if (copyFd >= 0) {
        ::close(copyFd);
        _journal->setCaseClashCopyState(conflictFileName, copyStat.st_mtime, copyStat.st_size, copyStat.st_ino);
    } else {
        qCWarning(lcPropagator) << "Could not read back the case clash copy" << conflictFilePath << statError;
    }

    // The local name now belongs to the clashing entry. A row kept under the
    // item's own name (what was there before the server changed it) would
    // bring the download back at every run instead of letting discovery
    // find the stored copy.
    _journal->deleteFileRecord(item->_file, true);

    _anotherSyncNeeded = true;
    return {};
}

bool FernwoldPropagator::localFileNameClash(const QString &relFile)
{
    const QString file = _localDir + relFile;
    if (file.isEmpty() || !Utility::fsCasePreserving())
        return false;

    const auto realName = OnDiskName::lookup(file);
    if (realName && !file.endsWith(*realName, Qt::CaseSensitive)) {
        qCWarning(lcPropagator) << "Detected case clash between" << file << "and" << *realName;
        return true;
    }
    return false;
}

bool FernwoldPropagator::clashingEntryLeaves(const QString &file) const
{
    const auto onDisk = OnDiskName::lookup(_localDir + file);
    if (!onDisk)
        return false;
    const int slash = file.lastIndexOf(QLatin1Char('/'));
    const QString inTheWay = file.left(slash + 1) + *onDisk;
    if (_leavingLocally.contains(inTheWay))
        return true;
    // The entries leaving are named as discovery found them: a folder above
    // renamed earlier in this run has taken them along to its new name.
    return std::any_of(_leavingLocally.cbegin(), _leavingLocally.cend(),
        [&](const QString &leaving) { return adjustRenamedPath(leaving) == inTheWay; });
}

bool FernwoldPropagator::hasCaseClashAccessibilityProblem(const QString &relFile)
{
    // On a file system that tells letter case apart, two such names are
    // both reachable and harmless.
    if (!Utility::fsCasePreserving())
        return false;

    const auto names = OnDiskName::caseVariants(_localDir + relFile);
    if (names.size() >= 2 && names.at(0) != names.at(1)
        && names.at(0).compare(names.at(1), Qt::CaseInsensitive) == 0) {
        qCWarning(lcPropagator) << "Found two filepaths that only differ in case: " << names.at(0) << names.at(1);
        return true;
    }
    return false;
}

Result<Vfs::ConvertToPlaceholderResult, QString> FernwoldPropagator::updateMetadata(const SyncFileItem &item)
{
    return staticUpdateMetadata(item, _localDir, _syncOptions._vfs.data(), _journal);
}

Result<Vfs::ConvertToPlaceholderResult, QString> FernwoldPropagator::staticUpdateMetadata(
    const SyncFileItem &item, const QString &localDir, Vfs *vfs, SyncJournalDb *journal)
{
    const QString fsPath = localDir + item.destination();
    if (vfs) {
        const auto result = vfs->convertToPlaceholder(fsPath, item);
        if (!result)
            return result.error();
        if (*result == Vfs::ConvertToPlaceholderResult::Locked)
            return Vfs::ConvertToPlaceholderResult::Locked;
    }
    const auto record = item.toSyncJournalFileRecordWithInode(fsPath);
    // A file has nothing below it: rows left there from a folder that once
    // stood at this path (on either side) would describe files that are gone.
    if (!record.isDirectory() && !journal->deleteFileRecord(item.destination(), true))
        return QStringLiteral("Failed to remove the old rows below %1").arg(item.destination());
    const auto dBresult = journal->setFileRecord(record);
    if (!dBresult)
        return dBresult.error();
    return Vfs::ConvertToPlaceholderResult::Ok;
}

} // namespace VYC

namespace VYC {

Q_LOGGING_CATEGORY(lcCleanupPolls, "skarvelin.sync.propagator.cleanuppolls", QtInfoMsg)

CleanupPollsJob::CleanupPollsJob(AccountPtr account, SyncJournalDb *journal, const QString &localPath,
    const QSharedPointer<Vfs> &vfs, QObject *parent)
    : QObject(parent)
    , _pollInfos(journal->getPollInfos())
    , _account(account)
    , _journal(journal)
    , _localPath(localPath)
    , _vfs(vfs)
{
}

CleanupPollsJob::~CleanupPollsJob() = default;

void CleanupPollsJob::start()
{
    if (_pollInfos.empty()) {
        emit finished();
        deleteLater();
        return;
    }

    const auto info = _pollInfos.first();
    _pollInfos.pop_front();
    SyncFileItemPtr item(new SyncFileItem);
    item->_file = info._file;
    item->_type = ItemTypeFile;
    item->_modtime = info._modtime;
    item->_size = info._fileSize;
    // When the run that sent it read the content is not kept: the record
    // counts as seen in the second of the version sent, so that another
    // save in that second is compared rather than taken for it.
    item->_contentSeenAt = info._modtime;
    auto *job = new PollJob(_account, info._url, item, _journal, _localPath, this);
    connect(job, &PollJob::finishedSignal, this, &CleanupPollsJob::slotPollFinished);
    job->start();
}

void CleanupPollsJob::slotPollFinished()
{
    auto *job = qobject_cast<PollJob *>(sender());
    ASSERT(job);
    if (job->_item->_status == SyncFileItem::FatalError) {
        emit aborted(job->_item->_errorString, ErrorCategory::GenericError);
        deleteLater();
        return;
    } else if (job->_item->_status != SyncFileItem::Success) {
        qCWarning(lcCleanupPolls) << "There was an error with file " << job->_item->_file << job->_item->_errorString;
    } else {
        const auto result = FernwoldPropagator::staticUpdateMetadata(*job->_item, _localPath, _vfs.data(), _journal);
        if (!result) {
            qCWarning(lcCleanupPolls) << "database error";
            job->_item->_status = SyncFileItem::FatalError;
            job->_item->_errorString = tr("Error writing metadata to the database");
            emit aborted(job->_item->_errorString, ErrorCategory::GenericError);
            deleteLater();
            return;
        }
        _journal->setUploadInfo(job->_item->_file, SyncJournalDb::UploadInfo());
    }
    start();
}

} // namespace VYC
