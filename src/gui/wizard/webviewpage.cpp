#include "webviewpage.h"

#include "fernwoldwizard.h"

namespace VYC {

WebViewPage::WebViewPage(QWidget *parent)
    : AbstractCredentialsWizardPage()
{
    Q_UNUSED(parent)
}

int WebViewPage::nextId() const
{
    return WizardCommon::Page_AdvancedSetup;
}

} // namespace VYC
