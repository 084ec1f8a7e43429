#pragma once

#include <QDate>
#include <QJsonDocument>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QSharedPointer>
#include <QUrl>
#include <QVariant>

#include "account.h"
#include "sharee.h"

namespace VYC {

Q_DECLARE_LOGGING_CATEGORY(lcSharing)

class OcsShareJob;

// One share as the server last reported it. Every edit sends one request
// and changes the object only when the server confirms it, then signals the
// change; a refused edit leaves it as it was and reports the server's code
// and message. Made without parent and held by SharePtr (the share manager's
// listeners keep them). GUI thread only.
class Share : public QObject
{
    Q_OBJECT
    Q_PROPERTY(AccountPtr account READ getAccount CONSTANT)
    Q_PROPERTY(QString path READ getPath CONSTANT)
    Q_PROPERTY(QString id READ getId CONSTANT)
    Q_PROPERTY(QString uidOwner READ getUidOwner CONSTANT)
    Q_PROPERTY(QString ownerDisplayName READ getOwnerDisplayName CONSTANT)
    Q_PROPERTY(ShareType shareType READ getShareType CONSTANT)
    Q_PROPERTY(ShareePtr shareWith READ getShareWith CONSTANT)
    Q_PROPERTY(Permissions permissions READ getPermissions WRITE setPermissions NOTIFY permissionsSet)
    Q_PROPERTY(bool isPasswordSet READ isPasswordSet NOTIFY passwordSet)

public:
    // The server's "share_type" numbers; the negative ones mark rows of the
    // share model that stand for no share on the server.
    enum ShareType {
        TypeSecureFileDropPlaceholderLink = -3,
        TypeInternalLink = -2,
        TypePlaceholderLink = -1,
        TypeUser = 0,
        TypeGroup = 1,
        TypeLink = 3,
        TypeEmail = 4,
        TypeRemote = 6,
        TypeCircle = 7,
        TypeRoom = 10,
    };
    Q_ENUM(ShareType)

    // The server's share permission bits. PermissionsDefault: no explicit
    // permissions (never sent by the server).
    enum Permission {
        PermissionRead = 1,
        PermissionUpdate = 2,
        PermissionCreate = 4,
        PermissionDelete = 8,
        PermissionShare = 16,
        PermissionsDefault = 1073741824,
    };
    Q_DECLARE_FLAGS(Permissions, Permission)
    Q_FLAG(Permissions)

    explicit Share(AccountPtr account, const QString &id, const QString &uidOwner, const QString &ownerDisplayName,
        const QString &path, ShareType shareType, bool isPasswordSet = false, Permissions permissions = PermissionsDefault,
        ShareePtr shareWith = ShareePtr());

    AccountPtr getAccount() const { return _account; }
    QString getId() const { return _id; }
    QString getUidOwner() const { return _uidOwner; }
    QString getOwnerDisplayName() const { return _ownerDisplayName; }
    QString getPath() const { return _path; }
    ShareType getShareType() const { return _shareType; }
    ShareePtr getShareWith() const { return _shareWith; }
    Permissions getPermissions() const { return _permissions; }
    bool isPasswordSet() const { return _isPasswordSet; }

public slots:
    void deleteShare();
    void setPermissions(VYC::Share::Permissions permissions);
    void setPassword(const QString &password);

signals:
    void permissionsSet();
    void shareDeleted();
    void passwordSet();
    void serverError(int code, const QString &message);
    void passwordSetError(int statusCode, const QString &message);

protected:
    // A job for an edit of this share, its success going to `handler` and its
    // failure to serverError.
    template <typename Receiver>
    OcsShareJob *newShareJob(Receiver *receiver, void (Receiver::*handler)(const QJsonDocument &, const QVariant &));

    AccountPtr _account;
    QString _id;
    QString _uidOwner;
    QString _ownerDisplayName;
    QString _path;
    ShareType _shareType;
    bool _isPasswordSet;
    Permissions _permissions;
    ShareePtr _shareWith;

protected slots:
    void slotOcsError(int statusCode, const QString &message);
    void slotPasswordSet(const QJsonDocument &reply, const QVariant &value);
    void slotSetPasswordError(int statusCode, const QString &message);

private slots:
    void slotDeleted();
    void slotPermissionsSet(const QJsonDocument &reply, const QVariant &value);
};

using SharePtr = QSharedPointer<Share>;

// A public link, with its name, token, URL, note, label, expiry and
// hide-download flag.
class LinkShare : public Share
{
    Q_OBJECT
    Q_PROPERTY(QUrl link READ getLink CONSTANT)
    Q_PROPERTY(QUrl directDownloadLink READ getDirectDownloadLink CONSTANT)
    Q_PROPERTY(bool publicCanUpload READ getPublicCanUpload CONSTANT)
    Q_PROPERTY(bool publicCanReadDirectory READ getPublicCanReadDirectory CONSTANT)
    Q_PROPERTY(QString name READ getName WRITE setName NOTIFY nameSet)
    Q_PROPERTY(QString note READ getNote WRITE setNote NOTIFY noteSet)
    Q_PROPERTY(QString label READ getLabel WRITE setLabel NOTIFY labelSet)
    Q_PROPERTY(bool hideDownload READ getHideDownload WRITE setHideDownload NOTIFY hideDownloadSet)
    Q_PROPERTY(QDate expireDate READ getExpireDate WRITE setExpireDate NOTIFY expireDateSet)
    Q_PROPERTY(QString token READ getToken CONSTANT)

public:
    explicit LinkShare(AccountPtr account, const QString &id, const QString &uidOwner, const QString &ownerDisplayName,
        const QString &path, const QString &name, const QString &token, Permissions permissions, bool isPasswordSet,
        const QUrl &link, const QDate &expireDate, const QString &note, const QString &label, bool hideDownload);

    QUrl getLink() const { return _link; }
    QUrl getDirectDownloadLink() const;
    bool getPublicCanUpload() const { return _permissions.testFlag(PermissionCreate); }
    bool getPublicCanReadDirectory() const { return _permissions.testFlag(PermissionRead); }
    QString getName() const { return _name; }
    QString getNote() const { return _note; }
    QString getLabel() const { return _label; }
    QString getToken() const { return _token; }
    bool getHideDownload() const { return _hideDownload; }
    QDate getExpireDate() const { return _expireDate; }

public slots:
    void setName(const QString &name);
    void setNote(const QString &note);
    void setLabel(const QString &label);
    void setHideDownload(bool hideDownload);
    void setExpireDate(const QDate &expireDate);

signals:
    void expireDateSet();
    void noteSet();
    void nameSet();
    void labelSet();
    void hideDownloadSet();

private slots:
    void slotNoteSet(const QJsonDocument &reply, const QVariant &value);
    void slotExpireDateSet(const QJsonDocument &reply, const QVariant &value);
    void slotNameSet(const QJsonDocument &reply, const QVariant &value);
    void slotLabelSet(const QJsonDocument &reply, const QVariant &value);
    void slotHideDownloadSet(const QJsonDocument &reply, const QVariant &value);

private:
    QString _name;
    QString _token;
    QString _note;
    QDate _expireDate;
    QUrl _link;
    QString _label;
    bool _hideDownload;
};

// A share with a recipient that carries a note and an expiry date.
class UserGroupShare : public Share
{
    Q_OBJECT
    Q_PROPERTY(QString note READ getNote WRITE setNote NOTIFY noteSet)
    Q_PROPERTY(QDate expireDate READ getExpireDate WRITE setExpireDate NOTIFY expireDateSet)

public:
    explicit UserGroupShare(AccountPtr account, const QString &id, const QString &uidOwner, const QString &ownerDisplayName,
        const QString &path, ShareType shareType, bool isPasswordSet, Permissions permissions, ShareePtr shareWith,
        const QDate &expireDate, const QString &note);

    QString getNote() const { return _note; }
    QDate getExpireDate() const { return _expireDate; }

public slots:
    void setNote(const QString &note);
    void setExpireDate(const QDate &date);

signals:
    void noteSet();
    void noteSetError();
    void expireDateSet();

private slots:
    void slotNoteSet(const QJsonDocument &reply, const QVariant &value);
    void slotExpireDateSet(const QJsonDocument &reply, const QVariant &value);

private:
    QString _note;
    QDate _expireDate;
};

// After a share of `path` was created or deleted: every synchronised folder
// of the account that holds the path lists it again on its next run, although
// no ETag on the server changed, and is scheduled.
void rediscoverSharedPath(AccountPtr account, const QString &path);

}

Q_DECLARE_OPERATORS_FOR_FLAGS(VYC::Share::Permissions)
Q_DECLARE_METATYPE(VYC::SharePtr)
