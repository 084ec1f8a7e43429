/*
 * Drives the settings page of one account: the connection label, the quota bar, the tree of
 * synchronised folders and the end-to-end encryption message. State changes of the account enter
 * through slotAccountStateChanged, which rewrites the label, opens or collapses the tree and
 * refreshes the notices. Many folder actions start from the tree's current row and find its Folder
 * by alias in FolderMan, so the row must be current before they run. Questions often stay open
 * without blocking; their handlers then look the folder up again or test a guarded pointer. Two
 * event filters at the end serve the tree's cursor and tool tip.
 */
#include "accountsettings.h"
#include "ui_accountsettings.h"

#include "account.h"
#include "accountstate.h"
#include "asserts.h"
#include "capabilities.h"
#include "clientsideencryption.h"
#include "configfile.h"
#include "creds/httpcredentialsgui.h"
#include "encryptfolderjob.h"
#include "filesystembase.h"
#include "folder.h"
#include "foldercreationdialog.h"
#include "folderdefinition.h"
#include "folderman.h"
#include "folderstatusdelegate.h"
#include "folderstatusview.h"
#include "folderwizard.h"
#include "guiutility.h"
#include "ignorelisttablewidget.h"
#include "navigationpanehelper.h"
#include "platform/favoritelinks.h"
#include "platform/systeminfo.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "theme.h"
#include "utility.h"
#include "vfs.h"
#include "wizard/fernwoldwizard.h"

#include <KMessageWidget>

#include <QAction>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QHoverEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenu>
#include <QMetaEnum>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStyleOptionFrame>
#include <QToolTip>
#include <QTreeView>
#include <QUuid>
#include <QVBoxLayout>

#include "ui_mnemonicdialog.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcAccountSettings, "skarvelin.gui.account.settings", QtInfoMsg)
Q_DECLARE_LOGGING_CATEGORY(lcFolderStatus)

namespace {

    // These two keys name dynamic properties of an EncryptFolderJob. slotMarkSubfolderEncrypted
    // stores the folder and the row's path under them, and slotEncryptFolderFinished, which is
    // handed only a status, reads them back from the sending job.
    constexpr auto propertyFolder = "folder";
    constexpr auto propertyPath = "path";
    // The buttons on the encryption message are told apart by an id stored under this property, so
    // a lookup does not depend on the translated title.
    constexpr auto e2eUiActionIdKey = "id";
    const QString e2eUiActionEnableEncryptionId = QStringLiteral("enable_encryption");

    // Links on the red error bar of the connection label: light, readable on red.
    QColor errorBarLinkColor()
    {
        return QColor(QStringLiteral("#e8ecfa"));
    }
    const QString e2eUiActionDisableEncryptionId = QStringLiteral("disable_encryption");
    const QString e2eUiActionDisplayMnemonicId = QStringLiteral("display_mnemonic");

    // Removes one slash at most: "Photos/2019/" becomes "Photos/2019", "/" becomes the empty
    // string, and a path without a closing slash comes back unchanged. Callers that cannot use an
    // empty path have to test the result.
    QString withoutTrailingSlash(QString path)
    {
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        return path;
    }

} // namespace

// A null account state is accepted: the page then shows that no connection is configured. The
// order of the steps below matters in several places, because some helpers read what an earlier
// step installed and the first state update needs the finished widgets.
AccountSettings::AccountSettings(AccountState *accountState, QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui::AccountSettings)
    , _accountState(accountState)
    // For the quota: the account's avatar is fetched as it connects.
    , _userInfo(accountState, false, false)
{
    _ui->setupUi(this);

    _model = new FolderStatusModel;
    _model->setAccountState(_accountState);
    _model->setParent(this);
    // A view does not take ownership of its delegate, so the page becomes the parent and deletes
    // it.
    auto *delegate = new FolderStatusDelegate;
    delegate->setParent(this);
    connect(this, &AccountSettings::styleChanged, delegate, &FolderStatusDelegate::slotStyleChanged);

    _ui->_folderList->header()->hide();
    _ui->_folderList->setItemDelegate(delegate);
    _ui->_folderList->setModel(_model);
    _ui->_folderList->setMinimumWidth(300);
    // Has to come after setModel: the constructor of ToolTipUpdater connects to the model the tree
    // has at that moment. The tree is its parent and deletes it.
    new ToolTipUpdater(_ui->_folderList);

    auto *mouseCursorChanger = new MouseCursorChanger(this);
    mouseCursorChanger->folderList = _ui->_folderList;
    mouseCursorChanger->model = _model;
    // The hover attribute makes Qt send the tree the HoverMove events that MouseCursorChanger
    // waits for. Its two public pointers are filled in before the filter is installed, because
    // eventFilter uses them without a test.
    _ui->_folderList->setMouseTracking(true);
    _ui->_folderList->setAttribute(Qt::WA_Hover, true);
    _ui->_folderList->installEventFilter(mouseCursorChanger);

    connect(_ui->_folderList, &QWidget::customContextMenuRequested, this,
        &AccountSettings::slotCustomContextMenuRequested);
    connect(_ui->_folderList, &QAbstractItemView::clicked, this, &AccountSettings::slotFolderListClicked);
    connect(_ui->_folderList, &QTreeView::expanded, this, &AccountSettings::refreshSelectiveSyncStatus);
    connect(_ui->_folderList, &QTreeView::collapsed, this, &AccountSettings::refreshSelectiveSyncStatus);
    connect(_ui->selectiveSyncNotification, &QLabel::linkActivated, this, &AccountSettings::slotLinkActivated);
    connect(_model, &FolderStatusModel::suggestExpand, _ui->_folderList, &QTreeView::expand);
    // Rows go and come back when the tree is rebuilt (Apply, Cancel, a
    // folder added) or a folder is listed anew after a run: what the user
    // has open opens again as the listings bring the rows back. The rows
    // are known by what they are when they open, never read back from rows
    // about to go (their folder may be gone already).
    connect(_ui->_folderList, &QTreeView::expanded, this, [this](const QModelIndex &index) {
        if (const auto *info = _model->infoForIndex(index); info && info->_folder)
            _openRows.insert({ info->_folder->alias(), info->_path });
    });
    // Collapsing done by the program counts too. When the connection is lost,
    // slotAccountStateChanged collapses the top rows, and they are forgotten here; rows deeper in
    // the tree stay remembered.
    connect(_ui->_folderList, &QTreeView::collapsed, this, [this](const QModelIndex &index) {
        if (const auto *info = _model->infoForIndex(index); info && info->_folder)
            _openRows.remove({ info->_folder->alias(), info->_path });
    });
    // The view connected to this signal in setModel, earlier than this handler, so it has already
    // dropped its old expansion state when the rows are opened again. First the remembered rows of
    // folders that are no longer listed are thrown away. With aliases 1 and 2 remembered and only
    // 2 still listed, the entries of 1 go and those of 2 are opened.
    connect(_model, &QAbstractItemModel::modelReset, this, [this] {
        QSet<QString> aliases;
        for (int row = 0; row < _model->rowCount(); ++row) {
            if (const auto *info = _model->infoForIndex(_model->index(row, 0)); info && info->_folder)
                aliases.insert(info->_folder->alias());
        }
        for (auto it = _openRows.begin(); it != _openRows.end();) {
            if (aliases.contains(it->first))
                ++it;
            else
                it = _openRows.erase(it);
        }
        expandOpenRows(QModelIndex(), 0, _model->rowCount() - 1);
    });
    connect(_model, &QAbstractItemModel::rowsInserted, this, &AccountSettings::expandOpenRows);
    connect(_model, &FolderStatusModel::dirtyChanged, this, &AccountSettings::refreshSelectiveSyncStatus);
    refreshSelectiveSyncStatus();
    connect(_model, &QAbstractItemModel::rowsInserted, this, &AccountSettings::refreshSelectiveSyncStatus);

    auto *syncNowAction = new QAction(this);
    syncNowAction->setShortcut(QKeySequence(Qt::Key_F6));
    connect(syncNowAction, &QAction::triggered, this, &AccountSettings::slotScheduleCurrentFolder);
    addAction(syncNowAction);

    // Differs from plain F6 in that it also clears the folder's error black list and makes the
    // next run read the server again.
    auto *syncNowWithRemoteDiscovery = new QAction(this);
    syncNowWithRemoteDiscovery->setShortcut(QKeySequence(Qt::CTRL + Qt::Key_F6));
    connect(syncNowWithRemoteDiscovery, &QAction::triggered, this,
        &AccountSettings::slotScheduleCurrentFolderForceRemoteDiscovery);
    addAction(syncNowWithRemoteDiscovery);

    // The bar and the notice start hidden. The call of slotAccountStateChanged further down
    // refreshes the notice in either of its branches, so folders waiting for a decision still
    // appear once construction is done.
    _ui->selectiveSyncApply->setEnabled(false);
    _ui->selectiveSyncStatus->setVisible(false);
    _ui->selectiveSyncButtons->setVisible(false);
    _ui->selectiveSyncLabel->hide();
    _ui->bigFolderUi->setVisible(false);

    connect(_model, &QAbstractItemModel::dataChanged, this, &AccountSettings::slotSelectiveSyncChanged);
    // Slots run in the order they were connected, so the bar is hidden and its button disabled
    // before the model applies or drops the ticks. The other way round, the hiding would undo
    // whatever the model's own change signals had shown.
    connect(_ui->selectiveSyncApply, &QAbstractButton::clicked, this, &AccountSettings::slotHideSelectiveSyncWidget);
    connect(_ui->selectiveSyncApply, &QAbstractButton::clicked, _model, &FolderStatusModel::slotApplySelectiveSync);
    connect(_ui->selectiveSyncCancel, &QAbstractButton::clicked, this, &AccountSettings::slotHideSelectiveSyncWidget);
    connect(_ui->selectiveSyncCancel, &QAbstractButton::clicked, _model, &FolderStatusModel::resetFolders);
    connect(_ui->bigFolderApply, &QAbstractButton::clicked, _model, &FolderStatusModel::slotApplySelectiveSync);
    connect(_ui->bigFolderSyncAll, &QAbstractButton::clicked, _model, &FolderStatusModel::slotSyncAllPendingBigFolders);
    connect(_ui->bigFolderSyncNone, &QAbstractButton::clicked, _model, &FolderStatusModel::slotSyncNoPendingBigFolders);
    if (auto *folderMan = FolderMan::instance())
        connect(folderMan, &FolderMan::folderListChanged, _model, &FolderStatusModel::resetFolders);
    connect(this, &AccountSettings::folderChanged, _model, &FolderStatusModel::resetFolders);

    // Must come before the first slotAccountStateChanged. Without a mnemonic this call hides the
    // encryption message, and the state update shows it again if the account is already connected
    // and its server supports encryption; in the reverse order the message would stay hidden until
    // the next state change.
    initializeE2eEncryption();
    _ui->encryptionMessage->setCloseButtonVisible(false);

    _ui->connectLabel->setText(tr("No account configured."));
    // The label shows the server's words beside its links: only links to
    // the account's server open, and only in the browser.
    Utility::sendLinksToServerCheck(_ui->connectLabel, [this] {
        return _accountState ? _accountState->account()->url() : QUrl();
    });
    if (_accountState)
        connect(_accountState, &AccountState::stateChanged, this, &AccountSettings::slotAccountStateChanged);
    // Run once by hand, because an account that reached its state before this page was made sends
    // no signal for it.
    slotAccountStateChanged();
    connect(&_userInfo, &UserInfo::quotaUpdated, this, &AccountSettings::slotUpdateQuota);

    customizeStyle();
}

AccountSettings::~AccountSettings() = default;

// Connection state and quota.

void AccountSettings::slotAccountStateChanged()
{
    // Runs at construction, on each state change and whenever the browser login gets a new link,
    // so it has to bear being repeated. A null account state counts as Disconnected, which also
    // sends it through the collapsing branch at the end.
    const AccountState::State state = _accountState ? _accountState->state() : AccountState::Disconnected;
    if (state == AccountState::Disconnected || !_accountState) {
        showConnectionLabel(tr("No %1 connection configured.").arg(Utility::escape(Theme::instance()->appNameGUI())));
    } else {
        _ui->sslButton->updateAccountState(_accountState);
        const AccountPtr account = _accountState->account();
        const QUrl accountUrl = account->url();
        QUrl safeUrl(accountUrl);
        safeUrl.setPassword(QString());
        if (auto *folderMan = FolderMan::instance()) {
            for (Folder *folder : folderMan->map())
                _model->slotUpdateFolderState(folder);
        }

        // The password never leaves the page: neither the shown text nor the
        // link nor the log carries it.
        const QString server = QStringLiteral("<a href=\"%1\">%2</a>")
                                   .arg(Utility::escape(safeUrl.toString()), Utility::escape(safeUrl.toString()));
        QString serverWithUser = server;
        // The display name is preferred and the login name of the credentials is the fallback.
        // Without credentials the label names the server alone.
        if (AbstractCredentials *cred = account->credentials()) {
            QString user = account->davDisplayName();
            if (user.isEmpty())
                user = cred->user();
            // Both values go in through a single arg call, which replaces all its markers in one
            // pass. Chained calls would search the text already inserted, and a percent-encoded
            // address can contain something that looks like a marker.
            serverWithUser = tr("%1 as %2").arg(server, Utility::escape(user));
        }

        switch (state) {
        case AccountState::Connected: {
            // An unsupported version does not change the state: the account stays connected, but
            // the non-empty list turns the label into the red error bar.
            QStringList errors;
            if (account->serverVersionUnsupported()) {
                errors << tr("The server version %1 is unsupported! Proceed at your own risk.")
                              .arg(account->serverVersion());
            }
            showConnectionLabel(tr("Connected to %1.").arg(serverWithUser), errors);
            break;
        }
        case AccountState::ServiceUnavailable:
            showConnectionLabel(tr("Server %1 is temporarily unavailable.").arg(server));
            break;
        case AccountState::MaintenanceMode:
            showConnectionLabel(tr("Server %1 is currently in maintenance mode.").arg(server));
            break;
        case AccountState::RedirectDetected:
            showConnectionLabel(
                tr("Server %1 is currently being redirected, or your connection is behind a captive portal.").arg(server));
            break;
        case AccountState::SignedOut:
            showConnectionLabel(tr("Signed out from %1.").arg(serverWithUser));
            break;
        case AccountState::AskingCredentials: {
            QUrl url;
            if (auto *cred = qobject_cast<HttpCredentialsGui *>(account->credentials())) {
                // This slot is itself the receiver, so every new link brings control back here.
                // Without the unique connection each pass would add one more, and the number of
                // calls for a new link would keep growing.
                connect(cred, &HttpCredentialsGui::authorisationLinkChanged, this,
                    &AccountSettings::slotAccountStateChanged, Qt::UniqueConnection);
                url = cred->authorisationLink();
            }
            if (url.isValid()) {
                // The address stands in an attribute quoted with apostrophes. toHtmlEscaped
                // handles the angle brackets, the ampersand and the double quote but leaves an
                // apostrophe alone, so that one is written as %27; otherwise it would end the
                // attribute early.
                showConnectionLabel(tr("Obtaining authorization from the browser. "
                                       "<a href='%1'>Click here</a> to re-open the browser.")
                                        .arg(QString::fromUtf8(url.toEncoded()).toHtmlEscaped().replace(QLatin1Char('\''), QStringLiteral("%27"))));
            } else {
                showConnectionLabel(tr("Connecting to %1 …").arg(serverWithUser));
            }
            break;
        }
        case AccountState::NetworkError:
            showConnectionLabel(tr("No connection to %1 at %2.")
                                    .arg(Utility::escape(Theme::instance()->appNameGUI()), server),
                _accountState->connectionErrors());
            break;
        case AccountState::ConfigurationError:
            showConnectionLabel(tr("Server configuration error: %1 at %2.")
                                    .arg(Utility::escape(Theme::instance()->appNameGUI()), server),
                _accountState->connectionErrors());
            break;
        // Already handled by the first branch; the case only completes the switch over the states.
        case AccountState::Disconnected:
            break;
        }
    }

    // Subfolders are listed only while connected.
    _ui->_folderList->setItemsExpandable(state == AccountState::Connected);
    // Unapplied ticks are brought into view by opening the top rows when the connection returns.
    // The encryption check is made here because it reads the server's capabilities from the
    // account.
    if (state == AccountState::Connected) {
        if (_model->isDirty())
            doExpand();
        refreshSelectiveSyncStatus();
        checkClientSideEncryptionState();
    } else {
        // setItemsExpandable only stops the user, so the rows that are open have to be collapsed
        // from code. Only top-level rows are visited, which hides everything below them.
        for (int i = 0; i < _model->rowCount(); ++i) {
            const QModelIndex index = _model->index(i);
            if (_ui->_folderList->isExpanded(index))
                _ui->_folderList->setExpanded(index, false);
        }
        refreshSelectiveSyncStatus();
    }
}

// The message is markup: a caller must already have escaped every outside text in it. The errors
// are plain text and are escaped here. The label's style sheet is more than decoration, since
// customizeStyle reads it to learn whether the error bar is showing. An empty message hides the
// whole status area.
void AccountSettings::showConnectionLabel(const QString &message, QStringList errors)
{
    const QString errStyle = QStringLiteral(
        "color:#ffffff; background-color:#bb4d4d;padding:5px;"
        "border-width: 1px; border-style: solid; border-color: #aaaaaa;"
        "border-radius:5px;");
    if (errors.isEmpty()) {
        QString msg = message;
        Theme::replaceLinkColorStringBackgroundAware(msg);
        _ui->connectLabel->setText(msg);
        _ui->connectLabel->setToolTip(QString());
        _ui->connectLabel->setStyleSheet(QString());
    } else {
        // The error texts hold what the server sent (reason phrases,
        // versions): shown as text, never as markup of the label.
        for (QString &error : errors)
            error = Utility::escape(error);
        // The message joins the list only after the escaping loop; added earlier, its link to the
        // server would be shown as raw tags.
        errors.prepend(message);
        QString msg = errors.join(QLatin1Char('\n'));
        qCDebug(lcAccountSettings) << msg;
        Theme::replaceLinkColorString(msg, errorBarLinkColor());
        _ui->connectLabel->setText(msg);
        _ui->connectLabel->setToolTip(QString());
        _ui->connectLabel->setStyleSheet(errStyle);
    }
    _ui->accountStatus->setVisible(!message.isEmpty());
}

void AccountSettings::slotUpdateQuota(qint64 total, qint64 used)
{
    if (total > 0) {
        _ui->quotaProgressBar->setVisible(true);
        _ui->quotaProgressBar->setEnabled(true);
        const double percent = double(used) / double(total) * 100.0;
        // The bar is capped, the texts are not. With 30 of 40 used, 30 / 40 * 100 gives 75 for
        // both; with 50 of 40 the bar stops at 100 while the tool tip is given 125. Both operands
        // are converted to double first, as an integer division would give 0 for any use below the
        // total.
        const int percentInt = qMin(qRound(percent), 100);
        _ui->quotaProgressBar->setValue(percentInt);
        const QString usedStr = Utility::octetsToString(used);
        const QString totalStr = Utility::octetsToString(total);
        const QString percentStr = Utility::compactFormatDouble(percent, 1);
        // The markers are numbered by argument and not by position: used is %1, total is %2 and
        // the percentage is %3, so a translation may put them in another order.
        const QString toolTip = tr("%1 (%3%) of %2 in use. Some folders, including network mounted or shared "
                                   "folders, might have different limits.")
                                    .arg(usedStr, totalStr, percentStr);
        _ui->quotaInfoLabel->setText(tr("%1 of %2 in use").arg(usedStr, totalStr));
        _ui->quotaInfoLabel->setToolTip(toolTip);
        _ui->quotaProgressBar->setToolTip(toolTip);
    } else {
        _ui->quotaProgressBar->setVisible(false);
        _ui->quotaInfoLabel->setToolTip(QString());

        // 0 and -1: the server knows no figure; -2 and -3: no limit.
        if (total == 0 || total == -1) {
            _ui->quotaInfoLabel->setText(tr("Currently there is no storage usage information available."));
        } else {
            _ui->quotaInfoLabel->setText(tr("%1 in use").arg(Utility::octetsToString(used)));
        }
    }
}

// Rewrites link colours inside text that is already on the label, which is why the constructor
// calls it after the first state update. An empty style sheet means the normal label; anything
// else was set by showConnectionLabel for the error bar.
void AccountSettings::customizeStyle()
{
    // The links keep a colour readable on what they are drawn on: the red
    // error bar has its own, whatever the window's background is.
    QString msg = _ui->connectLabel->text();
    if (_ui->connectLabel->styleSheet().isEmpty())
        Theme::replaceLinkColorStringBackgroundAware(msg);
    else
        Theme::replaceLinkColorString(msg, errorBarLinkColor());
    _ui->connectLabel->setText(msg);

    const QColor color = palette().highlight().color();
    _ui->quotaProgressBar->setStyleSheet(QStringLiteral("QProgressBar {border: 1px solid grey;border-radius: "
                                                        "5px;text-align: center;}QProgressBar::chunk {background-color: "
                                                        "%1; width: 1px;}")
                                             .arg(color.name()));
}

void AccountSettings::slotStyleChanged()
{
    // The page recolours itself before the signal tells the row delegate to do the same.
    customizeStyle();
    emit styleChanged();
}

bool AccountSettings::event(QEvent *e)
{
    if (e->type() == QEvent::Hide || e->type() == QEvent::Show) {
        // The visibility is asked for instead of being taken from the event type. Minimising the
        // window also delivers a Hide event, yet Qt still counts the widget as visible then, so
        // the quota stays active; it stops when the page is really hidden.
        _userInfo.setActive(isVisible());
    }
    if (e->type() == QEvent::Show) {
        // One folder (plus the add-folder row) is opened for the user.
        if (_model->rowCount() <= 2)
            _ui->_folderList->setExpanded(_model->index(0, 0), true);
    }
    return QWidget::event(e);
}

// Opens every top-level row, not just the one a menu was opened on, and leaves deeper rows alone.
// It serves both the "Choose what to sync" entry and a reconnection with unapplied ticks.
void AccountSettings::doExpand()
{
    // Expanding may add rows; the count is read again on each round.
    for (int i = 0; i < _model->rowCount(); ++i) {
        const QModelIndex index = _model->index(i);
        if (!_ui->_folderList->isExpanded(index))
            _ui->_folderList->expand(index);
    }
}

// Restores the tree one level at a time. It is called for all top rows after a reset and for each
// batch of inserted rows; when opening a row makes the model insert its children, their insertion
// calls this again with that row as the parent. Opening a row also stores it in _openRows once
// more, which changes nothing in a set. For an empty tree last is -1 and the loop does not run.
void AccountSettings::expandOpenRows(const QModelIndex &parent, int first, int last)
{
    if (_openRows.isEmpty())
        return;
    for (int row = first; row <= last; ++row) {
        const QModelIndex index = _model->index(row, 0, parent);
        const auto *info = _model->infoForIndex(index);
        if (info && info->_folder && _openRows.contains({ info->_folder->alias(), info->_path })
            && !_ui->_folderList->isExpanded(index))
            _ui->_folderList->expand(index);
    }
}

void AccountSettings::slotFolderListClicked(const QModelIndex &indx)
{
    if (indx.data(FolderStatusModel::AddButtonRole).toBool()) {
        // The clicked signal carries only the index, so the cursor position is read to find out
        // which part of the row was hit.
        const QPoint pos = _ui->_folderList->mapFromGlobal(QCursor::pos());
        QStyleOptionViewItem opt;
        opt.initFrom(_ui->_folderList);
        // The button covers the delegate's size hint, measured from the row's top left corner, and
        // visualRect mirrors it for right-to-left layouts. A click beside the button but still in
        // the row does nothing.
        const QRect btnRect = QStyle::visualRect(opt.direction, _ui->_folderList->visualRect(indx),
            QRect(_ui->_folderList->visualRect(indx).topLeft(),
                _ui->_folderList->itemDelegate(indx)->sizeHint(opt, indx)));
        if (btnRect.contains(pos)) {
            // A disabled row does not open the wizard; its tool tip text is shown at once instead.
            if (indx.flags() & Qt::ItemIsEnabled) {
                slotAddFolder();
            } else {
                QToolTip::showText(QCursor::pos(), _model->data(indx, Qt::ToolTipRole).toString(), this);
            }
        }
        return;
    }
    if (_model->classify(indx) == FolderStatusModel::RootFolder) {
        // Clicks on the "more" button or the message boxes; else expand.
        const QPoint pos = _ui->_folderList->mapFromGlobal(QCursor::pos());
        const QRect rect = _ui->_folderList->visualRect(indx);
        // The areas are tested from the most specific to the rest of the row, and the first match
        // wins. Only the last one toggles the row, and only while connected, in step with the rule
        // that subfolders are listed only then.
        if (FolderStatusDelegate::moreButtonRect(rect, layoutDirection()).contains(pos)) {
            slotCustomContextMenuRequested(pos);
        } else if (FolderStatusDelegate::messageBoxesRect(rect).contains(pos)) {
            emit showIssuesList(_accountState);
        } else if (_accountState && _accountState->state() == AccountState::Connected) {
            _ui->_folderList->setExpanded(indx, !_ui->_folderList->isExpanded(indx));
        }
    }
}

void AccountSettings::slotToggleSignInState()
{
    if (!_accountState)
        return;
    if (_accountState->isSignedOut()) {
        // Cleared before signIn starts the new attempt, so that the earlier refusals are not still
        // in force for it.
        _accountState->account()->resetRejectedCertificates();
        _accountState->signIn();
    } else {
        _accountState->signOut();
    }
}

// Current folder.

QString AccountSettings::currentFolderAlias() const
{
    const QModelIndex selected = _ui->_folderList->selectionModel()->currentIndex();
    if (!selected.isValid())
        return QString();
    return _model->data(selected, FolderStatusModel::FolderAliasRole).toString();
}

// Finds the folder afresh on each call and returns null when no row is current, the row has no
// alias, FolderMan is gone or the alias is no longer known. A non-null result also proves that
// FolderMan exists, which is why several callers then use its instance without testing it.
Folder *AccountSettings::currentFolder() const
{
    const QString alias = currentFolderAlias();
    auto *folderMan = FolderMan::instance();
    if (alias.isEmpty() || !folderMan)
        return nullptr;
    return folderMan->folder(alias);
}

// Menus.

void AccountSettings::slotCustomContextMenuRequested(const QPoint &pos)
{
    QTreeView *tv = _ui->_folderList;
    const QModelIndex index = tv->indexAt(pos);
    if (!index.isValid())
        return;

    // Subfolder rows have a menu of their own, and any other row that is not a root folder, such
    // as the one for adding a folder, has none.
    if (_model->classify(index) == FolderStatusModel::SubFolder) {
        slotSubfolderContextMenuRequested(index, pos);
        return;
    }
    if (_model->classify(index) != FolderStatusModel::RootFolder)
        return;

    // The slots behind the entries act on the tree's current row and not on this index. Without
    // this line an entry could act on the folder that was selected before the right click.
    tv->setCurrentIndex(index);
    const QString alias = _model->data(index, FolderStatusModel::FolderAliasRole).toString();
    const bool folderPaused = _model->data(index, FolderStatusModel::SyncPausedRole).toBool();
    const bool folderConnected = _model->data(index, FolderStatusModel::AccountConnectedRole).toBool();
    auto *folderMan = FolderMan::instance();
    Folder *folder = folderMan ? folderMan->folder(alias) : nullptr;
    if (!folder)
        return;

    // popup returns at once, so the menu has to outlive this function; it is created on the heap
    // and deletes itself when it closes.
    auto *menu = new QMenu(tv);
    menu->setAttribute(Qt::WA_DeleteOnClose);

    QAction *ac = menu->addAction(tr("Open folder"));
    connect(ac, &QAction::triggered, this, &AccountSettings::slotOpenCurrentFolder);

    ac = menu->addAction(tr("Edit Ignored Files"));
    connect(ac, &QAction::triggered, this, &AccountSettings::slotEditCurrentIgnoredFiles);

    ac = menu->addAction(tr("Create new folder"));
    connect(ac, &QAction::triggered, this, &AccountSettings::slotOpenMakeFolderDialog);
    ac->setEnabled(QFileInfo::exists(folder->path()));

    // Offered only while the row is closed, because all the entry does is open the tree, where the
    // ticks are.
    if (!_ui->_folderList->isExpanded(index) && folder->supportsSelectiveSync()) {
        ac = menu->addAction(tr("Choose what to sync"));
        ac->setEnabled(folderConnected);
        connect(ac, &QAction::triggered, this, &AccountSettings::doExpand);
    }

    if (!folderPaused) {
        ac = menu->addAction(tr("Force sync now"));
        if (folder->isBusy())
            ac->setText(tr("Restart sync"));
        ac->setEnabled(folderConnected);
        connect(ac, &QAction::triggered, this, &AccountSettings::slotForceSyncCurrentFolder);
    }

    ac = menu->addAction(folderPaused ? tr("Resume sync") : tr("Pause sync"));
    // The same slot serves pausing and resuming, as it flips the folder's present state. The false
    // argument means that the user has not yet agreed to stop a running sync.
    connect(ac, &QAction::triggered, this, [this] { slotEnableCurrentFolder(false); });

    ac = menu->addAction(tr("Remove folder sync connection"));
    connect(ac, &QAction::triggered, this, &AccountSettings::slotRemoveCurrentFolder);

    if (folder->virtualFilesEnabled()) {
        auto *availabilityMenu = menu->addMenu(tr("Availability"));
        ac = availabilityMenu->addAction(Utility::vfsPinActionText());
        connect(ac, &QAction::triggered, this, [this] { slotSetCurrentFolderAvailability(PinState::AlwaysLocal); });
        ac->setDisabled(Theme::instance()->enforceVirtualFilesSyncFolder());

        ac = availabilityMenu->addAction(Utility::vfsFreeSpaceActionText());
        connect(ac, &QAction::triggered, this, [this] { slotSetCurrentFolderAvailability(PinState::OnlineOnly); });

        ac = menu->addAction(tr("Disable virtual file support …"));
        connect(ac, &QAction::triggered, this, &AccountSettings::slotDisableVfsCurrentFolder);
        ac->setDisabled(Theme::instance()->enforceVirtualFilesSyncFolder());
    }

    const auto mode = bestAvailableVfsMode();
    // All conditions must hold: the theme offers the option, the folder does not use virtual files
    // yet and its location supports them. The Windows cloud-files mode needs nothing more; any
    // other mode also needs the experimental options switched on and is labelled as experimental.
    if (Theme::instance()->showVirtualFilesOption() && !folder->virtualFilesEnabled()
        && Vfs::checkAvailability(folder->path()).isValid()
        && (mode == Vfs::WindowsCfApi || ConfigFile().showExperimentalOptions())) {
        ac = menu->addAction(tr("Enable virtual file support %1 …")
                                 .arg(mode == Vfs::WindowsCfApi ? QString() : tr("(experimental)")));
        // The cloud-files plug-in cannot register a whole drive.
        ac->setEnabled(!Utility::isPathWindowsDrivePartitionRoot(folder->path()));
        connect(ac, &QAction::triggered, this, &AccountSettings::slotEnableVfsCurrentFolder);
    }

    menu->popup(tv->mapToGlobal(pos));
}

void AccountSettings::slotSubfolderContextMenuRequested(const QModelIndex &index, const QPoint &pos)
{
    Q_UNUSED(pos);

    QMenu menu;
    auto *ac = menu.addAction(tr("Open folder"));
    connect(ac, &QAction::triggered, this, &AccountSettings::slotOpenCurrentLocalSubFolder);

    // An empty path, or one with nothing on disk behind it, disables opening and creating folders,
    // while the other entries remain usable.
    const QString fileName = _model->data(index, FolderStatusModel::FolderPathRole).toString();
    if (fileName.isEmpty() || !QFile::exists(fileName))
        ac->setEnabled(false);

    const auto *info = _model->infoForIndex(index);
    if (!info || !info->_folder)
        return;
    // The tree may be rebuilt while the menu is open (a folder list change,
    // a finished run, a new big folder, keys set up), which frees the row:
    // only its folder's alias and its path are kept, and the row is looked
    // up again once the menu has closed.
    const QString folderAlias = info->_folder->alias();
    const QString rowPath = info->_path;

    QAction *encryptAction = nullptr;
    const auto acc = _accountState ? _accountState->account() : AccountPtr();
    if (acc && acc->capabilities().clientSideEncryptionAvailable()) {
        // Encryption is only possible on an empty folder whose ancestors are
        // not encrypted.
        if (!info->_isEncrypted && !_model->isAnyAncestorEncrypted(index))
            encryptAction = menu.addAction(tr("Encrypt"));
    }

    ac = menu.addAction(tr("Edit Ignored Files"));
    connect(ac, &QAction::triggered, this, &AccountSettings::slotEditCurrentLocalIgnoredFiles);

    ac = menu.addAction(tr("Create new folder"));
    connect(ac, &QAction::triggered, this, &AccountSettings::slotOpenMakeFolderDialog);
    ac->setEnabled(!fileName.isEmpty() && QFile::exists(fileName));

    QAction *pinAction = nullptr;
    QAction *freeSpaceAction = nullptr;
    if (info->_folder->virtualFilesEnabled()) {
        auto *availabilityMenu = menu.addMenu(tr("Availability"));
        pinAction = availabilityMenu->addAction(Utility::vfsPinActionText());
        freeSpaceAction = availabilityMenu->addAction(Utility::vfsFreeSpaceActionText());
    }
    // Cleared before the menu runs its event loop, so that no line below can reach a row that may
    // have been freed meanwhile.
    info = nullptr;

    // The entry picked, by any means (a click, a key, a programmatic
    // trigger), acted on only after the menu has closed.
    QAction *chosen = nullptr;
    // Entries that were not offered are null and are skipped. The lambdas hold a reference to the
    // local variable, which works because exec returns before this function does. If the menu is
    // dismissed, chosen stays null and nothing happens.
    for (QAction *entry : { encryptAction, pinAction, freeSpaceAction }) {
        if (entry)
            connect(entry, &QAction::triggered, &menu, [&chosen, entry] { chosen = entry; });
    }
    menu.exec(QCursor::pos());
    if (!chosen)
        return;

    // From the kept alias and path the folder and its row are found again. The row must also
    // belong to the folder that was looked up; otherwise the choice is dropped with a log line and
    // is not applied to some other row.
    auto *folderMan = FolderMan::instance();
    Folder *folder = folderMan ? folderMan->folder(folderAlias) : nullptr;
    auto *current = _model->infoForIndex(_model->indexForPath(folder, rowPath));
    if (!current || current->_folder != folder) {
        qCInfo(lcAccountSettings) << "The folder" << rowPath << "of" << folderAlias << "is no longer listed";
        return;
    }

    if (chosen == encryptAction) {
        slotMarkSubfolderEncrypted(current);
        return;
    }
    // Virtual files may have been switched off while the menu was open, and
    // slotSetSubFolderAvailability requires them to be on.
    if (!folder->virtualFilesEnabled())
        return;

    // The record's path may be the mangled name of an encrypted folder;
    // the journal knows its clear name.
    QString path = current->_path;
    // Paths in the tree end with a slash, while the journal lookup and the pin states use paths
    // without one: "Docs/Letters/" is looked up as "Docs/Letters".
    path.chop(1);
    SyncJournalFileRecord rec;
    // A failed lookup is only logged. The record then stays invalid, as it does for a folder with
    // no mangled name, and the path from the tree is used as it stands.
    if (!folder->journalDb()->getFileRecordByE2eMangledName(path, &rec)) {
        qCWarning(lcFolderStatus) << "Could not get file record by E2E Mangled Name from local DB" << path;
    }
    if (rec.isValid())
        path = QString::fromUtf8(rec._path);
    slotSetSubFolderAvailability(folder, path, chosen == pinAction ? PinState::AlwaysLocal : PinState::OnlineOnly);
}

// Opening.

void AccountSettings::slotOpenCurrentFolder()
{
    const QString alias = currentFolderAlias();
    if (!alias.isEmpty())
        emit openFolderAlias(alias);
}

void AccountSettings::slotOpenCurrentLocalSubFolder()
{
    const QModelIndex selected = _ui->_folderList->selectionModel()->currentIndex();
    // Only a subfolder row is accepted, because the current row is read when the action fires and
    // need not be the kind the menu was built for.
    if (!selected.isValid() || _model->classify(selected) != FolderStatusModel::SubFolder)
        return;
    const QString fileName = _model->data(selected, FolderStatusModel::FolderPathRole).toString();
    if (fileName.isEmpty())
        return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(fileName));
}

// Ignore files.

void AccountSettings::slotEditCurrentIgnoredFiles()
{
    Folder *f = currentFolder();
    if (!f)
        return;
    openIgnoredFilesDialog(f->path());
}

void AccountSettings::slotEditCurrentLocalIgnoredFiles()
{
    const QModelIndex selected = _ui->_folderList->selectionModel()->currentIndex();
    if (!selected.isValid() || _model->classify(selected) != FolderStatusModel::SubFolder)
        return;
    // Empty when the listed name would lead out of the synchronised folder.
    const QString fileName = _model->data(selected, FolderStatusModel::FolderPathRole).toString();
    if (fileName.isEmpty())
        return;
    openIgnoredFilesDialog(fileName);
}

// The path has to be absolute and end with a slash, since the file name is appended directly:
// "/home/me/Sync/" gives "/home/me/Sync/.sync-exclude.lst". The dialog opens without blocking and
// deletes itself on closing.
void AccountSettings::openIgnoredFilesDialog(const QString &absFolderPath)
{
    Q_ASSERT(QFileInfo(absFolderPath).isAbsolute());

    const QString ignoreFile = absFolderPath + QStringLiteral(".sync-exclude.lst");
    auto *layout = new QVBoxLayout();
    auto *ignoreListWidget = new IgnoreListTableWidget(this);
    ignoreListWidget->readIgnoreFile(ignoreFile, false);
    layout->addWidget(ignoreListWidget);

    auto *buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    layout->addWidget(buttonBox);

    auto *dialog = new QDialog();
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Installing the layout makes the dialog the parent of the widgets in it, the list widget
    // created with the page as its parent included, so they all go when the dialog goes.
    dialog->setLayout(layout);

    // The clicked signal is used for OK because the handler must be able to refuse the closing.
    // The write is attempted only for the accepting button; any other button goes straight to
    // close.
    connect(buttonBox, &QDialogButtonBox::clicked, dialog, [=](QAbstractButton *button) {
        // A list that could not be written keeps the dialog open, with what
        // was typed.
        if (buttonBox->buttonRole(button) == QDialogButtonBox::AcceptRole && !ignoreListWidget->slotWriteIgnoreFile(ignoreFile))
            return;
        dialog->close();
    });
    connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::close);

    dialog->open();
}

void AccountSettings::slotOpenMakeFolderDialog()
{
    const QModelIndex selected = _ui->_folderList->selectionModel()->currentIndex();
    if (!selected.isValid()) {
        qCWarning(lcAccountSettings) << "Selection model current folder index is not valid.";
        return;
    }

    const auto classification = _model->classify(selected);
    if (classification != FolderStatusModel::SubFolder && classification != FolderStatusModel::RootFolder)
        return;

    // The menus of root folders and of subfolders both lead here. A root row takes its path from
    // the Folder object, a subfolder row from the model, and either way the dialog receives the
    // path without its closing slash.
    QString fileName;
    if (classification == FolderStatusModel::RootFolder) {
        auto *folderMan = FolderMan::instance();
        Folder *folder = folderMan ? folderMan->folder(_model->data(selected, FolderStatusModel::FolderAliasRole).toString())
                                   : nullptr;
        if (!folder)
            return;
        fileName = folder->path();
    } else {
        // Empty when the listed name would lead out of the synchronised folder.
        fileName = _model->data(selected, FolderStatusModel::FolderPathRole).toString();
    }
    fileName = withoutTrailingSlash(fileName);
    if (fileName.isEmpty())
        return;

    auto *folderCreationDialog = new FolderCreationDialog(fileName, this);
    folderCreationDialog->setAttribute(Qt::WA_DeleteOnClose);
    folderCreationDialog->open();
}

// Pause, schedule, remove.

void AccountSettings::slotEnableCurrentFolder(bool terminate)
{
    const QString alias = currentFolderAlias();
    if (alias.isEmpty())
        return;
    qCInfo(lcAccountSettings) << "Application: enable folder with alias " << alias;
    auto *folderMan = FolderMan::instance();
    Folder *f = folderMan ? folderMan->folder(alias) : nullptr;
    if (!f)
        return;

    // Whether to pause or resume is decided from the folder's state now. Pausing an idle folder
    // and resuming a paused one take effect at once; only an unpaused folder that is busy leads to
    // the question. Agreeing calls this method again with terminate set, which skips the question
    // and reads the current row anew.
    const bool currentlyPaused = f->syncPaused();
    if (!currentlyPaused && !terminate && f->isBusy()) {
        // The user may only pause a running sync after agreeing to stop it.
        auto *msgbox = new QMessageBox(QMessageBox::Question, tr("Sync Running"),
            tr("The syncing operation is running.<br/>Do you want to terminate it?"),
            QMessageBox::Yes | QMessageBox::No, this);
        msgbox->setAttribute(Qt::WA_DeleteOnClose);
        msgbox->setDefaultButton(QMessageBox::Yes);
        connect(msgbox, &QMessageBox::accepted, this, [this] { slotEnableCurrentFolder(true); });
        msgbox->open();
        return;
    }

    // The sync may have ended while the question was open.
    if (f->isBusy() && terminate)
        f->slotTerminateSync();
    // Comes after the termination, so the stopped run is not followed by another. The model is
    // then told directly, so that the row shows the new state without waiting for the next sync
    // signal.
    f->setSyncPaused(!currentlyPaused);
    _model->slotUpdateFolderState(f);
}

void AccountSettings::slotScheduleCurrentFolder()
{
    if (Folder *folder = currentFolder())
        FolderMan::instance()->scheduleFolder(folder);
}

void AccountSettings::slotScheduleCurrentFolderForceRemoteDiscovery()
{
    if (Folder *folder = currentFolder()) {
        // Both changes are made before the folder is scheduled, so that the run started here
        // already works with them.
        folder->slotWipeErrorBlacklist();
        folder->journalDb()->forceRemoteDiscoveryNextSync();
        FolderMan::instance()->scheduleFolder(folder);
    }
}

void AccountSettings::slotForceSyncCurrentFolder()
{
    if (Folder *folder = currentFolder())
        FolderMan::instance()->forceSyncForFolder(folder);
}

void AccountSettings::slotRemoveCurrentFolder()
{
    const QModelIndex selected = _ui->_folderList->selectionModel()->currentIndex();
    Folder *folder = currentFolder();
    if (!selected.isValid() || !folder)
        return;

    qCInfo(lcAccountSettings) << "Remove Folder alias " << folder->alias();
    const QString shortGuiLocalPath = folder->shortGuiLocalPath();

    auto *messageBox = new QMessageBox(QMessageBox::Question, tr("Confirm Folder Sync Connection Removal"),
        tr("<p>Do you really want to stop syncing the folder <i>%1</i>?</p>"
           "<p><b>Note:</b> This will <b>not</b> delete any files.</p>")
            .arg(Utility::escape(shortGuiLocalPath)),
        QMessageBox::NoButton, this);
    messageBox->setTextFormat(Qt::RichText);
    messageBox->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *yesButton = messageBox->addButton(tr("Remove Folder Sync Connection"), QMessageBox::YesRole);
    messageBox->addButton(tr("Cancel"), QMessageBox::NoRole);
    // The handler is given the alias and not the pointer, since the question does not block and
    // the Folder may be deleted before it is answered.
    const QString alias = folder->alias();
    connect(messageBox, &QMessageBox::finished, this, [this, messageBox, yesButton, alias] {
        // The buttons are custom ones, so the answer is judged by comparing the clicked button.
        // Closing the box in another way does not match the yes button and removes nothing.
        if (messageBox->clickedButton() != yesButton)
            return;
        // The folder may have gone while the question was open.
        auto *folderMan = FolderMan::instance();
        Folder *f = folderMan ? folderMan->folder(alias) : nullptr;
        if (!f)
            return;
        // Done before removeFolder because it needs the folder's path, and the object must not be
        // used after its removal.
        Utility::removeFavLink(f->path());
        folderMan->removeFolder(f);
        emit folderChanged();
    });
    messageBox->open();
}

// Adding a folder.

void AccountSettings::slotAddFolder()
{
    auto *folderMan = FolderMan::instance();
    if (!folderMan || !_accountState)
        return;
    // No sync starts while the wizard is open.
    folderMan->setSyncEnabled(false);

    auto *folderWizard = new FolderWizard(_accountState->account(), this);
    folderWizard->setAttribute(Qt::WA_DeleteOnClose);

    // Syncing was switched off above, so each way out of the wizard has to switch it on again. The
    // two slots connected here do this, the accepted one also on its path for a folder that could
    // not be created.
    connect(folderWizard, &QDialog::accepted, this, &AccountSettings::slotFolderWizardAccepted);
    connect(folderWizard, &QDialog::rejected, this, &AccountSettings::slotFolderWizardRejected);
    folderWizard->open();
}

void AccountSettings::slotFolderWizardAccepted()
{
    // The wizard is found through sender, so this works only as a slot called by the wizard's
    // signal; a direct call finds no wizard and returns without switching syncing on.
    auto *folderWizard = qobject_cast<FolderWizard *>(sender());
    auto *folderMan = FolderMan::instance();
    if (!folderWizard || !folderMan)
        return;

    qCInfo(lcAccountSettings) << "Folder wizard completed";

    FolderDefinition definition;
    // Both paths are brought into the form a FolderDefinition expects before anything uses them.
    // The virtual files mode keeps its default unless the wizard asked for them.
    definition.localPath = FolderDefinition::prepareLocalPath(folderWizard->field(QStringLiteral("sourceFolder")).toString());
    definition.targetPath = FolderDefinition::prepareTargetPath(folderWizard->property("targetPath").toString());
    if (folderWizard->property("useVirtualFiles").toBool())
        definition.virtualFilesMode = bestAvailableVfsMode();

    {
        QDir dir(definition.localPath);
        if (!dir.exists()) {
            qCInfo(lcAccountSettings) << "Creating folder" << definition.localPath;
            // Making "." inside a directory that does not exist yet creates the directory itself
            // together with any parents it lacks.
            if (!dir.mkpath(QStringLiteral("."))) {
                // Scheduled syncing was switched off for the wizard; it comes
                // back whatever became of the new folder.
                folderMan->setSyncEnabled(true);
                // Not run in a nested event loop: the wizard, deleted on
                // close, is still finishing its own ending.
                auto *box = new QMessageBox(QMessageBox::Warning, tr("Folder creation failed"),
                    tr("<p>Could not create local folder <i>%1</i>.</p>")
                        .arg(Utility::escape(QDir::toNativeSeparators(definition.localPath))),
                    QMessageBox::Ok, this);
                box->setTextFormat(Qt::RichText);
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->open();
                return;
            }
        }
        // Applies to a folder that was already there as well as to one just created.
        FileSystem::setFolderMinimumPermissions(definition.localPath);
        Utility::setupFavLink(definition.localPath);
    }

    definition.ignoreHiddenFiles = folderMan->ignoreHiddenFiles();

    // The folder gets an identifier of its own only when folders are shown in the Explorer
    // navigation pane; otherwise the field stays as it was.
    if (folderMan->navigationPaneHelper().showInExplorerNavigationPane())
        definition.navigationPaneClsid = QUuid::createUuid();

    const auto selectiveSyncBlackList = folderWizard->property("selectiveSyncBlackList").toStringList();

    folderMan->setSyncEnabled(true);

    // If the folder cannot be added, nothing further is stored or announced, and syncing is
    // already switched on again by then.
    Folder *f = folderMan->addFolder(_accountState, definition);
    if (f) {
        if (definition.virtualFilesMode != Vfs::Off && folderWizard->property("useVirtualFiles").toBool())
            f->setRootPinState(PinState::OnlineOnly);

        // Stored before any run is scheduled: a first run without the list would also download the
        // folders the user had unticked.
        f->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, selectiveSyncBlackList);

        // The wizard's choice is the user's decision on every big folder.
        f->journalDb()->setSelectiveSyncList(SyncJournalDb::WhiteList, QStringList() << QStringLiteral("/"));
        folderMan->scheduleAllFolders();
        emit folderChanged();
    }
}

void AccountSettings::slotFolderWizardRejected()
{
    qCInfo(lcAccountSettings) << "Folder wizard cancelled";
    if (auto *folderMan = FolderMan::instance())
        folderMan->setSyncEnabled(true);
}

// Virtual files and availability.

void AccountSettings::switchVfsWhenIdle(Folder *folder, const std::function<void(Folder *)> &switchStep)
{
    // Runs a change of the virtual files mode only when no sync is using the folder. An idle
    // folder is switched at once; a busy one is marked as pending and asked to stop, and the step
    // then runs when its sync reports the end.
    auto *folderMan = FolderMan::instance();
    if (folderMan)
        folderMan->navigationPaneHelper().scheduleUpdateCloudStorageRegistry();

    // The step runs once: it drops its own connection first.
    auto connection = std::make_shared<QMetaObject::Connection>();
    // The folder may be deleted before its sync ends, so the step tests this guard. The connection
    // is held through a shared pointer because the step is copied into connect before the result
    // of connect exists; all copies then see the value assigned later. For an idle folder it stays
    // empty and there is nothing to disconnect.
    QPointer<Folder> guard(folder);
    auto step = [switchStep, connection, guard] {
        if (*connection)
            QObject::disconnect(*connection);
        if (guard)
            switchStep(guard.data());
    };

    if (folder->isBusy()) {
        *connection = connect(folder, &Folder::syncFinished, this, step);
        folder->setVfsOnOffSwitchPending(true);
        // Comes after the connection is made and the switch is marked, so that a sync ending
        // immediately still finds the step in place.
        folder->slotTerminateSync();
        _ui->_folderList->doItemsLayout();
    } else {
        step();
    }
}

void AccountSettings::slotEnableVfsCurrentFolder()
{
    QPointer<Folder> folder = currentFolder();
    const QModelIndex selected = _ui->_folderList->selectionModel()->currentIndex();
    if (!selected.isValid() || !folder)
        return;

    // The answer arrives through a callback, possibly much later. The guarded pointer is therefore
    // tested there before the switch is started.
    FernwoldWizard::askExperimentalVirtualFilesFeature(this, [this, folder](bool enable) {
        if (!enable || !folder)
            return;
        switchVfsWhenIdle(folder, [this](Folder *folder) {
            qCInfo(lcAccountSettings) << "Enabling vfs support for folder" << folder->path();

            bool ok = false;
            // Read before the next line empties it, because the old entries are needed further
            // down. With virtual files on, folders are no longer left out by the black list but by
            // their pin state.
            const auto oldBlacklist = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::BlackList, &ok);
            folder->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, {});

            folder->setVirtualFilesEnabled(true);
            folder->setVfsOnOffSwitchPending(false);

            // The root has no preference of its own; only the formerly excluded folders below are
            // marked online only.
            folder->setRootPinState(PinState::Unspecified);

            // What the user had left out becomes online-only placeholders.
            // Black-list entries end with "/"; pin states are kept by path
            // without it, so the entry alone would pin nothing.
            for (const auto &entry : oldBlacklist) {
                // The entry goes to the journal as it stands and to the pin state without its
                // slash: "Photos/2019/" is scheduled for discovery, and "Photos/2019" is pinned. A
                // refused pin state is only logged, and the remaining entries are still handled.
                folder->journalDb()->schedulePathForRemoteDiscovery(entry);
                const QString path = withoutTrailingSlash(entry);
                if (!folder->vfs().setPinState(path, PinState::OnlineOnly))
                    qCWarning(lcAccountSettings) << "Could not set pin state of" << path << "to online only";
            }
            // Asked for before the folder is scheduled, so that the run started next checks the
            // whole local tree under the new mode.
            folder->slotNextSyncFullLocalDiscovery();

            FolderMan::instance()->scheduleFolder(folder);

            _ui->_folderList->doItemsLayout();
            _ui->selectiveSyncStatus->setVisible(false);
        });
    });
}

void AccountSettings::slotDisableVfsCurrentFolder()
{
    QPointer<Folder> folder = currentFolder();
    const QModelIndex selected = _ui->_folderList->selectionModel()->currentIndex();
    if (!selected.isValid() || !folder)
        return;

    auto *msgBox = new QMessageBox(QMessageBox::Question, tr("Disable virtual file support?"),
        tr("This action will disable virtual file support. As a consequence contents of folders that "
           "are currently marked as \"available online only\" will be downloaded."
           "\n\n"
           "The only advantage of disabling virtual file support is that the selective sync feature "
           "will become available again."
           "\n\n"
           "This action will abort any currently running synchronization."));
    auto *acceptButton = msgBox->addButton(tr("Disable support"), QMessageBox::AcceptRole);
    msgBox->addButton(tr("Cancel"), QMessageBox::RejectRole);
    connect(msgBox, &QMessageBox::finished, msgBox, [this, msgBox, folder, acceptButton] {
        // Deletion waits until control is back in the event loop, so the clicked button can still
        // be read on the next line. Calling it first covers all the ways out of this handler.
        msgBox->deleteLater();
        if (msgBox->clickedButton() != acceptButton || !folder)
            return;
        switchVfsWhenIdle(folder, [this](Folder *folder) {
            qCInfo(lcAccountSettings) << "Disabling vfs support for folder" << folder->path();

            folder->setVirtualFilesEnabled(false);
            folder->setVfsOnOffSwitchPending(false);

            // Every online-only file is downloaded again.
            folder->setRootPinState(PinState::AlwaysLocal);
            // With an empty black list no folder is left out, which matches what the question
            // announced: contents that were online only are downloaded.
            folder->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, {});

            folder->slotNextSyncFullLocalDiscovery();

            FolderMan::instance()->scheduleFolder(folder);

            _ui->_folderList->doItemsLayout();
        });
    });
    msgBox->open();
}

void AccountSettings::slotSetCurrentFolderAvailability(PinState state)
{
    ASSERT(state == PinState::OnlineOnly || state == PinState::AlwaysLocal);

    const QModelIndex selected = _ui->_folderList->selectionModel()->currentIndex();
    Folder *folder = currentFolder();
    if (!selected.isValid() || !folder)
        return;

    folder->setRootPinState(state);
    folder->scheduleThisFolderSoon();
}

void AccountSettings::slotSetSubFolderAvailability(Folder *folder, const QString &path, PinState state)
{
    // The path is relative to the folder and has no slash at its end. The checks run in debug
    // builds only, so a caller has to make sure of both conditions itself.
    Q_ASSERT(folder && folder->virtualFilesEnabled());
    Q_ASSERT(!path.endsWith(QLatin1Char('/')));

    if (!folder->vfs().setPinState(path, state)) {
        qCWarning(lcAccountSettings) << "Could not set pin state of" << path << "to"
                                     << QMetaEnum::fromType<PinState>().valueToKey(int(state));
    }

    // Scheduled even when the plug-in refused the state.
    folder->schedulePathForLocalDiscovery(path);
    folder->scheduleThisFolderSoon();
}

// Selective-sync bar and big-folder notice.

void AccountSettings::slotSelectiveSyncChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
    const QVector<int> &roles)
{
    Q_UNUSED(bottomRight);
    // Rows change for many reasons, progress among them; only a changed tick concerns the bar.
    if (!roles.contains(Qt::CheckStateRole))
        return;

    const auto info = _model->infoForIndex(topLeft);
    if (!info)
        return;

    // The warning concerns folders being unticked, so ticking a row does not raise it, nor does a
    // change made while offline or one that leaves nothing to apply.
    const bool showWarning = _model->isDirty() && _accountState && _accountState->isConnected()
        && info->_checked == Qt::Unchecked;

    // The warning stays until the bar is hidden, even when the row is
    // ticked again.
    if (showWarning)
        _ui->selectiveSyncLabel->show();

    const bool shouldBeVisible = _model->isDirty();
    const bool wasVisible = _ui->selectiveSyncStatus->isVisible();
    if (shouldBeVisible)
        _ui->selectiveSyncStatus->setVisible(true);

    _ui->selectiveSyncApply->setEnabled(true);
    _ui->selectiveSyncButtons->setVisible(true);

    if (shouldBeVisible != wasVisible) {
        // The natural height is measured before the maximum is set to 0, and the bar then grows
        // from nothing. With a hint of 40 the maximum height runs from 0 to 40. No start value is
        // given, so the animation begins at the property's present value.
        const auto hint = _ui->selectiveSyncStatus->sizeHint();
        if (shouldBeVisible)
            _ui->selectiveSyncStatus->setMaximumHeight(0);

        auto *anim = new QPropertyAnimation(_ui->selectiveSyncStatus, "maximumHeight", _ui->selectiveSyncStatus);
        anim->setEndValue(shouldBeVisible ? hint.height() : 0);
        anim->start(QAbstractAnimation::DeleteWhenStopped);
        // Connecting after the start is in time, because the animation runs on in the event loop
        // and cannot finish before this function returns. The limit on the height is lifted at the
        // end; otherwise the bar would stay clipped to the measured height when its content grows.
        connect(anim, &QPropertyAnimation::finished, this, [this, shouldBeVisible] {
            _ui->selectiveSyncStatus->setMaximumHeight(QWIDGETSIZE_MAX);
            if (!shouldBeVisible)
                _ui->selectiveSyncStatus->hide();
        });
    }
}

void AccountSettings::slotHideSelectiveSyncWidget()
{
    // Ends the editing of ticks for Apply and Cancel alike. The warning is hidden here as well,
    // since slotSelectiveSyncChanged only ever shows it.
    _ui->selectiveSyncApply->setEnabled(false);
    _ui->selectiveSyncStatus->setVisible(false);
    _ui->selectiveSyncButtons->setVisible(false);
    _ui->selectiveSyncLabel->hide();
}

void AccountSettings::refreshSelectiveSyncStatus()
{
    QString msg;
    int cnt = 0;
    // The notice is hidden first and shown again only if some folder of this account still awaits
    // a decision, so it disappears by itself once the last one is decided.
    _ui->bigFolderUi->setVisible(false);
    if (auto *folderMan = FolderMan::instance()) {
        for (Folder *folder : folderMan->map()) {
            if (folder->accountState() != _accountState)
                continue;

            bool ok = false;
            const auto undecidedList = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::UndecidedList, &ok);
            for (const auto &it : undecidedList) {
                // The counter runs on across all folders of the account. It is 0 for the first
                // name and non-zero afterwards, so commas stand only between names, also where the
                // list of one folder ends and the next begins.
                if (cnt++)
                    msg += QLatin1String(", ");
                const QString myFolder = withoutTrailingSlash(it);
                // A row exists only once its part of the tree has been listed, so the same name
                // may be plain text now and a link later. That is why this method is also
                // connected to rows being inserted, expanded and collapsed.
                const QModelIndex theIndx = _model->indexForPath(folder, myFolder);
                // Names come from the server: escaped whether they become
                // links or not.
                if (theIndx.isValid()) {
                    // The target is the path, then "?folder=", then the alias, for example
                    // "Photos?folder=1" for the folder with alias 1. slotLinkActivated splits it
                    // at the same marker, so the two places must change together.
                    msg += QStringLiteral("<a href=\"%1?folder=%2\">%1</a>")
                               .arg(Utility::escape(myFolder), Utility::escape(folder->alias()));
                } else {
                    msg += Utility::escape(myFolder);
                }
            }
        }
    }

    if (!msg.isEmpty()) {
        ConfigFile cfg;
        // The wording follows the settings: without confirmation of external storages only size
        // can be the reason; with it and no size limit only external storage can be; with both the
        // text names both.
        const QString info = !cfg.confirmExternalStorage()
            ? tr("There are folders that were not synchronized because they are too big: ")
            : !cfg.newBigFolderSizeLimit().first
                ? tr("There are folders that were not synchronized because they are external storages: ")
                : tr("There are folders that were not synchronized because they are too big or external storages: ");

        _ui->selectiveSyncNotification->setText(info + msg);
        _ui->bigFolderUi->setVisible(true);
    }
}

void AccountSettings::slotLinkActivated(const QString &link)
{
    const QStringList li = link.split(QStringLiteral("?folder="));
    // Anything without the folder marker was not made by refreshSelectiveSyncStatus and is
    // ignored.
    if (li.count() < 2)
        return;
    QString myFolder = li[0];
    const QString alias = li[1];
    myFolder = withoutTrailingSlash(myFolder);

    auto *folderMan = FolderMan::instance();
    Folder *f = folderMan ? folderMan->folder(alias) : nullptr;
    if (!f)
        return;

    // The folder's own row is opened before the path is looked up, because its subfolders can only
    // be found once the model has listed them. If they are not there yet, the lookup below fails
    // and is logged.
    const QModelIndex folderIndx = _model->indexForPath(f, QString());
    if (!_ui->_folderList->isExpanded(folderIndx))
        _ui->_folderList->setExpanded(folderIndx, true);

    const QModelIndex indx = _model->indexForPath(f, myFolder);
    if (indx.isValid()) {
        // Opens every ancestor, from the nearest one up to the root, so that the row is visible
        // before the view scrolls to it.
        for (auto i = indx.parent(); i.isValid(); i = i.parent()) {
            if (!_ui->_folderList->isExpanded(i))
                _ui->_folderList->setExpanded(i, true);
        }
        _ui->_folderList->setSelectionMode(QAbstractItemView::SingleSelection);
        _ui->_folderList->setCurrentIndex(indx);
        _ui->_folderList->scrollTo(indx);
    } else {
        qCWarning(lcAccountSettings) << "Unable to find a valid index for " << myFolder;
    }
}

// End-to-end encryption.

void AccountSettings::initializeE2eEncryption()
{
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    if (!account || !account->e2e())
        return;
    ClientSideEncryption *e2e = account->e2e();

    // One connection, however often the set-up starts again.
    connect(e2e, &ClientSideEncryption::initializationFinished, this,
        &AccountSettings::slotPossiblyUnblacklistE2EeFoldersAndRestartSync, Qt::UniqueConnection);

    // With a mnemonic already at hand there is nothing to ask the server for, and the page goes
    // straight to the state that offers display and disabling.
    if (!e2e->_mnemonic.isEmpty()) {
        slotE2eEncryptionMnemonicReady();
        return;
    }

    _ui->encryptionMessage->setMessageType(KMessageWidget::Information);
    _ui->encryptionMessage->setText(tr("This account supports end-to-end encryption"));
    _ui->encryptionMessage->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/theme/black/state-info.svg")));
    // Stays hidden until checkClientSideEncryptionState finds that the connected server supports
    // encryption.
    _ui->encryptionMessage->hide();

    auto *actionEnableE2e = ensureEncryptionMessageAction(tr("Set up encryption"), e2eUiActionEnableEncryptionId);
    connect(actionEnableE2e, &QAction::triggered, this, &AccountSettings::slotE2eEncryptionGenerateKeys,
        Qt::UniqueConnection);

    // Keys made on another device: the set-up asks for their mnemonic.
    disconnect(_otherDeviceConnection);
    // A lambda cannot be recognised as already connected, so the handle is kept and the earlier
    // connection is dropped before this one is made. The text changes only when a public key
    // exists but no mnemonic does.
    _otherDeviceConnection = connect(e2e, &ClientSideEncryption::initializationFinished, this, [this] {
        const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
        if (account && account->e2e() && account->e2e()->_mnemonic.isEmpty() && !account->e2e()->_publicKey.isNull()) {
            _ui->encryptionMessage->setText(
                tr("End-to-end encryption has been enabled on this account with another device."
                   "<br>"
                   "It can be enabled on this device by entering your mnemonic."
                   "<br>"
                   "This will enable synchronisation of existing encrypted folders."));
        }
    });
    // This first start may only look for existing keys; new ones are made after the user asks for
    // them in slotE2eEncryptionGenerateKeys. The connections above come before initialize, so that
    // its end cannot be overlooked.
    account->setE2eEncryptionKeysGenerationAllowed(false);
    e2e->initialize(account);
}

void AccountSettings::checkClientSideEncryptionState()
{
    if (!_accountState)
        return;
    const AccountPtr account = _accountState->account();
    const bool available = account->capabilities().clientSideEncryptionAvailable();
    qCInfo(lcAccountSettings) << "Account" << account->displayName() << "Client Side Encryption" << available;
    // Only ever shows the message. On a server without support it is left as it is.
    if (available)
        _ui->encryptionMessage->show();
}

void AccountSettings::slotE2eEncryptionGenerateKeys()
{
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    if (!account || !account->e2e())
        return;
    // The kept handle lets a second click during a running set-up pass without another connection,
    // which would otherwise handle the end of the set-up twice.
    if (!_generateKeysConnection) {
        _generateKeysConnection = connect(account->e2e(), &ClientSideEncryption::initializationFinished, this,
            &AccountSettings::slotE2eEncryptionInitializationFinished);
    }
    // Both permissions are given before initialize, which this time may create keys and may ask
    // for the mnemonic.
    account->setE2eEncryptionKeysGenerationAllowed(true);
    account->setAskUserForMnemonic(true);
    account->e2e()->initialize(account);
}

void AccountSettings::slotE2eEncryptionInitializationFinished(bool isNewMnemonicGenerated)
{
    // The connection serves one set-up only. Resetting the handle lets the next click connect
    // again, and later initialisations that the user did not start do not come here.
    disconnect(_generateKeysConnection);
    _generateKeysConnection = {};
    const AccountPtr account = _accountState->account();
    // An empty mnemonic means the set-up did not complete; the "Set up encryption" button then
    // stays for another try. Only a newly generated mnemonic is displayed, as one the user has
    // just entered is already known to them.
    if (!account->e2e()->_mnemonic.isEmpty()) {
        removeActionFromEncryptionMessage(e2eUiActionEnableEncryptionId);
        slotE2eEncryptionMnemonicReady();
        if (isNewMnemonicGenerated)
            displayMnemonic(account->e2e()->_mnemonic);
    }
    // Withdrawn whatever the outcome, so that later starts do not ask the user unprompted.
    account->setAskUserForMnemonic(false);
}

void AccountSettings::slotE2eEncryptionMnemonicReady()
{
    auto *actionDisableEncryption = ensureEncryptionMessageAction(tr("Disable encryption"), e2eUiActionDisableEncryptionId);
    connect(actionDisableEncryption, &QAction::triggered, this,
        [this] {
            // The account is read when the button is clicked and not when it is set up, and the
            // same holds for the mnemonic in the second button.
            if (_accountState)
                disableEncryptionForAccount(_accountState->account());
        },
        Qt::UniqueConnection);

    auto *actionDisplayMnemonic = ensureEncryptionMessageAction(tr("Display mnemonic"), e2eUiActionDisplayMnemonicId);
    connect(actionDisplayMnemonic, &QAction::triggered, this,
        [this] {
            if (_accountState && _accountState->account()->e2e())
                displayMnemonic(_accountState->account()->e2e()->_mnemonic);
        },
        Qt::UniqueConnection);

    _ui->encryptionMessage->setMessageType(KMessageWidget::Positive);
    _ui->encryptionMessage->setText(tr("End-to-end encryption has been enabled for this account"));
    _ui->encryptionMessage->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/theme/lock.svg")));
    _ui->encryptionMessage->show();
}

// Returns the button already carrying this id, with the title it was made with, and creates one
// only if there is none. Running the set-up again therefore does not put a second button on the
// message.
QAction *AccountSettings::ensureEncryptionMessageAction(const QString &title, const QString &id)
{
    const auto actions = _ui->encryptionMessage->actions();
    for (QAction *action : actions) {
        if (action->property(e2eUiActionIdKey).toString() == id)
            return action;
    }
    auto *action = new QAction(title, this);
    if (!id.isEmpty())
        action->setProperty(e2eUiActionIdKey, id);
    _ui->encryptionMessage->addAction(action);
    return action;
}

void AccountSettings::removeActionFromEncryptionMessage(const QString &actionId)
{
    const auto actions = _ui->encryptionMessage->actions();
    for (QAction *action : actions) {
        if (action->property(e2eUiActionIdKey).toString() == actionId) {
            _ui->encryptionMessage->removeAction(action);
            // Removed from the message at once but deleted later, since the action's own signal
            // may still be on the call stack. The loop walks a copy of the list and stops at the
            // first match.
            action->deleteLater();
            return;
        }
    }
}

// Shows the mnemonic in a modal dialog and returns when it is closed. The field is read-only and
// its text is selected, ready for copying.
void AccountSettings::displayMnemonic(const QString &mnemonic)
{
    QDialog widget;
    Ui_Dialog ui;
    ui.setupUi(&widget);
    widget.setWindowTitle(tr("End-to-end encryption mnemonic"));
    ui.label->setText(
        tr("To protect your Cryptographic Identity, we encrypt it with a mnemonic of 12 dictionary words. "
           "Please note these down and keep them safe. "
           "They will be needed to add other devices to your account (like your mobile phone or laptop)."));
    QFont monoFont(QStringLiteral("Monospace"));
    monoFont.setStyleHint(QFont::TypeWriter);
    ui.lineEdit->setFont(monoFont);
    ui.lineEdit->setText(mnemonic);
    ui.lineEdit->setReadOnly(true);
    ui.lineEdit->setStyleSheet(QStringLiteral("QLineEdit{ color: black; background: lightgrey; border-style: inset;}"));
    ui.lineEdit->focusWidget();
    ui.lineEdit->selectAll();
    ui.lineEdit->setAlignment(Qt::AlignCenter);

    // Wide enough for all twelve words: measured in the field's own
    // fixed-width font, with the frame and margins the style draws around
    // the text.
    QStyleOptionFrame option;
    option.initFrom(ui.lineEdit);
    // Measured after the font and the style sheet are set, because both change the sizes the style
    // reports.
    option.lineWidth = ui.lineEdit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, ui.lineEdit);
    const QFontMetrics fm(ui.lineEdit->font());
    const QMargins textMargins = ui.lineEdit->textMargins();
    // QLineEdit keeps two pixels free on each side of its text.
    const QSize textSize(fm.horizontalAdvance(mnemonic) + textMargins.left() + textMargins.right() + 4 + 2, fm.height());
    // The style adds its frame around the text size. A mnemonic 600 pixels wide without text
    // margins goes in as 600 + 4 + 2 = 606, and the result, at least that wide, becomes the
    // minimum width of the field.
    const QSize fieldSize = ui.lineEdit->style()->sizeFromContents(QStyle::CT_LineEdit, &option, textSize, ui.lineEdit);
    ui.lineEdit->setMinimumWidth(fieldSize.width());
    widget.resize(widget.sizeHint());
    widget.exec();
}

void AccountSettings::disableEncryptionForAccount(const AccountPtr &account) const
{
    QMessageBox msgBox;
    // The user name is the server's: shown as written.
    msgBox.setTextFormat(Qt::PlainText);
    msgBox.setText(tr("Disable end-to-end encryption for %1?").arg(account->davUser()));
    msgBox.setInformativeText(tr("Removing end-to-end encryption will remove locally-synced files that are encrypted."
                                 "<br>"
                                 "Encrypted files will remain on the server."));
    msgBox.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    msgBox.setDefaultButton(QMessageBox::Ok);
    msgBox.setWindowTitle(tr("Disable end-to-end encryption"));
    msgBox.adjustSize();
    const int ret = msgBox.exec();

    if (ret == QMessageBox::Ok && account->e2e()) {
        // Connected before the data is forgotten, as the page is rebuilt only when the encryption
        // reports that this is done. Cancelling leaves everything as it was.
        connect(account->e2e(), &ClientSideEncryption::sensitiveDataForgotten, this,
            &AccountSettings::resetE2eEncryption, Qt::UniqueConnection);
        account->e2e()->forgetSensitiveData(account);
    }
}

void AccountSettings::resetE2eEncryption()
{
    // Clears the message completely before starting anew, so that no button of the enabled state
    // remains on it. The initialisation hides the message, and the check after it shows it again
    // if the server supports encryption.
    const auto actions = _ui->encryptionMessage->actions();
    for (QAction *action : actions)
        _ui->encryptionMessage->removeAction(action);
    _ui->encryptionMessage->setText({});
    _ui->encryptionMessage->setIcon({});
    initializeE2eEncryption();
    checkClientSideEncryptionState();

    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    // The local encrypted files are removed only when the mnemonic is really gone; as long as one
    // is held, they are kept.
    if (account && account->e2e() && account->e2e()->_mnemonic.isEmpty()) {
        if (auto *folderMan = FolderMan::instance())
            folderMan->removeE2eFiles(account);
    }
}

// Three conditions are tested in turn, and the first that fails explains itself in a box: the
// folder's last sync succeeded, encryption is set up on this device, and the local directory is
// empty. The record passed in must not be null.
bool AccountSettings::confirmFolderCanBeEncrypted(const FolderStatusModel::SubFolderInfo *folderInfo)
{
    if (!folderInfo->_folder || folderInfo->_folder->syncResult().status() != SyncResult::Success) {
        QMessageBox msgBox;
        msgBox.setText(QStringLiteral("Please wait for the folder to sync before trying to encrypt it."));
        msgBox.exec();
        return false;
    }

    const AccountPtr account = _accountState->account();
    if (!account->e2e() || account->e2e()->_mnemonic.isEmpty()) {
        QMessageBox msgBox;
        msgBox.setText(tr("End-to-end encryption is not configured on this device. "
                          "Once it is configured, you will be able to encrypt this folder.\n"
                          "Would you like to set up end-to-end encryption?"));
        msgBox.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        msgBox.setDefaultButton(QMessageBox::Ok);
        const int ret = msgBox.exec();
        // The set-up goes on after this returns, so the answer is still no. The user has to choose
        // Encrypt again once it is complete.
        if (ret == QMessageBox::Ok)
            slotE2eEncryptionGenerateKeys();
        return false;
    }

    // Only an empty folder can be encrypted.
    const QString local = FileSystem::pathInsideFolder(folderInfo->_folder->path(), folderInfo->_path);
    // Hidden and system entries are counted too, so a single dot file is enough to refuse. An
    // empty path from pathInsideFolder is refused in the same way.
    if (local.isEmpty() || !QDir(local).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        QMessageBox msgBox;
        msgBox.setText(tr("You cannot encrypt a folder with contents, please remove the files.\n"
                          "Wait for the new sync, then encrypt it."));
        msgBox.exec();
        return false;
    }
    return true;
}

void AccountSettings::askEncryptFolderWithVirtualFiles(const std::function<void()> &callback)
{
    auto *messageBox = new QMessageBox;
    messageBox->setAttribute(Qt::WA_DeleteOnClose);
    messageBox->setIcon(QMessageBox::Warning);
    messageBox->setText(tr("End-to-end Encryption with Virtual Files"));
    messageBox->setInformativeText(
        tr("You seem to have the Virtual Files feature enabled on this folder. At "
           "the moment, it is not possible to implicitly download virtual files that are "
           "end-to-end encrypted. To get the best experience with virtual files and "
           "end-to-end encryption, make sure the encrypted folder is marked with "
           "\"Make always available locally\"."));
    messageBox->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    messageBox->button(QMessageBox::Cancel)->setText(tr("Do not encrypt folder"));
    messageBox->button(QMessageBox::Ok)->setText(tr("Encrypt folder"));
    // The callback runs only on agreement, and with the page as the receiver it does not run once
    // the page has been destroyed.
    connect(messageBox, &QMessageBox::accepted, this, [callback] { callback(); });
    messageBox->open();
}

void AccountSettings::slotMarkSubfolderEncrypted(FolderStatusModel::SubFolderInfo *folderInfo)
{
    if (!folderInfo || !confirmFolderCanBeEncrypted(folderInfo))
        return;

    // The record may be gone by the time the encryption runs: keep copies.
    const QString folderAlias = folderInfo->_folder->alias();
    const QString path = folderInfo->_path;
    const QByteArray fileId = folderInfo->_fileId;
    // With virtual files the encryption may start only after a question has been answered, and the
    // page may be closed by then.
    QPointer<AccountSettings> self(this);
    auto encryptFolder = [self, folderAlias, path, fileId] {
        if (!self)
            return;
        auto *folderMan = FolderMan::instance();
        Folder *folder = folderMan ? folderMan->folder(folderAlias) : nullptr;
        if (!folder) {
            qCWarning(lcAccountSettings) << "Could not encrypt folder because folder" << folderAlias
                                         << "does not exist anymore";
            QMessageBox::warning(nullptr, tr("Encryption failed"),
                tr("Could not encrypt folder because the folder does not exist anymore"));
            return;
        }

        // The model's paths end with "/", the job's do not.
        Q_ASSERT(!path.startsWith(QLatin1Char('/')) && path.endsWith(QLatin1Char('/')));
        const QString choppedPath = path.chopped(1);
        auto *job = new EncryptFolderJob(self->_accountState->account(), folder->journalDb(), choppedPath, fileId, self);
        // The job gets the path without its slash, but the property keeps the model's form,
        // because slotEncryptFolderFinished looks the row up with it.
        job->setProperty(propertyFolder, QVariant::fromValue(folder));
        job->setProperty(propertyPath, QVariant::fromValue(path));
        connect(job, &EncryptFolderJob::finished, self, &AccountSettings::slotEncryptFolderFinished);
        job->start();
    };

    Folder *folder = folderInfo->_folder;
    // Only the Windows cloud-files mode asks first; in all other cases the job starts immediately.
    if (folder->virtualFilesEnabled() && folder->vfs().mode() == Vfs::WindowsCfApi) {
        askEncryptFolderWithVirtualFiles(encryptFolder);
        return;
    }
    encryptFolder();
}

void AccountSettings::slotEncryptFolderFinished(int status)
{
    qCInfo(lcAccountSettings) << "Current folder encryption status code:" << status;
    auto *job = qobject_cast<EncryptFolderJob *>(sender());
    Q_ASSERT(job);
    if (!job)
        return;
    // An error is reported, but the method goes on, so the tree is listed anew after a failure as
    // well.
    if (!job->errorString().isEmpty())
        Utility::showPlainWarning(nullptr, tr("Warning"), job->errorString());

    const auto folder = job->property(propertyFolder).value<Folder *>();
    Q_ASSERT(folder);
    const auto path = job->property(propertyPath).toString();
    const auto index = _model->indexForPath(folder, path);
    Q_ASSERT(index.isValid());
    // The parent is fetched again, not the row itself, so that the row is rebuilt with its new
    // encryption state.
    _model->resetAndFetch(index.parent());

    job->deleteLater();
}

void AccountSettings::slotPossiblyUnblacklistE2EeFoldersAndRestartSync()
{
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    // The initialisation also ends without a mnemonic, for instance when the keys are on another
    // device only. Returning before the disconnect keeps the connection, so a later set-up still
    // arrives here.
    if (!account || !account->e2e() || account->e2e()->_mnemonic.isEmpty())
        return;

    // The restoring is done once per set-up; initializeE2eEncryption connects again when it next
    // runs.
    disconnect(account->e2e(), &ClientSideEncryption::initializationFinished, this,
        &AccountSettings::slotPossiblyUnblacklistE2EeFoldersAndRestartSync);

    auto *folderMan = FolderMan::instance();
    if (!folderMan)
        return;
    for (Folder *folder : folderMan->map()) {
        if (folder->accountState() != _accountState)
            continue;
        bool ok = false;
        const auto foldersToRemoveFromBlacklist =
            folder->journalDb()->getSelectiveSyncList(SyncJournalDb::E2eeRestoreList, &ok);
        if (foldersToRemoveFromBlacklist.isEmpty())
            continue;
        auto blackList = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::BlackList, &ok);
        const auto blackListSize = blackList.size();
        if (blackListSize == 0)
            continue;
        // Folders to restore are taken out of the black list, and the sizes tell whether anything
        // changed. A black list of "a/" and "b/" with "b/" to restore leaves "a/", so 2 became 1
        // and the folder is updated. With equal sizes there is nothing to write and no sync is
        // started.
        for (const auto &pathToRemoveFromBlackList : foldersToRemoveFromBlacklist)
            blackList.removeAll(pathToRemoveFromBlackList);
        if (blackList.size() == blackListSize)
            continue;
        // A busy folder is updated once its sync has ended; the others at
        // once, so no folder stays black-listed.
        if (folder->isBusy())
            folderTerminateSyncAndUpdateBlackList(blackList, folder, foldersToRemoveFromBlacklist);
        else
            updateBlackListAndScheduleFolderSync(blackList, folder, foldersToRemoveFromBlacklist);
    }
}

void AccountSettings::updateBlackListAndScheduleFolderSync(const QStringList &blackList, Folder *folder,
    const QStringList &foldersToRemoveFromBlacklist) const
{
    // The journal is brought up to date before the folder is scheduled, so that the run finds the
    // shorter black list. Emptying the restore list prevents the same folders from being taken out
    // again if the user unticks them later, and the discovery marks make the run look at them on
    // the server.
    folder->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, blackList);
    folder->journalDb()->setSelectiveSyncList(SyncJournalDb::E2eeRestoreList, {});
    for (const auto &pathToRemoteDiscover : foldersToRemoveFromBlacklist)
        folder->journalDb()->schedulePathForRemoteDiscovery(pathToRemoteDiscover);
    FolderMan::instance()->scheduleFolder(folder);
}

void AccountSettings::folderTerminateSyncAndUpdateBlackList(const QStringList &blackList, Folder *folder,
    const QStringList &foldersToRemoveFromBlacklist)
{
    const QString alias = folder->alias();
    // One waiting update per folder is enough; a second would write the lists and schedule the
    // folder twice at the end of the same sync.
    if (_syncFinishedConnections.contains(alias)) {
        qCWarning(lcAccountSettings) << "Folder " << alias << "is already terminating the sync.";
        return;
    }

    const QMetaObject::Connection syncFinishedConnection = connect(folder, &Folder::syncFinished, this,
        [this, alias, blackList, folder, foldersToRemoveFromBlacklist] {
            // The entry is dropped before the update, so the handler runs for this one end of a
            // sync and a later request for the same folder is accepted again. The black list was
            // copied when the request was made.
            const auto it = _syncFinishedConnections.find(alias);
            if (it != _syncFinishedConnections.end()) {
                disconnect(it.value());
                _syncFinishedConnections.erase(it);
            }
            updateBlackListAndScheduleFolderSync(blackList, folder, foldersToRemoveFromBlacklist);
        });
    _syncFinishedConnections.insert(alias, syncFinishedConnection);
    // Last, so that the connection and its entry are in place even if the sync ends within this
    // call.
    folder->slotTerminateSync();
}

// The helpers on the folder list.

MouseCursorChanger::MouseCursorChanger(QObject *parent)
    : QObject(parent)
{
}

// Sets a pointing hand over the clickable parts of a root row, the message boxes and the "more"
// button, and an arrow everywhere else. They are the same areas that slotFolderListClicked tests,
// so cursor and click agree. The event itself is passed on.
bool MouseCursorChanger::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::HoverMove) {
        Qt::CursorShape shape = Qt::ArrowCursor;
        const auto pos = folderList->mapFromGlobal(QCursor::pos());
        const auto index = folderList->indexAt(pos);
        if (model->classify(index) == FolderStatusModel::RootFolder
            && (FolderStatusDelegate::messageBoxesRect(folderList->visualRect(index)).contains(pos)
                || FolderStatusDelegate::moreButtonRect(folderList->visualRect(index), folderList->layoutDirection())
                       .contains(pos))) {
            shape = Qt::PointingHandCursor;
        }
        folderList->setCursor(shape);
    }
    return QObject::eventFilter(watched, event);
}

// The tree must already have its model, since the connection goes to the model present now; a
// model set later would not be followed. Tool tip events arrive at the viewport, so the filter is
// installed there.
ToolTipUpdater::ToolTipUpdater(QTreeView *treeView)
    : QObject(treeView)
    , _treeView(treeView)
{
    connect(_treeView->model(), &QAbstractItemModel::dataChanged, this, &ToolTipUpdater::dataChanged);
    _treeView->viewport()->installEventFilter(this);
}

// Only remembers where the tip was requested. Returning false lets the tree handle the event and
// show the tip itself.
bool ToolTipUpdater::eventFilter(QObject * /*obj*/, QEvent *ev)
{
    if (ev->type() == QEvent::ToolTip) {
        auto *helpEvent = static_cast<QHelpEvent *>(ev);
        _toolTipPos = helpEvent->globalPos();
    }
    return false;
}

void ToolTipUpdater::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QVector<int> &roles)
{
    // There is something to refresh only while a tip is visible, the change concerns tool tips and
    // a position has been remembered.
    if (!QToolTip::isVisible() || !roles.contains(Qt::ToolTipRole) || _toolTipPos.isNull())
        return;

    // A change of another single row leaves the shown tip alone.
    const auto key = _treeView->indexAt(_treeView->mapFromGlobal(QCursor::pos()));
    // A change spanning several rows is not compared with the row under the cursor; it always
    // refreshes the tip.
    if (topLeft == bottomRight && key != topLeft)
        return;

    // Shown at the remembered position and not at the cursor, so the text updates in place without
    // the tip following the mouse. The text is that of the row now under the cursor.
    QToolTip::showText(_toolTipPos, _treeView->model()->data(key, Qt::ToolTipRole).toString(), _treeView);
}

} // namespace VYC
