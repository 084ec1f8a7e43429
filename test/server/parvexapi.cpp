/*
 * Answers two kinds of chat app request from tables in memory: the participant list of a call and
 * the posting of a chat message. handle splits the endpoint into version, kind and token and picks
 * the branch, and anything else gets 404. Posted messages and those from addMessage share the
 * _chats table and one id counter, so a reply can name either.
 */
#include "parvexapi.h"

#include <QUrl>

namespace VYC {

// Opens the conversation if it is new, through operator[] on _chats. handle refuses to post to a
// token without an entry, so a chat has to begin here.
qint64 ParvexApi::addMessage(const QString &token, const QString &actorId, const QString &message)
{
    ChatMessage entry;
    entry.id = _nextMessageId++;
    entry.actorId = actorId;
    entry.message = message;
    _chats[token].append(entry);
    return entry.id;
}

ParvexApi::Answer ParvexApi::handle(const QString &user, const QByteArray &method, const QString &endpoint,
    const QUrlQuery &query, const QByteArray &body)
{
    const QStringList parts = endpoint.split(QLatin1Char('/'));
    if (parts.size() != 4 || parts.at(0) != QLatin1String("api"))
        return { 404, QJsonObject(), QStringLiteral("Not found") };
    const QString version = parts.at(1);
    const QString kind = parts.at(2);
    // Decoded after the split, so a token with an encoded slash, such as "a%2Fb", stays one part
    // and becomes "a/b".
    const QString token = QUrl::fromPercentEncoding(parts.at(3).toUtf8());

    if (kind == QLatin1String("call") && method == "GET" && (version == QLatin1String("v4") || version == QLatin1String("v1"))) {
        // A set failure status comes first, even for a token that has no participants entry.
        if (_callFailStatus)
            return { _callFailStatus, QJsonArray(), QStringLiteral("Call state is not available") };
        // A token set with an empty list still answers 200 with an empty array; only one that was
        // never set is not found.
        if (!_participants.contains(token))
            return { 404, QJsonArray(), QStringLiteral("Conversation not found") };
        // Servers from version 22 name participants by "actorId", older
        // ones by "userId".
        const QString key = version == QLatin1String("v4") ? QStringLiteral("actorId") : QStringLiteral("userId");
        QJsonArray list;
        for (const auto &id : _participants.value(token)) {
            QJsonObject participant;
            participant.insert(key, id);
            participant.insert(QStringLiteral("displayName"), id);
            list.append(participant);
        }
        return { 200, list, QString() };
    }

    if (kind == QLatin1String("chat") && method == "POST" && version == QLatin1String("v1")) {
        // queryItemValue returns the first match, so an item in the query wins over one of the
        // same name in the body.
        QUrlQuery items = query;
        if (!body.isEmpty()) {
            const QUrlQuery form(QString::fromUtf8(body));
            for (const auto &item : form.queryItems(QUrl::FullyDecoded))
                items.addQueryItem(item.first, item.second);
        }
        const QString message = items.queryItemValue(QStringLiteral("message"), QUrl::FullyDecoded);
        // A missing or non-numeric value gives 0, which means no reply. Ids start at 1, so 0
        // matches no message.
        const qint64 replyTo = items.queryItemValue(QStringLiteral("replyTo")).toLongLong();
        // Must precede the operator[] below, which would create the missing conversation.
        if (!_chats.contains(token))
            return { 404, QJsonObject(), QStringLiteral("Conversation not found") };
        if (message.isEmpty())
            return { 400, QJsonObject(), QStringLiteral("Message is empty") };
        QList<ChatMessage> &chat = _chats[token];
        const ChatMessage *parent = nullptr;
        for (const auto &entry : chat) {
            if (entry.id == replyTo)
                parent = &entry;
        }
        if (replyTo && !parent)
            return { 400, QJsonObject(), QStringLiteral("Message to reply to not found") };
        // The parent's fields are copied before the append, which may move the list's elements and
        // leave the pointer dangling. Afterwards the pointer is only tested for null.
        QJsonObject parentObject;
        if (parent) {
            parentObject.insert(QStringLiteral("id"), parent->id);
            parentObject.insert(QStringLiteral("actorId"), parent->actorId);
            parentObject.insert(QStringLiteral("message"), parent->message);
        }
        ChatMessage entry;
        entry.id = _nextMessageId++;
        entry.actorId = user;
        entry.message = message;
        entry.replyTo = replyTo;
        chat.append(entry);
        QJsonObject data;
        data.insert(QStringLiteral("id"), entry.id);
        data.insert(QStringLiteral("actorId"), user);
        data.insert(QStringLiteral("message"), message);
        if (parent)
            data.insert(QStringLiteral("parent"), parentObject);
        return { 200, data, QString() };
    }
    return { 404, QJsonObject(), QStringLiteral("Not found") };
}

} // namespace VYC
