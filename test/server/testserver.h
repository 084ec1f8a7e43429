#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QRegularExpression>
#include <QUrl>
#include <QVector>

#include <memory>

#include "activityapi.h"
#include "e2eapi.h"
#include "editlocallyapi.h"
#include "loginflowapi.h"
#include "shellapi.h"
#include "oauth2tokens.h"
#include "serverexchange.h"
#include "parvexapi.h"
#include "searchapi.h"
#include "sharingapi.h"
#include "userstatusapi.h"

class QFile;
class QFileDevice;

// The Skarvelin test server's protocol: status, OCS and WebDAV answered from
// per-user file trees, with fault injection and a request log. It knows no
// sockets: the in-process access manager and the HTTP front end both turn
// their requests into ServerRequest and send back the ServerResponse. Lives
// on one thread (the one of its front ends).
namespace VYC {

class DavTree;
struct DavNode;

// Answers requests that match instead of the normal handling, or delays,
// drops or stalls them. Applies to `times` requests (-1: every one).
struct FaultRule
{
    QByteArray method; // empty: any method
    QRegularExpression path; // matched against the decoded path, without the query
    int status = 0; // 0: handled normally (after the transport fault)
    QByteArray body; // empty: the server's own error document for the status
    HeaderList headers;
    TransportFault transport;
    int times = -1;

    // Command-line form: "METHOD REGEX [status=N] [body=TEXT] [bodyfile=PATH] [header=Name:Value]
    // [delay=MS] [drop=BYTES] [stall] [hold] [truncate=BYTES] [pad=BYTES] [nolength]
    // [chunked] [gzip] [trickle=MS] [rate=BYTES]
    // [dropheader=Name] [reason=TEXT] [times=N]"; METHOD "*" matches
    // any; TEXT is percent-decoded, so that it can hold spaces.
    static bool parse(const QString &spec, FaultRule *rule, QString *error);
};

struct LoggedRequest
{
    QDateTime time;
    QByteArray method;
    QString path; // decoded
    QByteArray target; // path and query as sent, percent-encoded
    QByteArray query;
    HeaderList headers; // credentials redacted
    QByteArray body; // the first 64 KiB
    QString user; // authenticated user, empty when none
    int status = 0;

    QByteArray header(const QByteArray &name) const { return headerValue(headers, name); }
    bool hasHeader(const QByteArray &name) const { return findHeader(headers, name) != nullptr; }
};

// One uploaded chunk: small bodies as bytes, large ones in the file the
// front end spooled them to, so assembling never holds them in memory.
struct StoredChunk
{
    QByteArray data;
    QSharedPointer<QIODevice> file;
    qint64 size = 0;
};

class RunningSha1;

class TestServer : public QObject
{
    Q_OBJECT
public:
    explicit TestServer(QObject *parent = nullptr);
    ~TestServer() override;

    // Users added after this keep their files under dir/NAME/ with metadata
    // beside them; before, files live in memory.
    bool setDataDirectory(const QString &dir, QString *error);
    bool addUser(const QString &name, const QString &password, const QString &displayName = QString());
    void addAppPassword(const QString &user, const QString &appPassword);
    // The answer of "/index.php/core/wipe/check" for an app password; an
    // app password without an order is answered "no wipe", an unknown token
    // with an error. Tokens reported through "/wipe/success" are listed.
    void setWipeOrder(const QString &appPassword, bool wipe) { _wipeOrders.insert(appPassword, wipe); }
    QStringList wipedTokens() const { return _wipedTokens; }
    DavTree *files(const QString &user) const;
    // The users in name order, and the name a user is shown with.
    QStringList userNames() const;
    QString displayName(const QString &user) const;
    void setDisplayName(const QString &user, const QString &displayName);
    // The quota cloud/user reports: total in bytes, or 0, -1 (unknown), -2,
    // -3 (unlimited); used < 0 reports the size of the user's files.
    void setQuota(const QString &user, qint64 used, qint64 total);

    // How the server wants browsers and clients to log in. Basic: every
    // unauthenticated request gets 401 "Basic". BrowserLogin: the base URL
    // sends browsers to the login page (302), as a current server does.
    // OAuth2: as BrowserLogin, and an unauthenticated PROPFIND gets 401 with
    // a "Bearer" challenge. Basic authentication is accepted in every mode.
    enum class LoginMethod { Basic, BrowserLogin, OAuth2 };
    void setLoginMethod(LoginMethod method) { _loginMethod = method; }
    static bool parseLoginMethod(const QString &name, LoginMethod *method);
    // The server answers below this path ("/skarvelin"): requests there are
    // handled without it, and links in their answers carry it; all others
    // get 404 unless the prefix is not required, then they are handled as
    // they are (a server reachable at both addresses). Fault rules see the
    // path as sent, before the prefix is taken off.
    void setPathPrefix(const QString &prefix, bool required = true)
    {
        _pathPrefix = prefix;
        _pathPrefixRequired = required;
    }
    // Every answer carries "Strict-Transport-Security".
    void setStrictTransportSecurity(bool on) { _strictTransportSecurity = on; }

    // status.php switches
    void setMaintenance(bool on) { _maintenance = on; }
    void setVersion(const QString &version, const QString &versionString = QString());
    QString version() const { return _version; }

    // The capabilities answered by OCS cloud/capabilities.
    QJsonObject capabilities() const { return _capabilities; }
    void setCapabilities(const QJsonObject &caps) { _capabilities = caps; }
    void mergeCapabilities(const QJsonObject &overrides);
    static QJsonObject defaultCapabilities();
    void setDataFingerprint(const QByteArray &fingerprint) { _dataFingerprint = fingerprint; }

    // The navigation apps of OCS core/navigation/apps: objects with "id",
    // "name", "href" and "icon", links relative to the server ("absolute"
    // puts the address the client used in front). The ETag follows the list.
    QJsonArray navigationApps() const { return _navigationApps; }
    void setNavigationApps(const QJsonArray &apps) { _navigationApps = apps; }
    static QJsonArray defaultNavigationApps();

    // The user's avatar picture (PNG or any image Qt reads); none: 404. A
    // picture larger than the size a request asks for is answered in that size.
    void setAvatar(const QString &user, const QByteArray &image) { _avatars.insert(user, image); }
    // A PNG like the picture a server makes for a user who set none: a
    // head-and-shoulders figure on a colour of the user's own.
    static QByteArray generatedAvatar(const QString &user, int size = 128);

    // The user-status API of OCS apps/user_status, answered only while the
    // capabilities enable "user_status". setUserStatus replaces keys of the
    // user's status ("status", "icon", "message", ...); without any the user
    // is "online" without a message.
    void setUserStatus(const QString &user, const QJsonObject &status) { _userStatusApi->setStatus(user, status); }
    UserStatusApi &userStatusApi() { return *_userStatusApi; }
    static QJsonObject userStatusCapability(bool enabled = true, bool supportsEmoji = true);

    // The group folders' mount points the user can reach, answered by
    // "/index.php/apps/groupfolders/folders" while the capabilities announce
    // "groupfolders"; otherwise that path is unknown (404).
    void setGroupFolders(const QString &user, const QStringList &mountPoints) { _groupFolders.insert(user, mountPoints); }
    static QJsonObject groupFoldersCapability();

    // Uploads (PUT and the assembling MOVE) answer 202 and report their
    // result through the job-status location; the first `pendingPolls`
    // polls say "started".
    void setAsyncUploads(bool on, int pendingPolls = 1)
    {
        _asyncUploads = on;
        _asyncPendingPolls = pendingPolls;
    }
    void setLockTimeout(qint64 seconds) { _lockTimeout = seconds; }
    // The push channel's address, announced in the capabilities.
    void setPushEndpoint(const QUrl &url) { _pushEndpoint = url; }
    bool checkPassword(const QString &user, const QString &password) const;
    // OAuth2 tokens: the token endpoint and "Authorization: Bearer".
    OAuth2Tokens &oauth2() { return _oauth2; }

    // The client update endpoint "/client/" (any query; no login): answers
    // the configured XML document, text that is no XML, or nothing at all.
    // Installers are served at "/client/download/NAME"; with a redirect
    // base set, those answer 302 to the same path on that base instead.
    enum class UpdateAnswer { Document, Unparsable, Stall };
    void setUpdateDocument(const QByteArray &xml) { _updateDocument = xml; }
    void setUpdateAnswer(UpdateAnswer answer) { _updateAnswer = answer; }
    void setUpdateDownload(const QString &name, const QByteArray &content) { _updateDownloads.insert(name, content); }
    void setUpdateDownloadRedirect(const QUrl &base) { _updateDownloadRedirect = base; }

    // Rules with the method "BULKFILE" match the X-File-Path of a bulk
    // upload part and fail only that file, with the rule's body as message.
    void addFault(const FaultRule &rule) { _faults.append(rule); }

    void clearFaults() { _faults.clear(); }
    // Lets every request a "hold" rule keeps waiting be answered now, or
    // only those whose decoded path matches; the others keep waiting. A
    // request that comes later waits for the next release: a test releases
    // once heldCount() shows the ones it means are waiting.
    void releaseHeld(const QRegularExpression &path = QRegularExpression());
    // The requests a "hold" rule keeps waiting, all or those whose decoded
    // path matches.
    int heldCount(const QRegularExpression &path = QRegularExpression()) const;

    // End-to-end encryption: keys, metadata, folder locks and their switches.
    E2eApi &e2eApi() { return *_e2eApi; }
    // Previews and direct editors; editors set here are also listed in the
    // capabilities.
    ShellApi &shellApi() { return _shellApi; }
    // Shares, groups and the recipient search.
    SharingApi &sharingApi() { return *_sharingApi; }
    SearchApi &searchApi() { return *_searchApi; }
    ParvexApi &parvexApi() { return *_parvexApi; }

    // Activities and notifications of the users, and notification action links.
    ActivityApi &activityApi() { return *_activityApi; }
    // A chat message from `from` in the conversation `room`, and the
    // notification of it that `to` gets, naming the sender (whose avatar the
    // client shows with it). The message's id.
    qint64 addChatMessageNotification(const QString &to, const QString &from, const QString &room, const QString &message);
    // Tokens of edit-locally requests, each good for one check.
    EditLocallyApi &editLocallyApi() { return _editLocallyApi; }

    // Login Flow v2 and the web login, with their switches.
    LoginFlowApi &loginFlow() { return *_loginFlow; }
    // The user's app passwords stop working (the user revoked them).
    void revokeAppPasswords(const QString &user);
    QStringList appPasswords(const QString &user) const { return _users.value(user).appPasswords; }

    QVector<LoggedRequest> requestLog() const { return _log; }
    void clearRequestLog() { _log.clear(); }
    bool setLogFile(const QString &path, QString *error);

    // Front ends call these in turn: the transport fault first (before the
    // request is handled), then handle().
    TransportFault transportFault(const ServerRequest &request);
    ServerResponse handle(const ServerRequest &request);

signals:
    void requestHandled(const VYC::LoggedRequest &entry);
    // The held request with this id goes on (releaseHeld).
    void heldReleased(int holdId);
    void filesChanged(const QString &user);

private:
    // The decoded paths of the held requests, by their hold id.
    QMap<int, QString> _held;
    int _lastHoldId = 0;
    TransportFault held(TransportFault fault, const QString &path);

    struct User
    {
        QString password;
        QString displayName;
        qint64 quotaUsed = -1;
        qint64 quotaTotal = -3;
        QStringList appPasswords;
        std::shared_ptr<DavTree> tree;
    };
    struct Context;
    struct ChunkedUpload
    {
        int expectedChunks = 0; // first protocol: the count in the chunk names
        QMap<QString, StoredChunk> chunks; // by name
        QMap<QByteArray, QByteArray> headers; // remembered from the chunk requests
        std::shared_ptr<RunningSha1> sha1; // NG: over the chunks so far, while they come in order
    };
    struct AsyncJob
    {
        QString user;
        int pendingPolls = 0;
        QJsonObject result;
    };

    ServerResponse dispatch(Context &ctx);
    ServerResponse handleWipe(Context &ctx);
    ServerResponse handleStatus(Context &ctx);
    ServerResponse handleLoginPage(Context &ctx);
    ServerResponse handleAvatar(Context &ctx, const QString &user, int size);
    static ServerResponse appIcon();
    ServerResponse handleGroupFolders(Context &ctx);
    ServerResponse handleOcs(Context &ctx, const QString &apiPath, bool v2);
    ServerResponse handleDav(Context &ctx, DavTree *tree, const QString &base, const QString &relPath);
    void recordFileActivity(const Context &ctx, const ServerResponse &response);

    ServerResponse davPropfind(Context &ctx, DavTree *tree, DavNode *node, const QString &base);
    ServerResponse davProppatch(Context &ctx, DavTree *tree, DavNode *node, const QString &base);
    ServerResponse davGet(Context &ctx, DavTree *tree, DavNode *node, bool headOnly);
    // Changes inside an encrypted folder that is locked need the lock's
    // token in "e2e-token"; true when `relPath`'s folder is such a folder and
    // the request does not carry its token.
    bool lacksE2eToken(const Context &ctx, DavTree *tree, const QString &relPath) const;
    ServerResponse davPut(Context &ctx, DavTree *tree, const QString &relPath);
    ServerResponse davMkcol(Context &ctx, DavTree *tree, const QString &relPath);
    ServerResponse davDelete(Context &ctx, DavTree *tree, DavNode *node);
    ServerResponse davMoveCopy(Context &ctx, DavTree *tree, DavNode *node, const QString &base, bool isMove);
    ServerResponse davPatch(Context &ctx, DavTree *tree, DavNode *node);
    ServerResponse davLock(Context &ctx, DavTree *tree, DavNode *node, bool lock);
    // wholeFile, when given, is an open file holding exactly what content
    // reads; a disk tree links it into place instead of copying content.
    ServerResponse storeFile(Context &ctx, DavTree *tree, const QString &rel, QIODevice *content, const HeaderList &headers,
        QFileDevice *wholeFile = nullptr, RunningSha1 *knownSha1 = nullptr);
    ServerResponse storeFileContent(Context &ctx, DavTree *tree, const QString &rel, QIODevice *content, const HeaderList &headers,
        QFileDevice *wholeFile, RunningSha1 *knownSha1);
    ServerResponse maybeAsync(Context &ctx, const ServerResponse &done);
    ServerResponse handleJobStatus(Context &ctx, const QString &rest);
    ServerResponse handleUploads(Context &ctx, DavTree *tree, const QString &rest);
    ServerResponse handleBulk(Context &ctx, DavTree *tree);
    bool capabilityAtLeast(const QString &section, const QString &key, const QString &version = QStringLiteral("1.0")) const;

    QString authenticate(const ServerRequest &request, bool *appPassword) const;
    ServerResponse handleUpdate(Context &ctx);
    void record(const Context &ctx, const ServerResponse &response);

    QHash<QString, User> _users;
    bool _pathPrefixRequired = true;
    QString _dataDir;
    QString _instanceId;
    bool _maintenance = false;
    LoginMethod _loginMethod = LoginMethod::Basic;
    QString _pathPrefix;
    bool _strictTransportSecurity = false;
    QHash<QString, bool> _wipeOrders;
    QStringList _wipedTokens;
    QString _version;
    QString _versionString;
    QJsonObject _capabilities;
    QJsonArray _navigationApps;
    QHash<QString, QByteArray> _avatars;
    QHash<QString, QStringList> _groupFolders;
    QByteArray _dataFingerprint;
    OAuth2Tokens _oauth2;
    QVector<FaultRule> _faults;
    QVector<LoggedRequest> _log;
    std::unique_ptr<QFile> _logFile;
    QHash<QString, ChunkedUpload> _uploads; // "v1:user:path:transfer" or "ng:user/id"
    QHash<QString, AsyncJob> _asyncJobs;
    quint64 _lastAsyncJob = 0;
    bool _asyncUploads = false;
    int _asyncPendingPolls = 1;
    qint64 _lockTimeout = 1800;
    QUrl _pushEndpoint;
    QByteArray _updateDocument;
    UpdateAnswer _updateAnswer = UpdateAnswer::Document;
    QHash<QString, QByteArray> _updateDownloads;
    QUrl _updateDownloadRedirect;
    std::unique_ptr<E2eApi> _e2eApi;
    ShellApi _shellApi;
    std::unique_ptr<SharingApi> _sharingApi;
    std::unique_ptr<UserStatusApi> _userStatusApi;
    std::unique_ptr<SearchApi> _searchApi;
    std::unique_ptr<ParvexApi> _parvexApi;
    std::unique_ptr<ActivityApi> _activityApi;
    std::unique_ptr<LoginFlowApi> _loginFlow;
    EditLocallyApi _editLocallyApi;
};

// Standard error documents, for fault rules and tests.
QByteArray davErrorBody(const QByteArray &exception, const QString &message);
QByteArray defaultErrorBody(int status);

} // namespace VYC

Q_DECLARE_METATYPE(VYC::LoggedRequest)
