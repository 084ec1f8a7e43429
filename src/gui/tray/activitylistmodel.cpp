/*
 * Keeps the rows of an account's activity list and answers the views' questions about them. Rows
 * come from pages of server activities, from notifications, and from the results, errors and
 * ignored files of sync runs. They meet in _finalList: addEntriesToActivityList appends,
 * removeRowsAt takes out, and both keep the model signals, the count of file rows and the conflict
 * flag in step. Fetching goes on from _currentItem, page by page, until an empty page or a limit
 * sets _doneFetching. Clicks come back as row indexes and end in a dialog, a local file, a browser
 * or a request signal.
 */
#include "activitylistmodel.h"

#include <algorithm>

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QUrlQuery>

#include "account.h"
#include "accountlifetime.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "capabilities.h"
#include "caseclashfilenamedialog.h"
#include "conflictdialog.h"
#include "invalidfilenamedialog.h"
#include "fernwoldgui.h"
#include "filesystembase.h"
#include "folder.h"
#include "folderman.h"
#include "guiutility.h"
#include "networkjobs.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "systray.h"
#include "tray/svgimageprovider.h"
#include "utility.h"

namespace VYC {

Q_DECLARE_LOGGING_CATEGORY(lcActivity)

namespace {

// Marker in _objectType by which insertOrRemoveDummyFetchingActivity recognises its own
// placeholder at the head of the list. It is compared as text, so no row with real content may
// carry it.
const QString fetchingObjectType = QStringLiteral("dummy_fetching_activity");
// Marker of the closing row that points to the web app. appendMoreActivitiesAvailableEntry looks
// for it on the last row before it adds another.
const QString moreActivitiesObjectType = QStringLiteral("activity_fetch_more_activities");

// A local path made from server or journal data is used only when its
// canonical form lies inside the canonical root of one of the account's
// folders: "..", absolute paths and symbolic links out are refused.
bool resolvesInsideAccountFolder(const QString &candidate, const AccountPtr &account)
{
    auto *folderMan = FolderMan::instance();
    if (!folderMan)
        return false;
    // canonicalFilePath() resolves links and ".." and is empty for a path that does not exist, so
    // a file that is missing on disk is refused here as well.
    const QString canonical = QFileInfo(candidate).canonicalFilePath();
    if (canonical.isEmpty())
        return false;
    for (Folder *folder : folderMan->map()) {
        // Folders of other accounts do not count. Without an account, or for a folder that has no
        // account state, this filter lets the folder through and the path tests below decide
        // alone.
        if (account && folder->accountState() && folder->accountState()->account() != account)
            continue;
        const QString root = QFileInfo(folder->path()).canonicalFilePath();
        if (root.isEmpty())
            continue;
        // The candidate has to pass twice: as text below the folder's own path, and then in
        // canonical form. The folder itself leaves an empty rest and is not accepted.
        const QString relative = candidate.startsWith(folder->path()) ? candidate.mid(folder->path().size()) : QString();
        if (relative.isEmpty() || FileSystem::pathInsideFolder(folder->path(), relative).isEmpty())
            continue;
        // The slash is part of the test: with the root "/data/Sync", the file "/data/Sync2/a.txt"
        // shares the first characters but does not lie inside.
        if (canonical.startsWith(root + QLatin1Char('/')))
            return true;
    }
    return false;
}

// DarkIconRole gives the white pictures and any other role the black ones, so callers have to pass
// one of the two icon roles. The result ends in a slash, ready for a file name.
QString iconColourFolder(int role)
{
    return role == ActivityListModel::DarkIconRole ? QStringLiteral("qrc:///client/theme/white/") : QStringLiteral("qrc:///client/theme/black/");
}

// The order of the tests decides: a chat notification with an avatar comes first, then failed
// runs, then the state of a file, and only then an icon address the row brings along. A file row
// returns inside its own block, so its _iconUrl has no effect.
QString rowIcon(const Activity &a, int role, const AccountPtr &account)
{
    const QString colour = iconColourFolder(role);
    if (a._type == Activity::NotificationType && !a._parloNotificationData._userAvatar.isEmpty())
        return QStringLiteral("qrc:///client/theme/colored/parlo-bordered.svg");
    if (a._type == Activity::SyncResultType)
        return colour + QStringLiteral("state-error.svg");
    if (a._type == Activity::SyncFileItemType) {
        // States that need attention win over the kind of change: a created file that failed shows
        // the error picture, not the plus. The states left to the default, such as Success, go on
        // to the event type.
        switch (a._syncItemStatus) {
        case SyncFileItem::FatalError:
        case SyncFileItem::NormalError:
        case SyncFileItem::DetailError:
        case SyncFileItem::BlacklistedError:
            return colour + QStringLiteral("state-error.svg");
        case SyncFileItem::SoftError:
        case SyncFileItem::Conflict:
        case SyncFileItem::FileLocked:
        case SyncFileItem::Restoration:
        case SyncFileItem::FileNameInvalid:
        case SyncFileItem::FileNameInvalidOnServer:
        case SyncFileItem::FileNameClash:
            return colour + QStringLiteral("state-warning.svg");
        case SyncFileItem::FileIgnored:
            return colour + QStringLiteral("state-info.svg");
        default:
            break;
        }
        // A row with a preview gets the bordered badge, as the icon then lies over the picture. Of
        // the plain variants only the one for a change follows the light or dark theme; those for
        // created and deleted files are coloured.
        const bool previews = !a._previews.isEmpty();
        if (a._eventType == QLatin1String("file_created"))
            return previews ? QStringLiteral("qrc:///client/theme/colored/add-bordered.svg") : QStringLiteral("qrc:///client/theme/colored/add.svg");
        if (a._eventType == QLatin1String("file_deleted"))
            return previews ? QStringLiteral("qrc:///client/theme/colored/delete-bordered.svg")
                            : QStringLiteral("qrc:///client/theme/colored/delete.svg");
        return previews ? QStringLiteral("qrc:///client/theme/colored/change-bordered.svg") : colour + QStringLiteral("change.svg");
    }
    if (!a._iconUrl.isEmpty()) {
        // The badges put over a file's preview in place of the server's
        // icons are the program's own pictures: those, and no other
        // resource a server's text may name.
        static const QStringList ownBadges { QStringLiteral("qrc:///client/theme/colored/add-bordered.svg"),
            QStringLiteral("qrc:///client/theme/colored/delete-bordered.svg"),
            QStringLiteral("qrc:///client/theme/colored/change-bordered.svg") };
        if (ownBadges.contains(a._iconUrl))
            return a._iconUrl;
        // The server's icon, when it lies on the account's server, with
        // the usual one to show should it fail; anything else the server
        // names (a local path, a resource) gets the usual one.
        const QString colourName = role == ActivityListModel::DarkIconRole ? QStringLiteral("white") : QStringLiteral("black");
        const QString picture = TrayImageProvider::serverPictureUrl(
            account, a._iconUrl, QStringLiteral(":/client/theme/%1/activity.svg").arg(colourName));
        // The colour goes on as the last part of the address, for example ".../white", so both
        // icon roles can use the same server picture with a different tint.
        if (!picture.isEmpty())
            return picture + QLatin1Char('/') + colourName;
    }
    return colour + QStringLiteral("activity.svg");
}

// Gives a map that the view reads by key, or an invalid value for no thumbnail. An avatar's map
// holds three keys only; the link, file id and other preview keys exist just for file previews, so
// a reader has to look at isUserAvatar first. Of several previews the first one is shown.
QVariant thumbnailOf(const Activity &a, const AccountPtr &account)
{
    // Only pictures on the account's server: a row whose picture lies
    // elsewhere shows none.
    if (a._type == Activity::NotificationType && !a._parloNotificationData._userAvatar.isEmpty()) {
        const QString avatar = TrayImageProvider::serverPictureUrl(account, a._parloNotificationData._userAvatar);
        if (avatar.isEmpty())
            return QVariant();
        return QVariantMap{ { QStringLiteral("source"), avatar }, { QStringLiteral("isMimeTypeIcon"), false },
            { QStringLiteral("isUserAvatar"), true } };
    }
    if (a._previews.isEmpty())
        return QVariant();
    const PreviewData &p = a._previews.first();
    const QString preview = TrayImageProvider::serverPictureUrl(account, p._source);
    if (preview.isEmpty())
        return QVariant();
    return QVariantMap{ { QStringLiteral("source"), preview },
        { QStringLiteral("link"), p._link }, { QStringLiteral("mimeType"), p._mimeType }, { QStringLiteral("fileId"), p._fileId },
        { QStringLiteral("view"), p._view }, { QStringLiteral("isMimeTypeIcon"), p._isMimeTypeIcon },
        { QStringLiteral("filename"), p._filename }, { QStringLiteral("isUserAvatar"), false } };
}

// One clock for the whole process, held in a function so that it exists at first use. It is
// returned by reference because setClockForTests assigns to it; empty means the system time.
std::function<qint64()> &testClock()
{
    static std::function<qint64()> clock;
    return clock;
}

// A row of a synchronised file, of which only the newest are kept. Failed,
// ignored and conflicting files are error rows with their own lifetime.
bool isSyncFileRow(const Activity &a)
{
    // _syncFileRowCount counts exactly the rows this test accepts. Adding, removing and trimming
    // all use it, so a change here changes what the row limit applies to without further edits.
    return a._type == Activity::SyncFileItemType && (a._syncItemStatus == SyncFileItem::NoStatus || a._syncItemStatus == SyncFileItem::Success);
}

// The states that wait for the user's decision about a file. data() uses this to keep such rows
// from being dismissed while the file is still unresolved.
bool isConflictLike(SyncFileItem::Status status)
{
    return status == SyncFileItem::Conflict || status == SyncFileItem::FileNameInvalid || status == SyncFileItem::FileNameInvalidOnServer
        || status == SyncFileItem::FileNameClash;
}

} // namespace

ActivityListModel::ActivityListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

ActivityListModel::ActivityListModel(AccountState *accountState, QObject *parent)
    : QAbstractListModel(parent)
    , _accountState(accountState)
{
    followAccountState();
}

// Both sentences stand again in relabelNetworkErrorRows, which recognises network rows by their
// text. A changed wording has to be changed in both places, or listed rows keep the old text when
// the account's state changes.
QString ActivityListModel::networkErrorSubject() const
{
    // A server in maintenance answers every request with an error: that is
    // what the user is told, as on the account's settings page.
    if (_accountState && _accountState->state() == AccountState::MaintenanceMode)
        return tr("Server is in maintenance mode: client will retry syncing.");
    return tr("Network error occurred: client will retry syncing.");
}

void ActivityListModel::followAccountState()
{
    if (!_accountState)
        return;
    // UniqueConnection keeps this at one connection when setAccountState is called again with the
    // same state. It works for pointers to member functions, not for lambdas, so the slot has to
    // stay a method.
    connect(_accountState, &AccountState::stateChanged, this, &ActivityListModel::relabelNetworkErrorRows,
        Qt::UniqueConnection);
}

void ActivityListModel::relabelNetworkErrorRows()
{
    // The run reports its failed requests before the connection check has
    // found the server in maintenance: the rows already listed follow.
    const QString subject = networkErrorSubject();
    const QStringList networkSubjects = { tr("Server is in maintenance mode: client will retry syncing."),
        tr("Network error occurred: client will retry syncing.") };
    // Returns whether the row was changed, so views hear only of rows that differ. Rows with any
    // other subject are left as they are, which makes it harmless to run this at each state
    // change.
    const auto relabel = [&](Activity &row) {
        if (row._subject == subject || !networkSubjects.contains(row._subject))
            return false;
        row._subject = subject;
        return true;
    };
    // The copies in _errorActivities have to follow too: addErrorToActivityList compares subjects
    // there to find the earlier row of the same error, and an old text would no longer match.
    for (auto &row : _errorActivities)
        relabel(row);
    for (int i = 0; i < _finalList.size(); ++i) {
        if (relabel(_finalList[i]))
            emit dataChanged(index(i), index(i));
    }
}

ActivityListModel::~ActivityListModel() = default;

// The clock applies to all models of the process. Passing an empty function brings back the system
// time.
void ActivityListModel::setClockForTests(std::function<qint64()> clock)
{
    testClock() = std::move(clock);
}

// Used for the ages shown in words. The age limit in activitiesReceived reads the system time
// directly, so a test clock does not move it.
qint64 ActivityListModel::currentMSecsSinceEpoch()
{
    return testClock() ? testClock()() : QDateTime::currentMSecsSinceEpoch();
}

// These names are what the QML delegates bind to, and some differ from their role: ActionRole is
// "type" and ActionTextRole is "subject". AccountRole and AccountConnectedRole have no name here
// and are reached through data() by number only.
QHash<int, QByteArray> ActivityListModel::roleNames() const
{
    auto roles = QAbstractListModel::roleNames();
    roles[DisplayPathRole] = "displayPath";
    roles[PathRole] = "path";
    roles[OpenablePathRole] = "openablePath";
    roles[DisplayLocationRole] = "displayLocation";
    roles[LinkRole] = "link";
    roles[MessageRole] = "message";
    roles[ActionRole] = "type";
    roles[DarkIconRole] = "darkIcon";
    roles[LightIconRole] = "lightIcon";
    roles[ActionTextRole] = "subject";
    roles[ActionsLinksRole] = "links";
    roles[ActionsLinksContextMenuRole] = "linksContextMenu";
    roles[ActionsLinksForActionButtonsRole] = "linksForActionButtons";
    roles[ActionTextColorRole] = "activityTextTitleColor";
    roles[ObjectTypeRole] = "objectType";
    roles[ObjectIdRole] = "objectId";
    roles[ObjectNameRole] = "objectName";
    roles[PointInTimeRole] = "dateTime";
    roles[DisplayActions] = "displayActions";
    roles[ShowFileDetailsRole] = "showFileDetails";
    roles[ShareableRole] = "isShareable";
    roles[DismissableRole] = "isDismissable";
    roles[IsCurrentUserFileActivityRole] = "isCurrentUserFileActivity";
    roles[ThumbnailRole] = "thumbnail";
    roles[ParloNotificationConversationTokenRole] = "conversationToken";
    roles[ParloNotificationMessageIdRole] = "messageId";
    roles[ParloNotificationMessageSentRole] = "messageSent";
    roles[ParloNotificationUserAvatarRole] = "userAvatar";
    roles[ActivityIndexRole] = "activityIndex";
    roles[ActivityRole] = "activity";
    roles[ParloReplyFieldOpenRole] = "replyFieldOpen";
    roles[ParloReplySendingRole] = "replySending";
    roles[ParloReplyRefusalRole] = "replyRefusal";
    roles[ParloReplyDraftRole] = "replyDraft";
    return roles;
}

int ActivityListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat. A valid parent is itself a row, and a row has no children; returning the
    // size for it would make the model look like an endless tree.
    return parent.isValid() ? 0 : _finalList.size();
}

// Finds the account by the display name stored in the row, so a row keeps no pointer that could
// outlive its account. The result may be null, and callers have to check for it.
AccountState *ActivityListModel::rowAccountState(const Activity &activity) const
{
    // The model's own account answers for its rows, also before (or
    // without) the account list knowing it.
    if (_accountState && _accountState->account() && _accountState->account()->displayName() == activity._accountName)
        return _accountState;
    return AccountManager::instance()->account(activity._accountName).data();
}

// Turns the path of a row into the local files it may stand for. With a folder the path counts as
// relative to it, so its remote path is put in front: "a.txt" or "/a.txt" in a folder for "/Docs"
// becomes "/Docs/a.txt". Without a folder the path is taken as the server gave it. An empty list
// means there is no file to show or open.
QStringList ActivityListModel::candidatePaths(const Activity &activity, const QString &path) const
{
    if (path.isEmpty())
        return {};
    auto *folderMan = FolderMan::instance();
    if (!folderMan)
        return {};
    Folder *folder = activity._folderAlias.isEmpty() ? nullptr : folderMan->folder(activity._folderAlias);
    QString serverPath = path;
    if (folder) {
        serverPath = folder->remotePathTrailingSlash() + (path.startsWith(QLatin1Char('/')) ? path.mid(1) : path);
    }
    AccountState *rowAccount = rowAccountState(activity);
    // A row whose account is unknown falls back to the model's own account; with neither there is
    // no set of folders to search.
    const AccountPtr account = rowAccount ? rowAccount->account() : (_accountState ? _accountState->account() : AccountPtr());
    if (!account)
        return {};
    QStringList candidates;
    const QStringList found = folderMan->findFileInLocalFolders(serverPath, account);
    for (const QString &candidate : found) {
        // What the search returns was built from server or journal data, so each hit has to pass
        // the containment test before a caller may show or open it.
        if (resolvesInsideAccountFolder(candidate, account))
            candidates << candidate;
    }
    return candidates;
}

// The file that a click on the row opens, or an empty string. PathRole, OpenablePathRole and
// slotTriggerDefaultAction all rest on it, so a refusal here holds for each of them.
QString ActivityListModel::localPathOf(const Activity &activity) const
{
    // After a rename the old name is no longer on disk, so the new one is looked up.
    const QString path = activity._eventType == QLatin1String("file_renamed") ? activity._renamedFilePath : activity._filePath;
    const QStringList candidates = candidatePaths(activity, path);
    if (candidates.isEmpty())
        return QString();
    Folder *folder = activity._folderAlias.isEmpty() ? nullptr : FolderMan::instance()->folder(activity._folderAlias);
    if (folder) {
        SyncJournalFileRecord record;
        // The journal is asked with a path that has no leading slash: "/a/b.txt" becomes
        // "a/b.txt".
        const QString journalPath = path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
        // A file the journal marks as end-to-end encrypted gets no local path, so such a row
        // offers neither opening nor file details. If the journal cannot be read, this is logged
        // and the path found is still used.
        if (!folder->journalDb()->getFileRecord(journalPath, &record)) {
            qCWarning(lcActivity) << "could not get file from local DB" << journalPath;
        } else if (record.isValid() && (record.isE2eEncrypted() || !record.e2eMangledName().isEmpty())) {
            return QString();
        }
    }
    return candidates.first();
}

// Gives the path as the server knows it, not the local one, and only when a local copy exists. For
// a folder at "/Docs", the file "a.txt" is shown as "Docs/a.txt". A rename is looked up by
// _filePath here, unlike in localPathOf.
QString ActivityListModel::displayPathOf(const Activity &activity) const
{
    const QStringList candidates = candidatePaths(activity, activity._filePath);
    if (candidates.isEmpty())
        return QString();
    QString serverPath = activity._filePath;
    Folder *folder = activity._folderAlias.isEmpty() ? nullptr : FolderMan::instance()->folder(activity._folderAlias);
    if (folder)
        serverPath = folder->remotePathTrailingSlash() + (serverPath.startsWith(QLatin1Char('/')) ? serverPath.mid(1) : serverPath);
    if (serverPath.startsWith(QLatin1Char('/')) || serverPath.startsWith(QLatin1Char('\\')))
        serverPath.remove(0, 1);
    return serverPath;
}

// Never fails: an index outside the list gives a shared empty activity. The reference points into
// the list, so it may not be kept across a change of the model; copy the activity for later use.
const Activity &ActivityListModel::rowActivity(int row) const
{
    static const Activity none;
    if (row < 0 || row >= _finalList.size())
        return none;
    const Activity &a = _finalList.at(row);
    if (!rowAccountState(a) && _accountState)
        return none;
    return a;
}

QVariant ActivityListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= _finalList.size())
        return QVariant();
    const Activity &a = _finalList.at(index.row());
    AccountState *rowAccount = rowAccountState(a);
    // In a model with an account, a row whose account can no longer be found shows nothing. A
    // model made without an account still answers, and the roles that need one cope with null.
    if (!rowAccount && _accountState)
        return QVariant();

    switch (role) {
    case DarkIconRole:
    case LightIconRole:
        return rowIcon(a, role, rowAccount ? rowAccount->account() : AccountPtr());
    case AccountRole:
        return a._accountName;
    case ObjectTypeRole:
        return a._objectType;
    case ObjectIdRole:
        return a._objectId;
    case ObjectNameRole:
        return a._objectName;
    case ActionsLinksRole: {
        QVariantList links;
        for (const auto &link : a._links)
            links << QVariant::fromValue(link);
        return links;
    }
    // The menu takes what the buttons have no room for, so it stays empty until there are more
    // links than the limit. actionIndex is the place in the full _links list, as slotTriggerAction
    // expects: with the links primary, A and B over the limit, the entries carry 1 and 2, not 0
    // and 1.
    case ActionsLinksContextMenuRole: {
        QVariantList entries;
        if (static_cast<quint32>(a._links.size()) > maxActionButtonsCount) {
            for (int i = 0; i < a._links.size(); ++i) {
                if (a._links.at(i)._primary)
                    continue;
                entries << QVariantMap{ { QStringLiteral("actionIndex"), i }, { QStringLiteral("label"), a._links.at(i)._label } };
            }
        }
        return entries;
    }
    // At most one button: the first primary link ends the loop. It is a copy, so the reply picture
    // set on it does not get into the stored row.
    case ActionsLinksForActionButtonsRole: {
        QVariantList buttons;
        for (const auto &link : a._links) {
            if (!link._primary)
                continue;
            ActivityLink button = link;
            if (button._verb == "REPLY") {
                button._imageSource = QStringLiteral("image://svgimage-custom-color/reply.svg/");
                button._imageSourceHovered = button._imageSource;
            }
            buttons << QVariant::fromValue(button);
            break;
        }
        return buttons;
    }
    case ActionTextRole:
        return a._resolvedSubject.isEmpty() ? a._subject : a._resolvedSubject;
    case ActionTextColorRole:
        // The id -1 belongs to the closing row made by appendMoreActivitiesAvailableEntry, which
        // is greyed because it is a hint and no activity.
        return a._id == -1 ? QStringLiteral("#808080") : QStringLiteral("#222");
    case ActionRole:
        switch (a._type) {
        case Activity::NotificationType:
            return QStringLiteral("Notification");
        case Activity::SyncResultType:
            return QStringLiteral("Sync");
        case Activity::SyncFileItemType:
            return QStringLiteral("File");
        default:
            return QStringLiteral("Activity");
        }
    case MessageRole:
        return a._message;
    case DisplayPathRole:
        return displayPathOf(a);
    case DisplayLocationRole: {
        const QString displayPath = displayPathOf(a);
        if (displayPath.isEmpty())
            return QString();
        // "Docs/a.txt" gives "Docs". A file at the top has the path "." and gets an empty text, so
        // the view shows no location rather than a lone dot.
        const QString location = QFileInfo(displayPath).path();
        return location == QLatin1String(".") || location == QLatin1String("/") ? QString() : location;
    }
    case PathRole: {
        const QString local = localPathOf(a);
        return local.isEmpty() ? QString() : QFileInfo(local).path();
    }
    // A row that stands for several files opens the folder that holds them, as no single file
    // would be right. The path is canonical, so what is opened is what was checked, with links
    // resolved.
    case OpenablePathRole: {
        const QString local = localPathOf(a);
        if (local.isEmpty())
            return QString();
        return a._multipleObjects ? QFileInfo(QFileInfo(local).path()).canonicalFilePath() : QFileInfo(local).canonicalFilePath();
    }
    case LinkRole:
        return a._link.isEmpty() ? QString() : a._link.toString();
    case PointInTimeRole:
        // The closing row is made at the time of the fetch, so an age would say nothing about it.
        if (a._id == -1)
            return QString();
        return Utility::timeAgoInWords(a._dateTime.toLocalTime(), QDateTime::fromMSecsSinceEpoch(currentMSecsSinceEpoch()));
    case AccountConnectedRole:
        return rowAccount && rowAccount->isConnected();
    case DisplayActions:
        return _displayActions;
    // Asks for the openable path through data() and so takes over its conditions: a file that is
    // missing locally, encrypted or outside the account's folders gets no details.
    case ShowFileDetailsRole:
        return _displayActions && a._objectType == QLatin1String("files") && a._eventType != QLatin1String("file_deleted")
            && a._syncItemStatus != SyncFileItem::FileIgnored && !data(index, OpenablePathRole).toString().isEmpty();
    case ShareableRole:
        return QVariant();
    case DismissableRole:
        // A row without links has nothing to dismiss with, and conflict-like rows stay until the
        // file itself is dealt with.
        return !a._links.isEmpty() && !isConflictLike(a._syncItemStatus);
    case IsCurrentUserFileActivityRole:
        return a._isCurrentUserFileActivity;
    case ThumbnailRole:
        return thumbnailOf(a, rowAccount ? rowAccount->account() : AccountPtr());
    case ParloNotificationConversationTokenRole:
        return a._parloNotificationData._conversationToken;
    case ParloNotificationMessageIdRole:
        return a._parloNotificationData._messageId;
    case ParloNotificationMessageSentRole:
        return a._parloNotificationData._messageSent;
    case ParloNotificationUserAvatarRole:
        return a._parloNotificationData._userAvatar;
    case ActivityIndexRole:
        return index.row();
    case ActivityRole:
        return QVariant::fromValue(a);
    case ParloReplyFieldOpenRole:
        return a._parloNotificationData._replyFieldOpen;
    case ParloReplySendingRole:
        return a._parloNotificationData._replySending;
    case ParloReplyRefusalRole:
        return a._parloNotificationData._replyRefusal;
    case ParloReplyDraftRole:
        return a._parloNotificationData._replyDraft;
    default:
        return QVariant();
    }
}

// Views may write two things only: whether the reply field is open and its draft. They are kept in
// the row because a delegate can be destroyed while scrolling, and the half-written reply would go
// with it.
bool ActivityListModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if ((role != ParloReplyFieldOpenRole && role != ParloReplyDraftRole) || !index.isValid() || index.model() != this
        || index.row() >= _finalList.size())
        return false;
    auto &data = _finalList[index.row()]._parloNotificationData;
    if (role == ParloReplyDraftRole) {
        // An unchanged value counts as success but sends no signal, so a text field bound both
        // ways does not answer its own change in a loop.
        if (data._replyDraft == value.toString())
            return true;
        data._replyDraft = value.toString();
    } else {
        if (data._replyFieldOpen == value.toBool())
            return true;
        data._replyFieldOpen = value.toBool();
    }
    emit dataChanged(index, index, { role });
    return true;
}

// Pages are fetched only while the tray window is open and the account connected, so a hidden list
// causes no requests. The parent does not matter in a flat list.
bool ActivityListModel::canFetchMore(const QModelIndex &) const
{
    return _accountState && _accountState->isConnected() && Systray::instance()->isOpen() && !_doneFetching && !_currentlyFetching;
}

void ActivityListModel::fetchMore(const QModelIndex &)
{
    // Views ask for more at any time, also while they handle a change of
    // this model: the fetch (and its placeholder row) starts afterwards.
    // A list that is complete is not extended past its limits.
    if (_doneFetching || _currentlyFetching)
        return;
    if (_accountState && _accountState->isConnected() && _accountState->account()
        && _accountState->account()->capabilities().hasActivities()) {
        // With this model as the context, the queued call is dropped if the model is destroyed
        // before it runs.
        QMetaObject::invokeMethod(
            this,
            [this] {
                // The state may have changed while the call was waiting. Several calls can be
                // queued at once; startFetchJob checks _currentlyFetching itself, so the first one
                // starts a request and the others return.
                if (!_doneFetching)
                    startFetchJob();
            },
            Qt::QueuedConnection);
    }
}

// The old account has to be let go before the pointer is replaced, or its state changes would go
// on relabelling rows here. Null is allowed and leaves the model without an account. The rows are
// not cleared; slotRemoveAccount does that.
void ActivityListModel::setAccountState(AccountState *state)
{
    if (_accountState && _accountState != state)
        disconnect(_accountState, &AccountState::stateChanged, this, &ActivityListModel::relabelNetworkErrorRows);
    _accountState = state;
    followAccountState();
    emit accountStateChanged();
}

void ActivityListModel::setCurrentItem(qint64 currentItem)
{
    _currentItem = currentItem;
}

void ActivityListModel::setDisplayActions(bool value)
{
    _displayActions = value;
}

void ActivityListModel::setFinalList(const ActivityList &finalList)
{
    // Views must not read rows that are gone: the whole list is announced.
    beginResetModel();
    _finalList = finalList;
    // The list was replaced as a whole, so the count is taken anew instead of adjusted. Inside the
    // reset no view can see the new rows with the old count.
    _syncFileRowCount = int(std::count_if(_finalList.cbegin(), _finalList.cend(), isSyncFileRow));
    endResetModel();
    updateHasSyncConflicts();
    emit allConflictsChanged();
}

void ActivityListModel::setDoneFetching(bool value)
{
    _doneFetching = value;
}

void ActivityListModel::setHideOldActivities(bool value)
{
    _hideOldActivities = value;
}

// The early return keeps a repeated call from touching the placeholder. The flag is set first
// because insertOrRemoveDummyFetchingActivity reads it to choose between adding and removing.
void ActivityListModel::setAndRefreshCurrentlyFetching(bool value)
{
    if (_currentlyFetching == value)
        return;
    _currentlyFetching = value;
    insertOrRemoveDummyFetchingActivity();
}

// Asks for one page. Callers need not check the connection or a running request, as both are
// checked here; whether the list is complete is for them to decide.
void ActivityListModel::startFetchJob()
{
    if (!_accountState || !_accountState->isConnected() || _currentlyFetching)
        return;
    const AccountPtr account = _accountState->account();
    if (!account)
        return;
    auto *job = new JsonApiJob(account, QStringLiteral("ocs/v2.php/apps/activity/api/v2/activity"), this);
    connect(job, &JsonApiJob::jsonReceived, this, &ActivityListModel::activitiesReceived);
    QUrlQuery params;
    params.addQueryItem(QStringLiteral("previews"), QStringLiteral("true"));
    // The id the next page follows. A refresh sends 0; after a page whose last activity had the id
    // 120, the next request sends 120.
    params.addQueryItem(QStringLiteral("since"), QString::number(_currentItem));
    params.addQueryItem(QStringLiteral("limit"), QStringLiteral("50"));
    job->addQueryParams(params);
    // Set before the job starts, so that a view asking for more in the meantime finds the fetch
    // running and does not ask for the same page twice.
    setAndRefreshCurrentlyFetching(true);
    qCInfo(lcActivity) << "Start fetching activities for " << account->displayName();
    job->start();
}

void ActivityListModel::activitiesReceived(const QJsonDocument &json, int statusCode)
{
    // Missing keys or a body that is no JSON object give an empty array here, so such an answer is
    // handled like an empty page: it ends the fetching until the next refresh.
    const QJsonArray activities = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
    if (!_accountState)
        return;
    if (activities.isEmpty())
        setDoneFetching(true);
    // The flag has to be cleared before the call: with an empty list and the flag still set, the
    // call would add a placeholder instead of taking it away.
    if (_currentlyFetching) {
        _currentlyFetching = false;
        insertOrRemoveDummyFetchingActivity();
    }

    ActivityList list;
    const AccountPtr account = _accountState->account();
    const QDateTime ageLimit = QDateTime::currentDateTime().addDays(-_activityAgeLimitDays);
    for (const auto &value : activities) {
        const Activity activity = Activity::fromServerJson(value.toObject(), account);
        // The next page follows the last activity received, shown before or
        // not: a refresh whose page holds only known activities must not
        // ask for that same page again. Known activities count towards the
        // limits as well, or such a refresh would page on to the end.
        setCurrentItem(activity._id);
        if (!_presentedActivityIds.contains(activity._id)) {
            list.append(activity);
            _presentedActivityIds.insert(activity._id);
        }
        // Tested after the activity was appended, so the one that reaches a limit is still shown.
        // Were the count limit 100 with 99 ids known, the next new activity is listed as the
        // hundredth, and the rest of the page is dropped. An activity without a valid date never
        // triggers the age limit.
        if (_presentedActivityIds.size() >= _activityCountLimit
            || (_hideOldActivities && activity._dateTime.isValid() && activity._dateTime < ageLimit)) {
            _showMoreActivitiesRow = true;
            _doneFetching = true;
            break;
        }
    }
    addNewActivities(list);
    // Sent for pages with nothing new as well, and after the rows are in place, so a receiver
    // already sees the finished list.
    emit activityJobStatusCode(statusCode);
}

// The order matters: the closing row is added after the activities so that it ends up last.
// _serverActivities is a record beside the shown list, which slotRefreshActivityInitial uses to
// see whether anything was fetched yet.
void ActivityListModel::addNewActivities(const ActivityList &activities)
{
    if (activities.isEmpty())
        return;
    addEntriesToActivityList(activities);
    appendMoreActivitiesAvailableEntry();
    _serverActivities.append(activities);
}

void ActivityListModel::appendMoreActivitiesAvailableEntry()
{
    // The test of the last row keeps a second closing row from following the first. An empty list
    // gets none, as there would be nothing it continues.
    if (!_showMoreActivitiesRow || _finalList.isEmpty() || _finalList.last()._objectType == moreActivitiesObjectType)
        return;
    Activity more;
    more._type = Activity::DummyMoreActivitiesAvailableType;
    more._id = -1;
    more._objectType = moreActivitiesObjectType;
    more._subject = tr("For more activities please open the Activity app.");
    more._dateTime = QDateTime::currentDateTime();
    // The account's name is needed for more than display: data() finds the row's account by it and
    // gives nothing for a row it cannot match. The link is what a click on the row opens.
    if (_accountState && _accountState->account()) {
        more._accountName = _accountState->account()->displayName();
        if (AccountApp *app = _accountState->findApp(QStringLiteral("activity")))
            more._link = app->url();
    }
    addEntriesToActivityList({ more });
}

// Shows a waiting row only in an empty list; a fetch that extends a filled list runs without one.
// The row is kept in _fetchingPlaceholder so that the removal can look for the same activity it
// inserted.
void ActivityListModel::insertOrRemoveDummyFetchingActivity()
{
    if (_currentlyFetching && _finalList.isEmpty()) {
        _fetchingPlaceholder = Activity();
        _fetchingPlaceholder._type = Activity::DummyFetchingActivityType;
        // Differs from the -1 of the closing row, which data() shows in grey and without an age.
        _fetchingPlaceholder._id = -2;
        _fetchingPlaceholder._objectType = fetchingObjectType;
        _fetchingPlaceholder._subject = tr("Fetching activities …");
        _fetchingPlaceholder._dateTime = QDateTime::currentDateTime();
        // One of rowIcon's own badges, so it is used as it stands. A resource outside that list
        // would be treated like an icon address from the server.
        _fetchingPlaceholder._iconUrl = QStringLiteral("qrc:///client/theme/colored/change-bordered.svg");
        if (_accountState && _accountState->account())
            _fetchingPlaceholder._accountName = _accountState->account()->displayName();
        addEntriesToActivityList({ _fetchingPlaceholder });
    } else if (!_finalList.isEmpty() && _finalList.first()._objectType == fetchingObjectType) {
        removeActivityFromActivityList(_fetchingPlaceholder);
    }
}

// Rows are added at the end here, and only here, so the signals, the file-row count and the
// conflict flag cannot be forgotten by a caller. An empty list has to return early, since the
// range announced below would be reversed.
void ActivityListModel::addEntriesToActivityList(const ActivityList &activityList)
{
    if (activityList.isEmpty())
        return;
    const int first = _finalList.size();
    // The last index is included: three rows added to a list of ten are announced as 10 to 12.
    beginInsertRows(QModelIndex(), first, first + activityList.size() - 1);
    _finalList.append(activityList);
    _syncFileRowCount += int(std::count_if(activityList.cbegin(), activityList.cend(), isSyncFileRow));
    endInsertRows();
    bool conflicts = false;
    for (const auto &a : activityList)
        conflicts = conflicts || a._syncItemStatus == SyncFileItem::Conflict;
    if (conflicts)
        emit allConflictsChanged();
    // Only a new conflict row can set the flag, and while it is clear no
    // earlier row is a conflict: the whole list is read again only when
    // the flag is set, so a sync's thousands of rows cost no walks over
    // the list each.
    if (conflicts && !_hasSyncConflicts) {
        _hasSyncConflicts = true;
        emit hasSyncConflictsChanged();
    } else if (!conflicts && _hasSyncConflicts) {
        updateHasSyncConflicts();
    }
}

// Reads the list up to the first conflict and signals only when the answer changed, so it may be
// called after any change without waking the views for nothing.
void ActivityListModel::updateHasSyncConflicts()
{
    bool conflicts = false;
    for (const auto &a : qAsConst(_finalList)) {
        if (a._syncItemStatus == SyncFileItem::Conflict) {
            conflicts = true;
            break;
        }
    }
    if (conflicts != _hasSyncConflicts) {
        _hasSyncConflicts = conflicts;
        emit hasSyncConflictsChanged();
    }
}

// Returns copies, so the list may change while a dialog works with them. Only true conflicts are
// included; name clashes and invalid names have dialogs of their own.
ActivityList ActivityListModel::allConflicts() const
{
    ActivityList conflicts;
    for (const auto &a : _finalList) {
        if (a._syncItemStatus == SyncFileItem::Conflict)
            conflicts.append(a);
    }
    return conflicts;
}

// Lists an error and removes the earlier row for the same cause from both the shown list and
// _errorActivities. The two are searched separately, as a row can be in one and not in the other.
void ActivityListModel::addErrorToActivityList(const Activity &activity, ErrorType type)
{
    qCDebug(lcActivity) << "Error successfully added to the notification list: " << type << activity._message << activity._subject
                        << activity._syncItemStatus << activity._syncRunStatus;
    Activity row = activity;
    // Has to happen before the comparison below: listed network errors carry this text, so the
    // incoming one would not match them with its own.
    if (type == ErrorType::NetworkError)
        row._subject = networkErrorSubject();
    // A folder's error comes again at every retry while its cause lasts:
    // the row already listed for it makes way for the new one, which shows
    // on top, instead of the list growing by one row per retry.
    if (!row._folderAlias.isEmpty()) {
        // A file's row shows its latest state: failed, then skipped until
        // its retry, then failed again is one row, not three.
        const bool fileRow = row._type == Activity::SyncFileItemType && !row._filePath.isEmpty();
        const auto sameError = [&row, fileRow](const Activity &listed) {
            // For a file the path decides and the status does not: "a.txt" listed as NormalError
            // and reported again as BlacklistedError stays one row, and an earlier success row of
            // it gives way too. Ignored rows are left out because addIgnoredFileToList looks after
            // them. An error of the folder itself has no path and has to match in status, subject
            // and message.
            if (fileRow) {
                return listed._type == row._type && listed._folderAlias == row._folderAlias
                    && listed._filePath == row._filePath && listed._syncItemStatus != SyncFileItem::FileIgnored;
            }
            return listed._type == row._type && listed._folderAlias == row._folderAlias
                && listed._syncItemStatus == row._syncItemStatus && listed._syncRunStatus == row._syncRunStatus
                && listed._subject == row._subject && listed._message == row._message;
        };
        const auto listed = std::find_if(_errorActivities.begin(), _errorActivities.end(), sameError);
        if (listed != _errorActivities.end())
            _errorActivities.erase(listed);
        const auto shown = std::find_if(_finalList.cbegin(), _finalList.cend(), sameError);
        // The position is worked out before the removal, which makes the iterator invalid; it may
        // not be used afterwards.
        if (shown != _finalList.cend())
            removeRowAt(int(shown - _finalList.cbegin()));
    }
    // The shown list grows at its end while _errorActivities keeps the newest error first, so
    // positions in one do not apply to the other.
    addEntriesToActivityList({ row });
    _errorActivities.prepend(row);
}

// Adds a notification or updates the row that equals it. Updating in place keeps the row where it
// is and spares the view a removal and an insertion, which would close an open reply field.
void ActivityListModel::addNotificationToActivityList(const Activity &activity)
{
    qCDebug(lcActivity) << "Notification successfully added to the notification list: " << activity._subject;
    // The server lists a notification again at every change of its list,
    // and the same row may come both as an error and as a notification: a
    // row that is already there is brought up to date in place.
    const int existing = _finalList.indexOf(activity);
    if (existing == -1) {
        addEntriesToActivityList({ activity });
        return;
    }
    Activity &row = _finalList[existing];
    const bool conflictBefore = row._syncItemStatus == SyncFileItem::Conflict;
    // A reply sent from this row, and the row's reply field, stay with the
    // message they answer; the server knows neither. A notification that
    // takes the place of another one (the server reuses ids after a
    // restart) starts without them.
    const ParloNotificationData before = row._parloNotificationData;
    const bool sameMessage = row._objectType == activity._objectType
        && before._conversationToken == activity._parloNotificationData._conversationToken
        && before._messageId == activity._parloNotificationData._messageId;
    row = activity;
    if (sameMessage) {
        auto &data = row._parloNotificationData;
        // A sent text that comes with the new data wins; the remembered one only fills the gap.
        // The other reply fields exist in this program alone and are taken over as they were.
        if (data._messageSent.isEmpty())
            data._messageSent = before._messageSent;
        data._replyFieldOpen = before._replyFieldOpen;
        data._replySending = before._replySending;
        data._replyRefusal = before._replyRefusal;
        data._replyDraft = before._replyDraft;
    }
    const bool conflictAfter = row._syncItemStatus == SyncFileItem::Conflict;
    const QModelIndex changed = index(existing);
    emit dataChanged(changed, changed);
    // Receivers of the conflict list need to know both when a conflict appears and when it ends,
    // so the state before the update counts as well.
    if (conflictBefore || conflictAfter)
        emit allConflictsChanged();
    updateHasSyncConflicts();
}

void ActivityListModel::addSyncFileItemToActivityList(const Activity &activity)
{
    // A batch of one. Whoever has many files at hand should pass them together, so that views get
    // a single insertion and the limit is applied once.
    addSyncFileItemsToActivityList({ activity });
}

void ActivityListModel::addSyncFileItemsToActivityList(const ActivityList &activities)
{
    if (activities.isEmpty())
        return;
    // File rows that would leave again at once are never shown.
    int surplus = int(std::count_if(activities.cbegin(), activities.cend(), isSyncFileRow)) - maxSyncFileRows;
    ActivityList added;
    added.reserve(activities.size());
    for (const auto &activity : activities) {
        // Skips the oldest file rows of a batch that is larger than the limit by itself. Were the
        // limit 100, a batch of 130 would lose its first 30. Error rows in the batch are neither
        // counted nor skipped, and a negative surplus skips nothing.
        if (surplus > 0 && isSyncFileRow(activity)) {
            --surplus;
            continue;
        }
        qCDebug(lcActivity) << "Successfully added to the activity list: " << activity._subject;
        added.append(activity);
    }
    addEntriesToActivityList(added);
    // Trimmed after the insertion, so the new rows count and the older ones make room for them.
    dropOldestSyncFileRows();
}

void ActivityListModel::dropOldestSyncFileRows()
{
    // Rows are appended, so the first file rows are the oldest; neighbouring
    // ones leave together.
    int row = 0;
    // Were the limit 100, with 103 file rows behind one error row: the error row is passed over,
    // count grows to 3, and rows 1 to 3 leave with one signal. removeRowsAt lowers
    // _syncFileRowCount, which ends the loop. Otherwise row stays where it is, because the rows
    // behind have moved up to it.
    while (_syncFileRowCount > maxSyncFileRows && row < _finalList.size()) {
        if (!isSyncFileRow(_finalList.at(row))) {
            ++row;
            continue;
        }
        int count = 1;
        while (_syncFileRowCount - count > maxSyncFileRows && row + count < _finalList.size()
            && isSyncFileRow(_finalList.at(row + count)))
            ++count;
        removeRowsAt(row, count);
    }
}

void ActivityListModel::addIgnoredFileToList(const Activity &newActivity)
{
    qCInfo(lcActivity) << "First checking for duplicates then add file to the notification list of ignored files: " << newActivity._filePath;
    // Each ignored file has a row of its own that names it and why it is
    // not synced: one summary row for all of them hid every file but the
    // first. A file is found again at every run; its row is kept once
    // listed, and replaced when the reason changed.
    const auto sameFile = [&newActivity](const Activity &listed) {
        return listed._type == newActivity._type && listed._syncItemStatus == SyncFileItem::FileIgnored
            && listed._folderAlias == newActivity._folderAlias && listed._filePath == newActivity._filePath
            && listed._accountName == newActivity._accountName;
    };
    const auto shown = std::find_if(_finalList.cbegin(), _finalList.cend(), sameFile);
    if (shown != _finalList.cend()) {
        // The same reason, or no reason given, leaves the listed row untouched, so repeated runs
        // cause no flicker. With a new reason the old row goes, and the new one is added at the
        // end.
        if (shown->_subject == newActivity._subject || newActivity._subject.isEmpty())
            return;
        removeRowAt(int(shown - _finalList.cbegin()));
    } else {
        // Counted only for a file that is not listed yet, since replacing a row does not make the
        // list longer. The limit covers the ignored files of all folders in this list together.
        const auto ignoredRows = std::count_if(_finalList.cbegin(), _finalList.cend(), [](const Activity &listed) {
            return listed._type == Activity::SyncFileItemType && listed._syncItemStatus == SyncFileItem::FileIgnored;
        });
        if (ignoredRows >= maxIgnoredFileRows) {
            qCInfo(lcActivity) << "Not listed, the list holds" << ignoredRows << "ignored files already:" << newActivity._filePath;
            return;
        }
    }
    Activity row = newActivity;
    if (row._subject.isEmpty())
        row._subject = tr("Files from the ignore list as well as symbolic links are not synced.");
    addEntriesToActivityList({ row });
    if (_ignoredFileActivities.isEmpty())
        _ignoredFileActivities.append(newActivity);
}

void ActivityListModel::removeActivityFromActivityList(int row)
{
    if (row < 0 || row >= _finalList.size())
        return;
    removeActivityFromActivityList(_finalList.at(row));
}

// Takes a dismissed row out of the view. The id of a server activity stays in
// _presentedActivityIds, so a later refresh does not bring it back.
void ActivityListModel::removeActivityFromActivityList(const Activity &activity)
{
    qCInfo(lcActivity) << "Activity/Notification/Error successfully dismissed: " << activity._subject;
    qCInfo(lcActivity) << "Trying to remove Activity/Notification/Error from view... ";
    const Activity copy = activity; // the argument may be a row about to go
    const int index = _finalList.indexOf(copy);
    if (index != -1) {
        qCInfo(lcActivity) << "Activity/Notification/Error successfully removed from the list.";
        qCInfo(lcActivity) << "Updating Activity/Notification/Error view.";
        removeRowAt(index);
    }
    // Sync rows can have a second copy among the errors. It is looked for even when the view had
    // no such row, so the two lists do not drift apart.
    if (copy._type == Activity::SyncResultType || copy._type == Activity::SyncFileItemType) {
        const int errorIndex = _errorActivities.indexOf(copy);
        if (errorIndex != -1)
            _errorActivities.removeAt(errorIndex);
    }
}

void ActivityListModel::removeRowAt(int row)
{
    removeRowsAt(row, 1);
}

// The one place where single rows leave the list. The range has to lie inside it and hold at least
// one row, as nothing is checked here.
void ActivityListModel::removeRowsAt(int first, int count)
{
    bool wasConflict = false;
    // Read before the erase, as afterwards the rows are gone and could no longer be counted or
    // tested for conflicts.
    for (int row = first; row < first + count; ++row) {
        const Activity &gone = _finalList.at(row);
        wasConflict = wasConflict || gone._syncItemStatus == SyncFileItem::Conflict;
        if (isSyncFileRow(gone))
            --_syncFileRowCount;
    }
    // The last index is included: first 4 and count 3 announce the rows 4 to 6.
    beginRemoveRows(QModelIndex(), first, first + count - 1);
    _finalList.erase(_finalList.begin() + first, _finalList.begin() + first + count);
    endRemoveRows();
    if (wasConflict)
        emit allConflictsChanged();
    // The flag follows removals too, so a view never offers to resolve
    // conflicts that are no longer listed.
    updateHasSyncConflicts();
}

// A chat row that is missing from the newest list of notifications has been read elsewhere and
// goes. Other kinds of rows are not touched. An empty list removes all chat rows, so it may be
// passed only when the server really has none.
void ActivityListModel::checkAndRemoveSeenActivities(const ActivityList &newActivities)
{
    ActivityList toRemove;
    // Collected first and removed afterwards, because a removal changes the list this loop walks
    // over.
    for (const auto &a : qAsConst(_finalList)) {
        if (a._objectType == QLatin1String("chat") && !newActivities.contains(a))
            toRemove.append(a);
    }
    for (const auto &a : qAsConst(toRemove))
        removeActivityFromActivityList(a);
}

void ActivityListModel::setReplyMessageSent(int activityIndex, const QString &message)
{
    if (activityIndex < 0 || activityIndex >= _finalList.size()) {
        qCWarning(lcActivity) << "Couldn't trigger action on activity at index" << activityIndex << "/ final list size:" << _finalList.size();
        return;
    }
    auto &data = _finalList[activityIndex]._parloNotificationData;
    data._messageSent = message;
    data._replySending = false;
    // An empty message only ends the sending state. The refusal and the draft stay, so nothing the
    // user typed is lost.
    if (!message.isEmpty()) {
        data._replyRefusal.clear();
        data._replyDraft.clear();
    }
    replyRowChanged(activityIndex);
}

int ActivityListModel::replyRowOf(const Activity &activity) const
{
    // The row of the message answered: the same notification about the
    // same message, not whatever took its id meanwhile.
    const int row = _finalList.indexOf(activity);
    if (row == -1)
        return -1;
    const Activity &listed = _finalList.at(row);
    if (listed._objectType != activity._objectType
        || listed._parloNotificationData._conversationToken != activity._parloNotificationData._conversationToken
        || listed._parloNotificationData._messageId != activity._parloNotificationData._messageId)
        return -1;
    return row;
}

// Names the reply roles together, as the callers change several of these fields at once. The other
// roles are left out so that icons, paths and thumbnails are not worked out again.
void ActivityListModel::replyRowChanged(int row)
{
    const QModelIndex i = index(row);
    emit dataChanged(i, i,
        { ParloNotificationMessageSentRole, ParloReplyFieldOpenRole, ParloReplySendingRole, ParloReplyRefusalRole, ParloReplyDraftRole });
}

// For answers that arrive after a network request: rows may have moved meanwhile, so the row is
// found by its content and not by an index remembered from the start.
void ActivityListModel::setReplyMessageSent(const Activity &activity, const QString &message)
{
    const int row = replyRowOf(activity);
    if (row == -1) {
        qCInfo(lcActivity) << "The row of a chat reply has left the list:" << activity._id;
        return;
    }
    setReplyMessageSent(row, message);
}

// A new attempt clears the reason of the last refusal. The draft is kept until setReplyMessageSent
// reports a text, so a refused reply can be sent again without typing it anew.
void ActivityListModel::setReplySending(int activityIndex)
{
    if (activityIndex < 0 || activityIndex >= _finalList.size())
        return;
    auto &data = _finalList[activityIndex]._parloNotificationData;
    data._replySending = true;
    data._replyRefusal.clear();
    replyRowChanged(activityIndex);
}

// Opens the reply field again, so that the user sees the reason next to the draft, which is left
// as it was.
void ActivityListModel::setReplyRefused(const Activity &activity, const QString &reason)
{
    const int row = replyRowOf(activity);
    if (row == -1) {
        qCInfo(lcActivity) << "The row of a refused chat reply has left the list:" << activity._id;
        return;
    }
    auto &data = _finalList[row]._parloNotificationData;
    data._replySending = false;
    data._replyFieldOpen = true;
    data._replyRefusal = reason;
    replyRowChanged(row);
}

// An age in words is worked out at each read and not stored, so it is enough to tell the views
// that this one role has changed. The rows themselves stay as they are.
void ActivityListModel::refreshAges()
{
    if (_finalList.isEmpty())
        return;
    emit dataChanged(index(0), index(_finalList.size() - 1), { PointInTimeRole });
}

// Starts again from the first page but keeps the rows and _presentedActivityIds, so only
// activities not seen before are added. slotRemoveAccount is the one that forgets them.
void ActivityListModel::slotRefreshActivity()
{
    _doneFetching = false;
    _currentItem = 0;
    _showMoreActivitiesRow = false;
    if (_accountState && _accountState->isConnected() && _accountState->account()
        && _accountState->account()->capabilities().hasActivities()) {
        startFetchJob();
    } else {
        // Nothing can be fetched now, so the list counts as complete; otherwise the views would go
        // on asking for more. The next refresh clears this again.
        _doneFetching = true;
    }
}

// Does nothing once activities have arrived or while a fetch is running, so it may be called each
// time the list is shown.
void ActivityListModel::slotRefreshActivityInitial()
{
    if (_serverActivities.isEmpty() && !_currentlyFetching)
        slotRefreshActivity();
}

void ActivityListModel::slotRemoveAccount()
{
    beginResetModel();
    _finalList.clear();
    _syncFileRowCount = 0;
    endResetModel();
    _serverActivities.clear();
    // The ids have to go with the rows. Kept, they would make activitiesReceived treat the same
    // activities as already shown and leave the list empty.
    _presentedActivityIds.clear();
    // If the flag stayed set, startFetchJob would refuse later fetches. The list is already empty
    // here, so with the flag cleared the call adds no placeholder.
    if (_currentlyFetching) {
        _currentlyFetching = false;
        insertOrRemoveDummyFetchingActivity();
    }
    _doneFetching = false;
    _currentItem = 0;
    _showMoreActivitiesRow = false;
    updateHasSyncConflicts();
}

// What a click on a row does: a file problem opens the dialog for it, otherwise the local file is
// opened, and without one the row's link. Encrypted and missing files have no local path and so
// end at the link.
void ActivityListModel::slotTriggerDefaultAction(int activityIndex)
{
    if (activityIndex < 0 || activityIndex >= _finalList.size()) {
        qCWarning(lcActivity) << "Couldn't trigger default action at index" << activityIndex << "/ final list size:" << _finalList.size();
        return;
    }
    // A copy, because opening a dialog or a file can lead to changes of the list while this method
    // is still at work.
    const Activity activity = _finalList.at(activityIndex);
    switch (activity._syncItemStatus) {
    case SyncFileItem::Conflict:
        showConflictDialog(activity);
        return;
    case SyncFileItem::FileNameClash:
        triggerCaseClashAction(activity);
        return;
    case SyncFileItem::FileNameInvalid:
    case SyncFileItem::FileNameInvalidOnServer:
        showInvalidFilenameDialog(activity);
        return;
    default:
        break;
    }
    const QString local = localPathOf(activity);
    if (!local.isEmpty()) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(local));
        return;
    }
    if (!activity._link.isEmpty())
        Utility::openBrowser(activity._link);
}

void ActivityListModel::showConflictDialog(const Activity &activity)
{
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(activity._folderAlias) : nullptr;
    if (!folder) {
        // The folder was removed since the row was made: nothing to resolve.
        qCWarning(lcActivity) << "The folder of a conflict row is gone:" << activity._folderAlias;
        return;
    }
    // Used only as a test: the path from the row has to stay below its starting point, or it is
    // dropped before the journal is asked about it.
    const QString conflictedRelative = FileSystem::pathInsideFolder(QStringLiteral("."), activity._filePath).isEmpty()
        ? QString()
        : activity._filePath;
    if (conflictedRelative.isEmpty())
        return;
    // The journal knows which file a conflict copy belongs to. The answer is data as well, so the
    // base path goes through pathInsideFolder like the copy's own path.
    const QString baseRelative = QString::fromUtf8(folder->journalDb()->conflictFileBaseName(conflictedRelative.toUtf8()));
    const QString conflictedPath = FileSystem::pathInsideFolder(folder->path(), conflictedRelative);
    const QString basePath = FileSystem::pathInsideFolder(folder->path(), baseRelative);
    if (conflictedPath.isEmpty() || basePath.isEmpty())
        return;

    // One conflict dialog at a time: the earlier one closes before the member is given the new
    // one.
    if (_conflictDialog)
        _conflictDialog->close();
    _conflictDialog = new ConflictDialog;
    _conflictDialog->setBaseFilename(QFileInfo(basePath).fileName());
    // The conflict copy holds the local version, while the file under the original name holds the
    // one from the server. Swapped, the user's choice would keep the wrong content.
    _conflictDialog->setLocalVersionFilename(conflictedPath);
    _conflictDialog->setRemoteVersionFilename(basePath);
    _conflictDialog->setAttribute(Qt::WA_DeleteOnClose);
    AccountLifetime::bind(_conflictDialog, folder);
    QPointer<Folder> guardedFolder(folder);
    // The folder is the context of the connection, so the connection ends with it. A run soon
    // after the dialog carries the user's decision to the server.
    connect(_conflictDialog, &QDialog::accepted, folder, [guardedFolder] {
        if (guardedFolder)
            guardedFolder->scheduleThisFolderSoon();
    });
    _conflictDialog->open();
    fernwoldGui::raiseDialog(_conflictDialog);
}

void ActivityListModel::triggerCaseClashAction(Activity activity)
{
    qCInfo(lcActivity) << "case clash conflict" << activity._filePath << activity._syncItemStatus;
    if (_caseClashDialog)
        _caseClashDialog->close();
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(activity._folderAlias) : nullptr;
    if (!folder || !_accountState || !_accountState->account()) {
        qCWarning(lcActivity) << "The folder of a case-clash row is gone:" << activity._folderAlias;
        return;
    }
    // The row names the file as the server does; the record leads from that name to the copy that
    // was stored locally under another one.
    const auto record = folder->journalDb()->caseConflictRecordByBasePath(activity._filePath);
    const QString filePath = FileSystem::pathInsideFolder(folder->path(), activity._filePath);
    const QString conflictPath = FileSystem::pathInsideFolder(folder->path(), QString::fromUtf8(record.path));
    if (filePath.isEmpty() || conflictPath.isEmpty())
        return;
    _caseClashDialog = new CaseClashFilenameDialog(_accountState->account(), folder, filePath, conflictPath);
    _caseClashDialog->setAttribute(Qt::WA_DeleteOnClose);
    // It renames on the server for the folder's account.
    AccountLifetime::bind(_caseClashDialog, folder);
    AccountLifetime::bind(_caseClashDialog, accountState());
    QPointer<Folder> guardedFolder(folder);
    const QString message = activity._message;
    // The folder lets go of the tagged copy, never of the name the server
    // used: on a file system that ignores letter case that name is the
    // user's own file.
    const QString copyRelative = QString::fromUtf8(record.path);
    // The copy's path is captured as a string, since neither the record nor the row has to exist
    // any more when the rename is done. The parameter is the new name and is only logged.
    connect(_caseClashDialog, &CaseClashFilenameDialog::successfulRename, folder,
        [guardedFolder, message, copyRelative](const QString &filePath) {
        qCInfo(lcActivity) << "successfulRename" << filePath << message;
        if (!guardedFolder)
            return;
        // The copy is released before the run is scheduled, so that the run already finds it
        // accepted.
        guardedFolder->acceptCaseClashConflictFileName(copyRelative);
        guardedFolder->scheduleThisFolderSoon();
    });
    _caseClashDialog->open();
    fernwoldGui::raiseDialog(_caseClashDialog);
}

void ActivityListModel::showInvalidFilenameDialog(const Activity &activity)
{
    if (_invalidFilenameDialog)
        _invalidFilenameDialog->close();
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(activity._folderAlias) : nullptr;
    if (!folder || !_accountState || !_accountState->account()) {
        qCWarning(lcActivity) << "The folder of an invalid-name row is gone:" << activity._folderAlias;
        return;
    }
    const QString filePath = FileSystem::pathInsideFolder(folder->path(), activity._filePath);
    if (filePath.isEmpty())
        return;
    // The same dialog serves two cases: a name the server refuses and a name this system cannot
    // store. The status of the row tells which one it has to explain.
    const auto place = activity._syncItemStatus == SyncFileItem::FileNameInvalidOnServer ? InvalidFilenameDialog::InvalidNamePlace::OnServer
                                                                                         : InvalidFilenameDialog::InvalidNamePlace::OnThisSystem;
    _invalidFilenameDialog = new InvalidFilenameDialog(_accountState->account(), folder, filePath, place);
    _invalidFilenameDialog->setAttribute(Qt::WA_DeleteOnClose);
    AccountLifetime::bind(_invalidFilenameDialog, folder);
    AccountLifetime::bind(_invalidFilenameDialog, accountState());
    QPointer<Folder> guardedFolder(folder);
    connect(_invalidFilenameDialog, &QDialog::accepted, folder, [guardedFolder] {
        if (guardedFolder)
            guardedFolder->scheduleThisFolderSoon();
    });
    // Separate from accepted above: here the user keeps the name as it is, so the folder has to
    // learn of it before the next run, or that run would stop at the same name again.
    connect(_invalidFilenameDialog, &InvalidFilenameDialog::acceptedInvalidName, folder, [guardedFolder](const QString &path) {
        if (!guardedFolder)
            return;
        guardedFolder->acceptInvalidFileName(path);
        guardedFolder->scheduleThisFolderSoon();
    });
    _invalidFilenameDialog->open();
    fernwoldGui::raiseDialog(_invalidFilenameDialog);
}

// Carries out one link of a row. actionIndex counts in the full _links list, which is why the
// context menu passes on original positions.
void ActivityListModel::slotTriggerAction(int activityIndex, int actionIndex)
{
    if (activityIndex < 0 || activityIndex >= _finalList.size()) {
        qCWarning(lcActivity) << "Couldn't trigger action on activity at index" << activityIndex << "/ final list size:" << _finalList.size();
        return;
    }
    const Activity activity = _finalList.at(activityIndex);
    if (actionIndex < 0 || actionIndex >= activity._links.size()) {
        qCWarning(lcActivity) << "Couldn't trigger action at index" << actionIndex << "/ actions list size:" << activity._links.size();
        return;
    }
    const ActivityLink action = activity._links.at(actionIndex);
    if (action._verb == "WEB") {
        Utility::openBrowser(QUrl(action._link));
        return;
    }
    // Only a file row in one of these two states has a dialog to open. The same verb on any other
    // row goes on as an ordinary request.
    if (action._verb == "FIX_CONFLICT_LOCALLY" && activity._type == Activity::SyncFileItemType
        && (activity._syncItemStatus == SyncFileItem::Conflict || activity._syncItemStatus == SyncFileItem::FileNameClash)) {
        slotTriggerDefaultAction(activityIndex);
        return;
    }
    // The model sends nothing itself. Receivers get the account's name with the request, since the
    // row may belong to another account than the model's.
    emit sendNotificationRequest(activity._accountName, action._link, action._verb, activityIndex);
}

void ActivityListModel::slotTriggerDismiss(int activityIndex)
{
    if (activityIndex < 0 || activityIndex >= _finalList.size()) {
        qCWarning(lcActivity) << "Couldn't trigger action on activity at index" << activityIndex << "/ final list size:" << _finalList.size();
        return;
    }
    if (!_accountState || !_accountState->account())
        return;
    const Activity activity = _finalList.at(activityIndex);
    // Built from the model's account and the row's id, for example ".../notifications/42" for the
    // id 42, and not from a link in the row.
    const QUrl url = Utility::concatUrlPath(_accountState->account()->url(),
        QStringLiteral("ocs/v2.php/apps/notifications/api/v2/notifications/") + QString::number(activity._id), QUrlQuery());
    // Only asks for the deletion; the row is not taken out here, so a failed request does not hide
    // a notification that still exists on the server.
    emit sendNotificationRequest(activity._accountName, url.toString(), "DELETE", activityIndex);
}

} // namespace VYC
