#pragma once

#include <QSize>
#include <QSizeF>
#include <QUrl>
#include <QWidget>

#include <memory>

class QWebEngineProfile;
class QWebEngineView;

namespace Ui {
class WebView;
}

namespace VYC {

class WebEnginePage;
class WebViewPageUrlRequestInterceptor;
class WebViewPageUrlSchemeHandler;

// Shows the server's web login page in a browser engine of its own and
// catches the login's result, the "zv://login/server:…&user:…&password:…"
// address the page navigates to at the end. Its profile keeps nothing on
// disk; its own top-level requests are marked as API requests; plain-http
// links on an https login are refused; a bad certificate needs the user's
// Yes; pop-up windows go to the system browser. Hosted by the wizard's
// web-view page and the re-login dialog; GUI thread.
class WebView : public QWidget
{
    Q_OBJECT
public:
    explicit WebView(QWidget *parent = nullptr);
    ~WebView() override;

    // The client's URL scheme; registered once before the application object exists.
    static void registerUrlScheme();

    void setUrl(const QUrl &url);
    QSize minimumSizeHint() const override;

signals:
    void urlCatched(const QString &user, const QString &password, const QString &host);

private slots:
    void slotResizeToContents(const QSizeF &size);

private:
    std::unique_ptr<::Ui::WebView> _ui;
    QSize _size;
    QWebEngineView *_webview;
    QWebEngineProfile *_profile;
    WebEnginePage *_page;
    WebViewPageUrlRequestInterceptor *_interceptor;
    WebViewPageUrlSchemeHandler *_schemeHandler;
};

} // namespace VYC
