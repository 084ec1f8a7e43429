#pragma once

#include <QWizardPage>

namespace VYC {

class AbstractCredentials;

// Base of the setup wizard's login pages (ids 2 to 5): each turns what it
// obtained into a new credentials object for the account.
class AbstractCredentialsWizardPage : public QWizardPage
{
    Q_OBJECT
public:
    using QWizardPage::QWizardPage;
    // A new object on every call; the caller owns it.
    virtual AbstractCredentials *getCredentials() const = 0;
};

} // namespace VYC
