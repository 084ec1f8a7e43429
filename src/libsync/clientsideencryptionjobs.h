#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSslKey>
#include <QString>

#include "abstractnetworkjob.h"
#include "syncexport.h"

namespace VYC {

class SyncJournalDb;

// The requests of the server's end-to-end encryption API, relative to the
// account URL.
SYNC_EXPORT QString e2eeBaseUrl();

// Reads the encrypted metadata of one folder. Deletes itself.
class SYNC_EXPORT GetMetadataApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit GetMetadataApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent = nullptr);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void jsonReceived(const QJsonDocument &json, int statusCode);
    void error(const QByteArray &fileId, int httpReturnCode);

private:
    QByteArray _fileId;
};

// Stores the first metadata of a folder. Deletes itself.
class SYNC_EXPORT StoreMetaDataApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    StoreMetaDataApiJob(const AccountPtr &account, const QByteArray &fileId, const QByteArray &b64Metadata,
        QObject *parent = nullptr);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode);

private:
    QByteArray _fileId;
    QByteArray _b64Metadata;
    QBuffer _body;
};

// Replaces the metadata of a folder locked with `token`. Deletes itself.
class SYNC_EXPORT UpdateMetadataApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    UpdateMetadataApiJob(const AccountPtr &account, const QByteArray &fileId, const QByteArray &b64Metadata,
        const QByteArray &lockedToken, QObject *parent = nullptr);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode);

private:
    QByteArray _fileId;
    QByteArray _b64Metadata;
    QByteArray _token;
    QBuffer _body;
};

// Deletes the metadata of a folder. Deletes itself.
class SYNC_EXPORT DeleteMetadataApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    DeleteMetadataApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent = nullptr);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpErrorCode);

private:
    QByteArray _fileId;
};

// Locks a folder for a metadata change. The token the server hands out is
// kept in the journal, encrypted with `publicKey`, so a lock left by an
// interrupted run can be lifted later; a token already stored there is
// released first. Until the unlock, the parent counts as the lock's holder
// (Account::holdsE2eFolderLock). Deletes itself.
class SYNC_EXPORT LockEncryptFolderApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    LockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &fileId, SyncJournalDb *journal,
        const QSslKey publicKey, QObject *parent = nullptr);

    // Milliseconds between attempts to release a stored lock whose release
    // got no answer; tests shorten it.
    static int unlockRetryDelayMsec;
    // Attempts to release a stored lock that get no answer before the lock
    // job gives up.
    static constexpr int maxUnansweredUnlocks = 3;

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void success(const QByteArray &fileId, const QByteArray &token);
    void error(const QByteArray &fileId, int httpErrorCode, const QString &errorMessage);

private:
    void slotStoredLockReleased(int httpStatus, const QString &errorMessage);

    QByteArray _fileId;
    QPointer<SyncJournalDb> _journal;
    QSslKey _publicKey;
    int _unansweredUnlocks = 0;
};

// Unlocks a folder. Any answer of the server removes the journal's stored
// token of the folder. Deletes itself.
class SYNC_EXPORT UnlockEncryptFolderApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    UnlockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &fileId, const QByteArray &token,
        SyncJournalDb *journal, QObject *parent = nullptr);

    // The HTTP status of the answer; 0 until one came, or when none did.
    int httpStatus() const { return _httpStatus; }

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode, const QString &errorMessage);
    void done();

private:
    QByteArray _fileId;
    QByteArray _token;
    QPointer<SyncJournalDb> _journal;
    int _httpStatus = 0;
};

// Sets or clears a folder's encrypted flag. Deletes itself.
class SYNC_EXPORT SetEncryptionFlagApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    enum FlagAction {
        Clear = 0,
        Set = 1,
    };

    SetEncryptionFlagApiJob(const AccountPtr &account, const QByteArray &fileId, FlagAction flagAction = Set,
        QObject *parent = nullptr);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode, const QString &errorMessage);

private:
    QByteArray _fileId;
    FlagAction _flagAction = Set;
};

// Has the server sign the user's certificate request. Reports every outcome
// through jsonReceived with the HTTP status. Deletes itself.
class SYNC_EXPORT SignPublicKeyApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit SignPublicKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);

    void setCsr(const QByteArray &csr);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void jsonReceived(const QJsonDocument &json, int statusCode);

private:
    QBuffer _csr;
};

// Stores the user's private key, encrypted with the mnemonic, on the server.
// Reports every outcome through jsonReceived with the HTTP status. Deletes
// itself.
class SYNC_EXPORT StorePrivateKeyApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit StorePrivateKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);

    void setPrivateKey(const QByteArray &keyBlob);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void jsonReceived(const QJsonDocument &json, int statusCode);

private:
    QBuffer _privateKey;
};

}
