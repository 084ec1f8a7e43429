/*
 * Turns each sharing operation into one request: the method picks verb and parameters and starts
 * the job, and jobDone passes the reply on. Listing and creating use the path set in the
 * constructor, while deleting and changing first append the share id to it. Parameters stay in the
 * job once set, so an object serves a single operation, and start() comes last.
 */
#include "ocssharejob.h"

namespace VYC {

OcsShareJob::OcsShareJob(AccountPtr account)
    : OcsJob(account)
{
    setPath(QStringLiteral("ocs/v2.php/apps/files_sharing/api/v1/shares"));
    connect(this, &OcsJob::jobFinished, this, &OcsShareJob::jobDone);
}

void OcsShareJob::getShares(const QString &path)
{
    setVerb(QByteArrayLiteral("GET"));
    setParameter(QStringLiteral("path"), path);
    setParameter(QStringLiteral("reshares"), QStringLiteral("true"));
    // A path without shares may be answered with 404: an empty listing.
    addAcceptedStatusCode(404);
    start();
}

void OcsShareJob::getSharedWithMe()
{
    setVerb(QByteArrayLiteral("GET"));
    setParameter(QStringLiteral("shared_with_me"), QStringLiteral("true"));
    start();
}

void OcsShareJob::createLinkShare(const QString &path, const QString &name, const QString &password)
{
    setVerb(QByteArrayLiteral("POST"));
    setParameter(QStringLiteral("path"), path);
    setParameter(QStringLiteral("shareType"), QString::number(Share::TypeLink));
    // An empty name or password is left out of the request, not sent as an empty value.
    if (!name.isEmpty())
        setParameter(QStringLiteral("name"), name);
    if (!password.isEmpty())
        setParameter(QStringLiteral("password"), password);
    // 403: the server wants a password; its message says why.
    addAcceptedStatusCode(403);
    start();
}

void OcsShareJob::createSecureFileDropShare(const QString &path, const QString &name, const QString &password)
{
    setVerb(QByteArrayLiteral("POST"));
    setParameter(QStringLiteral("path"), path);
    setParameter(QStringLiteral("shareType"), QString::number(Share::TypeLink));
    // The one difference from createLinkShare: the link is requested with the create permission
    // alone.
    setParameter(QStringLiteral("permissions"), QString::number(Share::PermissionCreate));
    if (!name.isEmpty())
        setParameter(QStringLiteral("name"), name);
    if (!password.isEmpty())
        setParameter(QStringLiteral("password"), password);
    // An accepted 403 arrives through shareJobFinished, so receivers must check the reply's status
    // before treating the share as created.
    addAcceptedStatusCode(403);
    start();
}

void OcsShareJob::createShare(const QString &path, Share::ShareType shareType, const QString &shareWith, const QString &password)
{
    setVerb(QByteArrayLiteral("POST"));
    setParameter(QStringLiteral("path"), path);
    setParameter(QStringLiteral("shareType"), QString::number(shareType));
    setParameter(QStringLiteral("shareWith"), shareWith);
    if (!password.isEmpty())
        setParameter(QStringLiteral("password"), password);
    start();
}

void OcsShareJob::deleteShare(const QString &shareId)
{
    // An empty id would leave the path pointing at the whole collection. The segment check refuses
    // it, and start() then reports ocsError without sending.
    appendPathSegment(shareId);
    setVerb(QByteArrayLiteral("DELETE"));
    start();
}

// Shared by all setters: sentValue is the text for the server, value the typed original for the
// caller. It is stored before start() so that jobDone finds it when the reply comes.
void OcsShareJob::changeShare(const QString &shareId, const QString &name, const QString &sentValue, const QVariant &value)
{
    appendPathSegment(shareId);
    setVerb(QByteArrayLiteral("PUT"));
    setParameter(name, sentValue);
    _value = value;
    start();
}

// An invalid date is sent as an empty string; 5 March 2024 goes out as "2024-03-05". The caller
// gets the QDate back, not the text.
void OcsShareJob::setExpireDate(const QString &shareId, const QDate &date)
{
    changeShare(shareId, QStringLiteral("expireDate"), date.isValid() ? date.toString(QStringLiteral("yyyy-MM-dd")) : QString(), date);
}

void OcsShareJob::setPassword(const QString &shareId, const QString &password)
{
    changeShare(shareId, QStringLiteral("password"), password, password);
}

void OcsShareJob::setNote(const QString &shareId, const QString &note)
{
    changeShare(shareId, QStringLiteral("note"), note, note);
}

void OcsShareJob::setPermissions(const QString &shareId, int permissions)
{
    changeShare(shareId, QStringLiteral("permissions"), QString::number(permissions), permissions);
}

void OcsShareJob::setHideDownload(const QString &shareId, bool hide)
{
    changeShare(shareId, QStringLiteral("hideDownload"), hide ? QStringLiteral("true") : QStringLiteral("false"), hide);
}

void OcsShareJob::setLabel(const QString &shareId, const QString &label)
{
    changeShare(shareId, QStringLiteral("label"), label, label);
}

void OcsShareJob::setName(const QString &shareId, const QString &name)
{
    changeShare(shareId, QStringLiteral("name"), name, name);
}

// The value is an invalid QVariant unless a change operation set it.
void OcsShareJob::jobDone(QJsonDocument reply)
{
    emit shareJobFinished(reply, _value);
}

}
