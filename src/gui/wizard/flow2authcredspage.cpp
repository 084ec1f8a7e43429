#include "flow2authcredspage.h"

#include "fernwoldwizard.h"

namespace VYC {

Flow2AuthCredsPage::Flow2AuthCredsPage() = default;

int Flow2AuthCredsPage::nextId() const
{
    return WizardCommon::Page_AdvancedSetup;
}

} // namespace VYC
