/*
 * Turns the JSON answers of the server's sharing API into share objects and hands them out by
 * signal. Each request method starts its own OcsShareJob and connects it to a reply slot and to
 * slotOcsError, so requests can overlap without shared state. The reply slots unwrap the ocs/data
 * envelope, read members through the tolerant helpers at the top and build LinkShare,
 * UserGroupShare or plain Share objects. A creation reply has to pass shareWasCreated before
 * success is announced and the shared path is rediscovered.
 */
#include "sharemanager.h"

#include <QJsonArray>
#include <QUrlQuery>

#include "ocssharejob.h"
#include "utility.h"

namespace VYC {

namespace {

// Reading rules for members of a share object: a member of another JSON
// type than expected reads as empty, never as a guess.
QString stringOf(const QJsonObject &data, const char *key)
{
    const QJsonValue value = data.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// Accepts only a whole number within int range: 19 gives 19, while 1.5, 3000000000 and the string
// "19" all give 0. The caller sees no difference between such a 0 and one the server sent.
int integerOf(const QJsonObject &data, const char *key)
{
    const QJsonValue value = data.value(QLatin1String(key));
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (number != double(qint64(number)) || number > std::numeric_limits<int>::max() || number < std::numeric_limits<int>::min())
        return 0;
    return int(number);
}

// For members that may arrive as a number or a string, such as ids: 42 and "42" both give "42".
// Null, an object, an array or a missing member gives an empty string, which shareWasCreated
// relies on to spot an answer without a share.
QString textOf(const QJsonObject &data, const char *key)
{
    const QJsonValue value = data.value(QLatin1String(key));
    if (value.isString())
        return value.toString();
    if (value.isDouble()) {
        const double number = value.toDouble();
        // Whole numbers are printed through qint64 because QString::number on a double keeps six
        // significant digits and would turn 12345678 into 1.23457e+07.
        if (number == double(qint64(number)))
            return QString::number(qint64(number));
        return QString::number(number);
    }
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return QString();
}

QDate expirationOf(const QJsonObject &data)
{
    const QJsonValue value = data.value(QStringLiteral("expiration"));
    if (!value.isString())
        return QDate();
    // The zeros are literal text in the format, so the value must end in midnight. A bare date or
    // another time of day gives an invalid QDate, the same as no expiration.
    return QDate::fromString(value.toString(), QStringLiteral("yyyy-MM-dd 00:00:00"));
}

// toObject() on a missing or differently typed member yields an empty object, so a null document
// or a data array ends as an empty object, and the parsers then produce a share with an empty id.
QJsonObject dataObjectOf(const QJsonDocument &reply)
{
    return reply.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
}

}

ShareManager::ShareManager(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
}

ShareManager::~ShareManager() = default;

void ShareManager::fetchShares(const QString &path)
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &ShareManager::slotSharesFetched);
    connect(job, &OcsJob::ocsError, this, &ShareManager::slotOcsError);
    job->getShares(path);
}

void ShareManager::createLinkShare(const QString &path, const QString &name, const QString &password)
{
    auto *job = new OcsShareJob(_account);
    // jobFinished brings the status code that slotLinkShareCreated needs to report a failed
    // creation.
    connect(job, &OcsJob::jobFinished, this, &ShareManager::slotLinkShareCreated);
    connect(job, &OcsJob::ocsError, this, &ShareManager::slotOcsError);
    job->createLinkShare(path, name, password);
}

// The answer is read as a link share too, so listeners get linkShareCreated for both kinds.
void ShareManager::createSecureFileDropShare(const QString &path, const QString &name, const QString &password)
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsJob::jobFinished, this, &ShareManager::slotLinkShareCreated);
    connect(job, &OcsJob::ocsError, this, &ShareManager::slotOcsError);
    job->createSecureFileDropShare(path, name, password);
}

void ShareManager::createShare(const QString &path, Share::ShareType shareType, const QString &shareWith,
    Share::Permissions permissions, const QString &password)
{
    // The creation request carries no permissions; the first step only has
    // to succeed, so its reply is not read.
    Q_UNUSED(permissions)
    auto *job = new OcsShareJob(_account);
    // The create job starts only from the first job's success handler; if the first job fails,
    // slotOcsError reports it and nothing is created. The arguments are captured by value because
    // createShare has returned by then.
    connect(job, &OcsShareJob::shareJobFinished, this, [this, path, shareType, shareWith, password](const QJsonDocument &) {
        auto *create = new OcsShareJob(_account);
        connect(create, &OcsJob::jobFinished, this, &ShareManager::slotShareCreated);
        connect(create, &OcsJob::ocsError, this, &ShareManager::slotOcsError);
        create->createShare(path, shareType, shareWith, password);
    });
    connect(job, &OcsJob::ocsError, this, &ShareManager::slotOcsError);
    job->getSharedWithMe();
}

// Emits one share per array element, in the server's order. When data is missing or not an array,
// sharesFetched still fires with an empty list, so listeners get an answer.
void ShareManager::slotSharesFetched(const QJsonDocument &reply)
{
    // The reply holds link tokens, public URLs and password hashes: only its
    // size is logged.
    const QJsonArray data = reply.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
    qCDebug(lcSharing) << _account->serverVersion() << "Fetched" << data.count() << "shares";

    QList<SharePtr> shares;
    for (const QJsonValue &element : data) {
        const QJsonObject share = element.toObject();
        // The type picks the class behind the SharePtr. Types without a case of their own are kept
        // as plain shares instead of being dropped.
        switch (integerOf(share, "share_type")) {
        case Share::TypeLink:
            shares.append(parseLinkShare(share));
            break;
        case Share::TypeUser:
        case Share::TypeGroup:
        case Share::TypeEmail:
        case Share::TypeRemote:
        case Share::TypeRoom:
            shares.append(parseUserGroupShare(share));
            break;
        default:
            shares.append(parseShare(share));
            break;
        }
    }
    qCDebug(lcSharing) << "Sending " << shares.count() << "shares";
    emit sharesFetched(shares);
}

// A password demand holds no share, so it must be recognised before shareWasCreated, which would
// report it as serverError. A null reply passes the first check, parses to a share with an empty
// id and ends as serverError.
void ShareManager::slotLinkShareCreated(const QJsonDocument &reply, int statusCode)
{
    QString message;
    const int code = OcsJob::jsonStatusCode(reply, message);
    // Only the server's own answer that a password is needed asks for one; a
    // bare HTTP 403 (a proxy's or login portal's page) is a refusal.
    if (!reply.isNull() && code == 403) {
        emit linkShareRequiresPassword(message);
        return;
    }
    const auto share = parseLinkShare(dataObjectOf(reply));
    if (!shareWasCreated(share, statusCode, message))
        return;
    emit linkShareCreated(share);
    rediscoverSharedPath(_account, share->getPath());
}

// jsonStatusCode is called just for the message it fills in. parseShare builds the result whatever
// its type, so shareCreated carries a plain Share without expiration or note.
void ShareManager::slotShareCreated(const QJsonDocument &reply, int statusCode)
{
    QString message;
    OcsJob::jsonStatusCode(reply, message);
    const SharePtr share = parseShare(dataObjectOf(reply));
    if (!shareWasCreated(share, statusCode, message))
        return;
    emit shareCreated(share);
    rediscoverSharedPath(_account, share->getPath());
}

// On false the caller must return without emitting success, since the error has already been
// emitted. share must not be null; the parsers return a new object in every case.
bool ShareManager::shareWasCreated(const SharePtr &share, int statusCode, const QString &message)
{
    // An accepted answer that names no share (a page that is not the API's,
    // an empty reply) created nothing the user could see or use: it is the
    // server's error, not a new row with an empty id.
    if (!share->getId().isEmpty())
        return true;
    qCWarning(lcSharing) << "The server's answer to a share creation holds no share; status" << statusCode;
    // A success message ("OK") over an answer without a share explains
    // nothing; the server's own message is shown only when it reports a
    // failure.
    const bool successMessage = statusCode == 100 || statusCode == 200;
    // Status 200 with "OK" gives the generic text, status 404 with "Wrong path" shows "Wrong
    // path", and an empty message gives the generic text whatever the status.
    emit serverError(statusCode,
        message.isEmpty() || successMessage ? tr("The server did not create the share (status %1).").arg(statusCode) : message);
    return false;
}

void ShareManager::slotOcsError(int statusCode, const QString &message)
{
    emit serverError(statusCode, message);
}

// The server's own url member wins when present. Otherwise the link is built from the token under
// the account's URL: for token abc, public.php?service=files&t=abc before server version 8.0.0 and
// index.php/s/abc from then on.
QSharedPointer<LinkShare> ShareManager::parseLinkShare(const QJsonObject &data) const
{
    QUrl link;
    const QString token = stringOf(data, "token");
    if (data.contains(QStringLiteral("url"))) {
        link = QUrl(data.value(QStringLiteral("url")).toString());
    } else if (_account->serverVersionInt() < Account::makeServerVersion(8, 0, 0)) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("service"), QStringLiteral("files"));
        query.addQueryItem(QStringLiteral("t"), token);
        link = QUrl(Utility::concatUrlPath(_account->url(), QStringLiteral("public.php"), query).toString());
    } else {
        link = QUrl(Utility::concatUrlPath(_account->url(), QStringLiteral("index.php/s/") + token).toString());
    }

    // share_with serves only as a flag here: a string gives true, null or a missing member false.
    // hide_download counts only as the number 1.
    return QSharedPointer<LinkShare>(new LinkShare(_account, textOf(data, "id"), stringOf(data, "uid_owner"),
        stringOf(data, "displayname_owner"), stringOf(data, "path"), stringOf(data, "name"), token,
        Share::Permissions(integerOf(data, "permissions")), data.value(QStringLiteral("share_with")).isString(), link,
        expirationOf(data), stringOf(data, "note"), stringOf(data, "label"), integerOf(data, "hide_download") == 1));
}

QSharedPointer<UserGroupShare> ShareManager::parseUserGroupShare(const QJsonObject &data) const
{
    const int type = integerOf(data, "share_type");
    // The cast works because Sharee::Type uses the server's share-type numbers: 4 becomes
    // Sharee::Email.
    auto sharee = ShareePtr::create(stringOf(data, "share_with"), stringOf(data, "share_with_displayname"), Sharee::Type(type));
    // textOf keeps a numeric owner id: 1001 becomes "1001" instead of an empty string. Of the
    // password, only whether a non-empty one was sent is passed on.
    return QSharedPointer<UserGroupShare>(new UserGroupShare(_account, textOf(data, "id"), textOf(data, "uid_owner"),
        textOf(data, "displayname_owner"), stringOf(data, "path"), Share::ShareType(type), !stringOf(data, "password").isEmpty(),
        Share::Permissions(integerOf(data, "permissions")), sharee, expirationOf(data), stringOf(data, "note")));
}

// Serves list entries without a class of their own and creation replies. Reads the same members as
// parseUserGroupShare except expiration and note.
SharePtr ShareManager::parseShare(const QJsonObject &data) const
{
    const int type = integerOf(data, "share_type");
    auto sharee = ShareePtr::create(stringOf(data, "share_with"), stringOf(data, "share_with_displayname"), Sharee::Type(type));
    return SharePtr(new Share(_account, textOf(data, "id"), textOf(data, "uid_owner"), textOf(data, "displayname_owner"),
        stringOf(data, "path"), Share::ShareType(type), !stringOf(data, "password").isEmpty(),
        Share::Permissions(integerOf(data, "permissions")), sharee));
}

}
