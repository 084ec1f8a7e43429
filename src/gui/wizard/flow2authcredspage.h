#pragma once

#include "abstractcredswizardpage.h"
#include "creds/flow2auth.h"

class QVBoxLayout;

namespace VYC {

class Flow2AuthWidget;

// Page 4 of the setup wizard: the Login Flow v2 in the system browser. Hosts
// one Flow2AuthWidget, keeps the login name and app password the flow brings
// and turns them into web-flow credentials. The flow runs from entering the
// page until going back or the end of the wizard. GUI thread.
class Flow2AuthCredsPage : public AbstractCredentialsWizardPage
{
    Q_OBJECT
public:
    Flow2AuthCredsPage();

    AbstractCredentials *getCredentials() const override;
    void initializePage() override;
    void cleanupPage() override;
    int nextId() const override;
    // The wizard's Next button is never enabled by this page.
    bool isComplete() const override { return false; }
    void setConnected();

public slots:
    void slotFlow2AuthResult(VYC::Flow2Auth::Result result, const QString &errorString, const QString &user, const QString &appPassword);
    void slotPollNow();
    void slotStyleChanged();

signals:
    void connectToVYUrl(const QString &url);
    void pollNow();
    void styleChanged();

private:
    Flow2AuthWidget *_flow2AuthWidget;
    QVBoxLayout *_layout;
    QString _user;
    QString _appPassword;
};

} // namespace VYC
