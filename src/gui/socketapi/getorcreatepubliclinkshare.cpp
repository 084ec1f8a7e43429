/*
 * Finds or makes one public link for a server path through a chain of share manager signals. run
 * fetches the path's shares; sharesFetched then ends with a matching link or asks for a new one,
 * which comes back through linkShareCreated. success, linkShareRequiresPassword and serverError
 * each emit one signal and schedule the object's deletion, so a caller connects to done and error
 * before run and does not keep the pointer afterwards.
 */
#include "getorcreatepubliclinkshare.h"

#include <QInputDialog>
#include <QLineEdit>
#include <QLoggingCategory>

#include "guiutility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcPublicLink, "skarvelin.gui.socketapi.publiclink", QtInfoMsg)

GetOrCreatePublicLinkShare::GetOrCreatePublicLinkShare(const AccountPtr &account, const QString &serverPath,
    bool isSecureFileDropOnlyFolder, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _shareManager(account)
    , _serverPath(serverPath)
    , _isSecureFileDropOnlyFolder(isSecureFileDropOnlyFolder)
{
    // The connections stand before run is called, so an answer finds its slot.
    connect(&_shareManager, &ShareManager::sharesFetched, this, &GetOrCreatePublicLinkShare::sharesFetched);
    connect(&_shareManager, &ShareManager::linkShareCreated, this, &GetOrCreatePublicLinkShare::linkShareCreated);
    connect(&_shareManager, &ShareManager::linkShareRequiresPassword, this, &GetOrCreatePublicLinkShare::linkShareRequiresPassword);
    connect(&_shareManager, &ShareManager::serverError, this, &GetOrCreatePublicLinkShare::serverError);
}

void GetOrCreatePublicLinkShare::run()
{
    qCDebug(lcPublicLink) << "Fetching shares";
    _shareManager.fetchShares(_serverPath);
}

void GetOrCreatePublicLinkShare::sharesFetched(const QList<SharePtr> &shares)
{
    // The same text names the shares created below, so a link made here is found again by a later
    // request in the same interface language.
    const QString shareName = tr("Context menu share");

    // The secure-file-drop flag does not take part: any link share of that
    // name is reused.
    for (const auto &share : shares) {
        // Shares of other kinds cast to null and are passed over.
        const auto linkShare = qSharedPointerDynamicCast<LinkShare>(share);
        if (!linkShare)
            continue;
        if (linkShare->getName() == shareName) {
            qCDebug(lcPublicLink) << "Found existing share, reusing";
            // The first match ends the search; of two links with this name, the one listed first
            // is used.
            return success(linkShare);
        }
    }

    qCDebug(lcPublicLink) << "Creating new share";
    if (_isSecureFileDropOnlyFolder)
        _shareManager.createSecureFileDropShare(_serverPath, shareName, QString());
    else
        _shareManager.createLinkShare(_serverPath, shareName, QString());
}

void GetOrCreatePublicLinkShare::linkShareCreated(const QSharedPointer<LinkShare> &share)
{
    qCDebug(lcPublicLink) << "New share created";
    success(share);
}

void GetOrCreatePublicLinkShare::passwordRequired()
{
    bool ok = false;
    // What is typed is hidden: it is the share's password.
    const QString password = QInputDialog::getText(nullptr, tr("Password for share required"),
        tr("Please enter a password for your link share:"), QLineEdit::Password, QString(), &ok);
    if (!ok)
        return;
    _shareManager.createLinkShare(_serverPath, QString(), password);
}

void GetOrCreatePublicLinkShare::linkShareRequiresPassword(const QString &message)
{
    qCInfo(lcPublicLink) << "Could not create link share:" << message;
    emit error(message);
    deleteLater();
}

void GetOrCreatePublicLinkShare::serverError(int code, const QString &message)
{
    qCWarning(lcPublicLink) << "Share fetch/create error" << code << message;
    Utility::showPlainWarning(nullptr, tr("Sharing error"),
        tr("Could not retrieve or create the public link share. Error:\n\n%1").arg(message));
    emit error(message);
    deleteLater();
}

void GetOrCreatePublicLinkShare::success(const QSharedPointer<LinkShare> &share)
{
    emit done(share->getLink().toString());
    // Deferred, because this runs inside a signal of the member _shareManager, which a direct
    // delete would destroy while it is still emitting.
    deleteLater();
}

} // namespace VYC
