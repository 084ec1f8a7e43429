#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QObject>

#include "account.h"
#include "share.h"

namespace VYC {

// Lists, creates and reads the shares of one account through the server's
// sharing API. Keeps no shares and no request state: every answer comes by
// signal with new share objects for whoever listens. Its owner holds it as a
// member or child; requests in flight when it goes are dropped with their
// connections. GUI thread only.
class ShareManager : public QObject
{
    Q_OBJECT

public:
    explicit ShareManager(AccountPtr account, QObject *parent = nullptr);
    ~ShareManager() override;

    // Ends in sharesFetched or serverError.
    void fetchShares(const QString &path);
    // Both end in linkShareCreated, linkShareRequiresPassword or serverError;
    // an empty name or password is left out of the request.
    void createLinkShare(const QString &path, const QString &name, const QString &password);
    void createSecureFileDropShare(const QString &path, const QString &name, const QString &password);
    // Ends in shareCreated or serverError.
    void createShare(const QString &path, Share::ShareType shareType, const QString &shareWith,
        Share::Permissions permissions, const QString &password = QString());

signals:
    void shareCreated(const VYC::SharePtr &share);
    void linkShareCreated(const QSharedPointer<VYC::LinkShare> &share);
    void sharesFetched(const QList<VYC::SharePtr> &shares);
    void serverError(int code, const QString &message);
    void linkShareRequiresPassword(const QString &message);

private slots:
    void slotSharesFetched(const QJsonDocument &reply);
    void slotLinkShareCreated(const QJsonDocument &reply, int statusCode);
    void slotShareCreated(const QJsonDocument &reply, int statusCode);
    void slotOcsError(int statusCode, const QString &message);

private:
    bool shareWasCreated(const SharePtr &share, int statusCode, const QString &message);
    QSharedPointer<LinkShare> parseLinkShare(const QJsonObject &data) const;
    QSharedPointer<UserGroupShare> parseUserGroupShare(const QJsonObject &data) const;
    SharePtr parseShare(const QJsonObject &data) const;

    AccountPtr _account;
};

}

Q_DECLARE_METATYPE(QList<VYC::SharePtr>)
Q_DECLARE_METATYPE(QSharedPointer<VYC::LinkShare>)
