#pragma once

#include <memory>

#include "abstractcredswizardpage.h"

class QProgressIndicator;

namespace Ui {
class FernwoldHttpCredsPage;
}

namespace VYC {

class FernwoldWizard;

// Page 2 of the setup wizard: user name and password (Basic). Lets the
// controller test them against the server before the wizard moves on, and
// hands the wizard an HttpCredentialsGui made of them. GUI thread.
class FernwoldHttpCredsPage : public AbstractCredentialsWizardPage
{
    Q_OBJECT
public:
    explicit FernwoldHttpCredsPage(QWidget *parent = nullptr);
    ~FernwoldHttpCredsPage() override;

    AbstractCredentials *getCredentials() const override;
    void initializePage() override;
    void cleanupPage() override;
    bool validatePage() override;
    int nextId() const override;
    void setConnected();
    void setErrorString(const QString &err);

signals:
    void connectToVYUrl(const QString &url);

public slots:
    void slotStyleChanged();

private:
    void startSpinner();
    void stopSpinner();
    void setupCustomization();

    std::unique_ptr<::Ui::FernwoldHttpCredsPage> _ui;
    bool _connected = false;
    QProgressIndicator *_progressIndi;
    FernwoldWizard *_wizard;
};

} // namespace VYC
