#pragma once

#include <QWizardPage>

namespace VYC {

class FernwoldWizard;

// Page 0 of the setup wizard: registered, never the start page. Its slide
// show and buttons come with the welcome page's own work.
class WelcomePage : public QWizardPage
{
    Q_OBJECT
public:
    explicit WelcomePage(FernwoldWizard *wizard);
    int nextId() const override;
    void focusLogInButton() {}
};

} // namespace VYC
