/*
 * Carries one versioned request to upload local files into a newly created server folder. The
 * constructor checks the arguments and builds a private journal and engine; start() queues the
 * engine, creates the remote folder and starts the run once that succeeds. The engine's signals
 * gather the results for slotRunFinished(), which answers unless an error did so before, and the
 * request's finished signal then deletes the object.
 */
#include "socketuploadjob.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>

#include "accountmanager.h"
#include "accountstate.h"
#include "folderman.h"
#include "networkjobs.h"
#include "socketapi.h"
#include "syncengine.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncoptions.h"

namespace VYC {

Q_DECLARE_LOGGING_CATEGORY(lcSocketApi)

SocketUploadJob::SocketUploadJob(const QSharedPointer<SocketApiJobV2> &job)
    : _apiJob(job)
    , _tmp(QDir::tempPath() + QStringLiteral("/brennova-upload-XXXXXX"))
{
    // Deferred, because an answer can be given inside this constructor or the object's own slots,
    // which must return before it goes.
    connect(job.data(), &SocketApiJobV2::finished, this, &SocketUploadJob::deleteLater);

    const QJsonObject &arguments = _apiJob->arguments();
    const QJsonValue accountName = arguments[QStringLiteral("account")][QStringLiteral("name")];
    // Indexing a missing or non-object JSON value gives an undefined one, so a request without an
    // account object fails the string test below as account.name.
    const std::pair<QString, QJsonValue> required[] = { { QStringLiteral("localPath"), arguments[QStringLiteral("localPath")] },
        { QStringLiteral("remotePath"), arguments[QStringLiteral("remotePath")] },
        { QStringLiteral("pattern"), arguments[QStringLiteral("pattern")] }, { QStringLiteral("account.name"), accountName } };
    for (const auto &argument : required) {
        if (!argument.second.isString()) {
            job->failure(QStringLiteral("Argument %1 is missing").arg(argument.first));
            return;
        }
    }

    _localPath = arguments[QStringLiteral("localPath")].toString();
    _remotePath = arguments[QStringLiteral("remotePath")].toString();
    // "Photos/2024" becomes "/Photos/2024", and the split below, which skips that slash, sees
    // "Photos" and "2024". A trailing slash, or "/" alone, leaves an empty segment and is refused.
    if (!_remotePath.startsWith(QLatin1Char('/')))
        _remotePath.prepend(QLatin1Char('/'));
    _pattern = arguments[QStringLiteral("pattern")].toString();
    const auto accname = accountName.toString();
    const auto account = AccountManager::instance()->account(accname);

    if (!QFileInfo(_localPath).isAbsolute()) {
        job->failure(QStringLiteral("Local path must be an absolute path"));
        return;
    }
    // The folder is created where the path says: a "." or ".." segment
    // would make the request land elsewhere once the URL is normalised, and
    // an empty one names no folder.
    const QStringList segments = _remotePath.mid(1).split(QLatin1Char('/'));
    for (const auto &segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) {
            job->failure(QStringLiteral("Remote path %1 has an empty, \".\" or \"..\" segment").arg(_remotePath));
            return;
        }
    }
    if (!account) {
        job->failure(QStringLiteral("Unknown account: %1").arg(accname));
        return;
    }
    // A signed-out account has no credentials to send: every request would
    // go without them.
    if (account->isSignedOut()) {
        job->failure(QStringLiteral("The account is signed out"));
        return;
    }
    if (!_tmp.isValid()) {
        job->failure(QStringLiteral("Failed to create temporary database"));
        return;
    }

    // The returns above leave the journal and engine pointers null, which start() and the
    // destructor test.
    _db = new SyncJournalDb(_tmp.filePath(QStringLiteral("upload.db")), this);
    SyncOptions opt;
    opt.fillFromEnvironmentVariables();
    opt.verifyChunkSizes();
    QString localPath = _localPath;
    if (!localPath.endsWith(QLatin1Char('/')))
        localPath.append(QLatin1Char('/'));
    _engine = new SyncEngine(account->account(), localPath, opt, _remotePath, _db);
    _engine->setParent(_db);

    _accountState = account.data();
    connect(AccountManager::instance(), &AccountManager::accountRemoved, this, [this](AccountState *removed) {
        if (removed == _accountState) {
            qCInfo(lcSocketApi) << "The account of the upload to" << _remotePath << "was removed: the upload ends";
            abandon();
        }
    });
    connect(_accountState, &AccountState::stateChanged, this, [this](AccountState::State state) {
        if (state == AccountState::SignedOut) {
            qCInfo(lcSocketApi) << "The account of the upload to" << _remotePath << "signed out: the upload ends";
            abandon();
        }
    });

    connect(_engine, &SyncEngine::itemCompleted, this, [this](const SyncFileItemPtr &item) {
        if (item->hasErrorStatus())
            ++_failedItems;
        else
            _syncedFiles.append(item->_file);
    });
    connect(_engine, &SyncEngine::finished, this, &SocketUploadJob::slotRunFinished);
    // If finished follows, slotRunFinished() answers again and the request drops that answer, so
    // the client reads the engine's own error text.
    connect(_engine, &SyncEngine::syncError, this, [this](const QString &error) { _apiJob->failure(error); });
    connect(_engine, &SyncEngine::startRefused, this,
        [this] { _apiJob->failure(QStringLiteral("Another synchronisation is running")); });
}

SocketUploadJob::~SocketUploadJob()
{
    // The engine works on the journal, so it goes first. The journal is closed here because _tmp,
    // a member destroyed right after this body, removes the directory, while the journal object
    // lives on until the QObject base deletes its children.
    if (_db) {
        delete _engine;
        _engine = nullptr;
        _db->close();
    }
}

// Every end of the run answers; an error the engine reported before has
// answered already.
void SocketUploadJob::slotRunFinished(bool ok)
{
    // Failed items outweigh ok: with three items completed and one of them failed, the client
    // reads "1 item failed to upload" and gets no file list.
    if (_failedItems > 0 && !_abandoned) {
        _apiJob->failure(_failedItems == 1 ? QStringLiteral("1 item failed to upload")
                                           : QStringLiteral("%1 items failed to upload").arg(_failedItems));
    } else if (ok && !_abandoned) {
        _apiJob->success({ { QStringLiteral("localPath"), _localPath },
            { QStringLiteral("syncedFiles"), QJsonArray::fromStringList(_syncedFiles) } });
    } else {
        _apiJob->failure(QStringLiteral("The upload did not finish"));
    }
}

void SocketUploadJob::abandon()
{
    if (_abandoned)
        return;
    // Set before the teardown, so that a repeated call returns at once, a later start() does
    // nothing and the closing slotRunFinished() takes its last branch.
    _abandoned = true;
    // Deleted, not aborted: an abort lets a request that was sent whole run
    // on, and the account it would need is gone.
    delete _mkcol;
    if (_engine) {
        // A signal emitted while the engine is being destroyed would otherwise call back into this
        // object halfway through the teardown.
        disconnect(_engine, nullptr, this, nullptr);
        delete _engine;
        _engine = nullptr;
    }
    slotRunFinished(false);
}

void SocketUploadJob::start()
{
    if (!_engine || _abandoned)
        return;
    auto opt = _engine->syncOptions();
    opt.setFilePattern(_pattern);
    if (!opt.fileRegex().isValid()) {
        _apiJob->failure(opt.fileRegex().errorString());
        return;
    }
    _engine->setSyncOptions(opt);

    // The folders' runs and the uploads take turns, one engine at a time;
    // only a few uploads wait, so that no client holds the folders back.
    if (!FolderMan::instance()->queueSyncOutsideFolders(_engine)) {
        _apiJob->failure(QStringLiteral("Too many uploads are waiting"));
        return;
    }

    // The place in the queue is taken before this request goes out, so a refusal for too many
    // uploads creates no remote folder.
    auto *mkdir = new MkColJob(_engine->account(), _remotePath, {}, this);
    _mkcol = mkdir;
    // The engine is the connection's context, so once it is deleted the callback can't run with
    // the captured pointer.
    connect(mkdir, &MkColJob::finishedWithoutError, _engine, [engine = _engine] {
        FolderMan::instance()->startSyncOutsideFolders(engine);
    });
    connect(mkdir, &MkColJob::finishedWithError, this, [this](QNetworkReply *reply) {
        // A WebDAV server answers MKCOL on an existing resource with status 405, which Qt reports
        // as this error; the run is then not started.
        if (reply->error() == QNetworkReply::ContentOperationNotPermittedError)
            _apiJob->failure(QStringLiteral("Destination %1 already exists").arg(_remotePath));
        else
            _apiJob->failure(reply->errorString());
    });
    mkdir->start();
}

} // namespace VYC
