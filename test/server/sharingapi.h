#pragma once

#include <QByteArray>
#include <QDate>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrlQuery>

namespace VYC {

class TestServer;
class DavTree;
struct DavNode;

// The test server's sharing API: shares at ".../files_sharing/api/v1/shares"
// with the rules a server reads from its capabilities (enforced passwords
// and expiry dates, resharing), and the recipient search at ".../sharees"
// over the server's users plus groups, e-mail, remote and lookup entries set
// by tests. A share changes its item's share types but no ETag. Owned by
// TestServer; lives on its thread.
class SharingApi
{
public:
    explicit SharingApi(TestServer *server);
    ~SharingApi();

    struct Answer
    {
        int ocsStatus = 200; // 200 success; otherwise the OCS status code
        QJsonValue data;
        QString message;
    };

    // endpoint: the path after ".../files_sharing/api/v1/"; baseUrl: the
    // address the client used, with the server's path prefix.
    Answer handle(const QString &user, const QByteArray &method, const QString &endpoint, const QByteArray &query,
        const QByteArray &body, const QString &baseUrl);

    // Test switches: the directory the recipient search looks in.
    void addGroup(const QString &id, const QString &displayName, const QStringList &members = {});
    // Recipients the search offers besides users and groups: under "emails"
    // (type 4), "remotes" (6), "circles" (7), "rooms" (10) or "lookup"
    // (found only when the client asks the lookup server).
    void addShareeEntry(const QString &group, int shareType, const QString &shareWith, const QString &label,
        const QString &additionalInfo = QString());

    // What tests check: every share as the server would answer it for its
    // owner, and the hash stored for a share's password (empty: none).
    QList<QJsonObject> shares() const;
    QString passwordHash(const QString &shareId) const;

    // The item's "share-permissions" as PROPFIND answers it: the permission
    // bits a share of it may carry, without the share bit where the item may
    // not be shared on. A test sets another value as a dead property.
    static int sharePermissions(const DavNode *node);

private:
    struct StoredShare
    {
        qint64 id = 0;
        int type = 0;
        QString owner;
        QString path; // the owner's path, with a leading "/"
        bool isDir = false;
        QString shareWith;
        QString shareWithDisplayName;
        int permissions = 0;
        QString passwordHash;
        QString token;
        QString name;
        QString label;
        QString note;
        bool hideDownload = false;
        QDate expiration;
        qint64 stime = 0;
    };
    struct Group
    {
        QString displayName;
        QStringList members;
    };
    struct Entry
    {
        QString group;
        int shareType = 0;
        QString shareWith;
        QString label;
        QString additionalInfo;
    };

    Answer listShares(const QString &user, const QUrlQuery &query, const QString &baseUrl);
    Answer createShare(const QString &user, const QUrlQuery &form, const QString &baseUrl);
    Answer updateShare(const QString &user, StoredShare *share, const QUrlQuery &form, const QString &baseUrl);
    Answer deleteShare(const QString &user, qint64 id);
    Answer searchSharees(const QString &user, const QUrlQuery &query);

    QJsonObject toJson(const StoredShare &share, const QString &baseUrl, const QString &forUser = QString()) const;
    // The expiry rules of the capabilities for a kind of share: whether an
    // expiry date is enforced and how many days ahead it lies at most.
    bool expiryEnforced(int shareType, int *days) const;
    void updateShareTypes(const StoredShare &share);
    DavTree *tree(const QString &user) const;

    TestServer *_server;
    QMap<qint64, StoredShare> _shares;
    qint64 _nextId = 1;
    QMap<QString, Group> _groups;
    QList<Entry> _entries;
};

} // namespace VYC
