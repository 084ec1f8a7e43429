/*
 * Carries out one request to edit a server file on this computer: it checks the request, has the
 * server confirm the token, finds the sync folder, brings the file up to date, locks it where the
 * server offers that, and opens it. The steps are a chain of callbacks, each starting the next,
 * with showError as the common way out on failure. One timer serves all the waits. Since answers
 * can arrive after the job is over, callbacks test _ended first, and a step cuts the connections
 * it no longer needs before the next one begins.
 */
#include "editlocallyjob.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLabel>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QtConcurrent>

#include "accountlifetime.h"
#include "accountmanager.h"
#include "filesystembase.h"
#include "folder.h"
#include "folderman.h"
#include "networkjobs.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "systray.h"
#include "theme.h"
#include "xmlnamespaces.h"

Q_LOGGING_CATEGORY(lcEditLocallyJob, "skarvelin.gui.editlocallyjob", QtInfoMsg)

namespace VYC {

namespace {

    // Five minutes, shared by all jobs. A timer already running keeps the interval it was started
    // with; a new limit counts from the next startWaiting.
    std::chrono::milliseconds s_waitLimit{ 300000 };

    QByteArray vyProperty(const char *name)
    {
        return QByteArray(XmlNamespaces::vy) + ':' + name;
    }

    // Letters, digits, "-", ".", "_" and "~" stay; every other byte of the
    // UTF-8 form becomes "%XX", "/" included.
    QString percentEncoded(const QString &text)
    {
        return QString::fromLatin1(QUrl::toPercentEncoding(text));
    }

    // Matches by substring and with case, so further parameters after the charset do no harm. The
    // answer only selects the text that slotLsColJobFinishedWithError logs.
    bool isXmlReply(const QString &contentType)
    {
        static const QStringList accepted = {
            QStringLiteral("application/xml; charset=utf-8"),
            QStringLiteral("application/xml; charset=\"utf-8\""),
            QStringLiteral("text/xml; charset=utf-8"),
            QStringLiteral("text/xml; charset=\"utf-8\""),
        };
        for (const auto &form : accepted) {
            if (contentType.contains(form))
                return true;
        }
        return false;
    }

} // namespace

EditLocallyJob::EditLocallyJob(const QString &userId, const QString &relPath, const QString &token, QObject *parent)
    : QObject(parent)
    , _userId(userId)
    , _relPath(relPath)
    , _token(token)
{
    // The open runs on a worker thread; its failure comes back this way.
    connect(this, &EditLocallyJob::callShowError, this, &EditLocallyJob::showError, Qt::QueuedConnection);
    // One shot per wait: startWaiting has to arm it again for the next stage.
    _waitTimer.setSingleShot(true);
    connect(&_waitTimer, &QTimer::timeout, this, &EditLocallyJob::slotWaitTimedOut);
}

// Cut here because the QObject base would drop the connections only after this class's members are
// gone, and the slots use those members.
EditLocallyJob::~EditLocallyJob()
{
    disconnectFolderSignals();
    for (const auto &connection : qAsConst(_runConnections))
        disconnect(connection);
    disconnect(_folderFinishedConnection);
    disconnect(_accountConnection);
    disconnect(_discoveredConnection);
    disconnect(_completedConnection);
}

std::chrono::milliseconds EditLocallyJob::waitLimit()
{
    return s_waitLimit;
}

void EditLocallyJob::setWaitLimit(std::chrono::milliseconds limit)
{
    s_waitLimit = limit;
}

// The local checks come before the account lookup, and that before any network traffic. An empty
// field returns before the busy dialog is shown and emits neither finished nor error.
void EditLocallyJob::startSetup()
{
    if (_token.isEmpty() || _relPath.isEmpty() || _userId.isEmpty()) {
        // The token is a secret: only its length is logged.
        qCWarning(lcEditLocallyJob) << "Could not start setup."
                                    << "token length:" << _token.size() << "relPath:" << _relPath << "userId" << _userId;
        return;
    }

    // Without the file's name: it is shown once the server confirmed the
    // request.
    showBusyDialog(QString());

    static const QRegularExpression tokenPattern(QStringLiteral("^[a-zA-Z0-9]{128}$"));
    if (!tokenPattern.match(_token).hasMatch()) {
        qCWarning(lcEditLocallyJob) << "Edit locally request is missing a valid token, will not open file. "
                                    << "Token received had" << _token.size() << "characters";
        showError(tr("Invalid token received."), tr("Please try again."));
        return;
    }

    // QDir::cleanPath leaves backslashes alone on this platform, and keeps
    // the ".." that climb above the root: both are refused on their own.
    const QString slashed = withLeadingSlash(_relPath);
    const QStringList segments = _relPath.split(QLatin1Char('/'));
    // Comparing with the cleaned form refuses whatever cleaning would change: "Docs//a.txt" would
    // become "/Docs/a.txt", and "Docs/" would lose its last slash.
    if (slashed != QDir::cleanPath(slashed) || _relPath.contains(QLatin1Char('\\')) || _relPath.contains(QChar(0))
        || segments.contains(QStringLiteral("..")) || segments.contains(QStringLiteral("."))) {
        qCWarning(lcEditLocallyJob) << "Provided relPath was:" << _relPath << "which is not canonical.";
        showError(tr("Invalid file path was provided."), tr("Please try again."));
        return;
    }

    _accountState = AccountManager::instance()->accountFromUserId(_userId);
    if (!_accountState) {
        qCWarning(lcEditLocallyJob) << "Could not find an account " << _userId << " to edit file " << _relPath << " locally.";
        showError(tr("Could not find an account for local editing."), tr("Please try again."));
        return;
    }
    // Removing the account ends the request at once: nothing more is asked
    // of its server, and the user learns why the file does not open.
    AccountLifetime::whenGone(this, _accountState.data(), [this] {
        // The account may also go after the job has finished or failed; that must not bring up
        // another error.
        if (_ended)
            return;
        qCInfo(lcEditLocallyJob) << "The account of" << _relPath << "was removed; the request ends";
        showError(tr("Could not start editing locally."), tr("The account of this file was removed."));
    });

    // Both branches lead to startTokenRemoteCheck; an account that is offline only delays it.
    if (!_accountState->isConnected()) {
        waitForConnectedAccount();
        return;
    }
    startTokenRemoteCheck();
}

// Resumes the request at the first change to Connected. _waitingForAccount is set for as long as
// this takes, so that slotWaitTimedOut can tell the user it was the account that did not come, not
// the file.
void EditLocallyJob::waitForConnectedAccount()
{
    qCInfo(lcEditLocallyJob) << "Waiting for the account" << _userId << "to connect before checking the request";
    _waitingForAccount = true;
    _accountConnection = connect(_accountState.data(), &AccountState::stateChanged, this, [this](AccountState::State state) {
        if (_ended || state != AccountState::Connected)
            return;
        // Cut at the first connect: an account that drops and reconnects later would otherwise
        // send the token check again.
        disconnect(_accountConnection);
        _accountConnection = {};
        _waitingForAccount = false;
        stopWaiting();
        startTokenRemoteCheck();
    });
    startWaiting();
}

// The conditions are tested again because this may run long after startSetup, when the account has
// finally connected. The answer comes to remoteTokenCheckResultReceived.
void EditLocallyJob::startTokenRemoteCheck()
{
    if (!_accountState || !_accountState->account() || _relPath.isEmpty() || _token.isEmpty()) {
        qCWarning(lcEditLocallyJob) << "Could not start token check."
                                    << "accountState:" << bool(_accountState) << "relPath:" << _relPath
                                    << "token length:" << _token.size();
        showError(tr("Could not start editing locally."),
            tr("An error occurred trying to verify the request to edit locally."));
        return;
    }

    const QString encodedToken = percentEncoded(_token);
    // The slashes inside the path are encoded too: "Docs/a b.txt" becomes "Docs%2Fa%20b.txt", and
    // the parameter sent is "/Docs%2Fa%20b.txt", with only the leading slash left plain.
    const QString encodedRelPath = percentEncoded(_relPath);
    auto *job = new SimpleApiJob(_accountState->account(),
        QStringLiteral("/ocs/v2.php/apps/files/api/v1/openlocaleditor/%1").arg(encodedToken));
    QUrlQuery params;
    // Already percent-encoded: QUrlQuery keeps valid escapes as they are.
    params.addQueryItem(QStringLiteral("path"), QLatin1Char('/') + encodedRelPath);
    job->addQueryParams(params);
    job->setVerb(SimpleApiJob::Verb::Post);
    connect(job, &SimpleApiJob::resultReceived, this, &EditLocallyJob::remoteTokenCheckResultReceived);
    job->start();
}

void EditLocallyJob::remoteTokenCheckResultReceived(int statusCode)
{
    // The answer can still arrive after the removal of the account has ended the job.
    if (_ended)
        return;
    qCInfo(lcEditLocallyJob) << "token check result" << statusCode;
    // Status 200 alone counts as confirmed. The result is kept because proceedWithSetup asks for
    // it once more before anything local is touched.
    _tokenAccepted = statusCode == 200;
    if (!_tokenAccepted) {
        showError(tr("Could not validate the request to open a file from server."), tr("Please try again."));
        return;
    }
    findAfolderAndConstructPaths();
}

// Returns the first folder, in the folder manager's order, that belongs to the user, covers the
// path and does not exclude it by selective sync; null when there is none. With both "/" and
// "/Docs" synced, "Docs/x/a.txt" may match either, and the order decides.
Folder *EditLocallyJob::folderForRemoteFile(const QString &relPath, const QString &userId)
{
    auto *folderMan = FolderMan::instance();
    if (relPath.isEmpty() || !folderMan)
        return nullptr;

    const Folder::Map folders = folderMan->map();
    const auto ofUser = [&userId](const Folder *folder) {
        return folder->accountState() && folder->accountState()->account()
            && folder->accountState()->account()->userIdAtHostWithPort() == userId;
    };

    // A path without a slash names something directly in the server's root, which only a folder
    // that syncs "/" can hold.
    if (relPath.split(QLatin1Char('/')).size() == 1) {
        for (auto *folder : folders) {
            if (folder->remotePath() == QLatin1String("/") && ofUser(folder))
                return folder;
        }
        return nullptr;
    }

    const QString slashed = withLeadingSlash(relPath);
    for (auto *folder : folders) {
        // The remote path is matched with its trailing "/": a folder of
        // "/Docs" holds "/Docs/x" but not "/DocsOld/x".
        const QString remote = folder->remotePathTrailingSlash();
        const bool isRoot = folder->remotePath() == QLatin1String("/");
        if (!isRoot && !slashed.startsWith(remote))
            continue;
        if (!ofUser(folder))
            continue;
        // The block list holds paths inside the folder.
        const QString inFolder = isRoot ? relPath : slashed.mid(remote.size());
        bool ok = false;
        const QStringList blocked = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::BlackList, &ok);
        // Without the list it cannot be known whether the file is excluded, so the folder is
        // passed over and the search goes on.
        if (!ok) {
            qCWarning(lcEditLocallyJob) << "Could not read the selective-sync list of" << folder->alias();
            continue;
        }
        // With the remote path "/Docs/", "/Docs/Work/a.txt" has been cut to "Work/a.txt", and an
        // entry "Work/" excludes it. Empty entries are skipped because every string starts with
        // the empty one and the whole folder would count as excluded.
        const bool excluded = std::any_of(blocked.cbegin(), blocked.cend(),
            [&inFolder](const QString &entry) { return !entry.isEmpty() && inFolder.startsWith(entry); });
        if (excluded)
            continue;
        return folder;
    }
    return nullptr;
}

QString EditLocallyJob::withLeadingSlash(const QString &path)
{
    return path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
}

// Turns the path from the server's root into one from the folder's root: for a folder of "/Docs",
// "Docs/Work/a.txt" becomes "Work/a.txt". This is the form the journal and the sync items are
// compared with. A folder of "/" needs no change.
QString EditLocallyJob::pathInFolder() const
{
    if (!_folderForFile)
        return QString();
    const QString remote = _folderForFile->remotePathTrailingSlash();
    if (remote == QLatin1String("/"))
        return _relPath;
    // The remote path starts with a slash that _relPath is not expected to have: "/Docs/" is
    // compared as "Docs/".
    const QString prefix = remote.mid(1);
    if (_relPath.startsWith(prefix))
        return _relPath.mid(prefix.size());
    return _relPath;
}

// "Work/Sub/a.txt" gives "Work/Sub", and "a.txt" gives "/", the mark used throughout for the
// folder's own root. An empty result means that no parent could be worked out, which
// findAfolderAndConstructPaths reports as an error.
QString EditLocallyJob::parentPathInFolder() const
{
    if (_relativePathToRemoteRoot.isEmpty())
        return QString();
    const QStringList parts = _relativePathToRemoteRoot.split(QLatin1Char('/'));
    if (parts.size() < 2)
        return QStringLiteral("/");
    return parts.mid(0, parts.size() - 1).join(QLatin1Char('/'));
}

// The folder's root has no item of its own and needs none; any other parent must have been found
// in the server's listing first.
bool EditLocallyJob::hasUsableParentItem() const
{
    return (_fileParentItem && !_fileParentItem->_file.isEmpty()) || _parentPath == QLatin1String("/");
}

// Fixes the three values later steps rely on: the folder, the path inside it and the parent path.
// A file in the folder's root goes straight on, as there is no parent entry to ask the server for;
// a nested one takes the detour through the listing of its parent.
void EditLocallyJob::findAfolderAndConstructPaths()
{
    _folderForFile = folderForRemoteFile(_relPath, _userId);
    if (_folderForFile) {
        _relativePathToRemoteRoot = pathInFolder();
        if (_relativePathToRemoteRoot.isEmpty()) {
            qCWarning(lcEditLocallyJob) << "_relativePathToRemoteRoot is empty for" << _relPath;
        } else {
            _parentPath = parentPathInFolder();
            if (_parentPath == QLatin1String("/")) {
                proceedWithSetup();
                return;
            }
            if (!_parentPath.isEmpty()) {
                fetchRemoteFileParentInfo();
                return;
            }
        }
    }
    // Reached when no folder fits, and also when the path or its parent came out empty.
    showError(tr("Could not find a file for local editing. Make sure it is not excluded via selective sync."), _relPath);
}

// Needs a parent below the folder's root. The listing is wanted for the parent's own entry, whose
// ETag and modification time parentNeedsSync compares with the journal.
void EditLocallyJob::fetchRemoteFileParentInfo()
{
    if (_parentPath == QLatin1String("/")) {
        qCWarning(lcEditLocallyJob) << "LsColJob must only be used for nested folders.";
        showError(tr("Could not start editing locally."), tr("An error occurred during data retrieval."));
        return;
    }
    if (!_folderForFile || !_accountState) {
        showError(tr("Could not find a file for local editing. Make sure it is not excluded via selective sync."), _relPath);
        return;
    }

    // For a folder of "/Docs" and the parent "Work" this is "/Docs/Work"; for a folder of "/" it
    // is "/Work".
    const QString path = QDir::cleanPath(_folderForFile->remotePathTrailingSlash() + _parentPath);
    auto *job = new LsColJob(_accountState->account(), path, this);
    job->setProperties({
        QByteArrayLiteral("resourcetype"),
        QByteArrayLiteral("getlastmodified"),
        QByteArrayLiteral("getetag"),
        vyProperty("size"),
        vyProperty("id"),
        vyProperty("permissions"),
        vyProperty("checksums"),
    });
    connect(job, &LsColJob::directoryListingIterated, this, &EditLocallyJob::slotDirectoryListingIterated);
    // A listing can end without error and still not contain the parent. proceedWithSetup notices
    // that through hasUsableParentItem.
    connect(job, &LsColJob::finishedWithoutError, this, &EditLocallyJob::proceedWithSetup);
    connect(job, &LsColJob::finishedWithError, this, &EditLocallyJob::slotLsColJobFinishedWithError);
    job->start();
}

void EditLocallyJob::slotDirectoryListingIterated(const QString &name, const QMap<QString, QString> &properties)
{
    if (_ended)
        return;
    if (_parentPath == QLatin1String("/")) {
        qCWarning(lcEditLocallyJob) << "LsColJob must only be used for nested folders.";
        showError(tr("Could not start editing locally."), tr("An error occurred during data retrieval."));
        return;
    }
    // The job is not kept in a member, so the sender is the way to reach it for the disconnect
    // below.
    auto *job = qobject_cast<LsColJob *>(sender());
    if (!job) {
        qCWarning(lcEditLocallyJob) << "Must call slotDirectoryListingIterated from a signal.";
        showError(tr("Could not start editing locally."), tr("An error occurred during data retrieval."));
        return;
    }
    if (!_folderForFile || !_accountState)
        return;

    // The entry is the parent directory itself when its path, below the
    // user's WebDAV root and the folder's remote path, is the parent path:
    // a child whose name merely ends the same way is not it.
    const QString davRoot = _accountState->account()->davUrl().path(QUrl::FullyDecoded);
    if (!name.startsWith(davRoot))
        return;
    // Two prefixes come off in turn. With a WebDAV root of "/dav/", a folder of "/Docs" and the
    // parent "Work", "/dav/Docs/Work" becomes "Docs/Work", then "Work", and matches;
    // "/dav/Docs/Work/Sub" ends as "Work/Sub" and is skipped.
    QString path = name.mid(davRoot.size());
    const QString folderPrefix = _folderForFile->remotePathTrailingSlash().mid(1);
    if (!folderPrefix.isEmpty()) {
        if (!path.startsWith(folderPrefix))
            return;
        path = path.mid(folderPrefix.size());
    }
    if (path != _parentPath)
        return;

    // The parent is found; the children that follow in the listing need not be looked at.
    disconnect(job, &LsColJob::directoryListingIterated, this, &EditLocallyJob::slotDirectoryListingIterated);
    _fileParentItem = SyncFileItem::fromProperties(path, properties);
}

// A missing reply is treated as an unknown network error. The details go to the log, while the
// user is told the path that could not be found.
void EditLocallyJob::slotLsColJobFinishedWithError(QNetworkReply *reply)
{
    if (_ended)
        return;
    const QString contentType = reply ? reply->header(QNetworkRequest::ContentTypeHeader).toString() : QString();
    const int httpCode = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    const auto networkError = reply ? reply->error() : QNetworkReply::UnknownNetworkError;
    const QString replyError = reply ? reply->errorString() : QString();
    qCWarning(lcEditLocallyJob) << "LSCOL job error" << replyError << httpCode << networkError;
    // With no network error the reply's own error text would say nothing useful, so a body of the
    // wrong content type is named as the cause.
    const QString errorText = networkError == QNetworkReply::NoError && !isXmlReply(contentType)
        ? QStringLiteral("Server error: PROPFIND reply is not XML formatted!")
        : replyError;
    qCWarning(lcEditLocallyJob) << "Could not proceed with setup as file PROPFIND job has failed." << httpCode << errorText;
    showError(tr("Could not find a remote file info for local editing. Make sure its path is valid."), _relPath);
}

// Reached directly for a file in the folder's root and otherwise at the end of the parent's
// listing. It is the last check before local work: the token must be confirmed, the folder
// unchanged and the parent known.
void EditLocallyJob::proceedWithSetup()
{
    if (_ended)
        return;
    if (!_tokenAccepted) {
        qCWarning(lcEditLocallyJob) << "Could not proceed with setup as token is not verified.";
        showError(tr("Could not validate the request to open a file from server."), tr("Please try again."));
        return;
    }

    _fileName = _relPath.section(QLatin1Char('/'), -1);

    // The folders may have changed while the server answered. The paths
    // found so far belong to the folder found first: another one would
    // need them anew.
    const QPointer<Folder> foundFirst = _folderForFile;
    _folderForFile = folderForRemoteFile(_relPath, _userId);
    // foundFirst becomes null if its folder was deleted in the meantime, so a new folder for the
    // same path is refused as well instead of being used with the old paths.
    if (!_folderForFile || _folderForFile != foundFirst) {
        showError(tr("Could not find a file for local editing. Make sure it is not excluded via selective sync."), _relPath);
        return;
    }
    if (!hasUsableParentItem()) {
        showError(tr("Could not find a file for local editing. Make sure its path is valid and it is synced locally."), _relPath);
        return;
    }

    _localFilePath = FileSystem::pathInsideFolder(_folderForFile->path(), _relativePathToRemoteRoot);
    // The dialog without a name makes way for the one startEditLocally opens with the file's name.
    closeBusyDialog();
    startEditLocally();
}

// An idle folder goes on at once. A busy one has its run stopped, and the job continues when that
// run reports its end.
void EditLocallyJob::startEditLocally()
{
    if (_fileName.isEmpty() || _localFilePath.isEmpty() || !_folderForFile) {
        qCWarning(lcEditLocallyJob) << "Could not start to edit locally."
                                    << "fileName:" << _fileName << "localFilePath:" << _localFilePath
                                    << "folderForFile:" << (_folderForFile ? _folderForFile->alias() : QString());
        showError(tr("Could not start editing locally."), tr("An error occurred during setup."));
        return;
    }

    showBusyDialog(_fileName);

    if (!_folderForFile->isBusy()) {
        startSyncBeforeOpening();
        return;
    }

    // Connected before the run is told to stop, so its end cannot be missed. The handler removes
    // itself, as later runs of the folder also report syncFinished.
    _folderFinishedConnection = connect(_folderForFile.data(), &Folder::syncFinished, this, [this] {
        disconnect(_folderFinishedConnection);
        _folderFinishedConnection = {};
        stopWaiting();
        startSyncBeforeOpening();
    });
    // The stopped run was doing work for the whole folder. The flag has it scheduled again when
    // this job ends, whether the file opened or not.
    _resumeFolderSyncAfterOpen = true;
    _folderForFile->setSilenceErrorsUntilNextSync(true);
    _folderForFile->slotTerminateSync();
    startWaiting();
}

// The folder must be idle here, or eraseBlacklistRecordForItem refuses. That step comes first so
// that an earlier error recorded for the parent does not stand in the way of the run.
void EditLocallyJob::startSyncBeforeOpening()
{
    if (_ended)
        return;
    if (!eraseBlacklistRecordForItem()) {
        showError(tr("Could not start editing locally."), tr("An error occurred trying to synchronise the file to edit locally."));
        return;
    }
    // The journal already matches the server for this file, so the local copy is used without a
    // run.
    if (!parentNeedsSync()) {
        processLocalItem();
        return;
    }

    // Connected before the run starts, because the discovery may report the file early in it.
    _discoveredConnection = connect(&_folderForFile->syncEngine(), &SyncEngine::itemDiscovered, this,
        &EditLocallyJob::slotItemDiscovered);
    runSingleItemSync([this] {
        // The run ended without the file: it is not on the server, or the
        // run could not reach it.
        qCWarning(lcEditLocallyJob) << "The synchronisation ended without" << _relativePathToRemoteRoot;
        showError(tr("Could not start editing locally."),
            tr("An error occurred trying to synchronise the file to edit locally."));
    });
}

// Works on the record of the parent directory, not of the file. True means that the job may go on,
// also when there was nothing to erase; false means that the folder is busy or the parent is not
// known.
bool EditLocallyJob::eraseBlacklistRecordForItem()
{
    if (!_folderForFile || !hasUsableParentItem()) {
        qCWarning(lcEditLocallyJob) << "_folderForFile or _fileParentItem is invalid!";
        return false;
    }
    // A file in the folder's root has no parent item, and so no record to look for.
    if (!_fileParentItem)
        return true;
    if (_folderForFile->isBusy()) {
        qCWarning(lcEditLocallyJob) << "_folderForFile is syncing";
        return false;
    }
    auto *journal = _folderForFile->journalDb();
    if (journal->errorBlacklistEntry(_fileParentItem->_file).isValid())
        journal->wipeErrorBlacklistEntry(_fileParentItem->_file);
    return true;
}

// Besides answering, it writes direction and instruction into _fileParentItem, which
// runSingleItemSync then hands to the discovery; it has to run before that. A run is needed for a
// file in the folder's root, for a parent that is new or changed, and for a file the journal does
// not know.
bool EditLocallyJob::parentNeedsSync()
{
    if (_parentPath == QLatin1String("/"))
        return true;
    if (!_fileParentItem || _fileParentItem->_file.isEmpty())
        return true;

    auto *journal = _folderForFile->journalDb();
    SyncJournalFileRecord record;
    // A failed read is handled like a missing record: the directory is taken as new and comes down
    // from the server.
    if (!journal->getFileRecord(_fileParentItem->_file, &record) || !record.isValid()) {
        _fileParentItem->_direction = SyncFileItem::Down;
        _fileParentItem->_instruction = QUARN_INSTRUCTION_NEW;
        return true;
    }

    // A different ETag means something below the directory changed, even
    // where the server left the directory's own modification time alone.
    if (record._etag != _fileParentItem->_etag) {
        // The later modification time decides: 200 in the journal against 100 on the server gives
        // Up; equal times give Down.
        _fileParentItem->_direction = record._modtime > _fileParentItem->_modtime ? SyncFileItem::Up : SyncFileItem::Down;
        _fileParentItem->_instruction = QUARN_INSTRUCTION_UPDATE_METADATA;
        return true;
    }

    _fileParentItem->_direction = SyncFileItem::Down;
    _fileParentItem->_instruction = QUARN_INSTRUCTION_UPDATE_METADATA;
    SyncJournalFileRecord fileRecord;
    // Equal ETags say that the directory is unchanged, not that the file is here: without a record
    // of its own it still has to be fetched.
    return !(journal->getFileRecord(_relativePathToRemoteRoot, &fileRecord) && fileRecord.isValid());
}

// Starts a run limited to the one file, or first stops a run in progress and calls itself again
// when that has ended. onRunEnded is the fallback for a run that ends while the job still listens;
// whoever gets the file earlier clears _runConnections, and then it is not called.
void EditLocallyJob::runSingleItemSync(const std::function<void()> &onRunEnded)
{
    auto *folder = _folderForFile.data();
    if (!folder) {
        showError(tr("Could not start editing locally."), tr("An error occurred during setup."));
        return;
    }
    // A run still going (this job's own, finishing after the file came
    // down, or another that started meanwhile, when the lock is taken)
    // drops what the next run is limited to as it ends: set now, the run
    // asked for here would go through the whole folder before the file
    // opens. That run is interrupted as one going when the link came is,
    // and the run asked for here starts once it has ended.
    if (folder->syncEngine().isSyncRunning()) {
        // All the connections of this stage go before the new attempt, so two attempts never
        // listen side by side.
        _runConnections << connect(folder, &Folder::syncFinished, this, [this, onRunEnded] {
            for (const auto &connection : qAsConst(_runConnections))
                disconnect(connection);
            _runConnections.clear();
            if (!_ended)
                runSingleItemSync(onRunEnded);
        });
        _resumeFolderSyncAfterOpen = true;
        folder->setSilenceErrorsUntilNextSync(true);
        folder->slotTerminateSync();
        startWaiting();
        return;
    }
    // Only the end of a run that started after this request counts: the
    // folder reports the end of an earlier one with a delay.
    auto started = std::make_shared<bool>(false);
    // The flag is shared by both handlers and lives as long as one of them is connected.
    _runConnections << connect(folder, &Folder::syncStarted, this, [started] { *started = true; });
    _runConnections << connect(folder, &Folder::syncFinished, this, [this, started, onRunEnded] {
        if (!*started)
            return;
        for (const auto &connection : qAsConst(_runConnections))
            disconnect(connection);
        _runConnections.clear();
        if (!_ended)
            onRunEnded();
    });
    // A long download keeps the job waiting as long as it moves.
    _runConnections << connect(&folder->syncEngine(), &SyncEngine::transmissionProgress, this, [this] {
        // Only a wait in progress is extended. Once the timer was stopped, a late progress signal
        // must not start it again.
        if (_waitTimer.isActive())
            startWaiting();
    });

    // The limit has to be in place before the folder is told to sync, or the run would not be
    // confined to this file.
    folder->syncEngine().setSingleItemDiscoveryOptions({ _parentPath, _relativePathToRemoteRoot, _fileParentItem });
    startWaiting();
    FolderMan::instance()->forceSyncForFolder(folder);
}

// Waits for the requested file to turn up in the discovery. Other items pass by; an invalid one
// ends the job, since the discovery cannot be relied on then.
void EditLocallyJob::slotItemDiscovered(const SyncFileItemPtr &item)
{
    if (_ended)
        return;
    if (!item || item->isEmpty()) {
        qCWarning(lcEditLocallyJob) << "invalid item";
        showError(tr("Could not start editing locally."), tr("An error occurred trying to synchronise the file to edit locally."));
        return;
    }
    if (item->_file != _relativePathToRemoteRoot)
        return;

    disconnect(_discoveredConnection);
    _discoveredConnection = {};
    // Nothing has to be transferred for an unchanged file, so it is treated as completed right
    // away instead of waiting for itemCompleted.
    if (item->_instruction == QUARN_INSTRUCTION_NONE) {
        slotItemCompleted(item);
        return;
    }
    _completedConnection = connect(&_folderForFile->syncEngine(), &SyncEngine::itemCompleted, this,
        [this](const SyncFileItemPtr &completed) { slotItemCompleted(completed); });
}

// Ends the sync stage as soon as the file itself is done, without waiting for the rest of the run.
// An invalid item is only logged, and the wait goes on until the file, the end of the run or the
// time limit.
void EditLocallyJob::slotItemCompleted(const SyncFileItemPtr &item)
{
    if (_ended)
        return;
    if (!item || item->isEmpty()) {
        qCWarning(lcEditLocallyJob) << "invalid item";
        return;
    }
    if (item->_file != _relativePathToRemoteRoot)
        return;

    disconnect(_completedConnection);
    disconnect(_discoveredConnection);
    _completedConnection = {};
    _discoveredConnection = {};
    // The rest of the run is none of this job's business.
    for (const auto &connection : qAsConst(_runConnections))
        disconnect(connection);
    _runConnections.clear();
    // The lock stage starts a wait of its own when it needs one.
    stopWaiting();
    processLocalItem();
}

// Decides between locking first and opening at once: directories are not locked, nor is anything
// on a server without file locking.
void EditLocallyJob::processLocalItem()
{
    if (_ended)
        return;
    if (!_folderForFile || !_accountState || !_accountState->account()) {
        showError(tr("Could not start editing locally."), tr("An error occurred during setup."));
        return;
    }
    SyncJournalFileRecord record;
    _folderForFile->journalDb()->getFileRecord(_relativePathToRemoteRoot, &record);
    if (record._type == ItemTypeDirectory || !_accountState->account()->capabilities().filesLockAvailable()) {
        openFile();
        return;
    }
    lockFile();
}

// Success takes two steps. The server's answer starts another single-item run, and the notice is
// shown when that run reports the file as locked, because the item carries the times from which
// the remaining minutes are worked out.
void EditLocallyJob::lockFile()
{
    auto *folder = _folderForFile.data();
    const auto account = _accountState ? _accountState->account() : AccountPtr();
    if (!folder || !account) {
        showError(tr("Could not start editing locally."), tr("An error occurred during setup."));
        return;
    }

    // A file the journal already shows as locked is not locked again; the user is told, and it
    // opens.
    if (account->fileLockStatus(folder->journalDb(), _relativePathToRemoteRoot) == SyncFileItem::LockStatus::LockedItem) {
        fileAlreadyLocked();
        return;
    }

    // Listens to both signals since the lock may show up when the file is discovered or when it is
    // completed; whichever comes first ends the stage.
    const auto lockedItemArrived = [this](const SyncFileItemPtr &item) {
        if (item && item->_file == _relativePathToRemoteRoot && item->_locked == SyncFileItem::LockStatus::LockedItem)
            fileLockSuccess(item);
    };
    _lockConnections << connect(&folder->syncEngine(), &SyncEngine::itemCompleted, this, lockedItemArrived);
    _lockConnections << connect(&folder->syncEngine(), &SyncEngine::itemDiscovered, this, lockedItemArrived);
    _lockConnections << connect(account.data(), &Account::lockFileSuccess, this, [this] {
        // The wait for the server's answer is over; runSingleItemSync starts the next one.
        stopWaiting();
        // The run brings the new lock into the journal; when it ends
        // without reporting the file, the file opens all the same.
        runSingleItemSync([this] {
            qCWarning(lcEditLocallyJob) << "The lock was taken, but the run did not report it for" << _relPath;
            disconnectFolderSignals();
            openFile();
        });
    });
    _lockConnections << connect(account.data(), &Account::lockFileError, this, &EditLocallyJob::fileLockError);
    // The handlers are all connected before the request goes out, and the time limit covers a
    // server that does not answer.
    startWaiting();
    account->setLockFileState(withLeadingSlash(_relPath), folder->journalDb(), SyncFileItem::LockStatus::LockedItem,
        folder->path(), folder->openLocalRoot());
}

// No answer from the server is at hand here, so the lock's times come from the journal record.
void EditLocallyJob::fileAlreadyLocked()
{
    SyncJournalFileRecord record;
    if (_folderForFile)
        _folderForFile->journalDb()->getFileRecord(_relativePathToRemoteRoot, &record);
    const int minutes = minutesUntilLockExpires(record._lockstate._lockTime, record._lockstate._lockTimeout);
    fileLockProcedureComplete(tr("File %1 already locked.").arg(_fileName),
        tr("Lock will last for %1 minutes. You can also unlock this file manually once you are finished editing.").arg(minutes),
        true);
}

void EditLocallyJob::fileLockSuccess(const SyncFileItemPtr &item)
{
    if (_ended)
        return;
    qCDebug(lcEditLocallyJob) << "File lock succeeded, showing notification" << _relPath;
    const int minutes = minutesUntilLockExpires(item->_lockTime, item->_lockTimeout);
    fileLockProcedureComplete(tr("File %1 now locked.").arg(_fileName),
        tr("Lock will last for %1 minutes. You can also unlock this file manually once you are finished editing.").arg(minutes),
        true);
}

// A lock that could not be had does not end the job: the user gets a warning with the reason, and
// the file opens unlocked.
void EditLocallyJob::fileLockError(const QString &errorMessage)
{
    if (_ended)
        return;
    qCWarning(lcEditLocallyJob) << "File lock failed, showing notification" << _relPath << errorMessage;
    fileLockProcedureComplete(tr("File %1 could not be locked.").arg(_fileName), errorMessage, false);
}

// Common end of the lock stage, with or without a lock. The connections are cut before openFile,
// since the same run may report the file again or reach its end, and either would open it a second
// time.
void EditLocallyJob::fileLockProcedureComplete(const QString &notificationTitle, const QString &notificationMessage, bool success)
{
    stopWaiting();
    qCInfo(lcEditLocallyJob) << "Tray message:" << notificationTitle << notificationMessage;
    Systray::instance()->showMessage(notificationTitle, notificationMessage,
        success ? QSystemTrayIcon::Information : QSystemTrayIcon::Warning);
    disconnectFolderSignals();
    for (const auto &connection : qAsConst(_runConnections))
        disconnect(connection);
    _runConnections.clear();
    openFile();
}

// Covers the connections of the lock stage alone. Those in _runConnections and the single handles
// are cut by the callers where needed.
void EditLocallyJob::disconnectFolderSignals()
{
    for (const auto &connection : qAsConst(_lockConnections))
        disconnect(connection);
    _lockConnections.clear();
}

// Rounds down to whole minutes: a lock taken at 1000 for 1800 seconds ends at 2800, so at 1900
// there are 900 seconds left, which is 15 minutes. Under a minute, or past the end, gives 0.
int EditLocallyJob::minutesUntilLockExpires(qint64 lockTime, qint64 lockTimeout)
{
    const QDateTime expires = QDateTime::fromSecsSinceEpoch(lockTime + lockTimeout).toLocalTime();
    const qint64 seconds = QDateTime::currentDateTime().secsTo(expires);
    return seconds > 0 ? static_cast<int>(seconds / 60) : 0;
}

// The open itself runs on a worker thread so that a slow desktop service does not block the
// window. The watcher brings the result back, and its handler ends the job.
void EditLocallyJob::openFile()
{
    if (_ended)
        return;
    stopWaiting();
    if (_localFilePath.isEmpty() || !_folderForFile) {
        qCWarning(lcEditLocallyJob) << "Could not edit locally. Invalid local file path.";
        showError(tr("Could not start editing locally."), tr("Invalid local file path."));
        return;
    }
    // What opens must be inside the folder also once links are followed.
    const QFileInfo info(_localFilePath);
    const QString canonical = info.canonicalFilePath();
    const QString folderCanonical = QFileInfo(_folderForFile->cleanPath()).canonicalFilePath();
    // A missing file has no canonical path and is left to the exists test below. The added slash
    // keeps "/sync/DocsOld/a.txt" from passing as part of "/sync/Docs".
    if (!canonical.isEmpty()
        && (folderCanonical.isEmpty() || !canonical.startsWith(folderCanonical + QLatin1Char('/')))) {
        qCWarning(lcEditLocallyJob) << "Could not edit locally." << _localFilePath << "leads outside its folder to" << canonical;
        showError(tr("Could not start editing locally."), tr("Invalid local file path."));
        return;
    }

    const QUrl url = QUrl::fromLocalFile(_localFilePath);
    const bool exists = !canonical.isEmpty();
    auto *watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcher<bool>::finished, this, [this, watcher] {
        const bool opened = watcher->result();
        watcher->deleteLater();
        if (!opened)
            emit callShowError(tr("Could not open %1").arg(_fileName), tr("Please try again."));
        closeBusyDialog();
        if (_resumeFolderSyncAfterOpen)
            resumeInterruptedSync();
        _ended = true;
        // Emitted whether or not the open worked: it says that the job is over, and a failure is
        // reported separately through the queued callShowError.
        emit finished();
    });
    // A missing file has nothing to open; the desktop would only report
    // that later, to nobody.
    watcher->setFuture(QtConcurrent::run([url, exists] { return exists && QDesktopServices::openUrl(url); }));
}

// The flag is cleared first, so a failed open, which reaches showError after this has run, does
// not schedule the folder again.
void EditLocallyJob::resumeInterruptedSync()
{
    _resumeFolderSyncAfterOpen = false;
    // Through the scheduler: another folder may be running by now, and
    // one folder runs at a time.
    if (_folderForFile && FolderMan::instance())
        FolderMan::instance()->scheduleFolderForImmediateSync(_folderForFile);
}

// Starting a running timer begins the full limit anew, which is how progress of a download extends
// the wait.
void EditLocallyJob::startWaiting()
{
    _waitTimer.start(s_waitLimit);
}

void EditLocallyJob::stopWaiting()
{
    _waitTimer.stop();
}

// Which stage was waiting decides the text: an account that did not connect is named, falling back
// to the user id when the account is gone; every other wait is about the file.
void EditLocallyJob::slotWaitTimedOut()
{
    if (_ended)
        return;
    qCWarning(lcEditLocallyJob) << "Gave up waiting after" << s_waitLimit.count() << "ms for" << _relPath;
    if (_waitingForAccount) {
        const QString account = _accountState && _accountState->account() ? _accountState->account()->prettyName() : _userId;
        showError(tr("Could not start editing locally."),
            tr("The account %1 did not connect to its server in time. Please try again once it is connected.").arg(account));
        return;
    }
    showError(tr("Could not start editing locally."), tr("The file could not be made ready in time."));
}

// _ended is set before anything else, so callbacks set off by the clean-up return at once. The
// interrupted sync is given back before the user is told, and the error signal comes last, when
// the job has nothing left to do.
void EditLocallyJob::showError(const QString &message, const QString &informativeText)
{
    // A failed open arrives here after finished; everything else ends the
    // job here.
    _ended = true;
    stopWaiting();
    disconnectFolderSignals();
    for (const auto &connection : qAsConst(_runConnections))
        disconnect(connection);
    _runConnections.clear();
    // Handles that were never connected, or are already cut, may be passed here; Qt then simply
    // does nothing.
    disconnect(_folderFinishedConnection);
    disconnect(_accountConnection);
    disconnect(_discoveredConnection);
    disconnect(_completedConnection);

    closeBusyDialog();
    if (_resumeFolderSyncAfterOpen)
        resumeInterruptedSync();
    showErrorNotification(message, informativeText);
    showErrorMessageBox(message, informativeText);
    emit error(message, informativeText);
}

// An error reaches the window through the sync engine of a folder, so one with the account's
// WebDAV address is looked for and the first is enough. Without one the message box is the user's
// only notice.
void EditLocallyJob::showErrorNotification(const QString &message, const QString &informativeText) const
{
    // A link refused before its account was looked up still names it.
    const AccountStatePtr accountState = _accountState ? _accountState : AccountManager::instance()->accountFromUserId(_userId);
    if (!accountState || !accountState->account() || !FolderMan::instance())
        return;
    const QUrl davUrl = accountState->account()->davUrl();
    const auto folders = FolderMan::instance()->map();
    for (auto *folder : folders) {
        if (folder->remoteUrl() == davUrl) {
            emit folder->syncEngine().addErrorToGui(SyncFileItem::SoftError, message, informativeText, ErrorCategory::GenericError);
            return;
        }
    }
}

// The box has no parent and is shown without blocking, so it can outlive the job; it deletes
// itself when closed.
void EditLocallyJob::showErrorMessageBox(const QString &message, const QString &informativeText) const
{
    auto *box = new QMessageBox(QMessageBox::Warning, Theme::instance()->appNameGUI(), message, QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("editLocallyErrorBox"));
    // The texts may quote a path from the link: shown as typed, never as
    // markup.
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(informativeText);
    // setTextFormat covers the main text only. The informative text has its own label, which Qt
    // creates in setInformativeText, so it can be found only after that call.
    if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
    box->show();
    box->activateWindow();
    box->raise();
}

// The name is empty until the server has confirmed the request; startEditLocally calls again with
// the file's name.
void EditLocallyJob::showBusyDialog(const QString &fileName) const
{
    Systray::instance()->createEditFileLocallyLoadingDialog(fileName);
}

void EditLocallyJob::closeBusyDialog() const
{
    Systray::instance()->destroyEditFileLocallyLoadingDialog();
}

} // namespace VYC
