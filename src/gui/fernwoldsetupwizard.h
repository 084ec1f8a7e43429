#pragma once

#include <QJsonObject>
#include <QNetworkProxy>
#include <QPointer>
#include <QUrl>

#include "wizard/fernwoldwizard.h"

class QNetworkReply;

namespace VYC {

class AccountState;

// The controller behind the interactive account set-up: owns the wizard
// window, performs the set-up's server requests (finding the server, its
// login method, the user's identity and an authenticated WebDAV request)
// and reports the outcome through fernwoldWizardDone. At most one lives at
// a time; it deletes itself when the wizard finishes. GUI thread.
class FernwoldSetupWizard : public QObject
{
    Q_OBJECT
public:
    // Opens the set-up, or raises the one already open. The receiver's
    // member (a SLOT() signature) gets fernwoldWizardDone.
    static void runWizard(QObject *obj, const char *amember, QWidget *parent = nullptr);
    static bool bringWizardToFrontIfVisible();
    // The wizard of the running set-up, null when none runs.
    static FernwoldWizard *runningWizard();
    // Tests shorten the wait for "status.php"; 0 restores 30 s for https
    // and 10 s for other schemes.
    static void setServerCheckTimeoutForTesting(int msec);

signals:
    // QDialog::Rejected or QDialog::Accepted, once per set-up.
    void fernwoldWizardDone(int result);

private slots:
    void slotCheckServer(const QString &urlString);
    void slotSystemProxyLookupDone(const QNetworkProxy &proxy);
    void slotFindServer();
    void slotFindServerBehindRedirect();
    void slotFoundServer(const QUrl &url, const QJsonObject &info);
    void slotNoServerFound(QNetworkReply *reply);
    void slotNoServerFoundTimeout(const QUrl &url);
    void slotDetermineAuthType();
    void slotConnectToVYUrl(const QString &url);
    void slotAuthError();
    void slotCreateLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder);
    void slotRemoteFolderExists(QNetworkReply *reply);
    void slotCreateRemoteFolderFinished(QNetworkReply *reply);
    void slotAssistantFinished(int result);
    void slotSkipFolderConfiguration();

private:
    explicit FernwoldSetupWizard(QObject *parent = nullptr);
    ~FernwoldSetupWizard() override;

    void showWizardForNewAccount();
    void fetchUserIdentity(const QString &url);
    void testAuthenticatedConnection();
    bool isHttpRetryAdvisable(QNetworkReply *reply);
    void startServerCheck(bool afterRedirectProbe);
    void startRemoteFolderCreation();
    void concludeFolderSetup(bool success);
    AccountState *registerNewAccount();
    // Adds the first folder of the account just registered, with the
    // choices of the advanced page.
    void addFirstFolder(AccountState *accountState);

    FernwoldWizard *_fernwoldWizard;
    QString _remoteFolder;
    int _authedRedirects = 0;
    bool _doneEmitted = false;
};

} // namespace VYC
