#pragma once

#include <QBitArray>
#include <QJsonObject>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>
#include <QString>

#include <deque>
#include <functional>

#include "common/syncjournalfilerecord.h"
#include "platform/privatelocalserver.h"
#include "syncfilestatus.h"

class QFileInfo;
class QIODevice;

namespace VYC {

class DirectEditor;
class Folder;
class SocketApiJob;
class SocketApiJobV2;

// One connection of a file-manager extension: the device it speaks over and
// the directories it has asked about, which decide the status pushes it is
// sent. Held through a QSharedPointer, since request objects share it; GUI
// thread only.
class SocketListener
{
public:
    explicit SocketListener(QIODevice *device);

    void sendMessage(const QString &message, bool doWait = false) const;
    void sendErrorMessage(const QString &message) const;

    // A hash counts as watched when both of its bits are set; bits are never
    // cleared, so a false positive only costs a surplus push.
    void watchDirectoryHash(uint hash);
    bool isDirectoryHashWatched(uint hash) const;

    // Null once the device is gone, and in the listener of unknown devices.
    QPointer<QIODevice> socket;
    // Set while the connection's commands wait unread for it to take its
    // replies.
    bool readingPaused = false;
    // What was read from the device and not yet handled: lines from
    // inputStart on, the last one perhaps without its line feed yet.
    QByteArray input;
    int inputStart = 0;

private:
    QBitArray _directoryHashFilter;
};

// A request of the "ASYNC_" family: answered with one REJECT line.
class SocketApiJob : public QObject
{
    Q_OBJECT
public:
    SocketApiJob(const QString &jobId, const QSharedPointer<SocketListener> &listener, const QJsonObject &arguments);

    const QJsonObject &arguments() const { return _arguments; }
    void reject(const QString &message);

private:
    QString _jobId;
    QSharedPointer<SocketListener> _listener;
    QJsonObject _arguments;
};

// A request of the "V2/" family: answered with exactly one result line.
class SocketApiJobV2 : public QObject
{
    Q_OBJECT
public:
    SocketApiJobV2(const QSharedPointer<SocketListener> &listener, const QByteArray &command, const QJsonObject &arguments);

    void success(const QJsonObject &result) const;
    void failure(const QString &error) const;
    const QJsonObject &arguments() const { return _arguments; }
    QByteArray command() const { return _command; }

signals:
    void finished() const;

private:
    void doFinish(const QJsonObject &object) const;

    QSharedPointer<SocketListener> _listener;
    QByteArray _command;
    QString _jobId;
    QJsonObject _arguments;
    // Later results of the same request are dropped.
    mutable bool _answered = false;
};

// The local server that file-manager extensions talk to: it tells them the
// root of every folder, answers their one-line commands (status, sharing,
// links, context menu, file actions, versioned requests) and pushes status
// changes for the directories they have shown. Owned by the folder manager;
// GUI thread only.
class SocketApi : public QObject
{
    Q_OBJECT
public:
    // The socket's name inside the private runtime directory.
    static QString socketName();

    explicit SocketApi(QObject *parent = nullptr);
    ~SocketApi() override;

    // The path of the socket clients connect to; empty when not listening.
    QString serverPath() const;

    // The longest line a client may send, line feed included. A path is at
    // most 4096 bytes, but the menu and pin commands carry a whole selection
    // of paths, so the limit leaves room for a selection of at least 256
    // paths of that length (thousands of ordinary ones). A connection whose
    // line grows past it is dropped: its buffer would grow without end.
    static constexpr qint64 maxLineLength = 1024 * 1024;

    // What a connection may have sent to it but not yet taken. Above the
    // bound its commands wait unread until it takes its replies, so a slow
    // reader is only slowed down; pushes still go out, and a connection
    // whose backlog would grow past a multiple of the bound does not read
    // at all and is dropped.
    static constexpr qint64 maxUnsentOutput = 1024 * 1024;
    static constexpr qint64 maxUnsentOutputBeforeDrop = 16 * maxUnsentOutput;

    // The real place of an item: its directory's canonical path followed by
    // its name, so that a directory link on the way counts as where it leads
    // while a link that is the item itself stays the link. Empty for a
    // relative path, and for one whose directory does not exist unless
    // missing directories are taken as they are (a place to create).
    enum class MissingDirs { Refused, TakenAsTheyAre };
    static QString realPathOf(const QString &path, MissingDirs missing = MissingDirs::Refused);

    // What a local path from a client means: its folder and relative paths.
    struct FileData
    {
        static FileData get(const QString &localFile);
        // As get(), on the real path (realPathOf): for the commands that
        // change or open what they are given, which must act only inside
        // a folder whatever links the path goes through.
        static FileData getReal(const QString &localFile);
        SyncFileStatus syncFileStatus() const;
        SyncJournalFileRecord journalRecord() const;
        FileData parentDirectoryData() const;

        Folder *folder = nullptr;
        QString localPath;
        QString folderRelativePath;
        QString serverRelativePath;
    };

public slots:
    void slotUpdateFolderView(VYC::Folder *f);
    void slotUnregisterPath(const QString &alias);
    void slotRegisterPath(const QString &alias);
    void broadcastStatusPushMessage(const QString &systemPath, VYC::SyncFileStatus fileStatus);

signals:
    void shareCommandReceived(const QString &localPath);
    void fileActivityCommandReceived(const QString &localPath);

private slots:
    void slotNewConnection();
    void onLostConnection();
    void slotSocketDestroyed(QObject *obj);
    void slotReadSocket();
    void slotSocketBytesWritten();

    void copyUrlToClipboard(const QString &link);
    void emailPrivateLink(const QString &link);
    void openPrivateLink(const QString &link);

private:
    void broadcastMessage(const QString &msg, bool doWait = false);
    void processLine(const QString &line, const QSharedPointer<SocketListener> &listener, bool *stopReading);
    void readSocket(QIODevice *device);
    void dropOverlongLine(QIODevice *socket);

    // Commands that ask the user run here, one after another, on a later
    // turn of the event loop: a dialog runs a nested event loop, in which
    // the client may go away and its device be deleted, so none may run
    // while the read loop holds the device.
    void runOutsideReadLoop(std::function<void()> action);
    void runPendingActions();

    // Status, version and sharing.
    Q_INVOKABLE void command_RETRIEVE_FOLDER_STATUS(const QString &argument, VYC::SocketListener *listener);
    Q_INVOKABLE void command_RETRIEVE_FILE_STATUS(const QString &argument, VYC::SocketListener *listener);
    Q_INVOKABLE void command_VERSION(const QString &argument, VYC::SocketListener *listener);
    Q_INVOKABLE void command_SHARE_MENU_TITLE(const QString &argument, VYC::SocketListener *listener);
    Q_INVOKABLE void command_ACTIVITY(const QString &localFile, VYC::SocketListener *listener);
    Q_INVOKABLE void command_SHARE(const QString &localFile, VYC::SocketListener *listener);
    Q_INVOKABLE void command_MANAGE_PUBLIC_LINKS(const QString &localFile, VYC::SocketListener *listener);
    Q_INVOKABLE void command_LEAVESHARE(const QString &localFile, VYC::SocketListener *listener);
    Q_INVOKABLE void command_COPY_PUBLIC_LINK(const QString &localFile, VYC::SocketListener *listener);
    Q_INVOKABLE void command_COPY_SECUREFILEDROP_LINK(const QString &localFile, VYC::SocketListener *listener);
    Q_INVOKABLE void command_COPY_PRIVATE_LINK(const QString &localFile, VYC::SocketListener *listener);
    Q_INVOKABLE void command_EMAIL_PRIVATE_LINK(const QString &localFile, VYC::SocketListener *listener);
    Q_INVOKABLE void command_OPEN_PRIVATE_LINK(const QString &localFile, VYC::SocketListener *listener);
    Q_INVOKABLE void command_COPYASPATH(const QString &localFile, VYC::SocketListener *listener);
    Q_INVOKABLE void command_OPENNEWWINDOW(const QString &localFile, VYC::SocketListener *listener);
    Q_INVOKABLE void command_OPEN(const QString &localFile, VYC::SocketListener *listener);

    // File actions.
    Q_INVOKABLE void command_MAKE_AVAILABLE_LOCALLY(const QString &filesArg, VYC::SocketListener *listener);
    Q_INVOKABLE void command_MAKE_ONLINE_ONLY(const QString &filesArg, VYC::SocketListener *listener);
    Q_INVOKABLE void command_RESOLVE_CONFLICT(const QString &localFile, VYC::SocketListener *listener);
    Q_INVOKABLE void command_DELETE_ITEM(const QString &localFile, VYC::SocketListener *listener);
    Q_INVOKABLE void command_MOVE_ITEM(const QString &localFile, VYC::SocketListener *listener);
    Q_INVOKABLE void command_LOCK_FILE(const QString &localFile, VYC::SocketListener *listener);
    Q_INVOKABLE void command_UNLOCK_FILE(const QString &localFile, VYC::SocketListener *listener);
    Q_INVOKABLE void command_ENCRYPT(const QString &localFile, VYC::SocketListener *listener);
    Q_INVOKABLE void command_EDIT(const QString &localFile, VYC::SocketListener *listener);

    void resolveConflict(const QString &localFile);
    void deleteItem(const QString &localFile);
    void moveItem(const QString &localFile);
    void encryptFolder(const QString &localFile);

    // Versioned commands.
    Q_INVOKABLE void command_V2_LIST_ACCOUNTS(const QSharedPointer<VYC::SocketApiJobV2> &job) const;
    Q_INVOKABLE void command_V2_UPLOAD_FILES_FROM(const QSharedPointer<VYC::SocketApiJobV2> &job) const;

    // The context menu.
    Q_INVOKABLE void command_GET_STRINGS(const QString &argument, VYC::SocketListener *listener);
    Q_INVOKABLE void command_GET_MENU_ITEMS(const QString &argument, VYC::SocketListener *listener);

    void processFileActivityRequest(const QString &localFile);
    void processShareRequest(const QString &localFile, SocketListener *listener);
    void copyPublicLink(const QString &localFile, bool secureFileDrop);
    void fetchPrivateLinkUrlHelper(const QString &localFile, const std::function<void(const QString &url)> &targetFun);
    void setAvailability(const QString &filesArg, bool alwaysLocal);
    void requestFileLock(const QString &localFile, bool lock);

    void sendSharingContextMenuOptions(const FileData &fileData, SocketListener *listener, bool enabled);
    void sendEncryptFolderCommandMenuEntries(const QFileInfo &fileInfo, const FileData &fileData, bool isE2eEncryptedPath,
        SocketListener *listener) const;
    void sendLockFileCommandMenuEntries(const QFileInfo &fileInfo, Folder *syncFolder, const FileData &fileData,
        SocketListener *listener) const;
    void sendLockFileInfoMenuEntries(const QFileInfo &fileInfo, Folder *syncFolder, const FileData &fileData,
        SocketListener *listener, const SyncJournalFileRecord &record) const;

    DirectEditor *getDirectEditorForLocalFile(const QString &localFile);

    QSet<QString> _registeredAliases;
    QMap<QIODevice *, QSharedPointer<SocketListener>> _listeners;
    std::deque<std::function<void()>> _pendingActions;
    bool _runningActions = false;
    // A child of this object, so that its connections are found among the
    // socket API's children.
    PrivateLocalServer _localServer { this };
};

} // namespace VYC

Q_DECLARE_METATYPE(VYC::SocketListener *)
