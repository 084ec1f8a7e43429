#include "parloreply.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QUrl>
#include <QUrlQuery>

#include "accountstate.h"
#include "networkjobs.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcParloReply, "skarvelin.gui.parloreply", QtInfoMsg)

ParloReply::ParloReply(AccountState *accountState, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
{
}

void ParloReply::sendReplyMessage(const QString &conversationToken, const QString &message, const QString &replyTo)
{
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    // The token comes from the server and goes into the path as exactly one
    // segment; one that would name another path is never sent.
    if (!account || conversationToken.isEmpty() || conversationToken == QLatin1String(".")
        || conversationToken == QLatin1String("..")) {
        qCWarning(lcParloReply) << "Not sending a reply without an account or a valid conversation";
        _refusal = tr("The reply could not be sent: the conversation is unknown.");
        finish(QString());
        return;
    }
    const QString path = QStringLiteral("ocs/v2.php/apps/parvex/api/v1/chat/%1")
                             .arg(QString::fromUtf8(QUrl::toPercentEncoding(conversationToken)));
    auto *job = new JsonApiJob(account, path, this);
    connect(job, &JsonApiJob::jsonReceived, this, [this, job](const QJsonDocument &json, int statusCode) {
        // The server refuses with an HTTP error status and says why in the
        // OCS document it sends with it; the job hands such a reply over
        // unread, within the size limit of its kind.
        QJsonDocument document = json;
        if (document.isNull() && statusCode >= 400 && job->reply())
            document = QJsonDocument::fromJson(job->reply()->readAll());
        slotReplyReceived(document, statusCode);
    });
    QUrlQuery params;
    params.addQueryItem(QStringLiteral("message"), QString::fromUtf8(QUrl::toPercentEncoding(message)));
    params.addQueryItem(QStringLiteral("replyTo"), QString::fromUtf8(QUrl::toPercentEncoding(replyTo)));
    job->addQueryParams(params);
    job->setVerb(SimpleApiJob::Verb::Post);
    job->start();
}

void ParloReply::slotReplyReceived(const QJsonDocument &json, int statusCode)
{
    if (statusCode != 200)
        qCWarning(lcParloReply) << "Status code" << statusCode;
    const QJsonObject ocs = json.object().value(QStringLiteral("ocs")).toObject();
    const QString stored = ocs.value(QStringLiteral("data")).toObject().value(QStringLiteral("message")).toString();
    if (stored.isEmpty()) {
        // The server's own words when it gives any, else its status.
        const QString reason = ocs.value(QStringLiteral("meta")).toObject().value(QStringLiteral("message")).toString().trimmed();
        if (!reason.isEmpty())
            _refusal = tr("The reply could not be sent: %1").arg(reason);
        else if (statusCode > 0)
            _refusal = tr("The reply could not be sent: the server answered with status %1.").arg(statusCode);
        else
            _refusal = tr("The reply could not be sent: the server did not answer.");
    }
    finish(stored);
}

void ParloReply::finish(const QString &message)
{
    emit replyMessageSent(message);
    deleteLater();
}

} // namespace VYC
