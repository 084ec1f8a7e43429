#include "fernwoldadvancedsetuppage.h"

#include "fernwoldwizard.h"

namespace VYC {

FernwoldAdvancedSetupPage::FernwoldAdvancedSetupPage(FernwoldWizard *wizard)
    : QWizardPage(wizard)
    , _wizard(wizard)
{
}

void FernwoldAdvancedSetupPage::presetRemoteFolder(const QString &folder)
{
    if (!folder.isEmpty())
        _remoteFolder = folder;
}

QString FernwoldAdvancedSetupPage::chosenLocalFolder() const
{
    return _wizard->property("localFolder").toString();
}

} // namespace VYC
