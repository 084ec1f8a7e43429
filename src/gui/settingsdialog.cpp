/*
 * Runs the settings window: a toolbar whose checkable entries switch the pages of a stacked
 * widget. The page entries share one exclusive action group, and triggering one reaches
 * slotSwitchPage, which finds the page in _actionGroupWidgets. General and Network are made in the
 * constructor, while account entries come and go through accountAdded and accountRemoved.
 * _actionForAccount leads from an account to its entry, so that name, avatar and palette changes
 * can update it. Toolbar, group, stack and both maps have to be kept in step when an account entry
 * is added or removed.
 */
#include "settingsdialog.h"
#include "ui_settingsdialog.h"

#include "account.h"
#include "accountsettings.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "configfile.h"
#include "fernwoldgui.h"
#include "generalsettings.h"
#include "guiutility.h"
#include "networkjobs.h"
#include "networksettings.h"
#include "systray.h"
#include "theme.h"
#include "tray/usermodel.h"
#include "userinfo.h"

#include <QAction>
#include <QActionGroup>
#include <QFontMetrics>
#include <QLayout>
#include <QPixmap>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWidgetAction>

namespace VYC {

namespace {

// Dynamic property with the path of an entry's icon, from which applyToolBarColours draws the icon
// again for a new palette.
const char iconPathPropertyC[] = "iconPath";

// Filled in by applyToolBarColours: %1 is the background, %2 the border lines, %3 and %4 the
// background and text of the checked entry.
const QString toolButtonColorC = QStringLiteral(
    "QToolBar { background: %1; margin: 0; padding: 0; border: none; border-bottom: 1px solid %2; spacing: 0; } "
    "QToolBar QToolButton { background: %1; border: none; border-bottom: 1px solid %2; margin: 0; padding: 5px; } "
    "QToolBar QToolBarExtension { padding:0; } "
    "QToolBar QToolButton:checked { background: %3; color: %4; }");

// A page entry: in the toolbar a text-under-icon button named after the
// entry's text; in the toolbar's extension menu the default menu item.
class ToolButtonAction : public QWidgetAction
{
public:
    ToolButtonAction(const QIcon &icon, const QString &text, QObject *parent)
        : QWidgetAction(parent)
    {
        setText(text);
        setIcon(icon);
    }

    QWidget *createWidget(QWidget *parent) override
    {
        auto *toolbar = qobject_cast<QToolBar *>(parent);
        if (!toolbar)
            return nullptr;
        auto *btn = new QToolButton(parent);
        // Uses the text at the moment the button is made; a later setText on the action does not
        // change the object name.
        btn->setObjectName(QStringLiteral("settingsdialog_toolbutton_") + text());
        btn->setDefaultAction(this);
        btn->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        btn->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
        return btn;
    }
};

} // namespace

SettingsDialog::SettingsDialog(fernwoldGui *gui, QWidget *parent)
    : QDialog(parent)
    , _ui(new Ui::SettingsDialog)
    , _gui(gui)
{
    _ui->setupUi(this);
    _toolBar = new QToolBar;
    _toolBar->setIconSize(QSize(32, 32));
    _toolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    // The toolbar is made without a parent. Setting it as the layout's menu bar places it above
    // the pages and gives it to the dialog.
    layout()->setMenuBar(_toolBar);

    // People close windows with Ctrl+W; it closes like the window itself.
    auto *closeWindowAction = new QAction(this);
    closeWindowAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+W")));
    connect(closeWindowAction, &QAction::triggered, this, &SettingsDialog::accept);
    addAction(closeWindowAction);

    setObjectName(QStringLiteral("Settings"));
    setWindowTitle(tr("%1 Settings").arg(Theme::instance()->appNameGUI()));

    connect(AccountManager::instance(), &AccountManager::accountAdded, this, &SettingsDialog::accountAdded);
    connect(AccountManager::instance(), &AccountManager::accountRemoved, this, &SettingsDialog::accountRemoved);

    _actionGroup = new QActionGroup(this);
    _actionGroup->setExclusive(true);
    connect(_actionGroup, &QActionGroup::triggered, this, &SettingsDialog::slotSwitchPage);

    // Account entries go before this spacer, the fixed entries after it.
    auto *spacer = new QWidget;
    spacer->setMinimumWidth(10);
    spacer->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
    _toolBar->addWidget(spacer);

    QAction *generalAction = createPageAction(QStringLiteral(":/client/theme/settings.svg"), tr("General"));
    _actionGroup->addAction(generalAction);
    _toolBar->addAction(generalAction);
    auto *generalSettings = new GeneralSettings;
    _ui->stack->addWidget(generalSettings);
    connect(this, &SettingsDialog::styleChanged, generalSettings, &GeneralSettings::slotStyleChanged);

    QAction *networkAction = createPageAction(QStringLiteral(":/client/theme/network.svg"), tr("Network"));
    _actionGroup->addAction(networkAction);
    _toolBar->addAction(networkAction);
    auto *networkSettings = new NetworkSettings;
    _ui->stack->addWidget(networkSettings);

    // Connected after the two fixed pages are in, so that page changes caused by adding them are
    // not passed on.
    connect(_ui->stack, &QStackedWidget::currentChanged, this, &SettingsDialog::currentPageChanged);

    _actionGroupWidgets.insert(generalAction, generalSettings);
    _actionGroupWidgets.insert(networkAction, networkSettings);

    // The accountAdded signal covers later accounts only, so those already configured are added by
    // hand.
    const auto accounts = AccountManager::instance()->accounts();
    for (const auto &accountState : accounts)
        accountAdded(accountState.data());

    // Adding an account triggers its entry. The timer fires once the event loop runs and then
    // selects the leftmost one.
    QTimer::singleShot(1, this, &SettingsDialog::showFirstPage);

    auto *showLogWindow = new QAction(this);
    showLogWindow->setShortcut(QKeySequence(QStringLiteral("F12")));
    connect(showLogWindow, &QAction::triggered, gui, &fernwoldGui::slotToggleLogBrowser);
    addAction(showLogWindow);

    auto *showLogWindow2 = new QAction(this);
    showLogWindow2->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    connect(showLogWindow2, &QAction::triggered, gui, &fernwoldGui::slotToggleLogBrowser);
    addAction(showLogWindow2);

    connect(this, &SettingsDialog::onActivate, gui, &fernwoldGui::slotSettingsDialogActivated);

    applyToolBarColours();
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    ConfigFile().restoreGeometry(this);
}

SettingsDialog::~SettingsDialog() = default;

QWidget *SettingsDialog::currentPage() const
{
    return _ui->stack->currentWidget();
}

void SettingsDialog::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::ThemeChange:
        // The colours stand in the style sheet as fixed values and do not follow the palette by
        // themselves.
        applyToolBarColours();
        // The pages recolour their icons and links.
        emit styleChanged();
        break;
    case QEvent::ActivationChange:
        // The event comes when the window gains activation and when it loses it; only the gain is
        // passed on.
        if (isActiveWindow())
            emit onActivate();
        break;
    default:
        break;
    }
    QDialog::changeEvent(event);
}

void SettingsDialog::slotSwitchPage(QAction *action)
{
    // An action without a page in the map leaves the current page as it is.
    if (auto *page = _actionGroupWidgets.value(action))
        _ui->stack->setCurrentWidget(page);
}

// Triggers the entry instead of setting the page, so that the checked button and the visible page
// stay in step.
void SettingsDialog::showFirstPage()
{
    const auto actions = _toolBar->actions();
    if (!actions.isEmpty())
        actions.first()->trigger();
}

// The user is selected before the tray window opens, so that it comes up with this account. An
// account the user model does not know changes nothing.
void SettingsDialog::showIssuesList(AccountState *account)
{
    auto *userModel = UserModel::instance();
    const int id = userModel->findUserIdForAccount(account);
    if (id < 0)
        return;
    userModel->setCurrentUserId(id);
    if (auto *tray = Systray::instance())
        tray->showWindow();
}

// Ctrl+W ends here, while Escape and the window's close button end in reject, so both save the
// geometry.
void SettingsDialog::accept()
{
    ConfigFile().saveGeometry(this);
    QDialog::accept();
}

void SettingsDialog::reject()
{
    ConfigFile().saveGeometry(this);
    QDialog::reject();
}

// The width follows the toolbar's height: 60 pixels give 97.08, cut to 97. accountAdded has the
// same formula, and the two have to agree or a renamed account would be shortened differently.
int SettingsDialog::toolBarLabelWidth() const
{
    return int(_toolBar->sizeHint().height() * 1.618f);
}

// Builds the two-line label of an account entry. The port appears only if the URL names one other
// than 80 or 443, so port 8443 gives "host:8443"; port() is -1 when there is none. It is appended
// before shortening, and the host is cut in its middle, so that its end stays in view. A width of
// 0 or less leaves both lines whole.
QString SettingsDialog::accountToolBarText(const Account *account, int width)
{
    QString user = account->prettyName();
    const QUrl url = account->url();
    QString host = url.host(QUrl::FullyDecoded);
    const int port = url.port();
    if (port > 0 && port != 80 && port != 443)
        host += QLatin1Char(':') + QString::number(port);
    if (width > 0) {
        const QFont font;
        const QFontMetrics metrics(font);
        host = metrics.elidedText(host, Qt::ElideMiddle, width);
        user = metrics.elidedText(user, Qt::ElideRight, width);
    }
    return QStringLiteral("%1\n%2").arg(user, host);
}

void SettingsDialog::accountAdded(AccountState *accountState)
{
    // Measured before the new button is in the toolbar, so that its own label has no influence on
    // the width.
    const int height = _toolBar->sizeHint().height();
    Account *account = accountState->account().data();

    // When the theme allows one account only, the entry reads just "Account", without name, host
    // or tooltip text of its own.
    const bool branded = !Theme::instance()->multiAccount();
    const QString actionText = branded ? tr("Account") : account->displayName();

    QAction *accountAction = createPageAction(QStringLiteral(":/client/theme/account.svg"), actionText);
    if (!branded) {
        accountAction->setToolTip(Utility::plainToolTip(account->displayName()));
        accountAction->setIconText(accountToolBarText(account, int(height * 1.618f)));
    }

    // The newest account stands leftmost.
    const auto actions = _toolBar->actions();
    _toolBar->insertAction(actions.isEmpty() ? nullptr : actions.first(), accountAction);

    auto *accountSettings = new AccountSettings(accountState, this);
    accountSettings->setObjectName(QStringLiteral("accountSettings_") + account->displayName());
    // The index does not matter for switching, which goes through the map and not through
    // positions.
    _ui->stack->insertWidget(0, accountSettings);

    // Group and map have to be filled before the trigger below: without the group it would not
    // reach slotSwitchPage, and without the map no page would be found.
    _actionGroup->addAction(accountAction);
    _actionGroupWidgets.insert(accountAction, accountSettings);
    _actionForAccount.insert(account, accountAction);
    accountAction->trigger();

    connect(accountSettings, &AccountSettings::folderChanged, _gui, &fernwoldGui::slotFoldersChanged);
    connect(accountSettings, &AccountSettings::openFolderAlias, _gui, &fernwoldGui::slotFolderOpenAction);
    connect(accountSettings, &AccountSettings::showIssuesList, this, &SettingsDialog::showIssuesList);

    connect(account, &Account::accountChangedAvatar, this, &SettingsDialog::slotAccountAvatarChanged);
    connect(account, &Account::accountChangedDisplayName, this, &SettingsDialog::slotAccountDisplayNameChanged);
    connect(this, &SettingsDialog::styleChanged, accountSettings, &AccountSettings::slotStyleChanged);

    // The display name and avatar come from the server; they reach the
    // entry through the account's signals. The avatar is asked for only if
    // the account has none yet (it is fetched as the account connects).
    auto *userInfo = new UserInfo(accountState, false, accountState->account()->avatar().isNull(), this);
    // One answer is enough, so the object deletes itself after it. Until then the dialog owns it.
    connect(userInfo, &UserInfo::fetchedLastInfo, userInfo, &QObject::deleteLater);
    userInfo->setActive(true);
    userInfo->slotFetchInfo();
}

void SettingsDialog::accountRemoved(AccountState *accountState)
{
    for (auto it = _actionGroupWidgets.begin(); it != _actionGroupWidgets.end(); ++it) {
        // The cast gives null for the General and Network pages, so only account pages are
        // compared.
        auto *page = qobject_cast<AccountSettings *>(it.value());
        if (!page || page->accountsState() != accountState)
            continue;
        QAction *action = it.key();
        // Taken out before showFirstPage runs, which triggers the leftmost entry and could
        // otherwise pick the one being removed.
        _toolBar->removeAction(action);
        if (_ui->stack->currentWidget() == page)
            showFirstPage();
        _actionGroup->removeAction(action);
        // Entry and page are deleted from the event loop, so that handlers still running on them
        // can finish first.
        action->deleteLater();
        page->deleteLater();
        // Erasing invalidates the iterator, so the loop has to end right after it.
        _actionGroupWidgets.erase(it);
        break;
    }
    // Otherwise applyToolBarColours would still look up the removed account and its deleted entry.
    _actionForAccount.remove(accountState->account().data());

    // The state the program would have had if it had started without an
    // account.
    if (AccountManager::instance()->accounts().isEmpty())
        hide();
}

void SettingsDialog::slotAccountAvatarChanged()
{
    auto *account = qobject_cast<Account *>(sender());
    if (!account)
        return;
    QAction *action = _actionForAccount.value(account);
    if (!action)
        return;
    // A null avatar leaves the entry's present icon in place.
    const QImage avatar = account->avatar();
    if (!avatar.isNull())
        action->setIcon(QPixmap::fromImage(AvatarJob::makeCircularAvatar(avatar)));
}

void SettingsDialog::slotAccountDisplayNameChanged()
{
    auto *account = qobject_cast<Account *>(sender());
    if (!account)
        return;
    QAction *action = _actionForAccount.value(account);
    if (!action)
        return;
    const QString displayName = account->displayName();
    // The text names the entry in the extension menu, while the icon text is the two-line label
    // under the button's icon.
    action->setText(displayName);
    action->setToolTip(Utility::plainToolTip(displayName));
    action->setIconText(accountToolBarText(account, toolBarLabelWidth()));
}

// Makes a checkable entry owned by the dialog and notes its icon path for later recolouring. The
// caller still has to add it to the group, the toolbar and the map.
QAction *SettingsDialog::createPageAction(const QString &iconPath, const QString &text)
{
    const QIcon icon = Theme::createColorAwareIcon(iconPath, palette());
    auto *action = new ToolButtonAction(icon, text, this);
    action->setCheckable(true);
    if (!iconPath.isEmpty())
        action->setProperty(iconPathPropertyC, iconPath);
    return action;
}

void SettingsDialog::applyToolBarColours()
{
    const QPalette pal = palette();
    const QString background = pal.base().color().name();
    const QString dark = pal.dark().color().name();
    const QString highlight = pal.highlight().color().name();
    const QString highlightedText = pal.highlightedText().color().name();
    _toolBar->setStyleSheet(toolButtonColorC.arg(background, dark, highlight, highlightedText));

    // An avatar needs no recolouring. Dropping it here would lose it for
    // good: it is fetched once per window, and the first show of the window
    // already brings a style change.
    QHash<QAction *, QImage> avatars;
    for (auto it = _actionForAccount.cbegin(); it != _actionForAccount.cend(); ++it) {
        if (!it.key()->avatar().isNull())
            avatars.insert(it.value(), it.key()->avatar());
    }

    // The group holds the page entries but not the spacer, which has no icon to recolour.
    const auto actions = _actionGroup->actions();
    for (QAction *action : actions) {
        const QString iconPath = action->property(iconPathPropertyC).toString();
        if (iconPath.isEmpty())
            continue;
        // Entries without an avatar, such as General, get a null image here and have their icon
        // drawn again in the new palette.
        const QImage avatar = avatars.value(action);
        const QIcon icon = avatar.isNull() ? Theme::createColorAwareIcon(iconPath, pal)
                                           : QIcon(QPixmap::fromImage(AvatarJob::makeCircularAvatar(avatar)));
        action->setIcon(icon);
        // The cast covers entries that have no tool button in the toolbar, for which there is
        // nothing more to set.
        if (auto *button = qobject_cast<QToolButton *>(_toolBar->widgetForAction(action)))
            button->setIcon(icon);
    }
}

} // namespace VYC
