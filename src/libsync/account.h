#pragma once

#include <QAuthenticator>
#include <QByteArray>
#include <QColor>
#include <QHash>
#include <QImage>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>
#include <QWeakPointer>

#include <memory>
#include <optional>

#include "capabilities.h"
#include "clientsideencryption.h"
#include "localtree.h"
#include "syncexport.h"
#include "syncfileitem.h"

class QAuthenticator;
class QHttpMultiPart;
class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

namespace VYC {

class AbstractCredentials;
class Account;
class PushNotifications;
class SimpleNetworkJob;
class SyncJournalDb;
class UserStatusConnector;

using AccountPtr = QSharedPointer<Account>;

// Asks somebody (a dialog, a command-line switch) whether a connection whose
// certificates failed verification may go on. Owned by the account.
class SYNC_EXPORT AbstractSslErrorHandler
{
public:
    virtual ~AbstractSslErrorHandler();
    virtual bool handleErrors(QList<QSslError> errors, const QSslConfiguration &conf, QList<QSslCertificate> *certs,
        AccountPtr account) = 0;
};

// One user account on one server: URL, identity, credentials, the access
// manager every request of the account goes through, SSL state, server
// version and capabilities. Created only by Account::create and shared as
// AccountPtr; lives on the GUI thread.
class SYNC_EXPORT Account : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString id MEMBER _id)
    Q_PROPERTY(QString davUser MEMBER _davUser)
    Q_PROPERTY(QString displayName MEMBER _displayName)
    Q_PROPERTY(QString prettyName READ prettyName NOTIFY prettyNameChanged)
    Q_PROPERTY(QUrl url MEMBER _url)
    Q_PROPERTY(bool e2eEncryptionKeysGenerationAllowed MEMBER _e2eEncryptionKeysGenerationAllowed)
    Q_PROPERTY(bool askUserForMnemonic READ askUserForMnemonic WRITE setAskUserForMnemonic NOTIFY askUserForMnemonicChanged)

public:
    static AccountPtr create();
    ~Account() override;

    AccountPtr sharedFromThis();

    QString id() const;

    QString davUser() const;
    void setDavUser(const QString &newDavUser);

    QString davDisplayName() const;
    void setDavDisplayName(const QString &newDisplayName);

    QString prettyName() const;
    QString displayName() const;
    QString userIdAtHostWithPort() const;

    QImage avatar() const;
    void setAvatar(const QImage &img);

    QUrl url() const { return _url; }
    void setUrl(const QUrl &url);
    void setUserVisibleHost(const QString &host);

    QString davPath() const;
    QString davPathRoot() const;
    QUrl davUrl() const;
    // A plain-text path below the WebDAV root (as built from
    // davUrl().path(QUrl::FullyDecoded)) in encoded form, the user id as its
    // one segment: for the Destination and If headers of moves.
    QByteArray encodedDavPath(const QString &path) const;
    // The folder of the user's chunked uploads ("remote.php/dav/uploads/"
    // and the user id as one segment), ending in "/".
    QUrl davUploadsUrl() const;
    QUrl deprecatedPrivateLinkUrl(const QByteArray &numericFileId) const;

    QString cookieJarPath();

    AbstractCredentials *credentials() const;
    void setCredentials(AbstractCredentials *cred);
    QVariant credentialSetting(const QString &key) const;
    void setCredentialSetting(const QString &key, const QVariant &value);

    QNetworkAccessManager *networkAccessManager();
    QSharedPointer<QNetworkAccessManager> sharedNetworkAccessManager();
    void resetNetworkAccessManager();
    void lendCookieJarTo(QNetworkAccessManager *guest);
    void clearCookieJar();

    QNetworkReply *sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(),
        QIODevice *data = nullptr);
    QNetworkReply *sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, const QByteArray &data);
    QNetworkReply *sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QHttpMultiPart *data);

    // A started job for a request with a free verb; it deletes itself.
    SimpleNetworkJob *sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(),
        QIODevice *data = nullptr);

    void handleInvalidCredentials();

    bool isHttp2Supported() const { return _http2Supported; }
    void setHttp2Supported(bool value) { _http2Supported = value; }

    // SSL
    void setSslConfiguration(const QSslConfiguration &config);
    QSslConfiguration sslConfiguration() const { return _sslConfiguration; }
    QSslConfiguration getOrCreateSslConfig();
    void setSslErrorHandler(AbstractSslErrorHandler *handler);
    QList<QSslCertificate> approvedCerts() const { return _approvedCerts; }
    void setApprovedCerts(const QList<QSslCertificate> certs);
    void addApprovedCerts(const QList<QSslCertificate> certs);
    void resetRejectedCertificates();

    bool trustCertificates() const { return _trustCertificates; }
    void setTrustCertificates(bool trust) { _trustCertificates = trust; }

    // Server version and capabilities
    QString serverVersion() const;
    void setServerVersion(const QString &version);
    static int makeServerVersion(int majorVersion, int minorVersion, int patchVersion);
    int serverVersionInt() const;
    bool serverVersionUnsupported() const;
    bool isUsernamePrefillSupported() const;
    bool isChecksumRecalculateRequestSupported() const;
    int checksumRecalculateServerVersionMinSupportedMajor() const;
    bool secureFileDropSupported() const;

    const Capabilities &capabilities() const;
    void setCapabilities(const QVariantMap &caps);

    QColor accentColor() const;
    QColor headerColor() const;
    QColor headerTextColor() const;

    // App password in the keychain; revoking it on the server is deleteAppToken.
    void writeAppPasswordOnce(QString appPassword);
    void retrieveAppPassword();
    void deleteAppPassword();
    void deleteAppToken();

    void fetchDirectEditors(const QUrl &directEditingURL, const QString &directEditingETag);

    // End-to-end encryption
    ClientSideEncryption *e2e();
    bool askUserForMnemonic() const;
    bool e2eEncryptionKeysGenerationAllowed() const { return _e2eEncryptionKeysGenerationAllowed; }
    void setE2eEncryptionKeysGenerationAllowed(bool allowed) { _e2eEncryptionKeysGenerationAllowed = allowed; }
    bool shouldSkipE2eeMetadataChecksumValidation() const;
    void resetShouldSkipE2eeMetadataChecksumValidation();

    // Locks of encrypted folders that a live job of this program holds: from
    // the lock's success until its unlock has answered or `holder` (the job
    // that works under the lock) is gone. A sync run's clean-up releases
    // only locks that no live job holds.
    void holdE2eFolderLock(const QByteArray &folderId, QObject *holder);
    void releaseE2eFolderLock(const QByteArray &folderId);
    bool holdsE2eFolderLock(const QByteArray &folderId) const;

    // File locks as the journal last recorded them.
    SyncFileItem::LockStatus fileLockStatus(SyncJournalDb *const journal, const QString &folderRelativeFile) const;
    bool fileCanBeUnlocked(SyncJournalDb *const journal, const QString &folderRelativeFile) const;

    // Push channel
    PushNotifications *pushNotifications() const;
    void trySetupPushNotifications();
    void setPushNotificationsReconnectInterval(int interval);

    // User status: a fresh connector for every set of capabilities.
    std::shared_ptr<UserStatusConnector> userStatusConnector() const;
    void setupUserStatusConnector();

    // Locks or unlocks a file on the server and records the lock in the
    // journal; reports through lockFileSuccess and lockFileError.
    // localSyncPath: the folder on disk (default: where the journal lives);
    // localRoot, when given: that folder as its owner holds it (see
    // LockFileJob::setLocalRoot).
    void setLockFileState(const QString &serverRelativePath, SyncJournalDb *const journal,
        const SyncFileItem::LockStatus lockStatus, const QString &localSyncPath = QString(),
        const std::optional<LocalTree::RootPtr> &localRoot = std::nullopt);

    void setRemoteWipeRequested_HACK() { _isRemoteWipeRequested_HACK = true; }
    bool isRemoteWipeRequested_HACK() const { return _isRemoteWipeRequested_HACK; }

    // Seen by the last server check, kept for the GUI's connection details.
    QSslCipher _sessionCipher;
    QByteArray _sessionTicket;
    QList<QSslCertificate> _peerCertificateChain;

public slots:
    void clearQNAMCache();
    void slotHandleSslErrors(QNetworkReply *reply, QList<QSslError> errors);
    void setAskUserForMnemonic(bool ask);

signals:
    void propagatorNetworkActivity();
    void invalidCredentials();
    void credentialsFetched(VYC::AbstractCredentials *credentials);
    void credentialsAsked(VYC::AbstractCredentials *credentials);
    void proxyAuthenticationRequired(const QNetworkProxy &, QAuthenticator *);
    void wantsAccountSaved(VYC::Account *acc);
    void serverVersionChanged(VYC::Account *account, const QString &oldVersion, const QString &newVersion);
    void accountChangedAvatar();
    void accountChangedDisplayName();
    void prettyNameChanged();
    void askUserForMnemonicChanged();
    void appPasswordRetrieved(QString);
    void pushNotificationsReady(VYC::Account *account);
    void pushNotificationsDisabled(VYC::Account *account);
    void userStatusChanged();
    void serverUserStatusChanged();
    void capabilitiesChanged();
    void lockFileSuccess();
    void lockFileError(const QString &);

protected slots:
    void slotCredentialsFetched();
    void slotCredentialsAsked();
    void slotDirectEditingRecieved(const QJsonDocument &json);

private:
    Account(QObject *parent = nullptr);
    void setSharedThis(AccountPtr sharedThis);
    static QString davPathBase();
    void connectNetworkAccessManager();
    void prepareRequest(QNetworkRequest &req);

    bool _trustCertificates = false;
    bool _e2eEncryptionKeysGenerationAllowed = false;
    bool _askUserForMnemonic = false;
    // folder id -> the job holding its lock
    QHash<QByteArray, QPointer<QObject>> _heldE2eFolderLocks;

    QWeakPointer<Account> _sharedThis;
    QString _id;
    QString _davUser;
    QString _displayName;
    QTimer _pushNotificationsReconnectTimer;
    QImage _avatarImg;
    QMap<QString, QVariant> _settingsMap;
    QUrl _url;
    QUrl _userVisibleUrl;

    QList<QSslCertificate> _approvedCerts;
    QSslConfiguration _sslConfiguration;
    Capabilities _capabilities;
    QString _serverVersion;
    bool _skipE2eeMetadataChecksumValidation = false;
    QScopedPointer<AbstractSslErrorHandler> _sslErrorHandler;
    QSharedPointer<QNetworkAccessManager> _am;
    QScopedPointer<AbstractCredentials> _credentials;
    bool _http2Supported = false;

    // Certificates the user refused; not asked about again until reset.
    QList<QSslCertificate> _rejectedCertificates;

    ClientSideEncryption _e2e;

    bool _wroteAppPassword = false;

    // Guarded: whoever deletes the channel must not leave the account pointing at it.
    QPointer<PushNotifications> _pushNotifications;
    std::shared_ptr<UserStatusConnector> _userStatusConnector;

    bool _isRemoteWipeRequested_HACK = false;

    friend class AccountManager;
};

}

Q_DECLARE_METATYPE(VYC::AccountPtr)
Q_DECLARE_METATYPE(VYC::Account *)
