/*
 * Presents an account's synchronised folders and their remote subfolders as a tree for item views,
 * and turns the check boxes into selective sync lists in each folder's journal. setAccountState
 * builds the top rows; fetchMore lists a node on the server, and slotUpdateDirectories or
 * slotLscolFinishedWithError receives the answer and finds the node through a persistent index
 * stored on the job. The internal pointer of an index is the record of its parent, null for top
 * rows, and _pathIdx in a record holds the row numbers leading to it. Changed boxes stay in
 * memory, with _dirty set, until slotApplySelectiveSync writes them; _keptChecks carries them
 * across a new listing. Flags and vectors that rowCount reads change between the begin and end
 * calls of a row change.
 */
#include "folderstatusmodel.h"

#include <QApplication>
#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QScopedValueRollback>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <set>

#include "account.h"
#include "asserts.h"
#include "clientsideencryption.h"
#include "filesystembase.h"
#include "folder.h"
#include "folderman.h"
#include "guiutility.h"
#include "networkjobs.h"
#include "progressdispatcher.h"
#include "quarn_exclude.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "theme.h"
#include "utility.h"
#include "xmlnamespaces.h"

// The listing job carries its parent row as a persistent index inside a QVariant property; see
// fetchMore and listedRecordOf.
Q_DECLARE_METATYPE(QPersistentModelIndex)

namespace VYC {

Q_LOGGING_CATEGORY(lcFolderStatus, "skarvelin.gui.folder.model", QtInfoMsg)

namespace {

// Names of dynamic properties set on the listing job itself. State kept there belongs to one
// request, so listings of several nodes can run at the same time without mixing their data.
const char propertyParentIndexC[] = "vy_parentIndex";
const char propertyPermissionMap[] = "vy_permissionMap";
const char propertyEncryptionMap[] = "zv_encryptionMap";

// Past this time a listing shows the fetching label row.
constexpr qint64 fetchLabelAfterMsec = 800;
// Longer than the threshold above, so the check a listing starts finds that listing old enough. A
// check at 1000 ms leaves alone a second listing begun 500 ms after the first; that one is picked
// up by its own check.
constexpr int fetchLabelCheckMsec = 1000;
constexpr int listingTimeoutMsec = 60000;

// Takes off one slash at most: "a/b/" gives "a/b", "/" gives an empty string, and "a//" keeps one
// slash.
QString removeTrailingSlash(QString s)
{
    if (s.endsWith(QLatin1Char('/')))
        s.chop(1);
    return s;
}

// The last '/'-separated component, without a trailing '/'.
QString lastComponent(const QString &path)
{
    const QString p = removeTrailingSlash(path);
    // "Photos/Trips/" gives "Trips". Without any slash lastIndexOf is -1, so mid(0) returns the
    // whole name.
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

// The listing names one child of the listed directory: a single component
// that is neither empty nor "." or "..", with no separator or NUL in it.
bool isSingleChildName(const QString &name)
{
    // The backslash is refused as well because Windows reads it as a separator, so a name holding
    // one could be several components there.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

// A folder whose last run left files saved a moment ago waits for them,
// also between the run's end and its next state: the row does not read as
// synced for that moment after every run while a file is being edited.
SyncResult::Status shownStatus(const Folder *f)
{
    return f->waitsForFilesToAge() ? SyncResult::NotYetStarted : f->syncResult().status();
}

} // namespace

FolderStatusModel::FolderStatusModel(QObject *parent)
    : QAbstractItemModel(parent)
{
}

FolderStatusModel::~FolderStatusModel() = default;

// Rebuilds the top level inside a model reset. It is also the refresh path: resetFolders calls it
// with the same account state. Clearing _dirty and _keptChecks drops choices not yet applied, so
// slotApplySelectiveSync writes the journal before it comes here.
void FolderStatusModel::setAccountState(const AccountState *accountState)
{
    // The encryption object is followed once: a second connection would
    // list every folder twice on each key change.
    auto *e2e = accountState && accountState->account() ? accountState->account()->e2e() : nullptr;
    if (e2e && _e2eFollowed != e2e) {
        if (_e2eFollowed)
            disconnect(_e2eFollowed, nullptr, this, nullptr);
        connect(e2e, &ClientSideEncryption::initializationFinished, this, &FolderStatusModel::e2eInitializationFinished);
        _e2eFollowed = e2e;
    }

    // The reset has to begin before _folders is touched, because live indexes hold pointers into
    // it. It also invalidates the persistent indexes of listings still running, so that their late
    // answers find no node in listedRecordOf.
    beginResetModel();
    _dirty = false;
    _keptChecks.clear();
    _folders.clear();
    _accountState = accountState;

    auto *folderMan = FolderMan::instance();
    if (!folderMan) {
        // A reset once begun must be ended on this way out too; until then views treat the model
        // as changing.
        endResetModel();
        emit dirtyChanged();
        return;
    }
    // This method runs on each refresh, so the connections must be unique; otherwise one state
    // change would run the slot several times.
    connect(folderMan, &FolderMan::folderSyncStateChange, this, &FolderStatusModel::slotFolderSyncStateChange,
        Qt::UniqueConnection);
    connect(folderMan, &FolderMan::scheduleQueueChanged, this, &FolderStatusModel::slotFolderScheduleQueueChanged,
        Qt::UniqueConnection);

    for (auto *f : folderMan->map()) {
        // With a null account state the filter is off and folders of all accounts are taken.
        if (!accountState || f->accountState() != accountState)
            continue;
        SubFolderInfo info;
        info._name = f->alias();
        // The path "/" marks a folder's root throughout this code. Subfolder paths are relative,
        // without a leading slash and with a trailing one, so the root needs a case of its own
        // wherever paths are joined or compared as prefixes.
        info._path = QStringLiteral("/");
        info._folder = f;
        // Partially checked makes slotUpdateDirectories consult the black list for the children,
        // and makes createBlackList descend into them. Checked or unchecked would settle the whole
        // folder at the root.
        info._checked = Qt::PartiallyChecked;
        _folders.append(info);

        connect(f, &Folder::progressInfo, this, &FolderStatusModel::slotSetProgress, Qt::UniqueConnection);
        connect(f, &Folder::newBigFolderDiscovered, this, &FolderStatusModel::slotNewBigFolder, Qt::UniqueConnection);
    }

    // Sorted by the title the rows show, ignoring case. This has to come before the numbering
    // below, since _pathIdx records the final row.
    std::sort(_folders.begin(), _folders.end(), [](const SubFolderInfo &a, const SubFolderInfo &b) {
        return QString::compare(a._folder->shortGuiRemotePathOrAppName(), b._folder->shortGuiRemotePathOrAppName(),
                   Qt::CaseInsensitive)
            < 0;
    });
    // parent() trusts this number to find the row again, so it must equal the position in
    // _folders.
    for (int i = 0; i < _folders.size(); ++i)
        _folders[i]._pathIdx = { i };

    endResetModel();
    emit dirtyChanged();
}

// A folder's root row is enabled but not selectable. A subfolder is checkable under the same
// condition under which data() returns a check state, so the two have to change together.
Qt::ItemFlags FolderStatusModel::flags(const QModelIndex &index) const
{
    // The invisible root is no row; item views expect no flags for it.
    if (!_accountState || !index.isValid())
        return {};

    switch (classify(index)) {
    case AddButton: {
        Qt::ItemFlags ret = Qt::ItemNeverHasChildren;
        // Without a connection the add-folder row stays visible but lacks the enabled flag; data()
        // explains it in the tool tip.
        if (!_accountState->isConnected())
            return ret;
        return Qt::ItemIsEnabled | ret;
    }
    case FetchLabel:
        return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    case RootFolder:
        return Qt::ItemIsEnabled;
    case SubFolder: {
        Qt::ItemFlags ret = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        const auto *info = infoForIndex(index);
        if (info && info->_folder && info->_folder->supportsSelectiveSync())
            ret |= Qt::ItemIsUserCheckable;
        return ret;
    }
    }
    return {};
}

// Subfolder, label and add-folder rows are answered inside the switch; only a folder's root row
// falls through to the second half, where the row number is known to lie within _folders.
QVariant FolderStatusModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return QVariant();
    if (role == Qt::EditRole)
        return QVariant();

    switch (classify(index)) {
    case AddButton: {
        if (role == FolderStatusRole::AddButtonRole)
            return true;
        if (role == Qt::ToolTipRole) {
            if (!_accountState || !_accountState->isConnected())
                return tr("You need to be connected to add a folder");
            return tr("Click this button to add a folder to synchronize.");
        }
        return QVariant();
    }
    case SubFolder: {
        const auto *x = infoForIndex(index);
        if (!x)
            return QVariant();
        // classify reports SubFolder only for a non-null internal pointer, so the parent's record
        // can be read without a check.
        const auto *parentInfo = static_cast<const SubFolderInfo *>(index.internalPointer());
        const bool supportsSelectiveSync = x->_folder && x->_folder->supportsSelectiveSync();
        // A negative size means that none is known, and the name stands alone. Both values go into
        // one arg call, so a "%2" inside a folder name is not taken for a placeholder.
        const QString name = x->_size < 0 ? x->_name : tr("%1 (%2)").arg(x->_name, Utility::octetsToString(x->_size));
        switch (role) {
        case Qt::DisplayRole:
            // The note is left out below an encrypted parent, so it appears at the top of an
            // encrypted subtree and not again on the encrypted folders inside it. Unchecked
            // folders are not synchronised and get no note.
            if (x->_isNonDecryptable && x->_checked != Qt::Unchecked && !parentInfo->_isEncrypted)
                return QString(name + QStringLiteral(" - ") + tr("Could not decrypt!"));
            return name;
        case Qt::ToolTipRole:
            return Utility::plainToolTip(name);
        case Qt::CheckStateRole:
            // An invalid value makes the view draw no check box at all, unlike Unchecked, which
            // draws an empty one.
            if (supportsSelectiveSync)
                return x->_checked;
            return QVariant();
        // The first match wins: a folder that cannot be decrypted, then an encrypted one, then a
        // plain folder with content below an encrypted ancestor, which gets the broken lock too.
        // What is left gets the network or the folder icon.
        case Qt::DecorationRole: {
            if (x->_isNonDecryptable && x->_checked != Qt::Unchecked)
                return QIcon(QStringLiteral(":/client/theme/lock-broken.svg"));
            if (x->_isEncrypted)
                return QIcon(QStringLiteral(":/client/theme/lock-https.svg"));
            if (x->_size > 0 && isAnyAncestorEncrypted(index))
                return QIcon(QStringLiteral(":/client/theme/lock-broken.svg"));
            // Built on first use and shared by all rows, since data() runs for each repaint.
            static const QFileIconProvider iconProvider;
            return iconProvider.icon(x->_isExternal ? QFileIconProvider::Network : QFileIconProvider::Folder);
        }
        case Qt::ForegroundRole:
            if (x->_isUndecided || (x->_isNonDecryptable && x->_checked != Qt::Unchecked))
                return QColor(Qt::red);
            return QVariant();
        case FileIdRole:
            return x->_fileId;
        case FolderPathRole: {
            if (!x->_folder)
                return QVariant();
            // The relative path came from the server or the journal: it is
            // joined to the folder only when it stays inside it.
            QString path = FileSystem::pathInsideFolder(x->_folder->path(), x->_path);
            // An empty result means that the joined path would leave the folder; the row then
            // offers no path.
            if (path.isEmpty())
                return QVariant();
            // Joining may drop the trailing slash, which marks a folder in this code's paths, so
            // it is put back.
            if (x->_path.endsWith(QLatin1Char('/')) && !path.endsWith(QLatin1Char('/')))
                path += QLatin1Char('/');
            return path;
        }
        }
        return QVariant();
    }
    case FetchLabel: {
        // For a label row the internal pointer is the node being listed, not a record of the
        // label; the error flag and its text are read from there.
        const auto *x = static_cast<const SubFolderInfo *>(index.internalPointer());
        if (role == Qt::DisplayRole) {
            if (x->_hasError) {
                return QString(tr("Error while loading the list of folders from the server.") + QLatin1Char('\n')
                    + x->_lastErrorString);
            }
            return tr("Fetching folder list from server …");
        }
        return QVariant();
    }
    case RootFolder:
        break;
    }

    const SubFolderInfo &folderInfo = _folders.at(index.row());
    auto *f = folderInfo._folder;
    if (!f)
        return QVariant();

    const auto &progress = folderInfo._progress;
    const bool accountConnected = _accountState && _accountState->isConnected();

    switch (role) {
    case FolderPathRole:
        return f->shortGuiLocalPath();
    case FolderRemotePathRole:
        return f->remotePath();
    case FolderAliasRole:
        return f->alias();
    case FolderTitleRole:
        return f->shortGuiRemotePathOrAppName();
    case SyncModeTextRole:
        return f->virtualFilesEnabled() ? tr("Synchronizing VirtualFiles with local folder")
                                        : tr("Synchronizing with local folder");
    case SyncRunningRole:
        return f->syncResult().status() == SyncResult::SyncRunning;
    case SyncTimeRole:
        return f->syncResult().syncTime();
    case SyncPausedRole:
        return f->syncPaused();
    case AccountConnectedRole:
        return accountConnected;
    case ConflictMessagesRole: {
        const auto result = f->syncResult();
        QStringList messages;
        // Conflicts of earlier runs count together with new ones, so the message stays until all
        // are resolved.
        if (result.numNewConflictItems() + result.numOldConflictItems() > 0)
            messages.append(tr("There are unresolved conflicts. Click for details."));
        return messages;
    }
    case WaitingMessageRole: {
        const auto result = f->syncResult();
        // Shown for finished runs only; while a run is under way the progress texts describe it.
        if (result.hasWaitingItems() && (result.status() == SyncResult::Success || result.status() == SyncResult::Problem))
            return waitingMessage(result);
        return QString();
    }
    case ErrorMessagesRole:
        return f->syncResult().errorStrings();
    case InfoMessagesRole:
        if (f->virtualFilesEnabled() && f->vfs().mode() != Vfs::Mode::WindowsCfApi)
            return QStringList(tr("Virtual file support is enabled."));
        return QStringList();
    case Qt::ToolTipRole: {
        // Without progress texts and warnings the tool tip shows the state and the local path;
        // otherwise it shows the text of the item in progress.
        if (progress._progressString.isEmpty() && progress._overallSyncString.isEmpty() && progress._warningCount == 0) {
            const auto result = f->syncResult();
            QString toolTip = accountConnected ? Theme::instance()->statusHeaderText(shownStatus(f)) : tr("Signed out");
            if (accountConnected && result.status() == SyncResult::Problem && result.hasWaitingItems())
                toolTip = tr("Sync incomplete: some files are waiting to be synced");
            return QString(toolTip + QLatin1Char('\n') + f->path());
        }
        // Names the files being synchronised, as the server spells them.
        return Utility::plainToolTip(progress._progressString);
    }
    case StatusIconRole: {
        // The order sets the priority: signed out hides everything else, and a paused folder shows
        // as paused whatever its last result was.
        if (!accountConnected)
            return Theme::instance()->folderOfflineIcon(false);
        const auto result = f->syncResult();
        const auto status = shownStatus(f);
        if (f->syncPaused())
            return Theme::instance()->folderDisabledIcon();
        // A folder without a result yet and one preparing its run both show the running icon.
        if (status == SyncResult::Undefined || status == SyncResult::SyncPrepare)
            return Theme::instance()->syncStateIcon(SyncResult::SyncRunning, false);
        if (status == SyncResult::Success || status == SyncResult::Problem) {
            // Between success and problem the icon goes by conflicts and waiting items rather than
            // by the status. A run that ended as Success with one old conflict shows the problem
            // icon.
            const bool warn = result.numNewConflictItems() + result.numOldConflictItems() > 0 || result.hasWaitingItems();
            return Theme::instance()->syncStateIcon(warn ? SyncResult::Problem : SyncResult::Success, false);
        }
        return Theme::instance()->syncStateIcon(status, false);
    }
    case ItemProgressTextRole:
        return progress._progressString;
    case OverallProgressTextRole:
        return progress._overallSyncString;
    case OverallPercentRole:
        return progress._overallPercent;
    case WarningCountRole:
        return progress._warningCount;
    }
    return QVariant();
}

QString FolderStatusModel::waitingMessage(const SyncResult &result)
{
    const QString file = result.firstItemWaiting() ? QDir::toNativeSeparators(result.firstItemWaiting()->_file) : QString();
    // The first waiting file is named and the rest are counted: 3 waiting items give the name and
    // 2 others, 1 item gives 0 and the shorter text. The name goes in after tr has replaced %n, so
    // a "%n" in a file name stays as it is.
    const int others = result.numWaitingItems() - 1;
    if (others <= 0)
        return tr("%1 is waiting to be synced.").arg(file);
    return tr("%1 and %n other file(s) are waiting to be synced.", "", others).arg(file);
}

// Changes one box and carries the change up to the ancestors and down to the listed children by
// calling itself. The recursion ends because a record that already has the wanted state passes
// nothing on, and because the parent of a root row is invalid and has no record.
bool FolderStatusModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::CheckStateRole)
        return QAbstractItemModel::setData(index, value, role);

    // Null for label and add-folder rows, and for an invalid index.
    auto *info = infoForIndex(index);
    const auto checked = static_cast<Qt::CheckState>(value.toInt());

    if (info && info->_checked != checked) {
        info->_checked = checked;
        const QModelIndex parentIndex = parent(index);
        auto *parentInfo = infoForIndex(parentIndex);
        if (checked == Qt::Checked) {
            if (parentInfo && parentInfo->_checked != Qt::Checked) {
                // One unchecked or partially checked sibling is enough to keep the parent from
                // becoming checked. Example: with A checked and B unchecked under a partially
                // checked parent, checking B makes the parent checked; its own turn then finds no
                // child left to change.
                const bool allChecked = std::all_of(parentInfo->_subs.cbegin(), parentInfo->_subs.cend(),
                    [](const SubFolderInfo &s) { return s._checked == Qt::Checked; });
                if (allChecked)
                    setData(parentIndex, Qt::Checked, Qt::CheckStateRole);
                else if (parentInfo->_checked == Qt::Unchecked)
                    setData(parentIndex, Qt::PartiallyChecked, Qt::CheckStateRole);
            }
            // The parent's turn may have checked this node's children already.
            for (int i = 0; i < info->_subs.count(); ++i) {
                if (info->_subs.at(i)._checked != Qt::Checked)
                    setData(this->index(i, 0, index), Qt::Checked, Qt::CheckStateRole);
            }
        } else if (checked == Qt::Unchecked) {
            // Unchecking a child turns a checked parent partially checked and no further. A parent
            // whose children are all unchecked therefore stays partially checked until the user
            // unchecks it.
            if (parentInfo && parentInfo->_checked == Qt::Checked)
                setData(parentIndex, Qt::PartiallyChecked, Qt::CheckStateRole);
            for (int i = 0; i < info->_subs.count(); ++i) {
                if (info->_subs.at(i)._checked != Qt::Unchecked)
                    setData(this->index(i, 0, index), Qt::Unchecked, Qt::CheckStateRole);
            }
        } else if (checked == Qt::PartiallyChecked) {
            // A partial state travels upwards only; the children keep what they have, since it is
            // their difference that makes the node partial.
            if (parentInfo && parentInfo->_checked != Qt::PartiallyChecked)
                setData(parentIndex, Qt::PartiallyChecked, Qt::CheckStateRole);
        }
    }
    // Tells resetSubs to keep the choices when rows are listed again. setAccountState clears it.
    _dirty = true;
    emit dirtyChanged();
    emit dataChanged(index, index, QVector<int>() << role);
    return true;
}

int FolderStatusModel::columnCount(const QModelIndex &) const
{
    return 1;
}

int FolderStatusModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid()) {
        // With a theme that allows a single folder, the add-folder row disappears once that folder
        // exists.
        if (Theme::instance()->singleSyncFolder() && !_folders.isEmpty())
            return _folders.count();
        return _folders.count() + 1; // the add-folder row
    }

    const auto *info = infoForIndex(parent);
    if (!info)
        return 0;
    // A node shows either its label or its children. While the label is there the count is one,
    // even though _subs is empty.
    if (info->hasLabel())
        return 1;
    return info->_subs.count();
}

// Tells the rows apart by the internal pointer: null means a top row, otherwise it is the parent's
// record, whose label flag decides between label and subfolder. The index must be valid: an
// invalid one has row -1 and would pass for a root folder, so callers check first.
FolderStatusModel::ItemType FolderStatusModel::classify(const QModelIndex &index) const
{
    if (const auto *sub = static_cast<SubFolderInfo *>(index.internalPointer())) {
        if (sub->hasLabel())
            return FetchLabel;
        return SubFolder;
    }
    if (index.row() < _folders.count())
        return RootFolder;
    return AddButton;
}

// Returns the record of the row itself, while internalPointer is that of its parent. Null stands
// for rows without a record and for row numbers past the end. The pointer leads into a vector and
// must not be kept across a change of that vector.
FolderStatusModel::SubFolderInfo *FolderStatusModel::infoForIndex(const QModelIndex &index) const
{
    if (!index.isValid())
        return nullptr;
    if (auto *parentInfo = static_cast<SubFolderInfo *>(index.internalPointer())) {
        if (parentInfo->hasLabel())
            return nullptr;
        if (index.row() >= parentInfo->_subs.size())
            return nullptr;
        return &parentInfo->_subs[index.row()];
    }
    if (index.row() >= _folders.count())
        return nullptr; // the add-folder row
    // The const operator[] is used on purpose of the cast: it does not detach the vector. A detach
    // would move the records away from the pointers that live indexes hold.
    return const_cast<SubFolderInfo *>(&_folders[index.row()]);
}

// The search starts at the parent, so the node's own encryption does not count.
bool FolderStatusModel::isAnyAncestorEncrypted(const QModelIndex &index) const
{
    auto parentIndex = parent(index);
    while (parentIndex.isValid()) {
        const auto *info = infoForIndex(parentIndex);
        if (info && info->_isEncrypted)
            return true;
        parentIndex = parent(parentIndex);
    }
    return false;
}

// Finds a row by its displayed names, resolving the part before the last slash first.
// "Photos/Trips/" goes to "Photos/Trips", then to "Photos", which is looked up among the root's
// children; on the way back "Trips" is found, and the trailing slash returns that same row. It
// searches rows already listed and starts no listing, so an invalid result can mean not yet
// listed.
QModelIndex FolderStatusModel::indexForPath(Folder *f, const QString &path) const
{
    if (!f)
        return {};

    const int slashPos = path.lastIndexOf(QLatin1Char('/'));
    if (slashPos == -1) {
        // A folder's root row, or one of its direct children.
        for (int i = 0; i < _folders.size(); ++i) {
            const auto &info = _folders.at(i);
            if (info._folder != f)
                continue;
            if (path.isEmpty())
                return index(i);
            // Children of a root row are compared by name without a slash, as _name holds none.
            for (int j = 0; j < info._subs.size(); ++j) {
                const QString subName = info._subs.at(j)._name;
                if (subName == path)
                    return index(j, 0, index(i));
            }
            return {};
        }
        return {};
    }

    const auto parentIdx = indexForPath(f, path.left(slashPos));
    if (!parentIdx.isValid())
        return {};
    if (slashPos == path.size() - 1) {
        // The slash is the last character: the parent is what is asked for.
        return parentIdx;
    }

    const auto *parent = infoForIndex(parentIdx);
    if (!parent)
        return {};
    for (int i = 0; i < parent->_subs.size(); ++i) {
        if (parent->_subs.at(i)._name == path.mid(slashPos + 1))
            return index(i, 0, parentIdx);
    }
    return {};
}

QModelIndex FolderStatusModel::index(int row, int column, const QModelIndex &parent) const
{
    // Only rows that exist have an index: views and the selection keep
    // indexes and read the record behind them later.
    if (row < 0 || column < 0 || column >= columnCount(parent) || row >= rowCount(parent))
        return {};
    if (!parent.isValid())
        return createIndex(row, column);

    switch (classify(parent)) {
    case AddButton:
    case FetchLabel:
        return {};
    case RootFolder:
        if (_folders.count() <= parent.row())
            return {};
        // The child gets a pointer to the parent's record: every child of folder row 0 points to
        // _folders[0].
        return createIndex(row, column, const_cast<SubFolderInfo *>(&_folders[parent.row()]));
    case SubFolder: {
        // This is the record of the grandparent, because the parent's internal pointer leads to
        // the parent's own parent. The parent's record is found in it by row number.
        auto *pinfo = static_cast<SubFolderInfo *>(parent.internalPointer());
        if (pinfo->_subs.count() <= parent.row())
            return {};
        auto *info = &pinfo->_subs[parent.row()];
        // A label row has no entry in _subs, so the bounds check applies to real children only.
        if (!info->hasLabel() && info->_subs.count() <= row)
            return {};
        return createIndex(row, column, info);
    }
    }
    return {};
}

// The internal pointer already is the parent's record, but an index for it also needs its row
// number and the record above it. Both are rebuilt from _pathIdx, which is why that list must
// match the tree.
QModelIndex FolderStatusModel::parent(const QModelIndex &child) const
{
    if (!child.isValid())
        return {};
    switch (classify(child)) {
    case RootFolder:
    case AddButton:
        return {};
    case SubFolder:
    case FetchLabel:
        break;
    }
    const auto pathIdx = static_cast<SubFolderInfo *>(child.internalPointer())->_pathIdx;
    if (pathIdx.isEmpty())
        return {};
    int i = 1;
    ASSERT(pathIdx.at(0) < _folders.count());
    // A record whose row numbers no longer fit the tree has no parent.
    if (pathIdx.at(0) < 0 || pathIdx.at(0) >= _folders.count())
        return {};
    // A single number means that the parent is a top row, and those carry no internal pointer.
    if (pathIdx.count() == 1)
        return createIndex(pathIdx.at(0), 0);

    const SubFolderInfo *info = &_folders[pathIdx.at(0)];
    // Stops one step before the last number. For {2, 0, 5} it starts at folder 2, steps to its
    // child 0 and ends there; the result is row 5 with that child's record as the internal
    // pointer.
    while (i < pathIdx.count() - 1) {
        ASSERT(pathIdx.at(i) < info->_subs.count());
        if (pathIdx.at(i) < 0 || pathIdx.at(i) >= info->_subs.count())
            return {};
        info = &info->_subs.at(pathIdx.at(i));
        ++i;
    }
    return createIndex(pathIdx.at(i), 0, const_cast<SubFolderInfo *>(info));
}

bool FolderStatusModel::hasChildren(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return true;

    const auto *info = infoForIndex(parent);
    if (!info)
        return false;
    // A node not yet listed claims to have children, so that the view offers to expand it and
    // thereby asks for the listing. Nodes with a label count as not listed and stay expandable.
    if (!info->_fetched)
        return true;
    if (info->_subs.isEmpty())
        return false;
    return true;
}

// Asked by views before fetchMore. A listing already running or done refuses a second one.
bool FolderStatusModel::canFetchMore(const QModelIndex &parent) const
{
    if (!_accountState || _accountState->state() != AccountState::Connected)
        return false;
    const auto *info = infoForIndex(parent);
    if (!info || info->_fetched || info->_fetchingJob)
        return false;
    if (info->_hasError) {
        // A failed listing is repeated only through resetAndFetch.
        return false;
    }
    return true;
}

// Starts the listing of one node and returns at once; rows appear when the answer arrives. It
// repeats the checks of canFetchMore because this class also calls it directly, for instance after
// resetSubs.
void FolderStatusModel::fetchMore(const QModelIndex &parent)
{
    // Views may ask from inside a change notification: a listing started
    // there would change the rows again before the first change ends.
    if (_changingRows)
        return;
    auto *info = infoForIndex(parent);
    // A failed listing shows its error until resetAndFetch clears it.
    if (!info || info->_fetched || info->_fetchingJob || info->_hasError)
        return;
    if (!_accountState || !info->_folder)
        return;
    // As canFetchMore: only a connected account lists anything. A signed-out
    // one would send the listing without credentials and show the refusal
    // as an error.
    if (_accountState->state() != AccountState::Connected)
        return;

    // Leaves the node without rows, which slotUpdateDirectories requires of a node when its answer
    // comes in.
    info->resetSubs(this, parent);
    QString path = info->_folder->remotePathTrailingSlash();

    // The node's own path as the server names it: encrypted subfolders are
    // listed under their mangled names.
    if (info->_path != QLatin1String("/")) {
        // The folder's own path already ends with a slash, so the root adds nothing. For an
        // encrypted subfolder the clear name in _path would not be found on the server.
        if (info->_isEncrypted && !info->_e2eMangledName.isEmpty())
            path += info->_e2eMangledName;
        else
            path += info->_path;
    }

    auto *job = new LsColJob(_accountState->account(), path, this);
    // Both answer slots compare this with their sender, so that an answer from a job the node has
    // given up changes nothing.
    info->_fetchingJob = job;

    QList<QByteArray> props{
        "resourcetype",
        QByteArray(XmlNamespaces::vy) + ":size",
        QByteArray(XmlNamespaces::vy) + ":permissions",
        QByteArray(XmlNamespaces::vy) + ":fileid",
    };
    // Asked for only when the account offers client-side encryption. Without the property
    // gatherProperty stores nothing and the rows count as unencrypted.
    if (_accountState->account()->capabilities().clientSideEncryptionAvailable())
        props << QByteArray(XmlNamespaces::zv) + ":is-encrypted";
    job->setProperties(props);
    job->setTimeout(listingTimeoutMsec);

    connect(job, &LsColJob::directoryListingSubfolders, this, &FolderStatusModel::slotUpdateDirectories);
    connect(job, &LsColJob::finishedWithError, this, &FolderStatusModel::slotLscolFinishedWithError);
    // The two gathering slots fill maps on the job entry by entry; slotUpdateDirectories reads
    // them once, so the entries have to be reported before the list of subfolders.
    connect(job, &LsColJob::directoryListingIterated, this, &FolderStatusModel::slotGatherPermissions);
    connect(job, &LsColJob::directoryListingIterated, this, &FolderStatusModel::slotGatherEncryptionStatus);

    job->start();

    // The slots find the node only through this property, so it must be in place before an answer
    // is handled. A persistent index follows the row when others move and turns invalid when the
    // row is removed, where a plain index or a record pointer would be left dangling.
    const QPersistentModelIndex persistentIndex(parent);
    job->setProperty(propertyParentIndexC, QVariant::fromValue(persistentIndex));

    // A listing still running when the timer looks gets the fetching row.
    _fetchingItems[persistentIndex].start();
    QTimer::singleShot(fetchLabelCheckMsec, this, &FolderStatusModel::slotShowFetchProgress);
}

// The retry after a failure. Clearing first matters: fetchMore returns at once while _hasError or
// _fetched is set.
void FolderStatusModel::resetAndFetch(const QModelIndex &parent)
{
    auto *info = infoForIndex(parent);
    if (!info)
        return;
    info->resetSubs(this, parent);
    fetchMore(parent);
}

// Adds one entry's value to a map kept on the job. It depends on sender(), so it must be called
// from a slot that the job's signal has invoked. An entry without the property is left out, and
// its later lookup gives an empty string.
void FolderStatusModel::gatherProperty(const QString &href, const QMap<QString, QString> &properties,
    const QString &key, const char *jobProperty)
{
    if (!properties.contains(key))
        return;
    auto *job = sender();
    if (!job)
        return;
    auto map = job->property(jobProperty).toMap();
    job->setProperty(jobProperty, QVariant()); // the property holds no second reference while the map grows
    ASSERT(!href.endsWith(QLatin1Char('/')), "LsColXMLParser::parse should remove the trailing slash before calling us.");
    // Keyed by the path without a trailing slash, the same form as entryKey in
    // slotUpdateDirectories.
    map[href] = properties.value(key);
    job->setProperty(jobProperty, map);
}

void FolderStatusModel::slotGatherPermissions(const QString &href, const QMap<QString, QString> &map)
{
    gatherProperty(href, map, QStringLiteral("permissions"), propertyPermissionMap);
}

void FolderStatusModel::slotGatherEncryptionStatus(const QString &href, const QMap<QString, QString> &properties)
{
    gatherProperty(href, properties, QStringLiteral("is-encrypted"), propertyEncryptionMap);
}

// Null when the row was removed or the model reset since the listing began; the answer is then
// dropped. The index is written only when it is still valid.
FolderStatusModel::SubFolderInfo *FolderStatusModel::listedRecordOf(const QObject *job, QModelIndex *index) const
{
    const auto persistentIndex = job->property(propertyParentIndexC).value<QPersistentModelIndex>();
    if (!persistentIndex.isValid())
        return nullptr;
    *index = persistentIndex;
    return infoForIndex(*index);
}

// Turns a listing into child rows. The records are built completely first, with paths, encryption,
// check state and undecided marks, and are then inserted in one step, so index pointers into the
// new vector stay good. Expanding and further listings follow the insertion, since the rows have
// no index before it.
void FolderStatusModel::slotUpdateDirectories(const QStringList &list)
{
    auto *job = qobject_cast<LsColJob *>(sender());
    ASSERT(job);
    if (!job)
        return;
    QModelIndex idx;
    auto *parentInfo = listedRecordOf(job, &idx);
    if (!parentInfo)
        return;
    ASSERT(parentInfo->_fetchingJob == job);
    ASSERT(parentInfo->_subs.isEmpty());
    // An answer of a listing this node no longer waits for changes nothing.
    if (parentInfo->_fetchingJob != job || !parentInfo->_subs.isEmpty())
        return;

    // The label row goes before real children come. _fetchingJob is still set here, so a view that
    // asks for this node during the removal is turned away by fetchMore.
    if (parentInfo->hasLabel()) {
        beginRemoveRows(idx, 0, 0);
        parentInfo->_hasError = false;
        parentInfo->_fetchingLabel = false;
        endRemoveRows();
    }

    parentInfo->_lastErrorString.clear();
    parentInfo->_fetchingJob = nullptr;
    parentInfo->_fetched = true;

    QString pathToRemove = parentInfo->_folder->remoteUrl().path(QUrl::FullyDecoded);
    // With the slash, a folder at "/dav/Docs/" does not match an entry in "/dav/Docs2/". The entry
    // "/dav/Docs/Photos/" becomes "Photos/".
    if (!pathToRemove.endsWith(QLatin1Char('/')))
        pathToRemove += QLatin1Char('/');

    // The listed directory relative to the folder, in the server's form.
    QString listedPath;
    // Stays empty for the root. For a listed "Photos/" the entry "Photos/Trips/" leaves "Trips/"
    // as the child's name.
    if (parentInfo->_path != QLatin1String("/")) {
        listedPath = parentInfo->_isEncrypted && !parentInfo->_e2eMangledName.isEmpty() ? parentInfo->_e2eMangledName
                                                                                      : parentInfo->_path;
        if (!listedPath.endsWith(QLatin1Char('/')))
            listedPath += QLatin1Char('/');
    }

    auto *journal = parentInfo->_folder->journalDb();
    QStringList selectiveSyncBlackList;
    bool ok1 = true;
    bool ok2 = true;
    // A checked or unchecked node passes its state on to the children, so the list is read for a
    // partially checked one only.
    if (parentInfo->_checked == Qt::PartiallyChecked)
        selectiveSyncBlackList = journal->getSelectiveSyncList(SyncJournalDb::BlackList, &ok1);
    // Sorted, an entry and the entries below it follow each other: one
    // search per child instead of a walk over the whole list.
    std::sort(selectiveSyncBlackList.begin(), selectiveSyncBlackList.end());
    const bool wholeFolderBlackListed = selectiveSyncBlackList.contains(QStringLiteral("/"));
    auto selectiveSyncUndecidedList = journal->getSelectiveSyncList(SyncJournalDb::UndecidedList, &ok2);

    if (!(ok1 && ok2)) {
        qCWarning(lcFolderStatus) << "Could not retrieve selective sync info from journal";
        return;
    }

    // Ordered, so that everything below one path is one range.
    std::set<QString> selectiveSyncUndecidedSet;
    // Entries below the node: the node's own entry is no child's to claim,
    // and listing an undecided folder must not drop it from the list.
    for (const auto &str : qAsConst(selectiveSyncUndecidedList)) {
        // Paths in the list are relative, so they do not start with the root's "/"; the root takes
        // them all.
        if ((str.startsWith(parentInfo->_path) && str != parentInfo->_path) || parentInfo->_path == QLatin1String("/"))
            selectiveSyncUndecidedSet.insert(str);
    }
    const auto permissionMap = job->property(propertyPermissionMap).toMap();
    const auto encryptionMap = job->property(propertyEncryptionMap).toMap();

    QStringList sortedSubfolders = list;
    if (!sortedSubfolders.isEmpty())
        sortedSubfolders.removeFirst(); // the listed directory itself
    Utility::sortFilenames(sortedSubfolders);

    // Row numbers remembered while the records are built, and used once the rows exist.
    QVarLengthArray<int, 10> undecidedIndexes;
    QVarLengthArray<int, 10> relistIndexes;
    const auto keptOfFolder = _keptChecks.value(parentInfo->_folder);

    QVector<SubFolderInfo> newSubs;
    newSubs.reserve(sortedSubfolders.size());
    for (const auto &path : qAsConst(sortedSubfolders)) {
        // Only direct children of the listed directory become rows: a name
        // from the server is never allowed to climb out of it.
        if (!path.startsWith(pathToRemove)) {
            qCWarning(lcFolderStatus) << "Listing entry outside the folder left out:" << path;
            continue;
        }
        auto relativePath = path.mid(pathToRemove.size());
        if (!relativePath.startsWith(listedPath) || !isSingleChildName(removeTrailingSlash(relativePath.mid(listedPath.size())))) {
            qCWarning(lcFolderStatus) << "Listing entry that is no child of" << listedPath << "left out:" << path;
            continue;
        }
        if (!relativePath.endsWith(QLatin1Char('/')))
            relativePath += QLatin1Char('/');
        // Listed entries are folders, whether or not they exist locally.
        Folder *folder = parentInfo->_folder;
        // Folders the sync engine excludes get no row, so there is no box for something that would
        // not be synchronised.
        if (folder->syncEngine().excludedFiles().isExcludedRemote(
                folder->path() + relativePath, folder->path(), folder->ignoreHiddenFiles(), ItemTypeDirectory))
            continue;

        SubFolderInfo newInfo;
        newInfo._folder = parentInfo->_folder;
        newInfo._pathIdx = parentInfo->_pathIdx;
        // The size of the vector is the row this record will get, because entries skipped above
        // are not in it. Below {2, 0}, the sixth accepted entry becomes {2, 0, 5}; parent() relies
        // on that.
        newInfo._pathIdx << newSubs.size();
        const auto entryKey = removeTrailingSlash(path);
        newInfo._isExternal = permissionMap.value(entryKey).toString().contains(QLatin1String("M"));
        newInfo._isEncrypted = encryptionMap.value(entryKey).toString() == QLatin1String("1");
        newInfo._path = relativePath;

        if (newInfo._isEncrypted) {
            const auto *e2e = _accountState->account()->e2e();
            // The account has a public key but the private key is not available. This is decided
            // when the row is built, so e2eInitializationFinished lists the folders again.
            newInfo._isNonDecryptable = e2e && !e2e->_publicKey.isNull() && e2e->_privateKey.isEmpty();
        }

        SyncJournalFileRecord rec;
        // A lookup that fails is logged and no more: rec stays invalid, and the row is named after
        // the server's path.
        if (!journal->getFileRecordByE2eMangledName(removeTrailingSlash(relativePath), &rec)) {
            qCWarning(lcFolderStatus) << "Could not get file record by E2E Mangled Name from local DB"
                                      << removeTrailingSlash(relativePath);
        }
        if (rec.isValid()) {
            newInfo._name = lastComponent(rec.path());
            if (rec.isE2eEncrypted() && !rec.e2eMangledName().isEmpty()) {
                // Shown by its clear name; listed again under the server's name.
                newInfo._e2eMangledName = relativePath;
                newInfo._path = rec.path();
            }
            if (!newInfo._path.endsWith(QLatin1Char('/')))
                newInfo._path += QLatin1Char('/');
        } else {
            newInfo._name = lastComponent(relativePath);
        }

        // Looked up by the path exactly as listed, not by entryKey.
        const auto &folderInfo = job->_extraFolderInfos.value(path);
        newInfo._size = folderInfo.size;
        newInfo._fileId = folderInfo.fileId;
        if (relativePath.isEmpty())
            continue;

        if (parentInfo->_checked == Qt::Unchecked) {
            newInfo._checked = Qt::Unchecked;
        } else if (parentInfo->_checked == Qt::Checked) {
            newInfo._checked = Qt::Checked;
        } else {
            // Unchecked when the list names the child or the whole folder,
            // partially checked when it names something below the child.
            const auto it = std::lower_bound(selectiveSyncBlackList.cbegin(), selectiveSyncBlackList.cend(), relativePath);
            // In the sorted list { "A/", "B/C/", "D/" } the search for "A/" hits the entry itself,
            // so that child is unchecked. The search for "B/" lands on "B/C/", which lies below
            // it, so that child is partially checked. The trailing slash keeps "B/" from matching
            // "Bc/".
            if (wholeFolderBlackListed || (it != selectiveSyncBlackList.cend() && *it == relativePath))
                newInfo._checked = Qt::Unchecked;
            else if (it != selectiveSyncBlackList.cend() && it->startsWith(relativePath))
                newInfo._checked = Qt::PartiallyChecked;
        }

        // A row listed again while the user's changes wait for Apply
        // shows what the user chose, and its listed children are listed again.
        const auto kept = keptOfFolder.constFind(newInfo._path);
        // The kept choice overrides what the journal said above, because the journal does not know
        // it yet.
        if (kept != keptOfFolder.cend()) {
            newInfo._checked = kept->checked;
            if (kept->fetched)
                relistIndexes.append(newSubs.size());
        }

        auto it = selectiveSyncUndecidedSet.lower_bound(relativePath);
        if (it != selectiveSyncUndecidedSet.end()) {
            // An exact hit marks the row itself, which data() colours red. An entry further down
            // instead has this row suggested for expanding, so that the undecided folder comes
            // into view.
            if (*it == relativePath) {
                newInfo._isUndecided = true;
                selectiveSyncUndecidedSet.erase(it);
            } else if (it->startsWith(relativePath)) {
                undecidedIndexes.append(newSubs.size());

                // Everything below this child is claimed by it: the range up to
                // the first path past the child's prefix goes.
                QString relativePathNext = relativePath;
                // Raises the last character by one to get the end of the range: "Photos/" becomes
                // "Photos0", since "0" follows "/" in Unicode. All paths that begin with "Photos/"
                // sort before it.
                relativePathNext[relativePathNext.length() - 1] =
                    QChar(relativePathNext[relativePathNext.length() - 1].unicode() + 1);
                auto it2 = selectiveSyncUndecidedSet.lower_bound(relativePathNext);
                selectiveSyncUndecidedSet.erase(it, it2);
            }
        }
        newSubs.append(newInfo);
    }

    // An empty directory inserts nothing: a range from 0 to -1 is not allowed in beginInsertRows.
    // hasChildren then reports false because _fetched is set.
    if (!newSubs.isEmpty()) {
        beginInsertRows(idx, 0, newSubs.size() - 1);
        parentInfo->_subs = std::move(newSubs);
        endInsertRows();
    }

    for (const int undecidedIndex : qAsConst(undecidedIndexes))
        emit suggestExpand(index(undecidedIndex, 0, idx));
    // Brings back the deeper levels that were open before, one listing per level, as each answer
    // checks _keptChecks again.
    for (const int relistIndex : qAsConst(relistIndexes))
        fetchMore(index(relistIndex, 0, idx));

    // Undecided entries below this node that no listed folder claims are
    // stale: the folders are gone from the server.
    if (!selectiveSyncUndecidedSet.empty()) {
        bool changed = false;
        for (const auto &it : selectiveSyncUndecidedSet) {
            if (selectiveSyncUndecidedList.removeAll(it) > 0)
                changed = true;
        }
        if (changed) {
            journal->setSelectiveSyncList(SyncJournalDb::UndecidedList, selectiveSyncUndecidedList);
            emit dirtyChanged();
        }
    }
}

// Ends a failed listing with an error row, except when the server says that the directory does not
// exist.
void FolderStatusModel::slotLscolFinishedWithError(QNetworkReply *r)
{
    auto *job = qobject_cast<LsColJob *>(sender());
    ASSERT(job);
    if (!job)
        return;
    QModelIndex idx;
    auto *parentInfo = listedRecordOf(job, &idx);
    if (!parentInfo)
        return;
    if (parentInfo->_fetchingJob != job)
        return;

    const QString errorString = r ? r->errorString() : QString();
    qCDebug(lcFolderStatus) << errorString;
    parentInfo->_lastErrorString = errorString;
    // Without a reply the cause is unknown, and the node gets the error row like any other
    // failure.
    const auto error = r ? r->error() : QNetworkReply::UnknownNetworkError;

    // Removes the fetching label first, so that the node does not end up with two label rows, and
    // gives up the job, whose signal is still being handled here.
    parentInfo->resetSubs(this, idx);

    if (error == QNetworkReply::ContentNotFoundError) {
        // A directory missing on the server counts as listed and empty, so it shows no error and
        // is not asked for again until the node is reset.
        parentInfo->_fetched = true;
    } else {
        ASSERT(!parentInfo->hasLabel());
        // resetSubs has cleared the job and _hasError is not set yet, so nothing in the node
        // itself would stop a view from starting a new listing during the insertion.
        const QScopedValueRollback<bool> changing(_changingRows, true);
        beginInsertRows(idx, 0, 0);
        parentInfo->_hasError = true;
        endInsertRows();
    }
}

// Collects the excluded paths below a node. An unchecked node adds its own path and ends there, as
// that covers everything beneath it; a checked one adds nothing. With "A/" unchecked and "B/C/"
// unchecked inside a partially checked "B/", the result is "A/" and "B/C/".
QStringList FolderStatusModel::createBlackList(const SubFolderInfo &root, const QStringList &oldBlackList) const
{
    switch (root._checked) {
    case Qt::Unchecked:
        return QStringList(root._path);
    case Qt::Checked:
        return QStringList();
    case Qt::PartiallyChecked:
        break;
    }

    QStringList result;
    if (root._fetched) {
        for (const auto &sub : root._subs)
            result += createBlackList(sub, oldBlackList);
    } else if (_keptChecks.value(root._folder).value(root._path).fetched) {
        // Listed again but not yet answered: the user's unapplied choices
        // below it still count.
        result += keptBlackList(root._folder, root._path, oldBlackList);
    } else {
        // Never listed: the entries below it stay as they were.
        const QString path = root._path;
        // A folder's root does not come here from slotApplySelectiveSync, which passes on fetched
        // roots only. That matters because "/" is no prefix of the relative entries.
        for (const auto &it : oldBlackList) {
            if (it.startsWith(path))
                result += it;
        }
    }
    return result;
}

// Records the choices of a node and of its listed descendants under their paths. An entry from an
// earlier call is overwritten, so the latest state counts. The fetched mark says whether the
// children's states were recorded too.
void FolderStatusModel::keepChecks(const SubFolderInfo &node)
{
    auto &kept = _keptChecks[node._folder];
    kept[node._path] = { node._checked, node._fetched };
    if (!node._fetched)
        return;
    for (const auto &sub : node._subs)
        keepChecks(sub);
}

// Does for recorded choices what createBlackList does for rows. The map is flat, so the children
// of a path are picked out by comparing the keys.
QStringList FolderStatusModel::keptBlackList(const Folder *folder, const QString &path, const QStringList &oldBlackList) const
{
    const auto kept = _keptChecks.value(folder);
    // Recorded child paths have no leading slash, so the root's prefix is empty.
    const QString prefix = path == QLatin1String("/") ? QString() : path;
    QStringList result;
    for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
        const QString &childPath = it.key();
        // Direct children only: the path below the prefix is one name and a slash.
        if (childPath == path || !childPath.startsWith(prefix) || childPath.size() <= prefix.size())
            continue;
        // Below "A/" the key "A/B/" has its next slash at position 3, which is its last character,
        // so it is a direct child. In "A/B/C/" the slash at 3 is not the last, at 5, so that key
        // is left to the recursion.
        if (childPath.indexOf(QLatin1Char('/'), prefix.size()) != childPath.size() - 1)
            continue;
        switch (it.value().checked) {
        case Qt::Unchecked:
            result += childPath;
            break;
        case Qt::Checked:
            break;
        case Qt::PartiallyChecked:
            // Children that were listed have recorded states of their own. Otherwise the old
            // entries below the path are carried over unchanged.
            if (it.value().fetched) {
                result += keptBlackList(folder, childPath, oldBlackList);
            } else {
                for (const auto &entry : oldBlackList) {
                    if (entry.startsWith(childPath))
                        result += entry;
                }
            }
            break;
        }
    }
    return result;
}

// The result -1 is an ordinary case: FolderMan reports on folders of other accounts as well, and
// those have no row here.
int FolderStatusModel::rootRowOf(const Folder *folder) const
{
    if (!folder)
        return -1;
    for (int i = 0; i < _folders.count(); ++i) {
        if (_folders.at(i)._folder == folder)
            return i;
    }
    return -1;
}

void FolderStatusModel::slotUpdateFolderState(Folder *folder)
{
    const int row = rootRowOf(folder);
    if (row < 0)
        return;
    // Without a list of roles the change covers all of them, so icon, texts and messages are read
    // again.
    emit dataChanged(index(row), index(row));
}

// Writes the boxes to the journals and starts a sync for folders whose exclusions changed. For
// each folder the old lists are read before the new ones are written, because the white list and
// the paths to discover both follow from the difference.
void FolderStatusModel::slotApplySelectiveSync()
{
    for (const auto &folderInfo : qAsConst(_folders)) {
        auto *folder = folderInfo._folder;
        if (!folder)
            continue;
        auto *journal = folder->journalDb();
        // Without listed rows there were no boxes to change, so the black list stays as it is and
        // only the undecided entries are cleared.
        if (!folderInfo._fetched) {
            journal->setSelectiveSyncList(SyncJournalDb::UndecidedList, QStringList());
            continue;
        }

        bool ok = false;
        const auto oldBlackList = journal->getSelectiveSyncList(SyncJournalDb::BlackList, &ok);
        // An unreadable list skips the folder before anything is written; createBlackList needs
        // the old entries for the parts not listed.
        if (!ok) {
            qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
            continue;
        }
        const QStringList blackList = createBlackList(folderInfo, oldBlackList);
        journal->setSelectiveSyncList(SyncJournalDb::BlackList, blackList);

        const auto undecidedList = journal->getSelectiveSyncList(SyncJournalDb::UndecidedList, &ok);

        // Folders no longer black-listed, and the undecided ones the user
        // did not exclude, are accepted: they go to the white list.
        const QSet<QString> newBlack(blackList.cbegin(), blackList.cend());
        // Example: with "A/" and "B/" on the old black list, "C/" undecided and a new black list
        // of "B/", the white list gains "A/" and "C/".
        QSet<QString> toAddToWhiteList(oldBlackList.cbegin(), oldBlackList.cend());
        toAddToWhiteList.unite(QSet<QString>(undecidedList.cbegin(), undecidedList.cend()));
        toAddToWhiteList.subtract(newBlack);
        if (!toAddToWhiteList.isEmpty()) {
            auto whiteList = journal->getSelectiveSyncList(SyncJournalDb::WhiteList, &ok);
            if (ok) {
                whiteList += toAddToWhiteList.values();
                journal->setSelectiveSyncList(SyncJournalDb::WhiteList, whiteList);
            }
        }
        journal->setSelectiveSyncList(SyncJournalDb::UndecidedList, QStringList());

        // The folders that changed are discovered again on both sides.
        const QSet<QString> oldBlack(oldBlackList.cbegin(), oldBlackList.cend());
        // Paths on exactly one of the two lists. In the example above that is "A/"; "C/" was on
        // neither, so it causes no discovery here.
        QSet<QString> changes = (oldBlack - newBlack) + (newBlack - oldBlack);
        if (!changes.isEmpty()) {
            // A run in progress was started under the old lists, so it is ended before the paths
            // are marked and the next run is queued.
            if (folder->isBusy())
                folder->slotTerminateSync();
            for (const auto &it : qAsConst(changes)) {
                journal->schedulePathForRemoteDiscovery(it);
                folder->schedulePathForLocalDiscovery(it);
            }
            FolderMan::instance()->scheduleFolderForImmediateSync(folder);
        }
    }

    // Done after the journals are written, so the new listing shows the stored state and the kept
    // choices can go.
    resetFolders();
}

void FolderStatusModel::computeProgress(const ProgressInfo &progress, SubFolderInfo::Progress *pi)
{
    // The item named in the text: the largest transfer in flight, else the
    // first one, else the last completed item.
    SyncFileItem curItem = progress._lastCompletedItem;
    qint64 curItemProgress = -1; // no item chosen yet
    qint64 biggerItemSize = 0;
    quint64 estimatedUpBw = 0;
    quint64 estimatedDownBw = 0;
    QString allFilenames;
    for (const auto &citm : progress._currentItems) {
        // The first item is taken whatever it is; a later one replaces it only if its size matters
        // and is larger. With sizes 5, 20 and 10 the item of size 20 is named.
        if (curItemProgress == -1
            || (ProgressInfo::isSizeDependent(citm._item) && biggerItemSize < citm._item._size)) {
            curItemProgress = citm._progress.completed();
            curItem = citm._item;
            biggerItemSize = citm._item._size;
        }
        // Everything that is not an upload is added to the download rate.
        if (citm._item._direction != SyncFileItem::Up)
            estimatedDownBw += progress.fileProgress(citm._item).estimatedBandwidth;
        else
            estimatedUpBw += progress.fileProgress(citm._item).estimatedBandwidth;
        const auto fileName = QFileInfo(citm._item._file).fileName();
        if (allFilenames.length() > 0)
            allFilenames.append(QStringLiteral(", \"%1\"").arg(fileName));
        else
            allFilenames.append(QStringLiteral("\"%1\"").arg(fileName));
    }
    // Nothing is in flight, so the last completed item is shown as finished, with its full size
    // done.
    if (curItemProgress == -1)
        curItemProgress = curItem._size;

    const QString itemFileName = curItem._file;
    const QString kindString = Progress::asActionString(curItem);

    QString fileProgressString;
    if (ProgressInfo::isSizeDependent(curItem)) {
        const QString s1 = Utility::octetsToString(curItemProgress);
        const QString s2 = Utility::octetsToString(curItem._size);
        // With a measured rate the text names all files in flight and gives the rates by
        // direction. Without one it describes the single chosen item by the amount done.
        if (estimatedUpBw || estimatedDownBw) {
            fileProgressString = tr("Syncing %1").arg(allFilenames);
            if (estimatedDownBw > 0) {
                fileProgressString.append(tr(", "));
                fileProgressString.append(tr("download %1/s").arg(Utility::octetsToString(estimatedDownBw)));
            }
            if (estimatedUpBw > 0) {
                fileProgressString.append(tr(", "));
                fileProgressString.append(tr("upload %1/s").arg(Utility::octetsToString(estimatedUpBw)));
            }
        } else {
            fileProgressString = tr("%1 %2 (%3 of %4)").arg(kindString, itemFileName, s1, s2);
        }
    } else if (!kindString.isEmpty()) {
        // Items whose size says nothing about their progress show the action and the name; without
        // an action the text stays empty.
        fileProgressString = tr("%1 %2").arg(kindString, itemFileName);
    }
    pi->_progressString = fileProgressString;

    // The run as a whole.
    const qint64 completedSize = progress.completedSize();
    const qint64 completedFile = progress.completedFiles();
    const qint64 currentFile = progress.currentFile();
    // The totals are raised to what has been reached, so the text cannot read "file 5 of 4" or
    // show more data done than there is.
    const qint64 totalSize = qMax(completedSize, progress.totalSize());
    const qint64 totalFileCount = qMax(currentFile, progress.totalFiles());
    QString overallSyncString;
    if (totalSize > 0) {
        const QString s1 = Utility::octetsToString(completedSize);
        const QString s2 = Utility::octetsToString(totalSize);
        const auto estimatedEta = progress.totalProgress().estimatedEta;

        // Before any estimate has been shown, zero means that there is none yet and the plain text
        // is used. Once one was shown, zero means nearly finished. slotSetProgress resets the flag
        // when a run starts.
        if (progress.trustEta() && (estimatedEta != 0 || _etaDisplayed)) {
            _etaDisplayed = true;
            // arg fills the lowest placeholder left, so the remaining time, given last, lands in
            // %5 although it stands first in the sentence.
            overallSyncString = estimatedEta == 0
                ? tr("A few seconds left, %1 of %2, file %3 of %4").arg(s1, s2).arg(currentFile).arg(totalFileCount)
                : tr("%5 left, %1 of %2, file %3 of %4")
                      .arg(s1, s2)
                      .arg(currentFile)
                      .arg(totalFileCount)
                      .arg(Utility::durationToDescriptiveString1(estimatedEta));
        } else {
            overallSyncString = tr("%1 of %2, file %3 of %4").arg(s1, s2).arg(currentFile).arg(totalFileCount);
        }
    } else if (totalFileCount > 0) {
        // Nothing to transfer: no remaining time, only the file count.
        overallSyncString = tr("file %1 of %2").arg(currentFile).arg(totalFileCount);
    }

    pi->_overallSyncString = overallSyncString;

    int overallPercent = 0;
    // Example: 300 of 1000 bytes and 2 of 10 files give 302 / 1010, which rounds to 30. With no
    // bytes to transfer, 5 of 10 files give 50. The condition also keeps the divisor above zero.
    if (totalFileCount > 0) {
        // Files count as one byte each, so runs without transfers move the bar too.
        overallPercent = qRound(double(completedSize + completedFile) / double(totalSize + totalFileCount) * 100.0);
    }
    // The file total above is raised to the current file, not to the completed ones, so the
    // quotient is held to 100 here.
    pi->_overallPercent = qBound(0, overallPercent, 100);
}

// Builds the progress texts of one folder's row from its run. The folder is taken from sender(),
// so this works as a slot of Folder::progressInfo and not as a plain call.
void FolderStatusModel::slotSetProgress(const ProgressInfo &progress)
{
    auto *par = qobject_cast<QWidget *>(QObject::parent());
    if (!par || !par->isVisible())
        return; // the page is hidden: nobody reads the texts, so they are not built
    auto *f = qobject_cast<Folder *>(sender());
    if (!f)
        return;
    const int folderIndex = rootRowOf(f);
    if (folderIndex < 0)
        return;
    auto *pi = &_folders[folderIndex]._progress;

    if (progress.status() == ProgressInfo::Starting)
        _etaDisplayed = false;

    const QVector<int> roles{ ItemProgressTextRole, WarningCountRole, Qt::ToolTipRole };
    const auto rowIndex = index(folderIndex);

    // A remote folder name takes precedence over a local one. If neither is set yet, the code goes
    // on to the transfer texts below.
    if (progress.status() == ProgressInfo::Discovery) {
        if (!progress._currentDiscoveredRemoteFolder.isEmpty()) {
            pi->_overallSyncString = tr("Checking for changes in remote \"%1\"").arg(progress._currentDiscoveredRemoteFolder);
            emit dataChanged(rowIndex, rowIndex, roles);
            return;
        } else if (!progress._currentDiscoveredLocalFolder.isEmpty()) {
            pi->_overallSyncString = tr("Checking for changes in local \"%1\"").arg(progress._currentDiscoveredLocalFolder);
            emit dataChanged(rowIndex, rowIndex, roles);
            return;
        }
    }

    if (progress.status() == ProgressInfo::Reconcile) {
        pi->_overallSyncString = tr("Reconciling changes");
        emit dataChanged(rowIndex, rowIndex, roles);
        return;
    }

    // Starting, Propagation or Done: the transfer texts.

    if (!progress._lastCompletedItem.isEmpty() && Progress::isWarningKind(progress._lastCompletedItem._status))
        pi->_warningCount++;

    computeProgress(progress, pi);
    emit dataChanged(rowIndex, rowIndex, roles);
}

// Sets the texts of a row after a state change and lists the folder again when a run changed its
// structure. While a run is transferring none of the first branches applies, so the texts from
// slotSetProgress stay.
void FolderStatusModel::slotFolderSyncStateChange(Folder *f)
{
    const int folderIndex = rootRowOf(f);
    if (folderIndex < 0)
        return;

    auto &pi = _folders[folderIndex]._progress;

    const SyncResult::Status state = shownStatus(f);
    if (!f->canSync() || state == SyncResult::Problem || state == SyncResult::Success || state == SyncResult::Error) {
        // Not waiting or running: no progress texts.
        pi = SubFolderInfo::Progress();
    } else if (state == SyncResult::NotYetStarted && FolderMan::instance()) {
        auto *folderMan = FolderMan::instance();
        // The place in the queue plus the other busy folders. Queue index 1 and one busy folder
        // give 2 others to wait for. A folder not in the queue starts at -1, so one busy folder
        // makes 0 and the text names no number.
        int pos = folderMan->scheduleQueue().indexOf(f);
        for (auto *other : folderMan->map()) {
            if (other != f && other->isBusy())
                pos += 1;
        }
        const QString message = pos <= 0 ? tr("Waiting …") : tr("Waiting for %n other folder(s) …", "", pos);
        pi = SubFolderInfo::Progress();
        pi._overallSyncString = message;
    } else if (state == SyncResult::SyncPrepare) {
        pi = SubFolderInfo::Progress();
        pi._overallSyncString = tr("Preparing to sync …");
    }

    // The icon and the texts follow at once.
    slotUpdateFolderState(f);

    // Folders came or went in the run: the listing is refreshed, once for
    // the run. Its result stands until the next run starts and comes back
    // here with every change of the queue; listing anew each time would take
    // the rows away under the user's pointer. The run's own end counts, not
    // what the row shows: a folder whose files wait for their age reads as
    // waiting from the moment its run ends.
    const auto runState = f->syncResult().status();
    if (runState == SyncResult::Success || runState == SyncResult::Problem) {
        if (f->syncResult().folderStructureWasChanged() && !_listedAfterRun.contains(f->alias())) {
            // Remembered by alias before the listing starts. The entry is removed below once the
            // folder enters another state, which allows one refresh for the next run.
            _listedAfterRun.insert(f->alias());
            _folders[folderIndex].resetSubs(this, index(folderIndex));
            fetchMore(index(folderIndex));
        }
    } else {
        _listedAfterRun.remove(f->alias());
    }
}

void FolderStatusModel::slotFolderScheduleQueueChanged()
{
    // Queue positions changed: the waiting texts of every folder.
    if (!FolderMan::instance())
        return;
    // Includes folders of other accounts; for those the slot finds no row and returns.
    for (auto *f : FolderMan::instance()->map())
        slotFolderSyncStateChange(f);
}

void FolderStatusModel::resetFolders()
{
    setAccountState(_accountState);
}

// Accepts all undecided folders at once: they leave the black list, join the white list and are
// discovered again. The boxes play no part in this, and the closing reset drops changes to them
// that were not applied.
void FolderStatusModel::slotSyncAllPendingBigFolders()
{
    for (int i = 0; i < _folders.size(); ++i) {
        // For a folder not listed yet only the undecided entries are cleared; its black list is
        // left alone.
        if (!_folders[i]._fetched) {
            _folders[i]._folder->journalDb()->setSelectiveSyncList(SyncJournalDb::UndecidedList, QStringList());
            continue;
        }
        auto *folder = _folders.at(i)._folder;
        auto *journal = folder->journalDb();

        bool ok = false;
        const auto undecidedList = journal->getSelectiveSyncList(SyncJournalDb::UndecidedList, &ok);
        if (!ok) {
            qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
            return;
        }

        if (undecidedList.isEmpty())
            continue;

        // Accepted folders leave the black list and join the white list.
        auto blackList = journal->getSelectiveSyncList(SyncJournalDb::BlackList, &ok);
        if (!ok) {
            qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
            return;
        }
        for (const auto &undecidedFolder : undecidedList)
            blackList.removeAll(undecidedFolder);
        journal->setSelectiveSyncList(SyncJournalDb::BlackList, blackList);

        auto whiteList = journal->getSelectiveSyncList(SyncJournalDb::WhiteList, &ok);
        if (!ok) {
            qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
            return;
        }
        whiteList += undecidedList;
        journal->setSelectiveSyncList(SyncJournalDb::WhiteList, whiteList);

        // Cleared last: if the black or white list cannot be read, the method has returned before
        // this point and the undecided entries are still there.
        journal->setSelectiveSyncList(SyncJournalDb::UndecidedList, QStringList());

        // The accepted folders are discovered again on both sides.
        if (folder->isBusy())
            folder->slotTerminateSync();
        for (const auto &it : undecidedList) {
            journal->schedulePathForRemoteDiscovery(it);
            folder->schedulePathForLocalDiscovery(it);
        }
        FolderMan::instance()->scheduleFolder(folder);
    }

    resetFolders();
}

// Forgets the undecided entries without accepting them. The black list is not touched, so a folder
// that is on it stays excluded.
void FolderStatusModel::slotSyncNoPendingBigFolders()
{
    for (const auto &info : qAsConst(_folders)) {
        if (info._folder)
            info._folder->journalDb()->setSelectiveSyncList(SyncJournalDb::UndecidedList, QStringList());
    }

    resetFolders();
}

// Lists the folder again so that the newly found one gets a row with its undecided mark. Choices
// not yet applied survive through resetSubs.
void FolderStatusModel::slotNewBigFolder()
{
    auto *f = qobject_cast<Folder *>(sender());
    ASSERT(f);
    const int folderIndex = rootRowOf(f);
    if (folderIndex < 0)
        return;

    _folders[folderIndex].resetSubs(this, index(folderIndex));
    fetchMore(index(folderIndex));
    // Suggested while the listing is still running; the rows appear under the expanded folder when
    // the answer comes.
    emit suggestExpand(index(folderIndex));
    emit dirtyChanged();
}

// Gives slow listings their fetching row. It walks through all recorded listings with a mutable
// iterator because it removes those it has dealt with; younger ones wait for their own check.
void FolderStatusModel::slotShowFetchProgress()
{
    QMutableMapIterator<QPersistentModelIndex, QElapsedTimer> it(_fetchingItems);
    while (it.hasNext()) {
        it.next();
        if (it.value().elapsed() > fetchLabelAfterMsec) {
            const QModelIndex idx = it.key();
            auto *info = infoForIndex(idx);
            // The node may be gone, or its listing finished, by now. The record is removed from
            // the map in either case.
            if (info && info->_fetchingJob) {
                // With a label already there the row count does not change, so no insertion may be
                // announced.
                const bool add = !info->hasLabel();
                if (add)
                    beginInsertRows(idx, 0, 0);
                info->_fetchingLabel = true;
                if (add)
                    endInsertRows();
            }
            it.remove();
        }
    }
}

// Names, locks and the decryption mark are worked out while the rows are built, so a change of
// keys needs new rows.
void FolderStatusModel::e2eInitializationFinished(bool isNewMnemonicGenerated)
{
    Q_UNUSED(isNewMnemonicGenerated);
    for (int i = 0; i < _folders.count(); ++i) {
        const auto idx = index(i);
        _folders[i].resetSubs(this, idx);
        fetchMore(idx);
    }
}

// Returns a node to its unlisted state and announces the removal of its rows. Listings running
// further down are not cancelled; their persistent indexes turn invalid with the rows, and
// listedRecordOf drops their answers.
void FolderStatusModel::SubFolderInfo::resetSubs(FolderStatusModel *model, const QModelIndex &index)
{
    // Unapplied choices survive the rows that are about to go.
    if (model->_dirty && _fetched)
        model->keepChecks(*this);
    // Cleared after keepChecks, which descends into the children only while this is set.
    _fetched = false;
    if (_fetchingJob) {
        // Disconnecting keeps a late answer from reaching the model. The deletion is deferred
        // because slotLscolFinishedWithError calls this while the job is still emitting its
        // signal.
        disconnect(_fetchingJob, nullptr, model, nullptr);
        _fetchingJob->deleteLater();
        _fetchingJob.clear();
    }
    // The node now counts as neither listed nor being listed, so a view reacting to the removal
    // could start a listing in the middle of it; fetchMore refuses while this is set. The earlier
    // value is restored on leaving, which keeps nested use working.
    const QScopedValueRollback<bool> changing(model->_changingRows, true);
    if (hasLabel()) {
        model->beginRemoveRows(index, 0, 0);
        _fetchingLabel = false;
        _hasError = false;
        model->endRemoveRows();
    } else if (!_subs.isEmpty()) {
        model->beginRemoveRows(index, 0, _subs.count() - 1);
        // Destroys the records that indexes below this node point to, so it has to happen inside
        // the announced removal.
        _subs.clear();
        model->endRemoveRows();
    }
}

} // namespace VYC
