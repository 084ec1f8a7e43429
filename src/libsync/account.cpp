/*
 * Holds the state of one login and sends its requests. A request goes through sendRawRequest and
 * prepareRequest to the manager _am, which setCredentials has the credentials create, so that call
 * must come before any request. The manager can be replaced later, with cookie jar and proxy
 * carried over. Accounts must come from create, because jobs and connectors hold them through
 * sharedFromThis. Fetched credentials lead to the lookup of a user id that is not yet known, and
 * new capabilities to a new status connector and a push attempt.
 */
#include "account.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QPointer>
#include <QSslSocket>
#include <QSet>
#include <QStandardPaths>
#include <QThread>

#include <qt5keychain/keychain.h>

#include "abstractnetworkjob.h"
#include "accessmanager.h"
#include "asserts.h"
#include "cookiejar.h"
#include "creds/abstractcredentials.h"
#include "creds/httpcredentials.h"
#include "networkutil_p.h"
#include "utility.h"
#include "networkjobs.h"
#include "lockfilejobs.h"
#include "ocsuserstatusconnector.h"
#include "pushnotifications.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "theme.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcAccount, "skarvelin.sync.account", QtInfoMsg)

namespace {

// The keychain entry of the account's app password for the given user.
QString appPasswordKeychainKey(const Account &account, const QString &user)
{
    // The suffix keeps this entry apart from one stored under the plain user name: for user "u1"
    // the name passed on is "u1_app-password".
    return AbstractCredentials::keychainKey(account.url().toString(), user + QStringLiteral("_app-password"), account.id());
}

// The network managers of accounts, for the end of the program. A manager
// an account lets go of is deleted later, as it may be let go of while it
// delivers a signal of its own; and an account lives on while a job that
// holds it waits for its own deferred deletion. The program ends without
// the turn of the event loop that would delete them: what is left goes with
// the application, so that no manager's connection thread runs on while the
// rest of the program is torn down.
struct AccountManagers
{
    // Guards both fields below, as managers may be adopted and let go of in different threads.
    QMutex mutex;
    QSet<QNetworkAccessManager *> alive;
    bool deletedAtTheEnd = false; // the application's end is to delete them
};

AccountManagers &accountManagers()
{
    // Never deleted: an account may let go of its manager while the
    // program's static objects go.
    static auto *managers = new AccountManagers;
    return *managers;
}

void deleteManagersLeftAtTheEnd()
{
    auto &managers = accountManagers();
    QList<QPointer<QNetworkAccessManager>> left;
    {
        // The lock covers only the copying. Deleting a manager runs the destroyed handler set in
        // adoptManager, which takes the same mutex and would deadlock if the lock were still held.
        QMutexLocker locker(&managers.mutex);
        // Cleared so that a manager adopted after this run registers the routine again.
        managers.deletedAtTheEnd = false;
        for (auto *manager : qAsConst(managers.alive)) {
            // A QObject may be deleted only from the thread it lives in, so managers of other
            // threads are left out.
            if (manager->thread() == QThread::currentThread())
                left.append(manager);
        }
    }
    // One manager's end may take another with it.
    for (const auto &manager : qAsConst(left))
        delete manager.data();
}

// Registers the manager for the clean-up at the end and wraps it in a shared pointer whose deleter
// defers the deletion. The manager must not be owned by anyone else.
QSharedPointer<QNetworkAccessManager> adoptManager(QNetworkAccessManager *manager)
{
    auto &managers = accountManagers();
    {
        QMutexLocker locker(&managers.mutex);
        managers.alive.insert(manager);
        if (!managers.deletedAtTheEnd) {
            managers.deletedAtTheEnd = true;
            // Registered once for all managers; the flag above keeps later ones from adding the
            // routine again.
            qAddPostRoutine(deleteManagersLeftAtTheEnd);
        }
    }
    // No context object is given, so the handler runs in whatever thread destroys the manager. The
    // pointer serves only as a key here, since the object is already being torn down.
    QObject::connect(manager, &QObject::destroyed, [manager] {
        auto &managers = accountManagers();
        QMutexLocker locker(&managers.mutex);
        managers.alive.remove(manager);
    });
    // Runs when the last shared pointer goes. The pointer may dangle by then, so it is looked up
    // in the set before it is used.
    return QSharedPointer<QNetworkAccessManager>(manager, [](QNetworkAccessManager *letGo) {
        auto &managers = accountManagers();
        QMutexLocker locker(&managers.mutex);
        // Deleted already when the application ended before the account.
        if (managers.alive.contains(letGo))
            letGo->deleteLater();
    });
}

}

AbstractSslErrorHandler::~AbstractSslErrorHandler() = default;

Account::Account(QObject *parent)
    : QObject(parent)
    , _capabilities(QVariantMap())
{
    // Each type is registered with and without its namespace, because Qt finds the types of queued
    // arguments by the exact text in the signal's signature.
    qRegisterMetaType<AccountPtr>("VYC::AccountPtr");
    qRegisterMetaType<AccountPtr>("AccountPtr");
    qRegisterMetaType<Account *>("VYC::Account *");
    qRegisterMetaType<Account *>("Account*");
    qRegisterMetaType<AbstractCredentials *>("VYC::AbstractCredentials*");

    // Two minutes (120000 ms) between attempts. The timer is not started here but when the push
    // channel drops, and trySetupPushNotifications stops it again.
    _pushNotificationsReconnectTimer.setInterval(120000);
    connect(&_pushNotificationsReconnectTimer, &QTimer::timeout, this, &Account::trySetupPushNotifications);
}

// The order matters: the status connector is built from sharedFromThis, which yields null until
// setSharedThis has run.
AccountPtr Account::create()
{
    AccountPtr acc = AccountPtr(new Account);
    acc->setSharedThis(acc);
    acc->setupUserStatusConnector();
    return acc;
}

Account::~Account()
{
    // The push channel logs the account's URL while it closes, so it goes
    // while the account is still whole rather than with the children.
    delete _pushNotifications.data();
}

void Account::setSharedThis(AccountPtr sharedThis)
{
    // Only a weak reference is kept; a strong one would make the account hold itself and never be
    // deleted.
    _sharedThis = sharedThis.toWeakRef();
}

AccountPtr Account::sharedFromThis()
{
    // Null once the last strong reference is gone, so also while the destructor runs.
    return _sharedThis.toStrongRef();
}

QString Account::id() const
{
    return _id;
}

QString Account::davUser() const
{
    // Until the server's user id is known, the login name stands in for it. The two can differ, so
    // paths built before and after the lookup may differ as well.
    if (_davUser.isEmpty() && _credentials)
        return _credentials->user();
    return _davUser;
}

void Account::setDavUser(const QString &newDavUser)
{
    // An unchanged id returns early, which spares a save and the signals. It also covers a lookup
    // that brought no id while none was set.
    if (_davUser == newDavUser)
        return;
    // "." and ".." would name the folder itself or the one above the
    // user's files instead of the user.
    if (newDavUser == QLatin1String(".") || newDavUser == QLatin1String("..")) {
        qCWarning(lcAccount) << "Refusing user id" << newDavUser << "that cannot stand in a URL path";
        return;
    }
    _davUser = newDavUser;
    emit wantsAccountSaved(this);
    emit prettyNameChanged();
}

QString Account::davDisplayName() const
{
    return _displayName;
}

void Account::setDavDisplayName(const QString &newDisplayName)
{
    _displayName = newDisplayName;
    emit accountChangedDisplayName();
    emit prettyNameChanged();
}

QString Account::prettyName() const
{
    auto name = davDisplayName();
    if (name.isEmpty())
        name = davUser();
    return name;
}

namespace {
QString atHostWithPort(const QString &user, const QUrl &url)
{
    QString name = QStringLiteral("%1@%2").arg(user, url.host(QUrl::FullyDecoded));
    const int port = url.port();
    // QUrl::port gives -1 when the URL names no port. The usual ports 80 and 443 are left out
    // whatever the scheme: port 8443 gives "u1@host:8443", port 443 just "u1@host".
    if (port > 0 && port != 80 && port != 443)
        name += QLatin1Char(':') + QString::number(port);
    return name;
}
}

QString Account::displayName() const
{
    ASSERT(_credentials);
    return atHostWithPort(_credentials ? _credentials->user() : QString(), _url);
}

// Uses the stored user id without the fallback of davUser, so the text starts with "@" while the
// id is not known.
QString Account::userIdAtHostWithPort() const
{
    return atHostWithPort(_davUser, _url);
}

QImage Account::avatar() const
{
    return _avatarImg;
}

void Account::setAvatar(const QImage &img)
{
    _avatarImg = img;
    emit accountChangedAvatar();
}

// Also resets the URL shown to users, so setUserVisibleHost has to be called after this and again
// after each change of the URL.
void Account::setUrl(const QUrl &url)
{
    _url = url;
    _userVisibleUrl = url;
}

void Account::setUserVisibleHost(const QString &host)
{
    _userVisibleUrl.setHost(host, QUrl::DecodedMode);
}

QString Account::davPathBase()
{
    return QStringLiteral("/remote.php/dav/files");
}

// Plain text, not percent-encoded: a "/" or "#" in the user id stays as it is. davUrl is the form
// to send requests to.
QString Account::davPathRoot() const
{
    return davPathBase() + QLatin1Char('/') + davUser();
}

QString Account::davPath() const
{
    return davPathRoot() + QLatin1Char('/');
}

namespace {
// base/<user id>/ with the user id as exactly one segment, whatever it
// holds: in a plain-text path a "/" in the id would split it in two.
QUrl withUserSegment(const QUrl &base, const QString &userId)
{
    QUrl result = base;
    // Both parts are percent-encoded already. TolerantMode keeps their escapes, where DecodedMode
    // would turn each "%" into "%25".
    result.setPath(base.path(QUrl::FullyEncoded) + QLatin1Char('/') + Utility::encodedPathSegment(userId) + QLatin1Char('/'),
        QUrl::TolerantMode);
    return result;
}
}

QUrl Account::davUrl() const
{
    return withUserSegment(Utility::concatUrlPath(url(), davPathBase()), davUser());
}

QUrl Account::davUploadsUrl() const
{
    return withUserSegment(Utility::concatUrlPath(url(), QStringLiteral("/remote.php/dav/uploads")), davUser());
}

QByteArray Account::encodedDavPath(const QString &path) const
{
    // Takes a decoded path. Below the user's root, the root is put back in its encoded form,
    // because an escaped "/" in the user id could not be told from a separator once decoded. The
    // rest is escaped with its slashes kept: "a b/c#d" becomes "a%20b/c%23d". A path outside the
    // root is escaped as a whole in the same way.
    const QUrl root = davUrl();
    const QString decodedRoot = root.path(QUrl::FullyDecoded);
    if (!path.startsWith(decodedRoot))
        return QUrl::toPercentEncoding(path, "/");
    return root.path(QUrl::FullyEncoded).toLatin1() + QUrl::toPercentEncoding(path.mid(decodedRoot.size()), "/");
}

QUrl Account::deprecatedPrivateLinkUrl(const QByteArray &numericFileId) const
{
    // Built on the user-visible URL, so that setUserVisibleHost changes links while requests keep
    // going to _url.
    return Utility::concatUrlPath(_userVisibleUrl,
        QLatin1String("/index.php/f/") + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(numericFileId))));
}

QString Account::cookieJarPath()
{
    // One file for each account id: id "3" gives "cookies3.db" in the configuration folder.
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/cookies") + id()
        + QStringLiteral(".db");
}

AbstractCredentials *Account::credentials() const
{
    return _credentials.data();
}

// Takes ownership of cred, which must not be null as it is used right away. Passing the current
// credentials again keeps them and only builds a new manager.
void Account::setCredentials(AbstractCredentials *cred)
{
    // Keep the cookies and the proxy across the change of credentials.
    QNetworkCookieJar *jar = nullptr;
    QNetworkProxy proxy;

    if (_am) {
        jar = _am->cookieJar();
        // The jar is a child of the manager and would be deleted along with it; without a parent
        // it survives until the new manager takes it.
        jar->setParent(nullptr);
        proxy = _am->proxy();
        _am.reset();
    }

    if (cred != _credentials.data())
        _credentials.reset(cred);

    _credentials->setAccount(this);

    _am = adoptManager(_credentials->createQNAM());

    // Replaces the jar the new manager was created with; the manager deletes that one and becomes
    // the parent of ours.
    if (jar)
        _am->setCookieJar(jar);
    // DefaultProxy means that the old manager had no proxy of its own, or that there was none, so
    // the new manager's setting stays.
    if (proxy.type() != QNetworkProxy::DefaultProxy)
        _am->setProxy(proxy);

    connectNetworkAccessManager();
    // The same credentials may come through here several times; without UniqueConnection each pass
    // would add a connection and the slots would run more than once for one signal.
    connect(_credentials.data(), &AbstractCredentials::fetched, this, &Account::slotCredentialsFetched, Qt::UniqueConnection);
    connect(_credentials.data(), &AbstractCredentials::asked, this, &Account::slotCredentialsAsked, Qt::UniqueConnection);

    trySetupPushNotifications();
}

// To be called for each new manager, as the connections go with the old one. sslErrors must stay a
// direct connection: ignoreSslErrors has an effect only while that signal is being delivered.
void Account::connectNetworkAccessManager()
{
    connect(_am.data(), &QNetworkAccessManager::sslErrors, this, &Account::slotHandleSslErrors);
    connect(_am.data(), &QNetworkAccessManager::proxyAuthenticationRequired, this, &Account::proxyAuthenticationRequired);
}

QVariant Account::credentialSetting(const QString &key) const
{
    if (!_credentials)
        return QVariant();
    const QString prefix = _credentials->authType();
    // The name with the credentials' type in front is tried first, then the bare key. With type
    // "t" and key "user" that means "t_user", then "user". setCredentialSetting writes only the
    // first form.
    QVariant value = _settingsMap.value(prefix + QLatin1Char('_') + key);
    if (value.isNull())
        value = _settingsMap.value(key);
    return value;
}

void Account::setCredentialSetting(const QString &key, const QVariant &value)
{
    if (!_credentials)
        return;
    _settingsMap.insert(_credentials->authType() + QLatin1Char('_') + key, value);
}

QNetworkAccessManager *Account::networkAccessManager()
{
    return _am.data();
}

// For callers that need the manager to outlast a reset: the account may switch to a new one while
// the old one stays alive in their hands.
QSharedPointer<QNetworkAccessManager> Account::sharedNetworkAccessManager()
{
    return _am;
}

void Account::resetNetworkAccessManager()
{
    if (!_credentials || !_am)
        return;

    qCDebug(lcAccount) << "Resetting QNAM";
    QNetworkCookieJar *jar = _am->cookieJar();
    QNetworkProxy proxy = _am->proxy();

    // Detach the jar first: it must survive the old manager.
    jar->setParent(nullptr);
    // Drops the account's reference to the old manager. If it was the last, the deleter from
    // adoptManager schedules the deletion for a later turn of the event loop, so a reset from
    // within one of its signals works.
    _am = adoptManager(_credentials->createQNAM());
    _am->setCookieJar(jar);
    _am->setProxy(proxy);
    connectNetworkAccessManager();
}

void Account::clearQNAMCache()
{
    if (_am)
        _am->clearAccessCache();
}

// Needs an existing manager. Both managers then use the same jar, so a cookie that one receives is
// sent by the other too; the guest must not use it beyond the life of the account's manager.
void Account::lendCookieJarTo(QNetworkAccessManager *guest)
{
    auto *jar = _am->cookieJar();
    auto *oldParent = jar->parent();
    guest->setCookieJar(jar); // takes ownership...
    jar->setParent(oldParent); // ...which we give back to our own manager
}

void Account::clearCookieJar()
{
    auto *jar = qobject_cast<CookieJar *>(_am ? _am->cookieJar() : nullptr);
    ASSERT(jar);
    if (jar)
        jar->setAllCookies(QList<QNetworkCookie>());
    emit wantsAccountSaved(this);
}

// Decides by the request's URL, so that has to be set before the call.
void Account::prepareRequest(QNetworkRequest &req)
{
    // Credentials, the client certificate and the encrypted folder's token
    // belong to the account's own server only. A request to another origin
    // (a redirect target, an icon URL from the server) goes without them.
    if (NetworkUtil::sameOrigin(req.url(), _url)) {
        req.setSslConfiguration(getOrCreateSslConfig());
    } else {
        req.setAttribute(HttpCredentials::DontAddCredentialsAttribute, true);
        // A null value makes Qt drop the header; an empty but non-null value would be sent as an
        // empty header.
        req.setRawHeader(QByteArrayLiteral("Authorization"), QByteArray());
        req.setRawHeader(QByteArrayLiteral("e2e-token"), QByteArray());
        req.setSslConfiguration(QSslConfiguration::defaultConfiguration());
    }
}

QNetworkReply *Account::sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *data)
{
    // Set before prepareRequest, which compares this URL with the account's. In the other order
    // the origin check would judge a stale or empty URL.
    req.setUrl(url);
    prepareRequest(req);
    // Qt's head, get and deleteResource take no body here, so these verbs with a device go out as
    // custom requests instead of losing it. The comparison is case-sensitive.
    if (verb == "HEAD" && !data)
        return _am->head(req);
    if (verb == "GET" && !data)
        return _am->get(req);
    if (verb == "POST")
        return _am->post(req, data);
    if (verb == "PUT")
        return _am->put(req, data);
    if (verb == "DELETE" && !data)
        return _am->deleteResource(req);
    return _am->sendCustomRequest(req, verb, data);
}

QNetworkReply *Account::sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, const QByteArray &data)
{
    req.setUrl(url);
    prepareRequest(req);
    // With bytes there is no null pointer to test, so an empty array counts as no body.
    if (verb == "HEAD" && data.isEmpty())
        return _am->head(req);
    if (verb == "GET" && data.isEmpty())
        return _am->get(req);
    if (verb == "POST")
        return _am->post(req, data);
    if (verb == "PUT")
        return _am->put(req, data);
    if (verb == "DELETE" && data.isEmpty())
        return _am->deleteResource(req);
    return _am->sendCustomRequest(req, verb, data);
}

// Qt does not take ownership of the multipart body; it has to live until the reply has finished.
QNetworkReply *Account::sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QHttpMultiPart *data)
{
    req.setUrl(url);
    prepareRequest(req);
    if (verb == "PUT")
        return _am->put(req, data);
    if (verb == "POST")
        return _am->post(req, data);
    return _am->sendCustomRequest(req, verb, data);
}

// The request is already started when the job is returned, so the caller should connect to its
// signals before going back to the event loop.
SimpleNetworkJob *Account::sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *data)
{
    auto *job = new SimpleNetworkJob(sharedFromThis());
    job->startRequest(verb, url, req, data);
    return job;
}

void Account::handleInvalidCredentials()
{
    // Reading the keychain is asynchronous: invalidCredentials goes out first, and the password
    // follows later through appPasswordRetrieved.
    retrieveAppPassword();
    emit invalidCredentials();
}

void Account::setSslConfiguration(const QSslConfiguration &config)
{
    _sslConfiguration = config;
}

QSslConfiguration Account::getOrCreateSslConfig()
{
    // A configuration set from outside wins. Otherwise a fresh one is built on each call and not
    // stored, so a change of Qt's default configuration still takes effect.
    if (!_sslConfiguration.isNull())
        return _sslConfiguration;

    QSslConfiguration sslConfig = QSslConfiguration::defaultConfiguration();
    // The options are named for switching things off, so false switches session tickets, sharing
    // and persistence on. Later connections can then resume a TLS session and skip part of the
    // handshake.
    sslConfig.setSslOption(QSsl::SslOptionDisableSessionTickets, false);
    sslConfig.setSslOption(QSsl::SslOptionDisableSessionSharing, false);
    sslConfig.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
    sslConfig.setOcspStaplingEnabled(Theme::instance()->enableStaplingOCSP());
    return sslConfig;
}

void Account::setSslErrorHandler(AbstractSslErrorHandler *handler)
{
    if (handler == _sslErrorHandler.data())
        return;
    _sslErrorHandler.reset(handler);
}

void Account::setApprovedCerts(const QList<QSslCertificate> certs)
{
    _approvedCerts = certs;
}

// Adds to the list without looking for duplicates, whereas setApprovedCerts replaces it.
void Account::addApprovedCerts(const QList<QSslCertificate> certs)
{
    _approvedCerts += certs;
}

void Account::resetRejectedCertificates()
{
    // After this the error handler is asked again about certificates that had been refused.
    _rejectedCertificates.clear();
}

void Account::slotHandleSslErrors(QNetworkReply *reply, QList<QSslError> errors)
{
    // Has to stay a named local: its destructor restarts the job's timers, and that must not
    // happen before the handler has answered.
    ReplyTimerPause pause(reply);

    QString out;
    QDebug(&out) << "SSL-Errors happened for url " << reply->url().toString(QUrl::RemoveUserInfo);
    for (const auto &error : qAsConst(errors)) {
        QDebug(&out) << "\tError in " << error.certificate() << ":" << error.errorString() << "(" << error.error() << ")"
                     << "\n";
    }
    qCInfo(lcAccount) << "ssl errors" << out << reply->sslConfiguration().peerCertificateChain();

    // One certificate not refused before is enough to ask again. With errors for a refused A and a
    // new B, the handler gets both errors.
    bool allPreviouslyRejected = true;
    for (const auto &error : qAsConst(errors)) {
        if (!_rejectedCertificates.contains(error.certificate()))
            allPreviouslyRejected = false;
    }
    // An empty list counts as "all rejected": there is nothing to accept.
    if (allPreviouslyRejected) {
        qCInfo(lcAccount) << out << "Certs not trusted by user decision, returning.";
        return;
    }

    if (!_sslErrorHandler) {
        qCWarning(lcAccount) << out << "called without valid SSL error handler for account" << url();
        return;
    }

    // The handler may ask the user; keep what we need alive meanwhile.
    QSharedPointer<QNetworkAccessManager> qnam(_am);
    // The reply is only watched, not kept: if it is deleted while the handler waits for an answer,
    // the pointer turns null and nothing more is done with it.
    QPointer<QNetworkReply> guardedReply(reply);
    QList<QSslCertificate> approvedCerts;
    if (_sslErrorHandler->handleErrors(errors, reply->sslConfiguration(), &approvedCerts, sharedFromThis())) {
        if (!guardedReply)
            return;
        // A handler may accept without naming certificates. The errors are then ignored for this
        // reply only, and nothing is stored or saved.
        if (!approvedCerts.isEmpty()) {
            addApprovedCerts(approvedCerts);
            emit wantsAccountSaved(this);
            qCInfo(lcAccount) << out << "Certs are known and trusted! This is not an actual error.";
        }
        guardedReply->ignoreSslErrors(errors);
    } else {
        if (!guardedReply)
            return;
        // Each refused certificate is remembered once, so that later replies with the same ones
        // fail without another question. Not calling ignoreSslErrors is what makes this reply
        // fail.
        for (const auto &error : qAsConst(errors)) {
            if (!_rejectedCertificates.contains(error.certificate()))
                _rejectedCertificates.append(error.certificate());
        }
    }
}

QString Account::serverVersion() const
{
    return _serverVersion;
}

void Account::setServerVersion(const QString &version)
{
    if (version == _serverVersion)
        return;
    const auto oldServerVersion = _serverVersion;
    _serverVersion = version;
    emit serverVersionChanged(this, oldServerVersion, version);
}

int Account::makeServerVersion(int majorVersion, int minorVersion, int patchVersion)
{
    // Packs the parts so that versions compare as plain numbers: 24.0.5 becomes 24 * 65536 + 0 *
    // 256 + 5 = 1572869. Minor and patch must stay below 256, or they would spill into the part
    // above.
    return (majorVersion << 16) + (minorVersion << 8) + patchVersion;
}

int Account::serverVersionInt() const
{
    if (_serverVersion.isEmpty())
        return 0;
    const auto components = _serverVersion.split(QLatin1Char('.'));
    auto part = [&components](int i) { return i < components.size() ? components.at(i).toInt() : 0; };
    return makeServerVersion(part(0), part(1), part(2));
}

bool Account::serverVersionUnsupported() const
{
    // Version 0 means not known yet, which is not reported as unsupported.
    const int version = serverVersionInt();
    return version != 0 && version < makeServerVersion(16, 0, 0);
}

bool Account::isUsernamePrefillSupported() const
{
    // An unknown version is 0 and so gives false here, as in the checksum check below.
    return serverVersionInt() >= makeServerVersion(24, 0, 0);
}

bool Account::isChecksumRecalculateRequestSupported() const
{
    return serverVersionInt() >= makeServerVersion(24, 0, 0);
}

int Account::checksumRecalculateServerVersionMinSupportedMajor() const
{
    // Has to name the same major version that isChecksumRecalculateRequestSupported compares with.
    return 24;
}

bool Account::secureFileDropSupported() const
{
    const int version = serverVersionInt();
    // Here an unknown version counts as supported, unlike in the two checks above.
    return version == 0 || version >= makeServerVersion(26, 0, 0);
}

const Capabilities &Account::capabilities() const
{
    return _capabilities;
}

void Account::setCapabilities(const QVariantMap &caps)
{
    _capabilities = Capabilities(caps);
    // Sent before the connector is rebuilt, so slots connected directly still see the former
    // status connector.
    emit capabilitiesChanged();
    setupUserStatusConnector();
    trySetupPushNotifications();
}

QColor Account::headerColor() const
{
    const auto serverColor = _capabilities.serverColor();
    return serverColor.isValid() ? serverColor : Theme::instance()->defaultColor();
}

QColor Account::headerTextColor() const
{
    const auto textColor = _capabilities.serverTextColor();
    if (textColor.isValid())
        return textColor;
    // Without the server's word the text is white, unless the header is
    // light (the default white before the server's theming is known), where
    // white text could not be read at all.
    return Theme::isDarkColor(headerColor()) ? QColor(255, 255, 255, 255) : QColor(0, 0, 0, 255);
}

QColor Account::accentColor() const
{
    const QColor color = headerColor();
    if (Theme::isDarkColor(color))
        return color;
    // Lightens or strengthens the darkening by how light the colour is. At darkness 0.25 the
    // factor is 6 and darker gets 36 + 125 = 161, which divides the brightness by 1.61; at
    // darkness 0 it is 8, giving 189.
    const int factor = static_cast<int>((1.0 - Theme::getColorDarkness(color)) * 8.0);
    return color.darker(factor * factor + 125);
}

void Account::writeAppPasswordOnce(QString appPassword)
{
    // Without an account id or a password nothing is stored, and the attempt stays open for a
    // later call.
    if (_wroteAppPassword || id().isEmpty() || appPassword.isEmpty())
        return;

    const QString kck = appPasswordKeychainKey(*this, davUser());

    auto *job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    // Without a usable keychain the job fails instead of writing the password to plain settings.
    job->setInsecureFallback(false);
    job->setKey(kck);
    // The app password is text; it is stored and read back as UTF-8.
    job->setBinaryData(appPassword.toUtf8());
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        if (incoming->error() == QKeychain::NoError)
            qCInfo(lcAccount) << "appPassword stored in keychain";
        else
            qCWarning(lcAccount) << "Unable to store appPassword in keychain" << incoming->errorString();
        // Set after a failure as well, so there is no further attempt until deleteAppPassword has
        // cleared the flag.
        _wroteAppPassword = true;
    });
    job->start();
}

void Account::retrieveAppPassword()
{
    const QString kck = appPasswordKeychainKey(*this, _credentials ? _credentials->user() : QString());

    auto *job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(kck);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        auto *readJob = qobject_cast<QKeychain::ReadPasswordJob *>(incoming);
        // Stays empty when the entry is missing, empty or unreadable. The signal is emitted all
        // the same, so a listener gets an answer in each case.
        QString pwd;
        if (readJob && readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty())
            pwd = QString::fromUtf8(readJob->binaryData());
        emit appPasswordRetrieved(pwd);
    });
    job->start();
}

void Account::deleteAppPassword()
{
    const QString kck = appPasswordKeychainKey(*this, _credentials ? _credentials->user() : QString());

    if (kck.isEmpty()) {
        qCDebug(lcAccount) << "appPassword is empty";
        return;
    }

    auto *job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(kck);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        if (incoming->error() == QKeychain::NoError)
            qCInfo(lcAccount) << "appPassword deleted from keychain";
        else if (incoming->error() == QKeychain::EntryNotFound)
            qCInfo(lcAccount) << "no appPassword entry found";
        else
            qCWarning(lcAccount) << "Unable to delete appPassword from keychain" << incoming->errorString();
        // Cleared whatever the outcome, which lets writeAppPasswordOnce store a password again.
        _wroteAppPassword = false;
    });
    job->start();
}

void Account::deleteAppToken()
{
    // The revocation endpoint lives beside the DAV tree, under the account
    // URL; it is an OCS call and says so.
    QNetworkRequest req;
    req.setRawHeader(QByteArrayLiteral("OCS-APIREQUEST"), QByteArrayLiteral("true"));
    const QUrl tokenUrl = Utility::concatUrlPath(url(), QStringLiteral("/ocs/v2.php/core/apppassword"));
    auto *job = new SimpleNetworkJob(sharedFromThis());
    // Worked out now and captured by value, because the credentials may have changed when the
    // reply arrives. displayName asserts that there are credentials, hence the choice.
    const QString name = _credentials ? displayName() : userIdAtHostWithPort();
    connect(job, &SimpleNetworkJob::finishedSignal, this, [name](QNetworkReply *reply) {
        const int httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (httpCode == 200)
            qCInfo(lcAccount) << "AppToken for user: " << name << " has been removed.";
        else
            qCWarning(lcAccount) << "AppToken remove failed for user: " << name << " with code: " << httpCode;
    });
    job->startRequest(QByteArrayLiteral("DELETE"), tokenUrl, req);
}

void Account::fetchDirectEditors(const QUrl &directEditingURL, const QString &directEditingETag)
{
    // Both arguments only tell whether the server offers direct editing; the request itself goes
    // to the fixed path below.
    if (directEditingURL.isEmpty() || directEditingETag.isEmpty())
        return;

    auto *job = new JsonApiJob(sharedFromThis(), QStringLiteral("ocs/v2.php/apps/files/api/v1/directEditing"), this);
    connect(job, &JsonApiJob::jsonReceived, this, &Account::slotDirectEditingRecieved);
    job->start();
}

void Account::slotDirectEditingRecieved(const QJsonDocument &json)
{
    // A missing or mistyped level yields an empty object in Qt's JSON classes, so an unexpected
    // answer ends in a loop that does not run.
    const auto data = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
    const auto editors = data.value(QStringLiteral("editors")).toObject();

    for (auto it = editors.constBegin(); it != editors.constEnd(); ++it) {
        const auto editor = it.value().toObject();
        const QString id = editor.value(QStringLiteral("id")).toString();
        const QString name = editor.value(QStringLiteral("name")).toString();
        if (id.isEmpty() || name.isEmpty())
            continue;

        // The account is the parent, so the editor lives as long as the account does.
        auto *directEditor = new DirectEditor(id, name, this);
        for (const auto &mimeType : editor.value(QStringLiteral("mimetypes")).toArray())
            directEditor->addMimetype(mimeType.toString().toLatin1());
        for (const auto &mimeType : editor.value(QStringLiteral("optionalMimetypes")).toArray())
            directEditor->addOptionalMimetype(mimeType.toString().toLatin1());
        _capabilities.addDirectEditor(directEditor);
    }
}

ClientSideEncryption *Account::e2e()
{
    // Points at a member: callers must not delete it, and it is valid only as long as the account.
    return &_e2e;
}

// Registers the object that works under the folder's lock. A second call for the same folder
// replaces the holder, and the entry reads as not held once the holder is destroyed.
void Account::holdE2eFolderLock(const QByteArray &folderId, QObject *holder)
{
    _heldE2eFolderLocks.insert(folderId, holder);
}

void Account::releaseE2eFolderLock(const QByteArray &folderId)
{
    _heldE2eFolderLocks.remove(folderId);
}

bool Account::holdsE2eFolderLock(const QByteArray &folderId) const
{
    // A holder that is gone no longer works under the lock: the lock was
    // left behind, and a run may release it.
    return !_heldE2eFolderLocks.value(folderId).isNull();
}

bool Account::askUserForMnemonic() const
{
    return _askUserForMnemonic;
}

void Account::setAskUserForMnemonic(bool ask)
{
    _askUserForMnemonic = ask;
    emit askUserForMnemonicChanged();
}

bool Account::shouldSkipE2eeMetadataChecksumValidation() const
{
    return false;
}

void Account::resetShouldSkipE2eeMetadataChecksumValidation()
{
    _skipE2eeMetadataChecksumValidation = false;
    emit wantsAccountSaved(this);
}

SyncFileItem::LockStatus Account::fileLockStatus(SyncJournalDb *const journal, const QString &folderRelativeFile) const
{
    SyncJournalFileRecord record;
    // A path the journal does not know, or a failed lookup, counts as unlocked.
    if (journal->getFileRecord(folderRelativeFile, &record) && record._lockstate._locked)
        return SyncFileItem::LockStatus::LockedItem;
    return SyncFileItem::LockStatus::UnlockedItem;
}

bool Account::fileCanBeUnlocked(SyncJournalDb *const journal, const QString &folderRelativeFile) const
{
    SyncJournalFileRecord record;
    // A path the journal does not know has no lock to lift.
    if (!journal->getFileRecord(folderRelativeFile, &record) || !record.isValid())
        return false;
    // The lock must be one set by a user and belong to this account's user id; a lock of another
    // kind cannot be lifted here even if the owner matches.
    return record._lockstate._lockOwnerType == static_cast<qint64>(SyncFileItem::LockOwnerType::UserLock)
        && record._lockstate._lockOwnerId == davUser();
}

PushNotifications *Account::pushNotifications() const
{
    return _pushNotifications;
}

void Account::trySetupPushNotifications()
{
    // This call replaces a pending retry. Without the capability the timer then stays stopped
    // until new capabilities or credentials lead here again.
    _pushNotificationsReconnectTimer.stop();
    if (!_capabilities.availablePushNotifications())
        return;

    qCInfo(lcAccount) << "Try to setup push notifications";

    // The object and its connections are made once and reused by each retry; connecting again
    // would make the handlers run several times.
    if (!_pushNotifications) {
        _pushNotifications = new PushNotifications(this, this);

        connect(_pushNotifications, &PushNotifications::ready, this, [this]() {
            _pushNotificationsReconnectTimer.stop();
            emit pushNotificationsReady(this);
        });

        const auto disablePushNotifications = [this]() {
            qCInfo(lcAccount) << "Disable push notifications object because authentication failed or connection lost";
            if (!_pushNotifications)
                return;
            if (!_pushNotifications->isReady())
                emit pushNotificationsDisabled(this);
            // A running timer is left alone, so that several failures in a row do not keep pushing
            // the next attempt back.
            if (!_pushNotificationsReconnectTimer.isActive())
                _pushNotificationsReconnectTimer.start();
        };

        connect(_pushNotifications, &PushNotifications::connectionLost, this, disablePushNotifications);
        connect(_pushNotifications, &PushNotifications::authenticationFailed, this, disablePushNotifications);
    }
    // Opens the channel, or closes and opens one that is already up.
    _pushNotifications->setup();
}

void Account::setPushNotificationsReconnectInterval(int interval)
{
    // On a running timer Qt starts the wait anew with the new interval.
    _pushNotificationsReconnectTimer.setInterval(interval);
}

std::shared_ptr<UserStatusConnector> Account::userStatusConnector() const
{
    return _userStatusConnector;
}

void Account::setupUserStatusConnector()
{
    // Replaces the former connector. Whoever still holds that one through its shared pointer keeps
    // it alive but has to ask again for the current one.
    _userStatusConnector = std::make_shared<OcsUserStatusConnector>(sharedFromThis());
    connect(_userStatusConnector.get(), &UserStatusConnector::userStatusFetched, this,
        [this](const UserStatus &) { emit userStatusChanged(); });
    connect(_userStatusConnector.get(), &UserStatusConnector::serverUserStatusChanged, this,
        &Account::serverUserStatusChanged);
    connect(_userStatusConnector.get(), &UserStatusConnector::messageCleared, this,
        [this] { emit userStatusChanged(); });

    // Comes after the connections, so that the first answer is already reported through
    // userStatusChanged.
    _userStatusConnector->fetchUserStatus();
}

void Account::setLockFileState(const QString &serverRelativePath, SyncJournalDb *const journal,
    const SyncFileItem::LockStatus lockStatus, const QString &localSyncPath,
    const std::optional<LocalTree::RootPtr> &localRoot)
{
    auto job = std::make_unique<LockFileJob>(sharedFromThis(), journal, serverRelativePath, lockStatus, nullptr,
        localSyncPath);
    if (localRoot)
        job->setLocalRoot(*localRoot);
    connect(job.get(), &LockFileJob::finishedWithoutError, this, [this]() { emit lockFileSuccess(); });
    connect(job.get(), &LockFileJob::finishedWithError, this,
        [lockStatus, serverRelativePath, this](const int httpErrorCode, const QString &errorString,
            const QString &lockOwnerName) {
            // Drops the leading slash for display: "/a/b.txt" becomes "a/b.txt". The path passed
            // in therefore has to start with one.
            const QString path = serverRelativePath.mid(1);
            QString errorMessage;
            // Tested before the kind of operation, so a file locked by someone else gives the same
            // message for locking and unlocking.
            if (httpErrorCode == LockFileJob::LOCKED_HTTP_ERROR_CODE) {
                errorMessage = tr("File %1 is already locked by %2.").arg(path, lockOwnerName);
            } else if (lockStatus == SyncFileItem::LockStatus::LockedItem) {
                errorMessage = tr("Lock operation on %1 failed with error %2").arg(path, errorString);
            } else {
                errorMessage = tr("Unlock operation on %1 failed with error %2").arg(path, errorString);
            }
            emit lockFileError(errorMessage);
        });
    job->start();
    // The pointer guarded the job only up to its start; from here the running job is on its own
    // and must not be deleted by this scope.
    static_cast<void>(job.release());
}

void Account::slotCredentialsFetched()
{
    if (!_davUser.isEmpty()) {
        qCDebug(lcAccount) << "User id already fetched.";
        emit credentialsFetched(_credentials.data());
        return;
    }

    qCDebug(lcAccount) << "User id not set. Fetch it.";
    auto *job = new JsonApiJob(sharedFromThis(), QStringLiteral("/ocs/v1.php/cloud/user"));
    connect(job, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &json, int statusCode) {
        // In version 1 of the OCS API, 100 is the code for success, carried in the body; it is not
        // an HTTP status.
        if (statusCode == 100) {
            const auto objData = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
            setDavUser(objData.value(QStringLiteral("id")).toString());
        } else {
            qCWarning(lcAccount) << "Could not fetch user id. Login will probably not work.";
        }
        // Emitted for either status, so the login goes on without a user id too; davUser then
        // falls back to the login name.
        emit credentialsFetched(_credentials.data());
    });
    job->start();
}

void Account::slotCredentialsAsked()
{
    emit credentialsAsked(_credentials.data());
}

}
