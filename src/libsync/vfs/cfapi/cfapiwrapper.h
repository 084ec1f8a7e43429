#pragma once

#include <QString>

#include "result.h"
#include "vfs.h"

#include <memory>

// The Cloud Files calls of the plug-in: sync-root registration with its
// registry rows, the connection that lets the system call back for content,
// and placeholders with their pin states. Free functions on the GUI thread;
// they keep no state, only the connection key outlives a call.
namespace VYC {

class VfsCfApi;

namespace CfApiWrapper {

    // Owns one connection key (the stand-in's key is a number); empty after
    // a move. A key no connection filled holds 0.
    class ConnectionKey
    {
    public:
        ConnectionKey();
        ConnectionKey(ConnectionKey &&other) noexcept;
        ConnectionKey &operator=(ConnectionKey &&other) noexcept;
        ~ConnectionKey();
        ConnectionKey(const ConnectionKey &) = delete;
        ConnectionKey &operator=(const ConnectionKey &) = delete;

        qint64 *get() const { return _data; }

    private:
        void (*_deleter)(qint64 *) = nullptr;
        qint64 *_data = nullptr;
    };

    // An open item: here a descriptor opened for its path only (no data
    // access), enough to say the item exists and to keep it named.
    class FileHandle
    {
    public:
        FileHandle() = default;
        FileHandle(int fd, void (*deleter)(int));
        FileHandle(FileHandle &&other) noexcept;
        FileHandle &operator=(FileHandle &&other) noexcept;
        ~FileHandle();
        FileHandle(const FileHandle &) = delete;
        FileHandle &operator=(const FileHandle &) = delete;

        int get() const { return _fd; }
        explicit operator bool() const { return _fd >= 0; }

    private:
        void (*_deleter)(int) = nullptr;
        int _fd = -1;
    };

    struct PlaceholderData;

    // What the system keeps of a placeholder; empty for anything else.
    class PlaceHolderInfo
    {
    public:
        PlaceHolderInfo() = default;
        PlaceHolderInfo(PlaceholderData *data, void (*deleter)(PlaceholderData *));
        PlaceHolderInfo(PlaceHolderInfo &&other) noexcept;
        PlaceHolderInfo &operator=(PlaceHolderInfo &&other) noexcept;
        ~PlaceHolderInfo();
        PlaceHolderInfo(const PlaceHolderInfo &) = delete;
        PlaceHolderInfo &operator=(const PlaceHolderInfo &) = delete;

        PlaceholderData *get() const { return _data; }
        PlaceholderData *operator->() const { return _data; }
        explicit operator bool() const { return _data != nullptr; }

        Optional<PinState> pinState() const;

    private:
        void (*_deleter)(PlaceholderData *) = nullptr;
        PlaceholderData *_data = nullptr;
    };

    enum SetPinRecurseMode {
        NoRecurse = 0,
        Recurse = 1,
        ChildrenOnly = 2,
    };

    using ConvertResult = Result<Vfs::ConvertToPlaceholderResult, QString>;

    Result<void, QString> registerSyncRoot(const QString &path, const QString &providerName, const QString &providerVersion,
        const QString &folderAlias, const QString &navigationPaneClsid, const QString &displayName, const QString &accountDisplayName);
    Result<void, QString> unregisterSyncRoot(const QString &path, const QString &providerName, const QString &accountDisplayName);
    Result<ConnectionKey, QString> connectSyncRoot(const QString &path, VfsCfApi *context);
    Result<void, QString> disconnectSyncRoot(ConnectionKey &&key);
    bool isAnySyncRoot(const QString &providerName, const QString &accountDisplayName);

    // The user's security identifier: a stable per-user text made from the
    // uid; empty when it cannot be had.
    QString retrieveWindowsSid();

    FileHandle handleForPath(const QString &path);
    PlaceHolderInfo findPlaceholderInfo(const QString &path);
    Result<void, QString> createPlaceholderInfo(const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId);
    ConvertResult updatePlaceholderInfo(
        const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId, const QString &replacesPath = QString());
    ConvertResult convertToPlaceholder(
        const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId, const QString &replacesPath);
    ConvertResult dehydratePlaceholder(const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId);
    ConvertResult setPinState(const QString &path, PinState state, SetPinRecurseMode mode);
    // Dehydrated, in this stand-in's terms (the role of the sparse bit).
    bool isSparseFile(const QString &path);

    // The request id of a transfer key: base 16, lower case, no prefix.
    QString requestIdOf(qint64 transferKey);

    // The system's callbacks reach a VfsCfApi only while it is announced
    // here. Withdrawing it refuses new callbacks; activeCallbacks tells how
    // many still use it.
    void announceCallbackContext(VfsCfApi *context);
    void withdrawCallbackContext(VfsCfApi *context);
    int activeCallbacks(VfsCfApi *context);

} // namespace CfApiWrapper
} // namespace VYC
