/*
 * Takes the server address, tidies it and has its login method determined before the wizard may go
 * on. validatePage() emits determineAuthType() and returns false; the answer arrives through
 * acceptAuthType() or setErrorString(). Once the type is known, a further validatePage() succeeds
 * and nextId() picks the matching login page. _authTypeKnown holds that answer and an edit of the
 * address voids it, while _checking blocks Next during the check. A failed secure connection can
 * lead to a retry over plain HTTP or with a client certificate.
 */
#include "fernwoldsetuppage.h"
#include "ui_fernwoldsetuppage.h"

#include <QBuffer>
#include <QFile>
#include <QPushButton>

#include "account.h"
#include "addcertificatedialog.h"
#include "fernwoldconnectionmethoddialog.h"
#include "fernwoldwizard.h"
#include "guiutility.h"
#include "qprogressindicator.h"
#include "theme.h"
#include "wizardlook.h"

namespace VYC {

FernwoldSetupPage::FernwoldSetupPage(QWidget *parent)
    : QWizardPage()
    , _ui(new ::Ui::FernwoldSetupPage)
    , _progressIndi(new QProgressIndicator(this))
    , _wizard(qobject_cast<FernwoldWizard *>(parent))
{
    _ui->setupUi(this);

    const auto theme = Theme::instance();
    //: %1 will be replaced with the application name
    _ui->serverAddressDescriptionLabel->setText(tr("The link to your %1 web interface when you open it in the browser.")
                                                    .arg(theme->appNameGUI()));

    // An address given by the theme gets no postfix or hint. It stays editable unless the theme
    // forces it, in which case the field is disabled.
    if (theme->overrideServerUrl().isEmpty()) {
        _ui->leUrl->assignPostfix(theme->wizardUrlPostfix());
        _ui->leUrl->setPlaceholderText(theme->wizardUrlHint());
    } else if (theme->forceOverrideServerUrl()) {
        _ui->leUrl->setEnabled(false);
    }

    registerField(QStringLiteral("VYUrl*"), _ui->leUrl);

    auto sizePolicy = _progressIndi->sizePolicy();
    // The hidden spinner keeps its place, so the layout doesn't jump when a check starts or ends.
    sizePolicy.setRetainSizeWhenHidden(true);
    _progressIndi->setSizePolicy(sizePolicy);
    _ui->progressLayout->addWidget(_progressIndi);
    stopSpinner();

    setupCustomization();
    // Errors hold what a server answered; their links open only when
    // they lead to the server being set up.
    Utility::sendLinksToServerCheck(_ui->errorLabel, [this] { return _wizard && _wizard->account() ? _wizard->account()->url() : QUrl(); });

    // Called by hand once to set the starting state, as the signal is connected only afterwards.
    slotUrlChanged(QString());
    connect(_ui->leUrl, &QLineEdit::textChanged, this, &FernwoldSetupPage::slotUrlChanged);
    connect(_ui->leUrl, &QLineEdit::editingFinished, this, &FernwoldSetupPage::slotUrlEditFinished);

    _addCertDial = new AddCertificateDialog(this);
    connect(_addCertDial, &QDialog::accepted, this, &FernwoldSetupPage::slotCertificateAccepted);
}

FernwoldSetupPage::~FernwoldSetupPage() = default;

void FernwoldSetupPage::setupCustomization()
{
    WizardLook::showSetupBranding(_ui->topLabel, _ui->bottomLabel);

    // The address field is always black on white, whatever the theme.
    QPalette palette = _ui->leUrl->palette();
    palette.setColor(QPalette::Text, Qt::black);
    palette.setColor(QPalette::Base, Qt::white);
    _ui->leUrl->setPalette(palette);
}

// Runs on each change of the text. It voids the known login type, as that belonged to the old
// address, and cuts endings copied from a browser or a WebDAV client: "host/cloud/index.php" loses
// 9 characters and becomes "host/cloud/".
void FernwoldSetupPage::slotUrlChanged(const QString &url)
{
    if (_wizard) {
        if (auto *nextButton = qobject_cast<QPushButton *>(_wizard->button(QWizard::NextButton)))
            nextButton->setDefault(true);
    }
    _authTypeKnown = false;

    QString newUrl = url;
    if (url.endsWith(QLatin1String("index.php")))
        newUrl.chop(9);
    if (_wizard && _wizard->account()) {
        QString webDavPath = _wizard->account()->davPath();
        if (url.endsWith(webDavPath))
            newUrl.chop(webDavPath.length());
        // Matches the path without its final slash too: for a path "a/b/", both "host/a/b/" and
        // "host/a/b" become "host/".
        if (webDavPath.endsWith(QLatin1Char('/'))) {
            webDavPath.chop(1);
            if (url.endsWith(webDavPath))
                newUrl.chop(webDavPath.length());
        }
    }
    // setText() fires textChanged and so enters this slot again with the shorter text. The
    // comparison ends that once nothing is left to cut.
    if (newUrl != url)
        _ui->leUrl->setText(newUrl);
}

void FernwoldSetupPage::completeScheme()
{
    const QString url = _ui->leUrl->textWithPostfix();
    if (!url.isEmpty() && QUrl(url, QUrl::TolerantMode).isRelative()) {
        const QString newUrl = QStringLiteral("https://") + url;
        qCInfo(lcWizard) << "completing the address with https";
        _ui->leUrl->setTextWithPostfix(newUrl);
    }
}

void FernwoldSetupPage::slotUrlEditFinished()
{
    completeScheme();
}

// Replaces the base class's check of mandatory fields. validatePage() and setErrorString() emit
// completeChanged() after changing _checking, so that the Next button follows.
bool FernwoldSetupPage::isComplete() const
{
    return !_ui->leUrl->text().isEmpty() && !_checking;
}

void FernwoldSetupPage::initializePage()
{
    refreshStyle();
    WizardLook::prepareErrorLabel(_ui->errorLabel);

    // A new visit drops the earlier answer, so even an unchanged address is checked again.
    _authTypeKnown = false;
    _checking = false;

    if (auto *nextButton = qobject_cast<QPushButton *>(wizard()->button(QWizard::NextButton)))
        nextButton->setDefault(true);
    _ui->leUrl->setFocus(Qt::OtherFocusReason);

    const auto theme = Theme::instance();
    if (!theme->overrideServerUrl().isEmpty()) {
        if (theme->forceOverrideServerUrl()) {
            // The address is given: check it at once, without showing it.
            setCommitPage(true);
            // A commit page shows the Commit button in place of Next, so that button gets Next's
            // label.
            setButtonText(QWizard::CommitButton, tr("&Next >"));
            // The return value doesn't matter here: the call only starts the check, and the answer
            // comes later.
            validatePage();
            setVisible(false);
        } else if (auto *nextButton = wizard()->button(QWizard::NextButton)) {
            nextButton->setFocus();
        }
    }
}

int FernwoldSetupPage::nextId() const
{
    switch (_authType) {
    case DetermineAuthTypeJob::NoAuthType:
    case DetermineAuthTypeJob::Basic:
        return WizardCommon::Page_HttpCreds;
    case DetermineAuthTypeJob::WebViewFlow:
        return WizardCommon::Page_WebView;
    case DetermineAuthTypeJob::OAuth:
        return WizardCommon::Page_OAuthCreds;
    case DetermineAuthTypeJob::LoginFlowV2:
        return WizardCommon::Page_Flow2AuthCreds;
    }
    // Reached only by a value outside the cases above. Without a default label, a compiler can
    // warn when an enumerator has no case.
    return WizardCommon::Page_Flow2AuthCreds;
}

// The first call starts the check and returns false; a call after acceptAuthType() returns true.
// This method doesn't clear _authTypeKnown; an edit of the address or initializePage() does.
bool FernwoldSetupPage::validatePage()
{
    if (_authTypeKnown) {
        stopSpinner();
        _checking = false;
        emit completeChanged();
        return true;
    }

    completeScheme();
    const QString text = _ui->leUrl->textWithPostfix().simplified();
    const QUrl url(text, QUrl::TolerantMode);
    // A URL can be valid and still have no host, as with a bare path, so the host is tested
    // separately.
    if (!url.isValid() || url.host(QUrl::FullyDecoded).isEmpty()) {
        setErrorString(tr("Server address does not seem to be valid"), false);
        return false;
    }

    // Must come before the next lines: setErrorString() resets _checking and stops the spinner
    // even for an empty error.
    setErrorString(QString(), false);
    _checking = true;
    startSpinner();
    emit completeChanged();
    // Emitted last, so that a receiver answering within the signal finds the page already in its
    // checking state.
    emit determineAuthType(text);
    return false;
}

// Leaves _checking set, so Next stays disabled until the caller moves the wizard on and
// validatePage() clears it.
void FernwoldSetupPage::acceptAuthType(DetermineAuthTypeJob::AuthType type)
{
    _authType = type;
    _authTypeKnown = true;
    stopSpinner();
}

// The text passes through slotUrlChanged() like typed input, so known endings are cut and a
// changed address needs a new check.
void FernwoldSetupPage::presetServerAddress(const QString &address)
{
    if (_wizard)
        _wizard->setRegistrationRequested(false);
    if (address.isEmpty())
        _ui->leUrl->clear();
    else
        _ui->leUrl->setText(address);
}

void FernwoldSetupPage::setErrorString(const QString &error, bool retryHTTPonly)
{
    if (error.isEmpty()) {
        _ui->errorLabel->setVisible(false);
    } else {
        if (retryHTTPonly) {
            QUrl url(_ui->leUrl->textWithPostfix(), QUrl::TolerantMode);
            // The choice is offered only for https, since an address that is already plain HTTP
            // has nothing to fall back to.
            if (url.scheme() == QLatin1String("https")) {
                FernwoldConnectionMethodDialog dialog;
                dialog.setFailedUrl(url);
                switch (dialog.exec()) {
                case FernwoldConnectionMethodDialog::NoTLS:
                    url.setScheme(QStringLiteral("http"));
                    _ui->leUrl->setTextWithPostfix(url.toString());
                    // Checks the plain address at once.
                    wizard()->next();
                    break;
                case FernwoldConnectionMethodDialog::ClientSideTLS:
                    // show() returns at once. The certificate arrives later in
                    // slotCertificateAccepted(), which starts the check again.
                    _addCertDial->show();
                    break;
                // Both leave the address as it is, for the user to edit under the error message.
                case FernwoldConnectionMethodDialog::Closed:
                case FernwoldConnectionMethodDialog::Back:
                default:
                    break;
                }
            }
        }
        _ui->errorLabel->setVisible(true);
        _ui->errorLabel->setText(error);
    }
    _checking = false;
    emit completeChanged();
    stopSpinner();
}

void FernwoldSetupPage::startSpinner()
{
    _ui->progressLayout->setEnabled(true);
    _progressIndi->setVisible(true);
    _progressIndi->startAnimation();
}

void FernwoldSetupPage::stopSpinner()
{
    _ui->progressLayout->setEnabled(false);
    _progressIndi->setVisible(false);
    _progressIndi->stopAnimation();
}

void FernwoldSetupPage::slotCertificateAccepted()
{
    QFile certFile(_addCertDial->certificatePath());
    QByteArray certData;
    if (certFile.open(QIODevice::ReadOnly))
        certData = certFile.readAll();
    const QByteArray certPassword = _addCertDial->certificatePassword().toLocal8Bit();

    // The buffer reads certData in place without a copy, so the array has to outlive it.
    QBuffer certDataBuffer(&certData);
    certDataBuffer.open(QIODevice::ReadOnly);
    QSslKey key;
    QSslCertificate certificate;
    QList<QSslCertificate> caCertificates;
    // A file that can't be opened leaves certData empty and ends in the same message as a wrong
    // password.
    if (!certData.isEmpty()
        && QSslCertificate::importPkcs12(&certDataBuffer, &key, &certificate, &caCertificates, certPassword)) {
        // Key, certificates, raw bundle and password are replaced together, and only after a
        // successful import, so a failed try keeps the earlier set. The credentials pages later
        // pass on the bundle and password.
        _wizard->_clientSslKey = key;
        _wizard->_clientSslCertificate = certificate;
        _wizard->_clientSslCaCertificates = caCertificates;
        _wizard->_clientCertBundle = certData;
        _wizard->_clientCertPassword = certPassword;
        _addCertDial->reinit();
        validatePage();
    } else {
        _addCertDial->showErrorMessage(tr("Could not load certificate. Maybe wrong password?"));
        // Accepting closed the dialog, so it is shown again for another try.
        _addCertDial->show();
    }
}

void FernwoldSetupPage::slotStyleChanged()
{
    refreshStyle();
}

void FernwoldSetupPage::refreshStyle()
{
    _ui->logoLabel->setPixmap(Theme::instance()->wizardApplicationLogo());
    // The spinner's colour follows the brightness of the window background, so it stays visible in
    // light and dark styles.
    _progressIndi->setColor(Theme::isDarkColor(palette().color(QPalette::Window)) ? Qt::white : Qt::black);
    WizardLook::styleHintLabel(_ui->serverAddressDescriptionLabel);
}

} // namespace VYC
