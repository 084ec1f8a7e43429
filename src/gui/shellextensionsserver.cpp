/*
 * Serves one request per local-socket connection, answering from the server's preview endpoint or
 * from the sync journal. slotNewConnection reads the request, processRequest picks thumbnail or
 * custom state, the parse step finds the folder and the process step produces the reply. Replies
 * go through sendJsonMessageWithVersion, which closes the session once the bytes are written;
 * refusals send an empty message so that the peer is not left waiting. Requests that wait for a
 * directory listing are tracked in _customStateSocketConnections and released by
 * directoryListingIterationFinished.
 */
#include "shellextensionsserver.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>

#include "account.h"
#include "accountstate.h"
#include "folder.h"
#include "folderman.h"
#include "networkjobs.h"
#include "remotepermissions.h"
#include "shellextensionutils.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "xmlnamespaces.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcShellExtServer, "skarvelin.gui.shellextensions.server", QtInfoMsg)

int ShellExtensionsServer::ioTimeoutMsec = 30000;

namespace {

    // Locked gives 0 and shared gives 1, so a file that is both yields [0, 1]. A file that is
    // neither yields an empty list under the same keys, which differs from the empty message sent
    // on failure.
    QVariantMap customStateReply(const SyncJournalFileRecord &record)
    {
        QVariantList states;
        if (record._lockstate._locked)
            states.push_back(0);
        if (record._isShared)
            states.push_back(1);
        return { { VfsShellExtensions::Protocol::CustomStateDataKey,
            QVariantMap{ { VfsShellExtensions::Protocol::CustomStateStatesKey, states } } } };
    }

} // namespace

ShellExtensionsServer::ShellExtensionsServer(QObject *parent)
    : QObject(parent)
{
    _localServer.listenPrivately(VfsShellExtensions::serverNameForApplicationName(QStringLiteral("Brennova")));
    connect(&_localServer, &QLocalServer::newConnection, this, &ShellExtensionsServer::slotNewConnection);
}

// Waiting custom-state replies are disconnected before the server closes, so a late
// directoryListingIterationFinished cannot write to a socket that is going away.
ShellExtensionsServer::~ShellExtensionsServer()
{
    for (const auto &connection : qAsConst(_customStateSocketConnections))
        disconnect(connection);
    _customStateSocketConnections.clear();
    if (_localServer.isListening())
        _localServer.close();
}

QString ShellExtensionsServer::serverPath() const
{
    return _localServer.isListening() ? _localServer.fullServerName() : QString();
}

void ShellExtensionsServer::slotNewConnection()
{
    // Several peers may be queued by the time the signal is handled, so the queue is drained.
    while (QLocalSocket *socket = _localServer.nextPendingConnection()) {
        // The request is read once, when its first bytes arrive; a peer that
        // sends nothing is dropped when the timer fires.
        auto *timeout = new QTimer(socket);
        timeout->setSingleShot(true);
        connect(timeout, &QTimer::timeout, socket, [this, socket] {
            qCWarning(lcShellExtServer) << "No request or no reader within" << ioTimeoutMsec << "ms, closing" << socket;
            closeSession(socket);
        });
        timeout->start(ioTimeoutMsec);
        // Kept on the socket so that sendJsonMessageWithVersion can restart the same timer for the
        // write phase. Until then it runs on from the connect, so time spent on a preview or a
        // listing counts against the limit too.
        socket->setProperty("requestTimer", QVariant::fromValue<QObject *>(timeout));

        // Runs when the peer hangs up and when closeSession ends the connection. Taking the entry
        // out keeps keys of deleted sockets from staying in the hash; deleteLater is needed
        // because the socket is still emitting this signal.
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
            if (const auto connection = _customStateSocketConnections.take(socket))
                disconnect(connection);
            socket->close();
            socket->deleteLater();
        });

        auto readOnce = [this, socket] {
            if (socket->property("requestRead").toBool())
                return;
            // Set before processing, since processRequest may already write the reply and close
            // the session; a later readyRead then returns at once.
            socket->setProperty("requestRead", true);
            processRequest(socket, socket->readAll());
        };
        connect(socket, &QIODevice::readyRead, this, readOnce);
        // Bytes that arrived before the connect above may raise no further readyRead, so they are
        // picked up here.
        if (socket->bytesAvailable() > 0)
            readOnce();
    }
}

// Malformed JSON turns into an empty map and ends in an empty reply, either at the version check
// or in the last branch. A message holding both keys is treated as a thumbnail request.
void ShellExtensionsServer::processRequest(QLocalSocket *socket, const QByteArray &data)
{
    const QVariantMap message = QJsonDocument::fromJson(data).toVariant().toMap();
    if (!VfsShellExtensions::Protocol::validateProtocolVersion(message)) {
        sendEmptyDataAndCloseSession(socket);
        return;
    }
    if (message.contains(VfsShellExtensions::Protocol::ThumbnailProviderRequestKey)) {
        parseThumbnailRequest(socket, message);
    } else if (message.contains(VfsShellExtensions::Protocol::CustomStateProviderRequestKey)) {
        parseCustomStateRequest(socket, message);
    } else {
        qCWarning(lcShellExtServer) << "Invalid message received from shell extension: " << message;
        sendEmptyDataAndCloseSession(socket);
    }
}

// Sends the reply and ends the session, so it is meant to be called once per connection. The
// session may already be closed on return, which is why callers do nothing more with the socket. A
// peer that has gone gets nothing.
void ShellExtensionsServer::sendJsonMessageWithVersion(QLocalSocket *socket, const QVariantMap &message)
{
    if (!socket || socket->state() != QLocalSocket::ConnectedState)
        return;
    // The same timer now waits for the peer to take the reply.
    if (auto *timer = qobject_cast<QTimer *>(socket->property("requestTimer").value<QObject *>()))
        timer->start(ioTimeoutMsec);
    // Connected before the write so that no bytesWritten is missed. A large reply may leave in
    // several chunks, and the session closes only when none is left; the check after write()
    // covers a reply that is already flushed.
    connect(socket, &QIODevice::bytesWritten, this, [this, socket] {
        if (socket->bytesToWrite() == 0)
            closeSession(socket);
    });
    socket->write(VfsShellExtensions::Protocol::createJsonMessage(message));
    if (socket->bytesToWrite() == 0)
        closeSession(socket);
}

void ShellExtensionsServer::sendEmptyDataAndCloseSession(QLocalSocket *socket)
{
    sendJsonMessageWithVersion(socket, QVariantMap{});
}

void ShellExtensionsServer::closeSession(QLocalSocket *socket)
{
    if (!socket)
        return;
    // For a socket without a waiting reply, take() returns a default Connection, which tests
    // false, so nothing is disconnected.
    if (const auto connection = _customStateSocketConnections.take(socket))
        disconnect(connection);
    // With everything written the session closes in order. With bytes left, disconnectFromServer
    // would wait for a peer that may not be reading, so abort drops them.
    if (socket->state() == QLocalSocket::ConnectedState && socket->bytesToWrite() == 0)
        socket->disconnectFromServer();
    else
        socket->abort();
}

// Plain prefix match in which the first hit wins. The path must use forward slashes, which both
// parse methods ensure with fromNativeSeparators.
Folder *ShellExtensionsServer::folderForPath(const QString &path) const
{
    auto *folderMan = FolderMan::instance();
    if (!folderMan)
        return nullptr;
    for (Folder *folder : folderMan->map()) {
        if (path.startsWith(folder->path()))
            return folder;
    }
    return nullptr;
}

void ShellExtensionsServer::parseThumbnailRequest(QLocalSocket *socket, const QVariantMap &message)
{
    const auto request = message.value(VfsShellExtensions::Protocol::ThumbnailProviderRequestKey).toMap();
    const auto path = QDir::fromNativeSeparators(request.value(VfsShellExtensions::Protocol::FilePathKey).toString());
    const auto fileSize = request.value(VfsShellExtensions::Protocol::ThumbnailProviderRequestFileSizeKey).toMap();
    if (path.isEmpty() || fileSize.isEmpty()) {
        sendEmptyDataAndCloseSession(socket);
        return;
    }
    auto *folder = folderForPath(path);
    if (!folder) {
        sendEmptyDataAndCloseSession(socket);
        return;
    }
    ThumbnailRequestInfo info;
    info.path = path;
    // A missing or non-numeric side reads as 0, which processThumbnailRequest refuses through
    // QSize::isEmpty().
    info.size = QSize(fileSize.value(QStringLiteral("width")).toInt(), fileSize.value(QStringLiteral("height")).toInt());
    info.folderAlias = folder->alias();
    processThumbnailRequest(socket, info);
}

// Takes the file id from the journal, starts a preview request for it and returns; the reply is
// sent later from the job's handler.
void ShellExtensionsServer::processThumbnailRequest(QLocalSocket *socket, const ThumbnailRequestInfo &info)
{
    auto *folder = FolderMan::instance() ? FolderMan::instance()->folder(info.folderAlias) : nullptr;
    if (info.path.isEmpty() || info.size.isEmpty() || info.folderAlias.isEmpty() || !folder) {
        sendEmptyDataAndCloseSession(socket);
        return;
    }

    // Links are resolved, and the result must still lie in the folder.
    const QString canonical = QFileInfo(info.path).canonicalFilePath();
    // The added slash keeps siblings out: with the folder at /data/Sync, /data/Sync2/a.png does
    // not match. For /data/Sync/pics/a.png the relative path becomes pics/a.png, and a link is
    // looked up under its target's path. A file that does not exist has an empty canonical path
    // and is refused.
    const QString root = QFileInfo(folder->cleanPath()).canonicalFilePath() + QLatin1Char('/');
    if (canonical.isEmpty() || !canonical.startsWith(root)) {
        sendEmptyDataAndCloseSession(socket);
        return;
    }
    const QString relativePath = canonical.mid(root.length());
    SyncJournalFileRecord record;
    if (!folder->journalDb()->getFileRecord(relativePath, &record) || !record.isValid()) {
        sendEmptyDataAndCloseSession(socket);
        return;
    }

    const auto account = folder->accountState()->account();
    QUrlQuery queryItems;
    queryItems.addQueryItem(QStringLiteral("fileId"), QString::fromUtf8(record._fileId));
    queryItems.addQueryItem(QStringLiteral("x"), QString::number(info.size.width()));
    queryItems.addQueryItem(QStringLiteral("y"), QString::number(info.size.height()));
    const QUrl jobUrl = Utility::concatUrlPath(account->url(), QStringLiteral("/index.php/core/preview"), queryItems);

    auto *job = new SimpleNetworkJob(account);
    // The peer may hang up or time out while the request runs, and its socket is then deleted. The
    // guard turns null and the answer is dropped.
    QPointer<QLocalSocket> guard(socket);
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this, guard](QNetworkReply *reply) {
        if (!guard)
            return;
        const QString contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
        // A request can succeed and still return a web page, so the content type must be an image
        // as well.
        if (reply->error() != QNetworkReply::NoError || !contentType.startsWith(QLatin1String("image/"))) {
            sendEmptyDataAndCloseSession(guard);
            return;
        }
        const QByteArray data = reply->readAll();
        // Base64, because a JSON string cannot carry raw image bytes.
        sendJsonMessageWithVersion(guard, { { VfsShellExtensions::Protocol::ThumbnailDataKey, data.toBase64() } });
    });
    job->startRequest(QByteArrayLiteral("GET"), jobUrl);
}

void ShellExtensionsServer::parseCustomStateRequest(QLocalSocket *socket, const QVariantMap &message)
{
    const auto request = message.value(VfsShellExtensions::Protocol::CustomStateProviderRequestKey).toMap();
    const auto path = QDir::fromNativeSeparators(request.value(VfsShellExtensions::Protocol::FilePathKey).toString());
    if (path.isEmpty()) {
        sendEmptyDataAndCloseSession(socket);
        return;
    }
    auto *folder = folderForPath(path);
    if (!folder) {
        sendEmptyDataAndCloseSession(socket);
        return;
    }
    processCustomStateRequest(socket, { path, folder->alias() });
}

// Replies from the journal at once when the share state is recent or the same directory is already
// being listed; otherwise it lists the parent directory and replies when that ends. The listing
// also updates the siblings' records, so requests for them can then be answered without the
// network.
void ShellExtensionsServer::processCustomStateRequest(QLocalSocket *socket, const CustomStateRequestInfo &info)
{
    auto *folderMan = FolderMan::instance();
    auto *folder = folderMan ? folderMan->folder(info.folderAlias) : nullptr;
    if (info.path.isEmpty() || info.folderAlias.isEmpty() || !folder) {
        sendEmptyDataAndCloseSession(socket);
        return;
    }

    // A request for the folder's own root leaves an empty relative path and is refused below.
    const QString filePathRelative = info.path.startsWith(folder->path()) ? info.path.mid(folder->path().length()) : QString();
    SyncJournalFileRecord record;
    if (filePathRelative.isEmpty() || !folder->journalDb()->getFileRecord(filePathRelative, &record) || !record.isValid()
        || record.path().isEmpty()) {
        qCWarning(lcShellExtServer) << "Record not found in SyncJournal for: " << filePathRelative;
        sendEmptyDataAndCloseSession(socket);
        return;
    }

    const auto composeMessageReplyFromRecord = [](const SyncJournalFileRecord &record) { return customStateReply(record); };

    // With the interval of 120000 ms, a state fetched 90 s ago is answered from the journal, while
    // one fetched 120 s ago leads to a listing.
    if (QDateTime::currentMSecsSinceEpoch() - record._lastShareStateFetchedTimestamp < _shareStateInvalidationInterval) {
        qCInfo(lcShellExtServer) << record.path() << " record._lastShareStateFetchedTimestamp has less than "
                                 << _shareStateInvalidationInterval
                                 << " ms difference with QDateTime::currentMSecsSinceEpoch(). Returning data from SyncJournal.";
        sendJsonMessageWithVersion(socket, composeMessageReplyFromRecord(record));
        return;
    }

    // Remote folder /Docs/ and file a/b.txt join to /Docs/a/b.txt, whose parent is Docs/a. A file
    // at the server's root has a single part, and its parent is "/".
    const QString remoteJoined = folder->remotePathTrailingSlash() + filePathRelative;
    const QStringList parts = remoteJoined.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QString parentPath = parts.size() < 2 ? QStringLiteral("/") : QStringList(parts.mid(0, parts.size() - 1)).join(QLatin1Char('/'));

    // This request does not wait for the running listing; it gets the state the journal holds now,
    // even if that is older than the interval.
    if (_runningLsColJobsForPaths.contains(parentPath)) {
        qCInfo(lcShellExtServer) << "LsColJob is already running for path: " << parentPath;
        sendJsonMessageWithVersion(socket, composeMessageReplyFromRecord(record));
        return;
    }

    QPointer<QLocalSocket> guard(socket);
    const QString alias = info.folderAlias;
    // The reply waits as a connection to this object's own signal, made before the job starts. The
    // handler reads the record again, because the listing may have rewritten it since the copy
    // above was taken.
    const auto connection = connect(this, &ShellExtensionsServer::directoryListingIterationFinished, this,
        [this, guard, socket, alias, filePathRelative](const QString &folderAlias) {
            if (folderAlias != alias)
                return;
            // Removed before replying, so a later signal for this folder does not answer the
            // socket twice. The raw pointer is just a hash key here and may be stale; writing goes
            // through the guard.
            if (const auto connection = _customStateSocketConnections.take(socket))
                disconnect(connection);
            if (!guard)
                return;
            auto *folder = FolderMan::instance() ? FolderMan::instance()->folder(alias) : nullptr;
            SyncJournalFileRecord record;
            if (!folder || !folder->journalDb()->getFileRecord(filePathRelative, &record) || !record.isValid()) {
                qCWarning(lcShellExtServer) << "Record not found in SyncJournal for: " << filePathRelative;
                sendEmptyDataAndCloseSession(guard);
                return;
            }
            qCInfo(lcShellExtServer) << "Sending reply from LsColJob for socket: " << guard << " and record: " << record.path();
            sendJsonMessageWithVersion(guard, customStateReply(record));
        });
    if (const auto old = _customStateSocketConnections.take(socket))
        disconnect(old);
    _customStateSocketConnections.insert(socket, connection);

    const auto account = folder->accountState()->account();
    const QString lsColJobPath = QDir::cleanPath(QStringLiteral("/") + parentPath);
    auto *lsColJob = new LsColJob(account, lsColJobPath, this);
    lsColJob->setProperties({ QByteArray(XmlNamespaces::vy) + ":share-types", QByteArray(XmlNamespaces::vy) + ":permissions" });

    // Brought to the form of serverRelative: /Docs gives Docs, and / gives an empty string.
    const QString folderRemoteNoLeadingSlash = folder->remotePath().mid(1);
    // Runs once per listed entry and turns its server path into a journal key. If davPathRoot() is
    // /dav/files, the entry /dav/files/Docs/a/b.txt becomes Docs/a/b.txt and, for a folder
    // synchronised with /Docs, a/b.txt.
    connect(lsColJob, &LsColJob::directoryListingIterated, this,
        [this, alias, parentPath, account, folderRemoteNoLeadingSlash](const QString &name, const QMap<QString, QString> &properties) {
            // Looked up again by alias, as the folder may have been removed while the listing ran.
            auto *folder = FolderMan::instance() ? FolderMan::instance()->folder(alias) : nullptr;
            if (!folder) {
                qCWarning(lcShellExtServer) << "No folder found for folderAlias: " << alias;
                return;
            }
            QString serverRelative = name;
            const QString davRoot = account->davPathRoot();
            if (serverRelative.startsWith(davRoot))
                serverRelative = serverRelative.mid(davRoot.length());
            if (serverRelative.startsWith(QLatin1Char('/')))
                serverRelative.remove(0, 1);
            while (serverRelative.endsWith(QLatin1Char('/')))
                serverRelative.chop(1);
            // Skips the entry for the listed directory itself: its name is empty for the server's
            // root and equals parentPath otherwise.
            if (serverRelative.isEmpty() || serverRelative == parentPath)
                return;
            QString journalKey = serverRelative;
            if (!folderRemoteNoLeadingSlash.isEmpty()) {
                // The slash keeps Docs2/x from being taken for an entry of Docs.
                if (!journalKey.startsWith(folderRemoteNoLeadingSlash + QLatin1Char('/')))
                    return;
                journalKey = journalKey.mid(folderRemoteNoLeadingSlash.length() + 1);
            }
            SyncJournalFileRecord record;
            // Entries the journal does not know are skipped; a listing updates records but creates
            // none.
            if (!folder->journalDb()->getFileRecord(journalKey, &record) || !record.isValid())
                return;
            // Either source is enough: the Shared permission, or a non-empty share-types property.
            const bool sharedByPermission = properties.contains(QStringLiteral("permissions"))
                && RemotePermissions::fromServerString(properties.value(QStringLiteral("permissions"))).hasPermission(RemotePermissions::Shared);
            const bool sharedByMe = !properties.value(QStringLiteral("share-types")).isEmpty();
            record._sharedByMe = sharedByMe;
            record._isShared = sharedByPermission || sharedByMe;
            // Stamped for entries that are not shared as well, so they too count as recent and do
            // not cause a new listing on each request.
            record._lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();
            // After a failed write, waiting requests are answered right away with what the journal
            // still holds.
            if (!folder->journalDb()->setFileRecord(record)) {
                qCWarning(lcShellExtServer) << "Could not set file record for path: " << record.path();
                emit directoryListingIterationFinished(alias);
            }
        });
    // A failed listing releases the waiting requests too, which then reply with the journal's
    // earlier states instead of running into the timeout. Both endings must take the path off the
    // list, or later requests would find it there and the directory would not be listed again.
    connect(lsColJob, &LsColJob::finishedWithError, this, [this, alias, parentPath](QNetworkReply *reply) {
        _runningLsColJobsForPaths.removeOne(parentPath);
        qCWarning(lcShellExtServer) << "LSCOL job error" << reply->errorString()
                                    << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() << reply->error();
        emit directoryListingIterationFinished(alias);
    });
    connect(lsColJob, &LsColJob::finishedWithoutError, this, [this, alias, parentPath] {
        _runningLsColJobsForPaths.removeOne(parentPath);
        emit directoryListingIterationFinished(alias);
    });
    // Entered before start(), so a request for the same directory that arrives meanwhile finds it.
    _runningLsColJobsForPaths.push_back(parentPath);
    lsColJob->start();
}

} // namespace VYC
