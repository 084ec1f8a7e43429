/*
 * Builds a check-box tree of remote folders, one listing per level, and turns the check states
 * back into a black list and a size. setFolderInfo starts the first listing, whose answer creates
 * the root item; expanding an item requests its level, answered by the same slotUpdateDirectories.
 * Items keep their path relative to the tree's root, without trailing slash, in the UserRole of
 * column 0 and their bytes in that of column 1, while black-list entries end in a slash.
 * _inserting keeps check states set during insertion from spreading through the tree. The dialog
 * adds OK and Cancel.
 */
#include "selectivesyncdialog.h"

#include <QDialogButtonBox>
#include <QFileIconProvider>
#include <QHeaderView>
#include <QLabel>
#include <QNetworkReply>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "account.h"
#include "capabilities.h"
#include "configfile.h"
#include "folderman.h"
#include "networkjobs.h"
#include "quarn_exclude.h"
#include "theme.h"
#include "treewidgetbatch.h"
#include "utility.h"
#include "guiutility.h"
#include "xmlnamespaces.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcSelectiveSync, "skarvelin.gui.wizard", QtInfoMsg)

namespace {

class SelectiveSyncTreeViewItem : public QTreeWidgetItem
{
public:
    using QTreeWidgetItem::QTreeWidgetItem;

    // Column 1 shows formatted text, which would sort "10 MB" before "9 MB", so the byte counts in
    // UserRole are compared instead. An item without a stored size compares as 0.
    bool operator<(const QTreeWidgetItem &other) const override
    {
        const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
        if (column == 1)
            return data(1, Qt::UserRole).toLongLong() < other.data(1, Qt::UserRole).toLongLong();
        return QTreeWidgetItem::operator<(other);
    }
};

// A path taken from a listing, relative to the listed root, that may become
// tree items: no empty, "." or ".." part, no backslash and no NUL. The
// listing parser already refuses entries outside the listed folder; this
// is the tree's own check, since its paths become black-list entries.
bool isSafeRelativePath(const QStringList &parts)
{
    for (const auto &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..") || part.contains(QLatin1Char('\\'))
            || part.contains(QChar(0)))
            return false;
    }
    return true;
}

// The trailing slash makes prefix tests and cuts by length end on a folder boundary: with the root
// "/dav/", "/dav/Docs/" leaves "Docs/".
QString davRootPath(const AccountPtr &account)
{
    QString root = account->davUrl().path(QUrl::FullyDecoded);
    if (!root.endsWith(QLatin1Char('/')))
        root.append(QLatin1Char('/'));
    return root;
}

QByteArray vyProperty(const char *name)
{
    return QByteArray(XmlNamespaces::vy) + ':' + name;
}

QByteArray zvProperty(const char *name)
{
    return QByteArray(XmlNamespaces::zv) + ':' + name;
}

} // namespace

SelectiveSyncWidget::SelectiveSyncWidget(AccountPtr account, QWidget *parent)
    : QWidget(parent)
    , _account(account)
    , _folderTree(new QTreeWidget(this))
    , _excludedFiles(new ExcludedFiles(QStringLiteral("/")))
{
    _folderTree->setObjectName(QStringLiteral("selectiveSyncTree"));
    // A child of the tree and not part of the layout, so the text lies over the empty tree. Its
    // size therefore has to be set by hand whenever the text changes.
    _loading = new QLabel(tr("Loading …"), _folderTree);
    _loading->setObjectName(QStringLiteral("selectiveSyncLoadingLabel"));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto *header = new QLabel(this);
    header->setText(tr("Deselect remote folders you do not wish to synchronize."));
    header->setWordWrap(true);
    layout->addWidget(header);

    layout->addWidget(_folderTree);

    connect(_folderTree, &QTreeWidget::itemExpanded, this, &SelectiveSyncWidget::slotItemExpanded);
    connect(_folderTree, &QTreeWidget::itemChanged, this, &SelectiveSyncWidget::slotItemChanged);
    _folderTree->setSortingEnabled(true);
    _folderTree->sortByColumn(0, Qt::AscendingOrder);
    _folderTree->setColumnCount(2);
    _folderTree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    _folderTree->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    _folderTree->header()->setStretchLastSection(true);
    _folderTree->headerItem()->setText(0, tr("Name"));
    _folderTree->headerItem()->setText(1, tr("Size"));

    ConfigFile::setupDefaultExcludeFilePaths(*_excludedFiles);
    _excludedFiles->reloadExcludeFiles();
}

// Defined here because the header only forward-declares ExcludedFiles, and the unique_ptr needs
// the complete type to delete it.
SelectiveSyncWidget::~SelectiveSyncWidget() = default;

QSize SelectiveSyncWidget::sizeHint() const
{
    return QWidget::sizeHint().expandedTo(QSize(600, 600));
}

// The black list is stored before the listing starts, because new items take their first check
// state from it when the answer arrives. One leading slash is dropped: "/Photos" becomes "Photos",
// and "/" becomes empty, which stands for the account's WebDAV root.
void SelectiveSyncWidget::setFolderInfo(const QString &folderPath, const QString &rootName, const QStringList &oldBlackList)
{
    _folderPath = folderPath;
    if (_folderPath.startsWith(QLatin1Char('/')))
        _folderPath.remove(0, 1);
    _rootName = rootName;
    _oldBlackList = oldBlackList;
    refreshFolders();
}

void SelectiveSyncWidget::refreshFolders()
{
    _encryptedPaths.clear();

    auto *job = new LsColJob(_account, _folderPath, this);
    QList<QByteArray> props { QByteArrayLiteral("resourcetype"), vyProperty("size") };
    // Encryption is asked for in this first listing only. What it finds stays in _encryptedPaths
    // and also filters the levels listed later on expansion.
    if (_account->capabilities().clientSideEncryptionAvailable())
        props << zvProperty("is-encrypted");
    job->setProperties(props);
    connect(job, &LsColJob::directoryListingSubfolders, this, &SelectiveSyncWidget::slotUpdateDirectories);
    // Connected for this listing only, so expanding a subfolder does not replace the size of the
    // root's own files.
    connect(job, &LsColJob::directoryListingSubfolders, this, &SelectiveSyncWidget::slotUpdateRootFolderFilesSize);
    connect(job, &LsColJob::finishedWithError, this, &SelectiveSyncWidget::slotLscolFinishedWithError);
    connect(job, &LsColJob::directoryListingIterated, this, &SelectiveSyncWidget::slotGatherEncryptedPaths);
    job->start();

    // This removes the root item too, and a missing root is how slotUpdateDirectories tells a
    // first listing from an expansion.
    _folderTree->clear();
    _rootFilesSize = 0;
    _loading->setText(tr("Loading …"));
    _loading->resize(_loading->sizeHint());
    _loading->show();
    _loading->move(10, _folderTree->header()->height() + 10);
}

void SelectiveSyncWidget::showLoadingText(const QString &text)
{
    _loading->setText(text);
    _loading->resize(_loading->sizeHint());
    _loading->show();
}

// Stores encrypted folders with a closing slash: with the root "/dav/", "/dav/Work/Secret" is kept
// as "Work/Secret/", which "Work/Secret2/" does not match. The WebDAV root itself and paths
// outside it are left out.
void SelectiveSyncWidget::slotGatherEncryptedPaths(const QString &path, const QMap<QString, QString> &properties)
{
    if (properties.value(QStringLiteral("is-encrypted")) != QLatin1String("1"))
        return;
    // Kept relative to the account's WebDAV root, the form every listed
    // entry is compared in below, whatever folder is the tree's root.
    const QString root = davRootPath(_account);
    QString relative = path;
    if (relative.startsWith(root))
        relative = relative.mid(root.size());
    else if (relative + QLatin1Char('/') == root)
        relative.clear();
    else
        return;
    if (!relative.isEmpty())
        _encryptedPaths.append(relative + QLatin1Char('/'));
}

// An entry that is not among the subfolders counts as a file lying directly in the root; entries
// with a negative size add nothing. The sum is kept apart because files get no tree item, and
// estimatedSize adds it at the end.
void SelectiveSyncWidget::slotUpdateRootFolderFilesSize(const QStringList &subfolders)
{
    auto *job = qobject_cast<LsColJob *>(sender());
    if (!job) {
        qCWarning(lcSelectiveSync) << "slotUpdateRootFolderFilesSize must have a valid sender";
        return;
    }
    // A set: with thousands of subfolders a list lookup per entry adds up.
    const QSet<QString> folders(subfolders.cbegin(), subfolders.cend());
    qint64 size = 0;
    for (auto it = job->_extraFolderInfos.cbegin(); it != job->_extraFolderInfos.cend(); ++it) {
        if (folders.contains(it.key()) || it.value().size < 0)
            continue;
        size += it.value().size;
    }
    _rootFilesSize = size;
}

// Handles the first listing as well as expansions. Paths arrive absolute and are cut in two ways:
// with the WebDAV root "/dav/" and the folder "Work", "/dav/Work/Docs/" becomes "Docs/" for the
// tree and "Work/Docs/" for the encryption test.
void SelectiveSyncWidget::slotUpdateDirectories(QStringList list)
{
    auto *job = qobject_cast<LsColJob *>(sender());
    // Check states set below emit itemChanged. The flag makes slotItemChanged ignore them, and the
    // rollback restores it on the early return too.
    const QScopedValueRollback<bool> isInserting(_inserting, true);

    auto *root = static_cast<SelectiveSyncTreeViewItem *>(_folderTree->topLevelItem(0));

    const QString davRoot = davRootPath(_account);
    QString pathToRemove = davRoot;
    if (!_folderPath.isEmpty()) {
        pathToRemove.append(_folderPath);
        pathToRemove.append(QLatin1Char('/'));
    }

    // Every listed entry is a folder on the server: the rules are asked for
    // a directory, so that patterns for folders apply and no local path of
    // the same name is looked at.
    const bool ignoreHidden = FolderMan::instance() && FolderMan::instance()->ignoreHiddenFiles();
    list.erase(std::remove_if(list.begin(), list.end(),
                   [&](const QString &path) {
                       return _excludedFiles->isExcludedRemote(path, pathToRemove, ignoreHidden, ItemTypeDirectory);
                   }),
        list.end());

    // The entry "/" stands for nothing selected. It is replaced by the folders of this listing,
    // for example ["Docs/", "Pics/"], so that from here on the list names folders that can be
    // matched one by one.
    if (_oldBlackList == QStringList(QStringLiteral("/"))) {
        _oldBlackList.clear();
        for (const auto &path : qAsConst(list)) {
            if (!path.startsWith(pathToRemove))
                continue;
            const QString relative = path.mid(pathToRemove.size());
            if (!relative.isEmpty())
                _oldBlackList.append(relative);
        }
    }

    // The listed folder itself can be among the entries, so a single one still means no
    // subfolders. An expansion that finds nothing has a root already and goes on.
    if (!root && list.size() <= 1) {
        showLoadingText(tr("No subfolders currently on the server."));
        return;
    }
    _loading->hide();

    TreeWidgetBatch batch(_folderTree);
    if (!root) {
        root = new SelectiveSyncTreeViewItem(_folderTree);
        root->setText(0, _rootName);
        root->setIcon(0, Theme::instance()->applicationIcon());
        // The empty path marks the root: slotItemExpanded starts no listing for it, although it is
        // expanded by code below.
        root->setData(0, Qt::UserRole, QString());
        root->setCheckState(0, Qt::Checked);
        const qint64 size = job ? job->_extraFolderInfos.value(pathToRemove).size : -1;
        if (size >= 0) {
            root->setText(1, Utility::octetsToString(size));
            root->setData(1, Qt::UserRole, size);
        }
    }

    // No sorting of the entries first: the tree sorts its items itself once
    // the batch ends, so the order of insertion shows nowhere, and a
    // collating sort of thousands of names would cost as much as the
    // insertion.
    for (QString path : qAsConst(list)) {
        const qint64 size = job ? job->_extraFolderInfos.value(path).size : 0;
        if (!path.startsWith(pathToRemove))
            continue;
        const QString davRelative = path.mid(davRoot.size());
        path.remove(0, pathToRemove.size());

        // Hides what lies below an encrypted folder but not the folder itself: "Secret/" is as
        // long as its stored entry and stays, while "Secret/a/" is longer and is dropped.
        const bool insideEncrypted = std::any_of(_encryptedPaths.cbegin(), _encryptedPaths.cend(),
            [&](const QString &encrypted) { return davRelative.size() > encrypted.size() && davRelative.startsWith(encrypted); });
        if (insideEncrypted)
            continue;

        // "Docs/Old/" splits into "Docs", "Old" and an empty part, which is removed. The tree's
        // root folder ends up with no parts and is skipped, as it has its item already.
        QStringList paths = path.split(QLatin1Char('/'));
        if (paths.last().isEmpty())
            paths.removeLast();
        if (paths.isEmpty())
            continue;
        if (!isSafeRelativePath(paths)) {
            qCWarning(lcSelectiveSync) << "Listing entry with an unusable name left out:" << path;
            continue;
        }
        // Black-list entries end in a slash, so the path has to as well for the comparisons in
        // recursiveInsert.
        if (!path.endsWith(QLatin1Char('/')))
            path.append(QLatin1Char('/'));
        recursiveInsert(root, paths, path, size, &batch);
    }

    // Committed before the loop below, which reads the children from the root item and not from
    // the batch.
    batch.commit();

    // Something below the root deselected makes the root partial.
    for (int i = 0; i < root->childCount(); ++i) {
        if (root->child(i)->checkState(0) != Qt::Checked) {
            root->setCheckState(0, Qt::PartiallyChecked);
            break;
        }
    }

    root->setExpanded(true);
}

// Goes down one name per call, creating items that are missing. For "Docs/Old/" the trail is
// ["Docs", "Old"]: an existing "Docs" is reused, "Old" is added below it, and the last call, with
// an empty trail, stores "Docs/Old" in that item. Listing a level again therefore finds its items
// instead of doubling them.
void SelectiveSyncWidget::recursiveInsert(QTreeWidgetItem *parent, QStringList pathTrail, const QString &path, qint64 size, TreeWidgetBatch *batch)
{
    if (pathTrail.isEmpty()) {
        QString withoutSlash = path;
        if (withoutSlash.endsWith(QLatin1Char('/')))
            withoutSlash.chop(1);
        parent->setToolTip(0, Utility::plainToolTip(withoutSlash));
        parent->setData(0, Qt::UserRole, withoutSlash);
        return;
    }

    QTreeWidgetItem *item = batch->child(parent, pathTrail.first());
    if (!item) {
        item = new SelectiveSyncTreeViewItem();
        if (parent->checkState(0) == Qt::Checked || parent->checkState(0) == Qt::PartiallyChecked) {
            item->setCheckState(0, Qt::Checked);
            // With the path "Docs/", an entry "Docs/" unchecks the item, "Docs/Old/" makes it
            // partial, and "Docs2/" does not match because of the slash. After a partial match the
            // search goes on, since a later entry may exclude the folder itself.
            for (const auto &entry : qAsConst(_oldBlackList)) {
                if (entry == path || entry == QLatin1String("/")) {
                    item->setCheckState(0, Qt::Unchecked);
                    break;
                } else if (entry.startsWith(path)) {
                    item->setCheckState(0, Qt::PartiallyChecked);
                }
            }
        } else if (parent->checkState(0) == Qt::Unchecked) {
            // Below an excluded folder everything starts excluded, whatever the old list says.
            item->setCheckState(0, Qt::Unchecked);
        }
        static const QIcon folderIcon = QFileIconProvider().icon(QFileIconProvider::Folder);
        item->setIcon(0, folderIcon);
        item->setText(0, pathTrail.first());
        if (size >= 0) {
            item->setText(1, Utility::octetsToString(size));
            item->setData(1, Qt::UserRole, size);
        }
        // Shows the expand arrow although no children are known yet; expanding the item is what
        // requests them.
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
        batch->add(parent, item);
    }

    pathTrail.removeFirst();
    recursiveInsert(item, pathTrail, path, size, batch);
}

// The stored path is relative to the tree's root, but the job takes one relative to the account's,
// hence the prefix: "Work" and "Docs" give "Work/Docs". Nothing is cached, so each expansion lists
// the folder again.
void SelectiveSyncWidget::slotItemExpanded(QTreeWidgetItem *item)
{
    const QString dir = item->data(0, Qt::UserRole).toString();
    if (dir.isEmpty())
        return;
    QString prefix;
    if (!_folderPath.isEmpty())
        prefix = _folderPath + QLatin1Char('/');
    auto *job = new LsColJob(_account, prefix + dir, this);
    job->setProperties({ QByteArrayLiteral("resourcetype"), vyProperty("size") });
    connect(job, &LsColJob::directoryListingSubfolders, this, &SelectiveSyncWidget::slotUpdateDirectories);
    job->start();
}

// Spreads a check mark up and down by re-entry: setCheckState emits itemChanged, which runs this
// slot for the changed item, and the comparison before a call stops it once the state fits. With A
// and B checked, unchecking A makes their parent partial; checking A again finds no unchecked
// child and makes the parent checked.
void SelectiveSyncWidget::slotItemChanged(QTreeWidgetItem *item, int col)
{
    if (col != 0 || _inserting)
        return;

    if (item->checkState(0) == Qt::Checked) {
        // A parent follows when the last of its children became checked.
        QTreeWidgetItem *parent = item->parent();
        if (parent && parent->checkState(0) != Qt::Checked) {
            bool hasUnchecked = false;
            for (int i = 0; i < parent->childCount(); ++i) {
                if (parent->child(i)->checkState(0) != Qt::Checked) {
                    hasUnchecked = true;
                    break;
                }
            }
            if (!hasUnchecked) {
                parent->setCheckState(0, Qt::Checked);
            } else if (parent->checkState(0) == Qt::Unchecked) {
                // An unchecked parent puts its whole branch on the black list, so it has to become
                // partial once a child is selected.
                parent->setCheckState(0, Qt::PartiallyChecked);
            }
        }
        // Checking a folder selects everything below it.
        for (int i = 0; i < item->childCount(); ++i) {
            if (item->child(i)->checkState(0) != Qt::Checked)
                item->child(i)->setCheckState(0, Qt::Checked);
        }
    }

    if (item->checkState(0) == Qt::Unchecked) {
        QTreeWidgetItem *parent = item->parent();
        // A parent that is itself unchecked is left alone; that is the case while it is clearing
        // its children in the loop below.
        if (parent && parent->checkState(0) == Qt::Checked)
            parent->setCheckState(0, Qt::PartiallyChecked);

        for (int i = 0; i < item->childCount(); ++i) {
            if (item->child(i)->checkState(0) != Qt::Unchecked)
                item->child(i)->setCheckState(0, Qt::Unchecked);
        }

        // Deselecting everything keeps the root itself: it stays partial.
        if (!parent)
            item->setCheckState(0, Qt::PartiallyChecked);
    }

    // Carries the partial state up to the root, one level per re-entry. An ancestor left checked
    // would make createBlackList return nothing for the branch and lose the exclusion.
    if (item->checkState(0) == Qt::PartiallyChecked) {
        QTreeWidgetItem *parent = item->parent();
        if (parent && parent->checkState(0) != Qt::PartiallyChecked)
            parent->setCheckState(0, Qt::PartiallyChecked);
    }
}

// Collects the topmost excluded folders: an unchecked item stands for its whole branch and a
// checked one adds nothing, so only partial items are descended into. With Docs checked, Pics
// unchecked, and Work partial with its child Old unchecked, the result is ["Pics/", "Work/Old/"].
QStringList SelectiveSyncWidget::createBlackList(QTreeWidgetItem *root) const
{
    if (!root)
        root = _folderTree->topLevelItem(0);
    if (!root)
        return {};

    switch (root->checkState(0)) {
    case Qt::Unchecked:
        return { root->data(0, Qt::UserRole).toString() + QLatin1Char('/') };
    case Qt::Checked:
        return {};
    case Qt::PartiallyChecked:
        break;
    }

    QStringList result;
    if (root->childCount()) {
        for (int i = 0; i < root->childCount(); ++i)
            result += createBlackList(root->child(i));
    } else {
        // A folder never expanded has no children yet: what was excluded
        // below it before stays excluded.
        const QString path = root->data(0, Qt::UserRole).toString();
        // The added slash keeps neighbours apart: for "Docs", the entry "Docs/Old/" is kept and
        // "Docs2/" is not. The root's empty path keeps the whole list.
        for (const auto &entry : _oldBlackList) {
            if (path.isEmpty() || entry.startsWith(path + QLatin1Char('/')))
                result += entry;
        }
    }
    return result;
}

// Walks the tree like createBlackList. A partial root with A checked at 300 bytes, B unchecked,
// and 20 bytes of its own files gives 300 + 0 + 20 = 320.
qint64 SelectiveSyncWidget::estimatedSize(QTreeWidgetItem *root) const
{
    if (!root)
        root = _folderTree->topLevelItem(0);
    if (!root)
        return -1;

    switch (root->checkState(0)) {
    case Qt::Unchecked:
        return 0;
    case Qt::Checked:
        return root->data(1, Qt::UserRole).toLongLong();
    case Qt::PartiallyChecked:
        break;
    }

    qint64 result = 0;
    if (root->childCount()) {
        for (int i = 0; i < root->childCount(); ++i) {
            // One branch of unknown size makes the whole sum unknown, so the negative value is
            // passed straight up.
            const auto r = estimatedSize(root->child(i));
            if (r < 0)
                return r;
            result += r;
        }
    } else {
        // Never expanded: nothing is known about the size of this branch.
        return -1;
    }
    // Reached only by a partial root; a checked one has already returned its stored size above.
    if (!root->parent())
        result += _rootFilesSize;
    return result;
}

// A remote folder that does not exist is shown as having no subfolders and not as an error.
void SelectiveSyncWidget::slotLscolFinishedWithError(QNetworkReply *r)
{
    if (r->error() == QNetworkReply::ContentNotFoundError)
        showLoadingText(tr("No subfolders currently on the server."));
    else
        showLoadingText(tr("An error occurred while loading the list of sub folders."));
}

SelectiveSyncDialog::SelectiveSyncDialog(AccountPtr account, const QString &folder, const QStringList &blacklist,
    QWidget *parent, Qt::WindowFlags f)
    : QDialog(parent, f)
{
    // This creates _selectiveSync, so it has to run before setFolderInfo. The folder's path also
    // serves as the label of the root item.
    init(account);
    _selectiveSync->setFolderInfo(folder, folder, blacklist);
}

void SelectiveSyncDialog::init(const AccountPtr &account)
{
    setObjectName(QStringLiteral("SelectiveSyncDialog"));
    setWindowTitle(tr("Choose What to Sync"));
    auto *layout = new QVBoxLayout(this);
    _selectiveSync = new SelectiveSyncWidget(account, this);
    layout->addWidget(_selectiveSync);
    auto *buttonBox = new QDialogButtonBox(Qt::Horizontal);
    _okButton = buttonBox->addButton(QDialogButtonBox::Ok);
    connect(_okButton, &QPushButton::clicked, this, &SelectiveSyncDialog::accept);
    QPushButton *button = buttonBox->addButton(QDialogButtonBox::Cancel);
    connect(button, &QAbstractButton::clicked, this, &QDialog::reject);
    layout->addWidget(buttonBox);
}

// Reads the live tree, so it can be called after the dialog has closed, as long as the dialog
// object exists.
QStringList SelectiveSyncDialog::createBlackList() const
{
    return _selectiveSync->createBlackList();
}

QStringList SelectiveSyncDialog::oldBlackList() const
{
    return _selectiveSync->oldBlackList();
}

qint64 SelectiveSyncDialog::estimatedSize()
{
    return _selectiveSync->estimatedSize();
}

} // namespace VYC
