#pragma once

#include <QScopedPointer>
#include <QWidget>

#include <memory>

#include "creds/flow2auth.h"

namespace Ui {
class Flow2AuthWidget;
}

class QProgressIndicator;

namespace VYC {

class Account;

// The visible face of a Login Flow v2: tells the user to switch to the
// browser, shows the flow's progress with a status line and a spinner,
// offers "Reopen Browser" and "Copy Link", shows errors, and passes the
// outcome on. Runs at most one flow, replaced on every start. Hosted by the
// wizard's Login Flow v2 page and the re-login dialog; GUI thread.
class Flow2AuthWidget : public QWidget
{
    Q_OBJECT
public:
    explicit Flow2AuthWidget(QWidget *parent = nullptr);
    ~Flow2AuthWidget() override;

    void startAuth(Account *account);
    // Set by the re-login dialog: its flows keep the account's server
    // (Flow2Auth::setKeepServer).
    void setKeepServer(bool keepServer) { _keepServer = keepServer; }
    // With no account the running flow only ends.
    void resetAuth(Account *account = nullptr);
    void setError(const QString &error);

public slots:
    void slotAuthResult(VYC::Flow2Auth::Result result, const QString &errorString, const QString &user, const QString &appPassword);
    void slotPollNow();
    void slotStatusChanged(VYC::Flow2Auth::PollStatus status, int secondsLeft);
    void slotStyleChanged();

signals:
    void authResult(VYC::Flow2Auth::Result result, const QString &errorString, const QString &user, const QString &appPassword);
    void pollNow();

protected slots:
    void slotOpenBrowser();
    void slotCopyLinkToClipboard();

private:
    void startSpinner();
    void stopSpinner(bool showStatusLabel);
    void customizeStyle();

    QPointer<Account> _account;
    QScopedPointer<Flow2Auth> _asyncAuth;
    std::unique_ptr<::Ui::Flow2AuthWidget> _ui;
    QProgressIndicator *_progressIndi;
    int _statusUpdateSkipCount = 0;
    bool _keepServer = false;
};

} // namespace VYC
