#pragma once

#include <QObject>
#include <QSharedPointer>

#include "account.h"
#include "share.h"
#include "sharemanager.h"

namespace VYC {

// Gives the context menu's link commands a public link without asking: the
// link share the context menu made earlier for the same server path, or a
// new one. Reports once, through done or error, and deletes itself. GUI
// thread.
class GetOrCreatePublicLinkShare : public QObject
{
    Q_OBJECT
public:
    GetOrCreatePublicLinkShare(const AccountPtr &account, const QString &serverPath, bool isSecureFileDropOnlyFolder,
        QObject *parent);

    void run();

public slots:
    void sharesFetched(const QList<VYC::SharePtr> &shares);
    void linkShareCreated(const QSharedPointer<VYC::LinkShare> &share);
    void passwordRequired();
    void linkShareRequiresPassword(const QString &message);
    void serverError(int code, const QString &message);

signals:
    void done(const QString &link);
    void error(const QString &message);

private:
    void success(const QSharedPointer<LinkShare> &share);

    AccountPtr _account;
    ShareManager _shareManager;
    QString _serverPath;
    bool _isSecureFileDropOnlyFolder = false;
};

} // namespace VYC
