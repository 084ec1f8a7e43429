#pragma once

#include <QWizardPage>

#include <memory>

namespace VYC {

namespace Ui {
class WelcomePage;
}

class FernwoldWizard;

// Page 0 of the setup wizard: a slide show about the server, and the ways
// on: log in (page 1), sign up with a provider (page 5 in registration
// mode) or host one's own server (a web page). Registered, never the start
// page. Owned by the wizard; GUI thread.
class WelcomePage : public QWizardPage
{
    Q_OBJECT
public:
    explicit WelcomePage(FernwoldWizard *wizard);
    ~WelcomePage() override;
    int nextId() const override;
    void initializePage() override;
    void focusLogInButton();

private:
    void setupUi();
    void fillSlideShow();
    void setupSlideShow();
    void setupLoginButton();
    void setupCreateAccountButton();
    void setupHostYourOwnServerLabel();

    std::unique_ptr<Ui::WelcomePage> _ui;
    FernwoldWizard *_wizard = nullptr;
    int _nextPage = 1;
};

} // namespace VYC
