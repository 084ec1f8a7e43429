#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include "account.h"

class QNetworkReply;

namespace VYC {

class AccountState;

// Creates one account from command-line options: checks that it is new and
// that its local folder can hold a sync folder, signs in with the app
// password, reads the user's identity, checks WebDAV access, and only then
// creates the local folder, stores the app password, saves the account and
// adds the first folder with its bookmark. Ends the program with 0 on
// success, 1 on failure, its message on standard output or error (and in
// the tray when the set-up came from another start); a failure leaves no
// account, folder or bookmark behind. Has no parent and deletes itself at
// the end. GUI thread.
class AccountSetupFromCommandLineJob : public QObject
{
    Q_OBJECT
public:
    AccountSetupFromCommandLineJob(QString appPassword, QString userId, QUrl serverUrl, QString localDirPath,
        bool isVfsEnabled, QString remoteDirPath, QObject *parent = nullptr);

    // How many times a redirect of the WebDAV check moves the account.
    static constexpr int maxAccountRedirects = 10;

    // The outcome also goes to the tray: the set-up was handed over by
    // another start, whose terminal is gone.
    void setShowOutcomeInTray(bool show) { _showOutcomeInTray = show; }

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
    void storeAppPassword();
    void slotAppPasswordStored(bool ok);
    bool createLocalFolder();
    void removeCreatedLocalFolder();

    QString _appPassword;
    QString _userId;
    QUrl _serverUrl;
    QString _localDirPath;
    bool _isVfsEnabled = false;
    QString _remoteDirPath;
    AccountPtr _account;
    int _redirects = 0;
    bool _finished = false;
    bool _showOutcomeInTray = false;
    // The outermost folder this job created, removed again on failure.
    QString _createdLocalDir;
};

} // namespace VYC
