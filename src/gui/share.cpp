/*
 * Sends edits of a share to the server as OcsShareJob requests and updates the object when replies
 * arrive. A setter that sends a request returns at once; the matching slot later stores the value
 * the job hands back and then emits the signal, so a getter called right after the setter still
 * returns the old value. Failures end in serverError, or in passwordSetError for a password.
 * Deleting a share also makes the synchronised folders holding its path list it again.
 */
#include "share.h"

#include <QJsonObject>

#include "folder.h"
#include "folderman.h"
#include "accountstate.h"
#include "ocssharejob.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcSharing, "skarvelin.gui.sharing", QtInfoMsg)

namespace {

// "yyyy-MM-dd 00:00:00" in a reply's "ocs"/"data"/"expiration"; any other
// value gives an invalid date.
QVariant expirationOfReply(const QJsonDocument &reply)
{
    const QJsonValue expiration = reply.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject().value(
        QStringLiteral("expiration"));
    if (!expiration.isString())
        return QVariant();
    return QDate::fromString(expiration.toString(), QStringLiteral("yyyy-MM-dd 00:00:00"));
}

// A date in the reply wins over the one that was sent, so the stored expiry follows what the
// server settled on. The sent date counts only when the reply holds no expiration string.
QDate expiryFromReply(const QJsonDocument &reply, const QVariant &sent)
{
    const QVariant fromServer = expirationOfReply(reply);
    if (fromServer.isValid())
        return fromServer.toDate();
    return sent.toDate();
}

}

Share::Share(AccountPtr account, const QString &id, const QString &uidOwner, const QString &ownerDisplayName,
    const QString &path, ShareType shareType, bool isPasswordSet, Permissions permissions, ShareePtr shareWith)
    : _account(account)
    , _id(id)
    , _uidOwner(uidOwner)
    , _ownerDisplayName(ownerDisplayName)
    , _path(path)
    , _shareType(shareType)
    , _isPasswordSet(isPasswordSet)
    , _permissions(permissions)
    , _shareWith(shareWith)
{
}

// Defined in this source file, so only code here can use it. The caller forms the handler pointer,
// which lets subclasses pass their private slots. The job is not started yet: the caller must
// still call the request method for its edit.
template <typename Receiver>
OcsShareJob *Share::newShareJob(Receiver *receiver, void (Receiver::*handler)(const QJsonDocument &, const QVariant &))
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, receiver, handler);
    connect(job, &OcsJob::ocsError, this, &Share::slotOcsError);
    return job;
}

void Share::deleteShare()
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &Share::slotDeleted);
    connect(job, &OcsJob::ocsError, this, &Share::slotOcsError);
    job->deleteShare(_id);
}

// The flags travel as one number, for example read and update as 1 + 2 = 3, and slotPermissionsSet
// turns it back into flags.
void Share::setPermissions(Permissions permissions)
{
    auto *job = newShareJob(this, &Share::slotPermissionsSet);
    job->setPermissions(_id, int(permissions));
}

// Connected by hand because newShareJob would send a refusal to serverError, while a refused
// password is reported through passwordSetError.
void Share::setPassword(const QString &password)
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &Share::slotPasswordSet);
    connect(job, &OcsJob::ocsError, this, &Share::slotSetPasswordError);
    job->setPassword(_id, password);
}

void Share::slotOcsError(int statusCode, const QString &message)
{
    emit serverError(statusCode, message);
}

void Share::slotPasswordSet(const QJsonDocument &, const QVariant &value)
{
    _isPasswordSet = !value.toString().isEmpty();
    emit passwordSet();
}

void Share::slotSetPasswordError(int statusCode, const QString &message)
{
    emit passwordSetError(statusCode, message);
}

void Share::slotDeleted()
{
    // Done before the signal, since a listener may drop its reference to this share, and nothing
    // here reads a member after the emit.
    rediscoverSharedPath(_account, _path);
    emit shareDeleted();
}

void Share::slotPermissionsSet(const QJsonDocument &, const QVariant &value)
{
    _permissions = Permissions(value.toInt());
    emit permissionsSet();
}

LinkShare::LinkShare(AccountPtr account, const QString &id, const QString &uidOwner, const QString &ownerDisplayName,
    const QString &path, const QString &name, const QString &token, Permissions permissions, bool isPasswordSet,
    const QUrl &link, const QDate &expireDate, const QString &note, const QString &label, bool hideDownload)
    : Share(account, id, uidOwner, ownerDisplayName, path, TypeLink, isPasswordSet, permissions, ShareePtr())
    , _name(name)
    , _token(token)
    , _note(note)
    , _expireDate(expireDate)
    , _link(link)
    , _label(label)
    , _hideDownload(hideDownload)
{
}

// The path is decoded, extended and set again as decoded text, so a percent sign in it is not
// taken for an escape. "/s/abc" becomes "/s/abc/download", and a query stays in place.
QUrl LinkShare::getDirectDownloadLink() const
{
    QUrl url = _link;
    url.setPath(url.path(QUrl::FullyDecoded) + QStringLiteral("/download"), QUrl::DecodedMode);
    return url;
}

void LinkShare::setName(const QString &name)
{
    newShareJob(this, &LinkShare::slotNameSet)->setName(_id, name);
}

void LinkShare::setNote(const QString &note)
{
    newShareJob(this, &LinkShare::slotNoteSet)->setNote(_id, note);
}

void LinkShare::setLabel(const QString &label)
{
    newShareJob(this, &LinkShare::slotLabelSet)->setLabel(_id, label);
}

void LinkShare::setHideDownload(bool hideDownload)
{
    newShareJob(this, &LinkShare::slotHideDownloadSet)->setHideDownload(_id, hideDownload);
}

void LinkShare::setExpireDate(const QDate &expireDate)
{
    newShareJob(this, &LinkShare::slotExpireDateSet)->setExpireDate(_id, expireDate);
}

void LinkShare::slotNoteSet(const QJsonDocument &, const QVariant &value)
{
    _note = value.toString();
    emit noteSet();
}

void LinkShare::slotExpireDateSet(const QJsonDocument &reply, const QVariant &value)
{
    _expireDate = expiryFromReply(reply, value);
    emit expireDateSet();
}

void LinkShare::slotNameSet(const QJsonDocument &, const QVariant &value)
{
    _name = value.toString();
    emit nameSet();
}

void LinkShare::slotLabelSet(const QJsonDocument &, const QVariant &value)
{
    const QString label = value.toString();
    if (_label == label)
        return;
    _label = label;
    emit labelSet();
}

void LinkShare::slotHideDownloadSet(const QJsonDocument &, const QVariant &value)
{
    if (!value.isValid())
        return;
    _hideDownload = value.toBool();
    emit hideDownloadSet();
}

UserGroupShare::UserGroupShare(AccountPtr account, const QString &id, const QString &uidOwner, const QString &ownerDisplayName,
    const QString &path, ShareType shareType, bool isPasswordSet, Permissions permissions, ShareePtr shareWith,
    const QDate &expireDate, const QString &note)
    : Share(account, id, uidOwner, ownerDisplayName, path, shareType, isPasswordSet, permissions, shareWith)
    , _note(note)
    , _expireDate(expireDate)
{
}

// A refused note emits noteSetError first and serverError second, because slots run in the order
// they were connected.
void UserGroupShare::setNote(const QString &note)
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &UserGroupShare::slotNoteSet);
    connect(job, &OcsJob::ocsError, this, &UserGroupShare::noteSetError);
    // The refusal also travels with the server's code and message, like the
    // errors of every other edit, so the page can show it and stop waiting.
    connect(job, &OcsJob::ocsError, this, &UserGroupShare::slotOcsError);
    job->setNote(_id, note);
}

void UserGroupShare::setExpireDate(const QDate &date)
{
    // An unchanged date needs no request, but whoever waits for the edit still gets the signal. It
    // is emitted before this method returns, so connect to expireDateSet before calling.
    if (date == _expireDate) {
        emit expireDateSet();
        return;
    }
    newShareJob(this, &UserGroupShare::slotExpireDateSet)->setExpireDate(_id, date);
}

void UserGroupShare::slotNoteSet(const QJsonDocument &, const QVariant &value)
{
    _note = value.toString();
    emit noteSet();
}

void UserGroupShare::slotExpireDateSet(const QJsonDocument &reply, const QVariant &value)
{
    _expireDate = expiryFromReply(reply, value);
    emit expireDateSet();
}

void rediscoverSharedPath(AccountPtr account, const QString &path)
{
    if (!FolderMan::instance())
        return;
    const auto &folders = FolderMan::instance()->map();
    for (Folder *folder : folders) {
        if (!folder || !folder->accountState() || folder->accountState()->account() != account)
            continue;
        const QString remotePath = folder->remotePath();
        if (!path.startsWith(remotePath))
            continue;
        // A matching prefix is not enough: "/Photos2/a" starts with the folder "/Photos", but its
        // character at index 7 is "2" and not a slash, so it is skipped. The index is in range
        // because the path is longer than the prefix here.
        if (path.size() != remotePath.size() && !remotePath.endsWith(QLatin1Char('/'))
            && path.at(remotePath.size()) != QLatin1Char('/'))
            continue;
        // For "/Photos/a.jpg" in the folder "/Photos", the 8 characters of "/Photos/" are cut and
        // "a.jpg" remains. A share of the folder's own root gives an empty path.
        const QString relative = path.size() == remotePath.size() ? QString() : path.mid(folder->remotePathTrailingSlash().size());
        qCDebug(lcSharing) << "Listing" << path << "again in the folder" << folder->alias();
        // Recorded before the run is scheduled, so that the run finds it. The loop then goes on,
        // as several folders can hold the same path.
        folder->journalDb()->schedulePathForRemoteDiscovery(relative);
        folder->scheduleThisFolderSoon();
    }
}

}
