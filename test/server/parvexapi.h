#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUrlQuery>

namespace VYC {

// The test server's chat app: the participants of a call, which tests set
// per conversation token, and the chat of a conversation, to which replies
// are posted. Owned by TestServer; lives on its thread.
class ParvexApi
{
public:
    struct Answer
    {
        int ocsStatus = 200;
        QJsonValue data;
        QString message;
    };

    struct ChatMessage
    {
        qint64 id = 0;
        QString actorId;
        QString message;
        qint64 replyTo = 0;
    };

    // endpoint: the path after "/ocs/v2.php/apps/parvex/"; the POST's
    // items may come in the query or in a form-encoded body.
    Answer handle(const QString &user, const QByteArray &method, const QString &endpoint, const QUrlQuery &query,
        const QByteArray &body);

    // The user ids of the call's participants.
    void setParticipants(const QString &token, const QStringList &userIds) { _participants.insert(token, userIds); }
    // Non-zero: the call's participant list answers with this status.
    void setCallFailStatus(int status) { _callFailStatus = status; }
    // Adds a message to a conversation; returns its id.
    qint64 addMessage(const QString &token, const QString &actorId, const QString &message);
    QList<ChatMessage> messages(const QString &token) const { return _chats.value(token); }

private:
    QHash<QString, QStringList> _participants;
    QHash<QString, QList<ChatMessage>> _chats;
    qint64 _nextMessageId = 1;
    int _callFailStatus = 0;
};

} // namespace VYC
