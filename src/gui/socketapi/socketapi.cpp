/*
 * Answers file manager clients over a private local socket: a client sends one command per line,
 * and the text before the first colon picks a command_ method through the meta-object. readSocket
 * cuts the lines out of a listener's input and pauses while too many replies are unsent;
 * processLine calls plain handlers at once and queues job objects for ASYNC_ and V2/ commands.
 * Handlers mostly turn the path into a FileData, which ties it to a sync folder and its journal,
 * and reply through the listener. Resolving, deleting, moving and encrypting are put off through
 * runOutsideReadLoop, since they open dialogs.
 */
#include "socketapi.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QMetaMethod>
#include <QMimeDatabase>
#include <QScopeGuard>
#include <QThread>
#include <QUrlQuery>

#include <array>
#include <optional>

#include "account.h"
#include "accountlifetime.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "asserts.h"
#include "capabilities.h"
#include "clientsideencryption.h"
#include "conflictdialog.h"
#include "conflictsolver.h"
#include "encryptfolderjob.h"
#include "filesystem.h"
#include "filesystembase.h"
#include "folder.h"
#include "folderman.h"
#include "getorcreatepubliclinkshare.h"
#include "guiutility.h"
#include "networkjobs.h"
#include "socketuploadjob.h"
#include "syncengine.h"
#include "syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "theme.h"
#include "utility.h"
#include "vfs.h"

namespace VYC {

// Info and above are logged by default; the debug lines, which print the traffic itself, appear
// once the category is turned on.
Q_LOGGING_CATEGORY(lcSocketApi, "skarvelin.gui.socketapi", QtInfoMsg)

namespace {

    // Parts several paths in one command argument: MAKE_ONLINE_ONLY with /a/x, this character and
    // /a/y acts on two items. Spaces, colons and bars can occur in file names, so they could not
    // serve for this.
    const QChar recordSeparator(0x1e);

    // The hash of a path's directory: everything before its last '/', or
    // the whole path when it has none.
    uint directoryHash(const QString &path)
    {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        // For /home/u/sync/a.txt the hashed text is /home/u/sync, so the items of one directory
        // share a hash. The seed is fixed, because the value stored when a client asks must equal
        // the one computed at a later push.
        return qHash(slash < 0 ? QStringView(path) : QStringView(path).left(slash), 0);
    }

    QString buildRegisterPathMessage(const QString &path)
    {
        // For the root /home/u/sync the result is REGISTER_PATH:/home/u/sync, with the separators
        // of the platform. absoluteFilePath does not resolve symbolic links, so clients see the
        // path under which the folder was set up.
        QFileInfo fi(path);
        QString message = QStringLiteral("REGISTER_PATH:");
        message.append(QDir::toNativeSeparators(fi.absoluteFilePath()));
        return message;
    }

    // The folder root as pushed to clients: absolute, without the trailing '/'.
    QString folderRoot(const Folder *folder)
    {
        return QDir::toNativeSeparators(folder->cleanPath());
    }

    // Serves a device that has no entry in _listeners, so that readSocket need not deal with a
    // null listener. Its socket is null: sendMessage on it logs the text and returns.
    const QSharedPointer<SocketListener> &fallbackListener()
    {
        static const QSharedPointer<SocketListener> listener(new SocketListener(nullptr));
        return listener;
    }

    bool isInEncryptedPath(const SyncJournalFileRecord &record)
    {
        // Either sign is enough, the encryption flag or a recorded mangled name.
        // sendSharingContextMenuOptions tells the two apart, since an encrypted record without a
        // mangled name can still take a secure file drop link.
        return record.isE2eEncrypted() || !record._e2eMangledName.isEmpty();
    }

    // Ends a connection at once, unsent output and all; its listener goes
    // with the device's disconnected and destroyed signals.
    void dropConnection(QIODevice *socket)
    {
        // abort throws away what is still unsent, which suits a peer that does not read; an
        // orderly close could go on waiting for that output.
        if (auto *local = qobject_cast<QLocalSocket *>(socket))
            local->abort();
        else
            socket->close();
        // Deferred, because callers further up still use the device: the loop in readSocket and
        // its flush guard look at it after a handler's reply has led to a drop.
        socket->deleteLater();
    }

} // namespace

// ---------------------------------------------------------------------------
// Listener and request objects

SocketListener::SocketListener(QIODevice *device)
    : socket(device)
    , _directoryHashFilter(1024)
{
}

// Sends one message as one line and adds the line feed if the text lacks it, since that is what
// ends a message for the reader. The text goes into the device's buffer and leaves with the event
// loop or a flush. Callers get no result: a message for a closed device is logged and lost.
void SocketListener::sendMessage(const QString &message, bool doWait) const
{
    if (!socket || !socket->isOpen()) {
        qCWarning(lcSocketApi) << "Not sending message to dead socket:" << message;
        return;
    }
    qCDebug(lcSocketApi) << "Sending SocketAPI message -->" << message << "to" << socket;
    QString localMessage = message;
    if (!localMessage.endsWith(QLatin1Char('\n')))
        localMessage.append(QLatin1Char('\n'));
    const QByteArray bytesToSend = localMessage.toUtf8();
    // Commands wait while the backlog is above its bound, so only pushes
    // can take it this far: the client does not read.
    if (socket->bytesToWrite() + bytesToSend.size() > SocketApi::maxUnsentOutputBeforeDrop) {
        qCWarning(lcSocketApi) << "Dropping connection" << socket << "that does not read what it is sent:"
                               << socket->bytesToWrite() << "bytes unsent";
        dropConnection(socket);
        return;
    }
    const qint64 sent = socket->write(bytesToSend);
    // For messages that should be out before the caller goes on, such as UNREGISTER_PATH. The wait
    // is bounded at 1000 ms per listener, during which the calling thread stands still.
    if (doWait)
        socket->waitForBytesWritten(1000);
    if (sent != bytesToSend.length())
        qCWarning(lcSocketApi) << "Could not send all data on socket for " << localMessage;
}

void SocketListener::sendErrorMessage(const QString &message) const
{
    sendMessage(QStringLiteral("ERROR:") + message);
}

// Works as a Bloom filter of 1024 bits, with two indexes of 10 bits taken from the hash:
// 0x00050003 sets bits 3 and 5. No bit is cleared here, so a directory stays watched once it has
// been asked about. Different directories may share bits; a listener can thus get a push it did
// not ask for, but does not miss one it did.
void SocketListener::watchDirectoryHash(uint hash)
{
    _directoryHashFilter.setBit(int(hash & 0x3ff));
    _directoryHashFilter.setBit(int((hash >> 16) & 0x3ff));
}

// Both bits must be set. After 0x00050003 has set bits 3 and 5, the hash 0x00030005 passes as
// well; such a false hit costs the client one extra STATUS line.
bool SocketListener::isDirectoryHashWatched(uint hash) const
{
    return _directoryHashFilter.testBit(int(hash & 0x3ff)) && _directoryHashFilter.testBit(int((hash >> 16) & 0x3ff));
}

// Shares ownership of the listener, so a job that answers after its client has left still has a
// valid object to call; sendMessage finds the device gone and logs instead of writing.
SocketApiJob::SocketApiJob(const QString &jobId, const QSharedPointer<SocketListener> &listener, const QJsonObject &arguments)
    : _jobId(jobId)
    , _listener(listener)
    , _arguments(arguments)
{
}

void SocketApiJob::reject(const QString &message)
{
    // The reply reads REJECT|id|message. The id is the one the client chose, which lets it match
    // the answer to one of several open requests.
    _listener->sendMessage(QStringLiteral("REJECT|") + _jobId + QLatin1Char('|') + message);
}

// Takes a request such as {"id":"7","arguments":{}} apart. The id must be a JSON string: toString
// turns a number into an empty text, which is logged while the job goes on. _command keeps its V2/
// prefix, because doFinish builds the name of the reply from it.
SocketApiJobV2::SocketApiJobV2(const QSharedPointer<SocketListener> &listener, const QByteArray &command, const QJsonObject &arguments)
    : _listener(listener)
    , _command(command)
    , _jobId(arguments[QStringLiteral("id")].toString())
    , _arguments(arguments[QStringLiteral("arguments")].toObject())
{
    if (_jobId.isEmpty())
        qCCritical(lcSocketApi) << "ASSERT: \"!_jobId.isEmpty()\"";
}

void SocketApiJobV2::success(const QJsonObject &result) const
{
    doFinish(result);
}

void SocketApiJobV2::failure(const QString &error) const
{
    // A failure is an ordinary result whose arguments hold just an error text; the client knows it
    // by that key.
    doFinish({ { QStringLiteral("error"), error } });
}

void SocketApiJobV2::doFinish(const QJsonObject &object) const
{
    // One request gets one reply, so a success or failure that comes after the first is dropped.
    // The flag is set before the reply goes out, since slots connected to finished could try to
    // answer again.
    if (_answered)
        return;
    _answered = true;
    const QJsonObject reply{ { QStringLiteral("id"), _jobId }, { QStringLiteral("arguments"), object } };
    // For V2/LIST_ACCOUNTS the line starts with V2/LIST_ACCOUNTS_RESULT: and the JSON follows. The
    // compact form matters: it contains no line feed, while indented JSON would be split into
    // several lines at the client.
    _listener->sendMessage(QString::fromUtf8(_command) + QStringLiteral("_RESULT:")
        + QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact)));
    emit finished();
}

// ---------------------------------------------------------------------------
// The server

QString SocketApi::socketName()
{
    // The runtime directory is the user's own, so the name needs no user part.
    return QStringLiteral("socket");
}

SocketApi::SocketApi(QObject *parent)
    : QObject(parent)
{
    // A queued call stores copies of its arguments until the event loop delivers it, and Qt can do
    // so only for registered types. The job pointers travel that way from processLine.
    qRegisterMetaType<SocketListener *>("SocketListener*");
    qRegisterMetaType<QSharedPointer<SocketApiJob>>("QSharedPointer<SocketApiJob>");
    qRegisterMetaType<QSharedPointer<SocketApiJobV2>>("QSharedPointer<SocketApiJobV2>");

    // A server that cannot listen is not fatal: the object lives on without clients, and
    // serverPath returns an empty string.
    if (!_localServer.listenPrivately(socketName())) {
        qCWarning(lcSocketApi) << "can't start server" << socketName();
    } else {
        qCInfo(lcSocketApi) << "server started, listening at " << _localServer.fullServerName();
    }

    connect(&_localServer, &QLocalServer::newConnection, this, &SocketApi::slotNewConnection);
    if (auto *folderMan = FolderMan::instance())
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &SocketApi::slotUpdateFolderView);
}

SocketApi::~SocketApi()
{
    qCDebug(lcSocketApi) << "dtor";
    _localServer.close();
    // Devices are children of the server and go with it; listeners that
    // request objects still share see a null device from then on.
    _listeners.clear();
}

QString SocketApi::serverPath() const
{
    return _localServer.isListening() ? _localServer.fullServerName() : QString();
}

// Sets up one client and greets it with the roots of the folders that can sync, so a client that
// connects late still learns what was announced before.
void SocketApi::slotNewConnection()
{
    QLocalSocket *socket = _localServer.nextPendingConnection();
    if (!socket)
        return;
    qCDebug(lcSocketApi) << "New connection" << socket;
    // Room for the longest line and one byte more, which tells an overlong
    // one. While the commands wait unread, what the client writes on stays
    // in the system's buffers, and the client's writes block.
    socket->setReadBufferSize(maxLineLength + 1);
    connect(socket, &QIODevice::readyRead, this, &SocketApi::slotReadSocket);
    connect(socket, &QIODevice::bytesWritten, this, &SocketApi::slotSocketBytesWritten);
    connect(socket, &QLocalSocket::disconnected, this, &SocketApi::onLostConnection);
    connect(socket, &QObject::destroyed, this, &SocketApi::slotSocketDestroyed);
    // No input is expected yet, as it arrives through the event loop after this slot has returned;
    // the check logs it if that does not hold.
    if (!socket->readAll().isEmpty())
        qCCritical(lcSocketApi) << "ASSERT: \"socket->readAll().isEmpty()\"";

    // Entered in the table before the first message goes out, because a send may drop the
    // connection and the loss handlers look for the device there. The local pointer keeps the
    // listener alive for the rest of the loop in that case.
    auto listener = QSharedPointer<SocketListener>::create(socket);
    _listeners.insert(socket, listener);
    if (auto *folderMan = FolderMan::instance()) {
        for (Folder *f : folderMan->map()) {
            if (f->canSync()) {
                const QString message = buildRegisterPathMessage(f->cleanPath());
                qCDebug(lcSocketApi) << "Trying to send SocketAPI Register Path Message -->" << message << "to" << socket;
                listener->sendMessage(message);
            }
        }
    }
}

// Can run in the middle of dropConnection, since abort emits disconnected at once. A second
// removal of the entry and a second deleteLater have no effect then. Jobs that share the listener
// keep it alive; the table just stops handing it out.
void SocketApi::onLostConnection()
{
    auto *socket = qobject_cast<QIODevice *>(sender());
    if (!socket) {
        qCCritical(lcSocketApi) << "ASSERT: \"socket\"";
        return;
    }
    qCInfo(lcSocketApi) << "Lost connection " << socket;
    socket->deleteLater();
    _listeners.remove(socket);
}

// Covers devices that are destroyed without a disconnected signal before. When onLostConnection
// has already removed the entry, the walk finds nothing.
void SocketApi::slotSocketDestroyed(QObject *obj)
{
    // Told from QObject's destructor: the socket is no QIODevice any more
    // and may not be cast to one; its address is what finds its entry.
    for (auto it = _listeners.begin(); it != _listeners.end();) {
        if (static_cast<const void *>(it.key()) == static_cast<const void *>(obj))
            it = _listeners.erase(it);
        else
            ++it;
    }
}

void SocketApi::slotReadSocket()
{
    readSocket(qobject_cast<QIODevice *>(sender()));
}

// Wakes a paused client. readyRead is not repeated for bytes that are already buffered, so without
// this slot a client that has sent its commands and waits for answers could wait for good. The
// readingPaused test keeps ordinary writes, which end up here too, from starting a read.
void SocketApi::slotSocketBytesWritten()
{
    auto *socket = qobject_cast<QIODevice *>(sender());
    const auto listener = _listeners.value(socket);
    // The client took enough of its replies: its waiting commands go on.
    if (listener && listener->readingPaused && socket->bytesToWrite() <= maxUnsentOutput)
        readSocket(socket);
}

// Bytes gather in listener->input, and inputStart marks how far they have been handled. If the
// input holds the lines A:1 and B:2 and an unfinished C, inputStart moves to 4 and then to 8, and
// C stays until its line feed arrives. The handled front is cut off only when no whole line is
// left, so a burst of lines does not shift the buffer once per line.
void SocketApi::readSocket(QIODevice *device)
{
    // Guarded: should the device go while a line is handled, the loop ends
    // instead of reading freed memory.
    QPointer<QIODevice> socket = device;
    if (!socket)
        return;
    // A shared pointer and not a reference into the table: a handler's reply may drop the
    // connection and its entry, while the loop goes on using the listener.
    const QSharedPointer<SocketListener> listener = _listeners.value(socket, fallbackListener());
    // The answers to the lines read are handed to the system before the
    // event loop turns again. A client that ended its writing after it
    // asked (as socat does) is seen to be gone at that turn, and its
    // connection closes with what it still holds unsent. Not earlier: a
    // write to a client that has left ends the connection before the lines
    // it sent before it left are read.
    const auto flushAnswers = qScopeGuard([&socket] {
        if (auto *local = qobject_cast<QLocalSocket *>(socket.data()))
            local->flush();
    });

    while (socket) {
        // A client that does not take its replies gets no more of them.
        listener->readingPaused = socket->bytesToWrite() > maxUnsentOutput;
        // Tested before each line, as a single GET_MENU_ITEMS can queue a dozen replies. Lines not
        // yet handled stay in input in their order for the next call.
        if (listener->readingPaused)
            return;
        const int end = listener->input.indexOf('\n', listener->inputStart);
        if (end < 0) {
            listener->input.remove(0, listener->inputStart);
            listener->inputStart = 0;
            // What waits for its line feed is kept only up to the limit.
            if (listener->input.size() > maxLineLength) {
                dropOverlongLine(socket);
                return;
            }
            // All the device holds, not only whole lines: it takes no more
            // from the system while its buffer is full, and only a read
            // that empties the buffer lets it go on.
            const QByteArray more = socket->readAll();
            // The device is drained; the next readyRead starts a new round.
            if (more.isEmpty())
                return;
            listener->input += more;
            continue;
        }
        // A line that arrived whole is measured too, its line feed included: with inputStart 4 and
        // end 7, B:2 counts 4 bytes. The test comes before the line is copied and decoded.
        if (end + 1 - listener->inputStart > maxLineLength) {
            dropOverlongLine(socket);
            return;
        }
        const QByteArray raw = listener->input.mid(listener->inputStart, end - listener->inputStart);
        // Moved on before the line is handled. A send that writes to the device can lead back into
        // this method through bytesWritten, and the inner call must go on with the next line
        // instead of running this one twice.
        listener->inputStart = end + 1;
        // trimmed also takes off the carriage return of clients that end lines with CR and LF. The
        // composed form turns a letter followed by a combining accent into one character, so a
        // file name has one spelling in the lookups that follow.
        const QString line = QString::fromUtf8(raw.trimmed()).normalized(QString::NormalizationForm_C);
        qCDebug(lcSocketApi) << "Received SocketAPI message <--" << line << "from" << socket;
        bool stop = false;
        processLine(line, listener, &stop);
        // Set by processLine for a malformed ASYNC_ or V2/ request; what is left in input waits
        // for the next call.
        if (stop)
            break;
    }
}

// Ends the connection instead of skipping the line, because an unfinished line would have to be
// read on without bound to find where the next command starts. The entry is removed first, so the
// disconnected signal that follows finds nothing more to do.
void SocketApi::dropOverlongLine(QIODevice *socket)
{
    qCWarning(lcSocketApi) << "Dropping connection" << socket << "that sent a line longer than" << maxLineLength << "bytes";
    _listeners.remove(socket);
    dropConnection(socket);
}

// Queues work that opens a dialog, so the handler returns and readSocket can go on with the
// client's next lines. Of three actions added in one burst only the first finds a queue of size 1
// and posts a call; that one call runs all three. While a run is going on nothing is posted, as
// its loop picks up what is added.
void SocketApi::runOutsideReadLoop(std::function<void()> action)
{
    _pendingActions.push_back(std::move(action));
    if (!_runningActions && _pendingActions.size() == 1)
        QMetaObject::invokeMethod(this, &SocketApi::runPendingActions, Qt::QueuedConnection);
}

void SocketApi::runPendingActions()
{
    // One at a time: a command that arrives while a dialog is open waits
    // for it to close, as it would have behind a blocked read loop.
    if (_runningActions)
        return;
    _runningActions = true;
    // An action can sit in a dialog's event loop for a long time, during which this object may be
    // deleted. The guard is then null, and the method leaves without touching a member.
    QPointer<SocketApi> self(this);
    while (!_pendingActions.empty()) {
        // Moved out of the queue before it runs, because the action may add others, and no
        // reference into the queue may be held while that happens.
        auto action = std::move(_pendingActions.front());
        _pendingActions.pop_front();
        action();
        if (!self)
            return;
    }
    // Reached with an empty queue, so the next action again sees size 1 and posts a call.
    _runningActions = false;
}

// Finds the handler by a signature built from the command: share:/a/b gives
// command_SHARE(QString,SocketListener*), and V2/LIST_ACCOUNTS gives command_V2_LIST_ACCOUNTS with
// a SocketApiJobV2. A new command therefore needs a method of exactly this form, with an
// upper-case name, that the meta-object knows. The split is at the first colon, so the argument
// may contain more of them.
void SocketApi::processLine(const QString &line, const QSharedPointer<SocketListener> &listener, bool *stopReading)
{
    const int colon = line.indexOf(QLatin1Char(':'));
    // Without a colon, indexOf gives -1, for which midRef takes the whole line: a bare VERSION is
    // a command with an empty argument.
    const QByteArray command = line.midRef(0, colon).toUtf8().toUpper();
    const QString argument = colon < 0 ? QString() : line.mid(colon + 1);

    const bool isAsync = command.startsWith("ASYNC_");
    const bool isV2 = command.startsWith("V2/");
    QByteArray functionWithArguments = "command_";
    if (isAsync) {
        functionWithArguments += command + "(QSharedPointer<SocketApiJob>)";
    } else if (isV2) {
        functionWithArguments += "V2_" + command.mid(3) + "(QSharedPointer<SocketApiJobV2>)";
    } else {
        functionWithArguments += command + "(QString,SocketListener*)";
    }
    // Handlers are declared with their namespace; look them up in that form.
    // Lines come by the thousand when a file manager shows a directory, so
    // each signature is looked up once.
    static QHash<QByteArray, int> methodIndexes;
    auto cached = methodIndexes.constFind(functionWithArguments);
    if (cached == methodIndexes.constEnd()) {
        QByteArray lookup = functionWithArguments;
        lookup.replace("(QSharedPointer<SocketApiJob>)", "(QSharedPointer<VYC::SocketApiJob>)");
        lookup.replace("(QSharedPointer<SocketApiJobV2>)", "(QSharedPointer<VYC::SocketApiJobV2>)");
        lookup.replace("(QString,SocketListener*)", "(QString,VYC::SocketListener*)");
        // Unknown names are not kept: a client must not grow the table.
        const int index = staticMetaObject.indexOfMethod(lookup.constData());
        if (index == -1)
            cached = methodIndexes.constEnd();
        else
            cached = methodIndexes.insert(functionWithArguments, index);
    }
    const int indexOfMethod = cached == methodIndexes.constEnd() ? -1 : *cached;

    if (indexOfMethod == -1) {
        // Sent for unknown commands of all three kinds. An ASYNC_ or V2/ request that parses gets
        // a second answer below, one that carries its job id.
        listener->sendErrorMessage(QStringLiteral("Function %1 not found").arg(QString::fromUtf8(functionWithArguments)));
        qCCritical(lcSocketApi) << "ASSERT: \"out != -1\"";
    }

    if (isAsync) {
        // The expected form is ASYNC_NAME:id|json. Exactly two parts are accepted, so the JSON
        // text must not contain a bar. JSON that does not parse becomes an empty object, which is
        // left to the handler.
        const QStringList parts = argument.split(QLatin1Char('|'));
        if (parts.size() != 2) {
            listener->sendErrorMessage(QStringLiteral("argument count is wrong"));
            *stopReading = true;
            return;
        }
        const QJsonObject json = QJsonDocument::fromJson(parts[1].toUtf8()).object();
        // With deleteLater as deleter the job goes when its thread's event loop turns, so the last
        // reference may be released while the job is still emitting a signal.
        const QSharedPointer<SocketApiJob> job(new SocketApiJob(parts[0], listener, json), &QObject::deleteLater);
        if (indexOfMethod != -1) {
            // Queued, so the handler starts after this input loop has given way to the event loop.
            // The copy of the shared pointer in the event keeps the job alive until then.
            staticMetaObject.method(indexOfMethod).invoke(this, Qt::QueuedConnection, Q_ARG(QSharedPointer<VYC::SocketApiJob>, job));
        } else {
            qCWarning(lcSocketApi) << "The command is not supported by this version of the client:" << command
                                   << "with argument:" << argument;
            job->reject(QStringLiteral("command not found"));
        }
    } else if (isV2) {
        QJsonParseError error;
        const QJsonDocument json = QJsonDocument::fromJson(argument.toUtf8(), &error);
        // Answered with a plain ERROR line and not with a _RESULT, because no id could be read
        // that a reply might carry.
        if (error.error != QJsonParseError::NoError) {
            qCWarning(lcSocketApi) << "Invalid json" << argument << error.errorString();
            listener->sendErrorMessage(error.errorString());
            *stopReading = true;
            return;
        }
        const QSharedPointer<SocketApiJobV2> job(new SocketApiJobV2(listener, command, json.object()), &QObject::deleteLater);
        if (indexOfMethod != -1) {
            staticMetaObject.method(indexOfMethod).invoke(this, Qt::QueuedConnection, Q_ARG(QSharedPointer<VYC::SocketApiJobV2>, job));
        } else {
            qCWarning(lcSocketApi) << "The command is not supported by this version of the client:" << command
                                   << "with argument:" << argument;
            job->failure(QStringLiteral("command not found"));
        }
    } else if (indexOfMethod != -1) {
        // Plain handlers run right here, on the current thread, and get a raw listener pointer
        // that holds for the duration of the call: the caller's shared pointer backs it. A handler
        // that puts its work off, as DELETE_ITEM does, must not take the pointer along.
        if (thread() != QThread::currentThread())
            qCCritical(lcSocketApi) << "ASSERT: \"thread() == QThread::currentThread()\"";
        staticMetaObject.method(indexOfMethod).invoke(this, Qt::DirectConnection, Q_ARG(QString, argument),
            Q_ARG(VYC::SocketListener *, listener.data()));
    }
}

void SocketApi::broadcastMessage(const QString &msg, bool doWait)
{
    // Waiting for a write runs the event loop, which may drop a listener
    // that lost its connection, and a send drops one that does not read:
    // walk a copy.
    const auto listeners = _listeners.values();
    for (const auto &listener : listeners)
        listener->sendMessage(msg, doWait);
}

void SocketApi::slotRegisterPath(const QString &alias)
{
    // An alias is announced once until it is unregistered. Clients that connect later do not
    // depend on this set, as slotNewConnection sends them the roots.
    if (_registeredAliases.contains(alias))
        return;
    if (auto *f = FolderMan::instance() ? FolderMan::instance()->folder(alias) : nullptr) {
        const QString message = buildRegisterPathMessage(f->cleanPath());
        const auto listeners = _listeners.values();
        for (const auto &listener : listeners) {
            qCInfo(lcSocketApi) << "Trying to send SocketAPI Register Path Message -->" << message << "to" << listener->socket;
            listener->sendMessage(message);
        }
    }
    _registeredAliases.insert(alias);
}

void SocketApi::slotUnregisterPath(const QString &alias)
{
    if (!_registeredAliases.contains(alias))
        return;
    // The folder must still be known to FolderMan at this point, because the message needs its
    // root; otherwise just the alias is forgotten. The waiting send lets clients have the line
    // before the caller goes on to change the folder.
    if (auto *f = FolderMan::instance() ? FolderMan::instance()->folder(alias) : nullptr)
        broadcastMessage(QStringLiteral("UNREGISTER_PATH:") + folderRoot(f), true);
    _registeredAliases.remove(alias);
}

void SocketApi::slotUpdateFolderView(Folder *f)
{
    if (_listeners.isEmpty() || !f)
        return;
    const auto status = f->syncResult().status();
    switch (status) {
    case SyncResult::SyncPrepare:
    case SyncResult::Success:
    case SyncResult::Paused:
    case SyncResult::Problem:
    case SyncResult::Error:
    case SyncResult::SetupError:
        // The empty relative path stands for the folder root. Its status goes to listeners that
        // watch the directory around the root, whereas the UPDATE_VIEW that follows goes to every
        // client.
        broadcastStatusPushMessage(f->cleanPath(), f->syncEngine().syncFileStatusTracker().fileStatus(QString()));
        broadcastMessage(QStringLiteral("UPDATE_VIEW:") + folderRoot(f));
        break;
    default:
        qCDebug(lcSocketApi) << "Not sending UPDATE_VIEW for" << f->alias() << "because status() is" << status;
    }
}

void SocketApi::broadcastStatusPushMessage(const QString &systemPath, SyncFileStatus fileStatus)
{
    // A run tells of every item it is about to sync at once, mostly in
    // directories nobody watches: the message is made for a listener only.
    if (_listeners.isEmpty())
        return;
    // Taken from the path with forward slashes, before the conversion to native separators, just
    // as command_RETRIEVE_FILE_STATUS does it. Hashes of differently written paths would not
    // match.
    const uint hash = directoryHash(systemPath);
    QString msg;
    // A send may drop a listener that does not read: walk a copy.
    const auto listeners = _listeners.values();
    for (const auto &listener : listeners) {
        if (!listener->isDirectoryHashWatched(hash))
            continue;
        // Built for the first listener that matches and reused for the rest. The form is
        // STATUS:word:path; an empty word or path is left out together with its colon.
        if (msg.isEmpty()) {
            msg = QStringLiteral("STATUS");
            const QString word = fileStatus.toSocketAPIString();
            if (!word.isEmpty())
                msg += QLatin1Char(':') + word;
            if (!systemPath.isEmpty())
                msg += QLatin1Char(':') + QDir::toNativeSeparators(systemPath);
        }
        listener->sendMessage(msg);
    }
}

// ---------------------------------------------------------------------------
// File data

SocketApi::FileData SocketApi::FileData::get(const QString &localFile)
{
    // Tidies the path as text and does not resolve links itself; getReal does that first. With a
    // folder at /home/u/sync and the remote path /Docs, the input /home/u/sync/a/../b.txt gives
    // the local path /home/u/sync/b.txt, the relative path b.txt and the server path /Docs/b.txt.
    FileData data;
    data.localPath = QDir::cleanPath(QDir::fromNativeSeparators(localFile));
    if (data.localPath.endsWith(QLatin1Char('/')) && data.localPath.length() > 1)
        data.localPath.chop(1);

    data.folder = FolderMan::instance() ? FolderMan::instance()->folderForPath(data.localPath) : nullptr;
    // Without a folder the relative and server paths stay empty, so callers test folder before
    // they use either.
    if (!data.folder)
        return data;

    // The added 1 skips the slash after the root. For the root itself mid starts beyond the end
    // and gives an empty string, which is how the folder as a whole is named.
    data.folderRelativePath = data.localPath.mid(data.folder->cleanPath().length() + 1);
    // The remote path joined with the relative one, as QDir::filePath would,
    // without making a QDir for every status line.
    const QString remotePath = data.folder->remotePath();
    if (data.folderRelativePath.isEmpty())
        data.serverRelativePath = remotePath;
    else if (remotePath.endsWith(QLatin1Char('/')))
        data.serverRelativePath = remotePath + data.folderRelativePath;
    else
        data.serverRelativePath = remotePath + QLatin1Char('/') + data.folderRelativePath;
    // The extension that marks virtual files in suffix mode belongs to the local name, so it comes
    // off the server path. folderRelativePath keeps it, and that is the key used for journal
    // lookups.
    const QString virtualFileExt = Vfs::suffixModeFileSuffix();
    if (data.serverRelativePath.endsWith(virtualFileExt))
        data.serverRelativePath.chop(virtualFileExt.size());
    return data;
}

// Resolves the directories that lead to an item but not the item itself, so acting on a link
// concerns the link and not its target. If /home/u/sync/d links to /data, then /home/u/sync/d/x
// gives /data/x, and a folder lookup no longer places it under /home/u/sync. The result is empty
// for relative paths, for paths with a null character and, unless missing directories are
// accepted, for a parent directory that does not exist.
QString SocketApi::realPathOf(const QString &path, MissingDirs missing)
{
    QString clean = QDir::fromNativeSeparators(path);
    while (clean.size() > 1 && clean.endsWith(QLatin1Char('/')))
        clean.chop(1);
    if (!QDir::isAbsolutePath(clean) || clean.contains(QChar(0)))
        return QString();
    const int slash = clean.lastIndexOf(QLatin1Char('/'));
    const QString name = clean.mid(slash + 1);
    // "/" and paths ending in "." or ".." name a directory, never a link.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QFileInfo(clean).canonicalFilePath();
    // For /x the slash is at position 0 and the part before it is empty, so the root directory is
    // named outright.
    const QString dirPath = slash == 0 ? QStringLiteral("/") : clean.left(slash);
    // canonicalFilePath is empty for a directory that does not exist. The other way serves
    // moveItem, whose target may name directories that are created later.
    const QString dir = missing == MissingDirs::TakenAsTheyAre ? FolderMan::canonicalPath(dirPath) : QFileInfo(dirPath).canonicalFilePath();
    if (dir.isEmpty())
        return QString();
    // The root already ends in a slash; adding another would give //x, which compares unequal to
    // /x.
    return dir.endsWith(QLatin1Char('/')) ? QString(dir + name) : QString(dir + QLatin1Char('/') + name);
}

SocketApi::FileData SocketApi::FileData::getReal(const QString &localFile)
{
    const QString real = realPathOf(localFile);
    // An unresolvable path comes back without a folder, which stops the callers at their first
    // test. Resolving a conflict, deleting and moving go through here, so what they change is
    // looked up by its real place.
    if (real.isEmpty()) {
        FileData data;
        data.localPath = QDir::cleanPath(QDir::fromNativeSeparators(localFile));
        return data;
    }
    return get(real);
}

SyncFileStatus SocketApi::FileData::syncFileStatus() const
{
    if (!folder)
        return SyncFileStatus::TagNone;
    return folder->syncEngine().syncFileStatusTracker().fileStatus(folderRelativePath);
}

SyncJournalFileRecord SocketApi::FileData::journalRecord() const
{
    SyncJournalFileRecord record;
    if (!folder)
        return record;
    // A failed lookup is logged, and the record is returned as it stands. Callers therefore test
    // isValid, which the menu code reads as being on the server.
    if (!folder->journalDb()->getFileRecord(folderRelativePath, &record))
        qCWarning(lcSocketApi) << "Failed to get journal record for path" << localPath;
    return record;
}

SocketApi::FileData SocketApi::FileData::parentDirectoryData() const
{
    // Looks the parent up from scratch, folder included. One step above a folder root there is
    // usually no folder, and journalRecord then gives an invalid record.
    return FileData::get(QFileInfo(localPath).dir().path());
}

// ---------------------------------------------------------------------------
// Status, version and sharing

void SocketApi::command_RETRIEVE_FOLDER_STATUS(const QString &argument, SocketListener *listener)
{
    // Directories are answered as files are, with a STATUS line and not with a reply name of their
    // own.
    command_RETRIEVE_FILE_STATUS(argument, listener);
}

void SocketApi::command_RETRIEVE_FILE_STATUS(const QString &argument, SocketListener *listener)
{
    QString statusString;
    const auto fileData = FileData::get(argument);
    // NOP tells the client that the path lies in no sync folder. The reply repeats the argument as
    // it was sent, apart from the separators, and not the cleaned path, so the client can match it
    // to its question.
    if (!fileData.folder) {
        statusString = QStringLiteral("NOP");
    } else {
        // Pushes for this directory reach the listener from now on.
        listener->watchDirectoryHash(directoryHash(fileData.localPath));
        statusString = fileData.syncFileStatus().toSocketAPIString();
    }
    listener->sendMessage(QStringLiteral("STATUS:") + statusString + QLatin1Char(':') + QDir::toNativeSeparators(argument));
}

void SocketApi::command_VERSION(const QString &, SocketListener *listener)
{
    listener->sendMessage(QStringLiteral("VERSION:") + Theme::instance()->version() + QStringLiteral(":1.1"));
}

void SocketApi::command_SHARE_MENU_TITLE(const QString &, SocketListener *listener)
{
    listener->sendMessage(QStringLiteral("SHARE_MENU_TITLE:") + Theme::instance()->appNameGUI());
}

void SocketApi::command_ACTIVITY(const QString &localFile, SocketListener *)
{
    processFileActivityRequest(localFile);
}

void SocketApi::processFileActivityRequest(const QString &localFile)
{
    const auto fileData = FileData::get(localFile);
    emit fileActivityCommandReceived(fileData.localPath);
}

void SocketApi::command_SHARE(const QString &localFile, SocketListener *listener)
{
    processShareRequest(localFile, listener);
}

void SocketApi::command_MANAGE_PUBLIC_LINKS(const QString &localFile, SocketListener *listener)
{
    // Goes the way of SHARE, down to the SHARE: prefix of the replies.
    processShareRequest(localFile, listener);
}

// Tests the reasons against sharing in turn and replies with the first that holds. The order
// matters: the account state is read only once a folder is known, and the record only once the
// account is connected. SHARE:OK means that the request was passed on through
// shareCommandReceived, not that a share exists.
void SocketApi::processShareRequest(const QString &localFile, SocketListener *listener)
{
    const auto theme = Theme::instance();
    const auto fileData = FileData::get(localFile);
    const QString native = QDir::toNativeSeparators(localFile);
    Folder *shareFolder = fileData.folder;
    if (!shareFolder) {
        listener->sendMessage(QStringLiteral("SHARE:NOP:") + native);
        return;
    }
    if (!shareFolder->accountState()->isConnected()) {
        listener->sendMessage(QStringLiteral("SHARE:NOTCONNECTED:") + native);
        return;
    }
    const auto account = shareFolder->accountState()->account();
    // With link sharing on, the server version does not matter. With it off, the theme must allow
    // user and group sharing, and the server must be at least 8.2.0.
    if (!theme->linkSharing() && (!theme->userGroupSharing() || account->serverVersionInt() < Account::makeServerVersion(8, 2, 0))) {
        listener->sendMessage(QStringLiteral("SHARE:NOP:") + native);
        return;
    }
    const auto record = fileData.journalRecord();
    if (!record.isValid()) {
        listener->sendMessage(QStringLiteral("SHARE:NOTSYNCED:") + native);
        return;
    }
    // An encrypted record without a mangled name passes, which leaves the way open for its secure
    // file drop link.
    if (!record._e2eMangledName.isEmpty()) {
        listener->sendMessage(QStringLiteral("SHARE:NOP:") + native);
        return;
    }
    // A folder tied to the remote path / ends here with its local root. The root of a folder tied
    // to /Docs has the server path /Docs and passes.
    if (fileData.serverRelativePath == QLatin1String("/")) {
        listener->sendMessage(QStringLiteral("SHARE:CANNOTSHAREROOT:") + native);
        return;
    }
    listener->sendMessage(QStringLiteral("SHARE:OK:") + native);
    emit shareCommandReceived(fileData.localPath);
}

void SocketApi::command_LEAVESHARE(const QString &localFile, SocketListener *)
{
    // Leaving removes the item from the user's storage: the item must
    // really lie in a folder, not behind a directory link inside it.
    const QString real = realPathOf(localFile);
    if (auto *folderMan = FolderMan::instance(); folderMan && !real.isEmpty())
        folderMan->leaveShare(real);
}

void SocketApi::command_COPY_PUBLIC_LINK(const QString &localFile, SocketListener *)
{
    copyPublicLink(localFile, false);
}

void SocketApi::command_COPY_SECUREFILEDROP_LINK(const QString &localFile, SocketListener *)
{
    copyPublicLink(localFile, true);
}

void SocketApi::copyPublicLink(const QString &localFile, bool secureFileDrop)
{
    const auto fileData = FileData::get(localFile);
    if (!fileData.folder)
        return;
    const auto account = fileData.folder->accountState()->account();
    // A child of this object that deletes itself after reporting, so several requests can run side
    // by side without being tracked.
    auto *job = new GetOrCreatePublicLinkShare(account, fileData.serverRelativePath, secureFileDrop, this);
    AccountLifetime::bind(job, fileData.folder->accountState());
    connect(job, &GetOrCreatePublicLinkShare::done, this, &SocketApi::copyUrlToClipboard);
    // A link that cannot be made without the user opens the share dialog.
    const QString localPath = fileData.localPath;
    // The path is captured by value, because fileData is gone by the time the server answers.
    connect(job, &GetOrCreatePublicLinkShare::error, this, [this, localPath] { emit shareCommandReceived(localPath); });
    job->run();
}

void SocketApi::copyUrlToClipboard(const QString &link)
{
    QApplication::clipboard()->setText(link);
}

void SocketApi::emailPrivateLink(const QString &link)
{
    Utility::openEmailComposer(tr("I shared something with you"), link, nullptr);
}

void SocketApi::openPrivateLink(const QString &link)
{
    Utility::openBrowser(QUrl(link));
}

// The three private link commands differ just in what they do with the address, so that part is
// handed in as targetFun. It is not called for a path outside the sync folders or for an item
// without a valid journal record, which has no file id to ask with.
void SocketApi::fetchPrivateLinkUrlHelper(const QString &localFile, const std::function<void(const QString &url)> &targetFun)
{
    const auto fileData = FileData::get(localFile);
    if (!fileData.folder) {
        qCWarning(lcSocketApi) << "Unknown path" << localFile;
        return;
    }
    const auto record = fileData.journalRecord();
    if (!record.isValid())
        return;
    fetchPrivateLinkUrl(fileData.folder->accountState()->account(), fileData.serverRelativePath, record.numericFileId(), this,
        targetFun);
}

void SocketApi::command_COPY_PRIVATE_LINK(const QString &localFile, SocketListener *)
{
    fetchPrivateLinkUrlHelper(localFile, [this](const QString &url) { copyUrlToClipboard(url); });
}

void SocketApi::command_EMAIL_PRIVATE_LINK(const QString &localFile, SocketListener *)
{
    fetchPrivateLinkUrlHelper(localFile, [this](const QString &url) { emailPrivateLink(url); });
}

void SocketApi::command_OPEN_PRIVATE_LINK(const QString &localFile, SocketListener *)
{
    fetchPrivateLinkUrlHelper(localFile, [this](const QString &url) { openPrivateLink(url); });
}

void SocketApi::command_COPYASPATH(const QString &localFile, SocketListener *)
{
    QApplication::clipboard()->setText(localFile);
}

void SocketApi::command_OPENNEWWINDOW(const QString &localFile, SocketListener *)
{
    // A path from a client opens only when what it leads to, links
    // followed, lies in a synchronised folder; that place is what opens.
    const QString path = QDir::fromNativeSeparators(localFile);
    // A relative path would be taken from the program's working directory, so it gives an empty
    // result and is refused. The result is empty as well for a path that does not exist or a link
    // that leads nowhere.
    const QString canonical = QDir::isAbsolutePath(path) ? QFileInfo(path).canonicalFilePath() : QString();
    if (canonical.isEmpty() || !FolderMan::instance() || !FolderMan::instance()->folderForPath(canonical)) {
        qCWarning(lcSocketApi) << "Not opening" << localFile << "outside every synchronised folder";
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(canonical));
}

void SocketApi::command_OPEN(const QString &localFile, SocketListener *socketListener)
{
    command_OPENNEWWINDOW(localFile, socketListener);
}

// ---------------------------------------------------------------------------
// File actions

void SocketApi::setAvailability(const QString &filesArg, bool alwaysLocal)
{
    const QStringList files = filesArg.split(recordSeparator);
    for (const auto &file : files) {
        const auto data = FileData::get(file);
        // A path outside the sync folders is skipped, and the rest of the selection still takes
        // effect. The folder is looked up per path, since a selection may span several folders,
        // each with its own vfs.
        if (!data.folder)
            continue;
        const PinState state = alwaysLocal ? PinState::AlwaysLocal : PinState::OnlineOnly;
        if (!data.folder->vfs().setPinState(data.folderRelativePath, state)) {
            qCWarning(lcSocketApi) << "Could not set pin state of" << data.folderRelativePath
                                   << (alwaysLocal ? "to always local" : "to online only");
        }
        // The next run hydrates or dehydrates the item.
        data.folder->schedulePathForLocalDiscovery(data.folderRelativePath);
        data.folder->scheduleThisFolderSoon();
    }
}

void SocketApi::command_MAKE_AVAILABLE_LOCALLY(const QString &filesArg, SocketListener *)
{
    setAvailability(filesArg, true);
}

void SocketApi::command_MAKE_ONLINE_ONLY(const QString &filesArg, SocketListener *)
{
    setAvailability(filesArg, false);
}

void SocketApi::requestFileLock(const QString &localFile, bool lock)
{
    const auto fileData = FileData::get(localFile);
    Folder *folder = fileData.folder;
    // Locking is a request to the server, so without a connection nothing happens here, not even a
    // journal entry.
    if (!folder || !folder->accountState()->isConnected())
        return;
    // The file's read-only bit changes only in the folder the folder holds,
    // never in what may stand at its path now.
    folder->accountState()->account()->setLockFileState(fileData.serverRelativePath, folder->journalDb(),
        lock ? SyncFileItem::LockStatus::LockedItem : SyncFileItem::LockStatus::UnlockedItem, folder->path(),
        folder->openLocalRoot());
    // Journal keys are folder-relative: the next run looks at the file again.
    folder->journalDb()->schedulePathForRemoteDiscovery(fileData.folderRelativePath);
    folder->scheduleThisFolderSoon();
}

void SocketApi::command_LOCK_FILE(const QString &localFile, SocketListener *)
{
    requestFileLock(localFile, true);
}

void SocketApi::command_UNLOCK_FILE(const QString &localFile, SocketListener *)
{
    requestFileLock(localFile, false);
}

void SocketApi::command_RESOLVE_CONFLICT(const QString &localFile, SocketListener *)
{
    // The path is captured by value, because the handler's argument is gone when the action runs.
    // The listener is left out: it may be gone by then, and the outcome shows in the dialog.
    runOutsideReadLoop([this, localFile] { resolveConflict(localFile); });
}

void SocketApi::resolveConflict(const QString &localFile)
{
    // The dialog renames and deletes: both versions must really lie in the
    // folder, not behind a directory link inside it.
    const auto fileData = FileData::getReal(localFile);
    if (!fileData.folder || !Utility::isConflictFile(fileData.folderRelativePath))
        return;
    // The journal leads from the conflict copy back to the file it belongs to. The copy holds the
    // local version, while the file under the base name holds the remote one.
    const QString baseName = QString::fromUtf8(fileData.folder->journalDb()->conflictFileBaseName(fileData.folderRelativePath.toUtf8()));
    const QString localVersion = FileSystem::pathInsideFolder(fileData.folder->path(), fileData.folderRelativePath);
    const QString remoteVersion = FileSystem::pathInsideFolder(fileData.folder->path(), baseName);
    // An empty path means that this version could not be placed inside the folder; the dialog then
    // does not open at all.
    if (localVersion.isEmpty() || remoteVersion.isEmpty())
        return;

    // exec runs an event loop in which the folder can be removed. The guarded pointer is null
    // afterwards in that case, and no run is scheduled.
    QPointer<Folder> folder = fileData.folder;
    ConflictDialog dialog;
    dialog.setBaseFilename(QFileInfo(remoteVersion).fileName());
    dialog.setLocalVersionFilename(localVersion);
    dialog.setRemoteVersionFilename(remoteVersion);
    // Both versions go with their folder: the question closes with it.
    AccountLifetime::whenGone(&dialog, folder.data(), [&dialog] { dialog.reject(); });
    if (dialog.exec() == QDialog::Accepted && folder)
        folder->scheduleThisFolderSoon();
}

void SocketApi::command_DELETE_ITEM(const QString &localFile, SocketListener *)
{
    runOutsideReadLoop([this, localFile] { deleteItem(localFile); });
}

void SocketApi::deleteItem(const QString &localFile)
{
    // Only what really lies inside a synchronised folder may be deleted from
    // here: the box names only the item, not where a link on its way leads.
    const auto fileData = FileData::getReal(localFile);
    // An empty relative path is the folder root, which is not an item that can be deleted here.
    if (!fileData.folder || fileData.folderRelativePath.isEmpty())
        return;
    // Deleting is done as half a conflict: only a local version is set, and keeping the remote
    // version then leaves the local one to be removed.
    ConflictSolver solver;
    solver.setLocalVersionFilename(fileData.localPath);
    solver.exec(ConflictSolver::KeepRemoteVersion);
}

void SocketApi::command_MOVE_ITEM(const QString &localFile, SocketListener *)
{
    runOutsideReadLoop([this, localFile] { moveItem(localFile); });
}

void SocketApi::moveItem(const QString &localFile)
{
    const auto fileData = FileData::getReal(localFile);
    if (!fileData.folder || fileData.folderRelativePath.isEmpty())
        return;
    const auto parentDir = fileData.parentDirectoryData();
    const QFileInfo info(fileData.localPath);
    if (!info.exists())
        return;

    // The dialog proposes the item's present place, or the original name if it is a conflict copy.
    // When the directory may not take the item, the path is cut to the bare name, which lands at
    // the folder root: docs/a.txt becomes a.txt.
    QString defaultDirAndName = fileData.folderRelativePath;
    if (Utility::isConflictFile(fileData.folderRelativePath))
        defaultDirAndName = QString::fromUtf8(fileData.folder->journalDb()->conflictFileBaseName(fileData.folderRelativePath.toUtf8()));

    const auto parentRecord = parentDir.journalRecord();
    const bool isDir = info.isDir();
    // Files and directories need different permissions. A parent without a valid record counts as
    // a refusal here; this affects just the proposed place, not what the user may choose.
    const bool mayAdd = parentRecord.isValid()
        && parentRecord._remotePerm.hasPermission(isDir ? RemotePermissions::AddSubdirectory : RemotePermissions::AddFile);
    if (!mayAdd)
        defaultDirAndName = QFileInfo(defaultDirAndName).fileName();

    // An existing target is asked about below, once, whichever dialog the
    // desktop offers.
    QPointer<Folder> sourceFolder = fileData.folder;
    const QString target = QFileDialog::getSaveFileName(nullptr, tr("Select new location …"),
        QDir(fileData.folder->path()).filePath(defaultDirAndName), QString(), nullptr,
        QFileDialog::HideNameFilterDetails | QFileDialog::DontConfirmOverwrite);
    // The folder can be removed while the file dialog is open. From here on sourceFolder is used
    // instead of fileData.folder, which would then point to a deleted object.
    if (target.isEmpty() || !sourceFolder)
        return;

    // The item moves to the chosen place, which must really lie inside a
    // synchronised folder (the directories on the way resolved, parts that
    // do not exist yet taken as they are); an existing item there is
    // replaced only when the user says so.
    const QString chosen = QDir::cleanPath(target);
    const QString realTarget = realPathOf(chosen, MissingDirs::TakenAsTheyAre);
    // Choosing the item's own place is no move. Without this test the item would be found below as
    // its own existing target, and a directory would be deleted before the rename.
    if (realTarget == fileData.localPath)
        return;
    auto *targetFolder = realTarget.isEmpty() ? nullptr : FolderMan::instance()->folderForPath(realTarget);
    // The second test refuses the root of a sync folder, for which the lookup also finds a folder.
    // As an existing directory it would otherwise be offered for replacement.
    if (!targetFolder || QDir::cleanPath(targetFolder->cleanPath()) == realTarget) {
        QMessageBox::warning(nullptr, tr("Error"),
            tr("The new location %1 is not inside a synchronised folder.").arg(QDir::toNativeSeparators(chosen)));
        return;
    }
    const QFileInfo targetInfo(realTarget);
    // exists follows links and is false for one whose target is gone; isSymLink finds that link
    // too, so the user is asked about it as well.
    if (targetInfo.exists() || targetInfo.isSymLink()) {
        const auto answer = QMessageBox::question(nullptr, tr("Confirm replacement"),
            tr("<i>%1</i> exists already. Do you want to replace it?").arg(targetInfo.fileName().toHtmlEscaped()),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        // The source folder is tested once more, because the question ran another event loop. No
        // is the default button, so a hasty Enter replaces nothing.
        if (answer != QMessageBox::Yes || !sourceFolder)
            return;
        // A link is replaced by the rename itself; only a real directory is
        // emptied first, never what a link leads to.
        const bool targetIsDir = targetInfo.isDir() && !targetInfo.isSymLink();
        // Decided before anything is removed, so the refusal leaves both places as they were.
        if (targetIsDir && !isDir) {
            QMessageBox::warning(nullptr, tr("Error"), tr("Moving file failed:\n\n%1").arg(tr("A directory cannot be replaced by a file.")));
            return;
        }
        // A rename cannot replace a directory that still has entries, so the old one has to go
        // first.
        if (targetIsDir)
            FileSystem::removeRecursively(realTarget);
        else if (targetInfo.isSymLink())
            QFile::remove(realTarget);
    }
    // Creates the directories that the lenient form of realPathOf let through. If that fails, the
    // rename below fails too and reports the error.
    QDir().mkpath(QFileInfo(realTarget).path());
    QString error;
    if (!FileSystem::uncheckedRenameReplace(fileData.localPath, realTarget, &error)) {
        qCWarning(lcSocketApi) << "Rename error:" << error;
        Utility::showPlainWarning(nullptr, tr("Error"), tr("Moving file failed:\n\n%1").arg(error));
        return;
    }
    // The watcher's reports of the move may come late or be dropped as the
    // engine's own change: the next runs look at both places regardless.
    sourceFolder->schedulePathForLocalDiscovery(fileData.folderRelativePath);
    sourceFolder->scheduleThisFolderSoon();
    // Looked up again by path instead of using targetFolder, which may have been removed while the
    // question was open.
    if (auto *newFolder = FolderMan::instance()->folderForPath(realTarget)) {
        // The entry is relative to its folder: for the root /home/u/sync and the target
        // /home/u/sync/b/a.txt it is b/a.txt.
        newFolder->schedulePathForLocalDiscovery(realTarget.mid(newFolder->cleanPath().length() + 1));
        if (newFolder != sourceFolder)
            newFolder->scheduleThisFolderSoon();
    }
}

void SocketApi::command_ENCRYPT(const QString &localFile, SocketListener *)
{
    runOutsideReadLoop([this, localFile] { encryptFolder(localFile); });
}

void SocketApi::encryptFolder(const QString &localFile)
{
    const auto fileData = FileData::get(localFile);
    if (!fileData.folder)
        return;
    const auto record = fileData.journalRecord();
    const auto account = fileData.folder->accountState()->account();
    // Without a mnemonic no end-to-end encryption is set up for the account. The user is pointed
    // to the settings, and no request goes out.
    if (!account->e2e() || account->e2e()->_mnemonic.isEmpty()) {
        QMessageBox msgBox(QMessageBox::Critical, tr("Failed to encrypt folder at \"%1\"").arg(fileData.folderRelativePath),
            tr("The account %1 does not have end-to-end encryption configured. "
               "Please configure this in your account settings to enable folder encryption.")
                .arg(account->prettyName()),
            QMessageBox::Ok);
        msgBox.exec();
        return;
    }

    // The job gets the path without slashes at either end, so /docs/ becomes docs, while a lone /
    // stays as it is. The property set below keeps the journal's own spelling.
    QString path = record.path();
    if (path != QLatin1String("/") && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (path != QLatin1String("/") && path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);

    auto *job = new EncryptFolderJob(account, fileData.folder->journalDb(), path, record.numericFileId(), this);
    job->setProperty("folder", QVariant::fromValue(fileData.folder));
    job->setProperty("path", record._path);
    const QString relative = fileData.folderRelativePath;
    // Runs when the job has ended, long after fileData is gone, hence the copy of the relative
    // path. The job is deleted after the box has closed, because its error text is read while the
    // box is built.
    connect(job, &EncryptFolderJob::finished, this, [job, relative](int status) {
        if (status == EncryptFolderJob::Error) {
            QMessageBox msgBox(QMessageBox::Critical, tr("Failed to encrypt folder"),
                tr("Could not encrypt the following folder: \"%1\".\n\nServer replied with error: %2").arg(relative, job->errorString()),
                QMessageBox::Ok);
            msgBox.exec();
        } else {
            QMessageBox msgBox(QMessageBox::Information, tr("Folder encrypted successfully"),
                tr("The following folder was encrypted successfully: \"%1\"").arg(relative), QMessageBox::Ok);
            msgBox.exec();
        }
        job->deleteLater();
    });
    job->start();
}

void SocketApi::command_EDIT(const QString &localFile, SocketListener *)
{
    const auto fileData = FileData::get(localFile);
    if (!fileData.folder) {
        qCWarning(lcSocketApi) << "Unknown path" << localFile;
        return;
    }
    const auto record = fileData.journalRecord();
    // The editor works on the server's copy, so a file without a valid record has nothing to open.
    if (!record.isValid())
        return;
    // Null when the account is not connected or no editor takes the type. The menu offers EDIT by
    // the same test, but a client can send the command without having asked for the menu.
    DirectEditor *editor = getDirectEditorForLocalFile(fileData.localPath);
    if (!editor)
        return;

    auto *job = new JsonApiJob(fileData.folder->accountState()->account(), QStringLiteral("ocs/v2.php/apps/files/api/v1/directEditing/open"), this);
    AccountLifetime::bind(job, fileData.folder->accountState());
    QUrlQuery params;
    params.addQueryItem(QStringLiteral("path"), fileData.serverRelativePath);
    params.addQueryItem(QStringLiteral("editorId"), editor->id());
    job->addQueryParams(params);
    job->setVerb(SimpleApiJob::Verb::Post);
    connect(job, &JsonApiJob::jsonReceived, this, [](const QJsonDocument &json) {
        // The address sits at ocs.data.url. If a level is missing, toObject gives an empty object
        // and the chain ends in an empty string, so nothing opens.
        const QString url = json.object()[QStringLiteral("ocs")].toObject()[QStringLiteral("data")].toObject()[QStringLiteral("url")].toString();
        // Only a web page opens: openBrowser refuses every other scheme.
        if (!url.isEmpty())
            Utility::openBrowser(QUrl(url));
    });
    job->start();
}

DirectEditor *SocketApi::getDirectEditorForLocalFile(const QString &localFile)
{
    const auto fileData = FileData::get(localFile);
    if (!fileData.folder || !fileData.folder->accountState()->isConnected())
        return nullptr;
    const auto &capabilities = fileData.folder->accountState()->account()->capabilities();
    const auto record = fileData.journalRecord();
    QMimeDatabase db;
    // A virtual file has no content on disk to look into, so its extension alone decides. For a
    // real file the content may be examined as well.
    const QMimeType type = record.isVirtualFile() ? db.mimeTypeForFile(localFile, QMimeDatabase::MatchExtension)
                                                  : db.mimeTypeForFile(localFile);
    // An editor that names the type outright goes before one that lists it as optional.
    if (auto *editor = capabilities.getDirectEditorForMimetype(type))
        return editor;
    return capabilities.getDirectEditorForOptionalMimetype(type);
}

// ---------------------------------------------------------------------------
// Versioned commands

void SocketApi::command_V2_LIST_ACCOUNTS(const QSharedPointer<SocketApiJobV2> &job) const
{
    // Without accounts the client gets an empty array, not an error.
    QJsonArray out;
    for (const auto &acc : AccountManager::instance()->accounts()) {
        out.append(QJsonObject{ { QStringLiteral("name"), acc->account()->displayName() },
            { QStringLiteral("id"), acc->account()->id() } });
    }
    job->success({ { QStringLiteral("accounts"), out } });
}

void SocketApi::command_V2_UPLOAD_FILES_FROM(const QSharedPointer<SocketApiJobV2> &job) const
{
    // No reply is sent here: the upload job shares the request object and is left to answer it.
    auto *uploadJob = new SocketUploadJob(job);
    uploadJob->start();
}

// ---------------------------------------------------------------------------
// The context menu

void SocketApi::command_GET_STRINGS(const QString &argument, SocketListener *listener)
{
    // Filled at the first request and kept for the life of the process. The names on the left are
    // what clients ask by, so they are not translated.
    static const std::array<std::pair<const char *, QString>, 6> strings{ {
        { "SHARE_MENU_TITLE", tr("Share options") },
        { "FILE_ACTIVITY_MENU_TITLE", tr("Activity") },
        { "CONTEXT_MENU_TITLE", Theme::instance()->appNameGUI() },
        { "COPY_PRIVATE_LINK_MENU_TITLE", tr("Copy private link to clipboard") },
        { "EMAIL_PRIVATE_LINK_MENU_TITLE", tr("Send private link by email …") },
        { "CONTEXT_MENU_ICON", QStringLiteral("brennova") },
    } };
    listener->sendMessage(QStringLiteral("GET_STRINGS:BEGIN"));
    // An empty argument selects all six entries, a name selects one. An unknown name gives BEGIN
    // and END with nothing between them, so the client is not left waiting.
    for (const auto &key_value : strings) {
        if (argument.isEmpty() || argument == QLatin1String(key_value.first))
            listener->sendMessage(QStringLiteral("STRING:%1:%2").arg(QLatin1String(key_value.first), key_value.second));
    }
    listener->sendMessage(QStringLiteral("GET_STRINGS:END"));
}

// A menu line is MENU_ITEM:COMMAND:flags:text, where d among the flags disables the entry. With ::
// the share entry reads MENU_ITEM:SHARE::Share options, with :d: it reads MENU_ITEM:SHARE:d:Share
// options. The caller passes enabled as false for encrypted paths.
void SocketApi::sendSharingContextMenuOptions(const FileData &fileData, SocketListener *listener, bool enabled)
{
    const auto record = fileData.journalRecord();
    const bool isOnTheServer = record.isValid();
    const auto account = fileData.folder->accountState()->account();
    const bool isSecureFileDropSupported = account->secureFileDropSupported() && record.isE2eEncrypted()
        && record._e2eMangledName.isEmpty();
    // An item that is not on the server has nothing to share yet, so its entries are disabled
    // whatever enabled says. An encrypted folder keeps active entries if the server supports
    // secure file drop.
    const QString flagString = isOnTheServer && (enabled || isSecureFileDropSupported) ? QStringLiteral("::") : QStringLiteral(":d:");

    const auto &capabilities = account->capabilities();
    const auto theme = Theme::instance();
    // The server must offer sharing and the theme must allow one kind of it; for links the server
    // has to agree too. Otherwise the method ends here, and COPY_PRIVATE_LINK is left out as well.
    if (!capabilities.shareAPI() || !(theme->userGroupSharing() || (theme->linkSharing() && capabilities.sharePublicLink())))
        return;

    if (record._isShared && !record._sharedByMe)
        listener->sendMessage(QStringLiteral("MENU_ITEM:LEAVESHARE") + flagString + tr("Leave this share"));

    // An empty permission set says nothing about resharing and is not taken as a ban; only a known
    // set that lacks the permission is.
    if (isOnTheServer && !record._remotePerm.isNull() && !record._remotePerm.hasPermission(RemotePermissions::Reshare)) {
        listener->sendMessage(QStringLiteral("MENU_ITEM:DISABLED:d:")
            + (record.isDirectory() ? tr("Resharing this folder is not allowed") : tr("Resharing this file is not allowed")));
    } else {
        listener->sendMessage(QStringLiteral("MENU_ITEM:SHARE") + flagString + tr("Share options"));
        if (theme->linkSharing() && capabilities.sharePublicLink()) {
            // COPY_PUBLIC_LINK makes a link without asking for a password or a date. Where the
            // server demands one of them or suggests a password, the entry sends
            // MANAGE_PUBLIC_LINKS instead, which leads to the share request.
            if (capabilities.sharePublicLinkEnforceExpireDate() || capabilities.sharePublicLinkAskOptionalPassword()
                || capabilities.sharePublicLinkEnforcePassword()) {
                if (isSecureFileDropSupported)
                    listener->sendMessage(QStringLiteral("MENU_ITEM:MANAGE_PUBLIC_LINKS::") + tr("Copy secure filedrop link"));
                else
                    listener->sendMessage(QStringLiteral("MENU_ITEM:MANAGE_PUBLIC_LINKS") + flagString + tr("Copy public link"));
            } else if (isSecureFileDropSupported) {
                listener->sendMessage(QStringLiteral("MENU_ITEM:COPY_SECUREFILEDROP_LINK::") + tr("Copy secure file drop link"));
            } else {
                listener->sendMessage(QStringLiteral("MENU_ITEM:COPY_PUBLIC_LINK") + flagString + tr("Copy public link"));
            }
        }
    }

    if (enabled)
        listener->sendMessage(QStringLiteral("MENU_ITEM:COPY_PRIVATE_LINK") + flagString + tr("Copy internal link"));
}

void SocketApi::sendEncryptFolderCommandMenuEntries(const QFileInfo &fileInfo, const FileData &fileData, bool isE2eEncryptedPath,
    SocketListener *listener) const
{
    const bool itemOnServer = fileData.journalRecord().isValid();
    if (!fileInfo.isDir() || isE2eEncryptedPath
        || !fileData.folder->accountState()->account()->capabilities().clientSideEncryptionAvailable())
        return;
    // Climbs from parent to parent. An encrypted one ends the walk without an entry, since the
    // directory is covered already. A parent without a valid record means that none was met on the
    // way, and the entry is sent. The bound on the loop covers a path that is its own parent, as /
    // is.
    auto data = fileData.parentDirectoryData();
    // Stops at the folder root at the latest: its parent lies in no folder.
    for (int guard = 0; guard < 4096; ++guard) {
        const auto parentRecord = data.journalRecord();
        if (!parentRecord.isValid()) {
            // A directory that is not on the server yet gets the entry disabled instead of none.
            listener->sendMessage(QStringLiteral("MENU_ITEM:ENCRYPT") + (itemOnServer ? QStringLiteral("::") : QStringLiteral(":d:")) + tr("Encrypt"));
            return;
        }
        if (parentRecord.isE2eEncrypted())
            return;
        data = data.parentDirectoryData();
    }
}

void SocketApi::sendLockFileCommandMenuEntries(const QFileInfo &fileInfo, Folder *syncFolder, const FileData &fileData,
    SocketListener *listener) const
{
    const auto account = syncFolder->accountState()->account();
    if (fileInfo.isDir() || !account->capabilities().filesLockAvailable())
        return;
    // A locked file that this account may not unlock gets neither entry; who holds it is shown by
    // sendLockFileInfoMenuEntries.
    if (account->fileLockStatus(syncFolder->journalDb(), fileData.folderRelativePath) == SyncFileItem::LockStatus::LockedItem) {
        if (account->fileCanBeUnlocked(syncFolder->journalDb(), fileData.folderRelativePath))
            listener->sendMessage(QStringLiteral("MENU_ITEM:UNLOCK_FILE::") + tr("Unlock file"));
    } else {
        listener->sendMessage(QStringLiteral("MENU_ITEM:LOCK_FILE::") + tr("Lock file"));
    }
}

void SocketApi::sendLockFileInfoMenuEntries(const QFileInfo &fileInfo, Folder *syncFolder, const FileData &fileData,
    SocketListener *listener, const SyncJournalFileRecord &record) const
{
    const auto account = syncFolder->accountState()->account();
    if (fileInfo.isDir() || !account->capabilities().filesLockAvailable())
        return;
    if (account->fileLockStatus(syncFolder->journalDb(), fileData.folderRelativePath) != SyncFileItem::LockStatus::LockedItem)
        return;
    listener->sendMessage(QStringLiteral("MENU_ITEM:LOCKED_FILE_OWNER:d:") + tr("Locked by %1").arg(record._lockstate._lockOwnerDisplayName));
    // Lock time plus timeout is the moment of expiry in seconds. A lock taken at 1000 for 600
    // seconds ends at 1600; at 1450 there are 150 seconds left, shown as 2 minutes. The last 59
    // seconds and an expired lock both show 0.
    const qint64 expires = record._lockstate._lockTime + record._lockstate._lockTimeout;
    const qint64 remainingSeconds = expires - QDateTime::currentSecsSinceEpoch();
    const int minutes = remainingSeconds > 0 ? int(remainingSeconds / 60) : 0;
    listener->sendMessage(QStringLiteral("MENU_ITEM:LOCKED_FILE_DATE:d:")
        + tr("Expires in %n minute(s)", "remaining time before lock expires", minutes));
}

void SocketApi::command_GET_MENU_ITEMS(const QString &argument, SocketListener *listener)
{
    // BEGIN and END frame the entries, so the client knows when its menu is complete. The method
    // has no early return between them; one added later would leave the client without its END.
    listener->sendMessage(QStringLiteral("GET_MENU_ITEMS:BEGIN"));
    const QStringList files = argument.split(recordSeparator);

    // The folder that all paths lie in, if any.
    Folder *syncFolder = nullptr;
    auto *folderMan = FolderMan::instance();
    for (const auto &file : files) {
        auto *folder = folderMan ? folderMan->folderForPath(QDir::cleanPath(QDir::fromNativeSeparators(file))) : nullptr;
        if (!syncFolder) {
            syncFolder = folder;
        } else if (folder != syncFolder) {
            syncFolder = nullptr;
            break;
        }
    }

    // These entries depend on one item's record and on the server, so they need a single path and
    // a connected account. The pin entries further down ask for neither.
    if (files.size() == 1 && syncFolder && syncFolder->accountState()->isConnected()) {
        const QFileInfo fileInfo(files.first());
        const auto fileData = FileData::get(files.first());
        const auto record = fileData.journalRecord();
        const bool isOnTheServer = record.isValid();
        const bool isE2eEncryptedPath = isInEncryptedPath(record);
        const QString flagString = isOnTheServer && !isE2eEncryptedPath ? QStringLiteral("::") : QStringLiteral(":d:");

        sendLockFileInfoMenuEntries(fileInfo, syncFolder, fileData, listener, record);

        if (!fileInfo.isDir())
            listener->sendMessage(QStringLiteral("MENU_ITEM:ACTIVITY") + flagString + tr("Activity"));

        if (getDirectEditorForLocalFile(fileData.localPath))
            listener->sendMessage(QStringLiteral("MENU_ITEM:EDIT") + flagString + tr("Edit"));
        else
            listener->sendMessage(QStringLiteral("MENU_ITEM:OPEN_PRIVATE_LINK") + flagString + tr("Open in browser"));

        sendEncryptFolderCommandMenuEntries(fileInfo, fileData, isE2eEncryptedPath, listener);
        sendLockFileCommandMenuEntries(fileInfo, syncFolder, fileData, listener);
        sendSharingContextMenuOptions(fileData, listener, !isE2eEncryptedPath);

        const bool isConflict = Utility::isConflictFile(fileData.folderRelativePath);
        // Covers items that may need the user's help: conflict copies and items missing on the
        // server. A plain new file in a directory that accepts it is just waiting for its upload
        // and gets no entry from this block.
        if (isConflict || !isOnTheServer) {
            const auto parentRecord = fileData.parentDirectoryData().journalRecord();
            // A parent without a valid record counts as permission here, since nothing speaks
            // against it. moveItem treats the same case as a refusal when it picks its proposal.
            const bool canAddToDir = !parentRecord.isValid()
                || (fileInfo.isFile() && parentRecord._remotePerm.hasPermission(RemotePermissions::AddFile))
                || (fileInfo.isDir() && parentRecord._remotePerm.hasPermission(RemotePermissions::AddSubdirectory));
            // Resolving may rename or delete the copy, so one that is on the server needs all
            // three permissions. A copy that exists only locally is not bound by them.
            const bool canChangeFile = !isOnTheServer
                || (record._remotePerm.hasPermission(RemotePermissions::Delete)
                    && record._remotePerm.hasPermission(RemotePermissions::Move)
                    && record._remotePerm.hasPermission(RemotePermissions::Rename));

            if (isConflict && canChangeFile) {
                // Where the directory accepts additions, the conflict can be settled in place.
                // Otherwise the user can move the copy elsewhere or drop it.
                if (canAddToDir) {
                    listener->sendMessage(QStringLiteral("MENU_ITEM:RESOLVE_CONFLICT::") + tr("Resolve conflict …"));
                } else {
                    if (isOnTheServer)
                        listener->sendMessage(QStringLiteral("MENU_ITEM:MOVE_ITEM::") + tr("Move and rename …"));
                    else
                        listener->sendMessage(QStringLiteral("MENU_ITEM:MOVE_ITEM::") + tr("Move, rename and upload …"));
                    listener->sendMessage(QStringLiteral("MENU_ITEM:DELETE_ITEM::") + tr("Delete local changes"));
                }
            }
            if (!isConflict && !isOnTheServer && !canAddToDir) {
                listener->sendMessage(QStringLiteral("MENU_ITEM:MOVE_ITEM::") + tr("Move and upload …"));
                listener->sendMessage(QStringLiteral("MENU_ITEM:DELETE_ITEM::") + tr("Delete"));
            }
        }
    }

    // Pin entries, for any number of paths.
    if (syncFolder && syncFolder->virtualFilesEnabled() && syncFolder->vfs().socketApiPinStateActionsShown()) {
        std::optional<VfsItemAvailability> combined;
        // Sums up two items. Sorting by enum value first means that each pair is tested in one
        // order; this relies on AlwaysLocal coming before AllHydrated and AllDehydrated before
        // OnlineOnly. Of such a related pair the statement without a pin is kept, so AlwaysLocal
        // with AllHydrated gives AllHydrated. Other unequal pairs, such as AlwaysLocal with
        // OnlineOnly, are Mixed.
        auto merge = [](VfsItemAvailability lhs, VfsItemAvailability rhs) {
            if (lhs == rhs)
                return lhs;
            if (int(lhs) > int(rhs))
                std::swap(lhs, rhs);
            if (lhs == VfsItemAvailability::AlwaysLocal && rhs == VfsItemAvailability::AllHydrated)
                return VfsItemAvailability::AllHydrated;
            if (lhs == VfsItemAvailability::AllDehydrated && rhs == VfsItemAvailability::OnlineOnly)
                return VfsItemAvailability::AllDehydrated;
            return VfsItemAvailability::Mixed;
        };
        for (const auto &file : files) {
            const auto fileData = FileData::get(file);
            const auto availability = syncFolder->vfs().availability(fileData.folderRelativePath);
            VfsItemAvailability value;
            if (!availability) {
                // An item that the vfs does not know has no say in the sum. Other errors count as
                // Mixed, which leaves both actions enabled.
                if (availability.error() == Vfs::AvailabilityError::ItemUnknown)
                    continue;
                value = VfsItemAvailability::Mixed;
            } else {
                value = *availability;
            }
            combined = combined ? merge(*combined, value) : value;
        }
        // Still empty if no path had a known state, and then no pin entries are sent.
        if (combined) {
            bool makeAvailableEnabled = true;
            bool onlineOnlyEnabled = true;
            // Disables the action that would change nothing. AllHydrated disables neither: the
            // content is here, but the items are not pinned, so making them available still has an
            // effect.
            switch (*combined) {
            case VfsItemAvailability::AlwaysLocal:
                makeAvailableEnabled = false;
                break;
            case VfsItemAvailability::AllDehydrated:
            case VfsItemAvailability::OnlineOnly:
                onlineOnlyEnabled = false;
                break;
            default:
                break;
            }
            // Disabled in every case, since it is a label that shows the present state and not an
            // action.
            listener->sendMessage(QStringLiteral("MENU_ITEM:CURRENT_PIN:d:") + Utility::vfsCurrentAvailabilityText(*combined));
            // A theme that enforces virtual files hides the wish to keep content local; freeing
            // space stays on offer.
            if (!Theme::instance()->enforceVirtualFilesSyncFolder()) {
                listener->sendMessage(QStringLiteral("MENU_ITEM:MAKE_AVAILABLE_LOCALLY:") + (makeAvailableEnabled ? QStringLiteral(":") : QStringLiteral("d:"))
                    + Utility::vfsPinActionText());
            }
            listener->sendMessage(QStringLiteral("MENU_ITEM:MAKE_ONLINE_ONLY:") + (onlineOnlyEnabled ? QStringLiteral(":") : QStringLiteral("d:"))
                + Utility::vfsFreeSpaceActionText());
        }
    }

    listener->sendMessage(QStringLiteral("GET_MENU_ITEMS:END"));
}

} // namespace VYC
