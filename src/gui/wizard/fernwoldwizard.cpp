/*
 * Runs the account set-up window: builds the pages, passes their requests on as signals and moves
 * from page to page as results come in. A server check ends in setAuthType(), which picks the
 * credentials page and goes there; the login and later the folder creation end in
 * successfulStep(), which advances or reports the set-up as finished. The chosen credentials page
 * is shared state that getCredentials() depends on. Page changes also rearrange the buttons, and
 * palette, style or activation changes are handed on to the pages that need them.
 */
#include "fernwoldwizard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include "abstractcredswizardpage.h"
#include "creds/abstractcredentials.h"
#include "fernwoldadvancedsetuppage.h"
#include "fernwoldhttpcredspage.h"
#include "fernwoldoauthcredspage.h"
#include "fernwoldsetuppage.h"
#include "flow2authcredspage.h"
#include "guiutility.h"
#include "theme.h"
#include "vfs.h"
#include "webviewpage.h"
#include "welcomepage.h"

namespace VYC {

// With the threshold at info, the qCDebug lines below stay silent unless logging rules switch this
// category to debug; the qCWarning line is printed by default.
Q_LOGGING_CATEGORY(lcWizard, "skarvelin.gui.wizard", QtInfoMsg)

FernwoldWizard::FernwoldWizard(QWidget *parent)
    : QWizard(parent)
    , _welcomePage(new WelcomePage(this))
    , _setupPage(new FernwoldSetupPage(this))
    , _httpCredsPage(new FernwoldHttpCredsPage(this))
    , _browserCredsPage(new FernwoldOAuthCredsPage)
    , _flow2CredsPage(new Flow2AuthCredsPage)
    , _advancedSetupPage(new FernwoldAdvancedSetupPage(this))
    , _webViewPage(new WebViewPage(this))
{
    setObjectName(QStringLiteral("fernwoldWizard"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    // The ids double as list indexes in adjustWizardSize(), which relies on them running from 0
    // without gaps: a page added here needs a number that keeps the row closed.
    setPage(WizardCommon::Page_Welcome, _welcomePage);
    setPage(WizardCommon::Page_ServerSetup, _setupPage);
    setPage(WizardCommon::Page_HttpCreds, _httpCredsPage);
    setPage(WizardCommon::Page_OAuthCreds, _browserCredsPage);
    setPage(WizardCommon::Page_Flow2AuthCreds, _flow2CredsPage);
    setPage(WizardCommon::Page_AdvancedSetup, _advancedSetupPage);
    setPage(WizardCommon::Page_WebView, _webViewPage);

    // Forwards the closing of the dialog, accepted or rejected, with its result code. The handle
    // is kept so that successfulStep() can cut this link before it reports success itself.
    _finishedConnection = connect(this, &QDialog::finished, this, &FernwoldWizard::basicSetupFinished);
    connect(this, &QWizard::currentIdChanged, this, &FernwoldWizard::slotCurrentPageChanged);
    connect(_setupPage, &FernwoldSetupPage::determineAuthType, this, &FernwoldWizard::determineAuthType);
    connect(_httpCredsPage, &FernwoldHttpCredsPage::connectToVYUrl, this, &FernwoldWizard::connectToVYUrl);
    connect(_browserCredsPage, &FernwoldOAuthCredsPage::connectToVYUrl, this, &FernwoldWizard::connectToVYUrl);
    connect(_flow2CredsPage, &Flow2AuthCredsPage::connectToVYUrl, this, &FernwoldWizard::connectToVYUrl);
    connect(_webViewPage, &WebViewPage::connectToVYUrl, this, &FernwoldWizard::connectToVYUrl);
    connect(_advancedSetupPage, &FernwoldAdvancedSetupPage::createLocalAndRemoteFolders,
        this, &FernwoldWizard::createLocalAndRemoteFolders);
    connect(this, &QWizard::customButtonClicked, this, &FernwoldWizard::slotCustomButtonClicked);
    connect(this, &FernwoldWizard::styleChanged, _setupPage, &FernwoldSetupPage::slotStyleChanged);
    connect(this, &FernwoldWizard::styleChanged, _advancedSetupPage, &FernwoldAdvancedSetupPage::slotStyleChanged);
    connect(this, &FernwoldWizard::styleChanged, _flow2CredsPage, &Flow2AuthCredsPage::slotStyleChanged);
    // Returning to the window, for instance from the browser, asks the login flow for an immediate
    // poll.
    connect(this, &FernwoldWizard::onActivate, _flow2CredsPage, &Flow2AuthCredsPage::slotPollNow);

    setWindowTitle(tr("Add %1 account").arg(Theme::instance()->appNameGUI()));
    setWizardStyle(QWizard::ModernStyle);
    setOption(QWizard::NoBackButtonOnStartPage);
    setOption(QWizard::NoCancelButton);
    setButtonText(QWizard::CustomButton1, tr("Skip folders configuration"));
    // Stands in for the built-in cancel button, switched off above; slotCustomButtonClicked()
    // answers it with a restart, not by closing the window.
    setButtonText(QWizard::CustomButton2, tr("Cancel"));

    // Pages that hide Next keep the buttons where they are.
    QSizePolicy nextPolicy = button(QWizard::NextButton)->sizePolicy();
    nextPolicy.setRetainSizeWhenHidden(true);
    button(QWizard::NextButton)->setSizePolicy(nextPolicy);

    applyWizardPalette();
    // Comes after the setPage() calls, because the size is computed from the registered pages. No
    // page is current yet, so the largest hints decide.
    adjustWizardSize();
    centerOnScreen(this);
}

void FernwoldWizard::centerOnScreen(QWidget *widget)
{
    QWidget *window = widget->window();
    // screenAt() gives null when the window's corner lies outside all screens, and primaryScreen()
    // gives null when there is no screen at all; in that last case the window stays where it is.
    QScreen *screen = QGuiApplication::screenAt(window->pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->geometry();
    // Moves the top-left corner back from the centre by half the window size. On a 1920x1080
    // screen at the origin the centre is (959, 539), so a 600x400 window lands at (659, 339).
    window->move(available.center() - QPoint(window->width() / 2, window->height() / 2));
}

void FernwoldWizard::applyWizardPalette()
{
    QPalette p = palette();
    // Window itself is not touched, so running this again on its own result changes nothing.
    // changeEvent() depends on that, since setPalette() can itself trigger a PaletteChange.
    const QBrush windowBrush(p.color(QPalette::Window));
    for (const auto group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled }) {
        p.setBrush(group, QPalette::Base, windowBrush);
        p.setBrush(group, QPalette::Mid, windowBrush);
    }
    setPalette(p);
}

QList<QSize> FernwoldWizard::pageSizeHints() const
{
    QList<QSize> hints;
    // pageIds() returns the ids in ascending order, so with ids 0 to 6 the hint of a page sits at
    // the index equal to its id.
    for (const int id : pageIds()) {
        auto *p = page(id);
        p->adjustSize();
        hints.append(p->sizeHint());
    }
    return hints;
}

void FernwoldWizard::adjustWizardSize()
{
    const auto hints = pageSizeHints();
    const int current = currentId();
    // Before the first page is shown currentId() is -1 and the largest hint is used instead. With
    // Page_ServerSetup current, id 1 picks the second hint.
    if (current >= 0 && current < hints.size()) {
        resize(hints.at(current));
        return;
    }
    // Width and height grow independently: hints of 400x300 and 300x500 give 400x500, which holds
    // either page.
    QSize largest;
    for (const auto &hint : hints)
        largest = largest.expandedTo(hint);
    resize(largest);
}

void FernwoldWizard::setAccount(AccountPtr account)
{
    _account = account;
}

AccountPtr FernwoldWizard::account() const
{
    return _account;
}

QString FernwoldWizard::localFolder() const
{
    return _advancedSetupPage->chosenLocalFolder();
}

QStringList FernwoldWizard::selectiveSyncBlackList() const
{
    return _advancedSetupPage->chosenBlacklist();
}

bool FernwoldWizard::bigFolderConfirmationWanted() const
{
    return _advancedSetupPage->asksBeforeBigFolders();
}

bool FernwoldWizard::virtualFilesChosen() const
{
    return _advancedSetupPage->virtualFilesChosen();
}

QString FernwoldWizard::enteredServerUrl() const
{
    // Surrounding whitespace is dropped and inner runs shrink to one space. If no page registered
    // the field, the result is an empty string.
    return field(QStringLiteral("VYUrl")).toString().simplified();
}

void FernwoldWizard::setEnteredServerUrl(const QString &url)
{
    _setupPage->presetServerAddress(url);
}

AbstractCredentials *FernwoldWizard::getCredentials() const
{
    // Null until setAuthType() has chosen a page. Flow2AuthCredsPage builds a new object per call,
    // so two calls do not return the same credentials object.
    return _credentialsPage ? _credentialsPage->getCredentials() : nullptr;
}

void FernwoldWizard::setRemoteFolder(const QString &remoteFolder)
{
    _advancedSetupPage->presetRemoteFolder(remoteFolder);
}

void FernwoldWizard::slotCurrentPageChanged(int id)
{
    qCDebug(lcWizard) << "Current Wizard page changed to " << id;

    // button() returns a QAbstractButton, while setDefault() belongs to QPushButton, hence the
    // cast.
    const auto setNextButtonAsDefault = [this]() {
        if (auto *nextButton = qobject_cast<QPushButton *>(button(QWizard::NextButton)))
            nextButton->setDefault(true);
    };

    if (id == WizardCommon::Page_Welcome) {
        // The welcome page has its own buttons.
        setButtonLayout({ QWizard::Stretch, QWizard::BackButton });
        button(QWizard::NextButton)->setVisible(false);
        _welcomePage->focusLogInButton();
        return;
    }
    // Undoes the hiding done for the welcome page; the layouts below then settle whether the
    // button has a place.
    button(QWizard::NextButton)->setVisible(true);

    switch (id) {
    case WizardCommon::Page_ServerSetup:
        setButtonLayout({ QWizard::BackButton, QWizard::Stretch, QWizard::NextButton });
        setNextButtonAsDefault();
        // Sent on each arrival here, going back included, so that requests for an earlier address
        // can be dropped before a new check.
        emit clearPendingRequests();
        break;
    case WizardCommon::Page_HttpCreds:
    case WizardCommon::Page_OAuthCreds:
        setButtonLayout({ QWizard::BackButton, QWizard::Stretch, QWizard::NextButton });
        setNextButtonAsDefault();
        break;
    case WizardCommon::Page_Flow2AuthCreds:
    case WizardCommon::Page_WebView:
        // No Next button here: the way forward is the login itself, which ends in successfulStep()
        // calling next().
        setButtonLayout({ QWizard::BackButton, QWizard::Stretch });
        break;
    case WizardCommon::Page_AdvancedSetup:
        setButtonLayout({ QWizard::CustomButton2, QWizard::Stretch, QWizard::CustomButton1, QWizard::FinishButton });
        break;
    // Also covers id -1, which QWizard reports while it is being reset, as in restart().
    default:
        break;
    }
}

void FernwoldWizard::setAuthType(DetermineAuthTypeJob::AuthType type)
{
    // The setup page and _credentialsPage must both be up to date before next(), which asks the
    // current page for validation and for the id that follows.
    _setupPage->acceptAuthType(type);
    switch (type) {
    case DetermineAuthTypeJob::OAuth:
        _credentialsPage = _browserCredsPage;
        break;
    case DetermineAuthTypeJob::LoginFlowV2:
        _credentialsPage = _flow2CredsPage;
        break;
    case DetermineAuthTypeJob::WebViewFlow:
        _credentialsPage = _webViewPage;
        break;
    // Takes in Basic and whatever other type has no case of its own.
    default:
        _credentialsPage = _httpCredsPage;
        break;
    }
    next();
}

void FernwoldWizard::successfulStep()
{
    const int id = currentId();
    switch (id) {
    case WizardCommon::Page_HttpCreds:
        _httpCredsPage->setConnected();
        break;
    case WizardCommon::Page_OAuthCreds:
        _browserCredsPage->setConnected();
        break;
    case WizardCommon::Page_Flow2AuthCreds:
        _flow2CredsPage->setConnected();
        break;
    case WizardCommon::Page_WebView:
        _webViewPage->setConnected();
        break;
    case WizardCommon::Page_AdvancedSetup:
        _advancedSetupPage->markFoldersCreated();
        break;
    case WizardCommon::Page_ServerSetup:
        qCWarning(lcWizard, "Should not happen at this stage.");
        break;
    default:
        break;
    }

    raiseWizard();
    // currentPage() is null while no page is shown. A next id of -1 marks the last page;
    // Flow2AuthCredsPage, for one, names Page_AdvancedSetup and so leads on.
    if (currentPage() && currentPage()->nextId() != -1) {
        // next() does not look at isComplete(), so it also works from a page that keeps the Next
        // button disabled.
        next();
    } else {
        // Otherwise closing the dialog afterwards would send basicSetupFinished a second time.
        disconnect(_finishedConnection);
        emit basicSetupFinished(QDialog::Accepted);
    }
}

void FernwoldWizard::raiseWizard()
{
    Utility::raiseDialog(this);
}

void FernwoldWizard::showPageError(const QString &message, bool retryHTTPonly)
{
    switch (currentId()) {
    case WizardCommon::Page_ServerSetup:
        _setupPage->setErrorString(message, retryHTTPonly);
        break;
    case WizardCommon::Page_HttpCreds:
        _httpCredsPage->setErrorString(message);
        break;
    case WizardCommon::Page_AdvancedSetup:
        _advancedSetupPage->setErrorString(message);
        break;
    default:
        break;
    }
}

void FernwoldWizard::appendToConfigurationLog(const QString &msg, LogType)
{
    _setupLog << msg;
    qCDebug(lcWizard) << "Setup-Log: " << msg;
}

void FernwoldWizard::slotCustomButtonClicked(int which)
{
    // restart() returns to the start page and runs cleanupPage() on the visited pages, which for
    // Flow2AuthCredsPage also wipes the login name and app password.
    if (which == QWizard::CustomButton1)
        emit skipFolderConfiguration();
    else if (which == QWizard::CustomButton2)
        restart();
}

void FernwoldWizard::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::ThemeChange:
        // Palette first, then the signal, because page styling such as
        // Flow2AuthWidget::customizeStyle() reads its colours from palette().
        applyWizardPalette();
        emit styleChanged();
        break;
    case QEvent::ActivationChange:
        // The event arrives on losing activation as well; only gaining it should trigger a poll.
        if (isActiveWindow())
            emit onActivate();
        break;
    default:
        break;
    }
    QWizard::changeEvent(event);
}

// The callback runs before this returns when the available mode decides the matter, and later,
// from the dialog, when the user has to. Callers must cope with both timings.
void FernwoldWizard::askExperimentalVirtualFilesFeature(QWidget *receiver, const std::function<void(bool enable)> &callback)
{
    const auto mode = bestAvailableVfsMode();
    if (mode == Vfs::WindowsCfApi) {
        callback(true);
        return;
    }
    if (mode != Vfs::WithSuffix) {
        // Only asked where virtual files are offered; anything else stays off.
        callback(false);
        return;
    }
    auto *msgBox = new QMessageBox(QMessageBox::Warning, tr("Enable experimental feature?"),
        tr("When the \"virtual files\" mode is enabled no files will be downloaded initially. "
           "Instead, a tiny \"%1\" file will be created for each file that exists on the server. "
           "The contents can be downloaded by running these files or by using their context menu."
           "\n\n"
           "The virtual files mode is mutually exclusive with selective sync. "
           "Currently unselected folders will be translated to online-only folders "
           "and your selective sync settings will be reset."
           "\n\n"
           "Switching to this mode will abort any currently running synchronization."
           "\n\n"
           "This is a new, experimental mode. If you decide to use it, please report any "
           "issues that come up.")
            .arg(QStringLiteral(".Brennova_virtual")),
        QMessageBox::NoButton, receiver, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    auto *acceptButton = msgBox->addButton(tr("Enable experimental placeholder mode"), QMessageBox::AcceptRole);
    msgBox->addButton(tr("Stay safe"), QMessageBox::RejectRole);
    // The lambda copies the callback because open() returns at once and the caller's object may be
    // gone when the user answers. With receiver as context, the connection ends when the receiver
    // is destroyed.
    QObject::connect(msgBox, &QMessageBox::finished, receiver, [callback, msgBox, acceptButton] {
        // Closing the box by any way other than the accept button counts as no.
        callback(msgBox->clickedButton() == acceptButton);
        // Deferred, as this runs inside a signal of the box itself.
        msgBox->deleteLater();
    });
    msgBox->open();
}

} // namespace VYC
