#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QStringList>

#include "platform/privatelocalserver.h"

class QLocalSocket;

namespace VYC {

class Folder;

// Answers the shell extension's questions about files in synchronised
// folders: a thumbnail of a given size (the server's preview) and the
// custom states (locked, shared) kept in the journal, refreshed by one
// depth-1 listing per directory. One JSON request and one reply per
// connection. Reads and writes never block: a peer that sends nothing, or
// does not read, is dropped after 30 s while everything else goes on.
// Created by the application after the folder manager; GUI thread only.
class ShellExtensionsServer : public QObject
{
    Q_OBJECT
public:
    struct CustomStateRequestInfo
    {
        QString path;
        QString folderAlias;
    };

    struct ThumbnailRequestInfo
    {
        QString path;
        QSize size;
        QString folderAlias;
    };

    explicit ShellExtensionsServer(QObject *parent = nullptr);
    ~ShellExtensionsServer() override;

    // The socket path; empty when not listening.
    QString serverPath() const;

    // How long a peer may take to send its request or read the reply;
    // tests shorten it.
    static int ioTimeoutMsec;

signals:
    void directoryListingIterationFinished(const QString &folderAlias);

private slots:
    void slotNewConnection();

private:
    void processRequest(QLocalSocket *socket, const QByteArray &data);
    void sendJsonMessageWithVersion(QLocalSocket *socket, const QVariantMap &message);
    void sendEmptyDataAndCloseSession(QLocalSocket *socket);
    void closeSession(QLocalSocket *socket);
    void processCustomStateRequest(QLocalSocket *socket, const CustomStateRequestInfo &customStateRequestInfo);
    void processThumbnailRequest(QLocalSocket *socket, const ThumbnailRequestInfo &thumbnailRequestInfo);
    void parseCustomStateRequest(QLocalSocket *socket, const QVariantMap &message);
    void parseThumbnailRequest(QLocalSocket *socket, const QVariantMap &message);
    Folder *folderForPath(const QString &path) const;

    PrivateLocalServer _localServer;
    QStringList _runningLsColJobsForPaths;
    QHash<QLocalSocket *, QMetaObject::Connection> _customStateSocketConnections;
    qint64 _shareStateInvalidationInterval = 120000;
};

} // namespace VYC
