#pragma once

#include <QWizardPage>

#include <memory>

#include "networkjobs.h"

class QProgressIndicator;

namespace Ui {
class FernwoldSetupPage;
}

namespace VYC {

class AddCertificateDialog;
class FernwoldWizard;

// Page 1 of the setup wizard: the server address. Tidies the address while
// it is typed, completes a missing scheme with https and asks the controller
// (through the wizard) to find the server. Shows the controller's errors,
// offers the connection-method dialog after a failed https connection and
// imports a PKCS#12 client certificate into the wizard. GUI thread.
class FernwoldSetupPage : public QWizardPage
{
    Q_OBJECT
public:
    explicit FernwoldSetupPage(QWidget *parent = nullptr);
    ~FernwoldSetupPage() override;

    bool isComplete() const override;
    void initializePage() override;
    int nextId() const override;
    bool validatePage() override;

    void acceptAuthType(DetermineAuthTypeJob::AuthType type);
    void presetServerAddress(const QString &address);

signals:
    void determineAuthType(const QString &url);

public slots:
    void setErrorString(const QString &error, bool retryHTTPonly);
    void startSpinner();
    void stopSpinner();
    void slotCertificateAccepted();
    void slotStyleChanged();

protected slots:
    void slotUrlChanged(const QString &url);
    void slotUrlEditFinished();
    void setupCustomization();

private:
    void refreshStyle();
    void completeScheme();

    std::unique_ptr<::Ui::FernwoldSetupPage> _ui;
    bool _authTypeKnown = false;
    bool _checking = false;
    DetermineAuthTypeJob::AuthType _authType = DetermineAuthTypeJob::Basic;
    QProgressIndicator *_progressIndi;
    FernwoldWizard *_wizard;
    AddCertificateDialog *_addCertDial = nullptr;
};

} // namespace VYC
