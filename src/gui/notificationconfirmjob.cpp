#include "notificationconfirmjob.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QRegularExpression>

#include "account.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcNotificationsJob, "skarvelin.gui.notifications", QtInfoMsg)

NotificationConfirmJob::NotificationConfirmJob(AccountPtr account)
    : AbstractNetworkJob(account, QString())
{
    setIgnoreCredentialFailure(true);
}

void NotificationConfirmJob::setLinkAndVerb(const QUrl &link, const QByteArray &verb)
{
    _link = link;
    _verb = verb;
}

bool NotificationConfirmJob::isOnAccountServer(const QUrl &link, const QUrl &accountUrl)
{
    const auto defaultPort = [](const QUrl &url) { return url.scheme() == QLatin1String("https") ? 443 : 80; };
    return link.isValid() && !link.host().isEmpty() && link.scheme() == accountUrl.scheme()
        && link.host().compare(accountUrl.host(), Qt::CaseInsensitive) == 0
        && link.port(defaultPort(link)) == accountUrl.port(defaultPort(accountUrl));
}

void NotificationConfirmJob::finishWithoutRequest()
{
    // The caller counts the request as running until it ends, so it must
    // end even when nothing was sent.
    QMetaObject::invokeMethod(
        this,
        [this] {
            emit jobFinished(QString(), 0);
            deleteLater();
        },
        Qt::QueuedConnection);
}

QUrl NotificationConfirmJob::resolvedOnAccount(const QUrl &link, const QUrl &accountUrl)
{
    if (!link.isRelative())
        return link;
    // A link without a scheme is the server's own ("/ocs/..." from its root,
    // "ocs/..." below the account's address), as a browser would take it.
    QUrl base = accountUrl;
    if (!base.path().endsWith(QLatin1Char('/')))
        base.setPath(base.path() + QLatin1Char('/'));
    return base.resolved(link);
}

void NotificationConfirmJob::start()
{
    if (!_link.isValid() || _link.isEmpty()) {
        qCWarning(lcNotificationsJob) << "Attempt to trigger invalid URL: " << _link.toString();
        finishWithoutRequest();
        return;
    }
    // The origin is checked on the resolved link: "//other.host/x" takes only
    // the scheme from the account and is refused below.
    _link = resolvedOnAccount(_link, account()->url());
    if (!isOnAccountServer(_link, account()->url())) {
        qCWarning(lcNotificationsJob) << "Refusing to send a notification action to another server:" << _link.toString(QUrl::RemoveUserInfo);
        finishWithoutRequest();
        return;
    }
    QNetworkRequest req;
    req.setRawHeader("Ocs-APIREQUEST", "true");
    req.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
    sendRequest(_verb, _link, req);
    AbstractNetworkJob::start();
}

bool NotificationConfirmJob::finished()
{
    int replyCode = 0;
    const QString replyStr = QString::fromUtf8(reply()->readAll());
    if (replyStr.contains(QLatin1String("<?xml version=\"1.0\"?>"))) {
        static const QRegularExpression rex(QStringLiteral("<statuscode>(\\d+)</statuscode>"));
        const auto match = rex.match(replyStr);
        if (match.hasMatch())
            replyCode = match.captured(1).toInt();
    }
    emit jobFinished(replyStr, replyCode);
    return true;
}

} // namespace VYC
