/*
 * Runs a server's web login in an embedded browser and extracts the credentials from the address
 * it finishes on. The page decides on each navigation: it notes a main-frame "zv" address and lets
 * it through, and the engine then passes the request to the scheme handler. The handler accepts
 * only addresses the page has noted, parses and checks them, and emits urlCatched, which WebView
 * forwards. The scheme must be registered before the engine is used. Page, interceptor and handler
 * all work on one private profile, which has to outlive the page.
 */
#include "webview.h"
#include "ui_webview.h"

#include <QLocale>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include "guiutility.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcWizardWebview, "skarvelin.gui.wizard.webview", QtInfoMsg)

namespace {
// Shared by the registration, the handler's installation and the navigation check, which must
// agree for a result to arrive.
const char urlSchemeC[] = "zv";

// The Accept-Language the login page sees: the system locale's name with
// "-", English as the fallback.
QByteArray acceptLanguage()
{
    // A system locale of "de_DE" gives "de-DE,en,*" and "en_US" gives "en-US,*", where a separate
    // English fallback would be redundant. The "C" locale names no language, so it becomes plain
    // English.
    QString name = QLocale::system().name();
    name.replace(QLatin1Char('_'), QLatin1Char('-'));
    if (name == QLatin1String("C"))
        return QByteArrayLiteral("en,*");
    if (name.startsWith(QLatin1String("en-")))
        return name.toUtf8() + ",*";
    return name.toUtf8() + ",en,*";
}
} // namespace

// Holds the navigation rules of the login and the list of result addresses waiting for the
// handler. acceptNavigationRequest adds an entry and takeCaughtUrl removes one, so a request that
// was not preceded by an accepted navigation finds nothing to take.
class WebEnginePage : public QWebEnginePage
{
    Q_OBJECT
public:
    explicit WebEnginePage(QWebEngineProfile *profile, QObject *parent = nullptr)
        : QWebEnginePage(profile, parent)
    {
    }

    void setHttpsOnly(bool httpsOnly) { _httpsOnly = httpsOnly; }
    bool httpsOnly() const { return _httpsOnly; }

    // A "zv" address counts only when this page's own main frame was sent
    // there; the handler takes each such address once.
    bool takeCaughtUrl(const QUrl &url) { return _caughtUrls.removeOne(url); }

protected:
    QWebEnginePage *createWindow(QWebEnginePage::WebWindowType type) override;
    bool certificateError(const QWebEngineCertificateError &certificateError) override;
    bool acceptNavigationRequest(const QUrl &url, QWebEnginePage::NavigationType type, bool isMainFrame) override;

private:
    bool _httpsOnly = false;
    QList<QUrl> _caughtUrls;
};

// The target of links that want a window of their own: the system browser.
class ExternalWebEnginePage : public QWebEnginePage
{
public:
    explicit ExternalWebEnginePage(QWebEngineProfile *profile, QObject *parent = nullptr)
        : QWebEnginePage(profile, parent)
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl &url, QWebEnginePage::NavigationType, bool) override
    {
        // The address becomes known only with this first navigation, which is why createWindow has
        // to return a real page first. Deletion is deferred because the engine is still inside a
        // call on this object.
        Utility::openBrowser(url);
        // Nothing is shown in here; the page has done its one job.
        deleteLater();
        return false;
    }
};

// Adds the API header to requests that have no initiating page, such as the load started by
// WebView::setUrl. It is installed on the profile, so it applies to what is loaded through that
// profile.
class WebViewPageUrlRequestInterceptor : public QWebEngineUrlRequestInterceptor
{
public:
    explicit WebViewPageUrlRequestInterceptor(QObject *parent = nullptr)
        : QWebEngineUrlRequestInterceptor(parent)
    {
    }

    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        // Only what the application itself loads, not what pages request.
        if (info.initiator().isEmpty()) {
            info.setHttpHeader("OCS-APIREQUEST", "true");
            qCDebug(lcWizardWebview) << info.requestMethod() << "add extra header" << "OCS-APIREQUEST";
        }
    }
};

// Receives the engine's requests for "zv" addresses and turns an accepted one into a signal; no
// content is served for them.
class WebViewPageUrlSchemeHandler : public QWebEngineUrlSchemeHandler
{
    Q_OBJECT
public:
    WebViewPageUrlSchemeHandler(WebEnginePage *page, QObject *parent = nullptr)
        : QWebEngineUrlSchemeHandler(parent)
        , _page(page)
    {
    }

    void requestStarted(QWebEngineUrlRequestJob *request) override;

signals:
    void urlCatched(const QString &user, const QString &password, const QString &host);

private:
    // Not owned: WebView creates the page and deletes it.
    WebEnginePage *_page;
};

void WebView::registerUrlScheme()
{
    QWebEngineUrlScheme scheme(urlSchemeC);
    // With the path syntax the engine expects no host or port in such an address.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    QWebEngineUrlScheme::registerScheme(scheme);
}

WebView::WebView(QWidget *parent)
    : QWidget(parent)
    , _ui(new ::Ui::WebView)
{
    _ui->setupUi(this);

    _webview = new QWebEngineView(this);
    // No storage name: off the record, cookies and cache stay in memory.
    _profile = new QWebEngineProfile(this);
    // Created without a parent because the destructor has to delete it explicitly, ahead of the
    // profile.
    _page = new WebEnginePage(_profile);
    _interceptor = new WebViewPageUrlRequestInterceptor(this);
    _schemeHandler = new WebViewPageUrlSchemeHandler(_page, this);

    const QString userAgent = QString::fromUtf8(Utility::userAgentString());
    _profile->setHttpUserAgent(userAgent);
    // The default profile gets the same user agent, so pages outside this view's own profile
    // identify themselves alike.
    QWebEngineProfile::defaultProfile()->setHttpUserAgent(userAgent);
    _profile->setUrlRequestInterceptor(_interceptor);
    _profile->installUrlSchemeHandler(urlSchemeC, _schemeHandler);
    _profile->setHttpAcceptLanguage(QString::fromUtf8(acceptLanguage()));

    _webview->setPage(_page);
    _ui->verticalLayout->addWidget(_webview, 1);

    connect(_webview, &QWebEngineView::loadProgress, _ui->progressBar, &QProgressBar::setValue);
    connect(_schemeHandler, &WebViewPageUrlSchemeHandler::urlCatched, this, &WebView::urlCatched);
    connect(_page, &QWebEnginePage::contentsSizeChanged, this, &WebView::slotResizeToContents);
}

WebView::~WebView()
{
    // The page goes before its profile, one of this widget's children.
    _webview->setPage(nullptr);
    delete _page;
}

// The scheme of the start address sets the rule for the whole login. After an https start, the
// page refuses navigation to other schemes except "zv", and the handler refuses a result naming a
// plain-http server.
void WebView::setUrl(const QUrl &url)
{
    _page->setUrl(url);
    _page->setHttpsOnly(url.scheme() == QLatin1String("https"));
}

QSize WebView::minimumSizeHint() const
{
    // Invalid until the first contents size arrives, which to a layout means no minimum.
    return _size;
}

void WebView::slotResizeToContents(const QSizeF &size)
{
    const QSize contents = size.toSize();
    // The progress bar's height is added so that the page contents still fit beside it.
    _size = QSize(contents.width(), contents.height() + _ui->progressBar->height());
    updateGeometry();
    // Only the first contents size counts.
    disconnect(_page, &QWebEnginePage::contentsSizeChanged, this, &WebView::slotResizeToContents);
}

void WebViewPageUrlSchemeHandler::requestStarted(QWebEngineUrlRequestJob *request)
{
    const QUrl url = request->requestUrl();
    // Taking the address also uses it up: a second request for it is denied unless the main frame
    // navigated there again.
    if (!_page || !_page->takeCaughtUrl(url)) {
        qCWarning(lcWizardWebview) << "Ignoring a login result that the login page did not navigate to";
        request->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }

    // Drops the leading slash, then splits the rest into tagged parts whose order does not matter.
    // "server:host&user:ann+lee&password:abc" yields the server "host", the user "ann+lee" and the
    // password "abc"; parts with other tags are skipped.
    QString path = url.path(QUrl::FullyDecoded).mid(1);
    const QStringList parts = path.split(QLatin1Char('&'));

    QString server;
    QString user;
    QString password;
    for (const QString &part : parts) {
        if (part.startsWith(QLatin1String("server:")))
            server = part.mid(7);
        else if (part.startsWith(QLatin1String("user:")))
            user = part.mid(5);
        else if (part.startsWith(QLatin1String("password:")))
            password = part.mid(9);
    }

    qCDebug(lcWizardWebview) << "Got raw user from request path: " << user;

    // A plus sign stands for a space in form encoding, so "ann+lee" becomes "ann lee".
    user = user.replace(QLatin1Char('+'), QLatin1Char(' '));
    password = password.replace(QLatin1Char('+'), QLatin1Char(' '));
    user = QUrl::fromPercentEncoding(user.toUtf8());
    password = QUrl::fromPercentEncoding(password.toUtf8());

    if (!server.startsWith(QLatin1String("http://")) && !server.startsWith(QLatin1String("https://")))
        server = QStringLiteral("https://") + server;

    // A result without its parts would make credentials without a password,
    // and one that names a plain-http server after an https login would
    // send the new app password in the clear.
    if (user.isEmpty() || password.isEmpty() || server == QLatin1String("https://")) {
        qCWarning(lcWizardWebview) << "Ignoring an incomplete login result";
        return;
    }
    if (_page->httpsOnly() && !server.startsWith(QLatin1String("https://"))) {
        qCWarning(lcWizardWebview) << "Ignoring a login result for a plain-http server after an https login:" << server;
        return;
    }

    qCInfo(lcWizardWebview) << "Got user: " << user << ", server: " << server;
    emit urlCatched(user, password, server);
}

// The new page has no parent and removes itself once its first navigation has been handed to the
// system browser.
QWebEnginePage *WebEnginePage::createWindow(QWebEnginePage::WebWindowType type)
{
    Q_UNUSED(type);
    return new ExternalWebEnginePage(profile());
}

bool WebEnginePage::certificateError(const QWebEngineCertificateError &certificateError)
{
    // The user decides; the default is not to go on.
    QMessageBox messageBox;
    messageBox.setObjectName(QStringLiteral("webViewCertificateQuestion"));
    messageBox.setText(tr("Invalid certificate detected"));
    messageBox.setInformativeText(tr("The host \"%1\" provided an invalid certificate. Continue?").arg(certificateError.url().host()));
    messageBox.setIcon(QMessageBox::Warning);
    messageBox.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    messageBox.setDefaultButton(QMessageBox::No);
    // The dialog runs its own event loop, so the load waits for the answer. Closing it without
    // choosing counts as No.
    const int ret = messageBox.exec();
    return ret == QMessageBox::Yes;
}

bool WebEnginePage::acceptNavigationRequest(const QUrl &url, QWebEnginePage::NavigationType type, bool isMainFrame)
{
    Q_UNUSED(type);
    // Tested before the https rule, which would otherwise refuse the login's own result. A
    // subframe cannot deliver a result; for the main frame, returning true lets the request go on
    // to the scheme handler, which looks for the noted address.
    if (url.scheme() == QLatin1String(urlSchemeC)) {
        if (!isMainFrame)
            return false;
        _caughtUrls.append(url);
        return true;
    }
    // Applies to subframes as well as the main frame, and to every scheme other than https, not
    // just http.
    if (_httpsOnly && url.scheme() != QLatin1String("https")) {
        QMessageBox::warning(nullptr, QStringLiteral("Security warning"),
            QStringLiteral("Can not follow non https link on a https website. This might be a security issue. Please contact your administrator"));
        return false;
    }
    return true;
}

} // namespace VYC

#include "webview.moc"
