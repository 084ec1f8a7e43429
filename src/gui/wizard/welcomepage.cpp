#include "welcomepage.h"

#include "fernwoldwizard.h"

namespace VYC {

WelcomePage::WelcomePage(FernwoldWizard *wizard)
    : QWizardPage(wizard)
{
}

int WelcomePage::nextId() const
{
    return WizardCommon::Page_ServerSetup;
}

} // namespace VYC
