/*
 * Keeps the shares of one local file or folder as a list for QML and passes edits made in the view
 * on to the server. Setting the account state or the path clears the list; for an item in a sync
 * folder it then starts a PROPFIND for permissions and private link, and a ShareManager listing if
 * sharing is allowed. Listed shares become rows found by id. An edit goes to the share object,
 * whose signals return through connectShare and refresh the roles concerned. A generation counter
 * drops PROPFIND answers meant for an earlier item.
 */
#include "sharemodel.h"
#include "tray/svgimageprovider.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QNetworkReply>

#include <openssl/rand.h>

#include <random>

#include "account.h"
#include "capabilities.h"
#include "folder.h"
#include "folderman.h"
#include "networkjobs.h"
#include "sharemanager.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "theme.h"
#include "utility.h"
#include "xmlnamespaces.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcShareModel, "com.skarvelin.sharemodel", QtInfoMsg)

const QString ShareModel::placeholderLinkShareId = QStringLiteral("__placeholderLinkShareId__");
// These fixed ids take the place of a server share id on rows the model makes itself. They have to
// differ from real ids and from each other, because rows are found and removed by id.
const QString ShareModel::internalLinkShareId = QStringLiteral("__internalLinkShareId__");
const QString ShareModel::secureFileDropPlaceholderLinkShareId = QStringLiteral("__secureFileDropPlaceholderLinkShareId__");

namespace {

constexpr int propfindTimeoutMs = 10000;
// Random bytes drawn for a password, one character each. generatePassword may insert up to four
// more, so the result has 24 to 28 characters.
constexpr int passwordBytes = 24;

// The character classes a generated password holds at least once each, in
// the order they are checked.
struct CharacterClass
{
    QString characters;
};

// Built on the first call and handed out by reference afterwards. The extra room generatePassword
// reserves matches the four classes here.
const QVector<CharacterClass> &passwordClasses()
{
    static const QVector<CharacterClass> classes {
        { QStringLiteral("0123456789") },
        { QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ") },
        { QStringLiteral("abcdefghijklmnopqrstuvwxyz") },
        { QString::fromUtf8("\u00aa\u00ba\\/|\"'*+-_\u00b4\u00a8{}\u00b7#$%&()=[]<>;:@~") },
    };
    return classes;
}

// Gives the complete permission set of a mode, not a change to an existing set, so bits such as
// PermissionShare are not part of it. ModeViewOnly leaves the switch and ends at read access.
Share::Permissions permissionsOfMode(ShareModel::SharePermissionsMode mode)
{
    switch (mode) {
    case ShareModel::ModeUploadAndEditing:
        return Share::Permissions(Share::PermissionRead | Share::PermissionUpdate | Share::PermissionCreate | Share::PermissionDelete);
    case ShareModel::ModeFileDropOnly:
        return Share::Permissions(Share::PermissionCreate);
    case ShareModel::ModeViewOnly:
        break;
    }
    return Share::Permissions(Share::PermissionRead);
}

// Maps the permissions of a share back to a mode. Create alone, compared exactly, is a file drop.
// The four editing bits together mean editing, whatever further bits are set. Any other mix counts
// as view only, for example read plus create.
ShareModel::SharePermissionsMode modeOfPermissions(Share::Permissions permissions)
{
    const int bits = int(permissions);
    if (bits == Share::PermissionCreate)
        return ShareModel::ModeFileDropOnly;
    const int all = Share::PermissionRead | Share::PermissionUpdate | Share::PermissionCreate | Share::PermissionDelete;
    if ((bits & all) == all)
        return ShareModel::ModeUploadAndEditing;
    return ShareModel::ModeViewOnly;
}

// Expiry days travel to QML as milliseconds of midnight UTC, so the day does not shift with the
// local time zone. The day after the epoch gives 86400000, and setShareExpireDate turns that
// number back into the same day.
qint64 utcDayStartMs(const QDate &date)
{
    return QDateTime(date, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
}

// Two recipients are the same when they are of one kind with one id; a
// refetch makes new objects for the same recipient.
bool sameSharee(const ShareePtr &a, const ShareePtr &b)
{
    // A null pointer on either side matches nothing, not even another null.
    return a && b && a->type() == b->type() && a->shareWith() == b->shareWith();
}

}

ShareModel::ShareModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

ShareModel::~ShareModel() = default;

int ShareModel::rowCount(const QModelIndex &parent) const
{
    // A flat list has no children, so a valid parent gets 0. Without an account state or a path
    // the model counts as empty too.
    if (parent.isValid() || !_accountState || _localPath.isEmpty())
        return 0;
    return _shares.size();
}

QHash<int, QByteArray> ShareModel::roleNames() const
{
    // QML delegates bind to these names, which do not all follow the enum: HideDownloadEnabledRole
    // is read as hideDownload. Changing a name here means changing the delegates as well.
    auto roles = QAbstractListModel::roleNames();
    roles[Qt::DisplayRole] = "display";
    roles[ShareRole] = "share";
    roles[ShareTypeRole] = "shareType";
    roles[ShareIdRole] = "shareId";
    roles[IconUrlRole] = "iconUrl";
    roles[AvatarUrlRole] = "avatarUrl";
    roles[LinkRole] = "link";
    roles[LinkShareNameRole] = "linkShareName";
    roles[LinkShareLabelRole] = "linkShareLabel";
    roles[NoteEnabledRole] = "noteEnabled";
    roles[NoteRole] = "note";
    roles[ExpireDateEnabledRole] = "expireDateEnabled";
    roles[ExpireDateEnforcedRole] = "expireDateEnforced";
    roles[ExpireDateRole] = "expireDate";
    roles[EnforcedMaximumExpireDateRole] = "enforcedMaximumExpireDate";
    roles[PasswordProtectEnabledRole] = "passwordProtectEnabled";
    roles[PasswordRole] = "password";
    roles[PasswordEnforcedRole] = "passwordEnforced";
    roles[EditingAllowedRole] = "editingAllowed";
    roles[CurrentPermissionModeRole] = "currentPermissionMode";
    roles[SharedItemTypeRole] = "sharedItemType";
    roles[IsSharePermissionsChangeInProgress] = "isSharePermissionChangeInProgress";
    roles[HideDownloadEnabledRole] = "hideDownload";
    roles[IsHideDownloadEnabledChangeInProgress] = "isHideDownloadInProgress";
    return roles;
}

// Reads each role from the share object or the model's fields at the time of the call and caches
// nothing. A changed value therefore reaches the view when one of the slots below emits
// dataChanged with its role.
QVariant ShareModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.parent().isValid() || index.row() < 0 || index.row() >= _shares.size())
        return {};
    const SharePtr share = _shares.at(index.row());
    if (!share)
        return {};
    // Each cast gives null when the share is of another type, and the roles below use that to
    // choose the getter or an empty value.
    const auto link = share.objectCast<LinkShare>();
    const auto userGroup = share.objectCast<UserGroupShare>();

    switch (role) {
    case Qt::DisplayRole:
        return displayStringForShare(share);
    case ShareRole:
        return QVariant::fromValue(share);
    case ShareTypeRole:
        return int(share->getShareType());
    case ShareIdRole:
        return share->getId();
    case IconUrlRole:
        return iconUrlForShare(share);
    case AvatarUrlRole:
        return avatarUrlForShare(share);
    case LinkRole:
        if (link)
            return link->getLink();
        // The internal link row takes its address from the PROPFIND answer, kept in the model, not
        // from its share object.
        if (share->getShareType() == Share::TypeInternalLink)
            return _privateLinkUrl;
        return {};
    case LinkShareNameRole:
        return link ? QVariant(link->getName()) : QVariant();
    case LinkShareLabelRole:
        return link ? QVariant(link->getLabel()) : QVariant();
    case NoteEnabledRole:
        // A note has no switch of its own: it counts as enabled while its text is not empty.
        // toggleShareNoteToRecipient depends on this.
        if (link)
            return !link->getNote().isEmpty();
        if (userGroup)
            return !userGroup->getNote().isEmpty();
        return false;
    case NoteRole:
        if (link)
            return link->getNote();
        if (userGroup)
            return userGroup->getNote();
        return {};
    case ExpireDateEnabledRole:
        if (link)
            return link->getExpireDate().isValid();
        if (userGroup)
            return userGroup->getExpireDate().isValid();
        return false;
    case ExpireDateEnforcedRole:
        return expireDateEnforcedForShare(share);
    case ExpireDateRole: {
        const QDate date = link ? link->getExpireDate() : (userGroup ? userGroup->getExpireDate() : QDate());
        // A share without an expiry date shows none rather than a made-up day.
        return date.isValid() ? QVariant(utcDayStartMs(date)) : QVariant();
    }
    case EnforcedMaximumExpireDateRole:
        return enforcedMaxExpireDateForShare(share);
    case PasswordProtectEnabledRole:
        return share->isPasswordSet();
    case PasswordRole:
        // The text comes from the passwords set through this model. A share protected in another
        // way gives an empty value here although PasswordProtectEnabledRole is true.
        if (share->isPasswordSet() && _shareIdRecentlySetPasswords.contains(share->getId()))
            return _shareIdRecentlySetPasswords.value(share->getId());
        return {};
    case PasswordEnforcedRole: {
        if (!hasValidCapabilities())
            return false;
        const auto &caps = _accountState->account()->capabilities();
        return (share->getShareType() == Share::TypeEmail && caps.shareEmailPasswordEnforced())
            || (share->getShareType() == Share::TypeLink && caps.sharePublicLinkEnforcePassword());
    }
    case EditingAllowedRole:
        return share->getPermissions().testFlag(Share::PermissionUpdate);
    case CurrentPermissionModeRole:
        return QVariant::fromValue(modeOfPermissions(share->getPermissions()));
    case SharedItemTypeRole:
        return int(_sharedItemType);
    case IsSharePermissionsChangeInProgress:
        // There is one such flag for the whole model, so each row reports the same value, also
        // those whose share is not being changed.
        return _sharePermissionChangeInProgress;
    case HideDownloadEnabledRole:
        return link ? QVariant(link->getHideDownload()) : QVariant();
    case IsHideDownloadEnabledChangeInProgress:
        return _hideDownloadEnabledChangeInProgress;
    default:
        return {};
    }
}

bool ShareModel::accountConnected() const
{
    return _accountState && _accountState->isConnected();
}

// Callers use this as the guard before they follow _accountState->account() to the capabilities,
// so all three conditions are needed, in this order.
bool ShareModel::hasValidCapabilities() const
{
    return _accountState && _accountState->account() && _accountState->account()->capabilities().isValid();
}

bool ShareModel::sharingEnabled() const
{
    return hasValidCapabilities() && _accountState->account()->capabilities().shareAPI();
}

// The theme of the build and the server both have to allow public links.
bool ShareModel::publicLinkSharesEnabled() const
{
    return Theme::instance()->linkSharing() && hasValidCapabilities() && _accountState->account()->capabilities().sharePublicLink();
}

bool ShareModel::userGroupSharingEnabled() const
{
    return Theme::instance()->userGroupSharing();
}

bool ShareModel::canShare() const
{
    // Tests the share bit in the permissions that updateData set and a PROPFIND answer may have
    // replaced since.
    return _maxSharingPermissions & Share::PermissionShare;
}

QVariantList ShareModel::sharees() const
{
    QVariantList list;
    list.reserve(_sharees.size());
    for (const auto &sharee : _sharees)
        list.append(QVariant::fromValue(sharee));
    return list;
}

bool ShareModel::isSecureFileDropFolder() const
{
    // Only the topmost encrypted folder qualifies, and only if the account supports it. Encrypted
    // files and inner encrypted folders get no link row through this path.
    return _sharedItemType == SharedItemTypeEncryptedTopLevelFolder && _accountState && _accountState->account()
        && _accountState->account()->secureFileDropSupported();
}

bool ShareModel::isEncryptedItem() const
{
    return _sharedItemType == SharedItemTypeEncryptedFile || _sharedItemType == SharedItemTypeEncryptedFolder
        || _sharedItemType == SharedItemTypeEncryptedTopLevelFolder;
}

void ShareModel::setAccountState(AccountState *accountState)
{
    if (accountState == _accountState)
        return;
    // The state connection leads to a lambda, which a disconnect call cannot name, so its handle
    // is kept for this purpose.
    if (_accountStateConnection)
        disconnect(_accountStateConnection);
    if (_accountState)
        disconnect(_accountState, &QObject::destroyed, this, nullptr);
    _accountState = accountState;
    if (accountState) {
        // The rows go with the account state, announced.
        connect(accountState, &QObject::destroyed, this, &ShareModel::resetData);
        // A change of connection state can alter what the server offers, so the derived properties
        // are announced again. The rows stay as they are.
        _accountStateConnection = connect(accountState, &AccountState::stateChanged, this, [this] {
            emit accountConnectedChanged();
            emit sharingEnabledChanged();
            emit publicLinkSharesEnabledChanged();
            emit userGroupSharingEnabledChanged();
        });
    }
    emit accountStateChanged();
    emit accountConnectedChanged();
    emit sharingEnabledChanged();
    emit publicLinkSharesEnabledChanged();
    emit userGroupSharingEnabledChanged();
    // Runs after the new account state is stored, since it reads the member. With a null account
    // state it just leaves the model empty.
    updateData();
}

void ShareModel::setLocalPath(const QString &localPath)
{
    if (localPath == _localPath)
        return;
    _localPath = localPath;
    emit localPathChanged();
    updateData();
}

// Puts the model back to having no item data, both at the start of updateData and when the account
// state is destroyed. The path itself is kept.
void ShareModel::resetData()
{
    beginResetModel();
    // Makes the PROPFIND handlers of an earlier call drop their answers, because each compares the
    // number it captured with this one.
    ++_generation;
    _folder.clear();
    _sharePath.clear();
    _maxSharingPermissions = 0;
    _privateLinkUrl.clear();
    // initShareManager does nothing while a manager exists, so the old one has to go before a
    // listing for another item can start.
    _manager.reset();
    _shares.clear();
    // The ids lead to persistent indexes into _shares and must go together with the rows.
    _shareIdIndexHash.clear();
    _fetchOngoing = false;
    _hasInitialShareFetchCompleted = false;
    _sharees.clear();
    emit sharePermissionsChanged();
    emit fetchOngoingChanged();
    emit hasInitialShareFetchCompletedChanged();
    emit shareesChanged();
    endResetModel();
}

// Rebuilds everything for the current account state and path: clear, find the sync folder, take
// permissions and item type from the local journal, prepare the model's own rows, then ask the
// server. Each early return leaves an empty list.
void ShareModel::updateData()
{
    resetData();

    if (_localPath.isEmpty() || !_accountState || !_accountState->account()) {
        qCWarning(lcShareModel) << "Not updating share model data. Local path is:" << _localPath
                                << "Is account state null:" << !_accountState;
        return;
    }
    if (!sharingEnabled()) {
        qCWarning(lcShareModel) << "Server does not support sharing";
        return;
    }
    _folder = FolderMan::instance() ? FolderMan::instance()->folderForPath(_localPath) : nullptr;
    if (!_folder) {
        qCWarning(lcShareModel) << "Could not update share model data for" << _localPath << "no responsible folder found";
        resetData();
        return;
    }

    qCDebug(lcShareModel) << "Updating share model data now.";
    const auto account = _accountState->account();
    // Cuts off the folder path and the slash after it. With a folder of 13 characters,
    // "/home/u/Cloud", position 14 onwards of "/home/u/Cloud/Docs/a.txt" leaves "Docs/a.txt". For
    // the folder itself the result is empty.
    const QString relativePath = _localPath.mid(_folder->cleanPath().length() + 1);
    _sharePath = _folder->remotePathTrailingSlash() + relativePath;

    SyncJournalFileRecord record;
    const bool found = _folder->journalDb()->getFileRecord(relativePath, &record);
    // The journal can only veto: resharing is refused when a valid record carries permissions
    // without the reshare right. A missing record or empty permissions fall through to the
    // server's default. Either value holds until the PROPFIND answer replaces it.
    if (found && record.isValid() && !record._remotePerm.isNull()
        && !record._remotePerm.hasPermission(RemotePermissions::Reshare)) {
        qCInfo(lcShareModel) << "File record says resharing not allowed";
        _maxSharingPermissions = 0;
    } else {
        _maxSharingPermissions = account->capabilities().shareDefaultPermissions();
    }
    emit sharePermissionsChanged();

    // Only what the journal read gives is used: a failed read counts as a
    // plain file.
    if (found && record.isValid() && record._type == ItemTypeDirectory) {
        // An encrypted folder without a mangled name is the top of its encrypted tree; with one it
        // lies inside. Only the first kind can be offered as a secure file drop.
        if (record.isE2eEncrypted())
            _sharedItemType = record.e2eMangledName().isEmpty() ? SharedItemTypeEncryptedTopLevelFolder : SharedItemTypeEncryptedFolder;
        else
            _sharedItemType = SharedItemTypeFolder;
    } else if (found && record.isValid() && record.isE2eEncrypted()) {
        _sharedItemType = SharedItemTypeEncryptedFile;
    } else {
        _sharedItemType = SharedItemTypeFile;
    }

    // Makes a share object that exists in this model alone, owned by the account's own user, so
    // the views can treat it like any other row.
    const auto ownRow = [&](const QString &id, Share::ShareType type) {
        return SharePtr(new Share(account, id, account->davUser(), account->davDisplayName(), _sharePath, type, false,
            Share::Permissions(ownRowPermissions)));
    };
    // All three are made whatever the item type. handleLinkShare and setupInternalLinkShare later
    // decide which of them become rows.
    _placeholderLinkShare = ownRow(placeholderLinkShareId, Share::TypePlaceholderLink);
    _internalLinkShare = ownRow(internalLinkShareId, Share::TypeInternalLink);
    _secureFileDropPlaceholderLinkShare = ownRow(secureFileDropPlaceholderLinkShareId, Share::TypeSecureFileDropPlaceholderLink);

    auto *job = new PropfindJob(account, _sharePath);
    job->setProperties({ QByteArray(XmlNamespaces::ocs) + ":share-permissions", QByteArray(XmlNamespaces::vy) + ":fileid",
        QByteArray(XmlNamespaces::vy) + ":privatelink" });
    job->setTimeout(propfindTimeoutMs);
    // Captured by value, so an answer that arrives after another resetData no longer matches and
    // is ignored. Otherwise the permissions and link of the previous item would be applied to the
    // new one.
    const quint64 generation = _generation;
    connect(job, &PropfindJob::result, this, [this, generation](const QVariantMap &result) {
        if (generation == _generation)
            slotPropfindReceived(result);
    });
    connect(job, &PropfindJob::finishedWithError, this, [this, generation](QNetworkReply *reply) {
        if (generation == _generation)
            slotPropfindFailed(reply);
    });
    // Set before the job starts, so that the answer, which clears it, comes after.
    _fetchOngoing = true;
    emit fetchOngoingChanged();
    job->start();

    // Starts the listing on the permissions known so far, without waiting for the PROPFIND. If
    // they forbid sharing, nothing happens here and slotPropfindReceived tries again should the
    // server grant it.
    initShareManager();
}

void ShareModel::slotPropfindReceived(const QVariantMap &result)
{
    _fetchOngoing = false;
    emit fetchOngoingChanged();

    const QString sharePermissions = result.value(QStringLiteral("share-permissions")).toString();
    if (!sharePermissions.isEmpty()) {
        // The earlier value is needed below to notice a change from not allowed to allowed.
        const int old = _maxSharingPermissions;
        bool ok = false;
        const int value = sharePermissions.trimmed().toInt(&ok);
        // A value that is no number grants nothing.
        _maxSharingPermissions = ok ? value : 0;
        emit sharePermissionsChanged();
        qCInfo(lcShareModel) << "Received sharing permissions for" << _sharePath << _maxSharingPermissions;
        // The listing was held back earlier for lack of permission, so it is started now. If the
        // share bit was already there, updateData has taken care of it.
        if (!(old & Share::PermissionShare) && (_maxSharingPermissions & Share::PermissionShare)) {
            qCInfo(lcShareModel) << "Received updated sharing data that says we have permission to share now.";
            qCInfo(lcShareModel) << "Trying to init share manager again.";
            initShareManager();
        }
    }

    const QString privateLink = result.value(QStringLiteral("privatelink")).toString();
    const QByteArray fileId = result.value(QStringLiteral("fileid")).toString().toUtf8();
    // A private link sent by the server wins over one built from the file id. With neither,
    // _privateLinkUrl stays empty and no internal link row appears.
    if (!privateLink.isEmpty()) {
        qCInfo(lcShareModel) << "Received private link url for" << _sharePath << privateLink;
        _privateLinkUrl = privateLink;
    } else if (!fileId.isEmpty() && _accountState && _accountState->account()) {
        qCInfo(lcShareModel) << "Received numeric file id for" << _sharePath << fileId;
        _privateLinkUrl = _accountState->account()->deprecatedPrivateLinkUrl(fileId).toString(QUrl::FullyEncoded);
    }

    // Comes last because it adds the row only once _privateLinkUrl is filled.
    setupInternalLinkShare();
}

// Reports the failure but leaves the permissions from updateData in force, so a listing already
// under way goes on.
void ShareModel::slotPropfindFailed(QNetworkReply *reply)
{
    qCWarning(lcShareModel) << "Propfind for" << _sharePath << "failed";
    _fetchOngoing = false;
    emit fetchOngoingChanged();
    // Without a reply object the error goes out with code 0 and an empty text.
    const int code = reply ? int(reply->error()) : 0;
    QString message = reply ? reply->errorString() : QString();
    // The transfer itself succeeded here, so the reply has no error text that would fit, and one
    // is supplied.
    if (reply && reply->error() == QNetworkReply::NoError)
        message = tr("The server's answer about the item could not be read.");
    emit serverError(code, message);
}

void ShareModel::setupInternalLinkShare()
{
    // Encrypted items get no internal link row, and an item whose link is still unknown has to
    // wait for it.
    if (!_accountState || !_accountState->account() || _localPath.isEmpty() || _privateLinkUrl.isEmpty() || isEncryptedItem())
        return;
    // One internal link row at most, even when a later answer repeats it.
    for (const auto &share : qAsConst(_shares)) {
        if (share == _internalLinkShare)
            return;
    }
    // This row gets no entry in _shareIdIndexHash, so lookups by id do not find it. That is why
    // the check above walks the rows.
    beginInsertRows({}, _shares.size(), _shares.size());
    _shares.append(_internalLinkShare);
    endInsertRows();
    emit internalLinkReady();
}

// Creates the manager and starts the first listing. It may be called more than once per item:
// updateData calls it at once and slotPropfindReceived when permission arrives later.
void ShareModel::initShareManager()
{
    if (!_accountState || !_accountState->account())
        return;
    if (!canShare()) {
        qCWarning(lcSharing) << "The file cannot be shared because it does not have sharing permission.";
        return;
    }
    // A second manager would list the same item again and report each error twice.
    if (_manager)
        return;

    _manager.reset(new ShareManager(_accountState->account(), this));
    connect(_manager.data(), &ShareManager::sharesFetched, this, &ShareModel::slotSharesFetched);
    // A new user or group share is not added directly: the whole listing is fetched again, and
    // addShareRow then updates known ids in place and appends the new one.
    connect(_manager.data(), &ShareManager::shareCreated, this, [this] {
        if (_manager)
            _manager->fetchShares(_sharePath);
    });
    // A new link arrives as a finished object, so its row is added without another listing.
    connect(_manager.data(), &ShareManager::linkShareCreated, this,
        [this](const QSharedPointer<LinkShare> &share) { slotAddShare(share); });
    // The request for a password goes on to the view, whose answer comes back through
    // createNewLinkShareWithPassword.
    connect(_manager.data(), &ShareManager::linkShareRequiresPassword, this, &ShareModel::requestPasswordForLinkShare);
    // The manager's errors reach QML here only, once each.
    connect(_manager.data(), &ShareManager::serverError, this, [this](int code, const QString &message) {
        // A failed first listing also ends the waiting, or the view would go on showing it as
        // pending.
        _hasInitialShareFetchCompleted = true;
        emit hasInitialShareFetchCompletedChanged();
        emit serverError(code, message);
    });
    _manager->fetchShares(_sharePath);
}

// Merges a listing into the rows. Known ids are replaced in place and new ones appended, so
// repeated listings do not double a row.
void ShareModel::slotSharesFetched(const QList<SharePtr> &shares)
{
    if (!_hasInitialShareFetchCompleted) {
        _hasInitialShareFetchCompleted = true;
        emit hasInitialShareFetchCompletedChanged();
    }
    qCInfo(lcSharing) << "Fetched" << shares.count() << "shares";

    const QString davUser = _accountState && _accountState->account() ? _accountState->account()->davUser() : QString();
    bool shareesAdded = false;
    for (const auto &share : shares) {
        // Keeps only shares that the user owns, judged by both the share's own account and the
        // model's current one. Without an account the second name is empty, and a share with a
        // named owner is skipped.
        if (!share || !share->getAccount() || share->getUidOwner() != share->getAccount()->davUser()
            || share->getUidOwner() != davUser)
            continue;
        // The recipients of a whole listing are announced once, after it.
        shareesAdded |= addShareRow(share);
    }
    // Waits for the whole listing, since the placeholder depends on whether any of its rows is a
    // link.
    handleLinkShare();
    if (shareesAdded)
        emit shareesChanged();
    emit sharesChanged();
}

void ShareModel::slotAddShare(const SharePtr &share)
{
    if (!share)
        return;
    // Recipients are announced only if the row was new and its share names one.
    if (addShareRow(share))
        emit shareesChanged();
    handleLinkShare();
    emit sharesChanged();
}

// Inserts or replaces the row for the share's id and connects the object. Returns true when a
// recipient was added, leaving the signal to the caller so that a listing can announce them
// together. Callers make sure that the share is not null.
bool ShareModel::addShareRow(const SharePtr &share)
{
    const QString id = share->getId();
    bool shareeAdded = false;
    const auto existing = _shareIdIndexHash.value(id);
    if (existing.isValid()) {
        const int row = existing.row();
        _shares[row] = share;
        const auto idx = index(row);
        // An empty role list tells the views that every role may have changed, which fits since
        // the whole object was exchanged.
        emit dataChanged(idx, idx, {});
    } else {
        const int row = _shares.size();
        beginInsertRows({}, row, row);
        _shares.append(share);
        endInsertRows();
        if (const auto sharee = share->getShareWith()) {
            _sharees.append(sharee);
            shareeAdded = true;
        }
        // The index is taken after endInsertRows because index() checks the row against rowCount.
        // Being persistent, it follows its row when others are removed, so the hash needs no
        // renumbering.
        _shareIdIndexHash.insert(id, QPersistentModelIndex(index(row)));
    }
    // A replaced row needs this too, as its new object has no connections to the model yet.
    connectShare(share);
    return shareeAdded;
}

// Routes the signals of a share to the slots by id. The lambdas hold the id and not the SharePtr,
// because a pointer stored in the object's own connections would keep that object alive.
void ShareModel::connectShare(const SharePtr &share)
{
    Share *object = share.data();
    const QString id = share->getId();
    // A share object listed again is connected once only.
    disconnect(object, nullptr, this, nullptr);
    connect(object, &Share::serverError, this, [this, id](int code, const QString &message) {
        // Ends a pending change first, so the row is usable again by the time the error is
        // announced.
        slotShareRequestFailed(id);
        slotServerError(code, message);
    });
    connect(object, &Share::passwordSetError, this, [this, id](int code, const QString &message) {
        // The server did not take this password, so it must not be shown any longer. The call
        // after it makes the view read the password roles again.
        _shareIdRecentlySetPasswords.remove(id);
        slotSharePasswordSet(id);
        emit passwordSetError(id, code, message);
    });
    connect(object, &Share::shareDeleted, this, [this, id] { slotRemoveShareWithId(id); });
    connect(object, &Share::permissionsSet, this, [this, id] { slotSharePermissionsSet(id); });
    connect(object, &Share::passwordSet, this, [this, id] { slotSharePasswordSet(id); });
    // Notes and expiry dates exist on links and on user or group shares, while name, label and
    // hidden download belong to links. Other types keep just the common connections above.
    if (auto *link = qobject_cast<LinkShare *>(object)) {
        connect(link, &LinkShare::noteSet, this, [this, id] { slotShareNoteSet(id); });
        connect(link, &LinkShare::nameSet, this, [this, id] { slotShareNameSet(id); });
        connect(link, &LinkShare::labelSet, this, [this, id] { slotShareLabelSet(id); });
        connect(link, &LinkShare::expireDateSet, this, [this, id] { slotShareExpireDateSet(id); });
        connect(link, &LinkShare::hideDownloadSet, this, [this, id] { slotHideDownloadSet(id); });
    } else if (auto *userGroup = qobject_cast<UserGroupShare *>(object)) {
        connect(userGroup, &UserGroupShare::noteSet, this, [this, id] { slotShareNoteSet(id); });
        connect(userGroup, &UserGroupShare::expireDateSet, this, [this, id] { slotShareExpireDateSet(id); });
    }
}

// Finds the current row of a share. An empty or unknown id gives an invalid index, which callers
// must check before they emit anything.
QModelIndex ShareModel::indexOfShare(const QString &shareId) const
{
    if (shareId.isEmpty())
        return {};
    const auto persistent = _shareIdIndexHash.value(shareId);
    if (!persistent.isValid())
        return {};
    return index(persistent.row());
}

void ShareModel::slotShareRequestFailed(const QString &shareId)
{
    const auto idx = indexOfShare(shareId);
    // The id is compared because an error of one share must not end a change that is running on
    // another.
    if (_sharePermissionChangeInProgress && shareId == _permissionChangeShareId) {
        setSharePermissionChangeInProgress(shareId, false);
        // Has the view read the share's permissions again, in case its control already shows the
        // ones that were asked for.
        if (idx.isValid())
            emit dataChanged(idx, idx, { EditingAllowedRole, CurrentPermissionModeRole });
    }
    if (_hideDownloadEnabledChangeInProgress && shareId == _hideDownloadChangeShareId) {
        setHideDownloadEnabledChangeInProgress(shareId, false);
        if (idx.isValid())
            emit dataChanged(idx, idx, { HideDownloadEnabledRole });
    }
}

void ShareModel::slotSharePermissionsSet(const QString &shareId)
{
    const auto idx = indexOfShare(shareId);
    if (!idx.isValid())
        return;
    emit dataChanged(idx, idx, { EditingAllowedRole, CurrentPermissionModeRole });
    setSharePermissionChangeInProgress(shareId, false);
}

// Serves success and failure alike: it states no result, but makes the view read the roles again.
void ShareModel::slotSharePasswordSet(const QString &shareId)
{
    const auto idx = indexOfShare(shareId);
    if (idx.isValid())
        emit dataChanged(idx, idx, { PasswordProtectEnabledRole, PasswordRole });
}

void ShareModel::slotShareNoteSet(const QString &shareId)
{
    const auto idx = indexOfShare(shareId);
    if (idx.isValid())
        emit dataChanged(idx, idx, { NoteEnabledRole, NoteRole });
}

void ShareModel::slotHideDownloadSet(const QString &shareId)
{
    const auto idx = indexOfShare(shareId);
    if (!idx.isValid())
        return;
    emit dataChanged(idx, idx, { HideDownloadEnabledRole });
    setHideDownloadEnabledChangeInProgress(shareId, false);
}

void ShareModel::slotShareNameSet(const QString &shareId)
{
    const auto idx = indexOfShare(shareId);
    if (idx.isValid())
        emit dataChanged(idx, idx, { LinkShareNameRole });
}

void ShareModel::slotShareLabelSet(const QString &shareId)
{
    const auto idx = indexOfShare(shareId);
    // The label is part of the display text as well, so both roles are refreshed.
    if (idx.isValid())
        emit dataChanged(idx, idx, { Qt::DisplayRole, LinkShareLabelRole });
}

void ShareModel::slotShareExpireDateSet(const QString &shareId)
{
    const auto idx = indexOfShare(shareId);
    if (idx.isValid())
        emit dataChanged(idx, idx, { ExpireDateEnabledRole, ExpireDateRole });
}

// Holds the flag that lets one permission change run at a time, together with the id it belongs
// to, which slotShareRequestFailed compares. Repeating the current state does nothing.
void ShareModel::setSharePermissionChangeInProgress(const QString &shareId, bool isInProgress)
{
    if (isInProgress == _sharePermissionChangeInProgress)
        return;
    _sharePermissionChangeInProgress = isInProgress;
    _permissionChangeShareId = isInProgress ? shareId : QString();
    const auto idx = indexOfShare(shareId);
    if (idx.isValid())
        emit dataChanged(idx, idx, { IsSharePermissionsChangeInProgress });
}

// Works like setSharePermissionChangeInProgress but with its own flag and id, so a download change
// and a permission change can run side by side.
void ShareModel::setHideDownloadEnabledChangeInProgress(const QString &shareId, bool isInProgress)
{
    if (isInProgress == _hideDownloadEnabledChangeInProgress)
        return;
    _hideDownloadEnabledChangeInProgress = isInProgress;
    _hideDownloadChangeShareId = isInProgress ? shareId : QString();
    const auto idx = indexOfShare(shareId);
    if (idx.isValid())
        emit dataChanged(idx, idx, { IsHideDownloadEnabledChangeInProgress });
}

// Removes the row of a share that the server has deleted, or of a placeholder that is no longer
// wanted. An unknown id is ignored, so a repeated signal does no harm.
void ShareModel::slotRemoveShareWithId(const QString &shareId)
{
    if (_shares.isEmpty() || shareId.isEmpty() || !_shareIdIndexHash.contains(shareId))
        return;
    _shareIdRecentlySetPasswords.remove(shareId);
    // Taking the entry out first means that the id is gone from the hash even if its index turns
    // out to be unusable.
    const QPersistentModelIndex persistent = _shareIdIndexHash.take(shareId);
    if (!persistent.isValid() || persistent.model() != this || persistent.parent().isValid()) {
        qCWarning(lcShareModel) << "Won't remove share with id:" << shareId << ", invalid share index: " << persistent;
        return;
    }
    const int row = persistent.row();
    const SharePtr share = _shares.at(row);
    if (const auto sharee = share ? share->getShareWith() : ShareePtr()) {
        const auto before = _sharees.size();
        // Compares by kind and id, not by pointer: addShareRow keeps the recipient object of the
        // first listing, while a later listing may have given the row a share with another object
        // for the same recipient.
        _sharees.erase(std::remove_if(_sharees.begin(), _sharees.end(), [&](const ShareePtr &s) { return sameSharee(s, sharee); }),
            _sharees.end());
        if (_sharees.size() != before)
            emit shareesChanged();
    }
    beginRemoveRows({}, row, row);
    _shares.removeAt(row);
    endRemoveRows();
    // If this was the last link, its placeholder can come back as a row.
    handleLinkShare();
    emit sharesChanged();
}

void ShareModel::slotAddSharee(const ShareePtr &sharee)
{
    if (!sharee)
        return;
    _sharees.append(sharee);
    emit shareesChanged();
}

void ShareModel::slotRemoveSharee(const ShareePtr &sharee)
{
    // A null recipient matches nothing, so the list stays unchanged, though the signal still goes
    // out.
    _sharees.erase(std::remove_if(_sharees.begin(), _sharees.end(), [&](const ShareePtr &s) { return sameSharee(s, sharee); }),
        _sharees.end());
    emit shareesChanged();
}

void ShareModel::slotServerError(int code, const QString &message)
{
    qCWarning(lcShareModel) << "Error from server" << code << message;
    emit serverError(code, message);
}

// Chooses the placeholder that fits the item. Encrypted items other than a secure file drop folder
// get none.
void ShareModel::handleLinkShare()
{
    if (!isEncryptedItem())
        handlePlaceholderLinkShare();
    else if (isSecureFileDropFolder())
        handleSecureFileDropLinkShare();
}

// Keeps the placeholder present only while there is no real link. Adding or removing it calls
// handleLinkShare again, but in that inner call the rows already agree, so neither branch applies
// and the recursion ends there.
void ShareModel::handlePlaceholderLinkShare()
{
    bool hasLink = false;
    bool hasPlaceholder = false;
    for (const auto &share : qAsConst(_shares)) {
        hasLink |= share->getShareType() == Share::TypeLink;
        hasPlaceholder |= share->getShareType() == Share::TypePlaceholderLink;
    }
    if (hasLink && hasPlaceholder)
        slotRemoveShareWithId(placeholderLinkShareId);
    else if (!hasLink && !hasPlaceholder && publicLinkSharesEnabled() && _placeholderLinkShare)
        slotAddShare(_placeholderLinkShare);
    emit sharesChanged();
}

// Follows handlePlaceholderLinkShare for the secure file drop row, and its inner call ends in the
// same way.
void ShareModel::handleSecureFileDropLinkShare()
{
    bool hasLink = false;
    bool hasPlaceholder = false;
    for (const auto &share : qAsConst(_shares)) {
        hasLink |= share->getShareType() == Share::TypeLink;
        hasPlaceholder |= share->getShareType() == Share::TypeSecureFileDropPlaceholderLink;
    }
    if (hasLink && hasPlaceholder)
        slotRemoveShareWithId(secureFileDropPlaceholderLinkShareId);
    else if (!hasLink && !hasPlaceholder && _secureFileDropPlaceholderLinkShare)
        slotAddShare(_secureFileDropPlaceholderLinkShare);
}

// Links are named by what they are plus their label, the model's own rows by a fixed text, and the
// rest by their recipient.
QString ShareModel::displayStringForShare(const SharePtr &share) const
{
    if (const auto link = share.objectCast<LinkShare>()) {
        const QString text = isSecureFileDropFolder() && link->getPermissions().testFlag(Share::PermissionCreate) ? tr("Secure file drop link")
                                                                                                                : tr("Share link");
        // Both values are put in by a single arg call, so a "%1" typed into a label stays as it
        // is. A label "Team" gives "Share link (Team)".
        if (!link->getLabel().isEmpty())
            return QStringLiteral("%1 (%2)").arg(text, link->getLabel());
        return text;
    }
    switch (share->getShareType()) {
    case Share::TypePlaceholderLink:
        return tr("Link share");
    case Share::TypeInternalLink:
        return tr("Internal link");
    case Share::TypeSecureFileDropPlaceholderLink:
        return tr("Secure file drop");
    default:
        break;
    }
    if (const auto sharee = share->getShareWith())
        return sharee->format();
    qCWarning(lcShareModel) << "Unable to provide good display string for share";
    return QStringLiteral("Share");
}

// A type without an icon gives an empty string rather than the image prefix alone.
QString ShareModel::iconUrlForShare(const SharePtr &share) const
{
    QString icon;
    switch (share->getShareType()) {
    case Share::TypeUser:
        icon = QStringLiteral("user.svg");
        break;
    case Share::TypeGroup:
        icon = QStringLiteral("wizard-groupware.svg");
        break;
    case Share::TypeLink:
    case Share::TypePlaceholderLink:
    case Share::TypeSecureFileDropPlaceholderLink:
        icon = QStringLiteral("public.svg");
        break;
    case Share::TypeEmail:
        icon = QStringLiteral("email.svg");
        break;
    case Share::TypeRoom:
        icon = QStringLiteral("wizard-parlo.svg");
        break;
    case Share::TypeInternalLink:
        icon = QStringLiteral("external.svg");
        break;
    default:
        return QString();
    }
    return QStringLiteral("image://svgimage-custom-color/") + icon;
}

// Builds an image address for the tray image provider, tied to the account's id. Only recipients
// of the user type have an avatar; in all other cases the result is empty.
QString ShareModel::avatarUrlForShare(const SharePtr &share) const
{
    const auto sharee = share->getShareWith();
    if (!sharee || sharee->type() != Sharee::User || !_accountState || !_accountState->account())
        return QString();
    // The user id is one path segment of an authenticated request. Servers
    // and proxies decode "%2F" back into "/" and then resolve dot segments,
    // so an id with a slash (no user id has one), or a bare "." or "..",
    // could point the request elsewhere: it names no user and gets no avatar.
    const QString id = sharee->shareWith();
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String("..") || id.contains(QLatin1Char('/'))
        || id.contains(QLatin1Char('\\')))
        return QString();
    const QByteArray segment = QUrl::toPercentEncoding(id);
    QUrl url = Utility::concatUrlPath(_accountState->account()->url(), QStringLiteral("remote.php/dav/avatars"), QUrlQuery());
    QString path = url.path(QUrl::FullyEncoded);
    // The server address may or may not have led to a trailing slash, and the user id has to start
    // a new path segment.
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    // The size is filled into the literal alone, before the two parts are joined. If arg ran over
    // the whole text, a percent code in the id could be taken for a place marker. The id "anna b"
    // gives "anna%20b/64.png".
    path += QString::fromLatin1(segment) + QStringLiteral("/%1.png").arg(64);
    // The path is already percent-encoded. Tolerant mode accepts the codes as they are, while the
    // default mode would encode each percent sign a second time.
    url.setPath(path, QUrl::TolerantMode);
    return TrayImageProvider::imageUrl(_accountState->account()->id(), url.toString(QUrl::FullyEncoded));
}

// Each group of share types follows its own server setting, and e-mail shares go by the public
// link rule. Types not listed, such as the placeholders, have no enforced date.
bool ShareModel::expireDateEnforcedForShare(const SharePtr &share) const
{
    if (!hasValidCapabilities())
        return false;
    const auto &caps = _accountState->account()->capabilities();
    switch (share->getShareType()) {
    case Share::TypeLink:
    case Share::TypeEmail:
        return caps.sharePublicLinkEnforceExpireDate();
    case Share::TypeRemote:
        return caps.shareRemoteEnforceExpireDate();
    case Share::TypeUser:
    case Share::TypeGroup:
    case Share::TypeCircle:
    case Share::TypeRoom:
        return caps.shareInternalEnforceExpireDate();
    default:
        return false;
    }
}

// Gives the last day allowed, or 0 if the server enforces none. The first check also guarantees
// valid capabilities, so the account can be used below without another test.
qint64 ShareModel::enforcedMaxExpireDateForShare(const SharePtr &share) const
{
    if (!expireDateEnforcedForShare(share))
        return 0;
    const auto &caps = _accountState->account()->capabilities();
    int days = 0;
    switch (share->getShareType()) {
    case Share::TypeLink:
    case Share::TypeEmail:
        days = caps.sharePublicLinkExpireDateDays();
        break;
    case Share::TypeRemote:
        days = caps.shareRemoteExpireDateDays();
        break;
    // Only user, group, circle and room shares get here, since the check at the top has sent the
    // other unlisted types back with 0.
    default:
        days = caps.shareInternalExpireDateDays();
        break;
    }
    // Counts from the local date of today: on the 10th, a limit of 7 days gives midnight UTC of
    // the 17th.
    return utcDayStartMs(QDate::currentDate().addDays(days));
}

// Editing

void ShareModel::createNewLinkShare()
{
    // Within encrypted data, a link is possible only as a secure file drop on the top folder.
    if (isEncryptedItem() && !isSecureFileDropFolder()) {
        qCWarning(lcShareModel) << "Attempt to create a link share for non-root encrypted folder or a file.";
        return;
    }
    // There is no manager until the item is known to be shareable, so a call before that does
    // nothing.
    if (!_manager || !_accountState || !_accountState->account())
        return;
    QString password;
    // On servers that ask for an optional password the link gets a generated one from the start.
    // Otherwise the text stays empty, and a server that insists answers through
    // linkShareRequiresPassword.
    if (_accountState->account()->capabilities().sharePublicLinkAskOptionalPassword()) {
        password = generatePassword();
        // Stops here, because going on with an empty text would create the link without a
        // password.
        if (password.isEmpty()) {
            emit serverError(0, tr("Could not create a password for the new link."));
            return;
        }
    }
    if (isSecureFileDropFolder())
        _manager->createSecureFileDropShare(_sharePath, QString(), password);
    else
        _manager->createLinkShare(_sharePath, QString(), password);
}

// Takes the password the user entered, usually after requestPasswordForLinkShare.
void ShareModel::createNewLinkShareWithPassword(const QString &password)
{
    if (isEncryptedItem() && !isSecureFileDropFolder()) {
        qCWarning(lcShareModel) << "Attempt to create a link share for non-root encrypted folder or a file.";
        return;
    }
    if (!_manager)
        return;
    // The retry after the password dialog makes the same kind of link as the
    // first attempt: a secure file drop stays an upload-only drop.
    if (isSecureFileDropFolder())
        _manager->createSecureFileDropShare(_sharePath, QString(), password);
    else
        _manager->createLinkShare(_sharePath, QString(), password);
}

// Shares the item with one recipient, granting all permissions the item allows. The row appears
// later, once the manager reports the share and the listing is fetched again.
void ShareModel::createNewUserGroupShare(const ShareePtr &sharee)
{
    if (!sharee)
        return;
    qCInfo(lcShareModel) << "Creating new user/group share for sharee: " << sharee->format();
    // Nothing is sent yet in this case: the view asks for a password and comes back through
    // createNewUserGroupShareWithPassword.
    if (sharee->type() == Sharee::Email && hasValidCapabilities()
        && _accountState->account()->capabilities().shareEmailPasswordEnforced()) {
        emit requestPasswordForEmailSharee(sharee);
        return;
    }
    if (_manager)
        _manager->createShare(_sharePath, Share::ShareType(sharee->type()), sharee->shareWith(),
            Share::Permissions(_maxSharingPermissions), QString());
}

void ShareModel::createNewUserGroupShareFromQml(const QVariant &sharee)
{
    // A variant that holds something else yields a null pointer, which the called method ignores.
    // The other methods for QML rely on the same behaviour.
    createNewUserGroupShare(sharee.value<ShareePtr>());
}

void ShareModel::createNewUserGroupShareWithPassword(const ShareePtr &sharee, const QString &password)
{
    if (!sharee || !_manager)
        return;
    // An e-mail recipient on a server that demands a password never gets a
    // share without one.
    if (password.isEmpty() && sharee->type() == Sharee::Email && hasValidCapabilities()
        && _accountState->account()->capabilities().shareEmailPasswordEnforced()) {
        emit requestPasswordForEmailSharee(sharee);
        return;
    }
    // The cast needs the recipient types and the share types to carry the same numbers.
    _manager->createShare(_sharePath, Share::ShareType(sharee->type()), sharee->shareWith(),
        Share::Permissions(_maxSharingPermissions), password);
}

void ShareModel::createNewUserGroupShareWithPasswordFromQml(const QVariant &sharee, const QString &password)
{
    createNewUserGroupShareWithPassword(sharee.value<ShareePtr>(), password);
}

// Only sends the request. The row stays until shareDeleted arrives and slotRemoveShareWithId takes
// it out.
void ShareModel::deleteShare(const SharePtr &share)
{
    if (share)
        share->deleteShare();
}

void ShareModel::deleteShareFromQml(const QVariant &share)
{
    deleteShare(share.value<SharePtr>());
}

void ShareModel::toggleHideDownloadFromQml(const QVariant &share, bool enable)
{
    const auto link = share.value<SharePtr>().objectCast<LinkShare>();
    // A second change is ignored while one is running, because the model remembers the id of one
    // change only.
    if (_hideDownloadEnabledChangeInProgress || !link)
        return;
    // Marked before the request goes out, so that its answer finds the id in place.
    setHideDownloadEnabledChangeInProgress(link->getId(), true);
    link->setHideDownload(enable);
}

void ShareModel::toggleShareAllowEditing(const SharePtr &share, bool enable)
{
    if (!share || _sharePermissionChangeInProgress)
        return;
    // Starts from the share's present set and flips a single bit, so its other rights stay as they
    // are.
    auto permissions = share->getPermissions();
    permissions.setFlag(Share::PermissionUpdate, enable);
    setSharePermissionChangeInProgress(share->getId(), true);
    share->setPermissions(permissions);
}

void ShareModel::toggleShareAllowEditingFromQml(const QVariant &share, bool enable)
{
    toggleShareAllowEditing(share.value<SharePtr>(), enable);
}

// Uses the same progress flag as the editing switch, because both send the complete set and two at
// once could overwrite each other.
void ShareModel::toggleShareAllowResharing(const SharePtr &share, bool enable)
{
    if (!share || _sharePermissionChangeInProgress)
        return;
    auto permissions = share->getPermissions();
    permissions.setFlag(Share::PermissionShare, enable);
    setSharePermissionChangeInProgress(share->getId(), true);
    share->setPermissions(permissions);
}

void ShareModel::toggleShareAllowResharingFromQml(const QVariant &share, bool enable)
{
    toggleShareAllowResharing(share.value<SharePtr>(), enable);
}

// Replaces the share's whole permission set with that of the mode, unlike the two switches above,
// which flip one bit.
void ShareModel::changePermissionModeFromQml(const QVariant &shareVariant, SharePermissionsMode permissionMode)
{
    const auto share = shareVariant.value<SharePtr>();
    if (!share || _sharePermissionChangeInProgress)
        return;
    const QString id = share->getId();
    // The current mode is read through data(), which needs a row, so a share that is not listed is
    // refused.
    const auto idx = indexOfShare(id);
    if (!idx.isValid()) {
        qCWarning(lcShareModel) << "Can't change permission mode for:" << id << ", invalid share index: " << idx;
        return;
    }
    // Choosing the mode already shown sends no request and leaves the progress flag alone.
    if (data(idx, CurrentPermissionModeRole).value<SharePermissionsMode>() == permissionMode)
        return;
    setSharePermissionChangeInProgress(id, true);
    share->setPermissions(permissionsOfMode(permissionMode));
}

// Switching protection on sets a generated password; switching it off sends an empty one.
void ShareModel::toggleSharePasswordProtect(const SharePtr &share, bool enable)
{
    if (!share)
        return;
    if (!enable) {
        share->setPassword(QString());
        return;
    }
    const QString password = generatePassword();
    // An empty text would ask for protection to be removed, as in the branch above, so nothing is
    // sent.
    if (password.isEmpty()) {
        emit serverError(0, tr("Could not create a password for the share."));
        return;
    }
    // Stored before the request, so that PasswordRole can offer the text to the user when
    // passwordSet refreshes the row. The passwordSetError handler takes it out again.
    _shareIdRecentlySetPasswords.insert(share->getId(), password);
    share->setPassword(password);
}

void ShareModel::toggleSharePasswordProtectFromQml(const QVariant &share, bool enable)
{
    toggleSharePasswordProtect(share.value<SharePtr>(), enable);
}

namespace {

// Links and user or group shares each have their own setter, with none on the common base. For
// other types nothing happens. An invalid date stands for no expiry.
void setExpireDateOf(const SharePtr &share, const QDate &date)
{
    if (const auto link = share.objectCast<LinkShare>())
        link->setExpireDate(date);
    else if (const auto userGroup = share.objectCast<UserGroupShare>())
        userGroup->setExpireDate(date);
}

void setNoteOf(const SharePtr &share, const QString &note)
{
    if (const auto link = share.objectCast<LinkShare>())
        link->setNote(note);
    else if (const auto userGroup = share.objectCast<UserGroupShare>())
        userGroup->setNote(note);
}

}

// An expiry date is enabled by having one, so switching it on sets tomorrow as a start and
// switching it off sends an invalid date.
void ShareModel::toggleShareExpirationDate(const SharePtr &share, bool enable)
{
    if (share)
        setExpireDateOf(share, enable ? QDate::currentDate().addDays(1) : QDate());
}

void ShareModel::toggleShareExpirationDateFromQml(const QVariant &share, bool enable)
{
    toggleShareExpirationDate(share.value<SharePtr>(), enable);
}

void ShareModel::toggleShareNoteToRecipient(const SharePtr &share, bool enable)
{
    // Switching the note on has to fill in some text, because NoteEnabledRole counts an empty note
    // as off.
    if (share)
        setNoteOf(share, enable ? tr("Enter a note for the recipient") : QString());
}

void ShareModel::toggleShareNoteToRecipientFromQml(const QVariant &share, bool enable)
{
    toggleShareNoteToRecipient(share.value<SharePtr>(), enable);
}

void ShareModel::setLinkShareLabel(const QSharedPointer<LinkShare> &linkShare, const QString &label)
{
    if (linkShare)
        linkShare->setLabel(label);
}

void ShareModel::setLinkShareLabelFromQml(const QVariant &linkShare, const QString &label)
{
    // QML hands over the general share pointer. The cast gives null for anything but a link, and
    // setLinkShareLabel then does nothing.
    setLinkShareLabel(linkShare.value<SharePtr>().objectCast<LinkShare>(), label);
}

// Reads the day in UTC, matching the value ExpireDateRole gave out. Local time could yield the day
// before or after. The time within the day is dropped.
void ShareModel::setShareExpireDate(const SharePtr &share, qint64 milliseconds)
{
    if (share)
        setExpireDateOf(share, QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC).date());
}

void ShareModel::setShareExpireDateFromQml(const QVariant &share, const QVariant &milliseconds)
{
    setShareExpireDate(share.value<SharePtr>(), milliseconds.toLongLong());
}

void ShareModel::setSharePassword(const SharePtr &share, const QString &password)
{
    if (!share)
        return;
    // Remembered under the share's id for PasswordRole, as in toggleSharePasswordProtect.
    _shareIdRecentlySetPasswords.insert(share->getId(), password);
    share->setPassword(password);
}

void ShareModel::setSharePasswordFromQml(const QVariant &share, const QString &password)
{
    setSharePassword(share.value<SharePtr>(), password);
}

void ShareModel::setShareNote(const SharePtr &share, const QString &note)
{
    if (share)
        setNoteOf(share, note);
}

void ShareModel::setShareNoteFromQml(const QVariant &share, const QString &note)
{
    setShareNote(share.value<SharePtr>(), note);
}

// Makes one character from each random byte, then inserts one from every character class that is
// still absent. An empty result means failure, and callers must check for it.
QString ShareModel::generatePassword()
{
    unsigned char bytes[passwordBytes];
    // A failed draw would leave a predictable password: nothing is made then.
    if (RAND_bytes(bytes, passwordBytes) != 1) {
        qCWarning(lcShareModel) << "The system random source failed; no password was generated";
        return QString();
    }
    QString password;
    // Room for the drawn characters and for one insertion per class.
    password.reserve(passwordBytes + 4);
    // Maps each byte to the printable ASCII characters 33 to 126, which leaves out the space. For
    // the byte 200, 200 % 94 is 12, and 12 + 33 gives 45, a hyphen.
    for (const unsigned char byte : bytes)
        password.append(QChar(byte % 94 + 33));

    std::random_device device;
    std::mt19937 generator(device());
    // Characters are inserted and not replaced, so a class that was present stays present. A draw
    // without any digit gains one and grows from 24 to 25 characters.
    for (const auto &characterClass : passwordClasses()) {
        bool present = false;
        for (const QChar c : qAsConst(password)) {
            if (characterClass.characters.contains(c)) {
                present = true;
                break;
            }
        }
        if (present)
            continue;
        // Both ranges include their upper end, hence the minus one. The new character goes in
        // front of an existing one, and the range is worked out afresh as the password grows.
        std::uniform_int_distribution<int> position(0, password.size() - 1);
        std::uniform_int_distribution<int> pick(0, characterClass.characters.size() - 1);
        const int at = position(generator);
        password.insert(at, characterClass.characters.at(pick(generator)));
    }
    return password;
}

}
