#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QObject>
#include <QString>

#include "syncfileitem.h"

namespace VYC {

class FernwoldPropagator;

// The steps that deleting inside an end-to-end encrypted folder shares:
// learn the folder's id, lock it, fetch its metadata, delete one item with
// the lock's token, unlock, and fail only after unlocking. Emits finished
// exactly once. A child of the remote-delete job; sync thread.
class SYNC_EXPORT AbstractPropagateRemoteDeleteEncrypted : public QObject
{
    Q_OBJECT
public:
    AbstractPropagateRemoteDeleteEncrypted(FernwoldPropagator *propagator, SyncFileItemPtr item, QObject *parent);

    QNetworkReply::NetworkError networkError() const { return _networkError; }
    QString errorString() const { return _errorString; }

    virtual void start() = 0;

signals:
    void finished(bool success);

protected:
    void keepFirstNetworkError(QNetworkReply::NetworkError error);
    void keepFirstErrorString(const QString &errorString);

    void startLsColJob(const QString &path);
    virtual void slotFolderUnLockedSuccessfully(const QByteArray &folderId);
    virtual void slotFolderEncryptedMetadataReceived(const QJsonDocument &json, int statusCode) = 0;
    void deleteRemoteItem(const QString &filename);
    void unlockFolder();
    void taskFailed();
    void emitFinished(bool success);

    FernwoldPropagator *_propagator;
    SyncFileItemPtr _item;
    QByteArray _folderToken;
    QByteArray _folderId;
    bool _isFolderLocked = false;
    bool _isTaskFailed = false;
    QNetworkReply::NetworkError _networkError = QNetworkReply::NoError;
    QString _errorString;

private:
    void slotFolderEncryptedIdReceived(const QByteArray &fileId);
    void slotFolderLockedSuccessfully(const QByteArray &folderId, const QByteArray &token);
    void slotDeleteRemoteItemFinished();

    bool _finished = false;
};

}
