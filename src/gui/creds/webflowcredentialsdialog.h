#pragma once

#include <QDialog>

#include "creds/flow2auth.h"

class QLabel;
class QVBoxLayout;

namespace VYC {

class Account;
class Flow2AuthWidget;
class WebView;

// The window in which a user whose app password the server refused logs in
// again: it hosts the Login Flow v2 widget or, for servers with the older
// web login, the embedded web view, and ends with urlCatched (user, app
// password, host) or onClose. Whether the login is acceptable is for the
// credentials to judge; they call setError. Created, shown and deleted by
// WebFlowCredentials; GUI thread.
class WebFlowCredentialsDialog : public QDialog
{
    Q_OBJECT
public:
    WebFlowCredentialsDialog(Account *account, bool useFlow2, QWidget *parent = nullptr);

    void setUrl(const QUrl &url);
    void setInfo(const QString &msg);
    void setError(const QString &error);

    bool isUsingFlow2() const { return _useFlow2; }

signals:
    void urlCatched(const QString &user, const QString &pass, const QString &host);
    void styleChanged();
    void onActivate();
    void onClose();

public slots:
    void slotFlow2AuthResult(VYC::Flow2Auth::Result result, const QString &errorString, const QString &user, const QString &appPassword);
    void slotShowSettingsDialog();

protected:
    void closeEvent(QCloseEvent *e) override;
    void changeEvent(QEvent *event) override;

private:
    bool _useFlow2;
    Flow2AuthWidget *_flow2AuthWidget = nullptr;
    WebView *_webView = nullptr;
    QLabel *_errorLabel;
    QLabel *_infoLabel;
    QVBoxLayout *_layout;
    QVBoxLayout *_containerLayout;
};

} // namespace VYC
