#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include "account.h"

class QNetworkReply;

namespace VYC {

class AccountState;

// Creates one account from command-line options: checks that it is new,
// prepares the local folder, signs in with the app password, reads the
// user's identity, checks WebDAV access, saves the account, adds the first
// folder, and ends the program with 0 on success, 1 on failure. Has no
// parent and deletes itself at the end. GUI thread.
class AccountSetupFromCommandLineJob : public QObject
{
    Q_OBJECT
public:
    AccountSetupFromCommandLineJob(QString appPassword, QString userId, QUrl serverUrl, QString localDirPath,
        bool isVfsEnabled, QString remoteDirPath, QObject *parent = nullptr);

    // How many times a redirect of the WebDAV check moves the account.
    static constexpr int maxAccountRedirects = 10;

public slots:
    void handleAccountSetupFromCommandLine();

private slots:
    void checkLastModifiedWithPropfind();
    void accountSetupFromCommandLinePropfindHandleSuccess();
    void accountSetupFromCommandLinePropfindHandleFailure();
    void setupLocalSyncFolder(VYC::AccountState *accountState);
    void printAccountSetupFromCommandLineStatusAndExit(QString message, bool isError);
    void fetchUserName();

private:
    bool redirectStaysWithServer(const QUrl &target) const;

    QString _appPassword;
    QString _userId;
    QUrl _serverUrl;
    QString _localDirPath;
    bool _isVfsEnabled = false;
    QString _remoteDirPath;
    AccountPtr _account;
    int _redirects = 0;
    bool _finished = false;
    // The app password is written to the keychain asynchronously; a
    // successful end waits for it, or the program would quit first.
    bool _keychainPending = false;
    bool _keychainOk = true;
    QString _pendingSuccessMessage;
};

} // namespace VYC
