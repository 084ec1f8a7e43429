/*
 * Builds the re-login window around one of two login front ends, picked once in the constructor:
 * the one not picked stays null, and later calls test the pointers to find out which is there. A
 * successful login from either leaves through urlCatched, with an empty host when it came from the
 * flow 2 widget. Becoming the active window or changing style is passed on to that widget as a
 * signal. Closing takes the front end down first and then emits onClose.
 */
#include "webflowcredentialsdialog.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include "guiutility.h"
#include "wizard/flow2authwidget.h"
#include "wizard/webview.h"
#include "wizard/wizardlook.h"

namespace VYC {

WebFlowCredentialsDialog::WebFlowCredentialsDialog(Account *account, bool useFlow2, QWidget *parent)
    : QDialog(parent)
    , _useFlow2(useFlow2)
{
    setObjectName(QStringLiteral("webFlowCredentialsDialog"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    _layout = new QVBoxLayout(this);
    // The style's default distances are read before the outer layout is set to zero; the inner
    // layout takes them over, so the margin is not applied twice.
    const int spacing = _layout->spacing();
    const int margin = _layout->contentsMargins().top();
    _layout->setSpacing(0);
    _layout->setContentsMargins(0, 0, 0, 0);

    _containerLayout = new QVBoxLayout;
    _containerLayout->setSpacing(spacing);
    _containerLayout->setContentsMargins(margin, margin, margin, margin);

    _infoLabel = new QLabel;
    _infoLabel->setObjectName(QStringLiteral("infoLabel"));
    _infoLabel->setTextFormat(Qt::PlainText);
    _infoLabel->setAlignment(Qt::AlignCenter);
    _containerLayout->addWidget(_infoLabel);

    if (_useFlow2) {
        _flow2AuthWidget = new Flow2AuthWidget;
        _containerLayout->addWidget(_flow2AuthWidget);

        connect(_flow2AuthWidget, &Flow2AuthWidget::authResult, this, &WebFlowCredentialsDialog::slotFlow2AuthResult);
        connect(this, &WebFlowCredentialsDialog::styleChanged, _flow2AuthWidget, &Flow2AuthWidget::slotStyleChanged);
        connect(this, &WebFlowCredentialsDialog::onActivate, _flow2AuthWidget, &Flow2AuthWidget::slotPollNow);

        // A new login of an account that exists: it stays on its server.
        _flow2AuthWidget->setKeepServer(true);
        // Started last: the result signal is connected by now, so even an early answer reaches
        // slotFlow2AuthResult.
        _flow2AuthWidget->startAuth(account);
    } else {
        _webView = new WebView;
        _containerLayout->addWidget(_webView, 1);

        connect(_webView, &WebView::urlCatched, this, &WebFlowCredentialsDialog::urlCatched);
    }

    // The application announces its settings window; this dialog stays on
    // top of it. Looked up by name: the credentials know no application.
    if (qApp && qApp->metaObject()->indexOfSignal("isShowingSettingsDialog()") >= 0)
        connect(qApp, SIGNAL(isShowingSettingsDialog()), this, SLOT(slotShowSettingsDialog()));

    _errorLabel = new QLabel;
    _errorLabel->setObjectName(QStringLiteral("errorLabel"));
    _errorLabel->setTextFormat(Qt::PlainText);
    _errorLabel->hide();
    _containerLayout->addWidget(_errorLabel);
    WizardLook::prepareErrorLabel(_errorLabel);

    _layout->addLayout(_containerLayout);
    setLayout(_layout);
}

// The pointers become null here, so a setUrl or setError that comes after closing passes the front
// end by.
void WebFlowCredentialsDialog::closeEvent(QCloseEvent *e)
{
    Q_UNUSED(e)

    if (_webView) {
        _webView->deleteLater();
        _webView = nullptr;
    }

    if (_flow2AuthWidget) {
        // deleteLater acts only once control is back in the event loop; the login is reset now
        // instead of running on until then.
        _flow2AuthWidget->resetAuth();
        _flow2AuthWidget->deleteLater();
        _flow2AuthWidget = nullptr;
    }

    emit onClose();
}

void WebFlowCredentialsDialog::setUrl(const QUrl &url)
{
    if (_webView)
        _webView->setUrl(url);
}

void WebFlowCredentialsDialog::setInfo(const QString &msg)
{
    _infoLabel->setText(msg);
}

void WebFlowCredentialsDialog::setError(const QString &error)
{
    // The user came back from the browser: this window again.
    slotShowSettingsDialog();

    if (_useFlow2 && _flow2AuthWidget) {
        _flow2AuthWidget->setError(error);
        return;
    }

    // An empty text takes an earlier error off the window.
    if (error.isEmpty()) {
        _errorLabel->hide();
    } else {
        _errorLabel->setText(error);
        _errorLabel->show();
    }
}

void WebFlowCredentialsDialog::changeEvent(QEvent *e)
{
    switch (e->type()) {
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::ThemeChange:
        emit styleChanged();
        break;
    case QEvent::ActivationChange:
        // The event also comes when the window loses focus. Only gaining it asks for a poll, so a
        // login granted in the browser is noticed as soon as the user returns.
        if (isActiveWindow())
            emit onActivate();
        break;
    default:
        break;
    }

    QDialog::changeEvent(e);
}

void WebFlowCredentialsDialog::slotShowSettingsDialog()
{
    // Bound to this dialog: it does not fire after the dialog is gone.
    QTimer::singleShot(100, this, [this] {
        Utility::raiseDialog(this);
    });
}

// Anything but LoggedIn leaves the dialog open and brings it forward.
void WebFlowCredentialsDialog::slotFlow2AuthResult(Flow2Auth::Result r, const QString &errorString, const QString &user, const QString &appPassword)
{
    Q_UNUSED(errorString)
    if (r == Flow2Auth::LoggedIn)
        emit urlCatched(user, appPassword, QString());
    else
        slotShowSettingsDialog();
}

} // namespace VYC
