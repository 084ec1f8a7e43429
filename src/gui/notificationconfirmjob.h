#pragma once

#include <QByteArray>
#include <QUrl>

#include "abstractnetworkjob.h"

namespace VYC {

// Sends one action of a server notification (its verb to its link), or a
// dismissal, and reports the OCS status code of the reply. Sends only to the
// account's own scheme, host and port, so the account's credentials never
// reach another server. Ends with jobFinished exactly once, also when it
// sends nothing; deletes itself afterwards. GUI thread.
class NotificationConfirmJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit NotificationConfirmJob(AccountPtr account);

    void setLinkAndVerb(const QUrl &link, const QByteArray &verb);

    // Whether a link lies on the account's server: same scheme, host and
    // port (default ports made explicit).
    static bool isOnAccountServer(const QUrl &link, const QUrl &accountUrl);
    // A link without a scheme resolved against the account's address; any
    // other link as it is.
    static QUrl resolvedOnAccount(const QUrl &link, const QUrl &accountUrl);

public slots:
    void start() override;

signals:
    // replyCode: the status code of an OCS XML reply, else 0.
    void jobFinished(const QString &reply, int replyCode);

private:
    bool finished() override;
    void finishWithoutRequest();

    QUrl _link;
    QByteArray _verb;
};

} // namespace VYC
