#pragma once

#include <QLoggingCategory>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <QWizard>

#include <functional>

#include "account.h"
#include "networkjobs.h"

namespace VYC {

Q_DECLARE_LOGGING_CATEGORY(lcWizard)

class AbstractCredentials;
class AbstractCredentialsWizardPage;
class WelcomePage;
class FernwoldSetupPage;
class FernwoldHttpCredsPage;
class FernwoldOAuthCredsPage;
class Flow2AuthCredsPage;
class WebViewPage;
class FernwoldAdvancedSetupPage;

namespace WizardCommon {
    enum Pages {
        Page_Welcome,
        Page_ServerSetup,
        Page_HttpCreds,
        Page_OAuthCreds,
        Page_Flow2AuthCreds,
        Page_WebView,
        Page_AdvancedSetup,
    };
}

// The window of the account set-up: a QWizard with the seven pages under
// fixed ids. Forwards the pages' requests to the setup controller, holds the
// account being set up, the client certificate and the configuration log,
// and arranges the buttons per page. Created and owned by the controller
// (FernwoldSetupWizard); GUI thread.
class FernwoldWizard : public QWizard
{
    Q_OBJECT
public:
    enum LogType {
        LogPlain,
        LogParagraph
    };

    FernwoldWizard(QWidget *parent = nullptr);

    void setAccount(AccountPtr account);
    AccountPtr account() const;
    void setEnteredServerUrl(const QString &url);
    QString enteredServerUrl() const;
    bool registrationRequested() const { return _registrationRequested; }
    void setRegistrationRequested(bool request) { _registrationRequested = request; }
    QString localFolder() const;
    QStringList selectiveSyncBlackList() const;
    bool bigFolderConfirmationWanted() const;
    bool virtualFilesChosen() const;
    AbstractCredentials *getCredentials() const;

    void showPageError(const QString &message, bool retryHTTPonly);
    void raiseWizard();
    QStringList setupLog() const { return _setupLog; }
    QList<QSize> pageSizeHints() const;

    static void centerOnScreen(QWidget *widget);
    // The one confirmation of the experimental virtual-file mode; the
    // callback runs once, in the receiver's context.
    static void askExperimentalVirtualFilesFeature(QWidget *receiver, const std::function<void(bool enable)> &callback);

    // The client certificate chosen on the server address page.
    QByteArray _clientCertBundle;
    QByteArray _clientCertPassword;
    QSslKey _clientSslKey;
    QSslCertificate _clientSslCertificate;
    QList<QSslCertificate> _clientSslCaCertificates;

signals:
    void clearPendingRequests();
    void determineAuthType(const QString &url);
    void connectToVYUrl(const QString &url);
    void createLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder);
    void basicSetupFinished(int result);
    void skipFolderConfiguration();
    void styleChanged();
    void onActivate();

public slots:
    void setAuthType(VYC::DetermineAuthTypeJob::AuthType type);
    void setRemoteFolder(const QString &remoteFolder);
    void appendToConfigurationLog(const QString &msg, VYC::FernwoldWizard::LogType type);
    void appendToConfigurationLog(const QString &msg) { appendToConfigurationLog(msg, LogParagraph); }
    void slotCurrentPageChanged(int id);
    void successfulStep();
    void slotCustomButtonClicked(int which);
    void adjustWizardSize();

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyWizardPalette();

    AccountPtr _account;
    WelcomePage *_welcomePage;
    FernwoldSetupPage *_setupPage;
    FernwoldHttpCredsPage *_httpCredsPage;
    FernwoldOAuthCredsPage *_browserCredsPage;
    Flow2AuthCredsPage *_flow2CredsPage;
    FernwoldAdvancedSetupPage *_advancedSetupPage;
    WebViewPage *_webViewPage;
    AbstractCredentialsWizardPage *_credentialsPage = nullptr;
    QStringList _setupLog;
    bool _registrationRequested = false;
    QMetaObject::Connection _finishedConnection;
};

} // namespace VYC
