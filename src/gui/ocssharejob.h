#pragma once

#include <QDate>
#include <QVariant>

#include "ocsjob.h"
#include "share.h"

namespace VYC {

// One request to the server's sharing API: list, create, change or delete
// shares. Created on the heap without parent; the caller connects
// shareJobFinished and ocsError, then calls exactly one operation. The
// change operations hand the value they sent back with the reply. Deletes
// itself after its one result; GUI thread only.
class OcsShareJob : public OcsJob
{
    Q_OBJECT

public:
    explicit OcsShareJob(AccountPtr account);

    void getShares(const QString &path);
    void getSharedWithMe();
    void createLinkShare(const QString &path, const QString &name, const QString &password);
    void createSecureFileDropShare(const QString &path, const QString &name, const QString &password);
    void createShare(const QString &path, Share::ShareType shareType, const QString &shareWith, const QString &password);
    void deleteShare(const QString &shareId);
    void setExpireDate(const QString &shareId, const QDate &date);
    void setPassword(const QString &shareId, const QString &password);
    void setNote(const QString &shareId, const QString &note);
    void setPermissions(const QString &shareId, int permissions);
    void setHideDownload(const QString &shareId, bool hide);
    void setLabel(const QString &shareId, const QString &label);
    void setName(const QString &shareId, const QString &name);

signals:
    void shareJobFinished(QJsonDocument reply, QVariant value);

private slots:
    void jobDone(QJsonDocument reply);

private:
    void changeShare(const QString &shareId, const QString &name, const QString &sentValue, const QVariant &value);

    QVariant _value;
};

}
