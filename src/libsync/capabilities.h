/*
 * Turns the loosely typed map in which a server describes its features into typed answers, and
 * keeps next to it the editors that can open files by mime type. The map comes in once, through
 * the constructor, and no setter replaces it, so a changed server answer needs a new object. The
 * editors arrive separately through addDirectEditor and are held as plain pointers, which means
 * that a copy of a Capabilities object refers to the same editors as the one it was copied from.
 */
#pragma once

#include <QByteArray>
#include <QColor>
#include <QFlags>
#include <QList>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include "syncexport.h"

class QMimeType;

namespace VYC {

// The values are single bits so that several types fit into one PushNotificationTypes value: Files
// and Notifications together give 1 + 4 = 5, and Activities can still be tested on its own. A
// further type needs the next free bit, 8, not the next number.
enum class PushNotificationType {
    Files = 1,
    Activities = 2,
    Notifications = 4,
};
// An enum class has no bitwise operators of its own; these two lines supply the flags type and the
// operator| that combines enumerators into it.
Q_DECLARE_FLAGS(PushNotificationTypes, PushNotificationType)
Q_DECLARE_OPERATORS_FOR_FLAGS(PushNotificationTypes)

// One direct-editing application the server offers, with the mime types it
// opens. Owned by whoever created it (the account); Capabilities only points
// at it.
class SYNC_EXPORT DirectEditor : public QObject
{
    Q_OBJECT
public:
    DirectEditor(const QString &id, const QString &name, QObject *parent = nullptr);

    void addMimetype(const QByteArray &mimeType);
    void addOptionalMimetype(const QByteArray &mimeType);

    bool hasMimetype(const QMimeType &mimeType) const;
    bool hasOptionalMimetype(const QMimeType &mimeType) const;

    QString id() const;
    QString name() const;
    QList<QByteArray> mimeTypes() const;
    QList<QByteArray> optionalMimeTypes() const;

private:
    QString _id;
    QString _name;
    QList<QByteArray> _mimeTypes;
    QList<QByteArray> _optionalMimeTypes;
};

// Typed reader of the server's capabilities map (the "capabilities" object of
// the OCS capabilities reply). A plain value held by the account; read on the
// account's thread. Missing keys give the documented defaults, never errors.
class SYNC_EXPORT Capabilities
{
public:
    // Not explicit, so a plain QVariantMap converts to Capabilities wherever one is expected.
    Capabilities(const QVariantMap &capabilities);

    bool isValid() const;

    bool shareAPI() const;
    bool sharePublicLink() const;
    bool sharePublicLinkAllowUpload() const;
    bool sharePublicLinkSupportsUploadOnly() const;
    bool sharePublicLinkAskOptionalPassword() const;
    bool sharePublicLinkEnforcePassword() const;
    bool sharePublicLinkEnforceExpireDate() const;
    int sharePublicLinkExpireDateDays() const;
    bool shareInternalEnforceExpireDate() const;
    int shareInternalExpireDateDays() const;
    bool shareRemoteEnforceExpireDate() const;
    int shareRemoteExpireDateDays() const;
    bool sharePublicLinkMultiple() const;
    bool shareEmailPasswordEnabled() const;
    bool shareEmailPasswordEnforced() const;
    bool shareResharing() const;
    int shareDefaultPermissions() const;

    bool notificationsAvailable() const;
    bool hasActivities() const;
    bool groupFoldersAvailable() const;
    bool privateLinkPropertyAvailable() const;
    QStringList blacklistedFiles() const;
    bool filesLockAvailable() const;

    bool bulkUpload() const;
    bool chunkingNg() const;
    bool chunkingParallelUploadDisabled() const;
    QList<int> httpErrorCodesThatResetFailingChunkedUploads() const;
    QString invalidFilenameRegex() const;
    bool uploadConflictFiles() const;

    QList<QByteArray> supportedChecksumTypes() const;
    QByteArray preferredUploadChecksumType() const;
    QByteArray uploadChecksumType() const;

    bool clientSideEncryptionAvailable() const;
    double clientSideEncryptionVersion() const;

    PushNotificationTypes availablePushNotifications() const;
    QUrl pushNotificationsWebSocketUrl() const;

    bool userStatus() const;
    bool userStatusSupportsEmoji() const;

    QColor serverColor() const;
    QColor serverTextColor() const;

    // The editor has to outlive this object and its copies, or be gone before anyone asks for it:
    // a plain pointer does not notice when the QObject behind it is deleted, and nothing in this
    // class deletes it.
    void addDirectEditor(DirectEditor *directEditor);
    DirectEditor *getDirectEditorForMimetype(const QMimeType &mimeType) const;
    DirectEditor *getDirectEditorForOptionalMimetype(const QMimeType &mimeType) const;

private:
    QVariantMap serverThemingMap() const;

    QVariantMap _capabilities;
    QList<DirectEditor *> _directEditors;
};

}
