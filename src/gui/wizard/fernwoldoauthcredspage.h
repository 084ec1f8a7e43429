#pragma once

#include <QScopedPointer>

#include <memory>

#include "abstractcredswizardpage.h"
#include "creds/oauth.h"

namespace Ui {
class FernwoldOAuthCredsPage;
}

namespace VYC {

// Page 3 of the setup wizard: the OAuth2 login in the system browser. Runs
// one OAuth flow per visit, keeps the user and tokens it brings, and falls
// back to the user-and-password page when no browser or port is there.
// GUI thread.
class FernwoldOAuthCredsPage : public AbstractCredentialsWizardPage
{
    Q_OBJECT
public:
    FernwoldOAuthCredsPage();
    ~FernwoldOAuthCredsPage() override;

    AbstractCredentials *getCredentials() const override;
    void initializePage() override;
    void cleanupPage() override;
    int nextId() const override;
    void setConnected();
    bool isComplete() const override { return false; }

public slots:
    void asyncAuthResult(VYC::OAuth::Result result, const QString &user, const QString &token, const QString &refreshToken);

signals:
    void connectToVYUrl(const QString &url);

protected slots:
    void slotOpenBrowser();
    void slotCopyLinkToClipboard();

private:
    QString _user;
    QString _token;
    QString _refreshToken;
    QScopedPointer<OAuth> _asyncAuth;
    std::unique_ptr<::Ui::FernwoldOAuthCredsPage> _ui;
};

} // namespace VYC
