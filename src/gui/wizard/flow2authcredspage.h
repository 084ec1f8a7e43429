#pragma once

#include "abstractcredswizardpage.h"

namespace VYC {

// Page 4 of the setup wizard (Login Flow v2). The login itself comes with
// the Login Flow v2 client; until then the page obtains nothing.
class Flow2AuthCredsPage : public AbstractCredentialsWizardPage
{
    Q_OBJECT
public:
    Flow2AuthCredsPage();
    AbstractCredentials *getCredentials() const override { return nullptr; }
    int nextId() const override;
    bool isComplete() const override { return false; }
    void setConnected() {}

public slots:
    void slotPollNow() {}
    void slotStyleChanged() {}

signals:
    void connectToVYUrl(const QString &url);
};

} // namespace VYC
