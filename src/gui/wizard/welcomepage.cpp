/*
 * Offers the first choice of the wizard: log in, create an account or read how to host a server.
 * The constructor builds the form and connects its controls once, while pictures and icons are
 * filled in on every initialisation. Each of the two main buttons records its target page before
 * calling next(), because the wizard asks nextId() where to go during that call.
 */
#include "welcomepage.h"
#include "ui_welcomepage.h"

#include "fernwoldwizard.h"
#include "theme.h"

namespace VYC {

WelcomePage::WelcomePage(FernwoldWizard *wizard)
    : QWizardPage()
    , _ui(new Ui::WelcomePage)
    , _wizard(wizard)
{
    setupUi();
}

WelcomePage::~WelcomePage() = default;

void WelcomePage::setupUi()
{
    // Has to come first: it creates the widgets that the following steps connect and fill.
    _ui->setupUi(this);
    setupSlideShow();
    setupLoginButton();
    setupCreateAccountButton();
    setupHostYourOwnServerLabel();
}

void WelcomePage::initializePage()
{
    fillSlideShow();
}

void WelcomePage::fillSlideShow()
{
    // A restarted wizard initialises the page again: the show starts from
    // its four slides, not from eight.
    _ui->slideShow->reset();

    // Read on each initialisation, so pictures and arrow icons follow the palette in force at that
    // time.
    const QColor background = palette().window().color();
    const auto pictureFile = [&background](const QString &name) {
        // A branded client looks its pictures up by bare name and background colour; otherwise
        // they come from the built-in coloured set.
        if (Theme::instance()->isBranded())
            return Theme::hidpiFileName(name, background);
        return Theme::hidpiFileName(QStringLiteral(":/client/theme/colored/") + name);
    };

    _ui->slideShow->appendSlide(QPixmap(pictureFile(QStringLiteral("wizard-server.png"))),
        tr("Keep your data secure and under your control"));
    _ui->slideShow->appendSlide(QPixmap(pictureFile(QStringLiteral("wizard-files.png"))),
        tr("Secure collaboration & file exchange"));
    _ui->slideShow->appendSlide(QPixmap(pictureFile(QStringLiteral("wizard-groupware.png"))),
        tr("Easy-to-use web mail, calendaring & contacts"));
    _ui->slideShow->appendSlide(QPixmap(pictureFile(QStringLiteral("wizard-talk.png"))),
        tr("Screensharing, online meetings & web conferences"));

    // The arrows need a variant that stands out, so the choice depends on how dark the window
    // background is.
    const bool isDarkBackground = Theme::isDarkColor(background);
    _ui->slideShowNextButton->setIcon(Theme::instance()->uiThemeIcon(QStringLiteral("control-next.svg"), isDarkBackground));
    _ui->slideShowPreviousButton->setIcon(Theme::instance()->uiThemeIcon(QStringLiteral("control-prev.svg"), isDarkBackground));
}

void WelcomePage::setupSlideShow()
{
    // Clicking a picture stops automatic advancing, so the user can stay on a slide; the arrow
    // buttons still change slides by hand.
    connect(_ui->slideShow, &SlideShow::clicked, _ui->slideShow, &SlideShow::stopShow);
    connect(_ui->slideShowNextButton, &QPushButton::clicked, _ui->slideShow, &SlideShow::nextSlide);
    connect(_ui->slideShowPreviousButton, &QPushButton::clicked, _ui->slideShow, &SlideShow::prevSlide);
}

void WelcomePage::setupLoginButton()
{
    connect(_ui->loginButton, &QPushButton::clicked, this, [this](bool) {
        _nextPage = WizardCommon::Page_ServerSetup;
        _wizard->next();
    });
}

void WelcomePage::setupCreateAccountButton()
{
    connect(_ui->createAccountButton, &QPushButton::clicked, this, [this](bool) {
        // Set before next(), which initialises the web view page: that page reads the flag to
        // choose the registration address instead of a server's login address.
        _wizard->setRegistrationRequested(true);
        _nextPage = WizardCommon::Page_WebView;
        _wizard->next();
    });
}

void WelcomePage::setupHostYourOwnServerLabel()
{
    _ui->hostYourOwnServerLabel->setText(tr("Host your own server"));
    _ui->hostYourOwnServerLabel->setAlignment(Qt::AlignCenter);
    // LinkLabel opens this address itself when clicked, so no connection is needed here.
    _ui->hostYourOwnServerLabel->setTargetUrl(Theme::instance()->serverInstallationGuideUrl());
}

int WelcomePage::nextId() const
{
    return _nextPage;
}

void WelcomePage::focusLogInButton()
{
    // Being the default button makes Enter trigger the login, and the focus makes it the target of
    // other keys such as Space.
    _ui->loginButton->setDefault(true);
    _ui->loginButton->setFocus(Qt::OtherFocusReason);
}

} // namespace VYC
