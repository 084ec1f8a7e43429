/*
 * Connects sync folders to the CloudFiles layer: it registers and connects sync roots, creates,
 * updates and dehydrates placeholders, maps pin states, and serves the system's requests for file
 * content. A fetch callback asks the VfsCfApi object to start a hydration job, reads the bytes
 * from a local socket, passes them on in aligned blocks and then finalizes the job. Contexts must
 * be announced before callbacks may use them and withdrawn before the object goes away; a
 * mutex-guarded registry keeps both facts. Connection keys, descriptors and placeholder data are
 * held by move-only style owners that release them once.
 */
#include "cfapiwrapper.h"

#include "hydrationjob.h"
#include "platform/cloudfiles.h"
#include "platform/privatelocalserver.h"
#include "platform/registry.h"
#include "theme.h"
#include "vfs_cfapi.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QMutex>
#include <QSet>
#include <QScopeGuard>
#include <QUuid>

#include <fcntl.h>
#include <unistd.h>

namespace VYC {

Q_LOGGING_CATEGORY(lcCfApiWrapper, "skarvelin.sync.vfs.cfapi.wrapper", QtInfoMsg)

namespace CfApiWrapper {

    // Allocated in findPlaceholderInfo and owned by a PlaceHolderInfo, which frees it through the
    // deleter given with it.
    struct PlaceholderData
    {
        CloudFiles::PlaceholderInfo info;
    };

} // namespace CfApiWrapper

namespace {

    // Which VfsCfApi objects the callbacks may use, and how many callbacks
    // use each right now.
    struct CallbackContexts
    {
        // Guards both containers, so that the check for a live context and the raised count form
        // one step.
        QMutex mutex;
        QSet<VfsCfApi *> live;
        // Holds an entry only while its count is above zero; a missing entry means no callback is
        // running.
        QHash<VfsCfApi *, int> active;
    };

    // A local static is created on first use, and C++ makes that creation thread-safe, which
    // matters because callbacks come from threads of the system.
    CallbackContexts &callbackContexts()
    {
        static CallbackContexts c;
        return c;
    }

    // Must be called before the context is dereferenced. It only compares the address with the
    // live set, so a pointer to an object already gone does no harm here. Each true result needs
    // exactly one leaveCallback; after false there must be none.
    bool enterCallback(VfsCfApi *context)
    {
        auto &c = callbackContexts();
        QMutexLocker lock(&c.mutex);
        if (!c.live.contains(context))
            return false;
        ++c.active[context];
        return true;
    }

    // Drops the entry at zero, so a later object at the same address starts with a fresh count.
    // With two callbacks running, the first to leave lowers the count to 1 and the second removes
    // the entry.
    void leaveCallback(VfsCfApi *context)
    {
        auto &c = callbackContexts();
        QMutexLocker lock(&c.mutex);
        if (--c.active[context] <= 0)
            c.active.remove(context);
    }

    const QString syncRootManagerKey = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager");
    const QString customStateHandlerClsid = QStringLiteral("{1E62D59A-6EA4-476C-B707-4A32E88ED822}");
    const QString thumbnailProviderClsid = QStringLiteral("{6FF9B5B6-389F-444A-9FDD-A286C36EA079}");

    QString errorMessageFor(long status)
    {
        return CloudFiles::statusText(status);
    }

    // Passes one range of a file to the system, or an error for that range when status is not zero
    // and buffer is null. Failures of the call are only logged; the caller gets no result.
    void cfApiSendTransferInfo(qint64 connectionKey, qint64 transferKey, qint32 status, const char *buffer, qint64 offset,
        qint64 length, qint64 totalSize)
    {
        const long result = CloudFiles::transferData(connectionKey, transferKey, status, buffer, offset, length);
        if (result != CloudFiles::Ok) {
            qCCritical(lcCfApiWrapper) << "Couldn't send transfer info" << QString::number(transferKey, 16) << ":" << result
                                       << errorMessageFor(result);
        }
        // The range that reaches the end of the file needs no progress report. For a file of 10000
        // bytes, offset 8192 with length 1808 returns here.
        if (offset + length == totalSize)
            return;
        // The completed amount is the offset, so it counts the bytes before this range and not the
        // range itself.
        const long progress = CloudFiles::reportProgress(connectionKey, transferKey, totalSize, offset);
        if (progress != CloudFiles::Ok) {
            qCCritical(lcCfApiWrapper) << "Couldn't report provider progress" << QString::number(transferKey, 16) << ":" << progress
                                       << errorMessageFor(progress);
        }
    }

    // Runs on a thread of the system (not a Qt thread) and blocks it for the
    // whole hydration. It touches no object of the plug-in: requests go to
    // the GUI thread as queued calls, answers come back as queued signals
    // and as bytes on two local sockets.
    void cfApiFetchDataCallback(const CloudFiles::CallbackInfo *callbackInfo, const CloudFiles::CallbackParameters *callbackParameters)
    {
        qCDebug(lcCfApiWrapper) << "Fetch data callback called. File size:" << callbackInfo->fileSize;
        // Only a cast; the object may not be used until enterCallback has accepted it.
        auto vfs = static_cast<VfsCfApi *>(callbackInfo->callbackContext);
        const QString path = callbackInfo->volumeDosName + callbackInfo->normalizedPath;
        // Derived from the transfer key alone, so the cancel callback for the same transfer
        // arrives at the same id.
        const QString requestId = CfApiWrapper::requestIdOf(callbackInfo->transferKey);

        // Answers the whole range the system asked for with a failure, without data. Each early
        // exit below sends it, since the system is waiting for an answer to this request.
        const auto sendTransferError = [=] {
            cfApiSendTransferInfo(callbackInfo->connectionKey, callbackInfo->transferKey, CloudFiles::statusUnsuccessful, nullptr,
                callbackParameters->requiredFileOffset, callbackParameters->requiredLength, callbackInfo->fileSize);
        };

        // A folder going away waits for the callbacks that use its object,
        // and refuses new ones.
        if (!enterCallback(vfs)) {
            qCWarning(lcCfApiWrapper) << "Fetch data for a folder that is going away" << path << requestId;
            sendTransferError();
            return;
        }
        // Lowers the count on every way out of the function, including the early returns, so that
        // a folder waiting for its callbacks is not held up forever.
        const auto leave = qScopeGuard([vfs] { leaveCallback(vfs); });
        const auto sendTransferInfo = [=](const char *data, qint64 length, qint64 offset) {
            cfApiSendTransferInfo(callbackInfo->connectionKey, callbackInfo->transferKey, 0, data, offset, length, callbackInfo->fileSize);
        };

        // Belongs to this thread, which makes it the context of the connections below: signals
        // emitted on another thread are queued here and handled only while this loop runs. The
        // captured locals are therefore touched by this thread alone.
        QEventLoop loop;
        bool hydrationRequestResult = false;
        bool hydrationFinished = false;
        // The end of a job may be announced before its acceptance is (a job
        // that cannot listen ends at once): it ends only the data loop.
        bool waitingForData = false;
        // Every subscription is in force before the request is posted, so no
        // answer of the GUI thread can come before its listener.
        const auto readyConnection = QObject::connect(vfs, &VfsCfApi::hydrationRequestReady, &loop, [&](const QString &id) {
            // The object's signals are shared by all of its transfers, so answers meant for
            // another request have to be ignored.
            if (id == requestId) {
                hydrationRequestResult = true;
                loop.quit();
            }
        });
        const auto failedConnection = QObject::connect(vfs, &VfsCfApi::hydrationRequestFailed, &loop, [&](const QString &id) {
            if (id == requestId) {
                hydrationRequestResult = false;
                loop.quit();
            }
        });
        QObject::connect(vfs, &VfsCfApi::hydrationRequestFinished, &loop, [&](const QString &id) {
            if (id == requestId) {
                qCDebug(lcCfApiWrapper) << "Hydration finished for request" << id;
                // Remembered even when no loop is to be ended, because the data loop must not be
                // entered after the signal has already been handled.
                hydrationFinished = true;
                if (waitingForData)
                    loop.quit();
            }
        });

        // Queued, so the request runs on the object's own thread and this call returns at once;
        // the answer is awaited in the loop below.
        const bool posted = QMetaObject::invokeMethod(
            vfs, "requestHydration", Qt::QueuedConnection, Q_ARG(QString, requestId), Q_ARG(QString, path));
        if (!posted) {
            qCCritical(lcCfApiWrapper) << "Failed to trigger hydration for" << path << requestId;
            sendTransferError();
            return;
        }
        // Returns on the ready or the failed signal for this request. The finished signal does not
        // end it, since waitingForData is still false.
        loop.exec();
        // The question of acceptance is settled, so these two listeners go. The one for the
        // finished signal stays, because the data loop depends on it.
        QObject::disconnect(readyConnection);
        QObject::disconnect(failedConnection);
        qCInfo(lcCfApiWrapper) << "VFS replied for hydration of" << path << requestId << "status was:" << hydrationRequestResult;
        // Refused requests have no job to finalize, so reporting the error is enough.
        if (!hydrationRequestResult) {
            sendTransferError();
            return;
        }

        // A job that was accepted ends in finalizeHydrationJob whatever
        // happens below, so none outlives its request.
        const auto finalize = [&]() -> int {
            // Stays in force if the call below cannot be made, so that case counts as a failure.
            int status = HydrationJob::Error;
            // Blocks until the object's thread has run the call, which is what makes it valid to
            // write to a local variable by reference. That thread must not itself be blocked
            // waiting for this callback, or neither could go on.
            const bool invoked = QMetaObject::invokeMethod(
                vfs, [&] { status = vfs->finalizeHydrationJob(requestId); }, Qt::BlockingQueuedConnection);
            if (!invoked)
                qCCritical(lcCfApiWrapper) << "Failed to finalize hydration job for" << path << requestId;
            return status;
        };

        QLocalSocket socket;
        // The name follows from the request id, so both ends can work it out without exchanging
        // it.
        const QString serverName = PrivateLocalServer::socketPath(requestId);
        socket.connectToServer(serverName, QIODevice::ReadWrite);
        // Waits up to 30 seconds. On failure the system gets its error first, and then the
        // accepted job is finalized.
        if (!socket.waitForConnected(30000)) {
            qCWarning(lcCfApiWrapper) << "Couldn't connect the socket" << requestId << socket.error() << socket.errorString();
            sendTransferError();
            finalize();
            return;
        }

        QLocalSocket signalSocket;
        // A second channel, apart from the data, on which the arrival of anything at all means
        // cancellation; the content is not read.
        const QString signalServerName = PrivateLocalServer::socketPath(requestId + QStringLiteral(":cancellation"));
        signalSocket.connectToServer(signalServerName, QIODevice::ReadWrite);
        if (!signalSocket.waitForConnected(30000)) {
            qCWarning(lcCfApiWrapper) << "Couldn't connect the socket" << signalServerName << signalSocket.error()
                                      << signalSocket.errorString();
            sendTransferError();
            finalize();
            return;
        }

        bool hydrationRequestCancelled = false;
        // Sets the flag without ending the loop. Later data is then ignored by readData, and the
        // loop ends when the job announces that it has finished.
        QObject::connect(&signalSocket, &QLocalSocket::readyRead, &loop, [&] { hydrationRequestCancelled = true; });

        // Bytes received but not yet handed over; always fewer than one block after
        // alignAndSendData returns.
        QByteArray protrudingData;
        // Position in the file of the next byte to hand over. Bytes held back are not counted in
        // it.
        qint64 dataOffset = 0;
        bool transferFailed = false;

        // Hands over whole blocks only; what does not fill a block waits
        // for the next bytes or for the end.
        const auto alignAndSendData = [&](const QByteArray &receivedData) {
            // Without bytes held back, the whole blocks go straight from
            // what was read; only the rest is copied.
            const QByteArray data = protrudingData.isEmpty() ? receivedData : protrudingData + receivedData;
            // Too little for one block: everything is kept, and the offset stays where it is.
            if (data.size() < CloudFiles::transferBlockSize) {
                protrudingData = data;
                return;
            }
            // With a block of 4096 bytes, for example, 10000 bytes leave 1808 over: 8192 are sent
            // now, the offset grows by 8192, and the 1808 are put in front of the next bytes.
            const int protrudingSize = int(data.size() % CloudFiles::transferBlockSize);
            const int alignedSize = data.size() - protrudingSize;
            sendTransferInfo(data.constData(), alignedSize, dataOffset);
            dataOffset += alignedSize;
            // Makes a copy of its own, since the data it points into may be released when this
            // call returns.
            protrudingData = QByteArray(data.constData() + alignedSize, protrudingSize);
        };

        const auto readData = [&] {
            if (hydrationRequestCancelled) {
                qCDebug(lcCfApiWrapper) << "Don't transfer data because request" << requestId << "was cancelled";
                return;
            }
            const QByteArray receivedData = socket.readAll();
            // A ready signal without bytes is treated as a broken transfer. Held-back bytes are
            // dropped and the flag set, so neither the draining loop nor the final send below adds
            // data after the error.
            if (receivedData.isEmpty()) {
                qCWarning(lcCfApiWrapper) << "Unexpected empty data received" << requestId;
                sendTransferError();
                transferFailed = true;
                protrudingData.clear();
                loop.quit();
                return;
            }
            alignAndSendData(receivedData);
        };
        QObject::connect(&socket, &QLocalSocket::readyRead, &loop, readData);

        // From now on the finished signal may end the loop.
        waitingForData = true;
        // If the end was already handled in the first loop, no further signal would come to quit
        // this one, so it is skipped and the draining below reads the data.
        if (!hydrationFinished)
            loop.exec();

        // The job's last bytes may still lie in the socket when its end is
        // announced: everything it wrote is read before anything else.
        if (!hydrationRequestCancelled && !transferFailed) {
            // Removes the readyRead handler. waitForReadyRead emits that signal too, and the
            // handler would otherwise take the bytes this loop is about to read.
            socket.disconnect(&loop);
            // Goes on while bytes are buffered or, on an open connection, more arrive within 30
            // seconds. It ends when the other side has closed and the buffer is empty, or when the
            // wait runs out.
            while (socket.bytesAvailable() > 0 || (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(30000))) {
                // The event loop is no longer running, so the cancellation socket has to be
                // polled; a timeout of 0 makes this check return without waiting.
                if (signalSocket.bytesAvailable() > 0 || signalSocket.waitForReadyRead(0))
                    hydrationRequestCancelled = true;
                if (hydrationRequestCancelled)
                    break;
                const QByteArray receivedData = socket.readAll();
                if (!receivedData.isEmpty())
                    alignAndSendData(receivedData);
            }
        }

        // Only the last piece may be shorter than a block, which is why it waits until all other
        // data has been read. It goes to the offset just behind the last whole block.
        if (!hydrationRequestCancelled && !transferFailed && !protrudingData.isEmpty()) {
            qCDebug(lcCfApiWrapper) << "Send remaining protruding data. Size:" << protrudingData.size();
            sendTransferInfo(protrudingData.constData(), protrudingData.size(), dataOffset);
        }

        // Reached after cancellation and failed transfers as well, so the job is ended in those
        // cases too.
        const int status = finalize();
        // The job's own verdict counts, even when all bytes received were passed on.
        if (status != HydrationJob::Success)
            sendTransferError();
    }

    // Only passes the cancellation on to the context's thread and returns. The fetch callback of
    // the same transfer still runs on its own and learns of it through its cancellation socket.
    void cfApiCancelFetchData(const CloudFiles::CallbackInfo *callbackInfo, const CloudFiles::CallbackParameters *)
    {
        auto vfs = static_cast<VfsCfApi *>(callbackInfo->callbackContext);
        const QString path = callbackInfo->volumeDosName + callbackInfo->normalizedPath;
        const QString requestId = CfApiWrapper::requestIdOf(callbackInfo->transferKey);
        qCInfo(lcCfApiWrapper) << "Cancel fetch data of" << path;
        // No error needs to be sent from here; a cancellation for a folder that is going away is
        // simply dropped.
        if (!enterCallback(vfs))
            return;
        const auto leave = qScopeGuard([vfs] { leaveCallback(vfs); });
        const bool posted = QMetaObject::invokeMethod(
            vfs, "cancelHydration", Qt::QueuedConnection, Q_ARG(QString, requestId), Q_ARG(QString, path));
        if (!posted)
            qCCritical(lcCfApiWrapper) << "Failed to cancel hydration for" << path << requestId;
    }

    // The row with None and no function closes the table, which is passed on without a length; new
    // callbacks belong before it.
    const CloudFiles::CallbackRegistration cfApiCallbacks[] = {
        { CloudFiles::CallbackType::FetchData, cfApiFetchDataCallback },
        { CloudFiles::CallbackType::CancelFetchData, cfApiCancelFetchData },
        { CloudFiles::CallbackType::None, nullptr },
    };

    // Joins the four parts with exclamation marks, for example "Prov!S-1-5-21-0-0-0-1000!acc!1".
    // The parts are filled in with one call, so a percent sign in a name is not taken for a
    // placeholder. The lookups further down match on the beginning of this text, so the order of
    // the parts must stay the same there.
    QString syncRootId(const QString &providerName, const QString &sid, const QString &accountDisplayName, const QString &alias)
    {
        return QStringLiteral("%1!%2!%3!%4").arg(providerName, sid, accountDisplayName, alias);
    }

    // Writes all values for one sync root or leaves none of them: the first failure removes the
    // whole key again. False tells the caller that the shell integration is missing, not that the
    // folder cannot be used.
    bool createSyncRootRegistryKeys(const QString &providerName, const QString &folderAlias, const QString &navigationPaneClsid,
        const QString &displayName, const QString &accountDisplayName, const QString &syncRootPath)
    {
        const QString windowsSid = CfApiWrapper::retrieveWindowsSid();
        if (windowsSid.isEmpty()) {
            qCWarning(lcCfApiWrapper) << "Failed to set Registry keys for shell integration, as windowsSid is empty. Progress bar will not work.";
            return false;
        }

        const QString syncRootKey = syncRootManagerKey + QLatin1Char('\\') + syncRootId(providerName, windowsSid, accountDisplayName, folderAlias);
        const QString iconResource = QDir::toNativeSeparators(QCoreApplication::applicationFilePath()) + QStringLiteral(",0");
        const int flags = Theme::instance()->enforceVirtualFilesSyncFolder() ? 2 : 34;

        struct Row
        {
            QString subKey;
            QString name;
            unsigned long type;
            QVariant value;
        };
        // Written from top to bottom. The UserSyncRoots row uses the user's SID as the value name
        // and the folder path as its data, which is what deleteSyncRootRegistryKey looks for.
        const Row rows[] = {
            { syncRootKey, QStringLiteral("Flags"), REG_DWORD, flags },
            { syncRootKey, QStringLiteral("DisplayNameResource"), REG_EXPAND_SZ, displayName },
            { syncRootKey, QStringLiteral("IconResource"), REG_EXPAND_SZ, iconResource },
            { syncRootKey + QStringLiteral("\\UserSyncRoots\\"), windowsSid, REG_SZ, syncRootPath },
            { syncRootKey, QStringLiteral("CustomStateHandler"), REG_SZ, customStateHandlerClsid },
            { syncRootKey, QStringLiteral("ThumbnailProvider"), REG_SZ, thumbnailProviderClsid },
            { syncRootKey, QStringLiteral("NamespaceCLSID"), REG_SZ, navigationPaneClsid },
        };
        for (const auto &row : rows) {
            if (!Utility::registrySetKeyValue(HKEY_LOCAL_MACHINE, row.subKey, row.name, row.type, row.value)) {
                qCWarning(lcCfApiWrapper) << "Failed to set Registry keys for shell integration. Progress bar will not work.";
                // Takes away the rows already written, so that no half-filled key is left behind.
                Utility::registryDeleteKeyTree(HKEY_LOCAL_MACHINE, syncRootKey);
                return false;
            }
        }
        qCInfo(lcCfApiWrapper) << "Successfully set Registry keys for shell integration at:" << syncRootKey << ". Progress bar will work.";
        return true;
    }

    // Finds the key by account and folder path, since the alias that completes its name is not
    // known here. Finding no matching key counts as success; false means the SID was empty or a
    // deletion failed.
    bool deleteSyncRootRegistryKey(const QString &syncRootPath, const QString &providerName, const QString &accountDisplayName)
    {
        // Without the parent key there is nothing to delete.
        if (!Utility::registryKeyExists(HKEY_LOCAL_MACHINE, syncRootManagerKey))
            return true;

        const QString windowsSid = CfApiWrapper::retrieveWindowsSid();
        if (windowsSid.isEmpty()) {
            qCWarning(lcCfApiWrapper) << "Failed to delete Registry key for shell integration on path" << syncRootPath
                                      << ". Because windowsSid is empty.";
            return false;
        }

        // Narrows the search to this user and account, while the alias at the end stays open. The
        // path comparison below then picks the folder.
        const QString prefix = QStringLiteral("%1!%2!%3").arg(providerName, windowsSid, accountDisplayName);
        bool result = true;
        Utility::registryWalkSubKeys(HKEY_LOCAL_MACHINE, syncRootManagerKey, [&](HKEY key, const QString &subKey) {
            if (!subKey.startsWith(prefix))
                return;
            const QVariant value = Utility::registryGetKeyValue(key, subKey + QStringLiteral("\\UserSyncRoots\\"), windowsSid);
            // Folders of the same account share the prefix, so only the stored path tells them
            // apart; the others must keep their keys.
            if (value.isValid() && value.toString() == syncRootPath)
                result = Utility::registryDeleteKeyTree(HKEY_LOCAL_MACHINE, syncRootManagerKey + QLatin1Char('\\') + subKey);
        });
        return result;
    }

} // namespace

namespace CfApiWrapper {

    // Owns a number on the heap, initially 0, whose address is given to CloudFiles when
    // connecting. Moving the object moves the pointer, so that address stays the same.
    ConnectionKey::ConnectionKey()
        : _deleter([](qint64 *key) { delete key; })
        , _data(new qint64(0))
    {
    }

    ConnectionKey::ConnectionKey(ConnectionKey &&other) noexcept
        : _deleter(other._deleter)
        , _data(other._data)
    {
        // Leaves the source empty, so its destructor does not free the number a second time.
        other._data = nullptr;
    }

    ConnectionKey &ConnectionKey::operator=(ConnectionKey &&other) noexcept
    {
        // On self-assignment the release below would free the very value that is to be kept.
        if (this != &other) {
            if (_data && _deleter)
                _deleter(_data);
            _deleter = other._deleter;
            _data = other._data;
            other._data = nullptr;
        }
        return *this;
    }

    ConnectionKey::~ConnectionKey()
    {
        if (_data && _deleter)
            _deleter(_data);
    }

    // Takes over the descriptor; the deleter is run on it when the handle is destroyed or assigned
    // to.
    FileHandle::FileHandle(int fd, void (*deleter)(int))
        : _deleter(deleter)
        , _fd(fd)
    {
    }

    FileHandle::FileHandle(FileHandle &&other) noexcept
        : _deleter(other._deleter)
        , _fd(other._fd)
    {
        other._fd = -1;
    }

    FileHandle &FileHandle::operator=(FileHandle &&other) noexcept
    {
        if (this != &other) {
            // Descriptor 0 is valid, so emptiness is marked by -1 and tested with >= 0. The one
            // held so far is released before the new one is taken over.
            if (_fd >= 0 && _deleter)
                _deleter(_fd);
            _deleter = other._deleter;
            _fd = other._fd;
            other._fd = -1;
        }
        return *this;
    }

    FileHandle::~FileHandle()
    {
        if (_fd >= 0 && _deleter)
            _deleter(_fd);
    }

    // Takes ownership of data, which has to be allocated in the way the given deleter frees it.
    PlaceHolderInfo::PlaceHolderInfo(PlaceholderData *data, void (*deleter)(PlaceholderData *))
        : _deleter(deleter)
        , _data(data)
    {
    }

    PlaceHolderInfo::PlaceHolderInfo(PlaceHolderInfo &&other) noexcept
        : _deleter(other._deleter)
        , _data(other._data)
    {
        other._data = nullptr;
    }

    PlaceHolderInfo &PlaceHolderInfo::operator=(PlaceHolderInfo &&other) noexcept
    {
        if (this != &other) {
            // The old data is released first, since its pointer and deleter are overwritten next.
            if (_data && _deleter)
                _deleter(_data);
            _deleter = other._deleter;
            _data = other._data;
            other._data = nullptr;
        }
        return *this;
    }

    PlaceHolderInfo::~PlaceHolderInfo()
    {
        if (_data && _deleter)
            _deleter(_data);
    }

    // Translates the system's pin state into the sync engine's, the reverse of the mapping in
    // setPinState: Pinned becomes AlwaysLocal and Unpinned becomes OnlineOnly. An empty object
    // gives no value, which callers can tell from Inherited.
    Optional<PinState> PlaceHolderInfo::pinState() const
    {
        if (!_data)
            return {};
        switch (_data->info.pinState) {
        case CloudFiles::PinState::Unspecified:
            return PinState::Unspecified;
        case CloudFiles::PinState::Pinned:
            return PinState::AlwaysLocal;
        case CloudFiles::PinState::Unpinned:
            return PinState::OnlineOnly;
        case CloudFiles::PinState::Excluded:
            return PinState::Excluded;
        case CloudFiles::PinState::Inherit:
            break;
        }
        return PinState::Inherited;
    }

    // Has to come before the sync root is connected with this context, because enterCallback
    // refuses every context that is not in the set.
    void announceCallbackContext(VfsCfApi *context)
    {
        auto &c = callbackContexts();
        QMutexLocker lock(&c.mutex);
        c.live.insert(context);
    }

    // Stops new callbacks but does not wait for running ones. Their counts stay, so the owner must
    // still see activeCallbacks reach 0 before it destroys the object.
    void withdrawCallbackContext(VfsCfApi *context)
    {
        auto &c = callbackContexts();
        QMutexLocker lock(&c.mutex);
        c.live.remove(context);
    }

    // After withdrawCallbackContext this number can only fall; before it, a new callback may enter
    // as soon as the lock is released.
    int activeCallbacks(VfsCfApi *context)
    {
        auto &c = callbackContexts();
        QMutexLocker lock(&c.mutex);
        return c.active.value(context, 0);
    }

    // Writes the key in base 16, so a transfer key of 255 gives "ff". The sockets' names and the
    // signals' ids rest on this text, so all users of an id must get it from here.
    QString requestIdOf(qint64 transferKey)
    {
        return QString::number(transferKey, 16);
    }

    // With an effective uid of 1000 the result is "S-1-5-21-0-0-0-1000".
    QString retrieveWindowsSid()
    {
        // A stable text per user in the shape the rows expect; the uid
        // alone identifies the user here.
        return QStringLiteral("S-1-5-21-0-0-0-%1").arg(uint(geteuid()));
    }

    // Registers the folder with CloudFiles after trying to write its registry keys. Only the
    // registration decides the result; missing keys cost the shell integration and are just
    // logged.
    Result<void, QString> registerSyncRoot(const QString &path, const QString &providerName, const QString &providerVersion,
        const QString &folderAlias, const QString &navigationPaneClsid, const QString &displayName, const QString &accountDisplayName)
    {
        if (!createSyncRootRegistryKeys(providerName, folderAlias, navigationPaneClsid, displayName, accountDisplayName, path))
            qCWarning(lcCfApiWrapper) << "Failed to create the registry key for path:" << path;

        CloudFiles::SyncRootRegistration registration;
        registration.providerName = providerName;
        registration.providerVersion = providerVersion;
        // A new id on each call, passed as its 16 raw bytes.
        registration.providerId = QUuid::createUuid().toRfc4122();
        const long result = CloudFiles::registerSyncRoot(path, registration, true);
        if (result != CloudFiles::Ok)
            return errorMessageFor(result);
        return {};
    }

    // Mirrors registerSyncRoot: a registry key that cannot be deleted is logged, and the result
    // comes from CloudFiles alone.
    Result<void, QString> unregisterSyncRoot(const QString &path, const QString &providerName, const QString &accountDisplayName)
    {
        if (!deleteSyncRootRegistryKey(path, providerName, accountDisplayName))
            qCWarning(lcCfApiWrapper) << "Failed to delete the registry key for path:" << path;
        const long result = CloudFiles::unregisterSyncRoot(path);
        if (result != CloudFiles::Ok)
            return errorMessageFor(result);
        return {};
    }

    // On success the caller owns the key and needs it for disconnectSyncRoot. The context pointer
    // is handed back with every callback and is not owned by the connection, so the caller has to
    // keep the object alive.
    Result<ConnectionKey, QString> connectSyncRoot(const QString &path, VfsCfApi *context)
    {
        ConnectionKey key;
        const long result = CloudFiles::connectSyncRoot(path, cfApiCallbacks, context, key.get());
        if (result != CloudFiles::Ok)
            return errorMessageFor(result);
        return { std::move(key) };
    }

    Result<void, QString> disconnectSyncRoot(ConnectionKey &&key)
    {
        // A key that was moved from holds no number, and 0 is passed in its place. The key is only
        // read here; its memory is still freed by the caller's object.
        const long result = CloudFiles::disconnectSyncRoot(key.get() ? *key.get() : 0);
        if (result != CloudFiles::Ok)
            return errorMessageFor(result);
        return {};
    }

    // Tells whether the current user has at least one registered folder for this account, judging
    // by the names of the registry keys and not by asking CloudFiles.
    bool isAnySyncRoot(const QString &providerName, const QString &accountDisplayName)
    {
        const QString windowsSid = retrieveWindowsSid();
        if (windowsSid.isEmpty()) {
            qCWarning(lcCfApiWrapper) << "Could not retrieve Windows Sid.";
            return false;
        }
        // Ends with the separator, so the account "acc" does not match a key that belongs to
        // "acc2".
        const QString prefix = QStringLiteral("%1!%2!%3!").arg(providerName, windowsSid, accountDisplayName);
        if (!Utility::registryKeyExists(HKEY_LOCAL_MACHINE, syncRootManagerKey))
            return false;
        bool found = false;
        Utility::registryWalkSubKeys(HKEY_LOCAL_MACHINE, syncRootManagerKey, [&](HKEY, const QString &subKey) {
            if (subKey.startsWith(prefix))
                found = true;
        });
        return found;
    }

    // Returns an empty handle for an empty path, a missing file, a symbolic link or a failed open,
    // so callers have to test it before use.
    FileHandle handleForPath(const QString &path)
    {
        if (path.isEmpty())
            return {};
        const QFileInfo info(path);
        if (!info.exists() || info.isSymLink())
            return {};
        // A descriptor for the name only: it needs no permission on the
        // content, which a dehydrated placeholder does not grant.
        const int fd = ::open(QFile::encodeName(path).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            qCWarning(lcCfApiWrapper) << "Could not open handle for " << path << " result: " << strerror(errno);
            return {};
        }
        // The handle closes the descriptor itself; the caller must not close it as well.
        return { fd, [](int fd) { ::close(fd); } };
    }

    // An empty result stands for an empty path as well as for a file that CloudFiles gives no
    // placeholder data for; the two are not told apart.
    PlaceHolderInfo findPlaceholderInfo(const QString &path)
    {
        auto data = std::make_unique<PlaceholderData>();
        if (path.isEmpty() || CloudFiles::getPlaceholderInfo(path, &data->info) != CloudFiles::Ok)
            return {};
        // Ownership passes from the unique_ptr to the returned object. Until then the unique_ptr
        // frees the data on the early return.
        return { data.release(), [](PlaceholderData *d) { delete d; } };
    }

    // Creates the placeholder and then sets its pin state. If only the second step fails, an error
    // is returned although the placeholder already exists.
    Result<void, QString> createPlaceholderInfo(const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId)
    {
        // Zero and negative times are refused before anything on disk is touched.
        if (modtime <= 0)
            return { QStringLiteral("Could not update metadata due to invalid modification time for %1: %2").arg(path).arg(modtime) };

        CloudFiles::FileMetadata metadata;
        metadata.modtime = modtime;
        // Folders get size 0, whatever the caller passed.
        metadata.size = QFileInfo(path).isDir() ? 0 : size;
        const long result = CloudFiles::createPlaceholder(path, metadata, fileId, true);
        if (result != CloudFiles::Ok) {
            qCWarning(lcCfApiWrapper) << "Couldn't create placeholder info for" << path << ":" << errorMessageFor(result);
            return { QStringLiteral("Couldn't create placeholder info") };
        }

        const auto parentInfo = findPlaceholderInfo(QFileInfo(path).absolutePath());
        // Below a folder that is itself marked online-only the new item is marked so explicitly;
        // in all other cases, including a parent without placeholder data, it inherits.
        const auto state = parentInfo && parentInfo->info.pinState == CloudFiles::PinState::Unpinned ? PinState::OnlineOnly : PinState::Inherited;
        if (!setPinState(path, state, NoRecurse))
            return { QStringLiteral("Couldn't set the default inherit pin state") };
        return {};
    }

    // Writes new metadata and keeps the pin state. With replacesPath set, the state is taken from
    // that file while the update goes to path, so a file that takes another's place keeps its
    // user's choice.
    ConvertResult updatePlaceholderInfo(const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId, const QString &replacesPath)
    {
        if (modtime <= 0)
            return { QStringLiteral("Could not update metadata due to invalid modification time for %1: %2").arg(path).arg(modtime) };

        const auto info = findPlaceholderInfo(replacesPath.isEmpty() ? path : replacesPath);
        // Only existing placeholders can be updated; plain files have to go through
        // convertToPlaceholder first.
        if (!info)
            return { QStringLiteral("Can't update non existing placeholder info") };
        // Read before the update and written back after it, so the result does not depend on what
        // the update does to the pin state.
        const auto previousPinState = info.pinState();

        CloudFiles::FileMetadata metadata;
        metadata.modtime = modtime;
        metadata.size = size;
        const long result = CloudFiles::updatePlaceholder(path, &metadata, fileId, true, false);
        if (result != CloudFiles::Ok) {
            qCWarning(lcCfApiWrapper) << "Couldn't update placeholder info for" << path << ":" << errorMessageFor(result) << replacesPath;
            return { QStringLiteral("Couldn't update placeholder info") };
        }

        if (previousPinState && !setPinState(path, *previousPinState, NoRecurse))
            return { QStringLiteral("Couldn't restore pin state") };
        return Vfs::ConvertToPlaceholderResult::Ok;
    }

    // Turns an existing file into a placeholder. The modification time and size are accepted but
    // not used; the pin state comes from the file it replaces.
    ConvertResult convertToPlaceholder(const QString &path, qint64, qint64, const QByteArray &fileId, const QString &replacesPath)
    {
        const long result = CloudFiles::convertToPlaceholder(path, fileId, true, false);
        if (result != CloudFiles::Ok) {
            qCCritical(lcCfApiWrapper) << "Couldn't convert to placeholder" << path << ":" << errorMessageFor(result);
            return { QStringLiteral("Couldn't convert to placeholder") };
        }
        // An empty replacesPath yields an empty result here, which leads to Inherited below.
        const auto replacedInfo = findPlaceholderInfo(replacesPath);
        const auto pin = replacedInfo ? replacedInfo.pinState() : Optional<PinState>();
        return setPinState(path, pin ? *pin : PinState::Inherited, NoRecurse);
    }

    // Makes the content online-only, whether or not the file is a placeholder yet. The
    // modification time is only checked and the size is not used: neither is written to the
    // placeholder.
    ConvertResult dehydratePlaceholder(const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId)
    {
        if (modtime <= 0)
            return { QStringLiteral("Could not update metadata due to invalid modification time for %1: %2").arg(path).arg(modtime) };

        if (findPlaceholderInfo(path)) {
            // Null in place of metadata, so no new time or size is supplied. The last argument is
            // true here and false in updatePlaceholderInfo, which does not dehydrate.
            const long result = CloudFiles::updatePlaceholder(path, nullptr, fileId, true, true);
            if (result != CloudFiles::Ok) {
                qCWarning(lcCfApiWrapper) << "Couldn't update placeholder info for" << path << ":" << errorMessageFor(result);
                return { QStringLiteral("Couldn't update placeholder info") };
            }
        } else {
            // A plain file is converted and dehydrated in one call, unlike in
            // convertToPlaceholder, where the last argument is false.
            const long result = CloudFiles::convertToPlaceholder(path, fileId, true, true);
            if (result != CloudFiles::Ok) {
                qCWarning(lcCfApiWrapper) << "Couldn't convert to placeholder" << path << ":" << errorMessageFor(result);
                return { QStringLiteral("Couldn't convert to placeholder") };
            }
        }
        Q_UNUSED(size);
        return Vfs::ConvertToPlaceholderResult::Ok;
    }

    // Translates state and mode for CloudFiles and applies them to path. Creating, updating and
    // converting placeholders all end here, with NoRecurse, so those calls never change the items
    // below a folder.
    ConvertResult setPinState(const QString &path, PinState state, SetPinRecurseMode mode)
    {
        // Inherit is the starting value, and the Inherited case below relies on it by only leaving
        // the switch.
        CloudFiles::PinState cfState = CloudFiles::PinState::Inherit;
        switch (state) {
        case PinState::AlwaysLocal:
            cfState = CloudFiles::PinState::Pinned;
            break;
        case PinState::OnlineOnly:
            cfState = CloudFiles::PinState::Unpinned;
            break;
        case PinState::Unspecified:
            cfState = CloudFiles::PinState::Unspecified;
            break;
        case PinState::Excluded:
            cfState = CloudFiles::PinState::Excluded;
            break;
        case PinState::Inherited:
            break;
        }
        // Recurse maps to Recurse and ChildrenOnly to RecurseOnly; any other mode, NoRecurse among
        // them, becomes None.
        const auto recurse = mode == Recurse ? CloudFiles::PinRecurse::Recurse
                                             : mode == ChildrenOnly ? CloudFiles::PinRecurse::RecurseOnly : CloudFiles::PinRecurse::None;
        const long result = CloudFiles::setPinState(path, cfState, recurse);
        if (result != CloudFiles::Ok) {
            qCWarning(lcCfApiWrapper) << "Couldn't set pin state" << state << "for" << path << "with recurse mode" << int(mode) << ":"
                                      << errorMessageFor(result);
            return { QStringLiteral("Couldn't set pin state") };
        }
        return Vfs::ConvertToPlaceholderResult::Ok;
    }

    // Tests a single attribute bit, so it reports what CloudFiles records about the file and does
    // not compare sizes on disk.
    bool isSparseFile(const QString &path)
    {
        return CloudFiles::attributes(path) & CloudFiles::AttributeDehydrated;
    }

} // namespace CfApiWrapper
} // namespace VYC
