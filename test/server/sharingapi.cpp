/*
 * Answers the OCS sharing requests of a signed-in user from shares held in memory. handle() picks
 * the operation from the method and endpoint, and each operation returns an Answer with an OCS
 * status, JSON data and a message. Shares sit in one map keyed by id and hold owner and path as
 * text, so a share finds its item by looking the path up in the owner's tree. Creating or deleting
 * a share recounts the share types kept on that item. Password and expiry rules are read from the
 * server's capabilities at each request, so a test can change them between two calls.
 */
#include "sharingapi.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QRandomGenerator>

#include <algorithm>

#include "davtree.h"
#include "testserver.h"

namespace VYC {

namespace {

// These numbers are protocol values: requests send them as "shareType", answers return them as
// "share_type", and the item keeps a sorted list of them. Renumbering one would break clients, not
// just this code.
constexpr int typeUser = 0;
constexpr int typeGroup = 1;
constexpr int typeLink = 3;
constexpr int typeEmail = 4;
constexpr int typeRemote = 6;
constexpr int typeCircle = 7;
constexpr int typeRoom = 10;

QString newToken()
{
    // The alphabet leaves out l, I, O, 0 and 1, which are easily mistaken for other characters
    // when a link is typed from paper or a screen.
    static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    QString token;
    // bounded() excludes its upper limit and sizeof counts the closing NUL of the literal, so the
    // index stays within the letters and digits and no NUL can get into a token.
    for (int i = 0; i < 15; ++i)
        token += QLatin1Char(alphabet[QRandomGenerator::global()->bounded(int(sizeof(alphabet) - 1))]);
    return token;
}

// Passwords are kept only as salted hashes, as a server keeps them.
QString hashPassword(const QString &password)
{
    // The salt is 64 random bits written in hex and is kept in clear between the last two "$"
    // signs. Hashing the same password twice therefore gives two different strings, so a test can
    // see that a hash exists but cannot compare it with one it made itself.
    const QByteArray salt = QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    return QStringLiteral("3|$sha256$") + QString::fromLatin1(salt) + QLatin1Char('$')
        + QString::fromLatin1(QCryptographicHash::hash(salt + password.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QJsonValue dateOrNull(const QDate &date)
{
    // An invalid date is how a share without expiry is stored, and clients get it as JSON null.
    // The zeros are no format letters, so they come out as they stand: 1 May 2030 gives
    // "2030-05-01 00:00:00".
    return date.isValid() ? QJsonValue(date.toString(QStringLiteral("yyyy-MM-dd 00:00:00"))) : QJsonValue(QJsonValue::Null);
}

QString cleanPath(const QString &path)
{
    // Brings a path to the form in which shares store it: one "/" in front and none behind, so
    // "Docs/" becomes "/Docs" and an empty path becomes "/". Listing compares paths as plain text
    // and would miss a share whose path had been stored in another form.
    QString p = path;
    // The size check keeps the last "/" of a path made of slashes alone, so the root stays "/".
    while (p.endsWith(QLatin1Char('/')) && p.size() > 1)
        p.chop(1);
    if (!p.startsWith(QLatin1Char('/')))
        p.prepend(QLatin1Char('/'));
    return p;
}

// The share permissions an item allows: "R" in its permissions lets its
// owner share it; files never take create or delete.
int permissionsAllowed(const DavNode *node)
{
    // A folder allows all five bits, 31. For a file the bits 4 and 8 are cleared, which leaves 1 +
    // 2 + 16 = 19.
    int allowed = 1 | 2 | 4 | 8 | 16;
    if (!node->isDir)
        allowed &= ~(4 | 8);
    return allowed;
}

}

SharingApi::SharingApi(TestServer *server)
    : _server(server)
{
}

SharingApi::~SharingApi() = default;

// Takes the bits the kind of item allows and drops 16, the share bit, when the letter "R" is
// absent. A file without "R" gives 19 - 16 = 3, a folder without it 31 - 16 = 15.
int SharingApi::sharePermissions(const DavNode *node)
{
    int permissions = permissionsAllowed(node);
    if (!node->effectivePermissions().contains(QLatin1Char('R')))
        permissions &= ~16;
    return permissions;
}

void SharingApi::addGroup(const QString &id, const QString &displayName, const QStringList &members)
{
    // Without a display name the group is shown by its id. Adding an id a second time replaces the
    // earlier group together with its members.
    _groups.insert(id, Group { displayName.isEmpty() ? id : displayName, members });
}

void SharingApi::addShareeEntry(const QString &group, int shareType, const QString &shareWith, const QString &label,
    const QString &additionalInfo)
{
    _entries.append(Entry { group, shareType, shareWith, label, additionalInfo });
}

QList<QJsonObject> SharingApi::shares() const
{
    QList<QJsonObject> list;
    // The base address is fixed because no request is at hand here, so links in this list do not
    // follow the address a client used. No recipient is passed, so "file_target" is the owner's
    // own path.
    for (const auto &share : _shares)
        list.append(toJson(share, QStringLiteral("http://127.0.0.1")));
    return list;
}

QString SharingApi::passwordHash(const QString &shareId) const
{
    // An id that is not a number converts to 0, and ids start at 1, so the lookup yields an empty
    // default share. An unknown share thus looks the same as one without a password.
    return _shares.value(shareId.toLongLong()).passwordHash;
}

DavTree *SharingApi::tree(const QString &user) const
{
    // Null for an unknown user, which is why each caller tests the pointer before looking up a
    // path.
    return _server->files(user);
}

SharingApi::Answer SharingApi::handle(const QString &user, const QByteArray &method, const QString &endpoint,
    const QByteArray &query, const QByteArray &body, const QString &baseUrl)
{
    const QUrlQuery urlQuery(QString::fromUtf8(query));
    // The body is read as a form with the same syntax as a query string. It matters for POST and
    // PUT; the other methods ignore it.
    const QUrlQuery form(QString::fromUtf8(body));
    if (endpoint == QLatin1String("sharees") && method == "GET")
        return searchSharees(user, urlQuery);
    if (endpoint == QLatin1String("shares")) {
        if (method == "GET")
            return listShares(user, urlQuery, baseUrl);
        if (method == "POST")
            return createShare(user, form, baseUrl);
    }
    if (endpoint.startsWith(QLatin1String("shares/"))) {
        bool ok = false;
        // Seven is the length of "shares/", so "shares/12" gives 12. Text after the number, as in
        // "shares/12/x", makes the conversion fail and is answered like an unknown id.
        const qint64 id = endpoint.mid(7).toLongLong(&ok);
        auto it = ok ? _shares.find(id) : _shares.end();
        if (it == _shares.end())
            return { 404, QJsonValue(QJsonValue::Null), QStringLiteral("Wrong share ID, share does not exist") };
        // The owner check comes after the lookup and before the method is looked at, so even a
        // recipient who may read the item gets 403 for a GET of the single share.
        if (it->owner != user)
            return { 403, QJsonValue(QJsonValue::Null), QStringLiteral("Only the owner of a share can change it") };
        if (method == "GET")
            return { 200, QJsonArray { toJson(*it, baseUrl) }, QString() };
        // The pointer leads into _shares itself, so what updateShare() sets is stored at once.
        // Deletion gets the id instead, because it takes the entry out of the map.
        if (method == "PUT")
            return updateShare(user, &*it, form, baseUrl);
        if (method == "DELETE")
            return deleteShare(user, id);
    }
    // Reached by an unknown endpoint and also by a known one with a method it does not take, such
    // as PUT on "shares". The OCS layer in TestServer turns 998 into HTTP 404 for v2 requests.
    return { 998, QJsonValue(QJsonValue::Null), QStringLiteral("Invalid query, please check the syntax.") };
}

QJsonObject SharingApi::toJson(const StoredShare &share, const QString &baseUrl, const QString &forUser) const
{
    // Builds the same set of fields for each kind of share and fills those that do not apply with
    // null, so a client can rely on the keys. The id goes out as a string although it is stored as
    // a number.
    QJsonObject o;
    o.insert(QStringLiteral("id"), QString::number(share.id));
    o.insert(QStringLiteral("share_type"), share.type);
    o.insert(QStringLiteral("uid_owner"), share.owner);
    o.insert(QStringLiteral("displayname_owner"), _server->displayName(share.owner));
    o.insert(QStringLiteral("uid_file_owner"), share.owner);
    o.insert(QStringLiteral("displayname_file_owner"), _server->displayName(share.owner));
    o.insert(QStringLiteral("permissions"), share.permissions);
    o.insert(QStringLiteral("stime"), share.stime);
    o.insert(QStringLiteral("parent"), QJsonValue(QJsonValue::Null));
    o.insert(QStringLiteral("expiration"), dateOrNull(share.expiration));
    o.insert(QStringLiteral("note"), share.note);
    o.insert(QStringLiteral("label"), share.label);
    o.insert(QStringLiteral("path"), share.path);
    o.insert(QStringLiteral("item_type"), share.isDir ? QStringLiteral("folder") : QStringLiteral("file"));
    // The owner sees the item where it lies; a recipient sees it at the top of the own files, so
    // "/Docs/a.txt" becomes "/a.txt". An empty forUser counts as the owner.
    o.insert(QStringLiteral("file_target"), forUser.isEmpty() || forUser == share.owner
            ? share.path
            : QString(QLatin1Char('/') + share.path.section(QLatin1Char('/'), -1)));
    o.insert(QStringLiteral("mail_send"), 0);
    o.insert(QStringLiteral("hide_download"), share.hideDownload ? 1 : 0);
    if (share.type == typeLink) {
        o.insert(QStringLiteral("token"), share.token);
        // The base address includes the server's path prefix, so the link also fits a server
        // installed below one.
        o.insert(QStringLiteral("url"), QString(baseUrl + QStringLiteral("/index.php/s/") + share.token));
        o.insert(QStringLiteral("name"), share.name);
        // A link's "share_with" holds the password hash while one is set.
        o.insert(QStringLiteral("share_with"), share.passwordHash.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(share.passwordHash));
        o.insert(QStringLiteral("share_with_displayname"), QJsonValue(QJsonValue::Null));
    } else {
        o.insert(QStringLiteral("token"), QJsonValue(QJsonValue::Null));
        o.insert(QStringLiteral("share_with"), share.shareWith);
        o.insert(QStringLiteral("share_with_displayname"), share.shareWithDisplayName);
        // A mail share needs "share_with" for the address, so its password hash goes out under
        // "password" instead.
        if (share.type == typeEmail)
            o.insert(QStringLiteral("password"), share.passwordHash.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(share.passwordHash));
    }
    return o;
}

bool SharingApi::expiryEnforced(int shareType, int *days) const
{
    const QJsonObject sharing = _server->capabilities().value(QStringLiteral("files_sharing")).toObject();
    const QJsonObject publicCaps = sharing.value(QStringLiteral("public")).toObject();
    // Links and remote shares have an expiry rule each; the remaining types share the internal
    // one. A rule missing from the capabilities becomes an empty object, which sets the days to 0
    // and enforces nothing.
    QJsonObject rule;
    if (shareType == typeLink)
        rule = publicCaps.value(QStringLiteral("expire_date")).toObject();
    else if (shareType == typeRemote)
        rule = publicCaps.value(QStringLiteral("expire_date_remote")).toObject();
    else
        rule = publicCaps.value(QStringLiteral("expire_date_internal")).toObject();
    *days = rule.value(QStringLiteral("days")).toInt();
    // "enabled" counts as true when absent while "enforced" counts as false, so {"enforced": true,
    // "days": 7} is enforced and {"enabled": false} is not.
    return rule.value(QStringLiteral("enabled")).toBool(true) && rule.value(QStringLiteral("enforced")).toBool();
}

// Counts the item's share types anew from all shares instead of adding or removing one. With two
// links on a file, deleting the first must leave type 3 in place. It has to run after _shares was
// changed, or it would write the old state back.
void SharingApi::updateShareTypes(const StoredShare &share)
{
    DavTree *files = tree(share.owner);
    // Tree lookups take paths relative to the root, so the leading "/" is cut. Nothing is found
    // when the item was moved or deleted after it was shared, and then there is no node to update.
    DavNode *node = files ? files->find(share.path.mid(1)) : nullptr;
    if (!node)
        return;
    QList<int> types;
    for (const auto &other : _shares) {
        if (other.owner == share.owner && other.path == share.path && !types.contains(other.type))
            types.append(other.type);
    }
    // The map is walked by share id, so without sorting the list would depend on the order in
    // which the shares were made.
    std::sort(types.begin(), types.end());
    // Only the property changes, not the ETag: a client learns of it only by
    // listing the item again.
    node->shareTypes = types;
    files->persist(node);
}

// Three questions share this endpoint: shares offered to the user, all shares the user owns, and
// the user's shares of one path. "shared_with_me" is looked at first, and a "path" sent with it is
// ignored.
SharingApi::Answer SharingApi::listShares(const QString &user, const QUrlQuery &query, const QString &baseUrl)
{
    QJsonArray list;
    if (query.queryItemValue(QStringLiteral("shared_with_me")) == QLatin1String("true")) {
        for (const auto &share : qAsConst(_shares)) {
            // A user is a recipient directly or as a member of a group. A group id that is not
            // registered yields an empty group without members, so it matches nobody.
            const bool mine = (share.type == typeUser && share.shareWith == user)
                || (share.type == typeGroup && _groups.value(share.shareWith).members.contains(user));
            if (mine)
                list.append(toJson(share, baseUrl, user));
        }
        return { 200, list, QString() };
    }
    if (!query.hasQueryItem(QStringLiteral("path"))) {
        for (const auto &share : qAsConst(_shares)) {
            if (share.owner == user)
                list.append(toJson(share, baseUrl));
        }
        return { 200, list, QString() };
    }
    // The path gets the same form as when the share was stored, so asking for "Docs/" finds a
    // share of "/Docs".
    const QString path = cleanPath(query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded));
    DavTree *files = tree(user);
    // The item must exist now. A share whose item has gone is answered with 404 here but still
    // shows in the list without a path.
    if (!files || !files->find(path.mid(1)))
        return { 404, QJsonValue(QJsonValue::Null), QStringLiteral("Wrong path, file/folder does not exist") };
    for (const auto &share : qAsConst(_shares)) {
        if (share.owner == user && share.path == path)
            list.append(toJson(share, baseUrl));
    }
    return { 200, list, QString() };
}

// Checks everything before it stores anything: the share is built in a local variable and enters
// the map only at the end, so a refused request leaves neither a share nor a used-up id.
SharingApi::Answer SharingApi::createShare(const QString &user, const QUrlQuery &form, const QString &baseUrl)
{
    // A field that was not sent reads as an empty string. Where missing and empty must be told
    // apart, hasQueryItem() is asked as well.
    const auto field = [&form](const char *name) { return form.queryItemValue(QLatin1String(name), QUrl::FullyDecoded); };
    const QString path = cleanPath(field("path"));
    DavTree *files = tree(user);
    // Without a "path" field the cleaned path would be "/", the root, so the field is asked for
    // first. The root itself is refused below like a missing item.
    DavNode *node = files && form.hasQueryItem(QStringLiteral("path")) ? files->find(path.mid(1)) : nullptr;
    if (!node || node == files->root())
        return { 404, QJsonValue(QJsonValue::Null), QStringLiteral("Wrong path, file/folder does not exist") };
    if (!node->effectivePermissions().contains(QLatin1Char('R')))
        return { 403, QJsonValue(QJsonValue::Null), QStringLiteral("You are not allowed to share %1").arg(node->name) };

    bool typeOk = false;
    // A failed conversion gives 0, which is also the number of a user share. The flag tells "0"
    // from a missing or unreadable type, and it is tested before the type is used.
    const int type = field("shareType").toInt(&typeOk);
    const QJsonObject sharing = _server->capabilities().value(QStringLiteral("files_sharing")).toObject();
    const QString password = field("password");

    StoredShare share;
    share.type = type;
    share.owner = user;
    share.path = path;
    share.isDir = node->isDir;
    share.stime = QDateTime::currentSecsSinceEpoch();
    // The mask trims the wish to what the item can carry: 31 asked for a file becomes 31 & 19 =
    // 19, without an error. A capability that is missing counts as 31.
    share.permissions = sharing.value(QStringLiteral("default_permissions")).toInt(31) & permissionsAllowed(node);
    if (form.hasQueryItem(QStringLiteral("permissions")))
        share.permissions = field("permissions").toInt() & permissionsAllowed(node);

    if (!typeOk)
        return { 400, QJsonValue(QJsonValue::Null), QStringLiteral("Unknown share type") };
    switch (type) {
    case typeLink: {
        const QJsonObject publicCaps = sharing.value(QStringLiteral("public")).toObject();
        if (!publicCaps.value(QStringLiteral("enabled")).toBool())
            return { 404, QJsonValue(QJsonValue::Null), QStringLiteral("Public link sharing is disabled by the administrator") };
        if (publicCaps.value(QStringLiteral("password")).toObject().value(QStringLiteral("enforced")).toBool() && password.isEmpty())
            return { 403, QJsonValue(QJsonValue::Null), QStringLiteral("Password protection for links is enforced") };
        // A link is read-only unless the client says otherwise, whatever default the capabilities
        // name.
        if (!form.hasQueryItem(QStringLiteral("permissions")))
            share.permissions = 1;
        share.token = newToken();
        share.name = field("name");
        // The label starts as a copy of the name; afterwards the two change separately through
        // updateShare().
        share.label = share.name;
        break;
    }
    case typeUser:
        // Sharing with oneself gets the same answer as an unknown user.
        if (!_server->userNames().contains(field("shareWith")) || field("shareWith") == user)
            return { 404, QJsonValue(QJsonValue::Null), QStringLiteral("Please specify a valid user") };
        share.shareWith = field("shareWith");
        share.shareWithDisplayName = _server->displayName(share.shareWith);
        break;
    case typeGroup:
        if (!_groups.contains(field("shareWith")))
            return { 404, QJsonValue(QJsonValue::Null), QStringLiteral("Please specify a valid group") };
        share.shareWith = field("shareWith");
        share.shareWithDisplayName = _groups.value(share.shareWith).displayName;
        break;
    case typeEmail:
        if (!field("shareWith").contains(QLatin1Char('@')))
            return { 400, QJsonValue(QJsonValue::Null), QStringLiteral("Please specify a valid e-mail address") };
        if (sharing.value(QStringLiteral("sharebymail")).toObject().value(QStringLiteral("password")).toObject().value(
                QStringLiteral("enforced")).toBool()
            && password.isEmpty())
            return { 403, QJsonValue(QJsonValue::Null), QStringLiteral("Password protection for mail shares is enforced") };
        share.shareWith = field("shareWith");
        share.shareWithDisplayName = share.shareWith;
        break;
    case typeRemote:
        if (!field("shareWith").contains(QLatin1Char('@')))
            return { 400, QJsonValue(QJsonValue::Null), QStringLiteral("Please specify a valid federated user id") };
        share.shareWith = field("shareWith");
        share.shareWithDisplayName = share.shareWith;
        break;
    case typeCircle:
    case typeRoom:
        // There is no directory of circles or rooms here, so a recipient that is not empty is
        // taken as it comes and serves as its own display name.
        if (field("shareWith").isEmpty())
            return { 404, QJsonValue(QJsonValue::Null), QStringLiteral("Please specify a recipient") };
        share.shareWith = field("shareWith");
        share.shareWithDisplayName = share.shareWith;
        break;
    default:
        return { 400, QJsonValue(QJsonValue::Null), QStringLiteral("Unknown share type") };
    }
    if (!password.isEmpty())
        share.passwordHash = hashPassword(password);
    int days = 0;
    // An enforced rule sets the date at creation: with 7 days, a share made on 1 May expires on 8
    // May. Otherwise the date stays invalid and is answered as null.
    if (expiryEnforced(type, &days))
        share.expiration = QDate::currentDate().addDays(days);

    share.id = _nextId++;
    _shares.insert(share.id, share);
    // The new share must already be in the map, since the recount looks only there.
    updateShareTypes(share);
    return { 200, toJson(share, baseUrl), QString() };
}

SharingApi::Answer SharingApi::updateShare(const QString &, StoredShare *share, const QUrlQuery &form, const QString &baseUrl)
{
    const auto items = form.queryItems(QUrl::FullyDecoded);
    // One request changes one thing. Two fields at once are refused, so no request can succeed by
    // half.
    if (items.size() != 1)
        return { 400, QJsonValue(QJsonValue::Null), QStringLiteral("Wrong or no update parameter given") };
    const QString key = items.first().first;
    const QString value = items.first().second;
    const QJsonObject sharing = _server->capabilities().value(QStringLiteral("files_sharing")).toObject();

    if (key == QLatin1String("expireDate")) {
        int days = 0;
        const bool enforced = expiryEnforced(share->type, &days);
        // An empty value takes the date away, which an enforced rule forbids.
        if (value.isEmpty()) {
            if (enforced)
                return { 400, QJsonValue(QJsonValue::Null), QStringLiteral("Expiration date is enforced") };
            share->expiration = QDate();
        } else {
            const QDate date = QDate::fromString(value, QStringLiteral("yyyy-MM-dd"));
            if (!date.isValid())
                return { 400, QJsonValue(QJsonValue::Null), QStringLiteral("Invalid date, date format must be YYYY-MM-DD") };
            // Today is still accepted. With an enforced limit of 7 days on 1 May, 8 May passes the
            // next check and 9 May does not.
            if (date < QDate::currentDate())
                return { 404, QJsonValue(QJsonValue::Null), QStringLiteral("Expiration date is in the past") };
            if (enforced && date > QDate::currentDate().addDays(days))
                return { 404, QJsonValue(QJsonValue::Null),
                    QStringLiteral("Cannot set expiration date more than %1 days in the future").arg(days) };
            share->expiration = date;
        }
    } else if (key == QLatin1String("password")) {
        // Enforcement exists for links and mail shares, each with its own rule; for other types it
        // is false and an empty value removes the password.
        const bool enforced = share->type == typeLink
            ? sharing.value(QStringLiteral("public")).toObject().value(QStringLiteral("password")).toObject().value(QStringLiteral("enforced")).toBool()
            : share->type == typeEmail
                && sharing.value(QStringLiteral("sharebymail")).toObject().value(QStringLiteral("password")).toObject().value(QStringLiteral("enforced")).toBool();
        if (value.isEmpty() && enforced)
            return { 403, QJsonValue(QJsonValue::Null), QStringLiteral("Password protection is enforced") };
        share->passwordHash = value.isEmpty() ? QString() : hashPassword(value);
    } else if (key == QLatin1String("note")) {
        share->note = value;
    } else if (key == QLatin1String("permissions")) {
        bool ok = false;
        const int permissions = value.toInt(&ok);
        // The five permission bits add up to 31, so 1 to 31 is the accepted range. Zero, which
        // would allow nothing, is refused.
        if (!ok || permissions <= 0 || permissions > 31)
            return { 400, QJsonValue(QJsonValue::Null), QStringLiteral("Invalid permissions") };
        share->permissions = permissions;
    } else if (key == QLatin1String("hideDownload")) {
        if (value != QLatin1String("true") && value != QLatin1String("false"))
            return { 400, QJsonValue(QJsonValue::Null), QStringLiteral("Invalid hideDownload value") };
        share->hideDownload = value == QLatin1String("true");
    } else if (key == QLatin1String("label")) {
        share->label = value;
    } else if (key == QLatin1String("name") && share->type == typeLink) {
        share->name = value;
    } else {
        return { 400, QJsonValue(QJsonValue::Null), QStringLiteral("Wrong or no update parameter given") };
    }
    return { 200, toJson(*share, baseUrl), QString() };
}

SharingApi::Answer SharingApi::deleteShare(const QString &, qint64 id)
{
    // The share is taken out as a copy: the recount must no longer find it in the map but still
    // needs its owner and path.
    const StoredShare share = _shares.take(id);
    updateShareTypes(share);
    return { 200, QJsonArray(), QString() };
}

SharingApi::Answer SharingApi::searchSharees(const QString &user, const QUrlQuery &query)
{
    const QString search = query.queryItemValue(QStringLiteral("search"), QUrl::FullyDecoded);
    const bool lookup = query.queryItemValue(QStringLiteral("lookup")) == QLatin1String("true");
    int perPage = query.queryItemValue(QStringLiteral("perPage")).toInt();
    if (perPage <= 0)
        perPage = 200;
    const int page = qMax(1, query.queryItemValue(QStringLiteral("page")).toInt());
    // Page 3 with 20 entries a page skips 40. A missing, zero or negative "page" counts as 1, so
    // this cannot go below zero.
    const int skip = (page - 1) * perPage;

    const QStringList groupNames = { QStringLiteral("users"), QStringLiteral("groups"), QStringLiteral("emails"),
        QStringLiteral("remotes"), QStringLiteral("circles"), QStringLiteral("rooms"), QStringLiteral("lookup") };
    QMap<QString, QJsonArray> found;
    QMap<QString, QJsonArray> exact;
    int counted = 0;
    // Sorts one candidate into the exact matches, the partial ones or neither. Case is ignored,
    // and both the id and the label are searched. An empty search text is contained in each name,
    // so it offers everybody.
    const auto offer = [&](const QString &group, int type, const QString &shareWith, const QString &label, const QString &info) {
        const bool isExact = shareWith.compare(search, Qt::CaseInsensitive) == 0 || label.compare(search, Qt::CaseInsensitive) == 0;
        if (!isExact && !shareWith.contains(search, Qt::CaseInsensitive) && !label.contains(search, Qt::CaseInsensitive))
            return;
        QJsonObject value;
        value.insert(QStringLiteral("shareType"), type);
        value.insert(QStringLiteral("shareWith"), shareWith);
        if (!info.isEmpty())
            value.insert(QStringLiteral("shareWithAdditionalInfo"), info);
        QJsonObject entry;
        entry.insert(QStringLiteral("label"), label);
        entry.insert(QStringLiteral("value"), value);
        if (isExact) {
            exact[group].append(entry);
            return;
        }
        // Pages cut the matches that are not exact.
        if (counted++ < skip || found[group].size() >= perPage)
            return;
        found[group].append(entry);
    };

    for (const QString &name : _server->userNames()) {
        if (name != user)
            offer(QStringLiteral("users"), typeUser, name, _server->displayName(name), QString());
    }
    for (auto it = _groups.cbegin(); it != _groups.cend(); ++it)
        offer(QStringLiteral("groups"), typeGroup, it.key(), it->displayName, QString());
    for (const auto &entry : qAsConst(_entries)) {
        if (entry.group == QLatin1String("lookup") && !lookup)
            continue;
        offer(entry.group, entry.shareType, entry.shareWith, entry.label, entry.additionalInfo);
    }

    QJsonObject data;
    QJsonObject exactData;
    for (const QString &group : groupNames) {
        // Each group gets its key even without a match, as an empty list, so a client need not
        // test for missing ones.
        data.insert(group, found.value(group));
        if (group != QLatin1String("lookup"))
            exactData.insert(group, exact.value(group));
    }
    data.insert(QStringLiteral("lookupEnabled"), lookup);
    data.insert(QStringLiteral("exact"), exactData);
    return { 200, data, QString() };
}

} // namespace VYC
