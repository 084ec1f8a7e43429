#pragma once

#include <QSize>

#include "abstractcredswizardpage.h"

namespace VYC {

class FernwoldWizard;
class WebView;

// Page 5 of the setup wizard: the server's older web login shown in an
// embedded web view. Enlarges the wizard while it shows, takes the user,
// app password and server address the view catches at the end of the login
// and turns them into web-flow credentials. GUI thread.
class WebViewPage : public AbstractCredentialsWizardPage
{
    Q_OBJECT
public:
    // The parent must be the wizard.
    explicit WebViewPage(QWidget *parent = nullptr);
    ~WebViewPage() override;

    void initializePage() override;
    void cleanupPage() override;
    int nextId() const override;
    bool isComplete() const override { return false; }

    AbstractCredentials *getCredentials() const override;
    void setConnected();

signals:
    void connectToVYUrl(const QString &url);

private slots:
    void urlCatched(const QString &user, const QString &password, const QString &host);

private:
    bool resizeWizardIfItFits(int width, int height);
    void createWebView();

    FernwoldWizard *_fernwoldWizard;
    WebView *_webView = nullptr; // created when the page is first shown
    QString _user;
    QString _pass;
    QSize _originalWizardSize;
};

} // namespace VYC
