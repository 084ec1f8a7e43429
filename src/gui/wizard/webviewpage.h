#pragma once

#include "abstractcredswizardpage.h"

namespace VYC {

// Page 5 of the setup wizard (login in an embedded web view). The view
// comes with the web login; until then the page obtains nothing.
class WebViewPage : public AbstractCredentialsWizardPage
{
    Q_OBJECT
public:
    explicit WebViewPage(QWidget *parent = nullptr);
    AbstractCredentials *getCredentials() const override { return nullptr; }
    int nextId() const override;
    bool isComplete() const override { return false; }
    void setConnected() {}

signals:
    void connectToVYUrl(const QString &url);
};

} // namespace VYC
