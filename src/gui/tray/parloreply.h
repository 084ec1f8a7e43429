#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QJsonDocument;

namespace VYC {

class AccountState;

// One reply to a chat message, posted to the server's chat app. Created
// per reply by the User that owns it; reports the text the server stored
// through replyMessageSent and then deletes itself. GUI thread only.
class ParloReply : public QObject
{
    Q_OBJECT

public:
    ParloReply(AccountState *accountState, QObject *parent = nullptr);

    // Posts the message as a reply to the message replyTo of the
    // conversation; the result comes as replyMessageSent.
    void sendReplyMessage(const QString &conversationToken, const QString &message, const QString &replyTo);

    // Why the server did not store the reply, for the user; set before
    // replyMessageSent reports an empty text.
    QString refusal() const { return _refusal; }

signals:
    // The text as the server stored it; empty when the server refused it.
    void replyMessageSent(const QString &message);

private slots:
    void slotReplyReceived(const QJsonDocument &json, int statusCode);

private:
    void finish(const QString &message);

    QPointer<AccountState> _accountState;
    QString _refusal;
};

} // namespace VYC
