/*
 * Joins the browser login to the wizard's page sequence. Entering the page starts a flow for the
 * wizard's account; the result comes back through the widget, and a login is stored and announced
 * with connectToVYUrl. From then on getCredentials() can deliver it, and successfulStep() leads on
 * to the advanced page. Poll and style requests from the wizard pass through this page to the
 * widget.
 */
#include "flow2authcredspage.h"

#include <QVBoxLayout>

#include "account.h"
#include "creds/credentialsfactory.h"
#include "creds/webflowcredentials.h"
#include "fernwoldwizard.h"
#include "flow2authwidget.h"

namespace VYC {

Flow2AuthCredsPage::Flow2AuthCredsPage()
    : AbstractCredentialsWizardPage()
    , _flow2AuthWidget(new Flow2AuthWidget)
    , _layout(new QVBoxLayout(this))
{
    _layout->addWidget(_flow2AuthWidget);

    connect(_flow2AuthWidget, &Flow2AuthWidget::authResult, this, &Flow2AuthCredsPage::slotFlow2AuthResult);
    connect(this, &Flow2AuthCredsPage::styleChanged, _flow2AuthWidget, &Flow2AuthWidget::slotStyleChanged);
    connect(this, &Flow2AuthCredsPage::pollNow, _flow2AuthWidget, &Flow2AuthWidget::slotPollNow);
}

void Flow2AuthCredsPage::initializePage()
{
    auto *fernwoldWizard = qobject_cast<FernwoldWizard *>(wizard());
    Q_ASSERT(fernwoldWizard);
    // setAccount() must have run on the wizard before this page is entered, since the account is
    // dereferenced here.
    fernwoldWizard->account()->setCredentials(CredentialsFactory::create(QStringLiteral("http")));
    _flow2AuthWidget->startAuth(fernwoldWizard->account().data());
    _flow2AuthWidget->slotStyleChanged();
}

void Flow2AuthCredsPage::cleanupPage()
{
    // The user went back: the flow ends.
    wizard()->show();
    _flow2AuthWidget->resetAuth();
    // Keeps getCredentials() from building credentials out of a login the user has left.
    _user.clear();
    _appPassword.clear();
}

void Flow2AuthCredsPage::slotFlow2AuthResult(Flow2Auth::Result r, const QString &errorString, const QString &user, const QString &appPassword)
{
    Q_UNUSED(errorString)
    switch (r) {
    case Flow2Auth::NotSupported:
    case Flow2Auth::Error:
        // The widget shows what went wrong.
        wizard()->show();
        break;
    case Flow2Auth::LoggedIn: {
        // Stored before the signal, because a directly connected receiver may call
        // getCredentials() while it is being emitted.
        _user = user;
        _appPassword = appPassword;
        auto *fernwoldWizard = qobject_cast<FernwoldWizard *>(wizard());
        Q_ASSERT(fernwoldWizard);
        emit connectToVYUrl(fernwoldWizard->account()->url().toString());
        break;
    }
    }
}

int Flow2AuthCredsPage::nextId() const
{
    return WizardCommon::Page_AdvancedSetup;
}

void Flow2AuthCredsPage::setConnected()
{
    auto *fernwoldWizard = qobject_cast<FernwoldWizard *>(wizard());
    Q_ASSERT(fernwoldWizard);
    fernwoldWizard->raiseWizard();
}

AbstractCredentials *Flow2AuthCredsPage::getCredentials() const
{
    auto *fernwoldWizard = qobject_cast<FernwoldWizard *>(wizard());
    Q_ASSERT(fernwoldWizard);
    // A new object without a parent on each call. The certificate and key are null unless a client
    // certificate was chosen on the server address page.
    return new WebFlowCredentials(_user, _appPassword, fernwoldWizard->_clientSslCertificate, fernwoldWizard->_clientSslKey,
        fernwoldWizard->_clientSslCaCertificates);
}

void Flow2AuthCredsPage::slotPollNow()
{
    emit pollNow();
}

void Flow2AuthCredsPage::slotStyleChanged()
{
    emit styleChanged();
}

} // namespace VYC
