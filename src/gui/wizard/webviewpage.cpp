/*
 * Drives the embedded web login as a wizard page. Entering the page builds the start address,
 * creates the view on first use and enlarges the wizard; leaving it backwards restores the size.
 * When the view reports a result, the page stores the user and password, points the account at the
 * reported server and emits connectToVYUrl. getCredentials is meaningful only after that. Since
 * isComplete stays false, the wizard's Next button offers no way past the login.
 */
#include "webviewpage.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "account.h"
#include "creds/webflowcredentials.h"
#include "fernwoldwizard.h"
#include "theme.h"
#include "webview.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcWizardWebviewPage, "skarvelin.gui.wizard.webviewpage", QtInfoMsg)

WebViewPage::WebViewPage(QWidget *parent)
    : AbstractCredentialsWizardPage()
    , _fernwoldWizard(qobject_cast<FernwoldWizard *>(parent))
{
    qCInfo(lcWizardWebviewPage) << "Time for a webview!";
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setLayout(layout);
}

void WebViewPage::createWebView()
{
    // The browser engine starts processes of its own: only set-ups that
    // come to this page start it.
    if (_webView)
        return;
    _webView = new WebView(this);
    // The cast holds because the constructor installs a QVBoxLayout; changing the layout type
    // there would break it.
    static_cast<QVBoxLayout *>(layout())->addWidget(_webView, 1);
    connect(_webView, &WebView::urlCatched, this, &WebViewPage::urlCatched);
}

WebViewPage::~WebViewPage() = default;

void WebViewPage::initializePage()
{
    QString url;
    // A registration address is used as it is. An entered server gets the login path, with a slash
    // added only if missing: both "host" and "host/" give "host/index.php/login/flow".
    if (_fernwoldWizard->registrationRequested()) {
        url = Theme::instance()->registrationUrl();
    } else {
        url = _fernwoldWizard->enteredServerUrl();
        if (!url.endsWith(QLatin1Char('/')))
            url += QLatin1Char('/');
        url += QLatin1String("index.php/login/flow");
    }
    qCInfo(lcWizardWebviewPage) << "Url to auth at: " << url;
    createWebView();
    _webView->setUrl(QUrl(url));

    // Must be read before the resizing below, since cleanupPage returns the wizard to this size.
    _originalWizardSize = _fernwoldWizard->size();
    // Twice the size if that fits, else one and a half times.
    if (!resizeWizardIfItFits(_originalWizardSize.width() * 2, _originalWizardSize.height() * 2))
        resizeWizardIfItFits(int(_originalWizardSize.width() * 1.5), int(_originalWizardSize.height() * 1.5));
}

// Resizes and recentres only if both sides are strictly smaller than the screen. An 800x600 wizard
// on a 1440x1000 screen fails at 1600x1200 and then succeeds at 1200x900; if both attempts fail,
// the size stays as it was. Without a screen it reports failure.
bool WebViewPage::resizeWizardIfItFits(int width, int height)
{
    QScreen *screen = QGuiApplication::screenAt(_fernwoldWizard->pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return false;
    const QSize screenSize = screen->geometry().size();
    if (width < screenSize.width() && height < screenSize.height()) {
        _fernwoldWizard->resize(width, height);
        FernwoldWizard::centerOnScreen(_fernwoldWizard);
        return true;
    }
    return false;
}

void WebViewPage::cleanupPage()
{
    // After the wizard has switched back and laid out the previous page,
    // which would otherwise keep some of this page's width.
    QTimer::singleShot(0, _fernwoldWizard, [wizard = _fernwoldWizard, size = _originalWizardSize] {
        wizard->resize(size);
        FernwoldWizard::centerOnScreen(wizard);
    });
}

int WebViewPage::nextId() const
{
    return WizardCommon::Page_AdvancedSetup;
}

AbstractCredentials *WebViewPage::getCredentials() const
{
    // Each call creates a new object from the last caught login and the wizard's client
    // certificate and key.
    return new WebFlowCredentials(_user, _pass, _fernwoldWizard->_clientSslCertificate, _fernwoldWizard->_clientSslKey);
}

void WebViewPage::setConnected()
{
    qCInfo(lcWizardWebviewPage) << "YAY! we are connected!";
}

void WebViewPage::urlCatched(const QString &user, const QString &password, const QString &host)
{
    qCInfo(lcWizardWebviewPage) << "Got user: " << user << ", server: " << host;

    // Stored before the signal below, so a receiver that calls getCredentials gets this login's
    // values.
    _user = user;
    _pass = password;

    AccountPtr account = _fernwoldWizard->account();
    // The server named in the result replaces the account's address, which may differ from what
    // the user typed.
    account->setUrl(QUrl(host));

    qCInfo(lcWizardWebviewPage) << "URL: " << field(QStringLiteral("VYUrl")).toString();
    emit connectToVYUrl(host);
}

} // namespace VYC
