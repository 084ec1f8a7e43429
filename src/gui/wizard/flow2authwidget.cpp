/*
 * Shows one browser login to the user, with a status line, a spinner, two links and an error
 * label. startAuth() replaces a running flow, wires the new one and starts it; status reports then
 * drive slotStatusChanged(), and results go through slotAuthResult() to the authResult signal. The
 * skip counter is shared by the status handling and stopSpinner(): while it is above zero, the
 * message about the copied link stays and both links are disabled.
 */
#include "flow2authwidget.h"
#include "ui_flow2authwidget.h"

#include "account.h"
#include "qprogressindicator.h"
#include "theme.h"
#include "wizardlook.h"

namespace VYC {

Flow2AuthWidget::Flow2AuthWidget(QWidget *parent)
    : QWidget(parent)
    , _ui(new ::Ui::Flow2AuthWidget)
    , _progressIndi(new QProgressIndicator(this))
{
    _ui->setupUi(this);

    WizardLook::prepareErrorLabel(_ui->errorLabel);
    _ui->errorLabel->setTextFormat(Qt::RichText);

    connect(_ui->openLinkLabel, &LinkLabel::clicked, this, &Flow2AuthWidget::slotOpenBrowser);
    connect(_ui->copyLinkLabel, &LinkLabel::clicked, this, &Flow2AuthWidget::slotCopyLinkToClipboard);

    // The spinner keeps its space while hidden, so the layout does not jump each time polling
    // starts and stops.
    auto sizePolicy = _progressIndi->sizePolicy();
    sizePolicy.setRetainSizeWhenHidden(true);
    _progressIndi->setSizePolicy(sizePolicy);
    _ui->progressLayout->addWidget(_progressIndi);

    stopSpinner(false);
    customizeStyle();
}

Flow2AuthWidget::~Flow2AuthWidget()
{
    // The flow goes at once, before the form it reports to.
    _asyncAuth.reset();
}

void Flow2AuthWidget::startAuth(Account *account)
{
    // Taken out of the pointer and deleted later, so that a call coming from one of the old flow's
    // own signals does not destroy it in mid-emission.
    if (Flow2Auth *oldAuth = _asyncAuth.take())
        oldAuth->deleteLater();
    _statusUpdateSkipCount = 0;

    // Without an account the old flow is ended and none takes its place.
    if (!account)
        return;

    _account = account;
    _asyncAuth.reset(new Flow2Auth(_account, this));
    _asyncAuth->setKeepServer(_keepServer);
    // Queued, so that the flow has finished emitting before the widget and its listeners react;
    // they may replace the flow through startAuth() or resetAuth().
    connect(_asyncAuth.data(), &Flow2Auth::result, this, &Flow2AuthWidget::slotAuthResult, Qt::QueuedConnection);
    connect(_asyncAuth.data(), &Flow2Auth::statusChanged, this, &Flow2AuthWidget::slotStatusChanged);
    connect(this, &Flow2AuthWidget::pollNow, _asyncAuth.data(), &Flow2Auth::slotPollNow);
    // Comes last, so that a status reported from within start() already finds its slot connected.
    _asyncAuth->start();
}

void Flow2AuthWidget::resetAuth(Account *account)
{
    startAuth(account);
}

void Flow2AuthWidget::slotAuthResult(Flow2Auth::Result r, const QString &errorString, const QString &user, const QString &appPassword)
{
    stopSpinner(false);

    switch (r) {
    case Flow2Auth::NotSupported:
        // The flow goes on: the link can still be copied and opened by hand.
        _ui->errorLabel->setText(tr("Unable to open the Browser, please copy the link to your Browser."));
        _ui->errorLabel->show();
        break;
    case Flow2Auth::Error:
        _ui->errorLabel->setText(errorString);
        _ui->errorLabel->show();
        break;
    case Flow2Auth::LoggedIn:
        _ui->errorLabel->hide();
        break;
    }

    // Sent for failures too, and after the labels are up to date, so a listener can show the
    // window with the message already in place.
    emit authResult(r, errorString, user, appPassword);
}

void Flow2AuthWidget::setError(const QString &error)
{
    if (error.isEmpty()) {
        _ui->errorLabel->hide();
    } else {
        _ui->errorLabel->setText(error);
        _ui->errorLabel->show();
    }
}

void Flow2AuthWidget::slotOpenBrowser()
{
    _ui->errorLabel->hide();
    // Starts the existing flow object again, with its connections intact.
    if (_asyncAuth)
        _asyncAuth->start();
}

void Flow2AuthWidget::slotCopyLinkToClipboard()
{
    _ui->errorLabel->hide();
    if (_asyncAuth)
        _asyncAuth->copyLinkToClipboard();
}

void Flow2AuthWidget::slotPollNow()
{
    emit pollNow();
}

void Flow2AuthWidget::slotStatusChanged(Flow2Auth::PollStatus status, int secondsLeft)
{
    switch (status) {
    case Flow2Auth::PollCountdown:
        // "Link copied to clipboard." stays for a few count-down reports.
        if (_statusUpdateSkipCount > 0) {
            _statusUpdateSkipCount--;
            break;
        }
        // arg() applies to the second string alone, so the translated text needs no placeholder;
        // with 5 seconds left the label ends in (5).
        _ui->statusLabel->setText(tr("Waiting for authorization") + QStringLiteral("\u2026 (%1)").arg(secondsLeft));
        stopSpinner(true);
        break;
    case Flow2Auth::PollNow:
        // Ends the hold early, so polling replaces the copied-link message at once.
        _statusUpdateSkipCount = 0;
        _ui->statusLabel->setText(tr("Polling for authorization") + QStringLiteral("\u2026"));
        startSpinner();
        break;
    case Flow2Auth::FetchToken:
        _statusUpdateSkipCount = 0;
        _ui->statusLabel->setText(tr("Starting authorization") + QStringLiteral("\u2026"));
        startSpinner();
        break;
    case Flow2Auth::LinkCopied:
        _ui->statusLabel->setText(tr("Link copied to clipboard."));
        // The next three countdown reports take this to 2, 1 and 0 and leave the text alone; the
        // fourth writes the countdown again. Set before stopSpinner(), which reads it and so keeps
        // the links disabled until that fourth report.
        _statusUpdateSkipCount = 3;
        stopSpinner(true);
        break;
    }
}

void Flow2AuthWidget::startSpinner()
{
    _ui->progressLayout->setEnabled(true);
    _ui->statusLabel->setVisible(true);
    _progressIndi->setVisible(true);
    _progressIndi->startAnimation();

    // No reopening or copying while a request is under way; stopSpinner() gives the links back.
    _ui->openLinkLabel->setEnabled(false);
    _ui->copyLinkLabel->setEnabled(false);
}

void Flow2AuthWidget::stopSpinner(bool showStatusLabel)
{
    _ui->progressLayout->setEnabled(false);
    _ui->statusLabel->setVisible(showStatusLabel);
    _progressIndi->setVisible(false);
    _progressIndi->stopAnimation();

    _ui->openLinkLabel->setEnabled(_statusUpdateSkipCount == 0);
    _ui->copyLinkLabel->setEnabled(_statusUpdateSkipCount == 0);
}

void Flow2AuthWidget::slotStyleChanged()
{
    customizeStyle();
}

void Flow2AuthWidget::customizeStyle()
{
    // Read anew on each call, since the spinner colour and, in branded builds, the logo file
    // depend on the background, which can change with the theme.
    const QColor windowColor = palette().color(QPalette::Window);
    const QString logoFile = Theme::instance()->isBranded()
        ? Theme::hidpiFileName(QStringLiteral("external.png"), windowColor)
        : Theme::hidpiFileName(QStringLiteral(":/client/theme/colored/external.png"));
    _ui->logoLabel->setPixmap(QPixmap(logoFile));

    _progressIndi->setColor(Theme::isDarkColor(windowColor) ? Qt::white : Qt::black);

    _ui->openLinkLabel->setText(tr("Reopen Browser"));
    _ui->openLinkLabel->setAlignment(Qt::AlignCenter);
    _ui->copyLinkLabel->setText(tr("Copy Link"));
    _ui->copyLinkLabel->setAlignment(Qt::AlignCenter);

    WizardLook::styleHintLabel(_ui->statusLabel);
}

} // namespace VYC
