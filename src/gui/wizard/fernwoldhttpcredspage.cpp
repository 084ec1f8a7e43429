/*
 * Collects a user name and password and lets the wizard pass only after the server test of them
 * succeeded. The first Next runs validatePage(), which emits connectToVYUrl() and refuses to move
 * on. The answer comes back through setConnected() or setErrorString(), and after a success a
 * second validatePage() lets the wizard through. The _connected flag carries that success from one
 * call to the next. getCredentials() builds its result from the fields as they stand at that
 * moment.
 */
#include "fernwoldhttpcredspage.h"
#include "ui_fernwoldhttpcredspage.h"

#include <QApplication>

#include "account.h"
#include "creds/httpcredentialsgui.h"
#include "fernwoldwizard.h"
#include "guiutility.h"
#include "qprogressindicator.h"
#include "theme.h"
#include "wizardlook.h"

namespace VYC {

// The parent serves only to find the wizard and is not passed to the base class. With any other
// parent _wizard is null, which the methods check for.
FernwoldHttpCredsPage::FernwoldHttpCredsPage(QWidget *parent)
    : AbstractCredentialsWizardPage()
    , _ui(new ::Ui::FernwoldHttpCredsPage)
    , _progressIndi(new QProgressIndicator(this))
    , _wizard(qobject_cast<FernwoldWizard *>(parent))
{
    _ui->setupUi(this);

    // The asterisk marks a field as mandatory for QWizardPage and is not part of its name, so
    // field() is asked for "VYUser" without it.
    registerField(QStringLiteral("VYUser*"), _ui->leUsername);
    registerField(QStringLiteral("VYPasswd*"), _ui->lePassword);

    const auto theme = Theme::instance();
    // Types without a case here keep the label text from the .ui form.
    switch (theme->userIDType()) {
    case Theme::UserIDEmail:
        _ui->usernameLabel->setText(tr("&Email"));
        break;
    case Theme::UserIDCustom:
        _ui->usernameLabel->setText(theme->customUserID());
        break;
    default:
        break;
    }
    _ui->leUsername->setPlaceholderText(theme->userIDHint());

    setTitle(WizardLook::titleFormat().arg(tr("Connect to %1").arg(theme->appNameGUI())));
    setSubTitle(WizardLook::subtitleFormat().arg(tr("Enter user credentials")));

    _ui->resultLayout->addWidget(_progressIndi);
    stopSpinner();
    setupCustomization();
    // Errors hold what a server answered; their links, like the one to
    // the app-password page, open only when they lead to the server being
    // set up.
    const auto serverUrl = [this] { return _wizard && _wizard->account() ? _wizard->account()->url() : QUrl(); };
    Utility::sendLinksToServerCheck(_ui->errorLabel, serverUrl);
    Utility::sendLinksToServerCheck(_ui->tokenLabel, serverUrl);
}

FernwoldHttpCredsPage::~FernwoldHttpCredsPage() = default;

void FernwoldHttpCredsPage::setupCustomization()
{
    WizardLook::showSetupBranding(_ui->topLabel, _ui->bottomLabel);
}

// Prefills the fields from what the account already knows. Without an account it stops early,
// leaving the token hint and the focus as they were. Empty values are skipped, so they don't wipe
// text already in the fields.
void FernwoldHttpCredsPage::initializePage()
{
    WizardLook::prepareErrorLabel(_ui->errorLabel);

    const AccountPtr account = _wizard ? _wizard->account() : AccountPtr();
    if (!account)
        return;
    if (auto *httpCreds = qobject_cast<HttpCredentials *>(account->credentials())) {
        const QString user = httpCreds->fetchUser();
        if (!user.isEmpty())
            _ui->leUsername->setText(user);
    } else {
        // Name and password typed into the address ("https://user:pw@host")
        // go into the fields; the account's own URL never carries them.
        QUrl url = account->url();
        if (url.userName().isEmpty())
            url = QUrl(_wizard->field(QStringLiteral("VYUrl")).toString().simplified(), QUrl::TolerantMode);
        // Full decoding turns percent escapes back into the characters they stand for, so "a%40b"
        // fills the field as "a@b".
        const QString user = url.userName(QUrl::FullyDecoded);
        const QString password = url.password(QUrl::FullyDecoded);
        if (!user.isEmpty())
            _ui->leUsername->setText(user);
        if (!password.isEmpty())
            _ui->lePassword->setText(password);
    }

    const QString tokenText = HttpCredentialsGui::requestAppPasswordText(account.data());
    _ui->tokenLabel->setText(tokenText);
    _ui->tokenLabel->setVisible(!tokenText.isEmpty());
    _ui->leUsername->setFocus();
}

void FernwoldHttpCredsPage::cleanupPage()
{
    _ui->leUsername->clear();
    _ui->lePassword->clear();
}

// Called twice for one successful login: the first call starts the test and returns false, the
// second finds _connected set and returns true. An empty name or password is refused before a test
// starts.
bool FernwoldHttpCredsPage::validatePage()
{
    if (_ui->leUsername->text().isEmpty() || _ui->lePassword->text().isEmpty())
        return false;

    if (!_connected) {
        _ui->errorLabel->setVisible(false);
        startSpinner();
        // The test starts without cookies that an earlier try left in the account.
        if (_wizard && _wizard->account())
            _wizard->account()->clearCookieJar();
        emit completeChanged();
        emit connectToVYUrl(field(QStringLiteral("VYUrl")).toString().simplified());
        return false;
    }

    // The success counts for one pass only. Coming back to this page and pressing Next tests the
    // credentials again.
    _connected = false;
    emit completeChanged();
    stopSpinner();
    return true;
}

int FernwoldHttpCredsPage::nextId() const
{
    return WizardCommon::Page_AdvancedSetup;
}

// Only records the success. The wizard still has to be moved on, which runs validatePage() a
// second time.
void FernwoldHttpCredsPage::setConnected()
{
    _connected = true;
    stopSpinner();
}

void FernwoldHttpCredsPage::startSpinner()
{
    _ui->resultLayout->setEnabled(true);
    _progressIndi->setVisible(true);
    _progressIndi->startAnimation();
}

void FernwoldHttpCredsPage::stopSpinner()
{
    _ui->resultLayout->setEnabled(false);
    _progressIndi->setVisible(false);
    _progressIndi->stopAnimation();
}

// Ends the running test's spinner even for an empty string, which just hides the label.
void FernwoldHttpCredsPage::setErrorString(const QString &err)
{
    if (err.isEmpty()) {
        _ui->errorLabel->setVisible(false);
    } else {
        _ui->errorLabel->setVisible(true);
        _ui->errorLabel->setText(err);
    }
    emit completeChanged();
    stopSpinner();
}

// Each call creates a new object that this page neither keeps nor deletes. After cleanupPage() the
// fields are empty, so the credentials must be fetched before that.
AbstractCredentials *FernwoldHttpCredsPage::getCredentials() const
{
    return new HttpCredentialsGui(_ui->leUsername->text(), _ui->lePassword->text(),
        _wizard ? _wizard->_clientCertBundle : QByteArray(), _wizard ? _wizard->_clientCertPassword : QByteArray());
}

void FernwoldHttpCredsPage::slotStyleChanged()
{
    if (_progressIndi)
        _progressIndi->setColor(QGuiApplication::palette().color(QPalette::Text));
}

} // namespace VYC
