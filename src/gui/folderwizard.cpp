/*
 * Collects what is needed to sync one more folder: a local path, a path on the server, and either
 * a list of excluded subfolders or virtual files. The pages hand values on through the wizard, as
 * the field "sourceFolder" and the properties "targetPath", "selectiveSyncBlackList" and
 * "useVirtualFiles". The remote page fills its tree from asynchronous listing jobs, and its
 * isComplete() stores "targetPath" as a side effect, which the last page reads when it is entered.
 * Tree items keep their server path without a leading slash, except "/" for the root.
 */
#include "folderwizard.h"
#include "ui_folderwizardsourcepage.h"
#include "ui_folderwizardtargetpage.h"

#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

#include "account.h"
#include "capabilities.h"
#include "creds/abstractcredentials.h"
#include "fernwoldwizard.h"
#include "folderman.h"
#include "networkjobs.h"
#include "selectivesyncdialog.h"
#include "platform/systeminfo.h"
#include "theme.h"
#include "treewidgetbatch.h"
#include "utility.h"
#include "guiutility.h"
#include "vfs.h"
#include "xmlnamespaces.h"

namespace VYC {

namespace {

// Fully decoded, because listing entries are compared with this path as plain text and have it cut
// off their front; a percent-encoded root would not match a decoded entry.
QString davRootOf(const AccountPtr &account)
{
    return account->davUrl().path(QUrl::FullyDecoded);
}

// The account's URL with the login's user: the form the folder manager
// compares folders of accounts in.
QUrl serverUrlWithUser(const AccountPtr &account)
{
    QUrl url = account->url();
    if (account->credentials())
        url.setUserName(account->credentials()->user());
    return url;
}

// Parts of a listed path that may become tree items: none empty, ".",
// "..", and none holding a backslash or NUL.
bool partsAreSafe(const QStringList &parts)
{
    // An empty list passes, which lets the entry of the account's root through; recursiveInsert()
    // then adds nothing for it. A doubled slash shows up as an empty part: "a//b" splits into "a",
    // "" and "b".
    for (const auto &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..") || part.contains(QLatin1Char('\\'))
            || part.contains(QChar(0)))
            return false;
    }
    return true;
}

} // namespace

// The count picks the form: no warning gives an empty string, which showWarn() takes as the order
// to hide its frame, one gives a single line and more give a bullet list. The texts go into the
// markup as they are, so escaping is up to the caller, as in the remote page's isComplete().
QString FormatWarningsWizardPage::formatWarnings(const QStringList &warnings) const
{
    QString ret;
    if (warnings.count() == 1) {
        ret = tr("<b>Warning:</b> %1").arg(warnings.first());
    } else if (warnings.count() > 1) {
        ret = tr("<b>Warning:</b>") + QStringLiteral(" <ul>");
        for (const auto &warning : warnings)
            ret += QStringLiteral("<li>%1</li>").arg(warning);
        ret += QStringLiteral("</ul>");
    }
    return ret;
}

// ---------------------------------------------------------------------------
// Local folder

FolderWizardLocalPath::FolderWizardLocalPath(const AccountPtr &account)
    : FormatWarningsWizardPage()
    , _ui(new ::Ui::FolderWizardSourcePage)
    , _account(account)
{
    _ui->setupUi(this);
    // The asterisk marks the field as mandatory, which makes Qt ask isComplete() again when the
    // text changes. Other pages read the field by its name without the asterisk.
    registerField(QStringLiteral("sourceFolder*"), _ui->localFolderLineEdit);
    connect(_ui->localFolderChooseBtn, &QAbstractButton::clicked, this, &FolderWizardLocalPath::slotChooseLocalFolder);
    _ui->localFolderChooseBtn->setToolTip(tr("Click to select a local folder to sync."));

    const QString defaultPath = QDir::homePath() + QLatin1Char('/') + Theme::instance()->appName();
    QString goodPath = defaultPath;
    // Without a folder manager the default path in the home folder is offered unchanged.
    if (auto *folderMan = FolderMan::instance())
        goodPath = folderMan->findGoodPathForNewSyncFolder(defaultPath, serverUrl(), FolderMan::RequireFreshPath);
    _ui->localFolderLineEdit->setText(QDir::toNativeSeparators(goodPath));
    _ui->localFolderLineEdit->setToolTip(tr("Enter the path to the local folder."));

    _ui->warnLabel->setTextFormat(Qt::RichText);
    _ui->warnLabel->hide();

    changeStyle();
}

// Defined here and not in the header, because the unique_ptr needs the complete Ui type to delete
// it and the header only forward-declares that type.
FolderWizardLocalPath::~FolderWizardLocalPath() = default;

QUrl FolderWizardLocalPath::serverUrl() const
{
    return serverUrlWithUser(_account);
}

void FolderWizardLocalPath::initializePage()
{
    _ui->warnLabel->hide();
}

void FolderWizardLocalPath::cleanupPage()
{
    _ui->warnLabel->hide();
}

// Besides answering Qt, this updates the warning label, so the message follows the typed path. An
// empty error text from the folder manager means the path is usable; with no folder manager the
// path is accepted unchecked.
bool FolderWizardLocalPath::isComplete() const
{
    QString errorStr;
    if (auto *folderMan = FolderMan::instance()) {
        // The line edit shows native separators, while the check gets forward slashes, so the
        // conversion made when the text was set is undone here.
        errorStr = folderMan->checkPathValidityForNewFolder(QDir::fromNativeSeparators(_ui->localFolderLineEdit->text()), serverUrl())
                       .second;
    }
    const bool isOk = errorStr.isEmpty();
    QStringList warnStrings;
    if (!isOk)
        warnStrings << errorStr;

    _ui->warnLabel->setWordWrap(true);
    if (isOk) {
        _ui->warnLabel->hide();
        _ui->warnLabel->clear();
    } else {
        _ui->warnLabel->show();
        _ui->warnLabel->setText(formatWarnings(warnStrings));
    }
    return isOk;
}

void FolderWizardLocalPath::slotChooseLocalFolder()
{
    QString sf = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    // Lists only real subfolders, sorted by name; symbolic links are left out, so the start folder
    // is not one that leads elsewhere.
    const QDir d(sf, QString(), QDir::Name | QDir::DirsFirst, QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    const QStringList dirs = d.entryList();
    // The chooser opens inside the home folder, at its first subfolder.
    if (!dirs.isEmpty())
        sf += QLatin1Char('/') + dirs.first();

    const QString dir = QFileDialog::getExistingDirectory(this, tr("Select the source folder"), sf, QFileDialog::ShowDirsOnly);
    // A cancelled chooser returns an empty string, and the path entered before stays.
    if (!dir.isEmpty())
        _ui->localFolderLineEdit->setText(QDir::toNativeSeparators(dir));
    emit completeChanged();
}

// The warning colour is computed from the palette and does not follow a theme switch by itself.
// Recolouring changes the label's palette, not the page's, so it does not bring this handler back
// in a loop.
void FolderWizardLocalPath::changeEvent(QEvent *e)
{
    switch (e->type()) {
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::ThemeChange:
        changeStyle();
        break;
    default:
        break;
    }
    FormatWarningsWizardPage::changeEvent(e);
}

// Chooses a dark or a pale yellow by the brightness of the application's base colour, to keep the
// warning text readable in both kinds of theme. Only the window brush of a copied palette is
// replaced; the label's other colours stay.
void FolderWizardLocalPath::changeStyle()
{
    const auto warnYellow = Theme::isDarkColor(QGuiApplication::palette().base().color()) ? QColor(63, 63, 0) : QColor(255, 255, 192);
    auto modifiedPalette = _ui->warnLabel->palette();
    modifiedPalette.setBrush(QPalette::All, QPalette::Window, QBrush(warnYellow, Qt::SolidPattern));
    _ui->warnLabel->setPalette(modifiedPalette);
}

// ---------------------------------------------------------------------------
// Remote folder

FolderWizardRemotePath::FolderWizardRemotePath(const AccountPtr &account)
    : FormatWarningsWizardPage()
    , _ui(new ::Ui::FolderWizardTargetPage)
    , _account(account)
{
    _ui->setupUi(this);
    _ui->warnFrame->hide();

    _ui->folderTreeWidget->setSortingEnabled(true);
    _ui->folderTreeWidget->sortByColumn(0, Qt::AscendingOrder);

    connect(_ui->addFolderButton, &QAbstractButton::clicked, this, &FolderWizardRemotePath::slotAddRemoteFolder);
    connect(_ui->refreshButton, &QAbstractButton::clicked, this, &FolderWizardRemotePath::slotRefreshFolders);
    connect(_ui->folderTreeWidget, &QTreeWidget::itemExpanded, this, &FolderWizardRemotePath::slotItemExpanded);
    connect(_ui->folderTreeWidget, &QTreeWidget::currentItemChanged, this, &FolderWizardRemotePath::slotCurrentItemChanged);
    // textEdited reports the user's typing but not setText(), so the path that
    // slotCurrentItemChanged() writes into the entry does not come back as an edit.
    connect(_ui->folderEntry, &QLineEdit::textEdited, this, &FolderWizardRemotePath::slotFolderEntryEdited);

    // Starting a running timer begins its 500 ms anew, so a burst of keystrokes ends in a single
    // listing.
    _lscolTimer.setInterval(500);
    _lscolTimer.setSingleShot(true);
    connect(&_lscolTimer, &QTimer::timeout, this, &FolderWizardRemotePath::slotLsColFolderEntry);

    // The column is as wide as its longest entry instead of being stretched to the view, which
    // lets deep or long names be scrolled to.
    _ui->folderTreeWidget->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    _ui->folderTreeWidget->header()->setStretchLastSection(false);
}

FolderWizardRemotePath::~FolderWizardRemotePath() = default;

// Asks for a name and shows the current folder as the place for it. The path shown is for the
// label alone: slotCreateRemoteFolder() reads the current item again once the name is confirmed.
void FolderWizardRemotePath::slotAddRemoteFolder()
{
    QTreeWidgetItem *current = _ui->folderTreeWidget->currentItem();

    QString parent(QLatin1Char('/'));
    if (current)
        parent = current->data(0, Qt::UserRole).toString();

    auto *dlg = new QInputDialog(this);
    dlg->setObjectName(QStringLiteral("createRemoteFolderDialog"));
    dlg->setWindowTitle(tr("Create Remote Folder"));
    dlg->setLabelText(tr("Enter the name of the new folder to be created below \"%1\":").arg(parent));
    // The folder's name comes from the server: shown as it is, never as markup.
    for (auto *label : dlg->findChildren<QLabel *>())
        label->setTextFormat(Qt::PlainText);
    // With a slot taking a QString, open() connects the signal that carries the accepted text, so
    // cancelling creates nothing. The call returns at once; the dialog deletes itself on closing.
    dlg->open(this, SLOT(slotCreateRemoteFolder(QString)));
    dlg->setAttribute(Qt::WA_DeleteOnClose);
}

void FolderWizardRemotePath::slotCreateRemoteFolder(const QString &folder)
{
    if (folder.isEmpty())
        return;

    QTreeWidgetItem *current = _ui->folderTreeWidget->currentItem();
    QString fullPath;
    // The root stores "/", which would give "//Music", so it is treated like having no selection:
    // "Music" becomes "/Music". Below an item holding "Photos", the name "2024" becomes
    // "Photos/2024".
    if (current && current != _ui->folderTreeWidget->topLevelItem(0))
        fullPath = current->data(0, Qt::UserRole).toString();
    fullPath += QLatin1Char('/') + folder;

    auto *job = new MkColJob(_account, fullPath, this);
    connect(job, &MkColJob::finishedWithoutError, this, &FolderWizardRemotePath::slotCreateRemoteFolderFinished);
    connect(job, &AbstractNetworkJob::networkError, this, &FolderWizardRemotePath::slotHandleMkdirNetworkError);
    job->start();
}

void FolderWizardRemotePath::slotCreateRemoteFolderFinished()
{
    qCDebug(lcWizard) << "webdav mkdir request finished";
    showWarn(tr("Folder was successfully created on %1.").arg(Theme::instance()->appNameGUI()));
    // The refresh empties the entry, so the new path has to be set after it. setText() does not
    // count as typing, hence the direct call that lists the path and selects it. Both listings are
    // then under way, and either may arrive first, because slotUpdateDirectories() creates the
    // root if needed and adds to what is there.
    slotRefreshFolders();
    // The cast relies on this slot being called through a signal of a MkColJob; called directly,
    // sender() would be null.
    _ui->folderEntry->setText(static_cast<MkColJob *>(sender())->path());
    slotLsColFolderEntry();
}

void FolderWizardRemotePath::slotHandleMkdirNetworkError(QNetworkReply *reply)
{
    qCWarning(lcWizard) << "webdav mkdir request failed:" << reply->error();
    // The credentials judge from the reply whether the login is still good, which separates an
    // expired login from a folder the server refused to create.
    if (!_account->credentials()->stillValid(reply)) {
        showWarn(tr("Authentication failed accessing %1").arg(Theme::instance()->appNameGUI()));
    } else {
        showWarn(tr("Failed to create the folder on %1. Please check manually.").arg(Theme::instance()->appNameGUI()));
    }
}

void FolderWizardRemotePath::slotHandleLsColNetworkError(QNetworkReply *reply)
{
    // A path typed half-way is missing on the server: no message for it.
    // With no item current, Next stays disabled, which says enough.
    const int httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An empty text hides the frame, so an earlier message does not stay beside a path still being
    // typed.
    if (httpCode == 404) {
        showWarn(QString());
    } else {
        // The job can read a more exact message out of the reply's body. The text is escaped
        // because the label also displays markup.
        auto *job = qobject_cast<LsColJob *>(sender());
        showWarn(tr("Failed to list a folder. Error: %1").arg(Utility::escape(job ? job->errorStringParsingBody() : reply->errorString())));
    }
}

// Walks down one path, creating the items that are missing. The trail is passed by value and loses
// its first part with each step, so the recursion ends after as many calls as there are parts. For
// "Photos/2024" the first step finds or makes "Photos" under the root, the second "2024" with the
// stored path "Photos/2024".
void FolderWizardRemotePath::recursiveInsert(QTreeWidgetItem *parent, QStringList pathTrail, const QString &path, TreeWidgetBatch *batch)
{
    if (pathTrail.isEmpty())
        return;

    const QString parentPath = parent->data(0, Qt::UserRole).toString();
    const QString folderName = pathTrail.first();
    QString folderPath;
    // A child of the root gets its bare name, without a slash in front; _encryptedPaths holds the
    // same form, so the two can be compared directly.
    if (parentPath == QLatin1String("/"))
        folderPath = folderName;
    else
        folderPath = parentPath + QLatin1Char('/') + folderName;

    // An item already there is reused, so listing a folder again adds no duplicates and keeps its
    // subtree.
    QTreeWidgetItem *item = batch->child(parent, folderName);
    if (!item) {
        item = new QTreeWidgetItem();
        static const QIcon folderIcon = QFileIconProvider().icon(QFileIconProvider::Folder);
        item->setIcon(0, folderIcon);
        item->setText(0, folderName);
        item->setData(0, Qt::UserRole, folderPath);
        item->setToolTip(0, Utility::plainToolTip(folderPath));
        // Shows the expand arrow before any child is known; opening the item is what makes
        // slotItemExpanded() ask for its children.
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
        batch->add(parent, item);
    }

    pathTrail.removeFirst();
    recursiveInsert(item, pathTrail, path, batch);
}

// Selects the item for a path if the tree has already loaded it, and returns false otherwise,
// which the typing slot takes as a reason to list the path. One slash at either end is ignored:
// "/Photos/2024/" looks for "Photos", then "2024" below it, while "" and "/" mean the root. Names
// have to match exactly, including case.
bool FolderWizardRemotePath::selectByPath(QString path)
{
    if (path.startsWith(QLatin1Char('/')))
        path = path.mid(1);
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);

    QTreeWidgetItem *it = _ui->folderTreeWidget->topLevelItem(0);
    if (!path.isEmpty()) {
        const QStringList pathTrail = path.split(QLatin1Char('/'));
        for (const auto &part : pathTrail) {
            if (!it)
                return false;
            QTreeWidgetItem *found = nullptr;
            for (int i = 0; i < it->childCount(); ++i) {
                if (it->child(i)->text(0) == part) {
                    found = it->child(i);
                    break;
                }
            }
            // A part not found leaves a null pointer, which the next round or the check after the
            // loop turns into false.
            it = found;
        }
    }
    if (!it)
        return false;

    // A change of the current item runs slotCurrentItemChanged(), which writes the item's path
    // into the entry and updates the Next button.
    _ui->folderTreeWidget->setCurrentItem(it);
    _ui->folderTreeWidget->scrollToItem(it);
    return true;
}

// Merges a listing into the tree, whichever level it came from. The root is made here on demand,
// because a refresh empties the whole tree.
void FolderWizardRemotePath::slotUpdateDirectories(const QStringList &list)
{
    const QString webdavFolder = davRootOf(_account);

    QTreeWidgetItem *root = _ui->folderTreeWidget->topLevelItem(0);
    if (!root) {
        root = new QTreeWidgetItem(_ui->folderTreeWidget);
        root->setText(0, Theme::instance()->appNameGUI());
        root->setIcon(0, Theme::instance()->applicationIcon());
        root->setToolTip(0, tr("Choose this to sync the entire account"));
        root->setData(0, Qt::UserRole, QStringLiteral("/"));
    }

    // The tree sorts its items itself once the batch ends: the entries are
    // not sorted first (see SelectiveSyncWidget::slotUpdateDirectories).
    TreeWidgetBatch batch(_ui->folderTreeWidget);
    for (QString path : list) {
        // Entries outside the account's root are skipped; what is left after the cut is relative
        // to the root.
        if (!path.startsWith(webdavFolder))
            continue;
        path.remove(0, webdavFolder.size());

        // Nothing below an end-to-end encrypted folder is offered.
        const bool insideEncrypted = std::any_of(_encryptedPaths.cbegin(), _encryptedPaths.cend(), [&path](const QString &encrypted) {
            // With "Secret" recorded, "Secret/" has 7 characters, not more than 6 + 1, so the
            // encrypted folder itself stays on offer, while "Secret/a" with 8 is dropped. The
            // slash in the prefix keeps a neighbour such as "Secret2/a".
            return path.size() > encrypted.size() + 1 && path.startsWith(encrypted + QLatin1Char('/'));
        });
        if (insideEncrypted)
            continue;

        // A trailing slash yields an empty last part that is not a name: "Photos/" splits into
        // "Photos" and "". The root's own entry is an empty string and ends up with no parts.
        QStringList paths = path.split(QLatin1Char('/'));
        if (!paths.isEmpty() && paths.last().isEmpty())
            paths.removeLast();
        if (!partsAreSafe(paths)) {
            qCWarning(lcWizard) << "Listing entry with an unusable name left out:" << path;
            continue;
        }
        recursiveInsert(root, paths, path, &batch);
    }
    // The new items have to be in the tree before the root is opened. Opening it may emit
    // itemExpanded and so request a listing; once it is open, setting it again changes nothing and
    // the chain ends.
    batch.commit();
    root->setExpanded(true);
}

// Remembers folders marked as encrypted, relative to the account's root and without a leading
// slash. slotUpdateDirectories() uses them to hide subfolders, slotCurrentItemChanged() to disable
// the button for new folders.
void FolderWizardRemotePath::slotGatherEncryptedPaths(const QString &path, const QMap<QString, QString> &properties)
{
    if (properties.value(QStringLiteral("is-encrypted")) != QLatin1String("1"))
        return;
    QString webdavFolder = davRootOf(_account);
    // The closing slash makes the prefix end at a whole path part, so a sibling whose name merely
    // begins like the root's does not match.
    if (!webdavFolder.endsWith(QLatin1Char('/')))
        webdavFolder.append(QLatin1Char('/'));
    if (!path.startsWith(webdavFolder))
        return;
    const QString relative = path.mid(webdavFolder.size());
    // The root would leave an empty string, which names no folder below it.
    if (!relative.isEmpty())
        _encryptedPaths.append(relative);
}

void FolderWizardRemotePath::slotRefreshFolders()
{
    // The old records go before the new listing can add its own. The job's answer is handled later
    // from the event loop, when the tree is already empty.
    _encryptedPaths.clear();
    runLsColJob(QStringLiteral("/"));
    _ui->folderTreeWidget->clear();
    _ui->folderEntry->clear();
}

// Each opening asks the server again; the answer is merged with the children already shown.
void FolderWizardRemotePath::slotItemExpanded(QTreeWidgetItem *item)
{
    const QString dir = item->data(0, Qt::UserRole).toString();
    runLsColJob(dir);
}

void FolderWizardRemotePath::slotCurrentItemChanged(QTreeWidgetItem *item)
{
    // The item is null when the selection was dropped, for instance by typing an unknown path.
    // Then the entry keeps its text and just the Next button is updated.
    if (item) {
        QString dir = item->data(0, Qt::UserRole).toString();

        // Folders cannot be created inside end-to-end encrypted ones here.
        _ui->addFolderButton->setEnabled(!_encryptedPaths.contains(dir));

        // Done after the lookup above, because the encrypted paths carry no leading slash.
        if (!dir.startsWith(QLatin1Char('/')))
            dir.prepend(QLatin1Char('/'));
        _ui->folderEntry->setText(dir);
    }

    emit completeChanged();
}

void FolderWizardRemotePath::slotFolderEntryEdited(const QString &text)
{
    // A path already in the tree needs no request, so a listing still waiting for an earlier text
    // is cancelled.
    if (selectByPath(text)) {
        _lscolTimer.stop();
        return;
    }

    // Listed only once the typing paused.
    _ui->folderTreeWidget->setCurrentItem(nullptr);
    _lscolTimer.start();
}

// Runs when the typing timer fires and directly after a folder was created.
void FolderWizardRemotePath::slotLsColFolderEntry()
{
    QString path = _ui->folderEntry->text();
    if (path.startsWith(QLatin1Char('/')))
        path = path.mid(1);

    // The job is already started and connected to the usual slots. Replacing the connections works
    // because no answer is handled before control returns to the event loop.
    LsColJob *job = runLsColJob(path);
    // A typed path lists only that folder and selects it; it records no
    // encrypted folders.
    disconnect(job, nullptr, this, nullptr);
    connect(job, &LsColJob::finishedWithError, this, &FolderWizardRemotePath::slotHandleLsColNetworkError);
    connect(job, &LsColJob::directoryListingSubfolders, this, &FolderWizardRemotePath::slotTypedPathFound);
}

void FolderWizardRemotePath::slotTypedPathFound(const QStringList &subpaths)
{
    // The items have to exist before they can be selected. The entry is read anew, so if the user
    // typed on meanwhile, the selection goes by the present text.
    slotUpdateDirectories(subpaths);
    selectByPath(_ui->folderEntry->text());
}

// Starts a listing and returns the running job so that a caller can change its connections. The
// page is the job's parent, so no job outlives it.
LsColJob *FolderWizardRemotePath::runLsColJob(const QString &path)
{
    auto *job = new LsColJob(_account, path, this);
    auto props = QList<QByteArray>() << "resourcetype";
    // The encryption flag is requested only from servers that announce the feature; without it no
    // path is recorded as encrypted.
    if (_account->capabilities().clientSideEncryptionAvailable())
        props << QByteArray(XmlNamespaces::zv) + ":is-encrypted";
    job->setProperties(props);
    connect(job, &LsColJob::directoryListingSubfolders, this, &FolderWizardRemotePath::slotUpdateDirectories);
    connect(job, &LsColJob::finishedWithError, this, &FolderWizardRemotePath::slotHandleLsColNetworkError);
    connect(job, &LsColJob::directoryListingIterated, this, &FolderWizardRemotePath::slotGatherEncryptedPaths);
    job->start();
    return job;
}

// Next is available as soon as an item is current; overlaps with folders already synced are shown
// as warnings but do not block. Each call also stores the choice for the last page and replaces
// the message shown so far.
bool FolderWizardRemotePath::isComplete() const
{
    if (!_ui->folderTreeWidget->currentItem())
        return false;

    QStringList warnStrings;
    QString dir = _ui->folderTreeWidget->currentItem()->data(0, Qt::UserRole).toString();
    if (!dir.startsWith(QLatin1Char('/')))
        dir.prepend(QLatin1Char('/'));
    wizard()->setProperty("targetPath", dir);

    if (auto *folderMan = FolderMan::instance()) {
        const Folder::Map &map = folderMan->map();
        for (auto *f : map) {
            // Folders of other accounts may have the same paths without overlapping.
            if (!f->accountState() || f->accountState()->account() != _account)
                continue;
            const QString curDir = f->remotePathTrailingSlash();
            // The slash at the end of curDir prevents matches inside a name: "/Photos2" does not
            // start with "/Photos/". For the choice "/Photos" and a synced "/Photos/2024/", the
            // first two tests fail and the third finds a subfolder. The root already ends in a
            // slash and gets no second one.
            if (QDir::cleanPath(dir) == QDir::cleanPath(curDir)) {
                warnStrings.append(tr("This folder is already being synced."));
            } else if (dir.startsWith(curDir)) {
                warnStrings.append(tr("You are already syncing <i>%1</i>, which is a parent folder of <i>%2</i>.")
                                       .arg(Utility::escape(curDir), Utility::escape(dir)));
            } else if (curDir.startsWith(dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/'))) {
                warnStrings.append(tr("You are already syncing <i>%1</i>, which is a subfolder of <i>%2</i>.")
                                       .arg(Utility::escape(curDir), Utility::escape(dir)));
            }
        }
    }

    showWarn(formatWarnings(warnStrings));
    return true;
}

void FolderWizardRemotePath::cleanupPage()
{
    showWarn();
}

void FolderWizardRemotePath::initializePage()
{
    showWarn();
    slotRefreshFolders();
}

void FolderWizardRemotePath::showWarn(const QString &msg) const
{
    if (msg.isEmpty()) {
        _ui->warnFrame->hide();
    } else {
        _ui->warnFrame->show();
        _ui->warnLabel->setText(msg);
    }
}

// ---------------------------------------------------------------------------
// Selective sync or virtual files

FolderWizardSelectiveSync::FolderWizardSelectiveSync(const AccountPtr &account)
{
    auto *layout = new QVBoxLayout(this);
    _selectiveSync = new SelectiveSyncWidget(account, this);
    layout->addWidget(_selectiveSync);

    // The check box exists only if the theme offers it and the system has some mode for virtual
    // files; otherwise the pointer stays null, which the other methods test for.
    if (Theme::instance()->showVirtualFilesOption() && bestAvailableVfsMode() != Vfs::Off) {
        _virtualFilesCheckBox = new QCheckBox(virtualFilesText());
        _virtualFilesCheckBox->setObjectName(QStringLiteral("virtualFilesCheckBox"));
        // clicked comes from the user alone, so setting the box in code asks no question.
        // stateChanged follows both, which keeps the folder tree disabled while the box is ticked.
        connect(_virtualFilesCheckBox, &QCheckBox::clicked, this, &FolderWizardSelectiveSync::virtualFilesCheckboxClicked);
        connect(_virtualFilesCheckBox, &QCheckBox::stateChanged, this,
            [this](int state) { _selectiveSync->setEnabled(state == Qt::Unchecked); });
        // Set after the connections, so that a box ticked from the start disables the tree as
        // well.
        _virtualFilesCheckBox->setChecked(bestAvailableVfsMode() == Vfs::WindowsCfApi);
        layout->addWidget(_virtualFilesCheckBox);
    }
}

FolderWizardSelectiveSync::~FolderWizardSelectiveSync() = default;

QString FolderWizardSelectiveSync::virtualFilesText() const
{
    return tr("Use virtual files instead of downloading content immediately %1")
        .arg(bestAvailableVfsMode() == Vfs::WindowsCfApi ? QString() : tr("(experimental)"));
}

// Prepares the page for the chosen paths, and again on re-entry after they changed. "/Photos/2024"
// is passed on as "Photos/2024" with the alias "2024"; the root leaves an empty name and gets the
// application's name.
void FolderWizardSelectiveSync::initializePage()
{
    QString targetPath = wizard()->property("targetPath").toString();
    if (targetPath.startsWith(QLatin1Char('/')))
        targetPath = targetPath.mid(1);
    QString alias = QFileInfo(targetPath).fileName();
    if (alias.isEmpty())
        alias = Theme::instance()->appName();
    QStringList initBlacklist;
    // "/" deselects everything to begin with.
    if (Theme::instance()->wizardSelectiveSyncDefaultNothing())
        initBlacklist = QStringList(QStringLiteral("/"));
    _selectiveSync->setFolderInfo(targetPath, alias, initBlacklist);

    if (_virtualFilesCheckBox) {
        // A drive root cannot hold virtual files.
        if (Utility::isPathWindowsDrivePartitionRoot(wizard()->field(QStringLiteral("sourceFolder")).toString())) {
            _virtualFilesCheckBox->setChecked(false);
            _virtualFilesCheckBox->setEnabled(false);
            _virtualFilesCheckBox->setText(tr("Virtual files are not supported for Windows partition roots as local folder. "
                                              "Please choose a valid subfolder under drive letter."));
        } else {
            _virtualFilesCheckBox->setChecked(bestAvailableVfsMode() == Vfs::WindowsCfApi);
            _virtualFilesCheckBox->setEnabled(true);
            _virtualFilesCheckBox->setText(virtualFilesText());

            // Comes after the default so that it wins: the box ends up ticked and locked, and no
            // question is asked because no click took place.
            if (Theme::instance()->enforceVirtualFilesSyncFolder()) {
                _virtualFilesCheckBox->setChecked(true);
                _virtualFilesCheckBox->setDisabled(true);
            }
        }
    }

    QWizardPage::initializePage();
}

// Stores the result for the caller of the wizard. Returning false keeps the page open, here when
// the chosen local folder cannot hold virtual files; the message box is opened without waiting for
// it.
bool FolderWizardSelectiveSync::validatePage()
{
    const bool useVirtualFiles = _virtualFilesCheckBox && _virtualFilesCheckBox->isChecked();
    if (useVirtualFiles) {
        const auto availability = Vfs::checkAvailability(wizard()->field(QStringLiteral("sourceFolder")).toString());
        if (!availability) {
            auto *msg = new QMessageBox(QMessageBox::Warning, tr("Virtual files are not available for the selected folder"),
                availability.error(), QMessageBox::Ok, this);
            msg->setObjectName(QStringLiteral("virtualFilesUnavailableBox"));
            msg->setAttribute(Qt::WA_DeleteOnClose);
            msg->open();
            return false;
        }
    }
    // An invalid QVariant removes the property, so a list stored by an earlier attempt does not
    // remain when virtual files are chosen.
    wizard()->setProperty("selectiveSyncBlackList", useVirtualFiles ? QVariant() : QVariant(_selectiveSync->createBlackList()));
    wizard()->setProperty("useVirtualFiles", QVariant(useVirtualFiles));
    return true;
}

void FolderWizardSelectiveSync::cleanupPage()
{
    const QString targetPath = wizard()->property("targetPath").toString();
    QString alias = QFileInfo(targetPath).fileName();
    if (alias.isEmpty())
        alias = Theme::instance()->appName();
    _selectiveSync->setFolderInfo(targetPath, alias);
    QWizardPage::cleanupPage();
}

void FolderWizardSelectiveSync::virtualFilesCheckboxClicked()
{
    // The click has already changed the check state: ask for confirmation
    // only when the box was ticked.
    if (_virtualFilesCheckBox->isChecked()) {
        // The answer arrives through the callback. A refusal unticks the box, and its stateChanged
        // signal enables the folder tree again.
        FernwoldWizard::askExperimentalVirtualFilesFeature(this, [this](bool enable) {
            if (!enable)
                _virtualFilesCheckBox->setChecked(false);
        });
    }
}

// ---------------------------------------------------------------------------
// The wizard

FolderWizard::FolderWizard(AccountPtr account, QWidget *parent)
    : QWizard(parent)
    , _folderWizardSourcePage(new FolderWizardLocalPath(account))
    , _folderWizardSelectiveSyncPage(new FolderWizardSelectiveSync(account))
{
    setObjectName(QStringLiteral("FolderWizard"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setPage(Page_Source, _folderWizardSourcePage);
    _folderWizardSourcePage->installEventFilter(this);
    // With a single sync folder the remote page is not added, and the wizard goes from the source
    // page to the next higher id. "targetPath" then stays unset and is read as an empty string,
    // meaning the root.
    if (!Theme::instance()->singleSyncFolder()) {
        _folderWizardTargetPage = new FolderWizardRemotePath(account);
        setPage(Page_Target, _folderWizardTargetPage);
        _folderWizardTargetPage->installEventFilter(this);
    }
    setPage(Page_SelectiveSync, _folderWizardSelectiveSyncPage);

    setWindowTitle(tr("Add Folder Sync Connection"));
    setOptions(QWizard::CancelButtonOnLeft);
    setButtonText(QWizard::FinishButton, tr("Add Sync Connection"));
}

FolderWizard::~FolderWizard() = default;

bool FolderWizard::eventFilter(QObject *watched, QEvent *event)
{
    // The zero timer puts the new layout off until the current event is finished. The event itself
    // is passed on and not consumed.
    if (event->type() == QEvent::LayoutRequest) {
        // Setting the title format again makes the wizard lay itself out
        // anew, so a page whose warning grew is not clipped.
        QTimer::singleShot(0, this, [this] { setTitleFormat(titleFormat()); });
    }
    return QWizard::eventFilter(watched, event);
}

void FolderWizard::resizeEvent(QResizeEvent *event)
{
    QWizard::resizeEvent(event);

    // Wizard pages do not grow by themselves when their warnings wrap.
    if (auto *page = currentPage()) {
        // A page without height-for-width gives -1, and the test fails. Otherwise, a page 380 high
        // whose wrapped text needs 420 at its present width gets 420 as its minimum height.
        const int hfw = page->heightForWidth(page->width());
        if (page->height() < hfw) {
            page->setMinimumSize(page->minimumSizeHint().width(), hfw);
            setTitleFormat(titleFormat());
        }
    }
}

} // namespace VYC
