/*
 * Answers yes/no, number and text questions about what a server supports by reading a nested
 * QVariantMap that is handed over at construction. The getters parse nothing in advance: each call
 * looks its key up again through mapAt or valueAt, and a missing key falls back to a default,
 * which is true for a few sharing questions and false, 0 or empty elsewhere. Environment variables
 * take precedence over the server for chunking, conflict files and the checksum type. Direct
 * editors are not taken from the map; they are added one by one after construction and searched by
 * MIME type.
 */
#include "capabilities.h"

#include <QLoggingCategory>
#include <QMimeType>

namespace VYC {

Q_LOGGING_CATEGORY(lcServerCapabilities, "skarvelin.sync.server.capabilities", QtInfoMsg)

namespace {

// A missing key, or a value that is not a map, gives an empty map, so callers can look further
// into the result without checking it first.
QVariantMap mapAt(const QVariantMap &map, const QString &key)
{
    return map.value(key).toMap();
}

// Follows a key path through nested maps; a missing level gives an invalid
// QVariant, whose conversions give the empty defaults.
QVariant valueAt(const QVariantMap &map, std::initializer_list<const char *> path)
{
    QVariantMap current = map;
    QVariant value;
    auto it = path.begin();
    for (; it != path.end(); ++it) {
        value = current.value(QString::fromLatin1(*it));
        // The value under the last key is left unconverted, since it may be a bool, a number, a
        // string or a list. A level that is not a map turns into an empty one here, so the keys
        // after it find nothing.
        if (it + 1 != path.end())
            current = value.toMap();
    }
    return value;
}

// The server writes feature versions as "1.0", "1.1", ...; anything that sorts
// at or after "1.0" byte by byte counts as supported.
bool atLeastVersionOne(const QVariant &value)
{
    // A missing value becomes an empty array, which sorts before "1.0" and so reads as
    // unsupported. "1.10" and "2.0" pass; "0.9" does not, and neither does a bare "1", because a
    // prefix sorts before the longer string.
    return value.toByteArray() >= QByteArrayLiteral("1.0");
}

}

DirectEditor::DirectEditor(const QString &id, const QString &name, QObject *parent)
    : QObject(parent)
    , _id(id)
    , _name(name)
{
}

void DirectEditor::addMimetype(const QByteArray &mimeType)
{
    _mimeTypes.append(mimeType);
}

void DirectEditor::addOptionalMimetype(const QByteArray &mimeType)
{
    _optionalMimeTypes.append(mimeType);
}

bool DirectEditor::hasMimetype(const QMimeType &mimeType) const
{
    // The match is on the exact type name, without regard to inheritance: an editor registered for
    // text/plain is not found for text/markdown.
    return _mimeTypes.contains(mimeType.name().toLatin1());
}

bool DirectEditor::hasOptionalMimetype(const QMimeType &mimeType) const
{
    return _optionalMimeTypes.contains(mimeType.name().toLatin1());
}

QString DirectEditor::id() const
{
    return _id;
}

QString DirectEditor::name() const
{
    return _name;
}

QList<QByteArray> DirectEditor::mimeTypes() const
{
    return _mimeTypes;
}

QList<QByteArray> DirectEditor::optionalMimeTypes() const
{
    return _optionalMimeTypes;
}

Capabilities::Capabilities(const QVariantMap &capabilities)
    : _capabilities(capabilities)
{
}

// One key of any kind makes the set valid. The other getters do not check this, so on an empty map
// they still answer with their defaults, such as true from shareAPI.
bool Capabilities::isValid() const
{
    return !_capabilities.isEmpty();
}

bool Capabilities::shareAPI() const
{
    const auto sharing = mapAt(_capabilities, QStringLiteral("files_sharing"));
    // Sharing counts as enabled unless the server says otherwise, so the key's presence is tested
    // first; a plain toBool on a missing value would give false.
    if (!sharing.contains(QStringLiteral("api_enabled")))
        return true;
    return sharing.value(QStringLiteral("api_enabled")).toBool();
}

bool Capabilities::sharePublicLink() const
{
    const auto sharing = mapAt(_capabilities, QStringLiteral("files_sharing"));
    if (!sharing.contains(QStringLiteral("public")))
        return true;
    // Once the server sends a "public" entry, both the share API and the entry's own "enabled"
    // flag must be on; an entry without that flag means no public links.
    return shareAPI() && valueAt(_capabilities, {"files_sharing", "public", "enabled"}).toBool();
}

bool Capabilities::sharePublicLinkAllowUpload() const
{
    return valueAt(_capabilities, {"files_sharing", "public", "upload"}).toBool();
}

bool Capabilities::sharePublicLinkSupportsUploadOnly() const
{
    return valueAt(_capabilities, {"files_sharing", "public", "supports_upload_only"}).toBool();
}

bool Capabilities::sharePublicLinkAskOptionalPassword() const
{
    return valueAt(_capabilities, {"files_sharing", "public", "password", "askForOptionalPassword"}).toBool();
}

bool Capabilities::sharePublicLinkEnforcePassword() const
{
    return valueAt(_capabilities, {"files_sharing", "public", "password", "enforced"}).toBool();
}

bool Capabilities::sharePublicLinkEnforceExpireDate() const
{
    return valueAt(_capabilities, {"files_sharing", "public", "expire_date", "enforced"}).toBool();
}

int Capabilities::sharePublicLinkExpireDateDays() const
{
    // Gives 0 when the server sent no number, so 0 does not prove that a limit of zero days was
    // set.
    return valueAt(_capabilities, {"files_sharing", "public", "expire_date", "days"}).toInt();
}

bool Capabilities::shareInternalEnforceExpireDate() const
{
    // The settings for internal and remote shares also sit under "public", beside "expire_date",
    // and not in branches of their own.
    return valueAt(_capabilities, {"files_sharing", "public", "expire_date_internal", "enforced"}).toBool();
}

int Capabilities::shareInternalExpireDateDays() const
{
    return valueAt(_capabilities, {"files_sharing", "public", "expire_date_internal", "days"}).toInt();
}

bool Capabilities::shareRemoteEnforceExpireDate() const
{
    return valueAt(_capabilities, {"files_sharing", "public", "expire_date_remote", "enforced"}).toBool();
}

int Capabilities::shareRemoteExpireDateDays() const
{
    return valueAt(_capabilities, {"files_sharing", "public", "expire_date_remote", "days"}).toInt();
}

bool Capabilities::sharePublicLinkMultiple() const
{
    return valueAt(_capabilities, {"files_sharing", "public", "multiple"}).toBool();
}

bool Capabilities::shareEmailPasswordEnabled() const
{
    return valueAt(_capabilities, {"files_sharing", "sharebymail", "password", "enabled"}).toBool();
}

bool Capabilities::shareEmailPasswordEnforced() const
{
    return valueAt(_capabilities, {"files_sharing", "sharebymail", "password", "enforced"}).toBool();
}

bool Capabilities::shareResharing() const
{
    return valueAt(_capabilities, {"files_sharing", "resharing"}).toBool();
}

int Capabilities::shareDefaultPermissions() const
{
    const auto sharing = mapAt(_capabilities, QStringLiteral("files_sharing"));
    if (sharing.contains(QStringLiteral("default_permissions")))
        return sharing.value(QStringLiteral("default_permissions")).toInt();
    return 0;
}

bool Capabilities::notificationsAvailable() const
{
    // Only the presence of "ocs-endpoints" counts here; its content is not looked at.
    return _capabilities.contains(QStringLiteral("notifications"))
        && mapAt(_capabilities, QStringLiteral("notifications")).contains(QStringLiteral("ocs-endpoints"));
}

bool Capabilities::hasActivities() const
{
    return _capabilities.contains(QStringLiteral("activity"));
}

bool Capabilities::groupFoldersAvailable() const
{
    return valueAt(_capabilities, {"groupfolders", "hasGroupFolders"}).toBool();
}

bool Capabilities::privateLinkPropertyAvailable() const
{
    return valueAt(_capabilities, {"files", "privateLinks"}).toBool();
}

QStringList Capabilities::blacklistedFiles() const
{
    return valueAt(_capabilities, {"files", "blacklisted_files"}).toStringList();
}

bool Capabilities::filesLockAvailable() const
{
    return atLeastVersionOne(valueAt(_capabilities, {"files", "locking"}));
}

bool Capabilities::bulkUpload() const
{
    return atLeastVersionOne(valueAt(_capabilities, {"dav", "bulkupload"}));
}

bool Capabilities::chunkingNg() const
{
    // Read once: the answer must not change in the middle of a run.
    static const QByteArray chunkingNgEnv = qgetenv("FERNWOLD_CHUNKING_NG");
    // Only the exact values "0" and "1" override the server. An unset variable or any other text
    // falls through to the version check.
    if (chunkingNgEnv == "0")
        return false;
    if (chunkingNgEnv == "1")
        return true;
    return atLeastVersionOne(valueAt(_capabilities, {"dav", "chunking"}));
}

bool Capabilities::chunkingParallelUploadDisabled() const
{
    return valueAt(_capabilities, {"dav", "chunkingParallelUploadDisabled"}).toBool();
}

QList<int> Capabilities::httpErrorCodesThatResetFailingChunkedUploads() const
{
    QList<int> codes;
    const auto list = valueAt(_capabilities, {"dav", "httpErrorCodesThatResetFailingChunkedUploads"}).toList();
    for (const auto &code : list)
        codes.append(code.toInt());
    return codes;
}

QString Capabilities::invalidFilenameRegex() const
{
    return valueAt(_capabilities, {"dav", "invalidFilenameRegex"}).toString();
}

bool Capabilities::uploadConflictFiles() const
{
    static const QByteArray envValue = qgetenv("FERNWOLD_UPLOAD_CONFLICT_FILES");
    // Any non-empty value decides here, unlike the chunking override: "1" turns the feature on,
    // while "0" and text that is not a number both turn it off.
    if (!envValue.isEmpty())
        return envValue.toInt() != 0;
    return _capabilities.value(QStringLiteral("uploadConflictFiles")).toBool();
}

QList<QByteArray> Capabilities::supportedChecksumTypes() const
{
    QList<QByteArray> types;
    const auto list = valueAt(_capabilities, {"checksums", "supportedTypes"}).toList();
    // The server's order is kept, because uploadChecksumType falls back to the first entry.
    for (const auto &type : list)
        types.append(type.toByteArray());
    return types;
}

QByteArray Capabilities::preferredUploadChecksumType() const
{
    // A variable that is set but empty still wins and gives an empty type, which sends
    // uploadChecksumType on to the supported list.
    if (qEnvironmentVariableIsSet("FERNWOLD_CONTENT_CHECKSUM_TYPE"))
        return qEnvironmentVariable("FERNWOLD_CONTENT_CHECKSUM_TYPE").toUtf8();
    const auto checksums = mapAt(_capabilities, QStringLiteral("checksums"));
    // SHA1 stands in only when the key is missing; a preference sent as an empty string stays
    // empty.
    return checksums.value(QStringLiteral("preferredUploadType"), QStringLiteral("SHA1")).toString().toUtf8();
}

QByteArray Capabilities::uploadChecksumType() const
{
    // The server's list matters only when the preference is empty: an empty preference with
    // supported types MD5 and SHA1 gives MD5, while a server that sends no checksum settings gets
    // SHA1 without the list being read.
    const auto preferred = preferredUploadChecksumType();
    if (!preferred.isEmpty())
        return preferred;
    const auto supported = supportedChecksumTypes();
    if (!supported.isEmpty())
        return supported.first();
    return QByteArray();
}

bool Capabilities::clientSideEncryptionAvailable() const
{
    if (!_capabilities.contains(QStringLiteral("end-to-end-encryption")))
        return false;
    const auto e2ee = mapAt(_capabilities, QStringLiteral("end-to-end-encryption"));
    if (!e2ee.value(QStringLiteral("enabled"), false).toBool())
        return false;

    // A missing version is taken as "1.0", which is readable but below the 1.1 needed further
    // down, so the answer is then false.
    const auto version = e2ee.value(QStringLiteral("api-version"), QStringLiteral("1.0")).toByteArray();
    const auto parts = version.split('.');

    bool ok = false;
    const int major = parts.isEmpty() ? 0 : parts.at(0).toInt(&ok);
    if (!ok) {
        qCWarning(lcServerCapabilities) << "Didn't understand version scheme (major), E2EE disabled" << version;
        return false;
    }
    // Cleared so that the success of the major number cannot pass for that of the minor. A version
    // without a dot, such as "1", leaves it false and is refused with the warning.
    ok = false;
    const int minor = parts.size() < 2 ? 0 : parts.at(1).toInt(&ok);
    if (!ok) {
        qCWarning(lcServerCapabilities) << "Didn't understand version scheme (minor), E2EE disabled" << version;
        return false;
    }
    // Major and minor are compared as numbers: "1.2" and "1.10" are accepted, "1.0" and "2.0" are
    // not. Parts after the second are ignored.
    if (major == 1 && minor >= 1)
        return true;
    qCInfo(lcServerCapabilities) << "Incompatible E2EE API version:" << version;
    return false;
}

double Capabilities::clientSideEncryptionVersion() const
{
    // A server without the entry gets 1.0 and one with encryption switched off gets 0.0. The
    // number alone therefore does not tell whether encryption can be used;
    // clientSideEncryptionAvailable decides that.
    if (!_capabilities.contains(QStringLiteral("end-to-end-encryption")))
        return 1.0;
    const auto e2ee = mapAt(_capabilities, QStringLiteral("end-to-end-encryption"));
    if (!e2ee.value(QStringLiteral("enabled"), false).toBool())
        return 0.0;
    return e2ee.value(QStringLiteral("api-version"), QStringLiteral("1.0")).toDouble();
}

PushNotificationTypes Capabilities::availablePushNotifications() const
{
    PushNotificationTypes types;
    if (!_capabilities.contains(QStringLiteral("notify_push")))
        return types;
    // Each known name adds its own flag, so a list of "files" and "activities" gives both. Unknown
    // names are ignored, and an empty list leaves no flag set.
    const auto typeList = valueAt(_capabilities, {"notify_push", "type"}).toStringList();
    if (typeList.contains(QStringLiteral("files")))
        types |= PushNotificationType::Files;
    if (typeList.contains(QStringLiteral("activities")))
        types |= PushNotificationType::Activities;
    if (typeList.contains(QStringLiteral("notifications")))
        types |= PushNotificationType::Notifications;
    return types;
}

QUrl Capabilities::pushNotificationsWebSocketUrl() const
{
    const auto url = valueAt(_capabilities, {"notify_push", "endpoints", "websocket"}).toString();
    // Without an endpoint the string is empty and so is the resulting URL, which callers can test
    // for.
    return QUrl(url, QUrl::TolerantMode);
}

bool Capabilities::userStatus() const
{
    if (!_capabilities.contains(QStringLiteral("user_status")))
        return false;
    return valueAt(_capabilities, {"user_status", "enabled"}).toBool();
}

bool Capabilities::userStatusSupportsEmoji() const
{
    // Emoji support depends on the status feature itself: with "enabled" false the answer is
    // false, whatever "supports_emoji" says.
    if (!userStatus())
        return false;
    return valueAt(_capabilities, {"user_status", "supports_emoji"}).toBool();
}

QVariantMap Capabilities::serverThemingMap() const
{
    if (!_capabilities.contains(QStringLiteral("theming")))
        return QVariantMap();
    return mapAt(_capabilities, QStringLiteral("theming"));
}

QColor Capabilities::serverColor() const
{
    const auto theming = serverThemingMap();
    if (!theming.contains(QStringLiteral("color")))
        return QColor();
    // Text that QColor cannot read gives an invalid colour, just as a missing key does, so isValid
    // on the result covers both cases.
    return QColor(theming.value(QStringLiteral("color")).toString());
}

QColor Capabilities::serverTextColor() const
{
    const auto theming = serverThemingMap();
    if (!theming.contains(QStringLiteral("color-text")))
        return QColor();
    return QColor(theming.value(QStringLiteral("color-text")).toString());
}

void Capabilities::addDirectEditor(DirectEditor *directEditor)
{
    // Null is dropped here because the lookups below dereference each entry unchecked. The list
    // holds plain pointers, so an editor must stay alive as long as it can be looked up.
    if (directEditor)
        _directEditors.append(directEditor);
}

DirectEditor *Capabilities::getDirectEditorForMimetype(const QMimeType &mimeType) const
{
    // Editors are tried in the order they were added, so the first one wins when several handle
    // the same type. Null means that none does.
    for (auto *editor : _directEditors) {
        if (editor->hasMimetype(mimeType))
            return editor;
    }
    return nullptr;
}

DirectEditor *Capabilities::getDirectEditorForOptionalMimetype(const QMimeType &mimeType) const
{
    // Looks only at the optional types; an editor that lists the type solely among its main ones
    // is not found here.
    for (auto *editor : _directEditors) {
        if (editor->hasOptionalMimetype(mimeType))
            return editor;
    }
    return nullptr;
}

}
