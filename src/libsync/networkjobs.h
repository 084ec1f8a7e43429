#pragma once

#include <QHash>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkRequest>
#include <QUrlQuery>
#include <QVariantMap>

#include <functional>
#include <vector>

#include "abstractnetworkjob.h"
#include "result.h"
#include "syncexport.h"

class QDomDocument;

namespace VYC {

// The error side of a job result: the HTTP status and the job's error text.
struct HttpError
{
    int code; // HTTP error code
    QString message;
};

template <typename T>
using HttpResult = Result<T, HttpError>;

// What a listing learns about each entry besides its property map.
struct ExtraFolderInfo
{
    QByteArray fileId;
    qint64 size = -1;
};

// What one listing held, in the order the parser reported it.
struct ParsedListing
{
    struct Entry
    {
        QString href;
        QMap<QString, QString> properties;
        bool refused = false;
    };
    bool ok = false;
    std::vector<Entry> entries;
    QStringList subfolders;
    QHash<QString, ExtraFolderInfo> extraFolderInfos;
};

// Reads one multistatus reply of a directory listing in a single streaming
// pass and reports entry by entry. LsColJob runs it on a worker thread.
class SYNC_EXPORT LsColXMLParser : public QObject
{
    Q_OBJECT
public:
    LsColXMLParser();

    // What parse() reports goes into the listing as well.
    void collect(ParsedListing *listing);

    // True when the body was a complete multistatus document. An entry
    // that is neither the listed directory nor one of its direct children
    // is left out and reported through directoryListingRefused.
    bool parse(const QByteArray &xml, QHash<QString, ExtraFolderInfo> *sizes, const QString &expectedPath);

signals:
    void directoryListingSubfolders(const QStringList &items);
    void directoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    // The decoded href of a refused entry, relative to the listed directory
    // when it starts below it.
    void directoryListingRefused(const QString &href);
    void finishedWithError(QNetworkReply *reply);
    void finishedWithoutError();
};

// PROPFIND with Depth 1: lists one server directory.
class SYNC_EXPORT LsColJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit LsColJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    explicit LsColJob(AccountPtr account, QUrl url, QObject *parent = nullptr);
    void start() override;
    QHash<QString, ExtraFolderInfo> _extraFolderInfos;

    // A bare name is a "DAV:" property; otherwise "namespace:name", split
    // at the last colon.
    void setProperties(QList<QByteArray> properties);
    QList<QByteArray> properties() const;

signals:
    void directoryListingSubfolders(const QStringList &items);
    void directoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    void directoryListingRefused(const QString &href);
    void finishedWithError(QNetworkReply *reply);
    void finishedWithoutError();

private slots:
    bool finished() override;

private:
    // Reports a listing parsed off this thread, then the job goes.
    void reportListing(const ParsedListing &listing);

    QList<QByteArray> _properties;
    QUrl _url; // Used instead of path() if the url is specified in the constructor
};

// PROPFIND with Depth 0: reads properties of one resource.
class SYNC_EXPORT PropfindJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit PropfindJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;
    void setProperties(QList<QByteArray> properties);
    QList<QByteArray> properties() const;

signals:
    void result(const QVariantMap &values);
    void finishedWithError(QNetworkReply *reply = nullptr);

private slots:
    bool finished() override;

private:
    static QVariantMap processPropfindDomDocument(const QDomDocument &domDocument);
    static QStringList processTagsInPropfindDomDocument(const QDomDocument &domDocument);
    static QList<QVariantMap> processSystemTagsInPropfindDomDocument(const QDomDocument &domDocument);

    QList<QByteArray> _properties;
};

// PROPPATCH: writes properties of one resource. Values are raw XML text;
// callers escape plain text with xmlEscaped().
class SYNC_EXPORT ProppatchJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit ProppatchJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;

    void setProperties(QMap<QByteArray, QByteArray> properties);
    QMap<QByteArray, QByteArray> properties() const;

    // Plain text made safe to stand as a property value.
    static QByteArray xmlEscaped(const QString &text);

signals:
    void success();
    void finishedWithError();

private slots:
    bool finished() override;

private:
    QMap<QByteArray, QByteArray> _properties;
};

// MKCOL: creates one collection.
class SYNC_EXPORT MkColJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit MkColJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    explicit MkColJob(AccountPtr account, const QString &path, const QMap<QByteArray, QByteArray> &extraHeaders,
        QObject *parent = nullptr);
    explicit MkColJob(AccountPtr account, const QUrl &url, const QMap<QByteArray, QByteArray> &extraHeaders,
        QObject *parent = nullptr);
    void start() override;

signals:
    void finishedWithError(QNetworkReply *reply);
    void finishedWithoutError();

private:
    bool finished() override;

    QUrl _url; // Only used if the constructor taking a url is taken.
    QMap<QByteArray, QByteArray> _extraHeaders;
};

// PROPFIND of the getetag property of one resource.
class SYNC_EXPORT RequestEtagJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit RequestEtagJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;

    // Whether the resource answered is a folder; known once finished.
    bool isCollection() const { return _isCollection; }

signals:
    void etagRetrieved(const QByteArray &etag, const QDateTime &time);
    void finishedWithResult(const VYC::HttpResult<QByteArray> &etag);

private slots:
    bool finished() override;

private:
    bool _isCollection = false;
};

// HEAD on a path below the account URL; the receiver judges the reply.
class SYNC_EXPORT EntityExistsJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit EntityExistsJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;

signals:
    void exists(QNetworkReply *);

private slots:
    bool finished() override;
};

// A request with a free verb on a DAV path; reports the reply as it is.
class SYNC_EXPORT SimpleFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit SimpleFileJob(AccountPtr account, const QString &filePath, QObject *parent = nullptr);

    QNetworkReply *startRequest(
        const QByteArray &verb, const QNetworkRequest req = QNetworkRequest(), QIODevice *requestBody = nullptr);
    QNetworkReply *startRequest(const QByteArray &verb, const QUrl &url, const QNetworkRequest req = QNetworkRequest(),
        QIODevice *requestBody = nullptr);

signals:
    void finishedSignal(QNetworkReply *reply);

protected slots:
    bool finished() override;

private:
    QByteArray _verb;
};

// DELETE of one item, with the folder token of an encrypted folder.
class SYNC_EXPORT DeleteJob : public SimpleFileJob
{
    Q_OBJECT
public:
    explicit DeleteJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    explicit DeleteJob(AccountPtr account, const QUrl &url, QObject *parent = nullptr);

    void start() override;

    QByteArray folderToken() const;
    void setFolderToken(const QByteArray &folderToken);

private:
    QUrl _url; // Only used if the constructor taking a url is taken.
    QByteArray _folderToken;
};

// GET status.php: is a server installed here, which version, and where does
// it really live after permanent redirects.
class SYNC_EXPORT CheckServerJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit CheckServerJob(AccountPtr account, QObject *parent = nullptr);
    void start() override;

    static QString version(const QJsonObject &info);
    static QString versionString(const QJsonObject &info);
    static bool installed(const QJsonObject &info);

signals:
    void instanceFound(const QUrl &url, const QJsonObject &info);
    void instanceNotFound(QNetworkReply *reply);
    void timeout(const QUrl &url);

private:
    bool finished() override;
    void onTimedOut() override;

private slots:
    virtual void metaDataChangedSlot();
    virtual void encryptedSlot();
    void slotRedirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount);

private:
    bool _subdirectoryTried = false;
    QUrl _serverUrl;
    int _permanentRedirectCount = 0;
};

// GET /index.php/204 without following redirects.
class SYNC_EXPORT CheckRedirectCostFreeUrlJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit CheckRedirectCostFreeUrlJob(const AccountPtr &account, QObject *parent = nullptr);
    void start() override;

signals:
    void timeout(const QUrl &url);
    void jobFinished(int statusCode);

private:
    bool finished() override;
    void onTimedOut() override;
};

// One OCS request; reports the HTTP status.
class SYNC_EXPORT SimpleApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    enum class Verb {
        Get,
        Post,
        Put,
        Delete,
    };

    explicit SimpleApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);

    void setBody(const QByteArray &body);
    void setVerb(Verb value);
    // Replaces the query held; it does not merge.
    void addQueryParams(const QUrlQuery &params);
    void addRawHeader(const QByteArray &headerName, const QByteArray &value);
    // Sends to this URL (with the query above) instead of the path below
    // the account's URL: for a path with a segment the caller encoded
    // itself, such as a user id holding "/".
    void setUrl(const QUrl &url);

public slots:
    void start() override;

signals:
    void resultReceived(int statusCode);

protected:
    bool finished() override;

    QByteArray &body();
    QNetworkRequest &request();
    QUrlQuery &additionalParams();
    QByteArray verbToString() const;

private:
    QByteArray _body;
    QUrlQuery _additionalParams;
    QNetworkRequest _request;
    Verb _verb = Verb::Get;
    QUrl _url;
};

// One OCS request asking for JSON; reports the document and the OCS status
// code found in the reply text. Receivers judge success themselves.
class SYNC_EXPORT JsonApiJob : public SimpleApiJob
{
    Q_OBJECT
public:
    explicit JsonApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);

    void setBody(const QJsonDocument &body);

public slots:
    void start() override;

signals:
    void jsonReceived(const QJsonDocument &json, int statusCode);
    void etagResponseHeaderReceived(const QByteArray &value, int statusCode);

protected:
    bool finished() override;
};

// A request with a free verb to any URL; reports the reply.
class SYNC_EXPORT SimpleNetworkJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit SimpleNetworkJob(AccountPtr account, QObject *parent = nullptr);

    QNetworkReply *startRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(),
        QIODevice *requestBody = nullptr);

signals:
    void finishedSignal(QNetworkReply *reply);

private slots:
    bool finished() override;
};

// An OCS-flagged DELETE on a DAV path; reports the HTTP status.
class SYNC_EXPORT DeleteApiJob : public SimpleFileJob
{
    Q_OBJECT
public:
    explicit DeleteApiJob(AccountPtr account, const QString &path, QObject *parent = nullptr);

    void start() override;

signals:
    void result(int httpCode);

private slots:
    bool finished() override;
};

// Downloads one user's avatar image.
class SYNC_EXPORT AvatarJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit AvatarJob(AccountPtr account, const QString &userId, int size, QObject *parent = nullptr);

    void start() override;

    static QImage makeCircularAvatar(const QImage &baseAvatar);

signals:
    // A null image when nothing usable came back. The picture is decoded
    // after the reply, off this thread; the job deletes itself afterwards.
    void avatarPixmap(const QImage &);

private slots:
    bool finished() override;

private:
    QUrl _avatarUrl;
};

// Decides by three parallel probes which login method a server wants.
class SYNC_EXPORT DetermineAuthTypeJob : public QObject
{
    Q_OBJECT
public:
    enum AuthType {
        NoAuthType, // used only before we got a chance to probe the server
        WebViewFlow,
        Basic, // also the catch-all fallback for backwards compatibility reasons
        OAuth,
        LoginFlowV2,
    };
    Q_ENUM(AuthType)

    explicit DetermineAuthTypeJob(AccountPtr account, QObject *parent = nullptr);
    void start();

signals:
    void authType(VYC::DetermineAuthTypeJob::AuthType);

private:
    void checkAllDone();

    AccountPtr _account;
    AuthType _getResult = NoAuthType;
    AuthType _propfindResult = NoAuthType;
    AuthType _capabilitiesResult = NoAuthType;
    bool _getDone = false;
    bool _propfindDone = false;
    bool _capabilitiesDone = false;
};

// Downloads one small resource (an icon) by URL, straight through the
// account's access manager.
class SYNC_EXPORT IconJob : public QObject
{
    Q_OBJECT
public:
    explicit IconJob(AccountPtr account, const QUrl &url, QObject *parent = nullptr);

signals:
    void jobFinished(QByteArray iconData);
    void error(QNetworkReply::NetworkError errorType);

private slots:
    void finished();
};

// Finds the private link of a file and calls the callback with it once,
// unless the target is gone by then.
SYNC_EXPORT void fetchPrivateLinkUrl(AccountPtr account, const QString &remotePath, const QByteArray &numericFileId,
    QObject *target, const std::function<void(const QString &url)> &targetFun);

}

