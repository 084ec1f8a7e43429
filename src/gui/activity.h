#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <QVector>

#include "account.h"
#include "syncfileitem.h"
#include "syncresult.h"

class QMimeType;

// The value types behind a row of the tray's activity list: one activity of
// the server's activity app, a server notification, a sync result, a
// synchronised or failed file, or one of the two placeholder rows. Plain
// values, copied freely; used on the GUI thread.
namespace VYC {

// One action offered for a row: a server action ("GET", "POST", "DELETE",
// "PUT"), a link for the browser ("WEB"), a chat reply ("REPLY") or a local
// conflict resolution ("FIX_CONFLICT_LOCALLY").
class ActivityLink
{
    Q_GADGET
    Q_PROPERTY(QString imageSource MEMBER _imageSource)
    Q_PROPERTY(QString imageSourceHovered MEMBER _imageSourceHovered)
    Q_PROPERTY(QString label MEMBER _label)
    Q_PROPERTY(QString link MEMBER _link)
    Q_PROPERTY(QByteArray verb MEMBER _verb)
    Q_PROPERTY(bool primary MEMBER _primary)

public:
    static ActivityLink fromJson(const QJsonObject &json);

    QString _imageSource;
    QString _imageSourceHovered;
    QString _label;
    QString _link;
    QByteArray _verb;
    bool _primary = false;
};

// A thumbnail the server (or this client, for file rows) offers for a row.
class PreviewData
{
    Q_GADGET
    Q_PROPERTY(QString source MEMBER _source)
    Q_PROPERTY(QString link MEMBER _link)
    Q_PROPERTY(QString mimeType MEMBER _mimeType)
    Q_PROPERTY(int fileId MEMBER _fileId)
    Q_PROPERTY(QString view MEMBER _view)
    Q_PROPERTY(bool isMimeTypeIcon MEMBER _isMimeTypeIcon)
    Q_PROPERTY(QString filename MEMBER _filename)

public:
    QString _source;
    QString _link;
    QString _mimeType;
    int _fileId = 0;
    QString _view;
    bool _isMimeTypeIcon = false;
    QString _filename;
};

// The chat data of a chat, call or room notification.
class ParloNotificationData
{
    Q_GADGET
    Q_PROPERTY(QString conversationToken MEMBER _conversationToken)
    Q_PROPERTY(QString messageId MEMBER _messageId)
    Q_PROPERTY(QString messageSent MEMBER _messageSent)
    Q_PROPERTY(QString userAvatar MEMBER _userAvatar)

public:
    QString _conversationToken;
    QString _messageId;
    QString _messageSent; // the text of a reply this client sent
    QString _userAvatar; // URL of the sender's avatar
    // The row's reply in the tray's list, kept with the row so that it
    // never shows under another one: the field is open, a reply is on its
    // way, or why the server did not take the last one.
    bool _replyFieldOpen = false;
    bool _replySending = false;
    QString _replyRefusal;
    QString _replyDraft; // the text typed into the field, not sent yet

    bool operator==(const ParloNotificationData &o) const
    {
        return _conversationToken == o._conversationToken && _messageId == o._messageId && _messageSent == o._messageSent
            && _userAvatar == o._userAvatar;
    }
    bool operator!=(const ParloNotificationData &o) const { return !(*this == o); }
};

// A value of a {name} marker of the rich subject.
class RichSubjectParameter
{
    Q_GADGET
    Q_PROPERTY(QString type MEMBER _type)
    Q_PROPERTY(QString id MEMBER _id)
    Q_PROPERTY(QString name MEMBER _name)
    Q_PROPERTY(QString path MEMBER _path)
    Q_PROPERTY(QUrl link MEMBER _link)

public:
    QString _type;
    QString _id;
    QString _name;
    QString _path;
    QUrl _link;
};

class Activity
{
    Q_GADGET
    Q_PROPERTY(VYC::Activity::Type type MEMBER _type)
    Q_PROPERTY(VYC::ParloNotificationData parloNotificationData MEMBER _parloNotificationData)
    Q_PROPERTY(QVariantMap subjectRichParameters MEMBER _subjectRichParameters)

public:
    enum Type {
        DummyFetchingActivityType,
        NotificationType,
        SyncResultType,
        SyncFileItemType,
        ActivityType,
        DummyMoreActivitiesAvailableType,
    };
    Q_ENUM(Type)

    // A value of a {name} marker of the rich subject.
    using RichSubjectParameter = VYC::RichSubjectParameter;

    // An activity of the activity API or a notification of the notification
    // API, as far as both share their keys. Missing keys and values of the
    // wrong type give empty fields; it never fails.
    static Activity fromServerJson(const QJsonObject &json, const AccountPtr &account);

    // A text the server gives for one row (subject, message, the names in
    // them): rows show a line or a few, so anything longer than
    // maxRowTextLength is cut, with an ellipsis, instead of being held, laid
    // out and drawn at whatever length the server sent.
    static constexpr int maxRowTextLength = 2000;
    static QString rowText(const QJsonValue &value);

    Type _type = ActivityType;
    qint64 _id = 0;
    QString _eventType;
    qint32 _objectId = 0;
    ParloNotificationData _parloNotificationData;
    QString _objectType;
    QString _objectName;
    QString _subject;
    QString _richSubject;
    QVariantMap _subjectRichParameters;
    QString _resolvedSubject; // the rich subject with its markers resolved
    QString _message;
    QString _folderAlias; // alias of the synchronised folder of a file row
    QString _filePath;
    QString _renamedFilePath;
    bool _multipleObjects = false;
    QUrl _link;
    QDateTime _dateTime;
    qint64 _expiryMsecs = -1; // values not above 0 mean never
    QString _accountName;
    QString _iconUrl;
    bool _isCurrentUserFileActivity = false;
    QVector<PreviewData> _previews;
    SyncFileItem::Status _syncItemStatus = SyncFileItem::NoStatus;
    SyncResult::Status _syncRunStatus = SyncResult::Undefined;
    QVector<ActivityLink> _links;
    bool _shouldNotify = true;
};

// Equal when kind, id and account are equal; nothing else is compared.
bool operator==(const Activity &a, const Activity &b);
inline bool operator!=(const Activity &a, const Activity &b)
{
    return !(a == b);
}

using ActivityList = QList<Activity>;

// A link text of the server as an absolute URL on the account's server:
// scheme and host come from the account URL when the link has no host, the
// port when it has none. An invalid link gives an empty URL.
QUrl absoluteLink(const QUrl &accountUrl, const QString &link);

// Server path of the file-type icon for a MIME type, below
// "/index.php/apps/theming/img/core/filetypes/".
QString mimeTypeIconPath(const QMimeType &mimeType);

// The MIME type name and the file-type icon of a synced file, as
// QMimeDatabase::mimeTypeForFile() and mimeTypeIconPath() give them, for a
// row per synced file. Only the rows a batch keeps are typed, so the
// database is asked for each; the icon depends on the type alone and is
// worked out once per type.
class FileTypeLookup
{
public:
    QString mimeTypeNameForFile(const QString &localPath) const;
    QString iconPathForMimeTypeName(const QString &mimeTypeName);

private:
    QMimeDatabase _db;
    QHash<QString, QString> _iconByType;
};

} // namespace VYC

Q_DECLARE_METATYPE(VYC::Activity)
Q_DECLARE_METATYPE(VYC::ActivityList)
Q_DECLARE_METATYPE(VYC::ActivityLink)
Q_DECLARE_METATYPE(VYC::PreviewData)
Q_DECLARE_METATYPE(VYC::ParloNotificationData)
Q_DECLARE_METATYPE(VYC::RichSubjectParameter)
