/*
 * Runs a browser login and turns its outcome into a step of the wizard. initializePage() starts a
 * flow, whose result reaches asyncAuthResult(); a login stores the user and tokens there and emits
 * connectToVYUrl(). getCredentials() reads those stored values, so it is useful only after a
 * login. Leaving the page through cleanupPage() destroys the flow.
 */
#include "fernwoldoauthcredspage.h"
#include "ui_fernwoldoauthcredspage.h"

#include <QApplication>
#include <QClipboard>

#include "account.h"
#include "creds/credentialsfactory.h"
#include "creds/httpcredentialsgui.h"
#include "fernwoldwizard.h"
#include "theme.h"
#include "wizardlook.h"

namespace VYC {

FernwoldOAuthCredsPage::FernwoldOAuthCredsPage()
    : AbstractCredentialsWizardPage()
    , _ui(new ::Ui::FernwoldOAuthCredsPage)
{
    _ui->setupUi(this);

    WizardLook::showSetupBranding(_ui->topLabel, _ui->bottomLabel);

    WizardLook::prepareErrorLabel(_ui->errorLabel);

    setTitle(WizardLook::titleFormat().arg(tr("Connect to %1").arg(Theme::instance()->appNameGUI())));
    setSubTitle(WizardLook::subtitleFormat().arg(tr("Login in your browser")));

    connect(_ui->openLinkButton, &QCommandLinkButton::clicked, this, &FernwoldOAuthCredsPage::slotOpenBrowser);
    connect(_ui->copyLinkButton, &QCommandLinkButton::clicked, this, &FernwoldOAuthCredsPage::slotCopyLinkToClipboard);
}

FernwoldOAuthCredsPage::~FernwoldOAuthCredsPage() = default;

void FernwoldOAuthCredsPage::initializePage()
{
    auto *fernwoldWizard = qobject_cast<FernwoldWizard *>(wizard());
    Q_ASSERT(fernwoldWizard);
    fernwoldWizard->account()->setCredentials(CredentialsFactory::create(QStringLiteral("http")));
    // reset() also ends a flow left from an earlier visit. The scoped pointer deletes the object
    // before the QObject parent gets to its children, so having both owners doesn't delete it
    // twice.
    _asyncAuth.reset(new OAuth(fernwoldWizard->account().data(), this));
    // Queued, because handling the result can go back a page and run cleanupPage(), which deletes
    // the OAuth object. A direct call would do that while the object is still emitting its signal.
    connect(_asyncAuth.data(), &OAuth::result, this, &FernwoldOAuthCredsPage::asyncAuthResult, Qt::QueuedConnection);
    _asyncAuth->start();
}

void FernwoldOAuthCredsPage::cleanupPage()
{
    // The user went back: the flow and its listener end.
    wizard()->show();
    _asyncAuth.reset();
}

void FernwoldOAuthCredsPage::asyncAuthResult(OAuth::Result r, const QString &user, const QString &token, const QString &refreshToken)
{
    switch (r) {
    case OAuth::NotSupported: {
        // No browser or no port: fall back to the user name and password.
        auto *fernwoldWizard = qobject_cast<FernwoldWizard *>(wizard());
        // The wizard leaves this page first; the new type is applied from the page before it.
        fernwoldWizard->back();
        fernwoldWizard->setAuthType(DetermineAuthTypeJob::Basic);
        break;
    }
    case OAuth::Error:
        // The details went to the browser's page.
        _ui->errorLabel->show();
        wizard()->show();
        break;
    case OAuth::LoggedIn: {
        // Stored before the signal goes out, since getCredentials() may be called while the
        // connection is being tested.
        _token = token;
        _user = user;
        _refreshToken = refreshToken;
        auto *fernwoldWizard = qobject_cast<FernwoldWizard *>(wizard());
        Q_ASSERT(fernwoldWizard);
        emit connectToVYUrl(fernwoldWizard->account()->url().toString());
        break;
    }
    }
}

// isComplete() stays false, which keeps QWizard's Next button disabled, so moving forward takes a
// call from code.
int FernwoldOAuthCredsPage::nextId() const
{
    return WizardCommon::Page_AdvancedSetup;
}

void FernwoldOAuthCredsPage::setConnected()
{
    wizard()->show();
}

AbstractCredentials *FernwoldOAuthCredsPage::getCredentials() const
{
    auto *fernwoldWizard = qobject_cast<FernwoldWizard *>(wizard());
    Q_ASSERT(fernwoldWizard);
    return new HttpCredentialsGui(_user, _token, _refreshToken, fernwoldWizard->_clientCertBundle, fernwoldWizard->_clientCertPassword);
}

// Also serves as a retry after an error: it hides the old message and drops the account's cookies
// before opening the browser. Outside a visit _asyncAuth is null and no browser opens.
void FernwoldOAuthCredsPage::slotOpenBrowser()
{
    _ui->errorLabel->hide();
    if (auto *fernwoldWizard = qobject_cast<FernwoldWizard *>(wizard()))
        fernwoldWizard->account()->clearCookieJar();
    if (_asyncAuth)
        _asyncAuth->openBrowser();
}

void FernwoldOAuthCredsPage::slotCopyLinkToClipboard()
{
    // toEncoded() gives the percent-encoded form, so the copied link holds no raw spaces or
    // non-ASCII characters.
    if (_asyncAuth)
        QApplication::clipboard()->setText(QString::fromUtf8(_asyncAuth->authorisationLink().toEncoded()));
}

} // namespace VYC
